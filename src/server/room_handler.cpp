/*
 * Holds the default handling of unidirectional streams and the echo handler. A stream nobody
 * claims is read to its end, and only its size is logged. EchoRoomHandler admits every hello and
 * serves the room stream in a loop: it answers each Ping call with a Pong event, skips calls it
 * cannot decode, and finishes its side when the client does. Datagrams go straight back to the
 * session they came from.
 */
#include "server/room_handler.hpp"

#include <utility>

#include "common/log.hpp"

namespace vorn::server {

asio::awaitable<void> RoomHandler::on_uni_stream(std::shared_ptr<Session> session, IncomingStream stream) {
    std::vector<uint8_t> buf(4096);
    // The count starts with the bytes read along with the stream header; a read error or a
    // zero-length read ends the loop.
    size_t total = stream.buffered.size();
    for (;;) {
        auto n = co_await stream.stream->read_some(buf);
        if (!n || *n == 0) break;
        total += *n;
    }
    VORN_DEBUG("session {}: dropped a unidirectional stream of {} bytes", session->id(), total);
}

msgpack::Value pong_event(uint64_t id) {
    using msgpack::Value;
    msgpack::Map body;
    body.emplace_back(Value::str("id"), Value::uint(id));
    msgpack::Map event;
    event.emplace_back(Value::str("Pong"), Value::map(std::move(body)));
    return Value::map(std::move(event));
}

asio::awaitable<RoomAdmission> EchoRoomHandler::on_hello(std::shared_ptr<Session> session, BidiHello hello) {
    VORN_DEBUG("session {}: hello accepted", session->id());
    // The static serve function becomes the admission's std::function, so the server runs it on
    // the room stream once the Ok answer is written.
    co_return RoomAdmission{BidiHelloResponse{BidiHelloResponse::Ok{}}, &EchoRoomHandler::serve};
}

asio::awaitable<void> EchoRoomHandler::serve(std::shared_ptr<RoomStream> stream) {
    const uint64_t session_id = stream->session()->id();
    for (;;) {
        auto object = co_await stream->next_object();
        if (!object) {
            VORN_DEBUG("session {}: room stream failed: {}", session_id, object.error().to_string());
            // A broken room stream is reset with GeneralProtocolError, and serving stops.
            stream->reset(static_cast<uint64_t>(h3::H3ErrorCode::GeneralProtocolError));
            co_return;
        }
        // An empty object means the client finished its side cleanly.
        if (!*object) break;
        auto call = Call::read_msgpack(**object);
        if (!call) {
            VORN_WARN("session {}: dropped a call that does not decode: {}", session_id, call.error().to_string());
            // A call that does not decode is logged and skipped; the stream stays open.
            continue;
        }
        if (const auto* ping = std::get_if<Call::Ping>(&call->v)) {
            const auto pong = pong_event(ping->id);
            auto w = co_await stream->send_event(pong);
            if (!w) {
                VORN_DEBUG("session {}: room stream write failed: {}", session_id, w.error().to_string());
                co_return;
            }
        }
    }
    // The client finished its side: so does the server.
    stream->finish();
}

void EchoRoomHandler::on_datagram(const std::shared_ptr<Session>& session, std::vector<uint8_t> datagram) {
    // The datagram goes back byte for byte, session id varint included, since it returns to the
    // same session.
    if (auto r = session->send_datagram(datagram); !r)
        VORN_TRACE("session {}: datagram not echoed: {}", session->id(), r.error().to_string());
}

}  // namespace vorn::server
