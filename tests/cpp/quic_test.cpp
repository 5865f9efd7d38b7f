// QUIC glue: client and server over loopback with certificates made for the test.
#include <gtest/gtest.h>

#include "net_support.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/quic/cert.hpp"
#include "common/quic/connect.hpp"
#include "common/quic/connection.hpp"
#include "common/quic/server.hpp"

using namespace vorn;
using namespace vorn::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


namespace {

using vorn::test::loopback;
using vorn::test::sleep_for;

namespace fs = std::filesystem;

// Certificates shared by all tests: a CA trusted through SSL_CERT_FILE, a server
// certificate from it for localhost, one from it for another name, and a
// self-signed one.
struct Pki {
    // Removes the whole per-process directory. The error_code overload keeps a failed removal from
    // throwing out of this destructor, which runs when the function-local static in pki() is
    // destroyed at exit.
    ~Pki() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    // Per-process temporary directory that holds every generated PEM file and is removed along
    // with them.
    fs::path dir;
    PemFiles trusted;         // CA-issued for localhost, 127.0.0.1, ::1
    PemFiles other_name;      // CA-issued for other.example only
    PemFiles self_signed;     // self-signed for localhost, 127.0.0.1
    // Holds the path of the combined PEM file, not its text; pki() points SSL_CERT_FILE at this
    // path.
    std::string bundle;       // both CAs
};

// Builds the certificates once per process through a function-local static. It throws on any
// generation failure, so the calling test stops instead of running with half-made files. The first
// caller, whether a fixture SetUp or a test body, builds it, and every later test reuses it.
const Pki& pki() {
    static const Pki p = [] {
        Pki p;
        // The process id in the name keeps separate processes, such as the re-executed child of
        // the death test below, from sharing or removing each other's files.
        p.dir = fs::temp_directory_path() / ("vorn_quic_test_" + std::to_string(::getpid()));
        fs::create_directories(p.dir);
        // These default files include their own CA file, which the bundle below reuses.
        auto files = write_default_certificates(p.dir.string());
        if (!files) throw std::runtime_error(files.error().to_string());
        p.trusted = *files;

        // A second CA, trusted too, issues the certificate for another name.
        auto ca2 = CertificateAuthority::generate("vorn test CA two");
        if (!ca2) throw std::runtime_error(ca2.error().to_string());
        // No test connects as other.example, so this certificate gives a name mismatch under an
        // issuer that is trusted.
        auto other = ca2->issue({"other.example"});
        if (!other) throw std::runtime_error(other.error().to_string());
        // Only the certificate and key paths are set here; the issuing CA reaches clients through
        // the bundle alone.
        p.other_name = {"", (p.dir / "other_cert.pem").string(), (p.dir / "other_key.pem").string()};
        (void)write_pem_file(p.other_name.cert_file, other->cert_pem, false);
        (void)write_pem_file(p.other_name.key_file, other->key_pem, true);

        auto self = generate_self_signed({"localhost", "127.0.0.1"});
        if (!self) throw std::runtime_error(self.error().to_string());
        p.self_signed = {"", (p.dir / "self_cert.pem").string(), (p.dir / "self_key.pem").string()};
        (void)write_pem_file(p.self_signed.cert_file, self->cert_pem, false);
        (void)write_pem_file(p.self_signed.key_file, self->key_pem, true);

        // Both CAs in one bundle, trusted through SSL_CERT_FILE.
        std::string bundle;
        {
            // Reads the first CA file byte for byte; istreambuf_iterator keeps newlines and
            // whitespace as they are.
            std::ifstream in(p.trusted.ca_file);
            bundle.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Appends the second CA's PEM text after the first, so one file carries both trust
        // anchors.
        bundle += ca2->cert_pem();
        p.bundle = (p.dir / "bundle.pem").string();
        (void)write_pem_file(p.bundle, bundle, false);
        return p;
    }();
    // Set on every use: other tests in the same process trust other files.
    ::setenv("SSL_CERT_FILE", p.bundle.c_str(), 1);
    return p;
}


// Forwards to the shared helper and adds a 30-second default for limit.
void run(asio::io_context& io, asio::awaitable<void> test, std::chrono::seconds limit = 30s) {
    vorn::test::run(io, std::move(test), limit);
}


// Binds a server on loopback with the given certificate, key, transport settings and ALPN list. It
// throws if binding fails, so the test stops at once. Tests read the port from local_endpoint(),
// and pass a different ALPN list to force a protocol mismatch.
std::shared_ptr<ServerEndpoint> start_server(asio::io_context& io, const PemFiles& files, TransportConfig t = {},
                                             std::vector<std::string> alpn = {"h3"}) {
    ServerConfig cfg;
    cfg.cert_file = files.cert_file;
    cfg.key_file = files.key_file;
    cfg.alpn = std::move(alpn);
    cfg.transport = t;
    auto ep = ServerEndpoint::bind(io.get_executor(), loopback(), cfg);
    if (!ep) throw std::runtime_error(ep.error().to_string());
    return *ep;
}

// Answers every bidirectional stream with what it receives, and every datagram too.
asio::awaitable<void> echo_stream(std::shared_ptr<Stream> s) {
    // Reads up to 64 KiB at a time and writes each chunk back before the next read, so the echo
    // follows arrival order.
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto n = co_await s->read_some(buf);
        // A zero-length read ends the peer's direction, and a read error also leaves the loop.
        // Both cases finish the sending side, while a failed write returns without finishing.
        if (!n || *n == 0) break;
        auto w = co_await s->write({buf.data(), *n});
        if (!w) co_return;
    }
    (void)s->finish();
}

asio::awaitable<void> echo_connection(std::shared_ptr<Connection> c) {
    auto ex = co_await asio::this_coro::executor;
    // Datagrams get their own loop because accept_bidi and recv_datagram both wait. The lambda
    // holds its own copy of c, and the loop ends once recv_datagram fails, as it does after a
    // close.
    asio::co_spawn(
        ex,
        [c]() -> asio::awaitable<void> {
            for (;;) {
                auto d = co_await c->recv_datagram();
                if (!d) co_return;
                (void)c->send_datagram(*d);
            }
        },
        asio::detached);
    for (;;) {
        auto s = co_await c->accept_bidi();
        if (!s) co_return;
        // Each stream runs in its own coroutine, so a slow stream never holds up accepting the
        // next one.
        asio::co_spawn(ex, echo_stream(*s), asio::detached);
    }
}

void serve_echo(const std::shared_ptr<ServerEndpoint>& ep) {
    // Spawns an echo coroutine for each new connection. Tests that do not call this take server
    // connections through ep->accept() instead.
    ep->set_connection_handler([ex = ep->get_executor()](std::shared_ptr<Connection> c) {
        asio::co_spawn(ex, echo_connection(std::move(c)), asio::detached);
    });
}

// Resolves every name to the given addresses.
Resolver fixed_resolver(std::vector<udp::endpoint> addresses) {
    // Ignores the name and port it is asked for. Tests can pass any name and port 1 to
    // quic_connect and still reach the listed sockets, in the order given.
    return [addresses](std::string, uint16_t) -> asio::awaitable<ResolveResult> { co_return addresses; };
}

asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> connect_to(
    const std::shared_ptr<ServerEndpoint>& ep, ConnectOptions options = {}, ConnectSettings settings = {},
    std::string server_name = "localhost") {
    co_return co_await quic_connect("127.0.0.1", ep->local_endpoint().port(), std::move(server_name), options,
                                    std::move(settings));
}

// Each test gets a fresh io_context. SetUp makes sure the certificates exist and SSL_CERT_FILE
// points at the bundle before the test body runs.
class Quic : public ::testing::Test {
protected:
    // The result is discarded; the call is made for its side effects of building the files and
    // setting the environment.
    void SetUp() override { (void)pki(); }
    asio::io_context io;
};

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts

TEST(QuicFamilies, AlternateStartingWithIpv4) {
    // Uses addresses from the documentation ranges. The port tags each entry so the expected order
    // can be checked entry by entry.
    const auto v4 = [](uint16_t p) { return udp::endpoint(asio::ip::make_address("192.0.2.1"), p); };
    const auto v6 = [](uint16_t p) { return udp::endpoint(asio::ip::make_address("2001:db8::1"), p); };
    struct Case {
        std::vector<udp::endpoint> in;
        std::vector<udp::endpoint> out;
    };
    // By the expectations, each slot takes the first remaining address of the wanted family,
    // swapped with whatever stood there, and the families alternate starting with IPv4. Fourth
    // case: v4(3) swaps with v6(1) for slot 0, v6(2) already fits slot 1, v4(4) swaps with v6(1)
    // for slot 2, and v6(1) and v4(5) then fit as they stand.
    const Case cases[] = {
        // Three IPv6 and one IPv4: the IPv4 address goes first, the rest keeps its order
        // except for the swapped one.
        {{v6(1), v6(2), v6(3), v4(4)}, {v4(4), v6(2), v6(3), v6(1)}},
        {{v4(1), v4(2), v6(3), v6(4)}, {v4(1), v6(3), v4(2), v6(4)}},
        {{v6(1), v4(2), v6(3), v4(4)}, {v4(2), v6(1), v4(4), v6(3)}},
        {{v6(1), v6(2), v4(3), v4(4), v4(5)}, {v4(3), v6(2), v4(4), v6(1), v4(5)}},
        // Once the wanted family has run out, the remainder stays as resolved.
        {{v4(1), v4(2), v4(3), v6(4)}, {v4(1), v6(4), v4(3), v4(2)}},
        {{v4(1), v4(2), v4(3)}, {v4(1), v4(2), v4(3)}},
        {{v6(1), v6(2)}, {v6(1), v6(2)}},
        {{v4(1), v6(2), v6(3)}, {v4(1), v6(2), v6(3)}},
        {{}, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(reorder_families(cases[i].in), cases[i].out) << "case " << i;
    }
}

TEST(QuicErrors, DisplayTexts) {
    using K = ConnectionError::Kind;
    struct Case {
        ConnectError error;
        std::string text;
    };
    // The ConnectionClosed cases bracket the alert range: 0x1ff still maps to a handshake failure,
    // while 0x200 (512) falls back to an unknown code. An ApplicationClosed 0x130 (304) stays an
    // application close. With a reason, an application close reads "reason (code n)"; without one
    // it shows just the number.
    const Case cases[] = {
        {ConnectError::tls_handshake("invalid peer certificate: x"),
         "failed to secure connection because invalid peer certificate: x"},
        {ConnectError::invalid_path("/a\x01"), "'/a\x01' can not be encoded as path"},
        {ConnectError::quic_connection(ConnectionError::timed_out()), "timed out"},
        {ConnectError::io(std::make_error_code(std::errc::address_in_use)),
         std::make_error_code(std::errc::address_in_use).message()},
        {ConnectError::invalid_server_name(asio::error::host_not_found),
         std::error_code(asio::error::host_not_found).message()},
        {ConnectError::quic_connect("invalid server name: "), "invalid server name: "},
        {ConnectError::web_transport("server does not support api version"), "server does not support api version"},
        // TLS alerts (0x100..0x1FF), local or from the peer, become handshake failures.
        {ConnectError::from_connection({K::TransportError, 0x130, "invalid peer certificate: y", false}),
         "failed to secure connection because invalid peer certificate: y"},
        {ConnectError::from_connection({K::ConnectionClosed, 0x178, "no application protocol", true}),
         "failed to secure connection because no application protocol"},
        {ConnectError::from_connection({K::ConnectionClosed, 0x1ff, "last alert", true}),
         "failed to secure connection because last alert"},
        {ConnectError::from_connection({K::ConnectionClosed, 0x200, "", true}),
         "closed by peer: unknown error code 512"},
        {ConnectError::from_connection({K::ApplicationClosed, 0x130, "app", true}), "closed by peer: app (code 304)"},
        {ConnectError::from_connection({K::ApplicationClosed, 0, "bye", true}), "closed by peer: bye (code 0)"},
        {ConnectError::from_connection({K::ApplicationClosed, 5, "", true}), "closed by peer: 5"},
        {ConnectError::from_connection({K::Reset, 0, "", true}), "reset by peer"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
    // Without a reason of its own, a TLS alert is described by its name.
    const auto bare = ConnectError::from_connection({K::ConnectionClosed, 0x100 + 42, "", true});
    EXPECT_EQ(bare.kind, ConnectError::Kind::TlsHandshake);
    EXPECT_NE(bare.to_string(), "failed to secure connection because ");
}

TEST(QuicCertificates, DefaultFilesLoadAndKeepTheKeyPrivate) {
    const auto& p = pki();
    struct stat st{};
    ASSERT_EQ(::stat(p.trusted.key_file.c_str(), &st), 0);
    // The default key must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(p.trusted.cert_file.c_str(), &st), 0);
    // Masking with 0077 checks only the group and other bits, which must both be read-only: 0644
    // passes and 0664 fails.
    EXPECT_EQ(st.st_mode & 0077, 0044u);
    auto cfg = TlsServerConfig::from_pem_files(p.trusted.cert_file, p.trusted.key_file, {"h3"});
    EXPECT_TRUE(cfg) << cfg.error().to_string();
    // A certificate with the wrong key is refused, and the error shows no key material.
    auto mismatched = TlsServerConfig::from_pem_files(p.trusted.cert_file, p.self_signed.key_file, {"h3"});
    ASSERT_FALSE(mismatched);
    // Searching the error for a PEM marker checks that key contents are not copied into messages.
    EXPECT_EQ(mismatched.error().text.find("PRIVATE KEY"), std::string::npos);
    // Later tests depend on these defaults: IncomingUniStreamsWaitForTheLimit expects exactly 20
    // incoming unidirectional streams.
    EXPECT_EQ(ConnectSettings{}.time_limit, 10s);
    EXPECT_EQ(client_transport_config().max_incoming_uni_streams, 20u);
}

// ---------------------------------------------------------------------------
// Connections

TEST_F(Quic, BidiEchoOfLargeDataUnderFlowControl) {
    TransportConfig small_windows;
    // A 256 KiB stream window and a 1 MiB connection window are far below the 8 MiB payload, so
    // the transfer completes only if flow-control credit keeps being renewed.
    small_windows.stream_receive_window = 256 * 1024;
    small_windows.receive_window = 1024 * 1024;
    auto ep = start_server(io, pki().trusted, small_windows);
    serve_echo(ep);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(conn, conn.error().to_string());
        auto c = *conn;
        EXPECT_EQ(c->alpn(), "h3");
        auto stream = co_await c->open_bidi();
        CO_ASSERT(stream, stream.error().to_string());
        auto s = *stream;

        // 8 388 608 + 12 345 = 8 400 953 bytes, which is 84 full writes of 100 000 bytes and a
        // last write of 953 bytes.
        constexpr size_t kSize = 8 * 1024 * 1024 + 12345;
        std::vector<uint8_t> data(kSize);
        // A position-dependent pattern makes reordered, duplicated or dropped bytes show up in the
        // final comparison.
        for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);

        auto ex = co_await asio::this_coro::executor;
        bool written = false;
        // The writer runs beside the reader. With these windows, writing everything before reading
        // would leave the echo server stuck on its own writes and the client stuck waiting for
        // credit.
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                for (size_t off = 0; off < kSize; off += 100'000) {
                    const size_t n = std::min<size_t>(100'000, kSize - off);
                    // The last chunk carries the end-of-stream flag. The echo side finishes only
                    // after seeing it, and that is what lets read_to_end return.
                    auto w = co_await s->write({data.data() + off, n}, off + n == kSize);
                    CO_ASSERT(w, w.error().to_string());
                }
                written = true;
            },
            asio::detached);
        // 2 * kSize is only a ceiling on how much read_to_end accepts.
        auto echoed = co_await s->read_to_end(2 * kSize);
        CO_ASSERT(echoed, echoed.error().to_string());
        // The echo cannot finish before the final write has gone out, so written is already set by
        // now.
        EXPECT_TRUE(written);
        EXPECT_EQ(echoed->size(), kSize);
        EXPECT_TRUE(*echoed == data);

        auto acked = co_await s->wait_acked();
        EXPECT_TRUE(acked) << acked.error().to_string();
        const auto st = c->stats();
        EXPECT_GT(st.bytes_sent, kSize);
        EXPECT_GT(st.bytes_received, kSize);
        // kSize / 1500 is 5600, so the payload needs more packets than that.
        EXPECT_GT(st.packets_sent, kSize / 1500);
        EXPECT_GT(st.smoothed_rtt.count(), 0);
        EXPECT_GT(st.cwnd, 0u);
        c->close(0, "bye");
    }());
    ep->close(0, "");
}

