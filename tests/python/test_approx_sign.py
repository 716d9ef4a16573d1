"""math.approx.sign, compare, min_max: accuracy, the exact operation sequence, levels, preconditions, aliasing."""
import numpy as np
import pytest

import qeltasim as q
import reference as R
from approx_helpers import assert_same

P = q.ParameterPreset
A = q.math.approx
FULL = R.num_full_slots("FGb")


@pytest.fixture
def env(boot_env):
    return boot_env(P.FGb)


def full_vector(seed, head=(), scale=1.0):
    """FULL values: `head` first, then uniform in [-scale, scale]. A full vector has one replica, so
    decryption returns the stored bits and the comparison with the model is exact."""
    values = np.random.default_rng(seed).uniform(-scale, scale, FULL)
    values[:len(head)] = head
    return values.tolist()


def fresh(env):
    return q.Ciphertext(env.ctx)


# --- accuracy (defaults 8, 3) -------------------------------------------------------------------

SIGN_ACCURACY = [
    pytest.param(0.0, 0.0, 0.0, id="zero-stays-zero"),
    pytest.param(1e-6, 0.966, 1e-3, id="1e-6"),
    pytest.param(-1e-6, -0.966, 1e-3, id="-1e-6"),
    *[pytest.param(x, float(np.sign(x)), 1e-12, id=f"{x:g}")
      for x in (1e-5, -1e-5, 1e-4, -3e-3, 0.01, 0.25, -0.5, 0.75, 1.0, -1.0)],
]


@pytest.mark.parametrize(("x", "want", "tol"), SIGN_ACCURACY)
def test_sign_accuracy(env, x, want, tol):
    res = fresh(env)
    A.sign(env.eval, env.encrypt([x]), res)
    assert abs(env.decrypt(res)[0].real - want) <= tol


def test_compare_and_min_max_of_equal_slots(env):
    values = [0.3, -0.2, 0.0, 1.0]
    cmp, lo, hi = fresh(env), fresh(env), fresh(env)
    A.compare(env.eval, env.encrypt(values), env.encrypt(values), cmp)
    A.min_max(env.eval, env.encrypt(values), env.encrypt(values), lo, hi)
    assert env.decrypt(cmp) == [0.5] * 4
    # The difference is exactly 0, so both outputs hold the input's bits (read back the same way).
    assert env.decrypt(lo) == env.decrypt(hi) == env.decrypt(env.encrypt(values))


def test_compare_and_min_max_accuracy(env):
    a = [0.3, -0.2, 0.9, -0.45, 0.001]
    b = [0.1, 0.4, -0.1, -0.5, 0.0]
    cmp, lo, hi = fresh(env), fresh(env), fresh(env)
    A.compare(env.eval, env.encrypt(a), env.encrypt(b), cmp)
    A.min_max(env.eval, env.encrypt(a), env.encrypt(b), lo, hi)
    np.testing.assert_allclose([v.real for v in env.decrypt(cmp)][:5], [1, 0, 1, 1, 1], atol=1e-12)
    np.testing.assert_allclose([v.real for v in env.decrypt(lo)][:5], np.minimum(a, b), atol=1e-12)
    np.testing.assert_allclose([v.real for v in env.decrypt(hi)][:5], np.maximum(a, b), atol=1e-12)


# --- the exact sequence and the level trace -----------------------------------------------------

# Each iteration costs 3 levels and starts at 6 or above (FGb bootstraps to 12).
SIGN_TRACES = [
    pytest.param(None, 8, 3, 6, id="defaults-from-12"),
    pytest.param(4, 8, 3, 6, id="defaults-from-4"),
    pytest.param(None, 2, 1, 3, id="three-iterations-down-to-3"),
    pytest.param(7, 0, 0, 7, id="no-iteration-copies"),
]


@pytest.mark.parametrize(("level", "g", "f", "final"), SIGN_TRACES)
def test_sign_is_the_operation_sequence(env, level, g, f, final):
    values = full_vector(1, head=[0.0, 1e-6, -1e-5, 1.0, -1.0])
    res = fresh(env)
    A.sign(env.eval, env.encrypt(values, level), res, g, f)
    want = R.approx_sign(R.Params.of("FGb"), R.encrypt(values, "FGb", level), g, f)
    assert want.level == final
    assert_same(env, res, want)


# compare: the sign's result, a bootstrap when it is below 4, then one level for the halving.
COMPARE_TRACES = [
    pytest.param(None, 8, 3, 5, id="defaults"),
    pytest.param(3, 0, 0, 11, id="no-iteration-bootstraps-the-difference"),
    pytest.param(None, 0, 0, 11, id="no-iteration-from-12"),
    pytest.param(None, 2, 1, 11, id="sign-ends-at-3-so-bootstrap"),
]


