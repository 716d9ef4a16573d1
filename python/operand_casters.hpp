#pragma once

// The casters of every class of the module: they refuse instances whose C++ object was never built, and give
// the operand classes of the overloaded methods (Message, Plaintext, Ciphertext, Iphertext) quick refusals.
//
// Unbuilt instances. `__new__` alone allocates a pybind11 instance without constructing its C++ object. The
// module refuses `X.__new__(X)`, but a Python subclass (`Sub.__new__(Sub)`, `copy.copy` of a subclass
// instance) or pybind11's own base (`pybind11_object.__new__(X)`) still makes one, and pybind11 would hand its
// null object to the bound function: a crash. Every caster below therefore raises TypeError for such an
// instance, whether it is `self` or an argument, before pybind11 looks at it.
//
// Quick refusals. pybind11 tries a method's overloads in registration order, first without and then with
// conversions, and every refused argument costs about a microsecond: after the type test it looks for a
// module-local type of another extension (an attribute lookup that fails) and, in the converting pass, calls
// the object's cross-module conduit method. A call whose matching overload comes seventh paid that six times.
//
// When the object's exact type is one of this module's own pybind11 classes, neither search can find
// anything the type test did not, as long as the wanted class has no implicit conversions: the caster then
// refuses at once. Every other object (None, numbers, Python subclasses, objects of other extensions) takes
// pybind11's full path, so each call still selects the overload it selected before. The specialisations must
// be seen by every file that converts these classes, so bindings.hpp includes this header.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/Crypto.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Keys.hpp"
#include "Qelta/Message.hpp"
#include "Qelta/SecretKey.hpp"

namespace pybind11::detail {

/// TypeError when `src` is an instance of `wanted` (or of a subclass) whose C++ object was never built.
inline void refuse_unbuilt(handle src, const type_info* wanted) {
    if (!src || wanted == nullptr || !PyType_IsSubtype(Py_TYPE(src.ptr()), wanted->type)) return;
    const value_and_holder vh = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(wanted, false);
    if (vh.inst != nullptr && vh.value_ptr() == nullptr)  // (a value_and_holder is false when its value is null)
        throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                         " object was made by __new__ without __init__ and holds nothing to use");
}

/// The registered type of T, looked up once it is registered.
template <class T>
const type_info* registered_type() {
    static const type_info* info = nullptr;
    if (info == nullptr) info = get_type_info(typeid(T));
    return info;
}

/// A class's own caster, refusing unbuilt instances first.
template <class T, class Base = type_caster_base<T>>
class qelta_guarded_caster : public Base {
public:
    bool load(handle src, bool convert) {
        refuse_unbuilt(src, registered_type<T>());
        return Base::load(src, convert);
    }
};

template <class T>
class qelta_operand_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        if (src && refusedAtOnce(src.ptr())) return false;
        refuse_unbuilt(src, this->typeinfo);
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

template <>
class type_caster<Qelta::ContextContent> : public qelta_guarded_caster<Qelta::ContextContent> {};
// A Context argument arrives through its holder, whose own load would report the missing holder as a
// RuntimeError ("Unable to cast from non-held to held instance").
template <>
class type_caster<Qelta::Context>
    : public qelta_guarded_caster<Qelta::ContextContent,
                                  copyable_holder_caster<Qelta::ContextContent, Qelta::Context>> {};
template <>
class type_caster<Qelta::ParameterPreset>
    : public qelta_guarded_caster<Qelta::ParameterPreset, type_caster_enum_type<Qelta::ParameterPreset>> {};
template <>
class type_caster<Qelta::DeviceType>
    : public qelta_guarded_caster<Qelta::DeviceType, type_caster_enum_type<Qelta::DeviceType>> {};
template <>
class type_caster<Qelta::SecretKey> : public qelta_guarded_caster<Qelta::SecretKey> {};
template <>
class type_caster<Qelta::KeyGenerator> : public qelta_guarded_caster<Qelta::KeyGenerator> {};
template <>
class type_caster<Qelta::KeyPack> : public qelta_guarded_caster<Qelta::KeyPack> {};
template <>
class type_caster<Qelta::Decryptor> : public qelta_guarded_caster<Qelta::Decryptor> {};
template <>
class type_caster<Qelta::Encryptor> : public qelta_guarded_caster<Qelta::Encryptor> {};
template <>
class type_caster<Qelta::EnDecoder> : public qelta_guarded_caster<Qelta::EnDecoder> {};
template <>
class type_caster<Qelta::HomEvaluator> : public qelta_guarded_caster<Qelta::HomEvaluator> {};

}  // namespace pybind11::detail
