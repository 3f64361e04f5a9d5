#include "ColourAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ColourCodes.h"
#include "ColourFinish.h"
#include "colour/ColourOps.h"
#include "colour/ColourRows.h"
#include "image/ImageAPI.h"
#include "image/OpenCL/OCLLaunch.h"
#include "image/core/QVMem.h"
#include "image/filtering/Resize.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/MeasuredValues.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelRows.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/CrowdedBins.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/HistogramEnds.h"

int32_t gOpenCLModeApplyOffsetScale = 0;

using namespace plpix;
using namespace plcolour;

using vantrel::Check;

namespace {

// The finest grid a stored table holds.
constexpr int32_t kMaxTableBins = 8192;

bool FloatRGBA(const PLImage* image) {
  return image && image->channels == 4 && image->pixelType == kPLPixelFloat;
}

std::unique_ptr<PLImage> NewLike(const PLImage& image, int32_t channels, int32_t pixelType) {
  return std::make_unique<PLImage>(image.width, image.height, channels, pixelType, 0);
}

// A float RGBA working copy of an image at its own size: converted to L*a*b* for colour mode 2
// when convertToLab, else a plain copy of a float image or a converting copy of another.
std::unique_ptr<PLImage> WorkingCopy(PLImage& image, bool convertToLab) {
  std::unique_ptr<PLImage> work = NewLike(image, 4, kPLPixelFloat);
  if (convertToLab)
    PLConvertRGBToLab(image, *work);
  else if (image.pixelType == kPLPixelFloat)
    Check(QVCopy(work.get(), &image));
  else
    Check(PLCopyConvertCentered(work.get(), &image));
  return work;
}

// The converting copy of a table analysis, then L*a*b* in place for colour mode 2.
std::unique_ptr<PLImage> TableWorkingCopy(PLImage& image, bool lab) {
  std::unique_ptr<PLImage> work = NewLike(image, 4, kPLPixelFloat);
  Check(PLCopyConvertCentered(work.get(), &image));
  if (lab) PLConvertRGBToLab(*work, *work);
  return work;
}

// The reference as the live L*a*b* match measures it: at the image's size, resized there (box
// filter) in RGB when its own differs, so that both sides count each place of the picture alike.
// Null where the reference is measured as it is.
std::unique_ptr<PLImage> ReferenceAtImageSize(PLImage& reference, const PLImage& image, bool lab) {
  if (!lab || !PLSizesDiffer(&reference, &image)) return nullptr;
  std::unique_ptr<PLImage> converted;
  PLImage* from = &reference;
  if (!FloatRGBA(&reference)) {
    converted = NewLike(reference, 4, kPLPixelFloat);
    Check(PLCopyConvertCentered(converted.get(), &reference));
    from = converted.get();
  }
  std::unique_ptr<PLImage> resized = NewLike(image, 4, kPLPixelFloat);
  Check(PLResize(*from, *resized, kPLFilterBox, 1.0f));
  return resized;
}

// The live Histogram 2 match as a table on the given grid: a ramp of the grid's nodes rides along
// the match of the image towards the reference (an output of another size than the image is
// transformed with it, table by table, as the image's own values are), so that each entry is the
// live match's value of its node. match: the grid the live match runs on.
float* RampTable(PLImage& img, PLImage& ref, float threshold, const QVHistogramParameter& match,
                 float low, float high, int32_t bins) {
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  const float range = high - low;
  const int32_t height = img.width == n1 && img.height == 1 ? 2 : 1;
  PLImage ramp(n1, height, 4, kPLPixelFloat, 0);
  ramp.ThrowIfFailed();
  for (int32_t y = 0; y < height; ++y) {
    float* row = plpix::RowOf<float>(ramp, y);
    for (int64_t i = 0; i < n1; ++i) {
      const float v = low + range * (static_cast<float>(i) / static_cast<float>(bins));
      row[4 * i] = row[4 * i + 1] = row[4 * i + 2] = v;
      row[4 * i + 3] = 1.0f;
    }
  }
  Check(PLHistogramMatch(&img, &ref, &ramp, threshold, match.low, match.high, match.bins));
  float* table = static_cast<float*>(QVMemAlloc(static_cast<uint64_t>(3 * n1) * sizeof(float)));
  const float* row = plpix::RowOf<float>(ramp, 0);
  const float perBin = static_cast<float>(bins) / range;
  for (int32_t k = 0; k < 3; ++k)
    for (int64_t i = 0; i < n1; ++i) table[k * n1 + i] = (row[4 * i + k] - low) * perBin;
  return table;
}

struct TableFree {
  void operator()(float* table) const { QVMemFree(table); }
};
using OwnedTable = std::unique_ptr<float, TableFree>;

// Mean distance over R, G and B between two float RGBA images of one size. wayOut: the exponent
// PLGamma raises the render's values to as they leave the gamma space (1 without one); the
// distance is then the greater of the mean in the space and the mean once out of it.
double MeanDistanceBetween(const PLImage& a, const PLImage& b, float wayOut) {
  const bool out = wayOut != 1.0f;
  double sum = 0.0, outSum = 0.0;
  for (int32_t y = 0; y < a.height; ++y) {
    const float* m = plpix::RowOf<float>(a, y);
    const float* l = plpix::RowOf<float>(b, y);
    for (int64_t i = 0; i < 4 * static_cast<int64_t>(a.width); ++i) {
      if (i % 4 == 3) continue;
      sum += std::fabs(static_cast<double>(m[i]) - static_cast<double>(l[i]));
      if (out)
        outSum += std::fabs(static_cast<double>(PLGammaFloatValue(m[i], wayOut)) -
                            static_cast<double>(PLGammaFloatValue(l[i], wayOut)));
    }
  }
  return std::max(sum, outSum) /
         (3.0 * static_cast<double>(a.width) * static_cast<double>(a.height));
}

// Mean distance over R, G and B of the image through a table from the live match's values
// (MeanDistanceBetween).
double MeanDistance(PLImage& img, const PLImage& live, const float* table, float low, float high,
                    int32_t bins, float wayOut = 1.0f) {
  std::unique_ptr<PLImage> mapped = NewLike(img, 4, kPLPixelFloat);
  Check(QVCopy(mapped.get(), &img));
  Check(QVApplyBRT(mapped.get(), table, HistogramTableLength(bins), -low, 1.0f / (high - low),
                   high - low, bins));
  return MeanDistanceBetween(*mapped, live, wayOut);
}

// The table of the live Histogram 2 match in RGB of the image towards the reference, on the grid
// its automatic parameters take (fitted to the pictures' ends where the bins are capped, taking in
// [0, 1]). The live match's later rounds shape the values within each bin of its grid: where the
// image's values crowd into a few bins (a dark plate clipped at 0 matched to one clipped at 1, as
// 8-bit and 16-bit frames give) a table on that grid is far from it. There the table takes the
// finest grid a stored table holds, over the image's own values, whose ends (where a clipped
// plateau lies) are nodes; a value beyond them goes to the table's end, where the live match
// sends it too (the end of the reference). The iterative table from pixel pairs, once kept,
// averaged the moves of a bin's pixels in their order: off the live match by 0.03 on such plates.
// (In L*a*b* a clipped plateau lies between the nodes of any one grid of the three channels: the
// analysis there keeps the iterative table.) Where even the finest table stays further from the
// live match than a quarter of a bin on average, the live match steps between values closer than
// a node of it (a reference of two plateaus, 0 and 1, leaves a gap the image's values cross
// between two of its pixels): the table's line across that node sends the values there between
// the plateaus, 0.0021 off the live render on average. There *liveMap takes the live match's own
// map of the image's values (ends placed as the live road places them; PLBuildValueMap), which
// the analysis keeps instead. spanTop: the top of [-0.5, 1.5] in the gamma space the images are
// in (1.5 without one); where their range passes it, the live match holds what its table sends past
// it beyond the rank match (PLRankTopHold), which no table does: where that hold moves a value,
// *liveMap takes the live match's map too. wayOut: the exponent the render leaves the gamma
// space by (1 without one): a table is judged against the live match in the space and once out of
// it, whose power magnifies a miss (near 0 the way out of linear light, many times: a dark plate
// whose values near 0 the live match steps onto the reference's plateau at 0, where the table's
// line across a node gave 0.0013 for 0, was 0.0003 off the live match in the space on average
// and 0.0032 out of it). p takes the table's grid; null, with code, where none can be made.
float* LiveHistogramTable(PLImage& img, PLImage& ref, float threshold, QVHistogramParameter* p,
                          PLRankMap* liveMap, int32_t* code, float spanTop, float wayOut) {
  *code = 0;
  try {
    // Measured as the live match measures it, on the range it decides on.
    PLRankTopHold hold;
    const bool held = spanTop < p->high;
    if (held) hold.Measure(img, ref, threshold, spanTop);
    // A grid of no width leaves nothing to measure (the caller widens one of a single level as
    // the live match does).
    if (!(p->high > p->low)) PLThrow(kPLErrInvalid);
    QVHistogramParameter grid = *p;
    if (PLHistogramGridCapped(grid)) {
      PLHistogramEnds ends;
      ends.Measure(img, ref, threshold);
      PLFitHistogramGridToEnds(&grid, ends);
    }
    grid.low = std::min(grid.low, 0.0f);
    grid.high = std::max(grid.high, 1.0f);
    PLCrowdedBins crowded;
    crowded.Measure(img, ref, threshold, grid.low, grid.high, grid.bins, 1.0f, nullptr, spanTop);
    OwnedTable table(RampTable(img, ref, threshold, grid, grid.low, grid.high, grid.bins));
    std::unique_ptr<PLImage> live = NewLike(img, 4, kPLPixelFloat);
    Check(QVCopy(live.get(), &img));
    Check(PLHistogramMatch(&img, &ref, live.get(), threshold, grid.low, grid.high, grid.bins,
                           crowded.SourceCDFs(), crowded.ReferenceCDFs()));
    // A quarter of a bin of the live grid on average.
    const double close = (static_cast<double>(grid.high) - grid.low) / (4.0 * grid.bins);
    float low = grid.low, high = grid.high;
    int32_t bins = grid.bins;
    float imgLow = 0.0f, imgHigh = 0.0f;
    Check(PLChannelRange(&img, kPLPixelFloat, &imgLow, &imgHigh));
    imgLow = std::max(imgLow, grid.low);
    imgHigh = std::min(imgHigh, grid.high);
    double distance = MeanDistance(img, *live, table.get(), low, high, bins, wayOut);
    // The live road: the match on its grid with the ends placed over it, and the top held.
    std::unique_ptr<PLImage> road;
    auto liveRoad = [&] {
      PLHistogramEnds ends;
      ends.Measure(img, ref, threshold);
      road = NewLike(img, 4, kPLPixelFloat);
      Check(QVCopy(road.get(), live.get()));
      ends.Place(img, *road, false);
    };
    if (crowded.Crowded()) {
      // Where the live match takes the rank match for a crowded bin, its map is the analysis.
      liveRoad();
      if (crowded.Misses(img, *road)) {
        PLBuildRankMap(img, ref, threshold, liveMap, kPLRankMapStep);
        p->low = low;
        p->high = high;
        p->bins = bins;
        return table.release();
      }
    }
    if (held) {
      if (!road) liveRoad();
      if (hold.Hold(img, *road, false)) {
        PLBuildValueMap(img, *road, liveMap, kPLRankMapStep);
        p->low = low;
        p->high = high;
        p->bins = bins;
        return table.release();
      }
    }
    if (imgHigh > imgLow && distance > close) {
      OwnedTable finer(RampTable(img, ref, threshold, grid, imgLow, imgHigh, kMaxTableBins));
      const double finerDistance =
          MeanDistance(img, *live, finer.get(), imgLow, imgHigh, kMaxTableBins, wayOut);
      if (finerDistance < distance) {
        table = std::move(finer);
        low = imgLow;
        high = imgHigh;
        bins = kMaxTableBins;
        distance = finerDistance;
      }
      if (distance > close) {
        if (!road) liveRoad();
        PLBuildValueMap(img, *road, liveMap, kPLRankMapStep);
      }
    }
    p->low = low;
    p->high = high;
    p->bins = bins;
    return table.release();
  } catch (PLErr e) {
    *code = e;
  } catch (const std::bad_alloc&) {
    *code = kPLErrMemory;
  }
  return nullptr;
}

// How far apart two L*a*b* matches of the image lie (mean over R, G and B) where the render is
// seen: back in RGB, out of the gamma space (wayOut), and for Chroma (sourceRedGreen) with the
// image's a* put back there, as the render's Chroma step puts back the source's. A table within a
// quarter of a bin of the live match in L*a*b* can still be far from it there: near a channel
// at 0 in linear light the way out magnifies a miss many times, and the Chroma step carries it
// into the other channels (a 16-bit magenta of (1, 0.0102, 1), matched to itself in Linearize,
// came back with a red of 0.974 from the table, where the live render gives 0.9992).
double RenderedLabDistance(PLImage& img, PLImage& a, PLImage& b, float wayOut,
                           bool sourceRedGreen) {
  std::unique_ptr<PLImage> seen[2] = {NewLike(img, 4, kPLPixelFloat),
                                      NewLike(img, 4, kPLPixelFloat)};
  PLConvertLabToRGB(a, *seen[0]);
  PLConvertLabToRGB(b, *seen[1]);
  std::unique_ptr<PLImage> source;
  if (sourceRedGreen) {
    source = NewLike(img, 4, kPLPixelFloat);
    PLConvertLabToRGB(img, *source);
  }
  for (PLImage* q : {seen[0].get(), seen[1].get(), source.get()}) {
    if (!q || wayOut == 1.0f) continue;
    for (int32_t y = 0; y < q->height; ++y) {
      float* v = plpix::RowOf<float>(*q, y);
      for (int64_t i = 0; i < 4 * static_cast<int64_t>(q->width); ++i)
        if (i % 4 != 3) v[i] = PLGammaFloatValue(v[i], wayOut);
    }
  }
  if (sourceRedGreen) {
    PLConvertRGBToLab(*source, *source);
    for (auto& q : seen) {
      PLConvertRGBToLab(*q, *q);
      Check(QVCopyChannel(q.get(), 1, source.get(), 1));
      PLConvertLabToRGB(*q, *q);
    }
  }
  return MeanDistanceBetween(*seen[0], *seen[1], 1.0f);
}

// A table that far from the live match where the render is seen, on average, no longer stands
// for it: a quarter of the 1/512 a render from the analysis may lie from the live render.
constexpr double kRenderedTableClose = 1.0 / 2048.0;

// The analysis becomes a map of knots on the grid [low, high] in place of a table.
void KeepMap(ColorTransferStats* record, PLRankMap&& map, float low, float high) {
  record->freeTable();
  record->lutLastIndex = 0;
  record->lutBytes = 0;
  record->lutLow = low;
  record->lutHigh = high;
  record->rankMap = std::move(map);
  record->rankMatched = true;
}

// Histogram 2 in L*a*b*: where the iterative table (on the analysis's grid) is further from the
// live match than a quarter of a bin on average, the analysis is the live match's own map of the
// image's values instead, kept as knots within the L*a*b* step (PLBuildValueMap), and true. The
// live match's later rounds shape the values within each bin of its grid, and a clipped plateau
// (the 0 and 1 of 8-bit and 16-bit frames) lies between the nodes of any one grid of the three
// channels: on such plates the table was off the live render by 0.005 to 0.09. holdTop: the
// top in RGB at which the live match holds its grid's match (PLLabHoldTop): where the live match
// takes the rank match for it, the analysis is that rank match's map. sourceRedGreen: the live
// match is Chroma's, whose hold judges its colours with the image's a*. spanTop: the top of the
// RGB span in the gamma space, on which the live match judges its crowded bins. wayOut: the
// exponent the render leaves the gamma space by: the table is judged once more where the render
// is seen (RenderedLabDistance).
bool KeepLiveLabMap(PLImage& img, PLImage& ref, const float* table, const QVHistogramParameter& p,
                    ColorTransferStats* record, float holdTop, bool sourceRedGreen, float spanTop,
                    float wayOut) {
  std::unique_ptr<PLImage> live = NewLike(img, 4, kPLPixelFloat);
  bool held = false;
  PLLabHistogramMatch(kPLTransferHistogram, img, ref, *live, holdTop, &held, sourceRedGreen,
                      spanTop);
  if (held) {
    PLRankMap map;
    PLBuildRankMap(img, ref, kPLAutomaticMinAlpha, &map, kPLRankMapStepLab);
    KeepMap(record, std::move(map), p.low, p.high);
    return true;
  }
  const double close = (static_cast<double>(p.high) - p.low) / (4.0 * p.bins);
  std::unique_ptr<PLImage> mapped = NewLike(img, 4, kPLPixelFloat);
  Check(QVCopy(mapped.get(), &img));
  Check(QVApplyBRT(mapped.get(), table, HistogramTableLength(p.bins), -p.low,
                   1.0f / (p.high - p.low), p.high - p.low, p.bins));
  if (!(MeanDistanceBetween(*mapped, *live, 1.0f) > close) &&
      !(RenderedLabDistance(img, *mapped, *live, wayOut, sourceRedGreen) > kRenderedTableClose))
    return false;
  PLRankMap map;
  PLBuildValueMap(img, *live, &map, kPLRankMapStepLab);
  KeepMap(record, std::move(map), p.low, p.high);
  return true;
}

bool TableKind(int32_t kind) {
  return kind == kStatsHistogram1 || kind == kStatsHistogram2 || kind == kStatsInvertedHistogram;
}

// The record's table applied to R, G and B of an image over its value range.
void ApplyTable(PLImage* image, const ColorTransferStats& record) {
  const float lo = record.lutLow, hi = record.lutHigh;
  if (!(hi > lo) || record.lutBytes < 0) PLThrow(kPLErrInvalid);
  Check(QVApplyBRT(image, record.lut, record.lutBytes / 4, -lo, 1.0f / (hi - lo), hi - lo,
                   record.lutLastIndex));
}

void ConvertToLab(PLImage* source, PLImage* destination) {
  PLConvertRGBToLab(*source, *destination);
}
void ConvertToRGB(PLImage* source, PLImage* destination) {
  PLConvertLabToRGB(*source, *destination);
}

// One kind's step on the source: on the source itself in RGB, between the conversion of the
// source into the destination's L*a*b* and back in L*a*b* (with the Chroma finish there where
// sourceRedGreen); then the source into the destination. A source whose L*a*b* leaves what
// colours within [-0.5, 1.5] give keeps its own colour where the step left its L*a*b* as it was,
// as the live match keeps it (PLUnmovedColours; reflected: the step follows the alpha rules of
// the reflected apply); so does every source of a rank match's map (ranked), as the live rank
// match keeps its colours.
template <class Step>
void ThroughColourSpace(PLImage* destination, PLImage* source, bool lab, bool sourceRedGreen,
                        Step&& step, bool reflected = false, bool ranked = false) {
  if (lab) {
    ConvertToLab(source, destination);
    const bool keepUnmoved = ranked || PLLabBeyondRGBBounds(*destination);
    // Colours beyond the measured magnitude take no part in a match: they keep their own (their
    // L*a*b* is not finite, and would come back not a number).
    const bool keepUnplaced = !keepUnmoved && PLHoldsUnmeasuredValues(*source, -INFINITY);
    std::unique_ptr<PLImage> slab;
    if (sourceRedGreen || keepUnmoved || keepUnplaced) {
      slab = NewLike(*destination, 4, kPLPixelFloat);
      Check(QVCopy(slab.get(), destination));
    }
    step(destination);
    if (sourceRedGreen) PLTakeSourceRedGreenBeyond(*slab, *destination);
    if (keepUnmoved || keepUnplaced) {
      PLUnmovedColours unmoved(source, keepUnplaced);
      unmoved.Mark(*slab, *destination, reflected);
      ConvertToRGB(destination, destination);
      unmoved.Restore(*destination);
      Check(QVCopy(source, destination));
      return;
    }
    ConvertToRGB(destination, source);
  } else {
    step(source);
  }
  Check(QVCopy(destination, source));
}

void ApplyKind(PLImage* dst, PLImage* src, const ColorTransferStats& r, bool sourceRedGreen) {
  const bool lab = r.colorMode == 2;
  const bool chroma = lab && sourceRedGreen;
  if (r.rankMatched) {
    if (!TableKind(r.kind) || !r.rankMap.Sound()) PLThrow(kPLErrInvalid);
    // As the live match applies it: Histogram 1 under the alpha rules of its reflection.
    const bool reflected = r.kind == kStatsHistogram1;
    const bool inverted = r.kind == kStatsInvertedHistogram;
    if (inverted) Check(InvertRGB(src));
    ThroughColourSpace(
        dst, src, lab, chroma && !inverted,
        [&](PLImage* x) { PLApplyRankMap(r.rankMap, *x, *x, reflected); }, reflected, true);
    if (inverted) {
      Check(InvertRGB(dst));
      Check(InvertRGB(src));
    }
    return;
  }
  switch (r.kind) {
  case kStatsMeanShift:
    ThroughColourSpace(dst, src, lab, chroma, [&](PLImage* x) {
      ApplyOffsetRGB(x, r.offsets[0], r.offsets[1], r.offsets[2]);
    });
    return;
  case kStatsGainOffset:
    ThroughColourSpace(dst, src, lab, chroma, [&](PLImage* x) {
      ApplyOffsetScale(x, r.offsets[0], r.offsets[1], r.offsets[2], r.gains[0], r.gains[1],
                       r.gains[2]);
    });
    return;
  case kStatsHistogram2:
    ThroughColourSpace(dst, src, lab, chroma, [&](PLImage* x) { ApplyTable(x, r); });
    return;
  case kStatsHistogram1: {
    // The table maps the reference onto the image: its move is applied the other way, or its
    // inverse where that reflection strays from it (the live match does the same).
    ColorTransferStats unfolded;
    unfolded.lutLow = r.lutLow;
    unfolded.lutHigh = r.lutHigh;
    unfolded.lutLastIndex = r.lutLastIndex;
    unfolded.lutBytes = r.lutBytes;
    const int64_t needed = HistogramTableLength(r.lutLastIndex) * 4;
    if (r.lut && r.lutLastIndex >= 1 && r.lutBytes >= needed) {
      unfolded.copyTable(r.lut, static_cast<int32_t>(needed));
      unfolded.lutBytes = static_cast<int32_t>(needed);
      UnfoldReflectedHistogramLUT(unfolded.lut, r.lutLastIndex);
    } else {
      // Refused by the apply as it is.
      unfolded.lut = r.lut;
    }
    if (!lab) {
      Check(QVCopy(dst, src));
      ApplyTable(dst, unfolded);
      Check(QVBlend(dst, src, -1.0f));
      return;
    }
    {
      ConvertToLab(src, dst);
      std::unique_ptr<PLImage> moved = NewLike(*dst, dst->channels, dst->pixelType);
      Check(QVCopy(moved.get(), dst));
      ApplyTable(moved.get(), unfolded);
      Check(QVBlend(moved.get(), dst, -1.0f));
      if (chroma) PLTakeSourceRedGreenBeyond(*dst, *moved);
      // Colours beyond the measured magnitude keep their own, as the live match keeps them.
      PLUnmovedColours unplaced(PLHoldsUnmeasuredValues(*src, -INFINITY) ? src : nullptr, true);
      unplaced.Mark(*dst, *moved, true);
      ConvertToRGB(moved.get(), dst);
      unplaced.Restore(*dst);
    }
    return;
  }
  case kStatsInvertedHistogram:
    Check(InvertRGB(src));
    if (lab) {
      // Colours beyond the measured magnitude keep their own, as the live match keeps them: the
      // image's RGB and L*a*b* are kept for them where it holds such colours.
      std::unique_ptr<PLImage> kept, slab;
      if (PLHoldsUnmeasuredValues(*src, -INFINITY)) {
        kept = NewLike(*src, 4, kPLPixelFloat);
        Check(QVCopy(kept.get(), src));
      }
      ConvertToLab(src, dst);
      if (kept) {
        slab = NewLike(*dst, 4, kPLPixelFloat);
        Check(QVCopy(slab.get(), dst));
      }
      ApplyTable(dst, r);
      PLUnmovedColours unplaced(kept.get(), true);
      if (slab) unplaced.Mark(*slab, *dst, false);
      ConvertToRGB(dst, src);
      unplaced.Restore(*src);
    } else {
      ApplyTable(src, r);
    }
    Check(InvertRGB(src));
    Check(QVCopy(dst, src));
    return;
  case kStatsNone: Check(QVCopy(dst, src)); return;
  default:
    // A kind no analysis is stored with is a damaged record, never a picture left as it was.
    PLThrow(kPLErrInvalid);
  }
}

void OffsetRows(const PLImage& image, const float o[3], int32_t first, int32_t last) {
  const int64_t w = image.width;
  for (int32_t y = first; y <= last; ++y) {
    float* p = RowOf<float>(image, y);
    for (int64_t x = 0; x < w; ++x, p += 4) {
      p[0] = PLHeldPastRange(p[0] + o[0], p[0]);
      p[1] = PLHeldPastRange(p[1] + o[1], p[1]);
      p[2] = PLHeldPastRange(p[2] + o[2], p[2]);
    }
  }
}

void OffsetScaleRows(const PLImage& image, const float o[3], const float s[3], int32_t first,
                     int32_t last) {
  const int64_t w = image.width;
  for (int32_t y = first; y <= last; ++y) {
    float* p = RowOf<float>(image, y);
    for (int64_t x = 0; x < w; ++x, p += 4) {
      p[0] = PLHeldPastRange(s[0] * p[0] + o[0], p[0]);
      p[1] = PLHeldPastRange(s[1] * p[1] + o[1], p[1]);
      p[2] = PLHeldPastRange(s[2] * p[2] + o[2], p[2]);
    }
  }
}

} // namespace

