/*
 * Opens a QUIC client connection by racing attempts across the resolved addresses, all within one
 * time limit. Resolution runs in a detached task that the caller waits on through a Signal until
 * it finishes or the deadline passes. The addresses are reordered to alternate between IPv4 and
 * IPv6. One attempt per address is spawned, each starting a fixed interval after the one before.
 * Every attempt shares a Race with quic_connect, which takes the first completed handshake, marks
 * the race done and closes every other connection that started. TLS client credentials are cached
 * per policy.
 */
#include "common/quic/connect.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>
#include <utility>

#include "common/log.hpp"
#include "common/quic/signal.hpp"

namespace vorn::quic {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the attempts of one connect.
struct Race {
    explicit Race(const asio::any_io_executor& ex) : signal(ex) {}

    // The signal wakes quic_connect when an attempt fails or wins, and wakes waiting attempts when
    // the race ends.
    Signal signal;
    // done is set only by quic_connect, once it stops waiting. Attempts check it after each
    // suspension and stop if it is set.
    bool done = false;
    size_t failed = 0;
    std::optional<ConnectError> last_error;
    // If two handshakes finish before quic_connect resumes, the later one overwrites winner and
    // the earlier one is closed with the other pending connections.
    std::shared_ptr<Connection> winner;
    // Every connection that started a handshake is kept here, so quic_connect can close the losers
    // even mid-handshake.
    std::vector<std::shared_ptr<Connection>> pending;
};

std::string join(const std::vector<udp::endpoint>& addresses) {
    std::string out;
    for (const auto& a : addresses) {
        if (!out.empty()) out += ", ";
        out += endpoint_text(a);
    }
    return out;
}

// One attempt: its own socket on the unspecified address of the target's family.
Result<std::shared_ptr<Connection>, ConnectError> start_attempt(const asio::any_io_executor& ex,
                                                                const udp::endpoint& address,
                                                                const std::string& server_name,
                                                                const ClientConfig& config) {
    udp::socket socket(ex);
    std::error_code ec;
    socket.open(address.protocol(), ec);
    if (!ec) {
        const auto any = address.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any());
        // Binding to port 0 on the family's unspecified address lets the system choose an
        // ephemeral local port.
        socket.bind(udp::endpoint(any, 0), ec);
    }
    if (ec) return err(ConnectError::io(ec));
    const auto local = socket.local_endpoint(ec);
    if (ec) return err(ConnectError::io(ec));
    VORN_TRACE("created endpoint with local address {}", endpoint_text(local));
    return Connection::connect(std::move(socket), address, server_name, config.tls, config.transport);
}

void record_failure(Race& race, ConnectError error, const std::string& server_name, const udp::endpoint& address) {
    VORN_TRACE("connecting to '{}' at {} failed; {}", server_name, endpoint_text(address), error.to_string());
    ++race.failed;
    race.last_error = std::move(error);
    // Each failure wakes quic_connect, so it can see when every attempt has failed.
    race.signal.notify_all();
}

asio::awaitable<void> run_attempt(std::shared_ptr<Race> race, size_t index, udp::endpoint address,
                                  Clock::time_point start_at, std::string server_name,
                                  std::shared_ptr<const ClientConfig> config,
                                  std::function<void(size_t, const udp::endpoint&)> on_attempt) {
    auto ex = co_await asio::this_coro::executor;
    while (!race->done && Clock::now() < start_at) co_await race->signal.wait_until(start_at);
    if (race->done) co_return;

    VORN_TRACE("trying to establish connection to '{}' at {}", server_name, endpoint_text(address));
    if (on_attempt) on_attempt(index, address);
    auto conn = start_attempt(ex, address, server_name, *config);
    if (!conn) {
        record_failure(*race, std::move(conn).error(), server_name, address);
        co_return;
    }
    // The connection is recorded before the handshake is awaited, so it can be closed if the race
    // ends while the handshake runs.
    race->pending.push_back(*conn);
    auto handshake = co_await (*conn)->handshake();
    // Once the race is done, a late result is ignored. Its connection is in pending and
    // quic_connect closes it if it is not the winner.
    if (race->done) co_return;
    if (!handshake) {
        record_failure(*race, ConnectError::from_connection(handshake.error()), server_name, address);
        co_return;
    }
    VORN_TRACE("established connection to '{}' at {}", server_name, endpoint_text(address));
    race->winner = *conn;
    race->signal.notify_all();
}

}  // namespace

TransportConfig client_transport_config() {
    TransportConfig t;
    t.max_incoming_uni_streams = 20;
    return t;
}

// The cache key includes SSL_CERT_FILE, so changing that variable builds a new configuration.
// Errors are not cached, so a failed build is retried on the next call. The map lives for the
// whole process and gains one entry per distinct key.
Result<ClientConfig, ConnectError> build_client_config(const ConnectOptions& options) {
    // Loading the system trust store takes tens of milliseconds, so a configuration
    // is built once per policy and trust-anchor file and shared by every connection
    // (the credentials are read-only once built).
    using Key = std::tuple<bool, bool, std::string>;
    static std::mutex mu;
    static std::map<Key, std::shared_ptr<const TlsClientConfig>> cache;
    const char* extra = std::getenv("SSL_CERT_FILE");
    Key key{options.allow_invalid_certificates, options.allow_invalid_hostnames, extra ? extra : ""};
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return ClientConfig{it->second, client_transport_config()};
    auto tls = tls_client_config({"h3"}, options.allow_invalid_certificates, options.allow_invalid_hostnames);
    if (!tls) {
        // A cipher-suite failure is reported separately from other TLS configuration errors.
        if (tls.error().kind == TlsError::Kind::CipherSuite) return err(ConnectError::quic_cipher_suite(tls.error().text));
        return err(ConnectError::quic_configuration(tls.error().text));
    }
    cache.emplace(key, *tls);
    return ClientConfig{std::move(*tls), client_transport_config()};
}

