// The receiving end of one remote peer's voice: datagrams in, caller samples out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/audio_decoder.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/resampler.hpp"
#include "common/datagram.hpp"
#include "common/result.hpp"

namespace vorn {

struct DecoderError {
    enum class Kind { Opus, Decode, Pipeline };
    Kind kind;
    std::string text;  // display text

    static DecoderError opus(const OpusError& e) { return {Kind::Opus, e.to_string()}; }
    static DecoderError decode(const std::string& cause) { return {Kind::Decode, "failed to decode packet; " + cause}; }
    static DecoderError pipeline(const std::string& text) { return {Kind::Pipeline, text}; }
    static DecoderError from_text(std::string text) { return {Kind::Pipeline, std::move(text)}; }
    const std::string& to_string() const noexcept { return text; }
};

class Decoder {
public:
    static Result<Decoder, DecoderError> create(uint32_t sample_rate, bool stereo);

    // Takes one received datagram (stream-id byte first). Returns whether the channel
    // positions changed. A failure changes nothing.
    Result<bool, DecoderError> push(std::span<const uint8_t> bytes);

    // Fills all of `out` and returns whether every block used was silent.
    Result<bool, DecoderError> pop(std::span<float> out);

    PeerId peer_id() const noexcept { return peer_id_; }
    uint32_t ssrc_id() const noexcept { return ssrc_id_; }
    const Positions& positions() const noexcept { return positions_; }
    ChannelMask active_channels() const noexcept;
    bool is_silent() const noexcept { return !audio_.jitter().is_talking(); }
    uint32_t sample_rate() const noexcept { return egress_.sample_rate(); }
    bool stereo() const noexcept { return egress_.stereo(); }
    const std::shared_ptr<Pipeline>& pipeline() const noexcept { return pipeline_; }
    const AudioDecoder& audio_decoder() const noexcept { return audio_; }

    nlohmann::ordered_json dump() const;

private:
    Decoder(EgressResampler egress, AudioDecoder audio) : egress_(std::move(egress)), audio_(std::move(audio)) {}

    EgressResampler egress_;
    AudioDecoder audio_;
    std::shared_ptr<Pipeline> pipeline_ = std::make_shared<Pipeline>();
    PeerId peer_id_ = 0;
    uint32_t ssrc_id_ = 0;
    Positions positions_;
};

}  // namespace vorn
