"""math.approx.sigmoid, sigmoid_wide, relu: accuracy, the exact sequence, levels, contexts that are not
bootstrap-ready, preconditions."""
import math

import numpy as np
import pytest

import qeltasim as q
import reference as R

P = q.ParameterPreset
A = q.math.approx
FULL = R.num_full_slots("FGb")


@pytest.fixture
def env(boot_env):
    return boot_env(P.FGb)


def fresh(env):
    return q.Ciphertext(env.ctx)


def full_vector(seed, scale, head=()):
    """FULL values uniform in [-scale, scale], `head` first: one replica, so decryption returns the bits."""
    values = np.random.default_rng(seed).uniform(-scale, scale, FULL)
    values[:len(head)] = head
    return values.tolist()


def assert_matches(got_values, ct, want):
    assert (ct.level, ct.rescale_counter, ct.log_slots) == (want.level, want.rescale_counter, want.log_slots)
    got = np.asarray(got_values)
    re, im = R.decrypt_parts(want)
    assert R.same_bits(got.real, re) and R.same_bits(got.imag, im)


def sigma(x):
    return 1.0 / (1.0 + math.exp(-x))


def run(env, fn, x, **kwargs):
    res = fresh(env)
    fn(env.eval, env.encrypt([x]), res, **kwargs)
    return env.decrypt(res)[0].real


# --- accuracy -----------------------------------------------------------------------------------

SIGMOID_ACCURACY = [
    pytest.param(0.0, 8.0, 0.0, id="zero-is-exactly-half"),
    # The series gives 0.9820148..., within 2e-6 of sigma(4) = 0.98201379...
    *[pytest.param(x, 8.0, 2e-6, id=f"S8-{x:g}") for x in (4.0, -4.0, 1.0, -2.5, 7.5, 8.0, -8.0)],
    *[pytest.param(x, 16.0, 7.3e-4, id=f"S16-{x:g}") for x in (3.0, -9.0, 12.0, 16.0, -16.0)],
]


@pytest.mark.parametrize(("x", "rng", "tol"), SIGMOID_ACCURACY)
def test_sigmoid_accuracy(env, x, rng, tol):
    assert abs(run(env, A.sigmoid, x, range=rng) - sigma(x)) <= tol


@pytest.mark.parametrize(("x", "want", "tol"), [
    pytest.param(0.0, 0.5, 1e-12, id="0"),
    pytest.param(5.0, 0.9929, 1e-4, id="5-near-sigma-5"),
    pytest.param(500.0, 1.0001, 1e-4, id="500-near-not-at-1"),
    pytest.param(-500.0, -0.0001, 1e-4, id="minus-500"),
    pytest.param(1.0, sigma(1.0), 2.1e-4, id="1"),
])
def test_sigmoid_wide_accuracy(env, x, want, tol):
    assert abs(run(env, A.sigmoid_wide, x) - want) <= tol


@pytest.mark.parametrize(("x", "want", "tol"), [
    pytest.param(0.0, 0.0173448638, 1e-12, id="0-is-a0"),
    pytest.param(1.0, 0.98266, 1e-5, id="1"),
    pytest.param(-1.0, -0.01734, 1e-5, id="minus-1"),
    pytest.param(0.5, 0.5, 0.0174, id="0.5"),
    pytest.param(-0.25, 0.0, 0.0174, id="minus-0.25"),
])
def test_relu_accuracy(env, x, want, tol):
    assert abs(run(env, A.relu, x) - want) <= tol


# --- the exact sequence and the level trace -----------------------------------------------------

# The degree-32 series costs 6 levels after the scaling, which costs one; from 4 the scaled input is
# bootstrapped (to 12) first.
SIGMOID_TRACES = [
    pytest.param(None, 8.0, 8.0, 5, id="S8-from-12"),
    pytest.param(4, 8.0, 8.0, 6, id="S8-from-4"),
    pytest.param(None, 16.0, 16.0, 5, id="S16"),
    pytest.param(None, 8.000001, 16.0, 5, id="just-above-8-is-S16"),
    pytest.param(None, -3.0, 8.0, 5, id="negative-range-is-S8"),
]


@pytest.mark.parametrize(("level", "rng", "scale", "final"), SIGMOID_TRACES)
def test_sigmoid_is_the_operation_sequence(env, level, rng, scale, final):
    values = full_vector(1, scale, head=[0.0, scale, -scale])
    res = fresh(env)
    A.sigmoid(env.eval, env.encrypt(values, level), res, rng)
    want = R.approx_sigmoid(R.Params.of("FGb"), R.encrypt(values, "FGb", level), rng)
    assert want.level == final
    assert_matches(env.decrypt(res), res, want)


