"""Reports of a Recording: the summary, JSON and a run-time estimate (timeline.py draws the levels, html.py
writes the page)."""
from __future__ import annotations

import json
import math
import os
from typing import TYPE_CHECKING, Any, Mapping, Optional

if TYPE_CHECKING:
    from . import Estimate, Recording


def _where(file: Optional[str], line: Optional[int]) -> str:
    if file is None:
        return "(no Python caller)"
    return f"{os.path.basename(file)}:{line}"


def _scope(scope: tuple[str, ...]) -> str:
    return " > ".join(scope) if scope else "(program)"


def _counts(counts: Mapping[str, int], limit: int = 8) -> str:
    items = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    text = ", ".join(f"{name} {n}" for name, n in items[:limit])
    return text + (f", ... ({len(items) - limit} more)" if len(items) > limit else "")


def summary(rec: "Recording", top: int = 5) -> str:
    total = rec._total
    boots = rec.bootstraps
    lines = []
    head = f"qeltasim insight: {_plural(rec.event_count, 'evaluator call')}"
    head += f", {_plural(sum(b.times for b in boots), 'bootstrap')}, {_plural(sum(total.key_switches.values()), 'key switch')}"
    if total.failures or rec.failures:
        head += f", {sum(f.times for f in rec.failures)} failed"
    lines.append(head)
    if not rec.event_count:
        lines.append("  nothing was recorded")
    else:
        lines.append(f"  operations:   {_counts(total.counts)}")
        if total.key_switches:
            lines.append(f"  key switches: {_counts(total.key_switches)}")
        if boots:
            forms: dict[str, int] = {}
            for b in boots:
                forms[b.form] = forms.get(b.form, 0) + b.times
            ins = sorted({b.input_level for b in boots})
            outs = sorted({b.output_level for b in boots})
            lines.append(f"  bootstraps:   {_counts(forms)}; from level {_span(ins)} to {_span(outs)}")
        levels = f"lowest result level {total.min_level}" if total.min_level is not None else "no ciphertext result"
        if rec.keep_events and rec.max_level is not None:
            levels += f", highest {rec.max_level}"
        lines.append(f"  levels:       {levels}")
        lines.append(f"  keys:         {rec.keys}")
        scopes = [(s, f) for s, f in rec.by_scope.items()][:top]
        lines.append("  busiest scopes:" + ("        (lowest precision of results)" if rec.precision else ""))
        for scope, fig in scopes:
            bits = f"{_bits(fig.min_precision):>7}  " if rec.precision else ""
            lines.append(f"    {fig.calls:>9}  {bits}{_scope(scope)}  ({_counts(fig.counts, 4)})")
        lines.append("  busiest lines:")
        for (file, line), fig in list(rec.by_line.items())[:top]:
            boot = f", {_plural(sum(fig.bootstraps.values()), 'bootstrap')}" if fig.bootstraps else ""
            lines.append(f"    {fig.calls:>9}  {_where(file, line)}  (lowest level {fig.min_level}{boot})")
        if rec.precision:
            lines.extend(_precision(rec))
    for f in rec.failures:
        times = f" ({f.times} times)" if f.times > 1 else ""
        lines.append(f"  failed: {f.name} in {_scope(f.scope)} at {_where(f.file, f.line)}{times}: {f.kind}: {f.text}")
        why = f.explanation
        if why:
            lines.append(f"          {why}")
    for f in rec.findings:
        where = f"{f.outside} of {f.slots} slots outside {f.domain}" if f.domain else f.text
        worst = f" (worst: slot {f.worst_index}, {f.worst_value})" if f.worst_index is not None else ""
        lines.append(f"  {'refused' if f.strict else 'warned'}: {f.function}: {where}{worst}")
    return "\n".join(lines)


