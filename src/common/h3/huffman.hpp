// The static Huffman code of HPACK (RFC 7541 section 5.2 and Appendix B), which QPACK
// string literals may use (RFC 9204 section 4.1.2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorn::h3 {

struct HuffmanCode {
    uint32_t code;  // right-aligned
    uint8_t bits;
};

// Codes of the symbols 0..255 and of EOS (256), as listed in RFC 7541 Appendix B.
extern const std::array<HuffmanCode, 257> kHuffmanCodes;

// Appends the decoding of `in` to `out`. Fails on the EOS symbol, on padding longer
// than 7 bits, and on padding that is not a prefix of EOS (all ones).
bool huffman_decode(std::span<const uint8_t> in, std::string& out);

// Appends `in` Huffman-coded and padded with ones to a whole byte. The field-section
// encoder never uses it; it serves tests and tools.
void huffman_encode(std::span<const uint8_t> in, std::string& out);

}  // namespace vorn::h3
