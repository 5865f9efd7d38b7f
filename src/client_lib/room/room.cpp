/*
 * Implements the room object together with its error texts, the command queue that the Python
 * thread fills and the runner drains, the tiered reconnect backoff, the set-once writer slot, and
 * the helpers that keep stored positions and default masks current. Room mostly forwards commands
 * into its queue and guards its hello, session and backoff with separate mutexes. send_datagram
 * updates the hello's positions from the outgoing datagram, then posts the send to the runtime
 * executor. Wake notifications are likewise posted to the executor rather than run on the calling
 * thread.
 */
#include "client_lib/room/room.hpp"

#include <algorithm>
#include <cmath>

#include "client_lib/connect.hpp"
#include "client_lib/connection_pool/pool.hpp"
#include "client_lib/room/filter.hpp"
#include "client_lib/room/runner.hpp"
#include "common/datagram.hpp"
#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn {

std::string_view to_string(RoomStatus status) noexcept {
    switch (status) {
        case RoomStatus::Joining: return "joining";
        case RoomStatus::Joined: return "joined";
        case RoomStatus::Closed: return "closed";
    }
    // Reached only for a value outside the enumerators, such as one produced by a cast.
    return "closed";
}

// --- RoomError ----------------------------------------------------------------

std::string RoomError::to_string() const {
    switch (kind) {
        case Kind::Abandoned: return "room has been abandoned";
        case Kind::Connect: return detail;
        case Kind::ConnectionLost: return "connection lost";
        case Kind::Requested: return "room closed by user request";
        case Kind::Gateway: return "gateway failed with (" + detail + ")";
        case Kind::Pool: return detail;
        case Kind::Encode: return detail;
        case Kind::Decode: return detail;
        case Kind::Json: return detail;
        case Kind::FilterRejectedUserData: return "filter rejected user data";
        case Kind::Datagram: return "invalid datagram (" + detail + ")";
    }
    return detail;
}

std::string RoomError::debug() const {
    // For example, kind Gateway with detail x gives Gateway("x").
    auto with = [this](const char* name) { return std::string(name) + "(\"" + detail + "\")"; };
    switch (kind) {
        case Kind::Abandoned: return "Abandoned";
        case Kind::Connect: return with("Connect");
        case Kind::ConnectionLost: return "ConnectionLost";
        case Kind::Requested: return "Requested";
        case Kind::Gateway: return with("Gateway");
        case Kind::Pool: return with("Pool");
        case Kind::Encode: return with("Encode");
        case Kind::Decode: return with("Decode");
        case Kind::Json: return with("Json");
        case Kind::FilterRejectedUserData: return "FilterRejectedUserData";
        case Kind::Datagram: return with("Datagram");
    }
    return "Unknown";
}

// --- CommandQueue -------------------------------------------------------------

CommandQueue::CommandQueue(asio::any_io_executor ex) : ex_(std::move(ex)) {}

bool CommandQueue::push(RoomMessage message) {
    std::shared_ptr<quic::Signal> wake;
    {
        std::lock_guard lock(mu_);
        // After close_receiving, every push is refused and nothing is queued.
        if (receiving_closed_) return false;
        items_.push_back(std::move(message));
        wake = wake_;
    }
    // The signal is copied under the lock but notified through the executor after release, so it
    // is touched only on the runtime and the mutex is never held while posting.
    if (wake) asio::post(ex_, [wake] { wake->notify_all(); });
    return true;
}

void CommandQueue::close_sending() {
    std::shared_ptr<quic::Signal> wake;
    {
        std::lock_guard lock(mu_);
        // Only the sending flag is set: queued commands can still be popped, and try_pop reports
        // Ended once they are drained.
        sending_closed_ = true;
        wake = wake_;
    }
    if (wake) asio::post(ex_, [wake] { wake->notify_all(); });
}

void CommandQueue::close_receiving() {
    std::lock_guard lock(mu_);
    receiving_closed_ = true;
    // Pending commands are discarded and the wake signal is dropped, so later pushes neither queue
    // nor post anything.
    items_.clear();
    wake_.reset();
}

bool CommandQueue::is_receiving_closed() const {
    std::lock_guard lock(mu_);
    return receiving_closed_;
}

std::optional<std::variant<RoomMessage, CommandQueue::Ended>> CommandQueue::try_pop() {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
        RoomMessage m = std::move(items_.front());
        items_.pop_front();
        return std::variant<RoomMessage, Ended>(std::move(m));
    }
    // Queued items come before Ended, so commands pushed before the room went away still reach the
    // runner.
    if (sending_closed_ || receiving_closed_) return std::variant<RoomMessage, Ended>(Ended{});
    return std::nullopt;
}

void CommandQueue::set_wake(std::shared_ptr<quic::Signal> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
}

// --- TieredBackoff ------------------------------------------------------------

