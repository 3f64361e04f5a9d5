#!/usr/bin/env bash
# Checks that the layer check (layers.sh) catches what it is there for: in a copy of the roomed
# areas, each case below adds one include (or one file, in a folder the table may not list) and
# the check must fail naming it; the copy as it is must pass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for area in image features warp ofxsrc/Vantrel; do
  (cd "$here/.." && find "$area" -type d \( -name tests -o -name fuzz \) -prune -o -type f \
     \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print) |
    (cd "$here/.." && xargs cp --parents -t "$work")
done

failures=0
if ! out=$(bash "$here/layers.sh" "$work" 2>&1); then
  echo "the unchanged copy fails the check:"
  echo "$out"
  failures=$((failures + 1))
fi

# file to change | line added to it | what the check must say
cases=(
  "image/core/PLImage.h|#include \"image/ImageAPI.h\"|climbs: image/core/PLImage.h -> image/ImageAPI.h"
  "image/statistics/ColourStatistics.h|#include \"image/pyramids/MipMap.h\"|climbs: image/statistics/ColourStatistics.h"
  "image/pixels/PixelRows.h|#include \"../filtering/Samplers.h\"|climbs: image/pixels/PixelRows.h -> ../filtering"
  "features/numerics/TalvixMatrix.h|#include \"features/projection/WarpGeometry.h\"|climbs: features/numerics/TalvixMatrix.h"
  "features/planes/FloatImage.h|#include \"features/matching/FeatureMatchDriver.h\"|climbs: features/planes/FloatImage.h"
  "warp/inverse/InverseWarp.h|#include \"warp/forward/ForwardWarp.h\"|climbs: warp/inverse/InverseWarp.h -> warp/forward/ForwardWarp.h"
  "warp/mesh/MeshLines.h|#include \"warp/forward/ForwardWarpRows.h\"|climbs: warp/mesh/MeshLines.h"
  "features/Loose.h|#include <cstdint>|not in a room of the table: features/Loose.h"
  "features/extra/Loose.h|#include <cstdint>|not in a room of the table: features/extra/Loose.h"
  "ofxsrc/Vantrel/Stereo/Match/StereoMatch.h|#include \"ofxsrc/Vantrel/Stereo/StereoParamNames.h\"|climbs: ofxsrc/Vantrel/Stereo/Match/StereoMatch.h"
  "ofxsrc/Vantrel/Common/ColourCodes.h|#include \"ofxsrc/Vantrel/Color/ColorParamNames.h\"|climbs: ofxsrc/Vantrel/Common/ColourCodes.h"
  "ofxsrc/Vantrel/ColorPlus/ColorPlusParamNames.h|#include \"ofxsrc/Vantrel/Color/ColorParamNames.h\"|climbs: ofxsrc/Vantrel/ColorPlus/ColorPlusParamNames.h"
  "ofxsrc/Vantrel/Stereo/Match/StereoMasks.h|#include \"ofxsrc/Vantrel/Common/ColourCodes.h\"|climbs: ofxsrc/Vantrel/Stereo/Match/StereoMasks.h"
  "ofxsrc/Vantrel/Stereo/Preview/Loose.h|#include <cstdint>|not in a room of the table: ofxsrc/Vantrel/Stereo/Preview/Loose.h"
  "ofxsrc/Vantrel/Extra/Loose.h|#include <cstdint>|not in a room of the table: ofxsrc/Vantrel/Extra/Loose.h"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  planted=
  [ -d "$work/$(dirname "$file")" ] || planted=$work/$(dirname "$file")
  mkdir -p "$work/$(dirname "$file")"
  existed=0
  if [ -f "$work/$file" ]; then
    existed=1
    cp "$work/$file" "$work/$file.kept"
  fi
  echo "$line" >>"$work/$file"
  if out=$(bash "$here/layers.sh" "$work" 2>&1); then
    echo "passed with $file: $line"
    failures=$((failures + 1))
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "failed with $file: $line, without saying \"$expected\":"
    echo "$out"
    failures=$((failures + 1))
  fi
  if [ "$existed" = 1 ]; then mv "$work/$file.kept" "$work/$file"; else rm "$work/$file"; fi
  # A planted folder goes again, so that it cannot stand in the next case's way.
  if [ -n "$planted" ]; then rmdir "$planted"; fi
done

[ "$failures" -eq 0 ] && echo "the layer check caught all ${#cases[@]} faults"
[ "$failures" -eq 0 ]
