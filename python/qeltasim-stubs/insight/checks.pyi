from typing import Any

__all__ = ["DomainWarning", "DomainError", "Checks", "checks"]

def stop_when_dropped(span: Any) -> None:
    """A recording, checks or noisy span dropped while active stops, so that it does not go on costing (only on the
    thread that started it; elsewhere it stays until that thread's hooks are gone).
    """

class DomainWarning(UserWarning):
    """Values outside an approximation's domain, a result that ran away, or a silent rule that applied."""
class DomainError(ValueError):
    """What DomainWarning reports, raised instead under checks(strict=True)."""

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
