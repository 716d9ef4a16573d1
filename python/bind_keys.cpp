#include "Qelta/Keys.hpp"
#include "bindings.hpp"

#include <cereal/details/helpers.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace QeltaPy {

namespace {
constexpr const char* kKeyGeneratorDoc = "construct a key generator";
constexpr const char* kKeyGeneratorFromPackDoc = "construct a key generator from an existing keypack";
constexpr const char* kKeyPackDoc = "construct a keypack";
constexpr const char* kKeyPackFromDirDoc = "construct a keypack with a directory for saved keys";
}  // namespace

// A context argument refuses None (TypeError): an empty handle would be dereferenced by the library.

namespace {
// RuntimeError(text) with the file it concerns in `filename`, as an OSError carries it.
[[noreturn]] void raiseNaming(const char* text, const std::string& file) {
    py::object error = py::handle(PyExc_RuntimeError)(text);
    error.attr("filename") = file;
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw py::error_already_set();
}

// A key-directory save: each key file of the pack's current directory that did not load is left out with a
// RuntimeWarning naming it. An archive error or a logic error keeps its text and kind and names its file in
// `filename` (the key directory when no file was being written); platform errors name theirs already.
void saveKeyDirectory(Qelta::KeyGenerator& gen, const std::string& keyDirPath) {
    Qelta::KeyDirectorySave report;
    std::exception_ptr failure;
    try {
        gen.save(keyDirPath, &report);
    } catch (...) {
        failure = std::current_exception();
    }
    for (const Qelta::KeyDirectorySave::Skipped& s : report.skipped) {
        const std::string text = s.path + " is left out of the new key directory: it does not load (" + s.reason + ")";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
    }
    if (!failure) return;
    const std::string& file = report.writing.empty() ? keyDirPath : report.writing;
    try {
        std::rethrow_exception(failure);
    } catch (const cereal::Exception& e) {
        raiseNaming(e.what(), file);
    } catch (const std::logic_error& e) {
        if (typeid(e) != typeid(std::logic_error)) throw;  // the kinds that reach Python as ValueError
        raiseNaming(e.what(), file);
    }
}
}  // namespace

void bindKeyGenerator(py::module_& m) {
    using Qelta::KeyGenerator;
    py::class_<KeyGenerator>(m, "KeyGenerator")
        .def(py::init<const Qelta::Context&, const Qelta::SecretKey&>(), py::arg("context").none(false), py::arg("sk"),
             kKeyGeneratorDoc)
        .def(py::init<const Qelta::Context&, const Qelta::SecretKey&, const Qelta::KeyPack&>(),
             py::arg("context").none(false), py::arg("sk"), py::arg("pack"), kKeyGeneratorFromPackDoc)
        .def("gen_enc_key", &KeyGenerator::genEncKey)
        .def("gen_mult_key", &KeyGenerator::genMultKey)
        .def("gen_conj_key", &KeyGenerator::genConjKey)
        .def("gen_left_rot_key", &KeyGenerator::genLeftRotKey, py::arg("rot_idx"))
        .def("gen_right_rot_key", &KeyGenerator::genRightRotKey, py::arg("rot_idx"))
        .def("gen_rot_key_bundle", &KeyGenerator::genRotKeyBundle)
        .def("gen_common_keys", &KeyGenerator::genCommonKeys)
        .def("save", &saveKeyDirectory, py::arg("key_dir_path"))
        .def("flush", &KeyGenerator::flush)
        .def_property_readonly("keypack", &KeyGenerator::getKeyPack);
}

void bindKeyPack(py::module_& m) {
    using Qelta::KeyPack;
    py::class_<KeyPack>(m, "KeyPack")
        .def(py::init<const Qelta::Context&>(), py::arg("context").none(false), kKeyPackDoc)
        .def(py::init<const Qelta::Context&, const std::string&>(), py::arg("context").none(false),
             py::arg("key_dir_path"), kKeyPackFromDirDoc)
        .def("load_enc_key", &KeyPack::loadEncKey)
        .def("load_mult_key", &KeyPack::loadMultKey)
        .def("load_left_rot_key", &KeyPack::loadLeftRotKey, py::arg("rot_idx"))
        .def("load_right_rot_key", &KeyPack::loadRightRotKey, py::arg("rot_idx"))
        .def("load_conj_key", &KeyPack::loadConjKey)
        .def("is_enc_key_loaded", &KeyPack::isEncKeyLoaded)
        .def("is_mult_key_loaded", &KeyPack::isMultKeyLoaded)
        .def("is_left_rot_key_loaded", &KeyPack::isLeftRotKeyLoaded, py::arg("rot_idx"))
        .def("is_right_rot_key_loaded", &KeyPack::isRightRotKeyLoaded, py::arg("rot_idx"))
        .def("is_conj_key_loaded", &KeyPack::isConjKeyLoaded);
}

}  // namespace QeltaPy
