// Room data model without I/O: backoff tiers and jitter, error texts, command queue,
// hello bookkeeping (positions, default channel masks), retry rule, media masks.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <vector>

#include "client_lib/room/room.hpp"
#include "client_lib/room/runner.hpp"
#include "client_lib/room/worker.hpp"

using namespace vorn;
using namespace std::chrono_literals;

namespace {

// Builds a position on the given channel with y and z defaulting to 0, so at(c, 0) is the origin
// of channel c, which the update tests below treat as a removal.
Position at(uint8_t channel, int32_t x, int32_t y = 0, int32_t z = 0) {
    return Position{x, y, z, *Channel::from(channel)};
}

using Clock = TieredBackoff::Clock;

}  // namespace

// The one-argument constructor starts at tier 0, and its first get_delay returns a zero delay
// without raising the tier. A jitter draw of 0.5 adds no jitter, so every later delay in this test
// equals its nominal value exactly.
TEST(TieredBackoff, FirstAttemptWaitsNothingThenTiersRiseWithJitter) {
    const Clock::time_point t0{};
    TieredBackoff b(t0);
    EXPECT_EQ(b.get_delay(t0, 0.5f), Clock::duration::zero());
    EXPECT_EQ(b.tier(), 0);

    // Quick successive failures: 100, 200, 200, 500, 1000, 2000, 2000 ms nominal.
    const std::vector<std::chrono::milliseconds> nominal{100ms, 200ms, 200ms, 500ms, 1000ms, 2000ms, 2000ms};
    Clock::time_point now = t0;
    // Setting now to previous_attempt() means no time passes between the scheduled attempt and its
    // failure, so the tier never decays. It rises by one per call, from 1 to 6, and the last two
    // calls both land on the capped tier 6 with 2000 ms.
    for (size_t i = 0; i < nominal.size(); ++i) {
        // Each attempt fails right when it was scheduled.
        now = b.previous_attempt();
        EXPECT_EQ(b.get_delay(now, 0.5f), Clock::duration(nominal[i])) << "attempt " << i + 2;
    }
    EXPECT_EQ(b.tier(), 6);
    EXPECT_EQ(b.previous_attempt(), now + 2000ms);
}

// The draw r scales the nominal delay by 0.9 + 0.2·r. For the 100 ms tier this gives 0.0 → 90 ms,
// 0.5 → 100 ms and 0.999 → 109.98 ms. The 1 µs tolerance absorbs float rounding.
TEST(TieredBackoff, JitterIsTenPercentEachWay) {
    struct Case {
        float r;
        std::chrono::microseconds delay;
    };
    const Case cases[] = {{0.0f, 90ms}, {0.5f, 100ms}, {0.999f, 109980us}};
    for (const auto& c : cases) {
        const Clock::time_point t0{};
        // Constructing at tier 0 means get_delay raises the tier to 1, the 100 ms tier. The next
        // attempt is then scheduled at now plus the returned delay.
        TieredBackoff b(0, t0);
        const auto d = b.get_delay(t0, c.r);
        const double us = std::chrono::duration<double, std::micro>(d).count();
        EXPECT_NEAR(us, double(c.delay.count()), 1.0) << c.r;
        EXPECT_EQ(b.previous_attempt(), t0 + d);
    }
    // With real randomness the second attempt after creation stays within 90..110 ms.
    const Clock::time_point t0{};
    TieredBackoff b(t0);
    (void)b.get_delay(t0);
    // The second call after creation is at tier 1, so the random jitter keeps it inside [90 ms,
    // 110 ms).
    const auto d = b.get_delay(t0);
    EXPECT_GE(d, Clock::duration(90ms));
    EXPECT_LT(d, Clock::duration(110ms));
}

