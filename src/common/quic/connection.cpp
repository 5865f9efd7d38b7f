/*
 * Runs one QUIC connection on the ngtcp2 engine with a GnuTLS session, for either side, with all
 * work on one asio executor. A client connection owns its UDP socket and reads it itself; a server
 * connection sends on its ServerEndpoint's socket, and the endpoint hands it packets through
 * on_packet. ConnectionCallbacks turns engine events into Connection and Stream state and wakes
 * waiting coroutines through signals, while flush() packs queued datagrams and stream data into
 * packets and arm_timer() follows the engine's next expiry. Ending passes through close_with or
 * enter_draining (Closing or Draining for three PTOs) to terminate, which releases everything and
 * wakes every waiter. Applications hold "handle" pointers; when the last one goes, a close of the
 * connection or an orderly end of the stream is posted.
 */
#include "common/quic/connection.hpp"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "common/log.hpp"
#include "common/quic/server.hpp"
#include "common/random.hpp"

namespace vorn::quic {

namespace {

// Every outgoing packet, CONNECTION_CLOSE included, is written into a buffer of this size, and
// flush never asks for a larger packet.
constexpr size_t kTxBufferSize = 65536;
// Size of the client's receive buffer; a datagram longer than this does not fit in it whole.
constexpr size_t kRxBufferSize = 65536;
// A client reads at most this many datagrams per readiness wake-up, then flushes and waits again,
// so replies go out at least once every 64 packets.
constexpr size_t kMaxPacketsPerRead = 64;
// Upper bound on packets per flush call; the engine's send quantum usually sets a lower one.
constexpr size_t kMaxPacketsPerFlush = 64;
// At most this many send chunks of one stream are offered to the engine in one write call.
constexpr size_t kMaxStreamVecs = 16;
// New send chunks reserve at least this much, so later small writes can be appended in place
// without reallocating.
constexpr size_t kMinSendChunk = 16384;
// Client connection ids are one byte long, which allows at most 256 ids in use at once;
// client_cids_ tracks them.
constexpr size_t kClientCidLen = 1;
// Length of the random destination id the client puts in its first Initial packet.
constexpr size_t kClientInitialDcidLen = 18;

// The engine counts in nanoseconds: 30000 ms becomes 30,000,000,000.
uint64_t to_ns(std::chrono::milliseconds ms) { return static_cast<uint64_t>(ms.count()) * NGTCP2_MILLISECONDS; }

// Both codes mean the non-blocking socket has nothing to give or no room right now; callers treat
// them as "try again later", not as failure.
bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Keeps the kernel from fragmenting our packets, so that path MTU probes mean something.
void set_dont_fragment(udp::socket& socket) {
#if defined(IP_MTU_DISCOVER) && defined(IP_PMTUDISC_DO)
    const int val = IP_PMTUDISC_DO;
    // The option level follows the family of the bound local address.
    if (socket.local_endpoint().address().is_v4()) {
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &val, sizeof(val));
    } else {
        ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &val, sizeof(val));
    }
#else
    (void)socket;
#endif
}

// Starts from the engine defaults and overrides only the configured limits; one stream window is
// advertised for locally opened, remotely opened and unidirectional streams alike.
void fill_params(ngtcp2_transport_params& params, const TransportConfig& t) {
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = t.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    params.initial_max_stream_data_uni = t.stream_receive_window;
    params.initial_max_data = t.receive_window;
    params.initial_max_streams_bidi = t.max_incoming_bidi_streams;
    params.initial_max_streams_uni = t.max_incoming_uni_streams;
    params.max_idle_timeout = to_ns(t.max_idle_timeout);
    params.max_datagram_frame_size = t.max_datagram_frame_size;
}

// Errors this side detects itself carry false in the last field, as a local close does; errors
// learned from the peer below pass true.
ConnectionError local_error(uint64_t code, std::string reason) {
    return {ConnectionError::Kind::TransportError, code, std::move(reason), false};
}

}  // namespace

// The engine's callbacks, with access to the connection's internals.
struct ConnectionCallbacks {
    // user_data is the raw Connection pointer that connect and accept pass to the engine at
    // creation.
    static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

