/*
 * Converts the protocol's messages (room and socket hellos, the hello response, calls and peer
 * changes) between in-memory structs, MessagePack bytes and JSON. The MessagePack readers walk one
 * msgpack::Reader with a depth budget that each nested struct, list or variant spends, so deep
 * input fails instead of recursing without bound. A struct is accepted either as a map keyed by
 * field name or as a positional array, and an enum as a one-entry map from variant name to body.
 * The public read_msgpack wrappers require the whole buffer to be consumed, while the writers
 * always emit the named-map form through write_to, which rolls the output back on failure. The
 * JSON side mirrors the same shapes through JsonFields and produces ordered_json, and event_entry
 * pulls the name and body out of a generic event value.
 */
#include "common/api.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "common/utf8.hpp"

namespace vorn {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using msgpack::Reader;
using msgpack::Value;
using Writer = msgpack::Writer<msgpack::VecSink>;
using Names = std::span<const std::string_view>;

namespace {

// ===========================================================================
// MessagePack reading

DecodeError depth_exceeded() { return DecodeError::deserialize("depth limit exceeded"); }
// Error for a required struct field that is still unseen after the whole struct was read; callers
// check the seen bits or a null JsonFields member first.
DecodeError missing(std::string_view field) { return DecodeError::deserialize("missing field `" + std::string(field) + "`"); }

// Quotes a variant name taken from input for error text; the bytes come from read_str_bytes and
// have had no UTF-8 check, so they go through the JSON text quoter.
std::string quote_bytes(std::string_view s) { return quote_json_text(s); }

template <class T>
Result<T, DecodeError> read_int(Reader& r) {
    // Any reader failure is wrapped as a DecodeError, so every helper here returns the same error
    // type and VORN_TRY can chain them.
    auto v = r.template read_int<T>();
    if (!v) return err(DecodeError::from(v.error()));
    return *v;
}

Result<bool, DecodeError> read_bool(Reader& r) {
    auto v = r.read_bool();
    if (!v) return err(DecodeError::from(v.error()));
    return *v;
}

// The raw bytes of a str element, as a view into the input.
Result<std::string_view, DecodeError> read_str_bytes(Reader& r) {
    // The length header is read first, then exactly that many bytes. Input cut short fails at
    // read_bytes and is reported as an invalid data read. No UTF-8 check is made, and the view is
    // only valid while the reader's buffer lives.
    auto len = r.read_str_len();
    if (!len) return err(DecodeError::from(len.error()));
    auto bytes = r.read_bytes(*len);
    if (!bytes) return err(DecodeError::from(msgpack::ValueReadError{msgpack::ValueReadError::Kind::InvalidDataRead}));
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Unlike read_str_bytes, this copies the bytes and requires valid UTF-8. It is used for values
// stored in structs, while field-name matching compares the raw view.
Result<std::string, DecodeError> read_string(Reader& r) {
    VORN_TRY_LET(s, read_str_bytes(r));
    if (!is_valid_utf8(s)) return err(DecodeError::deserialize("invalid UTF-8 in a string"));
    return std::string(s);
}

// Skips one whole value, nested arrays and maps included, so unknown fields can be passed over
// without being decoded.
Result<void, DecodeError> skip(Reader& r) {
    auto s = r.skip_value();
    if (!s) return err(DecodeError::from(s.error()));
    return {};
}

// 0xc0 is the MessagePack nil marker. Peeking does not consume it, so callers still call read_nil.
// At end of input the peek fails and this returns false.
bool next_is_nil(const Reader& r) {
    auto b = r.peek_marker_byte();
    return b && *b == 0xc0;
}

// Checks the marker family of the next value without consuming it. A failed peek (no input left)
// counts as no match, which leaves the following read to report the error.
bool next_is(const Reader& r, std::initializer_list<msgpack::Marker> markers) {
    auto b = r.peek_marker_byte();
    if (!b) return false;
    const auto m = msgpack::marker_of(*b);
    for (auto x : markers)
        if (m == x) return true;
    return false;
}

// Map and array markers in all three size forms; used to choose the struct layout before any
// length header is read.
bool next_is_map(const Reader& r) {
    return next_is(r, {msgpack::Marker::FixMap, msgpack::Marker::Map16, msgpack::Marker::Map32});
}
bool next_is_array(const Reader& r) {
    return next_is(r, {msgpack::Marker::FixArray, msgpack::Marker::Array16, msgpack::Marker::Array32});
}

// A struct in map or array form. `on_field(index, reader, depth)` reads the value of
// each field present; returns the set of fields seen as bits.
template <class OnField>
Result<uint32_t, DecodeError> read_struct(Reader& r, Names fields, std::string_view what, size_t depth,
                                          OnField&& on_field) {
    // The depth budget counts nesting levels. Each struct spends one and passes depth - 1 to its
    // fields, so input nested deeper than max_depth fails here instead of recursing further.
    if (depth == 0) return err(depth_exceeded());
    // Bit i set means field i was read. With 1u << index this can track at most 32 fields, and
    // every field table in this file has 7 or fewer.
    uint32_t seen = 0;
    if (next_is_map(r)) {
        auto n = r.read_map_len();
        if (!n) return err(DecodeError::from(n.error()));
        for (uint32_t i = 0; i < *n; ++i) {
            // fields.size() stands for "no field": the index keeps that value for an unknown name
            // or for a key that is not a string.
            size_t index = fields.size();
            if (next_is(r, {msgpack::Marker::FixStr, msgpack::Marker::Str8, msgpack::Marker::Str16,
                            msgpack::Marker::Str32})) {
                VORN_TRY_LET(key, read_str_bytes(r));
                for (size_t f = 0; f < fields.size(); ++f)
                    if (fields[f] == key) index = f;
            } else {
                VORN_TRY(skip(r));  // a key that is not a string names no field
            }
            // Unknown keys are tolerated and their value is skipped whole. For a non-string key
            // this is the second skip, because the first one consumed the key itself.
            if (index == fields.size()) {
                VORN_TRY(skip(r));
                continue;
            }
            // A repeated known key is rejected rather than overwritten; for example
            // {"token":"a","token":"b"} fails on the second entry.
            if (seen & (1u << index))
                return err(DecodeError::deserialize("duplicate field `" + std::string(fields[index]) + "`"));
            seen |= 1u << index;
            VORN_TRY(on_field(index, r, depth - 1));
        }
        return seen;
    }
    if (next_is_array(r)) {
        auto n = r.read_array_len();
        if (!n) return err(DecodeError::from(n.error()));
        // The array form is positional, so element i is field i. Fewer elements than fields is
        // allowed and leaves the trailing fields unseen: a HelloRoom array of one element gives
        // only the token. More elements than fields is a length error.
        if (*n > fields.size())
            return err(DecodeError::deserialize("invalid length " + std::to_string(*n) + ", expected " +
                                                std::string(what) + " with " + std::to_string(fields.size()) +
                                                " elements"));
        for (uint32_t i = 0; i < *n; ++i) {
            seen |= 1u << i;
            VORN_TRY(on_field(i, r, depth - 1));
        }
        return seen;
    }
    // The next value is neither a map nor an array. If nothing can be peeked because the input
    // ended, the reader's own error is returned; otherwise this is a type error naming `what`.
    if (!r.peek_marker_byte()) return err(DecodeError::from(r.peek_marker_byte().error()));
    return err(DecodeError::deserialize("invalid type, expected " + std::string(what) + " as a map or an array"));
}

// An enumeration: a map of one entry, variant name -> body. Returns the variant's
// index; the reader then stands at the body.
Result<size_t, DecodeError> read_variant(Reader& r, Names variants, std::string_view what, size_t depth) {
    // Only the map header and the name are consumed here. The caller reads the body with depth -
    // 1, which cannot wrap below zero because depth 0 was rejected on this line.
    if (depth == 0) return err(depth_exceeded());
    if (!next_is_map(r)) {
        if (!r.peek_marker_byte()) return err(DecodeError::from(r.peek_marker_byte().error()));
        return err(DecodeError::deserialize("invalid type, expected " + std::string(what) + " as a map of one entry"));
    }
    auto n = r.read_map_len();
    if (!n) return err(DecodeError::from(n.error()));
    // Exactly one entry is allowed: an empty map, or a map holding two variants, is a length
    // error.
    if (*n != 1)
        return err(DecodeError::deserialize("invalid length " + std::to_string(*n) + ", expected " +
                                            std::string(what) + " as a map of one entry"));
    if (!next_is(r, {msgpack::Marker::FixStr, msgpack::Marker::Str8, msgpack::Marker::Str16, msgpack::Marker::Str32}))
        return err(DecodeError::deserialize("invalid type, expected the variant name of " + std::string(what) +
                                            " as a string"));
    VORN_TRY_LET(name, read_str_bytes(r));
    std::string expected;
    // The expected list is built while searching, so on a miss it names every variant. With Ok and
    // Rejected the message reads "one of `Ok`, `Rejected`"; with a single variant the "one of" is
    // dropped.
    for (size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == name) return i;
        expected += (i == 0 ? "`" : ", `") + std::string(variants[i]) + "`";
    }
    return err(DecodeError::deserialize("unknown variant " + quote_bytes(name) + ", expected " +
                                        (variants.size() == 1 ? expected : "one of " + expected)));
}

// A list: `each(reader, depth)` reads one element.
template <class Each>
Result<void, DecodeError> read_list(Reader& r, size_t depth, Each&& each) {
    // The marker is not checked first; read_array_len itself reports a value that is not an array.
    // Each element gets depth - 1, so a list of structs costs two levels.
    if (depth == 0) return err(depth_exceeded());
    auto n = r.read_array_len();
    if (!n) return err(DecodeError::from(n.error()));
    for (uint32_t i = 0; i < *n; ++i) VORN_TRY(each(r, depth - 1));
    return {};
}

// Element count to reserve for a list header read from untrusted input.
size_t reserve_for(const Reader& r) { return std::min<size_t>(r.remaining(), 64); }

// Delegates to the generic value reader on the unread rest of the input, which reports how many
// bytes it used. The reader is then advanced by that count, so the next field starts right after
// the value. Nesting limits come from the same depth budget.
Result<Value, DecodeError> read_generic(Reader& r, size_t depth) {
    size_t used = 0;
    VORN_TRY_LET(v, msgpack::read_value(r.rest(), used, depth));
    (void)r.skip_bytes(used);
    return v;
}

// Each element must be a valid UTF-8 string. No reserve is made, so memory grows only with
// elements actually read.
Result<std::vector<std::string>, DecodeError> read_string_list(Reader& r, size_t depth) {
    std::vector<std::string> out;
    VORN_TRY(read_list(r, depth, [&out](Reader& r, size_t) -> Result<void, DecodeError> {
        VORN_TRY_LET(s, read_string(r));
        out.push_back(std::move(s));
        return {};
    }));
    return out;
}

Result<std::vector<PeerId>, DecodeError> read_peer_ids(Reader& r, size_t depth) {
    std::vector<PeerId> out;
    VORN_TRY(read_list(r, depth, [&out](Reader& r, size_t) -> Result<void, DecodeError> {
        VORN_TRY_LET(p, read_int<PeerId>(r));
        out.push_back(p);
        return {};
    }));
    return out;
}

Result<std::vector<ChannelMaskEntry>, DecodeError> read_mask_entries(Reader& r, size_t depth) {
    std::vector<ChannelMaskEntry> out;
    // The reserve is capped by reserve_for, so a huge declared length cannot force an allocation
    // before any element is read; the vector grows normally past the cap.
    out.reserve(reserve_for(r));
    VORN_TRY(read_list(r, depth, [&out](Reader& r, size_t depth) -> Result<void, DecodeError> {
        // Each entry is itself an array, so it spends the depth this lambda received. The two
        // integers inside are leaves and need no depth.
        if (depth == 0) return err(depth_exceeded());
        auto n = r.read_array_len();
        if (!n) return err(DecodeError::from(n.error()));
        // Exactly two elements are allowed, peer id then mask, for example [7, 3]. A tuple of any
        // other length is a length error.
        if (*n != 2)
            return err(DecodeError::deserialize("invalid length " + std::to_string(*n) +
                                                ", expected a tuple of peer id and channel mask"));
        VORN_TRY_LET(peer, read_int<PeerId>(r));
        VORN_TRY_LET(mask, read_int<ChannelMask>(r));
        out.push_back({peer, mask});
        return {};
    }));
    return out;
}

// These names are both the map keys accepted and the positional order of the array form, and the
// JSON readers reuse them.
constexpr std::array<std::string_view, 1> kCoordinateFields{"bits"};
constexpr std::array<std::string_view, 4> kPositionFields{"x", "y", "z", "channel"};

Result<Coordinate, DecodeError> read_coordinate(Reader& r, size_t depth) {
    Coordinate bits = 0;
    VORN_TRY_LET(seen, read_struct(r, kCoordinateFields, "a coordinate", depth,
                                   [&bits](size_t, Reader& r, size_t) -> Result<void, DecodeError> {
                                       VORN_TRY_LET(v, read_int<Coordinate>(r));
                                       bits = v;
                                       return {};
                                   }));
    // The struct may legally be an empty map or an empty array; bits is then unseen and the
    // coordinate is rejected here.
    if (!(seen & 1)) return err(missing("bits"));
    return bits;
}

Result<Position, DecodeError> read_position(Reader& r, size_t depth) {
    Position p;
    VORN_TRY_LET(seen, read_struct(r, kPositionFields, "a position", depth,
                                   [&p](size_t i, Reader& r, size_t depth) -> Result<void, DecodeError> {
                                       // Field 3 is the channel: it is read as a 64-bit integer
                                       // and must pass Channel::from. Fields 0 to 2 are nested
                                       // coordinate structs, each costing one more depth level.
                                       if (i == 3) {
                                           VORN_TRY_LET(c, read_int<uint64_t>(r));
                                           auto channel = Channel::from(c);
                                           if (!channel) return err(DecodeError::deserialize("invalid channel"));
                                           p.channel = *channel;
                                           return {};
                                       }
                                       VORN_TRY_LET(c, read_coordinate(r, depth));
                                       (i == 0 ? p.x : i == 1 ? p.y : p.z) = c;
                                       return {};
                                   }));
    // All four fields are required. The first one missing in field order is reported, so a map
    // holding only x and channel reports `y`.
    for (size_t i = 0; i < kPositionFields.size(); ++i)
        if (!(seen & (1u << i))) return err(missing(kPositionFields[i]));
    return p;
}

Result<std::vector<Position>, DecodeError> read_positions(Reader& r, size_t depth) {
    std::vector<Position> out;
    VORN_TRY(read_list(r, depth, [&out](Reader& r, size_t depth) -> Result<void, DecodeError> {
        VORN_TRY_LET(p, read_position(r, depth));
        out.push_back(p);
        return {};
    }));
    return out;
}

// A MessagePack value as a JSON value: only what JSON can hold (string keys, valid
// UTF-8, no binary or extension data). Floats that JSON cannot hold become null.
Result<json, std::string> plain_json(const Value& v) {
    // Recurses through arrays and maps with no depth limit of its own. Its input comes from
    // read_generic, which already enforced the depth budget.
    return std::visit(
        [](const auto& x) -> Result<json, std::string> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, msgpack::Nil>) return json(nullptr);
            else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>)
                return json(x);
            else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                // Floats are widened to double by the msgpack helper. NaN and infinities have no
                // JSON form, so they become null rather than an error.
                const double d = std::is_same_v<T, float> ? msgpack::widen_float(static_cast<float>(x))
                                                          : static_cast<double>(x);
                if (!std::isfinite(d)) return json(nullptr);
                return json(d);
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (!is_valid_utf8(x)) return err(std::string("invalid UTF-8 in a string"));
                return json(x);
            } else if constexpr (std::is_same_v<T, msgpack::Bytes>) return err(std::string("invalid type: binary data"));
            else if constexpr (std::is_same_v<T, msgpack::Ext>) return err(std::string("invalid type: extension data"));
            else if constexpr (std::is_same_v<T, msgpack::Array>) {
                json a = json::array();
                for (const Value& item : x) {
                    VORN_TRY_LET(j, plain_json(item));
                    a.push_back(std::move(j));
                }
                return a;
            } else {
                json o = json::object();
                // Keys must be strings holding valid UTF-8. A key given twice keeps its last
                // value, because assignment replaces the earlier one.
                for (const auto& [key, val] : x) {
                    const std::string* k = key.as_str();
                    if (!k || !is_valid_utf8(*k)) return err(std::string("invalid type: map key is not a string"));
                    VORN_TRY_LET(j, plain_json(val));
                    o[*k] = std::move(j);
                }
                return o;
            }
        },
        v.storage());
}

