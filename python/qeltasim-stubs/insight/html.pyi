"""The HTML report of a Recording: one self-contained page (inline CSS and SVG, no script, nothing fetched)."""
from typing import Any

from . import Recording

def timeline_svg(rec: Recording, **options: Any) -> str | None:
    """The level timeline as inline SVG text (None without matplotlib or without events)."""
def render(rec: Recording, *, title: str | None = None, costs: Any = None) -> str:
    """The whole page (Recording.to_html)."""
def compact(rec: Recording) -> str:
    """The notebook view: the summary table and the timeline, in a block that styles only itself."""
def write(rec: Recording, path: Any, *, title: str | None = None, costs: Any = None) -> str:
    """The whole page, also written to `path` when one is given (Recording.to_html)."""
