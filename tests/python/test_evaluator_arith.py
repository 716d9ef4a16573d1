"""HomEvaluator: construction, the Python surface, and the arithmetic (negate, add, sub, mult, i_mult,
square, mult_without_rescale, integer_mult, rescale) with its level, counter, device and slot rules."""
import os
import types

import numpy as np
import pytest

import qeltasim as q
from evaluator_helpers import (ValueIO, cplx, f_add, f_const, f_gaussian, f_i_mult, f_mult, f_negate,
                               f_square, f_sub, message_values, same_bits, signatures, special_values)

P = q.ParameterPreset
SLOTS = 8192  # numFullSlots of SS7


@pytest.fixture(scope="module")
def env():
    """An SS7 context (chain length 8, so level 7) and an evaluator whose pack holds the multiplication key."""
    ctx = q.make_context(P.SS7)
    sk = q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_mult_key()
    pack = gen.keypack
    return types.SimpleNamespace(ctx=ctx, sk=sk, pack=pack, ev=q.HomEvaluator(ctx, pack))


@pytest.fixture
def io(tmp_path):
    return ValueIO(tmp_path)


def ct_of(env, io, values=None, level=None, rc=0, log_slots=None, gpu=False):
    """A ciphertext with the given full value vector and bookkeeping."""
    ct = q.Ciphertext(env.ctx) if log_slots is None else q.Ciphertext(env.ctx, log_slots)
    if values is not None:
        io.set_values(ct, values)
    if level is not None:
        env.ev.level_down(ct, level, ct)
    ct.rescale_counter = rc
    if gpu:
        ct.to_device()
    return ct


def pt_of(env, io, values, level=7, log_slots=13):
    pt = q.EnDecoder(env.ctx).encode(q.Message(log_slots), level)
    return io.set_values(pt, values)


def iphertext_values(env, io, it):
    ct = q.Ciphertext(env.ctx)
    env.ev.relinearize(it, ct)
    return io.values(ct)


def state(io, ct):
    """Everything observable of a ciphertext: its stored file bytes and its device."""
    path = io._path()
    ct.save(path)
    with open(path, "rb") as f:
        return f.read(), ct.device_type


# ---- construction and the Python surface ----------------------------------------------------------------------


def test_constructor_from_directory_loads_the_multiplication_key(tmp_path):
    ctx = q.make_context(P.SD3)
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    gen.gen_mult_key()
    gen.save(str(tmp_path))
    ev = q.HomEvaluator(ctx, str(tmp_path))
    os.remove(tmp_path / "PK" / "MultKey.bin")  # loaded already: relinearize needs no file any more
    ev.relinearize(q.Iphertext(ctx), q.Ciphertext(ctx))


def test_constructor_from_pack_loads_into_the_shared_pack(tmp_path):
    ctx = q.make_context(P.SD3)
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    gen.gen_mult_key()
    gen.save(str(tmp_path))
    pack = q.KeyPack(ctx, str(tmp_path))
    assert not pack.is_mult_key_loaded()
    q.HomEvaluator(ctx, pack)
    assert pack.is_mult_key_loaded()


def test_constructor_without_keys_is_no_error(tmp_path):
    ctx = q.make_context(P.SD3)
    (tmp_path / "PK").mkdir()
    q.HomEvaluator(ctx, str(tmp_path))
    q.HomEvaluator(ctx, q.KeyPack(ctx))


def test_constructor_passes_key_pack_errors_through(tmp_path):
    path = str(tmp_path / "absent")
    with pytest.raises(RuntimeError) as err:
        q.HomEvaluator(q.make_context(P.SD3), path)
    assert str(err.value) == "Cannot find path " + path


def test_constructor_docstrings():
    doc = q.HomEvaluator.__init__.__doc__
    assert "construct a homevaluator from context and key_dir_path" in doc
    assert "construct a homevaluator from context and keypack" in doc


METHOD_ORDER = [
    "negate", "add", "sub", "mult", "i_mult", "square", "left_rotate", "right_rotate", "conjugate",
    "mult_without_rescale", "integer_mult", "rot_sum", "left_rotate_reduce", "right_rotate_reduce", "kill_imag",
    "tensor", "relinearize", "rescale", "level_down", "level_down_one", "bootstrap", "bootstrap_extended",
    "min_level_for_bootstrap", "min_level_for_bootstrap_extended",
]

