#pragma once
// What the eight-lane copies of the C library's expf (features/ExactExp.h) and logf
// (warp/ExactLog.h) share: the processors they run on and their double constants.
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace fma_lanes {

// The library's expf and logf take their fused-multiply-add forms where the processor has FMA,
// and the copies follow those forms only: they run where AVX2 and FMA are both present.
inline bool HasAvx2Fma() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") &&
                                                     __builtin_cpu_supports("fma"));
  return has;
}

// The double whose bits are given, in all four lanes.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d Double4(uint64_t bits) {
  return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<int64_t>(bits)));
}

} // namespace fma_lanes

#endif
