#include "fast_dispatch.hpp"

#include <cxxabi.h>

#include <cstring>
#include <string>
#include <vector>

namespace QeltaPy {

namespace {

namespace py = pybind11;
using py::detail::function_record;

// What a parameter takes, as far as the quicker entry needs to know: an instance of one of the classes, a Python
// bool (which pybind11 takes without conversion only as True or False), a complex constant (whose caster takes a
// Python float without conversion), or something else.
enum class Kind { Class, Bool, Complex, Other };

// The text pybind11 shows for a std::complex<double> parameter.
constexpr const char* kComplexType = "complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex";

// One overload: its record and, per parameter, its kind and class (null unless Kind::Class); `readable` false when
// its signature could not be read, which sends every call of the method to pybind11.
struct Overload {
    const function_record* record;
    std::vector<Kind> kinds;
    std::vector<PyTypeObject*> classes;
    bool readable;
};

struct Method {
    const function_record* head;
    PyCFunction dispatcher;  // pybind11's own
    std::vector<Overload> overloads;
};

// Built at module initialisation, read afterwards; one entry per quickened method.
std::vector<Method>& methods() {
    static std::vector<Method> all;
    return all;
}

std::vector<PyTypeObject*>& argumentClasses() {
    static std::vector<PyTypeObject*> all;
    return all;
}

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

Overload readOverload(const function_record* rec, const std::vector<std::pair<std::string, PyTypeObject*>>& named) {
    Overload o{rec, {}, {}, false};
    std::vector<std::string> types;
    if (!parameterTypes(rec->signature, types) || types.size() != rec->nargs) return o;
    for (const std::string& t : types) {
        PyTypeObject* cls = nullptr;
        for (const auto& [name, type] : named)
            if (t == name) cls = type;
        o.classes.push_back(cls);
        o.kinds.push_back(cls != nullptr      ? Kind::Class
                          : t == "bool"       ? Kind::Bool
                          : t == kComplexType ? Kind::Complex
                                              : Kind::Other);
    }
    o.readable = true;
    return o;
}

bool isArgumentClass(PyTypeObject* type) {
    for (PyTypeObject* t : argumentClasses())
        if (t == type) return true;
    return false;
}

bool isBool(PyObject* v) { return v == Py_True || v == Py_False; }

// A float itself, not a subclass (which could bring a __complex__ of its own).
bool isFloat(PyObject* v) { return PyFloat_CheckExact(v); }

// The position of the keyword `name` among the call's keywords, or -1.
Py_ssize_t keywordIndex(PyObject* kwnames, const char* name) {
    if (kwnames == nullptr || name == nullptr) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), name) == 0) return i;
    return -1;
}

enum class Fit { Takes, PassesOver, Undecided };

// The arguments of a call in parameter order (evaluator methods take at most five with self).
struct Ordered {
    static constexpr std::size_t kMax = 8;
    PyObject* args[kMax];
    std::size_t count = 0;
};

// Whether pybind11's first pass takes this overload for the call, by its rules for positional and keyword
// arguments: the arguments in parameter order go to `ordered`. Undecided where a default would be needed, or the
// overload is of a form not handled here.
Fit fit(const Overload& o, PyObject* const* args, std::size_t positional, PyObject* kwnames, Ordered& ordered) {
    const function_record& rec = *o.record;
    if (!o.readable || rec.has_args || rec.has_kwargs || rec.is_constructor || rec.args.size() != rec.nargs ||
        positional < rec.nargs_pos_only || rec.nargs > Ordered::kMax)
        return Fit::Undecided;
    if (positional > rec.nargs_pos) return Fit::PassesOver;  // too many positional arguments
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    ordered.count = rec.nargs;
    for (std::size_t i = 0; i < positional; ++i) {
        if (keywordIndex(kwnames, rec.args[i].name) >= 0) return Fit::PassesOver;  // also given by keyword
        ordered.args[i] = args[i];
    }
    Py_ssize_t used = 0;
    for (std::size_t i = positional; i < rec.nargs; ++i) {
        const Py_ssize_t k = keywordIndex(kwnames, rec.args[i].name);
        if (k >= 0) {
            ordered.args[i] = args[positional + static_cast<std::size_t>(k)];
            ++used;
        } else if (rec.args[i].value) {
            ordered.args[i] = rec.args[i].value.ptr();  // the default, as pybind11 fills it in
        } else {
            return Fit::PassesOver;  // not enough arguments
        }
    }
    if (used < keywords) return Fit::PassesOver;  // a keyword no parameter takes
    // Without conversions a class parameter takes its instances, a bool parameter True and False, and neither
    // takes the other; a parameter of another type refuses an instance of the classes but may take a bool (an
    // int does), or a default of its own: pybind11 decides those.
    for (std::size_t i = 0; i < rec.nargs; ++i) {
        PyObject* v = ordered.args[i];
        switch (o.kinds[i]) {
            case Kind::Class:
                if (isBool(v) || isFloat(v) || !PyType_IsSubtype(Py_TYPE(v), o.classes[i])) return Fit::PassesOver;
                break;
            case Kind::Complex:
                // Without conversions the complex caster takes a float and refuses an instance of the classes;
                // anything else (a default, a bool, an int) is pybind11's to decide.
                if (isFloat(v)) break;
                if (!isBool(v) && isArgumentClass(Py_TYPE(v))) return Fit::PassesOver;
                return Fit::Undecided;
            case Kind::Bool:
                if (!isBool(v)) return Fit::PassesOver;
                break;
            case Kind::Other:
                if (isBool(v) || isFloat(v) || !isArgumentClass(Py_TYPE(v))) return Fit::Undecided;
                return Fit::PassesOver;
        }
    }
    return Fit::Takes;
}

