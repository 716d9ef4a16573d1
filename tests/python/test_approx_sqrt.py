"""math.approx.sqrt and sqrt_inverse: Wilkes' iteration and the inverse-square-root Newton iteration with its
two entry points, bit for bit and level for level against the same operations on the NumPy model."""
import math

import pytest

import qeltasim as q
import reference as R
from approx_helpers import assert_refused_first, assert_same, at_level, full, model_input, run

P = q.ParameterPreset
A = q.math.approx
MIN = R.MIN_LEVEL_FOR_BOOTSTRAP
SQRT_INVERSE_DOC = ("defaul values are init=pow(2, -9), num_iter=20 if greater_than_one==true, otherwise "
                    "init=pow(2, -5), num_iter=14")


# --- the model ----------------------------------------------------------------------------------

def approx_sqrt(p, op, num_iter=17):
    res = op.copy()
    c = R.sub(op, 1.0)
    for _ in range(num_iter):
        res = R.bootstrap_if_below(res, p, 2)
        c = R.bootstrap_if_below(c, p, 2)
        w = R.add(R.negate(R.mult(c, 0.5)), 1.0)
        res = R.mult(res, w)
        w = R.mult(R.sub(c, 3.0), 0.25)
        c = R.mult(R.square(c), w)
    return res


def sqrt_inverse_newton(p, op, init, num_iter):
    threshold = 15 if p.preset == "FVa" else p.encryption_level
    s = R.mult(R.bootstrap_extended(op, p) if op.level < threshold else op, -0.5)
    y = R.temporary(p.preset)
    for i in range(num_iter):
        if i == 0:
            y = R.add(R.mult(s, init * init * init), 1.5 * init)
            continue
        y = R.bootstrap_if_below(y, p, 2)
        tmp = R.mult(R.mult(s, y), R.mult(y, y))
        y = R.add(tmp, R.mult(y, 1.5))
    return y


def sqrt_inverse_greater(p, op, init=2.0 ** -9, num_iter=20):
    return sqrt_inverse_newton(p, op, init, num_iter)


def sqrt_inverse_less(p, op, init=2.0 ** -5, num_iter=14):
    x = R.bootstrap_if_below(op.copy(), p, 1)
    k = math.ceil(1.0 / init)
    x = R.mult(x, float((k * k) % 2 ** 64))
    res = sqrt_inverse_newton(p, x, init, num_iter)
    res = R.add(res, R.conjugate(res))
    return R.mult(res, float(k) / 2.0)


# --- accuracy -----------------------------------------------------------------------------------

ACCURACY = [
    pytest.param(A.sqrt, {}, approx_sqrt, [0.25, 2.0, 0.01, 1.0], [0.5, math.sqrt(2.0), 0.1, 1.0], 1e-12,
                 id="sqrt"),
    pytest.param(A.sqrt, {}, approx_sqrt, [1e-4, 1e-4], [0.01, 0.01], 2e-15, id="sqrt-small"),
    pytest.param(A.sqrt_inverse, {}, sqrt_inverse_greater, [2.0 ** 18, 4.0], [2.0 ** -9, 0.5], 1e-12,
                 id="sqrt-inverse"),
    pytest.param(A.sqrt_inverse, {"greater_than_one": False}, sqrt_inverse_less, [0.5, 0.01],
                 [math.sqrt(2.0), 10.0], 1e-12, id="sqrt-inverse-less-k32"),
    pytest.param(A.sqrt_inverse, {"greater_than_one": False, "init": 0.2, "num_iter": 14},
                 lambda p, op: sqrt_inverse_less(p, op, 0.2, 14), [0.5, 0.9], [math.sqrt(2.0), 1 / math.sqrt(0.9)],
                 1e-12, id="sqrt-inverse-less-k5-factor-2.5"),
]


