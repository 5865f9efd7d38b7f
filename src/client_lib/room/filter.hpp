// Room filters: the hook interface through which end-to-end encryption transforms
// user data and peer messages, the room-side checks of incoming events and outgoing
// calls (with the updates they make to the room's own state), packing of user data
// values, and the join authorization.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_lib/room/room.hpp"
#include "common/api.hpp"
#include "common/msgpack_value.hpp"
#include "common/result.hpp"

namespace vorn {

using Bytes = std::vector<uint8_t>;

// Hooks over user data and peer messages. Each receives bytes it may return unchanged
// (moved, not copied) or replace; nothing means refused. Shared between the room, its
// runner and the Python objects: implementations must be thread-safe, and must not call
// back into the room in a way that takes its hello lock (outgoing_user_data may run
// while it is held).
class RpcFilter {
public:
    virtual ~RpcFilter() = default;
    virtual std::optional<Bytes> outgoing_user_data(Bytes packed) = 0;
    virtual std::optional<Bytes> incoming_user_data(PeerId sender, Bytes data) = 0;
    virtual std::optional<Bytes> outgoing_message(Bytes packed) = 0;
    virtual std::optional<Bytes> incoming_message(PeerId sender, Bytes data) = 0;
};

// Passes everything unchanged.
class NoFilter : public RpcFilter {
public:
    std::optional<Bytes> outgoing_user_data(Bytes packed) override { return packed; }
    std::optional<Bytes> incoming_user_data(PeerId, Bytes data) override { return data; }
    std::optional<Bytes> outgoing_message(Bytes packed) override { return packed; }
    std::optional<Bytes> incoming_message(PeerId, Bytes data) override { return data; }
};

// Failure of packing a user value.
struct PackError {
    std::string text;  // "packing user value: " + the writer's text
    const std::string& to_string() const noexcept { return text; }
};

// Why an outgoing call was refused (the worker drops it with a warning).
struct FilterError {
    std::string text;
    const std::string& to_string() const noexcept { return text; }
};

// Binary stays as it is; Structured becomes Binary holding its MessagePack encoding.
Result<UserData, PackError> pack_value(const UserData& data);
// One MessagePack value using every byte (nesting limit 1024); otherwise (empty,
// invalid, trailing bytes) a binary value holding the bytes.
msgpack::Value unpack_value(std::span<const uint8_t> bytes);

// Applies outgoing_user_data to the packed own user data: Binary with the hook's bytes,
// or FilterRejectedUserData.
Result<UserData, RoomError> filter_user_data(RpcFilter& filter, const UserData& packed);

// An authorization text (a token, a JSON string, or a JSON hello object) as the join
// hello, with the user data packed. Malformed input is taken whole as the token; only
// packing can fail.
Result<HelloRoom, PackError> parse_authorization(std::string_view text);

// The filter logic of one worker: holds the room weakly.
class RoomFilter {
public:
    RoomFilter(std::shared_ptr<RpcFilter> filter, std::weak_ptr<Room> room)
        : filter_(std::move(filter)), room_(std::move(room)) {}

    // One decoded server event: the JSON text to deliver, or nothing when dropped.
    std::optional<std::string> filter_incoming(msgpack::Value event);
    // One call of the application: the call to send, or why it is dropped.
    Result<Call, FilterError> filter_outgoing(Call call);

private:
    std::shared_ptr<RpcFilter> filter_;
    std::weak_ptr<Room> room_;
};

}  // namespace vorn
