// Room messages and their MessagePack codec: socket addresses, the object walk and the
// stream decoder, generic values and their JSON conversion, hellos, calls and events.
// Expected bytes are assembled by hand from the MessagePack format.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/api.hpp"
#include "common/msgpack_stream.hpp"
#include "common/msgpack_value.hpp"
#include "common/one_or_many.hpp"

using namespace vorn;
using msgpack::ByteCursor;
using msgpack::MsgPackBytesDecoder;
using msgpack::MsgPackEncoder;
using msgpack::SkipError;
using msgpack::Value;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A fixstr: header A0 | length, then the bytes.
Bytes fs(std::string_view s) {
    // A fixstr keeps its length in the low five bits of the marker, so only lengths 0 to 31 fit.
    // For 32, 0xa0 | 32 would give 0xc0, the nil marker, so the check records a failure. The bytes
    // are still built so the test can continue.
    EXPECT_LT(s.size(), 32u);
    Bytes out(s.size() + 1);
    // For "hi" the header is 0xa0 | 2 = 0xa2, and the two characters follow, giving a2 'h' 'i'.
    out[0] = static_cast<uint8_t>(0xa0 | s.size());
    std::copy(s.begin(), s.end(), out.begin() + 1);
    return out;
}

// The characters without any header. This lets a case write its own longer string header, such as
// d9 05, in front of "token".
Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Marker cf (uint 64) followed by eight ff bytes. This is UINT64_MAX in the 9-byte form, and the
// encoder must choose this form for that value.
Bytes u64_max() { return {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}; }

// Calls the message's own write_msgpack into a fresh vector. A failed write is recorded as a test
// failure, but whatever bytes were written are still returned, so the next comparison shows them.
template <class M>
Bytes encode(const M& m) {
    Bytes out;
    auto r = m.write_msgpack(out);
    EXPECT_TRUE(r);
    return out;
}

// Channel is the first argument here but the last member of the Position aggregate. The result of
// Channel::from is dereferenced without a check, so callers pass only channels the tests use as
// valid, such as 3 and 63.
Position pos(uint8_t channel, int32_t x, int32_t y, int32_t z) { return Position{x, y, z, *Channel::from(channel)}; }

// Decodes a whole buffer into a generic Value. On failure it logs the error text and returns a
// default Value, so the calling test goes on and fails at its own comparison instead of stopping
// here.
Value decoded(const Bytes& bytes) {
    auto v = msgpack::decode_value(bytes);
    EXPECT_TRUE(v) << v.error().to_string();
    return v ? *v : Value();
}

}  // namespace

// ---------------------------------------------------------------------------
// SocketAddress

TEST(SocketAddress, BuildPlacesEachBitGroup) {
    // Each row pairs a peer and a port with the exact address bits they must produce. Read
    // together, the rows place bit 0 as the reply flag and interleave groups: peer bits 0-3 at
    // 1-4, port 0-2 at 5-7, peer 4-7 at 8-11, port 3-14 at 12-23, peer 8-15 at 24-31, port 15-19
    // at 32-36, peer 16-31 at 37-52. The last row sets every peer and port bit, which gives 2^53 -
    // 2.
    const struct {
        PeerId peer;
        uint32_t port;
        uint64_t bits;
    } cases[] = {
        {1, 0, 2},                              // peer bit 0 -> bit 1
        {0, 1, 32},                             // port bit 0 -> bit 5
        {0x8, 0, 1u << 4},                      // peer bit 3 -> bit 4
        {0, 0x4, 1u << 7},                      // port bit 2 -> bit 7
        {0x10, 0, 1u << 8},                     // peer bit 4 -> bit 8
        {0, 0x8, 1u << 12},                     // port bit 3 -> bit 12
        {0, 0x4000, 1u << 23},                  // port bit 14 -> bit 23
        {0x100, 0, 1u << 24},                   // peer bit 8 -> bit 24
        {0x8000, 0, 1u << 31},                  // peer bit 15 -> bit 31
        {0, 0x8000, uint64_t{1} << 32},         // port bit 15 -> bit 32
        {0, 0x80000, uint64_t{1} << 36},        // port bit 19 -> bit 36
        {0x10000, 0, uint64_t{1} << 37},        // peer bit 16 -> bit 37
        {0x80000000, 0, uint64_t{1} << 52},     // peer bit 31 -> bit 52
        {0xffffffff, SocketAddress::kMaxPort, (uint64_t{1} << 53) - 2},  // everything but the reply flag
    };
    // For every row the accessors must give back the peer and port that went in, and build must
    // leave the reply flag clear.
    for (const auto& c : cases) {
        const auto a = SocketAddress::build(c.peer, c.port);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->bits(), c.bits) << c.peer << "/" << c.port;
        EXPECT_EQ(a->remote_peer_id(), c.peer);
        EXPECT_EQ(a->port(), c.port);
        EXPECT_FALSE(a->is_reply());
    }
}

TEST(SocketAddress, ReplyFlagKeepsOtherBits) {
    // Peer 1 with port 0 sets only bit 1 (value 2). Turning on the reply flag adds bit 0, giving
    // 3. Turning it off again must give back an address equal to the first one.
    const auto a = *SocketAddress::build(1, 0);
    EXPECT_EQ(a.with_reply(true).bits(), 3u);
    EXPECT_TRUE(a.with_reply(true).is_reply());
    EXPECT_EQ(a.with_reply(true).with_reply(false), a);

    // The fixed seed 7 makes the thousand random addresses the same on every run, so a failure can
    // be reproduced.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; ++i) {
        const auto peer = static_cast<PeerId>(rng());
        // Masking with kMaxPort keeps the port within the 20-bit range that build accepts. This is
        // why the next line can dereference build's result without a check.
        const auto port = static_cast<uint32_t>(rng() & SocketAddress::kMaxPort);
        const auto r = SocketAddress::build(peer, port)->with_reply(true);
        EXPECT_EQ(r.remote_peer_id(), peer);
        EXPECT_EQ(r.port(), port);
        // With the reply flag set, every used bit is still below bit 53. The 32 peer bits, 20 port
        // bits and 1 flag add up to exactly 53.
        EXPECT_EQ(r.bits() >> 53, 0u);
        // from_bits must invert bits() exactly, including the reply flag.
        EXPECT_EQ(SocketAddress::from_bits(r.bits()), r);
    }
}

// Refusal shows up as a falsy result, not a clamped port. The boundary is checked on both sides:
// kMaxPort + 1 is refused and kMaxPort is accepted.
TEST(SocketAddress, PortAbove20BitsIsRefused) {
    EXPECT_FALSE(SocketAddress::build(1, SocketAddress::kMaxPort + 1));
    EXPECT_TRUE(SocketAddress::build(1, SocketAddress::kMaxPort));
}

// ---------------------------------------------------------------------------
// Writer forms added for room messages

