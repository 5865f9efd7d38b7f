// Opens one room session with the client's connection pool and reports what came
// back, as one JSON line: used by the interop tests to drive our client against
// other servers.
//
//   vorn-session-probe URL [--token T] [--datagrams N] [--wait SECONDS]
//
// Sends Ping {id: 1} on the room stream and N datagrams, then collects for up to
// --wait seconds: the first room-stream object, the hellos of new streams and the
// datagrams that come back. Exit 0 when the session opened, 1 (with the error on
// stderr) when it did not, 2 for bad arguments. Trust comes from the system store
// plus SSL_CERT_FILE; no check is weakened.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client_lib/connection_pool/pool.hpp"
#include "common/h3/varint.hpp"
#include "common/msgpack_value.hpp"
#include "common/quic/signal.hpp"

using namespace vorn;
using namespace std::chrono_literals;

namespace {

struct Args {
    std::string url;
    std::string token = "probe-token";
    int datagrams = 5;
    int wait_seconds = 5;
};

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--token") {
            auto v = value();
            if (!v) return std::nullopt;
            a.token = *v;
        } else if (arg == "--datagrams" || arg == "--wait") {
            auto v = value();
            if (!v) return std::nullopt;
            char* end = nullptr;
            const long n = std::strtol(v->c_str(), &end, 10);
            if (*end != '\0' || n < 0 || n > 10000) return std::nullopt;
            (arg == "--datagrams" ? a.datagrams : a.wait_seconds) = static_cast<int>(n);
        } else if (!arg.empty() && arg[0] != '-' && a.url.empty()) {
            a.url = arg;
        } else {
            return std::nullopt;
        }
    }
    if (a.url.empty()) return std::nullopt;
    return a;
}

nlohmann::ordered_json object_json(const std::vector<uint8_t>& bytes) {
    auto v = msgpack::decode_value(bytes);
    if (!v) return {{"undecodable", v.error().to_string()}};
    auto j = msgpack::to_json(*v);
    if (!j) return {{"undecodable", j.error().to_string()}};
    return *j;
}

nlohmann::ordered_json hello_json(const UniHello& h) {
    return {{"Socket",
             {{"address", h.socket.address.bits()}, {"priority", h.socket.priority}, {"label", h.socket.label}}}};
}

// What the reader collected.
struct Seen {
    explicit Seen(const asio::any_io_executor& ex) : changed(ex) {}
    quic::Signal changed;
    std::optional<std::vector<uint8_t>> rpc;
    std::vector<UniHello> hellos;
    int datagrams = 0;
    bool ended = false;
};

asio::awaitable<void> collect(std::shared_ptr<Seen> seen, std::shared_ptr<SessionReader> reader) {
    for (;;) {
        auto e = co_await reader->next();
        if (!e) break;
        if (auto* rpc = std::get_if<WebTransportEvent::Rpc>(&e->v)) {
            if (!seen->rpc) seen->rpc = std::move(rpc->bytes);
        } else if (std::holds_alternative<WebTransportEvent::Datagram>(e->v)) {
            ++seen->datagrams;
        } else {
            seen->hellos.push_back(std::get<WebTransportEvent::NewUniStream>(e->v).stream.hello);
        }
        seen->changed.notify_all();
    }
    seen->ended = true;
    seen->changed.notify_all();
}

// Returns the JSON line, or the error text prefixed with '!'.
asio::awaitable<std::string> probe(std::shared_ptr<ConnectionPool> pool, Args args, Uri uri) {
    HelloRoom hello;
    hello.token = args.token;
    auto session = co_await pool->open_session(uri, hello, quic::ConnectOptions{});
    if (!session) co_return "!" + session.error().to_string();
    auto writer = session->writer;
    std::shared_ptr<SessionReader> reader(std::move(session->reader));
    const auto ex = co_await asio::this_coro::executor;

    auto seen = std::make_shared<Seen>(ex);
    asio::co_spawn(ex, collect(seen, reader), asio::detached);

    if (auto r = co_await writer->send_rpc(Call{Call::Ping{1}}); !r) co_return "!" + r.error().to_string();
    int sent = 0;
    for (int i = 0; i < args.datagrams; ++i) {
        std::vector<uint8_t> d;
        (void)h3::encode_varint(writer->session_id(), d);
        const std::string body = "probe datagram " + std::to_string(i);
        d.insert(d.end(), body.begin(), body.end());
        if (writer->connection()->send_datagram(d)) ++sent;
        asio::steady_timer pause(ex, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.wait_seconds);
    std::optional<std::chrono::steady_clock::time_point> settle;
    while (!seen->ended && std::chrono::steady_clock::now() < deadline) {
        if (seen->rpc && seen->datagrams >= sent) {
            // Everything expected is in; give late streams a moment.
            if (!settle) settle = std::chrono::steady_clock::now() + 300ms;
            if (std::chrono::steady_clock::now() >= *settle) break;
            co_await seen->changed.wait_until(std::min(*settle, deadline));
            continue;
        }
        co_await seen->changed.wait_until(deadline);
    }

    nlohmann::ordered_json out;
    out["session_id"] = writer->session_id();
    out["rpc"] = seen->rpc ? object_json(*seen->rpc) : nlohmann::ordered_json();
    out["uni_hellos"] = nlohmann::ordered_json::array();
    for (const auto& h : seen->hellos) out["uni_hellos"].push_back(hello_json(h));
    out["datagrams_sent"] = sent;
    out["datagrams_received"] = seen->datagrams;
    out["session_ended"] = seen->ended;
    co_return out.dump();
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse(argc, argv);
    if (!args) {
        std::cerr << "usage: vorn-session-probe URL [--token T] [--datagrams N] [--wait SECONDS]\n";
        return 2;
    }
    auto uri = Uri::parse(args->url);
    if (!uri) {
        std::cerr << "invalid URL: " << uri.error().to_string() << "\n";
        return 2;
    }
    auto pool = ConnectionPool::create();
    if (!pool) {
        std::cerr << pool.error().to_string() << "\n";
        return 1;
    }
    auto result = asio::co_spawn((*pool)->executor(), probe(*pool, *args, *uri), asio::use_future);
    const auto limit = std::chrono::seconds(args->wait_seconds + 20);
    std::string line;
    if (result.wait_for(limit) != std::future_status::ready) {
        line = "!the probe did not finish in time";
    } else {
        line = result.get();
    }
    (*pool)->shutdown();
    if (!line.empty() && line[0] == '!') {
        std::cerr << line.substr(1) << "\n";
        return 1;
    }
    std::cout << line << std::endl;
    return 0;
}
