// A histogram table applied to rows of float pixels, and rows counted into cumulative
// histograms: the kernels every match and every application of a table run. Shared rules:
// ColourStatistics.h.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ColourStatistics.h"
#include "HistogramInternal.h"
#include "HistogramMatch.h"

#include "ColourStatsRows.h"
#include "image/core/Dispatch.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelSimd.h"
#include "image/pixels/WholeImage.h"

int32_t gOpenCLModeQVApplyBRT = 0;

using namespace plstats;
using namespace plhist;

namespace {

// One pixel's R, G, B through the table, as InterpolateHistogramLUT does it.
// The destination may be the source; channels past B are copied.
template <int C>
inline void ApplyPixel(const float* s, float* d, const float* t0, const float* t1, const float* t2,
                       int32_t bins, float fbins, float inverse, float offset, float scale,
                       float range) {
  const float r = Interpolate(t0, bins, fbins, inverse, (offset + s[0]) * scale);
  const float g = Interpolate(t1, bins, fbins, inverse, (offset + s[1]) * scale);
  const float b = Interpolate(t2, bins, fbins, inverse, (offset + s[2]) * scale);
  if constexpr (C == 4) d[3] = s[3];
  d[0] = r * range - offset;
  d[1] = g * range - offset;
  d[2] = b * range - offset;
}

#if PL_HAVE_SSE2
// Four lanes of one RGBA pixel at a time with the scalar operations in the scalar order, so the
// bits are the same. pairs holds, per channel and entry i, the entries i and min(i + 1, bins)
// side by side, so that one 8-byte read fetches both ends of an interpolation. A pixel with a
// position that is not a number takes the scalar path.
void ApplyRowRGBA(const float* s, float* d, int64_t w, const float* t0, const float* t1,
                  const float* t2, const float* pairs, int32_t bins, float fbins, float inverse,
                  float offset, float scale, float range) {
  const __m128 vOffset = _mm_set1_ps(offset), vScale = _mm_set1_ps(scale);
  const __m128 vBins = _mm_set1_ps(fbins), vInverse = _mm_set1_ps(inverse);
  const __m128 vRange = _mm_set1_ps(range), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const __m128 alphaLane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  const float* p0 = pairs;
  const float* p1 = p0 + 2 * (static_cast<int64_t>(bins) + 1);
  const float* p2 = p1 + 2 * (static_cast<int64_t>(bins) + 1);
  for (int64_t x = 0; x < w; ++x, s += 4, d += 4) {
    const __m128 v = _mm_loadu_ps(s);
    __m128 q = _mm_mul_ps(vBins, _mm_mul_ps(_mm_add_ps(vOffset, v), vScale));
    if (_mm_movemask_ps(_mm_cmpunord_ps(q, q)) & 7) {
      ApplyPixel<4>(s, d, t0, t1, t2, bins, fbins, inverse, offset, scale, range);
      continue;
    }
    const __m128 above = _mm_cmpgt_ps(q, vBins);
    q = _mm_or_ps(_mm_and_ps(above, vBins), _mm_andnot_ps(above, q));
    q = _mm_andnot_ps(_mm_cmplt_ps(q, zero), q);
    alignas(16) int32_t i[4];
    const __m128i vi = _mm_cvttps_epi32(q);
    _mm_store_si128(reinterpret_cast<__m128i*>(i), vi);
    const __m128 a = _mm_sub_ps(q, _mm_cvtepi32_ps(vi));
    const __m128 e0 = _mm_loadl_pi(zero, reinterpret_cast<const __m64*>(p0 + 2 * i[0]));
    const __m128 e1 = _mm_loadl_pi(zero, reinterpret_cast<const __m64*>(p1 + 2 * i[1]));
    const __m128 e2 = _mm_loadl_pi(zero, reinterpret_cast<const __m64*>(p2 + 2 * i[2]));
    const __m128 u = _mm_unpacklo_ps(e0, e1);                         // lo0 lo1 hi0 hi1
    const __m128 lo = _mm_movelh_ps(u, e2);                           // lo0 lo1 lo2 (hi2)
    const __m128 hi = _mm_shuffle_ps(u, e2, _MM_SHUFFLE(1, 1, 3, 2)); // hi0 hi1 hi2 (hi2)
    const __m128 m =
        _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, a), lo), _mm_mul_ps(a, hi)), vInverse);
    const __m128 out = _mm_sub_ps(_mm_mul_ps(m, vRange), vOffset);
    _mm_storeu_ps(d, _mm_or_ps(_mm_andnot_ps(alphaLane, out), _mm_and_ps(alphaLane, v)));
  }
}
// Per channel and entry i, the entries i and min(i + 1, bins) side by side (see ApplyRowRGBA).
void FillPairs(float* pairs, const float* table, int32_t bins) {
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  for (int64_t k = 0; k < 3; ++k)
    for (int64_t i = 0; i < n1; ++i) {
      pairs[2 * (k * n1 + i)] = table[k * n1 + i];
      pairs[2 * (k * n1 + i) + 1] = table[k * n1 + (i < bins ? i + 1 : bins)];
    }
}
#endif

