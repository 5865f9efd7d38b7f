"""Rooms end to end: peers join a room on a real vorn-server (room server and token
gateway) through its local CA, see each other come and go, exchange messages and
user data, and hear each other's voice datagrams."""
import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

import vorn_voice as vv

REPO = Path(__file__).resolve().parents[2]
ROOM = "e2e-room"


def server_program():
    for candidate in (os.environ.get("VORN_BIN_DIR") and Path(os.environ["VORN_BIN_DIR"]) / "vorn-server",
                      REPO / "build/py/bin/vorn-server", shutil.which("vorn-server")):
        if candidate and Path(candidate).is_file():
            return str(candidate)
    pytest.fail("vorn-server was not found; build the project first")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """vorn-server on loopback; restartable on the same ports and state."""

    def __init__(self, state_dir):
        self.state_dir = str(state_dir)
        self.room_port = free_port(socket.SOCK_DGRAM)
        self.gateway_port = free_port(socket.SOCK_STREAM)
        self.proc = None
        self.info = {}

    def start(self):
        self.proc = subprocess.Popen(
            [server_program(), "--listen", f"127.0.0.1:{self.room_port}",
             "--gateway-listen", f"127.0.0.1:{self.gateway_port}", "--state-dir", self.state_dir],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        patterns = {"gateway": r"gateway listening on (\S+)", "ca": r"SSL_CERT_FILE=(\S+)",
                    "key": r"access key file: (\S+)", "room": r"room server listening on (\S+)"}
        deadline = time.monotonic() + 30
        found = {}
        while len(found) < len(patterns):
            assert time.monotonic() < deadline and self.proc.poll() is None, self.proc.stderr.read()
            line = self.proc.stdout.readline()
            for key, pattern in patterns.items():
                if m := re.search(pattern, line):
                    found[key] = m.group(1)
        self.info = found
        os.environ["SSL_CERT_FILE"] = found["ca"]
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            assert self.proc.wait(10) == 0

    @property
    def gateway(self):
        return self.info["gateway"]

    def token(self, user, room=ROOM, ttl=600, aud="gateway"):
        key = Path(self.info["key"]).read_text().strip()
        now = int(time.time())
        claims = {"uid": user, "rid": room, "sub": "connect", "aud": aud, "nbf": now - 5, "exp": now + ttl}
        return vv.VornTokenGenerator.from_access_key(key).sign(json.dumps(claims))


@pytest.fixture
def server(tmp_path):
    saved = os.environ.get("SSL_CERT_FILE")
    s = Server(tmp_path / "state").start()
    yield s
    s.stop()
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
    a = pool.join_room(server.gateway, token=server.token("alice"), user_data={"name": "a", "age": 3})
    a_events = a.rpcs()
    a_id, room_id, customer = await asyncio.wait_for(a.joined(), 20)
    assert room_id == ROOM and a_id > 0
    assert a.own_peer_id == a_id and a.customer == customer and a.name == ROOM

    b = pool.join_room(server.gateway, token=server.token("bob"))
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
    with pytest.raises(vv.VornError, match="^failed to join room: "):
        await asyncio.wait_for(room.joined(), 30)


async def test_server_restart_reconnects(server, pool):
    room = pool.join_room(server.gateway, token=server.token("carol"))
    events = room.rpcs()
    first_id, _, _ = await asyncio.wait_for(room.joined(), 20)
    server.stop()
    server.start()
    status = await next_event(events, "RoomStatusChanged", 20)
    while status["status"] != "joining":
        status = await next_event(events, "RoomStatusChanged", 20)
    assert status["message"]  # the reason the session ended
    await next_event(events, "Joined", 30)
    assert room.own_peer_id is not None
