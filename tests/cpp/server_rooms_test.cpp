// The room handler of vorn-server with real client sessions (ConnectionPool) on
// loopback: admission by token, join and leave events, messages, peer changes,
// reconnect tokens and the relay of voice datagrams under channel masks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client_lib/connection_pool/pool.hpp"
#include "client_lib/connection_pool/webtransport.hpp"
#include "common/api.hpp"
#include "common/base64.hpp"
#include "common/datagram.hpp"
#include "common/h3/frame.hpp"
#include "common/msgpack_value.hpp"
#include "common/quic/cert.hpp"
#include "common/quic/connect.hpp"
#include "common/quic/signal.hpp"
#include "common/socket_address.hpp"
#include "common/token.hpp"
#include "net_support.hpp"
#include "server/rooms.hpp"
#include "server/server.hpp"

using namespace vorn;
using namespace vorn::server;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using msgpack::Value;

// Certificates for the in-process server, in a directory removed at exit.
struct Pki {
    // The directory name carries the process id, so test processes running at the same time each
    // get their own certificate directory. A failed write throws, so the first call to pki() fails
    // instead of handing out empty file paths.
    Pki() : dir(fs::temp_directory_path() / ("vorn_rooms_test_" + std::to_string(::getpid()))) {
        fs::create_directories(dir);
        auto written = quic::write_default_certificates(dir.string());
        if (!written) throw std::runtime_error(written.error().to_string());
        files = *written;
    }
    // Uses the error_code overload of remove_all, so a failed removal at static destruction is
    // ignored instead of throwing.
    ~Pki() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    quic::PemFiles files;
};

// A function-local static: the certificates are written once, on the first call. Every test in the
// process then shares them, and the destructor removes them at exit.
const quic::PemFiles& pki() {
    static const Pki p;
    return p.files;
}

// Creates a key in its text form and parses it back. value() throws if the parse fails, so a test
// never runs without a key.
std::shared_ptr<const AccessKey> new_key() {
    return std::make_shared<const AccessKey>(AccessKey::parse(AccessKey::create()).value());
}

// Seconds since the Unix epoch from the system clock. This is the unit of the exp and nbf claims
// built below.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A token with the given claims (JSON text), signed by `key`.
std::string sign(const AccessKey& key, const nlohmann::json& claims) {
    // The claims go in as JSON text. The forged-token case relies on the signed token having
    // dot-separated parts with the encoded claims between the first and last dot.
    const std::string payload = claims.dump();
    return Token::sign(key.key_id, key.signing_key, base64::as_bytes(payload));
}

// Valid claims for one hour, for customer "acme" and audience "sfu". rid may be one room name or a
// JSON array of names: the tests pass {"x", "y"} to allow several rooms.
nlohmann::json room_claims(std::string uid, nlohmann::json rid = "lobby") {
    return {{"uid", std::move(uid)}, {"cid", "acme"}, {"rid", std::move(rid)}, {"adr", "127.0.0.1:1"},
            {"aud", "sfu"},          {"exp", unix_now() + 3600}};
}

// Yields null when the value is not an event or is an event of another name. A test asking for a
// field of the wrong event therefore sees a null pointer, not some unrelated field.
const Value* field(const Value& event, std::string_view name, std::string_view key) {
    auto entry = event_entry(event);
    if (!entry || entry->name != name) return nullptr;
    return msgpack::find_field(*entry->body, key);
}

// Used only in failure messages, so an unexpected event shows up by name.
std::string event_name(const Value& event) {
    auto entry = event_entry(event);
    return entry ? std::string(entry->name) : "<not an event>";
}

Bytes packed(std::string_view text) {
    // A MessagePack str, as the client packs a structured string.
    auto bytes = msgpack::encode_value(Value::str(std::string(text)));
    // value() throws if encoding fails, which aborts the test that asked for the bytes.
    return std::move(bytes).value();
}

// A media-only datagram with its HTTP/3 prefix 0x00.
Bytes media_datagram(PeerId sender, const std::vector<std::pair<uint8_t, int32_t>>& positions) {
    // One Position per (channel, x) pair, with y and z left at 0. An empty list gives a header
    // with no positions, which the relay test expects to be treated as channel 0.
    MediaHeader h;
    h.peer_id = sender;
    // Channel::from(...).value() throws for a channel number the type refuses, so a bad test table
    // fails at once.
    for (auto [channel, x] : positions) h.positions.push_back(Position{x, 0, 0, Channel::from(channel).value()});
    Bytes out{0x00};
    (void)serialize_datagram(Datagram{Datagram::MediaOnly{h}}, out);
    return out;
}

// Shorthand for a datagram with a single position.
Bytes media_datagram(PeerId sender, uint8_t channel, int32_t x) { return media_datagram(sender, {{channel, x}}); }

