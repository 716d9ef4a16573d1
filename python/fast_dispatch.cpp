#include "fast_dispatch.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "raise_from_cpp.hpp"

namespace QeltaPy {

namespace {

namespace py = pybind11;
using py::detail::function_record;

// What a parameter takes, as far as the quicker entry needs to know: an instance of one of the classes, a Python
// bool (which pybind11 takes without conversion only as True or False), a complex constant (whose caster takes a
// Python float, complex or int without conversion), a 64-bit index of an overload with a direct entry (an int
// only), or something else.
enum class Kind { Class, Bool, Complex, Index, Other };

// The text pybind11 shows for a std::complex<double> parameter.
constexpr const char* kComplexType = "complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex";

enum class Fit : std::uint8_t { Takes, PassesOver, Undecided };

// An argument as the quicker entry sees it: an instance of exactly one of the classes (its index), a float, a
// complex, a bool or an int, each of exactly that type (a subclass could bring conversions of its own). Anything
// else sends the call to pybind11.
constexpr std::size_t kMaxClasses = 8;
constexpr std::size_t kFloatCode = kMaxClasses, kComplexCode = kMaxClasses + 1, kBoolCode = kMaxClasses + 2,
                      kIntCode = kMaxClasses + 3, kCodes = kMaxClasses + 4;
constexpr int kNoCode = -1;

// Evaluator methods take at most five parameters with self.
constexpr std::size_t kMaxParams = 8;
constexpr std::size_t kFnBytes = 32;

// One overload: its record, its form, and per parameter what pybind11's first pass does with each kind of
// argument (`fits`) and with its default. `readable` false when its signature could not be read or its form is
// not handled here, which sends every call of the method reaching it to pybind11.
struct Overload {
    const function_record* record = nullptr;
    bool readable = false;
    std::size_t nargs = 0, nargsPos = 0, nargsPosOnly = 0;
    const char* names[kMaxParams] = {};
    PyObject* internedNames[kMaxParams] = {};  // compared first: keyword names are usually interned
    PyObject* defaults[kMaxParams] = {};
    Fit defaultFit[kMaxParams] = {};
    Fit fits[kMaxParams][kCodes] = {};
    quick::Invoker invoker = nullptr;
    alignas(std::max_align_t) unsigned char fn[kFnBytes] = {};
};

struct Method {
    const function_record* head;
    PyCFunction dispatcher;  // pybind11's own
    std::vector<Overload> overloads;
};

// Built at module initialisation, read afterwards; one entry per quickened method.
std::vector<Method> gMethods;
std::vector<PyTypeObject*> gClasses;

// Direct entries attached before quickenOverloads reads the overloads.
struct Attached {
    const function_record* record;
    quick::Invoker invoker;
    unsigned char fn[kFnBytes];
    unsigned indexes;
};
std::vector<Attached> gAttached;

PyObject gDeclined;  // only its address is used

std::string qualifiedName(PyTypeObject* type) {
    py::handle t(reinterpret_cast<PyObject*>(type));
    return py::str(t.attr("__module__")).cast<std::string>() + "." +
           py::str(t.attr("__qualname__")).cast<std::string>();
}

// "(self: m.A, x: m.B, n: typing.SupportsInt = 0) -> None": the parameter types, split at the commas that are
// not inside brackets. False when the text is not of that form.
bool parameterTypes(const char* signature, std::vector<std::string>& types) {
    const std::string sig = signature == nullptr ? "" : signature;
    if (sig.empty() || sig.front() != '(') return false;
    int depth = 0;
    std::size_t start = 1, end = std::string::npos;
    std::vector<std::string> params;
    for (std::size_t i = 1; i < sig.size(); ++i) {
        const char c = sig[i];
        if (c == '[' || c == '(' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        if (c == ')') {
            if (depth == 0) {
                end = i;
                break;
            }
            --depth;
        }
        if (c == ',' && depth == 0) {
            params.push_back(sig.substr(start, i - start));
            start = i + 1;
        }
    }
    if (end == std::string::npos) return false;
    if (end > start) params.push_back(sig.substr(start, end - start));
    for (std::string p : params) {
        const std::size_t colon = p.find(": ");
        if (colon == std::string::npos) return false;
        std::string type = p.substr(colon + 2);
        const std::size_t defaultAt = type.find(" = ");
        if (defaultAt != std::string::npos) type.resize(defaultAt);
        types.push_back(type);
    }
    return true;
}

int codeOf(PyObject* v) {
    PyTypeObject* type = Py_TYPE(v);
    for (std::size_t i = 0; i < gClasses.size(); ++i)
        if (gClasses[i] == type) return static_cast<int>(i);
    if (type == &PyFloat_Type) return static_cast<int>(kFloatCode);
    if (type == &PyComplex_Type) return static_cast<int>(kComplexCode);
    if (type == &PyBool_Type) return static_cast<int>(kBoolCode);
    if (type == &PyLong_Type) return static_cast<int>(kIntCode);
    return kNoCode;
}

// What pybind11's first pass does with `v` (of code `code`) for a parameter of `kind`. Without conversions a
// class parameter takes its instances, a bool parameter True and False, a complex parameter a float, a complex or
// an int, an index an int, and none of them takes the others; a parameter of another type refuses an instance
// of the classes but may take a number (an int takes a bool), and a default that is no such argument is
// pybind11's to decide too. An int is taken only if its value fits (a double, 64 unsigned bits): the direct
// entry, or else the overload's own casters, find out, and a refusal sends the call to pybind11 from the start.
Fit fitOf(Kind kind, PyTypeObject* cls, int code, PyObject* v) {
    const bool isClass = code >= 0 && static_cast<std::size_t>(code) < kMaxClasses;
    switch (kind) {
        case Kind::Class:
            if (isClass)
                return PyType_IsSubtype(gClasses[static_cast<std::size_t>(code)], cls) ? Fit::Takes : Fit::PassesOver;
            if (code != kNoCode) return Fit::PassesOver;
            return v != nullptr && PyType_IsSubtype(Py_TYPE(v), cls) ? Fit::Takes : Fit::PassesOver;
        case Kind::Complex:
            if (code == static_cast<int>(kFloatCode) || code == static_cast<int>(kComplexCode) ||
                code == static_cast<int>(kIntCode))
                return Fit::Takes;
            return isClass ? Fit::PassesOver : Fit::Undecided;
        case Kind::Index:
            if (code == static_cast<int>(kIntCode)) return Fit::Takes;
            return code == kNoCode ? Fit::Undecided : Fit::PassesOver;
        case Kind::Bool: return code == static_cast<int>(kBoolCode) ? Fit::Takes : Fit::PassesOver;
        case Kind::Other: return isClass ? Fit::PassesOver : Fit::Undecided;
    }
    return Fit::Undecided;
}

Overload readOverload(const function_record* rec, const std::vector<std::pair<std::string, PyTypeObject*>>& named) {
    Overload o;
    o.record = rec;
    std::vector<std::string> types;
    if (!parameterTypes(rec->signature, types) || types.size() != rec->nargs || rec->has_args || rec->has_kwargs ||
        rec->is_constructor || rec->args.size() != rec->nargs || rec->nargs > kMaxParams)
        return o;
    o.nargs = rec->nargs;
    o.nargsPos = rec->nargs_pos;
    o.nargsPosOnly = rec->nargs_pos_only;
    unsigned indexes = 0;
    for (const Attached& a : gAttached)
        if (a.record == rec) {
            o.invoker = a.invoker;
            std::memcpy(o.fn, a.fn, kFnBytes);
            indexes = a.indexes;
        }
    for (std::size_t i = 0; i < o.nargs; ++i) {
        const std::string& t = types[i];
        PyTypeObject* cls = nullptr;
        for (const auto& [name, type] : named)
            if (t == name) cls = type;
        const Kind kind = cls != nullptr        ? Kind::Class
                          : t == "bool"         ? Kind::Bool
                          : t == kComplexType   ? Kind::Complex
                          : (indexes >> i) & 1u ? Kind::Index
                                                : Kind::Other;
        for (std::size_t c = 0; c < kCodes; ++c)
            o.fits[i][c] = c < kMaxClasses && c >= gClasses.size() ? Fit::Undecided
                                                                   : fitOf(kind, cls, static_cast<int>(c), nullptr);
        o.names[i] = rec->args[i].name;
        if (o.names[i] != nullptr) {
            o.internedNames[i] = PyUnicode_InternFromString(o.names[i]);  // kept for the module's life
            if (o.internedNames[i] == nullptr) throw py::error_already_set();
        }
        if (rec->args[i].value) {
            o.defaults[i] = rec->args[i].value.ptr();
            o.defaultFit[i] = fitOf(kind, cls, codeOf(o.defaults[i]), o.defaults[i]);
        }
    }
    o.readable = true;
    return o;
}

// The position of the keyword named like parameter `i` among the call's keywords, or -1.
Py_ssize_t keywordIndex(PyObject* kwnames, const Overload& o, std::size_t i) {
    if (kwnames == nullptr || o.names[i] == nullptr) return -1;
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == o.internedNames[i]) return k;
    // Two interned strings are equal only if they are one object.
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_CHECK_INTERNED(kw) && PyUnicode_CompareWithASCIIString(kw, o.names[i]) == 0) return k;
    }
    return -1;
}

