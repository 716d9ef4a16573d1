#pragma once

// One registration function per class group; module.cpp calls them in the module's registration order.

#include <pybind11/pybind11.h>

#include "integer_casters.hpp"
#include "operand_casters.hpp"

namespace py = pybind11;

namespace QeltaPy {

void bindContextFunctions(py::module_& m);
void bindContextClass(py::module_& m);
void bindParameterPreset(py::module_& m);
void bindDeviceType(py::module_& m);
void bindMessage(py::module_& m);
void bindPlaintext(py::module_& m);
void bindCiphertext(py::module_& m);
void bindIphertext(py::module_& m);
void bindSecretKey(py::module_& m);
void bindKeyGenerator(py::module_& m);
void bindKeyPack(py::module_& m);
void bindDecryptor(py::module_& m);
void bindEncryptor(py::module_& m);
void bindEnDecoder(py::module_& m);
void bindHomEvaluator(py::module_& m);
/// Fills qeltasim.math.approx.
void bindApprox(py::module_& approx);
/// Fills qeltasim.math.sort.
void bindSort(py::module_& sort);
/// After the registration: copying and pickling of the data classes, the context and the enumerations.
void bindCopyAndPickle(py::module_& m);
/// After the registration: `X.__new__(X)` refused for every class of `m` (sealed: for its subclasses and through
/// pybind11's base too), since an instance without its C++ object would crash its first call.
void refuseBareInstances(py::module_& m, bool sealed);
/// After bindCopyAndPickle: every class of `m` without a pickle of its own refuses every protocol with the
/// interpreter's TypeError (object's own reduction would abort the interpreter for protocols 0 and 1).
void refusePickling(py::module_& m);
/// After the registration: Python names for the classes that signatures show by their C++ names.
void usePythonNamesInSignatures(py::module_& m);

}  // namespace QeltaPy
