// HTTP/3 wire layer: buffer chain, varints, frames, settings, QPACK, the CONNECT
// exchange and the unidirectional-stream logic.
//
// Published vectors: RFC 9000 Appendix A.1 (varints), RFC 7541 Appendix C.1 (prefixed
// integers) and C.4/C.6 (Huffman-coded strings), RFC 9204 Appendix B (field
// sections). The other byte strings are written out by hand from the wire formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/huffman.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/request.hpp"
#include "common/h3/settings.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/h3/varint.hpp"

namespace vorn::h3 {
namespace {

using Bytes = std::vector<uint8_t>;
using QKind = QpackError::Kind;

// Turns hex text into bytes, ignoring spaces so vectors can be grouped by field; e.g. "04 17"
// gives {0x04, 0x17}. A trailing odd digit is dropped, since the loop needs two digits left.
Bytes hex(std::string_view h) {
    Bytes out;
    std::string digits;
    for (char c : h)
        if (c != ' ') digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies the characters as bytes without any terminator, so text("ab") is two bytes long.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The EXPECT only records a failure; whatever was written is still returned, so the caller's
// comparison shows what went wrong.
Bytes encoded(const Frame& f) {
    Bytes out;
    EXPECT_TRUE(f.encode(out));
    return out;
}

// Decodes one frame from bytes pushed as a single chunk.
Result<Frame, FrameError> decode_one(const Bytes& bytes, size_t* consumed = nullptr) {
    // Pushing everything as one chunk keeps chunk boundaries out of single-frame tests. The
    // cursor's consumed count is reported whether or not decoding succeeded, which lets tests
    // check that a failure took no bytes.
    BufferChain chain;
    chain.push(bytes);
    auto cursor = chain.cursor();
    auto r = Frame::decode(cursor);
    if (consumed) *consumed = cursor.consumed();
    return r;
}

Bytes section_of(const Headers& h) {
    Bytes out;
    encode_field_section(h, out);
    return out;
}

// When decoding unexpectedly succeeds, the failure is flagged and a default-constructed error is
// returned, so callers compare against a value instead of calling error() on a success.
QpackError qpack_error_of(const Bytes& section) {
    auto r = decode_field_section(section);
    EXPECT_FALSE(r.has_value());
    return r ? QpackError{} : r.error();
}

// ---------------------------------------------------------------------------
// Buffer chain

TEST(BufferChain, CursorReadsAcrossChunksWithoutChangingTheChain) {
    BufferChain chain;
    chain.push(hex("0102"));
    chain.push(Bytes{});  // dropped
    chain.push(hex("03"));
    chain.push(hex("040506"));
    ASSERT_EQ(chain.size(), 6u);

    // Reads through the cursor move only the cursor, so chain.size() is still 6 after everything
    // below.
    auto c = chain.cursor();
    EXPECT_EQ(c.read_u8(), 1);
    uint8_t three[3];
    ASSERT_TRUE(c.read(three));
    EXPECT_EQ(Bytes(three, three + 3), hex("020304"));
    EXPECT_EQ(c.consumed(), 4u);
    EXPECT_EQ(c.remaining(), 2u);
    uint8_t too_many[3];
    // A read asking for more than remains fails without taking the two bytes that are there, so
    // consumed stays at 4; skip(3) fails the same way.
    EXPECT_FALSE(c.read(too_many));
    EXPECT_EQ(c.consumed(), 4u);
    EXPECT_FALSE(c.skip(3));
    EXPECT_EQ(c.read_vec(2), hex("0506"));
    EXPECT_EQ(c.peek_u8(), std::nullopt);
    EXPECT_EQ(chain.size(), 6u);

    chain.advance(3);  // ends inside the third chunk's neighbour boundary
    // advance(3) drops 01 02 from the first chunk and the whole second chunk 03, so the front byte
    // is now 04.
    EXPECT_EQ(chain.cursor().peek_u8(), 4);
    chain.advance(1);
    auto c2 = chain.cursor();
    EXPECT_EQ(c2.read_vec(2), hex("0506"));
    // Reading through c2 took nothing from the chain, so take_all still returns both bytes and
    // leaves the chain empty.
    EXPECT_EQ(chain.take_all(), hex("0506"));
    EXPECT_TRUE(chain.empty());
}

TEST(BufferChain, TakeAllStartsAtThePartlyConsumedFront) {
    BufferChain chain;
    chain.push(hex("aabbcc"));
    chain.push(hex("dd"));
    chain.advance(2);
    // advance(2) leaves the first chunk partly used; take_all starts at its unread byte cc and
    // appends the next chunk.
    EXPECT_EQ(chain.take_all(), hex("ccdd"));
    EXPECT_EQ(chain.size(), 0u);
}

TEST(BufferChainDeathTest, AdvancingPastTheEndIsAProgramError) {
    BufferChain chain;
    chain.push(hex("0102"));
    // Unlike a cursor read, advancing the chain past its size is not reported as a result; it ends
    // the process with this message.
    EXPECT_DEATH(chain.advance(3), "unexpected end of data");
}

// ---------------------------------------------------------------------------
// Variable-length integers

struct VarIntVector {
    const char* hex;
    uint64_t value;
};
// RFC 9000 Appendix A.1; the last is a non-shortest form readers accept.
const VarIntVector kRfc9000VarInts[] = {
    {"c2197c5eff14e88c", 151288809941952652u},
    {"9d7f3e7d", 494878333u},
    {"7bbd", 15293u},
    {"25", 37u},
    {"4025", 37u},
};

TEST(VarInt, DecodesRfc9000Examples) {
    // The whole encoding must be taken: pos ends exactly at the vector's length, including for the
    // two-byte form of 37.
    for (const auto& v : kRfc9000VarInts) {
        const Bytes b = hex(v.hex);
        size_t pos = 0;
        auto r = decode_varint(b, pos);
        ASSERT_TRUE(r) << v.hex;
        EXPECT_EQ(*r, v.value) << v.hex;
        EXPECT_EQ(pos, b.size()) << v.hex;
    }
}

TEST(VarInt, EveryPrefixIsIncompleteByTheMissingCount) {
    for (const auto& v : kRfc9000VarInts) {
        const Bytes b = hex(v.hex);
        // For every strict prefix the decoder reports how many more bytes it needs. An empty input
        // needs one, since the first byte holds the length; otherwise it is the full length minus
        // what is present. E.g. 3 of the 8 bytes of c2197c5eff14e88c need 5 more. pos is left at
        // 0.
        for (size_t n = 0; n < b.size(); ++n) {
            const Bytes prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
            size_t pos = 0;
            auto r = decode_varint(prefix, pos);
            ASSERT_FALSE(r) << v.hex << " prefix " << n;
            EXPECT_EQ(r.error().needed, n == 0 ? 1 : b.size() - n) << v.hex << " prefix " << n;
            EXPECT_EQ(pos, 0u);

            // The same through a chain split at every byte, and the cursor stays.
            BufferChain chain;
            // One-byte chunks make the cursor cross a chunk boundary at every byte; a failed
            // decode must report the same shortfall and take nothing.
            for (size_t i = 0; i < n; ++i) chain.push(Bytes{b[i]});
            auto c = chain.cursor();
            auto rc = decode_varint(c);
            ASSERT_FALSE(rc);
            EXPECT_EQ(rc.error(), r.error());
            EXPECT_EQ(c.consumed(), 0u);
        }
        BufferChain chain;
        // With all bytes present, the same one-byte-per-chunk chain decodes the full value and
        // consumes exactly its length.
        for (uint8_t byte : b) chain.push(Bytes{byte});
        auto c = chain.cursor();
        EXPECT_EQ(*decode_varint(c), v.value);
        EXPECT_EQ(c.consumed(), b.size());
    }
}

TEST(VarInt, AccumulatorCompletesOnTheAnnouncedLastByte) {
    for (const auto& v : kRfc9000VarInts) {
        const Bytes b = hex(v.hex);
        // needed() is 1 before the first byte. Once that byte announces the length it counts down;
        // e.g. 9d7f3e7d gives 3, 2, 1, and then the value with 0.
        VarIntAccumulator acc;
        EXPECT_EQ(acc.needed(), 1u);
        for (size_t i = 0; i < b.size(); ++i) {
            auto r = acc.push(b[i]);
            if (i + 1 < b.size()) {
                EXPECT_EQ(r, std::nullopt) << v.hex << " byte " << i;
                EXPECT_EQ(acc.needed(), b.size() - i - 1);
            } else {
                EXPECT_EQ(r, v.value) << v.hex;
                EXPECT_EQ(acc.needed(), 0u);
            }
        }
    }
}

TEST(VarInt, WritesTheShortestFormAtEachLengthBoundary) {
    // Each pair sits on either side of a length step. The top two bits of the first byte select 1,
    // 2, 4 or 8 bytes, holding 6, 14, 30 or 62 value bits. So 63 is 3f, but 64 becomes 40 40 and
    // 16384 needs four bytes.
    struct Case {
        uint64_t value;
        const char* hex;
    };
    const Case cases[] = {
        {0, "00"},
        {63, "3f"},
        {64, "4040"},
        {15293, "7bbd"},
        {16383, "7fff"},
        {16384, "80004000"},
        {494878333, "9d7f3e7d"},
        {(1u << 30) - 1, "bfffffff"},
        {1u << 30, "c000000040000000"},
        {151288809941952652u, "c2197c5eff14e88c"},
        {kVarIntMax, "ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        Bytes out;
        ASSERT_TRUE(encode_varint(c.value, out)) << c.value;
        EXPECT_EQ(out, hex(c.hex)) << c.value;
        // varint_size matches the length encode_varint writes for every value in this table.
        EXPECT_EQ(varint_size(c.value), out.size());
    }
    // Both the first value past kVarIntMax and the largest 64-bit value fail without writing a
    // byte, and varint_size gives no size for either.
    for (uint64_t too_big : {kVarIntMax + 1, UINT64_MAX}) {
        Bytes out;
        auto r = encode_varint(too_big, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "value too large for varint encoding");
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(varint_size(too_big), std::nullopt);
    }
}

// ---------------------------------------------------------------------------
// Settings

// What servers expect from the client: 04 17, then 08=1, 33=1, FFD277=1,
// 2B603742=1, C671706A=1 (identifiers at or above 2^30 take 8 bytes).
const Bytes kClientSettingsFrame =
    hex("04 17  0801  3301  80ffd277 01  ab603742 01  c0000000c671706a 01");

TEST(Settings, ClientFrameHasTheExactBytesServersExpect) {
    // The frame header is type 04 and length 0x17, which is the 23 that Settings::client().size()
    // reports for the payload alone. The control stream puts stream type 00 before the frame.
    EXPECT_EQ(encoded(Frame{Settings::client()}), kClientSettingsFrame);
    EXPECT_EQ(Settings::client().size(), 23u);
    EXPECT_EQ(client_control_stream_bytes(), cat({hex("00"), kClientSettingsFrame}));
}

TEST(Settings, DecodesKnownIgnoresUnknownAndRefusesRepeatsAndTruncation) {
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<Settings> expected;
        const char* error;  // display text when it fails
    };
    Settings datagram_only;
    datagram_only.h3_datagram = 1;
    Settings all_qpack;
    all_qpack.qpack_max_table_capacity = 4096;
    all_qpack.max_field_section_size = 16384;
    all_qpack.qpack_blocked_streams = 100;
    Settings draft4;
    draft4.h3_datagram_draft4 = 1;
    draft4.webtransport_max_sessions = 7;
    // The client case drops the frame's two header bytes, since Settings::decode takes the payload
    // only. In the third case 0x21 comes twice and 0x0f00 (written 4f00) once with value 5.
    // Neither is a known identifier, so both are skipped and only 0x33 is kept. A repeat of a
    // known identifier is refused even when its first value was 0.
    const Case cases[] = {
        {"empty", {}, Settings{}, nullptr},
        {"client", Bytes(kClientSettingsFrame.begin() + 2, kClientSettingsFrame.end()), Settings::client(), nullptr},
        {"unknown ids ignored, even repeated", hex("2101 3301 2102 4f00 05"), datagram_only, nullptr},
        {"draft4 forms", hex("80ffd277 01 c0000000c671706a 07"), draft4, nullptr},
        {"0x33 repeated", hex("3301 3300"), std::nullopt, "0x33 was repeated"},
        {"8-byte id repeated", hex("c0000000c671706a 01 c0000000c671706a 01"), std::nullopt,
         "0xc671706a was repeated"},
        {"repeat of a zero value still counts", hex("0800 0801"), std::nullopt, "0x8 was repeated"},
        {"value missing", hex("33"), std::nullopt, "invalid format"},
        {"value cut short", hex("33 40"), std::nullopt, "invalid format"},
        {"identifier cut short", hex("3301 80ff"), std::nullopt, "invalid format"},
    };
    for (const auto& c : cases) {
        // An error names the repeated identifier in hex. Each truncation case here, whether of an
        // identifier or of a value, reads as invalid format.
        auto r = Settings::decode(c.payload);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, *c.expected) << c.name;
        }
    }
    // The three QPACK values, written and read back.
    Bytes payload;
    ASSERT_TRUE(all_qpack.encode(payload));
    // Identifiers 01, 06 and 07 take one byte each. 4096 needs two (50 00), 16384 four (80 00 40
    // 00) and 100 two (40 64), for 11 bytes in all, which size() must predict.
    EXPECT_EQ(payload, hex("01 5000  06 80004000  07 4064"));
    EXPECT_EQ(all_qpack.size(), payload.size());
    EXPECT_EQ(*Settings::decode(payload), all_qpack);
}

TEST(Settings, ValuesBeyondTheVarIntRangeCannotBeWritten) {
    Settings s = Settings::client();
    s.h3_datagram = kVarIntMax + 1;
    Bytes out;
    // Settings::encode and Frame::encode both refuse the oversized value. The frame encoder writes
    // no header before failing, so out is still empty.
    EXPECT_FALSE(s.encode(out));
    EXPECT_FALSE(Frame{s}.encode(out));
    EXPECT_TRUE(out.empty());
}

TEST(Settings, DatagramsNeedEitherForm) {
    Settings s;
    // Each datagram setting is checked alone: either one turns datagrams on only when its value is
    // exactly 1.
    EXPECT_FALSE(s.datagrams_enabled());
    s.h3_datagram_draft4 = 1;
    EXPECT_TRUE(s.datagrams_enabled());
    s = Settings{};
    s.h3_datagram = 1;
    EXPECT_TRUE(s.datagrams_enabled());
    s.h3_datagram = 2;  // only the value 1 turns them on
    EXPECT_FALSE(s.datagrams_enabled());
}

// ---------------------------------------------------------------------------
// Frames

TEST(Frame, ReservedTypesAreKeptAndOtherUnknownTypesSkipped) {
    // Reserved types are 0x21 plus a multiple of 0x1F, e.g. 0x21, 0x40 and 0x5F. The types 0x22
    // and 0x3F fall between them and are not reserved.
    EXPECT_TRUE(is_reserved_frame_type(0x21));
    EXPECT_TRUE(is_reserved_frame_type(0x21 + 0x1F * 1000));
    EXPECT_FALSE(is_reserved_frame_type(0x02));
    EXPECT_FALSE(is_reserved_frame_type(0x22));
    EXPECT_FALSE(is_reserved_frame_type(0x21 + 0x1F - 1));

    struct Case {
        const char* name;
        Bytes bytes;  // one frame followed by a one-byte DATA frame "00 01 ee"
        std::optional<Frame> frame;
        const char* error;
    };
    // 405f 00 is the two-byte varint for type 0x5F with an empty payload. Reserved types come back
    // as frames with their payload. Unknown ones, including GOAWAY's type 7, come back as
    // UnknownFrame naming the type in hex.
    const Case cases[] = {
        {"0x21 reserved", hex("21 03 aabbcc"), Frame{Frame::Reserved{0x21, hex("aabbcc")}}, nullptr},
        {"0x21 + 0x1F * 2 reserved", hex("405f 00"), Frame{Frame::Reserved{0x5F, {}}}, nullptr},
        {"0x22 unknown", hex("22 02 aabb"), std::nullopt, "unknown frame of type 0x22"},
        {"GOAWAY is not handled", hex("07 01 00"), std::nullopt, "unknown frame of type 0x7"},
        {"large unknown type", hex("80ffd277 00"), std::nullopt, "unknown frame of type 0xffd277"},
    };
    for (const auto& c : cases) {
        // Every case is followed by a one-byte DATA frame. Whether the first frame is kept or
        // skipped, the cursor must end exactly at that DATA frame's start.
        const Bytes bytes = cat({c.bytes, hex("00 01 ee")});
        BufferChain chain;
        chain.push(bytes);
        auto cursor = chain.cursor();
        auto r = Frame::decode(cursor);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, FrameError::Kind::UnknownFrame) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, *c.frame) << c.name;
        }
        // Either way the whole frame is consumed and the next one follows.
        EXPECT_EQ(cursor.consumed(), c.bytes.size()) << c.name;
        auto next = Frame::decode(cursor);
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(*next, Frame{Frame::Data{hex("ee")}}) << c.name;
    }
}

