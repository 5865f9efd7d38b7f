/*
 * Converts float room coordinates to fixed point counting 1/16 units, measures squared distance
 * between two fixed-point positions with saturation instead of overflow, and uses that distance to
 * decide on which channels a receiver hears a sender. audible_channels pairs each sender position
 * with the receiver's position on the same channel and calls squared_distance_to once per sender
 * position.
 */
#include "common/position.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn {

Result<Coordinate, NonFiniteCoordinateError> coordinate_from_float(float v) noexcept {
    if (!std::isfinite(v)) return err(NonFiniteCoordinateError{});
    // Multiplying by 16 is exact in binary floating point; nearbyint rounds ties to even
    // in the default rounding mode.
    const double scaled = std::nearbyint(static_cast<double>(v) * 16.0);
    // Clamping happens on the double before the cast, because casting a double outside the int32
    // range is undefined; for example v = 134217728 scales to 2147483648, which saturates to
    // INT32_MAX.
    if (scaled >= 2147483647.0) return std::numeric_limits<Coordinate>::max();
    if (scaled <= -2147483648.0) return std::numeric_limits<Coordinate>::min();
    return static_cast<Coordinate>(scaled);
}

Result<Position, NonFiniteCoordinateError> Position::from_floats(Channel channel, float x, float y, float z) noexcept {
    VORN_TRY_LET(cx, coordinate_from_float(x));
    VORN_TRY_LET(cy, coordinate_from_float(y));
    VORN_TRY_LET(cz, coordinate_from_float(z));
    return Position{cx, cy, cz, channel};
}

namespace {
int32_t saturating_sub(int32_t a, int32_t b) noexcept {
    // The difference is taken in 64 bits, so INT32_MAX minus INT32_MIN does not overflow before it
    // is clamped.
    const int64_t d = int64_t{a} - int64_t{b};
    return static_cast<int32_t>(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX));
}
int64_t saturating_add(int64_t a, int64_t b) noexcept {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return INT64_MAX;  // both operands are squares
    return r;
}
}  // namespace

// Each axis difference saturates to int32, so its square is at most 2^62 and fits in int64, and
// only the sum needs a saturating add. The sum is in 1/256 units, so shifting right by 4 gives
// 1/16 units. For example, dx = 20 (1.25 units) gives 400, and 400 >> 4 = 25.
Coordinate Position::squared_distance_to(const Position& o) const noexcept {
    const int64_t dx = saturating_sub(x, o.x);
    const int64_t dy = saturating_sub(y, o.y);
    const int64_t dz = saturating_sub(z, o.z);
    int64_t sum = saturating_add(0, dx * dx);
    sum = saturating_add(sum, dy * dy);
    sum = saturating_add(sum, dz * dz);
    if (sum == 0) return 0;
    // A sum of 2^36 or more shifts to at least 2^32, which is already above INT32_MAX.
    if (sum >= (int64_t{1} << 36)) return std::numeric_limits<Coordinate>::max();
    return static_cast<Coordinate>(std::min<int64_t>(sum >> kFractionBits, INT32_MAX));
}

ChannelMask audible_channels(std::span<const Position> sender, std::span<const Position> own) noexcept {
    // 1.5 units is exactly 24 in 1/16 units, so "at most 1.5" is "raw value <= 24".
    constexpr Coordinate kLimit = 24;
    ChannelMask mask = 0;
    for (const Position& s : sender) {
        // The binary search needs `own` sorted by channel. A channel with no entry falls back to
        // the origin on that channel, so a sender near the origin is heard there.
        auto it = std::lower_bound(own.begin(), own.end(), s.channel,
                                   [](const Position& p, Channel c) { return p.channel < c; });
        const Position mine = (it != own.end() && it->channel == s.channel) ? *it : Position::origin(s.channel);
        // A sender listing several positions on one channel sets the bit if any of them is within
        // range. For example, dx = 16 gives 16 and is heard, while dx = 20 gives 25 and is not.
        if (s.squared_distance_to(mine) <= kLimit) mask |= channel_bit(s.channel);
    }
    return mask;
}

}  // namespace vorn