# domain_range 1 with order 0 is miniMaxSigmoid of the input itself (1.0 is applied as an integer).
WIDE_TRACES = [
    pytest.param(None, {}, 500.0, 6, id="defaults"),
    pytest.param(5, {}, 500.0, 6, id="defaults-from-5"),
    pytest.param(None, dict(domain_extension_order=0), 20.0, 5, id="order-0"),
    pytest.param(None, dict(domain_range=1.0, domain_extension_order=0), 1.0, 6, id="mini-max-alone"),
    pytest.param(9, dict(domain_range=1.0, domain_extension_order=0), 1.0, 3, id="mini-max-from-9"),
    pytest.param(None, dict(domain_range=10.0, domain_extension_order=3, domain_extension_rate=1.5), 20.0, 6,
                 id="order-3-rate-1.5"),
]


@pytest.mark.parametrize(("level", "kwargs", "scale", "final"), WIDE_TRACES)
def test_sigmoid_wide_is_the_operation_sequence(env, level, kwargs, scale, final):
    values = full_vector(2, scale, head=[0.0, scale, -scale])
    res = fresh(env)
    A.sigmoid_wide(env.eval, env.encrypt(values, level), res, **kwargs)
    names = dict(domain_range="domain_range", domain_extension_order="order", domain_extension_rate="rate")
    want = R.approx_sigmoid_wide(R.Params.of("FGb"), R.encrypt(values, "FGb", level),
                                 **{names[k]: v for k, v in kwargs.items()})
    assert want.level == final
    assert_matches(env.decrypt(res), res, want)


# Four levels; below 7 the input is bootstrapped first.
@pytest.mark.parametrize(("level", "final"), [(None, 8), (7, 3), (6, 8)])
def test_relu_is_the_operation_sequence(env, level, final):
    values = full_vector(3, 1.0, head=[0.0, 1.0, -1.0])
    res = fresh(env)
    A.relu(env.eval, env.encrypt(values, level), res)
    want = R.approx_relu(R.Params.of("FGb"), R.encrypt(values, "FGb", level))
    assert want.level == final
    assert_matches(env.decrypt(res), res, want)


@pytest.mark.parametrize("call", [
    pytest.param(lambda ev, op, res: A.sigmoid(ev, op, res), id="sigmoid"),
    pytest.param(lambda ev, op, res: A.sigmoid_wide(ev, op, res), id="sigmoid-wide"),
    pytest.param(lambda ev, op, res: A.sigmoid_wide(ev, op, res, domain_range=1.0, domain_extension_order=0),
                 id="mini-max-reads-the-input-itself"),
    pytest.param(lambda ev, op, res: A.relu(ev, op, res), id="relu"),
])
def test_in_place_equals_separate_result(env, call):
    values = [0.3, -0.8, 0.0, 0.6]
    sep = fresh(env)
    call(env.eval, env.encrypt(values), sep)
    op = env.encrypt(values)
    call(env.eval, op, op)
    assert env.decrypt(op) == env.decrypt(sep) and op.level == sep.level


# --- contexts that are not bootstrap-ready: no guard bootstraps ---------------------------------

@pytest.fixture
def plain():
    """SS7, never made bootstrappable (fresh objects at level 7): encrypt(values, level) with the secret
    key over the full vector, and decrypt(ct)."""
    ctx = q.make_context(P.SS7)
    sk = q.SecretKey(ctx)
    ev = q.HomEvaluator(ctx, q.KeyPack(ctx))

    def encrypt(values, level):
        msg = q.Message(len(values).bit_length() - 1)
        for i, v in enumerate(values):
            msg[i] = v
        op = q.Ciphertext(ctx)
        q.Encryptor(ctx).encrypt(msg, sk, op)
        ev.level_down(op, level, op)
        return op

    def decrypt(ct):
        out = q.Message()
        q.Decryptor(ctx).decrypt(ct, sk, out)
        return list(out)

    return ev, ctx, encrypt, decrypt


