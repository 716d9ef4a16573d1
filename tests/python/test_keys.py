"""Key generator, key files, key directory and key pack."""
import os
import shutil
import struct

import pytest

import qeltasim as q

P = q.ParameterPreset
SD3_SLOTS = 4096  # numFullSlots of SD3, the context of the saved key directory below


def param_block(ctx, tmp_path):
    path = tmp_path / "ctx.bin"
    q.save_context_to_file(ctx, str(path))
    return path.read_bytes()


def rot_index(name):
    return int(name[len("RotKey"):-len(".bin")])


def key_file_bytes(block, name):
    """What a generator writes for the key file `name`."""
    if name == "EncKey.bin":
        return block + struct.pack("<I", 0)
    if name.startswith("RotKey"):
        return block + struct.pack("<IcQ", 1, b"r", rot_index(name))
    return block + struct.pack("<IcQ", 1, {"MultKey.bin": b"m", "ConjKey.bin": b"c"}[name], 0)


def key_access(name):
    """(load, is_loaded) of the key that the file `name` holds."""
    if name.startswith("RotKey"):
        k = rot_index(name)
        return (lambda pack: pack.load_left_rot_key(k)), (lambda pack: pack.is_left_rot_key_loaded(k))
    kind = {"EncKey.bin": "enc", "MultKey.bin": "mult", "ConjKey.bin": "conj"}[name]
    return (lambda pack: getattr(pack, f"load_{kind}_key")()), (lambda pack: getattr(pack, f"is_{kind}_key_loaded")())


def saved_rot_indices(key_dir):
    return {rot_index(n) for n in os.listdir(os.path.join(key_dir, "PK")) if n.startswith("RotKey")}


def powers_and_complements(log_slots):
    s = 1 << log_slots
    return {k for i in range(log_slots) for k in (1 << i, s - (1 << i))}


@pytest.fixture(scope="module")
def sd3():
    ctx = q.make_context(P.SD3)
    return ctx, q.SecretKey(ctx)


@pytest.fixture(scope="module")
def saved_dir(tmp_path_factory, sd3):
    ctx, sk = sd3
    key_dir = tmp_path_factory.mktemp("sd3_keys")
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_common_keys()
    gen.save(str(key_dir))
    return key_dir


@pytest.fixture
def key_dir(tmp_path, saved_dir):
    """A private copy of the saved SD3 key directory, free to tamper with."""
    copy = tmp_path / "keys"
    shutil.copytree(saved_dir, copy)
    return copy


# --- key generator -------------------------------------------------------------------------------------------


def test_common_keys_files_byte_for_byte(saved_dir, sd3, tmp_path):
    block = param_block(sd3[0], tmp_path)
    names = sorted(os.listdir(saved_dir / "PK"))
    assert {"EncKey.bin", "MultKey.bin", "ConjKey.bin"} <= set(names)
    assert saved_rot_indices(saved_dir) == powers_and_complements(12)
    for name in names:
        assert (saved_dir / "PK" / name).read_bytes() == key_file_bytes(block, name), name
    assert len(key_file_bytes(block, "EncKey.bin")) == 64 and len(key_file_bytes(block, "MultKey.bin")) == 73


@pytest.mark.parametrize(("preset", "log_slots", "count"),
                         [(P.FVa, 16, 31), (P.ST19, 14, 27), (P.SS7, 13, 25), (P.SD3, 12, 23)])
def test_bundle_without_bootstrapping_is_powers_of_two_and_complements(tmp_path, preset, log_slots, count):
    ctx = q.make_context(preset)
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    gen.gen_rot_key_bundle()
    gen.save(str(tmp_path))
    assert saved_rot_indices(tmp_path) == powers_and_complements(log_slots)
    assert len(saved_rot_indices(tmp_path)) == count
    # Keys the pack does not hold are not written.
    assert not any((tmp_path / "PK" / n).exists() for n in ("EncKey.bin", "MultKey.bin", "ConjKey.bin"))


