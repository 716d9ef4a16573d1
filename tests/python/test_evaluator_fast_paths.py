"""HomEvaluator.mult with a message, which multiplies by the message's whole copies block by block (and by the
zeros after the last copy) instead of making the encoder's plaintext: the values, bit for bit, against the product
with the encoder's spread; the bookkeeping; the errors in their order."""
import numpy as np
import pytest

import qeltasim as q
from evaluator_helpers import SPECIALS, ValueIO, cplx, f_mult, same_bits, special_values

P = q.ParameterPreset
SLOTS = 4096  # numFullSlots of SD3


@pytest.fixture(scope="module")
def env():
    class Env:
        ctx = q.make_context(P.SD3)
        ev = q.HomEvaluator(ctx, q.KeyPack(ctx))

    return Env()


@pytest.fixture
def io(tmp_path):
    return ValueIO(tmp_path)


def spread(values):
    """The encoder's spread: whole copies of the message, zeros after the last."""
    out = np.zeros(SLOTS, dtype=np.complex128)
    copies = SLOTS // len(values)
    out[:copies * len(values)] = np.tile(values, copies)
    return out


def ciphertext(env, io, values, log_slots, level=3, gpu=False):
    ct = q.Ciphertext(env.ctx, log_slots)
    io.set_values(ct, values)
    env.ev.level_down(ct, level, ct)
    if gpu:
        ct.to_device()
    return ct


# (message length, log slots of the ciphertext): copies that fill the vector, a length that leaves zeros after
# its last copy, a single value, the full vector, and a length between numFullSlots and twice it (no whole copy).
LENGTHS = [(8, 3), (12, 3), (1, 0), (SLOTS, 12), (SLOTS + 5, 12)]


@pytest.mark.parametrize(("length", "log_slots"), LENGTHS)
@pytest.mark.parametrize("in_place", [False, True], ids=["separate", "in-place"])
def test_values_equal_the_product_with_the_spread_message(env, io, length, log_slots, in_place):
    va = special_values(SLOTS, 40 + length)
    short = cplx(np.random.default_rng(length).choice(SPECIALS, length), np.random.default_rng(7).choice(SPECIALS, length))
    x = ciphertext(env, io, va, log_slots, gpu=in_place)
    x.rescale_counter = 2
    res = x if in_place else q.Ciphertext(env.ctx)
    env.ev.mult(x, io.message(short), res)
    assert same_bits(io.values(res), f_mult(va, spread(short)))
    assert (res.level, res.rescale_counter, res.log_slots) == (2, 2, log_slots)
    assert res.device_type == (q.DeviceType.GPU if in_place else q.DeviceType.CPU)


def test_a_device_mismatch_is_no_error(env, io):
    # The plaintext takes the ciphertext's device: a GPU ciphertext gives a GPU result even into a CPU object.
    x = ciphertext(env, io, special_values(SLOTS, 50), 3, gpu=True)
    res = q.Ciphertext(env.ctx)
    env.ev.mult(x, q.Message(3, 2.0), res)
    assert res.device_type == q.DeviceType.GPU


ERRORS = [
    pytest.param(lambda env, io: ciphertext(env, io, special_values(SLOTS, 1), 3, level=0), q.Message(3, 1.0),
                 ValueError, "[mult] The level of ciphertext is zero", id="level-0-first"),
    pytest.param(lambda env, io: ciphertext(env, io, special_values(SLOTS, 1), 3), q.Message(13, 1.0),
                 ValueError, "[Encode] Message size is too large.", id="too-long"),
    pytest.param(lambda env, io: ciphertext(env, io, special_values(SLOTS, 1), 3), q.Message(),
                 ValueError, "[Encode] Message size is too large.", id="empty"),
    pytest.param(lambda env, io: ciphertext(env, io, special_values(SLOTS, 1), 3), q.Message(2, 1.0),
                 ValueError, "Two operands have different logSlots", id="log-slots-differ"),
    pytest.param(lambda env, io: ciphertext(env, io, special_values(SLOTS - 8, 1), 3), q.Message(3, 1.0),
                 ValueError, "Two operands have different logSlots", id="fewer-values-than-the-spread"),
]


@pytest.mark.parametrize(("make", "msg", "kind", "text"), ERRORS)
def test_errors_come_in_order_and_leave_the_result_untouched(env, io, make, msg, kind, text):
    x = make(env, io)
    res = q.Ciphertext(env.ctx)
    before = io.values(res)
    with pytest.raises(kind) as err:
        env.ev.mult(x, msg, res)
    assert str(err.value) == text
    assert same_bits(io.values(res), before) and res.level == q.Ciphertext(env.ctx).level
