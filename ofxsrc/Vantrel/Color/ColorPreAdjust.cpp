// The pre-adjustments and the float clamp. Shared rules: ColorImageOps.h.
#include <algorithm>
#include <cmath>
#include <memory>

#include "ColorImageOps.h"
#include "ColorParamNames.h"
#include "colour/ColourRows.h"
#include "image/ImageAPI.h"
#include "image/OpenCL/OCLLaunch.h"
#include "image/core/QVMem.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelOps.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/GlobalTransfer.h"
#include "ofxsrc/Vantrel/Common/ColourCodes.h"

// Handed to Dispatch by PLClampFloatChannels to settle whether the CPU or the OpenCL clamp runs.
int32_t gOpenCLModeClampFloatChannels = 0;

using namespace plpix;
using namespace plcolour;

using vantrel::Check;

namespace {

// Rows of the curve: f(v) = ln(a0 v + a1) a2 + (a3 v + a4) a5.
constexpr float kCurveRows[7][6] = {
    {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f},
    {1.0f, 0.0f, 0.0f, 0.937182009f, 0.0117726997f, 1.0f},
    {1.43506002f, 0.91573298f, 0.5f, 0.842795014f, 0.0455209017f, 0.5f},
    {1.27550995f, 0.962083995f, 1.0f, 1.0f, 0.0f, 0.0f},
    {1.20114994f, 0.983179986f, 1.0f, 1.0f, 0.0f, 0.0f},
    {1.11670995f, 1.00712001f, 1.0f, 1.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
};
// Strengths (in percent) at which the rows apply alone; between two, their blend.
constexpr int kBreakpoints[7] = {0, 25, 50, 75, 87, 100, 125};

// Rows with a1 = 0 need v above 0: at v = 0 the logarithm is minus infinity, and multiplied by a2
// = 0 it gives NaN. CompressCurve keeps to this by returning values under 0.25 before it evaluates
// a row.
float CurveRow(int k, float v) {
  const float* a = kCurveRows[k];
  return std::log(a[0] * v + a[1]) * a[2] + (a[3] * v + a[4]) * a[5];
}

// The summed R, G, B standard deviation of the counted pixels of a float RGBA image.
float SummedDeviation(PLImage& image) {
  float means[3], deviations[3];
  PLChannelMeanAndDeviation(&image, 0.01f, means, deviations);
  // One number stands for the contrast, so channels can offset each other: deviations 0.1, 0.2,
  // 0.3 and 0.2, 0.2, 0.2 both count as 0.6.
  return deviations[0] + deviations[1] + deviations[2];
}

// Row y gets the grey y / (height - 1) of full scale, with opaque alpha. With 256 rows and a
// maxValue of 255, each row holds its own index. The row bounds are inclusive, and a row depends
// only on its index, so bands can be filled in any order.
template <class T> void RampRows(const PLImage& image, int32_t first, int32_t last) {
  const float full = image.maxValue;
  const float lastRow = static_cast<float>(image.height - 1);
  for (int32_t y = first; y <= last; ++y) {
    // A single row has nowhere to ramp to: it is black.
    const float v = image.height > 1 ? static_cast<float>(y) / lastRow * full : 0.0f;
    T* p = RowOf<T>(image, y);
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      if constexpr (std::is_same_v<T, float>) {
        p[0] = p[1] = p[2] = v;
        p[3] = full;
      } else {
        // Half is added before truncation because the division and multiplication can land just
        // under a whole number: 127.99999 must become 128, not 127.
        p[0] = p[1] = p[2] = static_cast<T>(static_cast<int32_t>(v + 0.5f));
        p[3] = static_cast<T>(full);
      }
    }
  }
}

// Covers every channel, alpha included. A NaN fails both comparisons and stays as it is.
void ClampRows(const PLImage& image, float lo, float hi, int32_t first, int32_t last) {
  const int64_t n = image.width * image.channels;
  for (int32_t y = first; y <= last; ++y) {
    float* p = RowOf<float>(image, y);
    for (int64_t i = 0; i < n; ++i) {
      if (p[i] <= lo)
        p[i] = lo;
      else if (p[i] >= hi)
        p[i] = hi;
    }
  }
}

} // namespace

