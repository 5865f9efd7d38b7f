// The server side: one UDP socket that accepts QUIC connections and routes
// packets to them by destination connection id.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/quic/connection.hpp"
#include "common/quic/error.hpp"
#include "common/quic/signal.hpp"
#include "common/quic/tls.hpp"
#include "common/result.hpp"

namespace vorn::quic {

struct ServerConfig {
    std::string cert_file;  // PEM: the server certificate, then any intermediates
    std::string key_file;   // PEM: its private key
    std::vector<std::string> alpn{"h3"};
    TransportConfig transport;
};

struct EndpointError {
    enum class Kind { Io, Tls, Closed };
    Kind kind = Kind::Closed;
    std::string text;

    std::string to_string() const { return kind == Kind::Closed ? std::string("endpoint closed") : text; }
};

// Runs until close(): it keeps itself alive while its socket is open. Like
// connections, it must be used on its io_context's thread.
class ServerEndpoint : public std::enable_shared_from_this<ServerEndpoint> {
public:
    // Length of the connection ids the server issues.
    static constexpr size_t kCidLen = 16;

    static Result<std::shared_ptr<ServerEndpoint>, EndpointError> bind(asio::any_io_executor ex,
                                                                       const udp::endpoint& local,
                                                                       const ServerConfig& config);
    static Result<std::shared_ptr<ServerEndpoint>, EndpointError> bind(asio::any_io_executor ex,
                                                                       const udp::endpoint& local,
                                                                       std::shared_ptr<const TlsServerConfig> tls,
                                                                       const TransportConfig& transport);

    ~ServerEndpoint();
    ServerEndpoint(const ServerEndpoint&) = delete;
    ServerEndpoint& operator=(const ServerEndpoint&) = delete;

    const udp::endpoint& local_endpoint() const { return local_; }
    const asio::any_io_executor& get_executor() const { return ex_; }

    // The next connection whose handshake has completed. Connections not taken
    // when the endpoint closes are closed with it.
    asio::awaitable<Result<std::shared_ptr<Connection>, EndpointError>> accept();
    // Alternatively, hand every established connection to `handler` (posted, never
    // called from inside the engine). Replaces the accept queue.
    void set_connection_handler(std::function<void(std::shared_ptr<Connection>)> handler);

    // Stops accepting, closes every connection with `code` and `reason`, and closes
    // the socket once they are gone.
    void close(uint64_t code, std::string_view reason);
    bool is_closed() const { return closed_; }
    // Connections not yet terminated (including ones still handshaking or closing).
    size_t connection_count() const;

private:
    friend class Connection;
    friend struct ConnectionCallbacks;

    ServerEndpoint(asio::any_io_executor ex, udp::socket socket, std::shared_ptr<const TlsServerConfig> tls,
                   const TransportConfig& transport);

    udp::socket& socket() { return socket_; }
    bool stateless_reset_token(const ngtcp2_cid& cid, uint8_t* token) const;
    void associate(const ngtcp2_cid& cid, std::shared_ptr<Connection> conn);
    void dissociate(const ngtcp2_cid& cid);
    void on_established(std::shared_ptr<Connection> conn);
    void on_terminated(Connection& conn);

    void start_read();
    void on_readable();
    void handle_packet(const uint8_t* data, size_t len, const udp::endpoint& from);
    void send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to);
    void send_stateless_reset(const ngtcp2_version_cid& vc, size_t trigger_len, const udp::endpoint& to);
    void close_socket_if_done();

    asio::any_io_executor ex_;
    udp::socket socket_;
    udp::endpoint local_;
    std::shared_ptr<const TlsServerConfig> tls_;
    TransportConfig transport_;
    std::array<uint8_t, 32> reset_secret_{};
    std::vector<uint8_t> rx_buf_;

    std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
    std::deque<std::shared_ptr<Connection>> accept_queue_;
    std::function<void(std::shared_ptr<Connection>)> handler_;
    Signal accept_signal_;
    bool closed_ = false;
};

}  // namespace vorn::quic
