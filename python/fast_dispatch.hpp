#pragma once

// A quicker way into the methods of a class, for the calls made of objects and plain numbers.
//
// pybind11 resolves a call by trying the overloads in registration order, first without conversions, then with
// them; even with the quick refusals of operand_casters.hpp, every overload tried costs a fresh call record, a
// caster per argument and a copy kept for the second pass. Most evaluator calls pass only objects of the
// module's classes (ev.add(a, b, r), ev.add(op1=a, op2=b, res=r)), or those and a number, and for those the first
// pass has a simple answer: the first overload that takes the positional and keyword arguments by pybind11's
// rules and whose every parameter takes its argument without conversion (a class parameter its instances; no
// parameter of another type takes a ciphertext). Every other call goes to pybind11's own dispatcher unchanged:
// numbers of other types (subclasses, NumPy scalars), None, Python subclasses, objects of other extensions, an
// overload whose parameters could not be read or whose answer depends on its caster, and a call that matches
// nothing (and gets pybind11's TypeError).
//
// The parameters are read from each overload's signature, the text pybind11 shows in the docstring; the
// function objects, their docstrings and signatures stay what pybind11 made.
//
// An overload defined through QuickDefs also gets a direct entry: its C++ function called with the objects
// taken straight from the instances, without pybind11's call record and casters. It takes only what it reads as
// the casters would (instances of exactly the parameter's class; a float, complex or int for a complex constant;
// an int for a 64-bit index; True or False). Anything else, such as an instance whose C++ object was never built,
// goes to the overload the way pybind11 calls it, so its error stays pybind11's; and a number that overload
// refuses (an int beyond a double or beyond 64 bits) sends the call to pybind11 from the start.

#include <pybind11/pybind11.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "operand_casters.hpp"