TEST(Frame, IncompleteReportsTheShortfallAndConsumesNothing) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t needed;
    };
    // Each shortfall is what is still missing from the frame, as far as its bytes so far reveal.
    // Empty input needs a one-byte type and a one-byte length. 40 starts a two-byte type, so it
    // needs one type byte plus a length byte. 4041 has no length field but a session id varint, so
    // 4041 80 lacks three bytes of a four-byte id.
    const Case cases[] = {
        {"nothing: the smallest frame", {}, 2},
        {"half of a two-byte type", hex("40"), 2},
        {"type only", hex("00"), 1},
        {"half of a two-byte length", hex("00 40"), 1},
        {"DATA 5 bytes short", hex("00 08 010203"), 5},
        {"SETTINGS 1 byte short", hex("04 02 33"), 1},
        {"WEBTRANSPORT_STREAM without session id", hex("4041"), 1},
        {"WEBTRANSPORT_STREAM, 4-byte session id cut", hex("4041 80"), 3},
        {"unknown type, payload short", hex("22 04 aa"), 3},
    };
    for (const auto& c : cases) {
        // Starting at 99 shows that decode_one writes consumed on failure too, and that the value
        // written is zero.
        size_t consumed = 99;
        auto r = decode_one(c.bytes, &consumed);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), FrameError::incomplete(c.needed)) << c.name;
        EXPECT_EQ(r.error().to_string(), "not enough data in buffer");
        EXPECT_EQ(consumed, 0u) << c.name;
    }
}

