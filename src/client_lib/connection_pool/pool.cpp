#include "client_lib/connection_pool/pool.hpp"

#include <atomic>

#include "client_lib/connection_pool/uni_streams.hpp"
#include "client_lib/connection_pool/webtransport.hpp"
#include "common/log.hpp"

namespace vorn {

ConnectionId next_connection_id() noexcept {
    static std::atomic<ConnectionId> counter{1};
    return counter.fetch_add(1);
}

Result<std::shared_ptr<ConnectionPool>, RuntimeError> ConnectionPool::create() {
    auto rt = RuntimeThread::start();
    if (!rt) return err(rt.error());
    std::shared_ptr<ConnectionPool> pool(new ConnectionPool());
    pool->runtime_ = std::move(*rt);
    return pool;
}

ConnectionPool::~ConnectionPool() {
    // Without shutdown the thread still ends; open connections are not told "bye".
    if (runtime_ && !runtime_->on_runtime_thread()) runtime_->shutdown();
}

Result<void, ConnectionPoolError> ConnectionPool::set_entry(ConnectionId id, Entry entry) {
    std::lock_guard lock(mu_);
    if (!connections_) return err(ConnectionPoolError::closed());
    (*connections_)[id] = std::move(entry);
    return {};
}

void ConnectionPool::remove_entry(ConnectionId id) {
    std::lock_guard lock(mu_);
    if (connections_) connections_->erase(id);
}

size_t ConnectionPool::connection_count() const {
    std::lock_guard lock(mu_);
    return connections_ ? connections_->size() : 0;
}

bool ConnectionPool::is_shut_down() const {
    std::lock_guard lock(mu_);
    return !connections_.has_value();
}

namespace {

// The connect task's outcome, shared with open_session and with the table entry that
// aborts the wait when the pool shuts down.
struct ConnectTask {
    explicit ConnectTask(const asio::any_io_executor& ex) : done(ex) {}
    quic::Signal done;
    std::optional<Result<WebTransportSession, quic::ConnectError>> result;
    bool aborted = false;
};

asio::awaitable<void> run_connect(std::shared_ptr<ConnectTask> task, Uri uri, quic::ConnectOptions options,
                                  quic::ConnectSettings settings) {
    auto r = co_await open_webtransport_session(uri, options, std::move(settings));
    if (task->aborted) {
        // Nobody takes this connection any more.
        if (r) r->connection->close(0, "bye");
        co_return;
    }
    task->result = std::move(r);
    task->done.notify_all();
}

}  // namespace

asio::awaitable<Result<Session, ConnectionPoolError>> ConnectionPool::open_session(Uri server_uri, HelloRoom hello,
                                                                                  quic::ConnectOptions options,
                                                                                  quic::ConnectSettings settings) {
    auto self = shared_from_this();
    const ConnectionId id = next_connection_id();
    const asio::any_io_executor ex = co_await asio::this_coro::executor;

    auto task = std::make_shared<ConnectTask>(ex);
    {
        std::lock_guard lock(mu_);
        if (!connections_) co_return err(ConnectionPoolError::closed());
        Entry entry;
        entry.close = [task](uint64_t, const std::string&) {
            task->aborted = true;
            task->done.notify_all();
        };
        (*connections_)[id] = std::move(entry);
    }
    VORN_DEBUG("connection {}: connecting to {}", id, server_uri.host);
    asio::co_spawn(ex, run_connect(task, server_uri, options, std::move(settings)), asio::detached);
    while (!task->result && !task->aborted) co_await task->done.wait();
    if (task->aborted) co_return err(ConnectionPoolError::closed());
    if (!*task->result) {
        // Nothing is left to close: the entry would only take up room until shutdown.
        remove_entry(id);
        co_return err(ConnectionPoolError::connect(task->result->error()));
    }

    WebTransportSession wt = std::move(**task->result);
    auto acceptor = accept_uni_streams(wt.connection);
    auto opened = co_await open_room_stream(server_uri, wt.connection, wt.session_id, std::move(acceptor), hello);

    std::lock_guard lock(mu_);
    if (!connections_) {
        wt.connection->close(0, "bye");
        co_return err(ConnectionPoolError::closed());
    }
    if (!opened) {
        connections_->erase(id);
        // Without a room stream the connection has no use; its side tasks would
        // otherwise keep it open until the server closes it.
        wt.connection->close(0, "");
        using K = RoomStreamError::Kind;
        const auto& e = opened.error();
        switch (e.kind) {
            case K::OpenBiDi: co_return err(ConnectionPoolError{ConnectionPoolError::Kind::OpenBiDi, e.text});
            case K::InvalidServerHello:
                co_return err(ConnectionPoolError{ConnectionPoolError::Kind::InvalidServerHello, e.text});
            case K::Rejected: co_return err(ConnectionPoolError::open_room_rejected(e.text));
        }
    }
    Entry entry;
    entry.connected = true;
    entry.close = [conn = wt.connection](uint64_t code, const std::string& reason) { conn->close(code, reason); };
    (*connections_)[id] = std::move(entry);
    VORN_DEBUG("connection {}: session {} open", id, wt.session_id);
    // A closed connection leaves the table (rooms reconnect on new connections).
    asio::co_spawn(
        ex,
        [](std::weak_ptr<ConnectionPool> pool, std::shared_ptr<quic::Connection> conn,
           ConnectionId id) -> asio::awaitable<void> {
            (void)co_await conn->wait_closed();
            if (auto p = pool.lock()) p->remove_entry(id);
        }(weak_from_this(), wt.connection, id),
        asio::detached);
    co_return std::move(*opened);
}

void ConnectionPool::shutdown() {
    std::shared_ptr<std::map<ConnectionId, Entry>> table;
    {
        std::lock_guard lock(mu_);
        if (connections_) table = std::make_shared<std::map<ConnectionId, Entry>>(std::move(*connections_));
        connections_.reset();
    }
    if (table && !table->empty()) {
        VORN_DEBUG("closing {} connection(s) of the pool", table->size());
        // Connections live on the runtime thread: close them there, and drop their
        // handles there too (a handle posts to the runtime when it goes away, which
        // must happen while the runtime still exists). If the runtime does not get to
        // it within the wait, the table goes with the runtime's pending work.
        runtime_->run_and_wait(
            [table]() mutable {
                for (auto& [id, entry] : *table)
                    if (entry.close) entry.close(0, "bye");
                table->clear();
            },
            std::chrono::milliseconds(1000));
    }
    table.reset();
    runtime_->shutdown();
}

}  // namespace vorn
