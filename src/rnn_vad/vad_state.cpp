// Feature extraction after RNNoise's denoise.c (BSD-3-Clause, see COPYING).
#include "rnn_vad/vad_state.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace vorn::rnn_vad {

namespace {

// Tables built once and shared by every detector. half_window holds sin(pi/2 * s^2) with s =
// sin(pi/2 (i + 0.5) / 480) for the 480 rising samples; since s at i and at 479 - i are sine and
// cosine of the same angle, w[i]^2 + w[479 - i]^2 = 1. dct holds cos((i + 0.5) j pi / 22), indexed
// [band i][coefficient j], with column 0 scaled by sqrt(0.5); together with the sqrt(2/22) factor
// in dct() this gives an orthonormal DCT-II.
struct Tables {
    std::array<float, kFrameSize> half_window{};
    std::array<float, kBandCount * kBandCount> dct{};
    Tables() {
        const double pi = 3.14159265358979323846;
        for (size_t i = 0; i < kFrameSize; ++i) {
            const double s = std::sin(0.5 * pi * (static_cast<double>(i) + 0.5) / kFrameSize);
            half_window[i] = static_cast<float>(std::sin(0.5 * pi * s * s));
        }
        for (size_t i = 0; i < kBandCount; ++i)
            for (size_t j = 0; j < kBandCount; ++j) {
                dct[i * kBandCount + j] =
                    static_cast<float>(std::cos((static_cast<double>(i) + 0.5) * static_cast<double>(j) * pi / kBandCount));
                if (j == 0) dct[i * kBandCount + j] *= static_cast<float>(std::sqrt(0.5));
            }
    }
};

// Function-local static, built on the first call; both VadState constructors call it so the tables
// exist before the first frame is processed.
const Tables& tables() {
    static const Tables t;
    return t;
}

// Output i is sqrt(2/22) times the sum over bands j of in[j] * table[j][i]. Only the first
// out.size() coefficients are computed, and out must not be longer than 22; both calls here pass
// 22.
void dct(std::span<float> out, std::span<const float, kBandCount> in) {
    const auto& table = tables().dct;
    const double scale = std::sqrt(2.0 / 22);
    for (size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (size_t j = 0; j < kBandCount; ++j) sum += in[j] * table[j * kBandCount + i];
        out[i] = static_cast<float>(sum * scale);
    }
}

// Applies the rising half to the first 480 samples and its mirror to the last 480, giving a
// symmetric 960-sample window; x[0] and x[959] both get w[0].
void apply_window(std::span<float, kWindowSize> x) {
    const auto& w = tables().half_window;
    for (size_t i = 0; i < kFrameSize; ++i) {
        x[i] *= w[i];
        x[kWindowSize - 1 - i] *= w[i];
    }
}

// Spreads per-bin values over the bands with triangular weights.
template <class BinValue>
void spread(std::span<float, kBandCount> out, BinValue value) {
    // Each band's bins are shared linearly between that band and the next. With the first band 4
    // bins wide, bin 0 goes wholly to band 0, bin 2 goes half to band 0 and half to band 1, and
    // bin 3 goes three quarters to band 1. Bins from 400 up are never read.
    std::array<float, kBandCount> sum{};
    for (size_t b = 0; b + 1 < kBandCount; ++b) {
        const size_t width = kBandEdges[b + 1] - kBandEdges[b];
        for (size_t j = 0; j < width; ++j) {
            const float frac = static_cast<float>(j) / static_cast<float>(width);
            const float v = value(kBandEdges[b] + j);
            sum[b] += (1 - frac) * v;
            sum[b + 1] += frac * v;
        }
    }
    // The first and last bands receive weight from only one side, so they are doubled to match the
    // others.
    sum[0] *= 2;
    sum[kBandCount - 1] *= 2;
    std::copy(sum.begin(), sum.end(), out.begin());
}

}  // namespace

// A null plan from kissfft is turned into std::bad_alloc, so a constructed RealFft always holds a
// plan.
RealFft::RealFft() : cfg_(kiss_fftr_alloc(static_cast<int>(kWindowSize), 0, nullptr, nullptr)) {
    if (!cfg_) throw std::bad_alloc();
}

RealFft::~RealFft() { kiss_fftr_free(cfg_); }

