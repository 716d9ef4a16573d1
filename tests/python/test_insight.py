"""qeltasim.insight: the recorder of evaluator calls, against the algorithms' own operation sequences (the
NumPy model, counted call by call), and the key manifest, reports and command line built on it."""
import collections
import gc
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import qeltasim as q
import reference as R
import test_approx_inverse as inv
import test_approx_log as log
import test_approx_sqrt as sq
import test_sort as srt
from approx_helpers import full, model_input
from qeltasim import insight

P = q.ParameterPreset
A = q.math.approx

MODEL_OPS = ["add", "sub", "mult", "square", "negate", "i_mult", "conjugate", "integer_mult",
             "mult_without_rescale", "rescale", "level_down", "bootstrap", "bootstrap_extended"]


@pytest.fixture
def model_counts(monkeypatch):
    """Counts the model's operations, each once however it is made of others (a mult that rescales)."""
    counts = collections.Counter()
    depth = [0]

    def counting(name, fn):
        def call(*args, **kwargs):
            if depth[0] == 0:
                counts[name] += 1
            depth[0] += 1
            try:
                return fn(*args, **kwargs)
            finally:
                depth[0] -= 1
        return call

    for name in MODEL_OPS:
        monkeypatch.setattr(R, name, counting(name, getattr(R, name)))
    for name in ("left_rotate", "right_rotate"):
        monkeypatch.setattr(srt, name, counting(name, getattr(srt, name)))
    monkeypatch.setattr(srt, "mult_message", counting("mult", srt.mult_message))
    return counts


# --- counts and scopes against the algorithms' own sequences -----------------------------------------

RNG = np.random.default_rng(7)
UNIT = [float(v) for v in RNG.uniform(-1, 1, 8)]
UNIT2 = [float(v) for v in RNG.uniform(-1, 1, 8)]
POSITIVE = [float(v) for v in RNG.uniform(1.5, 500, 8)]
SMALL = [float(v) for v in RNG.uniform(0.01, 0.9, 8)]
INTS = [float(v) for v in RNG.integers(-20, 20, 8)]


def one(fn, **kw):
    return lambda ev, ctx, a, b: fn(ev, a, q.Ciphertext(ctx), **kw)


def two(fn, **kw):
    return lambda ev, ctx, a, b: fn(ev, a, b, q.Ciphertext(ctx), **kw)


