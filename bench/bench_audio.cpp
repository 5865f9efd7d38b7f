// The audio coding path against bare libopus doing the same work.
//
//   BM_EncoderPushPop  our Encoder: push one 20 ms block of 48000 Hz mono, pop the datagram
//   BM_OpusEncodeBare  opus_encode_float of the same stereo frame, same settings
//   BM_DecoderPushPop  our Decoder (48000 Hz stereo): push one datagram, pop one block
//   BM_OpusDecodeBare  opus_decode_float of the same Opus packet
//
// Both sides of a pair walk through the same three seconds of a speech-like signal
// (harmonics of a gliding pitch under a syllable-rate envelope, with pauses), so the
// Opus library does the same work on both; the set-up checks that the packets agree
// byte for byte. bench/audio_ratio.py runs this binary and prints ours / bare.
#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <vector>

#include "audio/pipeline/decoder.hpp"
#include "audio/pipeline/encoder.hpp"
#include "audio/resampler.hpp"

using namespace vorn;

namespace {

constexpr size_t kBlocks = 150;  // three seconds
constexpr uint32_t kBitrate = 32000;
constexpr uint32_t kLossPerc = 15;

// Mono samples at 48000 Hz, kBlocks blocks long.
std::vector<float> speech_like_signal() {
    std::vector<float> out(kBlocks * kFramesPerBlock);
    double phase = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        const double f0 = 130.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
        phase += 2 * std::numbers::pi * f0 / kSampleRate;
        double v = 0.0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        // Syllables at 4 Hz, and a pause of 200 ms every second.
        const double syllable = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4.0 * t);
        const double pause = std::fmod(t, 1.0) < 0.8 ? 1.0 : 0.0;
        out[i] = static_cast<float>(0.25 * v * syllable * pause);
    }
    return out;
}

// The stereo frames our encoder hands to Opus for the mono signal: each sample spread
// over both channels at -3 dB.
std::vector<float> spread_to_stereo(const std::vector<float>& mono) {
    std::vector<float> out(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i] * kMonoSpreadGain;
    return out;
}

struct OpusEncoderDeleter {
    void operator()(OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }
};
struct OpusDecoderDeleter {
    void operator()(OpusDecoder* d) const noexcept { opus_decoder_destroy(d); }
};
using BareEncoder = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;
using BareDecoder = std::unique_ptr<OpusDecoder, OpusDecoderDeleter>;

// A bare libopus encoder with the settings our encoder uses for voice.
BareEncoder bare_encoder() {
    int rc = 0;
    BareEncoder enc(opus_encoder_create(kSampleRate, 2, OPUS_APPLICATION_VOIP, &rc));
    if (rc != OPUS_OK) return nullptr;
    if (opus_encoder_ctl(enc.get(), OPUS_SET_INBAND_FEC(2)) != OPUS_OK) opus_encoder_ctl(enc.get(), OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc.get(), OPUS_SET_VBR(0));
    opus_encoder_ctl(enc.get(), OPUS_SET_VBR_CONSTRAINT(0));
    opus_encoder_ctl(enc.get(), OPUS_SET_PACKET_LOSS_PERC(kLossPerc));
    opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(kBitrate));
    opus_encoder_ctl(enc.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    return enc;
}

EncoderConfig our_config() {
    EncoderConfig c;
    c.sample_rate = kSampleRate;
    c.stereo = false;
    c.application_voip = true;
    c.bitrate_bps = kBitrate;
    c.packet_loss_perc = kLossPerc;
    return c;
}

// The Opus packet inside one of our datagrams.
std::vector<uint8_t> opus_payload(std::span<const uint8_t> datagram) {
    msgpack::Reader reader(datagram.subspan(1));
    auto header = deserialize_datagram_header(reader);
    if (!header) return {};
    auto d = deserialize_datagram(reader, *header);
    if (!d) return {};
    auto* audio = std::get_if<Datagram::Audio>(&d->v);
    if (!audio) return {};
    return {audio->content.payload.begin(), audio->content.payload.end()};
}

// kBlocks datagrams from our encoder, and the Opus packets a bare encoder makes of the
// same signal. Empty when the two disagree.
struct Encoded {
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<std::vector<uint8_t>> packets;
};

const Encoded& encoded() {
    static const Encoded e = [] {
        Encoded out;
        const auto mono = speech_like_signal();
        const auto stereo = spread_to_stereo(mono);
        auto ours = Encoder::create(our_config(), 7);
        auto bare = bare_encoder();
        if (!ours || !bare) return out;
        std::array<uint8_t, kEncoderOutputSize> buf{};
        std::array<uint8_t, kMaxOpusPacket> packet{};
        for (size_t b = 0; b < kBlocks; ++b) {
            if (!ours->push(std::span(mono).subspan(b * kFramesPerBlock, kFramesPerBlock))) return Encoded{};
            auto n = ours->pop(buf);
            if (!n || !n->has_value()) return Encoded{};
            out.datagrams.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(**n));
            const int len = opus_encode_float(bare.get(), stereo.data() + b * kSamplesPerBlock,
                                              static_cast<int>(kFramesPerBlock), packet.data(), packet.size());
            if (len < 0) return Encoded{};
            out.packets.emplace_back(packet.begin(), packet.begin() + len);
            if (opus_payload(out.datagrams.back()) != out.packets.back()) return Encoded{};
        }
        return out;
    }();
    return e;
}

