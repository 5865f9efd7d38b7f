/*
 * Runs one room's whole connection life. connect_cycle makes timed connect attempts until one
 * yields a session or an error ends the cycle. run hands each session to a Worker, reports every
 * status change downstream, and reconnects until an error closes the room; it then stops the
 * command queue from receiving. One wake_ signal is shared by the command queue, each attempt task
 * and the worker's pump, so a single wait covers commands, results and events. The room is only
 * held weakly, and each lock lasts one short block, so the runner never keeps the room alive.
 */
#include "client_lib/room/runner.hpp"

#include <random>

#include "client_lib/connect.hpp"
#include "client_lib/downstream.hpp"
#include "client_lib/room/filter.hpp"
#include "client_lib/room/worker.hpp"
#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn {

// On the first cycle, 2 attempts with 0 rejections retries, but 3 attempts or any rejection stops.
// On a reconnect only rejections count: 2 retries and 3 stops.
bool should_retry_connect(bool first_cycle, uint64_t attempts, uint64_t rejections) noexcept {
    if (first_cycle) return rejections == 0 && attempts < 3;
    return rejections < 3;
}

namespace {

// Resets the room's session on destruction if the room still exists. The weak pointer keeps the
// guard from extending the room's life.
struct SessionResetGuard {
    std::weak_ptr<Room> room;
    ~SessionResetGuard() {
        if (auto r = room.lock()) r->session_reset();
    }
};

class Runner {
public:
    Runner(std::weak_ptr<Room> room, std::shared_ptr<CommandQueue> commands, asio::any_io_executor ex)
        : room_(std::move(room)), commands_(std::move(commands)), wake_(std::make_shared<quic::Signal>(ex)) {
        // From here on, pushing a command notifies wake_, the same signal the attempt tasks and
        // the worker's pump notify.
        commands_->set_wake(wake_);
    }

    asio::awaitable<void> run() {
        VORN_DEBUG("starting connection");
        report(RoomStatus::Joining, "initial connect");
        bool first = true;
        RoomError final_error;
        for (;;) {
            auto session = co_await connect_cycle(first);
            if (!session) {
                final_error = std::move(session).error();
                break;
            }
            std::shared_ptr<SessionWriter> writer = session->writer;
            {
                auto room = room_.lock();
                if (!room) {
                    // No room is left to serve the new session, so its connection is closed at
                    // once rather than left open.
                    writer->connection()->close(0, "");
                    final_error = RoomError::abandoned();
                    break;
                }
                // The writer is published to the room before Joined is reported.
                room->session_writer()->set(writer);
            }
            report(RoomStatus::Joined, "");
            RoomError ended;
            {
                // The session is reset when its worker is done, also when the runtime
                // drops this task at shutdown: the room must not keep the writer (and
                // its connection) beyond the runtime.
                SessionResetGuard reset{room_};
                // The guard is declared before the worker and is destroyed after it. So the
                // worker's destructor closes the connection first, and only then does the room
                // drop its writer.
                Worker worker(room_, commands_, wake_, std::move(*session));
                // Drops the runner's own reference once the worker holds one, so the runner keeps
                // nothing of the session.
                writer.reset();
                ended = co_await worker.run();
            }
            // Errors that do not close the room lead to a reconnect with first = false, which
            // switches should_retry_connect to the reconnect rule.
            if (ended.closes_room()) {
                final_error = std::move(ended);
                break;
            }
            report(RoomStatus::Joining, ended.to_string());
            first = false;
        }
        VORN_DEBUG("room closed; {}", final_error.debug());
        report(RoomStatus::Closed, final_error.to_string());
        commands_->close_receiving();
    }

private:
    void report(RoomStatus status, const std::string& message) {
        VORN_DEBUG("room status {}: {}", to_string(status), message);
        auto room = room_.lock();
        if (room && room->downstream()) room->downstream()->emit_room_status(room, status, message);
    }

    // One attempt running on its own, so that a Close can end the wait at once.
    struct Attempt {
        // Shared by the cycle and the spawned attempt task. The timer holds the attempt back for
        // the room's delay, result is filled by the task, and abandoned tells the task its outcome
        // is unwanted.
        explicit Attempt(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        std::optional<Result<Session, ConnectFailure>> result;
        bool abandoned = false;
    };

