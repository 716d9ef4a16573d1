"""Helpers shared by the approximation tests: run a library function on full-slot inputs and compare it with
the NumPy reference model to the bit."""
import numpy as np
import pytest

import qeltasim as q
import reference as R


def assert_same(env, ct, want):
    """Same slots to the bit (through the decryptor's averaging; -0.0 is told from 0.0) and the same
    bookkeeping."""
    assert (ct.level, ct.rescale_counter, ct.log_slots) == (want.level, want.rescale_counter, want.log_slots)
    got = np.asarray(env.decrypt(ct), dtype=complex)
    re, im = R.decrypt_parts(want)
    assert R.same_bits(got.real, re) and R.same_bits(got.imag, im)


def full(env, values):
    """`values` repeated over every slot: a single replica, so the decryptor returns the stored values as they
    are (its average over many replicas can hide a difference in the last bits)."""
    return values * ((1 << q.get_log_full_slots(env.ctx)) // len(values))


def run(env, fn, values, level=None, **kwargs):
    op = env.encrypt(full(env, values), level)
    res = q.Ciphertext(env.ctx)
    fn(env.eval, op, res, **kwargs)
    return res


def model_input(values, level=None, preset="FGb"):
    """The model's parameters and a full-slot encryption of `values`, as `run` makes it."""
    return R.Params.of(preset), R.encrypt(values * (R.num_full_slots(preset) // len(values)), preset, level)


def at_level(ctx, ev, level):
    """A fresh ciphertext of zeros lowered to `level`."""
    ct = q.Ciphertext(ctx)
    ev.level_down(ct, level, ct)
    return ct


def assert_refused_first(bare_eval, preset, ready, level, fn, text):
    """`fn` on an input at `level` fails its precondition with ValueError `text` and leaves the output as it was."""
    ev, ctx = bare_eval(preset, ready)
    res = at_level(ctx, ev, 5)
    with pytest.raises(ValueError) as err:
        fn(ev, at_level(ctx, ev, level), res)
    assert str(err.value) == text
    assert res.level == 5