// The overload pybind11's first pass would call, or null when the answer needs pybind11 itself.
const function_record* quickMatch(const Method& method, PyObject* const* args, std::size_t positional,
                                  PyObject* kwnames, Ordered& ordered) {
    const std::size_t keywords = kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    const std::size_t total = positional + keywords;
    if (positional == 0) return nullptr;
    for (std::size_t i = 0; i < total; ++i)
        if (!isArgumentClass(Py_TYPE(args[i])) && !isBool(args[i]) && !isFloat(args[i])) return nullptr;
    for (const Overload& o : method.overloads) {
        switch (fit(o, args, positional, kwnames, ordered)) {
            case Fit::Takes: return o.record;
            case Fit::Undecided: return nullptr;
            case Fit::PassesOver: break;
        }
    }
    return nullptr;
}

PyObject* quickDispatch(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const function_record* head = py::detail::function_record_ptr_from_PyObject(self);
    const Method* method = nullptr;
    for (const Method& m : methods())
        if (m.head == head) method = &m;
    if (method == nullptr) {  // cannot happen: only quickened methods come here
        PyErr_SetString(PyExc_SystemError, "qeltasim: a method without its overload table");
        return nullptr;
    }
    const std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    Ordered ordered;
    const function_record* rec = quickMatch(*method, args, positional, kwnames, ordered);
    const auto full = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(method->dispatcher));
    if (rec == nullptr) return full(self, args, nargsf, kwnames);

    // As pybind11's dispatcher calls an overload in its first pass, and translates what it throws.
    py::handle result;
    try {
        py::detail::function_call call(*rec, args[0]);
        for (std::size_t i = 0; i < ordered.count; ++i) {
            call.args.push_back(ordered.args[i]);
            call.args_convert.push_back(false);
        }
        try {
            py::detail::loader_life_support guard{};
            result = rec->impl(call);
        } catch (py::reference_cast_error&) {
            result = PYBIND11_TRY_NEXT_OVERLOAD;
        }
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
#if defined(__GLIBCXX__)  // glibc's thread cancellation unwinds as this type under libstdc++
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    // Not expected for an overload that matched; its loads have no side effects, so pybind11 may start over.
    if (result.ptr() == PYBIND11_TRY_NEXT_OVERLOAD) return full(self, args, nargsf, kwnames);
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

}  // namespace

void quickenOverloads(py::handle cls, std::initializer_list<py::handle> classes) {
    std::vector<std::pair<std::string, PyTypeObject*>> named;
    for (py::handle c : classes) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(c.ptr());
        named.emplace_back(qualifiedName(type), type);
        argumentClasses().push_back(type);
    }
    py::dict members = cls.attr("__dict__");
    for (auto [name, value] : members) {
        if (!PyInstanceMethod_Check(value.ptr())) continue;
        PyObject* fn = PyInstanceMethod_GET_FUNCTION(value.ptr());
        if (!PyCFunction_Check(fn)) continue;
        const function_record* head = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn));
        if (head == nullptr || head->next == nullptr || head->is_constructor) continue;  // not overloaded
        PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
        if (def->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) continue;
        Method method{head, def->ml_meth, {}};
        for (const function_record* r = head; r != nullptr; r = r->next)
            method.overloads.push_back(readOverload(r, named));
        methods().push_back(std::move(method));
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quickDispatch));
    }
}

}  // namespace QeltaPy
