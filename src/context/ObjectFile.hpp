#pragma once

// The one file facility: every object file of the library is opened, written and read through here.
// Fields go through cereal's binary archives (raw little-endian bytes, no framing); short reads and
// writes raise cereal::Exception ("Failed to read n bytes from input stream! Read m" and the write twin).

#include <cereal/archives/binary.hpp>

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "Qelta/Context.hpp"
#include "Qelta/Message.hpp"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "object files are little-endian and are copied to and from memory as they are"
#endif

namespace Qelta::detail {

static_assert(sizeof(Complex) == 16, "a slot value is two doubles, real part first");

/// A file being loaded. Only regular files open: a FIFO would block the loader until a writer comes, a
/// device could stream without end, and a directory is no file.
class InputFile : public std::istream {
public:
    InputFile();
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    /// False when the path cannot be opened for reading or is not a regular file.
    bool open(const std::string& path);

private:
    std::unique_ptr<std::streambuf> buf_;
};

/// A file being saved. A regular file (or a path that names none yet) is written to a new temporary file
/// in the same directory, which commit() makes durable and renames over the path, so that the previous
/// file stays whole until the new one is, and a concurrent reader sees one or the other. Anything else (a
/// device such as /dev/full, a FIFO) is written directly, as it always was. Unbuffered: a short write
/// surfaces at its field. An OutputFile destroyed before its commit removes its temporary.
class OutputFile : public std::ostream {
public:
    OutputFile();
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    /// Which paths open() takes: any (a device or FIFO is written directly), or regular files only (and
    /// paths that name none yet), for files that must never stand in for a node of another kind.
    enum class Targets { Any, RegularOnly };
    /// False when the path cannot be opened for writing (also: its directory takes no new file, or the
    /// existing file is not writable); errno tells why. With Targets::RegularOnly an existing target that is
    /// not a regular file is refused (EISDIR for a directory, EINVAL otherwise), nothing opened.
    bool open(const std::string& path, Targets targets = Targets::Any);
    /// The bytes written so far reach the disk (fsync) and the temporary is closed.
    void sync();
    /// The synced temporary takes the path's name; the directory entry is durable only after
    /// syncDirectory(). Nothing to do for a file written directly.
    void place();
    /// sync(), place(), then syncDirectory() of the file's directory.
    void commit();
    /// The directory whose entry place() changes; empty for a file written directly.
    const std::string& directory() const { return directory_; }

private:
    void discard() noexcept;
    std::unique_ptr<std::streambuf> buf_;
    int fd_ = -1;
    std::string target_;     // the regular file the temporary replaces (symbolic links followed)
    std::string temporary_;  // empty when written directly
    std::string directory_;
    bool placed_ = false;
};

/// Writes `bytes` as the whole file at `path` through an OutputFile opened with Targets::RegularOnly and
/// committed. std::filesystem::filesystem_error naming the path and the failed step ("open", "write",
/// "fsync", "close", "rename") on failure; the previous file then stays as it was.
void saveRegularFile(const std::string& path, const std::string& bytes);

/// An object file written to memory instead (a pickle): the bytes a save writes, into a buffer of a size known
/// beforehand (countBytes). A write past its end is a short write, as on a full device.
class MemoryOutput : public std::ostream {
public:
    MemoryOutput(char* data, std::size_t size);
    ~MemoryOutput() override;
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;
    std::size_t written() const;

private:
    std::unique_ptr<std::streambuf> buf_;
};

/// The bytes `write` puts into a stream, counted without storing them.
template <class Write>
std::size_t countBytes(Write&& write);

/// An object file read from memory (a pickle), seekable like a file, so a load checks its counts against the
/// bytes left and fails with the same errors. The bytes are not copied and must outlive the stream.
class MemoryInput : public std::istream {
public:
    MemoryInput(const char* data, std::size_t size);
    ~MemoryInput() override;
    MemoryInput(const MemoryInput&) = delete;
    MemoryInput& operator=(const MemoryInput&) = delete;

private:
    std::unique_ptr<std::streambuf> buf_;
};

/// Makes the entries of a directory (a rename into it) durable. std::filesystem::filesystem_error on failure.
void syncDirectory(const std::string& directory);

/// The context file's form (the parameter block), as saveContextToFile writes it and makeContextFromFile reads it.
void writeContextForm(std::ostream& out, const Context& context);
Context readContextForm(std::istream& in);

/// Opens `path` for loading into `in`; false when InputFile::open is.
bool openForLoad(InputFile& in, const std::string& path);
/// Opens `path` for saving into `out`; false when OutputFile::open is.
bool openForSave(OutputFile& out, const std::string& path);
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
    /// the stream before anything is allocated: a file too short for its count fails with the short-read
    /// error of the first missing value. `values` is replaced only once every value is read.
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
    /// The count and values of `values` repeated `replicas` times, as if they were stored out.
    void writeValues(const std::vector<Complex>& values, std::size_t replicas);

private:
    std::ostream& out_;
    cereal::BinaryOutputArchive archive_;
};

class CountingBuf : public std::streambuf {
public:
    std::size_t count() const { return count_; }

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count_ += static_cast<std::size_t>(n);
        return n;
    }
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) ++count_;
        return traits_type::not_eof(ch);
    }

private:
    std::size_t count_ = 0;
};

template <class Write>
std::size_t countBytes(Write&& write) {
    CountingBuf counter;
    std::ostream out(&counter);
    write(out);
    return counter.count();
}

}  // namespace Qelta::detail
