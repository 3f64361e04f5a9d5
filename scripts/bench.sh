#!/usr/bin/env bash
# Builds the release preset with OpenCV (the other side of many cases) and the photographs of
# opencv-doc (the frames of the render benchmarks) available, and runs the benchmarks.
# Arguments are passed to every benchmark program (for example --benchmark_filter=Blur).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh libopencv-dev opencv-doc
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
status=0
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
exit $status