ALGORITHMS = [
    # (call on the library, model on (p, a, b), first input, second input, level, scopes)
    pytest.param(one(A.sign), lambda p, a, b: R.approx_sign(p, a), UNIT, None, None, {("sign",)}, id="sign"),
    pytest.param(two(A.compare), lambda p, a, b: R.approx_compare(p, a, b), UNIT, UNIT2, 9,
                 {("compare",), ("compare", "sign")}, id="compare"),
    pytest.param(lambda ev, ctx, a, b: A.min_max(ev, a, b, q.Ciphertext(ctx), q.Ciphertext(ctx)),
                 lambda p, a, b: R.approx_min_max(p, a, b), UNIT, UNIT2, None,
                 {("min_max",), ("min_max", "compare"), ("min_max", "compare", "sign")}, id="min_max"),
    pytest.param(one(A.discrete_equal_zero), lambda p, a, b: R.approx_discrete_equal_zero(p, a), INTS, None, None,
                 {("discrete_equal_zero",), ("discrete_equal_zero", "sign")}, id="discrete_equal_zero"),
    pytest.param(two(A.discrete_equal), lambda p, a, b: R.approx_discrete_equal(p, a, b), INTS, INTS, 8,
                 {("discrete_equal",), ("discrete_equal", "discrete_equal_zero"),
                  ("discrete_equal", "discrete_equal_zero", "sign")}, id="discrete_equal"),
    pytest.param(one(A.inverse), lambda p, a, b: inv.inverse_greater(p, a), POSITIVE, None, None,
                 {("inverse", "inverse_newton")}, id="inverse"),
    pytest.param(one(A.inverse, greater_than_one=False), lambda p, a, b: inv.inverse_less(p, a), SMALL, None, 6,
                 {("inverse",), ("inverse", "inverse_newton")}, id="inverse-less"),
    pytest.param(one(A.inverse_wide, init=2.0 ** -10, num_iter=12, de_rate=2.0, de_iter_num=3),
                 lambda p, a, b: inv.inverse_wide(p, a, 2.0 ** -10, 12, 2.0, 3), SMALL, None, None,
                 {("inverse_wide",), ("inverse_wide", "inverse", "inverse_newton")},
                 id="inverse_wide"),
    pytest.param(one(A.sqrt), lambda p, a, b: sq.approx_sqrt(p, a), SMALL, None, None, {("sqrt",)}, id="sqrt"),
    pytest.param(one(A.sqrt_inverse), lambda p, a, b: sq.sqrt_inverse_greater(p, a), POSITIVE, None, None,
                 {("sqrt_inverse", "sqrt_inverse_newton")}, id="sqrt_inverse"),
    pytest.param(one(A.sqrt_inverse, greater_than_one=False), lambda p, a, b: sq.sqrt_inverse_less(p, a), SMALL,
                 None, None, {("sqrt_inverse",), ("sqrt_inverse", "sqrt_inverse_newton")}, id="sqrt_inverse-less"),
    pytest.param(one(A.sigmoid), lambda p, a, b: R.approx_sigmoid(p, a), UNIT, None, 6, {("sigmoid",)},
                 id="sigmoid"),
    pytest.param(one(A.sigmoid_wide), lambda p, a, b: R.approx_sigmoid_wide(p, a), UNIT, None, None,
                 {("sigmoid_wide",), ("sigmoid_wide", "mini_max_sigmoid")}, id="sigmoid_wide"),
    pytest.param(one(A.relu), lambda p, a, b: R.approx_relu(p, a), UNIT, None, None, {("relu",)}, id="relu"),
    pytest.param(one(A.log_2), lambda p, a, b: log.log_greater(p, a, scale=1 / np.log(2.0)), POSITIVE, None, None,
                 {("log_2",), ("log_2", "eighth_root_inverse")}, id="log_2"),
    pytest.param(one(A.log_e, greater_than_one=False), lambda p, a, b: log.log_less(p, a), SMALL, None, 5,
                 {("log_e",), ("log_e", "eighth_root_inverse")}, id="log_e-less"),
    pytest.param(one(A.log_10, log_range=12), lambda p, a, b: log.log_greater(p, a, 12, 1 / np.log(10.0)), POSITIVE,
                 None, None, {("log_10",), ("log_10", "eighth_root_inverse")}, id="log_10"),
    pytest.param(one(A.log, base=3.0, greater_than_one=False),
                 lambda p, a, b: log.log_less(p, a, scale=1 / np.log(3.0)),
                 SMALL, None, None, {("log",), ("log", "eighth_root_inverse")}, id="log-base-less"),
]


@pytest.mark.parametrize(("call", "model", "x", "y", "level", "scopes"), ALGORITHMS)
def test_counts_and_scopes_are_the_algorithms_own(fgb, model_counts, call, model, x, y, level, scopes):
    a = fgb.encrypt(full(fgb, x), level)
    b = fgb.encrypt(full(fgb, y), level) if y is not None else None
    with insight.record() as rec:
        call(fgb.eval, fgb.ctx, a, b)
    p, ma = model_input(x, level)
    mb = model_input(y, level)[1] if y is not None else None
    model(p, ma, mb)
    assert rec.counts == dict(model_counts)
    assert set(rec.by_scope) == scopes
    assert rec.event_count == sum(model_counts.values()) == len(rec.events)
    assert len(rec.bootstraps) == model_counts["bootstrap"] + model_counts["bootstrap_extended"]
    assert not rec.failures


@pytest.mark.parametrize(("count", "n"), [(8, 8), (16, 4)])
def test_sort_counts_and_scopes(fgb, model_counts, capfd, count, n):
    values = [float(v) for v in np.random.default_rng(count).uniform(0, 1, count)]
    op, res = fgb.encrypt(values), q.Ciphertext(fgb.ctx)
    with insight.record() as rec:
        q.math.sort.sort(fgb.eval, op, res, n, True)
    srt.model_sort(values, n, True)
    assert rec.counts == dict(model_counts)
    assert set(rec.by_scope) == {("sort",), ("sort", "compare"), ("sort", "compare", "sign")}
    capfd.readouterr()


# --- events -------------------------------------------------------------------------------------------

