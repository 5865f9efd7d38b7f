/*
 * Exercises JitterBuffer and JitterLogger through push and pop alone. Frames are built with
 * Stream, whose payloads encode each frame's time point and an id, so describe can turn any pop
 * outcome back into a frame index ("packet 3", "lost next 2", "silence"); tests compare those
 * strings. A randomized test drives four seeded scenarios and checks counter identities after
 * every push and pop. Logger tests replay push and pop patterns against a temporary directory and
 * check the JSON lines written, or check that file errors leave playback unchanged.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "audio/jitter.hpp"

using namespace vorn;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// Time-point step between consecutive frames; every multiple of it from a stream's tp0 lies on the
// grid the buffer accepts.
constexpr uint32_t F = kTimePointsPerBlock;

// Payloads carry the frame's time point and an id, so that what comes out can be
// traced back to what went in.
std::vector<uint8_t> make_payload(uint32_t time_point, uint32_t id) {
    // Eight little-endian bytes: 0..3 hold the time point and 4..7 the id; for time point
    // 0x01020304, byte 0 is 0x04.
    std::vector<uint8_t> p(8);
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(time_point >> (8 * i));
        p[4 + i] = static_cast<uint8_t>(id >> (8 * i));
    }
    return p;
}

uint32_t read_u32(const std::vector<uint8_t>& p, size_t at) {
    uint32_t v = 0;
    // p.at throws std::out_of_range if fewer than at + 4 bytes exist, so a payload not built by
    // make_payload fails loudly.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p.at(at + i)) << (8 * i);
    return v;
}
uint32_t payload_time_point(const std::vector<uint8_t>& p) { return read_u32(p, 0); }
uint32_t payload_id(const std::vector<uint8_t>& p) { return read_u32(p, 4); }

// One sender: frame k has time point tp0 + k * F and sequence number seq0 + k.
struct Stream {
    // Stream{x} sets only tp0, leaving seq0 at 5000.
    uint32_t tp0 = 1'000'000;
    uint32_t seq0 = 5000;

    // The arithmetic wraps modulo 2^32, so negative k gives time points before tp0: k = -2 gives
    // tp0 - 2F.
    uint32_t tp(int64_t k) const { return tp0 + static_cast<uint32_t>(k) * F; }
    JitterEntry frame(int64_t k, bool end_of_spurt = false) const {
        JitterEntry e;
        e.time_point = tp(k);
        // Sequence numbers advance with k, so a skipped frame also shows up as a sequence gap.
        e.sequence_number = seq0 + static_cast<uint32_t>(k);
        // The payload id is the sequence number, so each frame's payload is distinct.
        e.payload = make_payload(e.time_point, e.sequence_number);
        e.is_end_of_spurt = end_of_spurt;
        return e;
    }
    // Subtracting as unsigned and then casting to signed keeps indices right across the 2^32 wrap:
    // with tp0 = 0xFFFFFFFF, time point F - 1 differs by F and gives index 1.
    int64_t index(uint32_t time_point) const { return static_cast<int32_t>(time_point - tp0) / static_cast<int32_t>(F); }

    // "packet 3", "packet 3 fec", "silence", "lost", "lost next 4" (frame indices).
    std::string describe(const JitterOutcome& o) const {
        // A played packet reports its frame, with " fec" appended when decode_fec_first is set.
        if (auto* p = std::get_if<jitter::Packet>(&o)) {
            return "packet " + std::to_string(index(payload_time_point(p->payload))) + (p->decode_fec_first ? " fec" : "");
        }
        if (auto* l = std::get_if<jitter::Lost>(&o)) {
            // l->next holds the following frame's payload when it is queued; GapWhileTalkingIsLost
            // relies on it for FEC recovery.
            return l->next ? "lost next " + std::to_string(index(payload_time_point(*l->next))) : "lost";
        }
        // Any other alternative is reported as silence.
        return "silence";
    }
};

Strings pop_n(JitterBuffer& jb, int n, const Stream& s) {
    Strings out;
    for (int i = 0; i < n; ++i) out.push_back(s.describe(jb.pop()));
    return out;
}

void push_frames(JitterBuffer& jb, const Stream& s, int64_t first, int64_t last) {
    for (int64_t k = first; k <= last; ++k) jb.push(s.frame(k));
}

// A buffer that has played frame 0 of `s` and is talking.
JitterBuffer playing(const Stream& s) {
    // A fresh buffer anchors two frames before the first packet, so one silence pop precedes it.
    JitterBuffer jb;
    jb.push(s.frame(0));
    EXPECT_EQ(pop_n(jb, 2, s), (Strings{"silence", "packet 0"}));
    return jb;
}

}  // namespace

TEST(JitterBuffer, FirstPacketPlaysOnSecondPop) {
    // The start values include 0, 2^31 and 2^32 - 1, so base = tp0 - 2F wraps below zero for some
    // of them.
    for (uint32_t tp0 : {1'000'000u, 0u, 1800u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(tp0);
        Stream s{tp0};
        JitterBuffer jb;
        EXPECT_FALSE(jb.is_talking());
        jb.push(s.frame(0));
        // The first push puts base two frames before the packet and creates two slots.
        EXPECT_EQ(jb.base(), tp0 - 2 * F);
        EXPECT_EQ(jb.slot_count(), 2u);
        EXPECT_EQ(pop_n(jb, 2, s), (Strings{"silence", "packet 0"}));
        // After the packet plays, base equals its time point: base tracks the slot last popped.
        EXPECT_EQ(jb.base(), tp0);
        EXPECT_TRUE(jb.is_talking());
        EXPECT_EQ(jb.last_sequence(), s.seq0);
        const JitterCounters& c = jb.counters();
        EXPECT_EQ(c.packets_seen, 1u);
        EXPECT_EQ(c.packets_processed, 1u);
        EXPECT_EQ(c.audio_voice, 1u);
        // The leading silence pop is the one audio_silence counts.
        EXPECT_EQ(c.audio_silence, 1u);
        EXPECT_EQ(c.rewinds, 0u);
    }
}

TEST(JitterBuffer, PacketPayloadIsHandedOutAsPushed) {
    Stream s;
    JitterBuffer jb;
    JitterEntry e = s.frame(0);
    // A 6-byte payload unlike make_payload's shows the bytes come back exactly as pushed.
    e.payload = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    jb.push(e);
    // This pop consumes the leading silence slot.
    jb.pop();
    JitterOutcome o = jb.pop();
    ASSERT_TRUE(std::holds_alternative<jitter::Packet>(o));
    EXPECT_EQ(std::get<jitter::Packet>(o).payload, e.payload);
    EXPECT_FALSE(std::get<jitter::Packet>(o).decode_fec_first);
}

TEST(JitterBuffer, GapWhileTalkingIsLost) {
    Stream s;
    JitterBuffer jb;
    jb.push(s.frame(0));
    jb.push(s.frame(2));
    // The missing frame 1 can be rebuilt from frame 2's FEC data; frame 3 has nothing after it.
    EXPECT_EQ(pop_n(jb, 5, s), (Strings{"silence", "packet 0", "lost next 2", "packet 2", "lost"}));
    const JitterCounters& c = jb.counters();
    // Both lost pops count, but only the one with a following packet counts as FEC-recoverable;
    // packets_lost counts the single sequence gap from 5000 to 5002.
    EXPECT_EQ(c.audio_lost, 2u);
    EXPECT_EQ(c.audio_lost_fec, 1u);
    EXPECT_EQ(c.packets_lost, 1u);
    EXPECT_TRUE(jb.is_talking());
}

TEST(JitterBuffer, TalkingBridgesGapsFor200Ms) {
    Stream s;
    JitterBuffer jb = playing(s);
    // After frame 0, ten lost pops (the 200 ms of the test name) keep talking; after that the
    // buffer reports silence.
    Strings expected(10, "lost");
    expected.push_back("silence");
    expected.push_back("silence");
    EXPECT_EQ(pop_n(jb, 12, s), expected);
    EXPECT_FALSE(jb.is_talking());
}

TEST(JitterBuffer, EndOfSpurtTurnsGapsIntoSilence) {
    Stream s;
    JitterBuffer jb;
    jb.push(s.frame(0));
    // End of spurt on frame 1 ends talking once that frame has played.
    jb.push(s.frame(1, /*end_of_spurt=*/true));
    jb.push(s.frame(3));
    EXPECT_EQ(pop_n(jb, 2, s), (Strings{"silence", "packet 0"}));
    EXPECT_TRUE(jb.is_talking());
    EXPECT_EQ(pop_n(jb, 1, s), (Strings{"packet 1"}));
    EXPECT_FALSE(jb.is_talking());
    // The gap at frame 2 is silence even though frame 3 is waiting; frame 3 starts talking again.
    EXPECT_EQ(pop_n(jb, 3, s), (Strings{"silence", "packet 3", "lost"}));
    // Only the pop after frame 3 is lost, and since nothing is queued after it there is no FEC.
    EXPECT_EQ(jb.counters().audio_lost, 1u);
    EXPECT_EQ(jb.counters().audio_lost_fec, 0u);
}