// ---- Compress highlights ------------------------------------------------------------------------

float CompressCurve(float v, float s) {
  // Strength 0.6 gives p = 60, which falls between 50 and 75, so t = 0.4 and the result is 0.6 of
  // row 2 plus 0.4 of row 3. Strengths below 0 act as 0 and those above 1 act as 1.
  const float p = std::clamp(s * 100.0f, 0.0f, 100.0f);
  int segment = -1;
  for (int i = 0; i < 6; ++i) {
    // Both ends are inclusive and the first match wins, so p = 50 takes the segment 25 to 50 with
    // t = 1, which is row 2 alone.
    if (static_cast<float>(kBreakpoints[i]) <= p && p <= static_cast<float>(kBreakpoints[i + 1])) {
      segment = i;
      break;
    }
  }
  // No segment matches when the strength is NaN, and the value then passes through unchanged, as
  // dark values do.
  if (segment < 0 || v < 0.25f) return v;
  const float b0 = static_cast<float>(kBreakpoints[segment]);
  const float b1 = static_cast<float>(kBreakpoints[segment + 1]);
  const float t = (p - b0) / (b1 - b0);
  return CurveRow(segment, v) * (1.0f - t) + CurveRow(segment + 1, v) * t;
}

// Solves CompressCurve(x, s) = y by bisection on 0 to 1.5, relying on the curve rising with x. The
// strength is given as positive; BuildCompressLUT negates its own before calling.
float InverseCompressCurve(float y, float s) {
  if (y < 0.25f || s == 0.0f) return y;
  float lo = 0.0f, hi = 1.5f;
  // Halving 1.5 reaches the 1e-6 width in 21 steps; the bound keeps a value that is not a number
  // from looping.
  for (int step = 0; step < 64; ++step) {
    const float mid = (lo + hi) * 0.5f;
    const float value = CompressCurve(mid, s);
    if (std::fabs(lo - hi) < 1e-6f || std::fabs(value - y) <= 1e-6f) return mid;
    if (y > value)
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) * 0.5f;
}

// Returns three identical runs of n + 1 entries, one after another, which the caller frees with
// QVMemFree. The extra entry holds v = 1: for n = 1024, entry 512 is v = 0.5 and entry 1024 is v =
// 1. Null means either a bad n or no memory.
float* BuildCompressLUT(float s, int32_t n) {
  if (n < 1 || n > kHistogramMaxBins) return nullptr;
  const int64_t entries = static_cast<int64_t>(n) + 1;
  float* table = static_cast<float*>(QVMemTryAlloc(QVMemCheckedSize(3 * entries, sizeof(float))));
  if (!table) return nullptr;
  const float step = 1.0f / static_cast<float>(n);
  const float scale = static_cast<float>(n);
  for (int64_t i = 0; i < entries; ++i) {
    const float v = static_cast<float>(i) * step;
    // A negative strength undoes the compression: -0.3 tabulates the inverse of the 0.3 curve.
    const float c = s >= 0.0f ? CompressCurve(v, s) : InverseCompressCurve(v, -s);
    table[i] = table[entries + i] = table[2 * entries + i] = scale * c;
  }
  return table;
}

int32_t MeasureCompressionRange(PLImage* image, CompressionRange* range) {
  if (!range) return kPLErrInvalid;
  try {
    float lo = 0.0f, hi = 1.0f;
    Check(PLChannelRange(image, image ? image->pixelType : 0, &lo, &hi));
    // An image already within 0 to 1 uses that whole interval, not its own extremes: 0.1 to 0.8
    // becomes 0 to 1, while -0.2 to 3 is kept as measured.
    if (hi <= 1.0f && lo >= 0.0f) {
      lo = 0.0f;
      hi = 1.0f;
    } else if (!std::isfinite(lo) || !std::isfinite(hi)) {
      return kPLErrInvalid;
    }
    *range = CompressionRange{lo, hi};
  } catch (PLErr e) {
    return e;
  }
  return 0;
}

