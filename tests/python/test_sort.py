"""math.sort.sort: the bitonic network against a NumPy model, its progress lines and its argument checks."""
import math
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qeltasim as q
import reference as R

P = q.ParameterPreset
PREFIX = "index pair in unitSort :"
# The stages of a three-phase network, in the order they run.
EIGHT = [(0, 1), (1, 2), (1, 1), (2, 4), (2, 2), (2, 1)]


@pytest.fixture
def env(boot_env):
    return boot_env(P.FGb)


def progress(pairs):
    return "".join(f"{PREFIX}{p}, {d}\n" for p, d in pairs)


def spread(seed, count):
    """`count` values in [0, 1) whose gaps are all above 1e-4: the comparison (6 g and 3 f iterations)
    is exact to rounding there, and every difference stays in [-1, 1] as it requires."""
    values = np.random.default_rng(seed).uniform(0.0, 1.0, count)
    assert np.diff(np.sort(values)).min() > 1e-4
    return list(values)


def blockwise_sorted(values, n, ascent):
    block = 1 << math.ceil(math.log2(n))
    out = np.asarray(values, dtype=float).reshape(-1, block)
    out = np.sort(out, axis=1)
    return list((out if ascent else out[:, ::-1]).ravel())


def run_sort(env, values, n, ascent, level=None):
    op = env.encrypt(values, level)
    res = q.Ciphertext(env.ctx)
    q.math.sort.sort(env.eval, op, res, n, ascent)
    return res


# --- the model: the same sequence of evaluator operations on NumPy records ----------------------

def left_rotate(a, k):
    return a._with(np.roll(a.re, -k), np.roll(a.im, -k))


def right_rotate(a, k):
    return a._with(np.roll(a.re, k), np.roll(a.im, k))


def mult_message(a, values):
    # The evaluator encodes the message at the operand's level; a plaintext product then rescales.
    return R.mult(a, R.encrypt(values, "FGb", level=a.level))


