/*
 * Builds the WebTransport CONNECT request and status-only responses, judges the server's first
 * frame on the CONNECT stream, and sorts a received CONNECT into a RequestClass. Classification
 * checks the pseudo-headers, then parses the path query with QueryParameters::try_parse, then
 * looks the API version up in the caller's list. refusal_status maps the resulting kind to a
 * status.
 */
#include "common/h3/request.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vorn::h3 {

using Slot = PseudoHeaders::Slot;

Headers webtransport_connect_request(std::string path) {
    Headers h;
    h.pseudo.set(Slot::Method, "CONNECT");
    h.pseudo.set(Slot::Scheme, "https");
    h.pseudo.set(Slot::Authority, ".");
    h.pseudo.set(Slot::Path, std::move(path));
    h.pseudo.set(Slot::Protocol, "webtransport");
    h.fields.append("origin", std::string(kOrigin));
    return h;
}

Headers response_with_status(std::string_view status) {
    Headers h;
    h.pseudo.set(Slot::Status, std::string(status));
    return h;
}

namespace {

// A quoted, escaped form for showing a received value.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Cast to unsigned char so that bytes of 0x80 and above compare as large values even where
        // char is signed.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                // Other control bytes, DEL and every byte above it become \xNN, so a multi-byte
                // UTF-8 character shows as one escape per byte.
                if (c < 0x20 || c >= 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string RequestError::to_string() const {
    switch (kind) {
        // Only Rejected carries a value received from the peer, so only it is quoted; an absent
        // status shows as two quote marks.
        case Kind::Rejected: return quoted(detail);
        case Kind::Connection:
        case Kind::Send:
        case Kind::Frame: return detail;
        case Kind::UnsupportedApiVersion: return "server does not support api version";
        case Kind::VarIntBoundsExceeded: return VarIntBoundsExceeded{}.to_string();
    }
    return {};
}

Result<void, RequestError> check_connect_response(const Frame& first) {
    const auto* headers = std::get_if<Headers>(&first.v);
    // A first frame that is not HEADERS is rejected with an empty detail, the same as a HEADERS
    // without :status.
    if (!headers) return err(RequestError::rejected({}));
    const std::string status = headers->pseudo.status().value_or(std::string{});
    if (status == "200") return {};
    if (status == "501") return err(RequestError::unsupported_api_version());
    return err(RequestError::rejected(status));
}

std::optional<QueryParameters> QueryParameters::try_parse(std::string_view path) {
    const size_t q = path.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = path.substr(q + 1);
    std::optional<uint32_t> api_version;
    std::optional<std::string> version;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (key == "api-version") {
            // A second api-version, a bare "v", or a value not starting with "v" fails the whole
            // parse.
            if (api_version || value.size() < 2 || value[0] != 'v') return std::nullopt;
            uint32_t n = 0;
            const auto digits = value.substr(1);
            // from_chars stops at the first non-digit without an error, so this check is what
            // rejects a value like "v3x"; a number too large for uint32_t, e.g. "v4294967296",
            // still fails in from_chars.
            if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (r.ec != std::errc{}) return std::nullopt;
            api_version = n;
        } else if (key == "version") {
            if (version) return std::nullopt;
            version = std::string(value);
        }
    }
    if (!api_version || !version) return std::nullopt;
    return QueryParameters{*api_version, std::move(*version)};
}

RequestClass classify_request(const Headers& request, std::span<const uint32_t> supported_api_versions) {
    RequestClass c;
    const PseudoHeaders& p = request.pseudo;
    // Any mismatch, or a missing path, returns the default: NotWebTransport, draft02 false, no
    // query.
    if (p.method() != "CONNECT" || p.scheme() != "https" || p.protocol() != "webtransport" || !p.path()) return c;
    const std::string* draft = request.fields.get("sec-webtransport-http3-draft02");
    // Recorded before the query is parsed, so it is also set for BadQuery and
    // UnsupportedApiVersion.
    c.draft02 = draft && *draft == "1";
    c.query = QueryParameters::try_parse(*p.path());
    if (!c.query) {
        c.kind = RequestClass::Kind::BadQuery;
        return c;
    }
    // Example: "/room?api-version=v2&version=1" with supported {1, 2} gives WebTransport with
    // query {2, "1"}; with only {1} supported it gives UnsupportedApiVersion.
    const bool supported = std::find(supported_api_versions.begin(), supported_api_versions.end(),
                                     c.query->api_version) != supported_api_versions.end();
    c.kind = supported ? RequestClass::Kind::WebTransport : RequestClass::Kind::UnsupportedApiVersion;
    return c;
}

std::string_view refusal_status(const RequestClass& request) noexcept {
    switch (request.kind) {
        case RequestClass::Kind::NotWebTransport:
        case RequestClass::Kind::BadQuery: return "400";
        case RequestClass::Kind::UnsupportedApiVersion: return "501";
        case RequestClass::Kind::WebTransport: return "404";
    }
    // Reached only for a kind value outside the enumerators.
    return "400";
}

}  // namespace vorn::h3
