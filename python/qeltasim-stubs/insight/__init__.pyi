"""Type stubs of qeltasim.insight (see its docstrings for what each part does)."""
import dataclasses
import qeltasim
from .checks import Checks as Checks, DomainError as DomainError, DomainWarning as DomainWarning, checks as checks
from .explain import explain as explain
from .manifest import KeyManifest as KeyManifest
from .noise import SOURCES as SOURCES, ErrorModel as ErrorModel, Noisy as Noisy, Precision as Precision, noisy as noisy, precision as precision
from typing import Any, Mapping, NamedTuple

__all__ = ['record', 'Recording', 'Event', 'Operand', 'KeyFetch', 'Bootstrap', 'Failure', 'Figures', 'Estimate', 'KeyManifest',
           'BOOTSTRAP_FORMS', 'checks', 'Checks', 'DomainWarning', 'DomainError', 'explain', 'ErrorModel', 'Noisy',
           'noisy', 'Precision', 'precision', 'SOURCES', 'Loss']

BOOTSTRAP_FORMS: tuple[str, ...]

class Operand(NamedTuple):
    kind: str
    level: int | None = ...
    rescale_counter: int | None = ...
    value: int | None = ...

class KeyFetch(NamedTuple):
    kind: str
    rot_idx: int | None
    held: bool

class Failure(NamedTuple):
    operation: str | None
    algorithm: str | None
    scope: tuple[str, ...]
    file: str | None
    line: int | None
    kind: str
    text: str
    event: int | None
    levels: tuple[int, ...] = ...
    @property
    def name(self) -> str: ...
    @property
    def explanation(self) -> str | None: ...

class Event(NamedTuple):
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
    def level(self) -> int | None: ...

class Loss(NamedTuple):
    operation: str
    scope: tuple[str, ...]
    file: str | None
    line: int | None
    bits: float
    before: float | None
    after: float | None

class Bootstrap(NamedTuple):
    form: str
    input_level: int
    output_level: int
    scope: tuple[str, ...]
    file: str | None
    line: int | None

@dataclasses.dataclass
class Figures:
    counts: dict[str, int] = dataclasses.field(default_factory=dict)
    key_switches: dict[str, int] = dataclasses.field(default_factory=dict)
    bootstraps: dict[str, int] = dataclasses.field(default_factory=dict)
    min_level: int | None = ...
    failures: int = ...
    min_precision: float | None = ...
    @property
    def calls(self) -> int: ...

class Estimate(NamedTuple):
    seconds: float
    by_operation: dict[str, float]
    unpriced: tuple[str, ...]
    def __float__(self) -> float: ...

class Recording:
    def __init__(self, evaluator: qeltasim.HomEvaluator | None = None, *, keep_events: bool = True,
                 checks: bool = False, precision: bool = False) -> None: ...
    def start(self) -> Recording: ...
    def stop(self) -> None: ...
    def __enter__(self) -> Recording: ...
    def __exit__(self, *exc: Any) -> None: ...
    def __del__(self) -> None: ...
    @property
    def active(self) -> bool: ...
    @property
    def keep_events(self) -> bool: ...
    @property
    def precision(self) -> bool: ...
    @property
    def loss(self) -> Loss | None: ...
    @property
    def event_count(self) -> int: ...
    @property
    def events(self) -> list[Event]: ...
    @property
    def failures(self) -> list[Failure]: ...
    @property
    def counts(self) -> dict[str, int]: ...
    @property
    def key_switches(self) -> dict[str, int]: ...
    @property
    def bootstraps(self) -> list[Bootstrap]: ...
    @property
    def min_level(self) -> int | None: ...
    @property
    def max_level(self) -> int | None: ...
    @property
    def by_scope(self) -> dict[tuple[str, ...], Figures]: ...
    @property
    def by_line(self) -> dict[tuple[str | None, int | None], Figures]: ...
    @property
    def keys(self) -> KeyManifest: ...
    def summary(self, top: int = 5) -> str: ...
    def to_dict(self) -> dict[str, Any]: ...
    def to_json(self, path: str | None = None, indent: int | None = None) -> str: ...
    def estimate(self, costs: Mapping[str, float]) -> Estimate: ...
    def plot_levels(self, path: str) -> None: ...

def record(evaluator: qeltasim.HomEvaluator | None = None, *, keep_events: bool = True,
           checks: bool = False, precision: bool = False) -> Recording: ...
