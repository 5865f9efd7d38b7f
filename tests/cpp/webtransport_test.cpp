// Client WebTransport session and stream tasks against a small HTTP/3 server made
// in the test from the QUIC endpoint and the sans-I/O h3 helpers, on loopback with
// a certificate authority trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include "net_support.hpp"
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client_lib/connection_pool/uni_streams.hpp"
#include "client_lib/connection_pool/webtransport.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/request.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/quic/cert.hpp"
#include "common/quic/h3_streams.hpp"
#include "common/quic/server.hpp"
#include "common/uri.hpp"

using namespace vorn;
using namespace vorn::quic;
using namespace std::chrono_literals;


namespace {

using vorn::test::loopback;
using vorn::test::sleep_for;

namespace fs = std::filesystem;

// Owns the temporary directory holding the test certificates; the destructor removes it
// recursively through the error_code overload, so a failed removal stays silent instead of
// throwing from a destructor.
struct Pki {
    ~Pki() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    fs::path dir;
    PemFiles files;
};

// Builds the certificates once per process through a function-local static; if the initializer
// throws, the static stays uninitialized and the next call tries again. The directory name carries
// the process id so test processes running at once do not share files.
const Pki& pki() {
    static const Pki p = [] {
        Pki p;
        p.dir = fs::temp_directory_path() / ("vorn_wt_test_" + std::to_string(::getpid()));
        fs::create_directories(p.dir);
        // write_default_certificates returns a Result; its error text becomes the runtime_error
        // message, which fails SetUp of the test that first calls pki().
        auto files = write_default_certificates(p.dir.string());
        if (!files) throw std::runtime_error(files.error().to_string());
        p.files = *files;
        return p;
    }();
    // Set on every use: other tests in the same process trust other files.
    ::setenv("SSL_CERT_FILE", p.files.ca_file.c_str(), 1);
    return p;
}


// Forwards to the shared test runner, adding a default limit of 20 seconds for the coroutine.
void run(asio::io_context& io, asio::awaitable<void> test, std::chrono::seconds limit = 20s) {
    vorn::test::run(io, std::move(test), limit);
}

// The Result of encode is discarded, so callers get whatever bytes the frame appended to out.
std::vector<uint8_t> encode(const h3::Frame& f) {
    std::vector<uint8_t> out;
    (void)f.encode(out);
    return out;
}

// Frames built outside coroutines (temporaries inside co_await expressions are
// mishandled by some compilers).
std::vector<uint8_t> status_frame(const std::string& status) { return encode(h3::Frame{h3::response_with_status(status)}); }
// The header of a server-opened WebTransport bidirectional stream naming session_id; tests pass 4,
// a session the client never opened, since its own is 0.
std::vector<uint8_t> signal_frame(uint64_t session_id) {
    return encode(h3::Frame{h3::Frame::WebTransportBidiStream{session_id}});
}
std::vector<uint8_t> connect_frame(const std::string& path) {
    return encode(h3::Frame{h3::webtransport_connect_request(path)});
}

// A DATA frame with `n` payload bytes.
std::vector<uint8_t> data_frame(size_t n) { return encode(h3::Frame{h3::Frame::Data{std::vector<uint8_t>(n, 9)}}); }

// The start of a HEADERS frame that declares 2^30 payload bytes.
std::vector<uint8_t> oversized_headers() {
    // Type byte 0x01 is HEADERS, followed only by the varint length; no payload is written, so the
    // reader can refuse the frame from its declared length alone.
    std::vector<uint8_t> out{0x01};
    (void)h3::encode_varint(uint64_t{1} << 30, out);
    return out;
}


// A CONNECT path the server sends to the client, paired with the status the client must answer
// with.
struct Request {
    std::string path;
    std::string status;
};

// Requests a client refuses, with the status it answers.
std::vector<Request> refused_requests() {
    // The first path carries api-version v2 but the client serves no session, the second names an
    // unknown api version, and the third has no query at all; each expects a different status.
    return {
        {"/x?api-version=v2&version=2.1.0", "404"},
        {"/x?api-version=v9&version=2.1.0", "501"},
        {"/x", "400"},
    };
}

// Server side of one connection.
struct ServerConn {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Stream> connect_stream;  // the client's CONNECT request stream
    // The HEADERS of the CONNECT request, whose pseudo-headers and fields the tests check.
    h3::Headers request;
};

// Reads one frame from `s` (nothing when the stream ends or fails first).
asio::awaitable<std::optional<h3::Frame>> read_frame(Stream& s, h3::FrameDecoder& dec) {
    // read_first_frame returns more than the frame; only the frame is kept, and it is empty when
    // the stream ended or failed before a whole frame arrived.
    auto first = co_await h3::read_first_frame(s, dec);
    co_return std::move(first.frame);
}

// Opens the server's control stream with SETTINGS that enable datagrams.
asio::awaitable<std::shared_ptr<Stream>> open_control(Connection& c) {
    // Returns nullptr when no new unidirectional stream can be opened.
    auto s = co_await c.open_uni();
    if (!s) co_return nullptr;
    // The client's SETTINGS are reused on the server side because they enable datagrams, which the
    // client requires of its peer's control stream.
    const auto bytes = h3::control_stream_bytes(h3::Settings::client());
    (void)co_await (*s)->write(bytes);
    // The write's result is ignored, so the stream is returned even if its bytes did not go out.
    co_return *s;
}

// Each test gets its own io_context and a server endpoint bound on loopback; server_uri points at
// that endpoint with path /room, which the client extends with its query.
class WebTransport : public ::testing::Test {
protected:
    void SetUp() override {
        (void)pki();
        ServerConfig cfg;
        cfg.cert_file = pki().files.cert_file;
        cfg.key_file = pki().files.key_file;
        // A bind failure throws, which gtest reports as a failed SetUp.
        auto ep = ServerEndpoint::bind(io.get_executor(), loopback(), cfg);
        if (!ep) throw std::runtime_error(ep.error().to_string());
        server = *ep;
        // The URI is built after binding so it carries the port actually bound.
        auto uri = Uri::parse("https://127.0.0.1:" + std::to_string(server->local_endpoint().port()) + "/room");
        if (!uri) throw std::runtime_error(uri.error().to_string());
        server_uri = *uri;
    }
    // Closes the endpoint with code 0 after every test, including those whose coroutine failed an
    // assertion.
    void TearDown() override { server->close(0, "test over"); }

