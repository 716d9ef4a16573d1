"""Disk faults while saving: a full device, a file-size limit that cuts a file anywhere in its layout, a
directory that takes no new file, a process killed in the middle of a save, and concurrent saves.

Every saver reports the archive's short-write error for the field that did not fit, and a save of a regular
file that fails leaves the previous file bit for bit, with no temporary beside it. (A key file that changes
between the key pack's probe and its load is a GoogleTest: tests/cpp/test_disk_faults.cpp.)
"""
import contextlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import qeltasim as q

P = q.ParameterPreset
BLOCK = [4, 8, 8, 8, 8, 8, 8, 8]  # the parameter block: preset, then seven 64-bit values
SD3_VALUES = 4096


def values(n):
    """A value sequence of n complex values: its count, then one block write of 16 n bytes."""
    return [8, ("values", 16 * n)]


@pytest.fixture(scope="module")
def sd3():
    ctx = q.make_context(P.SD3)
    return ctx, q.SecretKey(ctx)


def key_saver(name, generate):
    """Generates one key and saves the pack with PK/<name> standing at `path` (a link to it)."""
    def save(ctx, sk, tmp_path, path):
        gen = q.KeyGenerator(ctx, sk)
        generate(gen)
        (tmp_path / "keys" / "PK").mkdir(parents=True)
        (tmp_path / "keys" / "PK" / name).symlink_to(path)
        gen.save(str(tmp_path / "keys"))
    return save


# (saver, the writes of its layout in order). A saver is called as saver(ctx, sk, tmp_path, path).
SAVERS = {
    "context": (lambda ctx, sk, tmp, path: q.save_context_to_file(ctx, path), BLOCK),
    "message": (lambda ctx, sk, tmp, path: q.Message(3, 1 - 1j).save(path), values(8)),
    "plaintext": (lambda ctx, sk, tmp, path: q.Plaintext(ctx).save(path), BLOCK + [4, 8, 8, 1, 8] + values(SD3_VALUES)),
    "ciphertext": (lambda ctx, sk, tmp, path: q.Ciphertext(ctx).save(path),
                   BLOCK + [4, 8, 4, 8, 4, 8, 1, 8] + values(SD3_VALUES)),
    "secret key": (lambda ctx, sk, tmp, path: sk.save(path), BLOCK + [4]),
    "EncKey.bin": (key_saver("EncKey.bin", lambda gen: gen.gen_enc_key()), BLOCK + [4]),
    "MultKey.bin": (key_saver("MultKey.bin", lambda gen: gen.gen_mult_key()), BLOCK + [4, 1, 8]),
    "ConjKey.bin": (key_saver("ConjKey.bin", lambda gen: gen.gen_conj_key()), BLOCK + [4, 1, 8]),
    "RotKey3.bin": (key_saver("RotKey3.bin", lambda gen: gen.gen_left_rot_key(3)), BLOCK + [4, 1, 8]),
}


def short_write(layout, room):
    """The archive's text when only `room` bytes of the file fit."""
    start = 0
    for field in layout:
        if isinstance(field, tuple):  # a value block fails in the 8-byte part that did not fit
            if room < start + field[1]:
                return f"Failed to write 8 bytes to output stream! Wrote {(room - start) % 8}"
            start += field[1]
        else:
            if room < start + field:
                return f"Failed to write {field} bytes to output stream! Wrote {room - start}"
            start += field
    raise AssertionError("the whole layout fits")


def layout_length(layout):
    return sum(f[1] if isinstance(f, tuple) else f for f in layout)


@pytest.mark.parametrize("name", SAVERS)
def test_full_device_is_the_short_write_of_the_first_field(sd3, tmp_path, name):
    saver, layout = SAVERS[name]
    with pytest.raises(RuntimeError) as err:
        saver(*sd3, tmp_path, "/dev/full")
    assert str(err.value) == short_write(layout, 0)
    if name.endswith(".bin"):  # a key-directory save also names the file the text is about
        assert err.value.filename == str(tmp_path / "keys" / "PK" / name)


@contextlib.contextmanager
def file_size_limit(room):
    """Writes past `room` bytes of any file fail with EFBIG (the signal that would kill us is ignored)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (room, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old_handler)


def cut_points(layout):
    """Inside the first field, inside the parameter block, inside the last scalar field, and three
    places inside a value block (at a value's start, inside a real part, inside an imaginary part)."""
    total = layout_length(layout)
    points = {1, 30}
    if isinstance(layout[-1], tuple):
        block_start = total - layout[-1][1]
        points |= {block_start - 3, block_start + 16, block_start + 16 * 100 + 5, block_start + 16 * 7 + 13}
    else:
        points.add(total - 1)
    return sorted(p for p in points if 0 < p < total)


PREVIOUS = b"the previous file, which a failed save must leave as it is\n" * 3


def leftovers(tmp_path):
    """Files a save may have left beside its target (its temporaries are hidden files)."""
    return sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob(".*"))


