"""qeltasim.insight.levels and plan: the level tables against runs of the program's own evaluator, the plan of a
program line by line, and the explanation of a level failure on two programs that fail as users' do."""
from __future__ import annotations

import importlib.util
import json
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest

import qeltasim as q
from qeltasim import insight
from qeltasim.insight.levels import FUNCTIONS, TABLE_ARGUMENTS

P = q.ParameterPreset
A = q.math.approx
RNG = np.random.default_rng(11)


def values_for(name: str, kw: dict) -> list:
    """Eight values inside the function's domain, other than those the tables are measured on."""
    if kw.get("greater_than_one") is False:
        return list(RNG.uniform(0.2, 0.9, 8))
    if name.startswith("discrete_equal"):
        return [float(v) for v in RNG.integers(-5, 5, 8)]
    if name in ("inverse", "sqrt_inverse") or name.startswith("log"):
        return list(RNG.uniform(1.5, 60, 8))
    if name in ("inverse_wide", "sqrt"):
        return list(RNG.uniform(0.05, 0.9, 8))
    return list(RNG.uniform(-0.9, 0.9, 8))


def run(env, name: str, kw: dict, level: int):
    """The function on the environment's own evaluator at `level`: (result level, bootstraps)."""
    xs = [env.encrypt(values_for(name, kw), level) for _ in range(2 if name in ("compare", "min_max",
                                                                              "discrete_equal") else 1)]
    out = [q.Ciphertext(env.ctx), q.Ciphertext(env.ctx)]
    kw = {**TABLE_ARGUMENTS.get(name, {}), **kw}
    with insight.record() as rec:
        if name == "min_max":
            A.min_max(env.eval, *xs, *out, **kw)
        elif name == "sort":
            q.math.sort.sort(env.eval, xs[0], out[0], **kw)
            out = out[:1]
        else:
            getattr(A, name)(env.eval, *xs, out[0], **kw)
            out = out[:1]
    return min(o.level for o in out), rec.counts.get("bootstrap", 0) + rec.counts.get("bootstrap_extended", 0)


OTHER_ARGUMENTS = {
    "sign": {"numiter_g": 4, "numiter_f": 2},
    "compare": {"numiter_g": 5},
    "inverse": {"greater_than_one": False},
    "sqrt": {"num_iter": 6},
    "sqrt_inverse": {"greater_than_one": False, "num_iter": 5},
    "sigmoid": {"range": 16.0},
    "sigmoid_wide": {"domain_extension_order": 3},
    "log_2": {"greater_than_one": False, "log_range": 8},
    "sort": {"n": 4, "ascent": False},
}


@pytest.mark.parametrize("preset", [P.FGb, P.FVa])
@pytest.mark.parametrize("arguments", [{}, OTHER_ARGUMENTS], ids=["defaults", "other"])
def test_levels_agree_with_a_run_at_every_level_they_list(boot_env, capfd, preset, arguments):
    env = boot_env(preset)
    tables = insight.levels(env.ctx, **arguments)
    assert set(tables) == set(FUNCTIONS)
    for name, table in tables.items():
        kw = arguments.get(name, {})
        assert table.min_input_level is not None, name
        assert list(table) == list(range(table.min_input_level, table.encryption_level + 1))
        for level, step in table.items():
            assert run(env, name, kw, level) == step, (name, level)
        with pytest.raises((ValueError, RuntimeError)):  # the lowest level is the lowest that runs
            run(env, name, kw, table.min_input_level - 1)
    capfd.readouterr()  # the sort's progress lines


def test_a_context_that_cannot_bootstrap_gets_tables_of_what_it_can_run(bare_eval):
    ev, ctx = bare_eval(P.FGb, False)
    tables = insight.levels(ctx)
    assert tables["sigmoid"].min_input_level == 7 and tables["sigmoid"][7] == (0, 0)
    assert tables["relu"][12] == insight.LevelStep(8, 0)
    sign = tables["sign"]
    assert (sign.min_input_level, len(sign), sign.refused) == (None, 0, "[approxSign] Parameter should be bootstrappable.")
    with pytest.raises(KeyError, match="sign has no step for input level 5 \\(it runs at no level\\)"):
        sign[5]
    with pytest.raises(KeyError, match="from level 7 to 12"):
        tables["sigmoid"][6]


