// Placeholder definitions until the algorithms land; each throws.
#include <stdexcept>

#include "Qelta/Approx.hpp"

namespace Qelta::Math {

void approxInverseNewton(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t) { throw std::logic_error("approxInverseNewton is not built yet"); }
void approxInverseForGreaterThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t) { throw std::logic_error("approxInverseForGreaterThanOne is not built yet"); }
void approxInverseForLessThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t) { throw std::logic_error("approxInverseForLessThanOne is not built yet"); }
void approxInverseWide(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t, double, std::int32_t) { throw std::logic_error("approxInverseWide is not built yet"); }

}  // namespace Qelta::Math
