#pragma once

#include <cstdint>

namespace vorn {

// A peer's number within a room; 0 never names a peer.
using PeerId = uint32_t;

}  // namespace vorn