// Per-thread bin counts of R, G, B over the pixels whose alpha reaches the threshold: integers,
// summed over the threads in a fixed order, so the split does not show.
struct Counts {
  int64_t n1 = 0;
  int32_t threads = 1;
  uint64_t perThread = 0;
  float threshold = 0.0f, min = 0.0f, fbins = 0.0f, limit = 0.0f, inverse = 0.0f;
  std::unique_ptr<uint32_t, void (*)(uint32_t*)> cells{nullptr, [](uint32_t* p) { QVMemFree(p); }};

  // False when memory runs out.
  bool Init(int32_t rows, int32_t bins, float t, float lo, float hi) {
    n1 = static_cast<int64_t>(bins) + 1;
    threads = rows > 0 ? ThreadCountForRows(rows) : 1;
    perThread = static_cast<uint64_t>(3 * n1);
    threshold = t;
    min = lo;
    fbins = static_cast<float>(bins);
    limit = static_cast<float>(n1); // exact: bins is below 2^24
    inverse = 1.0f / (hi - lo);
    cells.reset(static_cast<uint32_t*>(QVMemTryAlloc(perThread * threads * sizeof(uint32_t))));
    if (!cells) return false;
    std::memset(cells.get(), 0, perThread * threads * sizeof(uint32_t));
    return true;
  }

  void CountRow(int32_t t, const float* p, int64_t w) const {
    uint32_t* c0 = cells.get() + perThread * static_cast<uint64_t>(t);
    uint32_t* c1 = c0 + n1;
    uint32_t* c2 = c1 + n1;
    int64_t x = 0;
    // trunc(f) lies in 0..bins exactly when -1 < f < bins + 1; NaN fails both tests.
#if PL_HAVE_SSE2
    const __m128 vMin = _mm_set1_ps(min), vBins = _mm_set1_ps(fbins);
    const __m128 vInverse = _mm_set1_ps(inverse), vLimit = _mm_set1_ps(limit);
    const __m128 minusOne = _mm_set1_ps(-1.0f);
    for (; x < w; ++x, p += 4) {
      if (!(threshold <= p[3])) continue;
      const __m128 f = _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(p), vMin), vBins), vInverse);
      const int valid =
          _mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(f, minusOne), _mm_cmplt_ps(f, vLimit)));
      alignas(16) int32_t i[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(i), _mm_cvttps_epi32(f));
      if (valid & 1) ++c0[i[0]];
      if (valid & 2) ++c1[i[1]];
      if (valid & 4) ++c2[i[2]];
    }
