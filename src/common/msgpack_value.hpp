// A generic MessagePack value: what server events and structured user data are made
// of. Values are read with msgpack-cxx (after a non-recursive walk has shown that the
// whole object is present, which bounds what the parser allocates), held in our own
// owned and mutable tree, written back in the shortest forms, and converted to and
// from JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/codec.hpp"
#include "common/msgpack_stream.hpp"
#include "common/result.hpp"
#include "common/strict_json.hpp"

namespace vorn::msgpack {

class Value;
using Bytes = std::vector<uint8_t>;
using Array = std::vector<Value>;
// Map entries in wire order. Keys may be any value and may repeat.
using Map = std::vector<std::pair<Value, Value>>;

struct Ext {
    int8_t type = 0;
    Bytes data;
    friend bool operator==(const Ext&, const Ext&) = default;
};

struct Nil {
    friend bool operator==(Nil, Nil) = default;
};

class Value {
public:
    // Integers are held as uint64_t when non-negative and as int64_t when negative;
    // the factories keep it so. Strings hold their bytes as read (not necessarily UTF-8).
    using Storage = std::variant<Nil, bool, uint64_t, int64_t, float, double, std::string, Bytes, Array, Map, Ext>;

    Value() noexcept = default;

    static Value nil() { return Value(); }
    static Value boolean(bool v) { return Value(Storage(std::in_place_type<bool>, v)); }
    static Value uint(uint64_t v) { return Value(Storage(std::in_place_type<uint64_t>, v)); }
    static Value sint(int64_t v) {
        return v >= 0 ? uint(static_cast<uint64_t>(v)) : Value(Storage(std::in_place_type<int64_t>, v));
    }
    static Value f32(float v) { return Value(Storage(std::in_place_type<float>, v)); }
    static Value f64(double v) { return Value(Storage(std::in_place_type<double>, v)); }
    static Value str(std::string v) { return Value(Storage(std::in_place_type<std::string>, std::move(v))); }
    static Value bin(Bytes v) { return Value(Storage(std::in_place_type<Bytes>, std::move(v))); }
    static Value array(Array v) { return Value(Storage(std::in_place_type<Array>, std::move(v))); }
    static Value map(Map v) { return Value(Storage(std::in_place_type<Map>, std::move(v))); }
    static Value ext(int8_t type, Bytes data) { return Value(Storage(std::in_place_type<Ext>, Ext{type, std::move(data)})); }

    const Storage& storage() const noexcept { return v_; }
    Storage& storage() noexcept { return v_; }

    bool is_nil() const noexcept { return std::holds_alternative<Nil>(v_); }
    bool is_int() const noexcept { return std::holds_alternative<uint64_t>(v_) || std::holds_alternative<int64_t>(v_); }
    std::optional<bool> as_bool() const noexcept;
    // The integer when it is one and fits.
    std::optional<uint64_t> as_u64() const noexcept;
    std::optional<int64_t> as_i64() const noexcept;
    const std::string* as_str() const noexcept { return std::get_if<std::string>(&v_); }
    const Bytes* as_bin() const noexcept { return std::get_if<Bytes>(&v_); }
    Bytes* as_bin() noexcept { return std::get_if<Bytes>(&v_); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
    Array* as_array() noexcept { return std::get_if<Array>(&v_); }
    const Map* as_map() const noexcept { return std::get_if<Map>(&v_); }
    Map* as_map() noexcept { return std::get_if<Map>(&v_); }

    // Structural equality. Integers compare by value; floats compare by their bits, so
    // a value read twice from the same bytes is equal to itself even when it is NaN.
    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    explicit Value(Storage v) : v_(std::move(v)) {}
    Storage v_;
};

// The value of the first entry of `map` whose key is the string `key`, or null.
const Value* find_field(const Map& map, std::string_view key) noexcept;
Value* find_field(Map& map, std::string_view key) noexcept;

// Reads one value from the start of `bytes`, with at most `max_depth` containers inside
// one another, and sets `consumed` to its length. Errors: an object cut off by the end
// of the bytes ("failed to fill whole buffer"), the reserved marker 0xC1, or the
// parser's own text (for example "depth size overflow").
Result<Value, DecodeError> read_value(std::span<const uint8_t> bytes, size_t& consumed,
                                      size_t max_depth = kMaxNesting);
// Reads `bytes` as exactly one value; bytes after it are an error.
Result<Value, DecodeError> decode_value(std::span<const uint8_t> bytes, size_t max_depth = kMaxNesting);

// Writes a value: integers, strings, binaries, arrays, maps and extensions in their
// shortest forms (non-negative integers unsigned, negative ones signed), float 32 and
// float 64 as they are held.
Result<void, SerializationError> write_value(Writer<VecSink>& w, const Value& v);
Result<Bytes, SerializationError> encode_value(const Value& v);

// MessagePack to JSON, for events handed to Python:
//   nil -> null; booleans -> true/false; integers -> JSON integers;
//   float 64 -> its number; float 32 -> the number with the float's shortest decimal
//     form (0.1f -> 0.1); NaN and infinities -> null (JSON has neither);
//   str -> string when it is valid UTF-8, otherwise an array of its byte values;
//   bin -> array of byte values (0 to 255);
//   array -> array; map -> object with the entries in order, where string keys stay
//     and integer keys become their decimal text; a key given twice keeps its last
//     value (at the place of its first);
//   ext -> [type, [byte values]].
// A map key of any other kind (nil, boolean, float, binary, invalid UTF-8, array, map,
// extension) has no JSON form: the conversion fails.
Result<nlohmann::ordered_json, JsonError> to_json(const Value& v);
// The same as compact JSON text.
Result<std::string, JsonError> to_json_text(const Value& v);

// JSON to MessagePack: null -> nil, booleans, non-negative integers unsigned, negative
// integers signed, other numbers float 64, strings -> str, arrays, objects -> maps with
// string keys in the object's order.
Value from_json(const nlohmann::json& j);
Value from_json(const nlohmann::ordered_json& j);

// The double whose shortest decimal form is that of `f` (0.1f -> 0.1).
double widen_float(float f) noexcept;

}  // namespace vorn::msgpack
