// Room filter: incoming event checks and the room state they update, outgoing calls
// with packing, hooks and stored masks, user-data packing, join authorizations.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client_lib/room/filter.hpp"
#include "client_lib/room/room.hpp"

using namespace vorn;
using msgpack::Value;

namespace {

// These are short builders for MessagePack values. event() wraps a body map under a single name
// key, the shape every incoming room event here takes.
Value s(std::string v) { return Value::str(std::move(v)); }
Value u(uint64_t v) { return Value::uint(v); }
Value bin(std::vector<uint8_t> v) { return Value::bin(std::move(v)); }
Value event(std::string name, msgpack::Map body) { return Value::map({{s(std::move(name)), Value::map(std::move(body))}}); }

// Records hook calls; refuses when told to.
class RecordingFilter : public RpcFilter {
public:
    // When true, every hook still records its input and then returns nullopt, the refusal signal.
    bool refuse = false;
    // Both incoming hooks append here with the sender's peer id, and both outgoing hooks append to
    // outgoing.
    std::vector<std::pair<PeerId, Bytes>> incoming;
    std::vector<Bytes> outgoing;
    // Only outgoing user data gets the 0xee marker. This lets tests tell the hook's result apart
    // from the packed value the room stores.
    std::optional<Bytes> outgoing_user_data(Bytes packed) override {
        outgoing.push_back(packed);
        if (refuse) return std::nullopt;
        packed.push_back(0xee);  // mark what went through
        return packed;
    }
    std::optional<Bytes> incoming_user_data(PeerId p, Bytes data) override {
        incoming.emplace_back(p, data);
        if (refuse) return std::nullopt;
        return data;
    }
    // Passes message bytes through unmarked, unlike outgoing_user_data.
    std::optional<Bytes> outgoing_message(Bytes packed) override {
        outgoing.push_back(packed);
        if (refuse) return std::nullopt;
        return packed;
    }
    std::optional<Bytes> incoming_message(PeerId p, Bytes data) override {
        incoming.emplace_back(p, data);
        if (refuse) return std::nullopt;
        return data;
    }
};

class RoomFilterTest : public ::testing::Test {
protected:
    // Builds an idle room with no pool (the braced {}), token t0 and room id "before". Tests can
    // then see incoming events overwrite the room id. The filter may be null.
    std::shared_ptr<Room> make_room(std::shared_ptr<RpcFilter> f) {
        Room::Options o;
        o.hello.token = "t0";
        o.hello.room_id = "before";
        o.filter = f;
        return Room::create_idle(io.get_executor(), {}, std::move(o));
    }
    asio::io_context io;
};

}  // namespace