    // The crypto helpers reach the engine through conn_ref, whose user_data the constructor sets
    // to the Connection.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Connection*>(ref->user_data)->conn_;
    }

    // All randomness the engine asks for comes from the operating system source.
    static void rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { os_random({dest, destlen}); }

    // Client ids: a random byte is drawn until one not in client_cids_ turns up; the rest of the
    // id is zeroed and its length is what the engine asked for, and with all 256 values in use the
    // callback fails. Server ids are fully random, take their reset token from the endpoint and
    // are registered with it so packets carrying them reach this connection.
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
        auto& c = self(ud);
        if (c.side_ == Connection::Side::Client) {
            // One-byte ids: pick one not in use.
            if (c.client_cids_.size() >= 256) return NGTCP2_ERR_CALLBACK_FAILURE;
            uint8_t b = 0;
            do {
                os_random({&b, 1});
            } while (c.client_cids_.count(b) != 0);
            c.client_cids_.insert(b);
            cid->datalen = cidlen;
            std::memset(cid->data, 0, sizeof(cid->data));
            cid->data[0] = b;
            // The client makes up random reset tokens; the server side instead asks the endpoint
            // for a token matching the id.
            os_random({token, NGTCP2_STATELESS_RESET_TOKENLEN});
            return 0;
        }
        os_random({cid->data, cidlen});
        cid->datalen = cidlen;
        auto ep = c.endpoint_.lock();
        // Without a live endpoint or a token the callback fails, which the engine treats as an
        // error of its own.
        if (!ep || !ep->stateless_reset_token(*cid, token)) return NGTCP2_ERR_CALLBACK_FAILURE;
        ep->associate(*cid, c.shared_from_this());
        // endpoint_cids_ lists every id registered with the endpoint, so remove_connection_id and
        // terminate can unregister them.
        c.endpoint_cids_.push_back(*cid);
        return 0;
    }

    // On the client the byte becomes free for reuse, but only for ids of the one-byte length; on
    // the server the id is unregistered from the endpoint and dropped from endpoint_cids_.
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
        auto& c = self(ud);
        if (c.side_ == Connection::Side::Client) {
            if (cid->datalen == kClientCidLen) c.client_cids_.erase(cid->data[0]);
            return 0;
        }
        if (auto ep = c.endpoint_.lock()) ep->dissociate(*cid);
        std::erase_if(c.endpoint_cids_, [&](const ngtcp2_cid& x) { return ngtcp2_cid_eq(&x, cid); });
        return 0;
    }

    // Wakes handshake() and open_stream() waiters, both of which check state_; only the server
    // side tells the endpoint, which learns of new connections that way.
    static int handshake_completed(ngtcp2_conn*, void* ud) {
        auto& c = self(ud);
        c.state_ = Connection::State::Established;
        c.state_signal_.notify_all();
        c.open_signal_.notify_all();
        if (c.side_ == Connection::Side::Server) {
            if (auto ep = c.endpoint_.lock()) ep->on_established(c.shared_from_this());
        }
        return 0;
    }

    // Delivers peer data to the stream's buffer; flow-control credit for it comes back only as the
    // application reads it in read_some.
    static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                size_t len, void* ud, void*) {
        auto& c = self(ud);
        auto it = c.streams_.find(id);
        // A stream missing here was already closed, terminated or never opened locally; without
        // returning the credit its bytes would stay counted against both windows forever.
        if (it == c.streams_.end()) {
            // Nobody will read this: give the credit straight back.
            ngtcp2_conn_extend_max_stream_offset(c.conn_, id, len);
            ngtcp2_conn_extend_max_offset(c.conn_, len);
            return 0;
        }
        it->second->on_data(data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        return 0;
    }

    // Unknown streams are ignored; known ones advance their acknowledged offset and free fully
    // acknowledged chunks.
    static int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
        auto& c = self(ud);
        if (auto it = c.streams_.find(id); it != c.streams_.end()) it->second->on_acked(offset, len);
        return 0;
    }

    // Peer-opened streams only; id bit 0x2 clear means bidirectional. The stream is registered at
    // once, so data arriving before accept_stream is buffered, and waits in a queue until
    // accepted.
    static int stream_open(ngtcp2_conn*, int64_t id, void* ud) {
        auto& c = self(ud);
        auto s = c.new_stream(id);
        if ((id & 0x2) == 0) {
            c.incoming_bidi_.push_back(std::move(s));
        } else {
            c.incoming_uni_.push_back(std::move(s));
        }
        c.accept_signal_.notify_all();
        return 0;
    }

    // The engine forgets the stream after this, so its final outcome is settled here: the send
    // side is counted finished or stopped, the receive side reset if it had not ended, and the
    // stream is marked closed and removed from streams_.
    static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
        auto& c = self(ud);
        auto it = c.streams_.find(id);
        if (it == c.streams_.end()) return 0;
        auto s = it->second;
        c.streams_.erase(it);
        s->closed_ = true;
        const bool with_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
        if (s->can_write() && !s->tx_reset_ && !s->tx_fin_acked_) {
            // The code may be the one either side used on the receiving direction;
            // a sending side that was fully acknowledged still ended cleanly.
            const bool all_acked = s->tx_fin_sent_ && s->tx_acked_ == s->tx_total_;
            // Finished when no code came and FIN went out, or when everything up to FIN was
            // acknowledged and the receive side had been stopped or reset. Example: FIN sent, 100
            // of 100 bytes acknowledged, reading stopped with code 5: wait_acked then succeeds
            // instead of reporting "stopped" with 5.
            if ((!with_code && s->tx_fin_sent_) || (all_acked && (s->rx_stopped_ || s->rx_reset_code_))) {
                s->tx_fin_acked_ = true;
                s->tx_acked_ = s->tx_total_;
            } else if (!s->tx_stopped_code_) {
                s->tx_stopped_code_ = code;
            }
        }
        // A receive side with neither FIN, reset nor stop reports the closing code as a reset, so
        // readers do not wait forever.
        if (s->can_read() && !s->rx_fin_ && !s->rx_reset_code_ && !s->rx_stopped_) s->rx_reset_code_ = code;
        // The engine no longer refers to any of the stream's data.
        s->tx_chunks_.clear();
        // Moving the base to the total keeps the offset arithmetic in flush and on_acked
        // consistent with the now empty chunk list.
        s->tx_base_ = s->tx_total_;
        c.release_incoming_slot(*s);
        s->signal_.notify_all();
        return 0;
    }

    // The peer reset our receiving direction: the first code is kept, buffered data is dropped
    // with its credit returned, and readers are woken.
    static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
        auto& c = self(ud);
        if (auto it = c.streams_.find(id); it != c.streams_.end()) {
            auto& s = *it->second;
            if (!s.rx_reset_code_) s.rx_reset_code_ = code;
            s.discard_received();
            c.release_incoming_slot(s);
            s.signal_.notify_all();
        }
        return 0;
    }

    // Serves both stream kinds; open_stream waiters simply retry whichever kind they want.
    static int extend_max_local_streams(ngtcp2_conn*, uint64_t, void* ud) {
        self(ud).open_signal_.notify_all();
        return 0;
    }

    // Received datagrams are queued for recv_datagram; when the queued bytes exceed
    // datagram_receive_buffer the oldest are dropped, but the newest is always kept. Example:
    // limit 1000, queued 600 and 300, 500 arrives: 1400 is too much, the 600 goes, 800 remains.
    static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
        auto& c = self(ud);
        c.dgram_in_.emplace_back(data, data + len);
        c.dgram_in_bytes_ += len;
        while (c.dgram_in_bytes_ > c.transport_.datagram_receive_buffer && c.dgram_in_.size() > 1) {
            c.dgram_in_bytes_ -= c.dgram_in_.front().size();
            c.dgram_in_.pop_front();
            ++c.counters_.datagrams_dropped;
        }
        c.dgram_signal_.notify_all();
        return 0;
    }

    // Lost datagrams are only counted; nothing resends them.
    static int lost_datagram(ngtcp2_conn*, uint64_t, void* ud) {
        ++self(ud).counters_.datagrams_lost;
        return 0;
    }

    // Only records the error; the engine then fails the read with NGTCP2_ERR_DRAINING, and
    // handle_read_error sees this recorded error and drains with it.
    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
        self(ud).set_error({ConnectionError::Kind::Reset, 0, {}, true});
        return 0;
    }

    // Clients get the Initial and Retry hooks, servers the hook for a client's first Initial; the
    // crypto hooks come from the ngtcp2 crypto helper library, the rest from this struct.
    static ngtcp2_callbacks make(Connection::Side side) {
        ngtcp2_callbacks cb{};
        if (side == Connection::Side::Client) {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        } else {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        cb.handshake_completed = handshake_completed;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked_stream_data_offset;
        cb.stream_open = stream_open;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.extend_max_local_streams_bidi = extend_max_local_streams;
        cb.extend_max_local_streams_uni = extend_max_local_streams;
        cb.recv_datagram = recv_datagram;
        cb.lost_datagram = lost_datagram;
        cb.recv_stateless_reset = recv_stateless_reset;
        return cb;
    }
};

// ---------------------------------------------------------------------------
// Construction

Connection::Connection(asio::any_io_executor ex, Side side, std::shared_ptr<ServerEndpoint> endpoint,
                       const TransportConfig& transport)
    : ex_(ex),
      side_(side),
      transport_(transport),
      endpoint_(std::move(endpoint)),
      timer_(ex),
      tx_buf_(kTxBufferSize),
      state_signal_(ex),
      open_signal_(ex),
      accept_signal_(ex),
      dgram_signal_(ex) {
    // Lets the crypto layer find this connection's engine from inside the TLS session.
    tls_ctx_.conn_ref.get_conn = ConnectionCallbacks::get_conn;
    tls_ctx_.conn_ref.user_data = this;
    // The concurrent maximum and the count already granted in the initial transport parameters
    // both start at the configured number, with no streams closed yet.
    bidi_limit_ = {transport.max_incoming_bidi_streams, transport.max_incoming_bidi_streams, 0};
    uni_limit_ = {transport.max_incoming_uni_streams, transport.max_incoming_uni_streams, 0};
}

// Either may still be null when set-up failed before creating it.
Connection::~Connection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

