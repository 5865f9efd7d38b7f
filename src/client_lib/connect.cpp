/*
 * Connects a room to its server. PoolConnector implements Connector on a weakly held
 * ConnectionPool and runs the blocking gateway request on its own thread. ConnectManager::run
 * reads the room's token claims without verification. It then either opens a session at the server
 * they name or exchanges the token at the gateway and loops with the new claims. Session opening
 * is bounded by open_limit_: a detached coroutine does the work and reports through a shared
 * signal. The counters for attempts, direct attempts and rejections go into each failure for the
 * runner.
 */
#include "client_lib/connect.hpp"

#include <thread>

#include "client_lib/connection_pool/pool.hpp"
#include "client_lib/room/room.hpp"
#include "common/log.hpp"

namespace vorn {

namespace {

// The hello parameter carrying connect options; it is stripped before a hello is sent.
constexpr const char* kInternalParameter = "__internal";

std::string debug_optional(const std::optional<std::string>& v) {
    // Dumping through JSON quotes and escapes the string.
    return v ? "Some(" + nlohmann::json(*v).dump() + ")" : "None";
}

}  // namespace

// --- PoolConnector --------------------------------------------------------------

bool PoolConnector::pool_available() const {
    // A pool that is gone and one that has shut down both count as unavailable.
    auto pool = pool_.lock();
    return pool && !pool->is_shut_down();
}

asio::awaitable<Result<Session, ConnectionPoolError>> PoolConnector::open_session(Uri server_uri, HelloRoom hello,
                                                                                 quic::ConnectOptions options) {
    auto pool = pool_.lock();
    if (!pool) co_return err(ConnectionPoolError::closed());
    co_return co_await pool->open_session(std::move(server_uri), std::move(hello), options, settings_);
}

asio::awaitable<Result<std::string, GatewayError>> PoolConnector::request_token(std::string gateway_url,
                                                                               std::string token) {
    // The HTTP client blocks: the request runs on a thread of its own and hands its
    // result back on the runtime.
    struct Shared {
        // Shared is owned by both the waiting coroutine and the worker thread, so it outlives
        // whichever finishes first.
        explicit Shared(const asio::any_io_executor& ex) : done(ex) {}
        quic::Signal done;
        std::optional<Result<std::string, GatewayError>> result;
    };
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>(ex);
    // The thread holds only the weak pool, so it never keeps the pool alive.
    std::thread([shared, ex, pool = pool_, url = std::move(gateway_url), token = std::move(token)]() mutable {
        auto r = Gateway(std::move(url)).request_token(token);
        // A pool that has shut down has no runtime left to hand the result to.
        auto alive = pool.lock();
        if (!alive || alive->is_shut_down()) return;
        // The result is posted to the executor, so it is stored and signalled on the runtime
        // rather than on the worker thread.
        asio::post(ex, [shared, r = std::move(r)]() mutable {
            shared->result.emplace(std::move(r));
            shared->done.notify_all();
        });
    }).detach();
    while (!shared->result) co_await shared->done.wait();
    co_return std::move(*shared->result);
}

// --- ConnectManager -------------------------------------------------------------

std::optional<quic::ConnectOptions> read_connect_options(const HelloRoom& hello) {
    // A missing key or a non-object value gives nullopt. Unknown keys are ignored, but a known key
    // with a non-boolean value rejects the whole object.
    auto it = hello.parameters.find(kInternalParameter);
    if (it == hello.parameters.end() || !it->second.is_object()) return std::nullopt;
    quic::ConnectOptions options;
    for (const auto& [key, value] : it->second.items()) {
        if (key == "allow_invalid_certificates") {
            if (!value.is_boolean()) return std::nullopt;
            options.allow_invalid_certificates = value.get<bool>();
        } else if (key == "allow_invalid_hostnames") {
            if (!value.is_boolean()) return std::nullopt;
            options.allow_invalid_hostnames = value.get<bool>();
        }
    }
    return options;
}

ConnectManager::ConnectManager(std::shared_ptr<Room> room, std::optional<std::string> gateway,
                               std::optional<UserData> sent_user_data)
    : room_(room),
      connector_(room->connector()),
      gateway_(std::move(gateway)),
      sent_user_data_(std::move(sent_user_data)) {
    // The options are read once here; later changes to the hello are not seen.
    auto hello = room->hello();
    options_ = read_connect_options(*hello);
}

HelloRoom ConnectManager::get_cleaned_up_hello() const {
    auto room = room_.lock();
    // With the room gone, a default hello is returned.
    if (!room) return {};
    HelloRoom copy = room->hello_copy();
    // Erasing on a copy keeps the internal options out of what is sent while the room's own hello
    // keeps them.
    copy.parameters.erase(kInternalParameter);
    if (sent_user_data_) copy.user_data = *sent_user_data_;
    return copy;
}

bool ConnectManager::should_contact_sfu(const Claims& claims) const {
    // After three direct attempts, a token the gateway accepts is sent to the gateway instead.
    if (sfu_attempts_ >= 3 && claims.is_in_audience(Audience::Gateway, true)) return false;
    if (!claims.is_in_audience(Audience::Sfu, false)) return false;
    // A direct connection needs a connection id and a server URI in the claims.
    if (!claims.cid) return false;
    return claims.uri().has_value();
}

asio::awaitable<Result<Session, ConnectionPoolError>> ConnectManager::open_with_limit(Uri uri, HelloRoom hello,
                                                                                     bool& timed_out) {
    struct Shared {
        explicit Shared(const asio::any_io_executor& ex) : done(ex) {}
        quic::Signal done;
        std::optional<Result<Session, ConnectionPoolError>> result;
        // Set by the waiter on timeout, so a late session is closed rather than stored.
        bool abandoned = false;
    };
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>(ex);
    const quic::ConnectOptions options = options_.value_or(quic::ConnectOptions{});
    // Detached, so the waiter can stop at the deadline while the open continues in the background.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Shared> shared, std::shared_ptr<Connector> connector, Uri uri, HelloRoom hello,
           quic::ConnectOptions options) -> asio::awaitable<void> {
            auto r = co_await connector->open_session(std::move(uri), std::move(hello), options);
            if (shared->abandoned) {
                // Nobody waits for this session any more.
                if (r) r->writer->connection()->close(0, "");
                co_return;
            }
            shared->result.emplace(std::move(r));
            shared->done.notify_all();
        }(shared, connector_, std::move(uri), std::move(hello), options),
        asio::detached);

    const auto deadline = std::chrono::steady_clock::now() + open_limit_;
    while (!shared->result && std::chrono::steady_clock::now() < deadline) co_await shared->done.wait_until(deadline);
    if (!shared->result) {
        shared->abandoned = true;
        timed_out = true;
        co_return err(ConnectionPoolError::closed());
    }
    co_return std::move(*shared->result);
}