TEST(MsgPackWriter, StrExtAndFloatForms) {
    // Runs one writer call against a Writer over a VecSink that appends into a fresh vector. It
    // checks that the call reports success and returns the bytes written.
    const auto write = [](auto&& f) {
        Bytes out;
        msgpack::VecSink sink(out);
        msgpack::Writer<msgpack::VecSink> w(sink);
        EXPECT_TRUE(f(w));
        return out;
    };
    // Writes a string of n 'x' bytes, then cuts those n payload bytes off, leaving only the
    // header. The expected headers step through the size classes: 31 still fits a fixstr (bf), 32
    // needs str 8 (d9 20), 256 needs str 16 (da 01 00), and 65536 needs str 32.
    const auto str_header = [&](size_t n) {
        Bytes b = write([n](auto& w) { return w.str(std::string(n, 'x')); });
        return Bytes(b.begin(), b.end() - static_cast<ptrdiff_t>(n));
    };
    EXPECT_EQ(str_header(0), (Bytes{0xa0}));
    EXPECT_EQ(str_header(31), (Bytes{0xbf}));
    EXPECT_EQ(str_header(32), (Bytes{0xd9, 0x20}));
    EXPECT_EQ(str_header(255), (Bytes{0xd9, 0xff}));
    EXPECT_EQ(str_header(256), (Bytes{0xda, 0x01, 0x00}));
    EXPECT_EQ(str_header(65535), (Bytes{0xda, 0xff, 0xff}));
    EXPECT_EQ(str_header(65536), (Bytes{0xdb, 0x00, 0x01, 0x00, 0x00}));

    // Extension type -2 shows up as the byte fe, its two's-complement form. Payloads of 1, 2, 4, 8
    // and 16 bytes use the fixext markers d4 to d8, which carry no length byte. Lengths 0 and 3
    // fall back to ext 8 (c7) with a one-byte length. 256 takes ext 16 (c8) and 65536 takes ext 32
    // (c9).
    const auto ext_header = [&](size_t n) {
        Bytes b = write([n](auto& w) { return w.ext(-2, Bytes(n, 0x11)); });
        return Bytes(b.begin(), b.end() - static_cast<ptrdiff_t>(n));
    };
    EXPECT_EQ(ext_header(1), (Bytes{0xd4, 0xfe}));
    EXPECT_EQ(ext_header(2), (Bytes{0xd5, 0xfe}));
    EXPECT_EQ(ext_header(3), (Bytes{0xc7, 0x03, 0xfe}));
    EXPECT_EQ(ext_header(4), (Bytes{0xd6, 0xfe}));
    EXPECT_EQ(ext_header(8), (Bytes{0xd7, 0xfe}));
    EXPECT_EQ(ext_header(16), (Bytes{0xd8, 0xfe}));
    EXPECT_EQ(ext_header(0), (Bytes{0xc7, 0x00, 0xfe}));
    EXPECT_EQ(ext_header(256), (Bytes{0xc8, 0x01, 0x00, 0xfe}));
    EXPECT_EQ(ext_header(65536), (Bytes{0xc9, 0x00, 0x01, 0x00, 0x00, 0xfe}));

    // 1.5f is 0x3fc00000 in big-endian order after the float 32 marker ca. -2.0 as a double is c0
    // followed by seven zero bytes after cb.
    EXPECT_EQ(write([](auto& w) { return w.f32(1.5f); }), (Bytes{0xca, 0x3f, 0xc0, 0x00, 0x00}));
    EXPECT_EQ(write([](auto& w) { return w.f64(-2.0); }), (Bytes{0xcb, 0xc0, 0x00, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(write([](auto& w) { return w.nil(); }), (Bytes{0xc0}));
}

// ---------------------------------------------------------------------------
// skip_object

TEST(SkipObject, EndsAfterExactlyOneObject) {
    // Here end is the cursor position after skipping exactly one object, and any bytes after it
    // must stay unread. For example, 0x82 with four fixints ends at 5, leaving the sixth byte. The
    // nested 92 91 01 02 ends at 4, before 03. A fixext 1 (d4) takes a marker, a type byte and one
    // data byte, so it ends at 3.
    const struct {
        Bytes bytes;
        uint64_t end;
    } cases[] = {
        {{0x05, 0x06}, 1},
        {{0xe0}, 1},
        {{0xc0}, 1},
        {{0xc2}, 1},
        {{0xc3}, 1},
        {{0x82, 0x01, 0x02, 0x03, 0x04, 0x05}, 5},
        {{0x92, 0x91, 0x01, 0x02, 0x03}, 4},
        {{0x80, 0x90}, 1},
        {{0xa3, 'a', 'b', 'c'}, 4},
        {{0xd9, 0x02, 'a', 'b'}, 4},
        {{0xc4, 0x02, 0x01, 0x02}, 4},
        {{0xda, 0x00, 0x01, 'x'}, 4},
        {{0xc5, 0x00, 0x01, 0x01}, 4},
        {{0xdb, 0x00, 0x00, 0x00, 0x01, 'x'}, 6},
        {{0xc6, 0x00, 0x00, 0x00, 0x01, 0x01}, 6},
        {{0xc7, 0x03, 0x01, 'a', 'b', 'c'}, 6},
        {{0xc8, 0x00, 0x03, 0x01, 'a', 'b', 'c'}, 7},                     // ext 16 of 3 bytes
        {{0xc9, 0x00, 0x00, 0x00, 0x03, 0x01, 'a', 'b', 'c'}, 9},         // ext 32 of 3 bytes
        {cat({{0xd4, 0x01}, Bytes(1)}), 3},
        {cat({{0xd5, 0x01}, Bytes(2)}), 4},
        {cat({{0xd6, 0x01}, Bytes(4)}), 6},
        {cat({{0xd7, 0x01}, Bytes(8)}), 10},
        {cat({{0xd8, 0x01}, Bytes(16)}), 18},
        {cat({{0xca}, Bytes(4)}), 5},
        {cat({{0xcb}, Bytes(8)}), 9},
        {{0xcc, 0xff}, 2},
        {{0xd0, 0x80}, 2},
        {{0xcd, 0x01, 0x00}, 3},
        {{0xd1, 0x01, 0x00}, 3},
        {cat({{0xce}, Bytes(4)}), 5},
        {cat({{0xd2}, Bytes(4)}), 5},
        {cat({{0xcf}, Bytes(8)}), 9},
        {cat({{0xd3}, Bytes(8)}), 9},
        {{0xdc, 0x00, 0x02, 0x01, 0x02}, 5},
        {{0xdd, 0x00, 0x00, 0x00, 0x01, 0x01}, 6},
        {{0xde, 0x00, 0x01, 0x01, 0x02}, 5},
        {{0xdf, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02}, 7},
        {{0x81, 0xa1, 'k', 0x92, 0xc0, 0xd4, 0x00, 0x00}, 8},
    };
    // Every case starts the cursor at 0. skip_object advances cursor.position in place and returns
    // a result that is checked separately.
    for (const auto& c : cases) {
        ByteCursor cursor{c.bytes, 0};
        auto r = skip_object(cursor);
        // The marker byte is printed as an int so a failing row can be spotted in the table.
        ASSERT_TRUE(r) << "marker " << int(c.bytes[0]) << ": " << r.error().to_string();
        EXPECT_EQ(cursor.position, c.end) << "marker " << int(c.bytes[0]);
    }
}

TEST(SkipObject, FailuresAndPayloadsPastTheEnd) {
    // Returns the error, if any, together with the final cursor position, so a case can check
    // both. The start defaults to 0.
    const auto run = [](const Bytes& b, uint64_t start = 0) {
        ByteCursor cursor{b, start};
        auto r = skip_object(cursor);
        return std::make_pair(r ? std::optional<SkipError>() : std::optional<SkipError>(r.error()), cursor.position);
    };
    const SkipError eof{SkipError::Kind::UnexpectedEof};
    const SkipError invalid{SkipError::Kind::InvalidData};
    // An empty buffer has no marker at all, so skipping fails with UnexpectedEof. So does an array
    // whose element marker, or a length field, is cut off.
    EXPECT_EQ(run({}).first, eof);
    EXPECT_EQ(run({0x91}).first, eof);              // marker of the element cut off
    EXPECT_EQ(run({0xda, 0x00}).first, eof);        // length field cut off
    EXPECT_EQ(run({0xc9, 0x00, 0x00}).first, eof);  // ext 32 length cut off
    // 0xc1 is the one marker MessagePack reserves. It is InvalidData at the top level and also as
    // the second element of an array.
    EXPECT_EQ(run({0xc1}).first, invalid);
    EXPECT_EQ(run({0x92, 0x01, 0xc1}).first, invalid);
    EXPECT_EQ(eof.to_string(), "failed to fill whole buffer");
    EXPECT_EQ(SkipError{SkipError::Kind::InvalidSeek}.to_string(),
              "invalid seek to a negative or overflowing position");

    // A payload that runs past the end is skipped all the same.
    const auto [e1, end1] = run({0xa5, 'a'});
    // The fixstr a5 declares five bytes but only one follows. The skip still succeeds, and the
    // cursor moves by the declared length to 1 + 5 = 6, past the end of the 2-byte buffer. The
    // same holds for bin 32 with length ffffffff: it ends at 5 + 0xffffffff.
    EXPECT_FALSE(e1);
    EXPECT_EQ(end1, 6u);
    const auto [e2, end2] = run({0xc6, 0xff, 0xff, 0xff, 0xff});
    EXPECT_FALSE(e2);
    EXPECT_EQ(end2, uint64_t{5} + 0xffffffffu);
    // ... but the element after it is missing.
    EXPECT_EQ(run({0x92, 0xa5, 'a'}).first, eof);

    // A cursor starting inside the bytes.
    const auto [e3, end3] = run({0xff, 0x92, 0x01, 0x02}, 1);
    // A start of 1 skips the leading ff. The two-element array 92 01 02 then runs from 1 to 4.
    EXPECT_FALSE(e3);
    EXPECT_EQ(end3, 4u);
}

// ---------------------------------------------------------------------------
// MsgPackBytesDecoder

namespace {

// next() gives a Result holding an optional object. This helper keeps collecting objects until the
// optional is empty, meaning no complete object is buffered. It stops early, after recording a
// failure, if next() returns an error.
std::vector<Bytes> drain(MsgPackBytesDecoder& d) {
    std::vector<Bytes> out;
    for (;;) {
        auto r = d.next();
        EXPECT_TRUE(r) << r.error().to_string();
        if (!r || !*r) return out;
        out.push_back(std::move(**r));
    }
}

}  // namespace

TEST(MsgPackBytesDecoder, TwoObjectsThenNothing) {
    // next() hands back each complete object's bytes, one at a time and in order: first 01, then
    // the array 92 02 a1 'x'. When none is left it returns an empty optional, and buffered() drops
    // to 0, showing that returned bytes are removed from the buffer.
    MsgPackBytesDecoder d;
    EXPECT_EQ(drain(d), std::vector<Bytes>{});  // empty buffer
    d.push(Bytes{0x01, 0x92, 0x02, 0xa1, 'x'});
    auto a = d.next();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, (Bytes{0x01}));
    auto b = d.next();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**b, (Bytes{0x92, 0x02, 0xa1, 'x'}));
    auto c = d.next();
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
    EXPECT_EQ(d.buffered(), 0u);
}

TEST(MsgPackBytesDecoder, IncompleteObjectsWaitForTheirRest) {
    // A str 16 announcing three bytes needs 6 bytes in total. It is held back at 4 and at 5 bytes,
    // and only the push that brings 'c' completes it. The trailing da cannot yet show its length.
    // Once its two length bytes 00 01 and 'z' arrive it is complete, while the following 93 starts
    // an array of three that only the last push finishes.
    MsgPackBytesDecoder d;
    d.push(Bytes{0xda, 0x00, 0x03, 'a'});  // str 16 whose length runs past the buffer
    EXPECT_TRUE(drain(d).empty());
    d.push(Bytes{'b'});
    EXPECT_TRUE(drain(d).empty());
    d.push(Bytes{'c', 0xda});  // the rest, and a str 16 marker without its length
    EXPECT_EQ(drain(d), std::vector<Bytes>{(Bytes{0xda, 0x00, 0x03, 'a', 'b', 'c'})});
    d.push(Bytes{0x00});
    EXPECT_TRUE(drain(d).empty());
    d.push(Bytes{0x01, 'z', 0x93, 0x01});
    EXPECT_EQ(drain(d), std::vector<Bytes>{(Bytes{0xda, 0x00, 0x01, 'z'})});
    d.push(Bytes{0x02});
    EXPECT_TRUE(drain(d).empty());
    d.push(Bytes{0x03});
    EXPECT_EQ(drain(d), std::vector<Bytes>{(Bytes{0x93, 0x01, 0x02, 0x03})});
    EXPECT_EQ(d.buffered(), 0u);
}

TEST(MsgPackBytesDecoder, ReservedMarkerIsInvalidData) {
    // The reserved marker is reported as an Io error whose text contains 0xc1. The loop calls
    // next() twice and gets the same error both times, because the failing bytes stay in the
    // buffer. A reserved marker inside an array fails the same way.
    MsgPackBytesDecoder d;
    d.push(Bytes{0xc1, 0x01});
    for (int i = 0; i < 2; ++i) {  // the buffer stays as it was: the same error again
        auto r = d.next();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, msgpack::DecodeError::Kind::Io);
        EXPECT_NE(r.error().to_string().find("0xc1"), std::string::npos);
    }
    MsgPackBytesDecoder nested;
    nested.push(Bytes{0x91, 0xc1});
    EXPECT_FALSE(nested.next());
}