@pytest.mark.parametrize(("fn", "kwargs", "model", "values", "expected", "tol"), ACCURACY)
def test_accurate_and_equal_to_the_model(fgb, fn, kwargs, model, values, expected, tol):
    res = run(fgb, fn, values, **kwargs)
    assert_same(fgb, res, model(*model_input(values)))
    got = fgb.decrypt(res)[:len(values)]
    assert [z.real for z in got] == pytest.approx(expected, rel=0, abs=tol)
    assert [z.imag for z in got] == [0.0] * len(values)


def test_exact_fixed_points(fgb):
    """sqrt(1): c is 0 from the start; sqrt_inverse(2^18) ends exactly at 2^-9 with the defaults."""
    assert set(fgb.decrypt(run(fgb, A.sqrt, [1.0, 1.0]))) == {1.0}
    assert set(fgb.decrypt(run(fgb, A.sqrt_inverse, [2.0 ** 18, 2.0 ** 18]))) == {2.0 ** -9}


def test_one_step_from_the_default_init_is_the_constant_one(fgb):
    """init³ = 2^-27 is within 1e-8 of 0: the product with s is the integer 0 and costs no level."""
    values = [2.0 ** 18, 4.0, 3.0, 1000.0]
    res = run(fgb, A.sqrt_inverse, values, num_iter=1)
    assert set(fgb.decrypt(res)) == {1.5 * 2.0 ** -9}
    assert res.level == 11


def test_one_step_from_a_larger_init_follows_the_formula(fgb):
    init = 2.0 ** -5
    values = [2.0, 3.0, 1000.0, 0.7]
    res = run(fgb, A.sqrt_inverse, values, init=init, num_iter=1)
    assert [z.real for z in fgb.decrypt(res)[:4]] == [1.5 * init - x * init ** 3 / 2 for x in values]
    assert res.level == 10
    assert_same(fgb, res, sqrt_inverse_greater(*model_input(values), init, 1))


def test_zero_iterations_give_the_untouched_temporary(fgb):
    res = run(fgb, A.sqrt_inverse, [4.0, 4.0], num_iter=0)
    assert (res.level, res.rescale_counter, res.log_slots) == (24, 0, 15)
    assert set(fgb.decrypt(res)) == {0j}


def test_docstring():
    assert A.sqrt_inverse.__doc__.rstrip().endswith(SQRT_INVERSE_DOC)


# --- levels -------------------------------------------------------------------------------------

LEVELS = [
    pytest.param(A.sqrt, {}, approx_sqrt, 12, 10, id="sqrt-fresh"),
    pytest.param(A.sqrt, {"num_iter": 4}, lambda p, op: approx_sqrt(p, op, 4), 12, 4, id="sqrt-4-down-to-4"),
    pytest.param(A.sqrt, {"num_iter": 5}, lambda p, op: approx_sqrt(p, op, 5), 12, 10, id="sqrt-5-bootstraps"),
    pytest.param(A.sqrt, {}, approx_sqrt, 3, 10, id="sqrt-level-3-bootstraps-first"),
    pytest.param(A.sqrt_inverse, {}, sqrt_inverse_greater, 12, 5, id="inverse-at-threshold"),
    pytest.param(A.sqrt_inverse, {}, sqrt_inverse_greater, 4, 5, id="inverse-below-threshold-extended"),
    pytest.param(A.sqrt_inverse, {"greater_than_one": False}, sqrt_inverse_less, 3, 7,
                 id="less-level-3-bootstraps-first"),
    pytest.param(A.sqrt_inverse, {"greater_than_one": False}, sqrt_inverse_less, 12, 7, id="less-fresh"),
    pytest.param(A.sqrt_inverse, {"greater_than_one": False, "init": 0.2}, lambda p, op: sqrt_inverse_less(p, op, 0.2),
                 12, 6, id="less-factor-2.5-costs-one"),
]


@pytest.mark.parametrize(("fn", "kwargs", "model", "level", "final"), LEVELS)
def test_level_trace(fgb, fn, kwargs, model, level, final):
    values = [0.5, 0.75] if kwargs.get("greater_than_one") is False else [2.0, 1.5]
    res = run(fgb, fn, values, level, **kwargs)
    assert res.level == final
    assert_same(fgb, res, model(*model_input(values, level)))


