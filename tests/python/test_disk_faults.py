"""Disk faults while saving: a full device, and a file-size limit that cuts a file anywhere in its layout.

Every saver reports the archive's short-write error for the field that did not fit. (A key file that
changes between the key pack's probe and its load is a GoogleTest: tests/cpp/test_disk_faults.cpp.)
"""
import contextlib
import os
import resource
import signal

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


@pytest.mark.parametrize(("name", "room"), [(n, r) for n in SAVERS for r in cut_points(SAVERS[n][1])])
def test_file_cut_anywhere_is_the_short_write_of_that_field(sd3, tmp_path, name, room):
    saver, layout = SAVERS[name]
    path = tmp_path / "out.bin"
    with pytest.raises(RuntimeError) as err, file_size_limit(room):
        saver(*sd3, tmp_path, str(path))
    assert str(err.value) == short_write(layout, room)
    assert os.path.getsize(path) == room


@pytest.mark.parametrize("name", SAVERS)
def test_a_save_that_fits_exactly_succeeds(sd3, tmp_path, name):
    saver, layout = SAVERS[name]
    path = tmp_path / "out.bin"
    with file_size_limit(layout_length(layout)):
        saver(*sd3, tmp_path, str(path))
    assert os.path.getsize(path) == layout_length(layout)
