/*
 * Tests the encoder's talk-spurt, position-update and failure behaviour, and the decoder's
 * jitter-buffer counters. The fixture creates an encoder for peer 42 and inserts a scripted effect
 * at pipeline index 0. The effect's shared script marks each block silent or voiced. push_blocks
 * queues whole 960-sample blocks, and pop takes at most one datagram, checks its leading stream-id
 * byte and parses the rest back so tests can inspect it.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "audio/pipeline/decoder.hpp"
#include "audio/pipeline/encoder.hpp"

using namespace vorn;
using namespace std::chrono_literals;

namespace {

// Marks blocks silent or voiced from a script, the way a voice activity effect does.
class ScriptedSilence : public CustomEffect {
public:
    explicit ScriptedSilence(std::vector<bool>* silent) : silent_(silent) {}
    // Takes one script entry per present block, true meaning silent. An empty slot takes nothing,
    // and once the script runs out, later blocks count as voiced.
    void process(std::optional<Block>& slot) override {
        if (!slot) return;
        slot->flag = !silent_->empty() && silent_->front();
        if (!silent_->empty()) silent_->erase(silent_->begin());
    }
    nlohmann::json dump() const override { return {{"type", "scripted"}}; }

private:
    // Points at the fixture's script, which must outlive the effect and be filled before the
    // blocks it marks are processed.
    std::vector<bool>* silent_;
};

// present stays false when the pop failed or had nothing to send.
struct Popped {
    bool present = false;
    Datagram datagram;
    std::vector<uint8_t> bytes;
};

class EncoderTest : public ::testing::Test {
protected:
    // An interval of 0 makes positions go out when they change rather than on a timer, as the
    // position tests show.
    Encoder make(uint64_t interval_ms = 0, Encoder::Clock::time_point now = start) {
        EncoderConfig c;
        c.position_update_interval_ms = interval_ms;
        auto e = Encoder::create(c, 42, now);
        EXPECT_TRUE(e);
        auto& enc = *e;
        EXPECT_TRUE(enc.pipeline()->insert(0, Effect::custom(std::make_unique<ScriptedSilence>(&script))));
        return std::move(*e);
    }
    void push_blocks(Encoder& e, size_t n) {
        std::vector<float> samples(960 * n, 0.1f);
        ASSERT_TRUE(e.push(samples));
    }
    Popped pop(Encoder& e, Encoder::Clock::time_point now = start) {
        Popped p;
        // The result holds an optional byte count: a failure is an error, and an empty optional
        // means nothing to send.
        auto n = e.pop(out, now);
        EXPECT_TRUE(n) << n.error().to_string();
        if (!n || !n->has_value()) return p;
        p.present = true;
        p.bytes.assign(out.begin(), out.begin() + static_cast<long>(**n));
        // The stream id is 0 and is skipped before the header is parsed.
        EXPECT_EQ(p.bytes[0], 0);
        msgpack::Reader r(std::span<const uint8_t>(p.bytes).subspan(1));
        auto h = deserialize_datagram_header(r);
        EXPECT_TRUE(h);
        auto d = deserialize_datagram(r, *h);
        EXPECT_TRUE(d);
        p.datagram = *d;
        return p;
    }
    static bool is_audio(const Popped& p) { return std::holds_alternative<Datagram::Audio>(p.datagram.v); }
    static bool is_media_only(const Popped& p) { return std::holds_alternative<Datagram::MediaOnly>(p.datagram.v); }

    static inline const Encoder::Clock::time_point start{std::chrono::seconds(1000)};
    std::vector<bool> script;
    std::array<uint8_t, kEncoderOutputSize> out{};
};

}  // namespace

TEST_F(EncoderTest, TalkSpurtsAndSilence) {
    Encoder e = make();
    script = {true, true, false, false, true, true, false};
    push_blocks(e, script.size());
    // Each block advances the time point by 1800, so the voiced block at index 2 carries tp0 + 3 *
    // 1800 and the one at index 6 carries tp0 + 7 * 1800.
    const uint32_t tp0 = e.audio_encoder().time_point();

    // Leading silence is dropped; the first voiced block starts the spurt.
    Popped a = pop(e);
    ASSERT_TRUE(is_audio(a));
    auto& first = std::get<Datagram::Audio>(a.datagram.v).content;
    EXPECT_EQ(first.time_point, tp0 + 3 * 1800);
    EXPECT_FALSE(first.is_end_of_spurt);
    EXPECT_FALSE(e.is_silent());

    Popped b = pop(e);
    EXPECT_FALSE(std::get<Datagram::Audio>(b.datagram.v).content.is_end_of_spurt);
    // The first silent block after speech is sent, marked as the end of the spurt.
    Popped c = pop(e);
    auto& end = std::get<Datagram::Audio>(c.datagram.v).content;
    EXPECT_TRUE(end.is_end_of_spurt);
    EXPECT_TRUE(e.is_silent());
    // Only sent blocks take sequence numbers: the end-of-spurt block is the third sent, and the
    // dropped block at index 5 takes none, so the resumed one is first + 3.
    EXPECT_EQ(end.sequence_number, first.sequence_number + 2);
    // The next silent block is dropped; speech resumes.
    Popped d = pop(e);
    auto& again = std::get<Datagram::Audio>(d.datagram.v).content;
    EXPECT_EQ(again.time_point, tp0 + 7 * 1800);
    EXPECT_EQ(again.sequence_number, first.sequence_number + 3);
    EXPECT_FALSE(pop(e).present);
}

TEST_F(EncoderTest, AllSilentSendsNothingButTimeAdvances) {
    Encoder e = make();
    script.assign(5, true);
    push_blocks(e, 5);
    const uint32_t tp0 = e.audio_encoder().time_point();
    EXPECT_FALSE(pop(e).present);
    // Dropped blocks still advance time by 1800 each and leave the queue.
    EXPECT_EQ(e.audio_encoder().time_point(), tp0 + 5 * 1800);
    EXPECT_EQ(e.queued_blocks(), 0u);
}

TEST_F(EncoderTest, PositionChangeGoesOutAsMediaOnlyWhenNoAudioIsDue) {
    Encoder e = make();
    script.assign(2, true);
    push_blocks(e, 2);
    // The bytes are stream 0, type 0, peer 42 and the one origin position on channel 0, which
    // exists from creation.
    e.clear_position(*Channel::from(5));  // not set: still announced
    Popped p = pop(e);
    ASSERT_TRUE(is_media_only(p));
    EXPECT_EQ(p.bytes, (std::vector<uint8_t>{0x00, 0x00, 42, 0x91, 0x90}));
    // Announced once.
    script.assign(1, true);
    push_blocks(e, 1);
    EXPECT_FALSE(pop(e).present);
    // A real change is carried, sorted by channel.
    ASSERT_TRUE(e.set_position(Position{16, 0, 0, *Channel::from(9)}));
    ASSERT_TRUE(e.set_position(Position{0, 0, 0, *Channel::from(3)}));
    script.assign(1, true);
    push_blocks(e, 1);
    Popped q = pop(e);
    ASSERT_TRUE(is_media_only(q));
    const auto& ps = std::get<Datagram::MediaOnly>(q.datagram.v).media.positions;
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0].channel.value(), 0);
    EXPECT_EQ(ps[1].channel.value(), 3);
    EXPECT_EQ(ps[2].channel.value(), 9);
    // Nothing queued: nothing at all, even with changes pending.
    e.clear_position(*Channel::from(3));
    EXPECT_FALSE(pop(e).present);
}

TEST_F(EncoderTest, RefreshIntervalSendsPositionsPeriodically) {
    Encoder e = make(1000);
    auto silent_block = [&] {
        script.assign(1, true);
        push_blocks(e, 1);
    };
    // Changes alone do not trigger a send with an interval configured.
    silent_block();
    // With an interval set, the change below waits for the refresh at 1001 ms, which carries
    // channels 0 and 1.
    Popped first = pop(e, start + 1ms);  // first pop after creation: refresh due
    ASSERT_TRUE(is_media_only(first));
    ASSERT_TRUE(e.set_position(Position{0, 16, 0, *Channel::from(1)}));
    silent_block();
    EXPECT_FALSE(pop(e, start + 500ms).present);
    silent_block();
    Popped second = pop(e, start + 1001ms);
    ASSERT_TRUE(is_media_only(second));
    EXPECT_EQ(std::get<Datagram::MediaOnly>(second.datagram.v).media.positions.size(), 2u);
    // Far behind: the next refresh is one interval from now, not a burst of catch-ups.
    silent_block();
    EXPECT_TRUE(pop(e, start + 10s).present);
    silent_block();
    EXPECT_FALSE(pop(e, start + 10s + 999ms).present);
    silent_block();
    EXPECT_TRUE(pop(e, start + 11s + 1ms).present);
}

TEST_F(EncoderTest, PositionLimit) {
    Encoder e = make();
    // Channel 0 already exists, so channels 1 to 11 reach the limit of 12. A further channel is
    // refused, but changing channel 11 in place still works.
    for (uint8_t ch = 1; ch < 12; ++ch) ASSERT_TRUE(e.set_position(Position::origin(*Channel::from(ch))));
    auto r = e.set_position(Position::origin(*Channel::from(40)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "position limit reached (12)");
    EXPECT_EQ(e.media_header().positions.size(), 12u);
    EXPECT_TRUE(e.set_position(Position{32, 0, 0, *Channel::from(11)}));
}

TEST_F(EncoderTest, PipelineFailureDropsOnlyTheBlocksTaken) {
    struct Throwing : CustomEffect {
        void process(std::optional<Block>&) override { throw std::runtime_error("boom"); }
        nlohmann::json dump() const override { return nullptr; }
    };
    Encoder e = make();
    // Index 0 puts the throwing effect ahead of the scripted one. Each failing pop still removes
    // one block: 3 to 2 on the throw, 2 to 1 on the poisoned-lock error.
    ASSERT_TRUE(e.pipeline()->insert(0, Effect::custom(std::make_unique<Throwing>())));
    push_blocks(e, 3);
    EXPECT_THROW((void)e.pop(out), std::runtime_error);
    EXPECT_EQ(e.queued_blocks(), 2u);
    auto r = e.pop(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "lock poisoned");
    EXPECT_EQ(e.queued_blocks(), 1u);
}

TEST(DecoderCore, LateAndRepeatedDatagramsAreCounted) {
    // Default config and no scripted effect; the test requires all six blocks to become datagrams.
    auto enc = Encoder::create({}, 1);
    auto dec = Decoder::create(48000, false);
    ASSERT_TRUE(enc && dec);
    std::vector<float> samples(960 * 6, 0.2f);
    ASSERT_TRUE(enc->push(samples));
    std::array<uint8_t, kEncoderOutputSize> buf{};
    std::vector<std::vector<uint8_t>> datagrams;
    while (true) {
        auto n = enc->pop(buf);
        ASSERT_TRUE(n);
        if (!n->has_value()) break;
        datagrams.emplace_back(buf.begin(), buf.begin() + static_cast<long>(**n));
    }
    ASSERT_EQ(datagrams.size(), 6u);
    std::vector<float> pcm(960);
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(dec->push(datagrams[i]));
        ASSERT_TRUE(dec->pop(pcm));
    }
    // packets_seen counts every push, 4 + 1 + 1 = 6. Datagram 3 arrives again after it was played,
    // and datagram 0 arrives after three more pops.
    ASSERT_TRUE(dec->push(datagrams[3]));  // again
    ASSERT_TRUE(dec->pop(pcm));
    ASSERT_TRUE(dec->pop(pcm));
    ASSERT_TRUE(dec->pop(pcm));
    ASSERT_TRUE(dec->push(datagrams[0]));  // long played
    const auto jb = dec->dump()["decoder"]["jitter_buffer"];
    EXPECT_EQ(jb["packets_seen"], 6);
    EXPECT_EQ(jb["packets_repeated"], 1);
    EXPECT_EQ(jb["packets_too_late"], 1);
}
