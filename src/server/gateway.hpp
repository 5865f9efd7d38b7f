// The token gateway of vorn-server: an HTTPS endpoint (HTTP/1.1 over TLS, GnuTLS on
// an Asio TCP socket) where clients exchange the token their application gave them
// for a token of the room server.
//
// The exchange is one JSON-RPC 2.0 request: POST to "/" with
//   Authorization: Bearer <client token>
//   {"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}
// answered with {"jsonrpc":"2.0","id":1,"result":{"token":"<room token>"}}, or with
// {"jsonrpc":"2.0","id":...,"error":{"code":...,"message":"..."}} for every refusal
// (HTTP errors included: a wrong path, method or a malformed request carry the same
// error body).
//
// A client token is accepted when its Ed25519 signature verifies against a trusted key
// (by the header's key id), its audience names the gateway or is absent, and "exp" and
// "nbf" hold within the leeway. The room token keeps the client token's user, rooms,
// namespace, tags and subject; it gets the audience "sfu", the customer ("cid") of the
// client token or else the signing key's id, the room server's address in "adr", a
// short expiry and the time it was made, and it is signed with the server's key.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/token.hpp"

namespace vorn::server {

struct GatewayConfig {
    // Keys whose client tokens are accepted, by key id.
    KeySet trusted_keys;
    // Signs the room tokens; its key is trusted as well.
    std::shared_ptr<const AccessKey> signing_key;
    // "adr" of the room tokens: the room server's authority, host and port.
    std::string room_server_address;
    TimeDelta leeway = TimeDelta::seconds(5);
    std::chrono::seconds room_token_lifetime{600};
    // The current time; the system clock when empty.
    std::function<UtcTime()> clock;
};

// One HTTP request as the gateway sees it.
struct GatewayRequest {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;  // the header's value
    std::string body;
};

struct GatewayResponse {
    int status = 200;
    std::string body;  // JSON
};

// The answer to one request; no I/O.
GatewayResponse answer_gateway_request(const GatewayConfig& config, const GatewayRequest& request);

struct GatewayError {
    std::string text;
    const std::string& to_string() const noexcept { return text; }
};

class GatewayServer : public std::enable_shared_from_this<GatewayServer> {
public:
    // Listens on `listen` with the certificate chain and key in the two PEM files.
    static Result<std::shared_ptr<GatewayServer>, GatewayError> start(asio::any_io_executor ex,
                                                                      const asio::ip::tcp::endpoint& listen,
                                                                      const std::string& cert_file,
                                                                      const std::string& key_file,
                                                                      GatewayConfig config);
    ~GatewayServer();
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;

    asio::ip::tcp::endpoint local_endpoint() const;
    // Stops accepting; requests under way finish.
    void close();

    struct Tls;

private:
    GatewayServer(asio::any_io_executor ex, GatewayConfig config);
    static asio::awaitable<void> accept_loop(std::shared_ptr<GatewayServer> self);
    static asio::awaitable<void> serve(std::shared_ptr<GatewayServer> self, asio::ip::tcp::socket socket);

    asio::ip::tcp::acceptor acceptor_;
    GatewayConfig config_;
    std::unique_ptr<Tls> tls_;
};

}  // namespace vorn::server
