// Client connection set-up: resolve the server's name, race attempts over the
// addresses (IPv4 first, alternating families, one attempt every 50 ms), and return
// the first connection whose handshake succeeds, all within a time limit.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/quic/connection.hpp"
#include "common/quic/error.hpp"
#include "common/quic/tls.hpp"
#include "common/result.hpp"

namespace vorn::quic {

// Two switches that weaken certificate checking; both off unless given.
struct ConnectOptions {
    bool allow_invalid_certificates = false;  // accept any server certificate
    bool allow_invalid_hostnames = false;     // accept a valid certificate for another name
};

using ResolveResult = Result<std::vector<udp::endpoint>, std::error_code>;
using Resolver = std::function<asio::awaitable<ResolveResult>(std::string host, uint16_t port)>;

struct ConnectSettings {
    // The whole procedure, resolution included, ends after this with "timed out".
    std::chrono::milliseconds time_limit{10'000};
    // Attempt i starts i times this after resolution.
    std::chrono::milliseconds attempt_interval{50};
    // Empty: the system resolver.
    Resolver resolver;
    // Empty: client_transport_config().
    std::optional<TransportConfig> transport;
    // Called as each attempt starts, with its index and address.
    std::function<void(size_t index, const udp::endpoint& address)> on_attempt;
};

// Transport settings of client connections: at most 20 concurrent incoming
// unidirectional streams, the defaults otherwise.
TransportConfig client_transport_config();

struct ClientConfig {
    std::shared_ptr<const TlsClientConfig> tls;
    TransportConfig transport;
};

// TLS with ALPN "h3" plus the client transport settings.
Result<ClientConfig, ConnectError> build_client_config(const ConnectOptions& options);

// Orders addresses so that families alternate, IPv4 first. Position j wants IPv4
// when j is even and IPv6 when odd; an address of the other family is swapped with
// the first later one of the wanted family; when there is none, the rest keeps its
// order.
std::vector<udp::endpoint> reorder_families(std::vector<udp::endpoint> addresses);

// Socket addresses as they appear in log lines: "1.2.3.4:443", "[::1]:443".
std::string endpoint_text(const udp::endpoint& ep);

// The operating system's resolver (getaddrinfo), results in its order.
asio::awaitable<ResolveResult> system_resolve(std::string host, uint16_t port);

// Connects to `host`:`port` with TLS server name `server_name`.
asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> quic_connect(std::string host, uint16_t port,
                                                                                std::string server_name,
                                                                                ConnectOptions options,
                                                                                ConnectSettings settings = {});

}  // namespace vorn::quic