#endif
    for (; x < w; ++x, p += 4) {
      if (!(threshold <= p[3])) continue;
      const float f0 = ((p[0] - min) * fbins) * inverse;
      const float f1 = ((p[1] - min) * fbins) * inverse;
      const float f2 = ((p[2] - min) * fbins) * inverse;
      if (f0 > -1.0f && f0 < limit) ++c0[static_cast<int32_t>(f0)];
      if (f1 > -1.0f && f1 < limit) ++c1[static_cast<int32_t>(f1)];
      if (f2 > -1.0f && f2 < limit) ++c2[static_cast<int32_t>(f2)];
    }
  }

  // The cumulative distributions, each divided by its last entry when that is above 0.
  void Cumulate(float* result) const {
    for (int k = 0; k < 3; ++k) {
      float* out = result + k * n1;
      float running = 0.0f;
      for (int64_t j = 0; j < n1; ++j) {
        uint64_t total = 0;
        for (int32_t t = 0; t < threads; ++t) total += cells.get()[perThread * t + k * n1 + j];
        running = j == 0 ? static_cast<float>(total) : running + static_cast<float>(total);
        out[j] = running;
      }
      const float counted = out[n1 - 1];
      if (counted > 0.0f) {
        for (int64_t j = 0; j < n1; ++j) out[j] = out[j] / counted;
      }
    }
  }
};

#if PL_HAVE_SSE2 && (defined(__x86_64__) || defined(__i386__))
#define PL_HISTOGRAM_AVX2 1
// Counts::CountRow two pixels at a time in eight lanes: each bin's position from the same
// operations, a pixel counted where its alpha reaches the threshold. Where every channel of both
// pixels counts (nearly always), the six increments go without a test each.
PL_TARGET_AVX2 void CountRowAVX2(const Counts& counts, int32_t t, const float* p, int64_t w) {
  uint32_t* cells = counts.cells.get() + counts.perThread * static_cast<uint64_t>(t);
  const __m256 min = _mm256_set1_ps(counts.min), bins = _mm256_set1_ps(counts.fbins);
  const __m256 inverse = _mm256_set1_ps(counts.inverse), limit = _mm256_set1_ps(counts.limit);
  const __m256 threshold = _mm256_set1_ps(counts.threshold);
  const __m256 minusOne = _mm256_set1_ps(-1.0f);
  // The bins of each channel start n1 cells after the previous channel's; a bin that counts is
  // below n1 <= 2^24, so the sums do not wrap.
  const int32_t n1 = static_cast<int32_t>(counts.n1);
  const __m256i channelStart = _mm256_set_epi32(0, 2 * n1, n1, 0, 0, 2 * n1, n1, 0);
  int64_t x = 0;
  for (; x + 2 <= w; x += 2, p += 8) {
    const __m256 v = _mm256_loadu_ps(p);
    const __m256 f = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(v, min), bins), inverse);
    const __m256 reached =
        _mm256_permute_ps(_mm256_cmp_ps(threshold, v, _CMP_LE_OQ), _MM_SHUFFLE(3, 3, 3, 3));
    const __m256 inside =
        _mm256_and_ps(_mm256_cmp_ps(f, minusOne, _CMP_GT_OQ), _mm256_cmp_ps(f, limit, _CMP_LT_OQ));
    const int counted = _mm256_movemask_ps(_mm256_and_ps(inside, reached));
    alignas(32) int32_t j[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(j),
                       _mm256_add_epi32(_mm256_cvttps_epi32(f), channelStart));
    if ((counted & 0x77) == 0x77) {
      ++cells[j[0]];
      ++cells[j[1]];
      ++cells[j[2]];
      ++cells[j[4]];
      ++cells[j[5]];
      ++cells[j[6]];
      continue;
    }
    for (int lane : {0, 1, 2, 4, 5, 6})
      if (counted & (1 << lane)) ++cells[j[lane]];
  }
  _mm256_zeroupper();
  if (x < w) counts.CountRow(t, p, w - x);
}

