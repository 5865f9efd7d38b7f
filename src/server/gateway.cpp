/*
 * Runs the HTTPS token gateway: a client POSTs a JSON-RPC "Connect" call with a Bearer token and
 * receives a room token signed by the gateway. GatewayServer::start loads the certificate into
 * GnuTLS credentials, binds the TCP acceptor and spawns accept_loop, which spawns serve for each
 * connection. serve runs the TLS handshake through TlsStream, reads one request with read_request,
 * answers it with answer_gateway_request or a refusal, sends it through http_response and closes,
 * all within a 10 s timer. The coroutines hold the server through a shared_ptr, and every
 * connection reads the same config_ and TLS credentials.
 */
#include "server/gateway.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/strict_json.hpp"

namespace vorn::server {

namespace {

using nlohmann::ordered_json;
using tcp = asio::ip::tcp;

// Limits for one request: the head must end within about 16 KiB, the body may not exceed 64 KiB,
// and the whole connection gets 10 s.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024;
constexpr auto kConnectionLimit = std::chrono::seconds(10);

// JSON-RPC error codes.
constexpr int kParseError = -32700;
// -32600 to -32602 are the standard JSON-RPC codes; -32001 is the code this gateway uses for
// authorization and token failures.
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kUnauthorized = -32001;

// Refusals made before a well-formed call is recognized carry an HTTP error status, while errors
// in a well-formed call are sent with 200; id is null unless the request had a usable one.
GatewayResponse error_response(int status, int code, std::string message, const ordered_json& id = nullptr) {
    ordered_json body;
    body["jsonrpc"] = "2.0";
    body["id"] = id;
    body["error"] = ordered_json{{"code", code}, {"message", std::move(message)}};
    return {status, body.dump()};
}

// Casting to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Strips only spaces and tabs, the whitespace allowed around HTTP header values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

GatewayResponse answer_gateway_request(const GatewayConfig& config, const GatewayRequest& request) {
    std::string_view path = request.target;
    // The query string is ignored, so "/?a=1" is served like "/".
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path != "/") return error_response(404, kMethodNotFound, "not found: the gateway answers POST requests to /");
    if (request.method != "POST") return error_response(405, kInvalidRequest, "method not allowed: use POST");

    auto parsed = parse_strict_json(request.body);
    if (!parsed) return error_response(400, kParseError, "parse error: " + parsed.error().to_string());
    const nlohmann::json& rpc = *parsed;
    if (!rpc.is_object()) return error_response(400, kInvalidRequest, "invalid request: not a JSON-RPC object");
    ordered_json id = nullptr;
    // The id is read before the version check so that even this refusal can echo it; only integer
    // or string ids are echoed, and anything else becomes null.
    if (auto it = rpc.find("id"); it != rpc.end() && (it->is_number_integer() || it->is_string())) id = *it;
    if (auto v = rpc.find("jsonrpc"); v == rpc.end() || *v != "2.0")
        return error_response(400, kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"", id);
    auto method = rpc.find("method");
    if (method == rpc.end() || !method->is_string())
        return error_response(400, kInvalidRequest, "invalid request: \"method\" must be a string", id);
    if (*method != "Connect")
        return error_response(200, kMethodNotFound, "method not found: " + method->get<std::string>(), id);
    // params is optional; when present it must be an object, and a "protocol" member, if there is
    // one, must be "quic".
    if (auto params = rpc.find("params"); params != rpc.end()) {
        if (!params->is_object()) return error_response(200, kInvalidParams, "invalid params: not an object", id);
        if (auto protocol = params->find("protocol"); protocol != params->end() && *protocol != "quic")
            return error_response(200, kInvalidParams, "invalid params: the only protocol served is \"quic\"", id);
    }

    if (!request.authorization)
        return error_response(200, kUnauthorized, "unauthorized: missing Authorization header", id);
    std::string_view auth = trim(*request.authorization);
    // The scheme is compared case-insensitively over seven characters including the space, so
    // "bearer abc" and "Bearer   abc" both yield the token "abc".
    if (auth.size() < 7 || lower(auth.substr(0, 7)) != "bearer ")
        return error_response(200, kUnauthorized, "unauthorized: expected a Bearer token", id);
    std::string client_token(trim(auth.substr(7)));

