/*
 * Exposes the homomorphic evaluator to Python as one class whose methods forward to the C++
 * library, with results written into objects the caller passes in. Most methods bind the library's
 * member directly, selected by its argument types. The plain rotations go through lambdas that
 * first reduce the index against the operand. The rotation sum goes through a custom argument
 * caster that turns a Python sequence into pointers to its ciphertexts, along with the tuple that
 * keeps them alive. The operand classes must be registered before this binding runs, because its
 * last step looks up their Python types.
 */
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Qelta/HomEvaluator.hpp"
#include "bindings.hpp"
#include "fast_dispatch.hpp"

namespace QeltaPy {
/// The ciphertexts of rot_sum, read in place: a list of 20000 references to one ciphertext must not become
/// 20000 copies of it.
struct CiphertextRefs {
    py::object items;  // a tuple of the sequence's items: it keeps each one alive while it is read
    // Borrowed pointers into the C++ objects of the items, in the same order and never null. They
    // are valid only while the tuple above is held, so the two members must travel together.
    std::vector<const Qelta::Ciphertext*> refs;
};
}  // namespace QeltaPy

namespace pybind11::detail {
// Takes what the sequence caster of std::vector<Ciphertext> takes (sequences; generators, sets, dictionary
// views, map and zip objects when converting), under the same name in signatures.
template <>
struct type_caster<QeltaPy::CiphertextRefs> {
    // Declares the member named value that load() fills, and the text shown in signatures. The
    // first name in io_name is used where the type is an argument, the second where it is a return
    // value.
    PYBIND11_TYPE_CASTER(QeltaPy::CiphertextRefs, io_name("collections.abc.Sequence", "list") + const_name("[") +
                                                      make_caster<Qelta::Ciphertext>::name + const_name("]"));
    // Returning false means the argument does not match, so pybind11 goes on to another overload
    // or raises its usual TypeError. Throwing instead ends the call with that exception. The
    // convert flag is also handed to each item's caster, so items follow the same strictness as
    // the container.
    bool load(handle src, bool convert) {
        // This test must come before the tuple is built, because building it iterates the source.
        // A generator offered with convert false is thus refused without being consumed, and can
        // still be read by a later converting attempt.
        if (!object_is_convertible_to_std_vector(src) || (!isinstance<sequence>(src) && !convert)) return false;
        // A tuple holds the items themselves: a sequence may make each item afresh when it is indexed.
        object items = reinterpret_steal<object>(PySequence_Tuple(src.ptr()));
        // A null tuple means that iterating the source raised, or that memory ran out, and the
        // Python error is already set. Throwing passes that error on unchanged, where returning
        // false would leave it pending and hide the cause.
        if (!items) throw error_already_set();
        std::vector<const Qelta::Ciphertext*> refs;
        refs.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.ptr())));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
            // The caster lives for one iteration, but the pointer taken from it outlives it: for
            // an item that is a Ciphertext instance it points at the object inside that instance,
            // which the tuple keeps alive.
            make_caster<Qelta::Ciphertext> item;
            if (!item.load(PyTuple_GET_ITEM(items.ptr(), i), convert)) return false;
            // The cast asks for a pointer because None yields null here, whereas a cast to a
            // reference would throw.
            const auto* ctxt = cast_op<const Qelta::Ciphertext*>(item);
            // When converting, pybind11's class caster accepts None and loads a null pointer, so a
            // successful load alone does not prove that there is a ciphertext. Without this check
            // the null would reach rotSum.
            if (ctxt == nullptr) return false;  // None
            refs.push_back(ctxt);
        }
        // Stored only once every item has passed, so a refused argument leaves value untouched.
        // Moving the tuple handle and the vector does not invalidate the pointers, since they
        // refer to the ciphertexts and not to either container.
        value.items = std::move(items);
        value.refs = std::move(refs);
        return true;
    }
};
}  // namespace pybind11::detail

