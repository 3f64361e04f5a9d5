// The fill relaxation's work on one row (FillSteps.h): the span kernels at each kernel level, a
// step of a row's segments with its border pixels, and the guide's Laplacian there.
#include "FillSteps.h"

#include <cstring>

#include "TransferFillPixels.h"
#include "image/core/SimdLevel.h"
#include "image/pixels/PixelSimd.h"

namespace plfill {

namespace {

inline bool Filled(uint8_t m) { return m > kFillMaskThreshold; }

// ---- span kernels ----------------------------------------------------------------------------------

template <bool Clamp>
void StepSpanBase(const float* c, const float* up, const float* down, const float* g,
                  const uint8_t* m, float* out, int64_t n) {
  alignas(16) float lap[4];
  for (int64_t x = 0; x < n; ++x) {
    const int64_t i = 4 * x;
    if (!Filled(m[x])) {
      std::memcpy(out + i, c + i, 16);
      continue;
    }
    InteriorLaplacian4(c + i, up + i, down + i, lap);
    StepPixel<Clamp>(c + i, lap, g + i, out + i);
  }
}

void LaplacianSpanBase(const float* c, const float* up, const float* down, float* out, int64_t n) {
  for (int64_t i = 0; i < 4 * n; i += 4) InteriorLaplacian4(c + i, up + i, down + i, out + i);
}

#if PL_HAVE_SSE2 && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define PL_FILL_WIDE_SPANS 1

// The mask bytes of the pixels of a vector spread over their lanes: each pixel's byte into its
// three colour lanes, nothing into its alpha lane (0x80 picks a zero byte).
#define PL_FILL_SPREAD_PIXELS 0, 0, 0, -128, 1, 1, 1, -128, 2, 2, 2, -128, 3, 3, 3, -128

// The mask bytes of the count (1 to 4) pixels at m spread over their lanes (0 beyond count).
PL_TARGET_AVX2 __attribute__((always_inline)) inline __m128i SpreadMask(const uint8_t* m,
                                                                        int64_t count) {
  uint32_t bytes = 0;
  std::memcpy(&bytes, m, static_cast<size_t>(count));
  return _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)),
                          _mm_setr_epi8(PL_FILL_SPREAD_PIXELS));
}

// The colour lanes of the fill pixels among the count pixels whose mask bytes start at m: all
// bits set in those lanes' bytes, none elsewhere.
PL_TARGET_AVX2 __attribute__((always_inline)) inline __m128i FillLaneBytes(const uint8_t* m,
                                                                           int64_t count) {
  const __m128i spread = SpreadMask(m, count);
  // Above 128: unsigned, so compare with the sign bit flipped.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  return _mm_cmpgt_epi8(_mm_xor_si128(spread, flip),
                        _mm_set1_epi8(static_cast<char>(kFillMaskThreshold ^ 0x80)));
}

// Two pixels a vector; the new colour where a pixel is filled, the old value elsewhere.
template <bool Clamp>
PL_TARGET_AVX2 void StepSpanAVX2(const float* c, const float* up, const float* down, const float* g,
                                 const uint8_t* m, float* out, int64_t n) {
  const __m256 quarter = _mm256_set1_ps(0.25f);
  int64_t i = 0;
  for (; i + 8 <= 4 * n; i += 8) {
    const int64_t x = i / 4;
    const __m256 cv = _mm256_loadu_ps(c + i);
    const __m256 s = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(up + i), _mm256_loadu_ps(down + i)),
                      _mm256_loadu_ps(c + i - 4)),
        _mm256_loadu_ps(c + i + 4));
    const __m256 lap = _mm256_sub_ps(_mm256_mul_ps(s, quarter), cv);
    __m256 nv = _mm256_add_ps(cv, _mm256_sub_ps(lap, _mm256_loadu_ps(g + i)));
    if constexpr (Clamp) // maxps and minps return their second operand for NaN: NaN stays
      nv = _mm256_min_ps(_mm256_set1_ps(1.0f), _mm256_max_ps(_mm256_setzero_ps(), nv));
    const __m256 lanes = _mm256_castsi256_ps(_mm256_cvtepi8_epi32(FillLaneBytes(m + x, 2)));
    _mm256_storeu_ps(out + i, _mm256_blendv_ps(cv, nv, lanes));
  }
  if (i < 4 * n) StepSpanBase<Clamp>(c + i, up + i, down + i, g + i, m + i / 4, out + i, 1);
}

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

