// Voice activity detection: one 10 ms frame through the neural detector (feature
// extraction with two FFTs and the pitch search, then the network), and one 20 ms
// block through the voice activity effect.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "audio/vad.hpp"
#include "rnn_vad/vad_state.hpp"

namespace {

// One second of a voiced-like signal at 16-bit scale: a 150 Hz pulse train with noise.
std::vector<float> test_signal() {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    std::vector<float> x(48000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 320 == 0 ? 12000.0f : 0.0f) + noise(rng);
    return x;
}

void BM_VadStateProcessFrame(benchmark::State& state) {
    const auto x = test_signal();
    vorn::rnn_vad::VadState vad;
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.process_frame(std::span<const float>(x.data() + at, vorn::rnn_vad::kFrameSize)));
        at = (at + vorn::rnn_vad::kFrameSize) % x.size();
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VadStateProcessFrame);

void BM_VadEffectBlock(benchmark::State& state) {
    const auto x = test_signal();
    vorn::VadProcessor vad({});
    size_t at = 0;
    for (auto _ : state) {
        std::optional<vorn::Block> slot(vorn::Block{});
        for (size_t i = 0; i < vorn::kFramesPerBlock; ++i)
            slot->samples[2 * i] = slot->samples[2 * i + 1] = x[(at + i) % x.size()] / 32768.0f;
        at = (at + vorn::kFramesPerBlock) % x.size();
        vad.process(slot);
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_VadEffectBlock);

}  // namespace
