/*
 * Puts peers into rooms and relays between them. A hello's room token is verified, and the peer is
 * then registered in rooms_ (room name to peers by id) and in by_session_ (session to peer). Each
 * peer has an outbox of encoded events: post() fills it and wakes the peer's Signal, and the
 * write_events coroutine drains it onto the room stream, while serve() reads calls and hands them
 * to handle_call. Datagrams and unidirectional socket streams are copied to other peers of the
 * sender's room, with addresses rewritten. on_session_closed marks the peer gone, which stops its
 * coroutines, tells the room with PeerLeft, and drops the room once it is empty.
 */
#include "server/rooms.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "common/base64.hpp"
#include "common/datagram.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/h3/varint.hpp"
#include "common/log.hpp"
#include "common/quic/signal.hpp"
#include "common/random.hpp"
#include "common/socket_address.hpp"

namespace vorn::server {

namespace {

using msgpack::Value;


// Every event is a one-entry map from its name to its body, e.g. {"Pong": {"id": 7}}.
Value event(std::string_view name, msgpack::Map body) {
    msgpack::Map e;
    e.emplace_back(Value::str(std::string(name)), Value::map(std::move(body)));
    return Value::map(std::move(e));
}

void add(msgpack::Map& body, std::string_view key, Value v) {
    body.emplace_back(Value::str(std::string(key)), std::move(v));
}

Value string_list(const std::vector<std::string>& items) {
    msgpack::Array a;
    for (const auto& s : items) a.push_back(Value::str(s));
    return Value::array(std::move(a));
}

// The bytes a peer's user data or message stands for. Clients send them packed, as a
// bin (which reads as a structured bin value); any other structured value travels as
// its MessagePack encoding.
Result<std::vector<uint8_t>, std::string> payload_bytes(const UserData& data) {
    // Binary user data is copied as it is; a structured bin value gives its bytes; any other value
    // is encoded, and an encoding failure becomes the error text.
    if (const auto* bytes = data.binary_bytes()) return *bytes;
    const Value& v = *data.structured_value();
    if (const auto* bin = v.as_bin()) return *bin;
    auto encoded = msgpack::encode_value(v);
    if (!encoded) return err(std::string("value cannot be encoded"));
    return std::move(encoded).value();
}

// Quotes and joins the allowed rooms for messages, e.g. rooms a and b give "'a', 'b'".
std::string rooms_text(const OneOrMany<std::string>& rid) {
    std::string out;
    for (const auto& r : rid.items()) {
        if (!out.empty()) out += ", ";
        out += "'" + r + "'";
    }
    return out;
}

}  // namespace

struct RoomsHandler::Peer {
    PeerId id = 0;
    std::string room;
    std::string customer;
    Claims claims;
    std::shared_ptr<Session> session;
    std::vector<uint8_t> user_data;
    std::optional<std::vector<std::string>> tags;
    // What this peer hears of each sender; peer 0 is the default.
    std::map<PeerId, ChannelMask> masks;
    // Encoded events waiting for the room stream, filled by post() and drained in order by
    // write_events().
    std::deque<std::vector<uint8_t>> outbox;
    // Notified on each post and on leaving, to wake write_events().
    std::unique_ptr<quic::Signal> wake;
    // Waits for the time to send the next reconnect token, while the token expires.
    std::unique_ptr<asio::steady_timer> renew_timer;
    // Set only by on_session_closed; post(), write_events(), serve() and renew_tokens() all stop
    // on it.
    bool gone = false;

