// Helpers for tests that run client and server coroutines on one io_context.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <exception>

// ASSERT for coroutines: records the failure and leaves the coroutine.
#define CO_ASSERT(cond, msg)                                         \
    do {                                                             \
        if (!(cond)) {                                               \
            ADD_FAILURE() << "assertion failed: " #cond "; " << msg; \
            co_return;                                               \
        }                                                            \
    } while (0)

namespace vorn::test {

inline asio::ip::udp::endpoint loopback(uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Runs `test` on `io` until it finishes, giving up after `limit`.
inline void run(asio::io_context& io, asio::awaitable<void> test, std::chrono::seconds limit) {
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(test), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
        io.stop();
    });
    io.restart();
    io.run_for(limit);
    if (failure) std::rethrow_exception(failure);
    ASSERT_TRUE(finished) << "test coroutine did not finish within " << limit.count() << " s";
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace vorn::test