def test_events_hold_the_levels_the_objects_show(fgb):
    ev, ctx = fgb.eval, fgb.ctx
    a, b, c = fgb.encrypt(UNIT), fgb.encrypt(UNIT2), q.Ciphertext(ctx)
    seen = []
    with insight.record() as rec:
        ev.mult(a, b, c)
        seen.append(c.level)
        ev.mult_without_rescale(c, 0.5, c)
        seen.append((c.level, c.rescale_counter))
        ev.rescale(c)
        seen.append(c.level)
        ev.bootstrap(c, c)
        seen.append(c.level)
        ev.left_rotate(c, 2, c)
    line = rec.events[0].line
    assert [e.name for e in rec.events] == ["mult", "mult_without_rescale", "rescale", "bootstrap", "left_rotate"]
    assert rec.events[0].operands == (insight.Operand("ciphertext", 12, 0), insight.Operand("ciphertext", 12, 0))
    assert rec.events[0].results == (insight.Operand("ciphertext", seen[0], 0),)
    assert (rec.events[1].results[0].level, rec.events[1].results[0].rescale_counter) == seen[1]
    assert rec.events[2].results[0].level == seen[2]
    assert rec.bootstraps == [insight.Bootstrap("real", seen[2], seen[3], (), __file__, line + 6)]
    assert rec.events[4].operands[1] == insight.Operand("integer", value=2)
    assert [e.line - line for e in rec.events] == [0, 2, 4, 6, 8]
    assert rec.min_level == seen[2]


@pytest.mark.parametrize(("forms", "call"), [
    ("real", lambda ev, a, r1, r2: ev.bootstrap(a, r1)),
    ("complex", lambda ev, a, r1, r2: ev.bootstrap(a, r1, True)),
    ("two_outputs", lambda ev, a, r1, r2: ev.bootstrap(a, r1, r2)),
    ("two_inputs", lambda ev, a, r1, r2: ev.bootstrap(a, a, r1, r2)),
    ("extended", lambda ev, a, r1, r2: ev.bootstrap_extended(a, r1)),
    ("extended_complex", lambda ev, a, r1, r2: ev.bootstrap_extended(a, r1, True)),
])
def test_bootstrap_forms_are_one_call_each(fgb, forms, call):
    a = fgb.encrypt(UNIT, 5)
    with insight.record() as rec:
        call(fgb.eval, a, q.Ciphertext(fgb.ctx), q.Ciphertext(fgb.ctx))
    assert [(b.form, b.input_level, b.output_level) for b in rec.bootstraps] == [(forms, 5, 12)]
    assert rec.event_count == 1
    # Bootstrapping's own rotations are its demand set, not key switches of the program.
    assert rec.key_switches == {}
    assert rec.keys.mult and set(rec.keys.bootstrap_rotations) == set(rec.keys.left_rotations)
    assert len(rec.keys.bootstrap_rotations) > 10


def test_key_switches_per_operation(tmp_path):
    ctx = q.make_context(P.FGb)
    sk = q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_conj_key()
    for k in (1, 4, 8):
        gen.gen_left_rot_key(k)
    ev = q.HomEvaluator(ctx, gen.keypack)  # no multiplication key at all
    a, b = q.Ciphertext(ctx), q.Ciphertext(ctx)
    with insight.record() as rec:
        ev.mult(a, a, b)
        ev.square(b, b)
        ev.mult(b, 3.5, b)          # a constant: no key switch
        ev.left_rotate(a, 5, b)     # composed: 1 + 4, two keys
        ev.left_rotate(a, 8, b)     # its own key
        ev.conjugate(a, b)
        ev.kill_imag(a, b)
        ev.tensor(a, a, q.Iphertext(ctx))
    assert rec.key_switches == {"mult": 1, "square": 1, "left_rotate": 3, "conjugate": 1, "kill_imag": 1}
    # The product marks the multiplication key although the simulator never asked the pack for it.
    assert rec.keys == insight.KeyManifest(mult=True, conj=True, left_rotations=(1, 4, 8), preset="FGb")
    assert [str(k) for k in rec.events[3].keys] == ["left 5", "left 1", "left 4"]
    assert [k.held for k in rec.events[3].keys] == [False, True, True]


def test_a_failing_program_leaves_its_record_up_to_the_failing_call(fgb):
    # Level 2 passes sign's checks; its first guard bootstraps below the minimum (the tiles give up, and the
    # whole run fails at the same step, recorded once).
    a = fgb.encrypt(UNIT, 2)
    with insight.record() as rec:
        fgb.eval.add(a, 1.0, a)
        line = sys._getframe().f_lineno - 1
        with pytest.raises(RuntimeError) as err:
            A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))
    assert [e.name for e in rec.events] == ["add", "bootstrap"]
    last = rec.events[-1]
    assert last.scope == ("sign",) and last.results == ()
    assert (last.error.kind, last.error.text) == ("RuntimeError", str(err.value))
    assert str(err.value) == "[bootstrap] Level of ciphertext should be >= 3."
    assert rec.failures == [last.error]
    assert rec.bootstraps == [] and rec.by_scope[("sign",)].failures == 1
    # The explanation: sign's input, the level it needed and had, and the line that wrote it.
    assert last.error.levels == (2,)
    assert last.error.explanation.startswith("bootstrap inside sign failed: sign needs its input at level 3 or above "
                                             f"and got level 2; the input was last written by line {line} of "
                                             "test_insight.py (add), at level 2.")
    assert "failed: bootstrap in sign" in rec.summary() and last.error.explanation in rec.summary()