Result<JsonMap, DecodeError> read_json_map(Reader& r, size_t depth, std::string_view field) {
    // The map spends one depth level, and each value gets depth - 1 for its generic read.
    if (depth == 0) return err(depth_exceeded());
    auto n = r.read_map_len();
    if (!n) return err(DecodeError::from(n.error()));
    JsonMap out;
    for (uint32_t i = 0; i < *n; ++i) {
        // Keys are checked by marker before they are read, so a non-string key produces an error
        // that names the field instead of a bare type error.
        if (!next_is(r, {msgpack::Marker::FixStr, msgpack::Marker::Str8, msgpack::Marker::Str16,
                         msgpack::Marker::Str32}))
            return err(DecodeError::deserialize("invalid type: map key is not a string in field `" +
                                                std::string(field) + "`"));
        VORN_TRY_LET(key, read_string(r));
        // Each value is read as a generic MessagePack value and then converted by plain_json;
        // conversion errors get the field name appended.
        VORN_TRY_LET(v, read_generic(r, depth - 1));
        auto j = plain_json(v);
        if (!j) return err(DecodeError::deserialize(j.error() + " in field `" + std::string(field) + "`"));
        out[std::move(key)] = std::move(j).value();  // a key given twice keeps its last value
    }
    return out;
}

