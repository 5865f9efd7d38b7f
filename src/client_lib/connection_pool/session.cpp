/*
 * Opens a room session on a WebTransport connection and runs its traffic. open_room_stream opens a
 * bidirectional stream in a task of its own under a time limit, sends the session's stream signal
 * and the join hello, then reads the server's answer. On acceptance it builds a Session from a
 * SessionWriter and a SessionReader. The writer serialises RPC writes on the room stream and opens
 * outgoing unidirectional streams through UniStreamPool. The reader starts three pump tasks over
 * one shared State, and each pump holds back until its last item is taken; next() takes items from
 * them in a random rotated order, and the session ends when any source ends.
 */
#include "client_lib/connection_pool/session.hpp"

#include <array>
#include <random>
#include <utility>

#include "common/h3/frame.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn {

namespace {

// Size of the buffer each read_object call passes to read_some; one object may take several reads.
constexpr size_t kReadChunk = 16 * 1024;

OpenStreamError from_connection(const quic::ConnectionError& e) {
    return {OpenStreamError::Kind::Connection, e.to_string()};
}

// A write that failed because the connection was lost reports the connection's own error, so
// callers see Kind::Connection whether opening or writing hit the loss.
OpenStreamError from_write(const quic::StreamError& e) {
    if (e.kind == quic::StreamError::Kind::ConnectionLost && e.connection) return from_connection(*e.connection);
    return {OpenStreamError::Kind::Write, e.to_string()};
}

// The next whole object of a receive stream. Nothing when the stream ends cleanly
// between objects.
asio::awaitable<Result<std::optional<std::vector<uint8_t>>, msgpack::DecodeError>> read_object(
    quic::Stream& stream, msgpack::MsgPackBytesDecoder& decoder) {
    // Bytes live in the decoder, not in this buffer, so a partial object stays buffered across
    // calls as long as the same decoder is used.
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
        // The decoder is asked first, so an object already buffered from earlier reads comes back
        // without reading the stream; an error here means malformed data.
        auto object = decoder.next();
        if (!object) co_return err(std::move(object).error());
        if (*object) co_return std::move(*object);
        auto n = co_await stream.read_some(buf);
        if (!n) co_return err(msgpack::DecodeError::io(n.error().to_string()));
        // Zero bytes means the stream finished: leftover buffered bytes mean the last object was
        // cut short, none means a clean end between objects.
        if (*n == 0) {
            if (decoder.buffered() != 0) co_return err(msgpack::DecodeError::io("failed to fill whole buffer"));
            co_return std::nullopt;
        }
        decoder.push(std::span<const uint8_t>(buf.data(), *n));
    }
}

// Returns 0, 1 or 2 with equal odds from a per-thread generator seeded once from OS randomness;
// the four bytes form a big-endian 32-bit seed.
uint32_t random_rotation() {
    thread_local std::minstd_rand rng = [] {
        std::array<uint8_t, 4> seed{};
        os_random(seed);
        // The `| 1` makes the seed odd, so it is never zero.
        return std::minstd_rand((uint32_t(seed[0]) << 24 | uint32_t(seed[1]) << 16 | uint32_t(seed[2]) << 8 | seed[3]) |
                                1u);
    }();
    return std::uniform_int_distribution<uint32_t>(0, 2)(rng);
}

}  // namespace

// --- UniStreamPool ----------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<quic::Stream>, OpenStreamError>> UniStreamPool::get() const {
    // The header carries the WebTransport stream type and the session id; encoding can fail on
    // varint bounds, reported before any stream is opened.
    std::vector<uint8_t> header;
    if (!h3::encode_uni_stream_header(h3::StreamType::WebTransport, header, session_id_))
        co_return err(OpenStreamError{OpenStreamError::Kind::VarIntBoundsExceeded, "varint bounds exceeded"});
    // A failure to open is a connection error, mapped to Kind::Connection.
    auto stream = co_await conn_->open_uni();
    if (!stream) co_return err(from_connection(stream.error()));
    auto w = co_await (*stream)->write(header);
    if (!w) co_return err(from_write(w.error()));

    // Holds the connection until the stream's data has been acknowledged. It keeps the
    // stream itself only as the engine's record, not as a handle, so that dropping the
    // caller's handle still finishes the stream.
    std::shared_ptr<quic::Stream> record = (*stream)->shared_from_this();
    // The caller gets its stream right away; this detached task alone waits for the
    // acknowledgement, and capturing conn keeps the connection alive until then.
    asio::co_spawn(
        conn_->get_executor(),
        [](std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Stream> record) -> asio::awaitable<void> {
            (void)co_await record->wait_acked();
            (void)conn;
        }(conn_, std::move(record)),
        asio::detached);
    // Only the header has been written; the caller writes the payload after it.
    co_return std::move(*stream);
}

