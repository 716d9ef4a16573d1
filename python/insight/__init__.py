"""Program insight: what a program asks of the evaluator, recorded as it runs.

    with qeltasim.insight.record() as rec:
        ...                       # any program: its own evaluator calls and the library's algorithms
    print(rec.summary())
    rec.keys.save("keys.json")    # the keys it fetched; KeyManifest.generate() makes just those

Every call of a public HomEvaluator operation made on this thread while a recording is active becomes one
event, whether user code or an approximation made it: its name, the chain of algorithms it ran in, the level
and rescale counter of each ciphertext operand and result, the keys it fetched and the Python line that led
to it. A program that records nothing runs exactly as it would without this module.

    with qeltasim.insight.noisy(qeltasim.insight.ErrorModel(seed=1)):
        with qeltasim.insight.record(precision=True) as rec:
            ...                   # every result gets the error a real scheme would add
    print(rec.summary())          # with the precision of each scope, and the step that lost the most bits
"""
from __future__ import annotations

import dataclasses
from typing import Any, NamedTuple, Optional

import qeltasim

from . import costs
from ._native import native as _native
from .costs import CostTable
from ._native import _unpicklable
from .checks import Checks, DomainError, DomainWarning, Finding, _listen, _unlisten, checks, stop_when_dropped
from .explain import explain
from .levels import FUNCTIONS, LevelStep, LevelTable, Plan, PlanLine, Written, levels, plan
from .manifest import KeyManifest
from .noise import SOURCES, ErrorModel, Noisy, Precision, noisy, precision

__all__ = [
    "record",
    "Recording",
    "Event",
    "Operand",
    "KeyFetch",
    "Bootstrap",
    "Failure",
    "Figures",
    "Estimate",
    "KeyManifest",
    "BOOTSTRAP_FORMS",
    "checks",
    "Checks",
    "DomainWarning",
    "DomainError",
    "Finding",
    "explain",
    "ErrorModel",
    "Noisy",
    "noisy",
    "Precision",
    "precision",
    "SOURCES",
    "Loss",
    "Output",
    "costs",
    "CostTable",
    "levels",
    "LevelTable",
    "LevelStep",
    "plan",
    "Plan",
    "PlanLine",
    "Written",
    "FUNCTIONS",
]

#: The forms of bootstrapping, as Bootstrap.form gives them and as cost tables may price them apart.
BOOTSTRAP_FORMS = ("real", "complex", "two_outputs", "two_inputs", "extended", "extended_complex")


class Operand(NamedTuple):
    """An operand or result: its kind, and the level and rescale counter of a ciphertext or iphertext (a
    plaintext has a level only; an integer argument, such as a rotation index, has its value)."""

    kind: str
    level: Optional[int] = None
    rescale_counter: Optional[int] = None
    value: Optional[int] = None


class KeyFetch(NamedTuple):
    """A key an operation asked its key pack for: "enc", "mult", "conj" or "left" (a left rotation, with
    its index), and whether the pack held it."""

    kind: str
    rot_idx: Optional[int]
    held: bool

    def __str__(self) -> str:
        return f"left {self.rot_idx}" if self.kind == "left" else self.kind


class Failure(NamedTuple):
    """A call that raised: the operation (or, for an approximation that refused its input before any
    operation, the approximation), where it ran, and the exception's kind and text as Python saw them.
    `times` is the number of failed calls it stands for: 1, except in a recording with keep_events=False,
    which keeps one Failure per distinct failure (everything but `event` equal; `event` is the first's)."""

    operation: Optional[str]
    algorithm: Optional[str]
    scope: tuple[str, ...]
    file: Optional[str]
    line: Optional[int]
    kind: str
    text: str
    event: Optional[int]
    levels: tuple[int, ...] = ()
    times: int = 1
    #: For each ciphertext operand (of the approximation the program called, for a failure inside one): the
    #: lines that wrote it, latest first, with the level each left (levels.Written).
    histories: tuple[tuple[Written, ...], ...] = ()
    #: For a failure of or inside an approximation the program called: the context of its input, the keyword
    #: arguments its levels and domain depend on (as it reported them on entry) and its input's log_slots; the
    #: planner measures other arguments with them. None for a failure of a program's own call.
    context: Optional[qeltasim.Context] = None
    arguments: Optional[dict[str, Any]] = None
    log_slots: Optional[int] = None

    @property
    def name(self) -> str:
        return self.operation if self.operation is not None else str(self.algorithm)

    @property
    def explanation(self) -> Optional[str]:
        """What the message means and the likely fix, with the operands' levels (explain()); for a level
        failure also the level needed and got, the line that wrote the operand, and the fixes that work, cheapest
        first: a bootstrap after a line, or an argument of the approximation that makes it run from the level it got
        (with the accuracy and domain it then has)."""
        from .levels import _level_facts

        from .explain import _explain

        facts = _level_facts(self)
        text = _explain(self.text, self.levels or None, facts is None, self.context)
        if facts is None:
            return text
        # Part-way through an approximation the step's own advice is not the program's: the facts alone are.
        if text is None or (self.scope and self.operation is not None):
            return facts
        return f"{text} {facts}"


