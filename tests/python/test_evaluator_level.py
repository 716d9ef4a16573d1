"""HomEvaluator level control, tensor and relinearize, with their differing device rules."""
import types

import numpy as np
import pytest

import qeltasim as q
from evaluator_helpers import ValueIO, f_mult, same_bits, special_values

P = q.ParameterPreset
SLOTS = 8192  # numFullSlots of SS7


@pytest.fixture(scope="module")
def env():
    ctx = q.make_context(P.SS7)
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    gen.gen_mult_key()
    return types.SimpleNamespace(ctx=ctx, ev=q.HomEvaluator(ctx, gen.keypack))


@pytest.fixture
def io(tmp_path):
    return ValueIO(tmp_path)


def ct_of(env, io, values, level, rc=0, log_slots=None, gpu=False):
    ct = q.Ciphertext(env.ctx) if log_slots is None else q.Ciphertext(env.ctx, log_slots)
    io.set_values(ct, values)
    env.ev.level_down(ct, level, ct)
    ct.rescale_counter = rc
    if gpu:
        ct.to_device()
    return ct


def bookkeeping(obj):
    return obj.level, obj.rescale_counter, obj.log_slots


def relinearized(env, io, it):
    ct = q.Ciphertext(env.ctx)
    env.ev.relinearize(it, ct)
    return io.values(ct)


@pytest.mark.parametrize(("target", "level"), [(5, 5), (3, 3), (0, 0)])
def test_level_down_copies_to_the_target(env, io, target, level):
    va = special_values(SLOTS, target)
    for in_place in (False, True):
        op = ct_of(env, io, va, 5, rc=2, log_slots=4)
        res = op if in_place else q.Ciphertext(env.ctx)
        env.ev.level_down(op, target, res)
        assert bookkeeping(res) == (level, 2, 4)
        assert same_bits(io.values(res), va)


def test_level_down_one(env, io):
    va = special_values(SLOTS, 1)
    for in_place in (False, True):
        op = ct_of(env, io, va, 1, rc=-1, log_slots=2)
        res = op if in_place else q.Ciphertext(env.ctx)
        env.ev.level_down_one(op, res)
        assert bookkeeping(res) == (0, -1, 2)
        assert same_bits(io.values(res), va)


def test_level_down_keeps_the_result_device_and_level_down_one_takes_the_operand_device(env, io):
    op = ct_of(env, io, np.ones(SLOTS), 5, gpu=True)
    down, one = q.Ciphertext(env.ctx), q.Ciphertext(env.ctx)
    env.ev.level_down(op, 2, down)
    env.ev.level_down_one(op, one)
    assert (down.device_type, one.device_type) == (q.DeviceType.CPU, q.DeviceType.GPU)
    cpu = ct_of(env, io, np.ones(SLOTS), 5)
    gpu_res = ct_of(env, io, np.ones(SLOTS), 5, gpu=True)
    env.ev.level_down(cpu, 1, gpu_res)
    assert gpu_res.device_type == q.DeviceType.GPU


def test_tensor_relinearize_rescale_is_mult(env, io):
    va, vb = special_values(SLOTS, 2), special_values(SLOTS, 3)
    a, b = ct_of(env, io, va, 4, log_slots=6), ct_of(env, io, vb, 4, log_slots=6)
    it = q.Iphertext(env.ctx)
    env.ev.tensor(a, b, it)
    assert bookkeeping(it) == (4, 1, 6)
    res = q.Ciphertext(env.ctx)
    res.to_device()
    env.ev.relinearize(it, res)
    assert bookkeeping(res) == (4, 1, 6) and res.device_type == q.DeviceType.CPU
    env.ev.rescale(res)
    assert bookkeeping(res) == (3, 0, 6)
    product = q.Ciphertext(env.ctx)
    env.ev.mult(a, b, product)
    assert same_bits(io.values(res), io.values(product)) and bookkeeping(res) == bookkeeping(product)
    assert same_bits(io.values(res), f_mult(va, vb))


def test_tensor_counters_need_not_agree(env, io):
    it = q.Iphertext(env.ctx)
    env.ev.tensor(ct_of(env, io, np.ones(SLOTS), 4, rc=2), ct_of(env, io, np.ones(SLOTS), 4, rc=-5), it)
    assert it.rescale_counter == -2


@pytest.mark.parametrize(("first", "second", "kind", "text"), [
    (dict(level=4), dict(level=3), RuntimeError, "[Tensor] different level"),
    (dict(level=0), dict(level=0), ValueError, "[Tensor] The level of ciphertext is zero"),
    (dict(level=4), dict(level=4, log_slots=3), ValueError, "[Tensor] LogSlots of two ciphertext should be the same"),
    (dict(level=0), dict(level=0, log_slots=3), ValueError, "[Tensor] The level of ciphertext is zero"),
])
def test_tensor_errors(env, io, first, second, kind, text):
    it = q.Iphertext(env.ctx)
    with pytest.raises(kind) as err:
        env.ev.tensor(ct_of(env, io, np.ones(SLOTS), **first), ct_of(env, io, np.ones(SLOTS), **second), it)
    assert str(err.value) == text
    assert bookkeeping(it) == (7, 0, 13)


def test_tensor_device_check_comes_after_writing(env, io):
    va = special_values(SLOTS, 4)
    it = q.Iphertext(env.ctx)
    with pytest.raises(RuntimeError) as err:
        env.ev.tensor(ct_of(env, io, va, 4), ct_of(env, io, va, 4, gpu=True), it)
    assert str(err.value) == "Operands have different device types."
    assert bookkeeping(it) == (4, 1, 13)
    assert same_bits(relinearized(env, io, it), f_mult(va, va))


@pytest.mark.parametrize(("call", "text"), [
    (lambda ev, c, r: ev.level_down(c, 6, r), "[level down] target level is greater than level of Ciphertext."),
    (lambda ev, c, r: ev.level_down_one(c, r), "[level down] Level of Ciphertext is zero."),
])
def test_level_down_errors_leave_the_result(env, io, call, text):
    op = ct_of(env, io, np.ones(SLOTS), 5)
    if "zero" in text:
        env.ev.level_down(op, 0, op)
    res = ct_of(env, io, special_values(SLOTS, 5), 2)
    with pytest.raises(RuntimeError) as err:
        call(env.ev, op, res)
    assert str(err.value) == text
    assert res.level == 2 and same_bits(io.values(res), special_values(SLOTS, 5))


def test_relinearize_needs_the_multiplication_key(env, io, tmp_path):
    ctx = env.ctx
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    gen.gen_mult_key()
    gen.save(str(tmp_path / "keys"))
    key = tmp_path / "keys" / "PK" / "MultKey.bin"
    kept = key.read_bytes()
    key.unlink()
    ev = q.HomEvaluator(ctx, str(tmp_path / "keys"))
    it, res = q.Iphertext(ctx), q.Ciphertext(ctx)
    with pytest.raises(RuntimeError) as err:
        ev.relinearize(it, res)
    assert str(err.value) == "[Relinearize] no multiplication key"
    key.write_bytes(kept)  # loaded on the next request
    ev.relinearize(it, res)
