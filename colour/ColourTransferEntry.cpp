// The colour transfer entry. Shared rules: ColourTransferEntry.h.
#include "ColourTransferEntry.h"
#include "image/pixels/ImageLayout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "ColourOps.h"
#include "image/ImageAPI.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/PixelOps.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/HistogramEnds.h"

namespace {

constexpr int32_t kRangeBins = 8192;
constexpr float kRangeThreshold = 1e-4f;

using ImagePtr = std::unique_ptr<PLImage>;

void Check(int32_t code) {
  if (code != 0) PLThrow(code);
}

ImagePtr NewImage(int64_t width, int64_t height, int32_t channels, int32_t pixelType) {
  ImagePtr image(new PLImage(width, height, channels, pixelType, 0));
  image->ThrowIfFailed();
  return image;
}

// image itself when it is 4-channel float, else a 4-channel float copy (values as fractions of
// full scale) held by holder.
PLImage& AsFloatRGBA(PLImage& image, ImagePtr& holder) {
  if (image.channels == 4 && image.pixelType == kPLPixelFloat) return image;
  holder = NewImage(image.width, image.height, 4, kPLPixelFloat);
  Check(QVCopy(holder.get(), &image));
  return *holder;
}

struct TableOwner {
  float* table = nullptr;
  ~TableOwner() { QVMemFree(table); }
};

// consuming: the source and reference are the caller's working images (QVColorTransferConsuming).
// spanTop: the top of [-0.5, 1.5] in the gamma space the images are in (PLColorTransfer).
int32_t GlobalTransfer(PLImage* source, PLImage* reference, PLImage* destination, int32_t code,
                       int32_t colourMode, PLImage* mask, bool consuming = false,
                       float spanTop = 1.5f) {
  if (consuming) {
    return PLColorTransferConsuming(source, reference, destination, code, colourMode, mask,
                                    spanTop);
  }
  // The amount is never handed on: the entry blends itself.
  return PLColorTransfer(source, reference, destination, code, nullptr, nullptr, 1.0f, colourMode,
                         mask, spanTop);
}

// An inverted copy of image (R, G, B become maximum - value), in the image's own layout.
ImagePtr InvertedCopyOf(PLImage& image) {
  ImagePtr copy = NewImage(image.width, image.height, image.channels, image.pixelType);
  copy->maxValue = image.maxValue;
  Check(InvertRGBInto(copy.get(), &image));
  return copy;
}

// Histogram matching of the inverted colours, on inverted working copies: the caller's source and
// reference stay as they are whatever happens.
int32_t InvertedHistogram(PLImage& destination, PLImage& source, PLImage& reference,
                          int32_t colourMode, PLImage* mask) {
  ImagePtr src = InvertedCopyOf(source);
  ImagePtr ref = InvertedCopyOf(reference);
  int32_t status =
      GlobalTransfer(src.get(), ref.get(), &destination, kPLTransferHistogram, colourMode, mask);
  Check(InvertRGB(&destination));
  return status;
}

// The filter chooses which pixels are measured, not the range of the result: a value outside the
// cut range keeps its distance from the end it lies beyond (end holds the mapped low end, then the
// mapped high end, as RGBA pixels). Values that are not numbers stay as the table left them.
void ShiftOutsideTheCut(PLImage& mapped, const PLImage& original, float cutLow, float cutHigh,
                        const float* end) {
  for (int64_t y = 0; y < mapped.height; ++y) {
    float* m = reinterpret_cast<float*>(mapped.PixelAddress(0, y));
    const float* o = reinterpret_cast<const float*>(original.PixelAddress(0, y));
    for (int64_t x = 0; x < mapped.width; ++x, m += 4, o += 4) {
      for (int k = 0; k < 3; ++k) {
        if (o[k] < cutLow)
          m[k] = end[k] + (o[k] - cutLow);
        else if (o[k] > cutHigh)
          m[k] = end[4 + k] + (o[k] - cutHigh);
      }
    }
  }
}

// The values of an image that the range table over [cutLow, cutHigh] of the given bin count
// counts (the test of its counts, PLChannelCDFs): a float RGBA copy in which each channel keeps
// them and holds not-a-number for the others, which the ends' measure does not count either, so
// that the ends are placed among the very values the table matched; and per channel the least
// and greatest of them in pixels that count (low above high where there are none).
struct TableCounted {
  ImagePtr values;
  float low[3], high[3];
};
TableCounted TableCountedValues(const PLImage& image, float cutLow, float cutHigh, int32_t bins,
                                float threshold) {
  TableCounted counted{NewImage(image.width, image.height, 4, kPLPixelFloat),
                       {INFINITY, INFINITY, INFINITY},
                       {-INFINITY, -INFINITY, -INFINITY}};
  const float fbins = static_cast<float>(bins), limit = fbins + 1.0f;
  const float inverse = 1.0f / (cutHigh - cutLow);
  for (int64_t y = 0; y < image.height; ++y) {
    const float* p = reinterpret_cast<const float*>(image.PixelAddress(0, y));
    float* c = reinterpret_cast<float*>(counted.values->PixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4, c += 4) {
      for (int k = 0; k < 3; ++k) {
        const float f = ((p[k] - cutLow) * fbins) * inverse;
        if (!(f > -1.0f && f < limit)) {
          c[k] = std::numeric_limits<float>::quiet_NaN();
          continue;
        }
        c[k] = p[k];
        if (!(threshold <= p[3])) continue;
        counted.low[k] = std::min(counted.low[k], p[k]);
        counted.high[k] = std::max(counted.high[k], p[k]);
      }
      c[3] = p[3];
    }
  }
  return counted;
}

// Histogram matching through one table built from the pixels between the cut levels, and applied
// over the same range: destination = source mapped through the table, values outside the range
// shifted with its ends. The table cannot place a channel's sparse ends any more than the global
// match's can (HistogramEnds.h): they are placed by their order among the values the table
// counted, as the global match places them, so that a picture matched to itself comes back as it
// does without the filter, whatever the filter cuts. Placed among other values than the table's
// (those of the cut pixels, or beyond the cut levels), they broke the order of a graded match.
void RangeHistogram(PLImage& destination, PLImage& source, PLImage& reference, float cutLow,
                    float cutHigh) {
  if (!std::isfinite(cutLow) || !std::isfinite(cutHigh) || !(cutLow < cutHigh))
    PLThrow(kPLErrInvalid);
  const float range = cutHigh - cutLow;
  // Integer images are measured and mapped as floats. When the destination has the source's
  // layout, the float copy of the source that is measured is also the one mapped, and converted
  // back once: the same values as copying the source and mapping the copy.
  ImagePtr srcHolder, refHolder;
  PLImage& src = AsFloatRGBA(source, srcHolder);
  PLImage& ref = AsFloatRGBA(reference, refHolder);
  PLHistogramEnds tails;
  const TableCounted srcCounted =
      TableCountedValues(src, cutLow, cutHigh, kRangeBins, kRangeThreshold);
  TableCounted refCounted = TableCountedValues(ref, cutLow, cutHigh, kRangeBins, kRangeThreshold);
  tails.Measure(*srcCounted.values, *refCounted.values, kRangeThreshold);
  refCounted.values.reset();
  TableOwner owner;
  owner.table = PLHistogramMatchTable(&src, &ref, kRangeThreshold, cutLow, cutHigh, kRangeBins);
  if (!owner.table) PLThrow(kPLErrMemory);
  // The table spans [cutLow, cutHigh]: its ends are fractions 0 and 1 of that span.
  PLRampHistogramTableEnds(owner.table, kRangeBins, 0.0f, 1.0f);
  const int64_t length = HistogramTableLength(kRangeBins);
  auto map = [&](PLImage& image) {
    Check(QVApplyBRT(&image, owner.table, length, -cutLow, 1.0f / range, range, kRangeBins));
  };
  // Where the two ends of the range go.
  PLImage ends(2, 1, 4, kPLPixelFloat, 0);
  float* end = reinterpret_cast<float*>(ends.PixelAddress(0, 0));
  for (int k = 0; k < 4; ++k) {
    end[k] = k < 3 ? cutLow : 1.0f;
    end[4 + k] = k < 3 ? cutHigh : 1.0f;
  }
  map(ends);
  // The table's own ends are no better than its other sparse values: where a channel is placed,
  // the cut levels go as the placement takes a value beyond the counted extremes, keeping its
  // distance from them, so that the values beyond the cut follow on from the placed ones.
  for (int k = 0; k < 3; ++k) {
    if (!(srcCounted.low[k] <= srcCounted.high[k]) || !(refCounted.low[k] <= refCounted.high[k]))
      continue;
    end[k] = static_cast<float>(static_cast<double>(refCounted.low[k]) +
                                (static_cast<double>(cutLow) - srcCounted.low[k]));
    end[4 + k] = static_cast<float>(static_cast<double>(refCounted.high[k]) +
                                    (static_cast<double>(cutHigh) - srcCounted.high[k]));
  }
  if (destination.pixelType == kPLPixelFloat && destination.channels == 4 && &destination != &src &&
      !PLSizesDiffer(&destination, &src) && !PLImagesShareMemory(&destination, &src)) {
    Check(QVCopy(&destination, &source));
    map(destination);
    ShiftOutsideTheCut(destination, src, cutLow, cutHigh, end);
    tails.Place(*srcCounted.values, destination, false);
    return;
  }
  ImagePtr mapped = NewImage(src.width, src.height, 4, kPLPixelFloat);
  Check(QVCopy(mapped.get(), &src));
  map(*mapped);
  ShiftOutsideTheCut(*mapped, src, cutLow, cutHigh, end);
  tails.Place(*srcCounted.values, *mapped, false);
  if (destination.pixelType != kPLPixelFloat && destination.channels == 4 &&
      PLSameLayout(destination, source) && destination.maxValue == source.maxValue) {
    Check(PLCopyConvertCentered(&destination, mapped.get()));
    return;
  }
  Check(QVCopy(&destination, mapped.get()));
}

// destination = copy + (destination - copy) x amount on colour weighted by alpha: both are
// premultiplied (in float working images for 8-bit and 16-bit ones), mixed, and the colour is
// divided by the mixed alpha again. Opaque pairs mix directly, which is the same thing. An
// amount of 0 is the copy as it is: multiplied by its alpha and divided again, a semi-transparent
// colour came back a rounding off, which the Luminance and Chroma steps after it magnified in
// colours whose channels lie far apart (-18.9 came back -28.7 at an alpha of 0.284).
void BlendStraight(PLImage& destination, PLImage& sourceCopy, float amount) {
  if (!PLSameLayout(destination, sourceCopy)) PLThrow(kPLErrInvalid);
  if (amount == 0.0f) {
    Check(QVCopy(&destination, &sourceCopy));
    return;
  }
  if (destination.channels != 4 ||
      (!QVAlphaIsNotFullOn(&destination) && !QVAlphaIsNotFullOn(&sourceCopy))) {
    Check(QVBlend(&destination, &sourceCopy, amount));
    return;
  }
  ImagePtr dstHolder, copyHolder;
  PLImage* dst = &destination;
  if (destination.pixelType != kPLPixelFloat) {
    dstHolder = NewImage(destination.width, destination.height, 4, kPLPixelFloat);
    Check(QVCopy(dstHolder.get(), &destination));
    dst = dstHolder.get();
  }
  copyHolder = NewImage(sourceCopy.width, sourceCopy.height, 4, kPLPixelFloat);
  Check(QVCopy(copyHolder.get(), &sourceCopy));
  Check(PLPremultiplyRGBA(copyHolder.get()));
  Check(PLPremultiplyRGBA(dst));
  Check(QVBlend(dst, copyHolder.get(), amount));
  Check(PLUnpremultiply(dst));
  if (dst != &destination) Check(QVCopy(&destination, dst));
}

bool TransfersSomething(int32_t kind) {
  switch (kind) {
  case kQVTransferCopy:
  case kQVTransferMeanShift:
  case kQVTransferGainOffset:
  case kQVTransferIterativeHistogram:
  case kQVTransferHistogram:
  case kQVTransferInvertedHistogram: return true;
  default: return false;
  }
}

int32_t Transfer(PLImage* destination, PLImage* source, PLImage* reference, PLImage* sourceCopy,
                 PLImage* mask, float amount, int32_t kind, bool windowFlag, int32_t colourMode,
                 int32_t blendMode, bool cutFlag, float cutLow, float cutHigh, bool consuming,
                 float spanTop, int32_t& status) {
  // Luminance's finish mixes the match with the Source after it: the top is held in RGB and
  // L*a*b* (Chroma's too, whose colours the L*a*b* hold judges with the Source's a*) alone.
  if (colourMode != kPLSpaceRGB && colourMode != kPLSpaceLab &&
      colourMode != kPLSpaceLabSourceRedGreen)
    spanTop = 1.5f;
  if (colourMode == kQVColourModeLuminance) colourMode = kPLSpaceRGB;
  if (TransfersSomething(kind) &&
      (!destination || !source || (kind != kQVTransferCopy && !reference)))
    PLThrow(kPLErrInvalid);
  switch (kind) {
  case kQVTransferCopy: Check(QVCopy(destination, source)); break;
  case kQVTransferMeanShift:
    status = GlobalTransfer(source, reference, destination, kPLTransferMeanShift, colourMode, mask,
                            consuming);
    break;
  case kQVTransferGainOffset:
    status = GlobalTransfer(source, reference, destination, kPLTransferGainOffset, colourMode, mask,
                            consuming);
    break;
  case kQVTransferIterativeHistogram:
    status = GlobalTransfer(source, reference, destination, kPLTransferIterativeHistogram,
                            colourMode, mask, consuming, spanTop);
    break;
  case kQVTransferHistogram:
    // In L*a*b* the filter's cut is the source's and reference's alpha: the global match
    // measures the pixels it keeps and places the values beyond what they hold from its ends.
    // The range table is measured before the destination is written, which may lie on the
    // reference.
    if (cutFlag && colourMode != kPLSpaceLab)
      RangeHistogram(*destination, *source, *reference, cutLow, cutHigh);
    else
      status = GlobalTransfer(source, reference, destination, kPLTransferHistogram, colourMode,
                              mask, consuming, spanTop);
    break;
  case kQVTransferInvertedHistogram:
    status = InvertedHistogram(*destination, *source, *reference, colourMode, mask);
    break;
  default: break;
  }
  // Memory the global transfer could not have stops the work, as it does anywhere else.
  if (status == kPLErrMemory) PLThrow(kPLErrMemory);

  if (windowFlag && mask && destination) {
    // Values are carried over unscaled, so the mask must share the destination's pixel type.
    if (mask->pixelType != destination->pixelType) PLThrow(kPLErrInvalid);
    Check(destination->CopyCHannelIntoCHannelUnscaled(3, mask, 0));
  }

  const double a = amount;
  if ((a < 0.999 || a > 1.0001) && destination) {
    if (blendMode == kQVBlendAsTheyAre) {
      Check(QVBlend(destination, sourceCopy, amount));
    } else {
      if (!sourceCopy) PLThrow(kPLErrInvalid);
      BlendStraight(*destination, *sourceCopy, amount);
    }
  }
  return status;
}

int32_t GuardedTransfer(PLImage* destination, PLImage* source, PLImage* reference,
                        PLImage* sourceCopy, PLImage* mask, float amount, int32_t kind,
                        bool windowFlag, int32_t colourMode, int32_t blendMode, bool cutFlag,
                        float cutLow, float cutHigh, bool consuming, float spanTop) {
  int32_t status = 0;
  try {
    return Transfer(destination, source, reference, sourceCopy, mask, amount, kind, windowFlag,
                    colourMode, blendMode, cutFlag, cutLow, cutHigh, consuming, spanTop, status);
  } catch (PLErr code) {
    // The effects tell running out of memory apart from every other failure.
    return code == kPLErrMemory ? kQVTransferOutOfMemory : 1;
  } catch (const std::bad_alloc&) {
    return kQVTransferOutOfMemory;
  } catch (...) {
    return 1;
  }
}

} // namespace