def _lost(loss: Any, way: str = "") -> str:
    before = "exact" if loss.before is None or math.isinf(loss.before) else f"{loss.before:.1f} bits"
    what = "a call" if loss.operation is None else loss.operation
    return (f"  most bits lost{way}: {loss.bits:.1f} by {what} in {_scope(loss.scope)} at "
            f"{_where(loss.file, loss.line)} (from {before} to {_bits(loss.after)} bits)")


# What the program took out comes first: its lowest output, and the step that cost it the most.
def _precision(rec: "Recording") -> list[str]:
    outputs = rec.outputs
    if outputs:
        low = min(outputs, key=lambda o: o.precision.min)
        p = low.precision
        among = f" (of {len(outputs)} outputs)" if len(outputs) > 1 else ""
        out = [f"  precision:    lowest output {_bits(p.min)} bits (mean {_bits(p.mean)}, median {_bits(p.median)}), "
               f"{low.operation} at {_where(low.file, low.line)}{among}"]
        if low.worst_step is None:
            out.append("  most bits lost on the way to it: none")
        else:
            out.append(_lost(low.worst_step, " on the way to it"))
        return out
    loss = rec.loss
    return ["  precision:    no result lost bits"] if loss is None else [_lost(loss)]


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}{'es' if word.endswith('ch') else 's'}"


def _bits(bits: Optional[float]) -> str:
    if bits is None:
        return "-"
    return "exact" if math.isinf(bits) else f"{bits:.1f}"


def _span(values: list[int]) -> str:
    return str(values[0]) if len(values) == 1 else f"{values[0]}-{values[-1]}"


def _figures(fig: Any, precision: bool = False) -> dict[str, Any]:
    out = {
        "calls": fig.calls,
        "counts": fig.counts,
        "key_switches": fig.key_switches,
        "bootstraps": fig.bootstraps,
        "min_level": fig.min_level,
        "failures": fig.failures,
    }
    if precision:
        out["min_precision"] = _json_bits(fig.min_precision)
    return out


# JSON has no infinity: an exact result's precision is written as null, like an unknown one.
def _json_bits(bits: Optional[float]) -> Optional[float]:
    return None if bits is None or math.isinf(bits) else bits


def _operand(o: Any) -> dict[str, Any]:
    return {k: v for k, v in o._asdict().items() if v is not None}


def _context(ctx: Any) -> Optional[dict[str, Any]]:
    return None if ctx is None else {"preset": ctx.get_parameter_name, "bootstrap_ready": ctx.is_bootstrap_ready}


def to_dict(rec: "Recording") -> dict[str, Any]:
    total = rec._total
    p = rec.precision
    out = {
        "event_count": rec.event_count,
        "counts": total.counts,
        "key_switches": total.key_switches,
        "min_level": total.min_level,
        "bootstraps": [b._asdict() | {"scope": list(b.scope)} for b in rec.bootstraps],
        "by_scope": [{"scope": list(s)} | _figures(f, p) for s, f in rec.by_scope.items()],
        "by_line": [{"file": file, "line": line} | _figures(f, p) for (file, line), f in rec.by_line.items()],
        "keys": rec.keys.to_dict(),
        "failures": [f._asdict() | {"scope": list(f.scope), "levels": list(f.levels),
                                    "context": _context(f.context), "explanation": f.explanation}
                     for f in rec.failures],
        "findings": [f._asdict() | {"worst_value": None if f.worst_value is None
                                    else [f.worst_value.real, f.worst_value.imag]} for f in rec.findings],
        "events": [
            {
                "name": e.name,
                "form": e.form,
                "scope": list(e.scope),
                "file": e.file,
                "line": e.line,
                "operands": [_operand(o) for o in e.operands],
                "results": [_operand(o) for o in e.results],
                "keys": [k._asdict() for k in e.keys],
                "failure": None if e.error is None else rec.failures.index(e.error),
            } | ({"precision": _json_bits(e.precision), "mean_precision": _json_bits(e.mean_precision)} if p else {})
            for e in rec.events
        ],
    }
    if p:
        out["most_bits_lost"] = _json_loss(rec.loss)
        out["outputs"] = [{"operation": o.operation, "file": o.file, "line": o.line, "slots": o.slots,
                           "precision": {k: _json_bits(v) for k, v in o.precision._asdict().items()},
                           "worst_step": _json_loss(o.worst_step)} for o in rec.outputs]
    return out


