/*
 * Serves HTTP/3 WebTransport sessions over QUIC and hands their room streams, unidirectional
 * streams and datagrams to a RoomHandler. RoomServer::start binds one endpoint per listen address
 * and runs an accept loop on each. Every accepted connection gets a ConnectionHandler, which runs
 * the control stream, a unidirectional stream acceptor and a datagram receiver, then accepts
 * bidirectional streams until the connection stops giving them. A CONNECT request creates a
 * Session and registers it in sessions_; later WebTransport streams and datagrams find their
 * session through the session id varint they lead with. A session ends when its CONNECT stream
 * ends or its connection closes, and the handler hears of each end once.
 */
#include "server/server.hpp"

#include <map>
#include <utility>

#include "common/buffer_chain.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/request.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/h3/varint.hpp"
#include "common/log.hpp"
#include "common/quic/connect.hpp"
#include "common/quic/h3_streams.hpp"

namespace vorn::server {

namespace {

using h3::H3ErrorCode;

// Turns an H3ErrorCode into the integer that stop_sending and reset take.
constexpr uint64_t code(H3ErrorCode c) noexcept { return static_cast<uint64_t>(c); }

// Size of the buffer that serve_request reads into while it drains a CONNECT stream.
constexpr size_t kReadChunk = 4096;

// Builds a HEADERS frame that carries only a :status field. The encode result is ignored (see
// below).
std::vector<uint8_t> status_frame(std::string_view status) {
    std::vector<uint8_t> out;
    // A status-only field section is a few bytes: always within the varint range.
    (void)h3::Frame{h3::response_with_status(status)}.encode(out);
    return out;
}

// Refuses a stream in both directions.
void refuse(quic::Stream& stream, uint64_t error_code) {
    (void)stream.stop_sending(error_code);
    (void)stream.reset(error_code);
}

// The status for a request the server does not serve: 501 for a WebTransport CONNECT
// with an API version it does not speak, 404 for a well-formed ordinary request (the
// server has no resources), 400 for everything else.
std::string_view refusal_status(const h3::Headers& request, const h3::RequestClass& c) {
    using Kind = h3::RequestClass::Kind;
    // Only verdicts other than WebTransport reach here, because serve_request returns early for a
    // WebTransport verdict.
    switch (c.kind) {
        case Kind::UnsupportedApiVersion: return "501";
        case Kind::BadQuery: return "400";
        case Kind::WebTransport: return "200";
        case Kind::NotWebTransport: break;
    }
    const auto& p = request.pseudo;
    // For example, a GET with :scheme and :path and no :protocol gets 404. A CONNECT the
    // classifier did not accept, or a request without :path, gets 400.
    const bool ordinary = p.method() && *p.method() != "CONNECT" && p.scheme() && p.path() && !p.protocol();
    return ordinary ? "404" : "400";
}

}  // namespace

// The SETTINGS the server announces on its control stream are the ones h3::Settings::client()
// builds.
h3::Settings server_settings() noexcept { return h3::Settings::client(); }

quic::TransportConfig server_transport_config() { return quic::TransportConfig{}; }

// ---------------------------------------------------------------------------
// One connection

class ConnectionHandler {
public:
    using Self = std::shared_ptr<ConnectionHandler>;

    // Shared through Self. Each coroutine spawned for the connection holds a copy, so the handler
    // and its session map outlive every coroutine that uses them.
    ConnectionHandler(std::shared_ptr<quic::Connection> conn, std::shared_ptr<RoomHandler> handler)
        : conn_(std::move(conn)), handler_(std::move(handler)) {}

    static asio::awaitable<void> run(Self self);

private:
    static asio::awaitable<void> accept_uni_streams(Self self);
    static asio::awaitable<void> handle_uni_stream(Self self, std::shared_ptr<quic::Stream> stream);
    static asio::awaitable<void> receive_datagrams(Self self);
    static asio::awaitable<void> handle_bidi_stream(Self self, std::shared_ptr<quic::Stream> stream);
    static asio::awaitable<void> serve_request(Self self, std::shared_ptr<quic::Stream> stream, h3::Headers request,
                                               std::vector<uint8_t> buffered);
    static asio::awaitable<void> serve_room_stream(Self self, std::shared_ptr<Session> session,
                                                   std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered);

