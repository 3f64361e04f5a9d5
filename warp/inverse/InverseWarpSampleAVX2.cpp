// The inverse warp's kernels for AVX2 processors: the block sampler of 8-bit 4-channel pixels,
// two pixels in one vector (four per step where four in a row are on the source), and the flow
// rows and the positions' classification eight at a time; each lane computes what the narrower
// forms compute.
#include "warp/inverse/InverseWarpSample.h"

#if defined(__x86_64__) || defined(__i386__)
// Every header is read before the target switch, so that nothing inline in them is compiled for
// AVX2 and then shared with baseline code.
#include <immintrin.h>

#include "image/core/SimdLevel.h"

PL_SIMD_FILE_AVX2

namespace {

// The blend's four pixels of two positions: a (top left), b (top right), d and e below, the
// first position in the low half of each vector.
inline __m256 Widen(__m128i bytes) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)); }

inline __m256 Lerp8(__m256 a, __m256 b, __m256 w) {
  return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), w));
}

// ImageGrid::Axis on eight positions at or above 0 and below 2^31, as Axis4 forms it on four.
inline void Axis8(__m256 p, __m256 last, __m256i base, __m256i* i, __m256* f) {
  const __m256 clamp = _mm256_cmp_ps(p, last, _CMP_GE_OQ);
  const __m256i truncated = _mm256_cvttps_epi32(p);
  *f = _mm256_blendv_ps(_mm256_sub_ps(p, _mm256_cvtepi32_ps(truncated)), _mm256_set1_ps(1.0f),
                        clamp);
  *i = _mm256_blendv_epi8(truncated, base, _mm256_castps_si256(clamp));
}

inline __m128i Pair(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

} // namespace

namespace {

// The four channels of the two pixels that start at p (left, right) as floats: the first
// position's in the low half of each vector, the second's in the high half.
template <class T>
inline void LoadPairs(const uint8_t* p0, const uint8_t* p1, __m256* left, __m256* right) {
  if constexpr (std::is_same_v<T, float>) {
    const float* a = reinterpret_cast<const float*>(p0);
    const float* b = reinterpret_cast<const float*>(p1);
    *left = _mm256_setr_m128(_mm_loadu_ps(a), _mm_loadu_ps(b));
    *right = _mm256_setr_m128(_mm_loadu_ps(a + 4), _mm_loadu_ps(b + 4));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1));
    *left = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_unpacklo_epi64(a, b)));
    *right = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_unpackhi_epi64(a, b)));
  } else {
    const __m128i both = _mm_unpacklo_epi32(Pair(p0), Pair(p1));
    *left = Widen(both);
    *right = Widen(_mm_srli_si128(both, 8));
  }
}

// Two pixels (first position low, second high) into the pixel type: integers + 0.5, clamped,
// truncated, as Store4 does.
template <class T> inline void StorePairs(T* out, __m256 v) {
  if constexpr (std::is_same_v<T, float>) {
    _mm256_storeu_ps(out, v);
  } else {
    const __m256 full = _mm256_set1_ps(static_cast<float>(plpix::kFullValue<T>));
    const __m256i i = _mm256_cvttps_epi32(_mm256_min_ps(
        _mm256_max_ps(_mm256_add_ps(v, _mm256_set1_ps(0.5f)), _mm256_setzero_ps()), full));
    const __m128i lo = _mm256_castsi256_si128(i), hi = _mm256_extracti128_si256(i, 1);
    if constexpr (std::is_same_v<T, uint16_t>) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(lo, hi));
    } else {
      const __m128i words = _mm_packs_epi32(lo, hi);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
    }
  }
}

// Position k alone, or k and k + 1 together where both lie on the source (bits of lanes) and
// k + 1 < n, sampled into the pixels out + 4k as Sample4At and Store4 sample one; positions off
// the source are left. Returns the position after those done.
template <class T>
inline int64_t SampleOneOrTwo(const uint8_t* origin, int64_t step, int64_t pixel,
                              invwarp::BlendCorners c, uint64_t lanes, int64_t k, int64_t n,
                              T* out) {
  auto corner = [=](int64_t j) { return origin + c.cy[j] * step + int64_t(c.cx[j]) * pixel; };
  if (((lanes >> k) & 3) != 3 || k + 1 >= n) {
    if (((lanes >> k) & 1) != 0)
      invwarp::Store4(out + 4 * k, invwarp::Sample4At<T>(corner(k), step, c.fx[k], c.fy[k]));
    return k + 1;
  }
  const uint8_t* p0 = corner(k);
  const uint8_t* p1 = corner(k + 1);
  __m256 a, b, d, e;
  LoadPairs<T>(p0, p1, &a, &b);
  LoadPairs<T>(p0 + step, p1 + step, &d, &e);
  const __m256 wx = _mm256_setr_m128(_mm_set1_ps(c.fx[k]), _mm_set1_ps(c.fx[k + 1]));
  const __m256 wy = _mm256_setr_m128(_mm_set1_ps(c.fy[k]), _mm_set1_ps(c.fy[k + 1]));
  StorePairs<T>(out + 4 * k, Lerp8(Lerp8(a, b, wx), Lerp8(d, e, wx), wy));
  return k + 2;
}

} // namespace

