"""Cost tables for Recording.estimate(): seconds per operation, operand kind and level, key switches apart,
bootstrapping by form.

    table = insight.costs.openfhe_cpu()          # measured on OpenFHE's CKKS evaluator, one thread
    rec.estimate(table)                          # or rec.estimate("costs.json"), what `make costs` writes

A table estimates an OpenFHE-like CPU implementation, not any other library: its figures are one machine's.
"""
from __future__ import annotations

import json
import math
import os
from typing import TYPE_CHECKING, Any, Mapping, Optional, Sequence, Union

if TYPE_CHECKING:
    from . import Event

__all__ = ["CostTable", "openfhe_cpu", "load", "price_key"]

FORMAT = "qeltasim-costs"
_HERE = os.path.dirname(os.path.abspath(__file__))
_SHIPPED = os.path.join(_HERE, "openfhe_cpu.json")

# Operations that cost what another one costs: a right rotation is the left one it equals, an integer product
# a product by an integer.
_SAME_AS = {"right_rotate": "left_rotate", "integer_mult": "mult", "level_down_one": "level_down"}
_CIPHERTEXTS = ("ciphertext", "iphertext")


def price_key(event: "Event") -> str:
    """The table entry an event is priced by: its operation, and the kind of its second operand when the
    operation takes one ("mult:ciphertext", "add:constant", "mult:integer", "square", "left_rotate")."""
    name = _SAME_AS.get(event.name, event.name)
    if name == "bootstrap" or name == "bootstrap_extended":
        return f"bootstrap:{event.form}"
    if name in ("left_rotate", "rescale", "level_down", "negate", "square", "conjugate", "kill_imag", "relinearize",
                "rot_sum", "left_rotate_reduce", "right_rotate_reduce", "i_mult"):
        return name
    if event.name == "integer_mult":
        return "mult:integer"
    kinds = [o.kind for o in event.operands]
    if len(kinds) >= 2:
        second = "ciphertext" if kinds[1] in _CIPHERTEXTS else kinds[1]
        return f"{name}:{second}"
    return name


def key_switches(event: "Event") -> int:
    """The key switches a real scheme makes in this call, as Recording.key_switches counts them: a
    relinearization for a product or square of ciphertexts (and relinearize), one per rotation key used and
    per conjugation (bootstrapping's own are in its price)."""
    if event.name in ("bootstrap", "bootstrap_extended"):
        return 0
    switches = sum(1 for k in event.keys if k.held and k.kind in ("left", "conj"))
    kinds = [o.kind for o in event.operands]
    if ((event.name in ("mult", "mult_without_rescale") and kinds[:2] == ["ciphertext", "ciphertext"])
            or (event.name == "square" and kinds[:1] == ["ciphertext"]) or event.name == "relinearize"):
        switches += 1
    return switches


def _fit(values: Sequence[Optional[float]]) -> tuple[float, float]:
    """Least squares of seconds = a + b (level + 1): RNS work grows with the number of primes."""
    points = [(level + 1, v) for level, v in enumerate(values) if v is not None]
    if len(points) == 1:
        return 0.0, points[0][1] / points[0][0]
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    b = sum((x - mx) * (y - my) for x, y in points) / sxx
    return my - b * mx, b


