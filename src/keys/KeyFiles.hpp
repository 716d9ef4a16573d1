#pragma once

// Writing key files into an OutputFile that the caller commits: a key directory is saved by staging every
// file first and placing them together.

#include <cstdint>
#include <string>

#include "Qelta/Context.hpp"
#include "context/ObjectFile.hpp"

namespace Qelta::detail {

/// Opens `out` on `path` (else the saver's open error) and writes the 64-byte encryption key file.
void writeEncryptionKeyFile(OutputFile& out, const std::string& path, const Context& context);
/// Opens `out` on `path` (else the saver's open error) and writes the 73-byte evaluation key file.
void writeEvaluationKeyFile(OutputFile& out, const std::string& path, const Context& context, char keyType,
                            std::uint64_t index);

}  // namespace Qelta::detail
