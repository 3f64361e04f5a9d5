// Colour-transfer fill: Jacobi relaxation of the Poisson equation, coarse to fine.
//
// Only the pixels inside the mask ever change, and only their Laplacians are read, so the CPU
// relaxation visits the mask's runs of fill pixels instead of whole images. Each visit computes
// exactly what the whole-image Laplacian computes at that pixel (inside the mask every pixel
// takes the plain neighbour mean, flags or not), so results are bit-identical to relaxing the
// whole image. The guide's Laplacian image is written only inside the mask, and in the fill's own
// pyramid not at all (the relaxation makes the values it needs: packed at the fill pixels once a
// level, or each pass its rows); the target's is not needed at all: several steps go over the
// rows in one pass, each row's values of every step kept in cache.
#include "TransferFill.h"
#include "image/pixels/ImageLayout.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "AlphaFill.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"
#include "image/filtering/Resize.h"
#include "image/filtering/Samplers.h"
#include "image/core/SimdLevel.h"
#include "image/core/WorkingMemory.h"

int32_t gOpenCLModeColorTransferNextLevel = 0;
int32_t gOpenCLModePoissonIterate = 0;
int32_t gOpenCLModeLaplacian = 0;

using namespace plpix;

namespace {

bool IsRGBAFloat(const PLImage& image) {
  return image.pixelType == kPLPixelFloat && image.channels == 4;
}
bool IsByteMask(const PLImage& image) {
  return image.pixelType == kPLPixel8 && image.channels == 1;
}

inline const float* Px(const PLImage& image, int64_t x, int64_t y) {
  return reinterpret_cast<const float*>(image.RawPixelAddress(x, y));
}
inline float* PxW(const PLImage& image, int64_t x, int64_t y) {
  return reinterpret_cast<float*>(image.RawPixelAddress(x, y));
}

// ---- the Laplacian at one pixel --------------------------------------------------------------

// How a pixel's neighbour mean is formed: its neighbours in the order they are summed, and the
// divisor rule (0: × 0.25, four neighbours; 1: / 3, a border; 2: × 0.5, a corner).
struct Neighbours {
  int32_t count;
  int32_t rule;
  int8_t dx[4], dy[4];
};

// Neighbours of (x, y) in a w x h image (w, h >= 2): up, down, left, right inside; along the top
// and bottom rows left, right and the vertical neighbour; along the first and last columns up,
// down and the horizontal neighbour; at the corners the horizontal, then the vertical neighbour.
inline Neighbours NeighboursAt(int64_t x, int64_t y, int64_t w, int64_t h) {
  const bool top = y == 0, bottom = y == h - 1, left = x == 0, right = x == w - 1;
  const int8_t vy = top ? 1 : -1;  // the vertical neighbour of a top or bottom pixel
  const int8_t hx = left ? 1 : -1; // the horizontal neighbour of a left or right pixel
  if ((top || bottom) && (left || right)) return {2, 2, {hx, 0, 0, 0}, {0, vy, 0, 0}};
  if (top || bottom) return {3, 1, {-1, 1, 0, 0}, {0, 0, vy, 0}};
  if (left || right) return {3, 1, {0, 0, hx, 0}, {-1, 1, 0, 0}};
  return {4, 0, {0, 0, -1, 1}, {-1, 1, 0, 0}};
}

inline float Mean(float sum, int32_t rule) {
  return rule == 0 ? sum * 0.25f : rule == 1 ? sum / 3.0f : sum * 0.5f;
}

// The Laplacian of channels 0..C-1 at (x, y) into out, by the plain rule, or with flags by the
// rule for fixed pixels.
template <int C>
inline void LaplacianAt(const PLImage& src, const PLImage* flags, int64_t x, int64_t y,
                        float* out) {
  const Neighbours n = NeighboursAt(x, y, src.width, src.height);
  const float* c = Px(src, x, y);
  const float* p[4];
  for (int32_t i = 0; i < n.count; ++i) p[i] = Px(src, x + n.dx[i], y + n.dy[i]);
  if (flags && *flags->RawPixelAddress(x, y) <= kFillMaskThreshold) {
    int32_t used[4], k = 0;
    for (int32_t i = 0; i < n.count; ++i)
      if (*flags->RawPixelAddress(x + n.dx[i], y + n.dy[i]) <= kFillMaskThreshold) used[k++] = i;
    if (k > 0) {
      for (int ch = 0; ch < C; ++ch) {
        float sum = p[used[0]][ch];
        for (int32_t j = 1; j < k; ++j) sum = sum + p[used[j]][ch];
        out[ch] = sum / static_cast<float>(k) - c[ch];
      }
      return;
    }
  }
  for (int ch = 0; ch < C; ++ch) {
    float sum = p[0][ch];
    for (int32_t i = 1; i < n.count; ++i) sum = sum + p[i][ch];
    out[ch] = Mean(sum, n.rule) - c[ch];
  }
}

// The plain Laplacian of all four lanes of an interior pixel.
inline void InteriorLaplacian4(const float* c, const float* up, const float* down, float* out) {
#if PL_HAVE_SSE2
  __m128 s = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(up), _mm_loadu_ps(down)),
                                   _mm_loadu_ps(c - 4)),
                        _mm_loadu_ps(c + 4));
  _mm_storeu_ps(out, _mm_sub_ps(_mm_mul_ps(s, _mm_set1_ps(0.25f)), _mm_loadu_ps(c)));
#else
  for (int ch = 0; ch < 4; ++ch) out[ch] = (((up[ch] + down[ch]) + c[ch - 4]) + c[ch + 4]) * 0.25f - c[ch];
#endif
}

// ---- whole-image Laplacian -------------------------------------------------------------------

void LaplacianCPU(PLImage& src, PLImage& dst, PLImage* flags) {
  Prepare(src, true);
  Prepare(dst, true);
  if (flags) Prepare(*flags, true);
  const int64_t w = src.width, h = src.height;
  // Interior rows on the pool; a chunk holding the first or last row leaves it to the border pass.
  ForRowBands(h, [&](int32_t first, int32_t last) {
    const int64_t y0 = first > 1 ? first : 1, y1 = last < h - 2 ? last : h - 2;
    float lap[3];
    for (int64_t y = y0; y <= y1; ++y) {
      if (flags) {
        for (int64_t x = 1; x <= w - 2; ++x) {
          LaplacianAt<3>(src, flags, x, y, lap);
          float* d = PxW(dst, x, y);
          d[0] = lap[0];
          d[1] = lap[1];
          d[2] = lap[2];
        }
        continue;
      }
      const float* c = Px(src, 0, y);
      const float* up = Px(src, 0, y - 1);
      const float* down = Px(src, 0, y + 1);
      float* d = PxW(dst, 0, y);
      for (int64_t x = 1; x <= w - 2; ++x) {
        const int64_t i = 4 * x;
        for (int ch = 0; ch < 3; ++ch)
          d[i + ch] = (((up[i + ch] + down[i + ch]) + c[i - 4 + ch]) + c[i + 4 + ch]) * 0.25f -
                      c[i + ch];
      }
    }
  });
  // The border, on the calling thread.
  float lap[3];
  auto border = [&](int64_t x, int64_t y) {
    LaplacianAt<3>(src, flags, x, y, lap);
    float* d = PxW(dst, x, y);
    d[0] = lap[0];
    d[1] = lap[1];
    d[2] = lap[2];
  };
  for (int64_t x = 0; x < w; ++x) {
    border(x, 0);
    border(x, h - 1);
  }
  for (int64_t y = 1; y < h - 1; ++y) {
    border(0, y);
    border(w - 1, y);
  }
}

// ---- runs of fill pixels -----------------------------------------------------------------------

// Calls f(x0, x1) for every run x0..x1 of mask bytes above 128 in one row.
template <class F> inline void ForFillRuns(const uint8_t* m, int64_t w, F&& f) {
  int64_t x = 0;
  while (x < w) {
#if PL_HAVE_SSE2
    const __m128i threshold = _mm_set1_epi8(static_cast<char>(kFillMaskThreshold + 1));
    while (x + 16 <= w) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
      int bits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(b, threshold), b));
      if (bits == 0) {
        x += 16;
        continue;
      }
      x += std::countr_zero(static_cast<unsigned>(bits));
      break;
    }
#endif
    while (x < w && m[x] <= kFillMaskThreshold) ++x;
    if (x >= w) return;
    const int64_t x0 = x;
    while (x < w && m[x] > kFillMaskThreshold) ++x;
    f(x0, x - 1);
  }
}

// The plain Laplacian of all four lanes at the fill pixels of rows first..last (mask, source and
// destination of one size, at least 2 x 2).
void FillLaplacianRows(const PLImage& mask, const PLImage& src, const PLImage& dst, int32_t first,
                       int32_t last) {
  const int64_t w = src.width, h = src.height;
  for (int64_t y = first; y <= last; ++y) {
    const bool borderRow = y == 0 || y == h - 1;
    const float* up = borderRow ? nullptr : Px(src, 0, y - 1);
    const float* down = borderRow ? nullptr : Px(src, 0, y + 1);
    const float* c = Px(src, 0, y);
    float* d = PxW(dst, 0, y);
    ForFillRuns(mask.RawPixelAddress(0, y), w, [&](int64_t x0, int64_t x1) {
      int64_t x = x0;
      if (!borderRow && x == 0) LaplacianAt<4>(src, nullptr, x++, y, d);
      const int64_t inner = borderRow ? x - 1 : (x1 < w - 1 ? x1 : w - 2);
      for (; x <= inner; ++x)
        InteriorLaplacian4(c + 4 * x, up + 4 * x, down + 4 * x, d + 4 * x);
      for (; x <= x1; ++x) LaplacianAt<4>(src, nullptr, x, y, d + 4 * x);
    });
  }
}

