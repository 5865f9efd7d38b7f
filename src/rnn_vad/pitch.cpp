// Derived from RNNoise (pitch.c, celt_lpc.c): Copyright (c) 2007-2017 Jean-Marc Valin,
// (c) 2005-2017 Xiph.Org Foundation, (c) 2017 Mozilla. BSD-3-Clause, see COPYING.
#include "rnn_vad/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vorn::rnn_vad {

namespace {

// Adds terms in index order; with n of 0 the result is 0.
float inner_prod(const float* x, const float* y, int n) noexcept {
    float s = 0;
    for (int i = 0; i < n; ++i) s += x[i] * y[i];
    return s;
}

// xcorr[i] = inner_prod(x, y + i, len) for i in 0..max_pitch, eight lags at a time:
// each sum still adds its terms in order, but the eight chains overlap in the CPU.
void pitch_xcorr(const float* x, const float* y, float* xcorr, int len, int max_pitch) noexcept {
    // Lags come in blocks of eight while a whole block fits, and the rest go through inner_prod.
    // In the coarse search, max_pitch is 147: eighteen blocks cover lags 0..143 and inner_prod
    // handles 144..146. y must hold len + max_pitch - 1 values.
    int i = 0;
    for (; i + 8 <= max_pitch; i += 8) {
        float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int j = 0; j < len; ++j) {
            const float xj = x[j];
            const float* yj = y + i + j;
            for (int k = 0; k < 8; ++k) s[k] += xj * yj[k];
        }
        for (int k = 0; k < 8; ++k) xcorr[i + k] = s[k];
    }
    for (; i < max_pitch; ++i) xcorr[i] = inner_prod(x, y + i, len);
}

// The products are taken in double so xx·yy cannot overflow float. The added 1 keeps zero energies
// from dividing by zero. For xy = xx = yy = 4 the result is 4/√17 ≈ 0.97.
float pitch_gain(float xy, float xx, float yy) noexcept {
    return static_cast<float>(xy / std::sqrt(1.0 + static_cast<double>(xx) * static_cast<double>(yy)));
}

// Levinson-Durbin recursion: `order` predictor coefficients from order+1 correlations.
void lpc(float* out, const float* ac, int order) noexcept {
    // The output is zeroed first, so a silent input (ac[0] == 0) returns an all-zero predictor.
    std::fill(out, out + order, 0.0f);
    float error = ac[0];
    if (ac[0] == 0) return;
    for (int i = 0; i < order; ++i) {
        float rr = 0;
        for (int j = 0; j < i; ++j) rr += out[j] * ac[i - j];
        rr += ac[i + 1];
        // The reflection coefficient r comes from the coefficients so far; the loop below updates
        // them in symmetric pairs in place.
        const float r = -rr / error;
        out[i] = r;
        for (int j = 0; j < (i + 1) >> 1; ++j) {
            const float t1 = out[j];
            const float t2 = out[i - 1 - j];
            out[j] = t1 + r * t2;
            out[i - 1 - j] = t2 + r * t1;
        }
        // The error shrinks by a factor of (1 - r²). Once it falls below 0.001·ac[0] the remaining
        // coefficients stay zero.
        error = error - r * r * error;
        if (error < 0.001f * ac[0]) break;
    }
}

}  // namespace

