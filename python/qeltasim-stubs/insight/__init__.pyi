"""Type stubs of qeltasim.insight (see its docstrings for what each part does)."""
import dataclasses
import os
import qeltasim
from .checks import Checks as Checks, DomainError as DomainError, DomainWarning as DomainWarning, Finding as Finding, checks as checks
from . import costs as costs
from .costs import CostTable as CostTable
from .explain import explain as explain
from .levels import FUNCTIONS as FUNCTIONS, LevelStep as LevelStep, LevelTable as LevelTable, Plan as Plan, PlanLine as PlanLine, Written as Written, levels as levels, plan as plan
from .manifest import KeyManifest as KeyManifest
from .noise import SOURCES as SOURCES, ErrorModel as ErrorModel, Noisy as Noisy, Precision as Precision, noisy as noisy, precision as precision
from typing import Any, Mapping, NamedTuple

__all__ = ['record', 'Recording', 'Event', 'Operand', 'KeyFetch', 'Bootstrap', 'Failure', 'Figures', 'Estimate', 'KeyManifest',
           'BOOTSTRAP_FORMS', 'checks', 'Checks', 'DomainWarning', 'DomainError', 'Finding', 'explain', 'ErrorModel', 'Noisy',
           'noisy', 'Precision', 'precision', 'SOURCES', 'Loss', 'Output', 'costs', 'CostTable', 'levels', 'LevelTable',
           'LevelStep', 'plan', 'Plan', 'PlanLine', 'Written', 'FUNCTIONS']

BOOTSTRAP_FORMS: tuple[str, ...]

class Operand(NamedTuple):
    """An operand or result: its kind, and the level and rescale counter of a ciphertext or iphertext (a
    plaintext has a level only; an integer argument, such as a rotation index, has its value).
    """
    kind: str
    level: int | None = ...
    rescale_counter: int | None = ...
    value: int | None = ...

class KeyFetch(NamedTuple):
    """A key an operation asked its key pack for: "enc", "mult", "conj" or "left" (a left rotation, with
    its index), and whether the pack held it.
    """
    kind: str
    rot_idx: int | None
    held: bool

class Failure(NamedTuple):
    """A call that raised: the operation (or, for an approximation that refused its input before any
    operation, the approximation), where it ran, and the exception's kind and text as Python saw them.
    `times` is the number of failed calls it stands for: 1, except in a recording with keep_events=False,
    which keeps one Failure per distinct failure (everything but `event` equal; `event` is the first's).
    """
    operation: str | None
    algorithm: str | None
    scope: tuple[str, ...]
    file: str | None
    line: int | None
    kind: str
    text: str
    event: int | None
    levels: tuple[int, ...] = ...
    times: int = ...
    histories: tuple[tuple[Written, ...], ...] = ...
    context: qeltasim.Context | None = ...
    arguments: dict[str, Any] | None = ...
    log_slots: int | None = ...
    @property
    def name(self) -> str:
        """The operation's name, or the approximation's for one refused before any operation."""
    @property
    def explanation(self) -> str | None:
        """What the message means and the likely fix, with the operands' levels (explain()); for a level
        failure also the level needed and got, the line that wrote the operand, and the fixes that work, cheapest
        first: a bootstrap after a line, or an argument of the approximation that makes it run from the level it got
        (with the accuracy and domain it then has).
        """

class Event(NamedTuple):
    """One evaluator call."""
    position: int
    name: str
    form: str | None
    scope: tuple[str, ...]
    file: str | None
    line: int | None
    operands: tuple[Operand, ...]
    results: tuple[Operand, ...]
    keys: tuple[KeyFetch, ...]
    error: Failure | None
    precision: float | None = ...
    mean_precision: float | None = ...
    @property
    def level(self) -> int | None:
        """The lowest level among the ciphertext results (None without one, or when the call failed)."""

