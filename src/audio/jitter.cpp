/*
 * Implements the per-peer jitter buffer and its optional JSON-lines logger. push places each entry
 * into a fixed ring of 128 optional slots by its time point relative to base_. Late frames rewind
 * base_, early ones push out old slots or re-anchor, and misaligned, already played or duplicate
 * frames are rejected. pop advances base_ by one frame, first skipping a gap or discarding a voice
 * frame when the queue runs long, then turns the front slot into a packet, a lost frame or
 * silence. Both update the shared counters; when a logger is set, push hands it each entry and pop
 * flushes those entries as one line.
 */
#include "audio/jitter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/log.hpp"

namespace vorn {

namespace {

// True when time point `a` comes before `b` on the wrapping 32-bit time line.
bool is_before(uint32_t a, uint32_t b) noexcept { return static_cast<int32_t>(b - a) > 0; }

// Whole seconds only; it forms the log file name, so two loggers for the same SSRC opened within
// one second get the same name.
uint64_t unix_seconds_now() noexcept {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// One pushed entry in a log line.
nlohmann::ordered_json entry_json(const JitterEntry& entry) {
    // A duration as whole seconds and the nanoseconds beyond them.
    const int64_t ns = entry.full_rtt_hint.count();
    const int64_t per_sec = 1'000'000'000;
    int64_t secs = ns / per_sec;
    int64_t nanos = ns % per_sec;
    // Floors toward negative infinity so nanos always lands in [0, 1000000000): -1500000000 ns
    // first gives secs -1 and nanos -500000000, corrected to secs -2 and nanos 500000000.
    if (nanos < 0) {
        nanos += per_sec;
        secs -= 1;
    }
    nlohmann::ordered_json rtt;
    rtt["secs"] = secs;
    rtt["nanos"] = nanos;

    nlohmann::ordered_json j;
    j["ssrc_id"] = entry.ssrc_id;
    j["sequence_number"] = entry.sequence_number;
    j["time_point"] = entry.time_point;
    j["payload"] = entry.payload;  // an array of byte values
    j["is_end_of_spurt"] = entry.is_end_of_spurt;
    j["full_rtt_hint"] = std::move(rtt);
    if (entry.qos) {
        j["qos"] = *entry.qos;
    } else {
        j["qos"] = nullptr;
    }
    return j;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// JitterLogger

JitterLogger::JitterLogger(std::filesystem::path directory) : directory_(std::move(directory)) {}

// Only the variable's presence is checked; the directory is not created or tested until the first
// pop tries to open a file in it.
std::optional<JitterLogger> JitterLogger::from_env() {
    const char* dir = std::getenv("VORN_JITTER_LOG");
    if (dir == nullptr) return std::nullopt;
    return JitterLogger(std::filesystem::path(dir));
}

// The source's descriptor is swapped for -1 so its destructor cannot close the file now owned
// here.
JitterLogger::JitterLogger(JitterLogger&& other) noexcept
    : directory_(std::move(other.directory_)),
      file_path_(std::move(other.file_path_)),
      fd_(std::exchange(other.fd_, -1)),
      open_failed_(other.open_failed_),
      ssrc_id_(other.ssrc_id_),
      pending_(std::move(other.pending_)) {}

JitterLogger& JitterLogger::operator=(JitterLogger&& other) noexcept {
    if (this != &other) {
        // Any file this logger had open is closed before taking over the other's; the self-move
        // check keeps a logger from closing its own descriptor.
        close();
        directory_ = std::move(other.directory_);
        file_path_ = std::move(other.file_path_);
        fd_ = std::exchange(other.fd_, -1);
        open_failed_ = other.open_failed_;
        ssrc_id_ = other.ssrc_id_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

JitterLogger::~JitterLogger() { close(); }

void JitterLogger::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void JitterLogger::on_push(const JitterEntry& entry) {
    try {
        pending_.push_back(entry);
    } catch (const std::exception&) {
        // The log is best effort.
    }
    // The last pushed SSRC names the file; if the first pop comes before any push, the name uses
    // 0.
    ssrc_id_ = entry.ssrc_id;
}

void JitterLogger::on_pop(uint32_t base) {
    try {
        // The file is opened lazily and retried on every pop while opening fails; open_failed_
        // only limits the debug message to one.
        if (fd_ < 0) {
            std::filesystem::path path = directory_ / ("jitter_" + std::to_string(ssrc_id_) + "_" +
                                                       std::to_string(unix_seconds_now()) + ".json");
            // Appending keeps whole lines when several decoders share a file name.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                fd_ = fd;
                file_path_ = std::move(path);
            } else if (!open_failed_) {
                open_failed_ = true;
                VORN_DEBUG("jitter log {} cannot be opened: {}", path.string(), std::strerror(errno));
            }
        }
        if (fd_ >= 0) {
            nlohmann::ordered_json line;
            line["time"] = unix_time_now();
            line["timestamp"] = base;
            nlohmann::ordered_json pushes = nlohmann::ordered_json::array();
            for (const JitterEntry& e : pending_) pushes.push_back(entry_json(e));
            line["pushes"] = std::move(pushes);
            std::string text = line.dump();
            text.push_back('\n');
            // One write per line; a failed or short write loses (part of) this line only.
            const char* p = text.data();
            size_t left = text.size();
            // A write may accept fewer bytes than asked, hence the loop; EINTR retries, while any
            // other error or a zero-byte write abandons the rest of the line.
            while (left > 0) {
                const ssize_t n = ::write(fd_, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                p += n;
                left -= static_cast<size_t>(n);
            }
        }
    } catch (const std::exception&) {
        // The log is best effort.
    }
    // Cleared even when no file is open, so pending_ never holds more than one pop's worth of
    // entries while logging fails.
    pending_.clear();
}

// ---------------------------------------------------------------------------------------
// JitterBuffer::SlotQueue

std::optional<JitterEntry> JitterBuffer::SlotQueue::take_front() noexcept {
    assert(size_ > 0);
    std::optional<JitterEntry> out = std::move(slots_[head_]);
    // Resetting the vacated slot keeps every slot outside the queue empty, which grow_front and
    // grow_back rely on; the mask wraps head_ because kCapacity is a power of two.
    slots_[head_].reset();
    head_ = (head_ + 1) & (kCapacity - 1);
    --size_;
    return out;
}

void JitterBuffer::SlotQueue::grow_front(size_t n) noexcept {
    assert(size_ + n <= kCapacity);
    // Slots outside the queue are always empty, so only the indices move.
    head_ = (head_ - n) & (kCapacity - 1);
    size_ += n;
}

void JitterBuffer::SlotQueue::grow_back(size_t n) noexcept {
    assert(size_ + n <= kCapacity);
    size_ += n;
}

// ---------------------------------------------------------------------------------------
// JitterBuffer

int64_t JitterBuffer::target() const noexcept {
    const double secs = std::chrono::duration<double>(rtt_hint_).count();
    // A 100 ms hint gives ceil(18) = 18, then (18 + 3600) / 1800 = 2 frames; 10 s gives (1800 +
    // 3600) / 1800 = 3; a zero or negative hint still gives 2. The clamp keeps the cast to int64
    // in range.
    double v = std::ceil(std::max(0.0, secs * 180.0));
    v = std::min(v, static_cast<double>(std::numeric_limits<int32_t>::max()));
    return (static_cast<int64_t>(v) + 3600) / kFrameLength;
}

int64_t JitterBuffer::anchor_on(uint32_t time_point) noexcept {
    // With target 2 and a packet at time point 10000, base becomes 6400, so the packet lands in
    // slot 1 and plays on the second pop. Clearing started_ lifts the already-played check, which
    // referred to the old time line.
    const int64_t frames = std::min(target(), kWindow);
    base_ = time_point - static_cast<uint32_t>(frames) * kFrameLength;
    started_ = false;
    return frames;
}

void JitterBuffer::push(JitterEntry entry) {
    ++counters_.packets_seen;
    // Every entry, even one rejected below, updates the round-trip hint and reaches the logger.
    rtt_hint_ = entry.full_rtt_hint;
    if (logger_) logger_->on_push(entry);

    // After a silence with nothing queued, start over from this packet.
    if (slots_.empty() && silence_run_ >= kReanchorSilence) anchor_on(entry.time_point);

    // Signed wrapping difference, so a time point just before base gives a small negative diff
    // instead of a huge positive one.
    const int32_t diff = static_cast<int32_t>(entry.time_point - base_);
    // The remainder keeps the sign of diff, so -3600 passes and -1000 is rejected.
    if (diff % static_cast<int32_t>(kFrameLength) != 0) {
        ++counters_.packets_invalid;
        return;
    }
    int64_t l = diff / static_cast<int32_t>(kFrameLength);  // the entry belongs in slot l - 1

    if (l <= 0) {
        // At or before base: extend the queue backwards unless the frame was played
        // already or the queue would outgrow the window.
        const int64_t length = static_cast<int64_t>(slots_.size()) - l + 1;
        // Example: 3 queued slots and l = -1 need 2 new front slots, length 5. Once anything has
        // played since the last anchor, a frame at or before last_played_ is refused.
        if (length > kWindow || (started_ && !is_before(last_played_, entry.time_point))) {
            ++counters_.packets_too_late;
            return;
        }
        // Base moves back by as many frames as empty slots are added, so every index still maps to
        // the same time point and the entry becomes the new front.
        const auto extra = static_cast<uint32_t>(1 - l);
        slots_.grow_front(extra);
        base_ -= extra * kFrameLength;
        ++counters_.rewinds;
        l = 1;
    } else if (l > kWindow) {
        // Too far ahead: make room by dropping the oldest slots.
        const auto drop = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(slots_.size()), l - kWindow));
        // Example: 10 queued slots and l = 105 drop 5 slots, move base 5 frames ahead and leave l
        // = 100; only filled slots count as dropped.
        for (size_t i = 0; i < drop; ++i) {
            if (slots_.take_front()) ++counters_.packets_dropped;
        }
        base_ += static_cast<uint32_t>(drop) * kFrameLength;
        l -= static_cast<int64_t>(drop);
        // Leading gaps go too, so the queue again starts with a packet or is empty.
        while (!slots_.empty() && !slots_.front()) {
            slots_.take_front();
            base_ += kFrameLength;
            --l;
        }
        ++counters_.packets_too_early;
        if (l > kWindow) {
            // Everything queued is gone and the packet is still out of reach (a new
            // stream, or a jump in time): start over from it instead of queueing up to
            // millions of empty slots.
            l = anchor_on(entry.time_point);
        }
    } else if (static_cast<size_t>(l) <= slots_.size() && slots_[static_cast<size_t>(l - 1)]) {
        ++counters_.packets_repeated;
        return;
    }

    const auto index = static_cast<size_t>(l - 1);
    // Every branch leaves l between 1 and kWindow, so growing to the entry's index stays within
    // kCapacity.
    if (slots_.size() <= index) slots_.grow_back(index + 1 - slots_.size());
    slots_[index] = std::move(entry);
}

JitterOutcome JitterBuffer::pop() {
    // Computed once from the latest hint. With target 2, more than 5 queued slots allow skipping
    // an empty front slot, more than 7 also allow discarding a front packet.
    const int64_t tgt = target();
    bool decode_fec_first = false;

    // Shrink the delay when packets pile up: skip a gap, or discard a voice frame at most
    // once per 100 ms.
    const auto length = static_cast<int64_t>(slots_.size());
    if (length > tgt + kGapAcceleration) {
        if (!slots_.front()) {
            slots_.take_front();
            base_ += kFrameLength;
            ++counters_.audio_silence_accelerated;
        } else if (length > tgt + kVoiceAcceleration &&
                   (!accelerated_once_ || static_cast<int32_t>(base_ - last_acceleration_) >= kVoiceAccelerationSpacing)) {
            slots_.take_front();
            base_ += kFrameLength;
            last_acceleration_ = base_;
            accelerated_once_ = true;
            ++counters_.audio_voice_accelerated;
            // The flag only reaches the decoder if this same pop then finds a packet in the new
            // front slot; a gap there drops it.
            decode_fec_first = true;
        }
    }

    // Base advances exactly one frame per pop, whether or not anything plays.
    base_ += kFrameLength;
    if (logger_) logger_->on_pop(base_);

    if (!slots_.empty()) {
        std::optional<JitterEntry> slot = slots_.take_front();
        if (slot) {
            started_ = true;
            last_played_ = slot->time_point;
            silence_run_ = 0;
            talking_ = !slot->is_end_of_spurt;

            ++counters_.packets_processed;
            if (last_sequence_) {
                // Wrapping signed step: from 10 to 13 counts 2 lost; a repeat or reorder, a step
                // of 1 or less, counts nothing.
                const auto step = static_cast<int32_t>(slot->sequence_number - *last_sequence_);
                if (step > 1) counters_.packets_lost += static_cast<uint32_t>(step - 1);
            }
            last_sequence_ = slot->sequence_number;

            ++counters_.audio_voice;
            return jitter::Packet{std::move(slot->payload), decode_fec_first};
        }
    }

    // Nothing to play for this frame.
    const uint32_t previous = silence_run_;
    // Saturates instead of wrapping, so a long silence cannot look short again.
    silence_run_ = previous > std::numeric_limits<uint32_t>::max() - kFrameLength
                       ? std::numeric_limits<uint32_t>::max()
                       : previous + kFrameLength;
    // A played packet resets the run to 0, so while talking the first 10 missing frames (previous
    // 0 to 16200) are Lost and the 11th (previous 18000) becomes Silence and ends talking. The
    // 64-bit sum cannot overflow at the saturated value.
    if (static_cast<uint64_t>(previous) + kFrameLength > kReanchorSilence) {
        talking_ = false;
        ++counters_.audio_silence;
        return jitter::Silence{};
    }
    if (talking_) {
        jitter::Lost lost;
        // Copied, not moved, because that packet still plays on the next pop.
        if (!slots_.empty() && slots_.front()) lost.next = slots_.front()->payload;
        ++counters_.audio_lost;
        if (lost.next) ++counters_.audio_lost_fec;
        return lost;
    }
    ++counters_.audio_silence;
    return jitter::Silence{};
}

nlohmann::ordered_json JitterBuffer::dump_counters() const {
    const JitterCounters& c = counters_;
    nlohmann::ordered_json j;
    j["packets_seen"] = c.packets_seen;
    j["packets_invalid"] = c.packets_invalid;
    j["packets_too_late"] = c.packets_too_late;
    j["packets_too_early"] = c.packets_too_early;
    j["packets_repeated"] = c.packets_repeated;
    j["packets_dropped"] = c.packets_dropped;
    j["packets_processed"] = c.packets_processed;
    j["packets_lost"] = c.packets_lost;
    j["rewinds"] = c.rewinds;
    j["audio_voice"] = c.audio_voice;
    j["audio_voice_accelerated"] = c.audio_voice_accelerated;
    j["audio_silence"] = c.audio_silence;
    j["audio_silence_accelerated"] = c.audio_silence_accelerated;
    j["audio_lost"] = c.audio_lost;
    j["audio_lost_fec"] = c.audio_lost_fec;
    return j;
}

}  // namespace vorn