// Steady-clock nanoseconds; arm_timer turns engine expiries back into steady_clock time points, so
// both must use this same clock.
ngtcp2_tstamp Connection::now() const {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Checks its inputs, then prepares the socket and path, creates the client engine with a random
// one-byte source id and an 18-byte random destination id, attaches a TLS session for server_name,
// starts reading and sends the first Initial. The caller gets a handle, not the core pointer, so
// dropping it closes the connection.
Result<std::shared_ptr<Connection>, ConnectError> Connection::connect(udp::socket socket, const udp::endpoint& remote,
                                                                     const std::string& server_name,
                                                                     std::shared_ptr<const TlsClientConfig> tls,
                                                                     const TransportConfig& transport) {
    // Names must be 1 to 253 bytes with no control, space or DEL bytes.
    if (server_name.empty() || server_name.size() > 253 ||
        std::any_of(server_name.begin(), server_name.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f; })) {
        return err(ConnectError::quic_connect("invalid server name: " + server_name));
    }
    if (remote.port() == 0 || remote.address().is_unspecified()) {
        std::ostringstream os;
        os << remote;
        return err(ConnectError::quic_connect("invalid remote address: " + os.str()));
    }
    if (!tls) return err(ConnectError::quic_configuration("no TLS configuration"));

    // A client connection has no endpoint; it sends and receives on its own socket.
    std::shared_ptr<Connection> c(new Connection(socket.get_executor(), Side::Client, nullptr, transport));
    std::error_code ec;
    socket.non_blocking(true, ec);
    // The local address becomes half of the engine's path, so it is needed before the engine is
    // created.
    if (!ec) c->local_ = socket.local_endpoint(ec);
    if (ec) return err(ConnectError::io(ec));
    set_dont_fragment(socket);
    c->remote_ = remote;
    c->socket_.emplace(std::move(socket));
    c->rx_buf_.resize(kRxBufferSize);
    ngtcp2_path_storage_init(&c->path_, c->local_.data(), static_cast<ngtcp2_socklen>(c->local_.size()),
                             c->remote_.data(), static_cast<ngtcp2_socklen>(c->remote_.size()), nullptr);

    ngtcp2_cid scid{};
    scid.datalen = kClientCidLen;
    os_random({scid.data, kClientCidLen});
    // The initial source id counts as in use, so get_new_connection_id never hands out the same
    // byte.
    c->client_cids_.insert(scid.data[0]);
    ngtcp2_cid dcid{};
    dcid.datalen = kClientInitialDcidLen;
    os_random({dcid.data, kClientInitialDcidLen});

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = c->now();
    settings.handshake_timeout = to_ns(transport.handshake_timeout);
    ngtcp2_transport_params params;
    fill_params(params, transport);
    const ngtcp2_callbacks cb = ConnectionCallbacks::make(Side::Client);

    if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                        &params, nullptr, c.get());
        rv != 0) {
        // Keeps the destructor from deleting an engine that does not exist.
        c->conn_ = nullptr;
        return err(ConnectError::quic_connect(ngtcp2_strerror(rv)));
    }

    c->client_tls_ = std::move(tls);
    auto session = c->client_tls_->new_session(c->tls_ctx_, server_name);
    if (!session) {
        // Cipher-suite failures are reported apart from other TLS set-up failures.
        if (session.error().kind == TlsError::Kind::CipherSuite) {
            return err(ConnectError::quic_cipher_suite(session.error().text));
        }
        return err(ConnectError::quic_configuration(session.error().text));
    }
    c->tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);

    // Reading is armed before the first flush sends the Initial, so the server's answer always
    // finds a wait in place.
    c->start_client_read();
    c->flush();
    return c->handle();
}

// Creates the server side from the header of a client's first Initial: the client's chosen
// destination id becomes original_dcid, the client's source id becomes our destination, and a
// fresh random id of the endpoint's length becomes ours. Both the client's id and ours are
// registered with the endpoint, so packets carrying either reach this connection.
Result<std::shared_ptr<Connection>, TlsError> Connection::accept(std::shared_ptr<ServerEndpoint> endpoint,
                                                                const ngtcp2_pkt_hd& hd, const udp::endpoint& local,
                                                                const udp::endpoint& remote,
                                                                const TransportConfig& transport,
                                                                const TlsServerConfig& tls) {
    auto ex = endpoint->get_executor();
    std::shared_ptr<Connection> c(new Connection(ex, Side::Server, std::move(endpoint), transport));
    c->local_ = local;
    c->remote_ = remote;
    ngtcp2_path_storage_init(&c->path_, c->local_.data(), static_cast<ngtcp2_socklen>(c->local_.size()),
                             c->remote_.data(), static_cast<ngtcp2_socklen>(c->remote_.size()), nullptr);

    ngtcp2_cid scid{};
    scid.datalen = ServerEndpoint::kCidLen;
    os_random({scid.data, scid.datalen});

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = c->now();
    settings.handshake_timeout = to_ns(transport.handshake_timeout);
    ngtcp2_transport_params params;
    fill_params(params, transport);
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    auto ep = c->endpoint_.lock();
    // The reset token is advertised only when the endpoint can produce one.
    if (ep->stateless_reset_token(scid, params.stateless_reset_token)) {
        params.stateless_reset_token_present = 1;
    }
    const ngtcp2_callbacks cb = ConnectionCallbacks::make(Side::Server);

    if (int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->path_.path, hd.version, &cb, &settings,
                                        &params, nullptr, c.get());
        rv != 0) {
        // Keeps the destructor from deleting an engine that does not exist.
        c->conn_ = nullptr;
        return err(TlsError{TlsError::Kind::Session, ngtcp2_strerror(rv)});
    }
    // On failure the engine already created is freed by the destructor when c goes away.
    VORN_TRY_LET(session, tls.new_session(c->tls_ctx_));
    c->tls_ = session;
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);

    ep->associate(hd.dcid, c);
    c->endpoint_cids_.push_back(hd.dcid);
    ep->associate(scid, c);
    c->endpoint_cids_.push_back(scid);
    // Returns the core pointer, not a handle; handles are made only when handle() is called.
    return c;
}

// Handles share the core object but carry their own count: the deleter keeps the core alive and,
// when the last handle dies, posts on_handle_dropped. Internal code holds the core through
// shared_from_this, so only application handles decide when a connection is abandoned.
std::shared_ptr<Connection> Connection::handle() {
    if (auto h = handle_.lock()) return h;
    auto core = shared_from_this();
    std::shared_ptr<Connection> h(core.get(), [core](Connection*) mutable {
        auto ex = core->ex_;
        asio::post(ex, [core = std::move(core)] { core->on_handle_dropped(); });
    });
    handle_ = h;
    return h;
}

void Connection::on_handle_dropped() {
    // A new handle may have been made between the post and this run; then nothing is abandoned.
    if (!handle_.expired()) return;  // a new handle was made meanwhile
    // An abandoned live connection is closed with application code 0 and no reason.
    if (is_live()) close(0, "");
}

// ---------------------------------------------------------------------------
// Receiving

void Connection::start_client_read() {
    // Waits for readability, then on_client_readable reads synchronously from the non-blocking
    // socket. After a socket error or termination the wait is not renewed, which ends reading for
    // good.
    socket_->async_wait(udp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
        if (ec || self->state_ == State::Terminated) return;
        self->on_client_readable();
    });
}

void Connection::on_client_readable() {
    for (size_t i = 0; i < kMaxPacketsPerRead; ++i) {
        udp::endpoint from;
        std::error_code ec;
        const size_t n = socket_->receive_from(asio::buffer(rx_buf_), from, 0, ec);
        if (would_block(ec)) break;
        if (ec) {
            VORN_TRACE("receiving on {} failed: {}", local_.port(), ec.message());
            break;
        }
        // Datagrams from any address but the server's are ignored.
        if (from != remote_) continue;
        on_packet(rx_buf_.data(), n);
        // A packet may end the connection; then the socket is closed and neither flush nor a new
        // wait may follow.
        if (state_ == State::Terminated) return;
    }
    flush();
    start_client_read();
}