class Loss(NamedTuple):
    """The call that lost the most bits to its own error: `before`, the precision its result would have had
    from its operands' errors alone (at most theirs), and `after`, its result's; bits = before - after. An
    exact scaling carries its operands' errors unchanged and loses none. `operation` is None for a step
    no recording named.
    """
    operation: str | None
    scope: tuple[str, ...]
    file: str | None
    line: int | None
    bits: float
    before: float | None
    after: float | None

class Output(NamedTuple):
    """What the program took out: a decryption or decoding in a precision recording, the Python line that made
    it, the precision of the slots it returned against exact arithmetic, and the step that lost the most bits
    on the way to those values (None when none did).
    """
    operation: str
    file: str | None
    line: int | None
    precision: Precision
    slots: int
    worst_step: Loss | None

class Bootstrap(NamedTuple):
    """A bootstrap that succeeded. `times` is the number of bootstraps it stands for: 1, except in a
    recording with keep_events=False, which keeps one Bootstrap per distinct (form, input level, output level,
    scope, line).

    Its form is one of BOOTSTRAP_FORMS.
    """
    form: str
    input_level: int
    output_level: int
    scope: tuple[str, ...]
    file: str | None
    line: int | None
    times: int = ...

@dataclasses.dataclass
class Figures:
    """The aggregates of a set of calls: calls per operation, key switches per operation, bootstraps per
    form, the lowest result level, and the failed calls.
    """
    counts: dict[str, int] = dataclasses.field(default_factory=dict)
    key_switches: dict[str, int] = dataclasses.field(default_factory=dict)
    bootstraps: dict[str, int] = dataclasses.field(default_factory=dict)
    min_level: int | None = ...
    failures: int = ...
    min_precision: float | None = ...
    @property
    def calls(self) -> int:
        """The number of calls."""

class Estimate(NamedTuple):
    """An estimated run time in seconds: the counts times a table of seconds per operation."""
    seconds: float
    by_operation: dict[str, float]
    unpriced: tuple[str, ...]
    def __float__(self) -> float:
        """The estimate in seconds."""

