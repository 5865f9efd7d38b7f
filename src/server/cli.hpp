// Command line of vorn-server:
//
//   vorn-server [--listen HOST:PORT]... [--state-dir DIR] [--cert FILE --key FILE]
//               [--log-level LEVEL]
//
// HOST is an IP address ("127.0.0.1", "[::1]" in brackets for IPv6) or "localhost";
// PORT 0 picks a free port. Without --listen the server listens on 127.0.0.1:4433.
// Options also take the "--name=value" form.
#pragma once

#include <asio.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn::server {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:4433";

struct CliOptions {
    std::vector<asio::ip::udp::endpoint> listen;  // never empty after parsing
    std::optional<std::string> state_dir;
    std::optional<std::string> cert_file;
    std::optional<std::string> key_file;  // given exactly when cert_file is
    std::optional<std::string> log_level;  // one of trace, debug, info, warn, warning, error, critical, off
    bool help = false;
};

struct UsageError {
    std::string text;
    const std::string& to_string() const noexcept { return text; }
};

// "HOST:PORT" as above.
Result<asio::ip::udp::endpoint, UsageError> parse_listen_address(std::string_view text);

// The arguments after the program name.
Result<CliOptions, UsageError> parse_command_line(std::span<const std::string_view> args);

// The usage text, ending with a newline.
std::string usage_text();

}  // namespace vorn::server