TEST(MsgPackBytesDecoder, RandomSplitsGiveTheSameObjects) {
    // The list mixes short and long forms: str 16, bin 32, ext 16 and ext 32, array 16 and array
    // 32, map 32, float 64, fixext 16 and a 256-byte payload. Splitting this stream at many places
    // exercises every header and length path.
    const std::vector<Bytes> objects = {
        {0x01},
        {0xc0},
        {0xda, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'},
        {0x82, 0xa1, 'a', 0x92, 0x01, 0xcd, 0x01, 0x00, 0xa1, 'b', 0xc4, 0x02, 0xff, 0xfe},
        {0xc8, 0x00, 0x03, 0x01, 'a', 'b', 'c'},
        {0xc9, 0x00, 0x00, 0x00, 0x03, 0x01, 'a', 'b', 'c'},
        cat({{0xdc, 0x00, 0x03}, {0xcb}, Bytes(8, 0x40), {0xd8, 0x05}, Bytes(16, 0x07), {0x90}}),
        cat({{0xdf, 0x00, 0x00, 0x00, 0x01}, fs("key"), {0xdd, 0x00, 0x00, 0x00, 0x02, 0xd3}, Bytes(8), {0xe0}}),
        cat({{0xc6, 0x00, 0x00, 0x01, 0x00}, Bytes(256, 0x55)}),
    };
    Bytes stream;
    for (const Bytes& o : objects) stream.insert(stream.end(), o.begin(), o.end());

    // 200 seeds each cut the stream into chunks of 1 to 12 bytes, with min keeping the last chunk
    // inside the stream. Between pushes, next() is called zero to two times, so several objects
    // can pile up before they are read. The objects must come out identical and in order whatever
    // the split.
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        MsgPackBytesDecoder d;
        std::vector<Bytes> got;
        size_t at = 0;
        while (at < stream.size()) {
            const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 12);
            d.push(std::span<const uint8_t>(stream).subspan(at, n));
            at += n;
            const size_t calls = rng() % 3;  // sometimes push several chunks before looking
            for (size_t i = 0; i < calls; ++i) {
                auto r = d.next();
                ASSERT_TRUE(r);
                if (*r) got.push_back(std::move(**r));
            }
        }
        // A last drain collects anything still buffered, because the loop may have pushed the
        // final chunk without calling next() afterwards.
        for (Bytes& o : drain(d)) got.push_back(std::move(o));
        ASSERT_EQ(got, objects) << "seed " << seed;
    }
}

TEST(MsgPackBytesDecoder, ObjectsAboveTheSizeLimitAreRefused) {
    // The constructor argument is the largest allowed object size in bytes. A 4-byte object under
    // a limit of 4 is accepted, so the limit is inclusive.
    MsgPackBytesDecoder exact(4);
    exact.push(Bytes{0xa3, 'a', 'b', 'c'});
    EXPECT_EQ(drain(exact).size(), 1u);

    MsgPackBytesDecoder declared(8);
    declared.push(Bytes{0xda, 0x01, 0x00});  // a 259-byte string announced
    // The header da 01 00 announces 256 payload bytes, 259 in total with the header. That is
    // refused as soon as the length is known, before any payload arrives.
    auto r = declared.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "MessagePack object larger than 8 bytes");

    // a8 with eight bytes is a complete 9-byte string. It is still refused under a limit of 8.
    MsgPackBytesDecoder whole(8);  // complete, and too large all the same
    whole.push(cat({{0xa8}, Bytes(8, 'x')}));
    EXPECT_FALSE(whole.next());

    // Past the limit, a reserved marker later in the object does not matter: the
    // answer is the same whether the object arrives whole or byte by byte.
    const Bytes past_limit = cat({{0x9f}, Bytes(8, 0x01), {0xc1}});
    // 9f opens a fixarray of fifteen elements, but only eight fixints follow before c1, so the
    // object already has 9 bytes and is not finished. Whether fed all at once or byte by byte, the
    // decoder must report the same size error rather than the reserved marker.
    MsgPackBytesDecoder at_once(8);
    at_once.push(past_limit);
    auto r1 = at_once.next();
    MsgPackBytesDecoder bytewise(8);
    std::optional<msgpack::DecodeError> r2;
    for (uint8_t b : past_limit) {
        bytewise.push(Bytes{b});
        if (auto r = bytewise.next(); !r) {
            r2 = r.error();
            break;
        }
    }
    ASSERT_FALSE(r1);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r1.error(), *r2);
    EXPECT_EQ(r2->to_string(), "MessagePack object larger than 8 bytes");

    // Seven bytes of an unfinished array are under the limit, so next() reports nothing yet
    // without an error. At eight bytes it is still unfinished, so the full object must be larger
    // than 8, and next() fails even though the end has not arrived.
    MsgPackBytesDecoder growing(8);
    growing.push(Bytes{0x9f, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01});  // 7 bytes, incomplete
    auto ok = growing.next();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(*ok);
    growing.push(Bytes{0x01});  // 8 bytes and still incomplete
    EXPECT_FALSE(growing.next());
}

TEST(MsgPackBytesDecoder, BytesAfterAHelloAreHandedBack) {
    // The hello wraps a socket with address build(3, 9), priority 1 and label 2. Two extra bytes
    // follow its encoding in the same push.
    const UniHello hello{HelloSocket{*SocketAddress::build(3, 9), 1, 2}};
    MsgPackBytesDecoder d;
    d.push(cat({encode(hello), {0xde, 0xad}}));
    auto first = d.next();
    ASSERT_TRUE(first && *first);
    auto read = UniHello::read_msgpack(**first);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, hello);
    // take_buffered returns the bytes that follow the hello's object, de ad, and empties the
    // buffer. Another reader can take over the stream from there, and next() afterwards finds
    // nothing.
    EXPECT_EQ(d.take_buffered(), (Bytes{0xde, 0xad}));
    EXPECT_EQ(d.buffered(), 0u);
    auto none = d.next();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// ---------------------------------------------------------------------------
// Errors and the encoder

TEST(MsgPackErrors, DisplayTexts) {
    using K = msgpack::DecodeError::Kind;
    EXPECT_EQ((msgpack::DecodeError{K::InvalidMarkerRead, {}}).to_string(), "failed to read MessagePack marker");
    EXPECT_EQ((msgpack::DecodeError{K::InvalidDataRead, {}}).to_string(), "failed to read MessagePack data");
    EXPECT_EQ((msgpack::DecodeError{K::TypeMismatch, {}}).to_string(),
              "the type decoded isn't match with the expected one");
    EXPECT_EQ((msgpack::DecodeError{K::OutOfRange, {}}).to_string(), "out of range integral type conversion attempted");
    // The io and deserialize errors show the caller's text unchanged. The kinds above each have a
    // fixed text.
    EXPECT_EQ(msgpack::DecodeError::io("stream reset").to_string(), "stream reset");
    EXPECT_EQ(msgpack::DecodeError::deserialize("missing field `x`").to_string(), "missing field `x`");
    EXPECT_EQ(msgpack::EncodeError::io("connection closed").to_string(), "connection closed");
    EXPECT_EQ(msgpack::EncodeError::framing({msgpack::SerializationError::Kind::ValueWrite}).to_string(),
              "error while writing multi-byte MessagePack value");
}

namespace {
// Writes part of an object, then fails as a writer would.
struct HalfWritten {
    // Emits 92 01, an array header promising two elements and only one of them, then reports
    // ValueWrite. This gives the encoder a partial object to deal with.
    Result<void, msgpack::SerializationError> write_msgpack(std::vector<uint8_t>& out) const {
        out.push_back(0x92);
        out.push_back(0x01);
        return err(msgpack::SerializationError{msgpack::SerializationError::Kind::ValueWrite});
    }
};
}  // namespace

TEST(MsgPackEncoder, AppendsWholeMessagesOnly) {
    // out starts with aa to show that encode appends after existing bytes. A Ping is written as a
    // one-entry map from "Ping" to a map holding "id".
    MsgPackEncoder encoder;
    Bytes out{0xaa};
    ASSERT_TRUE(encoder.encode(Call{Call::Ping{7}}, out));
    EXPECT_EQ(out, cat({{0xaa, 0x81}, fs("Ping"), {0x81}, fs("id"), {0x07}}));

    const Bytes before = out;
    // When the message writer fails, the encoder reports a Framing error and out goes back exactly
    // to its earlier contents. The partial 92 01 must not remain.
    auto r = encoder.encode(HalfWritten{}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, msgpack::EncodeError::Kind::Framing);
    EXPECT_EQ(out, before);
}

// ---------------------------------------------------------------------------
// Generic values

