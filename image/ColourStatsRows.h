#pragma once
// Internal helpers of the colour statistics: argument checks and row access of 4-channel float
// images.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/PLImage.h"
#include "core/ThreadPool.h"
#include "PixelRows.h"

namespace plstats {

// The image as a readable 4-channel float image, CPU memory brought up to date; PLErr 5 for a
// null image, another layout or missing pixels.
inline PLImage& ReadableRGBA(PLImage* image) {
  PLImage& im = plpix::Need(image);
  if (im.pixelType != kPLPixelFloat || im.channels != 4) PLThrow(kPLErrInvalid);
  im.SyncToCPU();
  if (!plpix::Empty(im) && !im.pixels) PLThrow(kPLErrInvalid);
  return im;
}

// The same for an image about to be changed in place: moved to CPU memory with read-back.
inline PLImage& WritableRGBA(PLImage* image) {
  PLImage& im = plpix::Need(image);
  if (im.pixelType != kPLPixelFloat || im.channels != 4) PLThrow(kPLErrInvalid);
  plpix::Prepare(im, true);
  return im;
}

inline float* FloatRow(const PLImage& image, int64_t y) {
  return reinterpret_cast<float*>(image.RawPixelAddress(0, y));
}

// Runs body(row pointer, width) on every logical row of a float image, rows split over the pool.
template <class Body> void ForFloatRows(PLImage& image, Body&& body) {
  if (plpix::Empty(image)) return;
  const int64_t w = image.width;
  plpix::ForRowBands(image.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) body(FloatRow(image, y), w);
  });
}

// ---- ordered colour sums --------------------------------------------------------------------
// Sums in double over the counted pixels of 4-channel float images whose result is the ordered
// left-to-right sum from +0.0, however many workers share the rows (ColourStatistics.h).

struct ChannelSums {
  double sum[3] = {0.0, 0.0, 0.0};
  int64_t count[3] = {0, 0, 0};
};

// Non-finite values are left out of a channel's statistics, as the histograms leave them out:
// one NaN or infinite value would otherwise make the channel's mean (and every transfer built
// on it) NaN.
inline bool Counted(float v) { return std::isfinite(v); }

// Bands of rows, in row order: several per chunk of the worker pool, so that the rows a band
// must add in order are few.
struct RowBands {
  static constexpr int32_t kPerChunk = 8;
  int32_t chunks = 1;
  std::vector<std::pair<int64_t, int64_t>> rows; // first, last; empty bands have last < first
  explicit RowBands(int32_t rowCount) : chunks(ThreadCountForRows(rowCount)) {
    rows.assign(static_cast<size_t>(chunks) * kPerChunk, {0, -1});
    for (int32_t i = 0; i < chunks; ++i) {
      int32_t first = 0, last = -1;
      SplitRows(chunks, i, rowCount, &first, &last);
      const int32_t n = last - first + 1;
      for (int32_t j = 0; j < kPerChunk && j < n; ++j) {
        int32_t f = 0, l = -1;
        SplitRows(n < kPerChunk ? n : kPerChunk, j, n, &f, &l);
        rows[static_cast<size_t>(i) * kPerChunk + j] = {first + f, first + l};
      }
    }
  }
  size_t size() const { return rows.size(); }
  // body(band index) for every band, the chunks on the pool.
  template <class Body> void ForEach(int32_t rowCount, Body&& body) const {
    ParallelForRows(chunks, rowCount, [&](int32_t i, bool, int32_t, int32_t) {
      for (int32_t j = 0; j < kPerChunk; ++j) {
        const size_t b = static_cast<size_t>(i) * kPerChunk + j;
        if (rows[b].second >= rows[b].first) body(b);
      }
    });
  }
};

// A band's plain sums of its terms (any order) with a bound on their distance from the exact
// sums, and whether any term is negative: what tells the binade the ordered sum runs through.
struct BandEstimate {
  double sum[3] = {0.0, 0.0, 0.0};
  double error[3] = {0.0, 0.0, 0.0};
  bool negative = false;
  bool known = false;
};

