// Placeholder definitions until the algorithms land; each throws.
#include <stdexcept>

#include "Qelta/Approx.hpp"

namespace Qelta::Math {

void approxDiscreteEqualZero(const HomEvaluator&, const Ciphertext&, Ciphertext&) { throw std::logic_error("approxDiscreteEqualZero is not built yet"); }
void approxDiscreteEqual(const HomEvaluator&, const Ciphertext&, const Ciphertext&, Ciphertext&) { throw std::logic_error("approxDiscreteEqual is not built yet"); }

}  // namespace Qelta::Math