// Runs one top-level reader on a fresh Reader over bytes and requires it to consume everything, so
// a valid message followed by extra bytes is rejected.
template <class T>
Result<T, DecodeError> read_whole(std::span<const uint8_t> bytes, size_t max_depth,
                                  Result<T, DecodeError> (*read)(Reader&, size_t)) {
    Reader r(bytes);
    VORN_TRY_LET(v, read(r, max_depth));
    if (!r.empty()) return err(DecodeError::deserialize("trailing bytes after the message"));
    return v;
}

// ===========================================================================
// MessagePack writing

Result<void, SerializationError> write_json_value(Writer& w, const json& j) {
    // The inverse of plain_json: each JSON type maps to one MessagePack type, and discarded values
    // become nil. Object members are written in the json object's iteration order.
    switch (j.type()) {
        case json::value_t::null:
        case json::value_t::discarded: return w.nil();
        case json::value_t::boolean: return w.boolean(j.get<bool>());
        case json::value_t::number_unsigned: return w.uint(j.get<uint64_t>());
        case json::value_t::number_integer: return w.sint(j.get<int64_t>());
        case json::value_t::number_float: return w.f64(j.get<double>());
        case json::value_t::string: return w.str(j.get_ref<const std::string&>());
        case json::value_t::binary: return w.bin(j.get_binary());
        case json::value_t::array:
            // The header must carry the exact element count before the elements themselves, so the
            // size is taken from the container.
            VORN_TRY(w.array_len(j.size()));
            for (const json& item : j) VORN_TRY(write_json_value(w, item));
            return {};
        case json::value_t::object:
            VORN_TRY(w.map_len(j.size()));
            for (auto it = j.begin(); it != j.end(); ++it) {
                VORN_TRY(w.str(it.key()));
                VORN_TRY(write_json_value(w, *it));
            }
            return {};
    }
    // Reached only for a type value outside every case above; writing nil keeps the output a
    // single complete value.
    return w.nil();
}

// Writes the map header with the entry count, then each key as a str followed by its value, in
// JsonMap's iteration order.
Result<void, SerializationError> write_json_map(Writer& w, const JsonMap& m) {
    VORN_TRY(w.map_len(m.size()));
    for (const auto& [k, v] : m) {
        VORN_TRY(w.str(k));
        VORN_TRY(write_json_value(w, v));
    }
    return {};
}

Result<void, SerializationError> write_strings(Writer& w, const std::vector<std::string>& v) {
    VORN_TRY(w.array_len(v.size()));
    for (const auto& s : v) VORN_TRY(w.str(s));
    return {};
}

// Each entry becomes a two-element array [peer_id, mask], the tuple shape that read_mask_entries
// requires.
Result<void, SerializationError> write_mask_entries(Writer& w, const std::vector<ChannelMaskEntry>& v) {
    VORN_TRY(w.array_len(v.size()));
    for (const auto& e : v) {
        VORN_TRY(w.array_len(2));
        VORN_TRY(w.uint(e.peer_id));
        VORN_TRY(w.uint(e.mask));
    }
    return {};
}

Result<void, SerializationError> write_position(Writer& w, const Position& p) {
    // Always the named map form with all four fields. Each coordinate is a nested one-field map
    // {"bits": value}, the shape read_position and read_coordinate accept.
    VORN_TRY(w.map_len(4));
    const std::pair<std::string_view, Coordinate> coords[] = {{"x", p.x}, {"y", p.y}, {"z", p.z}};
    for (const auto& [name, c] : coords) {
        VORN_TRY(w.str(name));
        VORN_TRY(w.map_len(1));
        VORN_TRY(w.str("bits"));
        VORN_TRY(w.sint(c));
    }
    VORN_TRY(w.str("channel"));
    return w.uint(p.channel.value());
}

