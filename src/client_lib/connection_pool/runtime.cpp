#include "client_lib/connection_pool/runtime.hpp"

#include <pthread.h>

#include <cstring>

#include "common/log.hpp"

namespace vorn {

Result<std::unique_ptr<RuntimeThread>, RuntimeError> RuntimeThread::start() {
    std::unique_ptr<RuntimeThread> rt(new RuntimeThread());
    try {
        rt->io_ = std::make_unique<asio::io_context>(1);
        rt->work_.emplace(asio::make_work_guard(*rt->io_));
        std::promise<std::thread::id> started;
        auto started_fut = started.get_future();
        rt->thread_ = std::thread([self = rt.get(), p = std::move(started)]() mutable {
            char name[16];
            std::strncpy(name, kRuntimeThreadName, sizeof name - 1);
            name[sizeof name - 1] = '\0';
            pthread_setname_np(pthread_self(), name);
            p.set_value(std::this_thread::get_id());
            self->body();
        });
        rt->thread_id_ = started_fut.get();
    } catch (const std::system_error& e) {
        return err(RuntimeError{e.what()});
    }
    return rt;
}

void RuntimeThread::body() {
    VORN_DEBUG("connection pool runtime started");
    io_->run();
    // Shutdown: give what is still queued at most the grace period, then drop it.
    io_->restart();
    io_->run_for(kShutdownGrace);
    io_.reset();  // destroys pending handlers and suspended tasks on this thread
    VORN_DEBUG("connection pool runtime stopped");
    finished_.store(true);
}

void RuntimeThread::shutdown() {
    {
        std::lock_guard lock(shutdown_mu_);
        if (!shutdown_sent_) {
            shutdown_sent_ = true;
            work_.reset();
            if (io_) io_->stop();
        }
    }
    if (thread_.joinable() && !on_runtime_thread()) thread_.join();
}

RuntimeThread::~RuntimeThread() {
    // Dropping the runtime without shutdown ends the thread the same way; nobody waits
    // for connections to say goodbye.
    shutdown();
    if (thread_.joinable()) thread_.detach();
}

}  // namespace vorn
