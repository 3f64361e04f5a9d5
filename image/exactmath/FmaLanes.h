#pragma once
// What the eight-lane copies of the C library's expf (ExactExp.h) and logf (ExactLog.h) share:
// the processors they run on and their double constants.
#include <cstdint>

#include "image/core/SimdLevel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace fma_lanes {

// The library's expf and logf take their fused-multiply-add forms where the processor has FMA,
// and the copies follow those forms only: they run where AVX2 and FMA are both present.
inline bool HasAvx2Fma() {
  static const bool has = PLCpuHas(PLCpuFeature::AVX2) && PLCpuHas(PLCpuFeature::FMA);
  return has;
}

// The double whose bits are given, in all four lanes.
PL_TARGET_AVX2_FMA __attribute__((always_inline)) inline __m256d Double4(uint64_t bits) {
  return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<int64_t>(bits)));
}

} // namespace fma_lanes

#endif
