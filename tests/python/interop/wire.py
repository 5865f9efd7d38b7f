"""Room protocol bits both interop peers need: MessagePack objects on streams, the
JSON view of decoded objects, and the media datagrams used as echo probes."""

from __future__ import annotations

from typing import Any

import msgpack


def pack(obj: Any) -> bytes:
    """One MessagePack object: str as str, bytes as bin, shortest integer forms."""
    return msgpack.packb(obj, use_bin_type=True)


def unpacker() -> msgpack.Unpacker:
    """A streaming reader: feed() stream bytes, iterate to get every complete object.

    Integer map keys are allowed (events may carry them); str stays str, bin becomes
    bytes."""
    return msgpack.Unpacker(raw=False, strict_map_key=False)


def to_json(obj: Any) -> Any:
    """A decoded object in JSON form: bytes become a list of byte values, as user data
    does in room dumps; map keys become strings; tuples become lists."""
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return list(bytes(obj))
    if isinstance(obj, dict):
        return {str(k): to_json(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [to_json(v) for v in obj]
    if isinstance(obj, msgpack.ExtType):
        return {"ext": obj.code, "data": list(obj.data)}
    return obj


def media_probe(index: int) -> bytes:
    """Payload (after the HTTP/3 datagram prefix) of a media-only datagram from the
    unstamped peer 0 with one position on channel `index` (0..63); every index gives
    different bytes, so an echo can be matched to what was sent."""
    if not 0 <= index <= 63:
        raise ValueError("channel out of range")
    # type 0 (media-only), peer id 0, one position: [channel]
    return bytes([0x00, 0x00, 0x91]) + (b"\x90" if index == 0 else bytes([0x91, index]))


def single_variant(obj: Any) -> tuple[str, Any] | None:
    """(name, body) of an enumeration value written as a one-entry map, else None."""
    if isinstance(obj, dict) and len(obj) == 1:
        ((name, body),) = obj.items()
        if isinstance(name, str):
            return name, body
    return None