// Even positions take IPv4 and odd positions take IPv6, each filled by swapping with the nearest
// later address of the wanted family. Once a family runs out, the remaining addresses stay where
// they are. Swaps can reorder addresses within a family: [v6a, v6b, v4a] becomes [v4a, v6b, v6a].
std::vector<udp::endpoint> reorder_families(std::vector<udp::endpoint> addresses) {
    for (size_t j = 0; j < addresses.size(); ++j) {
        const bool want_v4 = j % 2 == 0;
        if (addresses[j].address().is_v4() == want_v4) continue;
        size_t k = j + 1;
        while (k < addresses.size() && addresses[k].address().is_v4() != want_v4) ++k;
        if (k == addresses.size()) break;
        std::swap(addresses[j], addresses[k]);
    }
    return addresses;
}

std::string endpoint_text(const udp::endpoint& ep) {
    std::ostringstream os;
    os << ep;
    return os.str();
}

asio::awaitable<ResolveResult> system_resolve(std::string host, uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    udp::resolver resolver(ex);
    std::error_code ec;
    // numeric_service passes the port as a number, so no service-name lookup happens.
    auto results = co_await resolver.async_resolve(host, std::to_string(port), udp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(ec);
    std::vector<udp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    // An empty result is turned into host_not_found, so callers never receive an empty list as
    // success.
    if (out.empty()) co_return err(std::error_code(asio::error::host_not_found));
    co_return out;
}

asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> quic_connect(std::string host, uint16_t port,
                                                                                std::string server_name,
                                                                                ConnectOptions options,
                                                                                ConnectSettings settings) {
    auto ex = co_await asio::this_coro::executor;
    // One deadline covers both resolution and the connection attempts.
    const auto deadline = Clock::now() + settings.time_limit;
    const auto timed_out = [] { return err(ConnectError::quic_connection(ConnectionError::timed_out())); };

    // Resolution runs as a task of its own so that the time limit can leave it behind.
    VORN_TRACE("trying to resolve '{}:{}'", host, port);
    struct Resolution {
        explicit Resolution(const asio::any_io_executor& ex) : signal(ex) {}
        Signal signal;
        std::optional<ResolveResult> result;
    };
    // The resolution state is shared with the detached task, so the task can still finish after
    // quic_connect has given up on the deadline.
    auto resolution = std::make_shared<Resolution>(ex);
    Resolver resolve = settings.resolver ? settings.resolver : Resolver(system_resolve);
    asio::co_spawn(
        ex,
        [resolution, resolve, host, port]() -> asio::awaitable<void> {
            resolution->result = co_await resolve(host, port);
            resolution->signal.notify_all();
        },
        asio::detached);
    while (!resolution->result && Clock::now() < deadline) co_await resolution->signal.wait_until(deadline);
    if (!resolution->result) co_return timed_out();
    // A resolver error is reported as an invalid server name, not as a connection failure.
    if (!*resolution->result) co_return err(ConnectError::invalid_server_name(resolution->result->error()));
    auto addresses = reorder_families(std::move(*resolution->result).value());
    if (addresses.empty()) co_return err(ConnectError::invalid_server_name(asio::error::host_not_found));
    VORN_TRACE("resolved '{}' to {}", host, join(addresses));

    auto config = build_client_config(options);
    if (!config) co_return err(std::move(config).error());
    // A transport override replaces the whole client transport configuration, including
    // max_incoming_uni_streams.
    if (settings.transport) config->transport = *settings.transport;
    // The configuration is shared because detached attempts may outlive this coroutine frame.
    auto shared_config = std::make_shared<const ClientConfig>(std::move(*config));

    auto race = std::make_shared<Race>(ex);
    const auto attempts_start = Clock::now();
    // Attempt i starts at i times attempt_interval after the first. For example, with 250 ms the
    // third address (i = 2) starts 500 ms in.
    for (size_t i = 0; i < addresses.size(); ++i) {
        asio::co_spawn(ex,
                       run_attempt(race, i, addresses[i], attempts_start + i * settings.attempt_interval, server_name,
                                   shared_config, settings.on_attempt),
                       asio::detached);
    }
    // Waiting ends on the first winner, once every attempt has failed, or at the deadline.
    while (!race->winner && race->failed < addresses.size() && Clock::now() < deadline) {
        co_await race->signal.wait_until(deadline);
    }
    // Setting done and notifying lets sleeping attempts exit and handshaking attempts drop their
    // results.
    race->done = true;
    race->signal.notify_all();
    auto winner = std::move(race->winner);
    for (auto& c : race->pending) {
        if (c != winner) c->close(0, "");
    }
    race->pending.clear();
    if (winner) co_return winner;
    // The last error is returned only if every attempt failed. A deadline reached while attempts
    // are still running is reported as a timeout.
    if (race->failed == addresses.size() && race->last_error) co_return err(std::move(*race->last_error));
    co_return timed_out();
}

}  // namespace vorn::quic
