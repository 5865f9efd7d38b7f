/*
 * Serves one established session. The constructor spawns a pump that reads session events one at a
 * time and parks each in Pump::item, notifying the shared wake signal. run() takes commands and
 * parked events in a random order and hands them to on_command and on_event until one returns an
 * error. The destructor stops the pump and closes the connection. filter_ is applied to outgoing
 * calls and incoming RPCs.
 */
#include "client_lib/room/worker.hpp"

#include <random>

#include "client_lib/downstream.hpp"
#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn {

// If the own positions hear nothing, every channel named by the sender's positions is reported. A
// sender with no positions then gives mask 0.
ChannelMask media_channel_mask(std::span<const Position> sender, std::span<const Position> own) noexcept {
    const ChannelMask audible = audible_channels(sender, own);
    if (audible != 0) return audible;
    ChannelMask named = 0;
    for (const Position& p : sender) named |= channel_bit(p.channel);
    return named;
}

size_t datagram_prefix_length(std::span<const uint8_t> bytes) noexcept {
    // First byte 0x40 has top bits 01, giving a 2-byte prefix. First byte 0xC5 has bits 11, giving
    // 8.
    if (bytes.empty()) return 0;
    return size_t{1} << (bytes[0] >> 6);
}

// Takes the session's events one at a time and parks each until the worker takes it,
// so that the worker can wait on one signal for events and commands alike.
struct Worker::Pump {
    explicit Pump(const asio::any_io_executor& ex) : taken(ex) {}
    // An empty outer optional means no event is parked.
    std::optional<std::optional<WebTransportEvent>> item;  // inner nothing: the session ended
    // Set by the destructor so the pump exits instead of parking further events.
    bool stop = false;
    // Notified by run() each time it takes the parked item.
    quic::Signal taken;
};

Worker::Worker(std::weak_ptr<Room> room, std::shared_ptr<CommandQueue> commands, std::shared_ptr<quic::Signal> wake,
               Session session)
    : room_(room),
      commands_(std::move(commands)),
      wake_(std::move(wake)),
      writer_(std::move(session.writer)),
      filter_(room.lock() ? room.lock()->filter() : std::make_shared<NoFilter>(), room) {
    pump_ = std::make_shared<Pump>(writer_->connection()->get_executor());
    std::shared_ptr<SessionReader> reader(std::move(session.reader));
    asio::co_spawn(
        writer_->connection()->get_executor(),
        [](std::shared_ptr<Pump> pump, std::shared_ptr<SessionReader> reader,
           std::shared_ptr<quic::Signal> wake) -> asio::awaitable<void> {
            // At most one event is parked at a time. The pump reads the next event only after
            // run() has taken the last one.
            while (!pump->stop) {
                auto event = co_await reader->next();
                // An event that arrives after the worker is gone is dropped rather than parked.
                if (pump->stop) break;
                const bool ended = !event.has_value();
                pump->item.emplace(std::move(event));
                wake->notify_all();
                // The end of the stream is parked like an event, and nothing is read after it.
                if (ended) break;
                while (pump->item && !pump->stop) co_await pump->taken.wait();
            }
        }(pump_, std::move(reader), wake_),
        asio::detached);
}

Worker::~Worker() {
    pump_->stop = true;
    // Wakes the pump if it is waiting on taken, so it sees stop and exits.
    pump_->taken.notify_all();
    // Ends the session: the reader's tasks stop when the connection closes.
    writer_->connection()->close(0, "");
}

asio::awaitable<RoomError> Worker::run() {
    thread_local std::minstd_rand rng(static_cast<uint32_t>(random_f32() * 2147483647.0f) | 1u);
    for (;;) {
        bool progressed = false;
        const bool commands_first = (rng() & 1u) != 0;
        for (int i = 0; i < 2 && !progressed; ++i) {
            const bool look_at_commands = (i == 0) == commands_first;
            if (look_at_commands) {
                auto c = commands_->try_pop();
                if (!c) continue;
                progressed = true;
                if (std::holds_alternative<CommandQueue::Ended>(*c)) co_return RoomError::abandoned();
                if (auto e = co_await on_command(std::get<RoomMessage>(std::move(*c)))) co_return std::move(*e);
            } else {
                if (!pump_->item) continue;
                progressed = true;
                auto event = std::move(*pump_->item);
                // The slot is cleared before notifying, so the pump's wait loop sees it empty and
                // reads on.
                pump_->item.reset();
                pump_->taken.notify_all();
                if (auto e = co_await on_event(std::move(event))) co_return std::move(*e);
            }
        }
        // Sleeps only when neither the queue nor the pump had anything this round.
        if (!progressed) co_await wake_->wait();
    }
}