// A call as the quicker entry sees it: its arguments (positional, then by keyword) and their codes.
struct Call {
    PyObject* const* args;
    std::size_t positional;
    PyObject* kwnames;  // null without keywords
    std::size_t keywords;
    int codes[kMaxParams];
};

// Whether pybind11's first pass takes this overload for the call, by its rules for positional and keyword
// arguments: the arguments in parameter order go to `ordered`. Undecided where the overload is of a form not
// handled here or a parameter's answer is pybind11's.
Fit fit(const Overload& o, const Call& call, PyObject** ordered) {
    if (!o.readable || call.positional < o.nargsPosOnly) return Fit::Undecided;
    if (call.positional > o.nargsPos) return Fit::PassesOver;  // too many positional arguments
    Fit fits[kMaxParams];
    for (std::size_t i = 0; i < call.positional; ++i) {
        if (keywordIndex(call.kwnames, o, i) >= 0) return Fit::PassesOver;  // also given by keyword
        ordered[i] = call.args[i];
        fits[i] = o.fits[i][call.codes[i]];
    }
    std::size_t used = 0;
    for (std::size_t i = call.positional; i < o.nargs; ++i) {
        const Py_ssize_t k = keywordIndex(call.kwnames, o, i);
        if (k >= 0) {
            const std::size_t at = call.positional + static_cast<std::size_t>(k);
            ordered[i] = call.args[at];
            fits[i] = o.fits[i][call.codes[at]];
            ++used;
        } else if (o.defaults[i] != nullptr) {
            ordered[i] = o.defaults[i];  // the default, as pybind11 fills it in
            fits[i] = o.defaultFit[i];
        } else {
            return Fit::PassesOver;  // not enough arguments
        }
    }
    if (used < call.keywords) return Fit::PassesOver;  // a keyword no parameter takes
    for (std::size_t i = 0; i < o.nargs; ++i)
        if (fits[i] != Fit::Takes) return fits[i];
    return Fit::Takes;
}