    // A copy of the trusted keys plus this gateway's own verifying key under its key id, so tokens
    // the gateway itself signed are also accepted as client tokens.
    KeySet keys = config.trusted_keys;
    if (config.signing_key)
        keys.emplace(config.signing_key->key_id, config.signing_key->signing_key.verifying_key());
    // An injected clock, when set, replaces the system clock both for verification and for the
    // times written into the new token.
    const UtcTime now = config.clock ? config.clock() : std::chrono::system_clock::now();
    auto token = Token::parse(std::move(client_token),
                              Verify::signature_and_claims(Audience::Gateway, false, config.leeway, keys), now);
    if (!token) return error_response(200, kUnauthorized, "unauthorized: " + token.error().to_string(), id);
    // Checked only after the client token has been verified, so without a signing key a valid
    // caller gets 500 while an invalid one still gets the unauthorized error.
    if (!config.signing_key) return error_response(500, kUnauthorized, "the gateway has no signing key", id);

    // The room token copies the client's claims and overrides addressing and timing. cid is kept
    // if the client set one, else it becomes the signing key id. With now at 1000.7 s and a 600 s
    // lifetime, tsp becomes 1000 and exp 1600 (seconds, truncated). nbf is dropped and the
    // audience becomes the room server.
    Claims claims = token->claims;
    if (!claims.cid) claims.cid = config.signing_key->key_id;
    claims.adr = config.room_server_address;
    claims.aud = OneOrMany<Audience>::one(Audience::Sfu);
    claims.tsp = std::chrono::time_point_cast<std::chrono::seconds>(now);
    claims.nbf.reset();
    claims.exp = std::chrono::time_point_cast<std::chrono::seconds>(now + config.room_token_lifetime);
    const std::string payload = claims.to_json();
    std::string room_token =
        Token::sign(config.signing_key->key_id, config.signing_key->signing_key, base64::as_bytes(payload));
    VORN_INFO("gateway: room token for user '{}' ({} room(s)) issued", claims.uid, claims.rid.size());

    ordered_json body;
    body["jsonrpc"] = "2.0";
    body["id"] = id;
    body["result"] = ordered_json{{"token", std::move(room_token)}};
    return {200, body.dump()};
}

// ---------------------------------------------------------------------------
// TLS over a TCP socket

struct GatewayServer::Tls {
    // Certificate credentials and priorities shared by every session of one server. Each is freed
    // only if it was created, so a start that fails part way is cleaned up by this destructor.
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_priority_t priority = nullptr;
    ~Tls() {
        if (priority) gnutls_priority_deinit(priority);
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

namespace {

// One TLS connection: GnuTLS works on memory buffers, the coroutine moves them to and
// from the socket.
class TlsStream {
public:
    explicit TlsStream(tcp::socket socket) : socket_(std::move(socket)) {}
    ~TlsStream() {
        if (session_) gnutls_deinit(session_);
    }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Sets up a non-blocking server session that offers http/1.1 by ALPN and uses this object's
    // buffers as its transport. The session keeps the this pointer, so the stream must not move;
    // copying is deleted and serve holds it through a shared_ptr.
    bool init(const GatewayServer::Tls& tls) {
        if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK) < 0) return false;
        if (gnutls_priority_set(session_, tls.priority) < 0) return false;
        if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls.cred) < 0) return false;
        static const char kHttp11[] = "http/1.1";
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kHttp11)), sizeof kHttp11 - 1};
        gnutls_alpn_set_protocols(session_, &alpn, 1, 0);
        gnutls_transport_set_ptr(session_, this);
        gnutls_transport_set_push_function(session_, &TlsStream::push);
        gnutls_transport_set_pull_function(session_, &TlsStream::pull);
        return true;
    }

    tcp::socket& socket() { return socket_; }

    // Each round first flushes what GnuTLS produced, so the last handshake flight or an alert
    // reaches the client before the result is judged. Non-fatal errors other than AGAIN, such as a
    // warning alert, retry at once; fatal ones end the handshake; AGAIN means pull ran out of
    // input, so more is read from the socket.
    asio::awaitable<bool> handshake() {
        for (;;) {
            const int r = gnutls_handshake(session_);
            const bool flushed = co_await flush();
            if (!flushed) co_return false;
            if (r == GNUTLS_E_SUCCESS) co_return true;
            if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED && !gnutls_error_is_fatal(r)) continue;
            if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED) {
                VORN_DEBUG("gateway: TLS handshake failed: {}", gnutls_strerror(r));
                co_return false;
            }
            const bool filled = co_await fill();
            if (!filled) co_return false;
        }
    }

    // Some bytes of the request; 0 at the end of the stream; nothing on failure.
    asio::awaitable<std::optional<size_t>> read(std::span<char> out) {
        for (;;) {
            const ssize_t r = gnutls_record_recv(session_, out.data(), out.size());
            if (r >= 0) co_return static_cast<size_t>(r);
            // A close without TLS close_notify counts as the end of the stream, so read_request
            // sees 0 and drops the connection.
            if (r == GNUTLS_E_PREMATURE_TERMINATION) co_return size_t{0};
            if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED) co_return std::nullopt;
            const bool filled = co_await fill();
            if (!filled) co_return std::nullopt;
        }
    }

    // push never refuses, so each record is flushed to the socket right after it is produced. A
    // partial send removes only the bytes GnuTLS took, and the loop retries the rest.
    asio::awaitable<bool> write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t r = gnutls_record_send(session_, data.data(), data.size());
            if (r < 0 && r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED) co_return false;
            if (r > 0) data.remove_prefix(static_cast<size_t>(r));
            const bool flushed = co_await flush();
            if (!flushed) co_return false;
        }
        co_return true;
    }

    // Sends close_notify without waiting for the client's, then half-closes the TCP send side;
    // failures are ignored because the response has already been written.
    asio::awaitable<void> bye() {
        (void)gnutls_bye(session_, GNUTLS_SHUT_WR);
        (void)co_await flush();
        asio::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }

