// Global colour transfer in RGB, L*a*b*, HSL and HSV. Shared rules: ColourTransfer.h.
#include "GlobalTransfer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ColourStatistics.h"
#include "CrowdedBins.h"
#include "HistogramEnds.h"
#include "HistogramMatch.h"
#include "LevelStatistics.h"
#include "LevelTable.h"
#include "RankMatch.h"
#include "image/filtering/Resize.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelRows.h"

namespace {

using ImagePtr = std::unique_ptr<PLImage>;

struct TableFree {
  void operator()(float* p) const { QVMemFree(p); }
};
using Table = std::unique_ptr<float, TableFree>;

void Check(int32_t code) {
  if (code != 0) PLThrow(code);
}

bool IsFloatRGBA(const PLImage* image) {
  return image && image->pixelType == kPLPixelFloat && image->channels == 4;
}

// A float RGBA working image of the given image's size.
ImagePtr NewWorking(const PLImage& sizeOf) {
  return std::make_unique<PLImage>(sizeOf.width, sizeOf.height, 4, kPLPixelFloat, 0);
}

// A float RGBA working image holding a converted copy of the image.
ImagePtr WorkingCopy(PLImage& image) {
  ImagePtr copy = NewWorking(image);
  Check(PLCopyImage(copy.get(), &image));
  return copy;
}

// Means (and deviations when asked for) straight from the levels of an 8-bit or 16-bit RGBA
// image: the bits its float working copy would give, without making the copy. False, with
// nothing measured, for any other image.
bool LevelStatisticsOf(PLImage* image, float threshold, bool deviations, float means[3],
                       float devs[3]) {
  if (!image || image->channels != 4 ||
      (image->pixelType != kPLPixel8 && image->pixelType != kPLPixel16))
    return false;
  // The converting copy's scale: a float image's maximum (1) over this one's.
  const float scale = 1.0f / image->maxValue;
  if (!std::isfinite(scale) || !(scale > 0.0f)) return false;
  const plstats::LevelStatistics s = plstats::MeasureLevels(image, scale, threshold, deviations);
  for (int k = 0; k < 3; ++k) {
    means[k] = deviations ? s.deviationMeans[k] : s.means[k];
    if (deviations) devs[k] = s.deviations[k];
  }
  return true;
}

// An 8-bit or 16-bit RGBA source and output of one size: each value of the statistic transfers
// result depends on its own level alone (the working copy's conversion, a per-channel gain and
// offset, the clamping conversion back), so the result is a table of the source's levels.
bool LevelTableRoute(const PLImage* source, const PLImage* output) {
  auto integerRGBA = [](const PLImage* im) {
    return im && im->channels == 4 && (im->pixelType == kPLPixel8 || im->pixelType == kPLPixel16);
  };
  return integerRGBA(source) && integerRGBA(output) && !PLSizesDiffer(output, source);
}

// The statistic transfer through a table of the source's levels (PLLevelTableOf, alpha a level
// like the colour), the frame mapped through it.
template <class Apply> void MapThroughLevelTable(PLImage& source, PLImage& output, Apply apply) {
  PLLevelTable table;
  PLLevelTableOf(
      source.pixelType, source.maxValue, true, output.pixelType, output.maxValue,
      [&](PLImage& levels) {
        apply(levels);
        return &levels;
      },
      &table);
  plpix::Prepare(source, true);
  plpix::Prepare(output, output.pixels != source.pixels);
  PLLookUpLevels(table, source, output);
}

bool IsCopy(int32_t kind) { return kind == kPLTransferCopy || kind == kPLTransferSpaceCopy; }

// The statistic transfers keep the histogram range at [0, 1].
bool KeepsUnitRange(int32_t kind) {
  return kind == kPLTransferGainOffset || kind == kPLTransferMeanShift;
}

// An amount far enough from 1 mixes the result with the source.
bool Mixes(float amount) {
  const double a = amount;
  return a < 0.999 || a > 1.0001;
}

// measuredOnly (may be null): PLAutomaticHistogramParameters's, cleared for given parameters.
QVHistogramParameter ChooseParameters(const QVHistogramParameter* given, PLImage& source,
                                      PLImage& reference, bool keepUnitRange,
                                      bool* measuredOnly = nullptr) {
  if (measuredOnly) *measuredOnly = false;
  if (given) return *given;
  QVHistogramParameter p;
  PLAutomaticHistogramParameters(&source, &reference, keepUnitRange, &p, measuredOnly);
  return p;
}

// The iterative histogram kind: the reference is matched towards the source, and the table's
// move is reflected about the source: result = 2 x source - (source through the table). A channel
// whose reflection strays from the table's inverse (a move too large for it) takes the inverse.
// A mask becomes the source's alpha, so that the blend clears the pixels outside it.
// The reflected apply writes every pixel of the output from the source; an output that does not
// hold the source's copy yet (copied false) takes it when the transfer fails before then.
// automatic: the grid was chosen from the images, and is fitted to their ends. missable: an
// automatic grid, whose table may miss the source (PLIterativeTableMissesSource): false is
// then returned with nothing written, and the rank match must be taken instead. judged (without
// a mask): the reflection's output is judged against the rank match in the bins the source
// crowds or whose ranks the reference crowds (PLCrowdedBins), as the plain kind's is (in RGB
// over the span up to spanTop, the top in the gamma space): false is then returned once the
// output is written, and the rank match must be taken from referenceKept where it was kept (the
// output lying on the reference). In L*a*b*, spanTop is the RGB top the judge reads its miss in
// RGB against (0: none; PLCrowdedBins::Measure).
bool IterativeReflection(PLImage& sw, PLImage& rw, PLImage& ow, QVHistogramParameter p,
                         PLImage* mask, bool requireTable, bool copied, bool automatic,
                         bool missable, bool lab, bool judged, float spanTop,
                         ImagePtr& referenceKept) {
  auto fail = [&](int32_t code) {
    if (!copied) PLCopyImage(&ow, &sw);
    PLThrow(code);
  };
  // The ends are measured on the images as the table sees them: the output may lie on the
  // reference. A mask changes what they are placed among: they are measured again once it is
  // laid.
  PLHistogramEnds ends;
  bool measured = false;
  if (automatic && PLHistogramGridCapped(p)) {
    try {
      ends.Measure(sw, rw, p.minAlpha);
    } catch (PLErr e) {
      fail(e);
    }
    PLFitHistogramGridToEnds(&p, ends);
    measured = !mask;
  }
  if (automatic) PLWidenFlatHistogramGrid(&p);
  int32_t tableCode = 0;
  std::vector<float> cdfs;
  if (missable) cdfs.resize(static_cast<size_t>(2 * HistogramTableLength(p.bins)));
  Table table(PLHistogramMatchIterative(&rw, &sw, p.minAlpha, p.low, p.high, p.bins, &tableCode,
                                        missable ? cdfs.data() : nullptr));
  // Without the memory for its table the match cannot be had, whether it must have one or not.
  if (!table && tableCode == kPLErrMemory) fail(kPLErrMemory);
  if (!table && requireTable) fail(kPLErrIncompatible);
  if (table && missable && PLIterativeTableMissesSource(table.get(), cdfs.data(), p.bins, !lab))
    return false;
  // Read before the output is written, which may lie on the reference; the grid's measures are
  // the ones the table was built from.
  PLCrowdedBins crowded;
  if (table && missable && judged) {
    try {
      crowded.Measure(sw, rw, p.minAlpha, p.low, p.high, p.bins, lab ? kPLCrowdedLabUnit : 1.0f,
                      cdfs.data(), spanTop, cdfs.data() + HistogramTableLength(p.bins));
      if (crowded.Crowded() && &rw == &ow && !referenceKept) referenceKept = WorkingCopy(rw);
    } catch (PLErr e) {
      fail(e);
    }
  }
  if (table) UnfoldReflectedHistogramLUT(table.get(), p.bins);
  if (mask) {
    if (const int32_t code = sw.CopyCHannelIntoCHannel(3, mask, 0)) fail(code);
  }
  if (!measured) {
    try {
      ends.Measure(sw, rw, p.minAlpha);
    } catch (PLErr e) {
      fail(e);
    }
  }
  const float range = p.high - p.low;
  Check(PLApplyHistogramTableReflected(&sw, &ow, table.get(),
                                       table ? HistogramTableLength(p.bins) : 0, -p.low,
                                       1.0f / range, range, p.bins));
  ends.Place(sw, ow, true);
  return !crowded.Misses(sw, ow);
}

// The histogram kinds where the automatic grid cannot resolve the images (PLTakesRankMatch,
// PLGridMissesNarrowSpan): the exact rank match, built in full and applied through its map
// (RankMatch.h). The iterative kind's ideal is the same match: its reflection stood for the
// table's inverse. Its mask becomes the source's alpha as there, and the output follows the
// alpha rules of the reflected apply. lab: the images are in L*a*b*, whose map takes the finer
// step (kPLRankMapStepLab).
void RankMatchByKind(int32_t kind, PLImage& sw, PLImage& rw, PLImage& ow, float threshold,
                     PLImage* mask, bool copied, bool lab) {
  const bool reflected = kind == kPLTransferIterativeHistogram;
  try {
    if (reflected && mask) Check(sw.CopyCHannelIntoCHannel(3, mask, 0));
    PLRankMap map;
    PLBuildRankMap(sw, rw, threshold, &map, lab ? kPLRankMapStepLab : kPLRankMapStep);
    PLApplyRankMap(map, sw, ow, reflected);
  } catch (PLErr) {
    if (!copied) PLCopyImage(&ow, &sw);
    throw;
  }
}

bool HistogramKind(int32_t kind) {
  return kind == kPLTransferHistogram || kind == kPLTransferIterativeHistogram;
}

// Whether RGB images of the automatic grid's [low, high] take the rank match as dark plates
// (PLGridMissesNarrowSpan, and for the iterative kind PLIterativeGridMissesSpread): their own
// ranges are measured only where a value lies below 0 (of images without, the union alone
// decides).
bool NarrowFloatPlates(int32_t kind, PLImage& sw, PLImage& rw, float low, float high) {
  if (!(low < 0.0f)) return PLGridMissesNarrowSpan(low, high, low, high);
  if (low < -0.5f) return false;
  float sl = 0.0f, sh = 0.0f, rl = 0.0f, rh = 0.0f;
  Check(PLChannelRange(&sw, kPLPixelFloat, &sl, &sh));
  Check(PLChannelRange(&rw, kPLPixelFloat, &rl, &rh));
  return PLGridMissesNarrowSpan(sl, sh, rl, rh) ||
         (kind == kPLTransferIterativeHistogram && PLIterativeGridMissesSpread(sl, sh, rl, rh));
}

// Whether either image holds values the grid's rounds would count that its range leaves out
// (PLHoldsUnmeasuredValues): the colours of RGB within the magnitude, far out, whose L*a*b* lies
// beyond it, or RGB beyond it itself. Within the grid's range, the rest of both images keeps the
// grid, and the table sent those values onto its end, where the following rounds counted them: a
// few percent of them pushed the match of the rest a grid's length off the rank match.
// measuredOnly: the read of the images' ranges found nothing beyond the magnitude in them.
bool UnmeasuredValuesIn(PLImage& sw, PLImage& rw, float threshold, bool measuredOnly) {
  if (measuredOnly) return false;
  return PLHoldsUnmeasuredValues(sw, threshold) || PLHoldsUnmeasuredValues(rw, threshold);
}

// The statistic transfers shared by the RGB and L*a*b* spaces. automatic: the parameters were
// chosen from the images, and the histogram kinds fit their grid to the images' ends, or take
// the rank match where no grid resolves them. lab: the images are in L*a*b*; in RGB the
// histogram kind's grid is widened to take in [0, 1]. True where the histogram kinds took the
// rank match (images of too few pixels for a grid, PLHistogramSampleSparse, among them).
// spanTop: in RGB, the top of the span [-0.5, 1.5] in the gamma space the images are in (1.5
// without one); in linear light the histogram kinds take the rank match
// (PLGridMissesLinearLight); elsewhere, where their range passes it, what the automatic grid
// sends past it beyond the rank match takes the rank match (PLRankTopHold), which the way out of
// the gamma space would otherwise carry beyond 1.5. In L*a*b*, the same top in RGB where the
// caller found the RGB images' range to leave [0, 1] (LabHoldTop; kPLNoLabHold elsewhere):
// where the grid's match (of either histogram kind, the iterative one without a mask) sends a
// colour back beyond that span that the rank match brings back within it
// (PLRankTopHold::PassesLab), the match is the rank match (true is then returned).
// measuredOnly: ChooseParameters's, for the automatic parameters. heldMoved (may be null): whether
// a hold moved a value, or in L*a*b* took the rank match. sourceRedGreen: the result takes the
// source's a* afterwards (the Chroma finish), and the L*a*b* hold judges its colours so.
// labJudgeTop, in L*a*b*: the top of the RGB span in the gamma space whatever the images' range
// (0: none), on which the automatic histogram kinds judge their crowded bins' miss in RGB too.
bool TransferByKind(int32_t kind, PLImage& sw, PLImage& rw, PLImage& ow,
                    const QVHistogramParameter& p, bool automatic, bool lab, PLImage* mask,
                    bool requireTable, bool copied = true, float spanTop = 1.5f,
                    bool measuredOnly = false, bool* heldMoved = nullptr,
                    bool sourceRedGreen = false, float labJudgeTop = 0.0f) {
  if (heldMoved) *heldMoved = false;
  if (automatic && (kind == kPLTransferHistogram || kind == kPLTransferIterativeHistogram) &&
      ((lab ? PLTakesRankMatchLab(sw, rw, p.low, p.high)
            : PLTakesRankMatch(p.low, p.high) || PLGridMissesLinearLight(spanTop) ||
                  NarrowFloatPlates(kind, sw, rw, p.low, p.high)) ||
       UnmeasuredValuesIn(sw, rw, p.minAlpha, measuredOnly) ||
       PLHistogramSampleSparse(sw, rw, p.minAlpha))) {
    RankMatchByKind(kind, sw, rw, ow, p.minAlpha, mask, copied, lab);
    return true;
  }
  // Measured before the match writes the output, which may lie on the reference (in L*a*b*, by
  // PassesLab after it, from the reference's copy kept below). A mask of the iterative kind
  // replaces the source's alpha in its match, which is then held nowhere.
  PLRankTopHold hold;
  const bool held = automatic && HistogramKind(kind) &&
                    !(mask && kind == kPLTransferIterativeHistogram) &&
                    (lab ? spanTop != kPLNoLabHold : spanTop < p.high);
  // The iterative kind takes the rank match where its hold moves a value: its reflection held
  // value by value is no function a stored analysis carries (a table's reflection, or a map that
  // never falls), whose render sent on past the top what the hold took back.
  const bool heldRanks = held && !lab && kind == kPLTransferIterativeHistogram;
  // In L*a*b*, and where a hold takes the rank match, the reference's copy where the match is
  // built in its memory: the rank match, if it is taken, ranks it.
  ImagePtr referenceKept;
  if (held) {
    try {
      if (!lab) hold.Measure(sw, rw, p.minAlpha, spanTop);
      if ((lab || heldRanks) && &rw == &ow) referenceKept = WorkingCopy(rw);
    } catch (PLErr) {
      if (!copied) PLCopyImage(&ow, &sw);
      throw;
    }
  }
  switch (kind) {
  case kPLTransferGainOffset: PLGainOffsetTransfer(&sw, &rw, &ow, p.minAlpha); break;
  case kPLTransferMeanShift: PLMeanShiftTransfer(&sw, &rw, &ow, p.minAlpha); break;
  case kPLTransferHueRotation: PLHueShift(sw, rw, ow, p.minAlpha, p.low, p.high); break;
  case kPLTransferHistogram: {
    // The tables cannot place a channel's sparse ends (HistogramEnds.h). They are measured
    // before the match writes the output, which may lie on the reference.
    PLHistogramEnds ends;
    try {
      ends.Measure(sw, rw, p.minAlpha);
    } catch (PLErr) {
      if (!copied) PLCopyImage(&ow, &sw);
      throw;
    }
    QVHistogramParameter grid = p;
    if (automatic) PLFitHistogramGridToEnds(&grid, ends);
    const float low = lab ? grid.low : std::min(grid.low, 0.0f);
    const float high = lab ? grid.high : std::max(grid.high, 1.0f);
    // Where the source crowds into a bin, the grid's match is checked against the rank match
    // there (the reference kept for it where the match is built in its memory).
    PLCrowdedBins crowded;
    try {
      if (automatic)
        crowded.Measure(sw, rw, p.minAlpha, low, high, grid.bins, lab ? kPLCrowdedLabUnit : 1.0f,
                        nullptr, lab ? labJudgeTop : spanTop);
      if (crowded.Crowded() && &rw == &ow && !referenceKept) referenceKept = WorkingCopy(rw);
    } catch (PLErr) {
      if (!copied) PLCopyImage(&ow, &sw);
      throw;
    }
    if (copied) {
      Check(PLHistogramMatch(&sw, &rw, &ow, p.minAlpha, low, high, grid.bins, crowded.SourceCDFs(),
                             crowded.ReferenceCDFs()));
    } else {
      Check(PLHistogramMatchInto(&sw, &rw, &ow, p.minAlpha, low, high, grid.bins,
                                 crowded.SourceCDFs(), crowded.ReferenceCDFs()));
    }
    ends.Place(sw, ow, false);
    if (crowded.Misses(sw, ow)) {
      if (heldMoved) *heldMoved = lab;
      RankMatchByKind(kind, sw, referenceKept ? *referenceKept : rw, ow, p.minAlpha, mask, true,
                      lab);
      return true;
    }
    break;
  }
  case kPLTransferIterativeHistogram:
    if (!IterativeReflection(sw, rw, ow, p, mask, requireTable, copied, automatic, automatic, lab,
                             !mask, lab ? labJudgeTop : spanTop, referenceKept)) {
      if (heldMoved) *heldMoved = lab;
      RankMatchByKind(kind, sw, referenceKept ? *referenceKept : rw, ow, p.minAlpha, mask, copied,
                      lab);
      return true;
    }
    break;
  default: break; // the output stays the source
  }
  if (held && lab) {
    if (!hold.PassesLab(sw, referenceKept ? *referenceKept : rw, ow, p.minAlpha, spanTop,
                        sourceRedGreen))
      return false;
    if (heldMoved) *heldMoved = true;
    RankMatchByKind(kind, sw, referenceKept ? *referenceKept : rw, ow, p.minAlpha, mask, true,
                    true);
    return true;
  }
  if (held) {
    const bool moved = hold.Hold(sw, ow, kind == kPLTransferIterativeHistogram);
    if (heldMoved) *heldMoved = moved;
    if (moved && heldRanks) {
      RankMatchByKind(kind, sw, referenceKept ? *referenceKept : rw, ow, p.minAlpha, mask, true,
                      false);
      return true;
    }
  }
  return false;
}

// The top in RGB at which the L*a*b* roads hold their grid's match to the rank match
// (TransferByKind): spanTop (the top of [-0.5, 1.5] in the gamma space the images are in, 1.5
// without one) where the range of the RGB source or reference leaves [0, 1], on the automatic
// histogram kinds (with the Chroma finish too, whose colours the hold judges with the source's
// a*); kPLNoLabHold, with nothing measured, elsewhere. Images of integer levels lie within
// [0, 1] and keep the grid. Values above 1 hold though the images lie within the span: a
// posterised picture matched to its view exposed x1.58 (every value at 1.49 or below) came back
// with 285 red values beyond 1.5 where the rank match sends 9, a saturated red at 1.567 that the
// rank match gives 1.492, the MatchTo view's own. The iterative kind's table, a
// self-match's too, moves a colour's L*a*b* by its interpolation: a saturated red just below the
// top in a self-match (1.49918 in linear light, green and blue 0) came back past it (1.50237).
// Values below 0 hold too, though the span reaches -0.5: a dark plate with negatives matched to
// its view exposed up keeps every value within the span, and the grid's colours went back past
// it (270 red values beyond it where the rank match has 261).
float LabHoldTop(int32_t kind, bool automatic, PLImage* source, PLImage* reference, float spanTop) {
  if (!automatic || !HistogramKind(kind) || !std::isfinite(spanTop)) return kPLNoLabHold;
  for (PLImage* image : {source, reference}) {
    if (!IsFloatRGBA(image)) continue;
    float low = 0.0f, high = 0.0f;
    Check(PLChannelRange(image, kPLPixelFloat, &low, &high));
    if (1.0f < high || low < 0.0f) return spanTop;
  }
  return kPLNoLabHold;
}

// PLLabDarkPlateRanked for the automatic iterative kind, read on the RGB images before they are
// converted.
bool LabDarkPlateRanked(int32_t kind, bool automatic, PLImage* source, PLImage* reference) {
  return automatic && kind == kPLTransferIterativeHistogram && source && reference &&
         PLLabDarkPlateRanked(*source, *reference);
}

// A float RGBA image the histogram kinds can work in where it lies, as they work in their own
// working copies: full scale 1, top row first, its pixels in CPU memory.
bool WorkingFrame(const PLImage* image) {
  return IsFloatRGBA(image) && image->maxValue == 1.0f && !image->bottomUp && image->pixels &&
         image->width > 0 && image->height > 0 && !image->MissingPixels() &&
         !image->CPUAccessStale();
}

} // namespace

