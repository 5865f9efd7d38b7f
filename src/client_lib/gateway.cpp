/*
 * Performs the token exchange with the gateway. request_token checks that the token can form a
 * bearer header, makes sure the process-wide HTTP client exists, posts the fixed JSON-RPC body,
 * and parses the reply with the strict JSON reader. parse_gateway_response then takes either the
 * error message or result.token from that JSON. Each failure is mapped to a GatewayError kind, and
 * every log line shows the redaction marker in place of a token.
 */
#include "client_lib/gateway.hpp"

#include "client_lib/http_client.hpp"
#include "common/api.hpp"
#include "common/log.hpp"
#include "common/strict_json.hpp"

namespace vorn {

namespace {

// No time limit of our own: the HTTP client's defaults apply (0: none).
constexpr long kNoTimeout = 0;

// The answer as logged: the token of a result is a secret.
nlohmann::json redact_response(nlohmann::json response) {
    // The parameter is taken by value, so only the logged copy has result.token replaced, whatever
    // that value's type.
    if (response.is_object()) {
        auto r = response.find("result");
        if (r != response.end() && r->is_object()) {
            auto t = r->find("token");
            if (t != r->end()) *t = std::string(kRedactedToken);
        }
    }
    return response;
}

}  // namespace

std::string GatewayError::to_string() const {
    switch (kind) {
        case Kind::InvalidAuthorizationValue: return "authorization contains invalid characters";
        case Kind::Connection:
        case Kind::Client: return detail;
        case Kind::Json: return "gateway returned invalid json; " + detail;
        case Kind::InvalidResponse: return "response is not valid";
        case Kind::Rejected: return detail;
    }
    // This line is reached only for a kind value outside the enum.
    return detail;
}

Result<std::string, GatewayError> parse_gateway_response(const nlohmann::json& response) {
    if (!response.is_object()) return err(GatewayError::invalid_response());
    // An "error" member is checked first, so a reply carrying both "error" and "result" fails.
    if (auto e = response.find("error"); e != response.end()) {
        if (e->is_object()) {
            auto m = e->find("message");
            if (m != e->end() && m->is_string()) return err(GatewayError::rejected(m->get<std::string>()));
        }
        return err(GatewayError::invalid_response());
    }
    auto r = response.find("result");
    if (r == response.end() || !r->is_object()) return err(GatewayError::invalid_response());
    auto t = r->find("token");
    if (t == r->end() || !t->is_string()) return err(GatewayError::invalid_response());
    return t->get<std::string>();
}

bool is_valid_authorization_value(std::string_view token) noexcept {
    for (unsigned char c : token)
        if ((c < 0x20 && c != 0x09) || c == 0x7f) return false;
    return true;
}

Result<std::string, GatewayError> Gateway::request_token(const std::string& token) const {
    if (!is_valid_authorization_value(token)) return err(GatewayError::invalid_authorization_value());

    auto client = http_client();
    if (!client) {
        auto built = initialize_http_client(HttpOptions{}, std::string(kGatewayUserAgent));
        if (!built) return err(GatewayError::client(built.error().to_string()));
        // The client is fetched again because initializing does not return it; the next check
        // covers the case where there is still none.
        client = http_client();
        if (!client) return err(GatewayError::client("http client unavailable"));
    }

    VORN_DEBUG("requesting token from gateway at {}", url_);
    auto response = client->post_json(url_, std::string(kGatewayRequestBody), token, kNoTimeout);
    if (!response) return err(GatewayError::connection(response.error().to_string()));
    // The body is logged as a quoted JSON string, not as parsed JSON.
    VORN_TRACE("sent request to gateway using Bearer {}; {}", kRedactedToken,
               nlohmann::json(std::string(kGatewayRequestBody)).dump());

    auto json = parse_strict_json(response->body);
    if (!json) return err(GatewayError::json(json.error().to_string()));
    VORN_TRACE("received response from gateway; {}", redact_response(*json).dump());

    auto new_token = parse_gateway_response(*json);
    // Only success is logged, and the log shows the redaction marker instead of the new token.
    if (new_token) VORN_DEBUG("received token from gateway; {}", kRedactedToken);
    return new_token;
}

}  // namespace vorn