private:
    // Queues ciphertext in out_ and always reports the full size as written; flush later writes it
    // to the socket.
    static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
        auto* self = static_cast<TlsStream*>(p);
        const auto* bytes = static_cast<const char*>(data);
        self->out_.append(bytes, size);
        return static_cast<ssize_t>(size);
    }
    // Serves buffered ciphertext starting at in_pos_. With nothing left it reports end of stream
    // (0) once the socket has reached EOF; otherwise it reports EAGAIN, so the GnuTLS call returns
    // GNUTLS_E_AGAIN and the coroutine calls fill.
    static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
        auto* self = static_cast<TlsStream*>(p);
        if (self->in_pos_ == self->in_.size()) {
            if (self->eof_) return 0;
            gnutls_transport_set_errno(self->session_, EAGAIN);
            return -1;
        }
        const size_t n = std::min(size, self->in_.size() - self->in_pos_);
        std::memcpy(data, self->in_.data() + self->in_pos_, n);
        self->in_pos_ += n;
        return static_cast<ssize_t>(n);
    }

    // Writes all of out_; the buffer is cleared even when the write fails, and the result tells
    // the caller whether to go on.
    asio::awaitable<bool> flush() {
        if (out_.empty()) co_return true;
        asio::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(out_), asio::redirect_error(asio::use_awaitable, ec));
        out_.clear();
        co_return !ec;
    }
    // Drops the consumed prefix before appending, so in_ holds only unread bytes. A clean EOF
    // returns true once, letting pull report end of stream; any other error returns false, and
    // every later call returns false.
    asio::awaitable<bool> fill() {
        if (eof_) co_return false;
        in_.erase(0, in_pos_);
        in_pos_ = 0;
        char buf[4096];
        asio::error_code ec;
        const size_t n =
            co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            eof_ = true;
            co_return ec == asio::error::eof;
        }
        in_.append(buf, n);
        co_return true;
    }

    tcp::socket socket_;
    gnutls_session_t session_ = nullptr;
    std::string in_;
    size_t in_pos_ = 0;
    std::string out_;
    bool eof_ = false;
};

