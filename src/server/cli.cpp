/*
 * Turns vorn-server's argument list into CliOptions and formats addresses back for clients.
 * parse_command_line walks the arguments once, taking each valued option either as two arguments
 * or in the --name=value form. It hands HOST:PORT values to parse_listen_address and refuses
 * repeats of single-valued options. After the loop it fills in the default listen and gateway
 * addresses, rebuilding the UDP endpoint from the parser as a TCP endpoint for the gateway.
 * room_server_address renders a configured address or an endpoint as HOST:PORT, and usage_text
 * holds the help text.
 */
#include "server/cli.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/uri.hpp"

namespace vorn::server {

namespace {

// Accepted --log-level values; "warning" is accepted alongside the "warn" that the usage text
// lists.
constexpr std::array<std::string_view, 8> kLogLevels{"trace", "debug", "info",     "warn",
                                                      "warning", "error", "critical", "off"};

UsageError usage_error(std::string text) { return UsageError{std::move(text)}; }

}  // namespace

Result<asio::ip::udp::endpoint, UsageError> parse_listen_address(std::string_view text) {
    const auto bad = [&](std::string_view why) {
        return err(usage_error("invalid listen address '" + std::string(text) + "': " + std::string(why)));
    };
    std::string_view host;
    std::string_view port;
    // Bracketed form: "[::1]:4433" gives host "::1" and port "4433", while "[::1]" alone and
    // "[::1]4433" are refused.
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return bad("missing ']'");
        host = text.substr(1, close - 1);
        if (close + 1 >= text.size() || text[close + 1] != ':') return bad("expected HOST:PORT");
        port = text.substr(close + 2);
    } else {
        // The unbracketed form splits at the last colon, so "::1:4433" yields host "::1", which
        // the colon check then refuses instead of reading it as IPv6.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad("expected HOST:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return bad("IPv6 addresses go in brackets, as in [::1]:4433");
    }
    uint16_t port_number = 0;
    // from_chars into uint16_t refuses values above 65535 as out of range, and the ptr check
    // refuses trailing text such as "80x"; a leading '+' or space also fails.
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (port.empty() || parsed.ec != std::errc{} || parsed.ptr != port.data() + port.size())
        return bad("the port must be a number from 0 to 65535");
    // Only the exact lowercase name "localhost" is mapped; any other name fails make_address.
    if (host == "localhost") host = "127.0.0.1";
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    // An empty host, as in ":4433" or "[]:4433", is refused here too.
    if (ec || host.empty()) return bad("the host must be an IP address or localhost");
    if (text.starts_with('[') != address.is_v6()) return bad("IPv6 addresses go in brackets, as in [::1]:4433");
    return asio::ip::udp::endpoint(address, port_number);
}

