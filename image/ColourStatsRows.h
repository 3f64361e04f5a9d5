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
// left-to-right sum, however many workers share the rows (ColourStatistics.h).

struct ChannelSums {
  double sum[3] = {0.0, 0.0, 0.0};
  int64_t count[3] = {0, 0, 0};
};

// Non-finite values are left out of a channel's statistics, as the histograms leave them out:
// one NaN or infinite value would otherwise make the channel's mean (and every transfer built
// on it) NaN.
inline bool Counted(float v) { return std::isfinite(v); }

// Sums in double over the counted pixels of rows first..last, one pixel after another in logical
// row order, added to s: the order of the additions is part of the result. Each channel counts
// its own finite values (a skipped value adds +0.0, which leaves a sum that is never -0.0
// unchanged).
inline void SumCountedSerial(const PLImage& image, float threshold, int64_t first, int64_t last,
                      ChannelSums& s) {
  double r = s.sum[0], g = s.sum[1], b = s.sum[2];
  int64_t cr = s.count[0], cg = s.count[1], cb = s.count[2];
  for (int64_t y = first; y <= last; ++y) {
    const float* p = FloatRow(image, y);
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      if (threshold <= p[3]) {
        const bool fr = Counted(p[0]), fg = Counted(p[1]), fb = Counted(p[2]);
        r += fr ? p[0] : 0.0f;
        g += fg ? p[1] : 0.0f;
        b += fb ? p[2] : 0.0f;
        cr += fr;
        cg += fg;
        cb += fb;
      }
    }
  }
  s.sum[0] = r;
  s.sum[1] = g;
  s.sum[2] = b;
  s.count[0] = cr;
  s.count[1] = cg;
  s.count[2] = cb;
}

// The ordered sum is exact, and so equal to a sum in any order, while every value is a multiple
// of 2^-q and the running total of magnitudes stays below 2^(53 - q): every partial sum is then a
// double. A nonzero float of biased exponent e is a multiple of 2^(e - 150), so with e the
// smallest such exponent the bound is 2^(e - 97). Frames of 8-bit or 16-bit levels stay below it
// for millions of pixels; the rows from the first band that would pass it are summed in order.
struct BandSums {
  ChannelSums sums;
  double magnitude[3] = {0.0, 0.0, 0.0};
  int32_t exponent = 255; // smallest biased exponent of a counted nonzero value
  int64_t first = 0, last = -1;
};

inline int32_t BiasedExponent(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return v == 0.0f ? 255 : static_cast<int32_t>((bits >> 23) & 0xFF);
}

// Sums of a band in any order (two accumulators a channel): exact whenever the band passes the
// bound, and discarded otherwise.
inline void SumBand(const PLImage& image, float threshold, BandSums& band) {
  double sum[2][3] = {}, mag[2][3] = {};
  int64_t count[3] = {0, 0, 0};
  int32_t e = 255;
  for (int64_t y = band.first; y <= band.last; ++y) {
    const float* p = FloatRow(image, y);
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      if (!(threshold <= p[3])) continue;
      double* su = sum[x & 1];
      double* ma = mag[x & 1];
      for (int k = 0; k < 3; ++k) {
        const float v = p[k];
        if (!Counted(v)) continue;
        su[k] += v;
        ma[k] += std::fabs(v);
        ++count[k];
        const int32_t ek = BiasedExponent(v);
        e = ek < e ? ek : e;
      }
    }
  }
  for (int k = 0; k < 3; ++k) {
    band.sums.sum[k] = sum[0][k] + sum[1][k];
    band.sums.count[k] = count[k];
    band.magnitude[k] = mag[0][k] + mag[1][k];
  }
  band.exponent = e;
}

