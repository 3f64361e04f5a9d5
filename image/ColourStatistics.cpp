// Channel means, deviations and ranges, and the mean-shift and gain-offset transfers.
// Shared rules: ColourStatistics.h.
#include "ColourStatistics.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "ColourStatsRows.h"

using namespace plstats;

namespace {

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
void SumCountedSerial(const PLImage& image, float threshold, int64_t first, int64_t last,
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
void SumBand(const PLImage& image, float threshold, BandSums& band) {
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

ChannelSums SumCounted(const PLImage& image, float threshold) {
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
      SumCountedSerial(image, threshold, band.first, rows - 1, s);
      return s;
    }
    for (int k = 0; k < 3; ++k) {
      s.sum[k] += band.sums.sum[k];
      s.count[k] += band.sums.count[k];
    }
  }
  return s;
}

// Adds add[k] after multiplying by mul[k] (when Scale) to R, G, B of every pixel.
template <bool Scale> void TransformRGB(PLImage& output, const float mul[3], const float add[3]) {
  const float m0 = mul[0], m1 = mul[1], m2 = mul[2];
  const float a0 = add[0], a1 = add[1], a2 = add[2];
  ForFloatRows(output, [=](float* p, int64_t w) {
    for (int64_t x = 0; x < w; ++x, p += 4) {
      if constexpr (Scale) {
        p[0] = p[0] * m0 + a0;
        p[1] = p[1] * m1 + a1;
        p[2] = p[2] * m2 + a2;
      } else {
        p[0] = p[0] + a0;
        p[1] = p[1] + a1;
        p[2] = p[2] + a2;
      }
    }
  });
}

template <class T>
void RangeOfCounted(const PLImage& image, float* lo, float* hi) {
  // Chunk results are merged in chunk order with the same strict comparisons as one scan, so
  // the extremes (down to the sign of a zero) are those a single pass finds.
  const int32_t rows = plpix::RowCount(image.height);
  const int32_t n = rows > 0 ? ThreadCountForRows(rows) : 1;
  float los[64], his[64];
  const int32_t chunks = n < 64 ? n : 64;
  for (int32_t i = 0; i < chunks; ++i) {
    los[i] = 1e6f;
    his[i] = -1e6f;
  }
  if (rows > 0) {
    const int64_t w = image.width;
    ParallelForRows(chunks, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
      float l = 1e6f, h = -1e6f;
      for (int32_t y = first; y <= last; ++y) {
        const T* p = reinterpret_cast<const T*>(image.RawPixelAddress(0, y));
        for (int64_t x = 0; x < w; ++x, p += 4) {
          if (p[3] != T(0)) {
            for (int k = 0; k < 3; ++k) {
              float v = static_cast<float>(p[k]);
              if (v < l) l = v;
              if (v > h) h = v;
            }
          }
        }
      }
      los[t] = l;
      his[t] = h;
    });
  }
  float l = 1e6f, h = -1e6f;
  for (int32_t i = 0; i < chunks; ++i) {
    if (los[i] < l) l = los[i];
    if (his[i] > h) h = his[i];
  }
  *lo = l;
  *hi = h;
}

} // namespace

int32_t PLChannelMeans(PLImage* image, float* meanR, float* meanG, float* meanB, float threshold) {
  const PLImage& im = ReadableRGBA(image);
  ChannelSums s = SumCounted(im, threshold);
  float* means[3] = {meanR, meanG, meanB};
  for (int k = 0; k < 3; ++k) {
    const float factor = s.count[k] > 0 ? 1.0f / static_cast<float>(s.count[k]) : 1.0f;
    *means[k] = static_cast<float>(static_cast<double>(factor) * s.sum[k]);
  }
  return 0;
}

void PLChannelMeanAndDeviation(PLImage* image, float threshold, float means[3], float deviations[3]) {
  const PLImage& im = ReadableRGBA(image);
  ChannelSums s = SumCounted(im, threshold);
  double m[3];
  for (int k = 0; k < 3; ++k) {
    const double factor = s.count[k] > 0 ? 1.0 / static_cast<double>(s.count[k]) : 1.0;
    m[k] = s.sum[k] * factor;
  }
  const double m0 = m[0], m1 = m[1], m2 = m[2];
  double q0 = 0.0, q1 = 0.0, q2 = 0.0;
  for (int64_t y = 0; y < im.height; ++y) {
    const float* p = FloatRow(im, y);
    for (int64_t x = 0; x < im.width; ++x, p += 4) {
      if (threshold <= p[3]) {
        const double d0 = p[0] - m0, d1 = p[1] - m1, d2 = p[2] - m2;
        q0 += Counted(p[0]) ? d0 * d0 : 0.0;
        q1 += Counted(p[1]) ? d1 * d1 : 0.0;
        q2 += Counted(p[2]) ? d2 * d2 : 0.0;
      }
    }
  }
  const double q[3] = {q0, q1, q2};
  for (int k = 0; k < 3; ++k) {
    means[k] = static_cast<float>(m[k]);
    // A deviation with no counted values is 0, not 0/0.
    deviations[k] = s.count[k] == 0
                        ? 0.0f
                        : std::sqrt(static_cast<float>(q[k] / static_cast<double>(s.count[k])));
  }
}

void PLMeanShiftTransfer(PLImage* source, PLImage* reference, PLImage* output, float threshold) {
  float rm[3], sm[3];
  PLChannelMeans(reference, &rm[0], &rm[1], &rm[2], threshold);
  PLChannelMeans(source, &sm[0], &sm[1], &sm[2], threshold);
  PLImage& out = WritableRGBA(output);
  const float shift[3] = {rm[0] - sm[0], rm[1] - sm[1], rm[2] - sm[2]};
  TransformRGB<false>(out, shift, shift);
}

int32_t ComputeGainOffset(PLImage* source, PLImage* reference, float threshold, float offsets[3],
                          float gains[3]) {
  float sm[3], sd[3], rm[3], rd[3];
  PLChannelMeanAndDeviation(source, threshold, sm, sd);
  PLChannelMeanAndDeviation(reference, threshold, rm, rd);
  for (int k = 0; k < 3; ++k) {
    gains[k] = sd[k] == 0.0f ? 1.0f : rd[k] / sd[k];
    offsets[k] = rm[k] - sm[k] * gains[k];
  }
  return 0;
}

void PLGainOffsetTransfer(PLImage* source, PLImage* reference, PLImage* output, float threshold) {
  float offsets[3], gains[3];
  ComputeGainOffset(source, reference, threshold, offsets, gains);
  PLImage& out = WritableRGBA(output);
  TransformRGB<true>(out, gains, offsets);
}

int32_t PLChannelRange(PLImage* image, int32_t pixelType, float* low, float* high) {
  PLImage& im = plpix::Need(image);
  if (pixelType != kPLPixelFloat) {
    *low = 0.0f;
    *high = 1.0f;
    if (pixelType != kPLPixel8 && pixelType != kPLPixel16) return 0;
  }
  if (im.pixelType != pixelType || im.channels != 4) PLThrow(kPLErrInvalid);
  im.SyncToCPU();
  if (!plpix::Empty(im) && !im.pixels) PLThrow(kPLErrInvalid);
  float lo = 1e6f, hi = -1e6f;
  VisitPixelType(pixelType, [&](auto t) { RangeOfCounted<decltype(t)>(im, &lo, &hi); });
  if (pixelType == kPLPixelFloat) {
    *low = lo;
    *high = hi;
  } else {
    const double full = kPLMaxValue[pixelType];
    *low = static_cast<float>(lo / full);
    *high = static_cast<float>(hi / full);
  }
  return 0;
}