class CostTable:
    """Seconds per call of each operation and operand kind at each level (a list indexed by level, or one
    figure for every level), the seconds of a key switch per level, and of a bootstrap per form. A levelled
    entry prices every level by its per-level factor: the least-squares line a + b (level + 1) through its
    figures (RNS work grows with the number of primes)."""

    def __init__(self, seconds: Mapping[str, Union[float, Sequence[Optional[float]]]],
                 bootstrap: Optional[Mapping[str, float]] = None, *, source: Optional[str] = None,
                 machine: Optional[str] = None, date: Optional[str] = None,
                 ring_dimension: Optional[int] = None) -> None:
        """A table of seconds per entry (a list by level, or one figure) and per bootstrap form."""
        if not isinstance(seconds, Mapping):
            raise TypeError("CostTable takes a mapping of entries to seconds")
        self._seconds: dict[str, list[Optional[float]]] = {}
        for key, value in seconds.items():
            values = [value] if isinstance(value, (int, float)) and not isinstance(value, bool) else list(value)
            for v in values:
                if v is not None and (isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v)
                                      or v < 0):
                    raise ValueError(f"cost of {key!r} must be finite seconds >= 0, not {v!r}")
            if all(v is None for v in values):
                raise ValueError(f"cost of {key!r} has no figure")
            self._seconds[str(key)] = [None if v is None else float(v) for v in values]
        self._flat = {k for k, v in seconds.items() if isinstance(v, (int, float)) and not isinstance(v, bool)}
        self.bootstrap = {}
        for form, value in (bootstrap or {}).items():
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
                raise ValueError(f"cost of bootstrap {form!r} must be finite seconds >= 0, not {value!r}")
            self.bootstrap[str(form)] = float(value)
        self.source, self.machine, self.date, self.ring_dimension = source, machine, date, ring_dimension
        self._fits = {k: _fit(v) for k, v in self._seconds.items()}

    @property
    def entries(self) -> tuple[str, ...]:
        """The entries the table prices, bootstrap forms as "bootstrap:<form>"."""
        return tuple(sorted(self._seconds)) + tuple(f"bootstrap:{f}" for f in sorted(self.bootstrap))

    def seconds(self, key: str, level: Optional[int]) -> Optional[float]:
        """Seconds of one call of entry `key` at `level` (None when the table leaves it out)."""
        if key.startswith("bootstrap:"):
            return self.bootstrap.get(key[len("bootstrap:"):])
        values = self._seconds.get(key)
        if values is None:
            return None
        if key in self._flat:
            return values[0]
        if level is None:
            return max(v for v in values if v is not None)
        # The line, not the point: single timings on a shared machine scatter around it.
        a, b = self._fits[key]
        return max(0.0, a + b * (level + 1))

    def event_seconds(self, event: "Event") -> Optional[float]:
        """The seconds of one recorded call, key switches included (None when unpriced or failed)."""
        if event.error is not None:
            return None
        key = price_key(event)
        level = _level(event)
        base = self.seconds(key, level)
        if base is None:
            return None
        switches = key_switches(event)
        if switches:
            ks = self.seconds("key_switch", level)
            if ks is None:
                return None
            base += switches * ks
        return base

    def to_dict(self) -> dict[str, Any]:
        """The table as plain data (what save writes)."""
        return {"format": FORMAT, "version": 1, "implementation": self.source, "machine": self.machine,
                "date": self.date, "tables": [{"ring_dimension": self.ring_dimension,
                                               "seconds": {k: (v[0] if k in self._flat else v)
                                                           for k, v in self._seconds.items()},
                                               "bootstrap": self.bootstrap}]}

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the table as JSON, in the format load() reads."""
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.to_dict(), f, indent=1)
            f.write("\n")

    def __repr__(self) -> str:
        n = f", N={self.ring_dimension}" if self.ring_dimension else ""
        return f"<CostTable {self.source or 'custom'}{n}, {len(self.entries)} entries>"


def _level(event: "Event") -> Optional[int]:
    levels = [o.level for o in event.operands if o.kind in _CIPHERTEXTS and o.level is not None]
    return min(levels) if levels else event.level


class _NoTable(Exception):
    pass


def load(path: Union[str, "os.PathLike[str]"], ring_dimension: Optional[int] = None) -> CostTable:
    """The cost table in a JSON file (make costs writes one), for `ring_dimension` (the first it holds by
    default). A file that is not a cost table is a ValueError naming it."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        if not isinstance(data, dict) or data.get("format") != FORMAT or not isinstance(data.get("tables"), list):
            raise ValueError("not a cost table")
        tables = [t for t in data["tables"] if ring_dimension is None or t.get("ring_dimension") == ring_dimension]
        if not tables:
            held = ", ".join(str(t.get("ring_dimension")) for t in data["tables"])
            raise _NoTable(f"no table for ring dimension {ring_dimension} (it holds {held})")
        t = tables[0]
        return CostTable(t["seconds"], t.get("bootstrap", {}), source=data.get("implementation"),
                         machine=data.get("machine"), date=data.get("date"), ring_dimension=t.get("ring_dimension"))
    except _NoTable as e:
        raise ValueError(f"{os.fspath(path)}: {e.args[0]}") from None
    except (ValueError, TypeError, KeyError, UnicodeDecodeError) as e:
        raise ValueError(f"{os.fspath(path)} is not a qeltasim cost table ({e})") from None


def openfhe_cpu(ring_dimension: int = 65536) -> CostTable:
    """The shipped table: OpenFHE's CKKS evaluator timed on one thread at N = 2^16 or 2^15, with the machine
    and the date it was measured on (table.machine, table.date). Re-measure on yours with `make costs`."""
    if ring_dimension not in (65536, 32768):
        raise ValueError(f"openfhe_cpu() holds ring dimensions 65536 and 32768, not {ring_dimension!r}")
    return load(_SHIPPED, ring_dimension)