def test_an_approximation_refused_before_any_call_is_a_failure(bare_eval):
    ev, ctx = bare_eval(P.FGb, False)
    with insight.record() as rec:
        with pytest.raises(ValueError):
            A.sign(ev, q.Ciphertext(ctx), q.Ciphertext(ctx))
    (f,) = rec.failures
    assert (f.operation, f.algorithm, f.kind, f.text) == (
        None, "sign", "ValueError", "[approxSign] Parameter should be bootstrappable.")
    assert rec.event_count == 0


def test_records_nest_and_one_can_watch_one_evaluator(fgb):
    other = q.HomEvaluator(fgb.ctx, fgb.pack)
    copy = q.HomEvaluator(fgb.ctx, fgb.pack)
    a, r = fgb.encrypt(UNIT), q.Ciphertext(fgb.ctx)
    with insight.record() as outer:
        fgb.eval.add(a, a, r)
        with insight.record(other) as inner:
            other.mult(a, a, r)
            fgb.eval.sub(a, a, r)
            copy.negate(a, r)
        fgb.eval.square(a, r)
    assert [e.name for e in outer.events] == ["add", "mult", "sub", "negate", "square"]
    assert [e.name for e in inner.events] == ["mult"]
    assert not inner.active and len(inner.events) == 1
    with pytest.raises(TypeError):
        insight.record(fgb.pack)


def test_each_thread_records_its_own_calls(fgb):
    a = fgb.encrypt(UNIT)
    records, errors = {}, []

    def work(name, op, count):
        try:
            r = q.Ciphertext(fgb.ctx)
            with insight.record() as rec:
                for _ in range(count):
                    getattr(fgb.eval, op)(a, a, r)
                    time.sleep(0)  # let the other thread in between calls
            records[name] = rec
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=("adds", "add", 200)),
               threading.Thread(target=work, args=("mults", "mult", 150))]
    with insight.record() as main:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors
    assert records["adds"].counts == {"add": 200} and records["mults"].counts == {"mult": 150}
    assert main.event_count == 0


def test_a_recording_dropped_while_active_stops():
    rec = insight.record().start()
    native = rec._native
    del rec
    gc.collect()
    assert not native.active


def test_keep_events_false_keeps_the_aggregates(fgb):
    a = fgb.encrypt(UNIT)
    recs = []
    for keep in (True, False):
        with insight.record(keep_events=keep) as rec:
            A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))
        recs.append(rec)
    kept, lean = recs
    assert lean.events == [] and lean.event_count == kept.event_count
    assert (lean.counts, lean.key_switches, lean.keys, lean.min_level) == (
        kept.counts, kept.key_switches, kept.keys, kept.min_level)
    # The lean one folds equal bootstraps into one entry with their count.
    assert {b._replace(times=1): b.times for b in lean.bootstraps} == collections.Counter(kept.bootstraps)
    with pytest.raises(ValueError, match="keep_events=True"):
        lean.plot_levels("never.png")


def test_keep_events_false_holds_one_entry_per_distinct_failure_and_bootstrap(fgb):
    zero, three = fgb.encrypt(UNIT, 0), fgb.encrypt(UNIT, 3)
    out = q.Ciphertext(fgb.ctx)
    with insight.record(keep_events=False) as lean:
        for i in range(3000):
            try:  # two distinct failures, in turn
                fgb.eval.rescale(zero) if i % 2 else fgb.eval.level_down(three, 5, out)
            except (RuntimeError, ValueError):
                pass
            if i % 1000 == 0:
                lean.failures  # reading meanwhile folds too
        for _ in range(3):
            fgb.eval.bootstrap(three, out)
    failures = lean.failures
    assert [f.times for f in failures] == [1500, 1500]
    assert {f.operation for f in failures} == {"rescale", "level_down"} and all(f.text for f in failures)
    assert lean._total.failures == 3000
    (boot,) = lean.bootstraps
    assert (boot.times, boot.input_level) == (3, 3)
    assert "3 bootstraps" in lean.summary() and "3000 failed" in lean.summary()
    assert "(1500 times): " in lean.summary()


