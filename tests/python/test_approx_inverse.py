"""math.approx.inverse and inverse_wide: the Newton block schedule, the less-than-one scaling and the
domain extension, bit for bit and level for level against the same operations on the NumPy model."""
import math

import pytest

import qeltasim as q
import reference as R
from approx_helpers import assert_same, at_level, full, model_input, run

P = q.ParameterPreset
A = q.math.approx
MIN = R.MIN_LEVEL_FOR_BOOTSTRAP
INVERSE_DOC = ("defaul values are init=pow(2, -18), num_iter=23 if greater_than_one==true, otherwise "
               "init=pow(2, -10), num_iter=15")


# --- the model ----------------------------------------------------------------------------------

def newton_threshold(p):
    return 15 if p.preset == "FVa" else p.encryption_level


def inverse_newton(p, op, init, num_iter):
    """(z, number of Newton steps performed)."""
    a = R.bootstrap_extended(op, p) if op.level < newton_threshold(p) else op.copy()
    t = max(a.level - MIN - 2, 0)
    z = R.temporary(p.preset)
    done = steps = 0
    while done < num_iter:
        if z.level < a.level:
            z = R.bootstrap(z, p)
        last = done > 0 and num_iter - done <= t
        extra = num_iter - done if last else t
        if done == 0:
            e = R.mult(a, init)
            w = R.add(R.negate(e), 2.0)
            z = R.mult(w, init)
        else:
            e = R.mult(a, z)
            w = R.add(R.negate(e), 2.0)
            z = R.mult(w, z)
        for _ in range(extra):
            e = R.mult(e, w)
            w = R.add(R.negate(e), 2.0)
            z = R.mult(z, w)
        steps += extra + 1
        if last:
            break
        done += t + 1
    return z, steps


def inverse_greater(p, op, init=2.0 ** -18, num_iter=23):
    return inverse_newton(p, op, init, num_iter)[0]


def inverse_less(p, op, init=2.0 ** -10, num_iter=15):
    x = R.bootstrap_if_below(op.copy(), p, 1)
    k = math.ceil(1.0 / init)
    x = R.mult(x, float(k))
    res = inverse_greater(p, x, init, num_iter)
    res = R.add(res, R.conjugate(res))
    return R.mult(res, float(k) / 2.0)


def inverse_wide(p, op, init, num_iter, rate, n):
    limit = math.pow(2.0, -20.0)
    x, y = op.copy(), op.copy()
    scale = math.pow(rate, -float(n)) * init
    gain = math.pow(rate * rate, -float(n)) * init * init * 16.0
    margin = 4
    for _ in range(max(n, 0)):
        if x.level < MIN + margin:
            x = R.bootstrap(R.rescale(R.mult_without_rescale(y, scale)), p)
            x = R.mult(x, 0.5 / scale)
            x = R.add(x, R.conjugate(x))
        u = x
        if gain < limit:
            u = R.rescale(R.mult_without_rescale(u, math.pow(gain, 0.5) * math.pow(2.0, 10.0)))
            factor = limit
        else:
            factor = gain
        v = R.square(u)
        res = R.rescale(R.mult_without_rescale(x, factor * (-4.0) / 27.0))
        res = R.mult(v, res)
        x = R.add(x, res)
        y = R.add(y, res)
        gain = gain * rate * rate
        scale = scale * rate
        margin = 4 if gain < limit else 3
    y = R.add(y, R.conjugate(y))
    res = inverse_greater(p, y, init, num_iter)
    return R.add(res, R.conjugate(res))


def newton_steps(x, y0, y):
    """The number of Newton steps from y0 that give y: 1 - x·y_k = (1 - x·y0)^(2^k)."""
    return round(math.log2(math.log(1.0 - x * y) / math.log(1.0 - x * y0)))


# --- accuracy -----------------------------------------------------------------------------------

ACCURACY = [
    pytest.param(P.FVa, {}, [2.0, 3.0], inverse_greater, id="FVa-defaults"),
    pytest.param(P.FVa, {"greater_than_one": False}, [0.5, 0.01], inverse_less, id="FVa-less-defaults"),
    pytest.param(P.FGb, {}, [2.0, 1000.0, 1.0, 100000.0], inverse_greater, id="FGb-defaults"),
    pytest.param(P.FGb, {"greater_than_one": False}, [0.5, 0.01, 0.9, 0.001], inverse_less, id="FGb-less"),
    pytest.param(P.FGb, {"greater_than_one": False, "init": 1.0 / 3.0, "num_iter": 12}, [0.5, 0.9],
                 lambda p, op: inverse_less(p, op, 1.0 / 3.0, 12), id="k3-factor-1.5"),
]