TEST_F(Quic, IncomingUniStreamsWaitForTheLimit) {
    auto ep = start_server(io, pki().trusted);
    std::shared_ptr<Connection> server_conn;
    size_t opened = 0;
    // Six more than the client's default limit of 20, so after the limit is raised to 23, three
    // opens still wait until streams are read.
    constexpr size_t kStreams = 26;
    // Storing c in server_conn keeps a handle beyond the opener coroutine, which ends after its
    // last stream. The drop test below shows that releasing the last handle closes a connection.
    ep->set_connection_handler([&](std::shared_ptr<Connection> c) {
        server_conn = c;
        asio::co_spawn(
            io,
            [c, &opened]() -> asio::awaitable<void> {
                for (size_t i = 0; i < kStreams; ++i) {
                    auto s = co_await c->open_uni();
                    if (!s) co_return;
                    ++opened;
                    // Each stream carries its index as one byte, so the reader can check the order
                    // of arrival.
                    const uint8_t byte = static_cast<uint8_t>(i);
                    auto w = co_await (*s)->write({&byte, 1}, true);
                    if (!w) co_return;
                }
            },
            asio::detached);
    });
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(conn, conn.error().to_string());
        auto c = *conn;
        // The client allows 20 concurrent incoming streams; the server's 21st waits.
        for (int i = 0; i < 100 && opened < 20; ++i) co_await sleep_for(10ms);
        co_await sleep_for(200ms);
        EXPECT_EQ(opened, 20u);

        // Raising the limit lets exactly that many more through.
        c->set_max_incoming_uni_streams(23);
        for (int i = 0; i < 100 && opened < 23; ++i) co_await sleep_for(10ms);
        co_await sleep_for(200ms);
        EXPECT_EQ(opened, 23u);

        // Reading streams to the end frees their places.
        std::vector<uint8_t> seen;
        // Reading each stream to its end frees a place, which lets the last three opens finish
        // while this loop is still accepting.
        for (size_t i = 0; i < kStreams; ++i) {
            auto s = co_await c->accept_uni();
            CO_ASSERT(s, s.error().to_string());
            auto bytes = co_await (*s)->read_to_end(16);
            CO_ASSERT(bytes, bytes.error().to_string());
            CO_ASSERT(bytes->size() == 1, bytes->size());
            seen.push_back((*bytes)[0]);
        }
        EXPECT_EQ(opened, kStreams);
        // Streams are accepted in the order they were opened, so byte i sits at index i.
        for (size_t i = 0; i < kStreams; ++i) EXPECT_EQ(seen[i], i);
        c->close(0, "");
    }());
    ep->close(0, "");
}

