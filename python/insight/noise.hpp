#pragma once

// The error model of qeltasim.insight.noisy(): a writer on the library's hook (Qelta/Insight.hpp) that adds
// to each result the Gaussian error a real scheme would add there, and, when a recording asks for it, keeps
// an exact shadow of the tracked values to tell how far each result is from what exact arithmetic gives.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "Qelta/Insight.hpp"

namespace QeltaPy::InsightNoise {

namespace py = pybind11;

// Errors are relative: |noisy - exact| / max(1, |exact|) per value, so that an exact scaling keeps them.

/// The precision of the last call that ended on this thread under an active model.
struct Precision {
    bool valid = false;
    double maxError = 0.0;   // largest error over the result's values
    double meanError = 0.0;  // their mean
    // The result's largest error had the call added none: its operands' errors carried through it, but no less
    // than their own largest (0 when its operands are exact). What the call lost is measured from there.
    double beforeError = 0.0;
    // Nonzero: an operand's exact values were dropped (the reason, Shadows::Lost), and the errors are NaN.
    int lost = 0;
};

/// Valid only from the writer's end of a call to the start of the next call.
const Precision& lastPrecision();

/// The step that lost the most bits on the way to a value: `step` is the tag its recorder gave it.
struct Worst {
    float bits = 0.0f;
    float before = 0.0f;
    float after = 0.0f;
    std::uint64_t step = 0;
    bool known() const { return bits > 0.0f; }
};

/// Gives the last call's tag to the shadows of its results whose worst step it is itself.
void nameLastCall(std::uint64_t step);

/// The precision in bits of what a decryption or a decoding handed back, over the slots it returned.
struct Output {
    bool valid = false;
    double min = 0.0, mean = 0.0, median = 0.0, max = 0.0;
    std::size_t slots = 0;
    Worst worst;
    int lost = 0;  // as Precision's: the figures are NaN then
};

/// Valid from the writer's taken() to the next one.
const Output& lastOutput();

/// The lowest precision in bits of the outputs of the approximation that just left (NaN: none known); valid
/// from the writer's leave() to the next one.
double lastScopeBits();

/// Nonzero when an output of that approximation has no known precision (as Precision::lost).
int lastScopeLost();

/// How far `object`'s values may lie from their exact ones under the active model (0 without one): the
/// largest error its shadow knows of, else a few standard deviations of the model's errors.
double toleranceOf(const Qelta::Insight::Ref& object);

/// Whether a model is active on this thread now.
bool active();

/// A recording that wants precision asks for the shadows (and gives them back at its end).
void trackPrecision(bool on);

/// Adds ErrorModel, Noisy and their helpers to the recorder's module.
void addToModule(py::module_& m);

}  // namespace QeltaPy::InsightNoise