TieredBackoff::Clock::duration TieredBackoff::get_delay(Clock::time_point now, float r) noexcept {
    // If now lies before the previous scheduled instant, elapsed time counts as zero.
    const auto elapsed = std::max(now - previous_, Clock::duration::zero());
    const float seconds = std::chrono::duration<float>(elapsed).count();
    // Each full 5 s lowers the tier by one. For example, tier 3 with 12 s elapsed gives decay 2,
    // raised 4 and tier 2, so the nominal delay is 200 ms; r = 0 gives 180 ms and r = 0.5 gives
    // 200 ms.
    const float decay_f = std::floor(seconds / static_cast<float>(kDecayStep.count()));
    const uint32_t decay = decay_f >= 255.0f ? 255u : static_cast<uint32_t>(decay_f);
    const uint32_t raised = std::min<uint32_t>(tier_ + 1u, kMaxTier);
    // The tier floors at 0. A fresh backoff has 5 s elapsed, so decay 1 and raised 1 give tier 0
    // and a zero delay.
    tier_ = static_cast<uint8_t>(raised > decay ? raised - decay : 0u);
    const auto nominal = std::chrono::duration<double>(kDelays[tier_]);
    const auto delay =
        std::chrono::duration_cast<Clock::duration>(nominal * (0.9 + 0.2 * static_cast<double>(r)));
    // The next call measures elapsed time from the end of this delay, not from now.
    previous_ = now + delay;
    return delay;
}

TieredBackoff::Clock::duration TieredBackoff::get_delay(Clock::time_point now) noexcept {
    return get_delay(now, random_f32());
}

// --- WriterSlot ---------------------------------------------------------------

bool WriterSlot::set(std::shared_ptr<SessionWriter> writer) {
    std::lock_guard lock(mu_);
    // The first writer wins; later writers are refused, so sockets waiting on the slot see one
    // writer per session.
    if (writer_) return false;
    writer_ = std::move(writer);
    return true;
}

std::shared_ptr<SessionWriter> WriterSlot::get() const {
    std::lock_guard lock(mu_);
    return writer_;
}

// --- Helpers ------------------------------------------------------------------

uint32_t next_room_id() noexcept {
    static std::atomic<uint32_t> counter{1};
    return counter.fetch_add(1);
}

void normalize_positions(std::vector<Position>& positions) {
    // The stable sort keeps the given order within a channel, so the loop keeps the last one
    // given. For example, channels [2a, 1, 2b] sort to [1, 2a, 2b] and end as [1, 2b].
    std::stable_sort(positions.begin(), positions.end(),
                     [](const Position& a, const Position& b) { return a.channel.value() < b.channel.value(); });
    std::vector<Position> out;
    out.reserve(positions.size());
    for (const Position& p : positions) {
        if (!out.empty() && out.back().channel == p.channel)
            out.back() = p;
        else
            out.push_back(p);
    }
    positions = std::move(out);
}

void update_positions(std::vector<Position>& stored, std::span<const Position> sent) {
    for (const Position& p : sent) {
        // Requires stored to be sorted by channel with one entry per channel, as
        // normalize_positions and this loop leave it. lower_bound then yields either the existing
        // entry or the insertion point that keeps the order.
        auto it = std::lower_bound(stored.begin(), stored.end(), p.channel.value(),
                                   [](const Position& s, uint8_t c) { return s.channel.value() < c; });
        const bool found = it != stored.end() && it->channel == p.channel;
        // All-zero coordinates clear a channel: they remove a stored entry or leave a new channel
        // unstored.
        const bool origin = p.x == 0 && p.y == 0 && p.z == 0;
        if (found) {
            if (origin)
                stored.erase(it);
            else
                *it = p;
        } else if (!origin) {
            stored.insert(it, p);
        }
    }
}

void update_default_masks(std::vector<ChannelMaskEntry>& stored, std::span<const ChannelMaskEntry> given, bool reset) {
    if (reset) stored.clear();
    for (const ChannelMaskEntry& e : given) {
        // At most one peer-0 entry is kept. When none is stored, the mask is appended even if it
        // equals kAllChannels.
        if (e.peer_id != 0) continue;
        auto it = std::find_if(stored.begin(), stored.end(), [](const ChannelMaskEntry& s) { return s.peer_id == 0; });
        if (it != stored.end()) {
            if (e.mask == kAllChannels)
                stored.erase(it);
            else
                it->mask = e.mask;
        } else {
            stored.push_back(ChannelMaskEntry{0, e.mask});
        }
    }
}

// --- Room ---------------------------------------------------------------------

