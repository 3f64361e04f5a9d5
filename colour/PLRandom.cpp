// The colour library's pseudo-random generator.
#include "PLRandom.h"

namespace {
thread_local uint32_t tSeed = 1;
} // namespace

void PLSeedRandom(uint32_t seed) { tSeed = seed; }

int32_t PLRandom() {
  tSeed = tSeed * 214013u + 2531011u;
  return static_cast<int32_t>((tSeed >> 16) & 0x7fffu);
}
