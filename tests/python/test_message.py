import gc
import math
import struct
import subprocess
import sys
import weakref

import pytest

import qeltasim as q

NAN = float("nan")


def message_of(values):
    msg = q.Message(max(0, (len(values) - 1).bit_length()))
    assert len(msg) == len(values)
    for i, v in enumerate(values):
        msg[i] = v
    return msg


def write_message_file(path, values, count=None):
    count = len(values) if count is None else count
    data = struct.pack("<Q", count) + b"".join(struct.pack("<dd", v.real, v.imag) for v in values)
    path.write_bytes(data)
    return data


def bits(values):
    return [struct.pack("<dd", v.real, v.imag) for v in values]


# --- construction ---------------------------------------------------------------------------------------------------


def test_empty_message():
    msg = q.Message()
    assert len(msg) == 0 and msg.is_empty()
    assert list(msg) == [] and msg[:] == []
    assert repr(msg) == "[ ]"
    with pytest.raises(IndexError):
        msg[0]
    # log2(0) has no integer value: refused the way math.log2(0) is.
    with pytest.raises(ValueError) as err:
        msg.log_slots
    assert str(err.value) == "[Message::getLogSlots] an empty message has no log slots"


def test_constructors():
    msg = q.Message(3)
    assert len(msg) == 8 and not msg.is_empty() and msg.log_slots == 3
    assert list(msg) == [0j] * 8
    assert list(q.Message(2, 1 - 2j)) == [1 - 2j] * 4
    assert list(q.Message(log_slots=1, initial=3)) == [3 + 0j] * 2  # any number that converts to complex
    original = message_of([1, 2j, 3, 4])
    copy = q.Message(msg=original)
    original[0] = 9
    assert list(copy) == [1, 2j, 3, 4]


def test_constructor_docstrings_in_overload_order():
    doc = q.Message.__init__.__doc__
    texts = ["default constructor", "construct a dummy message based on a given log_slots.",
             "construct a dummy message based on given log_slots and initial", "copying"]
    positions = [doc.index("\n" + text + "\n") for text in texts]
    assert positions == sorted(positions)


@pytest.mark.parametrize("args", [(64,), (64, 1j), (2**64 - 1,)], ids=["64", "64-initial", "max"])
def test_unrepresentable_log_slots_refused(args):
    with pytest.raises(ValueError) as err:
        q.Message(*args)
    assert str(err.value).startswith(f"[Message] log slots {args[0]} is too large")


@pytest.mark.parametrize("args", [(-1,), (2**64,), (1.5,), (1, "x")], ids=["negative", "2^64", "float", "str"])
def test_constructor_type_errors(args):
    with pytest.raises(TypeError):
        q.Message(*args)


# --- indexing, slices, iteration ------------------------------------------------------------------------------------


@pytest.mark.parametrize("values", [
    range(4), range(-3, 5, 2), range(10, -6, -2), range(0), range(2**53 - 3, 2**53 + 5),
    range(-2**63, -2**63 + 4), range(2**63 - 8, 2**63 - 4), range(2**63 - 2, 2**63 + 2), range(2**64, 2**65, 2**63),
], ids=str)
def test_message_from_a_range_is_its_items_read_as_complex(values):
    # Computed without making the items where they fit in 64 bits, iterated where they do not.
    assert bits(q.Message(values)) == bits([complex(v) for v in values])


class Counted:
    """A number that counts how many of its kind are alive at once."""
    alive = peak = 0

    def __init__(self, value):
        self.value = value
        Counted.alive += 1
        Counted.peak = max(Counted.peak, Counted.alive)

    def __del__(self):
        Counted.alive -= 1

    def __complex__(self):
        return complex(self.value)


class MadeOnDemand:
    """A sequence whose items are made as they are asked for."""

    def __len__(self):
        return 4096

    def __getitem__(self, i):
        if i >= 4096:
            raise IndexError(i)
        return Counted(i)


def test_message_from_a_sequence_keeps_no_copy_of_its_items():
    Counted.alive = Counted.peak = 0
    assert list(q.Message(MadeOnDemand())) == [complex(i) for i in range(4096)]
    assert Counted.peak <= 2 and Counted.alive == 0