// Ordered sums of three chains of non-negative terms, one term per channel of each pixel that
// counts, on the worker pool and bit for bit the left-to-right double sums from +0.0.
//
// While a running sum s stays inside one binade [2^k, 2^(k+1)), adding a term t rounds only the
// term: fl(s + t) = s + u rne(t / u) with u = 2^(k - 52), except where t / u lies exactly halfway
// between m and m + 1: the sum then goes to the even one of s / u + m and s / u + m + 1, which
// leaves s / u even. So within a band only its first halfway term depends on what came before
// (the parity of s / u there); every later step follows from the band alone. Non-negative terms
// only make the sum grow, so plain band sums (whose error is far below the margin used) tell
// which bands of rows stay in one binade; those are counted in whole units of u on the pool and
// joined in order. Bands that cross a binade, start near zero or hold a negative term are added
// in order.
//
// terms(p, t) answers whether the pixel at p counts and, when it does, sets its three terms.
template <class Terms> void OrderedSums(const PLImage& image, Terms terms, double sums[3]) {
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
  const int32_t threads = ThreadCountForRows(rows);
  if (threads <= 1) {
    serial(0, rows - 1);
    return;
  }
  constexpr int32_t kBandsPerChunk = 8;
  struct Band {
    int64_t first = 0, last = -1;
    double approx[3] = {0.0, 0.0, 0.0};
    bool negative = false, fast = false;
    int32_t binade[3] = {0, 0, 0};
    // Units before the first halfway term, that term's lower unit m, and the units after it.
    int64_t before[3] = {0, 0, 0}, halfway[3] = {-1, -1, -1}, after[3] = {0, 0, 0};
  };
  std::vector<Band> bands(static_cast<size_t>(threads) * kBandsPerChunk);
  auto forBands = [&](auto&& body) {
    ParallelForRows(threads, rows, [&](int32_t i, bool, int32_t first, int32_t last) {
      const int32_t n = last - first + 1;
      for (int32_t j = 0; j < kBandsPerChunk && j < n; ++j) {
        Band& band = bands[static_cast<size_t>(i) * kBandsPerChunk + j];
        int32_t f = 0, l = -1;
        SplitRows(n < kBandsPerChunk ? n : kBandsPerChunk, j, n, &f, &l);
        band.first = first + f;
        band.last = first + l;
        body(band);
      }
    });
  };
  // Plain band sums and the sign test.
  forBands([&](Band& band) {
    double a[3] = {0.0, 0.0, 0.0};
    double t[3];
    bool negative = false;
    for (int64_t y = band.first; y <= band.last; ++y) {
      const float* p = FloatRow(image, y);
      for (int64_t x = 0; x < image.width; ++x, p += 4) {
        if (!terms(p, t)) continue;
        for (int k = 0; k < 3; ++k) {
          a[k] += t[k];
          negative = negative || t[k] < 0.0;
        }
      }
    }
    for (int k = 0; k < 3; ++k) band.approx[k] = a[k];
    band.negative = negative;
  });
  // The binade each band runs through, with a margin far above the plain sums' error.
  double prefix[3] = {0.0, 0.0, 0.0};
  bool anyFast = false;
  for (Band& band : bands) {
    if (band.last < band.first) continue;
    bool fast = !band.negative;
    for (int k = 0; k < 3; ++k) {
      const double lo = prefix[k] * (1.0 - 1e-9), hi = (prefix[k] + band.approx[k]) * (1.0 + 1e-9);
      prefix[k] += band.approx[k];
      if (!(lo > 0x1p-900) || !std::isfinite(hi) || std::ilogb(lo) != std::ilogb(hi)) fast = false;
      band.binade[k] = fast ? std::ilogb(lo) : 0;
    }
    band.fast = fast;
    anyFast = anyFast || fast;
  }
  if (!anyFast) {
    serial(0, rows - 1);
    return;
  }
  // Whole units of each fast band's binade.
  forBands([&](Band& band) {
    if (!band.fast) return;
    double scale[3];
    for (int k = 0; k < 3; ++k) scale[k] = std::ldexp(1.0, 52 - band.binade[k]);
    int64_t before[3] = {0, 0, 0}, halfway[3] = {-1, -1, -1}, after[3] = {0, 0, 0};
    int64_t parity[3] = {0, 0, 0}; // of s / u since the first halfway term
    double t[3];
    for (int64_t y = band.first; y <= band.last; ++y) {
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
      band.before[k] = before[k];
      band.halfway[k] = halfway[k];
      band.after[k] = after[k];
    }
  });
  for (const Band& band : bands) {
    if (band.last < band.first) continue;
    if (!band.fast) {
      serial(band.first, band.last);
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      const int32_t e = band.binade[k] - 52;
      int64_t units = band.before[k];
      if (band.halfway[k] >= 0) {
        const int64_t start = static_cast<int64_t>(std::ldexp(sums[k], -e)); // s / u, exact
        const int64_t m = band.halfway[k];
        units += m + ((start + band.before[k] + m) & 1) + band.after[k];
      }
      sums[k] += std::ldexp(static_cast<double>(units), e);
    }
  }
}

inline ChannelSums SumCounted(const PLImage& image, float threshold) {
  ChannelSums s;
  const int32_t rows = plpix::RowCount(image.height);
  if (rows < 1 || image.width < 1) return s;
  const int32_t threads = ThreadCountForRows(rows);
  if (threads <= 1) {
    SumCountedSerial(image, threshold, 0, rows - 1, s);
    return s;
  }
  // Several bands per chunk, so that a frame passing the bound late is summed in order only
  // from there.
  constexpr int32_t kBandsPerChunk = 8;
  std::vector<BandSums> bands(static_cast<size_t>(threads) * kBandsPerChunk);
  ParallelForRows(threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
    const int32_t n = last - first + 1;
    for (int32_t j = 0; j < kBandsPerChunk; ++j) {
      BandSums& band = bands[static_cast<size_t>(t) * kBandsPerChunk + j];
      if (j >= n) continue; // an empty band
      int32_t f = 0, l = -1;
      SplitRows(n < kBandsPerChunk ? n : kBandsPerChunk, j, n, &f, &l);
      band.first = first + f;
      band.last = first + l;
      SumBand(image, threshold, band);
    }
  });
  double magnitude[3] = {0.0, 0.0, 0.0};
  int32_t e = 255;
  for (const BandSums& band : bands) {
    if (band.last < band.first) continue;
    e = band.exponent < e ? band.exponent : e;
    bool exact = true;
    for (int k = 0; k < 3; ++k) {
      magnitude[k] += band.magnitude[k];
      exact = exact && magnitude[k] < std::ldexp(1.0, e - 97);
    }
    if (!exact) {
      // Past the bound: the ordered sums of the binades, counts from the bands.
      ChannelSums all;
      for (const BandSums& b : bands)
        for (int k = 0; k < 3; ++k) all.count[k] += b.sums.count[k];
      OrderedSums(
          image,
          [threshold](const float* p, double t[3]) {
            if (!(threshold <= p[3])) return false;
            for (int k = 0; k < 3; ++k) t[k] = Counted(p[k]) ? static_cast<double>(p[k]) : 0.0;
            return true;
          },
          all.sum);
      return all;
    }
    for (int k = 0; k < 3; ++k) {
      s.sum[k] += band.sums.sum[k];
      s.count[k] += band.sums.count[k];
    }
  }
  return s;
}

} // namespace plstats