def _json_loss(loss: Any) -> Optional[dict[str, Any]]:
    if loss is None:
        return None
    return loss._asdict() | {"scope": list(loss.scope), "before": _json_bits(loss.before),
                             "after": _json_bits(loss.after)}


def to_json(rec: "Recording", path: Optional[str], indent: Optional[int]) -> str:
    text = json.dumps(to_dict(rec), indent=indent)
    if path is not None:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
            f.write("\n")
    return text


def estimate(rec: "Recording", costs: Any) -> "Estimate":
    from . import BOOTSTRAP_FORMS, Estimate
    from . import costs as tables

    if isinstance(costs, (str, os.PathLike)):
        costs = tables.load(costs)
    if isinstance(costs, tables.CostTable):
        return _estimate_by_table(rec, costs)
    if not isinstance(costs, Mapping):
        raise TypeError("estimate() takes a mapping of operation names to seconds")
    known_ops = {"negate", "add", "sub", "mult", "i_mult", "square", "mult_without_rescale", "integer_mult",
                 "rescale", "left_rotate", "right_rotate", "conjugate", "kill_imag", "rot_sum",
                 "left_rotate_reduce", "right_rotate_reduce", "tensor", "relinearize", "level_down",
                 "level_down_one", "bootstrap", "bootstrap_extended"}
    known = known_ops | {f"bootstrap:{form}" for form in BOOTSTRAP_FORMS}
    for key, value in costs.items():
        if key not in known:
            raise KeyError(f"unknown cost key {key!r}: use an operation name ({', '.join(sorted(known_ops))}) "
                           f"or bootstrap:<form> ({', '.join(BOOTSTRAP_FORMS)})")
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
            raise ValueError(f"cost of {key!r} must be a finite number of seconds >= 0, not {value!r}")
    total = rec._total
    by_operation: dict[str, float] = {}
    unpriced = []
    for name, calls in total.counts.items():
        if name in ("bootstrap", "bootstrap_extended"):
            continue
        if name in costs:
            by_operation[name] = calls * float(costs[name])
        else:
            unpriced.append(name)
    forms: dict[tuple[str, str], int] = {}
    for row in rec._rows():
        scope, file, line, name, form, calls, switches, failures, low, bits = row
        if form is not None:
            forms[(name, form)] = forms.get((name, form), 0) + calls
    for (name, form), calls in forms.items():
        key = f"bootstrap:{form}"
        cost = costs.get(key, costs.get(name))
        if cost is None:
            unpriced.append(key)
            continue
        by_operation[key] = by_operation.get(key, 0.0) + calls * float(cost)
    return Estimate(sum(by_operation.values()), by_operation, tuple(sorted(set(unpriced))))


def _estimate_by_table(rec: "Recording", table: Any) -> "Estimate":
    from . import Estimate
    from . import costs as tables

    if not rec.keep_events:
        raise ValueError("a cost table prices each call at its level: record with keep_events=True")
    by_operation: dict[str, float] = {}
    unpriced = set()
    for e in rec.events:
        if e.error is not None:
            continue
        key = tables.price_key(e)
        level = tables._level(e)
        seconds = table.seconds(key, level)
        if seconds is None:
            unpriced.add(key)
        else:
            by_operation[key] = by_operation.get(key, 0.0) + seconds
        switches = tables.key_switches(e)
        if switches:
            ks = table.seconds("key_switch", level)
            if ks is None:
                unpriced.add("key_switch")
            else:
                by_operation["key_switch"] = by_operation.get("key_switch", 0.0) + switches * ks
    return Estimate(sum(by_operation.values()), by_operation, tuple(sorted(unpriced)))
