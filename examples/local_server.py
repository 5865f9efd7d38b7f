"""Runs vorn-server on 127.0.0.1 for examples, tests and benchmarks.

    server = LocalServer(state_dir).start()
    os.environ["SSL_CERT_FILE"] = server.ca_file   # done by start()
    token = server.token("alice", room="lobby")
    room = pool.join_room(server.gateway, token=token)
    ...
    server.stop()

The server keeps its local CA, certificate and access key in `state_dir`, so a
restart (stop(), start()) on the same ports serves the same rooms and keys.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import vorn_voice as vv

REPO = Path(__file__).resolve().parent.parent

_LINES = {
    "room": re.compile(r"room server listening on (\S+)"),
    "gateway": re.compile(r"gateway listening on (\S+)"),
    "ca_file": re.compile(r"SSL_CERT_FILE=(\S+)"),
    "key_file": re.compile(r"access key file: (\S+)"),
}


def server_program() -> str:
    """The vorn-server to run: $VORN_SERVER, $VORN_BIN_DIR, the build tree, then PATH."""
    bin_dir = os.environ.get("VORN_BIN_DIR")
    for candidate in (os.environ.get("VORN_SERVER"), bin_dir and Path(bin_dir) / "vorn-server",
                      REPO / "build/py/bin/vorn-server", shutil.which("vorn-server")):
        if candidate and Path(candidate).is_file():
            return str(candidate)
    raise FileNotFoundError("vorn-server was not found; build and install the package first")


def free_port(kind: int) -> int:
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LocalServer:
    def __init__(self, state_dir: str | os.PathLike, room_port: int | None = None,
                 gateway_port: int | None = None, extra_args: list[str] | None = None):
        self.state_dir = str(state_dir)
        self.extra_args = list(extra_args or [])
        self.room_port = room_port or free_port(socket.SOCK_DGRAM)
        self.gateway_port = gateway_port or free_port(socket.SOCK_STREAM)
        self.proc: subprocess.Popen | None = None
        self.room = self.gateway = self.ca_file = self.key_file = ""

    def start(self, timeout: float = 30.0) -> "LocalServer":
        """Starts the server, waits until it prints its addresses, and trusts its CA."""
        self.proc = subprocess.Popen(
            [server_program(), "--listen", f"127.0.0.1:{self.room_port}",
             "--gateway-listen", f"127.0.0.1:{self.gateway_port}", "--state-dir", self.state_dir,
             *self.extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        found: dict[str, str] = {}
        deadline = time.monotonic() + timeout
        while len(found) < len(_LINES):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.proc.kill()
                raise RuntimeError(f"vorn-server did not start: {self.proc.stderr.read()}")
            line = self.proc.stdout.readline()
            for key, pattern in _LINES.items():
                if m := pattern.search(line):
                    found[key] = m.group(1)
        for key, value in found.items():
            setattr(self, key, value)
        os.environ["SSL_CERT_FILE"] = self.ca_file
        return self

    def stop(self, timeout: float = 10.0) -> int:
        """Stops the server with SIGTERM and returns its exit code."""
        if not self.proc or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else 0
        self.proc.terminate()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise

    def token(self, user: str, room: str = "lobby", ttl: int = 600, audience: str = "gateway") -> str:
        """A client token signed with the server's access key."""
        key = Path(self.key_file).read_text().strip()
        now = int(time.time())
        claims = {"uid": user, "rid": room, "sub": "connect", "aud": audience, "nbf": now - 5, "exp": now + ttl}
        return vv.VornTokenGenerator.from_access_key(key).sign(json.dumps(claims, separators=(",", ":")))
