"""Message from any sequence or 1-D array of numbers, and Message.to_numpy()."""
import array
import struct
import subprocess
import sys

import numpy as np
import pytest

import qeltasim as q

VALUES = [1 + 2j, -0.5, 0j, -4j]  # a message holds 2^k values


# The listed constructors still win for every argument they accept; the sequence overload only sees the rest.
@pytest.mark.parametrize(
    ("make", "want"),
    [
        pytest.param(lambda: q.Message(), [], id="default"),
        pytest.param(lambda: q.Message(2), [0j] * 4, id="log_slots"),
        pytest.param(lambda: q.Message(log_slots=1), [0j] * 2, id="log_slots-keyword"),
        pytest.param(lambda: q.Message(np.int64(2)), [0j] * 4, id="numpy-integer-is-log_slots"),
        pytest.param(lambda: q.Message(np.array(1)), [0j] * 2, id="numpy-0d-integer-is-log_slots"),
        pytest.param(lambda: q.Message(1, 2.5), [2.5 + 0j] * 2, id="log_slots-initial"),
        pytest.param(lambda: q.Message(q.Message(0, 7j)), [7j], id="copy"),
        pytest.param(lambda: q.Message(values=[1, 2]), [1 + 0j, 2 + 0j], id="values-keyword"),
    ],
)
def test_listed_overloads_resolve_as_before(make, want):
    assert list(make()) == want


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(VALUES, id="list"),
        pytest.param(tuple(VALUES), id="tuple"),
        pytest.param(np.array(VALUES), id="complex128"),
        pytest.param(np.array(VALUES, dtype=np.complex64), id="complex64"),
        pytest.param(np.array(VALUES)[::-1][::-1], id="strided-view"),
        pytest.param(np.array(VALUES, dtype=">c16"), id="big-endian"),
        pytest.param(np.array(VALUES, dtype=object), id="object-array"),
        pytest.param([np.complex64(v) for v in VALUES], id="numpy-scalars"),
    ],
)
def test_complex_sources(source):
    assert list(q.Message(source)) == VALUES


REALS = [3, -2, 0, 7]


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(range(3, -1, -1), id="range"),
        pytest.param(np.array(REALS, dtype=np.float64), id="float64"),
        pytest.param(np.array(REALS, dtype=np.float32), id="float32"),
        pytest.param(np.array(REALS, dtype=np.float16), id="float16"),
        pytest.param(np.array(REALS, dtype=np.int8), id="int8"),
        pytest.param(np.array(REALS, dtype=np.int64), id="int64"),
        pytest.param(np.array([3, 0, 1, 7], dtype=np.uint16), id="uint16"),
        pytest.param(np.array([True, False]), id="bool"),
        pytest.param(array.array("i", REALS), id="array.array"),
        pytest.param(memoryview(array.array("d", REALS)), id="memoryview"),
        pytest.param(np.array([5]), id="one-element-array"),
        pytest.param([np.float32(1.5), np.array(2.0), True, 2**60], id="mixed-numbers"),
    ],
)
def test_real_sources(source):
    want = [complex(v) for v in (source.tolist() if hasattr(source, "tolist") else source)]
    assert list(q.Message(source)) == want


@pytest.mark.parametrize(("count", "padded"), [(3, 4), (6, 8), (1000, 1024)])
def test_a_length_that_is_not_a_power_of_two_is_refused(count, padded):
    # Encoded, such a message would overlap its own replicas and decrypt folded.
    for source in ([1.0] * count, np.ones(count)):
        with pytest.raises(ValueError, match=f"^a message holds 2\\^k values; got {count} \u2014 pad to {padded}$"):
            q.Message(source)


def test_a_power_of_two_length_or_none():
    assert len(q.Message([1, 2, 3, 4])) == 4 and q.Message([7]).log_slots == 0
    assert q.Message([]).is_empty() and q.Message(np.zeros(0)).is_empty()


def bits(values):
    return [struct.pack("<dd", v.real, v.imag) for v in values]


NON_FINITE = [
    complex(float("nan"), float("-inf")),
    complex(float("inf"), -0.0),
    complex(-0.0, struct.unpack("<d", struct.pack("<Q", 0x7FF4000000000001))[0]),  # a signalling NaN payload
    complex(float("-inf"), float("nan")),
]


@pytest.mark.parametrize("convert", [list, np.array], ids=["list", "array"])
def test_non_finite_values_pass_through_bit_for_bit(convert):
    msg = q.Message(convert(NON_FINITE))
    assert bits(msg) == bits(NON_FINITE)
    assert bits(msg.to_numpy().tolist()) == bits(NON_FINITE)


