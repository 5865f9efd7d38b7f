// Room sessions through the connection pool against a small room server made in the
// test (QUIC endpoint + h3 helpers), on loopback with a CA trusted through
// SSL_CERT_FILE: opening the room stream, the events the reader yields, the writer's
// calls, datagrams and outgoing streams, and the pool's shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/connection_pool/pool.hpp"
#include "client_lib/connection_pool/session.hpp"
#include "common/api.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/request.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/h3/varint.hpp"
#include "common/msgpack_stream.hpp"
#include "common/quic/cert.hpp"
#include "common/quic/server.hpp"
#include "common/uri.hpp"
#include "net_support.hpp"
#include "test_room_server.hpp"

using namespace vorn;
using namespace vorn::quic;
using namespace std::chrono_literals;

namespace {

using vorn::test::loopback;
using vorn::test::sleep_for;

// Serialises any message with a write_msgpack member into a fresh byte vector; the write result is
// discarded, so a failed write shows up later as bytes that do not match.
template <class M>
std::vector<uint8_t> msgpack_of(const M& m) {
    std::vector<uint8_t> out;
    (void)m.write_msgpack(out);
    return out;
}

// Takes the first vector by value and appends the second, so callers can nest calls, as in
// concat(concat(header, hello), tail).
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// {"Pong": {"id": n}} as the server would send it.
std::vector<uint8_t> pong(uint8_t id) { return {0x81, 0xa4, 'P', 'o', 'n', 'g', 0x81, 0xa2, 'i', 'd', id}; }

// Builds the WebTransport unidirectional stream header for the given session id; the tests compare
// the client's outgoing stream bytes against this same encoding.
std::vector<uint8_t> uni_header(uint64_t session_id) {
    std::vector<uint8_t> out;
    (void)h3::encode_uni_stream_header(h3::StreamType::WebTransport, out, session_id);
    return out;
}

// Builds a UniHello whose only varying field is the label, which the reader's NewUniStream event
// exposes so the tests can tell which stream arrived.
std::vector<uint8_t> uni_hello(int32_t label) {
    UniHello h;
    h.socket.address = SocketAddress::from_bits(3);
    h.socket.label = label;
    return msgpack_of(h);
}

// Fixed room hello sent by every open; the server-side record of what it received is compared
// against a fresh copy, so both sides must build it identically.
HelloRoom test_hello() {
    HelloRoom h;
    h.token = "secret-token";
    h.room_id = "room-1";
    return h;
}

using Answer = vorn::test::JoinAnswer;
using ServerSession = vorn::test::ServedSession;
using vorn::test::read_msgpack_object;
using vorn::test::serve_room_session;

// Shared PKI for the room server; its CA reaches the client through SSL_CERT_FILE, so it is
// touched before any endpoint is bound.
const vorn::test::TestPki& pki() { return vorn::test::room_server_pki(); }

// Each test gets a fresh server endpoint on loopback, a URI for its bound port and a new pool, all
// driven from the single io context.
class Sessions : public ::testing::Test {
protected:
    // Failures throw, so a test never runs with an unbound server or a null pool.
    void SetUp() override {
        (void)pki();
        ServerConfig cfg;
        cfg.cert_file = pki().files.cert_file;
        cfg.key_file = pki().files.key_file;
        auto ep = ServerEndpoint::bind(io.get_executor(), loopback(), cfg);
        if (!ep) throw std::runtime_error(ep.error().to_string());
        server = *ep;
        // The URI uses the port the endpoint actually bound, read back after bind.
        auto uri = Uri::parse("https://localhost:" + std::to_string(server->local_endpoint().port()) + "/room");
        if (!uri) throw std::runtime_error(uri.error().to_string());
        server_uri = *uri;
        auto p = ConnectionPool::create();
        if (!p) throw std::runtime_error(p.error().to_string());
        pool = *p;
    }
    // Closes the server before shutting the pool down.
    void TearDown() override {
        server->close(0, "test over");
        pool->shutdown();
    }

