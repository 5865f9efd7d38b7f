// Handing results from the connection pool's runtime thread to asyncio code.
//
// The runtime thread never runs Python code of its own: it records what happened
// under a plain mutex and, when an asyncio task is waiting, schedules a callback on
// that task's event loop with call_soon_threadsafe (which needs the interpreter lock
// briefly). The callback runs on the loop's thread and converts the C++ value into
// Python objects there, so awaitables always resolve on the loop that awaited them.
//
// Lock order: the interpreter lock before the bridge's mutex, never the other way.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn::py_module {

namespace py = pybind11;

// False once the interpreter is shutting down: foreign threads must not take the
// interpreter lock any more.
bool python_alive() noexcept;

// The running event loop of the calling thread (raises RuntimeError without one).
py::object running_loop();

// Schedules `fn` on `loop` from any thread. Takes the interpreter lock; does nothing
// when the interpreter is shutting down or the loop is closed.
void call_soon_threadsafe(const py::object& loop, std::function<void()> fn);

// An asyncio future waiting for a value, with the loop it belongs to.
struct LoopWaiter {
    py::object loop;
    py::object future;
};

// Lets go of waiters from any thread: with the interpreter lock while the interpreter
// runs, otherwise by leaking the references (the interpreter is going away).
inline void drop_waiters(std::deque<LoopWaiter>& waiters) noexcept {
    if (waiters.empty()) return;
    if (python_alive()) {
        py::gil_scoped_acquire gil;
        waiters.clear();
    } else {
        for (auto& w : waiters) {
            (void)w.loop.release();
            (void)w.future.release();
        }
        waiters.clear();
    }
}

// A queue written from any thread and read with `async for`. `next()` gives an
// awaitable (a future of the caller's running loop) that resolves to the next item,
// converted on the loop's thread, or raises StopAsyncIteration once the queue has
// been closed and drained. Waiting readers are served in the order they asked.
template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
public:
    // Runs with the interpreter lock held, on the reading loop's thread.
    using Convert = std::function<py::object(T&&)>;

    static std::shared_ptr<AsyncQueue> create(Convert convert) {
        return std::shared_ptr<AsyncQueue>(new AsyncQueue(std::move(convert)));
    }

    // Any thread, with or without the interpreter lock.
    void push(T item) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            items_.push_back(std::move(item));
        }
        wake();
    }

    // Any thread: nothing more will be pushed.
    void close() {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
        }
        wake();
    }

    // With the interpreter lock held, inside a running event loop.
    py::object next() {
        py::object loop = running_loop();
        py::object future = loop.attr("create_future")();
        {
            std::lock_guard lock(mu_);
            waiters_.push_back(Waiter{loop, future});
        }
        drain(loop);
        return future;
    }

    size_t pending() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    using Waiter = LoopWaiter;

    explicit AsyncQueue(Convert convert) : convert_(std::move(convert)) {}

public:
    // The last holder may be the runtime thread, which holds no interpreter lock.
    ~AsyncQueue() { drop_waiters(waiters_); }

private:
    // Asks the first waiter's loop to hand out what is there.
    void wake() {
        if (!python_alive()) return;
        py::gil_scoped_acquire gil;
        py::object loop;
        {
            std::lock_guard lock(mu_);
            if (waiters_.empty() || wake_scheduled_) return;
            wake_scheduled_ = true;
            loop = waiters_.front().loop;
        }
        schedule_drain(loop);
    }

    void schedule_drain(const py::object& loop) {
        // Called with the interpreter lock held; the callback (and the loop it holds)
        // is owned by Python from here on.
        auto self = this->shared_from_this();
        call_soon_threadsafe(loop, [self, here = loop] { self->drain(here); });
    }

    // With the interpreter lock held, on the thread running `here`: resolves waiters
    // while items (or the end) are there. A waiter of another loop gets the rest
    // handed to its own loop. Items are converted outside the mutex.
    void drain(const py::object& here) {
        for (;;) {
            Waiter w;
            std::optional<T> item;
            bool end = false;
            {
                std::lock_guard lock(mu_);
                wake_scheduled_ = false;
                while (!waiters_.empty() && waiters_.front().future.attr("done")().template cast<bool>())
                    waiters_.pop_front();  // cancelled while waiting
                if (waiters_.empty()) return;
                if (items_.empty() && !closed_) return;
                if (!waiters_.front().loop.is(here)) {
                    if (!wake_scheduled_) {
                        wake_scheduled_ = true;
                        schedule_drain(waiters_.front().loop);
                    }
                    return;
                }
                if (!items_.empty()) {
                    item.emplace(std::move(items_.front()));
                    items_.pop_front();
                } else if (closed_) {
                    end = true;
                } else {
                    return;
                }
                w = std::move(waiters_.front());
                waiters_.pop_front();
            }
            if (end) {
                w.future.attr("set_exception")(py::reinterpret_steal<py::object>(
                    PyObject_CallNoArgs(PyExc_StopAsyncIteration)));
                continue;
            }
            try {
                w.future.attr("set_result")(convert_(std::move(*item)));
            } catch (py::error_already_set& e) {
                w.future.attr("set_exception")(e.value());
            }
        }
    }

    Convert convert_;
    mutable std::mutex mu_;
    std::deque<T> items_;
    std::deque<Waiter> waiters_;
    bool closed_ = false;
    bool wake_scheduled_ = false;
};

}  // namespace vorn::py_module
