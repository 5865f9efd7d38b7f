// One QUIC connection (ngtcp2 + GnuTLS) driven by Asio, and its streams.
//
// Threading: a connection, its streams and its endpoint live on one single-threaded
// io_context. Every member function must be called on that io_context's thread; only
// dropping the last handle of a Connection or Stream may happen anywhere (the work it
// causes is posted to the io_context).
//
// Lifetime: users hold `std::shared_ptr<Connection>` handles. While the connection
// runs, the engine keeps it alive on its own; when the last handle is dropped, the
// connection is closed with application code 0 and an empty reason. Stream handles
// keep their connection's handle alive. Dropping the last handle of a stream
// finishes its sending side (if still open) and stops its receiving side (if not
// read to the end).
//
// Every awaiting operation ends when the connection closes: it then returns the
// connection's close error instead of waiting forever.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/quic/error.hpp"
#include "common/quic/signal.hpp"
#include "common/quic/tls.hpp"
#include "common/result.hpp"

namespace vorn::quic {

using udp = asio::ip::udp;

class ServerEndpoint;
class Stream;
struct ConnectionCallbacks;

// Transport settings of one side. The values stand in for the engine defaults the
// layers above expect; only the number of incoming unidirectional streams differs
// between client (20) and server.
struct TransportConfig {
    uint64_t max_incoming_bidi_streams = 100;
    uint64_t max_incoming_uni_streams = 100;
    uint64_t stream_receive_window = 1'250'000;
    uint64_t receive_window = 16 * 1024 * 1024;
    std::chrono::milliseconds max_idle_timeout{30'000};
    std::chrono::milliseconds handshake_timeout{10'000};
    uint64_t max_datagram_frame_size = 65535;  // 0 disables receiving datagrams
    size_t datagram_receive_buffer = 1'250'000;  // oldest datagrams are dropped beyond this
    size_t datagram_send_buffer = 1'048'576;     // oldest datagrams are dropped beyond this
    size_t stream_send_buffer = 1'048'576;       // unacknowledged bytes per stream before write() waits
};

struct ConnectionStats {
    std::chrono::nanoseconds latest_rtt{0};
    std::chrono::nanoseconds min_rtt{0};
    std::chrono::nanoseconds smoothed_rtt{0};
    std::chrono::nanoseconds rttvar{0};
    uint64_t cwnd = 0;
    uint64_t ssthresh = 0;
    uint64_t bytes_in_flight = 0;
    // UDP datagrams and their bytes as they left and entered the socket.
    uint64_t packets_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t packets_received = 0;
    uint64_t bytes_received = 0;
    // QUIC datagrams put into packets, and those whose packets were declared lost.
    uint64_t datagrams_sent = 0;
    uint64_t datagrams_lost = 0;
    // Times the congestion controller reacted to loss or congestion signals (seen as
    // drops of the slow-start threshold).
    uint64_t congestion_events = 0;
    // QUIC datagrams dropped because a queue was full.
    uint64_t datagrams_dropped = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Side { Client, Server };

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts a client connection on `socket` (bound, owned from now on) towards
    // `remote`, sending the first Initial right away. The handshake runs in the
    // background; await handshake() for its outcome.
    static Result<std::shared_ptr<Connection>, ConnectError> connect(udp::socket socket, const udp::endpoint& remote,
                                                                     const std::string& server_name,
                                                                     std::shared_ptr<const TlsClientConfig> tls,
                                                                     const TransportConfig& transport);

    // Waits until the handshake has completed (ok) or the connection has ended.
    asio::awaitable<Result<void, ConnectionError>> handshake();

    // Streams. Opening waits while the peer's stream limit is reached.
    asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> open_bidi();
    asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> open_uni();
    asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> accept_bidi();
    asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> accept_uni();

    // Concurrent streams the peer may have open towards us. Raising takes effect at
    // once; lowering takes effect as the peer's streams end.
    void set_max_incoming_uni_streams(uint64_t n);
    void set_max_incoming_bidi_streams(uint64_t n);

    // QUIC datagrams. send_datagram queues and returns at once.
    Result<void, DatagramError> send_datagram(std::span<const uint8_t> data);
    asio::awaitable<Result<std::vector<uint8_t>, ConnectionError>> recv_datagram();
    // Largest payload send_datagram accepts now; nothing when the peer takes none
    // (or before the handshake has finished).
    std::optional<size_t> max_datagram_size() const;

    // Closes with an application error code and reason; the peer sees both.
    void close(uint64_t code, std::string_view reason);
    // Waits until the connection has closed and returns why.
    asio::awaitable<ConnectionError> wait_closed();
    // Why the connection closed, if it has.
    std::optional<ConnectionError> close_error() const { return error_; }
    bool is_closed() const { return error_.has_value(); }

    ConnectionStats stats() const;
    Side side() const { return side_; }
    const udp::endpoint& remote_endpoint() const { return remote_; }
    const udp::endpoint& local_endpoint() const { return local_; }
    const std::string& server_name() const { return tls_ctx_.server_name; }
    // Negotiated ALPN protocol (empty before the handshake).
    std::string alpn() const;
    const asio::any_io_executor& get_executor() const { return ex_; }

private:
    friend class Stream;
    friend class ServerEndpoint;
    friend struct ConnectionCallbacks;

    enum class State { Handshaking, Established, Closing, Draining, Terminated };

    // Streams that the peer may open concurrently, kept as QUIC's cumulative limit.
    struct IncomingLimit {
        uint64_t max_concurrent = 0;
        uint64_t issued = 0;  // cumulative limit announced so far
        uint64_t closed = 0;  // incoming streams that ended
    };

    Connection(asio::any_io_executor ex, Side side, std::shared_ptr<ServerEndpoint> endpoint,
               const TransportConfig& transport);

    // Server side: a connection for the client Initial `hd`, answered on the
    // endpoint's socket.
    static Result<std::shared_ptr<Connection>, TlsError> accept(std::shared_ptr<ServerEndpoint> endpoint,
                                                                const ngtcp2_pkt_hd& hd, const udp::endpoint& local,
                                                                const udp::endpoint& remote,
                                                                const TransportConfig& transport,
                                                                const TlsServerConfig& tls);

    std::shared_ptr<Connection> handle();
    void on_handle_dropped();

    // Incoming packets (client socket or endpoint dispatch).
    void on_packet(const uint8_t* data, size_t len);
    void handle_read_error(int rv);
    void note_congestion();
    void start_client_read();
    void on_client_readable();

    // Outgoing packets.
    void schedule_flush();
    void flush();
    bool send_packet(const uint8_t* data, size_t len);  // false: socket would block
    void wait_writable();
    void arm_timer();
    void on_timer();

    // Ending.
    void close_with(const ngtcp2_ccerr& ccerr, ConnectionError error);
    void enter_draining(ConnectionError error);
    void terminate(std::optional<ConnectionError> error);
    void set_error(ConnectionError error);
    void wake_all();

    // Stream bookkeeping.
    std::shared_ptr<Stream> new_stream(int64_t id);
    void queue_send(Stream& s);
    void release_incoming_slot(Stream& s);
    void extend_incoming_limit(bool bidi);
    asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> open_stream(bool bidi);
    asio::awaitable<Result<std::shared_ptr<Stream>, ConnectionError>> accept_stream(bool bidi);

    ngtcp2_tstamp now() const;
    ngtcp2_conn* conn() const { return conn_; }
    bool is_live() const { return state_ == State::Handshaking || state_ == State::Established; }

    asio::any_io_executor ex_;
    Side side_;
    TransportConfig transport_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    TlsSessionContext tls_ctx_;
    std::shared_ptr<const TlsClientConfig> client_tls_;  // kept for the session's credentials
    ngtcp2_path_storage path_{};
    udp::endpoint local_;
    udp::endpoint remote_;

    // Client: the connection's own socket. Server: the endpoint's shared socket.
    std::optional<udp::socket> socket_;
    std::weak_ptr<ServerEndpoint> endpoint_;
    std::vector<ngtcp2_cid> endpoint_cids_;     // server: ids routed to us by the endpoint
    std::unordered_set<uint8_t> client_cids_;  // client: our 1-byte ids in use

    State state_ = State::Handshaking;
    std::optional<ConnectionError> error_;
    std::vector<uint8_t> close_packet_;
    uint64_t packets_since_close_ = 0;
    std::weak_ptr<Connection> handle_;

    asio::steady_timer timer_;
    ngtcp2_tstamp armed_expiry_ = 0;  // what timer_ waits for; 0: nothing known
    bool flush_posted_ = false;
    bool send_blocked_ = false;
    std::vector<uint8_t> tx_buf_;
    std::vector<uint8_t> blocked_packet_;
    std::vector<uint8_t> rx_buf_;

    Signal state_signal_;   // handshake done, closed
    Signal open_signal_;    // stream credit from the peer
    Signal accept_signal_;  // incoming streams
    Signal dgram_signal_;   // incoming datagrams

    std::unordered_map<int64_t, std::shared_ptr<Stream>> streams_;
    std::deque<std::shared_ptr<Stream>> incoming_bidi_;
    std::deque<std::shared_ptr<Stream>> incoming_uni_;
    std::deque<int64_t> send_queue_;
    IncomingLimit bidi_limit_;
    IncomingLimit uni_limit_;

    std::deque<std::vector<uint8_t>> dgram_out_;
    size_t dgram_out_bytes_ = 0;
    std::deque<std::vector<uint8_t>> dgram_in_;
    size_t dgram_in_bytes_ = 0;
    uint64_t next_dgram_id_ = 0;
    unsigned dgram_refusals_ = 0;

    ConnectionStats counters_;
    uint64_t last_ssthresh_ = UINT64_MAX;
};

class Stream : public std::enable_shared_from_this<Stream> {
public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int64_t id() const { return id_; }
    bool is_bidi() const { return (id_ & 0x2) == 0; }
    bool is_local() const;
    bool can_read() const { return is_bidi() || !is_local(); }
    bool can_write() const { return is_bidi() || is_local(); }
    std::shared_ptr<Connection> connection() const;

    // Reads up to buffer.size() bytes, waiting for at least one. 0 means the peer
    // finished the stream (for a non-empty buffer).
    asio::awaitable<Result<size_t, StreamError>> read_some(std::span<uint8_t> buffer);
    // Reads until the peer finishes; more than `limit` bytes is TooLong.
    asio::awaitable<Result<std::vector<uint8_t>, StreamError>> read_to_end(size_t limit);

    // Queues all of `data` (and the end of the stream with `fin`), waiting while
    // the stream's send buffer is full.
    asio::awaitable<Result<void, StreamError>> write(std::span<const uint8_t> data, bool fin = false);
    // Ends the sending side once everything queued has been sent.
    Result<void, StreamError> finish();
    // Asks the peer to stop sending; unread data is discarded.
    Result<void, StreamError> stop_sending(uint64_t code);
    // Abandons the sending side; unsent data is discarded.
    Result<void, StreamError> reset(uint64_t code);
    // Waits until the peer has acknowledged everything sent including the end of
    // the stream. Stopped when the peer stopped the stream first.
    asio::awaitable<Result<void, StreamError>> wait_acked();

private:
    friend class Connection;
    friend struct ConnectionCallbacks;

    Stream(Connection& conn, int64_t id);

    std::shared_ptr<Stream> handle();
    void on_handle_dropped();

    // Receiving.
    void on_data(const uint8_t* data, size_t len, bool fin);
    void discard_received();
    bool rx_finished() const;  // nothing more will ever be read
    // Sending.
    bool has_pending_send() const;
    void on_acked(uint64_t offset, uint64_t len);
    void drop_send_buffer();
    bool tx_complete() const;

    std::optional<StreamError> read_error() const;
    std::optional<StreamError> write_error() const;

    // Not owning: whoever can reach the stream (a handle, the connection's own
    // tables, a running operation) keeps the connection alive.
    Connection* conn_;
    int64_t id_;
    Signal signal_;
    std::weak_ptr<Stream> handle_;

    // Receive side.
    std::deque<std::vector<uint8_t>> rx_chunks_;
    size_t rx_front_offset_ = 0;
    size_t rx_buffered_ = 0;
    bool rx_fin_ = false;       // the end of the stream has been received
    bool rx_read_end_ = false;  // the application has seen the end
    std::optional<uint64_t> rx_reset_code_;
    bool rx_stopped_ = false;

    // Send side: chunks hold everything not yet acknowledged, starting at tx_base_.
    std::deque<std::vector<uint8_t>> tx_chunks_;
    uint64_t tx_base_ = 0;
    uint64_t tx_total_ = 0;  // bytes queued so far
    uint64_t tx_sent_ = 0;   // bytes handed to the engine
    uint64_t tx_acked_ = 0;  // bytes acknowledged, contiguous from 0
    bool tx_fin_requested_ = false;
    bool tx_fin_sent_ = false;
    bool tx_fin_alone_ = false;  // the end went out in a frame without data
    bool tx_fin_acked_ = false;
    bool tx_reset_ = false;
    std::optional<uint64_t> tx_stopped_code_;
    bool tx_peer_stopped_ = false;  // the engine refused more data before the code was known
    bool in_send_queue_ = false;

    bool closed_ = false;         // the engine has released the stream
    bool slot_released_ = false;  // incoming stream counted as ended
};

}  // namespace vorn::quic