    // Looks up the mask for this sender first, then the default entry under peer 0; with neither,
    // every channel is heard.
    ChannelMask listens_to(PeerId sender) const {
        if (auto it = masks.find(sender); it != masks.end()) return it->second;
        if (auto it = masks.find(0); it != masks.end()) return it->second;
        return kAllChannels;
    }
};

Result<Token, std::string> verify_room_token(const std::string& token, const KeySet& keys, TimeDelta leeway,
                                             UtcTime now) {
    // Checks the signature against the trusted keys, the claims within the leeway, and the "sfu"
    // audience; the explicit check below then also refuses a token that has no audience at all.
    auto parsed = Token::parse(token, Verify::signature_and_claims(Audience::Sfu, false, leeway, keys), now);
    if (!parsed) return err("invalid token: " + parsed.error().to_string());
    // A token without an audience is one for the gateway: it must be exchanged first.
    if (!parsed->claims.is_in_audience(Audience::Sfu, false))
        return err(std::string("invalid token: token is not meant for the room server (no \"sfu\" audience)"));
    return std::move(parsed).value();
}

RoomsHandler::RoomsHandler(RoomsConfig config) : config_(std::move(config)) {
    // The server's own verifying key joins the trusted keys, so reconnect tokens it signs pass a
    // later hello.
    if (config_.signing_key)
        config_.trusted_keys.emplace(config_.signing_key->key_id, config_.signing_key->signing_key.verifying_key());
}

// An injected clock is used when set; otherwise the system clock.
UtcTime RoomsHandler::now() const { return config_.clock ? config_.clock() : std::chrono::system_clock::now(); }

size_t RoomsHandler::peer_count(const std::string& room) const {
    auto it = rooms_.find(room);
    return it == rooms_.end() ? 0 : it->second.peers.size();
}

// Draws random ids until one is non-zero and unused in the room; 0 stays free because it keys the
// default channel mask.
PeerId RoomsHandler::new_peer_id(const Room& room) const {
    for (;;) {
        PeerId id = 0;
        os_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&id), sizeof id));
        if (id != 0 && !room.peers.contains(id)) return id;
    }
}

// Events for a peer that has left are dropped; an event that cannot be encoded is logged and
// dropped, so nothing is queued for it.
void RoomsHandler::post(Peer& peer, const Value& e) {
    if (peer.gone) return;
    auto bytes = msgpack::encode_value(e);
    if (!bytes) {
        VORN_WARN("peer {}: event not encoded: {}", peer.id, bytes.error().to_string());
        return;
    }
    peer.outbox.push_back(std::move(bytes).value());
    peer.wake->notify_all();
}

// Posts to every peer of the sender's room except the sender itself.
void RoomsHandler::post_to_others(const Peer& from, const Value& e) {
    auto it = rooms_.find(from.room);
    if (it == rooms_.end()) return;
    for (auto& [id, other] : it->second.peers)
        if (id != from.id) post(*other, e);
}

