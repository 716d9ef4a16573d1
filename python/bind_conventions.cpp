// Python's object protocols for the module's classes, added after the registration so that every listed
// name, overload and docstring stays as registered: copy.copy and copy.deepcopy through the copy
// constructors, pickling as the objects' own file forms (made in memory), Python subclasses copied and
// pickled as themselves, a TypeError from every class without a pickle, and readable signatures.

#include <pybind11/eval.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/Message.hpp"
#include "Qelta/SecretKey.hpp"
#include "bindings.hpp"
#include "context/ObjectFile.hpp"
#include "data/ObjectForms.hpp"

namespace QeltaPy {

/// An instance of T or of a Python subclass of T, shown in signatures as T.
inline bool anyInstance(PyObject*) { return true; }
template <class T>
class Same : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(Same, py::object, anyInstance)
};

}  // namespace QeltaPy

namespace pybind11::detail {
template <class T>
struct handle_type_name<QeltaPy::Same<T>> {
    static constexpr auto name = make_caster<T>::name;
};
}  // namespace pybind11::detail

namespace QeltaPy {

namespace {

using Qelta::Ciphertext;
using Qelta::Context;
using Qelta::DeviceType;
using Qelta::Iphertext;
using Qelta::Message;
using Qelta::Plaintext;
using Qelta::SecretKey;

// A pickle holds an object's file, byte for byte, made and read in memory: no file system is touched. The
// form is counted first and then written once into a bytes object of that size, so a large object is held
// once more in its form, never copied again.
template <class Write>
py::bytes formBytes(Write write) {
    const std::size_t size = Qelta::detail::countBytes(write);
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size));
    if (raw == nullptr) throw py::error_already_set();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(raw);
    Qelta::detail::MemoryOutput out(PyBytes_AS_STRING(raw), size);
    write(out);
    if (out.written() != size) throw std::logic_error("qeltasim: an object's form changed while it was written");
    return bytes;
}

template <class T>
py::bytes fileOf(const T& object) {
    return formBytes([&object](std::ostream& out) { Qelta::detail::writeForm(out, object); });
}

// The bytes are read where they are; the caller's reference keeps them alive throughout.
Qelta::detail::MemoryInput formOf(const py::bytes& data) {
    char* buffer = nullptr;
    py::ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
    return Qelta::detail::MemoryInput(buffer, static_cast<std::size_t>(size));
}

template <class T>
void loadFile(T& object, const py::bytes& data) {
    Qelta::detail::MemoryInput in = formOf(data);
    Qelta::detail::readForm(in, object);
}

// An iphertext in a ciphertext file and back: the same fields but the device, which travels apart.
template <class To, class From>
void copyFileFields(const From& from, To& to) {
    to.chainLength = from.chainLength;
    to.level = from.level;
    to.reservedFlag = from.reservedFlag;
    to.values = from.values;
    to.replicas = from.replicas;
    to.logSlots = from.logSlots;
    to.rescaleCounter = from.rescaleCounter;
}

Ciphertext asCiphertext(const Iphertext& itxt) {
    Ciphertext ctxt(itxt.getContext());
    copyFileFields(itxt.impl(), ctxt.impl());
    return ctxt;
}

void fromCiphertext(const Ciphertext& ctxt, Iphertext& itxt) { copyFileFields(ctxt.impl(), itxt.impl()); }

py::bytes contextFile(const Context& context) {
    return formBytes([&context](std::ostream& out) { Qelta::detail::writeContextForm(out, context); });
}

// The context file holds the parameters only; whether bootstrapping was switched on travels beside it.
Context contextFromPickle(const py::bytes& data, bool bootstrapReady) {
    Qelta::detail::MemoryInput in = formOf(data);
    Context context = Qelta::detail::readContextForm(in);
    if (bootstrapReady) Qelta::makeBootstrappable(context);
    return context;
}

// pickle refers to a restoring function by module and name only if it is a Python function (pybind11's own
// functions pickle as a call of eval). So each restoring function is wrapped in one, under the same name.
py::object restoringFunction(py::module_& m, const char* name) {
    py::dict scope;
    py::exec(
        "def wrap(restore):\n"
        "    def restoring(*args):\n"
        "        return restore(*args)\n"
        "    return restoring\n",
        scope);
    const py::object restore = m.attr(name);
    py::object wrapped = scope["wrap"](restore);
    wrapped.attr("__name__") = name;
    wrapped.attr("__qualname__") = name;
    wrapped.attr("__module__") = m.attr("__name__");
    wrapped.attr("__doc__") = restore.attr("__doc__");
    m.attr(name) = wrapped;
    return wrapped;
}

