"""vorn_voice loopback: send a WAV file through an encoder, a simulated network and a decoder.

The input is read with the stdlib `wave` module (8/16/24/32-bit integer PCM; 32/64-bit
float and WAVE_FORMAT_EXTENSIBLE files are read by a small fallback parser), mono or
stereo, at any sample rate. It is pushed into a VornEncoder 20 ms at a time, as a live
capture would deliver it. Every datagram the encoder pops is handed to a simulated
network that can lose, delay and reorder it; packets reach the receiver in order of
their simulated arrival time. The receiver is one VornDecoder that plays 20 ms every
20 ms of simulated time, whatever has arrived by then, at the chosen output rate and
channel count. The decoded stream is written as a 16-bit WAV file.

    python3 examples/loopback.py speech.wav out.wav --loss 10 --jitter 20 --rate 48000

With --vad the encoder's pipeline gets a voice activity effect: blocks of silence are
not sent (only the first one, which ends a talk spurt), and the report says how many
packets that saved.

The simulation runs as fast as the machine allows; all times are simulated.
"""

from __future__ import annotations

import argparse
import heapq
import struct
import sys
import time
import wave
from dataclasses import dataclass, field

import numpy as np

import vorn_voice

BLOCK_US = 20_000  # one 20 ms block, in microseconds
PROG = "loopback"


class InputError(Exception):
    """The input file is missing, unreadable or in a form this tool does not read."""


# ---------------------------------------------------------------------------------------
# WAV reading


@dataclass
class Audio:
    samples: np.ndarray  # float32, interleaved, C-contiguous
    rate: int
    channels: int

    @property
    def frames(self) -> int:
        return len(self.samples) // self.channels

    @property
    def seconds(self) -> float:
        return self.frames / self.rate


def pcm_to_float(raw: bytes, width: int) -> np.ndarray:
    """Integer PCM bytes (little-endian) to float32 in [-1, 1)."""
    if width == 1:  # unsigned 8-bit
        return (np.frombuffer(raw, dtype=np.uint8).astype(np.float32) - 128.0) / 128.0
    if width == 2:
        return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0
    if width == 3:
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
        return v.astype(np.float32) / float(1 << 23)
    if width == 4:
        return (np.frombuffer(raw, dtype="<i4").astype(np.float64) / 2147483648.0).astype(np.float32)
    raise InputError(f"{width * 8}-bit integer samples are not supported")


