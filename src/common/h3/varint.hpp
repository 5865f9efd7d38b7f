// QUIC variable-length integers (RFC 9000 section 16): the two top bits of the first
// byte give the length (1, 2, 4 or 8 bytes), the rest is the big-endian value, at most
// 2^62 - 1. Writers always use the shortest form; readers accept any form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

inline constexpr uint64_t kVarIntMax = (uint64_t{1} << 62) - 1;

// A value above 2^62 - 1 was given to a varint writer.
struct VarIntBoundsExceeded {
    std::string to_string() const { return "value too large for varint encoding"; }
    friend bool operator==(const VarIntBoundsExceeded&, const VarIntBoundsExceeded&) = default;
};

// Input ended before a complete item: at least `needed` more bytes are required.
// Not an error: the caller waits for more bytes and tries again.
struct Incomplete {
    size_t needed = 0;
    friend bool operator==(const Incomplete&, const Incomplete&) = default;
};

// Length in bytes of the varint whose first byte is `first`.
constexpr size_t varint_length(uint8_t first) noexcept { return size_t{1} << (first >> 6); }

// Length of the shortest form of `v`, or nothing above 2^62 - 1.
std::optional<size_t> varint_size(uint64_t v) noexcept;

// Appends the shortest form of `v`.
Result<void, VarIntBoundsExceeded> encode_varint(uint64_t v, std::vector<uint8_t>& out);

// Reads one varint at `pos` and moves `pos` past it; on Incomplete `pos` stays.
Result<uint64_t, Incomplete> decode_varint(std::span<const uint8_t> in, size_t& pos) noexcept;
// The same through a buffer-chain cursor; on Incomplete the cursor stays.
Result<uint64_t, Incomplete> decode_varint(BufferChain::Cursor& cursor) noexcept;

// Collects a varint one byte at a time, as stream readers do: first one byte, then
// the remaining bytes its prefix announces.
class VarIntAccumulator {
public:
    // Takes the next byte; returns the value once it is complete. Bytes pushed after
    // that are ignored and the value is returned again.
    std::optional<uint64_t> push(uint8_t byte) noexcept;
    // Bytes still missing: 1 before the first byte, 0 once complete.
    size_t needed() const noexcept { return length_ == 0 ? 1 : length_ - have_; }

private:
    uint64_t value_ = 0;
    size_t length_ = 0;  // 0 until the first byte
    size_t have_ = 0;
};

}  // namespace vorn::h3