void attach(py::handle cls, const char* name, const py::cpp_function& function) { py::setattr(cls, name, function); }

// --- Python subclasses -------------------------------------------------------------------------------------
//
// An instance of a Python subclass copies and pickles as that subclass, with its own state, as any Python object
// does: the registered part by the class's own means, the rest as the default reduction takes it.

// The Python object of a bound method's self, found by its address as pybind11 finds it.
template <class T>
py::object instanceOf(const T& self) {
    return py::cast(&self, py::return_value_policy::reference);
}

template <class T>
bool ofSubclass(const py::object& obj) {
    return Py_TYPE(obj.ptr()) != py::detail::get_type_info(typeid(T))->type;
}

// What __getstate__ returns, else the instance dict (None when empty) and the slots beside it.
py::object subclassState(const py::object& obj) {
    if (py::hasattr(obj, "__getstate__")) return obj.attr("__getstate__")();
    py::object dict = py::getattr(obj, "__dict__", py::none());
    if (!dict.is_none() && py::len(dict) == 0) dict = py::none();
    py::dict slots;
    for (const py::handle name : py::module_::import("copyreg").attr("_slotnames")(py::type::handle_of(obj)))
        if (py::hasattr(obj, name)) slots[name] = obj.attr(name);
    if (slots.empty()) return dict;
    return py::make_tuple(dict, slots);
}

// As pickle and copy give an object its state back.
void applyState(const py::object& obj, py::object state) {
    if (state.is_none()) return;
    if (py::hasattr(obj, "__setstate__")) {
        obj.attr("__setstate__")(state);
        return;
    }
    py::object slots = py::none();
    if (py::isinstance<py::tuple>(state) && py::len(state) == 2) {
        slots = state[py::int_(1)];
        state = state[py::int_(0)];
    }
    if (!state.is_none()) obj.attr("__dict__").attr("update")(state);
    if (!slots.is_none())
        for (const auto& item : py::reinterpret_borrow<py::dict>(slots)) py::setattr(obj, item.first, item.second);
}

// An instance of `cls`, a subclass of T, made by its __new__ (no __init__ runs) and holding `value`.
template <class T>
py::object adopt(py::handle cls, T&& value) {
    const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
    py::object made = cls.attr("__new__")(cls);
    const bool fits = PyObject_TypeCheck(made.ptr(), info->type) != 0;
    auto* inst = reinterpret_cast<py::detail::instance*>(made.ptr());
    const auto vh = fits ? inst->get_value_and_holder(info, false) : py::detail::value_and_holder();
    if (vh.inst == nullptr || vh.instance_registered() || vh.value_ptr() != nullptr)
        throw py::type_error(py::str(cls.attr("__qualname__")).cast<std::string>() +
                             ".__new__ did not make an empty instance to restore into");
    vh.value_ptr() = new T(std::move(value));
    info->init_instance(inst, nullptr);  // registers the instance and makes its holder, as pybind11 does
    return made;
}

template <class T>
py::object copyOf(const T& self, const py::dict* memo) {
    const py::object obj = instanceOf(self);
    if (!ofSubclass<T>(obj)) return py::cast(T(self));
    py::object made = adopt<T>(py::type::handle_of(obj), T(self));
    py::object state = subclassState(obj);
    if (memo != nullptr) {
        (*memo)[py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr()))] = made;  // id(obj), for cycles
        if (!state.is_none()) state = py::module_::import("copy").attr("deepcopy")(state, *memo);
    }
    applyState(made, state);
    return made;
}

// The restoring function of subclass instances, and how each registered class adopts a restored object.
struct Adopter {
    PyTypeObject* type;
    py::object (*adopt)(py::handle cls, py::handle restored);
};
std::vector<Adopter>& adopters() {
    static std::vector<Adopter> all;
    return all;
}
py::handle subclassRestoring;