def test_to_numpy_is_a_complex128_copy():
    msg = q.Message(VALUES)
    out = msg.to_numpy()
    assert out.dtype == np.complex128 and out.shape == (4,) and out.tolist() == VALUES
    out[0] = 99
    msg[1] = 42
    assert msg[0] == VALUES[0] and out[1] == VALUES[1]
    assert q.Message().to_numpy().shape == (0,)


MIXED = [1, 2.5, -3j, np.float32(1.5), np.int64(-7), np.complex64(1 + 1j), True, np.array(2.0)]
PLAIN = [2**53 + 1, -0.0, complex(-0.0, float("nan")), -(2**70)]  # ints rounded as float() rounds them


class Items:
    """A sequence that is neither a list, a tuple nor an array."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("values", [MIXED, PLAIN], ids=["mixed", "plain"])
@pytest.mark.parametrize("container", [list, tuple, Items, lambda v: np.array(v, dtype=object)],
                         ids=["list", "tuple", "sequence", "object-array"])
def test_numbers_in_any_container(container, values):
    assert bits(q.Message(container(values))) == bits([complex(v) for v in values])


class NamedLikeAnArray(bytes):
    """Bytes under the name of NumPy's array type: still bytes."""


NamedLikeAnArray.__name__ = "numpy.ndarray"

SOURCES = [[1, 2, 3], [1, "2"], [[1], [2]], (None, 1), np.zeros((2, 2)), np.array(["a"]), np.ones(3), "ab", [],
           (1j, 2), np.arange(4.0), NamedLikeAnArray(b"ab")]


@pytest.mark.parametrize("values", SOURCES, ids=repr)
def test_every_way_to_the_values_constructor_agrees(values):
    # Positionally, by keyword, and through a Python subclass: the same message or the same error.
    class Sub(q.Message):
        pass

    outcomes = []
    for make in (lambda: q.Message(values), lambda: q.Message(values=values), lambda: Sub(values)):
        try:
            outcomes.append(bits(make()))
        except (TypeError, ValueError) as err:
            outcomes.append((type(err), str(err)))
    assert outcomes[0] == outcomes[1] == outcomes[2]


ARRAYS = {
    "asarray": np.asarray,
    "array": np.array,
    "array-copy": lambda m: np.array(m, copy=True),
    "asarray-copy-none": lambda m: np.asarray(m, copy=None),
    "__array__": lambda m: m.__array__(),
    "__array__-copy": lambda m: m.__array__(copy=True),
}


@pytest.mark.parametrize("make", ARRAYS.values(), ids=ARRAYS.keys())
def test_arrays_of_a_message_are_its_own_copies(make):
    msg = q.Message(NON_FINITE)
    arr = make(msg)
    assert type(arr) is np.ndarray and arr.dtype == np.complex128 and arr.shape == (4,) and arr.flags.writeable
    assert bits(arr.tolist()) == bits(NON_FINITE)
    again = make(msg)
    assert not np.shares_memory(arr, again)
    arr[0] = 99
    msg[1] = 42
    assert bits([msg[0], again[1]]) == bits(NON_FINITE[:2])


@pytest.mark.parametrize(("dtype", "want"), [(np.complex64, [1, 2j]), (object, [1, 2j]), (np.float64, [1.0, 0.0])])
def test_an_array_of_another_dtype_is_converted(dtype, want):
    msg = q.Message([1, 2j])
    with np.testing.suppress_warnings() as sup:
        sup.filter(np.exceptions.ComplexWarning)
        arr = np.asarray(msg, dtype=dtype)
    assert arr.dtype == dtype and arr.tolist() == want


def test_large_round_trip():
    rng = np.random.default_rng(5)
    values = rng.normal(size=1 << 16) + 1j * rng.normal(size=1 << 16)
    msg = q.Message(values)
    assert np.array_equal(msg.to_numpy(), values)
    assert msg[12345] == values[12345]


