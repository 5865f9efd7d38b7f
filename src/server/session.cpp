/*
 * Wraps one WebTransport session around its CONNECT stream and turns the session's room stream
 * into a flow of whole MessagePack objects. Session holds two flags: close() only stops the
 * CONNECT stream, while end() finishes that stream, resets the room stream and sets both flags.
 * Because of this, end() runs once and later calls to close() or take_room_stream do nothing.
 * RoomStream reads raw bytes into its decoder and hands back whole objects. Its writes go out as
 * already encoded bytes.
 */
#include "server/session.hpp"

#include <utility>

#include "common/log.hpp"

namespace vorn::server {

namespace {

// Each read_some in next_object takes at most this many bytes; the decoder joins objects that span
// several chunks.
constexpr size_t kReadChunk = 4096;

}  // namespace

Session::Session(std::shared_ptr<quic::Connection> connection, std::shared_ptr<quic::Stream> connect_stream,
                 h3::Headers request, h3::QueryParameters query)
    : connection_(std::move(connection)),
      connect_stream_(std::move(connect_stream)),
      id_(h3::session_id_from_stream_id(static_cast<uint64_t>(connect_stream_->id()))),
      request_(std::move(request)),
      query_(std::move(query)) {}

Result<void, quic::DatagramError> Session::send_datagram(std::span<const uint8_t> datagram) const {
    return connection_->send_datagram(datagram);
}

void Session::close() {
    // A second call sends nothing more.
    if (closed_) return;
    closed_ = true;
    // The server's watcher of the CONNECT stream sees the stop at once and ends the
    // session; the client sees the end of the stream.
    (void)connect_stream_->finish();
    (void)connect_stream_->stop_sending(kSessionGone);
}

bool Session::end() {
    if (ended_) return false;
    // Setting closed_ as well makes later close() and take_room_stream calls do nothing.
    ended_ = closed_ = true;
    (void)connect_stream_->finish();
    // The room stream is held weakly, so if it is already gone there is nothing to reset.
    if (auto room = room_stream_.lock()) {
        (void)room->stop_sending(kSessionGone);
        (void)room->reset(kSessionGone);
    }
    return true;
}

bool Session::take_room_stream(const std::shared_ptr<quic::Stream>& stream) {
    // Only the first stream is taken, and only while the session is open.
    if (has_room_stream_ || closed_) return false;
    has_room_stream_ = true;
    room_stream_ = stream;
    return true;
}

RoomStream::RoomStream(std::shared_ptr<Session> session, std::shared_ptr<quic::Stream> stream,
                       msgpack::MsgPackBytesDecoder decoder)
    : session_(std::move(session)), stream_(std::move(stream)), decoder_(std::move(decoder)) {}

asio::awaitable<Result<std::optional<std::vector<uint8_t>>, msgpack::DecodeError>> RoomStream::next_object() {
    std::vector<uint8_t> buf(kReadChunk);
    // The decoder is asked first, so objects already buffered are returned before any more
    // reading, even after the stream has ended.
    for (;;) {
        auto next = decoder_.next();
        if (!next) co_return err(std::move(next).error());
        if (*next) co_return std::move(*next);
        if (ended_) {
            // At the end of the stream, leftover bytes mean an object was cut short.
            if (decoder_.buffered() == 0) co_return std::optional<std::vector<uint8_t>>{};
            co_return err(msgpack::DecodeError::from(msgpack::SkipError{msgpack::SkipError::Kind::UnexpectedEof}));
        }
        auto n = co_await stream_->read_some(buf);
        if (!n) co_return err(msgpack::DecodeError::io(n.error().to_string()));
        // A zero-byte read marks the end of the stream; the loop runs once more so the ended_
        // branch decides.
        if (*n == 0) {
            ended_ = true;
            continue;
        }
        decoder_.push(std::span<const uint8_t>(buf.data(), *n));
    }
}

asio::awaitable<Result<void, msgpack::EncodeError>> RoomStream::write_objects(std::span<const uint8_t> bytes) {
    auto w = co_await stream_->write(bytes);
    if (!w) co_return err(msgpack::EncodeError::io(w.error().to_string()));
    co_return Result<void, msgpack::EncodeError>{};
}

asio::awaitable<Result<void, msgpack::EncodeError>> RoomStream::send_event(const msgpack::Value& event) {
    auto bytes = msgpack::encode_value(event);
    if (!bytes) co_return err(msgpack::EncodeError::framing(bytes.error()));
    co_return co_await write_objects(*bytes);
}

void RoomStream::finish() { (void)stream_->finish(); }

// Stopping asks the client to stop sending; resetting drops the server's unsent writes.
void RoomStream::reset(uint64_t code) {
    (void)stream_->stop_sending(code);
    (void)stream_->reset(code);
}

}  // namespace vorn::server
