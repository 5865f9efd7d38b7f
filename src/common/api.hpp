// Room protocol messages: the join hello and its answer, the client's calls, the
// hellos that open unidirectional streams, and the shared value types they are built
// from. Every message is one MessagePack object on a room stream (see
// msgpack_stream.hpp for cutting a stream into objects).
//
// MessagePack form, for every type here:
//   - a struct is a map keyed by field name, in declaration order; fields that a type
//     documents as left out are not written, and the map header counts what is written;
//   - an enumeration is a map with one entry, variant name -> body (a newtype variant's
//     body is its inner value, a struct variant's body a map as above);
//   - a tuple is an array; PeerId, ChannelMask and SocketAddress are plain integers;
//   - integers in their shortest form (unsigned forms for unsigned types, signed forms
//     below 0 for signed types), booleans C2/C3, strings as str and bytes as bin with
//     the shortest header.
// Readers accept a struct as such a map or as an array of its fields in declaration
// order (missing trailing fields take their defaults), skip map keys that name no field,
// and fail on a missing required field, on a field given twice and on more than
// kMaxNesting containers inside one another. Strings must be valid UTF-8. An optional
// field given as nil is absent.
//
// JSON forms use the same names (calls from Python, join authorizations, room dumps).
// JSON is read strictly: a key given twice anywhere in the text is an error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/codec.hpp"
#include "common/ids.hpp"
#include "common/msgpack_stream.hpp"
#include "common/msgpack_value.hpp"
#include "common/position.hpp"
#include "common/result.hpp"
#include "common/socket_address.hpp"
#include "common/strict_json.hpp"

namespace vorn {

using msgpack::DecodeError;
using msgpack::SerializationError;

// A map from string to JSON value (join parameters, peer parameters). Keys are kept
// in ascending order, which is also the order they are written in.
using JsonMap = std::map<std::string, nlohmann::json>;

// ---------------------------------------------------------------------------
// Value types

inline constexpr std::string_view kUserDataMismatch = "data did not match any variant of untagged enum UserData";

// A peer's user data: a structured MessagePack value, or raw bytes. The default is the
// empty user data, Binary with no bytes.
class UserData {
public:
    UserData() = default;
    static UserData structured(msgpack::Value v) { return UserData(Storage(std::in_place_index<0>, std::move(v))); }
    static UserData binary(std::vector<uint8_t> bytes) {
        return UserData(Storage(std::in_place_index<1>, std::move(bytes)));
    }

    bool is_structured() const noexcept { return v_.index() == 0; }
    bool is_binary() const noexcept { return v_.index() == 1; }
    const msgpack::Value* structured_value() const noexcept { return std::get_if<0>(&v_); }
    const std::vector<uint8_t>* binary_bytes() const noexcept { return std::get_if<1>(&v_); }
    // Binary without bytes.
    bool empty() const noexcept { return is_binary() && std::get<1>(v_).empty(); }

    // Structured as the value itself, Binary as a bin.
    Result<void, SerializationError> write(msgpack::Writer<msgpack::VecSink>& w) const;
    // Any MessagePack value reads as Structured (a bin too: the variants are tried in
    // the order Structured, Binary, and the first takes every value). A value that does
    // not read fails with kUserDataMismatch.
    static Result<UserData, DecodeError> read(msgpack::Reader& r, size_t max_depth = msgpack::kMaxNesting);

    // Any JSON value reads as Structured; JSON never yields Binary.
    static UserData from_json(const nlohmann::json& j) { return structured(msgpack::from_json(j)); }
    // Binary as an array of byte values; Structured as its JSON form (msgpack::to_json),
    // or, for a value JSON cannot express, as the array of its MessagePack bytes.
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const UserData&, const UserData&) = default;

private:
    using Storage = std::variant<msgpack::Value, std::vector<uint8_t>>;
    explicit UserData(Storage v) : v_(std::move(v)) {}
    Storage v_{std::in_place_index<1>};
};

// One entry of a channel-mask list: written as the array [peer id, mask]. Peer 0 is
// the default for all peers.
struct ChannelMaskEntry {
    PeerId peer_id = 0;
    ChannelMask mask = 0;
    friend bool operator==(const ChannelMaskEntry&, const ChannelMaskEntry&) = default;
};

// ---------------------------------------------------------------------------
// Join

// How a hello's token appears in its JSON form.
enum class TokenInJson { Redacted, Included };
inline constexpr std::string_view kRedactedToken = "<redacted>";

// The join request of a room.
//
//   field                  MessagePack                    JSON when reading
//   token                  always written                 required
//   room_id                left out when absent           optional (null: absent)
//   user_data              left out when empty            optional, any value (Structured)
//   parameters             left out when empty            optional, an object
//   channel_masks          left out when empty            optional, [[peer, mask], ...]
//   positions              left out when empty            optional, named positions
//   platform_identifiers   left out when empty            optional, strings
//
// The parameter "__internal" is reserved for connection options.
//
// The token is a secret: no error text of this type quotes it, and the JSON form
// redacts it unless asked otherwise.
struct HelloRoom {
    std::string token;
    std::optional<std::string> room_id;
    UserData user_data;
    JsonMap parameters;
    std::vector<ChannelMaskEntry> channel_masks;
    std::vector<Position> positions;
    std::vector<std::string> platform_identifiers;

    Result<void, SerializationError> write_msgpack(std::vector<uint8_t>& out) const;
    static Result<HelloRoom, DecodeError> read_msgpack(std::span<const uint8_t> bytes,
                                                       size_t max_depth = msgpack::kMaxNesting);

