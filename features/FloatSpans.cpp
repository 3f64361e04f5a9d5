#include "features/FloatSpans.h"

namespace float_spans {
namespace {

bool gBaselineOnly = false;

template <int lanes>
__attribute__((always_inline)) inline void MultiplyAddSpan(float* acc, const float* in, float w,
                                                           int64_t n) {
  typedef typename Lanes<lanes>::type V;
  int64_t i = 0;
  for (; i + lanes <= n; i += lanes)
    *reinterpret_cast<V*>(acc + i) =
        *reinterpret_cast<const V*>(acc + i) + *reinterpret_cast<const V*>(in + i) * w;
  for (; i < n; ++i) acc[i] = acc[i] + in[i] * w;
}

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

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi" // wide vectors never cross a call here
__attribute__((target("avx2"))) void MultiplyAddAVX2(float* acc, const float* in, float w,
                                                     int64_t n) {
  MultiplyAddSpan<8>(acc, in, w, n);
}
__attribute__((target("avx2"))) void MultiplyAVX2(float* out, const float* a, const float* b,
                                                  int64_t n) {
  MultiplySpan<8>(out, a, b, n);
}
#pragma GCC diagnostic pop
#endif

} // namespace

void UseBaselineOnly(bool baselineOnly) { gBaselineOnly = baselineOnly; }

bool UseWideVectors() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && !gBaselineOnly;
#else
  return false;
#endif
}

void MultiplyAdd(float* acc, const float* in, float w, int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (UseWideVectors()) return MultiplyAddAVX2(acc, in, w, n);
#endif
  MultiplyAddSpan<4>(acc, in, w, n);
}

void Multiply(float* out, const float* a, const float* b, int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (UseWideVectors()) return MultiplyAVX2(out, a, b, n);
#endif
  MultiplySpan<4>(out, a, b, n);
}

} // namespace float_spans
