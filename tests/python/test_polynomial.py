import re
import struct

import pytest

import qeltasim as q

P = q.ParameterPreset
D = q.DeviceType
CLASSES = {"Plaintext": q.Plaintext, "Ciphertext": q.Ciphertext, "Iphertext": q.Iphertext}

# preset: (chainLength, log full slots)
PRESETS = {"FVa": (30, 16), "FVb": (30, 16), "FGb": (25, 15), "SD3": (4, 12)}

BLOCK = [4, 8, 8, 8, 8, 8, 8, 8]  # the parameter block: preset u32, then seven u64
PT_FIELDS = BLOCK + [4, 8, 8, 1, 8, 8]  # tag, logSlots, chainLength, flag, level, n
CT_FIELDS = BLOCK + [4, 8, 4, 8, 4, 8, 1, 8, 8]  # tag, logSlots, counter, logSlots, counter, chainLength, flag, level, n


@pytest.fixture
def sd3():
    return q.make_context(P.SD3)  # 4096 values: small files


def param_block(ctx, tmp_path):
    path = tmp_path / "ctx.bin"
    q.save_context_to_file(ctx, str(path))
    return path.read_bytes()


def pack_values(values):
    return struct.pack("<Q", len(values)) + b"".join(struct.pack("<dd", v.real, v.imag) for v in values)


def pt_bytes(block, values, log_slots, chain, level, flag=0, tag=4):
    return block + struct.pack("<IQQBQ", tag, log_slots, chain, flag, level) + pack_values(values)


def ct_bytes(block, values, log_slots, counter, chain, level, flag=0, tag=3, first=None):
    first_log, first_counter = first or (log_slots, counter)
    return (block + struct.pack("<IQiQiQBQ", tag, first_log, first_counter, log_slots, counter, chain, flag, level)
            + pack_values(values))


def short_read(widths, cut):
    start = 0
    for width in widths:
        if cut < start + width:
            return f"Failed to read {width} bytes from input stream! Read {cut - start}"
        start += width
    raise AssertionError("cut past the layout")


def view_items(obj):
    """The items of the data part of a plaintext's or ciphertext's text form."""
    data = re.fullmatch(r"\(level: \d+, log\(num slots\): \d+, data: \[ (.*) \]\)", repr(obj)).group(1)
    return data.split(", ")


# --- construction and fields ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", PRESETS)
@pytest.mark.parametrize("cls", CLASSES)
def test_initial_fields(name, cls):
    chain, log_full = PRESETS[name]
    ctx = q.make_context(getattr(P, name))
    obj = CLASSES[cls](ctx)
    assert (obj.level, obj.log_slots, len(obj)) == (chain - 1, log_full, 2**log_full)
    if cls != "Plaintext":
        assert obj.rescale_counter == 0
    if cls != "Iphertext":
        assert obj.device_type == D.CPU
    given = CLASSES[cls](ctx, 3)
    assert (given.level, given.log_slots, len(given)) == (chain - 1, 3, 8)


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
def test_values_keep_the_full_slot_count(tmp_path, cls):
    ctx = q.make_context(P.FVa)
    path = tmp_path / "obj.bin"
    CLASSES[cls](ctx, 3).save(str(path))
    offset = 89 if cls == "Plaintext" else 105
    assert struct.unpack_from("<Q", path.read_bytes(), offset) == (65536,)


@pytest.mark.parametrize("cls", CLASSES)
def test_copies_are_deep(sd3, cls):
    original = CLASSES[cls](sd3, 5)
    copy = CLASSES[cls](original)
    if cls == "Iphertext":
        original.rescale_counter = 9
        assert (copy.log_slots, copy.rescale_counter) == (5, 0)
    else:
        original.log_slots = 7
        original.to_device()
        assert (copy.log_slots, copy.device_type) == (5, D.CPU)


