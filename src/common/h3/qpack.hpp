// Field-section compression for HEADERS frames: QPACK (RFC 9204) with the static
// table only. No dynamic table, no encoder or decoder stream, no blocked streams;
// the client announces this by leaving the QPACK settings at 0. The encoder never
// uses Huffman coding; the decoder accepts it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/h3/pseudo_headers.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

struct QpackError {
    enum class Kind {
        Malformed,             // static index above 98, integer overflow, bad Huffman
                               // code, unknown pseudo-header name
        UnexpectedEnd,         // the section ends inside a field line
        NotSupported,          // dynamic table references of any kind
        RepeatedPseudoHeader,  // a pseudo-header given twice
        InvalidEncoding,       // a name or value that is not UTF-8
        InvalidHeaderName,     // an ordinary name that is not a lowercase token
        InvalidHeaderValue,    // a value with a control character other than tab
    };
    Kind kind = Kind::Malformed;
    std::string detail;  // the UTF-8 error's text for InvalidEncoding

    static QpackError of(Kind k) { return {k, {}}; }
    std::string to_string() const;
    friend bool operator==(const QpackError&, const QpackError&) = default;
};

// One entry of the static table.
struct StaticEntry {
    std::string_view name;
    std::string_view value;
};

// The QPACK static table (RFC 9204 Appendix A), indices 0 to 98.
extern const std::array<StaticEntry, 99> kStaticTable;

struct StaticMatch {
    enum class Kind { None, Name, Exact };
    Kind kind = Kind::None;
    uint8_t index = 0;
    friend bool operator==(const StaticMatch&, const StaticMatch&) = default;
};

// The first entry with this name and value, else the first entry with this name.
StaticMatch search(std::string_view name, std::string_view value) noexcept;

// Prefixed integers (RFC 7541 section 5.1) with an N-bit prefix, 1 <= N <= 8. The bits
// above the prefix in the first byte are `flags`.
void encode_prefixed_int(uint64_t value, int prefix_bits, uint8_t flags, std::vector<uint8_t>& out);
// Reads one at `pos` (ignoring the bits above the prefix) and moves `pos` past it.
// Values above 2^62 - 1 are Malformed; running out of bytes is UnexpectedEnd.
Result<uint64_t, QpackError> decode_prefixed_int(std::span<const uint8_t> in, size_t& pos, int prefix_bits);

// String literals: the Huffman flag directly above an N-bit length prefix, the
// length, then the bytes. The encoder writes them uncompressed.
void encode_string(std::string_view s, int prefix_bits, uint8_t flags, std::vector<uint8_t>& out);
// Reads one at `pos`, decoding Huffman when flagged. The bytes are not checked here.
Result<std::string, QpackError> decode_string(std::span<const uint8_t> in, size_t& pos, int prefix_bits);

// Appends the encoded field section: the two prefix bytes 0x00 0x00, the present
// pseudo-headers in slot order, then each ordinary header name with all its values.
void encode_field_section(const Headers& headers, std::vector<uint8_t>& out);

struct FieldLine {
    std::string name;
    std::string value;
    friend bool operator==(const FieldLine&, const FieldLine&) = default;
};

// Walks the field lines of one encoded section. Each line is returned once its name
// and value are known to be UTF-8 and the value free of control characters; names
// are not sorted or checked beyond that here.
class HeadersDecoder {
public:
    explicit HeadersDecoder(std::span<const uint8_t> section) noexcept : in_(section) {}

    // The next field line, nothing at the end of the section, or the error that ends it.
    Result<std::optional<FieldLine>, QpackError> next();

private:
    Result<void, QpackError> read_prefix();
    Result<FieldLine, QpackError> read_line();

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool prefix_done_ = false;
};

// Decodes a whole section, sorting pseudo-headers into their slots (an unknown one is
// Malformed, a repeated one RepeatedPseudoHeader) and ordinary names, which must be
// lowercase tokens, into the map. Pseudo-headers after ordinary ones are accepted.
Result<Headers, QpackError> decode_field_section(std::span<const uint8_t> section);

// Checks shared with other producers of headers.
// An ordinary header name: a non-empty token of lowercase letters, digits and
// !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name) noexcept;
// A header value: no control character other than tab, and no 0x7F.
bool is_valid_header_value(std::string_view value) noexcept;
// Whether `s` is UTF-8; on failure `error` gets the display text.
bool check_utf8(std::string_view s, std::string* error = nullptr);

}  // namespace vorn::h3
