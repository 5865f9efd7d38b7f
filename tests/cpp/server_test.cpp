// The room server's transport part against the real client code on loopback: CONNECT
// answers, the room stream hello, calls and events, datagrams, streams, the session's
// life and the server's shutdown; its command line and certificate state; and the
// vorn-server program run as a process.
#include <gtest/gtest.h>

#include "net_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/connection_pool/pool.hpp"
#include "client_lib/connection_pool/webtransport.hpp"
#include "client_lib/http_client.hpp"
#include "common/api.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/request.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/msgpack_stream.hpp"
#include "common/msgpack_value.hpp"
#include "common/quic/cert.hpp"
#include "common/quic/connect.hpp"
#include "common/quic/h3_streams.hpp"
#include "common/token.hpp"
#include "common/uri.hpp"
#include "server/cli.hpp"
#include "server/room_handler.hpp"
#include "server/server.hpp"
#include "server/state.hpp"

// The process environment, passed to posix_spawn in Child so the spawned server starts with the
// variables this test process has at that moment.
extern char** environ;

using namespace vorn;
using namespace vorn::quic;
using namespace vorn::server;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using vorn::test::loopback;

// A fresh directory, removed with the object.
class TempDir {
public:
    // The name carries the process id and a per-use suffix, so separate test processes and
    // separate TempDirs never share a directory; anything left at that path is removed first. Both
    // calls throw on failure, so a constructed TempDir always has an empty, existing directory.
    explicit TempDir(const std::string& name)
        : path_(fs::temp_directory_path() / ("vorn_server_test_" + std::to_string(::getpid()) + "_" + name)) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // Uses the error_code overload so that a failed removal is ignored instead of throwing from a
    // destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Copying is disabled because each copy would remove the same directory when destroyed.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Certificates for the in-process servers: a CA the clients trust and a server
// certificate from it.
struct Pki {
    // Writes the default CA and server certificate into the temporary directory. A constructor
    // cannot return the error value, so a failure becomes a thrown runtime_error that aborts the
    // test using it.
    Pki() {
        auto written = write_default_certificates(dir.path().string());
        if (!written) throw std::runtime_error(written.error().to_string());
        files = *written;
    }
    // Declared before `files` and initialized before the constructor body runs, so the directory
    // exists when the certificates are written into it. It lives as long as the Pki, keeping the
    // paths in `files` valid.
    TempDir dir{"pki"};
    PemFiles files;
};

// A function-local static, so the certificates are written once on first use and shared by every
// test in this process. They are removed only at process exit.
const PemFiles& pki() {
    static const Pki p;
    return p.files;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Saves any existing value before overwriting, so the destructor can restore it. Only the
    // pointer `name` is kept, so the caller must pass a string that outlives the object; every use
    // here passes a literal.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Puts back the saved value, or removes the variable if it was unset before, leaving the
    // environment as it was found.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The encode result is discarded, so a failed encode yields whatever bytes were written, possibly
// none.
Bytes encode_frame(const h3::Frame& f) {
    Bytes out;
    (void)f.encode(out);
    return out;
}

// `a` is taken by value, so the caller's bytes are copied or moved in, `b` is appended, and the
// result is returned without touching the caller's vectors.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Serializes any message type with a write_msgpack member into a fresh buffer; like encode_frame,
// it ignores the write result.
template <class M>
Bytes msgpack_bytes(const M& message) {
    Bytes out;
    (void)message.write_msgpack(out);
    return out;
}

// The WEBTRANSPORT_STREAM signal for `session_id`.
Bytes signal_bytes(uint64_t session_id) { return encode_frame(h3::Frame{h3::Frame::WebTransportBidiStream{session_id}}); }

// A room stream's first bytes: the signal, then the hello {"Room": {"token": ...}}.
Bytes room_stream_opening(uint64_t session_id) {
    // The token and room id set here are what HelloIsAcceptedAndPingsAreAnswered later expects the
    // handler to have recorded.
    HelloRoom room;
    room.token = "room-token";
    room.room_id = "lobby";
    return concat(signal_bytes(session_id), msgpack_bytes(BidiHello{room}));
}

// The id is what the server echoes back, letting tests match each Pong to its Ping.
Bytes ping_bytes(uint64_t id) { return msgpack_bytes(Call{Call::Ping{id}}); }

// One MessagePack object from `s`; nothing when the stream ends or fails first.
asio::awaitable<std::optional<Bytes>> read_object(Stream& s, msgpack::MsgPackBytesDecoder& dec) {
    // Holds one read's worth of bytes; the decoder, not this buffer, keeps any bytes between
    // calls.
    Bytes buf(2048);
    for (;;) {
        // Tries the decoder before reading. Objects already buffered from an earlier read come
        // back without waiting: if Pong 7 and Pong 300 arrive in one read, the first call returns
        // Pong 7 and the second returns Pong 300 straight from the decoder. An error result means
        // a decode failure; an empty optional means more bytes are needed.
        auto next = dec.next();
        if (!next) co_return std::nullopt;
        if (*next) co_return std::move(**next);
        auto n = co_await s.read_some(buf);
        // A failed read or a zero-byte read, which marks the end of the stream, both count as no
        // object.
        if (!n || *n == 0) co_return std::nullopt;
        dec.push(std::span<const uint8_t>(buf.data(), *n));
    }
}

// The server's answer to the hello on `s`, decoded.
asio::awaitable<std::optional<BidiHelloResponse>> read_answer(Stream& s, msgpack::MsgPackBytesDecoder& dec) {
    // Reads exactly one object with the shared decoder, so any bytes after the answer stay
    // buffered for later read_object calls on the same stream.
    auto object = co_await read_object(s, dec);
    if (!object) co_return std::nullopt;
    auto answer = BidiHelloResponse::read_msgpack(*object);
    if (!answer) co_return std::nullopt;
    co_return *answer;
}

// A QUIC connection to the server with the client's control stream, no session yet.
asio::awaitable<std::shared_ptr<Connection>> connect_client(uint16_t port) {
    // Opens the QUIC connection only. The HTTP/3 CONNECT and the WebTransport session are left to
    // the test, so tests can send requests the client library would never send.
    auto c = co_await quic_connect("127.0.0.1", port, "127.0.0.1", ConnectOptions{});
    if (!c) co_return nullptr;
    const auto ex = co_await asio::this_coro::executor;
    // The client's control stream is written by a detached coroutine on the same executor, so the
    // connection is returned before its SETTINGS have necessarily gone out.
    asio::co_spawn(ex, start_settings_stream(*c), asio::detached);
    co_return *c;
}

// Records what reaches the handler, and otherwise acts like the echo handler.
class RecordingHandler : public EchoRoomHandler {
public:
    // Every hello that reaches the handler is recorded, even when close_on_hello then closes the
    // session and answers with a rejection; otherwise the echo handler decides the answer.
    asio::awaitable<RoomAdmission> on_hello(std::shared_ptr<vorn::server::Session> session, BidiHello hello) override {
        hellos.push_back(hello);
        if (close_on_hello) {
            session->close();
            co_return RoomAdmission{BidiHelloResponse{BidiHelloResponse::Rejected{"closing"}}, {}};
        }
        co_return co_await EchoRoomHandler::on_hello(std::move(session), std::move(hello));
    }
    asio::awaitable<void> on_uni_stream(std::shared_ptr<vorn::server::Session> session,
                                        IncomingStream stream) override {
        // Reads what is left of the stream, up to 64 KiB. The stored payload is the bytes the
        // server had already buffered followed by that rest; a failed read records nothing but
        // still wakes waiters.
        auto rest = co_await stream.stream->read_to_end(1 << 16);
        if (rest) uni_streams.emplace_back(session->id(), concat(stream.buffered, *rest));
        signal->notify_all();
    }
    // Records each closed session's id, so tests can check which sessions ended and in what order.
    void on_session_closed(const std::shared_ptr<vorn::server::Session>& session) override {
        closed_sessions.push_back(session->id());
        signal->notify_all();
    }

    // Created by the fixture on its io_context. Tests loop on their own condition and wait on this
    // between checks, so a notify that arrives before the wait is not lost.
    std::unique_ptr<Signal> signal;
    bool close_on_hello = false;
    std::vector<BidiHello> hellos;
    std::vector<std::pair<uint64_t, Bytes>> uni_streams;
    std::vector<uint64_t> closed_sessions;
};

class RoomServerTest : public ::testing::Test {
protected:
    // SSL_CERT_FILE points the client code at the test CA, so the real certificate checks pass
    // against the in-process server. The server binds the loopback endpoint, and the port it
    // actually got is read back below for URIs and raw connections.
    void SetUp() override {
        trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", pki().ca_file);
        handler = std::make_shared<RecordingHandler>();
        handler->signal = std::make_unique<Signal>(io.get_executor());
        auto tls = TlsServerConfig::from_pem_files(pki().cert_file, pki().key_file, {"h3"});
        ASSERT_TRUE(tls) << tls.error().to_string();
        auto s = RoomServer::start(io.get_executor(), {loopback()}, *tls, handler);
        ASSERT_TRUE(s) << s.error().to_string();
        server = *s;
        port = server->local_endpoints().at(0).port();
        auto uri = Uri::parse("https://127.0.0.1:" + std::to_string(port) + "/room");
        ASSERT_TRUE(uri);
        server_uri = *uri;
    }
    // The server is closed before SSL_CERT_FILE is restored, which matters when a test already
    // closed it itself.
    void TearDown() override {
        if (server) server->close();
        trust_.reset();
    }

    // Runs one test coroutine on the fixture's io_context with a 20 second limit; the server and
    // clients share that single loop.
    void run(asio::awaitable<void> test) { vorn::test::run(io, std::move(test), 20s); }

    // Opens a session with the client code; fails the test when it does not open.
    asio::awaitable<std::optional<WebTransportSession>> open_session() {
        // Records a non-fatal failure instead of asserting, because a coroutine cannot use ASSERT.
        // Callers stop on the empty result with CO_ASSERT.
        auto s = co_await open_webtransport_session(server_uri, ConnectOptions{});
        if (!s) {
            ADD_FAILURE() << "session not opened: " << s.error().to_string();
            co_return std::nullopt;
        }
        co_return *s;
    }

    // Opens the room stream of `session` and sends `opening` on it.
    asio::awaitable<std::shared_ptr<Stream>> open_room_stream(const WebTransportSession& session, Bytes opening) {
        // Writes the opening without finishing the stream, so the test can keep sending calls on
        // it after the hello.
        auto s = co_await session.connection->open_bidi();
        if (!s) co_return nullptr;
        auto w = co_await (*s)->write(opening);
        if (!w) co_return nullptr;
        co_return *s;
    }

    // Serves the server, the handler's Signal and every client coroutine, all on one thread during
    // run().
    asio::io_context io;
    std::unique_ptr<ScopedEnv> trust_;
    std::shared_ptr<RecordingHandler> handler;
    std::shared_ptr<RoomServer> server;
    uint16_t port = 0;
    Uri server_uri;
};

}  // namespace

// ---------------------------------------------------------------------------
// Sessions

TEST_F(RoomServerTest, SessionOpensAndStaysUp) {
    // The session id is expected to be 0, the id of the CONNECT stream: the first bidirectional
    // stream the client opens on a fresh connection.
    run([this]() -> asio::awaitable<void> {
        auto session = co_await open_session();
        CO_ASSERT(session, "no session");
        EXPECT_EQ(session->session_id, 0u);
        // The server's control stream passed the client's checks (datagrams enabled):
        // the connection is up and carries a round trip on the room stream.
        auto opening = room_stream_opening(0);
        auto room = co_await open_room_stream(*session, std::move(opening));
        CO_ASSERT(room, "room stream not opened");
        msgpack::MsgPackBytesDecoder dec;
        auto answer = co_await read_answer(*room, dec);
        CO_ASSERT(answer, "no answer");
        EXPECT_TRUE(std::holds_alternative<BidiHelloResponse::Ok>(answer->v));
        EXPECT_FALSE(session->connection->is_closed());
        session->connection->close(0, "done");
    }());
}

// Each case is sent on a raw stream of one connection, so the server's answer is seen directly,
// without the client library turning it into an error.
TEST_F(RoomServerTest, RequestsOtherThanASupportedConnectAreRefused) {
    struct Case {
        std::string name;
        h3::Headers request;
        std::string status;
    };
    using Slot = h3::PseudoHeaders::Slot;
    // Builds the same CONNECT request the client sends, for a given path; each case then alters it
    // where needed.
    const auto connect = [](std::string path) { return h3::webtransport_connect_request(std::move(path)); };
    h3::Headers get;
    get.pseudo.set(Slot::Method, "GET");
    get.pseudo.set(Slot::Scheme, "https");
    get.pseudo.set(Slot::Authority, "localhost");
    get.pseudo.set(Slot::Path, "/");
    // A CONNECT with a valid path and query, but with the :protocol pseudo-header replaced.
    h3::Headers other_protocol = connect("/room?api-version=v2&version=2.1.0");
    other_protocol.pseudo.set(Slot::Protocol, "connect-udp");
    h3::Headers no_path = connect("/");
    // The :path pseudo-header is removed entirely, not set to empty.
    no_path.pseudo.clear(Slot::Path);
    // Expected statuses: a CONNECT naming api versions v1 or v3 gets 501; a missing query, a query
    // without version, a foreign protocol or no path gets 400; a plain GET gets 404.
    const std::vector<Case> cases = {
        {"api version 1", connect("/room?api-version=v1&version=2.1.0"), "501"},
        {"api version 3", connect("/room?api-version=v3&version=2.1.0"), "501"},
        {"no query", connect("/room"), "400"},
        {"query without version", connect("/room?api-version=v2"), "400"},
        {"CONNECT for another protocol", other_protocol, "400"},
        {"CONNECT without a path", no_path, "400"},
        {"ordinary GET", get, "404"},
    };
    run([&]() -> asio::awaitable<void> {
        auto conn = co_await connect_client(port);
        CO_ASSERT(conn, "not connected");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto s = co_await conn->open_bidi();
            CO_ASSERT(s, "open failed");
            const auto bytes = encode_frame(h3::Frame{c.request});
            // The request is sent with the stream finished, so the server sees the whole request
            // and the test can read to the end of its answer.
            auto w = co_await (*s)->write(bytes, true);
            CO_ASSERT(w, "write failed");
            // The answer is one HEADERS frame with the status, and the stream ends.
            auto all = co_await (*s)->read_to_end(4096);
            CO_ASSERT(all, all.error().to_string());
            h3::FrameDecoder dec;
            dec.push(*all);
            auto frame = dec.next();
            CO_ASSERT(frame && *frame && std::holds_alternative<h3::Headers>((*frame)->v), "no HEADERS answer");
            EXPECT_EQ(std::get<h3::Headers>((*frame)->v).pseudo.status(), c.status);
            // No bytes remain after the HEADERS frame: the server sends only the status and ends
            // the stream.
            EXPECT_EQ(dec.buffered(), 0u);
        }
        // Seven refused requests on one connection leave that connection open.
        EXPECT_FALSE(conn->is_closed());
        conn->close(0, "done");
    }());
}

