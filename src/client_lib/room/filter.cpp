/*
 * Converts room events and calls between the server's form and the application's, running user
 * data and peer messages through an RpcFilter. filter_incoming looks up the event's entry and
 * dispatches by name to a handler that edits the MessagePack body in place. A handler either
 * replaces user data or messages with the hook's output, unpacked back into a value, or records
 * the room id, own peer id and reconnect token in the room; the event is then rendered as JSON
 * text. filter_outgoing packs structured user values into MessagePack bytes, keeps the room's
 * hello in step with self changes and default channel masks, and passes bytes through the outgoing
 * hooks. The room is held weakly and locked per event.
 */
#include "client_lib/room/filter.hpp"

#include "common/log.hpp"
#include "common/strict_json.hpp"

namespace vorn {

namespace {

// A peer id is a MessagePack integer from 0 to 2^32 - 1.
std::optional<PeerId> read_peer_id(const msgpack::Map& body, std::string_view field) {
    const msgpack::Value* v = msgpack::find_field(body, field);
    if (!v) return std::nullopt;
    // A missing field, a value that is not an unsigned integer, or one above the bound all give
    // nothing; for example, 4294967296 is rejected rather than truncated to 0.
    auto n = v->as_u64();
    if (!n || *n > 0xffffffffu) return std::nullopt;
    return static_cast<PeerId>(*n);
}

struct HandlerError {
    std::string text;
};

Result<void, HandlerError> handle_joined(Room* room, msgpack::Map& body) {
    if (!room) return err(HandlerError{RoomError::abandoned().to_string()});
    const msgpack::Value* room_id = msgpack::find_field(body, "room_id");
    {
        // The braces end the LockedHello handle, releasing the hello mutex before set_own_peer_id.
        // A room id that is absent or not a string clears the stored one.
        auto hello = room->hello();
        if (room_id && room_id->as_str())
            hello->room_id = *room_id->as_str();
        else
            hello->room_id.reset();
    }
    // A missing or invalid own peer id stores 0, which own_peer_id reports as nothing.
    room->set_own_peer_id(read_peer_id(body, "own_peer_id").value_or(0));
    return {};
}

Result<void, HandlerError> handle_peer_joined(RpcFilter& filter, msgpack::Map& body) {
    auto peer = read_peer_id(body, "peer_id");
    if (!peer) return err(HandlerError{"invalid peer id"});
    msgpack::Value* field = msgpack::find_field(body, "user_data");
    Bytes bytes;
    // An absent or nil user_data hands empty bytes to the hook; any other non-binary type drops
    // the event.
    if (field) {
        if (auto* b = field->as_bin())
            bytes = std::move(*b);
        else if (!field->is_nil())
            return err(HandlerError{"user_data must be binary"});
    }
    auto result = filter.incoming_user_data(*peer, std::move(bytes));
    // A refused hook still delivers the event: an existing user_data becomes the unpacked form of
    // no bytes, an empty binary value, and an absent field stays absent.
    if (!result) {
        if (field) *field = unpack_value({});
        return {};
    }
    // When no user_data was sent but the hook produced bytes, a field is appended so the
    // application still sees them.
    if (field)
        *field = unpack_value(*result);
    else if (!result->empty())
        body.emplace_back(msgpack::Value::str("user_data"), unpack_value(*result));
    return {};
}

Result<void, HandlerError> handle_peer_changed(RpcFilter& filter, msgpack::Map& body) {
    auto peer = read_peer_id(body, "peer_id");
    if (!peer) return err(HandlerError{"invalid peer id"});
    msgpack::Value* field = msgpack::find_field(body, "user_data");
    // Unlike PeerJoined, a missing field leaves the event unchanged, a non-binary field reaches
    // the hook as empty bytes, and refusal drops the whole event.
    if (!field) return {};
    Bytes bytes;
    if (auto* b = field->as_bin()) bytes = std::move(*b);
    auto result = filter.incoming_user_data(*peer, std::move(bytes));
    if (!result) return err(HandlerError{"filter dropped user_data"});
    *field = unpack_value(*result);
    return {};
}

Result<void, HandlerError> handle_message_received(RpcFilter& filter, msgpack::Map& body) {
    auto sender = read_peer_id(body, "sender_peer_id");
    if (!sender) return err(HandlerError{"invalid peer id"});
    msgpack::Value* field = msgpack::find_field(body, "message");
    if (!field) return {};
    auto* b = field->as_bin();
    if (!b) return err(HandlerError{"message must be binary"});
    auto result = filter.incoming_message(*sender, std::move(*b));
    if (!result) return err(HandlerError{"filter dropped message"});
    *field = unpack_value(*result);
    return {};
}

Result<void, HandlerError> handle_new_reconnect_token(Room* room, msgpack::Map& body) {
    if (!room) return err(HandlerError{RoomError::abandoned().to_string()});
    const msgpack::Value* token = msgpack::find_field(body, "token");
    // Only a string token replaces the stored reconnect token; otherwise the old one stays.
    if (token && token->as_str()) room->hello()->token = *token->as_str();
    return {};
}

}  // namespace

Result<UserData, PackError> pack_value(const UserData& data) {
    const msgpack::Value* v = data.structured_value();
    // Data without a structured value is returned unchanged.
    if (!v) return data;
    auto bytes = msgpack::encode_value(*v);
    if (!bytes) return err(PackError{"packing user value: " + bytes.error().to_string()});
    return UserData::binary(std::move(*bytes));
}

msgpack::Value unpack_value(std::span<const uint8_t> bytes) {
    size_t consumed = 0;
    if (!bytes.empty()) {
        // The value must use every byte. Two concatenated encoded values leave consumed short of
        // the size and fall back to raw binary, and empty input becomes empty binary.
        auto v = msgpack::read_value(bytes, consumed, msgpack::kMaxNesting);
        if (v && consumed == bytes.size()) return std::move(*v);
    }
    return msgpack::Value::bin(Bytes(bytes.begin(), bytes.end()));
}

Result<UserData, RoomError> filter_user_data(RpcFilter& filter, const UserData& stored) {
    Bytes bytes;
    if (const auto* b = stored.binary_bytes()) {
        bytes = *b;
    } else {
        // Own user data is stored packed; a structured value is packed on the way.
        auto packed = pack_value(stored);
        // A packing failure and a hook refusal both map to FilterRejectedUserData.
        if (!packed) return err(RoomError::filter_rejected_user_data());
        bytes = *packed->binary_bytes();
    }
    auto result = filter.outgoing_user_data(std::move(bytes));
    if (!result) return err(RoomError::filter_rejected_user_data());
    return UserData::binary(std::move(*result));
}

Result<HelloRoom, PackError> parse_authorization(std::string_view text) {
    auto as_token = [&] {
        HelloRoom hello;
        hello.token = std::string(text);
        return hello;
    };
    // Text that is not JSON, JSON that is neither a string nor an object, and an object that does
    // not parse as a hello are each taken whole as the token. A JSON string gives its content, so
    // the text "abc" in quotes yields the token abc.
    auto json = parse_strict_json(text);
    if (!json) return as_token();
    if (json->is_string()) {
        HelloRoom hello;
        hello.token = json->get<std::string>();
        return hello;
    }
    if (!json->is_object()) return as_token();
    auto hello = HelloRoom::from_json(*json);
    if (!hello) return as_token();
    auto packed = pack_value(hello->user_data);
    if (!packed) return err(std::move(packed).error());
    hello->user_data = std::move(*packed);
    return std::move(*hello);
}

std::optional<std::string> RoomFilter::filter_incoming(msgpack::Value event) {
    auto entry = event_entry(event);
    if (!entry) return std::nullopt;
    const std::string_view name = entry->name;
    msgpack::Map& body = *entry->body;
    // Events with other names pass through unchanged because handled starts as success.
    Result<void, HandlerError> handled{};
    if (name == "Joined") {
        // The room is locked only for the handlers that need it; if it is gone they fail with the
        // abandoned text and the event is dropped.
        auto room = room_.lock();
        handled = handle_joined(room.get(), body);
    } else if (name == "PeerJoined") {
        handled = handle_peer_joined(*filter_, body);
    } else if (name == "PeerChanged") {
        handled = handle_peer_changed(*filter_, body);
    } else if (name == "MessageReceived") {
        handled = handle_message_received(*filter_, body);
    } else if (name == "NewReconnectToken") {
        auto room = room_.lock();
        handled = handle_new_reconnect_token(room.get(), body);
    }
    if (!handled) {
        VORN_DEBUG("dropped event because {}", handled.error().text);
        return std::nullopt;
    }
    // A failed JSON conversion also drops the event.
    auto text = msgpack::to_json_text(event);
    if (!text) return std::nullopt;
    return std::move(*text);
}

Result<Call, FilterError> RoomFilter::filter_outgoing(Call call) {
    if (auto* change = std::get_if<Call::ChangeSelf>(&call.v)) {
        if (!change->change.user_data) return call;
        auto room = room_.lock();
        if (!room) return err(FilterError{RoomError::abandoned().to_string()});
        auto packed = pack_value(*change->change.user_data);
        if (!packed) return err(FilterError{packed.error().to_string()});
        // The hello keeps the packed but unfiltered value, and only the hook's output goes into
        // the call. The temporary lock handle ends with this statement, so the hook below runs
        // without the hello mutex held.
        room->hello()->user_data = *packed;
        auto filtered = filter_user_data(*filter_, *packed);
        if (!filtered) return err(FilterError{filtered.error().to_string()});
        change->change.user_data = std::move(*filtered);
        return call;
    }
    if (auto* masks = std::get_if<Call::SetChannelMasks>(&call.v)) {
        auto room = room_.lock();
        if (!room) return err(FilterError{RoomError::abandoned().to_string()});
        auto hello = room->hello();
        // The masks are folded into the hello under its lock until return; the call itself is sent
        // unchanged.
        update_default_masks(hello->channel_masks, masks->masks, masks->reset);
        return call;
    }
    if (auto* send = std::get_if<Call::SendMessage>(&call.v)) {
        auto packed = pack_value(send->message);
        if (!packed) return err(FilterError{packed.error().to_string()});
        auto result = filter_->outgoing_message(*packed->binary_bytes());
        // A message refused by the hook drops the call rather than sending it unfiltered.
        if (!result) return err(FilterError{"filter refused message"});
        send->message = UserData::binary(std::move(*result));
        return call;
    }
    return call;  // Ping
}

}  // namespace vorn