def test_message_from_a_long_range_stops_on_a_signal_having_made_no_items():
    # The items of range(2**26) were first copied into a tuple (64M ints), which no signal could interrupt.
    child = """
import signal, sys, qeltasim as q
seen = []
def stop(*_):
    seen.append(sys.getallocatedblocks() - before)
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, stop)
before = sys.getallocatedblocks()
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    q.Message(range(2**26))
except KeyboardInterrupt:
    print("interrupted", *seen)
"""
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    word, grown = done.stdout.split()
    assert word == "interrupted" and int(grown) < 1000, done.stderr


@pytest.mark.parametrize(("idx", "pos"), [(0, 0), (3, 3), (-1, 3), (-4, 0), (-2, 2)])
def test_integer_index_follows_python(idx, pos):
    values = [1 + 1j, 2, 3j, -4]
    msg = message_of(values)
    assert msg[idx] == values[pos]
    msg[idx] = 7 - 7j
    values[pos] = 7 - 7j
    assert list(msg) == values


@pytest.mark.parametrize("idx", [4, 5, -5, 2**31 - 1, -(2**31)])
def test_index_out_of_range(idx):
    msg = message_of([1, 2, 3, 4])
    with pytest.raises(IndexError) as err:
        msg[idx]
    assert str(err.value) == f"[Message] index {idx} is out of range for 4 slots"
    with pytest.raises(IndexError):
        msg[idx] = 5
    assert list(msg) == [1, 2, 3, 4]


@pytest.mark.parametrize("idx", [2**31, -(2**31) - 1])
def test_index_outside_int32_is_a_type_error(idx):
    msg = q.Message(2)
    with pytest.raises(TypeError):
        msg[idx]
    with pytest.raises(TypeError):
        msg[idx] = 1


SLICES = [slice(2, 5), slice(None, None, -1), slice(-3, None), slice(None, None, 3), slice(10, 2, -2),
          slice(100, 200), slice(5, 2), slice(-100, 100), slice(None, None, 2**40), slice(None, -20, -1)]


@pytest.mark.parametrize("sl", SLICES, ids=str)
def test_slices_follow_python(sl):
    values = [complex(k, -k) for k in range(16)]
    selected = message_of(values)[sl]
    assert type(selected) is list
    assert selected == values[sl]


def test_slice_lengths_and_zero_step():
    msg = q.Message(4)
    assert (len(msg[2:5]), len(msg[::-1]), len(msg[-3:])) == (3, 16, 3)
    with pytest.raises(ValueError):
        msg[::0]
    selected = msg[0:2]
    selected[0] = 5  # a new list: the message is untouched
    assert msg[0] == 0


def test_iteration_yields_python_complex_in_order():
    assert list(iter(q.Message(1))) == [0j, 0j]
    values = [1.5, -2j, 3 + 3j]
    items = list(message_of(values + [0]))
    assert items == values + [0] and all(type(v) is complex for v in items)


def test_iterator_keeps_the_message_alive():
    msg = q.Message(2, 1j)
    before = sys.getrefcount(msg)
    it = iter(msg)
    assert sys.getrefcount(msg) == before + 1
    del msg
    gc.collect()
    for _ in range(4):
        q.Message(2, 7)  # would land in the freed storage if the message had gone
    assert list(it) == [1j] * 4
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize(("reloaded", "rest"), [([9, 8], [8]), ([9, 8, 7, 6, 5, 4], [8, 7, 6, 5, 4])],
                         ids=["shorter", "longer"])
def test_iterator_follows_a_reload(tmp_path, reloaded, rest):
    # Reloading while iterating: the iterator sees the current slots and never reads past them.
    path = tmp_path / "other.bin"
    write_message_file(path, reloaded)
    msg = message_of([1, 2, 3, 4])
    it = iter(msg)
    assert next(it) == 1
    msg.load(str(path))
    assert list(it) == rest
    msg.load(str(path))
    assert list(it) == []  # stopped for good