BAD_CALLS = [
    pytest.param({"sgn": {}}, TypeError, "unexpected keyword argument 'sgn'", id="unknown-function"),
    pytest.param({"sign": 4}, TypeError, "takes a mapping of sign's keyword arguments", id="not-a-mapping"),
    pytest.param({"sign": {"iterations": 4}}, TypeError, "iterations", id="the-functions-own-refusal"),
    pytest.param({"log_slots": 40}, ValueError, "log_slots must be an integer from 0 to", id="log-slots"),
    pytest.param({"sigmoid": {"range": 20.0}}, ValueError, "[approxSigmoid] Input range must be less or equal than 16.0",
                 id="the-functions-own-value-check"),
]


@pytest.mark.parametrize(("kwargs", "kind", "text"), BAD_CALLS)
def test_bad_arguments_are_refused_by_name(fgb, kwargs, kind, text):
    with pytest.raises(kind, match=re.escape(text)):
        insight.levels(fgb.ctx, **kwargs)


def test_the_planner_runs_apart_from_the_program(fresh_ctx):
    # A context of its own, so that nothing is cached: the tables are measured inside the program's spans.
    ctx = fresh_ctx(P.FTa)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_enc_key()

    def noisy_encryption(measure: bool) -> list:
        with insight.noisy(insight.ErrorModel(seed=5)):
            if measure:
                with insight.checks(strict=True), insight.record() as rec, warnings.catch_warnings():
                    warnings.simplefilter("error")
                    tables = insight.levels(ctx)
                assert rec.event_count == 0 and rec.failures == [] and rec.keys == insight.KeyManifest()
                assert tables["sign"].encryption_level == 8
            ct = q.Ciphertext(ctx)
            q.Encryptor(ctx).encrypt(q.Message(2), gen.keypack, ct)
        msg = q.Message()
        q.Decryptor(ctx).decrypt(ct, sk, msg)
        return list(msg)

    assert noisy_encryption(True) == noisy_encryption(False)  # the model drew nothing for the planner


# ---- plans --------------------------------------------------------------------------------------------------


def test_plan_gives_each_run_of_each_line(fgb, capfd):
    def program(ev, x):
        y = q.Ciphertext(x)
        ev.mult(x, 0.5, y)
        for _ in range(2):
            A.sigmoid(ev, y, y)
        ev.square(y, y)

    x = fgb.encrypt([0.5] * 8)
    p = insight.plan(program, fgb.eval, x)
    got = [(line.function, line.input_levels, line.output_levels, line.bootstraps) for line in p.lines]
    sig = insight.levels(fgb.ctx)["sigmoid"]
    first = sig[11]
    assert [g[0] for g in got] == ["mult", "sigmoid", "sigmoid", "square"]
    assert got[1][1:] == ((11,), (first.result_level,), first.bootstraps)
    second = sig[first.result_level]
    assert got[2][1:] == ((first.result_level,), (second.result_level,), second.bootstraps)
    assert got[3][1:] == ((second.result_level,), (second.result_level - 1,), 0)
    assert p.lines[1].line == p.lines[2].line  # one line, two runs
    # The lowest level reached counts the approximations' own values too.
    assert p.min_level == p.recording.min_level <= min(o for line in p.lines for o in line.output_levels)
    assert p.failure is None and x.level == 12  # the caller's ciphertext is untouched
    assert "sigmoid" in str(p)


def test_plan_passes_on_an_error_that_is_not_the_librarys(fgb):
    def program(ev, x):
        ev.mult(x, 0.5, x)
        raise KeyError("mine")

    with pytest.raises(KeyError, match="mine"):
        insight.plan(program, fgb.eval, fgb.encrypt([0.5]))


# ---- the two programs that fail as users' do ------------------------------------------------------------------
# Each line that writes a value ends with boot(...), which bootstraps it when the test applies a fix there.


def boot(ev, ct, at):
    if sys._getframe(1).f_lineno in at:
        ev.bootstrap(ct, ct)


def network(ev, x, w1, w2, at=()):
    """A small network's inference: its output sigmoid gets level 3 and needs 4."""
    h = q.Ciphertext(x)
    ev.mult(x, w1, h); boot(ev, h, at)  # noqa: E702
    A.relu(ev, h, h); boot(ev, h, at)  # noqa: E702
    ev.mult(h, w2, h); boot(ev, h, at)  # noqa: E702
    ev.square(h, h); boot(ev, h, at)  # noqa: E702
    ev.mult(h, 0.5, h); boot(ev, h, at)  # noqa: E702
    ev.mult(h, 0.5, h); boot(ev, h, at)  # noqa: E702  network: writes the sigmoid's input
    out = q.Ciphertext(x)
    A.sigmoid(ev, h, out)
    return out


