/*
 * Turns the jitter buffer's outcome for one block into one decoded Block. A packet is decoded,
 * after its FEC data first when the buffer asks for that. A loss is filled from the next packet's
 * FEC data if there is one, or else by concealment. Any other outcome yields a block flagged as
 * silence.
 */
#include "audio/audio_decoder.hpp"

namespace vorn {

Result<AudioDecoder, OpusError> AudioDecoder::create() {
    auto opus = OpusFrameDecoder::create();
    if (!opus) return err(opus.error());
    AudioDecoder d(std::move(*opus));
    d.jitter_.set_logger(JitterLogger::from_env());
    return d;
}

Result<Block, OpusError> AudioDecoder::pop() {
    Block block;
    JitterOutcome outcome = jitter_.pop();
    if (auto* packet = std::get_if<jitter::Packet>(&outcome)) {
        // This FEC decode writes into scratch_ and its output is not returned; block receives only
        // the regular decode of the same payload that follows.
        if (packet->decode_fec_first) VORN_TRY(opus_.decode_fec(packet->payload, scratch_));
        VORN_TRY(opus_.decode(packet->payload, block));
    } else if (auto* lost = std::get_if<jitter::Lost>(&outcome)) {
        if (lost->next) {
            VORN_TRY(opus_.decode_fec(*lost->next, block));
        } else {
            VORN_TRY(opus_.conceal(block));
        }
    } else {
        block.flag = true;  // silence
    }
    return block;
}

nlohmann::ordered_json AudioDecoder::dump() const {
    nlohmann::ordered_json sequence = nullptr;
    // sequence_number stays JSON null until the jitter buffer reports a last sequence.
    if (auto s = jitter_.last_sequence()) sequence = static_cast<int64_t>(*s);
    return {
        {"timestamp", static_cast<int32_t>(jitter_.base())},
        {"sequence_number", sequence},
        {"is_silent", !jitter_.is_talking()},
        {"jitter_buffer", jitter_.dump_counters()},
        {"opus", opus_.dump()},
    };
}

}  // namespace vorn