def test_recording_changes_no_result(fgb):
    a = fgb.encrypt(full(fgb, UNIT), 6)
    plain, recorded = q.Ciphertext(fgb.ctx), q.Ciphertext(fgb.ctx)
    A.sigmoid(fgb.eval, a, plain)
    with insight.record():
        A.sigmoid(fgb.eval, a, recorded)
    assert (plain.level, plain.rescale_counter) == (recorded.level, recorded.rescale_counter)
    assert np.array_equal(fgb.decrypt(plain), fgb.decrypt(recorded))


# --- the key manifest ---------------------------------------------------------------------------------

def sigmoid_program(ctx, key_dir):
    """A program that encrypts with the key pack, sigmoid by sigmoid until it bootstraps."""
    pack = q.KeyPack(ctx, str(key_dir))
    ev = q.HomEvaluator(ctx, pack)
    ct, res = q.Ciphertext(ctx), q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(q.Message([0.25, -0.5, 0.75, 0.0]), pack, ct)
    A.sigmoid(ev, ct, res)
    A.sigmoid(ev, res, res)
    ev.right_rotate(res, 1, res)  # the left rotation by N - 1: not one of bootstrapping's keys
    out = q.Message()
    q.Decryptor(ctx).decrypt(res, q.SecretKey(ctx), out)
    return res.level, out.to_numpy()


def test_the_manifest_makes_the_smallest_key_directory(fgb, tmp_path):
    with insight.record() as rec:
        want = sigmoid_program(fgb.ctx, fgb.key_dir)
    manifest = rec.keys
    assert manifest.enc and manifest.mult and not manifest.conj
    assert 32767 in manifest.left_rotations and 32767 not in manifest.bootstrap_rotations
    assert rec.bootstraps and set(manifest.bootstrap_rotations) < set(manifest.left_rotations)
    manifest.save(tmp_path / "keys.json")
    assert insight.KeyManifest.load(tmp_path / "keys.json") == manifest

    gen = q.KeyGenerator(fgb.ctx, fgb.sk)
    manifest.generate(gen)
    gen.save(str(tmp_path / "min"))
    files = sorted(os.listdir(tmp_path / "min" / "PK"))
    assert len(files) == manifest.key_count < len(os.listdir(os.path.join(fgb.key_dir, "PK")))
    level, values = sigmoid_program(fgb.ctx, tmp_path / "min")
    assert level == want[0] and np.array_equal(values, want[1])

    for name in files:
        trial = tmp_path / f"without-{name}"
        shutil.copytree(tmp_path / "min", trial)
        os.remove(trial / "PK" / name)
        with pytest.raises((ValueError, RuntimeError)) as err:
            sigmoid_program(fgb.ctx, trial)
        assert "key" in str(err.value).lower() or "Key" in str(err.value), name


@pytest.mark.parametrize("text", ["", "[]", '{"format": "something else"}', "\xff\xfe", '{"format": 1'])
def test_a_file_that_is_not_a_manifest_is_refused_by_name(tmp_path, text):
    path = tmp_path / "keys.json"
    path.write_bytes(text.encode("latin-1"))
    with pytest.raises(ValueError, match=str(path)):
        insight.KeyManifest.load(path)


MANIFEST = insight.KeyManifest(True, True, False, (1, 2, 32767), (1, 2), "FGb")


@pytest.fixture
def node(tmp_path):
    """Makes a node of the named kind in tmp_path and returns its path."""
    pipes = []

    def make(kind):
        path = tmp_path / kind
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "directory":
            path.mkdir()
        elif kind == "pipe":  # as /dev/stdout is for a program whose output goes to a pipe
            pipes.extend(os.pipe())
            return f"/proc/self/fd/{pipes[-1]}"
        else:
            return "/dev/null" if kind == "device" else "/dev/zero"
        return str(path)
    yield make
    for fd in pipes:
        os.close(fd)


@pytest.mark.parametrize("kind", ["fifo", "device", "directory", "pipe"])
def test_a_manifest_save_refuses_a_node_that_is_no_regular_file(node, kind):
    path = node(kind)
    before = os.stat(path)
    with pytest.raises(OSError, match="not a regular file") as err:
        MANIFEST.save(path)
    assert err.value.filename == path
    after = os.stat(path)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode, before.st_rdev)


