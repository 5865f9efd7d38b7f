// Rooms: the room handler of vorn-server. It admits a session into a room when its
// hello carries a room token it can verify, keeps the room's peers, turns their calls
// into events for the others, and relays their voice datagrams.
//
// Admission: the token's signature must verify against a trusted key (by the header's
// key id), its audience must name the room server ("sfu"), "exp" and "nbf" must hold
// within the leeway, and the room must be allowed by "rid": the hello's room_id when
// given (it must be one of the token's rooms), else the token's only room. A refused
// hello is answered Rejected with a readable reason.
//
// Events (MessagePack maps {name: body} on the room stream):
//   Joined            {own_peer_id, room_id, customer}                  to the newcomer
//   PeerJoined        {peer_id, user_id, [user_data: bin], [tags]}      newcomer <-> others
//   PeerChanged       {peer_id, [user_data: bin], [tags], [parameters]} to the others
//   PeerLeft          {peer_id}                                         to the others
//   MessageReceived   {sender_peer_id, message: bin}                    to the addressees
//   Pong              {id}                                              to the caller
//   NewReconnectToken {token}                                           before "exp"
//   CallRejected      {call, message}                                   a call over a limit
//
// Datagrams: a media datagram (media-only, audio, or an unknown type with a media
// header) whose sender peer id is the session's own is sent to every other peer of the
// room that listens to one of the channels its positions name (no position: channel
// 0). A receiver listens per sender through its channel masks: the mask set for that
// sender, else the one set for peer 0, else every channel. The HTTP/3 datagram prefix
// (the session's quarter stream id) is rewritten for each receiver. A socket datagram
// goes to the peer its address names, with that peer id replaced by the sender's (port
// and reply flag kept). Socket streams (unidirectional streams opening with a socket
// hello) are passed on the same way, on a stream the server opens towards the
// addressed peer; a stream for a peer that is not in the room is stopped.
//
// Everything runs on the endpoint's executor.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/datagram.hpp"
#include "common/token.hpp"
#include "server/room_handler.hpp"

namespace vorn::server {

struct RoomLimits {
    size_t max_peers_per_room = 64;
    // A SendMessage payload, in bytes (as packed by the client).
    size_t max_message_bytes = 64 * 1024;
    // A peer's user data, in bytes, in the hello or a ChangeSelf call.
    size_t max_user_data_bytes = 16 * 1024;
};

struct RoomsConfig {
    // Keys whose room tokens are accepted, by key id.
    KeySet trusted_keys;
    // Signs reconnect tokens; its key is trusted as well.
    std::shared_ptr<const AccessKey> signing_key;
    TimeDelta leeway = TimeDelta::seconds(5);
    // Lifetime of a reconnect token, and how long before a token's "exp" its
    // successor is sent (at most half of the time the token has left).
    std::chrono::seconds reconnect_token_lifetime{3600};
    std::chrono::seconds reconnect_token_lead{60};
    RoomLimits limits;
    // The current time for token checks; the system clock when empty.
    std::function<UtcTime()> clock;
};

// Why a hello is refused: readable, never quoting the token.
Result<Token, std::string> verify_room_token(const std::string& token, const KeySet& keys, TimeDelta leeway,
                                             UtcTime now);

class RoomsHandler : public RoomHandler, public std::enable_shared_from_this<RoomsHandler> {
public:
    explicit RoomsHandler(RoomsConfig config);

    asio::awaitable<RoomAdmission> on_hello(std::shared_ptr<Session> session, BidiHello hello) override;
    void on_datagram(const std::shared_ptr<Session>& session, std::vector<uint8_t> datagram) override;
    void on_session_closed(const std::shared_ptr<Session>& session) override;
    // A socket stream: passed on to the peer its hello names, on a stream the server
    // opens towards that peer, with the hello's peer id replaced by the sender's.
    asio::awaitable<void> on_uni_stream(std::shared_ptr<Session> session, IncomingStream stream) override;

    // Peers in `room` now (0 when the room does not exist).
    size_t peer_count(const std::string& room) const;

    struct Peer;

private:
    struct Room {
        std::map<PeerId, std::shared_ptr<Peer>> peers;
    };

    UtcTime now() const;
    PeerId new_peer_id(const Room& room) const;
    // Queues `event` for `peer`; its writer sends queued events in order.
    static void post(Peer& peer, const msgpack::Value& event);
    void post_to_others(const Peer& from, const msgpack::Value& event);

    asio::awaitable<void> serve(std::shared_ptr<Peer> peer, std::shared_ptr<RoomStream> stream);
    static asio::awaitable<void> write_events(std::shared_ptr<Peer> peer, std::shared_ptr<RoomStream> stream);
    static asio::awaitable<void> renew_tokens(std::shared_ptr<RoomsHandler> self, std::shared_ptr<Peer> peer);
    void handle_call(Peer& peer, const Call& call);
    void relay_socket_datagram(const Peer& sender, const SocketHeader& header, std::span<const uint8_t> payload);
    std::optional<std::string> reconnect_token(const Peer& peer, UtcTime now, UtcTime expiry) const;

    RoomsConfig config_;
    std::map<std::string, Room> rooms_;
    std::map<const Session*, std::shared_ptr<Peer>> by_session_;
};

}  // namespace vorn::server
