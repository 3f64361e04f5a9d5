// Exactly rounded channel sums of float images, and the same statistics taken from the levels of
// 8-bit and 16-bit images (LevelStatistics.h).
//
// Every worker gathers integers only (mantissas by exponent, or level counts), so merging the
// workers' parts is exact and the result is that of the real sum, rounded once.
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ColourStatsRows.h"
#include "ExactSum.h"
#include "LevelStatistics.h"

using namespace plstats;

namespace {

// Per channel, the signed 24-bit mantissas of float values by biased exponent; bin 255 takes
// the non-finite values, which are left out. Two copies (even and odd columns) keep successive
// additions to one bin apart. A bin moves by less than 2^24 an addition, so 2^38 additions
// cannot overflow it.
struct FloatBins {
  int64_t bin[2][3][256];
  int64_t count[3];
};

// Exponent weight of a float bin: subnormals share the weight of the smallest normal exponent.
inline int32_t FloatBinExponent(int32_t e) { return (e > 0 ? e : 1) - 150; }

void FoldFloatBins(const FloatBins& b, ExactSum sums[3]) {
  for (int k = 0; k < 3; ++k)
    for (int32_t e = 0; e < 255; ++e) {
      sums[k].AddScaled(b.bin[0][k][e], FloatBinExponent(e));
      sums[k].AddScaled(b.bin[1][k][e], FloatBinExponent(e));
    }
}

void SumRows(const PLImage& image, float threshold, int64_t first, int64_t last, FloatBins& b) {
  const int64_t w = image.width;
  for (int64_t y = first; y <= last; ++y) {
    const float* p = FloatRow(image, y);
    for (int64_t x = 0; x < w; ++x, p += 4) {
      if (!(threshold <= p[3])) continue;
      int64_t(&bin)[3][256] = b.bin[x & 1];
      for (int k = 0; k < 3; ++k) {
        const uint32_t bits = std::bit_cast<uint32_t>(p[k]);
        const uint32_t e = (bits >> 23) & 0xff;
        const int64_t m = static_cast<int64_t>((bits & 0x7fffffu) | (uint32_t{e != 0} << 23));
        const int64_t sign = -static_cast<int64_t>(bits >> 31);
        bin[k][e] += (m ^ sign) - sign;
        b.count[k] += e != 255;
      }
    }
  }
}

// Per channel, the 53-bit mantissas of non-negative double terms by biased exponent, split into
// their high 27 and low 26 bits so that 2^36 additions fit a bin; `infinite` counts terms that
// overflowed.
struct SquareBins {
  int64_t high[3][2048];
  int64_t low[3][2048];
  int64_t infinite[3];
};

void FoldSquareBins(const SquareBins& b, ExactSum sums[3]) {
  for (int k = 0; k < 3; ++k) {
    if (b.infinite[k] > 0) sums[k].Add(INFINITY);
    for (int32_t e = 0; e < 2047; ++e) {
      const int32_t position = e > 0 ? e - 1 : 0; // of the mantissa's lowest bit, from 2^-1074
      if (b.low[k][e]) sums[k].AddBits(static_cast<uint64_t>(b.low[k][e]), false, position);
      if (b.high[k][e]) sums[k].AddBits(static_cast<uint64_t>(b.high[k][e]), false, position + 26);
    }
  }
}

void SquareRows(const PLImage& image, float threshold, const double mean[3], int64_t first,
                int64_t last, SquareBins& b) {
  const int64_t w = image.width;
  const double m0 = mean[0], m1 = mean[1], m2 = mean[2];
  for (int64_t y = first; y <= last; ++y) {
    const float* p = FloatRow(image, y);
    for (int64_t x = 0; x < w; ++x, p += 4) {
      if (!(threshold <= p[3])) continue;
      const double d[3] = {Counted(p[0]) ? p[0] - m0 : 0.0, Counted(p[1]) ? p[1] - m1 : 0.0,
                           Counted(p[2]) ? p[2] - m2 : 0.0};
      for (int k = 0; k < 3; ++k) {
        const uint64_t bits = std::bit_cast<uint64_t>(d[k] * d[k]);
        const uint64_t e = bits >> 52; // the sign bit is clear: a square
        const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{e != 0} << 52);
        b.high[k][e] += static_cast<int64_t>(m >> 26);
        b.low[k][e] += static_cast<int64_t>(m & ((uint64_t{1} << 26) - 1));
        b.infinite[k] += e == 2047;
      }
    }
  }
}

