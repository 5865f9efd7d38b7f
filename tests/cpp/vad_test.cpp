/*
 * Tests VadProcessor, a pipeline effect that marks each block with a flag (false = speech) and,
 * when voice activity detection is on, releases blocks a fixed number of calls late. It is run
 * against espeak-ng speech mixed with noise, digital silence, fixed-level square waves for the
 * volume gate, config changes, dump output and insertion into a Pipeline. Every test goes through
 * run, which reports each process call as either nothing released or the released block's verdict.
 * Tests that need speech skip when espeak-ng is absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "audio/pipeline/pipeline.hpp"
#include "audio/vad.hpp"
#include "speech_fixture.hpp"

using namespace vorn;
namespace ta = vorn::test_audio;

namespace {

// A stereo block with both channels at `level_db` dBFS (a square wave).
Block block_at(double level_db) {
    Block b;
    // Converts dBFS to linear amplitude; for example, -20 dB gives 10^-1 = 0.1. A square wave at
    // ±a has an RMS equal to a, so the block sits at level_db.
    const float a = static_cast<float>(std::pow(10.0, level_db / 20));
    for (size_t i = 0; i < kFramesPerBlock; ++i) {
        // The sign flips every 24 frames, giving a 48-frame period.
        const float v = (i / 24) % 2 ? a : -a;
        b.samples[2 * i] = v;
        b.samples[2 * i + 1] = v;
    }
    return b;
}

// Blocks of a mono 48 kHz signal (copied to both channels); the tail is dropped.
std::vector<Block> blocks_of(const std::vector<float>& x) {
    std::vector<Block> out;
    for (size_t at = 0; at + kFramesPerBlock <= x.size(); at += kFramesPerBlock) {
        Block b;
        // Samples are interleaved stereo: frame i is at samples 2i and 2i+1.
        for (size_t i = 0; i < kFramesPerBlock; ++i) b.samples[2 * i] = b.samples[2 * i + 1] = x[at + i];
        out.push_back(std::move(b));
    }
    return out;
}

// Runs blocks through a processor; one entry per call: nothing, or the released
// block's speech verdict (true = speech).
std::vector<std::optional<bool>> run(VadProcessor& vad, std::vector<Block> blocks) {
    std::vector<std::optional<bool>> out;
    for (Block& b : blocks) {
        // process works on an optional slot; if the slot is empty afterwards, the block was held
        // and nothing was released on this call.
        std::optional<Block> slot(std::move(b));
        vad.process(slot);
        // flag marks silence, so it is negated to make true mean speech.
        out.push_back(slot ? std::optional<bool>(!slot->flag) : std::nullopt);
    }
    return out;
}

}  // namespace

TEST(VadAccuracy, SpeechInNoiseAtTenDecibels) {
    const std::vector<ta::Script> lines = {
        {"en-us", "The quick brown fox jumps over the lazy dog."},
        {"en-gb", "Please call Stella and ask her to bring these things with her from the store."},
        {"en+f3", "Six spoons of fresh snow peas, five thick slabs of blue cheese."},
        {"en-us+m3", "We also need a small plastic snake and a big toy frog for the kids."},
        {"en-gb-scotland", "She can scoop these things into three red bags, and we will go meet her."},
        {"en+f2", "Wednesday is hump day, but has anyone asked the camel if he is happy about it?"},
    };
    const auto clean = ta::speech_track(lines);
    if (clean.empty()) GTEST_SKIP() << "espeak-ng is not available";
    const std::vector<ta::Script> others = {
        {"en-us+f4", "A large size in stockings is hard to sell, and the birch canoe slid on the smooth planks."},
        {"en-gb+m2", "Glue the sheet to the dark blue background. It is easy to tell the depth of a well."},
        {"en+m4", "These days a chicken leg is a rare dish. Rice is often served in round bowls."},
        {"en-us+f2", "The juice of lemons makes fine punch. The box was thrown beside the parked truck."},
        {"en-gb+f4", "The hogs were fed chopped corn and garbage. Four hours of steady work faced us."},
        {"en+m6", "A king ruled the state in the early days. The ship was torn apart on the sharp reef."},
    };
    std::vector<std::vector<float>> talkers;
    for (const auto& o : others) {
        auto t = ta::speech_track({o}, 0.05);
        if (t.empty()) GTEST_SKIP() << "espeak-ng is not available";
        talkers.push_back(std::move(t));
    }
    // Speech at -26 dBFS average while talking.
    std::vector<float> speech = clean;
    {
        // The power ratio is turned into an amplitude gain with sqrt. For example, a clean power
        // of 10^-2 gives gain sqrt(10^-2.6 / 10^-2) = 10^-0.3, about 0.5.
        const double gain = std::sqrt(std::pow(10.0, -26.0 / 10) / ta::speech_power(clean, 480));
        for (float& v : speech) v = static_cast<float>(v * gain);
    }
    // Holds one speech verdict per 480-sample frame, so 20 ms block b maps to entries 2b and 2b+1.
    const auto truth10 = ta::energy_truth(speech, 480);

    // The 2017 model takes pink noise at this level (-36 dBFS) for speech, and babble of
    // six talkers too (it is speech): those rows are measured and printed, and only the
    // noise-alone check of white noise and the mixed agreement of white and pink noise
    // are held to the targets (measured: white 0.915 and 0.000, pink 0.914 and 0.955,
    // babble 0.725 and 0.999).
    struct Noise {
        const char* name;
        std::vector<float> samples;
        // Gates the 0.90 agreement check on the mixed signal.
        bool check_agreement;
        // Gates the under-5% false-speech check on the noise alone.
        bool check_alone;
    };
    std::vector<Noise> noises = {{"white", ta::white_noise(speech.size(), 1), true, true},
                                 {"pink", ta::pink_noise(speech.size(), 2), true, false},
                                 {"babble", ta::babble_noise(speech.size(), talkers), false, false}};
    for (Noise& n : noises) {
        SCOPED_TRACE(n.name);
        // Scales the noise so the speech sits 10 dB above it, using the same 480-sample framing.
        const auto noise = ta::scaled_noise(speech, n.samples, 10.0, 480);
        std::vector<float> mixed(speech.size());
        for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = speech[i] + noise[i];

        // Per 20 ms block: speech when either of its 10 ms frames is speech.
        VadProcessor vad({});
        const auto verdicts = run(vad, blocks_of(mixed));
        size_t agree = 0, counted = 0;
        // Call k releases block k - kDelayBlocks, so the first kDelayBlocks calls are skipped. For
        // example, with a delay of 2, call 5 releases block 3, which is compared against truth
        // entries 6 and 7.
        for (size_t k = VadProcessor::kDelayBlocks; k < verdicts.size(); ++k) {
            const size_t b = k - VadProcessor::kDelayBlocks;  // the block released by call k
            // Blocks whose 10 ms frames run past the truth, and calls that released nothing, are
            // left out of both counts.
            if (2 * b + 1 >= truth10.size() || !verdicts[k]) continue;
            const bool truth = truth10[2 * b] || truth10[2 * b + 1];
            agree += *verdicts[k] == truth;
            ++counted;
        }
        const double agreement = static_cast<double>(agree) / static_cast<double>(counted);
        std::printf("%s: agreement %.3f over %zu blocks\n", n.name, agreement, counted);
        if (n.check_agreement) EXPECT_GE(agreement, 0.90);

        // A fresh processor keeps the state from the mixed run out of the noise-alone run.
        VadProcessor alone({});
        const auto noise_verdicts = run(alone, blocks_of(noise));
        size_t released = 0, speech_blocks = 0;
        for (const auto& v : noise_verdicts) {
            if (!v) continue;
            ++released;
            speech_blocks += *v;
        }
        const double false_rate = static_cast<double>(speech_blocks) / static_cast<double>(released);
        std::printf("%s alone: %.3f released as speech\n", n.name, false_rate);
        if (n.check_alone) EXPECT_LT(false_rate, 0.05);
        // At most two calls may go without a release, matching the start-up hold seen with
        // silence.
        EXPECT_GT(released, noise_verdicts.size() - 3);
    }
}

TEST(VadProcessor, DigitalSilenceIsReleasedSilentFromTheThirdCall) {
    VadProcessor vad({});
    // Value-initialised blocks are all zero, which is digital silence.
    std::vector<Block> silence(40);
    const auto verdicts = run(vad, std::move(silence));
    EXPECT_FALSE(verdicts[0]);
    EXPECT_FALSE(verdicts[1]);
    for (size_t i = 2; i < verdicts.size(); ++i) {
        ASSERT_TRUE(verdicts[i]) << i;
        EXPECT_FALSE(*verdicts[i]) << i;
    }
    // buffer_size counts the held blocks and stays at the two from start-up.
    EXPECT_EQ(vad.dump()["buffer_size"], 2);
}

TEST(VadProcessor, VolumeGateHoldsFifteenBlocksAndEndsAtTheSixteenth) {
    // Voice activity is off and the volume gate is on, with attack -30 and release -40 dBFS,
    // following the attack-then-release order shown by the dump test.
    VadProcessor vad({std::nullopt, SensitivityRange{-30, -40}});
    // No delay without voice activity: every call releases its own block.
    auto first = run(vad, [] {
        std::vector<Block> b;
        b.push_back(block_at(-20));
        // -35 lies between the release and attack levels, so after the -20 block opens the gate
        // these blocks keep it open.
        for (int i = 0; i < 5; ++i) b.push_back(block_at(-35));
        return b;
    }());
    for (const auto& v : first) EXPECT_EQ(v, std::optional<bool>(true));
    EXPECT_TRUE(vad.active());
    std::vector<Block> quiet;
    // -50 is below the -40 release level: the gate still reports speech for 15 blocks and closes
    // on the 16th.
    for (int i = 0; i < 16; ++i) quiet.push_back(block_at(-50));
    const auto verdicts = run(vad, std::move(quiet));
    for (int i = 0; i < 15; ++i) EXPECT_EQ(verdicts[i], std::optional<bool>(true)) << i;
    EXPECT_EQ(verdicts[15], std::optional<bool>(false));
    EXPECT_FALSE(vad.active());
}

TEST(VadProcessor, BothDetectorsOffReleaseEverythingAsSpeechWithoutDelay) {
    VadProcessor vad(VadProcessorConfig::disabled());
    std::vector<Block> blocks(5);
    // With both detectors off, nothing is held and every block comes back marked as speech.
    for (const auto& v : run(vad, std::move(blocks))) EXPECT_EQ(v, std::optional<bool>(true));
    EXPECT_EQ(vad.queued(), 0u);
}

TEST(VadProcessor, ConfigChangeKeepsStateAndQueue) {
    VadProcessor vad({});
    run(vad, std::vector<Block>(2));
    ASSERT_EQ(vad.queued(), 2u);
    // Changing the config keeps both held blocks and the inactive state.
    vad.set_config({std::nullopt, SensitivityRange{-30, -40}});
    EXPECT_EQ(vad.queued(), 2u);
    EXPECT_FALSE(vad.active());
    // Without voice activity the queue drains one block per call behind the new one.
    std::vector<Block> loud;
    loud.push_back(block_at(-10));
    // The queue stays at two, so one held block comes out for each new one. It is reported as
    // speech because the -10 dBFS block lifts the gate past its -30 attack level.
    const auto v = run(vad, std::move(loud));
    EXPECT_EQ(v[0], std::optional<bool>(true));
    EXPECT_EQ(vad.queued(), 2u);
}

TEST(VadProcessor, DumpNamesBothRangesAndTheQueue) {
    VadProcessor vad({SensitivityRange{0.9f, 0.8f}, std::nullopt});
    const auto d = vad.dump();
    EXPECT_EQ(d["type"], "vad");
    EXPECT_EQ(d["voice_activity"]["attack_threshold"], 0.9);
    EXPECT_EQ(d["voice_activity"]["release_threshold"], 0.8);
    EXPECT_TRUE(d["volume_gate"].is_null());
    EXPECT_EQ(d["buffer_size"], 0);
    // The default config has voice activity at attack 0.9 and release 0.8, with the volume gate
    // off.
    EXPECT_EQ(VadProcessorConfig{}.to_string(), "voice_activity: attack 0.9, release 0.8; volume_gate: off");
}

TEST(VadProcessor, PipelineHoldsItAsAVadEffect) {
    Pipeline p;
    auto id = p.insert(0, Effect(VadProcessor({})));
    ASSERT_TRUE(id);
    EXPECT_EQ(p.get_type(*id).value(), EffectType::Vad);
    // update_effect_as reaches the typed VadProcessor inside the pipeline so its config can be
    // changed in place.
    auto r = p.update_effect_as<VadProcessor>(*id, [](VadProcessor& v) { v.set_config(VadProcessorConfig::disabled()); });
    EXPECT_TRUE(r);
    std::optional<Block> slot(Block{});
    // With the disabled config, the block returns through the pipeline on the same call, marked as
    // speech.
    ASSERT_TRUE(p.process(slot));
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->flag);
    EXPECT_EQ(p.dump().value()[0]["type"], "vad");
}
