/*
 * Accepts the server's unidirectional streams on one connection and sorts each by the varint type
 * it starts with. accept_uni_streams spawns run_uni_acceptor, which spawns one handle_uni_stream
 * task per accepted stream and marks the acceptor ended once accept_uni yields nothing. Control
 * and KeepOpen streams get long-lived watcher tasks, unwanted types are stopped or close the
 * connection, and WebTransport streams have their session id and MessagePack hello read before
 * being queued for next(). Each queued stream carries a tracker guard, and the tracker posts any
 * changed limit to the connection's executor.
 */
#include "client_lib/connection_pool/uni_streams.hpp"

#include <utility>

#include "common/buffer_chain.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/varint.hpp"
#include "common/log.hpp"
#include "common/quic/h3_streams.hpp"

namespace vorn {

namespace {

void close_with(quic::Connection& conn, const h3::H3Close& c) { h3::close_connection(conn, c); }

using h3::read_var_int;

constexpr size_t kReadChunk = 4096;

}  // namespace

// --- OpenUniStreamTracker ---------------------------------------------------

std::shared_ptr<OpenUniStreamTracker> OpenUniStreamTracker::create(const std::shared_ptr<quic::Connection>& conn) {
    // The constructor is private, so make_shared cannot reach it; the connection is stored only as
    // a weak handle, so guards never keep it alive.
    return std::shared_ptr<OpenUniStreamTracker>(new OpenUniStreamTracker(conn, conn->get_executor()));
}

OpenUniStreamTracker::Guard OpenUniStreamTracker::on_open() {
    // The mutex guards only the counter update; apply runs after it is released, and its posted
    // handler takes the same mutex again through limit().
    bool changed;
    {
        std::lock_guard lock(mu_);
        changed = limit_.on_open().has_value();
    }
    if (changed) apply();
    // The guard holds a shared handle, so the tracker outlives every stream it counts, and
    // dropping the guard calls on_close.
    return Guard(shared_from_this());
}

void OpenUniStreamTracker::on_close() {
    bool changed;
    {
        std::lock_guard lock(mu_);
        changed = limit_.on_close().has_value();
    }
    if (changed) apply();
}

uint32_t OpenUniStreamTracker::open() const {
    std::lock_guard lock(mu_);
    return limit_.open();
}

uint32_t OpenUniStreamTracker::limit() const {
    std::lock_guard lock(mu_);
    return limit_.limit();
}

void OpenUniStreamTracker::apply() {
    // The handler reads the limit when it runs, so handlers queued from different
    // threads in any order all leave the latest value in place.
    asio::post(ex_, [self = shared_from_this()] {
        auto conn = self->conn_.lock();
        // Once the connection is gone there is no limit left to adjust.
        if (!conn) return;
        conn->set_max_incoming_uni_streams(self->limit());
    });
}

// --- UniStreamAcceptor ------------------------------------------------------

UniStreamAcceptor::UniStreamAcceptor(const std::shared_ptr<quic::Connection>& conn)
    : tracker_(OpenUniStreamTracker::create(conn)), signal_(conn->get_executor()) {}

void UniStreamAcceptor::push(IncomingUniStream s) {
    queue_.push_back(std::move(s));
    signal_.notify_all();
}

void UniStreamAcceptor::end() {
    ended_ = true;
    signal_.notify_all();
}

asio::awaitable<std::optional<IncomingUniStream>> UniStreamAcceptor::next() {
    for (;;) {
        // The queue is checked before ended_, so streams pushed before end() are still handed out
        // after it.
        if (!queue_.empty()) {
            auto s = std::move(queue_.front());
            queue_.pop_front();
            co_return s;
        }
        if (ended_) co_return std::nullopt;
        // After waking, the loop checks again, because another waiter may have taken the only
        // queued stream.
        co_await signal_.wait();
    }
}

asio::awaitable<void> handle_uni_stream(std::shared_ptr<UniStreamAcceptor> acceptor,
                                        std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Stream> stream) {
    BufferChain chain;
    // Bytes read past the varint stay in chain and are passed on to whichever handler takes the
    // stream.
    const auto type = co_await read_var_int(*stream, chain);
    if (!type) co_return;  // ended before its type: dropped

    using Kind = h3::UniStreamAction::Kind;
    const auto action = acceptor->sorter_.on_stream(*type);
    switch (action.kind) {
        case Kind::Control:
            co_await handle_control_stream(std::move(conn), std::move(stream), chain.take_all());
            co_return;
        case Kind::KeepOpen: co_await keep_open(std::move(stream), chain.take_all()); co_return;
        // The stop_sending result is ignored because the stream is dropped either way.
        case Kind::StopStream: (void)stream->stop_sending(static_cast<uint64_t>(action.close->code)); co_return;
        case Kind::CloseConnection: close_with(*conn, *action.close); co_return;
        case Kind::WebTransport: {
            // The session id is read from the same chain, so bytes already buffered after the type
            // are used first.
            const auto session_id = co_await read_var_int(*stream, chain);
            if (!session_id) co_return;
            IncomingUniStream s;
            s.session_id = *session_id;
            // The guard is taken before the hello is read; if reading fails, s is destroyed at
            // co_return and the count drops again.
            s.guard = acceptor->tracker_->on_open();
            // Bytes already buffered after the session id go into the decoder first, so
            // read_uni_hello can decode a hello without another read.
            s.decoder.push(chain.take_all());
            auto hello = co_await read_uni_hello(*stream, s.decoder);
            if (!hello) {
                VORN_WARN("reading hello for new uni stream failed: {}", hello.error().to_string());
                co_return;
            }
            s.hello = std::move(*hello);
            s.stream = std::move(stream);
            acceptor->push(std::move(s));
            co_return;
        }
    }
}

asio::awaitable<void> run_uni_acceptor(std::shared_ptr<UniStreamAcceptor> acceptor,
                                       std::shared_ptr<quic::Connection> conn) {
    const auto ex = conn->get_executor();
    for (;;) {
        auto stream = co_await conn->accept_uni();
        if (!stream) break;
        // Each stream gets its own detached task, so a slow hello never holds up accepting the
        // next stream.
        asio::co_spawn(ex, handle_uni_stream(acceptor, conn, std::move(*stream)), asio::detached);
    }
    acceptor->end();
}

std::shared_ptr<UniStreamAcceptor> accept_uni_streams(std::shared_ptr<quic::Connection> conn) {
    auto acceptor = std::make_shared<UniStreamAcceptor>(conn);
    const auto ex = conn->get_executor();
    asio::co_spawn(ex, run_uni_acceptor(acceptor, std::move(conn)), asio::detached);
    return acceptor;
}

asio::awaitable<Result<UniHello, msgpack::DecodeError>> read_uni_hello(quic::Stream& stream,
                                                                      msgpack::MsgPackBytesDecoder& decoder) {
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
        // Decoding is tried before each read: an error fails, an empty result means the object is
        // incomplete, and otherwise the object is the hello.
        auto object = decoder.next();
        if (!object) co_return err(std::move(object).error());
        if (*object) co_return UniHello::read_msgpack(**object, msgpack::kMaxNesting);
        auto n = co_await stream.read_some(buf);
        if (!n) co_return err(msgpack::DecodeError::io(n.error().to_string()));
        // A read of zero bytes is the end of the stream before a complete hello arrived.
        if (*n == 0) co_return err(msgpack::DecodeError::io("failed to fill whole buffer"));
        decoder.push(std::span<const uint8_t>(buf.data(), *n));
    }
}

// --- Control and QPACK streams ----------------------------------------------

asio::awaitable<void> handle_control_stream(std::shared_ptr<quic::Connection> conn,
                                            std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered) {
    co_await h3::watch_peer_control_stream(std::move(conn), std::move(stream), std::move(buffered));
}

asio::awaitable<void> keep_open(std::shared_ptr<quic::Stream> stream, std::vector<uint8_t> buffered) {
    co_await h3::keep_stream_open(std::move(stream), std::move(buffered));
}

}  // namespace vorn
