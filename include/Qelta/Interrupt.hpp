#pragma once

// Stopping long operations. Every loop whose length comes from an argument or a file (iteration counts,
// summation counts, list lengths, sort stages) asks the installed check between its steps, each of which is
// far shorter than 50 ms. The library knows nothing of signals: the Python module installs a check that
// runs the interpreter's signal handlers, so Ctrl-C stops such a call with KeyboardInterrupt.
//
// An interrupted operation leaves its inputs as they were; its outputs may be partly written (so may an
// input that is also an output).

#include <exception>

namespace Qelta {

/// What an operation throws when the check asked it to stop.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "[Qelta] operation interrupted"; }
};

/// True when the running operation should stop. Called with whatever the caller holds (in Python, the
/// interpreter lock); it must not itself call into the library.
using InterruptCheck = bool (*)();

/// Installs `check` (null: none, the default) and returns the one installed before.
InterruptCheck setInterruptCheck(InterruptCheck check) noexcept;

/// Throws Interrupted when the installed check says so.
void checkInterrupt();

}  // namespace Qelta