    // Returns null for an id that has no open session.
    std::shared_ptr<Session> find(uint64_t session_id) const {
        auto it = sessions_.find(session_id);
        return it == sessions_.end() ? nullptr : it->second;
    }
    // Takes the session by value: callers may pass the map's own entry.
    void end_session(std::shared_ptr<Session> session);

    std::shared_ptr<quic::Connection> conn_;
    std::shared_ptr<RoomHandler> handler_;
    // Sorts unidirectional streams by their type varint and says what to do with each one,
    // including closing the stream or the connection.
    h3::UniStreamSorter sorter_;
    // Open sessions, keyed by Session::id(), the value that leads their datagrams and WebTransport
    // streams.
    std::map<uint64_t, std::shared_ptr<Session>> sessions_;
};

// Runs until the peer stops opening bidirectional streams and the connection has closed, then ends
// every session left on it.
asio::awaitable<void> ConnectionHandler::run(Self self) {
    auto& conn = self->conn_;
    const auto ex = conn->get_executor();
    const std::string peer = quic::endpoint_text(conn->remote_endpoint());
    VORN_DEBUG("connection from {}", peer);

    asio::co_spawn(ex, h3::run_control_stream(conn, h3::control_stream_bytes(server_settings())), asio::detached);
    asio::co_spawn(ex, accept_uni_streams(self), asio::detached);
    asio::co_spawn(ex, receive_datagrams(self), asio::detached);
    // An empty result from accept_bidi ends the loop. The coroutine then only waits for the close.
    for (;;) {
        auto stream = co_await conn->accept_bidi();
        if (!stream) break;
        asio::co_spawn(ex, handle_bidi_stream(self, std::move(*stream)), asio::detached);
    }
    const auto why = co_await conn->wait_closed();
    VORN_DEBUG("connection from {} closed: {}", peer, why.to_string());
    // Whatever sessions are left end with their connection.
    while (!self->sessions_.empty()) self->end_session(self->sessions_.begin()->second);
}

void ConnectionHandler::end_session(std::shared_ptr<Session> session) {
    // If end() reports the session already ended, nothing happens. So on_session_closed runs at
    // most once per session, even when the CONNECT stream and the connection close both try to end
    // it.
    if (!session->end()) return;
    sessions_.erase(session->id());
    VORN_DEBUG("session {} ended", session->id());
    handler_->on_session_closed(session);
}

// --- Unidirectional streams -------------------------------------------------

asio::awaitable<void> ConnectionHandler::accept_uni_streams(Self self) {
    // One coroutine per accepted stream, so a slow stream does not hold up the others.
    const auto ex = self->conn_->get_executor();
    for (;;) {
        auto stream = co_await self->conn_->accept_uni();
        if (!stream) co_return;
        asio::co_spawn(ex, handle_uni_stream(self, std::move(*stream)), asio::detached);
    }
}

asio::awaitable<void> ConnectionHandler::handle_uni_stream(Self self, std::shared_ptr<quic::Stream> stream) {
    // The chain keeps any bytes read past the varints, so they can be passed on with the stream.
    BufferChain chain;
    const auto type = co_await h3::read_var_int(*stream, chain);
    if (!type) co_return;  // ended before its type: dropped

    using Kind = h3::UniStreamAction::Kind;
    // Control, QPACK-style keep-open, stop or close, or a WebTransport stream that continues
    // below.
    const auto action = self->sorter_.on_stream(*type);
    switch (action.kind) {
        case Kind::Control: {
            auto buffered = chain.take_all();
            co_await h3::watch_peer_control_stream(self->conn_, std::move(stream), std::move(buffered),
                                                   h3::ServerControlStream::UnknownFrames::Ignore);
            co_return;
        }
        case Kind::KeepOpen: {
            auto buffered = chain.take_all();
            co_await h3::keep_stream_open(std::move(stream), std::move(buffered));
            co_return;
        }
        // Only the sending direction is stopped, with the code the sorter chose.
        case Kind::StopStream: (void)stream->stop_sending(static_cast<uint64_t>(action.close->code)); co_return;
        case Kind::CloseConnection: h3::close_connection(*self->conn_, *action.close); co_return;
        case Kind::WebTransport: break;
    }
    // A WebTransport unidirectional stream names its session in a second varint, right after the
    // type.
    const auto session_id = co_await h3::read_var_int(*stream, chain);
    if (!session_id) co_return;
    auto session = self->find(*session_id);
    if (!session) {
        VORN_DEBUG("unidirectional stream for unknown session {}", *session_id);
        (void)stream->stop_sending(code(H3ErrorCode::RequestRejected));
        co_return;
    }
    // Named rather than built inside the co_await expression: GCC 12 mishandles
    // temporaries there.
    IncomingStream incoming{std::move(stream), chain.take_all()};
    // The handler receives the stream together with the bytes already read past the session id.
    co_await self->handler_->on_uni_stream(std::move(session), std::move(incoming));
}

// --- Datagrams ----------------------------------------------------------------

asio::awaitable<void> ConnectionHandler::receive_datagrams(Self self) {
    for (;;) {
        auto datagram = co_await self->conn_->recv_datagram();
        if (!datagram) co_return;
        // The datagram starts with its session id varint. The whole datagram, prefix included,
        // goes to the handler, which rewrites the prefix for each receiver.
        size_t pos = 0;
        const auto session_id = h3::decode_varint(*datagram, pos);
        if (!session_id) {
            VORN_TRACE("dropped a datagram without a session id");
            continue;
        }
        auto session = self->find(*session_id);
        if (!session) {
            VORN_TRACE("dropped a datagram for unknown session {}", *session_id);
            continue;
        }
        // Passed by reference: the handler decides whether to keep the session.
        self->handler_->on_datagram(session, std::move(*datagram));
    }
}

// --- Bidirectional streams ----------------------------------------------------

asio::awaitable<void> ConnectionHandler::handle_bidi_stream(Self self, std::shared_ptr<quic::Stream> stream) {
    h3::FrameDecoder decoder;
    std::optional<h3::Frame> first;
    // Reads frames until the first one that counts. Reserved and unknown frame types are skipped.
    // A headers decoding error gets a 400, and any other failure ends the stream.
    while (!first) {
        auto r = co_await h3::read_first_frame(*stream, decoder);
        if (r.frame) {
            // Reserved frames may come first; they carry nothing.
            if (!std::holds_alternative<h3::Frame::Reserved>(r.frame->v)) first = std::move(r.frame);
            continue;
        }
        if (r.frame_error && r.frame_error->kind == h3::FrameError::Kind::UnknownFrame) continue;  // skipped
        if (r.frame_error && r.frame_error->kind == h3::FrameError::Kind::Headers) {
            VORN_DEBUG("refused a request that does not decode: {}", r.frame_error->to_string());
            const auto reply = status_frame("400");
            (void)co_await stream->write(reply, true);
            co_return;
        }
        // A read error is only logged. A stream that ended before any headers frame is also
        // stopped with RequestIncomplete.
        if (r.read_error) {
            VORN_DEBUG("request stream failed: {}", r.read_error->to_string());
        } else {
            VORN_DEBUG("did not receive an initial headers frame on new request");
            (void)stream->stop_sending(code(H3ErrorCode::RequestIncomplete));
        }
        co_return;
    }

    if (auto* request = std::get_if<h3::Headers>(&first->v)) {
        // Bytes received after the first frame, which belong to the request's body or to the room
        // stream.
        auto buffered = decoder.take_buffered();
        co_await serve_request(self, std::move(stream), std::move(*request), std::move(buffered));
        co_return;
    }
    // The signal frame that opens a WebTransport bidirectional stream; its session must already be
    // registered.
    if (const auto* signal = std::get_if<h3::Frame::WebTransportBidiStream>(&first->v)) {
        auto session = self->find(signal->session_id);
        if (!session) {
            VORN_WARN("webtransport request for invalid session id");
            refuse(*stream, code(H3ErrorCode::RequestRejected));
            co_return;
        }
        // A session takes at most one room stream. take_room_stream refuses any later one.
        if (!session->take_room_stream(stream)) {
            VORN_DEBUG("session {}: refused a second bidirectional stream", session->id());
            refuse(*stream, code(H3ErrorCode::RequestRejected));
            co_return;
        }
        auto buffered = decoder.take_buffered();
        co_await serve_room_stream(self, std::move(session), std::move(stream), std::move(buffered));
        co_return;
    }
    // DATA or SETTINGS where a request must start.
    VORN_DEBUG("refused a stream opening with a frame of type {}", first->type());
    // Reached for a first frame that is neither HEADERS nor a WebTransport signal.
    refuse(*stream, code(H3ErrorCode::FrameUnexpected));
}

asio::awaitable<void> ConnectionHandler::serve_request(Self self, std::shared_ptr<quic::Stream> stream,
                                                       h3::Headers request, std::vector<uint8_t> buffered) {
    // The query is checked against kSupportedApiVersions. Only a WebTransport verdict carries the
    // parsed query used below.
    const auto verdict = h3::classify_request(request, kSupportedApiVersions);
    if (verdict.kind != h3::RequestClass::Kind::WebTransport) {
        const auto status = refusal_status(request, verdict);
        VORN_DEBUG("refused a request with status {}", status);
        const auto reply = status_frame(status);
        // The refusal is written with the stream finished; a failed write is only logged.
        auto w = co_await stream->write(reply, true);
        if (!w) VORN_DEBUG("failed sending reply");
        co_return;
    }

    // Registered before the answer goes out, so that the client's first stream or
    // datagram after the 200 always finds it.
    auto session = std::make_shared<Session>(self->conn_, stream, std::move(request), *verdict.query);
    // Keyed by the session's id. A later CONNECT with the same id would replace the entry.
    self->sessions_[session->id()] = session;
    const auto ok = status_frame("200");
    // Written without finishing the stream, because the CONNECT stream must stay open for as long
    // as the session lives.
    auto w = co_await stream->write(ok);
    if (!w) {
        VORN_DEBUG("failed sending reply: {}", w.error().to_string());
        self->end_session(session);
        co_return;
    }
    VORN_INFO("session {} opened from {} (api version {}, client version {})", session->id(),
              quic::endpoint_text(self->conn_->remote_endpoint()), session->query().api_version,
              session->query().version);

    // The session lives as long as its CONNECT stream. Capsules the client may send on
    // it carry nothing the server acts on.
    size_t dropped = buffered.size();
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
        // Reads until the client finishes the stream (0 bytes) or the read fails. Either way, the
        // session ends right after.
        auto n = co_await stream->read_some(buf);
        if (!n || *n == 0) break;
        dropped += *n;
    }
    if (dropped > 0) VORN_DEBUG("session {}: dropped {} bytes sent on its CONNECT stream", session->id(), dropped);
    self->end_session(session);
}