Result<void, SerializationError> write_hello_room(Writer& w, const HelloRoom& h) {
    // The header count must equal the number of key/value pairs written below: the token always,
    // plus each present or non-empty field. For example, a token, a room_id and two positions give
    // 1 + 1 + 1 = 3. Empty collections are omitted rather than written empty, and reading treats
    // an absent field as empty, so a round trip keeps them equal.
    const size_t n = 1 + h.room_id.has_value() + !h.user_data.empty() + !h.parameters.empty() +
                     !h.channel_masks.empty() + !h.positions.empty() + !h.platform_identifiers.empty();
    VORN_TRY(w.map_len(n));
    VORN_TRY(w.str("token"));
    VORN_TRY(w.str(h.token));
    if (h.room_id) {
        VORN_TRY(w.str("room_id"));
        VORN_TRY(w.str(*h.room_id));
    }
    if (!h.user_data.empty()) {
        VORN_TRY(w.str("user_data"));
        VORN_TRY(h.user_data.write(w));
    }
    if (!h.parameters.empty()) {
        VORN_TRY(w.str("parameters"));
        VORN_TRY(write_json_map(w, h.parameters));
    }
    if (!h.channel_masks.empty()) {
        VORN_TRY(w.str("channel_masks"));
        VORN_TRY(write_mask_entries(w, h.channel_masks));
    }
    if (!h.positions.empty()) {
        VORN_TRY(w.str("positions"));
        VORN_TRY(w.array_len(h.positions.size()));
        for (const Position& p : h.positions) VORN_TRY(write_position(w, p));
    }
    if (!h.platform_identifiers.empty()) {
        VORN_TRY(w.str("platform_identifiers"));
        VORN_TRY(write_strings(w, h.platform_identifiers));
    }
    return {};
}

Result<void, SerializationError> write_hello_socket(Writer& w, const HelloSocket& h) {
    // All three fields are always written because read_hello_socket requires all three. The
    // address is written as its raw bits and read back through SocketAddress::from_bits.
    VORN_TRY(w.map_len(3));
    VORN_TRY(w.str("address"));
    VORN_TRY(w.uint(h.address.bits()));
    VORN_TRY(w.str("priority"));
    VORN_TRY(w.sint(h.priority));
    VORN_TRY(w.str("label"));
    return w.sint(h.label);
}

Result<void, SerializationError> write_peer_change(Writer& w, const PeerChange& c) {
    // Only engaged optionals are counted and written; a disengaged one is omitted, not written as
    // nil. With only tags set, the map has 1 entry.
    VORN_TRY(w.map_len(size_t{c.user_data.has_value()} + c.tags.has_value() + c.parameters.has_value()));
    if (c.user_data) {
        VORN_TRY(w.str("user_data"));
        VORN_TRY(c.user_data->write(w));
    }
    if (c.tags) {
        VORN_TRY(w.str("tags"));
        VORN_TRY(write_strings(w, *c.tags));
    }
    if (c.parameters) {
        VORN_TRY(w.str("parameters"));
        VORN_TRY(write_json_map(w, *c.parameters));
    }
    return {};
}

// Runs `body` on a writer over `out`; on failure `out` is left as it was.
template <class Body>
Result<void, SerializationError> write_to(std::vector<uint8_t>& out, Body&& body) {
    // out is appended to, not cleared. Its prior size is recorded so that a failed write truncates
    // back to it and never leaves a partial message after earlier content.
    const size_t before = out.size();
    msgpack::VecSink sink(out);
    Writer w(sink);
    auto r = body(w);
    if (!r) out.resize(before);
    return r;
}

// One-entry enumeration map: {name: body}.
template <class Body>
Result<void, SerializationError> write_variant(Writer& w, std::string_view name, Body&& body) {
    // The enum shape that read_variant expects: a one-entry map whose key is the variant name and
    // whose value is the body.
    VORN_TRY(w.map_len(1));
    VORN_TRY(w.str(name));
    return body(w);
}

// ===========================================================================
// Message readers

constexpr std::array<std::string_view, 7> kHelloRoomFields{
    "token", "room_id", "user_data", "parameters", "channel_masks", "positions", "platform_identifiers"};

// Indexes 0 to 6 follow kHelloRoomFields. Any field that is not given keeps the
// default-constructed value in h.
Result<HelloRoom, DecodeError> read_hello_room(Reader& r, size_t depth) {
    HelloRoom h;
    VORN_TRY_LET(seen, read_struct(r, kHelloRoomFields, "struct HelloRoom", depth,
                                   [&h](size_t i, Reader& r, size_t depth) -> Result<void, DecodeError> {
                                       switch (i) {
                                           case 0: { VORN_TRY_LET(t, read_string(r)); h.token = std::move(t); return {}; }
                                           case 1:
                                               // room_id alone accepts nil, which clears it; every
                                               // other field must hold a value of its own type.
                                               if (next_is_nil(r)) { (void)r.read_nil(); h.room_id.reset(); return {}; }
                                               else { VORN_TRY_LET(s, read_string(r)); h.room_id = std::move(s); return {}; }
                                           // UserData::read takes the depth budget itself and
                                           // passes it to the generic value reader.
                                           case 2: { VORN_TRY_LET(u, UserData::read(r, depth)); h.user_data = std::move(u); return {}; }
                                           case 3: { VORN_TRY_LET(m, read_json_map(r, depth, "parameters")); h.parameters = std::move(m); return {}; }
                                           case 4: { VORN_TRY_LET(m, read_mask_entries(r, depth)); h.channel_masks = std::move(m); return {}; }
                                           case 5: { VORN_TRY_LET(p, read_positions(r, depth)); h.positions = std::move(p); return {}; }
                                           default: { VORN_TRY_LET(s, read_string_list(r, depth)); h.platform_identifiers = std::move(s); return {}; }
                                       }
                                   }));
    // Only token is required, and a one-element array form satisfies this.
    if (!(seen & 1)) return err(missing("token"));
    return h;
}

constexpr std::array<std::string_view, 3> kHelloSocketFields{"address", "priority", "label"};

Result<HelloSocket, DecodeError> read_hello_socket(Reader& r, size_t depth) {
    HelloSocket h;
    VORN_TRY_LET(seen, read_struct(r, kHelloSocketFields, "struct HelloSocket", depth,
                                   [&h](size_t i, Reader& r, size_t) -> Result<void, DecodeError> {
                                       // Field 0 is the address, read as raw 64-bit bits. Fields 1
                                       // and 2 are signed 32-bit values that share one branch,
                                       // with the target chosen by index.
                                       if (i == 0) {
                                           VORN_TRY_LET(a, read_int<uint64_t>(r));
                                           h.address = SocketAddress::from_bits(a);
                                       } else {
                                           VORN_TRY_LET(v, read_int<int32_t>(r));
                                           (i == 1 ? h.priority : h.label) = v;
                                       }
                                       return {};
                                   }));
    // All three fields are required, and the first missing one is reported in field order.
    for (size_t i = 0; i < kHelloSocketFields.size(); ++i)
        if (!(seen & (1u << i))) return err(missing(kHelloSocketFields[i]));
    return h;
}

constexpr std::array<std::string_view, 3> kPeerChangeFields{"user_data", "tags", "parameters"};

Result<PeerChange, DecodeError> read_peer_change(Reader& r, size_t depth) {
    PeerChange c;
    VORN_TRY(read_struct(r, kPeerChangeFields, "struct PeerChange", depth,
                         [&c](size_t i, Reader& r, size_t depth) -> Result<void, DecodeError> {
                             // A nil value for any field clears it, which is the same as leaving
                             // the field out; a non-nil value must match the field's type.
                             if (next_is_nil(r)) {
                                 (void)r.read_nil();
                                 if (i == 0) c.user_data.reset();
                                 else if (i == 1) c.tags.reset();
                                 else c.parameters.reset();
                                 return {};
                             }
                             switch (i) {
                                 case 0: { VORN_TRY_LET(u, UserData::read(r, depth)); c.user_data = std::move(u); return {}; }
                                 case 1: { VORN_TRY_LET(t, read_string_list(r, depth)); c.tags = std::move(t); return {}; }
                                 default: { VORN_TRY_LET(m, read_json_map(r, depth, "parameters")); c.parameters = std::move(m); return {}; }
                             }
                         }));
    // seen is not checked because every field of PeerChange is optional, so an empty map is a
    // valid change.
    return c;
}

