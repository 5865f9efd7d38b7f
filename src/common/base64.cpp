#include "common/base64.hpp"

#include <array>

namespace vorn::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

using Table = std::array<uint8_t, 256>;

constexpr Table make_table(const char* alphabet) {
    Table t{};
    for (auto& v : t) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
    return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

std::string encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const size_t rest = in.size() - i;
    if (rest == 1) {
        const uint32_t v = uint32_t{in[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Decodes `symbols` (no padding) with `table`. Offsets in errors are relative to the
// start of the whole text, which `symbols` begins.
Result<std::vector<uint8_t>, DecodeError> decode_symbols(std::string_view symbols, const Table& table) {
    const size_t rest = symbols.size() % 4;
    if (rest == 1) return err(DecodeError{DecodeError::Kind::InvalidLength});
    std::vector<uint8_t> out;
    // Reserved exactly once, so the bytes (possibly a secret) are never reallocated.
    out.reserve(symbols.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < symbols.size(); ++i) {
        const uint8_t v = table[static_cast<uint8_t>(symbols[i])];
        if (v == kInvalid) return err(DecodeError{DecodeError::Kind::InvalidSymbol, i});
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Two or four bits may be left over; they must be zero.
    if (acc != 0) return err(DecodeError{DecodeError::Kind::InvalidLastSymbol, symbols.size() - 1});
    return out;
}

}  // namespace

std::string DecodeError::to_string() const {
    switch (kind) {
        case Kind::InvalidSymbol: return "invalid symbol at offset " + std::to_string(offset);
        case Kind::InvalidLength: return "invalid length";
        case Kind::InvalidPadding: return "invalid padding at offset " + std::to_string(offset);
        case Kind::InvalidLastSymbol:
            return "invalid last symbol at offset " + std::to_string(offset) + ": non-zero trailing bits";
    }
    return "invalid base64";
}

std::string encode_standard(std::span<const uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string encode_url(std::span<const uint8_t> bytes) { return encode(bytes, kUrl, false); }

Result<std::vector<uint8_t>, DecodeError> decode_standard(std::string_view text) {
    // Padding may only be the last one or two characters of a group of four.
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const size_t body = text.size() - pad;
    for (size_t i = 0; i < body; ++i)
        if (text[i] == '=') return err(DecodeError{DecodeError::Kind::InvalidPadding, i});
    if (pad > 2) return err(DecodeError{DecodeError::Kind::InvalidPadding, body});
    // Scan for foreign characters before judging the length, so that the first bad
    // character is the one reported.
    for (size_t i = 0; i < body; ++i)
        if (kStandardTable[static_cast<uint8_t>(text[i])] == kInvalid)
            return err(DecodeError{DecodeError::Kind::InvalidSymbol, i});
    if (text.size() % 4 != 0) return err(DecodeError{DecodeError::Kind::InvalidLength});
    // A multiple of four with at most two padding characters leaves the last group as
    // "xx==" or "xxx=": the padding is the canonical one.
    return decode_symbols(text.substr(0, body), kStandardTable);
}

Result<std::vector<uint8_t>, DecodeError> decode_url(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') return err(DecodeError{DecodeError::Kind::InvalidPadding, i});
        if (kUrlTable[static_cast<uint8_t>(text[i])] == kInvalid)
            return err(DecodeError{DecodeError::Kind::InvalidSymbol, i});
    }
    return decode_symbols(text, kUrlTable);
}

}  // namespace vorn::base64
