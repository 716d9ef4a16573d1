#include "context/ObjectFile.hpp"

#include "context/FileSystemError.hpp"

#if defined(__GLIBCXX__)
#include <ext/stdio_filebuf.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Qelta::detail {

namespace {
constexpr std::size_t kFieldWidth = 8;  // a value is two 8-byte fields

[[noreturn]] void throwShortRead(std::size_t bytesLeftOfField) {
    throw cereal::Exception("Failed to read " + std::to_string(kFieldWidth) + " bytes from input stream! Read " +
                            std::to_string(bytesLeftOfField));
}

// Bytes between the read position and the end, or -1 when the stream cannot tell (not seekable).
std::streamoff bytesLeft(std::streambuf& buf) {
    const std::streamoff here = buf.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here < 0) return -1;
    const std::streamoff end = buf.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    buf.pubseekoff(here, std::ios_base::beg, std::ios_base::in);
    if (end < here) return -1;
    return end - here;
}

// The buffer a load reads its values into before they replace the object's; kept for the next load on the
// thread unless it is large.
std::vector<Complex>& spareValues() {
    thread_local std::vector<Complex> spare;
    return spare;
}

struct SpareLimit {
    static constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
    std::vector<Complex>& spare;
    ~SpareLimit() {
        if (spare.capacity() * sizeof(Complex) > kKeptBytes) std::vector<Complex>().swap(spare);
    }
};

// The system would see a path only up to an embedded NUL, which names another file.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

[[noreturn]] void throwSystem(const char* operation, const std::string& path, int error) {
    throwFileSystemError(operation, path, std::error_code(error, std::generic_category()));
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Unbuffered writes to a descriptor: sputn returns the bytes the system took, so a full device or a
// file-size limit shows as the short write of the field that did not fit.
class DescriptorBuf : public std::streambuf {
public:
    explicit DescriptorBuf(int fd) : fd_(fd) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            const ssize_t n = ::write(fd_, data + done, static_cast<std::size_t>(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += n;
        }
        return done;
    }
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }

private:
    int fd_;
};

#if !defined(__GLIBCXX__)
// Buffered reads from a descriptor it owns, with the seeks a load needs, where libstdc++'s stdio_filebuf is
// not there (the portable wheels' libc++). Reads larger than the buffer go straight into the caller's memory.
class DescriptorInputBuf : public std::streambuf {
public:
    explicit DescriptorInputBuf(int fd) : fd_(fd), buffer_(BUFSIZ) {}
    ~DescriptorInputBuf() override { ::close(fd_); }

protected:
    int_type underflow() override {
        if (gptr() == egptr()) {
            const std::streamsize n = readSome(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
            if (n <= 0) return traits_type::eof();
            setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
        }
        return traits_type::to_int_type(*gptr());
    }
    std::streamsize xsgetn(char* data, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            const std::streamsize buffered = std::min<std::streamsize>(egptr() - gptr(), count - done);
            if (buffered > 0) {
                std::memcpy(data + done, gptr(), static_cast<std::size_t>(buffered));
                setg(eback(), gptr() + buffered, egptr());
                done += buffered;
            } else if (count - done >= static_cast<std::streamsize>(buffer_.size())) {
                const std::streamsize n = readSome(data + done, count - done);
                if (n <= 0) break;
                done += n;
            } else if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
                break;
            }
        }
        return done;
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        const off_type buffered = egptr() - gptr();  // read from the descriptor, not yet by the caller
        if (dir == std::ios_base::cur && off == 0) {
            const off_t at = ::lseek(fd_, 0, SEEK_CUR);
            return at < 0 ? pos_type(off_type(-1)) : pos_type(at - buffered);
        }
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        const off_t at = ::lseek(fd_, static_cast<off_t>(dir == std::ios_base::cur ? off - buffered : off), whence);
        if (at < 0) return pos_type(off_type(-1));
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        return pos_type(at);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    std::streamsize readSome(char* data, std::streamsize count) {
        for (;;) {
            const ssize_t n = ::read(fd_, data, static_cast<std::size_t>(count));
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    int fd_;
    std::vector<char> buffer_;
};
#endif

// Writes into a fixed span; what does not fit is not taken. No put area: the position is kept here, so a
// single write of more than 2 GiB needs no int-sized step.
class SpanOutputBuf : public std::streambuf {
public:
    SpanOutputBuf(char* data, std::size_t size) : begin_(data), at_(data), end_(data + size) {}
    std::size_t written() const { return static_cast<std::size_t>(at_ - begin_); }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const auto n = std::min(static_cast<std::size_t>(std::max<std::streamsize>(count, 0)),
                                static_cast<std::size_t>(end_ - at_));
        if (n > 0) std::memcpy(at_, data, n);
        at_ += n;
        return static_cast<std::streamsize>(n);
    }
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }

private:
    char* begin_;
    char* at_;
    char* end_;
};

