from typing import Any, Callable, Iterator, Mapping, NamedTuple

import qeltasim

__all__ = ["LevelStep", "LevelTable", "levels", "Written", "PlanLine", "Plan", "plan", "FUNCTIONS",
           "TABLE_ARGUMENTS"]

class LevelStep(NamedTuple):
    """What one call does from one input level: the level of its result (the lower, for two results) and the
    bootstraps it makes on the way.
    """
    result_level: int
    bootstraps: int

FUNCTIONS: tuple[str, ...]
TABLE_ARGUMENTS: dict[str, dict[str, Any]]

class LevelTable(Mapping[int, LevelStep]):
    """One function's levels: `table[level]` is the LevelStep of an input at `level`, for every level from
    `min_input_level` to the encryption level. A function the context cannot run at any level (one that needs
    bootstrapping on a context that is not bootstrap-ready) has `min_input_level` None, no steps, and the
    library's message in `refused`.
    """
    function: str
    arguments: dict[str, Any]
    encryption_level: int
    refused: str | None
    def __init__(self, function: str, arguments: Mapping[str, Any], encryption_level: int,
                 steps: Mapping[int, LevelStep], refused: str | None = None) -> None:
        """A table of measured steps (levels() makes them)."""
    @property
    def min_input_level(self) -> int | None:
        """The lowest input level the function runs from (None when it runs at none)."""
    def __getitem__(self, level: int) -> LevelStep:
        """The step from `level`; KeyError outside the levels the function runs from."""
    def __iter__(self) -> Iterator[int]:
        """The input levels, lowest first."""
    def __len__(self) -> int:
        """How many input levels the function runs from."""
    def lowest_input_for(self, result_level: int) -> int | None:
        """The lowest input level whose result is at `result_level` or above (None when none is)."""

def levels(ctx: qeltasim.Context, *, log_slots: int = 3, **arguments: Mapping[str, Any]) -> dict[str, LevelTable]:
    """The level table of every approximation and the sort on `ctx`, by Python name.

    `arguments` gives a function other arguments than its defaults, as a mapping of its own keywords:
    ``levels(ctx, sign={"numiter_g": 4}, inverse={"greater_than_one": False})``; TABLE_ARGUMENTS fills in those
    a function has no default for. The inputs hold 2^log_slots slots (a single slot bootstraps to another level
    on some presets). Arguments the function refuses raise its own TypeError or ValueError.
    """

class Written(NamedTuple):
    """One step of a value's history: the program line that wrote it (None when the recording did not see it
    written) and the level it left there. A failure's `histories` hold, for each ciphertext operand (for a
    failure inside an approximation: each of the approximation's inputs), the steps from the operand as the call
    got it back through the lowest input each line made it from.
    """
    level: int
    file: str | None
    line: int | None
    operation: str | None = ...

class PlanLine(NamedTuple):
    """One run of one program line: the ciphertext levels it took and left (none when it failed), the bootstraps it
    made (those of its approximations included) and its evaluator calls. A line in a loop has one PlanLine per
    run.
    """
    file: str | None
    line: int | None
    function: str
    input_levels: tuple[int, ...]
    output_levels: tuple[int, ...]
    bootstraps: int
    calls: int

class Plan(NamedTuple):
    """What plan() saw: every line's runs in order, the lowest level a result reached, the recording itself, and
    the failure that stopped the function (None when it ran to its end).
    """
    lines: tuple[PlanLine, ...]
    min_level: int | None
    recording: Any
    failure: Any
    @property
    def explanation(self) -> str | None:
        """The failure's explanation (None when fn ran to its end)."""

def plan(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Plan:
    """Runs ``fn(*args, **kwargs)`` under a recording and returns its Plan: each program line's input and output
    levels and bootstraps, and the lowest level reached. Levels do not depend on the values, so give it a
    message of a few slots: the plan is the same and comes at once. Ciphertext arguments are copied first, so
    that fn leaves the caller's as they are. A library error stops fn and becomes `Plan.failure`, whose
    explanation gives the facts that fix it; any other exception passes through.
    """

def format_tables(tables: Mapping[str, LevelTable], ctx: Any = None) -> str:
    """The tables as a terminal report: per function, its lowest input level, then `result/bootstraps` for each
    input level.
    """

def markdown(tables: Mapping[str, LevelTable]) -> str:
    """The tables as one Markdown table (the README's), `result/bootstraps` per input level; arguments that are
    not the function's defaults are named beside it.
    """
