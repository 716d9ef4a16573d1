// Library operations of the data objects that have no Python binding of their own: the slot view, the
// text of the slot view computed item by item, the implementation fields and copies, the forms in memory.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <stdexcept>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/SecretKey.hpp"
#include "context/ObjectFile.hpp"
#include "data/ObjectForms.hpp"
#include "data/SlotText.hpp"
#include "test_util.hpp"

using namespace Qelta;

namespace {

// The slot view written out step by step: n sums at 0 + 0i, whole blocks added in order, each part divided
// by the block count.
std::vector<Complex> referenceView(const std::vector<Complex>& values, std::uint64_t logSlots) {
    const std::size_t n = std::size_t{1} << logSlots;
    // Integer division drops an incomplete last block. 4096 values at logSlots 3 give 512 blocks
    // of 8.
    const std::size_t blocks = values.size() / n;
    std::vector<double> re(n, 0.0), im(n, 0.0);
    // The order of the additions is part of the expected result: floating-point sums depend on it,
    // and the comparison is made on bits.
    for (std::size_t i = 0; i < blocks; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            re[j] = re[j] + values[i * n + j].real();
            im[j] = im[j] + values[i * n + j].imag();
        }
    std::vector<Complex> out(n);
    for (std::size_t j = 0; j < n; ++j) out[j] = Complex(re[j] / double(blocks), im[j] / double(blocks));
    return out;
}

// Compares bytes because == would call a NaN different from itself and -0 equal to +0, and both
// occur in the test values.
bool sameBits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// The count must be at least 3, since entries 1 and 2 are overwritten with special values. A fixed
// seed gives the same values on each run.
std::vector<Complex> randomValues(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1e3, 1e3);
    std::vector<Complex> values(count);
    for (auto& v : values) v = Complex(dist(gen), dist(gen));
    values[1] = Complex(-0.0, -0.0);  // 0 + -0 is +0 in the view
    values[2] = Complex(NAN, -0.0);
    return values;
}

}  // namespace

TEST(SlotView, MatchesTheStepByStepSumsBitForBit) {
    const auto values = randomValues(4096, 7);
    // At 12 the single block is the whole vector, so nothing is averaged. At 0 all 4096 values
    // fall into one slot, whose real part is NaN because of entry 2.
    for (std::uint64_t logSlots : {12u, 11u, 9u, 3u, 0u}) {
        SCOPED_TRACE(logSlots);
        EXPECT_TRUE(sameBits(slotView(values, logSlots), referenceView(values, logSlots)));
    }
}

TEST(SlotView, FullViewIsTheValuesExceptNegativeZero) {
    auto values = randomValues(64, 3);
    const auto view = slotView(values, 6);
    // The input must still hold its negative zero here, or the next two checks would prove
    // nothing.
    EXPECT_TRUE(std::signbit(values[1].real()));
    EXPECT_FALSE(std::signbit(view[1].real()));
    EXPECT_FALSE(std::signbit(view[1].imag()));
    EXPECT_TRUE(std::isnan(view[2].real()));
    // Entries 1 and 2 are the ones the view may change, so they are patched before the rest is
    // compared bit for bit. Entry 2 is copied from the view because its -0 imaginary part also
    // becomes +0.
    values[1] = Complex(0.0, 0.0);
    values[2] = view[2];
    EXPECT_TRUE(sameBits(view, values));
}

TEST(SlotView, IgnoresTheTailAndGivesNanWithoutAWholeBlock) {
    std::vector<Complex> values(100);
    // Each block repeats 0 to 7, so the average of slot j is exactly j, and one tail value let in
    // would spoil it.
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = Complex(double(k % 8), 1.0);
    values[99] = Complex(1e300, 1e300);  // past the 12 whole blocks of 8
    const auto view = slotView(values, 3);
    for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(view[j], Complex(double(j), 1.0));
    // A block of 128 is longer than the 100 values, so there are no blocks and each part is 0 / 0.
    for (const Complex& v : slotView(values, 7)) EXPECT_TRUE(std::isnan(v.real()) && std::isnan(v.imag()));
}

