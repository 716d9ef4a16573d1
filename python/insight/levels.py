"""The level planner: where an approximation leaves its result for each input level, and where a program's go.

    tables = insight.levels(ctx)                 # every approximation and the sort, default arguments
    tables["sigmoid"].min_input_level            # 4 on a bootstrap-ready FGb context
    tables["sigmoid"][5]                         # LevelStep(result_level=6, bootstraps=1)
    insight.levels(ctx, sign={"numiter_g": 4})   # other arguments for a function

    p = insight.plan(infer, ev, ct)              # each program line's input and output levels

Every table is measured, not modelled: the function runs on the simulator on a ciphertext of a few slots at each
input level, so the figures are those of a real run. The algorithms' bootstrap decisions depend on levels only,
never on the values, so any in-domain value gives the same table. Runs are cached per preset, bootstrap
readiness, slot count and arguments, and they run apart from the program's recordings, checks and error model.
"""
from __future__ import annotations

import contextlib
import os
import re
import sys
from typing import Any, Callable, Dict, Iterator, Mapping, NamedTuple, Optional, Sequence, Tuple

import qeltasim as q

from ._native import native as _native

__all__ = ["LevelStep", "LevelTable", "levels", "Written", "PlanLine", "Plan", "plan", "FUNCTIONS",
           "TABLE_ARGUMENTS"]

_approx = q.math.approx

#: The level bootstrapping needs of its input (on every bootstrappable preset).
_BOOTSTRAP_INPUT = 3


class LevelStep(NamedTuple):
    """What one call does from one input level: the level of its result (the lower, for two results) and the
    bootstraps it makes on the way."""

    result_level: int
    bootstraps: int


def _one(fn: Callable) -> Callable:
    def run(ev: Any, ctx: Any, xs: Sequence[Any], kw: Dict[str, Any]) -> Tuple[Any, ...]:
        res = q.Ciphertext(ctx)
        fn(ev, xs[0], res, **kw)
        return (res,)
    return run


def _two(fn: Callable) -> Callable:
    def run(ev: Any, ctx: Any, xs: Sequence[Any], kw: Dict[str, Any]) -> Tuple[Any, ...]:
        res = q.Ciphertext(ctx)
        fn(ev, xs[0], xs[1], res, **kw)
        return (res,)
    return run


def _min_max(ev: Any, ctx: Any, xs: Sequence[Any], kw: Dict[str, Any]) -> Tuple[Any, ...]:
    lo, hi = q.Ciphertext(ctx), q.Ciphertext(ctx)
    _approx.min_max(ev, xs[0], xs[1], lo, hi, **kw)
    return lo, hi


def _sort(ev: Any, ctx: Any, xs: Sequence[Any], kw: Dict[str, Any]) -> Tuple[Any, ...]:
    res = q.Ciphertext(ctx)
    with _quiet_stdout():
        q.math.sort.sort(ev, xs[0], res, **kw)
    return (res,)


# Each function: its inputs (one tuple of slot values per ciphertext, well inside the domain) and its call.
_RUNS: Dict[str, Tuple[Tuple[Tuple[float, ...], ...], Callable]] = {
    "sign": (((0.5,),), _one(_approx.sign)),
    "compare": (((0.5,), (0.25,)), _two(_approx.compare)),
    "min_max": (((0.5,), (0.25,)), _min_max),
    "discrete_equal_zero": (((3.0,),), _one(_approx.discrete_equal_zero)),
    "discrete_equal": (((3.0,), (3.0,)), _two(_approx.discrete_equal)),
    "inverse": (((2.0,),), _one(_approx.inverse)),
    "inverse_wide": (((0.5,),), _one(_approx.inverse_wide)),
    "sqrt": (((0.5,),), _one(_approx.sqrt)),
    "sqrt_inverse": (((2.0,),), _one(_approx.sqrt_inverse)),
    "sigmoid": (((0.5,),), _one(_approx.sigmoid)),
    "sigmoid_wide": (((0.5,),), _one(_approx.sigmoid_wide)),
    "relu": (((0.5,),), _one(_approx.relu)),
    "log_e": (((2.0,),), _one(_approx.log_e)),
    "log_2": (((2.0,),), _one(_approx.log_2)),
    "log_10": (((2.0,),), _one(_approx.log_10)),
    "log": (((2.0,),), _one(_approx.log)),
    "sort": (((0.5, -0.25, 0.75, 0.0, -0.5, 0.25, -0.75, 0.125),), _sort),
}
# An argument that moves the domain below one moves the input there too.
_LESS_THAN_ONE = {"inverse": 0.5, "sqrt_inverse": 0.5, "log_e": 0.5, "log_2": 0.5, "log_10": 0.5, "log": 0.5}