def test_setters_take_values_unchecked_below_64(sd3):
    ct = q.Ciphertext(sd3)
    ct.rescale_counter = -(2**31)
    assert ct.rescale_counter == -(2**31)
    ct.rescale_counter = 2**31 - 1
    ct.log_slots = 63
    assert (ct.log_slots, ct.rescale_counter) == (63, 2**31 - 1)
    pt = q.Plaintext(sd3)
    pt.log_slots = 0
    assert len(pt) == 1
    it = q.Iphertext(sd3)
    it.rescale_counter = 5
    assert it.rescale_counter == 5


LOG_SLOTS_REFUSALS = [
    pytest.param(lambda ctx: q.Plaintext(ctx, 64), "[Plaintext]", id="Plaintext"),
    pytest.param(lambda ctx: q.Ciphertext(ctx, 64), "[Ciphertext]", id="Ciphertext"),
    pytest.param(lambda ctx: q.Iphertext(ctx, 64), "[Iphertext]", id="Iphertext"),
    pytest.param(lambda ctx: setattr(q.Plaintext(ctx), "log_slots", 64), "[Plaintext::setLogSlots]", id="pt-set"),
    pytest.param(lambda ctx: setattr(q.Ciphertext(ctx), "log_slots", 2**64 - 1), "[Ciphertext::setLogSlots]",
                 id="ct-set"),
]


@pytest.mark.parametrize(("call", "tag"), LOG_SLOTS_REFUSALS)
def test_unrepresentable_log_slots_refused(sd3, call, tag):
    with pytest.raises(ValueError) as err:
        call(sd3)
    assert str(err.value).startswith(tag + " log slots ")


def test_refused_setter_changes_nothing(sd3):
    ct = q.Ciphertext(sd3, 5)
    with pytest.raises(ValueError):
        ct.log_slots = 64
    assert ct.log_slots == 5


TYPE_ERRORS = [
    pytest.param(lambda ctx: q.Ciphertext(ctx, -1), id="negative-log-slots"),
    pytest.param(lambda ctx: q.Plaintext(ctx, 2**64), id="log-slots-2^64"),
    pytest.param(lambda ctx: setattr(q.Ciphertext(ctx), "log_slots", -1), id="set-negative"),
    pytest.param(lambda ctx: setattr(q.Ciphertext(ctx), "rescale_counter", 2**31), id="counter-2^31"),
    pytest.param(lambda ctx: setattr(q.Iphertext(ctx), "rescale_counter", -(2**31) - 1), id="counter-low"),
    pytest.param(lambda ctx: q.Ciphertext(None), id="none-context"),
    pytest.param(lambda ctx: q.Iphertext(None, 2), id="none-context-log-slots"),
    pytest.param(lambda ctx: q.Ciphertext(q.Plaintext(ctx)), id="wrong-copy"),
]


@pytest.mark.parametrize("call", TYPE_ERRORS)
def test_type_errors(sd3, call):
    with pytest.raises(TypeError):
        call(sd3)


# --- Python surface -------------------------------------------------------------------------------------------------

SURFACE = {
    "Plaintext": ({"log_slots"}, {"level", "device_type"}, {"to_device", "to_host", "save", "load"}),
    "Ciphertext": ({"log_slots", "rescale_counter"},
                   {"level", "current_prime", "current_scale_factor", "device_type"},
                   {"to_device", "to_host", "save", "load"}),
    "Iphertext": ({"rescale_counter"}, {"log_slots", "level"}, set()),
}


@pytest.mark.parametrize("cls", CLASSES)
def test_python_surface(cls):
    read_write, read_only, methods = SURFACE[cls]
    members = CLASSES[cls].__dict__
    assert {n for n in members if not n.startswith("_")} == read_write | read_only | methods
    for name in read_write | read_only:
        assert isinstance(members[name], property)
        assert (members[name].fset is not None) == (name in read_write)
    assert "__len__" in members
    assert ("__repr__" in members) == (cls != "Iphertext")