TEST(JitterBuffer, ReanchorsOnlyAfter200MsOfSilence) {
    struct Case {
        int empty_pops;
        bool reanchors;
    };
    // Nine empty pops still leave the buffer talking and ten end it; only a push into a buffer
    // that has stopped talking re-anchors.
    for (const Case& c : {Case{9, false}, Case{10, true}, Case{50, true}}) {
        SCOPED_TRACE(c.empty_pops);
        Stream s;
        JitterBuffer jb = playing(s);
        pop_n(jb, c.empty_pops, s);
        const uint32_t base_before = jb.base();
        // Each empty pop advances base by one frame, so after n pops base sits at frame n.
        EXPECT_EQ(base_before, s.tp(c.empty_pops));
        jb.push(s.frame(60));
        if (c.reanchors) {
            EXPECT_EQ(jb.base(), s.tp(58));
            EXPECT_EQ(jb.slot_count(), 2u);
            EXPECT_EQ(pop_n(jb, 2, s), (Strings{"silence", "packet 60"}));
        } else {
            EXPECT_EQ(jb.base(), base_before);
            // Without re-anchoring the queue stretches from base to frame 60, one slot per frame:
            // 60 - 9 = 51 slots.
            EXPECT_EQ(jb.slot_count(), static_cast<size_t>(60 - c.empty_pops));
        }
        // Neither path counts frame 60 as too early, since it is within the window either way.
        EXPECT_EQ(jb.counters().packets_too_early, 0u);
    }
}

