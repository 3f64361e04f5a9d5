// The plain mismatch terms, the Gauss-Newton update and the bounded vector upsampling for
// processors with AVX2, several pixels of a row at a time. Each lane computes exactly what the scalar row computes, in the same order of
// operations (no fused multiply-add): for the terms the test of the sample position, the clamped
// bilinear sample of grey B and the products with the gradient; for the update the determinant,
// its threshold and the two quotients; for the upsampling the clamped bilinear sample and the
// scaling.
#include "FlowTermsAVX2.h"

#include <immintrin.h>

#include "VectorPairsAVX2.h"
#include "image/core/SimdLevel.h"

PL_SIMD_FILE_AVX2

namespace {

// (v0 .. v7) as (v0 v0 v1 v1 v2 v2 v3 v3) and (v4 v4 .. v7 v7), beside x, y pairs.
inline void Doubled(__m256 v, __m256* lo, __m256* hi) {
  const __m256 a = _mm256_unpacklo_ps(v, v), b = _mm256_unpackhi_ps(v, v);
  *lo = _mm256_permute2f128_ps(a, b, 0x20);
  *hi = _mm256_permute2f128_ps(a, b, 0x31);
}

// The clamped sampler's base index and weight along one axis of n samples, for positions the
// caller has found inside [0, n - 1] or NaN (read as 0).
inline void ClampAxis(__m256 p, int64_t n, __m256i* base, __m256* fraction) {
  p = _mm256_and_ps(p, _mm256_cmp_ps(p, _mm256_setzero_ps(), _CMP_GE_OQ));
  const __m256 onLast = _mm256_cmp_ps(p, _mm256_set1_ps(static_cast<float>(n - 1)), _CMP_GE_OQ);
  const __m256i truncated = _mm256_cvttps_epi32(p);
  *base = _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(truncated),
      _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(n - 2))), onLast));
  *fraction = _mm256_blendv_ps(_mm256_sub_ps(p, _mm256_cvtepi32_ps(truncated)),
                               _mm256_set1_ps(1.0f), onLast);
}

// The pixel at offsets[i] of p and the one after it, as lane i of *left and *right.
inline void PairsAt(const float* p, const int32_t* offsets, __m256* left, __m256* right) {
  const auto pair = [&](int i) {
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + offsets[i])));
  };
  const auto four = [&](int i) { return _mm_movelh_ps(pair(i), pair(i + 1)); };
  const __m256 lo = _mm256_insertf128_ps(_mm256_castps128_ps256(four(0)), four(4), 1);
  const __m256 hi = _mm256_insertf128_ps(_mm256_castps128_ps256(four(2)), four(6), 1);
  // lo: lanes 0 1 | 4 5 as pairs, hi: lanes 2 3 | 6 7.
  *left = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  *right = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Lanes 0..3 picked from low and lanes 4..7 from high, by index.
inline __m256 Pick(__m256 low, __m256 high, __m256i lowIndex, __m256i highIndex) {
  return _mm256_blend_ps(_mm256_permutevar8x32_ps(low, lowIndex),
                         _mm256_permutevar8x32_ps(high, highIndex), 0xF0);
}

inline __m256 Join(__m128 low, __m128 high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

} // namespace

