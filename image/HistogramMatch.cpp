// Cumulative histograms, lookup tables and histogram matching. Shared rules: ColourStatistics.h.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "ColourStatistics.h"
#include "HistogramMatch.h"

#include "BlendGamma.h"
#include "ImageAPI.h"
#include "ImageLayout.h"
#include "ColourStatsRows.h"
#include "core/Dispatch.h"
#include "PixelOps.h"
#include "PixelSimd.h"
#include "WholeImage.h"
#include "core/WorkingMemory.h"

int32_t gOpenCLModeQVApplyBRT = 0;

using namespace plstats;

namespace {

struct TableFree {
  void operator()(float* p) const { QVMemFree(p); }
};
using Table = std::unique_ptr<float, TableFree>;

// A table of the bin count, or PLErr 1 (also when the bin count is unusable).
Table Need(float* table) {
  if (!table) PLThrow(kPLErrMemory);
  return Table(table);
}

void CheckBins(int32_t bins) {
  if (bins < 1 || bins > kHistogramMaxBins) PLThrow(kPLErrInvalid);
}

float* TryAllocTable(int32_t bins) {
  return static_cast<float*>(QVMemTryAlloc(static_cast<uint64_t>(HistogramTableLength(bins)) * sizeof(float)));
}

// A pixel-pair table with every entry of its three channels unset (-1).
Table UnsetPairTable(int32_t bins) {
  Table table = Need(TryAllocTable(bins));
  float* t = table.get();
  for (int64_t i = 0; i < 3 * (static_cast<int64_t>(bins) + 1); ++i) t[i] = -1.0f;
  return table;
}

// The pixel-pair table's bin of a value: 0..bins, not-a-number in bin 0.
struct PairBin {
  float fbins;
  int32_t bins;
  float scale, offset;
  int32_t operator()(float v) const {
    const float f = ((v + offset) * scale) * fbins;
    return f > 0.0f ? (f < fbins ? static_cast<int32_t>(f) : bins) : 0;
  }
};

// Position x in [0, 1] through one channel of a table: bins x held to 0..bins, linear
// interpolation between neighbouring entries, divided by bins.
inline float Interpolate(const float* t, int32_t bins, float fbins, float inverse, float x) {
  float p = fbins * x;
  if (p > fbins) p = fbins;
  if (p < 0.0f) p = 0.0f;
  if (p != p) return p; // not a number: no index to read
  const int32_t i = static_cast<int32_t>(p);
  const int32_t i1 = i + 1 < bins ? i + 1 : bins;
  const float a = p - static_cast<float>(i);
  return ((1.0f - a) * t[i] + a * t[i1]) * inverse;
}

struct ApplyArgs {
  const float* table;
  int32_t bins;
  float offset, scale, range;
};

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
    const __m128 u = _mm_unpacklo_ps(e0, e1);                        // lo0 lo1 hi0 hi1
    const __m128 lo = _mm_movelh_ps(u, e2);                          // lo0 lo1 lo2 (hi2)
    const __m128 hi = _mm_shuffle_ps(u, e2, _MM_SHUFFLE(1, 1, 3, 2)); // hi0 hi1 hi2 (hi2)
    const __m128 m = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, a), lo), _mm_mul_ps(a, hi)), vInverse);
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
// ApplyRowRGBA two pixels at a time in eight lanes, each lane through the operations of the four-
// lane form in its order, so the bits are the same; a pair with a position that is not a number,
// and a last odd pixel, go through the four-lane form. With counts, each written pixel is counted
// into worker t's cells while it is still in a register, as Counts::CountRow counts it.
template <bool Count>
PL_TARGET_AVX2 void ApplyRowRGBAAVX2(const float* s, float* d, int64_t w, const float* t0,
                                     const float* t1, const float* t2, const float* pairs,
                                     int32_t bins, float fbins, float inverse, float offset,
                                     float scale, float range, const Counts* counts, int32_t t) {
  const __m256 vOffset = _mm256_set1_ps(offset), vScale = _mm256_set1_ps(scale);
  const __m256 vBins = _mm256_set1_ps(fbins), vInverse = _mm256_set1_ps(inverse);
  const __m256 vRange = _mm256_set1_ps(range), one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 alphaLanes = _mm256_castsi256_ps(_mm256_set_epi32(-1, 0, 0, 0, -1, 0, 0, 0));
  const float* p0 = pairs;
  const float* p1 = p0 + 2 * (static_cast<int64_t>(bins) + 1);
  const float* p2 = p1 + 2 * (static_cast<int64_t>(bins) + 1);
  uint32_t* c0 = nullptr;
  uint32_t* c1 = nullptr;
  uint32_t* c2 = nullptr;
  __m256 cMin = zero, cBins = zero, cInverse = zero, cLimit = zero;
  const __m256 minusOne = _mm256_set1_ps(-1.0f);
  float threshold = 0.0f;
  if constexpr (Count) {
    c0 = counts->cells.get() + counts->perThread * static_cast<uint64_t>(t);
    c1 = c0 + counts->n1;
    c2 = c1 + counts->n1;
    cMin = _mm256_set1_ps(counts->min);
    cBins = _mm256_set1_ps(counts->fbins);
    cInverse = _mm256_set1_ps(counts->inverse);
    cLimit = _mm256_set1_ps(counts->limit);
    threshold = counts->threshold;
  }
  int64_t x = 0;
  for (; x + 2 <= w; x += 2, s += 8, d += 8) {
    const __m256 v = _mm256_loadu_ps(s);
    __m256 q = _mm256_mul_ps(vBins, _mm256_mul_ps(_mm256_add_ps(vOffset, v), vScale));
    if (_mm256_movemask_ps(_mm256_cmp_ps(q, q, _CMP_UNORD_Q)) & 0x77) {
      _mm256_zeroupper();
      ApplyRowRGBA(s, d, 2, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale, range);
      if constexpr (Count) counts->CountRow(t, d, 2);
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
    const __m256 result = _mm256_blendv_ps(out, v, alphaLanes);
    _mm256_storeu_ps(d, result);
    if constexpr (Count) {
      const __m256 f = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(result, cMin), cBins), cInverse);
      const int valid = _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(f, minusOne, _CMP_GT_OQ),
                                                         _mm256_cmp_ps(f, cLimit, _CMP_LT_OQ)));
      alignas(32) int32_t j[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(j), _mm256_cvttps_epi32(f));
      if (threshold <= s[3]) {
        if (valid & 1) ++c0[j[0]];
        if (valid & 2) ++c1[j[1]];
        if (valid & 4) ++c2[j[2]];
      }
      if (threshold <= s[7]) {
        if (valid & 16) ++c0[j[4]];
        if (valid & 32) ++c1[j[5]];
        if (valid & 64) ++c2[j[6]];
      }
    }
  }
  _mm256_zeroupper();
  if (x < w) {
    ApplyRowRGBA(s, d, w - x, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale, range);
    if constexpr (Count) counts->CountRow(t, d, w - x);
  }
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

// R, G, B of every pixel of a float image of C channels through the table, into a destination
// of the same size and channel count (or in place), rows split over the pool.
template <int C> void ApplyTableRows(const PLImage& source, PLImage& destination, const ApplyArgs& a) {
  if (plpix::Empty(destination)) return;
  const int32_t bins = a.bins;
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  const float fbins = static_cast<float>(bins), inverse = 1.0f / fbins;
  const float offset = a.offset, scale = a.scale, range = a.range;
  const float* t0 = a.table;
  const float* t1 = t0 + n1;
  const float* t2 = t1 + n1;
  const int64_t w = destination.width;
#if PL_HAVE_SSE2
  QVMemBlock pairBlock;
  float* pairs = nullptr;
  if constexpr (C == 4) {
    pairBlock = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(6 * n1), sizeof(float)));
    pairs = pairBlock.as<float>();
    FillPairs(pairs, a.table, bins);
  }
#endif
#if PL_HISTOGRAM_AVX2
  [[maybe_unused]] const bool wide = HistogramRowsAVX2();
