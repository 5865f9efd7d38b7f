/*
 * Exercises the Opus encoder and frame decoder and the two resamplers that sit around them on the
 * audio path. tone_block feeds stereo sine blocks to the encoder, whose packets go back through
 * the decoder's normal, FEC and concealment paths. IngressResampler::step consumes caller spans
 * and hands out whole blocks once enough input has built up. EgressResampler::process pulls blocks
 * from a source callable into a caller's PCM buffer and returns a silence flag built from the
 * blocks it used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/opus.hpp"
#include "audio/resampler.hpp"

using namespace vorn;

namespace {

// Writes the same sine value to both channels of each interleaved frame. The time comes from the
// absolute frame index, so consecutive block indices continue one waveform without a phase jump.
// With the 960-frame, 48 kHz blocks the resampler tests imply, block 2 starts at t = 1920 / 48000
// = 0.04 s.
Block tone_block(double freq, size_t block_index, float amplitude = 0.5f) {
    Block b;
    for (size_t i = 0; i < kFramesPerBlock; ++i) {
        // The sum is cast to double before the division, so the result is not truncated by integer
        // division.
        const double t = static_cast<double>(block_index * kFramesPerBlock + i) / kSampleRate;
        const float s = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq * t));
        b.samples[2 * i] = s;
        b.samples[2 * i + 1] = s;
    }
    return b;
}

// A source of blocks for the egress side, as the decoder supplies them.
struct TextError {
    // The egress tests use this as their sources' error type, and the give-up test reads the
    // failure message back through text.
    std::string text;
    static TextError from_text(std::string t) { return {std::move(t)}; }
};

}  // namespace

// Two fresh encoders must differ in at least one of SSRC, time point and sequence number. A new
// encoder also starts out reporting silence.
TEST(AudioEncoder, StartsRandomAndNumbersPackets) {
    auto a = AudioEncoder::create({});
    auto b = AudioEncoder::create({});
    ASSERT_TRUE(a && b);
    // Three independent 32-bit draws colliding all at once is practically impossible.
    EXPECT_FALSE(a->ssrc_id() == b->ssrc_id() && a->time_point() == b->time_point() &&
                 a->sequence_number() == b->sequence_number());
    EXPECT_TRUE(a->is_silent());

    // Starting two below the 32-bit limit makes three encodes cross the wrap: UINT32_MAX - 1,
    // UINT32_MAX, then 0.
    a->set_sequence_number(UINT32_MAX - 1);
    // Every packet must carry the time point read here, so encoding does not move it.
    const uint32_t tp = a->time_point();
    std::vector<uint32_t> seqs;
    for (size_t i = 0; i < 3; ++i) {
        Block blk = tone_block(440, i);
        auto c = a->encode(blk);
        ASSERT_TRUE(c) << c.error().to_string();
        EXPECT_GT(c->payload.size(), 0u);
        // Each payload is non-empty and no larger than kMaxOpusPacket.
        EXPECT_LE(c->payload.size(), kMaxOpusPacket);
        EXPECT_EQ(c->time_point, tp);
        EXPECT_EQ(c->ssrc_id, a->ssrc_id());
        EXPECT_EQ(blk.qos.size(), 3u);  // creation + before + after encoding
        seqs.push_back(c->sequence_number);
    }
    // The sequence number wraps to 0 rather than failing or saturating.
    EXPECT_EQ(seqs, (std::vector<uint32_t>{UINT32_MAX - 1, UINT32_MAX, 0}));
}

// The voip flag selects the reported signal type: true gives "Voice" and false gives "Music".
// Every other field is the same in both cases.
TEST(AudioEncoder, DumpReportsSettingsByName) {
    struct Case {
        bool voip;
        const char* signal;
    };
    for (const Case c : {Case{true, "Voice"}, Case{false, "Music"}}) {
        // Judging by the checks below, the fields are loss percentage (10), bitrate (64000) and
        // the voip flag.
        auto e = AudioEncoder::create({10, 64000, c.voip});
        ASSERT_TRUE(e);
        const auto d = e->dump();
        EXPECT_EQ(d["opus"]["signal"], c.signal);
        // Inband FEC is expected to be on whenever a loss percentage is configured.
        EXPECT_NE(d["opus"]["inband_fec"], "Disabled");
        EXPECT_EQ(d["opus"]["vbr"], false);
        EXPECT_EQ(d["opus"]["vbr_constraint"], false);
        EXPECT_EQ(d["opus"]["bitrate"], 64000);
        EXPECT_EQ(d["opus"]["packet_loss_perc"], 10);
        EXPECT_EQ(d["opus"]["sample_rate"], 48000);
        // The dump stores the time point as a signed 32-bit value, so values above INT32_MAX show
        // up as negative numbers.
        EXPECT_EQ(d["timestamp"], static_cast<int32_t>(e->time_point()));
        EXPECT_EQ(d["is_silent"], true);
    }
}

// Encodes ten 300 Hz blocks at 20% expected loss, decodes the first eight and skips packet 8.
// Packet 9's FEC data then rebuilds the missing frame, concealment extrapolates one more block,
// and malformed input must fail with the library call's name in the message.
TEST(OpusFrameDecoder, DecodesFecAndConcealsIntoFullBlocks) {
    auto enc = AudioEncoder::create({20, 32000, true});
    auto dec = OpusFrameDecoder::create();
    ASSERT_TRUE(enc && dec);
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < 10; ++i) {
        Block b = tone_block(300, i);
        auto c = enc->encode(b);
        ASSERT_TRUE(c);
        packets.emplace_back(c->payload.begin(), c->payload.end());
    }
    Block out;
    for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(dec->decode(packets[i], out));
    // Sum of squared samples, computed in double. A 0.5-amplitude sine over a full block gives
    // roughly samples × 0.125, far above the thresholds used here.
    auto energy = [](const Block& b) {
        double e = 0;
        for (float s : b.samples) e += double{s} * s;
        return e;
    };
    EXPECT_GT(energy(out), 1.0);
    Block fec;
    ASSERT_TRUE(dec->decode_fec(packets[9], fec));  // rebuilds frame 8
    EXPECT_GT(energy(fec), 1.0);
    Block concealed;
    ASSERT_TRUE(dec->conceal(concealed));
    // Concealed audio fades, so its threshold is lower than the one for decoded frames.
    EXPECT_GT(energy(concealed), 0.1);
    const uint8_t garbage[] = {0xff, 0xff, 0xff};
    auto bad = dec->decode(garbage, out);
    ASSERT_FALSE(bad);
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(bad.error().to_string().rfind("opus_decode_float: ", 0), 0u);
    EXPECT_EQ(dec->dump()["sample_rate"], 48000);
}

// At 48 kHz stereo the input is copied through unchanged. step advances the caller's span past
// everything it consumed, buffering any remainder until a full block exists.
TEST(IngressResampler, PassThroughStereoCutsBlocks) {
    IngressResampler in(48000, true);
    std::vector<float> samples(1920);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 2000.0f;
    std::span<const float> s(samples);
    auto b = in.step(s);
    ASSERT_TRUE(b && b->has_value());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), (*b)->samples.begin()));
    EXPECT_TRUE(s.empty());

    // Both spans start at the same data. Together, 1000 + 920 = 1920 samples fill exactly one
    // stereo block.
    std::span<const float> first(samples.data(), 1000), second(samples.data(), 920);
    auto none = in.step(first);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // The partial 1000 samples are taken into the internal buffer even though no block comes out
    // yet.
    EXPECT_TRUE(first.empty());
    auto full = in.step(second);
    ASSERT_TRUE(full && full->has_value());
}

TEST(IngressResampler, MonoIsSpreadAtMinus3dB) {
    IngressResampler in(48000, false);
    std::vector<float> ones(960, 1.0f);
    std::span<const float> s(ones);
    auto b = in.step(s);
    ASSERT_TRUE(b && b->has_value());
    for (float v : (*b)->samples) ASSERT_EQ(v, 0.70710677f);
}

// Each case feeds one second of input three times and drains step until it yields no block. At 50
// blocks per second, three seconds give 150 blocks, and the converter's start-up delay may hold
// back up to two.
TEST(IngressResampler, OtherRatesProduceBlocksAtTheRightPace) {
    struct Case {
        uint32_t rate;
        bool stereo;
    };
    for (const Case c : {Case{44100, false}, Case{16000, false}, Case{44100, true}, Case{8000, true}}) {
        IngressResampler in(c.rate, c.stereo);
        const size_t ch = c.stereo ? 2 : 1;
        // rate × channels samples is one second of input at that rate.
        std::vector<float> second(c.rate * ch, 0.25f);  // one second
        size_t blocks = 0;
        for (int rep = 0; rep < 3; ++rep) {
            std::span<const float> s(second);
            while (true) {
                auto b = in.step(s);
                ASSERT_TRUE(b) << b.error().to_string();
                if (!b->has_value()) break;
                ++blocks;
            }
            EXPECT_TRUE(s.empty());
        }
        // Three seconds are 150 blocks, less the converter's start-up delay.
        EXPECT_GE(blocks, 148u) << c.rate;
        EXPECT_LE(blocks, 150u) << c.rate;
    }
}

// The rate limits are not checked at construction; the failure surfaces on the first step.
TEST(IngressResampler, RatioOutOfRangeFailsWithTheLibraryText) {
    IngressResampler in(100, false);  // 480:1
    std::vector<float> x(10, 0.0f);
    std::span<const float> s(x);
    auto r = in.step(s);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().to_string().empty());
}

// Mixdown undoes the ingress spread: each channel is scaled by √2 and the two are averaged. A
// block of 0.5 everywhere yields (0.5·√2 + 0.5·√2) / 2 ≈ 0.7071 per output sample.
TEST(EgressResampler, MonoMixdownAndLeftOver) {
    {
        EgressResampler out(48000, false);
        auto source = [&]() -> Result<std::optional<Block>, TextError> {
            Block b;
            b.samples.fill(0.5f);
            return std::optional<Block>(std::move(b));
        };
        std::vector<float> pcm(960);
        auto r = out.process(source, std::span<float>(pcm));
        ASSERT_TRUE(r);
        for (float v : pcm) ASSERT_FLOAT_EQ(v, (0.5f * 1.4142135f + 0.5f * 1.4142135f) * 0.5f);
    }
    {
        // 441 mono samples at 44.1 kHz are 10 ms, which needs 480 frames at 48 kHz, so one pulled
        // block is enough. Its flag of true makes the call report silence.
        EgressResampler out(44100, false);
        int pulled = 0;
        auto source = [&]() -> Result<std::optional<Block>, TextError> {
            ++pulled;
            Block b;
            b.flag = true;
            return std::optional<Block>(std::move(b));
        };
        std::vector<float> pcm(441);
        auto r = out.process(source, std::span<float>(pcm));
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
        EXPECT_EQ(pulled, 1);
        // 882 samples at 44.1 kHz mono is 960 of 48 kHz plus the converter delay: at most two pulls.
        r = out.process(source, std::span<float>(pcm));
        ASSERT_TRUE(r);
        EXPECT_LE(pulled, 2);
    }
}

// The source alternates flags true, false, true. A one-block request returns that block's flag,
// while a two-block request covering true and false returns false, because both blocks must be
// silent.
TEST(EgressResampler, SilenceFlagIsTheAndOfBlocksUsed) {
    EgressResampler out(48000, true);
    bool next_flag = true;
    auto source = [&]() -> Result<std::optional<Block>, TextError> {
        Block b;
        b.flag = next_flag;
        next_flag = !next_flag;
        return std::optional<Block>(std::move(b));
    };
    std::vector<float> one(1920), two(3840);
    EXPECT_TRUE(*out.process(source, std::span<float>(one)));    // silent
    EXPECT_FALSE(*out.process(source, std::span<float>(one)));   // voiced
    EXPECT_FALSE(*out.process(source, std::span<float>(two)));   // silent + voiced
}

// A source that keeps answering with no block is called exactly 100 times before process fails
// with a fixed message.
TEST(EgressResampler, GivesUpAfterHundredEmptyResults) {
    EgressResampler out(48000, true);
    int calls = 0;
    auto source = [&]() -> Result<std::optional<Block>, TextError> {
        ++calls;
        return std::optional<Block>{};
    };
    std::vector<float> pcm(10);
    auto r = out.process(source, std::span<float>(pcm));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "pipeline processing failed to finish!");
    EXPECT_EQ(calls, 100);
}

// 883 stereo samples end in half a frame. Every slot starts as the sentinel 9.0, and each one must
// be overwritten, including the last.
TEST(EgressResampler, OddStereoRequestStillFillsEverySample) {
    EgressResampler out(44100, true);
    auto source = [&]() -> Result<std::optional<Block>, TextError> { return std::optional<Block>(Block()); };
    std::vector<float> pcm(883, 9.0f);
    auto r = out.process(source, std::span<float>(pcm));
    ASSERT_TRUE(r);
    for (float v : pcm) ASSERT_NE(v, 9.0f);
}
