// Histogram matching of float images: the rounds of tables that bring the source's cumulative
// histograms to the reference's, applied to the image or gathered into one table. Shared rules:
// ColourStatistics.h.
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "ColourStatistics.h"
#include "HistogramInternal.h"
#include "HistogramMatch.h"

#include "ColourStatsRows.h"
#include "image/core/Dispatch.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/WholeImage.h"

using namespace plstats;
using namespace plhist;

namespace {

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

// PLHistogramMatch; with fromSource, an output of the source's size need not hold the source's
// pixels: the first table is applied from the source into it. sourceCDFs and referenceCDFs,
// when given, stand for the source's and the reference's measures.
// With an over (fromSource only), the second round lays it over the rows it writes and takes
// their range, as if that round were the last; where the round turns out not to be, the output
// is made again what the round would have left (the source through its two tables) before the
// next one, and the over is left to the caller (over->laid false).
int32_t Match(PLImage* source, PLImage* reference, PLImage* output, float threshold, float min,
              float max, int32_t bins, bool fromSource, const float* sourceCDFs = nullptr,
              const float* referenceCDFs = nullptr, OverStep* over = nullptr) {
  if (max - min <= 0.0f) return 0;
  if (!source || source->pixelType != kPLPixelFloat) return kPLErrInvalid;
  try {
    CheckRange(min, max);
    CheckBins(bins);
    PLImage& src = ReadableRGBA(source);
    ReadableRGBA(reference);
    PLImage& out = WritableRGBA(output);

    Table r = referenceCDFs ? Need(TryAllocTable(bins))
                            : Need(PLChannelCDFs(reference, bins, threshold, min, max));
    if (referenceCDFs)
      std::memcpy(r.get(), referenceCDFs, HistogramTableLength(bins) * sizeof(float));
    Table s = sourceCDFs ? Need(TryAllocTable(bins))
                         : Need(PLChannelCDFs(source, bins, threshold, min, max));
    if (sourceCDFs) std::memcpy(s.get(), sourceCDFs, HistogramTableLength(bins) * sizeof(float));
    Table t = Need(BuildHistogramMatchLUT(s.get(), r.get(), bins));

    // An output of another size is transformed alongside a working copy of the source, which
    // is measured instead. The copy and its first transform are one pass.
    Working work;
    if (out.width != src.width || out.height != src.height) work = WorkingImage(src);

    ApplyArgs a = RangeArgs(bins, min, max);
    Table firstTable, secondTable;
    auto lays = [&](int round) { return over && fromSource && !work && round == 2; };
    MatchRounds(
        t, s, r.get(), bins, a, nullptr,
        // A further measure would not be used, nor would the working copy.
        [&] { ApplyTable(out, a); },
        [&](int round) {
          if (work) {
            ApplyTable(out, a);
            return ApplyTableAndMeasure(round == 1 ? src : *work, *work, a, threshold, min, max);
          }
          return ApplyTableAndMeasure(fromSource && round == 1 ? src : out, out, a, threshold, min,
                                      max, lays(round) ? over : nullptr);
        },
        // The first two tables, kept while the second round's over may have to be taken back.
        [&](int round, Table& table) {
          if (over && round <= 2) (round == 1 ? firstTable : secondTable) = std::move(table);
        },
        [&](int round) {
          if (!lays(round)) return;
          over->laid = false;
          a.table = firstTable.get();
          ApplyTable(src, out, a);
          a.table = secondTable.get();
          ApplyTable(out, a);
        });
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

} // namespace

int32_t PLHistogramMatch(PLImage* source, PLImage* reference, PLImage* output, float threshold,
                         float min, float max, int32_t bins, const float* sourceCDFs,
                         const float* referenceCDFs) {
  return Match(source, reference, output, threshold, min, max, bins, false, sourceCDFs,
               referenceCDFs);
}

int32_t PLHistogramMatchInto(PLImage* source, PLImage* reference, PLImage* output, float threshold,
                             float min, float max, int32_t bins, const float* sourceCDFs,
                             const float* referenceCDFs) {
  // The first round reads the source itself only where nothing before it can fail: a float RGBA
  // source and an output of its layout, another image, and a usable range and bin count.
  const bool direct = source && output && source != output && source->pixelType == kPLPixelFloat &&
                      source->channels == 4 && PLSameLayout(*source, *output) && max - min > 0.0f &&
                      std::isfinite(min) && std::isfinite(max) && std::isfinite(max - min) &&
                      bins >= 1 && bins <= kHistogramMaxBins && source->pixels && output->pixels &&
                      !source->MissingPixels() && !output->MissingPixels() &&
                      !PLImagesShareMemory(source, output);
  if (!direct) {
    if (const int32_t code = PLCopyImage(output, source)) return code;
    return Match(source, reference, output, threshold, min, max, bins, false, sourceCDFs,
                 referenceCDFs);
  }
  const int32_t code =
      Match(source, reference, output, threshold, min, max, bins, true, sourceCDFs, referenceCDFs);
  // A failure before the first round leaves the output as the copy would have.
  if (code != 0) PLCopyImage(output, source);
  return code;
}

int32_t PLHistogramMatchIntoOver(PLImage* source, PLImage* reference, PLImage* output,
                                 float threshold, float min, float max, int32_t bins,
                                 const float* sourceCDFs, PLImage* over, bool* laid, float* low,
                                 float* high, const float* referenceCDFs) {
  if (laid) *laid = false;
  auto usable = [](const PLImage* i) {
    return i && i->pixelType == kPLPixelFloat && i->channels == 4 && i->pixels &&
           !i->MissingPixels() && !i->CPUAccessStale() && !i->clBuffer && !i->clImage;
  };
  // The over is laid in the second round's pass where the match takes its first table straight
  // from the source (PLHistogramMatchInto's one-pass form) and the over would run on the CPU.
  const bool direct =
      usable(source) && usable(output) && usable(over) && source != output && over != output &&
      PLSameLayout(*source, *output) && over->width == output->width &&
      over->height == output->height && output->height <= INT32_MAX && max - min > 0.0f &&
      std::isfinite(min) && std::isfinite(max) && std::isfinite(max - min) && bins >= 1 &&
      bins <= kHistogramMaxBins && !PLImagesShareMemory(source, output) &&
      !PLImagesShareMemory(over, output) &&
      OCLDispatch(gOpenCLModeCompositePreMult) == OCLPath::CPU && laid && low && high;
  if (!direct)
    return PLHistogramMatchInto(source, reference, output, threshold, min, max, bins, sourceCDFs,
                                referenceCDFs);
  plpix::Prepare(*over, true);
  OverStep step{over, false, 1e6f, -1e6f};
  const int32_t code = Match(source, reference, output, threshold, min, max, bins, true, sourceCDFs,
                             referenceCDFs, &step);
  // A failure before the first round leaves the output as the copy would have.
  if (code != 0) {
    PLCopyImage(output, source);
    return code;
  }
  *laid = step.laid;
  *low = step.low;
  *high = step.high;
  return 0;
}

float* PLHistogramMatchIterative(PLImage* source, PLImage* reference, float threshold, float min,
                                 float max, int32_t bins, int32_t* code, float* cdfs) {
  if (code) *code = 0;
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
    if (cdfs) CopyCDFs(r.get(), s.get(), bins, cdfs);
    Table t = Need(BuildHistogramMatchLUT(s.get(), r.get(), bins));
    Table accumulated(IdentityHistogramLUT(bins));

    ApplyArgs a = RangeArgs(bins, min, max);
    MatchRounds(
        t, s, r.get(), bins, a, accumulated.get(), [&] { ApplyTable(*work, *work, a); },
        [&](int round) {
          return ApplyTableAndMeasure(round == 1 ? src : *work, *work, a, threshold, min, max);
        });
    return HistogramLUTFromPixelPairs(source, work.get(), a.scale, a.offset, accumulated.get(),
                                      bins);
  } catch (PLErr e) {
    if (code) *code = e;
    return nullptr;
  }
}
