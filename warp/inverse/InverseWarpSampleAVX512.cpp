// The inverse warp's kernels for AVX-512 processors, each lane computing what the narrower forms
// compute: the block sampler of 8-bit 4-channel pixels (four positions' sixteen channels in one
// vector, eight positions per step where eight in a row are on the source; the AVX2 sampler takes
// the positions left), the mip-mapped runs (a run's four positions on one level in one vector),
// the level computation's interior spreads sixteen at a time, and the flow rows of a flow of the source's width sixteen points at a time.
#include "warp/inverse/InverseWarpSample.h"

#if defined(__x86_64__) || defined(__i386__)
// Every header is read before the target switch, so that nothing inline in them is compiled for
// AVX-512 and then shared with baseline code.
#include <immintrin.h>

#include "image/core/SimdLevel.h"

PL_SIMD_UNDEFINED_VECTORS_OK
PL_SIMD_FILE_AVX512

namespace {

inline __m128i Pair(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

inline __m512 Widen(__m128i bytes) { return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes)); }

inline __m512 Lerp16(__m512 a, __m512 b, __m512 w) {
  return _mm512_add_ps(a, _mm512_mul_ps(_mm512_sub_ps(b, a), w));
}

// The blend of four positions whose top-left pixels are p[0..3] (rows step apart), weights fx
// and fy spread over each position's four lanes, rounded into sixteen bytes.
inline __m128i Four(const uint8_t* const p[4], int64_t step, __m128 fx, __m128 fy) {
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  // (a0 a1 b0 b1) and (a2 a3 b2 b3) into the left pixels (a0 a1 a2 a3) and the right ones.
  const __m128i top01 = _mm_unpacklo_epi32(Pair(p[0]), Pair(p[1]));
  const __m128i top23 = _mm_unpacklo_epi32(Pair(p[2]), Pair(p[3]));
  const __m128i bottom01 = _mm_unpacklo_epi32(Pair(p[0] + step), Pair(p[1] + step));
  const __m128i bottom23 = _mm_unpacklo_epi32(Pair(p[2] + step), Pair(p[3] + step));
  const __m512 a = Widen(_mm_unpacklo_epi64(top01, top23));
  const __m512 b = Widen(_mm_unpackhi_epi64(top01, top23));
  const __m512 d = Widen(_mm_unpacklo_epi64(bottom01, bottom23));
  const __m512 e = Widen(_mm_unpackhi_epi64(bottom01, bottom23));
  const __m512 wx = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(fx));
  const __m512 wy = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(fy));
  const __m512 v = Lerp16(Lerp16(a, b, wx), Lerp16(d, e, wx), wy);
  // + 0.5, clamped to [0, 255] in the narrower forms' order, truncated: every lane a byte.
  const __m512i i = _mm512_cvttps_epi32(
      _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(v, _mm512_set1_ps(0.5f)), _mm512_setzero_ps()),
                    _mm512_set1_ps(255.0f)));
  return _mm512_cvtepi32_epi8(i);
}

} // namespace

void invwarp::SampleBlockRGBA8AVX512(const ImageGrid& source, const BlendCorners& c, uint64_t lanes,
                                     int64_t n, uint8_t* out) {
  // Locals, as the byte stores below could otherwise alias every field read in the loop.
  const uint8_t* const origin = source.origin;
  const int64_t step = source.step;
  const int32_t* const cx = c.cx;
  const int32_t* const cy = c.cy;
  uint64_t rest = lanes;
  for (int64_t k = 0; k + 8 <= n; k += 8) {
    if (((lanes >> k) & 0xFF) != 0xFF) continue;
    const uint8_t* p[8];
    for (int q = 0; q < 8; ++q) p[q] = origin + cy[k + q] * step + int64_t(cx[k + q]) * 4;
    const __m128i low = Four(p, step, _mm_loadu_ps(c.fx + k), _mm_loadu_ps(c.fy + k));
    const __m128i high = Four(p + 4, step, _mm_loadu_ps(c.fx + k + 4), _mm_loadu_ps(c.fy + k + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k + 16), high);
    rest &= ~(uint64_t(0xFF) << k);
  }
  if (rest != 0) SampleBlockRGBA8AVX2(source, c, rest, n, out);
}

