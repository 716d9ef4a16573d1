#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Qelta/Interrupt.hpp"
#include "bindings.hpp"
#include "raise_from_cpp.hpp"

namespace {

// pybind11's own base class (`type(obj).__mro__[1]`), called directly or through a Python class that derives from
// it alone, has no C++ type to allocate: pybind11 would throw through the interpreter's call and abort it. Such a
// call is refused as the interpreter refuses a type it cannot instantiate. The classes made before keep the slot
// they copied, so constructing them never passes here; `pybind11_object.__new__(X)` takes the function below,
// which allocates as before (the slot's own wrapper would now call such classes' allocation unsafe).
newfunc baseNew = nullptr;

std::vector<PyTypeObject*>& sealedTypes() {
    static std::vector<PyTypeObject*> all;
    return all;
}

PyObject* guardedBaseNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        if (py::detail::all_type_info(type).empty()) {
            PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
            return nullptr;
        }
        return baseNew(type, args, kwargs);
    } catch (...) {
        QeltaPy::raiseFromCpp();
        return nullptr;
    }
}

PyObject* baseNewMethod(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* const base = reinterpret_cast<PyTypeObject*>(self);
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(): not enough arguments", base->tp_name);
        return nullptr;
    }
    PyObject* const subtype = PyTuple_GET_ITEM(args, 0);
    if (!PyType_Check(subtype)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", base->tp_name,
                     Py_TYPE(subtype)->tp_name);
        return nullptr;
    }
    auto* const type = reinterpret_cast<PyTypeObject*>(subtype);
    if (!PyType_IsSubtype(type, base)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", base->tp_name, type->tp_name,
                     type->tp_name, base->tp_name);
        return nullptr;
    }
    for (PyTypeObject* sealed : sealedTypes()) {
        if (PyType_IsSubtype(type, sealed)) {
            const char* dot = std::strrchr(sealed->tp_name, '.');
            PyErr_Format(PyExc_TypeError, "%s.__new__ alone makes no usable object",
                         dot != nullptr ? dot + 1 : sealed->tp_name);
            return nullptr;
        }
    }
    PyObject* const rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (rest == nullptr) return nullptr;
    PyObject* const made = guardedBaseNew(type, rest, kwargs);
    Py_DECREF(rest);
    return made;
}

PyMethodDef baseNewDef = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(baseNewMethod)),
                          METH_VARARGS | METH_KEYWORDS, nullptr};

void guardBaseAllocation() {
    auto* const base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base->tp_new == guardedBaseNew) return;
    const py::object method =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&baseNewDef, reinterpret_cast<PyObject*>(base), nullptr));
    if (!method || PyDict_SetItemString(base->tp_dict, "__new__", method.ptr()) != 0) throw py::error_already_set();
    baseNew = base->tp_new;
    base->tp_new = guardedBaseNew;
    PyType_Modified(base);
}

// Long operations ask this between their steps: Python's signal handlers run here (Ctrl-C raises
// KeyboardInterrupt), and a handler that raised stops the operation with the handler's exception.
bool signalHandlerRaised() { return PyErr_CheckSignals() != 0; }

void stopOnSignals() {
    Qelta::setInterruptCheck(&signalHandlerRaised);
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const Qelta::Interrupted&) {
            // The handler's exception is set already; it is what the caller sees.
            if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });
}

// The folder named like the module beside the module's own file: where its Python submodules live.
std::string packageDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&packageDirectory), &info) == 0 || info.dli_fname == nullptr) return "";
    std::filesystem::path file(info.dli_fname);
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    return ((error ? file : absolute).parent_path() / "qeltasim").string();
}

}  // namespace

namespace QeltaPy {

// `X.__new__(X)` makes an instance whose C++ object was never constructed, and pybind11 hands its methods raw
// memory for it: the interpreter crashes. Each class therefore gets a `__new__` attribute of its own that
// refuses to make a bare X. Only the attribute is set, not the slot, so X(...) still allocates as before.
// A Python subclass allocates through this attribute when constructed, so for it the base allocation runs.
// Sealed classes, whose casters do not refuse unbuilt instances, make none at all: not for a subclass, nor
// through pybind11's base (baseNewMethod).
void refuseBareInstances(py::module_& m, bool sealed) {
    auto* const base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    for (const auto& item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        const py::handle type = item.second;
        if (!PyType_Check(type.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.ptr()), base)) continue;
        if (sealed) sealedTypes().push_back(reinterpret_cast<PyTypeObject*>(type.ptr()));
        const py::cpp_function guard([type, base, sealed](py::handle cls, py::args args, py::kwargs kwargs) {
            if (cls.is(type) || sealed)
                throw py::type_error(py::str(type.attr("__name__")).cast<std::string>() +
                                     ".__new__ alone makes no usable object");
            PyObject* made = base->tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), args.ptr(), kwargs.ptr());
            if (made == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(made);
        });
        const py::object method = py::reinterpret_steal<py::object>(PyStaticMethod_New(guard.ptr()));
        PyObject* dict = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict;
        if (!method || PyDict_SetItemString(dict, "__new__", method.ptr()) != 0) throw py::error_already_set();
        PyType_Modified(reinterpret_cast<PyTypeObject*>(type.ptr()));
    }
}

}  // namespace QeltaPy

// The registration order is part of the interface.
PYBIND11_MODULE(qeltasim, m) {
    using namespace QeltaPy;
    // No class carries a docstring; pybind11 would otherwise write one listing an enumeration's members.
    py::options options;
    options.disable_enum_members_docstring();
    bindContextFunctions(m);
    bindContextClass(m);
    bindParameterPreset(m);
    bindDeviceType(m);
    bindMessage(m);
    bindPlaintext(m);
    bindCiphertext(m);
    bindIphertext(m);
    bindSecretKey(m);
    bindKeyGenerator(m);
    bindKeyPack(m);
    bindDecryptor(m);
    bindEncryptor(m);
    bindEnDecoder(m);
    bindHomEvaluator(m);
    refuseBareInstances(m, false);
    guardBaseAllocation();
    stopOnSignals();
    // Submodules get their full dotted names (qeltasim.math, ...) and become attributes of their parent.
    py::module_ math = m.def_submodule("math", "math submodule");
    py::module_ approx = math.def_submodule("approx", "approx submodule");
    bindApprox(approx);
    py::module_ sort = math.def_submodule("sort", "sort submodule");
    bindSort(sort);

    // Beyond the registration above: make `import qeltasim.math.approx` and friends work as Python expects.
    py::dict modules = py::module_::import("sys").attr("modules");
    modules["qeltasim.math"] = math;
    modules["qeltasim.math.approx"] = approx;
    modules["qeltasim.math.sort"] = sort;
    // copy, deepcopy and pickle, then C++ names in signatures made Python names (all classes exist by now).
    bindCopyAndPickle(m);
    refusePickling(m);
    usePythonNamesInSignatures(m);
    // The package version (pyproject.toml, through CMake) and the names a star import takes: all public
    // ones but the submodule math, which would replace the standard module of that name.
    m.attr("__version__") = QELTA_VERSION;
    py::list exported;
    for (const auto& item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        const std::string name = py::str(item.first);
        if (name[0] != '_' && name != "math") exported.append(name);
    }
    m.attr("__all__") = exported;
    // The pure-Python parts installed beside the module (qeltasim/insight) are its submodules: importable,
    // and findable by importlib, which `python -m qeltasim.insight` needs.
    py::list path;
    path.append(packageDirectory());
    m.attr("__path__") = path;
}
