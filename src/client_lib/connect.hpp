// The connect manager: one per connect cycle of a room. Each run() is one attempt:
// the claims of the room's current token decide between opening the session directly
// at the room server they name and first exchanging the token at the gateway. Three
// counters (attempts, direct attempts, refusals) let the runner decide on retries.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client_lib/connection_pool/session.hpp"
#include "client_lib/gateway.hpp"
#include "common/api.hpp"
#include "common/quic/connect.hpp"
#include "common/result.hpp"
#include "common/token.hpp"
#include "common/uri.hpp"

namespace vorn {

class ConnectionPool;
struct ConnectionPoolError;
class Room;

// How a room reaches the outside: room sessions through the connection pool, tokens
// through the gateway. Tests put fakes in its place.
class Connector {
public:
    virtual ~Connector() = default;
    // False once the connection pool no longer exists.
    virtual bool pool_available() const = 0;
    // Opens a room session (ConnectionPool::open_session). Runs on the room's executor.
    virtual asio::awaitable<Result<Session, ConnectionPoolError>> open_session(Uri server_uri, HelloRoom hello,
                                                                              quic::ConnectOptions options) = 0;
    // The gateway exchange (Gateway::request_token), without blocking the runtime.
    virtual asio::awaitable<Result<std::string, GatewayError>> request_token(std::string gateway_url,
                                                                            std::string token) = 0;
};

// The connector of a pool: sessions from the pool (with its connect settings), gateway
// requests on a thread of their own so that the runtime never blocks.
class PoolConnector final : public Connector {
public:
    PoolConnector(std::weak_ptr<ConnectionPool> pool, quic::ConnectSettings settings)
        : pool_(std::move(pool)), settings_(std::move(settings)) {}

    bool pool_available() const override;
    asio::awaitable<Result<Session, ConnectionPoolError>> open_session(Uri server_uri, HelloRoom hello,
                                                                      quic::ConnectOptions options) override;
    asio::awaitable<Result<std::string, GatewayError>> request_token(std::string gateway_url,
                                                                    std::string token) override;

private:
    std::weak_ptr<ConnectionPool> pool_;
    quic::ConnectSettings settings_;
};

// A failed attempt: the message for the room status and the manager's counters after
// this attempt.
struct ConnectFailure {
    std::string message;
    uint64_t attempts = 0;
    uint64_t rejections = 0;
    friend bool operator==(const ConnectFailure&, const ConnectFailure&) = default;
};

// The connection options of a hello's "__internal" parameter; nothing when the key is
// missing or not an object of the two booleans.
std::optional<quic::ConnectOptions> read_connect_options(const HelloRoom& hello);

class ConnectManager {
public:
    // How long an attempt waits for open_session.
    static constexpr std::chrono::seconds kOpenSessionLimit{5};

    // Reads the connection options from the room's hello. All counters 0. The hellos
    // sent carry `sent_user_data` in place of the stored own user data when given (the
    // runner passes the filtered copy).
    ConnectManager(std::shared_ptr<Room> room, std::optional<std::string> gateway,
                   std::optional<UserData> sent_user_data = std::nullopt);

    // One attempt: an established session or a failure. May be called again after a
    // failure; a success resets the counters.
    asio::awaitable<Result<Session, ConnectFailure>> run();

    // Direct connection (true) or the gateway first (false) for these claims.
    bool should_contact_sfu(const Claims& claims) const;
    // A copy of the room's hello without the "__internal" parameter (and with the user
    // data to send).
    HelloRoom get_cleaned_up_hello() const;
    // A failure with this text and the current counters.
    ConnectFailure failed(std::string message) const { return ConnectFailure{std::move(message), attempts_, rejections_}; }

    uint64_t attempts() const noexcept { return attempts_; }
    uint64_t sfu_attempts() const noexcept { return sfu_attempts_; }
    uint64_t rejections() const noexcept { return rejections_; }
    const std::optional<quic::ConnectOptions>& options() const noexcept { return options_; }

    // Shortens the open_session limit (tests).
    void set_open_session_limit(std::chrono::milliseconds limit) noexcept { open_limit_ = limit; }

private:
    asio::awaitable<Result<Session, ConnectionPoolError>> open_with_limit(Uri uri, HelloRoom hello, bool& timed_out);

    std::weak_ptr<Room> room_;
    std::shared_ptr<Connector> connector_;
    std::optional<std::string> gateway_;
    std::optional<UserData> sent_user_data_;
    uint64_t attempts_ = 0;
    uint64_t sfu_attempts_ = 0;
    uint64_t rejections_ = 0;
    std::optional<quic::ConnectOptions> options_;
    std::chrono::milliseconds open_limit_ = kOpenSessionLimit;
};

}  // namespace vorn