@pytest.mark.parametrize(("cls", "texts"), [
    ("Plaintext", ["construct a dummy plaintext", "construct a dummy plaintext based on a given log_slots"]),
    ("Ciphertext", ["construct a dummy ciphertext", "construct a dummy ciphertext based on given log_slots"]),
    ("Iphertext", ["construct a dummy iphertext", "construct a dummy iphertext based on a given log_slots"]),
])
def test_constructor_docstrings(cls, texts):
    doc = CLASSES[cls].__init__.__doc__
    positions = [doc.index("\n" + text + "\n") for text in texts + ["copying"]]
    assert positions == sorted(positions)


def test_keyword_arguments(sd3):
    assert q.Ciphertext(context=sd3, log_slots=2).log_slots == 2
    assert q.Plaintext(ptxt=q.Plaintext(context=sd3, log_slots=1)).log_slots == 1
    assert q.Iphertext(itxt=q.Iphertext(context=sd3)).level == 3
    assert q.Ciphertext(ctxt=q.Ciphertext(sd3)).level == 3


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
def test_device_moves_only_change_the_tag(sd3, tmp_path, cls):
    obj = CLASSES[cls](sd3)
    before = repr(obj)
    obj.to_device()
    assert obj.device_type == D.GPU
    assert repr(obj) == before
    path = str(tmp_path / "obj.bin")
    obj.save(path)  # the device is not part of the file
    fresh = CLASSES[cls](sd3)
    fresh.load(path)
    assert fresh.device_type == D.CPU
    obj.to_host()
    assert obj.device_type == D.CPU
    fresh.to_device()
    fresh.load(path)
    assert fresh.device_type == D.GPU


@pytest.mark.parametrize(("attr", "text"), [
    ("current_prime", "[Ciphertext::getCurrentPrime] no current prime in qeltasim"),
    ("current_scale_factor", "[Ciphertext::gerCurrentScaleFactor] no current scale factor in qeltasim"),
])
def test_no_prime_and_no_scale_factor(sd3, attr, text):
    with pytest.raises(RuntimeError) as err:
        getattr(q.Ciphertext(sd3), attr)
    assert str(err.value) == text


# --- text form and slot view ----------------------------------------------------------------------------------------


def test_text_form_of_new_objects():
    ctx = q.make_context(P.FVa)
    zero = "(0.000000+0.000000j)"
    assert repr(q.Ciphertext(ctx, 2)) == f"(level: 29, log(num slots): 2, data: [ {', '.join([zero] * 4)} ])"
    elided = ", ".join([zero] * 5 + ["..."] + [zero] * 5)
    assert repr(q.Plaintext(q.make_context(P.FVb))) == f"(level: 29, log(num slots): 16, data: [ {elided} ])"


def load_values(ctx, tmp_path, cls, values, log_slots):
    block = param_block(ctx, tmp_path)
    path = tmp_path / "obj.bin"
    data = (pt_bytes(block, values, log_slots, 4, 3) if cls == "Plaintext"
            else ct_bytes(block, values, log_slots, 0, 4, 3))
    path.write_bytes(data)
    obj = CLASSES[cls](ctx)
    obj.load(str(path))
    return obj


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
@pytest.mark.parametrize("log_slots", [12, 11, 10, 0])
def test_slot_view_averages_whole_blocks(sd3, tmp_path, cls, log_slots):
    # values[k] = k - ki: slot j is the mean of j, j + n, j + 2n ..., that is j + (M - n) / 2.
    values = [complex(k, -k) for k in range(4096)]
    obj = load_values(sd3, tmp_path, cls, values, log_slots)
    n = 2**log_slots
    shown = list(range(n)) if n <= 10 else list(range(5)) + [None] + list(range(n - 5, n))
    mean = [None if j is None else j + (4096 - n) / 2 for j in shown]
    # Slot 0 of the full view: the sum starts at +0, and +0 + -0 is +0, so its imaginary part prints "+".
    expected = ["..." if m is None else f"({m:f}{'-' if m else '+'}{m:f}j)" for m in mean]
    assert view_items(obj) == expected


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
def test_slot_view_ignores_values_past_the_last_whole_block(sd3, tmp_path, cls):
    values = [complex(k % 2048, 1) for k in range(4096)] + [complex(1e9, 1e9)] * 5
    obj = load_values(sd3, tmp_path, cls, values, 11)
    assert view_items(obj)[:2] == ["(0.000000+1.000000j)", "(1.000000+1.000000j)"]
    assert view_items(obj)[-1] == "(2047.000000+1.000000j)"


