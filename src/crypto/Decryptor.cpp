#include "Qelta/Crypto.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Polynomial.hpp"

#include <stdexcept>

namespace Qelta {

namespace {
void requireRescaled(const Ciphertext& ctxt) {
    if (ctxt.getRescaleCounter() > 0) throw std::logic_error("[decrypt] Ciphertext requires rescaling.");
    checkLogSlotsWithinContext(ctxt.getLogSlots(), ctxt.getContext(), "[decrypt]");
}
}  // namespace

// The secret key only selects the overload; it is not compared with anything.

void Decryptor::decrypt(const Ciphertext& ctxt, const SecretKey&, Message& msg) const {
    requireRescaled(ctxt);
    // Decoding a plaintext that took the ciphertext's log slots and values is the ciphertext's own slot
    // view, so the view is taken directly instead of through a 1 MiB temporary.
    msg.getData() = ctxt.getSlotValues();
    Insight::taken(Insight::Taken::Decryption, ctxt, msg);
}

void Decryptor::decrypt(const Ciphertext& ctxt, const SecretKey&, Plaintext& ptxt) const {
    requireRescaled(ctxt);
    ptxt.setLogSlots(ctxt.getLogSlots());
    ptxt.setLevel(ctxt.getLevel());
    ptxt.impl().copyValuesFrom(ctxt.impl());  // the device stays as it was
    Insight::taken(Insight::Taken::Decryption, ctxt, ptxt);
}

}  // namespace Qelta
