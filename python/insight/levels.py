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

A level failure in a recording carries the context and the arguments of the approximation it happened in, so that
its explanation can measure that function's other arguments at the level its input had: the other form of
greater_than_one and smaller iteration counts. One that runs there is named as a fix, with the bootstraps it makes,
and the accuracy and domain the checks hold it to for those arguments at that level.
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
    tables = _native.isolated(lambda: _Lab(ctx, log_slots).tables([(name, arguments.get(name, {}))
                                                                      for name in FUNCTIONS]))
    return dict(zip(FUNCTIONS, tables))


class _Lab:
    """The planner's runs on one context, apart from the program's recordings, checks and error model (call its
    methods inside _native.isolated): tables, cached where the preset allows, and the domain checks' verdicts."""

    def __init__(self, ctx: Any, log_slots: int) -> None:
        self.ctx = ctx
        self.log_slots = log_slots
        self._bench: Optional[_Bench] = None

    @property
    def bench(self) -> _Bench:
        if self._bench is None:
            self._bench = _Bench(self.ctx, self.log_slots)
        return self._bench

    def tables(self, requests: Sequence[Tuple[str, Mapping[str, Any]]], quiet: bool = False) -> list:
        """The table of each (function, its own keyword arguments); with `quiet`, None for arguments the function
        refuses or a table no LevelTable can hold, instead of the error."""
        out = []
        for name, kw in requests:
            full = {**TABLE_ARGUMENTS.get(name, {}), **kw}
            key = _key(self.ctx, self.log_slots, name, full)
            table = _CACHE.get(key) if key is not None else None
            if table is None:
                try:
                    table = _measure(self.bench, name, full)
                except (TypeError, ValueError, RuntimeError):
                    if not quiet:
                        raise
                if table is not None and key is not None:
                    _CACHE[key] = table
            out.append(table)
        return out

    def bootstrap_level(self) -> Optional[int]:
        """The level a bootstrap leaves (None where the context cannot bootstrap these slots)."""
        key = _key(self.ctx, self.log_slots, "", {})
        if key is not None and key in _BOOTSTRAP_LEVELS:
            return _BOOTSTRAP_LEVELS[key]
        bench = self.bench
        ct = bench.encrypt((0.5,))
        found: Optional[int] = None
        try:
            bench.eval.level_down(ct, bench.eval.min_level_for_bootstrap(), ct)
            bench.eval.bootstrap(ct, ct)
            found = ct.level
        except (ValueError, RuntimeError):
            pass
        if key is not None:
            _BOOTSTRAP_LEVELS[key] = found
        return found

    def domain(self, name: str, kw: Mapping[str, Any], level: int) -> Optional[str]:
        """The domain the checks hold `name` to with these arguments at this input level, in their words (None
        when they hold it to none): what a strict check refuses an input far outside of with."""
        from .checks import DomainError, _apart, checks

        full = {**TABLE_ARGUMENTS.get(name, {}), **kw}
        base = _key(self.ctx, self.log_slots, name, full)
        key = None if base is None else ("domain", level) + base
        if key is not None and key in _DOMAINS:
            return _DOMAINS[key]
        values, run = _RUNS[name]
        inputs = []
        for i, v in enumerate(values):
            ct = self.bench.encrypt((_FAR,) if i == 0 else v)  # a difference op1 - op2 is far out too
            if level < ct.level:
                self.bench.eval.level_down(ct, level, ct)
            inputs.append(ct)
        found: Optional[str] = None
        try:
            with _apart(), checks(strict=True):
                run(self.bench.eval, self.ctx, inputs, full)
        except DomainError as exc:
            found = exc.domain if exc.kind == "domain" else None
        except (ValueError, RuntimeError):
            pass
        if key is not None:
            _DOMAINS[key] = found
        return found


# A value outside every domain: a strict check refuses it before anything is computed.
_FAR = 1e30
_DOMAINS: Dict[Tuple[Any, ...], Optional[str]] = {}
_BOOTSTRAP_LEVELS: Dict[Tuple[Any, ...], Optional[int]] = {}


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


# ---- the arguments of an approximation the program called ----------------------------------------------------

# The keyword arguments each function reports on entry (those its levels and domain depend on), in its order.
_REPORTED: Dict[str, Tuple[Tuple[str, type], ...]] = {
    "sign": (("numiter_g", int), ("numiter_f", int)),
    "compare": (("numiter_g", int), ("numiter_f", int)),
    "min_max": (("numiter_g", int), ("numiter_f", int)),
    "inverse": (("greater_than_one", bool), ("init", float), ("num_iter", int)),
    "sqrt_inverse": (("greater_than_one", bool), ("init", float), ("num_iter", int)),
    "inverse_wide": (("init", float), ("de_rate", float), ("de_iter_num", int), ("num_iter", int)),
    "sqrt": (("num_iter", int),),
    "sigmoid": (("range", float),),
    "sigmoid_wide": (("domain_range", float), ("domain_extension_order", int), ("domain_extension_rate", float)),
    **{name: (("greater_than_one", bool), ("log_range", int)) for name in ("log_e", "log_2", "log_10", "log")},
    "sort": (("n", int),),
}

