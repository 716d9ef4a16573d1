"""The HTML report of a Recording: one self-contained page (inline CSS and SVG, no script, nothing fetched)."""
from __future__ import annotations

import datetime
import html
import io
import math
import os
import re
from typing import TYPE_CHECKING, Any, Iterable, Optional

from . import timeline

if TYPE_CHECKING:
    from . import Estimate, Recording

_CSS = """
.qi { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; color: #1b1b1b;
      max-width: 1200px; margin: 0 auto; padding: 0 16px; }
.qi h1 { font-size: 22px; margin: 18px 0 4px; }
.qi h2 { font-size: 17px; margin: 26px 0 8px; border-bottom: 1px solid #ddd; padding-bottom: 3px; }
.qi .sub { color: #555; margin: 0 0 12px; }
.qi table { border-collapse: collapse; margin: 6px 0 12px; font-variant-numeric: tabular-nums; }
.qi th, .qi td { padding: 3px 10px 3px 0; text-align: left; vertical-align: top; border-bottom: 1px solid #eee; }
.qi th { font-weight: 600; color: #333; border-bottom: 1px solid #bbb; }
.qi td.n, .qi th.n { text-align: right; }
.qi .bar { display: inline-block; height: 9px; background: #1f77b4; vertical-align: middle; margin-right: 6px; }
.qi .swatch { display: inline-block; width: 10px; height: 10px; margin-right: 5px; vertical-align: baseline; }
.qi .fail { border-left: 3px solid #b00020; padding: 4px 10px; margin: 8px 0; background: #fff5f5; }
.qi .fail p { margin: 2px 0; }
.qi code { font: 12px/1.4 ui-monospace, "DejaVu Sans Mono", monospace; }
.qi .figure svg { width: 100%; height: auto; display: block; }
.qi .note { color: #555; font-size: 13px; }
.qi .wide { overflow-x: auto; }
@media print {
  .qi { max-width: none; font-size: 11px; }
  .qi h2 { break-after: avoid; }
  .qi table, .qi .figure, .qi .fail { break-inside: avoid; }
  .qi .wide { overflow: visible; }
}
"""