@pytest.mark.parametrize(("level", "g", "f", "final"), COMPARE_TRACES)
def test_compare_is_the_operation_sequence(env, level, g, f, final):
    a, b = full_vector(2, scale=0.5), full_vector(3, head=[0.0], scale=0.5)
    res = fresh(env)
    A.compare(env.eval, env.encrypt(a, level), env.encrypt(b, level), res, g, f)
    p = R.Params.of("FGb")
    want = R.approx_compare(p, R.encrypt(a, "FGb", level), R.encrypt(b, "FGb", level), g, f)
    assert want.level == final
    assert_same(env, res, want)


# min_max: the product d * c costs one level after compare; below 4 it is bootstrapped again.
MIN_MAX_TRACES = [
    pytest.param(None, 8, 3, 4, id="defaults"),
    pytest.param(None, 2, 1, 10, id="compare-bootstrapped"),
    pytest.param(3, 0, 0, 3, id="difference-bootstrapped-inputs-at-3"),
]


@pytest.mark.parametrize(("level", "g", "f", "final"), MIN_MAX_TRACES)
def test_min_max_is_the_operation_sequence(env, level, g, f, final):
    a, b = full_vector(4, scale=0.5), full_vector(5, head=[0.25], scale=0.5)
    lo, hi = fresh(env), fresh(env)
    A.min_max(env.eval, env.encrypt(a, level), env.encrypt(b, level), lo, hi, g, f)
    want_lo, want_hi = R.approx_min_max(R.Params.of("FGb"), R.encrypt(a, "FGb", level),
                                        R.encrypt(b, "FGb", level), g, f)
    assert want_lo.level == want_hi.level == final
    assert_same(env, lo, want_lo)
    assert_same(env, hi, want_hi)


# --- aliasing -----------------------------------------------------------------------------------

def test_sign_and_compare_in_place_equal_separate_results(env):
    a, b = [0.3, -0.7, 0.0, 0.05], [0.1, 0.2, 0.0, -0.5]
    sep = fresh(env)
    A.sign(env.eval, env.encrypt(a), sep, 3, 1)
    op = env.encrypt(a)
    A.sign(env.eval, op, op, 3, 1)
    assert env.decrypt(op) == env.decrypt(sep) and op.level == sep.level

    A.compare(env.eval, env.encrypt(a), env.encrypt(b), sep, 3, 1)
    for which in (0, 1):
        ops = [env.encrypt(a), env.encrypt(b)]
        A.compare(env.eval, ops[0], ops[1], ops[which], 3, 1)
        assert env.decrypt(ops[which]) == env.decrypt(sep) and ops[which].level == sep.level


# (min, max) as indices into [op1, op2, fresh, fresh]; the outputs used to be written max first, so
# max = op1 gave a wrong min.
MIN_MAX_ALIASES = [
    pytest.param(2, 0, id="max-is-op1"),
    pytest.param(0, 3, id="min-is-op1"),
    pytest.param(2, 1, id="max-is-op2"),
    pytest.param(1, 3, id="min-is-op2"),
    pytest.param(1, 0, id="min-op2-max-op1"),
    pytest.param(0, 1, id="min-op1-max-op2"),
]


@pytest.mark.parametrize(("lo", "hi"), MIN_MAX_ALIASES)
def test_min_max_with_aliased_outputs_equals_separate_outputs(env, lo, hi):
    a, b = [0.3, -0.7, 0.0, 0.05], [0.1, 0.2, 0.0, -0.5]
    sep_lo, sep_hi = fresh(env), fresh(env)
    A.min_max(env.eval, env.encrypt(a), env.encrypt(b), sep_lo, sep_hi, 3, 2)
    objs = [env.encrypt(a), env.encrypt(b), fresh(env), fresh(env)]
    out_lo, out_hi = objs[lo], objs[hi]
    A.min_max(env.eval, objs[0], objs[1], out_lo, out_hi, 3, 2)
    assert env.decrypt(out_lo) == env.decrypt(sep_lo) and out_lo.level == sep_lo.level
    assert env.decrypt(out_hi) == env.decrypt(sep_hi) and out_hi.level == sep_hi.level


def test_min_max_into_one_object_holds_min(env):
    a, b = [0.3, -0.7], [0.1, 0.2]
    sep_lo, sep_hi = fresh(env), fresh(env)
    A.min_max(env.eval, env.encrypt(a), env.encrypt(b), sep_lo, sep_hi, 3, 2)
    both = fresh(env)
    A.min_max(env.eval, env.encrypt(a), env.encrypt(b), both, both, 3, 2)
    assert env.decrypt(both) == env.decrypt(sep_lo)