namespace {

// ImageGrid::Axis on eight positions at or above 0 and below 2^31, as Axis4 forms it on four.
inline void Axis8(__m256 p, __m256 last, __m256i base, __m256i* i, __m256* f) {
  const __m256 clamp = _mm256_cmp_ps(p, last, _CMP_GE_OQ);
  const __m256i truncated = _mm256_cvttps_epi32(p);
  *f = _mm256_blendv_ps(_mm256_sub_ps(p, _mm256_cvtepi32_ps(truncated)), _mm256_set1_ps(1.0f),
                        clamp);
  *i = _mm256_blendv_epi8(truncated, base, _mm256_castps_si256(clamp));
}

// The left and right pixels of four blends whose top-left pixels are p[0..3], as sixteen floats
// each: position q's four channels in lanes 4q .. 4q + 3.
template <class T> inline void LoadFour(const uint8_t* const p[4], __m512* left, __m512* right) {
  if constexpr (std::is_same_v<T, float>) {
    auto pair = [](const uint8_t* q) { return _mm256_loadu_ps(reinterpret_cast<const float*>(q)); };
    const __m512 x01 = _mm512_insertf32x8(_mm512_castps256_ps512(pair(p[0])), pair(p[1]), 1);
    const __m512 x23 = _mm512_insertf32x8(_mm512_castps256_ps512(pair(p[2])), pair(p[3]), 1);
    *left = _mm512_shuffle_f32x4(x01, x23, _MM_SHUFFLE(2, 0, 2, 0));
    *right = _mm512_shuffle_f32x4(x01, x23, _MM_SHUFFLE(3, 1, 3, 1));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    auto pair = [](const uint8_t* q) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    };
    const __m128i x0 = pair(p[0]), x1 = pair(p[1]), x2 = pair(p[2]), x3 = pair(p[3]);
    const __m256i l = _mm256_setr_m128i(_mm_unpacklo_epi64(x0, x1), _mm_unpacklo_epi64(x2, x3));
    const __m256i r = _mm256_setr_m128i(_mm_unpackhi_epi64(x0, x1), _mm_unpackhi_epi64(x2, x3));
    *left = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(l));
    *right = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(r));
  } else {
    const __m128i top01 = _mm_unpacklo_epi32(Pair(p[0]), Pair(p[1]));
    const __m128i top23 = _mm_unpacklo_epi32(Pair(p[2]), Pair(p[3]));
    *left = Widen(_mm_unpacklo_epi64(top01, top23));
    *right = Widen(_mm_unpackhi_epi64(top01, top23));
  }
}

// Four pixels into the pixel type: integers + 0.5, clamped in the narrower forms' order,
// truncated.
template <class T> inline void StoreFour(T* out, __m512 v) {
  if constexpr (std::is_same_v<T, float>) {
    _mm512_storeu_ps(out, v);
  } else {
    const __m512 full = _mm512_set1_ps(static_cast<float>(plpix::kFullValue<T>));
    const __m512i i = _mm512_cvttps_epi32(_mm512_min_ps(
        _mm512_max_ps(_mm512_add_ps(v, _mm512_set1_ps(0.5f)), _mm512_setzero_ps()), full));
    if constexpr (std::is_same_v<T, uint16_t>)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(i));
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_cvtepi32_epi8(i));
  }
}

} // namespace

