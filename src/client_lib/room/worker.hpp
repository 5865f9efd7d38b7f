// The worker of one room session: waits at the same time for session events and for
// application commands, sends calls, turns server events into JSON for the downstream,
// and sorts incoming datagrams. It returns only with the error that ended the session.
#pragma once

#include <asio.hpp>

#include <memory>
#include <span>
#include <vector>

#include "client_lib/connection_pool/session.hpp"
#include "client_lib/room/filter.hpp"
#include "client_lib/room/room.hpp"
#include "common/datagram.hpp"
#include "common/position.hpp"
#include "common/quic/signal.hpp"

namespace vorn {

// The channels reported for an incoming voice datagram: where the own positions hear
// the sender, or, when that is empty, every channel the datagram names.
ChannelMask media_channel_mask(std::span<const Position> sender, std::span<const Position> own) noexcept;

// Length of the stream-id prefix of a datagram (a QUIC variable-length integer: 1, 2,
// 4 or 8 bytes by the top two bits of the first byte); 0 for empty input.
size_t datagram_prefix_length(std::span<const uint8_t> bytes) noexcept;

class Worker {
public:
    // `wake` is the runner's signal, which the command queue also notifies.
    Worker(std::weak_ptr<Room> room, std::shared_ptr<CommandQueue> commands, std::shared_ptr<quic::Signal> wake,
           Session session);
    ~Worker();

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Serves the session until it ends; the session's connection is closed on return.
    asio::awaitable<RoomError> run();

private:
    // What run() does with one command or event: nothing, or the error that ends it.
    asio::awaitable<std::optional<RoomError>> on_command(RoomMessage message);
    asio::awaitable<std::optional<RoomError>> on_event(std::optional<WebTransportEvent> event);
    std::optional<RoomError> on_rpc(std::span<const uint8_t> bytes);
    std::optional<RoomError> on_datagram(std::vector<uint8_t> bytes);
    // Peer sockets: an incoming socket stream, and one socket datagram (its header and
    // the payload after it). Both are dropped until peer sockets are served.
    void on_socket_stream(IncomingUniStream stream);
    void on_socket_datagram(const std::shared_ptr<Room>& room, const SocketHeader& header,
                            std::span<const uint8_t> payload);

    struct Pump;

    std::weak_ptr<Room> room_;
    std::shared_ptr<CommandQueue> commands_;
    std::shared_ptr<quic::Signal> wake_;
    std::shared_ptr<SessionWriter> writer_;
    std::shared_ptr<Pump> pump_;
    RoomFilter filter_;
};

}  // namespace vorn