void invwarp::SampleBlockRGBA8AVX2(const ImageGrid& source, const BlendCorners& c, uint64_t lanes,
                                   int64_t n, uint8_t* out) {
  const __m256 zero = _mm256_setzero_ps(), full = _mm256_set1_ps(255.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  // Locals, as the byte stores below could otherwise alias every field read in the loop.
  const uint8_t* const origin = source.origin;
  const int64_t step = source.step, pixel = source.pixel;
  const int32_t* const cx = c.cx;
  const int32_t* const cy = c.cy;
  auto corner = [=](int64_t k) { return origin + cy[k] * step + int64_t(cx[k]) * pixel; };
  // Weight k of a group of four spread over the first position's lanes, k + 1 over the second's.
  const __m256i firstPair = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const __m256i secondPair = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
  int64_t k = 0;
  while (k < n) {
    // Four positions on the source at once: the weights read as one vector each and the bytes
    // stored at once; the lanes' arithmetic is SampleOneOrTwo's.
    if (k + 4 <= n && ((lanes >> k) & 15) == 15) {
      const uint8_t* p0 = corner(k);
      const uint8_t* p1 = corner(k + 1);
      const uint8_t* p2 = corner(k + 2);
      const uint8_t* p3 = corner(k + 3);
      const __m128i top01 = _mm_unpacklo_epi32(Pair(p0), Pair(p1));
      const __m128i top23 = _mm_unpacklo_epi32(Pair(p2), Pair(p3));
      const __m128i bottom01 = _mm_unpacklo_epi32(Pair(p0 + step), Pair(p1 + step));
      const __m128i bottom23 = _mm_unpacklo_epi32(Pair(p2 + step), Pair(p3 + step));
      const __m256 fx4 = _mm256_castps128_ps256(_mm_loadu_ps(c.fx + k));
      const __m256 fy4 = _mm256_castps128_ps256(_mm_loadu_ps(c.fy + k));
      const __m256 wx01 = _mm256_permutevar8x32_ps(fx4, firstPair);
      const __m256 wx23 = _mm256_permutevar8x32_ps(fx4, secondPair);
      const __m256 wy01 = _mm256_permutevar8x32_ps(fy4, firstPair);
      const __m256 wy23 = _mm256_permutevar8x32_ps(fy4, secondPair);
      const __m256 v01 =
          Lerp8(Lerp8(Widen(top01), Widen(_mm_srli_si128(top01, 8)), wx01),
                Lerp8(Widen(bottom01), Widen(_mm_srli_si128(bottom01, 8)), wx01), wy01);
      const __m256 v23 =
          Lerp8(Lerp8(Widen(top23), Widen(_mm_srli_si128(top23, 8)), wx23),
                Lerp8(Widen(bottom23), Widen(_mm_srli_si128(bottom23, 8)), wx23), wy23);
      const __m256i i01 =
          _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v01, half), zero), full));
      const __m256i i23 =
          _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v23, half), zero), full));
      const __m128i words01 =
          _mm_packs_epi32(_mm256_castsi256_si128(i01), _mm256_extracti128_si256(i01, 1));
      const __m128i words23 =
          _mm_packs_epi32(_mm256_castsi256_si128(i23), _mm256_extracti128_si256(i23, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), _mm_packus_epi16(words01, words23));
      k += 4;
      continue;
    }
    k = SampleOneOrTwo(origin, step, pixel, c, lanes, k, n, out);
  }
}