TEST(SlotView, TextComputedItemByItemEqualsTheTextOfTheView) {
    const auto values = randomValues(4096, 11);
    // 13 asks for 8192 slots from 4096 values, so this case compares the text of a view made of
    // NaN alone.
    for (std::uint64_t logSlots : {12u, 11u, 3u, 2u, 0u, 13u}) {
        SCOPED_TRACE(logSlots);
        const auto view = slotView(values, logSlots);
        EXPECT_EQ(detail::formatSlotView(values, logSlots), formatSlots(view.data(), view.size()));
    }
}

TEST(SlotView, RefusesUnrepresentableLogSlots) {
    expectThrowExactly<std::invalid_argument>([] { slotView(std::vector<Complex>(4), 64); },
                                              "[getSlotValues] log slots 64 is too large: 2^logSlots slots cannot "
                                              "be represented (must be below 64)");
    // 63 is the largest value allowed. Only the check is called, as a vector of 2^63 slots could
    // not be allocated.
    EXPECT_NO_THROW(checkLogSlotsRepresentable(63, "[x]"));
}

TEST(SlotView, RefusesMoreSlotsThanTheContextHoldsBeforeAllocating) {
    const Context ctx = makeContext(ParameterPreset::SD3);
    Ciphertext ct(ctx);
    Plaintext pt(ctx);
    ct.setLogSlots(40);  // 16 TiB of slots: an allocation would fail with std::bad_alloc instead
    pt.setLogSlots(13);
    // 40 is below 64 and so representable; it is the context's own limit, log2(4096) = 12, that
    // refuses it.
    expectThrowExactly<std::invalid_argument>([&] { ct.getSlotValues(); },
                                              "[getSlotValues] log slots 40 is above the context's full log slots 12");
    expectThrowExactly<std::invalid_argument>([&] { pt.getSlotValues(); },
                                              "[getSlotValues] log slots 13 is above the context's full log slots 12");
    // The limit itself is accepted, and the earlier refusal leaves the plaintext usable.
    pt.setLogSlots(12);
    EXPECT_EQ(pt.getSlotValues().size(), 4096u);
}

TEST(Polynomial, FieldsOfEveryImplementation) {
    const Context ctx = makeContext(ParameterPreset::SD3);
    const Plaintext pt(ctx, 2);
    const Ciphertext ct(ctx);
    const Iphertext it(ctx, 5);
    const SecretKey sk(ctx);
    const Polynomial* all[] = {&pt.impl(), &ct.impl(), &it.impl(), &sk.impl()};
    // Runs in step with the pointers above, so a reordering must be made in both arrays.
    const std::uint32_t kinds[] = {1, 0, 2, 3};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i]->chainLength, 4u);
        EXPECT_EQ(all[i]->level, 3u);
        EXPECT_FALSE(all[i]->reservedFlag);
        EXPECT_EQ(all[i]->device, DeviceType::CPU);
        EXPECT_EQ(all[i]->polynomialKind, kinds[i]);
        EXPECT_EQ(all[i]->getData(), std::vector<Complex>(4096));
        EXPECT_EQ(all[i]->context, ctx);
    }
    EXPECT_EQ(pt.impl().logSlots, 2u);
    EXPECT_EQ(ct.impl().logSlots, 12u);
    EXPECT_EQ(it.impl().rescaleCounter, 0);
}