    // Opens a session from a coroutine on `io` (the client side runs there too, so
    // the test drives both ends on one thread) while the server answers as told.
    asio::awaitable<std::pair<Result<Session, ConnectionPoolError>, std::optional<ServerSession>>> open(
        Answer answer, std::string reject_message = "room is full") {
        // The server half runs as a detached coroutine on the same executor, so the client's
        // open_session and the server's answer interleave on one thread.
        auto ex = co_await asio::this_coro::executor;
        // Outer optional is set once the server coroutine has finished; the inner one is empty
        // when serving failed.
        std::optional<std::optional<ServerSession>> served;
        Signal done(ex);
        // The coroutine captures locals by reference, so open must not return before it signals
        // done.
        auto server_side = [&]() -> asio::awaitable<void> {
            served = co_await serve_room_session(server, answer, reject_message);
            done.notify_all();
        };
        asio::co_spawn(ex, server_side(), asio::detached);
        auto client = co_await pool->open_session(server_uri, test_hello(), ConnectOptions{});
        while (!served && !client) co_await done.wait();
        if (client)
            while (!served) co_await done.wait();
        co_return std::make_pair(std::move(client), served ? std::move(*served) : std::nullopt);
    }

    asio::io_context io;
    std::shared_ptr<ServerEndpoint> server;
    Uri server_uri;
    std::shared_ptr<ConnectionPool> pool;
};

// Forwards to the shared helper with a 20-second default limit for the whole coroutine.
void run(asio::io_context& io, asio::awaitable<void> test, std::chrono::seconds limit = 20s) {
    vorn::test::run(io, std::move(test), limit);
}

}  // namespace

