import os
import struct
import subprocess
import sys
import textwrap

import pytest

import qeltasim as q

P = q.ParameterPreset

# preset: (value, log full slots, bootstrappable)
PRESETS = {
    "FVa": (0, 16, True), "FVb": (1, 16, True), "FVc": (14, 16, True), "FGa": (2, 15, True),
    "FGb": (3, 15, True), "FTa": (4, 14, True), "FTb": (5, 14, True), "ST19": (6, 14, False),
    "ST14": (7, 14, False), "ST11": (8, 14, False), "ST8": (9, 14, False), "ST7": (10, 14, False),
    "SS7": (11, 13, False), "SD3": (12, 12, False),
}


def test_preset_members_in_registration_order():
    assert list(P.__members__) == list(PRESETS) + ["CUSTOM"]
    assert int(P.CUSTOM) == 13
    assert not hasattr(q, "FVa")


@pytest.mark.parametrize("name", PRESETS)
def test_preset_values_and_log_full_slots(name):
    value, log_full, boot = PRESETS[name]
    preset = getattr(P, name)
    assert int(preset) == value
    ctx = q.make_context(preset)
    assert ctx.get_parameter_name == name
    assert q.get_log_full_slots(ctx) == log_full
    assert ctx.is_bootstrappable_parameter is boot
    assert ctx.is_bootstrap_ready is False


@pytest.mark.parametrize("name", PRESETS)
def test_make_bootstrappable(name):
    ctx = q.make_context(getattr(P, name))
    if PRESETS[name][2]:
        q.make_bootstrappable(ctx)
        q.make_bootstrappable(ctx)  # harmless when repeated
        assert ctx.is_bootstrap_ready
    else:
        with pytest.raises(ValueError) as err:
            q.make_bootstrappable(ctx)
        assert str(err.value) == "[makeBootstrappable] Bootstrap is not supported for this parameter."
        assert not ctx.is_bootstrap_ready


def test_custom_preset_refused():
    with pytest.raises(ValueError) as err:
        q.make_context(P.CUSTOM)
    assert str(err.value) == "Need to specify some parameters in order to use CUSTOM parameters."


@pytest.mark.parametrize(
    "call",
    [lambda: q.Context(), lambda: q.make_context(0), lambda: q.get_log_full_slots(None),
     lambda: q.make_bootstrappable(None), lambda: q.save_context_to_file(None, "x.bin")],
    ids=["no-ctor", "int-preset", "none-log-slots", "none-bootstrappable", "none-save"],
)
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_parameter_name_is_a_property():
    ctx = q.make_context(P.FGb)
    assert ctx.get_parameter_name == "FGb"
    with pytest.raises(TypeError):
        ctx.get_parameter_name()


def test_no_class_or_module_docstrings():
    assert q.__doc__ is None
    for cls in (q.Context, q.ParameterPreset, q.DeviceType, q.Message, q.Ciphertext, q.HomEvaluator):
        assert not cls.__doc__


def test_docstrings():
    assert q.math.__doc__ == "math submodule"
    assert q.math.approx.__doc__ == "approx submodule"
    assert q.math.sort.__doc__ == "sort submodule"
    assert q.make_context.__doc__.rstrip().endswith("make a context based on a given parameter preset")
    assert q.make_bootstrappable.__doc__.rstrip().endswith("make the context bootstrappable.")


def block(preset, log_dim=0, enc=0, rank=0, base=0, temp=0, quant=0, chain=0):
    return struct.pack("<I7Q", preset, log_dim, enc, rank, base, temp, quant, chain)


def test_context_file_round_trip(tmp_path):
    path = tmp_path / "ctx.bin"
    ctx = q.make_context(P.FVa)
    q.make_bootstrappable(ctx)
    q.save_context_to_file(ctx, str(path))
    data = path.read_bytes()
    assert data == block(0, 17, 29, 3, 0, 0, 0, 30)
    assert data[:4] == b"\0\0\0\0" and struct.unpack("<Q", data[4:12]) == (17,)
    back = q.make_context_from_file(str(path))
    assert back.get_parameter_name == "FVa"
    assert back.is_bootstrap_ready is False