// A get area over the whole span, with the seeks a file has.
class SpanInputBuf : public std::streambuf {
public:
    SpanInputBuf(const char* data, std::size_t size) {
        char* begin = const_cast<char*>(data);  // the get area is only read
        setg(begin, begin, begin + size);
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        const off_type size = egptr() - eback();
        const off_type from = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : size;
        if (off < -from || off > size - from) return pos_type(off_type(-1));
        setg(eback(), eback() + from + off, egptr());
        return pos_type(from + off);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
};

// A name no other save uses: the process, a counter, and the clock against a reused process id.
std::string temporaryName(const std::string& directory, const std::string& target) {
    static std::atomic<unsigned> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::string base = target.substr(target.rfind('/') + 1);
    base.resize(std::min<std::size_t>(base.size(), 200));  // the suffix must not push the name past its limit
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%09ld.tmp", static_cast<long>(::getpid()), counter++,
                  static_cast<long>(now.tv_nsec));
    return directory + "/." + base + suffix;
}
}  // namespace

InputFile::InputFile() : std::istream(nullptr) {}
InputFile::~InputFile() = default;

bool InputFile::open(const std::string& path) {
    if (hasNul(path)) return false;
    // Not even opened unless regular (opening some devices acts on them); checked again on the descriptor,
    // in case the path changed in between. O_NONBLOCK: opening a FIFO that appeared meanwhile must not wait.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        return false;
    }
#if defined(__GLIBCXX__)
    auto buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary, BUFSIZ);
    if (!buf->is_open()) {
        ::close(fd);
        return false;
    }
#else
    auto buf = std::make_unique<DescriptorInputBuf>(fd);
#endif
    buf_ = std::move(buf);  // closes the descriptor when the file goes
    rdbuf(buf_.get());
    return true;
}

OutputFile::OutputFile() : std::ostream(nullptr) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty() && !placed_) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool OutputFile::open(const std::string& path, Targets targets) {
    if (hasNul(path)) {
        errno = EINVAL;
        return false;
    }
    // Follow symbolic links to the file that is replaced, so that a link stays a link.
    std::string target = path;
    struct stat st {};
    bool exists = false, direct = path.empty() || path.back() == '/';  // names no file: the open fails as before
    for (int hops = 0; !direct; ++hops) {
        if (::lstat(target.c_str(), &st) != 0) {
            direct = errno != ENOENT;  // the direct open then fails as it always did
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            direct = !S_ISREG(st.st_mode);
            if (direct && targets == Targets::RegularOnly) {
                errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
                return false;
            }
            break;
        }
        char link[4096];
        const ssize_t n = ::readlink(target.c_str(), link, sizeof link);
        if (hops == 40 || n <= 0 || static_cast<std::size_t>(n) == sizeof link) {
            direct = true;  // a loop or an unreadable link: the direct open reports it
            break;
        }
        const std::string to(link, static_cast<std::size_t>(n));
        target = to.front() == '/' ? to : directoryOf(target) + "/" + to;
    }
    if (direct && targets == Targets::RegularOnly) {
        // Only a path that names no file could be opened directly here; anything else would be written in
        // place. The open without O_CREAT fails with the reason (ENOENT, ELOOP, ENOTDIR, EACCES, ...).
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            errno = EINVAL;
        }
        return false;
    }
    if (direct) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd_ < 0) return false;
    } else {
        // A file we may not write stays refused, as when it was opened in place.
        if (exists && ::access(target.c_str(), W_OK) != 0) return false;
        const std::string directory = directoryOf(target);
        for (int attempt = 0; fd_ < 0; ++attempt) {
            temporary_ = temporaryName(directory, target);
            fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
            if (fd_ < 0 && (errno != EEXIST || attempt == 100)) {
                temporary_.clear();
                return false;
            }
        }
        if (exists) {  // the new file keeps the old one's owner (where we may set it) and permissions
            if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd_, st.st_uid, st.st_gid) != 0) {
                // not ours to give away: the new file stays ours
            }
            ::fchmod(fd_, st.st_mode & 07777);
        }
        target_ = target;
        directory_ = directory;
    }
    buf_ = std::make_unique<DescriptorBuf>(fd_);
    rdbuf(buf_.get());
    return true;
}

void OutputFile::sync() {
    if (temporary_.empty() || fd_ < 0) return;
    if (::fsync(fd_) != 0) {
        const int error = errno;
        discard();
        throwSystem("fsync", target_, error);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        discard();
        throwSystem("close", target_, error);
    }
}