TEST_F(Quic, OpeningWaitsForThePeersStreamLimit) {
    TransportConfig t;
    // The server allows only two client-opened bidirectional streams at a time.
    t.max_incoming_bidi_streams = 2;
    auto ep = start_server(io, pki().trusted, t);
    serve_echo(ep);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(conn, conn.error().to_string());
        auto c = *conn;
        auto ex = co_await asio::this_coro::executor;
        // Two streams are open; the third open waits until one of them ends.
        auto a = co_await c->open_bidi();
        auto b = co_await c->open_bidi();
        CO_ASSERT(a && b, "");
        // A byte on each stream makes both of them reach the server and count against its limit.
        const uint8_t x = 1;
        (void)co_await (*a)->write({&x, 1});
        (void)co_await (*b)->write({&x, 1});
        bool third_open = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                // This open has to wait for stream credit from the server; third_open turns true
                // only once it returns a stream.
                auto s = co_await c->open_bidi();
                third_open = s.has_value();
            },
            asio::detached);
        // After 200 ms with the limit reached and no stream ended, the third open should still be
        // waiting.
        co_await sleep_for(200ms);
        EXPECT_FALSE(third_open);
        (void)(*a)->finish();
        auto back = co_await (*a)->read_to_end(16);
        EXPECT_TRUE(back && back->size() == 1);
        // Polls for up to two seconds for the new credit to arrive.
        for (int i = 0; i < 200 && !third_open; ++i) co_await sleep_for(10ms);
        EXPECT_TRUE(third_open);
        c->close(0, "");
    }());
    ep->close(0, "");
}

