/*
 * Exposes decryption, encryption and encoding to Python as three classes, each constructed from a
 * context. The overloaded methods are told apart by argument types and count, and decrypt and
 * encrypt take their destination as the last argument. No default arguments are used, so the
 * message, key and ciphertext classes need to be registered only by the time a method is called.
 */
#include "Qelta/Crypto.hpp"
#include "bindings.hpp"

namespace QeltaPy {

namespace {
constexpr const char* kDecryptorDoc = "construct a decryptor from context";
constexpr const char* kEncryptorDoc = "construct an encryptor from context";
constexpr const char* kEnDecoderDoc = "construct an endecoder from context";
constexpr const char* kEncodeAtLevelDoc = "encode the message to target level";
}  // namespace

// A context argument refuses None (TypeError): an empty handle would be dereferenced by the library.

void bindDecryptor(py::module_& m) {
    using Qelta::Ciphertext, Qelta::Decryptor, Qelta::SecretKey;
    // The type of the third argument picks the overload: a Message selects the first, a Plaintext
    // the second. Keyword callers must match too, with msg= or ptxt=.
    py::class_<Decryptor>(m, "Decryptor")
        .def(py::init<const Qelta::Context&>(), py::arg("context").none(false), kDecryptorDoc)
        .def("decrypt",
             py::overload_cast<const Ciphertext&, const SecretKey&, Qelta::Message&>(&Decryptor::decrypt, py::const_),
             py::arg("ctxt"), py::arg("sk"), py::arg("msg"))
        .def("decrypt",
             py::overload_cast<const Ciphertext&, const SecretKey&, Qelta::Plaintext&>(&Decryptor::decrypt, py::const_),
             py::arg("ctxt"), py::arg("sk"), py::arg("ptxt"));
}

void bindEncryptor(py::module_& m) {
    using Qelta::Ciphertext, Qelta::Encryptor, Qelta::KeyPack, Qelta::Message, Qelta::Plaintext, Qelta::SecretKey;
    // Four overloads pair a Message or Plaintext with a SecretKey or KeyPack. overload_cast names
    // one signature, since &Encryptor::encrypt alone is ambiguous, and py::const_ selects the
    // const member.
    py::class_<Encryptor>(m, "Encryptor")
        .def(py::init<const Qelta::Context&>(), py::arg("context").none(false), kEncryptorDoc)
        .def("encrypt",
             py::overload_cast<const Message&, const SecretKey&, Ciphertext&>(&Encryptor::encrypt, py::const_),
             py::arg("msg"), py::arg("sk"), py::arg("ctxt"))
        .def("encrypt", py::overload_cast<const Message&, const KeyPack&, Ciphertext&>(&Encryptor::encrypt, py::const_),
             py::arg("msg"), py::arg("pack"), py::arg("ctxt"))
        .def("encrypt",
             py::overload_cast<const Plaintext&, const SecretKey&, Ciphertext&>(&Encryptor::encrypt, py::const_),
             py::arg("ptxt"), py::arg("sk"), py::arg("ctxt"))
        .def("encrypt",
             py::overload_cast<const Plaintext&, const KeyPack&, Ciphertext&>(&Encryptor::encrypt, py::const_),
             py::arg("ptxt"), py::arg("pack"), py::arg("ctxt"));
}

void bindEnDecoder(py::module_& m) {
    using Qelta::EnDecoder, Qelta::Message;
    // Passing a level selects the first encode, omitting it the second. The level is unsigned, so
    // encode(msg, -1) matches neither and raises TypeError.
    py::class_<EnDecoder>(m, "EnDecoder")
        .def(py::init<const Qelta::Context&>(), py::arg("context").none(false), kEnDecoderDoc)
        .def("encode", py::overload_cast<const Message&, std::uint64_t>(&EnDecoder::encode, py::const_), py::arg("msg"),
             py::arg("level"), kEncodeAtLevelDoc)
        .def("encode", py::overload_cast<const Message&>(&EnDecoder::encode, py::const_), py::arg("msg"))
        .def("decode", &EnDecoder::decode, py::arg("ptxt"));
}

}  // namespace QeltaPy