// get_delay first raises the tier by one, capped at 6. It then subtracts one tier for each full
// 5000 ms since the previous attempt and stops at 0. For example, tier 4 with 12000 ms elapsed
// becomes min(5, 6) − 2 = 3.
TEST(TieredBackoff, TimeSinceThePreviousAttemptLowersTheTier) {
    struct Case {
        uint8_t tier;
        std::chrono::milliseconds since;
        uint8_t next_tier;
    };
    const Case cases[] = {
        {4, 12000ms, 3},  // min(4 + 1, 6) - 2
        {6, 4999ms, 6},   // less than one full step
        {6, 5000ms, 5},   //
        {2, 60000ms, 0},  // never below 0
        {0, -3000ms, 1},  // scheduled in the future: no decay
    };
    for (const auto& c : cases) {
        // now sits 100 s after the clock epoch, so even now − 60 s is a valid time point. A
        // negative since puts the previous attempt in the future.
        const Clock::time_point now = Clock::time_point{} + 100s;
        TieredBackoff b(c.tier, now - c.since);
        const auto d = b.get_delay(now, 0.5f);
        EXPECT_EQ(b.tier(), c.next_tier) << int(c.tier) << " after " << c.since.count() << " ms";
        EXPECT_EQ(d, Clock::duration(TieredBackoff::kDelays[c.next_tier]));
    }
}

// Most kinds print their text as given, while gateway and datagram errors wrap it in a fixed
// phrase. Only abandoned and requested errors close the room. debug() prints the kind name,
// followed by the quoted text when the kind carries one.
TEST(RoomError, DisplayTextsAndWhatClosesTheRoom) {
    struct Case {
        RoomError e;
        const char* text;
        bool closes;
    };
    const Case cases[] = {
        {RoomError::abandoned(), "room has been abandoned", true},
        {RoomError::connect("token got rejected"), "token got rejected", false},
        {RoomError::connection_lost(), "connection lost", false},
        {RoomError::requested(), "room closed by user request", true},
        {RoomError::gateway("response is not valid"), "gateway failed with (response is not valid)", false},
        {RoomError::pool("connection pool is closed"), "connection pool is closed", false},
        {RoomError::encode("stream reset"), "stream reset", false},
        {RoomError::decode("depth size overflow"), "depth size overflow", false},
        {RoomError::json("unknown variant"), "unknown variant", false},
        {RoomError::filter_rejected_user_data(), "filter rejected user data", false},
        {RoomError::datagram("invalid channel"), "invalid datagram (invalid channel)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.to_string(), c.text);
        EXPECT_EQ(c.e.closes_room(), c.closes) << c.text;
    }
    EXPECT_EQ(RoomError::connect("closed").debug(), "Connect(\"closed\")");
    EXPECT_EQ(RoomError::requested().debug(), "Requested");
}

TEST(RoomStatus, Names) {
    EXPECT_EQ(to_string(RoomStatus::Joining), "joining");
    EXPECT_EQ(to_string(RoomStatus::Joined), "joined");
    EXPECT_EQ(to_string(RoomStatus::Closed), "closed");
}

// try_pop returns nothing while the queue is empty and senders remain. After close_sending, it
// returns the queued messages in order and then Ended instead of nothing.
TEST(CommandQueue, EndsAfterTheSendersGoAndDropsAfterTheConsumerGoes) {
    asio::io_context io;
    CommandQueue q(io.get_executor());
    EXPECT_FALSE(q.try_pop().has_value());
    EXPECT_TRUE(q.push(RoomMessage{RoomMessage::SendRpc{"a"}}));
    EXPECT_TRUE(q.push(RoomMessage{RoomMessage::Close{}}));
    q.close_sending();
    // What was queued is still taken, in order, before the end.
    auto first = q.try_pop();
    ASSERT_TRUE(first && std::holds_alternative<RoomMessage>(*first));
    EXPECT_EQ(std::get<RoomMessage::SendRpc>(std::get<RoomMessage>(*first).v).text, "a");
    auto second = q.try_pop();
    ASSERT_TRUE(second && std::holds_alternative<RoomMessage>(*second));
    EXPECT_TRUE(std::holds_alternative<RoomMessage::Close>(std::get<RoomMessage>(*second).v));
    auto end = q.try_pop();
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<CommandQueue::Ended>(*end));

    // Once receiving is closed, push reports failure by returning false, so senders can tell that
    // the message was dropped.
    CommandQueue r(io.get_executor());
    EXPECT_FALSE(r.is_receiving_closed());
    r.close_receiving();
    EXPECT_TRUE(r.is_receiving_closed());
    EXPECT_FALSE(r.push(RoomMessage{RoomMessage::Close{}}));
}

