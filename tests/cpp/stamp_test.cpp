/*
 * Tests stamp_own_datagram, which takes an incoming datagram and the caller's own peer id and
 * returns the bytes to send on. In the table test every case must succeed: the output is either
 * the input unchanged or the input with its sender field replaced, and the bytes around that field
 * are kept. A second test covers the only refusal, a sender that is neither 0 nor the caller's own
 * id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_lib/room/stamp.hpp"
#include "common/datagram.hpp"

using namespace vorn;
using Bytes = std::vector<uint8_t>;

namespace {

// Starts with a 0x00 prefix byte, then a serialized socket header, then one payload byte. It is
// called twice per use, so the input and the expected output are separate but equal buffers.
Bytes socket_datagram() {
    Bytes out{0x00};
    DatagramHeader h{DatagramHeader::Socket{SocketHeader{12345, 1, 2}}};
    EXPECT_TRUE(serialize_datagram_header(h, out));
    out.push_back(0xaa);
    return out;
}

}  // namespace

TEST(StampOwnDatagram, StampsPassesOrRefuses) {
    struct Case {
        const char* what;
        PeerId own;
        Bytes in;
        Bytes out;  // empty: refused
    };
    // Prefix 0x00, media-only type 0x00, sender, positions [[channel 0]].
    const Bytes sender0{0x00, 0x00, 0x00, 0x91, 0x90};
    const Bytes sender5{0x00, 0x00, 0x05, 0x91, 0x90};
    const Bytes sender6{0x00, 0x00, 0x06, 0x91, 0x90};
    // Audio type 0x01 with bytes after the header that must survive the rewrite.
    const Bytes audio0{0x00, 0x01, 0x00, 0x90, 0xc4, 0x02, 0xf8, 0xff, 0x07};
    const Bytes audio5{0x00, 0x01, 0x05, 0x90, 0xc4, 0x02, 0xf8, 0xff, 0x07};
    // A two-byte stream-id prefix (top bits 01).
    const Bytes long_prefix{0x40, 0x10, 0x00, 0x00, 0x90};
    // SCOPED_TRACE below labels each failure with `what`. The cases cover rewriting sender 0,
    // passing the own id, keeping a longer prefix and trailing bytes, own id 0, socket headers,
    // unreadable or truncated headers, and empty input.
    const Case cases[] = {
        {"sender 0 grows by two bytes for peer 300", 300, sender0, {0x00, 0x00, 0xcd, 0x01, 0x2c, 0x91, 0x90}},
        {"sender 0 becomes own", 5, sender0, sender5},
        {"own sender passes", 5, sender5, sender5},
        {"audio keeps what follows the header", 5, audio0, audio5},
        {"prefix is kept as it is", 7, long_prefix, {0x40, 0x10, 0x00, 0x07, 0x90}},
        {"no own id yet: anything passes", 0, sender6, sender6},
        {"socket datagrams pass", 5, socket_datagram(), socket_datagram()},
        {"unreadable header passes", 5, {0x00, 0xc1}, {0x00, 0xc1}},
        {"shorter than its prefix passes", 5, {0xc0, 0x01}, {0xc0, 0x01}},
        {"empty passes", 5, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = stamp_own_datagram(c.in, c.own);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.out);
    }
}

// The error text names both the claimed sender and the own id.
TEST(StampOwnDatagram, OtherSenderIsRefused) {
    auto r = stamp_own_datagram({0x00, 0x00, 0x06, 0x91, 0x90}, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "datagram claims sender 6, but own peer id is 5");
}