#pragma GCC diagnostic push
PL_SIMD_UNDEFINED_VECTORS_OK

// The fill lanes of the count (1 to 4) pixels whose mask bytes start at m.
PL_TARGET_AVX512 __attribute__((always_inline)) inline __mmask16 FillLanes4(const uint8_t* m,
                                                                            int64_t count) {
  return _mm_cmpgt_epu8_mask(SpreadMask(m, count),
                             _mm_set1_epi8(static_cast<char>(kFillMaskThreshold)));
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

// Four pixels under the lane mask k from offset i (masked-off lanes neither load nor store).
template <bool Clamp>
PL_TARGET_AVX512 __attribute__((always_inline)) inline void
StepQuadAVX512(const float* c, const float* up, const float* down, const float* g, const uint8_t* m,
               float* out, int64_t i, __mmask16 k) {
  const __m512 cv = _mm512_maskz_loadu_ps(k, c + i);
  const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_maskz_loadu_ps(k, up + i),
                                                             _mm512_maskz_loadu_ps(k, down + i)),
                                               _mm512_maskz_loadu_ps(k, c + i - 4)),
                                 _mm512_maskz_loadu_ps(k, c + i + 4));
  const __m512 lap = _mm512_sub_ps(_mm512_mul_ps(s, _mm512_set1_ps(0.25f)), cv);
  __m512 nv = _mm512_add_ps(cv, _mm512_sub_ps(lap, _mm512_maskz_loadu_ps(k, g + i)));
  if constexpr (Clamp)
    nv = _mm512_min_ps(_mm512_set1_ps(1.0f), _mm512_max_ps(_mm512_setzero_ps(), nv));
  const int64_t pixels = (__builtin_popcount(k) + 3) / 4;
  _mm512_mask_storeu_ps(out + i, k, _mm512_mask_blend_ps(FillLanes4(m + i / 4, pixels), cv, nv));
}

// Four pixels a vector, the last one to three under a lane mask. The whole vectors take their
// left and right neighbours from the row's own vectors: the same values StepQuadAVX512 loads.
template <bool Clamp>
PL_TARGET_AVX512 void StepSpanAVX512(const float* c, const float* up, const float* down,
                                     const float* g, const uint8_t* m, float* out, int64_t n) {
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
    _mm512_storeu_ps(out + i, _mm512_mask_blend_ps(FillLanes4(m + i / 4, 4), cv, nv));
    before = cv;
  }
  if (i < 4 * n)
    StepQuadAVX512<Clamp>(c, up, down, g, m, out, i,
                          static_cast<__mmask16>((1u << (4 * n - i)) - 1));
}

