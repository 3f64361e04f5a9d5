#!/usr/bin/env bash
# Sorts the include blocks of the given files (all C++ files of the tree when none is given) by
# .clang-format, and touches nothing else: clang-format is given only the line ranges of runs of
# #include lines.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format || command -v clang-format-14) || {
  echo "clang-format is needed (Debian: clang-format)" >&2
  exit 1
}
if [ $# -eq 0 ]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.inc' '*.cxx')
else
  files=("$@")
fi
for f in "${files[@]}"; do
  ranges=$(awk '/^#include/ { if (!start) start = NR; last = NR; next }
                { if (start) { printf "--lines=%d:%d ", start, last; start = 0 } }
                END { if (start) printf "--lines=%d:%d ", start, last }' "$f")
  # shellcheck disable=SC2086
  [ -n "$ranges" ] && "$format" -i $ranges "$f"
done
exit 0
