// leftRotate, rightRotate, conjugate, killImag, rotSum and the rotate-and-sum reductions.
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Interrupt.hpp"
#include "eval/Checks.hpp"
#include "eval/Kernels.hpp"
#include "eval/Layout.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Qelta {

namespace {

namespace k = kernels;
using detail::Meta;
using detail::metaOf;
using Values = std::vector<Complex>;

bool isPowerOfTwo(std::uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

unsigned floorLog2(std::uint64_t x) {
    unsigned r = 0;
    while (x >>= 1) ++r;
    return r;
}

// a * b mod n for a, b < n, without overflow (shift-and-add).
std::uint64_t mulMod(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
    std::uint64_t result = 0;
    while (b != 0) {
        if (b & 1) result = result >= n - a ? result - (n - a) : result + a;
        a = a >= n - a ? a - (n - a) : a + a;
        b >>= 1;
    }
    return result;
}

// The index is written as the signed 32-bit value it is in the key discipline.
[[noreturn]] void throwNoRotationKey(std::uint64_t index) {
    throw std::invalid_argument("[Load Rotation Key] no left rotation key for index " +
                                std::to_string(static_cast<std::int32_t>(index)));
}

void requireConjugationKey(const KeyPack& pack) {
    pack.loadConjKey();
    if (!pack.isConjKeyLoaded()) throw std::logic_error("[Conjugate] no conjugation key");
}

// out[0, n) = in[0, n) rotated left by shift < n: two block copies, by the slot kernels' moves rather than memcpy,
// which some cores run several times slower at certain distances between the buffers.
void rotatedCopy(const Complex* in, std::size_t n, std::size_t shift, Complex* out) {
    const double* s = reinterpret_cast<const double*>(in);
    double* o = reinterpret_cast<double*>(out);
    k::copySlots(s + 2 * shift, o, n - shift);
    k::copySlots(s, o + 2 * (n - shift), shift);
}

// out = in rotated left by r (taken modulo the length): two block copies. In place, the rotated values go
// into the reusable scratch buffer, which then trades storage with `out` when both have the same capacity
// (the common case: vectors of one context), and is copied back otherwise, so that no object ends up with
// a buffer of another size and the scratch never shrinks.
void rotateValuesLeft(const Values& in, std::uint64_t r, Values& out, Values& scratch) {
    const std::size_t n = in.size();
    if (n == 0) {
        out.clear();
        return;
    }
    const std::size_t shift = static_cast<std::size_t>(r % n);
    if (&in == &out) {
        if (shift == 0) return;
        scratch.resize(n);
        rotatedCopy(in.data(), n, shift, scratch.data());
        if (scratch.capacity() == out.capacity())
            out.swap(scratch);
        else
            k::copySlots(k::parts(scratch), k::parts(out), n);
        return;
    }
    out.resize(n);
    rotatedCopy(in.data(), n, shift, out.data());
}

// The same on an object's stored replica: repeated values rotated by r are their replica rotated by r (modulo
// its length, which divides theirs), so the result keeps the layout.
void rotateLeft(const Polynomial& in, std::uint64_t r, Polynomial& out, Values& scratch) {
    if (&in == &out) {
        rotateValuesLeft(in.values, r, out.values, scratch);
        return;
    }
    const std::size_t n = in.values.size();
    Values& values = out.overwrite(n, in.replicas);
    if (n != 0) rotatedCopy(in.values.data(), n, static_cast<std::size_t>(r % n), values.data());
}

// out[j] = rotl(src, r)[j] + acc[j], the rotated values as first addend, without forming the rotation:
// two block additions. src must not be out; acc may be.
void addRotatedLeft(const Values& src, std::uint64_t r, const Values& acc, Values& out) {
    const std::size_t n = src.size();
    if (n == 0) return;
    const std::size_t shift = static_cast<std::size_t>(r % n);
    const double* s = k::parts(src);
    const double* a = k::parts(acc);
    double* o = k::parts(out);
    k::add(s + 2 * shift, a, o, n - shift);
    k::add(s, a + 2 * (n - shift), o + 2 * (n - shift), shift);
}

// The sum of the rotations of a message by j*d, j = 0 .. count - 1, each taken from op's entry values.
void messageRotateReduce(const Message& op, std::uint64_t interval, std::uint64_t count, Message& out, bool left,
                         Values& scratch) {
    const Values* source = &op.getData();
    if (&op == &out) {
        if (count <= 1) return;
        scratch = op.getData();
        source = &scratch;
    } else {
        out.getData() = op.getData();
    }
    const std::size_t n = source->size();
    if (n == 0) return;
    for (std::uint64_t j = 1; j < count; ++j) {
        checkInterrupt();
        // j*d modulo the length, exactly (n need not be a power of two, so wrapping modulo 2^64 would not do).
        const std::uint64_t amount = mulMod(j % n, interval % n, n);
        addRotatedLeft(*source, left ? amount : (n - amount) % n, out.getData(), out.getData());
    }
}

}  // namespace

// ---- rotations ----------------------------------------------------------------------------------------------

void HomEvaluator::leftRotate(const Message& op, std::uint64_t rotIdx, Message& res) const {
    const Insight::Call call(*this, "left_rotate", {op, Insight::Ref::integer(rotIdx)}, {res});
    rotateValuesLeft(op.getData(), rotIdx, res.getData(), impl_->scratch());
}

void HomEvaluator::leftRotate(const Ciphertext& op, std::uint64_t rotIdx, Ciphertext& res) const {
    const Insight::Call call(*this, "left_rotate", {op, Insight::Ref::integer(rotIdx)}, {res});
    const std::uint64_t slots = getContext()->getNumFullSlots();
    // An amount at or beyond the slot count (the reductions, rotSum) means the same as the key pack takes it.
    const std::uint64_t k = rotIdx % slots;
    if (k == 0) {
        detail::copyAll(op, res);
        return;
    }
    const KeyPack& pack = getKeyPack();
    pack.loadLeftRotKey(k);
    const bool loaded = pack.isLeftRotKeyLoaded(k);
    if (!loaded && (isPowerOfTwo(k) || isPowerOfTwo(slots - k))) throwNoRotationKey(k);
    const Meta m = metaOf(op);
    if (loaded) {
        rotateLeft(op.impl(), k, res.impl(), impl_->scratch());
    } else {
        // Non-adjacent form, least significant digit first: +w is a left rotation by w, -w a right one
        // (left by N - w). Each step is a rotation by a power of two or its complement, so a missing key
        // ends in the error above naming that index.
        std::uint64_t rest = k;
        std::uint64_t weight = 1;
        bool first = true;
        while (rest != 0) {
            if (rest % 2 == 0) {
                rest /= 2;
                weight *= 2;
                continue;
            }
            const Ciphertext& source = first ? op : res;
            if (rest % 4 == 1) {
                leftRotate(source, weight, res);
                rest -= 1;
            } else {
                if (weight == slots)
                    detail::copyAll(source, res);
                else
                    leftRotate(source, slots - weight, res);
                rest += 1;
            }
            rest /= 4;
            weight *= 4;
            first = false;
        }
    }
    detail::copyMetadata(res, m);
}

void HomEvaluator::rightRotate(const Message& op, std::uint64_t rotIdx, Message& res) const {
    const Insight::Call call(*this, "right_rotate", {op, Insight::Ref::integer(rotIdx)}, {res});
    const std::uint64_t n = op.size();
    rotateValuesLeft(op.getData(), n == 0 ? 0 : (n - rotIdx % n) % n, res.getData(), impl_->scratch());
}

void HomEvaluator::rightRotate(const Ciphertext& op, std::uint64_t rotIdx, Ciphertext& res) const {
    const Insight::Call call(*this, "right_rotate", {op, Insight::Ref::integer(rotIdx)}, {res});
    const std::uint64_t slots = getContext()->getNumFullSlots();
    const std::uint64_t k = rotIdx % slots;
    if (k == 0) {
        detail::copyAll(op, res);
        return;
    }
    leftRotate(op, slots - k, res);
}

// ---- conjugation --------------------------------------------------------------------------------------------

void HomEvaluator::conjugate(const Message& op, Message& res) const {
    const Insight::Call call(*this, "conjugate", {op}, {res});
    const std::size_t n = op.size();
    k::conjugate(k::parts(op.getData()), k::parts(detail::resized(res.getData(), n)), n);
}

void HomEvaluator::conjugate(const Ciphertext& op, Ciphertext& res) const {
    const Insight::Call call(*this, "conjugate", {op}, {res});
    requireConjugationKey(getKeyPack());
    const Meta m = metaOf(op);
    const std::size_t n = op.impl().values.size();
    const double* in = k::parts(op.impl().values);
    k::conjugate(in, k::parts(res.impl().overwrite(n, op.impl().replicas)), n);
    detail::copyMetadata(res, m);
}

// t = conjugate(op) (the key is required), t = op + t, res = t * 0.5 with the counter one up, rescale: fused
// into one pass with the same operations in the same order, so no temporary exists. A level-0 operand
// fails in the rescale, after res was written.
void HomEvaluator::killImag(const Ciphertext& op, Ciphertext& res) const {
    const Insight::Call call(*this, "kill_imag", {op}, {res});
    requireConjugationKey(getKeyPack());
    const Meta m = metaOf(op);
    const std::size_t n = op.impl().values.size();
    const double* in = k::parts(op.impl().values);
    k::killImag(in, k::parts(res.impl().overwrite(n, op.impl().replicas)), n);
    detail::setBookkeeping(res, m.level, m.logSlots, detail::addCounters(m.rescaleCounter, 1));
    res.toDevice(m.device);
    rescale(res);
}

// ---- rotSum -------------------------------------------------------------------------------------------------

void HomEvaluator::rotSum(const std::vector<Ciphertext>& ops, const std::vector<std::uint64_t>& rotIdx,
                          Ciphertext& res) const {
    const Insight::Call call(*this, "rot_sum", {ops}, {res});
    std::vector<const Ciphertext*> refs;
    refs.reserve(ops.size());
    for (const Ciphertext& op : ops) refs.push_back(&op);
    rotSum(refs, rotIdx, res);
}

void HomEvaluator::rotSum(const std::vector<const Ciphertext*>& ops, const std::vector<std::uint64_t>& rotIdx,
                          Ciphertext& res) const {
    const Insight::Call call(*this, "rot_sum", {Insight::Ref::pointers(ops)}, {res});
    if (rotIdx.empty()) throw std::invalid_argument("[rotSum] At least one rotation index is needed");
    if (ops.size() < rotIdx.size())
        throw std::invalid_argument("[rotSum] The number of ciphertexts (" + std::to_string(ops.size()) +
                                    ") is less than the number of rotation indices (" + std::to_string(rotIdx.size()) +
                                    ")");
    const std::size_t count = rotIdx.size();
    // res may be one of the operands: when it is a later one, which is read after res is first written,
    // the sum is formed in a copy of res and handed over at the end.
    bool aliased = false;
    for (std::size_t i = 1; i < count; ++i) aliased = aliased || ops[i] == &res;
    if (aliased) {
        Ciphertext sum(res);
        rotSum(ops, rotIdx, sum);
        res = std::move(sum);
        return;
    }
    const Meta m0 = metaOf(*ops[0]);
    leftRotate(*ops[0], rotIdx[0], res);
    const KeyPack& pack = getKeyPack();
    const std::uint64_t slots = getContext()->getNumFullSlots();
    for (std::size_t i = 1; i < count; ++i) {
        checkInterrupt();
        const Ciphertext& op = *ops[i];
        detail::checkOperands(*ops[0], op);
        if (!pack.getLeftRotKey(rotIdx[i])) throwNoRotationKey(rotIdx[i]);
        // res = add(res, leftRotate(op, idx)), the rotation as a temporary that is never formed: add's
        // checks hold (res carries ops[0]'s logSlots and counter), then res + rotated, res first.
        const Meta mi = metaOf(op);
        const detail::Span sum = detail::spanOf(res.impl());
        const detail::Span rotated = detail::spanOf(op.impl());
        detail::checkSameLogSlots(sum.count == rotated.count);
        // Both at their common period: res stored out that far, op repeated into a buffer when shorter.
        const std::size_t n = detail::commonPeriod(sum, rotated);
        res.impl().expandTo(n);
        Values buffer;
        if (n != 0) {
            const std::size_t shift = static_cast<std::size_t>(rotIdx[i] % slots % sum.count % n);
            const double* s = detail::atPeriod(rotated, n, buffer);
            double* r = k::parts(res.impl().values);
            k::add(r, s + 2 * shift, r, n - shift);
            k::add(r + 2 * (n - shift), s, r + 2 * (n - shift), shift);
        }
        detail::setBookkeeping(res, std::min(res.getLevel(), mi.level), res.getLogSlots(), res.getRescaleCounter());
        detail::checkDevices(res, res.getDevice(), mi.device);
    }
    detail::setBookkeeping(res, res.getLevel(), m0.logSlots, m0.rescaleCounter);
}

// ---- rotate-and-sum reductions ------------------------------------------------------------------------------

namespace {

// One direction of the ciphertext reductions, written with the left names; `left` false mirrors every
// rotation and swaps the two reductions. The exact sequence of rotations fixes the keys that are needed.
// Amounts are formed modulo 2^64, which leaves them right modulo the (power-of-two) slot count.
class RotateReduce {
public:
    RotateReduce(const HomEvaluator& eval, bool left) : eval_(eval), left_(left) {}