#: The Python names the tables cover: every approximation and the sort.
FUNCTIONS: Tuple[str, ...] = tuple(_RUNS)

#: The arguments a table uses where the function has no default for them.
TABLE_ARGUMENTS: Dict[str, Dict[str, Any]] = {
    "inverse_wide": {"init": 2.0 ** -10, "num_iter": 12, "de_rate": 2.0, "de_iter_num": 3},
    "log": {"base": 3.0},
    "sort": {"n": 8, "ascent": True},
}


@contextlib.contextmanager
def _quiet_stdout() -> Iterator[None]:
    """The sort writes progress lines to the process's standard output: away with them while the planner sorts."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


class LevelTable(Mapping[int, LevelStep]):
    """One function's levels: `table[level]` is the LevelStep of an input at `level`, for every level from
    `min_input_level` to the encryption level. A function the context cannot run at any level (one that needs
    bootstrapping on a context that is not bootstrap-ready) has `min_input_level` None, no steps, and the
    library's message in `refused`."""

    def __init__(self, function: str, arguments: Mapping[str, Any], encryption_level: int,
                 steps: Mapping[int, LevelStep], refused: Optional[str] = None) -> None:
        self.function = function
        self.arguments = dict(arguments)
        self.encryption_level = encryption_level
        self._steps = dict(sorted(steps.items()))
        self.refused = refused

    @property
    def min_input_level(self) -> Optional[int]:
        return next(iter(self._steps), None)

    def __getitem__(self, level: int) -> LevelStep:
        try:
            return self._steps[level]
        except (KeyError, TypeError):
            low = self.min_input_level
            span = "at no level" if low is None else f"from level {low} to {self.encryption_level}"
            raise KeyError(f"{self.function} has no step for input level {level!r} (it runs {span})") from None

    def __iter__(self) -> Iterator[int]:
        return iter(self._steps)

    def __len__(self) -> int:
        return len(self._steps)

    def lowest_input_for(self, result_level: int) -> Optional[int]:
        """The lowest input level whose result is at `result_level` or above (None when none is)."""
        for level, step in self._steps.items():
            if step.result_level >= result_level:
                return level
        return None

    def __repr__(self) -> str:
        args = "".join(f", {k}={v!r}" for k, v in self.arguments.items())
        return f"<LevelTable {self.function}{args}: from level {self.min_input_level}, {len(self)} steps>"


class _Bench:
    """An evaluator of its own over the program's context, with every common key, and the inputs it encrypts."""

    def __init__(self, ctx: Any, log_slots: int) -> None:
        self.ctx = ctx
        gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
        gen.gen_common_keys()
        self.pack = gen.keypack
        self.eval = q.HomEvaluator(ctx, self.pack)
        self.log_slots = log_slots
        self.encryption_level = self.encrypt((0.0,)).level

    def encrypt(self, values: Sequence[float]) -> Any:
        msg = q.Message(self.log_slots)
        for i in range(len(msg)):
            msg[i] = values[i % len(values)]
        ct = q.Ciphertext(self.ctx)
        q.Encryptor(self.ctx).encrypt(msg, self.pack, ct)
        return ct

    def step(self, name: str, kw: Dict[str, Any], level: int) -> LevelStep:
        from . import record

        values, run = _RUNS[name]
        if kw.get("greater_than_one") is False:
            values = ((_LESS_THAN_ONE[name],),)
        inputs = []
        for v in values:
            ct = self.encrypt(v)
            if level < ct.level:
                self.eval.level_down(ct, level, ct)
            inputs.append(ct)
        with record(self.eval) as rec:
            results = run(self.eval, self.ctx, inputs, kw)
        return LevelStep(min(r.level for r in results), len(rec.bootstraps))