std::unique_ptr<PLImage> PLLabReferenceRankedAtOwnSize(PLImage& sourceLab, PLImage& reference) {
  if (!IsFloatRGBA(&reference) || !PLSizesDiffer(&reference, &sourceLab)) return nullptr;
  float low = 0.0f, high = 0.0f;
  Check(PLChannelRange(&reference, kPLPixelFloat, &low, &high));
  if (low >= -0.5f && high <= 1.5f && !PLHoldsUnmeasuredValues(reference, kPLAutomaticMinAlpha))
    return nullptr;
  ImagePtr rlab = NewWorking(reference);
  rlab->ThrowIfFailed();
  PLConvertRGBToLab(reference, *rlab);
  return rlab;
}

namespace {

// The L*a*b* road resizes a reference of another size to the source's before it matches, which
// mixes neighbouring values: the grid's histogram barely notices, but values the rank match
// ranks one by one (a plateau's edge, a sky's highlights, far-out pixels) would give way to
// values the reference does not hold. Where the reference is ranked at its own size
// (PLLabReferenceRankedAtOwnSize), its own values are ranked, into ow. Any other reference (every
// integer one, every one within [-0.5, 1.5]) keeps the road it had. False, with nothing written,
// where the rank match is not taken so.
bool RankMatchLabAtOwnSize(int32_t kind, PLImage& slab, PLImage* reference, PLImage& ow,
                           PLImage* mask, bool copied) {
  if (!reference || !HistogramKind(kind)) return false;
  try {
    const ImagePtr rlab = PLLabReferenceRankedAtOwnSize(slab, *reference);
    if (!rlab) return false;
    RankMatchByKind(kind, slab, *rlab, ow, kPLAutomaticMinAlpha, mask, true, true);
  } catch (PLErr) {
    if (!copied) PLCopyImage(&ow, &slab);
    throw;
  }
  return true;
}

} // namespace

