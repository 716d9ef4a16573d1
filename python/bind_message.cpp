#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Qelta/Message.hpp"
#include "bindings.hpp"
#include "raise_from_cpp.hpp"

namespace QeltaPy {

namespace {
constexpr const char* kDefaultDoc = "default constructor";
constexpr const char* kLogSlotsDoc = "construct a dummy message based on a given log_slots.";
constexpr const char* kLogSlotsInitialDoc = "construct a dummy message based on given log_slots and initial";
constexpr const char* kCopyDoc = "copying";

}  // namespace

/// An ndarray of any element type, as what __array__ returns (its dtype is the caller's choice).
inline bool anyObject(PyObject*) { return true; }
class AnyArray : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(AnyArray, py::object, anyObject)
};

/// The argument of the constructor from a sequence or a one-dimensional array; converted by slotsFrom().
struct SlotValues {
    py::object source;
};

}  // namespace QeltaPy

namespace pybind11::detail {
template <>
struct handle_type_name<QeltaPy::AnyArray> {
    static constexpr auto name = const_name("numpy.typing.NDArray[typing.Any]");
};

// Takes arrays of at least one dimension in either pass of overload resolution, but sequences and strings
// only in the converting pass. So every other argument that one of the listed constructors accepts still
// reaches it, while an array holding a single number is read as values, not converted to a log_slots by the
// integer caster's second pass. Scalars (0-d arrays included), None and non-sequences are never taken.
template <>
struct type_caster<QeltaPy::SlotValues> {
    PYBIND11_TYPE_CASTER(QeltaPy::SlotValues,
                         io_name("collections.abc.Sequence[complex] | numpy.typing.NDArray[typing.Any]",
                                 "collections.abc.Sequence[complex]"));
    bool load(handle src, bool convert) {
        PyObject* given = src.ptr();
        bool take = false;
        if (PyUnicode_Check(given) || PyBytes_Check(given) || PyByteArray_Check(given)) {
            take = convert;  // refused with a clear error rather than read as characters or bytes
        } else if (PyObject_CheckBuffer(given)) {
            Py_buffer view;
            if (PyObject_GetBuffer(given, &view, PyBUF_RECORDS_RO) == 0) {
                take = view.ndim > 0;
                PyBuffer_Release(&view);
            } else {
                PyErr_Clear();
                take = convert && PySequence_Check(given);
            }
        } else {
            take = convert && PySequence_Check(given);
        }
        if (take) value.source = reinterpret_borrow<object>(src);
        return take;
    }
};
}  // namespace pybind11::detail

