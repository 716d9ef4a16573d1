"""Encoder, encryptor and decryptor, and the round trip through a saved key directory."""
import shutil
import struct

import numpy as np
import pytest

import qeltasim as q

P = q.ParameterPreset
SD3_SLOTS = 4096  # numFullSlots of SD3 (logDimension 13)


def make_message(tmp_path, values):
    """A Message of any length, built through a message file."""
    arr = np.asarray(values, dtype=np.complex128)
    path = tmp_path / "msg.bin"
    path.write_bytes(struct.pack("<Q", len(arr)) + arr.tobytes())
    msg = q.Message()
    msg.load(str(path))
    return msg


def stored_values(obj, tmp_path):
    """The full value vector of a plaintext or ciphertext, read from its file."""
    path = tmp_path / "obj.bin"
    obj.save(str(path))
    data = path.read_bytes()
    count_at = 89 if isinstance(obj, q.Plaintext) else 105
    (count,) = struct.unpack_from("<Q", data, count_at)
    return np.frombuffer(data, dtype=np.complex128, count=count, offset=count_at + 8)


def sample(m):
    return np.arange(1, m + 1) * (1.5 - 0.25j)


def layout(values, full):
    """Whole copies from position 0, zeros after the last whole copy."""
    out = np.zeros(full, dtype=np.complex128)
    copies = full // len(values)
    out[:copies * len(values)] = np.tile(values, copies)
    return out


@pytest.fixture(scope="module")
def sd3():
    ctx = q.make_context(P.SD3)
    return ctx, q.SecretKey(ctx)


@pytest.fixture(scope="module")
def sd3_dir(tmp_path_factory, sd3):
    key_dir = tmp_path_factory.mktemp("sd3_keys")
    gen = q.KeyGenerator(*sd3)
    gen.gen_common_keys()
    gen.save(str(key_dir))
    return key_dir


# --- EnDecoder -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("m", "log_slots"), [(1, 0), (3, 1), (64, 6), (SD3_SLOTS, 12), (SD3_SLOTS + 1, 12),
                                              (2 * SD3_SLOTS - 1, 12)])
def test_encode_replicates_whole_copies(sd3, tmp_path, m, log_slots):
    ctx = sd3[0]
    values = sample(m)
    ptxt = q.EnDecoder(ctx).encode(make_message(tmp_path, values))
    assert ptxt.log_slots == log_slots
    assert np.array_equal(stored_values(ptxt, tmp_path), layout(values, SD3_SLOTS))


@pytest.mark.parametrize("m", [0, 2 * SD3_SLOTS])
def test_encode_refuses_empty_and_too_large_messages(sd3, tmp_path, m):
    with pytest.raises(ValueError) as err:
        q.EnDecoder(sd3[0]).encode(make_message(tmp_path, sample(m)))
    assert str(err.value) == "[Encode] Message size is too large."


@pytest.mark.parametrize(("preset", "args", "level"),
                         [(P.FVa, (), 29), (P.FVb, (), 14), (P.FVa, (3,), 3), (P.FVa, (1000,), 1000)])
def test_encode_level(preset, args, level):
    ptxt = q.EnDecoder(q.make_context(preset)).encode(q.Message(2), *args)
    assert ptxt.level == level


def test_encode_level_is_unsigned(sd3):
    with pytest.raises(TypeError):
        q.EnDecoder(sd3[0]).encode(q.Message(2), -1)


