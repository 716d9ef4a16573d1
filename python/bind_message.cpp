#include "bindings.hpp"

namespace QeltaPy {

void bindMessage(py::module_&) {}

}  // namespace QeltaPy