_CACHE: Dict[Tuple[Any, ...], LevelTable] = {}


def _key(ctx: Any, log_slots: int, name: str, kw: Mapping[str, Any]) -> Optional[Tuple[Any, ...]]:
    preset = ctx.get_parameter_name
    if preset == "CUSTOM":  # custom parameters differ under one name: measured afresh each time
        return None
    return (preset, ctx.is_bootstrap_ready, log_slots, name, tuple(sorted(kw.items())))


# The refusals of an argument, raised as they are; any other refusal at every level is the context's (no
# bootstrapping, too few levels), which the table records.
_ARGUMENT_REFUSALS = ("Input range must be", "domainExtensionOrder should be", "The base must be",
                      "Iterations must be positive", "[sort] n must", "[sort] The ciphertext has more slots")


def _measure(bench: _Bench, name: str, kw: Dict[str, Any]) -> LevelTable:
    steps: Dict[int, LevelStep] = {}
    refusal: Optional[Exception] = None
    for level in range(bench.encryption_level + 1):
        try:
            steps[level] = bench.step(name, kw, level)
        except (ValueError, RuntimeError) as exc:
            if steps:  # a gap above the lowest level that runs: a rule that no table of this form can show
                raise RuntimeError(f"{name} ran from level {min(steps)} but not at level {level}: {exc}") from exc
            refusal = exc
    if not steps and refusal is not None and any(r in str(refusal) for r in _ARGUMENT_REFUSALS):
        raise refusal
    return LevelTable(name, kw, bench.encryption_level, steps, None if steps else str(refusal))


def levels(ctx: "q.Context", *, log_slots: int = 3, **arguments: Mapping[str, Any]) -> Dict[str, LevelTable]:
    """The level table of every approximation and the sort on `ctx`, by Python name.

    `arguments` gives a function other arguments than its defaults, as a mapping of its own keywords:
    ``levels(ctx, sign={"numiter_g": 4}, inverse={"greater_than_one": False})``; TABLE_ARGUMENTS fills in those
    a function has no default for. The inputs hold 2^log_slots slots (a single slot bootstraps to another level
    on some presets). Arguments the function refuses raise its own TypeError or ValueError."""
    if not isinstance(ctx, q.Context):
        raise TypeError(f"levels() takes a Context, not {type(ctx).__name__}")
    full_slots = q.get_log_full_slots(ctx)
    if isinstance(log_slots, bool) or not isinstance(log_slots, int) or not 0 <= log_slots <= full_slots:
        raise ValueError(f"log_slots must be an integer from 0 to {full_slots}, not {log_slots!r}")
    for name, kw in arguments.items():
        if name not in _RUNS:
            raise TypeError(f"levels() got an unexpected keyword argument {name!r} (the functions are "
                            f"{', '.join(FUNCTIONS)})")
        if not isinstance(kw, Mapping):
            raise TypeError(f"levels({name}=...) takes a mapping of {name}'s keyword arguments, not "
                            f"{type(kw).__name__}")
    wanted = {name: {**TABLE_ARGUMENTS.get(name, {}), **arguments.get(name, {})} for name in FUNCTIONS}
    keys = {name: _key(ctx, log_slots, name, kw) for name, kw in wanted.items()}
    missing = [name for name in FUNCTIONS if keys[name] is None or keys[name] not in _CACHE]
    if missing:
        def run() -> Dict[str, LevelTable]:
            bench = _Bench(ctx, log_slots)
            return {name: _measure(bench, name, wanted[name]) for name in missing}

        # Apart from the program's recordings, checks and error model: the planner's runs are not the program's.
        for name, table in _native.isolated(run).items():
            if keys[name] is not None:
                _CACHE[keys[name]] = table
            else:
                wanted[name] = table  # type: ignore[assignment]
    return {name: _CACHE[keys[name]] if keys[name] is not None else wanted[name]  # type: ignore[misc]
            for name in FUNCTIONS}


