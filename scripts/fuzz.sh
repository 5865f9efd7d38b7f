#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one.
#   bash scripts/fuzz.sh [seconds-per-target] [target-name]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
cd "$top"
seconds=${1:-10}
only=${2:-}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVORN_FUZZ=ON -DVORN_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ran=0
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  name=${name#fuzz_}
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  work=$(mktemp -d)
  [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$work/"
  mkdir -p tests/fuzz/artifacts
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="tests/fuzz/artifacts/$name-" "$work" >"$work.log" 2>&1; then
    tail -n 60 "$work.log" >&2
    echo "fuzz target $name failed (crash input in tests/fuzz/artifacts/)" >&2
    exit 1
  fi
  printf '[fuzz] %s: %s\n' "$name" "$(grep -E '^(#[0-9]+|Done)' "$work.log" | tail -n 1)" >&2
  rm -rf "$work" "$work.log"
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no fuzz target ran" >&2; exit 1; }
