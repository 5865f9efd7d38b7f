// Strict JSON reading shared by every JSON form the library reads (token parts, join
// authorizations, calls from Python): nlohmann's parser driven through its SAX
// interface so that a key given twice in one object is an error rather than silently
// overwritten, with a bound on nesting. Plus the small helpers the typed readers use to
// word their errors alike.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn {

// The JSON reader's error: syntax errors, duplicate keys, wrong types, missing fields.
struct JsonError {
    std::string text;
    const std::string& to_string() const noexcept { return text; }
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

struct StrictJsonOptions {
    // Containers nested deeper than this are refused.
    size_t max_depth = 128;
    // Whether a syntax error may quote the input around the fault. Texts that can hold
    // secrets (a join authorization carries the room token) are read with this off.
    bool quote_input = true;
};

// Parses one JSON document: no byte order mark, no trailing characters, no key given
// twice in one object (at any level), nesting bounded by `options.max_depth`.
Result<nlohmann::json, JsonError> parse_strict_json(std::span<const uint8_t> text, StrictJsonOptions options = {});
Result<nlohmann::json, JsonError> parse_strict_json(std::string_view text, StrictJsonOptions options = {});

// "null", "boolean", "integer", "floating point number", "string", "array", "object".
std::string_view json_type_name(const nlohmann::json& j) noexcept;

// `s` as a JSON string literal, cut after 64 bytes (with "..." appended).
std::string quote_json_text(std::string_view s);

// "invalid type: <type of j>, expected <expected> in field `<field>`"; without a field
// the last part is left out.
JsonError json_invalid_type(const nlohmann::json& j, std::string_view expected, std::string_view field = {});
// "missing field `<field>`"
JsonError json_missing_field(std::string_view field);

}  // namespace vorn
