// The address of a peer socket: a reply flag, the remote peer id and a 20-bit port
// packed into the low 53 bits of an unsigned 64-bit integer, interleaved as follows.
//
//   bits of the address   hold
//   0                     reply flag (set on the addresses of the side that accepted)
//   1 to 4                remote peer id bits 0 to 3
//   5 to 7                port bits 0 to 2
//   8 to 11               remote peer id bits 4 to 7
//   12 to 23              port bits 3 to 14
//   24 to 31              remote peer id bits 8 to 15
//   32 to 36              port bits 15 to 19
//   37 to 52              remote peer id bits 16 to 31
//
// Bits 53 to 63 of a built address are 0. On the wire the address is the plain integer.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "common/ids.hpp"

namespace vorn {

class SocketAddress {
public:
    static constexpr uint32_t kPortBits = 20;
    static constexpr uint32_t kMaxPort = (uint32_t{1} << kPortBits) - 1;

    constexpr SocketAddress() noexcept = default;

    // The address as it stands on the wire; every bit is kept as given.
    static constexpr SocketAddress from_bits(uint64_t bits) noexcept { return SocketAddress(bits); }

    // The address of (remote peer, port) with the reply flag clear; nothing when the
    // port does not fit 20 bits.
    static constexpr std::optional<SocketAddress> build(PeerId remote_peer_id, uint32_t port) noexcept {
        if (port > kMaxPort) return std::nullopt;
        const uint64_t p = remote_peer_id;
        const uint64_t q = port;
        return SocketAddress(((p & 0xf) << 1) | ((q & 0x7) << 5) | (((p >> 4) & 0xf) << 8) |
                             (((q >> 3) & 0xfff) << 12) | (((p >> 8) & 0xff) << 24) | (((q >> 15) & 0x1f) << 32) |
                             (((p >> 16) & 0xffff) << 37));
    }

    constexpr uint64_t bits() const noexcept { return bits_; }

    // 0 means the address names no peer.
    constexpr PeerId remote_peer_id() const noexcept {
        return static_cast<PeerId>(((bits_ >> 1) & 0xf) | (((bits_ >> 8) & 0xf) << 4) | (((bits_ >> 24) & 0xff) << 8) |
                                   (((bits_ >> 37) & 0xffff) << 16));
    }
    constexpr uint32_t port() const noexcept {
        return static_cast<uint32_t>(((bits_ >> 5) & 0x7) | (((bits_ >> 12) & 0xfff) << 3) |
                                     (((bits_ >> 32) & 0x1f) << 15));
    }
    constexpr bool is_reply() const noexcept { return (bits_ & 1) != 0; }
    // The same address with the reply flag set or cleared; all other bits kept.
    constexpr SocketAddress with_reply(bool reply) const noexcept {
        return SocketAddress(reply ? bits_ | 1 : bits_ & ~uint64_t{1});
    }

    friend constexpr auto operator<=>(SocketAddress, SocketAddress) noexcept = default;

private:
    constexpr explicit SocketAddress(uint64_t bits) noexcept : bits_(bits) {}
    uint64_t bits_ = 0;
};

}  // namespace vorn