// read_variant returns a position in these tables, so the dispatch in read_call and the order of
// kCallVariants must stay in step.
constexpr std::array<std::string_view, 1> kRoomVariant{"Room"};
constexpr std::array<std::string_view, 1> kSocketVariant{"Socket"};
constexpr std::array<std::string_view, 2> kResponseVariants{"Ok", "Rejected"};
constexpr std::array<std::string_view, 4> kCallVariants{"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};
// With kNoFields, the Ok body may be any map, since all its entries are skipped as unknown, or an
// empty array; an array with any element is a length error.
constexpr std::array<std::string_view, 0> kNoFields{};
constexpr std::array<std::string_view, 1> kRejectedFields{"message"};
constexpr std::array<std::string_view, 1> kPingFields{"id"};
constexpr std::array<std::string_view, 2> kSetChannelMasksFields{"masks", "reset"};
constexpr std::array<std::string_view, 2> kSendMessageFields{"peer_ids", "message"};

Result<BidiHello, DecodeError> read_bidi_hello(Reader& r, size_t depth) {
    // The variant name must be Room. The struct body then gets depth - 1, which cannot wrap
    // because read_variant rejected depth 0.
    VORN_TRY(read_variant(r, kRoomVariant, "enum BidiHello", depth));
    VORN_TRY_LET(h, read_hello_room(r, depth - 1));
    return BidiHello{std::move(h)};
}

Result<BidiHelloResponse, DecodeError> read_bidi_hello_response(Reader& r, size_t depth) {
    VORN_TRY_LET(variant, read_variant(r, kResponseVariants, "enum BidiHelloResponse", depth));
    if (variant == 0) {
        VORN_TRY(read_struct(r, kNoFields, "struct Ok", depth - 1,
                             [](size_t, Reader&, size_t) -> Result<void, DecodeError> { return {}; }));
        return BidiHelloResponse{BidiHelloResponse::Ok{}};
    }
    BidiHelloResponse::Rejected rejected;
    VORN_TRY_LET(seen, read_struct(r, kRejectedFields, "struct Rejected", depth - 1,
                                   [&rejected](size_t, Reader& r, size_t) -> Result<void, DecodeError> {
                                       VORN_TRY_LET(m, read_string(r));
                                       rejected.message = std::move(m);
                                       return {};
                                   }));
    if (!(seen & 1)) return err(missing("message"));
    return BidiHelloResponse{std::move(rejected)};
}

Result<UniHello, DecodeError> read_uni_hello(Reader& r, size_t depth) {
    VORN_TRY(read_variant(r, kSocketVariant, "enum UniHello", depth));
    VORN_TRY_LET(h, read_hello_socket(r, depth - 1));
    return UniHello{h};
}

Result<Call, DecodeError> read_call(Reader& r, size_t depth) {
    VORN_TRY_LET(variant, read_variant(r, kCallVariants, "enum Call", depth));
    // Decremented once for the variant map, so every body below shares the same reduced budget.
    --depth;
    switch (variant) {
        case 0: {
            Call::Ping ping;
            VORN_TRY_LET(seen, read_struct(r, kPingFields, "struct variant Call::Ping", depth,
                                           [&ping](size_t, Reader& r, size_t) -> Result<void, DecodeError> {
                                               VORN_TRY_LET(id, read_int<uint64_t>(r));
                                               ping.id = id;
                                               return {};
                                           }));
            // Ping requires id, so an empty body is rejected.
            if (!(seen & 1)) return err(missing("id"));
            return Call{ping};
        }
        case 1: {
            VORN_TRY_LET(change, read_peer_change(r, depth));
            return Call{Call::ChangeSelf{std::move(change)}};
        }
        case 2: {
            Call::SetChannelMasks set;
            VORN_TRY_LET(seen, read_struct(r, kSetChannelMasksFields, "struct variant Call::SetChannelMasks", depth,
                                           [&set](size_t i, Reader& r, size_t depth) -> Result<void, DecodeError> {
                                               if (i == 0) {
                                                   VORN_TRY_LET(m, read_mask_entries(r, depth));
                                                   set.masks = std::move(m);
                                               } else {
                                                   VORN_TRY_LET(b, read_bool(r));
                                                   set.reset = b;
                                               }
                                               return {};
                                           }));
            // masks is required and reset is optional, so a body holding only masks leaves reset
            // at its default.
            if (!(seen & 1)) return err(missing("masks"));
            return Call{std::move(set)};
        }
        // Index 3, SendMessage. read_variant returns only indexes below kCallVariants.size(), so
        // default covers exactly this variant.
        default: {
            Call::SendMessage send;
            VORN_TRY_LET(seen, read_struct(r, kSendMessageFields, "struct variant Call::SendMessage", depth,
                                           [&send](size_t i, Reader& r, size_t depth) -> Result<void, DecodeError> {
                                               if (i == 0) {
                                                   VORN_TRY_LET(p, read_peer_ids(r, depth));
                                                   send.peer_ids = std::move(p);
                                               } else {
                                                   VORN_TRY_LET(u, UserData::read(r, depth));
                                                   send.message = std::move(u);
                                               }
                                               return {};
                                           }));
            // Bit 2 is field 1, message. peer_ids (bit 1) is optional and stays empty when absent.
            if (!(seen & 2)) return err(missing("message"));
            return Call{std::move(send)};
        }
    }
}

// ===========================================================================
// JSON reading

// The fields of a struct given in JSON: an object (by name; other keys are skipped) or
// an array (by position; missing trailing fields are absent).
class JsonFields {
public:
    // Mirrors read_struct for JSON: object members by name, array elements by position, and
    // anything else is a type error. The result keeps a pointer to j and the names span, so both
    // must outlive it.
    static Result<JsonFields, JsonError> open(const json& j, Names names, std::string_view what,
                                              std::string_view field) {
        if (j.is_object()) return JsonFields(&j, names);
        if (j.is_array()) {
            // An array longer than the field list is a length error. A shorter one is accepted,
            // and get returns null for the missing tail fields.
            if (j.size() > names.size())
                return err(JsonError{"invalid length " + std::to_string(j.size()) + ", expected " + std::string(what) +
                                     " with " + std::to_string(names.size()) + " elements" +
                                     (field.empty() ? "" : " in field `" + std::string(field) + "`")});
            return JsonFields(&j, names);
        }
        return err(json_invalid_type(j, what, field));
    }

    // The member for field `i`, or null when absent.
    const json* get(size_t i) const {
        // The array form returns element i when it exists. The object form looks the field name
        // up, so keys that name no field are never visited.
        if (j_->is_array()) return i < j_->size() ? &(*j_)[i] : nullptr;
        const auto it = j_->find(std::string(names_[i]));
        return it == j_->end() ? nullptr : &*it;
    }
    // As get, with a JSON null also counted as absent (optional fields).
    const json* get_optional(size_t i) const {
        const json* m = get(i);
        return m && !m->is_null() ? m : nullptr;
    }

private:
    JsonFields(const json* j, Names names) : j_(j), names_(names) {}
    const json* j_;
    Names names_;
};

template <class T>
Result<T, JsonError> json_uint(const json& j, std::string_view field, std::string_view expected) {
    // A value stored as unsigned is range-checked against T. A value stored as a signed integer
    // falls through to the out-of-range error, for example -1 for a PeerId. Non-integers such as
    // 1.5 or "7" are type errors.
    if (j.is_number_unsigned()) {
        const uint64_t u = j.get<uint64_t>();
        if (u <= std::numeric_limits<T>::max()) return static_cast<T>(u);
    } else if (!j.is_number_integer()) {
        return err(json_invalid_type(j, expected, field));
    }
    return err(JsonError{"integer out of range for " + std::string(expected) + " in field `" + std::string(field) + "`"});
}

Result<std::string, JsonError> json_string(const json& j, std::string_view field) {
    if (!j.is_string()) return err(json_invalid_type(j, "a string", field));
    return j.get<std::string>();
}

Result<bool, JsonError> json_bool(const json& j, std::string_view field) {
    if (!j.is_boolean()) return err(json_invalid_type(j, "a boolean", field));
    return j.get<bool>();
}

// Every element must be a string, and the first bad element stops the read with the same field
// name.
Result<std::vector<std::string>, JsonError> json_strings(const json& j, std::string_view field) {
    if (!j.is_array()) return err(json_invalid_type(j, "an array of strings", field));
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const json& item : j) {
        VORN_TRY_LET(s, json_string(item, field));
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<PeerId>, JsonError> json_peer_ids(const json& j, std::string_view field) {
    if (!j.is_array()) return err(json_invalid_type(j, "an array of peer ids", field));
    std::vector<PeerId> out;
    out.reserve(j.size());
    for (const json& item : j) {
        VORN_TRY_LET(p, json_uint<PeerId>(item, field, "a peer id (unsigned 32-bit integer)"));
        out.push_back(p);
    }
    return out;
}

Result<std::vector<ChannelMaskEntry>, JsonError> json_mask_entries(const json& j, std::string_view field) {
    // Each element must be a two-element array such as [7, 3]: a peer id that fits in 32 bits and
    // a mask that fits in 64 bits.
    if (!j.is_array()) return err(json_invalid_type(j, "an array of [peer id, channel mask] pairs", field));
    std::vector<ChannelMaskEntry> out;
    out.reserve(j.size());
    for (const json& item : j) {
        if (!item.is_array()) return err(json_invalid_type(item, "a [peer id, channel mask] pair", field));
        if (item.size() != 2)
            return err(JsonError{"invalid length " + std::to_string(item.size()) +
                                 ", expected a [peer id, channel mask] pair in field `" + std::string(field) + "`"});
        VORN_TRY_LET(peer, json_uint<PeerId>(item[0], field, "a peer id (unsigned 32-bit integer)"));
        VORN_TRY_LET(mask, json_uint<ChannelMask>(item[1], field, "a channel mask (unsigned 64-bit integer)"));
        out.push_back({peer, mask});
    }
    return out;
}

// Copies each member into JsonMap unchanged. The values stay JSON and have no type limits; only
// the outer value must be an object.
Result<JsonMap, JsonError> json_object_map(const json& j, std::string_view field) {
    if (!j.is_object()) return err(json_invalid_type(j, "an object", field));
    JsonMap out;
    for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), *it);
    return out;
}

