/*
 * Exposes context handling to Python: module functions build, save and query a context, a Context
 * class holds the result, and an enum selects the preset. Context has no constructor here, so
 * Python gets one from the module functions and passes it back to them.
 */
#include "Qelta/Context.hpp"
#include "bindings.hpp"

namespace QeltaPy {

namespace {
constexpr const char* kMakeContextDoc = "make a context based on a given parameter preset";
constexpr const char* kMakeContextFromFileDoc = "make a context from file";
constexpr const char* kSaveContextToFileDoc = "save the context to file";
constexpr const char* kGetLogFullSlotsDoc = "get log full slots from the context";
constexpr const char* kMakeBootstrappableDoc = "make the context bootstrappable.";
}  // namespace

void bindContextFunctions(py::module_& m) {
    m.def("make_context", &Qelta::makeContext, py::arg("preset"), kMakeContextDoc);
    m.def("make_context_from_file", &Qelta::makeContextFromFile, py::arg("file_path"), kMakeContextFromFileDoc);
    // none(false) turns None into a TypeError; pybind11 would otherwise convert it to an empty
    // shared_ptr.
    m.def("save_context_to_file", &Qelta::saveContextToFile, py::arg("context").none(false), py::arg("file_path"),
          kSaveContextToFileDoc);
    m.def("get_log_full_slots", &Qelta::getLogFullSlots, py::arg("context").none(false), kGetLogFullSlotsDoc);
    m.def("make_bootstrappable", &Qelta::makeBootstrappable, py::arg("context").none(false), kMakeBootstrappableDoc);
}

void bindContextClass(py::module_& m) {
    // The shared_ptr holder lets Python and C++ co-own one context, which lives until the last
    // owner drops it. All three entries are properties, so even get_parameter_name is read without
    // parentheses.
    py::class_<Qelta::ContextContent, std::shared_ptr<Qelta::ContextContent>>(m, "Context")
        .def_property_readonly("is_bootstrappable_parameter", &Qelta::ContextContent::isBootstrappableParameter)
        .def_property_readonly("is_bootstrap_ready", &Qelta::ContextContent::isBootstrapReady)
        .def_property_readonly("get_parameter_name", &Qelta::ContextContent::getParameterName);
}

void bindParameterPreset(py::module_& m) {
    using P = Qelta::ParameterPreset;
    // Pickling stores the integer value, so renumbering the C++ enum changes what existing pickles
    // restore to.
    py::enum_<P>(m, "ParameterPreset", py::arithmetic())
        .value("FVa", P::FVa)
        .value("FVb", P::FVb)
        .value("FVc", P::FVc)
        .value("FGa", P::FGa)
        .value("FGb", P::FGb)
        .value("FTa", P::FTa)
        .value("FTb", P::FTb)
        .value("ST19", P::ST19)
        .value("ST14", P::ST14)
        .value("ST11", P::ST11)
        .value("ST8", P::ST8)
        .value("ST7", P::ST7)
        .value("SS7", P::SS7)
        .value("SD3", P::SD3)
        .value("CUSTOM", P::CUSTOM);
}

}  // namespace QeltaPy
