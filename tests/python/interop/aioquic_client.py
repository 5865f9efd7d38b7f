"""A room client on aioquic: an independent WebTransport peer for our room server.

One run, every wait bounded:

1. QUIC connect (ALPN h3) with full certificate verification against a CA file and the
   server name "localhost"; wait for the server's HTTP/3 SETTINGS;
2. extended CONNECT (:protocol "webtransport", :path
   "/?api-version=v2&version=2.1.0&platform=test&uid=interop", origin "null");
3. on status 200: open a bidirectional WebTransport stream (the room stream), send the
   BidiHello {"Room": {"token": ...}}, read one BidiHelloResponse;
4. on {"Ok": ...}: send {"Ping": {"id": 42}} and read room-stream objects up to the
   first "Pong" (objects before it are kept as "events");
5. send a few media datagrams on the session (HTTP/3 datagrams: quarter stream id
   varint, then the payload) and count what comes back on the session.

The summary (a dict; JSON on stdout when run as a script):
  {"status": 200, "server_settings": {"0x33": 1, ...}, "hello": {"Ok": {}},
   "events": [...], "reply": {"Pong": {"id": 42}}, "uni_hellos": [...],
   "datagrams_sent": n, "datagrams_echoed": m, "datagrams_identical": k}

As a script:  python3 aioquic_client.py 127.0.0.1:PORT --ca CA.pem [--token T]
              [--datagrams N] [--authority A] [--server-name localhost]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
import time
from typing import Any

from aioquic.asyncio import QuicConnectionProtocol, connect
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import DatagramReceived, H3Event, HeadersReceived, WebTransportStreamDataReceived
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import stream_is_unidirectional
from aioquic.quic.events import ConnectionTerminated, QuicEvent, StreamDataReceived, StreamReset

if __package__ in (None, ""):
    import os

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from interop import wire
else:
    from . import wire

DEFAULT_PATH = "/?api-version=v2&version=2.1.0&platform=test&uid=interop"
DEFAULT_TOKEN = "interop-token"
PING_ID = 42


class InteropError(Exception):
    """The exchange could not be completed; the text says at which step."""


class _ObjectStream:
    """Decoded MessagePack objects of one incoming stream, in order; None marks its end."""

    def __init__(self) -> None:
        self.unpacker = wire.unpacker()
        self.objects: asyncio.Queue[Any] = asyncio.Queue()
        self.ended = False
        self.hello_taken = False  # uni streams: the first object was taken as the hello

    def feed(self, data: bytes, ended: bool) -> None:
        if self.ended:
            return
        self.unpacker.feed(data)
        try:
            for obj in self.unpacker:
                self.objects.put_nowait(obj)
        except ValueError as exc:
            self.objects.put_nowait(InteropError(f"undecodable MessagePack on stream: {exc}"))
            ended = True
        if ended:
            self.ended = True
            self.objects.put_nowait(None)

    async def next(self, timeout: float, what: str) -> Any:
        try:
            obj = await asyncio.wait_for(self.objects.get(), timeout)
        except asyncio.TimeoutError:
            raise InteropError(f"no {what} within {timeout} s") from None
        if obj is None:
            raise InteropError(f"stream ended before the {what}")
        if isinstance(obj, InteropError):
            raise obj
        return obj


class RoomClientProtocol(QuicConnectionProtocol):
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.h3 = H3Connection(self._quic, enable_webtransport=True)
        self.settings_received = asyncio.Event()
        self.terminated: ConnectionTerminated | None = None
        self._responses: dict[int, asyncio.Future[list[tuple[bytes, bytes]]]] = {}
        # Room streams we opened: aioquic's HTTP/3 layer does not route the peer's bytes
        # on locally opened WebTransport bidi streams, so they are taken off before it.
        self._room_streams: dict[int, _ObjectStream] = {}
        self._uni_streams: dict[int, _ObjectStream] = {}
        self.uni_hellos: list[Any] = []
        self.datagrams: asyncio.Queue[tuple[int, bytes]] = asyncio.Queue()

    def quic_event_received(self, event: QuicEvent) -> None:
        if isinstance(event, StreamDataReceived) and event.stream_id in self._room_streams:
            self._room_streams[event.stream_id].feed(event.data, event.end_stream)
            return
        if isinstance(event, StreamReset) and event.stream_id in self._room_streams:
            self._room_streams[event.stream_id].feed(b"", True)
            return
        if isinstance(event, ConnectionTerminated):
            self.terminated = event
            for future in self._responses.values():
                if not future.done():
                    future.set_exception(InteropError(_terminated_text(event)))
            for stream in self._room_streams.values():
                stream.feed(b"", True)
        for h3_event in self.h3.handle_event(event):
            self._h3_event_received(h3_event)
        if self.h3.received_settings is not None:
            self.settings_received.set()

    def _h3_event_received(self, event: H3Event) -> None:
        if isinstance(event, HeadersReceived):
            future = self._responses.get(event.stream_id)
            if future is not None and not future.done():
                future.set_result(event.headers)
        elif isinstance(event, DatagramReceived):
            self.datagrams.put_nowait((event.stream_id, event.data))
        elif isinstance(event, WebTransportStreamDataReceived) and stream_is_unidirectional(event.stream_id):
            # A stream the server opened: its first object is a UniHello.
            stream = self._uni_streams.setdefault(event.stream_id, _ObjectStream())
            stream.feed(event.data, event.stream_ended)
            if not stream.hello_taken and not stream.objects.empty():
                stream.hello_taken = True
                first = stream.objects.get_nowait()
                if first is not None and not isinstance(first, InteropError):
                    self.uni_hellos.append(first)

    def send_request(self, headers: list[tuple[bytes, bytes]]) -> tuple[int, asyncio.Future]:
        stream_id = self._quic.get_next_available_stream_id()
        future: asyncio.Future = asyncio.get_running_loop().create_future()
        self._responses[stream_id] = future
        self.h3.send_headers(stream_id, headers, end_stream=False)
        self.transmit()
        return stream_id, future

    def open_room_stream(self, session_id: int) -> tuple[int, _ObjectStream]:
        stream_id = self.h3.create_webtransport_stream(session_id)
        stream = self._room_streams[stream_id] = _ObjectStream()
        self.transmit()
        return stream_id, stream

    def send_stream(self, stream_id: int, data: bytes) -> None:
        self._quic.send_stream_data(stream_id, data)
        self.transmit()

    def send_datagram(self, session_id: int, payload: bytes) -> None:
        self.h3.send_datagram(session_id, payload)
        self.transmit()


def _terminated_text(event: ConnectionTerminated) -> str:
    return f"connection closed (error code {event.error_code:#x}: {event.reason_phrase!r})"


def _configuration(ca_file: str, server_name: str) -> QuicConfiguration:
    configuration = QuicConfiguration(
        is_client=True,
        alpn_protocols=H3_ALPN,
        max_datagram_frame_size=65536,
        server_name=server_name,
    )
    configuration.load_verify_locations(cafile=str(ca_file))
    return configuration


async def run(
    host: str,
    port: int,
    ca_file: str,
    *,
    server_name: str = "localhost",
    authority: str | None = None,
    path: str = DEFAULT_PATH,
    token: str = DEFAULT_TOKEN,
    datagrams: int = 3,
    step_timeout: float = 5.0,
    echo_timeout: float = 3.0,
) -> dict[str, Any]:
    """Runs the exchange against host:port and returns the summary; raises InteropError
    (or the TLS/QUIC error) when it cannot be completed."""
    if not 0 <= datagrams <= 64:
        raise ValueError("datagrams must be between 0 and 64")
    summary: dict[str, Any] = {
        "status": None, "server_settings": None, "hello": None, "events": [], "reply": None,
        "uni_hellos": [], "datagrams_sent": 0, "datagrams_echoed": 0, "datagrams_identical": 0,
    }
    configuration = _configuration(ca_file, server_name)
    protocols: list[RoomClientProtocol] = []

    def create_protocol(*args: Any, **kwargs: Any) -> RoomClientProtocol:
        protocols.append(RoomClientProtocol(*args, **kwargs))
        return protocols[-1]

    connecting = connect(host, port, configuration=configuration, create_protocol=create_protocol)
    try:
        client: RoomClientProtocol = await asyncio.wait_for(connecting.__aenter__(), step_timeout)
    except asyncio.TimeoutError:
        raise InteropError(f"QUIC handshake with {host}:{port} did not finish within {step_timeout} s") from None
    except ConnectionError:
        terminated = protocols[-1].terminated if protocols else None
        detail = _terminated_text(terminated) if terminated is not None else "no reason given"
        raise InteropError(f"QUIC handshake with {host}:{port} failed: {detail}") from None
    try:
        await _exchange(client, summary, authority or f"{host}:{port}", path, token, datagrams,
                        step_timeout, echo_timeout)
    finally:
        summary["uni_hellos"] = wire.to_json(client.uni_hellos)
        client.close()
        try:
            await asyncio.wait_for(connecting.__aexit__(None, None, None), step_timeout)
        except asyncio.TimeoutError:
            pass
    return summary


async def _exchange(
    client: RoomClientProtocol, summary: dict[str, Any], authority: str, path: str, token: str,
    datagrams: int, step_timeout: float, echo_timeout: float,
) -> None:
    try:
        await asyncio.wait_for(client.settings_received.wait(), step_timeout)
    except asyncio.TimeoutError:
        raise InteropError(f"no HTTP/3 SETTINGS from the server within {step_timeout} s") from None
    settings = client.h3.received_settings or {}
    summary["server_settings"] = {f"{k:#x}": v for k, v in sorted(settings.items())}

    session_id, response = client.send_request([
        (b":method", b"CONNECT"),
        (b":scheme", b"https"),
        (b":authority", authority.encode()),
        (b":path", path.encode()),
        (b":protocol", b"webtransport"),
        (b"origin", b"null"),
    ])
    try:
        headers = await asyncio.wait_for(response, step_timeout)
    except asyncio.TimeoutError:
        raise InteropError(f"no response to the CONNECT request within {step_timeout} s") from None
    status = dict(headers).get(b":status", b"").decode()
    summary["status"] = int(status) if status.isdigit() else status
    if status != "200":
        return

    room_stream_id, room = client.open_room_stream(session_id)
    client.send_stream(room_stream_id, wire.pack({"Room": {"token": token}}))
    hello = await room.next(step_timeout, "hello response")
    summary["hello"] = wire.to_json(hello)
    variant = wire.single_variant(hello)
    if variant is None or variant[0] != "Ok":
        return

    client.send_stream(room_stream_id, wire.pack({"Ping": {"id": PING_ID}}))
    while summary["reply"] is None:
        obj = await room.next(step_timeout, "answer to the ping")
        variant = wire.single_variant(obj)
        if variant is not None and variant[0] == "Pong":
            summary["reply"] = wire.to_json(obj)
        else:
            summary["events"].append(wire.to_json(obj))

    sent = [wire.media_probe(i) for i in range(datagrams)]
    for payload in sent:
        client.send_datagram(session_id, payload)
    summary["datagrams_sent"] = len(sent)
    pending = list(sent)
    deadline = time.monotonic() + echo_timeout
    while summary["datagrams_echoed"] < len(sent):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        try:
            stream_id, payload = await asyncio.wait_for(client.datagrams.get(), remaining)
        except asyncio.TimeoutError:
            break
        if stream_id != session_id:
            continue  # a datagram of another stream is not an echo of ours
        summary["datagrams_echoed"] += 1
        if payload in pending:
            pending.remove(payload)
            summary["datagrams_identical"] += 1


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="aioquic WebTransport room client for interop tests")
    parser.add_argument("address", help="HOST:PORT of the room server")
    parser.add_argument("--ca", required=True, help="CA certificate file the server's chain must verify against")
    parser.add_argument("--server-name", default="localhost", help="TLS server name to verify")
    parser.add_argument("--authority", default=None, help=":authority of the CONNECT (default: the address)")
    parser.add_argument("--path", default=DEFAULT_PATH)
    parser.add_argument("--token", default=DEFAULT_TOKEN)
    parser.add_argument("--datagrams", type=int, default=3)
    args = parser.parse_args(argv)
    host, _, port = args.address.rpartition(":")
    if not host or not port.isdigit():
        parser.error("address must be HOST:PORT")
    try:
        summary = asyncio.run(run(
            host.strip("[]"), int(port), args.ca, server_name=args.server_name,
            authority=args.authority, path=args.path, token=args.token, datagrams=args.datagrams,
        ))
    except Exception as exc:  # reported, not raised: the caller reads stderr and the code
        print(f"{type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    print(json.dumps(summary), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
