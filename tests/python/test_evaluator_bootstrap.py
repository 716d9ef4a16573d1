"""HomEvaluator bootstrapping: the front-end checks in order, the restored level per preset, the real, complex,
two-output, four-argument and extended forms, and the rotation keys demanded per ring dimension."""
import os
import shutil

import numpy as np
import pytest

import qeltasim as q
from evaluator_helpers import ValueIO, cplx, same_bits, special_values

P = q.ParameterPreset

DEMANDS = {  # logDimension: the left rotation indices bootstrapping asks for, in order
    15: [512, 1024, 1536, 2048, 4096, 6144, 8192, 10240, 12288, 14336, 15872, 16, 32, 48, 64, 80, 96, 112, 128, 256,
         384, 640, 768, 896, 16368, 1, 2, 3, 4, 8, 12, 20, 24, 28],
    16: [1024, 2048, 3072, 4096, 8192, 12288, 16384, 20480, 24576, 28672, 31744, 32, 64, 96, 128, 160, 192, 224, 256,
         512, 768, 1280, 1536, 1792, 32736, 1, 2, 3, 4, 5, 6, 7, 8, 16, 24, 40, 48, 56],
    17: [1024, 2048, 3072, 4096, 5120, 6144, 7168, 8192, 16384, 24576, 32768, 40960, 49152, 57344, 64512, 32, 64, 96,
         128, 160, 192, 224, 256, 512, 768, 1280, 1536, 1792, 65504, 1, 2, 3, 4, 5, 6, 7, 8, 16, 24, 40, 48, 56],
}
LOG_DIMENSION = {P.FTa: 15, P.FGb: 16, P.FVa: 17}
LEVEL_AFTER = {P.FTa: 8, P.FGb: 12, P.FVa: 16}


@pytest.fixture
def io(tmp_path):
    return ValueIO(tmp_path)


@pytest.fixture
def fgb(boot_env):
    return boot_env(P.FGb)


def bookkeeping(ct):
    return ct.level, ct.rescale_counter, ct.log_slots, ct.device_type


def ct_at(env, io, values, level, rc=0, log_slots=None, gpu=False):
    ct = q.Ciphertext(env.ctx) if log_slots is None else q.Ciphertext(env.ctx, log_slots)
    io.set_values(ct, values)
    env.eval.level_down(ct, level, ct)
    ct.rescale_counter = rc
    if gpu:
        ct.to_device()
    return ct


def real_parts(values):
    return cplx(values.real.copy(), np.zeros(len(values)))


def imag_parts(values):
    return cplx(values.imag.copy(), np.zeros(len(values)))


def test_minimum_levels(fgb):
    assert fgb.eval.min_level_for_bootstrap() == 3
    assert fgb.eval.min_level_for_bootstrap_extended() == 4


@pytest.mark.parametrize(("preset", "full", "single"), [
    (P.FVa, 16, 17), (P.FVb, 14, 14), (P.FVc, 13, 13), (P.FGa, 9, 9), (P.FGb, 12, 12), (P.FTa, 8, 8), (P.FTb, 4, 4)])
def test_level_after_bootstrap(boot_env, preset, full, single):
    env = boot_env(preset)
    res = q.Ciphertext(env.ctx)
    env.eval.bootstrap(env.encrypt([1.0] * 8, level=3), res)
    assert res.level == full
    env.eval.bootstrap(env.encrypt([1.0], level=3), res)  # one slot
    assert res.level == single


def test_real_and_complex_forms(fgb, io):
    n = len(io.values(q.Ciphertext(fgb.ctx)))
    va = special_values(n, 1)
    for form, expected in ((dict(), real_parts(va)), (dict(is_complex=False), real_parts(va)),
                           (dict(is_complex=True), va)):
        for in_place in (False, True):
            op = ct_at(fgb, io, va, 3, rc=1, log_slots=5, gpu=True)
            res = op if in_place else q.Ciphertext(fgb.ctx)
            fgb.eval.bootstrap(op, res, **form)
            assert same_bits(io.values(res), expected)
            assert bookkeeping(res) == (12, 1, 5, q.DeviceType.GPU)
            op = ct_at(fgb, io, va, 4, rc=1, log_slots=5, gpu=True)
            res = op if in_place else q.Ciphertext(fgb.ctx)
            fgb.eval.bootstrap_extended(op, res, **form)
            assert same_bits(io.values(res), expected)
            assert bookkeeping(res) == (12, 1, 5, q.DeviceType.GPU)


