#include "context/ObjectFile.hpp"

#include <filesystem>
#include <stdexcept>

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
}  // namespace

bool openForLoad(std::ifstream& in, const std::string& path) {
    // The system would see the path only up to an embedded NUL, which names another file.
    if (path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    // Opening a directory for reading succeeds on POSIX; it must count as an open failure.
    if (std::filesystem::is_directory(path, ec)) return false;
    in.open(path, std::ios::in | std::ios::binary);
    return in.is_open();
}

bool openForSave(std::ofstream& out, const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;  // as for loading: it would name another file
    out.rdbuf()->pubsetbuf(nullptr, 0);
    out.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    return out.is_open();
}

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
        values.resize(count);
        const std::streamsize want = static_cast<std::streamsize>(count * sizeof(Complex));
        const std::streamsize got = buf.sgetn(reinterpret_cast<char*>(values.data()), want);
        if (got != want) throwShortRead(static_cast<std::size_t>(got) % kFieldWidth);  // shrank meanwhile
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

void Writer::writeValues(const std::vector<Complex>& values) {
    const std::uint64_t count = values.size();
    archive_(count);
    const std::streamsize want = static_cast<std::streamsize>(count * sizeof(Complex));
    const std::streamsize put = out_.rdbuf()->sputn(reinterpret_cast<const char*>(values.data()), want);
    if (put != want)
        throw cereal::Exception("Failed to write " + std::to_string(kFieldWidth) + " bytes to output stream! Wrote " +
                                std::to_string(static_cast<std::size_t>(put) % kFieldWidth));
}

}  // namespace Qelta::detail
