// Where a room's events go: status changes, server events as JSON text, voice
// datagrams and socket payloads. The Python surface implements it (queues for the
// three streams); each call runs synchronously on the pool's runtime thread and must
// not block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/room/room.hpp"
#include "common/ids.hpp"
#include "common/position.hpp"

namespace vorn {

class Downstream {
public:
    virtual ~Downstream() = default;

    // A change of the room's status with its message ("initial connect", a failure's
    // text, or empty when joined).
    virtual void emit_room_status(const std::shared_ptr<Room>& room, RoomStatus status, const std::string& message) = 0;
    // One server event as compact JSON text.
    virtual void emit_rpc(const std::shared_ptr<Room>& room, std::string json) = 0;
    // One voice datagram of another peer: sender, ssrc id (0 when the datagram carries
    // none), the channels on which it is heard, and the whole datagram bytes.
    virtual void emit_media(const std::shared_ptr<Room>& room, PeerId sender, uint32_t ssrc_id, ChannelMask mask,
                            std::vector<uint8_t> bytes) = 0;
    // One payload received on a peer socket.
    virtual void emit_socket(const std::shared_ptr<Socket>& socket, std::vector<uint8_t> payload) = 0;
};

}  // namespace vorn