TEST(Polynomial, CopiesAreDeepAndShareTheContext) {
    const Context ctx = makeContext(ParameterPreset::SD3);
    Ciphertext a(ctx, 3);
    a.getData()[5] = Complex(1, 2);
    a.setRescaleCounter(-1);
    Ciphertext b(a);
    // Changing the source after the copy shows whether the two share storage.
    a.getData()[5] = Complex(9, 9);
    EXPECT_EQ(b.getData()[5], Complex(1, 2));
    EXPECT_EQ(b.getRescaleCounter(), -1);
    EXPECT_EQ(b.getContext().get(), ctx.get());

    Ciphertext moved(std::move(b));
    b = a;  // a moved-from object takes a new copy
    EXPECT_EQ(b.getData()[5], Complex(9, 9));
    // The new copy given to b must not reach the values that were moved out of it.
    EXPECT_EQ(moved.getData()[5], Complex(1, 2));

    Iphertext x(ctx), y(ctx, 1);
    y.setRescaleCounter(4);
    x = y;
    EXPECT_EQ(x.getLogSlots(), 1u);
    EXPECT_EQ(x.getRescaleCounter(), 4);
}

TEST(Message, RefusalsOfTheRightKind) {
    expectThrowExactly<std::invalid_argument>([] { Message m(64); },
                                              "[Message] log slots 64 is too large: 2^logSlots slots cannot be "
                                              "represented (must be below 64)");
    // Zero slots is not a power of two, so there is no logarithm to return.
    expectThrowExactly<std::domain_error>([] { Message().getLogSlots(); },
                                          "[Message::getLogSlots] an empty message has no log slots");
    Message m(2);
    // Negative indices count from the end: with 4 slots, -4 to -1 are valid and -1 is slot 3.
    expectThrowExactly<std::out_of_range>([&] { m.at(-5); }, "[Message] index -5 is out of range for 4 slots");
    m.at(-1) = Complex(3, 4);
    EXPECT_EQ(m[3], Complex(3, 4));
}

// A pickle's form in memory: the file's bytes, and the file's errors where memory runs short or the form is cut.
TEST(ObjectForms, InMemoryTheyAreTheFileAndFailAsTheFile) {
    const Context ctx = makeContext(ParameterPreset::SD3);
    Ciphertext ct(ctx, 2);
    ct.getData() = randomValues(ct.getData().size(), 7);
    const std::string path = ::testing::TempDir() + "/qelta-form.bin";
    ct.save(path);
    std::ifstream file(path, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // One writer serves the counting, filling and failing passes, so the counted size fits what is
    // written later.
    const auto write = [&ct](std::ostream& out) { detail::writeForm(out, ct); };

    const std::size_t size = detail::countBytes(write);
    ASSERT_EQ(size, saved.size());
    std::string memory(size, '\0');
    detail::MemoryOutput out(memory.data(), size);
    write(out);
    EXPECT_EQ(out.written(), size);
    EXPECT_EQ(memory, saved);

    // One byte short, so the last 8-byte write finds room for 7, as the message says.
    std::string small(size - 1, '\0');
    detail::MemoryOutput tooSmall(small.data(), small.size());
    expectThrowExactly<cereal::Exception>([&] { write(tooSmall); },
                                          "Failed to write 8 bytes to output stream! Wrote 7");

    // The cuts run from an empty form to one missing its last byte; size - 9 loses the last 8
    // bytes and one before them.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{59}, std::size_t{64}, size - 9, size - 1}) {
        // The temporary stream is closed at the end of this statement, so the shortened file is
        // complete on disk before it is loaded.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(saved.data(), static_cast<std::streamsize>(cut));
        std::string fromFile;
        try {
            Ciphertext(ctx).load(path);
        } catch (const std::exception& e) {
            fromFile = e.what();
        }
        // The file's error is the expected text below, so a load that did not throw must stop the
        // test here.
        ASSERT_FALSE(fromFile.empty()) << cut;
        // Starts at log slots 1 while the saved form holds 2, so a partly applied load would be
        // visible.
        Ciphertext back(ctx, 1);
        detail::MemoryInput in(memory.data(), cut);
        expectThrowExactly<cereal::Exception>([&] { detail::readForm(in, back); }, fromFile);
        EXPECT_EQ(back.getLogSlots(), 1u) << cut;  // a failed load leaves the ciphertext as it was
    }
    std::remove(path.c_str());
}