asio::awaitable<Result<Session, ConnectFailure>> ConnectManager::run() {
    // Counts runs since the last success; only a success resets it.
    ++attempts_;

    auto current_text = [this]() -> std::optional<std::string> {
        auto room = room_.lock();
        if (!room) return std::nullopt;
        return room->hello()->token;
    };

    auto text = current_text();
    if (!text) {
        ++rejections_;
        co_return err(failed(RoomError::abandoned().to_string()));
    }
    // Parsed without verification: the claims only choose the route.
    auto token = Token::parse(std::move(*text), Verify::nothing());
    if (!token) {
        ++rejections_;
        co_return err(failed("invalid initial token"));
    }
    Claims claims = std::move(token->claims);
    std::string current_token = std::move(token->text);

    if (options_) {
        if (options_->allow_invalid_certificates)
            VORN_WARN("TLS certificate validation disabled; ensure you trust the server certificate");
        if (options_->allow_invalid_hostnames)
            VORN_WARN("TLS hostname validation disabled; ensure you trust the server name/endpoint");
    }

    // Each gateway exchange yields new claims and goes round again. The loop ends with a session,
    // a failure or a similar token.
    for (;;) {
        if (should_contact_sfu(claims)) {
            auto server = claims.uri();
            auto uri = Uri::parse(server->text);
            // The direct attempt counts even if the pool or URI check below fails.
            ++sfu_attempts_;
            VORN_DEBUG("connecting to sfu; attempt: {}", sfu_attempts_);
            if (!connector_->pool_available()) {
                ++rejections_;
                co_return err(failed("closed"));
            }
            if (!uri) co_return err(failed(uri.error().to_string()));
            HelloRoom hello = get_cleaned_up_hello();
            bool timed_out = false;
            auto session = co_await open_with_limit(std::move(*uri), std::move(hello), timed_out);
            // A timeout is not counted as a rejection.
            if (timed_out) co_return err(failed("connect timeout"));
            if (!session) {
                // Only a room rejection by the server counts as a rejection.
                if (session.error().kind == ConnectionPoolError::Kind::OpenRoomRejected) ++rejections_;
                co_return err(failed(session.error().to_string()));
            }
            // A success resets all three counters.
            attempts_ = 0;
            sfu_attempts_ = 0;
            rejections_ = 0;
            co_return std::move(*session);
        }

        if (!gateway_ || !claims.is_in_audience(Audience::Gateway, true)) {
            ++rejections_;
            co_return err(failed("token got rejected"));
        }
        VORN_DEBUG("connecting to gateway for authorization");
        auto new_token = co_await connector_->request_token(*gateway_, current_token);
        if (!new_token) {
            if (new_token.error().is_rejection()) ++rejections_;
            co_return err(failed(new_token.error().to_string()));
        }
        {
            auto room = room_.lock();
            if (!room) {
                ++rejections_;
                co_return err(failed(RoomError::abandoned().to_string()));
            }
            // Storing the token in the room means later hellos and attempts carry it.
            room->hello()->token = std::move(*new_token);
        }
        // A fresh token earns three new direct attempts in should_contact_sfu.
        sfu_attempts_ = 0;
        auto stored = current_text();
        if (!stored) {
            ++rejections_;
            co_return err(failed(RoomError::abandoned().to_string()));
        }
        auto parsed = Token::parse(std::move(*stored), Verify::nothing());
        if (!parsed) {
            ++rejections_;
            co_return err(failed("gateway returned invalid token"));
        }
        VORN_DEBUG("received updated token from gateway for {}", debug_optional(parsed->claims.adr));
        // A token similar to the last ends the attempt, so the gateway exchange cannot loop
        // forever.
        if (parsed->claims.is_similar(claims)) co_return err(failed("received similar token"));
        claims = std::move(parsed->claims);
        current_token = std::move(parsed->text);
    }
}

}  // namespace vorn
