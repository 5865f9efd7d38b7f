// URI parsing for server and gateway addresses (libcurl's URL parser).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vorn {

struct UriError {
    std::string text;  // the parser's message
    const std::string& to_string() const noexcept { return text; }
};

struct Uri {
    std::string text;    // normalised full URI
    std::string scheme;  // lower case
    std::string host;    // without brackets for IPv6
    std::optional<uint16_t> port;
    std::string path;   // "/" when the URI has none
    std::string query;  // without the "?", empty when absent

    // Absolute URIs with a scheme and a host only.
    static Result<Uri, UriError> parse(const std::string& text);
};

// Process-wide identifiers sent with every connection.
inline constexpr const char* kClientVersion = "2.1.0";
#if defined(__x86_64__)
inline constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
inline constexpr const char* kArch = "x86";
#else
inline constexpr const char* kArch = "unknown";
#endif
inline constexpr const char* kOs = "linux";
// Processor architecture and operating system, as the CONNECT request names them.
inline const std::string kPlatform = std::string(kArch) + "-" + kOs;
inline constexpr uint16_t kDefaultServerPort = 4433;

// The client id: a UUID made once per process.
const std::string& get_unique_id();

struct InvalidPathError {
    std::string path;
    std::string to_string() const { return "'" + path + "' can not be encoded as path"; }
};

// The path and query of the session request: the URI's path (its own query dropped)
// followed by the API version, client version, platform and client id.
Result<std::string, InvalidPathError> build_path(const Uri& uri, const std::string& client_version,
                                                 const std::string& client_id, bool api_v2);

}  // namespace vorn