TEST_F(RoomFilterTest, IncomingEventsWithNoFilter) {
    auto room = make_room(nullptr);
    // Wraps the filter the room reports and keeps the room as the target of state updates.
    RoomFilter f(room->filter(), room);
    struct Case {
        const char* what;
        Value in;
        std::optional<std::string> out;
    };
    // Each case gives the event and the expected compact JSON, or nullopt when the event is
    // dropped. Bytes holding exactly one complete value are replaced by that value, and other
    // bytes become an array of byte numbers. Nil or empty user data gives []. A string gives []
    // for PeerChanged but drops PeerJoined. Peer id 4294967296 (2^32) is out of range and drops
    // the event. An event must be a map whose first key is a string naming a map body, and
    // anything with no JSON form is dropped.
    const std::vector<Case> cases{
        {"PeerJoined user_data nil becomes []", event("PeerJoined", {{s("peer_id"), u(3)}, {s("user_data"), Value()}}),
         R"({"PeerJoined":{"peer_id":3,"user_data":[]}})"},
        {"PeerJoined without user_data stays without",
         event("PeerJoined", {{s("peer_id"), u(3)}}), R"({"PeerJoined":{"peer_id":3}})"},
        {"one map unpacks", event("PeerJoined", {{s("peer_id"), u(3)}, {s("user_data"), bin({0x81, 0xa1, 'a', 1})}}),
         R"({"PeerJoined":{"peer_id":3,"user_data":{"a":1}}})"},
        {"two values stay bytes", event("PeerChanged", {{s("peer_id"), u(3)}, {s("user_data"), bin({1, 2})}}),
         R"({"PeerChanged":{"peer_id":3,"user_data":[1,2]}})"},
        {"single value", event("PeerChanged", {{s("peer_id"), u(3)}, {s("user_data"), bin({5})}}),
         R"({"PeerChanged":{"peer_id":3,"user_data":5}})"},
        {"empty bytes", event("PeerChanged", {{s("peer_id"), u(3)}, {s("user_data"), bin({})}}),
         R"({"PeerChanged":{"peer_id":3,"user_data":[]}})"},
        {"PeerChanged string user_data gives []", event("PeerChanged", {{s("peer_id"), u(3)}, {s("user_data"), s("x")}}),
         R"({"PeerChanged":{"peer_id":3,"user_data":[]}})"},
        {"PeerJoined string user_data dropped", event("PeerJoined", {{s("peer_id"), u(3)}, {s("user_data"), s("x")}}),
         std::nullopt},
        {"invalid peer id dropped", event("PeerJoined", {{s("peer_id"), u(4294967296)}}), std::nullopt},
        {"missing peer id dropped", event("PeerChanged", {}), std::nullopt},
        {"message nil dropped",
         event("MessageReceived", {{s("sender_peer_id"), u(2)}, {s("message"), Value()}}), std::nullopt},
        {"message absent delivered", event("MessageReceived", {{s("sender_peer_id"), u(2)}}),
         R"({"MessageReceived":{"sender_peer_id":2}})"},
        {"message unpacks", event("MessageReceived", {{s("sender_peer_id"), u(2)}, {s("message"), bin({0xa2, 'h', 'i'})}}),
         R"({"MessageReceived":{"sender_peer_id":2,"message":"hi"}})"},
        {"PeerLeft unchanged", event("PeerLeft", {{s("peer_id"), u(9)}}), R"({"PeerLeft":{"peer_id":9}})"},
        {"unknown unchanged, other entries kept", Value::map({{s("Other"), Value::map({})}, {u(1), u(2)}}),
         R"({"Other":{},"1":2})"},
        {"body not a map", Value::map({{s("X"), u(5)}}), std::nullopt},
        {"not a map", Value::array({u(1)}), std::nullopt},
        {"integer first key", Value::map({{u(1), Value::map({})}}), std::nullopt},
        {"no JSON form", event("PeerLeft", {{Value::array({}), u(1)}}), std::nullopt},
    };
    // The streamed text names the failing case.
    for (const auto& c : cases) EXPECT_EQ(f.filter_incoming(c.in), c.out) << c.what;
}

TEST_F(RoomFilterTest, JoinedAndReconnectTokenUpdateTheRoom) {
    auto room = make_room(nullptr);
    RoomFilter f(room->filter(), room);
    // 2^32 doesn't fit a PeerId. The event still goes out with the number as sent, and room_id is
    // still taken, but the room's own peer id stays unset.
    auto out = f.filter_incoming(
        event("Joined", {{s("own_peer_id"), u(4294967296)}, {s("room_id"), s("r1")}, {s("customer"), s("c")}}));
    EXPECT_EQ(out, R"({"Joined":{"own_peer_id":4294967296,"room_id":"r1","customer":"c"}})");
    EXPECT_FALSE(room->own_peer_id());
    EXPECT_EQ(room->hello()->room_id, "r1");

    // A Joined without room_id sets the peer id and clears the stored room id, so r1 is gone.
    EXPECT_TRUE(f.filter_incoming(event("Joined", {{s("own_peer_id"), u(12)}})));
    EXPECT_EQ(room->own_peer_id(), PeerId{12});
    EXPECT_FALSE(room->hello()->room_id);

    EXPECT_TRUE(f.filter_incoming(event("NewReconnectToken", {{s("token"), s("t1")}})));
    EXPECT_EQ(room->hello()->token, "t1");
    // A non-string token leaves the stored token at t1, yet the event is still delivered.
    EXPECT_TRUE(f.filter_incoming(event("NewReconnectToken", {{s("token"), u(1)}})));
    EXPECT_EQ(room->hello()->token, "t1");

    // Without the room both are dropped.
    std::weak_ptr<Room> weak = room;
    // The filter reaches the room only through a weak pointer. Once the last owner is gone, these
    // state-updating events are dropped instead of delivered.
    RoomFilter orphan(std::make_shared<NoFilter>(), weak);
    room.reset();
    EXPECT_FALSE(orphan.filter_incoming(event("Joined", {{s("own_peer_id"), u(1)}})));
    EXPECT_FALSE(orphan.filter_incoming(event("NewReconnectToken", {{s("token"), s("t")}})));
}