// As pybind11's dispatcher calls an overload in its first pass, and translates what it throws; null when
// pybind11 must start over.
PyObject* callThroughRecord(const Overload& o, PyObject* const* ordered, bool& startOver) {
    const function_record* rec = o.record;
    py::handle result;
    try {
        py::detail::function_call call(*rec, ordered[0]);
        for (std::size_t i = 0; i < o.nargs; ++i) {
            call.args.push_back(ordered[i]);
            call.args_convert.push_back(false);
        }
        try {
            py::detail::loader_life_support guard{};
            result = rec->impl(call);
        } catch (py::reference_cast_error&) {
            result = PYBIND11_TRY_NEXT_OVERLOAD;
        }
    } catch (...) {
        raiseFromCpp();
        return nullptr;
    }
    // Not expected for an overload that matched; its loads have no side effects, so pybind11 may start over.
    if (result.ptr() == PYBIND11_TRY_NEXT_OVERLOAD) {
        startOver = true;
        return nullptr;
    }
    if (!result) {
        try {  // the interpreter's C code called this: not even a failed allocation may unwind into it
            const std::string msg = std::string(
                                        "Unable to convert function return value to a Python type! The "
                                        "signature was\n\t") +
                                    rec->signature;
            if (PyErr_Occurred())
                py::raise_from(PyExc_TypeError, msg.c_str());
            else
                PyErr_SetString(PyExc_TypeError, msg.c_str());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        return nullptr;
    }
    return result.ptr();
}

// The overload's C++ function called directly; declined() when an argument is not one its direct entry takes.
PyObject* callDirect(const Overload& o, PyObject* const* ordered) {
    try {
        return o.invoker(o.fn, ordered);
    } catch (...) {
        raiseFromCpp();
        return nullptr;
    }
}

PyObject* dispatch(const Method& method, PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto full = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(method.dispatcher));
    Call call{args,
              static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)),
              kwnames,
              kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)),
              {}};
    const std::size_t total = call.positional + call.keywords;
    if (call.positional == 0 || total > kMaxParams) return full(self, args, nargsf, kwnames);
    for (std::size_t i = 0; i < total; ++i)
        if ((call.codes[i] = codeOf(args[i])) == kNoCode) return full(self, args, nargsf, kwnames);
    PyObject* ordered[kMaxParams];
    for (const Overload& o : method.overloads) {
        switch (fit(o, call, ordered)) {
            case Fit::Takes: {
                if (o.invoker != nullptr) {
                    PyObject* result = callDirect(o, ordered);
                    if (result != &gDeclined) return result;
                }
                bool startOver = false;
                PyObject* result = callThroughRecord(o, ordered, startOver);
                return startOver ? full(self, args, nargsf, kwnames) : result;
            }
            case Fit::Undecided: return full(self, args, nargsf, kwnames);
            case Fit::PassesOver: break;
        }
    }
    return full(self, args, nargsf, kwnames);
}

