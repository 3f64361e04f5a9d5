#pragma once
// Internal helpers of the colour statistics: argument checks and row access of 4-channel float
// images.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ColourStatistics.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/pixels/PixelRows.h"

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

// ---- exactly rounded colour sums ------------------------------------------------------------
// Sums in double over the counted pixels of 4-channel float images: each is the exact sum of its
// terms rounded once to the nearest double (ExactSum.h), so no thread count or row split changes
// a bit.

struct ChannelSums {
  double sum[3] = {0.0, 0.0, 0.0};
  int64_t count[3] = {0, 0, 0};
};

// Non-finite values are left out of a channel's statistics, as the histograms leave them out:
// one NaN or infinite value would otherwise make the channel's mean (and every transfer built
// on it) NaN. So are values beyond kPLLargestMeasuredValue, which would carry the statistics
// with them (a mean shift by 1e33) or overflow their single-precision results.
inline bool Counted(float v) { return std::fabs(v) <= kPLLargestMeasuredValue; }

// The sums of R, G and B (each value's term double(v)) over the pixels that count
// (threshold <= alpha, finite values), and the counts. With alphaFull, also whether every alpha
// is exactly 1.0f, in the same pass: once one is not, the pass stops early and the sums are
// not to be used.
ChannelSums SumCounted(const PLImage& image, float threshold, bool* alphaFull = nullptr);

// The means PLChannelMeans takes from SumCounted's sums (MeanOfChannel of each exactly rounded
// sum), with SumCounted's counts and alpha test, to the bit: where the processor has the widest
// kernels, from sums in double lanes with a bound on their error, and from the exact sums only
// where the bound leaves the rounded mean in doubt.
struct ChannelMeans {
  float mean[3] = {0.0f, 0.0f, 0.0f};
  int64_t count[3] = {0, 0, 0};
};
ChannelMeans MeansCounted(const PLImage& image, float threshold, bool* alphaFull = nullptr);

// The deviations PLChannelMeanAndDeviation takes from SumSquaredDistances' sums about mean
// (DeviationOf, count the channels' counted values), to the bit, the same way.
void DeviationsCounted(const PLImage& image, float threshold, const double mean[3],
                       const int64_t count[3], float deviations[3]);

// The sums of the squared distances (double(v) - mean)^2, each term rounded to double, over the
// counted values.
void SumSquaredDistances(const PLImage& image, float threshold, const double mean[3], double q[3]);

// The statistics from the sums, shared by the float and the level paths so that they agree to
// the bit. PLChannelMeans divides through a single-precision reciprocal, the deviations' means
// through a double one; a channel with no counted value has mean 0 and deviation 0, not 0/0.
inline float MeanOfChannel(double sum, int64_t count) {
  const float factor = count > 0 ? 1.0f / static_cast<float>(count) : 1.0f;
  return static_cast<float>(static_cast<double>(factor) * sum);
}
inline double DeviationMean(double sum, int64_t count) {
  const double factor = count > 0 ? 1.0 / static_cast<double>(count) : 1.0;
  return sum * factor;
}
// Measured values are at most kPLLargestMeasuredValue in magnitude, so a variance (a mean of
// squared distances between them) always fits in single precision before its root.
static_assert(4.0 * static_cast<double>(kPLLargestMeasuredValue) *
                  static_cast<double>(kPLLargestMeasuredValue) <
              static_cast<double>(FLT_MAX));
inline float DeviationOf(double squaredDistances, int64_t count) {
  return count == 0 ? 0.0f
                    : std::sqrt(static_cast<float>(squaredDistances / static_cast<double>(count)));
}

} // namespace plstats