Room::Room(asio::any_io_executor ex, std::weak_ptr<ConnectionPool> pool, Options options)
    : id_(next_room_id()),
      executor_(std::move(ex)),
      pool_(std::move(pool)),
      gateway_(std::move(options.gateway)),
      filter_(options.filter ? std::move(options.filter) : std::make_shared<NoFilter>()),
      downstream_(std::move(options.downstream)),
      connector_(std::move(options.connector)),
      commands_(std::make_shared<CommandQueue>(executor_)),
      hello_(std::move(options.hello)),
      backoff_(Clock::now()) {
    // Establishes the sorted, one-per-channel order that update_positions relies on.
    normalize_positions(hello_.positions);
    if (!connector_) connector_ = std::make_shared<PoolConnector>(pool_, quic::ConnectSettings{});
}

// Closing the sending side lets the runner see Ended after it drains the remaining commands.
Room::~Room() { commands_->close_sending(); }

std::shared_ptr<Room> Room::create(const std::shared_ptr<ConnectionPool>& pool, Options options) {
    // pool is dereferenced here, so it must be non-null.
    auto room = create_idle(pool->executor(), pool, std::move(options));
    start_runner(room);
    return room;
}

std::shared_ptr<Room> Room::create_idle(asio::any_io_executor ex, std::weak_ptr<ConnectionPool> pool,
                                        Options options) {
    // Plain new is used because the constructor is private to make_shared.
    return std::shared_ptr<Room>(new Room(std::move(ex), std::move(pool), std::move(options)));
}

// Each push result is ignored, so commands sent after the runner ended vanish silently.
void Room::send_rpc(std::string text) { commands_->push(RoomMessage{RoomMessage::SendRpc{std::move(text)}}); }
void Room::resend_user_data() { commands_->push(RoomMessage{RoomMessage::ResendUserData{}}); }
void Room::close() { commands_->push(RoomMessage{RoomMessage::Close{}}); }
bool Room::is_closed() const { return commands_->is_receiving_closed(); }

std::optional<PeerId> Room::own_peer_id() const noexcept {
    const PeerId id = own_peer_id_.load();
    if (id == 0) return std::nullopt;
    return id;
}

// The handle holds hello_mu_ until it is destroyed. Because std::mutex is not recursive, the same
// thread must not call hello_copy or send_datagram while holding it.
Room::LockedHello Room::hello() { return LockedHello{std::unique_lock(hello_mu_), &hello_}; }

HelloRoom Room::hello_copy() {
    std::lock_guard lock(hello_mu_);
    return hello_;
}

std::shared_ptr<WriterSlot> Room::session_writer() const {
    std::lock_guard lock(session_mu_);
    return session_.writer;
}

std::optional<std::string> Room::server_address() const {
    auto writer = session_writer()->get();
    if (!writer) return std::nullopt;
    return writer->server_uri().text;
}

void Room::session_reset() {
    RoomSession old;
    {
        std::lock_guard lock(session_mu_);
        // Swapping installs a fresh session with a new empty writer slot; anyone still holding the
        // old slot keeps it.
        std::swap(old, session_);
    }
    // The old session's sockets are dropped here, outside the lock.
}

void Room::send_datagram(std::vector<uint8_t> bytes) {
    // Skip the stream-id prefix (a QUIC variable-length integer) and read the header.
    if (!bytes.empty()) {
        // The top two bits of the first byte give the varint length of 1, 2, 4 or 8; for example,
        // 0x40 yields 2. A datagram with no bytes after the prefix skips header parsing.
        const size_t prefix = size_t{1} << (bytes[0] >> 6);
        if (bytes.size() > prefix) {
            msgpack::Reader reader(std::span<const uint8_t>(bytes).subspan(prefix));
            auto header = deserialize_datagram_header(reader);
            if (header) {
                const MediaHeader* media = header->media();
                // When the known header has no media part, media info carried inside an unknown
                // header type is used instead.
                if (!media)
                    if (auto* u = std::get_if<DatagramHeader::Unknown>(&header->v); u && u->media) media = &*u->media;
                if (media && !media->positions.empty()) {
                    // Positions update even without a writer. The hello mutex is released before
                    // session_writer takes the session mutex, so the two are never held together.
                    std::lock_guard lock(hello_mu_);
                    update_positions(hello_.positions, media->positions.span());
                }
            }
        }
    }
    auto writer = session_writer()->get();
    if (!writer) return;
    // After shutdown the runtime is gone: nothing may be posted to it any more.
    auto pool = pool_.lock();
    if (!pool || pool->is_shut_down()) return;
    // The bytes go out unchanged with their prefix; the send's result is discarded, so a failed
    // send just drops the datagram.
    asio::post(executor_, [writer = std::move(writer), bytes = std::move(bytes)] {
        (void)writer->connection()->send_datagram(bytes);
    });
}

Room::Clock::duration Room::next_delay(Clock::time_point now) {
    std::lock_guard lock(backoff_mu_);
    return backoff_.get_delay(now);
}

}  // namespace vorn