    // Accepts the next connection and reads its CONNECT request; answers with
    // `status` unless it is empty.
    asio::awaitable<std::optional<ServerConn>> accept_session(std::string status = "200") {
        // Order matters: the connection first, then its first client-opened bidirectional stream,
        // which is the CONNECT stream; a failure at any step, or a first frame that is not
        // HEADERS, yields nullopt.
        auto c = co_await server->accept();
        if (!c) co_return std::nullopt;
        ServerConn sc;
        sc.conn = *c;
        auto s = co_await sc.conn->accept_bidi();
        if (!s) co_return std::nullopt;
        sc.connect_stream = *s;
        h3::FrameDecoder dec;
        auto f = co_await read_frame(**s, dec);
        if (!f || !std::holds_alternative<h3::Headers>(f->v)) co_return std::nullopt;
        sc.request = std::get<h3::Headers>(f->v);
        // An empty status leaves the reply to the caller, which can then write a malformed or
        // extended answer on connect_stream.
        if (!status.empty()) {
            const auto response = status_frame(status);
            (void)co_await (*s)->write(response);
        }
        co_return sc;
    }

    // Members are destroyed in reverse order, so io outlives the server endpoint built on its
    // executor.
    asio::io_context io;
    std::shared_ptr<ServerEndpoint> server;
    Uri server_uri;
};

using SessionResult = Result<WebTransportSession, ConnectError>;

// Runs the client's session opening and the server's accept side side by side.
template <class Server>
asio::awaitable<std::pair<std::optional<SessionResult>, std::optional<ServerConn>>> open_both(
    WebTransport* t, const Uri& uri, Server server_side) {
    // The client attempt runs detached on the same executor while the server side runs inline; the
    // pair is returned only after both sides have finished.
    auto ex = co_await asio::this_coro::executor;
    std::optional<SessionResult> client;
    bool client_done = false;
    // Woken when the client side sets client_done; the flag is checked before each wait, so a
    // client that finished first causes no wait at all.
    Signal done(ex);
    // Named, so that the lambda the coroutine refers to outlives it.
    auto client_side = [&]() -> asio::awaitable<void> {
        // The result is stored whether it is a session or a ConnectError.
        client = co_await open_webtransport_session(uri, ConnectOptions{});
        client_done = true;
        done.notify_all();
    };
    // client_side captures this frame's locals by reference; they stay alive because this
    // coroutine does not return until client_done is set.
    asio::co_spawn(ex, client_side(), asio::detached);
    // server_side yields an awaitable of optional ServerConn, either accept_session itself or a
    // lambda built on it.
    auto sc = co_await server_side();
    while (!client_done) co_await done.wait();
    co_return std::make_pair(std::move(client), std::move(sc));
}


// Keeps writing on `s` until a write fails (the peer stopped the stream) or the
// attempts run out; returns the last write's result.
asio::awaitable<Result<void, StreamError>> write_until_stopped(Stream& s) {
    // Each write is 512 zero bytes with 5 ms after every success, so 2000 attempts take about 10
    // seconds, under the 20 second limit of run.
    const std::vector<uint8_t> filler(512, 0);
    // Starts as success so the loop body runs at least once.
    Result<void, StreamError> w{};
    for (int i = 0; w && i < 2000; ++i) {
        w = co_await s.write(filler);
        if (w) co_await sleep_for(5ms);
    }
    // Still success if the peer never stopped the stream; callers assert on that.
    co_return w;
}

// Opens a server unidirectional stream and writes `bytes` on it.
asio::awaitable<std::shared_ptr<Stream>> open_uni_with(Connection& c, std::vector<uint8_t> bytes, bool fin = false) {
    // With fin set, the stream ends right after bytes; a failed open or write gives nullptr.
    auto s = co_await c.open_uni();
    if (!s) co_return nullptr;
    auto w = co_await (*s)->write(bytes, fin);
    if (!w) co_return nullptr;
    co_return *s;
}

// The type prefix of a unidirectional stream; session_id defaults to 0 and is passed to the
// encoder for every type.
std::vector<uint8_t> stream_header(h3::StreamType type, uint64_t session_id = 0) {
    std::vector<uint8_t> out;
    (void)h3::encode_uni_stream_header(type, out, session_id);
    return out;
}

// A UniHello for a socket stream with the given label.
std::vector<uint8_t> uni_hello(int32_t label) {
    // Only the label differs between hellos, so tests tell streams apart by it; the address is
    // fixed.
    UniHello h;
    h.socket.address = SocketAddress::from_bits(1);
    h.socket.label = label;
    std::vector<uint8_t> out;
    (void)h.write_msgpack(out);
    return out;
}

std::vector<uint8_t> frame_bytes(const h3::Frame& f) { return encode(f); }

// a is taken by value and returned, so nested calls build one buffer without changing their
// arguments.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One control-stream case: the bytes sent after the type prefix, whether the stream ends after
// them, and the close code and reason expected from the client.
struct ControlCase {
    std::string name;
    std::vector<uint8_t> bytes;  // after the stream type
    bool fin;
    uint64_t code;
    std::string reason;
};

// In every case the client must close the whole connection; only the first case also sends a frame
// it is expected to skip.
std::vector<ControlCase> control_cases() {
    h3::Settings no_datagrams = h3::Settings::client();
    // Both datagram settings are cleared; the rest of the client's SETTINGS stay as they are.
    no_datagrams.h3_datagram = 0;
    no_datagrams.h3_datagram_draft4 = 0;
    const auto settings = frame_bytes(h3::Frame{h3::Settings::client()});
    // A reserved type of the form 0x1F * N + 0x21 with N = 2, that is 0x5F, with three payload
    // bytes.
    const auto grease = frame_bytes(h3::Frame{h3::Frame::Reserved{0x21 + 0x1F * 2, {1, 2, 3}}});
    // Type 0x22 with length 0; it is not of the reserved form, so unlike the frame before it, it
    // is not skipped.
    const std::vector<uint8_t> unknown_0x22{0x22, 0x00};
    return {
        {"grease ignored, then unknown type 0x22", concat(concat(settings, grease), unknown_0x22), false, 0x105,
         "received unknown frame in control stream"},
        {"DATA after SETTINGS", concat(settings, frame_bytes(h3::Frame{h3::Frame::Data{{1}}})), false, 0x105,
         "received forbidden frame in control stream"},
        {"second SETTINGS", concat(settings, settings), false, 0x105, "received forbidden frame in control stream"},
        {"first frame not SETTINGS", frame_bytes(h3::Frame{h3::Frame::Data{{1}}}), false, 0x109,
         "first frame must be a valid settings frame"},
        {"SETTINGS without datagrams", frame_bytes(h3::Frame{no_datagrams}), false, 0x10A,
         "datagrams must be enabled"},
        {"control stream ended", settings, true, 0x104, "control stream closed"},
    };
}

}  // namespace