template <class T>
uint64_t invwarp::SampleMipRunsAVX512(const ImageGrid* grids, int32_t last, const float* sx,
                                      const float* sy, const float* lod, uint64_t inside, int64_t n,
                                      float w1, float h1, T* out) {
  uint64_t done = 0;
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(static_cast<float>(last));
  const __m128 lastColumn = _mm_set1_ps(w1), lastRow = _mm_set1_ps(h1);
  // Weight lanes: position q's weight over lanes 4q .. 4q + 3, level b's four positions after a's.
  const __m512i spreadA = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const __m512i spreadB = _mm512_add_epi32(spreadA, _mm512_set1_epi32(4));
  for (int64_t k = 0; k + 4 <= n; k += 4) {
    // The run's rule and arithmetic are the four-lane form's (RowWorker::SampleMipRuns).
    if (((inside >> k) & 15) != 15) continue;
    const __m128 l = _mm_loadu_ps(lod + k);
    if (_mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(l, zero), _mm_cmplt_ps(l, top))) != 15) continue;
    const __m128i whole = _mm_cvttps_epi32(l);
    const int32_t j = _mm_cvtsi128_si32(whole);
    if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(whole, _mm_set1_epi32(j)))) != 15)
      continue;
    done |= uint64_t(15) << k;
    const __m128 f = _mm_sub_ps(l, _mm_cvtepi32_ps(whole));
    const __m128 u = _mm_div_ps(_mm_loadu_ps(sx + k), lastColumn);
    const __m128 v = _mm_div_ps(_mm_loadu_ps(sy + k), lastRow);
    const ImageGrid &a = grids[j], &b = grids[j + 1];
    // Level a's four positions in the low half, level b's in the high half.
    const __m256 lastX = _mm256_setr_m128(_mm_set1_ps(a.lastX), _mm_set1_ps(b.lastX));
    const __m256 lastY = _mm256_setr_m128(_mm_set1_ps(a.lastY), _mm_set1_ps(b.lastY));
    const __m256i baseX = _mm256_setr_m128i(_mm_set1_epi32(static_cast<int32_t>(a.baseX)),
                                            _mm_set1_epi32(static_cast<int32_t>(b.baseX)));
    const __m256i baseY = _mm256_setr_m128i(_mm_set1_epi32(static_cast<int32_t>(a.baseY)),
                                            _mm_set1_epi32(static_cast<int32_t>(b.baseY)));
    __m256i ix, iy;
    __m256 fx, fy;
    Axis8(_mm256_mul_ps(_mm256_setr_m128(u, u), lastX), lastX, baseX, &ix, &fx);
    Axis8(_mm256_mul_ps(_mm256_setr_m128(v, v), lastY), lastY, baseY, &iy, &fy);
    alignas(32) int32_t cx[8], cy[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(cx), ix);
    _mm256_store_si256(reinterpret_cast<__m256i*>(cy), iy);
    auto level = [&](const ImageGrid& g, int s, __m512i spread) __attribute__((always_inline)) {
      const uint8_t* p[4];
      for (int q = 0; q < 4; ++q)
        p[q] = g.origin + cy[s + q] * g.step + int64_t(cx[s + q]) * g.pixel;
      const uint8_t* d[4] = {p[0] + g.step, p[1] + g.step, p[2] + g.step, p[3] + g.step};
      __m512 tl, tr, bl, br;
      LoadFour<T>(p, &tl, &tr);
      LoadFour<T>(d, &bl, &br);
      const __m512 wx = _mm512_permutexvar_ps(spread, _mm512_castps256_ps512(fx));
      const __m512 wy = _mm512_permutexvar_ps(spread, _mm512_castps256_ps512(fy));
      return Lerp16(Lerp16(tl, tr, wx), Lerp16(bl, br, wx), wy);
    };
    // Level a's two rows half a kilobyte ahead of the run: the positions move along them.
    {
      const uint8_t* pa = a.origin + cy[0] * a.step + int64_t(cx[0]) * a.pixel + 512;
      _mm_prefetch(reinterpret_cast<const char*>(pa), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(pa + a.step), _MM_HINT_T0);
    }
    const __m512 sa = level(a, 0, spreadA), sb = level(b, 4, spreadB);
    StoreFour<T>(out + 4 * k,
                 Lerp16(sa, sb, _mm512_permutexvar_ps(spreadA, _mm512_castps128_ps512(f))));
  }
  return done;
}

int64_t invwarp::InteriorSpreadAVX512(const float* const x[3], const float* const y[3],
                                      int64_t first, int64_t end, float* out) {
  int64_t k = first;
  for (; k + 16 <= end; k += 16) {
    const __m512 sx = _mm512_loadu_ps(x[1] + k), sy = _mm512_loadu_ps(y[1] + k);
    auto distance = [&](int r, int64_t offset) {
      const __m512 dx = _mm512_sub_ps(_mm512_loadu_ps(x[r] + k + offset), sx);
      const __m512 dy = _mm512_sub_ps(_mm512_loadu_ps(y[r] + k + offset), sy);
      return _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(dx, dx), _mm512_mul_ps(dy, dy)));
    };
    const __m512 diagonal = _mm512_add_ps(
        _mm512_add_ps(_mm512_add_ps(distance(0, -1), distance(2, -1)), distance(0, 1)),
        distance(2, 1));
    const __m512 axial =
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(distance(1, -1), distance(0, 0)), distance(2, 0)),
                      distance(1, 1));
    // Products in double, rounded to float: eight lanes at a time.
    auto timesInDouble = [](__m512 v, double factor) {
      const __m512d f = _mm512_set1_pd(factor);
      const __m256 low =
          _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(v)), f));
      const __m256 high =
          _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)), f));
      return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
    };
    const __m512 weighted = timesInDouble(diagonal, 0.707106781187);
    _mm512_storeu_ps(out + k, timesInDouble(_mm512_add_ps(weighted, axial), 0.125));
  }
  return k;
}