@pytest.mark.parametrize(
    ("contents", "outcome"),
    [
        (block(13, 12, 99, 2, 0, 0, 0, 6), ("CUSTOM", 11)),
        (block(13, 12, 5, 4, 0, 0, 0, 6), "[Parameter] gadgetRank should divide chainLength"),
        (block(13, 12, 5, 0, 0, 0, 0, 6), "[Parameter] gadgetRank should divide chainLength"),
        (block(13, 12, 5, 2, 0, 0, 0, 0), "[Parameter] Invalid chainLength"),
        (block(13, 9, 5, 2, 0, 0, 0, 51), "[Parameter] Invalid logDimension"),
        (block(4, 2**64 - 1, 7, 7, 7, 7, 7, 7), ("FTa", 14)),
        (block(15), "The input parameter preset is not yet supported."),
        (block(2**32 - 1), "The input parameter preset is not yet supported."),
    ],
    ids=["custom", "custom-bad-rank", "custom-rank-0", "custom-chain-0", "custom-both-bad", "nonsense-FTa",
         "preset-15", "preset-max"],
)
def test_context_file_contents(tmp_path, contents, outcome):
    path = tmp_path / "ctx.bin"
    path.write_bytes(contents)
    if isinstance(outcome, str):
        with pytest.raises(ValueError) as err:
            q.make_context_from_file(str(path))
        assert str(err.value) == outcome
    else:
        ctx = q.make_context_from_file(str(path))
        assert ctx.get_parameter_name == outcome[0]
        assert q.get_log_full_slots(ctx) == outcome[1]


@pytest.mark.parametrize("length", [0, 3, 4, 11, 59])
def test_short_context_file(tmp_path, length):
    path = tmp_path / "ctx.bin"
    path.write_bytes(block(0, 17, 29, 3, 0, 0, 0, 30)[:length])
    # the field that ends early: 4 bytes of preset, then 8-byte fields
    width = 4 if length < 4 else 8
    got = length if length < 4 else (length - 4) % 8
    with pytest.raises(RuntimeError) as err:
        q.make_context_from_file(str(path))
    assert str(err.value) == f"Failed to read {width} bytes from input stream! Read {got}"


def test_context_file_open_errors(tmp_path):
    missing = str(tmp_path / "absent.bin")
    with pytest.raises(ValueError) as err:
        q.make_context_from_file(missing)
    assert str(err.value) == "[makeContextFromFile] Cannot open " + missing
    with pytest.raises(ValueError) as err:
        q.make_context_from_file(str(tmp_path))
    assert str(err.value) == "[makeContextFromFile] Cannot open " + str(tmp_path)
    with pytest.raises(ValueError) as err:
        q.save_context_to_file(q.make_context(P.SD3), str(tmp_path))
    assert str(err.value) == "[saveContextToFile] Cannot open " + str(tmp_path)


def test_trailing_bytes_ignored(tmp_path):
    path = tmp_path / "ctx.bin"
    path.write_bytes(block(11) + b"\x0a\x0d\x1a" * 5)
    assert q.make_context_from_file(str(path)).get_parameter_name == "SS7"


def test_version_check_refuses_other_interpreter(tmp_path):
    """The built extension, loaded by the next Python (3.11 for a build for 3.10), refuses with the exact
    ImportError text."""
    # A newer interpreter: an older one would not get as far as the check (the newer C API is not there).
    built = "%d.%d" % sys.version_info[:2]
    other_version = "3.%d" % (sys.version_info[1] + 1)
    other = subprocess.run([os.path.join(os.path.dirname(__file__), "..", "..", "tools", "find-python.sh"),
                            other_version], capture_output=True, text=True).stdout.strip()
    if not other:
        pytest.skip(f"no python{other_version} on this machine")
    (tmp_path / "qeltasim.so").write_bytes(open(q.__file__, "rb").read())
    code = textwrap.dedent("""
        import sys
        try:
            import qeltasim
        except ImportError as e:
            print(str(e)); print(sys.version)
    """)
    out = subprocess.run([other, "-c", code], cwd=tmp_path, capture_output=True, text=True).stdout.splitlines()
    if built == "3.12" and out[0].endswith(": undefined symbol: _PyThreadState_UncheckedGet"):
        # 3.13 dropped a C API function that a 3.12 build calls: the dynamic loader refuses the file before
        # the module's own check runs, still as an ImportError.
        return
    assert out[0] == (f"Python version mismatch: module was compiled for Python {built}, but the interpreter "
                      f"version is incompatible: {out[1]}.")
