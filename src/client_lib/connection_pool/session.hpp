// A room session: one QUIC connection with one WebTransport session and the room
// stream that started with the join hello. The writer sends calls, datagrams and
// outgoing streams; the reader turns everything the server sends into one stream of
// events.
//
// Both halves live on the pool's runtime: every member that awaits or touches the
// connection must run on its executor.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client_lib/connection_pool/uni_streams.hpp"
#include "common/api.hpp"
#include "common/msgpack_stream.hpp"
#include "common/quic/connection.hpp"
#include "common/quic/signal.hpp"
#include "common/result.hpp"
#include "common/uri.hpp"

namespace vorn {

// Failure to open and prime a stream.
struct OpenStreamError {
    enum class Kind { Write, Connection, Timeout, VarIntBoundsExceeded };
    Kind kind = Kind::Connection;
    std::string text;  // the cause's text

    static OpenStreamError timeout() { return {Kind::Timeout, "opening the stream timed out"}; }
    const std::string& to_string() const noexcept { return text; }
};

// Opens outgoing WebTransport unidirectional streams of one session.
class UniStreamPool {
public:
    UniStreamPool(std::shared_ptr<quic::Connection> conn, uint64_t session_id)
        : conn_(std::move(conn)), session_id_(session_id) {}

    // A new stream with its header (type 0x54 and the session id) written, ready for
    // its first message. Waits while the server's stream limit is reached. Until the
    // server has acknowledged everything sent on it (or stopped it), the stream keeps
    // the connection from closing, also after its last handle is gone.
    asio::awaitable<Result<std::shared_ptr<quic::Stream>, OpenStreamError>> get() const;

    uint64_t session_id() const noexcept { return session_id_; }

private:
    std::shared_ptr<quic::Connection> conn_;
    uint64_t session_id_;
};

class SessionWriter {
public:
    SessionWriter(Uri server_uri, std::shared_ptr<quic::Connection> conn, uint64_t session_id,
                  std::shared_ptr<quic::Stream> room_stream);

    // Writes one call on the room stream. Calls from several tasks are written one
    // after another, never interleaved.
    asio::awaitable<Result<void, msgpack::EncodeError>> send_rpc(const Call& call);

    quic::ConnectionStats connection_stats() const { return conn_->stats(); }
    const std::shared_ptr<quic::Connection>& connection() const noexcept { return conn_; }
    uint64_t session_id() const noexcept { return session_id_; }
    const Uri& server_uri() const noexcept { return server_uri_; }
    const UniStreamPool& uni_stream_pool() const noexcept { return uni_pool_; }

private:
    Uri server_uri_;
    std::shared_ptr<quic::Connection> conn_;
    uint64_t session_id_;
    UniStreamPool uni_pool_;
    std::shared_ptr<quic::Stream> room_stream_;
    quic::AsyncMutex write_mu_;
};

// What the session reader yields.
struct WebTransportEvent {
    // A new WebTransport unidirectional stream of this session, positioned after its hello.
    struct NewUniStream {
        IncomingUniStream stream;
    };
    // One complete MessagePack object from the room stream.
    struct Rpc {
        std::vector<uint8_t> bytes;
    };
    // One QUIC datagram, starting with the HTTP/3 datagram prefix.
    struct Datagram {
        std::vector<uint8_t> bytes;
    };
    std::variant<NewUniStream, Rpc, Datagram> v;
};

class SessionReader {
public:
    SessionReader(std::shared_ptr<quic::Connection> conn, uint64_t session_id, std::shared_ptr<quic::Stream> room_stream,
                  msgpack::MsgPackBytesDecoder decoder, std::shared_ptr<UniStreamAcceptor> acceptor);
    ~SessionReader();
    SessionReader(const SessionReader&) = delete;
    SessionReader& operator=(const SessionReader&) = delete;

    // The next event, or nothing once the session has ended (and from then on). The
    // room stream, the datagrams and the new streams are looked at in a random
    // rotation on every call, so that no source starves the others.
    asio::awaitable<std::optional<WebTransportEvent>> next();

    uint64_t session_id() const noexcept { return session_id_; }

    struct State;

private:
    uint64_t session_id_;
    std::shared_ptr<State> state_;
};

struct Session {
    std::shared_ptr<SessionWriter> writer;
    std::unique_ptr<SessionReader> reader;
};

// How opening the room stream failed.
struct RoomStreamError {
    enum class Kind { OpenBiDi, InvalidServerHello, Rejected };
    Kind kind;
    std::string text;  // OpenBiDi, InvalidServerHello: the cause's text; Rejected: the server's message
};

// Opens the room stream on an established WebTransport session: the WEBTRANSPORT_STREAM
// signal (opening may take at most `open_limit`), the join hello, and the server's
// answer. On Ok returns the two halves of the session.
asio::awaitable<Result<Session, RoomStreamError>> open_room_stream(
    const Uri& server_uri, std::shared_ptr<quic::Connection> conn, uint64_t session_id,
    std::shared_ptr<UniStreamAcceptor> acceptor, const HelloRoom& hello,
    std::chrono::milliseconds open_limit = std::chrono::milliseconds(1000));

}  // namespace vorn
