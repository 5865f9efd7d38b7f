"""Joining rooms from Python without a server: argument handling of join_room, the
room's state before it is joined, and closing it early. Rooms here point at a
port nobody listens on, so they stay in "joining" until closed."""
import asyncio
import platform

import pytest

import vorn_voice as vv

NOWHERE = "http://127.0.0.1:9"  # discard port: nothing answers


@pytest.fixture
def pool():
    p = vv.VornConnectionPool()
    yield p
    p.shutdown()


def hello(room):
    return room.dump()["hello"]


def test_gateway_without_scheme_gets_https(pool):
    assert pool.join_room("gateway.example.invalid", token="t").dump()["gateway"] == "https://gateway.example.invalid"
    assert pool.join_room("http://127.0.0.1:8080", token="t").dump()["gateway"] == "http://127.0.0.1:8080"


def test_authorization_dict_matches_separate_fields(pool):
    by_fields = pool.join_room(NOWHERE, token="tok", room_name="lobby")
    by_dict = pool.join_room(NOWHERE, authorization={"token": "tok", "room_id": "lobby"})
    assert hello(by_fields) == hello(by_dict)
    assert by_dict.name == "lobby"
    # With an authorization, the separate fields are ignored.
    both = pool.join_room(NOWHERE, token="other", room_name="elsewhere",
                          authorization={"token": "tok", "room_id": "lobby"})
    assert hello(both) == hello(by_dict)


def test_hello_carries_masks_and_platform_identifiers(pool):
    room = pool.join_room(NOWHERE, token="t", channel_masks={0: 2**64 - 1, 7: 3},
                          user_data={"name": "a"}, parameters={"mode": 1})
    h = hello(room)
    assert h["channel_masks"] == [[0, 2**64 - 1], [7, 3]]
    assert h["parameters"] == {"mode": 1}
    assert h["platform_identifiers"][-2:] == ["vorn-2.0.0", f"linux-{platform.machine()}"]
    assert h["token"] == "<redacted>"


@pytest.mark.parametrize("kwargs, error", [
    ({"channel_masks": {-1: 1}}, OverflowError),
    ({"channel_masks": {0: 2**64}}, OverflowError),
    ({"channel_masks": {"a": 1}}, TypeError),
    ({"user_data": object()}, TypeError),
    ({"parameters": {"x": float("nan")}}, ValueError),
])
def test_unconvertible_arguments_raise_the_conversion_error(pool, kwargs, error):
    with pytest.raises(error):
        pool.join_room(NOWHERE, token="t", **kwargs)


def test_errors_come_in_order(pool):
    with pytest.raises(TypeError, match="join_room\\(\\) needs either `token` or `authorization`"):
        pool.join_room("https://")  # missing token reported before the bad gateway
    with pytest.raises(vv.VornError, match="^invalid gateway URL: "):
        pool.join_room("https://", token="t")
    pool.shutdown()
    with pytest.raises(vv.VornError, match="^connection pool has been shut down$"):
        pool.join_room("https://")  # shut down reported before everything else
    assert pool.shutdown() is None


def test_fresh_room_dump(pool):
    room = pool.join_room(NOWHERE, token="secret")
    d = room.dump()
    assert list(d) == ["cipher", "gateway", "hello", "id", "is_closed", "join", "own_peer_id", "server_address"]
    assert d["cipher"] is False
    assert d["join"] == "pending"
    assert d["own_peer_id"] is None and d["server_address"] is None
    assert "secret" not in repr(d)
    assert room.own_peer_id is None and room.customer is None and room.stats is None
    assert isinstance(room.id, int) and room.id > 0


async def test_close_before_joined(pool):
    room = pool.join_room(NOWHERE, token="t")
    events = room.rpcs()
    first = await asyncio.wait_for(events.__anext__(), 5)
    assert first == {"RoomStatusChanged": {"message": "initial connect", "status": "joining"}}
    room.close()
    with pytest.raises(vv.VornError, match="^failed to join room: room closed by user request$"):
        await asyncio.wait_for(room.joined(), 10)

    async def closed_event():
        async for event in events:
            status = event.get("RoomStatusChanged")
            if status and status["status"] == "closed":
                return status
    assert await asyncio.wait_for(closed_event(), 10) == {"message": "room closed by user request",
                                                          "status": "closed"}


async def test_each_event_goes_to_one_stream(pool):
    room = pool.join_room(NOWHERE, token="t")
    a, b = room.rpcs(), room.rpcs()
    first = await asyncio.wait_for(a.__anext__(), 5)
    room.close()
    rest = []
    try:
        while True:
            rest.append(await asyncio.wait_for(b.__anext__(), 2))
    except asyncio.TimeoutError:
        pass
    # The first event went to `a` only; `b` saw the ones after it.
    assert first["RoomStatusChanged"]["message"] == "initial connect"
    assert all(e["RoomStatusChanged"]["message"] != "initial connect" for e in rest)
    assert rest and rest[-1]["RoomStatusChanged"]["status"] == "closed"


def test_argument_types(pool):
    room = pool.join_room(NOWHERE, token="t")
    with pytest.raises(TypeError):
        room.set_channel_masks([1])
    with pytest.raises(TypeError):
        room.send_datagram("not bytes")
    with pytest.raises(TypeError):
        room.send_rpc({"x": object()})
    assert room.send_datagram(b"\x00\x00\x00\x91\x90") is None  # not connected: dropped
    assert room.set_channel_masks({0: 3, 7: 0}) is None
