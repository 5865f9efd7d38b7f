"""Interop with an independent QUIC/HTTP/3/WebTransport implementation (aioquic).

Our room server must serve the aioquic room client, and our client (through the
`vorn-session-probe` tool) must open a room session on the aioquic room server, both
with full certificate verification against a test CA. The aioquic peers are checked
against each other first, so that a failure elsewhere points at our side.

The two binaries are looked up in $VORN_BIN_DIR, then <repo>/build/py/bin, then PATH.
A missing binary fails its tests; VORN_INTEROP_ALLOW_MISSING=1 turns that into a skip.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # the interop package sits next to this file
    sys.path.insert(0, str(HERE))

from interop import aioquic_client, aioquic_server  # noqa: E402
from interop.pki import make_pki  # noqa: E402

REPO = HERE.parents[1]
STEP_TIMEOUT = 30.0     # bound on any single exchange or process run
SHUTDOWN_TIMEOUT = 10.0  # bound on a server's exit after SIGTERM
UUID = r"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"  # uppercase, as the client writes it


def find_binary(name: str) -> str:
    """Path of one of our tools; fails the test (or skips it when
    VORN_INTEROP_ALLOW_MISSING=1) when it is nowhere to be found."""
    looked = []
    bin_dir = os.environ.get("VORN_BIN_DIR")
    if bin_dir:
        looked.append(Path(bin_dir) / name)
    looked.append(REPO / "build" / "py" / "bin" / name)
    for candidate in looked:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    on_path = shutil.which(name)
    if on_path:
        return on_path
    message = (f"{name} was not found (looked at {', '.join(map(str, looked))} and PATH); "
               f"build it or point VORN_BIN_DIR at the directory that holds it")
    if os.environ.get("VORN_INTEROP_ALLOW_MISSING") == "1":
        pytest.skip(message)
    pytest.fail(message, pytrace=False)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def aioquic_room_server(pki):
    """The aioquic room server in a background thread, opening a socket stream with a
    hello after each accepted join."""
    with aioquic_server.serve_in_thread(
        cert_file=str(pki.cert_file), key_file=str(pki.key_file), uni_hello=True,
    ) as server:
        yield server


# ---------------------------------------------------------------------------------------
# The aioquic peers against each other


async def test_aioquic_client_against_aioquic_server(pki, aioquic_room_server):
    server = aioquic_room_server
    summary = await asyncio.wait_for(
        aioquic_client.run("127.0.0.1", server.port, str(pki.ca_file), datagrams=3),
        STEP_TIMEOUT,
    )

    assert summary["status"] == 200
    assert summary["server_settings"]["0x33"] == 1  # HTTP/3 datagrams
    assert summary["server_settings"]["0x8"] == 1   # extended CONNECT
    assert summary["hello"] == {"Ok": {}}
    assert summary["reply"] == {"Pong": {"id": 42}}
    assert summary["events"] == []
    assert summary["uni_hellos"] == [aioquic_server.UNI_HELLO]
    assert summary["datagrams_sent"] == 3
    assert summary["datagrams_echoed"] >= 1
    assert summary["datagrams_identical"] == summary["datagrams_echoed"]

    (request,) = server.record.requests
    assert request[":path"] == aioquic_client.DEFAULT_PATH
    assert request["origin"] == "null"
    assert server.record.hellos == [{"Room": {"token": aioquic_client.DEFAULT_TOKEN}}]
    assert server.record.calls == [{"Ping": {"id": 42}}]
    assert server.record.datagrams_echoed >= summary["datagrams_echoed"]


@pytest.mark.parametrize(
    "token, path, status, hello",
    [
        pytest.param("reject-me", aioquic_client.DEFAULT_PATH, 200,
                     {"Rejected": {"message": aioquic_server.REJECT_MESSAGE}}, id="rejected-token"),
        pytest.param("interop-token", "/?api-version=v1&version=2.1.0&platform=test&uid=interop",
                     501, None, id="api-version-v1"),
        pytest.param("interop-token", "/?version=2.1.0&platform=test&uid=interop",
                     501, None, id="no-api-version"),
    ],
)
async def test_aioquic_server_refusals(pki, aioquic_room_server, token, path, status, hello):
    summary = await asyncio.wait_for(
        aioquic_client.run("127.0.0.1", aioquic_room_server.port, str(pki.ca_file),
                           token=token, path=path),
        STEP_TIMEOUT,
    )
    assert (summary["status"], summary["hello"], summary["reply"]) == (status, hello, None)
    assert summary["uni_hellos"] == []


async def test_aioquic_client_verifies_the_server_certificate(tmp_path, aioquic_room_server):
    other_ca = make_pki(tmp_path / "other").ca_file
    with pytest.raises(aioquic_client.InteropError, match="handshake .* failed"):
        await asyncio.wait_for(
            aioquic_client.run("127.0.0.1", aioquic_room_server.port, str(other_ca)),
            STEP_TIMEOUT,
        )
    assert aioquic_room_server.record.requests == []


# ---------------------------------------------------------------------------------------
# Our room server, aioquic client


class ServerProcess:
    """A started server process whose stdout and stderr lines are collected."""

    def __init__(self, proc: asyncio.subprocess.Process) -> None:
        self.proc = proc
        self.stdout: list[str] = []
        self.stderr: list[str] = []
        self._changed = asyncio.Event()
        self._stdout_done = False
        self._tasks = [
            asyncio.create_task(self._pump(proc.stdout, self.stdout, is_stdout=True)),
            asyncio.create_task(self._pump(proc.stderr, self.stderr, is_stdout=False)),
        ]

    async def _pump(self, stream, lines: list[str], *, is_stdout: bool) -> None:
        while True:
            line = await stream.readline()
            if not line:
                break
            lines.append(line.decode(errors="replace").rstrip("\n"))
            self._changed.set()
        if is_stdout:
            self._stdout_done = True
        self._changed.set()

    def output(self) -> str:
        return ("stdout:\n" + "\n".join(self.stdout[-40:]) +
                "\nstderr:\n" + "\n".join(self.stderr[-40:]))

    async def wait_for_stdout(self, *patterns: str) -> list[re.Match]:
        """The first match of each pattern in stdout, waiting for lines as needed."""
        while True:
            self._changed.clear()
            text = "\n".join(self.stdout)
            matches = [re.search(p, text) for p in patterns]
            if all(matches):
                return matches
            if self._stdout_done:
                raise AssertionError(
                    f"server stdout ended (exit code {self.proc.returncode}) before "
                    f"{patterns} were printed\n{self.output()}")
            await self._changed.wait()

    async def close(self) -> None:
        if self.proc.returncode is None:
            self.proc.kill()
            try:
                await asyncio.wait_for(self.proc.wait(), SHUTDOWN_TIMEOUT)
            except asyncio.TimeoutError:
                pass
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)


@contextlib.asynccontextmanager
async def running_vorn_server(state_dir: Path):
    """vorn-server (echo handler) on a free loopback port, once it has printed its address
    and CA file; killed on the way out if it is still running."""
    binary = find_binary("vorn-server")
    state_dir.mkdir()
    proc = await asyncio.create_subprocess_exec(
        binary, "--listen", "127.0.0.1:0", "--gateway-listen", "127.0.0.1:0", "--state-dir", str(state_dir), "--echo",
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    server = ServerProcess(proc)
    try:
        try:
            listening, trust = await asyncio.wait_for(
                server.wait_for_stdout(r"room server listening on (\S+):(\d+)", r"SSL_CERT_FILE=(\S+)"),
                STEP_TIMEOUT,
            )
        except asyncio.TimeoutError:
            pytest.fail(f"vorn-server did not announce its address and CA within {STEP_TIMEOUT} s\n"
                        f"{server.output()}", pytrace=False)
        server.host, server.port = listening.group(1), int(listening.group(2))
        server.ca_file = trust.group(1)
        yield server
    finally:
        await server.close()


async def test_our_server_serves_aioquic_client(tmp_path):
    async with running_vorn_server(tmp_path / "server-state") as server:
        summary = await asyncio.wait_for(
            aioquic_client.run(server.host, server.port, server.ca_file, datagrams=5),
            STEP_TIMEOUT,
        )
        context = f"{summary}\n{server.output()}"
        assert summary["status"] == 200, context
        assert summary["server_settings"].get("0x33") == 1, context  # HTTP/3 datagrams
        assert summary["server_settings"].get("0x8") == 1, context   # extended CONNECT
        assert summary["hello"] == {"Ok": {}}, context
        assert summary["reply"] == {"Pong": {"id": 42}}, context
        assert summary["datagrams_sent"] == 5
        assert summary["datagrams_echoed"] >= 1, context

        server.proc.send_signal(signal.SIGTERM)
        try:
            code = await asyncio.wait_for(server.proc.wait(), SHUTDOWN_TIMEOUT)
        except asyncio.TimeoutError:
            pytest.fail(f"vorn-server still running {SHUTDOWN_TIMEOUT} s after SIGTERM\n"
                        f"{server.output()}", pytrace=False)
        assert code == 0, server.output()


# ---------------------------------------------------------------------------------------
# Our client (vorn-session-probe), aioquic server


def run_probe(port: int, *args: str, ca_file: Path | None) -> subprocess.CompletedProcess:
    """Runs vorn-session-probe against https://localhost:PORT/room; SSL_CERT_FILE is the
    test CA when given and unset otherwise."""
    probe = find_binary("vorn-session-probe")
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    if ca_file is not None:
        env["SSL_CERT_FILE"] = str(ca_file)
    return subprocess.run(
        [probe, f"https://localhost:{port}/room", *args],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STEP_TIMEOUT,
    )


def test_our_client_against_aioquic_server(pki, aioquic_room_server):
    server = aioquic_room_server
    result = run_probe(server.port, "--datagrams", "5", ca_file=pki.ca_file)
    context = f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    assert result.returncode == 0, context
    lines = [line for line in result.stdout.splitlines() if line.strip()]
    assert len(lines) == 1, context
    report = json.loads(lines[0])

    assert report["session_id"] == 0, context
    assert report["rpc"] == {"Pong": {"id": 1}}, context
    assert len(report["uni_hellos"]) == 1, context
    socket_hello = report["uni_hellos"][0]["Socket"]
    assert (socket_hello["address"], socket_hello["label"]) == (1, 7), context
    assert report["datagrams_sent"] == 5, context
    assert report["datagrams_received"] >= 1, context

    # What the aioquic side saw of our client.
    assert server.record.client_settings == [{
        0x08: 1, 0x33: 1, 0xFFD277: 1, 0x2B603742: 1, 0xC671706A: 1,
    }]
    (request,) = server.record.requests
    assert {k: request.get(k) for k in (":method", ":scheme", ":authority", ":protocol", "origin")} == {
        ":method": "CONNECT", ":scheme": "https", ":authority": ".",
        ":protocol": "webtransport", "origin": "null",
    }
    machine = platform.machine()
    assert re.fullmatch(
        rf"/room\?api-version=v2&version=2\.1\.0&platform={re.escape(machine)}-linux&uid={UUID}",
        request[":path"],
    ), request[":path"]
    (hello,) = server.record.hellos
    assert hello["Room"]["token"] == "probe-token"
    assert server.record.calls[0] == {"Ping": {"id": 1}}
    assert server.record.datagrams_echoed >= report["datagrams_received"]


@pytest.mark.parametrize(
    "args, trust_ca, error, reached_http3",
    [
        pytest.param(("--token", "reject-me"), True,
                     "open room was rejected: " + aioquic_server.REJECT_MESSAGE, True,
                     id="rejected-join"),
        pytest.param((), False, "failed to secure connection because ", False,
                     id="untrusted-certificate"),
    ],
)
def test_our_client_reports_failures(pki, aioquic_room_server, args, trust_ca, error, reached_http3):
    result = run_probe(aioquic_room_server.port, *args, ca_file=pki.ca_file if trust_ca else None)
    context = f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    assert result.returncode == 1, context
    assert error in result.stderr, context
    assert (len(aioquic_room_server.record.requests) == 1) == reached_http3, context