asio::awaitable<RoomAdmission> RoomsHandler::on_hello(std::shared_ptr<Session> session, BidiHello hello) {
    // A rejection carries no serve function, so the server finishes the stream after the answer.
    const auto reject = [&](std::string why) {
        VORN_DEBUG("session {}: hello refused: {}", session->id(), why);
        return RoomAdmission{BidiHelloResponse{BidiHelloResponse::Rejected{std::move(why)}}, {}};
    };
    auto token = verify_room_token(hello.room.token, config_.trusted_keys, config_.leeway, now());
    if (!token) co_return reject(std::move(token).error());
    const Claims& claims = token->claims;

    // A room the hello names must be one the token allows. Without a name, a token allowing
    // exactly one room picks it, and any other count is refused, e.g. rid ["a","b"] gives "the
    // token allows 2 rooms".
    std::string room_name;
    if (hello.room.room_id) {
        if (!claims.rid.contains(*hello.room.room_id))
            co_return reject("room '" + *hello.room.room_id + "' is not allowed by the token (it allows " +
                             rooms_text(claims.rid) + ")");
        room_name = *hello.room.room_id;
    } else if (claims.rid.size() == 1) {
        room_name = claims.rid.items()[0];
    } else {
        co_return reject("the token allows " + std::to_string(claims.rid.size()) +
                         " rooms: the hello must name one (room_id)");
    }
    if (room_name.empty()) co_return reject("the room name is empty");

    auto user_data = payload_bytes(hello.room.user_data);
    if (!user_data) co_return reject("invalid user data: " + user_data.error());
    if (user_data->size() > config_.limits.max_user_data_bytes)
        co_return reject("user data of " + std::to_string(user_data->size()) + " bytes is over the limit of " +
                         std::to_string(config_.limits.max_user_data_bytes) + " bytes");

    // operator[] creates the room on first use; when the limit refuses a room that is still empty
    // (a limit of 0), that fresh entry is erased again so no empty room is left behind.
    Room& room = rooms_[room_name];
    if (room.peers.size() >= config_.limits.max_peers_per_room) {
        if (room.peers.empty()) rooms_.erase(room_name);
        co_return reject("room '" + room_name + "' is full (" + std::to_string(config_.limits.max_peers_per_room) +
                         " peers)");
    }
    // Checked last, so that no peer gets registered for a session that has already ended.
    if (session->is_closed()) co_return reject("session closed");

    auto peer = std::make_shared<Peer>();
    peer->id = new_peer_id(room);
    peer->room = room_name;
    // A token without "cid" gives an empty customer.
    peer->customer = claims.cid.value_or("");
    peer->claims = claims;
    peer->session = session;
    peer->user_data = std::move(user_data).value();
    // An empty tag list counts as no tags, so PeerJoined then carries no "tags" key.
    if (claims.tgs && !claims.tgs->empty()) peer->tags = *claims.tgs;
    for (const auto& m : hello.room.channel_masks) peer->masks[m.peer_id] = m.mask;
    peer->wake = std::make_unique<quic::Signal>(session->connection()->get_executor());

    const auto joined_of = [](const Peer& p) {
        msgpack::Map body;
        add(body, "peer_id", Value::uint(p.id));
        add(body, "user_id", Value::str(p.claims.uid));
        if (!p.user_data.empty()) add(body, "user_data", Value::bin(p.user_data));
        if (p.tags) add(body, "tags", string_list(*p.tags));
        return event("PeerJoined", std::move(body));
    };

    msgpack::Map joined;
    add(joined, "own_peer_id", Value::uint(peer->id));
    add(joined, "room_id", Value::str(room_name));
    add(joined, "customer", Value::str(peer->customer));
    // The newcomer gets Joined first, then one PeerJoined for each peer already in the room; the
    // others then hear of the newcomer. It is inserted only afterwards, so it never gets its own
    // PeerJoined. These events wait in the outbox until serve() starts write_events().
    post(*peer, event("Joined", std::move(joined)));
    for (const auto& [id, other] : room.peers) post(*peer, joined_of(*other));
    const auto announce = joined_of(*peer);
    for (auto& [id, other] : room.peers) post(*other, announce);

    room.peers.emplace(peer->id, peer);
    // Sessions are keyed by raw pointer; the entry is removed in on_session_closed.
    by_session_[session.get()] = peer;
    VORN_INFO("peer {} (user '{}') joined room '{}' ({} peers)", peer->id, claims.uid, room_name, room.peers.size());

    auto self = shared_from_this();
    // Reconnect tokens are renewed only when the client token has an expiry.
    if (claims.exp) {
        peer->renew_timer = std::make_unique<asio::steady_timer>(session->connection()->get_executor());
        asio::co_spawn(session->connection()->get_executor(), renew_tokens(self, peer), asio::detached);
    }
    // The serve function holds the handler and the peer by shared pointer, keeping both alive
    // while the room stream is served.
    co_return RoomAdmission{BidiHelloResponse{BidiHelloResponse::Ok{}},
                            [self, peer](std::shared_ptr<RoomStream> stream) { return self->serve(peer, stream); }};
}

asio::awaitable<void> RoomsHandler::serve(std::shared_ptr<Peer> peer, std::shared_ptr<RoomStream> stream) {
    // The writer runs detached, next to the read loop below, and shares only the peer's outbox and
    // wake signal with it.
    asio::co_spawn(stream->session()->connection()->get_executor(), write_events(peer, stream), asio::detached);
    for (;;) {
        auto object = co_await stream->next_object();
        if (!object) {
            VORN_DEBUG("peer {}: room stream failed: {}", peer->id, object.error().to_string());
            stream->reset(static_cast<uint64_t>(h3::H3ErrorCode::GeneralProtocolError));
            break;
        }
        if (!*object) break;
        // Once the peer has left, its further calls are not handled.
        if (peer->gone) break;
        auto call = Call::read_msgpack(**object);
        if (!call) {
            VORN_WARN("peer {}: dropped a call that does not decode: {}", peer->id, call.error().to_string());
            continue;
        }
        handle_call(*peer, *call);
    }
    // Without its room stream a peer is no longer in the room.
    peer->session->close();
}

