// Strict Base64 in the two forms the system uses:
//   - standard (alphabet with '+' and '/'), padded; decoding requires the one
//     canonical padding;
//   - URL-safe (alphabet with '-' and '_'), without padding; decoding rejects '='.
// Both decoders reject characters outside the alphabet (whitespace and line breaks
// included) and non-zero trailing bits, so every accepted text is the one encoding of
// its bytes. Error texts name positions only, never input characters: the input may be
// a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn::base64 {

struct DecodeError {
    enum class Kind {
        InvalidSymbol,    // a character outside the alphabet, at `offset`
        InvalidLength,    // the length cannot be that of an encoding
        InvalidPadding,   // padding where none is allowed, or not the canonical padding
        InvalidLastSymbol,  // the last symbol, at `offset`, carries non-zero trailing bits
    };
    Kind kind;
    size_t offset = 0;

    std::string to_string() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Standard alphabet, padded to a multiple of four characters.
std::string encode_standard(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>, DecodeError> decode_standard(std::string_view text);

// URL-safe alphabet, no padding.
std::string encode_url(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>, DecodeError> decode_url(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vorn::base64