def _e(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def _bits(bits: Optional[float]) -> str:
    if bits is None:
        return "-"
    if math.isnan(bits):
        return "unknown"
    return "exact" if math.isinf(bits) else f"{bits:.1f}"


def _seconds(s: float) -> str:
    if s >= 3600:
        return f"{s / 3600:.2f} h"
    if s >= 60:
        return f"{s / 60:.1f} min"
    if s >= 1:
        return f"{s:.2f} s"
    return f"{s * 1e3:.2f} ms"


def _where(file: Optional[str], line: Optional[int]) -> str:
    return "(no Python caller)" if file is None else f"{os.path.basename(file)}:{line}"


def _scope(scope: tuple[str, ...]) -> str:
    return " > ".join(scope) if scope else "(program)"


def _counts(counts: dict[str, int], limit: int = 8) -> str:
    items = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    text = ", ".join(f"{name} {n}" for name, n in items[:limit])
    return text + (f", ... ({len(items) - limit} more)" if len(items) > limit else "")


def _table(head: Iterable[str], rows: Iterable[Iterable[str]], numeric: Iterable[int] = ()) -> str:
    numeric = set(numeric)
    out = ["<table><thead><tr>"]
    out += [f'<th{" class=n" if i in numeric else ""}>{_e(h)}</th>' for i, h in enumerate(head)]
    out.append("</tr></thead><tbody>")
    for row in rows:
        out.append("<tr>" + "".join(f'<td{" class=n" if i in numeric else ""}>{cell}</td>'
                                    for i, cell in enumerate(row)) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def timeline_svg(rec: "Recording", **options: Any) -> Optional[str]:
    """The level timeline as inline SVG text (None without matplotlib or without events)."""
    if not rec.keep_events or not rec.event_count:
        return None
    try:
        import matplotlib
    except ImportError:
        return None
    fig = timeline.plot(rec, **options)
    buf = io.StringIO()
    # Text as text (smaller, selectable) and ids that do not change from one run to the next.
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": "qeltasim-insight"}):
        fig.savefig(buf, format="svg", metadata={"Date": None, "Creator": None})
    text = buf.getvalue()
    text = text[text.index("<svg"):]
    # Its RDF metadata block is not HTML (a validator refuses its namespaces) and says nothing a reader needs.
    text = re.sub(r"<metadata>.*?</metadata>\s*", "", text, count=1, flags=re.S)
    # Scale with the page: the viewBox stays, the fixed size in points goes.
    text = re.sub(r'^<svg([^>]*?) width="[^"]*" height="[^"]*"', r'<svg\1', text, count=1)
    return text.replace("<svg", '<svg role="img" aria-label="level timeline"', 1)


def _summary_rows(rec: "Recording") -> list[tuple[str, str]]:
    total = rec._total
    boots = rec.bootstraps
    rows = [("evaluator calls", str(rec.event_count))]
    if rec.keep_events:
        rows.append(("program calls", str(len(timeline.program_calls(rec.events)))))
    forms: dict[str, int] = {}
    for b in boots:
        forms[b.form] = forms.get(b.form, 0) + b.times  # keep_events=False folds equal bootstraps
    text = str(sum(b.times for b in boots))
    if boots:
        ins = sorted({b.input_level for b in boots})
        outs = sorted({b.output_level for b in boots})
        text += f" ({_counts(forms)}; from level {_span(ins)} to {_span(outs)})"
    rows.append(("bootstraps", text))
    switches = sum(total.key_switches.values())
    rows.append(("key switches", f"{switches}" + (f" ({_counts(total.key_switches)})" if switches else "")))
    rows.append(("operations", _counts(total.counts, 8) or "none"))
    if total.min_level is not None:
        levels = f"lowest result level {total.min_level}"
        if rec.keep_events and rec.max_level is not None:
            levels += f", highest {rec.max_level}"
    else:
        levels = "no ciphertext result"
    rows.append(("levels", levels))
    rows.append(("keys", str(rec.keys)))
    if rec.failures:
        rows.append(("failed", str(sum(f.times for f in rec.failures))))
    if rec.precision:
        loss = rec.loss
        if loss is None:
            rows.append(("precision", "no result lost bits"))
        else:
            before = "exact" if loss.before is None or math.isinf(loss.before) else f"{loss.before:.1f} bits"
            rows.append(("most bits lost", f"{loss.bits:.1f} by {loss.operation} in {_scope(loss.scope)} at "
                                           f"{_where(loss.file, loss.line)} (from {before} to {_bits(loss.after)} bits)"))
    return rows


def _span(values: list[int]) -> str:
    return str(values[0]) if len(values) == 1 else f"{values[0]}-{values[-1]}"


def _summary_table(rec: "Recording") -> str:
    return _table(("figure", "value"), [(_e(k), _e(v)) for k, v in _summary_rows(rec)])


def _line_levels(rec: "Recording") -> dict[tuple[Optional[str], Optional[int]], tuple[list[int], list[int]]]:
    """Input and result levels of the program calls each line made."""
    out: dict[tuple[Optional[str], Optional[int]], tuple[list[int], list[int]]] = {}
    for c in timeline.program_calls(rec.events):
        ins, outs = out.setdefault((c.file, c.line), ([], []))
        if c.input_level is not None:
            ins.append(c.input_level)
        if c.result_level is not None:
            outs.append(c.result_level)
    return out


def _range(values: list[int]) -> str:
    return "-" if not values else (str(values[0]) if min(values) == max(values) else f"{min(values)}-{max(values)}")


def _per_event_seconds(rec: "Recording", costs: Any) -> Optional[dict[tuple[Optional[str], Optional[int]], float]]:
    if costs is None or not rec.keep_events or not hasattr(costs, "event_seconds"):
        return None
    out: dict[tuple[Optional[str], Optional[int]], float] = {}
    for e in rec.events:
        s = costs.event_seconds(e)
        if s is not None:
            out[(e.file, e.line)] = out.get((e.file, e.line), 0.0) + s
    return out


def _lines_table(rec: "Recording", costs: Any) -> str:
    levels = _line_levels(rec) if rec.keep_events else {}
    timed = _per_event_seconds(rec, costs)
    head = ["line", "calls", "program calls", "levels in", "levels out", "lowest", "bootstraps", "key switches"]
    numeric = [1, 2, 5, 6, 7]
    if rec.precision:
        head.append("lowest precision (bits)")
        numeric.append(len(head) - 1)
    if timed is not None:
        head.append("estimated time")
        numeric.append(len(head) - 1)
    rows = []
    calls_by_line: dict[tuple[Optional[str], Optional[int]], int] = {}
    if rec.keep_events:
        for c in timeline.program_calls(rec.events):
            calls_by_line[(c.file, c.line)] = calls_by_line.get((c.file, c.line), 0) + 1
    for key, fig in rec.by_line.items():
        ins, outs = levels.get(key, ([], []))
        row = [f"<code>{_e(_where(*key))}</code>", str(fig.calls), str(calls_by_line.get(key, "-")), _range(ins),
               _range(outs), _e(fig.min_level if fig.min_level is not None else "-"),
               str(sum(fig.bootstraps.values())), str(sum(fig.key_switches.values()))]
        if rec.precision:
            row.append(_bits(fig.min_precision))
        if timed is not None:
            row.append(_seconds(timed[key]) if key in timed else "-")
        rows.append(row)
    return _table(head, rows, numeric)


def _scopes_table(rec: "Recording") -> str:
    scopes = rec.by_scope
    most = max((f.calls for f in scopes.values()), default=1) or 1
    colours = timeline.scope_colours(timeline.program_calls(rec.events)) if rec.keep_events else {}
    head = ["scope", "calls", "", "bootstraps", "key switches", "lowest level", "operations"]
    numeric = [1, 3, 4, 5]
    if rec.precision:
        head.insert(6, "lowest precision (bits)")
        numeric.append(6)
    rows = []
    for scope, fig in scopes.items():
        colour = colours.get(scope[0] if scope else None)
        swatch = f'<span class=swatch style="background:{colour}"></span>' if colour else ""
        width = max(1, round(160 * fig.calls / most))
        row = [swatch + _e(_scope(scope)), str(fig.calls), f'<span class=bar style="width:{width}px"></span>',
               str(sum(fig.bootstraps.values())), str(sum(fig.key_switches.values())),
               _e(fig.min_level if fig.min_level is not None else "-"), _e(_counts(fig.counts))]
        if rec.precision:
            row.insert(6, _bits(fig.min_precision))
        rows.append(row)
    return _table(head, rows, numeric)


def _failures(rec: "Recording") -> str:
    out = []
    for f in rec.failures:
        out.append('<div class="fail">')
        out.append(f"<p><b>{_e(f.name)}</b> in {_e(_scope(f.scope))} at <code>{_e(_where(f.file, f.line))}</code>"
                   + (f", operand levels {_e(', '.join(map(str, f.levels)))}" if f.levels else "") + "</p>")
        out.append(f"<p><code>{_e(f.kind)}: {_e(f.text)}</code></p>")
        why = f.explanation
        if why:
            out.append(f"<p>{_e(why)}</p>")
        out.append("</div>")
    return "".join(out)


def _findings(rec: "Recording") -> str:
    head = ["function", "finding", "slots outside", "domain", "worst slot", "worst value"]
    rows = [[_e(f.function or ""), _e(("refused: " if f.strict else "") + (f.kind or "")),
             "" if f.kind == "precision_lost" else f"{f.outside} of {f.slots}", _e(f.domain or f.text),
             "" if f.worst_index is None else str(f.worst_index),
             "" if f.worst_value is None else _e(str(f.worst_value))] for f in rec.findings]
    return _table(head, rows, {2, 4})


def _manifest(rec: "Recording") -> str:
    k = rec.keys
    boot = set(k.bootstrap_rotations)
    others = [r for r in k.left_rotations if r not in boot]
    rows = [
        ("encryption key", "yes" if k.enc else "no"),
        ("multiplication key", "yes" if k.mult else "no"),
        ("conjugation key", "yes" if k.conj else "no"),
        ("left rotation keys", str(len(k.left_rotations))),
        ("of them for bootstrapping", _e(", ".join(map(str, k.bootstrap_rotations)) or "none")),
        ("others", _e(", ".join(map(str, others)) or "none")),
    ]
    return f"<p>{_e(k)}</p>" + _table(("key", "needed"), rows)


def _outputs(rec: "Recording") -> str:
    outputs = getattr(rec, "outputs", None)
    if not outputs:
        return ""
    items = list(outputs.values()) if isinstance(outputs, dict) else list(outputs)
    names = list(outputs.keys()) if isinstance(outputs, dict) else [None] * len(items)
    fields: list[str] = []
    rows = []
    for name, item in zip(names, items):
        data = _fields(item)
        if name is not None and "name" not in data:
            data = {"name": name} | data
        for key in data:
            if key not in fields:
                fields.append(key)
        rows.append(data)
    cells = [[_e(_cell(row.get(f))) for f in fields] for row in rows]
    return "<h2>Outputs</h2>" + '<div class="wide">' + _table(fields, cells) + "</div>"


def _fields(item: Any) -> dict[str, Any]:
    import dataclasses

    if hasattr(item, "_asdict"):
        return dict(item._asdict())
    if dataclasses.is_dataclass(item) and not isinstance(item, type):
        return {f.name: getattr(item, f.name) for f in dataclasses.fields(item)}
    if isinstance(item, dict):
        return dict(item)
    public = {k: v for k, v in vars(item).items() if not k.startswith("_")} if hasattr(item, "__dict__") else {}
    return public or {"output": item}


def _cell(value: Any) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        return "exact" if math.isinf(value) else f"{value:.4g}"
    if hasattr(value, "_asdict"):
        return ", ".join(f"{k} {_cell(v)}" for k, v in value._asdict().items())
    if isinstance(value, tuple):
        return " > ".join(map(str, value)) if value and all(isinstance(v, str) for v in value) else str(value)
    return str(value)


def _estimate(rec: "Recording", costs: Any) -> str:
    est: "Estimate" = rec.estimate(costs)
    rows = [(_e(k), _seconds(v)) for k, v in sorted(est.by_operation.items(), key=lambda kv: -kv[1])]
    text = f"<p>{_seconds(est.seconds)} in all"
    source = getattr(costs, "source", None)
    if source:
        text += f", with {_e(source)}"
    text += ".</p>"
    if est.unpriced:
        text += f"<p class=note>Not priced (left out of the total): {_e(', '.join(est.unpriced))}.</p>"
    return text + _table(("operation", "seconds"), rows, [1])


def _figure(svg: Optional[str], rec: "Recording") -> str:
    if svg is not None:
        return f'<div class="figure">{svg}</div>'
    if not rec.keep_events:
        return "<p class=note>No timeline: the recording kept no events (keep_events=False).</p>"
    if not rec.event_count:
        return "<p class=note>No timeline: nothing was recorded.</p>"
    return "<p class=note>No timeline: it needs matplotlib (pip install matplotlib).</p>"


def render(rec: "Recording", *, title: Optional[str] = None, costs: Any = None) -> str:
    """The whole page (Recording.to_html)."""
    name = title or "qeltasim insight report"
    svg = timeline_svg(rec)
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        # The page loads nothing: a browser refuses any fetch it would try.
        '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\'">',
        f"<title>{_e(name)}</title><style>{_CSS}</style></head>",
        '<body><main class="qi">',
        f"<h1>{_e(name)}</h1>",
        f'<p class="sub">{_plural(rec.event_count, "evaluator call")}, {_plural(sum(b.times for b in rec.bootstraps), "bootstrap")}'
        f", written {when}</p>",
        '<h2 id="summary">Summary</h2>', _summary_table(rec),
        '<h2 id="timeline">Level timeline</h2>', _figure(svg, rec),
    ]
    if rec.failures:
        parts += ['<h2 id="failed-calls">Failures</h2>', _failures(rec)]
    if rec.findings:
        parts += ['<h2 id="findings">Checks</h2>', '<div class="wide">', _findings(rec), "</div>"]
    parts += ['<h2 id="lines">Program lines</h2>', '<div class="wide">', _lines_table(rec, costs), "</div>",
              '<h2 id="scopes">Scopes</h2>', '<div class="wide">', _scopes_table(rec), "</div>"]
    if costs is not None:
        parts += ['<h2 id="estimate">Estimated time</h2>', _estimate(rec, costs)]
    parts.append(_outputs(rec))
    parts += ['<h2 id="keys">Key manifest</h2>', _manifest(rec), "</main></body></html>"]
    return "\n".join(p for p in parts if p) + "\n"


def compact(rec: "Recording") -> str:
    """The notebook view: the summary table and the timeline, in a block that styles only itself."""
    svg = timeline_svg(rec, width=10.0, height=3.8) if rec.event_count else None
    body = f"<style>{_CSS}</style><div class=\"qi\" style=\"margin:0;padding:0\">"
    body += f"<p><b>qeltasim insight</b>: {'active' if rec.active else 'stopped'} recording</p>"
    body += _summary_table(rec)
    if svg is not None:
        body += f'<div class="figure">{svg}</div>'
    return body + "</div>"


def write(rec: "Recording", path: Optional[str], *, title: Optional[str] = None, costs: Any = None) -> str:
    """The whole page, also written to `path` when one is given (Recording.to_html)."""
    text = render(rec, title=title, costs=costs)
    if path is not None:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return text
