"""math.approx.log_e, log_2, log_10 and log: the inverse eighth root, the chunked Chebyshev expansion and the
less-than-one scaling, bit for bit and level for level against the same operations on the NumPy model."""
import math

import numpy as np
import pytest

import qeltasim as q
import reference as R
from approx_helpers import assert_refused_first, assert_same, full, model_input, run

P = q.ParameterPreset
A = q.math.approx
COEFFICIENTS = [
    -0.78082780989, 0.95518286632, -0.22808995415, 0.072613801481, -0.02599008473, 0.0098854881722,
    -0.0038322169284, 0.0013320451263, -0.00067670146202, 0.00057454951269, -0.00024694765055, 0.00010719062667,
    -4.6866237587e-05, 2.0526763511e-05, -8.8063178062e-06, 3.2676337823e-06, -9.1585420985e-07, 8.2333188876e-07,
    -3.7134848934e-07, 1.6796501089e-07, -7.6091284922e-08, 3.4357080504e-08, -1.5112794325e-08, 5.706379846e-09,
    -3.3053920258e-09, 3.0309707979e-09, -1.3918880996e-09, 6.4013718168e-10, -2.9480166942e-10, 1.3594371572e-10,
    -6.2760133073e-11, 3.6922291193e-11]
LN2_SCALE, LN10_SCALE = 1.0 / math.log(2.0), 1.0 / math.log(10.0)


# --- the model ----------------------------------------------------------------------------------

def root8_inverse(p, op, init, num_iter):
    threshold = 15 if p.preset == "FVa" else p.encryption_level
    s = R.mult(R.bootstrap_extended(op, p) if op.level < threshold else op, -0.125)
    y = R.temporary(p.preset)
    for i in range(num_iter):
        if i == 0:
            y = R.add(R.mult(s, math.pow(init, 9.0)), init * 1.125)
            continue
        y = R.bootstrap_if_below(y, p, 4)
        u = R.square(R.square(y))
        e = R.mult(s, u)
        u = R.mult(u, y)
        e = R.mult(e, u)
        y = R.add(e, R.mult(y, 1.125))
    return y


def chebyshev(a, b):
    return R.mult(R.mult(a, b), 2.0)