namespace QeltaPy {

namespace {
const std::string kTag = "[Message] ";

// Loops over a caller's sequence or a message's slots look for Ctrl-C every so many items (well under a
// millisecond of work).
constexpr std::size_t kSignalStride = 1 << 14;

void checkSignals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

std::string typeName(PyObject* object) { return Py_TYPE(object)->tp_name; }

// One buffer element type that can be read without Python: kind, and its width in bytes.
enum class Kind { Signed, Unsigned, Bool, Real, Complex, Strings, Other };

Kind kindOf(const Py_buffer& view) {
    const char* format = view.format != nullptr ? view.format : "B";
    const bool bigEndian = *format == '>' || *format == '!';
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
    const std::string code(format);
    if (code.find_first_of("sw") != std::string::npos) return Kind::Strings;
    if (bigEndian) return Kind::Other;  // read element by element through Python
    if (code == "Zd" || code == "Zf") return Kind::Complex;
    if (code == "d" || code == "f") return Kind::Real;
    if (code == "?") return Kind::Bool;
    if (code.size() == 1 && std::string("bhilqn").find(code[0]) != std::string::npos) return Kind::Signed;
    if (code.size() == 1 && std::string("BHILQN").find(code[0]) != std::string::npos) return Kind::Unsigned;
    return Kind::Other;
}

template <class T>
T readAt(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

double readInteger(const char* at, Kind kind, py::ssize_t width) {
    if (kind == Kind::Signed) {
        switch (width) {
            case 1: return readAt<std::int8_t>(at);
            case 2: return readAt<std::int16_t>(at);
            case 4: return readAt<std::int32_t>(at);
            default: return static_cast<double>(readAt<std::int64_t>(at));
        }
    }
    switch (width) {
        case 1: return readAt<std::uint8_t>(at);
        case 2: return readAt<std::uint16_t>(at);
        case 4: return readAt<std::uint32_t>(at);
        default: return static_cast<double>(readAt<std::uint64_t>(at));
    }
}

bool widthFits(Kind kind, py::ssize_t width) {
    switch (kind) {
        case Kind::Complex: return width == 8 || width == 16;
        case Kind::Real: return width == 4 || width == 8;
        case Kind::Bool: return width == 1;
        case Kind::Signed:
        case Kind::Unsigned: return width == 1 || width == 2 || width == 4 || width == 8;
        default: return false;
    }
}

// Reads a one-dimensional buffer of numbers without touching Python objects. False when its element type
// needs Python to convert (object arrays, half or long double floats, foreign byte order).
bool readBuffer(const Py_buffer& view, std::vector<Qelta::Complex>& slots) {
    const Kind kind = kindOf(view);
    if (kind == Kind::Strings) throw py::type_error(kTag + "expected an array of numbers, got an array of strings");
    const py::ssize_t width = view.itemsize;
    if (!widthFits(kind, width)) return false;
    const auto count = static_cast<std::size_t>(view.shape[0]);
    const py::ssize_t stride = view.strides != nullptr ? view.strides[0] : width;
    const char* at = static_cast<const char*>(view.buf);
    slots.resize(count);
    if (kind == Kind::Complex && width == 16 && stride == 16) {
        if (count != 0) std::memcpy(static_cast<void*>(slots.data()), at, count * 16);
        return true;
    }
    // One loop per element type, so that the conversion is not re-decided for every element.
    const auto fill = [&](auto read) {
        for (std::size_t i = 0; i < count; ++i, at += stride) slots[i] = read(at);
    };
    switch (kind) {
        case Kind::Complex:
            if (width == 16)
                fill([](const char* p) { return Qelta::Complex(readAt<double>(p), readAt<double>(p + 8)); });
            else
                fill([](const char* p) { return Qelta::Complex(readAt<float>(p), readAt<float>(p + 4)); });
            break;
        case Kind::Real:
            if (width == 8)
                fill([](const char* p) { return Qelta::Complex(readAt<double>(p), 0.0); });
            else
                fill([](const char* p) { return Qelta::Complex(readAt<float>(p), 0.0); });
            break;
        case Kind::Bool: fill([](const char* p) { return Qelta::Complex(*p != 0 ? 1.0 : 0.0, 0.0); }); break;
        default: fill([kind, width](const char* p) { return Qelta::Complex(readInteger(p, kind, width), 0.0); });
    }
    return true;
}

// An exact float, complex or int, read as complex() reads it but without running Python code; false for
// any other item.
bool readPlain(PyObject* item, Qelta::Complex& value) {
    if (PyFloat_CheckExact(item)) {
        value = PyFloat_AS_DOUBLE(item);
    } else if (PyComplex_CheckExact(item)) {
        const Py_complex& z = reinterpret_cast<PyComplexObject*>(item)->cval;
        value = {z.real, z.imag};
    } else if (PyLong_CheckExact(item)) {
        const double real = PyLong_AsDouble(item);
        if (real == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // beyond a double's range
        value = real;
    } else {
        return false;
    }
    return true;
}

// One element of a Python sequence, as Python's complex() reads a number.
Qelta::Complex numberAt(PyObject* item, std::size_t index) {
    Qelta::Complex plain;
    if (readPlain(item, plain)) return plain;
    if (PyComplex_Check(item)) return {PyComplex_RealAsDouble(item), PyComplex_ImagAsDouble(item)};
    if (PyFloat_Check(item)) return PyFloat_AS_DOUBLE(item);
    const std::string position = "element " + std::to_string(index);
    if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item))
        throw py::type_error(kTag + position + " is not a number but a string (" + typeName(item) + ")");
    // A NumPy 0-d array is a number; any other sequence or array inside the sequence makes it 2-D.
    const bool scalarArray =
        PyObject_HasAttrString(item, "ndim") && py::handle(item).attr("ndim").cast<py::object>().equal(py::int_(0));
    if (!scalarArray && (PySequence_Check(item) || PyObject_CheckBuffer(item)))
        throw py::value_error(kTag + "expected a one-dimensional sequence of numbers, but " + position +
                              " is a sequence (" + typeName(item) + ")");
    const Py_complex value = PyComplex_AsCComplex(item);
    if (value.real == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(kTag + position + " is not a number (" + typeName(item) + ")");
    }
    return {value.real, value.imag};
}

// A buffer of the object's, if it has one, until release() or the end of the scope.
class HeldBuffer {
public:
    explicit HeldBuffer(PyObject* object) {
        held_ = PyObject_CheckBuffer(object) && PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) == 0;
        if (!held_) PyErr_Clear();
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { release(); }
    const Py_buffer* view() const { return held_ ? &view_ : nullptr; }
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The slots of an array's buffer; false when its element type needs Python to convert.
bool slotsFromView(const Py_buffer& view, std::vector<Qelta::Complex>& slots) {
    if (view.ndim != 1)
        throw py::value_error(kTag + "expected a one-dimensional array, got a " + std::to_string(view.ndim) +
                              "-dimensional one");
    return readBuffer(view, slots);
}

// A message holds 2^k slots: any other count would be encoded as the first 2^floor(log2 n) values, its
// replicas overlapping the rest, and decrypt folded. Empty stays empty.
void checkPowerOfTwo(std::size_t n) {
    if (n != 0 && (n & (n - 1)) != 0) {
        std::size_t padded = 1;
        while (padded < n) padded *= 2;
        throw py::value_error("a message holds 2^k values; got " + std::to_string(n) + " \u2014 pad to " +
                              std::to_string(padded));
    }
}
std::vector<Qelta::Complex> powerOfTwo(std::vector<Qelta::Complex> slots) {
    checkPowerOfTwo(slots.size());
    return slots;
}

// Items that nothing but this read can change (a tuple, or a private copy of a list's references), from
// index `first` of the caller's sequence on. Converting an item may run Python code, but the items stay alive
// and in place.
void readHeldItems(PyObject* held, std::size_t first, std::vector<Qelta::Complex>& slots) {
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(held);
    PyObject** items = PySequence_Fast_ITEMS(held);
    for (Py_ssize_t k = 0; k < count; ++k) {
        const std::size_t index = first + static_cast<std::size_t>(k);
        if (index % kSignalStride == 0) checkSignals();
        slots.push_back(numberAt(items[k], index));
    }
}

// A list is read in place while its items are plain numbers, which run no Python code (a signal handler that
// changes the list meanwhile is seen from the next item on: the length is read again at every item). From the
// first item that needs Python code on (its __complex__ may change the list), the rest is read from a copy of
// the remaining references, as the list was then.
void readList(PyObject* list, std::vector<Qelta::Complex>& slots) {
    slots.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    Py_ssize_t i = 0;
    for (; i < PyList_GET_SIZE(list); ++i) {
        if (static_cast<std::size_t>(i) % kSignalStride == 0) {
            checkSignals();
            if (i >= PyList_GET_SIZE(list)) break;
        }
        Qelta::Complex value;
        if (!readPlain(PyList_GET_ITEM(list, i), value)) break;
        slots.push_back(value);
    }
    if (i >= PyList_GET_SIZE(list)) return;
    const py::object rest = py::reinterpret_steal<py::object>(PyList_GetSlice(list, i, PyList_GET_SIZE(list)));
    if (!rest) throw py::error_already_set();
    readHeldItems(rest.ptr(), static_cast<std::size_t>(i), slots);
}

// A range's items computed, not made: start + i * step, which complex() reads as the double nearest to it, as a
// cast does. False when an item is beyond a 64-bit integer (those ranges are iterated).
bool readRange(PyObject* range, std::vector<Qelta::Complex>& slots) {
    const Py_ssize_t count = PyObject_Size(range);
    if (count < 0) throw py::error_already_set();
    const auto endpoint = [range](const char* name, long long& value) {
        const py::object number = py::reinterpret_borrow<py::object>(range).attr(name);
        int overflow = 0;
        value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow == 0;
    };
    long long start = 0, step = 0, span = 0, last = 0;
    if (!endpoint("start", start) || !endpoint("step", step)) return false;
    if (count > 0 && (__builtin_mul_overflow(static_cast<long long>(count - 1), step, &span) ||
                      __builtin_add_overflow(start, span, &last)))
        return false;
    checkPowerOfTwo(static_cast<std::size_t>(count));  // before any work: the count is known
    // Reserved, not resized: the pages are touched as the items are written, between the looks for signals.
    slots.reserve(static_cast<std::size_t>(count));
    // Every item fits, so the wrapping unsigned sum is the item itself.
    const auto first = static_cast<unsigned long long>(start), stride = static_cast<unsigned long long>(step);
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        if (i % kSignalStride == 0) checkSignals();
        slots.emplace_back(static_cast<double>(static_cast<long long>(first + i * stride)), 0.0);
    }
    return true;
}

// Any other sequence, item by item as iteration gives them (as tuple() would read it, without keeping them).
void readIterated(PyObject* object, std::vector<Qelta::Complex>& slots) {
    const py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(object));
    if (!iterator) throw py::error_already_set();
    const Py_ssize_t hint = PyObject_LengthHint(object, 10);
    if (hint < 0) throw py::error_already_set();
    try {
        slots.reserve(static_cast<std::size_t>(hint));
    } catch (const std::length_error&) {
        throw std::bad_alloc();  // a length no list could hold either: MemoryError, as for tuple()
    }
    for (std::size_t i = 0;; ++i) {
        if (i % kSignalStride == 0) checkSignals();
        const py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        slots.push_back(numberAt(item.ptr(), i));
    }
}

// The slots of a sequence or a one-dimensional array of numbers, bit for bit (NaN and infinities included).
// Nothing is copied on the way but a list's remaining references once an item needs Python code to convert;
// every loop looks for Ctrl-C between items.
std::vector<Qelta::Complex> slotsFrom(const py::object& source) {
    PyObject* object = source.ptr();
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object))
        throw py::type_error(kTag + "expected a sequence of numbers, not a string (" + typeName(object) + ")");
    std::vector<Qelta::Complex> slots;
    {
        const HeldBuffer buffer(object);
        if (buffer.view() != nullptr && slotsFromView(*buffer.view(), slots)) return slots;
    }
    if (PyList_CheckExact(object)) {
        readList(object, slots);
    } else if (PyTuple_CheckExact(object)) {
        slots.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(object)));
        readHeldItems(object, 0, slots);
    } else if (!PyRange_Check(object) || !readRange(object, slots)) {
        slots.clear();
        readIterated(object, slots);
    }
    return slots;
}
// Making the array may run Python code (NumPy's first import, a finalizer during an allocation) that reloads
// the message with another length: copy only once the array fits the length read.
py::array_t<Qelta::Complex> toNumpy(const Qelta::Message& msg) {
    for (;;) {
        const std::size_t count = msg.size();
        py::array_t<Qelta::Complex> out(static_cast<py::ssize_t>(count));
        if (msg.size() != count) continue;
        if (count != 0) std::memcpy(out.mutable_data(), msg.getData().data(), count * sizeof(Qelta::Complex));
        return out;
    }
}

