// vorn-server: the room server, listening for room connections until SIGINT or
// SIGTERM. See cli.hpp for its command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "common/log.hpp"
#include "common/quic/connect.hpp"
#include "common/quic/tls.hpp"
#include "server/cli.hpp"
#include "server/room_handler.hpp"
#include "server/server.hpp"
#include "server/state.hpp"

namespace {

using namespace vorn;
using namespace vorn::server;

// Connections get this long to go away after the shutdown signal.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

void set_log_level(const std::optional<std::string>& level) {
    std::string name;
    if (level) {
        name = *level;
    } else if (const char* env = std::getenv("VORN_LOG"); env && *env) {
        return;  // the logger took it already
    } else {
        name = "info";
    }
    if (name == "warning") name = "warn";
    log().set_level(spdlog::level::from_str(name));
}

// Stops `io` once the closed server's connections are gone, or after the grace period.
asio::awaitable<void> stop_when_connections_gone(asio::io_context& io, std::shared_ptr<RoomServer> server) {
    const bool gone = co_await server->wait_connections_gone(kShutdownGrace);
    if (!gone) VORN_WARN("{} connections still open at exit", server->connection_count());
    io.stop();
}

int run(const CliOptions& options) {
    set_log_level(options.log_level);

    std::string cert_file;
    std::string key_file;
    std::optional<std::string> ca_file;
    if (options.cert_file) {
        cert_file = *options.cert_file;
        key_file = *options.key_file;
    } else {
        std::string dir;
        if (options.state_dir) {
            dir = *options.state_dir;
        } else {
            auto d = default_state_dir();
            if (!d) {
                std::cerr << "vorn-server: " << d.error().to_string() << "\n";
                return 1;
            }
            dir = *d;
        }
        auto certs = ensure_local_certificates(dir);
        if (!certs) {
            std::cerr << "vorn-server: " << certs.error().to_string() << "\n";
            return 1;
        }
        cert_file = certs->cert_file;
        key_file = certs->key_file;
        ca_file = certs->ca_file;
    }
    auto tls = quic::TlsServerConfig::from_pem_files(cert_file, key_file, {"h3"});
    if (!tls) {
        std::cerr << "vorn-server: cannot load the certificate '" << cert_file << "': " << tls.error().to_string()
                  << "\n";
        return 1;
    }

    asio::io_context io;
    auto server = RoomServer::start(io.get_executor(), options.listen, *tls, std::make_shared<EchoRoomHandler>());
    if (!server) {
        std::cerr << "vorn-server: " << server.error().to_string() << "\n";
        return 1;
    }
    for (const auto& endpoint : (*server)->local_endpoints())
        std::cout << "room server listening on " << quic::endpoint_text(endpoint) << "\n";
    if (ca_file) std::cout << "trust the local CA with SSL_CERT_FILE=" << *ca_file << "\n";
    std::cout.flush();

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io, srv = *server](const std::error_code& ec, int signal) {
        if (ec) return;
        VORN_INFO("shutting down on signal {}", signal);
        srv->close();
        asio::co_spawn(io, stop_when_connections_gone(io, srv), asio::detached);
    });
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parse_command_line(args);
    if (!options) {
        std::cerr << "vorn-server: " << options.error().to_string() << "\n" << usage_text();
        return 2;
    }
    if (options->help) {
        std::cout << usage_text();
        return 0;
    }
    return run(*options);
}