#endif
  plpix::ForRowBands(destination.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* s = FloatRow(source, y);
      float* d = FloatRow(destination, y);
#if PL_HAVE_SSE2
      if constexpr (C == 4) {
#if PL_HISTOGRAM_AVX2
        if (wide) {
          ApplyRowRGBAAVX2<false>(s, d, w, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale,
                                  range, nullptr, 0);
          continue;
        }
#endif
        ApplyRowRGBA(s, d, w, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale, range);
        continue;
      }
#endif
      for (int64_t x = 0; x < w; ++x, s += C, d += C)
        ApplyPixel<C>(s, d, t0, t1, t2, bins, fbins, inverse, offset, scale, range);
    }
  });
}

void ApplyTable(const PLImage& source, PLImage& destination, const ApplyArgs& a) {
  if (destination.channels == 4)
    ApplyTableRows<4>(source, destination, a);
  else
    ApplyTableRows<3>(source, destination, a);
}

void ApplyTable(PLImage& image, const ApplyArgs& a) { ApplyTable(image, image, a); }

// A float RGBA image of the source's size and orientation, in memory of its own, to receive the
// source through the first table.
// The working image of the last match is kept for the next one of the same size, so that a frame
// does not pay for fresh pages; every pixel of it is written before it is read.
QVMemKeeper<PLImage>& KeptWorking() {
  static QVMemKeeper<PLImage> kept;
  return kept;
}

using Working = QVMemKeptPtr<PLImage, KeptWorking>;

Working WorkingImage(const PLImage& source) {
  std::unique_ptr<PLImage> kept(KeptWorking().Take());
  if (kept && kept->width == source.width && kept->height == source.height &&
      kept->bottomUp == source.bottomUp && kept->channels == 4 &&
      kept->pixelType == kPLPixelFloat && kept->pixels)
    return Working(kept.release());
  kept.reset();
  return Working(new PLImage(source.width, source.height, 4, kPLPixelFloat, source.bottomUp));
}

void CheckRange(float min, float max) {
  if (!std::isfinite(min) || !std::isfinite(max) || !std::isfinite(max - min)) PLThrow(kPLErrInvalid);
}

// The over a match may lay in the pass of its second round (PLHistogramMatchIntoOver).
struct OverStep {
  const PLImage* image;
  bool laid;
  float low, high;
};

// The source through the table into the destination (a float RGBA image of its size, or the
// source itself), and the destination's cumulative distributions as PLChannelCDFs gives them,
// each row counted while it is still in cache. With an over, each row, once counted, then has
// the over's row laid over it (QVCompositeOver) and is scanned for its range, still in cache.
// Null when memory runs out.
float* ApplyTableAndMeasure(const PLImage& source, PLImage& destination, const ApplyArgs& a,
                            float threshold, float min, float max, OverStep* over = nullptr) {
  const int32_t bins = a.bins;
  const int32_t rows = plpix::RowCount(destination.height);
  float* result = TryAllocTable(bins);
  if (!result) return nullptr;
  Table owner(result);
  Counts counts;
  if (!counts.Init(rows, bins, threshold, min, max)) return nullptr;
  if (rows > 0 && !plpix::Empty(destination)) {
    const int64_t n1 = static_cast<int64_t>(bins) + 1;
    const float fbins = static_cast<float>(bins), inverse = 1.0f / fbins;
    const float* t0 = a.table;
    const float* t1 = t0 + n1;
    const float* t2 = t1 + n1;
    const int64_t w = destination.width;
#if PL_HAVE_SSE2
    QVMemBlock pairBlock(QVMemCheckedSize(static_cast<uint64_t>(6 * n1), sizeof(float)));
    float* pairs = pairBlock.as<float>();
    FillPairs(pairs, a.table, bins);
#endif
#if PL_HISTOGRAM_AVX2
    const bool wide = HistogramRowsAVX2();
#endif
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
        const float* s = FloatRow(source, y);
        float* d = FloatRow(destination, y);
#if PL_HISTOGRAM_AVX2
        if (wide) {
          ApplyRowRGBAAVX2<true>(s, d, w, t0, t1, t2, pairs, bins, fbins, inverse, a.offset,
                                 a.scale, a.range, &counts, t);
        } else
#endif
        {
#if PL_HAVE_SSE2
          ApplyRowRGBA(s, d, w, t0, t1, t2, pairs, bins, fbins, inverse, a.offset, a.scale,
                       a.range);
#else
          for (int64_t x = 0; x < w; ++x)
            ApplyPixel<4>(s + 4 * x, d + 4 * x, t0, t1, t2, bins, fbins, inverse, a.offset,
                          a.scale, a.range);
#endif
          counts.CountRow(t, d, w);
        }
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

} // namespace

// ---- tables ------------------------------------------------------------------------------------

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
    ParallelForRows(counts.threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) counts.CountRow(t, FloatRow(im, y), w);
    });
  }
  counts.Cumulate(result);
  return owner.release();
}

float* BuildHistogramMatchLUT(const float* source, const float* reference, int32_t bins) {
  if (!source || !reference) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  float* table = TryAllocTable(bins);
  if (!table) return nullptr;
  for (int k = 0; k < 3; ++k) {
    const float* s = source + k * n1;
    const float* r = reference + k * n1;
    float* out = table + k * n1;
    if (!(s[bins] > 0.0f) || !(r[bins] > 0.0f)) {
      // No counted pixel on one side: nothing to match, the channel maps onto itself.
      for (int64_t j = 0; j < n1; ++j) out[j] = static_cast<float>(j);
      continue;
    }
    int32_t j = 0;
    for (int64_t i = 0; i < n1; ++i) {
      const float f = s[i];
      while (j < bins && !(static_cast<double>(std::fabs(r[j] - f)) < 1e-5 || r[j] > f)) ++j;
      out[i] = static_cast<float>(j);
    }
  }
  return table;
}

float HistogramLUTDeviation(const float* table, int32_t bins) {
  if (!table) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  float sum = 0.0f;
  for (int k = 0; k < 3; ++k)
    for (int64_t j = 0; j < n1; ++j) sum += std::fabs(table[k * n1 + j] - static_cast<float>(j));
  return sum / static_cast<float>(3 * n1);
}

float* IdentityHistogramLUT(int32_t bins) {
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  float* table = TryAllocTable(bins);
  if (!table) PLThrow(kPLErrMemory);
  for (int k = 0; k < 3; ++k)
    for (int64_t j = 0; j < n1; ++j) table[k * n1 + j] = static_cast<float>(j);
  return table;
}

void ComposeHistogramLUT(float* accumulated, const float* added, int32_t bins) {
  if (!accumulated || !added) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  const float fbins = static_cast<float>(bins);
  for (int k = 0; k < 3; ++k) {
    float* a = accumulated + k * n1;
    const float* t = added + k * n1;
    for (int64_t j = 0; j < n1; ++j) {
      const float e = a[j];
      const int32_t index = e > 0.0f ? (e < fbins ? static_cast<int32_t>(e) : bins) : 0;
      a[j] = t[index];
    }
  }
}

void InterpolateHistogramLUT(const float* table, int32_t bins, float* r, float* g, float* b) {
  if (!table || !r || !g || !b) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  const float fbins = static_cast<float>(bins), inverse = 1.0f / fbins;
  *r = Interpolate(table, bins, fbins, inverse, *r);
  *g = Interpolate(table + n1, bins, fbins, inverse, *g);
  *b = Interpolate(table + 2 * n1, bins, fbins, inverse, *b);
}