// Counts every packet, then hands it to the engine unless the connection is closing, draining or
// gone.
void Connection::on_packet(const uint8_t* data, size_t len) {
    ++counters_.packets_received;
    counters_.bytes_received += len;
    switch (state_) {
        case State::Terminated:
        case State::Draining: return;
        case State::Closing:
            // Answer with our CONNECTION_CLOSE again, less often the more we get.
            ++packets_since_close_;
            // True when the count is a power of two, so packets 1, 2, 4, 8, 16 and so on are
            // answered while 3, 5, 6 and 7 are not.
            if ((packets_since_close_ & (packets_since_close_ - 1)) == 0) {
                send_packet(close_packet_.data(), close_packet_.size());
            }
            return;
        default: break;
    }
    ngtcp2_pkt_info pi{};
    if (int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, data, len, now()); rv != 0) {
        handle_read_error(rv);
        return;
    }
    // Reading a packet can process acknowledgements or losses that change the congestion state.
    note_congestion();
}

// Counts congestion events as drops of the slow-start threshold between two looks at it.
void Connection::note_congestion() {
    if (!conn_) return;
    ngtcp2_conn_info info{};
    ngtcp2_conn_get_conn_info(conn_, &info);
    // Each congestion event lowers the slow-start threshold.
    if (info.ssthresh < last_ssthresh_) ++counters_.congestion_events;
    last_ssthresh_ = info.ssthresh;
}

// Turns an engine read failure into an ending. A peer's close (DRAINING) drains with the peer's
// code and reason; CLOSING means our close is already out; dropped or version-failed connections
// terminate silently; TLS failures send the alert; anything else closes with the engine's error
// code.
void Connection::handle_read_error(int rv) {
    VORN_TRACE("connection with {} ended reading a packet: {}", remote_.port(), ngtcp2_strerror(rv));
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            if (error_) {  // stateless reset
                enter_draining(*error_);
                return;
            }
            const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
            std::string reason(reinterpret_cast<const char*>(e->reason), e->reasonlen);
            switch (e->type) {
                case NGTCP2_CCERR_TYPE_APPLICATION:
                    enter_draining({ConnectionError::Kind::ApplicationClosed, e->error_code, std::move(reason), true});
                    return;
                case NGTCP2_CCERR_TYPE_IDLE_CLOSE: enter_draining(ConnectionError::timed_out()); return;
                case NGTCP2_CCERR_TYPE_VERSION_NEGOTIATION:
                    enter_draining({ConnectionError::Kind::VersionMismatch, 0, {}, true});
                    return;
                default:
                    enter_draining({ConnectionError::Kind::ConnectionClosed, e->error_code, std::move(reason), true});
                    return;
            }
        }
        case NGTCP2_ERR_CLOSING: terminate(std::nullopt); return;
        case NGTCP2_ERR_DROP_CONN: terminate(local_error(NGTCP2_INTERNAL_ERROR, "connection dropped")); return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
            terminate(ConnectionError{ConnectionError::Kind::VersionMismatch, 0, {}, true});
            return;
        // The alert goes to the peer and the local error code is the crypto range plus the alert:
        // alert 42 gives 0x100 | 42 = 0x12a. The reason prefers the certificate verifier's text,
        // then the alert name.
        case NGTCP2_ERR_CRYPTO: {
            uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            if (alert == 0) alert = GNUTLS_A_INTERNAL_ERROR;
            std::string reason = tls_ctx_.verify_failure;
            if (reason.empty()) {
                const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
                reason = name ? name : "handshake failure";
            }
            ngtcp2_ccerr_set_tls_alert(&ccerr, alert, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
            close_with(ccerr, local_error(NGTCP2_CRYPTO_ERROR | alert, reason));
            return;
        }
        default: {
            ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
            close_with(ccerr, local_error(ccerr.error_code, ngtcp2_strerror(rv)));
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Sending

void Connection::schedule_flush() {
    // At most one flush is posted at a time, so many writes in a row cost one flush.
    if (flush_posted_ || !is_live()) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
    });
}

// Returns false only when the socket would block, meaning the caller keeps the packet and waits
// for writability. Other send errors and a vanished endpoint return true, so the packet counts as
// sent and lost. Server connections send on the endpoint's socket.
bool Connection::send_packet(const uint8_t* data, size_t len) {
    std::error_code ec;
    std::shared_ptr<ServerEndpoint> ep;
    if (!socket_) {
        ep = endpoint_.lock();
        if (!ep) return true;  // nowhere to send from any more
    }
    udp::socket& sock = socket_ ? *socket_ : ep->socket();
    sock.send_to(asio::buffer(data, len), remote_, 0, ec);
    if (would_block(ec)) return false;
    if (ec) {
        VORN_TRACE("sending a packet failed: {}", ec.message());
        return true;  // lost like any other packet
    }
    ++counters_.packets_sent;
    counters_.bytes_sent += len;
    return true;
}

// While send_blocked_ is set, flush returns at once; when the socket is writable the kept packet
// goes out first, and only then does flushing resume.
void Connection::wait_writable() {
    std::shared_ptr<ServerEndpoint> ep;
    if (!socket_) {
        ep = endpoint_.lock();
        if (!ep) return;
    }
    send_blocked_ = true;
    udp::socket& sock = socket_ ? *socket_ : ep->socket();
    sock.async_wait(udp::socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
        self->send_blocked_ = false;
        if (ec || !self->is_live()) return;
        if (!self->blocked_packet_.empty()) {
            if (!self->send_packet(self->blocked_packet_.data(), self->blocked_packet_.size())) {
                self->wait_writable();
                return;
            }
            self->blocked_packet_.clear();
        }
        self->flush();
    });
}

// in_send_queue_ keeps each stream in send_queue_ at most once.
void Connection::queue_send(Stream& s) {
    if (s.in_send_queue_ || !s.has_pending_send()) return;
    s.in_send_queue_ = true;
    send_queue_.push_back(s.id_);
}