MESSAGE_CT_FORMS = [
    "op1: Message, cnst: complex, res: Message",
    "op1: Message, op2: Message, res: Message",
    "op1: Iphertext, op2: Iphertext, res: Iphertext",
    "op1: Ciphertext, cnst: complex, res: Ciphertext",
    "op1: Ciphertext, op2: Message, res: Ciphertext",
    "op1: Ciphertext, op2: Plaintext, res: Ciphertext",
    "op1: Ciphertext, op2: Ciphertext, res: Ciphertext",
]
UNARY = ["op: Message, res: Message", "op: Ciphertext, res: Ciphertext"]
ROTATE = ["op: Message, rot_idx: int, res: Message", "op: Ciphertext, rot_idx: int, res: Ciphertext"]
REDUCE = ["op: Message, idx_interval: int, num_summation: int, ctxt_out: Message",
          "op: Ciphertext, idx_interval: int, num_summation: int, ctxt_out: Ciphertext"]
SIGNATURES = {
    "negate": ["op: Message, res: Message", "op: Iphertext, res: Iphertext", "op: Ciphertext, res: Ciphertext"],
    "add": MESSAGE_CT_FORMS,
    "sub": MESSAGE_CT_FORMS,
    "mult": MESSAGE_CT_FORMS[:2] + MESSAGE_CT_FORMS[3:],
    "i_mult": UNARY,
    "square": UNARY,
    "left_rotate": ROTATE,
    "right_rotate": ROTATE,
    "conjugate": UNARY,
    "mult_without_rescale": ["op1: Ciphertext, cnst: complex, res: Ciphertext",
                             "op1: Ciphertext, op2: Plaintext, res: Ciphertext",
                             "op1: Ciphertext, op2: Ciphertext, res: Ciphertext"],
    "integer_mult": ["op: Ciphertext, cnst_integer: int, res: Ciphertext"],
    "rot_sum": ["op: list[Ciphertext], rot_idx: list[int], res: Ciphertext"],
    "left_rotate_reduce": REDUCE,
    "right_rotate_reduce": REDUCE,
    "kill_imag": ["op: Ciphertext, res: Ciphertext"],
    "tensor": ["op1: Ciphertext, op2: Ciphertext, res: Iphertext"],
    "relinearize": ["op: Iphertext, res: Ciphertext"],
    "rescale": ["op: Ciphertext"],
    "level_down": ["op: Ciphertext, target_level: int, res: Ciphertext"],
    "level_down_one": ["op: Ciphertext, res: Ciphertext"],
    "bootstrap": ["op: Ciphertext, res: Ciphertext, is_complex: bool = False",
                  "op: Ciphertext, res1: Ciphertext, res2: Ciphertext",
                  "op1: Ciphertext, op2: Ciphertext, res1: Ciphertext, res2: Ciphertext"],
    "bootstrap_extended": ["op: Ciphertext, res: Ciphertext, is_complex: bool = False"],
    "min_level_for_bootstrap": [""],
    "min_level_for_bootstrap_extended": [""],
}


def test_methods_registered_in_order():
    assert [name for name in vars(q.HomEvaluator) if not name.startswith("_")] == METHOD_ORDER


@pytest.mark.parametrize("name", METHOD_ORDER)
def test_overloads_in_table_order_with_their_parameter_names(name):
    method = getattr(q.HomEvaluator, name)
    assert signatures(method) == SIGNATURES[name]
    # No docstring besides the generated signatures.
    extra = [line for line in method.__doc__.splitlines()
             if line and not line.startswith((f"{name}(", "Overloaded function.")) and ". " + name + "(" not in line]
    assert extra == []


def test_keyword_calls(env, io):
    a = ct_of(env, io)
    res = q.Ciphertext(env.ctx)
    env.ev.add(op1=a, cnst=2 + 1j, res=res)
    env.ev.mult(op1=a, op2=a, res=res)
    env.ev.integer_mult(op=a, cnst_integer=3, res=res)
    env.ev.rescale(op=res)
    env.ev.level_down(op=a, target_level=2, res=res)
    assert res.level == 2


@pytest.mark.parametrize("call", [
    pytest.param(lambda ev, ct, res: ev.integer_mult(ct, -1, res), id="negative-integer"),
    pytest.param(lambda ev, ct, res: ev.integer_mult(ct, 1 << 64, res), id="integer-beyond-64-bits"),
    pytest.param(lambda ev, ct, res: ev.level_down(ct, -1, res), id="negative-level"),
    pytest.param(lambda ev, ct, res: ev.add(ct, "1", res), id="string-constant"),
])
def test_unconvertible_arguments_are_type_errors(env, io, call):
    with pytest.raises(TypeError):
        call(env.ev, ct_of(env, io), q.Ciphertext(env.ctx))


def test_constants_accept_int_float_and_complex(env, io):
    a = ct_of(env, io, special_values(SLOTS, 1))
    res = q.Ciphertext(env.ctx)
    for c in (3, 3.0, 3 + 0j):
        env.ev.add(a, c, res)
        assert same_bits(io.values(res), f_add(io.values(a), f_const(3)))