int32_t QVColorTransfer(PLImage* destination, PLImage* source, PLImage* reference,
                        PLImage* sourceCopy, PLImage* mask, float amount, int32_t kind,
                        bool windowFlag, int32_t colourMode, int32_t blendMode, float spare) {
  return QVColorTransferRange(destination, source, reference, sourceCopy, mask, amount, kind,
                              windowFlag, colourMode, blendMode, spare, false, 0.0f, 1.0f);
}

int32_t QVColorTransferRange(PLImage* destination, PLImage* source, PLImage* reference,
                             PLImage* sourceCopy, PLImage* mask, float amount, int32_t kind,
                             bool windowFlag, int32_t colourMode, int32_t blendMode, float,
                             bool cutFlag, float cutLow, float cutHigh, float spanTop) {
  return GuardedTransfer(destination, source, reference, sourceCopy, mask, amount, kind, windowFlag,
                         colourMode, blendMode, cutFlag, cutLow, cutHigh, false, spanTop);
}

int32_t QVColorTransferConsuming(PLImage* destination, PLImage* source, PLImage* reference,
                                 PLImage* sourceCopy, PLImage* mask, float amount, int32_t kind,
                                 bool windowFlag, int32_t colourMode, int32_t blendMode,
                                 bool cutFlag, float cutLow, float cutHigh, float spanTop) {
  return GuardedTransfer(destination, source, reference, sourceCopy, mask, amount, kind, windowFlag,
                         colourMode, blendMode, cutFlag, cutLow, cutHigh, true, spanTop);
}

