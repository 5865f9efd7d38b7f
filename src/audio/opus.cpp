/*
 * Wraps libopus for 48000 Hz stereo, 960 frames per call. AudioEncoder::create configures the
 * encoder from the config and seeds the stream identifiers randomly; encode then turns each block
 * into an AudioContent that points into the encoder's own output buffer. OpusFrameDecoder sends
 * normal, FEC and concealment decoding through one private run that zero-fills short output. Both
 * dump methods read the library's settings back into JSON, naming known constants.
 */
#include "audio/opus.hpp"

#include "common/random.hpp"

namespace vorn {

namespace {

// Builds the number from the four bytes in b, first byte most significant.
uint32_t random_u32() noexcept {
    uint8_t b[4];
    os_random(b);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Names the library's bandwidth constants for the dumps; any other value reads Unknown.
const char* bandwidth_name(opus_int32 v) {
    switch (v) {
        case OPUS_BANDWIDTH_NARROWBAND: return "Narrowband";
        case OPUS_BANDWIDTH_MEDIUMBAND: return "Mediumband";
        case OPUS_BANDWIDTH_WIDEBAND: return "Wideband";
        case OPUS_BANDWIDTH_SUPERWIDEBAND: return "Superwideband";
        case OPUS_BANDWIDTH_FULLBAND: return "Fullband";
        case OPUS_AUTO: return "Auto";
        default: return "Unknown";
    }
}

const char* signal_name(opus_int32 v) {
    switch (v) {
        case OPUS_SIGNAL_VOICE: return "Voice";
        case OPUS_SIGNAL_MUSIC: return "Music";
        case OPUS_AUTO: return "Auto";
        default: return "Unknown";
    }
}

// The values match those passed to OPUS_SET_INBAND_FEC in create.
const char* fec_name(opus_int32 v) {
    switch (v) {
        case 0: return "Disabled";
        case 1: return "Enabled";
        case 2: return "EnabledWithoutForcedSilk";
        default: return "Unknown";
    }
}

// The two special bitrate settings become strings; any other value stays a number.
nlohmann::ordered_json bitrate_value(opus_int32 v) {
    if (v == OPUS_AUTO) return "Auto";
    if (v == OPUS_BITRATE_MAX) return "Max";
    return v;
}

}  // namespace

Result<AudioEncoder, OpusError> AudioEncoder::create(const AudioEncoderConfig& config) {
    int rc = 0;
    const int application = config.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO;
    AudioEncoder e;
    e.enc_.reset(opus_encoder_create(static_cast<opus_int32>(kSampleRate), 2, application, &rc));
    // Both a nonzero code and a null handle count as failure.
    if (rc != OPUS_OK || !e.enc_) return err(OpusError{"opus_encoder_create", rc});
    OpusEncoder* enc = e.enc_.get();
    // FEC without forcing the SILK layer where the library knows that mode.
    rc = opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(2));
    // Falls back to plain in-band FEC when the library rejects the value 2.
    if (rc != OPUS_OK) rc = opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    if (rc != OPUS_OK) return err(OpusError{"opus_encoder_ctl(OPUS_SET_INBAND_FEC)", rc});
    // Variable bitrate is turned off, so packet sizes follow the set bitrate.
    if ((rc = opus_encoder_ctl(enc, OPUS_SET_VBR(0))) != OPUS_OK) return err(OpusError{"opus_encoder_ctl(OPUS_SET_VBR)", rc});
    if ((rc = opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0))) != OPUS_OK)
        return err(OpusError{"opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)", rc});
    // Config values are unsigned; clamping keeps a huge value from turning negative in the cast,
    // so 3000000000 is passed as 2147483647.
    const opus_int32 loss = static_cast<opus_int32>(std::min<uint32_t>(config.packet_loss_perc, INT32_MAX));
    if ((rc = opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(loss))) != OPUS_OK)
        return err(OpusError{"opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", rc});
    const opus_int32 bitrate = static_cast<opus_int32>(std::min<uint32_t>(config.bitrate_bps, INT32_MAX));
    if ((rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate))) != OPUS_OK)
        return err(OpusError{"opus_encoder_ctl(OPUS_SET_BITRATE)", rc});
    // The signal hint follows the same flag as the application.
    const opus_int32 signal = config.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC;
    if ((rc = opus_encoder_ctl(enc, OPUS_SET_SIGNAL(signal))) != OPUS_OK)
        return err(OpusError{"opus_encoder_ctl(OPUS_SET_SIGNAL)", rc});
    // The stream starts at a random SSRC, time point and sequence number.
    e.ssrc_id_ = random_u32();
    e.time_point_ = random_u32();
    e.sequence_number_ = random_u32();
    // The output buffer lives on the heap, so its address survives moves of the encoder, including
    // the return below.
    e.out_ = std::make_unique<std::array<uint8_t, kMaxOpusPacket>>();
    return e;
}

Result<AudioContent, OpusError> AudioEncoder::encode(Block& block) {
    // Stamped before and after encoding, so the block's qos list records the encode time.
    block.stamp();
    const opus_int32 n = opus_encode_float(enc_.get(), block.samples.data(), static_cast<int>(kFramesPerBlock),
                                           out_->data(), static_cast<opus_int32>(out_->size()));
    if (n < 0) return err(OpusError{"opus_encode_float", n});
    block.stamp();
    AudioContent c;
    c.payload = std::span<const uint8_t>(out_->data(), static_cast<size_t>(n));
    // The content gets the current number, then the counter advances; the time point only moves
    // through advance_time_point.
    c.sequence_number = sequence_number_++;
    c.time_point = time_point_;
    c.ssrc_id = ssrc_id_;
    c.is_end_of_spurt = block.flag;
    return c;
}

