"""Rooms end to end: peers join a room on a real vorn-server (room server and token
gateway) through its local CA, see each other come and go, exchange messages and
user data, and hear each other's voice datagrams."""
import asyncio
import json
import os
import sys
import time
from pathlib import Path

import pytest

import vorn_voice as vv

REPO = Path(__file__).resolve().parents[2]
ROOM = "e2e-room"

sys.path.insert(0, str(REPO / "examples"))
from local_server import LocalServer  # noqa: E402


@pytest.fixture
def server(tmp_path):
    saved = os.environ.get("SSL_CERT_FILE")
    s = LocalServer(tmp_path / "state").start()
    yield s
    assert s.stop() == 0
    if saved is None:
        os.environ.pop("SSL_CERT_FILE", None)
    else:
        os.environ["SSL_CERT_FILE"] = saved


@pytest.fixture
async def pool():
    async with vv.VornConnectionPool() as p:
        yield p


async def next_event(stream, name, timeout=10):
    """The next event called `name`, skipping others."""
    async def find():
        async for event in stream:
            if name in event:
                return event[name]
    return await asyncio.wait_for(find(), timeout)


async def test_peers_see_each_other_and_talk(server, pool):
    a = pool.join_room(server.gateway, token=server.token("alice", ROOM), user_data={"name": "a", "age": 3})
    a_events = a.rpcs()
    a_id, room_id, customer = await asyncio.wait_for(a.joined(), 20)
    assert room_id == ROOM and a_id > 0
    assert a.own_peer_id == a_id and a.customer == customer and a.name == ROOM

    b = pool.join_room(server.gateway, token=server.token("bob", ROOM))
    b_events = b.rpcs()
    b_id, _, _ = await asyncio.wait_for(b.joined(), 20)
    assert b_id not in (0, a_id)

    # The newcomer learns about the peer already there, with its user data unpacked
    # (keys in ascending order); the peer already there learns about the newcomer.
    joined = await next_event(b_events, "PeerJoined")
    assert joined["peer_id"] == a_id
    assert list(joined["user_data"].items()) == [("age", 3), ("name", "a")]
    assert (await next_event(a_events, "PeerJoined"))["peer_id"] == b_id

    # Messages go to the listed peers.
    b.send_rpc({"SendMessage": {"peer_ids": [a_id], "message": {"text": "hi"}}})
    received = await next_event(a_events, "MessageReceived")
    assert received["sender_peer_id"] == b_id and received["message"] == {"text": "hi"}

    # Voice: A's datagrams (encoder made before A knew its id) reach B with A's id.
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=48000))
    import math
    tone = [0.3 * math.sin(2 * math.pi * 440 * i / 48000) for i in range(960)]
    for _ in range(5):
        encoder.push(tone)
        while (popped := encoder.pop()) is not None:
            a.send_datagram(popped[0])
    datagram = await asyncio.wait_for(b.datagrams().__anext__(), 10)
    assert datagram.peer_id == a_id
    assert datagram.room_ref == b.id
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig())
    assert decoder.push(datagram.data)
    assert a.stats is not None and a.stats.udp_tx_datagrams > 0

    # Leaving is seen by the other peer.
    a.close()
    assert (await next_event(b_events, "PeerLeft"))["peer_id"] == a_id
    closed = await next_event(a_events, "RoomStatusChanged")
    while closed["status"] != "closed":
        closed = await next_event(a_events, "RoomStatusChanged")
    assert closed["message"] == "room closed by user request"


async def test_refused_token_closes_the_room_with_the_reason(server, pool):
    bad = vv.VornTokenGenerator.generate()  # not the server's key
    now = int(time.time())
    token = bad.sign(json.dumps({"uid": "mallory", "rid": ROOM, "sub": "connect", "aud": "gateway",
                                 "nbf": now - 5, "exp": now + 600}))
    room = pool.join_room(server.gateway, token=token)
    events = room.rpcs()
    # The gateway's reason closes the room at once (a refusal on the first connect).
    with pytest.raises(vv.VornError, match="^failed to join room: unauthorized: token with unknown key id$"):
        await asyncio.wait_for(room.joined(), 30)
    status = await next_event(events, "RoomStatusChanged")
    while status["status"] != "closed":
        status = await next_event(events, "RoomStatusChanged")
    assert status["message"] == "unauthorized: token with unknown key id"


