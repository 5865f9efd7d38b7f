// Test audio for the voice activity tests: speech spoken by espeak-ng at test time,
// resampled to 48 kHz, noise of three kinds mixed in at a chosen SNR, and a per-frame
// ground truth taken from the clean speech's energy.
#pragma once

#include <samplerate.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vorn::test_audio {

inline constexpr size_t kRate = 48000;

// Mono samples at 48 kHz in [-1, 1] of `text` spoken by espeak-ng with `voice`, or
// nothing when espeak-ng is missing or fails.
inline std::optional<std::vector<float>> speak(const std::string& voice, const std::string& text, int words_per_minute = 160) {
    char path[] = "/tmp/vorn_speech_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::nullopt;
    close(fd);
    const std::string cmd = "espeak-ng -v '" + voice + "' -s " + std::to_string(words_per_minute) + " -w " + path +
                            " '" + text + "' >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    if (rc != 0 || bytes.size() < 44) return std::nullopt;

    // RIFF/WAVE with 16-bit PCM mono: find the "fmt " and "data" chunks.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
    };
    uint32_t rate = 0;
    std::vector<float> pcm;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.data() + at, 4);
        const uint32_t size = u32(at + 4);
        const size_t body = at + 8;
        if (id == "fmt ") rate = u32(body + 4);
        if (id == "data") {
            const size_t end = std::min(bytes.size(), body + size);
            for (size_t i = body; i + 1 < end; i += 2) {
                const auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
                pcm.push_back(static_cast<float>(v) / 32768.0f);
            }
            break;
        }
        at = body + size + (size & 1);
    }
    if (rate == 0 || pcm.empty()) return std::nullopt;

    std::vector<float> out(static_cast<size_t>(static_cast<double>(pcm.size()) * kRate / rate) + 64);
    SRC_DATA d{};
    d.data_in = pcm.data();
    d.input_frames = static_cast<long>(pcm.size());
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = static_cast<double>(kRate) / rate;
    if (src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(d.output_frames_gen));
    return out;
}

// Utterances by several voices, each followed by `pause_s` of digital silence (and
// preceded by it for the first). Empty when espeak-ng is not available.
struct Script {
    std::string voice;
    std::string text;
};
inline std::vector<float> speech_track(const std::vector<Script>& lines, double pause_s = 0.8) {
    const auto pause = static_cast<size_t>(pause_s * kRate);
    std::vector<float> track(pause, 0.0f);
    for (const Script& s : lines) {
        auto u = speak(s.voice, s.text);
        if (!u) return {};
        track.insert(track.end(), u->begin(), u->end());
        track.insert(track.end(), pause, 0.0f);
    }
    return track;
}

inline double power(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return to > from ? s / static_cast<double>(to - from) : 0.0;
}

// Ground truth per frame of `frame` samples: speech when the clean frame's power is
// within `range_db` of the loudest frame's.
inline std::vector<bool> energy_truth(const std::vector<float>& clean, size_t frame, double range_db = 40) {
    const size_t n = clean.size() / frame;
    std::vector<double> p(n);
    double peak = 0;
    for (size_t f = 0; f < n; ++f) peak = std::max(peak, p[f] = power(clean, f * frame, (f + 1) * frame));
    std::vector<bool> truth(n);
    const double floor = peak * std::pow(10.0, -range_db / 10);
    for (size_t f = 0; f < n; ++f) truth[f] = p[f] > floor;
    return truth;
}

// Mean power of the frames that the truth marks as speech.
inline double speech_power(const std::vector<float>& clean, size_t frame) {
    const auto truth = energy_truth(clean, frame);
    double s = 0;
    size_t k = 0;
    for (size_t f = 0; f < truth.size(); ++f)
        if (truth[f]) {
            s += power(clean, f * frame, (f + 1) * frame);
            ++k;
        }
    return k ? s / static_cast<double>(k) : 0.0;
}

inline std::vector<float> white_noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> out(n);
    for (float& v : out) v = g(rng);
    return out;
}

// Pink noise: white noise through a sum of first-order filters (-3 dB per octave).
inline std::vector<float> pink_noise(size_t n, uint32_t seed) {
    auto w = white_noise(n, seed);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (float& v : w) {
        const double x = v;
        b0 = 0.99886 * b0 + x * 0.0555179;
        b1 = 0.99332 * b1 + x * 0.0750759;
        b2 = 0.96900 * b2 + x * 0.1538520;
        b3 = 0.86650 * b3 + x * 0.3104856;
        b4 = 0.55000 * b4 + x * 0.5329522;
        b5 = -0.7616 * b5 - x * 0.0168980;
        v = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362);
        b6 = x * 0.115926;
    }
    return w;
}

// Babble: several other talkers at once, each track looped to length `n`, starting at
// different offsets.
inline std::vector<float> babble_noise(size_t n, const std::vector<std::vector<float>>& talkers) {
    std::vector<float> out(n, 0.0f);
    for (size_t t = 0; t < talkers.size(); ++t) {
        const auto& x = talkers[t];
        if (x.empty()) continue;
        const size_t offset = (t * 7919 * 13) % x.size();
        for (size_t i = 0; i < n; ++i) out[i] += x[(i + offset) % x.size()];
    }
    return out;
}

// `noise` scaled so that the speech frames of `clean` are `snr_db` above it.
inline std::vector<float> scaled_noise(const std::vector<float>& clean, std::vector<float> noise, double snr_db,
                                       size_t frame) {
    const double ps = speech_power(clean, frame);
    const double pn = power(noise, 0, noise.size());
    const double gain = pn > 0 ? std::sqrt(ps / pn * std::pow(10.0, -snr_db / 10)) : 0.0;
    for (float& v : noise) v = static_cast<float>(v * gain);
    return noise;
}

}  // namespace vorn::test_audio
