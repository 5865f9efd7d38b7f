"""Writes the seed corpus of fuzz_room_messages into tests/fuzz/corpus/room_messages/.

Each seed is a control byte (see fuzz_room_messages.cpp) followed by a room stream:
hellos, responses, calls and server events as the room protocol writes them, a few in
their array forms, and streams with faults (the reserved marker, a cut-off object).
The MessagePack bytes are assembled by the small writer below.

    python3 tests/fuzz/make_room_messages_corpus.py
"""

from __future__ import annotations

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "room_messages")


class F32(float):
    pass


class Ext:
    def __init__(self, kind: int, data: bytes):
        self.kind = kind
        self.data = data


def header(n: int, fix: int, fix_max: int, m16: int, m32: int) -> bytes:
    if n <= fix_max:
        return bytes([fix | n])
    if n <= 0xFFFF:
        return bytes([m16]) + struct.pack(">H", n)
    return bytes([m32]) + struct.pack(">I", n)


def pack(v) -> bytes:
    if v is None:
        return b"\xc0"
    if v is True:
        return b"\xc3"
    if v is False:
        return b"\xc2"
    if isinstance(v, int):
        if 0 <= v <= 0x7F:
            return bytes([v])
        if -32 <= v < 0:
            return struct.pack(">b", v)
        if v >= 0:
            for marker, fmt, top in ((0xCC, ">B", 0xFF), (0xCD, ">H", 0xFFFF), (0xCE, ">I", 0xFFFFFFFF)):
                if v <= top:
                    return bytes([marker]) + struct.pack(fmt, v)
            return b"\xcf" + struct.pack(">Q", v)
        for marker, fmt, low in ((0xD0, ">b", -0x80), (0xD1, ">h", -0x8000), (0xD2, ">i", -0x80000000)):
            if v >= low:
                return bytes([marker]) + struct.pack(fmt, v)
        return b"\xd3" + struct.pack(">q", v)
    if isinstance(v, F32):
        return b"\xca" + struct.pack(">f", v)
    if isinstance(v, float):
        return b"\xcb" + struct.pack(">d", v)
    if isinstance(v, str):
        b = v.encode()
        if len(b) <= 31:
            return bytes([0xA0 | len(b)]) + b
        if len(b) <= 0xFF:
            return bytes([0xD9, len(b)]) + b
        return header(len(b), 0, -1, 0xDA, 0xDB) + b
    if isinstance(v, (bytes, bytearray)):
        n = len(v)
        if n <= 0xFF:
            return bytes([0xC4, n]) + bytes(v)
        return header(n, 0, -1, 0xC5, 0xC6) + bytes(v)
    if isinstance(v, Ext):
        fixed = {1: 0xD4, 2: 0xD5, 4: 0xD6, 8: 0xD7, 16: 0xD8}
        n = len(v.data)
        if n in fixed:
            head = bytes([fixed[n]])
        elif n <= 0xFF:
            head = bytes([0xC7, n])
        else:
            head = header(n, 0, -1, 0xC8, 0xC9)
        return head + struct.pack(">b", v.kind) + v.data
    if isinstance(v, (list, tuple)):
        return header(len(v), 0x90, 15, 0xDC, 0xDD) + b"".join(pack(x) for x in v)
    if isinstance(v, dict):
        return header(len(v), 0x80, 15, 0xDE, 0xDF) + b"".join(pack(k) + pack(x) for k, x in v.items())
    raise TypeError(type(v))


def position(channel: int, x: int, y: int, z: int) -> dict:
    return {"x": {"bits": x}, "y": {"bits": y}, "z": {"bits": z}, "channel": channel}


HELLO = {
    "token": "tk",
    "room_id": "lobby",
    "user_data": b"\x81\xa4name\xa1a",
    "parameters": {"__internal": {"insecure": True}, "n": [1, -1, 1.5, None]},
    "channel_masks": [[0, 3], [70000, 2**64 - 1]],
    "positions": [position(3, 16, -1, 300), position(63, 0, 0, 0)],
    "platform_identifiers": ["python", "linux"],
}

CALLS = [
    {"Ping": {"id": 7}},
    {"Ping": {"id": 2**64 - 1}},
    {"ChangeSelf": {}},
    {"ChangeSelf": {"user_data": {"n": 1}, "tags": ["a", "b"], "parameters": {"k": "v"}}},
    {"SetChannelMasks": {"masks": [[0, 2**64 - 1]], "reset": True}},
    {"SendMessage": {"peer_ids": [], "message": b""}},
    {"SendMessage": {"peer_ids": [5, 300], "message": {"text": "hi"}}},
]

EVENTS = [
    {"Joined": {"own_peer_id": 5, "room_id": "lobby", "customer": "c"}},
    {"PeerJoined": {"peer_id": 6, "user_data": b"\x81\xa1a\x01"}},
    {"PeerJoined": {"peer_id": 7, "user_data": None}},
    {"PeerChanged": {"peer_id": 6, "user_data": b"\x05"}},
    {"PeerLeft": {"peer_id": 7}},
    {"MessageReceived": {"sender_peer_id": 6, "message": b"\xa2hi"}},
    {"NewReconnectToken": {"token": "next"}},
    {"Custom": {"f": F32(0.1), "x": Ext(5, b"\xaa"), 1: [True, False], "s": "x" * 40}, "second": 1},
]


def seeds() -> dict[str, bytes]:
    ok = pack({"Ok": {}})
    out = {
        "response_ok": b"\x00" + ok,
        "response_rejected": b"\x00" + pack({"Rejected": {"message": "room is full"}}),
        "response_array_form": b"\x00" + pack({"Rejected": ["room is full"]}),
        "bidi_hello": b"\x00" + pack({"Room": HELLO}),
        "bidi_hello_array_form": b"\x00" + pack({"Room": ["tk", "lobby", None, {}, [[0, 1]]]}),
        "uni_hello_then_payload": b"\x00"
        + pack({"Socket": {"address": 34, "priority": -1, "label": 300}})
        + b"\x00\x05hello",
        "uni_hello_array_form": b"\x03" + pack({"Socket": [2**40 + 1, -33, -(2**31)]}),
        "calls": b"\x07" + b"".join(pack(c) for c in CALLS),
        "calls_array_form": b"\x01"
        + pack({"Ping": [9]})
        + pack({"SetChannelMasks": [[[1, 2]]]})
        + pack({"SendMessage": [[1], None]}),
        "event_stream": b"\x11" + ok + b"".join(pack(e) for e in EVENTS),
        "event_stream_small_limit": b"\x85" + ok + b"".join(pack(e) for e in EVENTS[:3]),
        "reserved_marker": b"\x00" + ok + b"\x92\x01\xc1",
        "cut_off": b"\x02" + ok + pack({"Ping": {"id": 1}})[:-1],
        "long_forms": b"\x00"
        + b"\xde\x00\x01\xd9\x02Ok\xdf\x00\x00\x00\x00"
        + b"\xc8\x00\x03\x01abc\xc9\x00\x00\x00\x03\x01abc",
    }
    return out


def main() -> None:
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(seeds())} seeds to {OUT}")


if __name__ == "__main__":
    main()