namespace QeltaPy {

namespace {
constexpr const char* kFromKeyDirDoc = "construct a homevaluator from context and key_dir_path";
constexpr const char* kFromKeyPackDoc = "construct a homevaluator from context and keypack";

using Qelta::Ciphertext;
using Qelta::Complex;
using Qelta::Context;
using Qelta::HomEvaluator;
using Qelta::Iphertext;
using Qelta::KeyPack;
using Qelta::Message;
using Qelta::Plaintext;
using u64 = std::uint64_t;

// The binding's index reduction: a message rotates modulo 2^floor(log2 length) (an empty one has
// nothing to rotate), a ciphertext modulo 2^logSlots of the operand, not numFullSlots.
u64 messageIndex(const Message& msg, u64 rotIdx) {
    // With getLogSlots() equal to 3 the mask is 7, so index 11 becomes 3 and index 8 becomes 0.
    // The empty case is decided first, so no mask is built from an empty message.
    return msg.isEmpty() ? rotIdx : rotIdx & ((u64{1} << msg.getLogSlots()) - 1);
}

u64 ciphertextIndex(const Ciphertext& ctxt, u64 rotIdx) {
    const u64 logSlots = ctxt.getLogSlots();
    // Shifting a 64-bit value by 64 or more is undefined in C++, hence the guard, and a 64-bit
    // index is already below 2^64 anyway. With logSlots 15 the mask is 32767, so 32769 becomes 1.
    // With logSlots 0 the mask is 0 and any index becomes 0.
    return logSlots >= 64 ? rotIdx : rotIdx & ((u64{1} << logSlots) - 1);
}
}  // namespace

// Registered in the class's method order; overloads in the order a call tries them.
void bindHomEvaluator(py::module_& m) {
    using E = HomEvaluator;
    py::class_<E> cls(m, "HomEvaluator");
    // Passing None as the context is refused while arguments are matched, before a constructor
    // runs. The second argument picks the constructor: a string is a key directory, a KeyPack is
    // used as given.
    cls.def(py::init<const Context&, const std::string&>(), py::arg("context").none(false), py::arg("key_dir_path"),
            kFromKeyDirDoc)
        .def(py::init<const Context&, const KeyPack&>(), py::arg("context").none(false), py::arg("pack"),
             kFromKeyPackDoc);
    // Argument names are part of the Python interface: the rotate-reduce methods call their result
    // ctxt_out even for messages, so renaming it breaks keyword callers. These methods also pass
    // idx_interval on unreduced, unlike left_rotate and right_rotate. For bootstrap, two
    // ciphertexts alone select the first overload with is_complex false, while a third ciphertext
    // selects the one with two results.
    QuickDefs<E>(cls)
        // Arithmetic.
        .def("negate", py::overload_cast<const Message&, Message&>(&E::negate, py::const_), py::arg("op"),
             py::arg("res"))
        .def("negate", py::overload_cast<const Iphertext&, Iphertext&>(&E::negate, py::const_), py::arg("op"),
             py::arg("res"))
        .def("negate", py::overload_cast<const Ciphertext&, Ciphertext&>(&E::negate, py::const_), py::arg("op"),
             py::arg("res"))
        .def("add", py::overload_cast<const Message&, const Complex&, Message&>(&E::add, py::const_), py::arg("op1"),
             py::arg("cnst"), py::arg("res"))
        .def("add", py::overload_cast<const Message&, const Message&, Message&>(&E::add, py::const_), py::arg("op1"),
             py::arg("op2"), py::arg("res"))
        .def("add", py::overload_cast<const Iphertext&, const Iphertext&, Iphertext&>(&E::add, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("add", py::overload_cast<const Ciphertext&, const Complex&, Ciphertext&>(&E::add, py::const_),
             py::arg("op1"), py::arg("cnst"), py::arg("res"))
        .def("add", py::overload_cast<const Ciphertext&, const Message&, Ciphertext&>(&E::add, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("add", py::overload_cast<const Ciphertext&, const Plaintext&, Ciphertext&>(&E::add, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("add", py::overload_cast<const Ciphertext&, const Ciphertext&, Ciphertext&>(&E::add, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("sub", py::overload_cast<const Message&, const Complex&, Message&>(&E::sub, py::const_), py::arg("op1"),
             py::arg("cnst"), py::arg("res"))
        .def("sub", py::overload_cast<const Message&, const Message&, Message&>(&E::sub, py::const_), py::arg("op1"),
             py::arg("op2"), py::arg("res"))
        .def("sub", py::overload_cast<const Iphertext&, const Iphertext&, Iphertext&>(&E::sub, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("sub", py::overload_cast<const Ciphertext&, const Complex&, Ciphertext&>(&E::sub, py::const_),
             py::arg("op1"), py::arg("cnst"), py::arg("res"))
        .def("sub", py::overload_cast<const Ciphertext&, const Message&, Ciphertext&>(&E::sub, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("sub", py::overload_cast<const Ciphertext&, const Plaintext&, Ciphertext&>(&E::sub, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("sub", py::overload_cast<const Ciphertext&, const Ciphertext&, Ciphertext&>(&E::sub, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("mult", py::overload_cast<const Message&, const Complex&, Message&>(&E::mult, py::const_), py::arg("op1"),
             py::arg("cnst"), py::arg("res"))
        .def("mult", py::overload_cast<const Message&, const Message&, Message&>(&E::mult, py::const_), py::arg("op1"),
             py::arg("op2"), py::arg("res"))
        .def("mult", py::overload_cast<const Ciphertext&, const Complex&, Ciphertext&>(&E::mult, py::const_),
             py::arg("op1"), py::arg("cnst"), py::arg("res"))
        .def("mult", py::overload_cast<const Ciphertext&, const Message&, Ciphertext&>(&E::mult, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("mult", py::overload_cast<const Ciphertext&, const Plaintext&, Ciphertext&>(&E::mult, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("mult", py::overload_cast<const Ciphertext&, const Ciphertext&, Ciphertext&>(&E::mult, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("i_mult", py::overload_cast<const Message&, Message&>(&E::iMult, py::const_), py::arg("op"),
             py::arg("res"))
        .def("i_mult", py::overload_cast<const Ciphertext&, Ciphertext&>(&E::iMult, py::const_), py::arg("op"),
             py::arg("res"))
        .def("square", py::overload_cast<const Message&, Message&>(&E::square, py::const_), py::arg("op"),
             py::arg("res"))
        .def("square", py::overload_cast<const Ciphertext&, Ciphertext&>(&E::square, py::const_), py::arg("op"),
             py::arg("res"))
        // Rotation and conjugation.
        .def(
            "left_rotate",
            [](const E& e, const Message& op, u64 rotIdx, Message& res) {
                e.leftRotate(op, messageIndex(op, rotIdx), res);
            },
            py::arg("op"), py::arg("rot_idx"), py::arg("res"))
        .def(
            "left_rotate",
            [](const E& e, const Ciphertext& op, u64 rotIdx, Ciphertext& res) {
                // The mask comes from op, not from res, whose slot count before the call plays no
                // part.
                e.leftRotate(op, ciphertextIndex(op, rotIdx), res);
            },
            py::arg("op"), py::arg("rot_idx"), py::arg("res"))
        .def(
            "right_rotate",
            [](const E& e, const Message& op, u64 rotIdx, Message& res) {
                // Right rotation shares the left one's reduction and keeps its direction: with 8
                // slots, right by 11 is passed on as right by 3, not as left by 5.
                e.rightRotate(op, messageIndex(op, rotIdx), res);
            },
            py::arg("op"), py::arg("rot_idx"), py::arg("res"))
        .def(
            "right_rotate",
            [](const E& e, const Ciphertext& op, u64 rotIdx, Ciphertext& res) {
                e.rightRotate(op, ciphertextIndex(op, rotIdx), res);
            },
            py::arg("op"), py::arg("rot_idx"), py::arg("res"))
        .def("conjugate", py::overload_cast<const Message&, Message&>(&E::conjugate, py::const_), py::arg("op"),
             py::arg("res"))
        .def("conjugate", py::overload_cast<const Ciphertext&, Ciphertext&>(&E::conjugate, py::const_), py::arg("op"),
             py::arg("res"))
        .def("mult_without_rescale",
             py::overload_cast<const Ciphertext&, const Complex&, Ciphertext&>(&E::multWithoutRescale, py::const_),
             py::arg("op1"), py::arg("cnst"), py::arg("res"))
        .def("mult_without_rescale",
             py::overload_cast<const Ciphertext&, const Plaintext&, Ciphertext&>(&E::multWithoutRescale, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("mult_without_rescale",
             py::overload_cast<const Ciphertext&, const Ciphertext&, Ciphertext&>(&E::multWithoutRescale, py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("integer_mult", &E::integerMult, py::arg("op"), py::arg("cnst_integer"), py::arg("res"))
        .def(
            "rot_sum",
            [](const E& eval, const CiphertextRefs& op, const std::vector<u64>& rotIdx, Ciphertext& res) {
                // The caster's value, and with it the tuple, lives until this call returns, which
                // keeps every pointer in refs valid throughout. The rotation indices are passed on
                // without reduction, and their number is not compared with the number of
                // ciphertexts here. If res is also an item of op, both name the same C++ object,
                // because nothing was copied.
                eval.rotSum(op.refs, rotIdx, res);
            },
            py::arg("op"), py::arg("rot_idx"), py::arg("res"))
        .def("left_rotate_reduce",
             py::overload_cast<const Message&, u64, u64, Message&>(&E::leftRotateReduce, py::const_), py::arg("op"),
             py::arg("idx_interval"), py::arg("num_summation"), py::arg("ctxt_out"))
        .def("right_rotate_reduce",
             py::overload_cast<const Message&, u64, u64, Message&>(&E::rightRotateReduce, py::const_), py::arg("op"),
             py::arg("idx_interval"), py::arg("num_summation"), py::arg("ctxt_out"))
        .def("left_rotate_reduce",
             py::overload_cast<const Ciphertext&, u64, u64, Ciphertext&>(&E::leftRotateReduce, py::const_),
             py::arg("op"), py::arg("idx_interval"), py::arg("num_summation"), py::arg("ctxt_out"))
        .def("right_rotate_reduce",
             py::overload_cast<const Ciphertext&, u64, u64, Ciphertext&>(&E::rightRotateReduce, py::const_),
             py::arg("op"), py::arg("idx_interval"), py::arg("num_summation"), py::arg("ctxt_out"))
        .def("kill_imag", &E::killImag, py::arg("op"), py::arg("res"))
        // Level control, tensor and relinearization.
        .def("tensor", &E::tensor, py::arg("op1"), py::arg("op2"), py::arg("res"))
        .def("relinearize", &E::relinearize, py::arg("op"), py::arg("res"))
        .def("rescale", &E::rescale, py::arg("op"))
        .def("level_down", &E::levelDown, py::arg("op"), py::arg("target_level"), py::arg("res"))
        .def("level_down_one", &E::levelDownOne, py::arg("op"), py::arg("res"))
        // Bootstrapping.
        .def("bootstrap", py::overload_cast<const Ciphertext&, Ciphertext&, bool>(&E::bootstrap, py::const_),
             py::arg("op"), py::arg("res"), py::arg("is_complex") = false)
        .def("bootstrap", py::overload_cast<const Ciphertext&, Ciphertext&, Ciphertext&>(&E::bootstrap, py::const_),
             py::arg("op"), py::arg("res1"), py::arg("res2"))
        .def("bootstrap",
             py::overload_cast<const Ciphertext&, const Ciphertext&, Ciphertext&, Ciphertext&>(&E::bootstrap,
                                                                                               py::const_),
             py::arg("op1"), py::arg("op2"), py::arg("res1"), py::arg("res2"))
        .def("bootstrap_extended", &E::bootstrapExtended, py::arg("op"), py::arg("res"), py::arg("is_complex") = false)
        .def("min_level_for_bootstrap", &E::minLevelForBootstrap)
        .def("min_level_for_bootstrap_extended", &E::minLevelForBootstrapExtended);
    // Runs after the last def, when all the overloads exist. The list holds the evaluator's class
    // and the four operand classes, and py::type::of throws for a C++ type not yet registered, so
    // those classes must be bound earlier.
    quickenOverloads(cls, {cls, py::type::of<Ciphertext>(), py::type::of<Message>(), py::type::of<Plaintext>(),
                           py::type::of<Iphertext>()});
}

}  // namespace QeltaPy
