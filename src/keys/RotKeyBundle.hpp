#pragma once

// The rotation-key bundle as a sequence of generation calls, apart from the generator so that the
// exact call order can be checked on its own.

#include <cstdint>
#include <functional>

namespace Qelta::detail {

/// Calls genLeft(k) / genRight(k) in bundle order for a context of `logDimension` (logDimension >= 1):
/// the powers of two and their complements, then, when `bootstrapReady`, the keys of the
/// bootstrapping transform stages that these do not already cover. An exception from a call ends it.
void forEachBundleKey(std::uint64_t logDimension, bool bootstrapReady,
                      const std::function<void(std::uint64_t)>& genLeft,
                      const std::function<void(std::uint64_t)>& genRight);

}  // namespace Qelta::detail