Result<CliOptions, UsageError> parse_command_line(std::span<const std::string_view> args) {
    CliOptions options;
    // --gateway-listen has no optional slot in CliOptions, so this flag both detects a second
    // occurrence and tells whether the default must be applied after the loop.
    bool gateway_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // -h, --help and --echo take no value. Help does not stop parsing, so a later bad argument
        // is still reported as an error.
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            continue;
        }
        if (arg == "--echo") {
            options.echo = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Only arguments starting with "--" are split, at the first '=': "--listen=[::1]:80" gives
        // name "--listen" and value "[::1]:80". "--echo=1" is looked up as "--echo" among the
        // valued names and reported as unknown.
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        static constexpr std::array<std::string_view, 11> kNames{
            "--listen",           "--state-dir",  "--cert",         "--key",
            "--log-level",        "--gateway-listen", "--access-key", "--room-address",
            "--max-peers",        "--max-message-bytes", "--room-token-lifetime"};
        if (std::find(kNames.begin(), kNames.end(), name) == kNames.end())
            return err(usage_error("unknown argument '" + std::string(arg) + "'"));
        // Without '=', the next argument is the value whatever it looks like, so "--state-dir
        // --echo" sets state_dir to "--echo".
        if (!value) {
            if (i + 1 >= args.size()) return err(usage_error(std::string(name) + " needs a value"));
            value = args[++i];
        }
        // once handles single-valued string options: a repeat, or an empty value as in "--cert=",
        // is a usage error.
        const auto once = [&](std::optional<std::string>& slot) -> Result<void, UsageError> {
            if (slot) return err(usage_error(std::string(name) + " given twice"));
            if (value->empty()) return err(usage_error(std::string(name) + " needs a value"));
            slot = std::string(*value);
            return {};
        };
        // count accepts positive decimal numbers only; "0", "", "-1" and "10s" all fail.
        const auto count = [&](std::optional<size_t>& slot) -> Result<void, UsageError> {
            if (slot) return err(usage_error(std::string(name) + " given twice"));
            size_t n = 0;
            const auto r = std::from_chars(value->data(), value->data() + value->size(), n);
            if (value->empty() || r.ec != std::errc{} || r.ptr != value->data() + value->size() || n == 0)
                return err(usage_error(std::string(name) + " needs a positive number"));
            slot = n;
            return {};
        };
        if (name == "--gateway-listen") {
            if (gateway_given) return err(usage_error("--gateway-listen given twice"));
            auto endpoint = parse_listen_address(*value);
            if (!endpoint) return err(std::move(endpoint).error());
            // The UDP endpoint parser also serves the TCP gateway; only its address and port are
            // kept.
            options.gateway_listen = asio::ip::tcp::endpoint(endpoint->address(), endpoint->port());
            gateway_given = true;
        } else if (name == "--access-key") {
            VORN_TRY(once(options.access_key_file));
        } else if (name == "--room-address") {
            VORN_TRY(once(options.room_address));
            // The address is checked by parsing it as the authority of an https URI and by
            // refusing path, query, fragment and userinfo characters, so "host:443/x" fails. The
            // option is already stored when this check fails, but the error ends parsing.
            auto uri = Uri::parse("https://" + *options.room_address);
            if (!uri || options.room_address->find_first_of("/?#@") != std::string::npos)
                return err(usage_error("invalid room address '" + *options.room_address + "': expected HOST:PORT"));
        } else if (name == "--max-peers") {
            VORN_TRY(count(options.max_peers));
        } else if (name == "--max-message-bytes") {
            VORN_TRY(count(options.max_message_bytes));
        } else if (name == "--room-token-lifetime") {
            VORN_TRY(count(options.room_token_lifetime));
        } else if (name == "--listen") {
            auto endpoint = parse_listen_address(*value);
            if (!endpoint) return err(std::move(endpoint).error());
            // --listen is repeatable; each address is appended in the order given.
            options.listen.push_back(*endpoint);
        } else if (name == "--state-dir") {
            VORN_TRY(once(options.state_dir));
        } else if (name == "--cert") {
            VORN_TRY(once(options.cert_file));
        } else if (name == "--key") {
            VORN_TRY(once(options.key_file));
        } else {
            // Every other name in kNames has its own branch, so this branch handles --log-level.
            VORN_TRY(once(options.log_level));
            if (std::find(kLogLevels.begin(), kLogLevels.end(), *options.log_level) == kLogLevels.end())
                return err(usage_error("unknown log level '" + *options.log_level + "'"));
        }
    }
    // --cert and --key must be given both or neither.
    if (options.cert_file.has_value() != options.key_file.has_value())
        return err(usage_error("--cert and --key go together"));
    // The default constants always parse, so their result is dereferenced without a check.
    if (options.listen.empty()) options.listen.push_back(*parse_listen_address(kDefaultListen));
    if (!gateway_given) {
        const auto udp = *parse_listen_address(kDefaultGatewayListen);
        options.gateway_listen = asio::ip::tcp::endpoint(udp.address(), udp.port());
    }
    return options;
}

std::string room_server_address(const std::optional<std::string>& configured, const asio::ip::udp::endpoint& endpoint) {
    if (configured) return *configured;
    const auto address = endpoint.address();
    std::string host;
    if (address.is_unspecified())
        host = "localhost";
    else if (address.is_v6())
        host = "[" + address.to_string() + "]";
    else
        host = address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// The defaults this text names for peers, message size, token lifetime and log level are not
// applied by this parser, which leaves those options empty.
std::string usage_text() {
    return "usage: vorn-server [--listen HOST:PORT]... [--gateway-listen HOST:PORT] [--state-dir DIR]\n"
           "                   [--cert FILE --key FILE] [--access-key FILE] [--room-address HOST:PORT]\n"
           "                   [--max-peers N] [--max-message-bytes N] [--room-token-lifetime SECONDS]\n"
           "                   [--log-level LEVEL] [--echo]\n"
           "\n"
           "  --listen HOST:PORT          room server address (QUIC), repeatable (default 127.0.0.1:4433;\n"
           "                              IPv6 as [::1]:4433; port 0 picks a free port)\n"
           "  --gateway-listen HOST:PORT  token gateway address (HTTPS) (default 127.0.0.1:8443)\n"
           "  --state-dir DIR             where the generated local CA, server certificate and access key\n"
           "                              are kept (default $XDG_STATE_HOME/vorn-server or\n"
           "                              ~/.local/state/vorn-server)\n"
           "  --cert FILE                 server certificate chain (PEM), instead of the generated one\n"
           "  --key FILE                  its private key (PEM)\n"
           "  --access-key FILE           file holding the access key (default: the key in VORN_ACCESS_KEY,\n"
           "                              else DIR/access-key, created at the first start)\n"
           "  --room-address HOST:PORT    room server address put into the gateway's tokens (default: the\n"
           "                              first --listen address)\n"
           "  --max-peers N               peers per room (default 64)\n"
           "  --room-token-lifetime SECONDS\n"
           "                              lifetime of the room tokens the gateway issues (default 600)\n"
           "  --max-message-bytes N       largest message a peer may send (default 65536)\n"
           "  --log-level LEVEL           trace, debug, info, warn, error, critical or off (default:\n"
           "                              VORN_LOG, else info)\n"
           "  --echo                      instead of rooms: accept every join, answer Ping calls and echo\n"
           "                              datagrams (for transport tests)\n";
}

}  // namespace vorn::server