inline float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// t + (lap - g) in lanes 0..2, lane 3 of t kept; with Clamp the new lanes are clamped to [0, 1]
// (NaN stays).
template <bool Clamp> inline void StepPixel(const float* t, const float* lap, const float* g,
                                            float* out) {
#if PL_HAVE_SSE2
  const __m128 colour = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  __m128 tv = _mm_loadu_ps(t);
  __m128 nv = _mm_add_ps(tv, _mm_sub_ps(_mm_loadu_ps(lap), _mm_loadu_ps(g)));
  if constexpr (Clamp) // maxps and minps return their second operand for NaN: NaN stays
    nv = _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_setzero_ps(), nv));
  _mm_storeu_ps(out, _mm_or_ps(_mm_and_ps(colour, nv), _mm_andnot_ps(colour, tv)));
#else
  for (int ch = 0; ch < 3; ++ch) {
    float v = t[ch] + (lap[ch] - g[ch]);
    out[ch] = Clamp ? Clamp01(v) : v;
  }
  out[3] = t[3];
#endif
}

// target += targetLaplacian - guideLaplacian in channels 0..2 of the fill pixels.
template <bool Clamp>
void UpdateRows(const PLImage& mask, const PLImage& target, const PLImage& guideLap,
                const PLImage& targetLap, int32_t first, int32_t last) {
  for (int64_t y = first; y <= last; ++y) {
    float* t = PxW(target, 0, y);
    const float* g = Px(guideLap, 0, y);
    const float* l = Px(targetLap, 0, y);
    ForFillRuns(mask.RawPixelAddress(0, y), target.width, [&](int64_t x0, int64_t x1) {
      for (int64_t i = 4 * x0; i <= 4 * x1; i += 4) StepPixel<Clamp>(t + i, l + i, g + i, t + i);
    });
  }
}

void UpdateCPU(PLImage& mask, PLImage& target, PLImage& guideLap, PLImage& targetLap,
               uint8_t clamp) {
  const auto rows = VisitFlag(clamp != 0, [](auto c) { return &UpdateRows<decltype(c)::value>; });
  ForRowBands(target.height, [&](int32_t first, int32_t last) {
    rows(mask, target, guideLap, targetLap, first, last);
  });
}

// ---- fused Jacobi steps --------------------------------------------------------------------------

// n interior pixels of one row stepped from c (the row at the first of them), up and down (the
// rows above and below at the same column) and g (the guide's Laplacian) into out. Every level
// does the baseline's operations lane for lane in the same order (the build contracts none into
// fused multiply-adds), so all give the same bits.
using SpanFn = void (*)(const float* c, const float* up, const float* down, const float* g,
                        float* out, int64_t n);

template <bool Clamp>
void StepSpanBase(const float* c, const float* up, const float* down, const float* g, float* out,
                  int64_t n) {
  alignas(16) float lap[4];
  for (int64_t i = 0; i < 4 * n; i += 4) {
    InteriorLaplacian4(c + i, up + i, down + i, lap);
    StepPixel<Clamp>(c + i, lap, g + i, out + i);
  }
}

#if PL_HAVE_SSE2 && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define PL_FILL_WIDE_SPANS 1

// Two pixels a vector.
template <bool Clamp>
PL_TARGET_AVX2 void StepSpanAVX2(const float* c, const float* up, const float* down,
                                 const float* g, float* out, int64_t n) {
  const __m256 quarter = _mm256_set1_ps(0.25f);
  int64_t i = 0;
  for (; i + 8 <= 4 * n; i += 8) {
    const __m256 cv = _mm256_loadu_ps(c + i);
    const __m256 s = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(up + i), _mm256_loadu_ps(down + i)),
                      _mm256_loadu_ps(c + i - 4)),
        _mm256_loadu_ps(c + i + 4));
    const __m256 lap = _mm256_sub_ps(_mm256_mul_ps(s, quarter), cv);
    __m256 nv = _mm256_add_ps(cv, _mm256_sub_ps(lap, _mm256_loadu_ps(g + i)));
    if constexpr (Clamp) // maxps and minps return their second operand for NaN: NaN stays
      nv = _mm256_min_ps(_mm256_set1_ps(1.0f), _mm256_max_ps(_mm256_setzero_ps(), nv));
    _mm256_storeu_ps(out + i, _mm256_blend_ps(nv, cv, 0x88)); // alpha kept
  }
  if (i < 4 * n) StepSpanBase<Clamp>(c + i, up + i, down + i, g + i, out + i, 1);
}

#pragma GCC diagnostic push
PL_SIMD_UNDEFINED_VECTORS_OK

// Four pixels under the lane mask k from offset i (masked-off lanes neither load nor store).
template <bool Clamp>
PL_TARGET_AVX512 __attribute__((always_inline)) inline void
StepQuadAVX512(const float* c, const float* up, const float* down, const float* g, float* out,
               int64_t i, __mmask16 k) {
  const __m512 cv = _mm512_maskz_loadu_ps(k, c + i);
  const __m512 s = _mm512_add_ps(
      _mm512_add_ps(_mm512_add_ps(_mm512_maskz_loadu_ps(k, up + i),
                                  _mm512_maskz_loadu_ps(k, down + i)),
                    _mm512_maskz_loadu_ps(k, c + i - 4)),
      _mm512_maskz_loadu_ps(k, c + i + 4));
  const __m512 lap = _mm512_sub_ps(_mm512_mul_ps(s, _mm512_set1_ps(0.25f)), cv);
  __m512 nv = _mm512_add_ps(cv, _mm512_sub_ps(lap, _mm512_maskz_loadu_ps(k, g + i)));
  if constexpr (Clamp)
    nv = _mm512_min_ps(_mm512_set1_ps(1.0f), _mm512_max_ps(_mm512_setzero_ps(), nv));
  _mm512_mask_storeu_ps(out + i, k, _mm512_mask_blend_ps(0x8888, nv, cv));
}

// The pixels left and right of the four in v: the pixel before them (in lane 12 to 15 of before)
// and the pixel after them (in lanes 0 to 3 of after) shifted in; the row is read once.
PL_TARGET_AVX512 __attribute__((always_inline)) inline __m512 LeftOf(__m512 v, __m512 before) {
  return _mm512_castsi512_ps(
      _mm512_alignr_epi32(_mm512_castps_si512(v), _mm512_castps_si512(before), 12));
}
PL_TARGET_AVX512 __attribute__((always_inline)) inline __m512 RightOf(__m512 v, __m512 after) {
  return _mm512_castsi512_ps(
      _mm512_alignr_epi32(_mm512_castps_si512(after), _mm512_castps_si512(v), 4));
}

// The sum of the four neighbours of the four pixels in cv, in the order of the plain steps: up
// and down, then left, then right.
PL_TARGET_AVX512 __attribute__((always_inline)) inline __m512
NeighbourSum(__m512 cv, __m512 before, __m512 after, const float* up, const float* down) {
  return _mm512_add_ps(
      _mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(up), _mm512_loadu_ps(down)), LeftOf(cv, before)),
      RightOf(cv, after));
}

// Four pixels a vector, the last one to three under a lane mask. The whole vectors take their
// left and right neighbours from the row's own vectors: the same values StepQuadAVX512 loads.
template <bool Clamp>
PL_TARGET_AVX512 void StepSpanAVX512(const float* c, const float* up, const float* down,
                                     const float* g, float* out, int64_t n) {
  int64_t i = 0;
  __m512 before = _mm512_maskz_loadu_ps(0xF000, c - 16);
  for (; i + 16 <= 4 * n; i += 16) {
    const __m512 cv = _mm512_loadu_ps(c + i);
    const __m512 after = _mm512_maskz_loadu_ps(0x000F, c + i + 16);
    const __m512 s = NeighbourSum(cv, before, after, up + i, down + i);
    const __m512 lap = _mm512_sub_ps(_mm512_mul_ps(s, _mm512_set1_ps(0.25f)), cv);
    __m512 nv = _mm512_add_ps(cv, _mm512_sub_ps(lap, _mm512_loadu_ps(g + i)));
    if constexpr (Clamp)
      nv = _mm512_min_ps(_mm512_set1_ps(1.0f), _mm512_max_ps(_mm512_setzero_ps(), nv));
    _mm512_storeu_ps(out + i, _mm512_mask_blend_ps(0x8888, nv, cv));
    before = cv;
  }
  if (i < 4 * n)
    StepQuadAVX512<Clamp>(c, up, down, g, out, i, static_cast<__mmask16>((1u << (4 * n - i)) - 1));
}
#endif

// n interior pixels' plain Laplacian (all four lanes) from c, up and down into out, the baseline's
// operations lane for lane at every level.
using LaplacianSpanFn = void (*)(const float* c, const float* up, const float* down, float* out,
                                 int64_t n);

void LaplacianSpanBase(const float* c, const float* up, const float* down, float* out, int64_t n) {
  for (int64_t i = 0; i < 4 * n; i += 4) InteriorLaplacian4(c + i, up + i, down + i, out + i);
}

#ifdef PL_FILL_WIDE_SPANS
PL_TARGET_AVX2 void LaplacianSpanAVX2(const float* c, const float* up, const float* down,
                                      float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= 4 * n; i += 8) {
    const __m256 s = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(up + i), _mm256_loadu_ps(down + i)),
                      _mm256_loadu_ps(c + i - 4)),
        _mm256_loadu_ps(c + i + 4));
    const __m256 quarter = _mm256_mul_ps(s, _mm256_set1_ps(0.25f));
    _mm256_storeu_ps(out + i, _mm256_sub_ps(quarter, _mm256_loadu_ps(c + i)));
  }
  if (i < 4 * n) LaplacianSpanBase(c + i, up + i, down + i, out + i, 1);
}

