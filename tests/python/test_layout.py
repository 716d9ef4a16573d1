"""Objects of a message smaller than the slots keep one copy of it: what users see of them (files, pickles, copies,
decryption, text forms, results) is what the same values stored out give, bit for bit. A file's values load as
they are, copies that differ included."""
import copy
import pickle

import numpy as np
import pytest

import qeltasim as q


def loaded(cls, ctx, path):
    obj = cls(ctx)
    obj.load(str(path))
    return obj


def values(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)
    x[::5] = 1.0 / 3.0 + 0.1j
    return x


@pytest.fixture
def pair(fgb, tmp_path):
    """A ciphertext of 8 values and the same values read back from its file."""
    ct = q.Ciphertext(fgb.ctx)
    fgb.enc.encrypt(q.Message(values(8, 1)), fgb.sk, ct)
    ct.save(str(tmp_path / "ct.bin"))
    return ct, loaded(q.Ciphertext, fgb.ctx, tmp_path / "ct.bin")


def decrypted(env, ct):
    msg = q.Message()
    env.dec.decrypt(ct, env.sk, msg)
    return msg.to_numpy()


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


WAYS = {
    "pickle": lambda o: pickle.loads(pickle.dumps(o)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("way", WAYS)
def test_copies_and_pickles_are_those_of_the_stored_values(fgb, pair, way):
    compact, full = pair
    assert pickle.dumps(compact) == pickle.dumps(full)
    again = WAYS[way](compact)
    assert same_bits(decrypted(fgb, again), decrypted(fgb, full))
    assert repr(again) == repr(full)


def test_an_iphertext_pickles_as_its_stored_values(fgb, pair):
    compact, full = pair
    products = []
    for ct in (compact, full):
        it = q.Iphertext(fgb.ctx)
        fgb.eval.tensor(ct, ct, it)
        products.append(it)
    assert pickle.dumps(products[0]) == pickle.dumps(products[1])
    back = pickle.loads(pickle.dumps(products[0]))
    res = q.Ciphertext(fgb.ctx)
    fgb.eval.relinearize(back, res)
    fgb.eval.rescale(res)
    ref = q.Ciphertext(fgb.ctx)
    fgb.eval.relinearize(products[1], ref)
    fgb.eval.rescale(ref)
    assert same_bits(decrypted(fgb, res), decrypted(fgb, ref))


# A program of a few steps: the compact object and the loaded one agree at every step.
STEPS = [
    lambda ev, x, r: ev.mult(x, x, r),
    lambda ev, x, r: ev.left_rotate(x, 8 * 3 + 5, r),
    lambda ev, x, r: ev.right_rotate(x, 1 << 14, r),
    lambda ev, x, r: ev.add(x, 0.25, r),
    lambda ev, x, r: ev.kill_imag(x, r),
    lambda ev, x, r: ev.left_rotate_reduce(x, 1, 8, r),
    lambda ev, x, r: q.math.approx.sign(ev, x, r),
    lambda ev, x, r: ev.bootstrap(x, r),
]


def test_a_program_gives_the_values_of_the_stored_layout(fgb, pair):
    compact, full = pair
    for step in STEPS:
        a, b = q.Ciphertext(fgb.ctx), q.Ciphertext(fgb.ctx)
        step(fgb.eval, compact, a)
        step(fgb.eval, full, b)
        assert (a.level, a.rescale_counter, a.log_slots) == (b.level, b.rescale_counter, b.log_slots)
        assert same_bits(decrypted(fgb, a), decrypted(fgb, b))
        compact, full = a, b


def test_a_file_whose_copies_differ_loads_as_it_is(fgb, tmp_path):
    """Eight values in the first copy and others after it: the slot view averages them all."""
    slots = 1 << q.get_log_full_slots(fgb.ctx)
    stored = np.tile(values(8, 2), slots // 8)
    stored[-1] = 5.0 - 5.0j
    ct = q.Ciphertext(fgb.ctx, 15)
    fgb.enc.encrypt(q.Message(stored), fgb.sk, ct)
    ct.log_slots = 3
    ct.save(str(tmp_path / "differ.bin"))
    back = loaded(q.Ciphertext, fgb.ctx, tmp_path / "differ.bin")
    expected = np.zeros(8, dtype=np.complex128)
    for block in stored.reshape(-1, 8):
        expected += block
    expected /= slots // 8
    assert same_bits(decrypted(fgb, back), expected)
    compact = q.Ciphertext(fgb.ctx)
    fgb.enc.encrypt(q.Message(values(8, 2)), fgb.sk, compact)
    assert not same_bits(decrypted(fgb, back), decrypted(fgb, compact))


def test_a_new_object_saves_and_reads_as_zeros(fgb, tmp_path):
    slots = 1 << q.get_log_full_slots(fgb.ctx)
    fresh = q.Ciphertext(fgb.ctx)
    fresh.log_slots = 3
    assert decrypted(fgb, fresh).tolist() == [0j] * 8
    zeros = q.Ciphertext(fgb.ctx)
    fgb.enc.encrypt(q.Message(np.zeros(slots, dtype=np.complex128)), fgb.sk, zeros)
    zeros.log_slots = 3
    fgb.eval.level_down(fresh, zeros.level, fresh)
    fresh.save(str(tmp_path / "zeros.bin"))
    zeros.save(str(tmp_path / "encrypted.bin"))
    assert (tmp_path / "zeros.bin").read_bytes() == (tmp_path / "encrypted.bin").read_bytes()
