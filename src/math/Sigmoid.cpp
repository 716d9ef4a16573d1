// Placeholder definitions until the algorithms land; each throws.
#include <stdexcept>

#include "Qelta/Approx.hpp"

namespace Qelta::Math {

void approxSigmoid(const HomEvaluator&, const Ciphertext&, Ciphertext&, double) { throw std::logic_error("approxSigmoid is not built yet"); }
void miniMaxSigmoid(const HomEvaluator&, const Ciphertext&, Ciphertext&) { throw std::logic_error("miniMaxSigmoid is not built yet"); }
void approxSigmoidWide(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t, double) { throw std::logic_error("approxSigmoidWide is not built yet"); }
void approxReLU(const HomEvaluator&, const Ciphertext&, Ciphertext&) { throw std::logic_error("approxReLU is not built yet"); }

}  // namespace Qelta::Math
