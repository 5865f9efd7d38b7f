"""A small room server on aioquic: an independent WebTransport peer for our client.

What it does on a connection (ALPN h3, HTTP/3 datagrams and WebTransport enabled):

- an extended CONNECT with :protocol "webtransport" whose query has api-version=v2 is
  answered 200 and opens a session; any other api-version gets 501, any other request
  404;
- on a bidirectional WebTransport stream of a session (the room stream) it reads the
  MessagePack BidiHello and answers {"Ok": {}}, or {"Rejected": {"message": ...}} when
  the token is "reject-me"; after that every {"Ping": {"id": n}} is answered with
  {"Pong": {"id": n}};
- with `uni_hello`, after accepting a hello it opens one unidirectional WebTransport
  stream towards the client carrying the UniHello
  {"Socket": {"address": 1, "priority": 0, "label": 7}};
- every HTTP/3 datagram of a session is echoed back unchanged, with the same quarter
  stream id.

Everything it saw is kept in `Record` for the tests to inspect.

As a module:  `server = await start(cert_file=..., key_file=...)`, `server.port`,
`server.close()`; or `with serve_in_thread(...) as server:` from synchronous code.
As a script:  python3 aioquic_server.py --port 0 --cert C --key K [--uni-hello]
              prints "aioquic server listening on 127.0.0.1:PORT" and serves until
              SIGTERM or SIGINT.
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import contextlib
import dataclasses
import signal
import sys
import threading
import urllib.parse
from typing import Any, Iterator

from aioquic.asyncio import QuicConnectionProtocol, serve
from aioquic.asyncio.server import QuicServer
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import (
    DatagramReceived,
    DataReceived,
    H3Event,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import stream_is_unidirectional
from aioquic.quic.events import ConnectionTerminated, ProtocolNegotiated, QuicEvent

if __package__ in (None, ""):
    import os

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from interop import wire
else:
    from . import wire

REJECTED_TOKEN = "reject-me"
REJECT_MESSAGE = "the token was refused by the test server"
UNI_HELLO = {"Socket": {"address": 1, "priority": 0, "label": 7}}

H3_REQUEST_REJECTED = 0x10B
H3_MESSAGE_ERROR = 0x10E


@dataclasses.dataclass(frozen=True)
class ServerOptions:
    uni_hello: bool = False  # open one uni stream with UNI_HELLO after each accepted hello


@dataclasses.dataclass
class Record:
    """What the server saw, across all connections (appended to from the server's loop)."""

    requests: list[dict[str, str]] = dataclasses.field(default_factory=list)  # CONNECT headers
    hellos: list[Any] = dataclasses.field(default_factory=list)  # decoded BidiHellos
    calls: list[Any] = dataclasses.field(default_factory=list)  # decoded objects after a hello
    client_settings: list[dict[int, int]] = dataclasses.field(default_factory=list)
    datagrams_echoed: int = 0


class _RoomStream:
    """The server's side of one room stream."""

    def __init__(self, stream_id: int, session_id: int) -> None:
        self.stream_id = stream_id
        self.session_id = session_id
        self.unpacker = wire.unpacker()
        self.hello_answered = False
        self.accepted = False
        self.finished = False  # our send side has ended; later bytes are ignored


class RoomServerProtocol(QuicConnectionProtocol):
    def __init__(self, *args: Any, options: ServerOptions, record: Record, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._options = options
        self._record = record
        self._h3: H3Connection | None = None
        self._sessions: set[int] = set()  # CONNECT stream ids answered 200
        self._room_streams: dict[int, _RoomStream] = {}
        self._settings_recorded = False

    # -- QUIC and HTTP/3 events ------------------------------------------------------

    def quic_event_received(self, event: QuicEvent) -> None:
        if isinstance(event, ProtocolNegotiated) and event.alpn_protocol in H3_ALPN:
            self._h3 = H3Connection(self._quic, enable_webtransport=True)
        elif isinstance(event, ConnectionTerminated):
            self._sessions.clear()
            self._room_streams.clear()
        if self._h3 is None:
            return
        for h3_event in self._h3.handle_event(event):
            self._h3_event_received(h3_event)
        if not self._settings_recorded and self._h3.received_settings is not None:
            self._settings_recorded = True
            self._record.client_settings.append(dict(self._h3.received_settings))
        self.transmit()

    def _h3_event_received(self, event: H3Event) -> None:
        if isinstance(event, HeadersReceived):
            self._request_received(event)
        elif isinstance(event, DataReceived):
            # Bytes on a CONNECT stream are not expected; its end closes the session.
            if event.stream_ended:
                self._sessions.discard(event.stream_id)
        elif isinstance(event, WebTransportStreamDataReceived):
            self._webtransport_data_received(event)
        elif isinstance(event, DatagramReceived):
            if event.stream_id in self._sessions:
                assert self._h3 is not None
                self._h3.send_datagram(event.stream_id, event.data)
                self._record.datagrams_echoed += 1

    def _request_received(self, event: HeadersReceived) -> None:
        assert self._h3 is not None
        headers = {k.decode(errors="replace"): v.decode(errors="replace") for k, v in event.headers}
        if headers.get(":method") != "CONNECT" or headers.get(":protocol") != "webtransport":
            self._h3.send_headers(event.stream_id, [(b":status", b"404")], end_stream=True)
            return
        self._record.requests.append(headers)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(headers.get(":path", "")).query)
        if query.get("api-version") != ["v2"]:
            self._h3.send_headers(event.stream_id, [(b":status", b"501")], end_stream=True)
            return
        self._sessions.add(event.stream_id)
        self._h3.send_headers(event.stream_id, [(b":status", b"200")])

    def _webtransport_data_received(self, event: WebTransportStreamDataReceived) -> None:
        if event.session_id not in self._sessions:
            # A stream for a session this connection never opened (or one already gone).
            self._quic.stop_stream(event.stream_id, H3_REQUEST_REJECTED)
            if not stream_is_unidirectional(event.stream_id):
                self._quic.reset_stream(event.stream_id, H3_REQUEST_REJECTED)
            return
        if stream_is_unidirectional(event.stream_id):
            return  # socket streams from the client are not served here
        stream = self._room_streams.get(event.stream_id)
        if stream is None:
            stream = self._room_streams[event.stream_id] = _RoomStream(event.stream_id, event.session_id)
        if stream.finished:
            return
        stream.unpacker.feed(event.data)
        try:
            for obj in stream.unpacker:
                self._room_object_received(stream, obj)
                if stream.finished:
                    return
        except ValueError:  # msgpack's decode errors derive from ValueError
            stream.finished = True
            self._quic.stop_stream(stream.stream_id, H3_MESSAGE_ERROR)
            self._quic.reset_stream(stream.stream_id, H3_MESSAGE_ERROR)
            return
        if event.stream_ended:
            self._send_object(stream, None, end=True)

    def _room_object_received(self, stream: _RoomStream, obj: Any) -> None:
        if not stream.hello_answered:
            stream.hello_answered = True
            self._record.hellos.append(obj)
            token = _hello_token(obj)
            if token is None:
                self._send_object(stream, {"Rejected": {"message": "malformed hello"}}, end=True)
            elif token == REJECTED_TOKEN:
                self._send_object(stream, {"Rejected": {"message": REJECT_MESSAGE}}, end=True)
            else:
                stream.accepted = True
                self._send_object(stream, {"Ok": {}})
                if self._options.uni_hello:
                    self._open_uni_hello(stream.session_id)
            return
        if not stream.accepted:
            return
        self._record.calls.append(obj)
        variant = wire.single_variant(obj)
        if variant is not None and variant[0] == "Ping" and isinstance(variant[1], dict):
            self._send_object(stream, {"Pong": {"id": variant[1].get("id")}})

    def _send_object(self, stream: _RoomStream, obj: Any, *, end: bool = False) -> None:
        """Writes one object (None: nothing) on the room stream; `end` finishes it."""
        data = b"" if obj is None else wire.pack(obj)
        self._quic.send_stream_data(stream.stream_id, data, end_stream=end)
        stream.finished = end

    def _open_uni_hello(self, session_id: int) -> None:
        assert self._h3 is not None
        stream_id = self._h3.create_webtransport_stream(session_id, is_unidirectional=True)
        self._quic.send_stream_data(stream_id, wire.pack(UNI_HELLO))


def _hello_token(obj: Any) -> str | None:
    """The token of a BidiHello {"Room": HelloRoom}; the HelloRoom may be a map or the
    array of its fields."""
    variant = wire.single_variant(obj)
    if variant is None or variant[0] != "Room":
        return None
    body = variant[1]
    if isinstance(body, dict):
        token = body.get("token")
    elif isinstance(body, (list, tuple)) and body:
        token = body[0]
    else:
        return None
    return token if isinstance(token, str) else None


# -- starting and stopping ---------------------------------------------------------------


class RunningServer:
    """A started server: its bound `port`, what it saw (`record`), and `close()`."""

    def __init__(self, quic_server: QuicServer, host: str, record: Record) -> None:
        self._quic_server = quic_server
        self.host = host
        self.port: int = quic_server._transport.get_extra_info("sockname")[1]
        self.record = record

    def close(self) -> None:
        self._quic_server.close()


async def start(
    *,
    cert_file: str,
    key_file: str,
    host: str = "127.0.0.1",
    port: int = 0,
    uni_hello: bool = False,
) -> RunningServer:
    """Starts serving on the running loop; port 0 picks a free port (see `.port`)."""
    configuration = QuicConfiguration(
        is_client=False,
        alpn_protocols=H3_ALPN,
        max_datagram_frame_size=65536,
    )
    configuration.load_cert_chain(str(cert_file), str(key_file))
    record = Record()
    options = ServerOptions(uni_hello=uni_hello)
    quic_server = await serve(
        host,
        port,
        configuration=configuration,
        create_protocol=lambda *a, **kw: RoomServerProtocol(*a, options=options, record=record, **kw),
    )
    return RunningServer(quic_server, host, record)


@contextlib.contextmanager
def serve_in_thread(*, startup_timeout: float = 10.0, **kwargs: Any) -> Iterator[RunningServer]:
    """Runs `start(**kwargs)` on an event loop of its own in a background thread for the
    duration of the `with` block."""
    loop = asyncio.new_event_loop()
    started: concurrent.futures.Future[RunningServer] = concurrent.futures.Future()

    async def bring_up() -> None:
        try:
            started.set_result(await start(**kwargs))
        except BaseException as exc:  # reported to the waiting thread
            started.set_exception(exc)

    def body() -> None:
        asyncio.set_event_loop(loop)
        loop.create_task(bring_up())
        loop.run_forever()

    thread = threading.Thread(target=body, name="aioquic room server", daemon=True)
    thread.start()
    server: RunningServer | None = None
    try:
        server = started.result(timeout=startup_timeout)
        yield server
    finally:
        def stop() -> None:
            if server is not None:
                server.close()  # the socket is released by a callback it schedules
            loop.call_soon(loop.stop)

        loop.call_soon_threadsafe(stop)
        thread.join(timeout=5.0)
        if not thread.is_alive():
            loop.close()


async def _main(args: argparse.Namespace) -> None:
    server = await start(
        cert_file=args.cert, key_file=args.key, host=args.host, port=args.port,
        uni_hello=args.uni_hello,
    )
    print(f"aioquic server listening on {server.host}:{server.port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    await asyncio.sleep(0)  # let the transport release its socket


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="aioquic WebTransport room server for interop tests")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True, help="server certificate chain, PEM")
    parser.add_argument("--key", required=True, help="server private key, PEM")
    parser.add_argument("--uni-hello", action="store_true",
                        help="open a uni stream with a socket hello after each accepted hello")
    asyncio.run(_main(parser.parse_args(argv)))


if __name__ == "__main__":
    main()