PL_TARGET_AVX512 __attribute__((always_inline)) inline void
LaplacianQuadAVX512(const float* c, const float* up, const float* down, float* out, int64_t i,
                    __mmask16 k) {
  const __m512 s = _mm512_add_ps(
      _mm512_add_ps(_mm512_add_ps(_mm512_maskz_loadu_ps(k, up + i),
                                  _mm512_maskz_loadu_ps(k, down + i)),
                    _mm512_maskz_loadu_ps(k, c + i - 4)),
      _mm512_maskz_loadu_ps(k, c + i + 4));
  _mm512_mask_storeu_ps(
      out + i, k,
      _mm512_sub_ps(_mm512_mul_ps(s, _mm512_set1_ps(0.25f)), _mm512_maskz_loadu_ps(k, c + i)));
}

PL_TARGET_AVX512 void LaplacianSpanAVX512(const float* c, const float* up, const float* down,
                                          float* out, int64_t n) {
  int64_t i = 0;
  __m512 before = _mm512_maskz_loadu_ps(0xF000, c - 16);
  for (; i + 16 <= 4 * n; i += 16) {
    const __m512 cv = _mm512_loadu_ps(c + i);
    const __m512 after = _mm512_maskz_loadu_ps(0x000F, c + i + 16);
    const __m512 s = NeighbourSum(cv, before, after, up + i, down + i);
    _mm512_storeu_ps(out + i, _mm512_sub_ps(_mm512_mul_ps(s, _mm512_set1_ps(0.25f)), cv));
    before = cv;
  }
  if (i < 4 * n)
    LaplacianQuadAVX512(c, up, down, out, i, static_cast<__mmask16>((1u << (4 * n - i)) - 1));
}
#pragma GCC diagnostic pop
#endif

int32_t FillSpanLevel() { return PLKernelLevel(PLKernelFamily::TransferFill); }

template <bool Clamp> SpanFn ChooseStepSpan() {
#ifdef PL_FILL_WIDE_SPANS
  switch (FillSpanLevel()) {
  case kPLSimdAVX512: return &StepSpanAVX512<Clamp>;
  case kPLSimdAVX2: return &StepSpanAVX2<Clamp>;
  default: break;
  }
#endif
  return &StepSpanBase<Clamp>;
}

LaplacianSpanFn ChooseLaplacianSpan() {
#ifdef PL_FILL_WIDE_SPANS
  switch (FillSpanLevel()) {
  case kPLSimdAVX512: return &LaplacianSpanAVX512;
  case kPLSimdAVX2: return &LaplacianSpanAVX2;
  default: break;
  }
#endif
  return &LaplacianSpanBase;
}

// The plain Laplacian of all four lanes at column x of a row c whose neighbour rows are up and
// down (null above the first row and below the last), w pixels wide: the neighbours and their
// order of NeighboursAt, read from the rows given, which hold column x at 4 * (x - o).
inline void LaplacianOfRows(const float* up, const float* c, const float* down, int64_t x,
                            int64_t w, float* out, int64_t o = 0) {
  const bool top = !up, bottom = !down, left = x == 0, right = x == w - 1;
  const int64_t at = x - o;
  if (up) up += 4 * at;
  if (down) down += 4 * at;
  c += 4 * at;
  x = 0; // the rows from here on are at column x
  const float* vertical = (top ? down : up) + 4 * x;
  const float* horizontal = c + 4 * (left ? x + 1 : x - 1);
  const float* p[4];
  int32_t count = 3, rule = 1;
  if ((top || bottom) && (left || right)) {
    p[0] = horizontal;
    p[1] = vertical;
    count = 2;
    rule = 2;
  } else if (top || bottom) {
    p[0] = c + 4 * (x - 1);
    p[1] = c + 4 * (x + 1);
    p[2] = vertical;
  } else if (left || right) {
    p[0] = up + 4 * x;
    p[1] = down + 4 * x;
    p[2] = horizontal;
  } else {
    p[0] = up + 4 * x;
    p[1] = down + 4 * x;
    p[2] = c + 4 * (x - 1);
    p[3] = c + 4 * (x + 1);
    count = 4;
    rule = 0;
  }
  for (int ch = 0; ch < 4; ++ch) {
    float sum = p[0][ch];
    for (int32_t i = 1; i < count; ++i) sum = sum + p[i][ch];
    out[ch] = Mean(sum, rule) - c[4 * x + ch];
  }
}

// LaplacianOfRows at a pixel on one border of the image, not at a corner: its three neighbours
// summed in the order given, over 3.
inline void BorderLaplacian4(const float* p0, const float* p1, const float* p2, const float* c,
                             float* out) {
#if PL_HAVE_SSE2
  const __m128 s = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(p0), _mm_loadu_ps(p1)), _mm_loadu_ps(p2));
  _mm_storeu_ps(out, _mm_sub_ps(_mm_div_ps(s, _mm_set1_ps(3.0f)), _mm_loadu_ps(c)));
#else
  for (int ch = 0; ch < 4; ++ch) out[ch] = ((p0[ch] + p1[ch]) + p2[ch]) / 3.0f - c[ch];
#endif
}

// Bytes 255 at the pixels of a row (mask bytes m, w pixels) that are not filled but have a fill
// pixel beside, above or below them (above and below: the mask rows there, null beyond the
// image), 0 elsewhere: the pixels of a stepped row that the next step reads besides its fill
// pixels.
void FillNeighbourRow(const uint8_t* above, const uint8_t* m, const uint8_t* below, int64_t w,
                      uint8_t* out) {
  auto on = [](uint8_t b) { return b > kFillMaskThreshold; };
  auto one = [&](int64_t x) {
    const bool beside = (x > 0 && on(m[x - 1])) || (x + 1 < w && on(m[x + 1])) ||
                        (above && on(above[x])) || (below && on(below[x]));
    out[x] = !on(m[x]) && beside ? 255 : 0;
  };
  int64_t x = 0;
  if (w > 0) one(x++);
#if PL_HAVE_SSE2
  if (above && below) {
    const __m128i threshold = _mm_set1_epi8(static_cast<char>(kFillMaskThreshold + 1));
    auto fill = [&](const uint8_t* p) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      return _mm_cmpeq_epi8(_mm_max_epu8(b, threshold), b);
    };
    for (; x + 17 <= w; x += 16) {
      const __m128i beside = _mm_or_si128(_mm_or_si128(fill(m + x - 1), fill(m + x + 1)),
                                          _mm_or_si128(fill(above + x), fill(below + x)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_andnot_si128(fill(m + x), beside));
    }
  }
#endif
  for (; x < w; ++x) one(x);
}

// Runs of one row as pairs of first and last columns.
struct RunList {
  const int32_t* runs;
  int64_t count;
};

template <class F> inline void ForRuns(RunList list, F&& f) {
  for (int64_t i = 0; i < list.count; ++i) f(list.runs[2 * i], list.runs[2 * i + 1]);
}

// f(x0, x1) for the part of each run within the columns lo..hi.
template <class F> inline void ForRunsIn(RunList list, int64_t lo, int64_t hi, F&& f) {
  for (int64_t i = 0; i < list.count; ++i) {
    const int64_t x0 = list.runs[2 * i], x1 = list.runs[2 * i + 1];
    if (x1 < lo) continue;
    if (x0 > hi) return;
    f(x0 < lo ? lo : x0, x1 > hi ? hi : x1);
  }
}

// The fill runs and the FillNeighbourRow runs of every row of a mask, found once for all the
// steps that go over it (they scan no mask bytes then). n: the band count of the rows' passes.
class MaskRuns {
public:
  MaskRuns(const PLImage& mask, int32_t n)
      : width_(mask.width), height_(mask.height),
        at_(QVMemCheckedSize(QVMemCheckedSize(height_ + 1, 2), sizeof(int64_t))),
        scratch_(QVMemCheckedSize(n, static_cast<uint64_t>(width_))) {
    int64_t* at = at_.as<int64_t>();
    std::memset(at, 0, static_cast<size_t>(2 * (height_ + 1)) * sizeof(int64_t));
    const int32_t rows = RowCount(height_);
    // Counts first, into the row's slot of each table, then the runs at their offsets.
    Scan(mask, n, rows, [&](int64_t y, bool neighbours, int64_t, int64_t) {
      ++at[2 * (y + 1) + neighbours];
    });
    at[0] = at[1] = 0;
    for (int64_t y = 1; y <= height_; ++y) {
      at[2 * y] += at[2 * (y - 1)];
      at[2 * y + 1] += at[2 * (y - 1) + 1];
    }
    fill_ = QVWorkingBlock(QVVaryingBlockSize(
        QVMemCheckedSize(QVMemCheckedSize(at[2 * height_] + 1, 2), sizeof(int32_t))));
    neighbours_ = QVWorkingBlock(QVVaryingBlockSize(
        QVMemCheckedSize(QVMemCheckedSize(at[2 * height_ + 1] + 1, 2), sizeof(int32_t))));
    int32_t* fill = fill_.as<int32_t>();
    int32_t* near = neighbours_.as<int32_t>();
    Scan(mask, n, rows, [&](int64_t y, bool neighbours, int64_t x0, int64_t x1) {
      // at[2y + neighbours] counts up to row y + 1's start as the row's runs are written.
      int64_t& next = at[2 * y + neighbours];
      int32_t* out = (neighbours ? near : fill) + 2 * next++;
      out[0] = static_cast<int32_t>(x0);
      out[1] = static_cast<int32_t>(x1);
    });
    // Each row's start moved to the next row's: shift back.
    for (int64_t y = height_; y >= 1; --y) {
      at[2 * y] = at[2 * (y - 1)];
      at[2 * y + 1] = at[2 * (y - 1) + 1];
    }
    at[0] = at[1] = 0;
  }

