/*
 * Writes, sizes and reads QUIC varints, either from a contiguous span, through a buffer-chain
 * cursor, or one byte at a time for stream readers. Readers report Incomplete without moving their
 * position.
 */
#include "common/h3/varint.hpp"

#include <array>

namespace vorn::h3 {

std::optional<size_t> varint_size(uint64_t v) noexcept {
    if (v < (uint64_t{1} << 6)) return 1;
    if (v < (uint64_t{1} << 14)) return 2;
    if (v < (uint64_t{1} << 30)) return 4;
    if (v <= kVarIntMax) return 8;
    return std::nullopt;
}

Result<void, VarIntBoundsExceeded> encode_varint(uint64_t v, std::vector<uint8_t>& out) {
    const auto size = varint_size(v);
    if (!size) return err(VarIntBoundsExceeded{});
    // Example: 300 needs 2 bytes, giving 0x01 0x2C; adding prefix 0x40 to the first byte gives
    // 0x41 0x2C.
    const uint8_t prefix = *size == 1 ? 0x00 : *size == 2 ? 0x40 : *size == 4 ? 0x80 : 0xC0;
    for (size_t i = 0; i < *size; ++i) {
        auto byte = static_cast<uint8_t>(v >> (8 * (*size - 1 - i)));
        if (i == 0) byte |= prefix;
        out.push_back(byte);
    }
    return {};
}

namespace {

uint64_t assemble(const uint8_t* bytes, size_t length) noexcept {
    // The two length bits of the first byte are masked off; the later bytes are taken whole.
    uint64_t v = bytes[0] & 0x3F;
    for (size_t i = 1; i < length; ++i) v = (v << 8) | bytes[i];
    return v;
}

}  // namespace

Result<uint64_t, Incomplete> decode_varint(std::span<const uint8_t> in, size_t& pos) noexcept {
    if (pos >= in.size()) return err(Incomplete{1});
    const size_t length = varint_length(in[pos]);
    // Example: first byte 0x80 announces 4 bytes; with only 2 left, Incomplete{2} is returned.
    if (in.size() - pos < length) return err(Incomplete{length - (in.size() - pos)});
    const uint64_t v = assemble(in.data() + pos, length);
    pos += length;
    return v;
}

Result<uint64_t, Incomplete> decode_varint(BufferChain::Cursor& cursor) noexcept {
    const auto first = cursor.peek_u8();
    if (!first) return err(Incomplete{1});
    const size_t length = varint_length(*first);
    // The first byte was only peeked, so returning here leaves the cursor where it was.
    if (cursor.remaining() < length) return err(Incomplete{length - cursor.remaining()});
    std::array<uint8_t, 8> bytes{};
    cursor.read(std::span(bytes.data(), length));
    return assemble(bytes.data(), length);
}

std::optional<uint64_t> VarIntAccumulator::push(uint8_t byte) noexcept {
    if (length_ != 0 && have_ == length_) return value_;  // already complete
    // A one-byte varint completes on this same push, since its length is 1.
    if (length_ == 0) {
        length_ = varint_length(byte);
        value_ = byte & 0x3F;
    } else {
        value_ = (value_ << 8) | byte;
    }
    ++have_;
    if (have_ == length_) return value_;
    return std::nullopt;
}

}  // namespace vorn::h3