TEST(JitterBuffer, ReanchoringForgetsWhatWasPlayed) {
    // A new talk spurt may start before the old one's last frame (a new sender stream):
    // after re-anchoring, earlier time points are rewound into, not rejected as too late.
    Stream s;
    JitterBuffer jb = playing(s);
    jb.push(s.frame(1));
    // Frame 1 plays, then ten lost pops end the spurt, so the next push re-anchors.
    pop_n(jb, 11, s);
    jb.push(s.frame(-5));  // re-anchors: base at frame -7
    // Frame -7 is at the new base but nothing of the new spurt has played, so it counts as one
    // rewind rather than too late.
    jb.push(s.frame(-7));
    EXPECT_EQ(jb.counters().packets_too_late, 0u);
    EXPECT_EQ(jb.counters().rewinds, 1u);
    EXPECT_EQ(pop_n(jb, 3, s), (Strings{"packet -7", "lost next -5", "packet -5"}));
}

TEST(JitterBuffer, TimePointsOffTheFrameGridAreInvalid) {
    // Half a frame, one unit either side of the grid and the int32 extremes all leave the time
    // point off the grid; each must count as invalid and leave the queue exactly as frame 0 alone
    // left it.
    for (int64_t offset : {900ll, 1ll, -1ll, 1799ll, 1801ll, -900ll, -3599ll, 0x7FFFFFFFll, -0x80000000ll}) {
        SCOPED_TRACE(offset);
        Stream s;
        JitterBuffer jb;
        jb.push(s.frame(0));
        JitterEntry bad = s.frame(0);
        bad.time_point = s.tp(0) + static_cast<uint32_t>(offset);
        jb.push(bad);
        EXPECT_EQ(jb.counters().packets_seen, 2u);
        EXPECT_EQ(jb.counters().packets_invalid, 1u);
        EXPECT_EQ(jb.slot_count(), 2u);
        EXPECT_EQ(jb.base(), s.tp(-2));
        EXPECT_EQ(pop_n(jb, 3, s), (Strings{"silence", "packet 0", "lost"}));
    }
}

TEST(JitterBuffer, RepeatedPacketsPlayOnce) {
    Stream s;
    JitterBuffer jb;
    jb.push(s.frame(0));
    jb.push(s.frame(1));
    jb.push(s.frame(1));
    jb.push(s.frame(0));
    // The second copies of frames 1 and 0 count as repeated, and each frame plays once, so
    // packets_processed is 2.
    EXPECT_EQ(jb.counters().packets_repeated, 2u);
    EXPECT_EQ(pop_n(jb, 4, s), (Strings{"silence", "packet 0", "packet 1", "lost"}));
    EXPECT_EQ(jb.counters().packets_processed, 2u);
}

TEST(JitterBuffer, AlreadyPlayedPacketsAreTooLate) {
    // k = 0 is the frame already played and the negatives lie before it; all count as too late,
    // with no rewind.
    for (int64_t k : {0, -1, -2, -50}) {
        SCOPED_TRACE(k);
        Stream s;
        JitterBuffer jb = playing(s);
        jb.push(s.frame(k));
        EXPECT_EQ(jb.counters().packets_too_late, 1u);
        EXPECT_EQ(jb.counters().rewinds, 0u);
        // The played slot is gone and the rejected packet adds none, so no slots remain.
        EXPECT_EQ(jb.slot_count(), 0u);
        EXPECT_EQ(jb.base(), s.tp(0));
        EXPECT_EQ(pop_n(jb, 1, s), (Strings{"lost"}));
    }
}

TEST(JitterBuffer, LatePacketsRewindTheBase) {
    {
        // Before anything was played, earlier frames extend the queue backwards.
        Stream s;
        JitterBuffer jb;
        jb.push(s.frame(2));  // base at frame 0
        jb.push(s.frame(1));
        jb.push(s.frame(0));
        jb.push(s.frame(-1));
        // Frame 1 fits an anchoring slot, while frames 0 and -1 lie at or before base; each moves
        // base back one frame, giving two rewinds and base at frame -2.
        EXPECT_EQ(jb.counters().rewinds, 2u);
        EXPECT_EQ(jb.base(), s.tp(-2));
        EXPECT_EQ(jb.slot_count(), 4u);
        EXPECT_EQ(pop_n(jb, 4, s), (Strings{"packet -1", "packet 0", "packet 1", "packet 2"}));
    }
    {
        // A frame concealed already but newer than the last played one is still played.
        Stream s;
        JitterBuffer jb = playing(s);
        // These pops conceal frames 1 and 2. Frame 1 is still newer than the played frame 0, so it
        // rewinds base back to frame 0 and plays next.
        EXPECT_EQ(pop_n(jb, 2, s), (Strings{"lost", "lost"}));
        jb.push(s.frame(1));
        EXPECT_EQ(jb.counters().rewinds, 1u);
        EXPECT_EQ(jb.base(), s.tp(0));
        EXPECT_EQ(pop_n(jb, 2, s), (Strings{"packet 1", "lost"}));
    }
    {
        // Rewinding may not grow the queue beyond 100 slots.
        Stream s;
        JitterBuffer jb;
        jb.push(s.frame(200));  // base at frame 198, 2 slots
        // Going back from base 198 to frame 100 would need slots 100..200, which is 101 of them,
        // so frame 100 is rejected; frames 101..200 make exactly 100.
        jb.push(s.frame(100));  // would need 101 slots
        EXPECT_EQ(jb.counters().packets_too_late, 1u);
        jb.push(s.frame(101));  // needs exactly 100
        EXPECT_EQ(jb.counters().packets_too_late, 1u);
        EXPECT_EQ(jb.counters().rewinds, 1u);
        EXPECT_EQ(jb.base(), s.tp(100));
        EXPECT_EQ(jb.slot_count(), 100u);
    }
}

