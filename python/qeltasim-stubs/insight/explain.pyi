import re
import qeltasim
from dataclasses import dataclass
from typing import Callable, Sequence, Union

__all__ = ["explain", "Entry", "ENTRIES"]

@dataclass(frozen=True)
class _Var:
    name: str
    regex: str

Part = Union[str, _Var]
Template = Union[str, Callable[[dict[str, str]], str]]

@dataclass(frozen=True)
class Entry:
    """One message of the library and its explanation.

    `parts` is the message: literal strings (matched exactly) and captures. `text` is the explanation, a
    format string over the captures plus `func` (the Python call of a captured algorithm tag) and `levels`
    (the operand-level note), or a function of those fields. `about_levels` marks the messages about an
    operand's level, which take the note.
    """
    parts: tuple[Part, ...]
    text: Template
    about_levels: bool = ...
    @property
    def key(self) -> str:
        """The exact message for a fixed entry, the pattern's source otherwise."""
    @property
    def pattern(self) -> re.Pattern[str]:
        """The anchored form is left to the caller (fullmatch); DOTALL lets a path hold any character."""

ENTRIES: tuple[Entry, ...]

def explain(error: BaseException | str, *, levels: Sequence[int] | None = None,
            context: qeltasim.Context | None = None) -> str | None:
    """A short explanation of a qeltasim error message, or None for a text that is not one of its messages.

    `error` is the exception or its message. `levels`, the operand levels of the failing call, are quoted
    in the explanation of a message about a level being too low, zero or different, with the level the call
    needs, the lowest level it got and the fix. With the Context of the call as well, an approximation the
    message names also gets the argument of it that makes it fit the level it got, when one does (measured by
    the level planner; the function's defaults are taken for what the message does not say), with the accuracy
    and domain it then has, cheapest fix first.
    """
