// Datagram throughput of the QUIC glue (client to server over loopback, both on one
// io_context thread, including encryption, packetisation and the receiving side)
// against bare UDP sendto/recvfrom on loopback, in the same run.
//
// Read the two "items_per_second" figures as a ratio for one payload size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/quic/cert.hpp"
#include "common/quic/connect.hpp"
#include "common/quic/connection.hpp"
#include "common/quic/server.hpp"

using namespace vorn::quic;
using namespace std::chrono_literals;

namespace {

// Number of datagrams sent per timed iteration in both benchmarks. Each iteration waits for its
// whole batch, so the per-item figures cover both sending and delivery.
constexpr size_t kBatch = 64;

// A client connected to a server that counts the datagrams it receives.
struct Loopback {
    asio::io_context io;
    std::filesystem::path dir;
    std::shared_ptr<ServerEndpoint> server;
    std::shared_ptr<Connection> client;
    // Incremented once per datagram by the server-side receive coroutine, which runs on io; the
    // benchmark reads it between its own io.run_one_for calls on the same thread.
    uint64_t received = 0;

    Loopback() {
        // The process id in the directory name keeps concurrent runs of this binary from sharing
        // certificate files.
        dir = std::filesystem::temp_directory_path() / ("vorn_bench_quic_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto files = write_default_certificates(dir.string());
        if (!files) throw std::runtime_error(files.error().to_string());
        ServerConfig cfg;
        cfg.cert_file = files->cert_file;
        cfg.key_file = files->key_file;
        // Port 0 lets the system choose a free port; the client later reads the actual port from
        // local_endpoint.
        auto ep = ServerEndpoint::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, cfg);
        if (!ep) throw std::runtime_error(ep.error().to_string());
        server = *ep;
        // Each accepted connection gets a coroutine that awaits datagrams and counts each one,
        // ending when recv_datagram yields an empty result.
        server->set_connection_handler([this](std::shared_ptr<Connection> c) {
            asio::co_spawn(
                io,
                [this, c]() -> asio::awaitable<void> {
                    for (;;) {
                        auto d = co_await c->recv_datagram();
                        if (!d) co_return;
                        ++received;
                    }
                },
                asio::detached);
        });
        ConnectOptions options;
        options.allow_invalid_certificates = true;  // the benchmark is not about trust
        // Set when the connect coroutine finishes, whether the connect succeeded or not.
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto c = co_await quic_connect("127.0.0.1", server->local_endpoint().port(), "localhost", options);
                if (c) client = *c;
                done = true;
            },
            asio::detached);
        // Runs one handler at a time until the connect finishes. run_one_for returns 0 when
        // nothing ran within 10 s, which also ends the loop, leaving client empty.
        while (!done && io.run_one_for(10s) > 0) {
        }
        if (!client) throw std::runtime_error("connect failed");
    }

    // Closes both ends, then lets pending handlers run for up to 50 ms before io is destroyed. The
    // certificate directory is removed with errors ignored.
    ~Loopback() {
        client->close(0, "");
        server->close(0, "");
        client.reset();
        io.run_for(50ms);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_QuicDatagrams(benchmark::State& state) {
    // Each benchmark run builds a fresh connection outside the timed loop, so the handshake is not
    // part of the measured figures.
    Loopback lb;
    const size_t size = static_cast<size_t>(state.range(0));
    const auto max = lb.client->max_datagram_size();
    // An absent limit counts as too small; for example, the 1000-byte run is skipped on a
    // connection that reports 900.
    if (!max || *max < size) {
        state.SkipWithError("datagram size above the connection's limit");
        return;
    }
    std::vector<uint8_t> payload(size, 0x42);
    uint64_t sent = 0;
    uint64_t refused = 0;
    // Per iteration, the batch is sent, then io is driven until received catches up with sent or
    // 200 ms pass, so each lost datagram can add up to 200 ms of timed waiting.
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            // A refused send is only counted and never awaited, so the drain loop waits for
            // accepted datagrams only.
            if (lb.client->send_datagram(payload)) {
                ++sent;
            } else {
                ++refused;
            }
        }
        // Drive both sides until the batch has arrived (or is given up as lost).
        const auto give_up = std::chrono::steady_clock::now() + 200ms;
        while (lb.received < sent && std::chrono::steady_clock::now() < give_up) lb.io.run_one_for(10ms);
    }
    // Items are datagrams that arrived, not those sent, so losses lower items_per_second.
    state.SetItemsProcessed(static_cast<int64_t>(lb.received));
    state.SetBytesProcessed(static_cast<int64_t>(lb.received * size));
    // The share of accepted sends that arrived; for example, 6390 of 6400 gives 0.998, and the
    // value is 0 when no send was accepted.
    state.counters["delivered"] = sent ? static_cast<double>(lb.received) / static_cast<double>(sent) : 0.0;
    state.counters["refused"] = static_cast<double>(refused);
}

void BM_RawUdpDatagrams(benchmark::State& state) {
    asio::io_context io;
    const asio::ip::udp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::udp::socket rx(io, local);
    asio::ip::udp::socket tx(io, local);
    const auto to = rx.local_endpoint();
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> payload(size, 0x42);
    std::vector<uint8_t> buf(65536);
    uint64_t received = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) tx.send_to(asio::buffer(payload), to);
        // The receives block with no timeout, so the loop finishes only when every sent datagram
        // arrives.
        for (size_t i = 0; i < kBatch; ++i) {
            asio::ip::udp::endpoint from;
            rx.receive_from(asio::buffer(buf), from);
            ++received;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(received));
    state.SetBytesProcessed(static_cast<int64_t>(received * size));
}

}  // namespace

// Both benchmarks run at 160-byte and 1000-byte payloads; state.range(0) selects the size.
BENCHMARK(BM_QuicDatagrams)->Arg(160)->Arg(1000);
BENCHMARK(BM_RawUdpDatagrams)->Arg(160)->Arg(1000);