TEST(JitterBuffer, FarAheadPacketDropsOldSlots) {
    {
        // 60 queued packets, then one 150 frames ahead of base: the oldest 50 slots go
        // (the leading gap and 49 packets).
        Stream s;
        JitterBuffer jb;
        push_frames(jb, s, 0, 59);  // base at frame -2, slots -1..59
        // Frame 148 is 150 frames past base -2, so 50 slots must go to stay within 100.
        jb.push(s.frame(148));
        const JitterCounters& c = jb.counters();
        EXPECT_EQ(c.packets_too_early, 1u);
        EXPECT_EQ(c.packets_dropped, 49u);
        EXPECT_EQ(jb.base(), s.tp(48));
        // Slots 49..148 fill the 100-slot limit exactly.
        EXPECT_EQ(jb.slot_count(), 100u);
        // The queue is long: frame 49 is discarded unplayed to catch up.
        EXPECT_EQ(pop_n(jb, 2, s), (Strings{"packet 50 fec", "packet 51"}));
    }
    {
        // Gaps left at the front after dropping go too, without counting as dropped packets.
        Stream s;
        JitterBuffer jb;
        jb.push(s.frame(0));
        jb.push(s.frame(60));
        jb.push(s.frame(148));
        EXPECT_EQ(jb.counters().packets_dropped, 1u);
        EXPECT_EQ(jb.counters().packets_too_early, 1u);
        // Cutting back to 100 slots leaves base at frame 48, with empty slots 49..58 ahead of it.
        // Those are removed as well, so base lands at 59, just before frame 60, and frames 60..148
        // take 89 slots.
        EXPECT_EQ(jb.base(), s.tp(59));
        EXPECT_EQ(jb.slot_count(), 89u);
    }
}

TEST(JitterBuffer, PacketBeyondReachStartsOver) {
    // While talking (no re-anchoring yet) a packet thousands of frames ahead, as from a
    // restarted sender, would leave the queue far beyond its window; it starts over instead.
    for (int64_t ahead : {101ll, 5000ll, 1'193'046ll}) {
        SCOPED_TRACE(ahead);
        Stream s;
        JitterBuffer jb = playing(s);
        jb.push(s.frame(ahead));
        EXPECT_EQ(jb.counters().packets_too_early, 1u);
        EXPECT_EQ(jb.counters().packets_dropped, 0u);
        // The buffer restarts as on a first push: base two frames before the packet and two slots.
        // It is still talking, so the gap frame pops as lost, with the packet as its next.
        EXPECT_EQ(jb.base(), s.tp(ahead - 2));
        EXPECT_EQ(jb.slot_count(), 2u);
        const std::string k = std::to_string(ahead);
        EXPECT_EQ(pop_n(jb, 2, s), (Strings{"lost next " + k, "packet " + k}));
    }
}

TEST(JitterBuffer, PiledUpPacketsAccelerateAtMostEvery100Ms) {
    Stream s;
    JitterBuffer jb = playing(s);
    // Frames 1..8 all queue up behind the played frame 0.
    push_frames(jb, s, 1, 8);
    // 8 queued with a target of 2: frame 1 is discarded and frame 2 rebuilt from FEC first.
    EXPECT_EQ(pop_n(jb, 3, s), (Strings{"packet 2 fec", "packet 3", "packet 4"}));
    EXPECT_EQ(jb.counters().audio_voice_accelerated, 1u);

    // Two packets arrive per pop: the queue stays long, one frame goes every fifth pop.
    int64_t next = 9;
    int64_t last_played = 4;
    std::vector<int> accelerated_at;
    for (int i = 0; i < 40; ++i) {
        jb.push(s.frame(next++));
        jb.push(s.frame(next++));
        JitterOutcome o = jb.pop();
        ASSERT_TRUE(std::holds_alternative<jitter::Packet>(o));
        const auto& p = std::get<jitter::Packet>(o);
        const int64_t k = s.index(payload_time_point(p.payload));
        // An accelerated pop skips one frame, so the played index jumps by two; otherwise it
        // advances by one.
        EXPECT_EQ(k - last_played, p.decode_fec_first ? 2 : 1);
        last_played = k;
        if (p.decode_fec_first) accelerated_at.push_back(i);
    }
    ASSERT_GE(accelerated_at.size(), 2u);
    EXPECT_LE(accelerated_at.front(), 5);  // 100 ms after the first one
    for (size_t i = 1; i < accelerated_at.size(); ++i) EXPECT_EQ(accelerated_at[i] - accelerated_at[i - 1], 5);
    // One acceleration from the opening pops, plus one for each recorded in the loop.
    EXPECT_EQ(jb.counters().audio_voice_accelerated, 1 + accelerated_at.size());
    // Skipped frames show up as sequence gaps.
    EXPECT_EQ(jb.counters().packets_lost, 1 + accelerated_at.size());
}

