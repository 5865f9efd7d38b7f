"""The voice loopback example: WAV reading, the simulated network and the whole loop."""

from __future__ import annotations

import importlib.util
import os
import struct
import subprocess
import sys
import wave

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")


def load(name: str):
    spec = importlib.util.spec_from_file_location(name, os.path.join(EXAMPLES, f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


loopback = load("loopback")
test_signal = load("test_signal")


def tone(rate: int, seconds: float, channels: int = 1, freq: float = 330.0) -> np.ndarray:
    t = np.arange(int(rate * seconds)) / rate
    x = 0.4 * np.sin(2 * np.pi * freq * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t))
    if channels == 2:
        x = np.stack([x, 0.5 * x], axis=1).ravel()
    return x.astype(np.float32)


def write_pcm(path, samples: np.ndarray, rate: int, channels: int, width: int) -> None:
    if width == 1:
        raw = np.clip(np.round(samples * 128 + 128), 0, 255).astype(np.uint8).tobytes()
    elif width == 2:
        raw = np.round(samples * 32767).astype("<i2").tobytes()
    elif width == 3:
        v = np.round(samples * (2**23 - 1)).astype("<i4")
        raw = v.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    else:
        raw = np.round(samples.astype(np.float64) * (2**31 - 1)).astype("<i4").tobytes()
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(raw)


def write_float(path, samples: np.ndarray, rate: int, channels: int, extensible: bool = False) -> None:
    data = samples.astype("<f4").tobytes()
    if extensible:
        guid = struct.pack("<H", 3) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * 4 * channels, 4 * channels, 32, 22, 32, 0) + guid
    else:
        fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def best_correlation(a: np.ndarray, b: np.ndarray, max_lag: int) -> float:
    """The largest normalised correlation of `a` with `b` delayed by 0..max_lag samples."""
    n = len(a) - max_lag
    x = a[:n]
    best = 0.0
    for lag in range(max_lag):
        y = b[lag : lag + n]
        den = np.sqrt(np.dot(x, x) * np.dot(y, y))
        if den > 0:
            best = max(best, float(np.dot(x, y) / den))
    return best


# ---------------------------------------------------------------------------------------
# Reading


@pytest.mark.parametrize("width", [1, 2, 3, 4])
def test_integer_pcm_reads_back_within_quantisation(tmp_path, width):
    x = tone(16000, 0.5, channels=2)
    path = tmp_path / f"w{width}.wav"
    write_pcm(path, x, 16000, 2, width)
    a = loopback.read_wav(str(path))
    assert (a.rate, a.channels, a.frames) == (16000, 2, 8000)
    assert a.samples.dtype == np.float32 and a.samples.flags.c_contiguous
    tolerance = {1: 1 / 64, 2: 1e-4, 3: 1e-6, 4: 1e-6}[width]
    assert np.max(np.abs(a.samples - x)) < tolerance


@pytest.mark.parametrize("extensible", [False, True])
def test_float_wav_is_read_by_the_fallback(tmp_path, extensible):
    x = tone(44100, 0.25)
    path = tmp_path / "f.wav"
    write_float(path, x, 44100, 1, extensible)
    a = loopback.read_wav(str(path))
    assert (a.rate, a.channels) == (44100, 1)
    np.testing.assert_array_equal(a.samples, x)


def test_more_than_two_channels_are_refused(tmp_path):
    path = tmp_path / "quad.wav"
    write_pcm(path, tone(8000, 0.1, 1).repeat(4), 8000, 4, 2)
    with pytest.raises(loopback.InputError, match="4 channels"):
        loopback.read_wav(str(path))


def run_cli(*args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, "loopback.py"), *map(str, args)],
                          capture_output=True, text=True)


def test_missing_input_exits_2_without_traceback(tmp_path):
    r = run_cli(tmp_path / "absent.wav", tmp_path / "out.wav")
    assert r.returncode == 2
    assert "not found" in r.stderr and "absent.wav" in r.stderr
    assert "Traceback" not in r.stderr
    assert not (tmp_path / "out.wav").exists()


@pytest.mark.parametrize("content", [b"", b"hello, not a wave file", b"RIFF\x10\x00\x00\x00WAVEjunk"])
def test_unreadable_input_exits_2_without_traceback(tmp_path, content):
    path = tmp_path / "bad.wav"
    path.write_bytes(content)
    r = run_cli(path, tmp_path / "out.wav")
    assert r.returncode == 2
    assert "cannot read" in r.stderr
    assert "Traceback" not in r.stderr


def test_bad_options_exit_2(tmp_path):
    assert run_cli(tmp_path / "x.wav", "--loss", "150").returncode == 2
    assert run_cli(tmp_path / "x.wav", "--rate", "0").returncode == 2


# ---------------------------------------------------------------------------------------
# Network


def test_network_delivers_by_arrival_time_and_counts_losses():
    net = loopback.Network(loss=0.3, latency_us=30_000, jitter_us=50_000, reorder=0.2,
                           rng=np.random.default_rng(7))
    for i in range(1000):
        net.send(i.to_bytes(2, "big"), i * loopback.BLOCK_US)
    got = [int.from_bytes(d, "big") for d in net.receive(10**12)]
    s = net.stats
    assert s.sent == 1000
    assert 200 < s.lost < 400
    assert s.delivered == len(got) == 1000 - s.lost
    assert len(set(got)) == len(got)
    # Jitter of 50 ms over 20 ms spacing and held-back packets: arrivals are out of order.
    assert got != sorted(got)
    assert s.reordered > 100
    assert s.max_delay_us < 30_000 + 50_000 + 2 * loopback.BLOCK_US + 1