@pytest.mark.parametrize("way", ["iterator", "index"])
def test_slots_read_in_a_loop_keep_their_values(way):
    # Whatever a loop keeps (a variable, a list, a dict key, a tuple) keeps its value while it goes on.
    values = [complex(k, -k) for k in range(8)]
    msg = message_of(values)
    if way == "iterator":
        read = iter(msg).__next__
    else:
        positions = iter(range(len(msg)))
        read = lambda: msg[next(positions)]  # noqa: E731
    first = read()
    second = read()
    kept, keys = [read()], {}
    del first
    for k in range(3, 8):
        z = read()
        if k % 2:
            keys[z] = k
        else:
            kept.append((z,))
    assert second == values[1] and kept == [values[2], (values[4],), (values[6],)]
    assert keys == {values[3]: 3, values[5]: 5, values[7]: 7} and z == values[7]


def test_python_subclass_members_win():
    class Reversed(q.Message):
        def __getitem__(self, idx):
            return super().__getitem__(-1 - idx)

        def __iter__(self):
            return reversed(list(super().__iter__()))

        def __len__(self):
            return 99

    msg = Reversed(1)
    msg[0] = 5
    assert (msg[0], msg[1], list(msg), len(msg)) == (0, 5, [0, 5], 99)


def test_an_iterator_held_by_its_message_is_collected():
    class Holder(q.Message):
        pass

    msg = Holder(2)
    msg.walk = iter(msg)
    gone = weakref.ref(msg)
    del msg
    gc.collect()
    assert gone() is None


# --- text form ------------------------------------------------------------------------------------------------------

TEXTS = [
    pytest.param([1 + 2j], "(1.000000+2.000000j)", id="plain"),
    pytest.param([-1.5 - 2.25j], "(-1.500000-2.250000j)", id="negative"),
    pytest.param([complex(0.0, -0.0)], "(0.000000+-0.000000j)", id="neg-zero-imag"),
    pytest.param([complex(-0.0, 0.0)], "(-0.000000+0.000000j)", id="neg-zero-real"),
    pytest.param([complex(NAN, NAN)], "(nan+nanj)", id="nan"),
    pytest.param([complex(-NAN, -NAN)], "(-nan+-nanj)", id="negative-nan"),
    pytest.param([complex(math.inf, -math.inf)], "(inf-infj)", id="inf"),
    pytest.param([complex(1 / 3, 2.0000004)], "(0.333333+2.000000j)", id="rounding"),
    pytest.param([1e20 + 0j], "(100000000000000000000.000000+0.000000j)", id="large"),
    pytest.param([2 - 1j, 1j], "(2.000000-1.000000j), (0.000000+1.000000j)", id="two"),
]


@pytest.mark.parametrize(("values", "items"), TEXTS)
def test_text_form_items(values, items):
    assert repr(message_of(values)) == f"[ {items} ]"


@pytest.mark.parametrize(("count", "shown"), [
    (1, [0]), (10, list(range(10))), (11, [0, 1, 2, 3, 4, None, 6, 7, 8, 9, 10]),
    (16, [0, 1, 2, 3, 4, None, 11, 12, 13, 14, 15]),
])
def test_text_form_elision(tmp_path, count, shown):
    # Counts that are not powers of two come from files.
    path = tmp_path / "m.bin"
    write_message_file(path, [complex(k, 0) for k in range(count)])
    msg = q.Message()
    msg.load(str(path))
    items = ["..." if k is None else f"({k}.000000+0.000000j)" for k in shown]
    assert repr(msg) == "[ " + ", ".join(items) + " ]"


def test_documented_examples():
    assert repr(q.Message(0, 2 - 1j)) == "[ (2.000000-1.000000j) ]"
    assert repr(q.Message(1, 1 + 2j)) == "[ (1.000000+2.000000j), (1.000000+2.000000j) ]"


@pytest.mark.parametrize(("count", "log_slots"), [(1, 0), (2, 1), (3, 1), (12, 3), (16, 4), (1023, 9)])
def test_log_slots_is_floor_log2(tmp_path, count, log_slots):
    path = tmp_path / "m.bin"
    write_message_file(path, [0j] * count)
    msg = q.Message()
    msg.load(str(path))
    assert msg.log_slots == log_slots