def _cached_table(function: str) -> Optional[LevelTable]:
    """A table of `function` with its default arguments measured in this process (the highest start of them when
    several contexts were measured), or None."""
    found = [t for k, t in _CACHE.items()
             if k[3] == function and dict(k[4]) == TABLE_ARGUMENTS.get(function, {}) and t.min_input_level is not None]
    return max(found, key=lambda t: t.min_input_level) if found else None  # type: ignore[arg-type,return-value]


# ---- plans ---------------------------------------------------------------------------------------------------


class Written(NamedTuple):
    """One step of a value's history: the program line that wrote it (None when the recording did not see it
    written) and the level it left there. A failure's `histories` hold, for each ciphertext operand (for a
    failure inside an approximation: each of the approximation's inputs), the steps from the operand as the call
    got it back through the lowest input each line made it from."""

    level: int
    file: Optional[str]
    line: Optional[int]
    #: The operation or approximation that wrote it, or "encrypt".
    operation: Optional[str] = None


class PlanLine(NamedTuple):
    """One run of one program line: the ciphertext levels it took and left (none when it failed), the bootstraps it
    made (those of its approximations included) and its evaluator calls. A line in a loop has one PlanLine per
    run."""

    file: Optional[str]
    line: Optional[int]
    function: str
    input_levels: Tuple[int, ...]
    output_levels: Tuple[int, ...]
    bootstraps: int
    calls: int

    def __str__(self) -> str:
        where = f"{os.path.basename(self.file)}:{self.line}" if self.file else "(no Python caller)"
        ins = ", ".join(map(str, self.input_levels)) or "-"
        outs = ", ".join(map(str, self.output_levels)) or "-"
        boots = f", {self.bootstraps} bootstraps" if self.bootstraps else ""
        return f"{where:>24}  {self.function:<20} levels {ins} -> {outs}{boots}"


class Plan(NamedTuple):
    """What plan() saw: every line's runs in order, the lowest level a result reached, the recording itself, and
    the failure that stopped the function (None when it ran to its end)."""

    lines: Tuple[PlanLine, ...]
    min_level: Optional[int]
    recording: Any
    failure: Any

    @property
    def explanation(self) -> Optional[str]:
        return None if self.failure is None else self.failure.explanation

    def __str__(self) -> str:
        out = [str(line) for line in self.lines]
        out.append(f"lowest level {self.min_level}")
        if self.failure is not None:
            out.append(f"failed: {self.failure.name}: {self.failure.text}")
            if self.explanation:
                out.append(f"  {self.explanation}")
        return "\n".join(out)


def _ciphertext_levels(operands: Sequence[Any]) -> Tuple[int, ...]:
    return tuple(o.level for o in operands if o.kind == "ciphertext" and o.level is not None)


def _plan_lines(rec: Any) -> Tuple[PlanLine, ...]:
    # A program call is one run of its line; an approximation the program called is one run from its entry to
    # the next entry or program call (the recorder marks where each began).
    starts = dict(rec._native.entries())
    lines: list = []
    current: Optional[Dict[str, Any]] = None
    for e in rec.events:
        if current is None or not e.scope or current["program"] or e.position in starts:
            current = {"top": e.scope[0] if e.scope else e.name, "file": e.file, "line": e.line,
                       "program": not e.scope, "inputs": _ciphertext_levels(e.operands), "outputs": (), "boots": 0,
                       "calls": 0, "failed": False}
            if e.scope and e.position in starts:
                current["outputs"] = tuple(starts[e.position])
            lines.append(current)
        current["calls"] += 1
        current["failed"] = current["failed"] or e.error is not None
        if e.name in ("bootstrap", "bootstrap_extended") and e.error is None:
            current["boots"] += 1
        if not e.scope:
            current["outputs"] = _ciphertext_levels(e.results)
    return tuple(PlanLine(c["file"], c["line"], c["top"], c["inputs"], () if c["failed"] else c["outputs"],
                          c["boots"], c["calls"]) for c in lines)


