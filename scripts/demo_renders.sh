#!/usr/bin/env bash
# Renders the four effects on photograph pairs with vantrel-render and writes, per render, a
# side-by-side sheet and one summary line: effect, method, size, time and the colour distance
# to the reference before and after the match.
#
# usage: demo_renders.sh BUILD_DIR DATA_DIR OUT_DIR
#   BUILD_DIR  a configured and built tree (holds bundles/ and host/vantrel-render, vantrel-image)
#   DATA_DIR   holds leuvenA, leuvenB, aero1, aero3, aloeL and aloeR as .jpg or .png
#   OUT_DIR    receives the rendered images, the sheets and summary.txt (created if missing)
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 BUILD_DIR DATA_DIR OUT_DIR" >&2
  exit 2
fi
build=$1
data=$2
out=$3
render="$build/host/vantrel-render"
image="$build/host/vantrel-image"
bundles="$build/bundles"
for tool in "$render" "$image"; do
  [ -x "$tool" ] || { echo "demo: $tool is missing; build first" >&2; exit 1; }
done
mkdir -p "$out/work"
summary="$out/summary.txt"
: >"$summary"

# The photograph named NAME in the data folder, as .jpg or .png.
input() {
  local f
  for f in "$data/$1.jpg" "$data/$1.png"; do
    [ -f "$f" ] && { echo "$f"; return; }
  done
  echo "demo: $data holds no $1.jpg or $1.png" >&2
  exit 1
}

total=9
step=0
# run LABEL EFFECT METHOD INPUT REFERENCE TRUTH SHEET_INPUTS -- RENDER_ARGS...
# Renders into $out/LABEL.png, compares INPUT and the result with TRUTH (the reference's colours
# for the colour effects, the ungraded view for the stereo match) and writes the sheet.
run() {
  local label=$1 effect=$2 method=$3 input=$4 reference=$5 truth=$6 compare=$7
  shift 7
  step=$((step + 1))
  printf '[%d/%d] %s, %s ...\n' "$step" "$total" "$effect" "$method"
  local result="$out/$label.png"
  local start=$EPOCHREALTIME
  if ! "$render" "$bundles/$effect.ofx.bundle" "$@" -o "$result" >"$out/work/$label.log" 2>&1; then
    cat "$out/work/$label.log" >&2
    echo "demo: $effect ($method) failed" >&2
    exit 1
  fi
  local end=$EPOCHREALTIME
  local seconds
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  local before after
  before=$("$image" compare "$input" "$truth" $compare)
  after=$("$image" compare "$result" "$truth" $compare)
  "$image" side "$out/$label-sheet.png" "$input" "$reference" "$result" --height 360 >/dev/null
  local line
  line=$(printf '%-18s %-36s %9s %6s s   dE %6s -> %6s' "$effect" "$method" \
    "$("$image" size "$input")" "$seconds" "$before" "$after")
  echo "      $line"
  echo "$line" >>"$summary"
}

leuvenA=$(input leuvenA)
leuvenB=$(input leuvenB)
aero1=$(input aero1)
aero3=$(input aero3)
aloeL=$(input aloeL)
aloeR=$(input aloeR)

# The colour effects match photographs of different framing, so their distance is that of the
# images' mean colours; the stereo match is measured pixel by pixel against the view before the
# demo graded it.
means=--means

run colorplus-meanshift VantrelColorPlus "Mean shift (default)" "$aero3" "$aero1" "$aero1" $means \
  --clip "Source=$aero3" --clip "Reference=$aero1"
run colorplus-histlab VantrelColorPlus "Histogram LAB" "$aero3" "$aero1" "$aero1" $means \
  --clip "Source=$aero3" --clip "Reference=$aero1" --param "transferMethod=Histogram LAB"

# VantrelColor's filter context has one clip: the reference is a still at another frame of it,
# so frame 0 of a two-frame sequence holds the reference and frame 1 the source.
ln -sf "$(realpath "$leuvenA")" "$out/work/leuven.0.${leuvenA##*.}"
ln -sf "$(realpath "$leuvenB")" "$out/work/leuven.1.${leuvenB##*.}"
if [ "${leuvenA##*.}" != "${leuvenB##*.}" ]; then
  echo "demo: leuvenA and leuvenB must share one file type" >&2
  exit 1
fi
leuven_seq="$out/work/leuven.#.${leuvenA##*.}"
run color-meanshift VantrelColor "Mean shift RGB (default)" "$leuvenB" "$leuvenA" "$leuvenA" \
  $means --host vegas --clip "Source=$leuven_seq" --frames 1 --param still1Time=0
run color-histlab VantrelColor "Histogram 1 LAB" "$leuvenB" "$leuvenA" "$leuvenA" $means \
  --host vegas --clip "Source=$leuven_seq" --frames 1 --param still1Time=0 \
  --param "transferMethod=Histogram 1" --param colorSpace=LAB

run colorbasic-meanshift VantrelColorBasic "Mean shift RGB (default)" "$aero1" "$aero3" "$aero3" \
  $means --clip "Source=$aero1" --clip "Reference=$aero3"
run colorbasic-gainoffset VantrelColorBasic "GainOffset LAB" "$aero1" "$aero3" "$aero3" $means \
  --clip "Source=$aero1" --clip "Reference=$aero3" --param transferMethod=GainOffset \
  --param colorSpace=LAB

# The stereo pair matches in colour already, so one view is graded warmer and darker here; the
# effect is to bring it back to the other view's colours.
graded="$out/work/aloeR-graded.png"
"$image" grade "$aloeR" "$graded" --gain 1.15,0.95,0.8 --offset 0.02,0,0 --gamma 0.9,1,1.05
run stereo-global VantrelStereo "Gain + Offset (default)" "$graded" "$aloeL" "$aloeR" "" \
  --clip "Target=$graded" --clip "MatchTo=$aloeL"
run stereo-labhist VantrelStereo "LAB Histogram" "$graded" "$aloeL" "$aloeR" "" \
  --clip "Target=$graded" --clip "MatchTo=$aloeL" --param "globalMode=LAB Histogram"
run stereo-local VantrelStereo "RGB Histogram Wider Baseline, local" "$graded" "$aloeL" "$aloeR" \
  "" --clip "Target=$graded" --clip "MatchTo=$aloeL" \
  --param "globalMode=RGB Histogram Wider Baseline" \
  --param "localMatchMode=Global Match Refinement Only"

echo "demo: results and side-by-side sheets in $out"