template <class T>
py::object adoptRestored(py::handle cls, py::handle restored) {
    T& value = restored.cast<T&>();
    // Moved out only when nothing else holds it (what the restoring function made); copied otherwise.
    return Py_REFCNT(restored.ptr()) == 1 ? adopt<T>(cls, std::move(value)) : adopt<T>(cls, T(value));
}

// Pickled as (restore-as-subclass, (cls, restore, args), state): the registered part as the class pickles it.
template <class T, class R>
R reducedAs(const T& self, R reduced) {
    const py::object obj = instanceOf(self);
    if (!ofSubclass<T>(obj)) return reduced;
    const py::object args = py::make_tuple(py::type::handle_of(obj), reduced[py::int_(0)], reduced[py::int_(1)]);
    return R(py::make_tuple(subclassRestoring, args, subclassState(obj)));
}

// __copy__ and __deepcopy__ by the copy constructor: deep for the values, sharing the context, as
// Cls(obj) does; of a subclass instance, an instance of the subclass with its state copied or deep-copied.
template <class T>
void addCopies(py::handle cls) {
    using Memo = py::typing::Dict<py::int_, py::object>;
    adopters().push_back({py::detail::get_type_info(typeid(T))->type, &adoptRestored<T>});
    attach(cls, "__copy__",
           py::cpp_function([](const T& self) { return Same<T>(copyOf(self, nullptr)); }, py::name("__copy__"),
                            py::is_method(cls)));
    attach(cls, "__deepcopy__",
           py::cpp_function([](const T& self, const Memo& memo) { return Same<T>(copyOf(self, &memo)); },
                            py::name("__deepcopy__"), py::is_method(cls), py::arg("memo")));
}

// Pickled as (restore, (context, file, device)): the context is an object of its own in the pickle, so
// objects pickled together share one context when they are unpickled, as they did before. The restoring
// functions are private module functions (pybind11 runs a method named __setstate__ as a constructor, which
// does nothing on an object that exists).
template <class T, class Restore>
void addPolynomialPickle(py::module_& m, py::handle cls, const char* restoreName, Restore restore) {
    m.def(restoreName, restore, py::arg("context").none(false), py::arg("data"), py::arg("device"));
    const py::object restoring = restoringFunction(m, restoreName);
    attach(cls, "__reduce__",
           py::cpp_function(
               [restoring](const T& self) {
                   return reducedAs(self, py::make_tuple(restoring, py::make_tuple(self.getContext(), fileOf(self),
                                                                                   self.getDevice())));
               },
               py::name("__reduce__"), py::is_method(cls)));
}

template <class T>
T restorePolynomial(const Context& context, const py::bytes& data, DeviceType device) {
    T object(context);
    loadFile(object, data);
    object.toDevice(device);
    return object;
}

template <class Enum>
void addEnumPickle(py::handle cls) {
    // By value through the constructor; a bare __new__ is refused (module.cpp).
    const py::object type = py::reinterpret_borrow<py::object>(cls);
    attach(cls, "__reduce__",
           py::cpp_function(
               [type](Enum self) { return py::make_tuple(type, py::make_tuple(static_cast<std::uint32_t>(self))); },
               py::name("__reduce__"), py::is_method(cls)));
}

// What the interpreter says of an object it cannot pickle (protocols 2 and up, and copy.copy, say it already).
[[noreturn]] void refuse(py::handle self) {
    throw py::type_error("cannot pickle '" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object");
}

}  // namespace

void refusePickling(py::module_& m) {
    auto* const base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    for (const auto& item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        PyObject* const type = item.second.ptr();
        if (!PyType_Check(type) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), base)) continue;
        if (PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, "__reduce__") != nullptr) continue;
        const py::object cls = py::reinterpret_borrow<py::object>(type);
        const py::detail::type_info* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(type));
        attach(cls, "__reduce__",
               py::cpp_function(
                   [info](py::handle self) -> py::tuple {
                       py::detail::refuse_unbuilt(self, info);
                       refuse(self);
                   },
                   py::name("__reduce__"), py::is_method(cls)));
        // A Python subclass that reduces itself is reduced so, as object.__reduce_ex__ does.
        const py::object refusing = cls.attr("__reduce__");
        attach(cls, "__reduce_ex__",
               py::cpp_function(
                   [info, refusing](py::handle self, py::handle protocol) -> py::tuple {
                       py::detail::refuse_unbuilt(self, info);
                       if (PyNumber_AsSsize_t(protocol.ptr(), nullptr) == -1 && PyErr_Occurred())
                           throw py::error_already_set();
                       const py::object own = py::type::handle_of(self).attr("__reduce__");
                       if (!own.is(refusing)) return own(self);
                       refuse(self);
                   },
                   py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol")));
    }
}

