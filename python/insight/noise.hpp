#pragma once

// The error model of qeltasim.insight.noisy(): a writer on the library's hook (Qelta/Insight.hpp) that adds
// to each result the Gaussian error a real scheme would add there, and, when a recording asks for it, keeps
// an exact shadow of the tracked values to tell how far each result is from what exact arithmetic gives.

#include <pybind11/pybind11.h>

namespace QeltaPy::InsightNoise {

namespace py = pybind11;

/// The precision of the last call that ended on this thread under an active model.
struct Precision {
    bool valid = false;
    double maxError = 0.0;      // largest |noisy - exact| over the result's values
    double meanError = 0.0;     // their mean
    double operandError = 0.0;  // largest |noisy - exact| of its ciphertext operands
};

/// Valid only from the writer's end of a call to the start of the next call.
const Precision& lastPrecision();

/// Whether a model is active on this thread now.
bool active();

/// A recording that wants precision asks for the shadows (and gives them back at its end).
void trackPrecision(bool on);

/// Adds ErrorModel, Noisy and their helpers to the recorder's module.
void addToModule(py::module_& m);

}  // namespace QeltaPy::InsightNoise
