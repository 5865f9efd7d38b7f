// The voice activity effect: marks each 20 ms block it releases as speech or silence,
// from a neural speech probability and a volume gate, each with its own attack and
// release thresholds, a 15-block hold that bridges short pauses, and a two-block delay
// so that the start of a word is not cut off.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "audio/block.hpp"
#include "audio/pipeline/effect_type.hpp"

namespace vorn {

namespace rnn_vad {
class VadState;
}

// Attack: the level at which an inactive detector turns active; release: the level
// below which an active one votes for silence.
struct SensitivityRange {
    float attack_threshold = 0.9f;
    float release_threshold = 0.8f;
    friend bool operator==(const SensitivityRange&, const SensitivityRange&) = default;
};

// An absent range switches that detector off. Voice activity thresholds are speech
// probabilities (0 to 1), volume gate thresholds levels in dB relative to full scale.
struct VadProcessorConfig {
    std::optional<SensitivityRange> voice_activity = SensitivityRange{};
    std::optional<SensitivityRange> volume_gate;

    static VadProcessorConfig disabled() { return {std::nullopt, std::nullopt}; }
    // "voice_activity: attack 0.9, release 0.8; volume_gate: off"
    std::string to_string() const;
    friend bool operator==(const VadProcessorConfig&, const VadProcessorConfig&) = default;
};

class VadProcessor {
public:
    static constexpr EffectType kType = EffectType::Vad;
    static constexpr unsigned kHoldBlocks = 15;
    static constexpr size_t kDelayBlocks = 2;

    explicit VadProcessor(const VadProcessorConfig& config);
    ~VadProcessor();
    VadProcessor(VadProcessor&&) noexcept;
    VadProcessor& operator=(VadProcessor&&) noexcept;

    // Replaces both ranges; the state, the hold, the queued blocks and the detector's
    // history stay.
    void set_config(const VadProcessorConfig& config);
    const VadProcessorConfig& config() const noexcept;

    // Analyses the block and queues it.
    void push(Block block);

    // The pipeline step: takes the slot's block (if any), pushes it, and releases the
    // oldest queued block into the slot when enough are queued, flagged silent exactly
    // when the state is inactive.
    void process(std::optional<Block>& slot);

    // {"type": "vad", "voice_activity": range or null, "volume_gate": range or null,
    //  "buffer_size": queued blocks}
    nlohmann::json dump() const;

    bool active() const noexcept;
    unsigned hold() const noexcept;
    size_t queued() const noexcept;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace vorn