void bindCopyAndPickle(py::module_& m) {
    m.def(
        "_subclass_from_pickle",
        [](const py::type& cls, const py::object& restore, const py::tuple& args) {
            const py::object restored = restore(*args);
            for (const Adopter& a : adopters())
                if (Py_TYPE(restored.ptr()) == a.type &&
                    PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), a.type))
                    return a.adopt(cls, restored);
            throw py::type_error(py::str(cls.attr("__qualname__")).cast<std::string>() +
                                 " is not a subclass of the restored object's class");
        },
        py::arg("cls"), py::arg("restore"), py::arg("args"));
    subclassRestoring = restoringFunction(m, "_subclass_from_pickle");  // the module keeps it
    const py::object message = m.attr("Message");
    addCopies<Message>(message);
    m.def(
        "_message_from_pickle",
        [](const py::bytes& data) {
            Message msg;
            loadFile(msg, data);
            return msg;
        },
        py::arg("data"));
    const py::object restoreMessage = restoringFunction(m, "_message_from_pickle");
    attach(message, "__reduce__",
           py::cpp_function(
               [restoreMessage](const Message& self) {
                   return reducedAs(self, py::make_tuple(restoreMessage, py::make_tuple(fileOf(self))));
               },
               py::name("__reduce__"), py::is_method(message)));

    const py::object plaintext = m.attr("Plaintext");
    addCopies<Plaintext>(plaintext);
    addPolynomialPickle<Plaintext>(m, plaintext, "_plaintext_from_pickle", &restorePolynomial<Plaintext>);
    const py::object ciphertext = m.attr("Ciphertext");
    addCopies<Ciphertext>(ciphertext);
    addPolynomialPickle<Ciphertext>(m, ciphertext, "_ciphertext_from_pickle", &restorePolynomial<Ciphertext>);

    // An iphertext has no file of its own; it travels in the ciphertext file, which holds the same fields.
    const py::object iphertext = m.attr("Iphertext");
    addCopies<Iphertext>(iphertext);
    m.def(
        "_iphertext_from_pickle",
        [](const Context& context, const py::bytes& data, DeviceType device) {
            const Ciphertext carrier = restorePolynomial<Ciphertext>(context, data, DeviceType::CPU);
            Iphertext itxt(context);
            fromCiphertext(carrier, itxt);
            itxt.toDevice(device);
            return itxt;
        },
        py::arg("context").none(false), py::arg("data"), py::arg("device"));
    const py::object restoreIphertext = restoringFunction(m, "_iphertext_from_pickle");
    attach(iphertext, "__reduce__",
           py::cpp_function(
               [restoreIphertext](const Iphertext& self) {
                   const py::bytes data = fileOf(asCiphertext(self));
                   return reducedAs(self, py::make_tuple(restoreIphertext,
                                                         py::make_tuple(self.getContext(), data, self.getDevice())));
               },
               py::name("__reduce__"), py::is_method(iphertext)));

    const py::object secretKey = m.attr("SecretKey");
    addCopies<SecretKey>(secretKey);
    m.def(
        "_secret_key_from_pickle",
        [](const Context& context, const py::bytes& data) {
            Qelta::detail::MemoryInput in = formOf(data);
            return Qelta::detail::readSecretKeyForm(in, context);  // checks the form against the context
        },
        py::arg("context").none(false), py::arg("data"));
    const py::object restoreKey = restoringFunction(m, "_secret_key_from_pickle");
    attach(secretKey, "__reduce__",
           py::cpp_function(
               [restoreKey](const SecretKey& self) {
                   return reducedAs(self, py::make_tuple(restoreKey, py::make_tuple(self.getContext(), fileOf(self))));
               },
               py::name("__reduce__"), py::is_method(secretKey)));

    // A context is a shared handle: a copy is the same context, as every object built from it shares it.
    const py::object context = m.attr("Context");
    using Memo = py::typing::Dict<py::int_, py::object>;
    attach(context, "__copy__",
           py::cpp_function([](const Context& self) { return self; }, py::name("__copy__"), py::is_method(context)));
    attach(context, "__deepcopy__",
           py::cpp_function([](const Context& self, const Memo&) { return self; }, py::name("__deepcopy__"),
                            py::is_method(context), py::arg("memo")));
    m.def("_context_from_pickle", &contextFromPickle, py::arg("data"), py::arg("bootstrap_ready"));
    const py::object restoreContext = restoringFunction(m, "_context_from_pickle");
    attach(context, "__reduce__",
           py::cpp_function(
               [restoreContext](const Context& self) {
                   return py::make_tuple(restoreContext, py::make_tuple(contextFile(self), self->isBootstrapReady()));
               },
               py::name("__reduce__"), py::is_method(context)));

    addEnumPickle<Qelta::ParameterPreset>(m.attr("ParameterPreset"));
    addEnumPickle<Qelta::DeviceType>(m.attr("DeviceType"));
}

