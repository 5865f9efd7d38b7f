// Room runner and worker against a room server made in the test, on loopback: join
// with status changes and the "Joined" event, calls and datagrams through the session,
// reconnect after the server drops the connection, a refused join, close while
// connecting, and a call text that is not a call.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/connect.hpp"
#include "client_lib/connection_pool/pool.hpp"
#include "client_lib/downstream.hpp"
#include "client_lib/room/room.hpp"
#include "client_lib/room/filter.hpp"
#include "client_lib/room/runner.hpp"
#include "common/base64.hpp"
#include "common/datagram.hpp"
#include "common/token.hpp"
#include "net_support.hpp"
#include "test_room_server.hpp"

using namespace vorn;
using namespace std::chrono_literals;
using vorn::test::JoinAnswer;
using vorn::test::ServedSession;

namespace {

// Holds one emitted status with its message. The defaulted == lets whole status histories be
// compared with EXPECT_EQ.
struct StatusReport {
    RoomStatus status;
    std::string message;
    friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// Lets gtest print status reports in failure messages.
std::ostream& operator<<(std::ostream& os, const StatusReport& r) {
    return os << to_string(r.status) << " \"" << r.message << "\"";
}

struct Media {
    PeerId sender;
    ChannelMask mask;
    std::vector<uint8_t> bytes;
};

// Records what the room emits and wakes the test on each emit.
class Recorder : public Downstream {
public:
    // changed is a signal on the test's executor, and every emit below notifies it.
    explicit Recorder(const asio::any_io_executor& ex) : changed(ex) {}
    void emit_room_status(const std::shared_ptr<Room>&, RoomStatus status, const std::string& message) override {
        statuses.push_back({status, message});
        changed.notify_all();
    }
    void emit_rpc(const std::shared_ptr<Room>&, std::string json) override {
        rpcs.push_back(std::move(json));
        changed.notify_all();
    }
    void emit_media(const std::shared_ptr<Room>&, PeerId sender, uint32_t, ChannelMask mask,
                    std::vector<uint8_t> bytes) override {
        media.push_back({sender, mask, std::move(bytes)});
        changed.notify_all();
    }
    // Socket output is not recorded.
    void emit_socket(const std::shared_ptr<Socket>&, std::vector<uint8_t>) override {}

    // Re-checks pred after each notification, so it returns as soon as an emit or a served session
    // makes pred true. If nothing ever notifies, it waits until the test's time limit.
    template <class Pred>
    asio::awaitable<void> until(Pred pred) {
        while (!pred()) co_await changed.wait();
    }
    // Counting matters for waits such as Joined == 2, which tell a rejoin apart from the first
    // join.
    size_t count(RoomStatus s) const {
        size_t n = 0;
        for (const auto& r : statuses) n += r.status == s;
        return n;
    }

