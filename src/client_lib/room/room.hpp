// The client-side object of one joined room: its join hello (kept current while the
// room runs), its current session, the command queue towards its runner, reconnect
// backoff and the own peer id. Creating a room starts its runner on the connection
// pool's runtime; the runner holds the room weakly, so the room ends when every other
// holder has let go.
//
// Threads: the Python thread calls send_rpc, resend_user_data, close, hello,
// own_peer_id and send_datagram; everything else runs on the pool's runtime. The hello,
// the session and the backoff each have a mutex of their own and no code path holds two
// of them at once.
#pragma once

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client_lib/connection_pool/session.hpp"
#include "common/api.hpp"
#include "common/ids.hpp"
#include "common/quic/signal.hpp"
#include "common/socket_address.hpp"

namespace vorn {

class ConnectionPool;
class Connector;
class Downstream;
class RpcFilter;
// Peer sockets (client_lib/socket): a socket of a session and its kind.
class Socket;
enum class SocketType : uint8_t;

// ---------------------------------------------------------------------------
// Status and errors

enum class RoomStatus { Joining, Joined, Closed };

// "joining", "joined", "closed".
std::string_view to_string(RoomStatus status) noexcept;

// Why a session or a room ended.
struct RoomError {
    enum class Kind {
        Abandoned,               // the room object is gone or its command queue ended
        Connect,                 // connecting failed for good; detail: the failure message
        ConnectionLost,          // the session's event stream ended
        Requested,               // a Close command arrived
        Gateway,                 // detail: the gateway error's text
        Pool,                    // detail: the connection pool error's text
        Encode,                  // detail: the write error's text
        Decode,                  // detail: the MessagePack reader's text
        Json,                    // detail: the JSON reader's text
        FilterRejectedUserData,  // the outgoing user-data hook refused the own user data
        Datagram,                // detail: the datagram reader's text
    };
    Kind kind = Kind::Abandoned;
    std::string detail;

    static RoomError abandoned() { return {Kind::Abandoned, {}}; }
    static RoomError connect(std::string message) { return {Kind::Connect, std::move(message)}; }
    static RoomError connection_lost() { return {Kind::ConnectionLost, {}}; }
    static RoomError requested() { return {Kind::Requested, {}}; }
    static RoomError gateway(std::string text) { return {Kind::Gateway, std::move(text)}; }
    static RoomError pool(std::string text) { return {Kind::Pool, std::move(text)}; }
    static RoomError encode(std::string text) { return {Kind::Encode, std::move(text)}; }
    static RoomError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
    static RoomError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static RoomError filter_rejected_user_data() { return {Kind::FilterRejectedUserData, {}}; }
    static RoomError datagram(std::string text) { return {Kind::Datagram, std::move(text)}; }

    // The display text, e.g. "room has been abandoned", "connection lost",
    // "gateway failed with (<text>)", "invalid datagram (<text>)".
    std::string to_string() const;
    // Variant name and carried text, e.g. `Connect("closed")`, for log lines.
    std::string debug() const;

    // Abandoned and Requested close the room; every other error leads to a reconnect.
    bool closes_room() const noexcept { return kind == Kind::Abandoned || kind == Kind::Requested; }

    friend bool operator==(const RoomError&, const RoomError&) = default;
};

// ---------------------------------------------------------------------------
// Commands

// Commands from the application to the runner.
struct RoomMessage {
    struct SendRpc {
        std::string text;  // JSON text of one Call
    };
    struct ResendUserData {};
    struct Close {};
    std::variant<SendRpc, ResendUserData, Close> v;
};

// Unbounded multi-producer queue of room commands with one consumer on the runtime.
// Pushing never blocks. The queue ends for the consumer once the sending side is
// closed (the room is gone) and every queued command has been taken; it is closed for
// senders once the consumer has closed it (the runner has ended), after which pushes
// are dropped.
class CommandQueue {
public:
    explicit CommandQueue(asio::any_io_executor ex);

    // Queues the command; false (and dropped) when the consumer has closed the queue.
    bool push(RoomMessage message);
    void close_sending();
    void close_receiving();
    bool is_receiving_closed() const;

