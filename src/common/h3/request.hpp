// The WebTransport extended CONNECT exchange (RFC 9220, WebTransport over HTTP/3),
// sans I/O: the request the client sends, the verdict on the server's answer, the
// session id, and the checks a side makes on a CONNECT it receives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/h3/frame.hpp"
#include "common/h3/pseudo_headers.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

// The origin every WebTransport request carries.
inline constexpr std::string_view kOrigin = "null";

// The CONNECT request: method CONNECT, scheme https, authority "." (whatever the
// server's name), the given path, protocol webtransport, and the origin header.
Headers webtransport_connect_request(std::string path);

// A response carrying only a status.
Headers response_with_status(std::string_view status);

// The session id of a CONNECT sent on the stream with this QUIC stream id: the
// quarter stream id that HTTP/3 datagrams carry (RFC 9297). 0 for the first
// client-opened bidirectional stream.
constexpr uint64_t session_id_from_stream_id(uint64_t stream_id) noexcept { return stream_id / 4; }

// Failures of the CONNECT exchange.
struct RequestError {
    enum class Kind { Rejected, Connection, Send, Frame, UnsupportedApiVersion, VarIntBoundsExceeded };
    Kind kind = Kind::Rejected;
    // Rejected: the :status value (empty if absent). Connection, Send, Frame: the
    // cause's display text.
    std::string detail;

    static RequestError rejected(std::string status) { return {Kind::Rejected, std::move(status)}; }
    static RequestError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
    static RequestError send(std::string text) { return {Kind::Send, std::move(text)}; }
    static RequestError frame(const FrameError& e) { return {Kind::Frame, e.to_string()}; }
    static RequestError unsupported_api_version() { return {Kind::UnsupportedApiVersion, {}}; }
    static RequestError bounds_exceeded() { return {Kind::VarIntBoundsExceeded, {}}; }

    // Rejected shows the status quoted ("\"404\""); UnsupportedApiVersion is "server
    // does not support api version"; the others show their cause.
    std::string to_string() const;
    friend bool operator==(const RequestError&, const RequestError&) = default;
};

// The verdict on the first frame the server sends on the CONNECT stream: HEADERS with
// status 200 opens the session, 501 means the API version is not supported, anything
// else (another status, no status, another frame) is Rejected. Ordinary response
// headers are ignored.
Result<void, RequestError> check_connect_response(const Frame& first);

// The query of a CONNECT path: "api-version" ("v" and a number) and "version".
struct QueryParameters {
    uint32_t api_version = 0;
    std::string version;

    // Parses the part of `path` after the first "?": "&"-separated "key=value" pairs,
    // not percent-decoded. Both keys must be present, once each; other keys are
    // ignored.
    static std::optional<QueryParameters> try_parse(std::string_view path);
    friend bool operator==(const QueryParameters&, const QueryParameters&) = default;
};

// What a received request is.
struct RequestClass {
    enum class Kind {
        NotWebTransport,        // not an extended CONNECT for webtransport over https with a path
        BadQuery,               // its query does not parse
        UnsupportedApiVersion,  // an API version this side does not serve
        WebTransport,           // a WebTransport CONNECT this side could serve
    };
    Kind kind = Kind::NotWebTransport;
    bool draft02 = false;  // "sec-webtransport-http3-draft02: 1" was present
    std::optional<QueryParameters> query;
};

RequestClass classify_request(const Headers& request, std::span<const uint32_t> supported_api_versions);

// The status with which a side that serves no WebTransport sessions (the client)
// refuses a request: "400" for malformed or non-WebTransport requests, "501" for an
// unsupported API version, "404" for a well-formed WebTransport CONNECT.
std::string_view refusal_status(const RequestClass& request) noexcept;

}  // namespace vorn::h3