nlohmann::ordered_json AudioEncoder::dump() const {
    OpusEncoder* enc = enc_.get();
    // Each value stays 0 when its ctl call fails, since return codes are not checked.
    opus_int32 bandwidth = 0, bitrate = 0, fec = 0, lookahead = 0, loss = 0, rate = 0, signal = 0, vbr = 0,
               constraint = 0;
    opus_uint32 range = 0;
    opus_encoder_ctl(enc, OPUS_GET_BANDWIDTH(&bandwidth));
    opus_encoder_ctl(enc, OPUS_GET_BITRATE(&bitrate));
    opus_encoder_ctl(enc, OPUS_GET_FINAL_RANGE(&range));
    opus_encoder_ctl(enc, OPUS_GET_INBAND_FEC(&fec));
    opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
    opus_encoder_ctl(enc, OPUS_GET_PACKET_LOSS_PERC(&loss));
    opus_encoder_ctl(enc, OPUS_GET_SAMPLE_RATE(&rate));
    opus_encoder_ctl(enc, OPUS_GET_SIGNAL(&signal));
    opus_encoder_ctl(enc, OPUS_GET_VBR(&vbr));
    opus_encoder_ctl(enc, OPUS_GET_VBR_CONSTRAINT(&constraint));
    nlohmann::ordered_json opus = {
        {"bandwidth", bandwidth_name(bandwidth)},
        {"bitrate", bitrate_value(bitrate)},
        {"final_range", range},
        {"inband_fec", fec_name(fec)},
        {"lookahead", lookahead},
        {"packet_loss_perc", loss},
        {"sample_rate", rate},
        {"signal", signal_name(signal)},
        {"vbr", vbr != 0},
        {"vbr_constraint", constraint != 0},
    };
    // Shown as signed 32-bit values: a time point of 3000000000 appears as -1294967296.
    return {
        {"timestamp", static_cast<int32_t>(time_point_)},
        {"sequence_number", static_cast<int32_t>(sequence_number_)},
        {"is_silent", is_silent_},
        {"opus", std::move(opus)},
    };
}

Result<OpusFrameDecoder, OpusError> OpusFrameDecoder::create() {
    int rc = 0;
    OpusFrameDecoder d;
    // Same rate and channel count as the encoder, matching the block layout.
    d.dec_.reset(opus_decoder_create(static_cast<opus_int32>(kSampleRate), 2, &rc));
    if (rc != OPUS_OK || !d.dec_) return err(OpusError{"opus_decoder_create", rc});
    return d;
}

// With fec 1 libopus decodes the FEC data in the packet, which describes the frame before it; a
// null pointer with length 0 makes it conceal a lost frame. frame_size is one block, 960 frames
// per channel.
Result<void, OpusError> OpusFrameDecoder::run(const uint8_t* data, size_t len, Block& out, int fec) {
    const int n = opus_decode_float(dec_.get(), data, static_cast<opus_int32>(len), out.samples.data(),
                                    static_cast<int>(kFramesPerBlock), fec);
    if (n < 0) return err(OpusError{"opus_decode_float", n});
    // A shorter packet leaves the rest of the block silent.
    for (size_t i = static_cast<size_t>(n) * 2; i < kSamplesPerBlock; ++i) out.samples[i] = 0.0f;
    return {};
}

Result<void, OpusError> OpusFrameDecoder::decode(std::span<const uint8_t> packet, Block& out) {
    return run(packet.data(), packet.size(), out, 0);
}

Result<void, OpusError> OpusFrameDecoder::decode_fec(std::span<const uint8_t> packet, Block& out) {
    return run(packet.data(), packet.size(), out, 1);
}

Result<void, OpusError> OpusFrameDecoder::conceal(Block& out) { return run(nullptr, 0, out, 0); }

nlohmann::ordered_json OpusFrameDecoder::dump() const {
    OpusDecoder* dec = dec_.get();
    // Return codes are ignored here too; a failed read leaves 0.
    opus_int32 bandwidth = 0, rate = 0, gain = 0, duration = 0, pitch = 0;
    opus_uint32 range = 0;
    opus_decoder_ctl(dec, OPUS_GET_BANDWIDTH(&bandwidth));
    opus_decoder_ctl(dec, OPUS_GET_FINAL_RANGE(&range));
    opus_decoder_ctl(dec, OPUS_GET_SAMPLE_RATE(&rate));
    opus_decoder_ctl(dec, OPUS_GET_GAIN(&gain));
    opus_decoder_ctl(dec, OPUS_GET_LAST_PACKET_DURATION(&duration));
    opus_decoder_ctl(dec, OPUS_GET_PITCH(&pitch));
    return {
        {"bandwidth", bandwidth_name(bandwidth)}, {"final_range", range}, {"sample_rate", rate},
        {"gain", gain}, {"last_packet_duration", duration}, {"pitch", pitch},
    };
}

}  // namespace vorn