TEST(JitterBuffer, QueuedGapsAreSkippedWhenTheQueueIsLong) {
    Stream s;
    JitterBuffer jb = playing(s);
    // Frames 1 and 2 are missing; 3..7 queued (7 slots, target 2).
    push_frames(jb, s, 3, 7);
    // With seven slots against a target of two, one of the two empty slots is dropped without a
    // pop, so the first pop already reports frame 2 lost; this counts as silence acceleration, not
    // voice.
    EXPECT_EQ(pop_n(jb, 2, s), (Strings{"lost next 3", "packet 3"}));
    EXPECT_EQ(jb.counters().audio_silence_accelerated, 1u);
    EXPECT_EQ(jb.counters().audio_voice_accelerated, 0u);
}

TEST(JitterBuffer, SequenceGapsCountAcrossWrapAround) {
    struct Case {
        uint32_t first, second, lost;
    };
    // Each row gives the first and second sequence numbers and the gap to count. lost = second -
    // first - 1 in 32-bit wrapping arithmetic, and only when the difference is positive as a
    // signed value. {0xFFFFFFFE, 1}: the difference is 3, so 2 are lost. {10, 5} and {5,
    // 0x80000005}: the signed difference is negative, so 0 are lost.
    const Case cases[] = {
        {0xFFFFFFFF, 0, 0},          {0xFFFFFFFE, 1, 2},          {0x7FFFFFFF, 0x80000000, 0},
        {0x7FFFFFFE, 0x80000001, 2}, {10, 13, 2},                 {10, 10, 0},
        {10, 5, 0},                  {0, 0x7FFFFFFF, 0x7FFFFFFE}, {5, 0x80000005, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " -> " + std::to_string(c.second));
        Stream s;
        JitterBuffer jb;
        JitterEntry a = s.frame(0), b = s.frame(1);
        a.sequence_number = c.first;
        b.sequence_number = c.second;
        jb.push(a);
        jb.push(b);
        // The three pops are silence, packet a and packet b.
        pop_n(jb, 3, s);
        EXPECT_EQ(jb.counters().packets_lost, c.lost);
        // last_sequence follows the last played packet even when the number went backwards.
        EXPECT_EQ(jb.last_sequence(), c.second);
    }
}

TEST(JitterBuffer, TimePointsWrapAround) {
    // Streams crossing 2^32 (unsigned wrap) and 2^31 (signed wrap) between frames 4 and 5.
    for (uint32_t tp0 : {0u - 5 * F, 0x80000000u - 5 * F, 0u - 5 * F + 77}) {
        SCOPED_TRACE(tp0);
        Stream s{tp0};
        JitterBuffer jb;
        // Frame 1 anchors base at frame -1, so frame 0 fills a slot without a rewind and no
        // silence precedes it.
        jb.push(s.frame(1));
        jb.push(s.frame(0));
        EXPECT_EQ(pop_n(jb, 2, s), (Strings{"packet 0", "packet 1"}));
        push_frames(jb, s, 2, 4);
        jb.push(s.frame(6));
        EXPECT_EQ(pop_n(jb, 4, s), (Strings{"packet 2", "packet 3", "packet 4", "lost next 6"}));
        // Frame 5 arrives after being concealed: rewound and played.
        jb.push(s.frame(5));
        EXPECT_EQ(jb.counters().rewinds, 1u);
        jb.push(s.frame(4));  // played already
        EXPECT_EQ(jb.counters().packets_too_late, 1u);
        EXPECT_EQ(pop_n(jb, 3, s), (Strings{"packet 5", "packet 6", "lost"}));
        // None of the wrapped time points counts as off the grid.
        EXPECT_EQ(jb.counters().packets_invalid, 0u);
    }
}

TEST(JitterBuffer, TargetDelayFollowsRoundTripHint) {
    struct Case {
        std::chrono::nanoseconds rtt;
        int64_t target;
        uint32_t anchor_frames;  // how far before the first packet base is put
    };
    // Going by the rows, target is two frames plus one per full 10 s of round trip, never below
    // two: 9990 ms still gives 2, 10 s gives 3 and 1000 s gives 102. The anchor distance follows
    // target but is capped at 100 frames.
    const Case cases[] = {
        {100ms, 2, 2},
        {0ns, 2, 2},
        {-5s, 2, 2},
        {9990ms, 2, 2},
        {10s, 3, 3},
        {60s, 8, 8},
        {1000s, 102, 100},  // never anchored outside the window
        {std::chrono::nanoseconds::max(), (2147483647ll + 3600) / 1800, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtt.count());
        Stream s;
        JitterBuffer jb;
        JitterEntry e = s.frame(0);
        e.full_rtt_hint = c.rtt;
        jb.push(std::move(e));
        EXPECT_EQ(jb.target(), c.target);
        EXPECT_EQ(jb.base(), s.tp(0) - c.anchor_frames * F);
        EXPECT_EQ(jb.counters().packets_too_early, 0u);
        // anchor_frames - 1 silence pops come before the packet.
        for (uint32_t i = 1; i < c.anchor_frames; ++i) ASSERT_EQ(s.describe(jb.pop()), "silence");
        EXPECT_EQ(s.describe(jb.pop()), "packet 0");
    }
}

