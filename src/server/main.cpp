// vorn-server: the room server and its token gateway, serving until SIGINT or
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
#include "server/gateway.hpp"
#include "server/room_handler.hpp"
#include "server/rooms.hpp"
#include "server/server.hpp"
#include "server/state.hpp"

namespace {

using namespace vorn;
using namespace vorn::server;

// Connections get this long to go away after the shutdown signal.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

// The command-line level wins; without it, a non-empty VORN_LOG leaves the level as the logger
// already set it; with neither, the level is "info".
void set_log_level(const std::optional<std::string>& level) {
    std::string name;
    if (level) {
        name = *level;
    } else if (const char* env = std::getenv("VORN_LOG"); env && *env) {
        return;  // the logger took it already
    } else {
        name = "info";
    }
    // The name "warning" is turned into "warn" before spdlog parses it.
    if (name == "warning") name = "warn";
    log().set_level(spdlog::level::from_str(name));
}

// Stops `io` once the closed server's connections are gone, or after the grace period.
asio::awaitable<void> stop_when_connections_gone(asio::io_context& io, std::shared_ptr<RoomServer> server) {
    // Resolves to false when the grace period ran out with connections still open; either way the
    // io_context is stopped afterwards.
    const bool gone = co_await server->wait_connections_gone(kShutdownGrace);
    if (!gone) VORN_WARN("{} connections still open at exit", server->connection_count());
    // Stopping the io_context makes io.run() in run() return, so the process exits with status 0.
    io.stop();
}

std::string https_url(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "https://" + host + ":" + std::to_string(endpoint.port());
}

// Prints the message on stderr and returns exit status 1, so callers can write "return fail(...)".
int fail(const std::string& text) {
    std::cerr << "vorn-server: " << text << "\n";
    return 1;
}

int run(const CliOptions& options) {
    set_log_level(options.log_level);

    std::optional<std::string> dir_cache;
    // Resolves the state directory only when a caller asks for it and caches a success; an error
    // is not cached, so a later call tries default_state_dir() again.
    const auto state_dir = [&]() -> Result<std::string, StateError> {
        if (dir_cache) return *dir_cache;
        if (options.state_dir) return *(dir_cache = *options.state_dir);
        auto d = default_state_dir();
        if (!d) return err(std::move(d).error());
        return *(dir_cache = *d);
    };

    std::string cert_file;
    std::string key_file;
    std::optional<std::string> ca_file;
    // Given a certificate on the command line, its key file is taken from the options too;
    // otherwise certificates are made or reused in the state directory, and a local CA file comes
    // with them.
    if (options.cert_file) {
        cert_file = *options.cert_file;
        key_file = *options.key_file;
    } else {
        auto dir = state_dir();
        if (!dir) return fail(dir.error().to_string());
        auto certs = ensure_local_certificates(*dir);
        if (!certs) return fail(certs.error().to_string());
        cert_file = certs->cert_file;
        key_file = certs->key_file;
        ca_file = certs->ca_file;
    }
    // The same PEM files serve the room server's QUIC TLS (ALPN "h3") and, below, the gateway's
    // HTTPS.
    auto tls = quic::TlsServerConfig::from_pem_files(cert_file, key_file, {"h3"});
    if (!tls) return fail("cannot load the certificate '" + cert_file + "': " + tls.error().to_string());

    // The access key comes from the key file option, the environment variable or the state
    // directory, which load_access_key may resolve through the lazy lambda.
    auto access_key = load_access_key(options.access_key_file, std::getenv(kAccessKeyEnv), state_dir);
    if (!access_key) return fail(access_key.error().to_string());

    asio::io_context io;
    RoomsConfig rooms;
    // The room server and the gateway share this key: the gateway signs room tokens with it, and
    // RoomsHandler trusts its own signing key, so those tokens verify at the hello.
    rooms.signing_key = access_key->key;
    if (options.max_peers) rooms.limits.max_peers_per_room = *options.max_peers;
    if (options.max_message_bytes) rooms.limits.max_message_bytes = *options.max_message_bytes;
    std::shared_ptr<RoomHandler> handler;
    // The echo option replaces room semantics with EchoRoomHandler; the rooms configuration is
    // then unused.
    if (options.echo)
        handler = std::make_shared<EchoRoomHandler>();
    else
        handler = std::make_shared<RoomsHandler>(rooms);
    auto server = RoomServer::start(io.get_executor(), options.listen, *tls, handler);
    if (!server) return fail(server.error().to_string());
    const auto endpoints = (*server)->local_endpoints();

    GatewayConfig gateway_config;
    gateway_config.signing_key = access_key->key;
    if (options.room_token_lifetime)
        gateway_config.room_token_lifetime = std::chrono::seconds(*options.room_token_lifetime);
    // The address written into room tokens comes from the option or, failing that, from the first
    // local endpoint of the room server.
    gateway_config.room_server_address = room_server_address(options.room_address, endpoints.at(0));
    auto gateway =
        GatewayServer::start(io.get_executor(), options.gateway_listen, cert_file, key_file, gateway_config);
    if (!gateway) return fail(gateway.error().to_string());

    for (const auto& endpoint : endpoints)
        std::cout << "room server listening on " << quic::endpoint_text(endpoint) << "\n";
    if (ca_file) std::cout << "trust the local CA with SSL_CERT_FILE=" << *ca_file << "\n";
    std::cout << "gateway listening on " << https_url((*gateway)->local_endpoint()) << "\n";
    const auto& key = *access_key->key;
    if (access_key->file)
        std::cout << "access key file: " << *access_key->file << "\n";
    else
        std::cout << "access key from " << kAccessKeyEnv << "\n";
    std::cout << "access key id: " << key.key_id
              << " (public key: " << public_key_text(key.signing_key.key_pair.public_key()) << ")\n";
    if (access_key->file)
        std::cout << "sign client tokens in Python with VornTokenGenerator.from_access_key(open('"
                  << *access_key->file << "').read().strip())\n";
    // Flushed before io.run() blocks, so whoever reads standard output sees these lines right
    // away.
    std::cout.flush();

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler holds shared pointers to both servers, keeping them alive until the signal
    // arrives; a set error code means the wait was cancelled, and nothing is done then.
    signals.async_wait([&io, srv = *server, gw = *gateway](const std::error_code& ec, int signal) {
        if (ec) return;
        VORN_INFO("shutting down on signal {}", signal);
        // The gateway stops issuing room tokens first, then the room server closes, and the
        // coroutine ends the loop once connections are gone or the grace period is over.
        gw->close();
        srv->close();
        asio::co_spawn(io, stop_when_connections_gone(io, srv), asio::detached);
    });
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Skips argv[0], the program name.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parse_command_line(args);
    if (!options) {
        std::cerr << "vorn-server: " << options.error().to_string() << "\n" << usage_text();
        // A bad command line exits with status 2, apart from status 1 for failures inside run().
        return 2;
    }
    if (options->help) {
        std::cout << usage_text();
        return 0;
    }
    return run(*options);
}
