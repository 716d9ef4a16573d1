#pragma once

// The guard rails of qeltasim.insight.checks(): the domain of each approximation checked on entry, its
// results on exit, and the divergence watch and silent rules on the program's own evaluator calls. A check
// that fails warns with the Python warning category it was given, or, when strict, raises its error type.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "Qelta/Insight.hpp"

namespace QeltaPy::InsightChecks {

namespace py = pybind11;

struct Settings {
    bool strict = false;
    double maxAbs = 1e6;
    py::object warning;  // a Warning subclass
    py::object error;    // an Exception subclass
};

/// On entry to an approximation called by the program (not one inside another).
void enter(const Settings& s, const char* name, const Qelta::Insight::Ref* inputs, std::size_t inputCount,
           const double* parameters, std::size_t parameterCount);
/// On its normal exit: every result finite and within the bound.
void leave(const Settings& s, const char* name, const Qelta::Insight::Ref* outputs, std::size_t outputCount);

/// What the divergence watch remembers of a call's operands.
struct Operands {
    bool nonFinite = false;
    double maxAbs = 0.0;
};
/// At the start of an evaluator call made by the program: the silent rules, and the operands' summary.
Operands begin(const Settings& s, const char* name, const Qelta::Insight::Ref* operands, std::size_t count);
/// At its normal end: a result that became non-finite or crossed the bound.
void end(const Settings& s, const char* name, const Operands& before, const Qelta::Insight::Ref* results,
         std::size_t count);

}  // namespace QeltaPy::InsightChecks