asio::awaitable<void> ConnectionHandler::serve_room_stream(Self self, std::shared_ptr<Session> session,
                                                           std::shared_ptr<quic::Stream> stream,
                                                           std::vector<uint8_t> buffered) {
    msgpack::MsgPackBytesDecoder decoder;
    // The decoder is primed with the bytes already read past the signal frame, so a hello that
    // arrived together with it is not lost.
    decoder.push(std::move(buffered));
    auto room = std::make_shared<RoomStream>(session, std::move(stream), std::move(decoder));

    const auto reject = [](std::string message) {
        return BidiHelloResponse{BidiHelloResponse::Rejected{std::move(message)}};
    };
    std::optional<BidiHello> hello;
    std::optional<BidiHelloResponse> refusal;
    // Three outcomes: a decode error (refused with a reason), a stream that ended before any
    // object (finished without a reply), or an object to parse as the hello.
    auto first = co_await room->next_object();
    if (!first) {
        refusal = reject("invalid hello: " + first.error().to_string());
    } else if (!*first) {
        VORN_DEBUG("session {}: room stream ended before its hello", session->id());
        room->finish();
        co_return;
    } else if (auto decoded = BidiHello::read_msgpack(**first, msgpack::kMaxNesting); !decoded) {
        refusal = reject("invalid hello: " + decoded.error().to_string());
    } else {
        hello = std::move(*decoded);
    }
    if (refusal) {
        VORN_DEBUG("session {}: refused the hello: {}", session->id(),
                   std::get<BidiHelloResponse::Rejected>(refusal->v).message);
        (void)co_await room->send(*refusal);
        room->finish();
        co_return;
    }

    RoomAdmission admission = co_await self->handler_->on_hello(session, std::move(*hello));
    // If the session closed while on_hello ran, nothing is sent and the room stream is left as it
    // is.
    if (session->is_closed()) co_return;
    auto w = co_await room->send(admission.response);
    if (!w) {
        VORN_DEBUG("session {}: hello answer not sent: {}", session->id(), w.error().to_string());
        co_return;
    }
    // A rejection, or an admission without a serve function, ends the room stream after the answer
    // has been sent.
    if (std::holds_alternative<BidiHelloResponse::Rejected>(admission.response.v) || !admission.serve) {
        room->finish();
        co_return;
    }
    // The room stream is only handed to the handler after the hello answer has gone out.
    co_await admission.serve(std::move(room));
}

