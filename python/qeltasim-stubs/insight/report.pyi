from typing import Any

from . import Estimate, Recording

def summary(rec: Recording, top: int = 5) -> str:
    """The plain-text report of a recording (Recording.summary)."""
def to_dict(rec: Recording) -> dict[str, Any]:
    """The whole record as plain data (Recording.to_dict)."""
def to_json(rec: Recording, path: str | None, indent: int | None) -> str:
    """The whole record as JSON, also written to `path` when one is given (Recording.to_json)."""
def estimate(rec: Recording, costs: Any) -> Estimate:
    """The recorded counts times `costs` (Recording.estimate)."""