    // Consumer side (runtime thread only).
    struct Ended {};
    // The next command, Ended once the sending side is closed and the queue drained, or
    // nothing while it is empty.
    std::optional<std::variant<RoomMessage, Ended>> try_pop();
    // The signal the queue notifies (on the runtime) whenever something is pushed or the
    // sending side closes. The consumer may share it with its other sources.
    void set_wake(std::shared_ptr<quic::Signal> wake);

private:
    asio::any_io_executor ex_;
    mutable std::mutex mu_;
    std::deque<RoomMessage> items_;
    bool sending_closed_ = false;
    bool receiving_closed_ = false;
    std::shared_ptr<quic::Signal> wake_;
};

// ---------------------------------------------------------------------------
// Backoff

// Reconnect delays by tier, with ±10 % jitter. Sans-I/O: the time and the random
// fraction are arguments. Not thread-safe on its own; the room keeps it under a mutex.
class TieredBackoff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint8_t kMaxTier = 6;
    static constexpr std::array<std::chrono::milliseconds, 7> kDelays{
        std::chrono::milliseconds(0),   std::chrono::milliseconds(100),  std::chrono::milliseconds(200),
        std::chrono::milliseconds(200), std::chrono::milliseconds(500),  std::chrono::milliseconds(1000),
        std::chrono::milliseconds(2000)};
    static constexpr std::chrono::seconds kDecayStep{5};

    // Tier 0, previous attempt scheduled 5 seconds before `now`, so that the first
    // delay is 0.
    explicit TieredBackoff(Clock::time_point now) : previous_(now - kDecayStep) {}
    TieredBackoff(uint8_t tier, Clock::time_point previous) : tier_(tier), previous_(previous) {}

    // The delay of the next attempt; `r` is a fraction in [0, 1). One full 5 seconds
    // since the previous attempt was scheduled lowers the tier by one; the attempt
    // itself raises it by one (at most 6). The previous-attempt instant becomes
    // now + delay.
    Clock::duration get_delay(Clock::time_point now, float r) noexcept;
    // With a fresh random fraction.
    Clock::duration get_delay(Clock::time_point now) noexcept;

    uint8_t tier() const noexcept { return tier_; }
    Clock::time_point previous_attempt() const noexcept { return previous_; }

private:
    uint8_t tier_ = 0;
    Clock::time_point previous_;
};

// ---------------------------------------------------------------------------
// Session

// A set-once cell for the writer of the current session. Each session gets a fresh
// empty slot; sockets created before the session is established hold the slot and
// wait for it to be filled. Thread-safe.
class WriterSlot {
public:
    // Stores the writer; false when one is already set.
    bool set(std::shared_ptr<SessionWriter> writer);
    std::shared_ptr<SessionWriter> get() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<SessionWriter> writer_;
};

// Key of the socket table: (socket type, socket address).
using SocketKey = std::pair<SocketType, uint64_t>;

// Per-session state of a room: the writer slot and the peer sockets opened on it.
struct RoomSession {
    std::shared_ptr<WriterSlot> writer = std::make_shared<WriterSlot>();
    std::map<SocketKey, std::shared_ptr<Socket>> sockets;
};

// ---------------------------------------------------------------------------
// Room

// Process-wide room reference ids: 1, 2, ... (atomic).
uint32_t next_room_id() noexcept;

// Sorts positions by channel keeping the given order among equal channels, then keeps
// only the last given position of each channel.
void normalize_positions(std::vector<Position>& positions);

// Folds the positions of an own media datagram into the stored positions (sorted by
// channel, one per channel): a position at the origin removes its channel, any other
// replaces or inserts it.
void update_positions(std::vector<Position>& stored, std::span<const Position> sent);

// Folds the entries of an outgoing SetChannelMasks call into the stored default masks:
// `reset` removes all stored masks first; each entry for peer 0 replaces the stored
// peer-0 mask, removes it when the new mask is all channels, or is appended when none
// is stored. Entries for other peers are not stored.
void update_default_masks(std::vector<ChannelMaskEntry>& stored, std::span<const ChannelMaskEntry> given, bool reset);

class Room : public std::enable_shared_from_this<Room> {
public:
    using Clock = TieredBackoff::Clock;

