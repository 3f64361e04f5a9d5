#!/usr/bin/env bash
# Lists every include arrow between the folders of the image library and fails on one that
# climbs. The layers, from the bottom:
#   0  core/ and OpenCL/  the image type, memory, threads and progress, and the device layer that
#                         the image type keeps its device copies in (the two include each other)
#   1  exactmath/         the eight-lane copies of the C library's maths
#   2  pixels/            per-pixel operations, conversions, copies and colour spaces
#   3  filtering/         convolution, blur and resampling
#   4  statistics/ and pyramids/  (neither includes the other)
#   5  ImageAPI           the error-code face of them all
# A file may include its own folder and any layer below its own, nothing else.
# With -v every arrow between folders is printed, not only those that climb.
set -euo pipefail
cd "$(dirname "$0")/../image"
verbose=${1:-}

# Both helpers answer in a variable (layer, folder): no subshell per include.
layer_of() {
  case "$1" in
    core | OpenCL) layer=0 ;;
    exactmath) layer=1 ;;
    pixels) layer=2 ;;
    filtering) layer=3 ;;
    statistics | pyramids) layer=4 ;;
    api) layer=5 ;;
    *) layer=unknown ;;
  esac
}

# The folder an include names, seen from a file in folder $2: "image/<folder>/x.h", "image/x.h"
# (the API) or a bare name beside the file.
folder_of() {
  local path=$1 from=$2
  case "$path" in
    image/*/*) path=${path#image/}; folder=${path%%/*} ;;
    image/*) folder=api ;;
    */*) folder=outside ;;
    *) folder=$from ;;
  esac
}

arrows=0
climbs=0
while IFS= read -r file; do
  from=$(dirname "$file")
  [ "$from" = . ] && from=api
  while IFS= read -r path; do
    folder_of "$path" "$from"
    to=$folder
    [ "$to" = outside ] && continue
    [ "$to" = "$from" ] && continue
    arrows=$((arrows + 1))
    layer_of "$from"
    a=$layer
    layer_of "$to"
    b=$layer
    if [ "$a" = unknown ] || [ "$b" = unknown ] || [ "$b" -gt "$a" ] ||
       { [ "$b" -eq "$a" ] && [ "$a" -ne 0 ]; }; then
      echo "climbs: $file -> $path ($from, layer $a -> $to, layer $b)"
      climbs=$((climbs + 1))
    elif [ "$verbose" = -v ]; then
      echo "down:   $file -> $path"
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -path ./tests -prune -o -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) \
           -print | sed 's|^\./||' | sort)

echo "$arrows include arrows between the image library's folders, $climbs climbing"
[ "$climbs" -eq 0 ]
