// Command line of vorn-server:
//
//   vorn-server [--listen HOST:PORT]... [--gateway-listen HOST:PORT] [--state-dir DIR]
//               [--cert FILE --key FILE] [--access-key FILE] [--room-address HOST:PORT]
//               [--max-peers N] [--max-message-bytes N] [--room-token-lifetime SECONDS]
//               [--log-level LEVEL] [--echo]
//
// HOST is an IP address ("127.0.0.1", "[::1]" in brackets for IPv6) or "localhost";
// PORT 0 picks a free port. Without --listen the room server listens on
// 127.0.0.1:4433 (UDP), without --gateway-listen the gateway on 127.0.0.1:8443 (TCP).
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
inline constexpr std::string_view kDefaultGatewayListen = "127.0.0.1:8443";

struct CliOptions {
    std::vector<asio::ip::udp::endpoint> listen;  // never empty after parsing
    std::optional<std::string> state_dir;
    std::optional<std::string> cert_file;
    std::optional<std::string> key_file;  // given exactly when cert_file is
    std::optional<std::string> log_level;  // one of trace, debug, info, warn, warning, error, critical, off
    asio::ip::tcp::endpoint gateway_listen;
    std::optional<std::string> access_key_file;
    // "adr" of the gateway's room tokens; by default made from the first --listen.
    std::optional<std::string> room_address;
    std::optional<size_t> max_peers;
    std::optional<size_t> max_message_bytes;
    std::optional<size_t> room_token_lifetime;  // seconds
    // Serve the echo handler instead of rooms (transport tests).
    bool echo = false;
    bool help = false;
};

struct UsageError {
    std::string text;
    const std::string& to_string() const noexcept { return text; }
};

// "HOST:PORT" as above.
Result<asio::ip::udp::endpoint, UsageError> parse_listen_address(std::string_view text);

// The authority clients reach the room server at: `configured` when given, else the
// endpoint's address and port (localhost for an unspecified address).
std::string room_server_address(const std::optional<std::string>& configured, const asio::ip::udp::endpoint& endpoint);

// The arguments after the program name.
Result<CliOptions, UsageError> parse_command_line(std::span<const std::string_view> args);

// The usage text, ending with a newline.
std::string usage_text();

}  // namespace vorn::server
