// The jitter buffer of one remote peer's voice.
//
// The decoder pushes every received audio content and pops exactly one outcome per
// 20 ms of output: a packet to decode, silence, or a lost frame to conceal or to rebuild
// from the next packet's forward error correction. Frames are indexed by time point
// (90000 per second, kTimePointsPerBlock per frame), not by arrival order: slot i holds
// the frame with time point base + (i + 1) * kTimePointsPerBlock. The buffer keeps a
// small delay, shrinks it when packets pile up, and counts everything it does.
//
// Time points and sequence numbers are 32-bit counters that wrap: all arithmetic on them
// wraps, and "a is before b" means the wrapping difference b - a is positive as a signed
// 32-bit number.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"

namespace vorn {

// One received audio content.
struct JitterEntry {
    std::optional<std::vector<double>> qos;  // absent for received packets
    std::chrono::nanoseconds full_rtt_hint{std::chrono::milliseconds(100)};
    std::vector<uint8_t> payload;  // one Opus packet
    uint32_t ssrc_id = 0;
    uint32_t sequence_number = 0;
    uint32_t time_point = 0;
    bool is_end_of_spurt = false;
};

namespace jitter {

// Decode `payload`. With `decode_fec_first`, a voice frame was just discarded to shrink
// the delay: first decode the packet's in-band FEC data into a scratch block that is
// thrown away, then decode the packet normally.
struct Packet {
    std::vector<uint8_t> payload;
    bool decode_fec_first = false;
};

// Nothing to play: output a block of zeros flagged as silent.
struct Silence {};

// The frame is missing while the peer is talking. With `next` (the following frame's
// packet), rebuild the frame from its in-band FEC data; otherwise conceal the loss.
struct Lost {
    std::optional<std::vector<uint8_t>> next;
};

}  // namespace jitter

using JitterOutcome = std::variant<jitter::Packet, jitter::Silence, jitter::Lost>;

// Writes every push and pop of one buffer as JSON lines into a file in `directory`,
// named "jitter_<ssrc>_<unix seconds>.json" and opened on the first pop. One line per
// pop: {"time", "timestamp", "pushes"}. File errors are ignored: playback never depends
// on the log.
class JitterLogger {
public:
    explicit JitterLogger(std::filesystem::path directory);
    // A logger for the directory named by VORN_JITTER_LOG, or none when it is not set.
    static std::optional<JitterLogger> from_env();

    JitterLogger(JitterLogger&& other) noexcept;
    JitterLogger& operator=(JitterLogger&& other) noexcept;
    JitterLogger(const JitterLogger&) = delete;
    JitterLogger& operator=(const JitterLogger&) = delete;
    ~JitterLogger();

    // Keeps a copy of the entry until the next pop.
    void on_push(const JitterEntry& entry);
    // Writes one line with the buffer's new base and the entries pushed since the last pop.
    void on_pop(uint32_t base);

    const std::filesystem::path& directory() const noexcept { return directory_; }
    // The log file's path; empty until it has been opened.
    const std::filesystem::path& file_path() const noexcept { return file_path_; }

private:
    void close() noexcept;