asio::awaitable<void> RoomsHandler::write_events(std::shared_ptr<Peer> peer, std::shared_ptr<RoomStream> stream) {
    for (;;) {
        while (!peer->outbox.empty()) {
            // The front is moved out before pop_front() destroys it.
            auto bytes = std::move(peer->outbox.front());
            peer->outbox.pop_front();
            auto w = co_await stream->write_objects(bytes);
            if (!w) {
                VORN_DEBUG("peer {}: event not written: {}", peer->id, w.error().to_string());
                // A failed write ends the writer; the events left in the outbox are not sent.
                co_return;
            }
        }
        // Checked only after draining, so events queued before the peer left are still written.
        if (peer->gone) co_return;
        co_await peer->wake->wait();
    }
}

void RoomsHandler::handle_call(Peer& peer, const Call& call) {
    // A refusal goes only to the caller, as {"CallRejected": {"call": name, "message": why}}.
    const auto refuse = [&](std::string why) {
        VORN_DEBUG("peer {}: {} refused: {}", peer.id, call.name(), why);
        msgpack::Map body;
        add(body, "call", Value::str(std::string(call.name())));
        add(body, "message", Value::str(std::move(why)));
        post(peer, event("CallRejected", std::move(body)));
    };
    const auto over = [](std::string_view what, size_t size, size_t limit) {
        return std::string(what) + " of " + std::to_string(size) + " bytes is over the limit of " +
               std::to_string(limit) + " bytes";
    };

    if (const auto* ping = std::get_if<Call::Ping>(&call.v)) {
        post(peer, pong_event(ping->id));
    } else if (const auto* change = std::get_if<Call::ChangeSelf>(&call.v)) {
        // PeerChanged carries only the fields the call changes; bad or oversized user data refuses
        // the whole call before tags or parameters are applied.
        msgpack::Map body;
        add(body, "peer_id", Value::uint(peer.id));
        if (change->change.user_data) {
            auto bytes = payload_bytes(*change->change.user_data);
            if (!bytes) return refuse("invalid user data: " + bytes.error());
            if (bytes->size() > config_.limits.max_user_data_bytes)
                return refuse(over("user data", bytes->size(), config_.limits.max_user_data_bytes));
            peer.user_data = std::move(bytes).value();
            add(body, "user_data", Value::bin(peer.user_data));
        }
        if (change->change.tags) {
            peer.tags = *change->change.tags;
            add(body, "tags", string_list(*peer.tags));
        }
        // Parameters are not stored on the peer; they are converted from JSON to MessagePack and
        // only passed on.
        if (change->change.parameters) {
            msgpack::Map params;
            for (const auto& [k, v] : *change->change.parameters)
                params.emplace_back(Value::str(k), msgpack::from_json(v));
            add(body, "parameters", Value::map(std::move(params)));
        }
        // The caller gets no PeerChanged for its own change.
        post_to_others(peer, event("PeerChanged", std::move(body)));
    } else if (const auto* masks = std::get_if<Call::SetChannelMasks>(&call.v)) {
        // With reset, the given masks replace all earlier ones instead of adding to them.
        if (masks->reset) peer.masks.clear();
        for (const auto& m : masks->masks) peer.masks[m.peer_id] = m.mask;
    } else if (const auto* send = std::get_if<Call::SendMessage>(&call.v)) {
        auto bytes = payload_bytes(send->message);
        if (!bytes) return refuse("invalid message: " + bytes.error());
        if (bytes->size() > config_.limits.max_message_bytes)
            return refuse(over("message", bytes->size(), config_.limits.max_message_bytes));
        msgpack::Map body;
        add(body, "sender_peer_id", Value::uint(peer.id));
        add(body, "message", Value::bin(std::move(bytes).value()));
        const auto e = event("MessageReceived", std::move(body));
        // No named recipients means every other peer in the room.
        if (send->peer_ids.empty()) {
            post_to_others(peer, e);
            return;
        }
        auto room = rooms_.find(peer.room);
        if (room == rooms_.end()) return;
        // Each id gets the message at most once, e.g. [5, 5, 9] posts to 5 and 9; a peer naming
        // its own id receives its own message.
        std::vector<PeerId> done;
        for (PeerId to : send->peer_ids) {
            if (std::find(done.begin(), done.end(), to) != done.end()) continue;
            done.push_back(to);
            // Peers that are not (or no longer) in the room are skipped.
            if (auto it = room->second.peers.find(to); it != room->second.peers.end()) post(*it->second, e);
        }
    }
}