// Ordered sums of three chains of terms, one term per channel of each pixel that counts, on the
// worker pool and bit for bit the left-to-right double sums from +0.0.
//
// While a running sum s stays inside one binade [2^k, 2^(k+1)), adding a term t rounds only the
// term: fl(s + t) = s + u rne(t / u) with u = 2^(k - 52), except where t / u lies exactly halfway
// between m and m + 1: the sum then goes to the even one of s / u + m and s / u + m + 1, which
// leaves s / u even. So within a band only its first halfway term depends on what came before
// (the parity of s / u there); every later step follows from the band alone. Non-negative terms
// only make the sum grow, so band estimates tell which bands stay in one binade; those are
// counted in whole units of u on the pool and joined in order. Bands that cross a binade, start
// near zero or hold a negative term are added in order.
//
// terms(p, t) answers whether the pixel at p counts and, when it does, sets its three terms.
// estimates (may be empty) holds what the caller already knows of each band of `bands`; the
// others are measured here in one more pass.
template <class Terms>
void OrderedSums(const PLImage& image, const RowBands& bands, Terms terms,
                 std::vector<BandEstimate> estimates, double sums[3]) {
  sums[0] = sums[1] = sums[2] = 0.0;
  const int32_t rows = plpix::RowCount(image.height);
  if (rows < 1 || image.width < 1) return;
  auto serial = [&](int64_t first, int64_t last) {
    double a = sums[0], b = sums[1], c = sums[2];
    double t[3];
    for (int64_t y = first; y <= last; ++y) {
      const float* p = FloatRow(image, y);
      for (int64_t x = 0; x < image.width; ++x, p += 4) {
        if (!terms(p, t)) continue;
        a += t[0];
        b += t[1];
        c += t[2];
      }
    }
    sums[0] = a, sums[1] = b, sums[2] = c;
  };
  if (bands.chunks <= 1) {
    serial(0, rows - 1);
    return;
  }
  estimates.resize(bands.size());
  bool measure = false;
  for (size_t b = 0; b < bands.size(); ++b)
    measure = measure || (!estimates[b].known && bands.rows[b].second >= bands.rows[b].first);
  if (measure) {
    bands.ForEach(rows, [&](size_t b) {
      BandEstimate& e = estimates[b];
      if (e.known) return;
      double a[3] = {0.0, 0.0, 0.0};
      double t[3];
      bool negative = false;
      int64_t n = 0;
      for (int64_t y = bands.rows[b].first; y <= bands.rows[b].second; ++y) {
        const float* p = FloatRow(image, y);
        for (int64_t x = 0; x < image.width; ++x, p += 4) {
          if (!terms(p, t)) continue;
          ++n;
          for (int k = 0; k < 3; ++k) {
            a[k] += t[k];
            negative = negative || t[k] < 0.0;
          }
        }
      }
      for (int k = 0; k < 3; ++k) {
        e.sum[k] = a[k];
        e.error[k] = static_cast<double>(n) * 0x1p-52 * a[k];
      }
      e.negative = negative;
      e.known = true;
    });
  }
  // The binade each band runs through, held away from its ends by the estimates' error bounds.
  struct Plan {
    bool fast = false;
    int32_t binade[3] = {0, 0, 0};
    int64_t before[3] = {0, 0, 0}, halfway[3] = {-1, -1, -1}, after[3] = {0, 0, 0};
  };
  std::vector<Plan> plans(bands.size());
  double prefix[3] = {0.0, 0.0, 0.0}, error[3] = {0.0, 0.0, 0.0};
  bool anyFast = false;
  for (size_t b = 0; b < bands.size(); ++b) {
    if (bands.rows[b].second < bands.rows[b].first) continue;
    const BandEstimate& e = estimates[b];
    bool fast = !e.negative;
    for (int k = 0; k < 3; ++k) {
      const double lo = (prefix[k] - error[k]) * (1.0 - 0x1p-40);
      prefix[k] += e.sum[k];
      error[k] += e.error[k];
      const double hi = (prefix[k] + error[k]) * (1.0 + 0x1p-40);
      if (!(lo > 0x1p-900) || !std::isfinite(hi) || std::ilogb(lo) != std::ilogb(hi)) fast = false;
      plans[b].binade[k] = fast ? std::ilogb(lo) : 0;
    }
    plans[b].fast = fast;
    anyFast = anyFast || fast;
  }
  if (!anyFast) {
    serial(0, rows - 1);
    return;
  }
  // Whole units of each fast band's binade.
  bands.ForEach(rows, [&](size_t b) {
    Plan& plan = plans[b];
    if (!plan.fast) return;
    double scale[3];
    for (int k = 0; k < 3; ++k) scale[k] = std::ldexp(1.0, 52 - plan.binade[k]);
    int64_t before[3] = {0, 0, 0}, halfway[3] = {-1, -1, -1}, after[3] = {0, 0, 0};
    int64_t parity[3] = {0, 0, 0}; // of s / u since the first halfway term
    double t[3];
    for (int64_t y = bands.rows[b].first; y <= bands.rows[b].second; ++y) {
      const float* p = FloatRow(image, y);
      for (int64_t x = 0; x < image.width; ++x, p += 4) {
        if (!terms(p, t)) continue;
        for (int k = 0; k < 3; ++k) {
          const double v = t[k] * scale[k]; // exact: a power of two, below 2^52
          const double r = (v + 0x1p52) - 0x1p52; // to nearest, ties to even
          int64_t n = static_cast<int64_t>(r);
          if (std::fabs(v - r) == 0.5) {
            const int64_t m = static_cast<int64_t>(v - 0.5);
            if (halfway[k] < 0) {
              halfway[k] = m;
              parity[k] = 0;
              continue;
            }
            n = m + ((parity[k] + m) & 1);
          }
          if (halfway[k] < 0) {
            before[k] += n;
          } else {
            after[k] += n;
            parity[k] = (parity[k] + n) & 1;
          }
        }
      }
    }
    for (int k = 0; k < 3; ++k) {
      plan.before[k] = before[k];
      plan.halfway[k] = halfway[k];
      plan.after[k] = after[k];
    }
  });
  for (size_t b = 0; b < bands.size(); ++b) {
    if (bands.rows[b].second < bands.rows[b].first) continue;
    const Plan& plan = plans[b];
    if (!plan.fast) {
      serial(bands.rows[b].first, bands.rows[b].second);
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      const int32_t e = plan.binade[k] - 52;
      int64_t units = plan.before[k];
      if (plan.halfway[k] >= 0) {
        const int64_t start = static_cast<int64_t>(std::ldexp(sums[k], -e)); // s / u, exact
        const int64_t m = plan.halfway[k];
        units += m + ((start + plan.before[k] + m) & 1) + plan.after[k];
      }
      sums[k] += std::ldexp(static_cast<double>(units), e);
    }
  }
}

