#pragma once

// The one file facility: every object file of the library is opened, written and read through here.
// Fields go through cereal's binary archives (raw little-endian bytes, no framing); short reads and
// writes raise cereal::Exception ("Failed to read n bytes from input stream! Read m" and the write twin).

#include <cereal/archives/binary.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Qelta/Message.hpp"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "object files are little-endian and are copied to and from memory as they are"
#endif

namespace Qelta::detail {

static_assert(sizeof(Complex) == 16, "a slot value is two doubles, real part first");

/// Opens an existing regular file for binary reading. False when it cannot be opened or is a directory.
bool openForLoad(std::ifstream& in, const std::string& path);
/// Opens (creates or truncates) for binary writing, unbuffered so that a short write surfaces at its field.
bool openForSave(std::ofstream& out, const std::string& path);
/// std::logic_error: tag + " " + path + " File open error."
[[noreturn]] void throwOpenError(const char* tag, const std::string& path);

/// Reads fields in file order. Each field is one block read of exactly its width.
class Reader {
public:
    explicit Reader(std::istream& in) : in_(in), archive_(in) {}
    /// A field that ends early keeps its old value (the archive would leave part of the new bytes in it).
    template <class T>
    void operator()(T& value) {
        T incoming{};
        archive_(incoming);
        value = incoming;
    }
    /// A sequence: its 64-bit count, then the values. The count is checked against the bytes left in
    /// the stream before anything is resized: a file too short for its count fails with the short-read
    /// error of the first missing value and leaves `values` as it was.
    void readValues(std::vector<Complex>& values);

private:
    std::istream& in_;
    cereal::BinaryInputArchive archive_;
};

/// Writes fields in layout order.
class Writer {
public:
    explicit Writer(std::ostream& out) : out_(out), archive_(out) {}
    template <class T>
    void operator()(const T& value) {
        archive_(value);
    }
    /// A sequence: its 64-bit count, then the values in one block (same bytes and errors as field by field).
    void writeValues(const std::vector<Complex>& values);

private:
    std::ostream& out_;
    cereal::BinaryOutputArchive archive_;
};

}  // namespace Qelta::detail