void RealFft::forward(std::span<const float, kWindowSize> in, std::span<std::complex<float>, kFreqSize> out) noexcept {
    // The output is written through kissfft's complex type, which must have the same size as
    // std::complex<float>.
    static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));
    kiss_fftr(static_cast<kiss_fftr_cfg>(cfg_), in.data(), reinterpret_cast<kiss_fft_cpx*>(out.data()));
    // kissfft leaves the transform unscaled; dividing by 960 gives the normalized sum the header
    // states, so an input of all ones gives out[0] = 1.
    constexpr float scale = 1.0f / kWindowSize;
    for (auto& c : out) c *= scale;
}

// Calling tables() here builds the shared tables before the first frame.
VadState::VadState() : rnn_(RnnModel::builtin()) { (void)tables(); }

// rnn_ is declared after owned_model_, so owned_model_ already holds the moved-in pointer when the
// ternary reads it; a null model falls back to the built-in one.
VadState::VadState(std::shared_ptr<const RnnModel> model)
    : owned_model_(std::move(model)), rnn_(owned_model_ ? *owned_model_ : RnnModel::builtin()) {
    (void)tables();
}

void VadState::band_energy(std::span<const std::complex<float>, kFreqSize> x,
                           std::span<float, kBandCount> out) const noexcept {
    // Band energy spreads |X[k]|^2 over the bands with the triangular weights.
    spread(out, [&](size_t k) { return std::norm(x[k]); });
}

void VadState::band_corr(std::span<const std::complex<float>, kFreqSize> x,
                         std::span<const std::complex<float>, kFreqSize> p,
                         std::span<float, kBandCount> out) const noexcept {
    // Real part of x[k] * conj(p[k]), the per-bin correlation of the frame with the spectrum one
    // pitch period back.
    spread(out, [&](size_t k) { return x[k].real() * p[k].real() + x[k].imag() * p[k].imag(); });
}

