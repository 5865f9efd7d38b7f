// A wake-up signal for coroutines on one executor. Waiters always re-check their
// condition after waking: notify_all() wakes every current waiter, and a wait that
// starts after the notification sleeps until the next one.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace vorn::quic {

class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Wakes every coroutine currently waiting. Never resumes anyone inline.
    void notify_all() { timer_.cancel(); }

    // Suspends until the next notify_all().
    asio::awaitable<void> wait() {
        asio::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // Suspends until the next notify_all() or until `deadline`, whichever comes first.
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
        // The alarm's handler may already be queued when this wait ends for another
        // reason; the shared flag keeps it from touching a signal that is gone.
        struct Guard {
            std::shared_ptr<bool> active = std::make_shared<bool>(true);
            ~Guard() { *active = false; }
        } guard;
        asio::steady_timer alarm(timer_.get_executor(), deadline);
        alarm.async_wait([this, active = guard.active](const asio::error_code& ec) {
            if (!ec && *active) notify_all();
        });
        co_await wait();
    }

private:
    asio::steady_timer timer_;
};

// A mutex for coroutines on one executor: lock() suspends while another coroutine
// holds it. The guard unlocks when it goes away, also when its coroutine is destroyed.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }

    private:
        void unlock() {
            if (auto* m = std::exchange(m_, nullptr)) {
                m->locked_ = false;
                m->signal_.notify_all();
            }
        }
        AsyncMutex* m_ = nullptr;
    };

    explicit AsyncMutex(const asio::any_io_executor& ex) : signal_(ex) {}

    asio::awaitable<Guard> lock() {
        while (locked_) co_await signal_.wait();
        locked_ = true;
        co_return Guard(this);
    }

private:
    Signal signal_;
    bool locked_ = false;
};

}  // namespace vorn::quic