// ---- Record -------------------------------------------------------------------------------------

void ColorTransferStats::freeTable() {
  if (ownsLut) QVMemFree(lut);
  lut = nullptr;
  ownsLut = false;
}

void ColorTransferStats::copyTable(const float* table, int32_t bytes) {
  float* copy = nullptr;
  if (table && bytes > 0) {
    copy = static_cast<float*>(QVMemAlloc(static_cast<size_t>(bytes)));
    std::memcpy(copy, table, static_cast<size_t>(bytes));
  }
  freeTable();
  lut = copy;
  ownsLut = copy != nullptr;
}

void SetAnalysisHistogramParameters(QVHistogramParameter* p) {
  p->minAlpha = 1e-4f;
  p->low = 0.0f;
  p->high = 1.0f;
  p->bins = 255;
  p->flag = 1;
  p->maxBins = 8192;
  p->minBins = 128;
}

void SetHistogramRange(QVHistogramParameter* p, float referenceMin, float referenceMax,
                       float sourceMin, float sourceMax) {
  p->low = std::min(referenceMin, sourceMin);
  p->high = std::max(referenceMax, sourceMax);
  // Held in floating point first: a huge or undefined range never reaches the conversion.
  const double bins = (static_cast<double>(p->high) - static_cast<double>(p->low)) * 512.0;
  const double held = bins >= p->maxBins ? p->maxBins : bins > p->minBins ? bins : p->minBins;
  p->bins = static_cast<int32_t>(held);
}