// Session id 0 is the id of the first client-initiated bidirectional stream in QUIC, the one
// carrying the CONNECT request.
TEST_F(WebTransport, SessionOpensWithIdZeroAndSendsTheConnectRequest) {
    run(io, [this]() -> asio::awaitable<void> {
        auto both = co_await open_both(this, server_uri, [this] { return accept_session("200"); });
        auto& client = both.first;
        auto& sc = both.second;
        CO_ASSERT(client && *client, (client ? client->error().to_string() : "no result"));
        CO_ASSERT(sc, "server saw no request");
        EXPECT_EQ((*client)->session_id, 0u);
        const auto& p = sc->request.pseudo;
        EXPECT_EQ(p.method(), "CONNECT");
        EXPECT_EQ(p.scheme(), "https");
        EXPECT_EQ(p.authority(), ".");
        EXPECT_EQ(p.protocol(), "webtransport");
        // The client appends api-version, version, platform and its unique id to the path of
        // server_uri.
        EXPECT_EQ(p.path(), "/room?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=" + get_unique_id());
        CO_ASSERT(sc->request.fields.get("origin") != nullptr, "no origin");
        EXPECT_EQ(*sc->request.fields.get("origin"), "null");
        // origin is the only regular field; everything else travels as pseudo-headers.
        EXPECT_EQ(sc->request.fields.size(), 1u);

        // The client's control stream: type 0x00 and its SETTINGS, left open.
        auto control = co_await sc->conn->accept_uni();
        // The first unidirectional stream the client opens is expected to be its control stream.
        CO_ASSERT(control, control.error().to_string());
        std::vector<uint8_t> expected = h3::client_control_stream_bytes();
        // read_some may return fewer bytes than asked, so reading loops until exactly the expected
        // length has arrived, without waiting for an end the open stream never gives.
        std::vector<uint8_t> got(expected.size());
        size_t have = 0;
        while (have < got.size()) {
            auto n = co_await (*control)->read_some(std::span<uint8_t>(got).subspan(have));
            CO_ASSERT(n && *n > 0, "control stream ended early");
            have += *n;
        }
        EXPECT_EQ(got, expected);
        // The session's connection stays open after the server has read its control stream.
        EXPECT_FALSE((*client)->connection->is_closed());
        (*client)->connection->close(0, "done");
    }());
}