    void run(const Ciphertext& op, std::uint64_t d, std::uint64_t count, Ciphertext& res) const {
        if (count == 0) {
            detail::copyAll(op, res);
        } else if (isPowerOfTwo(count)) {
            detail::copyAll(op, res);
            if (d == 0) return;  // s = d, 2d, ... while s < d * count: no step at all
            Ciphertext t(eval_.getContext());
            for (std::uint64_t s = d, done = 1; done < count; s *= 2, done *= 2) {
                rotate(res, s, t);
                eval_.add(t, res, res);
            }
        } else if (count % 3 == 0 && isPowerOfTwo(count / 3)) {
            const std::uint64_t b = count / 3;
            Ciphertext t(eval_.getContext());
            run(op, d, b, t);
            detail::copyAll(t, res);
            rotate(t, b * d, t);
            eval_.add(res, t, res);
            rotate(t, b * d, t);
            eval_.add(res, t, res);
        } else {
            alternatingSum(op, d, count, res);
        }
    }

private:
    void rotate(const Ciphertext& op, std::uint64_t amount, Ciphertext& res) const {
        if (left_)
            eval_.leftRotate(op, amount, res);
        else
            eval_.rightRotate(op, amount, res);
    }

    // count = c1 - c2 + c3 - ... + cr with powers of two c1 > c2 > ... > cr, kept as exponents: c1 may be
    // 2^64 (count above 2^63); every later entry is below 2^63.
    static std::vector<unsigned> alternatingExponents(std::uint64_t count) {
        std::vector<unsigned> e;
        std::uint64_t a = count;
        while (a != 0) {
            if (isPowerOfTwo(a)) {
                if (e.size() % 2 == 1) e.push_back(floorLog2(a) + 1);
                e.push_back(floorLog2(a));
                break;
            }
            const unsigned above = floorLog2(a) + 1;  // the smallest power of two above a
            e.push_back(above);
            a = above == 64 ? 0 - a : (std::uint64_t{1} << above) - a;
        }
        return e;
    }