  RunList Fill(int64_t y) const { return List(fill_, y, 0); }
  RunList Neighbours(int64_t y) const { return List(neighbours_, y, 1); }
  bool HasFill(int64_t y) const { return Fill(y).count > 0; }

private:
  RunList List(const QVWorkingBlock& block, int64_t y, int32_t table) const {
    const int64_t* at = at_.as<int64_t>();
    const int64_t first = at[2 * y + table];
    return {block.as<int32_t>() + 2 * first, at[2 * (y + 1) + table] - first};
  }

  template <class F>
  void Scan(const PLImage& mask, int32_t n, int32_t rows, F&& f) const {
    ParallelForRows(n, rows, [&](int32_t b, bool, int32_t first, int32_t last) {
      uint8_t* near = scratch_.as<uint8_t>() + static_cast<uint64_t>(b) * width_;
      for (int64_t y = first; y <= last; ++y) {
        const uint8_t* m = mask.RawPixelAddress(0, y);
        ForFillRuns(m, width_, [&](int64_t x0, int64_t x1) { f(y, false, x0, x1); });
        FillNeighbourRow(y > 0 ? mask.RawPixelAddress(0, y - 1) : nullptr, m,
                         y < height_ - 1 ? mask.RawPixelAddress(0, y + 1) : nullptr, width_, near);
        ForFillRuns(near, width_, [&](int64_t x0, int64_t x1) { f(y, true, x0, x1); });
      }
    });
  }

  int64_t width_, height_;
  QVWorkingBlock at_; // per row: the first fill run, the first neighbour run; then the ends
  QVWorkingBlock scratch_;
  QVWorkingBlock fill_, neighbours_;
};

// One step of one row within the columns lo..hi: the new values of the fill pixels (runs fill) of
// row c, whose neighbour rows are up and down (null beyond the image), into out, w pixels; span
// steps the interior pixels. The rows c, up, down and out hold column x at 4 * (x - o), as g does
// (the guide's Laplacian) unless packed: then it holds the row's fill pixels one after another
// (all of them, also those left of lo). The pixels that the next step reads besides the fill
// pixels (runs neighbours, from FillNeighbourRow) are copied from c; out's other pixels are not
// written.
template <bool Clamp>
void StepRow(RunList fill, RunList neighbours, int64_t w, const float* up, const float* c,
             const float* down, const float* g, bool packed, float* out, SpanFn span, int64_t lo,
             int64_t hi, int64_t o) {
  const bool borderRow = !up || !down;
  ForRunsIn(neighbours, lo, hi, [&](int64_t x0, int64_t x1) {
    std::memcpy(out + 4 * (x0 - o), c + 4 * (x0 - o), static_cast<size_t>(x1 - x0 + 1) * 16);
  });
  for (int64_t run = 0; run < fill.count; ++run) {
    const int64_t r0 = fill.runs[2 * run], r1 = fill.runs[2 * run + 1];
    const float* gAt = g; // packed: the guide's Laplacian at r0
    if (packed) g += 4 * (r1 - r0 + 1);
    if (r1 < lo) continue;
    if (r0 > hi) break;
    const int64_t x0 = r0 < lo ? lo : r0, x1 = r1 > hi ? hi : r1;
    // The guide's Laplacian at x0 (at x: gRun + 4 * (x - x0)).
    const float* gRun = packed ? gAt + 4 * (x0 - r0) : g + 4 * (x0 - o);
    alignas(16) float lap[4];
    int64_t x = x0;
    if (borderRow) { // left, right, then the row above or below
      const float* vertical = up ? up : down;
      for (; x <= x1; ++x) {
        const int64_t i = 4 * (x - o);
        if (x == 0 || x == w - 1)
          LaplacianOfRows(up, c, down, x, w, lap, o);
        else
          BorderLaplacian4(c + i - 4, c + i + 4, vertical + i, c + i, lap);
        StepPixel<Clamp>(c + i, lap, gRun + 4 * (x - x0), out + i);
      }
      continue;
    }
    if (x == 0) { // up, down, right (o is 0 here)
      BorderLaplacian4(up, down, c + 4, c, lap);
      StepPixel<Clamp>(c, lap, gRun, out);
      ++x;
    }
    const int64_t inner = x1 < w - 1 ? x1 : w - 2;
    if (inner >= x) {
      const int64_t i = 4 * (x - o);
      span(c + i, up + i, down + i, gRun + 4 * (x - x0), out + i, inner - x + 1);
      x = inner + 1;
    }
    if (x <= x1) { // the last column: up, down, left
      const int64_t i = 4 * (x - o);
      BorderLaplacian4(up + i, down + i, c + i - 4, c + i, lap);
      StepPixel<Clamp>(c + i, lap, gRun + 4 * (x - x0), out + i);
    }
  }
}

// The plain Laplacian of all four lanes of row c at its fill pixels (runs fill) within the columns
// lo..hi into out, the neighbour rows up and down (null beyond the image), w pixels: what
// FillLaplacianRows writes. The rows and out hold column x at 4 * (x - o).
void FillLaplacianRow(RunList fill, int64_t w, const float* up, const float* c,
                      const float* down, float* out, LaplacianSpanFn span, int64_t lo,
                      int64_t hi, int64_t o) {
  const bool borderRow = !up || !down;
  ForRunsIn(fill, lo, hi, [&](int64_t x0, int64_t x1) {
    int64_t x = x0;
    if (!borderRow && x == 0) LaplacianOfRows(up, c, down, x++, w, out, o);
    const int64_t inner = borderRow ? x - 1 : (x1 < w - 1 ? x1 : w - 2);
    if (inner >= x) {
      const int64_t i = 4 * (x - o);
      span(c + i, up + i, down + i, out + i, inner - x + 1);
      x = inner + 1;
    }
    for (; x <= x1; ++x) LaplacianOfRows(up, c, down, x, w, out + 4 * (x - o), o);
  });
}

// The fill pixels (runs fill) of row y of the target within the columns lo..hi, from a row computed
// by StepRow (from holds column x at from + 4 * (x - origin)).
void WriteBackRow(RunList fill, const PLImage& target, int64_t y, const float* from,
                  int64_t origin, int64_t lo, int64_t hi) {
  float* t = PxW(target, 0, y);
  ForRunsIn(fill, lo, hi, [&](int64_t x0, int64_t x1) {
    std::memcpy(t + 4 * x0, from + 4 * (x0 - origin), static_cast<size_t>(x1 - x0 + 1) * 16);
  });
}

// Fill pixels a band of the relaxation takes at least (a pass steps each kStepsPerPass times;
// a test aid lowers it).
std::atomic<int64_t> gFillPixelsPerBand{4096};

// Steps taken in one pass over the rows. A pass reads the target and the guide's Laplacian from
// memory once for all its steps instead of once per step; its rows of every step stay in cache.
constexpr int32_t kStepsPerPass = 16;

// Columns a pass takes at a time (a wider row is cut into strips of at least this many). The rows
// of every step of a whole wide row are more than a core's cache holds; a strip's stay in it. A
// strip's steps reach kStepsPerPass - k columns beyond its edges at step k (computed again by its
// neighbour), a small share of its own.
std::atomic<int64_t> gStripColumns{512};

// The work a fill run costs beyond its pixels (a call of the span kernel and its part-filled last
// vector), in pixels.
constexpr int64_t kRunWeight = 16;

// The fill pixels of one row.
int64_t FillPixelCount(RunList fill) {
  int64_t count = 0;
  ForRuns(fill, [&](int64_t x0, int64_t x1) { count += x1 - x0 + 1; });
  return count;
}

// The relaxation's bands of rows. Every pass waits twice for all its bands: a level with few fill
// pixels is cut into fewer bands, each with enough steps to be worth the wait. The fill pixels
// gather where the views lost their match, so bands of equal rows would leave most threads
// waiting for one: the bands share the rows' work instead (the split changes no value).
class RelaxationBands {
public:
  RelaxationBands(const MaskRuns& runs, int64_t h, int32_t threads) {
    // weight[y]: the work of the rows before y, counted in fill pixels, with a row's own and each
    // run's start as some pixels more.
    QVWorkingBlock weightBlock(QVMemCheckedSize(h + 1, sizeof(int64_t)));
    int64_t* weight = weightBlock.as<int64_t>();
    int64_t fillCount = 0;
    weight[0] = 0;
    for (int64_t y = 0; y < h; ++y) {
      const RunList fill = runs.Fill(y);
      const int64_t pixels = FillPixelCount(fill);
      fillCount += pixels;
      weight[y + 1] = weight[y] + 1 + pixels + kRunWeight * fill.count;
    }
    const int64_t grain = std::max<int64_t>(1, gFillPixelsPerBand.load(std::memory_order_relaxed));
    n_ = static_cast<int32_t>(std::min<int64_t>(threads, std::max<int64_t>(1, fillCount / grain)));
    firstBlock_ = QVWorkingBlock(QVMemCheckedSize(static_cast<uint64_t>(n_) + 1, sizeof(int64_t)));
    int64_t* first = firstBlock_.as<int64_t>();
    for (int32_t b = 0; b <= n_; ++b)
      first[b] = std::lower_bound(weight, weight + h, weight[h] * b / n_) - weight;
    first[n_] = h;
  }

  int32_t Count() const { return n_; }

  // f(b, first, last) on the pool for each band b that holds rows (first..last).
  template <class F> void ForEach(F&& f) const {
    const int64_t* first = firstBlock_.as<int64_t>();
    ParallelForRows(n_, n_, [&](int32_t b, bool, int32_t, int32_t) {
      if (first[b] < first[b + 1]) f(b, first[b], first[b + 1] - 1);
    });
  }

private:
  int32_t n_ = 0;
  QVWorkingBlock firstBlock_; // band b: rows first[b]..first[b + 1] - 1, possibly none
};

