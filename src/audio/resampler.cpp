/*
 * Converts audio between the caller's sample rate and channel layout and the pipeline's stereo
 * blocks, using libsamplerate. Resampler either wraps one converter or, at equal rates, copies
 * samples straight through. IngressResampler collects converted caller input into a Block and
 * hands it out once full; mono input is written into the block's second half and then spread over
 * both channels. EgressResampler pulls blocks from a source and converts them into the caller's
 * buffer. Whatever part of a block does not fit stays in left_ and is drained first on the next
 * call.
 */
#include "audio/resampler.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vorn {

// The ratio is output rate over input rate. With pass_through no converter is created, so state_
// stays null; pass_through() reports exactly that.
Resampler::Resampler(unsigned channels, double ratio, bool pass_through) : channels_(channels), ratio_(ratio) {
    if (!pass_through) {
        int error = 0;
        state_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error));
        // Creation fails only for a bad converter type or channel count.
        assert(state_ && "libsamplerate converter creation failed");
        // The assert disappears in release builds, so a failed creation still stops here.
        if (!state_) std::abort();
    }
}

Result<std::pair<size_t, size_t>, ResampleError> Resampler::process(std::span<const float> input,
                                                                      std::span<float> output) {
    // The copy counts samples, not frames: for an input of 1000 samples and an output of 600, it
    // copies 600 and returns (600, 600).
    if (!state_) {
        const size_t n = std::min(input.size(), output.size());
        if (n) std::memcpy(output.data(), input.data(), n * sizeof(float));
        return std::pair{n, n};
    }
    SRC_DATA data{};
    data.data_in = input.data();
    data.data_out = output.data();
    // The converter counts whole frames, so a trailing partial frame is ignored: 7 stereo samples
    // give 3 frames.
    data.input_frames = static_cast<long>(input.size() / channels_);
    data.output_frames = static_cast<long>(output.size() / channels_);
    // The stream never ends, so the converter keeps its filter history and any buffered input
    // across calls.
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (int rc = src_process(state_.get(), &data); rc != 0) return err(ResampleError{rc});
    // Frame counts are turned back into sample counts for the callers.
    return std::pair{static_cast<size_t>(data.input_frames_used) * channels_,
                     static_cast<size_t>(data.output_frames_gen) * channels_};
}

// The ratio is 48000 over the caller's rate, so 44100 Hz gives about 1.088. Mono starts writing at
// kFramesPerBlock, so the in-place spread can read each value before overwriting it.
IngressResampler::IngressResampler(uint32_t sample_rate, bool stereo)
    : resampler_(stereo ? 2 : 1, static_cast<double>(kSampleRate) / sample_rate, sample_rate == kSampleRate),
      pos_(stereo ? 0 : kFramesPerBlock),
      sample_rate_(sample_rate),
      stereo_(stereo) {
    VORN_DEBUG("creating ingress resampler with {} Hz (stereo: {})", sample_rate, stereo);
}

Result<std::optional<Block>, ResampleError> IngressResampler::step(std::span<const float>& input) {
    // The converter may hold input it has taken but not yet turned into output; it is
    // asked again with whatever input is left until the block is full or nothing moves.
    while (true) {
        // In pass-through, no input means no output. A converter is still asked, because it may
        // emit output it buffered earlier.
        if (input.empty() && resampler_.pass_through()) return std::optional<Block>{};
        auto r = resampler_.process(input, std::span<float>(block_.samples).subspan(pos_));
        if (!r) return err(r.error());
        const auto [consumed, written] = *r;
        input = input.subspan(consumed);
        pos_ += written;
        if (pos_ >= kSamplesPerBlock) break;
        if (consumed == 0 && written == 0) {
            // A trailing partial frame the converter cannot take is dropped.
            input = {};
            return std::optional<Block>{};
        }
    }
    // Slots 2i and 2i+1 never lie past kFramesPerBlock + i, so each mono value is read before its
    // slot is overwritten. For the last frame, 2i+1 is that same slot, and it has already been
    // read.
    if (!stereo_) {
        const float* mono = block_.samples.data() + kFramesPerBlock;
        for (size_t i = 0; i < kFramesPerBlock; ++i) {
            const float s = mono[i] * kMonoSpreadGain;
            block_.samples[2 * i] = s;
            block_.samples[2 * i + 1] = s;
        }
    }
    // The next block starts filling at the layout's start offset again.
    pos_ = start();
    std::optional<Block> full(std::move(block_));
    block_ = Block();
    return full;
}

// Here the ratio is reversed: the caller's rate over 48000.
EgressResampler::EgressResampler(uint32_t sample_rate, bool stereo)
    : resampler_(stereo ? 2 : 1, static_cast<double>(sample_rate) / kSampleRate, sample_rate == kSampleRate),
      sample_rate_(sample_rate),
      stereo_(stereo) {
    VORN_DEBUG("creating egress resampler with {} Hz (stereo: {})", sample_rate, stereo);
}

Result<size_t, ResampleError> EgressResampler::drain(std::span<float> output, size_t done) {
    // Only the part of the left-over block that has not been consumed yet.
    const auto input = std::span<const float>(left_.samples).subspan(left_consumed_, left_len_ - left_consumed_);
    auto rest = output.subspan(done);
    auto r = resampler_.process(input, rest);
    if (!r) return err(r.error());
    auto [consumed, written] = *r;
    if (consumed == 0 && written == 0 && rest.size() < resampler_.channels()) {
        // Less room than one frame (an odd count for stereo output): fill it with silence.
        std::fill(rest.begin(), rest.end(), 0.0f);
        written = rest.size();
    }
    // If no progress is made despite room left, the rest of the block is dropped. Otherwise
    // process would keep calling drain without end instead of fetching a new block.
    if (consumed == 0 && written == 0 && !rest.empty()) consumed = input.size();  // no progress: drop it
    left_consumed_ += consumed;
    // A left_len_ of 0 tells process there is nothing left over.
    if (left_consumed_ >= left_len_) left_len_ = 0;
    return done + written;
}

}  // namespace vorn