REFUSED = [
    pytest.param("1+2j", TypeError, "[Message] expected a sequence of numbers, not a string (str)", id="str"),
    pytest.param(b"\x01", TypeError, "[Message] expected a sequence of numbers, not a string (bytes)", id="bytes"),
    pytest.param(
        bytearray(b"\x01"),
        TypeError,
        "[Message] expected a sequence of numbers, not a string (bytearray)",
        id="bytearray",
    ),
    pytest.param(
        np.zeros((2, 2)), ValueError, "[Message] expected a one-dimensional array, got a 2-dimensional one", id="2-D"
    ),
    pytest.param(
        np.zeros((1, 1), dtype=object),
        ValueError,
        "[Message] expected a one-dimensional array, got a 2-dimensional one",
        id="2-D-object",
    ),
    pytest.param(
        [np.zeros(1)],
        ValueError,
        "[Message] expected a one-dimensional sequence of numbers, but element 0 is a sequence (numpy.ndarray)",
        id="list-of-arrays",
    ),
    pytest.param(
        [[1, 2], [3, 4]],
        ValueError,
        "[Message] expected a one-dimensional sequence of numbers, but element 0 is a sequence (list)",
        id="nested-list",
    ),
    pytest.param(
        [1, (2,)],
        ValueError,
        "[Message] expected a one-dimensional sequence of numbers, but element 1 is a sequence (tuple)",
        id="nested-tuple",
    ),
    pytest.param(
        [1, "2"], TypeError, "[Message] element 1 is not a number but a string (str)", id="string-element"
    ),
    pytest.param([0, 1, None], TypeError, "[Message] element 2 is not a number (NoneType)", id="None-element"),
    pytest.param([object()], TypeError, "[Message] element 0 is not a number (object)", id="object-element"),
    pytest.param(
        np.array(["1", "2"]),
        TypeError,
        "[Message] expected an array of numbers, got an array of strings",
        id="str-array",
    ),
    pytest.param(
        np.array([b"1"]), TypeError, "[Message] expected an array of numbers, got an array of strings", id="bytes-array"
    ),
]


@pytest.mark.parametrize(("source", "kind", "text"), REFUSED)
def test_refusals_name_the_problem(source, kind, text):
    with pytest.raises(kind) as err:
        q.Message(source)
    assert str(err.value) == text


@pytest.mark.parametrize("source", [1.5, None, {1: 2}, {1, 2}, (v for v in VALUES)], ids=lambda v: type(v).__name__)
def test_non_sequences_match_no_overload(source):
    with pytest.raises(TypeError) as err:
        q.Message(source)
    assert str(err.value).startswith("__init__(): incompatible constructor arguments.")


def test_errors_of_a_number_pass_through():
    class Faulty:
        def __complex__(self):
            raise ZeroDivisionError("from __complex__")

    with pytest.raises(ZeroDivisionError, match="from __complex__"):
        q.Message([1, Faulty()])
    with pytest.raises(OverflowError):
        q.Message([10**400])


def test_a_sequence_changed_while_it_is_read_keeps_its_items():
    values = []

    class Shrinking:
        def __complex__(self):
            values.clear()  # drops every other item of the list being read
            return 5j

    values.extend([Shrinking()] + [complex(k) for k in range(1023)])
    assert list(q.Message(values)) == [5j] + [complex(k) for k in range(1023)]


def test_numpy_is_not_needed_to_import_or_build():
    # A fresh interpreter in which NumPy cannot be imported at all.
    script = (
        "import sys; sys.modules['numpy'] = None\n"
        "import qeltasim as q\n"
        "assert list(q.Message([1, 2j])) == [1, 2j]\n"
        "try:\n"
        "    q.Message([1]).to_numpy()\n"
        "except ImportError:\n"
        "    pass\n"
        "else:\n"
        "    raise AssertionError('to_numpy without NumPy')\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)
    loaded = subprocess.run(
        [sys.executable, "-c", "import sys, qeltasim; print('numpy' in sys.modules)"],
        check=True, capture_output=True, text=True,
    )
    assert loaded.stdout.strip() == "False"


@pytest.mark.parametrize("count", [2**16, 1], ids=["grows", "shrinks"])
def test_to_numpy_copies_the_message_as_it_is_once_numpy_is_imported(tmp_path, count):
    # NumPy's first import runs Python code (here an import hook) between reading the message and copying it.
    q.Message([complex(i, -i) for i in range(count)]).save(str(tmp_path / "other.bin"))
    script = (
        "import sys, qeltasim\n"
        "msg = qeltasim.Message([5j] * 8)\n"
        "class Reload:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'numpy':\n"
        "            sys.meta_path.remove(self)\n"
        f"            msg.load({str(tmp_path / 'other.bin')!r})\n"
        "        return None\n"
        "sys.meta_path.insert(0, Reload())\n"
        "out = msg.to_numpy()\n"
        "assert out.tolist() == list(msg), (len(out), len(msg))\n"
        "print(len(out))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (done.returncode, done.stdout.strip()) == (0, str(count)), done.stderr