TEST_F(RoomServerTest, ReservedFramesBeforeARequestAreSkippedAndDataIsRefused) {
    // A reserved frame type of the form 0x21 + 0x1F·N, here N = 3, carrying two payload bytes. It
    // is sent ahead of the CONNECT request together with the unknown frame below.
    const auto grease = encode_frame(h3::Frame{h3::Frame::Reserved{0x21 + 0x1F * 3, {1, 2}}});
    const auto unknown = Bytes{0x22, 0x01, 0x00};  // an unknown frame type with one byte
    const auto request = encode_frame(h3::Frame{h3::webtransport_connect_request("/room?api-version=v2&version=2.1.0")});
    // The server must skip both leading frames and still answer the CONNECT that follows with
    // status 200.
    const auto grease_first = concat(concat(grease, unknown), request);
    // A DATA frame as the first frame of a request stream, where HEADERS is expected.
    const auto data_first = encode_frame(h3::Frame{h3::Frame::Data{{1, 2, 3}}});
    run([&]() -> asio::awaitable<void> {
        auto conn = co_await connect_client(port);
        CO_ASSERT(conn, "not connected");
        {
            auto s = co_await conn->open_bidi();
            CO_ASSERT(s, "open failed");
            auto w = co_await (*s)->write(grease_first);
            CO_ASSERT(w, "write failed");
            h3::FrameDecoder dec;
            // Reads only up to the first frame. The CONNECT stream stays open because the session
            // it started is still live.
            auto first = co_await h3::read_first_frame(**s, dec);
            CO_ASSERT(first.frame && std::holds_alternative<h3::Headers>(first.frame->v), "no HEADERS answer");
            EXPECT_EQ(std::get<h3::Headers>(first.frame->v).pseudo.status(), "200");
        }
        {
            auto s = co_await conn->open_bidi();
            CO_ASSERT(s, "open failed");
            auto w = co_await (*s)->write(data_first);
            CO_ASSERT(w, "write failed");
            // The server resets the stream instead of answering, so the read fails with the
            // reset's code, not with data.
            Bytes buf(64);
            auto r = co_await (*s)->read_some(buf);
            CO_ASSERT(!r, "expected a reset");
            EXPECT_EQ(r.error().kind, StreamError::Kind::Reset);
            EXPECT_EQ(r.error().code, 0x105u);
        }
        conn->close(0, "done");
    }());
}