// Each status runs as its own coroutine on the shared io_context and server, so every case accepts
// a fresh connection.
TEST_F(WebTransport, ErrorStatusesFailTheAttempt) {
    struct Case {
        std::string status;
        std::string text;
    };
    // 501 is reported as an unsupported api version; the other statuses appear in the error text
    // as the quoted status string.
    const std::vector<Case> cases = {
        {"404", "\"404\""},
        {"501", "server does not support api version"},
        {"403", "\"403\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        run(io, [&]() -> asio::awaitable<void> {
            auto both = co_await open_both(this, server_uri, [&] { return accept_session(c.status); });
            auto& client = both.first;
            auto& sc = both.second;
            CO_ASSERT(client, "no result");
            CO_ASSERT(!*client, "session opened");
            EXPECT_EQ(client->error().kind, ConnectError::Kind::WebTransport);
            EXPECT_EQ(client->error().to_string(), c.text);
            CO_ASSERT(sc, "server saw no request");
            // The failed attempt does not leave its connection behind.
            (void)co_await sc->conn->wait_closed();
        }());
    }
}

// Two runs on one fixture, each with a fresh connection and an empty status, so the lambda writes
// the reply itself.
TEST_F(WebTransport, NonHeadersAnswerIsRejectedAndEarlyEndIsAFrameError) {
    // A DATA frame instead of HEADERS.
    run(io, [this]() -> asio::awaitable<void> {
        auto both = co_await open_both(this, server_uri, [this]() -> asio::awaitable<std::optional<ServerConn>> {
            auto sc = co_await accept_session("");
            const auto data = data_frame(2);
            if (sc) (void)co_await sc->connect_stream->write(data);
            co_return sc;
        });
        auto& client = both.first;
        auto& sc = both.second;
        CO_ASSERT(client && !*client, "session opened");
        // A DATA frame carries no status, so the error text is an empty quoted string.
        EXPECT_EQ(client->error().to_string(), "\"\"");
    }());
    // The stream ends without a whole frame.
    run(io, [this]() -> asio::awaitable<void> {
        auto both = co_await open_both(this, server_uri, [this]() -> asio::awaitable<std::optional<ServerConn>> {
            auto sc = co_await accept_session("");
            const std::vector<uint8_t> partial(1, 0x01);  // a HEADERS type, nothing more
            // fin set after one byte, so the stream ends inside the frame header.
            if (sc) (void)co_await sc->connect_stream->write(partial, true);
            co_return sc;
        });
        auto& client = both.first;
        auto& sc = both.second;
        CO_ASSERT(client && !*client, "session opened");
        EXPECT_EQ(client->error().kind, ConnectError::Kind::WebTransport);
        // The error text equals that of an incomplete-frame error built with 1, the single byte
        // received.
        EXPECT_EQ(client->error().to_string(), h3::FrameError::incomplete(1).to_string());
    }());
}