// ApplyRowRGBA two pixels at a time in eight lanes, each lane through the operations of the four-
// lane form in its order, so the bits are the same; a pair with a position that is not a number,
// and a last odd pixel, go through the four-lane form.
PL_TARGET_AVX2 void ApplyRowRGBAAVX2(const float* s, float* d, int64_t w, const float* t0,
                                     const float* t1, const float* t2, const float* pairs,
                                     int32_t bins, float fbins, float inverse, float offset,
                                     float scale, float range) {
  const __m256 vOffset = _mm256_set1_ps(offset), vScale = _mm256_set1_ps(scale);
  const __m256 vBins = _mm256_set1_ps(fbins), vInverse = _mm256_set1_ps(inverse);
  const __m256 vRange = _mm256_set1_ps(range), one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 alphaLanes = _mm256_castsi256_ps(_mm256_set_epi32(-1, 0, 0, 0, -1, 0, 0, 0));
  const float* p0 = pairs;
  const float* p1 = p0 + 2 * (static_cast<int64_t>(bins) + 1);
  const float* p2 = p1 + 2 * (static_cast<int64_t>(bins) + 1);
  int64_t x = 0;
  for (; x + 2 <= w; x += 2, s += 8, d += 8) {
    const __m256 v = _mm256_loadu_ps(s);
    __m256 q = _mm256_mul_ps(vBins, _mm256_mul_ps(_mm256_add_ps(vOffset, v), vScale));
    if (_mm256_movemask_ps(_mm256_cmp_ps(q, q, _CMP_UNORD_Q)) & 0x77) {
      _mm256_zeroupper();
      ApplyRowRGBA(s, d, 2, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale, range);
      continue;
    }
    const __m256 above = _mm256_cmp_ps(q, vBins, _CMP_GT_OQ);
    q = _mm256_or_ps(_mm256_and_ps(above, vBins), _mm256_andnot_ps(above, q));
    q = _mm256_andnot_ps(_mm256_cmp_ps(q, zero, _CMP_LT_OQ), q);
    alignas(32) int32_t i[8];
    const __m256i vi = _mm256_cvttps_epi32(q);
    _mm256_store_si256(reinterpret_cast<__m256i*>(i), vi);
    const __m256 a = _mm256_sub_ps(q, _mm256_cvtepi32_ps(vi));
    const __m128 none = _mm_setzero_ps();
    const __m128 e0 = _mm_loadl_pi(none, reinterpret_cast<const __m64*>(p0 + 2 * i[0]));
    const __m128 e1 = _mm_loadl_pi(none, reinterpret_cast<const __m64*>(p1 + 2 * i[1]));
    const __m128 e2 = _mm_loadl_pi(none, reinterpret_cast<const __m64*>(p2 + 2 * i[2]));
    const __m128 e4 = _mm_loadl_pi(none, reinterpret_cast<const __m64*>(p0 + 2 * i[4]));
    const __m128 e5 = _mm_loadl_pi(none, reinterpret_cast<const __m64*>(p1 + 2 * i[5]));
    const __m128 e6 = _mm_loadl_pi(none, reinterpret_cast<const __m64*>(p2 + 2 * i[6]));
    const __m256 u = _mm256_unpacklo_ps(_mm256_set_m128(e4, e0), _mm256_set_m128(e5, e1));
    const __m256 e26 = _mm256_set_m128(e6, e2);
    const __m256 lo = _mm256_shuffle_ps(u, e26, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 hi = _mm256_shuffle_ps(u, e26, _MM_SHUFFLE(1, 1, 3, 2));
    const __m256 m = _mm256_mul_ps(
        _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, a), lo), _mm256_mul_ps(a, hi)), vInverse);
    const __m256 out = _mm256_sub_ps(_mm256_mul_ps(m, vRange), vOffset);
    _mm256_storeu_ps(d, _mm256_blendv_ps(out, v, alphaLanes));
  }
  _mm256_zeroupper();
  if (x < w)
    ApplyRowRGBA(s, d, w - x, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale, range);
}
#endif

// Whether the table's row kernels run at AVX2 (all levels give the same bits).
bool HistogramRowsAVX2() {
#if PL_HISTOGRAM_AVX2
  return PLKernelLevel(PLKernelFamily::HistogramTable) >= kPLSimdAVX2;
#else
  return false;
#endif
}

// A table ready for the row kernels: its channels, the interpolation's constants and, for RGBA
// rows, the pairs of neighbouring entries (FillPairs) and the kernel level.
struct RowTable {
  const float* t0;
  const float* t1;
  const float* t2;
  int32_t bins;
  float fbins, inverse, offset, scale, range;
  QVMemBlock pairBlock;
  const float* pairs = nullptr;
  bool wide = false;

