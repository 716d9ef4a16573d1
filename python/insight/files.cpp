#include "files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "context/ObjectFile.hpp"

namespace QeltaPy::InsightFiles {

namespace {

const char* nodeKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return nullptr;
}

// OSError(errno, text, path), so that Python picks its subclass (IsADirectoryError, PermissionError, ...).
[[noreturn]] void raiseOSError(int error, const std::string& text, const std::string& path) {
    py::object e = py::handle(PyExc_OSError)(error, text, path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

// The whole of `data` replaces the file at `path` once it is on disk: a reader or a concurrent save sees
// the old file or one new one, never a mix. A symbolic link is followed and its target written; a
// directory, FIFO, device or socket is refused, never written or replaced.
void saveFile(const std::string& path, py::bytes data) {
    const std::string bytes = data;
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    std::string failedPath;
    int error = 0;
    {
        py::gil_scoped_release release;  // fsync may take long; other threads save meanwhile
        try {
            Qelta::detail::saveRegularFile(path, bytes);
        } catch (const std::filesystem::filesystem_error& e) {
            error = e.code().value();
            failedPath = e.path1().string();
        }
    }
    if (error == 0) return;
    // What the path leads to, when that is no regular file: also for a link into /proc/self/fd that names a
    // pipe, which the writer cannot follow to a path.
    if (const char* kind = nodeKind(path); kind != nullptr)
        raiseOSError(error == EISDIR ? EISDIR : EINVAL,
                     std::string("not a regular file (") + kind + "); nothing was written", path);
    raiseOSError(error, std::strerror(error), failedPath.empty() ? path : failedPath);
}

}  // namespace

void addToModule(py::module_& m) { m.def("save_file", &saveFile, py::arg("path"), py::arg("data")); }

}  // namespace QeltaPy::InsightFiles
