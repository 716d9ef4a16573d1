#include "Qelta/Ciphertext.hpp"
#include "bindings.hpp"

namespace QeltaPy {

void bindDeviceType(py::module_& m) {
    using D = Qelta::DeviceType;
    py::enum_<D>(m, "DeviceType", py::arithmetic())
        .value("CPU", D::CPU)
        .value("GPU", D::GPU)
        .value("UNDEFINED", D::UNDEFINED);
}

void bindPlaintext(py::module_&) {}
void bindCiphertext(py::module_&) {}
void bindIphertext(py::module_&) {}

}  // namespace QeltaPy
