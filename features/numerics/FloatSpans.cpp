/*
 * Computes weighted sums, products and scaled sums or differences of float arrays from one set of
 * loop templates, instantiated for 4 or 8 lanes. Each public function asks UseWideVectors on every
 * call and then runs either the 8-lane instance, through a wrapper marked for AVX2, or the 4-lane
 * one. The loops take whole vectors while they fit and finish the rest one element at a time with
 * the same expression. The templates are forced inline so that their bodies are compiled for the
 * target of the wrapper around them.
 */
#include "features/numerics/FloatSpans.h"

#include "image/core/SimdLevel.h"

namespace float_spans {
namespace {

// Sums of B vectors side by side from position i while B whole vectors remain, so that their
// chains of additions overlap (an addition's latency spans several that could issue); returns
// where it stopped.
template <int lanes, int B>
__attribute__((always_inline)) inline int64_t WeightedSumBlocks(const float* const* spans,
                                                                const float* weights, int32_t count,
                                                                float* out, int64_t i, int64_t n) {
  typedef typename Lanes<lanes>::type V;
  for (; i + B * lanes <= n; i += B * lanes) {
    // The zero start matches the scalar tail: a count of 0 writes zeros, and a lone product of -0
    // comes out as +0 in both.
    V sum[B] = {};
    for (int32_t k = 0; k < count; ++k) {
      const float* s = spans[k] + i;
      const float w = weights[k];
#pragma GCC unroll 8
      for (int b = 0; b < B; ++b) sum[b] = sum[b] + *reinterpret_cast<const V*>(s + b * lanes) * w;
    }
#pragma GCC unroll 8
    // The stores wait until every span has been added, so partial sums stay in registers and out
    // is written once per block.
    for (int b = 0; b < B; ++b) *reinterpret_cast<V*>(out + i + b * lanes) = sum[b];
  }
  return i;
}

template <int lanes>
__attribute__((always_inline)) inline void WeightedSumSpan(const float* const* spans,
                                                           const float* weights, int32_t count,
                                                           float* out, int64_t n) {
  int64_t i = 0;
  // Eight vectors at a time where the registers hold them, then four, then two.
  if constexpr (lanes == 8) i = WeightedSumBlocks<lanes, 8>(spans, weights, count, out, i, n);
  // Each call resumes where the last one stopped. With 8 lanes and n = 100 the blocks cover 64 and
  // then 32 elements, the pair of vectors no longer fits, and the scalar loop does the last 4.
  i = WeightedSumBlocks<lanes, 4>(spans, weights, count, out, i, n);
  i = WeightedSumBlocks<lanes, 2>(spans, weights, count, out, i, n);
  // No single-vector step precedes this loop, so it may run for up to 2 * lanes - 1 elements.
  for (; i < n; ++i) {
    float a = 0.0f;
    for (int32_t k = 0; k < count; ++k) a = a + spans[k][i] * weights[k];
    out[i] = a;
  }
}

template <int lanes>
__attribute__((always_inline)) inline void MultiplySpan(float* out, const float* a, const float* b,
                                                        int64_t n) {
  typedef typename Lanes<lanes>::type V;
  int64_t i = 0;
  // Both operands are loaded before the store, so out may equal a or b; an out shifted by less
  // than a vector would give other results than the scalar loop.
  for (; i + lanes <= n; i += lanes)
    *reinterpret_cast<V*>(out + i) =
        *reinterpret_cast<const V*>(a + i) * *reinterpret_cast<const V*>(b + i);
  for (; i < n; ++i) out[i] = a[i] * b[i];
}

template <int lanes>
__attribute__((always_inline)) inline void ScaledAddSpan(float* out, const float* a, float s,
                                                         const float* b, int64_t n) {
  typedef typename Lanes<lanes>::type V;
  int64_t i = 0;
  for (; i + lanes <= n; i += lanes)
    *reinterpret_cast<V*>(out + i) =
        *reinterpret_cast<const V*>(a + i) + s * *reinterpret_cast<const V*>(b + i);
  for (; i < n; ++i) out[i] = a[i] + s * b[i];
}

template <int lanes>
__attribute__((always_inline)) inline void ScaledSubtractSpan(float* out, const float* a, float s,
                                                              const float* b, float t, int64_t n) {
  typedef typename Lanes<lanes>::type V;
  int64_t i = 0;
  // Subtracting from left to right matters for rounding: with a = 1e8, s * b = 1e8 and t = 1 this
  // gives -1, while a - (s * b + t) would give 0.
  for (; i + lanes <= n; i += lanes)
    *reinterpret_cast<V*>(out + i) =
        *reinterpret_cast<const V*>(a + i) - s * *reinterpret_cast<const V*>(b + i) - t;
  for (; i < n; ++i) out[i] = a[i] - s * b[i] - t;
}

#if defined(__x86_64__) || defined(__i386__)
// The AVX2 wrappers may be entered only after UseWideVectors has returned true, since a processor
// without AVX2 faults on their instructions.
PL_TARGET_AVX2 void WeightedSumAVX2(const float* const* spans, const float* weights, int32_t count,
                                    float* out, int64_t n) {
  WeightedSumSpan<8>(spans, weights, count, out, n);
}
PL_TARGET_AVX2 void MultiplyAVX2(float* out, const float* a, const float* b, int64_t n) {
  MultiplySpan<8>(out, a, b, n);
}
PL_TARGET_AVX2 void ScaledAddAVX2(float* out, const float* a, float s, const float* b, int64_t n) {
  ScaledAddSpan<8>(out, a, s, b, n);
}
PL_TARGET_AVX2 void ScaledSubtractAVX2(float* out, const float* a, float s, const float* b, float t,
                                       int64_t n) {
  ScaledSubtractSpan<8>(out, a, s, b, t, n);
}
#endif

} // namespace

bool UseWideVectors() {
#if defined(__x86_64__) || defined(__i386__)
  return PLKernelLevel(PLKernelFamily::FloatSpans) >= kPLSimdAVX2;
#else
  return false;
#endif
}

void WeightedSum(const float* const* spans, const float* weights, int32_t count, float* out,
                 int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (UseWideVectors()) return WeightedSumAVX2(spans, weights, count, out, n);
#endif
  WeightedSumSpan<4>(spans, weights, count, out, n);
}

void Multiply(float* out, const float* a, const float* b, int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (UseWideVectors()) return MultiplyAVX2(out, a, b, n);
#endif
  MultiplySpan<4>(out, a, b, n);
}

void ScaledAdd(float* out, const float* a, float s, const float* b, int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (UseWideVectors()) return ScaledAddAVX2(out, a, s, b, n);
#endif
  ScaledAddSpan<4>(out, a, s, b, n);
}

void ScaledSubtract(float* out, const float* a, float s, const float* b, float t, int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (UseWideVectors()) return ScaledSubtractAVX2(out, a, s, b, t, n);
#endif
  ScaledSubtractSpan<4>(out, a, s, b, t, n);
}

} // namespace float_spans