    std::vector<StatusReport> statuses;
    std::vector<std::string> rpcs;
    std::vector<Media> media;
    quic::Signal changed;
};

std::string token_for(const std::string& adr) {
    // The access key is created once and reused for every token the process signs.
    static const AccessKey key = *AccessKey::parse(AccessKey::create());
    // adr is the server address the token names. The tests point it at the test server or, in one
    // case, at a port that never answers.
    const std::string claims = R"({"uid":"u","rid":"r","cid":"c","adr":")" + adr + R"(","aud":"sfu"})";
    return Token::sign(key.key_id, key.signing_key, base64::as_bytes(claims));
}

// Builds the event byte by byte, as the comment below spells out.
std::vector<uint8_t> joined_event(uint8_t peer) {
    // {"Joined": {"own_peer_id": peer, "room_id": "r1"}}
    std::vector<uint8_t> out{0x81, 0xa6, 'J', 'o', 'i', 'n', 'e', 'd', 0x82, 0xab};
    for (char c : std::string("own_peer_id")) out.push_back(static_cast<uint8_t>(c));
    // peer is pushed as one raw byte, which MessagePack reads as that integer only while it is
    // below 128.
    out.push_back(peer);
    out.push_back(0xa7);
    for (char c : std::string("room_id")) out.push_back(static_cast<uint8_t>(c));
    out.insert(out.end(), {0xa2, 'r', '1'});
    return out;
}

// Every open_session fails with the next error of its list (the last one repeats).
class FailingConnector : public Connector {
public:
    // errors must not be empty, because the index is clamped to errors.size() - 1.
    explicit FailingConnector(std::vector<ConnectionPoolError> errors) : errors_(std::move(errors)) {}
    bool pool_available() const override { return true; }
    asio::awaitable<Result<Session, ConnectionPoolError>> open_session(Uri, HelloRoom hello,
                                                                      quic::ConnectOptions) override {
        // Keeps each hello it received, one per attempt.
        hellos.push_back(std::move(hello));
        // calls counts attempts. With a one-error list every attempt gets that error, so three
        // plain failures leave calls == 3.
        const size_t i = std::min(calls++, errors_.size() - 1);
        co_return err(errors_[i]);
    }
    // Fails with a connection error whenever called.
    asio::awaitable<Result<std::string, GatewayError>> request_token(std::string, std::string) override {
        co_return err(GatewayError::connection("unused"));
    }
    size_t calls = 0;
    std::vector<HelloRoom> hellos;

private:
    std::vector<ConnectionPoolError> errors_;
};

// Holds every open_session until released, then opens it through the pool.
class HeldConnector : public Connector {
public:
    // Wraps a real PoolConnector, so once released the session opens through the shared pool.
    HeldConnector(std::weak_ptr<ConnectionPool> pool, const asio::any_io_executor& ex)
        : inner_(std::move(pool), quic::ConnectSettings{}), released_(ex) {}
    // Clears the hold and wakes any waiting open_session. Nothing sets the hold again.
    void release() {
        held_ = false;
        released_.notify_all();
    }
    bool pool_available() const override { return inner_.pool_available(); }
    // Loops on held_ so that a wakeup only proceeds after release() has cleared it, then hands the
    // request to the pool connector.
    asio::awaitable<Result<Session, ConnectionPoolError>> open_session(Uri uri, HelloRoom hello,
                                                                      quic::ConnectOptions options) override {
        while (held_) co_await released_.wait();
        co_return co_await inner_.open_session(std::move(uri), std::move(hello), options);
    }
    asio::awaitable<Result<std::string, GatewayError>> request_token(std::string, std::string) override {
        co_return err(GatewayError::connection("unused"));
    }

private:
    PoolConnector inner_;
    bool held_ = true;
    quic::Signal released_;
};

// Lets every handler queued on the io_context so far run.
asio::awaitable<void> let_others_run() {
    // Each post resumes only after the handlers queued before it. Ten rounds also let handlers
    // that those handlers queue run, up to ten levels deep.
    for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Marks own user data on the way out (appends 0xEE), or refuses it.
class MarkingFilter : public NoFilter {
public:
    explicit MarkingFilter(bool refuse = false) : refuse_(refuse) {}
    // Only own outgoing user data is changed, and the other hooks keep NoFilter's behaviour.
    std::optional<Bytes> outgoing_user_data(Bytes packed) override {
        if (refuse_) return std::nullopt;
        packed.push_back(0xee);
        return packed;
    }

private:
    bool refuse_;
};

// Binary user data as the server reads it back (any MessagePack value reads as Structured).
UserData as_read(std::vector<uint8_t> bytes) { return UserData::structured(msgpack::Value::bin(std::move(bytes))); }

class RoomRunner : public ::testing::Test {
protected:
    // SetUp throws on any setup failure, which gtest reports as a failed test. Each test gets its
    // own server endpoint on loopback, its own pool and a fresh recorder.
    void SetUp() override {
        (void)vorn::test::room_server_pki();
        quic::ServerConfig cfg;
        cfg.cert_file = vorn::test::room_server_pki().files.cert_file;
        cfg.key_file = vorn::test::room_server_pki().files.key_file;
        auto ep = quic::ServerEndpoint::bind(io.get_executor(), vorn::test::loopback(), cfg);
        if (!ep) throw std::runtime_error(ep.error().to_string());
        server = *ep;
        auto p = ConnectionPool::create();
        if (!p) throw std::runtime_error(p.error().to_string());
        pool = *p;
        recorder = std::make_shared<Recorder>(io.get_executor());
    }
    // The test's room reference is released before the server is closed and the pool shut down.
    // DroppedRoomEndsItsSession shows this reset destroys the room.
    void TearDown() override {
        room.reset();
        server->close(0, "test over");
        pool->shutdown();
    }

    // A room on the test's io_context whose token names `adr` (the test server by default).
    void start_room(std::optional<std::string> adr = std::nullopt, std::shared_ptr<Connector> connector = nullptr,
                    std::shared_ptr<RpcFilter> filter = nullptr) {
        // The hello starts with user data {0x01}, two channel masks and one position on channel 2.
        // The tests compare these with what the server receives.
        Room::Options o;
        o.connector = std::move(connector);
        o.filter = std::move(filter);
        o.hello.user_data = UserData::binary({0x01});
        o.hello.token = token_for(adr.value_or("localhost:" + std::to_string(server->local_endpoint().port())));
        o.hello.channel_masks = {{0, 3}, {9, 1}};
        o.hello.positions = {Position{0, 0, 0, *Channel::from(2)}};
        o.downstream = recorder;
        // The room is made idle, then handed to start_runner, which does the connecting on io.
        room = Room::create_idle(io.get_executor(), pool, std::move(o));
        start_runner(room);
    }

    // Serves the next connection in the background.
    std::shared_ptr<std::optional<ServedSession>> serve(JoinAnswer answer) {
        // The slot is shared with the background task, which fills it once a session is served. It
        // stays empty if serving fails.
        auto slot = std::make_shared<std::optional<ServedSession>>();
        asio::co_spawn(
            io,
            [](std::shared_ptr<quic::ServerEndpoint> server, JoinAnswer answer,
               std::shared_ptr<std::optional<ServedSession>> slot,
               std::shared_ptr<Recorder> rec) -> asio::awaitable<void> {
                auto ss = co_await vorn::test::serve_room_session(server, answer);
                if (ss) *slot = std::move(*ss);
                // Filling the slot is not an emit, so the task notifies the recorder itself to
                // wake until() predicates that check the slot.
                rec->changed.notify_all();
            }(server, answer, slot, recorder),
            asio::detached);
        return slot;
    }

    asio::io_context io;
    std::shared_ptr<quic::ServerEndpoint> server;
    std::shared_ptr<ConnectionPool> pool;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Room> room;
};

// Runs the test coroutine on io with a 30 second limit.
void run(asio::io_context& io, asio::awaitable<void> test) { vorn::test::run(io, std::move(test), 30s); }

}  // namespace

TEST_F(RoomRunner, JoinsServesTheSessionAndReconnectsAfterTheServerDropsIt) {
    run(io, [this]() -> asio::awaitable<void> {
        // The server starts serving before the room exists, so the room's first connection is
        // accepted.
        auto first = serve(JoinAnswer::Ok);
        start_room();
        // Waits for both the server's side and the client's Joined status, whichever comes last.
        co_await recorder->until([&] { return first->has_value() && recorder->count(RoomStatus::Joined) == 1; });
        ServedSession& ss = **first;
        CO_ASSERT(ss.hello, "no hello");
        // Only the default mask goes into the hello.
        EXPECT_EQ(ss.hello->room.channel_masks, (std::vector<ChannelMaskEntry>{{0, 3}}));
        EXPECT_TRUE(room->server_address().has_value());

        // The "Joined" event sets the own peer id and the room name, and reaches downstream.
        (void)co_await ss.room->write(joined_event(7));
        // joined_event(7) was written raw on the room stream, and the client emits it downstream
        // as JSON.
        co_await recorder->until([&] { return !recorder->rpcs.empty(); });
        EXPECT_EQ(recorder->rpcs[0], R"({"Joined":{"own_peer_id":7,"room_id":"r1"}})");
        EXPECT_EQ(room->own_peer_id(), PeerId{7});

        // A call from the application arrives at the server.
        room->send_rpc(R"({"Ping":{"id":5}})");
        // The server reads the Ping back as MessagePack, so send_rpc converted the JSON text into
        // a call.
        auto call_bytes = co_await vorn::test::read_msgpack_object(*ss.room, ss.room_decoder);
        CO_ASSERT(call_bytes, "no call");
        auto call = Call::read_msgpack(*call_bytes);
        CO_ASSERT(call, call.error().to_string());
        EXPECT_EQ(*call, (Call{Call::Ping{5}}));

        // A voice datagram of peer 4 at (1, 0, 0) on channel 2 is heard on channel 2.
        MediaHeader h;
        h.peer_id = 4;
        h.positions.push_back(Position{16, 0, 0, *Channel::from(2)});
        // dgram starts with a 0x00 byte, and serialize_datagram_header writes the header into it.
        std::vector<uint8_t> dgram{0x00};
        CO_ASSERT(serialize_datagram_header(DatagramHeader{DatagramHeader::MediaOnly{h}}, dgram), "write");
        CO_ASSERT(ss.conn->send_datagram(dgram), "send");
        co_await recorder->until([&] { return !recorder->media.empty(); });
        EXPECT_EQ(recorder->media[0].sender, 4u);
        // 0b100 has only bit 2 set, matching channel 2. The emitted bytes are the whole datagram
        // as sent.
        EXPECT_EQ(recorder->media[0].mask, 0b100u);
        EXPECT_EQ(recorder->media[0].bytes, dgram);

        // The server drops the connection: "joining" with the reason, then joined again,
        // rejoining the room named by the "Joined" event.
        auto second = serve(JoinAnswer::Ok);
        ss.conn->close(0, "restart");
        co_await recorder->until([&] { return second->has_value() && recorder->count(RoomStatus::Joined) == 2; });
        CO_ASSERT((*second)->hello, "no second hello");
        // The rejoin uses r1 from the Joined event, not a room id from the options.
        EXPECT_EQ((*second)->hello->room.room_id, "r1");
        // The pool keeps only the live connection.
        co_await let_others_run();
        // let_others_run gives the pool the chance to drop the closed connection before counting.
        EXPECT_EQ(pool->connection_count(), 1u);

        room->close();
        co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
        // This is the full history. Joining reports carry "initial connect" and then "connection
        // lost", and Joined carries an empty message.
        EXPECT_EQ(recorder->statuses, (std::vector<StatusReport>{{RoomStatus::Joining, "initial connect"},
                                                                 {RoomStatus::Joined, ""},
                                                                 {RoomStatus::Joining, "connection lost"},
                                                                 {RoomStatus::Joined, ""},
                                                                 {RoomStatus::Closed, "room closed by user request"}}));
        EXPECT_TRUE(room->is_closed());
        EXPECT_FALSE(room->server_address().has_value());
        // The session's connection is closed by the client.
        auto why = co_await (*second)->conn->wait_closed();
        // remote is true as seen from the server, meaning the client closed the connection.
        EXPECT_TRUE(why.remote);
    }());
}

TEST_F(RoomRunner, RefusedJoinClosesTheRoomWithTheServersReason) {
    run(io, [this]() -> asio::awaitable<void> {
        // With Reject the test server refuses with "room is full", and that reason ends up in the
        // Closed message.
        auto served = serve(JoinAnswer::Reject);
        start_room();
        co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
        EXPECT_EQ(recorder->statuses,
                  (std::vector<StatusReport>{{RoomStatus::Joining, "initial connect"},
                                             {RoomStatus::Closed, "open room was rejected: room is full"}}));
        EXPECT_TRUE(room->is_closed());
        // Commands after the end are dropped without an error.
        room->send_rpc(R"({"Ping":{"id":1}})");
        room->close();
    }());
}

TEST_F(RoomRunner, CloseWhileConnectingEndsAtOnce) {
    run(io, [this]() -> asio::awaitable<void> {
        // Nothing answers on this port: the connect attempt would wait for its time limit.
        asio::ip::udp::socket silent(io, vorn::test::loopback());
        // The silent socket is bound but never answers, so the connect attempt waits instead of
        // failing.
        start_room("localhost:" + std::to_string(silent.local_endpoint().port()));
        co_await recorder->until([&] { return recorder->count(RoomStatus::Joining) == 1; });
        room->send_rpc(R"({"Ping":{"id":1}})");  // discarded while connecting
        room->close();
        co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
        // There are only two statuses: close ends the attempt without a further Joining.
        EXPECT_EQ(recorder->statuses, (std::vector<StatusReport>{{RoomStatus::Joining, "initial connect"},
                                                                 {RoomStatus::Closed, "room closed by user request"}}));
    }());
}

TEST_F(RoomRunner, CallTextThatIsNotACallEndsTheSession) {
    run(io, [this]() -> asio::awaitable<void> {
        auto first = serve(JoinAnswer::Ok);
        start_room();
        co_await recorder->until([&] { return recorder->count(RoomStatus::Joined) == 1; });
        auto second = serve(JoinAnswer::Ok);
        // Dance is not a call. The room ends the session and reconnects, reporting why in a
        // Joining status.
        room->send_rpc(R"({"Dance":{}})");
        co_await recorder->until([&] { return recorder->count(RoomStatus::Joined) == 2; });
        // At least three statuses are needed: Joining, Joined, then the Joining that names the
        // failure.
        CO_ASSERT(recorder->statuses.size() >= 3, "no reconnect");
        EXPECT_EQ(recorder->statuses[2].status, RoomStatus::Joining);
        EXPECT_FALSE(recorder->statuses[2].message.empty());
        // A reason other than "connection lost" shows the session ended over the bad call, not
        // because the server closed it.
        EXPECT_NE(recorder->statuses[2].message, "connection lost");
        room->close();
        co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
    }());
}

TEST_F(RoomRunner, FirstConnectGivesUpAfterThreeFailuresOrOneRefusal) {
    // A plain Connect error is retried, while an open_room_rejected error closes the room at once.
    const ConnectionPoolError plain{ConnectionPoolError::Kind::Connect, "handshake failed"};
    struct Case {
        const char* what;
        std::vector<ConnectionPoolError> errors;
        std::vector<StatusReport> statuses;
    };
    // With three plain failures the room reports Joining after each of the first two and closes on
    // the third with that error's message. One refusal closes the room immediately.
    const std::vector<Case> cases{
        {"three plain failures",
         {plain},
         {{RoomStatus::Joining, "initial connect"},
          {RoomStatus::Joining, "handshake failed"},
          {RoomStatus::Joining, "handshake failed"},
          {RoomStatus::Closed, "handshake failed"}}},
        {"one refusal",
         {ConnectionPoolError::open_room_rejected("banned")},
         {{RoomStatus::Joining, "initial connect"}, {RoomStatus::Closed, "open room was rejected: banned"}}},
    };
    for (const auto& c : cases) {
        // A new recorder per case makes each history start empty. start_room hands this recorder
        // to the new room.
        recorder = std::make_shared<Recorder>(io.get_executor());
        auto connector = std::make_shared<FailingConnector>(c.errors);
        run(io, [&]() -> asio::awaitable<void> {
            start_room(std::nullopt, connector);
            co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
        }());
        EXPECT_EQ(recorder->statuses, c.statuses) << c.what;
        // Every status after the first follows one open_session call, so calls equal statuses
        // minus one: 3 for plain failures and 1 for the refusal.
        EXPECT_EQ(connector->calls, c.statuses.size() - 1) << c.what;
        EXPECT_TRUE(room->is_closed());
    }
}

TEST_F(RoomRunner, OwnUserDataGoesThroughTheHookAtEveryConnectAndResend) {
    run(io, [this]() -> asio::awaitable<void> {
        auto first = serve(JoinAnswer::Ok);
        // MarkingFilter appends 0xee each time own user data goes out.
        start_room(std::nullopt, nullptr, std::make_shared<MarkingFilter>());
        co_await recorder->until([&] { return first->has_value() && recorder->count(RoomStatus::Joined) == 1; });
        ServedSession& ss = **first;
        CO_ASSERT(ss.hello, "no hello");
        // The server reads the bytes as a MessagePack bin value, hence as_read. The hook's 0xee is
        // on the wire, while the room keeps {0x01}.
        EXPECT_EQ(ss.hello->room.user_data, as_read({0x01, 0xee}));
        EXPECT_EQ(room->hello()->user_data, UserData::binary({0x01}));  // stored unfiltered

        // resend_user_data sends a ChangeSelf with only user_data set, again through the hook.
        room->resend_user_data();
        auto o = co_await vorn::test::read_msgpack_object(*ss.room, ss.room_decoder);
        CO_ASSERT(o, "no resend");
        auto resend = Call::read_msgpack(*o);
        CO_ASSERT(resend, resend.error().to_string());
        EXPECT_EQ(*resend, (Call{Call::ChangeSelf{PeerChange{as_read({0x01, 0xee}), std::nullopt, std::nullopt}}}));

        // New user data is stored packed; the next connect sends the hook's result for it.
        room->send_rpc(R"({"ChangeSelf":{"user_data":{"n":1}}})");
        // Waits until the ChangeSelf reaches the server before checking the stored value.
        o = co_await vorn::test::read_msgpack_object(*ss.room, ss.room_decoder);
        CO_ASSERT(o, "no change");
        // The new value is stored as packed bytes without the hook's marker.
        EXPECT_EQ(room->hello()->user_data, UserData::binary({0x81, 0xa1, 'n', 0x01}));
        auto second = serve(JoinAnswer::Ok);
        ss.conn->close(0, "restart");
        co_await recorder->until([&] { return second->has_value() && recorder->count(RoomStatus::Joined) == 2; });
        CO_ASSERT((*second)->hello, "no second hello");
        // The reconnect hello carries the new stored value with the marker added again.
        EXPECT_EQ((*second)->hello->room.user_data, as_read({0x81, 0xa1, 'n', 0x01, 0xee}));
        room->close();
        co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
    }());
}

TEST_F(RoomRunner, RefusedOwnUserDataClosesTheRoomBeforeConnecting) {
    // Any connect attempt would fail with closed(). The check of calls below shows that none is
    // made.
    auto connector = std::make_shared<FailingConnector>(std::vector<ConnectionPoolError>{ConnectionPoolError::closed()});
    run(io, [&]() -> asio::awaitable<void> {
        // This filter refuses own user data, so the room closes before opening a session.
        start_room(std::nullopt, connector, std::make_shared<MarkingFilter>(true));
        co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
    }());
    EXPECT_EQ(recorder->statuses, (std::vector<StatusReport>{{RoomStatus::Joining, "initial connect"},
                                                             {RoomStatus::Closed, "filter rejected user data"}}));
    EXPECT_EQ(connector->calls, 0u);
}

TEST_F(RoomRunner, BadInputFromTheServerEndsTheSessionAndTheRoomRejoins) {
    struct Case {
        const char* what;
        std::vector<uint8_t> rpc;       // sent on the room stream when not empty
        std::vector<uint8_t> datagram;  // sent as a datagram when not empty
        const char* message_start;
    };
    // 2000 levels of nesting, far beyond the decoder's limit.
    std::vector<uint8_t> deep(2000, 0x91);
    deep.push_back(0x01);
    // An empty message_start matches any message, since rfind of an empty string at position 0
    // returns 0.
    const std::vector<Case> cases{
        {"nesting far beyond the limit", deep, {}, ""},
        {"unreadable datagram", {}, {0x00, 0xc1}, "invalid datagram ("},
    };
    for (const auto& c : cases) {
        recorder = std::make_shared<Recorder>(io.get_executor());
        run(io, [&]() -> asio::awaitable<void> {
            auto first = serve(JoinAnswer::Ok);
            start_room();
            co_await recorder->until([&] { return first->has_value() && recorder->count(RoomStatus::Joined) == 1; });
            auto second = serve(JoinAnswer::Ok);
            // Only the non-empty field of each case is sent.
            if (!c.rpc.empty()) (void)co_await (**first).room->write(c.rpc);
            if (!c.datagram.empty()) (void)(**first).conn->send_datagram(c.datagram);
            co_await recorder->until([&] { return recorder->count(RoomStatus::Joined) == 2; });
            // Exactly four statuses are expected: Joining, Joined, the Joining with the reason,
            // and the rejoin.
            CO_ASSERT(recorder->statuses.size() == 4, "statuses: " << recorder->statuses.size());
            const StatusReport& why = recorder->statuses[2];
            EXPECT_EQ(why.status, RoomStatus::Joining) << c.what;
            // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
            EXPECT_EQ(why.message.rfind(c.message_start, 0), 0u) << c.what << ": " << why.message;
            EXPECT_NE(why.message, "connection lost") << c.what;
            // The client closed the session it gave up.
            auto closed = co_await (**first).conn->wait_closed();
            // The first session was closed from the client's end.
            EXPECT_TRUE(closed.remote) << c.what;
            room->close();
            co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
        }());
    }
}

TEST_F(RoomRunner, DroppedRoomEndsItsSession) {
    run(io, [this]() -> asio::awaitable<void> {
        auto first = serve(JoinAnswer::Ok);
        start_room();
        co_await recorder->until([&] { return first->has_value() && recorder->count(RoomStatus::Joined) == 1; });
        // The room is destroyed as soon as the test's reference goes, since weak expires at once,
        // and its session is then closed by the client.
        std::weak_ptr<Room> weak = room;
        room.reset();
        EXPECT_TRUE(weak.expired());
        auto closed = co_await (**first).conn->wait_closed();
        EXPECT_TRUE(closed.remote);
        // Nobody is left to tell: no status after the room is gone.
        EXPECT_EQ(recorder->statuses.size(), 2u);
    }());
}

TEST_F(RoomRunner, AfterJoiningRefusalsCloseTheRoomOnTheThird) {
    run(io, [this]() -> asio::awaitable<void> {
        auto first = serve(JoinAnswer::Ok);
        start_room();
        co_await recorder->until([&] { return first->has_value() && recorder->count(RoomStatus::Joined) == 1; });
        // Each refusal is served by a server task of its own, one after another.
        asio::co_spawn(
            io,
            [](std::shared_ptr<quic::ServerEndpoint> server) -> asio::awaitable<void> {
                // Keeps each refused session alive until all three have been served, and ends the
                // task early if serving fails.
                std::vector<ServedSession> refused;
                for (int i = 0; i < 3; ++i) {
                    auto ss = co_await vorn::test::serve_room_session(server, JoinAnswer::Reject);
                    if (!ss) co_return;
                    refused.push_back(std::move(*ss));
                }
            }(server),
            asio::detached);
        (**first).conn->close(0, "restart");
        // Dropping the first connection starts the rejoin attempts that the task refuses.
        co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
        const std::string refused = "open room was rejected: room is full";
        // After one successful join, refusals are retried. Two Joining reports carry the refusal,
        // and the third refusal closes the room.
        EXPECT_EQ(recorder->statuses, (std::vector<StatusReport>{{RoomStatus::Joining, "initial connect"},
                                                                 {RoomStatus::Joined, ""},
                                                                 {RoomStatus::Joining, "connection lost"},
                                                                 {RoomStatus::Joining, refused},
                                                                 {RoomStatus::Joining, refused},
                                                                 {RoomStatus::Closed, refused}}));
    }());
}

// As in production: the room runs on the pool's runtime thread, the server on a thread
// of its own. A room that outlives its pool's shutdown can still be used and dropped.
TEST(RoomOnPoolRuntime, OutlivesThePoolsShutdown) {
    (void)vorn::test::room_server_pki();
    // The server gets its own io_context and thread, apart from the pool's runtime that the room
    // uses.
    asio::io_context server_io;
    quic::ServerConfig cfg;
    cfg.cert_file = vorn::test::room_server_pki().files.cert_file;
    cfg.key_file = vorn::test::room_server_pki().files.key_file;
    auto ep = quic::ServerEndpoint::bind(server_io.get_executor(), vorn::test::loopback(), cfg);
    ASSERT_TRUE(ep) << ep.error().to_string();
    auto server = *ep;
    std::optional<ServedSession> served;
    asio::co_spawn(
        server_io,
        [&]() -> asio::awaitable<void> {
            auto ss = co_await vorn::test::serve_room_session(server, JoinAnswer::Ok);
            if (ss) served = std::move(*ss);
        },
        asio::detached);
    // run_for bounds the server thread at 20 seconds.
    std::thread server_thread([&] { server_io.run_for(20s); });

    // Statuses arrive on the runtime thread.
    class Statuses : public Downstream {
    public:
        // This is called on the runtime thread, and the promise carries the join over to the test
        // thread.
        void emit_room_status(const std::shared_ptr<Room>&, RoomStatus status, const std::string&) override {
            if (status == RoomStatus::Joined) joined.set_value();
        }
        void emit_rpc(const std::shared_ptr<Room>&, std::string) override {}
        void emit_media(const std::shared_ptr<Room>&, PeerId, uint32_t, ChannelMask, std::vector<uint8_t>) override {}
        void emit_socket(const std::shared_ptr<Socket>&, std::vector<uint8_t>) override {}
        std::promise<void> joined;
    };
    auto statuses = std::make_shared<Statuses>();
    auto joined = statuses->joined.get_future();

    auto pool = ConnectionPool::create();
    ASSERT_TRUE(pool);
    Room::Options o;
    o.hello.token = token_for("localhost:" + std::to_string(server->local_endpoint().port()));
    o.downstream = statuses;
    // Room::create runs the room on the pool's runtime, not on a test io_context.
    auto room = Room::create(*pool, std::move(o));
    // Waits up to 15 seconds for Joined to be reported from the runtime thread.
    ASSERT_EQ(joined.wait_for(15s), std::future_status::ready);

    (*pool)->shutdown();
    // After the pool's shutdown the room is still used, and each call below must return without a
    // runtime to run on.
    std::vector<uint8_t> dgram{0x00};
    MediaHeader h;
    h.positions.push_back(Position{16, 0, 0, *Channel::from(1)});
    ASSERT_TRUE(serialize_datagram_header(DatagramHeader{DatagramHeader::MediaOnly{h}}, dgram));
    room->send_datagram(dgram);  // dropped: no runtime to send it on
    // The hello holds the datagram's one position, even though the datagram itself was not sent.
    EXPECT_EQ(room->hello()->positions.size(), 1u);
    room->send_rpc(R"({"Ping":{"id":1}})");
    room->close();
    EXPECT_FALSE(room->server_address().has_value());  // the session went with the runtime
    room.reset();

    // The server belongs to server_io, so its close is posted there before the thread is joined.
    asio::post(server_io, [&] { server->close(0, "test over"); });
    server_thread.join();
}

TEST_F(RoomRunner, CallsSentWhileConnectingAreNotDeliveredLater) {
    run(io, [this]() -> asio::awaitable<void> {
        // HeldConnector keeps the first connect waiting until release().
        auto connector = std::make_shared<HeldConnector>(pool, io.get_executor());
        auto first = serve(JoinAnswer::Ok);
        start_room(std::nullopt, connector);
        co_await recorder->until([&] { return recorder->count(RoomStatus::Joining) == 1; });
        room->send_rpc(R"({"Ping":{"id":1}})");
        // Gives the room the chance to take Ping 1 while it is still connecting.
        co_await let_others_run();
        connector->release();
        co_await recorder->until([&] { return first->has_value() && recorder->count(RoomStatus::Joined) == 1; });
        room->send_rpc(R"({"Ping":{"id":2}})");
        ServedSession& ss = **first;
        auto o = co_await vorn::test::read_msgpack_object(*ss.room, ss.room_decoder);
        CO_ASSERT(o, "no call");
        auto call = Call::read_msgpack(*o);
        CO_ASSERT(call, call.error().to_string());
        // The first call the server reads is Ping 2, so Ping 1 was discarded, not queued for after
        // the join.
        EXPECT_EQ(*call, (Call{Call::Ping{2}}));
        room->close();
        co_await recorder->until([&] { return recorder->count(RoomStatus::Closed) == 1; });
    }());
}
