#include "bindings.hpp"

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
}
