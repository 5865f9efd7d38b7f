#include "client_lib/connection_pool/pool.hpp"

#include <atomic>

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

void ConnectionPool::shutdown() {
    std::optional<std::map<ConnectionId, Entry>> table;
    {
        std::lock_guard lock(mu_);
        table.swap(connections_);
    }
    if (table && !table->empty()) {
        VORN_DEBUG("closing {} connection(s) of the pool", table->size());
        // Connections live on the runtime thread: close them there, waiting a bounded time.
        runtime_->run_and_wait(
            [&table] {
                for (auto& [id, entry] : *table)
                    if (entry.close) entry.close(0, "bye");
            },
            std::chrono::milliseconds(1000));
    }
    runtime_->shutdown();
}

}  // namespace vorn