@pytest.mark.parametrize(("preset", "kwargs", "values", "model"), ACCURACY)
def test_inverse_is_accurate_and_equals_the_model(boot_env, preset, kwargs, values, model):
    env = boot_env(preset)
    res = run(env, A.inverse, values, **kwargs)
    assert_same(env, res, model(*model_input(values, preset=preset.name)))
    for got, x in zip(env.decrypt(res), values):
        assert got.real == pytest.approx(1.0 / x, rel=1e-9, abs=0)
        assert got.imag == 0.0


def test_none_defaults_are_per_branch(fgb):
    """init=None with num_iter=5 takes the default init of the chosen branch and 5 iterations."""
    values = [0.5, 0.25]
    p, op = model_input(values, preset="FGb")
    assert_same(fgb, run(fgb, A.inverse, values, init=None, num_iter=5), inverse_greater(p, op, 2.0 ** -18, 5))
    assert_same(fgb, run(fgb, A.inverse, values, num_iter=5, greater_than_one=False),
                inverse_less(p, op, 2.0 ** -10, 5))
    assert_same(fgb, run(fgb, A.inverse, values, init=2.0 ** -3), inverse_greater(p, op, 2.0 ** -3, 23))


def test_docstring():
    assert A.inverse.__doc__.rstrip().endswith(INVERSE_DOC)


# --- the Newton schedule ------------------------------------------------------------------------

# FGb: a fresh input sits at the threshold (encryption level 12), so t = 12 - 3 - 2 = 7 and a block has 8 steps.
STEPS = [
    pytest.param(1, 8, 3, id="1-whole-opening-block"),
    pytest.param(7, 8, 3, id="7-whole-opening-block"),
    pytest.param(8, 8, 3, id="8-one-block"),
    pytest.param(9, 10, 9, id="9-shortened-continuation"),
    pytest.param(15, 16, 3, id="15-last-block-shortened"),
    pytest.param(16, 16, 3, id="16-blocks-end-on-it"),
    pytest.param(17, 18, 9, id="17-one-more-step"),
]


@pytest.mark.parametrize(("num_iter", "steps", "level"), STEPS)
def test_newton_block_schedule(fgb, num_iter, steps, level):
    """Steps are read off the value (1 - x·y = (1 - x·y0)^(2^k)); x·y0 = 2^-17 keeps 18 steps measurable."""
    init = 2.0 ** -18
    res = run(fgb, A.inverse, [2.0, 2.0], init=init, num_iter=num_iter)
    assert newton_steps(2.0, init, fgb.decrypt(res)[0].real) == steps
    assert res.level == level
    want, want_steps = inverse_newton(*model_input([2.0, 2.0], preset="FGb"), init, num_iter)
    assert want_steps == steps
    assert_same(fgb, res, want)


def test_zero_iterations_give_the_untouched_temporary(fgb):
    res = run(fgb, A.inverse, [2.0, 2.0], num_iter=0)
    assert (res.level, res.rescale_counter, res.log_slots) == (24, 0, 15)
    assert set(fgb.decrypt(res)) == {0j}


@pytest.mark.parametrize(("level", "final", "steps"), [
    pytest.param(14, 3, 24, id="below-15-extended-to-16-blocks-12-12"),
    pytest.param(15, 12, 24, id="at-15-used-directly-blocks-11-11-2"),
])
def test_fva_threshold_is_15(boot_env, level, final, steps):
    """x·y0 = 2^-27 keeps the 24 steps of the default schedule measurable."""
    env = boot_env(P.FVa)
    x = 2.0 ** -9
    res = run(env, A.inverse, [x, x], level)
    assert res.level == final
    assert newton_steps(x, 2.0 ** -18, env.decrypt(res)[0].real) == steps
    assert_same(env, res, inverse_greater(*model_input([x, x], level, preset="FVa")))


# --- levels -------------------------------------------------------------------------------------