// Without a signing key there is no token. Otherwise the peer's claims are narrowed to its room
// and the "sfu" audience, stamped with the current time, stripped of "nbf" and given the new
// expiry.
std::optional<std::string> RoomsHandler::reconnect_token(const Peer& peer, UtcTime now, UtcTime expiry) const {
    if (!config_.signing_key) return std::nullopt;
    Claims claims = peer.claims;
    claims.rid = OneOrMany<std::string>::one(peer.room);
    claims.aud = OneOrMany<Audience>::one(Audience::Sfu);
    claims.tsp = std::chrono::time_point_cast<std::chrono::seconds>(now);
    claims.nbf.reset();
    claims.exp = std::chrono::time_point_cast<std::chrono::seconds>(expiry);
    const std::string payload = claims.to_json();
    return Token::sign(config_.signing_key->key_id, config_.signing_key->signing_key, base64::as_bytes(payload));
}

// Sends the next token a lead time before the current one expires, capped at half the time left:
// with 600 s left and a 60 s lead it waits 540 s; with 30 s left it waits 15 s; a past expiry
// waits 0. Each new token then sets the expiry to now plus the lifetime.
asio::awaitable<void> RoomsHandler::renew_tokens(std::shared_ptr<RoomsHandler> self, std::shared_ptr<Peer> peer) {
    auto& timer = *peer->renew_timer;
    UtcTime expiry = *peer->claims.exp;
    while (!peer->gone) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(expiry - self->now());
        const auto lead = std::min<std::chrono::milliseconds>(self->config_.reconnect_token_lead, left / 2);
        timer.expires_after(std::max(left - lead, std::chrono::milliseconds(0)));
        asio::error_code ec;
        // redirect_error keeps the cancel from on_session_closed from throwing; the gone check
        // after it ends the loop.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (peer->gone) break;
        const UtcTime now = self->now();
        const UtcTime next = now + self->config_.reconnect_token_lifetime;
        auto token = self->reconnect_token(*peer, now, next);
        // Without a signing key no token can be made, and renewal stops.
        if (!token) break;
        msgpack::Map body;
        add(body, "token", Value::str(std::move(*token)));
        post(*peer, event("NewReconnectToken", std::move(body)));
        VORN_DEBUG("peer {}: sent a reconnect token", peer->id);
        expiry = next;
    }
}

void RoomsHandler::on_session_closed(const std::shared_ptr<Session>& session) {
    // Sessions that never joined a room, e.g. those whose hello was refused, have nothing to undo.
    auto found = by_session_.find(session.get());
    if (found == by_session_.end()) return;
    auto peer = found->second;
    by_session_.erase(found);
    peer->gone = true;
    // Wakes the writer so it sees gone and exits, and cancels the renewal wait.
    peer->wake->notify_all();
    if (peer->renew_timer) peer->renew_timer->cancel();
    auto room = rooms_.find(peer->room);
    if (room == rooms_.end()) return;
    room->second.peers.erase(peer->id);
    VORN_INFO("peer {} left room '{}' ({} peers)", peer->id, peer->room, room->second.peers.size());
    msgpack::Map body;
    add(body, "peer_id", Value::uint(peer->id));
    const auto left = event("PeerLeft", std::move(body));
    for (auto& [id, other] : room->second.peers) post(*other, left);
    // The last peer to leave takes the room with it, so rooms_ holds only rooms with peers.
    if (room->second.peers.empty()) rooms_.erase(room);
}