float* PLHistogramMatchTable(PLImage* source, PLImage* reference, float threshold, float min,
                             float max, int32_t bins) {
  if (!source || !reference) PLThrow(kPLErrInvalid);
  ImagePtr srcHolder, refHolder;
  PLImage& src = AsFloatRGBA(*source, srcHolder);
  PLImage& ref = AsFloatRGBA(*reference, refHolder);
  TableOwner refCDF, srcCDF;
  refCDF.table = PLChannelCDFs(&ref, bins, threshold, min, max);
  if (!refCDF.table) return nullptr;
  srcCDF.table = PLChannelCDFs(&src, bins, threshold, min, max);
  if (!srcCDF.table) return nullptr;
  return BuildHistogramMatchLUT(srcCDF.table, refCDF.table, bins);
}

void PLRampHistogramTableEnds(float* table, int32_t count, float low, float high) {
  if (!table || count < 1 || !std::isfinite(low) || !std::isfinite(high)) return;
  const float a = static_cast<float>(count) * low + 0.5f;
  float d = static_cast<float>(count) * high + 0.5f;
  for (int32_t k = 0; k < 3; ++k) {
    float* t = table + static_cast<int64_t>(k) * (static_cast<int64_t>(count) + 1);
    int32_t lowIndex = 0, highIndex = 1;
    for (int32_t i = 0; i < count; ++i) {
      if (t[i] <= a) lowIndex = i + 1;
      if (t[i] >= d) highIndex = i + 1;
    }
    float dk = d == static_cast<float>(count) ? static_cast<float>(count - 1) : d;
    float topF = static_cast<float>(highIndex) < dk ? static_cast<float>(highIndex) : dk;
    // A position below the table (a negative high) starts the ramp at its first entry.
    int32_t top = topF > 0.0f ? static_cast<int32_t>(topF) : 0;
    if (top == 1) top = count - 1;
    const float e0 = t[lowIndex], e1 = t[top], e2 = t[count - 1];
    for (int32_t i = 0; i < count; ++i) {
      if (lowIndex > 0 && i <= lowIndex)
        t[i] = static_cast<float>(i) / static_cast<float>(lowIndex) * e0;
      if (top < count - 1 && i > top)
        t[i] = e1 + static_cast<float>(i - top) / static_cast<float>(count - 1 - top) * (e2 - e1);
    }
  }
}