TEST(JitterBuffer, DumpListsCountersInOrder) {
    Stream s;
    JitterBuffer jb;
    jb.push(s.frame(0));
    jb.push(s.frame(0));
    // The duplicate frame 0 counts as repeated, and frame 2 leaves frame 1 as a sequence gap,
    // which pops as lost with FEC next.
    jb.push(s.frame(2));
    JitterEntry bad = s.frame(3);
    bad.time_point += 5;
    // Shifted by 5 units, frame 3 is off the grid and counts as invalid.
    jb.push(bad);
    pop_n(jb, 4, s);
    // ordered_json keeps insertion order, so the key list checks the order in which dump_counters
    // writes the counters.
    const nlohmann::ordered_json d = jb.dump_counters();
    Strings keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Strings{"packets_seen", "packets_invalid", "packets_too_late", "packets_too_early",
                             "packets_repeated", "packets_dropped", "packets_processed", "packets_lost", "rewinds",
                             "audio_voice", "audio_voice_accelerated", "audio_silence", "audio_silence_accelerated",
                             "audio_lost", "audio_lost_fec"}));
    EXPECT_EQ(d.dump(),
              R"({"packets_seen":4,"packets_invalid":1,"packets_too_late":0,"packets_too_early":0,)"
              R"("packets_repeated":1,"packets_dropped":0,"packets_processed":2,"packets_lost":1,"rewinds":0,)"
              R"("audio_voice":2,"audio_voice_accelerated":0,"audio_silence":1,"audio_silence_accelerated":0,)"
              R"("audio_lost":1,"audio_lost_fec":1})");
}

// Random traffic: talk spurts and pauses, loss, duplicates, reordering, stalls, clock
// drift, invalid time points and restarted senders, across both wrap points of the
// time line. Checks the bookkeeping after every step.
TEST(JitterBuffer, RandomTrafficKeepsCountersConsistent) {
    struct Scenario {
        uint32_t tp0, seq0, seed;
    };
    // In the first two scenarios a time-point wrap falls 3000 steps in (tp advances every step,
    // paused or not) and a sequence wrap falls 4096 frames in; the 123 keeps the grid off zero.
    const Scenario scenarios[] = {
        {0u - 3000 * F + 123, 0xFFFFF000u, 1},
        {0x80000000u - 3000 * F, 0x7FFFF000u, 2},
        {42, 0, 3},
        {0xDEADBEEF, 77, 4},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.seed);
        std::mt19937 rng(sc.seed);
        auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
        auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

        // A packet in transit, with the step at which it is delivered.
        struct InFlight {
            int due;
            JitterEntry entry;
        };
        std::vector<InFlight> network;
        JitterBuffer jb;
        uint32_t tp = sc.tp0, seq = sc.seq0, next_id = 1;
        // A stall_until of -1 means no stall is in progress.
        int spurt_left = uniform(5, 100), pause_left = 0, stall_until = -1;
        uint64_t pushes = 0, pops = 0, voice_accelerations = 0;
        // Ids of every played packet, so a packet played twice is caught.
        std::set<uint32_t> played_ids;

        // Invariants checked after every push and every pop.
        auto check = [&] {
            const JitterCounters& c = jb.counters();
            ASSERT_LE(jb.slot_count(), 100u);
            ASSERT_EQ(c.packets_seen, pushes);
            // Each voice pop plays exactly one processed packet.
            ASSERT_EQ(c.audio_voice, c.packets_processed);
            // Each pop has exactly one of the three outcomes.
            ASSERT_EQ(uint64_t{c.audio_voice} + c.audio_silence + c.audio_lost, pops);
            ASSERT_LE(c.audio_lost_fec, c.audio_lost);
            // Stored means seen minus what was rejected on arrival. Gone means played, dropped, or
            // skipped by voice acceleration. What remains stored cannot exceed the slots.
            const uint64_t stored = uint64_t{c.packets_seen} - c.packets_invalid - c.packets_too_late - c.packets_repeated;
            const uint64_t gone = uint64_t{c.packets_processed} + c.packets_dropped + c.audio_voice_accelerated;
            ASSERT_LE(gone, stored);
            ASSERT_LE(stored - gone, jb.slot_count());
        };

        for (int step = 0; step < 20000; ++step) {
            // The sender: one frame per step while talking.
            if (step > 5000 && chance(0.0005)) {  // a restarted sender (after both wrap points)
                tp = static_cast<uint32_t>(rng());
                seq = static_cast<uint32_t>(rng());
            }
            if (pause_left > 0) {
                --pause_left;
            } else {
                JitterEntry e;
                e.time_point = tp;
                e.sequence_number = seq++;
                e.ssrc_id = 0;
                // The decrement runs for every frame sent. When it reaches zero, that frame ends
                // the spurt and a new spurt length and pause are drawn: half the pauses are 0..8
                // steps, half 9..40.
                e.is_end_of_spurt = --spurt_left == 0;
                if (e.is_end_of_spurt) {
                    spurt_left = uniform(5, 100);
                    pause_left = chance(0.5) ? uniform(0, 8) : uniform(9, 40);
                }
                if (chance(0.003)) e.time_point += static_cast<uint32_t>(uniform(1, F - 1));  // off the grid
                if (chance(0.002)) e.time_point -= static_cast<uint32_t>(uniform(1, 200)) * F;  // far behind
                if (chance(0.002)) e.time_point += static_cast<uint32_t>(uniform(80, 300)) * F;  // far ahead
                // The payload records the time point actually sent, altered ones included, so a
                // played packet must sit exactly at base.
                e.payload = make_payload(e.time_point, next_id++);
                if (!chance(0.05)) {  // not lost
                    // Delays of 0..4 steps reorder packets in transit.
                    const int due = step + uniform(0, 4);
                    if (chance(0.05)) network.push_back({due + uniform(0, 3), e});  // duplicate
                    network.push_back({due, std::move(e)});
                }
            }
            // tp advances during pauses too, so a spurt after a pause resumes further along the
            // grid.
            tp += F;
            if (chance(0.003)) stall_until = step + uniform(2, 6);

            // The network delivers what is due (everything piles up during a stall).
            if (step >= stall_until) {
                // stable_sort keeps send order among packets due in the same step; during a stall
                // nothing is delivered, so packets pile up.
                std::stable_sort(network.begin(), network.end(),
                                 [](const InFlight& a, const InFlight& b) { return a.due < b.due; });
                size_t n = 0;
                while (n < network.size() && network[n].due <= step) {
                    jb.push(std::move(network[n].entry));
                    ++pushes;
                    ++n;
                    ASSERT_NO_FATAL_FAILURE(check());
                }
                network.erase(network.begin(), network.begin() + static_cast<std::ptrdiff_t>(n));
            }

            // The receiver: one pop per step, with some clock drift.
            const int n_pops = chance(0.02) ? 0 : chance(0.02) ? 2 : 1;
            for (int i = 0; i < n_pops; ++i) {
                const bool was_talking = jb.is_talking();
                const uint32_t accelerated_before = jb.counters().audio_voice_accelerated;
                JitterOutcome o = jb.pop();
                ++pops;
                // Voice acceleration is visible only as a change in the counter.
                const bool accelerated = jb.counters().audio_voice_accelerated != accelerated_before;
                voice_accelerations += accelerated;
                if (auto* p = std::get_if<jitter::Packet>(&o)) {
                    // A played packet sits at the base the pop just moved to.
                    ASSERT_EQ(payload_time_point(p->payload), jb.base());
                    ASSERT_EQ(p->decode_fec_first, accelerated);
                    ASSERT_TRUE(played_ids.insert(payload_id(p->payload)).second) << "played twice";
                } else if (auto* l = std::get_if<jitter::Lost>(&o)) {
                    // Lost is only reported while talking, both before and after the pop.
                    ASSERT_TRUE(was_talking);
                    ASSERT_TRUE(jb.is_talking());
                    if (l->next) {
                        // The next payload is the frame one step past base.
                        ASSERT_EQ(payload_time_point(*l->next), jb.base() + F);
                    }
                } else {
                    // Silence is only reported once talking has stopped.
                    ASSERT_FALSE(jb.is_talking());
                }
                ASSERT_NO_FATAL_FAILURE(check());
            }
        }

        // Drain: with nothing more arriving every stored packet is accounted for.
        for (int i = 0; i < 120; ++i) {
            // 120 pops, more than the 100 slots the queue can hold, are enough to empty it.
            jb.pop();
            ++pops;
        }
        ASSERT_NO_FATAL_FAILURE(check());
        const JitterCounters& c = jb.counters();
        EXPECT_EQ(jb.slot_count(), 0u);
        // Once the queue is empty, every packet seen has ended in exactly one of these outcomes.
        EXPECT_EQ(uint64_t{c.packets_seen},
                  uint64_t{c.packets_invalid} + c.packets_too_late + c.packets_repeated + c.packets_processed +
                      c.packets_dropped + c.audio_voice_accelerated);
        EXPECT_EQ(c.audio_voice_accelerated, voice_accelerations);
        // Every kind of event happened, or the traffic above is not testing much.
        for (uint32_t n : {c.packets_invalid, c.packets_too_late, c.packets_too_early, c.packets_repeated,
                           c.packets_dropped, c.packets_lost, c.rewinds, c.audio_voice_accelerated,
                           c.audio_silence_accelerated, c.audio_lost, c.audio_lost_fec}) {
            // On failure, the full counter dump is printed to show what the traffic lacked.
            EXPECT_GT(n, 0u) << jb.dump_counters().dump();
        }
    }
}

