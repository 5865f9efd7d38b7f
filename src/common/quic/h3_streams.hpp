// HTTP/3 stream tasks that client and server share: reading a varint or the first
// frame of a stream, sending and holding the own control stream, watching the
// peer's control stream, and holding a QPACK stream open. They carry out what the
// sans-I/O code in common/h3 decides; both sides run them on the connection's
// executor.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/quic/connection.hpp"

namespace vorn::h3 {

// Closes the connection with the HTTP/3 code and reason.
void close_connection(quic::Connection& conn, const H3Close& close);

// Reads one varint from the front of `chain`, reading more of the stream as needed
// (bytes after the varint stay in the chain). Nothing when the stream ends or fails
// first.
asio::awaitable<std::optional<uint64_t>> read_var_int(quic::Stream& stream, BufferChain& chain);

// The first frame of a stream: the frame, or why there is none.
struct FirstFrame {
    std::optional<Frame> frame;
    std::optional<FrameError> frame_error;       // decode failure, or Incomplete at an early end
    std::optional<quic::StreamError> read_error;  // the stream failed
    bool ended = false;                           // the stream ended before a whole frame
};

// Reads until `decoder` yields a frame; the bytes after it stay in the decoder.
asio::awaitable<FirstFrame> read_first_frame(quic::Stream& stream, FrameDecoder& decoder);

// Everything a side writes on its control stream, in one write: the stream type and
// the SETTINGS frame.
std::vector<uint8_t> control_stream_bytes(const Settings& settings);

// Opens the own control stream, writes `bytes` (control_stream_bytes) in one write
// and keeps the stream open until the connection closes. Failures close the
// connection: 0x103 "unable to create control stream" when the stream cannot be
// opened, 0x101 "unable to send settings over control" when the write fails.
asio::awaitable<void> run_control_stream(std::shared_ptr<quic::Connection> conn, std::vector<uint8_t> bytes);

// Reads the peer's control stream (after its type; `buffered` holds what already
// followed it): SETTINGS enabling datagrams first, then reserved frames only. Any
// violation, and the stream's end, closes the connection (see ServerControlStream,
// whose checks hold in both directions).
asio::awaitable<void> watch_peer_control_stream(
    std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered,
    ServerControlStream::UnknownFrames unknown = ServerControlStream::UnknownFrames::Close);

// Holds a QPACK stream open; any byte on it stops it with 0x102.
asio::awaitable<void> keep_stream_open(std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered);

}  // namespace vorn::h3
