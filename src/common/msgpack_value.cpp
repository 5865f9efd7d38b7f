/*
 * Reads, holds, writes and converts generic MessagePack values. read_value first walks the bytes
 * with skip_object to learn where one object ends and that it is complete. It then hands exactly
 * that span to msgpack-cxx and copies the parsed tree into an owned Value through convert;
 * decode_value adds a check for trailing bytes. write_value and encode_value serialize a Value
 * back through the Writer, and to_json and from_json translate between a Value and nlohmann JSON,
 * with widen_float giving float 32 values their short decimal form.
 */
#include "common/msgpack_value.hpp"

#include <msgpack.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <exception>

#include "common/utf8.hpp"

namespace vorn::msgpack {

using ordered_json = nlohmann::ordered_json;

std::optional<bool> Value::as_bool() const noexcept {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<uint64_t> Value::as_u64() const noexcept {
    if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return *u;
    // The factories never store a non-negative int64_t, but a write through the mutable storage()
    // can, so one is accepted here too.
    if (const int64_t* s = std::get_if<int64_t>(&v_); s && *s >= 0) return static_cast<uint64_t>(*s);
    return std::nullopt;
}

std::optional<int64_t> Value::as_i64() const noexcept {
    if (const int64_t* s = std::get_if<int64_t>(&v_)) return *s;
    // Unsigned values above INT64_MAX do not fit: 2^63 gives nothing.
    if (const uint64_t* u = std::get_if<uint64_t>(&v_); u && *u <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(*u);
    return std::nullopt;
}

bool operator==(const Value& a, const Value& b) noexcept {
    // Integers compare by value whichever alternative holds them. If either side fits uint64_t,
    // both must give the same unsigned value; otherwise both are negative and compare as int64_t.
    // For example, uint 5 against int64_t -1 gives 5 against nothing, so they are unequal.
    if (a.is_int() && b.is_int()) {
        const auto au = a.as_u64(), bu = b.as_u64();
        if (au || bu) return au == bu;
        return a.as_i64() == b.as_i64();
    }
    // Apart from the integer pair above, different alternatives are never equal, so f32(1) and
    // f64(1) differ.
    if (a.v_.index() != b.v_.index()) return false;
    return std::visit(
        [&b](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b.v_);
            // Comparing bits makes a NaN equal to a NaN with the same bits, and makes 0.0 and -0.0
            // unequal.
            if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
            else if constexpr (std::is_same_v<T, double>) return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
            else return x == y;
        },
        a.v_);
}

// Linear search in wire order: a repeated key yields its first entry, and keys that are not
// strings are passed over.
const Value* find_field(const Map& map, std::string_view key) noexcept {
    for (const auto& [k, v] : map)
        if (const std::string* s = k.as_str(); s && *s == key) return &v;
    return nullptr;
}

Value* find_field(Map& map, std::string_view key) noexcept {
    // Reuses the const search; casting the constness away is sound because the map passed in is
    // non-const.
    return const_cast<Value*>(find_field(static_cast<const Map&>(map), key));
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Recursion is bounded by the parser's depth limit.
Value convert(const ::msgpack::object& o) {
    // Copies every payload out of the parser's zone, so the returned Value holds no pointer into
    // memory that read_value frees on return.
    switch (o.type) {
        case ::msgpack::type::NIL: return Value::nil();
        case ::msgpack::type::BOOLEAN: return Value::boolean(o.via.boolean);
        case ::msgpack::type::POSITIVE_INTEGER: return Value::uint(o.via.u64);
        // The parser uses this type only for negative numbers, so sint keeps them as int64_t.
        case ::msgpack::type::NEGATIVE_INTEGER: return Value::sint(o.via.i64);
        // msgpack-cxx holds float 32 values in the f64 member as well; narrowing back restores the
        // float.
        case ::msgpack::type::FLOAT32: return Value::f32(static_cast<float>(o.via.f64));
        case ::msgpack::type::FLOAT64: return Value::f64(o.via.f64);
        case ::msgpack::type::STR: return Value::str(std::string(o.via.str.ptr, o.via.str.size));
        case ::msgpack::type::BIN: {
            const auto* p = reinterpret_cast<const uint8_t*>(o.via.bin.ptr);
            return Value::bin(Bytes(p, p + o.via.bin.size));
        }
        case ::msgpack::type::EXT: {
            const auto* p = reinterpret_cast<const uint8_t*>(o.via.ext.data());
            return Value::ext(o.via.ext.type(), Bytes(p, p + o.via.ext.size));
        }
        case ::msgpack::type::ARRAY: {
            Array a;
            a.reserve(o.via.array.size);
            for (uint32_t i = 0; i < o.via.array.size; ++i) a.push_back(convert(o.via.array.ptr[i]));
            return Value::array(std::move(a));
        }
        case ::msgpack::type::MAP: {
            Map m;
            m.reserve(o.via.map.size);
            for (uint32_t i = 0; i < o.via.map.size; ++i)
                m.emplace_back(convert(o.via.map.ptr[i].key), convert(o.via.map.ptr[i].val));
            return Value::map(std::move(m));
        }
    }
    return Value::nil();
}

}  // namespace

Result<Value, DecodeError> read_value(std::span<const uint8_t> bytes, size_t& consumed, size_t max_depth) {
    // Walk first: the parser sizes each container from its header before reading the
    // elements, so it only gets objects that are known to be complete. Every element
    // counted in a header is then present in the bytes, which bounds the allocation by
    // the input size.
    ByteCursor cursor{bytes, 0};
    if (auto s = skip_object(cursor); !s) return err(DecodeError::from(s.error()));
    // skip_object succeeds even when a string, binary or extension payload runs past the end. For
    // example, c4 05 01 leaves the position at 2 + 5 = 7, beyond 3 bytes, and that is reported as
    // a cut-off object.
    if (cursor.position > bytes.size()) return err(DecodeError::from(SkipError{SkipError::Kind::UnexpectedEof}));
    const auto end = static_cast<size_t>(cursor.position);
    try {
        // The array, map, string, binary and extension limits are all set to the object's length.
        // A complete object cannot count more elements or bytes than that, so in practice only
        // max_depth constrains the parse.
        const ::msgpack::unpack_limit limit(end, end, end, end, end, max_depth);
        // The parser's arena, sized for the object rather than the library's default
        // 8 KiB: room messages are mostly small. It grows when an object needs more.
        ::msgpack::zone zone(std::clamp<size_t>(end * 8, 256, MSGPACK_ZONE_CHUNK_SIZE));
        // unpack advances offset past the object it parsed, and it has to land exactly on the
        // walk's end.
        size_t offset = 0;
        bool referenced = false;
        const ::msgpack::object object = ::msgpack::unpack(zone, reinterpret_cast<const char*>(bytes.data()), end,
                                                           offset, referenced, nullptr, nullptr, limit);
        // Reported when the walk and the parser disagree on where the object ends.
        if (offset != end) return err(DecodeError::deserialize("MessagePack reader stopped inside the value"));
        // Set only on success; every error leaves consumed untouched.
        consumed = offset;
        return convert(object);
    } catch (const std::exception& e) {
        // msgpack-cxx reports broken limits, such as depth, and malformed data by throwing; the
        // exception's text becomes a Deserialize error.
        return err(DecodeError::deserialize(e.what()));
    }
}

Result<Value, DecodeError> decode_value(std::span<const uint8_t> bytes, size_t max_depth) {
    size_t consumed = 0;
    VORN_TRY_LET(v, read_value(bytes, consumed, max_depth));
    // For example, bytes 01 02 read one value with consumed 1, which is not 2, so they are
    // refused.
    if (consumed != bytes.size()) return err(DecodeError::deserialize("trailing bytes after a MessagePack value"));
    return v;
}

// ---------------------------------------------------------------------------
// Writing

Result<void, SerializationError> write_value(Writer<VecSink>& w, const Value& v) {
    // Arrays and maps write their length first, then each element in order (a map key before its
    // value). The writer recurses once per nesting level and sets no depth limit of its own.
    return std::visit(
        [&w](const auto& x) -> Result<void, SerializationError> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Nil>) return w.nil();
            else if constexpr (std::is_same_v<T, bool>) return w.boolean(x);
            else if constexpr (std::is_same_v<T, uint64_t>) return w.uint(x);
            else if constexpr (std::is_same_v<T, int64_t>) return w.sint(x);
            else if constexpr (std::is_same_v<T, float>) return w.f32(x);
            else if constexpr (std::is_same_v<T, double>) return w.f64(x);
            else if constexpr (std::is_same_v<T, std::string>) return w.str(x);
            else if constexpr (std::is_same_v<T, Bytes>) return w.bin(x);
            else if constexpr (std::is_same_v<T, Ext>) return w.ext(x.type, x.data);
            else if constexpr (std::is_same_v<T, Array>) {
                VORN_TRY(w.array_len(x.size()));
                for (const Value& item : x) VORN_TRY(write_value(w, item));
                return {};
            } else {
                VORN_TRY(w.map_len(x.size()));
                for (const auto& [key, val] : x) {
                    VORN_TRY(write_value(w, key));
                    VORN_TRY(write_value(w, val));
                }
                return {};
            }
        },
        v.storage());
}