@pytest.mark.parametrize("log_slots", [13, 20])
def test_more_slots_than_values_gives_nan(log_slots):
    ct = q.Ciphertext(q.make_context(P.SD3 if log_slots == 13 else P.FVa))
    ct.log_slots = log_slots
    assert len(ct) == 2**log_slots
    items = view_items(ct)
    assert len(items) == 11 and items[5] == "..."
    assert all(re.fullmatch(r"\(-?nan\+-?nanj\)", item) for item in items if item != "...")


def test_loaded_log_slots_beyond_63_are_refused_on_use(sd3, tmp_path):
    ct = load_values(sd3, tmp_path, "Ciphertext", [1j], 64)
    assert ct.log_slots == 64
    for use in (len, repr):
        with pytest.raises(ValueError):
            use(ct)


# --- files ----------------------------------------------------------------------------------------------------------


def test_ciphertext_file_byte_for_byte(tmp_path):
    ctx = q.make_context(P.FVa)
    ct = q.Ciphertext(ctx, 3)
    ct.rescale_counter = -1
    path = tmp_path / "ct.bin"
    ct.save(str(path))
    data = path.read_bytes()
    assert len(data) == 1048689
    assert data[72:76] == data[84:88] == b"\xff\xff\xff\xff"
    assert data == ct_bytes(param_block(ctx, tmp_path), [0j] * 65536, 3, -1, 30, 29)


def test_plaintext_file_byte_for_byte(tmp_path):
    ctx = q.make_context(P.FVa)
    pt = q.Plaintext(ctx, 5)
    path = tmp_path / "pt.bin"
    pt.save(str(path))
    data = path.read_bytes()
    assert len(data) == 1048673
    assert data == pt_bytes(param_block(ctx, tmp_path), [0j] * 65536, 5, 30, 29)


AWKWARD = [complex(struct.unpack("<d", bytes([0x0A, 0x0D, 0x1A, 0x0A, 0x0D, 0x1A, 0x0D, 0x40]))[0],
                   struct.unpack("<d", bytes([0x1A] * 7 + [0x3F]))[0]), complex(-0.0, float("nan"))] * 2048


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
def test_round_trip_keeps_every_byte(sd3, tmp_path, cls):
    block = param_block(sd3, tmp_path)
    # Counts, levels and flags made of line-end and end-of-file bytes; the flag 1 survives too.
    data = (pt_bytes(block, AWKWARD, 0x0D0A, 0x1A0D0A, 0x0A1A, flag=1) if cls == "Plaintext"
            else ct_bytes(block, AWKWARD, 0x0D0A, -0x0A0D1A, 0x1A0D0A, 0x0A1A, flag=1))
    path = tmp_path / "in.bin"
    path.write_bytes(data)
    obj = CLASSES[cls](sd3)
    obj.load(str(path))
    assert (obj.log_slots, obj.level) == (0x0D0A, 0x0A1A)
    out = tmp_path / "out.bin"
    obj.save(str(out))
    assert out.read_bytes() == data


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
def test_any_non_zero_flag_byte_reads_as_set(sd3, tmp_path, cls):
    block = param_block(sd3, tmp_path)
    make = (lambda flag: pt_bytes(block, [0j], 0, 4, 3, flag=flag)) if cls == "Plaintext" else (
        lambda flag: ct_bytes(block, [0j], 0, 0, 4, 3, flag=flag))
    path = tmp_path / "in.bin"
    path.write_bytes(make(0x1A))
    obj = CLASSES[cls](sd3)
    obj.load(str(path))
    obj.save(str(path))
    assert path.read_bytes() == make(1)


