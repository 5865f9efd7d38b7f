// The connection pool: the runtime all network work of its rooms runs on, and the
// table of connections it has opened so that shutting down closes them all.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_lib/connection_pool/runtime.hpp"
#include "client_lib/connection_pool/session.hpp"
#include "common/api.hpp"
#include "common/quic/connect.hpp"
#include "common/uri.hpp"
#include "common/result.hpp"

namespace vorn {

using ConnectionId = uint32_t;

// Process-wide, starting at 1, never reused.
ConnectionId next_connection_id() noexcept;

struct ConnectionPoolError {
    enum class Kind { Connect, OpenBiDi, InvalidServerHello, OpenRoomRejected, Closed };
    Kind kind;
    std::string text;  // display text
    static ConnectionPoolError closed() { return {Kind::Closed, "connection pool is closed"}; }
    static ConnectionPoolError connect(const quic::ConnectError& e) { return {Kind::Connect, e.to_string()}; }
    static ConnectionPoolError open_room_rejected(const std::string& message) {
        return {Kind::OpenRoomRejected, "open room was rejected: " + message};
    }
    const std::string& to_string() const noexcept { return text; }
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    // What the table knows of one connection: how to end it on shutdown.
    struct Entry {
        // Connected: closes the connection with the given application code and reason.
        // Connecting: aborts the connect task (code and reason unused).
        std::function<void(uint64_t code, const std::string& reason)> close;
        bool connected = false;
    };

    // Starts the pool with its own runtime thread.
    static Result<std::shared_ptr<ConnectionPool>, RuntimeError> create();
    ~ConnectionPool();

    asio::io_context::executor_type executor() noexcept { return runtime_->executor(); }
    RuntimeThread& runtime() noexcept { return *runtime_; }

    // Stores or replaces an entry; fails with Closed once the pool has been shut down.
    Result<void, ConnectionPoolError> set_entry(ConnectionId id, Entry entry);
    void remove_entry(ConnectionId id);
    size_t connection_count() const;
    bool is_shut_down() const;

    // Opens a room session: the WebTransport session (with the connect time limit of
    // `settings`), then the room stream with the join hello. Must run on the pool's
    // runtime. The caller bounds it in time; a caller that stops waiting leaves the
    // connect task to run to its end.
    asio::awaitable<Result<Session, ConnectionPoolError>> open_session(Uri server_uri, HelloRoom hello,
                                                                      quic::ConnectOptions options,
                                                                      quic::ConnectSettings settings = {});

    // Closes every connection (code 0, "bye"), aborts connect tasks, stops the runtime
    // thread and waits for it. Safe to call more than once; never from the runtime.
    void shutdown();

private:
    ConnectionPool() = default;

    std::unique_ptr<RuntimeThread> runtime_;
    mutable std::mutex mu_;
    std::optional<std::map<ConnectionId, Entry>> connections_ = std::map<ConnectionId, Entry>{};
};

}  // namespace vorn