// --- SessionWriter ----------------------------------------------------------

SessionWriter::SessionWriter(Uri server_uri, std::shared_ptr<quic::Connection> conn, uint64_t session_id,
                             std::shared_ptr<quic::Stream> room_stream)
    : server_uri_(std::move(server_uri)),
      conn_(std::move(conn)),
      session_id_(session_id),
      uni_pool_(conn_, session_id),
      room_stream_(std::move(room_stream)),
      write_mu_(conn_->get_executor()) {}

// Encoding happens before taking write_mu_, so a failed encode never holds the lock or writes a
// partial message.
asio::awaitable<Result<void, msgpack::EncodeError>> SessionWriter::send_rpc(const Call& call) {
    std::vector<uint8_t> bytes;
    if (auto e = msgpack::MsgPackEncoder{}.encode(call, bytes); !e) co_return err(std::move(e).error());
    // Writes may suspend, so without this lock two overlapping calls could interleave their bytes
    // on the room stream; a write failure is reported as an io EncodeError.
    auto guard = co_await write_mu_.lock();
    auto w = co_await room_stream_->write(bytes);
    if (!w) co_return err(msgpack::EncodeError::io(w.error().to_string()));
    co_return Result<void, msgpack::EncodeError>{};
}

// --- SessionReader ----------------------------------------------------------

// Shared by the reader and the three tasks that feed it. Each source holds at most
// one item that the reader has not taken yet; its task waits until it is taken
// before reading on, so nothing is read far ahead of the consumer.
struct SessionReader::State {
    explicit State(const asio::any_io_executor& ex) : executor(ex), ready(ex), taken(ex) {}

    asio::any_io_executor executor;
    template <class T>
    struct Slot {
        std::optional<T> item;
        bool ended = false;
        // True when an item waits or the source has ended; next() treats an ended source with no
        // item left as the end of the session.
        bool has_news() const { return item.has_value() || ended; }
    };

    quic::Signal ready;  // a slot got an item or ended
    quic::Signal taken;  // the reader took an item, or is gone
    bool closed = false;  // the reader is gone
    bool ended = false;   // the session has ended

    Slot<std::vector<uint8_t>> rpc;
    Slot<std::vector<uint8_t>> datagram;
    Slot<IncomingUniStream> uni;

    // Blocks a pump while its slot still holds an untaken item; returns false once the reader is
    // gone, which stops that pump.
    template <class T>
    asio::awaitable<bool> wait_for_room(Slot<T>& slot) {
        while (slot.item && !closed) co_await taken.wait();
        co_return !closed;
    }
    template <class T>
    void put(Slot<T>& slot, T item) {
        // Callers first pass wait_for_room, so the slot is empty here and nothing is overwritten.
        slot.item = std::move(item);
        ready.notify_all();
    }
    template <class T>
    void end(Slot<T>& slot) {
        // An ended slot may still hold its last item when the pump stopped because the reader was
        // gone; next() hands the item over first.
        slot.ended = true;
        ready.notify_all();
    }
};

namespace {

using State = SessionReader::State;

// The decoder continues from the hello exchange, so bytes that arrived just after the server's
// answer are not lost. A read error and a clean end both just end the rpc slot.
asio::awaitable<void> pump_room_stream(std::shared_ptr<State> st, std::shared_ptr<quic::Stream> stream,
                                       msgpack::MsgPackBytesDecoder decoder) {
    while (co_await st->wait_for_room(st->rpc)) {
        auto object = co_await read_object(*stream, decoder);
        if (!object) {
            VORN_DEBUG("room stream failed: {}", object.error().to_string());
            break;
        }
        if (!*object) {
            VORN_DEBUG("room stream ended");
            break;
        }
        st->put(st->rpc, std::move(**object));
    }
    st->end(st->rpc);
}

// The first receive failure ends the datagram source, and through next() the whole session.
asio::awaitable<void> pump_datagrams(std::shared_ptr<State> st, std::shared_ptr<quic::Connection> conn) {
    while (co_await st->wait_for_room(st->datagram)) {
        auto d = co_await conn->recv_datagram();
        if (!d) {
            VORN_DEBUG("receiving datagrams ended: {}", d.error().to_string());
            break;
        }
        st->put(st->datagram, std::move(*d));
    }
    st->end(st->datagram);
}

// An empty result from the acceptor ends the unidirectional stream source.
asio::awaitable<void> pump_uni_streams(std::shared_ptr<State> st, std::shared_ptr<UniStreamAcceptor> acceptor) {
    while (co_await st->wait_for_room(st->uni)) {
        auto s = co_await acceptor->next();
        if (!s) break;
        st->put(st->uni, std::move(*s));
    }
    st->end(st->uni);
}

}  // namespace

