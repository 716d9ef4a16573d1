"""HomEvaluator rotations, conjugation, kill_imag, rot_sum and the rotate-and-sum reductions: values, the key
discipline (which missing key is named), the binding's index reduction, and the message forms."""
import subprocess
import sys
import types

import numpy as np
import pytest

import qeltasim as q
from evaluator_helpers import (ValueIO, cplx, f_add, f_conjugate, f_const, f_mult, message_values, rotl, same_bits,
                               special_values)

P = q.ParameterPreset
N = 4096  # numFullSlots of SD3


@pytest.fixture(scope="module")
def sd3():
    ctx = q.make_context(P.SD3)
    return types.SimpleNamespace(ctx=ctx, sk=q.SecretKey(ctx))


def evaluator(sd3, rot_keys=(), bundle=False, conj=False):
    """An evaluator whose pack holds exactly the left rotation keys given (and the bundle, the conjugation key)."""
    gen = q.KeyGenerator(sd3.ctx, sd3.sk)
    for k in rot_keys:
        gen.gen_left_rot_key(k)
    if bundle:
        gen.gen_rot_key_bundle()  # powers of two and their complements
    if conj:
        gen.gen_conj_key()
    return q.HomEvaluator(sd3.ctx, gen.keypack)


@pytest.fixture(scope="module")
def full(sd3):
    return evaluator(sd3, bundle=True, conj=True)


@pytest.fixture
def io(tmp_path):
    return ValueIO(tmp_path)


def ct_of(sd3, io, values, log_slots=None, level=None, rc=0, gpu=False):
    ct = q.Ciphertext(sd3.ctx) if log_slots is None else q.Ciphertext(sd3.ctx, log_slots)
    io.set_values(ct, values)
    if level is not None:
        q.HomEvaluator(sd3.ctx, q.KeyPack(sd3.ctx)).level_down(ct, level, ct)
    ct.rescale_counter = rc
    if gpu:
        ct.to_device()
    return ct


def bookkeeping(ct):
    return ct.level, ct.rescale_counter, ct.log_slots, ct.device_type


def missing_key(index):
    return f"[Load Rotation Key] no left rotation key for index {index}"


# ---- rotations of ciphertexts -------------------------------------------------------------------------------