// Rows of one worker in batches small enough for the bins' headroom, each batch's bins folded
// into the worker's exact sums.
template <class Bins, class Rows>
void BatchedRows(const PLImage& image, int64_t first, int64_t last, int64_t headroom, Bins& bins,
                 ExactSum sums[3], void (*fold)(const Bins&, ExactSum*), Rows&& rows) {
  const int64_t perBatch = image.width > 0 ? (headroom / image.width > 0 ? headroom / image.width : 1) : 1;
  for (int64_t y = first; y <= last; y += perBatch) {
    std::memset(&bins, 0, sizeof bins);
    rows(y, y + perBatch - 1 < last ? y + perBatch - 1 : last);
    fold(bins, sums);
  }
}

template <class Bins, class Rows>
void PooledSums(const PLImage& image, int64_t headroom, void (*fold)(const Bins&, ExactSum*),
                double out[3], int64_t counts[3], Rows rows) {
  out[0] = out[1] = out[2] = 0.0;
  const int32_t rowCount = plpix::RowCount(image.height);
  if (rowCount < 1 || image.width < 1) return;
  const int32_t n = ThreadCountForRows(rowCount);
  // Everything a worker writes is made here: a worker allocates nothing.
  std::unique_ptr<Bins[]> bins(new Bins[static_cast<size_t>(n)]);
  std::vector<ExactSum> sums(static_cast<size_t>(n) * 3);
  std::vector<int64_t> tally(static_cast<size_t>(n) * 3, 0);
  ParallelForRows(n, rowCount, [&](int32_t i, bool, int32_t first, int32_t last) {
    Bins& b = bins[static_cast<size_t>(i)];
    ExactSum* s = &sums[static_cast<size_t>(i) * 3];
    BatchedRows(image, first, last, headroom, b, s, fold, [&](int64_t f, int64_t l) {
      rows(f, l, b);
      if constexpr (requires { b.count; })
        for (int k = 0; k < 3; ++k) tally[static_cast<size_t>(i) * 3 + k] += b.count[k];
    });
  });
  for (int k = 0; k < 3; ++k) {
    ExactSum total;
    for (int32_t i = 0; i < n; ++i) total.Merge(sums[static_cast<size_t>(i) * 3 + k]);
    out[k] = total.Round();
    if (counts) {
      counts[k] = 0;
      for (int32_t i = 0; i < n; ++i) counts[k] += tally[static_cast<size_t>(i) * 3 + k];
    }
  }
}

} // namespace

namespace plstats {

ChannelSums SumCounted(const PLImage& image, float threshold) {
  ChannelSums s;
  PooledSums<FloatBins>(image, int64_t{1} << 38, &FoldFloatBins, s.sum, s.count,
                        [&](int64_t first, int64_t last, FloatBins& b) {
                          SumRows(image, threshold, first, last, b);
                        });
  return s;
}

void SumSquaredDistances(const PLImage& image, float threshold, const double mean[3], double q[3]) {
  PooledSums<SquareBins>(image, int64_t{1} << 36, &FoldSquareBins, q, nullptr,
                         [&](int64_t first, int64_t last, SquareBins& b) {
                           SquareRows(image, threshold, mean, first, last, b);
                         });
}

} // namespace plstats

// ---- statistics from levels ----------------------------------------------------------------

namespace {

// Adds count x value exactly (value finite or not; count below 2^64).
void AddCountTimes(ExactSum& sum, uint64_t count, double value) {
  if (count == 0) return;
  if (!std::isfinite(value)) {
    sum.Add(value);
    return;
  }
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const int32_t e = static_cast<int32_t>((bits >> 52) & 0x7ff);
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{e != 0} << 52);
  const unsigned __int128 product = static_cast<unsigned __int128>(m) * count;
  const bool negative = (bits >> 63) != 0;
  const int32_t position = e > 0 ? e - 1 : 0;
  const uint64_t low = static_cast<uint64_t>(product), high = static_cast<uint64_t>(product >> 64);
  if (low) sum.AddBits(low, negative, position);
  if (high) sum.AddBits(high, negative, position + 64);
}