SessionReader::SessionReader(std::shared_ptr<quic::Connection> conn, uint64_t session_id,
                             std::shared_ptr<quic::Stream> room_stream, msgpack::MsgPackBytesDecoder decoder,
                             std::shared_ptr<UniStreamAcceptor> acceptor)
    : session_id_(session_id), state_(std::make_shared<State>(conn->get_executor())) {
    // All three pumps run on the connection's executor and each holds the State, so it lives until
    // the last pump returns.
    const auto ex = conn->get_executor();
    asio::co_spawn(ex, pump_room_stream(state_, std::move(room_stream), std::move(decoder)), asio::detached);
    asio::co_spawn(ex, pump_datagrams(state_, conn), asio::detached);
    asio::co_spawn(ex, pump_uni_streams(state_, std::move(acceptor)), asio::detached);
}

SessionReader::~SessionReader() {
    // The tasks stop at their next look at the state. Dropping may happen off the
    // runtime thread, so the change is made there.
    auto st = std::move(state_);
    // The executor is copied out first because state_ has been moved away from this object.
    const auto ex = st->executor;
    asio::post(ex, [st] {
        // Pumps waiting for room wake and stop; a pump suspended inside a read stops only after
        // that read returns.
        st->closed = true;
        st->taken.notify_all();
    });
}

// Scans the three slots from a random starting point so a busy source cannot starve the others.
// The first source found ended sets st.ended, so every later call returns nothing at once and
// items still held by the other slots are never delivered.
asio::awaitable<std::optional<WebTransportEvent>> SessionReader::next() {
    State& st = *state_;
    for (;;) {
        if (st.ended) co_return std::nullopt;
        // For example first = 2 checks uni, then rpc, then datagram.
        const uint32_t first = random_rotation();
        for (uint32_t i = 0; i < 3; ++i) {
            switch ((first + i) % 3) {
                case 0:
                    // break only leaves the switch, so the scan moves on to the next source.
                    if (!st.rpc.has_news()) break;
                    if (!st.rpc.item) {
                        st.ended = true;
                        co_return std::nullopt;
                    }
                    {
                        WebTransportEvent e{WebTransportEvent::Rpc{std::move(*st.rpc.item)}};
                        st.rpc.item.reset();
                        // Emptying the slot and signalling taken lets this source's pump read its
                        // next item.
                        st.taken.notify_all();
                        co_return e;
                    }
                case 1:
                    if (!st.datagram.has_news()) break;
                    if (!st.datagram.item) {
                        st.ended = true;
                        co_return std::nullopt;
                    }
                    {
                        WebTransportEvent e{WebTransportEvent::Datagram{std::move(*st.datagram.item)}};
                        st.datagram.item.reset();
                        st.taken.notify_all();
                        co_return e;
                    }
                case 2:
                    if (!st.uni.has_news()) break;
                    if (!st.uni.item) {
                        st.ended = true;
                        co_return std::nullopt;
                    }
                    {
                        IncomingUniStream s = std::move(*st.uni.item);
                        st.uni.item.reset();
                        st.taken.notify_all();
                        // The stream has already left its slot, so its pump may go on, but a
                        // stream tagged with another session id ends this session.
                        if (s.session_id != session_id_) {
                            VORN_WARN("unidirectional stream for another session ({}) ends session {}", s.session_id,
                                      session_id_);
                            st.ended = true;
                            co_return std::nullopt;
                        }
                        co_return WebTransportEvent{WebTransportEvent::NewUniStream{std::move(s)}};
                    }
            }
        }
        // No source had news; wait for a pump's put or end, then scan again.
        co_await st.ready.wait();
    }
}

// --- Opening the room stream ------------------------------------------------