class Event(NamedTuple):
    """One evaluator call."""

    position: int
    name: str
    form: Optional[str]
    scope: tuple[str, ...]
    file: Optional[str]
    line: Optional[int]
    operands: tuple[Operand, ...]
    results: tuple[Operand, ...]
    keys: tuple[KeyFetch, ...]
    error: Optional[Failure]
    #: Bits of precision of the results against exact arithmetic, -log2 of the largest and of the mean
    #: error, |noisy - exact| / max(1, |exact|) per value (recorded with precision=True under an error
    #: model; None otherwise, or when unknown).
    precision: Optional[float] = None
    mean_precision: Optional[float] = None

    @property
    def level(self) -> Optional[int]:
        """The lowest level among the ciphertext results (None without one, or when the call failed)."""
        levels = [r.level for r in self.results if r.kind in ("ciphertext", "iphertext")]
        return min(levels) if levels else None


class Loss(NamedTuple):
    """The call that lost the most bits to its own error: `before`, the precision its result would have had
    from its operands' errors alone (at most theirs), and `after`, its result's; bits = before - after. An
    exact scaling carries its operands' errors unchanged and loses none. `operation` is None for a step
    no recording named."""

    operation: Optional[str]
    scope: tuple[str, ...]
    file: Optional[str]
    line: Optional[int]
    bits: float
    before: Optional[float]
    after: Optional[float]


class Output(NamedTuple):
    """What the program took out: a decryption or decoding in a precision recording, the Python line that made
    it, the precision of the slots it returned against exact arithmetic, and the step that lost the most bits
    on the way to those values (None when none did)."""

    operation: str
    file: Optional[str]
    line: Optional[int]
    precision: Precision
    slots: int
    worst_step: Optional[Loss]


class Bootstrap(NamedTuple):
    """A bootstrap that succeeded. `times` is the number of bootstraps it stands for: 1, except in a
    recording with keep_events=False, which keeps one Bootstrap per distinct (form, input level, output level,
    scope, line)."""

    form: str
    input_level: int
    output_level: int
    scope: tuple[str, ...]
    file: Optional[str]
    line: Optional[int]
    times: int = 1


@dataclasses.dataclass
class Figures:
    """The aggregates of a set of calls: calls per operation, key switches per operation, bootstraps per
    form, the lowest result level, and the failed calls."""

    counts: dict[str, int] = dataclasses.field(default_factory=dict)
    key_switches: dict[str, int] = dataclasses.field(default_factory=dict)
    bootstraps: dict[str, int] = dataclasses.field(default_factory=dict)
    min_level: Optional[int] = None
    failures: int = 0
    #: The lowest precision in bits of a result (recorded with precision=True; None otherwise): of a scope
    #: that is an approximation or the sort, that of what it wrote; of a line, that of the results of the
    #: calls made there; elsewhere the lowest of every call's results.
    min_precision: Optional[float] = None

    @property
    def calls(self) -> int:
        return sum(self.counts.values())

    def _add(self, name: str, form: Optional[str], calls: int, switches: int, failures: int,
             low: Optional[int], bits: Optional[float] = None) -> None:
        if bits is not None and (self.min_precision is None or bits < self.min_precision):
            self.min_precision = bits
        self.counts[name] = self.counts.get(name, 0) + calls
        if switches:
            self.key_switches[name] = self.key_switches.get(name, 0) + switches
        if form is not None:  # bootstrapping's forms, distinct names across its two operations
            self.bootstraps[form] = self.bootstraps.get(form, 0) + calls - failures
        self.failures += failures
        if low is not None and (self.min_level is None or low < self.min_level):
            self.min_level = low