TEST_F(RoomServerTest, ClientSeesUnsupportedApiVersion) {
    run([this]() -> asio::awaitable<void> {
        auto conn = co_await connect_client(port);
        CO_ASSERT(conn, "not connected");
        auto s = co_await conn->open_bidi();
        CO_ASSERT(s, "open failed");
        // With the last argument false, build_path produces a path asking for api-version=v1,
        // which the check below confirms.
        auto path = build_path(server_uri, kClientVersion, get_unique_id(), false);
        CO_ASSERT(path, "no path");
        EXPECT_NE(path->find("api-version=v1"), std::string::npos);
        // The server's refusal of v1 reaches the client code as the UnsupportedApiVersion error
        // kind, with a fixed message.
        auto r = co_await request_web_transport(*s, *path);
        CO_ASSERT(!r, "session opened with api version 1");
        EXPECT_EQ(r.error().kind, h3::RequestError::Kind::UnsupportedApiVersion);
        EXPECT_EQ(r.error().to_string(), "server does not support api version");
        conn->close(0, "done");
    }());
}

// Two phases on the same server and handler: first the client ends the session, then the handler
// does.
TEST_F(RoomServerTest, SessionEndsFromEitherSide) {
    // The client finishes its CONNECT stream: the server ends the session and finishes
    // its side, and the client's watcher then closes the connection.
    run([this]() -> asio::awaitable<void> {
        auto conn = co_await connect_client(port);
        CO_ASSERT(conn, "not connected");
        auto s = co_await conn->open_bidi();
        CO_ASSERT(s, "open failed");
        // With the flag true, the path is one the server accepts, shown by the session opening.
        auto path = build_path(server_uri, kClientVersion, get_unique_id(), true);
        CO_ASSERT(path, "no path");
        auto id = co_await request_web_transport(*s, *path);
        CO_ASSERT(id, id.error().to_string());
        // Finishing the client's side of the CONNECT stream ends the session. The connection then
        // closes with the code and reason checked below.
        CO_ASSERT((*s)->finish(), "finish failed");
        const auto why = co_await conn->wait_closed();
        EXPECT_EQ(why.code, 0x100u);
        EXPECT_EQ(why.reason, "webtransport session was closed");
        while (handler->closed_sessions.empty()) co_await handler->signal->wait();
        EXPECT_EQ(handler->closed_sessions, std::vector<uint64_t>{*id});
    }());
    // The handler closes the session: the client sees the CONNECT stream end.
    handler->closed_sessions.clear();
    handler->close_on_hello = true;
    run([this]() -> asio::awaitable<void> {
        auto session = co_await open_session();
        CO_ASSERT(session, "no session");
        auto opening = room_stream_opening(session->session_id);
        auto room = co_await open_room_stream(*session, std::move(opening));
        CO_ASSERT(room, "room stream not opened");
        const auto why = co_await session->connection->wait_closed();
        EXPECT_EQ(why.code, 0x100u);
        EXPECT_EQ(why.reason, "webtransport session was closed");
        while (handler->closed_sessions.empty()) co_await handler->signal->wait();
        EXPECT_EQ(handler->closed_sessions, std::vector<uint64_t>{session->session_id});
    }());
}