int32_t CompressHighlights(PLImage* image, float s, int32_t n, const CompressionRange& range) {
  const float lo = range.lo, hi = range.hi;
  if (!image || !std::isfinite(lo) || !std::isfinite(hi)) return kPLErrInvalid;
  // One value outside [0, 1]: a range of no width gives it no place on the curve.
  if (!(hi > lo)) return 0;
  // The strength is halved, so an amount of 1 reaches breakpoint 50 and an amount of 2 reaches
  // 100.
  float* table = BuildCompressLUT(static_cast<float>(static_cast<double>(s) * 0.5), n);
  // The null table does not say why it failed, so n is tested again to tell a bad size from lack
  // of memory.
  if (!table) return n < 1 || n > kHistogramMaxBins ? kPLErrIncompatible : kPLErrMemory;
  int32_t code = 0;
  try {
    code = QVApplyBRT(image, table, 3 * (static_cast<int64_t>(n) + 1), -lo, 1.0f / (hi - lo),
                      hi - lo, n);
  } catch (PLErr e) {
    code = e;
  }
  // Reached after a throw as well, because the catch turns it into a code; returning earlier would
  // leak the table.
  QVMemFree(table);
  return code;
}

int32_t CompressHighlights(PLImage* image, float s, int32_t n) {
  CompressionRange range;
  const int32_t code = MeasureCompressionRange(image, &range);
  return code != 0 ? code : CompressHighlights(image, s, n, range);
}

// ---- Pre-equalize -------------------------------------------------------------------------------

void FillGreyRamp(PLImage* image) {
  if (!image || image->channels != 4 || !IntegerOrFloat(*image)) return;
  Prepare(*image, false);
  if (Empty(*image)) return;
  VisitPixelType(image->pixelType, [&](auto type) {
    ForRowBands(image->height, [&](int32_t first, int32_t last) {
      RampRows<decltype(type)>(*image, first, last);
    });
  });
}

int32_t PreEqualize(PLImage* image, float amount) {
  if (!image || image->channels != 4 || !IntegerOrFloat(*image)) return kPLErrInvalid;
  try {
    // The ramp gives each of its 256 rows the same number of pixels, so matching the image's
    // histogram to it spreads the tones evenly.
    PLImage ramp(256, 256, image->channels, image->pixelType, 0);
    FillGreyRamp(&ramp);
    // The copy is needed twice: as the source of the transfer, which writes over the image, and
    // then for the blend.
    PLImage original(image->width, image->height, image->channels, image->pixelType, 0);
    Check(PLCopyCentered(&original, image));
    const int32_t code = PLColorTransfer(&original, &ramp, image, kPLTransferHistogram, nullptr,
                                         nullptr, 1.0f, kPLSpaceRGB, nullptr);
    Check(QVBlend(image, &original, amount));
    return code;
  } catch (PLErr code) {
    return code;
  }
}

// ---- Gamma compensate ---------------------------------------------------------------------------

