// Placeholder definitions until the algorithms land; each throws.
#include <stdexcept>

#include "Qelta/Approx.hpp"

namespace Qelta::Math {

void approxSign(const HomEvaluator&, const Ciphertext&, Ciphertext&, std::uint64_t, std::uint64_t) { throw std::logic_error("approxSign is not built yet"); }
void approxCompare(const HomEvaluator&, const Ciphertext&, const Ciphertext&, Ciphertext&, std::uint64_t, std::uint64_t) { throw std::logic_error("approxCompare is not built yet"); }
void approxMinMax(const HomEvaluator&, const Ciphertext&, const Ciphertext&, Ciphertext&, Ciphertext&, std::uint64_t, std::uint64_t) { throw std::logic_error("approxMinMax is not built yet"); }

}  // namespace Qelta::Math