def test_a_manifest_save_writes_through_a_symbolic_link(tmp_path):
    (tmp_path / "real.json").write_text("old")
    os.symlink("real.json", tmp_path / "link.json")
    MANIFEST.save(tmp_path / "link.json")
    assert os.readlink(tmp_path / "link.json") == "real.json"
    assert insight.KeyManifest.load(tmp_path / "real.json") == MANIFEST
    assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]  # no temporary left


def test_threads_saving_one_manifest_path_leave_one_whole_manifest(tmp_path):
    path = tmp_path / "keys.json"
    # Manifests of different sizes, so that a mix of two could not parse as either.
    manifests = [insight.KeyManifest(left_rotations=tuple(range(1, 3000 + 97 * i))) for i in range(8)]
    errors = []

    def save(m):
        try:
            for _ in range(5):
                m.save(path)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=save, args=(m,)) for m in manifests]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert insight.KeyManifest.load(path) in manifests
    assert os.listdir(tmp_path) == ["keys.json"]


@pytest.mark.parametrize("kind", ["fifo", "device", "zero", "directory", "pipe"])
def test_a_manifest_load_reads_regular_files_only(node, kind):
    path = node(kind)
    result = []
    reader = threading.Thread(target=lambda: result.append(pytest.raises(OSError, insight.KeyManifest.load, path)),
                              daemon=True)
    reader.start()
    reader.join(10)
    assert not reader.is_alive(), "the load blocked"
    assert result and result[0].value.filename == path


def test_a_manifest_load_is_bounded(tmp_path):
    path = tmp_path / "keys.json"
    with open(path, "wb") as f:
        f.truncate(insight.manifest.MAX_BYTES + 1)
    with pytest.raises(ValueError, match=f"{path}: larger than"):
        insight.KeyManifest.load(path)
    every = insight.KeyManifest(True, True, True, tuple(range(1, 1 << 16)), tuple(range(1, 1 << 16)), "FVa")
    every.save(path)
    assert insight.KeyManifest.load(path) == every


def test_a_manifest_records_the_preset_and_a_failed_run(fgb, bare_eval, tmp_path):
    with insight.record() as rec:
        sigmoid_program(fgb.ctx, fgb.key_dir)
    assert (rec.keys.preset, rec.keys.failed) == ("FGb", False)

    ev, ctx = bare_eval(P.SD3, False)
    ct = q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(q.Message([1.0, 2.0]), q.SecretKey(ctx), ct)
    with insight.record() as failing:
        with pytest.raises(ValueError, match="no left rotation key"):
            ev.left_rotate(ct, 1, ct)  # no rotation key: its key is missing from the manifest
    assert (failing.keys.preset, failing.keys.failed) == ("SD3", True)
    with pytest.raises(ZeroDivisionError), insight.record() as raised:
        ev.add(ct, ct, ct)
        1 / 0
    assert raised.keys.failed

    failing.keys.save(tmp_path / "keys.json")
    assert insight.KeyManifest.load(tmp_path / "keys.json") == failing.keys
    with pytest.raises(ValueError, match="made for preset SD3; the key generator's context is FGb"):
        failing.keys.generate(q.KeyGenerator(fgb.ctx, fgb.sk))
    with pytest.raises(ValueError, match=r"two presets \(FGb, SD3\)"):
        rec.keys | failing.keys
    assert (rec.keys | insight.KeyManifest(failed=True)).preset == "FGb"


def test_a_manifest_without_preset_and_failed_still_loads(tmp_path, fgb):
    old = {"format": "qeltasim.insight.KeyManifest", "version": 1, "enc": True, "mult": False, "conj": False,
           "left_rotations": [3], "bootstrap_rotations": []}
    (tmp_path / "old.json").write_text(json.dumps(old))
    loaded = insight.KeyManifest.load(tmp_path / "old.json")
    assert loaded == insight.KeyManifest(enc=True, left_rotations=(3,))
    assert (loaded.preset, loaded.failed) == (None, False)
    gen = q.KeyGenerator(fgb.ctx, fgb.sk)
    loaded.generate(gen)  # made for no preset in particular: any generator takes it
    gen.save(str(tmp_path / "k"))
    assert sorted(os.listdir(tmp_path / "k" / "PK")) == ["EncKey.bin", "RotKey3.bin"]


# --- reports ------------------------------------------------------------------------------------------

