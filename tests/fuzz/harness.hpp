#pragma once

// Shared pieces of the loader fuzz targets. Each target writes the fuzzer's bytes into a scratch file,
// hands the path to one loader, and accepts exactly two outcomes: success, or one of the loader's
// documented errors (its kind and its exact text). Anything else aborts, and libFuzzer keeps the input.

#include <cereal/details/helpers.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unistd.h>
#include <vector>

namespace QeltaFuzz {

/// Prints what went wrong and aborts, which libFuzzer reports as a crash with the offending input.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "\n*** qelta fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

/// A per-process scratch directory, removed again at exit. In memory where the machine offers it: every
/// input goes through a file, and a disk-backed one makes the fuzzer several times slower.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
        std::string pattern = base + "/qelta-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) fail("cannot create a scratch directory under " + pattern);
        static std::string removeAtExit;
        removeAtExit = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removeAtExit, ec);
        });
        return pattern;
    }();
    return dir;
}

inline void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write " + path);
    if (size != 0 && std::fwrite(data, 1, size, f) != size) fail("short write to " + path);
    std::fclose(f);
}

inline std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The kinds a loader may throw; the check is on the exact dynamic type, not on a base class.
enum class Kind { Logic, InvalidArgument, Archive };

inline const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Logic: return "std::logic_error";
        case Kind::InvalidArgument: return "std::invalid_argument";
        case Kind::Archive: return "cereal::Exception";
    }
    return "?";
}

inline bool isKind(const std::exception& e, Kind kind) {
    switch (kind) {
        case Kind::Logic: return typeid(e) == typeid(std::logic_error);
        case Kind::InvalidArgument: return typeid(e) == typeid(std::invalid_argument);
        case Kind::Archive: return typeid(e) == typeid(cereal::Exception);
    }
    return false;
}

struct Documented {
    Kind kind;
    std::string text;
};

/// "Failed to read n bytes from input stream! Read m" with m < n and n a field width of the object files.
inline bool isShortRead(const std::exception& e) {
    if (!isKind(e, Kind::Archive)) return false;
    unsigned long want = 0, got = 0;
    char tail = 0;
    if (std::sscanf(e.what(), "Failed to read %lu bytes from input stream! Read %lu%c", &want, &got, &tail) != 2)
        return false;
    const std::string canonical =
        "Failed to read " + std::to_string(want) + " bytes from input stream! Read " + std::to_string(got);
    return canonical == e.what() && got < want && (want == 1 || want == 4 || want == 8);
}

/// The parameter-block check: a logic error naming the first value that differs.
inline const std::vector<Documented>& parameterErrors() {
    static const std::vector<Documented> errors = {
        {Kind::Logic, "[Parameter] different parameter preset"},
        {Kind::Logic, "[Parameter] different dimension"},
        {Kind::Logic, "[Parameter] different encryption level"},
        {Kind::Logic, "[Parameter] different gadget rank"},
        {Kind::Logic, "[Parameter] different base prime size"},
        {Kind::Logic, "[Parameter] different temporary prime size"},
        {Kind::Logic, "[Parameter] different quantization prime size"},
        {Kind::Logic, "[Parameter] different chain length"},
    };
    return errors;
}

inline bool isParameterError(const std::exception& e) {
    for (const Documented& d : parameterErrors())
        if (isKind(e, d.kind) && d.text == e.what()) return true;
    return false;
}

/// Runs `load`; returns the text of a documented error, or "" on success. Aborts on anything else.
/// A short read and a parameter mismatch are documented for every loader; `extra` adds the loader's own.
inline std::string expectDocumented(const std::function<void()>& load, std::initializer_list<Documented> extra,
                                    bool parameterBlock = true) {
    try {
        load();
        return "";
    } catch (const std::exception& e) {
        if (isShortRead(e)) return e.what();
        if (parameterBlock && isParameterError(e)) return e.what();
        for (const Documented& d : extra)
            if (isKind(e, d.kind) && d.text == e.what()) return e.what();
        fail(std::string("undocumented error ") + typeid(e).name() + ": " + e.what());
    } catch (...) {
        fail("an exception that is not a std::exception");
    }
}

/// For operations on a loaded object: any std::exception of the given kinds passes (their texts are
/// the object's own refusals, not the loader's); bad_alloc and anything else abort.
inline void expectNoCrash(const std::function<void()>& use, std::initializer_list<Kind> kinds) {
    try {
        use();
    } catch (const std::exception& e) {
        for (Kind kind : kinds)
            if (isKind(e, kind)) return;
        fail(std::string("unexpected error after a successful load ") + typeid(e).name() + ": " + e.what());
    }
}

}  // namespace QeltaFuzz