namespace flowavx2 {

int64_t MismatchColumns(const MismatchRow& row) {
  const int64_t w = row.width;
  const int32_t stride = static_cast<int32_t>(row.bStride);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 lastX = _mm256_set1_ps(static_cast<float>(w - 1));
  const __m256 lastY = _mm256_set1_ps(static_cast<float>(row.height - 1));
  const __m256 yf = _mm256_set1_ps(static_cast<float>(row.y));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i down = _mm256_set1_epi32(stride);
  int64_t x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256 dx, dy;
    Deinterleave(row.disp + 2 * x, &dx, &dy);
    const __m256 xf =
        _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(x)), lanes));
    const __m256 px = _mm256_sub_ps(xf, dx), py = _mm256_sub_ps(yf, dy);
    const __m256 outside = _mm256_or_ps(
        _mm256_or_ps(_mm256_cmp_ps(px, zero, _CMP_LT_OQ), _mm256_cmp_ps(px, lastX, _CMP_GT_OQ)),
        _mm256_or_ps(_mm256_cmp_ps(py, zero, _CMP_LT_OQ), _mm256_cmp_ps(py, lastY, _CMP_GT_OQ)));
    float* out = row.terms + 2 * x;
    if (_mm256_movemask_ps(outside) == 0xFF) {
      _mm256_storeu_ps(out, zero);
      _mm256_storeu_ps(out + 8, zero);
      continue;
    }
    // Lanes outside sample at 0 (their result is dropped), so every address lies in grey B.
    __m256i bx, by;
    __m256 fx, fy;
    ClampAxis(_mm256_andnot_ps(outside, px), w, &bx, &fx);
    ClampAxis(_mm256_andnot_ps(outside, py), row.height, &by, &fy);
    // Each lane's two pixels of a row lie side by side: one 8-byte load per lane and row, the
    // pairs then split into left and right values as the displacements are.
    alignas(32) int32_t offsets[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(offsets),
                       _mm256_add_epi32(_mm256_mullo_epi32(by, down), bx));
    __m256 a, b, d, e;
    PairsAt(row.bRowZero, offsets, &a, &b);
    PairsAt(row.bRowZero + stride, offsets, &d, &e);
    const __m256 top = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), fx));
    const __m256 bottom = _mm256_add_ps(d, _mm256_mul_ps(_mm256_sub_ps(e, d), fx));
    const __m256 sb = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), fy));
    const __m256 m = _mm256_sub_ps(sb, _mm256_loadu_ps(row.greyA + x));
    __m256 mLo, mHi, offLo, offHi;
    Doubled(m, &mLo, &mHi);
    Doubled(outside, &offLo, &offHi);
    const float* g = row.gradient + 2 * x;
    _mm256_storeu_ps(out, _mm256_andnot_ps(offLo, _mm256_mul_ps(mLo, _mm256_loadu_ps(g))));
    _mm256_storeu_ps(out + 8, _mm256_andnot_ps(offHi, _mm256_mul_ps(mHi, _mm256_loadu_ps(g + 8))));
  }
  return x;
}

// Four pixels in pair layout: lanes 2i and 2i + 1 are pixel i's x and y. The structure terms
// (xx, xy, yy per pixel) are spread so that lane 2i + c finds what its quotient multiplies.
int64_t UpdateColumns(float* d, const float* a, const float* b, int64_t width) {
  // Pixels 0 and 1 from a[0..7], pixels 2 and 3 from a[4..11].
  const __m256i xyLow = _mm256_setr_epi32(1, 1, 4, 4, 0, 0, 0, 0);
  const __m256i xyHigh = _mm256_setr_epi32(0, 0, 0, 0, 3, 3, 6, 6);
  const __m256i crossLow = _mm256_setr_epi32(2, 0, 5, 3, 0, 0, 0, 0); // yy, xx
  const __m256i crossHigh = _mm256_setr_epi32(0, 0, 0, 0, 4, 2, 7, 5);
  const __m256i xxLow = _mm256_setr_epi32(0, 0, 3, 3, 0, 0, 0, 0);
  const __m256i xxHigh = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 5, 5);
  const __m256i yyLow = _mm256_setr_epi32(2, 2, 5, 5, 0, 0, 0, 0);
  const __m256i yyHigh = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 7, 7);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 threshold = _mm256_set1_ps(40.0f);
  int64_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m256 low = _mm256_loadu_ps(a + 3 * x), high = _mm256_loadu_ps(a + 3 * x + 4);
    const __m256 ixy = Pick(low, high, xyLow, xyHigh);
    const __m256 cross = Pick(low, high, crossLow, crossHigh);
    const __m256 ixx = Pick(low, high, xxLow, xxHigh);
    const __m256 iyy = Pick(low, high, yyLow, yyHigh);
    const __m256 terms = _mm256_loadu_ps(b + 2 * x);
    const __m256 swapped = _mm256_shuffle_ps(terms, terms, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 o = _mm256_sub_ps(_mm256_mul_ps(ixy, ixy), _mm256_mul_ps(ixx, iyy));
    const __m256 moves = _mm256_cmp_ps(_mm256_and_ps(o, magnitude), threshold, _CMP_GT_OQ);
    if (!_mm256_movemask_ps(moves)) continue;
    const __m256 step =
        _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(ixy, swapped), _mm256_mul_ps(cross, terms)), o);
    const __m256 old = _mm256_loadu_ps(d + 2 * x);
    _mm256_storeu_ps(d + 2 * x, _mm256_blendv_ps(old, _mm256_add_ps(old, step), moves));
  }
  return x;
}