TEST_F(WebTransport, ServerEndingTheConnectStreamClosesTheConnection) {
    run(io, [this]() -> asio::awaitable<void> {
        auto both = co_await open_both(this, server_uri, [this] { return accept_session("200"); });
        auto& client = both.first;
        auto& sc = both.second;
        CO_ASSERT(client && *client, "no session");
        CO_ASSERT(sc, "no server side");
        // finish ends the server's side of the CONNECT stream; the client answers by closing the
        // connection, which the server learns of below.
        CO_ASSERT(sc->connect_stream->finish(), "finish failed");
        const auto why = co_await sc->conn->wait_closed();
        EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
        // Application code 0x100 and this reason are what the client sends on seeing the CONNECT
        // stream end.
        EXPECT_EQ(why.code, 0x100u);
        EXPECT_EQ(why.reason, "webtransport session was closed");
        // Both sides see the connection as gone.
        EXPECT_TRUE((*client)->connection->is_closed());
    }());
}

TEST_F(WebTransport, DataOnTheConnectStreamIsIgnored) {
    run(io, [this]() -> asio::awaitable<void> {
        // The data follows the response in the same write, so part of it may already
        // sit in the response reader's buffer.
        auto both = co_await open_both(this, server_uri, [this]() -> asio::awaitable<std::optional<ServerConn>> {
            auto sc = co_await accept_session("");
            if (!sc) co_return sc;
            // Response and DATA frame go into one buffer and one write, the case the comment above
            // describes.
            auto bytes = status_frame("200");
            const auto data = data_frame(3);
            bytes.insert(bytes.end(), data.begin(), data.end());
            (void)co_await sc->connect_stream->write(bytes);
            co_return sc;
        });
        auto& client = both.first;
        auto& sc = both.second;
        CO_ASSERT(client && *client, "no session");
        CO_ASSERT(sc, "no server side");
        const std::vector<uint8_t> more(1000, 7);
        // A further 1000 raw bytes after the session opened; the client must keep ignoring them.
        auto wrote = co_await sc->connect_stream->write(more);
        CO_ASSERT(wrote, "write failed");

        // A round trip after the data: the client still answers on this connection.
        auto bidi = co_await sc->conn->open_bidi();
        CO_ASSERT(bidi, "open failed");
        // Session 4 is not the client's, so the expected answer is a reset; getting it shows the
        // client still handles the connection after the ignored data.
        const auto signal = signal_frame(4);
        (void)co_await (*bidi)->write(signal);
        std::vector<uint8_t> buf(16);
        auto r = co_await (*bidi)->read_some(buf);
        CO_ASSERT(!r, "expected a reset");
        EXPECT_EQ(r.error().kind, StreamError::Kind::Reset);
        EXPECT_FALSE(sc->conn->is_closed());
        EXPECT_FALSE((*client)->connection->is_closed());
        (*client)->connection->close(0, "done");
    }());
}

