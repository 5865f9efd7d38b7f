/*
 * Runs the voice activity effect. Each pushed block is scored by a neural speech detector on a
 * mono copy and/or an RMS volume gate, then queued. The active flag and the hold counter give
 * hysteresis: thresholds switch with the state, and short runs of quiet blocks are tolerated.
 * process releases queued blocks in order, holding some back while inactive so speech onsets are
 * released as active. All state sits behind a pointer in State, so the header only needs a forward
 * declaration of the detector.
 */
#include "audio/vad.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/log.hpp"
#include "rnn_vad/vad_state.hpp"

namespace vorn {

namespace {

// The float's shortest decimal text, so 0.9f reads "0.9" rather than 0.8999999761.
std::string short_text(float v) {
    // 32 characters hold any float's shortest decimal form.
    std::array<char, 32> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    // r.ptr marks the end of the written text, so the zero-filled rest is excluded.
    return std::string(buf.data(), r.ptr);
}

// An absent range becomes JSON null.
nlohmann::json range_json(const std::optional<SensitivityRange>& r) {
    if (!r) return nullptr;
    // Through the shortest text, so the JSON number is the one the caller wrote.
    return {{"attack_threshold", std::stod(short_text(r->attack_threshold))},
            {"release_threshold", std::stod(short_text(r->release_threshold))}};
}

std::string range_text(const std::optional<SensitivityRange>& r) {
    if (!r) return "off";
    return "attack " + short_text(r->attack_threshold) + ", release " + short_text(r->release_threshold);
}

}  // namespace

std::string VadProcessorConfig::to_string() const {
    return "voice_activity: " + range_text(voice_activity) + "; volume_gate: " + range_text(volume_gate);
}

// First-in first-out queue of blocks in a ring that only grows: with the pipeline's
// one push per call it never holds more than three blocks, so steady processing moves
// blocks in and out without allocating.
class BlockQueue {
public:
    // Starts with four slots, one more than steady use needs.
    BlockQueue() : ring_(4) {}
    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    void push_back(Block b) {
        // A full ring doubles in size. Blocks are copied in queue order from head_, so the new
        // ring starts at index 0 with no wrap.
        if (count_ == ring_.size()) {
            std::vector<std::optional<Block>> bigger(ring_.size() * 2);
            for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
            ring_ = std::move(bigger);
            head_ = 0;
        }
        // The slot wraps around: with head 3, count 2 and size 4, the new block goes to slot 1.
        ring_[(head_ + count_) % ring_.size()] = std::move(b);
        ++count_;
    }
    // Requires a non-empty queue. Dereferencing an empty slot is undefined.
    Block pop_front() {
        Block b = std::move(*ring_[head_]);
        // Resetting leaves the slot empty, so a later push_back finds it free.
        ring_[head_].reset();
        head_ = (head_ + 1) % ring_.size();
        --count_;
        return b;
    }

private:
    std::vector<std::optional<Block>> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
};

struct VadProcessor::State {
    VadProcessorConfig config;
    bool active = false;
    // Counts how many more below-threshold blocks an active state tolerates before turning
    // inactive.
    unsigned hold = 0;
    BlockQueue queue;
    rnn_vad::VadState detector;
    std::array<float, kFramesPerBlock> mono{};
};

VadProcessor::VadProcessor(const VadProcessorConfig& config) : s_(std::make_unique<State>()) {
    s_->config = config;
    VORN_DEBUG("initializing vad; {}", config.to_string());
}

VadProcessor::~VadProcessor() = default;
VadProcessor::VadProcessor(VadProcessor&&) noexcept = default;
VadProcessor& VadProcessor::operator=(VadProcessor&&) noexcept = default;

void VadProcessor::set_config(const VadProcessorConfig& config) {
    VORN_DEBUG("applying vad config; {}", config.to_string());
    s_->config = config;
}

const VadProcessorConfig& VadProcessor::config() const noexcept { return s_->config; }
bool VadProcessor::active() const noexcept { return s_->active; }
unsigned VadProcessor::hold() const noexcept { return s_->hold; }
size_t VadProcessor::queued() const noexcept { return s_->queue.size(); }

void VadProcessor::push(Block block) {
    State& s = *s_;
    // While active, the release threshold applies; while inactive, the attack threshold does. With
    // the defaults (0.9 and 0.8), speech must reach 0.9 to start and fall below 0.8 to vote for
    // silence.
    auto threshold = [&s](const SensitivityRange& r) { return s.active ? r.release_threshold : r.attack_threshold; };

    bool below_voice = false;
    if (s.config.voice_activity) {
        const float threshold_p = threshold(*s.config.voice_activity);
        for (size_t i = 0; i < kFramesPerBlock; ++i)
            s.mono[i] = (block.samples[2 * i] + block.samples[2 * i + 1]) * 0.5f * 32768.0f;
        // A NaN probability counts as 0.
        auto finite = [](float p) { return std::isnan(p) ? 0.0f : p; };
        const float p1 = finite(s.detector.process_frame(std::span<const float>(s.mono.data(), rnn_vad::kFrameSize)));
        const float p2 = finite(s.detector.process_frame(
            std::span<const float>(s.mono.data() + rnn_vad::kFrameSize, rnn_vad::kFrameSize)));
        // The larger of the two frame probabilities decides. With p1 0.85, p2 0.7 and release 0.8,
        // the maximum is 0.85, so the block is not below.
        below_voice = std::max(p2, std::max(p1, 0.0f)) < threshold_p;
    }
    block.stamp();

    bool below_gate = false;
    if (s.config.volume_gate) {
        double sum = 0;
        for (float v : block.samples) sum += static_cast<double>(v) * v;
        const double rms = std::sqrt(sum / static_cast<double>(kSamplesPerBlock));
        // Flooring at the smallest normal float avoids log10(0). An all-zero block gives about
        // -758 dB; an RMS of 0.1 gives -20 dB.
        const double level = 20 * std::log10(std::max(rms, static_cast<double>(std::numeric_limits<float>::min())));
        below_gate = level < threshold(*s.config.volume_gate);
    }
    block.stamp();
    s.queue.push_back(std::move(block));

    // Either detector voting below is enough. With both off, no block is ever below, so the state
    // turns and stays active.
    const bool below = below_voice || below_gate;
    if (below) {
        if (s.active) {
            // Starting from a hold of 15, fifteen below blocks count it down to 0, and the
            // sixteenth turns the state inactive.
            if (s.hold > 0) {
                --s.hold;
            } else {
                s.active = false;
                s.hold = kHoldBlocks;
                VORN_DEBUG("vad processor state changed to inactive");
            }
        }
    } else {
        if (!s.active) {
            s.active = true;
            VORN_DEBUG("vad processor state changed to active");
        }
        // Every block that is not below refills the hold.
        s.hold = kHoldBlocks;
    }
}

void VadProcessor::process(std::optional<Block>& slot) {
    if (slot) {
        push(std::move(*slot));
        slot.reset();
    }
    State& s = *s_;
    // Blocks are held back only while inactive with voice activity on, until more than
    // kDelayBlocks are queued. Otherwise any queued block is released.
    const bool delayed = !s.active && s.config.voice_activity.has_value();
    if (delayed ? s.queue.size() > kDelayBlocks : !s.queue.empty()) {
        slot.emplace(s.queue.pop_front());
        // The flag reflects the state at release, not at push. Blocks queued just before an onset
        // therefore go out as speech.
        slot->flag = !s.active;
    }
}

nlohmann::json VadProcessor::dump() const {
    return {{"type", "vad"},
            {"voice_activity", range_json(s_->config.voice_activity)},
            {"volume_gate", range_json(s_->config.volume_gate)},
            {"buffer_size", s_->queue.size()}};
}

}  // namespace vorn
