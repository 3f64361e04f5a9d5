#!/usr/bin/env bash
# The main job: builds the release bundles and runs a short demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
# Until the first effect bundle exists the demonstration is a short benchmark run of the image
# library's hot paths on HD frames (scripts/bench.sh runs every case, 4K included, beside OpenCV).
declare -A filter=(
  [bench_parallel]='.'
  [bench_pixel_ops]='size:0'
  [bench_resize_colour]='^BM_PL'
  [bench_fill_mip]='size:0'
  [bench_colour_transfer]='^BM_PL.*/0/|^BM_QV.*/0/'
)
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  "$b" --benchmark_min_time=0.05 --benchmark_filter="${filter[$name]:-1920}"
done