TEST(Frame, EncodesAndDecodesEachKind) {
    Headers response = response_with_status("200");
    struct Case {
        const char* name;
        Frame frame;
        Bytes bytes;
    };
    // HEADERS for status 200 is the section prefix 0000 plus the indexed static line d9 (0xC0 |
    // 25). The reserved type 0x21 + 0x1F * 3 = 0x7E needs two bytes, 407e. Session id 300 encodes
    // as 412c.
    const Case cases[] = {
        {"DATA", Frame{Frame::Data{text("hi")}}, hex("00 02 6869")},
        {"empty DATA", Frame{Frame::Data{}}, hex("00 00")},
        {"SETTINGS", Frame{Settings::client()}, kClientSettingsFrame},
        {"HEADERS", Frame{response}, hex("01 03 0000 d9")},
        {"reserved", Frame{Frame::Reserved{0x21 + 0x1F * 3, hex("ff")}}, hex("407e 01 ff")},
        {"WEBTRANSPORT_STREAM", Frame{Frame::WebTransportBidiStream{4}}, hex("4041 04")},
        {"WEBTRANSPORT_STREAM, 2-byte id", Frame{Frame::WebTransportBidiStream{300}}, hex("4041 412c")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(c.frame), c.bytes) << c.name;
        size_t consumed = 0;
        auto r = decode_one(c.bytes, &consumed);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.frame) << c.name;
        // Decoding takes exactly the bytes that encoding produced, with nothing left over.
        EXPECT_EQ(consumed, c.bytes.size()) << c.name;
    }
}

TEST(Frame, PayloadErrorsNameTheirCauseAndConsumeTheFrame) {
    struct Case {
        const char* name;
        Bytes bytes;
        FrameError::Kind kind;
        const char* text;
    };
    // A frame whose payload is complete but invalid is still consumed whole, and the inner error's
    // own text appears inside the parentheses. A HEADERS frame whose prefix says Required Insert
    // Count 1 needs the dynamic table. An empty HEADERS payload lacks even the two-byte section
    // prefix.
    const Case cases[] = {
        {"settings repeat", hex("04 04 3301 3301"), FrameError::Kind::Settings,
         "failed parsing settings(0x33 was repeated)"},
        {"settings cut", hex("04 01 33"), FrameError::Kind::Settings, "failed parsing settings(invalid format)"},
        {"dynamic table", hex("01 03 0100 c1"), FrameError::Kind::Headers, "failed parsing headers(not supported)"},
        {"empty section", hex("01 00"), FrameError::Kind::Headers, "failed parsing headers(unexpected end)"},
    };
    for (const auto& c : cases) {
        size_t consumed = 0;
        auto r = decode_one(c.bytes, &consumed);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().to_string(), c.text) << c.name;
        EXPECT_EQ(consumed, c.bytes.size()) << c.name;
    }
}

TEST(Frame, ValuesBeyondTheVarIntRangeLeaveTheBufferUntouched) {
    Bytes out = hex("aa");
    EXPECT_FALSE((Frame{Frame::Reserved{kVarIntMax + 1, {}}}.encode(out)));
    EXPECT_FALSE(Frame{Frame::WebTransportBidiStream{kVarIntMax + 1}}.encode(out));
    // The byte already in out is left alone by both failed encodes, so neither leaves part of a
    // frame behind.
    EXPECT_EQ(out, hex("aa"));
}

// A run of frames of every kind, as a server could send them on one stream.
Bytes mixed_stream() {
    // The seven frames cover each decode path. They include an unknown type 0x22, which yields an
    // error, and a 300-byte DATA payload whose length needs a two-byte varint.
    Headers h = response_with_status("404");
    h.fields.append("server", "room");
    return cat({kClientSettingsFrame, encoded(Frame{Frame::Reserved{0x21, hex("0102")}}), hex("22 01 ff"),
                encoded(Frame{h}), encoded(Frame{Frame::Data{Bytes(300, 0x5a)}}),
                encoded(Frame{Frame::WebTransportBidiStream{0}}), encoded(Frame{Frame::Data{}})});
}

// Holds either a decoded frame or the error reported in its place, so whole runs with different
// chunking can be compared.
struct Event {
    std::optional<Frame> frame;
    std::optional<FrameError> error;
    friend bool operator==(const Event&, const Event&) = default;
};

// Feeds `bytes` in chunks of the given sizes (cycling) and collects what comes out.
std::vector<Event> feed(const Bytes& bytes, const std::vector<size_t>& sizes) {
    FrameDecoder decoder;
    std::vector<Event> events;
    size_t pos = 0, k = 0;
    // After every push, next() is called until it returns an empty value, meaning more bytes are
    // needed. An error is recorded and decoding goes on, because the frame it reports was already
    // skipped.
    while (pos < bytes.size()) {
        const size_t n = std::min(sizes[k++ % sizes.size()], bytes.size() - pos);
        decoder.push(std::span(bytes.data() + pos, n));
        pos += n;
        for (;;) {
            auto r = decoder.next();
            if (!r) {
                events.push_back({std::nullopt, r.error()});
                continue;
            }
            if (!*r) break;
            events.push_back({std::move(**r), std::nullopt});
        }
    }
    // Once all bytes are in, finish must report a clean end and nothing may remain buffered,
    // whatever the chunk sizes were.
    EXPECT_TRUE(decoder.finish());
    EXPECT_EQ(decoder.buffered(), 0u);
    return events;
}