void RoomsHandler::on_datagram(const std::shared_ptr<Session>& session, std::vector<uint8_t> datagram) {
    auto found = by_session_.find(session.get());
    if (found == by_session_.end()) return;  // not (yet) in a room
    const Peer& sender = *found->second;

    size_t pos = 0;
    // The session id varint is stripped; body is the header plus payload that each receiver gets
    // under its own session id.
    if (!h3::decode_varint(datagram, pos)) return;
    const std::span<const uint8_t> body(datagram.data() + pos, datagram.size() - pos);
    msgpack::Reader reader(body);
    auto header = deserialize_datagram_header(reader);
    if (!header) {
        VORN_TRACE("peer {}: dropped an unreadable datagram: {}", sender.id, header.error().to_string());
        return;
    }
    // Socket datagrams go to one named peer, not to the room.
    if (const auto* socket = std::get_if<DatagramHeader::Socket>(&header->v)) {
        relay_socket_datagram(sender, socket->socket, reader.rest());
        return;
    }
    const MediaHeader* media = header->media();
    // A header of unknown type that still carries a media header is relayed like media.
    if (!media) {
        if (const auto* unknown = std::get_if<DatagramHeader::Unknown>(&header->v); unknown && unknown->media)
            media = &*unknown->media;
    }
    if (!media) {
        VORN_TRACE("peer {}: dropped a datagram of an unknown type", sender.id);
        return;
    }
    // A datagram has to carry the sender's own peer id.
    if (media->peer_id != sender.id) {
        VORN_DEBUG("peer {}: dropped a datagram stamped with peer id {}", sender.id, media->peer_id);
        return;
    }
    // A receiver gets the datagram when its mask for this sender shares a bit with the channels
    // the positions name.
    ChannelMask named = 0;
    for (const auto& p : media->positions) named |= channel_bit(p.channel);
    if (named == 0) named = 1;  // no position: channel 0

    auto room = rooms_.find(sender.room);
    if (room == rooms_.end()) return;
    std::vector<uint8_t> out;
    for (const auto& [id, receiver] : room->second.peers) {
        if (id == sender.id || (receiver->listens_to(sender.id) & named) == 0) continue;
        out.clear();
        (void)h3::encode_varint(receiver->session->id(), out);
        out.insert(out.end(), body.begin(), body.end());
        if (auto r = receiver->session->send_datagram(out); !r)
            VORN_TRACE("peer {}: datagram to peer {} not sent: {}", sender.id, id, r.error().to_string());
    }
}

void RoomsHandler::relay_socket_datagram(const Peer& sender, const SocketHeader& header,
                                         std::span<const uint8_t> payload) {
    // The address names the receiving peer; below it is rewritten to name the sender, so the
    // receiver can reply to it.
    const auto address = SocketAddress::from_bits(header.address);
    const PeerId to = address.remote_peer_id();
    auto room = rooms_.find(sender.room);
    // A socket datagram addressed to the sender itself is dropped.
    if (room == rooms_.end() || to == sender.id) return;
    auto receiver = room->second.peers.find(to);
    if (receiver == room->second.peers.end()) {
        VORN_TRACE("peer {}: dropped a socket datagram for peer {}, who is not in the room", sender.id, to);
        return;
    }
    // The receiver sees the sender's peer id; port and reply flag stay.
    const auto from = SocketAddress::build(sender.id, address.port());
    if (!from) return;
    SocketHeader out_header = header;
    out_header.address = from->with_reply(address.is_reply()).bits();
    std::vector<uint8_t> out;
    (void)h3::encode_varint(receiver->second->session->id(), out);
    // The rewritten header follows the receiver's session id varint, and the payload follows it
    // unchanged.
    if (auto w = serialize_datagram_header(DatagramHeader{DatagramHeader::Socket{out_header}}, out); !w) {
        VORN_TRACE("peer {}: dropped a socket datagram: {}", sender.id, w.error().to_string());
        return;
    }
    out.insert(out.end(), payload.begin(), payload.end());
    if (auto r = receiver->second->session->send_datagram(out); !r)
        VORN_TRACE("peer {}: socket datagram to peer {} not sent: {}", sender.id, to, r.error().to_string());
}