void storeTransferTable(ColorTransferStats* record, const float* table,
                        const QVHistogramParameter* parameters) {
  if (!record || !table || !parameters || parameters->bins == 0) return;
  const int32_t bins = parameters->bins;
  const int32_t bytes = 12 * bins + 12;
  record->copyTable(table, bytes);
  record->lutLastIndex = bins;
  record->lutBytes = bytes;
  record->lutLow = parameters->low;
  record->lutHigh = parameters->high;
}

// ---- Measure ------------------------------------------------------------------------------------

namespace {

// Whether a channel of a (float RGBA) holds more values beyond [-0.5, 1.5] once out of the gamma
// space (wayOut, as MeanDistanceBetween's) than the same channel of b.
bool MoreBeyondTheSpan(const PLImage& a, const PLImage& b, float wayOut) {
  int64_t beyond[2][3] = {};
  const PLImage* images[2] = {&a, &b};
  for (int k = 0; k < 2; ++k)
    for (int32_t y = 0; y < a.height; ++y) {
      const float* v = plpix::RowOf<float>(*images[k], y);
      for (int64_t x = 0; x < a.width; ++x, v += 4)
        for (int c = 0; c < 3; ++c) {
          const float out = PLGammaFloatValue(v[c], wayOut);
          if (out < -0.5f || out > 1.5f) ++beyond[k][c];
        }
    }
  return beyond[0][0] > beyond[1][0] || beyond[0][1] > beyond[1][1] || beyond[0][2] > beyond[1][2];
}

// A histogram table in RGB, rendered as the stored analysis renders it, against the live road it
// stands for: the live match places the ends of each channel by their order over its grid's
// match, and its later rounds shape the values within each bin, which no table carries. Where a
// dark plate in linear light crowds into the grid's first bins (a 16-bit sky whose shadows lie
// below 1e-4 there), the table gave them all that bin's one output, 0.13 once out of linear light
// where the live road keeps 0.0002 (0.0255 off the live render on average). Where the table's
// render lies further from the live road than close on average (in the gamma space or once out
// of it), or sends more values beyond [-0.5, 1.5] once out of it (a photograph exposed up in
// Delinearize, whose table sent one blue value more past the bound than the live road), the live
// road's own map of the image's values (PLBuildValueMap) is rendered too, and where it stands
// for the live road better, *liveMap takes it and true is returned.
// Only an image with full alpha everywhere: elsewhere alpha tells pixels of one value apart,
// which a map of values cannot. live: the live road's output where the caller has it already
// (null: it is made here).
bool TableMissesLiveRoad(PLImage& img, PLImage& ref, const float* table,
                         const QVHistogramParameter& p, int32_t kind, float spanTop, float wayOut,
                         double close, PLRankMap* liveMap, std::unique_ptr<PLImage> live) {
  if (PLAlphaIsNotFullOn(&img)) return false;
  if (!live) {
    live = NewLike(img, 4, kPLPixelFloat);
    PLRGBHistogramMatch(kind == kStatsHistogram1 ? kPLTransferIterativeHistogram
                                                 : kPLTransferHistogram,
                        img, ref, *live, spanTop);
  }
  // Each candidate rendered as the stored road renders it, from a copy of the image (the road
  // writes its source).
  auto render = [&](const ColorTransferStats& record) {
    std::unique_ptr<PLImage> source = NewLike(img, 4, kPLPixelFloat);
    Check(QVCopy(source.get(), &img));
    std::unique_ptr<PLImage> out = NewLike(img, 4, kPLPixelFloat);
    ApplyKind(out.get(), source.get(), record, false);
    return out;
  };
  ColorTransferStats tableRecord;
  tableRecord.kind = kind;
  storeTransferTable(&tableRecord, table, &p);
  const std::unique_ptr<PLImage> tableRender = render(tableRecord);
  const double tableDistance = MeanDistanceBetween(*tableRender, *live, wayOut);
  const bool tableBeyond = MoreBeyondTheSpan(*tableRender, *live, wayOut);
  if (!(tableDistance > close) && !tableBeyond) return false;
  // The map has knots a step of ranks apart: where the image's values are sparse between a
  // plateau and the rest (an 8-bit plate clipped white over 95 % of it), it lays a line across
  // values the live road moves apart, and misses the live road further than the table. It is
  // taken only where it is the closer of the two and sends no more values beyond the bounds.
  PLRankMap map;
  PLBuildValueMap(img, *live, &map, kPLRankMapStep);
  if (!map.Sound()) return false;
  ColorTransferStats mapRecord;
  mapRecord.kind = kind;
  KeepMap(&mapRecord, std::move(map), p.low, p.high);
  const std::unique_ptr<PLImage> mapRender = render(mapRecord);
  const double mapDistance = MeanDistanceBetween(*mapRender, *live, wayOut);
  if (MoreBeyondTheSpan(*mapRender, *live, wayOut) ||
      !(mapDistance < tableDistance || (tableBeyond && !(mapDistance > close))))
    return false;
  *liveMap = std::move(mapRecord.rankMap);
  return true;
}

} // namespace