namespace {

// The outcome of opening and priming the room stream, shared with the task doing it
// so that the caller can stop waiting after the time limit.
struct OpenAttempt {
    explicit OpenAttempt(const asio::any_io_executor& ex) : done(ex) {}
    quic::Signal done;
    std::optional<Result<std::shared_ptr<quic::Stream>, OpenStreamError>> result;
    // Set by open_room_stream when its time limit passes; the task then disposes of its own
    // result.
    bool abandoned = false;
};

asio::awaitable<void> open_and_signal(std::shared_ptr<OpenAttempt> attempt, std::shared_ptr<quic::Connection> conn,
                                      uint64_t session_id) {
    // A placeholder that each branch below replaces.
    Result<std::shared_ptr<quic::Stream>, OpenStreamError> r = err(OpenStreamError{});
    std::vector<uint8_t> signal;
    // The frame tells the server which session the new bidirectional stream belongs to.
    if (!h3::Frame{h3::Frame::WebTransportBidiStream{session_id}}.encode(signal)) {
        r = err(OpenStreamError{OpenStreamError::Kind::VarIntBoundsExceeded, "varint bounds exceeded"});
    } else if (auto stream = co_await conn->open_bidi(); !stream) {
        r = err(from_connection(stream.error()));
    } else if (auto w = co_await (*stream)->write(signal); !w) {
        r = err(from_write(w.error()));
    } else {
        r = std::move(*stream);
    }
    // Nobody will take the stream, so a successful open is reset with RequestCancelled; a failure
    // is simply dropped.
    if (attempt->abandoned) {
        if (r) (void)(*r)->reset(static_cast<uint64_t>(h3::H3ErrorCode::RequestCancelled));
        co_return;
    }
    attempt->result = std::move(r);
    attempt->done.notify_all();
}

}  // namespace

asio::awaitable<Result<Session, RoomStreamError>> open_room_stream(const Uri& server_uri,
                                                                   std::shared_ptr<quic::Connection> conn,
                                                                   uint64_t session_id,
                                                                   std::shared_ptr<UniStreamAcceptor> acceptor,
                                                                   const HelloRoom& hello,
                                                                   std::chrono::milliseconds open_limit) {
    using Kind = RoomStreamError::Kind;
    const auto ex = conn->get_executor();

    // Opening runs in its own task so that the deadline ends only the wait, never the open itself.
    auto attempt = std::make_shared<OpenAttempt>(ex);
    asio::co_spawn(ex, open_and_signal(attempt, conn, session_id), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + open_limit;
    while (!attempt->result && std::chrono::steady_clock::now() < deadline) co_await attempt->done.wait_until(deadline);
    if (!attempt->result) {
        attempt->abandoned = true;
        co_return err(RoomStreamError{Kind::OpenBiDi, OpenStreamError::timeout().text});
    }
    if (!*attempt->result) co_return err(RoomStreamError{Kind::OpenBiDi, attempt->result->error().text});
    std::shared_ptr<quic::Stream> stream = std::move(**attempt->result);

    std::vector<uint8_t> bytes;
    // Failures to encode or send the hello are reported as InvalidServerHello, the same kind as a
    // bad answer.
    if (auto e = msgpack::MsgPackEncoder{}.encode(BidiHello{hello}, bytes); !e)
        co_return err(RoomStreamError{Kind::InvalidServerHello, e.error().text});
    if (auto w = co_await stream->write(bytes); !w)
        co_return err(RoomStreamError{Kind::InvalidServerHello, w.error().to_string()});

    // This decoder is later handed to the reader, carrying any bytes read past the answer.
    msgpack::MsgPackBytesDecoder decoder;
    auto object = co_await read_object(*stream, decoder);
    if (!object) co_return err(RoomStreamError{Kind::InvalidServerHello, object.error().to_string()});
    if (!*object)
        co_return err(RoomStreamError{Kind::InvalidServerHello, "the room stream ended before the server answered"});
    // Decodes the answer with the maximum nesting depth.
    auto answer = BidiHelloResponse::read_msgpack(**object, msgpack::kMaxNesting);
    if (!answer) co_return err(RoomStreamError{Kind::InvalidServerHello, answer.error().to_string()});
    // A rejection carries the server's message as the error text.
    if (const auto* rejected = std::get_if<BidiHelloResponse::Rejected>(&answer->v))
        co_return err(RoomStreamError{Kind::Rejected, rejected->message});

    Session session;
    // Writer and reader share the room stream; the writer is shared, while the reader has a single
    // owner.
    session.writer = std::make_shared<SessionWriter>(server_uri, conn, session_id, stream);
    session.reader =
        std::make_unique<SessionReader>(conn, session_id, std::move(stream), std::move(decoder), std::move(acceptor));
    co_return session;
}

}  // namespace vorn