    struct Options {
        std::optional<std::string> gateway;      // gateway URL given at join
        HelloRoom hello;                         // the join hello
        std::shared_ptr<RpcFilter> filter;       // null: NoFilter
        std::shared_ptr<Downstream> downstream;  // may be null
        // How sessions are opened and gateway tokens fetched (connect.hpp). Null: the
        // pool with default connect settings.
        std::shared_ptr<Connector> connector;
    };

    // Builds the room and starts its runner on the pool's runtime. The pool must be
    // running (the caller refuses joins on a pool that has been shut down).
    static std::shared_ptr<Room> create(const std::shared_ptr<ConnectionPool>& pool, Options options);
    // Builds the room without starting a runner, on the given executor (for components
    // that drive the room themselves, such as tests of the connect manager).
    static std::shared_ptr<Room> create_idle(asio::any_io_executor ex, std::weak_ptr<ConnectionPool> pool,
                                             Options options);
    ~Room();

    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // Commands; dropped without an error once the runner has ended.
    void send_rpc(std::string text);
    void resend_user_data();
    void close();
    // True once the runner accepts no more commands.
    bool is_closed() const;

    // The own peer id; nothing while it is 0.
    std::optional<PeerId> own_peer_id() const noexcept;
    void set_own_peer_id(PeerId id) noexcept { own_peer_id_.store(id); }

    // The hello, locked for as long as the returned handle lives.
    struct LockedHello {
        std::unique_lock<std::mutex> lock;
        HelloRoom* hello;
        HelloRoom* operator->() const noexcept { return hello; }
        HelloRoom& operator*() const noexcept { return *hello; }
    };
    LockedHello hello();
    // A copy of the hello.
    HelloRoom hello_copy();

    // The current writer slot (never null).
    std::shared_ptr<WriterSlot> session_writer() const;
    // The server URI of the established session as text; nothing while no writer is set.
    std::optional<std::string> server_address() const;
    // Replaces the session with a fresh one (empty writer slot, no sockets); the old
    // session's sockets go with it.
    void session_reset();
    // Runs `f(RoomSession&)` under the session mutex.
    template <class F>
    decltype(auto) with_session(F&& f) {
        std::lock_guard lock(session_mu_);
        return f(session_);
    }

    // Sends one own voice datagram (stamped and encrypted by the caller): the stored
    // positions follow the datagram's, then the bytes go unchanged as a QUIC datagram
    // on the current session; without a session, or when sending fails, the datagram
    // is dropped. Any thread: the send itself is posted to the runtime.
    void send_datagram(std::vector<uint8_t> bytes);

    // The next reconnect delay (takes the backoff mutex).
    Clock::duration next_delay(Clock::time_point now);

    // Next socket port (starts at 0).
    uint32_t take_port() noexcept { return next_port_.fetch_add(1); }

    uint32_t id() const noexcept { return id_; }
    const std::optional<std::string>& gateway() const noexcept { return gateway_; }
    const std::shared_ptr<RpcFilter>& filter() const noexcept { return filter_; }
    const std::shared_ptr<Downstream>& downstream() const noexcept { return downstream_; }
    const std::shared_ptr<Connector>& connector() const noexcept { return connector_; }
    std::shared_ptr<ConnectionPool> pool() const noexcept { return pool_.lock(); }
    const asio::any_io_executor& executor() const noexcept { return executor_; }
    // The consumer end of the command queue (the runner's).
    const std::shared_ptr<CommandQueue>& commands() const noexcept { return commands_; }

private:
    Room(asio::any_io_executor ex, std::weak_ptr<ConnectionPool> pool, Options options);

    const uint32_t id_;
    asio::any_io_executor executor_;
    std::weak_ptr<ConnectionPool> pool_;
    std::optional<std::string> gateway_;
    std::shared_ptr<RpcFilter> filter_;
    std::shared_ptr<Downstream> downstream_;
    std::shared_ptr<Connector> connector_;
    std::shared_ptr<CommandQueue> commands_;

    std::mutex hello_mu_;
    HelloRoom hello_;
    mutable std::mutex session_mu_;
    RoomSession session_;
    std::mutex backoff_mu_;
    TieredBackoff backoff_;

    std::atomic<PeerId> own_peer_id_{0};
    std::atomic<uint32_t> next_port_{0};
};

}  // namespace vorn
