// Room sessions on loopback against the reference server's transport (echo handler):
//   BM_OpenSession     time from open_session to an established session (the
//                      median over the repetitions is the figure to quote);
//   BM_DatagramEcho    round trip of one datagram through the server's echo;
//   BM_UdpEcho         the same round trip over bare UDP sockets, measured in the
//                      same run, so the two read as a ratio.
// The server runs on a thread of its own; the client runs on the pool's runtime, as
// in production. Certificates come from a fresh local CA trusted through
// SSL_CERT_FILE, so full verification is part of the measured connect.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client_lib/connection_pool/pool.hpp"
#include "common/h3/varint.hpp"
#include "common/quic/cert.hpp"
#include "common/quic/tls.hpp"
#include "server/room_handler.hpp"
#include "server/server.hpp"

using namespace vorn;
using namespace std::chrono_literals;

namespace {

// The reference server with its echo handler, on a thread of its own.
struct EchoServer {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::filesystem::path dir;
    std::shared_ptr<server::RoomServer> server;
    Uri uri;

    EchoServer() {
        dir = std::filesystem::temp_directory_path() / ("vorn_bench_session_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto files = quic::write_default_certificates(dir.string());
        if (!files) throw std::runtime_error(files.error().to_string());
        ::setenv("SSL_CERT_FILE", files->ca_file.c_str(), 1);
        auto tls = quic::TlsServerConfig::from_pem_files(files->cert_file, files->key_file, {"h3"});
        if (!tls) throw std::runtime_error(tls.error().to_string());
        auto s = server::RoomServer::start(io.get_executor(), {{asio::ip::make_address("127.0.0.1"), 0}}, *tls,
                                           std::make_shared<server::EchoRoomHandler>());
        if (!s) throw std::runtime_error(s.error().to_string());
        server = *s;
        auto u = Uri::parse("https://localhost:" + std::to_string(server->local_endpoints().at(0).port()) + "/bench");
        if (!u) throw std::runtime_error(u.error().to_string());
        uri = *u;
        work.emplace(asio::make_work_guard(io));
        thread = std::thread([this] { io.run(); });
    }

    ~EchoServer() {
        asio::post(io, [this] { server->close(); });
        work.reset();
        io.stop();
        thread.join();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

EchoServer& echo_server() {
    static EchoServer s;
    return s;
}

HelloRoom bench_hello() {
    HelloRoom h;
    h.token = "bench";
    return h;
}

void BM_OpenSession(benchmark::State& state) {
    auto& srv = echo_server();
    auto pool = ConnectionPool::create();
    if (!pool) {
        state.SkipWithError("no pool");
        return;
    }
    for (auto _ : state) {
        auto done = asio::co_spawn(
            (*pool)->executor(),
            [&]() -> asio::awaitable<bool> {
                auto s = co_await (*pool)->open_session(srv.uri, bench_hello(), quic::ConnectOptions{});
                if (!s) co_return false;
                s->writer->connection()->close(0, "done");
                co_return true;
            },
            asio::use_future);
        if (!done.get()) {
            state.SkipWithError("open_session failed");
            break;
        }
    }
    (*pool)->shutdown();
}

void BM_DatagramEcho(benchmark::State& state) {
    auto& srv = echo_server();
    auto pool = ConnectionPool::create();
    if (!pool) {
        state.SkipWithError("no pool");
        return;
    }
    const auto ex = (*pool)->executor();
    std::optional<Session> session;
    auto opened = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<bool> {
            auto s = co_await (*pool)->open_session(srv.uri, bench_hello(), quic::ConnectOptions{});
            if (!s) co_return false;
            session = std::move(*s);
            co_return true;
        },
        asio::use_future);
    if (!opened.get()) {
        state.SkipWithError("open_session failed");
        return;
    }
    std::vector<uint8_t> payload;
    (void)h3::encode_varint(session->writer->session_id(), payload);
    payload.resize(160, 0x42);  // one voice packet
    uint64_t lost = 0;
    for (auto _ : state) {
        auto rtt = asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<bool> {
                if (!session->writer->connection()->send_datagram(payload)) co_return false;
                for (;;) {
                    auto e = co_await session->reader->next();
                    if (!e) co_return false;
                    if (std::holds_alternative<WebTransportEvent::Datagram>(e->v)) co_return true;
                }
            },
            asio::use_future);
        if (rtt.wait_for(1s) != std::future_status::ready || !rtt.get()) {
            ++lost;
            state.SkipWithError("a datagram did not come back");
            break;
        }
    }
    state.counters["lost"] = static_cast<double>(lost);
    (*pool)->runtime().run_and_wait([&] { session.reset(); }, 1000ms);
    (*pool)->shutdown();
}

void BM_UdpEcho(benchmark::State& state) {
    // An echo thread on one socket, the measuring side on another.
    asio::io_context io;
    const asio::ip::udp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::udp::socket echo(io, local);
    asio::ip::udp::socket client(io, local);
    const auto to = echo.local_endpoint();
    std::thread echoer([&] {
        std::vector<uint8_t> buf(2048);
        for (;;) {
            asio::ip::udp::endpoint from;
            std::error_code ec;
            const size_t n = echo.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec || n == 0) return;
            echo.send_to(asio::buffer(buf.data(), n), from, 0, ec);
        }
    });
    std::vector<uint8_t> payload(160, 0x42);
    std::vector<uint8_t> buf(2048);
    for (auto _ : state) {
        client.send_to(asio::buffer(payload), to);
        asio::ip::udp::endpoint from;
        client.receive_from(asio::buffer(buf), from);
    }
    // An empty datagram ends the echo thread.
    client.send_to(asio::buffer(payload.data(), 0), to);
    echoer.join();
}

}  // namespace

BENCHMARK(BM_OpenSession)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DatagramEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UdpEcho)->Unit(benchmark::kMicrosecond);
