#pragma once

// Quick refusals for the operand classes of the overloaded methods: Message, Plaintext, Ciphertext, Iphertext.
//
// pybind11 tries a method's overloads in registration order, first without and then with conversions, and
// every refused argument costs about a microsecond: after the type test it looks for a module-local type of
// another extension (an attribute lookup that fails) and, in the converting pass, calls the object's
// cross-module conduit method. A call whose matching overload comes seventh paid that six times.
//
// When the object's exact type is one of this module's own pybind11 classes, neither search can find
// anything the type test did not, as long as the wanted class has no implicit conversions: the caster then
// refuses at once. Every other object (None, numbers, Python subclasses, objects of other extensions) takes
// pybind11's full path, so each call still selects the overload it selected before. The specialisations must
// be seen by every file that converts these classes, so bindings.hpp includes this header.

#include <pybind11/pybind11.h>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Message.hpp"

namespace pybind11::detail {

template <class T>
class qelta_operand_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        if (src && refusedAtOnce(src.ptr())) return false;
        return type_caster_base<T>::load(src, convert);
    }

private:
    bool refusedAtOnce(PyObject* obj) const {
        const type_info* wanted = this->typeinfo;
        if (wanted == nullptr || wanted->module_local || !wanted->implicit_conversions.empty() ||
            (wanted->direct_conversions != nullptr && !wanted->direct_conversions->empty()))
            return false;
        PyTypeObject* type = Py_TYPE(obj);
        if (type == wanted->type || !type_is_managed_by_our_internals(type)) return false;
        // Exactly a registered class, not a Python subclass (which could bring a conduit of its own).
        const std::vector<type_info*>& own = all_type_info(type);
        if (own.size() != 1 || own.front()->type != type) return false;
        return !PyType_IsSubtype(type, wanted->type);
    }
};

template <>
class type_caster<Qelta::Message> : public qelta_operand_caster<Qelta::Message> {};
template <>
class type_caster<Qelta::Plaintext> : public qelta_operand_caster<Qelta::Plaintext> {};
template <>
class type_caster<Qelta::Ciphertext> : public qelta_operand_caster<Qelta::Ciphertext> {};
template <>
class type_caster<Qelta::Iphertext> : public qelta_operand_caster<Qelta::Iphertext> {};

}  // namespace pybind11::detail