TEST_F(RoomFilterTest, IncomingHooksAndTheirRefusals) {
    auto hooks = std::make_shared<RecordingFilter>();
    auto room = make_room(hooks);
    RoomFilter f(hooks, room);
    // With refuse set, each hook call is still recorded before it refuses.
    hooks->refuse = true;
    // PeerJoined is still delivered, its user data emptied; without it nothing changes.
    EXPECT_EQ(f.filter_incoming(event("PeerJoined", {{s("peer_id"), u(3)}, {s("user_data"), bin({0x05})}})),
              R"({"PeerJoined":{"peer_id":3,"user_data":[]}})");
    EXPECT_EQ(f.filter_incoming(event("PeerJoined", {{s("peer_id"), u(3)}})), R"({"PeerJoined":{"peer_id":3}})");
    // Refused PeerChanged and MessageReceived events are dropped whole, unlike PeerJoined.
    EXPECT_FALSE(f.filter_incoming(event("PeerChanged", {{s("peer_id"), u(3)}, {s("user_data"), bin({0x05})}})));
    EXPECT_FALSE(
        f.filter_incoming(event("MessageReceived", {{s("sender_peer_id"), u(4)}, {s("message"), bin({0x05})}})));
    // There are four hook calls. The PeerJoined without user_data still called the hook with empty
    // bytes (entry 1), and entry 2, from PeerChanged, is not checked here.
    ASSERT_EQ(hooks->incoming.size(), 4u);
    EXPECT_EQ(hooks->incoming[0], (std::pair<PeerId, Bytes>{3, {0x05}}));
    EXPECT_EQ(hooks->incoming[1], (std::pair<PeerId, Bytes>{3, {}}));
    EXPECT_EQ(hooks->incoming[3], (std::pair<PeerId, Bytes>{4, {0x05}}));

    // Accepted bytes for an absent field are appended when not empty.
    class Adds : public RecordingFilter {
    public:
        // Returns one byte whatever it gets. For a PeerJoined with no user_data the result is
        // added, and as a single value it shows as 7.
        std::optional<Bytes> incoming_user_data(PeerId, Bytes) override { return Bytes{0x07}; }
    };
    RoomFilter adds(std::make_shared<Adds>(), room);
    EXPECT_EQ(adds.filter_incoming(event("PeerJoined", {{s("peer_id"), u(3)}})),
              R"({"PeerJoined":{"peer_id":3,"user_data":7}})");
}

TEST_F(RoomFilterTest, OutgoingCalls) {
    auto hooks = std::make_shared<RecordingFilter>();
    auto room = make_room(hooks);
    RoomFilter f(hooks, room);

    // Ping has nothing to pack and comes back equal to the input.
    auto ping = f.filter_outgoing(Call{Call::Ping{4}});
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, (Call{Call::Ping{4}}));

    // ChangeSelf with user data: packed value stored, hook's result sent.
    auto change = Call::from_json_text(R"({"ChangeSelf":{"user_data":{"n":1},"tags":["a"]}})");
    ASSERT_TRUE(change);
    auto sent = f.filter_outgoing(*change);
    ASSERT_TRUE(sent) << sent.error().to_string();
    const Bytes packed{0x81, 0xa1, 'n', 0x01};
    // The room stores the packed value without the marker, while the call that goes out carries
    // the hook's result.
    EXPECT_EQ(room->hello()->user_data, UserData::binary(packed));
    const auto& c = std::get<Call::ChangeSelf>(sent->v).change;
    // The sent user data is the packed bytes with the hook's 0xee appended. Tags pass through
    // untouched.
    EXPECT_EQ(c.user_data, UserData::binary({0x81, 0xa1, 'n', 0x01, 0xee}));
    EXPECT_EQ(c.tags, (std::vector<std::string>{"a"}));

    // SetChannelMasks: sent unchanged, only the default stored.
    room->hello()->channel_masks = {{0, 3}};
    auto masks = Call::from_json_text(R"({"SetChannelMasks":{"masks":[[0,18446744073709551615],[5,1]]}})");
    ASSERT_TRUE(masks);
    auto m = f.filter_outgoing(*masks);
    ASSERT_TRUE(m);
    // The call goes out equal to its input, yet the stored list ends up empty rather than keeping
    // {0, 3}.
    EXPECT_EQ(*m, *masks);
    EXPECT_TRUE(room->hello()->channel_masks.empty());

    // SendMessage: payload packed and passed through the hook.
    auto msg = Call::from_json_text(R"({"SendMessage":{"peer_ids":[2],"message":"hi"}})");
    ASSERT_TRUE(msg);
    auto out = f.filter_outgoing(*msg);
    ASSERT_TRUE(out);
    // "hi" is packed to the same bytes the incoming case unpacks as "hi". outgoing_message adds no
    // marker.
    EXPECT_EQ(std::get<Call::SendMessage>(out->v).message, UserData::binary({0xa2, 'h', 'i'}));

    // Refusals drop the call with a reason.
    hooks->refuse = true;
    // The same ChangeSelf is now refused by outgoing_user_data, and the error states that reason.
    auto refused = f.filter_outgoing(*change);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "filter rejected user data");
    // SendMessage is refused through outgoing_message.
    EXPECT_FALSE(f.filter_outgoing(*msg));

    // Without the room, calls that update it are refused.
    RoomFilter orphan(hooks, std::weak_ptr<Room>());
    auto gone = orphan.filter_outgoing(*masks);
    ASSERT_FALSE(gone);
    // SetChannelMasks has to store masks in the room, so without one it fails with this error.
    EXPECT_EQ(gone.error().to_string(), "room has been abandoned");
}