PLUnmovedColours::PLUnmovedColours(const PLImage* source, bool unplacedOnly)
    : source_(source), unplacedOnly_(unplacedOnly) {}

void PLUnmovedColours::Mark(const PLImage& slab, const PLImage& lab, bool reflected) {
  if (!source_ || !IsFloatRGBA(source_) || PLSizesDiffer(source_, &slab)) return;
  const int64_t w = slab.width;
  unmoved_.assign(static_cast<size_t>(w * slab.height), 0);
  for (int64_t y = 0; y < slab.height; ++y) {
    const float* s = reinterpret_cast<const float*>(slab.PixelAddress(0, y));
    const float* l = reinterpret_cast<const float*>(lab.PixelAddress(0, y));
    const float* rgb = reinterpret_cast<const float*>(source_->PixelAddress(0, y));
    for (int64_t x = 0; x < w; ++x, s += 4, l += 4, rgb += 4) {
      const bool counts = !reflected || (s[3] > 0.0f && s[3] <= 1.0f);
      // Not a number, infinite and beyond the measured magnitude alike are false.
      const bool measuredLab = std::fabs(s[0]) <= kPLLargestMeasuredValue &&
                               std::fabs(s[1]) <= kPLLargestMeasuredValue &&
                               std::fabs(s[2]) <= kPLLargestMeasuredValue;
      // A colour with a channel that is not a number has none in L*a*b* and keeps the way
      // back's. A finite colour whose L*a*b* lies beyond the measured magnitude (one beyond it
      // itself, whose L* is infinite and a* and b* not numbers, or one of large negative
      // channels, which L*a*b* takes on its straight part to a few times their size) takes no
      // part in the match, and would come back not a number or held to that magnitude (-1.09e16,
      // -1e-20 and 2.5e9 came back -1e18, 1e18 and 1e18): it keeps its own.
      const bool unplaced =
          !measuredLab && std::isfinite(rgb[0]) && std::isfinite(rgb[1]) && std::isfinite(rgb[2]);
      unmoved_[static_cast<size_t>(y * w + x)] =
          counts && (unplaced ||
                     (!unplacedOnly_ && measuredLab && std::memcmp(s, l, 4 * sizeof(float)) == 0));
    }
  }
}

void PLUnmovedColours::Restore(PLImage& output) const {
  if (unmoved_.empty()) return;
  const int64_t w = output.width;
  for (int64_t y = 0; y < output.height; ++y) {
    const float* s = reinterpret_cast<const float*>(source_->PixelAddress(0, y));
    float* o = reinterpret_cast<float*>(output.PixelAddress(0, y));
    for (int64_t x = 0; x < w; ++x, s += 4, o += 4)
      if (unmoved_[static_cast<size_t>(y * w + x)]) std::memcpy(o, s, 3 * sizeof(float));
  }
}

bool PLLabBeyondRGBBounds(PLImage& lab) {
  float low = 0.0f, high = 0.0f;
  Check(PLChannelRange(&lab, kPLPixelFloat, &low, &high));
  return PLTakesRankMatchLab(lab, lab, low, high);
}

float PLLabHoldTop(int32_t kind, PLImage* source, PLImage* reference, float spanTop) {
  return LabHoldTop(kind, true, source, reference, spanTop);
}