// ---------------------------------------------------------------------------------------

namespace {

// A fresh directory made by mkdtemp, removed with its contents on destruction; the error_code
// overload keeps cleanup failures from throwing in the destructor.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorn_jitter_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why it is given tmpl.data().
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

Strings read_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    Strings lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keys in stored order, so tests can check the field order.
Strings keys_of(const nlohmann::ordered_json& j) {
    Strings keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// A fixed mix of pushes and pops; returns the outcomes.
Strings scripted_run(JitterBuffer& jb, const Stream& s) {
    // Pushes a repeat, a gap with FEC next, a long queue and a second repeat of frame 4, so
    // logging runs through several paths.
    Strings out;
    jb.push(s.frame(0));
    jb.push(s.frame(2));
    jb.push(s.frame(2));
    for (int i = 0; i < 3; ++i) out.push_back(s.describe(jb.pop()));
    push_frames(jb, s, 3, 12);
    jb.push(s.frame(4));
    for (int i = 0; i < 16; ++i) out.push_back(s.describe(jb.pop()));
    return out;
}

}  // namespace

TEST(JitterLogger, WritesOneLinePerPop) {
    TempDir dir;
    Stream s;
    JitterBuffer jb;
    // The logger is set before the first push, so every push and pop is recorded.
    jb.set_logger(JitterLogger(dir.path));

    JitterEntry first = s.frame(0);
    first.ssrc_id = 77;
    first.payload = {0, 1, 255};
    // 1500 ms must be logged as 1 s plus 500000000 ns.
    first.full_rtt_hint = 1500ms;
    first.qos = std::vector<double>{1.5, 2.25};
    JitterEntry second = s.frame(1, /*end_of_spurt=*/true);
    second.ssrc_id = 77;

    // Bounds the "time" field of each line.
    const double before = unix_time_now();
    jb.push(first);
    jb.pop();
    std::vector<uint32_t> bases{jb.base()};
    jb.pop();
    bases.push_back(jb.base());
    jb.push(second);
    // The same entry pushed twice is logged twice, as identical items.
    jb.push(second);
    jb.pop();
    bases.push_back(jb.base());
    const double after = unix_time_now();

    ASSERT_TRUE(jb.logger().has_value());
    const std::filesystem::path file = jb.logger()->file_path();
    EXPECT_EQ(file.parent_path(), dir.path);
    // The name is jitter_ followed by the pushed entries' ssrc_id (77) and at least ten digits.
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(jitter_77_\d{10,}\.json)")))
        << file.filename();
    size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.path)) files += f.is_regular_file();
    // A single file holds the whole run.
    EXPECT_EQ(files, 1u);

    const Strings lines = read_lines(file);
    ASSERT_EQ(lines.size(), 3u);
    // One line per pop, listing the pushes since the previous pop: one before the first pop, none
    // before the second, and the duplicated pair before the third.
    const size_t pushes_per_line[] = {1, 0, 2};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        const auto j = nlohmann::ordered_json::parse(lines[i]);
        EXPECT_EQ(keys_of(j), (Strings{"time", "timestamp", "pushes"}));
        ASSERT_TRUE(j["time"].is_number_float());
        EXPECT_GE(j["time"].get<double>(), before - 1);
        EXPECT_LE(j["time"].get<double>(), after + 1);
        // timestamp equals base as it stood after that pop.
        EXPECT_EQ(j["timestamp"], bases[i]);
        ASSERT_TRUE(j["pushes"].is_array());
        EXPECT_EQ(j["pushes"].size(), pushes_per_line[i]);
        for (const auto& e : j["pushes"]) {
            EXPECT_EQ(keys_of(e), (Strings{"ssrc_id", "sequence_number", "time_point", "payload", "is_end_of_spurt",
                                           "full_rtt_hint", "qos"}));
            EXPECT_EQ(keys_of(e["full_rtt_hint"]), (Strings{"secs", "nanos"}));
        }
    }
    const auto line0 = nlohmann::ordered_json::parse(lines[0]);
    EXPECT_EQ(line0["pushes"][0].dump(),
              R"({"ssrc_id":77,"sequence_number":5000,"time_point":1000000,"payload":[0,1,255],)"
              R"("is_end_of_spurt":false,"full_rtt_hint":{"secs":1,"nanos":500000000},"qos":[1.5,2.25]})");
    const auto pushed = nlohmann::ordered_json::parse(lines[2])["pushes"];
    EXPECT_EQ(pushed[0], pushed[1]);
    EXPECT_EQ(pushed[0]["sequence_number"], 5001);
    EXPECT_EQ(pushed[0]["is_end_of_spurt"], true);
    // The second entry had no RTT hint set, and it is logged as 0 s plus 100000000 ns.
    EXPECT_EQ(pushed[0]["full_rtt_hint"].dump(), R"({"secs":0,"nanos":100000000})");
    EXPECT_TRUE(pushed[0]["qos"].is_null());
    // The second entry keeps make_payload's 8 bytes.
    EXPECT_EQ(pushed[0]["payload"].size(), 8u);
}