def test_one_plus_two_i(fgb):
    res, res2 = q.Ciphertext(fgb.ctx), q.Ciphertext(fgb.ctx)
    fgb.eval.bootstrap(fgb.encrypt([1 + 2j], level=3), res)
    assert fgb.decrypt(res) == [1]
    fgb.eval.bootstrap(fgb.encrypt([1 + 2j], level=3), res, True)
    assert fgb.decrypt(res) == [1 + 2j]
    fgb.eval.bootstrap(fgb.encrypt([1 + 2j], level=3), res, res2)
    assert (fgb.decrypt(res), fgb.decrypt(res2)) == ([1], [2])


@pytest.mark.parametrize("targets", [("new", "new2"), ("op", "new2"), ("new", "op"), ("new", "new")], ids="-".join)
def test_two_output_form(fgb, io, targets):
    """One object for both results ends up with the imaginary parts, as when res1 is written first."""
    n = len(io.values(q.Ciphertext(fgb.ctx)))
    va = special_values(n, 2)
    op = ct_at(fgb, io, va, 5, rc=-1, log_slots=3)
    pick = {"new": q.Ciphertext(fgb.ctx), "new2": q.Ciphertext(fgb.ctx), "op": op}
    res1, res2 = pick[targets[0]], pick[targets[1]]
    fgb.eval.bootstrap(op, res1, res2)
    assert same_bits(io.values(res2), imag_parts(va))
    assert same_bits(io.values(res1), imag_parts(va) if res1 is res2 else real_parts(va))
    assert bookkeeping(res1) == bookkeeping(res2) == (12, -1, 3, q.DeviceType.CPU)


# Every aliasing of the four-argument form's outputs with its inputs, res2 = op1 included (the sequence would
# overwrite op1 before reading it), gives what separate objects give.
FOUR_ARGUMENT_TARGETS = [("new1", "new2"), ("op1", "op2"), ("op2", "op1"), ("op1", "new2"), ("new1", "op1"),
                         ("op2", "new2"), ("new1", "op2"), ("same-op", "new2"), ("new1", "same-op")]


@pytest.mark.parametrize("targets", FOUR_ARGUMENT_TARGETS, ids="-".join)
def test_four_argument_form_with_any_aliasing(fgb, io, targets):
    n = len(io.values(q.Ciphertext(fgb.ctx)))
    rng = np.random.default_rng(3)
    v1 = cplx(rng.standard_normal(n), np.zeros(n))
    v2 = v1 if "same-op" in targets else cplx(rng.standard_normal(n), np.zeros(n))
    op1 = ct_at(fgb, io, v1, 4, log_slots=4)
    op2 = op1 if "same-op" in targets else ct_at(fgb, io, v2, 3, log_slots=4)
    pick = {"new1": q.Ciphertext(fgb.ctx), "new2": q.Ciphertext(fgb.ctx), "op1": op1, "op2": op2, "same-op": op1}
    res1, res2 = pick[targets[0]], pick[targets[1]]
    fgb.eval.bootstrap(op1, op2, res1, res2)
    # res1 = Re(op1 + i op2) = op1 and res2 = Im(op1 + i op2) = op2 (exact: the products by 0 give zeros)
    assert same_bits(io.values(res1), v1) and same_bits(io.values(res2), v2)
    assert bookkeeping(res1) == bookkeeping(res2) == (12, 0, 4, q.DeviceType.CPU)