class Estimate(NamedTuple):
    """An estimated run time in seconds: the counts times a table of seconds per operation."""

    seconds: float
    by_operation: dict[str, float]
    unpriced: tuple[str, ...]

    def __float__(self) -> float:
        return self.seconds


def _operand(t: tuple) -> Operand:
    kind = t[0]
    if kind in ("ciphertext", "iphertext"):
        return Operand(kind, t[1], t[2])
    if kind == "plaintext":
        return Operand(kind, t[1])
    if kind == "integer":
        return Operand(kind, value=t[1])
    return Operand(kind)


@_unpicklable
class Recording:
    """A record of evaluator calls: ``with record() as rec:``, or ``start()`` and ``stop()``.

    While it is active it sees every call of this thread (or of one evaluator and its copies); recordings
    nest, each seeing its own span. Read it at any time; once stopped, what it holds no longer changes.
    """

    def __init__(self, evaluator: Optional[qeltasim.HomEvaluator] = None, *, keep_events: bool = True,
                 checks: bool = False, precision: bool = False) -> None:
        if evaluator is not None and not isinstance(evaluator, qeltasim.HomEvaluator):
            raise TypeError(f"record() takes a HomEvaluator or None, not {type(evaluator).__name__}")
        if not isinstance(keep_events, bool) or not isinstance(checks, bool) or not isinstance(precision, bool):
            raise TypeError("keep_events, checks and precision must be bools")
        self._native = _native.Recording(evaluator, keep_events, precision)
        self._checks = Checks() if checks else None
        self._cache: dict[str, Any] = {}
        self._findings: list[Finding] = []
        self._raised = False  # the with block ended by an exception

    # -- running ---------------------------------------------------------------------------------------------
    def start(self) -> "Recording":
        self._native.start()
        _listen(self._findings)
        if self._checks is not None:
            self._checks.start()
        return self

    def stop(self) -> None:
        if self._checks is not None:
            self._checks.stop()
        _unlisten(self._findings)
        self._native.stop()
        self._cache.clear()

    def __enter__(self) -> "Recording":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        if exc[0] is not None:
            self._raised = True
        self.stop()

    @property
    def active(self) -> bool:
        return self._native.active

    @property
    def keep_events(self) -> bool:
        return self._native.keep_events

    @property
    def precision(self) -> bool:
        """Whether the events carry their precision (record(precision=True))."""
        return self._native.precision

    def _read(self, what: str) -> Any:
        # A stopped recording never changes: read its native data once.
        if not self._native.active and what in self._cache:
            return self._cache[what]
        value = getattr(self, "_make_" + what)()
        if not self._native.active:
            self._cache[what] = value
        return value

    # -- what it holds ---------------------------------------------------------------------------------------
    @property
    def event_count(self) -> int:
        """Every call recorded, kept or not."""
        return self._native.event_count

    @property
    def events(self) -> list[Event]:
        """Every call in order (empty when recorded with keep_events=False)."""
        return self._read("events")

    @property
    def findings(self) -> list[Finding]:
        """What the checks reported while this recording was active, warnings and strict errors alike, each
        with its function, kind, counts, worst slot and domain."""
        return list(self._findings)

    @property
    def failures(self) -> list[Failure]:
        """Every failed call (keep_events=False: one entry per distinct failure, with how often it happened)."""
        return self._read("failures")

    @property
    def counts(self) -> dict[str, int]:
        """Calls per operation name."""
        return dict(self._total.counts)

    @property
    def key_switches(self) -> dict[str, int]:
        """Key switches a real scheme makes, per operation: every relinearization (ciphertext products and
        squares included), every rotation by a key (a composed rotation makes one per key) and every
        conjugation. Bootstrapping's own are part of bootstrapping and not counted here."""
        return dict(self._total.key_switches)

    @property
    def bootstraps(self) -> list[Bootstrap]:
        """Every bootstrap that succeeded, with its form, input level and output level (keep_events=False:
        one entry per distinct bootstrap, with how often it happened)."""
        return self._read("bootstraps")

    @property
    def min_level(self) -> Optional[int]:
        """The lowest level any ciphertext result reached (None before any)."""
        return self._total.min_level

    @property
    def max_level(self) -> Optional[int]:
        levels = [e.level for e in self.events if e.level is not None]
        return max(levels) if levels else None

    @property
    def by_scope(self) -> dict[tuple[str, ...], Figures]:
        """The figures of each scope: () for the program's own calls, ("sort", "compare", "sign") for the
        sign inside a comparison inside the sort."""
        return self._read("by_scope")

    @property
    def by_line(self) -> dict[tuple[Optional[str], Optional[int]], Figures]:
        """The figures of each Python line (file, line) that called into the library."""
        return self._read("by_line")

    @property
    def keys(self) -> KeyManifest:
        """The keys the recorded calls fetched (and the encryption key, if an encryption fetched it), with the
        preset of the evaluators that made the calls, and whether the run failed (a recorded call failed, or
        the with block ended by an exception)."""
        return self._read("keys")

    @property
    def loss(self) -> Optional[Loss]:
        """The call that lost the most bits of precision (precision recordings; None otherwise)."""
        found = self._native.loss()
        return None if found is None else Loss(*found)

    @property
    def outputs(self) -> list[Output]:
        """Every decryption and decoding in a precision recording, in order (empty otherwise)."""
        return self._read("outputs")

    @property
    def _total(self) -> Figures:
        return self._read("total")

    def _make_events(self) -> list[Event]:
        failures = self.failures
        out = []
        for i, (name, form, scope, file, line, operands, results, keys, failure, bits,
                mean_bits) in enumerate(self._native.events()):
            out.append(Event(i, name, form, scope, file, line, tuple(_operand(o) for o in operands),
                             tuple(_operand(r) for r in results), tuple(KeyFetch(*k) for k in keys),
                             None if failure is None else failures[failure], bits, mean_bits))
        return out

    def _make_outputs(self) -> list[Output]:
        return [Output(name, file, line, Precision(*bits), slots, None if worst is None else Loss(*worst))
                for name, file, line, bits, slots, worst in self._native.outputs()]

    def _make_failures(self) -> list[Failure]:
        from .levels import _reported_arguments

        out = []
        for f in self._native.failures():
            *head, histories, context, parameters, log_slots = f
            scope, algorithm = head[2], head[1]
            called = context is not None
            out.append(Failure(*head, tuple(tuple(Written(*w) for w in h) for h in histories),
                               context if called else None,
                               _reported_arguments(scope[0] if scope else algorithm, parameters) if called else None,
                               log_slots if called else None))
        return out

    def _make_bootstraps(self) -> list[Bootstrap]:
        return [Bootstrap(form, inp, out, scope, file, line, times)
                for name, form, inp, out, scope, file, line, times in self._native.bootstraps()]

    def _rows(self) -> list[tuple]:
        return self._native.rows()

    def _make_total(self) -> Figures:
        total = Figures()
        for scope, file, line, name, form, calls, switches, failures, low, bits in self._rows():
            total._add(name, form, calls, switches, failures, low, bits)
        return total

    def _group(self, key: Any) -> dict:
        groups: dict = {}
        for row in self._rows():
            scope, file, line, name, form, calls, switches, failures, low, bits = row
            groups.setdefault(key(row), Figures())._add(name, form, calls, switches, failures, low, bits)
        return dict(sorted(groups.items(), key=lambda kv: -kv[1].calls))

    def _make_by_scope(self) -> dict:
        groups = self._group(lambda row: row[0])
        scopes, _ = self._native.written_precision()
        for scope, bits in scopes:
            if scope in groups:
                groups[scope].min_precision = bits
        return groups

    def _make_by_line(self) -> dict:
        groups = self._group(lambda row: (row[1], row[2]))
        if self.precision:
            # A line's figure is that of the results of the calls made there: its own evaluator calls', and
            # what the approximations it called wrote, not their temporaries.
            own: dict = {}
            for scope, file, line, name, form, calls, switches, failures, low, bits in self._rows():
                if scope == () and bits is not None:
                    key = (file, line)
                    own[key] = bits if key not in own else min(own[key], bits)
            _, lines = self._native.written_precision()
            for file, line, bits in lines:
                key = (file, line)
                own[key] = bits if key not in own else min(own[key], bits)
            for key, fig in groups.items():
                fig.min_precision = own.get(key)
        return groups

    def _make_keys(self) -> KeyManifest:
        k = self._native.keys()
        return KeyManifest(k["enc"], k["mult"], k["conj"], tuple(k["left_rotations"]), tuple(k["bootstrap_rotations"]),
                           k["preset"], self._raised or bool(self._native.failures()))

    # -- reports ---------------------------------------------------------------------------------------------
    def summary(self, top: int = 5) -> str:
        """A plain-text report to read at a glance."""
        from .report import summary

        return summary(self, top)

    def to_dict(self) -> dict[str, Any]:
        """The whole record as plain data (what to_json writes)."""
        from .report import to_dict

        return to_dict(self)

    def to_json(self, path: Optional[str] = None, indent: Optional[int] = None) -> str:
        """The whole record as JSON; also written to `path` when one is given."""
        from .report import to_json

        return to_json(self, path, indent)

    def estimate(self, costs: Any) -> Estimate:
        """The recorded counts times `costs`, seconds per call of each operation ("mult", "bootstrap", ...);
        a bootstrap form ("bootstrap:complex", "bootstrap:extended", ... of BOOTSTRAP_FORMS) prices that form
        apart from its operation. Operations the table leaves out are listed in `unpriced`.

        A CostTable (insight.costs.openfhe_cpu(), or the path of the JSON file `make costs` writes) prices
        each call by its operation, its operand kind and its level, key switches apart ("key_switch"), and
        bootstraps by form; it needs the events."""
        from .report import estimate

        return estimate(self, costs)

    def plot_levels(self, path: Optional[str] = None, *, width: float = 12.0, height: float = 4.8,
                    aggregate_above: int = 3000, max_labels: Optional[int] = None) -> Any:
        """The level timeline as a matplotlib Figure, also saved to `path` when one is given: one point per
        call the program made itself, an approximation or the sort as a bar from its input level to its
        result level, bootstraps and failures marked, a line at the bootstrap minimum, the program lines
        under the axis. Beyond `aggregate_above` program calls, the lowest and highest level per bin."""
        from .timeline import plot

        return plot(self, path, width=width, height=height, aggregate_above=aggregate_above, max_labels=max_labels)

    def to_html(self, path: Optional[str] = None, *, title: Optional[str] = None, costs: Any = None) -> str:
        """The whole report as one self-contained HTML page (also written to `path` when one is given):
        summary, level timeline, program lines, scopes, failures, key manifest, and the estimated time
        when `costs` is given (as estimate() takes it)."""
        from .html import write

        return write(self, path, title=title, costs=costs)

    def _repr_html_(self) -> str:
        from .html import compact

        return compact(self)

    def __del__(self) -> None:
        stop_when_dropped(self)

    def __repr__(self) -> str:
        state = "active" if self.active else "stopped"
        return f"<qeltasim.insight.Recording {state}, {self.event_count} calls>"


def record(evaluator: Optional[qeltasim.HomEvaluator] = None, *, keep_events: bool = True,
           checks: bool = False, precision: bool = False) -> Recording:
    """A recording of the evaluator calls of this thread (or of `evaluator` and its copies only), to use as
    ``with record() as rec:``. keep_events=False keeps only the aggregates: counts, bootstraps, key
    switches, levels, keys and failures. checks=True also runs the checks of insight.checks() meanwhile.
    What a keep_events=False recording holds grows with the program's text, not with its run: one row per
    operation, scope and line, one failure per distinct failure and one bootstrap per distinct form, levels,
    scope and line (each with how often it happened), and the program's lines, scope chains and distinct key
    lists.
    precision=True gives every event the precision of its results against exact arithmetic; it needs an
    active error model (start it inside ``noisy(model)``: ValueError otherwise)."""
    return Recording(evaluator, keep_events=keep_events, checks=checks, precision=precision)