def test_summary_json_and_estimate(fgb):
    a = fgb.encrypt(UNIT)
    with insight.record() as rec:
        A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))
        fgb.eval.mult(a, a, a)
    text = rec.summary()
    assert f"{rec.event_count} evaluator calls" in text and "sign" in text and "test_insight.py" in text
    data = json.loads(rec.to_json())
    assert data["counts"] == rec.counts and len(data["events"]) == rec.event_count
    assert data["keys"] == rec.keys.to_dict()

    costs = {"mult": 1e-3, "square": 1e-3, "add": 1e-5, "bootstrap": 1.0, "bootstrap:real": 2.0}
    est = rec.estimate(costs)
    boots = len(rec.bootstraps)
    assert est.seconds == pytest.approx(
        (rec.counts["mult"] + rec.counts["square"]) * 1e-3 + rec.counts["add"] * 1e-5 + 2.0 * boots)
    assert est.unpriced == ()
    assert "bootstrap:real" in est.by_operation and float(est) == est.seconds
    assert rec.estimate({"mult": 1.0}).unpriced == ("add", "bootstrap:real", "square")
    with pytest.raises(KeyError, match="'mul'"):
        rec.estimate({"mul": 1.0})
    with pytest.raises(ValueError):
        rec.estimate({"mult": -1.0})


def test_plot_levels(fgb, tmp_path, monkeypatch):
    with insight.record() as rec:
        A.sign(fgb.eval, fgb.encrypt(UNIT), q.Ciphertext(fgb.ctx))
    pytest.importorskip("matplotlib")
    rec.plot_levels(str(tmp_path / "levels.png"))
    assert (tmp_path / "levels.png").stat().st_size > 1000


def test_plot_levels_without_matplotlib_names_the_install(fgb, monkeypatch):
    rec = insight.record()
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match="pip install matplotlib"):
        rec.plot_levels("never.png")


def module_env():
    # The module under test, wherever this session imports it from (the script runs in another folder).
    here = os.path.dirname(q.__file__)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))


def test_command_line(tmp_path):
    script = tmp_path / "prog.py"
    script.write_text(textwrap.dedent("""
        import sys
        import qeltasim as q
        ctx = q.make_context(q.ParameterPreset.FGb)
        ev = q.HomEvaluator(ctx, q.KeyPack(ctx))
        a = q.Ciphertext(ctx)
        for _ in range(int(sys.argv[1])):
            ev.mult(a, a, a)
        print("ran", sys.argv[1:])
        if sys.argv[2] != "ok":
            ev.level_down(a, 0, a)
            ev.rescale(a)
    """))
    done = subprocess.run(
        [sys.executable, "-m", "qeltasim.insight", "--json", str(tmp_path / "rec.json"), "--keys",
         str(tmp_path / "keys.json"), str(script), "3", "ok"], capture_output=True, text=True, cwd=tmp_path,
        env=module_env())
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ran ['3', 'ok']\n")
    assert "qeltasim insight: 3 evaluator calls" in done.stdout and "prog.py:8" in done.stdout
    assert json.loads((tmp_path / "rec.json").read_text())["counts"] == {"mult": 3}
    assert insight.KeyManifest.load(tmp_path / "keys.json") == insight.KeyManifest(mult=True, preset="FGb")

    failed = subprocess.run([sys.executable, "-m", "qeltasim.insight", "--keys", str(tmp_path / "failed.json"),
                             "--html", str(tmp_path / "fail.html"), str(script), "1", "fail"],
                            capture_output=True, text=True, cwd=tmp_path, env=module_env())
    assert failed.returncode == 1
    assert "Cannot rescale a ciphertext with level 0" in failed.stderr
    assert "failed: rescale in (program) at prog.py:12: RuntimeError: Cannot rescale" in failed.stdout
    assert "drops one level, so it cannot run on a level-0 ciphertext (the operand was at level 0)" in failed.stdout
    assert "rescale needs its input at level 1 or above and got level 0; the input was last written by line 11 of " \
           "prog.py (level_down), at level 0. Fix: line 11 of prog.py (level_down) lowers the value to level 0 on " \
           "purpose" in failed.stdout
    assert insight.KeyManifest.load(tmp_path / "failed.json").failed
    page = (tmp_path / "fail.html").read_text(encoding="utf-8")
    assert "<title>qeltasim insight: prog.py</title>" in page and "Cannot rescale a ciphertext with level 0" in page



SWITCHES = textwrap.dedent("""
    import sys
    import qeltasim as q
    ctx = q.make_context(q.ParameterPreset.FGb)
    q.make_bootstrappable(ctx)
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    gen.gen_common_keys()
    ev = q.HomEvaluator(ctx, gen.keypack)
    msg = q.Message(1)
    msg[0], msg[1] = 3.0, 0.5                 # 3.0 is outside sign's domain
    ct, res = q.Ciphertext(ctx), q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(msg, gen.keypack, ct)
    q.math.approx.sign(ev, ct, res)
    print("ran", sys.argv[1:])
""")