// Relays a socket stream: reads the sender's socket hello, opens a unidirectional stream to the
// addressed peer with the hello rewritten to name the sender, then copies bytes until the sender
// finishes or either side fails.
asio::awaitable<void> RoomsHandler::on_uni_stream(std::shared_ptr<Session> session, IncomingStream incoming) {
    constexpr uint64_t kRefused = static_cast<uint64_t>(h3::H3ErrorCode::RequestRejected);
    constexpr size_t kMaxHelloBytes = 4096;
    auto& in = incoming.stream;
    auto found = by_session_.find(session.get());
    // A session that is not in a room has its stream refused with RequestRejected.
    if (found == by_session_.end()) {
        (void)in->stop_sending(kRefused);
        co_return;
    }
    const auto sender = found->second;

    // The socket hello.
    msgpack::MsgPackBytesDecoder decoder(kMaxHelloBytes);
    // The decoder holds at most 4096 bytes of hello. next() gives an error to stop on, nothing
    // when it needs more bytes, or the hello's bytes; bytes already read with the stream header
    // come first.
    decoder.push(std::move(incoming.buffered));
    std::vector<uint8_t> buf(16 * 1024);
    std::optional<std::vector<uint8_t>> hello_bytes;
    while (!hello_bytes) {
        auto next = decoder.next();
        if (!next) break;
        if (*next) {
            hello_bytes = std::move(**next);
            break;
        }
        auto n = co_await in->read_some(buf);
        // An error or end of the stream before the hello is complete ends the wait without a
        // hello.
        if (!n || *n == 0) break;
        decoder.push(std::span<const uint8_t>(buf.data(), *n));
    }
    if (!hello_bytes) {
        VORN_DEBUG("peer {}: dropped a stream that ended or broke before its socket hello", sender->id);
        (void)in->stop_sending(kRefused);
        co_return;
    }
    auto hello = UniHello::read_msgpack(*hello_bytes);
    if (!hello) {
        VORN_DEBUG("peer {}: dropped a stream without a socket hello: {}", sender->id, hello.error().to_string());
        (void)in->stop_sending(kRefused);
        co_return;
    }
    const SocketAddress address = hello->socket.address;
    const PeerId to = address.remote_peer_id();
    std::shared_ptr<Peer> receiver;
    // The receiver must be another peer in the sender's room, and the sender must not have left.
    if (auto room = rooms_.find(sender->room); room != rooms_.end() && !sender->gone && to != sender->id) {
        if (auto it = room->second.peers.find(to); it != room->second.peers.end()) receiver = it->second;
    }
    const auto from = SocketAddress::build(sender->id, address.port());
    if (!receiver || !from) {
        VORN_DEBUG("peer {}: refused a socket stream for peer {}, who is not in the room", sender->id, to);
        (void)in->stop_sending(kRefused);
        co_return;
    }

    // Failing to open a stream on the receiver's connection refuses the sender's stream.
    auto opened = co_await receiver->session->connection()->open_uni();
    if (!opened) {
        (void)in->stop_sending(kRefused);
        co_return;
    }
    auto out = *opened;
    // The copy starts with a WebTransport stream header for the receiver's session, then the
    // rewritten hello, then whatever the decoder already read past the hello.
    std::vector<uint8_t> head;
    (void)h3::encode_uni_stream_header(h3::StreamType::WebTransport, head, receiver->session->id());
    UniHello passed = *hello;
    passed.socket.address = from->with_reply(address.is_reply());
    (void)passed.write_msgpack(head);
    const auto rest = decoder.take_buffered();
    head.insert(head.end(), rest.begin(), rest.end());
    auto w = co_await out->write(head);
    if (!w) {
        (void)in->stop_sending(w.error().code);
        co_return;
    }
    VORN_DEBUG("peer {}: socket stream to peer {} (port {})", sender->id, to, address.port());
    for (;;) {
        auto n = co_await in->read_some(buf);
        if (!n) {
            // The sender reset its stream (or its connection went): so does the copy.
            (void)out->reset(n.error().kind == quic::StreamError::Kind::Reset ? n.error().code : kSessionGone);
            co_return;
        }
        // A clean end from the sender finishes the copy.
        if (*n == 0) {
            (void)out->finish();
            co_return;
        }
        const std::span<const uint8_t> chunk(buf.data(), *n);
        auto written = co_await out->write(chunk);
        if (!written) {
            (void)in->stop_sending(written.error().kind == quic::StreamError::Kind::Stopped ? written.error().code
                                                                                            : kSessionGone);
            co_return;
        }
    }
}

}  // namespace vorn::server