@pytest.mark.parametrize(("name", "room"), [(n, r) for n in SAVERS for r in cut_points(SAVERS[n][1])])
def test_file_cut_anywhere_is_the_short_write_of_that_field(sd3, tmp_path, name, room):
    saver, layout = SAVERS[name]
    path = tmp_path / "out.bin"
    path.write_bytes(PREVIOUS)
    with pytest.raises(RuntimeError) as err, file_size_limit(room):
        saver(*sd3, tmp_path, str(path))
    assert str(err.value) == short_write(layout, room)
    assert path.read_bytes() == PREVIOUS
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("name", SAVERS)
def test_a_save_that_fits_exactly_succeeds(sd3, tmp_path, name):
    saver, layout = SAVERS[name]
    path = tmp_path / "out.bin"
    path.write_bytes(PREVIOUS)
    os.chmod(path, 0o640)
    with file_size_limit(layout_length(layout)):
        saver(*sd3, tmp_path, str(path))
    assert os.path.getsize(path) == layout_length(layout)
    assert os.stat(path).st_mode & 0o777 == 0o640  # the new file keeps the old one's permissions
    assert leftovers(tmp_path) == []
    if name.endswith(".bin"):
        assert (tmp_path / "keys" / "PK" / name).is_symlink()  # a link to the file stays a link


# --- a directory that takes no new file ----------------------------------------------------------------------


def denied(action):
    """Runs action() where it may not create files in a directory made read-only; returns what it raised.
    Root ignores permissions, so as root it runs in a child process that gives up root first."""
    if os.geteuid() != 0:
        try:
            action()
        except Exception as err:  # noqa: BLE001 - reported to the caller
            return type(err).__name__, str(err)
        return None
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        outcome = b"none"
        try:
            os.setgid(65534)
            os.setuid(65534)
            action()
        except Exception as err:  # noqa: BLE001
            outcome = f"{type(err).__name__}\0{err}".encode()
        os.write(write, outcome)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        outcome = pipe.read()
    os.waitpid(pid, 0)
    return None if outcome == b"none" else tuple(outcome.decode().split("\0"))


def object_saves(ctx, sk):
    """(name, save(path), the open error for path): one saver per kind of object file."""
    def key_dir_save(generate):
        def save(path):
            gen = q.KeyGenerator(ctx, sk)
            generate(gen)
            gen.save(os.path.dirname(os.path.dirname(path)))
        return save

    return [
        ("context", lambda p: q.save_context_to_file(ctx, p), lambda p: ("ValueError", f"[saveContextToFile] Cannot open {p}")),
        ("message", lambda p: q.Message(3, 1j).save(p), lambda p: ("RuntimeError", f"[Save message] {p} File open error.")),
        ("plaintext", lambda p: q.Plaintext(ctx).save(p), lambda p: ("RuntimeError", f"[Save plaintext] {p} File open error.")),
        ("ciphertext", lambda p: q.Ciphertext(ctx).save(p),
         lambda p: ("RuntimeError", f"[Save ciphertext] {p} File open error.")),
        ("secret key", lambda p: sk.save(p), lambda p: ("RuntimeError", f"[Save Secret Key] {p} File open error.")),
        ("EncKey.bin", key_dir_save(lambda g: g.gen_enc_key()),
         lambda p: ("RuntimeError", f"[Save Encryption Key] {p} File open error.")),
        ("MultKey.bin", key_dir_save(lambda g: g.gen_mult_key()),
         lambda p: ("RuntimeError", f"[Save Evaluation Key] {p} File open error.")),
    ]


@pytest.mark.parametrize("index", range(7), ids=[n for n, _, _ in object_saves(None, None)])
def test_directory_without_write_access_is_the_open_error(sd3, index):
    name, save, open_error = object_saves(*sd3)[index]
    top = tempfile.mkdtemp()  # outside pytest's private directory, so that the child can reach it
    try:
        os.chmod(top, 0o755)
        directory = os.path.join(top, "keys", "PK")
        os.makedirs(directory)
        path = os.path.join(directory, name if name.endswith(".bin") else "out.bin")
        with open(path, "wb") as f:
            f.write(PREVIOUS)
        os.chmod(path, 0o666)  # the file itself may be written: only the directory refuses
        for d in (top, os.path.dirname(directory), directory):
            os.chmod(d, 0o555)
        assert denied(lambda: save(path)) == open_error(path)
        with open(path, "rb") as f:
            assert f.read() == PREVIOUS
        assert os.listdir(directory) == [os.path.basename(path)]
    finally:
        for d in (top, os.path.join(top, "keys"), os.path.join(top, "keys", "PK")):
            os.chmod(d, 0o755)
        shutil.rmtree(top)


# --- a key directory saved again ---------------------------------------------------------------------------


