import re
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
    parts: tuple[Part, ...]
    text: Template
    about_levels: bool = ...
    @property
    def key(self) -> str: ...
    @property
    def pattern(self) -> re.Pattern[str]: ...

ENTRIES: tuple[Entry, ...]

def explain(error: BaseException | str, *, levels: Sequence[int] | None = None) -> str | None: ...