TEST(MsgPackValue, ShortestFormsRoundTripByteForByte) {
    // Each buffer is decoded to a Value and encoded again, and must come back byte for byte. This
    // holds only if the encoder picks these same shortest forms. Examples: 0xcc 0x80 because 128
    // is above the fixint range, d0 df for -33 just below the -32 fixint, and array 16 for sixteen
    // elements, one more than fixarray allows. Duplicate map keys and non-string keys are kept as
    // written.
    const Bytes cases[] = {
        {0xc0},
        {0xc2},
        {0x7f},
        {0xcc, 0x80},
        {0xcd, 0x01, 0x00},
        {0xce, 0x00, 0x01, 0x00, 0x00},
        u64_max(),
        {0xe0},
        {0xd0, 0xdf},
        {0xd1, 0xff, 0x7f},
        {0xd2, 0xff, 0xff, 0x7f, 0xff},
        {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0},
        {0xca, 0x3d, 0xcc, 0xcc, 0xcd},
        {0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0},  // NaN keeps its bits
        fs("hi"),
        cat({{0xd9, 0x20}, Bytes(32, 'x')}),
        {0xc4, 0x00},
        {0xc4, 0x02, 0x01, 0xff},
        {0xd4, 0x05, 0xaa},
        {0xc7, 0x03, 0xfb, 0x01, 0x02, 0x03},
        {0x93, 0x01, 0x90, 0x80},
        cat({{0x82}, fs("b"), {0x01}, fs("b"), {0x02}}),  // repeated keys stay
        {0x81, 0x92, 0x01, 0x02, 0xc3},                    // any key type
        cat({{0xdc, 0x00, 0x10}, Bytes(16, 0x00)}),
    };
    // The marker is printed on failure so the failing row is easy to find.
    for (const Bytes& c : cases) {
        auto v = msgpack::decode_value(c);
        ASSERT_TRUE(v) << "marker " << int(c[0]) << ": " << v.error().to_string();
        auto back = msgpack::encode_value(*v);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c) << "marker " << int(c[0]);
    }
}

TEST(MsgPackValue, LongerFormsReadAsTheSameValue) {
    // Each longer form must decode to a Value equal to its shortest form, and encode_value must
    // re-emit the shortest bytes. For example, cd 00 05 becomes 05, and d3 with eight ff bytes (-1
    // as int 64) becomes the negative fixint ff.
    const struct {
        Bytes given;
        Bytes shortest;
    } cases[] = {
        {{0xcd, 0x00, 0x05}, {0x05}},
        {{0xd0, 0x05}, {0x05}},
        {{0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0xff}},
        {{0xd9, 0x01, 'a'}, {0xa1, 'a'}},
        {{0xc5, 0x00, 0x01, 0x07}, {0xc4, 0x01, 0x07}},
        {{0xc7, 0x01, 0x05, 0xaa}, {0xd4, 0x05, 0xaa}},
        {{0xdc, 0x00, 0x01, 0x01}, {0x91, 0x01}},
        {{0xdf, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02}, {0x81, 0x01, 0x02}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.given), decoded(c.shortest));
        EXPECT_EQ(*msgpack::encode_value(decoded(c.given)), c.shortest);
    }
    // Integers compare by their number, so a signed 5 equals an unsigned 5. Floats of different
    // widths stay different even when their numeric value is the same.
    EXPECT_EQ(Value::sint(5), Value::uint(5));
    EXPECT_NE(Value::f32(1.0f), Value::f64(1.0));
}

TEST(MsgPackValue, ReadFailures) {
    // read_value reads one value from the front of the buffer and stores the number of bytes it
    // consumed in used.
    size_t used = 0;
    auto cut = msgpack::read_value(Bytes{0x92, 0x01}, used);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().to_string(), "failed to fill whole buffer");

    auto reserved = msgpack::read_value(Bytes{0x91, 0xc1}, used);
    ASSERT_FALSE(reserved);
    EXPECT_NE(reserved.error().to_string().find("0xc1"), std::string::npos);

    // A header announcing four billion elements with none present fails at once,
    // before anything is allocated for them.
    auto huge = msgpack::read_value(Bytes{0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}, used);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().to_string(), "failed to fill whole buffer");

    // decode_value needs the buffer to hold exactly one value, so the trailing 02 makes it fail.
    // read_value takes the first value and reports used as 1, leaving the rest to the caller.
    auto trailing = msgpack::decode_value(Bytes{0x01, 0x02});
    EXPECT_FALSE(trailing);
    auto first = msgpack::read_value(Bytes{0x01, 0x02}, used);
    ASSERT_TRUE(first);
    EXPECT_EQ(used, 1u);
}

TEST(MsgPackValue, NestingLimit) {
    // nested(d) builds d fixarray-of-one markers around the fixint 1. For example, nested(2) is 91
    // 91 01, two levels deep.
    const auto nested = [](size_t depth) {
        Bytes b(depth, 0x91);
        b.push_back(0x01);
        return b;
    };
    // kMaxNesting levels are accepted and one more is a Deserialize error. An explicit limit of 3
    // accepts three levels and refuses four. A limit of 0 still reads a plain scalar, since a
    // scalar adds no level.
    EXPECT_TRUE(msgpack::decode_value(nested(msgpack::kMaxNesting)));
    auto deep = msgpack::decode_value(nested(msgpack::kMaxNesting + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, msgpack::DecodeError::Kind::Deserialize);
    EXPECT_TRUE(msgpack::decode_value(nested(3), 3));
    EXPECT_FALSE(msgpack::decode_value(nested(4), 3));
    EXPECT_TRUE(msgpack::decode_value(Bytes{0x01}, 0));
}

TEST(MsgPackValue, ToJsonMapping) {
    // This table pins the JSON text for each value. 64-bit extremes are printed exactly. The float
    // 32 value is printed in its own shortest decimal, "0.1". Whole doubles keep ".0". NaN and
    // infinities become null. Strings that are not UTF-8 and bin become arrays of byte values. Ext
    // becomes [signed type, [bytes]]. Integer keys become strings. With a repeated key, the last
    // value wins while the key keeps its first position.
    const struct {
        Bytes bytes;
        std::string_view json;
    } cases[] = {
        {{0xc0}, "null"},
        {{0xc3}, "true"},
        {u64_max(), "18446744073709551615"},
        {{0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}, "-9223372036854775808"},
        {{0xca, 0x3d, 0xcc, 0xcc, 0xcd}, "0.1"},  // float 32 0.1, not 0.10000000149011612
        {{0xcb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}, "0.1"},
        {{0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, "1.0"},
        {{0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}, "null"},  // NaN
        {{0xca, 0xff, 0x80, 0x00, 0x00}, "null"},        // -infinity
        {fs("h\"i"), R"("h\"i")"},
        {{0xa2, 0xc3, 0x28}, "[195,40]"},  // not UTF-8
        {{0xc4, 0x02, 0x01, 0xff}, "[1,255]"},
        {{0xd4, 0x05, 0xaa}, "[5,[170]]"},
        {{0xd4, 0xfb, 0x01}, "[-5,[1]]"},
        {cat({{0x82}, fs("b"), {0x01}, fs("a"), {0x02}}), R"({"b":1,"a":2})"},
        {cat({{0x83}, fs("a"), {0x01}, fs("b"), {0x02}, fs("a"), {0x03}}), R"({"a":3,"b":2})"},
        {{0x82, 0x05, 0xc3, 0xff, 0xc2}, R"({"5":true,"-1":false})"},
        {{0x92, 0x90, 0x80}, "[[],{}]"},
    };
    for (const auto& c : cases) {
        auto text = msgpack::to_json_text(decoded(c.bytes));
        ASSERT_TRUE(text) << c.json;
        EXPECT_EQ(*text, c.json);
    }
    // Map keys of nil, bool, array, map, non-UTF-8 string or bin have no JSON form. The same is
    // true one level down inside an array, where the key is a float 32. to_json must fail for
    // each.
    const Bytes no_json[] = {
        {0x81, 0xc0, 0x01},
        {0x81, 0xc3, 0x01},
        {0x81, 0x91, 0x01, 0x02},
        {0x81, 0x80, 0x01},
        {0x81, 0xa2, 0xc3, 0x28, 0x01},
        {0x81, 0xc4, 0x00, 0x01},
        {0x91, 0x81, 0xca, 0, 0, 0, 0, 0x01},  // nested
    };
    for (const Bytes& b : no_json) EXPECT_FALSE(msgpack::to_json(decoded(b))) << int(b[1]);
}

TEST(MsgPackValue, FromJson) {
    // nlohmann::json keeps object keys sorted, so "a" is written before "b". -1 becomes the fixint
    // ff, 1.5 a float 64, and the largest unsigned value the uint 64 form. ordered_json keeps
    // insertion order, so the second map comes out as "b" then "a".
    const auto j = nlohmann::json::parse(R"({"b":[true,null,-1,1.5,"x"],"a":18446744073709551615})");
    EXPECT_EQ(*msgpack::encode_value(msgpack::from_json(j)),
              cat({{0x82}, fs("a"), u64_max(), fs("b"),
                   {0x95, 0xc3, 0xc0, 0xff, 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, fs("x")}));
    const auto ordered = nlohmann::ordered_json::parse(R"({"b":1,"a":2})");
    EXPECT_EQ(*msgpack::encode_value(msgpack::from_json(ordered)), cat({{0x82}, fs("b"), {0x01}, fs("a"), {0x02}}));
}

// ---------------------------------------------------------------------------
// UserData

TEST(UserData, FormsAndEmptiness) {
    // Only the default value and empty binary data count as empty. A structured nil, or a
    // structured empty bin, is content, and a structured empty bin is not equal to the default.
    EXPECT_TRUE(UserData().empty());
    EXPECT_TRUE(UserData::binary({}).empty());
    EXPECT_FALSE(UserData::binary({0x00}).empty());
    EXPECT_FALSE(UserData::structured(Value::nil()).empty());
    EXPECT_NE(UserData::structured(Value::bin({})), UserData());

    // Binary user data is written as bin 8 (c4 with a length) and a structured value as the value
    // itself. The default writes an empty bin, c4 00.
    const auto write = [](const UserData& u) {
        Bytes out;
        msgpack::VecSink sink(out);
        msgpack::Writer<msgpack::VecSink> w(sink);
        EXPECT_TRUE(u.write(w));
        return out;
    };
    EXPECT_EQ(write(UserData::binary({0x81, 0xa1})), (Bytes{0xc4, 0x02, 0x81, 0xa1}));
    EXPECT_EQ(write(UserData::structured(Value::str("hi"))), (Bytes{0xa2, 'h', 'i'}));
    EXPECT_EQ(write(UserData()), (Bytes{0xc4, 0x00}));

    // Reading tries Structured first, which takes any value, bin included.
    const Bytes bin{0xc4, 0x01, 0x05};
    // UserData::read tries the structured reading first, and that accepts any value, including
    // bin. So the bytes c4 01 05 come back structured, yet they write out exactly as before.
    msgpack::Reader r(bin);
    auto read = UserData::read(r);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->is_structured());
    EXPECT_EQ(write(*read), bin);

    // Five arrays deep against a limit of 4: no reading can accept the value, so the error is the
    // fixed text saying that neither form matched.
    Bytes too_deep(5, 0x91);
    too_deep.push_back(0x01);
    msgpack::Reader deep(too_deep);
    auto failed = UserData::read(deep, 4);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), kUserDataMismatch);
    EXPECT_EQ(kUserDataMismatch, "data did not match any variant of untagged enum UserData");
}