// What every band of one level's relaxation reads: the target and its mask's runs, the guide or
// its Laplacian, and the row kernels for the clamp and the machine.
struct RelaxedLevel {
  RelaxedLevel(const PLImage& target, const PLImage* guide, const PLImage& guideLap,
               const MaskRuns& runs, int64_t h, uint8_t clamp)
      : target(target), guide(guide), guideLap(guideLap), runs(runs), w(target.width), h(h),
        step(VisitFlag(clamp != 0, [](auto c) { return &StepRow<decltype(c)::value>; })),
        span(VisitFlag(clamp != 0, [](auto c) { return ChooseStepSpan<decltype(c)::value>(); })),
        laplacianSpan(ChooseLaplacianSpan()) {}

  // The guide's Laplacian at the fill pixels of row y within the columns lo..hi into out.
  // out holds column x at 4 * (x - o).
  void GuideLaplacianRow(RunList fill, int64_t y, float* out, int64_t lo, int64_t hi,
                         int64_t o) const;

  const PLImage& target;
  const PLImage* guide;
  const PLImage& guideLap;
  const MaskRuns& runs;
  int64_t w, h;
  decltype(&StepRow<false>) step;
  SpanFn span;
  LaplacianSpanFn laplacianSpan;
};

void RelaxedLevel::GuideLaplacianRow(RunList fill, int64_t y, float* out, int64_t lo,
                                     int64_t hi, int64_t o) const {
  FillLaplacianRow(fill, w, y > 0 ? Px(*guide, o, y - 1) : nullptr, Px(*guide, o, y),
                   y < h - 1 ? Px(*guide, o, y + 1) : nullptr, out, laplacianSpan, lo, hi, o);
}

// Each band's rows of a pass, in one block: a ring of three rows for each step of a pass and a
// ring of depth rows of the guide's Laplacian, each as wide as a strip's columns of a step
// (ringWidth pixels), the copies of the rows beyond its edges (depth above, depth below, whole
// rows of w pixels); where a pass goes over the rows in strips, after the bands' rows, the last
// depth columns of each of the level's keptRows rows that a strip stepped, kept for the next
// strip (BandPass), a band's from its first row. The block's size follows the level's size
// alone (the bands' rows follow the mask), so that the next frame finds the stretch where this
// one left it.
class BandRows {
public:
  BandRows(int32_t bands, int32_t depth, int64_t w, int64_t ringWidth, int64_t keptRows)
      : depth(depth),
        // Rows a whole number of pages apart would share cache sets at each column, and the rings
        // hold dozens of rows that a step reads at one column: one more cache line per row
        // staggers them.
        rowFloats(QVMemCheckedSize(ringWidth, 4) + 16),
        copyFloats(QVMemCheckedSize(w, 4) + 16),
        bandFloats_(QVMemCheckedSize(4 * static_cast<uint64_t>(depth), rowFloats) +
                    QVMemCheckedSize(2 * static_cast<uint64_t>(depth), copyFloats)),
        keptOffset_(QVMemCheckedSize(bands, bandFloats_)),
        block_(QVMemCheckedSize(keptOffset_ + QVMemCheckedSize(QVMemCheckedSize(keptRows, 4),
                                                               depth),
                                sizeof(float))) {}

  float* Steps(int32_t b) const {
    return block_.as<float>() + static_cast<uint64_t>(b) * bandFloats_;
  }
  float* GuideRows(int32_t b) const {
    return Steps(b) + 3 * static_cast<uint64_t>(depth) * rowFloats;
  }
  // Also a whole row of scratch before the passes.
  float* Copies(int32_t b) const {
    return Steps(b) + 4 * static_cast<uint64_t>(depth) * rowFloats;
  }
  // The kept columns of the band whose first row is first.
  float* KeptColumns(int64_t first) const {
    return block_.as<float>() + keptOffset_ +
           static_cast<uint64_t>(first) * 4 * static_cast<uint64_t>(depth);
  }

  const int32_t depth;
  const uint64_t rowFloats;  // a row of the rings
  const uint64_t copyFloats; // a row of the copies

private:
  uint64_t bandFloats_;
  uint64_t keptOffset_;
  QVWorkingBlock block_;
};

// The guide's Laplacian packed at the fill pixels, row y's from start[y], made once for all
// passes where there are several and the fill pixels are few enough that the packed values stay
// small beside the level; not made elsewhere.
class PackedGuideLaplacian {
public:
  PackedGuideLaplacian(const RelaxedLevel& level, const RelaxationBands& bands,
                       const BandRows& rows, bool severalPasses) {
    if (!level.guide || !severalPasses) return;
    const int64_t w = level.w, h = level.h;
    startBlock_ = QVWorkingBlock(QVMemCheckedSize(h + 1, sizeof(int64_t)));
    int64_t* start = startBlock_.as<int64_t>();
    start[0] = 0;
    for (int64_t y = 0; y < h; ++y) start[y + 1] = start[y] + FillPixelCount(level.runs.Fill(y));
    if (start[h] > w * h / 4) return;
    // Asked at its bound: the fill follows the picture, and a frame filling more than the last
    // would need a new stretch.
    valuesBlock_ = QVWorkingBlock(QVMemCheckedSize(static_cast<uint64_t>(w * h / 4) + 1, 16));
    float* to = valuesBlock_.as<float>();
    // Each band makes its rows in the first row of its copies, a whole row wide and not yet in use.
    bands.ForEach([&](int32_t b, int64_t first, int64_t last) {
      float* lap = rows.Copies(b);
      for (int64_t y = first; y <= last; ++y) {
        const RunList fill = level.runs.Fill(y);
        if (fill.count == 0) continue;
        level.GuideLaplacianRow(fill, y, lap, 0, w - 1, 0);
        float* at = to + 4 * start[y];
        ForRuns(fill, [&](int64_t x0, int64_t x1) {
          const size_t count = static_cast<size_t>(x1 - x0 + 1);
          std::memcpy(at, lap + 4 * x0, count * 16);
          at += 4 * count;
        });
      }
    });
    start_ = start;
    values_ = to;
  }

  // Row y's values, or null where they are not packed.
  const float* Row(int64_t y) const { return values_ ? values_ + 4 * start_[y] : nullptr; }
  bool Packed() const { return values_ != nullptr; }

private:
  QVWorkingBlock startBlock_, valuesBlock_;
  const int64_t* start_ = nullptr;
  const float* values_ = nullptr;
};

// The rows beyond the edges of band first..last that a pass of T steps reads (T above, T below)
// copied before the pass, for its neighbours rewrite them meanwhile. Step 1 reads a row only at its
// fill pixels and their neighbours: only those are copied.
void CopyRowsBeyondBand(const RelaxedLevel& level, int64_t first, int64_t last, int32_t T,
                        float* copies, uint64_t rowFloats) {
  auto copy = [&](int64_t y, float* to) {
    const float* from = Px(level.target, 0, y);
    auto part = [&](int64_t x0, int64_t x1) {
      std::memcpy(to + 4 * x0, from + 4 * x0, static_cast<size_t>(x1 - x0 + 1) * 16);
    };
    ForRuns(level.runs.Fill(y), part);
    ForRuns(level.runs.Neighbours(y), part);
  };
  for (int32_t j = 0; j < T; ++j) {
    const int64_t above = first - T + j, below = last + 1 + j;
    if (above >= 0 && level.runs.HasFill(above)) copy(above, copies + j * rowFloats);
    if (below < level.h && level.runs.HasFill(below)) copy(below, copies + (T + j) * rowFloats);
  }
}

// The strips of columns that a pass over a level w pixels wide takes in turn: as many as hold
// gStripColumns columns each (and at least twice a pass's steps), one where the level is narrower.
int32_t StripCount(int64_t w, int32_t T) {
  const int64_t columns = std::max<int64_t>(gStripColumns.load(std::memory_order_relaxed), 2 * T);
  return static_cast<int32_t>(std::max<int64_t>(1, w / columns));
}

// One pass of T steps over the rows first..last of band b. Step k of row y is computed as soon as
// step k - 1 has rows y - 1 to y + 1, three rows a step in a ring, and a row's last step goes to
// the target once step 1 has read the row's first values. The rows beyond the band's edges are
// stepped as far as its own rows need them, from their copies (CopyRowsBeyondBand). Rows without
// fill pixels are read where they are.
//
// A wide level's rows are stepped in strips of columns, one strip after another over all the
// rows, so that the rows of every step stay in cache. A strip steps T - k columns beyond its edges
// at step k (its neighbours' pixels, computed again there from the same values), which its own
// columns read. The next strip's first values are the T columns before it, which this strip's
// last step has changed: those are kept aside for each row and written back by the next strip,
// once it has read the row's first values.
class BandPass {
public:
  BandPass(const RelaxedLevel& level, const BandRows& rows, const PackedGuideLaplacian& packed,
           int32_t b, int64_t first, int64_t last, int32_t T, int32_t strips)
      : level_(level), packed_(packed), steps_(rows.Steps(b)), copies_(rows.Copies(b)),
        guideRows_(rows.GuideRows(b)), kept_(rows.KeptColumns(first)), rowFloats_(rows.rowFloats),
        copyFloats_(rows.copyFloats), depth_(rows.depth), first_(first), last_(last), T_(T),
        strips_(strips) {}

