// The client's WebTransport session over one QUIC connection: the HTTP/3 control
// stream, the extended CONNECT exchange, the task that watches the session's request
// stream, and the refusal of bidirectional streams the server opens.
//
// Every task here runs on the connection's executor and holds handles of the
// connection's streams, so a session stays up until it is closed (by the server
// ending the CONNECT stream, or by the owner calling Connection::close); dropping
// the returned handle alone does not end it.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/h3/request.hpp"
#include "common/quic/connect.hpp"
#include "common/quic/connection.hpp"
#include "common/result.hpp"
#include "common/uri.hpp"

namespace vorn {

struct WebTransportSession {
    std::shared_ptr<quic::Connection> connection;
    uint64_t session_id = 0;
};

// API versions the client speaks (it offers only the newest).
inline constexpr uint32_t kApiVersion = 2;

// Connects to the URI's host (port from the URI, else 4433), starts the control
// stream, sends the CONNECT request and waits for its answer. On success the
// session-stream watcher and the refusal of server-opened bidirectional streams run
// as tasks of their own. A failed request closes the connection it opened.
asio::awaitable<Result<WebTransportSession, quic::ConnectError>> open_webtransport_session(
    const Uri& uri, const quic::ConnectOptions& options, quic::ConnectSettings settings = {});

// Opens the client's control stream, writes its type and SETTINGS in one write, and
// keeps it open until the connection closes. Failures close the connection (0x103
// when the stream cannot be opened, 0x101 when the settings cannot be sent).
asio::awaitable<void> start_settings_stream(std::shared_ptr<quic::Connection> conn);

// Sends the CONNECT request for `path` on `stream` and reads the answer's first
// frame. On success returns the session id and starts the watcher on the stream.
asio::awaitable<Result<uint64_t, h3::RequestError>> request_web_transport(std::shared_ptr<quic::Stream> stream,
                                                                          std::string path);

// Reads the session's request stream until it ends; data on it is logged and
// dropped; its end or failure closes the connection with 0x100.
asio::awaitable<void> watch_session_stream(std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered);

// Accepts the bidirectional streams the server opens and refuses each: no complete
// first frame stops it with 0x10D; a WEBTRANSPORT_STREAM signal for another session
// resets it with 0x10B; a request is answered with an error status. Ends when the
// connection can no longer accept streams.
asio::awaitable<void> reject_all_bidi_streams(std::shared_ptr<quic::Connection> conn, uint64_t session_id);

}  // namespace vorn
