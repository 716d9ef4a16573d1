#pragma once

// The library's file system errors, with one message on every standard library: libstdc++'s form,
// "filesystem error: <operation>: <reason> [<path>]" (libc++ would quote the path).

#include <filesystem>
#include <string>
#include <system_error>

namespace Qelta::detail {

#if defined(__GLIBCXX__)
[[noreturn]] inline void throwFileSystemError(const char* operation, const std::string& path, std::error_code ec) {
    throw std::filesystem::filesystem_error(operation, path, ec);
}
#else
class FileSystemError : public std::filesystem::filesystem_error {
public:
    FileSystemError(const char* operation, const std::string& path, std::error_code ec)
        : std::filesystem::filesystem_error(operation, path, ec),
          message_("filesystem error: " + std::string(operation) + ": " + ec.message() +
                   (path.empty() ? std::string() : " [" + path + "]")) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] inline void throwFileSystemError(const char* operation, const std::string& path, std::error_code ec) {
    throw FileSystemError(operation, path, ec);
}
#endif

}  // namespace Qelta::detail