# ---- the level, rescale counter, logSlots and device summary ------------------------------------------------------


@pytest.fixture
def ops(env, io):
    """a: level 5, counter 1, logSlots 3; b: level 3, counter 1; b2: level 3, counter 2, logSlots 2;
    a5: level 5, counter 2, logSlots 1; p: plaintext at level 2, p5 at level 5 (logSlots 3); m: 8 values."""
    rng = np.random.default_rng(7)
    vals = cplx(rng.standard_normal(SLOTS), rng.standard_normal(SLOTS))
    return types.SimpleNamespace(
        a=ct_of(env, io, vals, level=5, rc=1, log_slots=3),
        b=ct_of(env, io, vals, level=3, rc=1, log_slots=3),
        b2=ct_of(env, io, vals, level=3, rc=2, log_slots=2),
        a5=ct_of(env, io, vals, level=5, rc=2, log_slots=1),
        p=pt_of(env, io, vals, level=2, log_slots=3),
        p5=pt_of(env, io, vals, level=5, log_slots=3),
        m=io.message(vals[:8]),
    )


def rescaled(ev, op, res):
    ev.integer_mult(op, 1, res)  # a full copy, device included
    ev.rescale(res)


SUMMARY = [  # (operation, level, rescale counter, logSlots) with a at level 5, counter 1, logSlots 3
    pytest.param(lambda ev, o, r: ev.negate(o.a, r), 5, 1, 3, id="negate"),
    pytest.param(lambda ev, o, r: ev.i_mult(o.a, r), 5, 1, 3, id="i_mult"),
    pytest.param(lambda ev, o, r: ev.integer_mult(o.a, 3, r), 5, 1, 3, id="integer_mult"),
    pytest.param(lambda ev, o, r: ev.add(o.a, 2 + 1j, r), 5, 1, 3, id="add-constant"),
    pytest.param(lambda ev, o, r: ev.sub(o.a, 2 + 1j, r), 5, 1, 3, id="sub-constant"),
    pytest.param(lambda ev, o, r: ev.add(o.a, o.m, r), 5, 1, 3, id="add-message"),
    pytest.param(lambda ev, o, r: ev.sub(o.a, o.m, r), 5, 1, 3, id="sub-message"),
    pytest.param(lambda ev, o, r: ev.add(o.a, o.p, r), 5, 1, 3, id="add-plaintext-lower-level"),
    pytest.param(lambda ev, o, r: ev.sub(o.a, o.p, r), 5, 1, 3, id="sub-plaintext-lower-level"),
    pytest.param(lambda ev, o, r: ev.add(o.a, o.b, r), 3, 1, 3, id="add-levels-5-3"),
    pytest.param(lambda ev, o, r: ev.sub(o.a, o.b2, r), 3, 1, 3, id="sub-unchecked-takes-op1"),
    pytest.param(lambda ev, o, r: ev.sub(o.b2, o.a, r), 3, 2, 2, id="sub-unchecked-takes-op1-reversed"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, 3, r), 5, 1, 3, id="mult-integer"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, 2 - 5j, r), 5, 1, 3, id="mult-gaussian-integer"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, 3 + 1e-9, r), 5, 1, 3, id="mult-within-1e-8"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, 0.5, r), 4, 1, 3, id="mult-0.5"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, 3.1, r), 4, 1, 3, id="mult-3.1"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, 1e-7, r), 4, 1, 3, id="mult-1e-7"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, o.m, r), 4, 1, 3, id="mult-message"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, o.p, r), 4, 1, 3, id="mult-plaintext-levels-not-compared"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, o.b2, r), 2, 3, 2, id="mult-lower-operand-second"),
    pytest.param(lambda ev, o, r: ev.mult(o.b2, o.a, r), 2, 3, 2, id="mult-lower-operand-first"),
    pytest.param(lambda ev, o, r: ev.mult(o.a, o.a5, r), 4, 3, 3, id="mult-equal-levels-op1-slots"),
    pytest.param(lambda ev, o, r: ev.square(o.a, r), 4, 2, 3, id="square"),
    pytest.param(lambda ev, o, r: ev.mult_without_rescale(o.a, 0.5, r), 5, 2, 3, id="mwr-constant"),
    pytest.param(lambda ev, o, r: ev.mult_without_rescale(o.a, o.p5, r), 5, 2, 3, id="mwr-plaintext"),
    pytest.param(lambda ev, o, r: ev.mult_without_rescale(o.a, o.a5, r), 5, 4, 3, id="mwr-ciphertexts"),
    pytest.param(lambda ev, o, r: rescaled(ev, o.a, r), 4, 0, 3, id="rescale"),
    pytest.param(lambda ev, o, r: rescaled(ev, o.a5, r), 4, 1, 1, id="rescale-counter-2"),
]


