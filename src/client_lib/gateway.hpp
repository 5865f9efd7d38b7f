// The token gateway exchange: one JSON-RPC "Connect" POST over HTTPS that trades the
// current token for a token of a room server.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn {

// The request body, byte for byte.
inline constexpr std::string_view kGatewayRequestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
// The user agent of the process-wide HTTP client when the gateway builds it.
inline constexpr std::string_view kGatewayUserAgent = "vorn-client-lib/2.1.0";

struct GatewayError {
    enum class Kind { InvalidAuthorizationValue, Connection, Client, Json, InvalidResponse, Rejected };
    Kind kind;
    std::string detail;  // Connection, Client: the HTTP client's text; Json: the reader's; Rejected: the gateway's

    static GatewayError invalid_authorization_value() { return {Kind::InvalidAuthorizationValue, {}}; }
    static GatewayError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
    static GatewayError client(std::string text) { return {Kind::Client, std::move(text)}; }
    static GatewayError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static GatewayError invalid_response() { return {Kind::InvalidResponse, {}}; }
    static GatewayError rejected(std::string message) { return {Kind::Rejected, std::move(message)}; }

    // "authorization contains invalid characters", the HTTP client's text,
    // "gateway returned invalid json; " + text, "response is not valid", or the
    // gateway's message.
    std::string to_string() const;
    // Whether the connect manager counts this failure as a refusal (every kind but
    // Connection and Client).
    bool is_rejection() const noexcept { return kind != Kind::Connection && kind != Kind::Client; }

    friend bool operator==(const GatewayError&, const GatewayError&) = default;
};

// The token of a gateway answer: an "error" object with a string "message" is
// Rejected (any other "error" is InvalidResponse, and "result" is then not looked at);
// otherwise "result" must be an object with a string "token".
Result<std::string, GatewayError> parse_gateway_response(const nlohmann::json& response);

// True when the bearer value "Bearer <token>" can be sent as a header: no byte below
// 0x20 other than TAB, and no 0x7F.
bool is_valid_authorization_value(std::string_view token) noexcept;

class Gateway {
public:
    explicit Gateway(std::string url) : url_(std::move(url)) {}

    // The exchange for `token` (blocking: run it off the runtime thread). Builds the
    // process-wide HTTP client when none exists. The HTTP status is not examined.
    Result<std::string, GatewayError> request_token(const std::string& token) const;

    const std::string& url() const noexcept { return url_; }

private:
    std::string url_;
};

}  // namespace vorn