asio::awaitable<void> serve_connection(std::shared_ptr<quic::Connection> conn, std::shared_ptr<RoomHandler> handler) {
    auto connection = std::make_shared<ConnectionHandler>(std::move(conn), std::move(handler));
    co_await ConnectionHandler::run(std::move(connection));
}

// ---------------------------------------------------------------------------
// The server

RoomServer::RoomServer(asio::any_io_executor ex, std::shared_ptr<RoomHandler> handler)
    : ex_(std::move(ex)), handler_(std::move(handler)) {}

Result<std::shared_ptr<RoomServer>, ServerError> RoomServer::start(asio::any_io_executor ex,
                                                                  const std::vector<quic::udp::endpoint>& listen,
                                                                  std::shared_ptr<const quic::TlsServerConfig> tls,
                                                                  std::shared_ptr<RoomHandler> handler,
                                                                  quic::TransportConfig transport) {
    // Built with new because the constructor is not public, so make_shared cannot reach it.
    std::shared_ptr<RoomServer> server(new RoomServer(ex, std::move(handler)));
    for (const auto& address : listen) {
        auto endpoint = quic::ServerEndpoint::bind(ex, address, tls, transport);
        if (!endpoint) {
            // If any address fails, the endpoints already bound are closed, so a failed start
            // leaves nothing listening.
            for (auto& e : server->endpoints_) e->close(kShutdownCode, kShutdownReason);
            return err(ServerError{"cannot listen on " + quic::endpoint_text(address) + ": " +
                                   endpoint.error().to_string()});
        }
        server->endpoints_.push_back(std::move(*endpoint));
    }
    // Each accept loop holds the server through its shared_ptr, so the server stays alive while
    // any endpoint accepts.
    for (const auto& endpoint : server->endpoints_) asio::co_spawn(ex, accept_loop(server, endpoint), asio::detached);
    return server;
}