namespace {

using UnmovedColours = PLUnmovedColours;

// The histogram kinds in L*a*b* from the L*a*b* copies of the source (slab) and the reference
// (rlab, of the source's size), as PLColorTransferLab runs them: the match is built in rlab's
// memory, which the match may write once it has measured it, and goes back to RGB into output
// (which may be slab's or rlab's memory: neither is read after the match). Parameters the caller
// gives stand instead of the automatic ones. resizedFrom: the RGB reference rlab was resized
// from, if it was (RankMatchLabAtOwnSize). sourceRedGreen: the result takes slab's a* before it
// goes back to RGB. source: the source's RGB (null where it is no more), which the rank match's
// unmoved pixels take (UnmovedColours). holdTop: LabHoldTop's, for the images in RGB. darkRanked:
// LabDarkPlateRanked's, for the images in RGB: the match is the rank match. spanTop: the top of
// the RGB span in the gamma space (TransferByKind's labJudgeTop).
void LabHistogramInto(int32_t kind, PLImage& slab, PLImage& rlab, PLImage& output, PLImage* mask,
                      const QVHistogramParameter* given, PLImage* resizedFrom, bool sourceRedGreen,
                      const PLImage* source, float holdTop, bool darkRanked, float spanTop) {
  if (!given && RankMatchLabAtOwnSize(kind, slab, resizedFrom, rlab, mask, false)) {
    if (sourceRedGreen) PLTakeSourceRedGreenBeyond(slab, rlab);
    UnmovedColours unplaced(source, true);
    unplaced.Mark(slab, rlab, kind == kPLTransferIterativeHistogram);
    PLConvertLabToRGB(rlab, output);
    unplaced.Restore(output);
    return;
  }
  QVHistogramParameter p;
  bool measuredOnly = false;
  try {
    p = ChooseParameters(given, slab, rlab, false, &measuredOnly);
  } catch (PLErr) {
    if (&output != &slab) PLCopyImage(&output, &slab);
    throw;
  }
  bool ranked = !given && darkRanked;
  if (ranked) {
    RankMatchByKind(kind, slab, rlab, rlab, p.minAlpha, mask, false, true);
  } else {
    ranked = TransferByKind(kind, slab, rlab, rlab, p, !given, true, mask, false, false, holdTop,
                            measuredOnly, nullptr, sourceRedGreen, spanTop);
  }
  if (sourceRedGreen) PLTakeSourceRedGreenBeyond(slab, rlab);
  // Colours beyond the measured magnitude take no part in a match: they keep their own wherever
  // the images hold such values.
  const bool unplaced = !given && !measuredOnly;
  UnmovedColours unmoved(ranked || unplaced ? source : nullptr, !ranked);
  unmoved.Mark(slab, rlab, kind == kPLTransferIterativeHistogram);
  PLConvertLabToRGB(rlab, output);
  unmoved.Restore(output);
}

// The reference in L*a*b* at the source's size, as PLColorTransferLab makes it: an integer
// reference is made float first, so that the resize keeps the 0..1 scale the conversion expects.
ImagePtr ReferenceLab(PLImage& source, PLImage& reference) {
  ImagePtr rlab = NewWorking(source);
  ImagePtr rCopy;
  PLImage* rf = &reference;
  if (!IsFloatRGBA(rf)) {
    rCopy = WorkingCopy(reference);
    rf = rCopy.get();
  }
  if (PLImagesIncompatible(rf, rlab.get())) {
    // Resized in rlab and converted there: the values of a resized copy converted into it.
    Check(PLResize(*rf, *rlab, kPLFilterBox, 1.0f));
    PLConvertRGBToLab(*rlab, *rlab);
  } else {
    PLConvertRGBToLab(*rf, *rlab);
  }
  return rlab;
}

// The output takes the reference's hue pixel by pixel and keeps its own lightness and
// saturation. Both images are converted in float working copies of their own.
void TakeReferenceHue(PLImage& reference, PLImage& output) {
  if (PLSizesDiffer(&reference, &output)) PLThrow(kPLErrIncompatible);
  ImagePtr rh = WorkingCopy(reference);
  PLConvertRGBToHSL(*rh, *rh);
  ImagePtr oh = WorkingCopy(output);
  PLConvertRGBToHSL(*oh, *oh);
  Check(oh->CopyCHannelIntoCHannel(0, rh.get(), 0));
  PLConvertHSLToRGB(*oh, *oh);
  Check(PLCopyImage(&output, oh.get()));
}

using SpaceConversion = void (*)(PLImage&, PLImage&);

int32_t TransferInHueSpace(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                           const QVHistogramParameter* parameters, float amount,
                           SpaceConversion toSpace, SpaceConversion fromSpace) {
  if (!source || !reference || !output) PLThrow(kPLErrInvalid);
  ImagePtr sourceCopy;
  PLImage* sf = source;
  if (!IsFloatRGBA(source)) {
    sourceCopy = WorkingCopy(*source);
    sf = sourceCopy.get();
  }
  ImagePtr sh = NewWorking(*sf);
  toSpace(*sf, *sh);
  ImagePtr rh = WorkingCopy(*reference);
  toSpace(*rh, *rh);
  ImagePtr ow = NewWorking(*sf);
  Check(PLCopyImage(ow.get(), sh.get()));
  const QVHistogramParameter p = ChooseParameters(parameters, *sh, *rh, false);
  switch (kind) {
  case kPLTransferGainOffset: PLGainOffsetTransfer(sh.get(), rh.get(), ow.get(), p.minAlpha); break;
  case kPLTransferMeanShift: PLMeanShiftTransfer(sh.get(), rh.get(), ow.get(), p.minAlpha); break;
  case kPLTransferHistogram:
    Check(PLHistogramMatch(sh.get(), rh.get(), ow.get(), p.minAlpha, p.low, p.high, p.bins));
    break;
  default: return 0; // other kinds leave the output as it was
  }
  fromSpace(*ow, *ow);
  if (Mixes(amount)) Check(PLBlendImages(ow.get(), sf, amount));
  Check(PLCopyImage(output, ow.get()));
  return 0;
}

// The statistic transfers (gain and offset, mean shift) at the full amount. They read each
// image only for its statistics: an 8-bit or 16-bit RGBA image's come straight from its levels,
// another's from a float copy that lives only while they are taken (the reference's goes before
// the source's is made). The result is built in the source's copy, which nothing reads
// afterwards. The values are those of the general path.
void StatisticTransferRGB(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                          const QVHistogramParameter* parameters) {
  QVHistogramParameter p;
  if (parameters) {
    p = *parameters;
  } else {
    PLAutomaticHistogramParameters(source, reference, true, &p);
  }
  const bool gainOffset = kind == kPLTransferGainOffset;
  float rm[3], rd[3] = {0.0f, 0.0f, 0.0f};
  if (!LevelStatisticsOf(reference, p.minAlpha, gainOffset, rm, rd)) {
    ImagePtr rCopy;
    PLImage* rw = reference;
    if (!IsFloatRGBA(reference)) {
      rCopy = WorkingCopy(*reference);
      rw = rCopy.get();
    }
    if (gainOffset) {
      PLChannelMeanAndDeviation(rw, p.minAlpha, rm, rd);
    } else {
      PLChannelMeans(rw, &rm[0], &rm[1], &rm[2], p.minAlpha);
    }
  }
  ImagePtr work;
  PLImage* sw = source;
  float sm[3], sd[3] = {0.0f, 0.0f, 0.0f};
  if (!LevelStatisticsOf(source, p.minAlpha, gainOffset, sm, sd)) {
    if (!IsFloatRGBA(source)) {
      work = WorkingCopy(*source);
      sw = work.get();
    }
    if (gainOffset) {
      PLChannelMeanAndDeviation(sw, p.minAlpha, sm, sd);
    } else {
      PLChannelMeans(sw, &sm[0], &sm[1], &sm[2], p.minAlpha);
    }
  }
  float offsets[3] = {0.0f, 0.0f, 0.0f}, gains[3] = {1.0f, 1.0f, 1.0f};
  if (gainOffset) GainOffsetFromStatistics(sm, sd, rm, rd, offsets, gains);
  auto apply = [&](PLImage& image) {
    if (gainOffset) {
      PLApplyGainOffset(&image, gains, offsets);
    } else {
      PLApplyMeanShift(&image, sm, rm);
    }
  };
  if (!work && LevelTableRoute(source, output)) {
    MapThroughLevelTable(*source, *output, apply);
    return;
  }
  PLImage* ow = output;
  if (!IsFloatRGBA(output) || PLSizesDiffer(output, source) || output == source) {
    if (!work) work = WorkingCopy(*source);
    ow = work.get();
  } else {
    // A float source goes through the transfer into the output in one pass, not a copy and a
    // pass over the copy.
    if (gainOffset ? PLApplyGainOffsetFrom(sw, ow, gains, offsets)
                   : PLApplyMeanShiftFrom(sw, ow, sm, rm))
      return;
    Check(PLCopyImage(ow, sw));
  }
  apply(*ow);
  if (ow != output) Check(PLCopyImage(output, ow));
}

} // namespace

int32_t PLAutomaticHistogramBins(float low, float high) {
  const float f = (high - low) * 512.0f;
  return f >= 8192.0f ? 8192 : (f >= 128.0f ? static_cast<int32_t>(f) : 128);
}