def model_unit_sort(p, x, d, b, flip, ascent):
    n = 1 << x.log_slots
    pair = [1.0 if (i // d) % 2 == 0 else 0.0 for i in range(n)]
    pattern = [1.0 if (i // (2 * b)) % 2 == 1 else -1.0 for i in range(n)]

    def sign_flip(x):
        return mult_message(R.bootstrap_if_below(x, p, 1), pattern)

    if flip:
        x = sign_flip(x)
    t = mult_message(R.bootstrap_if_below(left_rotate(x, d), p, 1), pair)
    cmp = R.approx_compare(p, x, t, 6, 3)
    x = R.bootstrap_if_below(x, p, 2)
    cmp = R.bootstrap_if_below(cmp, p, 1)
    a = mult_message(x, pair)
    x = left_rotate(x, d)
    e = mult_message(x, pair)
    larger = R.add(R.mult(cmp, R.sub(a, e)), e)
    smaller = R.sub(R.add(a, e), larger)
    v0, v1 = (smaller, larger) if ascent else (larger, smaller)
    x = R.add(v0, right_rotate(v1, d))
    return sign_flip(x) if flip else x


def model_sort(values, n, ascent, level=None):
    p = R.Params.of("FGb")
    x = R.encrypt(values, "FGb", level)
    k = math.ceil(math.log2(n))
    for phase in range(k):
        d = 2 ** phase
        while d >= 1:
            x = model_unit_sort(p, x, d, 2 ** phase, phase != k - 1, ascent)
            d //= 2
    return x


# --- results ------------------------------------------------------------------------------------

@pytest.mark.parametrize("ascent", [True, False], ids=["ascent", "descent"])
@pytest.mark.parametrize(("count", "n", "level"), [
    pytest.param(8, 8, None, id="8-of-8"),
    pytest.param(16, 4, 5, id="blocks-of-4-from-level-5"),
    pytest.param(8, 2, 3, id="pairs-from-level-3"),
    pytest.param(64, 64, None, id="64-of-64"),  # distance 32 too (another tile shape)
])
def test_equals_the_operation_sequence_bit_for_bit(env, ascent, count, n, level):
    values = spread(count, count)
    res = run_sort(env, values, n, ascent, level)
    want = model_sort(values, n, ascent, level)
    assert env.decrypt(res) == R.slots(want)
    assert (res.level, res.rescale_counter, res.log_slots) == (want.level, want.rescale_counter, want.log_slots)


SORTS = [
    pytest.param([3 / 8, 1 / 8, 2 / 8, 0.0], 4, id="3120-scaled"),
    pytest.param(spread(1, 16), 2, id="pairs"),
    pytest.param(spread(2, 16), 5, id="5-as-8"),
    pytest.param(spread(3, 64), 64, id="random-64"),
    pytest.param(spread(4, 32), 8, id="blocks-of-8"),
]


# [3, 1, 2, 0] itself is outside the comparison's domain (differences up to 3 drive the sign iteration
# to overflow and NaN), so the table uses it divided by 8.
@pytest.mark.parametrize("ascent", [True, False], ids=["ascent", "descent"])
@pytest.mark.parametrize(("values", "n"), SORTS)
def test_sorts_every_aligned_block(env, values, n, ascent):
    got = [z.real for z in env.decrypt(run_sort(env, values, n, ascent))]
    np.testing.assert_allclose(got, blockwise_sorted(values, n, ascent), rtol=0, atol=1e-12)


def test_equal_values_keep_their_common_value_exactly(env):
    # cmp is exactly 0.5, so larger = e and smaller = (a + e) - e: no rounding anywhere. (The decrypted
    # input is the reference: averaging the replicas of 0.3 rounds on its own.)
    op = env.encrypt([0.3] * 8)
    res = q.Ciphertext(env.ctx)
    q.math.sort.sort(env.eval, op, res, 8, True)
    assert env.decrypt(res) == env.decrypt(op)


def test_in_place_equals_separate_result(env):
    values = spread(5, 8)
    ct = env.encrypt(values)
    q.math.sort.sort(env.eval, ct, ct, 8, False)
    separate = run_sort(env, values, 8, False)
    assert env.decrypt(ct) == env.decrypt(separate)
    assert ct.level == separate.level


def test_n_1_copies_without_a_stage(env, capfd):
    op = env.encrypt(spread(6, 8), level=7)
    op.rescale_counter = -1
    res = q.Ciphertext(env.ctx)
    q.math.sort.sort(env.eval, op, res, 1, True)
    assert capfd.readouterr().out == ""
    assert env.decrypt(res) == env.decrypt(op)
    assert (res.level, res.rescale_counter, res.log_slots) == (7, -1, 3)


# --- progress lines -----------------------------------------------------------------------------

@pytest.mark.parametrize(("n", "pairs"), [
    (2, EIGHT[:1]),
    (3, EIGHT[:3]),
    (5, EIGHT),
    (8, EIGHT),
    (16, EIGHT + [(3, 8), (3, 4), (3, 2), (3, 1)]),
])
def test_one_progress_line_per_stage_in_order(env, capfd, n, pairs):
    run_sort(env, spread(7, 16), n, True)
    out, err = capfd.readouterr()
    assert (out, err) == (progress(pairs), "")


def test_progress_bypasses_python_redirection():
    # A fresh interpreter: its own stdout is the pipe read here, while Python's redirection sees nothing.
    script = textwrap.dedent("""
        import contextlib, io, tempfile
        import qeltasim as q
        ctx = q.make_context(q.ParameterPreset.FGb)
        q.make_bootstrappable(ctx)
        sk = q.SecretKey(ctx)
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()
        with tempfile.TemporaryDirectory() as keys:
            gen.save(keys)
            pack = q.KeyPack(ctx, keys)
            ev = q.HomEvaluator(ctx, pack)
            msg = q.Message(2)
            for i, v in enumerate([0.5, 0.25, 0.75, 0.0]):
                msg[i] = v
            ct = q.Ciphertext(ctx)
            q.Encryptor(ctx).encrypt(msg, pack, ct)
            caught = io.StringIO()
            with contextlib.redirect_stdout(caught):
                q.math.sort.sort(ev, ct, ct, 4, True)
            assert caught.getvalue() == "", caught.getvalue()
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout == progress(EIGHT[:3])


# --- refusals -----------------------------------------------------------------------------------

@pytest.mark.parametrize(("n", "text"), [
    (0, "[sort] n must be at least 1, got 0."),
    (-8, "[sort] n must be at least 1, got -8."),
    (9, "[sort] n must not exceed the number of slots 8, got 9."),
    (2 ** 31 - 1, "[sort] n must not exceed the number of slots 8, got 2147483647."),
])
def test_bad_n_is_refused_before_anything_happens(env, capfd, n, text):
    op = env.encrypt(spread(8, 8))
    res = env.encrypt([0.5] * 4, level=4)
    with pytest.raises(ValueError) as err:
        q.math.sort.sort(env.eval, op, res, n, True)
    assert str(err.value) == text
    assert capfd.readouterr().out == ""
    assert (env.decrypt(res), res.level, res.log_slots) == ([0.5 + 0j] * 4, 4, 2)


def test_log_slots_above_the_full_slots_is_refused(env, capfd):
    # Otherwise the masks alone would take 2^logSlots values.
    op = env.encrypt(spread(9, 8))
    op.log_slots = 40
    with pytest.raises(ValueError) as err:
        q.math.sort.sort(env.eval, op, q.Ciphertext(env.ctx), 2, True)
    assert str(err.value) == "[sort] The ciphertext has more slots than the 32768 full slots of the context."
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("n", [2 ** 31, -(2 ** 31) - 1])
def test_n_outside_int32_does_not_convert(env, n):
    with pytest.raises(TypeError):
        q.math.sort.sort(env.eval, env.encrypt([0.0] * 8), q.Ciphertext(env.ctx), n, True)


def test_missing_rotation_key_names_its_index(env, tmp_path, capfd):
    # The move back to slot i + d is a left rotation by N - 1 = 32767, a key bootstrapping never asks for.
    shutil.copytree(env.key_dir, tmp_path, dirs_exist_ok=True)
    (tmp_path / "PK" / "RotKey32767.bin").unlink()
    ev = q.HomEvaluator(env.ctx, q.KeyPack(env.ctx, str(tmp_path)))
    with pytest.raises(ValueError) as err:
        q.math.sort.sort(ev, env.encrypt(spread(10, 8)), q.Ciphertext(env.ctx), 2, True)
    assert str(err.value) == "[Load Rotation Key] no left rotation key for index 32767"
    assert capfd.readouterr().out == progress(EIGHT[:1])