TEST_F(Sessions, OpenSessionCarriesEventsBothWays) {
    run(io, [this]() -> asio::awaitable<void> {
        auto [client, ss] = co_await open(Answer::Ok);
        CO_ASSERT(client, client.error().to_string());
        CO_ASSERT(ss && ss->hello, "server saw no hello");
        EXPECT_EQ(ss->hello->room, test_hello());
        auto& writer = *client->writer;
        auto& reader = *client->reader;
        // The first room on a fresh connection reports session id 0, which is why the stream
        // headers below are built with 0.
        EXPECT_EQ(writer.session_id(), 0u);
        EXPECT_EQ(reader.session_id(), 0u);
        // Opening one session leaves exactly one connection in the pool's table.
        EXPECT_EQ(pool->connection_count(), 1u);

        // Server to client: a room-stream object, a datagram, a new stream with its hello.
        const auto p = pong(7);
        (void)co_await ss->room->write(p);
        // The reader yields datagram bytes exactly as the server sent them, leading byte included.
        const std::vector<uint8_t> dgram{0x00, 1, 2, 3};
        (void)ss->conn->send_datagram(dgram);
        auto uni = co_await ss->conn->open_uni();
        CO_ASSERT(uni, uni.error().to_string());
        // Header for session 0, a hello with label 7, then two extra bytes that must survive hello
        // parsing.
        const auto uni_bytes = concat(concat(uni_header(0), uni_hello(7)), {0xde, 0xad});
        (void)co_await (*uni)->write(uni_bytes, true);

        bool got_rpc = false, got_dgram = false, got_uni = false;
        // The three sources race, so the events are accepted in any order and each kind is only
        // marked as seen.
        for (int i = 0; i < 3; ++i) {
            auto e = co_await reader.next();
            CO_ASSERT(e, "session ended early");
            if (auto* rpc = std::get_if<WebTransportEvent::Rpc>(&e->v)) {
                EXPECT_EQ(rpc->bytes, p);
                got_rpc = true;
            } else if (auto* d = std::get_if<WebTransportEvent::Datagram>(&e->v)) {
                EXPECT_EQ(d->bytes, dgram);
                got_dgram = true;
            } else {
                // Anything other than Rpc or Datagram is taken as NewUniStream; std::get throws if
                // another variant ever arrives.
                auto& s = std::get<WebTransportEvent::NewUniStream>(e->v).stream;
                EXPECT_EQ(s.hello.socket.label, 7);
                // What followed the hello is still there to read.
                auto rest = co_await s.stream->read_to_end(64);
                CO_ASSERT(rest, rest.error().to_string());
                // The decoder may already have pulled bytes past the hello, so its buffered
                // remainder is joined with the rest of the stream before checking for exactly 0xde
                // 0xad.
                EXPECT_EQ(concat(s.decoder.take_buffered(), *rest), (std::vector<uint8_t>{0xde, 0xad}));
                got_uni = true;
            }
        }
        EXPECT_TRUE(got_rpc && got_dgram && got_uni);

        // Client to server: calls arrive whole and in order, even when sent at once.
        auto ex = co_await asio::this_coro::executor;
        // Counts finished sends; the signal wakes the waiting loop after each one.
        int sent = 0;
        Signal sent_signal(ex);
        // Named, so that the lambda its coroutines refer to outlives them.
        auto send_one = [&](uint64_t id) -> asio::awaitable<void> {
            auto r = co_await writer.send_rpc(Call{Call::Ping{id}});
            EXPECT_TRUE(r) << r.error().to_string();
            ++sent;
            sent_signal.notify_all();
        };
        // All three calls are spawned before any completes, so the writer must keep them whole and
        // in order under concurrent sends.
        for (uint64_t id = 1; id <= 3; ++id) asio::co_spawn(ex, send_one(id), asio::detached);
        while (sent < 3) co_await sent_signal.wait();
        // Reads from the room stream with the decoder kept in the served session, so bytes left
        // over from one object carry into the next read.
        for (uint64_t id = 1; id <= 3; ++id) {
            auto o = co_await read_msgpack_object(*ss->room, ss->room_decoder);
            CO_ASSERT(o, "call " << id << " missing");
            auto call = Call::read_msgpack(*o);
            CO_ASSERT(call, call.error().to_string());
            EXPECT_EQ(*call, (Call{Call::Ping{id}}));
        }

        // Outgoing streams start with type 0x54 and the session id.
        auto out = co_await writer.uni_stream_pool().get();
        CO_ASSERT(out, out.error().to_string());
        const std::vector<uint8_t> payload{9, 8, 7};
        (void)co_await (*out)->write(payload, true);
        // The client's control stream (type 0x00, kept open) comes first; skip it.
        std::vector<uint8_t> got;
        // At most two streams are examined: the control stream, identified by its first byte 0x00,
        // is skipped, and the next one is the pooled stream.
        for (int tries = 0; tries < 2 && got.empty(); ++tries) {
            auto in = co_await ss->conn->accept_uni();
            CO_ASSERT(in, in.error().to_string());
            std::array<uint8_t, 1> first{};
            // Only one byte is read first, just enough to tell the stream type before reading the
            // rest.
            auto n = co_await (*in)->read_some(first);
            CO_ASSERT(n && *n == 1, "empty stream");
            if (first[0] == 0x00) continue;
            auto rest = co_await (*in)->read_to_end(1024);
            CO_ASSERT(rest, rest.error().to_string());
            // Puts the already-read first byte back in front of the remainder so the full stream
            // can be compared.
            got = concat({first[0]}, *rest);
        }
        EXPECT_EQ(got, concat(uni_header(0), payload));

        // Datagrams the client sends carry what it was given.
        CO_ASSERT(writer.connection()->send_datagram(dgram), "send failed");
        auto d = co_await ss->conn->recv_datagram();
        CO_ASSERT(d, d.error().to_string());
        EXPECT_EQ(*d, dgram);
        EXPECT_GT(writer.connection_stats().packets_sent, 0u);
        // Exactly one datagram went out from the client on this connection.
        EXPECT_EQ(writer.connection_stats().datagrams_sent, 1u);
        ss->conn->close(0, "done");
    }());
}

// Table of join failures, each run in its own session against the same server and pool.
TEST_F(Sessions, FailedJoinsReportWhy) {
    struct Case {
        Answer answer;
        ConnectionPoolError::Kind kind;
        std::string text;  // expected text, or its start for hello failures
    };
    // Only the reject case checks the full text, which embeds open's default reject message; the
    // other two check the kind and that some text exists.
    const Case cases[] = {
        {Answer::Reject, ConnectionPoolError::Kind::OpenRoomRejected, "open room was rejected: room is full"},
        {Answer::CloseWithoutAnswer, ConnectionPoolError::Kind::InvalidServerHello, ""},
        {Answer::Garbage, ConnectionPoolError::Kind::InvalidServerHello, ""},
    };
    for (const auto& c : cases) {
        // Tags assertion failures with the numeric answer so the failing case can be told apart.
        SCOPED_TRACE(static_cast<int>(c.answer));
        run(io, [&]() -> asio::awaitable<void> {
            auto [client, ss] = co_await open(c.answer);
            CO_ASSERT(!client, "the join succeeded");
            EXPECT_EQ(client.error().kind, c.kind);
            if (!c.text.empty()) {
                EXPECT_EQ(client.error().to_string(), c.text);
            }
            EXPECT_FALSE(client.error().to_string().empty());
            // A failed join leaves nothing in the table and closes its connection.
            EXPECT_EQ(pool->connection_count(), 0u);
            CO_ASSERT(ss, "server side failed");
            auto why = co_await ss->conn->wait_closed();
            // The close was started by the client, as seen from the server.
            EXPECT_TRUE(why.remote);
        }());
    }
}

