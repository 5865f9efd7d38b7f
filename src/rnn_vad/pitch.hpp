// Pitch analysis of the voice activity features: the RNNoise reference algorithm
// (downsampling with a whitening predictor, coarse and fine correlation search, and the
// period-doubling check). Derived from RNNoise's pitch.c and celt_lpc.c, BSD-3-Clause;
// see COPYING in this folder.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace vorn::rnn_vad {

inline constexpr int kPitchMinPeriod = 60;
inline constexpr int kPitchMaxPeriod = 768;
inline constexpr size_t kPitchFrameSize = 960;
inline constexpr size_t kPitchBufferSize = kPitchMaxPeriod + kPitchFrameSize;  // 1728

// Finds the pitch period of the last 960 samples of a 1728-sample buffer. Keeps the
// previous period and gain between calls; all scratch space is part of the object.
class PitchFinder {
public:
    // Returns the period in samples at 48 kHz, in [60, 768).
    int find(std::span<const float, kPitchBufferSize> buffer) noexcept;

    int last_period() const noexcept { return last_period_; }
    float last_gain() const noexcept { return last_gain_; }

private:
    static constexpr size_t kHalf = kPitchBufferSize / 2;                        // 864
    static constexpr int kSearchMax = kPitchMaxPeriod - 3 * kPitchMinPeriod;   // 588

    void downsample(std::span<const float, kPitchBufferSize> x) noexcept;
    int search() noexcept;
    float remove_doubling(int& period) noexcept;
    void find_best(std::span<const float> xcorr, const float* y, int len, int max_pitch, int best[2]) const noexcept;

    int last_period_ = 0;
    float last_gain_ = 0;
    std::array<float, kHalf> lp_{};                       // downsampled, whitened buffer
    std::array<float, kPitchFrameSize / 4> x4_{};         // 240
    std::array<float, (kPitchFrameSize + kSearchMax) / 4> y4_{};  // 387
    std::array<float, kSearchMax / 2> xcorr_{};           // 294
    std::array<float, kPitchMaxPeriod / 2 + 1> yy_{};     // 385
};

}  // namespace vorn::rnn_vad
