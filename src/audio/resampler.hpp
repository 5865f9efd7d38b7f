// Conversion between the caller's sample rate and layout and 48000 Hz stereo blocks.
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "audio/block.hpp"
#include "common/log.hpp"
#include "common/result.hpp"

namespace vorn {

struct ResampleError {
    int code;
    std::string to_string() const { return src_strerror(code); }
};

// Pass-through at 48000 Hz, otherwise a medium-quality sinc converter with a fixed ratio.
class Resampler {
public:
    Resampler(unsigned channels, double ratio, bool pass_through);

    // Returns (samples consumed, samples written).
    Result<std::pair<size_t, size_t>, ResampleError> process(std::span<const float> input, std::span<float> output);
    unsigned channels() const noexcept { return channels_; }
    bool pass_through() const noexcept { return !state_; }

private:
    struct Deleter {
        void operator()(SRC_STATE* s) const noexcept { src_delete(s); }
    };
    std::unique_ptr<SRC_STATE, Deleter> state_;
    unsigned channels_;
    double ratio_;
};

class IngressResampler {
public:
    IngressResampler(uint32_t sample_rate, bool stereo);

    // Consumes as much of `input` as fits into the current block (advancing `input`)
    // and returns the block once it is full. Call again until it returns nothing; by
    // then all input is consumed and the converter holds no complete block.
    Result<std::optional<Block>, ResampleError> step(std::span<const float>& input);

    uint32_t sample_rate() const noexcept { return sample_rate_; }
    bool stereo() const noexcept { return stereo_; }

private:
    size_t start() const noexcept { return stereo_ ? 0 : kFramesPerBlock; }

    Resampler resampler_;
    Block block_;
    size_t pos_;
    uint32_t sample_rate_;
    bool stereo_;
};

inline constexpr float kMonoSpreadGain = 0.70710677f;  // -3 dB per channel
inline constexpr float kMonoMixGain = 1.4142135f;
inline constexpr int kMaxEmptySourceResults = 100;

class EgressResampler {
public:
    EgressResampler(uint32_t sample_rate, bool stereo);

    // Fills all of `output` from blocks that `source()` yields and returns whether every
    // block used was silent. `source` returns Result<std::optional<Block>, E>; an empty
    // optional means "no block yet". E must offer E::from_text(std::string).
    template <class Source>
    auto process(Source&& source, std::span<float> output)
        -> Result<bool, typename std::invoke_result_t<Source&>::error_type>;

    uint32_t sample_rate() const noexcept { return sample_rate_; }
    bool stereo() const noexcept { return stereo_; }
    bool is_silent() const noexcept { return is_silent_; }

private:
    // Resamples the left-over block into `output` from `done`; returns the new `done`.
    Result<size_t, ResampleError> drain(std::span<float> output, size_t done);

    Resampler resampler_;
    Block left_;
    size_t left_consumed_ = 0;
    size_t left_len_ = 0;  // 0 when there is no left-over block
    bool left_flag_ = false;
    bool is_silent_ = true;
    uint32_t sample_rate_;
    bool stereo_;
};

template <class Source>
auto EgressResampler::process(Source&& source, std::span<float> output)
    -> Result<bool, typename std::invoke_result_t<Source&>::error_type> {
    using E = typename std::invoke_result_t<Source&>::error_type;
    bool all_silent = true;
    size_t done = 0;
    if (left_len_ > 0) {
        all_silent = all_silent && left_flag_;
        auto r = drain(output, done);
        if (!r) return err(E::from_text(r.error().to_string()));
        done = *r;
    }
    int empty_results = 0;
    while (done < output.size()) {
        auto next = source();
        if (!next) return err(std::move(next).error());
        if (!next->has_value()) {
            if (++empty_results >= kMaxEmptySourceResults) return err(E::from_text("pipeline processing failed to finish!"));
            continue;
        }
        empty_results = 0;
        left_ = std::move(**next);
        is_silent_ = left_.flag;
        all_silent = all_silent && left_.flag;
        left_flag_ = left_.flag;
        left_consumed_ = 0;
        if (stereo_) {
            left_len_ = kSamplesPerBlock;
        } else {
            for (size_t i = 0; i < kFramesPerBlock; ++i)
                left_.samples[i] = (left_.samples[2 * i] * kMonoMixGain + left_.samples[2 * i + 1] * kMonoMixGain) * 0.5f;
            left_len_ = kFramesPerBlock;
        }
        auto r = drain(output, done);
        if (!r) return err(E::from_text(r.error().to_string()));
        done = *r;
    }
    return all_silent;
}

}  // namespace vorn