Result<Bytes, SerializationError> encode_value(const Value& v) {
    Bytes out;
    VecSink sink(out);
    Writer<VecSink> w(sink);
    VORN_TRY(write_value(w, v));
    return out;
}

// ---------------------------------------------------------------------------
// JSON

double widen_float(float f) noexcept {
    // NaN and infinities are widened unchanged; to_json turns them into null afterwards.
    if (!std::isfinite(f)) return static_cast<double>(f);
    char buf[64];
    // Without a format, to_chars gives the shortest text that reads back as the same float. For
    // 0.1f that is "0.1", which parses to the double 0.1 rather than 0.100000001490116.
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = static_cast<double>(f);
    // If formatting fails, d keeps the plain widened value.
    if (r.ec == std::errc()) std::from_chars(buf, r.ptr, d);
    return d;
}

namespace {

ordered_json byte_array(std::span<const uint8_t> bytes) {
    ordered_json a = ordered_json::array();
    for (uint8_t b : bytes) a.push_back(b);
    return a;
}

ordered_json number(double d) {
    // JSON has no NaN or infinity.
    if (!std::isfinite(d)) return nullptr;
    return d;
}

}  // namespace

Result<ordered_json, JsonError> to_json(const Value& v) {
    return std::visit(
        [](const auto& x) -> Result<ordered_json, JsonError> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Nil>) return ordered_json(nullptr);
            else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>)
                return ordered_json(x);
            else if constexpr (std::is_same_v<T, float>) return number(widen_float(x));
            else if constexpr (std::is_same_v<T, double>) return number(x);
            else if constexpr (std::is_same_v<T, std::string>) {
                // Bytes that are not valid UTF-8 become their byte values, as bin does.
                if (is_valid_utf8(x))
                    return ordered_json(x);
                return byte_array(std::span(reinterpret_cast<const uint8_t*>(x.data()), x.size()));
            } else if constexpr (std::is_same_v<T, Bytes>) return byte_array(x);
            else if constexpr (std::is_same_v<T, Ext>) return ordered_json::array({x.type, byte_array(x.data)});
            else if constexpr (std::is_same_v<T, Array>) {
                ordered_json a = ordered_json::array();
                for (const Value& item : x) {
                    VORN_TRY_LET(j, to_json(item));
                    a.push_back(std::move(j));
                }
                return a;
            } else {
                ordered_json o = ordered_json::object();
                for (const auto& [key, val] : x) {
                    std::string name;
                    // Non-negative integer keys come through as_u64 and negative ones through
                    // as_i64, so key -3 becomes "-3".
                    if (const std::string* s = key.as_str(); s && is_valid_utf8(*s)) name = *s;
                    else if (const auto u = key.as_u64()) name = std::to_string(*u);
                    else if (const auto i = key.as_i64()) name = std::to_string(*i);
                    else return err(JsonError{"map key must be a string or an integer"});
                    VORN_TRY_LET(j, to_json(val));
                    // operator[] overwrites an existing name in place, so a repeated key keeps its
                    // last value at its first position. The integer key 1 and the string key "1"
                    // land on the same name.
                    o[name] = std::move(j);
                }
                return o;
            }
        },
        v.storage());
}