// Every server-opened bidirectional stream below gets a stream-level answer, and the connection
// survives all of them.
TEST_F(WebTransport, ServerOpenedBidiStreamsAreRefused) {
    run(io, [this]() -> asio::awaitable<void> {
        auto both = co_await open_both(this, server_uri, [this] { return accept_session("200"); });
        auto& client = both.first;
        auto& sc = both.second;
        CO_ASSERT(client && *client, "no session");
        CO_ASSERT(sc, "no server side");
        auto& conn = *sc->conn;
        // Shared by the reads below; its contents are never checked, only whether the read fails.
        std::vector<uint8_t> buf(256);

        // A signal for session 4 (not ours): reset with 0x10B.
        {
            auto s = co_await conn.open_bidi();
            CO_ASSERT(s, "open failed");
            const auto signal = signal_frame(4);
            (void)co_await (*s)->write(signal);
            auto r = co_await (*s)->read_some(buf);
            CO_ASSERT(!r, "expected a reset");
            EXPECT_EQ(r.error().kind, StreamError::Kind::Reset);
            // Reset code 0x10B for a session id the client does not have.
            EXPECT_EQ(r.error().code, 0x10Bu);
        }
        // A first frame that can never be read whole (its declared length is above
        // the reader's limit): receiving is stopped with 0x10D. The writer keeps
        // sending until it learns of the stop.
        {
            auto s = co_await conn.open_bidi();
            CO_ASSERT(s, "open failed");
            const auto huge = oversized_headers();
            // w may already fail here; the loop then does not run and the assert below checks that
            // failure.
            auto w = co_await (*s)->write(huge);
            const std::vector<uint8_t> filler(512, 0);
            // 5 ms before each 512-byte write, at most 2000 times, about 10 seconds before giving
            // up.
            for (int i = 0; w && i < 2000; ++i) {
                co_await sleep_for(5ms);
                w = co_await (*s)->write(filler);
            }
            CO_ASSERT(!w, "the client never stopped the stream");
            EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped);
            EXPECT_EQ(w.error().code, 0x10Du);
        }
        // A WebTransport CONNECT: the client serves none and answers with a status.
        const auto requests = refused_requests();
        // Each request stream ends after its CONNECT frame, and each reply is read as the first
        // frame through a fresh decoder.
        for (const auto& req : requests) {
            auto s = co_await conn.open_bidi();
            CO_ASSERT(s, "open failed");
            const auto request = connect_frame(req.path);
            (void)co_await (*s)->write(request, true);
            h3::FrameDecoder dec;
            auto f = co_await read_frame(**s, dec);
            CO_ASSERT(f && std::holds_alternative<h3::Headers>(f->v), "no reply to " << req.path);
            EXPECT_EQ(std::get<h3::Headers>(f->v).pseudo.status(), req.status) << req.path;
        }
        // None of the refusals above closed the server's connection.
        EXPECT_FALSE(sc->conn->is_closed());
        (*client)->connection->close(0, "done");
    }());
}

// ---------------------------------------------------------------------------
// Incoming unidirectional streams