namespace {

// The part of the grid a channel's table measured: between the runs of the levels it holds at its
// ends, where one side had nothing.
void MeasuredPart(const float* t, int64_t n1, int64_t& first, int64_t& last) {
  first = 0;
  while (first + 1 < n1 && t[first + 1] == t[0]) ++first;
  last = n1 - 1;
  while (last > 0 && t[last - 1] == t[n1 - 1]) --last;
}

// Whether the reflected mapping 2 j - t[j] cannot stand for the move over the measured part: it
// falls back, or takes an input from the level the part starts at (the Source's lowest) below the
// part's start, by more than a sixteenth of the part's length; or the table rises at least twice
// as fast as the grid, so that its reflection rises no more (a Source twice its Reference or
// more). Histograms with sparse bins give the small local fallbacks the reflection has always had.
bool ReflectionFoldsBack(const float* t, int64_t first, int64_t last) {
  if (last <= first + 1) return false;
  const double lowest = static_cast<double>(t[first + 1]);
  double highest = -std::numeric_limits<double>::infinity(), fallback = 0.0, below = 0.0;
  for (int64_t j = first + 1; j <= last; ++j) {
    const double reflected = 2.0 * static_cast<double>(j) - static_cast<double>(t[j]);
    highest = reflected > highest ? reflected : highest;
    fallback = highest - reflected > fallback ? highest - reflected : fallback;
    if (static_cast<double>(j) >= lowest && static_cast<double>(first) - reflected > below)
      below = static_cast<double>(first) - reflected;
  }
  const double rise = static_cast<double>(t[last]) - lowest;
  return 16.0 * std::max(fallback, below) > static_cast<double>(last - first) ||
         rise >= 2.0 * static_cast<double>(last - first - 1);
}

// Beyond the measured part a held level reflects to 2 j - level: at the top the Source's own
// extreme stays where it is, and at the bottom, where the held level is the grid's end, the
// mapping jumps back. The move the table measured at each end of the part goes on instead, so
// that every input outside it is mapped in order.
void ContinueEnds(float* t, int64_t n1, int64_t first, int64_t last) {
  if (last <= first + 1) return;
  if (first > 0) {
    const double start = static_cast<double>(t[first + 1]);
    for (int64_t j = 0; j <= first; ++j)
      t[j] = static_cast<float>(start - static_cast<double>(first + 1 - j));
  }
  const double end = static_cast<double>(t[last]);
  for (int64_t j = last + 1; j < n1; ++j)
    t[j] = static_cast<float>(end + static_cast<double>(j - last));
}

// One channel's entries replaced by 2 j - inverse(j) (see UnfoldReflectedHistogramLUT).
void UnfoldChannel(float* t, int32_t bins) {
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  // The table as a non-decreasing piecewise linear function of the position.
  std::vector<double> m(static_cast<size_t>(n1));
  double highest = -std::numeric_limits<double>::infinity();
  for (int64_t j = 0; j < n1; ++j) {
    const double e = static_cast<double>(t[j]);
    highest = e > highest ? e : highest;
    m[static_cast<size_t>(j)] = highest;
  }
  const double first = m.front(), last = m.back(), fbins = static_cast<double>(bins);
  // Beyond its ends the inverse goes on at the table's own scale over the part it measured
  // (where it leaves its end levels), so that it stays continuous and in order.
  int64_t low = 0;
  while (low + 1 < n1 && m[static_cast<size_t>(low + 1)] == first) ++low;
  int64_t high = n1 - 1;
  while (high > 0 && m[static_cast<size_t>(high - 1)] == last) --high;
  const double slope = last > first && high > low ? static_cast<double>(high - low) / (last - first)
                                                  : 1.0;
  std::vector<double> inverse(static_cast<size_t>(n1));
  int64_t lowerIndex = 0; // first entry at or above the level
  int64_t upperIndex = 0; // last entry at or below the level
  for (int64_t j = 0; j < n1; ++j) {
    const double y = static_cast<double>(j);
    double x;
    if (y < first) {
      x = static_cast<double>(low) - (first - y) * slope;
    } else if (y > last) {
      x = static_cast<double>(high) + (y - last) * slope;
    } else {
      while (m[static_cast<size_t>(lowerIndex)] < y) ++lowerIndex;
      while (upperIndex + 1 < n1 && m[static_cast<size_t>(upperIndex + 1)] <= y) ++upperIndex;
      const size_t lo = static_cast<size_t>(lowerIndex), up = static_cast<size_t>(upperIndex);
      const double lower =
          lo == 0 ? 0.0 : static_cast<double>(lo - 1) + (y - m[lo - 1]) / (m[lo] - m[lo - 1]);
      const double upper = up + 1 == static_cast<size_t>(n1)
                               ? fbins
                               : static_cast<double>(up) + (y - m[up]) / (m[up + 1] - m[up]);
      // A level held up to an end of the grid holds there only because nothing was measured
      // beyond: it inverts to the measured side of its run.
      x = upper >= fbins && lower > 0.0 ? lower
          : lower <= 0.0 && upper < fbins ? upper
                                          : 0.5 * (lower + upper);
    }
    inverse[static_cast<size_t>(j)] = x;
  }
  for (int64_t j = 0; j < n1; ++j)
    t[j] = static_cast<float>(2.0 * static_cast<double>(j) - inverse[static_cast<size_t>(j)]);
}

} // namespace

void UnfoldReflectedHistogramLUT(float* table, int32_t bins) {
  if (!table) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  for (int k = 0; k < 3; ++k) {
    float* t = table + k * n1;
    int64_t first = 0, last = 0;
    MeasuredPart(t, n1, first, last);
    if (ReflectionFoldsBack(t, first, last))
      UnfoldChannel(t, bins);
    else
      ContinueEnds(t, n1, first, last);
  }
}

namespace {

// The running pairwise average of one bin over a run of pixels: the value the run leaves when it
// starts from its own first pixel, and the values it leaves when it starts from the lowest (0)
// and highest (bins) value an earlier run can hand it. Each step, e -> (d + e) / 2 rounded, never
// lowers a larger start below a smaller one's result, so where low and high end equal, every start
// ends there: the run's result no longer depends on what came before.
struct BinRun {
  float own, low, high;
  uint32_t hits;
};

// A run's first hits of each bin, in order, so that a bin whose result still depends on what came
// before can be replayed without reading the images again.
struct Hit {
  int32_t bin;
  float d;
};
constexpr uint32_t kLoggedHits = 64;

// Runs of rows are worth splitting only when their tables are small beside the pixels they serve.
bool SplitPairsIntoRuns(int64_t n1, int32_t rows, int64_t width) {
  return n1 <= (int64_t{1} << 16) && rows >= 64 && width * rows >= 64 * n1;
}

// The runs' tables joined in order, each channel on a worker of its own: a bin that the run ends
// at one value from the lowest and the highest start takes that value, one it does not is replayed
// from the run's logged hits, or walked again over the run's rows when it had more hits than the
// log holds. Bins no run hit keep what they had.
template <class Ordered>
void JoinRuns(float* t, int64_t n1, int32_t runs, int32_t rows, const BinRun* runTables,
              uint64_t perRun, const std::vector<std::vector<Hit>>& logs, int32_t threads,
              Ordered&& ordered) {
  ParallelForRows(threads, 3, [&](int32_t, bool, int32_t first, int32_t last) {
    std::vector<uint8_t> flags(static_cast<size_t>(n1));
    for (int32_t k = first; k <= last; ++k) {
      float* entries = t + k * n1;
      for (int32_t r = 0; r < runs; ++r) {
        const BinRun* b = runTables + perRun * static_cast<uint64_t>(r) + k * n1;
        bool open = false, logged = true;
        for (int64_t j = 0; j < n1; ++j) {
          flags[static_cast<size_t>(j)] = 0;
          if (b[j].hits == 0) continue;
          if (entries[j] == -1.0f) {
            entries[j] = b[j].own;
          } else if (b[j].low == b[j].high) {
            entries[j] = b[j].low;
          } else {
            flags[static_cast<size_t>(j)] = 1;
            open = true;
            logged = logged && b[j].hits <= kLoggedHits;
          }
        }
        if (!open) continue;
        if (logged) {
          for (const Hit& h : logs[static_cast<size_t>(3 * r + k)]) {
            if (!flags[static_cast<size_t>(h.bin)]) continue;
            const float e = entries[h.bin];
            entries[h.bin] = e == -1.0f ? h.d : (h.d + e) / 2.0f;
          }
        } else {
          int32_t firstRow = 0, lastRow = 0;
          SplitRows(runs, r, rows, &firstRow, &lastRow);
          ordered(k, firstRow, lastRow, entries, flags.data());
        }
      }
    }
  });
}

} // namespace