int64_t invwarp::FlowRowAVX512(const ImageGrid& flow, const float* top, const float* bottom,
                               float wy, float rx, float kx, float ky, float fy, int64_t first,
                               int64_t n, float* sx, float* sy) {
  // Point x reads columns x and x + 1 with weight x - x = 0 while it lies before the last column
  // (columns below 2^24, where the float column is the column): sixteen points' vectors are
  // thirty-two floats in a row, their right neighbours the same shifted by one; the blend is the
  // general one's lane for lane.
  if (rx != 1.0f || first + n > (int64_t(1) << 24)) return 0;
  const __m512 zero = _mm512_setzero_ps(), weightY = _mm512_set1_ps(wy);
  const __m512 kx16 = _mm512_set1_ps(kx), ky16 = _mm512_set1_ps(ky), y16 = _mm512_set1_ps(fy);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i even = _mm512_slli_epi32(lane, 1);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  int64_t k = 0;
  // Every point up to first + k + 15 before the last column, baseX + 1.
  for (; k + 16 <= n && first + k + 15 <= flow.baseX; k += 16) {
    const int64_t c = first + k;
    const __m512 x =
        _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(c)), lane));
    _mm_prefetch(reinterpret_cast<const char*>(bottom + 2 * c + 128), _MM_HINT_T0);
    auto split = [&](const float* line, __m512* ax, __m512* ay, __m512* bx, __m512* by) {
      const __m512 a0 = _mm512_loadu_ps(line + 2 * c), a1 = _mm512_loadu_ps(line + 2 * c + 16);
      const __m512 b0 = _mm512_loadu_ps(line + 2 * c + 2);
      const __m512 b1 = _mm512_loadu_ps(line + 2 * c + 18);
      *ax = _mm512_permutex2var_ps(a0, even, a1);
      *ay = _mm512_permutex2var_ps(a0, odd, a1);
      *bx = _mm512_permutex2var_ps(b0, even, b1);
      *by = _mm512_permutex2var_ps(b0, odd, b1);
    };
    __m512 ax, ay, bx, by, dx, dy, ex, ey;
    split(top, &ax, &ay, &bx, &by);
    split(bottom, &dx, &dy, &ex, &ey);
    const __m512 vx = Lerp16(Lerp16(ax, bx, zero), Lerp16(dx, ex, zero), weightY);
    const __m512 vy = Lerp16(Lerp16(ay, by, zero), Lerp16(dy, ey, zero), weightY);
    _mm512_storeu_ps(sx + k, _mm512_add_ps(_mm512_mul_ps(vx, kx16), x));
    _mm512_storeu_ps(sy + k, _mm512_add_ps(_mm512_mul_ps(vy, ky16), y16));
  }
  return k;
}
#else
// Only x86 processors have this instruction set: the baseline sampler serves.
void invwarp::SampleBlockRGBA8AVX512(const ImageGrid& source, const BlendCorners& corners,
                                     uint64_t lanes, int64_t n, uint8_t* out) {
  SampleBlockRGBA8Baseline(source, corners, lanes, n, out);
}
// Never called there (WidestKernels is false): no points done.
int64_t invwarp::InteriorSpreadAVX512(const float* const[3], const float* const[3], int64_t first,
                                      int64_t, float*) {
  return first;
}
template <class T>
uint64_t invwarp::SampleMipRunsAVX512(const ImageGrid*, int32_t, const float*, const float*,
                                      const float*, uint64_t, int64_t, float, float, T*) {
  return 0;
}
int64_t invwarp::FlowRowAVX512(const ImageGrid&, const float*, const float*, float, float, float,
                               float, float, int64_t, int64_t, float*, float*) {
  return 0;
}
#endif

template uint64_t invwarp::SampleMipRunsAVX512<uint8_t>(const ImageGrid*, int32_t, const float*,
                                                        const float*, const float*, uint64_t,
                                                        int64_t, float, float, uint8_t*);
template uint64_t invwarp::SampleMipRunsAVX512<uint16_t>(const ImageGrid*, int32_t, const float*,
                                                         const float*, const float*, uint64_t,
                                                         int64_t, float, float, uint16_t*);
template uint64_t invwarp::SampleMipRunsAVX512<float>(const ImageGrid*, int32_t, const float*,
                                                      const float*, const float*, uint64_t, int64_t,
                                                      float, float, float*);
// The instances above take the target of the place where they stand: the switch ends after them.
PL_SIMD_FILE_END