namespace QeltaPy {

/// Gives every overloaded method of `cls`, and every method of one form with a direct entry, the quicker entry
/// above (for a method of one form pybind11 allows conversions at once, but whatever the quicker entry takes it
/// takes without them). `classes` are the classes whose instances
/// the quicker entry may take as arguments (the class itself among them); call once, after the last .def.
void quickenOverloads(pybind11::handle cls, std::initializer_list<pybind11::handle> classes);

namespace quick {

/// A direct entry: the overload's function (its bytes at `fn`) called with the call's arguments in parameter
/// order, self first. Returns the result, or null with the error set, or declined() when an argument is not one
/// it takes.
using Invoker = PyObject* (*)(const void* fn, PyObject* const* args);

PyObject* declined();

/// Makes `invoker` the direct entry of the overload of `name` that `cls` registered last; bit i of `indexes` set
/// when its parameter i (self is 0) is a 64-bit index.
void attach(pybind11::handle cls, const char* name, Invoker invoker, const void* fn, std::size_t size,
            unsigned indexes);

/// The C++ object of an instance of exactly T's class, or null (another class, a subclass, an instance whose
/// object was never built, or a layout the direct entry does not read).
template <class T>
T* exactInstance(PyObject* obj) {
    const pybind11::detail::type_info* info = pybind11::detail::registered_type<T>();
    if (info == nullptr || Py_TYPE(obj) != info->type) return nullptr;
    auto* inst = reinterpret_cast<pybind11::detail::instance*>(obj);
    return inst->simple_layout ? static_cast<T*>(inst->simple_value_holder[0]) : nullptr;
}

/// What the direct entry takes for a parameter of type P, held for the call; `usable` false for a parameter
/// type the direct entry leaves to pybind11.
template <class P, class = void>
struct Arg {
    static constexpr bool usable = false;
    static constexpr bool index = false;
};

template <class T>
struct Arg<T&, std::enable_if_t<std::is_class_v<std::remove_const_t<T>> &&
                                !std::is_same_v<std::remove_const_t<T>, std::complex<double>>>> {
    static constexpr bool usable = true;
    static constexpr bool index = false;
    std::remove_const_t<T>* ptr = nullptr;
    bool load(PyObject* obj) { return (ptr = exactInstance<std::remove_const_t<T>>(obj)) != nullptr; }
    T& get() { return *ptr; }
};

// As the complex caster reads a float, a complex or an int without conversion: the same two doubles, and an int
// too large for a double refused.
template <>
struct Arg<const std::complex<double>&> {
    static constexpr bool usable = true;
    static constexpr bool index = false;
    std::complex<double> value;
    bool load(PyObject* obj) {
        if (PyFloat_CheckExact(obj)) {
            value = std::complex<double>(PyFloat_AS_DOUBLE(obj), 0.0);
            return true;
        }
        if (PyComplex_CheckExact(obj)) {
            const Py_complex c = reinterpret_cast<PyComplexObject*>(obj)->cval;
            value = std::complex<double>(c.real, c.imag);
            return true;
        }
        if (PyLong_CheckExact(obj)) {
            const double real = PyLong_AsDouble(obj);
            if (real == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            value = std::complex<double>(real, 0.0);
            return true;
        }
        return false;
    }
    const std::complex<double>& get() { return value; }
};

// As the integer caster reads an int for a 64-bit index: a negative or too large one refused.
template <>
struct Arg<std::uint64_t> {
    static constexpr bool usable = true;
    static constexpr bool index = true;
    std::uint64_t value = 0;
    bool load(PyObject* obj) {
        if (!PyLong_CheckExact(obj)) return false;
        value = PyLong_AsUnsignedLongLong(obj);
        if (value == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    std::uint64_t get() { return value; }
};

template <class... P>
constexpr unsigned indexMask() {
    unsigned mask = 0, bit = 2;  // bit 0 is self
    ((mask |= Arg<P>::index ? bit : 0u, bit <<= 1), ...);
    return mask;
}

template <>
struct Arg<bool> {
    static constexpr bool usable = true;
    static constexpr bool index = false;
    bool value = false;
    bool load(PyObject* obj) {
        value = obj == Py_True;
        return obj == Py_True || obj == Py_False;
    }
    bool get() { return value; }
};

template <class Self, class Fn, class... P, std::size_t... I>
PyObject* invokeWith(const void* fn, PyObject* const* args, std::index_sequence<I...>) {
    Fn f;
    std::memcpy(static_cast<void*>(&f), fn, sizeof f);
    Self* self = exactInstance<Self>(args[0]);
    std::tuple<Arg<P>...> held;
    if (self == nullptr || !(std::get<I>(held).load(args[I + 1]) && ...)) return declined();
    if constexpr (std::is_member_function_pointer_v<Fn>)
        (self->*f)(std::get<I>(held).get()...);
    else
        f(*self, std::get<I>(held).get()...);
    Py_RETURN_NONE;
}

template <class Self, class Fn, class... P>
PyObject* invoke(const void* fn, PyObject* const* args) {
    return invokeWith<Self, Fn, P...>(fn, args, std::index_sequence_for<P...>{});
}

template <class Self, class Fn>
struct Direct {
    static constexpr bool usable = false;
};
template <class Self, class... P>
struct Direct<Self, void (Self::*)(P...) const> {
    static constexpr bool usable = (Arg<P>::usable && ...);
    static constexpr Invoker invoker = &invoke<Self, void (Self::*)(P...) const, P...>;
    static constexpr unsigned indexes = indexMask<P...>();
};
template <class Self, class... P>
struct Direct<Self, void (*)(const Self&, P...)> {
    static constexpr bool usable = (Arg<P>::usable && ...);
    static constexpr Invoker invoker = &invoke<Self, void (*)(const Self&, P...), P...>;
    static constexpr unsigned indexes = indexMask<P...>();
};

// A captureless lambda as its function pointer; anything else as itself.
template <class F, class = void>
struct HasPlain : std::false_type {};
template <class F>
struct HasPlain<F, std::void_t<decltype(+std::declval<const F&>())>> : std::is_class<F> {};

template <class F>
auto plainFunction(const F& f) {
    if constexpr (HasPlain<F>::value)
        return +f;
    else
        return f;
}

}  // namespace quick

/// Defines methods of `cls` as class_::def does, and gives each overload of the form `void (const C&, ...)` whose
/// parameters are objects of the module's classes, complex constants or booleans a direct entry (above).
template <class C>
class QuickDefs {
public:
    explicit QuickDefs(pybind11::class_<C>& cls) : cls_(cls) {}

    template <class F, class... Extra>
    QuickDefs& def(const char* name, F&& f, const Extra&... extra) {
        const auto plain = quick::plainFunction(f);
        cls_.def(name, std::forward<F>(f), extra...);
        using Fn = std::decay_t<decltype(plain)>;
        if constexpr (quick::Direct<C, Fn>::usable)
            quick::attach(cls_, name, quick::Direct<C, Fn>::invoker, &plain, sizeof plain,
                          quick::Direct<C, Fn>::indexes);
        return *this;
    }

private:
    pybind11::class_<C>& cls_;
};

}  // namespace QeltaPy