# Their defaults; the inverses' init and num_iter depend on greater_than_one.
_DEFAULTS: Dict[str, Dict[str, Any]] = {
    "sign": {"numiter_g": 8, "numiter_f": 3},
    "compare": {"numiter_g": 8, "numiter_f": 3},
    "min_max": {"numiter_g": 8, "numiter_f": 3},
    "sqrt": {"num_iter": 17},
    "sigmoid": {"range": 8.0},
    "sigmoid_wide": {"domain_range": 27.0, "domain_extension_order": 10, "domain_extension_rate": 2.0},
    **{name: {"greater_than_one": True, "log_range": 18} for name in ("log_e", "log_2", "log_10", "log")},
}
_FORM_DEFAULTS: Dict[str, Dict[bool, Dict[str, Any]]] = {
    "inverse": {True: {"init": 2.0 ** -18, "num_iter": 23}, False: {"init": 2.0 ** -10, "num_iter": 15}},
    "sqrt_inverse": {True: {"init": 2.0 ** -9, "num_iter": 20}, False: {"init": 2.0 ** -5, "num_iter": 14}},
}

# The counts that buy accuracy with depth, and the least each takes.
_COUNTS = {"numiter_g": 1, "numiter_f": 1, "num_iter": 1, "de_iter_num": 0, "domain_extension_order": 0}

# The accuracy each domain of the checks is sized for (insight.checks).
_ACCURACY = {
    "sign": "1e-12", "compare": "1e-12", "min_max": "1e-12", "sqrt": "1e-12",
    "inverse": "a relative 1e-9", "sqrt_inverse": "a relative 1e-9", "inverse_wide": "a relative 1e-4",
    "sigmoid_wide": "1e-3",
    **{name: "1e-8 (in the natural logarithm)" for name in ("log_e", "log_2", "log_10", "log")},
}


def _reported_arguments(function: Optional[str], parameters: Sequence[float]) -> Dict[str, Any]:
    """The keyword arguments `function` reported on entry, by name."""
    names = _REPORTED.get(function or "", ())
    return {key: kind(value) for (key, kind), value in zip(names, parameters)}


def _explicit(function: str, arguments: Mapping[str, Any]) -> Dict[str, Any]:
    """`arguments` without those equal to the function's defaults (those of its form, for the inverses)."""
    defaults = dict(_DEFAULTS.get(function, {}))
    if function in _FORM_DEFAULTS:
        form = bool(arguments.get("greater_than_one", True))
        defaults.update(greater_than_one=True, **_FORM_DEFAULTS[function][form])
    return {k: v for k, v in arguments.items() if k not in defaults or defaults[k] != v}


def _alternatives(function: str, arguments: Mapping[str, Any]) -> list:
    """The calls that differ from this one in one argument that costs depth: the other form of greater_than_one
    (the inverses' own init and num_iter stay as given), and smaller counts, halving down to the least. Each is
    (the argument, its new value, the explicit keyword arguments of that call)."""
    own = _explicit(function, arguments)
    out = []
    for key, value in arguments.items():
        if key == "greater_than_one":
            tried = [not value]
        elif key in _COUNTS and value > _COUNTS[key]:
            tried = sorted({max(_COUNTS[key], value >> i) for i in range(1, value.bit_length() + 1)}, reverse=True)
        else:
            continue
        out.extend((key, v, _explicit(function, {**own, key: v})) for v in tried)
    return out


class _ArgumentFix(NamedTuple):
    """A call of the failed function with one argument changed that runs from the level the input had."""

    key: str
    value: Any
    step: LevelStep
    min_input_level: int
    domain: str
    accuracy: Optional[str]

    def sentence(self, who: str, got: int) -> str:
        what = (f"it is accurate to {self.accuracy} only for inputs in {self.domain}" if self.accuracy else
                f"its domain is then {self.domain}")
        return (f"call {who} with {self.key}={self.value!r}, which runs from level {self.min_input_level}: from "
                f"level {got} its result is at level {self.step.result_level} after {_boots(self.step.bootstraps)}, "
                f"and {what}")


def _boots(n: int) -> str:
    return f"{n} bootstrap" + ("" if n == 1 else "s")


