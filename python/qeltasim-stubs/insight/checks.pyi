from typing import Any, NamedTuple, Optional

__all__ = ["DomainWarning", "DomainError", "Finding", "Checks", "checks"]

def stop_when_dropped(span: Any) -> None:
    """A recording, checks or noisy span dropped while active stops, so that it does not go on costing (only on the
    thread that started it; elsewhere it stays until that thread's hooks are gone).
    """

class _Finding:
    """What a check found, beside the message: the function, the kind of finding ("domain", "not_finite",
    "max_abs", "constant", "level", "bootstrap_range"), how many slots are outside of how many, the worst one and
    its value, and the domain in words."""
    function: Optional[str]
    kind: Optional[str]
    outside: int
    slots: int
    worst_index: Optional[int]
    worst_value: Optional[complex]
    domain: Optional[str]
    detail: Optional[str]
    def __init__(self, message: str = "", *, function: Optional[str] = None, kind: Optional[str] = None,
                 outside: int = 0, slots: int = 0, worst_index: Optional[int] = None,
                 worst_value: Optional[complex] = None, domain: Optional[str] = None,
                 detail: Optional[str] = None) -> None: ...

class DomainWarning(_Finding, UserWarning):
    """Values outside an approximation's domain, a result that ran away, or a silent rule that applied. The text
    is the same for every finding of one kind in one function, so the warnings filters show it once per call
    site; the figures are attributes: ``function``, ``kind``, ``outside`` (slots outside) of ``slots``,
    ``worst_index``, ``worst_value`` and ``domain``."""
class DomainError(_Finding, ValueError):
    """What DomainWarning reports, raised instead under checks(strict=True); its text also gives the figures."""

class Finding(NamedTuple):
    """A finding as a recording keeps it (``rec.findings``)."""
    function: Optional[str]
    kind: Optional[str]
    outside: int
    slots: int
    worst_index: Optional[int]
    worst_value: Optional[complex]
    domain: Optional[str]
    text: str
    strict: bool

class Checks:
    """The checks of a span of the program on this thread: ``with checks():``, or ``start()`` and ``stop()``.
    Spans nest; the innermost one's settings apply.
    """
    strict: bool
    max_abs: float
    def __init__(self, *, strict: bool = False, max_abs: float = 1e6) -> None:
        """Checks not yet started; `strict=True` raises DomainError instead of warning, `max_abs` bounds a result's
        magnitude before it counts as running away.
        """
    def start(self) -> Checks:
        """Starts the checks on this thread and returns them."""
    def stop(self) -> None:
        """Stops the checks."""
    @property
    def active(self) -> bool:
        """Whether the checks are running."""
    def __enter__(self) -> Checks:
        """Starts the checks (`with checks():`)."""
    def __exit__(self, *exc: Any) -> None:
        """Stops the checks, also when the block raised."""
    def __del__(self) -> None:
        """Checks dropped while active stop."""
    def __copy__(self) -> Checks:
        """Another handle on the same checks. There is no pickle: pickling and copy.deepcopy raise TypeError
        "cannot pickle 'Checks' object".
        """

def checks(*, strict: bool = False, max_abs: float = 1e6) -> Checks:
    """Domain checks, the divergence watch and the silent rules for the span of a ``with`` block."""
