#include "bindings.hpp"

namespace QeltaPy {

void bindHomEvaluator(py::module_&) {}

}  // namespace QeltaPy