async def test_server_restart_reconnects(server, pool):
    room = pool.join_room(server.gateway, token=server.token("carol", ROOM))
    events = room.rpcs()
    first_id, _, _ = await asyncio.wait_for(room.joined(), 20)
    assert server.stop() == 0
    server.start()
    status = await next_event(events, "RoomStatusChanged", 20)
    while status["status"] != "joining":
        status = await next_event(events, "RoomStatusChanged", 20)
    assert status["message"]  # the reason the session ended
    await next_event(events, "Joined", 30)
    assert room.own_peer_id is not None


def tone_datagrams(count, channel=None):
    import math
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=48000))
    if channel is not None:  # speak on that channel only
        encoder.set_position(1.0, 0.0, 0.0, channel)
        encoder.clear_position(0)
    tone = [0.3 * math.sin(2 * math.pi * 440 * i / 48000) for i in range(960)]
    out = []
    while len(out) < count:
        encoder.push(tone)
        while (popped := encoder.pop()) is not None:
            out.append(popped[0])
    return out[:count]


async def test_channel_masks_decide_who_hears_whom(server, pool):
    rooms = {}
    for name in ("a", "b", "c"):
        rooms[name] = pool.join_room(server.gateway, token=server.token(name, ROOM))
        await asyncio.wait_for(rooms[name].joined(), 20)
    a, b, c = rooms["a"], rooms["b"], rooms["c"]
    # B hears nobody by default, but A on channel 0 (where the encoder speaks).
    b.set_channel_masks({0: 0, a.own_peer_id: 1})
    await asyncio.sleep(0.3)  # the masks reach the server before the voice does
    for d in tone_datagrams(10):
        a.send_datagram(d)
        c.send_datagram(d)
    heard = set()
    stream = b.datagrams()
    try:
        while True:
            heard.add((await asyncio.wait_for(stream.__anext__(), 1.0)).peer_id)
    except asyncio.TimeoutError:
        pass
    assert heard == {a.own_peer_id}
    # C set nothing: it hears A.
    assert (await asyncio.wait_for(c.datagrams().__anext__(), 5)).peer_id == a.own_peer_id

    # Positions name the channels: with channel 0 for everyone, B hears A speaking on
    # channel 0 but not C speaking on channel 1.
    b.set_channel_masks({0: 1})
    await asyncio.sleep(0.3)
    for da, dc in zip(tone_datagrams(10), tone_datagrams(10, channel=1)):
        a.send_datagram(da)
        c.send_datagram(dc)
    heard = set()
    try:
        while True:
            heard.add((await asyncio.wait_for(stream.__anext__(), 1.0)).peer_id)
    except asyncio.TimeoutError:
        pass
    assert heard == {a.own_peer_id}


async def test_five_peers_join_in_order(server, pool):
    first = pool.join_room(server.gateway, token=server.token("p0", ROOM))
    events = first.rpcs()
    await asyncio.wait_for(first.joined(), 20)
    others = []
    for i in range(1, 5):
        r = pool.join_room(server.gateway, token=server.token(f"p{i}", ROOM))
        others.append((await asyncio.wait_for(r.joined(), 20))[0])
    seen = [(await next_event(events, "PeerJoined"))["peer_id"] for _ in others]
    assert seen == others
    assert len(set(others + [first.own_peer_id])) == 5


async def test_expired_room_token_is_replaced_before_a_restart(tmp_path, pool):
    # Room tokens from the gateway live 6 s; the server sends a fresh one before that.
    saved = os.environ.get("SSL_CERT_FILE")
    server = LocalServer(tmp_path / "state", extra_args=["--room-token-lifetime", "6"]).start()
    try:
        room = pool.join_room(server.gateway, token=server.token("dave", ROOM))
        events = room.rpcs()
        await asyncio.wait_for(room.joined(), 20)
        await next_event(events, "NewReconnectToken", 10)
        await asyncio.sleep(7)  # the token the gateway gave has expired by now
        assert server.stop() == 0
        server.start()
        status = await next_event(events, "RoomStatusChanged", 20)
        while status["status"] != "joined":
            status = await next_event(events, "RoomStatusChanged", 30)
        await next_event(events, "Joined", 10)
    finally:
        server.stop()
        if saved is not None:
            os.environ["SSL_CERT_FILE"] = saved
