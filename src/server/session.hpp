// One WebTransport session as the room server sees it, and the room stream a client
// opens on it. The transport part of the server (server.hpp) creates both; the room
// layer (room_handler.hpp) works through them.
//
// Threading: like the QUIC objects below them, sessions and room streams live on the
// endpoint's executor and are used only there.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/h3/pseudo_headers.hpp"
#include "common/h3/request.hpp"
#include "common/msgpack_stream.hpp"
#include "common/msgpack_value.hpp"
#include "common/quic/connection.hpp"
#include "common/result.hpp"

namespace vorn::server {

// Stream error code with which the server resets the streams of a session that has
// ended (WebTransport's WT_SESSION_GONE).
inline constexpr uint64_t kSessionGone = 0x170d7b68;

class Session : public std::enable_shared_from_this<Session> {
public:
    // The session whose CONNECT request arrived on `connect_stream` (already answered
    // with 200). Its id is the request stream's quarter stream id.
    Session(std::shared_ptr<quic::Connection> connection, std::shared_ptr<quic::Stream> connect_stream,
            h3::Headers request, h3::QueryParameters query);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint64_t id() const noexcept { return id_; }
    const std::shared_ptr<quic::Connection>& connection() const noexcept { return connection_; }
    // The CONNECT request as received, and its parsed query (API and client version).
    const h3::Headers& request() const noexcept { return request_; }
    const h3::QueryParameters& query() const noexcept { return query_; }

    // Sends one QUIC datagram on the session's connection. The payload must start with
    // the session id as a varint, as every datagram of a session does.
    Result<void, quic::DatagramError> send_datagram(std::span<const uint8_t> datagram) const;

    // Ends the session from the server's side: the CONNECT stream is finished (the
    // client then closes its connection) and the room stream, if any, is reset. The
    // handler's on_session_closed follows.
    void close();
    bool is_closed() const noexcept { return closed_; }

private:
    friend class ConnectionHandler;

    // The CONNECT stream ended (or was stopped by close()) or the connection closed:
    // finishes the CONNECT stream and resets the room stream. Returns false when the
    // session had ended already.
    bool end();
    // Claims the room stream; false when the session has one already.
    bool take_room_stream(const std::shared_ptr<quic::Stream>& stream);

    std::shared_ptr<quic::Connection> connection_;
    std::shared_ptr<quic::Stream> connect_stream_;
    std::weak_ptr<quic::Stream> room_stream_;
    bool has_room_stream_ = false;
    uint64_t id_;
    h3::Headers request_;
    h3::QueryParameters query_;
    bool closed_ = false;  // close() was called or the session ended
    bool ended_ = false;   // the session is gone
};

// The room stream of a session after the client's hello: calls come in as whole
// MessagePack objects, events go out as whole objects. Each write is queued whole, so
// objects written by several tasks never interleave.
class RoomStream {
public:
    RoomStream(std::shared_ptr<Session> session, std::shared_ptr<quic::Stream> stream,
               msgpack::MsgPackBytesDecoder decoder);

    const std::shared_ptr<Session>& session() const noexcept { return session_; }
    int64_t stream_id() const noexcept { return stream_->id(); }

    // The next whole object from the client; nothing once the client has finished the
    // stream with nothing left over. A read failure, bytes cut off by the end of the
    // stream, or a framing error (the reserved marker, an object above the size limit)
    // is an error; the stream cannot be read further after one.
    asio::awaitable<Result<std::optional<std::vector<uint8_t>>, msgpack::DecodeError>> next_object();

    // Writes bytes that form whole objects.
    asio::awaitable<Result<void, msgpack::EncodeError>> write_objects(std::span<const uint8_t> bytes);
    // Writes one message (BidiHelloResponse, ...).
    template <msgpack::MsgPackMessage M>
    asio::awaitable<Result<void, msgpack::EncodeError>> send(const M& message) {
        std::vector<uint8_t> out;
        if (auto r = msgpack::MsgPackEncoder{}.encode(message, out); !r) co_return err(std::move(r).error());
        co_return co_await write_objects(out);
    }
    // Writes one event: a map whose first entry is the event name and its body.
    asio::awaitable<Result<void, msgpack::EncodeError>> send_event(const msgpack::Value& event);

    // Ends the server's side of the stream after what has been written.
    void finish();
    // Abandons both directions with `code`.
    void reset(uint64_t code);

private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<quic::Stream> stream_;
    msgpack::MsgPackBytesDecoder decoder_;
    bool ended_ = false;
};

}  // namespace vorn::server