// Writes packets until the engine has nothing more, the socket blocks or max_pkts is reached,
// alternating between queued datagrams and the ready streams in queue order. A stream leaves the
// pass when its data is exhausted, it is blocked by flow control or the engine wants another
// stream; still-pending streams are requeued afterwards.
void Connection::flush() {
    if (!is_live() || send_blocked_) return;
    const ngtcp2_tstamp ts = now();
    const size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    const size_t dest_len = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), tx_buf_.size());
    // Example: a send quantum of 12000 and a 1200-byte maximum allow 10 packets; a quantum smaller
    // than one packet still allows 1.
    const size_t max_pkts =
        std::clamp<uint64_t>(ngtcp2_conn_get_send_quantum(conn_) / std::max<size_t>(max_udp, 1), 1, kMaxPacketsPerFlush);
    uint8_t* buf = tx_buf_.data();

    // Streams with data, taken out of the queue; those still pending go back at the end.
    std::vector<std::shared_ptr<Stream>> ready;
    // Streams that went away or have nothing left fall out of the queue here.
    ready.reserve(send_queue_.size());
    for (int64_t id : send_queue_) {
        auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        it->second->in_send_queue_ = false;
        if (it->second->has_pending_send()) ready.push_back(it->second);
    }
    send_queue_.clear();
    size_t next = 0;  // first stream of `ready` not yet exhausted or blocked in this pass
    std::vector<std::shared_ptr<Stream>> blocked;

    // After a stream write, the next packet starts with a datagram if one is queued, and vice
    // versa, so neither starves the other.
    bool prefer_dgram = true;
    size_t pkts = 0;
    for (;;) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize nwrite = 0;
        Stream* s = next < ready.size() ? ready[next].get() : nullptr;
        const bool use_dgram = !dgram_out_.empty() && (prefer_dgram || s == nullptr);

        if (use_dgram) {
            auto& d = dgram_out_.front();
            ngtcp2_vec v{d.data(), d.size()};
            int accepted = 0;
            // With the MORE flag the engine may return NGTCP2_ERR_WRITE_MORE, meaning the packet
            // in buf still has room; the loop then adds more frames to that same packet.
            nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, dest_len, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id_, &v, 1, ts);
            if (accepted) {
                ++counters_.datagrams_sent;
                ++next_dgram_id_;
                dgram_out_bytes_ -= d.size();
                dgram_out_.pop_front();
                dgram_refusals_ = 0;
            }
            // A datagram the engine neither took nor kept room for is dropped; the same packet is
            // then filled with the next datagram only when no stream is waiting.
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                if (!accepted) {
                    dgram_out_bytes_ -= d.size();
                    dgram_out_.pop_front();
                    ++counters_.datagrams_dropped;
                }
                prefer_dgram = !dgram_out_.empty() && s == nullptr;
                continue;
            }
            // The engine rejects this datagram outright, so it is dropped and the next one tried.
            if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
                dgram_out_bytes_ -= d.size();
                dgram_out_.pop_front();
                ++counters_.datagrams_dropped;
                continue;
            }
            // A packet went out without the datagram; on the third such packet in a row, counted
            // across flush calls, the datagram is dropped.
            if (nwrite > 0 && !accepted && ++dgram_refusals_ > 2) {
                // It did not fit into two packets in a row: it never will.
                dgram_out_bytes_ -= d.size();
                dgram_out_.pop_front();
                ++counters_.datagrams_dropped;
                dgram_refusals_ = 0;
            }
            prefer_dgram = false;
        } else if (s != nullptr) {
            // Gathers unsent bytes from the chunks, which cover offsets tx_base_ to tx_total_.
            // Example: base 0, chunks of 100 and 50, 120 sent: the first chunk is skipped and one
            // vector of 30 bytes starts 20 bytes into the second.
            ngtcp2_vec vecs[kMaxStreamVecs];
            size_t nvec = 0;
            uint64_t offset = s->tx_base_;
            uint64_t queued = 0;
            for (auto& chunk : s->tx_chunks_) {
                const uint64_t end = offset + chunk.size();
                if (end > s->tx_sent_) {
                    if (nvec == kMaxStreamVecs) break;
                    const size_t start = static_cast<size_t>(std::max(s->tx_sent_, offset) - offset);
                    vecs[nvec++] = {chunk.data() + start, chunk.size() - start};
                    queued += chunk.size() - start;
                }
                offset = end;
            }
            // FIN goes with these bytes only when they reach the end of everything written.
            const bool fin = s->tx_fin_requested_ && s->tx_sent_ + queued == s->tx_total_;
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize ndatalen = -1;
            nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, dest_len, &ndatalen, flags, s->id_, vecs,
                                               nvec, ts);
            // ndatalen is how many stream bytes the engine took. tx_fin_alone_ records a FIN sent
            // in a frame without data, which on_acked handles apart.
            if (ndatalen >= 0) {
                s->tx_sent_ += static_cast<uint64_t>(ndatalen);
                if (fin && s->tx_sent_ == s->tx_total_) {
                    s->tx_fin_sent_ = true;
                    s->tx_fin_alone_ = ndatalen == 0;
                }
            }
            if (nwrite < 0) {
                switch (nwrite) {
                    // The engine has room for frames of another stream; this stream is requeued
                    // later if it still has data.
                    case NGTCP2_ERR_WRITE_MORE:
                        if (s->has_pending_send()) blocked.push_back(ready[next]);
                        ++next;
                        continue;
                    // Flow control blocks this stream; it is requeued at the end and retried after
                    // credit arrives.
                    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                        blocked.push_back(ready[next]);
                        ++next;
                        continue;
                    case NGTCP2_ERR_STREAM_SHUT_WR:
                    case NGTCP2_ERR_STREAM_NOT_FOUND:
                        // The peer asked us to stop; the engine has reset the stream.
                        if (!s->tx_reset_ && !s->tx_stopped_code_) s->tx_peer_stopped_ = true;
                        s->signal_.notify_all();
                        ++next;
                        continue;
                    default: break;
                }
            } else if (!s->has_pending_send()) {
                ++next;
            }
            prefer_dgram = true;
        } else {
            // No datagram or stream data: the engine still writes acknowledgements, control frames
            // and retransmissions.
            nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, dest_len, nullptr,
                                               NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        }

        // Any other engine failure ends the connection with a close carrying the engine's error
        // code.
        if (nwrite < 0) {
            ngtcp2_ccerr ccerr;
            ngtcp2_ccerr_default(&ccerr);
            ngtcp2_ccerr_set_liberr(&ccerr, static_cast<int>(nwrite), nullptr, 0);
            close_with(ccerr, local_error(ccerr.error_code, ngtcp2_strerror(static_cast<int>(nwrite))));
            return;
        }
        // Zero means the engine has nothing to send now or congestion control holds it back.
        if (nwrite == 0) break;  // nothing more, or congestion-limited
        // The socket is full: the built packet is kept, every stream not finished in this pass is
        // requeued, and sending resumes from wait_writable.
        if (!send_packet(buf, static_cast<size_t>(nwrite))) {
            blocked_packet_.assign(buf, buf + nwrite);
            ngtcp2_conn_update_pkt_tx_time(conn_, ts);
            for (size_t i = next; i < ready.size(); ++i) queue_send(*ready[i]);
            for (auto& b : blocked) queue_send(*b);
            wait_writable();
            arm_timer();
            return;
        }
        // The send quantum is used up; the next timer expiry resumes sending.
        if (++pkts >= max_pkts) break;
    }
    // Tells the engine when packets last went out; it paces later sends from this.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // Streams that still have something go to the back, the ones not reached first.
    for (size_t i = next; i < ready.size(); ++i) queue_send(*ready[i]);
    for (auto& b : blocked) queue_send(*b);
    arm_timer();
}

// Keeps one timer wait on the engine's next expiry, with UINT64_MAX meaning none. Setting a new
// expiry aborts any pending wait, whose handler then returns on the error; a handler that runs
// clears armed_expiry_ so the next call arms again.
void Connection::arm_timer() {
    if (!is_live()) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == armed_expiry_) return;  // already waiting for exactly that
    armed_expiry_ = expiry;
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (ec) return;
        self->armed_expiry_ = 0;
        self->on_timer();
    });
}

// In Closing or Draining, this firing is the end of the three-PTO wait and terminates the
// connection. Otherwise the engine handles its timeouts: idle and handshake timeouts end the
// connection without sending a close, other failures close with the engine's code, and on success
// flush sends any retransmissions or probes it scheduled.
void Connection::on_timer() {
    if (state_ == State::Closing || state_ == State::Draining) {
        terminate(std::nullopt);
        return;
    }
    if (!is_live()) return;
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now()); rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            terminate(ConnectionError::timed_out());
            return;
        }
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
        close_with(ccerr, local_error(ccerr.error_code, ngtcp2_strerror(rv)));
        return;
    }
    note_congestion();
    flush();
}

// ---------------------------------------------------------------------------
// Ending