bool PLGridMissesNarrowSpan(float sourceLow, float sourceHigh, float referenceLow,
                            float referenceHigh) {
  const float low = std::min(sourceLow, referenceLow), high = std::max(sourceHigh, referenceHigh);
  if (low < -0.5f || !(high <= 1.5f) || !(high > low)) return false;
  const double widened = std::max(double(high), 1.0) - std::min(double(low), 0.0);
  const double bins = PLAutomaticHistogramBins(low, high);
  if (!(low < 0.0f)) return double(high) < kPLDarkSpanBins * widened / bins;
  const double least = kPLNarrowSpanBins * widened / bins;
  return double(sourceHigh) - sourceLow < least || double(referenceHigh) - referenceLow < least;
}

bool PLIterativeGridMissesSpread(float sourceLow, float sourceHigh, float referenceLow,
                                 float referenceHigh) {
  const float low = std::min(sourceLow, referenceLow), high = std::max(sourceHigh, referenceHigh);
  if (!(low < 0.0f) || low < -0.5f || !(high <= 1.5f)) return false;
  return (double(sourceHigh) - sourceLow) * kPLIterativeSpreadRatio <
         double(referenceHigh) - referenceLow;
}

namespace {

// A channel's table as the reflection applies it (unfolded), against the rank match on the grid:
// each bin of the source's values stands at its middle and at its middle rank, and the reference's
// value at that rank lies in proportion within its bin. The mean distance in bins, weighted by the
// source's shares.
double ReflectedMissOfRanks(const float* t, const float* source, const float* reference,
                            int32_t bins) {
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  double miss = 0.0, below = 0.0;
  int64_t i = 0;
  for (int64_t j = 0; j < n1; ++j) {
    const double share = static_cast<double>(source[j]) - below;
    const double rank = below + 0.5 * share;
    below = static_cast<double>(source[j]);
    if (!(share > 0.0)) continue;
    const double x = std::min(static_cast<double>(j) + 0.5, static_cast<double>(bins));
    const int64_t at = std::min<int64_t>(static_cast<int64_t>(x), bins - 1);
    const double entry = static_cast<double>(t[at]) +
                         (x - static_cast<double>(at)) * (static_cast<double>(t[at + 1]) - t[at]);
    const double reflected = 2.0 * x - entry;
    while (i < bins && static_cast<double>(reference[i]) < rank) ++i;
    const double foot = i > 0 ? static_cast<double>(reference[i - 1]) : 0.0;
    const double step = static_cast<double>(reference[i]) - foot;
    const double wanted = std::min(
        static_cast<double>(i) + (step > 0.0 ? std::clamp((rank - foot) / step, 0.0, 1.0) : 0.5),
        static_cast<double>(bins));
    miss += share * std::abs(reflected - wanted);
  }
  return miss;
}

} // namespace

bool PLIterativeTableMissesSource(const float* table, const float* cdfs, int32_t bins, bool rgb) {
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  const int32_t judged = rgb ? 3 : 1; // L* alone in L*a*b*
  if (PLNarrowChannel(cdfs, bins, judged) ||
      PLNarrowChannel(cdfs + HistogramTableLength(bins), bins, judged))
    return true;
  std::vector<int64_t> first(static_cast<size_t>(n1)), last(static_cast<size_t>(n1));
  for (int k = 0; k < 3; ++k) {
    const float* t = table + k * n1;
    const float* source = cdfs + k * n1;
    const float* reference = cdfs + HistogramTableLength(bins) + k * n1;
    if (!(source[bins] > 0.0f) || !(reference[bins] > 0.0f)) continue;
    // The first and the last bin holding reference values over which the table, never falling
    // as its inverse reads it, holds each whole bin of the source. (Between a reference's values
    // an empty bin takes the level before it: it stands in a gap, where nothing is moved.)
    std::fill(first.begin(), first.end(), int64_t{-1});
    double highest = -1.0;
    float below = 0.0f;
    for (int64_t i = 0; i < n1; ++i) {
      highest = std::max(highest, static_cast<double>(t[i]));
      const bool holds = reference[i] > below;
      below = reference[i];
      const double level = std::floor(highest);
      if (!holds || !(level >= 0.0 && level <= static_cast<double>(bins))) continue;
      const size_t j = static_cast<size_t>(level);
      if (first[j] < 0) first[j] = i;
      last[j] = i;
    }
    double miss = 0.0, previous = 0.0;
    for (int64_t j = 0; j < n1; ++j) {
      const double share = static_cast<double>(source[j]) - previous;
      previous = static_cast<double>(source[j]);
      if (share > 0.0 && first[static_cast<size_t>(j)] >= 0)
        miss += share * 0.5 *
                static_cast<double>(last[static_cast<size_t>(j)] - first[static_cast<size_t>(j)]);
    }
    if (miss > kPLIterativeTableSpreadBins) return true;
  }
  // The reflection's result against the rank match, where the reference crowds what the source
  // spreads: the table as the reflection applies it.
  std::vector<float> unfolded(table, table + HistogramTableLength(bins));
  UnfoldReflectedHistogramLUT(unfolded.data(), bins);
  for (int k = 0; k < 3; ++k) {
    const float* source = cdfs + k * n1;
    const float* reference = cdfs + HistogramTableLength(bins) + k * n1;
    if (!(source[bins] > 0.0f) || !(reference[bins] > 0.0f)) continue;
    const double miss = ReflectedMissOfRanks(unfolded.data() + k * n1, source, reference, bins);
    if (miss > (rgb ? kPLIterativeRankMissBinsRGB : kPLIterativeRankMissBins)) return true;
  }
  return false;
}

bool PLLabIterativeMissesDarkPlate(float sourceLow, float sourceHigh, float referenceLow,
                                   float referenceHigh) {
  if (!(sourceLow < 0.0f) || sourceLow < -0.5f || !(sourceHigh <= 1.5f) ||
      !std::isfinite(referenceLow) || !std::isfinite(referenceHigh))
    return false;
  return (double(sourceHigh) - sourceLow) * kPLIterativeSpreadRatio <
         double(referenceHigh) - referenceLow;
}

bool PLLabDarkPlateRanked(PLImage& source, PLImage& reference, bool* negatives) {
  if (negatives) *negatives = false;
  if (!IsFloatRGBA(&source)) return false;
  float sl = 0.0f, sh = 0.0f, rl = 0.0f, rh = 0.0f;
  Check(PLChannelRange(&source, kPLPixelFloat, &sl, &sh));
  if (!(sl < 0.0f)) return false;
  if (negatives) *negatives = true;
  Check(PLChannelRange(&reference, reference.pixelType, &rl, &rh));
  return PLLabIterativeMissesDarkPlate(sl, sh, rl, rh);
}

bool PLGridMissesLinearLight(float spanTop) { return spanTop > 1.5f; }

namespace {

// Whether a side's count (of at most kPLHistogramLeastPixels) is too few for a grid.
bool TooFew(int64_t counted) { return counted > 0 && counted < kPLHistogramLeastPixels; }

// The pixels of a counted alpha, up to kPLHistogramLeastPixels.
int64_t CountedPixels(PLImage& image, float threshold) {
  if (!IsFloatRGBA(&image)) PLThrow(kPLErrInvalid);
  plpix::Prepare(image, false);
  int64_t counted = 0;
  for (int32_t y = 0; y < image.height && counted < kPLHistogramLeastPixels; ++y) {
    const float* p = plpix::RowOf<float>(image, y);
    for (int32_t x = 0; x < image.width; ++x, p += 4) counted += threshold <= p[3];
  }
  return counted;
}

// The same of the frame a level image stands for: the counts of the first channel under the
// ramp's pixels of a counted alpha.
int64_t CountedPixelsLevels(const PLLevelImage& image, float threshold) {
  const PLImage& ramp = *image.ramp;
  const int64_t w = ramp.width, n = w * ramp.height;
  constexpr uint64_t least = kPLHistogramLeastPixels;
  uint64_t counted = 0;
  for (int64_t i = 0; i < n && counted < least; ++i) {
    const float* p = plpix::RowOf<float>(ramp, int32_t(i / w)) + 4 * (i % w);
    if (threshold <= p[3]) counted += image.counts[i];
  }
  return int64_t(std::min(counted, least));
}

bool SampleSparseLevels(const PLLevelImage& source, const PLLevelImage& reference,
                        float threshold) {
  return TooFew(CountedPixelsLevels(source, threshold)) ||
         TooFew(CountedPixelsLevels(reference, threshold));
}

} // namespace

bool PLHistogramSampleSparse(PLImage& source, PLImage& reference, float threshold) {
  return TooFew(CountedPixels(source, threshold)) || TooFew(CountedPixels(reference, threshold));
}

namespace {

// Whether the automatic bin count of a range is held down by the cap: its bins are then wider
// than those of [0, 1].
bool BinsCapped(float low, float high) { return (high - low) * 512.0f > 8192.0f; }

} // namespace

