import struct

import pytest

import qeltasim as q

P = q.ParameterPreset


@pytest.fixture
def ctx():
    return q.make_context(P.FGb)


@pytest.fixture
def key_file(ctx, tmp_path):
    path = tmp_path / "sk.bin"
    q.SecretKey(ctx).save(str(path))
    return path


def context_block(ctx, tmp_path):
    path = tmp_path / "ctx.bin"
    q.save_context_to_file(ctx, str(path))
    return path.read_bytes()


def load_error(ctx, path):
    with pytest.raises(RuntimeError) as err:
        q.SecretKey(ctx, str(path))
    return str(err.value)


def test_file_is_the_parameter_block_and_tag_2(ctx, tmp_path, key_file):
    data = key_file.read_bytes()
    assert len(data) == 64
    assert data == context_block(ctx, tmp_path) + b"\x02\x00\x00\x00"


def test_load_and_save_again(ctx, tmp_path, key_file):
    key = q.SecretKey(context=ctx, key_file_path=str(key_file))
    again = tmp_path / "again.bin"
    key.save(key_file_path=str(again))
    assert again.read_bytes() == key_file.read_bytes()


def test_trailing_bytes_ignored(ctx, key_file):
    key_file.write_bytes(key_file.read_bytes() + b"\x0a\x0d\x1a extra")
    q.SecretKey(ctx, str(key_file))


def test_python_surface():
    assert [n for n in q.SecretKey.__dict__ if not n.startswith("_")] == ["save"]
    doc = q.SecretKey.__init__.__doc__
    assert doc.index("\nconstruct a dummy secret key from context\n") < doc.index("\nload secret key from file\n")
    with pytest.raises(TypeError):
        q.SecretKey(None)


@pytest.mark.parametrize("where", ["missing", "directory"])
def test_open_errors(ctx, tmp_path, where):
    path = str(tmp_path / "absent" / "sk.bin") if where == "missing" else str(tmp_path)
    assert load_error(ctx, path) == f"[Load Secret Key] {path} File open error."
    with pytest.raises(RuntimeError) as err:
        q.SecretKey(ctx).save(path)
    assert str(err.value) == f"[Save Secret Key] {path} File open error."


def test_other_preset_refused(key_file):
    assert load_error(q.make_context(P.FGa), key_file) == "[Parameter] different parameter preset"


@pytest.mark.parametrize("tag", [0, 1, 3, 4, 0x02000000, 0xFFFFFFFF])
def test_wrong_key_id(ctx, key_file, tag):
    # Tag 3 is what a ciphertext file carries there, 0 an encryption key file.
    key_file.write_bytes(key_file.read_bytes()[:60] + struct.pack("<I", tag))
    assert load_error(ctx, key_file) == "[Load Secret Key] wrong key ID."


def test_ciphertext_file_is_not_a_key(ctx, tmp_path):
    path = tmp_path / "ct.bin"
    q.Ciphertext(ctx).save(str(path))
    assert load_error(ctx, path) == "[Load Secret Key] wrong key ID."


# (cut, width of the field that ends early, bytes of it that are left)
TRUNCATIONS = [(0, 4, 0), (2, 4, 2), (4, 8, 0), (10, 8, 6), (52, 8, 0), (59, 8, 7), (60, 4, 0), (63, 4, 3)]


@pytest.mark.parametrize(("cut", "width", "left"), TRUNCATIONS)
def test_truncated_file(ctx, key_file, cut, width, left):
    key_file.write_bytes(key_file.read_bytes()[:cut])
    assert load_error(ctx, key_file) == f"Failed to read {width} bytes from input stream! Read {left}"


def test_short_write_is_reported(ctx):
    with pytest.raises(RuntimeError) as err:
        q.SecretKey(ctx).save("/dev/full")
    assert str(err.value) == "Failed to write 4 bytes to output stream! Wrote 0"
