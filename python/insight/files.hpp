#pragma once

// The files qeltasim.insight writes (key manifests, reports) go through the library's one file facility, so
// that they are saved as durably and atomically as its object files, and to regular files only.

#include <pybind11/pybind11.h>

namespace QeltaPy::InsightFiles {

namespace py = pybind11;

/// Adds save_file(path, data) to the recorder's module.
void addToModule(py::module_& m);

}  // namespace QeltaPy::InsightFiles