FVA_TRANSFORM = [3072, 5120, 6144, 7168, 24576, 40960, 96, 160, 192, 224, 768, 1280, 1536, 1792,
                 3, 5, 6, 7, 24, 40, 48, 56]
FGB_TRANSFORM = [3072, 12288, 20480, 96, 160, 192, 224, 768, 1280, 1536, 1792, 3, 5, 6, 7, 24, 40, 48, 56]
FTA_TRANSFORM = [1536, 6144, 10240, 48, 80, 96, 112, 384, 640, 768, 896, 3, 12, 20, 24, 28]


@pytest.mark.parametrize(("preset", "log_slots", "transform", "count"),
                         [(P.FVa, 16, FVA_TRANSFORM, 53), (P.FGb, 15, FGB_TRANSFORM, 48),
                          (P.FTa, 14, FTA_TRANSFORM, 43)])
def test_bundle_of_bootstrap_ready_context_adds_the_transform_keys(fresh_ctx, tmp_path, preset, log_slots,
                                                                   transform, count):
    ctx = fresh_ctx(preset)
    q.make_bootstrappable(ctx)
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    gen.gen_rot_key_bundle()
    gen.save(str(tmp_path))
    assert not powers_and_complements(log_slots) & set(transform)
    assert saved_rot_indices(tmp_path) == powers_and_complements(log_slots) | set(transform)
    assert len(saved_rot_indices(tmp_path)) == count


@pytest.mark.parametrize("method", ["gen_left_rot_key", "gen_right_rot_key"])
def test_rotation_index_is_checked_not_reduced(sd3, method):
    ctx, sk = sd3
    gen = q.KeyGenerator(ctx, sk)
    for bad in (0, SD3_SLOTS, SD3_SLOTS + 1):
        with pytest.raises(ValueError) as err:
            getattr(gen, method)(bad)
        assert str(err.value) == "Wrong rotation index"
    with pytest.raises(TypeError):
        getattr(gen, method)(-1)
    pack = gen.keypack
    assert not any(pack.is_left_rot_key_loaded(k) for k in range(SD3_SLOTS))
    getattr(gen, method)(SD3_SLOTS - 1)
    assert pack.is_left_rot_key_loaded(SD3_SLOTS - 1 if method == "gen_left_rot_key" else 1)


def test_right_rotation_key_is_the_left_key_of_the_complement(sd3):
    gen = q.KeyGenerator(*sd3)
    gen.gen_right_rot_key(1)
    pack = gen.keypack
    assert pack.is_left_rot_key_loaded(SD3_SLOTS - 1) and pack.is_right_rot_key_loaded(1)
    assert not pack.is_left_rot_key_loaded(1)


def test_generator_checks_only_the_preset_of_the_secret_key(sd3):
    ctx, sk = sd3
    for args in ((ctx, q.SecretKey(q.make_context(P.SS7))), (ctx, q.SecretKey(q.make_context(P.SS7)), q.KeyPack(ctx))):
        with pytest.raises(ValueError) as err:
            q.KeyGenerator(*args)
        assert str(err.value) == "[KeyGenerator] context and secret key don't match"
    other_sd3 = q.make_context(P.SD3)
    q.KeyGenerator(ctx, q.SecretKey(other_sd3)).gen_enc_key()
    with pytest.raises(TypeError):
        q.KeyGenerator(None, sk)


def test_generator_pack_is_shared_and_flush_starts_a_new_one(sd3):
    ctx, sk = sd3
    gen = q.KeyGenerator(ctx, sk)
    before = gen.keypack
    gen.gen_mult_key()
    gen.gen_left_rot_key(3)
    assert before.is_mult_key_loaded() and before.is_left_rot_key_loaded(3)
    assert not before.is_enc_key_loaded() and not before.is_conj_key_loaded()
    gen.flush()
    after = gen.keypack
    assert not after.is_mult_key_loaded() and not after.is_left_rot_key_loaded(3)
    assert before.is_mult_key_loaded()
    gen.gen_conj_key()
    assert after.is_conj_key_loaded() and not before.is_conj_key_loaded()