// Accepts {"bits": n} or [n], like the MessagePack reader. Errors name the field as positions
// because coordinates only occur inside positions.
Result<Coordinate, JsonError> json_coordinate(const json& j) {
    VORN_TRY_LET(f, JsonFields::open(j, kCoordinateFields, "a coordinate", "positions"));
    const json* bits = f.get(0);
    if (!bits) return err(json_missing_field("bits"));
    if (bits->is_number_integer()) {  // unsigned numbers are integers too
        // The range check depends on how the value is stored: an unsigned value must be at most
        // INT32_MAX, and a signed one must lie within the int32 range. So 2147483648 is rejected
        // and -5 is accepted.
        if (bits->is_number_unsigned() ? bits->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                                       : bits->get<int64_t>() >= INT32_MIN && bits->get<int64_t>() <= INT32_MAX)
            return static_cast<Coordinate>(bits->get<int64_t>());
        return err(JsonError{"integer out of range for a coordinate in field `positions`"});
    }
    return err(json_invalid_type(*bits, "a signed 32-bit integer", "positions"));
}

Result<std::vector<Position>, JsonError> json_positions(const json& j, std::string_view field) {
    if (!j.is_array()) return err(json_invalid_type(j, "an array of positions", field));
    std::vector<Position> out;
    out.reserve(j.size());
    for (const json& item : j) {
        VORN_TRY_LET(f, JsonFields::open(item, kPositionFields, "a position", field));
        Position p;
        // Fields 0 to 2 must all be present and each must be a coordinate; the first missing one
        // is reported.
        for (size_t i = 0; i < 3; ++i) {
            const json* c = f.get(i);
            if (!c) return err(json_missing_field(kPositionFields[i]));
            VORN_TRY_LET(v, json_coordinate(*c));
            (i == 0 ? p.x : i == 1 ? p.y : p.z) = v;
        }
        const json* c = f.get(3);
        if (!c) return err(json_missing_field("channel"));
        // The channel must first fit in 8 bits and then pass Channel::from. For example, 300 is
        // out of range, while a value that fits a byte but that Channel::from refuses gives
        // "invalid channel".
        VORN_TRY_LET(channel_number, json_uint<uint8_t>(*c, field, "a channel (0 to 63)"));
        auto channel = Channel::from(channel_number);
        if (!channel) return err(JsonError{"invalid channel in field `" + std::string(field) + "`"});
        p.channel = *channel;
        out.push_back(p);
    }
    return out;
}

Result<PeerChange, JsonError> json_peer_change(const json& j) {
    VORN_TRY_LET(f, JsonFields::open(j, kPeerChangeFields, "struct PeerChange", "ChangeSelf"));
    PeerChange c;
    // Each field counts as absent when it is missing or null, which leaves its optional
    // disengaged, the same result nil gives in the MessagePack reader.
    if (const json* u = f.get_optional(0)) c.user_data = UserData::from_json(*u);
    if (const json* t = f.get_optional(1)) {
        VORN_TRY_LET(tags, json_strings(*t, "tags"));
        c.tags = std::move(tags);
    }
    if (const json* p = f.get_optional(2)) {
        VORN_TRY_LET(params, json_object_map(*p, "parameters"));
        c.parameters = std::move(params);
    }
    return c;
}

// ===========================================================================
// JSON writing

ordered_json ordered(const json& j) {
    // Rebuilds a json as ordered_json recursively. Keys are inserted in the source object's
    // iteration order, which ordered_json then keeps. Null and discarded both reach the default
    // and become null.
    switch (j.type()) {
        case json::value_t::array: {
            ordered_json a = ordered_json::array();
            for (const json& item : j) a.push_back(ordered(item));
            return a;
        }
        case json::value_t::object: {
            ordered_json o = ordered_json::object();
            for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = ordered(*it);
            return o;
        }
        case json::value_t::boolean: return j.get<bool>();
        case json::value_t::number_unsigned: return j.get<uint64_t>();
        case json::value_t::number_integer: return j.get<int64_t>();
        case json::value_t::number_float: return j.get<double>();
        case json::value_t::string: return j.get<std::string>();
        case json::value_t::binary: return ordered_json::binary(j.get_binary());
        default: return nullptr;
    }
}

ordered_json json_map_to_json(const JsonMap& m) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, v] : m) o[k] = ordered(v);
    return o;
}

// The inverse of json_mask_entries: each entry becomes [peer_id, mask].
ordered_json mask_entries_to_json(const std::vector<ChannelMaskEntry>& v) {
    ordered_json a = ordered_json::array();
    for (const auto& e : v) a.push_back(ordered_json::array({e.peer_id, e.mask}));
    return a;
}

