#pragma once
// Helpers of the forward mesh warp's tests: pixel types by channel type, a small random
// generator and the instrumented row lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "testsupport/images.h"

namespace vtest {

inline int32_t PixelTypeOf(uint8_t) { return kPLPixel8; }
inline int32_t PixelTypeOf(uint16_t) { return kPLPixel16; }
inline int32_t PixelTypeOf(float) { return kPLPixelFloat; }

inline uint8_t CountAt(const PLImage& count, int64_t x, int64_t y) {
  return *count.RawPixelAddress(x, y);
}

struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed * 2862933555777941757ull + 3037000493ull) {}
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  // Uniform in [lo, hi).
  float Uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(Next() & 0xFFFFFF) / 16777216.0f;
  }
};

// A row lock that records what the rasteriser does with it. Lock and Unlock take the real spin
// lock too; held() is the row whose lock is currently held (-1 for none), checked by the tests'
// pixel rules.
struct CountingLock {
  static inline int32_t heldRow = -1;
  static inline int32_t heldCount = 0;
  static inline int32_t nested = 0;
  static inline std::vector<int32_t> taken; // rows, in the order their locks were taken

  int32_t row = 0;
  SpinLock lock;

  void Lock() {
    if (heldCount != 0) ++nested;
    lock.Lock();
    ++heldCount;
    heldRow = row;
    taken.push_back(row);
  }
  void Unlock() {
    --heldCount;
    heldRow = -1;
    lock.Unlock();
  }
  static void Reset() {
    heldRow = -1;
    heldCount = 0;
    nested = 0;
    taken.clear();
  }
};

// One CountingLock per row, and the pointer array the rasterisers take.
struct CountingLocks {
  std::vector<CountingLock> locks;
  std::vector<CountingLock*> pointers;
  explicit CountingLocks(int32_t rows) : locks(static_cast<size_t>(rows)) {
    for (int32_t r = 0; r < rows; ++r) {
      locks[static_cast<size_t>(r)].row = r;
      pointers.push_back(&locks[static_cast<size_t>(r)]);
    }
    CountingLock::Reset();
  }
  CountingLock* const* data() const { return pointers.data(); }
};

} // namespace vtest
