#include "HistogramLevelRoad.h"

#include <memory>

#include "ColourFinish.h"
#include "ColourRender.h"
#include "PointwiseMatch.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/pixels/ImageLayout.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/HistogramMatch.h"

namespace vantrel {

namespace {

// The levels cannot decide the match: the general road does it.
struct LeftToTheGeneralRoad {};

} // namespace

bool LevelFrame(const PLImage& image, int32_t pixelType) {
  return image.channels == 4 && image.pixelType == pixelType &&
         image.maxValue == kPLMaxValue[pixelType] && image.pixels && image.width > 0 &&
         image.height > 0 && !image.CPUAccessStale();
}

bool FloatFrame(const PLImage& image) {
  return image.channels == 4 && image.pixelType == kPLPixelFloat && image.maxValue == 1.0f &&
         image.pixels && image.width > 0 && image.height > 0 && !image.CPUAccessStale();
}

bool FloatMatchFrames(const PLImage& source, const PLImage& output) {
  return FloatFrame(source) && FloatFrame(output) && source.width == output.width &&
         source.height == output.height && !PLImagesShareMemory(&source, &output);
}

bool FloatMatchReference(PLImage& reference, const PLImage& output, bool straighten) {
  return FloatFrame(reference) && !PLImagesShareMemory(&reference, &output) &&
         !(straighten && !AlphaFullEverywhere(reference));
}

bool HistogramLevelRoad::countSource(const PLImage& source, const PLImage& output) {
  type_ = -1;
  sourceCounts_ = QVWorkingBlock();
  const int32_t type = source.pixelType;
  if ((type != kPLPixel8 && type != kPLPixel16) || !LevelFrame(source, type) ||
      !LevelFrame(output, type) || source.width != output.width || source.height != output.height) {
    return false;
  }
  const size_t levels = type == kPLPixel8 ? 256 : 65536;
  // Straight and premultiplied colour are one under full alpha, and no alpha step moves it. The
  // counts are left uncleared for the count to write (clearing fresh pages here was a serial
  // stretch of every 16-bit frame).
  QVWorkingBlock counts(3 * levels * sizeof(uint64_t));
  if (!PLCountOpaqueLevels(source, counts.as<uint64_t>())) return false;
  sourceCounts_ = std::move(counts);
  type_ = type;
  return true;
}

bool HistogramLevelRoad::match(const PLImage& reference, const HistogramLevelSteps& steps,
                               const PLImage& source, PLImage& output) {
  if (type_ < 0 || source.pixelType != type_ || output.pixelType != type_) return false;
  // The global transfer the colour transfer runs for the kind in RGB.
  int32_t global = kPLTransferHistogram;
  switch (steps.kind) {
  case kQVTransferHistogram: break;
  case kQVTransferIterativeHistogram: global = kPLTransferIterativeHistogram; break;
  default: return false;
  }
  const size_t levels = type_ == kPLPixel8 ? 256 : 65536;
  QVWorkingBlock referenceCounts(3 * levels * sizeof(uint64_t));
  if (!LevelFrame(reference, type_) ||
      !PLCountOpaqueLevels(reference, referenceCounts.as<uint64_t>())) {
    return false;
  }
  const int gammaSpace = steps.gammaSpace;
  // The top of the span in the gamma space, as the general road hands it to the transfer in RGB:
  // in linear light the transfer is the rank match of the frames, had from their counts.
  const float spanTop = SpanTopInGammaSpace(gammaSpace);
  const float amount = steps.amount;
  LevelTables tables;
  bool built = false;
  try {
    built = tables.build(type_, [&](PLImage& sourceLevels) {
      // Source and reference share their depth, so the reference's float copy holds the
      // same value for each level.
      WorkingImage referenceLevels =
          WorkingFloatRGBA(nullptr, sourceLevels.width, sourceLevels.height);
      Check(QVCopy(referenceLevels.get(), &sourceLevels));
      ApplyGammaSpace(gammaSpace, false, &sourceLevels, referenceLevels.get());
      // The transfer's mix with the Source, as the transfer decides it.
      WorkingImage sourceCopy;
      if (AmountMixes(amount)) {
        sourceCopy = WorkingFloatRGBA(nullptr, sourceLevels.width, sourceLevels.height);
        Check(QVCopy(sourceCopy.get(), &sourceLevels));
      }
      WorkingImage result = WorkingFloatRGBA(nullptr, sourceLevels.width, sourceLevels.height);
      bool decided = true;
      const int32_t code = PLColorTransferLevelsRGB(
          PLLevelImage{&sourceLevels, sourceCounts_.as<uint64_t>()},
          PLLevelImage{referenceLevels.get(), referenceCounts.as<uint64_t>()}, result.get(), global,
          &decided, &reference, spanTop);
      // A failed transfer is reported by the general road, which fails the same way.
      if (code != 0 || !decided) throw LeftToTheGeneralRoad{};
      if (sourceCopy) {
        // Opaque on both sides, the straight mix is the plain blend.
        if (QVAlphaIsNotFullOn(result.get()) || QVAlphaIsNotFullOn(sourceCopy.get())) {
          throw LeftToTheGeneralRoad{};
        }
        Check(QVBlend(result.get(), sourceCopy.get(), amount));
      }
      ApplyGammaSpace(gammaSpace, true, result.get(), sourceCopy.get());
      return result;
    });
  } catch (const LeftToTheGeneralRoad&) {
    return false;
  }
  // A result whose alpha is not full would be premultiplied by the general road.
  if (!built) return false;
  tables.apply(source, output);
  return true;
}

} // namespace vantrel
