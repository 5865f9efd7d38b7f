// Channels, fixed-point positions, channel sets and the audibility rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace vorn {

struct InvalidChannelError {
    std::string to_string() const { return "invalid channel"; }
};

// A channel number 0..=63.
class Channel {
public:
    static constexpr uint8_t kMax = 63;
    constexpr Channel() noexcept = default;
    static Result<Channel, InvalidChannelError> from(uint64_t value) noexcept {
        if (value > kMax) return err(InvalidChannelError{});
        return Channel(static_cast<uint8_t>(value));
    }
    constexpr uint8_t value() const noexcept { return v_; }
    friend constexpr auto operator<=>(Channel, Channel) noexcept = default;

private:
    constexpr explicit Channel(uint8_t v) noexcept : v_(v) {}
    uint8_t v_ = 0;
};

// 64-bit channel set; bit n stands for channel n.
using ChannelMask = uint64_t;
inline constexpr ChannelMask kAllChannels = ~ChannelMask{0};
constexpr ChannelMask channel_bit(Channel c) noexcept { return ChannelMask{1} << c.value(); }

// Coordinates are signed 32-bit fixed point counting 1/16 units.
using Coordinate = int32_t;
inline constexpr int kFractionBits = 4;

struct NonFiniteCoordinateError {
    std::string to_string() const { return "position coordinates must be finite numbers"; }
};

// Float room units to fixed point: times 16, rounded to nearest with ties to even,
// saturated to the 32-bit range. Non-finite values are refused.
Result<Coordinate, NonFiniteCoordinateError> coordinate_from_float(float v) noexcept;
constexpr float coordinate_to_float(Coordinate c) noexcept { return static_cast<float>(c) / 16.0f; }

struct Position {
    Coordinate x = 0, y = 0, z = 0;
    Channel channel{};

    static Result<Position, NonFiniteCoordinateError> from_floats(Channel channel, float x, float y, float z) noexcept;
    static constexpr Position origin(Channel channel) noexcept { return Position{0, 0, 0, channel}; }

    // Squared Euclidean distance in fixed point (1/16 units), saturating.
    Coordinate squared_distance_to(const Position& other) const noexcept;

    friend constexpr bool operator==(const Position&, const Position&) noexcept = default;
};

// At most this many positions per peer.
inline constexpr size_t kMaxPositions = 12;

// A peer's positions, held inline (no allocation).
class Positions {
public:
    Positions() noexcept = default;
    size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    bool full() const noexcept { return n_ == kMaxPositions; }
    // Returns false when already full.
    bool push_back(const Position& p) noexcept {
        if (full()) return false;
        items_[n_++] = p;
        return true;
    }
    void clear() noexcept { n_ = 0; }
    const Position& operator[](size_t i) const noexcept { return items_[i]; }
    Position& operator[](size_t i) noexcept { return items_[i]; }
    const Position* begin() const noexcept { return items_.data(); }
    const Position* end() const noexcept { return items_.data() + n_; }
    Position* begin() noexcept { return items_.data(); }
    Position* end() noexcept { return items_.data() + n_; }
    std::span<const Position> span() const noexcept { return {items_.data(), n_}; }

    friend bool operator==(const Positions& a, const Positions& b) noexcept {
        if (a.n_ != b.n_) return false;
        for (size_t i = 0; i < a.n_; ++i)
            if (!(a.items_[i] == b.items_[i])) return false;
        return true;
    }

private:
    std::array<Position, kMaxPositions> items_{};
    size_t n_ = 0;
};

// The channels on which a receiver at `own` (sorted by channel, one entry per channel)
// hears a sender at `sender`: squared distance at most 1.5 units.
ChannelMask audible_channels(std::span<const Position> sender, std::span<const Position> own) noexcept;

}  // namespace vorn