float* ComputeColorTransferStats(PLImage* image, PLImage* reference, ColorTransferStats* record,
                                 QVHistogramParameter* parameters, int32_t* status, float spanTop,
                                 float wayOut, bool sourceRedGreen) {
  int32_t ignored = 0;
  int32_t& result = status ? *status : ignored;
  result = 0;
  if (!record || !parameters) {
    result = kPLErrIncompatible;
    return nullptr;
  }
  try {
    if (!image || !reference) PLThrow(kPLErrInvalid);
    const bool lab = record->colorMode == 2;
    const float threshold = parameters->minAlpha;
    if (record->kind == kStatsMeanShift || record->kind == kStatsGainOffset) {
      std::unique_ptr<PLImage> img = WorkingCopy(*image, lab);
      const std::unique_ptr<PLImage> resized = ReferenceAtImageSize(*reference, *image, lab);
      std::unique_ptr<PLImage> ref = WorkingCopy(resized ? *resized : *reference, lab);
      if (record->kind == kStatsMeanShift) {
        Check(ComputeMeanOffsets(img.get(), ref.get(), &record->offsets[0], &record->offsets[1],
                                 &record->offsets[2], threshold));
      } else {
        result = ComputeGainOffset(img.get(), ref.get(), threshold, record->offsets, record->gains);
      }
      return nullptr;
    }
    if (!TableKind(record->kind)) return nullptr;
    if (record->kind == kStatsInvertedHistogram) {
      Check(InvertRGB(image));
      Check(InvertRGB(reference));
    }
    // The top at which the live L*a*b* match holds its grid's match, read on the images in RGB.
    const int32_t liveKind = record->kind == kStatsHistogram1   ? kPLTransferIterativeHistogram
                             : record->kind == kStatsHistogram2 ? kPLTransferHistogram
                                                                : kPLTransferCopy;
    const float labHoldTop = lab ? PLLabHoldTop(liveKind, image, reference, spanTop) : kPLNoLabHold;
    std::unique_ptr<PLImage> img = TableWorkingCopy(*image, lab);
    // A float reference beyond [-0.5, 1.5] that the live L*a*b* match ranks at its own size is
    // measured there, as it ranks it.
    std::unique_ptr<PLImage> ref = lab ? PLLabReferenceRankedAtOwnSize(*img, *reference) : nullptr;
    const bool rankedAtOwnSize = ref != nullptr;
    if (!ref) {
      const std::unique_ptr<PLImage> resized = ReferenceAtImageSize(*reference, *image, lab);
      ref = TableWorkingCopy(resized ? *resized : *reference, lab);
    }
    float refMin = 0.0f, refMax = 1.0f, imgMin = 0.0f, imgMax = 1.0f;
    Check(PLChannelRange(ref.get(), kPLPixelFloat, &refMin, &refMax));
    Check(PLChannelRange(img.get(), kPLPixelFloat, &imgMin, &imgMax));
    SetHistogramRange(parameters, refMin, refMax, imgMin, imgMax);
    // Dark plates that the grid cannot resolve (a little below 0, or crowded into its first bins)
    // take the rank match live too, and so do images in linear light.
    const bool narrow = !lab && (PLGridMissesNarrowSpan(imgMin, imgMax, refMin, refMax) ||
                                 PLGridMissesLinearLight(spanTop) ||
                                 (record->kind == kStatsHistogram1 &&
                                  PLIterativeGridMissesSpread(imgMin, imgMax, refMin, refMax)));
    // In L*a*b*, Histogram 1 of a dark image with negatives, read in RGB as the live match reads
    // it; one whose grid does serve keeps the live match's own map (below).
    bool darkLab = false;
    const bool darkLabRanked = lab && record->kind == kStatsHistogram1 &&
                               PLLabDarkPlateRanked(*image, *reference, &darkLab);
    // So do images holding values beyond the measured magnitude, which a grid's table would
    // send onto its end, and images of too few pixels for any grid.
    if (rankedAtOwnSize || narrow || darkLabRanked ||
        PLHistogramSampleSparse(*img, *ref, threshold) ||
        (lab ? PLTakesRankMatchLab(*img, *ref, parameters->low, parameters->high)
             : PLTakesRankMatch(parameters->low, parameters->high)) ||
        PLHoldsUnmeasuredValues(*img, threshold) || PLHoldsUnmeasuredValues(*ref, threshold)) {
      // The live match's rank match of the same images: its map is the analysis.
      PLRankMap map;
      PLBuildRankMap(*img, *ref, threshold, &map, lab ? kPLRankMapStepLab : kPLRankMapStep);
      KeepMap(record, std::move(map), parameters->low, parameters->high);
      return nullptr;
    }
    record->rankMatched = false;
    record->rankMap = PLRankMap();
    // Pictures of one level alone leave the grid no width: the live match widens it to take in
    // [0, 1] and matches the level on it, and the table is had on the same grid.
    PLWidenFlatHistogramGrid(parameters);
    // A quarter of a bin of that grid on average: a table this close to the live road stands for
    // it.
    const double close =
        (static_cast<double>(parameters->high) - parameters->low) / (4.0 * parameters->bins);
    // A table the matcher had no memory for is told as such, not as one that cannot be made.
    int32_t code = 0;
    PLRankMap liveMap;
    const bool missable = record->kind == kStatsHistogram1;
    std::vector<float> cdfs(missable ? 2 * HistogramTableLength(parameters->bins) : 0);
    float* table = record->kind == kStatsHistogram1
                       ? PLHistogramMatchIterative(ref.get(), img.get(), threshold, parameters->low,
                                                   parameters->high, parameters->bins, &code,
                                                   missable ? cdfs.data() : nullptr)
                   : record->kind == kStatsHistogram2 && !lab
                       ? LiveHistogramTable(*img, *ref, threshold, parameters, &liveMap, &code,
                                            spanTop, wayOut)
                       : PLHistogramMatchIterative(img.get(), ref.get(), threshold, parameters->low,
                                                   parameters->high, parameters->bins, &code);
    if (!table) {
      result = code == kPLErrMemory ? kPLErrMemory : kPLErrIncompatible;
      return nullptr;
    }
    OwnedTable owned(table);
    if (missable &&
        PLIterativeTableMissesSource(owned.get(), cdfs.data(), parameters->bins, !lab)) {
      // Histogram 1 whose table misses the image takes the rank match live too.
      PLRankMap map;
      PLBuildRankMap(*img, *ref, threshold, &map, lab ? kPLRankMapStepLab : kPLRankMapStep);
      KeepMap(record, std::move(map), parameters->low, parameters->high);
      return nullptr;
    }
    // The live Histogram 1 match in RGB where it is had below, for the judgement of the table.
    std::unique_ptr<PLImage> liveRGB;
    if (missable && !lab) {
      // Where the live Histogram 1 match in RGB takes the rank match (PLRGBHistogramMatch tells),
      // so does the analysis: for a value its reflection sends past the top of the gamma space
      // that the hold moves (the table's reflection went on past the top there, and the limit
      // step, which weighs the three channels together, carried that into colours the live
      // render keeps), and for a reflection that misses the rank match where the image crowds
      // into a bin or the reference crowds its ranks, which the table misses as it does.
      liveRGB = NewLike(*img, 4, kPLPixelFloat);
      if (PLRGBHistogramMatch(kPLTransferIterativeHistogram, *img, *ref, *liveRGB, spanTop)) {
        PLRankMap map;
        PLBuildRankMap(*img, *ref, threshold, &map, kPLRankMapStep);
        KeepMap(record, std::move(map), parameters->low, parameters->high);
        return nullptr;
      }
    }
    if (missable && lab) {
      // Where the live Histogram 1 match in L*a*b* takes the rank match, so does the analysis:
      // for a colour its table sends back beyond the span (PLLabHoldTop; the table sent a
      // self-match's saturated red past the top of the gamma space, beyond 1.5 once out of it),
      // and for a reflection that misses the rank match where the image crowds into a bin or the
      // reference crowds its ranks (PLCrowdedBins), which the table misses as it does.
      std::unique_ptr<PLImage> live = NewLike(*img, 4, kPLPixelFloat);
      bool held = false;
      PLLabHistogramMatch(kPLTransferIterativeHistogram, *img, *ref, *live, labHoldTop, &held,
                          sourceRedGreen, spanTop);
      if (held) {
        PLRankMap map;
        PLBuildRankMap(*img, *ref, threshold, &map, kPLRankMapStepLab);
        KeepMap(record, std::move(map), parameters->low, parameters->high);
        return nullptr;
      }
    }
    if (darkLab && !PLAlphaIsNotFullOn(img.get())) {
      // The live match places its ends by their order over the table's result, which the table
      // cannot carry: on colours with negatives the way back to RGB magnifies the difference
      // (one value more beyond [-0.5, 1.5], red 0.85 where the live match gives 0.67). The
      // analysis is the live match's own map of the image's values. A map of values is that
      // match only where no alpha tells pixels of one value apart: on an image with partial
      // alpha it gave them all the opaque pixels' output (0.008 off the live render on average),
      // where the table, applied as the live match applies it, gives what it gives.
      std::unique_ptr<PLImage> live = NewLike(*img, 4, kPLPixelFloat);
      PLLabHistogramMatch(kPLTransferIterativeHistogram, *img, *ref, *live, kPLNoLabHold, nullptr,
                          false, spanTop);
      PLRankMap map;
      PLBuildValueMap(*img, *live, &map, kPLRankMapStepLab);
      KeepMap(record, std::move(map), parameters->low, parameters->high);
      return nullptr;
    }
    if (!liveMap.Empty() && liveMap.Sound()) {
      // Histogram 2 in RGB where no table follows the live match (or the live match holds the
      // top of the gamma space): its own map is the analysis.
      KeepMap(record, std::move(liveMap), parameters->low, parameters->high);
      return nullptr;
    }
    if (record->kind == kStatsHistogram2 && lab &&
        KeepLiveLabMap(*img, *ref, owned.get(), *parameters, record, labHoldTop, sourceRedGreen,
                       spanTop, wayOut))
      return nullptr;
    if (!lab && record->kind != kStatsInvertedHistogram &&
        TableMissesLiveRoad(*img, *ref, owned.get(), *parameters, record->kind, spanTop, wayOut,
                            close, &liveMap, std::move(liveRGB))) {
      KeepMap(record, std::move(liveMap), parameters->low, parameters->high);
      return nullptr;
    }
    return owned.release();
  } catch (PLErr code) {
    result = code;
  } catch (const std::bad_alloc&) {
    result = kPLErrMemory;
  }
  return nullptr;
}