def plan(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Plan:
    """Runs ``fn(*args, **kwargs)`` under a recording and returns its Plan: each program line's input and output
    levels and bootstraps, and the lowest level reached. Levels do not depend on the values, so give it a
    message of a few slots: the plan is the same and comes at once. Ciphertext arguments are copied first, so
    that fn leaves the caller's as they are. A library error stops fn and becomes `Plan.failure`, whose
    explanation gives the facts that fix it; any other exception passes through."""
    from . import record

    if not callable(fn):
        raise TypeError(f"plan() takes a function to run, not {type(fn).__name__}")
    copied = [q.Ciphertext(a) if isinstance(a, q.Ciphertext) else a for a in args]
    rec = record()
    with rec:
        try:
            fn(*copied, **kwargs)
        except (ValueError, RuntimeError) as exc:
            if not rec.failures or rec.failures[-1].text != str(exc):
                raise  # not the library's own error
    failure = rec.failures[-1] if rec.failures else None
    return Plan(_plan_lines(rec), rec.min_level, rec, failure)


# ---- explaining a level failure ------------------------------------------------------------------------------

_NEEDS = re.compile(r">= (\d+)")
_ZERO = ("[mult] The level of ciphertext is zero", "[mult] level of Ciphertext is zero.",
         "[square] level of ciphertext is zero.", "[multWithoutRescale] The level of ciphertext is zero",
         "Cannot rescale a ciphertext with level 0", "[Tensor] The level of ciphertext is zero",
         "[level down] Level of Ciphertext is zero.")


def _needed_level(text: str) -> Optional[int]:
    """The input level a message about a too-low level says the call needs (None for other messages, and for
    the encryption level, which no bootstrap changes)."""
    if text in _ZERO:
        return 1
    if "The encryption level >= " in text:
        return None
    m = _NEEDS.search(text)
    return int(m.group(1)) if m else None


def _where(file: Optional[str], line: Optional[int]) -> str:
    return f"line {line} of {os.path.basename(file)}" if file else "a call with no Python caller"


def _level_facts(failure: Any) -> Optional[str]:
    """The facts of a level failure in a recording: the level the call needs, the level it got, the line that
    last wrote the operand and at what level, and the cheapest fix. None for a failure about something else."""
    need = _needed_level(failure.text)
    if need is None or not failure.histories:
        return None
    history = min(failure.histories, key=lambda h: h[0].level)
    got = history[0].level
    algorithm = failure.scope[0] if failure.scope else failure.algorithm
    if failure.scope and failure.operation is not None:
        # Part-way through an approximation: its inputs are what the program wrote. Its table, when one was
        # measured, says where they must start; the failing step's own need is the least of it.
        table = _cached_table(algorithm)
        if table is not None and table.min_input_level is not None:
            need = max(need, table.min_input_level)
        what = f"{failure.operation} inside {algorithm} failed: {algorithm} needs its input at level {need} or above"
    else:
        what = f"{failure.name} needs its input at level {need} or above"
    if got >= need:
        return None
    facts = [f"{what} and got level {got}"]
    if history[0].line is not None:
        facts.append(f"the input was last written by {_step(history[0])}, at level {got}")
    return "; ".join(facts) + ". " + _fix(history, got)


def _step(step: Written) -> str:
    return _where(step.file, step.line) + (f" ({step.operation})" if step.operation else "")


def _fix(history: Sequence[Written], got: int) -> str:
    # The latest line on the value's way whose result can still be bootstrapped: a bootstrap right after it
    # brings every later line's level up by the same amount. A level_down in between sets its level by its own
    # target instead, so the fix is there.
    for step in history:
        if step.operation in ("level_down", "level_down_one") and step.line is not None:
            return (f"Fix: {_step(step)} lowers the value to level {step.level} on purpose; lower it less, or "
                    f"bootstrap after it while the level is still {_BOOTSTRAP_INPUT} or above.")
        if step.level >= _BOOTSTRAP_INPUT and step.line is not None:
            where = _step(step)
            if step is history[0]:
                return (f"Fix: bootstrap that result right after {where} (eval.bootstrap(x, x) takes level "
                        f"{step.level} back to the bootstrap level).")
            return (f"Level {got} is too low to bootstrap (that needs {_BOOTSTRAP_INPUT}); on its way the value was "
                    f"last bootstrappable where {where} left it at level {step.level}. Fix: bootstrap that result "
                    f"right after {where} (eval.bootstrap(x, x)), so the lines after it start from the bootstrap "
                    f"level.")
    return (f"Level {got} is too low to bootstrap (that needs {_BOOTSTRAP_INPUT}). Fix: bootstrap the value earlier, "
            f"while it is still at level {_BOOTSTRAP_INPUT} or above, or spend fewer levels on its way.")


def _explain_levels(text: str, got: Sequence[int]) -> Optional[str]:
    """What explain(text, levels=...) adds to a level message: the level needed, the level got, and the fix."""
    need = _needed_level(text)
    if need is None or not got:
        return None
    low = min(int(v) for v in got)
    if low >= need:
        return None
    if low >= _BOOTSTRAP_INPUT:
        fix = "bootstrap it right after the line that wrote it (eval.bootstrap(x, x))"
    else:
        fix = (f"level {low} is too low to bootstrap (that needs {_BOOTSTRAP_INPUT}), so bootstrap the value "
               f"earlier, while it is still at level {_BOOTSTRAP_INPUT} or above")
    return f"It needs level {need} and got {low}: {fix}."


# ---- tables for people ---------------------------------------------------------------------------------------


def _grid(tables: Mapping[str, LevelTable]) -> Tuple[list, list]:
    first = min((t.min_input_level for t in tables.values() if t.min_input_level is not None), default=0)
    top = max(t.encryption_level for t in tables.values())
    columns = list(range(first, top + 1))
    rows = []
    for name, t in tables.items():
        cells = [f"{t[lv].result_level}/{t[lv].bootstraps}" if lv in t else "" for lv in columns]
        rows.append((name, "" if t.min_input_level is None else str(t.min_input_level), cells, t.refused))
    return columns, rows


def format_tables(tables: Mapping[str, LevelTable], ctx: Any = None) -> str:
    """The tables as a terminal report: per function, its lowest input level, then `result/bootstraps` for each
    input level."""
    columns, rows = _grid(tables)
    head = "qeltasim insight: levels"
    if ctx is not None:
        ready = "bootstrap-ready" if ctx.is_bootstrap_ready else "not bootstrap-ready"
        head += f" on {ctx.get_parameter_name} ({ready})"
    out = [head + "; result level/bootstraps for an input at each level"]
    width = max(5, *(len(c) for _, _, cells, _ in rows for c in cells))
    out.append(f"  {'function':<20} {'from':>4}  " + " ".join(f"{c:>{width}}" for c in columns))
    for name, low, cells, refused in rows:
        if refused is not None:
            out.append(f"  {name:<20} {'-':>4}  refused at every level: {refused}")
        else:
            out.append(f"  {name:<20} {low:>4}  " + " ".join(f"{c:>{width}}" for c in cells))
    return "\n".join(out)


def markdown(tables: Mapping[str, LevelTable]) -> str:
    """The tables as one Markdown table (the README's), `result/bootstraps` per input level; arguments that are
    not the function's defaults are named beside it."""
    columns, rows = _grid(tables)
    out = ["| Function | From | " + " | ".join(str(c) for c in columns) + " |",
           "|---|---|" + "---|" * len(columns)]
    for name, low, cells, refused in rows:
        label = f"`{name}`"
        extra = TABLE_ARGUMENTS.get(name)
        if extra:
            label += " (" + ", ".join(f"{k}={v!r}" for k, v in extra.items()) + ")"
        body = " | ".join(cells) if refused is None else f"refused: {refused}"
        out.append(f"| {label} | {low} | {body} |")
    return "\n".join(out)