class _Study(NamedTuple):
    """What the planner measured for a level failure: the table of the call as made (None when it was not
    measured), the cheapest argument fix that fits the input's level (None when none does), and the level a
    bootstrap leaves."""

    table: Optional[LevelTable]
    fix: Optional[_ArgumentFix]
    bootstrap_level: Optional[int]


def _study(ctx: Any, log_slots: int, function: str, arguments: Mapping[str, Any], got: int) -> _Study:
    """Measures the call as made and, when it does not run at `got`, every alternative at that level: the cheapest
    that fits (fewest bootstraps, then the highest result) and has a domain the checks can state."""

    def run() -> _Study:
        lab = _Lab(ctx, log_slots)
        (table,) = lab.tables([(function, _explicit(function, arguments))], quiet=True)
        if table is not None and got in table:
            return _Study(table, None, None)
        options = _alternatives(function, arguments)
        fitting = []
        for (key, value, kw), alt in zip(options, lab.tables([(function, kw) for _, _, kw in options], quiet=True)):
            if alt is not None and got in alt:
                fitting.append((alt[got].bootstraps, -alt[got].result_level, key, value, kw, alt))
        for _, _, key, value, kw, alt in sorted(fitting, key=lambda f: f[:2]):
            domain = lab.domain(function, kw, got)
            if domain is not None:
                fix = _ArgumentFix(key, value, alt[got], alt.min_input_level, domain, _ACCURACY.get(function))
                return _Study(table, fix, lab.bootstrap_level())
        return _Study(table, None, None)

    return _native.isolated(run)  # type: ignore[no-any-return]


