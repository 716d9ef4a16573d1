/*
 * Registers the secret key class, which Python builds from a context alone or from a context and a
 * key file, and can write back to a file.
 */
#include <string>

#include "Qelta/SecretKey.hpp"
#include "bindings.hpp"

namespace QeltaPy {

namespace {
constexpr const char* kFromContextDoc = "construct a dummy secret key from context";
constexpr const char* kFromFileDoc = "load secret key from file";
}  // namespace

// Loading is a constructor overload chosen by the second argument, so there is no load method to
// refill an existing key.
void bindSecretKey(py::module_& m) {
    using Qelta::Context;
    using Qelta::SecretKey;
    // `none(false)`: None would arrive as a null context handle.
    py::class_<SecretKey>(m, "SecretKey")
        .def(py::init<const Context&>(), py::arg("context").none(false), kFromContextDoc)
        .def(py::init<const Context&, const std::string&>(), py::arg("context").none(false), py::arg("key_file_path"),
             kFromFileDoc)
        .def("save", &SecretKey::save, py::arg("key_file_path"));
}

}  // namespace QeltaPy
