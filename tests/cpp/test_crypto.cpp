#include <gtest/gtest.h>

#include <vector>

#include "Qelta/Crypto.hpp"

using Qelta::Complex;

namespace {
// Position p of an encoding of m values over `full` slots: value p mod m inside the whole copies, else 0.
std::vector<Complex> expectedLayout(const std::vector<Complex>& msg, std::size_t full) {
    std::vector<Complex> out(full);
    const std::size_t copies = msg.empty() ? 0 : full / msg.size();
    for (std::size_t p = 0; p < copies * msg.size(); ++p) out[p] = msg[p % msg.size()];
    return out;
}
}  // namespace

class Spread : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Spread, WritesWholeCopiesThenZerosIntoTheCallersVector) {
    auto ctx = Qelta::makeContext(Qelta::ParameterPreset::SD3);  // 4096 full slots
    std::vector<Complex> values(GetParam());
    for (std::size_t j = 0; j < values.size(); ++j) values[j] = Complex(1.0 + j, -0.5 * j);
    const Qelta::Message msg(values);

    std::vector<Complex> out(5000, Complex(9.0, 9.0));  // wrong length and stale content
    out.reserve(8192);
    const Complex* storage = out.data();
    Qelta::EnDecoder(ctx).spread(msg, out);
    EXPECT_EQ(out.data(), storage);  // no new buffer
    EXPECT_EQ(out, expectedLayout(values, 4096));
}

// 0 (nothing to copy), 1, 3 (zeros after the last copy), a power of two, all slots, more than all slots.
INSTANTIATE_TEST_SUITE_P(MessageSizes, Spread, ::testing::Values(0, 1, 3, 64, 4095, 4096, 4097, 8191));