TEST(FrameDecoder, GivesTheSameFramesWhateverTheChunking) {
    const Bytes bytes = mixed_stream();
    // The one-chunk run is the reference: seven events, the third being the error for type 0x22
    // and the fourth the HEADERS frame.
    const auto whole = feed(bytes, {bytes.size()});
    ASSERT_EQ(whole.size(), 7u);
    EXPECT_EQ(whole[2].error->kind, FrameError::Kind::UnknownFrame);
    EXPECT_EQ(whole[3].frame->type(), frame_type::kHeaders);
    // The sizes cycle, so {3, 1} feeds 3, 1, 3, 1 and so on. {1} splits at every byte, and {299,
    // 2} cuts inside the 300-byte DATA payload.
    for (const auto& sizes : std::vector<std::vector<size_t>>{{1}, {2}, {3, 1}, {7}, {64, 5, 1}, {299, 2}}) {
        EXPECT_EQ(feed(bytes, sizes), whole) << "first chunk size " << sizes[0];
    }
}

TEST(FrameDecoder, EndOfStreamInsideAFrameIsIncomplete) {
    FrameDecoder decoder;
    // Before any input the decoder wants the two bytes of the smallest frame header, and finishing
    // with nothing buffered is a clean end.
    EXPECT_EQ(decoder.needed(), 2u);
    EXPECT_TRUE(decoder.finish());  // nothing buffered: a clean end

    decoder.push(hex("00 08 0102"));
    auto r = decoder.next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    // 00 08 0102 announces 8 payload bytes after a 2-byte header. With 4 bytes present, 6 are
    // missing, and finish turns that shortfall into an incomplete error.
    EXPECT_EQ(decoder.needed(), 6u);
    auto end = decoder.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), FrameError::incomplete(6));
    // take_buffered returns the raw bytes of the unfinished frame and empties the decoder.
    EXPECT_EQ(decoder.take_buffered(), hex("00 08 0102"));
    EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(FrameDecoder, RefusesPayloadsAboveItsLimitBeforeBufferingThem) {
    // A limit of 16 lets a 16-byte payload through. A length of 17 is refused from the header
    // alone, though only one payload byte has been pushed.
    FrameDecoder decoder(16);
    decoder.push(hex("00 10") /* 16 bytes: allowed */);
    decoder.push(Bytes(16, 1));
    auto ok = decoder.next();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->has_value());

    decoder.push(hex("00 11 00"));  // 17 announced
    auto r = decoder.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FrameError::too_large(17));
    EXPECT_EQ(r.error().to_string(), "frame payload of 17 bytes exceeds the limit");

    FrameDecoder defaults;
    // The default decoder also refuses this eight-byte length from the header alone, before any
    // payload arrives.
    defaults.push(hex("00 c000000040000000"));  // 1 GiB announced
    auto big = defaults.next();
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, FrameError::Kind::TooLarge);
}

TEST(FrameDecoder, KeepsBytesAfterTheFrameForTheNextCall) {
    FrameDecoder decoder;
    decoder.push(cat({hex("00 01 aa"), hex("00 02 bb")}));
    auto first = decoder.next();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(**first, Frame{Frame::Data{hex("aa")}});
    // The second frame is one byte short: next() returns an empty value rather than an error, and
    // needed() reports that one byte.
    auto second = decoder.next();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(decoder.needed(), 1u);
    // Handing the stream back keeps what was read past the last frame.
    EXPECT_EQ(decoder.take_buffered(), hex("00 02 bb"));
}

// ---------------------------------------------------------------------------
// QPACK: integers, strings, Huffman

TEST(Qpack, PrefixedIntegersMatchRfc7541Examples) {
    // Integers below 2^N - 1 fit in the N-bit prefix. Larger ones fill the prefix with ones and
    // put the rest in 7-bit groups, low group first, with the high bit marking continuation. E.g.
    // 1337 with N = 5: 31 goes into the prefix (1f), then 1306 = 10 * 128 + 26 gives 9a and 0a.
    // flags fills the bits above the prefix, as in 10 | 0xE0 = ea.
    struct Case {
        uint64_t value;
        int prefix;
        uint8_t flags;
        const char* hex;
    };
    const Case cases[] = {
        {10, 5, 0xE0, "ea"},        // C.1.1, with the three bits above set
        {1337, 5, 0x00, "1f9a0a"},  // C.1.2
        {42, 8, 0x00, "2a"},        // C.1.3
        {30, 5, 0x00, "1e"},
        {31, 5, 0x00, "1f00"},  // exactly 2^N - 1 needs a continuation byte
        {62, 6, 0xC0, "fe"},
        {63, 6, 0xC0, "ff00"},
        {kVarIntMax, 8, 0x00, "ff80feffffffffffff3f"},
    };
    for (const auto& c : cases) {
        Bytes out;
        encode_prefixed_int(c.value, c.prefix, c.flags, out);
        EXPECT_EQ(out, hex(c.hex)) << c.value;
        size_t pos = 0;
        auto r = decode_prefixed_int(out, pos, c.prefix);
        ASSERT_TRUE(r) << c.value;
        // Decoding with the same prefix width gives the value back and ends exactly after the
        // encoding.
        EXPECT_EQ(*r, c.value);
        EXPECT_EQ(pos, out.size());
    }
}

TEST(Qpack, PrefixedIntegersRefuseOverflowAndTruncation) {
    struct Case {
        const char* hex;
        int prefix;
        QKind kind;
    };
    // Values above kVarIntMax are malformed, so 2^62 is refused. Continuation bytes that add
    // nothing still count against the length, so zero padding past it is malformed too. A
    // continuation bit with no next byte, or no byte at all, is an unexpected end. pos stays at 0
    // in each case.
    const Case cases[] = {
        {"ff81feffffffffffff3f", 8, QKind::Malformed},      // 2^62
        {"1f ffffffffffffffffff7f", 5, QKind::Malformed},   // far beyond 64 bits
        {"1f 80808080808080808000", 5, QKind::Malformed},   // zero padding, too long
        {"1f9a", 5, QKind::UnexpectedEnd},
        {"", 5, QKind::UnexpectedEnd},
    };
    for (const auto& c : cases) {
        const Bytes b = hex(c.hex);
        size_t pos = 0;
        auto r = decode_prefixed_int(b, pos, c.prefix);
        ASSERT_FALSE(r) << c.hex;
        EXPECT_EQ(r.error().kind, c.kind) << c.hex;
        EXPECT_EQ(pos, 0u);
    }
}

