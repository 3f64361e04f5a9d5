#!/usr/bin/env bash
# The main job: builds the release bundles and runs a short demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
# Until the first effect bundle exists the demonstration is a short benchmark run of the image
# library's hot paths on HD frames: every benchmark names its frame size with the label of
# bench/bench_util.h (scripts/bench.sh runs every case, 4K included, beside OpenCV).
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.05 --benchmark_filter='/HD(/|$)'
done