// What one pass over a band learns of its counted values, per channel: the sum, the sum of
// magnitudes and of squares (in any order), the count, and the smallest biased exponent of a
// nonzero value (255: none).
struct BandMoments {
  double sum[3] = {0.0, 0.0, 0.0};
  double magnitude[3] = {0.0, 0.0, 0.0};
  double squares[3] = {0.0, 0.0, 0.0};
  int64_t count[3] = {0, 0, 0};
  int64_t pixels = 0; // counted pixels
  int32_t exponent = 255;
  bool negative = false;
};

inline int32_t BiasedExponent(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return v == 0.0f ? 255 : static_cast<int32_t>((bits >> 23) & 0xFF);
}

// Squares only when the caller will sum squared distances.
template <bool kSquares>
void MeasureBand(const PLImage& image, float threshold, int64_t first, int64_t last,
                 BandMoments& band) {
  double sum[2][3] = {}, mag[2][3] = {}, sq[2][3] = {};
  int64_t count[3] = {0, 0, 0}, pixels = 0;
  float smallest = INFINITY; // the smallest nonzero magnitude has the smallest exponent
  bool negative = false;
  for (int64_t y = first; y <= last; ++y) {
    const float* p = FloatRow(image, y);
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      if (!(threshold <= p[3])) continue;
      ++pixels;
      const int64_t i = x & 1; // two accumulators a channel: shorter chains
      for (int k = 0; k < 3; ++k) {
        const float v = p[k];
        if (!Counted(v)) continue;
        const double d = v;
        sum[i][k] += d;
        mag[i][k] += std::fabs(d);
        if constexpr (kSquares) sq[i][k] += d * d;
        ++count[k];
        negative = negative || v < 0.0f;
        const float a = std::fabs(v);
        smallest = (a != 0.0f && a < smallest) ? a : smallest;
      }
    }
  }
  const int32_t e = smallest == INFINITY ? 255 : BiasedExponent(smallest);
  for (int k = 0; k < 3; ++k) {
    band.sum[k] = sum[0][k] + sum[1][k];
    band.magnitude[k] = mag[0][k] + mag[1][k];
    band.squares[k] = sq[0][k] + sq[1][k];
    band.count[k] = count[k];
  }
  band.pixels = pixels;
  band.exponent = e;
  band.negative = negative;
}

