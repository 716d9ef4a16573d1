from typing import Any

native: Any
