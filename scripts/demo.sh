#!/usr/bin/env bash
# The main job: builds the release bundles and the two command-line tools that drive them, and
# shows the four effects matching colours on real photographs (Debian's opencv-doc examples), with
# side-by-side sheets and a summary in out/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh opencv-doc
cmake --preset release >/dev/null
# Only what the renders need; scripts/bench.sh builds the whole preset.
cmake --build --preset release -j "$(nproc)" \
  --target VantrelStereo VantrelColorPlus VantrelColor VantrelColorBasic vantrel-render \
  vantrel-image
data=/usr/share/doc/opencv-doc/examples/data
echo "== rendering the four effects on photographs from $data"
rm -rf out/demo
start=$EPOCHREALTIME
bash scripts/demo_renders.sh build/release "$data" out/demo
echo "== summary (dE: mean CIE76 colour distance before -> after the match; colour effects: of the mean colours to the reference, stereo: per pixel to the view before the demo graded it)"
cat out/demo/summary.txt
awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "demo: rendered in %.1f s\n", b - a }'
