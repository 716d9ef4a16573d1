"""Cost tables for Recording.estimate(): seconds per operation, operand kind and level, key switches apart,
bootstrapping by form.

    table = insight.costs.openfhe_cpu()          # measured on OpenFHE's CKKS evaluator, one thread
    rec.estimate(table)                          # or rec.estimate("costs.json"), what `make costs` writes

A table estimates an OpenFHE-like CPU implementation, not any other library: its figures are one machine's.
"""
import os
from typing import Any, Mapping, Sequence

from . import Event

__all__ = ["CostTable", "openfhe_cpu", "load", "price_key"]

FORMAT: str

def price_key(event: Event) -> str:
    """The table entry an event is priced by: its operation, and the kind of its second operand when the
    operation takes one ("mult:ciphertext", "add:constant", "mult:integer", "square", "left_rotate")."""
def key_switches(event: Event) -> int:
    """The key switches a real scheme makes in this call, as Recording.key_switches counts them: a
    relinearization for a product or square of ciphertexts (and relinearize), one per rotation key used and
    per conjugation (bootstrapping's own are in its price)."""

class CostTable:
    """Seconds per call of each operation and operand kind at each level (a list indexed by level, or one
    figure for every level), the seconds of a key switch per level, and of a bootstrap per form. A levelled
    entry prices every level by its per-level factor: the least-squares line a + b (level + 1) through its
    figures (RNS work grows with the number of primes)."""
    bootstrap: dict[str, float]
    source: str | None
    machine: str | None
    date: str | None
    ring_dimension: int | None
    def __init__(self, seconds: Mapping[str, float | Sequence[float | None]],
                 bootstrap: Mapping[str, float] | None = None, *, source: str | None = None,
                 machine: str | None = None, date: str | None = None, ring_dimension: int | None = None) -> None:
        """A table of seconds per entry (a list by level, or one figure) and per bootstrap form."""
    @property
    def entries(self) -> tuple[str, ...]:
        """The entries the table prices, bootstrap forms as "bootstrap:<form>"."""
    def seconds(self, key: str, level: int | None) -> float | None:
        """Seconds of one call of entry `key` at `level` (None when the table leaves it out)."""
    def event_seconds(self, event: Event) -> float | None:
        """The seconds of one recorded call, key switches included (None when unpriced or failed)."""
    def to_dict(self) -> dict[str, Any]:
        """The table as plain data (what save writes)."""
    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the table as JSON, in the format load() reads."""

def load(path: str | os.PathLike[str], ring_dimension: int | None = None) -> CostTable:
    """The cost table in a JSON file (make costs writes one), for `ring_dimension` (the first it holds by
    default). A file that is not a cost table is a ValueError naming it."""
def openfhe_cpu(ring_dimension: int = 65536) -> CostTable:
    """The shipped table: OpenFHE's CKKS evaluator timed on one thread at N = 2^16 or 2^15, with the machine
    and the date it was measured on (table.machine, table.date). Re-measure on yours with `make costs`."""