// The ordered sums of R, G and B over the pixels that count (threshold <= alpha, finite values),
// with the moments of each band (squares among them) when asked for.
//
// The ordered sum is exact, and so equal to a sum in any order, while every value is a multiple
// of 2^-q and the running total of magnitudes stays below 2^(53 - q): every partial sum is then a
// double. A nonzero float of biased exponent e is a multiple of 2^(e - 150), so with e the
// smallest such exponent the bound is 2^(e - 97). Frames of 8-bit or 16-bit levels stay below it
// for millions of pixels and are summed in one pass; others go through OrderedSums.
inline ChannelSums SumCounted(const PLImage& image, float threshold, const RowBands& bands,
                              std::vector<BandMoments>* moments = nullptr) {
  ChannelSums s;
  const int32_t rows = plpix::RowCount(image.height);
  if (moments) moments->clear();
  if (rows < 1 || image.width < 1) return s;
  auto counted = [threshold](const float* p, double t[3]) {
    if (!(threshold <= p[3])) return false;
    for (int k = 0; k < 3; ++k) t[k] = Counted(p[k]) ? static_cast<double>(p[k]) : 0.0;
    return true;
  };
  if (bands.chunks <= 1) {
    double t[3];
    double r = 0.0, g = 0.0, b = 0.0;
    int64_t cr = 0, cg = 0, cb = 0;
    for (int64_t y = 0; y < rows; ++y) {
      const float* p = FloatRow(image, y);
      for (int64_t x = 0; x < image.width; ++x, p += 4) {
        if (!counted(p, t)) continue;
        r += t[0];
        g += t[1];
        b += t[2];
        cr += Counted(p[0]);
        cg += Counted(p[1]);
        cb += Counted(p[2]);
      }
    }
    s.sum[0] = r, s.sum[1] = g, s.sum[2] = b;
    s.count[0] = cr, s.count[1] = cg, s.count[2] = cb;
    return s;
  }
  std::vector<BandMoments> local;
  std::vector<BandMoments>& m = moments ? *moments : local;
  m.assign(bands.size(), BandMoments{});
  bands.ForEach(rows, [&](size_t b) {
    if (moments)
      MeasureBand<true>(image, threshold, bands.rows[b].first, bands.rows[b].second, m[b]);
    else
      MeasureBand<false>(image, threshold, bands.rows[b].first, bands.rows[b].second, m[b]);
  });
  double magnitude[3] = {0.0, 0.0, 0.0};
  int32_t e = 255;
  bool exact = true;
  for (const BandMoments& band : m) {
    e = band.exponent < e ? band.exponent : e;
    for (int k = 0; k < 3; ++k) {
      magnitude[k] += band.magnitude[k];
      exact = exact && magnitude[k] < std::ldexp(1.0, e - 97);
      s.count[k] += band.count[k];
    }
  }
  if (exact) {
    for (const BandMoments& band : m)
      for (int k = 0; k < 3; ++k) s.sum[k] += band.sum[k];
    return s;
  }
  // Past the bound: the band sums only estimate.
  std::vector<BandEstimate> estimates(bands.size());
  for (size_t b = 0; b < bands.size(); ++b)
    for (int k = 0; k < 3; ++k) {
      estimates[b].sum[k] = m[b].sum[k];
      estimates[b].error[k] = static_cast<double>(m[b].count[k]) * 0x1p-52 * m[b].magnitude[k];
      estimates[b].negative = m[b].negative;
      estimates[b].known = true;
    }
  OrderedSums(image, bands, counted, std::move(estimates), s.sum);
  return s;
}

inline ChannelSums SumCounted(const PLImage& image, float threshold) {
  return SumCounted(image, threshold, RowBands(plpix::RowCount(image.height)));
}

// The ordered sums of squared distances (v - mean)^2 in double over the counted values, bit for
// bit the left-to-right sums. Band moments from SumCounted estimate each band's sum as
// squares - 2 mean sum + count mean^2 where that cancels little enough to be trusted.
inline void SumSquaredDistances(const PLImage& image, float threshold, const double mean[3],
                                const RowBands& bands, const std::vector<BandMoments>& moments,
                                double q[3]) {
  std::vector<BandEstimate> estimates(moments.size() == bands.size() ? bands.size() : 0);
  for (size_t b = 0; b < estimates.size(); ++b) {
    const BandMoments& m = moments[b];
    bool usable = true;
    for (int k = 0; k < 3; ++k) {
      const double n = static_cast<double>(m.count[k]);
      const double value = m.squares[k] - 2.0 * mean[k] * m.sum[k] + n * mean[k] * mean[k];
      const double scale =
          m.squares[k] + 2.0 * std::fabs(mean[k]) * m.magnitude[k] + n * mean[k] * mean[k];
      // Every sum here is within n 2^-52 of its size; 8 of those cover the three and their sum.
      const double error = 8.0 * (n + 2.0) * 0x1p-52 * scale;
      usable = usable && std::isfinite(scale) && error <= 0x1p-20 * value;
      estimates[b].sum[k] = value;
      estimates[b].error[k] = error;
    }
    estimates[b].known = usable;
  }
  OrderedSums(
      image, bands,
      [threshold, mean](const float* p, double t[3]) {
        if (!(threshold <= p[3])) return false;
        for (int k = 0; k < 3; ++k) {
          const double d = p[k] - mean[k];
          t[k] = Counted(p[k]) ? d * d : 0.0;
        }
        return true;
      },
      std::move(estimates), q);
}

} // namespace plstats
