/*
 * Forms weighted sums, products and scaled sums and differences of float arrays, with the vector
 * width picked at run time. Each public function asks UseWideVectors, then runs a shared loop
 * template with eight lanes through an AVX2 wrapper, or with four lanes otherwise. The templates
 * take whole vectors first and finish the rest one float at a time, with the same operations in
 * the same order.
 */
#include "features/FloatSpans.h"

namespace float_spans {
namespace {

bool gBaselineOnly = false;

// out[i] is the sum of spans[k][i] * weights[k], added in the order of k from zero, so a count of
// zero fills out with zeros. The body must be inlined: inside a caller built for AVX2 its
// eight-lane operations can use AVX2 instructions. With eight lanes and n = 100, the first loop
// takes 64 floats, the four-vector loop 32, the two-vector loop none and the scalar loop the last
// 4.
template <int lanes>
__attribute__((always_inline)) inline void WeightedSumSpan(const float* const* spans,
                                                           const float* weights, int32_t count,
                                                           float* out, int64_t n) {
  typedef typename Lanes<lanes>::type V;
  int64_t i = 0;
  // Several vectors at a time, so that their chains of additions overlap (an addition's latency
  // spans several that could issue): eight where the registers hold them, then four, then two.
  if constexpr (lanes == 8) {
    for (; i + 8 * lanes <= n; i += 8 * lanes) {
      V a = {}, b = {}, c = {}, d = {}, e = {}, f = {}, g = {}, h = {};
      for (int32_t k = 0; k < count; ++k) {
        const float* s = spans[k] + i;
        const float w = weights[k];
        a = a + *reinterpret_cast<const V*>(s) * w;
        b = b + *reinterpret_cast<const V*>(s + lanes) * w;
        c = c + *reinterpret_cast<const V*>(s + 2 * lanes) * w;
        d = d + *reinterpret_cast<const V*>(s + 3 * lanes) * w;
        e = e + *reinterpret_cast<const V*>(s + 4 * lanes) * w;
        f = f + *reinterpret_cast<const V*>(s + 5 * lanes) * w;
        g = g + *reinterpret_cast<const V*>(s + 6 * lanes) * w;
        h = h + *reinterpret_cast<const V*>(s + 7 * lanes) * w;
      }
      *reinterpret_cast<V*>(out + i) = a;
      *reinterpret_cast<V*>(out + i + lanes) = b;
      *reinterpret_cast<V*>(out + i + 2 * lanes) = c;
      *reinterpret_cast<V*>(out + i + 3 * lanes) = d;
      *reinterpret_cast<V*>(out + i + 4 * lanes) = e;
      *reinterpret_cast<V*>(out + i + 5 * lanes) = f;
      *reinterpret_cast<V*>(out + i + 6 * lanes) = g;
      *reinterpret_cast<V*>(out + i + 7 * lanes) = h;
    }
  }
  // With eight lanes fewer than 64 floats are left here, so this runs at most once; with four
  // lanes it is the main loop.
  for (; i + 4 * lanes <= n; i += 4 * lanes) {
    V a = {}, b = {}, c = {}, d = {};
    for (int32_t k = 0; k < count; ++k) {
      const float* s = spans[k] + i;
      const float w = weights[k];
      a = a + *reinterpret_cast<const V*>(s) * w;
      b = b + *reinterpret_cast<const V*>(s + lanes) * w;
      c = c + *reinterpret_cast<const V*>(s + 2 * lanes) * w;
      d = d + *reinterpret_cast<const V*>(s + 3 * lanes) * w;
    }
    *reinterpret_cast<V*>(out + i) = a;
    *reinterpret_cast<V*>(out + i + lanes) = b;
    *reinterpret_cast<V*>(out + i + 2 * lanes) = c;
    *reinterpret_cast<V*>(out + i + 3 * lanes) = d;
  }
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    V a = {}, b = {};
    for (int32_t k = 0; k < count; ++k) {
      a = a + *reinterpret_cast<const V*>(spans[k] + i) * weights[k];
      b = b + *reinterpret_cast<const V*>(spans[k] + i + lanes) * weights[k];
    }
    *reinterpret_cast<V*>(out + i) = a;
    *reinterpret_cast<V*>(out + i + lanes) = b;
  }
  // At most 2 * lanes - 1 floats are left: up to 15 with eight lanes, 7 with four.
  for (; i < n; ++i) {
    float a = 0.0f;
    for (int32_t k = 0; k < count; ++k) a = a + spans[k][i] * weights[k];
    out[i] = a;
  }
}

// Each group is read in full before it is stored, so out may be the same array as a or b; a
// shifted overlap could read products already stored.
template <int lanes>
__attribute__((always_inline)) inline void MultiplySpan(float* out, const float* a, const float* b,
                                                        int64_t n) {
  typedef typename Lanes<lanes>::type V;
  int64_t i = 0;
  for (; i + lanes <= n; i += lanes)
    *reinterpret_cast<V*>(out + i) =
        *reinterpret_cast<const V*>(a + i) * *reinterpret_cast<const V*>(b + i);
  for (; i < n; ++i) out[i] = a[i] * b[i];
}

// out may be b itself: trackFeatureWindow sums the two windows' gradients in place this way.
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

// Works from left to right, (a - s * b) - t, in both loops; taking away s * b + t at once could
// round differently. With a = 10, s = 2, b = 3 and t = 1 the result is 3.
template <int lanes>
__attribute__((always_inline)) inline void ScaledSubtractSpan(float* out, const float* a, float s,
                                                              const float* b, float t, int64_t n) {
  typedef typename Lanes<lanes>::type V;
  int64_t i = 0;
  for (; i + lanes <= n; i += lanes)
    *reinterpret_cast<V*>(out + i) =
        *reinterpret_cast<const V*>(a + i) - s * *reinterpret_cast<const V*>(b + i) - t;
  for (; i < n; ++i) out[i] = a[i] - s * b[i] - t;
}

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi" // wide vectors never cross a call here
// May run only after UseWideVectors has said yes, since a CPU without AVX2 faults on these
// instructions. The target names avx2 and not fma, so it does not itself allow fused
// multiply-adds, which round once where a separate multiply and add round twice.
__attribute__((target("avx2"))) void WeightedSumAVX2(const float* const* spans,
                                                     const float* weights, int32_t count,
                                                     float* out, int64_t n) {
  WeightedSumSpan<8>(spans, weights, count, out, n);
}
__attribute__((target("avx2"))) void MultiplyAVX2(float* out, const float* a, const float* b,
                                                  int64_t n) {
  MultiplySpan<8>(out, a, b, n);
}
__attribute__((target("avx2"))) void ScaledAddAVX2(float* out, const float* a, float s,
                                                   const float* b, int64_t n) {
  ScaledAddSpan<8>(out, a, s, b, n);
}
__attribute__((target("avx2"))) void ScaledSubtractAVX2(float* out, const float* a, float s,
                                                        const float* b, float t, int64_t n) {
  ScaledSubtractSpan<8>(out, a, s, b, t, n);
}
#pragma GCC diagnostic pop
#endif

} // namespace

void UseBaselineOnly(bool baselineOnly) { gBaselineOnly = baselineOnly; }

// The CPU is asked once, at the first call, and the answer kept; the flag is read afresh wherever
// AVX2 is present. SampleWindows in KLTTracking.cpp asks here too, so the flag also moves it to
// its scalar path.
bool UseWideVectors() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && !gBaselineOnly;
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
