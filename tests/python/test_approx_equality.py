"""math.approx.discrete_equal_zero and discrete_equal: accuracy, the exact sequence, levels, preconditions."""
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


def fresh(env):
    return q.Ciphertext(env.ctx)


def integers(seed, head=(), bound=64):
    """FULL integers in [-bound, bound], `head` first: one replica, so decryption returns the stored bits."""
    values = np.random.default_rng(seed).integers(-bound, bound + 1, FULL).astype(float)
    values[:len(head)] = head
    return values.tolist()


EQUAL_ZERO = [
    *[pytest.param(z, 1.0 if z == 0 else 0.0, 1e-12, id=f"{z:g}") for z in (0.0, 1.0, -1.0, 2.0, 5.0, 16.0, 64.0)],
    pytest.param(0.5, 0.9999, 1e-3, id="half-is-not-an-integer"),
]


@pytest.mark.parametrize(("z", "want", "tol"), EQUAL_ZERO)
def test_discrete_equal_zero_accuracy(env, z, want, tol):
    res = fresh(env)
    A.discrete_equal_zero(env.eval, env.encrypt([z]), res)
    assert abs(env.decrypt(res)[0].real - want) <= tol


@pytest.mark.parametrize(("shift", "want"), [(0.0, 1.0), (3.0, 0.0), (-7.0, 0.0)])
def test_discrete_equal_accuracy(env, shift, want):
    b = [0.0, 4.0, -9.0, 30.0]
    res = fresh(env)
    A.discrete_equal(env.eval, env.encrypt([x + shift for x in b]), env.encrypt(b), res)
    np.testing.assert_allclose([v.real for v in env.decrypt(res)], [want] * 4, atol=1e-12)


# From 12, s reaches level 3 after the fifth double-angle step, so the sixth starts with the joint
# refresh; from 9 the refresh comes before the third step; from 4 the scaled input is bootstrapped,
# no refresh is needed, and the guard before the halving bootstraps.
TRACES = [
    pytest.param(None, 8, id="from-12"),
    pytest.param(9, 5, id="from-9"),
    pytest.param(4, 11, id="from-4"),
]


@pytest.mark.parametrize(("level", "final"), TRACES)
def test_discrete_equal_zero_is_the_operation_sequence(env, level, final):
    values = integers(1, head=[0.0, 1.0, -1.0, 64.0, -64.0])
    res = fresh(env)
    A.discrete_equal_zero(env.eval, env.encrypt(values, level), res)
    want = R.approx_discrete_equal_zero(R.Params.of("FGb"), R.encrypt(values, "FGb", level))
    assert want.level == final
    assert_same(env, res, want)


def test_discrete_equal_is_the_operation_sequence_and_may_write_an_operand(env):
    a, b = integers(2, bound=32), integers(3, bound=32)  # differences within [-64, 64]
    a[:4] = b[:4]
    p = R.Params.of("FGb")
    want = R.approx_discrete_equal(p, R.encrypt(a, "FGb", 10), R.encrypt(b, "FGb"))
    sep = fresh(env)
    A.discrete_equal(env.eval, env.encrypt(a, 10), env.encrypt(b), sep)
    assert_same(env, sep, want)
    for which in (0, 1):
        ops = [env.encrypt(a, 10), env.encrypt(b)]
        A.discrete_equal(env.eval, ops[0], ops[1], ops[which])
        assert_same(env, ops[which], want)


def test_discrete_equal_zero_in_place(env):
    values = integers(4)
    op = env.encrypt(values)
    A.discrete_equal_zero(env.eval, op, op)
    assert_same(env, op, R.approx_discrete_equal_zero(R.Params.of("FGb"), R.encrypt(values, "FGb")))


# --- preconditions and evaluator errors ---------------------------------------------------------

def call_zero(ev, ctx, level):
    op = q.Ciphertext(ctx)
    if level is not None:
        ev.level_down(op, level, op)
    A.discrete_equal_zero(ev, op, op)
    return op


def call_equal(ev, ctx, level):
    op1, op2 = q.Ciphertext(ctx), q.Ciphertext(ctx)
    if level is not None:
        ev.level_down(op1, level, op1)
    A.discrete_equal(ev, op1, op2, op2)
    return op2


PRECONDITIONS = [
    pytest.param(call_zero, P.FGb, False, None, "[approxDiscreteEqualZero] Parameter should be bootstrappable.",
                 id="zero-not-ready"),
    pytest.param(call_zero, P.FGb, True, 3, "[approxDiscreteEqualZero] The input ciphertext level >= 4is needed.",
                 id="zero-input-level"),
    # FTb's encryption level is 4, below 3 + 4; the input-level test comes first.
    pytest.param(call_zero, P.FTb, True, None, "[approxDiscreteEqualZero] The encryption level >= 7 is nedded.",
                 id="zero-enc-level"),
    pytest.param(call_zero, P.FTb, True, 3, "[approxDiscreteEqualZero] The input ciphertext level >= 4is needed.",
                 id="zero-input-level-before-enc-level"),
    pytest.param(call_equal, P.FGb, False, None, "[approxDiscreteEqual] Parameter should be bootstrappable.",
                 id="equal-not-ready"),
    pytest.param(call_equal, P.FGb, True, 3, "[approxDiscreteEqual] min(op1.level, op2.level) >= 4is needed.",
                 id="equal-op1-level"),
    # FTa's encryption level 8 is enough for discrete_equal_zero (7) but not for discrete_equal (9).
    pytest.param(call_equal, P.FTa, True, None, "[approxDiscreteEqual] The encryption level >= 9 is needed.",
                 id="equal-enc-level"),
]


@pytest.mark.parametrize(("call", "preset", "ready", "level", "text"), PRECONDITIONS)
def test_preconditions_refuse_before_writing(bare_eval, call, preset, ready, level, text):
    ev, ctx = bare_eval(preset, ready)
    with pytest.raises(ValueError) as err:
        call(ev, ctx, level)
    assert str(err.value) == text


def test_encryption_level_8_passes_the_checks_of_discrete_equal_zero():
    # The first failure is the missing bootstrapping key of the joint refresh, past every precondition.
    ctx = q.make_context(P.FTa)
    q.make_bootstrappable(ctx)
    ev = q.HomEvaluator(ctx, q.KeyPack(ctx))
    op = q.Ciphertext(ctx)
    ev.level_down(op, 8, op)
    with pytest.raises(RuntimeError) as err:
        A.discrete_equal_zero(ev, op, op)
    assert str(err.value) == "[bootstrap] no multiplication key"


def test_joint_refresh_needs_the_conjugation_key(tmp_path):
    ctx = q.make_context(P.FGb)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_mult_key()
    gen.gen_rot_key_bundle()
    gen.save(str(tmp_path))
    ev = q.HomEvaluator(ctx, q.KeyPack(ctx, str(tmp_path)))
    msg = q.Message(0)
    op = q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(msg, sk, op)
    with pytest.raises(RuntimeError) as err:
        A.discrete_equal_zero(ev, op, q.Ciphertext(ctx))
    assert str(err.value) == "[Conjugate] no conjugation key"