    // Reads the JSON object of an authorization. Unknown keys are skipped.
    static Result<HelloRoom, JsonError> from_json_text(std::string_view text);
    static Result<HelloRoom, JsonError> from_json(const nlohmann::json& j);
    // Fields left out as in MessagePack, user data per UserData::to_json, positions in
    // their named form.
    nlohmann::ordered_json to_json(TokenInJson token = TokenInJson::Redacted) const;

    friend bool operator==(const HelloRoom&, const HelloRoom&) = default;
};

// First object on a room's bidirectional stream, client to server. One variant, "Room".
struct BidiHello {
    HelloRoom room;

    Result<void, SerializationError> write_msgpack(std::vector<uint8_t>& out) const;
    static Result<BidiHello, DecodeError> read_msgpack(std::span<const uint8_t> bytes,
                                                       size_t max_depth = msgpack::kMaxNesting);
    friend bool operator==(const BidiHello&, const BidiHello&) = default;
};

// First object on a room's bidirectional stream, server to client.
struct BidiHelloResponse {
    // The join was accepted; events follow. Its body is an empty map (keys are skipped).
    struct Ok {
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    // The join was refused.
    struct Rejected {
        std::string message;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    std::variant<Ok, Rejected> v;

    Result<void, SerializationError> write_msgpack(std::vector<uint8_t>& out) const;
    static Result<BidiHelloResponse, DecodeError> read_msgpack(std::span<const uint8_t> bytes,
                                                               size_t max_depth = msgpack::kMaxNesting);
    friend bool operator==(const BidiHelloResponse&, const BidiHelloResponse&) = default;
};

// ---------------------------------------------------------------------------
// Unidirectional streams

// Opens a socket stream: always a map of the three fields.
struct HelloSocket {
    SocketAddress address;
    int32_t priority = 0;  // scheduling priority among the sender's sockets
    int32_t label = 0;     // application tag shown to the remote peer

    Result<void, SerializationError> write_msgpack(std::vector<uint8_t>& out) const;
    static Result<HelloSocket, DecodeError> read_msgpack(std::span<const uint8_t> bytes,
                                                         size_t max_depth = msgpack::kMaxNesting);
    friend bool operator==(const HelloSocket&, const HelloSocket&) = default;
};

// First object on a unidirectional stream. One variant, "Socket".
struct UniHello {
    HelloSocket socket;

    Result<void, SerializationError> write_msgpack(std::vector<uint8_t>& out) const;
    static Result<UniHello, DecodeError> read_msgpack(std::span<const uint8_t> bytes,
                                                      size_t max_depth = msgpack::kMaxNesting);
    friend bool operator==(const UniHello&, const UniHello&) = default;
};

// ---------------------------------------------------------------------------
// Calls

// A change of the own peer; every field is optional and left out when absent.
struct PeerChange {
    std::optional<UserData> user_data;
    std::optional<std::vector<std::string>> tags;
    std::optional<JsonMap> parameters;

    Result<void, SerializationError> write_msgpack(std::vector<uint8_t>& out) const;
    static Result<PeerChange, DecodeError> read_msgpack(std::span<const uint8_t> bytes,
                                                        size_t max_depth = msgpack::kMaxNesting);
    friend bool operator==(const PeerChange&, const PeerChange&) = default;
};

// A call of the client, on the bidirectional stream after the hello.
//
// JSON form (from Python): {"Ping": {"id": 7}}, {"ChangeSelf": {"user_data": ...,
// "tags": [...], "parameters": {...}}}, {"SetChannelMasks": {"masks": [[peer, mask],
// ...], "reset": true}}, {"SendMessage": {"peer_ids": [...], "message": ...}}.
// Required: "id", "masks", "message". "reset" defaults to false, "peer_ids" to the
// empty list; every ChangeSelf field is optional (null: absent) and other keys are
// skipped.
struct Call {
    struct Ping {
        uint64_t id = 0;
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct ChangeSelf {
        PeerChange change;
        friend bool operator==(const ChangeSelf&, const ChangeSelf&) = default;
    };
    struct SetChannelMasks {
        std::vector<ChannelMaskEntry> masks;
        bool reset = false;
        friend bool operator==(const SetChannelMasks&, const SetChannelMasks&) = default;
    };
    struct SendMessage {
        std::vector<PeerId> peer_ids;  // always written, also when empty
        UserData message;
        friend bool operator==(const SendMessage&, const SendMessage&) = default;
    };
    std::variant<Ping, ChangeSelf, SetChannelMasks, SendMessage> v;

    // "Ping", "ChangeSelf", "SetChannelMasks" or "SendMessage".
    std::string_view name() const noexcept;

    Result<void, SerializationError> write_msgpack(std::vector<uint8_t>& out) const;
    static Result<Call, DecodeError> read_msgpack(std::span<const uint8_t> bytes,
                                                  size_t max_depth = msgpack::kMaxNesting);

    static Result<Call, JsonError> from_json_text(std::string_view text);
    static Result<Call, JsonError> from_json(const nlohmann::json& j);
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const Call&, const Call&) = default;
};

// ---------------------------------------------------------------------------
// Server events

// An event is a map whose first entry maps the event name (a string) to the event body
// (a map); the client looks at the first entry only.
struct EventEntry {
    std::string_view name;
    msgpack::Map* body;
};
struct ConstEventEntry {
    std::string_view name;
    const msgpack::Map* body;
};

// The first entry of an event, when the value is a non-empty map whose first key is a
// valid UTF-8 string and whose first value is a map; nothing otherwise. The view points
// into `event`.
std::optional<EventEntry> event_entry(msgpack::Value& event) noexcept;
std::optional<ConstEventEntry> event_entry(const msgpack::Value& event) noexcept;

}  // namespace vorn