// Close ends the session as requested. ResendUserData re-filters the hello's user data and sends
// it as a ChangeSelf call. Any other message is a SendRpc: its JSON is parsed and filtered, and a
// dropped call is only logged. Parse and send failures end the session.
asio::awaitable<std::optional<RoomError>> Worker::on_command(RoomMessage message) {
    if (std::holds_alternative<RoomMessage::Close>(message.v)) co_return RoomError::requested();
    if (std::holds_alternative<RoomMessage::ResendUserData>(message.v)) {
        auto room = room_.lock();
        if (!room) co_return RoomError::abandoned();
        Result<UserData, RoomError> filtered = [&] {
            auto hello = room->hello();
            return filter_user_data(*room->filter(), hello->user_data);
        }();
        // The room is released before the send suspends, so the worker holds no strong reference
        // across the await.
        room.reset();
        if (!filtered) co_return std::move(filtered).error();
        Call call{Call::ChangeSelf{PeerChange{std::move(*filtered), std::nullopt, std::nullopt}}};
        auto sent = co_await writer_->send_rpc(call);
        if (!sent) co_return RoomError::encode(sent.error().to_string());
        co_return std::nullopt;
    }
    auto& text = std::get<RoomMessage::SendRpc>(message.v).text;
    auto call = Call::from_json_text(text);
    if (!call) co_return RoomError::json(call.error().to_string());
    auto filtered = filter_.filter_outgoing(std::move(*call));
    if (!filtered) {
        VORN_WARN("dropped call because {}", filtered.error().to_string());
        co_return std::nullopt;
    }
    VORN_DEBUG("sending rpc {}", filtered->to_json().dump());
    auto sent = co_await writer_->send_rpc(*filtered);
    if (!sent) co_return RoomError::encode(sent.error().to_string());
    co_return std::nullopt;
}

asio::awaitable<std::optional<RoomError>> Worker::on_event(std::optional<WebTransportEvent> event) {
    // An empty event means the reader ended, which counts as connection loss.
    if (!event) co_return RoomError::connection_lost();
    if (auto* rpc = std::get_if<WebTransportEvent::Rpc>(&event->v)) co_return on_rpc(rpc->bytes);
    if (auto* d = std::get_if<WebTransportEvent::Datagram>(&event->v)) co_return on_datagram(std::move(d->bytes));
    // Every other event is a new uni stream.
    on_socket_stream(std::move(std::get<WebTransportEvent::NewUniStream>(event->v).stream));
    co_return std::nullopt;
}

void Worker::on_socket_stream(IncomingUniStream stream) {
    // Dropping the stream stops it.
    VORN_DEBUG("dropped incoming socket stream (label {})", stream.hello.socket.label);
}

void Worker::on_socket_datagram(const std::shared_ptr<Room>&, const SocketHeader& header, std::span<const uint8_t>) {
    // Datagrams whose remote peer id is 0 are dropped without a log line, and all others are
    // dropped with one.
    if (SocketAddress::from_bits(header.address).remote_peer_id() == 0) return;
    VORN_DEBUG("dropped socket datagram");
}

std::optional<RoomError> Worker::on_rpc(std::span<const uint8_t> bytes) {
    // Decoding is capped at kMaxNesting. A decode failure ends the session, while a call the
    // filter drops does not.
    auto value = msgpack::decode_value(bytes, msgpack::kMaxNesting);
    if (!value) return RoomError::decode(value.error().to_string());
    auto text = filter_.filter_incoming(std::move(*value));
    if (!text) return std::nullopt;
    auto room = room_.lock();
    if (room && room->downstream()) room->downstream()->emit_rpc(room, std::move(*text));
    return std::nullopt;
}

std::optional<RoomError> Worker::on_datagram(std::vector<uint8_t> bytes) {
    auto room = room_.lock();
    if (!room) return std::nullopt;
    const size_t prefix = datagram_prefix_length(bytes);
    // A prefix longer than the buffer, or a bad header or body, ends the whole session rather than
    // just dropping the datagram.
    if (prefix > bytes.size()) return RoomError::datagram("failed to fill whole buffer");
    msgpack::Reader reader(std::span<const uint8_t>(bytes).subspan(prefix));
    auto header = deserialize_datagram_header(reader);
    if (!header) return RoomError::datagram(header.error().to_string());
    auto datagram = deserialize_datagram(reader, *header);
    if (!datagram) return RoomError::datagram(datagram.error().to_string());

    const MediaHeader* media = nullptr;
    uint32_t ssrc_id = 0;
    if (auto* a = std::get_if<Datagram::Audio>(&datagram->v)) {
        media = &a->media;
        ssrc_id = a->content.ssrc_id;
    } else if (auto* m = std::get_if<Datagram::MediaOnly>(&datagram->v)) {
        media = &m->media;
    } else if (auto* u = std::get_if<Datagram::Unknown>(&datagram->v)) {
        // Unknown datagrams without a media header are ignored. MediaOnly datagrams are reported
        // with ssrc 0.
        if (!u->media) return std::nullopt;
        media = &*u->media;
    } else {
        const auto& socket = std::get<Datagram::Socket>(datagram->v);
        on_socket_datagram(room, socket.socket, socket.payload);
        return std::nullopt;
    }
    // Datagrams are still parsed when there is no downstream, so malformed ones end the session
    // either way.
    if (!room->downstream()) return std::nullopt;
    const PeerId sender = media->peer_id;
    ChannelMask mask;
    {
        auto hello = room->hello();
        mask = media_channel_mask(media->positions.span(), hello->positions);
    }
    // The original bytes, prefix included, go downstream unchanged.
    room->downstream()->emit_media(room, sender, ssrc_id, mask, std::move(bytes));
    return std::nullopt;
}

}  // namespace vorn
