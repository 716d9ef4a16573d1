#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace Qelta {

/// Named parameter sets. FVc = 14 comes after CUSTOM on purpose: the numbers are those of the files.
enum class ParameterPreset : std::uint32_t {
    FVa = 0,
    FVb = 1,
    FGa = 2,
    FGb = 3,
    FTa = 4,
    FTb = 5,
    ST19 = 6,
    ST14 = 7,
    ST11 = 8,
    ST8 = 9,
    ST7 = 10,
    SS7 = 11,
    SD3 = 12,
    CUSTOM = 13,
    FVc = 14,
};

/// The full parameter record of a preset or of a custom set. Fields in record order.
struct Parameter {
    /// Record of a named preset. Throws std::invalid_argument for CUSTOM or an unknown value.
    explicit Parameter(ParameterPreset preset);
    /// CUSTOM record; every field is filled, then validated (std::invalid_argument on the first failure).
    Parameter(std::uint64_t logDimension, std::uint64_t chainLength, std::uint64_t gadgetRank,
              std::uint64_t basePrimeSize, std::uint64_t temporaryPrimeSize, std::uint64_t quantizationPrimeSize);

    /// Appends the 60-byte parameter block through one binary archive.
    void saveParameters(std::ostream& stream) const;
    /// Reads one parameter block and throws std::logic_error naming the first value that differs.
    void checkParameters(std::istream& stream) const;

    ParameterPreset preset;
    std::string parameterName;
    bool isBootstrappable = false;
    bool supportsExtendedBootstrap = false;
    std::uint64_t logDimension = 0;
    std::uint64_t dimension = 0;
    std::uint64_t numFullSlots = 0;
    std::uint64_t chainLength = 0;
    std::uint64_t gadgetRank = 0;
    std::uint64_t numBasePrimes = 1;
    std::uint64_t numQuantizationPrimes = 0;
    std::uint64_t numTemporaryPrimes = 0;
    std::uint64_t encryptionLevel = 0;
    std::uint64_t hammingWeight = 0;
    double errorStdDev = 3.2;
    std::uint64_t basePrimeSize = 0;
    std::uint64_t temporaryPrimeSize = 0;
    std::uint64_t quantizationPrimeSize = 0;
};

/// One parameter record plus the bootstrap-ready flag. Shared by everything built from it.
class ContextContent {
public:
    explicit ContextContent(ParameterPreset preset);
    /// Custom set; note the argument order differs from Parameter's custom constructor.
    ContextContent(std::uint64_t logDimension, std::uint64_t chainLength, std::uint64_t basePrimeSize,
                   std::uint64_t quantizationPrimeSize, std::uint64_t temporaryPrimeSize, std::uint64_t gadgetRank);

    const Parameter& getParameter() const { return param_; }
    bool isBootstrappableParameter() const { return param_.isBootstrappable; }
    bool isBootstrapReady() const { return bootstrapReady_; }
    std::string getParameterName() const { return param_.parameterName; }
    ParameterPreset getPreset() const { return param_.preset; }
    std::uint64_t getLogDimension() const { return param_.logDimension; }
    std::uint64_t getDimension() const { return param_.dimension; }
    std::uint64_t getNumFullSlots() const { return param_.numFullSlots; }
    std::uint64_t getChainLength() const { return param_.chainLength; }
    std::uint64_t getGadgetRank() const { return param_.gadgetRank; }
    std::uint64_t getEncryptionLevel() const { return param_.encryptionLevel; }
    bool supportsExtendedBootstrap() const { return param_.supportsExtendedBootstrap; }

    /// Sets the flag; only makeBootstrappable calls it.
    void setBootstrapReady() { bootstrapReady_ = true; }

private:
    Parameter param_;
    bool bootstrapReady_ = false;
};

/// Reference-counted shared handle; a context lives as long as its last holder.
using Context = std::shared_ptr<ContextContent>;

/// Two contexts differ exactly when their presets differ.
inline bool sameContext(const Context& a, const Context& b) { return a->getPreset() == b->getPreset(); }

Context makeContext(ParameterPreset preset);
/// Throws std::invalid_argument "[makeContextFromFile] Cannot open <path>" or the archive's short-read error.
Context makeContextFromFile(const std::string& filePath);
/// Writes the 60-byte parameter block; std::invalid_argument "[saveContextToFile] Cannot open <path>".
void saveContextToFile(const Context& context, const std::string& filePath);
/// std::invalid_argument when the parameter set cannot bootstrap; harmless when repeated.
void makeBootstrappable(const Context& context);
std::uint64_t getLogFullSlots(const Context& context);

}  // namespace Qelta
