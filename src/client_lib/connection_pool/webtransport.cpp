/*
 * Sets up a client WebTransport session over a new QUIC connection. open_webtransport_session
 * builds the path, connects, spawns the control-stream task, and sends the extended CONNECT on a
 * new bidirectional stream through request_web_transport. When the answer is accepted, the session
 * id is derived from that stream's id, the stream moves into a detached watcher, and a second task
 * refuses every bidirectional stream the server opens. All side tasks run detached on the
 * connection's executor and hold shared handles, so they last until their streams or the
 * connection end.
 */
#include "client_lib/connection_pool/webtransport.hpp"

#include <array>
#include <optional>
#include <utility>

#include "common/h3/frame.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/log.hpp"
#include "common/quic/h3_streams.hpp"

namespace vorn {

namespace {

using h3::H3ErrorCode;

constexpr uint64_t code(H3ErrorCode c) noexcept { return static_cast<uint64_t>(c); }

constexpr size_t kReadChunk = 4096;

using h3::read_first_frame;

// Refuses one bidirectional stream opened by the server.
asio::awaitable<void> refuse_bidi_stream(std::shared_ptr<quic::Stream> stream, uint64_t session_id) {
    h3::FrameDecoder decoder;
    auto first = co_await read_first_frame(*stream, decoder);
    // A missing first frame is handled the same way whether the stream ended or the read failed;
    // only the log line differs.
    if (!first.frame) {
        if (first.ended)
            VORN_ERROR("did not receive an initial headers frame on new request");
        else
            VORN_ERROR("failed reading a full frame in h3 request stream");
        (void)stream->stop_sending(code(H3ErrorCode::RequestIncomplete));
        co_return;
    }
    if (const auto* signal = std::get_if<h3::Frame::WebTransportBidiStream>(&first.frame->v)) {
        // A signal for this session is not reset; the stream handle is simply released when the
        // coroutine returns.
        if (signal->session_id != session_id) {
            VORN_WARN("webtransport request for invalid session id");
            (void)stream->reset(code(H3ErrorCode::RequestRejected));
        }
        // A stream of our own session: the client takes none, dropping it ends it.
        co_return;
    }
    if (const auto* request = std::get_if<h3::Headers>(&first.frame->v)) {
        // The request is classified against the single supported version, and the reply is written
        // with the stream's end set, so the exchange finishes after one frame.
        const uint32_t supported[] = {kApiVersion};
        const auto status = h3::refusal_status(h3::classify_request(*request, supported));
        std::vector<uint8_t> reply;
        (void)h3::Frame{h3::response_with_status(status)}.encode(reply);
        auto w = co_await stream->write(reply, true);
        if (!w) VORN_ERROR("failed sending reply");
        co_return;
    }
    // DATA, SETTINGS or a reserved frame where a request must start.
    VORN_ERROR("did not receive an initial headers frame on new request");
    (void)stream->stop_sending(code(H3ErrorCode::RequestIncomplete));
}

}  // namespace

asio::awaitable<void> start_settings_stream(std::shared_ptr<quic::Connection> conn) {
    co_await h3::run_control_stream(std::move(conn), h3::client_control_stream_bytes());
}

asio::awaitable<void> watch_session_stream(std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered) {
    // Bytes buffered past the CONNECT answer count as data on the session stream, just like later
    // reads.
    if (!buffered.empty()) VORN_ERROR("received additional data on web transport session stream");
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
        auto n = co_await stream->read_some(buf);
        // The loop stops on a read error or on the stream's end (zero bytes); in both cases the
        // connection is closed below.
        if (!n || *n == 0) break;
        VORN_ERROR("received additional data on web transport session stream");
    }
    // The connection is closed only if the stream can still reach it.
    if (auto conn = stream->connection()) conn->close(code(H3ErrorCode::NoError), "webtransport session was closed");
}

asio::awaitable<Result<uint64_t, h3::RequestError>> request_web_transport(std::shared_ptr<quic::Stream> stream,
                                                                          std::string path) {
    std::vector<uint8_t> request;
    // Encoding fails only on a size bound, which is reported as bounds_exceeded.
    if (!h3::Frame{h3::webtransport_connect_request(std::move(path))}.encode(request))
        co_return err(h3::RequestError::bounds_exceeded());
    // The request is written without ending the stream, because the session lives on this CONNECT
    // stream.
    auto w = co_await stream->write(request);
    if (!w) co_return err(h3::RequestError::send(w.error().to_string()));

    h3::FrameDecoder decoder;
    auto first = co_await read_first_frame(*stream, decoder);
    if (first.read_error) co_return err(h3::RequestError{h3::RequestError::Kind::Frame, first.read_error->to_string()});
    if (first.frame_error) co_return err(h3::RequestError::frame(*first.frame_error));
    if (auto verdict = h3::check_connect_response(*first.frame); !verdict) co_return err(std::move(verdict).error());

    // The session id must be taken from the stream id before the stream is moved into the watcher
    // below.
    const uint64_t session_id = h3::session_id_from_stream_id(static_cast<uint64_t>(stream->id()));
    const auto ex = stream->connection()->get_executor();
    asio::co_spawn(ex, watch_session_stream(std::move(stream), decoder.take_buffered()), asio::detached);
    co_return session_id;
}

asio::awaitable<void> reject_all_bidi_streams(std::shared_ptr<quic::Connection> conn, uint64_t session_id) {
    for (;;) {
        auto stream = co_await conn->accept_bidi();
        if (!stream) co_return;
        // Each refusal runs in its own task, so a stream that never sends its first frame cannot
        // block accepting the others.
        asio::co_spawn(conn->get_executor(), refuse_bidi_stream(std::move(*stream), session_id), asio::detached);
    }
}

asio::awaitable<Result<WebTransportSession, quic::ConnectError>> open_webtransport_session(
    const Uri& uri, const quic::ConnectOptions& options, quic::ConnectSettings settings) {
    // The path is built before connecting, so an invalid path fails without ever opening a
    // connection.
    auto path = build_path(uri, kClientVersion, get_unique_id(), true);
    if (!path) co_return err(quic::ConnectError::invalid_path(path.error().path));

    const uint16_t port = uri.port.value_or(kDefaultServerPort);
    auto connected = co_await quic::quic_connect(uri.host, port, uri.host, options, std::move(settings));
    if (!connected) co_return err(std::move(connected).error());
    std::shared_ptr<quic::Connection> conn = std::move(connected).value();
    const auto ex = conn->get_executor();

    // The control stream runs independently of the CONNECT exchange and is started first.
    asio::co_spawn(ex, start_settings_stream(conn), asio::detached);

    // The lambda captures conn by reference and closes it with code 0, so a failed exchange also
    // ends the tasks already spawned.
    const auto fail = [&](const h3::RequestError& e) {
        // The side tasks hold the connection; without a session it has no use.
        conn->close(0, "");
        return err(quic::ConnectError::web_transport(e.to_string()));
    };

    auto stream = co_await conn->open_bidi();
    if (!stream) co_return fail(h3::RequestError::connection(stream.error().to_string()));

    auto session_id = co_await request_web_transport(std::move(*stream), std::move(*path));
    if (!session_id) co_return fail(session_id.error());

    // Refusing server streams starts only after the session id is known, since the refusal
    // compares against it.
    asio::co_spawn(ex, reject_all_bidi_streams(conn, *session_id), asio::detached);
    co_return WebTransportSession{std::move(conn), *session_id};
}

}  // namespace vorn
