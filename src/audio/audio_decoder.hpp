// The Opus decoder of one remote peer together with its jitter buffer: one block per pop.
#pragma once

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/jitter.hpp"
#include "audio/opus.hpp"
#include "common/result.hpp"

namespace vorn {

class AudioDecoder {
public:
    // The jitter logger is taken from VORN_JITTER_LOG, read once here.
    static Result<AudioDecoder, OpusError> create();

    void push(JitterEntry entry) { jitter_.push(std::move(entry)); }

    // Pops one outcome from the jitter buffer and decodes it: a packet (after its FEC
    // data when the buffer just skipped a frame), silence (zeros, flagged silent), or a
    // lost frame rebuilt from the next packet's FEC data or concealed.
    Result<Block, OpusError> pop();

    const JitterBuffer& jitter() const noexcept { return jitter_; }
    JitterBuffer& jitter() noexcept { return jitter_; }

    nlohmann::ordered_json dump() const;

private:
    explicit AudioDecoder(OpusFrameDecoder opus) : opus_(std::move(opus)) {}

    OpusFrameDecoder opus_;
    JitterBuffer jitter_;
    Block scratch_;
};

}  // namespace vorn