// --- quick entries ---------------------------------------------------------------------------------------------
//
// iter(msg), msg[i], len(msg), Message(values) and np.asarray(msg) are made in loops, where pybind11's overload
// resolution costs several times the work itself (Message(values) is the fifth constructor and was tried after
// four refusals in two passes). So the type's own slots, and the __array__ function's entry, handle the common
// cases directly; every other case (other argument types, errors, Python subclasses, an instance made by
// __new__ alone) goes to the bound function, which stays the one that is listed, documented and tested.

// The Python complex numbers a loop over slots makes. One that only this keeps any more (the loop dropped it) is
// rewritten in place for the next slot instead of being freed and another allocated, as CPython's zip and
// enumerate reuse their result tuples: nothing else holds it, so nothing can see it change.
class Recycled {
public:
    Recycled() = default;
    Recycled(const Recycled&) = delete;
    Recycled& operator=(const Recycled&) = delete;
    ~Recycled() { release(); }

    PyObject* make(const Qelta::Complex& value) {
        for (PyObject* held : held_) {
            if (held != nullptr && Py_REFCNT(held) == 1) {
                reinterpret_cast<PyComplexObject*>(held)->cval = Py_complex{value.real(), value.imag()};
                Py_INCREF(held);
                return held;
            }
        }
        PyObject* made = PyComplex_FromDoubles(value.real(), value.imag());
        if (made == nullptr) return nullptr;
        // Two, so that a loop's variable may hold the last one while the one before is reused.
        Py_INCREF(made);
        Py_XSETREF(held_[next_], made);
        next_ ^= 1;
        return made;
    }
    void release() {
        Py_CLEAR(held_[0]);
        Py_CLEAR(held_[1]);
    }

private:
    PyObject* held_[2] = {nullptr, nullptr};
    unsigned next_ = 0;
};

