// The transport part of the room server: QUIC endpoints with ALPN "h3", the HTTP/3
// control streams, WebTransport CONNECT requests, the room stream hello, and the
// routing of datagrams and streams to their session. What rooms mean is left to a
// RoomHandler (room_handler.hpp).
//
// Per connection the server:
//   - opens its control stream (type 0x00 and SETTINGS enabling extended CONNECT,
//     HTTP/3 datagrams and WebTransport, no dynamic QPACK table) and keeps it open;
//   - reads the client's unidirectional streams: its control stream (SETTINGS first,
//     with datagrams enabled, else the connection is closed), QPACK streams (held
//     open, nothing may arrive), WebTransport streams (0x54 and a session id: handed
//     to the handler); other types are stopped with 0x103;
//   - reads the client's bidirectional streams. A HEADERS frame is a request: a
//     WebTransport CONNECT with a supported API version is answered 200 and opens a
//     session that lives as long as that stream; an unsupported API version gets 501,
//     a malformed request 400, any other request 404, and the stream is finished. A
//     stream opening with the WEBTRANSPORT_STREAM signal belongs to that session: the
//     first one is the room stream (hello, answer, then calls and events); a later one,
//     or one naming an unknown session, is refused with 0x10B;
//   - routes each datagram to the session named by its leading varint.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/h3/settings.hpp"
#include "common/quic/server.hpp"
#include "common/quic/tls.hpp"
#include "common/result.hpp"
#include "server/room_handler.hpp"

namespace vorn::server {

// API versions the server serves (the "api-version" query of the CONNECT request).
inline constexpr uint32_t kSupportedApiVersions[] = {2};

// Clients let the server keep at most this many unidirectional streams open towards
// them at first (their QUIC limit, raised as they take streams); Connection::open_uni
// waits while the limit is reached. The server opens none of its own yet.
inline constexpr uint32_t kClientUniStreamLimit = 20;

// Application close code and reason of a server shutdown.
inline constexpr uint64_t kShutdownCode = 0;
inline constexpr std::string_view kShutdownReason = "server shutting down";

// What the server announces on its control stream.
h3::Settings server_settings() noexcept;

struct ServerError {
    std::string text;
    const std::string& to_string() const noexcept { return text; }
};

// Transport settings of server connections: the defaults, which let a client open up
// to 100 streams of each kind at once.
quic::TransportConfig server_transport_config();

// Accepts connections on its endpoints and serves each with serve_connection. It
// keeps itself alive while it accepts: it runs until close().
class RoomServer {
public:
    // Binds one endpoint per address and starts accepting. Fails, binding nothing,
    // when an address cannot be bound ("cannot listen on ADDRESS: reason").
    static Result<std::shared_ptr<RoomServer>, ServerError> start(asio::any_io_executor ex,
                                                                  const std::vector<quic::udp::endpoint>& listen,
                                                                  std::shared_ptr<const quic::TlsServerConfig> tls,
                                                                  std::shared_ptr<RoomHandler> handler,
                                                                  quic::TransportConfig transport = server_transport_config());

    RoomServer(const RoomServer&) = delete;
    RoomServer& operator=(const RoomServer&) = delete;

    // The bound addresses, in the order given (port 0 resolved).
    std::vector<quic::udp::endpoint> local_endpoints() const;

    // Stops accepting and closes every connection with application code `code` and
    // `reason`; the endpoints close their sockets once their connections are gone.
    void close(uint64_t code = kShutdownCode, std::string_view reason = kShutdownReason);
    bool is_closed() const noexcept { return closed_; }
    // Connections not yet gone, over all endpoints.
    size_t connection_count() const;
    // Waits until every connection is gone or `limit` has passed; true when all are gone.
    asio::awaitable<bool> wait_connections_gone(std::chrono::milliseconds limit);

private:
    RoomServer(asio::any_io_executor ex, std::shared_ptr<RoomHandler> handler);

    static asio::awaitable<void> accept_loop(std::shared_ptr<RoomServer> self,
                                             std::shared_ptr<quic::ServerEndpoint> endpoint);

    asio::any_io_executor ex_;
    std::shared_ptr<RoomHandler> handler_;
    std::vector<std::shared_ptr<quic::ServerEndpoint>> endpoints_;
    bool closed_ = false;
};

// Serves one established connection until it closes (what RoomServer runs for each
// connection it accepts).
asio::awaitable<void> serve_connection(std::shared_ptr<quic::Connection> conn, std::shared_ptr<RoomHandler> handler);

}  // namespace vorn::server