class Recording:
    """A record of evaluator calls: ``with record() as rec:``, or ``start()`` and ``stop()``.

    While it is active it sees every call of this thread (or of one evaluator and its copies); recordings
    nest, each seeing its own span. Read it at any time; once stopped, what it holds no longer changes.
    """
    def __init__(self, evaluator: qeltasim.HomEvaluator | None = None, *, keep_events: bool = True,
                 checks: bool = False, precision: bool = False) -> None:
        """A recording not yet started: of every evaluator call on this thread, or of `evaluator` and its copies only.
        `keep_events=False` keeps the figures without the event list; `checks=True` also runs `insight.checks()` for
        the span; `precision=True`, under an active error model (`noisy`), gives every event the precision of
        its result against an exact shadow of the program.
        """
    def start(self) -> Recording:
        """Starts recording on this thread and returns the recording."""
    def stop(self) -> None:
        """Stops recording; the figures stay readable."""
    def __enter__(self) -> Recording:
        """Starts the recording (`with record() as rec:`)."""
    def __exit__(self, *exc: Any) -> None:
        """Stops the recording, also when the block raised."""
    def __del__(self) -> None:
        """A recording dropped while active stops."""
    def __copy__(self) -> Recording:
        """Another handle on the same recording. There is no pickle: pickling and copy.deepcopy raise TypeError
        "cannot pickle 'Recording' object".
        """
    @property
    def active(self) -> bool:
        """Whether the recording is running."""
    @property
    def keep_events(self) -> bool:
        """Whether every call is kept as an Event (else only the figures)."""
    @property
    def precision(self) -> bool:
        """Whether the events carry their precision (record(precision=True))."""
    @property
    def loss(self) -> Loss | None:
        """The call that lost the most bits of precision (precision recordings; None otherwise)."""
    @property
    def outputs(self) -> list[Output]:
        """Every decryption and decoding in a precision recording, in order (empty otherwise)."""
    @property
    def event_count(self) -> int:
        """Every call recorded, kept or not."""
    @property
    def events(self) -> list[Event]:
        """Every call in order (empty when recorded with keep_events=False)."""
    @property
    def findings(self) -> list[Finding]:
        """What the checks reported while this recording was active, warnings and strict errors alike, each
        with its function, kind, counts, worst slot and domain."""
    @property
    def failures(self) -> list[Failure]:
        """Every failed call (keep_events=False: one entry per distinct failure, with how often it happened)."""
    @property
    def counts(self) -> dict[str, int]:
        """Calls per operation name."""
    @property
    def key_switches(self) -> dict[str, int]:
        """Key switches a real scheme makes, per operation: every relinearization (ciphertext products and
        squares included), every rotation by a key (a composed rotation makes one per key) and every
        conjugation. Bootstrapping's own are part of bootstrapping and not counted here.
        """
    @property
    def bootstraps(self) -> list[Bootstrap]:
        """Every bootstrap that succeeded, with its form, input level and output level (keep_events=False:
        one entry per distinct bootstrap, with how often it happened)."""
    @property
    def min_level(self) -> int | None:
        """The lowest level any ciphertext result reached (None before any)."""
    @property
    def max_level(self) -> int | None:
        """The highest level any ciphertext result reached (None before any)."""
    @property
    def by_scope(self) -> dict[tuple[str, ...], Figures]:
        """The figures of each scope: () for the program's own calls, ("sort", "compare", "sign") for the
        sign inside a comparison inside the sort.
        """
    @property
    def by_line(self) -> dict[tuple[str | None, int | None], Figures]:
        """The figures of each Python line (file, line) that called into the library."""
    @property
    def keys(self) -> KeyManifest:
        """The keys the recorded calls fetched (and the encryption key, if an encryption fetched it), with the
        preset of the evaluators that made the calls, and whether the run failed (a recorded call failed, or
        the with block ended by an exception)."""
    def summary(self, top: int = 5) -> str:
        """A plain-text report to read at a glance."""
    def to_dict(self) -> dict[str, Any]:
        """The whole record as plain data (what to_json writes)."""
    def to_json(self, path: str | None = None, indent: int | None = None) -> str:
        """The whole record as JSON; also written to `path` when one is given."""
    def estimate(self, costs: Mapping[str, float] | CostTable | str | os.PathLike[str]) -> Estimate:
        """The recorded counts times `costs`, seconds per call of each operation ("mult", "bootstrap", ...);
        a bootstrap form ("bootstrap:complex", "bootstrap:extended", ... of BOOTSTRAP_FORMS) prices that form
        apart from its operation. Operations the table leaves out are listed in `unpriced`.

        A CostTable (insight.costs.openfhe_cpu(), or the path of the JSON file `make costs` writes) prices
        each call by its operation, its operand kind and its level, key switches apart ("key_switch"), and
        bootstraps by form; it needs the events.
        """
    def plot_levels(self, path: str | os.PathLike[str] | None = None, *, width: float = 12.0, height: float = 4.8,
                    aggregate_above: int = 3000, max_labels: int | None = None) -> Any:
        """The level timeline as a matplotlib Figure, also saved to `path` when one is given: one point per
        call the program made itself, an approximation or the sort as a bar from its input level to its
        result level, bootstraps and failures marked, a line at the bootstrap minimum, the program lines
        under the axis. Beyond `aggregate_above` program calls, the lowest and highest level per bin.
        """
    def to_html(self, path: str | os.PathLike[str] | None = None, *, title: str | None = None,
                costs: Mapping[str, float] | CostTable | str | os.PathLike[str] | None = None) -> str:
        """The whole report as one self-contained HTML page (also written to `path` when one is given):
        summary, level timeline, program lines, scopes, failures, key manifest, and the estimated time
        when `costs` is given (as estimate() takes it).
        """

def record(evaluator: qeltasim.HomEvaluator | None = None, *, keep_events: bool = True,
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