  void Run() {
    const int64_t w = level_.w;
    for (int32_t s = 0; s < strips_; ++s)
      RunStrip(w * s / strips_, w * (s + 1) / strips_ - 1, s > 0, s + 1 < strips_);
  }

private:
  // The pass over the columns lo..hi of the band's rows; after, before: whether a strip comes
  // after it (whose first values it keeps aside), before it (whose kept values it writes back).
  void RunStrip(int64_t lo, int64_t hi, bool before, bool after) {
    const int64_t h = level_.h, w = level_.w;
    own_ = after ? hi - T_ : hi;
    o_ = lo - T_ > 0 ? lo - T_ : 0;
    const int32_t lag = T_ > 2 ? T_ : 2; // a row's last step waits until step 1 has read it
    for (int64_t r = first_ - T_ > 0 ? first_ - T_ : 0; r <= last_ + lag; ++r) {
      for (int32_t k = 1; k <= T_; ++k) {
        const int64_t y = r - k;
        if (y < 0 || y < first_ - (T_ - k) || y >= h || y > last_ + (T_ - k)) continue;
        const int64_t reach = T_ - k;
        Step(k, y, lo - reach > 0 ? lo - reach : 0, hi + reach < w - 1 ? hi + reach : w - 1);
      }
      const int64_t y = r - lag;
      if (y < first_ || y > last_ || !level_.runs.HasFill(y)) continue;
      const RunList fill = level_.runs.Fill(y);
      float* kept = kept_ + static_cast<uint64_t>(y - first_) * 4 * static_cast<uint64_t>(T_);
      if (before) WriteBackRow(fill, level_.target, y, kept, lo - T_, lo - T_, lo - 1);
      const float* last = at_[T_][y % 3];
      if (T_ < 2) WriteBackRow(fill, level_.target, y, last, o_, lo, own_);
      if (after) std::memcpy(kept, last + 4 * (own_ + 1 - o_), static_cast<size_t>(T_) * 16);
    }
  }

private:
  // Row y before the pass from the strip's first column o_: its copy beyond the band's edges,
  // else the target's row.
  const float* Initial(int64_t y) const {
    if (y < first_ && level_.runs.HasFill(y))
      return copies_ + (y - (first_ - T_)) * copyFloats_ + 4 * o_;
    if (y > last_ && level_.runs.HasFill(y))
      return copies_ + (T_ + y - last_ - 1) * copyFloats_ + 4 * o_;
    return Px(level_.target, o_, y);
  }
  // Row y after step k (0: before the pass).
  const float* Row(int32_t k, int64_t y) const { return k == 0 ? Initial(y) : at_[k][y % 3]; }

  // The guide's Laplacian at row y for step k (columns lo..hi). A row's first step of the pass
  // comes first, over the widest columns: its guide row is made there, and serves until its last
  // (depth rows later at most).
  const float* GuideLaplacian(RunList fill, int32_t k, int64_t y, int64_t lo, int64_t hi) {
    if (packed_.Packed()) return packed_.Row(y);
    if (!level_.guide) return Px(level_.guideLap, o_, y);
    float* lap = guideRows_ + static_cast<uint64_t>(y % depth_) * rowFloats_;
    if (k == 1) level_.GuideLaplacianRow(fill, y, lap, lo, hi, o_);
    return lap;
  }

  // Step k of row y (columns lo..hi) from step k - 1 of rows y - 1 to y + 1, into the ring of
  // step k.
  void Step(int32_t k, int64_t y, int64_t lo, int64_t hi) {
    const float* c = Row(k - 1, y);
    const RunList fill = level_.runs.Fill(y);
    if (fill.count == 0) {
      at_[k][y % 3] = c;
      return;
    }
    const float* g = GuideLaplacian(fill, k, y, lo, hi);
    float* out = steps_ + (3 * static_cast<uint64_t>(k - 1) + y % 3) * rowFloats_;
    const float* up = y > 0 ? Row(k - 1, y - 1) : nullptr;
    const float* down = y < level_.h - 1 ? Row(k - 1, y + 1) : nullptr;
    at_[k][y % 3] = out;
    if (k < T_ || T_ < 2) {
      level_.step(fill, level_.runs.Neighbours(y), level_.w, up, c, down, g, packed_.Packed(),
                  out, level_.span, lo, hi, o_);
      return;
    }
    // The last step: no step reads its neighbour pixels, and step 1 has read the row's first
    // values (a step before it in this pass), so the strip's own columns go straight into the
    // target; those the next strip starts from go to the ring, to be kept aside.
    const RunList none{nullptr, 0};
    level_.step(fill, none, level_.w, up, c, down, g, packed_.Packed(),
                PxW(level_.target, o_, y), level_.span, lo, own_, o_);
    if (own_ < hi)
      level_.step(fill, none, level_.w, up, c, down, g, packed_.Packed(), out, level_.span,
                  own_ + 1, hi, o_);
  }

  const RelaxedLevel& level_;
  const PackedGuideLaplacian& packed_;
  float* steps_;
  const float* copies_;
  float* guideRows_;
  float* kept_;
  uint64_t rowFloats_, copyFloats_;
  int32_t depth_;
  int64_t first_, last_;
  int32_t T_, strips_;
  int64_t own_ = 0; // the last column of the strip's own that its last step writes
  int64_t o_ = 0;   // the strip's first column that a step reads: column x of a row at 4 * (x - o_)
  const float* at_[kStepsPerPass + 1][3]; // the rows of step k by row modulo 3
};

// iterations Jacobi steps, kStepsPerPass in each pass over the rows (BandPass). Every value is
// computed from the values the step before computed, with the same operations, exactly as when
// each step goes over the whole image in turn.
//
// With a guide, the guide's Laplacian is computed where it is used (guideLap is not read): once
// for all passes, packed at the fill pixels, where there are several passes and the fill pixels
// are few enough that the packed values stay small beside the level; else once per pass and row,
// into a ring of rows. Without a guide it is read from guideLap.
void JacobiCPU(PLImage& mask, PLImage& target, const PLImage* guide, const PLImage& guideLap,
               int32_t iterations, uint8_t clamp) {
  const int32_t rows = RowCount(target.height);
  if (rows < 1 || iterations < 1) return;
  const int32_t threads = ThreadCountForRows(rows);
  const MaskRuns runs(mask, threads);
  const RelaxationBands bands(runs, rows, threads);
  const RelaxedLevel level(target, guide, guideLap, runs, rows, clamp);
  const int32_t depth = iterations < kStepsPerPass ? iterations : kStepsPerPass;
  const int32_t strips = StripCount(target.width, depth);
  // A strip's rings hold its widest columns: the strip and depth more on either side.
  const int64_t w = target.width;
  const int64_t ringWidth = strips > 1 ? std::min(w, (w + strips - 1) / strips + 2 * depth) : w;
  // Room for as many bands as there are threads: how many the rows make follows the mask.
  const BandRows bandRows(threads, depth, w, ringWidth, strips > 1 ? rows : 0);
  const PackedGuideLaplacian packed(level, bands, bandRows, iterations > depth);
  for (int32_t done = 0; done < iterations;) {
    const int32_t T = iterations - done < depth ? iterations - done : depth;
    done += T;
    // A single band reads no row beyond its edges.
    if (bands.Count() > 1) {
      bands.ForEach([&](int32_t b, int64_t first, int64_t last) {
        CopyRowsBeyondBand(level, first, last, T, bandRows.Copies(b), bandRows.copyFloats);
      });
    }
    bands.ForEach([&](int32_t b, int64_t first, int64_t last) {
      BandPass(level, bandRows, packed, b, first, last, T, strips).Run();
    });
  }
}

// Whether the relaxation goes through whole-image Laplacians of the target (its OpenCL forms, or
// the CPU steps with the OpenCL Laplacian), which need the target's Laplacian pyramid; the CPU
// relaxation computes the target's Laplacian where it is added and needs none.
bool RelaxationNeedsTargetLaplacian() {
  return OCLDispatch(gOpenCLModePoissonIterate) != OCLPath::CPU ||
         OCLDispatchShort(gOpenCLModeLaplacian);
}

// The CPU relaxation without the OpenCL Laplacian: the fused Jacobi steps, the guide's Laplacian
// made where they use it. guideLap is the pyramid's own scratch and is left unwritten (its pages
// are then never touched).
void RelaxCPU(PLImage& mask, PLImage& guide, PLImage& target, PLImage& guideLap,
              int32_t iterations, uint8_t clamp) {
  for (PLImage* image : {&mask, &guide, &target, &guideLap}) Prepare(*image, true);
  JacobiCPU(mask, target, &guide, guideLap, iterations, clamp);
}

void PoissonIterateCPU(PLImage& mask, PLImage& guide, PLImage& target, PLImage& guideLap,
                       PLImage& targetLap, int32_t iterations, uint8_t clamp) {
  for (PLImage* image : {&mask, &guide, &target, &guideLap, &targetLap}) Prepare(*image, true);
  // With the Laplacian on the OpenCL path, whole images go through its dispatcher.
  const bool openCLLaplacian = OCLDispatchShort(gOpenCLModeLaplacian);
  if (openCLLaplacian) {
    PLLaplacian(&guide, &guideLap, &mask);
  } else {
    ForRowBands(guide.height, [&](int32_t first, int32_t last) {
      FillLaplacianRows(mask, guide, guideLap, first, last);
    });
  }
  if (!openCLLaplacian) {
    // The target's Laplacian is used only where it is added; it never needs its own image.
    JacobiCPU(mask, target, nullptr, guideLap, iterations, clamp);
    return;
  }
  for (int32_t i = 0; i < iterations; ++i) {
    PLLaplacian(&target, &targetLap, nullptr);
    for (PLImage* image : {&mask, &target, &guideLap, &targetLap}) Prepare(*image, true);
    UpdateCPU(mask, target, guideLap, targetLap, clamp);
  }
}

void PoissonIterateOCL(PLImage& mask, PLImage& guide, PLImage& target, PLImage& guideLap,
                       PLImage& targetLap, int32_t iterations, uint8_t clamp) {
  PLLaplacian(&guide, &guideLap, &mask);
  for (int32_t i = 0; i < iterations; ++i) {
    PLLaplacian(&target, &targetLap, nullptr);
    PLPoissonIterateUpdateOCL(&mask, &target, &guideLap, &targetLap, clamp);
  }
}

// ---- next level ----------------------------------------------------------------------------------

// 1 / (fine extent / coarse extent): the quotient in single, its reciprocal in double precision.
float LevelStep(int64_t fine, int64_t coarse) {
  const float q = static_cast<float>(fine - 1) / static_cast<float>(coarse - 1);
  return static_cast<float>(1.0 / static_cast<double>(q));
}