def test_ciphertext_second_copies_win_and_tag_is_not_checked(sd3, tmp_path):
    path = tmp_path / "ct.bin"
    path.write_bytes(ct_bytes(param_block(sd3, tmp_path), [1j] * 8, 2, -3, 4, 1, tag=4, first=(5, 7)))
    ct = q.Ciphertext(sd3)
    ct.load(str(path))
    assert (ct.log_slots, ct.rescale_counter, ct.level, len(ct)) == (2, -3, 1, 4)
    assert view_items(ct) == ["(0.000000+1.000000j)"] * 4  # the mean of two blocks of 1j


def test_plaintext_tag_is_not_checked(sd3, tmp_path):
    path = tmp_path / "pt.bin"
    path.write_bytes(pt_bytes(param_block(sd3, tmp_path), [2.0] * 4, 1, 4, 2, tag=0xFFFFFFFF))
    pt = q.Plaintext(sd3)
    pt.load(str(path))
    assert (pt.log_slots, pt.level) == (1, 2)


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
def test_trailing_bytes_ignored(sd3, tmp_path, cls):
    path = tmp_path / "obj.bin"
    CLASSES[cls](sd3, 2).save(str(path))
    path.write_bytes(path.read_bytes() + b"\x0a\x0d\x1a trailing")
    obj = CLASSES[cls](sd3)
    obj.load(str(path))
    assert obj.log_slots == 2


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
@pytest.mark.parametrize("op", ["load", "save"])
@pytest.mark.parametrize("where", ["missing", "directory"])
def test_open_errors(sd3, tmp_path, cls, op, where):
    path = str(tmp_path / "absent" / "obj.bin") if where == "missing" else str(tmp_path)
    obj = CLASSES[cls](sd3, 3)
    with pytest.raises(RuntimeError) as err:
        getattr(obj, op)(path)
    tag = f"[{op.capitalize()} {cls.lower()}]"
    assert str(err.value) == f"{tag} {path} File open error."
    assert obj.log_slots == 3


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
def test_loads_into_any_context_of_the_same_preset(tmp_path, cls):
    path = str(tmp_path / "obj.bin")
    CLASSES[cls](q.make_context(P.FVa), 4).save(path)
    other = CLASSES[cls](q.make_context(P.FVa))
    other.load(path)
    assert other.log_slots == 4


# (offset, bytes written there, expected message): the first differing parameter is reported.
PARAMETER_PATCHES = [
    pytest.param(0, struct.pack("<I", 0), "[Parameter] different parameter preset", id="preset"),
    pytest.param(4, struct.pack("<Q", 16), "[Parameter] different dimension", id="dimension"),
    pytest.param(12, struct.pack("<Q", 2), "[Parameter] different encryption level", id="encryption-level"),
    pytest.param(52, struct.pack("<Q", 5), "[Parameter] different chain length", id="chain-length"),
]


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
@pytest.mark.parametrize(("offset", "patch", "text"), PARAMETER_PATCHES)
def test_parameter_mismatch_leaves_the_target_unchanged(sd3, tmp_path, cls, offset, patch, text):
    path = tmp_path / "obj.bin"
    source = CLASSES[cls](sd3, 1)
    source.to_device()
    source.save(str(path))
    data = bytearray(path.read_bytes())
    data[offset:offset + len(patch)] = patch
    if offset != 52:
        data[52:60] = struct.pack("<Q", 9)  # a later field differs too: the first difference is reported
    path.write_bytes(bytes(data))
    target = CLASSES[cls](sd3, 7)
    before = repr(target)
    with pytest.raises(RuntimeError) as err:
        target.load(str(path))
    assert str(err.value) == text
    assert (repr(target), target.log_slots) == (before, 7)


