#include "bindings.hpp"

namespace QeltaPy {

void bindApprox(py::module_&) {}

}  // namespace QeltaPy