TEST_F(Quic, DatagramsRoundTripUpToTheMaximumSize) {
    auto ep = start_server(io, pki().trusted);
    serve_echo(ep);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(conn, conn.error().to_string());
        auto c = *conn;
        const auto max = c->max_datagram_size();
        CO_ASSERT(max.has_value(), "no datagram size");
        EXPECT_GE(*max, 1100u);
        EXPECT_LT(*max, 1500u);
        // Covers the smallest datagram, a typical one, and the exact largest one.
        for (size_t size : {size_t{1}, size_t{100}, *max}) {
            std::vector<uint8_t> d(size);
            // The pattern depends on size, so an echo of an earlier datagram of a different size
            // cannot match.
            for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i ^ size);
            // Datagrams can be lost even on loopback; a few tries are enough.
            std::optional<std::vector<uint8_t>> back;
            for (int attempt = 0; attempt < 5 && !back; ++attempt) {
                auto sent = c->send_datagram(d);
                CO_ASSERT(sent, sent.error().to_string());
                auto ex = co_await asio::this_coro::executor;
                // If no reply comes within 500 ms, the guard closes the connection with code 1.
                // That ends the pending recv_datagram with an error instead of letting it wait
                // forever.
                asio::steady_timer guard(ex, 500ms);
                // c is captured by value, so the callback holds its own handle. A cancelled timer
                // reports an error code, and the callback then closes nothing.
                guard.async_wait([c](const std::error_code& ec) {
                    if (!ec) c->close(1, "datagram lost");
                });
                auto r = co_await c->recv_datagram();
                // Cancelling after the reply keeps the guard from closing a connection that
                // worked.
                guard.cancel();
                CO_ASSERT(r, "datagram of " << size << " bytes: " << r.error().to_string());
                back = std::move(*r);
            }
            CO_ASSERT(back.has_value(), "");
            EXPECT_EQ(*back, d) << size;
        }
        // One byte over the maximum is refused on the sending side with TooLarge.
        std::vector<uint8_t> too_big(*max + 1);
        auto refused = c->send_datagram(too_big);
        CO_ASSERT(!refused, "");
        EXPECT_EQ(refused.error().kind, DatagramError::Kind::TooLarge);
        c->close(0, "");
    }());
    ep->close(0, "");
}

TEST_F(Quic, DatagramsRefusedWhenThePeerTakesNone) {
    TransportConfig t;
    // A limit of zero tells the client that this peer takes no datagrams at all.
    t.max_datagram_frame_size = 0;
    auto ep = start_server(io, pki().trusted, t);
    serve_echo(ep);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(conn, conn.error().to_string());
        // The client already knows the peer's limit here, so the size is empty right after
        // connecting.
        EXPECT_FALSE((*conn)->max_datagram_size().has_value());
        const uint8_t x = 0;
        auto r = (*conn)->send_datagram({&x, 1});
        CO_ASSERT(!r, "");
        EXPECT_EQ(r.error().kind, DatagramError::Kind::UnsupportedByPeer);
        (*conn)->close(0, "");
    }());
    ep->close(0, "");
}

TEST_F(Quic, CloseCodeAndReasonReachThePeerAndWakeEveryWaiter) {
    struct Case {
        bool client_closes;
        uint64_t code;
        std::string reason;
    };
    // Runs both directions, each against a fresh server endpoint on the same io_context: first the
    // client closes with code 0, then the server closes with code 7.
    for (const auto& cs : {Case{true, 0, "bye"}, Case{false, 7, "going away"}}) {
        auto ep = start_server(io, pki().trusted);
        run(io, [&]() -> asio::awaitable<void> {
            auto conn = co_await connect_to(ep);
            CO_ASSERT(conn, conn.error().to_string());
            auto client = *conn;
            // No connection handler is set, so the server side comes from accept().
            auto accepted = co_await ep->accept();
            CO_ASSERT(accepted, accepted.error().to_string());
            auto server = *accepted;

            auto closer = cs.client_closes ? client : server;
            auto peer = cs.client_closes ? server : client;
            // Pending operations on the peer side that must all end.
            auto ex = co_await asio::this_coro::executor;
            // The peer opens a stream and sends a byte. Nothing is echoed back, so read_some below
            // waits on that stream.
            auto open = co_await peer->open_bidi();
            CO_ASSERT(open, "");
            const uint8_t x = 1;
            (void)co_await (*open)->write({&x, 1});
            int ended = 0;
            // count awaits one operation and adds to ended only if it failed. Four are started
            // below, one for each kind of wait.
            auto count = [&ended](auto aw) -> asio::awaitable<void> {
                auto r = co_await std::move(aw);
                if (!r) ++ended;
            };
            asio::co_spawn(ex, count(peer->accept_bidi()), asio::detached);
            asio::co_spawn(ex, count(peer->accept_uni()), asio::detached);
            asio::co_spawn(ex, count(peer->recv_datagram()), asio::detached);
            std::vector<uint8_t> buf(16);
            asio::co_spawn(ex, count((*open)->read_some(buf)), asio::detached);
            // The pause lets all four waiters suspend before the close arrives.
            co_await sleep_for(50ms);

            closer->close(cs.code, cs.reason);
            // The peer sees an application close that carries the closer's code and reason and is
            // marked remote.
            const auto seen = co_await peer->wait_closed();
            EXPECT_EQ(seen.kind, ConnectionError::Kind::ApplicationClosed);
            EXPECT_EQ(seen.code, cs.code);
            EXPECT_EQ(seen.reason, cs.reason);
            EXPECT_TRUE(seen.remote);
            // The closer sees its own close as LocallyClosed, with the same code and reason.
            const auto own = co_await closer->wait_closed();
            EXPECT_EQ(own.kind, ConnectionError::Kind::LocallyClosed);
            EXPECT_EQ(own.code, cs.code);
            EXPECT_EQ(own.reason, cs.reason);
            EXPECT_FALSE(own.remote);
            // Polls for up to half a second for all four waiters to end with errors.
            for (int i = 0; i < 50 && ended < 4; ++i) co_await sleep_for(10ms);
            EXPECT_EQ(ended, 4);
            // Later calls fail at once.
            auto late = co_await peer->open_uni();
            EXPECT_FALSE(late);
            auto w = co_await (*open)->write({&x, 1});
            CO_ASSERT(!w, "");
            EXPECT_EQ(w.error().kind, StreamError::Kind::ConnectionLost);
        }());
        ep->close(0, "");
    }
}

