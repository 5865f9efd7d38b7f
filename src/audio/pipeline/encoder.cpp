/*
 * Turns caller samples into media datagrams. push cuts samples into blocks through the ingress
 * resampler and queues them. pop runs queued blocks through the effect pipeline and picks the next
 * one to encode. It encodes a block whose flag is clear, and also the first flagged (silent) block
 * after speech as the end of a spurt. Later silent blocks are consumed unsent. pop then sends when
 * there is audio, when the periodic position refresh is due, or when positions changed.
 * set_position and clear_position edit the sorted position list that every datagram carries.
 */
#include "audio/pipeline/encoder.hpp"

#include <algorithm>

namespace vorn {

Result<Encoder, EncoderError> Encoder::create(const EncoderConfig& config, PeerId peer_id, Clock::time_point now) {
    auto audio = AudioEncoder::create({config.packet_loss_perc, config.bitrate_bps, config.application_voip});
    if (!audio) return err(EncoderError::opus(audio.error()));
    Encoder e(std::move(*audio), IngressResampler(config.sample_rate, config.stereo));
    e.header_.peer_id = peer_id;
    // A new encoder starts with exactly one position, the origin of the default channel.
    e.header_.positions.push_back(Position::origin(Channel{}));
    if (config.position_update_interval_ms != 0) {
        // The millisecond count is capped so that scaling it by 1,000,000 stays within int64. A
        // zero interval leaves both optionals empty, and position changes then mark the header
        // dirty instead.
        e.refresh_interval_ = std::chrono::duration_cast<Clock::duration>(
            std::chrono::milliseconds(std::min<uint64_t>(config.position_update_interval_ms, INT64_MAX / 1000000)));
        e.next_refresh_ = now;
    }
    return e;
}

Result<void, EncoderError> Encoder::push(std::span<const float> samples) {
    // Each step that yields a block queues it. An empty optional ends the loop.
    while (true) {
        auto block = ingress_.step(samples);
        if (!block) return err(EncoderError::pipeline(block.error().to_string()));
        if (!block->has_value()) return {};
        queue_.push_back(std::move(**block));
    }
}

Result<std::optional<size_t>, EncoderError> Encoder::pop(std::span<uint8_t, kEncoderOutputSize> out,
                                                         Clock::time_point now) {
    // With nothing queued, nothing is sent, even when a refresh is due or positions are dirty.
    if (queue_.empty()) return std::optional<size_t>{};
    const Positions positions = header_.positions;

    std::optional<Block> to_encode;
    // One pop can consume several blocks. For example, while already silent, the queue [silent,
    // silent, voiced] drops two blocks and encodes the voiced one.
    while (!to_encode && !queue_.empty()) {
        std::optional<Block> slot(std::move(queue_.front()));
        queue_.pop_front();
        if (auto r = pipeline_->process(slot); !r) return err(EncoderError::pipeline(r.error().to_string()));
        if (!slot) continue;  // held back by an effect
        // Advanced for every block that leaves the pipeline, whether it is encoded or dropped.
        audio_.advance_time_point();
        if (!slot->flag) {
            audio_.set_silent(false);
            slot->flag = false;  // not the end of a spurt
            to_encode = std::move(slot);
        } else if (!audio_.is_silent()) {
            audio_.set_silent(true);
            slot->flag = true;  // the first silent block ends the spurt
            to_encode = std::move(slot);
        }
    }

    std::optional<AudioContent> content;
    if (to_encode) {
        auto c = audio_.encode(*to_encode);
        if (!c) return err(EncoderError::opus(c.error()));
        content = *c;
    }

    bool send = content.has_value();
    // A late refresh moves forward by one interval, or to now plus one interval if still behind.
    // With 1 s interval, next at 5 s and now 8.5 s: 6 s < 8.5 s gives 9.5 s, so no burst of
    // catch-up sends.
    if (next_refresh_ && *next_refresh_ < now) {
        *next_refresh_ += *refresh_interval_;
        if (*next_refresh_ < now) next_refresh_ = now + *refresh_interval_;
        positions_dirty_ = false;
        send = true;
    } else {
        // The flag is cleared even when audio already forces a send.
        send = std::exchange(positions_dirty_, false) || send;
    }
    if (!send) return std::optional<size_t>{};

    // The datagram is written after this byte, into the remaining 2047 bytes, and the returned
    // length counts the byte.
    out[0] = 0x00;  // datagram stream id
    MediaHeader header{header_.peer_id, positions};
    Datagram d = content ? Datagram{Datagram::Audio{std::move(header), *content}}
                         : Datagram{Datagram::MediaOnly{std::move(header)}};
    auto n = serialize_datagram(d, out.subspan(1));
    if (!n) return err(EncoderError::encode(n.error().to_string()));
    return std::optional<size_t>(*n + 1);
}

Result<void, EncoderError> Encoder::set_position(const Position& position) {
    auto& ps = header_.positions;
    // Positions stay sorted by channel, so lower_bound finds either the existing entry or the
    // insertion point.
    auto it = std::lower_bound(ps.begin(), ps.end(), position.channel,
                               [](const Position& p, Channel c) { return p.channel < c; });
    if (it != ps.end() && it->channel == position.channel) {
        *it = position;
    } else {
        // Replacing an existing channel still works when the list is full.
        if (ps.full()) return err(EncoderError::position_limit());
        const size_t at = static_cast<size_t>(it - ps.begin());
        ps.push_back(position);
        // Appending and then rotating puts the new entry at `at`. For channels [1, 4] plus 3: at =
        // 1, [1, 4, 3] becomes [1, 3, 4].
        std::rotate(ps.begin() + at, ps.end() - 1, ps.end());
    }
    // With a refresh interval, the change waits for the next scheduled refresh.
    if (!refresh_interval_) positions_dirty_ = true;
    return {};
}

void Encoder::clear_position(Channel channel) {
    // Removes every entry on `channel`, does nothing when there is none, and may leave the list
    // empty.
    Positions kept;
    for (const Position& p : header_.positions)
        if (p.channel != channel) kept.push_back(p);
    header_.positions = kept;
    if (!refresh_interval_) positions_dirty_ = true;
}

nlohmann::ordered_json Encoder::dump() const {
    auto pipeline = pipeline_->dump();
    return {
        {"sample_rate", ingress_.sample_rate()},
        {"stereo", ingress_.stereo()},
        {"queue", {{"entries", queue_.size()}, {"size", queue_.size() * kSamplesPerBlock}}},
        {"encoder", audio_.dump()},
        {"pipeline", pipeline ? nlohmann::ordered_json(*pipeline) : nlohmann::ordered_json::array()},
    };
}

}  // namespace vorn