    void alternatingSum(const Ciphertext& op, std::uint64_t d, std::uint64_t count, Ciphertext& res) const {
        const std::vector<unsigned> e = alternatingExponents(count);
        const std::size_t r = e.size();
        auto c = [&](std::size_t q) { return std::uint64_t{1} << e[q - 1]; };  // 1-based; used for q >= 2
        auto ratio = [&](std::size_t hi, std::size_t lo) { return std::uint64_t{1} << (e[hi - 1] - e[lo - 1]); };
        const std::uint64_t last = c(r);
        rotate(op, (count - last) * d, res);
        run(res, d, last, res);
        Ciphertext t(res);
        RotateReduce mirrored(eval_, !left_);
        for (std::size_t q = r; q >= 3; q -= 2) {
            run(t, d * c(q), ratio(q - 1, q), t);
            eval_.sub(res, t, res);
            mirrored.run(t, d * c(q - 1), ratio(q - 2, q - 1), t);
            eval_.add(res, t, res);
        }
    }

    const HomEvaluator& eval_;
    bool left_;
};

}  // namespace

void HomEvaluator::leftRotateReduce(const Message& op, std::uint64_t idxInterval, std::uint64_t numSummation,
                                    Message& res) const {
    const Insight::Call call(*this, "left_rotate_reduce",
                             {op, Insight::Ref::integer(idxInterval), Insight::Ref::integer(numSummation)}, {res});
    messageRotateReduce(op, idxInterval, numSummation, res, true, impl_->scratch());
}

void HomEvaluator::rightRotateReduce(const Message& op, std::uint64_t idxInterval, std::uint64_t numSummation,
                                     Message& res) const {
    const Insight::Call call(*this, "right_rotate_reduce",
                             {op, Insight::Ref::integer(idxInterval), Insight::Ref::integer(numSummation)}, {res});
    messageRotateReduce(op, idxInterval, numSummation, res, false, impl_->scratch());
}

void HomEvaluator::leftRotateReduce(const Ciphertext& op, std::uint64_t idxInterval, std::uint64_t numSummation,
                                    Ciphertext& res) const {
    const Insight::Call call(*this, "left_rotate_reduce",
                             {op, Insight::Ref::integer(idxInterval), Insight::Ref::integer(numSummation)}, {res});
    RotateReduce(*this, true).run(op, idxInterval, numSummation, res);
}

void HomEvaluator::rightRotateReduce(const Ciphertext& op, std::uint64_t idxInterval, std::uint64_t numSummation,
                                     Ciphertext& res) const {
    const Insight::Call call(*this, "right_rotate_reduce",
                             {op, Insight::Ref::integer(idxInterval), Insight::Ref::integer(numSummation)}, {res});
    RotateReduce(*this, false).run(op, idxInterval, numSummation, res);
}

}  // namespace Qelta
