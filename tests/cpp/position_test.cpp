/*
 * Checks fixed-point positions, channel masks and the random helpers. Coordinates are raw integers
 * in sixteenths of a unit, so 1.0f is 16. A squared distance is the raw squared sum shifted right
 * by 4 and capped at INT32_MAX, so it also counts in sixteenths. audible_channels sets one bit per
 * channel (0 to 63) for each sender whose squared distance to the listener's own position on that
 * channel is at most 1.5, that is 24, using the origin when no own position is given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "common/position.hpp"
#include "common/random.hpp"

using namespace vorn;

namespace {
// Dereferences both results without checking, so callers must pass a channel below 64 and finite
// coordinates.
Position at(uint8_t channel, float x, float y, float z) {
    return *Position::from_floats(*Channel::from(channel), x, y, z);
}
}  // namespace

TEST(Channel, RangeIsZeroTo63) {
    EXPECT_TRUE(Channel::from(0));
    EXPECT_EQ(Channel::from(63)->value(), 63);
    auto bad = Channel::from(64);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid channel");
}

TEST(Coordinate, FloatConversionRoundsHalfToEven) {
    struct Case {
        float in;
        int32_t raw;
    };
    // Traces: -0.03125 is raw -0.5 and rounds to the even 0, 0.09375 is raw 1.5 and rounds to 2,
    // raw 2.5 goes to 2 and raw 3.5 goes to 4. Values past the int32 range clamp instead of
    // failing.
    const Case cases[] = {
        {1.0f, 16},       {-0.03125f, 0},  {0.09375f, 2},  {2.5f / 16, 2},   {3.5f / 16, 4},
        {-2.5f / 16, -2}, {-1.0f, -16},    {0.0f, 0},      {-0.0f, 0},       {1e10f, INT32_MAX},
        {-1e10f, INT32_MIN},
    };
    for (const auto& c : cases) {
        auto r = coordinate_from_float(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, c.raw) << c.in;
    }
    // Raw 24 is 24 / 16 = 1.5.
    EXPECT_FLOAT_EQ(coordinate_to_float(24), 1.5f);
}

TEST(Coordinate, NonFiniteIsRefused) {
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(coordinate_from_float(v));
        EXPECT_FALSE(Position::from_floats(Channel{}, 0, v, 0));
    }
}

TEST(Position, SquaredDistance) {
    // Raw 16 on two axes gives 256 + 256 = 512, and 512 >> 4 = 32.
    EXPECT_EQ(at(0, 0, 0, 0).squared_distance_to(at(0, 1, 1, 0)), 32);
    EXPECT_EQ(at(0, 0, 0, 0).squared_distance_to(at(0, 1, 0, 0)), 16);
    EXPECT_EQ(at(0, 0, 0, 0).squared_distance_to(at(0, 0, 0, 0)), 0);
    // Tiny distances round down to zero after the shift but are not treated as zero input.
    EXPECT_EQ(Position({1, 0, 0}).squared_distance_to(Position{}), 0);
    // Sums of 2^36 and more saturate.
    EXPECT_EQ(Position({1 << 18, 0, 0}).squared_distance_to(Position{}), INT32_MAX);
    // Per-axis differences near 2^32 still end at INT32_MAX rather than wrapping.
    EXPECT_EQ(Position({INT32_MAX, INT32_MAX, INT32_MAX}).squared_distance_to(Position({INT32_MIN, INT32_MIN, INT32_MIN})),
              INT32_MAX);
    // Below 2^36 the shifted sum is capped at 2^31 - 1; smaller sums are exact.
    EXPECT_EQ(Position({262143, 0, 0}).squared_distance_to(Position{}), INT32_MAX);
    // 100000^2 = 10^10, and 10^10 >> 4 = 625 000 000, which is below the cap.
    EXPECT_EQ(Position({100000, 0, 0}).squared_distance_to(Position{}), 625000000);
    EXPECT_EQ(Position({3, 4, 12}).squared_distance_to(Position({-1, -4, 0})), (16 + 64 + 144) >> 4);
}

TEST(AudibleChannels, DistanceRuleAndOwnPositions) {
    // No own position on channel 3: the origin of that channel is used.
    EXPECT_EQ(audible_channels(std::vector{at(3, 1.0f, 0.5f, 0)}, {}), ChannelMask{1} << 3);
    // Raw 16 and 16 give 32, that is 2.0, which is past 1.5. The line above uses raw 16 and 8,
    // which give 20, that is 1.25, and is heard.
    EXPECT_EQ(audible_channels(std::vector{at(3, 1.0f, 1.0f, 0)}, {}), ChannelMask{0});
    // 1.5 units along one axis is 2.25 squared units: not heard.
    EXPECT_EQ(audible_channels(std::vector{Position{24, 0, 0, *Channel::from(1)}}, {}), 0u);
    const Position exact{16, 8, 4, *Channel::from(1)};  // 256+64+16 = 336 -> 21 (1.3125)
    EXPECT_EQ(audible_channels(std::vector{exact}, {}), ChannelMask{1} << 1);

    // Own positions, sorted by channel, are looked up per channel.
    std::vector own = {at(2, 10, 10, 10), at(5, -3, 0, 0)};
    std::vector sender = {at(2, 10.5f, 10, 10), at(5, 0, 0, 0), at(7, 0, 0, 0), at(2, 20, 0, 0)};
    // Channel 2's first sender is raw 8 away (64 >> 4 = 4) and is heard. Channel 5's sender is 3
    // units from its own position (raw 48, 144) and is not. Channel 7 has no own position, and its
    // sender sits on the origin. The far second channel-2 sender changes nothing.
    EXPECT_EQ(audible_channels(sender, own), (ChannelMask{1} << 2) | (ChannelMask{1} << 7));
}

TEST(AudibleChannels, BoundaryIsExactlyOnePointFive) {
    // Squared distances of raw 24 (1.5) and raw 25 (1.5625).
    const int32_t a = 19;  // 19^2 = 361, >> 4 = 22
    const Position near{a, 5, 0, Channel{}};  // 361 + 25 = 386 -> 24
    const Position far{a, 6, 0, Channel{}};   // 361 + 36 = 397 -> 24 as well
    const Position farther{20, 0, 0, Channel{}};  // 400 -> 25
    EXPECT_EQ(near.squared_distance_to(Position{}), 24);
    EXPECT_EQ(far.squared_distance_to(Position{}), 24);
    EXPECT_EQ(farther.squared_distance_to(Position{}), 25);
    // Channel{} is channel 0, so both senders at 24 set bit 0.
    EXPECT_EQ(audible_channels(std::vector{near, far}, {}), ChannelMask{1});
    EXPECT_EQ(audible_channels(std::vector{farther}, {}), ChannelMask{0});
}

TEST(Random, EffectIdsAreNonZeroBelow2To31) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 10000; ++i) {
        const uint32_t id = EffectId::generate();
        EXPECT_NE(id, 0u);
        EXPECT_LT(id, 1u << 31);
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 9990u);  // a full-period generator does not repeat this soon
}

TEST(Random, Mcg31Step) {
    Mcg31 g{1, 0};
    EXPECT_EQ(g.step(), 1u);
    // Each output is the previous one times 20501397 plus 1, kept to 31 bits: 1 × 20501397 + 1 =
    // 20501398.
    EXPECT_EQ(g.step(), 20501398u);
    g.state = 0x7fffffff;
    EXPECT_EQ(g.step(), (0x7fffffffu * 20501397u + 1u) & 0x7fffffffu);
}

TEST(Random, UuidV4Shape) {
    for (int i = 0; i < 100; ++i) {
        const std::string u = random_uuid_v4();
        ASSERT_EQ(u.size(), 36u);
        // Checks dashes at 8, 13, 18 and 23, the digit 4 at 14, one of 8, 9, A or B at 19, and
        // only uppercase hex digits.
        for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
        for (char c : u) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
    }
}

TEST(Random, FractionInUnitInterval) {
    for (int i = 0; i < 10000; ++i) {
        const float f = random_f32();
        EXPECT_GE(f, 0.0f);
        EXPECT_LT(f, 1.0f);
    }
}