def test_generator_on_an_existing_pack_fills_that_pack(sd3):
    ctx, sk = sd3
    pack = q.KeyPack(ctx)
    gen = q.KeyGenerator(ctx, sk, pack)
    gen.gen_enc_key()
    assert pack.is_enc_key_loaded()


def test_save_creates_missing_parents_and_records_the_directory(sd3, saved_dir, tmp_path):
    ctx, sk = sd3
    target = tmp_path / "a" / "b" / "c"
    shutil.copytree(saved_dir, target)
    (target / "PK" / "EncKey.bin").unlink()
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_enc_key()
    gen.save(str(target))
    assert (target / "PK" / "EncKey.bin").stat().st_size == 64
    # Files of keys the pack does not hold stay, and the pack now loads missing keys from there.
    pack = gen.keypack
    assert not pack.is_mult_key_loaded()
    pack.load_mult_key()
    assert pack.is_mult_key_loaded()

    fresh = tmp_path / "x" / "y"
    q.KeyGenerator(ctx, sk).save(str(fresh))
    assert os.listdir(fresh / "PK") == []


def test_save_of_a_lazy_pack_writes_every_key_of_its_directory(sd3, key_dir, tmp_path):
    ctx, sk = sd3
    # Files no request reaches stay behind: an index at or above the slot count, or written another way.
    for name in (f"RotKey{SD3_SLOTS}.bin", "RotKey01.bin", "RotKeyx.bin"):
        shutil.copy(key_dir / "PK" / "RotKey1.bin", key_dir / "PK" / name)
    pack = q.KeyPack(ctx, str(key_dir))
    pack.load_conj_key()
    out = tmp_path / "out"
    q.KeyGenerator(ctx, sk, pack).save(str(out))
    reachable = sorted(n for n in os.listdir(key_dir / "PK") if n not in ("RotKey4096.bin", "RotKey01.bin",
                                                                            "RotKeyx.bin"))
    assert sorted(os.listdir(out / "PK")) == reachable
    assert all((out / "PK" / n).read_bytes() == (key_dir / "PK" / n).read_bytes() for n in reachable)
    # The pack reads from `out` now, and holds every key it could reach before.
    shutil.rmtree(key_dir)
    assert pack.is_enc_key_loaded() and pack.is_mult_key_loaded() and pack.is_right_rot_key_loaded(2)
    q.HomEvaluator(ctx, pack).left_rotate(q.Ciphertext(ctx), 3, q.Ciphertext(ctx))


def test_save_below_a_regular_file_is_the_create_directories_error(sd3, tmp_path):
    (tmp_path / "file").write_bytes(b"")
    target = str(tmp_path / "file" / "keys")
    gen = q.KeyGenerator(*sd3)
    gen.gen_enc_key()
    with pytest.raises(RuntimeError) as err:
        gen.save(target)
    assert "create_directories" in str(err.value) and target + "/PK" in str(err.value)


# --- key pack ------------------------------------------------------------------------------------------------


def status_error_paths(tmp_path):
    loop = tmp_path / "loop"
    os.symlink(loop, loop)
    return [str(loop), str(tmp_path / ("n" * 300))]


def test_pack_constructor_checks_the_directory(sd3, tmp_path):
    ctx = sd3[0]
    (tmp_path / "file").write_bytes(b"")
    (tmp_path / "noPK").mkdir()
    (tmp_path / "PKfile").mkdir()
    (tmp_path / "PKfile" / "PK").write_bytes(b"")
    for name in ("absent", "file", "noPK", "PKfile"):
        path = str(tmp_path / name)
        with pytest.raises(RuntimeError) as err:
            q.KeyPack(ctx, path)
        assert str(err.value) == "Cannot find path " + path
    for path in status_error_paths(tmp_path):
        with pytest.raises(RuntimeError) as err:
            q.KeyPack(ctx, path)
        assert "status" in str(err.value) and path in str(err.value)