void invwarp::SampleBlockRGBAFloatAVX2(const ImageGrid& source, const BlendCorners& c,
                                       uint64_t lanes, int64_t n, float* out) {
  // The positions on the source with a weight of 1 (on or past the last column or row), which
  // take the far pixels themselves, found for the block at once so that the pairs pay nothing.
  uint64_t edges = 0;
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 atOne = _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(c.fx + j), one, _CMP_EQ_OQ),
                                      _mm256_cmp_ps(_mm256_loadu_ps(c.fy + j), one, _CMP_EQ_OQ));
    edges |= static_cast<uint64_t>(_mm256_movemask_ps(atOne)) << j;
  }
  for (; j < n; ++j)
    if (((lanes >> j) & 1) != 0 && (c.fx[j] == 1.0f || c.fy[j] == 1.0f)) edges |= uint64_t(1) << j;
  edges &= lanes;
  for (int64_t k = 0; k < n;)
    k = SampleOneOrTwo(source.origin, source.step, source.pixel, c, lanes & ~edges, k, n, out);
  for (; edges != 0; edges &= edges - 1) {
    const int64_t k = __builtin_ctzll(edges);
    const uint8_t* p = source.origin + c.cy[k] * source.step + int64_t(c.cx[k]) * source.pixel;
    invwarp::Store4(out + 4 * k,
                    invwarp::SampleExactEdges4At<float>(p, source.step, c.fx[k], c.fy[k]));
  }
}

template <class T>
void invwarp::SampleMipRun4AVX2(const ImageGrid& a, const ImageGrid& b, const float* u,
                                const float* v, const float* f, T* out) {
  // Level a's four positions in the low half, level b's in the high half: the same products
  // and blend corners as each level's own four-lane form.
  const __m128 u4 = _mm_loadu_ps(u), v4 = _mm_loadu_ps(v);
  const __m256 lastX = _mm256_setr_m128(_mm_set1_ps(a.lastX), _mm_set1_ps(b.lastX));
  const __m256 lastY = _mm256_setr_m128(_mm_set1_ps(a.lastY), _mm_set1_ps(b.lastY));
  const __m256i baseX = _mm256_setr_m128i(_mm_set1_epi32(static_cast<int32_t>(a.baseX)),
                                          _mm_set1_epi32(static_cast<int32_t>(b.baseX)));
  const __m256i baseY = _mm256_setr_m128i(_mm_set1_epi32(static_cast<int32_t>(a.baseY)),
                                          _mm_set1_epi32(static_cast<int32_t>(b.baseY)));
  __m256i ix, iy;
  __m256 fx, fy;
  Axis8(_mm256_mul_ps(_mm256_setr_m128(u4, u4), lastX), lastX, baseX, &ix, &fx);
  Axis8(_mm256_mul_ps(_mm256_setr_m128(v4, v4), lastY), lastY, baseY, &iy, &fy);
  alignas(32) int32_t cx[8], cy[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(cx), ix);
  _mm256_store_si256(reinterpret_cast<__m256i*>(cy), iy);
  const __m256 f4 = _mm256_castps128_ps256(_mm_loadu_ps(f));
  for (int q = 0; q < 4; q += 2) {
    // Weight lanes: position q over the low half, q + 1 over the high half.
    const __m256i atA = _mm256_setr_epi32(q, q, q, q, q + 1, q + 1, q + 1, q + 1);
    const __m256i atB = _mm256_add_epi32(atA, _mm256_set1_epi32(4));
    auto level = [&](const ImageGrid& g, __m256i at, int s) {
      const uint8_t* p0 = g.origin + cy[s + q] * g.step + int64_t(cx[s + q]) * g.pixel;
      const uint8_t* p1 = g.origin + cy[s + q + 1] * g.step + int64_t(cx[s + q + 1]) * g.pixel;
      __m256 l, r, dl, dr;
      LoadPairs<T>(p0, p1, &l, &r);
      LoadPairs<T>(p0 + g.step, p1 + g.step, &dl, &dr);
      const __m256 wx = _mm256_permutevar8x32_ps(fx, at);
      return Lerp8(Lerp8(l, r, wx), Lerp8(dl, dr, wx), _mm256_permutevar8x32_ps(fy, at));
    };
    const __m256 sa = level(a, atA, 0), sb = level(b, atB, 4);
    StorePairs<T>(out + 4 * q, Lerp8(sa, sb, _mm256_permutevar8x32_ps(f4, atA)));
  }
}

template void invwarp::SampleMipRun4AVX2<uint8_t>(const ImageGrid&, const ImageGrid&, const float*,
                                                  const float*, const float*, uint8_t*);
template void invwarp::SampleMipRun4AVX2<uint16_t>(const ImageGrid&, const ImageGrid&, const float*,
                                                   const float*, const float*, uint16_t*);
template void invwarp::SampleMipRun4AVX2<float>(const ImageGrid&, const ImageGrid&, const float*,
                                                const float*, const float*, float*);