def test_four_argument_form_checks_add_first_and_writes_nothing(fgb, io, fresh_ctx):
    a, b = fgb.encrypt([1.0] * 4, level=5), fgb.encrypt([2.0] * 4, level=5)
    b.rescale_counter = 1
    res1, res2 = fgb.encrypt([5.0] * 4), fgb.encrypt([6.0] * 4)
    before = (io.values(res1), io.values(res2))
    with pytest.raises(ValueError) as err:
        fgb.eval.bootstrap(a, b, res1, res2)
    assert str(err.value) == "Two operands have different RescaleCounter"
    assert same_bits(io.values(res1), before[0]) and same_bits(io.values(res2), before[1])
    ctx = fresh_ctx(P.ST19)  # the add check comes before "The Parameter does not support bootstrap"
    ev = q.HomEvaluator(ctx, q.KeyPack(ctx))
    c1, c2 = q.Ciphertext(ctx), q.Ciphertext(ctx, 3)
    with pytest.raises(ValueError) as err:
        ev.bootstrap(c1, c2, q.Ciphertext(ctx), q.Ciphertext(ctx))
    assert str(err.value) == "Two operands have different logSlots"


# ---- front-end checks ----------------------------------------------------------------------------------------


def st19_calls():
    return [
        pytest.param(lambda ev, c, r: ev.bootstrap(c, r), id="bootstrap"),
        pytest.param(lambda ev, c, r: ev.bootstrap(c, r, True), id="complex"),
        pytest.param(lambda ev, c, r: ev.bootstrap(c, r, q.Ciphertext(c)), id="two-output"),
        pytest.param(lambda ev, c, r: ev.bootstrap(c, c, r, q.Ciphertext(c)), id="four-argument"),
        pytest.param(lambda ev, c, r: ev.bootstrap_extended(c, r), id="extended"),
    ]


@pytest.mark.parametrize("call", st19_calls())
def test_preset_without_bootstrapping(fresh_ctx, call):
    ctx = fresh_ctx(P.ST19)
    ev = q.HomEvaluator(ctx, q.KeyPack(ctx))
    res = q.Ciphertext(ctx)
    with pytest.raises(ValueError) as err:
        call(ev, q.Ciphertext(ctx), res)
    assert str(err.value) == "The Parameter does not support bootstrap"


def test_context_not_made_bootstrappable(fgb, fresh_ctx):
    ctx = fresh_ctx(P.FGb)  # same preset: the saved keys load into it
    ev = q.HomEvaluator(ctx, fgb.key_dir)
    res = q.Ciphertext(ctx)
    ev.bootstrap(q.Ciphertext(ctx, 0), res)  # a single slot needs no bootstrapping constants
    assert res.level == 12
    for log_slots in (3, 15):
        with pytest.raises(ValueError) as err:
            ev.bootstrap(q.Ciphertext(ctx, log_slots), res)
        assert str(err.value) == "Bootstrapping constants do not exist."


@pytest.mark.parametrize(("preset", "call", "level", "kind", "text"), [
    (P.FGb, lambda ev, c, r: ev.bootstrap(c, r), 2, RuntimeError, "[bootstrap] Level of ciphertext should be >= 3."),
    (P.FGb, lambda ev, c, r: ev.bootstrap(c, r, q.Ciphertext(c)), 0, RuntimeError,
     "[bootstrap] Level of ciphertext should be >= 3."),
    (P.FGb, lambda ev, c, r: ev.bootstrap_extended(c, r), 3, RuntimeError,
     "[bootstrapExtended] Level of ciphertext should be >= 4."),
    (P.FTa, lambda ev, c, r: ev.bootstrap_extended(c, r), 3, RuntimeError,
     "[bootstrapExtended] Level of ciphertext should be >= 4."),
    (P.FTa, lambda ev, c, r: ev.bootstrap_extended(c, r), 4, ValueError,
     "This parameter does not support extended bootstrap"),
    (P.FTb, lambda ev, c, r: ev.bootstrap_extended(c, r, True), 7, ValueError,
     "This parameter does not support extended bootstrap"),
])
def test_level_and_extended_checks_leave_the_result(boot_env, io, preset, call, level, kind, text):
    env = boot_env(preset)
    n = len(io.values(q.Ciphertext(env.ctx)))
    res = ct_at(env, io, special_values(n, 4), 1)
    with pytest.raises(kind) as err:
        call(env.eval, ct_at(env, io, np.ones(n), level), res)
    assert str(err.value) == text
    assert res.level == 1 and same_bits(io.values(res), special_values(n, 4))