// The consumer loops on try_pop and suspends on the wake signal. poll() runs it up to that
// suspension. The push then comes from a separate thread and must fire the signal. run_for caps
// the wait at 5 s in case the wake never comes.
TEST(CommandQueue, PushFromAnotherThreadWakesTheConsumer) {
    asio::io_context io;
    auto q = std::make_shared<CommandQueue>(io.get_executor());
    auto wake = std::make_shared<quic::Signal>(io.get_executor());
    q->set_wake(wake);
    bool got = false;
    asio::co_spawn(
        io,
        [](std::shared_ptr<CommandQueue> q, std::shared_ptr<quic::Signal> wake, bool& got) -> asio::awaitable<void> {
            while (!q->try_pop()) co_await wake->wait();
            got = true;
        }(q, wake, got),
        asio::detached);
    io.poll();  // the consumer is now waiting
    std::thread([q] { q->push(RoomMessage{RoomMessage::ResendUserData{}}); }).join();
    io.run_for(5s);
    EXPECT_TRUE(got);
}

// Positions are sorted by channel, and for a repeated channel the later entry wins: at(3, 48)
// replaces at(3, 16).
TEST(RoomHello, PositionsSortedByChannelKeepingTheLastOfEach) {
    std::vector<Position> p{at(3, 16), at(1, 32), at(3, 48)};
    normalize_positions(p);
    EXPECT_EQ(p, (std::vector<Position>{at(1, 32), at(3, 48)}));
}

// Each sent position replaces or inserts its channel's entry while keeping channel order. An
// origin position deletes that channel's entry. An empty send, or the origin of a channel that is
// not stored, leaves the list unchanged.
TEST(RoomHello, SentPositionsUpdateTheStoredOnes) {
    struct Case {
        const char* what;
        std::vector<Position> stored, sent, expected;
    };
    const std::vector<Case> cases{
        {"origin removes", {at(1, 16), at(4, 16)}, {at(1, 0)}, {at(4, 16)}},
        {"replaces", {at(1, 16)}, {at(1, 8)}, {at(1, 8)}},
        {"inserts in channel order", {at(1, 16), at(4, 16)}, {at(2, 8)}, {at(1, 16), at(2, 8), at(4, 16)}},
        {"origin of an absent channel changes nothing", {at(1, 16)}, {at(5, 0)}, {at(1, 16)}},
        {"no positions change nothing", {at(1, 16)}, {}, {at(1, 16)}},
    };
    for (const auto& c : cases) {
        auto stored = c.stored;
        update_positions(stored, c.sent);
        EXPECT_EQ(stored, c.expected) << c.what;
    }
}

// Only entries for peer 0 are stored as defaults. kAllChannels deletes an existing default but is
// stored when there is none. With reset set, the stored list is cleared before the given entries
// apply.
TEST(RoomHello, DefaultChannelMasksFollowSetChannelMasks) {
    using E = ChannelMaskEntry;
    struct Case {
        const char* what;
        std::vector<E> stored, given;
        bool reset;
        std::vector<E> expected;
    };
    const std::vector<Case> cases{
        {"all channels removes the stored default", {{0, 3}}, {{0, kAllChannels}}, false, {}},
        {"all channels is stored when none is", {}, {{0, kAllChannels}}, false, {{0, kAllChannels}}},
        {"replaces the default", {{0, 3}}, {{0, 5}}, false, {{0, 5}}},
        {"other peers are not stored", {{0, 3}}, {{7, 1}}, false, {{0, 3}}},
        {"reset clears first", {{0, 3}}, {{7, 1}}, true, {}},
        {"reset then stores", {{0, 3}}, {{0, 9}}, true, {{0, 9}}},
    };
    for (const auto& c : cases) {
        auto stored = c.stored;
        update_default_masks(stored, c.given, c.reset);
        EXPECT_EQ(stored, c.expected) << c.what;
    }
}

