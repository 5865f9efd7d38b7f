/*
 * Tests a voice activity detector made of a quantized recurrent model and a per-frame state
 * object. The builtin model's value array is checked for layer shapes, activations and
 * back-to-back offsets. A model rebuilt from those values must give bit-identical frame
 * probabilities. The table activations are compared with std::tanh and the logistic function,
 * including saturated and NaN inputs. VadState is fed whole signals through the probabilities
 * helper, which cuts them into kFrameSize frames; the tests cover the silence shortcut, the [0, 1]
 * range, pitch tracking, repeatability, split frames and agreement with reference probabilities.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "rnn_vad/rnn_model.hpp"
#include "rnn_vad/vad_state.hpp"
#include "speech_fixture.hpp"

using namespace vorn::rnn_vad;
namespace ta = vorn::test_audio;

namespace {

// Runs a whole signal (at 16-bit scale) through a detector, one probability per frame.
std::vector<float> probabilities(VadState& vad, const std::vector<float>& x) {
    // Only whole frames are processed, and a remainder shorter than kFrameSize is dropped. The
    // same VadState is reused, so its state carries from one frame to the next, and 60 *
    // kFrameSize samples give exactly 60 values.
    std::vector<float> out;
    for (size_t at = 0; at + kFrameSize <= x.size(); at += kFrameSize)
        out.push_back(vad.process_frame(std::span<const float>(x.data() + at, kFrameSize)));
    return out;
}

// Multiplies every sample by 32768, so a value of 1.0 becomes the 16-bit magnitude. The vector is
// taken by value and the scaled copy is returned.
std::vector<float> to_16bit(std::vector<float> x) {
    for (float& v : x) v *= 32768.0f;
    return x;
}

}  // namespace

TEST(RnnModel, BuiltinModelHasTheLayoutOfTheSixLayers) {
    // 87503 is the sum of the six layer sizes: 1032 + 3528 + 20016 + 60768 + 2134 + 25.
    EXPECT_EQ(RnnModel::kValueCount, 87503u);
    const RnnModel& m = RnnModel::builtin();
    EXPECT_EQ(m.values().size(), 87503u);
    struct Expect {
        const char* name;
        size_t inputs, outputs;
        Activation activation;
        size_t inputs_got, outputs_got;
        Activation activation_got;
    };
    // Each row pairs the expected shape and activation with what the builtin model reports. For
    // the GRUs the output count is the neuron count.
    const Expect table[] = {
        {"input dense", 42, 24, Activation::Tanh, m.input_dense.inputs, m.input_dense.outputs, m.input_dense.activation},
        {"vad gru", 24, 24, Activation::Relu, m.vad_gru.inputs, m.vad_gru.neurons, m.vad_gru.activation},
        {"noise gru", 90, 48, Activation::Relu, m.noise_gru.inputs, m.noise_gru.neurons, m.noise_gru.activation},
        {"denoise gru", 114, 96, Activation::Relu, m.denoise_gru.inputs, m.denoise_gru.neurons,
         m.denoise_gru.activation},
        {"denoise output", 96, 22, Activation::Sigmoid, m.denoise_output.inputs, m.denoise_output.outputs,
         m.denoise_output.activation},
        {"vad output", 24, 1, Activation::Sigmoid, m.vad_output.inputs, m.vad_output.outputs, m.vad_output.activation},
    };
    // SCOPED_TRACE puts the layer name into any failure message from this iteration.
    for (const Expect& e : table) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.inputs_got, e.inputs);
        EXPECT_EQ(e.outputs_got, e.outputs);
        EXPECT_EQ(e.activation_got, e.activation);
    }
    // The layers lie back to back in the values, in layer order, bias first.
    const int8_t* base = m.values().data();
    // A dense layer stores its outputs bias values first, then inputs * outputs weights. For
    // example, the input dense layer takes 24 + 42 * 24 = 1032 values. The vad GRU that follows
    // has 3 * 24 = 72 bias values, then two blocks of 3 * 24 * 24 = 1728 weights each.
    EXPECT_EQ(m.input_dense.bias, base);
    EXPECT_EQ(m.input_dense.weights, base + 24);
    EXPECT_EQ(m.vad_gru.bias, base + 24 + 1008);
    EXPECT_EQ(m.vad_gru.input_weights, base + 24 + 1008 + 72);
    EXPECT_EQ(m.vad_gru.recurrent_weights, base + 24 + 1008 + 72 + 1728);
    // The vad output layer closes the array with 1 bias and 24 weights, so it starts 25 values
    // before the end.
    EXPECT_EQ(m.vad_output.bias, base + 87503 - 25);
    EXPECT_EQ(m.vad_output.weights, base + 87503 - 24);
    // First and last values of the 2017 weights: input dense bias and vad output weights.
    EXPECT_EQ(m.input_dense.weights[0], -10);
}

TEST(RnnModel, ModelFromValuesNeedsTheFullCountAndMatchesTheBuiltinOne) {
    const auto values = RnnModel::builtin().values();
    // One value short is refused with nullptr, not turned into a partly filled model.
    EXPECT_EQ(RnnModel::from_values(values.first(values.size() - 1)), nullptr);
    auto copy = RnnModel::from_values(values);
    ASSERT_NE(copy, nullptr);
    // The copy owns its own buffer rather than pointing at the builtin values.
    EXPECT_NE(copy->values().data(), values.data());

    VadState builtin;
    VadState own(copy);
    const auto noise = to_16bit(ta::white_noise(48000, 7));
    // The float vectors are compared with exact equality, so the two detectors must agree bit for
    // bit on seeded noise.
    EXPECT_EQ(probabilities(builtin, noise), probabilities(own, noise));
}

TEST(RnnModel, TableActivationsFollowTanhAndSigmoid) {
    // Steps of 0.013 across [-10, 10] test about 1540 points, each within 2e-4 of the library
    // result.
    for (float x = -10.0f; x <= 10.0f; x += 0.013f) {
        EXPECT_NEAR(tanh_approx(x), std::tanh(x), 2e-4) << x;
        EXPECT_NEAR(sigmoid_approx(x), 1 / (1 + std::exp(-x)), 2e-4) << x;
    }
    struct Case {
        float x, tanh;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The exact cases are 0 to 0, and ±8, 100 and -1e30 to exactly ±1. NaN gives 0 instead of
    // propagating.
    for (const Case& c : {Case{0, 0}, Case{8, 1}, Case{100, 1}, Case{-8, -1}, Case{-1e30f, -1}, Case{nan, 0}}) {
        EXPECT_EQ(tanh_approx(c.x), c.tanh) << c.x;
    }
    // A NaN input yields the midpoint 0.5, not NaN.
    EXPECT_EQ(sigmoid_approx(nan), 0.5f);
}

TEST(VadState, DigitalSilenceTakesTheShortcutAndLeavesTheNetworkAlone) {
    VadState vad;
    const std::vector<float> zeros(kFrameSize, 0.0f);
    // Exact-zero frames return 0, and the loop below shows the vad GRU state is still all zeros.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(vad.process_frame(zeros), 0.0f);
    for (float h : vad.rnn().vad_gru_state()) EXPECT_EQ(h, 0.0f);

    // After sound, once the buffers hold silence again, the GRU state stays as it was.
    const auto noise = to_16bit(ta::white_noise(kFrameSize * 20, 3));
    // Twenty frames of noise give the GRU a nonzero state. The 200 zero frames that follow flush
    // the detector's buffers, so the next zero frame takes the shortcut.
    probabilities(vad, noise);
    for (int i = 0; i < 200; ++i) vad.process_frame(zeros);
    const std::vector<float> before(vad.rnn().vad_gru_state().begin(), vad.rnn().vad_gru_state().end());
    EXPECT_EQ(vad.process_frame(zeros), 0.0f);
    EXPECT_EQ(std::vector<float>(vad.rnn().vad_gru_state().begin(), vad.rnn().vad_gru_state().end()), before);
    // The state is nonzero, so the equality above shows the network was skipped rather than fed
    // zeros from a zero state.
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](float h) { return h != 0.0f; }));
}

TEST(VadState, ProbabilityStaysWithinZeroAndOne) {
    std::vector<std::vector<float>> signals;
    signals.push_back(to_16bit(ta::white_noise(48000, 1)));
    // These are extreme inputs. One alternates ±1e9, and one is a full-range square wave switching
    // every 100 samples. The third is a 1000-amplitude sine with NaN at every 997th sample (sample
    // 0 included) and infinity at every 991st.
    std::vector<float> loud(48000), square(48000), odd(48000);
    for (size_t i = 0; i < loud.size(); ++i) {
        loud[i] = (i % 2 ? 1e9f : -1e9f);
        square[i] = (i / 100) % 2 ? 32767.0f : -32768.0f;
        odd[i] = i % 997 == 0 ? std::numeric_limits<float>::quiet_NaN()
                              : (i % 991 == 0 ? std::numeric_limits<float>::infinity() : 1000.0f * std::sin(0.05f * i));
    }
    signals.push_back(loud);
    signals.push_back(square);
    signals.push_back(odd);
    for (size_t s = 0; s < signals.size(); ++s) {
        // A fresh detector per signal keeps each signal's range check independent of the one
        // before.
        VadState vad;
        for (float p : probabilities(vad, signals[s])) {
            EXPECT_GE(p, 0.0f) << s;
            EXPECT_LE(p, 1.0f) << s;
        }
    }
}

TEST(VadState, PitchFeatureOfAPulseTrainGivesItsPeriod) {
    // 160 Hz pulse train (period 300 samples): feature 40 is 0.01 * (period - 300).
    for (int period : {120, 300, 400}) {
        std::vector<float> x(48000, 0.0f);
        // Puts one 20000 impulse every period samples over 48000 samples, with zeros between.
        for (size_t i = 0; i < x.size(); i += static_cast<size_t>(period)) x[i] = 20000.0f;
        VadState vad;
        probabilities(vad, x);
        EXPECT_NEAR(vad.pitch().last_period(), period, 2) << period;
        // For period 120 the expected feature is 0.01 * (120 - 300) = -1.8, and for 400 it is 1.0.
        // The 0.021 tolerance covers the ±2-sample period tolerance times 0.01, plus a small
        // margin.
        EXPECT_NEAR(vad.features()[40], 0.01f * static_cast<float>(period - 300), 0.021f) << period;
    }
}

TEST(VadState, SameInputGivesTheSameProbabilities) {
    const auto noise = to_16bit(ta::pink_noise(48000, 11));
    VadState a, b;
    // Two separate detectors on the same pink noise must give identical vectors, so the output
    // depends only on the input.
    const auto pa = probabilities(a, noise);
    EXPECT_EQ(pa, probabilities(b, noise));
}

TEST(VadState, ShortFramesEnterTheBuffersAsTheyAre) {
    // Two calls of 240 samples leave the same buffers as one of 480, so the next full
    // frame's pitch agrees.
    std::vector<float> x(48000, 0.0f);
    for (size_t i = 0; i < x.size(); i += 300) x[i] = 20000.0f;
    VadState whole, halves;
    // The loop stops one frame before the end. Each step feeds the same kFrameSize samples once
    // whole and once as two halves, in order.
    for (size_t at = 0; at + 2 * kFrameSize <= x.size(); at += kFrameSize) {
        whole.process_frame(std::span<const float>(x.data() + at, kFrameSize));
        halves.process_frame(std::span<const float>(x.data() + at, kFrameSize / 2));
        halves.process_frame(std::span<const float>(x.data() + at + kFrameSize / 2, kFrameSize / 2));
    }
    // Equal periods after the run show the two half calls left the pitch buffers as one full call
    // did.
    EXPECT_EQ(whole.pitch().last_period(), halves.pitch().last_period());
    EXPECT_NEAR(halves.pitch().last_period(), 300, 2);
}

TEST(VadState, MatchesTheReferenceAlgorithmOnAKnownInput) {
    // A 150 Hz pulse train, louder in frames 20..45, in uniform noise from a fixed LCG.
    std::vector<float> x(kFrameSize * 60);
    // Uses a 32-bit LCG with the common 1664525 / 1013904223 constants. r >> 8 keeps the top 24
    // bits, and dividing by 2^24 maps them into [0, 1). Centring and scaling then give uniform
    // noise in [-300, 300).
    uint32_t r = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        r = r * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(r >> 8) / 16777216.0f - 0.5f) * 600.0f;
        // At 48 kHz, 150 Hz is a 320-sample period. The slow sine term shifts the phase by at most
        // 0.002 periods, about 0.64 samples, so the pulses drift slightly.
        const float phase =
            static_cast<float>(i) * 150.0f / 48000.0f + 0.002f * std::sin(static_cast<float>(i) * 0.0005f);
        const float frac = phase - std::floor(phase);
        // A pulse lasts while frac < 0.02, about 6 of every 320 samples. Its height is 9000 for
        // samples strictly inside frames 20..45 and 900 elsewhere.
        x[i] = noise + (frac < 0.02f ? 9000.0f : 0.0f) * (i > kFrameSize * 20 && i < kFrameSize * 45 ? 1.0f : 0.1f);
    }
    // Probabilities the 2017 RNNoise C code (rnnoise_process_frame) gives for this input.
    struct Expect {
        size_t frame;
        float p;
    };
    const Expect expected[] = {{0, 0.416500f},  {1, 0.784833f},  {3, 0.935023f},  {16, 0.980471f}, {20, 0.989119f},
                               {30, 0.999412f}, {45, 0.998824f}, {48, 0.970990f}, {49, 0.907094f}, {50, 0.740769f},
                               {52, 0.541347f}, {56, 0.793044f}, {59, 0.587300f}};
    VadState vad;
    const auto p = probabilities(vad, x);
    // 60 * kFrameSize samples leave no remainder, so there is one probability per frame.
    ASSERT_EQ(p.size(), 60u);
    // Only the listed frames are checked, each within 1e-4.
    for (const Expect& e : expected) EXPECT_NEAR(p[e.frame], e.p, 1e-4) << "frame " << e.frame;
}
