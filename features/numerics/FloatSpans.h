#pragma once
// Element-wise loops over float spans, several lanes at a time (the widest vectors the processor
// has); each element sees the operations of the scalar form in the same order, so results do not
// depend on the span's alignment, its length or the vector width.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace float_spans {

typedef float V4 __attribute__((vector_size(16), aligned(4)));
typedef float V8 __attribute__((vector_size(32), aligned(4)));

// Vectors of N lanes that may sit at any float address. (A trait, because attributes on a
// template argument are dropped.)
template <int N> struct Lanes;
template <> struct Lanes<4> { typedef V4 type; };
template <> struct Lanes<8> { typedef V8 type; };

// The correctly rounded square root of each of four lanes.
inline V4 Sqrt4(V4 v) {
#if defined(__SSE2__)
  return _mm_sqrt_ps(v);
#else
  return V4{__builtin_sqrtf(v[0]), __builtin_sqrtf(v[1]), __builtin_sqrtf(v[2]),
            __builtin_sqrtf(v[3])};
#endif
}

// out[i] = the sum over k < count, ascending, of spans[k][i] x weights[k], from 0, for i < n.
void WeightedSum(const float* const* spans, const float* weights, int32_t count, float* out,
                 int64_t n);
// out[i] = a[i] x b[i] for i < n.
void Multiply(float* out, const float* a, const float* b, int64_t n);
// out[i] = a[i] + s x b[i] for i < n; out may be a or b.
void ScaledAdd(float* out, const float* a, float s, const float* b, int64_t n);
// out[i] = a[i] - s x b[i] - t (in that order) for i < n; out may be a or b.
void ScaledSubtract(float* out, const float* a, float s, const float* b, float t, int64_t n);

// Whether the loops, and the feature kernels built on them, run at AVX2
// (PLKernelFamily::FloatSpans; both widths give the same bits).
bool UseWideVectors();

} // namespace float_spans
