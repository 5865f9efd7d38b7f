// The sending end of a voice stream: caller samples in, media datagrams out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/opus.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/resampler.hpp"
#include "common/datagram.hpp"
#include "common/result.hpp"

namespace vorn {

struct EncoderConfig {
    uint32_t sample_rate = 48000;
    bool stereo = false;
    bool application_voip = true;
    uint32_t bitrate_bps = 32000;
    uint32_t packet_loss_perc = 15;
    uint64_t position_update_interval_ms = 0;
};

struct EncoderError {
    enum class Kind { Opus, Encode, Pipeline, PositionLimit };
    Kind kind;
    std::string text;  // display text

    static EncoderError opus(const OpusError& e) { return {Kind::Opus, e.to_string()}; }
    static EncoderError encode(const std::string& cause) { return {Kind::Encode, "failed to encode packet; " + cause}; }
    static EncoderError pipeline(const std::string& text) { return {Kind::Pipeline, text}; }
    static EncoderError position_limit() {
        return {Kind::PositionLimit, "position limit reached (" + std::to_string(kMaxPositions) + ")"};
    }
    const std::string& to_string() const noexcept { return text; }
};

// The largest datagram an encoder writes (stream id byte included).
inline constexpr size_t kEncoderOutputSize = 2048;

class Encoder {
public:
    using Clock = std::chrono::steady_clock;

    static Result<Encoder, EncoderError> create(const EncoderConfig& config, PeerId peer_id,
                                                Clock::time_point now = Clock::now());

    // Cuts the samples into blocks and queues them. Fails only when the converter
    // rejects the caller's rate.
    Result<void, EncoderError> push(std::span<const float> samples);

    // Writes the next datagram to send into `out` and returns its length, or nothing
    // when there is nothing to send.
    Result<std::optional<size_t>, EncoderError> pop(std::span<uint8_t, kEncoderOutputSize> out,
                                                    Clock::time_point now = Clock::now());

    Result<void, EncoderError> set_position(const Position& position);
    void clear_position(Channel channel);

    bool is_silent() const noexcept { return audio_.is_silent(); }
    uint32_t sample_rate() const noexcept { return ingress_.sample_rate(); }
    bool stereo() const noexcept { return ingress_.stereo(); }
    size_t queued_blocks() const noexcept { return queue_.size(); }
    const MediaHeader& media_header() const noexcept { return header_; }
    const std::shared_ptr<Pipeline>& pipeline() const noexcept { return pipeline_; }
    AudioEncoder& audio_encoder() noexcept { return audio_; }

    nlohmann::ordered_json dump() const;

private:
    Encoder(AudioEncoder audio, IngressResampler ingress) : audio_(std::move(audio)), ingress_(std::move(ingress)) {}

    AudioEncoder audio_;
    IngressResampler ingress_;
    std::deque<Block> queue_;
    MediaHeader header_;
    std::shared_ptr<Pipeline> pipeline_ = std::make_shared<Pipeline>();
    std::optional<Clock::duration> refresh_interval_;
    std::optional<Clock::time_point> next_refresh_;
    bool positions_dirty_ = false;
};

}  // namespace vorn
