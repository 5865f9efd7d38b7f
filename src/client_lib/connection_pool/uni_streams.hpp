// Incoming unidirectional streams of a room connection: the acceptor that sorts
// them by type, the tasks that watch the server's control and QPACK streams, and
// the adaptive limit on concurrently open incoming WebTransport streams.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/api.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/msgpack_stream.hpp"
#include "common/quic/connection.hpp"
#include "common/quic/signal.hpp"

namespace vorn {

// Counts the incoming WebTransport streams handed out and adapts the connection's
// limit on concurrent incoming unidirectional streams. Shared per connection; the
// counters change under its mutex, so guards may be dropped on any thread. The new
// limit is applied on the connection's executor.
class OpenUniStreamTracker : public std::enable_shared_from_this<OpenUniStreamTracker> {
public:
    // Counts one handed-out stream until it is dropped.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<OpenUniStreamTracker> tracker) : tracker_(std::move(tracker)) {}
        Guard(Guard&& o) noexcept = default;
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                tracker_ = std::move(o.tracker_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

    private:
        void release() {
            if (auto t = std::move(tracker_)) t->on_close();
        }
        std::shared_ptr<OpenUniStreamTracker> tracker_;
    };

    static std::shared_ptr<OpenUniStreamTracker> create(const std::shared_ptr<quic::Connection>& conn);

    // A stream is handed out: counts it until the guard is dropped.
    Guard on_open();

    uint32_t open() const;
    uint32_t limit() const;

private:
    OpenUniStreamTracker(std::weak_ptr<quic::Connection> conn, asio::any_io_executor ex)
        : conn_(std::move(conn)), ex_(std::move(ex)) {}
    void on_close();
    // Gives the current limit to the connection (on its executor).
    void apply();

    std::weak_ptr<quic::Connection> conn_;
    asio::any_io_executor ex_;
    mutable std::mutex mu_;
    h3::UniStreamLimit limit_;
};

// An incoming WebTransport unidirectional stream: its session id, its hello, the
// stream, the decoder holding what arrived after the hello, and its place in the
// tracker.
struct IncomingUniStream {
    uint64_t session_id = 0;
    UniHello hello;
    std::shared_ptr<quic::Stream> stream;
    msgpack::MsgPackBytesDecoder decoder;
    OpenUniStreamTracker::Guard guard;
};

// Incoming WebTransport streams of one connection, in arrival order, each with the
// hello it opens with. A stream whose hello cannot be read is dropped. Every other
// stream type is handled inside. Used on the connection's executor.
class UniStreamAcceptor {
public:
    // The next stream; nothing once the connection accepts no more streams and all
    // queued ones have been taken.
    asio::awaitable<std::optional<IncomingUniStream>> next();

    const std::shared_ptr<OpenUniStreamTracker>& tracker() const { return tracker_; }

    explicit UniStreamAcceptor(const std::shared_ptr<quic::Connection>& conn);

private:
    friend asio::awaitable<void> run_uni_acceptor(std::shared_ptr<UniStreamAcceptor>,
                                                  std::shared_ptr<quic::Connection>);
    friend asio::awaitable<void> handle_uni_stream(std::shared_ptr<UniStreamAcceptor>,
                                                   std::shared_ptr<quic::Connection>,
                                                   std::shared_ptr<quic::Stream>);
    void push(IncomingUniStream s);
    void end();

    std::shared_ptr<OpenUniStreamTracker> tracker_;
    h3::UniStreamSorter sorter_;
    std::deque<IncomingUniStream> queue_;
    quic::Signal signal_;
    bool ended_ = false;
};

// Starts accepting the server's unidirectional streams on `conn` (call on its
// executor, once per connection).
std::shared_ptr<UniStreamAcceptor> accept_uni_streams(std::shared_ptr<quic::Connection> conn);

// Reads the first MessagePack object of a WebTransport stream (after its header) as
// its hello; `decoder` holds what was read so far and keeps what follows the hello.
asio::awaitable<Result<UniHello, msgpack::DecodeError>> read_uni_hello(quic::Stream& stream,
                                                                      msgpack::MsgPackBytesDecoder& decoder);

// Reads the server's control stream (after its type byte; `buffered` holds what
// already followed it) and closes the connection on any violation or on its end.
asio::awaitable<void> handle_control_stream(std::shared_ptr<quic::Connection> conn,
                                            std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered);

// Holds a QPACK stream open; any byte on it stops it with 0x102.
asio::awaitable<void> keep_open(std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered);

}  // namespace vorn