    // Builds the hello once per cycle and one ConnectManager reused by every attempt. A filter
    // failure or a vanished room ends the cycle without trying.
    asio::awaitable<Result<Session, RoomError>> connect_cycle(bool first) {
        std::shared_ptr<ConnectManager> manager;
        {
            auto room = room_.lock();
            if (!room) co_return err(RoomError::abandoned());
            UserData sent;
            {
                auto hello = room->hello();
                // Only channel mask entries with peer_id 0 are sent at connect time.
                std::erase_if(hello->channel_masks, [](const ChannelMaskEntry& e) { return e.peer_id != 0; });
                auto filtered = filter_user_data(*room->filter(), hello->user_data);
                if (!filtered) co_return err(std::move(filtered).error());
                sent = std::move(*filtered);
            }
            manager = std::make_shared<ConnectManager>(room, room->gateway(), std::move(sent));
        }
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        thread_local std::minstd_rand rng(static_cast<uint32_t>(random_f32() * 2147483647.0f) | 1u);

        for (;;) {
            std::chrono::steady_clock::duration delay;
            {
                auto room = room_.lock();
                if (!room) co_return err(RoomError::abandoned());
                // The delay is asked of the room before each attempt.
                delay = room->next_delay(std::chrono::steady_clock::now());
            }
            auto attempt = std::make_shared<Attempt>(ex);
            attempt->timer.expires_after(delay);
            // Runs detached so the cycle can keep watching the command queue while the attempt
            // waits or connects.
            asio::co_spawn(
                ex,
                [](std::shared_ptr<Attempt> attempt, std::shared_ptr<ConnectManager> manager,
                   std::shared_ptr<quic::Signal> wake) -> asio::awaitable<void> {
                    asio::error_code ec;
                    // The error code is ignored. A cancel only ends the wait early, and the
                    // abandoned check below then returns.
                    co_await attempt->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    if (attempt->abandoned) co_return;
                    auto r = co_await manager->run();
                    if (attempt->abandoned) {
                        // A session that connected after the cycle gave up has no taker, so its
                        // connection is closed here.
                        if (r) r->writer->connection()->close(0, "");
                        co_return;
                    }
                    attempt->result.emplace(std::move(r));
                    wake->notify_all();
                }(attempt, manager, wake_),
                asio::detached);

            for (;;) {
                // A random order each round keeps a busy command queue from hiding a finished
                // attempt, and the reverse.
                const bool commands_first = (rng() & 1u) != 0;
                std::optional<RoomError> stop;
                bool done = false;
                bool progressed = false;
                for (int i = 0; i < 2 && !progressed; ++i) {
                    // With commands_first true, i = 0 checks commands and i = 1 the result. With
                    // it false, the order is swapped.
                    if ((i == 0) == commands_first) {
                        auto c = commands_->try_pop();
                        if (!c) continue;
                        progressed = true;
                        if (std::holds_alternative<CommandQueue::Ended>(*c)) {
                            stop = RoomError::abandoned();
                        } else if (std::holds_alternative<RoomMessage::Close>(std::get<RoomMessage>(*c).v)) {
                            stop = RoomError::requested();
                        }
                        // Calls and resends while connecting are discarded.
                    } else if (attempt->result) {
                        progressed = true;
                        done = true;
                    }
                }
                if (stop) {
                    // Marking the attempt abandoned and cancelling the timer keeps a pending
                    // attempt from connecting. One already inside manager->run closes its own
                    // session.
                    attempt->abandoned = true;
                    attempt->timer.cancel();
                    co_return err(std::move(*stop));
                }
                if (done) break;
                // Sleeps only when neither source had anything this round.
                if (!progressed) co_await wake_->wait();
            }

            auto result = std::move(*attempt->result);
            if (result) co_return std::move(*result);
            const ConnectFailure& failure = result.error();
            // On a retry the failure is reported as Joining, and the outer loop asks for the next
            // delay.
            if (!should_retry_connect(first, failure.attempts, failure.rejections))
                co_return err(RoomError::connect(failure.message));
            report(RoomStatus::Joining, failure.message);
        }
    }

    std::weak_ptr<Room> room_;
    std::shared_ptr<CommandQueue> commands_;
    std::shared_ptr<quic::Signal> wake_;
};

}  // namespace

void start_runner(const std::shared_ptr<Room>& room) {
    // The lambda's parameter holds the shared Runner for as long as run() is suspended.
    auto runner = std::make_shared<Runner>(room, room->commands(), room->executor());
    asio::co_spawn(
        room->executor(),
        [](std::shared_ptr<Runner> runner) -> asio::awaitable<void> { co_await runner->run(); }(std::move(runner)),
        asio::detached);
}

}  // namespace vorn