TEST(UserData, Json) {
    // from_json always produces structured data, including from JSON null, which gives a
    // structured nil.
    EXPECT_EQ(UserData::from_json(nlohmann::json::parse(R"({"a":[1,"x",null]})")),
              UserData::structured(decoded(cat({{0x81}, fs("a"), {0x93, 0x01}, fs("x"), {0xc0}}))));
    EXPECT_EQ(UserData::from_json(nullptr), UserData::structured(Value::nil()));
    // In to_json, binary data is written as an array of byte values and the empty default as []. A
    // structured value is written as its JSON form. When it has none, as with the nil key in 81 c0
    // 01, it is written as its raw MessagePack bytes, [129,192,1].
    EXPECT_EQ(UserData::binary({0, 255}).to_json().dump(), "[0,255]");
    EXPECT_EQ(UserData().to_json().dump(), "[]");
    EXPECT_EQ(UserData::structured(decoded(cat({{0x81}, fs("a"), {0x01}}))).to_json().dump(), R"({"a":1})");
    // A structured value without a JSON form shows its MessagePack bytes.
    EXPECT_EQ(UserData::structured(decoded({0x81, 0xc0, 0x01})).to_json().dump(), "[129,192,1]");
}

// ---------------------------------------------------------------------------
// HelloRoom and BidiHello

namespace {

HelloRoom full_hello() {
    // Sets every field. The mask key 70000 and the mask 1 << 40 need the uint 32 and uint 64
    // forms, and z = 300 needs uint 16.
    HelloRoom h;
    h.token = "tk";
    h.room_id = "r1";
    h.user_data = UserData::binary({0x01, 0x02});
    h.parameters = {{"a", 1}, {"b", nlohmann::json::parse("[true,null,-1,1.5]")}};
    h.channel_masks = {{0, 3}, {70000, uint64_t{1} << 40}};
    h.positions = {pos(3, 16, -1, 300)};
    h.platform_identifiers = {"py"};
    return h;
}

Bytes full_hello_bytes() {
    // The map has seven entries, 0x87, one per field, in field order. 70000 is 0x00011170 after
    // ce. 1 << 40 is cf 00 00 01 00 00 00 00 00. Each coordinate is a one-entry map {"bits": n},
    // so -1 is ff and 300 is cd 01 2c.
    return cat({{0x87}, fs("token"), fs("tk"), fs("room_id"), fs("r1"), fs("user_data"), {0xc4, 0x02, 0x01, 0x02},
                fs("parameters"), {0x82}, fs("a"), {0x01}, fs("b"),
                {0x94, 0xc3, 0xc0, 0xff, 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, fs("channel_masks"),
                {0x92, 0x92, 0x00, 0x03, 0x92, 0xce, 0x00, 0x01, 0x11, 0x70, 0xcf, 0, 0, 0x01, 0, 0, 0, 0, 0},
                fs("positions"), {0x91, 0x84}, fs("x"), {0x81}, fs("bits"), {0x10}, fs("y"), {0x81}, fs("bits"),
                {0xff}, fs("z"), {0x81}, fs("bits"), {0xcd, 0x01, 0x2c}, fs("channel"), {0x03},
                fs("platform_identifiers"), {0x91}, fs("py")});
}

}  // namespace

TEST(HelloRoom, OnlyATokenIsAOneEntryMap) {
    // Fields that are empty are left out, so a hello with only a token is a one-entry map. Setting
    // every other field to an empty value gives the same bytes. BidiHello wraps the hello as
    // {"Room": hello}.
    HelloRoom h;
    h.token = "t";
    const Bytes expected = cat({{0x81}, fs("token"), fs("t")});
    EXPECT_EQ(encode(h), expected);
    h.user_data = UserData::binary({});
    h.parameters = {};
    h.channel_masks = {};
    h.positions = {};
    h.platform_identifiers = {};
    EXPECT_EQ(encode(h), expected);
    EXPECT_EQ(encode(BidiHello{h}), cat({{0x81}, fs("Room"), expected}));
}

TEST(HelloRoom, EveryFieldInOrder) {
    // Encoding the full hello must give the hand-built bytes exactly.
    EXPECT_EQ(encode(full_hello()), full_hello_bytes());
    auto back = HelloRoom::read_msgpack(full_hello_bytes());
    ASSERT_TRUE(back) << back.error().to_string();
    // The bin user data reads back as a structured bin value with the same bytes.
    EXPECT_EQ(encode(*back), full_hello_bytes());
    // Reading back turns the binary user data into a structured bin value. It writes the same
    // bytes, but compares equal only to a hello whose user data is structured.
    HelloRoom expected = full_hello();
    expected.user_data = UserData::structured(Value::bin({0x01, 0x02}));
    EXPECT_EQ(*back, expected);

    // The BidiHello wrapper is read from its one-entry "Room" map and gives access to the hello
    // through room.
    auto bidi = BidiHello::read_msgpack(cat({{0x81}, fs("Room"), full_hello_bytes()}));
    ASSERT_TRUE(bidi);
    EXPECT_EQ(bidi->room, expected);
}

TEST(HelloRoom, ReadingForms) {
    // t_only has just a token. with_room adds room "r" for the array-form case.
    HelloRoom t_only;
    t_only.token = "t";
    HelloRoom with_room = t_only;
    with_room.room_id = "r";
    // Accepted forms: an array taken by position as token then room_id; nil standing for an absent
    // field; map entries in any order; unknown keys skipped along with nested values; non-string
    // keys skipped; and longer str 8 and str 16 headers for keys and values.
    const struct {
        Bytes bytes;
        HelloRoom expected;
    } ok[] = {
        {cat({{0x92}, fs("t"), fs("r")}), with_room},                                  // array form
        {cat({{0x92}, fs("t"), {0xc0}}), t_only},                                      // nil: absent
        {cat({{0x82}, fs("room_id"), {0xc0}, fs("token"), fs("t")}), t_only},          // any order
        {cat({{0x82}, fs("extra"), {0x81, 0x01, 0x92, 0x02, 0x03}, fs("token"), fs("t")}), t_only},  // unknown key
        {cat({{0x82, 0x07, 0x08}, fs("token"), fs("t")}), t_only},                     // non-string key
        {cat({{0x81, 0xd9, 0x05}, raw("token"), {0xda, 0x00, 0x01, 't'}}), t_only},    // longer str forms
    };
    // Each accepted form must give exactly the expected hello, with no fields left over or filled
    // in.
    for (const auto& c : ok) {
        auto r = HelloRoom::read_msgpack(c.bytes);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.expected);
    }
    // Rejections, each with its exact text: a missing token (an empty array also counts); a
    // repeated key; an array of eight where the struct has seven fields; invalid UTF-8; an integer
    // where a string belongs; a trailing nil after the map; input that ends early; a top-level
    // fixint; a position whose channel is 0x40 = 64; and parameters with an integer key or a bin
    // value.
    const struct {
        Bytes bytes;
        std::string_view error;
    } bad[] = {
        {cat({{0x81}, fs("room_id"), fs("r")}), "missing field `token`"},
        {{0x90}, "missing field `token`"},
        {cat({{0x82}, fs("token"), fs("t"), fs("token"), fs("u")}), "duplicate field `token`"},
        {cat({{0x98}, fs("t"), Bytes(7, 0xc0)}), "invalid length 8, expected struct HelloRoom with 7 elements"},
        {cat({{0x81}, fs("token"), {0xa2, 0xc3, 0x28}}), "invalid UTF-8 in a string"},
        {cat({{0x81}, fs("token"), {0x05}}), "the type decoded isn't match with the expected one"},
        {cat({{0x81}, fs("token"), fs("t"), {0xc0}}), "trailing bytes after the message"},
        {cat({{0x81}, fs("token")}), "failed to read MessagePack marker"},
        {{0x05}, "invalid type, expected struct HelloRoom as a map or an array"},
        {cat({{0x82}, fs("token"), fs("t"), fs("positions"), {0x91, 0x94, 0x91, 0x00, 0x91, 0x00, 0x91, 0x00, 0x40}}),
         "invalid channel"},
        {cat({{0x82}, fs("token"), fs("t"), fs("parameters"), {0x81, 0x01, 0x02}}),
         "invalid type: map key is not a string in field `parameters`"},
        {cat({{0x82}, fs("token"), fs("t"), fs("parameters"), {0x81}, fs("k"), {0xc4, 0x00}}),
         "invalid type: binary data in field `parameters`"},
    };
    // The full error text is compared, not just whether reading failed.
    for (const auto& c : bad) {
        auto r = HelloRoom::read_msgpack(c.bytes);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(HelloRoom, PositionsAndParametersAcceptEveryStructForm) {
    // Positions as arrays (coordinates as one-element arrays), parameter numbers as
    // float 32 (widened to their shortest decimal) and NaN (no JSON form: null).
    const Bytes bytes = cat({{0x83}, fs("token"), fs("t"), fs("positions"),
                             {0x91, 0x94, 0x91, 0x10, 0x91, 0xff, 0x81}, fs("bits"), {0x02, 0x3f}, fs("parameters"),
                             {0x82}, fs("f"), {0xca, 0x3d, 0xcc, 0xcc, 0xcd}, fs("n"),
                             {0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}});
    // The position is an array of four: x as [16], y as [-1], z as the map {"bits": 2}, and
    // channel 0x3f = 63. The parameter f is the float 32 form of 0.1 and becomes JSON 0.1. n is a
    // NaN double and becomes null.
    auto r = HelloRoom::read_msgpack(bytes);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->positions, std::vector<Position>{pos(63, 16, -1, 2)});
    EXPECT_EQ(r->parameters.at("f"), nlohmann::json(0.1));
    EXPECT_TRUE(r->parameters.at("n").is_null());
}

TEST(HelloRoom, FromAuthorizationJson) {
    // The JSON form has the same field names as the map. An object in user_data becomes a
    // structured map, the unknown key is ignored, and the parameter order in the text does not
    // matter. 1099511627776 is 2^40, the same mask as in full_hello.
    auto h = HelloRoom::from_json_text(R"({
        "token": "tk", "room_id": "r1", "user_data": {"name": "a"},
        "parameters": {"b": [true, null, -1, 1.5], "a": 1},
        "channel_masks": [[0, 3], [70000, 1099511627776]],
        "positions": [{"x": {"bits": 16}, "y": {"bits": -1}, "z": {"bits": 300}, "channel": 3}],
        "platform_identifiers": ["py"], "unknown": {"ignored": true}})");
    ASSERT_TRUE(h) << h.error().to_string();
    HelloRoom expected = full_hello();
    expected.user_data = UserData::structured(decoded(cat({{0x81}, fs("name"), fs("a")})));
    EXPECT_EQ(*h, expected);

