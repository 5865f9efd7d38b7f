// Drives one Decoder the way a receiver does, with arbitrary datagrams and pops.
//
// Input layout (tests/fuzz/make_decoder_corpus.py writes seeds in it):
//   byte 0        output format: bits 0-2 pick the rate from kRates, bit 3 stereo
//   then ops:     0x00..0xBF  push the next `op` bytes as one datagram
//                 0xC0..0xDF  pop ((op & 0x07) << 8 | next byte) samples (0..2047)
//                 0xE0..0xFF  push the next ((op & 0x1f) << 8 | next byte) bytes
//
// Checked:
//   - a failed push changes nothing: peer id, ssrc id, positions, the jitter buffer's
//     counters and state; and it fails only for what a reader refuses as well;
//   - a successful push reports a position change exactly when the positions changed,
//     feeds the jitter buffer exactly for audio datagrams, and leaves everything alone
//     for a datagram of a type this version does not interpret;
//   - a successful pop writes every one of the samples asked for; a pop fails only
//     with an Opus error (the fuzzer makes up Opus packets, which may not decode);
//   - the jitter buffer never holds more than its window.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "audio/pipeline/decoder.hpp"

using namespace vorn;

namespace {

constexpr uint32_t kRates[8] = {48000, 44100, 32000, 24000, 22050, 16000, 11025, 8000};

// A sample value the decoder never writes: a NaN with a payload of our own.
constexpr uint32_t kSentinelBits = 0x7fc0beefu;

float sentinel() noexcept {
    float f;
    std::memcpy(&f, &kSentinelBits, sizeof f);
    return f;
}

bool is_sentinel(float f) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits == kSentinelBits;
}

[[noreturn]] void fail(const char* what) {
    __builtin_printf("fuzz_decoder: %s\n", what);
    std::abort();
}

static_assert(std::is_trivially_copyable_v<JitterCounters>);

// Everything a push may change.
struct Snapshot {
    PeerId peer_id;
    uint32_t ssrc_id;
    Positions positions;
    JitterCounters counters;
    uint32_t base;
    size_t slots;
    std::optional<uint32_t> last_sequence;
    bool talking;

    explicit Snapshot(const Decoder& d)
        : peer_id(d.peer_id()),
          ssrc_id(d.ssrc_id()),
          positions(d.positions()),
          counters(d.audio_decoder().jitter().counters()),
          base(d.audio_decoder().jitter().base()),
          slots(d.audio_decoder().jitter().slot_count()),
          last_sequence(d.audio_decoder().jitter().last_sequence()),
          talking(d.audio_decoder().jitter().is_talking()) {}

    bool counters_equal(const JitterCounters& c) const noexcept {
        return std::memcmp(&counters, &c, sizeof c) == 0;
    }
    bool same_as(const Decoder& d) const {
        const auto& j = d.audio_decoder().jitter();
        return peer_id == d.peer_id() && ssrc_id == d.ssrc_id() && positions == d.positions() &&
               counters_equal(j.counters()) && base == j.base() && slots == j.slot_count() &&
               last_sequence == j.last_sequence() && talking == j.is_talking();
    }
};

// What a reader makes of the bytes: nothing (refused), or the kind of datagram.
std::optional<Datagram> read_datagram(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != 0) return std::nullopt;
    msgpack::Reader reader(bytes.subspan(1));
    auto header = deserialize_datagram_header(reader);
    if (!header) return std::nullopt;
    auto d = deserialize_datagram(reader, *header);
    if (!d) return std::nullopt;
    return std::move(*d);
}

void check_push(Decoder& dec, std::span<const uint8_t> bytes) {
    const Snapshot before(dec);
    auto r = dec.push(bytes);
    const auto parsed = read_datagram(bytes);
    if (!r) {
        if (r.error().kind != DecoderError::Kind::Decode) fail("push failed with an error other than Decode");
        if (!before.same_as(dec)) fail("a failed push changed the decoder");
        if (parsed && !std::holds_alternative<Datagram::Socket>(parsed->v))
            fail("push refused a datagram that reads as media or unknown");
        return;
    }
    if (!parsed || std::holds_alternative<Datagram::Socket>(parsed->v)) fail("push took a datagram a reader refuses");

    if (std::holds_alternative<Datagram::Unknown>(parsed->v)) {
        if (*r) fail("an unknown datagram type reported a position change");
        if (!before.same_as(dec)) fail("an unknown datagram type changed the decoder");
        return;
    }
    const MediaHeader& media = std::holds_alternative<Datagram::Audio>(parsed->v)
                                   ? std::get<Datagram::Audio>(parsed->v).media
                                   : std::get<Datagram::MediaOnly>(parsed->v).media;
    if (dec.peer_id() != media.peer_id || !(dec.positions() == media.positions)) fail("push did not store the header");
    if (*r != !(before.positions == dec.positions())) fail("push misreported a position change");
    const uint32_t seen = dec.audio_decoder().jitter().counters().packets_seen;
    if (std::holds_alternative<Datagram::Audio>(parsed->v)) {
        if (seen != before.counters.packets_seen + 1) fail("an audio datagram did not reach the jitter buffer");
    } else if (!before.counters_equal(dec.audio_decoder().jitter().counters()) ||
               before.slots != dec.audio_decoder().jitter().slot_count()) {
        fail("a media-only datagram touched the jitter buffer");
    }
}

void check_pop(Decoder& dec, std::vector<float>& buf, size_t n) {
    buf.assign(n + 1, sentinel());  // one guard sample past the end
    auto r = dec.pop(std::span<float>(buf).first(n));
    if (!is_sentinel(buf[n])) fail("pop wrote past the samples asked for");
    if (!r) {
        if (r.error().kind != DecoderError::Kind::Opus) fail("pop failed with an error other than Opus");
        return;
    }
    for (size_t i = 0; i < n; ++i)
        if (is_sentinel(buf[i])) fail("pop left samples unwritten");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t rate = kRates[data[0] & 7];
    const bool stereo = (data[0] & 8) != 0;
    auto created = Decoder::create(rate, stereo);
    if (!created) fail("decoder creation failed");
    Decoder dec = std::move(*created);
    if (dec.sample_rate() != rate || dec.stereo() != stereo) fail("decoder format not as asked");

    std::vector<float> buf;
    size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++];
        if (op >= 0xC0 && op < 0xE0) {
            const size_t hi = op & 0x07;
            const size_t lo = pos < size ? data[pos++] : 0;
            check_pop(dec, buf, hi << 8 | lo);
        } else {
            size_t len = op;
            if (op >= 0xE0) {
                const size_t lo = pos < size ? data[pos++] : 0;
                len = (op & 0x1f) << 8 | lo;
            }
            len = std::min(len, size - pos);
            check_push(dec, {data + pos, len});
            pos += len;
        }
        if (dec.audio_decoder().jitter().slot_count() > static_cast<size_t>(JitterBuffer::kWindow))
            fail("the jitter buffer outgrew its window");
    }
    return 0;
}