def test_sqrt_in_place_equals_separate_result(fgb):
    ct = fgb.encrypt(full(fgb, [2.0, 0.5]))
    A.sqrt(fgb.eval, ct, ct)
    separate = run(fgb, A.sqrt, [2.0, 0.5])
    assert (fgb.decrypt(ct), ct.level) == (fgb.decrypt(separate), separate.level)


# --- refusals -----------------------------------------------------------------------------------

SQ, GT, LT = "[approxSqrt]", "[approxSqrtInverseForGreaterThanOne]", "[approxSqrtInverseForLessThanOne]"
READY = " Parameter should be bootstrappable."
EXTENDED = "This parameter does not support extended bootstrap"


def call(fn, **kwargs):
    return lambda ev, op, res: fn(ev, op, res, **kwargs)


PRECONDITIONS = [
    pytest.param(P.FGb, False, 12, call(A.sqrt), SQ + READY, id="sqrt-not-ready"),
    pytest.param(P.FGb, False, 12, call(A.sqrt, num_iter=0), SQ + READY, id="sqrt-not-ready-first"),
    pytest.param(P.FGb, True, 12, call(A.sqrt, num_iter=0), "Iterations must be positive.", id="sqrt-zero"),
    pytest.param(P.FTb, True, 4, call(A.sqrt, num_iter=0), "Iterations must be positive.",
                 id="sqrt-zero-before-encryption-level"),
    pytest.param(P.FTb, True, 4, call(A.sqrt),
                 SQ + " The encryption level >= 5 is needed for bootstrappbale parameter.", id="sqrt-encryption-level"),
    pytest.param(P.FGb, False, 12, call(A.sqrt_inverse), GT + READY, id="greater-not-ready"),
    pytest.param(P.FGb, True, 3, call(A.sqrt_inverse), GT + " The input ciphertext level >= 4 is needed.",
                 id="greater-input-level"),
    pytest.param(P.FTb, True, 4, call(A.sqrt_inverse), GT + " The encryption level >= 5 is needed.",
                 id="greater-encryption-level"),
    pytest.param(P.FGb, False, 12, call(A.sqrt_inverse, greater_than_one=False), LT + READY, id="less-not-ready"),
    pytest.param(P.FTb, True, 2, call(A.sqrt_inverse, greater_than_one=False),
                 LT + " The encryption level >= 5 is needed.", id="less-encryption-level-no-input-test"),
    pytest.param(P.FTa, True, 7, call(A.sqrt_inverse), EXTENDED, id="greater-FTa-needs-extended"),
    pytest.param(P.FTa, True, 7, call(A.sqrt_inverse, greater_than_one=False), EXTENDED, id="less-FTa"),
]


@pytest.mark.parametrize(("preset", "ready", "level", "fn", "text"), PRECONDITIONS)
def test_preconditions_are_checked_first(bare_eval, preset, ready, level, fn, text):
    assert_refused_first(bare_eval, preset, ready, level, fn, text)


def test_less_than_one_needs_the_conjugation_key(bare_eval):
    """At the threshold and with two steps nothing bootstraps: the first key needed is the conjugation key."""
    ev, ctx = bare_eval(P.FGb, True)
    with pytest.raises(RuntimeError) as err:
        A.sqrt_inverse(ev, at_level(ctx, ev, 12), q.Ciphertext(ctx), num_iter=2, greater_than_one=False)
    assert str(err.value) == "[Conjugate] no conjugation key"


def test_sqrt_below_the_bootstrap_minimum_fails_in_the_guard(fgb):
    with pytest.raises(RuntimeError) as err:
        run(fgb, A.sqrt, [2.0, 2.0], 2)
    assert str(err.value) == "[bootstrap] Level of ciphertext should be >= 3."