    auto minimal = HelloRoom::from_json_text(R"({"token": "t", "room_id": null, "user_data": null})");
    ASSERT_TRUE(minimal);
    // A JSON null for room_id leaves it absent. A JSON null for user_data becomes a structured
    // nil, which counts as content and is therefore written as an entry with value c0.
    EXPECT_FALSE(minimal->room_id);
    // JSON null is a structured value, not the empty user data, so it is written.
    EXPECT_EQ(encode(*minimal), cat({{0x82}, fs("token"), fs("t"), fs("user_data"), {0xc0}}));
}

TEST(HelloRoom, JsonErrorsNameTheFieldButNeverTheToken) {
    // Each bad input must produce an error text that contains the listed fragment, such as the
    // field name. The text must not contain the token value "SECRET", not even for syntax errors
    // in the middle of the token string. Other cases are rejected too: channel 64, x = 2147483648
    // (2^31, beyond the 32-bit signed range), a missing z, a repeated key at any depth, a control
    // character, a trailing comma and trailing text.
    const struct {
        std::string_view json;
        std::string_view mention;
    } cases[] = {
        {R"({})", "missing field `token`"},
        {R"({"room_id": "r"})", "missing field `token`"},
        {R"({"token": 5})", "`token`"},
        {R"({"token": "SECRET", "room_id": 5})", "`room_id`"},
        {R"({"token": "SECRET", "parameters": [1]})", "`parameters`"},
        {R"({"token": "SECRET", "parameters": null})", "`parameters`"},
        {R"({"token": "SECRET", "channel_masks": [[1]]})", "`channel_masks`"},
        {R"({"token": "SECRET", "channel_masks": [[4294967296, 1]]})", "`channel_masks`"},
        {R"({"token": "SECRET", "channel_masks": [[1, -1]]})", "`channel_masks`"},
        {R"({"token": "SECRET", "positions": [{"x": {"bits": 0}, "y": {"bits": 0}, "z": {"bits": 0}, "channel": 64}]})",
         "invalid channel"},
        {R"({"token": "SECRET", "positions": [{"x": {"bits": 2147483648}, "y": {"bits": 0}, "z": {"bits": 0}, "channel": 1}]})",
         "out of range"},
        {R"({"token": "SECRET", "positions": [{"x": {"bits": 0}, "y": {"bits": 0}, "channel": 1}]})",
         "missing field `z`"},
        {R"({"token": "SECRET", "platform_identifiers": "py"})", "`platform_identifiers`"},
        {R"({"token": "SECRET", "token": "SECRET"})", "duplicate key \"token\""},
        {R"({"token": "SECRET", "user_data": {"a": 1, "a": 2}})", "duplicate key \"a\""},
        {R"({"token": "SECRET")", "syntax error"},
        {R"({"token": "SECRET",})", "syntax error"},
        {"{\"token\": \"SECRET\x01\"}", "syntax error"},
        {R"({"token": "SECRET"} trailing)", "syntax error"},
        {R"("SECRET")", "invalid type: string"},
    };
    // find is used because only part of each text is fixed. The second check applies to every
    // case, whatever the error is.
    for (const auto& c : cases) {
        auto r = HelloRoom::from_json_text(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().text.find(c.mention), std::string::npos) << r.error().text;
        EXPECT_EQ(r.error().text.find("SECRET"), std::string::npos) << r.error().text;
    }
}

TEST(HelloRoom, JsonFormRedactsTheToken) {
    // By default to_json writes the token as "<redacted>". Passing TokenInJson::Included writes
    // the real value.
    HelloRoom t_only;
    t_only.token = "SECRET";
    EXPECT_EQ(t_only.to_json().dump(), R"({"token":"<redacted>"})");
    EXPECT_EQ(t_only.to_json(TokenInJson::Included).dump(), R"({"token":"SECRET"})");
    // Binary user data appears as the byte array [1,2]. Masks and coordinates keep their exact
    // integers, and the fields follow the same order as in the MessagePack map.
    EXPECT_EQ(full_hello().to_json().dump(),
              R"({"token":"<redacted>","room_id":"r1","user_data":[1,2],"parameters":{"a":1,"b":[true,null,-1,1.5]},)"
              R"("channel_masks":[[0,3],[70000,1099511627776]],)"
              R"("positions":[{"x":{"bits":16},"y":{"bits":-1},"z":{"bits":300},"channel":3}],)"
              R"("platform_identifiers":["py"]})");
    // The JSON form with the token included reads back as the same hello, apart from
    // the user data, which JSON always reads as a structured value.
    auto back = HelloRoom::from_json_text(full_hello().to_json(TokenInJson::Included).dump());
    // Reading that JSON back gives user data that is a structured array [1,2] (92 01 02), not bin.
    // Apart from that it is the same hello.
    ASSERT_TRUE(back);
    HelloRoom expected = full_hello();
    expected.user_data = UserData::structured(decoded({0x92, 0x01, 0x02}));
    EXPECT_EQ(*back, expected);
}

// ---------------------------------------------------------------------------
// BidiHelloResponse

TEST(BidiHelloResponse, WrittenForms) {
    // Both variants are one-entry maps from the variant name to a body. Ok has an empty map body,
    // and Rejected a map with its message.
    EXPECT_EQ(encode(BidiHelloResponse{BidiHelloResponse::Ok{}}), cat({{0x81}, fs("Ok"), {0x80}}));
    EXPECT_EQ(encode(BidiHelloResponse{BidiHelloResponse::Rejected{"full"}}),
              cat({{0x81}, fs("Rejected"), {0x81}, fs("message"), fs("full")}));
}