def test_decode_is_the_mean_of_the_replicas(sd3, tmp_path):
    endec = q.EnDecoder(sd3[0])
    values = [1.5, -2.25 + 1j, 3.0]
    decoded = list(endec.decode(endec.encode(make_message(tmp_path, values))))
    # 2 slots; slot j is the mean of positions j, j + 2, ... in order (the last position holds a zero).
    full = layout(np.asarray(values, dtype=np.complex128), SD3_SLOTS)
    expected = []
    for j in range(2):
        re = im = 0.0
        for i in range(SD3_SLOTS // 2):
            re += full[2 * i + j].real
            im += full[2 * i + j].imag
        expected.append(complex(re / (SD3_SLOTS // 2), im / (SD3_SLOTS // 2)))
    assert decoded == expected

    whole = sample(16)
    assert list(endec.decode(endec.encode(make_message(tmp_path, whole)))) == list(whole)


# --- Encryptor -----------------------------------------------------------------------------------------------


@pytest.fixture(params=["secret key", "key pack"])
def enc_key(request, sd3, sd3_dir):
    return sd3[1] if request.param == "secret key" else q.KeyPack(sd3[0], str(sd3_dir))


def test_encrypt_message_sets_log_slots_level_values_only(sd3, tmp_path, enc_key):
    ctx = sd3[0]
    ctxt = q.Ciphertext(ctx)
    ctxt.rescale_counter = -3
    ctxt.to_device()
    values = sample(3)
    q.Encryptor(ctx).encrypt(make_message(tmp_path, values), enc_key, ctxt)
    assert (ctxt.log_slots, ctxt.level, ctxt.rescale_counter, ctxt.device_type) == (1, 3, -3, q.DeviceType.GPU)
    assert np.array_equal(stored_values(ctxt, tmp_path), layout(values, SD3_SLOTS))


def test_encrypt_message_is_at_encryption_level_not_the_ciphertexts():
    ctx = q.make_context(P.FVb)  # encryptionLevel 14, new objects at 29
    ctxt = q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(q.Message(3), q.SecretKey(ctx), ctxt)
    assert (ctxt.level, ctxt.log_slots) == (14, 3)


def test_encrypt_plaintext_copies_it(sd3, tmp_path, enc_key):
    ctx = sd3[0]
    ptxt = q.EnDecoder(ctx).encode(make_message(tmp_path, sample(5)), 2)
    ptxt.log_slots = 7
    ctxt = q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(ptxt, enc_key, ctxt)
    assert (ctxt.log_slots, ctxt.level, ctxt.rescale_counter) == (7, 2, 0)
    assert np.array_equal(stored_values(ctxt, tmp_path), stored_values(ptxt, tmp_path))


def test_encrypt_loads_the_encryption_key_lazily(sd3, sd3_dir, tmp_path):
    ctx = sd3[0]
    pack = q.KeyPack(ctx, str(sd3_dir))
    q.Encryptor(ctx).encrypt(q.Message(2), pack, q.Ciphertext(ctx))
    assert pack.is_enc_key_loaded() and not pack.is_mult_key_loaded()


@pytest.mark.parametrize("what", ["message", "plaintext"])
def test_encrypt_without_encryption_key_leaves_ciphertext_alone(sd3, tmp_path, what):
    ctx = sd3[0]
    src = q.Message(3, 1 + 1j)
    if what == "plaintext":
        src = q.EnDecoder(ctx).encode(src)
    ctxt = q.Ciphertext(ctx, 5)
    before = stored_values(ctxt, tmp_path).copy()
    with pytest.raises(RuntimeError) as err:
        q.Encryptor(ctx).encrypt(src, q.KeyPack(ctx), ctxt)
    assert str(err.value) == "[Encryption] There is no encryption key."
    assert (ctxt.log_slots, ctxt.level) == (5, 3)
    assert np.array_equal(stored_values(ctxt, tmp_path), before)


def test_encrypt_reports_the_size_before_the_missing_key(sd3, tmp_path):
    ctx = sd3[0]
    with pytest.raises(ValueError) as err:
        q.Encryptor(ctx).encrypt(make_message(tmp_path, sample(2 * SD3_SLOTS)), q.KeyPack(ctx), q.Ciphertext(ctx))
    assert str(err.value) == "[Encode] Message size is too large."


def test_encrypt_passes_key_pack_errors_through(sd3, sd3_dir, tmp_path):
    ctx = sd3[0]
    key_dir = tmp_path / "keys"
    shutil.copytree(sd3_dir, key_dir)
    shutil.copyfile(key_dir / "PK" / "MultKey.bin", key_dir / "PK" / "EncKey.bin")
    with pytest.raises(RuntimeError) as err:
        q.Encryptor(ctx).encrypt(q.Message(2), q.KeyPack(ctx, str(key_dir)), q.Ciphertext(ctx))
    assert str(err.value) == "[Load Encryption Key] wrong key ID."


# --- Decryptor -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("counter", [1, 2**31 - 1])
def test_decrypt_refuses_a_positive_rescale_counter(sd3, counter):
    ctx, sk = sd3
    ctxt = q.Ciphertext(ctx, 1)
    ctxt.rescale_counter = counter
    msg = q.Message(0, 7j)
    ptxt = q.Plaintext(ctx, 4)
    for target in (msg, ptxt):
        with pytest.raises(RuntimeError) as err:
            q.Decryptor(ctx).decrypt(ctxt, sk, target)
        assert str(err.value) == "[decrypt] Ciphertext requires rescaling."
    assert list(msg) == [7j] and (ptxt.log_slots, ptxt.level) == (4, 3)


@pytest.mark.parametrize("how", ["file", "setter"])
def test_log_slots_above_the_full_slots_are_refused_before_allocating(sd3, tmp_path, how):
    # 2^28 slots are 4 GiB and 2^40 more than any machine: a refusal that came after the allocation would be
    # a MemoryError, or take the memory.
    ctx, sk = sd3
    ctxt, ptxt = q.Ciphertext(ctx), q.Plaintext(ctx)
    if how == "file":  # a 113-byte ciphertext file: no values at all
        ctxt.save(str(tmp_path / "ct.bin"))
        data = bytearray((tmp_path / "ct.bin").read_bytes()[:105]) + bytes(8)
        data[64:72] = data[76:84] = (28).to_bytes(8, "little")
        (tmp_path / "ct.bin").write_bytes(data)
        ctxt.load(str(tmp_path / "ct.bin"))
        ptxt.log_slots = 28
    else:
        ctxt.log_slots = ptxt.log_slots = 40
    big = ctxt.log_slots
    msg, into = q.Message(0, 7j), q.Plaintext(ctx, 4)
    refusals = [
        (lambda: q.Decryptor(ctx).decrypt(ctxt, sk, msg), "[decrypt]"),
        (lambda: q.Decryptor(ctx).decrypt(ctxt, sk, into), "[decrypt]"),
        (lambda: q.EnDecoder(ctx).decode(ptxt), "[decode]"),
    ]
    for call, tag in refusals:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == f"{tag} log slots {big} is above the context's full log slots 12"
    assert list(msg) == [7j] and (into.log_slots, into.level) == (4, 3)
    # At the full slots, and with every other log slots, all three still work.
    ctxt.log_slots = ptxt.log_slots = 12
    q.Decryptor(ctx).decrypt(ctxt, sk, msg)
    assert len(q.EnDecoder(ctx).decode(ptxt)) == len(msg) == SD3_SLOTS


@pytest.mark.parametrize("counter", [0, -1])
def test_decrypt_into_plaintext_copies_bookkeeping_not_device(sd3, tmp_path, counter):
    ctx, sk = sd3
    ctxt = q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(make_message(tmp_path, sample(3)), sk, ctxt)
    ctxt.rescale_counter = counter
    ptxt = q.Plaintext(q.make_context(P.SD3), 9)
    ptxt.to_device()
    q.Decryptor(ctx).decrypt(ctxt, sk, ptxt)
    assert (ptxt.log_slots, ptxt.level, ptxt.device_type) == (1, 3, q.DeviceType.GPU)
    assert np.array_equal(stored_values(ptxt, tmp_path), stored_values(ctxt, tmp_path))

    msg = q.Message(5)
    q.Decryptor(ctx).decrypt(ctxt, sk, msg)
    assert list(msg) == list(q.EnDecoder(ctx).decode(ptxt))
    assert len(msg) == 2


def test_secret_key_of_another_context_selects_the_overload(sd3, tmp_path):
    ctx = sd3[0]
    foreign = q.SecretKey(q.make_context(P.FVa))
    values = sample(8)
    ctxt = q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(make_message(tmp_path, values), foreign, ctxt)
    msg = q.Message()
    q.Decryptor(ctx).decrypt(ctxt, foreign, msg)
    assert list(msg) == list(values)


def test_round_trip_through_a_saved_key_directory(fresh_ctx, tmp_path):
    ctx = fresh_ctx(P.FVa)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_common_keys()
    gen.save(str(tmp_path / "keys"))

    pack = q.KeyPack(ctx, str(tmp_path / "keys"))
    rng = np.random.default_rng(4)
    values = rng.uniform(-1, 1, 1 << 16) + 1j * rng.uniform(-1, 1, 1 << 16)
    ctxt = q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(make_message(tmp_path, values), pack, ctxt)
    assert (ctxt.level, ctxt.log_slots, ctxt.rescale_counter) == (29, 16, 0)
    msg = q.Message()
    q.Decryptor(ctx).decrypt(ctxt, sk, msg)
    assert np.array_equal(np.array(list(msg)), values)
    assert pack.is_enc_key_loaded()