TEST(RoomUserData, PackAndUnpack) {
    // Structured values are packed to MessagePack bytes, and binary data is returned unchanged.
    auto hi = pack_value(UserData::structured(Value::str("hi")));
    ASSERT_TRUE(hi);
    EXPECT_EQ(*hi, UserData::binary({0xa2, 'h', 'i'}));
    auto raw = pack_value(UserData::binary({1, 2}));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, UserData::binary({1, 2}));

    struct Case {
        Bytes in;
        Value out;
    };
    // unpack_value returns the decoded value only when the bytes hold exactly one complete value.
    // Trailing, empty, invalid or cut-off input comes back as the same bytes in a bin value.
    const std::vector<Case> cases{
        {{0x81, 0xa1, 'a', 1}, Value::map({{s("a"), u(1)}})},
        {{1, 2}, bin({1, 2})},  // trailing bytes
        {{5}, u(5)},
        {{}, bin({})},
        {{0xc1}, bin({0xc1})},  // invalid
        {{0x92, 1}, bin({0x92, 1})},  // cut off
    };
    for (const auto& c : cases) EXPECT_EQ(unpack_value(c.in), c.out);

    // Nesting beyond the limit stays bytes.
    Bytes deep(1030, 0x91);
    deep.push_back(0x01);
    EXPECT_EQ(unpack_value(deep), bin(deep));
}

TEST(RoomUserData, FilterUserDataUsesTheHookButNotItsStoredValue) {
    RecordingFilter hooks;
    const UserData stored = UserData::binary({0x05});
    // filter_user_data passes the stored value through outgoing_user_data and returns the hook's
    // result, marker included.
    auto r = filter_user_data(hooks, stored);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, UserData::binary({0x05, 0xee}));
    // The caller's value is unchanged after the call.
    EXPECT_EQ(stored, UserData::binary({0x05}));
    hooks.refuse = true;
    auto refused = filter_user_data(hooks, stored);
    ASSERT_FALSE(refused);
    // A refusal gives the filter_rejected_user_data error rather than an empty value.
    EXPECT_EQ(refused.error(), RoomError::filter_rejected_user_data());
}

TEST(RoomAuthorization, ParseAuthorization) {
    struct Case {
        const char* text;
        const char* token;
        Bytes user_data;
    };
    // Plain text and a JSON string both become the token, and so does a bare number. An object
    // with a token gives that token plus packed user_data. An object without a token, trailing
    // text after the object, or a duplicate key makes the whole input the token.
    const std::vector<Case> cases{
        {"abc", "abc", {}},
        {R"("abc")", "abc", {}},
        {R"({"token": "t", "user_data": {"a": 1}})", "t", {0x81, 0xa1, 'a', 1}},
        {R"({"room_id": "x"})", R"({"room_id": "x"})", {}},
        {"123", "123", {}},
        {R"({"token": "t"} x)", R"({"token": "t"} x)", {}},
        {R"({"token": "t", "token": "u"})", R"({"token": "t", "token": "u"})", {}},
    };
    for (const auto& c : cases) {
        auto h = parse_authorization(c.text);
        ASSERT_TRUE(h) << c.text;
        EXPECT_EQ(h->token, c.token) << c.text;
        EXPECT_EQ(h->user_data, UserData::binary(c.user_data)) << c.text;
    }
    // An object can also set room_id, channel masks given as two-number arrays, and platform
    // identifiers.
    auto full = parse_authorization(
        R"({"token":"t","room_id":"r","channel_masks":[[0,3],[4,1]],"platform_identifiers":["p"]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->room_id, "r");
    EXPECT_EQ(full->channel_masks, (std::vector<ChannelMaskEntry>{{0, 3}, {4, 1}}));
    EXPECT_EQ(full->platform_identifiers, std::vector<std::string>{"p"});
}