void PitchFinder::downsample(std::span<const float, kPitchBufferSize> x) noexcept {
    constexpr int len = static_cast<int>(kPitchBufferSize);
    float* lp = lp_.data();
    // Halves the rate with taps 0.25, 0.5 and 0.25, giving 864 values. The last one, i = 863,
    // reads x[1727], the final sample. lp[0] has no x[-1] term.
    for (int i = 1; i < len >> 1; ++i) lp[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
    lp[0] = 0.5f * (0.5f * x[1] + x[0]);

    // Autocorrelation, lags 0..4.
    constexpr int n = len >> 1;
    float ac[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k <= i; ++k) ac[k] += lp[i] * lp[i - k];
    for (int i = 4; i < n; ++i)
        for (int k = 0; k <= 4; ++k) ac[k] += lp[i] * lp[i - k];
    ac[0] *= 1.0001f;  // noise floor at -40 dB
    // Each lag is scaled by 1 - (0.008·i)²; for i = 4 that is 0.998976.
    for (int i = 1; i <= 4; ++i) ac[i] -= ac[i] * (0.008f * static_cast<float>(i)) * (0.008f * static_cast<float>(i));

    float a[4];
    lpc(a, ac, 4);
    float tmp = 1.0f;
    // Coefficients are scaled by 0.9, 0.81, 0.729 and 0.6561 in turn.
    for (float& c : a) {
        tmp *= 0.9f;
        c *= tmp;
    }
    constexpr float c1 = 0.8f;
    // These five taps are the product of (1 + a₀z⁻¹ + … + a₃z⁻⁴) and (1 + 0.8z⁻¹).
    const float num[5] = {a[0] + 0.8f, a[1] + c1 * a[0], a[2] + c1 * a[1], a[3] + c1 * a[2], c1 * a[3]};
    float mem[5] = {0, 0, 0, 0, 0};
    // The filter runs in place. mem keeps the last five unfiltered inputs, so overwriting lp[i]
    // does not change later outputs.
    for (int i = 0; i < n; ++i) {
        const float xi = lp[i];
        const float sum = xi + num[0] * mem[0] + num[1] * mem[1] + num[2] * mem[2] + num[3] * mem[3] + num[4] * mem[4];
        mem[4] = mem[3];
        mem[3] = mem[2];
        mem[2] = mem[1];
        mem[1] = mem[0];
        mem[0] = xi;
        lp[i] = sum;
    }
}

// Keeps the two lags with the largest xcorr²/syy, comparing the fractions by cross-multiplying.
// Only positive correlations count. Because best_den starts at 0 and best_num at -1, the first
// positive lag always wins. With no positive lag, best stays {0, 1}.
void PitchFinder::find_best(std::span<const float> xcorr, const float* y, int len, int max_pitch,
                            int best[2]) const noexcept {
    float syy = 1;
    float best_num[2] = {-1, -1};
    float best_den[2] = {0, 0};
    best[0] = 0;
    best[1] = 1;
    for (int j = 0; j < len; ++j) syy += y[j] * y[j];
    for (int i = 0; i < max_pitch; ++i) {
        if (xcorr[static_cast<size_t>(i)] > 0) {
            // Scaled down so that squaring neither underflows nor overflows.
            const float x16 = xcorr[static_cast<size_t>(i)] * 1e-12f;
            const float num = x16 * x16;
            if (num * best_den[1] > best_num[1] * syy) {
                if (num * best_den[0] > best_num[0] * syy) {
                    best_num[1] = best_num[0];
                    best_den[1] = best_den[0];
                    best[1] = best[0];
                    best_num[0] = num;
                    best_den[0] = syy;
                    best[0] = i;
                } else {
                    best_num[1] = num;
                    best_den[1] = syy;
                    best[1] = i;
                }
            }
        }
        // Slides the energy window one sample, so y must hold len + max_pitch values. Clamping at
        // 1 stops rounding from driving syy to zero or below.
        syy += y[i + len] * y[i + len] - y[i] * y[i];
        syy = std::max(1.0f, syy);
    }
}

int PitchFinder::search() noexcept {
    // x is the newest 480 downsampled samples, lp_[384..863]. The coarse stage uses a quarter of
    // the rate: 240 x values, 387 y values and 147 lags.
    const float* x = lp_.data() + (kPitchMaxPeriod >> 1);
    const float* y = lp_.data();
    constexpr int len = static_cast<int>(kPitchFrameSize);
    constexpr int max_pitch = kSearchMax;
    constexpr int lag = len + max_pitch;
    int best[2] = {0, 0};

    // Coarse search at a further decimation by 2.
    for (int j = 0; j < len >> 2; ++j) x4_[static_cast<size_t>(j)] = x[2 * j];
    for (int j = 0; j < lag >> 2; ++j) y4_[static_cast<size_t>(j)] = y[2 * j];
    pitch_xcorr(x4_.data(), y4_.data(), xcorr_.data(), len >> 2, max_pitch >> 2);
    find_best(xcorr_, y4_.data(), len >> 2, max_pitch >> 2, best);

    // Fine search around the two candidates.
    // At most ten lags (within 2 of either candidate) are correlated, all in one pass
    // so that their sums, each still added in order, overlap in the CPU.
    constexpr int kLags = 10;
    int lags[kLags];
    int count = 0;
    // All 294 half-rate lags are zeroed. Only those within 2 of twice a coarse candidate are
    // correlated; two windows of five give at most ten.
    for (int i = 0; i < max_pitch >> 1; ++i) {
        xcorr_[static_cast<size_t>(i)] = 0;
        if (std::abs(i - 2 * best[0]) > 2 && std::abs(i - 2 * best[1]) > 2) continue;
        lags[count++] = i;
    }
    if (count > 0) {
        // Unused slots repeat lags[0], so the inner loop always runs ten sums; the extra sums are
        // discarded.
        for (int k = count; k < kLags; ++k) lags[k] = lags[0];
        float sums[kLags] = {};
        for (int j = 0; j < len >> 1; ++j) {
            const float xj = x[j];
            for (int k = 0; k < kLags; ++k) sums[k] += xj * y[lags[k] + j];
        }
        for (int k = 0; k < count; ++k) xcorr_[static_cast<size_t>(lags[k])] = std::max(-1.0f, sums[k]);
    }
    // Reads y up to 480 + 294 = 774 values, within the 864 in lp_.
    find_best(xcorr_, y, len >> 1, max_pitch >> 1, best);

    // Half-sample refinement.
    int offset = 0;
    if (best[0] > 0 && best[0] < (max_pitch >> 1) - 1) {
        const float a = xcorr_[static_cast<size_t>(best[0] - 1)];
        const float b = xcorr_[static_cast<size_t>(best[0])];
        const float c = xcorr_[static_cast<size_t>(best[0] + 1)];
        // Example: best = 100 with a = 5, b = 10, c = 9 gives c - a = 4 > 3.5, so offset = 1 and
        // the result is 199.
        if ((c - a) > 0.7f * (b - a))
            offset = 1;
        else if ((a - c) > 0.7f * (b - c))
            offset = -1;
    }
    return 2 * best[0] - offset;
}

float PitchFinder::remove_doubling(int& period) noexcept {
    static constexpr int kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
    constexpr int minperiod0 = kPitchMinPeriod;
    constexpr int maxperiod = kPitchMaxPeriod / 2;
    constexpr int minperiod = kPitchMinPeriod / 2;
    constexpr int n = static_cast<int>(kPitchFrameSize) / 2;
    // Works at half rate on the newest 480 samples. The previous period and gain come from the
    // last call, and both are 0 on the first call.
    const int prev_period = last_period_ / 2;
    const float prev_gain = last_gain_;
    const float* x = lp_.data() + maxperiod;

    int t0 = period / 2;
    if (t0 >= maxperiod) t0 = maxperiod - 1;
    int t = t0;

    float xx = 0, xy = 0;
    for (int i = 0; i < n; ++i) {
        xx += x[i] * x[i];
        xy += x[i] * x[i - t0];
    }
    yy_[0] = xx;
    float yy = xx;
    // yy_[i] is the energy of the window starting i samples back. Each step adds the sample that
    // enters the window and drops the one that leaves.
    for (int i = 1; i <= maxperiod; ++i) {
        yy = yy + x[-i] * x[-i] - x[n - i] * x[n - i];
        yy_[static_cast<size_t>(i)] = std::max(0.0f, yy);
    }
    yy = yy_[static_cast<size_t>(t0)];
    float best_xy = xy;
    float best_yy = yy;
    const float g0 = pitch_gain(xy, xx, yy);
    float g = g0;

    // Candidates at the sub-multiples T0/k.
    for (int k = 2; k <= 15; ++k) {
        // t1 is t0/k rounded. For t0 = 200 and k = 3 it is 403/6 = 67, and t1b is (2·2·200 + 3)/6
        // = 133. The loop stops once t1 < 30.
        const int t1 = (2 * t0 + k) / (2 * k);
        if (t1 < minperiod) break;
        int t1b;
        if (k == 2)
            t1b = (t1 + t0 > maxperiod) ? t0 : t0 + t1;
        else
            t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
        float xy1 = 0, xy2 = 0;
        for (int i = 0; i < n; ++i) {
            xy1 += x[i] * x[i - t1];
            xy2 += x[i] * x[i - t1b];
        }
        const float cxy = 0.5f * (xy1 + xy2);
        const float cyy = 0.5f * (yy_[static_cast<size_t>(t1)] + yy_[static_cast<size_t>(t1b)]);
        const float g1 = pitch_gain(cxy, xx, cyy);
        float cont;
        // If t1 matches the previous period, that period's gain lowers the threshold.
        if (std::abs(t1 - prev_period) <= 1)
            cont = prev_gain;
        else if (std::abs(t1 - prev_period) <= 2 && 5 * k * k < t0)
            cont = 0.5f * prev_gain;
        else
            cont = 0;
        // Short periods need stronger evidence (short-term correlation fakes them). As in
        // the reference algorithm, the stricter threshold for periods below twice the
        // minimum is shadowed by the one below three times the minimum.
        float thresh = std::max(0.3f, 0.7f * g0 - cont);
        if (t1 < 3 * minperiod) thresh = std::max(0.4f, 0.85f * g0 - cont);
        // Later k overrides earlier ones, so the shortest passing sub-multiple wins.
        if (g1 > thresh) {
            best_xy = cxy;
            best_yy = cyy;
            t = t1;
            g = g1;
        }
    }
    best_xy = std::max(0.0f, best_xy);
    // Negative correlation is floored to 0. The gain is 1 when the energy does not exceed the
    // correlation.
    float pg = (best_yy <= best_xy) ? 1.0f : best_xy / (best_yy + 1);

    float xc[3];
    // Correlates at t - 1, t and t + 1, then applies the same 0.7 rule as search to choose the
    // offset.
    for (int k = 0; k < 3; ++k) xc[k] = inner_prod(x, x - (t + k - 1), n);
    int offset = 0;
    if ((xc[2] - xc[0]) > 0.7f * (xc[1] - xc[0]))
        offset = 1;
    else if ((xc[0] - xc[2]) > 0.7f * (xc[1] - xc[2]))
        offset = -1;
    if (pg > g) pg = g;
    // Returns to the full rate and clamps the period to at least 60.
    period = 2 * t + offset;
    if (period < minperiod0) period = minperiod0;
    return pg;
}

int PitchFinder::find(std::span<const float, kPitchBufferSize> buffer) noexcept {
    // The order matters: downsample fills lp_ for both later steps, and remove_doubling reads the
    // previous period and gain before they are overwritten. Subtracting from 768 turns the lag
    // from search into a period.
    downsample(buffer);
    int period = kPitchMaxPeriod - search();
    const float gain = remove_doubling(period);
    last_period_ = period;
    last_gain_ = gain;
    return period;
}

}  // namespace vorn::rnn_vad