@pytest.mark.parametrize(("fn", "model", "scale", "level"), [
    pytest.param(A.sigmoid, R.approx_sigmoid, 8.0, 7, id="sigmoid-from-7"),
    pytest.param(A.relu, R.approx_relu, 1.0, 4, id="relu-from-4"),
])
def test_not_ready_runs_without_bootstrap_down_to_level_0(plain, fn, model, scale, level):
    ev, ctx, encrypt, decrypt = plain
    values = np.random.default_rng(4).uniform(-scale, scale, R.num_full_slots("SS7")).tolist()
    res = q.Ciphertext(ctx)
    fn(ev, encrypt(values, level), res)
    want = model(R.Params.of("SS7"), R.encrypt(values, "SS7", level))
    assert want.level == 0
    assert_matches(decrypt(res), res, want)


def test_not_ready_sigmoid_from_6_fails_at_the_coefficient_of_t17(plain):
    ev, ctx, encrypt, _ = plain
    with pytest.raises(ValueError) as err:
        A.sigmoid(ev, encrypt([1.0], 6), q.Ciphertext(ctx))
    assert str(err.value) == "[mult] The level of ciphertext is zero"


# --- preconditions ------------------------------------------------------------------------------

def sigmoid(rng=8.0):
    return lambda ev, op: A.sigmoid(ev, op, op, rng)


def wide(order=10):
    return lambda ev, op: A.sigmoid_wide(ev, op, op, domain_extension_order=order)


def relu():
    return lambda ev, op: A.relu(ev, op, op)


PRECONDITIONS = [
    pytest.param(sigmoid(), P.SS7, False, 5,
                 "[approxSigmoid] The input ciphertext level >= 6 is needed for not bootstrappable parameter.",
                 id="sigmoid-not-ready-level"),
    pytest.param(sigmoid(), P.FGb, True, 3,
                 "[approxSigmoid] The input ciphertext level >= 4 is needed for bootstrappable parameter.",
                 id="sigmoid-input-level"),
    pytest.param(sigmoid(), P.FTa, True, None,
                 "[approxSigmoid] The encryption level >= 9 is needed for bootstrappable parameter.",
                 id="sigmoid-enc-level"),
    pytest.param(sigmoid(16.5), P.FGb, True, None, "[approxSigmoid] Input range must be less or equal than 16.0",
                 id="sigmoid-range"),
    pytest.param(wide(), P.FGb, False, None, "[approxSigmoidWide] Parameter should be bootstrappable.",
                 id="wide-not-ready"),
    pytest.param(wide(), P.FGb, True, 3, "[approxSigmoidWide] The input ciphertext level >= 4is needed.",
                 id="wide-input-level"),
    pytest.param(wide(11), P.FGb, True, None,
                 "[approxSigmoidWide] domainExtensionOrder should be an integer lying in [0, 10]",
                 id="wide-order-11"),
    pytest.param(wide(), P.FTa, True, None, "[approxSigmoidWide] The encryption level >= 9 is needed.",
                 id="wide-enc-level"),
    pytest.param(relu(), P.SS7, False, 3,
                 "[approxReLU] The input ciphertext level >= 4 is needed for not bootstrappable parameter.",
                 id="relu-not-ready-level"),
    pytest.param(relu(), P.FTb, True, None,
                 "[approxReLU] The encryption level >= 7 is needed for bootstrappbale parameter.",
                 id="relu-enc-level"),
]


@pytest.mark.parametrize(("call", "preset", "ready", "level", "text"), PRECONDITIONS)
def test_preconditions_refuse_before_writing(bare_eval, call, preset, ready, level, text):
    ev, ctx = bare_eval(preset, ready)
    op = q.Ciphertext(ctx)
    if level is not None:
        ev.level_down(op, level, op)
    before = op.level
    with pytest.raises(ValueError) as err:
        call(ev, op)
    assert str(err.value) == text
    assert op.level == before


def test_wide_without_extension_from_4_meets_the_mini_max_input_check(env):
    # The scaling by 1 / domain_range takes level 4 to 3, below what miniMaxSigmoid accepts.
    with pytest.raises(ValueError) as err:
        A.sigmoid_wide(env.eval, env.encrypt([1.0], 4), fresh(env), domain_extension_order=0)
    assert str(err.value) == ("[miniMaxSigmoid] The input ciphertext level >= 4 is needed for bootstrappable "
                              "parameter")


def test_negative_extension_order_does_not_convert(env):
    with pytest.raises(TypeError):
        A.sigmoid_wide(env.eval, env.encrypt([1.0]), fresh(env), domain_extension_order=-1)