LEVELS = [
    pytest.param({}, 4, inverse_greater, 3, id="greater-level-4-extended"),
    pytest.param({"num_iter": 9}, 12, lambda p, op: inverse_greater(p, op, 2.0 ** -18, 9), 9, id="greater-9"),
    pytest.param({"greater_than_one": False}, 3, inverse_less, 3, id="less-level-3-bootstrapped-first"),
    pytest.param({"greater_than_one": False}, 4, inverse_less, 3, id="less-level-4-used-directly"),
    pytest.param({"greater_than_one": False, "init": 0.75, "num_iter": 3}, 12,
                 lambda p, op: inverse_less(p, op, 0.75, 3), 3, id="less-k2-factor-1-costs-nothing"),
    pytest.param({"greater_than_one": False, "init": 1.0 / 3.0, "num_iter": 3}, 12,
                 lambda p, op: inverse_less(p, op, 1.0 / 3.0, 3), 2, id="less-k3-factor-1.5-costs-one"),
]


@pytest.mark.parametrize(("kwargs", "level", "model", "final"), LEVELS)
def test_inverse_level_trace(fgb, kwargs, level, model, final):
    values = [0.5, 0.75] if kwargs.get("greater_than_one") is False else [2.0, 3.0]
    res = run(fgb, A.inverse, values, level, **kwargs)
    assert res.level == final
    assert_same(fgb, res, model(*model_input(values, level, preset="FGb")))


def test_in_place_equals_separate_result(fgb):
    for kwargs in ({}, {"greater_than_one": False}):
        values = [0.5, 0.25] if kwargs else [4.0, 8.0]
        ct = fgb.encrypt(full(fgb, values))
        A.inverse(fgb.eval, ct, ct, **kwargs)
        separate = run(fgb, A.inverse, values, **kwargs)
        assert (fgb.decrypt(ct), ct.level) == (fgb.decrypt(separate), separate.level)


# --- the domain extension -----------------------------------------------------------------------

def extended_domain(x, init, rate, n):
    """The map applied to a real slot: x <- x - (4/27)·16·init²·rate^(2(k-n))·x³, k = 0 .. n-1."""
    for k in range(n):
        x = x - (4.0 / 27.0) * 16.0 * init * init * rate ** (2 * (k - n)) * x ** 3
    return x


# init 2^-10, rate 1.5, five steps: gains 2.6e-7 and 6.0e-7 (below 2^-20: scaled, three levels, margin 4),
# then three unscaled steps (two levels, margin 3); inputs up to 1.5/b_0 = 2916.
WIDE = dict(init=2.0 ** -10, num_iter=23, de_rate=1.5, de_iter_num=5)


@pytest.mark.parametrize(("rate", "n", "level"), [
    pytest.param(1.5, 5, 12, id="refresh-before-step-3"),
    pytest.param(1.5, 5, 9, id="refresh-before-step-1-margin-4"),
    pytest.param(1.5, 5, 8, id="refresh-before-steps-1-and-4"),
    pytest.param(1.5, 5, 6, id="refresh-before-steps-0-and-3"),
    pytest.param(1.5, 5, 4, id="refresh-at-the-minimum"),
    # rate 2, three steps: gains 2^-22, then exactly 2^-20 (not below: unscaled, margin 3), then 2^-18.
    pytest.param(2.0, 3, 11, id="gain-2^-20-is-unscaled"),
    pytest.param(2.0, 3, 9, id="gain-2^-20-gives-margin-3"),
])
def test_inverse_wide_refresh_schedule(fgb, rate, n, level):
    """A refresh replaces x by the real part of y: with complex inputs its timing shows in the result."""
    values = [2.0 + 0.5j, 100.0 - 3.0j, 500.0 + 20.0j, 900.0 - 50.0j]
    kwargs = dict(init=2.0 ** -10, num_iter=23, de_rate=rate, de_iter_num=n)
    res = run(fgb, A.inverse_wide, values, level, **kwargs)
    assert res.level == 3
    assert_same(fgb, res, inverse_wide(*model_input(values, level, preset="FGb"), 2.0 ** -10, 23, rate, n))


def test_inverse_wide_follows_the_domain_extension(fgb):
    values = [2.0, 100.0, 1000.0, 2000.0]
    res = run(fgb, A.inverse_wide, values, **WIDE)
    assert_same(fgb, res, inverse_wide(*model_input(values, preset="FGb"), 2.0 ** -10, 23, 1.5, 5))
    for got, x in zip(fgb.decrypt(res), values):
        assert got.real == pytest.approx(1.0 / extended_domain(x, 2.0 ** -10, 1.5, 5), rel=1e-9)


