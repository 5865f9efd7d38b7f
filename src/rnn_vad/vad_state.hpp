// The neural voice activity detector: RNNoise's feature extraction at 48 kHz (22 bands,
// pitch correlation, cepstra; 42 features) feeding the recurrent network, one 10 ms
// frame at a time.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "rnn_vad/pitch.hpp"
#include "rnn_vad/rnn_model.hpp"

namespace vorn::rnn_vad {

inline constexpr size_t kFrameSize = 480;   // 10 ms at 48 kHz
inline constexpr size_t kWindowSize = 960;
inline constexpr size_t kFreqSize = kWindowSize / 2 + 1;
inline constexpr size_t kBandCount = 22;
inline constexpr size_t kCepstralMemory = 8;

// Band edges in FFT bins.
inline constexpr std::array<size_t, kBandCount> kBandEdges = {0,  4,  8,  12,  16,  20,  24,  28,  32,  40,  48,
                                                              56, 64, 80, 96, 112, 136, 160, 192, 240, 312, 400};

// A forward real FFT of 960 points, planned once (kissfft), scratch included.
class RealFft {
public:
    RealFft();
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    // out[k] = sum_n in[n] e^{-2 pi i k n / 960} / 960, k in 0..480.
    void forward(std::span<const float, kWindowSize> in, std::span<std::complex<float>, kFreqSize> out) noexcept;

private:
    void* cfg_;
};

class VadState {
public:
    // A detector with the built-in model and all history zero.
    VadState();
    // A detector with the caller's model (which must outlive it unless shared here).
    explicit VadState(std::shared_ptr<const RnnModel> model);

    VadState(const VadState&) = delete;
    VadState& operator=(const VadState&) = delete;

    // Speech probability in [0, 1] of one frame of 480 samples at 16-bit scale (full
    // scale 32768). Fewer samples are processed as they are: only they enter the
    // buffers. Digital silence (band energy below 0.04) returns 0 without touching the
    // cepstral history or the network state. Allocates nothing.
    float process_frame(std::span<const float> samples) noexcept;

    // The 42 features of the last frame that was not silence.
    std::span<const float, kFeatureCount> features() const noexcept { return features_; }
    const RnnState& rnn() const noexcept { return rnn_; }
    const PitchFinder& pitch() const noexcept { return pitch_; }

private:
    void band_energy(std::span<const std::complex<float>, kFreqSize> x,
                     std::span<float, kBandCount> out) const noexcept;
    void band_corr(std::span<const std::complex<float>, kFreqSize> x, std::span<const std::complex<float>, kFreqSize> p,
                   std::span<float, kBandCount> out) const noexcept;

    std::shared_ptr<const RnnModel> owned_model_;
    std::array<float, kWindowSize> analysis_{};
    std::array<float, kPitchBufferSize> pitch_buffer_{};
    std::array<float, 2> hp_mem_{};
    std::array<std::array<float, kBandCount>, kCepstralMemory> cepstral_memory_{};
    size_t cepstral_pos_ = 0;
    PitchFinder pitch_;
    RnnState rnn_;
    RealFft fft_;
    std::array<float, kFeatureCount> features_{};
    // Scratch.
    std::array<float, kWindowSize> windowed_{};
    std::array<std::complex<float>, kFreqSize> x_spec_{};
    std::array<std::complex<float>, kFreqSize> p_spec_{};
};

}  // namespace vorn::rnn_vad