TEST_F(Quic, DroppingTheLastHandleClosesWithCodeZero) {
    auto ep = start_server(io, pki().trusted);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(conn, conn.error().to_string());
        auto accepted = co_await ep->accept();
        CO_ASSERT(accepted, "");
        conn = err(ConnectError::io({}));  // drops the client's only handle
        // The server side receives an application close with code 0 and an empty reason.
        const auto seen = co_await (*accepted)->wait_closed();
        EXPECT_EQ(seen.kind, ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(seen.code, 0u);
        EXPECT_EQ(seen.reason, "");
    }());
    ep->close(0, "");
}

TEST_F(Quic, IdleConnectionsTimeOut) {
    TransportConfig t;
    // The server side advertises a 300 ms idle timeout; the client below does the same.
    t.max_idle_timeout = 300ms;
    auto ep = start_server(io, pki().trusted, t);
    run(io, [&]() -> asio::awaitable<void> {
        ConnectSettings settings;
        // Starts from the client defaults and changes only the idle timeout.
        settings.transport = client_transport_config();
        settings.transport->max_idle_timeout = 300ms;
        auto conn = co_await connect_to(ep, {}, settings);
        CO_ASSERT(conn, conn.error().to_string());
        const auto start = Clock::now();
        // Nothing is sent after connecting, so this wait ends only through the idle timeout.
        const auto seen = co_await (*conn)->wait_closed();
        EXPECT_EQ(seen.to_string(), "timed out");
        // 250 ms leaves slack below the 300 ms setting.
        EXPECT_GE(Clock::now() - start, 250ms);
    }());
    ep->close(0, "");
}

TEST_F(Quic, StreamStopAndResetReachThePeer) {
    auto ep = start_server(io, pki().trusted);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(conn, conn.error().to_string());
        auto c = *conn;
        auto accepted = co_await ep->accept();
        CO_ASSERT(accepted, "");
        auto server = *accepted;
        std::vector<uint8_t> data(1000, 0x5a);
        std::vector<uint8_t> buf(4096);

        // Reset: the reader learns the code.
        auto r = co_await c->open_uni();
        CO_ASSERT(r, "");
        (void)co_await (*r)->write(data);
        auto incoming = co_await server->accept_uni();
        CO_ASSERT(incoming, "");
        // One read happens first, so the reset arrives on a stream that is already being read.
        auto got = co_await (*incoming)->read_some(buf);
        CO_ASSERT(got && *got > 0, "");
        CO_ASSERT((*r)->reset(9), "");
        // Starting at 1 enters the loop. Reads continue while they return data, up to ten times,
        // and the first failure must be the reset carrying code 9.
        Result<size_t, StreamError> after = size_t{1};
        for (int i = 0; i < 10 && after && *after > 0; ++i) after = co_await (*incoming)->read_some(buf);
        CO_ASSERT(!after, "");
        EXPECT_EQ(after.error().kind, StreamError::Kind::Reset);
        EXPECT_EQ(after.error().code, 9u);

        // Stop sending: the writer learns the code, and wait_acked ends with it.
        auto s = co_await c->open_uni();
        CO_ASSERT(s, "");
        (void)co_await (*s)->write(data);
        auto in2 = co_await server->accept_uni();
        CO_ASSERT(in2, "");
        // The reader stops the stream, and code 5 travels back to the writer.
        CO_ASSERT((*in2)->stop_sending(5), "");
        auto acked = co_await (*s)->wait_acked();
        CO_ASSERT(!acked, "");
        EXPECT_EQ(acked.error().kind, StreamError::Kind::Stopped);
        EXPECT_EQ(acked.error().code, 5u);
        // Once the stream is stopped, further writes fail the same way.
        auto w = co_await (*s)->write(data);
        CO_ASSERT(!w, "");
        EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped);

        // On a bidirectional stream the writer learns of the stop at once; the code
        // is known once the stream has ended in both directions.
        auto bidi = co_await c->open_bidi();
        CO_ASSERT(bidi, "");
        (void)co_await (*bidi)->write(data);
        auto in_bidi = co_await server->accept_bidi();
        CO_ASSERT(in_bidi, "");
        // The server stops the client's sending direction but still writes its own data and
        // finishes, so the reply can be read in full afterwards.
        CO_ASSERT((*in_bidi)->stop_sending(6), "");
        (void)co_await (*in_bidi)->write(data, true);
        auto stopped = co_await (*bidi)->wait_acked();
        CO_ASSERT(!stopped, "");
        EXPECT_EQ(stopped.error().kind, StreamError::Kind::Stopped);
        auto reply = co_await (*bidi)->read_to_end(4096);
        CO_ASSERT(reply, reply.error().to_string());
        EXPECT_EQ(*reply, data);
        Result<void, StreamError> later;
        // Retries every 10 ms for up to a second until the error carries code 6. Earlier writes
        // may fail as Stopped without the code.
        for (int i = 0; i < 100; ++i) {
            later = co_await (*bidi)->write(data);
            if (!later && later.error().code == 6) break;
            co_await sleep_for(10ms);
        }
        CO_ASSERT(!later, "");
        EXPECT_EQ(later.error().kind, StreamError::Kind::Stopped);
        EXPECT_EQ(later.error().code, 6u);

        // A finished stream is acknowledged once the peer has everything.
        auto f = co_await c->open_uni();
        CO_ASSERT(f, "");
        (void)co_await (*f)->write(data, true);
        // wait_acked succeeds before the server has even accepted this stream, so the
        // acknowledgement comes from the peer's receipt, not from reads by its application.
        auto ok = co_await (*f)->wait_acked();
        EXPECT_TRUE(ok) << ok.error().to_string();
        auto in3 = co_await server->accept_uni();
        CO_ASSERT(in3, "");
        auto all = co_await (*in3)->read_to_end(4096);
        CO_ASSERT(all, "");
        EXPECT_EQ(*all, data);

        // Directions that do not exist.
        auto wrong = co_await (*in3)->write(data);
        CO_ASSERT(!wrong, "");
        EXPECT_EQ(wrong.error().kind, StreamError::Kind::WrongDirection);
        auto wrong_read = co_await (*f)->read_some(buf);
        CO_ASSERT(!wrong_read, "");
        EXPECT_EQ(wrong_read.error().kind, StreamError::Kind::WrongDirection);
        c->close(0, "");
    }());
    ep->close(0, "");
}

// ---------------------------------------------------------------------------
// Connecting

