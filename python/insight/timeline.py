"""The level timeline: one point per call the program made itself, an approximation as one bar.

The recorder keeps evaluator calls; the program's own calls are those with no scope, and an approximation or
the sort the program called is the run of consecutive calls that share their outermost scope and the Python
line that led to them (two calls of one approximation back to back from one line read as one).
"""
from __future__ import annotations

import bisect
import functools
import io
import os
from typing import TYPE_CHECKING, Any, NamedTuple, Optional

if TYPE_CHECKING:
    from . import Event, Failure, Recording

#: The lowest level bootstrapping takes (min_level_for_bootstrap()); the extended form takes one more.
BOOTSTRAP_MIN_LEVEL = 3

#: Above this many program calls the timeline draws the lowest and highest level per bin instead.
AGGREGATE_ABOVE = 3000

#: An approximation's bar widens by one call's width per this many bootstraps it made, at least.
BOOTSTRAPS_PER_UNIT = 4

_BOOTSTRAPS = ("bootstrap", "bootstrap_extended")
_CIPHERTEXTS = ("ciphertext", "iphertext")


class ProgramCall(NamedTuple):
    """A call the program made: an evaluator operation, or an approximation (or the sort) with every evaluator
    call it made. Levels are None where no ciphertext was involved."""

    number: int
    name: str
    scope: Optional[str]          # the approximation's name; None for an evaluator operation
    file: Optional[str]
    line: Optional[int]
    first: int                    # position of its first evaluator call
    calls: int                    # evaluator calls it made
    input_level: Optional[int]
    result_level: Optional[int]
    low_level: Optional[int]
    bootstraps: tuple[tuple[int, int, int], ...]   # (position, input level, output level) of each
    failure: Optional["Failure"]

    @property
    def where(self) -> str:
        """The file name and line of the call."""
        return "(no Python caller)" if self.file is None else f"{os.path.basename(self.file)}:{self.line}"


def _levels(operands: tuple) -> list[int]:
    return [o.level for o in operands if o.kind in _CIPHERTEXTS and o.level is not None]


def program_calls(events: list["Event"]) -> list[ProgramCall]:
    """The recorded events grouped into the calls the program made."""
    groups: list[list["Event"]] = []
    for e in events:
        if e.scope and groups:
            last = groups[-1][-1]
            if last.scope and last.scope[0] == e.scope[0] and (last.file, last.line) == (e.file, e.line):
                groups[-1].append(e)
                continue
        groups.append([e])
    out = []
    for i, group in enumerate(groups):
        head, tail = group[0], group[-1]
        ins = _levels(head.operands)
        results = [e.level for e in group if e.level is not None]
        result = tail.level if tail.level is not None else (results[-1] if results else None)
        boots = tuple((e.position, min(_levels(e.operands), default=-1), e.level) for e in group
                      if e.name in _BOOTSTRAPS and e.error is None and e.level is not None)
        failure = next((e.error for e in group if e.error is not None), None)
        out.append(ProgramCall(i, head.scope[0] if head.scope else head.name, head.scope[0] if head.scope else None,
                               head.file, head.line, head.position, len(group), min(ins) if ins else None, result,
                               min(results + ins) if results or ins else None, boots, failure))
    return out


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def title(rec: "Recording", calls: list[ProgramCall]) -> str:
    """The timeline's title: program calls, evaluator calls, bootstraps and failures, counted."""
    text = f"{_plural(len(calls), 'program call')} ({_plural(rec.event_count, 'evaluator call')}), "
    text += _plural(sum(b.times for b in rec.bootstraps), "bootstrap")
    if rec.failures:
        text += f", {sum(f.times for f in rec.failures)} failed"
    return text


# Tab10 without its grey, which marks the program's own calls.
_PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#bcbd22", "#17becf"]
_PROGRAM_COLOUR = "#555555"