// Every fill pixel of the fine level moves by the coarse level's change since it was built,
// sampled at the pixel's place: rowInitial(Y) gives, for one fine row, the sampler of the coarse
// level as built, called with that row's X in increasing order.
template <class RowInitial>
void NextLevelRows(PLImage& fine, PLImage& coarse, PLImage& mask, uint8_t clamp,
                   RowInitial&& rowInitial) {
  const float sx = LevelStep(fine.width, coarse.width);
  const float sy = LevelStep(fine.height, coarse.height);
  ForRowBands(fine.height, [&](int32_t first, int32_t last) {
    for (int64_t y = first; y <= last; ++y) {
      const float Y = static_cast<float>(y) * sy;
      float* t = PxW(fine, 0, y);
      auto initialAt = rowInitial(Y);
      ForFillRuns(mask.RawPixelAddress(0, y), fine.width, [&](int64_t x0, int64_t x1) {
        for (int64_t x = x0; x <= x1; ++x) {
          const float X = static_cast<float>(x) * sx;
          const PLVec4 s = SampleBilinearClamp<float, 4>(&coarse, X, Y);
          const PLVec4 i = initialAt(X);
          float* p = t + 4 * x;
          for (int ch = 0; ch < 4; ++ch) {
            float v = p[ch] + (s.v[ch] - i.v[ch]);
            p[ch] = clamp ? Clamp01(v) : v;
          }
        }
      });
    }
  });
}

void NextLevelCPU(PLImage& fine, PLImage& coarse, PLImage& initial, PLImage& mask, uint8_t clamp) {
  for (PLImage* image : {&fine, &coarse, &initial, &mask}) Prepare(*image, true);
  NextLevelRows(fine, coarse, mask, clamp, [&initial](float Y) {
    return [&initial, Y](float X) { return SampleBilinearClamp<float, 4>(&initial, X, Y); };
  });
}

// The fill pixels of a coarse level as the pyramid built it, kept in scan order with their
// columns. The level's relaxation and the step from the level above rewrite only its fill pixels,
// so these with the level's current values elsewhere are the level as built: what a whole copy of
// the level would hold, without its fresh pages.
class BuiltFillPixels {
public:
  BuiltFillPixels(const PLImage& level, const PLImage& mask)
      : rowStart_(QVMemCheckedSize(static_cast<uint64_t>(level.height) + 1, sizeof(int64_t))) {
    int64_t* start = rowStart_.as<int64_t>();
    const int64_t w = level.width;
    ForRowBands(level.height, [&](int32_t first, int32_t last) {
      for (int64_t y = first; y <= last; ++y) {
        int64_t n = 0;
        ForFillRuns(mask.RawPixelAddress(0, y), w, [&](int64_t x0, int64_t x1) { n += x1 - x0 + 1; });
        start[y + 1] = n;
      }
    });
    start[0] = 0;
    for (int64_t y = 0; y < level.height; ++y) start[y + 1] += start[y];
    const uint64_t count = static_cast<uint64_t>(start[level.height]) + 1;
    columns_ = QVWorkingBlock(QVVaryingBlockSize(QVMemCheckedSize(count, sizeof(int32_t))));
    values_ = QVWorkingBlock(QVVaryingBlockSize(QVMemCheckedSize(count, 4 * sizeof(float))));
    ForRowBands(level.height, [&](int32_t first, int32_t last) {
      for (int64_t y = first; y <= last; ++y) {
        int32_t* column = columns_.as<int32_t>() + start[y];
        float* value = values_.as<float>() + 4 * start[y];
        const float* row = Px(level, 0, y);
        ForFillRuns(mask.RawPixelAddress(0, y), w, [&](int64_t x0, int64_t x1) {
          std::memcpy(value, row + 4 * x0, static_cast<size_t>(x1 - x0 + 1) * 16);
          value += 4 * (x1 - x0 + 1);
          for (int64_t x = x0; x <= x1; ++x) *column++ = static_cast<int32_t>(x);
        });
      }
    });
  }

  // Pixels of row y of the level as built, asked for at columns that never decrease (each ask
  // may be followed by one at the next column): the kept pixels are walked, not searched.
  class Row {
  public:
    Row(const BuiltFillPixels& built, const PLImage& level, const PLImage& mask, int64_t y)
        : built_(built), level_(level), mask_(mask.RawPixelAddress(0, y)), y_(y) {
      const int64_t* start = built.rowStart_.as<int64_t>();
      first_ = built.columns_.as<int32_t>() + start[y];
      at_ = first_;
    }
    // Pixel x; then x + 1 (as after when x + 1 is asked next).
    const uint8_t* At(int64_t x) {
      if (mask_[x] <= kFillMaskThreshold) return level_.RawPixelAddress(x, y_);
      while (*at_ < x) ++at_; // x is among the row's kept columns: the walk stops there
      return built_.Value(y_, at_ - first_);
    }
    const uint8_t* Next(int64_t x) const {
      if (mask_[x] <= kFillMaskThreshold) return level_.RawPixelAddress(x, y_);
      const int32_t* at = at_;
      while (*at < x) ++at;
      return built_.Value(y_, at - first_);
    }

  private:
    const BuiltFillPixels& built_;
    const PLImage& level_;
    const uint8_t* mask_;
    int64_t y_;
    const int32_t* first_;
    const int32_t* at_;
  };

private:
  const uint8_t* Value(int64_t y, int64_t i) const {
    return reinterpret_cast<const uint8_t*>(values_.as<float>() +
                                            4 * (rowStart_.as<int64_t>()[y] + i));
  }

  QVWorkingBlock rowStart_;
  QVWorkingBlock columns_;
  QVWorkingBlock values_;
};

// NextLevelCPU with the coarse level's initial values from its kept fill pixels: each initial
// sample reads the four pixels SampleBilinearClamp reads and blends them the same way. A fine
// row reads two coarse rows at columns that grow along it, so each walks its kept pixels once.
void NextLevelFromBuiltCPU(PLImage& fine, PLImage& coarse, const BuiltFillPixels& built,
                           PLImage& coarseMask, PLImage& mask, uint8_t clamp) {
  for (PLImage* image : {&fine, &coarse, &coarseMask, &mask}) Prepare(*image, true);
  const int64_t right = coarse.width > 1 ? 1 : 0, down = coarse.height > 1 ? 1 : 0;
  NextLevelRows(fine, coarse, mask, clamp, [&](float Y) {
    int64_t by;
    float fy;
    plsample::ClampAxis(Y, coarse.height, &by, &fy);
    return [&coarse, right, fy, top = BuiltFillPixels::Row(built, coarse, coarseMask, by),
            bottom = BuiltFillPixels::Row(built, coarse, coarseMask, by + down)](float X) mutable {
      int64_t bx;
      float fx;
      plsample::ClampAxis(X, coarse.width, &bx, &fx);
      const uint8_t* tl = top.At(bx);
      const uint8_t* bl = bottom.At(bx);
      return plsample::Blend<float, 4>(tl, right ? top.Next(bx + 1) : tl, bl,
                                       right ? bottom.Next(bx + 1) : bl, fx, fy);
    };
  });
}

// The four channels of the fill pixels clamped to [0, 1] (NaN stays).
void ClampFillPixels(PLImage& target, PLImage& mask) {
  Prepare(target, true);
  Prepare(mask, true);
  ForRowBands(target.height, [&](int32_t first, int32_t last) {
    for (int64_t y = first; y <= last; ++y) {
      float* t = PxW(target, 0, y);
      ForFillRuns(mask.RawPixelAddress(0, y), target.width, [&](int64_t x0, int64_t x1) {
#if PL_HAVE_SSE2
        // maxps and minps return their second operand for NaN and for two zeros: NaN and -0
        // stay, as Clamp01 leaves them.
        for (int64_t i = 4 * x0; i < 4 * (x1 + 1); i += 4)
          _mm_storeu_ps(t + i, _mm_min_ps(_mm_set1_ps(1.0f),
                                          _mm_max_ps(_mm_setzero_ps(), _mm_loadu_ps(t + i))));
#else
        for (int64_t i = 4 * x0; i < 4 * (x1 + 1); ++i) t[i] = Clamp01(t[i]);
#endif
      });
    }
  });
}

void DeletePyramid(PLMipMap*& pyramid) {
  delete pyramid;
  pyramid = nullptr;
}

} // namespace

// ---- dispatchers --------------------------------------------------------------------------------

void PLLaplacian(PLImage* source, PLImage* destination, PLImage* flags) {
  PLImage& src = Need(source);
  PLImage& dst = Need(destination);
  if (src.pixelType != kPLPixelFloat || dst.pixelType != kPLPixelFloat || src.channels < 3 ||
      dst.channels < 3 || !PLSameSize(src, dst) || src.width < 2 || src.height < 2 || &src == &dst)
    PLThrow(kPLErrInvalid);
  if (flags && (!IsByteMask(*flags) || !PLSameSize(*flags, src))) PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeLaplacian, [&] { LaplacianCPU(src, dst, flags); },
      [&] { PLLaplacianOCL(&src, &dst, flags); });
}

void PLPoissonIterate(PLImage* mask, PLImage* guide, PLImage* target, PLImage* guideLaplacian,
                      PLImage* targetLaplacian, int32_t iterations, uint8_t clamp) {
  PLImage& m = Need(mask);
  PLImage& g = Need(guide);
  PLImage& t = Need(target);
  PLImage& gl = Need(guideLaplacian);
  PLImage& tl = Need(targetLaplacian);
  for (PLImage* image : {&g, &t, &gl, &tl})
    if (!IsRGBAFloat(*image) || !PLSameSize(*image, t)) PLThrow(kPLErrInvalid);
  if (!IsByteMask(m) || !PLSameSize(m, t) || t.width < 2 || t.height < 2) PLThrow(kPLErrInvalid);
  // The Laplacians read images that the steps rewrite.
  if (&t == &g || &t == &gl || &t == &tl || &g == &gl || &g == &tl || &gl == &tl)
    PLThrow(kPLErrInvalid);
  Dispatch(
      gOpenCLModePoissonIterate, [&] { PoissonIterateCPU(m, g, t, gl, tl, iterations, clamp); },
      [&] { PoissonIterateOCL(m, g, t, gl, tl, iterations, clamp); });
}