def read_riff(path: str) -> Audio:
    """Reads the WAV forms the wave module refuses: IEEE float and WAVE_FORMAT_EXTENSIBLE."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise InputError("not a RIFF/WAVE file")
    pos = 12
    fmt = None
    body = None
    while pos + 8 <= len(data):
        cid = data[pos : pos + 4]
        size = struct.unpack_from("<I", data, pos + 4)[0]
        chunk = data[pos + 8 : pos + 8 + size]
        if cid == b"fmt ":
            fmt = chunk
        elif cid == b"data":
            body = chunk
            break
        pos += 8 + size + (size & 1)
    if fmt is None or len(fmt) < 16:
        raise InputError("no format chunk")
    if body is None:
        raise InputError("no data chunk")
    tag, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", fmt, 0)
    if tag == 0xFFFE and len(fmt) >= 26:
        tag = struct.unpack_from("<H", fmt, 24)[0]  # the sub-format GUID starts with the tag
    if channels == 0 or rate == 0 or align == 0:
        raise InputError("invalid format chunk")
    body = body[: len(body) - len(body) % align]
    width = align // channels
    if tag == 1:
        samples = pcm_to_float(body, width)
    elif tag == 3 and width in (4, 8):
        samples = np.frombuffer(body, dtype="<f4" if width == 4 else "<f8").astype(np.float32)
    else:
        raise InputError(f"unsupported sample format (format tag {tag}, {bits} bits)")
    return Audio(np.ascontiguousarray(samples, dtype=np.float32), rate, channels)


def read_wav(path: str) -> Audio:
    try:
        with wave.open(path, "rb") as w:
            channels, width, rate, frames = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
            raw = w.readframes(frames)
        raw = raw[: len(raw) - len(raw) % (width * channels)]
        audio = Audio(np.ascontiguousarray(pcm_to_float(raw, width)), rate, channels)
    except wave.Error as e:
        if "unknown format" not in str(e):
            raise InputError(str(e)) from None
        audio = read_riff(path)
    except EOFError:
        raise InputError("file ends inside its header") from None
    if audio.channels not in (1, 2):
        raise InputError(f"{audio.channels} channels; only mono and stereo are supported")
    if audio.rate <= 0:
        raise InputError("invalid sample rate")
    audio.samples = np.nan_to_num(audio.samples, nan=0.0, posinf=1.0, neginf=-1.0)
    return audio


def write_wav(path: str, samples: np.ndarray, rate: int, channels: int) -> None:
    pcm = np.round(np.clip(samples, -1.0, 32767.0 / 32768.0) * 32768.0).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


# ---------------------------------------------------------------------------------------
# Simulated network


@dataclass
class NetworkStats:
    sent: int = 0
    lost: int = 0
    reordered: int = 0
    delivered: int = 0
    max_delay_us: int = 0


@dataclass
class Network:
    """Loses each packet with probability `loss`, delays it by `latency` plus a uniform
    random jitter in [0, jitter), and holds back a share `reorder` of the packets by a
    further one to two block intervals so that they arrive after their successors."""

    loss: float
    latency_us: int
    jitter_us: int
    reorder: float
    rng: np.random.Generator
    stats: NetworkStats = field(default_factory=NetworkStats)
    _queue: list = field(default_factory=list)
    _order: int = 0

    def send(self, datagram: bytes, now_us: int) -> None:
        self.stats.sent += 1
        if self.rng.random() < self.loss:
            self.stats.lost += 1
            return
        delay = self.latency_us
        if self.jitter_us:
            delay += int(self.rng.integers(0, self.jitter_us))
        if self.reorder and self.rng.random() < self.reorder:
            delay += int(self.rng.integers(BLOCK_US + 1, 2 * BLOCK_US + 1))
            self.stats.reordered += 1
        self.stats.max_delay_us = max(self.stats.max_delay_us, delay)
        heapq.heappush(self._queue, (now_us + delay, self._order, datagram))
        self._order += 1

    def receive(self, now_us: int):
        """Yields the datagrams that have arrived by `now_us`, in order of arrival."""
        while self._queue and self._queue[0][0] <= now_us:
            self.stats.delivered += 1
            yield heapq.heappop(self._queue)[2]

    @property
    def in_flight(self) -> int:
        return len(self._queue)


# ---------------------------------------------------------------------------------------
# The loop


def chunk_bounds(index: int, rate: int) -> tuple[int, int]:
    """Frame range of 20 ms chunk `index` at `rate`; rates not divisible by 50 alternate
    chunk lengths so that no drift accumulates."""
    return index * rate // 50, (index + 1) * rate // 50


class Progress:
    def __init__(self, total: int, enabled: bool):
        self.total = total
        self.enabled = enabled
        self.last = 0.0

    def update(self, done: int, force: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if not force and now - self.last < 0.1:
            return
        self.last = now
        pct = 100.0 * done / max(1, self.total)
        sys.stderr.write(f"\r{PROG}: {done * 0.02:7.1f} s of {self.total * 0.02:.1f} s ({pct:5.1f} %)")
        sys.stderr.flush()

    def finish(self) -> None:
        if self.enabled:
            self.update(self.total, force=True)
            sys.stderr.write("\n")
            sys.stderr.flush()


@dataclass
class Result:
    output: np.ndarray  # float32, interleaved
    rate: int
    channels: int
    chunks: int  # 20 ms steps simulated
    silent_pops: int
    network: NetworkStats
    dump: dict  # the decoder's dump() at the end
    blocks: int = 0  # 20 ms blocks the encoder consumed (its time point advanced by 1800 each)

    @property
    def saved_by_silence(self) -> int:
        """Blocks the encoder consumed but did not send."""
        return max(0, self.blocks - self.network.sent)


def simulate(
    audio: Audio,
    *,
    out_rate: int | None = None,
    out_channels: int | None = None,
    loss: float = 0.0,
    latency_ms: float = 0.0,
    jitter_ms: float = 0.0,
    reorder: float = 0.0,
    seed: int = 1,
    bitrate: int | None = None,
    expected_loss: int = 15,
    tail_ms: float = 200.0,
    vad: bool = False,
    progress: Progress | None = None,
) -> Result:
    """Runs the loopback on `audio`; `loss` and `reorder` are fractions in 0..1.

    Raises vorn_voice.VornError when the encoder or decoder refuses."""
    out_rate = out_rate or audio.rate
    out_channels = out_channels or audio.channels
    encoder = vorn_voice.VornEncoder(
        vorn_voice.VornAudioEncoderConfig(
            sample_rate=audio.rate,
            stereo=audio.channels == 2,
            bitrate_bps=bitrate,
            packet_loss_perc=expected_loss,
        )
    )
    if vad:
        encoder.pipeline.insert_vad(0, vorn_voice.VornVadConfig())
    start_time_point = encoder.dump()["encoder"]["timestamp"]
    decoder = vorn_voice.VornDecoder(vorn_voice.VornAudioDecoderConfig(out_rate, out_channels == 2))
    network = Network(
        loss=loss,
        latency_us=int(latency_ms * 1000),
        jitter_us=int(jitter_ms * 1000),
        reorder=reorder,
        rng=np.random.default_rng(seed),
    )

    # The sender keeps capturing silence after the file ends until everything in flight
    # and in the jitter buffer has been played.
    input_chunks = -(-audio.frames * 50 // audio.rate)
    max_delay_ms = latency_ms + jitter_ms + (40 if reorder else 0)
    total_chunks = input_chunks + int(-(-(max_delay_ms + tail_ms) // 20))

    padded = np.zeros(chunk_bounds(total_chunks, audio.rate)[0] * audio.channels, dtype=np.float32)
    padded[: len(audio.samples)] = audio.samples
    output = np.zeros(chunk_bounds(total_chunks, out_rate)[0] * out_channels, dtype=np.float32)
    if progress:
        progress.total = total_chunks

    silent_pops = 0
    try:
        for k in range(total_chunks):
            # Chunk k has been captured completely at the end of its 20 ms.
            now = (k + 1) * BLOCK_US
            a, b = chunk_bounds(k, audio.rate)
            encoder.push(padded[a * audio.channels : b * audio.channels])
            while (popped := encoder.pop()) is not None:
                network.send(popped[0], now)
            for datagram in network.receive(now):
                decoder.push(datagram)
            a, b = chunk_bounds(k, out_rate)
            _, silent = decoder.pop((b - a) * out_channels, out=output[a * out_channels : b * out_channels])
            silent_pops += bool(silent)
            if progress:
                progress.update(k + 1)
    finally:
        if progress:
            progress.finish()
    blocks = ((encoder.dump()["encoder"]["timestamp"] - start_time_point) % 2**32) // 1800
    return Result(output, out_rate, out_channels, total_chunks, silent_pops, network.stats, decoder.dump(), blocks)


def run(args: argparse.Namespace) -> int:
    try:
        audio = read_wav(args.input)
    except FileNotFoundError:
        print(f"{PROG}: error: input file not found: {args.input}", file=sys.stderr)
        return 2
    except IsADirectoryError:
        print(f"{PROG}: error: input is a directory: {args.input}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"{PROG}: error: cannot read {args.input}: {e.strerror or e}", file=sys.stderr)
        return 2
    except InputError as e:
        print(f"{PROG}: error: cannot read {args.input} as a WAV file: {e}", file=sys.stderr)
        return 2

    long_file = audio.seconds >= args.progress_after
    show = args.progress if args.progress is not None else (long_file and sys.stderr.isatty())
    try:
        r = simulate(
            audio,
            out_rate=args.rate,
            out_channels={"mono": 1, "stereo": 2}.get(args.channels),
            loss=args.loss / 100.0,
            latency_ms=args.latency,
            jitter_ms=args.jitter,
            reorder=args.reorder / 100.0,
            seed=args.seed,
            bitrate=args.bitrate,
            expected_loss=args.expected_loss,
            tail_ms=args.tail,
            vad=args.vad,
            progress=Progress(0, show),
        )
    except vorn_voice.VornError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1

    try:
        write_wav(args.output, r.output, r.rate, r.channels)
    except OSError as e:
        print(f"{PROG}: error: cannot write {args.output}: {e.strerror or e}", file=sys.stderr)
        return 2

    jb = r.dump["decoder"]["jitter_buffer"]
    st = r.network
    concealed = jb["audio_lost"] - jb["audio_lost_fec"]
    lost_pct = 100.0 * st.lost / max(1, st.sent)
    layout = {1: "mono", 2: "stereo"}
    print(f"input:            {args.input}: {audio.seconds:.2f} s, {audio.rate} Hz {layout[audio.channels]}")
    print(f"output:           {args.output}: {len(r.output) / r.channels / r.rate:.2f} s, "
          f"{r.rate} Hz {layout[r.channels]}")
    print(f"network:          loss {args.loss:g} %, latency {args.latency:g} ms, jitter {args.jitter:g} ms, "
          f"reorder {args.reorder:g} %, seed {args.seed}")
    print(f"packets sent:     {st.sent}")
    if args.vad:
        saved_pct = 100.0 * r.saved_by_silence / max(1, r.blocks)
        print(f"saved by silence: {r.saved_by_silence} of {r.blocks} blocks ({saved_pct:.1f} %, voice activity effect)")
    print(f"lost (injected):  {st.lost} ({lost_pct:.1f} %)")
    print(f"reordered:        {st.reordered}")
    print(f"too late:         {jb['packets_too_late']} (arrived after their time to play)")
    print(f"concealed:        {concealed} frames (Opus loss concealment)")
    print(f"FEC-recovered:    {jb['audio_lost_fec']} frames (rebuilt from the next packet)")
    print(f"silent pops:      {r.silent_pops} of {r.chunks}")
    print("jitter buffer:")
    width = max(len(name) for name in jb)
    for name, value in jb.items():
        print(f"  {name:<{width}}  {value}")
    return 0


def percentage(text: str) -> float:
    v = float(text)
    if not 0.0 <= v <= 100.0:
        raise argparse.ArgumentTypeError(f"{text} is not a percentage in 0..100")
    return v


def non_negative(text: str) -> float:
    v = float(text)
    if not v >= 0.0:
        raise argparse.ArgumentTypeError(f"{text} is negative")
    return v


def positive_int(text: str) -> int:
    v = int(text)
    if v <= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive integer")
    return v


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Encode a WAV file with VornEncoder, pass the datagrams through a simulated network "
        "(loss, jitter, reordering) and decode them with one VornDecoder into a WAV file.",
    )
    p.add_argument("input", help="input WAV file (mono or stereo, any rate)")
    p.add_argument("output", nargs="?", default="loopback_out.wav", help="output WAV file (default: %(default)s)")
    net = p.add_argument_group("network")
    net.add_argument("--loss", type=percentage, default=5.0, help="packet loss in %% (default: %(default)s)")
    net.add_argument("--jitter", type=non_negative, default=10.0,
                     help="uniform random extra delay in ms, 0..jitter (default: %(default)s)")
    net.add_argument("--latency", type=non_negative, default=30.0, help="fixed one-way delay in ms (default: %(default)s)")
    net.add_argument("--reorder", type=percentage, default=0.0,
                     help="%% of packets held back by one to two packet intervals (default: %(default)s)")
    net.add_argument("--seed", type=int, default=1, help="random seed of the network (default: %(default)s)")
    enc = p.add_argument_group("encoder")
    enc.add_argument("--bitrate", type=positive_int, default=None,
                     help="Opus bit rate in bit/s (default: 32000 mono, 128000 stereo)")
    enc.add_argument("--expected-loss", type=int, default=15, choices=range(0, 101), metavar="PERCENT",
                     help="loss the encoder's FEC is tuned for (default: %(default)s)")
    enc.add_argument("--vad", action="store_true",
                     help="voice activity effect on the encoder: silence is not sent; reports the packets saved")
    dec = p.add_argument_group("decoder")
    dec.add_argument("--rate", type=positive_int, default=None, help="output sample rate in Hz (default: the input's)")
    dec.add_argument("--channels", choices=("mono", "stereo", "same"), default="same",
                     help="output layout (default: same as the input)")
    dec.add_argument("--tail", type=non_negative, default=200.0,
                     help="extra ms of playback after the last packet is due (default: %(default)s)")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress line on stderr (default: for inputs of 10 s or more when stderr is a terminal)")
    p.add_argument("--progress-after", type=non_negative, default=10.0, help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        return run(args)
    except BrokenPipeError:
        # The reader of our output went away (for example `| head`): not an error of ours.
        sys.stdout = None
        return 0


if __name__ == "__main__":
    sys.exit(main())