ordered_json position_to_json(const Position& p) {
    ordered_json o = ordered_json::object();
    // Each coordinate becomes {"bits": value}, the shape json_coordinate reads back.
    o["x"] = {{"bits", p.x}};
    o["y"] = {{"bits", p.y}};
    o["z"] = {{"bits", p.z}};
    o["channel"] = p.channel.value();
    return o;
}

// Disengaged optionals are left out, so a change with nothing set becomes {}.
ordered_json peer_change_to_json(const PeerChange& c) {
    ordered_json o = ordered_json::object();
    if (c.user_data) o["user_data"] = c.user_data->to_json();
    if (c.tags) o["tags"] = *c.tags;
    if (c.parameters) o["parameters"] = json_map_to_json(*c.parameters);
    return o;
}

}  // namespace

// ===========================================================================
// UserData

Result<void, SerializationError> UserData::write(Writer& w) const {
    // Structured user data is written as its MessagePack value; otherwise the binary bytes are
    // written as one bin element.
    if (const auto* v = structured_value()) return msgpack::write_value(w, *v);
    return w.bin(*binary_bytes());
}

Result<UserData, DecodeError> UserData::read(Reader& r, size_t max_depth) {
    // A successful read always yields the structured form; the binary form is never produced here.
    auto v = read_generic(r, max_depth);
    if (!v) {
        // Input the value reader cannot take (too deep, for one) matches neither variant;
        // data that is cut off or invalid is reported as such.
        if (v.error().kind == DecodeError::Kind::Deserialize) return err(DecodeError::deserialize(std::string(kUserDataMismatch)));
        return err(std::move(v).error());
    }
    return structured(std::move(v).value());
}

ordered_json UserData::to_json() const {
    // Binary data becomes an array of byte numbers, so the bytes 01 ff give [1, 255].
    if (const auto* bytes = binary_bytes()) {
        ordered_json a = ordered_json::array();
        for (uint8_t b : *bytes) a.push_back(b);
        return a;
    }
    const msgpack::Value& v = *structured_value();
    // A structured value converts directly when JSON can hold it. Otherwise its MessagePack
    // encoding is emitted as a byte array, and the array stays empty if encoding fails.
    if (auto j = msgpack::to_json(v)) return std::move(j).value();
    ordered_json a = ordered_json::array();
    if (auto bytes = msgpack::encode_value(v))
        for (uint8_t b : *bytes) a.push_back(b);
    return a;
}

// ===========================================================================
// HelloRoom

Result<void, SerializationError> HelloRoom::write_msgpack(std::vector<uint8_t>& out) const {
    return write_to(out, [this](Writer& w) { return write_hello_room(w, *this); });
}

Result<HelloRoom, DecodeError> HelloRoom::read_msgpack(std::span<const uint8_t> bytes, size_t max_depth) {
    return read_whole<HelloRoom>(bytes, max_depth, read_hello_room);
}

Result<HelloRoom, JsonError> HelloRoom::from_json_text(std::string_view text) {
    // The text carries the token: syntax errors must not quote it.
    VORN_TRY_LET(j, parse_strict_json(text, StrictJsonOptions{.quote_input = false}));
    return from_json(j);
}

Result<HelloRoom, JsonError> HelloRoom::from_json(const json& j) {
    // The empty field name means that errors at the top level carry no "in field" suffix.
    VORN_TRY_LET(f, JsonFields::open(j, kHelloRoomFields, "struct HelloRoom", {}));
    HelloRoom h;
    const json* token = f.get(0);
    if (!token) return err(json_missing_field("token"));
    VORN_TRY_LET(t, json_string(*token, "token"));
    h.token = std::move(t);
    // room_id uses get_optional, so null means absent. The later fields use get, so a null there
    // is handed to their readers, and the typed ones reject it.
    if (const json* m = f.get_optional(1)) {
        VORN_TRY_LET(s, json_string(*m, "room_id"));
        h.room_id = std::move(s);
    }
    // user_data takes any JSON value, which UserData::from_json converts.
    if (const json* m = f.get(2)) h.user_data = UserData::from_json(*m);
    if (const json* m = f.get(3)) {
        VORN_TRY_LET(p, json_object_map(*m, "parameters"));
        h.parameters = std::move(p);
    }
    if (const json* m = f.get(4)) {
        VORN_TRY_LET(c, json_mask_entries(*m, "channel_masks"));
        h.channel_masks = std::move(c);
    }
    if (const json* m = f.get(5)) {
        VORN_TRY_LET(p, json_positions(*m, "positions"));
        h.positions = std::move(p);
    }
    if (const json* m = f.get(6)) {
        VORN_TRY_LET(s, json_strings(*m, "platform_identifiers"));
        h.platform_identifiers = std::move(s);
    }
    return h;
}

ordered_json HelloRoom::to_json(TokenInJson token_in_json) const {
    ordered_json o = ordered_json::object();
    // The token is replaced by kRedactedToken unless the caller passes TokenInJson::Included.
    o["token"] = token_in_json == TokenInJson::Included ? token : std::string(kRedactedToken);
    // Fields are omitted by the same rules write_hello_room uses: a missing room_id and every
    // empty collection are left out.
    if (room_id) o["room_id"] = *room_id;
    if (!user_data.empty()) o["user_data"] = user_data.to_json();
    if (!parameters.empty()) o["parameters"] = json_map_to_json(parameters);
    if (!channel_masks.empty()) o["channel_masks"] = mask_entries_to_json(channel_masks);
    if (!positions.empty()) {
        ordered_json a = ordered_json::array();
        for (const Position& p : positions) a.push_back(position_to_json(p));
        o["positions"] = std::move(a);
    }
    if (!platform_identifiers.empty()) o["platform_identifiers"] = platform_identifiers;
    return o;
}

// ===========================================================================
// Hellos and the response

Result<void, SerializationError> BidiHello::write_msgpack(std::vector<uint8_t>& out) const {
    // The wire shape is {"Room": the HelloRoom map}.
    return write_to(out, [this](Writer& w) {
        return write_variant(w, "Room", [this](Writer& w) { return write_hello_room(w, room); });
    });
}

Result<BidiHello, DecodeError> BidiHello::read_msgpack(std::span<const uint8_t> bytes, size_t max_depth) {
    return read_whole<BidiHello>(bytes, max_depth, read_bidi_hello);
}

Result<void, SerializationError> BidiHelloResponse::write_msgpack(std::vector<uint8_t>& out) const {
    return write_to(out, [this](Writer& w) -> Result<void, SerializationError> {
        // Ok is written as {"Ok": {}} and Rejected as {"Rejected": {"message": text}}; both are
        // shapes read_bidi_hello_response accepts.
        if (std::holds_alternative<Ok>(v)) return write_variant(w, "Ok", [](Writer& w) { return w.map_len(0); });
        return write_variant(w, "Rejected", [this](Writer& w) -> Result<void, SerializationError> {
            VORN_TRY(w.map_len(1));
            VORN_TRY(w.str("message"));
            return w.str(std::get<Rejected>(v).message);
        });
    });
}

Result<BidiHelloResponse, DecodeError> BidiHelloResponse::read_msgpack(std::span<const uint8_t> bytes,
                                                                      size_t max_depth) {
    return read_whole<BidiHelloResponse>(bytes, max_depth, read_bidi_hello_response);
}

Result<void, SerializationError> HelloSocket::write_msgpack(std::vector<uint8_t>& out) const {
    return write_to(out, [this](Writer& w) { return write_hello_socket(w, *this); });
}

Result<HelloSocket, DecodeError> HelloSocket::read_msgpack(std::span<const uint8_t> bytes, size_t max_depth) {
    return read_whole<HelloSocket>(bytes, max_depth, read_hello_socket);
}

