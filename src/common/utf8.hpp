// UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn {

// Scans left to right. Each lead byte fixes the sequence length and the allowed range of the
// second byte, and every later byte must be 0x80–0xbf. Empty input is valid.
constexpr bool is_valid_utf8(std::string_view s) noexcept {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const auto b0 = static_cast<uint8_t>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        // 0xc0, 0xc1 and 0xf5–0xff fall through to the final else and fail.
        if (b0 >= 0xc2 && b0 <= 0xdf) {
            len = 2;
        } else if (b0 >= 0xe0 && b0 <= 0xef) {
            len = 3;
            if (b0 == 0xe0) lo = 0xa0;       // overlong
            else if (b0 == 0xed) hi = 0x9f;  // surrogates
        } else if (b0 >= 0xf0 && b0 <= 0xf4) {
            len = 4;
            if (b0 == 0xf0) lo = 0x90;       // overlong
            else if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the input fails. For example, "\xe2\x82" needs 3 bytes
        // but only 2 remain.
        if (n - i < len) return false;
        const auto b1 = static_cast<uint8_t>(s[i + 1]);
        if (b1 < lo || b1 > hi) return false;
        for (size_t k = 2; k < len; ++k) {
            const auto b = static_cast<uint8_t>(s[i + k]);
            if (b < 0x80 || b > 0xbf) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace vorn
