/*
 * Rewrites the sender peer id in the header of an outgoing datagram. The stream-id prefix is
 * copied, the header is re-serialized with the own id, and the bytes after the old header are
 * appended.
 */
#include "client_lib/room/stamp.hpp"

#include <span>

#include "common/codec.hpp"
#include "common/datagram.hpp"

namespace vorn {

std::string StampError::to_string() const {
    return "datagram claims sender " + std::to_string(claimed) + ", but own peer id is " + std::to_string(own);
}

Result<std::vector<uint8_t>, StampError> stamp_own_datagram(std::vector<uint8_t> bytes, PeerId own) {
    // Empty input and own id 0 pass through untouched. So do short buffers, unreadable headers and
    // failed serialization.
    if (own == 0 || bytes.empty()) return bytes;
    const size_t prefix = stream_id_prefix_len(bytes[0]);
    if (bytes.size() < prefix) return bytes;

    msgpack::Reader reader(std::span<const uint8_t>(bytes).subspan(prefix));
    auto header = deserialize_datagram_header(reader);
    if (!header) return bytes;
    const MediaHeader* media = header->media();
    if (!media) return bytes;  // socket and unknown types
    if (media->peer_id == own) return bytes;
    if (media->peer_id != 0) return err(StampError{media->peer_id, own});

    DatagramHeader stamped = *header;
    if (auto* m = std::get_if<DatagramHeader::MediaOnly>(&stamped.v)) m->media.peer_id = own;
    if (auto* a = std::get_if<DatagramHeader::Audio>(&stamped.v)) a->media.peer_id = own;
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix));
    if (!serialize_datagram_header(stamped, out)) return bytes;
    // reader.position() counts from the end of the prefix, so adding prefix gives the offset of
    // the payload in bytes.
    const size_t rest = prefix + reader.position();
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(rest), bytes.end());
    return out;
}

}  // namespace vorn