def log_greater(p, op, log_range=18, scale=1.0):
    e = root8_inverse(p, op, math.pow(2.0, -float(log_range) * 0.125), 21)
    factor = -8.0 * scale
    c = [k * factor for k in COEFFICIENTS]
    e = R.bootstrap_if_below(e, p, 6)
    t = [None] * 8
    t[1] = R.mult(R.sub(e, 0.5625), 2.2857142857142856)
    for i in range(2, 8):
        if i % 2:
            h = (i - 1) // 2
            t[i] = R.sub(chebyshev(t[h + 1], t[h]), t[1])
        else:
            t[i] = R.sub(R.mult(R.square(t[i // 2]), 2.0), 1.0)
    g = [R.sub(R.mult(R.square(t[4]), 2.0), 1.0)]
    g.append(R.sub(R.mult(R.square(g[0]), 2.0), 1.0))
    res = None
    for j in range(3):
        acc = R.mult(t[7], c[8 * j + 7])
        for k in range(6, 0, -1):
            acc = R.add(acc, R.mult(t[k], c[8 * j + k]))
        if j == 0:
            res = R.add(acc, c[0])
            continue
        acc = R.add(acc, c[8 * j])
        for b in range(2):
            if (j >> b) & 1:
                acc = R.mult(acc, g[b])
        res = R.add(res, acc)
    # Chunk 3 with T_7, T_6, T_5 rebuilt from T_1..T_4.
    u = R.mult(t[1], c[31])
    acc = R.mult(R.mult(R.mult(u, t[2]), t[4]), 4.0)
    acc = R.sub(acc, R.mult(R.mult(u, t[4]), 2.0))
    acc = R.sub(acc, u)
    u = R.mult(t[2], c[30])
    acc = R.add(acc, R.mult(R.mult(u, t[4]), 2.0))
    acc = R.sub(acc, u)
    acc = R.add(acc, R.mult(R.mult(t[2], c[29] * 2.0), t[3]))
    acc = R.sub(acc, R.mult(t[1], c[29]))
    for k in range(4, 0, -1):
        acc = R.add(acc, R.mult(t[k], c[24 + k]))
    acc = R.mult(R.mult(R.add(acc, c[24]), g[0]), g[1])
    return R.add(res, acc)


def log_less(p, op, log_range=18, scale=1.0):
    x = R.bootstrap(op, p) if op.level < R.MIN_LEVEL_FOR_BOOTSTRAP + 2 else op
    x = R.mult(x, math.pow(2.0, float(log_range)))
    res = log_greater(p, x, log_range, scale)
    return R.sub(res, math.log(2.0) * (float(log_range) * scale))


# --- accuracy -----------------------------------------------------------------------------------

# Within 5e-9: c_27 .. c_31 times -8 (and c_26 for base 10) are within 1e-8 of the integer 0, so those terms
# are multiplied by the integer 0, which leaves errors of 1e-9 to 4e-9.
ACCURACY = [
    pytest.param(A.log_e, {}, log_greater, [1.0, math.e, 1000.0, 2.0 ** 18],
                 [0.0, 1.0, math.log(1000.0), 18 * math.log(2.0)], id="log_e"),
    pytest.param(A.log_e, {"log_range": 0}, lambda p, op: log_greater(p, op, 0), [1.0, 2.0, 4.0, 1.5],
                 [0.0, math.log(2.0), math.log(4.0), math.log(1.5)], id="log_e-range-0-starts-from-1"),
    pytest.param(A.log_2, {}, lambda p, op: log_greater(p, op, 18, LN2_SCALE), [1024.0, 2.0],
                 [10.0, 1.0], id="log_2"),
    pytest.param(A.log_10, {}, lambda p, op: log_greater(p, op, 18, LN10_SCALE), [1000.0, 10.0],
                 [3.0, 1.0], id="log_10"),
    pytest.param(A.log, {"base": 3.0}, lambda p, op: log_greater(p, op, 18, 1.0 / math.log(3.0)), [81.0, 3.0],
                 [4.0, 1.0], id="log-base-3"),
    pytest.param(A.log_e, {"greater_than_one": False}, log_less, [0.5, 2.0 ** -18],
                 [math.log(0.5), -18 * math.log(2.0)], id="log_e-less"),
    pytest.param(A.log_2, {"greater_than_one": False}, lambda p, op: log_less(p, op, 18, LN2_SCALE),
                 [0.5, 2.0 ** -10], [-1.0, -10.0], id="log_2-less"),
    pytest.param(A.log_10, {"greater_than_one": False}, lambda p, op: log_less(p, op, 18, LN10_SCALE),
                 [0.001, 0.1], [-3.0, -1.0], id="log_10-less"),
    pytest.param(A.log_10, {"greater_than_one": False, "log_range": 20},
                 lambda p, op: log_less(p, op, 20, LN10_SCALE), [0.001, 1e-5], [-3.0, -5.0],
                 id="log_10-less-range-20"),  # ln 2·(R·scale) rounds differently from (ln 2·R)·scale here
    pytest.param(A.log, {"base": 3.0, "greater_than_one": False},
                 lambda p, op: log_less(p, op, 18, 1.0 / math.log(3.0)), [1.0 / 9.0, 1.0], [-2.0, 0.0],
                 id="log-base-3-less"),
]


@pytest.mark.parametrize(("fn", "kwargs", "model", "values", "expected"), ACCURACY)
def test_accurate_and_equal_to_the_model(fgb, fn, kwargs, model, values, expected):
    res = run(fgb, fn, values, **kwargs)
    assert_same(fgb, res, model(*model_input(values)))
    got = fgb.decrypt(res)[:len(values)]
    assert [z.real for z in got] == pytest.approx(expected, rel=0, abs=5e-9)
    assert [z.imag for z in got] == [0.0] * len(values)


@pytest.mark.parametrize("greater", [True, False])
def test_base_2_is_log_2(fgb, greater):
    values = [1024.0, 3.0] if greater else [0.5, 0.3]
    by_base = run(fgb, A.log, values, base=2.0, greater_than_one=greater)
    assert fgb.decrypt(by_base) == fgb.decrypt(run(fgb, A.log_2, values, greater_than_one=greater))


def test_outside_the_eighth_root_convergence_is_not_finite(fgb):
    """2^24 with log_range 18: x·y0^8 = 64 > 9, the iteration diverges; no error is raised."""
    values = [2.0 ** 24, 2.0]
    res = run(fgb, A.log_e, values)
    with np.errstate(over="ignore", invalid="ignore"):
        want = log_greater(*model_input(values))
    (bad, good), (want_bad, want_good) = fgb.decrypt(res)[:2], R.slots(want)[:2]
    assert not math.isfinite(bad.real) and not math.isfinite(want_bad.real)
    assert (good, res.level) == (want_good, want.level)


def test_base_1_passes_with_a_non_finite_scale(fgb):
    got = fgb.decrypt(run(fgb, A.log, [2.0, 3.0], base=1.0))
    assert not any(np.isfinite([z.real for z in got]))


# --- levels -------------------------------------------------------------------------------------

# The eighth root leaves e at level 8 on FGb, below 9: bootstrapped to 12, the expansion ends at 12 - 6 = 6.
LEVELS = [
    pytest.param(True, 12, id="greater-fresh"),
    pytest.param(True, 4, id="greater-level-4-extended"),
    pytest.param(False, 3, id="less-level-3-bootstrapped"),
    pytest.param(False, 4, id="less-level-4-bootstrapped"),
    pytest.param(False, 5, id="less-level-5-scaled-directly"),
]


@pytest.mark.parametrize(("greater", "level"), LEVELS)
def test_level_trace(fgb, greater, level):
    values = [3.0, 100.0] if greater else [0.5, 0.01]
    res = run(fgb, A.log_e, values, level, greater_than_one=greater)
    assert res.level == 6
    assert_same(fgb, res, (log_greater if greater else log_less)(*model_input(values, level)))


@pytest.mark.parametrize("level", [3, 4, 5, 8])
def test_less_than_one_without_extended_bootstrap(boot_env, level):
    """FTa: inputs at 3 and 4 are bootstrapped into the scaled copy, which starts the eighth root at the
    threshold 8; one at 5 is scaled directly, and the eighth root then needs the extended bootstrap."""
    env = boot_env(P.FTa)
    values = [0.5, 0.01]
    if level == 5:
        with pytest.raises(ValueError) as err:
            run(env, A.log_e, values, level, greater_than_one=False)
        assert str(err.value) == "This parameter does not support extended bootstrap"
        return
    res = run(env, A.log_e, values, level, greater_than_one=False)
    assert res.level == 2
    assert_same(env, res, log_less(*model_input(values, level, "FTa")))
    assert [z.real for z in env.decrypt(res)[:2]] == pytest.approx([math.log(0.5), math.log(0.01)], abs=5e-9)


def test_in_place_equals_separate_result(fgb):
    ct = fgb.encrypt(full(fgb, [3.0, 100.0]))
    A.log_e(fgb.eval, ct, ct)
    separate = run(fgb, A.log_e, [3.0, 100.0])
    assert (fgb.decrypt(ct), ct.level) == (fgb.decrypt(separate), separate.level)


# --- refusals -----------------------------------------------------------------------------------

GT, LT = "[approxLogForGreaterThanOne]", "[approxLogForLessThanOne]"
READY = " Parameter should be bootstrappable."
BASE = " The base must be greater than zero"


def call(fn, **kwargs):
    return lambda ev, op, res: fn(ev, op, res, **kwargs)


PRECONDITIONS = [
    pytest.param(P.FGb, False, 12, call(A.log_e), GT + READY, id="log_e-not-ready"),
    pytest.param(P.FGb, True, 3, call(A.log_e), GT + " The input ciphertext level >= 4 is needed.",
                 id="log_e-input-level"),
    pytest.param(P.FGb, False, 12, call(A.log_e, greater_than_one=False), LT + READY, id="log_e-less-not-ready"),
    pytest.param(P.FGb, True, 2, call(A.log_e, greater_than_one=False),
                 LT + " The input ciphertext level >= 3 is needed.", id="log_e-less-input-level"),
    pytest.param(P.FGb, False, 12, call(A.log_2), GT + READY, id="log_2-not-ready"),
    pytest.param(P.FGb, False, 12, call(A.log_10, greater_than_one=False), LT + READY, id="log_10-less-not-ready"),
    pytest.param(P.FGb, False, 12, call(A.log, base=0.0), GT + BASE, id="base-0-first"),
    pytest.param(P.FGb, True, 12, call(A.log, base=-3.0), GT + BASE, id="base-negative"),
    pytest.param(P.FGb, False, 12, call(A.log, base=0.0, greater_than_one=False), LT + BASE, id="base-0-less"),
    pytest.param(P.FGb, True, 2, call(A.log, base=-3.0, greater_than_one=False), LT + BASE,
                 id="base-negative-less-before-level"),
    pytest.param(P.FGb, False, 12, call(A.log, base=2.0), GT + READY, id="base-form-not-ready"),
    pytest.param(P.FTa, True, 7, call(A.log_e), "This parameter does not support extended bootstrap",
                 id="eighth-root-FTa-needs-extended"),
    pytest.param(P.FTa, True, 7, call(A.log_e, greater_than_one=False),
                 "This parameter does not support extended bootstrap", id="less-FTa-needs-extended"),
]


@pytest.mark.parametrize(("preset", "ready", "level", "fn", "text"), PRECONDITIONS)
def test_preconditions_are_checked_first(bare_eval, preset, ready, level, fn, text):
    assert_refused_first(bare_eval, preset, ready, level, fn, text)


def test_log_range_must_be_unsigned(fgb):
    with pytest.raises(TypeError):
        A.log_e(fgb.eval, fgb.encrypt([2.0, 2.0]), q.Ciphertext(fgb.ctx), log_range=-1)