    std::filesystem::path directory_;
    std::filesystem::path file_path_;
    int fd_ = -1;
    bool open_failed_ = false;  // reported once
    uint32_t ssrc_id_ = 0;
    std::vector<JitterEntry> pending_;
};

struct JitterCounters {
    uint32_t packets_seen = 0;
    uint32_t packets_invalid = 0;    // not a whole number of frames away from base
    uint32_t packets_too_late = 0;   // already played, or too far behind
    uint32_t packets_too_early = 0;  // more than the window ahead
    uint32_t packets_repeated = 0;   // its slot was already filled
    uint32_t packets_dropped = 0;    // stored packets pushed out by a too-early one
    uint32_t packets_processed = 0;  // played
    uint32_t packets_lost = 0;       // gaps in the played sequence numbers
    uint32_t rewinds = 0;            // base moved back for a late packet
    uint32_t audio_voice = 0;
    uint32_t audio_voice_accelerated = 0;  // voice frames discarded to shrink the delay
    uint32_t audio_silence = 0;
    uint32_t audio_silence_accelerated = 0;  // gaps skipped to shrink the delay
    uint32_t audio_lost = 0;
    uint32_t audio_lost_fec = 0;  // lost frames with the next packet at hand
};

class JitterBuffer {
public:
    static constexpr uint32_t kFrameLength = kTimePointsPerBlock;
    // Silence after which the next packet re-anchors the buffer: 200 ms.
    static constexpr uint32_t kReanchorSilence = 18000;
    // Slots kept behind and ahead of base.
    static constexpr int64_t kWindow = 100;
    // Queue lengths above target + these start skipping gaps and voice frames.
    static constexpr int64_t kGapAcceleration = 3;
    static constexpr int64_t kVoiceAcceleration = 5;
    // Minimum distance between two discarded voice frames: 100 ms.
    static constexpr int32_t kVoiceAccelerationSpacing = 9000;

    JitterBuffer() = default;

    void push(JitterEntry entry);
    JitterOutcome pop();

    // True after a packet that does not end a talk spurt, until one that does or until
    // 200 ms pass without packets.
    bool is_talking() const noexcept { return talking_; }
    // Time point of the frame played last.
    uint32_t base() const noexcept { return base_; }
    std::optional<uint32_t> last_sequence() const noexcept { return last_sequence_; }
    // Slots currently queued, gaps included; never more than kWindow.
    size_t slot_count() const noexcept { return slots_.size(); }
    const JitterCounters& counters() const noexcept { return counters_; }
    // The counters under their dump names, in declaration order.
    nlohmann::ordered_json dump_counters() const;

    // The delay the buffer aims for, in frames, for the current round-trip hint.
    int64_t target() const noexcept;

    void set_logger(std::optional<JitterLogger> logger) { logger_ = std::move(logger); }
    const std::optional<JitterLogger>& logger() const noexcept { return logger_; }

private:
    // A double-ended queue of optional entries with fixed storage: pushes and pops never
    // allocate. Holds at most kCapacity slots.
    class SlotQueue {
    public:
        static constexpr size_t kCapacity = 128;  // power of two, above kWindow

        size_t size() const noexcept { return size_; }
        bool empty() const noexcept { return size_ == 0; }
        std::optional<JitterEntry>& operator[](size_t i) noexcept { return slots_[(head_ + i) & (kCapacity - 1)]; }
        const std::optional<JitterEntry>& operator[](size_t i) const noexcept {
            return slots_[(head_ + i) & (kCapacity - 1)];
        }
        std::optional<JitterEntry>& front() noexcept { return (*this)[0]; }
        // Removes the front slot and returns its content.
        std::optional<JitterEntry> take_front() noexcept;
        // Adds `n` empty slots at the front or at the back.
        void grow_front(size_t n) noexcept;
        void grow_back(size_t n) noexcept;

    private:
        std::array<std::optional<JitterEntry>, kCapacity> slots_{};
        size_t head_ = 0;
        size_t size_ = 0;
    };

    // Puts base `target` frames (at most the window) before `time_point`, so that a
    // packet there plays after that many pops; returns that number of frames.
    int64_t anchor_on(uint32_t time_point) noexcept;

    SlotQueue slots_;
    uint32_t base_ = 0;
    std::chrono::nanoseconds rtt_hint_{std::chrono::milliseconds(100)};
    bool started_ = false;
    uint32_t last_played_ = 0;
    uint32_t silence_run_ = kReanchorSilence;
    bool talking_ = false;
    std::optional<uint32_t> last_sequence_;
    bool accelerated_once_ = false;
    uint32_t last_acceleration_ = 0;
    JitterCounters counters_;
    std::optional<JitterLogger> logger_;
};

}  // namespace vorn
