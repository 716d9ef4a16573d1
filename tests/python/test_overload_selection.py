"""Which overload a HomEvaluator call selects. Calls of the module's objects alone take a quicker entry (the first
overload whose classes match); everything else takes pybind11's full resolution, beside the quick refusals of the
operand classes: Python subclasses, numbers and objects that convert to complex, keyword calls, None and objects
of no bound class. Both ways must select the same overload and raise the same errors."""
import os
import tempfile

import numpy as np
import pytest

import qeltasim as q

P = q.ParameterPreset


class CiphertextSub(q.Ciphertext):
    pass


class MessageSub(q.Message):
    pass


class AsComplex:
    def __complex__(self):
        return 2 + 1j


class AsFloat:
    def __float__(self):
        return 2.0


class AsIndex:
    def __index__(self):
        return 2


class KeywordName(str):
    """A keyword name that is a str subclass (never interned)."""


@pytest.fixture(scope="module")
def w():
    class W:
        ctx = q.make_context(P.SD3)
        ev = q.HomEvaluator(ctx, q.KeyPack(ctx))
        enc = q.Encryptor(ctx)
        sk = q.SecretKey(ctx)
        dec = q.Decryptor(ctx)

        def ct(self, value, cls=q.Ciphertext):
            ct = cls(self.ctx)
            self.enc.encrypt(q.Message(0, value), self.sk, ct)
            return ct

        def value(self, ct):
            msg = q.Message()
            self.dec.decrypt(ct, self.sk, msg)
            return msg[0]

    return W()


# (call, expected slot value, expected level change): the level tells a constant product (no level when the
# constant is a Gaussian integer) from a ciphertext product (one level).
SELECTED = [
    pytest.param(lambda w, r: w.ev.add(w.ct(1.5, CiphertextSub), w.ct(2.0), r), 3.5, 0, id="subclass-op1"),
    pytest.param(lambda w, r: w.ev.add(w.ct(1.5), w.ct(2.0, CiphertextSub), r), 3.5, 0, id="subclass-op2"),
    pytest.param(lambda w, r: w.ev.mult(w.ct(1.5), w.ct(2.0), r), 3.0, -1, id="ciphertexts"),
    pytest.param(lambda w, r: w.ev.mult(w.ct(1.5), 2, r), 3.0, 0, id="int"),
    pytest.param(lambda w, r: w.ev.mult(w.ct(1.5), 2.0, r), 3.0, 0, id="float"),
    pytest.param(lambda w, r: w.ev.mult(w.ct(1.5), AsComplex(), r), 3.0 + 1.5j, 0, id="__complex__"),
    pytest.param(lambda w, r: w.ev.mult(w.ct(1.5), AsFloat(), r), 3.0, 0, id="__float__"),
    pytest.param(lambda w, r: w.ev.mult(w.ct(1.5), AsIndex(), r), 3.0, 0, id="__index__"),
    pytest.param(lambda w, r: w.ev.add(w.ct(1.5), MessageSub(0, 2.0), r), 3.5, 0, id="message-subclass"),
    pytest.param(lambda w, r: w.ev.add(op1=w.ct(1.5), op2=w.ct(2.0), res=r), 3.5, 0, id="keywords"),
    pytest.param(lambda w, r: w.ev.add(w.ct(1.5), cnst=2.0, res=r), 3.5, 0, id="keyword-constant"),
    pytest.param(lambda w, r: w.ev.mult(w.ct(1.5), op2=w.ct(2.0), res=r), 3.0, -1, id="keyword-ciphertext"),
]


@pytest.mark.parametrize(("call", "value", "levels"), SELECTED)
def test_each_call_selects_its_overload(w, call, value, levels):
    res = CiphertextSub(w.ctx)
    call(w, res)
    assert w.value(res) == value
    assert res.level == w.ct(0.0).level + levels


REFUSED = [
    pytest.param(lambda w, r: w.ev.add(w.ct(1.0), None, r), id="None"),
    pytest.param(lambda w, r: w.ev.add(w.ct(1.0), "2", r), id="str"),
    pytest.param(lambda w, r: w.ev.add(w.ct(1.0), q.Iphertext(w.ctx), r), id="iphertext-with-ciphertext"),
    pytest.param(lambda w, r: w.ev.add(w.ct(1.0), w.ct(2.0), q.Message()), id="message-result"),
    pytest.param(lambda w, r: w.ev.add(w.ctx, w.ct(2.0), r), id="context"),
    pytest.param(lambda w, r: w.ev.add(op1=w.ct(1.0), op2=2.0, res=r), id="keyword-op2-constant"),
    pytest.param(lambda w, r: w.ev.negate(P.SD3, r), id="enumeration"),
    pytest.param(lambda w, r: w.ev.add(w.ct(1.0), w.ct(2.0), r, op1=w.ct(1.0)), id="keyword-also-positional"),
    pytest.param(lambda w, r: w.ev.negate(op=w.ct(1.0), res=r, extra=w.ct(1.0)), id="unknown-keyword"),
    pytest.param(lambda w, r: w.ev.negate(w.ct(1.0), res=r, self=w.ev), id="self-by-keyword"),
]


