"""Writes the seed corpus of fuzz_decoder into tests/fuzz/corpus/decoder/.

The datagrams come from a real VornEncoder (installed vorn_voice module); the
media-only and socket datagrams are the seeds of the datagram target with the stream-id
byte in front. The layout of a seed is described at the top of fuzz_decoder.cpp.

    python3 tests/fuzz/make_decoder_corpus.py
"""

from __future__ import annotations

import math
import os
import sys

import vorn_voice

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "decoder")
RATES = [48000, 44100, 32000, 24000, 22050, 16000, 11025, 8000]


def config_byte(rate: int, stereo: bool) -> bytes:
    return bytes([RATES.index(rate) | (8 if stereo else 0)])


def push(datagram: bytes) -> bytes:
    n = len(datagram)
    if n < 0xC0:
        return bytes([n]) + datagram
    assert n < 0x2000
    return bytes([0xE0 | n >> 8, n & 0xFF]) + datagram


def pop(samples: int) -> bytes:
    assert samples < 0x800
    return bytes([0xC0 | samples >> 8, samples & 0xFF])


def tone_datagrams(count: int, positions: bool = False) -> list[bytes]:
    enc = vorn_voice.VornEncoder(vorn_voice.VornAudioEncoderConfig(sample_rate=48000), peer_id=42)
    if positions:
        enc.set_position(1.5, -2.0, 0.25, channel=3)
        enc.set_position(-8.0, 0.0, 4.0, channel=9)
    out = []
    for b in range(count):
        enc.push([0.3 * math.sin(2 * math.pi * 220 * (b * 960 + i) / 48000) for i in range(960)])
        d = enc.pop()
        assert d is not None
        out.append(d[0])
    return out


def datagram_seed(name: str) -> bytes:
    with open(os.path.join(HERE, "corpus", "datagram", name), "rb") as f:
        return b"\x00" + f.read()


def main() -> int:
    os.makedirs(OUT, exist_ok=True)
    d = tone_datagrams(8)
    seeds = {
        # In order, one pop of one block per push.
        "stream_48k_stereo": config_byte(48000, True) + b"".join(push(x) + pop(1920) for x in d),
        # A lost packet (FEC from the next one), two swapped, then playing out the buffer.
        "loss_reorder_44k_mono": config_byte(44100, False)
        + push(d[0]) + pop(882) + push(d[1]) + pop(882) + pop(882) + push(d[3]) + pop(882)
        + push(d[5]) + push(d[4]) + pop(882) + push(d[6]) + push(d[6]) + pop(882) + pop(882) + pop(882),
        # A single datagram, then long pops.
        "single_8k": config_byte(8000, False) + push(d[0]) + pop(2047) + pop(1) + pop(0),
        "positions_16k_stereo": config_byte(16000, True)
        + b"".join(push(x) + pop(640) for x in tone_datagrams(3, positions=True)),
        "media_only": config_byte(48000, False) + push(datagram_seed("media_only")) + pop(960),
        "socket": config_byte(22050, False) + push(datagram_seed("socket")) + pop(441),
        "unknown": config_byte(24000, True) + push(datagram_seed("unknown")) + pop(960),
        "audio_seed": config_byte(32000, False) + push(datagram_seed("audio")) + pop(640) + pop(640),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(seeds)} seeds to {OUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