Result<std::string, JsonError> to_json_text(const Value& v) {
    VORN_TRY_LET(j, to_json(v));
    // Compact output; the replace handler substitutes invalid UTF-8 instead of throwing.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

template <class Json>
Value from_json_impl(const Json& j) {
    switch (j.type()) {
        case nlohmann::detail::value_t::boolean: return Value::boolean(j.template get<bool>());
        case nlohmann::detail::value_t::number_unsigned: return Value::uint(j.template get<uint64_t>());
        // sint stores a non-negative value as uint, so an int64 of 5 still becomes uint(5).
        case nlohmann::detail::value_t::number_integer: return Value::sint(j.template get<int64_t>());
        case nlohmann::detail::value_t::number_float: return Value::f64(j.template get<double>());
        case nlohmann::detail::value_t::string: return Value::str(j.template get<std::string>());
        // Binary JSON values become bin.
        case nlohmann::detail::value_t::binary: return Value::bin(Bytes(j.get_binary().begin(), j.get_binary().end()));
        case nlohmann::detail::value_t::array: {
            Array a;
            a.reserve(j.size());
            for (const auto& item : j) a.push_back(from_json_impl(item));
            return Value::array(std::move(a));
        }
        case nlohmann::detail::value_t::object: {
            Map m;
            m.reserve(j.size());
            // Keys follow the object's iteration order: insertion order for ordered_json, sorted
            // order for nlohmann::json.
            for (auto it = j.begin(); it != j.end(); ++it) m.emplace_back(Value::str(it.key()), from_json_impl(*it));
            return Value::map(std::move(m));
        }
        // null and discarded values both become nil.
        case nlohmann::detail::value_t::null:
        case nlohmann::detail::value_t::discarded: break;
    }
    return Value::nil();
}

}  // namespace

// Both JSON flavours share one template.
Value from_json(const nlohmann::json& j) { return from_json_impl(j); }
Value from_json(const nlohmann::ordered_json& j) { return from_json_impl(j); }

}  // namespace vorn::msgpack