void PLWidenFlatHistogramGrid(QVHistogramParameter* parameters) {
  if (parameters->high > parameters->low) return;
  parameters->low = std::min(parameters->low, 0.0f);
  parameters->high = std::max(parameters->high, 1.0f);
}

bool PLHistogramGridCapped(const QVHistogramParameter& parameters) {
  return BinsCapped(parameters.low, parameters.high);
}

void PLFitHistogramGridToEnds(QVHistogramParameter* parameters, const PLHistogramEnds& ends) {
  QVHistogramParameter& p = *parameters;
  if (!BinsCapped(p.low, p.high)) return;
  float low = 0.0f, high = 0.0f;
  if (!ends.Bulk(&low, &high) || !(high > low)) return;
  // Values within the ends that need the capped bins themselves keep the grid unless what lies
  // beyond them takes the greater part of it.
  if (BinsCapped(low, high) &&
      2.0 * (static_cast<double>(high) - low) >= static_cast<double>(p.high) - p.low)
    return;
  p.low = low;
  p.high = high;
  p.bins = PLAutomaticHistogramBins(low, high);
}

void PLAutomaticHistogramParameters(PLImage* source, PLImage* reference, bool keepUnitRange,
                                    QVHistogramParameter* parameters, bool* measuredOnly) {
  QVHistogramParameter& p = *parameters;
  p.minAlpha = kPLAutomaticMinAlpha;
  p.low = 0.0f;
  p.high = 1.0f;
  if (measuredOnly) *measuredOnly = false;
  if (!keepUnitRange) {
    // A missing image leaves its side at [0, 1]; one that has a size but no pixels is refused.
    if ((source && source->MissingPixels()) || (reference && reference->MissingPixels()))
      PLThrow(kPLErrInvalid);
    float sl = 0.0f, sh = 1.0f, rl = 0.0f, rh = 1.0f;
    if (measuredOnly && IsFloatRGBA(source) && IsFloatRGBA(reference)) {
      // The histogram kinds ask next whether either image holds values beyond the magnitude: the
      // range's read counts them too, which spares every ordinary frame a second read.
      *measuredOnly = PLUnusablePixelsAndRange(source, kPLLargestMeasuredValue, &sl, &sh) == 0;
      *measuredOnly = PLUnusablePixelsAndRange(reference, kPLLargestMeasuredValue, &rl, &rh) == 0 &&
                      *measuredOnly;
    } else {
      PLChannelRange(source, source ? source->pixelType : 0, &sl, &sh);
      PLChannelRange(reference, reference ? reference->pixelType : 0, &rl, &rh);
    }
    p.low = std::min(sl, rl);
    p.high = std::max(sh, rh);
  }
  p.bins = PLAutomaticHistogramBins(p.low, p.high);
  p.flag = 1;
}

