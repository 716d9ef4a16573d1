"""Guard rails: say when values leave an approximation's domain, and when a result runs away.

    with qeltasim.insight.checks():          # or checks(strict=True), or record(checks=True)
        ...

On entry to every approximation and the sort that the program calls, the values of the slots its input
message occupies (a smaller message's replicas count once) are checked against its domain: the inputs on
which that algorithm, with this call's arguments, reaches its accuracy. A slot with an imaginary part above
1e-6 counts as outside. The domains, and the accuracy each is sized for:

- sign, and compare and min_max on op1 - op2 (|sign error| <= 1e-12): 0 and a(g, f) <= |x| <= b(g, f), the
  run around 1 that numiter_g = g steps of the first polynomial and numiter_f = f of the second bring within
  1e-12 of 1, found by running those steps (8, 3: a = 3.45e-6, b = 1.063). A value beyond that run is judged
  by running the steps on it, which finds the gaps small numiter_f leaves; min_max also lets through a
  difference too small for its mixing to cost 1e-12.
- inverse (relative 1e-9): x k init in [1 - 1e-9^(2^-S), 1 + 1e-9^(2^-S)], since Newton's 1 - x y squares
  at each step; S is the number of steps its schedule performs at the input's level (blocks of level - 4
  steps after an extended bootstrap below the threshold), k = 1, or ceil(1/init) with greater_than_one=False.
- sqrt_inverse (relative 1e-9): x k^2 init^2 in [r_lo, r_hi], the starts r0 that num_iter steps of
  r <- r (3 - r)^2 / 4 bring within 1e-9 (the first step multiplies by init^3, which below 1e-8 is applied
  as 0 and only sets y = 1.5 init).
- sqrt (1e-12): the run around 1 of inputs that num_iter Wilkes steps resolve (17: [3.1e-5, 2.989]).
- log_e, log_2, log_10, log (1e-8 on the natural logarithm): x in [max(1, 2^R r_lo), min(2^24, 2^R r_hi)],
  or x 2^R there with greater_than_one=False, where [r_lo, r_hi] are the starts x 2^-R that the eighth root's
  21 Newton steps resolve and 2^24 bounds its series (R = log_range).
- inverse_wide (relative 1e-4: the extension bends the input): the inputs whose extension steps, run with
  de_rate and de_iter_num, leave a value whose Newton inverse from init in num_iter steps is within 1e-4 of
  1/op (the schedule may take one step more: the lower bound may lie up to a factor 2 high).
- sigmoid_wide (1e-3 against 1/(1 + e^(-27 op / domain_range))): the magnitudes whose extension steps end in
  [-1, 1] within that of the target, its last series taken at its own error of 2.1e-4 (defaults: up to about
  35900).
- sigmoid [-8, 8], or [-16, 16] for a range above 8; relu [-1, 1]; discrete_equal_zero the integers in
  [-70, 70] (discrete_equal the difference).
- sort: each aligned block of 2^ceil(log2 n) slots spread over at most b(6, 3), its distinct neighbours in
  sorted order either resolved by that comparison or so close that mixing them costs at most 1e-12 (every
  sorting network compares each such pair directly).

A factor of 2 either side of a bound may go either way. On exit every result must be finite and within
`max_abs`. The program's own evaluator calls are watched for results that become non-finite, or cross
`max_abs`, where their operands did not (the drift that no single domain check sees), for a bootstrap of
values of modulus above 1 (the range bootstrapping is modelled for), and for the library's silent rules: a
`mult` by a constant within 1e-8 of a Gaussian integer is applied as that integer; an inverse, inverse square
root or logarithm of an input above the encryption level fails part-way through its Newton schedule.

Each finding is a DomainWarning at the Python line that called the library. Its text is the same for every
finding of one kind in one function, so the warnings filters show it once per call site; the figures are its
attributes (function, kind, outside, slots, worst_index, worst_value, domain, and detail: all of it in words).
The results of an approximation whose inputs were reported are not reported again. A recording active at the
time keeps each finding (``rec.findings``). With strict=True it is a DomainError instead, with the same
attributes and the detail as its text, raised before an approximation runs on inputs outside its domain, so
nothing is written.
"""
from __future__ import annotations

import contextlib
import math
import threading
from typing import Any, Iterator, NamedTuple, Optional

from ._native import native as _native
from ._native import _unpicklable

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


@contextlib.contextmanager
def _apart() -> Iterator[None]:
    """Findings made meanwhile reach no recording: the level planner's own probes are not the program's."""
    saved = getattr(_listeners, "lists", None)
    _listeners.lists = []
    try:
        yield
    finally:
        _listeners.lists = saved if saved is not None else []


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


@_unpicklable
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
