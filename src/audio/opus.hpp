// Opus encoder and decoder wrappers: one 20 ms stereo block per packet at 48000 Hz.
#pragma once

#include <opus/opus.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "common/datagram.hpp"
#include "common/result.hpp"

namespace vorn {

// A failing Opus call: its function name and the library's error code.
struct OpusError {
    const char* function;
    int code;
    std::string to_string() const { return std::string(function) + ": " + opus_strerror(code); }
};

struct AudioEncoderConfig {
    uint32_t packet_loss_perc = 15;
    uint32_t bitrate_bps = 32000;
    bool application_voip = true;
};

// The largest Opus packet this system produces.
inline constexpr size_t kMaxOpusPacket = 1270;

class AudioEncoder {
public:
    static Result<AudioEncoder, OpusError> create(const AudioEncoderConfig& config);

    // Encodes one block. The returned content borrows this encoder's output buffer and
    // is valid until the next call. The sequence number advances by one.
    Result<AudioContent, OpusError> encode(Block& block);

    uint32_t ssrc_id() const noexcept { return ssrc_id_; }
    uint32_t time_point() const noexcept { return time_point_; }
    uint32_t sequence_number() const noexcept { return sequence_number_; }
    void advance_time_point() noexcept { time_point_ += kTimePointsPerBlock; }
    void set_sequence_number(uint32_t v) noexcept { sequence_number_ = v; }
    bool is_silent() const noexcept { return is_silent_; }
    void set_silent(bool v) noexcept { is_silent_ = v; }

    nlohmann::ordered_json dump() const;

private:
    struct Deleter {
        void operator()(OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }
    };
    AudioEncoder() = default;

    std::unique_ptr<OpusEncoder, Deleter> enc_;
    uint32_t ssrc_id_ = 0, time_point_ = 0, sequence_number_ = 0;
    bool is_silent_ = true;
    std::unique_ptr<std::array<uint8_t, kMaxOpusPacket>> out_;
};

// The Opus decoder: normal, forward-error-correction and concealment decoding into a block.
class OpusFrameDecoder {
public:
    static Result<OpusFrameDecoder, OpusError> create();

    Result<void, OpusError> decode(std::span<const uint8_t> packet, Block& out);
    // Rebuilds the frame before `packet` from the in-band FEC data it carries.
    Result<void, OpusError> decode_fec(std::span<const uint8_t> packet, Block& out);
    // Synthesises a frame for a lost packet.
    Result<void, OpusError> conceal(Block& out);

    nlohmann::ordered_json dump() const;

private:
    struct Deleter {
        void operator()(OpusDecoder* d) const noexcept { opus_decoder_destroy(d); }
    };
    Result<void, OpusError> run(const uint8_t* data, size_t len, Block& out, int fec);

    std::unique_ptr<OpusDecoder, Deleter> dec_;
};

}  // namespace vorn
