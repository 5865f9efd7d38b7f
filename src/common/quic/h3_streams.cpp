/*
 * Runs the stream-level I/O for HTTP/3 on top of quic::Stream and quic::Connection, leaving frame
 * parsing to FrameDecoder and control-stream rules to ServerControlStream. The readers share one
 * loop shape: they decode from what is already buffered and read more from the stream only when
 * the decoder needs it. Decisions that end the connection come back as H3Close values and are
 * applied through close_connection.
 */
#include "common/quic/h3_streams.hpp"

#include <utility>

#include "common/h3/varint.hpp"
#include "common/log.hpp"

namespace vorn::h3 {

namespace {

constexpr size_t kReadChunk = 4096;

constexpr uint64_t code(H3ErrorCode c) noexcept { return static_cast<uint64_t>(c); }

}  // namespace

void close_connection(quic::Connection& conn, const H3Close& close) { conn.close(code(close.code), close.reason); }

asio::awaitable<std::optional<uint64_t>> read_var_int(quic::Stream& stream, BufferChain& chain) {
    std::vector<uint8_t> buf(16);
    for (;;) {
        // Decoding goes through a cursor, so a partial varint consumes nothing; the chain advances
        // only after a whole varint, and the next read appends to the same bytes.
        auto cursor = chain.cursor();
        if (auto v = decode_varint(cursor)) {
            chain.advance(cursor.consumed());
            co_return *v;
        }
        auto n = co_await stream.read_some(buf);
        // A read failure and a clean end both yield nothing; the StreamError is not passed on.
        if (!n || *n == 0) co_return std::nullopt;
        chain.push(std::span<const uint8_t>(buf.data(), *n));
    }
}

asio::awaitable<FirstFrame> read_first_frame(quic::Stream& stream, FrameDecoder& decoder) {
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
        // next() has three outcomes: an error, a whole frame, or nothing yet, and only the last
        // one reads more.
        auto next = decoder.next();
        if (!next) co_return FirstFrame{std::nullopt, next.error(), std::nullopt, false};
        if (*next) co_return FirstFrame{std::move(**next), std::nullopt, std::nullopt, false};
        auto n = co_await stream.read_some(buf);
        if (!n) co_return FirstFrame{std::nullopt, std::nullopt, n.error(), false};
        if (*n == 0) {
            auto end = decoder.finish();
            FirstFrame r;
            r.ended = true;
            // At the stream's end, a successful finish() still means a frame was cut short, so it
            // is reported as Incomplete with the decoder's count of missing bytes; a failing
            // finish() reports its own error.
            r.frame_error = end ? FrameError::incomplete(decoder.needed()) : end.error();
            co_return r;
        }
        decoder.push(std::span<const uint8_t>(buf.data(), *n));
    }
}

std::vector<uint8_t> control_stream_bytes(const Settings& settings) {
    std::vector<uint8_t> out;
    // The stream type always fits; settings values are at most 2^62 - 1 by contract.
    (void)encode_uni_stream_header(StreamType::Control, out);
    (void)Frame{settings}.encode(out);
    return out;
}

asio::awaitable<void> run_control_stream(std::shared_ptr<quic::Connection> conn, std::vector<uint8_t> bytes) {
    // The opened stream stays referenced by this coroutine until wait_closed returns, which is
    // what holds it open after the write.
    auto stream = co_await conn->open_uni();
    if (!stream) {
        conn->close(code(H3ErrorCode::StreamCreationError), "unable to create control stream");
        co_return;
    }
    auto w = co_await (*stream)->write(bytes);
    if (!w) {
        conn->close(code(H3ErrorCode::GeneralProtocolError), "unable to send settings over control");
        co_return;
    }
    // The control stream must stay open for the life of the connection.
    (void)co_await conn->wait_closed();
}

asio::awaitable<void> watch_peer_control_stream(std::shared_ptr<quic::Connection> conn,
                                                std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered,
                                                ServerControlStream::UnknownFrames unknown) {
    ServerControlStream control(unknown);
    FrameDecoder decoder;
    decoder.push(std::move(buffered));
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
        auto next = decoder.next();
        if (!next) {
            // TooLarge is taken as a frame the decoder cannot skip past, so when on_error
            // tolerates it the loop stops reading and goes to on_end; other tolerated errors go on
            // decoding.
            const bool unreadable = next.error().kind == FrameError::Kind::TooLarge;
            if (auto c = control.on_error(next.error())) {
                close_connection(*conn, *c);
                co_return;
            }
            if (unreadable) break;
            continue;
        }
        if (*next) {
            if (auto c = control.on_frame(**next)) {
                close_connection(*conn, *c);
                co_return;
            }
            continue;
        }
        auto n = co_await stream->read_some(buf);
        // A failed read is treated like the stream's end; both leave the verdict to on_end.
        if (!n || *n == 0) break;
        decoder.push(std::span<const uint8_t>(buf.data(), *n));
    }
    if (auto c = control.on_end()) close_connection(*conn, *c);
}

asio::awaitable<void> keep_stream_open(std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered) {
    std::vector<uint8_t> buf(256);
    // Bytes already read after the stream type count as received data, so the loop is skipped and
    // the stream is stopped at once.
    bool received = !buffered.empty();
    while (!received) {
        auto n = co_await stream->read_some(buf);
        if (!n || *n == 0) co_return;
        received = true;
    }
    VORN_ERROR("received data on a stream, that was only kept open");
    (void)stream->stop_sending(code(H3ErrorCode::InternalError));
}

}  // namespace vorn::h3