// One entry per method, so that a call finds its table without a search; methods past these share one that
// searches.
constexpr std::size_t kEntries = 32;

template <std::size_t I>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return dispatch(gMethods[I], self, args, nargsf, kwnames);
}

PyObject* searchingEntry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const function_record* head = py::detail::function_record_ptr_from_PyObject(self);
    for (const Method& m : gMethods)
        if (m.head == head) return dispatch(m, self, args, nargsf, kwnames);
    // cannot happen: only quickened methods come here
    PyErr_SetString(PyExc_SystemError, "qeltasim: a method without its overload table");
    return nullptr;
}

template <std::size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> entries(std::index_sequence<I...>) {
    return {&entry<I>...};
}

constexpr std::array<_PyCFunctionFastWithKeywords, kEntries> kEntryTable =
    entries(std::make_index_sequence<kEntries>{});

}  // namespace

void quickenOverloads(py::handle cls, std::initializer_list<py::handle> classes) {
    std::vector<std::pair<std::string, PyTypeObject*>> named;
    for (py::handle c : classes) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(c.ptr());
        named.emplace_back(qualifiedName(type), type);
        bool known = false;
        for (PyTypeObject* t : gClasses) known = known || t == type;
        if (!known) {
            if (gClasses.size() == kMaxClasses) throw std::logic_error("quickenOverloads: too many classes");
            gClasses.push_back(type);
        }
    }
    py::dict members = cls.attr("__dict__");
    for (auto [name, value] : members) {
        if (!PyInstanceMethod_Check(value.ptr())) continue;
        PyObject* fn = PyInstanceMethod_GET_FUNCTION(value.ptr());
        if (!PyCFunction_Check(fn)) continue;
        const function_record* head = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn));
        if (head == nullptr || head->is_constructor) continue;
        // A method of one form gains from the quicker entry only by a direct call: pybind11 tries nothing else.
        bool direct = false;
        for (const Attached& a : gAttached) direct = direct || a.record == head;
        if (head->next == nullptr && !direct) continue;
        PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
        if (def->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) continue;
        Method method{head, def->ml_meth, {}};
        for (const function_record* r = head; r != nullptr; r = r->next)
            method.overloads.push_back(readOverload(r, named));
        const std::size_t index = gMethods.size();
        gMethods.push_back(std::move(method));
        const _PyCFunctionFastWithKeywords quick = index < kEntries ? kEntryTable[index] : &searchingEntry;
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quick));
    }
}

namespace quick {

PyObject* declined() { return &gDeclined; }

void attach(py::handle cls, const char* name, Invoker invoker, const void* fn, std::size_t size, unsigned indexes) {
    if (size > kFnBytes) throw std::logic_error("quick::attach: function too large");
    py::dict members = cls.attr("__dict__");
    py::handle value = PyDict_GetItemString(members.ptr(), name);
    if (!value || !PyInstanceMethod_Check(value.ptr())) return;
    PyObject* f = PyInstanceMethod_GET_FUNCTION(value.ptr());
    if (!PyCFunction_Check(f)) return;
    const function_record* rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(f));
    if (rec == nullptr) return;
    while (rec->next != nullptr) rec = rec->next;  // the overload just registered comes last
    Attached a{rec, invoker, {}, indexes};
    std::memcpy(a.fn, fn, size);
    gAttached.push_back(a);
}

}  // namespace quick

}  // namespace QeltaPy
