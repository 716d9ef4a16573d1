#pragma once

// The one translation of a C++ exception into the Python error pybind11's dispatcher would raise, for the entry
// points the interpreter's C code calls directly (they must return an error, never unwind).

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace QeltaPy {

/// Call inside a catch handler: sets the Python error for the exception being handled.
inline void raiseFromCpp() {
    namespace py = pybind11;
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
#if defined(__GLIBCXX__)  // glibc's thread cancellation unwinds as this type under libstdc++
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

}  // namespace QeltaPy