TEST_F(Quic, ServerThatNeverAnswersTimesOut) {
    // Sockets that receive and never answer.
    udp::socket silent_a(io, loopback());
    // Neither address ever answers, so the attempts run until the overall time limit.
    udp::socket silent_b(io, loopback());
    run(io, [&]() -> asio::awaitable<void> {
        ConnectSettings settings;
        settings.time_limit = 400ms;
        settings.resolver = fixed_resolver({silent_a.local_endpoint(), silent_b.local_endpoint()});
        const auto start = Clock::now();
        // The fixed resolver ignores the host and port; server_name still goes into the handshake.
        auto conn = co_await quic_connect("silent.example", 1, "localhost", {}, settings);
        const auto took = Clock::now() - start;
        CO_ASSERT(!conn, "connected to nothing");
        EXPECT_EQ(conn.error().kind, ConnectError::Kind::QuicConnection);
        EXPECT_EQ(conn.error().to_string(), "timed out");
        // The failure comes only once the 400 ms limit has run out.
        EXPECT_GE(took, 400ms);
    }());
}

TEST_F(Quic, AttemptsStartInFamilyOrderFiftyMillisecondsApart) {
    // Three sockets on the IPv6 loopback and one on the IPv4 loopback, none of which answer, so
    // all four attempts can start before the 500 ms limit.
    udp::endpoint any6(asio::ip::make_address("::1"), 0);
    udp::socket v6a(io, any6), v6b(io, any6), v6c(io, any6);
    udp::socket v4(io, loopback());
    std::vector<std::pair<udp::endpoint, Clock::duration>> attempts;
    run(io, [&]() -> asio::awaitable<void> {
        ConnectSettings settings;
        settings.time_limit = 500ms;
        settings.resolver = fixed_resolver(
            {v6a.local_endpoint(), v6b.local_endpoint(), v6c.local_endpoint(), v4.local_endpoint()});
        const auto start = Clock::now();
        // on_attempt reports each attempt with its index, which must count up from zero in call
        // order. The elapsed time is kept for the checks below.
        settings.on_attempt = [&](size_t index, const udp::endpoint& a) {
            EXPECT_EQ(index, attempts.size());
            attempts.emplace_back(a, Clock::now() - start);
        };
        auto conn = co_await quic_connect("mixed.example", 1, "localhost", {}, settings);
        EXPECT_FALSE(conn);
    }());
    ASSERT_EQ(attempts.size(), 4u);
    // The IPv4 address, listed last, is tried first; the order among the IPv6 addresses is not
    // checked.
    EXPECT_TRUE(attempts[0].first.address().is_v4());
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(attempts[i].first.address().is_v6()) << i;
    // Attempt i starts no earlier than i × 50 ms after the start, so the fourth starts at 150 ms
    // or later.
    for (size_t i = 0; i < 4; ++i) EXPECT_GE(attempts[i].second, i * 50ms) << i;
}

TEST_F(Quic, FirstSuccessWinsAndLastFailureIsReported) {
    auto good = start_server(io, pki().trusted);
    auto wrong_alpn = start_server(io, pki().trusted, {}, {"not-h3"});
    auto untrusted = start_server(io, pki().self_signed);
    udp::socket silent(io, loopback());
    run(io, [&]() -> asio::awaitable<void> {
        // A silent address first: the second attempt, 50 ms later, wins.
        ConnectSettings settings;
        // The silent socket comes first. Its attempt is still waiting when the second attempt,
        // started 50 ms later, reaches the good server.
        settings.resolver = fixed_resolver({silent.local_endpoint(), good->local_endpoint()});
        auto conn = co_await quic_connect("two.example", 1, "localhost", {}, settings);
        CO_ASSERT(conn, conn.error().to_string());
        // The winning connection's remote endpoint shows which attempt won.
        EXPECT_EQ((*conn)->remote_endpoint(), good->local_endpoint());
        (*conn)->close(0, "");

        // Both fail: the later failure is the result.
        ConnectSettings failing;
        // With attempts 500 ms apart, the ALPN mismatch is tried first and the untrusted
        // certificate second. The certificate failure is therefore the later one, and its text is
        // expected.
        failing.attempt_interval = 500ms;
        failing.resolver = fixed_resolver({wrong_alpn->local_endpoint(), untrusted->local_endpoint()});
        auto failed = co_await quic_connect("bad.example", 1, "localhost", {}, failing);
        CO_ASSERT(!failed, "");
        EXPECT_EQ(failed.error().kind, ConnectError::Kind::TlsHandshake);
        EXPECT_NE(failed.error().to_string().find("invalid peer certificate"), std::string::npos)
            << failed.error().to_string();
    }());
    for (auto& ep : {good, wrong_alpn, untrusted}) ep->close(0, "");
}

TEST_F(Quic, BadNamesAndAddressesFailEarly) {
    run(io, [&]() -> asio::awaitable<void> {
        // The engine refuses to start: QuicConnect.
        struct Case {
            udp::endpoint address;
            std::string server_name;
            std::string text;
        };
        // The cases are an empty server name, a name containing a space, port 0, and the
        // unspecified IPv6 address; each expected text includes the offending value.
        const Case cases[] = {
            {loopback(4433), "", "invalid server name: "},
            {loopback(4433), "bad name", "invalid server name: bad name"},
            {loopback(0), "localhost", "invalid remote address: 127.0.0.1:0"},
            {udp::endpoint(asio::ip::address_v6::any(), 4433), "localhost", "invalid remote address: [::]:4433"},
        };
        for (const auto& cs : cases) {
            ConnectSettings settings;
            settings.resolver = fixed_resolver({cs.address});
            auto conn = co_await quic_connect("example.org", 4433, cs.server_name, {}, settings);
            CO_ASSERT(!conn, cs.text);
            EXPECT_EQ(conn.error().kind, ConnectError::Kind::QuicConnect) << cs.text;
            EXPECT_EQ(conn.error().to_string(), cs.text);
        }

        ConnectSettings settings;
        // This resolver fails. Its error code becomes an InvalidServerName error whose text is
        // that code's message.
        settings.resolver = [](std::string, uint16_t) -> asio::awaitable<ResolveResult> {
            co_return err(std::error_code(asio::error::host_not_found));
        };
        auto conn = co_await quic_connect("nowhere.example", 4433, "nowhere.example", {}, settings);
        CO_ASSERT(!conn, "");
        EXPECT_EQ(conn.error().kind, ConnectError::Kind::InvalidServerName);
        EXPECT_EQ(conn.error().to_string(), std::error_code(asio::error::host_not_found).message());

        // The system resolver knows the loopback names.
        auto resolved = co_await system_resolve("localhost", 4433);
        CO_ASSERT(resolved, resolved.error().message());
        bool has_loopback = false;
        // Requires only that some result is loopback on the requested port, since localhost may
        // resolve to IPv4, IPv6 or both.
        for (const auto& a : *resolved) has_loopback |= a.address().is_loopback() && a.port() == 4433;
        EXPECT_TRUE(has_loopback);
    }());
}