// Level histograms of R, G and B over the counted pixels, on the worker pool. Workers count in
// 32 bits over batches of rows below 2^32 pixels and add their counts to the totals under a
// lock: integer additions, so the totals do not depend on the split.
template <class T>
void LevelHistograms(const PLImage& image, const std::vector<uint8_t>& alphaCounts,
                     std::vector<uint64_t>& totals) {
  constexpr size_t kLevels = sizeof(T) == 1 ? 256 : 65536;
  totals.assign(3 * kLevels, 0);
  const int32_t rowCount = plpix::RowCount(image.height);
  if (rowCount < 1 || image.width < 1) return;
  const int32_t n = ThreadCountForRows(rowCount);
  // 8-bit counts go to two copies (even and odd columns) so that runs of one level do not wait
  // on their own stores.
  constexpr size_t kCopies = sizeof(T) == 1 ? 2 : 1;
  const size_t per = kCopies * 3 * kLevels;
  std::vector<uint32_t> local(static_cast<size_t>(n) * per);
  std::mutex lock;
  const int64_t w = image.width;
  const int64_t perBatch = (int64_t{0xffffffff} / w) > 0 ? int64_t{0xffffffff} / w : 1;
  const uint8_t* counts = alphaCounts.data();
  ParallelForRows(n, rowCount, [&](int32_t i, bool, int32_t first, int32_t last) {
    uint32_t* h = &local[static_cast<size_t>(i) * per];
    for (int64_t y0 = first; y0 <= last; y0 += perBatch) {
      const int64_t y1 = y0 + perBatch - 1 < last ? y0 + perBatch - 1 : last;
      std::memset(h, 0, per * sizeof(uint32_t));
      for (int64_t y = y0; y <= y1; ++y) {
        const T* p = reinterpret_cast<const T*>(image.RawPixelAddress(0, y));
        for (int64_t x = 0; x < w; ++x, p += 4) {
          if (!counts[p[3]]) continue;
          uint32_t* c = h + (kCopies == 2 ? static_cast<size_t>(x & 1) * 3 * kLevels : 0);
          ++c[p[0]];
          ++c[kLevels + p[1]];
          ++c[2 * kLevels + p[2]];
        }
      }
      std::lock_guard<std::mutex> guard(lock);
      for (size_t copy = 0; copy < kCopies; ++copy)
        for (size_t j = 0; j < 3 * kLevels; ++j) totals[j] += h[copy * 3 * kLevels + j];
    }
  });
}

template <class T>
LevelStatistics LevelStatisticsOf(const PLImage& image, float scale, float threshold,
                                  bool withDeviations) {
  constexpr size_t kLevels = sizeof(T) == 1 ? 256 : 65536;
  // The float value a level becomes, as the converting copy computes it.
  std::vector<float> value(kLevels);
  std::vector<uint8_t> alphaCounts(kLevels);
  for (size_t l = 0; l < kLevels; ++l) {
    value[l] = scale * static_cast<float>(l);
    alphaCounts[l] = threshold <= value[l];
  }
  std::vector<uint64_t> h;
  LevelHistograms<T>(image, alphaCounts, h);
  LevelStatistics r;
  for (int k = 0; k < 3; ++k) {
    const uint64_t* hk = &h[k * kLevels];
    ExactSum sum;
    uint64_t count = 0;
    for (size_t l = 0; l < kLevels; ++l) {
      count += hk[l];
      AddCountTimes(sum, hk[l], static_cast<double>(value[l]));
    }
    r.count[k] = static_cast<int64_t>(count);
    r.sum[k] = sum.Round();
    r.means[k] = MeanOfChannel(r.sum[k], r.count[k]);
    if (!withDeviations) continue;
    const double mean = DeviationMean(r.sum[k], r.count[k]);
    ExactSum q;
    for (size_t l = 0; l < kLevels; ++l) {
      if (!hk[l]) continue;
      const double d = static_cast<double>(value[l]) - mean;
      AddCountTimes(q, hk[l], d * d);
    }
    r.squaredDistances[k] = q.Round();
    r.deviationMeans[k] = static_cast<float>(mean);
    r.deviations[k] = DeviationOf(r.squaredDistances[k], r.count[k]);
  }
  return r;
}

} // namespace

namespace plstats {

LevelStatistics MeasureLevels(PLImage* image, float scale, float threshold, bool withDeviations) {
  PLImage& im = plpix::Need(image);
  if ((im.pixelType != kPLPixel8 && im.pixelType != kPLPixel16) || im.channels != 4 ||
      !std::isfinite(scale) || !(scale > 0.0f))
    PLThrow(kPLErrInvalid);
  im.SyncToCPU();
  if (!plpix::Empty(im) && !im.pixels) PLThrow(kPLErrInvalid);
  try {
    return im.pixelType == kPLPixel8
               ? LevelStatisticsOf<uint8_t>(im, scale, threshold, withDeviations)
               : LevelStatisticsOf<uint16_t>(im, scale, threshold, withDeviations);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}

} // namespace plstats

int32_t PLLevelChannelStatistics(PLImage* image, float scale, float threshold, float means[3],
                                 float deviationMeans[3], float deviations[3]) {
  try {
    if (!means || (!deviationMeans) != (!deviations)) PLThrow(kPLErrInvalid);
    const LevelStatistics s = MeasureLevels(image, scale, threshold, deviations != nullptr);
    for (int k = 0; k < 3; ++k) {
      means[k] = s.means[k];
      if (deviations) {
        deviationMeans[k] = s.deviationMeans[k];
        deviations[k] = s.deviations[k];
      }
    }
    return 0;
  } catch (PLErr e) {
    return e;
  }
}