# --- preconditions and evaluator errors ---------------------------------------------------------

def call_sign(ev, ct):
    A.sign(ev, ct, ct)


def call_compare(ev, ct):
    A.compare(ev, ct, ct, ct)


def call_min_max(ev, ct):
    A.min_max(ev, ct, ct, ct, ct)


PRECONDITIONS = [
    pytest.param(call_sign, P.FGb, False, "[approxSign] Parameter should be bootstrappable.", id="sign-not-ready"),
    pytest.param(call_compare, P.FGb, False, "[approxCompare] Parameter should be bootstrappable.",
                 id="compare-not-ready"),
    pytest.param(call_min_max, P.FGb, False, "[approxMinMax] Parameter should be bootstrappable.",
                 id="min-max-not-ready"),
    pytest.param(call_sign, P.ST19, False, "[approxSign] Parameter should be bootstrappable.",
                 id="sign-unbootstrappable-preset"),
    # FTb's encryption level is 4, below 3 + 3.
    pytest.param(call_sign, P.FTb, True, "[approxSign] The encryption level >= 6 is nedded.", id="sign-enc-level"),
    pytest.param(call_compare, P.FTb, True, "[approxCompare] The encryption level >= 6 is nedded.",
                 id="compare-enc-level"),
    pytest.param(call_min_max, P.FTb, True, "[approxMinMax] The encryption level >= 6 is nedded.",
                 id="min-max-enc-level"),
]


@pytest.mark.parametrize(("call", "preset", "ready", "text"), PRECONDITIONS)
def test_preconditions_refuse_before_writing(bare_eval, call, preset, ready, text):
    ev, ctx = bare_eval(preset, ready)
    ct = q.Ciphertext(ctx)  # a fresh, high input: only the context's state can fail
    with pytest.raises(ValueError) as err:
        call(ev, ct)
    assert str(err.value) == text
    assert ct.level == R.PRESETS[ctx.get_parameter_name][1] - 1  # the output (the input too) is untouched


def test_input_at_level_2_passes_the_checks_and_fails_in_the_first_bootstrap(env):
    res = fresh(env)
    with pytest.raises(RuntimeError) as err:
        A.sign(env.eval, env.encrypt([0.5], 2), res)
    assert str(err.value) == "[bootstrap] Level of ciphertext should be >= 3."


def test_negative_iteration_count_does_not_convert(env):
    with pytest.raises(TypeError):
        A.sign(env.eval, env.encrypt([0.5]), fresh(env), -1, 3)


# --- real values ----------------------------------------------------------------------------------

def real_hostile(seed, scale, spoilers):
    """Real values, most tiles of 512 holding only ones whose results stay finite (signed zeros, subnormals,
    powers that underflow), the tiles from the fourth on each spoiled in one slot: the real kernels must give the
    same bits where they take a tile and leave the ones they refuse to the complex kernels."""
    values = [complex(v) for v in full_vector(seed, scale=scale)]
    kept = [0.0, -0.0, 5e-324, -5e-324, 1e-310, -1e-160, 1e-80, -3e-54]
    for i in range(0, FULL, 7):
        values[i] = complex(kept[(i // 7) % len(kept)], 0.0)
    spoiled = {"-0.0 imaginary part": complex(0.25, -0.0), "imaginary part": complex(0.25, 1e-3),
               "overflow": 1e300}
    for k, name in enumerate(spoilers):
        values[512 * (4 + 2 * k) + 100] = spoiled[name]
    return values


# (Infinite and NaN inputs are left to tests/cpp/test_tiles.cpp: the model keeps other NaNs than x86 does.)
SPOILERS = ["-0.0 imaginary part", "imaginary part", "overflow"]


@pytest.mark.parametrize("spoilers", [pytest.param([], id="all-real"), pytest.param(SPOILERS, id="spoiled")])
def test_sign_and_compare_of_real_values_are_the_operation_sequence(env, spoilers):
    p = R.Params.of("FGb")
    x = real_hostile(6, 1.0, spoilers)
    res = fresh(env)
    A.sign(env.eval, env.encrypt(x), res)
    assert_same(env, res, R.approx_sign(p, R.encrypt(x, "FGb"), 8, 3))
    a, b = real_hostile(7, 0.5, spoilers), real_hostile(8, 0.5, [])
    A.compare(env.eval, env.encrypt(a), env.encrypt(b), res)
    assert_same(env, res, R.approx_compare(p, R.encrypt(a, "FGb"), R.encrypt(b, "FGb"), 8, 3))
