// 20 ms of audio at 48000 Hz, two channels interleaved: the unit in which all audio
// moves between the resamplers, the effect pipeline and the Opus coder.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

namespace vorn {

inline constexpr unsigned kSampleRate = 48000;
inline constexpr size_t kFramesPerBlock = 960;
inline constexpr size_t kSamplesPerBlock = 1920;
inline constexpr uint32_t kTimePointsPerBlock = 1800;  // 20 ms at 90000 Hz

// Wall-clock seconds since the UNIX epoch.
inline double unix_time_now() noexcept {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Block {
    std::array<float, kSamplesPerBlock> samples{};
    // Quality-of-service time stamps, one per stage the block passed.
    std::vector<double> qos;
    // Sending side: ends a talk spurt. Receiving side: a block of silence.
    bool flag = false;

    Block() {
        qos.reserve(5);
        qos.push_back(unix_time_now());
    }
    Block(Block&&) noexcept = default;
    Block& operator=(Block&&) noexcept = default;
    Block(const Block&) = default;
    Block& operator=(const Block&) = default;

    void stamp() { qos.push_back(unix_time_now()); }
};

}  // namespace vorn