float VadState::process_frame(std::span<const float> samples) noexcept {
    // Longer input is cut to 480 samples. The buffers shift by n, so a short frame of 100 samples
    // moves the analysis window by 100 samples instead of 480.
    const size_t n = std::min(samples.size(), kFrameSize);

    // 1. High-pass filter; shift the filtered samples into both buffers.
    std::copy(analysis_.begin() + static_cast<std::ptrdiff_t>(n), analysis_.end(), analysis_.begin());
    std::copy(pitch_buffer_.begin() + static_cast<std::ptrdiff_t>(n), pitch_buffer_.end(), pitch_buffer_.begin());
    float* a_tail = analysis_.data() + kWindowSize - n;
    float* p_tail = pitch_buffer_.data() + kPitchBufferSize - n;
    for (size_t i = 0; i < n; ++i) {
        // A non-finite sample would poison the filter memory for good: it counts as 0.
        const float x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
        const float y = x + hp_mem_[0];
        // The filter state in hp_mem_ carries over between calls, so consecutive frames are
        // filtered as one stream; it is computed in double and stored as float.
        hp_mem_[0] = static_cast<float>(hp_mem_[1] + (-2.0 * x - (-1.99599f) * static_cast<double>(y)));
        hp_mem_[1] = static_cast<float>(1.0 * x - 0.99600f * static_cast<double>(y));
        a_tail[i] = y;
        p_tail[i] = y;
    }

    // 2., 3. Windowed spectrum of the analysis buffer and its band energies.
    std::array<float, kBandCount> ex{}, ep{}, exp{};
    // The window is applied to a copy because the unwindowed analysis buffer is shifted and reused
    // by the next frame.
    std::copy(analysis_.begin(), analysis_.end(), windowed_.begin());
    apply_window(windowed_);
    fft_.forward(windowed_, x_spec_);
    band_energy(x_spec_, ex);

    // 4. Pitch.
    const int period = pitch_.find(pitch_buffer_);

    // 5. Spectrum of the buffer one period back; band correlation with the frame.
    std::copy_n(pitch_buffer_.begin() + static_cast<std::ptrdiff_t>(kPitchBufferSize - kWindowSize - period),
                kWindowSize, windowed_.begin());
    apply_window(windowed_);
    fft_.forward(windowed_, p_spec_);
    band_energy(p_spec_, ep);
    // The correlation is normalized by sqrt(0.001 + Ex * Ep). The 0.001 keeps empty bands finite,
    // so a band with no energy in either spectrum gives 0 instead of dividing by zero.
    band_corr(x_spec_, p_spec_, exp);
    for (size_t b = 0; b < kBandCount; ++b)
        exp[b] = static_cast<float>(exp[b] / std::sqrt(0.001 + static_cast<double>(ex[b]) * ep[b]));

    // 6. Log spectrum with its floor following the peak.
    std::array<float, kBandCount> ly{};
    // Worked floor: starting from -2, a first band with l = 3 lifts log_max and follow to 3. A
    // next band with raw l = 0 becomes max(3 - 7, max(1.5, 0)) = 1.5. The log spectrum therefore
    // falls by at most 1.5 per band and never more than 7 below the highest value so far.
    float log_max = -2, follow = -2, energy = 0;
    for (size_t b = 0; b < kBandCount; ++b) {
        float l = static_cast<float>(std::log10(1e-2 + ex[b]));
        l = std::max(log_max - 7, std::max(follow - 1.5f, l));
        ly[b] = l;
        log_max = std::max(log_max, l);
        follow = std::max(follow - 1.5f, l);
        energy += ex[b];
    }

    // 7. Silence: leave the history and the network alone.
    if (!(energy >= 0.04f)) return 0.0f;

    // 8. Features.
    std::array<float, kFeatureCount> f{};
    std::array<float, kBandCount> tmp{};
    // Only the first six coefficients of the pitch-correlation DCT become features 34 to 39, two
    // of them shifted by fixed offsets.
    dct(tmp, exp);
    for (size_t i = 0; i < 6; ++i) f[34 + i] = tmp[i];
    f[34] -= 1.3f;
    f[35] -= 0.9f;
    // The period is offset by 300 and scaled; a period of 400 gives 1.0.
    f[40] = static_cast<float>(0.01 * (period - 300));

    // The cepstrum of the log spectrum fills f[0..21]; the pitch features from index 34 up are not
    // touched.
    dct(std::span<float>(f.data(), kBandCount), ly);
    f[0] -= 12;
    f[1] -= 4;
    // Ring of the last eight cepstra. c0 is the slot overwritten now, and c1 and c2 are the two
    // previous frames, taken before cepstral_pos_ advances. Until three non-silent frames have
    // been seen, the older slots still hold zeros.
    auto& c0 = cepstral_memory_[cepstral_pos_];
    const auto& c1 = cepstral_memory_[(cepstral_pos_ + kCepstralMemory - 1) % kCepstralMemory];
    const auto& c2 = cepstral_memory_[(cepstral_pos_ + kCepstralMemory - 2) % kCepstralMemory];
    std::copy_n(f.begin(), kBandCount, c0.begin());
    cepstral_pos_ = (cepstral_pos_ + 1) % kCepstralMemory;
    // Features 0 to 5 become the sum of the last three frames' first six cepstra, 22 to 27 the
    // difference c0 - c2, and 28 to 33 the second difference; 6 to 21 keep the current cepstrum.
    for (size_t i = 0; i < 6; ++i) {
        f[i] = c0[i] + c1[i] + c2[i];
        f[kBandCount + i] = c0[i] - c2[i];
        f[kBandCount + 6 + i] = c0[i] - 2 * c1[i] + c2[i];
    }
    // Variability takes, for each of the eight stored cepstra, the squared distance to its nearest
    // other one and averages these; an unchanging history gives 0 and so f[41] = -2.1.
    float variability = 0;
    for (size_t i = 0; i < kCepstralMemory; ++i) {
        float mindist = 1e15f;
        for (size_t j = 0; j < kCepstralMemory; ++j) {
            if (j == i) continue;
            float dist = 0;
            for (size_t k = 0; k < kBandCount; ++k) {
                const float d = cepstral_memory_[i][k] - cepstral_memory_[j][k];
                dist += d * d;
            }
            mindist = std::min(mindist, dist);
        }
        variability += mindist;
    }
    f[41] = static_cast<float>(variability / kCepstralMemory - 2.1);
    // features_ is only written here, so after a silent frame it still holds the features of the
    // last non-silent frame.
    features_ = f;

    // 9. The network.
    const float p = rnn_.compute_vad(features_);
    // The clamp keeps the returned value in [0, 1] whatever the network produces.
    return std::clamp(p, 0.0f, 1.0f);
}

}  // namespace vorn::rnn_vad