@pytest.mark.parametrize("call", REFUSED)
def test_nothing_matching_is_a_type_error_listing_the_overloads(w, call):
    res = q.Ciphertext(w.ctx)
    with pytest.raises(TypeError) as err:
        call(w, res)
    assert "incompatible function arguments. The following argument types are supported:" in str(err.value)


# Calls of objects alone, by position or by keyword, take the quicker entry into the overloads; a result object
# of a Python subclass sends the same call through pybind11's own resolution. All must select the same overload
# and raise the same errors.
def state(w, ct):
    """Everything observable: the saved file (values and bookkeeping) and the device."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "ct.bin")
        ct.save(path)
        with open(path, "rb") as f:
            return f.read(), ct.device_type


SAME_BOTH_WAYS = [
    pytest.param(lambda w, a, b, r, kw: w.ev.add(a, b, res=r) if kw else w.ev.add(a, b, r), id="add"),
    pytest.param(lambda w, a, b, r, kw: w.ev.sub(a, b, res=r) if kw else w.ev.sub(a, b, r), id="sub"),
    pytest.param(lambda w, a, b, r, kw: w.ev.mult(a, b, res=r) if kw else w.ev.mult(a, b, r), id="mult"),
    pytest.param(lambda w, a, b, r, kw: w.ev.mult_without_rescale(a, b, res=r) if kw
                 else w.ev.mult_without_rescale(a, b, r), id="mult_without_rescale"),
    pytest.param(lambda w, a, b, r, kw: w.ev.negate(a, res=r) if kw else w.ev.negate(a, r), id="negate"),
    pytest.param(lambda w, a, b, r, kw: w.ev.square(a, res=r) if kw else w.ev.square(a, r), id="square"),
    pytest.param(lambda w, a, b, r, kw: w.ev.i_mult(a, res=r) if kw else w.ev.i_mult(a, r), id="i_mult"),
    # A float constant takes the quicker entry too.
    pytest.param(lambda w, a, b, r, kw: w.ev.add(a, 0.5, res=r) if kw else w.ev.add(a, 0.5, r), id="add-float"),
    pytest.param(lambda w, a, b, r, kw: w.ev.sub(a, -0.0, res=r) if kw else w.ev.sub(a, -0.0, r), id="sub-float"),
    pytest.param(lambda w, a, b, r, kw: w.ev.mult(a, 1e300, res=r) if kw else w.ev.mult(a, 1e300, r),
                 id="mult-float"),
    pytest.param(lambda w, a, b, r, kw: w.ev.mult(a, float("nan"), res=r) if kw else w.ev.mult(a, float("nan"), r),
                 id="mult-nan"),
]

# (how op1 and op2 are made): plain, with counters that add refuses, at level 0, on different devices.
PAIRS = [
    pytest.param(lambda w: (w.ct(1.5), w.ct(-2.0)), id="plain"),
    pytest.param(lambda w: (w.ct(1.5), counter(w.ct(-2.0), 1)), id="counters-differ"),
    pytest.param(lambda w: (at_level(w, w.ct(1.5), 0), w.ct(-2.0)), id="level-0"),
    pytest.param(lambda w: (gpu(w.ct(1.5)), w.ct(-2.0)), id="devices-differ"),
]


def counter(ct, rc):
    ct.rescale_counter = rc
    return ct


def at_level(w, ct, level):
    w.ev.level_down(ct, level, ct)
    return ct


def gpu(ct):
    ct.to_device()
    return ct


@pytest.mark.parametrize("call", SAME_BOTH_WAYS)
@pytest.mark.parametrize("pair", PAIRS)
def test_the_quick_entry_selects_what_pybind11_selects(w, call, pair):
    outcomes = []
    for keyword, cls in ((False, q.Ciphertext), (True, q.Ciphertext), (False, CiphertextSub)):
        a, b = pair(w)
        res = cls(w.ctx)
        try:
            call(w, a, b, res, keyword)
            outcomes.append(("ok", state(w, res)))
        except Exception as e:  # noqa: BLE001 - the kind and text are what is compared
            outcomes.append((type(e).__name__, str(e), state(w, res)))
    assert outcomes[0] == outcomes[1] == outcomes[2]


def test_a_wrong_count_of_objects_is_a_type_error(w):
    with pytest.raises(TypeError) as err:
        w.ev.negate(w.ct(1.0))
    assert str(err.value).startswith("negate(): incompatible function arguments.")


def test_bootstrap_of_objects_alone_and_with_its_default(tmp_path):
    ctx = q.make_context(P.FGb)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_common_keys()
    ev = q.HomEvaluator(ctx, gen.keypack)
    ct, re, im = q.Ciphertext(ctx), q.Ciphertext(ctx), q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(q.Message(0, 1 + 2j), sk, ct)
    ev.bootstrap(ct, re, im)  # three ciphertexts: the two-output form, not is_complex
    out = q.Message()
    q.Decryptor(ctx).decrypt(re, sk, out)
    assert out[0] == 1
    q.Decryptor(ctx).decrypt(im, sk, out)
    assert out[0] == 2
    ev.bootstrap(ct, re)  # the default is_complex=False
    q.Decryptor(ctx).decrypt(re, sk, out)
    assert out[0] == 1


@pytest.fixture(scope="module")
def fgb():
    class F:
        ctx = q.make_context(P.FGb)
        q.make_bootstrappable(ctx)
        sk = q.SecretKey(ctx)
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()
        ev = q.HomEvaluator(ctx, gen.keypack)

        def ct(self, value):
            ct = q.Ciphertext(self.ctx, 0)
            q.Encryptor(self.ctx).encrypt(q.Message(0, value), self.sk, ct)
            return ct

    return F()


# Bools go the quicker way too (True and False, as given or as a default), except where pybind11's rules need
# it: a bool given to an integer parameter converts there without conversions allowed.
BOOL_CALLS = [
    pytest.param(lambda f, a, b, r1, r2: f.ev.bootstrap(a, r1), id="default"),
    pytest.param(lambda f, a, b, r1, r2: f.ev.bootstrap(a, r1, True), id="true"),
    pytest.param(lambda f, a, b, r1, r2: f.ev.bootstrap(a, r1, False), id="false"),
    pytest.param(lambda f, a, b, r1, r2: f.ev.bootstrap(a, res=r1, is_complex=True), id="keyword-true"),
    pytest.param(lambda f, a, b, r1, r2: f.ev.bootstrap(a, r1, r2), id="two-outputs"),
    pytest.param(lambda f, a, b, r1, r2: f.ev.bootstrap(a, b, r1, r2), id="four-arguments"),
    pytest.param(lambda f, a, b, r1, r2: f.ev.left_rotate(a, True, r1), id="bool-as-index"),
    pytest.param(lambda f, a, b, r1, r2: f.ev.bootstrap(a, r1, 1), id="int-for-bool"),
]


@pytest.mark.parametrize("call", BOOL_CALLS)
def test_bool_arguments_select_what_pybind11_selects(fgb, call):
    outcomes = []
    for cls in (q.Ciphertext, CiphertextSub):
        a, b = fgb.ct(1 + 2j), fgb.ct(3.0)
        r1, r2 = cls(fgb.ctx), q.Ciphertext(fgb.ctx)
        try:
            call(fgb, a, b, r1, r2)
            outcomes.append(("ok", state(fgb, r1), state(fgb, r2)))
        except Exception as e:  # noqa: BLE001 - the kind and text are what is compared
            outcomes.append((type(e).__name__, str(e).split("\n")[0]))
    assert outcomes[0] == outcomes[1]


# Numbers the quicker entry reads itself (ints, complex constants, rotation indexes and levels), at the edges of
# what their casters take, and keyword names that are not interned: by position, by keyword and through pybind11's own
# resolution (a result of a Python subclass), alike.
def four_slots(w):
    msg = q.Message(2)
    for i, v in enumerate((1.5, -2.0 + 0.5j, 3.25, -0.0)):
        msg[i] = v
    ct = q.Ciphertext(w.ctx)
    w.enc.encrypt(msg, w.sk, ct)
    return ct


NUMBERS = [
    pytest.param(lambda ev, a, *r, **k: ev.add(a, 3, *r, **k), id="add-int"),
    pytest.param(lambda ev, a, *r, **k: ev.mult(a, -(2**53) - 1, *r, **k), id="mult-int-rounded"),
    pytest.param(lambda ev, a, *r, **k: ev.mult(a, 2**1100, *r, **k), id="mult-int-beyond-double"),
    pytest.param(lambda ev, a, *r, **k: ev.sub(a, 2 - 1j, *r, **k), id="sub-complex"),
    pytest.param(lambda ev, a, *r, **k: ev.mult(a, complex(-0.0, float("nan")), *r, **k), id="mult-complex-nan"),
    pytest.param(lambda ev, a, *r, **k: ev.left_rotate(a, 1, *r, **k), id="left-rotate"),
    pytest.param(lambda ev, a, *r, **k: ev.right_rotate(a, 2**64 - 1, *r, **k), id="right-rotate-largest"),
    pytest.param(lambda ev, a, *r, **k: ev.left_rotate(a, 2**64, *r, **k), id="left-rotate-too-large"),
    pytest.param(lambda ev, a, *r, **k: ev.left_rotate(a, -1, *r, **k), id="left-rotate-negative"),
    pytest.param(lambda ev, a, *r, **k: ev.left_rotate(a, 1.0, *r, **k), id="left-rotate-float"),
    # Numbers of other types: pybind11's own resolution, whichever way the call is made.
    pytest.param(lambda ev, a, *r, **k: ev.add(a, True, *r, **k), id="add-bool"),
    pytest.param(lambda ev, a, *r, **k: ev.mult(a, np.float64(-2.5), *r, **k), id="mult-numpy-float"),
    pytest.param(lambda ev, a, *r, **k: ev.left_rotate(a, np.int64(1), *r, **k), id="left-rotate-numpy-int"),
    pytest.param(lambda ev, a, *r, **k: ev.level_down(a, np.array(1), *r, **k), id="level-down-0d-array"),
    # Methods of one form: pybind11 converts at once, the quicker entry takes only what needs no conversion.
    pytest.param(lambda ev, a, *r, **k: ev.level_down(a, 1, *r, **k), id="level-down"),
    pytest.param(lambda ev, a, *r, **k: ev.level_down(a, 2**64, *r, **k), id="level-down-too-large"),
    pytest.param(lambda ev, a, *r, **k: ev.level_down(a, 1.0, *r, **k), id="level-down-float"),
    pytest.param(lambda ev, a, *r, **k: ev.integer_mult(a, 3, *r, **k), id="integer-mult"),
    pytest.param(lambda ev, a, *r, **k: ev.kill_imag(a, *r, **k), id="kill-imag"),
    pytest.param(lambda ev, a, *r, **k: ev.level_down_one(a, *r, **k), id="level-down-one"),
    pytest.param(lambda ev, a, *r, **k: ev.bootstrap_extended(a, *r, **k), id="bootstrap-extended-no-keys"),
]


@pytest.mark.parametrize("call", NUMBERS)
def test_numbers_select_what_pybind11_selects(w, call):
    built = "".join(["re", "s"])  # equal to the parameter's name, not the interned string
    ways = [lambda a, r: call(w.ev, a, r), lambda a, r: call(w.ev, a, res=r), lambda a, r: call(w.ev, a, **{built: r}),
            lambda a, r: call(w.ev, a, **{KeywordName("res"): r})]
    outcomes = []
    for way, cls in zip(ways + ways[:1], (q.Ciphertext,) * len(ways) + (CiphertextSub,)):
        a, res = four_slots(w), cls(w.ctx)
        try:
            way(a, res)
            outcomes.append(("ok", state(w, res)))
        except Exception as e:  # noqa: BLE001 - the kind and text are what is compared
            outcomes.append((type(e).__name__, str(e).split("\n")[0]))  # its next lines show the arguments
    assert outcomes.count(outcomes[0]) == len(ways) + 1, outcomes


def test_unbuilt_objects_are_refused_by_the_quicker_entry_too(w):
    unbuilt = "object was made by __new__ without __init__ and holds nothing to use"
    bare = lambda cls: cls.__mro__[-2].__new__(cls)  # noqa: E731 - exactly the class, without its C++ object
    a, b, r = w.ct(1.0), w.ct(2.0), q.Ciphertext(w.ctx)
    for call in (lambda: w.ev.add(bare(q.Ciphertext), b, r), lambda: w.ev.add(a, b, bare(q.Ciphertext)),
                 lambda: w.ev.add(a, bare(q.Message), r), lambda: bare(q.HomEvaluator).add(a, b, r),
                 lambda: w.ev.left_rotate(a, 1, res=bare(q.Ciphertext)), lambda: w.ev.mult(a, 2, bare(q.Ciphertext)),
                 lambda: bare(q.HomEvaluator).level_down_one(a, r), lambda: w.ev.kill_imag(bare(q.Ciphertext), r)):
        with pytest.raises(TypeError, match=unbuilt):
            call()