TEST(BidiHelloResponse, Reading) {
    // The Ok body may be a map with unknown keys, which are skipped, or an empty array. The
    // Rejected body may be a map with any extra keys, or a one-element array. The outer value must
    // be a map of exactly one entry whose key is a string naming a known variant. Each wrong form
    // has its own exact text.
    const BidiHelloResponse ok{BidiHelloResponse::Ok{}};
    const BidiHelloResponse full{BidiHelloResponse::Rejected{"full"}};
    const struct {
        Bytes bytes;
        std::optional<BidiHelloResponse> expected;
        std::string_view error;
    } cases[] = {
        {cat({{0x81}, fs("Ok"), {0x80}}), ok, {}},
        {cat({{0x81}, fs("Ok"), {0x82}, fs("a"), {0x01}, fs("b"), {0x91, 0x02}}), ok, {}},  // keys skipped
        {cat({{0x81}, fs("Ok"), {0x90}}), ok, {}},
        {cat({{0x81}, fs("Rejected"), {0x81}, fs("message"), fs("full")}), full, {}},
        {cat({{0x81}, fs("Rejected"), {0x91}, fs("full")}), full, {}},
        {cat({{0x81}, fs("Rejected"), {0x82}, fs("why"), {0x01}, fs("message"), fs("full")}), full, {}},
        {cat({{0x81}, fs("Rejected"), {0x80}}), {}, "missing field `message`"},
        {cat({{0x81}, fs("Ok"), {0x91, 0x01}}), {}, "invalid length 1, expected struct Ok with 0 elements"},
        {cat({{0x81}, fs("Maybe"), {0x80}}), {}, "unknown variant \"Maybe\", expected one of `Ok`, `Rejected`"},
        {{0x80}, {}, "invalid length 0, expected enum BidiHelloResponse as a map of one entry"},
        {cat({{0x82}, fs("Ok"), {0x80}, fs("Ok"), {0x80}}), {},
         "invalid length 2, expected enum BidiHelloResponse as a map of one entry"},
        {fs("Ok"), {}, "invalid type, expected enum BidiHelloResponse as a map of one entry"},
        {{0x81, 0x00, 0x80}, {}, "invalid type, expected the variant name of enum BidiHelloResponse as a string"},
        {cat({{0x81}, fs("Ok")}), {}, "failed to read MessagePack marker"},
        {{}, {}, "failed to read MessagePack marker"},
    };
    // Rows with an expected value must read as that value. The rest must fail with exactly the
    // listed text.
    for (const auto& c : cases) {
        auto r = BidiHelloResponse::read_msgpack(c.bytes);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    // The nesting limit counts the enumeration and its body.
    EXPECT_TRUE(BidiHelloResponse::read_msgpack(cat({{0x81}, fs("Ok"), {0x80}}), 2));
    auto shallow = BidiHelloResponse::read_msgpack(cat({{0x81}, fs("Ok"), {0x80}}), 1);
    ASSERT_FALSE(shallow);
    EXPECT_EQ(shallow.error().to_string(), "depth limit exceeded");
}

// ---------------------------------------------------------------------------
// UniHello and HelloSocket

TEST(UniHello, ExactBytesAndReading) {
    // Address build(1, 1) sets peer bit 0 at bit 1 (2) and port bit 0 at bit 5 (32), giving 34,
    // the fixint 0x22. Priority -1 is ff and label 300 is cd 01 2c. UniHello wraps the socket body
    // as {"Socket": body}.
    const UniHello hello{HelloSocket{*SocketAddress::build(1, 1), -1, 300}};
    const Bytes body = cat({{0x83}, fs("address"), {0x22}, fs("priority"), {0xff}, fs("label"), {0xcd, 0x01, 0x2c}});
    EXPECT_EQ(encode(hello), cat({{0x81}, fs("Socket"), body}));
    EXPECT_EQ(encode(hello.socket), body);

    // All peer and port bits plus the reply flag make 2^53 - 1, written as cf 00 1f followed by
    // six ff bytes. Priority -33 is just outside the negative fixint range and takes d0 df.
    // INT32_MIN takes int 32.
    const HelloSocket extremes{SocketAddress::build(0xffffffff, SocketAddress::kMaxPort)->with_reply(true), -33,
                               INT32_MIN};
    EXPECT_EQ(encode(extremes), cat({{0x83}, fs("address"), {0xcf, 0x00, 0x1f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                     fs("priority"), {0xd0, 0xdf}, fs("label"), {0xd2, 0x80, 0x00, 0x00, 0x00}}));
    auto back = HelloSocket::read_msgpack(encode(extremes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, extremes);

    // The array form gives address, priority and label by position.
    auto array_form = UniHello::read_msgpack(cat({{0x81}, fs("Socket"), {0x93, 0x22, 0xff, 0xcd, 0x01, 0x2c}}));
    ASSERT_TRUE(array_form);
    EXPECT_EQ(*array_form, hello);

    // Two elements leave out the label. In the wide case the second element, the priority, is the
    // uint 32 value 2147483648, which its type cannot hold.
    auto no_label = UniHello::read_msgpack(cat({{0x81}, fs("Socket"), {0x92, 0x22, 0xff}}));
    ASSERT_FALSE(no_label);
    EXPECT_EQ(no_label.error().to_string(), "missing field `label`");
    auto wide = UniHello::read_msgpack(cat({{0x81}, fs("Socket"), {0x93, 0x22, 0xce, 0x80, 0, 0, 0, 0x00}}));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().to_string(), "out of range integral type conversion attempted");
    // Socket is the only variant, so the error names it alone.
    auto other = UniHello::read_msgpack(cat({{0x81}, fs("Stream"), {0x80}}));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), "unknown variant \"Stream\", expected `Socket`");
}

// ---------------------------------------------------------------------------
// Calls

namespace {

Call change_self_all() {
    // All three optional fields are set, and parameters is an empty JsonMap. Unlike an absent
    // field it is written, as the empty map 80, while a ChangeSelf with no fields set is an empty
    // map.
    PeerChange c;
    c.user_data = UserData::structured(decoded(cat({{0x81}, fs("n"), {0x01}})));
    c.tags = std::vector<std::string>{"a"};
    c.parameters = JsonMap{};
    return Call{Call::ChangeSelf{c}};
}

}  // namespace

TEST(Call, ExactBytes) {
    // Each call must encode to these exact bytes. SetChannelMasks writes reset even when it is
    // false. SendMessage writes an empty peer list, and writes the default user data as c4 00. The
    // peer id 300 needs cd 01 2c.
    const struct {
        Call call;
        Bytes bytes;
    } cases[] = {
        {Call{Call::Ping{7}}, cat({{0x81}, fs("Ping"), {0x81}, fs("id"), {0x07}})},
        {Call{Call::Ping{UINT64_MAX}}, cat({{0x81}, fs("Ping"), {0x81}, fs("id"), u64_max()})},
        {Call{Call::ChangeSelf{}}, cat({{0x81}, fs("ChangeSelf"), {0x80}})},
        {change_self_all(), cat({{0x81}, fs("ChangeSelf"), {0x83}, fs("user_data"), {0x81}, fs("n"), {0x01},
                                 fs("tags"), {0x91}, fs("a"), fs("parameters"), {0x80}})},
        {Call{Call::SetChannelMasks{{{0, UINT64_MAX}}, true}},
         cat({{0x81}, fs("SetChannelMasks"), {0x82}, fs("masks"), {0x91, 0x92, 0x00}, u64_max(), fs("reset"),
              {0xc3}})},
        {Call{Call::SetChannelMasks{{}, false}},
         cat({{0x81}, fs("SetChannelMasks"), {0x82}, fs("masks"), {0x90}, fs("reset"), {0xc2}})},
        {Call{Call::SendMessage{{}, UserData()}},
         cat({{0x81}, fs("SendMessage"), {0x82}, fs("peer_ids"), {0x90}, fs("message"), {0xc4, 0x00}})},
        {Call{Call::SendMessage{{5, 300}, UserData::structured(Value::str("hi"))}},
         cat({{0x81}, fs("SendMessage"), {0x82}, fs("peer_ids"), {0x92, 0x05, 0xcd, 0x01, 0x2c}, fs("message"),
              fs("hi")})},
    };
    // name() labels the failing call in the output.
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.call), c.bytes) << c.call.name();
        // Read back, a bin message is a structured bin value: compare what it writes.
        auto back = Call::read_msgpack(c.bytes);
        // Binary messages come back as structured bin, so a round trip is judged by encoding
        // again, not by equality.
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(encode(*back), c.bytes) << c.call.name();
    }
}