def scope_colours(calls: list[ProgramCall]) -> dict[Optional[str], str]:
    """A colour per approximation (by number of calls, busiest first), grey for the program's own calls."""
    weight: dict[str, int] = {}
    for c in calls:
        if c.scope is not None:
            weight[c.scope] = weight.get(c.scope, 0) + c.calls
    colours: dict[Optional[str], str] = {None: _PROGRAM_COLOUR}
    for i, name in enumerate(sorted(weight, key=lambda n: (-weight[n], n))):
        colours[name] = _PALETTE[i % len(_PALETTE)]
    return colours


def line_runs(calls: list[ProgramCall]) -> list[tuple[int, int, str]]:
    """(first call, last call, "file:line") of each run of consecutive program calls from one line."""
    runs: list[tuple[int, int, str]] = []
    for c in calls:
        if runs and runs[-1][2] == c.where:
            runs[-1] = (runs[-1][0], c.number, c.where)
        else:
            runs.append((c.number, c.number, c.where))
    return runs


def plot(rec: "Recording", path: Optional[str] = None, *, width: float = 12.0, height: float = 4.8,
         aggregate_above: int = AGGREGATE_ABOVE, max_labels: Optional[int] = None) -> Any:
    """The timeline Figure (Recording.plot_levels)."""
    if not rec.keep_events:
        raise ValueError("plot_levels needs the events: record with keep_events=True")
    if isinstance(width, bool) or not isinstance(width, (int, float)) or not 1 <= width <= 100:
        raise ValueError(f"width must be a number of inches in [1, 100], not {width!r}")
    if isinstance(height, bool) or not isinstance(height, (int, float)) or not 1 <= height <= 100:
        raise ValueError(f"height must be a number of inches in [1, 100], not {height!r}")
    if isinstance(aggregate_above, bool) or not isinstance(aggregate_above, int) or aggregate_above < 1:
        raise ValueError(f"aggregate_above must be a positive int, not {aggregate_above!r}")
    try:
        import matplotlib  # noqa: F401  (first: its submodules may be loaded when it is not usable)
        from matplotlib.lines import Line2D
        from matplotlib.patches import Patch
    except ImportError:
        raise ImportError("plot_levels needs matplotlib: pip install matplotlib") from None

    calls = program_calls(rec.events)
    colours = scope_colours(calls)
    # Each call takes one unit of the axis, an approximation more by the bootstraps it made, so that they stay
    # apart (drawn where they happened within it): at least a unit per few of them, and in a long program with
    # few bootstraps a third of the axis for them.
    boots = sum(len(c.bootstraps) for c in calls)
    per_bootstrap = max(1 / BOOTSTRAPS_PER_UNIT, 0.5 * len(calls) / boots) if boots else 0.0
    starts, widths, x = [], [], 0.0
    for c in calls:
        w = max(1.0, len(c.bootstraps) * per_bootstrap)
        starts.append(x)
        widths.append(w)
        x += w
    span = max(x, 1.0)

    def centre(c: ProgramCall) -> float:
        return starts[c.number] + widths[c.number] / 2

    # A Figure of its own, not pyplot's: no backend is switched and nothing stays open in the caller's session.
    fig = _figure_class()(figsize=(width, height), layout="constrained")
    ax = fig.add_subplot()
    ax.set_title(title(rec, calls))
    ax.set_ylabel("level")
    handles: list[Any] = []
    aggregated = len(calls) > aggregate_above

    own = [c for c in calls if c.scope is None and c.result_level is not None]
    if aggregated:
        # The program's own calls as the lowest and highest level per bin; approximations stay bars.
        bins = max(1, int(aggregate_above // 2))
        size = span / bins
        lows: dict[int, int] = {}
        highs: dict[int, int] = {}
        for c in own:
            levels = [v for v in (c.input_level, c.result_level) if v is not None]
            k = int(centre(c) / size)
            lows[k] = min(lows.get(k, levels[0]), *levels)
            highs[k] = max(highs.get(k, levels[0]), *levels)
        keys = sorted(lows)
        if keys:
            ax.vlines([(k + 0.5) * size for k in keys], [lows[k] - 0.05 for k in keys],
                      [highs[k] + 0.05 for k in keys], colors=_PROGRAM_COLOUR,
                      linewidth=max(0.6, width * 72 / bins * 0.8), gid="level-range")
            handles.append(Line2D([], [], color=_PROGRAM_COLOUR, linewidth=4,
                                  label=f"program's own calls: levels per bin of {len(own) / len(keys):.3g}"))
    else:
        if own:
            ax.scatter([centre(c) for c in own], [c.result_level for c in own], s=12, color=_PROGRAM_COLOUR,
                       zorder=3, gid="program-calls")
            handles.append(Line2D([], [], marker="o", linestyle="", color=_PROGRAM_COLOUR, label="program's own call"))
        points = [c for c in calls if c.result_level is not None]
        ax.plot([centre(c) for c in points], [c.result_level for c in points], color="#999999", linewidth=0.6,
                zorder=1, gid="result-level")
    for name in [n for n in colours if n is not None]:
        mine = [c for c in calls if c.scope == name and c.input_level is not None and c.result_level is not None]
        if not mine:
            continue
        # A wide bar pale, so that the bootstraps over it stand out.
        for group, alpha in (([c for c in mine if widths[c.number] == 1], 0.85),
                             ([c for c in mine if widths[c.number] > 1], 0.35)):
            if group:
                bottoms = [min(c.input_level, c.result_level) for c in group]
                tops = [max(c.input_level, c.result_level) for c in group]
                bars = ax.bar([centre(c) for c in group], [max(t - b, 0.1) for t, b in zip(tops, bottoms)],
                              bottom=bottoms, width=[0.8 * widths[c.number] for c in group], color=colours[name],
                              alpha=alpha, zorder=2)
                for bar, c in zip(bars, group):  # ids in an SVG must be unique
                    bar.set_gid(f"scope-{name}-{c.number}")
        # Where the level went lower inside, a thin whisker down to it.
        dips = [c for c in mine if c.low_level is not None and c.low_level < min(c.input_level, c.result_level)]
        if dips:
            ax.vlines([centre(c) for c in dips], [c.low_level for c in dips],
                      [min(c.input_level, c.result_level) for c in dips], colors=colours[name], linewidth=1)
        handles.append(Patch(color=colours[name], label=f"{name}: input to result level"))

    # Every bootstrap, where it happened within its call.
    bx, by = [], []
    for c in calls:
        for position, level_in, _ in c.bootstraps:
            frac = (position - c.first + 0.5) / c.calls
            bx.append(starts[c.number] + widths[c.number] * (0.1 + 0.8 * frac))
            by.append(level_in)
    if bx:
        ax.scatter(bx, by, marker="^", s=22, color="#d62728", edgecolors="black", linewidths=0.3, zorder=4,
                   gid="bootstraps")
        handles.append(Line2D([], [], marker="^", linestyle="", color="#d62728", markeredgecolor="black",
                              label=_plural(len(bx), "bootstrap") + " (at its input level)"))
    ax.axhline(BOOTSTRAP_MIN_LEVEL, color="#d62728", linestyle="--", linewidth=0.8, zorder=0, gid="bootstrap-min")
    handles.append(Line2D([], [], color="#d62728", linestyle="--", linewidth=0.8,
                          label=f"bootstrap minimum (level {BOOTSTRAP_MIN_LEVEL})"))

    failed = [c for c in calls if c.failure is not None]
    # An approximation that refused its input made no call to place it by: those go at the end.
    refused = [f for f in rec.failures if f.event is None]
    if failed or refused:
        fx = [centre(c) for c in failed] + [span + 0.5] * len(refused)
        fy = [c.low_level if c.low_level is not None else BOOTSTRAP_MIN_LEVEL for c in failed]
        fy += [max(f.levels) if f.levels else BOOTSTRAP_MIN_LEVEL for f in refused]
        ax.scatter(fx, fy, marker="X", s=70, color="black", zorder=5, gid="failures")
        for fxi, fyi, f in zip(fx, fy, [c.failure for c in failed] + refused):
            ax.annotate(f"{f.name} failed", (fxi, fyi), xytext=(4, -12), textcoords="offset points", fontsize=8)
        handles.append(Line2D([], [], marker="X", linestyle="", color="black", markersize=8,
                              label=_plural(len(fx), "failed call")))

    _line_axis(ax, calls, starts, widths, width, max_labels)
    ax.set_xlim(-0.2, span + (1.0 if refused else 0.2))
    levels = [v for c in calls for v in (c.input_level, c.result_level, c.low_level) if v is not None]
    levels += [f.levels[0] for f in refused if f.levels]
    ax.set_ylim(min(levels + [BOOTSTRAP_MIN_LEVEL]) - 1, max(levels + [BOOTSTRAP_MIN_LEVEL]) + 1)
    ax.yaxis.get_major_locator().set_params(integer=True)
    ax.grid(axis="y", linewidth=0.3, alpha=0.6)
    fig.legend(handles=handles, loc="outside right upper", fontsize=8, frameon=False)
    if path is not None:
        fig.savefig(path)
    return fig


@functools.lru_cache(maxsize=None)
def _figure_class() -> Any:
    from matplotlib.figure import Figure

    class Timeline(Figure):
        """A Figure that shows itself in a notebook, pyplot or not."""

        def _repr_png_(self) -> bytes:
            buf = io.BytesIO()
            self.savefig(buf, format="png")
            return buf.getvalue()

    return Timeline


def _line_axis(ax: Any, calls: list[ProgramCall], starts: list[float], widths: list[float], width: float,
               max_labels: Optional[int]) -> None:
    """The program lines under the x axis: a light band for every other run of calls from one line (while
    the runs are few enough to see), and each line named once, busiest first, under the longest of its runs
    that leaves room for the name."""
    runs = line_runs(calls)
    if len(runs) <= 4 * width * 6:
        for k, (a, b, _) in enumerate(runs):
            if k % 2:
                ax.axvspan(starts[a], starts[b] + widths[b], color="#000000", alpha=0.04, linewidth=0, zorder=0)
    by_line: dict[str, list[tuple[float, float]]] = {}
    total: dict[str, int] = {}
    for a, b, where in runs:
        total[where] = total.get(where, 0) + b - a + 1
        by_line.setdefault(where, []).append((starts[a], starts[b] + widths[b]))
    fit = max_labels if max_labels is not None else max(4, int(width * 6))
    span = starts[-1] + widths[-1] if calls else 1.0
    gap = span / fit  # the room a name needs (7-point text, about 1/6 inch)
    placed: list[float] = []
    names: list[tuple[float, str]] = []
    for where in sorted(total, key=lambda w: (-total[w], w)):
        if len(names) >= fit:
            break
        for lo, hi in sorted(by_line[where], key=lambda r: (r[0] - r[1], r[0])):
            x = (lo + hi) / 2
            i = bisect.bisect_left(placed, x)
            if (i == 0 or x - placed[i - 1] >= gap) and (i == len(placed) or placed[i] - x >= gap):
                placed.insert(i, x)
                names.append((x, where))
                break
    names.sort()
    ax.set_xticks([x for x, _ in names], [w for _, w in names], rotation=90, fontsize=7)
    if len(names) < len(total):
        ax.set_xlabel(f"program calls ({len(calls)}); {len(names)} of {len(total)} lines named, the busiest")
    else:
        ax.set_xlabel(f"program calls ({len(calls)}), under the line that made them")
