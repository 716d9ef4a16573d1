"""Guard rails: say when values leave an approximation's domain, and when a result runs away.

    with qeltasim.insight.checks():          # or checks(strict=True), or record(checks=True)
        ...

On entry to every approximation and the sort that the program calls, the values of the slots its input
message occupies (a smaller message's replicas count once) are checked against the domain the function
documents; on exit every result must be finite and within `max_abs`. The program's own evaluator calls are
watched for results that become non-finite, or cross `max_abs`, where their operands did not (the drift that
no single domain check sees), and for the library's silent rules: a `mult` by a constant within 1e-8 of a
Gaussian integer is applied as that integer; an inverse, inverse square root or logarithm of an input above
the encryption level fails part-way through its Newton schedule. Each finding is a DomainWarning naming the
function, the slots outside, the worst one and the domain, at the Python line that called the library (the
warnings filters apply: once per call site by default). With strict=True it is a DomainError instead, raised
before an approximation runs on inputs outside its domain, so nothing is written.
"""
from __future__ import annotations

import math
import threading
from typing import Any, NamedTuple, Optional

from ._native import native as _native

__all__ = ["DomainWarning", "DomainError", "Finding", "Checks", "checks"]


class _Finding:
    """What a check found, beside the message: the function, the kind of finding ("domain", "not_finite",
    "max_abs", "constant", "level", "bootstrap_range"), how many slots are outside of how many, the worst one and
    its value, and the domain in words."""

    def __init__(self, message: str = "", *, function: Optional[str] = None, kind: Optional[str] = None,
                 outside: int = 0, slots: int = 0, worst_index: Optional[int] = None,
                 worst_value: Optional[complex] = None, domain: Optional[str] = None,
                 detail: Optional[str] = None) -> None:
        super().__init__(message)  # type: ignore[call-arg]
        self.function = function
        self.kind = kind
        self.outside = outside
        self.slots = slots
        self.worst_index = worst_index
        self.worst_value = worst_value
        self.domain = domain
        #: The finding in words with its figures and the calling line (a strict error's text).
        self.detail = detail if detail is not None else message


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


_listeners = threading.local()


def _listen(findings: list) -> None:
    """Findings on this thread are appended to `findings` from now on (a recording's)."""
    if not hasattr(_listeners, "lists"):
        _listeners.lists = []
    _listeners.lists.append(findings)


def _unlisten(findings: list) -> None:
    lists = getattr(_listeners, "lists", [])
    for i in range(len(lists) - 1, -1, -1):
        if lists[i] is findings:
            del lists[i]
            return


def _found(found: _Finding) -> None:
    # Called by the checks with each warning or error they are about to issue.
    lists = getattr(_listeners, "lists", None)
    if not lists:
        return
    item = Finding(found.function, found.kind, found.outside, found.slots, found.worst_index, found.worst_value,
                   found.domain, str(found), isinstance(found, DomainError))
    for findings in lists:
        findings.append(item)


def stop_when_dropped(span: Any) -> None:
    """A recording, checks or noisy span dropped while active stops, so that it does not go on costing (only on the
    thread that started it; elsewhere it stays until that thread's hooks are gone)."""
    try:
        if span._native.active:
            span.stop()
    except Exception:
        pass


class Checks:
    """The checks of a span of the program on this thread: ``with checks():``, or ``start()`` and ``stop()``.
    Spans nest; the innermost one's settings apply."""

    def __init__(self, *, strict: bool = False, max_abs: float = 1e6) -> None:
        if not isinstance(strict, bool):
            raise TypeError("strict must be a bool")
        if isinstance(max_abs, bool) or not isinstance(max_abs, (int, float)) or not max_abs > 0 or math.isnan(max_abs):
            raise ValueError(f"max_abs must be a positive number, not {max_abs!r}")
        self.strict = strict
        self.max_abs = float(max_abs)
        self._native = _native.Checks(strict, float(max_abs), DomainWarning, DomainError)

    def start(self) -> "Checks":
        self._native.start()
        return self

    def stop(self) -> None:
        self._native.stop()

    @property
    def active(self) -> bool:
        return self._native.active

    def __enter__(self) -> "Checks":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def __del__(self) -> None:
        stop_when_dropped(self)

    def __repr__(self) -> str:
        return f"<qeltasim.insight.Checks strict={self.strict} max_abs={self.max_abs:g}>"


def checks(*, strict: bool = False, max_abs: float = 1e6) -> Checks:
    """Domain checks, the divergence watch and the silent rules for the span of a ``with`` block."""
    return Checks(strict=strict, max_abs=max_abs)
