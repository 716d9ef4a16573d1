/*
 * Builds a parameter set from a fixed table row or from the caller's own numbers, and ties object
 * files to it. Both constructors fill the same fields, deriving the dimension, slot count and
 * prime counts from a few inputs. saveParameters writes eight of the values as the block that
 * opens a ciphertext file; checkParameters reads that block back in the same order and throws on
 * the first difference.
 */
#include <stdexcept>

#include "Qelta/Context.hpp"
#include "context/ObjectFile.hpp"

namespace Qelta {

namespace {

// Holds only what differs between presets; the constructor derives dimension, slots and prime
// counts from it.
struct PresetRow {
    const char* name;
    bool boot;
    bool ext;
    std::uint64_t logDimension;
    std::uint64_t chainLength;
    std::uint64_t gadgetRank;
    std::uint64_t encryptionLevel;
    std::uint64_t hammingWeight;
};

// Indexed by preset value; CUSTOM (13) has no row of its own.
constexpr PresetRow kPresets[] = {
    {"FVa", true, true, 17, 30, 3, 29, 64},        {"FVb", true, true, 17, 30, 3, 14, 128},
    {"FGa", true, true, 16, 24, 6, 9, 192},        {"FGb", true, true, 16, 25, 5, 12, 192},
    {"FTa", true, false, 15, 20, 10, 8, 192},      {"FTb", true, false, 15, 16, 16, 4, 192},
    {"ST19", false, false, 15, 20, 20, 19, 21845}, {"ST14", false, false, 15, 15, 3, 14, 21845},
    {"ST11", false, false, 15, 12, 3, 11, 21845},  {"ST8", false, false, 15, 9, 3, 8, 21845},
    {"ST7", false, false, 15, 8, 2, 7, 21845},     {"SS7", false, false, 14, 8, 4, 7, 10922},
    {"SD3", false, false, 13, 4, 4, 3, 5461},      {nullptr, false, false, 0, 0, 0, 0, 0},
    {"FVc", true, true, 17, 30, 3, 13, 128},
};

}  // namespace

Parameter::Parameter(ParameterPreset presetValue) : preset(presetValue) {
    // A preset has no prime sizes of its own, but the zeros are still written to files and
    // compared on load.
    basePrimeSize = temporaryPrimeSize = quantizationPrimeSize = 0;
    const auto index = static_cast<std::uint32_t>(presetValue);
    // CUSTOM lies inside the table, so the range check below would let it through to the empty
    // row, whose zero gadgetRank would then be a divisor.
    if (presetValue == ParameterPreset::CUSTOM)
        throw std::invalid_argument("Need to specify some parameters in order to use CUSTOM parameters.");
    // Row 14 is the last one; this bound has to move together with the table.
    if (index > 14) throw std::invalid_argument("The input parameter preset is not yet supported.");
    const PresetRow& row = kPresets[index];
    parameterName = row.name;
    isBootstrappable = row.boot;
    supportsExtendedBootstrap = row.ext;
    logDimension = row.logDimension;
    dimension = std::uint64_t{1} << logDimension;
    numFullSlots = dimension / 2;
    chainLength = row.chainLength;
    gadgetRank = row.gadgetRank;
    numBasePrimes = 1;
    numQuantizationPrimes = chainLength - 1;
    // FVa, for example, gets 30 / 3 = 10 temporary primes and 29 quantization primes.
    numTemporaryPrimes = chainLength / gadgetRank;
    encryptionLevel = row.encryptionLevel;
    hammingWeight = row.hammingWeight;
    errorStdDev = 3.2;
}

Parameter::Parameter(std::uint64_t logDim, std::uint64_t chain, std::uint64_t rank, std::uint64_t basePrime,
                     std::uint64_t temporaryPrime, std::uint64_t quantizationPrime)
    : preset(ParameterPreset::CUSTOM), parameterName("CUSTOM") {
    // Fill everything before validating, but never shift, divide or wrap on values the checks will refuse.
    logDimension = logDim;
    dimension = logDim < 64 ? std::uint64_t{1} << logDim : 0;
    numFullSlots = dimension / 2;
    chainLength = chain;
    gadgetRank = rank;
    numBasePrimes = 1;
    numQuantizationPrimes = chain > 0 ? chain - 1 : 0;
    numTemporaryPrimes = rank > 0 ? chain / rank : 0;
    // A custom set encrypts at the top of its chain, whereas a preset may start lower: FVb has 30
    // primes but level 14.
    encryptionLevel = chain > 0 ? chain - 1 : 0;
    // Two thirds of the dimension, rounded down: logDim 15 gives 65536 / 3 = 21845, the weight in
    // the ST rows.
    hammingWeight = 2 * dimension / 3;
    errorStdDev = 3.2;
    basePrimeSize = basePrime;
    temporaryPrimeSize = temporaryPrime;
    quantizationPrimeSize = quantizationPrime;

    if (logDimension < 10 || logDimension > 20) throw std::invalid_argument("[Parameter] Invalid logDimension");
    if (chainLength > 50 || chainLength == 0) throw std::invalid_argument("[Parameter] Invalid chainLength");
    // Zero is tested first because the remainder would divide by it. A rank above the chain length
    // is refused too, since 4 % 8 leaves 4.
    if (gadgetRank == 0 || chainLength % gadgetRank != 0)
        throw std::invalid_argument("[Parameter] gadgetRank should divide chainLength");
}

// One 32-bit and seven 64-bit fields make 4 + 7 * 8 = 60 bytes, the offset at which the
// ciphertext's own fields begin. Changing the order or a width here requires the same change in
// checkParameters and makes existing files unreadable.
void Parameter::saveParameters(std::ostream& stream) const {
    detail::Writer write(stream);
    write(static_cast<std::uint32_t>(preset));
    write(logDimension);
    write(encryptionLevel);
    write(gadgetRank);
    write(basePrimeSize);
    write(temporaryPrimeSize);
    write(quantizationPrimeSize);
    write(chainLength);
}

void Parameter::checkParameters(std::istream& stream) const {
    detail::Reader read(stream);
    std::uint32_t filePreset = 0;
    std::uint64_t fileLogDimension = 0, fileEncryptionLevel = 0, fileGadgetRank = 0, fileBasePrime = 0,
                  fileTemporaryPrime = 0, fileQuantizationPrime = 0, fileChainLength = 0;
    // All eight fields are read before any is compared, so a truncated block raises the short-read
    // error, not a mismatch, and after success the stream stands at the first byte past the block.
    read(filePreset);
    read(fileLogDimension);
    read(fileEncryptionLevel);
    read(fileGadgetRank);
    read(fileBasePrime);
    read(fileTemporaryPrime);
    read(fileQuantizationPrime);
    read(fileChainLength);
    // A CUSTOM set therefore never matches a preset, even when every number agrees.
    if (filePreset != static_cast<std::uint32_t>(preset))
        throw std::logic_error("[Parameter] different parameter preset");
    if (fileLogDimension != logDimension) throw std::logic_error("[Parameter] different dimension");
    if (fileEncryptionLevel != encryptionLevel) throw std::logic_error("[Parameter] different encryption level");
    if (fileGadgetRank != gadgetRank) throw std::logic_error("[Parameter] different gadget rank");
    if (fileBasePrime != basePrimeSize) throw std::logic_error("[Parameter] different base prime size");
    if (fileTemporaryPrime != temporaryPrimeSize) throw std::logic_error("[Parameter] different temporary prime size");
    if (fileQuantizationPrime != quantizationPrimeSize)
        throw std::logic_error("[Parameter] different quantization prime size");
    if (fileChainLength != chainLength) throw std::logic_error("[Parameter] different chain length");
}

}  // namespace Qelta
