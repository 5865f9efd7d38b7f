/*
 * Turns one remote peer's received datagrams into samples for the caller. push drops the leading
 * stream-id byte, reads a msgpack datagram header and body, records the sender's peer id and
 * channel positions, and queues any Opus payload in the AudioDecoder. pop gives the egress
 * resampler a source it calls to fill `out`. Each call takes one decoded block from the
 * AudioDecoder and runs it through the shared effect pipeline.
 */
#include "audio/pipeline/decoder.hpp"

#include <chrono>

namespace vorn {

Result<Decoder, DecoderError> Decoder::create(uint32_t sample_rate, bool stereo) {
    EgressResampler egress(sample_rate, stereo);
    auto audio = AudioDecoder::create();
    // The resampler is built first and is simply dropped when the Opus decoder cannot be created.
    if (!audio) return err(DecoderError::opus(audio.error()));
    return Decoder(std::move(egress), std::move(*audio));
}

Result<bool, DecoderError> Decoder::push(std::span<const uint8_t> bytes) {
    // An empty buffer fails here, before any indexing or parsing.
    if (bytes.empty() || bytes[0] != 0) return err(DecoderError::decode("h3 frame id must be zero"));
    msgpack::Reader reader(bytes.subspan(1));
    auto header = deserialize_datagram_header(reader);
    if (!header) return err(DecoderError::decode(header.error().to_string()));
    auto datagram = deserialize_datagram(reader, *header);
    if (!datagram) return err(DecoderError::decode(datagram.error().to_string()));

    const MediaHeader* media = nullptr;
    const AudioContent* content = nullptr;
    if (auto* m = std::get_if<Datagram::MediaOnly>(&datagram->v)) {
        media = &m->media;
    } else if (auto* a = std::get_if<Datagram::Audio>(&datagram->v)) {
        media = &a->media;
        content = &a->content;
    } else if (std::holds_alternative<Datagram::Socket>(datagram->v)) {
        // Socket datagrams are errors, while variants not listed here are skipped without touching
        // any state.
        return err(DecoderError::decode("not a media datagram"));
    } else {
        return false;  // a type this version does not interpret
    }

    // Compared before the overwrite below. A MediaOnly datagram with the same positions returns
    // false but still updates peer_id_.
    const bool changed = !(media->positions == positions_);
    peer_id_ = media->peer_id;
    positions_ = media->positions;
    if (content) {
        ssrc_id_ = content->ssrc_id;
        JitterEntry entry;
        // Every entry carries the same fixed 100 ms round-trip hint.
        entry.full_rtt_hint = std::chrono::milliseconds(100);
        entry.payload.assign(content->payload.begin(), content->payload.end());
        entry.ssrc_id = content->ssrc_id;
        entry.sequence_number = content->sequence_number;
        entry.time_point = content->time_point;
        entry.is_end_of_spurt = content->is_end_of_spurt;
        audio_.push(std::move(entry));
    }
    return changed;
}

Result<bool, DecoderError> Decoder::pop(std::span<float> out) {
    // An effect may leave the slot empty, so the source can yield nullopt for a block. A pipeline
    // error stops the whole pop.
    auto source = [this]() -> Result<std::optional<Block>, DecoderError> {
        auto block = audio_.pop();
        if (!block) return err(DecoderError::opus(block.error()));
        std::optional<Block> slot(std::move(*block));
        if (auto r = pipeline_->process(slot); !r) return err(DecoderError::pipeline(r.error().to_string()));
        return slot;
    };
    return egress_.process(source, out);
}

ChannelMask Decoder::active_channels() const noexcept {
    ChannelMask mask = 0;
    // An empty position list gives 0. Two positions on the same channel set one bit.
    for (const Position& p : positions_) mask |= channel_bit(p.channel);
    return mask;
}

nlohmann::ordered_json Decoder::dump() const {
    // A poisoned pipeline cannot dump, and its entry then shows as an empty array instead of
    // failing the whole dump.
    auto pipeline = pipeline_->dump();
    return {
        {"sample_rate", egress_.sample_rate()},
        {"stereo", egress_.stereo()},
        {"decoder", audio_.dump()},
        {"pipeline", pipeline ? nlohmann::ordered_json(*pipeline) : nlohmann::ordered_json::array()},
    };
}

}  // namespace vorn