PL_TARGET_AVX512 __attribute__((always_inline)) inline void LaplacianQuadAVX512(
    const float* c, const float* up, const float* down, float* out, int64_t i, __mmask16 k) {
  const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_maskz_loadu_ps(k, up + i),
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

template <bool Clamp> StepSpanFn ChooseStepSpanOf() {
#ifdef PL_FILL_WIDE_SPANS
  switch (FillSpanLevel()) {
  case kPLSimdAVX512: return &StepSpanAVX512<Clamp>;
  case kPLSimdAVX2: return &StepSpanAVX2<Clamp>;
  default: break;
  }
#endif
  return &StepSpanBase<Clamp>;
}

// ---- the border pixels ---------------------------------------------------------------------------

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

// ---- a row's step --------------------------------------------------------------------------------

template <bool Clamp>
void StepRow(RunList segments, const uint8_t* m, int64_t w, const float* up, const float* c,
             const float* down, const float* g, bool packed, float* out, int64_t outOrigin,
             StepSpanFn span, int64_t lo, int64_t hi, int64_t o) {
  const bool borderRow = !up || !down;
  // Column x of the step's output, and its one pixel at a border of the image: the new value
  // where it is filled (gx: the guide's Laplacian there), else the old one.
  auto at = [&](int64_t x) { return out + 4 * (x - outOrigin); };
  auto border = [&](int64_t x, const float* gx, const float* lap) {
    const int64_t i = 4 * (x - o);
    if (Filled(m[x]))
      StepPixel<Clamp>(c + i, lap, gx, at(x));
    else
      std::memcpy(at(x), c + i, 16);
  };
  alignas(16) float lap[4];
  for (int64_t segment = 0; segment < segments.count; ++segment) {
    const int64_t r0 = segments.runs[2 * segment], r1 = segments.runs[2 * segment + 1];
    const float* gAt = g; // packed: the guide's Laplacian at r0
    if (packed) g += 4 * (r1 - r0 + 1);
    if (r1 < lo) continue;
    if (r0 > hi) break;
    const int64_t x0 = r0 < lo ? lo : r0, x1 = r1 > hi ? hi : r1;
    // The guide's Laplacian at x.
    auto guide = [&](int64_t x) { return packed ? gAt + 4 * (x - r0) : g + 4 * (x - o); };
    int64_t x = x0;
    if (borderRow) { // left, right, then the row above or below
      const float* vertical = up ? up : down;
      for (; x <= x1; ++x) {
        const int64_t i = 4 * (x - o);
        if (x == 0 || x == w - 1)
          LaplacianOfRows(up, c, down, x, w, lap, o);
        else
          BorderLaplacian4(c + i - 4, c + i + 4, vertical + i, c + i, lap);
        border(x, guide(x), lap);
      }
      continue;
    }
    if (x == 0) { // up, down, right (o is 0 here)
      BorderLaplacian4(up, down, c + 4, c, lap);
      border(x++, guide(0), lap);
    }
    const int64_t inner = x1 < w - 1 ? x1 : w - 2;
    if (inner >= x) {
      const int64_t i = 4 * (x - o);
      span(c + i, up + i, down + i, guide(x), m + x, at(x), inner - x + 1);
      x = inner + 1;
    }
    if (x <= x1) { // the last column: up, down, left
      const int64_t i = 4 * (x - o);
      BorderLaplacian4(up + i, down + i, c + i - 4, c + i, lap);
      border(x, guide(x), lap);
    }
  }
}

} // namespace

void ReachedRow(const uint8_t* above, const uint8_t* m, const uint8_t* below, int64_t w,
                uint8_t* out) {
  auto on = [](uint8_t b) { return Filled(b); };
  auto one = [&](int64_t x) {
    const bool reached = on(m[x]) || (x > 0 && on(m[x - 1])) || (x + 1 < w && on(m[x + 1])) ||
                         (above && on(above[x])) || (below && on(below[x]));
    out[x] = reached ? 255 : 0;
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
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(fill(m + x), beside));
    }
  }
#endif
  for (; x < w; ++x) one(x);
}

StepSpanFn ChooseStepSpan(bool clamp) {
  return clamp ? ChooseStepSpanOf<true>() : ChooseStepSpanOf<false>();
}

StepRowFn ChooseStepRow(bool clamp) { return clamp ? &StepRow<true> : &StepRow<false>; }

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

void LaplacianRow(RunList segments, int64_t w, const float* up, const float* c, const float* down,
                  float* out, LaplacianSpanFn span, int64_t lo, int64_t hi, int64_t o) {
  const bool borderRow = !up || !down;
  ForRunsIn(segments, lo, hi, [&](int64_t x0, int64_t x1) {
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

} // namespace plfill