float* HistogramLUTFromPixelPairs(PLImage* unmatched, PLImage* matched, float scale, float offset,
                                  const float* fallback, int32_t bins) {
  PLImage& u = ReadableRGBA(unmatched);
  PLImage& m = ReadableRGBA(matched);
  if (!fallback || u.width != m.width || u.height != m.height) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  Table table = UnsetPairTable(bins);
  float* t = table.get();

  const float fbins = static_cast<float>(bins);
  const PairBin bin{fbins, bins, scale, offset};
  const int32_t rows = plpix::RowCount(u.height);
  const int64_t w = u.width;
  // One channel's running averages over rows first..last, in pixel order, for the bins flagged
  // (all when flags is null).
  auto ordered = [&](int32_t k, int32_t first, int32_t last, float* entries, const uint8_t* flags) {
    for (int32_t y = first; y <= last; ++y) {
      const float* pu = FloatRow(u, y) + k;
      const float* pm = FloatRow(m, y) + k;
      for (int64_t x = 0; x < w; ++x, pu += 4, pm += 4) {
        const int32_t s = bin(*pu);
        if (flags && !flags[s]) continue;
        const float d = static_cast<float>(bin(*pm));
        const float e = entries[s];
        entries[s] = e == -1.0f ? d : (d + e) / 2.0f;
      }
    }
  };

  const int32_t runs = rows > 0 ? ThreadCountForRows(rows) : 1;
  if (runs < 2 || !SplitPairsIntoRuns(n1, rows, w)) {
    // Each channel's running averages depend on the pixel order, so each channel is one ordered
    // pass; the three channels run side by side, or, on one processor, in one pass together.
    if (rows > 0 && ThreadCountForItems(3) == 1) {
      for (int32_t y = 0; y < rows; ++y) {
        const float* pu = FloatRow(u, y);
        const float* pm = FloatRow(m, y);
        for (int64_t x = 0; x < w; ++x, pu += 4, pm += 4)
          for (int32_t k = 0; k < 3; ++k) {
            float* entries = t + k * n1;
            const int32_t s = bin(pu[k]);
            const float d = static_cast<float>(bin(pm[k]));
            const float e = entries[s];
            entries[s] = e == -1.0f ? d : (d + e) / 2.0f;
          }
      }
    } else {
      ParallelForRows(rows > 0 ? 3 : 1, 3, [&](int32_t, bool, int32_t first, int32_t last) {
        for (int32_t k = first; k <= last; ++k) ordered(k, 0, rows - 1, t + k * n1, nullptr);
      });
    }
  } else {
    // The rows in ordered runs, each measured on its own; the runs are then joined in order.
    const uint64_t perRun = static_cast<uint64_t>(3 * n1);
    QVMemBlock runBlock(QVMemCheckedSize(perRun * static_cast<uint64_t>(runs), sizeof(BinRun)));
    BinRun* runTables = runBlock.as<BinRun>();
    std::vector<std::vector<Hit>> logs(static_cast<size_t>(3 * runs));
    std::atomic<bool> outOfMemory{false};
    ParallelForRows(runs, rows, [&](int32_t r, bool, int32_t first, int32_t last) {
      try {
      BinRun* base = runTables + perRun * static_cast<uint64_t>(r);
      for (int64_t i = 0; i < 3 * n1; ++i) base[i] = BinRun{-1.0f, 0.0f, fbins, 0};
      for (int32_t k = 0; k < 3; ++k) {
        BinRun* b = base + k * n1;
        std::vector<Hit>& log = logs[static_cast<size_t>(3 * r + k)];
        for (int32_t y = first; y <= last; ++y) {
          const float* pu = FloatRow(u, y) + k;
          const float* pm = FloatRow(m, y) + k;
          for (int64_t x = 0; x < w; ++x, pu += 4, pm += 4) {
            const int32_t s = bin(*pu);
            const float d = static_cast<float>(bin(*pm));
            BinRun& e = b[s];
            e.own = e.own == -1.0f ? d : (d + e.own) / 2.0f;
            e.low = (d + e.low) / 2.0f;
            e.high = (d + e.high) / 2.0f;
            if (e.hits < kLoggedHits) log.push_back(Hit{s, d});
            ++e.hits;
          }
        }
      }
      } catch (const std::bad_alloc&) {
        outOfMemory.store(true, std::memory_order_relaxed);
      }
    });
    if (outOfMemory.load(std::memory_order_relaxed)) PLThrow(kPLErrMemory);
    JoinRuns(t, n1, runs, rows, runTables, perRun, logs, 3, ordered);
  }
  for (int64_t i = 0; i < 3 * n1; ++i)
    if (t[i] == -1.0f) t[i] = fallback[i];
  return table.release();
}

// ---- matching ----------------------------------------------------------------------------------

