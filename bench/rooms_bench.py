"""Rooms on loopback against a local vorn-server, measured in one run:

  join        join_room() until joined() resolves, through the gateway (median of N joins)
  latency     one-way voice latency: send_datagram on A until the datagram comes out of
              B's datagram stream (both peers in this process, so one clock; median)
  relay       server relay throughput with 2, 10 and 50 peers in one room: datagrams
              the server takes in and sends out per second while every peer sends
  memory      resident memory per joined room on the client

    python3 bench/rooms_bench.py [--joins N] [--quick]

Prints the figures; it asserts nothing about them.
"""

from __future__ import annotations

import argparse
import asyncio
import math
import statistics
import sys
import tempfile
import time
from pathlib import Path

import vorn_voice as vv

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from local_server import LocalServer  # noqa: E402


def voice_datagram() -> bytes:
    """One real 20 ms Opus datagram (sender 0: the room stamps its own id in)."""
    encoder = vv.VornEncoder(vv.VornAudioEncoderConfig(sample_rate=48000))
    tone = [0.3 * math.sin(2 * math.pi * 440 * i / 48000) for i in range(960)]
    while True:
        encoder.push(tone)
        if (popped := encoder.pop()) is not None:
            return popped[0]


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


async def join(pool, server, user, room="bench"):
    r = pool.join_room(server.gateway, token=server.token(user, room))
    await asyncio.wait_for(r.joined(), 30)
    return r


async def bench_join(pool, server, n):
    times = []
    for i in range(n):
        t0 = time.perf_counter()
        r = await join(pool, server, f"joiner{i}", room=f"join{i}")
        times.append(time.perf_counter() - t0)
        r.close()
    return statistics.median(times)


async def bench_latency(pool, server, n):
    a = await join(pool, server, "lat-a", "latency")
    b = await join(pool, server, "lat-b", "latency")
    datagram = voice_datagram()
    stream = b.datagrams()
    samples = []
    for _ in range(n):
        t0 = time.perf_counter()
        a.send_datagram(datagram)
        await asyncio.wait_for(stream.__anext__(), 5)
        samples.append(time.perf_counter() - t0)
        await asyncio.sleep(0.005)
    a.close()
    b.close()
    return statistics.median(samples)


async def bench_relay(pool, server, peers, seconds):
    rooms = [await join(pool, server, f"relay{peers}-{i}", f"relay{peers}") for i in range(peers)]
    datagram = voice_datagram()
    received = 0
    stop = False

    async def count(r):
        nonlocal received
        async for _ in r.datagrams():
            received += 1
            if stop:
                return

    counters = [asyncio.ensure_future(count(r)) for r in rooms]
    sent = 0
    t0 = time.perf_counter()
    # Every peer sends one datagram per 20 ms tick, as a voice stream would; the
    # number of streams grows with the room.
    tick = 0
    while time.perf_counter() - t0 < seconds:
        for r in rooms:
            r.send_datagram(datagram)
            sent += 1
        tick += 1
        await asyncio.sleep(max(0.0, t0 + tick * 0.02 - time.perf_counter()))
    await asyncio.sleep(0.3)  # let the last ones arrive
    elapsed = time.perf_counter() - t0
    stop = True
    for c in counters:
        c.cancel()
    for r in rooms:
        r.close()
    return sent / elapsed, received / elapsed, received / max(1, sent * (peers - 1))


async def bench_memory(pool, server, n):
    before = rss_bytes()
    rooms = [await join(pool, server, f"mem{i}", "memory") for i in range(n)]
    after = rss_bytes()
    for r in rooms:
        r.close()
    return (after - before) / n


async def run(args, server):
    async with vv.VornConnectionPool() as pool:
        # First, while the process has not yet grown for the other measurements.
        per_room = await bench_memory(pool, server, args.rooms)
        print(f"memory:  {per_room / 1024:.0f} KiB resident per joined room ({args.rooms} rooms)")
        join_median = await bench_join(pool, server, args.joins)
        print(f"join:    join_room -> joined() median {join_median * 1000:.1f} ms over {args.joins} joins")
        latency = await bench_latency(pool, server, args.latency)
        print(f"latency: send_datagram -> datagram stream median {latency * 1e6:.0f} us over {args.latency}")
        for peers in (2, 10, 50):
            if args.quick and peers > 10:
                continue
            inn, out, delivered = await bench_relay(pool, server, peers, args.seconds)
            print(f"relay:   {peers:2d} peers: {inn:8.0f} datagrams/s in, {out:8.0f} datagrams/s out "
                  f"({delivered * 100:.1f} % of the expected copies arrived)")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--joins", type=int, default=20)
    p.add_argument("--latency", type=int, default=200)
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--rooms", type=int, default=50)
    p.add_argument("--quick", action="store_true", help="a short smoke run")
    args = p.parse_args()
    if args.quick:
        args.joins, args.latency, args.seconds, args.rooms = 3, 20, 0.5, 5
    with tempfile.TemporaryDirectory(prefix="vorn-rooms-bench-") as state:
        server = LocalServer(state).start()
        try:
            asyncio.run(run(args, server))
        finally:
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
