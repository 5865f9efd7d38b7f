// The seam between the server's transport part and its room semantics. The transport
// part accepts connections, answers CONNECT requests, reads the hello on each
// session's room stream and routes datagrams and streams to their session; a
// RoomHandler decides what a hello, a call, a datagram or a stream means.
//
// Every hook runs on the endpoint's executor.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/api.hpp"
#include "server/session.hpp"

namespace vorn::server {

// The answer to a client's hello.
struct RoomAdmission {
    BidiHelloResponse response;
    // With an Ok answer: started once the answer is written; it owns the room stream
    // from then on (events out, calls in). The server keeps the function alive while
    // it runs. Empty: the server finishes the stream after the answer.
    std::function<asio::awaitable<void>(std::shared_ptr<RoomStream>)> serve;
};

// A WebTransport unidirectional stream the client opened for a session, positioned
// after its header; `buffered` holds the bytes that followed the header.
struct IncomingStream {
    std::shared_ptr<quic::Stream> stream;
    std::vector<uint8_t> buffered;
};

class RoomHandler {
public:
    virtual ~RoomHandler() = default;

    // A client sent its hello on the session's room stream. Called at most once per
    // session; a hello that does not decode is refused by the server without a call.
    virtual asio::awaitable<RoomAdmission> on_hello(std::shared_ptr<Session> session, BidiHello hello) = 0;

    // One QUIC datagram of the session; it starts with the session id varint.
    virtual void on_datagram(const std::shared_ptr<Session>& session, std::vector<uint8_t> datagram) = 0;

    // A unidirectional stream of the session. The default reads it to its end and
    // drops what it carries.
    virtual asio::awaitable<void> on_uni_stream(std::shared_ptr<Session> session, IncomingStream stream);

    // The session ended: the client ended its CONNECT stream, the server closed the
    // session, or the connection closed. Called once per session.
    virtual void on_session_closed(const std::shared_ptr<Session>& session) {}
};

// What the server does until rooms exist: accepts every hello, answers each Ping call
// with the event {"Pong": {"id": id}}, ignores every other call, and sends every
// datagram back as it came.
class EchoRoomHandler : public RoomHandler {
public:
    asio::awaitable<RoomAdmission> on_hello(std::shared_ptr<Session> session, BidiHello hello) override;
    void on_datagram(const std::shared_ptr<Session>& session, std::vector<uint8_t> datagram) override;

private:
    static asio::awaitable<void> serve(std::shared_ptr<RoomStream> stream);
};

// The event {"Pong": {"id": id}}.
msgpack::Value pong_event(uint64_t id);

}  // namespace vorn::server