// A socket datagram with its HTTP/3 prefix 0x00: the address names `peer` and `port`.
Bytes socket_datagram(PeerId peer, uint32_t port, bool reply, std::string_view payload) {
    // Priority and label are fixed. The expected datagram in the relay test is built by this same
    // function with the sender's id, so the two must match byte for byte.
    SocketHeader h;
    // The port is taken as uint32_t. The relay test uses 70000, above the 16-bit range, and
    // expects it back unchanged.
    h.address = SocketAddress::build(peer, port)->with_reply(reply).bits();
    h.priority = 3;
    h.label = 9;
    Bytes out{0x00};
    (void)serialize_datagram_header(DatagramHeader{DatagramHeader::Socket{h}}, out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// What a socket stream carries after its header: the socket hello for (`peer`, `port`),
// then `payload`.
Bytes socket_stream_bytes(PeerId peer, uint32_t port, std::string_view payload) {
    // Priority 2 and label 4 are what the socket-stream test expects on the receiving side. The
    // payload is appended raw, after the MessagePack hello.
    UniHello hello;
    hello.socket.address = *SocketAddress::build(peer, port);
    hello.socket.priority = 2;
    hello.socket.label = 4;
    Bytes out;
    (void)hello.write_msgpack(out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Lists built outside coroutine bodies: GCC 12 cannot keep an initializer list's array
// in a coroutine frame.
template <class T, class... More>
std::vector<T> list(T first, More... more) {
    // Deduces the element type from the first argument. Every further argument must convert to it.
    return {first, more...};
}

// One client in a room.
struct Client {
    // The session's reader yields both RPC events and datagrams, in arrival order.
    vorn::Session session;
    // 0 until the Joined event is read. The tests treat 0 as no valid peer id.
    PeerId id = 0;

    // The next event on the room stream (datagrams in between are kept).
    asio::awaitable<std::optional<Value>> event() {
        // Reads until an RPC event comes. Datagrams met on the way go into `datagrams`, so a later
        // datagram() still returns them in order. Other kinds of event, such as new streams, are
        // dropped.
        for (;;) {
            auto e = co_await session.reader->next();
            if (!e) co_return std::nullopt;
            if (auto* rpc = std::get_if<WebTransportEvent::Rpc>(&e->v)) {
                auto v = msgpack::decode_value(rpc->bytes);
                // A body that does not decode ends the wait like a closed session does: the caller
                // sees nullopt.
                if (!v) co_return std::nullopt;
                co_return std::move(*v);
            }
            if (auto* d = std::get_if<WebTransportEvent::Datagram>(&e->v)) datagrams.push_back(d->bytes);
        }
    }
    // The next datagram (events in between are dropped).
    asio::awaitable<std::optional<Bytes>> datagram() {
        // Buffered datagrams are served first, oldest first. RPC events read while waiting are
        // lost, so tests only call this once the events they care about have been read.
        while (datagrams.empty()) {
            auto e = co_await session.reader->next();
            if (!e) co_return std::nullopt;
            if (auto* d = std::get_if<WebTransportEvent::Datagram>(&e->v)) datagrams.push_back(d->bytes);
        }
        Bytes d = std::move(datagrams.front());
        datagrams.erase(datagrams.begin());
        co_return d;
    }
    asio::awaitable<bool> call(const Call& c) {
        // True only means the call was written. Whether the server accepted it shows up later as
        // an event, such as CallRejected.
        auto r = co_await session.writer->send_rpc(c);
        co_return r.has_value();
    }
    // A Ping answered: every call sent before it has been handled.
    asio::awaitable<bool> round_trip(uint64_t id) {
        // Stricter than settle: the very next event must be the matching Pong. This proves that no
        // other event was queued for this client before it.
        const Call ping{Call::Ping{id}};
        const bool sent = co_await call(ping);
        if (!sent) co_return false;
        auto e = co_await event();
        // Checks that the event is a map and equals the Pong for this id. A Pong for another id,
        // or any other event, counts as failure.
        co_return e && e->as_map() && *e == pong_event(id);
    }
    // Sends a Ping and reads up to its Pong, skipping other events: every call sent
    // before has been handled.
    asio::awaitable<bool> settle(uint64_t id) {
        // Unlike round_trip, this skips events that arrive before the Pong. It is used to wait
        // until earlier calls, such as SetChannelMasks, have taken effect.
        const Call ping{Call::Ping{id}};
        const bool sent = co_await call(ping);
        if (!sent) co_return false;
        for (;;) {
            auto e = co_await event();
            if (!e) co_return false;
            if (*e == pong_event(id)) co_return true;
        }
    }
    // Closes the whole QUIC connection with code 0. The server then removes the peer and tells the
    // others with PeerLeft.
    void leave() { session.writer->connection()->close(0, "bye"); }

    // FIFO of datagrams read by event() or datagram() but not yet handed out by datagram().
    std::vector<Bytes> datagrams;
};

// A peer whose room session is the second WebTransport session of its connection
// (session id 1), driven with the low-level client pieces: its datagrams carry the
// prefix 0x01.
struct SecondSessionPeer {
    // A connection of its own, not from the pool. Datagrams are read from it directly, with their
    // session prefix still on.
    std::shared_ptr<quic::Connection> conn;
    // The bidirectional stream carrying the room hello, the hello answer and then the room events.
    std::shared_ptr<quic::Stream> room;
    PeerId id = 0;
};

// Opens a raw QUIC connection and starts its HTTP/3 settings stream. It then asks for two
// WebTransport sessions, each on its own bidirectional stream, and joins the room on the second
// one. Any failing step yields nullopt.
asio::awaitable<std::optional<SecondSessionPeer>> join_as_second_session(const Uri& uri, std::string token) {
    const quic::ConnectOptions options;
    auto c = co_await quic::quic_connect("127.0.0.1", *uri.port, "127.0.0.1", options);
    if (!c) co_return std::nullopt;
    SecondSessionPeer peer{*c, nullptr, 0};
    const auto ex = co_await asio::this_coro::executor;
    // Detached: it runs beside the handshake and is not awaited.
    asio::co_spawn(ex, start_settings_stream(peer.conn), asio::detached);
    uint64_t session_id = 0;
    // Two requests in a row. Only the id of the last one is kept, and it must be 1 for the prefix
    // test to mean anything.
    for (int i = 0; i < 2; ++i) {
        auto s = co_await peer.conn->open_bidi();
        if (!s) co_return std::nullopt;
        auto path = build_path(uri, kClientVersion, get_unique_id(), true);
        if (!path) co_return std::nullopt;
        auto id = co_await request_web_transport(*s, *path);
        if (!id) co_return std::nullopt;
        session_id = *id;
    }
    if (session_id != 1) co_return std::nullopt;
    auto room = co_await peer.conn->open_bidi();
    if (!room) co_return std::nullopt;
    peer.room = *room;
    Bytes opening;
    (void)h3::Frame{h3::Frame::WebTransportBidiStream{session_id}}.encode(opening);
    HelloRoom hello;
    hello.token = std::move(token);
    (void)BidiHello{hello}.write_msgpack(opening);
    auto w = co_await peer.room->write(opening);
    if (!w) co_return std::nullopt;
    // The answer, then the Joined event.
    msgpack::MsgPackBytesDecoder dec;
    Bytes buf(4096);
    std::vector<Bytes> objects;
    // Exactly two objects are expected before returning: the hello response first, then the Joined
    // event.
    while (objects.size() < 2) {
        auto next = dec.next();
        if (!next) co_return std::nullopt;
        if (*next) {
            objects.push_back(std::move(**next));
            continue;
        }
        auto n = co_await peer.room->read_some(buf);
        // A failed read, or a read of 0 bytes (end of stream), before both objects arrived means
        // the join did not happen.
        if (!n || *n == 0) co_return std::nullopt;
        dec.push(std::span<const uint8_t>(buf.data(), *n));
    }
    auto answer = BidiHelloResponse::read_msgpack(objects[0]);
    // Anything but an Ok answer, such as a rejection, yields nullopt.
    if (!answer || !std::holds_alternative<BidiHelloResponse::Ok>(answer->v)) co_return std::nullopt;
    auto joined = msgpack::decode_value(objects[1]);
    if (!joined) co_return std::nullopt;
    const Value* id = field(*joined, "Joined", "own_peer_id");
    if (!id || !id->as_u64()) co_return std::nullopt;
    peer.id = static_cast<PeerId>(*id->as_u64());
    co_return peer;
}

class RoomsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
        key = new_key();
        RoomsConfig config;
        config.signing_key = key;
        // A limit of 3 peers lets the rejection test fill a room with three joins. The 1024-byte
        // message limit is what the 2000-byte message in the message test exceeds.
        config.limits.max_peers_per_room = 3;
        config.limits.max_message_bytes = 1024;
        config.reconnect_token_lead = 60s;
        handler = std::make_shared<RoomsHandler>(config);
        auto tls = quic::TlsServerConfig::from_pem_files(pki().cert_file, pki().key_file, {"h3"});
        ASSERT_TRUE(tls) << tls.error().to_string();
        // Listens on the loopback address. The URI below takes the port of the first local
        // endpoint; at(0) throws if there is none.
        auto s = RoomServer::start(io.get_executor(), {vorn::test::loopback()}, *tls, handler);
        ASSERT_TRUE(s) << s.error().to_string();
        server = *s;
        uri = Uri::parse("https://127.0.0.1:" + std::to_string(server->local_endpoints().at(0).port())).value();
        auto p = ConnectionPool::create();
        ASSERT_TRUE(p);
        pool = *p;
    }
    void TearDown() override {
        // Both checks guard against a SetUp that stopped at a failed assertion before creating the
        // server or the pool.
        if (server) server->close();
        if (pool) pool->shutdown();
    }

    // Drives the test coroutine on `io` with a 30-second limit.
    void run(asio::awaitable<void> test) { vorn::test::run(io, std::move(test), 30s); }

    asio::awaitable<Result<vorn::Session, ConnectionPoolError>> open(HelloRoom hello) {
        const quic::ConnectOptions options;
        auto session = co_await pool->open_session(uri, std::move(hello), options);
        co_return session;
    }

    // Joins and reads the Joined event; fails the test when that does not happen.
    asio::awaitable<std::optional<Client>> join(std::string token, std::optional<std::string> room = "lobby",
                                                Bytes user_data = {}) {
        HelloRoom hello;
        hello.token = std::move(token);
        hello.room_id = std::move(room);
        // Empty user data is still wrapped as binary here. Bob in the first test uses open()
        // directly and sets no user data at all.
        hello.user_data = UserData::binary(std::move(user_data));
        auto s = co_await open(std::move(hello));
        if (!s) {
            ADD_FAILURE() << "join failed: " << s.error().to_string();
            co_return std::nullopt;
        }
        Client c{std::move(s).value()};
        // The first event of a new session is expected to be Joined. Anything else fails the test
        // through ADD_FAILURE.
        auto joined = co_await c.event();
        const Value* id = joined ? field(*joined, "Joined", "own_peer_id") : nullptr;
        if (!id || !id->as_u64()) {
            ADD_FAILURE() << "no Joined event";
            co_return std::nullopt;
        }
        c.id = static_cast<PeerId>(*id->as_u64());
        // Relay cases use id 0 as the unstamped sender, so a real peer must never get 0.
        EXPECT_NE(c.id, 0u);
        co_return c;
    }

    asio::io_context io;
    std::shared_ptr<const AccessKey> key;
    std::shared_ptr<RoomsHandler> handler;
    std::shared_ptr<RoomServer> server;
    Uri uri;
    std::shared_ptr<ConnectionPool> pool;
};

}  // namespace

TEST_F(RoomsTest, JoinAnnouncesPeersBothWaysAndLeavingIsAnnounced) {
    run([this]() -> asio::awaitable<void> {
        const Bytes alice_data = packed("alice data");
        // Alice names the room and brings user data. Bob, who joins next, must see that data in
        // his PeerJoined event for her.
        auto alice = co_await join(sign(*key, room_claims("alice")), "lobby", alice_data);
        CO_ASSERT(alice, "alice did not join");

        // Bob names no room: the token's only room is taken. His Joined event comes
        // first, then one PeerJoined for every peer already there.
        HelloRoom hello;
        // room_claims("bob") allows only "lobby", and hello.room_id is left unset.
        hello.token = sign(*key, room_claims("bob"));
        auto s = co_await open(hello);
        CO_ASSERT(s, s.error().to_string());
        Client bob{std::move(s).value()};
        auto joined = co_await bob.event();
        CO_ASSERT(joined, "no event");
        EXPECT_EQ(event_name(*joined), "Joined");
        const Value* own = field(*joined, "Joined", "own_peer_id");
        CO_ASSERT(own && own->as_u64(), "no own_peer_id");
        bob.id = static_cast<PeerId>(*own->as_u64());
        EXPECT_NE(bob.id, 0u);
        EXPECT_NE(bob.id, alice->id);
        EXPECT_EQ(*field(*joined, "Joined", "room_id"), Value::str("lobby"));
        EXPECT_EQ(*field(*joined, "Joined", "customer"), Value::str("acme"));

        // Alice is the only peer already in the room, so exactly one PeerJoined follows Bob's
        // Joined.
        auto existing = co_await bob.event();
        CO_ASSERT(existing, "no event");
        CO_ASSERT(field(*existing, "PeerJoined", "peer_id"), "not PeerJoined: " << event_name(*existing));
        EXPECT_EQ(*field(*existing, "PeerJoined", "peer_id"), Value::uint(alice->id));
        EXPECT_EQ(*field(*existing, "PeerJoined", "user_id"), Value::str("alice"));
        EXPECT_EQ(*field(*existing, "PeerJoined", "user_data"), Value::bin(alice_data));

        auto announced = co_await alice->event();
        CO_ASSERT(announced, "no event");
        CO_ASSERT(field(*announced, "PeerJoined", "peer_id"), "not PeerJoined: " << event_name(*announced));
        EXPECT_EQ(*field(*announced, "PeerJoined", "peer_id"), Value::uint(bob.id));
        // Bob brought no user data: the field is left out.
        EXPECT_EQ(field(*announced, "PeerJoined", "user_data"), nullptr);
        // Checked only after Alice has read Bob's PeerJoined, so the server has admitted Bob by
        // then.
        EXPECT_EQ(handler->peer_count("lobby"), 2u);

        bob.leave();
        auto left = co_await alice->event();
        CO_ASSERT(left, "no event");
        CO_ASSERT(field(*left, "PeerLeft", "peer_id"), "not PeerLeft: " << event_name(*left));
        EXPECT_EQ(*field(*left, "PeerLeft", "peer_id"), Value::uint(bob.id));
        // Counted after the PeerLeft event, so the server has already removed Bob.
        EXPECT_EQ(handler->peer_count("lobby"), 1u);
        alice->leave();
    }());
}

TEST_F(RoomsTest, MessagesGoToTheListedPeersOrToAllOthers) {
    run([this]() -> asio::awaitable<void> {
        // Three peers fill the room to its limit of 3.
        auto a = co_await join(sign(*key, room_claims("a")));
        CO_ASSERT(a, "a did not join");
        auto b = co_await join(sign(*key, room_claims("b")));
        CO_ASSERT(b, "b did not join");
        auto c = co_await join(sign(*key, room_claims("c")));
        CO_ASSERT(c, "c did not join");
        // Drain the join announcements: a saw b and c, b saw a (Joined) and c.
        for (auto* client : list(&*a, &*a, &*b, &*b, &*c, &*c)) {
            auto e = co_await client->event();
            CO_ASSERT(e && event_name(*e) == "PeerJoined", "expected PeerJoined");
        }

        const Bytes to_c = packed("for c only");
        const Bytes to_all = packed("for everyone");
        // A SendMessage with a recipient list goes only to those peers. An empty list goes to
        // every peer except the sender.
        const Call for_c{Call::SendMessage{list(c->id), UserData::binary(to_c)}};
        const Call for_all{Call::SendMessage{{}, UserData::binary(to_all)}};
        bool sent = co_await a->call(for_c);
        CO_ASSERT(sent, "send failed");
        sent = co_await a->call(for_all);
        CO_ASSERT(sent, "send failed");

        for (auto* who : list(&*c, &*b)) {
            // Per receiver, in send order: c gets to_c, then to_all. b gets only to_all.
            for (const auto& m : who == &*c ? list(to_c, to_all) : list(to_all)) {
                auto e = co_await who->event();
                CO_ASSERT(e, "no event");
                CO_ASSERT(field(*e, "MessageReceived", "message"), "not MessageReceived: " << event_name(*e));
                EXPECT_EQ(*field(*e, "MessageReceived", "sender_peer_id"), Value::uint(a->id));
                EXPECT_EQ(*field(*e, "MessageReceived", "message"), Value::bin(m));
            }
        }
        // The sender gets no copy: its next event is the answer to its Ping.
        bool answered = co_await a->round_trip(1);
        EXPECT_TRUE(answered);

        // A message over the limit is refused to its sender and reaches nobody.
        const Bytes big(2000, 0xC4);
        const Call too_big{Call::SendMessage{{}, UserData::binary(big)}};
        sent = co_await b->call(too_big);
        CO_ASSERT(sent, "send failed");
        auto refused = co_await b->event();
        CO_ASSERT(refused, "no event");
        CO_ASSERT(field(*refused, "CallRejected", "message"), "not CallRejected: " << event_name(*refused));
        EXPECT_EQ(*field(*refused, "CallRejected", "call"), Value::str("SendMessage"));
        EXPECT_NE(field(*refused, "CallRejected", "message")->as_str()->find("over the limit of 1024 bytes"),
                  std::string::npos);

        // ChangeSelf reaches the others as PeerChanged; then a round trip shows that
        // nothing else (no message of b) came before it.
        const Bytes new_data = packed("b changed");
        PeerChange change;
        change.user_data = UserData::binary(new_data);
        change.tags = list<std::string>("speaker");
        const Call change_call{Call::ChangeSelf{change}};
        sent = co_await b->call(change_call);
        CO_ASSERT(sent, "send failed");
        // Each other peer gets PeerChanged first. The strict round trip then proves that b's
        // refused message never reached them.
        for (auto* other : list(&*a, &*c)) {
            auto e = co_await other->event();
            CO_ASSERT(e, "no event");
            CO_ASSERT(field(*e, "PeerChanged", "peer_id"), "not PeerChanged: " << event_name(*e));
            EXPECT_EQ(*field(*e, "PeerChanged", "peer_id"), Value::uint(b->id));
            EXPECT_EQ(*field(*e, "PeerChanged", "user_data"), Value::bin(new_data));
            EXPECT_EQ(*field(*e, "PeerChanged", "tags"), Value::array(list(Value::str("speaker"))));
            answered = co_await other->round_trip(2);
            EXPECT_TRUE(answered);
        }
        // b's strict round trip shows that the sender gets no PeerChanged about itself.
        answered = co_await b->round_trip(3);
        EXPECT_TRUE(answered);

        // A later joiner sees b's current user data.
        a->leave();
        auto d = co_await join(sign(*key, room_claims("d")));
        CO_ASSERT(d, "d did not join");
        bool saw_b = false;
        // d gets one PeerJoined each for b and c, in an order the test does not fix, so it looks
        // for b's by id.
        for (int i = 0; i < 2; ++i) {
            auto e = co_await d->event();
            CO_ASSERT(e && field(*e, "PeerJoined", "peer_id"), "expected PeerJoined");
            if (*field(*e, "PeerJoined", "peer_id") == Value::uint(b->id)) {
                saw_b = true;
                EXPECT_EQ(*field(*e, "PeerJoined", "user_data"), Value::bin(new_data));
            }
        }
        EXPECT_TRUE(saw_b);
        for (auto* client : list(&*b, &*c, &*d)) client->leave();
    }());
}

namespace {

// What a sends in the relay test, and whether b (hearing a on channel 1 only) and c
// (hearing everybody on channels 0 and 2) get it.
struct RelayCase {
    // Used in failure traces.
    std::string name;
    // Built with the HTTP/3 prefix, exactly as sent.
    Bytes datagram;
    // Whether b should receive it. b's mask for a is 0b10: bit 1, so channel 1 only.
    bool to_b;
    // Whether c should receive it. c's mask for everybody is 0b101: bits 0 and 2, so channels 0
    // and 2.
    bool to_c;
};

// For example, "channels 1 and 2" carries positions on channels 1 and 2. b gets it through bit 1
// and c through bit 2. A datagram stamped with a + 1 or with 0 does not name its real sender and
// reaches neither.
std::vector<RelayCase> relay_cases(PeerId a) {
    return {
        {"channel 0", media_datagram(a, 0, 16), false, true},
        {"another sender's id", media_datagram(a + 1, 1, 32), false, false},
        {"unstamped", media_datagram(0, 1, 48), false, false},
        {"channel 1", media_datagram(a, 1, 64), true, false},
        {"no position (channel 0)", media_datagram(a, {}), false, true},
        {"channels 1 and 2", media_datagram(a, {{1, 80}, {2, 96}}), true, true},
    };
}

}  // namespace

TEST_F(RoomsTest, DatagramsAreRelayedByChannelMasksAndSocketAddresses) {
    run([this]() -> asio::awaitable<void> {
        auto a = co_await join(sign(*key, room_claims("a")));
        CO_ASSERT(a, "a did not join");
        auto b = co_await join(sign(*key, room_claims("b")));
        CO_ASSERT(b, "b did not join");
        // c asks in its hello for channels 0 and 2 from everybody.
        HelloRoom hello;
        hello.token = sign(*key, room_claims("c"));
        hello.room_id = "lobby";
        // In this hello entry, peer id 0 stands for everybody. 0b101 sets bits 0 and 2.
        hello.channel_masks = list(ChannelMaskEntry{0, 0b101});
        auto cs = co_await open(hello);
        CO_ASSERT(cs, cs.error().to_string());
        Client c{std::move(cs).value()};
        auto joined = co_await c.event();
        CO_ASSERT(joined && field(*joined, "Joined", "own_peer_id"), "no Joined");
        c.id = static_cast<PeerId>(*field(*joined, "Joined", "own_peer_id")->as_u64());

        // b hears a on channel 1 only, and everybody else on every channel.
        Call masks{Call::SetChannelMasks{list(ChannelMaskEntry{a->id, 0b10}), true}};
        bool ok = co_await b->call(masks);
        CO_ASSERT(ok, "send failed");
        // Both receivers settle, so their masks apply before a sends anything. Settling also skips
        // the PeerJoined events still queued for b and c.
        ok = co_await b->settle(1);
        CO_ASSERT(ok, "no round trip");
        ok = co_await c.settle(2);
        CO_ASSERT(ok, "no round trip");

        const auto cases = relay_cases(a->id);
        // All cases are sent before any is read. The loop below expects each receiver to get its
        // share in send order.
        for (const auto& k : cases)
            CO_ASSERT(a->session.writer->connection()->send_datagram(k.datagram), "send failed");
        // What each receiver gets, in order; a datagram that is not relayed is absent.
        for (auto* who : list(&*b, &c)) {
            for (const auto& k : cases) {
                // Cases not meant for this receiver are skipped. A stray datagram would then show
                // up as a mismatch against the next expected one.
                if (!(who == &c ? k.to_c : k.to_b)) continue;
                SCOPED_TRACE(k.name);
                auto d = co_await who->datagram();
                CO_ASSERT(d, "no datagram");
                EXPECT_EQ(*d, k.datagram);
            }
        }
        // b, resetting its masks, hears a on every channel again (and c, on channel 0).
        const Call reset{Call::SetChannelMasks{{}, true}};
        ok = co_await b->call(reset);
        CO_ASSERT(ok, "send failed");
        ok = co_await b->settle(3);
        CO_ASSERT(ok, "no round trip");
        const auto again = media_datagram(a->id, 0, 112);
        CO_ASSERT(a->session.writer->connection()->send_datagram(again), "send failed");
        auto d = co_await b->datagram();
        CO_ASSERT(d, "no datagram");
        EXPECT_EQ(*d, again);

        // Socket datagrams go to the peer the address names, who sees the sender's id
        // there; one for a peer that is not in the room goes nowhere.
        PeerId nobody = 1;
        while (nobody == a->id || nobody == b->id || nobody == c.id) ++nobody;
        const auto to_nobody = socket_datagram(nobody, 5, false, "lost");
        // Port 70000 with the reply flag set. Both must survive the relay unchanged.
        const auto to_b = socket_datagram(b->id, 70000, true, "hello b");
        const auto after = media_datagram(a->id, 0, 128);
        for (const auto* d : list(&to_nobody, &to_b, &after))
            CO_ASSERT(a->session.writer->connection()->send_datagram(*d), "send failed");
        d = co_await b->datagram();
        CO_ASSERT(d, "no datagram");
        // The relayed copy is byte-equal to a datagram addressed to a: the server puts the
        // sender's id where the receiver's id was. Port, reply flag, priority, label and payload
        // stay the same.
        EXPECT_EQ(*d, socket_datagram(a->id, 70000, true, "hello b"));
        d = co_await b->datagram();
        CO_ASSERT(d, "no datagram");
        EXPECT_EQ(*d, after);
        // c hears channel 0: the datagram sent to b alone before, then this one.
        d = co_await c.datagram();
        CO_ASSERT(d, "no datagram");
        EXPECT_EQ(*d, again);
        d = co_await c.datagram();
        CO_ASSERT(d, "no datagram");
        EXPECT_EQ(*d, after);
        // The sender never hears itself.
        EXPECT_TRUE(a->datagrams.empty());
        for (auto* client : list(&*a, &*b, &c)) client->leave();
    }());
}

TEST_F(RoomsTest, HellosWithoutAValidTokenForTheRoomAreRejected) {
    const auto other_key = new_key();
    // Starts from valid claims for "u" and changes one thing, so each case fails for one reason
    // only.
    auto claims = [](auto&& edit) {
        auto c = room_claims("u");
        edit(c);
        return c;
    };
    struct Case {
        std::string name;
        std::string token;
        std::optional<std::string> room;
        // A substring check, so the wording around it may change.
        std::string reason;  // a part of the rejection message
    };
    const std::vector<Case> cases = {
        {"unknown key", sign(*other_key, room_claims("u")), "lobby", "token with unknown key id"},
        {"not a token", "not-a-token", "lobby", "token is not formatted correctly"},
        {"expired", sign(*key, claims([](auto& c) { c["exp"] = unix_now() - 60; })), "lobby", "token has expired"},
        {"not yet valid", sign(*key, claims([](auto& c) { c["nbf"] = unix_now() + 600; })), "lobby",
         "token is not yet valid"},
        {"gateway audience", sign(*key, claims([](auto& c) { c["aud"] = "gateway"; })), "lobby",
         "token has invalid audience"},
        {"no audience", sign(*key, claims([](auto& c) { c.erase("aud"); })), "lobby", "not meant for the room server"},
        {"room not in the token", sign(*key, room_claims("u")), "elsewhere", "room 'elsewhere' is not allowed"},
        {"several rooms, none named", sign(*key, room_claims("u", {"x", "y"})), std::nullopt,
         "the hello must name one"},
    };
    // A signature made with the right key over other claims does not verify.
    std::string forged = sign(*key, room_claims("u"));
    // The claims of another user, encoded the way they sit inside a token.
    const std::string other_claims = base64::encode_url(base64::as_bytes(room_claims("admin").dump()));
    const size_t first = forged.find('.');
    const size_t last = forged.rfind('.');
    // Keeps the original text up to and including the first dot, and from the last dot on. Only
    // the claims between them are swapped.
    forged = forged.substr(0, first + 1) + other_claims + forged.substr(last);

    auto all = cases;
    all.push_back({"forged claims", forged, "lobby", "token has invalid signature"});
    std::vector<std::string> full_tokens;
    // Each token allows rooms x and full. Three of them fill "full" to the 3-peer limit.
    for (int i = 0; i < 3; ++i) full_tokens.push_back(sign(*key, room_claims("p" + std::to_string(i), {"x", "full"})));
    run([&]() -> asio::awaitable<void> {
        for (const auto& c : all) {
            SCOPED_TRACE(c.name);
            HelloRoom hello;
            hello.token = c.token;
            hello.room_id = c.room;
            auto s = co_await open(hello);
            // Every case must fail at open and give the reason as an OpenRoomRejected error.
            CO_ASSERT(!s, "joined");
            EXPECT_EQ(s.error().kind, ConnectionPoolError::Kind::OpenRoomRejected);
            EXPECT_NE(s.error().to_string().find(c.reason), std::string::npos) << s.error().to_string();
            // The reason never quotes the token.
            EXPECT_EQ(s.error().to_string().find(c.token), std::string::npos);
        }
        // Several rooms with one named is fine; the room fills up at its limit.
        std::vector<Client> in;
        // Naming "full" makes these multi-room tokens acceptable.
        for (int i = 0; i < 3; ++i) {
            auto c = co_await join(full_tokens[i], "full");
            CO_ASSERT(c, "peer " << i << " did not join");
            in.push_back(std::move(*c));
        }
        HelloRoom hello;
        // A fourth peer, with a token for "full" alone and no room named, so the token's room is
        // taken. It must be turned away while the count stays at 3.
        hello.token = sign(*key, room_claims("late", "full"));
        auto s = co_await open(hello);
        CO_ASSERT(!s, "joined a full room");
        EXPECT_EQ(s.error().to_string(), "open room was rejected: room 'full' is full (3 peers)");
        EXPECT_EQ(handler->peer_count("full"), 3u);
        for (auto& c : in) c.leave();
    }());
}

TEST_F(RoomsTest, ANewReconnectTokenComesBeforeTheTokenExpires) {
    auto claims = room_claims("alice", {"lobby", "other"});
    // The tags are expected to be copied unchanged into the new token.
    claims["tgs"] = {"t1"};
    // Four seconds left: the next token is due at half of that.
    claims["exp"] = unix_now() + 4;
    const std::string first_token = sign(*key, claims);
    // The verifying half of the test key, under its key id. The new token must verify with the
    // same key.
    const KeySet keys{{key->key_id, key->signing_key.verifying_key()}};
    const std::vector<std::string> tags{"t1"};
    run([&]() -> asio::awaitable<void> {
        // join names "lobby" by default, as the token lists two rooms.
        auto alice = co_await join(first_token);
        CO_ASSERT(alice, "alice did not join");
        auto e = co_await alice->event();
        CO_ASSERT(e, "no event");
        const Value* text = field(*e, "NewReconnectToken", "token");
        CO_ASSERT(text && text->as_str(), "not NewReconnectToken: " << event_name(*e));
        auto token = Token::parse(*text->as_str(), Verify::signature_and_claims(Audience::Sfu, false, {}, keys));
        CO_ASSERT(token, token.error().to_string());
        EXPECT_EQ(token->claims.uid, "alice");
        EXPECT_EQ(token->claims.cid, "acme");
        // The new token names only the room that was joined, not the two rooms of the first token.
        EXPECT_EQ(token->claims.rid, OneOrMany<std::string>::one("lobby"));
        EXPECT_EQ(token->claims.adr, "127.0.0.1:1");
        EXPECT_EQ(token->claims.tgs, tags);
        EXPECT_TRUE(token->claims.is_in_audience(Audience::Sfu, false));
        CO_ASSERT(token->claims.exp, "no exp");
        // The new token lasts far longer than the four seconds left on the first one.
        EXPECT_GT(token->claims.exp->time_since_epoch().count(), unix_now() + 3000);
        // It joins as well.
        auto again = co_await join(*text->as_str(), std::nullopt);
        CO_ASSERT(again, "the new token does not join");
        again->leave();
        alice->leave();
    }());
}

TEST_F(RoomsTest, TheDatagramPrefixIsRewrittenForEachReceiversSession) {
    run([this]() -> asio::awaitable<void> {
        auto a = co_await join(sign(*key, room_claims("a")));
        CO_ASSERT(a, "a did not join");
        // a's session comes from the pool, so its datagrams use prefix 0x00. e's room session has
        // id 1.
        auto e = co_await join_as_second_session(uri, sign(*key, room_claims("e")));
        CO_ASSERT(e, "e did not join on session 1");

        // a (session 0) to e (session 1): the prefix becomes 0x01.
        const Bytes from_a = media_datagram(a->id, 3, 16);
        CO_ASSERT(a->session.writer->connection()->send_datagram(from_a), "send failed");
        // Read from e's raw connection, so the prefix is still present in the bytes.
        auto got = co_await e->conn->recv_datagram();
        CO_ASSERT(got, got.error().to_string());
        Bytes expected = from_a;
        // Only the first byte changes. The media header and positions pass through as sent.
        expected[0] = 0x01;
        EXPECT_EQ(*got, expected);

        // e to a: from 0x01 back to 0x00.
        Bytes from_e = media_datagram(e->id, 4, 32);
        // media_datagram always writes 0x00. e must send with its own session id, 1.
        from_e[0] = 0x01;
        CO_ASSERT(e->conn->send_datagram(from_e), "send failed");
        auto back = co_await a->datagram();
        CO_ASSERT(back, "no datagram");
        Bytes expected_back = from_e;
        expected_back[0] = 0x00;
        EXPECT_EQ(*back, expected_back);
        e->conn->close(0, "bye");
        a->leave();
    }());
}

TEST_F(RoomsTest, SocketStreamsReachTheAddressedPeerWithTheSendersId) {
    run([this]() -> asio::awaitable<void> {
        auto a = co_await join(sign(*key, room_claims("a")));
        CO_ASSERT(a, "a did not join");
        auto b = co_await join(sign(*key, room_claims("b")));
        CO_ASSERT(b, "b did not join");

        // A unidirectional stream from the pool. The bytes written start with the socket hello
        // addressed to b, port 9.
        auto out = co_await a->session.writer->uni_stream_pool().get();
        CO_ASSERT(out, out.error().to_string());
        const Bytes opening = socket_stream_bytes(b->id, 9, "stream payload");
        auto w = co_await (*out)->write(opening, true);
        CO_ASSERT(w, w.error().to_string());

        std::optional<IncomingUniStream> in;
        // Skips every other event, such as PeerJoined or datagrams, until b gets the new stream.
        while (!in) {
            auto e = co_await b->session.reader->next();
            CO_ASSERT(e, "b's session ended");
            if (auto* s = std::get_if<WebTransportEvent::NewUniStream>(&e->v)) in = std::move(s->stream);
        }
        // As with socket datagrams, the address b sees names the sender a, with the port kept.
        EXPECT_EQ(in->hello.socket.address, *SocketAddress::build(a->id, 9));
        EXPECT_EQ(in->hello.socket.priority, 2);
        EXPECT_EQ(in->hello.socket.label, 4);
        auto rest = co_await in->stream->read_to_end(1024);
        CO_ASSERT(rest, rest.error().to_string());
        // The hello decoder may have read past the hello. Its leftover bytes come first, then the
        // rest of the stream.
        Bytes payload = in->decoder.take_buffered();
        payload.insert(payload.end(), rest->begin(), rest->end());
        // 14 is the length of "stream payload", the tail of `opening`.
        EXPECT_EQ(payload, Bytes(opening.end() - 14, opening.end()));

        // A stream for a peer that is not in the room is stopped.
        PeerId nobody = 1;
        while (nobody == a->id || nobody == b->id) ++nobody;
        // This time the opening names a peer outside the room.
        auto lost = co_await a->session.writer->uni_stream_pool().get();
        CO_ASSERT(lost, lost.error().to_string());
        const Bytes lost_opening = socket_stream_bytes(nobody, 9, "x");
        w = co_await (*lost)->write(lost_opening);
        CO_ASSERT(w, w.error().to_string());
        // The server refuses the stream, so waiting for its acknowledgement fails with a stop. The
        // code is compared as a plain number.
        auto acked = co_await (*lost)->wait_acked();
        CO_ASSERT(!acked, "a stream for nobody was taken");
        EXPECT_EQ(acked.error().kind, quic::StreamError::Kind::Stopped);
        EXPECT_EQ(acked.error().code, 0x10Bu);
        a->leave();
        b->leave();
    }());
}