TEST_F(RoomServerTest, ClientControlStreamWithoutDatagramsClosesTheConnection) {
    run([this]() -> asio::awaitable<void> {
        // Built by hand, not with connect_client, so the test controls the SETTINGS the client
        // sends.
        auto c = co_await quic_connect("127.0.0.1", port, "127.0.0.1", ConnectOptions{});
        CO_ASSERT(c, c.error().to_string());
        auto conn = *c;
        h3::Settings settings = h3::Settings::client();
        // Both datagram settings are turned off; the server must close the whole connection with
        // an application error and the reason checked below.
        settings.h3_datagram = 0;
        settings.h3_datagram_draft4 = 0;
        auto control = co_await conn->open_uni();
        CO_ASSERT(control, "open failed");
        const auto bytes = h3::control_stream_bytes(settings);
        auto w = co_await (*control)->write(bytes);
        CO_ASSERT(w, "write failed");
        const auto why = co_await conn->wait_closed();
        EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(why.code, 0x10Au);
        EXPECT_EQ(why.reason, "datagrams must be enabled");
    }());
}

// ---------------------------------------------------------------------------
// The room stream

TEST_F(RoomServerTest, HelloIsAcceptedAndPingsAreAnswered) {
    run([this]() -> asio::awaitable<void> {
        auto session = co_await open_session();
        CO_ASSERT(session, "no session");
        auto opening = room_stream_opening(0);
        auto room = co_await open_room_stream(*session, std::move(opening));
        CO_ASSERT(room, "room stream not opened");
        msgpack::MsgPackBytesDecoder dec;
        auto answer = co_await read_answer(*room, dec);
        CO_ASSERT(answer, "no answer");
        EXPECT_TRUE(std::holds_alternative<BidiHelloResponse::Ok>(answer->v));
        // Exactly one hello reached the handler, carrying the token and room id set by
        // room_stream_opening.
        CO_ASSERT(handler->hellos.size() == 1u, "hellos: " << handler->hellos.size());
        EXPECT_EQ(handler->hellos[0].room.token, "room-token");
        EXPECT_EQ(handler->hellos[0].room.room_id, "lobby");

        // A call the server ignores, then two pings in one write: two Pongs, in order.
        Call change{Call::ChangeSelf{PeerChange{}}};
        const auto calls = concat(concat(msgpack_bytes(change), ping_bytes(7)), ping_bytes(300));
        auto w = co_await room->write(calls);
        CO_ASSERT(w, "write failed");
        // {"Pong": {"id": 7}}: a one-entry map, name to a map body.
        const Bytes pong7{0x81, 0xA4, 'P', 'o', 'n', 'g', 0x81, 0xA2, 'i', 'd', 0x07};
        auto first = co_await read_object(*room, dec);
        CO_ASSERT(first, "no event");
        EXPECT_EQ(*first, pong7);
        auto second = co_await read_object(*room, dec);
        CO_ASSERT(second, "no second event");
        // 300 does not fit a one-byte integer, so this Pong is compared as a decoded value against
        // pong_event instead of as raw bytes.
        auto value = msgpack::decode_value(*second);
        CO_ASSERT(value, value.error().to_string());
        EXPECT_EQ(*value, pong_event(300));

        // The client finishes the stream: the server finishes its side too.
        CO_ASSERT(room->finish(), "finish failed");
        auto rest = co_await room->read_to_end(1024);
        CO_ASSERT(rest, rest.error().to_string());
        EXPECT_TRUE(rest->empty());
        session->connection->close(0, "done");
    }());
}