// Statuses without an entry get the generic phrase "Error".
const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 500: return "Internal Server Error";
        default: return "Error";
    }
}

// Every response closes the connection, matching serve's one request per connection, and is marked
// as not to be cached.
std::string http_response(const GatewayResponse& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Connection: close\r\n\r\n";
    out += r.body;
    return out;
}

// Reads one request (head and a Content-Length body) into `request`; a refusal when it
// is malformed or too large, nothing when the connection failed.
asio::awaitable<std::optional<std::variant<GatewayRequest, GatewayResponse>>> read_request(TlsStream& tls) {
    using Out = std::variant<GatewayRequest, GatewayResponse>;
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    // The size limit is checked before each read, so a head can grow past 16 KiB by at most one 4
    // KiB read before it is refused; the terminator search restarts from the start of data on each
    // pass.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeaderBytes)
            co_return Out{error_response(413, kInvalidRequest, "request head too large")};
        auto n = co_await tls.read(buf);
        // A failed read, or end of stream before the head is complete, drops the connection
        // without any response.
        if (!n || *n == 0) co_return std::nullopt;
        data.append(buf, *n);
    }
    GatewayRequest request;
    std::string_view head(data.data(), head_end);
    const size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // The request line must be METHOD SP TARGET SP HTTP/1.x. For "POST /?x HTTP/1.1", sp1 = 4 and
    // sp2 = 8, giving method "POST" and target "/?x".
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1."))
        co_return Out{error_response(400, kInvalidRequest, "malformed HTTP request line")};
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));

    std::optional<size_t> length;
    bool expect_continue = false;
    bool chunked = false;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        const size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos) co_return Out{error_response(400, kInvalidRequest, "malformed header")};
        // Header names are compared in lower case; a line without a colon refuses the whole
        // request.
        const std::string name = lower(trim(h.substr(0, colon)));
        const std::string_view value = trim(h.substr(colon + 1));
        if (name == "content-length") {
            size_t n = 0;
            const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
            // Content-Length must be all digits; a repeated header is accepted only with the same
            // value, so "5" followed by "6" is refused.
            if (r.ec != std::errc{} || r.ptr != value.data() + value.size() || (length && *length != n))
                co_return Out{error_response(400, kInvalidRequest, "invalid Content-Length")};
            length = n;
        } else if (name == "authorization") {
            request.authorization = std::string(value);
        } else if (name == "expect") {
            // Only the last Expect header counts.
            expect_continue = lower(value) == "100-continue";
        } else if (name == "transfer-encoding") {
            // Any Transfer-Encoding header, whatever its value, leads to the 411 refusal below.
            chunked = true;
        }
    }
    if (chunked)
        co_return Out{error_response(411, kInvalidRequest, "chunked bodies are not accepted: send Content-Length")};
    // Without Content-Length the body is empty.
    const size_t body_length = length.value_or(0);
    if (body_length > kMaxBodyBytes) co_return Out{error_response(413, kInvalidRequest, "request body too large")};
    // data.size() - head_end - 4 is the number of body bytes buffered so far; the interim 100
    // Continue is sent only when the body has not fully arrived with the head.
    if (expect_continue && data.size() - head_end - 4 < body_length) {
        const bool ok = co_await tls.write("HTTP/1.1 100 Continue\r\n\r\n");
        if (!ok) co_return std::nullopt;
    }
    while (data.size() - head_end - 4 < body_length) {
        auto n = co_await tls.read(buf);
        if (!n || *n == 0) co_return std::nullopt;
        data.append(buf, *n);
    }
    // Bytes beyond Content-Length, such as a second request sent on the same connection, are
    // discarded.
    request.body = data.substr(head_end + 4, body_length);
    co_return Out{std::move(request)};
}

}  // namespace

// Only creates the unopened acceptor and empty TLS state; start() fills both in.
GatewayServer::GatewayServer(asio::any_io_executor ex, GatewayConfig config)
    : acceptor_(ex), config_(std::move(config)), tls_(std::make_unique<Tls>()) {}

GatewayServer::~GatewayServer() = default;