void Connection::set_error(ConnectionError error) {
    // The first recorded error wins; later ones are ignored.
    if (!error_) error_ = std::move(error);
}

// Every waiter rechecks state after this; called on each ending step.
void Connection::wake_all() {
    state_signal_.notify_all();
    open_signal_.notify_all();
    accept_signal_.notify_all();
    dgram_signal_.notify_all();
    for (auto& [id, s] : streams_) s->signal_.notify_all();
}

// Closes with an application code and reason, recorded locally as LocallyClosed.
void Connection::close(uint64_t code, std::string_view reason) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    close_with(ccerr, {ConnectionError::Kind::LocallyClosed, code, std::string(reason), false});
}

// Writes one CONNECTION_CLOSE, keeps it so on_packet can repeat it, enters Closing and terminates
// after three PTOs. If the engine cannot write a close, the connection ends at once. Does nothing
// once the connection is no longer live, so only the first ending counts.
void Connection::close_with(const ngtcp2_ccerr& ccerr, ConnectionError error) {
    if (!is_live()) return;
    set_error(std::move(error));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buf_.data(), tx_buf_.size(), &ccerr, now());
    if (n <= 0) {
        terminate(std::nullopt);
        return;
    }
    close_packet_.assign(tx_buf_.data(), tx_buf_.data() + n);
    state_ = State::Closing;
    send_packet(close_packet_.data(), close_packet_.size());
    wake_all();
    armed_expiry_ = 0;
    // Setting the new expiry aborts any pending engine-expiry wait; on_timer then sees Closing and
    // terminates.
    timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->on_timer();
    });
}

// The peer has closed: nothing more is sent, and the connection terminates after three PTOs.
void Connection::enter_draining(ConnectionError error) {
    if (!is_live()) return;
    set_error(std::move(error));
    state_ = State::Draining;
    wake_all();
    armed_expiry_ = 0;
    timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->on_timer();
    });
}

// Final step of every ending. It records a fallback error, so error_ is always set afterwards and
// every waiter returns; closes the client socket; unregisters from the endpoint; marks all streams
// closed; and empties every queue. keep holds the object while the endpoint lets go of it.
void Connection::terminate(std::optional<ConnectionError> error) {
    if (state_ == State::Terminated) return;
    auto keep = shared_from_this();
    if (error) set_error(std::move(*error));
    set_error(local_error(NGTCP2_INTERNAL_ERROR, "connection ended"));
    state_ = State::Terminated;
    timer_.cancel();
    if (socket_) {
        std::error_code ec;
        socket_->close(ec);
    }
    if (auto ep = endpoint_.lock()) {
        for (const auto& cid : endpoint_cids_) ep->dissociate(cid);
        ep->on_terminated(*this);
    }
    endpoint_cids_.clear();
    endpoint_.reset();
    wake_all();
    for (auto& [id, s] : streams_) s->closed_ = true;
    streams_.clear();
    incoming_bidi_.clear();
    incoming_uni_.clear();
    send_queue_.clear();
    dgram_out_.clear();
    dgram_out_bytes_ = 0;
    dgram_in_.clear();
    dgram_in_bytes_ = 0;
    blocked_packet_.clear();
}

// Returns the first error recorded, which terminate guarantees at the latest.
asio::awaitable<ConnectionError> Connection::wait_closed() {
    auto self = shared_from_this();
    while (!error_) co_await state_signal_.wait();
    co_return *error_;
}

// ---------------------------------------------------------------------------
// Handshake, streams, datagrams

asio::awaitable<Result<void, ConnectionError>> Connection::handshake() {
    // Waits until established, or returns the recorded error if the connection ended first.
    auto self = shared_from_this();
    for (;;) {
        if (error_) co_return err(*error_);
        if (state_ == State::Established) co_return Result<void, ConnectionError>{};
        co_await state_signal_.wait();
    }
}

// Registers the stream so engine callbacks can find it by id.
std::shared_ptr<Stream> Connection::new_stream(int64_t id) {
    std::shared_ptr<Stream> s(new Stream(*this, id));
    streams_.emplace(id, s);
    return s;
}

// Waits until the handshake is done and the peer grants stream credit;
// NGTCP2_ERR_STREAM_ID_BLOCKED means waiting for extend_max_local_streams. Returns a stream
// handle, so dropping it ends the stream.
asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> Connection::open_stream(bool bidi) {
    auto self = shared_from_this();
    for (;;) {
        if (error_) co_return err(*error_);
        if (state_ == State::Established) {
            int64_t id = -1;
            const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
            if (rv == 0) co_return new_stream(id)->handle();
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return err(local_error(NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(rv)));
        }
        co_await open_signal_.wait();
    }
}

asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> Connection::open_bidi() { return open_stream(true); }
asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> Connection::open_uni() { return open_stream(false); }

// Streams queued but not yet accepted when the connection ends are not handed out, since the error
// check comes first.
asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> Connection::accept_stream(bool bidi) {
    auto self = shared_from_this();
    auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
    for (;;) {
        if (error_) co_return err(*error_);
        if (!queue.empty()) {
            auto s = std::move(queue.front());
            queue.pop_front();
            co_return s->handle();
        }
        co_await accept_signal_.wait();
    }
}

asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> Connection::accept_bidi() {
    return accept_stream(true);
}
asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> Connection::accept_uni() {
    return accept_stream(false);
}

// Grants the peer more streams so that closed plus max_concurrent are allowed in total. Example:
// maximum 20, 3 closed, 20 granted: 3 more are granted. Lowering the maximum never takes credit
// back; it only delays further grants.
void Connection::extend_incoming_limit(bool bidi) {
    if (!is_live()) return;
    auto& limit = bidi ? bidi_limit_ : uni_limit_;
    const uint64_t target = limit.closed + limit.max_concurrent;
    if (target <= limit.issued) return;
    const uint64_t more = target - limit.issued;
    limit.issued = target;
    if (bidi) {
        ngtcp2_conn_extend_max_streams_bidi(conn_, static_cast<size_t>(more));
    } else {
        ngtcp2_conn_extend_max_streams_uni(conn_, static_cast<size_t>(more));
    }
    // The new credit goes out as a frame in the next flush.
    schedule_flush();
}

void Connection::set_max_incoming_uni_streams(uint64_t n) {
    uni_limit_.max_concurrent = n;
    extend_incoming_limit(false);
}

void Connection::set_max_incoming_bidi_streams(uint64_t n) {
    bidi_limit_.max_concurrent = n;
    extend_incoming_limit(true);
}

// A peer-opened stream gives its slot back only after the engine closed it and the application
// finished reading, stopped or saw a reset; slot_released_ keeps each stream from counting twice.
void Connection::release_incoming_slot(Stream& s) {
    if (s.slot_released_ || s.is_local() || !s.closed_) return;
    // The stream counts as open until the application is done with what arrived.
    if (!(s.rx_read_end_ || s.rx_stopped_ || s.rx_reset_code_)) return;
    s.slot_released_ = true;
    auto& limit = s.is_bidi() ? bidi_limit_ : uni_limit_;
    ++limit.closed;
    extend_incoming_limit(s.is_bidi());
}

