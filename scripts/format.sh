#!/usr/bin/env bash
# Formats the C and C++ files of the tree by .clang-format (include blocks sorted too): the given
# files, or every one git tracks when none is given. With --check it changes nothing and fails
# where a file is not as clang-format writes it, naming the file and its first line that differs
# (the CTest test `format`, so that a diff never has to carry reformatting).
#
#   bash scripts/format.sh                      # format the whole tree
#   bash scripts/format.sh --check              # what the test runs
#   bash scripts/format.sh image/core/PLImage.cpp
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi

# The layout is clang-format 14's (Debian's clang-format-14, which scripts/setup.sh installs):
# other versions break some constructs differently, and would fail the check on a formatted tree.
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ] || ! "$format" --version | grep -q 'version 14\.'; then
  echo "format: clang-format 14 is needed (Debian: clang-format-14; scripts/setup.sh installs it)" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' '*.cxx' '*.inc')
else
  # A copy of the sources outside git: the same kinds of file, build trees left out.
  mapfile -t files < <(find . \( -path ./build -o -path ./out -o -path ./.git \) -prune -o \
    -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
    -o -name '*.cxx' -o -name '*.inc' \) -print | sed 's|^\./||' | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no files" >&2
  exit 1
fi

jobs=$(nproc 2>/dev/null || echo 2)
if [ $check -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 32 "$format" -i
  exit 0
fi

# One message a file (its first line that differs): a tree formatted by another tool would
# otherwise print every line of it.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -P "$jobs" -n 32 "$format" --dry-run -Werror --ferror-limit=1 2>"$report" || status=$?
cat "$report" >&2
if [ $status -ne 0 ]; then
  bad=$(grep -c 'error: code should be clang-formatted' "$report" || true)
  if [ "$bad" -gt 0 ]; then
    echo "format: ${bad} of ${#files[@]} files are not formatted as .clang-format says;" \
         "bash scripts/format.sh FILE... formats them" >&2
  else
    echo "format: clang-format failed" >&2
  fi
  exit 1
fi
echo "format: ${#files[@]} files, each as .clang-format writes it"