namespace {

// Replaces each whole C++ name (not followed by more of a name) by its Python name.
std::string renamed(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
    for (const auto& [cpp, python] : names) {
        std::size_t at = 0;
        while ((at = text.find(cpp, at)) != std::string::npos) {
            const std::size_t end = at + cpp.size();
            const bool whole = end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) ||
                                                       text[end] == '_' || text[end] == ':');
            if (whole) {
                text.replace(at, cpp.size(), python);
                at += python.size();
            } else {
                at = end;
            }
        }
    }
    return text;
}

// pybind11 frees both strings with std::free, so they are replaced by strdup'ed ones.
void replaceString(const char*& field, const std::string& text) {
    char* copy = strdup(text.c_str());
    if (copy == nullptr) throw std::bad_alloc();
    std::free(const_cast<char*>(field));
    field = copy;
}

void renameIn(py::handle object, const std::vector<std::pair<std::string, std::string>>& names) {
    PyObject* fn = object.ptr();
    if (PyInstanceMethod_Check(fn)) fn = PyInstanceMethod_GET_FUNCTION(fn);
    if (!PyCFunction_Check(fn) || PyCFunction_GET_SELF(fn) == nullptr) return;
    py::detail::function_record* head = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn));
    if (head == nullptr) return;  // not a pybind11 function
    for (py::detail::function_record* rec = head; rec != nullptr; rec = rec->next) {
        const std::string signature = renamed(rec->signature, names);
        if (signature != rec->signature) {
            const char* field = rec->signature;
            replaceString(field, signature);
            rec->signature = const_cast<char*>(field);
        }
    }
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
    if (def->ml_doc != nullptr) {
        const std::string doc = renamed(def->ml_doc, names);
        if (doc != def->ml_doc) replaceString(def->ml_doc, doc);
    }
}

}  // namespace

// A function registered before a class it takes or returns shows that class by its C++ name
// (make_context(preset: Qelta::ParameterPreset) -> Qelta::ContextContent): pybind11 writes a signature
// when the function is defined. Once every class exists, such names become the classes' Python names, in
// the docstrings and in the signatures that pybind11's errors quote.
void usePythonNamesInSignatures(py::module_& m) {
    std::vector<std::pair<std::string, std::string>> names;
    std::vector<py::handle> classes, functions;
    for (const auto& item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        const py::handle value = item.second;
        if (!PyType_Check(value.ptr())) {
            functions.push_back(value);
            continue;
        }
        const py::detail::type_info* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr()));
        if (info == nullptr) continue;
        classes.push_back(value);
        std::string cpp = info->cpptype->name();
        py::detail::clean_type_id(cpp);
        names.emplace_back(cpp, py::str(value.attr("__module__")).cast<std::string>() + "." +
                                    py::str(value.attr("__qualname__")).cast<std::string>());
    }
    // Longest first, so that no name is replaced inside a longer one.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const py::handle f : functions) renameIn(f, names);
    for (const py::handle cls : classes) {
        // The type's own dict (its __dict__ attribute is a read-only proxy, not a dict).
        for (const auto& item : py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict)) {
            const py::handle member = item.second;
            if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
                for (const char* accessor : {"fget", "fset"}) {
                    const py::object f = member.attr(accessor);
                    if (!f.is_none()) renameIn(f, names);
                }
            } else {
                renameIn(member, names);
            }
        }
    }
}

}  // namespace QeltaPy