def test_pack_without_directory_loads_nothing(sd3):
    pack = q.KeyPack(sd3[0])
    pack.load_enc_key()
    pack.load_mult_key()
    pack.load_conj_key()
    pack.load_left_rot_key(1)
    pack.load_right_rot_key(1)
    assert not (pack.is_enc_key_loaded() or pack.is_mult_key_loaded() or pack.is_conj_key_loaded()
                or pack.is_left_rot_key_loaded(1) or pack.is_right_rot_key_loaded(1))


def test_lazy_loads_load_only_the_requested_key(sd3, saved_dir):
    pack = q.KeyPack(sd3[0], str(saved_dir))
    checks = [pack.is_enc_key_loaded, pack.is_mult_key_loaded, pack.is_conj_key_loaded]
    assert not any(c() for c in checks)
    for load, check in zip([pack.load_enc_key, pack.load_mult_key, pack.load_conj_key], checks):
        load()
        assert check()
    assert all(c() for c in checks)


def test_rotation_indices_are_reduced_modulo_the_slot_count(sd3, key_dir, tmp_path):
    ctx = sd3[0]
    pack = q.KeyPack(ctx, str(key_dir))
    pack.load_left_rot_key(4 + SD3_SLOTS)
    assert pack.is_left_rot_key_loaded(4) and pack.is_left_rot_key_loaded(4 + 2 * SD3_SLOTS)
    pack.load_right_rot_key(1)
    assert pack.is_left_rot_key_loaded(SD3_SLOTS - 1) and pack.is_right_rot_key_loaded(1)
    assert not pack.is_left_rot_key_loaded(1)
    # A right rotation by 0 asks for the file of left index 0, which no generator writes.
    pack.load_right_rot_key(0)
    assert not pack.is_left_rot_key_loaded(0)
    (key_dir / "PK" / "RotKey0.bin").write_bytes(key_file_bytes(param_block(ctx, tmp_path), "RotKey0.bin"))
    pack.load_right_rot_key(SD3_SLOTS)
    assert pack.is_left_rot_key_loaded(0) and pack.is_right_rot_key_loaded(0)


def test_unopenable_key_file_counts_as_absent(sd3, key_dir):
    (key_dir / "PK" / "MultKey.bin").unlink()
    (key_dir / "PK" / "ConjKey.bin").unlink()
    (key_dir / "PK" / "ConjKey.bin").mkdir()
    pack = q.KeyPack(sd3[0], str(key_dir))
    pack.load_mult_key()
    pack.load_conj_key()
    pack.load_left_rot_key(3)  # not in the bundle
    assert not (pack.is_mult_key_loaded() or pack.is_conj_key_loaded() or pack.is_left_rot_key_loaded(3))


def copy_of(source):
    return lambda pk, name: shutil.copyfile(pk / source, pk / name)


def patched(offset, data):
    def tamper(pk, name):
        with open(pk / name, "r+b") as f:
            f.seek(offset)
            f.write(data)
    return tamper


def cut_to(length):
    def tamper(pk, name):
        with open(pk / name, "r+b") as f:
            f.truncate(length)
    return tamper


LOAD_FAILURES = [
    pytest.param("MultKey.bin", copy_of("ConjKey.bin"), "[Load Multiplication Key] wrong file format",
                 id="conj-as-mult"),
    pytest.param("ConjKey.bin", copy_of("MultKey.bin"), "[Load Conjugation Key] wrong file format", id="mult-as-conj"),
    pytest.param("EncKey.bin", copy_of("MultKey.bin"), "[Load Encryption Key] wrong key ID.", id="mult-as-enc"),
    pytest.param("MultKey.bin", copy_of("EncKey.bin"), "Failed to read 1 bytes from input stream! Read 0",
                 id="enc-as-mult"),
    pytest.param("RotKey3.bin", copy_of("RotKey2.bin"), "[Load Rotation Key] wrong rotation index", id="rot2-as-rot3"),
    pytest.param("RotKey3.bin", copy_of("MultKey.bin"), "[Load Rotation Key] wrong file format", id="mult-as-rot"),
    pytest.param("ConjKey.bin", patched(60, b"\x02"), "[Load Evaluation Key] different key type", id="tag-2"),
    pytest.param("EncKey.bin", patched(0, b"\x0b"), "[Parameter] different parameter preset", id="other-preset"),
    pytest.param("RotKey4.bin", patched(4, b"\x0e"), "[Parameter] different dimension", id="other-dimension"),
    pytest.param("EncKey.bin", cut_to(30), "Failed to read 8 bytes from input stream! Read 2", id="cut-in-block"),
    pytest.param("EncKey.bin", cut_to(62), "Failed to read 4 bytes from input stream! Read 2", id="cut-in-tag"),
    pytest.param("MultKey.bin", cut_to(70), "Failed to read 8 bytes from input stream! Read 5", id="cut-in-index"),
    pytest.param("RotKey4.bin", cut_to(0), "Failed to read 4 bytes from input stream! Read 0", id="empty"),
]


