/*
 * Registers with pybind11 the device enumeration and three data classes, each in its own function
 * on the module it is handed. Instances start from a context, with or without a slot exponent, or
 * as a copy of another instance. After that, the bindings forward to the C++ object itself, so
 * moves between devices, loads and property assignments change the instance in place.
 */
#include <cstdint>

#include "Qelta/Ciphertext.hpp"
#include "bindings.hpp"

namespace QeltaPy {

namespace {
constexpr const char* kPlaintextDoc = "construct a dummy plaintext";
constexpr const char* kPlaintextLogSlotsDoc = "construct a dummy plaintext based on a given log_slots";
constexpr const char* kCiphertextDoc = "construct a dummy ciphertext";
constexpr const char* kCiphertextLogSlotsDoc = "construct a dummy ciphertext based on given log_slots";
constexpr const char* kIphertextDoc = "construct a dummy iphertext";
constexpr const char* kIphertextLogSlotsDoc = "construct a dummy iphertext based on a given log_slots";
// Shared by the copy constructors of all three classes below, so a change of wording shows up in
// each of their docstrings.
constexpr const char* kCopyDoc = "copying";
}  // namespace

void bindDeviceType(py::module_& m) {
    using D = Qelta::DeviceType;
    // The arithmetic tag gives the Python enum ordering and bitwise operators as well as equality.
    // The values are not exported to the module scope, so Python code has to write DeviceType.CPU.
    py::enum_<D>(m, "DeviceType", py::arithmetic())
        .value("CPU", D::CPU)
        .value("GPU", D::GPU)
        .value("UNDEFINED", D::UNDEFINED);
}

// `none(false)` on every context: a Context is a shared handle, and None would arrive as a null one.

void bindPlaintext(py::module_& m) {
    using Qelta::Context;
    using Qelta::DeviceType;
    using Qelta::Plaintext;
    // pybind11 picks a constructor by argument count and type: Plaintext(ctx) and Plaintext(other)
    // both take one argument and differ only in its class. load is an instance method, so a Python
    // caller must first construct an object and then fill it. The two lambdas fix the target
    // device and return None.
    py::class_<Plaintext>(m, "Plaintext")
        .def(py::init<const Context&>(), py::arg("context").none(false), kPlaintextDoc)
        .def(py::init<const Context&, std::uint64_t>(), py::arg("context").none(false), py::arg("log_slots"),
             kPlaintextLogSlotsDoc)
        .def(py::init<const Plaintext&>(), py::arg("ptxt"), kCopyDoc)
        .def("to_device", [](Plaintext& ptxt) { ptxt.toDevice(DeviceType::GPU); })
        .def("to_host", [](Plaintext& ptxt) { ptxt.toDevice(DeviceType::CPU); })
        .def("save", &Plaintext::save, py::arg("file_path"))
        .def("load", &Plaintext::load, py::arg("file_path"))
        .def("__len__", &Plaintext::getNumSlots)
        .def("__repr__", &Plaintext::toString)
        .def_property("log_slots", &Plaintext::getLogSlots, &Plaintext::setLogSlots)
        .def_property_readonly("level", &Plaintext::getLevel)
        .def_property_readonly("device_type", &Plaintext::getDevice);
}

void bindCiphertext(py::module_& m) {
    using Qelta::Ciphertext;
    using Qelta::Context;
    using Qelta::DeviceType;
    // Properties given a setter accept assignment, here log_slots and rescale_counter; assigning
    // to one of the read-only ones raises AttributeError.
    py::class_<Ciphertext>(m, "Ciphertext")
        .def(py::init<const Context&>(), py::arg("context").none(false), kCiphertextDoc)
        .def(py::init<const Context&, std::uint64_t>(), py::arg("context").none(false), py::arg("log_slots"),
             kCiphertextLogSlotsDoc)
        .def(py::init<const Ciphertext&>(), py::arg("ctxt"), kCopyDoc)
        .def("to_device", [](Ciphertext& ctxt) { ctxt.toDevice(DeviceType::GPU); })
        .def("to_host", [](Ciphertext& ctxt) { ctxt.toDevice(DeviceType::CPU); })
        .def("save", &Ciphertext::save, py::arg("file_path"))
        .def("load", &Ciphertext::load, py::arg("file_path"))
        .def("__len__", &Ciphertext::getNumSlots)
        .def("__repr__", &Ciphertext::toString)
        .def_property("log_slots", &Ciphertext::getLogSlots, &Ciphertext::setLogSlots)
        .def_property("rescale_counter", &Ciphertext::getRescaleCounter, &Ciphertext::setRescaleCounter)
        .def_property_readonly("level", &Ciphertext::getLevel)
        .def_property_readonly("current_prime", &Ciphertext::getCurrentPrime)
        .def_property_readonly("current_scale_factor", &Ciphertext::getCurrentScaleFactor)
        .def_property_readonly("device_type", &Ciphertext::getDevice);
}

void bindIphertext(py::module_& m) {
    using Qelta::Context;
    using Qelta::Iphertext;
    // Narrower than the other two classes: there are no bindings here for device moves, save, load
    // or __repr__, and log_slots is read-only, so Python can choose it only through the
    // two-argument constructor.
    py::class_<Iphertext>(m, "Iphertext")
        .def(py::init<const Context&>(), py::arg("context").none(false), kIphertextDoc)
        .def(py::init<const Context&, std::uint64_t>(), py::arg("context").none(false), py::arg("log_slots"),
             kIphertextLogSlotsDoc)
        .def(py::init<const Iphertext&>(), py::arg("itxt"), kCopyDoc)
        .def("__len__", &Iphertext::getNumSlots)
        .def_property("rescale_counter", &Iphertext::getRescaleCounter, &Iphertext::setRescaleCounter)
        .def_property_readonly("log_slots", &Iphertext::getLogSlots)
        .def_property_readonly("level", &Iphertext::getLevel);
}

}  // namespace QeltaPy