TEST_F(Quic, ServerAbortingWithAnAlertFailsTheHandshake) {
    // The server offers only not-h3 while the client asks for h3, so the handshake has no protocol
    // in common.
    auto ep = start_server(io, pki().trusted, {}, {"not-h3"});
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(!conn, "connected despite no common protocol");
        EXPECT_EQ(conn.error().kind, ConnectError::Kind::TlsHandshake);
        const std::string text = conn.error().to_string();
        const std::string prefix = "failed to secure connection because ";
        // rfind at position 0 tests for a prefix; the size check makes sure a reason follows it.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), prefix.size());
    }());
    ep->close(0, "");
}

TEST_F(Quic, CertificatePolicies) {
    struct Case {
        const char* what;
        const PemFiles* files;
        ConnectOptions options;
        std::string server_name;
        bool connects;
        std::string failure_part;  // expected in the failure text
    };
    const auto& p = pki();
    // The option pairs follow the case labels: {false, true} ignores names only, and a pair with
    // true first accepts any certificate.
    const Case cases[] = {
        {"trusted", &p.trusted, {}, "localhost", true, ""},
        {"trusted by address", &p.trusted, {}, "127.0.0.1", true, ""},
        {"self-signed", &p.self_signed, {}, "localhost", false, "issuer is unknown"},
        {"other name", &p.other_name, {}, "localhost", false, "not valid for 'localhost'"},
        {"trusted, wrong name asked", &p.trusted, {}, "example.org", false, "not valid for 'example.org'"},
        // A wrong name is forgiven, an unknown issuer is not.
        {"other name, names ignored", &p.other_name, {false, true}, "localhost", true, ""},
        {"self-signed, names ignored", &p.self_signed, {false, true}, "localhost", false, "issuer is unknown"},
        // Anything goes.
        {"self-signed, no checks", &p.self_signed, {true, false}, "localhost", true, ""},
        {"other name, no checks", &p.other_name, {true, true}, "localhost", true, ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        // Each case gets its own server endpoint, which is closed after the case.
        auto ep = start_server(io, *cs.files);
        run(io, [&]() -> asio::awaitable<void> {
            auto conn = co_await connect_to(ep, cs.options, {}, cs.server_name);
            EXPECT_EQ(conn.has_value(), cs.connects) << (conn ? std::string("connected") : conn.error().to_string());
            if (conn) {
                (*conn)->close(0, "");
                co_return;
            }
            EXPECT_EQ(conn.error().kind, ConnectError::Kind::TlsHandshake);
            const auto text = conn.error().to_string();
            // Every refusal, whether for the issuer or the name, shares this prefix, followed by
            // the case-specific text.
            EXPECT_EQ(text.rfind("failed to secure connection because invalid peer certificate: ", 0), 0u) << text;
            EXPECT_NE(text.find(cs.failure_part), std::string::npos) << text;
        }());
        ep->close(0, "");
    }
}

TEST_F(Quic, ServerSeesTheClientsCertificateRefusal) {
    // The client refuses the self-signed certificate. No handler is set and accept() is never
    // called.
    auto ep = start_server(io, pki().self_signed);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(!conn, "");
        // The refused server connection ends without being handed out.
        for (int i = 0; i < 100 && ep->connection_count() > 0; ++i) co_await sleep_for(50ms);
        EXPECT_EQ(ep->connection_count(), 0u);
    }());
    ep->close(0, "");
}