TEST_F(Sessions, StreamForAnotherSessionEndsTheReader) {
    run(io, [this]() -> asio::awaitable<void> {
        auto [client, ss] = co_await open(Answer::Ok);
        CO_ASSERT(client && ss, "no session");
        auto uni = co_await ss->conn->open_uni();
        CO_ASSERT(uni, uni.error().to_string());
        // The header names session 4 while the open session is 0, which ends the reader instead of
        // yielding an event.
        const auto bytes = concat(uni_header(4), uni_hello(1));
        (void)co_await (*uni)->write(bytes);
        auto e = co_await client->reader->next();
        EXPECT_FALSE(e.has_value());
        // Once ended, it stays ended.
        e = co_await client->reader->next();
        // A second next after the end still returns empty rather than waiting.
        EXPECT_FALSE(e.has_value());
        ss->conn->close(0, "done");
    }());
}

TEST_F(Sessions, RoomStreamEndEndsTheReader) {
    run(io, [this]() -> asio::awaitable<void> {
        auto [client, ss] = co_await open(Answer::Ok);
        CO_ASSERT(client && ss, "no session");
        const auto p = pong(1);
        (void)co_await ss->room->write(p, true);
        auto e = co_await client->reader->next();
        CO_ASSERT(e, "first object lost");
        EXPECT_TRUE(std::holds_alternative<WebTransportEvent::Rpc>(e->v));
        e = co_await client->reader->next();
        // Finishing the room stream ends the reader after the last object.
        EXPECT_FALSE(e.has_value());
        ss->conn->close(0, "done");
    }());
}

TEST_F(Sessions, DatagramFloodDoesNotStarveOtherSources) {
    run(io, [this]() -> asio::awaitable<void> {
        auto [client, ss] = co_await open(Answer::Ok);
        CO_ASSERT(client && ss, "no session");
        auto ex = co_await asio::this_coro::executor;
        bool flooding = true;
        // Sends bursts of 20 datagrams about every millisecond until the flag is cleared.
        auto flood = [&]() -> asio::awaitable<void> {
            const std::vector<uint8_t> d{0x00, 0x55};
            while (flooding) {
                for (int i = 0; i < 20; ++i) (void)ss->conn->send_datagram(d);
                co_await sleep_for(1ms);
            }
        };
        asio::co_spawn(ex, flood(), asio::detached);
        // Let datagrams pile up before anything else arrives.
        for (int i = 0; i < 20; ++i) {
            auto e = co_await client->reader->next();
            CO_ASSERT(e && std::holds_alternative<WebTransportEvent::Datagram>(e->v), "expected a datagram");
        }
        const auto p = pong(2);
        (void)co_await ss->room->write(p);
        auto uni = co_await ss->conn->open_uni();
        CO_ASSERT(uni, uni.error().to_string());
        const auto bytes = concat(uni_header(0), uni_hello(5));
        (void)co_await (*uni)->write(bytes);
        bool got_rpc = false, got_uni = false;
        // Passes only if both the room object and the new stream surface within 2000 events while
        // datagrams keep arriving.
        for (int i = 0; i < 2000 && !(got_rpc && got_uni); ++i) {
            auto e = co_await client->reader->next();
            CO_ASSERT(e, "session ended");
            got_rpc |= std::holds_alternative<WebTransportEvent::Rpc>(e->v);
            got_uni |= std::holds_alternative<WebTransportEvent::NewUniStream>(e->v);
        }
        // Stops the flood coroutine at its next check of the flag.
        flooding = false;
        EXPECT_TRUE(got_rpc);
        EXPECT_TRUE(got_uni);
        ss->conn->close(0, "done");
    }());
}