@pytest.mark.parametrize("room", [1, 64, 72])
def test_key_directory_save_that_fails_leaves_the_directory_and_the_pack_as_they_were(sd3, tmp_path, room):
    ctx, sk = sd3
    first = tmp_path / "first"
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_common_keys()
    gen.save(str(first))
    before = {p.name: p.read_bytes() for p in (first / "PK").iterdir()}
    second = tmp_path / "second"
    (second / "PK").mkdir(parents=True)
    (second / "PK" / "MultKey.bin").write_bytes(PREVIOUS)
    for target in (first, second):  # again into its own directory, and into another one
        with pytest.raises(RuntimeError) as err, file_size_limit(room):
            gen.save(str(target))
        assert str(err.value).startswith("Failed to write")
        assert err.value.filename == str(target / "PK" / ("EncKey.bin" if room < 64 else "MultKey.bin"))
        assert {p.name: p.read_bytes() for p in (first / "PK").iterdir()} == before
        assert os.listdir(second / "PK") == ["MultKey.bin"] and (second / "PK" / "MultKey.bin").read_bytes() == PREVIOUS
        assert leftovers(tmp_path) == []
    ev = q.HomEvaluator(ctx, str(first))  # the directory still works
    ev.left_rotate(q.Ciphertext(ctx), 1, q.Ciphertext(ctx))
    # A lazy pack whose save fails keeps reading from its own directory.
    pack = q.KeyPack(ctx, str(first))
    with pytest.raises(RuntimeError), file_size_limit(room):
        q.KeyGenerator(ctx, sk, pack).save(str(second))
    shutil.rmtree(second)
    pack.load_left_rot_key(1)
    assert pack.is_left_rot_key_loaded(1)


def test_key_directory_of_many_keys_saves_with_few_descriptors(sd3, tmp_path):
    # Written, synced and closed one by one before they take their names: never many open at once.
    ctx, sk = sd3
    gen = q.KeyGenerator(ctx, sk)
    for k in range(1, 301):
        gen.gen_left_rot_key(k)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(128, hard), hard))
    try:
        gen.save(str(tmp_path))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert len(os.listdir(tmp_path / "PK")) == 300 and leftovers(tmp_path) == []


# --- killed in the middle, and concurrent saves --------------------------------------------------------------

WRITER = """
import sys, qeltasim as q
kind, path, marker, count = sys.argv[1], sys.argv[2], complex(sys.argv[3]), int(sys.argv[4])
ctx = q.make_context(q.ParameterPreset.FVa)
objs = []
for m in (marker, marker + 1):  # saved in turn, so that every save changes the file
    if kind == "message":
        objs.append(q.Message(16, m))
    else:
        objs.append(q.Ciphertext(ctx))
        q.Encryptor(ctx).encrypt(q.Message(16, m), q.SecretKey(ctx), objs[-1])
for i in range(count):
    objs[i % 2].save(path)
    if i == 0:
        print("saved", flush=True)
"""


def writer(kind, path, marker, count):
    return subprocess.Popen([sys.executable, "-c", WRITER, kind, str(path), str(marker), str(count)],
                            stdout=subprocess.PIPE, text=True)


@pytest.fixture(scope="module")
def fva():
    ctx = q.make_context(P.FVa)
    return ctx, q.SecretKey(ctx), q.Decryptor(ctx)


def values_in(fva, kind, path):
    ctx, sk, dec = fva
    msg = q.Message()
    if kind == "message":
        msg.load(str(path))
    else:
        ct = q.Ciphertext(ctx)
        ct.load(str(path))
        dec.decrypt(ct, sk, msg)
    return set(msg.to_numpy().tolist()), len(msg)


@pytest.mark.parametrize("kind", ["message", "ciphertext"])
def test_a_save_killed_midway_leaves_a_whole_file(fva, tmp_path, kind):
    path = tmp_path / "obj.bin"
    for delay in (0.0, 0.005, 0.02):
        child = writer(kind, path, 2, 10**6)
        assert child.stdout.readline() == "saved\n"
        time.sleep(delay)
        child.kill()
        child.wait()
        child.stdout.close()
        # Whichever save was cut, the file is the one before it, whole.
        assert values_in(fva, kind, path) in (({2}, 65536), ({3}, 65536))
    # A process killed mid-save cannot remove its temporary; it is hidden, and never the loaded name.
    assert all(p.name.startswith(".obj.bin.") for p in tmp_path.iterdir() if p.name != "obj.bin")


def test_concurrent_saves_leave_one_of_them_whole(fva, tmp_path):
    path = tmp_path / "obj.bin"
    writer("ciphertext", path, 5, 1).wait()
    writers = [writer("ciphertext", path, marker, 60) for marker in (1, 3)]  # saving 1, 2, 1, ... and 3, 4, 3, ...
    while any(w.poll() is None for w in writers):
        values, count = values_in(fva, "ciphertext", path)
        assert count == 65536 and len(values) == 1, values  # never a mix, never short
    for w in writers:
        assert w.wait() == 0
        w.stdout.close()
    assert values_in(fva, "ciphertext", path)[0] in ({2}, {4})  # the last save of either
    assert leftovers(tmp_path) == []