// On a first connection, the table retries after 1 or 2 attempts with no rejections, but not after
// 3 attempts or after any rejection. Later connections retry in every listed case except 3
// rejections out of 3 attempts.
TEST(RoomRetry, RetryRule) {
    struct Case {
        bool first;
        uint64_t attempts, rejections;
        bool retry;
    };
    const Case cases[] = {
        {true, 1, 0, true},  {true, 2, 0, true},  {true, 3, 0, false}, {true, 1, 1, false},
        {false, 9, 0, true}, {false, 5, 2, true}, {false, 3, 3, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_retry_connect(c.first, c.attempts, c.rejections), c.retry)
            << c.first << " " << c.attempts << " " << c.rejections;
}

// When the sender is heard on a channel, the mask is that channel's bit. Otherwise it has one bit
// per channel the sender names, for example channels 0 and 5 → 0b100001. A sender with no
// positions gives 0.
TEST(RoomWorker, MediaMaskIsWhereTheSenderIsHeardElseEveryNamedChannel) {
    struct Case {
        const char* what;
        std::vector<Position> sender, own;
        ChannelMask mask;
    };
    const std::vector<Case> cases{
        {"audible at 1.0", {at(2, 16)}, {at(2, 0)}, 0b100},
        {"too far at 2.0: named channels", {at(2, 32)}, {at(2, 0)}, 0b100},
        {"none audible: both named", {at(0, 320), at(5, 320)}, {at(0, 0), at(5, 0)}, 0b100001},
        {"no positions", {}, {at(0, 0)}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(media_channel_mask(c.sender, c.own), c.mask) << c.what;
}

// The top two bits of the first byte select a prefix of 1, 2, 4 or 8 bytes, as in QUIC
// variable-length integers. An empty buffer gives 0.
TEST(RoomWorker, DatagramPrefixLength) {
    EXPECT_EQ(datagram_prefix_length(std::vector<uint8_t>{}), 0u);
    EXPECT_EQ(datagram_prefix_length(std::vector<uint8_t>{0x00, 1}), 1u);
    EXPECT_EQ(datagram_prefix_length(std::vector<uint8_t>{0x40, 0, 1}), 2u);
    EXPECT_EQ(datagram_prefix_length(std::vector<uint8_t>{0x80}), 4u);
    EXPECT_EQ(datagram_prefix_length(std::vector<uint8_t>{0xc0}), 8u);
}

// Ids come from a counter shared across rooms, so consecutive creations differ by 1. Hello
// positions are normalised in create_idle. An idle room has no peer id and no server address.
// take_port counts up from 0. session_reset installs a new writer slot.
TEST(Room, IdsIncreaseAndPositionsAreNormalisedAtCreation) {
    asio::io_context io;
    Room::Options o;
    o.hello.token = "t";
    o.hello.positions = {at(3, 16), at(1, 32), at(3, 48)};
    auto a = Room::create_idle(io.get_executor(), {}, o);
    auto b = Room::create_idle(io.get_executor(), {}, o);
    EXPECT_EQ(b->id(), a->id() + 1);
    EXPECT_EQ(a->hello()->positions, (std::vector<Position>{at(1, 32), at(3, 48)}));
    EXPECT_FALSE(a->own_peer_id());
    a->set_own_peer_id(5);
    EXPECT_EQ(a->own_peer_id(), PeerId{5});
    EXPECT_FALSE(a->server_address());
    EXPECT_EQ(a->take_port(), 0u);
    EXPECT_EQ(a->take_port(), 1u);
    // The first delay of a new room is 0.
    EXPECT_EQ(a->next_delay(Clock::now()), Clock::duration::zero());
    auto slot = a->session_writer();
    a->session_reset();
    EXPECT_NE(a->session_writer(), slot);
}

// Sending our own media datagram applies its positions to the stored hello through the same update
// rule: the origin of channel 1 deletes it and channel 2 is inserted.
TEST(Room, OwnDatagramsMovePositionsAndAreDroppedWithoutSession) {
    asio::io_context io;
    Room::Options o;
    o.hello.token = "t";
    o.hello.positions = {at(1, 16)};
    auto room = Room::create_idle(io.get_executor(), {}, o);
    auto datagram = [](std::vector<Position> ps) {
        MediaHeader h;
        h.peer_id = 9;
        for (auto& p : ps) h.positions.push_back(p);
        // The leading 0x00 is a one-byte prefix under the two-bit rule, and the serialised header
        // follows it.
        std::vector<uint8_t> out{0x00};
        EXPECT_TRUE(serialize_datagram_header(DatagramHeader{DatagramHeader::MediaOnly{h}}, out));
        return out;
    };
    room->send_datagram(datagram({at(1, 0), at(2, 8)}));
    EXPECT_EQ(room->hello()->positions, (std::vector<Position>{at(2, 8)}));
    // A header that fails to parse leaves the stored positions as they were.
    room->send_datagram({0x00, 0xc1});  // unreadable: positions stay
    EXPECT_EQ(room->hello()->positions, (std::vector<Position>{at(2, 8)}));
    // poll() returning 0 shows that no handler was queued, because an idle room without a session
    // sends nothing.
    EXPECT_EQ(io.poll(), 0u);  // nothing was sent
}
