/*
 * Encodes and decodes QPACK field sections using only the static table. The encoder writes a zero
 * prefix, then each header in the shortest static form that search finds, with plain string
 * literals. HeadersDecoder reads the prefix on its first next call, then one field line per call,
 * and rejects every dynamic-table form. decode_field_section drives it to the end and sorts the
 * lines into Headers. Both directions share the integer, string and validity helpers.
 */
#include "common/h3/qpack.hpp"

#include "common/h3/huffman.hpp"
#include "common/h3/varint.hpp"

namespace vorn::h3 {

// The position of each entry is its wire index, so the order must not change: index 17 is :method
// GET and index 15 is :method CONNECT.
const std::array<StaticEntry, 99> kStaticTable{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

std::string QpackError::to_string() const {
    switch (kind) {
        case Kind::Malformed: return "malformed";
        case Kind::UnexpectedEnd: return "unexpected end";
        case Kind::NotSupported: return "not supported";
        case Kind::RepeatedPseudoHeader: return "repeated pseudo-header";
        case Kind::InvalidEncoding: return detail;
        case Kind::InvalidHeaderName: return "invalid HTTP header name";
        case Kind::InvalidHeaderValue: return "failed to parse header value";
    }
    return {};
}

// A linear scan that returns at the first exact pair and otherwise remembers only the first name
// hit; (:method, GET) gives Exact 17 and (:method, PATCH) gives Name 15.
StaticMatch search(std::string_view name, std::string_view value) noexcept {
    StaticMatch name_match;
    for (size_t i = 0; i < kStaticTable.size(); ++i) {
        if (kStaticTable[i].name != name) continue;
        if (kStaticTable[i].value == value) return {StaticMatch::Kind::Exact, static_cast<uint8_t>(i)};
        if (name_match.kind == StaticMatch::Kind::None) name_match = {StaticMatch::Kind::Name, static_cast<uint8_t>(i)};
    }
    return name_match;
}

void encode_prefixed_int(uint64_t value, int prefix_bits, uint8_t flags, std::vector<uint8_t>& out) {
    const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
    // An all-ones prefix marks a continuation, so a value equal to it takes the long form: 31 with
    // a 5-bit prefix becomes 0x1F then 0x00.
    if (value < max_prefix) {
        out.push_back(static_cast<uint8_t>(flags | value));
        return;
    }
    out.push_back(static_cast<uint8_t>(flags | max_prefix));
    value -= max_prefix;
    // Seven bits per byte, least significant group first, with the high bit set on all but the
    // last byte: 1337 with a 5-bit prefix is 0x1F, leaving 1306, written as 0x9A then 0x0A.
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

Result<uint64_t, QpackError> decode_prefixed_int(std::span<const uint8_t> in, size_t& pos, int prefix_bits) {
    if (pos >= in.size()) return err(QpackError::of(QpackError::Kind::UnexpectedEnd));
    const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
    size_t at = pos;
    // Masking drops the flag bits above the prefix, so callers need not clear them.
    uint64_t value = in[at++] & max_prefix;
    if (value == max_prefix) {
        for (int shift = 0;; shift += 7) {
            // Nine continuation bytes carry 63 bits; anything longer cannot be below 2^62.
            if (shift > 56) return err(QpackError::of(QpackError::Kind::Malformed));
            if (at >= in.size()) return err(QpackError::of(QpackError::Kind::UnexpectedEnd));
            const uint8_t b = in[at++];
            value += uint64_t{b & 0x7Fu} << shift;
            // Checking after every byte keeps value at most 2^62 - 1 before the next addition, so
            // the sum cannot wrap.
            if (value > kVarIntMax) return err(QpackError::of(QpackError::Kind::Malformed));
            if ((b & 0x80) == 0) break;
        }
    }
    // pos moves only on success; on any error the caller's position stays where it was.
    pos = at;
    return value;
}

void encode_string(std::string_view s, int prefix_bits, uint8_t flags, std::vector<uint8_t>& out) {
    // The flags byte supplies the Huffman bit, which the callers here leave at zero, so their
    // strings go out uncompressed.
    encode_prefixed_int(s.size(), prefix_bits, flags, out);
    out.insert(out.end(), s.begin(), s.end());
}

Result<std::string, QpackError> decode_string(std::span<const uint8_t> in, size_t& pos, int prefix_bits) {
    if (pos >= in.size()) return err(QpackError::of(QpackError::Kind::UnexpectedEnd));
    // The Huffman flag is the bit just above the length prefix: bit 7 for a 7-bit prefix, bit 3
    // for a 3-bit one.
    const bool huffman = (in[pos] >> prefix_bits) & 1;
    size_t at = pos;
    VORN_TRY_LET(length, decode_prefixed_int(in, at, prefix_bits));
    // A length that runs past the section is UnexpectedEnd; subtracting at is sound because
    // decode_prefixed_int leaves at no further than in.size().
    if (length > in.size() - at) return err(QpackError::of(QpackError::Kind::UnexpectedEnd));
    const auto bytes = in.subspan(at, static_cast<size_t>(length));
    std::string s;
    if (huffman) {
        // The shortest code has 5 bits.
        s.reserve(bytes.size() * 8 / 5);
        if (!huffman_decode(bytes, s)) return err(QpackError::of(QpackError::Kind::Malformed));
    } else {
        s.assign(bytes.begin(), bytes.end());
    }
    // pos advances only after the whole literal has been read and, when flagged, decoded.
    pos = at + bytes.size();
    return s;
}

namespace {

// Picks the shortest static form: a full index, a name index plus a literal value, or both as
// literals; it uses no Huffman coding and no dynamic table.
void encode_line(std::string_view name, std::string_view value, std::vector<uint8_t>& out) {
    const StaticMatch m = search(name, value);
    switch (m.kind) {
        case StaticMatch::Kind::Exact:
            // Indexed Field Line, static.
            encode_prefixed_int(m.index, 6, 0xC0, out);
            break;
        case StaticMatch::Kind::Name:
            // Literal Field Line With Name Reference, static, may be indexed.
            encode_prefixed_int(m.index, 4, 0x50, out);
            encode_string(value, 7, 0x00, out);
            break;
        case StaticMatch::Kind::None:
            // Literal Field Line With Literal Name.
            encode_string(name, 3, 0x20, out);
            encode_string(value, 7, 0x00, out);
            break;
    }
}

QpackError error(QpackError::Kind k) { return QpackError::of(k); }

}  // namespace

void encode_field_section(const Headers& headers, std::vector<uint8_t>& out) {
    out.push_back(0x00);  // Required Insert Count 0
    out.push_back(0x00);  // Delta Base 0
    // Pseudo-headers are written before every ordinary line, as HTTP/3 requires.
    for (const auto& [name, value] : headers.pseudo.present()) encode_line(name, value, out);
    for (const auto& entry : headers.fields) {
        for (const auto& value : entry.values) encode_line(entry.name, value, out);
    }
}

Result<void, QpackError> HeadersDecoder::read_prefix() {
    // Both prefix bytes must exist, so an empty or one-byte section is UnexpectedEnd.
    if (in_.size() < 2) return err(error(QpackError::Kind::UnexpectedEnd));
    // Required Insert Count (8-bit prefix): anything but 0 needs the dynamic table.
    if (in_[0] != 0) return err(error(QpackError::Kind::NotSupported));
    // pos_ skips the one-byte insert count, and the Delta Base read below moves it to the first
    // field line.
    pos_ = 1;
    // Sign bit and Delta Base (7-bit prefix): meaningless without a dynamic table, but
    // read as the integer it is so that a long form cannot shift the field lines.
    VORN_TRY(decode_prefixed_int(in_, pos_, 7));
    return {};
}

// next calls this only while pos_ is inside the section, so in_[pos_] is readable; the high bits
// of the first byte select the line form.
Result<FieldLine, QpackError> HeadersDecoder::read_line() {
    const uint8_t first = in_[pos_];
    FieldLine line;
    if (first & 0x80) {
        // 1Txxxxxx: Indexed Field Line.
        if ((first & 0x40) == 0) return err(error(QpackError::Kind::NotSupported));
        VORN_TRY_LET(index, decode_prefixed_int(in_, pos_, 6));
        // Index 99, for example, is out of range and Malformed rather than NotSupported.
        if (index >= kStaticTable.size()) return err(error(QpackError::Kind::Malformed));
        line.name = kStaticTable[index].name;
        line.value = kStaticTable[index].value;
    } else if (first & 0x40) {
        // 01NTxxxx: Literal Field Line With Name Reference.
        if ((first & 0x10) == 0) return err(error(QpackError::Kind::NotSupported));
        VORN_TRY_LET(index, decode_prefixed_int(in_, pos_, 4));
        if (index >= kStaticTable.size()) return err(error(QpackError::Kind::Malformed));
        line.name = kStaticTable[index].name;
        VORN_TRY_LET(value, decode_string(in_, pos_, 7));
        line.value = std::move(value);
    } else if (first & 0x20) {
        // 001NHxxx: Literal Field Line With Literal Name.
        VORN_TRY_LET(name, decode_string(in_, pos_, 3));
        VORN_TRY_LET(value, decode_string(in_, pos_, 7));
        line.name = std::move(name);
        line.value = std::move(value);
    } else {
        // 0001xxxx and 0000xxxx: post-base references.
        return err(error(QpackError::Kind::NotSupported));
    }
    // This runs for every form, static entries included; a name failure is reported without
    // checking the value.
    std::string utf8_error;
    if (!check_utf8(line.name, &utf8_error) || !check_utf8(line.value, &utf8_error))
        return err(QpackError{QpackError::Kind::InvalidEncoding, std::move(utf8_error)});
    // Names are not checked here: decode_field_section validates ordinary names, and pseudo-header
    // names go through slot_of.
    if (!is_valid_header_value(line.value)) return err(error(QpackError::Kind::InvalidHeaderValue));
    return line;
}

Result<std::optional<FieldLine>, QpackError> HeadersDecoder::next() {
    // The prefix is read on the first call only, so a section of exactly 0x00 0x00 yields nothing,
    // with no lines.
    if (!prefix_done_) {
        VORN_TRY(read_prefix());
        prefix_done_ = true;
    }
    if (pos_ >= in_.size()) return std::optional<FieldLine>{};
    VORN_TRY_LET(line, read_line());
    return std::optional<FieldLine>{std::move(line)};
}

Result<Headers, QpackError> decode_field_section(std::span<const uint8_t> section) {
    Headers headers;
    HeadersDecoder decoder(section);
    for (;;) {
        VORN_TRY_LET(line, decoder.next());
        if (!line) return headers;
        // Only names starting with ':' are pseudo-headers; an empty name falls to the ordinary
        // branch and fails the name check.
        if (!line->name.empty() && line->name.front() == ':') {
            const auto slot = PseudoHeaders::slot_of(line->name);
            if (!slot) return err(error(QpackError::Kind::Malformed));
            // Any second value for a slot is rejected, even one equal to the first.
            if (headers.pseudo.get(*slot)) return err(error(QpackError::Kind::RepeatedPseudoHeader));
            headers.pseudo.set(*slot, std::move(line->value));
        } else {
            if (!is_valid_header_name(line->name)) return err(error(QpackError::Kind::InvalidHeaderName));
            // Repeated ordinary names are kept, with each value appended under the first entry for
            // that name.
            headers.fields.append(std::move(line->name), std::move(line->value));
        }
    }
}

bool is_valid_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        // Uppercase letters are not in the set, so Content-Type is rejected while content-type
        // passes.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab 0x09 passes, CR 0x0D and LF 0x0A fail, and bytes 0x80 and up pass here, left to
        // check_utf8.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// Validates UTF-8 by lead byte: each lead fixes the width and the allowed range of the second
// byte, and later bytes must be 0x80 to 0xBF.
bool check_utf8(std::string_view s, std::string* error) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t width = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // Leads 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and keep width 0; 0xC0 and 0xC1
        // could only start overlong two-byte forms.
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;  // no overlong forms
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;  // no overlong forms
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        }
        // Length of the invalid sequence, or 0 when the input ends inside a sequence
        // that could still be valid.
        size_t bad = width == 0 ? 1 : 0;
        for (size_t k = 1; bad == 0 && k < width; ++k) {
            // Input that ends mid-sequence leaves bad at 0, which is reported as incomplete rather
            // than invalid.
            if (i + k >= n) break;
            const unsigned char c = p[i + k];
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            // bad counts the bytes accepted before the offending one: E2 82 41 gives bad 2, and E0
            // 80 gives bad 1 because 80 is below 0xA0.
            if (!ok) bad = k;
        }
        if (bad == 0 && i + width <= n) {
            i += width;
            continue;
        }
        if (error) {
            *error = bad == 0 ? "incomplete utf-8 byte sequence from index " + std::to_string(i)
                              : "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
                                    std::to_string(i);
        }
        return false;
    }
    return true;
}

}  // namespace vorn::h3