int64_t invwarp::FlowRowAVX2(const ImageGrid& flow, const float* top, const float* bottom, float wy,
                             float rx, float kx, float ky, float fy, int64_t first, int64_t n,
                             float* sx, float* sy) {
  const __m256 rx8 = _mm256_set1_ps(rx), lastX = _mm256_set1_ps(flow.lastX);
  const __m256i baseX = _mm256_set1_epi32(static_cast<int32_t>(flow.baseX));
  const __m256 weightY = _mm256_set1_ps(wy);
  const __m256 kx8 = _mm256_set1_ps(kx), ky8 = _mm256_set1_ps(ky), y8 = _mm256_set1_ps(fy);
  int64_t k = 0;
  // A flow of the source's width: point x reads columns x and x + 1 with weight x - x = 0 while
  // x lies before the last column, so eight points' vectors are sixteen floats in a row and their
  // right neighbours the same shifted by one. Read as such, deinterleaved into the order
  // 0 1 4 5 2 3 6 7 (the column vector too), and put in order once at the end; the blend is the
  // general one's lane for lane. Columns below 2^24, where the float column is the column.
  if (rx == 1.0f && first + n <= (int64_t(1) << 24)) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256i scrambled = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    // Every point up to first + k + 7 before the last column, baseX + 1.
    for (; k + 8 <= n && first + k + 7 <= flow.baseX; k += 8) {
      const int64_t c = first + k;
      const __m256 x = _mm256_cvtepi32_ps(
          _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(c)), scrambled));
      _mm_prefetch(reinterpret_cast<const char*>(bottom + 2 * c + 128), _MM_HINT_T0);
      auto split = [&](const float* line, __m256* ax, __m256* ay, __m256* bx, __m256* by) {
        const __m256 a0 = _mm256_loadu_ps(line + 2 * c), a1 = _mm256_loadu_ps(line + 2 * c + 8);
        const __m256 b0 = _mm256_loadu_ps(line + 2 * c + 2);
        const __m256 b1 = _mm256_loadu_ps(line + 2 * c + 10);
        *ax = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
        *ay = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
        *bx = _mm256_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0));
        *by = _mm256_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 1, 3, 1));
      };
      __m256 ax, ay, bx, by, dx, dy, ex, ey;
      split(top, &ax, &ay, &bx, &by);
      split(bottom, &dx, &dy, &ex, &ey);
      const __m256 vx = Lerp8(Lerp8(ax, bx, zero), Lerp8(dx, ex, zero), weightY);
      const __m256 vy = Lerp8(Lerp8(ay, by, zero), Lerp8(dy, ey, zero), weightY);
      const __m256 px = _mm256_add_ps(_mm256_mul_ps(vx, kx8), x);
      const __m256 py = _mm256_add_ps(_mm256_mul_ps(vy, ky8), y8);
      _mm256_storeu_ps(sx + k, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(px), 0xD8)));
      _mm256_storeu_ps(sy + k, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(py), 0xD8)));
    }
  }
  for (; k + 8 <= n; k += 8) {
    const __m256i column = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(first + k)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 x = _mm256_cvtepi32_ps(column);
    __m256i i;
    __m256 f;
    Axis8(_mm256_mul_ps(x, rx8), lastX, baseX, &i, &f);
    alignas(32) int32_t index[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(index), i);
    // The bottom flow row is the one read for the first time (the top one was the row above's
    // bottom): fetched half a kilobyte ahead, its loads stop waiting on memory. A prefetch past
    // the row's end does not fault.
    _mm_prefetch(reinterpret_cast<const char*>(bottom + 2 * int64_t(index[0]) + 128), _MM_HINT_T0);
    // Rows (a.x, a.y, b.x, b.y) of points j and j + 4 side by side, then one vector per
    // component, points in order.
    auto rows = [&](const float* line, int j) {
      return _mm256_setr_m128(_mm_loadu_ps(line + 2 * int64_t(index[j])),
                              _mm_loadu_ps(line + 2 * int64_t(index[j + 4])));
    };
    auto split = [](__m256 r0, __m256 r1, __m256 r2, __m256 r3, __m256* ax, __m256* ay, __m256* bx,
                    __m256* by) {
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpacklo_ps(r2, r3);
      const __m256 t2 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
      *ax = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
      *ay = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
      *bx = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
      *by = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
    };
    __m256 ax, ay, bx, by, dx, dy, ex, ey;
    split(rows(top, 0), rows(top, 1), rows(top, 2), rows(top, 3), &ax, &ay, &bx, &by);
    split(rows(bottom, 0), rows(bottom, 1), rows(bottom, 2), rows(bottom, 3), &dx, &dy, &ex, &ey);
    const __m256 vx = Lerp8(Lerp8(ax, bx, f), Lerp8(dx, ex, f), weightY);
    const __m256 vy = Lerp8(Lerp8(ay, by, f), Lerp8(dy, ey, f), weightY);
    _mm256_storeu_ps(sx + k, _mm256_add_ps(_mm256_mul_ps(vx, kx8), x));
    _mm256_storeu_ps(sy + k, _mm256_add_ps(_mm256_mul_ps(vy, ky8), y8));
  }
  return k;
}

