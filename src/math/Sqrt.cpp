// Placeholder definitions until the algorithms land; each throws.
#include <stdexcept>

#include "Qelta/Approx.hpp"

namespace Qelta::Math {

void approxSqrt(const HomEvaluator&, const Ciphertext&, Ciphertext&, std::uint64_t) { throw std::logic_error("approxSqrt is not built yet"); }
void approxSqrtInverseNewton(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t) { throw std::logic_error("approxSqrtInverseNewton is not built yet"); }
void approxSqrtInverseForGreaterThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t) { throw std::logic_error("approxSqrtInverseForGreaterThanOne is not built yet"); }
void approxSqrtInverseForLessThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t) { throw std::logic_error("approxSqrtInverseForLessThanOne is not built yet"); }
void approx8thRootInverse(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t) { throw std::logic_error("approx8thRootInverse is not built yet"); }

}  // namespace Qelta::Math