@pytest.mark.parametrize(("call", "level", "counter", "log_slots"), SUMMARY)
def test_level_counter_slots_and_device(env, ops, call, level, counter, log_slots):
    res = q.Ciphertext(env.ctx)
    res.to_device()  # every form gives res the device of its (first or lower) operand: CPU
    call(env.ev, ops, res)
    assert (res.level, res.rescale_counter, res.log_slots, res.device_type) == (level, counter, log_slots,
                                                                                q.DeviceType.CPU)


def test_rescale_may_make_the_counter_negative(env, io):
    ct = ct_of(env, io, level=2, rc=0)
    env.ev.rescale(ct)
    assert (ct.level, ct.rescale_counter) == (1, -1)


def test_mult_then_rescale_equals_mult_without_rescale_then_rescale(env, io):
    a = ct_of(env, io, special_values(SLOTS, 3), level=5)
    b = ct_of(env, io, special_values(SLOTS, 4), level=5)
    direct, staged = q.Ciphertext(env.ctx), q.Ciphertext(env.ctx)
    env.ev.mult(a, b, direct)
    env.ev.mult_without_rescale(a, b, staged)
    assert (staged.level, staged.rescale_counter) == (5, 1)
    env.ev.rescale(staged)
    assert state(io, direct) == state(io, staged)


# ---- errors ---------------------------------------------------------------------------------------------------------


@pytest.fixture
def bad(env, io):
    """Operands that break one rule each."""
    it3, it2 = q.Iphertext(env.ctx), q.Iphertext(env.ctx)
    c3, c2 = ct_of(env, io, level=3), ct_of(env, io, level=2)
    env.ev.tensor(c3, c3, it3)
    env.ev.tensor(c2, c2, it2)
    it3b = q.Iphertext(env.ctx)
    env.ev.tensor(c3, c3, it3b)
    it3b.rescale_counter = 5
    return types.SimpleNamespace(
        c=ct_of(env, io, level=3), c0=ct_of(env, io, level=0), c2=c2, slots3=ct_of(env, io, log_slots=3, level=3),
        rc1=ct_of(env, io, rc=1, level=3), p=pt_of(env, io, np.zeros(SLOTS), level=3),
        p2=pt_of(env, io, np.zeros(SLOTS), level=2), p_slots3=pt_of(env, io, np.zeros(SLOTS), level=3, log_slots=3),
        it3=it3, it2=it2, it3b=it3b, it_res=q.Iphertext(env.ctx), m4=io.message(np.ones(4)), m_empty=q.Message(),
        m_long=q.Message(14), m_slots=io.message(np.ones(SLOTS)),
    )