struct Quick {
    PyTypeObject* type = nullptr;
    const py::detail::type_info* info = nullptr;
    PyObject* getItem = nullptr;  // the bound functions, for everything the slots do not take
    PyObject* iter = nullptr;
    PyObject* len = nullptr;
    initproc init = nullptr;  // the slot that calls the bound __init__
    PyCFunction array = nullptr;
    Recycled* items = nullptr;  // of msg[i]; never freed, as it may hold Python objects past the interpreter's end
};
Quick quick;

// The message of an instance of exactly Message whose C++ object was built; null otherwise.
Qelta::Message* builtMessage(PyObject* self) {
    if (Py_TYPE(self) != quick.type) return nullptr;
    const auto vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(quick.info, false);
    return vh.inst != nullptr ? vh.value_ptr<Qelta::Message>() : nullptr;
}

PyObject* callBound(PyObject* function, PyObject* self, PyObject* arg = nullptr) {
    PyObject* args[] = {self, arg};
    return PyObject_Vectorcall(function, args, arg != nullptr ? 2 : 1, nullptr);
}

// The iterator: holds its message (so it outlives every other reference) and compares the position with the
// message's current length at every step, so it never reads past the slots a reload left. Once it has
// stopped it lets the message go and stays stopped.
struct SlotIterator {
    PyObject_HEAD PyObject* owner;
    const Qelta::Message* message;
    std::size_t position;
    Recycled items;
};

int iteratorTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<SlotIterator*>(self)->owner);
    return 0;
}

int iteratorClear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<SlotIterator*>(self)->owner);
    return 0;
}

void iteratorDealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* it = reinterpret_cast<SlotIterator*>(self);
    Py_XDECREF(it->owner);
    it->items.~Recycled();
    PyObject_GC_Del(self);
}

PyObject* iteratorNext(PyObject* self) {
    auto* it = reinterpret_cast<SlotIterator*>(self);
    if (it->owner == nullptr) return nullptr;
    if (it->position < it->message->size()) return it->items.make((*it->message)[it->position++]);
    Py_CLEAR(it->owner);
    it->items.release();
    return nullptr;
}

PyTypeObject slotIteratorType = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(&type, 1);  // static, never freed
    type.tp_name = "qeltasim.iterator";
    type.tp_basicsize = sizeof(SlotIterator);
    type.tp_dealloc = iteratorDealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = iteratorTraverse;
    type.tp_clear = iteratorClear;
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = iteratorNext;
    return type;
}();

PyObject* newIterator(PyObject* owner, const Qelta::Message& message) {
    auto* it = PyObject_GC_New(SlotIterator, &slotIteratorType);
    if (it == nullptr) return nullptr;
    Py_INCREF(owner);
    it->owner = owner;
    it->message = &message;
    it->position = 0;
    new (&it->items) Recycled();
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

PyObject* quickIter(PyObject* self) {
    const Qelta::Message* msg = builtMessage(self);
    return msg != nullptr ? newIterator(self, *msg) : callBound(quick.iter, self);
}

// An int index within the message; out of range, other index types and slices go to the bound function, for
// its errors and its conversions.
PyObject* quickGetItem(PyObject* self, PyObject* key) {
    const Qelta::Message* msg = builtMessage(self);
    if (msg != nullptr && PyLong_CheckExact(key)) {
        int overflow = 0;
        const long long index = PyLong_AsLongLongAndOverflow(key, &overflow);
        const auto size = static_cast<long long>(msg->size());
        if (overflow == 0 && index >= -size && index < size && index >= std::numeric_limits<std::int32_t>::min() &&
            index <= std::numeric_limits<std::int32_t>::max())
            return quick.items->make((*msg)[static_cast<std::size_t>(index < 0 ? index + size : index)]);
    }
    return callBound(quick.getItem, self, key);
}

Py_ssize_t quickLen(PyObject* self) {
    const Qelta::Message* msg = builtMessage(self);
    if (msg != nullptr) return static_cast<Py_ssize_t>(msg->size());
    PyObject* length = callBound(quick.len, self);
    if (length == nullptr) return -1;
    const Py_ssize_t value = PyNumber_AsSsize_t(length, PyExc_OverflowError);
    Py_DECREF(length);
    return value;
}

// Arguments that only the constructor from values takes: a list, a tuple, or a NumPy array of at least one
// dimension (a 0-d array is a log_slots), whose buffer `buffer` then holds. Anything else goes through the
// listed constructors first. NumPy's array type is a static type: a Python class may take its name (a bytes
// subclass so named would be read as its bytes), not its kind.
bool onlyValuesTake(PyObject* source, std::optional<HeldBuffer>& buffer) {
    if (PyList_CheckExact(source) || PyTuple_CheckExact(source)) return true;
    const PyTypeObject* type = Py_TYPE(source);
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 || std::strcmp(type->tp_name, "numpy.ndarray") != 0) return false;
    buffer.emplace(source);
    return buffer->view() != nullptr && buffer->view()->ndim > 0;
}

int quickInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    const bool keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0;
    if (Py_TYPE(self) != quick.type || PyTuple_GET_SIZE(args) != 1 || keywords) return quick.init(self, args, kwargs);
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    const auto vh = inst->get_value_and_holder(quick.info, false);
    PyObject* source = PyTuple_GET_ITEM(args, 0);
    std::optional<HeldBuffer> buffer;
    const bool fresh = vh.inst != nullptr && !vh.instance_registered() && vh.value_ptr() == nullptr;
    if (!fresh || !onlyValuesTake(source, buffer)) return quick.init(self, args, kwargs);
    try {
        std::vector<Qelta::Complex> slots;
        if (!buffer || !slotsFromView(*buffer->view(), slots)) {
            buffer.reset();  // an array of Python objects: read item by item, the array free to change meanwhile
            slots = slotsFrom(py::reinterpret_borrow<py::object>(source));
        }
        vh.value_ptr() = new Qelta::Message(powerOfTwo(std::move(slots)));
        quick.info->init_instance(inst, nullptr);  // registers the instance and makes its holder, as pybind11 does
        return 0;
    } catch (...) {
        raiseFromCpp();
        return -1;
    }
}

// __array__() and __array__(copy=True), as NumPy calls it for np.asarray and np.array; a dtype, copy=False and
// anything else go to the bound function.
PyObject* quickArray(PyObject* record, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    bool plain = positional == 1 && keywords <= 1;
    if (plain && keywords == 1) {
        PyObject* value = args[1];
        plain = PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "copy") == 0 &&
                (value == Py_None || value == Py_True);
    }
    const Qelta::Message* msg = plain ? builtMessage(args[0]) : nullptr;
    if (msg == nullptr) {
        const auto bound = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(quick.array));
        return bound(record, args, nargsf, kwnames);
    }
    try {
        return toNumpy(*msg).release().ptr();
    } catch (...) {
        raiseFromCpp();
        return nullptr;
    }
}

PyObject* boundFunction(PyTypeObject* type, const char* name) {
    PyObject* method = PyDict_GetItemString(type->tp_dict, name);  // borrowed; the class keeps it
    if (method == nullptr || !PyInstanceMethod_Check(method))
        throw std::logic_error(std::string("qeltasim: Message has no bound ") + name);
    return PyInstanceMethod_GET_FUNCTION(method);
}