TEST_F(Quic, HandshakeSecretsNeverReachAKeyLog) {
    // GnuTLS reads SSLKEYLOGFILE once per process, at its first handshake: run the
    // handshake in a fresh process that has it set from the start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 2 if it could not connect, 3 if the key log file exists and is not
    // empty, and 0 otherwise; only 0 passes.
    EXPECT_EXIT(
        {
            const auto keylog = (pki().dir / "keys.log").string();
            ::unlink(keylog.c_str());
            ::setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
            asio::io_context child_io;
            auto ep = start_server(child_io, pki().trusted);
            bool connected = false;
            run(child_io, [&]() -> asio::awaitable<void> {
                auto c = co_await connect_to(ep);
                connected = c.has_value();
                if (c) (*c)->close(0, "");
            }());
            std::exit(!connected ? 2 : fs::exists(keylog) && fs::file_size(keylog) > 0 ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// The next datagram on `s`, or nothing after `wait`.
asio::awaitable<std::optional<std::vector<uint8_t>>> receive_within(udp::socket& s, std::chrono::milliseconds wait) {
    // Once wait has passed, the alarm cancels the socket, which ends the pending receive with an
    // error. A cancelled alarm does nothing.
    asio::steady_timer alarm(s.get_executor(), wait);
    alarm.async_wait([&s](const std::error_code& ec) {
        if (!ec) s.cancel();
    });
    std::vector<uint8_t> buf(2048);
    udp::endpoint from;
    std::error_code ec;
    // redirect_error puts a failure into ec instead of throwing, so a timeout becomes an empty
    // result.
    const size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    // Cancelling the alarm here keeps it from firing after a datagram has already arrived.
    alarm.cancel();
    if (ec) co_return std::nullopt;
    // Trims the buffer to the received length.
    buf.resize(n);
    co_return buf;
}

}  // namespace

TEST_F(Quic, UnknownVersionsAndConnectionsGetMinimalAnswers) {
    auto ep = start_server(io, pki().trusted);
    udp::socket raw(io, loopback());
    run(io, [&]() -> asio::awaitable<void> {
        const auto server = ep->local_endpoint();

        // A client Initial of a version we do not speak: version negotiation
        // offering QUIC v1, with the connection ids swapped.
        std::vector<uint8_t> initial(1200, 0);
        // 0xc0 sets the long-header and fixed bits of a QUIC first byte. The 1200 bytes of padding
        // meet QUIC's minimum size for a client's first datagram.
        initial[0] = 0xc0;
        const uint8_t unknown_version[] = {0x1a, 0x2a, 0x3a, 0x4a};
        std::copy(std::begin(unknown_version), std::end(unknown_version), initial.begin() + 1);
        // The destination id is 8 bytes, stored at 6..13; the source id length goes at 14 and its
        // 4 bytes at 15..18.
        initial[5] = 8;
        for (int i = 0; i < 8; ++i) initial[6 + i] = static_cast<uint8_t>(0xd0 + i);   // dcid
        initial[14] = 4;
        for (int i = 0; i < 4; ++i) initial[15 + i] = static_cast<uint8_t>(0x50 + i);  // scid
        raw.send_to(asio::buffer(initial), server);
        auto vn = co_await receive_within(raw, 1000ms);
        CO_ASSERT(vn.has_value(), "no version negotiation");
        // 23 bytes is the smallest answer with one version: the first byte, a 4-byte version, a
        // length and the 4-byte destination id, a length and the 8-byte source id, and 4 bytes for
        // the offered version.
        CO_ASSERT(vn->size() >= 7 + 4 + 8 + 4, vn->size());
        // A version negotiation packet has the high bit set and version zero.
        EXPECT_NE((*vn)[0] & 0x80, 0);
        EXPECT_EQ(std::vector<uint8_t>(vn->begin() + 1, vn->begin() + 5), (std::vector<uint8_t>{0, 0, 0, 0}));
        EXPECT_EQ((*vn)[5], 4);  // their dcid is our scid
        EXPECT_EQ((*vn)[6], 0x50);
        bool offers_v1 = false;
        // The offered versions start after the swapped ids, at 5 + 1 + 4 + 1 + 8 = 19. Each 4-byte
        // entry is compared with version 1.
        for (size_t off = 5 + 1 + 4 + 1 + 8; off + 4 <= vn->size(); off += 4) {
            offers_v1 |= (*vn)[off] == 0 && (*vn)[off + 1] == 0 && (*vn)[off + 2] == 0 && (*vn)[off + 3] == 1;
        }
        EXPECT_TRUE(offers_v1);

        // A short-header packet for a connection the server does not know: a
        // stateless reset, smaller than what triggered it.
        std::vector<uint8_t> stray(100, 0x33);
        // 0x41 has the high bit clear and the fixed bit set, so the server reads it as a
        // short-header packet for a connection it does not know.
        stray[0] = 0x41;
        raw.send_to(asio::buffer(stray), server);
        auto reset = co_await receive_within(raw, 1000ms);
        CO_ASSERT(reset.has_value(), "no stateless reset");
        // The reset must be smaller than the 100-byte trigger, at least 21 bytes long, and start
        // with the bits 01 like a short header.
        EXPECT_LT(reset->size(), stray.size());
        EXPECT_GE(reset->size(), 21u);
        EXPECT_EQ((*reset)[0] & 0xc0, 0x40);

        // Too small to answer without risking a loop: silence.
        std::vector<uint8_t> tiny(20, 0x33);
        // A 20-byte trigger leaves no size that is both below it and at least 21 bytes, so no
        // reset can be sent.
        tiny[0] = 0x41;
        raw.send_to(asio::buffer(tiny), server);
        auto nothing = co_await receive_within(raw, 200ms);
        EXPECT_FALSE(nothing.has_value());
    }());
    ep->close(0, "");
}

TEST_F(Quic, DroppedStreamsFinishTheirSendingAndStopTheirReceiving) {
    auto ep = start_server(io, pki().trusted);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(conn, conn.error().to_string());
        auto c = *conn;
        auto accepted = co_await ep->accept();
        CO_ASSERT(accepted, "");
        auto server = *accepted;
        const std::vector<uint8_t> abc{'a', 'b', 'c'};

        // Dropped after writing: the peer reads everything and then the end.
        {
            // The stream goes out of scope at the end of the block, after one write and without
            // finish.
            auto s = co_await c->open_uni();
            CO_ASSERT(s, "");
            (void)co_await (*s)->write(abc);
        }
        auto in = co_await server->accept_uni();
        CO_ASSERT(in, "");
        // read_to_end succeeding shows that the dropped stream was finished rather than reset.
        auto all = co_await (*in)->read_to_end(16);
        CO_ASSERT(all, all.error().to_string());
        EXPECT_EQ(*all, abc);

        // Dropped without reading: the writer is stopped with code 0.
        auto out = co_await server->open_uni();
        CO_ASSERT(out, "");
        (void)co_await (*out)->write(abc);
        {
            // The accepted stream is dropped at the end of the block without any read.
            auto unread = co_await c->accept_uni();
            CO_ASSERT(unread, "");
        }
        // Dropping an unread receiving stream stops the sender with code 0, which ends wait_acked
        // on the server side.
        auto acked = co_await (*out)->wait_acked();
        CO_ASSERT(!acked, "");
        EXPECT_EQ(acked.error().kind, StreamError::Kind::Stopped);
        EXPECT_EQ(acked.error().code, 0u);
        c->close(0, "");
    }());
    ep->close(0, "");
}

TEST_F(Quic, ClosingDuringTransfersEndsEveryOperation) {
    auto ep = start_server(io, pki().trusted);
    serve_echo(ep);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_to(ep);
        CO_ASSERT(conn, conn.error().to_string());
        auto c = *conn;
        auto ex = co_await asio::this_coro::executor;
        // Sixteen streams plus one datagram sender, so finished has to reach 17.
        constexpr int kStreams = 16;
        int finished = 0;
        for (int i = 0; i < kStreams; ++i) {
            asio::co_spawn(
                ex,
                [&, c]() -> asio::awaitable<void> {
                    auto s = co_await c->open_bidi();
                    if (s) {
                        // Up to 100 writes of 50 000 bytes, 5 000 000 bytes per stream. The first
                        // failed write, such as one after the close, ends the loop.
                        std::vector<uint8_t> chunk(50'000, 0x11);
                        // A separate reader drains the echo so the replies do not fill the
                        // stream's window. Its 1 GiB limit is far above the 5 000 000 bytes a
                        // stream can carry.
                        asio::co_spawn(
                            ex,
                            [s = *s]() -> asio::awaitable<void> { (void)co_await s->read_to_end(1 << 30); },
                            asio::detached);
                        for (int k = 0; k < 100; ++k) {
                            if (!co_await (*s)->write(chunk)) break;
                        }
                    }
                    // Counts every coroutine, whether or not its stream opened.
                    ++finished;
                },
                asio::detached);
        }
        asio::co_spawn(
            ex,
            [&, c]() -> asio::awaitable<void> {
                std::vector<uint8_t> d(100, 0x22);
                // Stops after 100 000 datagrams or once the connection reports closed.
                for (int k = 0; k < 100'000 && !c->is_closed(); ++k) {
                    (void)c->send_datagram(d);
                    // send_datagram is not awaited, so without a pause every 100 sends this loop
                    // would hold the executor until it finished.
                    if (k % 100 == 0) co_await sleep_for(1ms);
                }
                ++finished;
            },
            asio::detached);
        co_await sleep_for(50ms);
        // Closes with code 3 after 50 ms; every pending write, read and send then has to end.
        c->close(3, "enough");
        // Polls for up to two seconds for all 17 coroutines to finish.
        for (int i = 0; i < 200 && finished < kStreams + 1; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(finished, kStreams + 1);
        // The close reason still carries the code passed to close, even with transfers under way.
        const auto why = co_await c->wait_closed();
        EXPECT_EQ(why.code, 3u);
    }());
    ep->close(0, "");
}
