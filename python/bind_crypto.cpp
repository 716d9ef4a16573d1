#include "bindings.hpp"

namespace QeltaPy {

void bindDecryptor(py::module_&) {}
void bindEncryptor(py::module_&) {}
void bindEnDecoder(py::module_&) {}

}  // namespace QeltaPy
