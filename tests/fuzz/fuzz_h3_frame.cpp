// Reads arbitrary bytes as one HTTP/3 stream, the way stream readers do. Fed in one
// chunk and again in pseudo-random chunks (derived from the input), the decoder must
// give the same frames and errors; every decoded frame must encode and decode back to
// itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "common/h3/frame.hpp"

using namespace vorn;
using namespace vorn::h3;

namespace {

struct Event {
    std::optional<Frame> frame;
    std::optional<FrameError> error;
    bool operator==(const Event&) const = default;
};

struct Outcome {
    std::vector<Event> events;
    bool clean_end = false;
    bool operator==(const Outcome&) const = default;
};

// Feeds `data` in chunks of the sizes `next_size` gives and collects the output.
template <class NextSize>
Outcome run(std::span<const uint8_t> data, NextSize next_size) {
    FrameDecoder decoder(4096);
    Outcome out;
    size_t pos = 0;
    bool dead = false;  // a too-large frame leaves the stream unreadable
    while (pos < data.size() && !dead) {
        const size_t n = std::min(next_size(), data.size() - pos);
        decoder.push(data.subspan(pos, n));
        pos += n;
        for (;;) {
            auto r = decoder.next();
            if (!r) {
                out.events.push_back({std::nullopt, r.error()});
                if (r.error().kind == FrameError::Kind::TooLarge) {
                    dead = true;
                    break;
                }
                if (r.error().kind == FrameError::Kind::Incomplete) std::abort();  // reported as "need more"
                continue;
            }
            if (!*r) {
                if (decoder.needed() == 0) std::abort();
                break;
            }
            out.events.push_back({std::move(**r), std::nullopt});
        }
    }
    if (!dead) {
        auto end = decoder.finish();
        out.clean_end = end.has_value();
        if (out.clean_end != (decoder.buffered() == 0)) std::abort();
    }
    return out;
}

void check_round_trip(const Frame& frame) {
    std::vector<uint8_t> bytes;
    if (!frame.encode(bytes)) std::abort();  // decoded values always fit a varint
    BufferChain chain;
    chain.push(bytes);
    auto cursor = chain.cursor();
    auto again = Frame::decode(cursor);
    if (!again || !(*again == frame) || cursor.consumed() != bytes.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const Outcome whole = run(input, [&] { return size; });
    for (const Event& e : whole.events) {
        if (e.frame) check_round_trip(*e.frame);
    }

    // The same bytes in pseudo-random chunks of 1 to 16 bytes.
    uint32_t seed = 2166136261u;
    for (uint8_t b : input) seed = (seed ^ b) * 16777619u;
    std::minstd_rand rng(seed);
    std::uniform_int_distribution<size_t> chunk(1, 16);
    if (!(run(input, [&] { return chunk(rng); }) == whole)) std::abort();
    return 0;
}