Result<std::shared_ptr<GatewayServer>, GatewayError> GatewayServer::start(asio::any_io_executor ex,
                                                                          const tcp::endpoint& listen,
                                                                          const std::string& cert_file,
                                                                          const std::string& key_file,
                                                                          GatewayConfig config) {
    std::shared_ptr<GatewayServer> self(new GatewayServer(ex, std::move(config)));
    auto& tls = *self->tls_;
    if (gnutls_certificate_allocate_credentials(&tls.cred) < 0)
        return err(GatewayError{"cannot set up TLS for the gateway"});
    if (int r = gnutls_certificate_set_x509_key_file(tls.cred, cert_file.c_str(), key_file.c_str(),
                                                     GNUTLS_X509_FMT_PEM);
        r < 0)
        return err(GatewayError{"cannot load the certificate '" + cert_file + "' for the gateway: " +
                                gnutls_strerror(r)});
    // Null priorities select GnuTLS's default priority string.
    if (gnutls_priority_init(&tls.priority, nullptr, nullptr) < 0)
        return err(GatewayError{"cannot set up TLS priorities for the gateway"});

    std::error_code ec;
    // Formats the listen address as a user would type it, with IPv6 in brackets, for the error
    // messages below.
    const std::string where = (listen.address().is_v6() ? "[" + listen.address().to_string() + "]"
                                                         : listen.address().to_string()) +
                              ":" + std::to_string(listen.port());
    // Each step runs only when the previous one succeeded, so ec names the first failure.
    self->acceptor_.open(listen.protocol(), ec);
    if (!ec) self->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) self->acceptor_.bind(listen, ec);
    if (!ec) self->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err(GatewayError{"cannot listen on " + where + " (gateway): " + ec.message()});
    // The accept loop holds a copy of self, which keeps the server alive until close() ends the
    // loop.
    asio::co_spawn(ex, accept_loop(self), asio::detached);
    return self;
}

tcp::endpoint GatewayServer::local_endpoint() const {
    std::error_code ec;
    // Any error is ignored. After a bind to port 0, this reports the port the system picked.
    return acceptor_.local_endpoint(ec);
}

// Closing the acceptor makes the pending async_accept fail; accept_loop then finds the acceptor
// closed and ends, while connections already being served go on.
void GatewayServer::close() {
    std::error_code ec;
    acceptor_.close(ec);
}

asio::awaitable<void> GatewayServer::accept_loop(std::shared_ptr<GatewayServer> self) {
    for (;;) {
        asio::error_code ec;
        tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // An error on a closed acceptor ends the loop; other accept errors are logged and the
            // loop keeps accepting.
            if (!self->acceptor_.is_open()) co_return;
            VORN_DEBUG("gateway: accept failed: {}", ec.message());
            continue;
        }
        // Each connection runs in its own coroutine, holding its own reference to the server.
        asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> GatewayServer::serve(std::shared_ptr<GatewayServer> self, tcp::socket socket) {
    // Shared so that the timer handler can keep the stream alive even after serve has returned.
    auto tls = std::make_shared<TlsStream>(std::move(socket));
    if (!tls->init(*self->tls_)) co_return;
    // A connection gets a bounded time for its one request.
    asio::steady_timer limit(self->acceptor_.get_executor(), kConnectionLimit);
    // When the 10 s run out, closing the socket cancels the pending socket operation, which ends
    // serve. A cancelled wait, whether from cancel() below or from the timer being destroyed on an
    // early return, simply returns.
    limit.async_wait([tls](const asio::error_code& ec) {
        if (ec) return;
        asio::error_code ignored;
        tls->socket().close(ignored);
    });
    const bool shook = co_await tls->handshake();
    if (!shook) co_return;
    auto request = co_await read_request(*tls);
    if (!request) co_return;
    GatewayResponse response;
    // A refusal from read_request is sent the same way as an answer.
    if (auto* r = std::get_if<GatewayRequest>(&*request))
        response = answer_gateway_request(self->config_, *r);
    else
        response = std::get<GatewayResponse>(*request);
    const std::string bytes = http_response(response);
    const bool written = co_await tls->write(bytes);
    // The TLS close is sent only after the whole response has been written.
    if (written) {
        co_await tls->bye();
    }
    limit.cancel();
}

}  // namespace vorn::server