LOG_SLOTS = "Two operands have different logSlots"
ERRORS = [
    pytest.param(lambda ev, b, r: ev.add(b.c, b.slots3, r), ValueError, LOG_SLOTS, id="add-logslots"),
    pytest.param(lambda ev, b, r: ev.add(b.c, b.rc1, r), ValueError, "Two operands have different RescaleCounter",
                 id="add-counter"),
    pytest.param(lambda ev, b, r: ev.add(b.it3, b.it2, b.it_res), RuntimeError,
                 "[add] Two Iphertexts must have the same level.", id="add-iphertext-levels"),
    pytest.param(lambda ev, b, r: ev.sub(b.it3, b.it2, b.it_res), RuntimeError,
                 "[sub] Two Iphertexts must have the same level.", id="sub-iphertext-levels"),
    pytest.param(lambda ev, b, r: ev.sub(b.it3, b.it3b, b.it_res), ValueError, "Two operands have different RescaleCounter",
                 id="sub-iphertext-counter"),
    pytest.param(lambda ev, b, r: ev.add(b.c, b.p_slots3, r), ValueError, LOG_SLOTS, id="add-plaintext-slots"),
    pytest.param(lambda ev, b, r: ev.sub(b.c, b.p_slots3, r), ValueError, LOG_SLOTS, id="sub-plaintext-slots"),
    pytest.param(lambda ev, b, r: ev.add(b.slots3, b.m4, r), ValueError, LOG_SLOTS, id="add-message-slots"),
    pytest.param(lambda ev, b, r: ev.sub(b.c, b.m_empty, r), ValueError, LOG_SLOTS, id="sub-empty-message"),
    pytest.param(lambda ev, b, r: ev.mult(b.c0, 2.0, r), ValueError, "[mult] The level of ciphertext is zero",
                 id="mult-constant-level-0"),
    pytest.param(lambda ev, b, r: ev.mult(b.c0, 0.5, r), ValueError, "[mult] The level of ciphertext is zero",
                 id="mult-non-integer-level-0"),
    pytest.param(lambda ev, b, r: ev.mult(b.c0, b.m_slots, r), ValueError, "[mult] The level of ciphertext is zero",
                 id="mult-message-level-0"),
    pytest.param(lambda ev, b, r: ev.mult(b.c0, b.p, r), ValueError, "[mult] The level of ciphertext is zero",
                 id="mult-plaintext-level-0"),
    pytest.param(lambda ev, b, r: ev.mult(b.c0, b.c, r), RuntimeError, "[mult] level of Ciphertext is zero.",
                 id="mult-first-level-0"),
    pytest.param(lambda ev, b, r: ev.mult(b.c, b.c0, r), RuntimeError, "[mult] level of Ciphertext is zero.",
                 id="mult-second-level-0"),
    pytest.param(lambda ev, b, r: ev.mult(b.c, b.m_long, r), ValueError, "[Encode] Message size is too large.",
                 id="mult-message-too-long"),
    pytest.param(lambda ev, b, r: ev.mult(b.c, b.p_slots3, r), ValueError, LOG_SLOTS, id="mult-plaintext-slots"),
    pytest.param(lambda ev, b, r: ev.mult(b.c, b.m4, r), ValueError, LOG_SLOTS, id="mult-message-slots"),
    pytest.param(lambda ev, b, r: ev.square(b.c0, r), RuntimeError, "[square] level of ciphertext is zero.",
                 id="square-level-0"),
    pytest.param(lambda ev, b, r: ev.mult_without_rescale(b.c, b.c2, r), RuntimeError,
                 "[multWithoutRescale] different level", id="mwr-levels"),
    pytest.param(lambda ev, b, r: ev.mult_without_rescale(b.c, b.p2, r), RuntimeError,
                 "[multWithoutRescale] different level", id="mwr-plaintext-level"),
    pytest.param(lambda ev, b, r: ev.mult_without_rescale(b.c0, b.c0, r), ValueError,
                 "[multWithoutRescale] The level of ciphertext is zero", id="mwr-level-0"),
    pytest.param(lambda ev, b, r: ev.mult_without_rescale(b.c0, 0.5, r), ValueError,
                 "[multWithoutRescale] The level of ciphertext is zero", id="mwr-constant-level-0"),
    pytest.param(lambda ev, b, r: ev.mult_without_rescale(b.c, b.p_slots3, r), ValueError, LOG_SLOTS,
                 id="mwr-plaintext-slots"),
    pytest.param(lambda ev, b, r: ev.rescale(b.c0), RuntimeError, "Cannot rescale a ciphertext with level 0",
                 id="rescale-level-0"),
]


@pytest.mark.parametrize(("call", "kind", "text"), ERRORS)
def test_errors_leave_the_result_untouched(env, io, bad, call, kind, text):
    res = ct_of(env, io, special_values(SLOTS, 9), level=6)
    before = state(io, res)
    with pytest.raises(kind) as err:
        call(env.ev, bad, res)
    assert str(err.value) == text
    assert state(io, res) == before


def test_sub_checks_neither_logslots_nor_counters(env, io, bad):
    res = q.Ciphertext(env.ctx)
    env.ev.sub(bad.c, bad.slots3, res)
    env.ev.sub(bad.c, bad.rc1, res)
    assert (res.log_slots, res.rescale_counter) == (13, 0)


def test_constant_and_message_forms_accept_level_zero(env, io, bad):
    res = q.Ciphertext(env.ctx)
    for call in (lambda: env.ev.add(bad.c0, 1.0, res), lambda: env.ev.sub(bad.c0, bad.m_slots, res),
                 lambda: env.ev.integer_mult(bad.c0, 5, res), lambda: env.ev.negate(bad.c0, res),
                 lambda: env.ev.i_mult(bad.c0, res)):
        call()
        assert res.level == 0


DEVICE_CHECKED = [
    pytest.param(lambda ev, x, y, r: ev.add(x, y, r), id="add"),
    pytest.param(lambda ev, x, y, r: ev.sub(x, y, r), id="sub"),
    pytest.param(lambda ev, x, y, r: ev.mult(x, y, r), id="mult"),
    pytest.param(lambda ev, x, y, r: ev.mult_without_rescale(x, y, r), id="mult_without_rescale"),
]