namespace {

// The next round's table from the new measure; true once its deviation has settled, when no
// further round is made.
bool NextTableSettles(Table& t, const float* s, const float* r, int32_t bins, float& deviation) {
  t.reset();
  t = Need(BuildHistogramMatchLUT(s, r, bins));
  const float next = HistogramLUTDeviation(t.get(), bins);
  if (std::fabs(next - deviation) <= 1.0f) return true;
  deviation = next;
  return false;
}

// PLHistogramMatch; with fromSource, an output of the source's size need not hold the source's
// pixels: the first table is applied from the source into it. sourceCDFs, when given, stands for
// the source's measure.
// With an over (fromSource only), the second round lays it over the rows it writes and takes
// their range, as if that round were the last; where the round turns out not to be, the output
// is made again what the round would have left (the source through its two tables) before the
// next one, and the over is left to the caller (over->laid false).
int32_t Match(PLImage* source, PLImage* reference, PLImage* output, float threshold, float min,
              float max, int32_t bins, bool fromSource, const float* sourceCDFs = nullptr,
              OverStep* over = nullptr) {
  if (max - min <= 0.0f) return 0;
  if (!source || source->pixelType != kPLPixelFloat) return kPLErrInvalid;
  try {
    CheckRange(min, max);
    CheckBins(bins);
    PLImage& src = ReadableRGBA(source);
    ReadableRGBA(reference);
    PLImage& out = WritableRGBA(output);

    Table r = Need(PLChannelCDFs(reference, bins, threshold, min, max));
    Table s = sourceCDFs ? Need(TryAllocTable(bins))
                         : Need(PLChannelCDFs(source, bins, threshold, min, max));
    if (sourceCDFs)
      std::memcpy(s.get(), sourceCDFs, HistogramTableLength(bins) * sizeof(float));
    Table t = Need(BuildHistogramMatchLUT(s.get(), r.get(), bins));
    float deviation = HistogramLUTDeviation(t.get(), bins);

    // An output of another size is transformed alongside a working copy of the source, which
    // is measured instead. The copy and its first transform are one pass.
    Working work;
    if (out.width != src.width || out.height != src.height) work = WorkingImage(src);

    const float range = max - min;
    ApplyArgs a{nullptr, bins, -min, 1.0f / range, range};
    Table firstTable, secondTable;
    for (int round = 1; round <= 6; ++round) {
      a.table = t.get();
      if (round == 6) {
        // A further measure would not be used, nor would the working copy.
        ApplyTable(out, a);
        break;
      }
      s.reset();
      const bool lay = over && fromSource && !work && round == 2;
      if (work) {
        ApplyTable(out, a);
        s = Need(ApplyTableAndMeasure(round == 1 ? src : *work, *work, a, threshold, min, max));
      } else {
        s = Need(ApplyTableAndMeasure(fromSource && round == 1 ? src : out, out, a, threshold, min,
                                      max, lay ? over : nullptr));
      }
      // The first two tables, kept while the second round's over may have to be taken back.
      if (over && round <= 2) (round == 1 ? firstTable : secondTable) = std::move(t);
      if (NextTableSettles(t, s.get(), r.get(), bins, deviation)) break;
      if (lay) {
        over->laid = false;
        a.table = firstTable.get();
        ApplyTable(src, out, a);
        a.table = secondTable.get();
        ApplyTable(out, a);
      }
    }
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

} // namespace

int32_t PLHistogramMatch(PLImage* source, PLImage* reference, PLImage* output, float threshold,
                         float min, float max, int32_t bins) {
  return Match(source, reference, output, threshold, min, max, bins, false);
}

int32_t PLHistogramMatchInto(PLImage* source, PLImage* reference, PLImage* output,
                             float threshold, float min, float max, int32_t bins,
                             const float* sourceCDFs) {
  // The first round reads the source itself only where nothing before it can fail: a float RGBA
  // source and an output of its layout, another image, and a usable range and bin count.
  const bool direct = source && output && source != output && source->pixelType == kPLPixelFloat &&
                      source->channels == 4 && PLSameLayout(*source, *output) &&
                      max - min > 0.0f && std::isfinite(min) && std::isfinite(max) &&
                      std::isfinite(max - min) && bins >= 1 && bins <= kHistogramMaxBins &&
                      source->pixels && output->pixels && !source->MissingPixels() &&
                      !output->MissingPixels() && !PLImagesShareMemory(source, output);
  if (!direct) {
    if (const int32_t code = QVCopy(output, source)) return code;
    return Match(source, reference, output, threshold, min, max, bins, false, sourceCDFs);
  }
  const int32_t code = Match(source, reference, output, threshold, min, max, bins, true, sourceCDFs);
  // A failure before the first round leaves the output as the copy would have.
  if (code != 0) QVCopy(output, source);
  return code;
}

int32_t PLHistogramMatchIntoOver(PLImage* source, PLImage* reference, PLImage* output,
                                 float threshold, float min, float max, int32_t bins,
                                 const float* sourceCDFs, PLImage* over, bool* laid, float* low,
                                 float* high) {
  if (laid) *laid = false;
  auto usable = [](const PLImage* i) {
    return i && i->pixelType == kPLPixelFloat && i->channels == 4 && i->pixels &&
           !i->MissingPixels() && !i->CPUAccessStale() && !i->clBuffer && !i->clImage;
  };
  // The over is laid in the second round's pass where the match takes its first table straight
  // from the source (PLHistogramMatchInto's one-pass form) and the over would run on the CPU.
  const bool direct = usable(source) && usable(output) && usable(over) && source != output &&
                      over != output && PLSameLayout(*source, *output) &&
                      over->width == output->width && over->height == output->height &&
                      output->height <= INT32_MAX && max - min > 0.0f && std::isfinite(min) &&
                      std::isfinite(max) && std::isfinite(max - min) && bins >= 1 &&
                      bins <= kHistogramMaxBins && !PLImagesShareMemory(source, output) &&
                      !PLImagesShareMemory(over, output) &&
                      OCLDispatch(gOpenCLModeCompositePreMult) == OCLPath::CPU && laid && low &&
                      high;
  if (!direct) return PLHistogramMatchInto(source, reference, output, threshold, min, max, bins,
                                           sourceCDFs);
  plpix::Prepare(*over, true);
  OverStep step{over, false, 1e6f, -1e6f};
  const int32_t code =
      Match(source, reference, output, threshold, min, max, bins, true, sourceCDFs, &step);
  // A failure before the first round leaves the output as the copy would have.
  if (code != 0) {
    QVCopy(output, source);
    return code;
  }
  *laid = step.laid;
  *low = step.low;
  *high = step.high;
  return 0;
}

float* PLHistogramMatchIterative(PLImage* source, PLImage* reference, float threshold, float min,
                                 float max, int32_t bins) {
  try {
    CheckRange(min, max);
    if (!(max > min)) PLThrow(kPLErrInvalid);
    CheckBins(bins);
    PLImage& src = ReadableRGBA(source);
    ReadableRGBA(reference);
    // The working copy of the source is made by the first transform itself.
    Working work = WorkingImage(src);

    Table r = Need(PLChannelCDFs(reference, bins, threshold, min, max));
    Table s = Need(PLChannelCDFs(source, bins, threshold, min, max));
    Table t = Need(BuildHistogramMatchLUT(s.get(), r.get(), bins));
    float deviation = HistogramLUTDeviation(t.get(), bins);
    Table accumulated(IdentityHistogramLUT(bins));

    const float range = max - min;
    ApplyArgs a{nullptr, bins, -min, 1.0f / range, range};
    for (int round = 1; round <= 6; ++round) {
      a.table = t.get();
      if (round == 6) {
        ApplyTable(*work, *work, a);
        ComposeHistogramLUT(accumulated.get(), t.get(), bins);
        break;
      }
      s.reset();
      s = Need(ApplyTableAndMeasure(round == 1 ? src : *work, *work, a, threshold, min, max));
      ComposeHistogramLUT(accumulated.get(), t.get(), bins);
      if (NextTableSettles(t, s.get(), r.get(), bins, deviation)) break;
    }
    return HistogramLUTFromPixelPairs(source, work.get(), 1.0f / range, -min, accumulated.get(), bins);
  } catch (PLErr) {
    return nullptr;
  }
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
                                       int64_t tableLength, float offset, float scale,
                                       float range, int32_t bins) {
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
    if (const int32_t code = QVCopy(output, source)) return code;
    if (const int32_t code =
            QVApplyBRT(output, table, tableLength, offset, scale, range, bins))
      return code;
    return QVBlend(output, source, -1.0f);
  }
  try {
    PLImage& src = *source;
    PLImage& out = *output;
    src.MoveToCPU(true);
    plpix::Prepare(out, false);
    if (plpix::Empty(out)) return 0;
    const int64_t n1 = static_cast<int64_t>(bins) + 1;
    const float fbins = static_cast<float>(bins), inverse = 1.0f / fbins;
    const float* t0 = table;
    const float* t1 = t0 + n1;
    const float* t2 = t1 + n1;
    const int64_t w = out.width;
#if PL_HAVE_SSE2
    QVMemBlock pairBlock(QVMemCheckedSize(static_cast<uint64_t>(6 * n1), sizeof(float)));
    float* pairs = pairBlock.as<float>();
    FillPairs(pairs, table, bins);
#endif
#if PL_HISTOGRAM_AVX2
    const bool wide = HistogramRowsAVX2();
#endif
    plpix::ForRowBands(out.height, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
        const float* s = FloatRow(src, y);
        float* d = FloatRow(out, y);
#if PL_HISTOGRAM_AVX2
        if (wide)
          ApplyRowRGBAAVX2<false>(s, d, w, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale,
                                  range, nullptr, 0);
        else
#endif
#if PL_HAVE_SSE2
        ApplyRowRGBA(s, d, w, t0, t1, t2, pairs, bins, fbins, inverse, offset, scale, range);
#else
        for (int64_t x = 0; x < w; ++x)
          ApplyPixel<4>(s + 4 * x, d + 4 * x, t0, t1, t2, bins, fbins, inverse, offset, scale,
                        range);
#endif
        // d = (d - s) x -1 + s, d holding the source through the table.
        PLBlendFloatRowRGBA(d, s, w, -1.0f);
      }
    });
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

// ---- frames given by their levels --------------------------------------------------------------

bool PLCountOpaqueLevels(const PLImage& image, uint64_t* counts) {
  if (!counts || image.channels != 4 ||
      (image.pixelType != kPLPixel8 && image.pixelType != kPLPixel16))
    PLThrow(kPLErrInvalid);
  plpix::NeedPixels(image);
  const bool bytes = image.pixelType == kPLPixel8;
  const int64_t levels = bytes ? 256 : 65536;
  // 8-bit pixels go round four copies of the tables, so that runs of one level (smooth frames
  // are full of them) do not wait on their own increments; 16-bit tables are too large for that.
  const int64_t copies = bytes ? 4 : 1;
  const uint64_t perCopy = static_cast<uint64_t>(3 * levels);
  const uint64_t perThread = perCopy * static_cast<uint64_t>(copies);
  const int32_t rows = plpix::RowCount(image.height);
  const int32_t threads = rows > 0 ? ThreadCountForRows(rows) : 1;
  if (rows < 1) {
    std::fill(counts, counts + perCopy, uint64_t{0});
    return true;
  }
  // Each worker clears its own tables (fresh pages: their first touch is spread over the pool
  // too).
  QVWorkingBlock block(
      QVMemCheckedSize(perThread * static_cast<uint64_t>(threads), sizeof(uint32_t)));
  uint32_t* cells = block.as<uint32_t>();
  std::atomic<bool> notFull{false};
  const int64_t w = image.width;
  auto count = [&](auto zero, int32_t t, int32_t first, int32_t last) {
    using T = decltype(zero);
    constexpr T full = static_cast<T>(~T(0));
    uint32_t* base = cells + perThread * static_cast<uint64_t>(t);
    std::memset(base, 0, perThread * sizeof(uint32_t));
    for (int32_t y = first; y <= last; ++y) {
      if (notFull.load(std::memory_order_relaxed)) return;
      const T* p = plpix::RowOf<T>(image, y);
      T alpha = full;
      int64_t x = 0;
      if constexpr (sizeof(T) == 1) {
        for (; x + 4 <= w; x += 4, p += 16) {
          for (int64_t c = 0; c < 4; ++c) {
            uint32_t* r = base + static_cast<uint64_t>(c) * perCopy;
            ++r[p[4 * c]];
            ++r[256 + p[4 * c + 1]];
            ++r[512 + p[4 * c + 2]];
            alpha &= p[4 * c + 3];
          }
        }
      }
      for (; x < w; ++x, p += 4) {
        ++base[p[0]];
        ++base[levels + p[1]];
        ++base[2 * levels + p[2]];
        alpha &= p[3];
      }
      if (alpha != full) {
        notFull.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  ParallelForRows(threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
    if (bytes)
      count(uint8_t(0), t, first, last);
    else
      count(uint16_t(0), t, first, last);
  });
  if (notFull.load(std::memory_order_relaxed)) return false;
  // The tables added up by blocks of 256 levels, on the pool too where there are many: one
  // thread adding eight workers' 16-bit tables was a long serial stretch of every frame.
  const uint64_t tables = static_cast<uint64_t>(threads) * static_cast<uint64_t>(copies);
  const int32_t blocks = static_cast<int32_t>(perCopy / 256);
  ParallelForRows(bytes ? 1 : ThreadCountForItems(blocks), blocks,
                  [&](int32_t, bool, int32_t first, int32_t last) {
                    const uint64_t begin = static_cast<uint64_t>(first) * 256;
                    const uint64_t end = static_cast<uint64_t>(last + 1) * 256;
                    std::fill(counts + begin, counts + end, uint64_t{0});
                    for (uint64_t copy = 0; copy < tables; ++copy) {
                      const uint32_t* table = cells + perCopy * copy;
                      for (uint64_t i = begin; i < end; ++i) counts[i] += table[i];
                    }
                  });
  return true;
}

void PLCountLevelsByAlpha(const PLImage& image, float threshold, uint64_t* counts,
                          uint32_t alphaOfClass[kPLAlphaClasses]) {
  if (!counts || !alphaOfClass || image.channels != 4 ||
      (image.pixelType != kPLPixel8 && image.pixelType != kPLPixel16))
    PLThrow(kPLErrInvalid);
  plpix::NeedPixels(image);
  const bool bytes = image.pixelType == kPLPixel8;
  const int64_t levels = bytes ? 256 : 65536;
  const int64_t n = kPLAlphaClasses * levels;
  // The class of each alpha level, from the very conversion of the frame's float copy.
  std::vector<uint8_t> classOf(static_cast<size_t>(levels));
  {
    PLImage ramp(256, levels / 256, 4, image.pixelType, 0);
    ramp.ThrowIfFailed();
    ramp.maxValue = image.maxValue;
    for (int64_t i = 0; i < levels; ++i) {
      void* p = ramp.RawPixelAddress(i % 256, i / 256);
      if (bytes)
        static_cast<uint8_t*>(p)[3] = static_cast<uint8_t>(i);
      else
        static_cast<uint16_t*>(p)[3] = static_cast<uint16_t>(i);
    }
    PLImage converted(ramp.width, ramp.height, 4, kPLPixelFloat, 0);
    converted.ThrowIfFailed();
    if (const int32_t code = QVCopy(&converted, &ramp)) PLThrow(code);
    for (int32_t c = 0; c < kPLAlphaClasses; ++c) alphaOfClass[c] = 0;
    bool seen[kPLAlphaClasses] = {false, false, false};
    for (int64_t i = 0; i < levels; ++i) {
      const float a = FloatRow(converted, i / 256)[4 * (i % 256) + 3];
      // The range's test (alpha not 0) and the counting test (threshold <= alpha).
      const int32_t c = !(a != 0.0f) ? 0 : (threshold <= a ? 2 : 1);
      classOf[static_cast<size_t>(i)] = static_cast<uint8_t>(c);
      if (!seen[c]) alphaOfClass[c] = static_cast<uint32_t>(i);
      seen[c] = true;
    }
  }
  std::fill(counts, counts + 3 * n, uint64_t(0));
  // An opaque frame, the common one, is counted by the faster opaque count.
  if (classOf[static_cast<size_t>(levels - 1)] == 2) {
    std::vector<uint64_t> opaque(static_cast<size_t>(3 * levels));
    if (PLCountOpaqueLevels(image, opaque.data())) {
      for (int64_t k = 0; k < 3; ++k)
        std::memcpy(counts + k * n + 2 * levels, opaque.data() + k * levels,
                    static_cast<size_t>(levels) * sizeof(uint64_t));
      return;
    }
  }
  const uint64_t perThread = static_cast<uint64_t>(3 * n);
  const int32_t rows = plpix::RowCount(image.height);
  const int32_t threads = rows > 0 ? ThreadCountForRows(rows) : 1;
  QVWorkingBlock block(
      QVMemCheckedSize(perThread * static_cast<uint64_t>(threads), sizeof(uint32_t)));
  uint32_t* cells = block.as<uint32_t>();
  // Every chunk clears its own table; only a frame without rows leaves the one table unwritten.
  if (rows <= 0) std::memset(cells, 0, perThread * sizeof(uint32_t));
  const int64_t w = image.width;
  const uint8_t* classes = classOf.data();
  auto count = [&](auto zero, int32_t t, int32_t first, int32_t last) {
    using T = decltype(zero);
    uint32_t* base = cells + perThread * static_cast<uint64_t>(t);
    std::memset(base, 0, perThread * sizeof(uint32_t));
    for (int32_t y = first; y <= last; ++y) {
      const T* p = plpix::RowOf<T>(image, y);
      for (int64_t x = 0; x < w; ++x, p += 4) {
        uint32_t* b = base + static_cast<int64_t>(classes[p[3]]) * levels;
        ++b[p[0]];
        ++b[n + p[1]];
        ++b[2 * n + p[2]];
      }
    }
  };
  if (rows > 0) {
    ParallelForRows(threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
      if (bytes)
        count(uint8_t(0), t, first, last);
      else
        count(uint16_t(0), t, first, last);
    });
  }
  // The tables added up in blocks of 256 cells on the pool: a serial sum of eight 16-bit workers'
  // tables was a stretch of every frame with alpha that the workers waited on.
  const int32_t blocks = static_cast<int32_t>(perThread / 256);
  ParallelForRows(bytes ? 1 : ThreadCountForItems(blocks), blocks,
                  [&](int32_t, bool, int32_t first, int32_t last) {
                    const uint64_t begin = static_cast<uint64_t>(first) * 256;
                    const uint64_t end = static_cast<uint64_t>(last + 1) * 256;
                    for (uint64_t i = begin; i < end; ++i) {
                      uint64_t total = 0;
                      for (int32_t t = 0; t < threads; ++t)
                        total += cells[perThread * static_cast<uint64_t>(t) + i];
                      counts[i] = total;
                    }
                  });
}

namespace {

// Ramp pixel i, along the rows.
const float* RampPixel(const PLImage& ramp, int64_t i) {
  return FloatRow(ramp, i / ramp.width) + 4 * (i % ramp.width);
}

int64_t RampPixels(const PLImage& ramp) { return ramp.width * ramp.height; }

const PLImage& RampOf(const PLLevelImage& image) {
  if (!image.ramp || !image.counts) PLThrow(kPLErrInvalid);
  return ReadableRGBA(image.ramp);
}

// PLChannelCDFs of the frame a ramp of the given counts stands for: each bin's count is the sum
// of its levels' counts, the integer the frame's pixels give, cumulated as Counts does.
float* LevelCDFs(const PLImage& ramp, const uint64_t* counts, int32_t bins, float threshold,
                 float min, float max) {
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  float* result = TryAllocTable(bins);
  if (!result) return nullptr;
  Table owner(result);
  const float fbins = static_cast<float>(bins), limit = static_cast<float>(n1);
  const float inverse = 1.0f / (max - min);
  const int64_t n = RampPixels(ramp);
  // The bins' totals by blocks of 256 levels, on the pool for 16-bit ramps (a match takes these
  // tables up to seven times, each a serial pass over 3 x 65536 levels): integer sums, so the
  // split leaves them as they are.
  const int32_t blocks = static_cast<int32_t>((n + 255) / 256);
  const int32_t parts = blocks > 1 ? ThreadCountForItems(blocks) : 1;
  const size_t perPart = static_cast<size_t>(3 * n1);
  std::vector<uint64_t> totals(static_cast<size_t>(parts) * perPart, 0);
  ParallelForRows(parts, blocks, [&](int32_t part, bool, int32_t first, int32_t last) {
    uint64_t* partTotals = &totals[static_cast<size_t>(part) * perPart];
    const int64_t end = std::min(n, static_cast<int64_t>(last + 1) * 256);
    for (int64_t i = static_cast<int64_t>(first) * 256; i < end; ++i) {
      const float* p = RampPixel(ramp, i);
      if (!(threshold <= p[3])) continue;
      for (int k = 0; k < 3; ++k) {
        const uint64_t c = counts[k * n + i];
        if (c == 0) continue;
        const float f = ((p[k] - min) * fbins) * inverse;
        if (f > -1.0f && f < limit)
          partTotals[static_cast<size_t>(k * n1 + static_cast<int32_t>(f))] += c;
      }
    }
  });
  for (int32_t part = 1; part < parts; ++part)
    for (size_t j = 0; j < perPart; ++j) totals[j] += totals[static_cast<size_t>(part) * perPart + j];
  for (int k = 0; k < 3; ++k) {
    float* out = result + k * n1;
    float running = 0.0f;
    for (int64_t j = 0; j < n1; ++j) {
      const uint64_t total = totals[static_cast<size_t>(k * n1 + j)];
      running = j == 0 ? static_cast<float>(total) : running + static_cast<float>(total);
      out[j] = running;
    }
    const float counted = out[n1 - 1];
    if (counted > 0.0f) {
      for (int64_t j = 0; j < n1; ++j) out[j] = out[j] / counted;
    }
  }
  return owner.release();
}

// The running pairwise averages of the frame's pixels in their order, each pixel's source and
// matched bins looked up by its level (sourceBins: per channel, per level, the bin of a level
// whose bin the levels left open, -1 for one they decided; matchedBins: per channel, per level).
// Most levels lie in bins the levels decided: a bit a level (8 KB for 16-bit levels, in the
// nearest cache) says which to look up, where the walk waited on the 256 KB table of bins at
// every pixel. Neighbouring pixels mostly hit one bin: its running value is held until another
// bin is hit, so that the chain of averages does not wait on its own store at every pixel.
//
// Where the rows are many beside the bins and several workers are there, the rows are cut into
// ordered runs measured side by side, all three channels in one read of each run, and joined in
// order as HistogramLUTFromPixelPairs joins its runs (JoinRuns). Otherwise each channel walks
// the frame on a worker of its own.
template <class T>
void OrderedLevelPairs(const PLImage& frame, const int32_t* sourceBins, const float* matchedBins,
                       int64_t levels, float* t, int64_t n1) {
  const int64_t w = frame.width;
  const int64_t words = (levels + 63) / 64;
  std::vector<uint64_t> walked(static_cast<size_t>(3 * words), 0);
  for (int64_t k = 0; k < 3; ++k) {
    uint64_t* bits = &walked[static_cast<size_t>(k * words)];
    for (int64_t l = 0; l < levels; ++l)
      if (sourceBins[k * levels + l] >= 0) bits[l >> 6] |= uint64_t{1} << (l & 63);
  }
  const int32_t rows = plpix::RowCount(frame.height);
  if (rows < 1) return;
  // One channel's running averages over rows first..last, in pixel order, for the bins flagged
  // (all the walked ones when flags is null).
  auto ordered = [&frame, &walked, sourceBins, matchedBins, levels, words, w](
                     int64_t k, int32_t first, int32_t last, float* entries,
                     const uint8_t* flags) {
    const int32_t* s = sourceBins + k * levels;
    const float* m = matchedBins + k * levels;
    const uint64_t* bits = walked.data() + k * words;
    int32_t held = -1;
    float e = 0.0f;
    for (int32_t y = first; y <= last; ++y) {
      const T* p = plpix::RowOf<T>(frame, y) + k;
      for (int64_t x = 0; x < w; ++x, p += 4) {
        const T level = *p;
        if (!((bits[level >> 6] >> (level & 63)) & 1)) continue; // a bin the levels decided
        const int32_t b = s[level];
        if (b != held) {
          if (flags && !flags[b]) continue;
          if (held >= 0) entries[held] = e;
          held = b;
          e = entries[b];
        }
        const float d = m[level];
        e = e == -1.0f ? d : (d + e) / 2.0f;
      }
    }
    if (held >= 0) entries[held] = e;
  };
  const int32_t runs = ThreadCountForRows(rows);
  if (runs < 2 || !SplitPairsIntoRuns(n1, rows, w)) {
    ParallelForRows(ThreadCountForItems(3), 3, [&](int32_t, bool, int32_t first, int32_t last) {
      for (int64_t k = first; k <= last; ++k) ordered(k, 0, rows - 1, t + k * n1, nullptr);
    });
    return;
  }
  const float fbins = static_cast<float>(n1 - 1);
  const uint64_t perRun = static_cast<uint64_t>(3 * n1);
  QVMemBlock runBlock(QVMemCheckedSize(perRun * static_cast<uint64_t>(runs), sizeof(BinRun)));
  BinRun* runTables = runBlock.as<BinRun>();
  std::vector<std::vector<Hit>> logs(static_cast<size_t>(3 * runs));
  std::atomic<bool> outOfMemory{false};
  // The three channels of a run in one read of its rows, each holding its own bin.
  struct Held {
    const int32_t* s;
    const float* m;
    const uint64_t* bits;
    BinRun* b;
    std::vector<Hit>* log;
    int32_t bin;
    BinRun e;
  };
  ParallelForRows(runs, rows, [&](int32_t r, bool, int32_t first, int32_t last) {
    try {
      BinRun* base = runTables + perRun * static_cast<uint64_t>(r);
      for (uint64_t i = 0; i < perRun; ++i) base[i] = BinRun{-1.0f, 0.0f, fbins, 0};
      auto held = [&](int64_t k) {
        return Held{sourceBins + k * levels, matchedBins + k * levels, walked.data() + k * words,
                    base + k * n1, &logs[static_cast<size_t>(3 * r + k)], -1,
                    BinRun{-1.0f, 0.0f, fbins, 0}};
      };
      auto step = [](Held& h, T level) {
        if (!((h.bits[level >> 6] >> (level & 63)) & 1)) return;
        const int32_t j = h.s[level];
        if (j != h.bin) {
          if (h.bin >= 0) h.b[h.bin] = h.e;
          h.bin = j;
          h.e = h.b[j];
        }
        const float d = h.m[level];
        h.e.own = h.e.own == -1.0f ? d : (d + h.e.own) / 2.0f;
        h.e.low = (d + h.e.low) / 2.0f;
        h.e.high = (d + h.e.high) / 2.0f;
        if (h.e.hits < kLoggedHits) h.log->push_back(Hit{j, d});
        ++h.e.hits;
      };
      // Three locals, not an array, so that each channel's bin stays in registers.
      Held c0 = held(0), c1 = held(1), c2 = held(2);
      for (int32_t y = first; y <= last; ++y) {
        const T* p = plpix::RowOf<T>(frame, y);
        for (int64_t x = 0; x < w; ++x, p += 4) {
          step(c0, p[0]);
          step(c1, p[1]);
          step(c2, p[2]);
        }
      }
      for (Held* h : {&c0, &c1, &c2})
        if (h->bin >= 0) h->b[h->bin] = h->e;
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true, std::memory_order_relaxed);
    }
  });
  if (outOfMemory.load(std::memory_order_relaxed)) PLThrow(kPLErrMemory);
  JoinRuns(t, n1, runs, rows, runTables, perRun, logs, ThreadCountForItems(3), ordered);
}

// HistogramLUTFromPixelPairs of the frame: where every level of a source bin reaches the same
// matched bin, the running average of that bin is that bin whatever the pixels' order. Where two
// levels of one source bin reach different ones, the pixels' order decides: the frame's pixels
// (its levels) are then walked in order when the frame is given; without it, null with *decided
// false.
float* LevelPairs(const PLImage& unmatched, const PLImage& matched, const uint64_t* counts,
                  const PLImage* frame, float scale, float offset, const float* fallback,
                  int32_t bins, bool* decided) {
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  Table table = UnsetPairTable(bins);
  float* t = table.get();
  const float fbins = static_cast<float>(bins);
  const PairBin bin{fbins, bins, scale, offset};
  const int64_t n = RampPixels(unmatched);
  // Per channel and bin, whether its levels reach different bins.
  std::vector<uint8_t> mixed(static_cast<size_t>(3 * n1), 0);
  // The channels are independent: each goes through its levels on a worker of its own where
  // they are many (65536 a channel for 16-bit frames).
  uint8_t orderedChannel[3] = {0, 0, 0};
  const int32_t channelWorkers = n > 256 ? ThreadCountForItems(3) : 1;
  ParallelForRows(channelWorkers, 3, [&](int32_t, bool, int32_t first, int32_t last) {
    for (int k = first; k <= last; ++k) {
      float* entries = t + k * n1;
      for (int64_t i = 0; i < n; ++i) {
        if (counts[k * n + i] == 0) continue;
        const int32_t s = bin(RampPixel(unmatched, i)[k]);
        const float d = static_cast<float>(bin(RampPixel(matched, i)[k]));
        if (entries[s] == -1.0f) {
          entries[s] = d;
        } else if (entries[s] != d) {
          mixed[static_cast<size_t>(k * n1 + s)] = 1;
          orderedChannel[k] = 1;
        }
      }
    }
  });
  const bool ordered = orderedChannel[0] || orderedChannel[1] || orderedChannel[2];
  if (ordered) {
    const bool levelsOf = frame && frame->channels == 4 &&
                          ((frame->pixelType == kPLPixel8 && n == 256) ||
                           (frame->pixelType == kPLPixel16 && n == 65536));
    if (!levelsOf) {
      *decided = false;
      return nullptr;
    }
    plpix::NeedPixels(*frame);
    std::vector<int32_t> sourceBins(static_cast<size_t>(3 * n));
    std::vector<float> matchedBins(static_cast<size_t>(3 * n));
    // Only the pixels of the mixed bins are walked; the other bins keep what the levels gave.
    ParallelForRows(channelWorkers, 3, [&](int32_t, bool, int32_t first, int32_t last) {
      for (int64_t k = first; k <= last; ++k)
        for (int64_t i = 0; i < n; ++i) {
          const int32_t s = bin(RampPixel(unmatched, i)[k]);
          const size_t level = static_cast<size_t>(k * n + i);
          sourceBins[level] = mixed[static_cast<size_t>(k * n1 + s)] ? s : -1;
          matchedBins[level] = static_cast<float>(bin(RampPixel(matched, i)[k]));
        }
    });
    for (int64_t i = 0; i < 3 * n1; ++i)
      if (mixed[static_cast<size_t>(i)]) t[i] = -1.0f;
    if (frame->pixelType == kPLPixel8)
      OrderedLevelPairs<uint8_t>(*frame, sourceBins.data(), matchedBins.data(), n, t, n1);
    else
      OrderedLevelPairs<uint16_t>(*frame, sourceBins.data(), matchedBins.data(), n, t, n1);
  }
  for (int64_t i = 0; i < 3 * n1; ++i)
    if (t[i] == -1.0f) t[i] = fallback[i];
  return table.release();
}

} // namespace

bool PLChannelRangeLevels(const PLLevelImage& image, float* low, float* high) {
  const PLImage& ramp = RampOf(image);
  const int64_t n = RampPixels(ramp);
  // By blocks of 256 levels, on the pool for 16-bit ramps; the blocks' ranges joined in their
  // order keep the first of equal values, as one pass over the levels does.
  struct Range {
    float l = 1e6f, h = -1e6f;
    bool positiveZero = false, negativeZero = false;
  };
  const int32_t blocks = static_cast<int32_t>((n + 255) / 256);
  std::vector<Range> parts(static_cast<size_t>(blocks > 1 ? ThreadCountForItems(blocks) : 1));
  ParallelForRows(static_cast<int32_t>(parts.size()), blocks,
                  [&](int32_t part, bool, int32_t first, int32_t last) {
                    Range& r = parts[static_cast<size_t>(part)];
                    const int64_t end = std::min(n, static_cast<int64_t>(last + 1) * 256);
                    for (int64_t i = static_cast<int64_t>(first) * 256; i < end; ++i) {
                      const float* p = RampPixel(ramp, i);
                      if (!(p[3] != 0.0f)) continue;
                      for (int k = 0; k < 3; ++k) {
                        if (image.counts[k * n + i] == 0) continue;
                        const float v = p[k];
                        if (!std::isfinite(v)) continue;
                        if (v == 0.0f) (std::signbit(v) ? r.negativeZero : r.positiveZero) = true;
                        if (v < r.l) r.l = v;
                        if (v > r.h) r.h = v;
                      }
                    }
                  });
  float l = 1e6f, h = -1e6f;
  bool positiveZero = false, negativeZero = false;
  for (const Range& r : parts) {
    if (r.l < l) l = r.l;
    if (r.h > h) h = r.h;
    positiveZero = positiveZero || r.positiveZero;
    negativeZero = negativeZero || r.negativeZero;
  }
  // With zeros of both signs, the frame's first one decides.
  if ((l == 0.0f || h == 0.0f) && positiveZero && negativeZero) return false;
  *low = l;
  *high = h;
  return true;
}

int32_t PLHistogramMatchLevels(const PLLevelImage& source, const PLLevelImage& reference,
                               PLImage* output, float threshold, float min, float max,
                               int32_t bins) {
  if (max - min <= 0.0f) return 0;
  try {
    CheckRange(min, max);
    CheckBins(bins);
    const PLImage& src = RampOf(source);
    const PLImage& ref = RampOf(reference);
    PLImage& out = WritableRGBA(output);
    if (out.width != src.width || out.height != src.height) PLThrow(kPLErrInvalid);
    Table r = Need(LevelCDFs(ref, reference.counts, bins, threshold, min, max));
    Table s = Need(LevelCDFs(src, source.counts, bins, threshold, min, max));
    Table t = Need(BuildHistogramMatchLUT(s.get(), r.get(), bins));
    float deviation = HistogramLUTDeviation(t.get(), bins);
    const float range = max - min;
    ApplyArgs a{nullptr, bins, -min, 1.0f / range, range};
    for (int round = 1; round <= 6; ++round) {
      a.table = t.get();
      ApplyTable(out, a);
      if (round == 6) break;
      s.reset();
      s = Need(LevelCDFs(out, source.counts, bins, threshold, min, max));
      if (NextTableSettles(t, s.get(), r.get(), bins, deviation)) break;
    }
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

float* PLHistogramMatchIterativeLevels(const PLLevelImage& source, const PLLevelImage& reference,
                                       float threshold, float min, float max, int32_t bins,
                                       bool* decided, const PLImage* sourceFrame) {
  bool ignored = true;
  if (!decided) decided = &ignored;
  *decided = true;
  try {
    CheckRange(min, max);
    if (!(max > min)) PLThrow(kPLErrInvalid);
    CheckBins(bins);
    const PLImage& src = RampOf(source);
    const PLImage& ref = RampOf(reference);
    PLImage work(src.width, src.height, 4, kPLPixelFloat, src.bottomUp);
    work.ThrowIfFailed();
    Table r = Need(LevelCDFs(ref, reference.counts, bins, threshold, min, max));
    Table s = Need(LevelCDFs(src, source.counts, bins, threshold, min, max));
    Table t = Need(BuildHistogramMatchLUT(s.get(), r.get(), bins));
    float deviation = HistogramLUTDeviation(t.get(), bins);
    Table accumulated(IdentityHistogramLUT(bins));
    const float range = max - min;
    ApplyArgs a{nullptr, bins, -min, 1.0f / range, range};
    for (int round = 1; round <= 6; ++round) {
      a.table = t.get();
      ApplyTable(round == 1 ? src : work, work, a);
      ComposeHistogramLUT(accumulated.get(), t.get(), bins);
      if (round == 6) break;
      s.reset();
      s = Need(LevelCDFs(work, source.counts, bins, threshold, min, max));
      if (NextTableSettles(t, s.get(), r.get(), bins, deviation)) break;
    }
    return LevelPairs(src, work, source.counts, sourceFrame, 1.0f / range, -min,
                      accumulated.get(), bins, decided);
  } catch (PLErr) {
    return nullptr;
  }
}
