#pragma once

// The file form of each data object, written to or read from any stream: save() and load() open the file and
// call these; a pickle calls them on memory, so its bytes are the file's, byte for byte, and a damaged one
// fails with the loader's own errors.

#include <istream>
#include <ostream>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/Message.hpp"
#include "Qelta/SecretKey.hpp"

namespace Qelta::detail {

void writeForm(std::ostream& out, const Message& msg);
/// All or nothing, as Message::load.
void readForm(std::istream& in, Message& msg);

void writeForm(std::ostream& out, const Plaintext& ptxt);
/// Checked against the plaintext's context; all or nothing, as Plaintext::load.
void readForm(std::istream& in, Plaintext& ptxt);

void writeForm(std::ostream& out, const Ciphertext& ctxt);
/// Checked against the ciphertext's context; all or nothing, as Ciphertext::load.
void readForm(std::istream& in, Ciphertext& ctxt);

void writeForm(std::ostream& out, const SecretKey& key);
/// The key of `context` that the form describes, checked as the loading constructor checks a file.
SecretKey readSecretKeyForm(std::istream& in, const Context& context);

}  // namespace Qelta::detail