@pytest.mark.parametrize("call", DEVICE_CHECKED)
def test_device_check_comes_after_values_and_level(env, io, call):
    a = ct_of(env, io, special_values(SLOTS, 11), level=4)
    g = ct_of(env, io, special_values(SLOTS, 12), level=4, gpu=True)
    expected, res = q.Ciphertext(env.ctx), ct_of(env, io, level=1)
    call(env.ev, a, ct_of(env, io, special_values(SLOTS, 12), level=4), expected)
    with pytest.raises(RuntimeError) as err:
        call(env.ev, a, g, res)
    assert str(err.value) == "Operands have different device types."
    assert same_bits(io.values(res), io.values(expected))
    assert res.level == 4


def test_device_check_with_a_plaintext(env, io):
    a = ct_of(env, io, level=4, gpu=True)
    p = pt_of(env, io, np.ones(SLOTS), level=4)
    for call in (env.ev.add, env.ev.sub, env.ev.mult, env.ev.mult_without_rescale):
        with pytest.raises(RuntimeError) as err:
            call(a, p, q.Ciphertext(env.ctx))
        assert str(err.value) == "Operands have different device types."


def test_device_of_results(env, io):
    g = ct_of(env, io, level=4, gpu=True)
    res = q.Ciphertext(env.ctx)
    env.ev.add(g, g, res)
    assert res.device_type == q.DeviceType.GPU
    msg = io.message(np.ones(SLOTS))
    for call in (env.ev.add, env.ev.sub, env.ev.mult):  # the message takes the ciphertext's device
        out = q.Ciphertext(env.ctx)
        call(g, msg, out)
        assert out.device_type == q.DeviceType.GPU
    out = q.Ciphertext(env.ctx)
    env.ev.mult(g, 0.5, out)
    assert out.device_type == q.DeviceType.GPU


def test_iphertext_device_check(env, io):
    a, g = ct_of(env, io, level=4), ct_of(env, io, level=4, gpu=True)
    ia, ig = q.Iphertext(env.ctx), q.Iphertext(env.ctx)
    env.ev.tensor(a, a, ia)
    env.ev.tensor(g, g, ig)
    with pytest.raises(RuntimeError) as err:
        env.ev.add(ia, ig, q.Iphertext(env.ctx))
    assert str(err.value) == "Operands have different device types."


# ---- slot formulas, bit for bit, in place and separate ------------------------------------------------------


# (call on ciphertexts x, y at level 6 and 4, reference on their values a, b)
CT_FORMULAS = [
    pytest.param(lambda ev, x, y, r: ev.negate(x, r), lambda a, b: f_negate(a), id="negate"),
    pytest.param(lambda ev, x, y, r: ev.i_mult(x, r), lambda a, b: f_i_mult(a), id="i_mult"),
    pytest.param(lambda ev, x, y, r: ev.square(x, r), lambda a, b: f_square(a), id="square"),
    pytest.param(lambda ev, x, y, r: ev.add(x, y, r), f_add, id="add"),
    pytest.param(lambda ev, x, y, r: ev.sub(x, y, r), f_sub, id="sub"),
    # The lower operand (y) comes first.
    pytest.param(lambda ev, x, y, r: ev.mult(x, y, r), lambda a, b: f_mult(b, a), id="mult-levels-6-4"),
    pytest.param(lambda ev, x, y, r: ev.mult(y, x, r), lambda a, b: f_mult(b, a), id="mult-levels-4-6"),
    pytest.param(lambda ev, x, y, r: ev.add(x, 1.5 - 2j, r), lambda a, b: f_add(a, f_const(1.5 - 2j)),
                 id="add-constant"),
    pytest.param(lambda ev, x, y, r: ev.sub(x, complex(-0.0, -0.0), r),
                 lambda a, b: f_sub(a, f_const(complex(-0.0, -0.0))), id="sub-negative-zero"),
    pytest.param(lambda ev, x, y, r: ev.mult(x, 0.5 + 0.25j, r), lambda a, b: f_mult(a, f_const(0.5 + 0.25j)),
                 id="mult-constant"),
    pytest.param(lambda ev, x, y, r: ev.mult_without_rescale(x, 3.5, r), lambda a, b: f_mult(a, f_const(3.5)),
                 id="mwr-constant"),
    pytest.param(lambda ev, x, y, r: ev.integer_mult(x, 7, r), lambda a, b: f_mult(a, f_const(7)),
                 id="integer_mult"),
    pytest.param(lambda ev, x, y, r: ev.integer_mult(x, 0, r), lambda a, b: f_mult(a, f_const(0)),
                 id="integer_mult-0"),
    pytest.param(lambda ev, x, y, r: ev.integer_mult(x, 1, r), lambda a, b: a, id="integer_mult-1-copies"),
    pytest.param(lambda ev, x, y, r: ev.integer_mult(x, (1 << 64) - 1, r), lambda a, b: f_mult(a, f_const(2.0**64)),
                 id="integer_mult-nearest-double"),
]
GAUSSIAN = [3, -4, 1, -1, 0, 2 - 5j, 1j, -1j, 2 + 3j, -3 - 1j, 3 + 1e-9, -2.0000000049 + 0.000000004j, 2.0**70,
            -0.0]


