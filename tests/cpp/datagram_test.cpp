/*
 * Tests the datagram wire format end to end. It covers byte-exact writes of media headers,
 * positions and audio maps, writes into fixed slices, refused writes, round trips, and reads of
 * valid, unusual and broken inputs. As these bytes show, a datagram is a type integer (0 media
 * only, 1 audio, 2 socket, others such as 5 or 127 unknown) followed by that type's fields. The
 * stream-id byte in front is added and stripped by callers. Small helpers build positions and
 * headers, and read_datagram reads the header and then the body from one reader, as a receiver
 * would.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/datagram.hpp"

using namespace vorn;
using Bytes = std::vector<uint8_t>;

namespace {

// The channel comes first in the arguments although the struct stores it last. Dereferencing
// Channel::from assumes a valid channel; the read tests show 64 is already refused.
Position pos(uint8_t channel, int32_t x = 0, int32_t y = 0, int32_t z = 0) {
    return Position{x, y, z, *Channel::from(channel)};
}

// Positions keep the order given, so byte-exact expectations depend on the argument order.
MediaHeader header(PeerId peer, std::initializer_list<Position> ps) {
    MediaHeader h;
    h.peer_id = peer;
    for (const auto& p : ps) h.positions.push_back(p);
    return h;
}

// EXPECT rather than ASSERT lets a failed write still return whatever was appended, so the
// caller's comparison reports the mismatch too.
Bytes media_bytes(const MediaHeader& h) {
    Bytes out;
    EXPECT_TRUE(serialize_media_header(h, out));
    return out;
}

// Reads a whole datagram (without the stream-id byte) the way receivers do.
Result<Datagram, DeserializationError> read_datagram(const Bytes& bytes) {
    // The header and body share this reader, so the body starts where the header stopped, and the
    // parsed header tells deserialize_datagram which body to read.
    msgpack::Reader r(bytes);
    VORN_TRY_LET(h, deserialize_datagram_header(r));
    return deserialize_datagram(r, h);
}

}  // namespace

// A position is an array of channel, x, y and z with trailing zero fields cut. For example pos(0,
// 0, -1) keeps three fields because y is the last nonzero one, and -1 becomes the one-byte
// negative fixint 0xff.
TEST(MediaHeaderWrite, PositionsDropTrailingZeros) {
    struct Case {
        Position p;
        Bytes expected;  // the position's bytes
    };
    // Non-negative values take unsigned forms (200 as 0xcc, 300 as 0xcd, INT32_MAX as 0xce).
    // Negatives take the smallest signed form that fits (-33 as 0xd0, -129 as 0xd1, INT32_MIN as
    // 0xd2).
    const Case cases[] = {
        {pos(0), {0x90}},
        {pos(5), {0x91, 0x05}},
        {pos(0, 16), {0x92, 0x00, 0x10}},
        {pos(0, 0, -1), {0x93, 0x00, 0x00, 0xff}},
        {pos(63, 0, 0, 300), {0x94, 0x3f, 0x00, 0x00, 0xcd, 0x01, 0x2c}},
        {pos(1, -33, 200, -129), {0x94, 0x01, 0xd0, 0xdf, 0xcc, 0xc8, 0xd1, 0xff, 0x7f}},
        {pos(2, INT32_MIN, INT32_MAX), {0x93, 0x02, 0xd2, 0x80, 0x00, 0x00, 0x00, 0xce, 0x7f, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        // Each position sits in a header for peer 7 holding one position: 0x07 is the peer fixint
        // and 0x91 a one-element array.
        Bytes expected = {0x07, 0x91};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(media_bytes(header(7, {c.p})), expected);
    }
}

// Peer ids change form at each width limit: 127 fits a fixint, 128 needs 0xcc, 256 needs 0xcd,
// 65536 and UINT32_MAX need 0xce.
TEST(MediaHeaderWrite, PeerIdShortestForm) {
    struct Case {
        PeerId peer;
        Bytes prefix;
    };
    const Case cases[] = {
        {0, {0x00}}, {127, {0x7f}}, {128, {0xcc, 0x80}}, {256, {0xcd, 0x01, 0x00}},
        {65536, {0xce, 0x00, 0x01, 0x00, 0x00}}, {UINT32_MAX, {0xce, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        Bytes expected = c.prefix;
        expected.push_back(0x90);  // no positions
        EXPECT_EQ(media_bytes(header(c.peer, {})), expected) << c.peer;
    }
}

TEST(DatagramWrite, MediaOnlyFromPeer7AtDefaultPosition) {
    // Writing appends, so the pre-filled stream-id byte survives. After it come type 0, peer 7, a
    // one-element array, and the empty array of the origin position on channel 0.
    Bytes out = {0x00};  // stream id written by the caller
    Datagram d{Datagram::MediaOnly{header(7, {pos(0)})}};
    ASSERT_TRUE(serialize_datagram(d, out));
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x07, 0x91, 0x90}));
}

TEST(DatagramWrite, AudioContentLayout) {
    const uint8_t payload[] = {0xaa, 0xbb};
    // Audio content is a map keyed by small integers: 1 is the sequence number and 2 the time
    // point, both always in the full 0xce form; 3 is the end-of-spurt flag, written only when
    // true; 4 is the bin payload. ssrc_id is not written, so the map has three entries here and
    // four once the flag is set.
    AudioContent c;
    c.payload = payload;
    c.sequence_number = 1;
    c.time_point = 0x01020304;
    c.ssrc_id = 99;  // never written
    Bytes plain;
    ASSERT_TRUE(serialize_audio_content(c, plain));
    EXPECT_EQ(plain, (Bytes{0x83, 0x01, 0xce, 0, 0, 0, 1, 0x02, 0xce, 1, 2, 3, 4, 0x04, 0xc4, 0x02, 0xaa, 0xbb}));

    c.is_end_of_spurt = true;
    Bytes eos;
    ASSERT_TRUE(serialize_audio_content(c, eos));
    EXPECT_EQ(eos, (Bytes{0x84, 0x01, 0xce, 0, 0, 0, 1, 0x02, 0xce, 1, 2, 3, 4, 0x03, 0xc3, 0x04, 0xc4, 0x02, 0xaa,
                          0xbb}));
}

TEST(DatagramWrite, BinUsesShortestForm) {
    for (size_t n : {size_t{0}, size_t{255}, size_t{256}, size_t{65535}, size_t{65536}}) {
        Bytes payload(n, 0x5a);
        AudioContent c;
        c.payload = payload;
        Bytes out;
        ASSERT_TRUE(serialize_audio_content(c, out));
        // One map-header byte, then keys 1 and 2 at one key byte plus five value bytes each, then
        // the key-4 byte, gives 14. For n = 256 the marker is 0xc5 and the total is 14 + 3 + 256 =
        // 273.
        const size_t bin_at = 1 + 6 + 6 + 1;  // map header, keys 1 and 2, key 4
        const uint8_t marker = n <= 0xff ? 0xc4 : n <= 0xffff ? 0xc5 : 0xc6;
        EXPECT_EQ(out[bin_at], marker) << n;
        const size_t header_len = n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
        EXPECT_EQ(out.size(), bin_at + header_len + n);
    }
}

TEST(DatagramWrite, SliceTooShortFailsAndGrowableMatches) {
    const uint8_t payload[40] = {};
    AudioContent c;
    c.payload = payload;
    Datagram d{Datagram::Audio{header(300, {pos(1, 16, 32, 48), pos(2)}), c}};
    Bytes grown;
    ASSERT_TRUE(serialize_datagram(d, grown));

    // A slice of exactly the grown size must succeed, return the byte count and hold identical
    // bytes, so both writers produce one encoding.
    std::vector<uint8_t> slice(grown.size());
    auto n = serialize_datagram(d, std::span<uint8_t>(slice));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, grown.size());
    EXPECT_EQ(slice, grown);

    // Every shorter slice fails: markers as multi-byte value writes, the payload as I/O.
    for (size_t len = 0; len < grown.size(); ++len) {
        std::vector<uint8_t> small(len);
        auto r = serialize_datagram(d, std::span<uint8_t>(small));
        ASSERT_FALSE(r) << len;
        // The payload is the last 40 bytes, so any length from grown.size() - 40 upward cuts
        // inside it.
        const bool in_payload = len >= grown.size() - sizeof(payload);
        EXPECT_EQ(r.error().to_string(),
                  in_payload ? "failed to write whole buffer" : "error while writing multi-byte MessagePack value")
            << len;
    }
}

// Every refusal must leave the shared buffer empty, so no byte may be appended before a check
// fails.
TEST(DatagramWrite, UnknownAndNegativeSocketFieldsAreRefused) {
    Bytes out;
    auto unknown = serialize_datagram(Datagram{Datagram::Unknown{9, std::nullopt}}, out);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, DatagramWriteError::Kind::UnknownType);
    auto unknown_header = serialize_datagram_header(DatagramHeader{DatagramHeader::Unknown{}}, out);
    ASSERT_FALSE(unknown_header);

    for (auto sh : {SocketHeader{1, -1, 0}, SocketHeader{1, 0, -5}}) {
        auto r = serialize_datagram(Datagram{Datagram::Socket{sh, {}}}, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DatagramWriteError::Kind::NegativeSocketField);
    }
    EXPECT_TRUE(out.empty());  // nothing half-written
}

// The positions cover a negative x, all four fields, and both 32-bit extremes. The socket address
// 2^53 - 1 is one below the value the read tests refuse in the unsigned 64-bit form.
TEST(DatagramRoundTrip, AllWritableKinds) {
    const uint8_t opus[] = {1, 2, 3, 4, 5};
    MediaHeader h = header(123456, {pos(0, -16), pos(3, 1, 2, 3), pos(63, INT32_MAX, INT32_MIN, -1)});

    AudioContent c;
    c.payload = opus;
    c.sequence_number = 0xfffffffe;
    c.time_point = 1800;
    c.is_end_of_spurt = true;

    const Datagram cases[] = {
        Datagram{Datagram::MediaOnly{h}},
        Datagram{Datagram::Audio{h, c}},
        Datagram{Datagram::Socket{SocketHeader{(uint64_t{1} << 53) - 1, INT32_MAX, 0}, opus}},
    };
    for (const auto& d : cases) {
        Bytes bytes;
        ASSERT_TRUE(serialize_datagram(d, bytes));
        auto back = read_datagram(bytes);
        ASSERT_TRUE(back) << back.error().to_string();
        ASSERT_EQ(back->v.index(), d.v.index());
        if (auto* a = std::get_if<Datagram::Audio>(&back->v)) {
            EXPECT_EQ(a->media, h);
            EXPECT_EQ(a->content.sequence_number, c.sequence_number);
            EXPECT_EQ(a->content.time_point, c.time_point);
            EXPECT_TRUE(a->content.is_end_of_spurt);
            // ssrc_id is not on the wire, so it reads back as zero.
            EXPECT_EQ(a->content.ssrc_id, 0u);
            EXPECT_EQ(Bytes(a->content.payload.begin(), a->content.payload.end()), Bytes(opus, opus + 5));
            // The payload is a view into the received bytes.
            EXPECT_GE(a->content.payload.data(), bytes.data());
            EXPECT_LT(a->content.payload.data(), bytes.data() + bytes.size());
        } else if (auto* m = std::get_if<Datagram::MediaOnly>(&back->v)) {
            EXPECT_EQ(m->media, h);
        } else {
            auto& s = std::get<Datagram::Socket>(back->v);
            EXPECT_EQ(s.socket, std::get<Datagram::Socket>(d.v).socket);
            EXPECT_EQ(Bytes(s.payload.begin(), s.payload.end()), Bytes(opus, opus + 5));
        }
    }
}

// The fixed head is type 1, peer 7 and no positions. Absent keys keep their defaults, unknown keys
// are skipped whatever their value, a repeated key keeps its last value, and map16 and bin16 read
// like the short forms.
TEST(DatagramRead, AudioMapRules) {
    const Bytes head = {0x01, 0x07, 0x90};  // audio from peer 7, no positions
    struct Case {
        const char* what;
        Bytes map;
        uint32_t seq;
        bool eos;
        size_t payload;
    };
    // In the unknown-keys case, key 9's array holds a nested map and a nil, so the whole nested
    // value must be skipped before key 1 sets the sequence to 7.
    const Case cases[] = {
        {"empty map keeps defaults", {0x80}, 0, false, 0},
        {"any integer form for seq", {0x81, 0x01, 0x05}, 5, false, 0},
        {"unknown keys 5 and 9 skipped", {0x83, 0x05, 0xce, 0, 0, 0, 1, 0x09, 0x92, 0x81, 0xa1, 'k', 0x90, 0xc0, 0x01, 0x07},
         7, false, 0},
        {"later key overrides", {0x82, 0x01, 0x01, 0x01, 0x02}, 2, false, 0},
        {"false end of spurt", {0x81, 0x03, 0xc2}, 0, false, 0},
        {"map 16 header", {0xde, 0x00, 0x02, 0x03, 0xc3, 0x04, 0xc5, 0x00, 0x01, 0xee}, 0, true, 1},
    };
    for (const auto& c : cases) {
        Bytes bytes = head;
        bytes.insert(bytes.end(), c.map.begin(), c.map.end());
        auto d = read_datagram(bytes);
        ASSERT_TRUE(d) << c.what << ": " << d.error().to_string();
        auto& a = std::get<Datagram::Audio>(d->v);
        EXPECT_EQ(a.content.sequence_number, c.seq) << c.what;
        EXPECT_EQ(a.content.is_end_of_spurt, c.eos) << c.what;
        EXPECT_EQ(a.content.payload.size(), c.payload) << c.what;
    }
}

TEST(DatagramRead, ErrorsCarryTheirTexts) {
    using K = DeserializationError::Kind;
    // 0x90 | n is a fixarray header, so n must stay below 16; each 0x90 added is an origin
    // position.
    auto twelve_plus = [](uint8_t n) {
        Bytes b = {0x00, 0x07, static_cast<uint8_t>(0x90 | n)};
        for (uint8_t i = 0; i < n; ++i) b.push_back(0x90);
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        K kind;
        const char* text;
    };
    // The reader allows at most 12 positions, four fields per position, channels below 64,
    // coordinates within 32 bits and nothing after an audio map. The type must be a positive
    // fixint, and the socket priority must fit a signed 32-bit value. The error kind depends on
    // the field: a non-array positions value is ValueRead, but a string peer id is NumValueRead.
    const Case cases[] = {
        {"thirteen positions", twelve_plus(13), K::Invalid, "too many channels"},
        {"five-element position", {0x00, 0x07, 0x91, 0x95, 0, 0, 0, 0, 0}, K::Invalid, "only 3d position supported"},
        {"channel 64", {0x00, 0x07, 0x91, 0x91, 0x40}, K::InvalidChannel, "invalid channel"},
        {"channel 300", {0x00, 0x07, 0x91, 0x91, 0xcd, 0x01, 0x2c}, K::NumValueRead,
         "out of range integral type conversion attempted"},
        {"negative channel", {0x00, 0x07, 0x91, 0x91, 0xff}, K::NumValueRead,
         "out of range integral type conversion attempted"},
        {"coordinate beyond 32 bits", {0x00, 0x07, 0x91, 0x92, 0x00, 0xcf, 0, 0, 0, 1, 0, 0, 0, 0}, K::NumValueRead,
         "out of range integral type conversion attempted"},
        {"trailing byte after map", {0x01, 0x07, 0x90, 0x80, 0x00}, K::Invalid, "trailing bytes"},
        {"empty datagram", {}, K::NumValueRead, "failed to read MessagePack marker"},
        {"type not a fixint", {0xcc, 0x01}, K::NumValueRead, "the type decoded isn't match with the expected one"},
        {"peer id cut short", {0x00, 0xce, 0x00}, K::NumValueRead, "failed to read MessagePack data"},
        {"peer id is a string", {0x00, 0xa1, 'x', 0x90}, K::NumValueRead,
         "the type decoded isn't match with the expected one"},
        {"negative peer id", {0x00, 0xff, 0x90}, K::NumValueRead, "out of range integral type conversion attempted"},
        {"positions not an array", {0x00, 0x07, 0x80}, K::ValueRead, "the type decoded isn't match with the expected one"},
        {"positions missing", {0x00, 0x07}, K::ValueRead, "failed to read MessagePack marker"},
        {"map key not a fixint", {0x01, 0x07, 0x90, 0x81, 0xcc, 0x01, 0x00}, K::NumValueRead,
         "the type decoded isn't match with the expected one"},
        {"payload not bin", {0x01, 0x07, 0x90, 0x81, 0x04, 0xa1, 'x'}, K::ValueRead,
         "the type decoded isn't match with the expected one"},
        {"payload shorter than declared", {0x01, 0x07, 0x90, 0x81, 0x04, 0xc4, 0x05, 1, 2}, K::IO,
         "failed to fill whole buffer"},
        {"end of spurt not a bool", {0x01, 0x07, 0x90, 0x81, 0x03, 0x01}, K::ValueRead,
         "the type decoded isn't match with the expected one"},
        {"skipped value cut short", {0x01, 0x07, 0x90, 0x81, 0x09, 0x92, 0x01}, K::ValueRead,
         "failed to read MessagePack marker"},
        {"map entries missing", {0x01, 0x07, 0x90, 0x82, 0x01, 0x01}, K::NumValueRead, "failed to read MessagePack marker"},
        {"socket address 2^53 as uint 64", {0x02, 0xcf, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0x00, 0x00}, K::NumValueRead,
         "out of range integral type conversion attempted"},
        {"socket address negative", {0x02, 0xff, 0x00, 0x00}, K::NumValueRead,
         "out of range integral type conversion attempted"},
        {"socket priority beyond i32", {0x02, 0x01, 0xce, 0x80, 0, 0, 0, 0x00}, K::NumValueRead,
         "out of range integral type conversion attempted"},
    };
    for (const auto& c : cases) {
        auto d = read_datagram(c.bytes);
        ASSERT_FALSE(d) << c.what;
        EXPECT_EQ(d.error().kind, c.kind) << c.what;
        EXPECT_EQ(d.error().to_string(), c.text) << c.what;
    }
}

// A socket datagram is type 2, then address, priority and label, with the remaining bytes as
// payload. The address reads in the signed 64-bit form up to INT64_MAX, while
// ErrorsCarryTheirTexts shows 2^53 refused in the unsigned 64-bit form.
TEST(DatagramRead, SocketHeaderForms) {
    struct Case {
        Bytes bytes;
        SocketHeader expected;
        size_t payload;
    };
    const Case cases[] = {
        // 2^53 in the int 64 form is accepted.
        {{0x02, 0xd3, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0x00, 0x00}, {uint64_t{1} << 53, 0, 0}, 0},
        {{0x02, 0xd3, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02, 'h', 'i'}, {INT64_MAX, 1, 2}, 2},
        // Signed forms of the priority and label; a negative value reads (writers refuse it).
        {{0x02, 0x05, 0xd0, 0x7f, 0xff}, {5, 127, -1}, 0},
    };
    for (const auto& c : cases) {
        auto d = read_datagram(c.bytes);
        ASSERT_TRUE(d) << d.error().to_string();
        auto& s = std::get<Datagram::Socket>(d->v);
        EXPECT_EQ(s.socket, c.expected);
        EXPECT_EQ(s.payload.size(), c.payload);
    }
}

// For type 5 the media header is parsed and the leftover 0xff bytes are not rejected as trailing.
// For type 127 the unreadable 0xc1 only leaves media empty, and neither case is an error.
TEST(DatagramRead, UnknownTypesAreNotErrors) {
    const Bytes with_media = {0x05, 0x07, 0x91, 0x91, 0x02, 0xff, 0xff};
    auto d = read_datagram(with_media);
    ASSERT_TRUE(d);
    auto& u = std::get<Datagram::Unknown>(d->v);
    EXPECT_EQ(u.type, 5);
    ASSERT_TRUE(u.media.has_value());
    EXPECT_EQ(u.media->peer_id, 7u);
    EXPECT_EQ(u.media->positions[0].channel.value(), 2);

    const Bytes garbage = {0x7f, 0xc1};
    auto g = read_datagram(garbage);
    ASSERT_TRUE(g);
    EXPECT_FALSE(std::get<Datagram::Unknown>(g->v).media.has_value());
}

// Key 9 is unknown, so its value, 200000 single-element arrays around a nil, has to be skipped.
// The test requires this to succeed at a depth where recursing once per level could exhaust the
// stack.
TEST(DatagramRead, DeepNestingInSkippedValueDoesNotRecurse) {
    Bytes bytes = {0x01, 0x07, 0x90, 0x81, 0x09};
    bytes.insert(bytes.end(), 200000, 0x91);  // arrays nested 200000 deep
    bytes.push_back(0xc0);
    auto d = read_datagram(bytes);
    ASSERT_TRUE(d) << d.error().to_string();
}
