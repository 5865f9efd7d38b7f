// The connection pool's runtime: one asio::io_context driven by a thread of its own.
// Every network task of a pool runs there; Python threads only post work to it.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/result.hpp"

namespace vorn {

// The name the runtime thread carries (the kernel keeps the first 15 bytes).
inline constexpr const char* kRuntimeThreadName = "vorn connection pool";
// How long tasks get to finish once shutdown has been signalled.
inline constexpr std::chrono::seconds kShutdownGrace{1};

struct RuntimeError {
    std::string text;
    const std::string& to_string() const noexcept { return text; }
};

class RuntimeThread {
public:
    // Starts the thread and hands it the runtime; fails with the I/O error's text.
    static Result<std::unique_ptr<RuntimeThread>, RuntimeError> start();
    ~RuntimeThread();

    RuntimeThread(const RuntimeThread&) = delete;
    RuntimeThread& operator=(const RuntimeThread&) = delete;

    asio::io_context& context() noexcept { return *io_; }
    asio::io_context::executor_type executor() noexcept { return io_->get_executor(); }

    // Runs `f` on the runtime thread and waits for it (at most `timeout`); returns
    // false when it did not run in time or the runtime has stopped.
    template <class F>
    bool run_and_wait(F&& f, std::chrono::milliseconds timeout);

    // Sends the shutdown signal (once) and waits until the thread has finished: tasks
    // get at most one second, then whatever is still pending is dropped. Must not be
    // called from the runtime thread itself.
    void shutdown();

    bool on_runtime_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }
    bool finished() const noexcept { return finished_.load(); }

private:
    RuntimeThread() = default;
    void body();

    std::unique_ptr<asio::io_context> io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::thread::id thread_id_;
    std::mutex shutdown_mu_;
    bool shutdown_sent_ = false;
    std::atomic<bool> finished_{false};
};

template <class F>
bool RuntimeThread::run_and_wait(F&& f, std::chrono::milliseconds timeout) {
    if (finished_.load()) return false;
    if (on_runtime_thread()) {
        f();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(*io_, [done, fn = std::forward<F>(f)]() mutable {
        fn();
        done->set_value();
    });
    return fut.wait_for(timeout) == std::future_status::ready;
}

}  // namespace vorn
