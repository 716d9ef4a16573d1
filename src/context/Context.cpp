/*
 * Builds shared contexts from a preset or from explicit sizes, and moves them to and from files.
 * Saving writes the parameters through writeContextForm; loading reads the fields back in a fixed
 * order and constructs a new context from them. Bootstrap readiness is set separately on an
 * existing context, and loading does not restore it here.
 */
#include <stdexcept>

#include "Qelta/Context.hpp"
#include "context/ObjectFile.hpp"

namespace Qelta {

ContextContent::ContextContent(ParameterPreset preset) : param_(preset) {}

// The parameter constructor takes these in another order, with gadgetRank third and the temporary
// size before the quantization size; all share one type, so a swap would compile silently.
ContextContent::ContextContent(std::uint64_t logDimension, std::uint64_t chainLength, std::uint64_t basePrimeSize,
                               std::uint64_t quantizationPrimeSize, std::uint64_t temporaryPrimeSize,
                               std::uint64_t gadgetRank)
    : param_(logDimension, chainLength, gadgetRank, basePrimeSize, temporaryPrimeSize, quantizationPrimeSize) {}

Context makeContext(ParameterPreset preset) { return std::make_shared<ContextContent>(preset); }

Context makeContextFromFile(const std::string& filePath) {
    detail::InputFile in;
    if (!detail::openForLoad(in, filePath))
        throw std::invalid_argument("[makeContextFromFile] Cannot open " + filePath);
    return detail::readContextForm(in);
}

void saveContextToFile(const Context& context, const std::string& filePath) {
    detail::OutputFile out;
    if (!detail::openForSave(out, filePath)) throw std::invalid_argument("[saveContextToFile] Cannot open " + filePath);
    detail::writeContextForm(out, context);
    // Without the commit, the destructor would delete the temporary file and leave any earlier
    // regular file at the path unchanged.
    out.commit();
}

void makeBootstrappable(const Context& context) {
    if (!context->isBootstrappableParameter())
        throw std::invalid_argument("[makeBootstrappable] Bootstrap is not supported for this parameter.");
    context->setBootstrapReady();
}

namespace detail {
void writeContextForm(std::ostream& out, const Context& context) { context->getParameter().saveParameters(out); }

Context readContextForm(std::istream& in) {
    Reader read(in);
    std::uint32_t preset = 0;
    std::uint64_t logDimension = 0, encryptionLevel = 0, gadgetRank = 0, basePrimeSize = 0, temporaryPrimeSize = 0,
                  quantizationPrimeSize = 0, chainLength = 0;
    read(preset);
    read(logDimension);
    read(encryptionLevel);  // read and not used: the custom constructor derives it
    read(gadgetRank);
    read(basePrimeSize);
    read(temporaryPrimeSize);
    read(quantizationPrimeSize);
    read(chainLength);
    if (preset == static_cast<std::uint32_t>(ParameterPreset::CUSTOM))
        return std::make_shared<ContextContent>(logDimension, chainLength, basePrimeSize, quantizationPrimeSize,
                                                temporaryPrimeSize, gadgetRank);
    // For a preset, the other fields are consumed but ignored, so the stream still ends up past
    // the whole form.
    return std::make_shared<ContextContent>(static_cast<ParameterPreset>(preset));
}
}  // namespace detail

// One less in the logarithm is half the dimension: 16 gives 15.
std::uint64_t getLogFullSlots(const Context& context) { return context->getLogDimension() - 1; }

}  // namespace Qelta