def kmeans(ev, x, c0, c1, at=()):
    """Two iterations of a k-means step; the second fails inside compare."""
    for _ in range(2):
        d0, d1, m, s, inv = (q.Ciphertext(x) for _ in range(5))
        ev.sub(x, c0, d0); boot(ev, d0, at)  # noqa: E702
        ev.square(d0, d0); boot(ev, d0, at)  # noqa: E702  kmeans: writes compare's input
        ev.sub(x, c1, d1); boot(ev, d1, at)  # noqa: E702
        ev.square(d1, d1); boot(ev, d1, at)  # noqa: E702
        A.compare(ev, d1, d0, m); boot(ev, m, at)  # noqa: E702
        ev.mult(m, x, s); boot(ev, s, at)  # noqa: E702
        A.inverse(ev, m, inv); boot(ev, inv, at)  # noqa: E702  kmeans: the last value that can bootstrap
        ev.mult(s, inv, c0); boot(ev, c0, at)  # noqa: E702
    return c0


def marked(tag: str) -> int:
    with open(__file__, encoding="utf-8") as f:
        return next(i for i, text in enumerate(f, 1) if text.rstrip().endswith(tag))


FAILING = [
    pytest.param(network, (0.5, 0.3, 0.2), "sigmoid needs its input at level 4 or above and got level 3",
                 "network: writes the sigmoid's input", "network: writes the sigmoid's input", id="network"),
    pytest.param(kmeans, (0.5, 0.1, 0.9), "bootstrap inside compare failed: compare needs its input at level 3 or "
                 "above and got level 1", "kmeans: writes compare's input", "kmeans: the last value that can bootstrap",
                 id="kmeans"),
]


@pytest.mark.parametrize(("program", "values", "needs", "writer", "fix"), FAILING)
def test_a_level_failure_names_the_need_the_writer_and_a_fix_that_works(fgb, program, values, needs, writer, fix):
    args = [fgb.encrypt([v] * 8) for v in values]
    p = insight.plan(program, fgb.eval, *args)
    text = p.explanation
    assert p.failure is not None and needs in text
    assert f"last written by line {marked(writer)} of test_insight_levels.py" in text
    fix_line = int(re.search(r"Fix: bootstrap that result right after line (\d+)", text).group(1))
    assert fix_line == marked(fix)
    fixed = insight.plan(program, fgb.eval, *args, at={fix_line})
    assert fixed.failure is None


def test_a_recording_and_explain_give_the_same_facts(fgb):
    args = [fgb.encrypt([v] * 8) for v in (0.5, 0.3, 0.2)]
    with insight.record() as rec:
        with pytest.raises(ValueError) as err:
            network(fgb.eval, *args)
    (failure,) = rec.failures
    line = marked("network: writes the sigmoid's input")
    assert f"last written by line {line}" in failure.explanation
    assert failure.explanation in rec.summary()
    assert "It needs level 4 and got 3: bootstrap it right after the line that wrote it" in insight.explain(
        err.value, levels=[3])
    assert "It needs level" not in insight.explain(err.value)


# ---- a fix by the approximation's own arguments -----------------------------------------------------------------


def discount(ev, rates, fn, at=(), **kw):
    """The discount factor of ten growth rates: the product reaches level 3, and fn needs 4 with its defaults."""
    growth, factor, out = (q.Ciphertext(rates[0]) for _ in range(3))
    ev.add(rates[0], 1.0, growth)
    for r in rates[1:-1]:
        ev.add(r, 1.0, factor)
        ev.mult(growth, factor, growth)
    ev.add(rates[-1], 1.0, factor)
    ev.mult(growth, factor, growth); boot(ev, growth, at)  # noqa: E702  discount: writes fn's input
    getattr(A, fn)(ev, growth, out, **kw)
    return out


LOWER_DEPTH = [
    pytest.param("inverse", lambda x: 1 / x, 1e-9, id="inverse"),
    pytest.param("sqrt_inverse", lambda x: x ** -0.5, 1e-9, id="sqrt_inverse"),
    pytest.param("log_2", np.log2, 1e-8 / np.log(2), id="log_2"),  # 1e-8 in the natural logarithm
]


def bootstraps(p):
    return sum(line.bootstraps for line in p.lines)