// Opens a session and starts the client's acceptor on it.
#define OPEN_SESSION_WITH_ACCEPTOR()                                                                   \
    auto both = co_await open_both(this, server_uri, [this] { return accept_session("200"); });       \
    auto& client = both.first;                                                                         \
    auto& sc = both.second;                                                                            \
    CO_ASSERT(client && *client, "no session");                                                        \
    CO_ASSERT(sc, "no server side");                                                                   \
    auto acceptor = accept_uni_streams((*client)->connection);                                         \
    auto& server_conn = *sc->conn

// Each case opens a fresh session with the acceptor running, sends its bytes on a server control
// stream and waits for the client to close the connection.
TEST_F(WebTransport, ControlStreamRules) {
    for (const auto& c : control_cases()) {
        SCOPED_TRACE(c.name);
        run(io, [&]() -> asio::awaitable<void> {
            OPEN_SESSION_WITH_ACCEPTOR();
            // The control stream type prefix goes first, then the case's frames.
            auto bytes = concat(stream_header(h3::StreamType::Control), c.bytes);
            auto control = co_await open_uni_with(server_conn, bytes, c.fin);
            CO_ASSERT(control, "open failed");
            // Waits for the client's close; the case passes only if its code and reason match.
            const auto why = co_await server_conn.wait_closed();
            EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
            EXPECT_EQ(why.code, c.code);
            EXPECT_EQ(why.reason, c.reason);
        }());
    }
}

TEST_F(WebTransport, SecondControlStreamClosesTheConnection) {
    run(io, [this]() -> asio::awaitable<void> {
        OPEN_SESSION_WITH_ACCEPTOR();
        // Both streams carry valid SETTINGS, so only their count can cause the close.
        auto first = co_await open_control(server_conn);
        CO_ASSERT(first, "open failed");
        auto second = co_await open_control(server_conn);
        CO_ASSERT(second, "open failed");
        const auto why = co_await server_conn.wait_closed();
        EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(why.code, 0x103u);
        EXPECT_EQ(why.reason, "multiple control streams per connection");
        // The acceptor ends with the connection.
        auto none = co_await acceptor->next();
        EXPECT_FALSE(none.has_value());
    }());
}

// Server streams of types the client does not take are stopped, each with its own code, while the
// connection stays open.
TEST_F(WebTransport, UniStreamsOfUnwantedTypesAreStopped) {
    run(io, [this]() -> asio::awaitable<void> {
        OPEN_SESSION_WITH_ACCEPTOR();
        auto control = co_await open_control(server_conn);
        CO_ASSERT(control, "open failed");

        struct Case {
            std::vector<uint8_t> bytes;
            uint64_t code;
        };
        // A lone type byte 0x21, a push stream header, and a QPACK encoder stream with one byte on
        // it; the first two expect code 0x103 and the QPACK one 0x102.
        const std::vector<Case> cases = {
            {std::vector<uint8_t>(1, 0x21), 0x103},                       // unknown type
            {stream_header(h3::StreamType::Push), 0x103},                 // push
            {concat(stream_header(h3::StreamType::QpackEncoder), std::vector<uint8_t>(1, 7)), 0x102},  // byte on QPACK
        };
        for (const auto& c : cases) {
            auto s = co_await open_uni_with(server_conn, c.bytes);
            CO_ASSERT(s, "open failed");
            // The server never ends these streams, so only the client's stop can end the writing.
            auto w = co_await write_until_stopped(*s);
            CO_ASSERT(!w, "stream never stopped");
            EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped);
            EXPECT_EQ(w.error().code, c.code);
        }

        // The connection is still up and WebTransport streams still arrive; one whose
        // first message is not a hello is dropped without harm to the next.
        const auto not_hello = concat(stream_header(h3::StreamType::WebTransport, 0), std::vector<uint8_t>(3, 5));
        // fin set so the client reaches the end of this stream after three bytes that are not a
        // hello.
        auto bad = co_await open_uni_with(server_conn, not_hello, true);
        CO_ASSERT(bad, "open failed");
        const auto hello = concat(stream_header(h3::StreamType::WebTransport, 0), uni_hello(9));
        auto wt = co_await open_uni_with(server_conn, hello, true);
        CO_ASSERT(wt, "open failed");
        // The first stream handed out must be the one with label 9, so the stream before it was
        // not handed out.
        auto in = co_await acceptor->next();
        CO_ASSERT(in, "no stream handed out");
        EXPECT_EQ(in->session_id, 0u);
        EXPECT_EQ(in->hello.socket.label, 9);
        EXPECT_FALSE(server_conn.is_closed());
        (*client)->connection->close(0, "done");
    }());
}