@pytest.mark.parametrize(("call", "ref"), CT_FORMULAS +
                         [pytest.param(lambda ev, x, y, r, z=z: ev.mult(x, z, r),
                                       lambda a, b, z=z: f_gaussian(a, z), id=f"mult-gaussian-{z}")
                          for z in GAUSSIAN])
def test_ciphertext_formulas_bit_exact_in_place_too(env, io, call, ref):
    va, vb = special_values(SLOTS, 21), special_values(SLOTS, 22)
    expected = ref(va, vb)
    results = []
    for target in ("separate", "op1", "op2"):
        x, y = ct_of(env, io, va, level=6), ct_of(env, io, vb, level=4)
        res = {"separate": q.Ciphertext(env.ctx), "op1": x, "op2": y}[target]
        call(env.ev, x, y, res)
        assert same_bits(io.values(res), expected), target
        results.append((res.level, res.rescale_counter, res.log_slots, res.device_type))
    assert results[0] == results[1] == results[2]


def test_non_finite_constants_are_never_integers(env, io):
    va = special_values(SLOTS, 23)
    for z in (complex(np.inf, 0), complex(np.nan, 0), complex(2, np.inf), complex(0, np.nan), complex(-np.inf, 1)):
        res = q.Ciphertext(env.ctx)
        env.ev.mult(ct_of(env, io, va, level=6), z, res)
        assert res.level == 5
        assert same_bits(io.values(res), f_mult(va, f_const(z)))


def test_negate_flips_sign_bits(env, io):
    vals = cplx(np.array([0.0, np.nan, -np.nan, np.inf]), np.array([-0.0, 1.0, np.nan, -np.inf]))
    res = q.Ciphertext(env.ctx)
    env.ev.negate(io.set_values(q.Ciphertext(env.ctx), vals), res)
    got = io.values(res).view(np.int64)
    assert np.array_equal(got, vals.view(np.int64) ^ np.int64(-0x8000000000000000))


def test_mult_by_two_plus_three_i_in_place(env, io):
    va = special_values(SLOTS, 24)
    x = ct_of(env, io, va, level=5)
    env.ev.mult(x, 2 + 3j, x)
    two, three = f_mult(va, f_const(2)), f_i_mult(f_mult(va, f_const(3)))
    assert same_bits(io.values(x), f_add(two, three))
    assert x.level == 5


