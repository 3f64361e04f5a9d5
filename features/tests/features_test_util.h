#pragma once
// Helpers of the feature tests: random well-conditioned systems and a scoped allocator that
// refuses chosen requests.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "image/core/QVMem.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"

namespace vtest {

// Row-major n x n values with a dominant diagonal: well conditioned for every seed.
inline std::vector<double> WellConditioned(int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(static_cast<size_t>(n) * n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) a[i * n + j] = u(rng) + (i == j ? 2.0 * n : 0.0);
  return a;
}

inline std::vector<double> RandomValues(int32_t n, uint32_t seed, double lo = -1.0,
                                        double hi = 1.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v) x = u(rng);
  return v;
}

// While alive, allocation requests of more than `limit` bytes fail (every one with limit 0).
class RefusingAllocator {
public:
  explicit RefusingAllocator(uint32_t limit = 0) {
    limit_ = limit;
    QVMemInstallHooks(nullptr, &Alloc, &Free);
  }
  ~RefusingAllocator() { QVMemInstallHooks(nullptr, nullptr, nullptr); }
  RefusingAllocator(const RefusingAllocator&) = delete;
  RefusingAllocator& operator=(const RefusingAllocator&) = delete;

private:
  static void* Alloc(void*, uint32_t size) { return size > limit_ ? nullptr : std::malloc(size); }
  static void Free(void*, void* p) { std::free(p); }
  static inline uint32_t limit_ = 0;
};

} // namespace vtest