void OutputFile::place() {
    if (temporary_.empty() || placed_) return;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        discard();
        throwSystem("rename", target_, error);
    }
    placed_ = true;
}

void OutputFile::commit() {
    sync();
    place();
    if (!directory_.empty()) syncDirectory(directory_);
}

void saveRegularFile(const std::string& path, const std::string& bytes) {
    OutputFile out;
    if (!out.open(path, OutputFile::Targets::RegularOnly)) throwSystem("open", path, errno);
    const std::streamsize want = static_cast<std::streamsize>(bytes.size());
    errno = 0;
    if (out.rdbuf()->sputn(bytes.data(), want) != want) throwSystem("write", path, errno != 0 ? errno : ENOSPC);
    out.commit();
}

MemoryOutput::MemoryOutput(char* data, std::size_t size)
    : std::ostream(nullptr), buf_(std::make_unique<SpanOutputBuf>(data, size)) {
    rdbuf(buf_.get());
}
MemoryOutput::~MemoryOutput() = default;
std::size_t MemoryOutput::written() const { return static_cast<const SpanOutputBuf&>(*buf_).written(); }

MemoryInput::MemoryInput(const char* data, std::size_t size)
    : std::istream(nullptr), buf_(std::make_unique<SpanInputBuf>(data, size)) {
    rdbuf(buf_.get());
}
MemoryInput::~MemoryInput() = default;

void syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwSystem("fsync", directory, errno);
    // EINVAL: a file system that cannot sync a directory (its renames are as durable as it makes them).
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0 && error != EINVAL) throwSystem("fsync", directory, error);
}

bool openForLoad(InputFile& in, const std::string& path) { return in.open(path); }

bool openForSave(OutputFile& out, const std::string& path) { return out.open(path); }

void throwOpenError(const char* tag, const std::string& path) {
    throw std::logic_error(std::string(tag) + " " + path + " File open error.");
}

void Reader::readValues(std::vector<Complex>& values) {
    std::uint64_t count = 0;
    archive_(count);
    std::streambuf& buf = *in_.rdbuf();
    const std::streamoff left = bytesLeft(buf);
    if (left >= 0) {
        const std::uint64_t avail = static_cast<std::uint64_t>(left);
        if (count > avail / sizeof(Complex)) throwShortRead(avail % kFieldWidth);
        // Read beside `values`, into the buffer the previous load left (of the same size, most of the time:
        // nothing to allocate or zero), then swap: the old values become the next load's buffer.
        std::vector<Complex>& incoming = spareValues();
        const SpareLimit limit{incoming};
        incoming.resize(count);
        const std::streamsize want = static_cast<std::streamsize>(count * sizeof(Complex));
        const std::streamsize got = buf.sgetn(reinterpret_cast<char*>(incoming.data()), want);
        if (got != want) throwShortRead(static_cast<std::size_t>(got) % kFieldWidth);  // shrank meanwhile
        values.swap(incoming);
        return;
    }
    // Not seekable: read in bounded chunks so a hostile count cannot make us allocate ahead of the data.
    std::vector<Complex> incoming;
    constexpr std::uint64_t kChunk = 1 << 16;
    while (incoming.size() < count) {
        const std::uint64_t n = std::min<std::uint64_t>(kChunk, count - incoming.size());
        const std::size_t start = incoming.size();
        incoming.resize(start + n);
        const std::streamsize want = static_cast<std::streamsize>(n * sizeof(Complex));
        const std::streamsize got = buf.sgetn(reinterpret_cast<char*>(incoming.data() + start), want);
        if (got != want) throwShortRead(static_cast<std::size_t>(got) % kFieldWidth);
    }
    values.swap(incoming);
}

void Writer::writeValues(const std::vector<Complex>& values) { writeValues(values, 1); }

void Writer::writeValues(const std::vector<Complex>& values, std::size_t replicas) {
    const std::uint64_t count = values.size() * replicas;
    archive_(count);
    // Every replica is a whole number of fields, so the bytes of a short write modulo the field width are
    // those of the replica it stopped in.
    const std::streamsize want = static_cast<std::streamsize>(values.size() * sizeof(Complex));
    for (std::size_t r = 0; r < replicas; ++r) {
        const std::streamsize put = out_.rdbuf()->sputn(reinterpret_cast<const char*>(values.data()), want);
        if (put != want)
            throw cereal::Exception("Failed to write " + std::to_string(kFieldWidth) +
                                    " bytes to output stream! Wrote " +
                                    std::to_string(static_cast<std::size_t>(put) % kFieldWidth));
    }
}

}  // namespace Qelta::detail
