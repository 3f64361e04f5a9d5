#!/usr/bin/env bash
# Lists every include arrow between the rooms (the theme folders) of each library folder that has
# them and fails on one that climbs. An area's rooms are ranked from the bottom; a file may include
# its own room and the rooms of a lower rank of its area, nothing else. Rooms of one rank stand
# side by side and include nothing of each other, unless the table marks the rank a knot: rooms
# that include each other, which must then still do so (a knot that came undone is a rank to
# split). The table:
#
#   image/     0  core/ and OpenCL/, a knot: the image type, memory, threads and progress, and
#                 the device layer that the image type keeps its device copies in
#              1  exactmath/         the eight-lane copies of the C library's maths
#              2  pixels/            per-pixel operations, conversions, copies and colour spaces
#              3  filtering/         convolution, blur and resampling
#              4  statistics/ and pyramids/: colour statistics and transfers; mip-maps and fills
#              5  the files in image/ itself: ImageAPI, the error-code face of them all
#   features/  0  numerics/ and projection/: matrices, solvers and span loops; the projective warp
#              1  planes/            single-channel float images and their filters
#              2  keypoints/ and motion/: scale spaces, keypoints and descriptors; global motion
#              3  tracking/          good features, pyramids and KLT tracking
#              4  matching/          the matching driver and the transform fits
#   warp/      0  inverse/           the inverse warp
#              1  mesh/              the forward warp's mesh: its parameter block, line vertices,
#                                    triangle rasterisers
#              2  forward/           the forward warp, its splat passes and its GL road
#   ofxsrc/Vantrel/, the effects:
#              0  Common/ and Stereo/Match/: what the colour effects share; the stereo match
#              1  Color/, ColorBasic/, ColorPlus/ and Stereo/: the four effects
#
# A room is one folder: a folder inside a room is a room of its own (Stereo/Match/ in Stereo/),
# which the table must list. Every file of an area lies in a room of the table (its tests/ and
# fuzz/ folders aside, at any depth, which may include any room), and every room of the table is
# there. What an area includes from outside itself (another area, platform/, the system) is not
# checked here; an include that climbs out of its folder ("../") is refused, since its room cannot
# be told. An include names a file beside the including one, below its folder ("Match/x.h"), or
# by its path from the root.
#
# Usage: layers.sh [-v] [root]. With -v every arrow between rooms is printed, not only those that
# climb; root is the source tree to check (the repository this script is in by default).
set -euo pipefail
verbose=
if [ "${1:-}" = -v ]; then
  verbose=1
  shift
fi
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# area rank rooms... ["knot"]; "." is the files directly in the area's folder.
table=(
  "image     0 core OpenCL knot"
  "image     1 exactmath"
  "image     2 pixels"
  "image     3 filtering"
  "image     4 statistics pyramids"
  "image     5 ."
  "features  0 numerics projection"
  "features  1 planes"
  "features  2 keypoints motion"
  "features  3 tracking"
  "features  4 matching"
  "warp      0 inverse"
  "warp      1 mesh"
  "warp      2 forward"
  "ofxsrc/Vantrel 0 Common Stereo/Match"
  "ofxsrc/Vantrel 1 Color ColorBasic ColorPlus Stereo"
)

declare -A rank_of knot areas_seen
areas=()
faults=0
for row in "${table[@]}"; do
  read -r -a words <<<"$row"
  area=${words[0]} rank=${words[1]}
  rooms=("${words[@]:2}")
  if [ "${rooms[-1]}" = knot ]; then
    unset 'rooms[-1]'
    knot[$area/$rank]=1
  fi
  [ -n "${areas_seen[$area]:-}" ] || { areas+=("$area"); areas_seen[$area]=1; }
  for room in "${rooms[@]}"; do
    rank_of[$area/$room]=$rank
    if [ "$room" != . ] && [ ! -d "$area/$room" ]; then
      echo "the table names $area/$room/, which is not there"
      faults=$((faults + 1))
    fi
  done
done

# The folder of a file or include path relative to its area ("." for the area's own files), in
# a variable: no subshell per file or include.
folder_of() {
  case "$1" in
    */*) folder=${1%/*} ;;
    *) folder=. ;;
  esac
}

# The room an include names, seen from a file in room $3 of area $2: "<area>/<room>/x.h",
# "<area>/x.h" (the area's own files), a bare name beside the file, a path below the file's room
# ("<subroom>/x.h"), or outside the area. A folder that the table does not list answers its path,
# whose rank is unknown. Answers in a variable: no subshell per include.
room_of() {
  local path=$1 area=$2 from=$3 below
  case "$path" in
    ../* | */../* | ./*) to=unresolved ;;
    "$area"/*) folder_of "${path#"$area"/}"; to=$folder ;;
    */*)
      folder_of "$path"
      if [ "$from" = . ]; then below=$folder; else below=$from/$folder; fi
      if [ -n "${rank_of[$area/$below]:-}" ]; then to=$below; else to=outside; fi
      ;;
    *) to=$from ;;
  esac
}

declare -A inward outward # knot rooms with an arrow to (from) another room of their rank
for area in "${areas[@]}"; do
  files=()
  while IFS= read -r file; do
    folder_of "$file"
    from=$folder
    if [ -n "${rank_of[$area/$from]:-}" ]; then
      files+=("$file")
    else
      echo "not in a room of the table: $area/$file"
      faults=$((faults + 1))
    fi
  done < <(cd "$area" && find . -type d \( -name tests -o -name fuzz \) -prune -o -type f \
             \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print | sed 's|^\./||' | sort)
  arrows=0
  climbs=0
  # One grep for the whole area: "file:path" for every quoted include.
  while IFS= read -r line; do
    file=${line%%:*}
    path=${line#*:}
    folder_of "$file"
    from=$folder
    room_of "$path" "$area" "$from"
    [ "$to" = outside ] && continue
    [ "$to" = "$from" ] && continue
    arrows=$((arrows + 1))
    a=${rank_of[$area/$from]}
    b=${rank_of[$area/$to]:-unknown}
    if [ "$b" = unknown ] || [ "$b" -gt "$a" ] ||
       { [ "$b" -eq "$a" ] && [ -z "${knot[$area/$a]:-}" ]; }; then
      echo "climbs: $area/$file -> $path ($from, rank $a -> $to, rank $b)"
      climbs=$((climbs + 1))
      continue
    fi
    if [ "$b" -eq "$a" ]; then
      outward[$area/$from]=1
      inward[$area/$to]=1
    fi
    if [ -n "$verbose" ]; then echo "down:   $area/$file -> $path"; fi
  done < <(cd "$area" && [ ${#files[@]} -gt 0 ] &&
             grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${files[@]}" |
             sed 's/^\([^:]*\):[^"]*"\([^"]*\)".*/\1:\2/')
  echo "$area/: $arrows include arrows between its rooms, $climbs climbing"
  faults=$((faults + climbs))
done

for row in "${table[@]}"; do
  read -r -a words <<<"$row"
  [ "${words[-1]}" = knot ] || continue
  for room in "${words[@]:2:${#words[@]}-3}"; do
    if [ -z "${outward[${words[0]}/$room]:-}" ] || [ -z "${inward[${words[0]}/$room]:-}" ]; then
      echo "a knot no longer: ${words[0]}/$room/ and the rest of rank ${words[1]} do not include" \
           "each other"
      faults=$((faults + 1))
    fi
  done
done

[ "$faults" -eq 0 ]