void PLColorTransferNextLevel(PLImage* fineTarget, PLImage* coarseTarget, PLImage* coarseInitial,
                              PLImage* fineMask, uint8_t clamp) {
  PLImage& fine = Need(fineTarget);
  PLImage& coarse = Need(coarseTarget);
  PLImage& initial = Need(coarseInitial);
  PLImage& mask = Need(fineMask);
  if (!IsRGBAFloat(fine) || !IsRGBAFloat(coarse) || !IsRGBAFloat(initial) || !IsByteMask(mask) ||
      !PLSameSize(mask, fine) || !PLSameSize(coarse, initial) || fine.width < 2 || fine.height < 2 ||
      coarse.width < 2 || coarse.height < 2 || &fine == &coarse || &fine == &initial)
    PLThrow(kPLErrInvalid);
  Dispatch(
      gOpenCLModeColorTransferNextLevel, [&] { NextLevelCPU(fine, coarse, initial, mask, clamp); },
      [&] { PLColorTransferNextLevelOCL(&fine, &coarse, &initial, &mask, clamp); });
}

int64_t PLColorTransferFillSetBandGrain(int64_t fillPixels) {
  return gFillPixelsPerBand.exchange(fillPixels, std::memory_order_relaxed);
}

int64_t PLColorTransferFillSetStripColumns(int64_t columns) {
  return gStripColumns.exchange(columns, std::memory_order_relaxed);
}

// ---- the working object ---------------------------------------------------------------------------

PLColorTransferFillPyramid::~PLColorTransferFillPyramid() { Release(); }

struct PLColorTransferFillPyramid::BuiltLevels {
  std::vector<std::unique_ptr<BuiltFillPixels>> levels; // 1 and up
};

void PLColorTransferFillPyramid::Release() {
  delete builtLevels_;
  builtLevels_ = nullptr;
  DeletePyramid(guidePyramid);
  DeletePyramid(targetPyramid);
  DeletePyramid(targetInitialPyramid);
  DeletePyramid(guideLaplacianPyramid);
  DeletePyramid(targetLaplacianPyramid);
  DeletePyramid(maskPyramid);
}

void PLColorTransferFillPyramid::init(int32_t throwOnFail, PLImage* target, PLImage* guide,
                                      PLImage* mask, uint8_t clampFlag, uint8_t pyramidFlag,
                                      int32_t iterations, int32_t flat) {
  Release();
  status = 0;
  clamp = clampFlag;
  pyramid = pyramidFlag;
  iterationsPerLevel = iterations;
  flatIterations = flat;
  levelCount = 0;
  try {
    PLImage& t = Need(target);
    if (!PLSameSize(Need(guide), t) || !PLSameSize(Need(mask), t)) PLThrow(kPLErrInvalid);
    width = static_cast<int32_t>(t.width);
    height = static_cast<int32_t>(t.height);
    lastColumn = static_cast<float>(width - 1);
    lastRow = static_cast<float>(height - 1);
    // One block holds the temporaries of the three pyramids that are filtered.
    PLMipMapScratch scratch;
    guidePyramid = new PLMipMap(guide, 1, 1, 0, 3, &scratch);
    levelCount = guidePyramid->levelCount;
    topLevel = levelCount - 1;
    targetPyramid = new PLMipMap(target, 1, 1, 0, 3, &scratch);
    // The Laplacian pyramids are scratch that every use overwrites before reading.
    guideLaplacianPyramid = new PLMipMap(*guidePyramid, 1, levelCount);
    maskPyramid = new PLMipMap(mask, 1, 1, 0, 3, &scratch);
    if (targetPyramid->levelCount != levelCount || maskPyramid->levelCount != levelCount)
      PLThrow(kPLErrInvalid);
    // The initial values are the target pyramid's levels as built (level 0's are never read).
    // The CPU steps rewrite only the fill pixels of a level, so where they run those alone are
    // kept; elsewhere a whole copy of the levels.
    if (pyramid && !RelaxationNeedsTargetLaplacian() &&
        OCLDispatch(gOpenCLModeColorTransferNextLevel) == OCLPath::CPU) {
      builtLevels_ = new BuiltLevels;
      builtLevels_->levels.resize(static_cast<size_t>(levelCount));
      for (int32_t i = 1; i < levelCount; ++i) {
        PLImage& level = *targetPyramid->levels[i];
        PLImage& levelMask = *maskPyramid->levels[i];
        Prepare(level, true);
        Prepare(levelMask, true);
        builtLevels_->levels[static_cast<size_t>(i)] =
            std::make_unique<BuiltFillPixels>(level, levelMask);
      }
    } else {
      targetInitialPyramid = new PLMipMap(*targetPyramid, 1, 1, 1);
    }
  } catch (PLErr e) {
    Release();
    status = e;
    if (throwOnFail == 1) throw;
  }
}

void PLColorTransferFillPyramid::run(QVIdleAndProgressClass* parent) {
  if (status != 0 || !guidePyramid) PLThrow(status != 0 ? status : kPLErrNotInitialised);
  QVIdleAndProgressClass progress(parent);
  PLImage** mask = maskPyramid->levels;
  PLImage** guide = guidePyramid->levels;
  PLImage** target = targetPyramid->levels;
  PLImage** guideLap = guideLaplacianPyramid->levels;
  // The CPU relaxation never reads the target's Laplacian pyramid: it is made only for the paths
  // that do, as the run finds them.
  if (!targetLaplacianPyramid && RelaxationNeedsTargetLaplacian())
    targetLaplacianPyramid = new PLMipMap(*targetPyramid, 1, levelCount);
  PLImage** targetLap = targetLaplacianPyramid ? targetLaplacianPyramid->levels : nullptr;
  // One level's relaxation: PLPoissonIterate, or its CPU steps straight where they need no
  // Laplacian of the target (the images are the pyramid's own, of one size and layout).
  auto relax = [&](int32_t i, int32_t iterations) {
    if (targetLap)
      PLPoissonIterate(mask[i], guide[i], target[i], guideLap[i], targetLap[i], iterations, clamp);
    else
      RelaxCPU(*mask[i], *guide[i], *target[i], *guideLap[i], iterations, clamp);
  };
  if (!pyramid) {
    relax(0, flatIterations);
    return;
  }
  // Kept fill pixels serve only the CPU steps, which rewrite nothing else; the other paths read
  // a whole copy.
  const bool keptInitial = builtLevels_ && !targetLap &&
                           OCLDispatch(gOpenCLModeColorTransferNextLevel) == OCLPath::CPU;
  if (!keptInitial && !targetInitialPyramid) // a path chosen since init: nothing is solved yet
    targetInitialPyramid = new PLMipMap(*targetPyramid, 1, 1, 1);
  int64_t total = 0, done = 0;
  for (int32_t i = topLevel; i >= 0; --i) total += guide[i]->width * guide[i]->height;
  for (int32_t i = topLevel; i >= 0; --i) {
    relax(i, iterationsPerLevel);
    if (i > 0 && keptInitial)
      NextLevelFromBuiltCPU(*target[i - 1], *target[i], *builtLevels_->levels[static_cast<size_t>(i)],
                            *mask[i], *mask[i - 1], clamp);
    else if (i > 0)
      PLColorTransferNextLevel(target[i - 1], target[i], targetInitialPyramid->levels[i],
                               mask[i - 1], clamp);
    done += guide[i]->width * guide[i]->height;
    progress.SetProgress(static_cast<float>(done) / static_cast<float>(total));
  }
  ClampFillPixels(*target[0], *mask[0]);
}

// ---- entry ----------------------------------------------------------------------------------------

void PLColorTransferFill(PLImage* target, PLImage* guide, PLImage* mask,
                         QVIdleAndProgressClass* progress, uint8_t, uint8_t,
                         int32_t iterationsPerLevel) {
  PLImage& t = Need(target);
  PLImage& g = Need(guide);
  PLImage& m = Need(mask);
  if (!IsRGBAFloat(t) || !IsRGBAFloat(g) || !IsByteMask(m) || &t == &g || t.MissingPixels() ||
      g.MissingPixels())
    PLThrow(kPLErrInvalid);
  if (MaskIsFullOff(&m)) return;
  if (!PLSameSize(t, g)) return;
  // Smaller targets would be solved on a copy of level 0 and never reach the caller.
  if (t.width < 3 || t.height < 3) PLThrow(kPLErrInvalid);
  // A mask of the guide's size resizes to a plain copy of its bytes (each byte to float and back
  // unchanged, row by logical row), and the fill only reads it: it serves as it is.
  std::unique_ptr<PLImage> resized;
  PLImage* levelMask = &m;
  if (!PLSameSize(m, g) || m.MissingPixels() || m.CPUAccessStale() || m.width > INT32_MAX ||
      m.height > INT32_MAX || OCLDispatch(gOpenCLModeResize) != OCLPath::CPU) {
    resized.reset(new PLImage(g.width, g.height, 1, kPLPixel8, 0));
    if (const int32_t code = PLResize(m, *resized, 1, 1.0f)) PLThrow(code);
    levelMask = resized.get();
  }
  const int64_t larger = t.width > t.height ? t.width : t.height;
  PLColorTransferFillPyramid fill;
  fill.init(1, &t, &g, levelMask, 0, 1, iterationsPerLevel, static_cast<int32_t>(larger));
  fill.run(progress);
}