void BM_EncoderPushPop(benchmark::State& state) {
    const auto mono = speech_like_signal();
    auto enc = Encoder::create(our_config(), 7);
    if (!enc) return state.SkipWithError("encoder creation failed");
    std::array<uint8_t, kEncoderOutputSize> out{};
    size_t b = 0, bytes = 0;
    for (auto _ : state) {
        auto pushed = enc->push(std::span(mono).subspan(b * kFramesPerBlock, kFramesPerBlock));
        auto n = enc->pop(out);
        if (!pushed || !n || !n->has_value()) return state.SkipWithError("encoder failed");
        bytes += **n;
        benchmark::DoNotOptimize(out.data());
        if (++b == kBlocks) b = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_block"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_OpusEncodeBare(benchmark::State& state) {
    const auto stereo = spread_to_stereo(speech_like_signal());
    auto enc = bare_encoder();
    if (!enc) return state.SkipWithError("opus_encoder_create failed");
    std::array<uint8_t, kMaxOpusPacket> out{};
    size_t b = 0, bytes = 0;
    for (auto _ : state) {
        const int n = opus_encode_float(enc.get(), stereo.data() + b * kSamplesPerBlock, static_cast<int>(kFramesPerBlock),
                                        out.data(), out.size());
        if (n < 0) return state.SkipWithError("opus_encode_float failed");
        bytes += static_cast<size_t>(n);
        benchmark::DoNotOptimize(out.data());
        if (++b == kBlocks) b = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_block"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// Rewrites the sequence number and time point of a datagram in place. The datagrams are
// made with values whose MessagePack form is the 4-byte unsigned one, so each field is
// found by its old value and has a fixed size.
class Restamp {
public:
    Restamp(std::vector<uint8_t>& d, uint32_t seq, uint32_t tp) : seq_(find(d, seq)), tp_(find(d, tp)) {}
    bool ok() const noexcept { return seq_ != 0 && tp_ != 0 && seq_ != tp_; }
    void apply(std::vector<uint8_t>& d, uint32_t seq, uint32_t tp) const noexcept {
        put(d, seq_, seq);
        put(d, tp_, tp);
    }

private:
    static size_t find(const std::vector<uint8_t>& d, uint32_t v) {
        const uint8_t pat[5] = {0xce, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        for (size_t i = 1; i + 5 <= d.size(); ++i)
            if (std::memcmp(d.data() + i, pat, 5) == 0) return i + 1;
        return 0;
    }
    static void put(std::vector<uint8_t>& d, size_t at, uint32_t v) noexcept {
        d[at] = uint8_t(v >> 24);
        d[at + 1] = uint8_t(v >> 16);
        d[at + 2] = uint8_t(v >> 8);
        d[at + 3] = uint8_t(v);
    }
    size_t seq_, tp_;
};

void BM_DecoderPushPop(benchmark::State& state) {
    const Encoded& e = encoded();
    if (e.datagrams.empty()) return state.SkipWithError("our encoder and bare libopus disagree");
    // The datagrams as one continuous stream: fresh sequence numbers and time points per
    // push, in the 4-byte form (see Restamp).
    constexpr uint32_t kSeq0 = 0x40000000, kTp0 = 0x80000000;
    std::vector<std::vector<uint8_t>> wire;
    std::vector<Restamp> stamps;
    for (size_t i = 0; i < kBlocks; ++i) {
        const auto payload = opus_payload(e.datagrams[i]);
        AudioContent c;
        c.payload = payload;
        c.sequence_number = kSeq0;
        c.time_point = kTp0;
        MediaHeader h;
        h.peer_id = 7;
        h.positions.push_back(Position::origin(Channel{}));
        std::vector<uint8_t> d{0x00};
        if (!serialize_datagram(Datagram{Datagram::Audio{h, c}}, d)) return state.SkipWithError("datagram write failed");
        stamps.emplace_back(d, kSeq0, kTp0);
        if (!stamps.back().ok()) return state.SkipWithError("datagram layout not as expected");
        wire.push_back(std::move(d));
    }

    auto dec = Decoder::create(kSampleRate, true);
    if (!dec) return state.SkipWithError("decoder creation failed");
    std::array<float, kSamplesPerBlock> out{};
    uint32_t seq = kSeq0, tp = kTp0;
    size_t b = 0;
    for (auto _ : state) {
        stamps[b].apply(wire[b], seq++, tp);
        tp += kTimePointsPerBlock;
        auto pushed = dec->push(wire[b]);
        auto popped = dec->pop(out);
        if (!pushed || !popped) return state.SkipWithError("decoder failed");
        benchmark::DoNotOptimize(out.data());
        if (++b == kBlocks) b = 0;
    }
    const auto& c = dec->audio_decoder().jitter().counters();
    // A healthy steady state decodes one packet per pop.
    state.counters["voice_share"] =
        static_cast<double>(c.audio_voice) / static_cast<double>(std::max<uint64_t>(1, state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void BM_OpusDecodeBare(benchmark::State& state) {
    const Encoded& e = encoded();
    if (e.packets.empty()) return state.SkipWithError("our encoder and bare libopus disagree");
    int rc = 0;
    BareDecoder dec(opus_decoder_create(kSampleRate, 2, &rc));
    if (rc != OPUS_OK) return state.SkipWithError("opus_decoder_create failed");
    std::array<float, kSamplesPerBlock> out{};
    size_t b = 0;
    for (auto _ : state) {
        const auto& p = e.packets[b];
        const int n = opus_decode_float(dec.get(), p.data(), static_cast<opus_int32>(p.size()), out.data(),
                                        static_cast<int>(kFramesPerBlock), 0);
        if (n < 0) return state.SkipWithError("opus_decode_float failed");
        benchmark::DoNotOptimize(out.data());
        if (++b == kBlocks) b = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_EncoderPushPop);
BENCHMARK(BM_OpusEncodeBare);
BENCHMARK(BM_DecoderPushPop);
BENCHMARK(BM_OpusDecodeBare);