int32_t ComputeMeanOffsets(PLImage* image, PLImage* reference, float* dR, float* dG, float* dB,
                           float threshold) {
  try {
    float im[3] = {}, ref[3] = {};
    Check(PLChannelMeans(image, &im[0], &im[1], &im[2], threshold));
    Check(PLChannelMeans(reference, &ref[0], &ref[1], &ref[2], threshold));
    *dR = ref[0] - im[0];
    *dG = ref[1] - im[1];
    *dB = ref[2] - im[2];
  } catch (PLErr code) {
    return code;
  }
  return 0;
}

// ---- Apply --------------------------------------------------------------------------------------

int32_t ApplyColorTransferStats(PLImage* destination, PLImage* source, PLImage* sourceCopy,
                                float blend, const ColorTransferStats* record,
                                bool sourceRedGreen) {
  try {
    if (!record || !destination || !FloatRGBA(source)) return kPLErrInvalid;
    // The Luminance mode gives the result back the source's colours as they are now.
    std::unique_ptr<PLImage> keptSource;
    if (record->colorMode == 4) {
      keptSource = NewLike(*source, source->channels, source->pixelType);
      Check(PLCopyCentered(keptSource.get(), source));
    }
    ApplyKind(destination, source, *record, sourceRedGreen);
    if (keptSource) Check(RecombineLuminance(destination, keptSource.get()));
    const double b = blend;
    if (sourceCopy && (b < 0.999 || b > 1.0001)) Check(QVBlend(destination, sourceCopy, blend));
  } catch (PLErr code) {
    return code;
  } catch (const std::bad_alloc&) {
    return kPLErrMemory;
  }
  return 0;
}