TEST(Call, ReadingDefaultsAndFailures) {
    // Accepted forms: an array body for Ping, an int 8 id read into the unsigned id, and an array
    // body for SetChannelMasks where reset defaults to false. SendMessage's peer_ids may be left
    // out (giving an empty list) or its body given as an array holding an int 16 peer 5. For
    // ChangeSelf, nil fields count as absent and an unknown key is skipped.
    const struct {
        Bytes bytes;
        std::optional<Call> expected;
        std::string_view error;
    } cases[] = {
        {cat({{0x81}, fs("Ping"), {0x91, 0x07}}), Call{Call::Ping{7}}, {}},
        {cat({{0x81}, fs("Ping"), {0x81}, fs("id"), {0xd0, 0x07}}), Call{Call::Ping{7}}, {}},
        {cat({{0x81}, fs("SetChannelMasks"), {0x91, 0x91, 0x92, 0x01, 0x02}}),
         Call{Call::SetChannelMasks{{{1, 2}}, false}}, {}},
        {cat({{0x81}, fs("SendMessage"), {0x81}, fs("message"), {0xc0}}),
         Call{Call::SendMessage{{}, UserData::structured(Value::nil())}}, {}},
        {cat({{0x81}, fs("SendMessage"), {0x92, 0x91, 0xd1, 0x00, 0x05, 0xc0}}),
         Call{Call::SendMessage{{5}, UserData::structured(Value::nil())}}, {}},
        {cat({{0x81}, fs("ChangeSelf"), {0x83}, fs("user_data"), {0xc0}, fs("tags"), {0xc0}, fs("parameters"),
              {0xc0}}),
         Call{Call::ChangeSelf{}}, {}},
        {cat({{0x81}, fs("ChangeSelf"), {0x81}, fs("nickname"), fs("x")}), Call{Call::ChangeSelf{}}, {}},
        {cat({{0x81}, fs("Ping"), {0x80}}), {}, "missing field `id`"},
        {cat({{0x81}, fs("SetChannelMasks"), {0x81}, fs("reset"), {0xc3}}), {}, "missing field `masks`"},
        {cat({{0x81}, fs("SendMessage"), {0x81}, fs("peer_ids"), {0x90}}), {}, "missing field `message`"},
        {cat({{0x81}, fs("Ping"), {0x81}, fs("id"), {0xff}}), {}, "out of range integral type conversion attempted"},
        {cat({{0x81}, fs("Ping"), {0x81}, fs("id"), fs("7")}), {}, "the type decoded isn't match with the expected one"},
        {cat({{0x81}, fs("SendMessage"), {0x82}, fs("peer_ids"), {0x91, 0xcf, 0, 0, 0, 0x01, 0, 0, 0, 0},
              fs("message"), {0xc0}}),
         {}, "out of range integral type conversion attempted"},
        {cat({{0x81}, fs("SetChannelMasks"), {0x81}, fs("masks"), {0x91, 0x92, 0x00, 0xff}}), {},
         "out of range integral type conversion attempted"},
        {cat({{0x81}, fs("SetChannelMasks"), {0x81}, fs("masks"), {0x91, 0x91, 0x00}}), {},
         "invalid length 1, expected a tuple of peer id and channel mask"},
        {cat({{0x81}, fs("SetChannelMasks"), {0x82}, fs("masks"), {0x90}, fs("reset"), {0x01}}), {},
         "the type decoded isn't match with the expected one"},
        {cat({{0x81}, fs("ChangeSelf"), {0x81}, fs("tags"), {0x91, 0xa1, 0xff}}), {}, "invalid UTF-8 in a string"},
        {cat({{0x81}, fs("Pong"), {0x80}}), {},
         "unknown variant \"Pong\", expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`"},
    };
    // Rows with an expected value must read as that value. The rest must fail with exactly the
    // listed text.
    for (const auto& c : cases) {
        auto r = Call::read_msgpack(c.bytes);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(Call, NestingLimitCoversTheWholeMessage) {
    // The call map and its body take two levels; the message value gets the rest.
    const auto send = [](size_t value_depth) {
        // send(d) places d nested one-element arrays in the message. The call map and its body add
        // two levels, so d = kMaxNesting - 2 is exactly at the limit and one more is refused.
        Bytes nested(value_depth, 0x91);
        nested.push_back(0x01);
        return cat({{0x81}, fs("SendMessage"), {0x81}, fs("message"), nested});
    };
    EXPECT_TRUE(Call::read_msgpack(send(msgpack::kMaxNesting - 2)));
    auto deep = Call::read_msgpack(send(msgpack::kMaxNesting - 1));
    ASSERT_FALSE(deep);
    // When the message value goes too deep, the failure is reported with the UserData mismatch
    // text, not a depth text.
    EXPECT_EQ(deep.error().to_string(), kUserDataMismatch);
}

TEST(Call, JsonForms) {
    // JSON mirrors the MessagePack forms. Ping takes an object or an array, and the id may be the
    // largest unsigned 64-bit value. Null ChangeSelf fields count as absent and unknown keys are
    // ignored. A missing reset reads as false. Peer 4294967295 is the largest accepted. A missing
    // peer_ids gives an empty list, and a null message is a structured nil.
    const struct {
        std::string_view json;
        Call expected;
    } cases[] = {
        {R"({"Ping": {"id": 7}})", Call{Call::Ping{7}}},
        {R"({"Ping": [18446744073709551615]})", Call{Call::Ping{UINT64_MAX}}},
        {R"({"ChangeSelf": {}})", Call{Call::ChangeSelf{}}},
        {R"({"ChangeSelf": {"user_data": null, "tags": null, "parameters": null, "nick": "x"}})",
         Call{Call::ChangeSelf{}}},
        {R"({"ChangeSelf": {"user_data": {"n": 1}, "tags": ["a"], "parameters": {}}})", change_self_all()},
        {R"({"SetChannelMasks": {"masks": [[0, 18446744073709551615]], "reset": true}})",
         Call{Call::SetChannelMasks{{{0, UINT64_MAX}}, true}}},
        {R"({"SetChannelMasks": {"masks": [[4294967295, 0], [0, 1]]}})",
         Call{Call::SetChannelMasks{{{0xffffffff, 0}, {0, 1}}, false}}},
        {R"({"SendMessage": {"message": "hi"}})", Call{Call::SendMessage{{}, UserData::structured(Value::str("hi"))}}},
        {R"({"SendMessage": {"peer_ids": [5, 300], "message": null}})",
         Call{Call::SendMessage{{5, 300}, UserData::structured(Value::nil())}}},
    };
    // Each parsed call is then turned back into JSON and parsed again, and it must come out equal.
    // This ties to_json to from_json_text for every variant.
    for (const auto& c : cases) {
        auto r = Call::from_json_text(c.json);
        ASSERT_TRUE(r) << c.json << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.expected) << c.json;
        // Its JSON form reads back as the same call.
        auto again = Call::from_json_text(r->to_json().dump());
        ASSERT_TRUE(again) << r->to_json().dump();
        EXPECT_EQ(*again, *r);
    }
    // The example of the JSON form goes out as the mask in the 9-byte form.
    auto masks = Call::from_json_text(R"({"SetChannelMasks": {"masks": [[0, 18446744073709551615]], "reset": true}})");
    // A mask of UINT64_MAX read from JSON must still go out in the uint 64 form after cf.
    ASSERT_TRUE(masks);
    EXPECT_EQ(encode(*masks), cat({{0x81}, fs("SetChannelMasks"), {0x82}, fs("masks"), {0x91, 0x92, 0x00}, u64_max(),
                                   fs("reset"), {0xc3}}));
    // Binary data is shown as an array of byte values, and peer_ids is written even when empty.
    const Call binary_message{Call::SendMessage{{}, UserData::binary({1})}};
    EXPECT_EQ(binary_message.to_json().dump(),
              R"({"SendMessage":{"peer_ids":[],"message":[1]}})");
}

TEST(Call, JsonErrors) {
    // Only a fragment of each error text is compared. Variant names are case-sensitive. Negative
    // or fractional ids are refused, even 1.0. Repeated keys are refused at any depth. The top
    // level must be an object with exactly one key. A null reset or peer_ids is refused, while
    // null ChangeSelf fields are accepted. A mask pair needs two elements, peer ids must fit in 32
    // bits, and trailing text is a syntax error.
    const struct {
        std::string_view json;
        std::string_view error;
    } cases[] = {
        {R"({"Pong": {}})", "unknown variant \"Pong\", expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`"},
        {R"({"ping": {"id": 1}})", "unknown variant \"ping\""},
        {R"({"Ping": {}})", "missing field `id`"},
        {R"({"Ping": {"id": -1}})", "integer out of range for an unsigned 64-bit integer in field `id`"},
        {R"({"Ping": {"id": 1.0}})", "invalid type: floating point number, expected an unsigned 64-bit integer in field `id`"},
        {R"({"Ping": {"id": 1, "id": 2}})", "duplicate key \"id\""},
        {R"({"Ping": {"id": 1}, "Ping": {"id": 2}})", "duplicate key \"Ping\""},
        {R"({"Ping": {"id": 1}, "SendMessage": {"message": 1}})", "invalid length 2, expected a call (an object with one key)"},
        {R"({})", "invalid length 0, expected a call (an object with one key)"},
        {R"(["Ping"])", "invalid type: array, expected a call (an object with one key)"},
        {R"({"Ping": 7})", "invalid type: integer, expected struct variant Call::Ping in field `Ping`"},
        {R"({"ChangeSelf": null})", "invalid type: null, expected struct PeerChange in field `ChangeSelf`"},
        {R"({"ChangeSelf": {"tags": "a"}})", "`tags`"},
        {R"({"ChangeSelf": {"parameters": [1]}})", "`parameters`"},
        {R"({"SetChannelMasks": {"reset": true}})", "missing field `masks`"},
        {R"({"SetChannelMasks": {"masks": [], "reset": null}})", "invalid type: null, expected a boolean in field `reset`"},
        {R"({"SetChannelMasks": {"masks": [[0, 1, 2]]}})", "invalid length 3"},
        {R"({"SetChannelMasks": {"masks": [[-1, 1]]}})", "`masks`"},
        {R"({"SendMessage": {"peer_ids": [1]}})", "missing field `message`"},
        {R"({"SendMessage": {"peer_ids": null, "message": 1}})", "`peer_ids`"},
        {R"({"SendMessage": {"peer_ids": [4294967296], "message": 1}})", "`peer_ids`"},
        {R"({"SendMessage": {"message": 1, "message": 2}})", "duplicate key \"message\""},
        {R"({"Ping": {"id": 1}} x)", "syntax error"},
    };
    for (const auto& c : cases) {
        auto r = Call::from_json_text(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.json << " -> " << r.error().text;
    }
}

// ---------------------------------------------------------------------------
// Server events

TEST(Events, FirstEntryNamesTheEvent) {
    // The event is the first entry of the outer map, "Joined", whose body is a map. The second
    // entry, "extra", does not take part in naming the event.
    Value joined = decoded(cat({{0x82}, fs("Joined"), {0x82}, fs("own_peer_id"), {0x05}, fs("room_id"), fs("r1"),
                                fs("extra"), {0x01}}));
    // event_entry returns the first entry's name and a pointer to its body's entries. find_field
    // looks a key up in those entries and returns null for a missing key, as with "customer".
    auto e = event_entry(joined);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "Joined");
    const Value* peer = msgpack::find_field(*e->body, "own_peer_id");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->as_u64(), 5u);
    EXPECT_FALSE(msgpack::find_field(*e->body, "customer"));

    // The body can be changed in place and written again.
    e->body->emplace_back(Value::str("customer"), Value::str("c"));
    // The new pair shows up in the JSON of joined itself, after the existing fields, so body
    // points into the original value. The "extra" entry is kept.
    EXPECT_EQ(*msgpack::to_json_text(joined),
              (R"({"Joined":{"own_peer_id":5,"room_id":"r1","customer":"c"},"extra":1})"));

    // Refused: an empty map, a non-map, a body that is not a map, and a first key that is not a
    // string or not UTF-8. In the last row only the first entry is examined, even though the
    // second entry would be a valid event.
    const Bytes not_events[] = {
        {0x80},                                            // no entry
        {0x91, 0x01},                                      // not a map
        cat({{0x81}, fs("X"), {0x05}}),                    // body not a map
        {0x81, 0x01, 0x80},                                // key not a string
        {0x81, 0xa1, 0xff, 0x80},                          // key not UTF-8
        cat({{0x82, 0x01, 0x80}, fs("Joined"), {0x80}}),   // only the first entry counts
    };
    for (const Bytes& b : not_events) {
        const Value v = decoded(b);
        EXPECT_FALSE(event_entry(v));
    }
}

// ---------------------------------------------------------------------------
// OneOrMany

TEST(OneOrMany, MismatchText) {
    // read_one_or_many accepts either one element or an array of elements, each read by read_int.
    // A string, an array with one bad element, an object and null all fail with the fixed mismatch
    // text. An empty array is accepted as the many form with no elements.
    const auto read_int = [](const nlohmann::json& j) -> Result<int, JsonError> {
        if (!j.is_number_integer()) return err(JsonError{"not an integer"});
        return j.get<int>();
    };
    for (const char* text : {R"("x")", R"([1, "x"])", "{}", "null"}) {
        auto r = read_one_or_many<int, JsonError>(nlohmann::json::parse(text), read_int);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "data did not match any variant of untagged enum OneOrMany");
    }
    auto empty = read_one_or_many<int, JsonError>(nlohmann::json::parse("[]"), read_int);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_many() && empty->empty());
}
