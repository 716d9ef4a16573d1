#pragma once

// Integer parameters take integers only: Python ints and objects with __index__ (NumPy integer scalars).
//
// pybind11's own integer caster, in its converting pass, falls back to int(x) for any number. That truncates
// NumPy floating scalars (np.float32(2.5) became log_slots 2) and Fractions, where a Python float is refused
// at once; and a bool, being an int to Python, passed as 0 or 1 (Message(True) made two zeros). Here each
// integer type is loaded, after bools (Python's and NumPy's) are refused and __index__ has made an int of
// anything else, by pybind11's caster of the 64-bit type of its signedness without its converting pass, then
// checked against its own range. Names in
// signatures and the conversion of results to Python stay pybind11's.
//
// Every file of the module must see these specialisations before it converts an integer: the build includes
// this header first in each of them (CMakeLists.txt), and bindings.hpp includes it as well.

#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
#include <type_traits>

namespace pybind11::detail {

inline bool qelta_is_bool(PyObject* obj) {
    if (PyLong_CheckExact(obj)) return false;
    if (PyBool_Check(obj)) return true;
    // NumPy's bool scalar has __index__ (deprecated), so it would pass for an integer; named so that the
    // module needs no NumPy to tell it.
    const char* name = Py_TYPE(obj)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

template <class T>
class qelta_integer_caster {
    static_assert(std::is_integral<T>::value, "integers only");
    using Wide = std::conditional_t<std::is_signed<T>::value, long long, unsigned long long>;
    static_assert(!std::is_same<T, Wide>::value, "the 64-bit types keep pybind11's own caster");

public:
    bool load(handle src, bool /*convert*/) {
        if (!src || qelta_is_bool(src.ptr())) return false;
        // An int, or what __index__ makes an int; never int(x) of another number.
        object index;
        handle number = src;
        if (!PyLong_Check(src.ptr())) {
            if (!PyIndex_Check(src.ptr())) return false;
            index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
            if (!index) {
                PyErr_Clear();
                return false;
            }
            number = index;
        }
        make_caster<Wide> wide;
        if (!wide.load(number, false)) return false;
        const Wide v = cast_op<Wide>(wide);
        if (v < static_cast<Wide>(std::numeric_limits<T>::min()) ||
            v > static_cast<Wide>(std::numeric_limits<T>::max()))
            return false;
        value = static_cast<T>(v);
        return true;
    }

    static handle cast(T src, return_value_policy policy, handle parent) {
        return make_caster<Wide>::cast(static_cast<Wide>(src), policy, parent);
    }

    PYBIND11_TYPE_CASTER(T, make_caster<Wide>::name);
};

template <>
class type_caster<int> : public qelta_integer_caster<int> {};
template <>
class type_caster<unsigned int> : public qelta_integer_caster<unsigned int> {};
template <>
class type_caster<long> : public qelta_integer_caster<long> {};
template <>
class type_caster<unsigned long> : public qelta_integer_caster<unsigned long> {};
template <>
class type_caster<short> : public qelta_integer_caster<short> {};
template <>
class type_caster<unsigned short> : public qelta_integer_caster<unsigned short> {};

}  // namespace pybind11::detail
