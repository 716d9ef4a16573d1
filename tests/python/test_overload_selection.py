"""Which overload a HomEvaluator call selects, for the objects that take pybind11's full conversion path beside
the quick refusals of the operand classes: Python subclasses, numbers and objects that convert to complex,
keyword calls, None and objects of no bound class."""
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
]


@pytest.mark.parametrize("call", REFUSED)
def test_nothing_matching_is_a_type_error_listing_the_overloads(w, call):
    res = q.Ciphertext(w.ctx)
    with pytest.raises(TypeError) as err:
        call(w, res)
    assert "incompatible function arguments. The following argument types are supported:" in str(err.value)
