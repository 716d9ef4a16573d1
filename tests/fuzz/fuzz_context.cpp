// makeContextFromFile on arbitrary bytes: a preset number, or CUSTOM with its own validation.

#include "Qelta/Context.hpp"
#include "harness.hpp"

using namespace QeltaFuzz;

// Writes the input to a scratch file and loads a context from it. A refused input must give one of
// the listed errors and leave the context empty; an accepted one must pass range checks, then a
// save, reload and second save that are compared byte for byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in = scratchDir() + "/context.bin";
    const std::string out = scratchDir() + "/context.out";
    writeFile(in, data, size);

    // Declared outside the lambda so that it can still be inspected after a throw, when the
    // assignment never happened.
    Qelta::Context ctx;
    const std::string error =
        expectDocumented([&] { ctx = Qelta::makeContextFromFile(in); },
                         {
                             {Kind::InvalidArgument, "The input parameter preset is not yet supported."},
                             {Kind::InvalidArgument, "[Parameter] Invalid logDimension"},
                             {Kind::InvalidArgument, "[Parameter] Invalid chainLength"},
                             {Kind::InvalidArgument, "[Parameter] gadgetRank should divide chainLength"},
                         },
                         false);
    if (!error.empty()) {
        if (ctx) fail("a failed load produced a context");
        return 0;
    }

    // Whatever was accepted describes a usable parameter set, and survives a save and a reload unchanged.
    const Qelta::Parameter& p = ctx->getParameter();
    // The slot count must be half of 2^logDimension: 13 gives 1 << 12 = 4096.
    if (p.logDimension < 10 || p.logDimension > 20 || p.chainLength == 0 || p.gadgetRank == 0 ||
        p.numFullSlots != (std::uint64_t{1} << (p.logDimension - 1)) || p.encryptionLevel >= p.chainLength)
        fail("accepted a parameter set the rest of the library cannot use");
    Qelta::saveContextToFile(ctx, out);
    const std::vector<char> first = readFile(out);
    if (first.size() != 60) fail("a context file is not 60 bytes");
    // Reuses the same path: the reload, being an argument, finishes before the save starts, and
    // the earlier bytes are already held in first.
    Qelta::saveContextToFile(Qelta::makeContextFromFile(out), out);
    if (readFile(out) != first) fail("a saved context does not load back to the same parameters");
    return 0;
}