@pytest.mark.parametrize(("fn", "exact", "accuracy"), LOWER_DEPTH)
def test_an_argument_that_fits_is_named_with_its_cost_and_domain_and_works(fgb, fn, exact, accuracy):
    rates = [fgb.encrypt([0.05] * 8) for _ in range(10)]
    with insight.record(checks=True) as outer:  # reading the explanation leaves nothing in the program's record
        p = insight.plan(discount, fgb.eval, rates, fn)
        text = p.explanation
    assert outer.findings == [] and outer.failures == [p.failure]
    line = marked("discount: writes fn's input")
    assert f"{fn} needs its input at level 4 or above and got level 3" in text
    assert f"last written by line {line} of test_insight_levels.py" in text
    # Both fixes are named, the cheaper first, each with what it costs; both work as stated.
    m = re.search(rf"Fix: call {fn} with (\w+)=(\w+), which runs from level 3: from level 3 its result is at level "
                  rf"(\d+) after (\d+) bootstraps?, and it is accurate to [^.]* only for inputs in \[([\d.e+-]+), "
                  rf"([\d.e+-]+)\]\. Or: bootstrap that result right after line {line} of test_insight_levels.py", text)
    assert m is not None, text
    key, value, level, boots, lo, hi = m.groups()
    kw = {key: value == "True" if value in ("True", "False") else int(value)}
    fixed = insight.plan(discount, fgb.eval, rates, fn, **kw)
    assert fixed.failure is None and fixed.lines[-1].output_levels == (int(level),)
    assert bootstraps(fixed) == int(boots)
    x = 1.05 ** 10
    assert float(lo) < x < float(hi)
    got = fgb.decrypt(discount(fgb.eval, rates, fn, **kw))[0].real
    assert abs(got - exact(x)) <= accuracy * (abs(exact(x)) if "relative" in text else 1)
    level, alone, total = map(int, re.search(rf"From level (\d+) {fn}'s result is at level \d+ after (\d+) "
                                             rf"bootstraps?, (\d+) in all", text).groups())
    booted = insight.plan(discount, fgb.eval, rates, fn, at={line})
    assert booted.failure is None and bootstraps(booted) == total == alone + 1
    assert int(m.group(4)) <= total


def test_explain_with_the_context_names_the_same_argument(fgb):
    rates = [fgb.encrypt([0.05] * 8) for _ in range(10)]
    recorded = insight.plan(discount, fgb.eval, rates, "inverse").explanation
    with pytest.raises(ValueError) as err:
        discount(fgb.eval, rates, "inverse")
    text = insight.explain(err.value, levels=[3], context=fgb.ctx)
    sentence = re.search(r"with (greater_than_one=False, which .*?\]\.)", recorded).group(1)
    assert f"It needs level 4 and got 3: call it with {sentence} Or bootstrap it right after" in text
    assert "call it with" not in insight.explain(err.value, levels=[3])  # nothing measured without it
    with pytest.raises(TypeError, match="takes a Context"):
        insight.explain(err.value, levels=[3], context=fgb.eval)


REPORTED = [
    pytest.param("sign", {}, {}, id="sign-defaults"),
    pytest.param("compare", {"numiter_g": 5}, {"numiter_g": 5}, id="compare"),
    pytest.param("inverse", {}, {}, id="inverse-defaults"),
    pytest.param("inverse", {"greater_than_one": False}, {"greater_than_one": False}, id="inverse-other-form"),
    pytest.param("sqrt_inverse", {"greater_than_one": False, "num_iter": 20}, {"greater_than_one": False,
                 "num_iter": 20}, id="sqrt-inverse-the-other-forms-count"),
    pytest.param("sqrt", {}, {}, id="sqrt-defaults"),
    pytest.param("sigmoid", {}, {}, id="sigmoid-defaults"),
    pytest.param("sigmoid_wide", {}, {}, id="sigmoid-wide-defaults"),
    pytest.param("log_10", {"log_range": 8}, {"log_range": 8}, id="log"),
]


@pytest.mark.parametrize(("fn", "kw", "explicit"), REPORTED)
def test_a_failure_carries_the_call_as_made(fgb, fn, kw, explicit):
    from qeltasim.insight.levels import _explicit

    x = fgb.encrypt([0.5] * 4, 0)
    with insight.record() as rec, pytest.raises((ValueError, RuntimeError)):
        getattr(A, fn)(fgb.eval, *([x, x] if fn == "compare" else [x]), q.Ciphertext(fgb.ctx), **kw)
    f = rec.failures[-1]
    assert f.context is fgb.ctx and f.log_slots == 2
    assert _explicit(fn, f.arguments) == explicit  # the library's defaults are the planner's
    assert json.loads(rec.to_json())["failures"][-1]["context"] == {"preset": "FGb", "bootstrap_ready": True}


def test_the_readmes_level_table_is_current():
    path = pathlib.Path(__file__).resolve().parents[2] / "tools" / "level_table.py"
    spec = importlib.util.spec_from_file_location("level_table", path)
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    head, table, tail = tool.split(tool.README.read_text(encoding="utf-8"))
    assert table == tool.generated(), "run tools/level_table.py"
