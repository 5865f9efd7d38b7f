"""vorn_voice voice chat: two peers talk through a room on a local vorn-server.

Starts `vorn-server` on 127.0.0.1 (room server and token gateway, with a local
certificate authority that the peers trust through SSL_CERT_FILE: no certificate
check is weakened), signs a gateway token for each peer with the server's access
key (VornTokenGenerator), and joins both peers to the same room. Peer A speaks the
given WAV file in real time, 20 ms per datagram; peer B decodes what arrives,
plays it out every 20 ms and writes it to a WAV file. At the end it prints the
join times, packets sent and received, the loss, and how similar what B heard is
to what A said.

    python3 examples/voice_chat.py speech.wav heard.wav

Exits 0 when B heard A, 1 otherwise.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import vorn_voice as vv

sys.path.insert(0, str(Path(__file__).resolve().parent))
from local_server import LocalServer  # noqa: E402
from loopback import InputError, read_wav, write_wav  # noqa: E402

ROOM = "voice-chat"
BLOCK = 0.020  # seconds of audio per datagram
TAIL = 0.5  # seconds of silence A keeps sending after the file ends


@dataclass
class PeerStats:
    join_seconds: float = 0.0
    peer_id: int = 0
    sent: int = 0
    received: int = 0
    heard: list = field(default_factory=list)


async def join(pool: vv.VornConnectionPool, gateway: str, token: str, stats: PeerStats) -> vv.VornRoom:
    started = time.monotonic()
    room = pool.join_room(gateway, token=token, user_data={"name": "voice chat peer"})
    stats.peer_id, _, _ = await asyncio.wait_for(room.joined(), 20)
    stats.join_seconds = time.monotonic() - started
    return room


async def speak(room: vv.VornRoom, samples: np.ndarray, rate: int, stats: PeerStats) -> None:
    """Sends the samples in real time, one 20 ms block per tick."""
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=rate))
    block = int(rate * BLOCK)
    padded = np.concatenate([samples, np.zeros(int(rate * TAIL) + block, dtype=np.float32)])
    start = time.monotonic()
    for k in range(len(padded) // block):
        encoder.push(padded[k * block:(k + 1) * block])
        while (popped := encoder.pop()) is not None:
            room.send_datagram(popped[0])
            stats.sent += 1
        await asyncio.sleep(max(0.0, start + (k + 1) * BLOCK - time.monotonic()))


async def listen(room: vv.VornRoom, rate: int, speaker: int, duration: float, stats: PeerStats) -> None:
    """Decodes the speaker's datagrams and plays 20 ms out every 20 ms."""
    decoder = vv.VornDecoder(vv.VornAudioDecoderConfig(rate, False))
    block = int(rate * BLOCK)

    async def receive():
        async for datagram in room.datagrams():
            if datagram.peer_id == speaker:
                decoder.push(datagram.data)
                stats.received += 1

    receiver = asyncio.ensure_future(receive())
    start = time.monotonic()
    try:
        for k in range(int(duration / BLOCK)):
            await asyncio.sleep(max(0.0, start + (k + 1) * BLOCK - time.monotonic()))
            out = np.zeros(block, dtype=np.float32)
            decoder.pop(block, out=out)
            stats.heard.append(out)
    finally:
        receiver.cancel()


def envelope(samples: np.ndarray, rate: int) -> np.ndarray:
    block = int(rate * BLOCK)
    n = len(samples) // block
    frames = samples[: n * block].reshape(n, block)
    return np.log10(np.mean(frames * frames, axis=1) + 1e-8)


def similarity(sent: np.ndarray, heard: np.ndarray, rate: int) -> tuple[float, float]:
    """Correlation of the 20 ms loudness envelopes at the best delay, and that delay."""
    a, b = envelope(sent, rate), envelope(heard, rate)
    best, best_lag = -1.0, 0
    for lag in range(0, min(50, len(b) - len(a) + 50)):
        seg = b[lag:lag + len(a)]
        if len(seg) < len(a) // 2:
            break
        ref = a[: len(seg)]
        if np.std(seg) == 0 or np.std(ref) == 0:
            continue
        r = float(np.corrcoef(ref, seg)[0, 1])
        if r > best:
            best, best_lag = r, lag
    return best, best_lag * BLOCK


async def chat(server: LocalServer, samples: np.ndarray, rate: int) -> tuple[PeerStats, PeerStats]:
    a, b = PeerStats(), PeerStats()
    async with vv.VornConnectionPool() as pool:
        room_b = await join(pool, server.gateway, server.token("listener", ROOM), b)
        room_a = await join(pool, server.gateway, server.token("speaker", ROOM), a)
        duration = len(samples) / rate + TAIL + 0.3
        await asyncio.gather(speak(room_a, samples, rate, a), listen(room_b, rate, a.peer_id, duration, b))
        room_a.close()
        room_b.close()
    return a, b


def main() -> int:
    p = argparse.ArgumentParser(description="Two peers talk through a room on a local vorn-server.")
    p.add_argument("input", help="WAV file peer A speaks")
    p.add_argument("output", help="WAV file with what peer B heard")
    args = p.parse_args()
    try:
        audio = read_wav(args.input)
    except (InputError, OSError) as e:
        print(f"voice_chat: {args.input}: {e}", file=sys.stderr)
        return 2
    samples = audio.samples if audio.channels == 1 else audio.samples.reshape(-1, 2).mean(axis=1)
    rate = audio.rate if audio.rate in (8000, 12000, 16000, 24000, 48000) else 48000
    if rate != audio.rate:  # plain linear resampling is enough for a demo signal
        t = np.arange(int(len(samples) * rate / audio.rate)) * audio.rate / rate
        samples = np.interp(t, np.arange(len(samples)), samples).astype(np.float32)

    with tempfile.TemporaryDirectory(prefix="vorn-voice-chat-") as state:
        server = LocalServer(state).start()  # also trusts its CA through SSL_CERT_FILE
        try:
            print(f"room server {server.room}, gateway {server.gateway}")
            a, b = asyncio.run(chat(server, samples, rate))
        finally:
            server.stop()

    heard = np.concatenate(b.heard) if b.heard else np.zeros(0, dtype=np.float32)
    write_wav(args.output, heard, rate, 1)
    loss = 100.0 * (a.sent - b.received) / a.sent if a.sent else 100.0
    score, delay = similarity(samples, heard, rate) if len(heard) else (0.0, 0.0)
    print(f"join time:  A {a.join_seconds * 1000:.0f} ms, B {b.join_seconds * 1000:.0f} ms")
    print(f"packets:    A sent {a.sent}, B received {b.received} (loss {loss:.1f} %)")
    print(f"similarity: {score:.2f} (loudness envelope correlation, playout delay {delay * 1000:.0f} ms)")
    print(f"heard:      {args.output}")
    return 0 if b.received > 0 and score > 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
