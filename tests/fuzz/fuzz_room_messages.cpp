// Room stream objects: the stream decoder and every message reader, with the
// properties that must hold for any input.
//
// Input layout: byte 0 picks the decoder's size limit and seeds the chunk sizes; the
// rest is the stream.
//   - The decoder cuts the stream into the same objects, and ends in the same state
//     (waiting for more, or the same error), whether the stream arrives whole or in
//     random chunks with calls in between.
//   - Every object it returns is walked by skip_object to exactly its length.
//   - Each object that reads as a generic value, a BidiHelloResponse, a UniHello, a
//     BidiHello or a Call writes back to bytes that read as an equal message and write
//     again to the same bytes; the JSON forms of what was read are valid JSON text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/api.hpp"
#include "common/msgpack_stream.hpp"
#include "common/msgpack_value.hpp"

using namespace vorn;
using Bytes = std::vector<uint8_t>;

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

struct Outcome {
    std::vector<Bytes> objects;
    std::optional<msgpack::DecodeError> error;
    size_t left = 0;  // bytes still buffered when the decoder asked for more
};

// Takes objects until the decoder wants more bytes or fails.
bool drain(msgpack::MsgPackBytesDecoder& d, Outcome& out) {
    for (;;) {
        auto r = d.next();
        if (!r) {
            out.error = r.error();
            return false;
        }
        if (!*r) return true;
        out.objects.push_back(std::move(**r));
    }
}

Outcome whole(std::span<const uint8_t> stream, size_t limit) {
    msgpack::MsgPackBytesDecoder d(limit);
    Outcome out;
    d.push(stream);
    if (drain(d, out)) out.left = d.buffered();
    return out;
}

Outcome in_chunks(std::span<const uint8_t> stream, size_t limit, uint32_t seed) {
    msgpack::MsgPackBytesDecoder d(limit);
    Outcome out;
    uint32_t x = seed * 2654435761u + 1;
    size_t at = 0;
    while (at < stream.size()) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const size_t n = std::min<size_t>(stream.size() - at, 1 + x % 9);
        d.push(stream.subspan(at, n));
        at += n;
        if ((x >> 8) % 3 != 0 && !drain(d, out)) return out;
    }
    if (drain(d, out)) out.left = d.buffered();
    return out;
}

void json_text_is_valid(const nlohmann::ordered_json& j) {
    try {
        const std::string text = j.dump();  // strict: throws on invalid UTF-8
        require(nlohmann::json::accept(text));
    } catch (...) {
        require(false);
    }
}

template <class M>
Bytes write(const M& m) {
    Bytes out;
    require(bool(m.write_msgpack(out)));
    return out;
}

// Read -> write -> read gives an equal message, and writing it again the same bytes.
template <class M>
std::optional<M> round_trip(const Bytes& object) {
    auto first = M::read_msgpack(object);
    if (!first) {
        require(!first.error().to_string().empty());
        return std::nullopt;
    }
    const Bytes bytes = write(*first);
    auto second = M::read_msgpack(bytes);
    require(bool(second));
    require(*second == *first);
    require(write(*second) == bytes);
    return std::move(first).value();
}

void check_object(const Bytes& object) {
    msgpack::ByteCursor cursor{object, 0};
    require(bool(msgpack::skip_object(cursor)) && cursor.position == object.size());

    if (auto v = msgpack::decode_value(object)) {
        auto bytes = msgpack::encode_value(*v);
        require(bool(bytes));
        auto again = msgpack::decode_value(*bytes);
        require(bool(again) && *again == *v);
        require(*msgpack::encode_value(*again) == *bytes);
        if (auto j = msgpack::to_json(*v)) json_text_is_valid(*j);
        if (auto event = event_entry(*v)) {
            // The entry is the first of the map, its name a string key and its body a map.
            const auto& [key, body] = v->as_map()->front();
            require(key.as_str() && *key.as_str() == event->name);
            require(event->body == body.as_map());
        }
    } else {
        require(!v.error().to_string().empty());
    }

    round_trip<BidiHelloResponse>(object);
    round_trip<UniHello>(object);
    if (auto hello = round_trip<BidiHello>(object)) {
        json_text_is_valid(hello->room.to_json(TokenInJson::Included));
        require(hello->room.to_json()["token"] == std::string(kRedactedToken));
    }
    if (auto call = round_trip<Call>(object)) json_text_is_valid(call->to_json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const std::span<const uint8_t> stream(data + 1, size - 1);
    // Small limits (down to 8 bytes) as often as the default, which no input here reaches.
    const size_t limit =
        (control & 0x80) ? 8 + (control & 0x7f) * 4 : msgpack::MsgPackBytesDecoder::kDefaultMaxObjectSize;

    const Outcome a = whole(stream, limit);
    const Outcome b = in_chunks(stream, limit, control);
    require(a.objects == b.objects);
    require(a.error == b.error);
    require(a.left == b.left);

    size_t total = 0;
    for (const Bytes& o : a.objects) {
        require(!o.empty() && o.size() <= limit);
        total += o.size();
        check_object(o);
    }
    if (!a.error) require(total + a.left == stream.size());
    return 0;
}
