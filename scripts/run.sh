#!/usr/bin/env bash
# One entry point for the two jobs of this repository:
#   bash scripts/run.sh demo   set everything up, build and install, run the demo
#   bash scripts/run.sh test   set everything up, build, run every test
# VORN_SANITIZE=1 builds the module and the C++ tests with ASan + UBSan instead.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
cd "$top"
PYTHON=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
JOBS=${VORN_JOBS:-$(nproc)}
FUZZ_SECONDS=${VORN_FUZZ_SECONDS:-10}

say() { printf '[run] %s\n' "$*" >&2; }

mode=${1:-}
case "$mode" in
  demo|test) ;;
  *) echo "usage: bash scripts/run.sh demo|test" >&2; exit 2 ;;
esac

bash "$here/setup.sh"

build_dir=build/py
defines=()
if [ "${VORN_SANITIZE:-0}" = 1 ]; then
  build_dir=build/asan
  defines+=(-C cmake.define.VORN_SANITIZE=ON -C cmake.build-type=RelWithDebInfo)
fi
if [ "$mode" = test ]; then
  defines+=(-C cmake.define.VORN_TESTS=ON -C cmake.define.VORN_BENCH=ON)
fi

say "building and installing the module ($build_dir)"
CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$PYTHON" -m pip install --no-build-isolation --no-deps -q \
  -C build-dir="$build_dir" "${defines[@]}" .

asan_env=()
if [ "${VORN_SANITIZE:-0}" = 1 ]; then
  asan_env=(env "LD_PRELOAD=$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
            ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
fi

if [ "$mode" = demo ]; then
  say "running the token demo"
  "${asan_env[@]}" "$PYTHON" examples/demo.py

  # Voice chat: peer A speaks the sample, peer B hears it through the room server.
  mkdir -p build/demo
  speech=build/demo/speech.wav
  rm -f "$speech"
  text="Hello from the voice chat. Every twenty milliseconds of this sentence travels as \
one packet from the first peer, through the room server, to the second peer. \
The quick brown fox jumps over the lazy dog."
  if command -v espeak-ng >/dev/null 2>&1 && espeak-ng -w "$speech" "$text" >/dev/null 2>&1 \
     && [ -s "$speech" ]; then
    say "speech sample made with espeak-ng: $speech"
  else
    say "espeak-ng is not available; using a generated test signal instead of speech"
    "$PYTHON" examples/test_signal.py "$speech"
  fi
  say "running the voice chat: two peers in a room on a local vorn-server"
  "${asan_env[@]}" "$PYTHON" examples/voice_chat.py "$speech" build/demo/heard.wav
  exit 0
fi

say "C++ unit tests"
ctest --test-dir "$build_dir" --output-on-failure -j "$JOBS" --no-tests=error

say "fuzz targets (${FUZZ_SECONDS}s each)"
bash "$here/fuzz.sh" "$FUZZ_SECONDS"

say "benchmarks (smoke run)"
for b in "$build_dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.01 >/dev/null
done
"${asan_env[@]}" "$PYTHON" bench/rooms_bench.py --quick >/dev/null

say "Python tests"
"${asan_env[@]}" "$PYTHON" -m pytest -q tests/python