TEST_F(RoomServerTest, UndecodableHellosAreRejected) {
    struct Case {
        std::string name;
        Bytes hello;
    };
    // {"Nope": {}}, {"Room": {}} (no token), and the reserved marker 0xC1.
    const std::vector<Case> cases = {
        {"unknown variant", {0x81, 0xA4, 'N', 'o', 'p', 'e', 0x80}},
        {"missing token", {0x81, 0xA4, 'R', 'o', 'o', 'm', 0x80}},
        {"reserved marker", {0xC1}},
    };
    run([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case on a session of its own: a session has one room stream.
            auto s = co_await open_session();
            CO_ASSERT(s, "no session");
            // The signal for the session's own id, followed by a hello body that cannot be
            // decoded.
            auto opening = concat(signal_bytes(s->session_id), c.hello);
            auto room = co_await open_room_stream(*s, std::move(opening));
            CO_ASSERT(room, "room stream not opened");
            // The rejection is the whole stream: the server writes it and ends the stream, so
            // reading to the end yields just that one answer.
            auto all = co_await room->read_to_end(4096);
            CO_ASSERT(all, all.error().to_string());
            auto answer = BidiHelloResponse::read_msgpack(*all);
            CO_ASSERT(answer, "answer does not decode: " << answer.error().to_string());
            const auto* rejected = std::get_if<BidiHelloResponse::Rejected>(&answer->v);
            CO_ASSERT(rejected, "not rejected");
            EXPECT_TRUE(rejected->message.starts_with("invalid hello: ")) << rejected->message;
            // The message carries some detail after the fixed prefix, not the prefix alone.
            EXPECT_GT(rejected->message.size(), std::string("invalid hello: ").size());
            s->connection->close(0, "done");
        }
        // No case reached the handler: undecodable hellos are answered before on_hello is called.
        EXPECT_TRUE(handler->hellos.empty());
    }());
}

TEST_F(RoomServerTest, StreamsForUnknownSessionsAndSecondRoomStreamsAreReset) {
    run([this]() -> asio::awaitable<void> {
        auto session = co_await open_session();
        CO_ASSERT(session, "no session");
        auto opening = room_stream_opening(0);
        auto room = co_await open_room_stream(*session, std::move(opening));
        CO_ASSERT(room, "room stream not opened");
        msgpack::MsgPackBytesDecoder dec;
        auto answer = co_await read_answer(*room, dec);
        // The session's first room stream is opened and answered before the bad ones, so id 0
        // below refers to a session that already has its room stream.
        CO_ASSERT(answer, "no answer");

        // 4 names no open session; 0 is the live session that already has a room stream. Both
        // extra streams must be reset with the same code.
        for (uint64_t id : {uint64_t{4}, uint64_t{0}}) {
            SCOPED_TRACE(id);
            auto opening = room_stream_opening(id);
            auto s = co_await open_room_stream(*session, std::move(opening));
            CO_ASSERT(s, "open failed");
            Bytes buf(64);
            auto r = co_await s->read_some(buf);
            CO_ASSERT(!r, "expected a reset");
            EXPECT_EQ(r.error().kind, StreamError::Kind::Reset);
            EXPECT_EQ(r.error().code, 0x10Bu);
        }
        // The first room stream still works.
        const auto ping = ping_bytes(1);
        auto w = co_await room->write(ping);
        CO_ASSERT(w, "write failed");
        auto pong = co_await read_object(*room, dec);
        CO_ASSERT(pong, "no event");
        EXPECT_EQ(msgpack::decode_value(*pong).value(), pong_event(1));
        session->connection->close(0, "done");
    }());
}

// ---------------------------------------------------------------------------
// Datagrams and unidirectional streams

TEST_F(RoomServerTest, DatagramsOfTheSessionAreEchoed) {
    run([this]() -> asio::awaitable<void> {
        auto session = co_await open_session();
        CO_ASSERT(session, "no session");
        auto& conn = *session->connection;
        // One for a session that does not exist (dropped), then two of session 0.
        const Bytes unknown{0x09, 0xEE};
        const Bytes first{0x00, 1, 2, 3};
        const Bytes second{0x00, 4, 5};
        CO_ASSERT(conn.send_datagram(unknown), "send failed");
        CO_ASSERT(conn.send_datagram(first), "send failed");
        CO_ASSERT(conn.send_datagram(second), "send failed");
        std::vector<Bytes> got;
        // Reads until two datagrams arrive. The dropped one must not appear, so the two received
        // must equal `first` and `second`.
        while (got.size() < 2) {
            auto d = co_await conn.recv_datagram();
            CO_ASSERT(d, d.error().to_string());
            got.push_back(*d);
        }
        EXPECT_EQ(got, (std::vector<Bytes>{first, second}));
        conn.close(0, "done");
    }());
}

TEST_F(RoomServerTest, WebTransportUniStreamsReachTheHandler) {
    run([this]() -> asio::awaitable<void> {
        auto session = co_await open_session();
        CO_ASSERT(session, "no session");
        auto& conn = *session->connection;
        Bytes bytes;
        (void)h3::encode_uni_stream_header(h3::StreamType::WebTransport, bytes, 0);
        bytes.insert(bytes.end(), {10, 20, 30});
        auto s = co_await conn.open_uni();
        CO_ASSERT(s, "open failed");
        auto w = co_await (*s)->write(bytes, true);
        CO_ASSERT(w, "write failed");
        while (handler->uni_streams.empty()) co_await handler->signal->wait();
        EXPECT_EQ(handler->uni_streams[0].first, 0u);
        EXPECT_EQ(handler->uni_streams[0].second, (Bytes{10, 20, 30}));
        conn.close(0, "done");
    }());
}

// ---------------------------------------------------------------------------
// Shutting down