RUNS = [
    # (switches, the script's own arguments, status, what stdout holds, what stderr holds)
    pytest.param([], ["--json", "x"], 0, ["ran ['--json', 'x']", "evaluator calls"], [], id="after-the-script"),
    pytest.param(["--checks"], [], 0, ["ran []"], ["DomainWarning"], id="checks"),
    pytest.param(["--strict"], [], 1, ["qeltasim insight: "], ["DomainError"], id="strict"),
    pytest.param(["--noisy", "3", "--precision"], [], 0, ["lowest precision", "most bits lost"], [], id="noisy"),
    pytest.param(["--costs", "{costs}"], [], 0, ["estimate:     ", "unpriced: "], [], id="costs"),
]


@pytest.mark.parametrize(("switches", "args", "status", "out", "err"), RUNS)
def test_command_line_switches(tmp_path, switches, args, status, out, err):
    script = tmp_path / "prog.py"
    script.write_text(SWITCHES)
    (tmp_path / "costs.json").write_text(json.dumps({"mult": 1e-3, "bootstrap": 0.5}))
    switches = [s.format(costs=tmp_path / "costs.json") for s in switches]
    done = subprocess.run([sys.executable, "-m", "qeltasim.insight", *switches, str(script), *args],
                          capture_output=True, text=True, cwd=tmp_path, env=module_env())
    assert done.returncode == status, done.stderr
    assert all(text in done.stdout for text in out), done.stdout
    assert all(text in done.stderr for text in err), done.stderr
    assert not (tmp_path / "x").exists()  # the script's --json is the script's


def no_matplotlib(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)


def no_html(monkeypatch):
    monkeypatch.delattr(insight.Recording, "to_html", raising=False)


REFUSED = [
    # Refused before the script runs: (switches, a patch of the environment, what the error names)
    pytest.param(["--precision"], None, "--precision needs an error model: add --noisy SEED", id="precision"),
    pytest.param(["--checks", "--strict"], None, "not allowed with argument", id="checks-and-strict"),
    pytest.param(["--noisy", "x"], None, "invalid int value: 'x'", id="seed"),
    pytest.param(["--costs", "{costs}"], None, "unknown cost key 'mul'", id="costs"),
    pytest.param(["--plot", "p.png"], no_matplotlib, "--plot needs matplotlib: pip install matplotlib", id="plot"),
    pytest.param(["--html", "r.html"], no_html, "--html needs Recording.to_html", id="html"),
]


@pytest.mark.parametrize(("switches", "patch", "text"), REFUSED)
def test_command_line_refuses_before_running_the_script(tmp_path, monkeypatch, capsys, switches, patch, text):
    from qeltasim.insight.__main__ import main

    script = tmp_path / "prog.py"
    script.write_text("open('ran', 'w').close()\n")
    (tmp_path / "costs.json").write_text(json.dumps({"mul": 1.0}))
    monkeypatch.chdir(tmp_path)
    if patch is not None:
        patch(monkeypatch)
    with pytest.raises(SystemExit) as stop:
        main([s.format(costs=tmp_path / "costs.json") for s in switches] + [str(script)])
    assert stop.value.code == 2
    assert text in capsys.readouterr().err
    assert not (tmp_path / "ran").exists()


def test_command_line_levels(tmp_path, capsys):
    from qeltasim.insight.__main__ import main

    assert main(["levels", "FGb", "--json", str(tmp_path / "levels.json")]) == 0
    shown = capsys.readouterr().out
    assert shown.startswith("qeltasim insight: levels on FGb (bootstrap-ready)")
    assert re.search(r"\n  sigmoid +4 +6/1 ", shown)
    data = json.loads((tmp_path / "levels.json").read_text())
    assert data["sigmoid"]["min_input_level"] == 4 and data["sigmoid"]["steps"]["12"] == [5, 0]
    assert main(["levels", "FGb", "--not-ready", "--arguments", '{"sigmoid": {"range": 16.0}}']) == 0
    assert re.search(r"\n  sigmoid +7 ", capsys.readouterr().out)
    for bad, text in ((["levels", "FGc"], "unknown preset 'FGc'"), (["levels", "FGb", "--arguments", "[1]"],
                                                                   "expected a JSON object"),
                      (["levels", "FGb", "--arguments", '{"sgn": {}}'], "unexpected keyword argument 'sgn'")):
        with pytest.raises(SystemExit):
            main(bad)
        assert text in capsys.readouterr().err