// open_session after shutdown fails at once and sends nothing.
TEST(SessionPool, OpenAfterShutdownIsClosedWithoutTraffic) {
    asio::io_context io;
    // A bound loopback socket that nothing answers; its port is the target, so any packet the pool
    // sends would land here.
    asio::ip::udp::socket watcher(io, loopback());
    const auto port = watcher.local_endpoint().port();
    auto pool = ConnectionPool::create();
    ASSERT_TRUE(pool);
    (*pool)->shutdown();
    auto uri = Uri::parse("https://127.0.0.1:" + std::to_string(port) + "/room");
    ASSERT_TRUE(uri);
    std::optional<Result<Session, ConnectionPoolError>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await (*pool)->open_session(*uri, test_hello(), ConnectOptions{});
        },
        asio::detached);
    // Bounded run; open after shutdown must have finished within it.
    io.run_for(300ms);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, ConnectionPoolError::Kind::Closed);
    EXPECT_EQ(result->error().to_string(), "connection pool is closed");
    // A non-blocking receive that reports would_block shows no datagram reached the socket.
    watcher.non_blocking(true);
    std::array<uint8_t, 2048> buf{};
    std::error_code ec;
    (void)watcher.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the pool sent a packet";
}

// The server runs on a thread of its own; the client runs on the pool's runtime, as in
// production, so that shutdown closes a live connection.
TEST(SessionPool, ShutdownSaysByeAndStopsTheThread) {
    (void)pki();
    asio::io_context server_io;
    ServerConfig cfg;
    cfg.cert_file = pki().files.cert_file;
    cfg.key_file = pki().files.key_file;
    auto ep = ServerEndpoint::bind(server_io.get_executor(), loopback(), cfg);
    ASSERT_TRUE(ep) << ep.error().to_string();
    auto server = *ep;
    // Receives the server's view of the close, or a default ConnectionError if serving failed.
    std::promise<ConnectionError> server_saw;
    auto server_done = server_saw.get_future();
    asio::co_spawn(
        server_io,
        [&]() -> asio::awaitable<void> {
            auto ss = co_await serve_room_session(server, Answer::Ok);
            if (!ss) {
                server_saw.set_value(ConnectionError{});
                co_return;
            }
            server_saw.set_value(co_await ss->conn->wait_closed());
        },
        asio::detached);
    // The server io runs for at most 20 seconds on its own thread.
    std::thread server_thread([&] { server_io.run_for(20s); });

    auto pool = ConnectionPool::create();
    ASSERT_TRUE(pool);
    auto uri = Uri::parse("https://localhost:" + std::to_string(server->local_endpoint().port()) + "/room");
    ASSERT_TRUE(uri);
    // The session halves belong to the runtime: they are made and dropped there.
    std::optional<Session> keep;
    // The open runs on the pool's executor and reports its outcome as a string through a future:
    // empty on success, the error text otherwise.
    auto opened = asio::co_spawn(
        (*pool)->executor(),
        [&]() -> asio::awaitable<std::string> {
            auto s = co_await (*pool)->open_session(*uri, test_hello(), ConnectOptions{});
            if (!s) co_return s.error().to_string();
            keep = std::move(*s);
            co_return std::string();
        },
        asio::use_future);
    // Fifteen seconds to finish the join.
    ASSERT_EQ(opened.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(opened.get(), "");
    EXPECT_EQ((*pool)->connection_count(), 1u);
    // The table still holds the connection once the room has let go of the session.
    ASSERT_TRUE((*pool)->runtime().run_and_wait([&] { keep.reset(); }, 5000ms));

    (*pool)->shutdown();
    // Shutdown returns only after the runtime has finished.
    EXPECT_TRUE((*pool)->runtime().finished());
    ASSERT_EQ(server_done.wait_for(10s), std::future_status::ready);
    const auto why = server_done.get();
    // The server saw an application close, code 0, reason "bye", started by the client.
    EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(why.code, 0u);
    EXPECT_EQ(why.reason, "bye");
    EXPECT_TRUE(why.remote);

    // A second shutdown has nothing left to do.
    (*pool)->shutdown();
    // After shutdown the table is empty.
    EXPECT_EQ((*pool)->connection_count(), 0u);
    // The server endpoint lives on the server thread, so its close is posted there instead of
    // called from this thread.
    asio::post(server_io, [&] { server->close(0, "test over"); });
    server_thread.join();
}