int64_t UpsampleColumns(const UpsampleRow& row) {
  const __m128 rx = _mm_set1_ps(row.rx);
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  const __m256 fy = _mm256_set1_ps(row.fy);
  const __m256 scale =
      _mm256_setr_ps(row.sx, row.sy, row.sx, row.sy, row.sx, row.sy, row.sx, row.sy);
  const __m128 last = _mm_set1_ps(static_cast<float>(row.coarseWidth - 1));
  const __m128i beforeLast = _mm_set1_epi32(static_cast<int32_t>(row.coarseWidth - 2));
  int64_t x = 0;
  for (; x + 4 <= row.fineWidth; x += 4) {
    // The sampler's clamped axis: negative or NaN positions at 0, the last column and beyond
    // on the cell before it with the whole weight on its right.
    __m128 p = _mm_mul_ps(
        _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(x)), lanes)), rx);
    p = _mm_and_ps(p, _mm_cmpge_ps(p, _mm_setzero_ps()));
    const __m128 onLast = _mm_cmpge_ps(p, last);
    const __m128i truncated = _mm_cvttps_epi32(p);
    const __m128i base = _mm_castps_si128(
        _mm_blendv_ps(_mm_castsi128_ps(truncated), _mm_castsi128_ps(beforeLast), onLast));
    const __m128 fx =
        _mm_blendv_ps(_mm_sub_ps(p, _mm_cvtepi32_ps(truncated)), _mm_set1_ps(1.0f), onLast);
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), base);
    // Per pixel the cell's left and right vectors of a row, side by side in 16 bytes.
    __m128 t[4], u[4];
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm_loadu_ps(row.top + 2 * static_cast<int64_t>(at[i]));
      u[i] = _mm_loadu_ps(row.bottom + 2 * static_cast<int64_t>(at[i]));
    }
    const __m256 left = Join(_mm_movelh_ps(t[0], t[1]), _mm_movelh_ps(t[2], t[3]));
    const __m256 right = Join(_mm_movehl_ps(t[1], t[0]), _mm_movehl_ps(t[3], t[2]));
    const __m256 downLeft = Join(_mm_movelh_ps(u[0], u[1]), _mm_movelh_ps(u[2], u[3]));
    const __m256 downRight = Join(_mm_movehl_ps(u[1], u[0]), _mm_movehl_ps(u[3], u[2]));
    const __m256 w = Join(_mm_unpacklo_ps(fx, fx), _mm_unpackhi_ps(fx, fx));
    const __m256 upper = _mm256_add_ps(left, _mm256_mul_ps(_mm256_sub_ps(right, left), w));
    const __m256 lower =
        _mm256_add_ps(downLeft, _mm256_mul_ps(_mm256_sub_ps(downRight, downLeft), w));
    const __m256 v = _mm256_add_ps(upper, _mm256_mul_ps(_mm256_sub_ps(lower, upper), fy));
    _mm256_storeu_ps(row.fine + 2 * x, _mm256_mul_ps(scale, v));
  }
  return x;
}

} // namespace flowavx2
PL_SIMD_FILE_END