@pytest.mark.parametrize("k", [1, 5, 13, 100, N // 2, N - 3, N - 1])
@pytest.mark.parametrize("direction", ["left", "right"])
def test_rotation_moves_every_stored_value(sd3, full, io, k, direction):
    va = special_values(N, k)
    expected = rotl(va, k if direction == "left" else -k)
    rotate = full.left_rotate if direction == "left" else full.right_rotate
    results = []
    for in_place in (False, True):
        op = ct_of(sd3, io, va, level=2, rc=-2, gpu=True)
        res = op if in_place else q.Ciphertext(sd3.ctx)
        rotate(op, k, res)
        assert same_bits(io.values(res), expected)
        results.append(bookkeeping(res))
    assert results == [(2, -2, 12, q.DeviceType.GPU)] * 2


# (keys held, call, index named by the error or None)
KEY_DEMANDS = [
    pytest.param([1, 4], lambda ev, c, r: ev.left_rotate(c, 5, r), None, id="5-composed-from-1-and-4"),
    pytest.param([2, 8], lambda ev, c, r: ev.left_rotate(c, 6, r), N - 2, id="6-is-8-minus-2"),
    pytest.param([], lambda ev, c, r: ev.left_rotate(c, 4, r), 4, id="power-of-two-at-once"),
    pytest.param([], lambda ev, c, r: ev.left_rotate(c, N - 1, r), N - 1, id="complement-of-a-power-of-two"),
    pytest.param([], lambda ev, c, r: ev.right_rotate(c, 1, r), N - 1, id="right-1-is-left-N-1"),
    pytest.param([N - 1], lambda ev, c, r: ev.right_rotate(c, 1, r), None, id="right-1-with-its-key"),
    pytest.param([1, N - 4, 16], lambda ev, c, r: ev.left_rotate(c, 13, r), None, id="13-is-1-minus-4-plus-16"),
    pytest.param([1, 16], lambda ev, c, r: ev.left_rotate(c, 13, r), N - 4, id="13-needs-N-4"),
    pytest.param([N - 4, 16], lambda ev, c, r: ev.left_rotate(c, 13, r), 1, id="13-needs-1-first"),
    pytest.param([1, N - 4], lambda ev, c, r: ev.left_rotate(c, N - 3, r), None, id="N-3-ends-in-a-copy"),
    pytest.param([3], lambda ev, c, r: ev.left_rotate(c, 3, r), None, id="own-key-first"),
    pytest.param([], lambda ev, c, r: ev.left_rotate(c, 3, r), N - 1, id="3-is-4-minus-1"),
    pytest.param([], lambda ev, c, r: ev.left_rotate(c, 0, r), None, id="zero-is-a-copy"),
    pytest.param([], lambda ev, c, r: ev.left_rotate(c, N, r), None, id="N-reduces-to-a-copy"),
    pytest.param([], lambda ev, c, r: ev.right_rotate(c, N, r), None, id="right-N-reduces-to-a-copy"),
]


@pytest.mark.parametrize(("keys", "call", "named"), KEY_DEMANDS)
def test_key_demands(sd3, io, keys, call, named):
    va = special_values(N, 5)
    ev = evaluator(sd3, keys)
    res = q.Ciphertext(sd3.ctx)
    if named is None:
        call(ev, ct_of(sd3, io, va), res)
        return
    with pytest.raises(ValueError) as err:
        call(ev, ct_of(sd3, io, va), res)
    assert str(err.value) == missing_key(named)


def test_composed_rotation_equals_the_direct_one(sd3, io):
    va = special_values(N, 6)
    res = q.Ciphertext(sd3.ctx)
    evaluator(sd3, [1, N - 4, 16]).left_rotate(ct_of(sd3, io, va), 13, res)
    assert same_bits(io.values(res), rotl(va, 13))


@pytest.mark.parametrize(("log_slots", "rot_idx", "amount"), [(3, 11, 3), (3, 8, 0), (3, 16 + 5, 5), (12, N + 7, 7)])
def test_binding_reduces_ciphertext_indices_modulo_the_operand_slots(sd3, io, log_slots, rot_idx, amount):
    va = special_values(N, 7)
    res = q.Ciphertext(sd3.ctx)
    evaluator(sd3, [amount] if amount else []).left_rotate(ct_of(sd3, io, va, log_slots=log_slots), rot_idx, res)
    assert same_bits(io.values(res), rotl(va, amount))
    evaluator(sd3, [N - amount] if amount else []).right_rotate(ct_of(sd3, io, va, log_slots=log_slots), rot_idx, res)
    assert same_bits(io.values(res), rotl(va, -amount))


def test_copy_needs_no_key_and_copies_every_field(sd3, io):
    op = ct_of(sd3, io, special_values(N, 8), log_slots=3, level=1, rc=4, gpu=True)
    res = q.Ciphertext(sd3.ctx)
    evaluator(sd3).left_rotate(op, 8, res)
    assert bookkeeping(res) == bookkeeping(op)
    assert same_bits(io.values(res), io.values(op))


# ---- messages -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("length", "rot_idx", "amount"), [(8, 3, 3), (8, 11, 3), (12, 10, 2), (12, 7, 7), (1, 5, 0)])
def test_message_rotation_reduces_modulo_the_power_of_two_below_the_length(sd3, io, length, rot_idx, amount):
    ev = evaluator(sd3)
    va = special_values(length, 9)
    for rotate, sign in ((ev.left_rotate, 1), (ev.right_rotate, -1)):
        for in_place in (False, True):
            op = io.message(va)
            res = op if in_place else q.Message()
            rotate(op, rot_idx, res)
            assert same_bits(message_values(res), rotl(va, sign * amount))


def test_empty_message_rotates_to_empty(sd3):
    res = q.Message(3)
    evaluator(sd3).left_rotate(q.Message(), 5, res)
    assert len(res) == 0


# ---- conjugation and kill_imag --------------------------------------------------------------------------------


def test_conjugate_needs_its_key(sd3, io):
    for call in (lambda ev, c, r: ev.conjugate(c, r), lambda ev, c, r: ev.kill_imag(c, r)):
        with pytest.raises(RuntimeError) as err:
            call(evaluator(sd3), ct_of(sd3, io, np.ones(N)), q.Ciphertext(sd3.ctx))
        assert str(err.value) == "[Conjugate] no conjugation key"


def test_conjugate_flips_the_imaginary_sign(sd3, full, io):
    va = special_values(N, 10)
    for in_place in (False, True):
        op = ct_of(sd3, io, va, level=2, rc=1, gpu=True)
        res = op if in_place else q.Ciphertext(sd3.ctx)
        full.conjugate(op, res)
        assert same_bits(io.values(res), f_conjugate(va))
        assert bookkeeping(res) == (2, 1, 12, q.DeviceType.GPU)
        msg = io.message(va[:12])
        out = msg if in_place else q.Message()
        full.conjugate(msg, out)
        assert same_bits(message_values(out), f_conjugate(va[:12]))


def kill_imag_values(a):
    return f_mult(f_add(a, f_conjugate(a)), f_const(0.5))


def test_kill_imag(sd3, full, io):
    va = special_values(N, 11)
    for in_place in (False, True):
        op = ct_of(sd3, io, va, level=1, rc=-1, gpu=True)
        res = op if in_place else q.Ciphertext(sd3.ctx)
        full.kill_imag(op, res)
        assert same_bits(io.values(res), kill_imag_values(va))
        assert bookkeeping(res) == (0, -1, 12, q.DeviceType.GPU)


def test_kill_imag_at_level_zero_fails_after_writing(sd3, full, io):
    va = special_values(N, 12)
    res = q.Ciphertext(sd3.ctx)
    with pytest.raises(RuntimeError) as err:
        full.kill_imag(ct_of(sd3, io, va, level=0, rc=2), res)
    assert str(err.value) == "Cannot rescale a ciphertext with level 0"
    assert same_bits(io.values(res), kill_imag_values(va))
    assert (res.level, res.rescale_counter) == (0, 3)


# ---- rot_sum --------------------------------------------------------------------------------------------------


def test_rot_sum_adds_the_rotations(sd3, io):
    rng = np.random.default_rng(13)
    vals = [cplx(rng.integers(-9, 9, N).astype(float), rng.integers(-9, 9, N).astype(float)) for _ in range(4)]
    ops = [ct_of(sd3, io, v, level=lvl) for v, lvl in zip(vals, (3, 2, 3, 0))]
    ops[0].to_device()
    for op in ops[1:3]:
        op.to_device()
    ev = evaluator(sd3, [1, 4, 2])  # 5 is composed for the first index only
    res = q.Ciphertext(sd3.ctx)
    ev.rot_sum(ops, [5, N + 2, 4], res)  # the fourth ciphertext is ignored
    expected = f_add(f_add(rotl(vals[0], 5), rotl(vals[1], 2)), rotl(vals[2], 4))
    assert same_bits(io.values(res), expected)
    assert bookkeeping(res) == (2, 0, 12, q.DeviceType.GPU)


@pytest.mark.parametrize(("keys", "indices", "named"), [
    ([3], [0, 3], None),
    ([3], [3, 0], 0),
    ([1, 4], [1, 5], 5),  # later indices are never composed
    ([1, 4], [5, 1], None),
    ([1], [1, N], N),
])
def test_rot_sum_key_demands(sd3, io, keys, indices, named):
    ops = [ct_of(sd3, io, np.ones(N)) for _ in indices]
    ev = evaluator(sd3, keys)
    if named is None:
        ev.rot_sum(ops, indices, q.Ciphertext(sd3.ctx))
        return
    with pytest.raises(ValueError) as err:
        ev.rot_sum(ops, indices, q.Ciphertext(sd3.ctx))
    assert str(err.value) == missing_key(named)


@pytest.mark.parametrize(("second", "text"), [
    (dict(log_slots=3), "Two operands have different logSlots"),
    (dict(rc=1), "Two operands have different RescaleCounter"),
])
def test_rot_sum_checks_each_operand_against_the_first(sd3, io, second, text):
    ops = [ct_of(sd3, io, np.ones(N)), ct_of(sd3, io, np.ones(N), **second)]
    with pytest.raises(ValueError) as err:
        evaluator(sd3, [1]).rot_sum(ops, [1, 1], q.Ciphertext(sd3.ctx))
    assert str(err.value) == text


@pytest.mark.parametrize(("count", "indices", "text"), [
    (2, [], "[rotSum] At least one rotation index is needed"),
    (0, [], "[rotSum] At least one rotation index is needed"),
    (1, [1, 2], "[rotSum] The number of ciphertexts (1) is less than the number of rotation indices (2)"),
    (0, [1], "[rotSum] The number of ciphertexts (0) is less than the number of rotation indices (1)"),
])
def test_rot_sum_refuses_missing_operands_and_writes_nothing(sd3, io, count, indices, text):
    va = special_values(N, 14)
    res = ct_of(sd3, io, va)
    with pytest.raises(ValueError) as err:
        evaluator(sd3, [1, 2]).rot_sum([ct_of(sd3, io, np.ones(N)) for _ in range(count)], indices, res)
    assert str(err.value) == text
    assert same_bits(io.values(res), va)


ROT_SUM_IN_PLACE = """
import resource, qeltasim as q
ctx = q.make_context(q.ParameterPreset.FVa)
gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
gen.gen_left_rot_key(1)
ev = q.HomEvaluator(ctx, gen.keypack)
ct, res = q.Ciphertext(ctx), q.Ciphertext(ctx)
ev.rot_sum([ct] * 2, [1] * 2, res)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
# Copies of the 1 MiB ciphertext would raise the peak by 400 MiB; read in place, it does not move.
ev.rot_sum([ct] * 400, [1] * 400, res)
print(res.level, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) // 1024 < 64)
"""


def test_rot_sum_reads_its_ciphertexts_in_place(sd3, io):
    done = subprocess.run([sys.executable, "-c", ROT_SUM_IN_PLACE], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout) == (0, "29 True\n"), done.stderr[-2000:]
    # One object listed many times, the result among the operands, and a sequence that makes its items afresh
    # (each must stay alive while it is read) all give the sum of the values as they were.
    va, vb = special_values(N, 3), special_values(N, 4)
    ev = evaluator(sd3, [1, 2])
    a, b = ct_of(sd3, io, va), ct_of(sd3, io, vb)
    ev.rot_sum([a, b, b, a], [1, 2, 1, 2], b)
    expected = f_add(f_add(f_add(rotl(va, 1), rotl(vb, 2)), rotl(vb, 1)), rotl(va, 2))
    assert same_bits(io.values(b), expected)

    class Fresh:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return ct_of(sd3, io, va)

    res = q.Ciphertext(sd3.ctx)
    ev.rot_sum(Fresh(), [1, 2], res)
    assert same_bits(io.values(res), f_add(rotl(va, 1), rotl(va, 2)))
    with pytest.raises(TypeError):
        ev.rot_sum([a, None], [1, 2], res)


# ---- rotate-and-sum reductions --------------------------------------------------------------------------------


def direct_sum(values, d, n, sign):
    """The sum of the rotations by j*d, j = 0 .. n - 1 (the amounts taken modulo 2^64 like the key indices)."""
    total = np.zeros_like(values)
    for j in range(n):
        total = total + rotl(values, sign * ((j * d) % (1 << 64) % len(values)))
    return total


@pytest.mark.parametrize("count", range(14))
@pytest.mark.parametrize("direction", ["left", "right"])
def test_reductions_sum_the_rotations(sd3, full, io, count, direction):
    rng = np.random.default_rng(count)
    va = cplx(rng.integers(-50, 50, N).astype(float), rng.integers(-50, 50, N).astype(float))
    d = 3
    sign = 1 if direction == "left" else -1
    expected = va if count == 0 else direct_sum(va, d, count, sign)  # integers: every order of sums is exact
    reduce = getattr(full, f"{direction}_rotate_reduce")
    for in_place in (False, True):
        op = ct_of(sd3, io, va, level=2, rc=3, gpu=True)
        res = op if in_place else q.Ciphertext(sd3.ctx)
        reduce(op, d, count, res)
        assert same_bits(io.values(res), expected)
        assert bookkeeping(res) == (2, 3, 12, q.DeviceType.GPU)
        msg = io.message(va[:24])
        out = msg if in_place else q.Message()
        reduce(msg, d, count, out)
        assert same_bits(message_values(out), va[:24] if count == 0 else direct_sum(va[:24], d, count, sign))


@pytest.mark.parametrize(("d", "count"), [(2**62 + 1, 6), (2**63 + 3, 7), (N, 4), (3 * N + 1, 11)])
def test_reduction_amounts_wrap_like_key_indices(sd3, full, io, d, count):
    rng = np.random.default_rng(d % 1000)
    va = cplx(rng.integers(-50, 50, N).astype(float), np.zeros(N))
    res = q.Ciphertext(sd3.ctx)
    full.left_rotate_reduce(ct_of(sd3, io, va), d, count, res)
    assert same_bits(io.values(res), direct_sum(va, d, count, 1))


def test_reduction_with_interval_zero_follows_its_sequence(sd3, full, io):
    va = cplx(np.arange(N, dtype=float), np.zeros(N))
    res = q.Ciphertext(sd3.ctx)
    full.left_rotate_reduce(ct_of(sd3, io, va), 0, 4, res)  # s = 0 < 0 * 4 never holds: no step at all
    assert same_bits(io.values(res), va)
    full.left_rotate_reduce(ct_of(sd3, io, va), 0, 3, res)  # a copy and two additions
    assert same_bits(io.values(res), f_add(f_add(va, va), va))


def test_huge_count_finishes(sd3, full, io):
    res = q.Ciphertext(sd3.ctx)
    full.right_rotate_reduce(ct_of(sd3, io, np.zeros(N)), 1, 2**64 - 1, res)
    assert not np.any(io.values(res))


@pytest.mark.parametrize(("direction", "keys", "named"), [
    ("left", [4, 8, 16, N - 16], None),
    ("left", [4, 8, 16], N - 16),
    ("left", [4, 16, N - 16], 8),
    ("right", [N - 4, N - 8, N - 16, 16], None),
    ("right", [N - 4, N - 8, N - 16], 16),
])
def test_reduction_of_five_uses_exactly_its_rotations(sd3, io, direction, keys, named):
    # 5 = 8 - 4 + 1: rotations by 4d, d, 2d and the opposite rotation by 4d (d = 4, all powers of two).
    ev = evaluator(sd3, keys)
    reduce = getattr(ev, f"{direction}_rotate_reduce")
    res = q.Ciphertext(sd3.ctx)
    if named is None:
        reduce(ct_of(sd3, io, np.ones(N)), 4, 5, res)
        return
    with pytest.raises(ValueError) as err:
        reduce(ct_of(sd3, io, np.ones(N)), 4, 5, res)
    assert str(err.value) == missing_key(named)
