/*
 * Checks how a parameter set is validated, derived and compared with a saved one. Table cases feed
 * the six-number constructor values at and beyond its limits, and expect either the derived fields
 * or the exact message of the first rule broken. Further cases pin the different argument order of
 * the context's constructor and the refusal of unusable presets. The last test saves a set to a
 * stream, flips bits in it and compares it with the original, so it depends on the saved byte
 * layout.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "Qelta/Context.hpp"
#include "test_util.hpp"

using Qelta::Parameter;
using Qelta::ParameterPreset;

struct CustomCase {
    std::uint64_t logDim, chain, rank;
    const char* error;  // nullptr when accepted
};

class CustomParameter : public ::testing::TestWithParam<CustomCase> {};

TEST_P(CustomParameter, ValidatesInOrder) {
    const CustomCase c = GetParam();
    if (c.error == nullptr) {
        Parameter p(c.logDim, c.chain, c.rank, 1, 2, 3);
        EXPECT_EQ(p.preset, ParameterPreset::CUSTOM);
        EXPECT_EQ(p.parameterName, "CUSTOM");
        EXPECT_EQ(p.encryptionLevel, c.chain - 1);
        EXPECT_EQ(p.numTemporaryPrimes, c.chain / c.rank);
        EXPECT_FALSE(p.isBootstrappable);
    } else {
        expectThrowExactly<std::invalid_argument>([&] { Parameter(c.logDim, c.chain, c.rank, 0, 0, 0); }, c.error);
    }
}

// The accepted cases reach both ends of logDimension, 10 and 20, and a chainLength of 50. The case
// 9, 51, 4 breaks all three rules and must report logDimension, which fixes the order of the
// tests. Rank 0 needs its own refusal, because 30 % 0 is undefined.
INSTANTIATE_TEST_SUITE_P(Boundaries, CustomParameter,
                         ::testing::Values(CustomCase{10, 6, 2, nullptr}, CustomCase{20, 50, 5, nullptr},
                                           CustomCase{15, 30, 3, nullptr},
                                           CustomCase{9, 6, 2, "[Parameter] Invalid logDimension"},
                                           CustomCase{21, 6, 2, "[Parameter] Invalid logDimension"},
                                           CustomCase{9, 51, 4, "[Parameter] Invalid logDimension"},
                                           CustomCase{64, 6, 2, "[Parameter] Invalid logDimension"},
                                           CustomCase{12, 51, 3, "[Parameter] Invalid chainLength"},
                                           CustomCase{12, 0, 3, "[Parameter] Invalid chainLength"},
                                           CustomCase{15, 30, 4, "[Parameter] gadgetRank should divide chainLength"},
                                           CustomCase{15, 30, 0, "[Parameter] gadgetRank should divide chainLength"}),
                         [](const ::testing::TestParamInfo<CustomCase>& info) {
                             // Test names must be unique within the suite, so no two cases may
                             // share all three numbers.
                             return "logDim" + std::to_string(info.param.logDim) + "_chain" +
                                    std::to_string(info.param.chain) + "_rank" + std::to_string(info.param.rank);
                         });

TEST(CustomParameter, DerivedFields) {
    Parameter p(15, 30, 3, 0, 0, 0);
    // Two thirds of the dimension, rounded down: 2 * 32768 / 3 = 21845.
    EXPECT_EQ(p.hammingWeight, 21845u);
    EXPECT_EQ(p.numFullSlots, 16384u);
    EXPECT_EQ(p.encryptionLevel, 29u);
    EXPECT_EQ(p.numQuantizationPrimes, 29u);
    EXPECT_EQ(p.numTemporaryPrimes, 10u);
}

TEST(ContextContent, CustomArgumentOrder) {
    // logDimension, chainLength, basePrimeSize, quantizationPrimeSize, temporaryPrimeSize, gadgetRank
    Qelta::ContextContent content(12, 6, 40, 50, 60, 2);
    const Parameter& p = content.getParameter();
    // The rank comes last here but third in Parameter's own constructor. The four values checked
    // all differ, so a swapped pair would show.
    EXPECT_EQ(p.gadgetRank, 2u);
    EXPECT_EQ(p.basePrimeSize, 40u);
    EXPECT_EQ(p.quantizationPrimeSize, 50u);
    EXPECT_EQ(p.temporaryPrimeSize, 60u);
    EXPECT_FALSE(content.isBootstrapReady());
}

TEST(Parameter, PresetErrors) {
    expectThrowExactly<std::invalid_argument>([] { Parameter p(ParameterPreset::CUSTOM); },
                                              "Need to specify some parameters in order to use CUSTOM parameters.");
    expectThrowExactly<std::invalid_argument>([] { Parameter p(static_cast<ParameterPreset>(15)); },
                                              "The input parameter preset is not yet supported.");
}

// One block per differing field, in block order: the first difference names itself.
TEST(Parameter, CheckParametersMessagesInBlockOrder) {
    const char* messages[] = {
        "[Parameter] different parameter preset",        "[Parameter] different dimension",
        "[Parameter] different encryption level",        "[Parameter] different gadget rank",
        "[Parameter] different base prime size",         "[Parameter] different temporary prime size",
        "[Parameter] different quantization prime size", "[Parameter] different chain length"};
    Parameter reference(12, 6, 2, 1, 2, 3);
    for (int field = 0; field < 8; ++field) {
        std::ostringstream out;
        reference.saveParameters(out);
        std::string bytes = out.str();
        ASSERT_EQ(bytes.size(), 60u);
        // The preset takes 4 bytes and each later field 8: field 3 starts at 4 + 8 * 2 = 20 and
        // field 7 at 52, ending at 60.
        const std::size_t offset = field == 0 ? 0 : 4 + 8 * (field - 1);
        bytes[offset] ^= 0x40;
        bytes[59] ^= 0x01;  // chain length differs too: only the first difference is reported
        std::istringstream in(bytes);
        expectThrowExactly<std::logic_error>([&] { reference.checkParameters(in); }, messages[field]);
        // All 60 bytes are consumed even when the first field already differs.
        EXPECT_EQ(in.tellg(), 60);
    }
}
