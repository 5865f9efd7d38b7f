#include "server/cli.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace vorn::server {

namespace {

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
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return bad("missing ']'");
        host = text.substr(1, close - 1);
        if (close + 1 >= text.size() || text[close + 1] != ':') return bad("expected HOST:PORT");
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad("expected HOST:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return bad("IPv6 addresses go in brackets, as in [::1]:4433");
    }
    uint16_t port_number = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (port.empty() || parsed.ec != std::errc{} || parsed.ptr != port.data() + port.size())
        return bad("the port must be a number from 0 to 65535");
    if (host == "localhost") host = "127.0.0.1";
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec || host.empty()) return bad("the host must be an IP address or localhost");
    if (text.starts_with('[') != address.is_v6()) return bad("IPv6 addresses go in brackets, as in [::1]:4433");
    return asio::ip::udp::endpoint(address, port_number);
}

Result<CliOptions, UsageError> parse_command_line(std::span<const std::string_view> args) {
    CliOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (name != "--listen" && name != "--state-dir" && name != "--cert" && name != "--key" &&
            name != "--log-level")
            return err(usage_error("unknown argument '" + std::string(arg) + "'"));
        if (!value) {
            if (i + 1 >= args.size()) return err(usage_error(std::string(name) + " needs a value"));
            value = args[++i];
        }
        const auto once = [&](std::optional<std::string>& slot) -> Result<void, UsageError> {
            if (slot) return err(usage_error(std::string(name) + " given twice"));
            if (value->empty()) return err(usage_error(std::string(name) + " needs a value"));
            slot = std::string(*value);
            return {};
        };
        if (name == "--listen") {
            auto endpoint = parse_listen_address(*value);
            if (!endpoint) return err(std::move(endpoint).error());
            options.listen.push_back(*endpoint);
        } else if (name == "--state-dir") {
            VORN_TRY(once(options.state_dir));
        } else if (name == "--cert") {
            VORN_TRY(once(options.cert_file));
        } else if (name == "--key") {
            VORN_TRY(once(options.key_file));
        } else {
            VORN_TRY(once(options.log_level));
            if (std::find(kLogLevels.begin(), kLogLevels.end(), *options.log_level) == kLogLevels.end())
                return err(usage_error("unknown log level '" + *options.log_level + "'"));
        }
    }
    if (options.cert_file.has_value() != options.key_file.has_value())
        return err(usage_error("--cert and --key go together"));
    if (options.listen.empty()) options.listen.push_back(*parse_listen_address(kDefaultListen));
    return options;
}

std::string usage_text() {
    return "usage: vorn-server [--listen HOST:PORT]... [--state-dir DIR] [--cert FILE --key FILE] "
           "[--log-level LEVEL]\n"
           "\n"
           "  --listen HOST:PORT  address to listen on, repeatable (default 127.0.0.1:4433;\n"
           "                      IPv6 as [::1]:4433; port 0 picks a free port)\n"
           "  --state-dir DIR     where the generated local CA and server certificate are kept\n"
           "                      (default $XDG_STATE_HOME/vorn-server or ~/.local/state/vorn-server)\n"
           "  --cert FILE         server certificate chain (PEM), instead of the generated one\n"
           "  --key FILE          its private key (PEM)\n"
           "  --log-level LEVEL   trace, debug, info, warn, error, critical or off (default: VORN_LOG,\n"
           "                      else info)\n";
}

}  // namespace vorn::server