def test_network_holds_packets_until_they_arrive():
    net = loopback.Network(loss=0.0, latency_us=40_000, jitter_us=0, reorder=0.0, rng=np.random.default_rng(1))
    net.send(b"a", 0)
    net.send(b"b", 20_000)
    assert list(net.receive(39_999)) == []
    assert list(net.receive(40_000)) == [b"a"]
    assert net.in_flight == 1
    assert list(net.receive(60_000)) == [b"b"]


# ---------------------------------------------------------------------------------------
# The loop


def test_clean_loop_reproduces_the_input():
    x = tone(48000, 1.0)
    r = loopback.simulate(loopback.Audio(x, 48000, 1), latency_ms=20)
    jb = r.dump["decoder"]["jitter_buffer"]
    assert r.network.lost == 0 and jb["audio_lost"] == 0 and jb["packets_too_late"] == 0
    assert (r.rate, r.channels) == (48000, 1)
    assert len(r.output) == r.chunks * 960
    assert best_correlation(x, r.output, 9600) > 0.8


def test_resampled_stereo_output_has_the_asked_format():
    x = tone(22050, 1.0)
    r = loopback.simulate(loopback.Audio(x, 22050, 1), out_rate=16000, out_channels=2, latency_ms=10)
    assert (r.rate, r.channels) == (16000, 2)
    assert len(r.output) == r.chunks * 320 * 2
    left, right = r.output[0::2], r.output[1::2]
    # Mono input sounds the same on both sides, up to the stereo coder's rounding.
    assert np.max(np.abs(left - right)) < 0.01 * np.max(np.abs(left))
    assert np.sqrt(np.mean(left**2)) > 0.05


def test_every_injected_loss_is_concealed_or_rebuilt():
    x = tone(48000, 3.0)
    r = loopback.simulate(loopback.Audio(x, 48000, 1), loss=0.2, latency_ms=30, seed=3, tail_ms=400)
    jb = r.dump["decoder"]["jitter_buffer"]
    assert r.network.lost > 10
    # No jitter: nothing arrives late, so every lost packet leaves exactly one gap while
    # the speaker talks, and the played sequence numbers show each one. Not counted: a
    # loss of the very first packet (the buffer starts on the next one) and losses among
    # the last few packets, which are still in flight or queued when the loop ends.
    assert jb["packets_too_late"] == 0
    assert jb["audio_lost"] == jb["packets_lost"]
    assert r.network.lost - 4 <= jb["audio_lost"] <= r.network.lost
    assert 0 < jb["audio_lost_fec"] <= jb["audio_lost"]
    assert jb["packets_seen"] == r.network.delivered
    assert r.network.sent - r.network.lost - 3 <= r.network.delivered <= r.network.sent - r.network.lost


def test_same_seed_same_output_other_seed_other_losses():
    audio = loopback.Audio(tone(16000, 2.0), 16000, 1)
    a = loopback.simulate(audio, loss=0.15, jitter_ms=15, latency_ms=20, seed=5)
    b = loopback.simulate(audio, loss=0.15, jitter_ms=15, latency_ms=20, seed=5)
    c = loopback.simulate(audio, loss=0.15, jitter_ms=15, latency_ms=20, seed=6)
    np.testing.assert_array_equal(a.output, b.output)
    assert a.dump["decoder"]["jitter_buffer"] == b.dump["decoder"]["jitter_buffer"]
    assert not np.array_equal(a.output, c.output)


def test_cli_writes_the_output_and_prints_counters(tmp_path):
    src = tmp_path / "in.wav"
    out = tmp_path / "out.wav"
    assert test_signal.main([str(src), "--seconds", "2"]) == 0
    r = run_cli(src, out, "--loss", "10", "--jitter", "20", "--rate", "48000", "--seed", "2")
    assert r.returncode == 0, r.stderr
    with wave.open(str(out), "rb") as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (48000, 1, 2)
        assert w.getnframes() >= 2 * 48000
    lines = dict(line.split(":", 1) for line in r.stdout.splitlines() if ":" in line and not line.startswith(" "))
    sent = int(lines["packets sent"])
    lost = int(lines["lost (injected)"].split()[0])
    assert sent >= 100 and 0 < lost < sent
    for name in ("concealed", "FEC-recovered", "too late"):
        assert name in lines
    assert "audio_lost_fec" in r.stdout and "packets_seen" in r.stdout


def test_vad_saves_the_packets_of_silence(tmp_path):
    # One second of tone, then two seconds of digital silence.
    x = np.concatenate([tone(48000, 1.0), np.zeros(96000, dtype=np.float32)])
    audio = loopback.Audio(x, 48000, 1)
    plain = loopback.simulate(audio, latency_ms=20)
    vad = loopback.simulate(audio, latency_ms=20, vad=True)
    assert plain.saved_by_silence == 0
    assert plain.network.sent == plain.blocks
    # The voice activity effect holds two blocks back; of the rest, the tone and the
    # 300 ms hold after it are sent, the silence is not (its first block ends the spurt).
    assert vad.blocks == plain.blocks - 2
    assert vad.saved_by_silence > 80
    assert 50 <= vad.network.sent <= 50 + 16 + 3

    src = tmp_path / "in.wav"
    loopback.write_wav(str(src), x, 48000, 1)
    r = run_cli(src, tmp_path / "out.wav", "--vad", "--loss", "0", "--jitter", "0")
    assert r.returncode == 0, r.stderr
    line = next(l for l in r.stdout.splitlines() if l.startswith("saved by silence:"))
    assert int(line.split(":")[1].split()[0]) > 80