// tracker counts the WebTransport streams the client holds and the limit it grants; the values
// checked are 20 at start, 30 with 10 held, 10 after they are released, and 40 with 25 held.
TEST_F(WebTransport, UniStreamLimitFollowsOpenWebTransportStreams) {
    run(io, [this]() -> asio::awaitable<void> {
        OPEN_SESSION_WITH_ACCEPTOR();
        const auto& tracker = *acceptor->tracker();
        EXPECT_EQ(tracker.limit(), 20u);

        // Ten streams, each with a payload after its hello.
        for (uint8_t i = 0; i < 10; ++i) {
            // Session 7, not the client's 0; each payload is four copies of the stream's label, so
            // payloads are matched to their own hellos in any arrival order.
            const auto bytes = concat(concat(stream_header(h3::StreamType::WebTransport, 7), uni_hello(i)),
                                      std::vector<uint8_t>(4, i));
            auto s = co_await open_uni_with(server_conn, bytes, true);
            CO_ASSERT(s, "open failed");
        }
        // Held IncomingUniStream values stay counted as open; clearing the vector releases them.
        std::vector<IncomingUniStream> held;
        for (int i = 0; i < 10; ++i) {
            auto in = co_await acceptor->next();
            CO_ASSERT(in, "stream " << i << " not handed out");
            EXPECT_EQ(in->session_id, 7u);
            // The bytes already buffered and the rest of the stream make up the payload.
            auto rest = co_await in->stream->read_to_end(64);
            // read_to_end with 64 as its bound, well above the four payload bytes.
            CO_ASSERT(rest, rest.error().to_string());
            // The decoder may have read past the hello, so its leftover bytes come first, then the
            // rest of the stream.
            const auto payload = concat(in->decoder.take_buffered(), *rest);
            EXPECT_EQ(payload, std::vector<uint8_t>(4, static_cast<uint8_t>(in->hello.socket.label)));
            held.push_back(std::move(*in));
        }
        EXPECT_EQ(tracker.open(), 10u);
        EXPECT_EQ(tracker.limit(), 30u);
        held.clear();
        EXPECT_EQ(tracker.open(), 0u);
        EXPECT_EQ(tracker.limit(), 10u);

        // The limit reaches the connection: the server can keep 25 streams open at
        // once (more than the initial 20) while the client holds them all.
        std::vector<std::shared_ptr<Stream>> server_streams;
        bool server_done = false;
        // Opens 25 streams without ending them, so each stays open while held keeps it; stops at
        // the first failed open or write.
        auto opener = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 25; ++i) {
                const auto bytes = concat(stream_header(h3::StreamType::WebTransport, 0), uni_hello(i));
                auto s = co_await open_uni_with(server_conn, bytes);
                if (!s) break;
                server_streams.push_back(std::move(s));
            }
            server_done = true;
        };
        // Spawned detached so the server opens streams while this coroutine accepts them, both on
        // one executor.
        asio::co_spawn(co_await asio::this_coro::executor, opener(), asio::detached);
        // held was cleared above, so it grows to exactly 25 here.
        for (int i = 0; i < 25; ++i) {
            auto in = co_await acceptor->next();
            CO_ASSERT(in, "stream " << i << " not handed out");
            held.push_back(std::move(*in));
        }
        // All 25 opens succeeded, more than the initial limit of 20, so the raised limit reached
        // the connection while the client held every stream.
        EXPECT_EQ(server_streams.size(), 25u);
        EXPECT_EQ(tracker.open(), 25u);
        EXPECT_EQ(tracker.limit(), 40u);
        (*client)->connection->close(0, "done");
    }());
}