int32_t PLColorTransferRGB(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                           void*, const QVHistogramParameter* parameters, float amount,
                           PLImage* mask, float spanTop) {
  try {
    if (!source || !output) return kPLErrInvalid;
    if (IsCopy(kind)) return PLCopyImage(output, source);
    if (!reference) return kPLErrInvalid;
    if (KeepsUnitRange(kind) && !Mixes(amount) && output != reference) {
      StatisticTransferRGB(source, reference, output, kind, parameters);
      return 0;
    }
    // The caller's float images are used in place where nothing writes them; the source's alpha
    // takes the mask in a copy.
    ImagePtr sCopy, rCopy, oWork;
    PLImage* sw = source;
    if (!IsFloatRGBA(source) || (kind == kPLTransferIterativeHistogram && mask)) {
      sCopy = WorkingCopy(*source);
      sw = sCopy.get();
    }
    PLImage* rw = reference;
    if (!IsFloatRGBA(reference)) {
      rCopy = WorkingCopy(*reference);
      rw = rCopy.get();
    }
    // The result is built in the output itself when it is a float RGBA image of the source's size
    // that shares no memory with the source.
    PLImage* ow = output;
    if (!IsFloatRGBA(output) || PLSizesDiffer(output, source) || output == source ||
        PLImagesShareMemory(output, sw)) {
      oWork = NewWorking(*source);
      ow = oWork.get();
    }
    // The histogram kinds write every pixel of the result from the source itself; the copy is
    // only made should they fail first (or first of all when the result lies on the reference,
    // which the copy overwrites before it is measured).
    const bool copied = (kind != kPLTransferIterativeHistogram && kind != kPLTransferHistogram) ||
                        (ow->pixels && rw->pixels && PLImagesShareMemory(ow, rw));
    if (copied) Check(PLCopyImage(ow, sw));
    QVHistogramParameter p;
    bool measuredOnly = false;
    try {
      p = ChooseParameters(parameters, *sw, *rw, KeepsUnitRange(kind), &measuredOnly);
    } catch (PLErr) {
      if (!copied) PLCopyImage(ow, sw);
      throw;
    }
    TransferByKind(kind, *sw, *rw, *ow, p, !parameters, false, mask, true, copied, spanTop,
                   measuredOnly);
    if (Mixes(amount)) Check(PLBlendImages(ow, sw, amount));
    if (ow != output) Check(PLCopyImage(output, ow));
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

void PLLabHistogramMatch(int32_t kind, PLImage& slab, PLImage& rlab, PLImage& output, float holdTop,
                         bool* held, bool sourceRedGreen, float spanTop) {
  if (!HistogramKind(kind) || !IsFloatRGBA(&slab) || !IsFloatRGBA(&rlab) || !IsFloatRGBA(&output) ||
      PLSizesDiffer(&slab, &rlab) || PLSizesDiffer(&slab, &output) ||
      PLImagesShareMemory(&output, &slab) || PLImagesShareMemory(&output, &rlab))
    PLThrow(kPLErrInvalid);
  bool measuredOnly = false;
  const QVHistogramParameter p = ChooseParameters(nullptr, slab, rlab, false, &measuredOnly);
  TransferByKind(kind, slab, rlab, output, p, true, true, nullptr, false, false, holdTop,
                 measuredOnly, held, sourceRedGreen, spanTop);
}

bool PLRGBHistogramMatch(int32_t kind, PLImage& source, PLImage& reference, PLImage& output,
                         float spanTop) {
  if (!HistogramKind(kind) || !IsFloatRGBA(&source) || !IsFloatRGBA(&reference) ||
      !IsFloatRGBA(&output) || PLSizesDiffer(&source, &output) ||
      PLImagesShareMemory(&output, &source) || PLImagesShareMemory(&output, &reference))
    PLThrow(kPLErrInvalid);
  bool measuredOnly = false;
  const QVHistogramParameter p = ChooseParameters(nullptr, source, reference, false, &measuredOnly);
  return TransferByKind(kind, source, reference, output, p, true, false, nullptr, true, false,
                        spanTop, measuredOnly);
}

void PLTakeSourceRedGreenBeyond(const PLImage& slab, PLImage& lab) {
  if (!IsFloatRGBA(&slab) || !IsFloatRGBA(&lab) || PLSizesDiffer(&slab, &lab))
    PLThrow(kPLErrInvalid);
  for (int64_t y = 0; y < lab.height; ++y) {
    const float* s = reinterpret_cast<const float*>(slab.PixelAddress(0, y));
    float* l = reinterpret_cast<float*>(lab.PixelAddress(0, y));
    for (int64_t x = 0; x < lab.width; ++x, s += 4, l += 4) {
      bool beyond = false;
      for (int k = 0; k < 3; ++k)
        beyond = beyond || l[k] < kPLRankMatchLabLow[k] || l[k] > kPLRankMatchLabHigh[k];
      if (beyond && std::isfinite(s[1])) l[1] = s[1];
    }
  }
}

int32_t PLColorTransferLab(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                           void*, const QVHistogramParameter* parameters, float amount,
                           PLImage* mask, bool sourceRedGreen, float spanTop) {
  try {
    if (!source || !output) return kPLErrInvalid;
    if (IsCopy(kind)) return PLCopyImage(output, source);
    if (!reference || !IsFloatRGBA(source)) return kPLErrInvalid;
    if (PLImagesIncompatible(source, output)) return kPLErrIncompatible;
    if (output == source) {
      // The source is read again at the end (the amount); the result is built beside it.
      ImagePtr result = NewWorking(*source);
      Check(PLColorTransferLab(source, reference, result.get(), kind, nullptr, parameters, amount,
                               mask, sourceRedGreen, spanTop));
      return PLCopyImage(output, result.get());
    }

    const float holdTop = LabHoldTop(kind, !parameters, source, reference, spanTop);
    const bool darkRanked = LabDarkPlateRanked(kind, !parameters, source, reference);
    ImagePtr rlab = ReferenceLab(*source, *reference);
    // The histogram kinds build their match in rlab's memory: the source's L*a*b* copy lies in
    // the output's meanwhile, where that can be read as a working copy.
    if (HistogramKind(kind) && WorkingFrame(output) && !PLImagesShareMemory(output, source) &&
        !PLImagesShareMemory(output, reference)) {
      PLConvertRGBToLab(*source, *output);
      LabHistogramInto(kind, *output, *rlab, *output, mask, parameters, reference, sourceRedGreen,
                       source, holdTop, darkRanked, spanTop);
      if (Mixes(amount)) Check(PLBlendImages(output, source, amount));
      return 0;
    }
    ImagePtr slab = NewWorking(*source);
    PLConvertRGBToLab(*source, *slab);
    // The histogram kinds write every pixel of the result from the source's L*a*b* copy; the
    // result takes the copy first only for the other kinds, or should they fail first.
    const bool copied = kind != kPLTransferIterativeHistogram && kind != kPLTransferHistogram;
    if (copied) Check(PLCopyImage(output, slab.get()));

    QVHistogramParameter p;
    bool measuredOnly = false;
    try {
      p = ChooseParameters(parameters, *slab, *rlab, KeepsUnitRange(kind), &measuredOnly);
    } catch (PLErr) {
      if (!copied) PLCopyImage(output, slab.get());
      throw;
    }
    // The histogram kinds place each channel's sparse ends by order (HistogramEnds.h).
    bool ranked = false;
    if (parameters || !RankMatchLabAtOwnSize(kind, *slab, reference, *output, mask, copied)) {
      if (darkRanked) {
        RankMatchByKind(kind, *slab, *rlab, *output, p.minAlpha, mask, copied, true);
        ranked = true;
      } else {
        ranked = TransferByKind(kind, *slab, *rlab, *output, p, !parameters, true, mask, false,
                                copied, holdTop, measuredOnly, nullptr, sourceRedGreen, spanTop);
      }
    }
    if (sourceRedGreen) PLTakeSourceRedGreenBeyond(*slab, *output);
    // The statistic transfers leave a colour's L*a*b* as it was where their gain is 1 and their
    // offset 0 (every pixel of a self-match): of a source whose L*a*b* leaves what colours within
    // the bounds give, such colours are kept as the rank match keeps them.
    // Colours beyond the measured magnitude take no part in a match: they keep their own
    // wherever the images hold such values.
    const bool kept = ranked || (KeepsUnitRange(kind) && PLLabBeyondRGBBounds(*slab));
    UnmovedColours unmoved(kept || (!parameters && !measuredOnly) ? source : nullptr, !kept);
    unmoved.Mark(*slab, *output, kind == kPLTransferIterativeHistogram);
    PLConvertLabToRGB(*output, *output);
    unmoved.Restore(*output);
    if (Mixes(amount)) Check(PLBlendImages(output, source, amount));
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

namespace {

// A source whose RGB values all lie within this span may have an L* narrow enough for the rank
// match (PLNarrowChannel); pictures of constant luminance over a wider span are not looked for.
constexpr double kNarrowSourceSpan = 1.0 / 64.0;

} // namespace

int32_t PLColorTransferConsuming(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                                 int32_t colourSpace, PLImage* mask, float spanTop) {
  const bool rgb = colourSpace == kPLSpaceRGB;
  const bool lab = colourSpace != kPLSpaceRGB && colourSpace != kPLSpaceHSL &&
                   colourSpace != kPLSpaceHSV && colourSpace != kPLSpaceRGBReferenceHue;
  const bool onReference = output == reference;
  const bool road =
      HistogramKind(kind) && (rgb || lab) && WorkingFrame(source) && WorkingFrame(reference) &&
      WorkingFrame(output) && !PLSizesDiffer(output, source) &&
      !PLImagesShareMemory(source, reference) && !PLImagesShareMemory(output, source) &&
      (onReference ? !PLSizesDiffer(reference, source) : !PLImagesShareMemory(output, reference));
  if (!road) {
    if (output && output != source && reference &&
        (onReference || PLImagesShareMemory(output, reference))) {
      // The call itself reads an output on the reference otherwise (in RGB it measures the
      // source's copy there): the result for an output of its own is made in one and copied.
      try {
        PLImage own(output->width, output->height, output->channels, output->pixelType,
                    output->bottomUp);
        own.ThrowIfFailed();
        own.maxValue = output->maxValue;
        const int32_t code = PLColorTransfer(source, reference, &own, kind, nullptr, nullptr, 1.0f,
                                             colourSpace, mask, spanTop);
        return code != 0 ? code : PLCopyImage(output, &own);
      } catch (PLErr e) {
        return e;
      }
    }
    return PLColorTransfer(source, reference, output, kind, nullptr, nullptr, 1.0f, colourSpace,
                           mask, spanTop);
  }
  try {
    if (lab) {
      const float holdTop = LabHoldTop(kind, true, source, reference, spanTop);
      const bool darkRanked = LabDarkPlateRanked(kind, true, source, reference);
      // The reference converts in place where it has the source's size; the match is built in it.
      ImagePtr resized;
      PLImage* rlab = reference;
      if (PLSizesDiffer(reference, source)) {
        resized = ReferenceLab(*source, *reference);
        rlab = resized.get();
      } else {
        PLConvertRGBToLab(*reference, *reference);
      }
      // The source becomes its L*a*b* copy: its RGB is kept where a rank match may leave colours
      // that L*a*b* cannot give back (values beyond [-0.5, 1.5]), and where the frames take the
      // rank match for their few pixels or may take it for a narrow L* (PLNarrowChannel: a
      // source within kNarrowSourceSpan), whose colours it leaves are then given back as
      // PLColorTransfer gives them, bit for bit.
      // So is it where the source holds colours beyond the measured magnitude, which keep their
      // own (UnmovedColours).
      ImagePtr sourceRGB;
      float low = 0.0f, high = 0.0f;
      const int64_t unmeasured =
          PLUnusablePixelsAndRange(source, kPLLargestMeasuredValue, &low, &high);
      if (!(low >= -0.5f && high <= 1.5f) || double(high) - low < kNarrowSourceSpan ||
          unmeasured > 0 || PLHistogramSampleSparse(*source, *rlab, kPLAutomaticMinAlpha))
        sourceRGB = WorkingCopy(*source);
      PLConvertRGBToLab(*source, *source);
      LabHistogramInto(kind, *source, *rlab, *output, mask, nullptr, resized ? reference : nullptr,
                       colourSpace == kPLSpaceLabSourceRedGreen, sourceRGB.get(), holdTop,
                       darkRanked, spanTop);
      return 0;
    }
    // The histogram kinds write every pixel of the output from the source: the output needs no
    // copy of it, wherever it lies.
    QVHistogramParameter p;
    bool measuredOnly = false;
    try {
      p = ChooseParameters(nullptr, *source, *reference, false, &measuredOnly);
    } catch (PLErr) {
      PLCopyImage(output, source);
      throw;
    }
    TransferByKind(kind, *source, *reference, *output, p, true, false, mask, true, false, spanTop,
                   measuredOnly);
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

int32_t PLColorTransferHSL(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                           void*, const QVHistogramParameter* parameters, float amount) {
  return TransferInHueSpace(source, reference, output, kind, parameters, amount, &PLConvertRGBToHSL,
                            &PLConvertHSLToRGB);
}

int32_t PLColorTransferHSV(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                           void*, const QVHistogramParameter* parameters, float amount) {
  return TransferInHueSpace(source, reference, output, kind, parameters, amount, &PLConvertRGBToHSV,
                            &PLConvertHSVToRGB);
}

int32_t PLColorTransfer(PLImage* source, PLImage* reference, PLImage* output, int32_t kind,
                        void* unused, const QVHistogramParameter* parameters, float amount,
                        int32_t colourSpace, PLImage* mask, float spanTop) {
  if (!source || !output || (kind != kPLTransferCopy && !reference)) return kPLErrInvalid;
  try {
    if (kind == kPLTransferCopy) return PLCopyImage(output, source);
    switch (colourSpace) {
    case kPLSpaceRGB:
      Check(PLColorTransferRGB(source, reference, output, kind, unused, parameters, amount, mask,
                               spanTop));
      break;
    case kPLSpaceHSL:
      Check(PLColorTransferHSL(source, reference, output, kind, unused, parameters, amount));
      break;
    case kPLSpaceHSV:
      Check(PLColorTransferHSV(source, reference, output, kind, unused, parameters, amount));
      break;
    case kPLSpaceRGBReferenceHue:
      Check(PLColorTransferRGB(source, reference, output, kind, unused, parameters, amount, mask));
      TakeReferenceHue(*reference, *output);
      break;
    default:
      if (IsFloatRGBA(source)) {
        Check(PLColorTransferLab(source, reference, output, kind, unused, parameters, amount, mask,
                                 colourSpace == kPLSpaceLabSourceRedGreen, spanTop));
      } else {
        ImagePtr t1 = WorkingCopy(*source);
        ImagePtr t2 = WorkingCopy(*reference);
        ImagePtr t3 = NewWorking(*source);
        Check(PLCopyImage(t3.get(), output));
        Check(PLColorTransferLab(t1.get(), t2.get(), t3.get(), kind, unused, parameters, amount,
                                 mask, colourSpace == kPLSpaceLabSourceRedGreen, spanTop));
        Check(PLCopyImage(output, t3.get()));
      }
      break;
    }
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

namespace {

// RankMatchByKind of frames given by their levels, without a mask: each level of the output takes
// what the frames' map gives it, under the alpha rules of the kind's apply.
void RankMatchLevels(int32_t kind, const PLLevelImage& source, const PLLevelImage& reference,
                     PLImage& ow, float threshold) {
  PLRankMap map;
  PLBuildRankMapFromLevels(*source.ramp, source.counts, *reference.ramp, reference.counts,
                           threshold, &map);
  PLApplyRankMap(map, *source.ramp, ow, kind == kPLTransferIterativeHistogram);
}

} // namespace

int32_t PLColorTransferLevelsRGB(const PLLevelImage& source, const PLLevelImage& reference,
                                 PLImage* output, int32_t kind, bool* decided,
                                 const PLImage* referenceFrame, float spanTop) {
  *decided = true;
  try {
    if ((kind != kPLTransferHistogram && kind != kPLTransferIterativeHistogram) || !source.ramp ||
        !reference.ramp || !source.counts || !reference.counts || !IsFloatRGBA(source.ramp) ||
        !IsFloatRGBA(reference.ramp) || !IsFloatRGBA(output) || output == source.ramp ||
        PLSizesDiffer(output, source.ramp))
      return kPLErrInvalid;
    PLImage& sw = *source.ramp;
    PLImage& ow = *output;
    Check(PLCopyImage(&ow, &sw));
    // The automatic parameters, from the ranges of the frames.
    QVHistogramParameter p;
    p.minAlpha = kPLAutomaticMinAlpha;
    // Frames in linear light take the rank match whatever their ranges, which the signs of their
    // zeros do not move.
    if (PLGridMissesLinearLight(spanTop)) {
      RankMatchLevels(kind, source, reference, ow, p.minAlpha);
      return 0;
    }
    float sl = 0.0f, sh = 1.0f, rl = 0.0f, rh = 1.0f;
    if (!PLChannelRangeLevels(source, &sl, &sh) || !PLChannelRangeLevels(reference, &rl, &rh)) {
      *decided = false;
      return 0;
    }
    // Dark frames that the grid cannot resolve take the rank match.
    if (PLGridMissesNarrowSpan(sl, sh, rl, rh)) {
      RankMatchLevels(kind, source, reference, ow, p.minAlpha);
      return 0;
    }
    // Frames of too few pixels for any grid take the rank match.
    if (SampleSparseLevels(source, reference, p.minAlpha)) {
      RankMatchLevels(kind, source, reference, ow, p.minAlpha);
      return 0;
    }
    p.low = std::min(sl, rl);
    p.high = std::max(sh, rh);
    p.bins = PLAutomaticHistogramBins(p.low, p.high);
    p.flag = 1;
    if (kind == kPLTransferHistogram) {
      const float low = std::min(p.low, 0.0f), high = std::max(p.high, 1.0f);
      Check(PLHistogramMatchLevels(source, reference, &ow, p.minAlpha, low, high, p.bins));
      PLPlaceHistogramEndsLevels(source, reference, ow, p.minAlpha, false);
      // A grid that misses the rank match where the frame crowds into a bin gives way to it.
      PLCrowdedBins crowded;
      crowded.MeasureLevels(source, reference, p.minAlpha, low, high, p.bins, 1.0f, spanTop);
      if (crowded.Misses(sw, ow, source.counts))
        RankMatchLevels(kind, source, reference, ow, p.minAlpha);
      return 0;
    }
    // The reference matched towards the source, the table's move reflected about the source.
    PLWidenFlatHistogramGrid(&p);
    std::vector<float> cdfs(static_cast<size_t>(2 * HistogramTableLength(p.bins)));
    Table table(PLHistogramMatchIterativeLevels(reference, source, p.minAlpha, p.low, p.high,
                                                p.bins, decided, referenceFrame, cdfs.data()));
    if (!*decided) return 0;
    if (!table) PLThrow(kPLErrIncompatible);
    // A table that misses the source gives way to the rank match.
    if (PLIterativeTableMissesSource(table.get(), cdfs.data(), p.bins, true)) {
      RankMatchLevels(kind, source, reference, ow, p.minAlpha);
      return 0;
    }
    UnfoldReflectedHistogramLUT(table.get(), p.bins);
    const float range = p.high - p.low;
    Check(PLApplyHistogramTableReflected(&sw, &ow, table.get(), HistogramTableLength(p.bins),
                                         -p.low, 1.0f / range, range, p.bins));
    PLPlaceHistogramEndsLevels(source, reference, ow, p.minAlpha, true);
    // So does a reflection that misses it where the frame crowds into a bin, or the reference
    // crowds the frame's ranks, as the float road judges it (from the table's own measures).
    PLCrowdedBins crowded;
    crowded.MeasureLevels(source, reference, p.minAlpha, p.low, p.high, p.bins, 1.0f, spanTop,
                          cdfs.data(), cdfs.data() + HistogramTableLength(p.bins));
    if (crowded.Misses(sw, ow, source.counts))
      RankMatchLevels(kind, source, reference, ow, p.minAlpha);
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

bool PLHistogramTransferByLevels(PLImage& source, const uint64_t* sourceCounts,
                                 const uint32_t sourceAlphas[kPLAlphaClasses], PLImage& reference,
                                 PLImage& output) {
  auto levelFrame = [](const PLImage& im) {
    return im.channels == 4 && (im.pixelType == kPLPixel8 || im.pixelType == kPLPixel16) &&
           im.maxValue == kPLMaxValue[im.pixelType] && im.pixels && im.width > 0 && im.height > 0 &&
           !im.CPUAccessStale();
  };
  if (!sourceCounts || !sourceAlphas || !levelFrame(source) || !levelFrame(reference) ||
      !levelFrame(output) || reference.pixelType != source.pixelType ||
      PLSizesDiffer(&output, &source) || output.bottomUp != source.bottomUp)
    return false;
  try {
    const int32_t type = source.pixelType;
    const bool bytes = type == kPLPixel8;
    const int64_t levels = bytes ? 256 : 65536;
    std::vector<uint64_t> referenceCounts(static_cast<size_t>(3 * kPLAlphaClasses * levels));
    uint32_t referenceAlphas[kPLAlphaClasses];
    PLCountLevelsByAlpha(reference, kPLAutomaticMinAlpha, referenceCounts.data(), referenceAlphas);

    // Each level under an alpha of each class, a row per class: one type and maxValue give both
    // frames the same classes, so one ramp stands for both.
    PLImage ramp(levels, kPLAlphaClasses, 4, type, 0);
    ramp.ThrowIfFailed();
    ramp.maxValue = source.maxValue;
    for (int32_t c = 0; c < kPLAlphaClasses; ++c) {
      for (int64_t v = 0; v < levels; ++v) {
        if (bytes) {
          uint8_t* p = plpix::RowOf<uint8_t>(ramp, c) + 4 * v;
          p[0] = p[1] = p[2] = static_cast<uint8_t>(v);
          p[3] = static_cast<uint8_t>(sourceAlphas[c]);
        } else {
          uint16_t* p = plpix::RowOf<uint16_t>(ramp, c) + 4 * v;
          p[0] = p[1] = p[2] = static_cast<uint16_t>(v);
          p[3] = static_cast<uint16_t>(sourceAlphas[c]);
        }
      }
    }
    ImagePtr rampWork = WorkingCopy(ramp);
    ImagePtr result = NewWorking(ramp);
    bool decided = true;
    const int32_t code =
        PLColorTransferLevelsRGB(PLLevelImage{rampWork.get(), sourceCounts},
                                 PLLevelImage{rampWork.get(), referenceCounts.data()}, result.get(),
                                 kPLTransferHistogram, &decided);
    if (code != 0 || !decided) return false;

    // Back to the output's type by the general road's clamping copy. The match moves R, G, B by
    // their levels alone and keeps alpha, which goes to the float copy and back.
    PLImage mapped(levels, kPLAlphaClasses, 4, output.pixelType, 0);
    mapped.ThrowIfFailed();
    mapped.maxValue = output.maxValue;
    Check(PLCopyImage(&mapped, result.get()));
    // Alpha through the float copy and back alone (the table of no steps), then R, G and B
    // the match's.
    PLLevelTable table;
    PLLevelTableOf(
        type, source.maxValue, true, output.pixelType, output.maxValue,
        [](PLImage& levelsImage) { return &levelsImage; }, &table);
    auto fill = [&](auto zero) {
      using O = decltype(zero);
      const O* m = plpix::RowOf<O>(mapped, 2);
      for (int64_t v = 0; v < 4 * levels; v += 4) {
        table.values[v] = m[v];
        table.values[v + 1] = m[v + 1];
        table.values[v + 2] = m[v + 2];
      }
    };
    if (output.pixelType == kPLPixel8)
      fill(uint8_t(0));
    else
      fill(uint16_t(0));
    plpix::Prepare(source, true);
    plpix::Prepare(output, output.pixels != source.pixels);
    PLLookUpLevels(table, source, output);
    return true;
  } catch (PLErr) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
