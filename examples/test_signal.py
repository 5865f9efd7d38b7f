"""Writes a speech-like test signal as a 16-bit mono WAV file.

A few voiced "syllables" (a fundamental with decaying harmonics, a gliding pitch and a
syllable-rate amplitude envelope) separated by pauses. Used by the demo when no speech
synthesiser is installed.

    python3 examples/test_signal.py out.wav [--rate 22050] [--seconds 6]
"""

from __future__ import annotations

import argparse
import sys
import wave

import numpy as np


def make_signal(rate: int, seconds: float) -> np.ndarray:
    n = int(rate * seconds)
    out = np.zeros(n, dtype=np.float64)
    # (start s, length s, base pitch Hz): tones of different length and pitch with pauses.
    segments = [(0.3, 0.9, 140.0), (1.6, 0.5, 220.0), (2.5, 1.2, 180.0), (4.2, 0.7, 260.0), (5.2, 0.6, 120.0)]
    for start, length, f0 in segments:
        a = int(start * rate)
        b = min(n, a + int(length * rate))
        if a >= b:
            continue
        t = np.arange(b - a) / rate
        pitch = f0 * (1.0 + 0.08 * np.sin(2 * np.pi * 1.3 * t))  # slow glide
        phase = 2 * np.pi * np.cumsum(pitch) / rate
        tone = sum(np.sin(h * phase) / h for h in range(1, 12) if h * f0 < rate / 2)
        envelope = np.sin(np.pi * t / length) ** 2 * (0.65 + 0.35 * np.sin(2 * np.pi * 4.0 * t))
        out[a:b] += tone * envelope
    peak = np.max(np.abs(out)) or 1.0
    return (out / peak * 0.5).astype(np.float32)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="test_signal", description="Write a speech-like test signal (16-bit mono WAV).")
    p.add_argument("output")
    p.add_argument("--rate", type=int, default=22050, help="sample rate in Hz (default: %(default)s)")
    p.add_argument("--seconds", type=float, default=6.0, help="length in seconds (default: %(default)s)")
    args = p.parse_args(argv)
    if args.rate <= 0 or args.seconds <= 0:
        p.error("rate and seconds must be positive")
    pcm = np.round(make_signal(args.rate, args.seconds) * 32767.0).astype("<i2")
    try:
        with wave.open(args.output, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(args.rate)
            w.writeframes(pcm.tobytes())
    except OSError as e:
        print(f"test_signal: error: cannot write {args.output}: {e.strerror or e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