def test_constants_are_checked_before_the_level(fgb, fresh_ctx):
    ctx = fresh_ctx(P.FGb)
    ev = q.HomEvaluator(ctx, fgb.key_dir)
    low = q.Ciphertext(ctx, 3)
    ev.level_down(low, 0, low)
    with pytest.raises(ValueError) as err:
        ev.bootstrap(low, q.Ciphertext(ctx))
    assert str(err.value) == "Bootstrapping constants do not exist."


# ---- keys -----------------------------------------------------------------------------------------------------


@pytest.fixture
def key_copy(fgb, tmp_path):
    """A private copy of the FGb key directory, free to tamper with."""
    copy = tmp_path / "keys"
    shutil.copytree(fgb.key_dir, copy)
    return copy


def test_missing_multiplication_key_after_writing(fgb, io, key_copy):
    os.remove(key_copy / "PK" / "MultKey.bin")
    ev = q.HomEvaluator(fgb.ctx, str(key_copy))
    va = special_values(len(io.values(q.Ciphertext(fgb.ctx))), 5)
    res = q.Ciphertext(fgb.ctx)
    with pytest.raises(RuntimeError) as err:
        ev.bootstrap(ct_at(fgb, io, va, 3), res)
    assert str(err.value) == "[bootstrap] no multiplication key"
    assert res.level == 12 and same_bits(io.values(res), real_parts(va))
    with pytest.raises(RuntimeError) as err:
        ev.bootstrap_extended(ct_at(fgb, io, va, 4), res, True)
    assert str(err.value) == "[bootstrap] no multiplication key"
    assert res.level == 12 and same_bits(io.values(res), va)


@pytest.mark.parametrize(("preset", "index"), [
    (P.FTa, 512), (P.FTa, 15872), (P.FTa, 28),
    (P.FGb, 1024), (P.FGb, 31744), (P.FGb, 32736), (P.FGb, 56),
    (P.FVa, 5120), (P.FVa, 64512), (P.FVa, 65504),
], ids=lambda v: getattr(v, "name", str(v)))
def test_missing_rotation_key(boot_env, io, tmp_path, preset, index):
    env = boot_env(preset)
    keys = tmp_path / "keys"
    shutil.copytree(env.key_dir, keys)
    os.remove(keys / "PK" / f"RotKey{index}.bin")
    ev = q.HomEvaluator(env.ctx, str(keys))
    va = special_values(len(io.values(q.Ciphertext(env.ctx))), 6)
    text = f"[bootstrap] no left rotation key for index {index}"
    res = q.Ciphertext(env.ctx)
    with pytest.raises(ValueError) as err:
        ev.bootstrap(ct_at(env, io, va, 3), res, True)
    assert str(err.value) == text
    assert res.level == LEVEL_AFTER[preset] and same_bits(io.values(res), va)  # written before the key check
    res1, res2 = ct_at(env, io, va, 2), ct_at(env, io, va, 2)
    with pytest.raises(ValueError) as err:
        ev.bootstrap(ct_at(env, io, va, 3), res1, res2)
    assert str(err.value) == text
    assert res1.level == res2.level == 2  # the two-output form checks the keys on its temporary first


@pytest.mark.parametrize("preset", list(LOG_DIMENSION), ids=lambda p: p.name)
def test_demanded_rotation_keys_in_order(boot_env, tmp_path, preset):
    """With only the multiplication key present, each bootstrap names the next missing index; putting that
    key file in place moves on to the next, until bootstrapping succeeds."""
    env = boot_env(preset)
    pk = tmp_path / "keys" / "PK"
    pk.mkdir(parents=True)
    shutil.copy(os.path.join(env.key_dir, "PK", "MultKey.bin"), pk)
    ev = q.HomEvaluator(env.ctx, str(tmp_path / "keys"))
    op, res = env.encrypt([1.0] * 4, level=3), q.Ciphertext(env.ctx)
    named = []
    while True:
        try:
            ev.bootstrap(op, res)
            break
        except ValueError as err:
            index = int(str(err).rsplit(" ", 1)[1])
            assert str(err) == f"[bootstrap] no left rotation key for index {index}"
            assert index not in named
            named.append(index)
            shutil.copy(os.path.join(env.key_dir, "PK", f"RotKey{index}.bin"), pk)
    assert named == DEMANDS[LOG_DIMENSION[preset]]