int64_t invwarp::ClassifyAVX2(const float* sx, const float* sy, int64_t n, float w1, float h1,
                              int32_t baseX, int32_t baseY, bool corners, int32_t* cx, int32_t* cy,
                              float* fx, float* fy, uint64_t* inside) {
  const __m256 zero = _mm256_setzero_ps(), lastX = _mm256_set1_ps(w1), lastY = _mm256_set1_ps(h1);
  const __m256i bx = _mm256_set1_epi32(baseX), by = _mm256_set1_epi32(baseY);
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 x = _mm256_loadu_ps(sx + k), y = _mm256_loadu_ps(sy + k);
    const __m256 in = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GE_OQ), _mm256_cmp_ps(x, lastX, _CMP_LE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(y, zero, _CMP_GE_OQ), _mm256_cmp_ps(y, lastY, _CMP_LE_OQ)));
    *inside |= static_cast<uint64_t>(_mm256_movemask_ps(in)) << k;
    if (!corners) continue;
    __m256i i;
    __m256 f;
    Axis8(x, lastX, bx, &i, &f);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cx + k), i);
    _mm256_storeu_ps(fx + k, f);
    Axis8(y, lastY, by, &i, &f);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cy + k), i);
    _mm256_storeu_ps(fy + k, f);
  }
  return k;
}

int64_t invwarp::InteriorSpreadAVX2(const float* const x[3], const float* const y[3], int64_t first,
                                    int64_t end, float* out) {
  int64_t k = first;
  for (; k + 8 <= end; k += 8) {
    const __m256 sx = _mm256_loadu_ps(x[1] + k), sy = _mm256_loadu_ps(y[1] + k);
    auto distance = [&](int r, int64_t offset) {
      const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(x[r] + k + offset), sx);
      const __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(y[r] + k + offset), sy);
      return _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)));
    };
    const __m256 diagonal = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(distance(0, -1), distance(2, -1)), distance(0, 1)),
        distance(2, 1));
    const __m256 axial =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(distance(1, -1), distance(0, 0)), distance(2, 0)),
                      distance(1, 1));
    // Products in double, rounded to float: four lanes at a time.
    auto timesInDouble = [](__m256 v, double factor) {
      const __m256d f = _mm256_set1_pd(factor);
      const __m128 low =
          _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), f));
      const __m128 high =
          _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), f));
      return _mm256_set_m128(high, low);
    };
    const __m256 weighted = timesInDouble(diagonal, 0.707106781187);
    _mm256_storeu_ps(out + k, timesInDouble(_mm256_add_ps(weighted, axial), 0.125));
  }
  return k;
}
PL_SIMD_FILE_END
#else
// Only x86 processors have this instruction set: the baseline sampler serves.
void invwarp::SampleBlockRGBA8AVX2(const ImageGrid& source, const BlendCorners& corners,
                                   uint64_t lanes, int64_t n, uint8_t* out) {
  SampleBlockRGBA8Baseline(source, corners, lanes, n, out);
}
// Never called there (WideKernels is false).
void invwarp::SampleBlockRGBAFloatAVX2(const ImageGrid&, const BlendCorners&, uint64_t, int64_t,
                                       float*) {}
// Never called there (WideKernels is false): no points done.
int64_t invwarp::FlowRowAVX2(const ImageGrid&, const float*, const float*, float, float, float,
                             float, float, int64_t, int64_t, float*, float*) {
  return 0;
}
int64_t invwarp::ClassifyAVX2(const float*, const float*, int64_t, float, float, int32_t, int32_t,
                              bool, int32_t*, int32_t*, float*, float*, uint64_t*) {
  return 0;
}
int64_t invwarp::InteriorSpreadAVX2(const float* const[3], const float* const[3], int64_t first,
                                    int64_t, float*) {
  return first;
}
#endif