void ApplyOffsetRGB(PLImage* image, float dR, float dG, float dB) {
  if (!FloatRGBA(image)) PLThrow(kPLErrInvalid);
  Prepare(*image, true);
  // Each value is moved on its own, so the rows may as well run on the pool.
  const float o[3] = {dR, dG, dB};
  ForRowBands(image->height,
              [&](int32_t first, int32_t last) { OffsetRows(*image, o, first, last); });
}

void ApplyOffsetScaleCPU(PLImage* image, float oR, float oG, float oB, float sR, float sG,
                         float sB) {
  if (!FloatRGBA(image)) PLThrow(kPLErrInvalid);
  Prepare(*image, true);
  const float o[3] = {oR, oG, oB}, s[3] = {sR, sG, sB};
  ForRowBands(image->height,
              [&](int32_t first, int32_t last) { OffsetScaleRows(*image, o, s, first, last); });
}

void ApplyOffsetScaleOCL(PLImage* image, float oR, float oG, float oB, float sR, float sG,
                         float sB) {
  PLImage& im = Need(image);
  OCLRunOverImage(im, "OCLGlobalApplyOffsetScale", [&](OCLKernelArgs& args) {
    args.Int(im.width).Int(im.height).Float(oR).Float(oG).Float(oB).Float(sR).Float(sG).Float(sB);
  });
}

void ApplyOffsetScale(PLImage* image, float oR, float oG, float oB, float sR, float sG, float sB) {
  if (!FloatRGBA(image)) PLThrow(kPLErrInvalid);
  Dispatch(
      gOpenCLModeApplyOffsetScale, [&] { ApplyOffsetScaleCPU(image, oR, oG, oB, sR, sG, sB); },
      [&] { ApplyOffsetScaleOCL(image, oR, oG, oB, sR, sG, sB); });
}