// RFC 7541 C.4 and C.6: Huffman-coded literals and their text.
struct HuffmanVector {
    const char* hex;
    const char* text;
};
const HuffmanVector kRfc7541Huffman[] = {
    {"f1e3c2e5f23a6ba0ab90f4ff", "www.example.com"},
    {"a8eb10649cbf", "no-cache"},
    {"25a849e95ba97d7f", "custom-key"},
    {"25a849e95bb8e8b4bf", "custom-value"},
    {"6402", "302"},
    {"aec3771a4b", "private"},
    {"d07abe941054d444a8200595040b8166e082a62d1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
    {"9d29ad171863c78f0b97c8e9ae82ae43d3", "https://www.example.com"},
    {"640eff", "307"},
    {"9bd9ab", "gzip"},
    {"94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
     "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
};

TEST(Huffman, DecodesAndEncodesRfc7541Examples) {
    for (const auto& v : kRfc7541Huffman) {
        // Decoding gives the text, and encoding the text gives back exactly the vector's bytes,
        // padding included.
        std::string decoded;
        ASSERT_TRUE(huffman_decode(hex(v.hex), decoded)) << v.text;
        EXPECT_EQ(decoded, v.text);
        std::string encoded_text;
        huffman_encode(text(v.text), encoded_text);
        EXPECT_EQ(Bytes(encoded_text.begin(), encoded_text.end()), hex(v.hex)) << v.text;
    }
}

TEST(Huffman, TableIsACompletePrefixCodeAndEveryByteRoundTrips) {
    // Kraft sum exactly 1: no code is missing and none overlaps.
    long double kraft = 0;
    // A code of b bits takes 2^-b of the code space. Every term is a power of two no smaller than
    // 2^-30, so the sum is exact and can be compared with 1 directly.
    for (const auto& c : kHuffmanCodes) kraft += 1.0L / static_cast<long double>(uint64_t{1} << c.bits);
    EXPECT_EQ(kraft, 1.0L);
    EXPECT_EQ(kHuffmanCodes[256].bits, 30);  // EOS

    // Encoding all 256 byte values in one string and decoding it back exercises every code, not
    // just those in the vectors.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    std::string packed, unpacked;
    huffman_encode(all, packed);
    ASSERT_TRUE(huffman_decode(Bytes(packed.begin(), packed.end()), unpacked));
    EXPECT_EQ(Bytes(unpacked.begin(), unpacked.end()), all);
}

TEST(Huffman, RefusesEosAndBadPadding) {
    struct Case {
        const char* name;
        const char* hex;
    };
    const Case cases[] = {
        {"EOS symbol inside", "ffffffff"},        // 30 ones then padding 11: EOS decoded
        {"padding of 8 ones", "ff"},              // a whole byte of padding
        {"a code cut short", "fe"},               // 11111110 starts '!' (10 bits)
        {"'0' followed by zero padding", "00"},   // 00000 then 000 padding
        {"'a' then padding 100", "1c"},            // 00011 100
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_FALSE(huffman_decode(hex(c.hex), out)) << c.name;
    }
    // Padding of up to seven ones after the last code is accepted, and an empty input decodes to
    // an empty string.
    std::string out;
    EXPECT_TRUE(huffman_decode(hex("1f"), out));  // 'a' then padding 111
    EXPECT_EQ(out, "a");
    out.clear();
    EXPECT_TRUE(huffman_decode({}, out));
    EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------
// QPACK: field sections

TEST(Qpack, StaticTableSearchPrefersExactMatches) {
    // Index 98 is checked as well as 0, fixing the top index that the out-of-range cases below go
    // one past.
    EXPECT_EQ(kStaticTable[0].name, ":authority");
    EXPECT_EQ(kStaticTable[98].name, "x-frame-options");
    EXPECT_EQ(kStaticTable[98].value, "sameorigin");
    struct Case {
        const char* name;
        const char* value;
        StaticMatch match;
    };
    using K = StaticMatch::Kind;
    // An exact name and value match wins even when the name first appears earlier, so :status 100
    // gives 63 rather than 24. A name match alone gives Name with that name's index. An empty
    // value matches an entry with an empty value. Lookups are case-sensitive, so Origin finds
    // nothing.
    const Case cases[] = {
        {":method", "CONNECT", {K::Exact, 15}},
        {":method", "PATCH", {K::Name, 15}},
        {":scheme", "https", {K::Exact, 23}},
        {":status", "200", {K::Exact, 25}},
        {":status", "100", {K::Exact, 63}},
        {":status", "501", {K::Name, 24}},
        {":authority", ".", {K::Name, 0}},
        {":authority", "", {K::Exact, 0}},
        {"origin", "null", {K::Name, 90}},
        {"x-frame-options", "sameorigin", {K::Exact, 98}},
        {":protocol", "webtransport", {K::None, 0}},
        {"Origin", "", {K::None, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.name, c.value), c.match) << c.name << " " << c.value;
}

TEST(Qpack, EncodesEachLineInItsShortestStaticForm) {
    struct Case {
        const char* name;
        const char* value;
        Bytes line;
    };
    // An indexed static line is 0xC0 | index in six bits, so CONNECT at 15 is cf. A literal with a
    // static name is 0x50 | index in four bits, so origin at 90 is 5f then 90 - 15 = 75 = 4b. A
    // literal name has a three-bit length, so :protocol's 9 is 27 then 02. These values are all
    // written without Huffman coding.
    const Case cases[] = {
        {":method", "CONNECT", hex("cf")},
        {":scheme", "https", hex("d7")},
        {":status", "100", hex("ff00")},  // index 63 needs a continuation byte
        {":authority", "room.example", cat({hex("50 0c"), text("room.example")})},
        {"origin", "null", cat({hex("5f4b 04"), text("null")})},  // name index 90
        {":protocol", "webtransport", cat({hex("27 02"), text(":protocol"), hex("0c"), text("webtransport")})},
        {"x", "", hex("21 78 00")},
    };
    for (const auto& c : cases) {
        Headers h;
        // Pseudo-header names go to their slot and all others to the ordinary fields, where the
        // decoder puts them too, so the round trip compares equal.
        if (auto slot = PseudoHeaders::slot_of(c.name))
            h.pseudo.set(*slot, c.value);
        else
            h.fields.append(c.name, c.value);
        // Every section here starts with the prefix 0000, meaning Required Insert Count 0 and Base
        // 0.
        EXPECT_EQ(section_of(h), cat({hex("0000"), c.line})) << c.name;
        auto back = decode_field_section(section_of(h));
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(*back, h) << c.name;
    }
}

TEST(Qpack, DecodesRfc9204LiteralWithStaticNameReference) {
    // RFC 9204 B.1: Required Insert Count 0, Base 0, :path=/index.html.
    auto r = decode_field_section(hex("0000 510b 2f69 6e64 6578 2e68 746d 6c"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pseudo.path(), "/index.html");
    // 0x51 names static index 1, and 0b is the value length 11. The result holds exactly one
    // pseudo-header and no ordinary field.
    EXPECT_EQ(r->pseudo.present().size(), 1u);
    EXPECT_TRUE(r->fields.empty());
}

TEST(Qpack, RefusesEverythingThatNeedsTheDynamicTable) {
    const char* cases[] = {
        "0381 10 11",   // RFC 9204 B.2, stream 4: post-base references
        "0500 80 c1 81", // RFC 9204 B.4, stream 8: dynamic references
        "01 00 c1",     // Required Insert Count 1
        "0000 80",      // indexed, dynamic
        "0000 40 00",   // literal with dynamic name reference
        "0000 10",      // indexed, post-base
        "0000 00 00",   // literal with post-base name reference
    };
    // Each case needs dynamic-table state, through a non-zero Required Insert Count in the prefix
    // or a dynamic or post-base reference in a line, and each gets the same refusal text.
    for (const char* c : cases) EXPECT_EQ(qpack_error_of(hex(c)).to_string(), "not supported") << c;
}

TEST(Qpack, DecodesHuffmanLiteralsAndAnswersUncompressed) {
    // A literal name with Huffman bit and N bit set (0x3F): its length 7 needs the
    // continuation byte 0x00; the name is "user-agent" Huffman-coded.
    std::string name_code;
    huffman_encode(text("user-agent"), name_code);
    ASSERT_EQ(name_code.size(), 7u);
    // 8c sets the Huffman bit with length 12, the size of the coded authority value.
    const Bytes section = cat({hex("0000"),
                               hex("50 8c f1e3c2e5f23a6ba0ab90f4ff"),  // :authority, RFC 7541 C.4.1 value
                               hex("3f00"), Bytes(name_code.begin(), name_code.end()), hex("04"), text("vorn")});
    auto r = decode_field_section(section);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pseudo.authority(), "www.example.com");
    ASSERT_NE(r->fields.get("user-agent"), nullptr);
    EXPECT_EQ(*r->fields.get("user-agent"), "vorn");

    // Sent back without Huffman coding.
    EXPECT_EQ(section_of(*r), cat({hex("0000 50 0f"), text("www.example.com"), hex("5f50 04"), text("vorn")}));
}

TEST(Qpack, FieldLineErrorsHaveTheirDisplayTexts) {
    struct Case {
        const char* name;
        Bytes section;
        QKind kind;
        const char* text;
    };
    // Static index 99 (ff24, 63 + 36) and name index 99 (5f54, 15 + 84) are one past the last
    // entry, 98. An unknown pseudo-header or a bare colon is malformed. Upper-case letters, a
    // space or an empty name give InvalidHeaderName. Value checks apply to pseudo-headers too, and
    // the UTF-8 texts carry the position within the name or value.
    const Case cases[] = {
        {"status twice", hex("0000 d9 d9"), QKind::RepeatedPseudoHeader, "repeated pseudo-header"},
        {"status twice, second literal", cat({hex("0000 d9 5f09 03"), text("404")}), QKind::RepeatedPseudoHeader,
         "repeated pseudo-header"},
        {"unknown pseudo-header", cat({hex("0000 24"), text(":foo"), hex("00")}), QKind::Malformed, "malformed"},
        {"bare colon", cat({hex("0000 21"), text(":"), hex("00")}), QKind::Malformed, "malformed"},
        {"static index 99", hex("0000 ff24"), QKind::Malformed, "malformed"},
        {"static name index 99", hex("0000 5f54 00"), QKind::Malformed, "malformed"},
        {"bad Huffman padding", hex("0000 50 81 00"), QKind::Malformed, "malformed"},
        {"upper-case name", cat({hex("0000 26"), text("Server"), hex("00")}), QKind::InvalidHeaderName,
         "invalid HTTP header name"},
        {"empty name", hex("0000 20 00"), QKind::InvalidHeaderName, "invalid HTTP header name"},
        {"space in name", cat({hex("0000 23"), text("a b"), hex("00")}), QKind::InvalidHeaderName,
         "invalid HTTP header name"},
        {"newline in value", cat({hex("0000 50 03"), text("a\nb")}), QKind::InvalidHeaderValue,
         "failed to parse header value"},
        {"DEL in value", cat({hex("0000 50 01"), hex("7f")}), QKind::InvalidHeaderValue,
         "failed to parse header value"},
        {"NUL in a pseudo-header value", cat({hex("0000 51 01"), hex("00")}), QKind::InvalidHeaderValue,
         "failed to parse header value"},
        {"value not UTF-8", cat({hex("0000 50 02"), hex("c328")}), QKind::InvalidEncoding,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"name not UTF-8", cat({hex("0000 22"), hex("61e2"), hex("00")}), QKind::InvalidEncoding,
         "incomplete utf-8 byte sequence from index 1"},
        {"one prefix byte", hex("00"), QKind::UnexpectedEnd, "unexpected end"},
        {"value cut", cat({hex("0000 50 05"), text("abc")}), QKind::UnexpectedEnd, "unexpected end"},
        {"name length cut", hex("0000 27"), QKind::UnexpectedEnd, "unexpected end"},
        {"value missing", cat({hex("0000 21"), text("a")}), QKind::UnexpectedEnd, "unexpected end"},
    };
    for (const auto& c : cases) {
        const QpackError e = qpack_error_of(c.section);
        EXPECT_EQ(e.kind, c.kind) << c.name;
        EXPECT_EQ(e.to_string(), c.text) << c.name;
    }
}

TEST(Qpack, AcceptsTabsUtf8AndPseudoHeadersAfterOrdinaryOnes) {
    // An ordinary field comes before :status, and the decoder still fills the status slot. A tab
    // and a four-byte UTF-8 character are both accepted in values.
    const Bytes section = cat({hex("0000"), hex("23"), text("x-a"), hex("03"), text("a\tb"),  // tab allowed
                               hex("23"), text("x-u"), hex("04"), hex("f09f9880"),          // U+1F600
                               hex("d9")});                                              // :status 200
    auto r = decode_field_section(section);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pseudo.status(), "200");
    EXPECT_EQ(*r->fields.get("x-a"), "a\tb");
    EXPECT_EQ(*r->fields.get("x-u"), "\xf0\x9f\x98\x80");
}

TEST(Qpack, HeaderMapGroupsValuesByNameInFirstArrivalOrder) {
    // a=1, b=2, a=3 arrive; the map yields a: [1, 3], b: [2] and writes them so.
    const Bytes section = cat({hex("0000"), hex("21"), text("a"), hex("01"), text("1"), hex("21"), text("b"),
                               hex("01"), text("2"), hex("21"), text("a"), hex("01"), text("3")});
    auto r = decode_field_section(section);
    ASSERT_TRUE(r);
    // size() counts distinct names, not lines. Names keep their first-arrival order, so a is
    // written with both its values before b.
    ASSERT_EQ(r->fields.size(), 2u);
    EXPECT_EQ(r->fields.begin()->name, "a");
    EXPECT_EQ(r->fields.get_all("a"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(r->fields.get_all("b"), (std::vector<std::string>{"2"}));
    EXPECT_TRUE(r->fields.get_all("c").empty());
    EXPECT_EQ(section_of(*r), cat({hex("0000"), hex("21"), text("a"), hex("01"), text("1"), hex("21"), text("a"),
                                   hex("01"), text("3"), hex("21"), text("b"), hex("01"), text("2")}));
}

TEST(Qpack, HeadersDecoderYieldsLinesInOrderThenStops) {
    const Bytes section = cat({hex("0000 cf d7"), hex("21"), text("a"), hex("00")});
    // next() returns one line per call, with pseudo-headers as plain name and value pairs, and
    // returns an empty value once the section is used up.
    HeadersDecoder d(section);
    std::vector<FieldLine> lines;
    for (;;) {
        auto r = d.next();
        ASSERT_TRUE(r);
        if (!*r) break;
        lines.push_back(**r);
    }
    EXPECT_EQ(lines, (std::vector<FieldLine>{{":method", "CONNECT"}, {":scheme", "https"}, {"a", ""}}));
}

TEST(Utf8, ReportsWhereAndHowLongTheBadSequenceIs) {
    struct Case {
        std::string_view s;
        const char* error;  // nullptr: valid
    };
    // The count in the message is how many bytes were read before the sequence broke. A bad lead
    // byte, or a first continuation out of range for its lead, gives 1; e2 82 followed by ( gives
    // 2. Input ending inside a sequence is reported as incomplete instead.
    const Case cases[] = {
        {"", nullptr},
        {"plain", nullptr},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", nullptr},  // é € 😀
        {"\xef\xbf\xbf", nullptr},                          // U+FFFF
        {"\xf4\x8f\xbf\xbf", nullptr},                      // U+10FFFF
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xf0", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(check_utf8(c.s, &error), c.error == nullptr) << c.s;
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
}

// ---------------------------------------------------------------------------
// The CONNECT exchange

TEST(Request, ConnectRequestIsOneHeadersFrameWithTheExactLines) {
    const std::string path = "/room?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=u1";
    // The request carries CONNECT, https, authority ".", the path and :protocol webtransport, plus
    // the single ordinary field origin: null.
    const Headers request = webtransport_connect_request(path);
    EXPECT_EQ(request.pseudo.authority(), ".");
    EXPECT_EQ(*request.fields.get("origin"), "null");
    EXPECT_EQ(request.fields.size(), 1u);

    // 0x51 is a literal with the static name :path at index 1. The path length fits in one byte
    // after it only while it is under 127, which the ASSERT below confirms.
    const Bytes section = cat({hex("0000 cf d7 50 01"), text("."),  // CONNECT, https, authority "."
                               hex("51"), Bytes{static_cast<uint8_t>(path.size())}, text(path),
                               hex("27 02"), text(":protocol"), hex("0c"), text("webtransport"),
                               hex("5f4b 04"), text("null")});
    ASSERT_LT(path.size(), 127u);
    Bytes length;
    // The whole section is over 63 bytes, so the frame length takes a two-byte varint; the frame
    // is type 01, that length, then the section.
    ASSERT_TRUE(encode_varint(section.size(), length));
    ASSERT_EQ(length.size(), 2u);  // over 63 bytes
    const Bytes frame = encoded(Frame{request});
    EXPECT_EQ(frame, cat({hex("01"), length, section}));
    auto back = decode_one(frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Frame{request});
}

TEST(Request, ResponseVerdicts) {
    Headers ok = response_with_status("200");
    ok.fields.append("sec-webtransport-http3-draft", "draft02");  // ignored
    Headers none;
    struct Case {
        const char* name;
        Frame frame;
        std::optional<RequestError> error;
        const char* text;
    };
    // Status 200 passes whatever other fields come with it, and 501 maps to its own error. 404,
    // odd text, no status or a non-HEADERS frame is Rejected with the status text. It is shown in
    // quotes, with quotes and tabs escaped.
    const Case cases[] = {
        {"200", Frame{ok}, std::nullopt, nullptr},
        {"501", Frame{response_with_status("501")}, RequestError::unsupported_api_version(),
         "server does not support api version"},
        {"404", Frame{response_with_status("404")}, RequestError::rejected("404"), "\"404\""},
        {"no status", Frame{none}, RequestError::rejected(""), "\"\""},
        {"odd status", Frame{response_with_status("2\"0\t")}, RequestError::rejected("2\"0\t"), "\"2\\\"0\\t\""},
        {"DATA first", Frame{Frame::Data{text("200")}}, RequestError::rejected(""), "\"\""},
    };
    for (const auto& c : cases) {
        auto r = check_connect_response(c.frame);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), *c.error) << c.name;
        EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
    // Wrapped frame errors and the bounds error show their underlying texts unchanged.
    EXPECT_EQ(RequestError::frame(FrameError::incomplete(2)).to_string(), "not enough data in buffer");
    EXPECT_EQ(RequestError::bounds_exceeded().to_string(), "value too large for varint encoding");
}

TEST(Request, SessionIdIsTheQuarterStreamId) {
    EXPECT_EQ(session_id_from_stream_id(0), 0u);
    EXPECT_EQ(session_id_from_stream_id(4), 1u);
    EXPECT_EQ(session_id_from_stream_id(8), 2u);
}

TEST(Request, QueryParameters) {
    struct Case {
        const char* path;
        std::optional<QueryParameters> expected;
    };
    // Both api-version, a v followed by decimal digits, and version are required, in either order.
    // An empty version is allowed, and parameters without a value or with other names are skipped.
    // A missing v, trailing characters, a number too large to parse or a repeated api-version
    // refuses the whole query.
    const Case cases[] = {
        {"/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=u", QueryParameters{2, "2.1.0"}},
        {"/r?version=1.0&api-version=v1", QueryParameters{1, "1.0"}},
        {"/r?api-version=v10&version=", QueryParameters{10, ""}},
        {"/r?api-version=v2&version=1&x&&y=", QueryParameters{2, "1"}},
        {"/r", std::nullopt},
        {"/r?version=1", std::nullopt},
        {"/r?api-version=v2", std::nullopt},
        {"/r?api-version=2&version=1", std::nullopt},
        {"/r?api-version=v&version=1", std::nullopt},
        {"/r?api-version=v2x&version=1", std::nullopt},
        {"/r?api-version=v99999999999&version=1", std::nullopt},
        {"/r?api-version=v2&api-version=v1&version=1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(QueryParameters::try_parse(c.path), c.expected) << c.path;
}

TEST(Request, ClassifiesReceivedRequests) {
    const uint32_t supported[] = {2};
    const std::string good = "/r?api-version=v2&version=2.1.0";
    struct Case {
        const char* name;
        Headers request;
        RequestClass::Kind kind;
        const char* refusal;
    };
    Headers wrong_method = webtransport_connect_request(good);
    wrong_method.pseudo.set(PseudoHeaders::Slot::Method, "GET");
    Headers no_protocol = webtransport_connect_request(good);
    no_protocol.pseudo.clear(PseudoHeaders::Slot::Protocol);
    Headers no_path = webtransport_connect_request(good);
    no_path.pseudo.clear(PseudoHeaders::Slot::Path);
    Headers http = webtransport_connect_request(good);
    http.pseudo.set(PseudoHeaders::Slot::Scheme, "http");
    // refusal_status still gives 404 for an accepted request. An unsupported version gives 501,
    // and a bad query or any of the four broken pseudo-headers gives 400.
    const Case cases[] = {
        {"good", webtransport_connect_request(good), RequestClass::Kind::WebTransport, "404"},
        {"v1", webtransport_connect_request("/r?api-version=v1&version=1"),
         RequestClass::Kind::UnsupportedApiVersion, "501"},
        {"no query", webtransport_connect_request("/r"), RequestClass::Kind::BadQuery, "400"},
        {"GET", wrong_method, RequestClass::Kind::NotWebTransport, "400"},
        {"no protocol", no_protocol, RequestClass::Kind::NotWebTransport, "400"},
        {"no path", no_path, RequestClass::Kind::NotWebTransport, "400"},
        {"http", http, RequestClass::Kind::NotWebTransport, "400"},
    };
    for (const auto& c : cases) {
        const RequestClass rc = classify_request(c.request, supported);
        EXPECT_EQ(rc.kind, c.kind) << c.name;
        EXPECT_EQ(refusal_status(rc), c.refusal) << c.name;
        // draft02 stays off in every case above. Adding the sec-webtransport-http3-draft02 field
        // below turns it on without changing the parsed query.
        EXPECT_FALSE(rc.draft02) << c.name;
    }
    Headers draft = webtransport_connect_request(good);
    draft.fields.append("sec-webtransport-http3-draft02", "1");
    EXPECT_TRUE(classify_request(draft, supported).draft02);
    EXPECT_EQ(classify_request(draft, supported).query, (QueryParameters{2, "2.1.0"}));
}

// ---------------------------------------------------------------------------
// Unidirectional streams

TEST(UniStreams, HeadersCarryTheTypeAndForWebTransportTheSession) {
    Bytes out;
    // The stream type is a varint, so 0x54 takes two bytes, 4054, followed by the session id for
    // WebTransport only. The control header is the single byte 00, so the 99 passed with it is not
    // written.
    ASSERT_TRUE(encode_uni_stream_header(StreamType::WebTransport, out, 0));
    ASSERT_TRUE(encode_uni_stream_header(StreamType::Control, out, 99));  // no session id
    ASSERT_TRUE(encode_uni_stream_header(StreamType::WebTransport, out, 100));
    EXPECT_EQ(out, hex("4054 00  00  4054 4064"));
    EXPECT_FALSE(encode_uni_stream_header(StreamType::WebTransport, out, kVarIntMax + 1));
    // The failed call writes nothing: the 8 bytes are the 3 + 1 + 4 from the three calls above.
    EXPECT_EQ(out.size(), 8u);
}

TEST(UniStreams, SorterHandlesEachTypeAndOnlyOneControlStream) {
    using K = UniStreamAction::Kind;
    struct Step {
        uint64_t type;
        UniStreamAction action;
    };
    const H3Close stop{H3ErrorCode::StreamCreationError, ""};
    // Types 0x02 and 0x03 are left open, and the first 0x00 becomes the control stream. 0x54 is
    // WebTransport each time, while 0x01 and reserved 0x21 are stopped with StreamCreationError. A
    // second 0x00 closes the whole connection instead.
    const Step steps[] = {
        {0x02, {K::KeepOpen, std::nullopt}},
        {0x00, {K::Control, std::nullopt}},
        {0x54, {K::WebTransport, std::nullopt}},
        {0x03, {K::KeepOpen, std::nullopt}},
        {0x01, {K::StopStream, stop}},
        {0x21, {K::StopStream, stop}},
        {0x54, {K::WebTransport, std::nullopt}},
        {0x00, {K::CloseConnection, H3Close{H3ErrorCode::StreamCreationError, "multiple control streams per connection"}}},
    };
    UniStreamSorter sorter;
    for (const auto& s : steps) {
        const UniStreamAction a = sorter.on_stream(s.type);
        EXPECT_EQ(a.kind, s.action.kind) << s.type;
        EXPECT_EQ(a.close.has_value(), s.action.close.has_value()) << s.type;
        if (a.close && s.action.close) {
            EXPECT_EQ(a.close->code, s.action.close->code) << s.type;
            // A reason is compared only when the step expects one; the stop action's expected
            // reason is empty, so its text is not checked.
            if (!s.action.close->reason.empty()) {
                EXPECT_EQ(a.close->reason, s.action.close->reason);
            }
        }
    }
}

TEST(UniStreams, ServerControlStreamRules) {
    Settings with_datagrams;
    with_datagrams.h3_datagram = 1;
    with_datagrams.enable_connect_protocol = 1;
    Settings draft_datagrams;
    draft_datagrams.h3_datagram_draft4 = 1;
    Settings without_datagrams;
    without_datagrams.enable_connect_protocol = 1;

    enum class In { Frame, Error, End };
    struct Step {
        In in;
        std::optional<Frame> frame;
        std::optional<FrameError> error;
        std::optional<H3Close> close;
    };
    const H3Close bad_first{H3ErrorCode::SettingsError, "first frame must be a valid settings frame"};
    const H3Close forbidden{H3ErrorCode::FrameUnexpected, "received forbidden frame in control stream"};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Each case replays its inputs on a new ServerControlStream, checking the close after every
    // step. The first input must be SETTINGS with datagrams on, in either form; before that, an
    // error or the stream's end is a bad first frame. Afterwards reserved frames pass, while
    // unknown types, another SETTINGS, DATA, HEADERS and WEBTRANSPORT_STREAM close. A cut frame
    // gives FrameError, and the end gives ClosedCriticalStream.
    const std::vector<Case> cases = {
        {"settings, grease, unknown",
         {{In::Frame, Frame{with_datagrams}, {}, {}},
          {In::Frame, Frame{Frame::Reserved{0x21, {}}}, {}, {}},
          {In::Frame, Frame{Frame::Reserved{0x21 + 0x1F * 9, hex("01")}}, {}, {}},
          {In::Error, {}, FrameError::unknown_frame(0x22),
           H3Close{H3ErrorCode::FrameUnexpected, "received unknown frame in control stream"}}}},
        {"draft datagrams suffice, then the stream ends",
         {{In::Frame, Frame{draft_datagrams}, {}, {}},
          {In::End, {}, {}, H3Close{H3ErrorCode::ClosedCriticalStream, "control stream closed"}}}},
        {"no datagrams",
         {{In::Frame, Frame{without_datagrams}, {},
           H3Close{H3ErrorCode::MissingSettings, "datagrams must be enabled"}}}},
        {"DATA first", {{In::Frame, Frame{Frame::Data{}}, {}, bad_first}}},
        {"grease first", {{In::Frame, Frame{Frame::Reserved{0x21, {}}}, {}, bad_first}}},
        {"bad settings first", {{In::Error, {}, FrameError::of_settings(SettingsError::invalid()), bad_first}}},
        {"end first", {{In::End, {}, {}, bad_first}}},
        {"second settings", {{In::Frame, Frame{with_datagrams}, {}, {}}, {In::Frame, Frame{with_datagrams}, {}, forbidden}}},
        {"DATA later", {{In::Frame, Frame{with_datagrams}, {}, {}}, {In::Frame, Frame{Frame::Data{}}, {}, forbidden}}},
        {"HEADERS later",
         {{In::Frame, Frame{with_datagrams}, {}, {}}, {In::Frame, Frame{response_with_status("200")}, {}, forbidden}}},
        {"WEBTRANSPORT_STREAM later",
         {{In::Frame, Frame{with_datagrams}, {}, {}}, {In::Frame, Frame{Frame::WebTransportBidiStream{0}}, {}, forbidden}}},
        {"cut frame later",
         {{In::Frame, Frame{with_datagrams}, {}, {}},
          {In::Error, {}, FrameError::incomplete(3), H3Close{H3ErrorCode::FrameError, "unexpected error"}}}},
    };
    for (const auto& c : cases) {
        ServerControlStream s;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // Each step goes to the handler for its kind of input; each handler returns the close
            // to send, or nothing to carry on.
            std::optional<H3Close> got = step.in == In::Frame   ? s.on_frame(*step.frame)
                                         : step.in == In::Error ? s.on_error(*step.error)
                                                                : s.on_end();
            EXPECT_EQ(got, step.close) << c.name << " step " << i;
        }
    }
    // A server reading a client's control stream ignores unknown frames (MAX_PUSH_ID,
    // GOAWAY) but still refuses forbidden ones.
    ServerControlStream lenient(ServerControlStream::UnknownFrames::Ignore);
    // With UnknownFrames::Ignore, unknown-frame errors for types 0x0d and 0x07 return no close,
    // but DATA still does.
    EXPECT_FALSE(lenient.on_frame(Frame{with_datagrams}));
    EXPECT_FALSE(lenient.on_error(FrameError::unknown_frame(0x0d)));
    EXPECT_FALSE(lenient.on_error(FrameError::unknown_frame(0x07)));
    EXPECT_EQ(lenient.on_frame(Frame{Frame::Data{}}), forbidden);

    ServerControlStream s;
    EXPECT_FALSE(s.on_frame(Frame{with_datagrams}));
    // The accepted first SETTINGS frame is kept and read back through settings().
    EXPECT_EQ(s.settings(), with_datagrams);
}

TEST(UniStreams, LimitGrowsWhenTenAreOpenAndShrinksWithThirtyFree) {
    UniStreamLimit limit;
    // Starting at 20, ten open streams leave exactly ten free, the point where the limit grows.
    EXPECT_EQ(limit.limit(), 20u);
    // Ten opened at once: only the tenth raises the limit, to 30.
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(limit.on_open(), i == 10 ? std::optional<uint32_t>(30) : std::nullopt) << i;
    // Closing all of them: only the last, leaving 30 free, lowers it by 20, to 10.
    for (int i = 9; i >= 0; --i) EXPECT_EQ(limit.on_close(), i == 0 ? std::optional<uint32_t>(10) : std::nullopt) << i;
    EXPECT_EQ(limit.open(), 0u);
    // The next stream leaves 9 free and raises it to 20 again.
    EXPECT_EQ(limit.on_open(), 20u);
    // Closing the one open stream leaves 20 free, between the grow and shrink points, so the limit
    // stays where it is.
    EXPECT_EQ(limit.on_close(), std::nullopt);
    EXPECT_EQ(limit.on_close(), std::nullopt);  // nothing open: no change, no underflow
    EXPECT_EQ(limit.open(), 0u);
}

TEST(UniStreams, LimitKeepsTenFreeThroughLongRuns) {
    UniStreamLimit limit;
    for (int i = 0; i < 95; ++i) {
        limit.on_open();
        // After every open and every close, the free count (limit minus open) stays between 10 and
        // 29. So 95 streams raise the limit step by step, and closing them lowers it again.
        EXPECT_GE(limit.limit(), limit.open() + 10);
        EXPECT_LE(limit.limit(), limit.open() + 29);
    }
    for (int i = 0; i < 95; ++i) {
        limit.on_close();
        EXPECT_GE(limit.limit(), limit.open() + 10);
        EXPECT_LE(limit.limit(), limit.open() + 29);
    }
}

}  // namespace
}  // namespace vorn::h3
