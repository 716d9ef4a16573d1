#include "math/Guard.hpp"

#include <stdexcept>

namespace Qelta::Math::detail {

void requireBootstrapReady(const HomEvaluator& eval, const char* tag) {
    if (!eval.getContext()->isBootstrapReady())
        throw std::invalid_argument(std::string(tag) + " Parameter should be bootstrappable.");
}

void requireEncryptionLevel(const HomEvaluator& eval, std::uint64_t bound, const char* tag, const char* closing) {
    if (eval.getContext()->getEncryptionLevel() < bound)
        throw std::invalid_argument(std::string(tag) + " The encryption level >= " + std::to_string(bound) + closing);
}

void requireInputLevel(const Ciphertext& op, std::uint64_t bound, const char* tag, const char* closing) {
    if (op.getLevel() < bound)
        throw std::invalid_argument(std::string(tag) + " The input ciphertext level >= " + std::to_string(bound) +
                                    closing);
}

void bootstrapIfBelow(const HomEvaluator& eval, Ciphertext& x, std::uint64_t k) {
    if (x.getLevel() < eval.minLevelForBootstrap() + k) eval.bootstrap(x, x, false);
}

}  // namespace Qelta::Math::detail