  RowTable(const float* table, int32_t b, float o, float s, float r, bool rgba)
      : t0(table), t1(table + (static_cast<int64_t>(b) + 1)),
        t2(table + 2 * (static_cast<int64_t>(b) + 1)), bins(b), fbins(static_cast<float>(b)),
        inverse(1.0f / fbins), offset(o), scale(s), range(r) {
    if (!rgba) return;
#if PL_HAVE_SSE2
    pairBlock = QVMemBlock(
        QVMemCheckedSize(static_cast<uint64_t>(6 * (static_cast<int64_t>(b) + 1)), sizeof(float)));
    float* filled = pairBlock.as<float>();
    FillPairs(filled, table, b);
    pairs = filled;
#endif
    wide = HistogramRowsAVX2();
  }

  // w pixels of C channels through the table (the destination may be the source); RGBA rows
  // with counts are counted into worker t's cells once written.
  template <int C>
  void Row(const float* s, float* d, int64_t w, const Counts* counts = nullptr,
           int32_t t = 0) const {
    if constexpr (C == 4) {
#if PL_HISTOGRAM_AVX2
      if (wide) {
        ApplyRowRGBAAVX2(s, d, w, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale, range);
        // Counted after the row is written, while it is still in cache: counting in the same
        // loop lengthened each step's chain of dependent work past what the processor overlaps.
        if (counts) CountRowAVX2(*counts, t, d, w);
        return;
      }
#endif
#if PL_HAVE_SSE2
      ApplyRowRGBA(s, d, w, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale, range);
      if (counts) counts->CountRow(t, d, w);
      return;
#endif
    }
    for (int64_t x = 0; x < w; ++x)
      ApplyPixel<C>(s + C * x, d + C * x, t0, t1, t2, bins, fbins, inverse, offset, scale, range);
    if (counts) counts->CountRow(t, d, w);
  }
};

// R, G, B of every pixel of a float image of C channels through the table, into a destination
// of the same size and channel count (or in place), rows split over the pool.
template <int C>
void ApplyTableRows(const PLImage& source, PLImage& destination, const ApplyArgs& a) {
  if (plpix::Empty(destination)) return;
  const RowTable table(a.table, a.bins, a.offset, a.scale, a.range, C == 4);
  const int64_t w = destination.width;
  plpix::ForRowBands(destination.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y)
      table.Row<C>(FloatRow(source, y), FloatRow(destination, y), w);
  });
}

} // namespace

namespace plhist {

void ApplyTable(const PLImage& source, PLImage& destination, const ApplyArgs& a) {
  if (destination.channels == 4)
    ApplyTableRows<4>(source, destination, a);
  else
    ApplyTableRows<3>(source, destination, a);
}

void ApplyTable(PLImage& image, const ApplyArgs& a) { ApplyTable(image, image, a); }

float* ApplyTableAndMeasure(const PLImage& source, PLImage& destination, const ApplyArgs& a,
                            float threshold, float min, float max, OverStep* over) {
  const int32_t bins = a.bins;
  const int32_t rows = plpix::RowCount(destination.height);
  float* result = TryAllocTable(bins);
  if (!result) return nullptr;
  Table owner(result);
  Counts counts;
  if (!counts.Init(rows, bins, threshold, min, max)) return nullptr;
  if (rows > 0 && !plpix::Empty(destination)) {
    const RowTable table(a.table, bins, a.offset, a.scale, a.range, true);
    const int64_t w = destination.width;
    // Per chunk, the range of its rows after the over, merged in chunk order as PLChannelRange
    // merges its chunks.
    std::vector<float> lows, highs;
    try {
      lows.assign(over ? counts.threads : 0, 1e6f);
      highs.assign(over ? counts.threads : 0, -1e6f);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    ParallelForRows(counts.threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
        table.Row<4>(FloatRow(source, y), FloatRow(destination, y), w, &counts, t);
        if (over) {
          PLCompositePreMultRowsHere(destination, 0, 0, *over->image, y, y);
          PLChannelRangeRowsHere(destination, y, y, &lows[t], &highs[t]);
        }
      }
    });
    if (over) {
      float l = 1e6f, h = -1e6f;
      for (int32_t i = 0; i < counts.threads; ++i) {
        if (lows[i] < l) l = lows[i];
        if (highs[i] > h) h = highs[i];
      }
      over->low = l;
      over->high = h;
      over->laid = true;
    }
  }
  counts.Cumulate(result);
  return owner.release();
}

} // namespace plhist