TEST(JitterLogger, FileErrorsDoNotAffectPlayback) {
    TempDir dir;
    const std::filesystem::path not_a_dir = dir.path / "file";
    // A regular file standing where the logger expects a directory.
    std::ofstream(not_a_dir) << "x";

    Stream s;
    JitterBuffer plain;
    const Strings expected = scripted_run(plain, s);

    for (const std::filesystem::path& bad : {dir.path / "missing" / "deeper", not_a_dir}) {
        SCOPED_TRACE(bad.string());
        JitterBuffer jb;
        jb.set_logger(JitterLogger(bad));
        EXPECT_EQ(scripted_run(jb, s), expected);
        // Counters and base must match the run without a logger.
        EXPECT_EQ(jb.dump_counters(), plain.dump_counters());
        EXPECT_EQ(jb.base(), plain.base());
        ASSERT_TRUE(jb.logger().has_value());
        // No file could be opened, so file_path stays empty.
        EXPECT_TRUE(jb.logger()->file_path().empty());
    }
    // The logger must not create missing parent directories.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "missing"));
}

TEST(JitterLogger, DirectoryComesFromEnvironment) {
    ::unsetenv("VORN_JITTER_LOG");
    // Without the variable, from_env gives no logger.
    EXPECT_FALSE(JitterLogger::from_env().has_value());
    ::setenv("VORN_JITTER_LOG", "/tmp/some/dir", 1);
    const auto logger = JitterLogger::from_env();
    ::unsetenv("VORN_JITTER_LOG");
    ASSERT_TRUE(logger.has_value());
    EXPECT_EQ(logger->directory(), std::filesystem::path("/tmp/some/dir"));
    // Before any push, no file has been opened.
    EXPECT_TRUE(logger->file_path().empty());
}