def test_other_preset_refused(tmp_path):
    path = str(tmp_path / "ct.bin")
    q.Ciphertext(q.make_context(P.FVa), 2).save(path)
    target = q.Ciphertext(q.make_context(P.FVb))
    with pytest.raises(RuntimeError) as err:
        target.load(path)
    assert str(err.value) == "[Parameter] different parameter preset"
    assert target.log_slots == 16


def field_cuts(widths, end):
    """Every field boundary and one byte into every field, up to `end`."""
    cuts, start = [], 0
    for width in widths:
        cuts += [start, start + 1] if width > 1 else [start]
        start += width
    return [c for c in cuts if c < end]


CT_SOURCE_VALUES = [complex(1.5, -1.5)] * 8


@pytest.mark.parametrize("cut", field_cuts(CT_FIELDS + [8] * 16, 113 + 16 * 8))
def test_truncated_ciphertext(sd3, tmp_path, cut):
    data = ct_bytes(param_block(sd3, tmp_path), CT_SOURCE_VALUES, 2, -1, 4, 1, first=(5, 7))
    path = tmp_path / "ct.bin"
    path.write_bytes(data[:cut])
    target = q.Ciphertext(sd3)
    with pytest.raises(RuntimeError) as err:
        target.load(str(path))
    assert str(err.value) == short_read(CT_FIELDS + [8] * 16, cut)
    # Nothing of the file is kept (it has log slots 5 then 2, counter 7 then -1, level 1, values 1.5 - 1.5j).
    assert (target.log_slots, target.rescale_counter, target.level) == (12, 0, 3)
    assert "1.5" not in repr(target)


@pytest.mark.parametrize("cut", field_cuts(PT_FIELDS + [8] * 16, 97 + 16 * 8))
def test_truncated_plaintext(sd3, tmp_path, cut):
    data = pt_bytes(param_block(sd3, tmp_path), CT_SOURCE_VALUES, 2, 4, 1)
    path = tmp_path / "pt.bin"
    path.write_bytes(data[:cut])
    target = q.Plaintext(sd3)
    with pytest.raises(RuntimeError) as err:
        target.load(str(path))
    assert str(err.value) == short_read(PT_FIELDS + [8] * 16, cut)
    assert (target.log_slots, target.level) == (12, 3)
    assert "1.5" not in repr(target)


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
@pytest.mark.parametrize(("count", "extra"), [(2**40, 5), (2**64 - 1, 17), (4097, 16 * 4096)])
def test_hostile_count_fails_before_allocating(sd3, tmp_path, cls, count, extra):
    block = param_block(sd3, tmp_path)
    head = (pt_bytes(block, [], 2, 4, 1) if cls == "Plaintext" else ct_bytes(block, [], 2, -1, 4, 1))[:-8]
    path = tmp_path / "obj.bin"
    path.write_bytes(head + struct.pack("<Q", count) + b"\x3f" * extra)
    target = CLASSES[cls](sd3)
    with pytest.raises(RuntimeError) as err:
        target.load(str(path))
    assert str(err.value) == f"Failed to read 8 bytes from input stream! Read {extra % 8}"
    # Nothing is stored, neither the fields before the count nor any value.
    assert (target.log_slots, target.level) == (12, 3)
    assert view_items(target)[0] == "(0.000000+0.000000j)"


@pytest.mark.parametrize("cls", ["Plaintext", "Ciphertext"])
def test_short_write_is_reported(sd3, cls):
    with pytest.raises(RuntimeError) as err:
        CLASSES[cls](sd3).save("/dev/full")
    assert str(err.value) == "Failed to write 4 bytes to output stream! Wrote 0"