def _failure_study(failure: Any, got: int) -> Optional[_Study]:
    function = failure.scope[0] if failure.scope else failure.algorithm
    if getattr(failure, "context", None) is None or function not in _RUNS:
        return None
    log_slots = 0 if failure.log_slots == 0 else 3  # one slot bootstraps to another level on some presets
    return _study(failure.context, log_slots, function, failure.arguments or {}, got)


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
    last wrote the operand and at what level, and the cheapest fixes. None for a failure about something else."""
    need = _needed_level(failure.text)
    if need is None or not failure.histories:
        return None
    history = min(failure.histories, key=lambda h: h[0].level)
    got = history[0].level
    algorithm = failure.scope[0] if failure.scope else failure.algorithm
    study = _failure_study(failure, got) if algorithm is not None else None
    if failure.scope and failure.operation is not None:
        # Part-way through an approximation: its inputs are what the program wrote. Its table says where they
        # must start; the failing step's own need is the least of it.
        if study is not None and study.table is not None and study.table.min_input_level is not None:
            need = max(need, study.table.min_input_level)
        what = f"{failure.operation} inside {algorithm} failed: {algorithm} needs its input at level {need} or above"
    else:
        what = f"{failure.name} needs its input at level {need} or above"
    if got >= need:
        return None
    facts = [f"{what} and got level {got}"]
    if history[0].line is not None:
        facts.append(f"the input was last written by {_step(history[0])}, at level {got}")
    return "; ".join(facts) + ". " + _fixes(history, got, algorithm, study)


def _step(step: Written) -> str:
    return _where(step.file, step.line) + (f" ({step.operation})" if step.operation else "")


_LEVEL_DOWNS = ("level_down", "level_down_one")


def _fix_step(history: Sequence[Written]) -> Optional[Written]:
    # The latest line on the value's way whose result can still be bootstrapped: a bootstrap right after it
    # brings every later line's level up by the same amount. A level_down in between sets its level by its own
    # target instead, so the fix is there.
    for step in history:
        if step.line is not None and (step.operation in _LEVEL_DOWNS or step.level >= _BOOTSTRAP_INPUT):
            return step
    return None


def _fix(history: Sequence[Written], got: int, lead: str = "Fix") -> str:
    step = _fix_step(history)
    if step is None:
        return (f"Level {got} is too low to bootstrap (that needs {_BOOTSTRAP_INPUT}). {lead}: bootstrap the value "
                f"earlier, while it is still at level {_BOOTSTRAP_INPUT} or above, or spend fewer levels on its way.")
    where = _step(step)
    if step.operation in _LEVEL_DOWNS:
        return (f"{lead}: {where} lowers the value to level {step.level} on purpose; lower it less, or bootstrap "
                f"after it while the level is still {_BOOTSTRAP_INPUT} or above.")
    if step is history[0]:
        return (f"{lead}: bootstrap that result right after {where} (eval.bootstrap(x, x) takes level "
                f"{step.level} back to the bootstrap level).")
    return (f"Level {got} is too low to bootstrap (that needs {_BOOTSTRAP_INPUT}); on its way the value was last "
            f"bootstrappable where {where} left it at level {step.level}. {lead}: bootstrap that result right after "
            f"{where} (eval.bootstrap(x, x)), so the lines after it start from the bootstrap level.")


def _after_bootstrap(study: _Study, got: int, written: int) -> Optional[Tuple[int, LevelStep]]:
    """The level the input reaches when the value is bootstrapped where it was at level `written`, and the call's
    step from there (None when the tables cannot say)."""
    if study.bootstrap_level is None or study.table is None:
        return None
    after = min(study.bootstrap_level, got + study.bootstrap_level - written)
    return (after, study.table[after]) if after in study.table else None


def _cheaper(bootstraps: int, step: LevelStep, other: LevelStep) -> bool:
    """Whether `bootstraps` in all to reach `step` beat `other`: fewer bootstraps, then the higher result."""
    return (bootstraps, -step.result_level) < (other.bootstraps, -other.result_level)


def _cost(who: str, after: Tuple[int, LevelStep]) -> str:
    level, step = after
    return (f"From level {level} {who}'s result is at level {step.result_level} after {_boots(step.bootstraps)}, "
            f"{1 + step.bootstraps} in all.")


def _fixes(history: Sequence[Written], got: int, algorithm: Optional[str], study: Optional[_Study]) -> str:
    # The fixes cheapest first: fewest bootstraps, then the higher result. Lowering a value less costs nothing;
    # a bootstrap whose cost the tables cannot give goes after the argument, whose cost they do.
    if study is None or study.fix is None or algorithm is None:
        return _fix(history, got)
    argument = study.fix.sentence(algorithm, got) + "."
    at = _fix_step(history)
    after = None if at is None or at.operation in _LEVEL_DOWNS else _after_bootstrap(study, got, at.level)
    cost = "" if after is None else " " + _cost(algorithm, after)
    if after is None:
        first = at is not None  # a level_down lowered less
    else:
        first = _cheaper(1 + after[1].bootstraps, after[1], study.fix.step)
    if first:
        return f"{_fix(history, got)}{cost} Or: {argument}"
    return f"Fix: {argument} {_fix(history, got, 'Or')}{cost}"


# The function and form each algorithm tag of a level message stands for.
_TAG_CALLS: Dict[str, Tuple[str, Dict[str, Any]]] = {
    "approxInverseForGreaterThanOne": ("inverse", {"greater_than_one": True}),
    "approxInverseForLessThanOne": ("inverse", {"greater_than_one": False}),
    "approxSqrtInverseForGreaterThanOne": ("sqrt_inverse", {"greater_than_one": True}),
    "approxSqrtInverseForLessThanOne": ("sqrt_inverse", {"greater_than_one": False}),
    "approxLogForGreaterThanOne": ("log_e", {"greater_than_one": True}),
    "approxLogForLessThanOne": ("log_e", {"greater_than_one": False}),
    "approxSigmoid": ("sigmoid", {}),
    "approxSigmoidWide": ("sigmoid_wide", {}),
    "approxReLU": ("relu", {}),
    "approxDiscreteEqualZero": ("discrete_equal_zero", {}),
    "approxDiscreteEqual": ("discrete_equal", {}),
}
_TAG = re.compile(r"\[(\w+)\]")


def _with_defaults(function: str, given: Mapping[str, Any]) -> Dict[str, Any]:
    """Every argument `function` reports, the defaults of its form where `given` leaves one out."""
    full = dict(_DEFAULTS.get(function, {}))
    if function in _FORM_DEFAULTS:
        form = bool(given.get("greater_than_one", True))
        full.update(greater_than_one=form, **_FORM_DEFAULTS[function][form])
    return {**full, **given}


def _explain_levels(text: str, got: Sequence[int], context: Any = None) -> Optional[str]:
    """What explain(text, levels=...) adds to a level message: the level needed, the level got, and the fix;
    with the context, an approximation named by the message also gets the arguments that fit (its defaults
    assumed where the message does not give its form)."""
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
    tag = _TAG.match(text)
    call = _TAG_CALLS.get(tag.group(1)) if tag else None
    if context is None or call is None:
        return f"It needs level {need} and got {low}: {fix}."
    function, given = call
    log_slots = 3
    study = _study(context, log_slots, function, _with_defaults(function, given), low)
    if study.fix is None:
        return f"It needs level {need} and got {low}: {fix}."
    argument = study.fix.sentence("it", low)
    after = _after_bootstrap(study, low, low) if low >= _BOOTSTRAP_INPUT else None
    if after is not None:
        level, step = after
        fix += (f"; from level {level} its result is at level {step.result_level} after {_boots(step.bootstraps)}, "
                f"{1 + step.bootstraps} in all")
        if _cheaper(1 + step.bootstraps, step, study.fix.step):
            return f"It needs level {need} and got {low}: {fix}. Or {argument}."
    return f"It needs level {need} and got {low}: {argument}. Or {fix}."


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
