"""The level timeline: one point per call the program made itself, an approximation as one bar."""
from typing import Any, NamedTuple

from . import Event, Failure, Recording

BOOTSTRAP_MIN_LEVEL: int
AGGREGATE_ABOVE: int
BOOTSTRAPS_PER_UNIT: int

class ProgramCall(NamedTuple):
    """A call the program made: an evaluator operation, or an approximation (or the sort) with every evaluator
    call it made. Levels are None where no ciphertext was involved."""
    number: int
    name: str
    scope: str | None
    file: str | None
    line: int | None
    first: int
    calls: int
    input_level: int | None
    result_level: int | None
    low_level: int | None
    bootstraps: tuple[tuple[int, int, int], ...]
    failure: Failure | None
    @property
    def where(self) -> str:
        """The file name and line of the call."""

def program_calls(events: list[Event]) -> list[ProgramCall]:
    """The recorded events grouped into the calls the program made."""
def title(rec: Recording, calls: list[ProgramCall]) -> str:
    """The timeline's title: program calls, evaluator calls, bootstraps and failures, counted."""
def scope_colours(calls: list[ProgramCall]) -> dict[str | None, str]:
    """A colour per approximation (by number of calls, busiest first), grey for the program's own calls."""
def line_runs(calls: list[ProgramCall]) -> list[tuple[int, int, str]]:
    """(first call, last call, "file:line") of each run of consecutive program calls from one line."""
def plot(rec: Recording, path: Any = None, *, width: float = 12.0, height: float = 4.8,
         aggregate_above: int = 3000, max_labels: int | None = None) -> Any:
    """The timeline Figure (Recording.plot_levels)."""
