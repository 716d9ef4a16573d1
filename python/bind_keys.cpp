#include "bindings.hpp"

namespace QeltaPy {

void bindKeyGenerator(py::module_&) {}
void bindKeyPack(py::module_&) {}

}  // namespace QeltaPy