# --- the message file -----------------------------------------------------------------------------------------------


def test_file_layout_and_reload(tmp_path):
    path = tmp_path / "m.bin"
    q.Message(2, 1j).save(str(path))
    data = path.read_bytes()
    assert len(data) == 72
    assert data == struct.pack("<Q", 4) + struct.pack("<dd", 0.0, 1.0) * 4
    target = q.Message(7)
    target.load(str(path))
    assert list(target) == [1j] * 4


def test_awkward_bytes_survive(tmp_path):
    # Line ends and the DOS end-of-file byte inside numbers must pass a binary stream untouched.
    values = [complex(struct.unpack("<d", bytes([0x0A, 0x0D, 0x1A, 0x0A, 0x0D, 0x1A, 0x0D, 0x40]))[0],
                      struct.unpack("<d", bytes([0x1A] * 7 + [0x3F]))[0]),
              complex(-0.0, NAN), complex(5e-324, -math.inf)]
    path = tmp_path / "m.bin"
    message_of(values + [0j]).save(str(path))
    msg = q.Message()
    msg.load(str(path))
    assert bits(msg) == bits(values + [0j])
    again = tmp_path / "again.bin"
    msg.save(str(again))
    assert again.read_bytes() == path.read_bytes()


def test_trailing_bytes_ignored(tmp_path):
    path = tmp_path / "m.bin"
    path.write_bytes(write_message_file(path, [1j, 2]) + b"\x0a\x0d\x1a garbage")
    msg = q.Message()
    msg.load(str(path))
    assert list(msg) == [1j, 2]


@pytest.mark.parametrize("op", ["load", "save"])
@pytest.mark.parametrize("where", ["missing", "directory"])
def test_open_errors(tmp_path, op, where):
    path = str(tmp_path / "absent" / "m.bin") if where == "missing" else str(tmp_path)
    msg = message_of([1, 2])
    with pytest.raises(RuntimeError) as err:
        getattr(msg, op)(path)
    tag = "[Load message]" if op == "load" else "[Save message]"
    assert str(err.value) == f"{tag} {path} File open error."
    assert list(msg) == [1, 2]


def short_read(widths, cut):
    """The archive's text for a file cut after `cut` bytes, given the field widths of its layout."""
    start = 0
    for width in widths:
        if cut < start + width:
            return f"Failed to read {width} bytes from input stream! Read {cut - start}"
        start += width
    raise AssertionError("cut past the layout")


@pytest.mark.parametrize("cut", [0, 3, 7, 8, 9, 15, 16, 23, 24, 31, 39])
def test_truncated_file_fails_and_keeps_the_slots(tmp_path, cut):
    path = tmp_path / "m.bin"
    data = write_message_file(path, [1 + 2j, 3 + 4j])
    path.write_bytes(data[:cut])
    msg = message_of([5, 6, 7, 8])
    with pytest.raises(RuntimeError) as err:
        msg.load(str(path))
    assert str(err.value) == short_read([8] + [8] * 4, cut)
    assert list(msg) == [5, 6, 7, 8]


@pytest.mark.parametrize(("count", "extra"), [(2**40, 3), (2**64 - 1, 21), (2**59, 0), (3, 40)])
def test_hostile_count_fails_before_allocating(tmp_path, count, extra):
    # The count is checked against the bytes present: nothing is allocated for values that are not there.
    path = tmp_path / "m.bin"
    path.write_bytes(struct.pack("<Q", count) + b"\x01" * extra)
    msg = message_of([5, 6])
    with pytest.raises(RuntimeError) as err:
        msg.load(str(path))
    assert str(err.value) == f"Failed to read 8 bytes from input stream! Read {extra % 8}"
    assert list(msg) == [5, 6]


def test_short_write_is_reported():
    with pytest.raises(RuntimeError) as err:
        q.Message(1).save("/dev/full")
    assert str(err.value) == "Failed to write 8 bytes to output stream! Wrote 0"