// Largest datagram that fits both the peer's frame limit and one packet on the current path; empty
// until established or when the peer accepts no datagrams. Example: frame limit 65535, path
// payload 1200, 8-byte destination id: 65532 against 1200 minus 32, so 1168.
std::optional<size_t> Connection::max_datagram_size() const {
    if (!conn_ || !is_live() || state_ != State::Established) return std::nullopt;
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
    if (p == nullptr || p->max_datagram_frame_size == 0) return std::nullopt;
    // DATAGRAM frame: type byte and a length of at most two bytes.
    constexpr size_t kFrameOverhead = 1 + 2;
    const size_t frame_limit = p->max_datagram_frame_size > kFrameOverhead
                                   ? static_cast<size_t>(p->max_datagram_frame_size) - kFrameOverhead
                                   : 0;
    // Short header (flags, destination id, packet number of up to 4 bytes) and AEAD tag.
    const size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + kFrameOverhead;
    const size_t packet_limit = packet > overhead ? packet - overhead : 0;
    return std::min(frame_limit, packet_limit);
}

// Queues the datagram and schedules a flush; over datagram_send_buffer the oldest queued ones are
// dropped, never the one just added.
Result<void, DatagramError> Connection::send_datagram(std::span<const uint8_t> data) {
    if (error_) return err(DatagramError{DatagramError::Kind::ConnectionLost, *error_});
    const auto max = max_datagram_size();
    if (!max) return err(DatagramError{DatagramError::Kind::UnsupportedByPeer, {}});
    if (data.size() > *max) return err(DatagramError{DatagramError::Kind::TooLarge, {}});
    dgram_out_.emplace_back(data.begin(), data.end());
    dgram_out_bytes_ += data.size();
    while (dgram_out_bytes_ > transport_.datagram_send_buffer && dgram_out_.size() > 1) {
        dgram_out_bytes_ -= dgram_out_.front().size();
        dgram_out_.pop_front();
        ++counters_.datagrams_dropped;
    }
    schedule_flush();
    return {};
}

// Datagrams that arrived before the connection ended are still delivered; the error comes only
// once the queue is empty.
asio::awaitable<Result<std::vector<uint8_t>, ConnectionError>> Connection::recv_datagram() {
    auto self = shared_from_this();
    for (;;) {
        if (!dgram_in_.empty()) {
            auto d = std::move(dgram_in_.front());
            dgram_in_.pop_front();
            dgram_in_bytes_ -= d.size();
            co_return d;
        }
        if (error_) co_return err(*error_);
        co_await dgram_signal_.wait();
    }
}

ConnectionStats Connection::stats() const {
    ConnectionStats s = counters_;
    if (conn_) {
        ngtcp2_conn_info info{};
        ngtcp2_conn_get_conn_info(conn_, &info);
        s.latest_rtt = std::chrono::nanoseconds(info.latest_rtt);
        // UINT64_MAX means no RTT sample yet, reported as zero.
        s.min_rtt = std::chrono::nanoseconds(info.min_rtt == UINT64_MAX ? 0 : info.min_rtt);
        s.smoothed_rtt = std::chrono::nanoseconds(info.smoothed_rtt);
        s.rttvar = std::chrono::nanoseconds(info.rttvar);
        s.cwnd = info.cwnd;
        s.ssthresh = info.ssthresh;
        s.bytes_in_flight = info.bytes_in_flight;
    }
    return s;
}

// Empty without a TLS session or before ALPN was agreed.
std::string Connection::alpn() const {
    if (!tls_) return {};
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls_, &proto) != 0) return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(Connection& conn, int64_t id) : conn_(&conn), id_(id), signal_(conn.ex_) {}

Stream::~Stream() = default;

// Bit 0 of the id is clear for client-opened streams. Example: on a client, id 4 is local and id 1
// was opened by the server.
bool Stream::is_local() const {
    const bool client_initiated = (id_ & 0x1) == 0;
    return client_initiated == (conn_->side_ == Connection::Side::Client);
}

std::shared_ptr<Connection> Stream::connection() const { return conn_->handle(); }

// Works like Connection::handle; each stream handle also holds a connection handle, so an
// application that keeps a stream keeps its connection from being closed as abandoned.
std::shared_ptr<Stream> Stream::handle() {
    if (auto h = handle_.lock()) return h;
    auto core = shared_from_this();
    auto conn_handle = conn_->handle();
    std::shared_ptr<Stream> h(core.get(), [core, conn_handle](Stream*) mutable {
        auto ex = core->conn_->ex_;
        asio::post(ex, [core = std::move(core), conn_handle = std::move(conn_handle)] { core->on_handle_dropped(); });
    });
    handle_ = h;
    return h;
}

// An abandoned stream ends cleanly: a writable side gets FIN after its queued data; a readable
// side that already saw FIN drops the rest, otherwise it asks the peer to stop with code 0. Then
// its incoming slot may be freed.
void Stream::on_handle_dropped() {
    if (!handle_.expired()) return;
    if (can_write() && !tx_fin_requested_ && !tx_reset_ && !tx_stopped_code_ && !tx_peer_stopped_ && !closed_ &&
        conn_->is_live()) {
        tx_fin_requested_ = true;
        conn_->queue_send(*this);
        conn_->schedule_flush();
    }
    if (can_read() && !rx_read_end_ && !rx_stopped_ && !rx_reset_code_) {
        if (rx_fin_) {
            discard_received();
            rx_read_end_ = true;
        } else {
            (void)stop_sending(0);
        }
    }
    conn_->release_incoming_slot(*this);
}

// After stop or reset, arriving bytes are not kept and their connection credit is returned at
// once.
void Stream::on_data(const uint8_t* data, size_t len, bool fin) {
    if (rx_stopped_ || rx_reset_code_) {
        if (conn_->is_live()) ngtcp2_conn_extend_max_offset(conn_->conn_, len);
        return;
    }
    if (len > 0) {
        rx_chunks_.emplace_back(data, data + len);
        rx_buffered_ += len;
    }
    if (fin) rx_fin_ = true;
    signal_.notify_all();
}

// Returns connection credit for bytes never read; bytes already read returned theirs in read_some.
void Stream::discard_received() {
    if (rx_buffered_ > 0 && conn_->is_live()) {
        ngtcp2_conn_extend_max_offset(conn_->conn_, rx_buffered_);
        conn_->schedule_flush();
    }
    rx_chunks_.clear();
    rx_front_offset_ = 0;
    rx_buffered_ = 0;
}

// True while bytes or a requested FIN still need sending and the stream is neither reset, stopped
// nor closed.
bool Stream::has_pending_send() const {
    if (tx_reset_ || tx_stopped_code_ || tx_peer_stopped_ || closed_) return false;
    return tx_sent_ < tx_total_ || (tx_fin_requested_ && !tx_fin_sent_);
}

// The acknowledged offset only grows; chunks wholly below it are freed and the base moves up.
// Example: base 0, chunks 100 and 50, ack of 0 to 120: the first chunk goes, the base becomes 100.
// A FIN sent alone counts as acknowledged only with a zero-length acknowledgement.
void Stream::on_acked(uint64_t offset, uint64_t len) {
    tx_acked_ = std::max(tx_acked_, offset + len);
    while (!tx_chunks_.empty() && tx_base_ + tx_chunks_.front().size() <= tx_acked_) {
        tx_base_ += tx_chunks_.front().size();
        tx_chunks_.pop_front();
    }
    if (tx_fin_sent_ && tx_acked_ == tx_total_ && (!tx_fin_alone_ || len == 0)) tx_fin_acked_ = true;
    signal_.notify_all();
}

// A reset is reported before a local stop.
std::optional<StreamError> Stream::read_error() const {
    if (rx_reset_code_) return StreamError{StreamError::Kind::Reset, *rx_reset_code_, {}};
    if (rx_stopped_) return StreamError{StreamError::Kind::ClosedStream, 0, {}};
    return std::nullopt;
}

