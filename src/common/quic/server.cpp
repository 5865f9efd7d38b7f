/*
 * Runs a QUIC server on one non-blocking UDP socket. Each readiness wait drains a batch of
 * datagrams, and each datagram is routed by its destination connection ID. It goes to an existing
 * Connection, gets a version negotiation or stateless reset reply, or starts a new Connection.
 * by_cid_ holds strong references for routing, while live_ maps each connection's address to a
 * weak reference for counting and shutdown. Established connections go to the handler if one is
 * set, otherwise to accept_queue_ for accept(). The socket closes only once closed_ is set and
 * live_ is empty.
 */
#include "common/quic/server.hpp"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>

#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn::quic {

namespace {

// Bounds the datagrams handled per readiness wakeup before the wait is re-armed, so one busy
// socket cannot keep the executor in this loop.
constexpr size_t kMaxPacketsPerRead = 64;
// Clients pad their first Initial to this size; answering smaller packets could
// amplify spoofed traffic.
constexpr size_t kMinInitialSize = 1200;

// Connection IDs are raw bytes; a std::string of them is the map key, compared byte by byte.
std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

ServerEndpoint::ServerEndpoint(asio::any_io_executor ex, udp::socket socket,
                               std::shared_ptr<const TlsServerConfig> tls, const TransportConfig& transport)
    : ex_(ex),
      socket_(std::move(socket)),
      tls_(std::move(tls)),
      transport_(transport),
      rx_buf_(65536),
      accept_signal_(ex) {
    // The secret is random per endpoint and fixed for its lifetime, so the same CID maps to the
    // same reset token while the endpoint runs.
    os_random(reset_secret_);
}

ServerEndpoint::~ServerEndpoint() = default;

Result<std::shared_ptr<ServerEndpoint>, EndpointError> ServerEndpoint::bind(asio::any_io_executor ex,
                                                                           const udp::endpoint& local,
                                                                           const ServerConfig& config) {
    auto tls = TlsServerConfig::from_pem_files(config.cert_file, config.key_file, config.alpn);
    if (!tls) return err(EndpointError{EndpointError::Kind::Tls, tls.error().text});
    return bind(std::move(ex), local, std::move(*tls), config.transport);
}

Result<std::shared_ptr<ServerEndpoint>, EndpointError> ServerEndpoint::bind(asio::any_io_executor ex,
                                                                           const udp::endpoint& local,
                                                                           std::shared_ptr<const TlsServerConfig> tls,
                                                                           const TransportConfig& transport) {
    if (!tls) return err(EndpointError{EndpointError::Kind::Tls, "no TLS configuration"});
    udp::socket socket(ex);
    std::error_code ec;
    socket.open(local.protocol(), ec);
    // Each step runs only if the previous one succeeded; the first error is reported as Io.
    if (!ec) socket.bind(local, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return err(EndpointError{EndpointError::Kind::Io, ec.message()});
#if defined(IP_MTU_DISCOVER) && defined(IP_PMTUDISC_DO)
    // Where the platform defines these options, path MTU discovery is set to forbid fragmentation;
    // the setsockopt results are ignored.
    const int val = IP_PMTUDISC_DO;
    if (local.address().is_v4()) {
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &val, sizeof(val));
    } else {
        ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &val, sizeof(val));
    }
#endif
    // The bound address is read back so local_ holds the real port when `local` asked for port 0.
    auto bound = socket.local_endpoint(ec);
    if (ec) return err(EndpointError{EndpointError::Kind::Io, ec.message()});
    std::shared_ptr<ServerEndpoint> ep(new ServerEndpoint(ex, std::move(socket), std::move(tls), transport));
    ep->local_ = bound;
    // Reading starts only after the shared_ptr owns the endpoint, because start_read calls
    // shared_from_this.
    ep->start_read();
    return ep;
}

bool ServerEndpoint::stateless_reset_token(const ngtcp2_cid& cid, uint8_t* token) const {
    // ngtcp2 returns 0 on success; the token derives from the secret and the CID alone, which lets
    // a reset be sent for a CID with no connection state.
    return ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid) == 0;
}

void ServerEndpoint::associate(const ngtcp2_cid& cid, std::shared_ptr<Connection> conn) {
    live_.emplace(conn.get(), conn);
    by_cid_[cid_key(cid.data, cid.datalen)] = std::move(conn);
}

void ServerEndpoint::dissociate(const ngtcp2_cid& cid) { by_cid_.erase(cid_key(cid.data, cid.datalen)); }

void ServerEndpoint::on_established(std::shared_ptr<Connection> conn) {
    auto handle = conn->handle();
    if (closed_) {
        // Dropping the handle closes it (posted, outside the engine's callback).
        return;
    }
    if (handler_) {
        asio::post(ex_, [handler = handler_, handle = std::move(handle)] { handler(handle); });
        return;
    }
    accept_queue_.push_back(std::move(handle));
    accept_signal_.notify_all();
}

void ServerEndpoint::on_terminated(Connection& conn) {
    live_.erase(&conn);
    close_socket_if_done();
}

size_t ServerEndpoint::connection_count() const { return live_.size(); }

void ServerEndpoint::set_connection_handler(std::function<void(std::shared_ptr<Connection>)> handler) {
    handler_ = std::move(handler);
    while (handler_ && !accept_queue_.empty()) {
        asio::post(ex_, [handler = handler_, handle = std::move(accept_queue_.front())] { handler(handle); });
        accept_queue_.pop_front();
    }
}