@pytest.mark.parametrize(("name", "tamper", "message"), LOAD_FAILURES)
def test_failed_load_leaves_the_key_not_held_and_is_retried(sd3, key_dir, tmp_path, name, tamper, message):
    ctx, sk = sd3
    tamper(key_dir / "PK", name)
    pack = q.KeyPack(ctx, str(key_dir))
    load, is_loaded = key_access(name)
    for _ in range(2):  # the same file is read again and fails again
        with pytest.raises(RuntimeError) as err:
            load(pack)
        assert str(err.value) == message
        assert not is_loaded(pack)
    # Once a sound file is there, the next request loads it.
    (key_dir / "PK" / name).write_bytes(key_file_bytes(param_block(ctx, tmp_path), name))
    load(pack)
    assert is_loaded(pack)


@pytest.mark.parametrize(("name", "tamper", "message"), LOAD_FAILURES)
def test_a_save_leaves_out_a_key_file_that_does_not_load_and_names_it(sd3, key_dir, tmp_path, name, tamper, message):
    ctx, sk = sd3
    tamper(key_dir / "PK", name)
    pack = q.KeyPack(ctx, str(key_dir))
    out = tmp_path / "out"
    bad = str(key_dir / "PK" / name)
    with pytest.warns(RuntimeWarning) as warned:
        q.KeyGenerator(ctx, sk, pack).save(str(out))
    assert [str(w.message) for w in warned] == [
        f"{bad} is left out of the new key directory: it does not load ({message})"]
    assert sorted(os.listdir(out / "PK")) == sorted(n for n in os.listdir(key_dir / "PK") if n != name)
    # The pack reads from the new directory, where the key is missing as it was before.
    assert not key_access(name)[1](pack)
    shutil.rmtree(key_dir)
    key_access(name)[0](pack)
    assert not key_access(name)[1](pack)


def test_a_stray_file_of_a_saved_directory_does_not_stop_the_next_save(sd3, tmp_path):
    ctx, sk = sd3
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_enc_key()
    gen.gen_left_rot_key(3)
    gen.save(str(tmp_path / "keys"))
    (tmp_path / "keys" / "PK" / "RotKey7.bin").write_bytes(b"12345")  # a leftover the pack never needed
    with pytest.warns(RuntimeWarning, match=r"RotKey7\.bin is left out .*Failed to read 8 bytes"):
        gen.save(str(tmp_path / "new"))
    assert sorted(os.listdir(tmp_path / "new" / "PK")) == ["EncKey.bin", "RotKey3.bin"]


def test_directory_of_another_preset_fails_every_load(saved_dir):
    pack = q.KeyPack(q.make_context(P.SS7), str(saved_dir))
    for load in (pack.load_enc_key, pack.load_mult_key, pack.load_conj_key, lambda: pack.load_left_rot_key(1)):
        with pytest.raises(RuntimeError) as err:
            load()
        assert str(err.value) == "[Parameter] different parameter preset"
    assert not (pack.is_enc_key_loaded() or pack.is_mult_key_loaded() or pack.is_conj_key_loaded()
                or pack.is_left_rot_key_loaded(1))