// Stop codes come first, then a lost connection, then a locally reset or finished send side.
std::optional<StreamError> Stream::write_error() const {
    if (tx_stopped_code_) return StreamError{StreamError::Kind::Stopped, *tx_stopped_code_, {}};
    if (tx_peer_stopped_) return StreamError{StreamError::Kind::Stopped, 0, {}};
    if (conn_->error_) return StreamError::lost(*conn_->error_);
    if (tx_reset_ || tx_fin_requested_) return StreamError{StreamError::Kind::ClosedStream, 0, {}};
    return std::nullopt;
}

// Copies across buffered chunks, then returns the credit for the copied bytes to the peer. Zero
// means the end of the stream, except that an empty buffer also returns zero while data is
// pending. Buffered data is handed out even after the connection ended; the error comes once the
// buffer is empty.
asio::awaitable<Result<size_t, StreamError>> Stream::read_some(std::span<uint8_t> buffer) {
    // Both references keep the stream and connection alive while this coroutine is suspended.
    auto self = shared_from_this();
    auto conn = conn_->shared_from_this();
    if (!can_read()) co_return err(StreamError{StreamError::Kind::WrongDirection, 0, {}});
    for (;;) {
        if (auto e = read_error()) co_return err(*e);
        if (rx_buffered_ > 0) {
            if (buffer.empty()) co_return size_t{0};
            size_t n = 0;
            while (n < buffer.size() && !rx_chunks_.empty()) {
                auto& chunk = rx_chunks_.front();
                const size_t take = std::min(buffer.size() - n, chunk.size() - rx_front_offset_);
                std::memcpy(buffer.data() + n, chunk.data() + rx_front_offset_, take);
                n += take;
                rx_front_offset_ += take;
                if (rx_front_offset_ == chunk.size()) {
                    rx_chunks_.pop_front();
                    rx_front_offset_ = 0;
                }
            }
            rx_buffered_ -= n;
            if (conn_->is_live()) {
                // A closed stream is unknown to the engine, so only connection credit is returned
                // for it.
                if (!closed_) ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, n);
                ngtcp2_conn_extend_max_offset(conn_->conn_, n);
                conn_->schedule_flush();
            }
            co_return n;
        }
        if (rx_fin_) {
            // Reaching the end lets the slot of a peer-opened stream be released.
            rx_read_end_ = true;
            conn_->release_incoming_slot(*this);
            co_return size_t{0};
        }
        if (conn_->error_) co_return err(StreamError::lost(*conn_->error_));
        co_await signal_.wait();
    }
}

// Reads until FIN, failing with TooLong as soon as the total would pass limit. Example: limit 100,
// 90 held: 10 more is fine, 11 more fails.
asio::awaitable<Result<std::vector<uint8_t>, StreamError>> Stream::read_to_end(size_t limit) {
    auto self = shared_from_this();
    auto conn = conn_->shared_from_this();
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto n = co_await read_some(buf);
        if (!n) co_return err(std::move(n).error());
        if (*n == 0) co_return out;
        if (out.size() + *n > limit) co_return err(StreamError{StreamError::Kind::TooLong, 0, {}});
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// Waits while unacknowledged bytes reach stream_send_buffer, then accepts the whole of data, even
// if it goes past that buffer. Bytes first fill the last chunk's spare capacity, then a new chunk
// of at least 16384 bytes. Example: last chunk 16000 of 16384 used, 1000 written: 384 appended,
// 616 in a new chunk.
asio::awaitable<Result<void, StreamError>> Stream::write(std::span<const uint8_t> data, bool fin) {
    auto self = shared_from_this();
    auto conn = conn_->shared_from_this();
    if (!can_write()) co_return err(StreamError{StreamError::Kind::WrongDirection, 0, {}});
    for (;;) {
        if (auto e = write_error()) co_return err(*e);
        if (tx_total_ - tx_acked_ < conn_->transport_.stream_send_buffer) break;
        co_await signal_.wait();
    }
    size_t pos = 0;
    if (!tx_chunks_.empty()) {
        // Appending within the reserved capacity never moves bytes the engine may point at.
        auto& last = tx_chunks_.back();
        const size_t room = last.capacity() - last.size();
        if (room > 0) {
            const size_t take = std::min(room, data.size());
            last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
            pos = take;
        }
    }
    if (pos < data.size()) {
        std::vector<uint8_t> chunk;
        chunk.reserve(std::max(kMinSendChunk, data.size() - pos));
        chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
        tx_chunks_.push_back(std::move(chunk));
    }
    tx_total_ += data.size();
    if (fin) tx_fin_requested_ = true;
    conn_->queue_send(*this);
    conn_->schedule_flush();
    co_return Result<void, StreamError>{};
}

// Asks for FIN after what is already queued, without waiting.
Result<void, StreamError> Stream::finish() {
    if (!can_write()) return err(StreamError{StreamError::Kind::WrongDirection, 0, {}});
    if (auto e = write_error()) return err(*e);
    tx_fin_requested_ = true;
    conn_->queue_send(*this);
    conn_->schedule_flush();
    return {};
}

// The engine is told only while the connection is live and the stream open, but the local state
// changes in every case, so reads fail afterwards.
Result<void, StreamError> Stream::stop_sending(uint64_t code) {
    if (!can_read()) return err(StreamError{StreamError::Kind::WrongDirection, 0, {}});
    if (rx_stopped_) return err(StreamError{StreamError::Kind::ClosedStream, 0, {}});
    if (conn_->is_live() && !closed_) {
        ngtcp2_conn_shutdown_stream_read(conn_->conn_, 0, id_, code);
        conn_->schedule_flush();
    }
    rx_stopped_ = true;
    discard_received();
    conn_->release_incoming_slot(*this);
    signal_.notify_all();
    return {};
}

// The engine is told only while live and open; afterwards writes and wait_acked report the stream
// as closed.
Result<void, StreamError> Stream::reset(uint64_t code) {
    if (!can_write()) return err(StreamError{StreamError::Kind::WrongDirection, 0, {}});
    if (tx_reset_) return err(StreamError{StreamError::Kind::ClosedStream, 0, {}});
    if (conn_->error_) return err(StreamError::lost(*conn_->error_));
    if (conn_->is_live() && !closed_) {
        ngtcp2_conn_shutdown_stream_write(conn_->conn_, 0, id_, code);
        conn_->schedule_flush();
    }
    tx_reset_ = true;
    signal_.notify_all();
    return {};
}

// Succeeds once everything up to FIN is acknowledged. Stop codes are reported first, a local reset
// before a lost connection.
asio::awaitable<Result<void, StreamError>> Stream::wait_acked() {
    auto self = shared_from_this();
    auto conn = conn_->shared_from_this();
    if (!can_write()) co_return err(StreamError{StreamError::Kind::WrongDirection, 0, {}});
    for (;;) {
        if (tx_stopped_code_) co_return err(StreamError{StreamError::Kind::Stopped, *tx_stopped_code_, {}});
        if (tx_peer_stopped_) co_return err(StreamError{StreamError::Kind::Stopped, 0, {}});
        if (tx_fin_acked_) co_return Result<void, StreamError>{};
        if (tx_reset_) co_return err(StreamError{StreamError::Kind::ClosedStream, 0, {}});
        if (conn_->error_) co_return err(StreamError::lost(*conn_->error_));
        co_await signal_.wait();
    }
}

}  // namespace vorn::quic
