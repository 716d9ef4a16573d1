#include "bindings.hpp"

namespace QeltaPy {

void bindSort(py::module_&) {}

}  // namespace QeltaPy