def test_ciphertext_with_plaintext_and_message(env, io):
    va, vb = special_values(SLOTS, 25), special_values(SLOTS, 26)
    short = special_values(8, 27)
    spread = np.tile(short, SLOTS // 8)
    for name, call, ref in [("add", env.ev.add, f_add), ("sub", env.ev.sub, f_sub), ("mult", env.ev.mult, f_mult),
                            ("mwr", env.ev.mult_without_rescale, f_mult)]:
        for res_is_op in (False, True):
            x = ct_of(env, io, va, level=5, log_slots=13)
            res = x if res_is_op else q.Ciphertext(env.ctx)
            call(x, pt_of(env, io, vb, level=5), res)
            assert same_bits(io.values(res), ref(va, vb)), name
            if name != "mwr":
                x = ct_of(env, io, va, level=5, log_slots=3)
                res = x if res_is_op else q.Ciphertext(env.ctx)
                call(x, io.message(short), res)
                assert same_bits(io.values(res), ref(va, spread)), name


def test_message_not_a_power_of_two_is_spread_with_zeros(env, io):
    va = special_values(SLOTS, 28)
    msg = io.message(np.arange(1, 13))  # 12 values: floor(log2) 3, 682 whole copies, 8 zeros
    spread = np.zeros(SLOTS, dtype=complex)
    spread[:SLOTS // 12 * 12] = np.tile(np.arange(1, 13), SLOTS // 12)
    res = q.Ciphertext(env.ctx)
    env.ev.add(ct_of(env, io, va, log_slots=3), msg, res)
    assert same_bits(io.values(res), f_add(va, spread))


def test_iphertext_forms(env, io):
    va, vb, vc = (special_values(SLOTS, s) for s in (31, 32, 33))
    x, y, z = (ct_of(env, io, v, level=4) for v in (va, vb, vc))
    i1, i2 = q.Iphertext(env.ctx), q.Iphertext(env.ctx)
    env.ev.tensor(x, y, i1)
    env.ev.tensor(y, z, i2)
    p1, p2 = f_mult(va, vb), f_mult(vb, vc)
    for call, ref in ((env.ev.add, f_add), (env.ev.sub, f_sub)):
        separate, in_place = q.Iphertext(env.ctx), q.Iphertext(i1)
        call(i1, i2, separate)
        call(in_place, i2, in_place)
        for res in (separate, in_place):
            assert same_bits(iphertext_values(env, io, res), ref(p1, p2))
            assert (res.level, res.rescale_counter) == (4, 1)
    res = q.Iphertext(env.ctx)
    env.ev.negate(i1, res)
    env.ev.negate(i1, i1)
    assert same_bits(iphertext_values(env, io, res), f_negate(p1))
    assert same_bits(iphertext_values(env, io, i1), f_negate(p1))


MESSAGE_FORMULAS = [
    pytest.param(lambda ev, x, y, r: ev.negate(x, r), lambda a, b: f_negate(a), id="negate"),
    pytest.param(lambda ev, x, y, r: ev.i_mult(x, r), lambda a, b: f_i_mult(a), id="i_mult"),
    pytest.param(lambda ev, x, y, r: ev.square(x, r), lambda a, b: f_square(a), id="square"),
    pytest.param(lambda ev, x, y, r: ev.add(x, y, r), f_add, id="add"),
    pytest.param(lambda ev, x, y, r: ev.sub(x, y, r), f_sub, id="sub"),
    pytest.param(lambda ev, x, y, r: ev.mult(x, y, r), f_mult, id="mult"),
    pytest.param(lambda ev, x, y, r: ev.add(x, -1.5j, r), lambda a, b: f_add(a, f_const(-1.5j)), id="add-constant"),
    pytest.param(lambda ev, x, y, r: ev.sub(x, 2, r), lambda a, b: f_sub(a, f_const(2)), id="sub-constant"),
    pytest.param(lambda ev, x, y, r: ev.mult(x, 3, r), lambda a, b: f_mult(a, f_const(3)), id="mult-constant"),
]


@pytest.mark.parametrize(("call", "ref"), MESSAGE_FORMULAS)
@pytest.mark.parametrize("length", [1, 12, 300])
def test_message_formulas_bit_exact_in_place_too(env, io, call, ref, length):
    va, vb = special_values(length, 41), special_values(length, 42)
    for target in ("separate", "op1", "op2"):
        x, y = io.message(va), io.message(vb)
        res = {"separate": q.Message(), "op1": x, "op2": y}[target]
        call(env.ev, x, y, res)
        assert same_bits(message_values(res), ref(va, vb)), target


@pytest.mark.parametrize(("n1", "n2"), [(8, 4), (5, 6), (0, 0), (0, 1), (1, 0)])
@pytest.mark.parametrize("name", ["add", "sub", "mult"])
def test_messages_of_different_or_no_length_are_refused(env, io, name, n1, n2):
    res = io.message(np.ones(3))
    with pytest.raises(ValueError) as err:
        getattr(env.ev, name)(io.message(np.ones(n1)), io.message(np.ones(n2)), res)
    assert str(err.value) == LOG_SLOTS
    assert len(res) == 3


def test_single_message_forms_take_an_empty_message(env):
    res = q.Message(2)
    env.ev.add(q.Message(), 1.0, res)
    assert len(res) == 0


def test_result_takes_the_length_of_the_first_operand(env, io):
    va = special_values(64, 51)
    x = io.set_values(q.Ciphertext(env.ctx), va)  # a tile-sized vector from a file
    res = q.Ciphertext(env.ctx)  # full length at first
    env.ev.mult(x, x, res)
    assert same_bits(io.values(res), f_mult(va, va))
    env.ev.add(res, 2.0, res)
    env.ev.negate(x, x)
    assert len(io.values(res)) == 64 and same_bits(io.values(x), f_negate(va))


@pytest.mark.parametrize("length", [100, SLOTS])
def test_value_vectors_of_different_lengths_are_refused(env, io, length):
    x = io.set_values(q.Ciphertext(env.ctx), np.ones(64))
    y = io.set_values(q.Ciphertext(env.ctx), np.ones(length))
    res = q.Ciphertext(env.ctx)
    for call in (env.ev.add, env.ev.sub, env.ev.mult):
        with pytest.raises(ValueError) as err:
            call(x, y, res)
        assert str(err.value) == LOG_SLOTS
    assert len(io.values(res)) == SLOTS


def test_integer_mult_by_one_is_an_exact_copy(env, io):
    src = ct_of(env, io, special_values(SLOTS, 52), level=2, rc=-3, log_slots=5)
    res = q.Ciphertext(env.ctx)
    env.ev.integer_mult(src, 1, res)
    assert state(io, res) == state(io, src)