@pytest.mark.parametrize("n", [0, -2])
def test_inverse_wide_without_extension_inverts_the_real_part(fgb, n):
    values = [2.0 + 1.0j, 4.0 - 3.0j]
    res = run(fgb, A.inverse_wide, values, init=2.0 ** -18, num_iter=23, de_rate=2.0, de_iter_num=n)
    assert_same(fgb, res, inverse_wide(*model_input(values, preset="FGb"), 2.0 ** -18, 23, 2.0, n))
    got = fgb.decrypt(res)[:2]
    assert [z.real for z in got] == pytest.approx([0.5, 0.25], rel=1e-9, abs=0)
    assert [z.imag for z in got] == [0.0, 0.0]


# --- refusals -----------------------------------------------------------------------------------

GT, LT, WD = "[approxInverseForGreaterThanOne]", "[approxInverseForLessThanOne]", "[approxInverseWide]"
READY = " Parameter should be bootstrappable."


def call(name, **kwargs):
    fn = getattr(A, name)
    if name == "inverse_wide":
        kwargs = {**dict(init=2.0 ** -18, num_iter=23, de_rate=2.0, de_iter_num=0), **kwargs}
    return lambda ev, op, res: fn(ev, op, res, **kwargs)


PRECONDITIONS = [
    pytest.param(P.FGb, False, 12, call("inverse"), GT + READY, id="greater-not-ready"),
    pytest.param(P.FGb, True, 3, call("inverse"), GT + " The input ciphertext level >= 4 is needed.",
                 id="greater-input-level"),
    pytest.param(P.FTb, True, 4, call("inverse"), GT + " The encryption level >= 5 is needed.",
                 id="greater-encryption-level"),
    pytest.param(P.FTb, True, 2, call("inverse"), GT + " The input ciphertext level >= 4 is needed.",
                 id="greater-input-level-first"),
    pytest.param(P.FGb, False, 12, call("inverse", greater_than_one=False), LT + READY, id="less-not-ready"),
    pytest.param(P.FTb, True, 2, call("inverse", greater_than_one=False),
                 LT + " The encryption level >= 5 is needed.", id="less-encryption-level-no-input-test"),
    pytest.param(P.FGb, False, 12, call("inverse_wide"), WD + READY, id="wide-not-ready"),
    pytest.param(P.FGb, True, 3, call("inverse_wide"), WD + " The input ciphertext level >= 4 is needed.",
                 id="wide-input-level"),
    pytest.param(P.FTa, True, 7, call("inverse"), "This parameter does not support extended bootstrap",
                 id="greater-FTa-below-threshold-needs-extended"),
    pytest.param(P.FTa, True, 7, call("inverse", greater_than_one=False, num_iter=1),
                 "This parameter does not support extended bootstrap", id="less-FTa-needs-extended"),
]


@pytest.mark.parametrize(("preset", "ready", "level", "fn", "text"), PRECONDITIONS)
def test_preconditions_are_checked_first(bare_eval, preset, ready, level, fn, text):
    ev, ctx = bare_eval(preset, ready)
    op = at_level(ctx, ev, level)
    res = at_level(ctx, ev, 5)
    with pytest.raises(ValueError) as err:
        fn(ev, op, res)
    assert str(err.value) == text
    assert res.level == 5


def test_ft_a_input_at_the_threshold_needs_no_extended_bootstrap(bare_eval):
    """FTa at its encryption level 8: t = 3, so up to 4 steps run in the opening block without any key."""
    ev, ctx = bare_eval(P.FTa, True)
    res = q.Ciphertext(ctx)
    A.inverse(ev, at_level(ctx, ev, 8), res, num_iter=4)
    assert res.level == 3


@pytest.mark.parametrize("fn", [
    pytest.param(call("inverse", greater_than_one=False, num_iter=3), id="less"),
    pytest.param(call("inverse_wide", num_iter=3), id="wide"),
])
def test_conjugation_key_is_required(bare_eval, fn):
    """At the threshold nothing bootstraps, so the first key the call needs is the conjugation key."""
    ev, ctx = bare_eval(P.FGb, True)
    op = at_level(ctx, ev, 12)
    with pytest.raises(RuntimeError) as err:
        fn(ev, op, q.Ciphertext(ctx))
    assert str(err.value) == "[Conjugate] no conjugation key"


def test_fresh_fva_input_overruns_a_continuation_block(boot_env):
    """At level 29, t = 24 while bootstrapping gives 16: a second block of 24 extra steps runs out of levels."""
    env = boot_env(P.FVa)
    with pytest.raises(RuntimeError) as err:
        run(env, A.inverse, [2.0, 2.0], num_iter=50)
    assert str(err.value) == "[mult] level of Ciphertext is zero."
