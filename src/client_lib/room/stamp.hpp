// Stamping the own peer id into the voice datagrams a room sends: an encoder made
// before the peer id was known writes sender 0, which the room replaces; a datagram
// that names another sender is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/result.hpp"

namespace vorn {

struct StampError {
    PeerId claimed = 0;
    PeerId own = 0;
    // "datagram claims sender 6, but own peer id is 5"
    std::string to_string() const;
};

// Length of the stream-id prefix a datagram starts with: 1, 2, 4 or 8 bytes by the top
// two bits of its first byte.
inline size_t stream_id_prefix_len(uint8_t first) noexcept { return size_t{1} << (first >> 6); }

// With own peer id 0 the bytes pass unchanged. Otherwise the media header after the
// prefix is read: sender 0 is rewritten as `own` (the datagram may grow), sender `own`
// passes, another sender is refused. Datagrams whose header cannot be read, socket
// datagrams and unknown types pass unchanged.
Result<std::vector<uint8_t>, StampError> stamp_own_datagram(std::vector<uint8_t> bytes, PeerId own);

}  // namespace vorn
