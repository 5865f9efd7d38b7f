"""Runs bench_audio and prints the overhead of our audio coding path over bare libopus.

    python3 bench/audio_ratio.py [path/to/bench_audio] [--repetitions N] [--min-time S]

Each benchmark runs N times, interleaved in random order so that load from elsewhere
on the machine hits both sides of a pair alike; the ratio is taken from the medians of
the CPU time per 20 ms block. The goal is a ratio of at most 1.15; the script reports
the figures and does not fail on them.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

GOAL = 1.15
PAIRS = [
    ("encode", "BM_EncoderPushPop", "BM_OpusEncodeBare", "Encoder push + pop vs opus_encode_float"),
    ("decode", "BM_DecoderPushPop", "BM_OpusDecodeBare", "Decoder push + pop vs opus_decode_float"),
]


def default_binary() -> str:
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(os.path.dirname(here), "build", "py", "bench", "bench_audio")


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="audio_ratio", description=__doc__.splitlines()[0])
    p.add_argument("binary", nargs="?", default=default_binary(), help="bench_audio binary (default: %(default)s)")
    p.add_argument("--repetitions", type=int, default=5, help="runs of each benchmark (default: %(default)s)")
    p.add_argument("--min-time", type=float, default=0.5, help="seconds per run (default: %(default)s)")
    args = p.parse_args(argv)
    if not os.access(args.binary, os.X_OK):
        print(f"audio_ratio: error: no benchmark binary at {args.binary} (build with -DVORN_BENCH=ON)", file=sys.stderr)
        return 2

    cmd = [
        args.binary,
        "--benchmark_format=json",
        f"--benchmark_min_time={args.min_time}",
        f"--benchmark_repetitions={args.repetitions}",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=false",
    ]
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        print(f"audio_ratio: error: {args.binary} exited with {run.returncode}", file=sys.stderr)
        return 1
    report = json.loads(run.stdout)

    times: dict[str, list[float]] = {}
    for b in report["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            print(f"audio_ratio: error: {b['name']}: {b.get('error_message')}", file=sys.stderr)
            return 1
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
        times.setdefault(b["run_name"], []).append(b["cpu_time"] * scale)

    ctx = report.get("context", {})
    print(f"bench_audio: {ctx.get('num_cpus', '?')} CPUs, {args.repetitions} repetitions, "
          f"median CPU time per 20 ms block")
    worst = 0.0
    for key, ours, bare, text in PAIRS:
        if ours not in times or bare not in times:
            print(f"audio_ratio: error: {ours} or {bare} missing from the report", file=sys.stderr)
            return 1
        t_ours, t_bare = statistics.median(times[ours]), statistics.median(times[bare])
        ratio = t_ours / t_bare
        worst = max(worst, ratio)
        spread = max(times[ours]) / min(times[ours])
        print(f"{key}: {text}")
        print(f"  ours {t_ours:9.2f} us   bare {t_bare:9.2f} us   overhead {t_ours - t_bare:+8.2f} us   "
              f"ratio {ratio:.3f}   (ours' run-to-run spread x{spread:.2f})")
    verdict = "within" if worst <= GOAL else "ABOVE"
    print(f"worst ratio {worst:.3f}: {verdict} the goal of {GOAL}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
