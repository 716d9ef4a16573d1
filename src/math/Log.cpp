// Placeholder definitions until the algorithms land; each throws.
#include <stdexcept>

#include "Qelta/Approx.hpp"

namespace Qelta::Math {

void approxLogForGreaterThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, std::uint64_t, double) { throw std::logic_error("approxLogForGreaterThanOne is not built yet"); }
void approxLogForLessThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, std::uint64_t, double) { throw std::logic_error("approxLogForLessThanOne is not built yet"); }
void approxLogForGreaterThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t) { throw std::logic_error("approxLogForGreaterThanOne is not built yet"); }
void approxLogForLessThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t) { throw std::logic_error("approxLogForLessThanOne is not built yet"); }
void approxLog2ForGreaterThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, std::uint64_t) { throw std::logic_error("approxLog2ForGreaterThanOne is not built yet"); }
void approxLog2ForLessThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, std::uint64_t) { throw std::logic_error("approxLog2ForLessThanOne is not built yet"); }
void approxLog10ForGreaterThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, std::uint64_t) { throw std::logic_error("approxLog10ForGreaterThanOne is not built yet"); }
void approxLog10ForLessThanOne(const HomEvaluator&, const Ciphertext&, Ciphertext&, std::uint64_t) { throw std::logic_error("approxLog10ForLessThanOne is not built yet"); }

}  // namespace Qelta::Math
