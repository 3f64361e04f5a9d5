#!/usr/bin/env bash
# Builds the test preset (AddressSanitizer + UndefinedBehaviorSanitizer) and the release bundles,
# runs every test, then the threaded splat tests under ThreadSanitizer (the tsan preset).
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's opencv-doc examples hold the photographs the colour matches are tested on.
bash scripts/setup.sh opencv-doc
jobs=$(nproc)
# One GoogleTest shard of every test program per core (2 to 8): each shard is a process whose
# sanitizer set-up and leak scan cost about half a second, which few cores pay for in turn.
shards=$(( jobs < 2 ? 2 : (jobs > 8 ? 8 : jobs) ))
cmake --preset test -DVANTREL_TEST_SHARDS="$shards" >/dev/null
cmake --build --preset test -j "$jobs"
# The release bundles as well (the four of them only, not the release tests or benchmarks): the
# shipped-bundle tests read what they need of the system and pin their renders. The exact-maths
# checker is built with them so that it keeps compiling (it is run by hand).
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" \
  --target VantrelStereo VantrelColorPlus VantrelColor VantrelColorBasic check_exact_math
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset test -j "$jobs" "$@"

# The forward warp's threaded splat once more under ThreadSanitizer, which cannot share the build
# above: a build of its own of the image and warp libraries and the two files of those tests.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
ctest --preset tsan -j "$jobs"
