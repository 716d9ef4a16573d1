#pragma once

// The rotation keys bootstrapping demands, apart from the evaluator so that their order can be checked.

#include <cstdint>
#include <vector>

namespace Qelta::detail {

/// One rotation key of the bootstrapping transform: its left index, asked of the key pack as the right
/// rotation by numFullSlots - leftIndex when `right` is set (the first step of every later stage).
struct BootstrapKeyDemand {
    std::uint64_t leftIndex;
    bool right;
};

/// The demands of a ring of 2^logDimension in the order they are made, each index once (0 never).
std::vector<BootstrapKeyDemand> bootstrapKeyDemands(std::uint64_t logDimension);

}  // namespace Qelta::detail