Result<void, SerializationError> UniHello::write_msgpack(std::vector<uint8_t>& out) const {
    return write_to(out, [this](Writer& w) {
        return write_variant(w, "Socket", [this](Writer& w) { return write_hello_socket(w, socket); });
    });
}

Result<UniHello, DecodeError> UniHello::read_msgpack(std::span<const uint8_t> bytes, size_t max_depth) {
    return read_whole<UniHello>(bytes, max_depth, read_uni_hello);
}

// ===========================================================================
// Calls

Result<void, SerializationError> PeerChange::write_msgpack(std::vector<uint8_t>& out) const {
    return write_to(out, [this](Writer& w) { return write_peer_change(w, *this); });
}

Result<PeerChange, DecodeError> PeerChange::read_msgpack(std::span<const uint8_t> bytes, size_t max_depth) {
    return read_whole<PeerChange>(bytes, max_depth, read_peer_change);
}

// Relies on the alternatives of v being declared in the same order as kCallVariants, so index 0 is
// Ping and index 3 is SendMessage.
std::string_view Call::name() const noexcept { return kCallVariants[v.index()]; }

Result<void, SerializationError> Call::write_msgpack(std::vector<uint8_t>& out) const {
    return write_to(out, [this](Writer& w) {
        // The variant key comes from name(), so the written name always matches the alternative
        // held in v.
        return write_variant(w, name(), [this](Writer& w) -> Result<void, SerializationError> {
            return std::visit(
                [&w](const auto& body) -> Result<void, SerializationError> {
                    using T = std::decay_t<decltype(body)>;
                    if constexpr (std::is_same_v<T, Ping>) {
                        VORN_TRY(w.map_len(1));
                        VORN_TRY(w.str("id"));
                        return w.uint(body.id);
                    } else if constexpr (std::is_same_v<T, ChangeSelf>) {
                        return write_peer_change(w, body.change);
                    } else if constexpr (std::is_same_v<T, SetChannelMasks>) {
                        VORN_TRY(w.map_len(2));
                        VORN_TRY(w.str("masks"));
                        VORN_TRY(write_mask_entries(w, body.masks));
                        VORN_TRY(w.str("reset"));
                        return w.boolean(body.reset);
                    } else {
                        // peer_ids is always written, even when empty, because the map header
                        // fixes two entries.
                        VORN_TRY(w.map_len(2));
                        VORN_TRY(w.str("peer_ids"));
                        VORN_TRY(w.array_len(body.peer_ids.size()));
                        for (PeerId p : body.peer_ids) VORN_TRY(w.uint(p));
                        VORN_TRY(w.str("message"));
                        return body.message.write(w);
                    }
                },
                v);
        });
    });
}

Result<Call, DecodeError> Call::read_msgpack(std::span<const uint8_t> bytes, size_t max_depth) {
    return read_whole<Call>(bytes, max_depth, read_call);
}

// Unlike HelloRoom::from_json_text, this parse uses the default options.
Result<Call, JsonError> Call::from_json_text(std::string_view text) {
    VORN_TRY_LET(j, parse_strict_json(text));
    return from_json(j);
}

Result<Call, JsonError> Call::from_json(const json& j) {
    // A call is an object with exactly one key naming the variant, for example {"Ping":{"id":1}}.
    if (!j.is_object()) return err(json_invalid_type(j, "a call (an object with one key)"));
    if (j.size() != 1)
        return err(JsonError{"invalid length " + std::to_string(j.size()) + ", expected a call (an object with one key)"});
    const std::string& name = j.begin().key();
    const json& body = j.begin().value();
    if (name == "Ping") {
        VORN_TRY_LET(f, JsonFields::open(body, kPingFields, "struct variant Call::Ping", "Ping"));
        const json* id = f.get(0);
        if (!id) return err(json_missing_field("id"));
        VORN_TRY_LET(v, json_uint<uint64_t>(*id, "id", "an unsigned 64-bit integer"));
        return Call{Ping{v}};
    }
    if (name == "ChangeSelf") {
        VORN_TRY_LET(c, json_peer_change(body));
        return Call{ChangeSelf{std::move(c)}};
    }
    if (name == "SetChannelMasks") {
        VORN_TRY_LET(f, JsonFields::open(body, kSetChannelMasksFields, "struct variant Call::SetChannelMasks",
                                         "SetChannelMasks"));
        SetChannelMasks set;
        const json* masks = f.get(0);
        if (!masks) return err(json_missing_field("masks"));
        VORN_TRY_LET(m, json_mask_entries(*masks, "masks"));
        set.masks = std::move(m);
        // reset is optional, as in the MessagePack reader; when present it must be a JSON boolean.
        if (const json* reset = f.get(1)) {
            VORN_TRY_LET(b, json_bool(*reset, "reset"));
            set.reset = b;
        }
        return Call{std::move(set)};
    }
    if (name == "SendMessage") {
        VORN_TRY_LET(f, JsonFields::open(body, kSendMessageFields, "struct variant Call::SendMessage",
                                         "SendMessage"));
        SendMessage send;
        if (const json* peers = f.get(0)) {
            VORN_TRY_LET(p, json_peer_ids(*peers, "peer_ids"));
            send.peer_ids = std::move(p);
        }
        const json* message = f.get(1);
        if (!message) return err(json_missing_field("message"));
        send.message = UserData::from_json(*message);
        return Call{std::move(send)};
    }
    // Any name not matched above falls through to this error, which lists all four variants.
    return err(JsonError{"unknown variant " + quote_json_text(name) +
                         ", expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`"});
}

ordered_json Call::to_json() const {
    ordered_json body = std::visit(
        [](const auto& b) -> ordered_json {
            using T = std::decay_t<decltype(b)>;
            ordered_json o = ordered_json::object();
            if constexpr (std::is_same_v<T, Ping>) {
                o["id"] = b.id;
            } else if constexpr (std::is_same_v<T, ChangeSelf>) {
                // The ChangeSelf body is the peer-change object itself, which replaces the empty
                // object.
                o = peer_change_to_json(b.change);
            } else if constexpr (std::is_same_v<T, SetChannelMasks>) {
                o["masks"] = mask_entries_to_json(b.masks);
                o["reset"] = b.reset;
            } else {
                o["peer_ids"] = b.peer_ids;
                o["message"] = b.message.to_json();
            }
            return o;
        },
        v);
    ordered_json out = ordered_json::object();
    // The result is wrapped as {name: body}, the shape from_json reads.
    out[std::string(name())] = std::move(body);
    return out;
}

// ===========================================================================
// Events

std::optional<EventEntry> event_entry(msgpack::Value& event) noexcept {
    // Only the first map entry is examined: its key is the event name and its value must be a map.
    // A non-map, an empty map, a key that is not a valid UTF-8 string, or a body that is not a map
    // gives nullopt.
    msgpack::Map* map = event.as_map();
    if (!map || map->empty()) return std::nullopt;
    auto& [key, value] = map->front();
    const std::string* name = key.as_str();
    msgpack::Map* body = value.as_map();
    if (!name || !body || !is_valid_utf8(*name)) return std::nullopt;
    // body points into event's storage, so the returned entry must not outlive event.
    return EventEntry{*name, body};
}

std::optional<ConstEventEntry> event_entry(const msgpack::Value& event) noexcept {
    // Reuses the mutable overload, which only reads, so casting away const does not modify event.
    auto e = event_entry(const_cast<msgpack::Value&>(event));
    if (!e) return std::nullopt;
    return ConstEventEntry{e->name, e->body};
}

}  // namespace vorn
