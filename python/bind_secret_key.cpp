#include "bindings.hpp"

namespace QeltaPy {

void bindSecretKey(py::module_&) {}

}  // namespace QeltaPy