TEST_F(RoomServerTest, ClosingTheServerClosesConnectionsWithCodeZero) {
    run([this]() -> asio::awaitable<void> {
        auto session = co_await open_session();
        CO_ASSERT(session, "no session");
        // The session's connection is the only one the server holds.
        EXPECT_EQ(server->connection_count(), 1u);
        server->close();
        const auto why = co_await session->connection->wait_closed();
        EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(why.code, 0u);
        EXPECT_EQ(why.reason, "server shutting down");
        // Waits up to 5 seconds for the server to drop every connection after close.
        const bool gone = co_await server->wait_connections_gone(5s);
        EXPECT_TRUE(gone);
        while (handler->closed_sessions.empty()) co_await handler->signal->wait();
        // Closing the server also reports session 0 to the handler as closed.
        EXPECT_EQ(handler->closed_sessions, std::vector<uint64_t>{0});
    }());
}

// ---------------------------------------------------------------------------
// Command line and certificate state

TEST(RoomServerCli, ListenAddresses) {
    struct Case {
        std::string text;
        std::optional<std::string> endpoint;  // as endpoint_text shows it; nothing: refused
    };
    // `localhost` is accepted and shown as 127.0.0.1. Other host names, bare IPv6 without
    // brackets, brackets around IPv4, a missing host or port, and ports outside 0..65535 or with
    // non-digits are all refused.
    const std::vector<Case> cases = {
        {"127.0.0.1:4433", "127.0.0.1:4433"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:8443", "[::1]:8443"},
        {"localhost:1", "127.0.0.1:1"},
        {"::1:4433", std::nullopt},
        {"[::1]", std::nullopt},
        {"[127.0.0.1]:1", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:44x", std::nullopt},
        {"example.org:4433", std::nullopt},
        {":4433", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_listen_address(c.text);
        // On refusal the error text is printed, to show why a case that should pass did not.
        ASSERT_EQ(r.has_value(), c.endpoint.has_value()) << (r ? "" : r.error().text);
        if (r) EXPECT_EQ(endpoint_text(*r), *c.endpoint);
    }
}

TEST(RoomServerCli, Arguments) {
    struct Case {
        std::vector<std::string_view> args;
        bool ok;
    };
    // --echo takes no value; --gateway-listen and --state-dir may appear once; --cert needs --key;
    // --max-peers, --max-message-bytes and --room-token-lifetime must be positive numbers;
    // --room-address takes only host:port; positional words are refused.
    const std::vector<Case> cases = {
        {{}, true},
        {{"--listen", "127.0.0.1:0", "--listen=[::1]:0", "--state-dir", "/tmp/x", "--log-level", "debug"}, true},
        {{"--cert", "c.pem", "--key", "k.pem"}, true},
        {{"--gateway-listen", "127.0.0.1:0", "--access-key", "key", "--room-address", "example.org:4433",
          "--max-peers=8", "--max-message-bytes", "100", "--room-token-lifetime", "30"},
         true},
        {{"--echo", "--listen", "127.0.0.1:0"}, true},
        {{"--echo=yes"}, false},
        {{"--gateway-listen", "example.org:1"}, false},
        {{"--gateway-listen", "127.0.0.1:1", "--gateway-listen", "127.0.0.1:2"}, false},
        {{"--access-key"}, false},
        {{"--room-address", "https://example.org"}, false},
        {{"--room-address", "host/path"}, false},
        {{"--max-peers", "0"}, false},
        {{"--max-peers", "many"}, false},
        {{"--max-message-bytes", "-5"}, false},
        {{"--room-token-lifetime", "0"}, false},
        {{"--cert", "c.pem"}, false},
        {{"--key=k.pem"}, false},
        {{"--listen"}, false},
        {{"--listen", "nowhere"}, false},
        {{"--state-dir", "a", "--state-dir", "b"}, false},
        {{"--log-level", "loud"}, false},
        {{"--bogus"}, false},
        {{"serve"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        auto r = parse_command_line(c.args);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    }
    auto defaults = parse_command_line({});
    ASSERT_TRUE(defaults);
    ASSERT_EQ(defaults->listen.size(), 1u);
    EXPECT_EQ(endpoint_text(defaults->listen[0]), "127.0.0.1:4433");
    // Repeated --listen options accumulate in order, with the second one here using the `=` form.
    const std::vector<std::string_view> two{"--listen", "127.0.0.1:0", "--listen=[::1]:5"};
    auto both = parse_command_line(two);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->listen.size(), 2u);
    EXPECT_EQ(endpoint_text(both->listen[1]), "[::1]:5");
    EXPECT_EQ(defaults->gateway_listen, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8443));
    EXPECT_FALSE(defaults->access_key_file || defaults->room_address || defaults->max_peers || defaults->echo);
}

TEST(RoomServerCli, RoomServerAddressForTokens) {
    // Parses a listen address that the test knows is valid; the dereference assumes success.
    const auto udp = [](const char* text) { return *parse_listen_address(text); };
    EXPECT_EQ(room_server_address(std::nullopt, udp("127.0.0.1:4433")), "127.0.0.1:4433");
    EXPECT_EQ(room_server_address(std::nullopt, udp("0.0.0.0:5000")), "localhost:5000");
    EXPECT_EQ(room_server_address(std::nullopt, udp("[::1]:7")), "[::1]:7");
    EXPECT_EQ(room_server_address("voice.example.org:443", udp("0.0.0.0:5000")), "voice.example.org:443");
}

TEST(RoomServerState, DefaultStateDirectory) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> dir;
    };
    // XDG_STATE_HOME is used only when it is an absolute path; otherwise HOME/.local/state is
    // used. With neither variable set, there is no default.
    const std::vector<Case> cases = {
        {{{"XDG_STATE_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/vorn-server"},
        {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/state/vorn-server"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/state/vorn-server"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The environment lookup is passed in, so each case supplies its own variables without
        // touching the real process environment.
        auto r = default_state_dir([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        ASSERT_EQ(r.has_value(), c.dir.has_value());
        if (r) EXPECT_EQ(*r, *c.dir);
    }
}

namespace {

// Returns an empty string when the file cannot be opened, which the later comparisons then treat
// as a change.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result of stat is not checked; if stat fails, the zero-initialized struct makes this return
// 0.
unsigned permissions(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(RoomServerState, CertificatesAreMadeOnceAndRemadeWhenBroken) {
    const TempDir tmp("state");
    // The directory does not exist yet; ensure_local_certificates must create it, including the
    // missing level.
    const auto dir = tmp.path() / "nested";
    auto first = ensure_local_certificates(dir.string());
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(first->created);
    // Paths come back absolute even though the directory was given as it was built, so they stay
    // valid whatever the current directory is.
    EXPECT_TRUE(fs::path(first->ca_file).is_absolute());
    EXPECT_EQ(permissions(first->key_file), 0600u);
    EXPECT_EQ(permissions(dir.string()), 0700u);
    const auto ca = file_text(first->ca_file);
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);

    // A later start reuses them, and takes the key back to owner-only.
    ::chmod(first->key_file.c_str(), 0644);
    auto second = ensure_local_certificates(dir.string());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created);
    EXPECT_EQ(file_text(second->ca_file), ca);
    EXPECT_EQ(permissions(second->key_file), 0600u);

    // A missing or unreadable file means a new set.
    struct Case {
        std::string name;
        std::function<void()> damage;
    };
    // Each case damages the set left by the previous one, so `previous` always holds the CA from
    // the step before.
    const std::vector<Case> cases = {
        {"key missing", [&] { fs::remove(second->key_file); }},
        {"certificate garbled", [&] { std::ofstream(second->cert_file) << "not a certificate"; }},
        {"CA empty", [&] { std::ofstream(second->ca_file, std::ios::trunc); }},
    };
    std::string previous = ca;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        auto again = ensure_local_certificates(dir.string());
        ASSERT_TRUE(again) << again.error().text;
        EXPECT_TRUE(again->created);
        const auto now = file_text(again->ca_file);
        // A different CA text shows the whole set was regenerated, not patched. The new
        // certificate and key must load together as a TLS configuration.
        EXPECT_NE(now, previous);
        EXPECT_TRUE(TlsServerConfig::from_pem_files(again->cert_file, again->key_file, {"h3"}));
        previous = now;
    }
}

// ---------------------------------------------------------------------------
// The vorn-server program

namespace {

// A child process with its standard output on a pipe.
class Child {
public:
    // Both pipes are close-on-exec, so the child sees only the duplicates placed on its fds 1 and
    // 2. If a pipe cannot be made, pid_ stays -1 and started() reports false.
    explicit Child(const std::vector<std::string>& args) {
        int out[2];
        int errp[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errp[1], 2);
        // The program path comes from the VORN_SERVER_PROGRAM macro and also serves as argv[0];
        // posix_spawn is given that path directly, without a PATH search.
        std::vector<std::string> argv_s{VORN_SERVER_PROGRAM};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        // On failure pid_ is set back to -1; posix_spawn may have written into it.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(errp[1]);
        out_ = out[0];
        err_ = errp[0];
    }
    // A child that was never reaped through wait_exit is killed and reaped here, so no server
    // process outlives a failed test.
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    bool started() const { return pid_ > 0; }
    void signal(int sig) { ::kill(pid_, sig); }

    // The next line of standard output, waiting at most `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
                std::string line = out_buf_.substr(0, nl);
                out_buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A timeout, or a poll interrupted by a signal, loops back. The deadline check above
            // then ends the wait when time has run out.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            // End of file or a read error returns nothing; any partial line stays in out_buf_.
            if (n <= 0) return std::nullopt;
            out_buf_.append(buf, static_cast<size_t>(n));
        }
    }

    // Standard error up to its end (the process has exited).
    std::string read_stderr() {
        std::string all;
        char buf[512];
        ssize_t n;
        while ((n = ::read(err_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        return all;
    }

    // The exit status, waiting at most `limit`; nothing when it is still running or
    // did not exit normally.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = st;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        // A process ended by a signal has no exit code, so this returns nothing, the same as still
        // running.
        if (!WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buf_;
    std::optional<int> status_;
};

}  // namespace

TEST(RoomServerProgram, ServesWithAGeneratedCaAndExitsCleanlyOnSigterm) {
    const TempDir tmp("program");
    const auto state = tmp.path() / "state";
    // Ephemeral ports for both listeners and a fresh state directory, so a first start generates
    // the certificates and the access key.
    Child child({"--listen", "127.0.0.1:0", "--gateway-listen", "127.0.0.1:0", "--state-dir", state.string(),
                 "--log-level", "warn"});
    ASSERT_TRUE(child.started());
    // The program prints its lines in a fixed order: room listener, CA hint, gateway listener,
    // access key file, key id, then one more line naming the key file. Each is read in turn.
    const auto listening = child.read_line(20s);
    ASSERT_TRUE(listening) << "no output";
    const std::string prefix = "room server listening on 127.0.0.1:";
    ASSERT_TRUE(listening->starts_with(prefix)) << *listening;
    // The port the server actually bound follows the prefix; with port 0 requested, it must be
    // positive.
    const int port = std::stoi(listening->substr(prefix.size()));
    ASSERT_GT(port, 0);
    const auto trust = child.read_line(5s);
    ASSERT_TRUE(trust) << "no CA line";
    // The printed paths are absolute even though --state-dir was given as built here.
    const auto ca_file = (fs::absolute(state) / "ca.pem").string();
    EXPECT_EQ(*trust, "trust the local CA with SSL_CERT_FILE=" + ca_file);
    ASSERT_TRUE(fs::exists(ca_file));
    EXPECT_EQ(permissions((state / "key.pem").string()), 0600u);

    // The gateway, and the access key made at this first start.
    const auto gateway_line = child.read_line(5s);
    ASSERT_TRUE(gateway_line) << "no gateway line";
    const std::string gateway_prefix = "gateway listening on https://127.0.0.1:";
    ASSERT_TRUE(gateway_line->starts_with(gateway_prefix)) << *gateway_line;
    const int gateway_port = std::stoi(gateway_line->substr(gateway_prefix.size()));
    const auto key_file = (fs::absolute(state) / "access-key").string();
    EXPECT_EQ(child.read_line(5s), "access key file: " + key_file);
    EXPECT_EQ(permissions(key_file), 0600u);
    std::string key_text = file_text(key_file);
    while (!key_text.empty() && key_text.back() == '\n') key_text.pop_back();
    auto access_key = AccessKey::parse(key_text);
    ASSERT_TRUE(access_key) << access_key.error().to_string();
    const auto id_line = child.read_line(5s);
    ASSERT_TRUE(id_line);
    EXPECT_TRUE(id_line->starts_with("access key id: " + access_key->key_id)) << *id_line;
    const auto python_line = child.read_line(5s);
    ASSERT_TRUE(python_line);
    EXPECT_NE(python_line->find(key_file), std::string::npos);
    // The secret itself is never printed.
    for (const auto& line : {*listening, *trust, *gateway_line, *id_line, *python_line})
        EXPECT_EQ(line.find(key_text), std::string::npos);

    // A client token signed with that key, exchanged at the gateway for a token of
    // this room server.
    ScopedEnv trust_ca("SSL_CERT_FILE", ca_file);
    const std::string claims = R"({"uid":"u1","rid":"lobby"})";
    // Signs the claims with the key id and signing key read from the server's own key file, so the
    // gateway can check the signature with that key.
    const std::string client_token =
        Token::sign(access_key->key_id, access_key->signing_key, std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(claims.data()), claims.size()));
    HttpClient http(HttpOptions{}, "vorn-test/1");
    // A JSON-RPC Connect call to the gateway, sent to localhost over HTTPS with the client token.
    // The reply's result carries a token for the room server.
    const auto answer = http.post_json("https://localhost:" + std::to_string(gateway_port) + "/",
                                       R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})",
                                       client_token, 10000);
    ASSERT_TRUE(answer) << answer.error().to_string();
    const auto json = nlohmann::json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(json.is_object() && json.contains("result")) << answer->body;
    const std::string room_token = json["result"]["token"].get<std::string>();
    // Parsed without checking the signature; only the claims are inspected.
    auto parsed = Token::parse(room_token, Verify::nothing());
    ASSERT_TRUE(parsed);
    // The `adr` claim is the room listener's own bound address, so a client can reach the server
    // using only the token.
    EXPECT_EQ(parsed->claims.adr, "127.0.0.1:" + std::to_string(port));

    // A client that checks the certificate fully, trusting only that CA, joins the
    // room with that token.
    asio::io_context io;
    auto pool = ConnectionPool::create();
    ASSERT_TRUE(pool);
    std::optional<ConnectionError> closed;
    vorn::test::run(io, [&]() -> asio::awaitable<void> {
        auto uri = parsed->claims.uri();
        CO_ASSERT(uri, "no room server address");
        auto server_uri = Uri::parse(uri->to_string());
        CO_ASSERT(server_uri, "bad uri");
        HelloRoom hello;
        hello.token = room_token;
        const ConnectOptions options;
        // Opens a session through the connection pool with the room token in the hello, using the
        // address read from the token.
        auto session = co_await (*pool)->open_session(*server_uri, hello, options);
        CO_ASSERT(session, session.error().to_string());
        // The first event after joining is Joined. Its room_id matches the `rid` claim signed into
        // the client token.
        auto joined = co_await session->reader->next();
        CO_ASSERT(joined, "no event");
        const auto* rpc = std::get_if<WebTransportEvent::Rpc>(&joined->v);
        CO_ASSERT(rpc, "not an event");
        auto value = msgpack::decode_value(rpc->bytes);
        CO_ASSERT(value, value.error().to_string());
        auto entry = event_entry(*value);
        CO_ASSERT(entry, "not an event");
        EXPECT_EQ(entry->name, "Joined");
        const auto* room = msgpack::find_field(*entry->body, "room_id");
        CO_ASSERT(room, "no room_id");
        EXPECT_EQ(*room, msgpack::Value::str("lobby"));
        // SIGTERM while the session is open: the connection must close with code 0 and the
        // shutdown reason, and the program must then exit with status 0.
        child.signal(SIGTERM);
        closed = co_await session->writer->connection()->wait_closed();
    }(), 20s);
    (*pool)->shutdown();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->reason, "server shutting down");
    EXPECT_EQ(child.wait_exit(20s), 0);
}

TEST(RoomServerProgram, BadArgumentsAndBindFailures) {
    // A port that is taken.
    asio::io_context io;
    // Keeps a UDP port bound for the whole test, so a server asked to listen there cannot.
    asio::ip::udp::socket taken(io, loopback());
    const std::string taken_address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    // Also holds a TCP port, for the case where only the gateway cannot bind.
    asio::ip::tcp::acceptor taken_tcp(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string taken_tcp_address = "127.0.0.1:" + std::to_string(taken_tcp.local_endpoint().port());
    const TempDir tmp("program_errors");
    const auto state = tmp.path().string();
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string stderr_has;
    };
    // Usage errors exit with 2 and print the usage text. Failures after parsing, such as a busy
    // port, a missing access key file or unloadable certificates, exit with 1 and name the cause.
    const std::vector<Case> cases = {
        {{"--bogus"}, 2, "usage: vorn-server"},
        {{"--cert", "only-cert.pem"}, 2, "usage: vorn-server"},
        {{"--listen", "::1:4433"}, 2, "usage: vorn-server"},
        {{"--listen", taken_address, "--state-dir", state}, 1, "cannot listen on " + taken_address},
        {{"--listen", "127.0.0.1:0", "--gateway-listen", taken_tcp_address, "--state-dir", state}, 1,
         "cannot listen on " + taken_tcp_address + " (gateway)"},
        {{"--listen", "127.0.0.1:0", "--gateway-listen", "127.0.0.1:0", "--state-dir", state, "--access-key",
          "/nonexistent/key"},
         1, "cannot read access key file '/nonexistent/key'"},
        {{"--listen", "127.0.0.1:0", "--cert", "/nonexistent/c.pem", "--key", "/nonexistent/k.pem"}, 1,
         "cannot load the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Child child(c.args);
        ASSERT_TRUE(child.started());
        // Each child is reaped here, so read_stderr below reads to an end of file that has already
        // been reached.
        EXPECT_EQ(child.wait_exit(20s), c.exit);
        EXPECT_NE(child.read_stderr().find(c.stderr_has), std::string::npos);
    }
}