asio::awaitable<void> RoomServer::accept_loop(std::shared_ptr<RoomServer> self,
                                              std::shared_ptr<quic::ServerEndpoint> endpoint) {
    for (;;) {
        auto conn = co_await endpoint->accept();
        if (!conn) co_return;
        // Each connection runs on the server's executor with the same room handler.
        asio::co_spawn(self->ex_, serve_connection(std::move(*conn), self->handler_), asio::detached);
    }
}

std::vector<quic::udp::endpoint> RoomServer::local_endpoints() const {
    std::vector<quic::udp::endpoint> out;
    for (const auto& e : endpoints_) out.push_back(e->local_endpoint());
    return out;
}

void RoomServer::close(uint64_t code, std::string_view reason) {
    // Only the first call closes the endpoints; later calls return at once.
    if (closed_) return;
    closed_ = true;
    for (auto& e : endpoints_) e->close(code, reason);
}

size_t RoomServer::connection_count() const {
    size_t n = 0;
    // The sum of the open connections over all endpoints.
    for (const auto& e : endpoints_) n += e->connection_count();
    return n;
}

// Polls every 20 ms. It returns true as soon as no connection is left, and false once the deadline
// has passed; with a limit of 100 ms, that is at most about six checks.
asio::awaitable<bool> RoomServer::wait_connections_gone(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(ex_);
    while (connection_count() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

}  // namespace vorn::server