// After the last .def of Message: the slots above in front of the bound functions.
void quickenMessage(py::handle cls) {
    if (PyType_Ready(&slotIteratorType) != 0) throw py::error_already_set();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    quick.type = type;
    quick.info = py::detail::get_type_info(type);
    quick.getItem = boundFunction(type, "__getitem__");
    quick.iter = boundFunction(type, "__iter__");
    quick.len = boundFunction(type, "__len__");
    quick.init = type->tp_init;
    quick.items = new Recycled();
    type->tp_init = quickInit;
    type->tp_iter = quickIter;
    type->tp_as_mapping->mp_subscript = quickGetItem;
    type->tp_as_mapping->mp_length = quickLen;
    type->tp_as_sequence->sq_length = quickLen;
    PyMethodDef* array = reinterpret_cast<PyCFunctionObject*>(boundFunction(type, "__array__"))->m_ml;
    if (array->ml_flags != (METH_FASTCALL | METH_KEYWORDS))
        throw std::logic_error("qeltasim: Message.__array__ is not called with fast arguments");
    quick.array = array->ml_meth;
    array->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quickArray));
}
}  // namespace

void bindMessage(py::module_& m) {
    using Qelta::Complex;
    using Qelta::Message;
    py::class_<Message>(m, "Message")
        .def(py::init<>(), kDefaultDoc)
        .def(py::init<std::uint64_t>(), py::arg("log_slots"), kLogSlotsDoc)
        .def(py::init<std::uint64_t, Complex>(), py::arg("log_slots"), py::arg("initial"), kLogSlotsInitialDoc)
        .def(py::init<const Message&>(), py::arg("msg"), kCopyDoc)
        .def("is_empty", &Message::isEmpty)
        .def("save", &Message::save, py::arg("file_path"))
        .def("load", &Message::load, py::arg("file_path"))
        .def("__len__", &Message::size)
        .def(
            "__setitem__", [](Message& msg, std::int32_t idx, Complex value) { msg.at(idx) = value; }, py::arg("idx"),
            py::arg("value"))
        .def(
            "__getitem__", [](const Message& msg, std::int32_t idx) { return msg.at(idx); }, py::arg("idx"))
        .def(
            "__getitem__",
            [](const Message& msg, const py::slice& slice) {
                py::ssize_t start = 0, stop = 0, step = 0, count = 0;
                if (!slice.compute(static_cast<py::ssize_t>(msg.size()), &start, &stop, &step, &count))
                    throw py::error_already_set();
                py::list selected(count);
                // at(): making each Python complex may run a finalizer that reloads the message shorter.
                for (py::ssize_t i = 0; i < count; ++i, start += step) {
                    if (i % kSignalStride == 0) checkSignals();
                    selected[static_cast<std::size_t>(i)] = py::cast(msg.at(start));
                }
                return selected;
            },
            py::arg("slice"))
        .def("__iter__",
             [](const Message& msg) {
                 // The instance that holds msg, found by its address as pybind11 finds it.
                 const py::object self = py::cast(&msg, py::return_value_policy::reference);
                 PyObject* it = newIterator(self.ptr(), msg);
                 if (it == nullptr) throw py::error_already_set();
                 return py::reinterpret_steal<py::typing::Iterator<Complex>>(it);
             })
        .def("__repr__", &Message::toString)
        .def_property_readonly("log_slots", &Message::getLogSlots)
        // Beyond the listed surface, and after it so that every listed call resolves as before: NumPy
        // interop without NumPy as a dependency of importing the module (to_numpy imports it on first use).
        .def(py::init([](const SlotValues& values) { return Message(powerOfTwo(slotsFrom(values.source))); }),
             py::arg("values"))
        .def("to_numpy", &toNumpy)
        // np.asarray(msg) and np.array(msg) in one copy, as to_numpy(), instead of a Python loop over the
        // slots. The slots are always copied out, so copy=False (a view or nothing) is refused as NumPy does.
        .def(
            "__array__",
            [](const Message& msg, const py::object& dtype, const std::optional<bool>& copy) -> AnyArray {
                if (copy.has_value() && !*copy)
                    throw py::value_error("Unable to avoid copy while creating an array as requested.");
                py::object out = toNumpy(msg);
                if (!dtype.is_none()) out = out.attr("astype")(dtype);
                return out;
            },
            py::arg("dtype") = py::none(), py::arg("copy") = py::none());
    quickenMessage(m.attr("Message"));
}

}  // namespace QeltaPy