asio::awaitable<Result<std::shared_ptr<Connection>, EndpointError>> ServerEndpoint::accept() {
    auto self = shared_from_this();
    for (;;) {
        if (!accept_queue_.empty()) {
            auto c = std::move(accept_queue_.front());
            accept_queue_.pop_front();
            co_return c;
        }
        // close() clears the queue and wakes every waiter, which then return Closed here.
        if (closed_) co_return err(EndpointError{EndpointError::Kind::Closed, {}});
        co_await accept_signal_.wait();
    }
}

void ServerEndpoint::close(uint64_t code, std::string_view reason) {
    if (closed_) return;
    closed_ = true;
    accept_queue_.clear();
    accept_signal_.notify_all();
    // Strong references are gathered first, so the loop does not walk live_ while it may change
    // through on_terminated.
    std::vector<std::shared_ptr<Connection>> conns;
    for (auto& [ptr, weak] : live_) {
        if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    for (auto& c : conns) {
        if (c->is_live()) {
            c->close(code, reason);
        } else if (c->state_ == Connection::State::Draining) {
            c->terminate(std::nullopt);
        }
    }
    // With no live connections the socket closes here; otherwise the last on_terminated closes it.
    close_socket_if_done();
}

void ServerEndpoint::close_socket_if_done() {
    if (closed_ && live_.empty() && socket_.is_open()) {
        std::error_code ec;
        socket_.close(ec);
    }
}

void ServerEndpoint::start_read() {
    socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
        if (ec || !self->socket_.is_open()) return;
        self->on_readable();
    });
}

void ServerEndpoint::on_readable() {
    for (size_t i = 0; i < kMaxPacketsPerRead && socket_.is_open(); ++i) {
        udp::endpoint from;
        std::error_code ec;
        const size_t n = socket_.receive_from(asio::buffer(rx_buf_), from, 0, ec);
        // would_block means the socket is drained for now; any other error also ends this batch,
        // and the wait is re-armed below.
        if (would_block(ec)) break;
        if (ec) {
            VORN_TRACE("receiving on the server socket failed: {}", ec.message());
            break;
        }
        handle_packet(rx_buf_.data(), n, from);
    }
    if (socket_.is_open()) start_read();
}

void ServerEndpoint::handle_packet(const uint8_t* data, size_t len, const udp::endpoint& from) {
    ngtcp2_version_cid vc{};
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // An unsupported version gets a version negotiation reply, but only for full-size
        // datagrams and only while the endpoint is open.
        if (!closed_ && len >= kMinInitialSize) send_version_negotiation(vc, from);
        return;
    }
    if (rv != 0) return;

    if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
        auto conn = it->second;
        // Connections stay on the address they started from.
        if (from != conn->remote_endpoint()) return;
        conn->on_packet(data, len);
        conn->flush();
        return;
    }
    // A short-header packet for an unknown CID cannot start a connection, so it may get a
    // stateless reset instead.
    const bool long_header = (data[0] & 0x80) != 0;
    if (!long_header) {
        send_stateless_reset(vc, len, from);
        return;
    }
    if (closed_ || len < kMinInitialSize) return;
    ngtcp2_pkt_hd hd{};
    // ngtcp2_accept rejects packets that cannot open a connection; they are dropped.
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto conn = Connection::accept(shared_from_this(), hd, local_, from, transport_, *tls_);
    if (!conn) {
        VORN_TRACE("refusing connection from {}: {}", from.address().to_string(), conn.error().text);
        return;
    }
    // The new connection is tracked before its first packet is fed, so on_terminated and close()
    // see it even if that packet ends it.
    live_.emplace(conn->get(), *conn);
    (*conn)->on_packet(data, len);
    (*conn)->flush();
}

void ServerEndpoint::send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t buf[1200];
    uint8_t unused = 0;
    os_random({&unused, 1});
    // The reply lists only QUIC v1 and swaps the client's IDs: its source ID becomes the
    // destination.
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                                vc.dcid, vc.dcidlen, versions, 1);
    if (n <= 0) return;
    std::error_code ec;
    socket_.send_to(asio::buffer(buf, static_cast<size_t>(n)), to, 0, ec);
}

void ServerEndpoint::send_stateless_reset(const ngtcp2_version_cid& vc, size_t trigger_len, const udp::endpoint& to) {
    // A reset must be shorter than what triggered it, so two endpoints cannot loop.
    constexpr size_t kMinResetLen = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    // Only CIDs of this server's length are answered, and requiring trigger_len of at least
    // kMinResetLen + 2 makes randlen at least the minimum random length plus one.
    if (vc.dcidlen != kCidLen || trigger_len <= kMinResetLen + 1) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (!stateless_reset_token(cid, token)) return;
    // randlen is trigger_len minus the first byte, the 16-byte token and one more byte, capped at
    // 40: a 50-byte trigger gives 32 and a 1200-byte trigger gives 40, so the reset is at most
    // trigger_len - 1 bytes.
    const size_t randlen = std::min<size_t>(trigger_len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1, 40);
    uint8_t rand[64];
    os_random({rand, randlen});
    uint8_t buf[128];
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, sizeof(buf), token, rand, randlen);
    if (n <= 0) return;
    std::error_code ec;
    socket_.send_to(asio::buffer(buf, static_cast<size_t>(n)), to, 0, ec);
}

}  // namespace vorn::quic