int32_t EstimateGamma(PLImage* image, PLImage* reference, float* gamma, float g0) {
  // Tries g0, its double and its half, then one square root on the better side, and keeps the
  // gamma whose contrast is nearest the reference's. From g0 = 1 the candidates are 1, 2, 0.5 and
  // either 1.414 or 0.707. The result is written only at the end, so on failure the caller's value
  // is untouched.
  if (!image || !reference || !gamma) return 0;
  try {
    auto work = std::make_unique<PLImage>(reference->width, reference->height, 4, kPLPixelFloat, 0);
    Check(PLCopyConvertCentered(work.get(), reference));
    // Must be taken before the work image is replaced or overwritten by the distance measurements.
    const float target = SummedDeviation(*work);
    if (PLSizesDiffer(image, reference))
      work = std::make_unique<PLImage>(image->width, image->height, 4, kPLPixelFloat, 0);
    // How far the image's contrast is from the reference's after a gamma (none for g0 itself).
    auto distance = [&](double c, bool apply) {
      // Copied afresh for each candidate, since PLGamma changes the work image in place and gammas
      // would otherwise pile up.
      Check(PLCopyConvertCentered(work.get(), image));
      if (apply) Check(PLGamma(*work, static_cast<float>(c)));
      return std::fabs(SummedDeviation(*work) - target);
    };
    const double g = g0;
    const float d0 = distance(g, false);
    const float d2 = distance(2.0 * g, true);
    const float dh = distance(0.5 * g, true);
    double chosen = g;
    // With distances 0.30 for g0, 0.10 for the double and 0.45 for the half, 2 is chosen, and
    // 1.414 replaces it only if it comes closer than 0.10.
    if (d2 < dh && d2 < d0) {
      chosen = 2.0 * g;
      const double c = std::sqrt(2.0 * g);
      const float ds = distance(c, true);
      if (ds < d0 && ds < d2) chosen = c;
    } else if (dh < d2 && dh < d0) {
      chosen = 0.5 * g;
      const double c = std::sqrt(0.5 * g);
      const float ds = distance(c, true);
      if (ds < d0 && ds < dh) chosen = c;
    } else {
      // Neither neighbour wins outright, so g0 stays unless the square root on the closer side
      // beats it.
      const double c = d2 <= dh ? std::sqrt(2.0 * g) : std::sqrt(0.5 * g);
      if (distance(c, true) < d0) chosen = c;
    }
    *gamma = static_cast<float>(chosen);
  } catch (PLErr code) {
    // The preset gamma stands, unless memory ran out.
    if (code == kPLErrMemory) return code;
  }
  return 0;
}

// ---- Float clamp --------------------------------------------------------------------------------

void PLClampFloatChannelsCPU(PLImage* image, float a, float b) {
  if (!image || image->pixelType != kPLPixelFloat) return;
  Prepare(*image, true);
  // The bounds may come in either order.
  const float lo = std::min(a, b), hi = std::max(a, b);
  ForRowBands(image->height,
              [&](int32_t first, int32_t last) { ClampRows(*image, lo, hi, first, last); });
}

void PLClampFloatChannelsOCL(PLImage* image, float a, float b) {
  PLImage& im = Need(image);
  const float lo = std::max(std::min(a, b), 0.0f), hi = std::max(a, b);
  OCLRunOverImage(im, "OCLPLMultiChanClamp", [&](OCLKernelArgs& args) {
    args.Int(im.width).Int(im.height).Float(lo).Float(hi);
  });
}

void PLClampFloatChannels(PLImage* image, float a, float b) {
  if (!image || image->pixelType != kPLPixelFloat) return;
  Dispatch(
      gOpenCLModeClampFloatChannels, [&] { PLClampFloatChannelsCPU(image, a, b); },
      [&] { PLClampFloatChannelsOCL(image, a, b); });
}

// ---- Steps
// ---------------------------------------------------------------------------------------

void ApplyPreAdjustment(int mode, float amount, bool compress, PLImage* image, PLImage* reference,
                        const CompressionRange* range) {
  switch (mode) {
  case color::kPreAdjustCompressHighlights:
    // A range supplied by the caller is used as given; otherwise it is measured on this image.
    // Without the compress flag this mode changes nothing.
    if (compress && range)
      Check(CompressHighlights(image, amount, 1024, *range));
    else if (compress)
      Check(CompressHighlights(image, amount, 1024));
    return;
  case color::kPreAdjustPreEqualize: Check(PreEqualize(image, amount)); return;
  case color::kPreAdjustGammaCompensate: {
    float g = 1.0f;
    if (reference) Check(EstimateGamma(image, reference, &g, 1.0f));
    // The amount shifts the estimate around 1: an estimate of 1.414 with amount 1.5 gives 1.914,
    // and amount 1 leaves it alone. The floor of 0.1 keeps the gamma positive, as with 0.707 and
    // amount 0, which would give -0.293.
    float gc = static_cast<float>(static_cast<double>(g) + static_cast<double>(amount) - 1.0);
    if (gc < 0.1f) gc = 0.1f;
    if (!image) PLThrow(kPLErrInvalid);
    Check(PLGamma(*image, gc));
    return;
  }
  default: return;
  }
}