// ---- cumulative histograms ---------------------------------------------------------------------

float* PLChannelCDFs(PLImage* image, int32_t bins, float threshold, float min, float max) {
  PLImage& im = ReadableRGBA(image);
  CheckBins(bins);
  float* result = TryAllocTable(bins);
  if (!result) return nullptr;
  Table owner(result);
  const int32_t rows = plpix::RowCount(im.height);
  Counts counts;
  if (!counts.Init(rows, bins, threshold, min, max)) return nullptr;
  if (rows > 0) {
    const int64_t w = im.width;
    const bool wide = HistogramRowsAVX2();
    ParallelForRows(counts.threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
#if PL_HISTOGRAM_AVX2
        if (wide) {
          CountRowAVX2(counts, t, FloatRow(im, y), w);
          continue;
        }
#endif
        counts.CountRow(t, FloatRow(im, y), w);
      }
    });
  }
  counts.Cumulate(result);
  return owner.release();
}

// ---- applying a table ----------------------------------------------------------------------------

int32_t QVApplyBRT(PLImage* image, const float* table, int64_t tableLength, float offset,
                   float scale, float range, int32_t bins) {
  try {
    PLImage& im = plpix::Need(image);
    if (!table) return kPLErrIncompatible;
    CheckBins(bins);
    if (tableLength < HistogramTableLength(bins)) return kPLErrInvalid;
    if ((im.channels != 3 && im.channels != 4) || im.pixelType < kPLPixel8 ||
        im.pixelType > kPLPixelFloat)
      return kPLErrInvalid;
    const ApplyArgs a{table, bins, offset, scale, range};
    if (im.pixelType == kPLPixelFloat) {
      DispatchShort(
          gOpenCLModeQVApplyBRT,
          [&] {
            plpix::Prepare(im, true);
            ApplyTable(im, a);
          },
          [&] { QVApplyBRTOCL(&im, table, offset, scale, range, bins); });
      return 0;
    }
    PLImage copy(im.width, im.height, im.channels, kPLPixelFloat, 0);
    PLCopyConvertCentered(&copy, &im);
    ApplyTable(copy, a);
    PLCopyConvertCentered(&im, &copy);
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

// ---- the table applied in reflection -----------------------------------------------------------

int32_t PLApplyHistogramTableReflected(PLImage* source, PLImage* output, const float* table,
                                       int64_t tableLength, float offset, float scale, float range,
                                       int32_t bins) {
  const bool onePass = source && output && source != output && table && bins >= 1 &&
                       bins <= kHistogramMaxBins && tableLength >= HistogramTableLength(bins) &&
                       source->pixelType == kPLPixelFloat && source->channels == 4 &&
                       PLSameLayout(*source, *output) && source->maxValue == output->maxValue &&
                       // No device: every step on the CPU.
                       OCLDispatch(kOCLModeOpenCL) == OCLPath::CPU &&
                       // Pixels in CPU memory, the output's not on the source's.
                       source->pixels && output->pixels && !source->MissingPixels() &&
                       !output->MissingPixels() && !PLImagesShareMemory(source, output);
  if (!onePass) {
    if (const int32_t code = PLCopyImage(output, source)) return code;
    if (const int32_t code = QVApplyBRT(output, table, tableLength, offset, scale, range, bins))
      return code;
    return PLBlendImages(output, source, -1.0f);
  }
  try {
    PLImage& src = *source;
    PLImage& out = *output;
    src.MoveToCPU(true);
    plpix::Prepare(out, false);
    if (plpix::Empty(out)) return 0;
    const RowTable rowTable(table, bins, offset, scale, range, true);
    const int64_t w = out.width;
    plpix::ForRowBands(out.height, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
        const float* s = FloatRow(src, y);
        float* d = FloatRow(out, y);
        rowTable.Row<4>(s, d, w);
        // d = (d - s) x -1 + s, d holding the source through the table.
        PLBlendFloatRowRGBA(d, s, w, -1.0f);
      }
    });
    return 0;
  } catch (PLErr e) {
    return e;
  }
}
