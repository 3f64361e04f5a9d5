// The stereo match entry: alpha preparation, the global colour stage and the local stage.
#include "StereoMatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ApartValues.h"
#include "MatchImages.h"
#include "flow/OpticalFlow.h"
#include "image/ImageAPI.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelRows.h"
#include "image/pyramids/HoleFill.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/CrowdedBins.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/HistogramEnds.h"
#include "image/statistics/HistogramMatch.h"
#include "image/statistics/RankMatch.h"

using namespace stereo;

namespace {

// PLChannelRange of a float view, where a pass that read the view as it still is has taken it.
struct ViewRange {
  bool known = false;
  float low = 0.0f, high = 1.0f;
};

// The colour of every pixel whose alpha is 0 becomes 0; every other pixel keeps its values.
template <class T> void ClearTransparentColour(PLImage& image) {
  const int64_t w = image.width;
  plpix::ForRowBands(image.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      T* p = reinterpret_cast<T*>(image.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, p += 4) {
        if (p[3] == T(0)) p[0] = p[1] = p[2] = T(0);
      }
    }
  });
}

void ClearTransparentColour(PLImage& image) {
  if (image.channels != 4) return;
  plpix::Prepare(image, true);
  VisitPixelType(image.pixelType, [&](auto t) { ClearTransparentColour<decltype(t)>(image); });
}

// The local block radius as the local stage's whole pixels (negative and NaN: 0).
int32_t WholeRadius(float radius) {
  if (!(radius > 0.0f)) return 0;
  if (radius >= 2147483520.0f) return INT32_MAX;
  return static_cast<int32_t>(radius);
}

// The channel of an image a channel code picks: one-channel images have only one; codes outside
// 1 to 5 pick red.
int32_t ChannelOf(const PLImage& image, int32_t channelCode) {
  if (image.channels == 1) return 0;
  switch (channelCode) {
  case kMatteGreen: return 1;
  case kMatteBlue: return 2;
  case kMatteAlpha:
  case kMatteInvertedAlpha: return 3;
  default: return 0;
  }
}

// The exclusion mask (255 excludes) from the matte, or without one from the MatchTo view.
void BuildExclusionMask(PLImage* mask, PLImage* matte, PLImage* matchTo, int32_t channelCode) {
  PLImage* source = matte ? matte : matchTo;
  Check(QVCopyChannel(mask, 0, source, ChannelOf(*source, channelCode)));
  if (channelCode == kMatteInvertedAlpha) Check(mask->Invert1Channel());
}

// A kind the global transfer does not list: its output is the source through the transfer's
// working space and back.
constexpr int32_t kThroughTheSpaceAlone = 5;

// The Target's level counts, once for both histogram transfers of the wider-baseline stage: an
// 8-bit or 16-bit RGBA Target's RGB transfers are tables of its levels
// (PLHistogramTransferByLevels). spanTop: the top of the span the output keeps within, in the
// space the views are in: in linear light (PLGridMissesLinearLight) every transfer takes the
// general road's rank match, which neither the levels' tables nor the float grid give; elsewhere
// the float RGB transfers hold what their grid sends past it as the global transfer does
// (PLRankTopHold).
class TargetLevels {
public:
  TargetLevels(PLImage& target, int32_t colourSpace, const ViewRange& targetRange = {},
               float spanTop = 1.5f)
      : target_(target), linearLight_(PLGridMissesLinearLight(spanTop)), spanTop_(spanTop) {
    if (targetRange.known) {
      targetLow_ = targetRange.low;
      targetHigh_ = targetRange.high;
      targetRanged_ = true;
    }
    if (linearLight_ || colourSpace != kPLSpaceRGB || target.channels != 4 ||
        (target.pixelType != kPLPixel8 && target.pixelType != kPLPixel16) ||
        target.maxValue != kPLMaxValue[target.pixelType] || !target.pixels || target.width < 1 ||
        target.height < 1 || target.CPUAccessStale())
      return;
    const size_t levels = target.pixelType == kPLPixel8 ? 256 : 65536;
    try {
      counts_.resize(3 * kPLAlphaClasses * levels);
      PLCountLevelsByAlpha(target, kPLAutomaticMinAlpha, counts_.data(), alphas_);
    } catch (PLErr) {
      counts_.clear(); // the general road then runs, and fails as it would have
    } catch (const std::bad_alloc&) {
      counts_.clear();
    }
  }

  // The histogram transfer of the Target to the reference into the output, by the table of its
  // levels where they decide it, else by the general road. With over, a float transfer may lay
  // it over the output in its own pass (see PLHistogramMatchIntoOver): true when it did, with
  // the result's range in overRange.
  bool Transfer(PLImage* reference, PLImage* output, int32_t colourSpace,
                const ViewRange& referenceRange = {}, PLImage* over = nullptr,
                ViewRange* overRange = nullptr) {
    if (linearLight_ && colourSpace == kPLSpaceRGB) {
      Check(PLColorTransfer(&target_, reference, output, kPLTransferHistogram, nullptr, nullptr,
                            1.0f, colourSpace, nullptr, spanTop_));
      return false;
    }
    if (!counts_.empty() &&
        PLHistogramTransferByLevels(target_, counts_.data(), alphas_, *reference, *output))
      return false;
    bool laid = false;
    if (FloatTransfer(reference, output, colourSpace, referenceRange, over, overRange, &laid))
      return laid;
    Check(PLColorTransfer(&target_, reference, output, kPLTransferHistogram, nullptr, nullptr, 1.0f,
                          colourSpace, nullptr, spanTop_));
    return false;
  }

  // The Keep kind's first transfer (kThroughTheSpaceAlone), which leaves the output the Target's
  // copy: of float RGBA views in RGB all it reads besides are the two images' ranges, which
  // decide nothing there.
  void KeepTarget(PLImage* reference, PLImage* output, int32_t colourSpace) {
    if (FloatViews(reference, output, colourSpace)) {
      Check(QVCopy(output, &target_));
      return;
    }
    Check(PLColorTransfer(&target_, reference, output, kThroughTheSpaceAlone, nullptr, nullptr,
                          1.0f, colourSpace, nullptr));
  }

private:
  static bool FloatRGBA(const PLImage& image) {
    return image.pixelType == kPLPixelFloat && image.channels == 4 && image.pixels &&
           !image.MissingPixels() && !image.CPUAccessStale();
  }

  // Float RGBA views in RGB, of which the general road reads the caller's images in place and
  // builds the result in the output itself.
  bool FloatViews(PLImage* reference, PLImage* output, int32_t colourSpace) const {
    return colourSpace == kPLSpaceRGB && FloatRGBA(target_) && FloatRGBA(*reference) &&
           FloatRGBA(*output) && output != &target_ && output->width == target_.width &&
           output->height == target_.height && !PLImagesShareMemory(output, reference) &&
           !PLImagesShareMemory(output, &target_);
  }

  void RangeTarget() {
    if (targetRanged_) return;
    PLChannelRange(&target_, kPLPixelFloat, &targetLow_, &targetHigh_);
    targetRanged_ = true;
  }

  // The float RGB histogram transfer as PLColorTransfer runs it for float RGBA images of one
  // size, with what it measures of the Target alone (its range, and its cumulative distributions
  // for a histogram range and bin count met before) taken once for both transfers of the stage.
  // False where the general road must run.
  bool FloatTransfer(PLImage* reference, PLImage* output, int32_t colourSpace,
                     const ViewRange& referenceRange, PLImage* over = nullptr,
                     ViewRange* overRange = nullptr, bool* laid = nullptr) {
    if (!FloatViews(reference, output, colourSpace)) return false;
    QVHistogramParameter p;
    float rl = referenceRange.low, rh = referenceRange.high;
    try {
      RangeTarget();
      if (!referenceRange.known) PLChannelRange(reference, kPLPixelFloat, &rl, &rh);
      p.low = std::min(targetLow_, rl);
      p.high = std::max(targetHigh_, rh);
      // The automatic bin count of the unwidened range, as PLAutomaticHistogramParameters sets it.
      p.bins = PLAutomaticHistogramBins(p.low, p.high);
    } catch (PLErr) {
      QVCopy(output, &target_); // as the general road leaves a transfer that fails this early
      throw;
    }
    // Views that no grid resolves take the general road's rank match, and so do views of too few
    // pixels for a grid.
    if (PLTakesRankMatch(p.low, p.high) ||
        PLGridMissesNarrowSpan(targetLow_, targetHigh_, rl, rh) ||
        PLHistogramSampleSparse(target_, *reference, p.minAlpha))
      return false;
    // The ends the tables cannot place (HistogramEnds.h) are placed over the match's result, so
    // an over is laid by the caller wherever there are any; the grid is fitted to them. So is
    // the hold at the span's top, where the views' range passes it: in a gamma space a value the
    // grid sends past it leaves [-0.5, 1.5] on the way out.
    PLHistogramEnds ends;
    PLRankTopHold hold;
    const bool held = spanTop_ < p.high;
    try {
      ends.Measure(target_, *reference, p.minAlpha);
      PLFitHistogramGridToEnds(&p, ends);
      if (held) hold.Measure(target_, *reference, p.minAlpha, spanTop_);
    } catch (PLErr) {
      QVCopy(output, &target_);
      throw;
    }
    const float low = std::min(p.low, 0.0f);
    const float high = std::max(p.high, 1.0f);
    const float* cdfs = TargetCDFs(p.minAlpha, low, high, p.bins);
    // Where the Target crowds into a bin, the grid's match is checked against the rank match
    // there, and where it misses it the general road takes the rank match.
    PLCrowdedBins crowded;
    try {
      crowded.Measure(target_, *reference, p.minAlpha, low, high, p.bins, 1.0f, cdfs, spanTop_);
    } catch (PLErr) {
      QVCopy(output, &target_);
      throw;
    }
    if (over && overRange && laid && !ends.Places() && !held && !crowded.Crowded()) {
      Check(PLHistogramMatchIntoOver(&target_, reference, output, p.minAlpha, low, high, p.bins,
                                     cdfs, over, laid, &overRange->low, &overRange->high,
                                     crowded.ReferenceCDFs()));
      overRange->known = *laid;
      return true;
    }
    Check(PLHistogramMatchInto(&target_, reference, output, p.minAlpha, low, high, p.bins, cdfs,
                               crowded.ReferenceCDFs()));
    ends.Place(target_, *output, false);
    if (crowded.Misses(target_, *output)) return false;
    if (held) hold.Hold(target_, *output, false);
    return true;
  }

  // The Target's cumulative distributions for the histogram range and bin count, kept for the
  // next transfer; null (the match measures the Target
  // itself and fails as it would) where the match refuses them or memory runs out.
  const float* TargetCDFs(float threshold, float low, float high, int32_t bins) {
    if (!std::isfinite(low) || !std::isfinite(high) || !std::isfinite(high - low) ||
        !(high - low > 0.0f))
      return nullptr;
    const float key[3] = {threshold, low, high};
    if (cdfs_ && cdfBins_ == bins && std::memcmp(key, cdfKey_, sizeof key) == 0) return cdfs_.get();
    cdfs_.reset();
    try {
      cdfs_.reset(PLChannelCDFs(&target_, bins, threshold, low, high));
    } catch (PLErr) {
      return nullptr;
    }
    std::memcpy(cdfKey_, key, sizeof key);
    cdfBins_ = bins;
    return cdfs_.get();
  }

  struct TableFree {
    void operator()(float* p) const { QVMemFree(p); }
  };

  PLImage& target_;
  bool linearLight_;
  float spanTop_;
  std::vector<uint64_t> counts_;
  uint32_t alphas_[kPLAlphaClasses] = {0, 0, 0};
  bool targetRanged_ = false;
  float targetLow_ = 0.0f, targetHigh_ = 1.0f;
  std::unique_ptr<float, TableFree> cdfs_;
  float cdfKey_[3] = {0.0f, 0.0f, 0.0f};
  int32_t cdfBins_ = 0;
};

// The composite of the last wider-baseline stage, kept for the next one of the same layout so
// that a frame does not pay for fresh pages: every pixel of it is written before it is read.
QVMemKeeper<PLImage>& KeptComposite() {
  static QVMemKeeper<PLImage> kept;
  return kept;
}

using Composite = QVMemKeptPtr<PLImage, KeptComposite>;

// A composite of the output's size and layout, as a new image would start (top-down, its alpha
// state undetermined, the type's nominal maximum).
Composite CompositeFor(const PLImage& output) {
  std::unique_ptr<PLImage> kept(KeptComposite().Take());
  if (kept && kept->width == output.width && kept->height == output.height &&
      kept->channels == output.channels && kept->pixelType == output.pixelType &&
      kept->bottomUp == 0 && kept->pixels && kept->cpuCurrent == 1 && !kept->clBuffer &&
      !kept->clOutBuffer && !kept->clImage && !kept->clOutImage) {
    kept->alphaState = 3;
    kept->maxValue = PLNominalMax(output.pixelType);
    return Composite(kept.release());
  }
  kept.reset();
  return Composite(
      NewImage(output.width, output.height, output.channels, output.pixelType).release());
}

// Float RGBA views whose pixels the CPU reads.
bool FloatRGBAView(const PLImage& view) {
  return view.pixelType == kPLPixelFloat && view.channels == 4 && view.pixels &&
         !view.MissingPixels() && !view.CPUAccessStale();
}

// Per channel the least and greatest values of a float RGBA view from lowBound to highBound
// (both kept), folded into low and high. Each band of rows keeps its own extremes: their merge is
// the same in any order.
void RangeWithin(const PLImage& view, const float (&lowBound)[3], const float (&highBound)[3],
                 float (&low)[3], float (&high)[3]) {
  const int32_t rows = plpix::RowCount(view.height);
  if (rows < 1) return;
  const int32_t bands = ThreadCountForRows(rows);
  std::vector<std::array<float, 6>> extremes(
      static_cast<size_t>(bands), {INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY});
  const int64_t w = view.width;
  ParallelForRows(bands, rows, [&](int32_t band, bool, int32_t first, int32_t last) {
    std::array<float, 6>& e = extremes[static_cast<size_t>(band)];
    for (int32_t y = first; y <= last; ++y) {
      const float* p = reinterpret_cast<const float*>(view.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, p += 4)
        for (int k = 0; k < 3; ++k)
          if (p[k] >= lowBound[k] && p[k] <= highBound[k]) {
            e[k] = std::min(e[k], p[k]);
            e[3 + k] = std::max(e[3 + k], p[k]);
          }
    }
  });
  for (const std::array<float, 6>& e : extremes)
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], e[k]);
      high[k] = std::max(high[k], e[3 + k]);
    }
}

// StereoHeldRanges, with the views' ranges where they are known; those it takes are kept in
// them for the transfers that read them next.
bool HeldRanges(PLImage& target, PLImage& matchTo, ViewRange& targetRange, ViewRange& matchToRange,
                float (&low)[3], float (&high)[3]) {
  if (!FloatRGBAView(target) || !FloatRGBAView(matchTo)) return false;
  float coreLow[3], coreHigh[3], outLow[3], outHigh[3];
  if (!PLSampleCores(target, matchTo, kPLAutomaticMinAlpha, coreLow, coreHigh)) return false;
  PLNonOutlyingRange(coreLow, coreHigh, outLow, outHigh);
  const float inner = std::max({outLow[0], outLow[1], outLow[2]});
  const float outer = std::min({outHigh[0], outHigh[1], outHigh[2]});
  bool apart = false;
  for (auto [view, range] :
       {std::pair{&target, &targetRange}, std::pair{&matchTo, &matchToRange}}) {
    if (!range->known) {
      Check(PLChannelRange(view, kPLPixelFloat, &range->low, &range->high));
      range->known = true;
    }
    apart = apart || range->low < inner || range->high > outer;
  }
  if (!apart) return false;
  std::fill(low, low + 3, INFINITY);
  std::fill(high, high + 3, -INFINITY);
  RangeWithin(target, outLow, outHigh, low, high);
  RangeWithin(matchTo, outLow, outHigh, low, high);
  return true;
}

// Whether the bulk of the float RGBA views leaves [-0.5, 1.5], or the span the output keeps
// within where a gamma space narrows it (withinLow, withinHigh): a plate exposed up, a sky or a
// plateau. In the Delinearize space 1.5 lies near 1.2, so a plate whose bulk lies between the two
// there is one exposed up: laid over the match by the blending warp, the aligned view would hand
// the second transfer more values beyond the bounds than the MatchTo view holds. Where values
// stand apart (apart, with the ranges of the others in low and high), the others decide, so that
// a few highlights or values far below leave the road of the rest as it was; elsewhere the views'
// ranges, taken where they are not known yet.
bool BulkLeavesBounds(PLImage& target, PLImage& matchTo, ViewRange& targetRange,
                      ViewRange& matchToRange, bool apart, const float (&low)[3],
                      const float (&high)[3], float withinLow, float withinHigh) {
  if (!FloatRGBAView(target) || !FloatRGBAView(matchTo)) return false;
  const float bottom = std::max(-0.5f, withinLow), top = std::min(1.5f, withinHigh);
  auto leaves = [bottom, top](float l, float h) { return l <= h && (l < bottom || h > top); };
  bool leave = false;
  if (apart) {
    for (int k = 0; k < 3; ++k) leave = leave || leaves(low[k], high[k]);
    return leave;
  }
  for (auto [view, range] :
       {std::pair{&target, &targetRange}, std::pair{&matchTo, &matchToRange}}) {
    if (!range->known) {
      Check(PLChannelRange(view, kPLPixelFloat, &range->low, &range->high));
      range->known = true;
    }
    // A view without a counted value reports low 1e6 and high -1e6, within nothing.
    leave = leave || leaves(range->low, range->high);
  }
  return leave;
}

std::unique_ptr<PLImage> RankedStereoView(PLImage& view) {
  // The evenly spaced values the view's values take by their rank (the rank map's knots keep it
  // within a step of 1/2048).
  constexpr int64_t kRampLength = 4096;
  std::unique_ptr<PLImage> ramp = NewImage(kRampLength, 1, 4, kPLPixelFloat);
  float* r = reinterpret_cast<float*>(ramp->RawPixelAddress(0, 0));
  for (int64_t i = 0; i < kRampLength; ++i, r += 4) {
    const float v = static_cast<float>(static_cast<double>(i) / (kRampLength - 1));
    r[0] = r[1] = r[2] = v;
    r[3] = 1.0f;
  }
  PLRankMap map;
  PLBuildRankMap(view, *ramp, kPLAutomaticMinAlpha, &map);
  std::unique_ptr<PLImage> ranked = NewImage(view.width, view.height, 4, kPLPixelFloat);
  PLApplyRankMap(map, view, *ranked, false);
  return ranked;
}

void WarpToNearestPixels(PLImage& aligned, PLImage& view, PLImage& flow,
                         QVIdleAndProgressClass* progress) {
  if (!FloatRGBAView(aligned) || !FloatRGBAView(view) || PLSizesDiffer(&aligned, &view))
    PLThrow(kPLErrInvalid);
  // Each pixel's own position, pulled by the warp: where each pixel of the aligned view lands on
  // the view (a bilinear blend of positions is the position between them), with the warp's
  // coverage in alpha, by which a pixel of the fringe has its position faded.
  std::unique_ptr<PLImage> landed = NewImage(view.width, view.height, 4, kPLPixelFloat);
  const int64_t w = view.width;
  plpix::ForRowBands(landed->height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* p = reinterpret_cast<float*>(landed->RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, p += 4) {
        p[0] = static_cast<float>(x);
        p[1] = static_cast<float>(y);
        p[2] = 0.0f;
        p[3] = 1.0f;
      }
    }
  });
  Check(WarpImageByVectors(landed.get(), landed.get(), &flow, 1.0f, 1, progress));
  const int64_t h = view.height;
  plpix::ForRowBands(aligned.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* l = reinterpret_cast<const float*>(landed->RawPixelAddress(0, y));
      float* a = reinterpret_cast<float*>(aligned.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, l += 4, a += 4) {
        // A pixel the warp covers less than half of is left to the composite beneath.
        if (!(l[3] >= 0.5f)) {
          std::fill(a, a + 4, 0.0f);
          continue;
        }
        const double sx = std::nearbyint(static_cast<double>(l[0]) / l[3]);
        const double sy = std::nearbyint(static_cast<double>(l[1]) / l[3]);
        const int64_t vx = sx < 0.0                          ? 0
                           : sx > static_cast<double>(w - 1) ? w - 1
                                                             : static_cast<int64_t>(sx);
        const int64_t vy = sy < 0.0                          ? 0
                           : sy > static_cast<double>(h - 1) ? h - 1
                                                             : static_cast<int64_t>(sy);
        std::memcpy(a, view.RawPixelAddress(vx, vy), 4 * sizeof(float));
      }
    }
  });
}

// Whether every alpha of a float RGBA view is 1.
bool Opaque(const PLImage& view) {
  std::atomic<bool> opaque{true};
  const int64_t w = view.width;
  plpix::ForRowBands(view.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last && opaque.load(std::memory_order_relaxed); ++y) {
      const float* p = plpix::RowOf<float>(view, y);
      for (int64_t x = 0; x < w; ++x, p += 4)
        if (p[3] != 1.0f) {
          opaque.store(false, std::memory_order_relaxed);
          return;
        }
    }
  });
  return opaque.load();
}

// Sorts keys by their high 32 bits, keeping the order of keys whose high words tie: keys whose
// low words rise in their first order come out as std::sort would put them, in a few passes over
// the keys where a comparison sort of a 4K frame's takes many.
void SortByHighWords(QVMemVector<uint64_t>& keys) {
  QVMemVector<uint64_t> scratch(keys.size());
  PLRadixSortKeys(keys.data(), scratch.data(), keys.size(), 32);
}

// The pixels of an opaque float RGBA view in the order of their L*a*b* lightness, ties in row
// order; empty where a colour value is not finite or the view has more pixels than the order can
// number. A colour beyond the measured magnitude takes the lightness the conversion gives it, the
// same in both views: a view placed by its own order comes back as it is.
QVMemVector<uint32_t> ByLightness(PLImage& view) {
  const int64_t w = view.width, n = view.width * view.height;
  if (n > int64_t(UINT32_MAX)) return {};
  std::atomic<bool> counted{true};
  plpix::ForRowBands(view.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last && counted.load(std::memory_order_relaxed); ++y) {
      const float* p = plpix::RowOf<float>(view, y);
      for (int64_t x = 0; x < w * 4; ++x)
        if (x % 4 != 3 && !std::isfinite(p[x])) {
          counted.store(false, std::memory_order_relaxed);
          return;
        }
    }
  });
  if (!counted.load()) return {};
  std::unique_ptr<PLImage> lab = NewImage(view.width, view.height, 4, kPLPixelFloat);
  PLConvertRGBToLab(view, *lab);
  // In the render's working memory: a frame's keys find the pages the last frame's left.
  QVMemVector<uint64_t> keys(static_cast<size_t>(n));
  plpix::ForRowBands(lab->height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* p = plpix::RowOf<float>(*lab, y);
      for (int64_t x = 0; x < w; ++x, p += 4) {
        const uint64_t i = static_cast<uint64_t>(y * w + x);
        keys[i] = uint64_t{PLRankKey(p[0])} << 32 | i;
      }
    }
  });
  lab.reset();
  SortByHighWords(keys);
  QVMemVector<uint32_t> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = static_cast<uint32_t>(keys[i]);
  return order;
}

// The first transfer of an L*a*b* wider-baseline stage whose views leave the bounds, for opaque
// float RGBA views of one size: each pixel of the composite takes the colour of the MatchTo
// pixel whose lightness has the Target pixel's rank. The composite then holds the MatchTo view's
// own colours. A histogram transfer there puts a colour together channel by channel and takes it
// back to RGB; colours far out come back from RGB with a* and b* lost, so the second transfer
// would rank the Target against colours the MatchTo view does not hold. False where the views
// are not such (the histogram transfer then runs).
bool PlaceByLightness(PLImage& target, PLImage& matchTo, PLImage& composite) {
  if (!FloatRGBAView(target) || !FloatRGBAView(matchTo) || !FloatRGBAView(composite) ||
      PLSizesDiffer(&target, &matchTo) || PLSizesDiffer(&target, &composite) || !Opaque(target) ||
      !Opaque(matchTo))
    return false;
  try {
    const QVMemVector<uint32_t> t = ByLightness(target);
    if (t.empty()) return false;
    const QVMemVector<uint32_t> m = ByLightness(matchTo);
    if (m.empty()) return false;
    const int64_t w = target.width;
    for (size_t i = 0; i < t.size(); ++i)
      std::memcpy(composite.RawPixelAddress(t[i] % w, t[i] / w),
                  matchTo.RawPixelAddress(m[i] % w, m[i] / w), 4 * sizeof(float));
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
  return true;
}

// The views a stage's colour transfers read where they are not the views the flow and the
// filters read: copies that keep the colour values beyond the measured magnitude, which the
// transfers read as the colour effects' do (UnusablePixels::ForTransfers). Null for a view that
// holds none.
struct TransferViews {
  PLImage* target = nullptr;
  PLImage* matchTo = nullptr;

  // The view a transfer reads in place of the one the flow reads.
  PLImage* TargetFor(PLImage* flowTarget) const { return target ? target : flowTarget; }
  PLImage* MatchToFor(PLImage* flowMatchTo) const { return matchTo ? matchTo : flowMatchTo; }
};

// The wider-baseline global stage: the MatchTo view aligned to the Target by a half-size flow
// and the inverse warp, laid over the histogram-matched Target where it landed, and the Target
// transferred to the histograms of that composite, into the output and, where a later stage
// reads it (resultInMatchTo), the MatchTo view. Views too small for the half-size flow (under 4
// pixels across or down) have no disparity to measure: the MatchTo view is taken as aligned, as
// a flow of zero vectors would warp it. transfers: the views the transfers read in place of the
// Target and the MatchTo view, where they differ. withinLow and withinHigh: the span the output
// keeps within, in the space the views are in (a gamma space moves it). compositeCopy: null, or
// where the composite is copied before the second transfer.
void WiderBaselineTransfer(PLImage* output, PLImage* target, PLImage* matchTo,
                           const TransferViews& transfers, int32_t kind, int32_t colourSpace,
                           bool resultInMatchTo, bool straightViews,
                           QVIdleAndProgressClass* progress, ViewRange targetRange,
                           ViewRange matchToRange, float withinLow, float withinHigh,
                           PLImage* compositeCopy = nullptr) {
  // The MatchTo view the transfers read; where the aligned view takes its pixels whole, it
  // takes them from there too, so that a value the transfers leave out is not stood in for.
  PLImage* const levelsMatchTo = transfers.MatchToFor(matchTo);
  float low[3], high[3];
  const bool apart = HeldRanges(*target, *matchTo, targetRange, matchToRange, low, high);
  const bool leave = BulkLeavesBounds(*target, *matchTo, targetRange, matchToRange, apart, low,
                                      high, withinLow, withinHigh);
  if (QVOpticalFlowMeasures(target->width, target->height, 1)) {
    std::unique_ptr<PLImage> flow =
        NewImage(static_cast<int64_t>(static_cast<double>(target->width) * 0.5),
                 static_cast<int64_t>(static_cast<double>(target->height) * 0.5), 2, kPLPixelFloat);
    if (leave) {
      Check(QVOpticalFlow(flow.get(), RankedStereoView(*target).get(),
                          RankedStereoView(*matchTo).get(), 1, progress, nullptr, nullptr, 1.0f));
      WarpToNearestPixels(*output, *levelsMatchTo, *flow, progress);
    } else if (apart) {
      Check(QVOpticalFlow(flow.get(), HoldStereoView(*target, low, high).get(),
                          HoldStereoView(*matchTo, low, high).get(), 1, progress, nullptr, nullptr,
                          1.0f));
    } else {
      Check(QVOpticalFlow(flow.get(), target, matchTo, 1, progress, nullptr, nullptr, 1.0f));
    }
    if (!leave) Check(WarpImageByVectors(output, matchTo, flow.get(), 1.0f, 1, progress));
  } else {
    Check(QVCopy(output, levelsMatchTo));
  }
  // The aligned view is laid over the composite as premultiplied colour: a view of straight
  // colour is premultiplied by the alpha it landed with.
  if (straightViews) Check(PLPremultiplyRGBA(output));
  Composite composite = CompositeFor(*output);
  // The ranges known so far are those of the views the flow read.
  const ViewRange levelsMatchToRange = transfers.matchTo ? ViewRange() : matchToRange;
  PLImage* const levelsTarget = transfers.TargetFor(target);
  TargetLevels levels(*levelsTarget, colourSpace, transfers.target ? ViewRange() : targetRange,
                      withinHigh);
  // A view range known to leave the span the output keeps within (the gamma space moves it).
  auto beyond = [withinLow, withinHigh](const ViewRange& r) {
    return r.known && r.low <= r.high && (r.low < withinLow || r.high > withinHigh);
  };
  // The warped view laid over the composite, and the composite's range, which the second
  // transfer reads, taken as the over writes it: in the first transfer's last pass where it can.
  ViewRange compositeRange;
  bool laid = false;
  if (kind == kGlobalWiderBaselineKeep) {
    levels.KeepTarget(levelsMatchTo, composite.get(), colourSpace);
  } else if (colourSpace == kPLSpaceLab && (leave || beyond(targetRange) || beyond(matchToRange)) &&
             PlaceByLightness(*levelsTarget, *levelsMatchTo, *composite)) {
    // The composite holds the MatchTo view's own colours.
  } else if (apart || leave) {
    levels.Transfer(levelsMatchTo, composite.get(), colourSpace, levelsMatchToRange);
  } else {
    laid = levels.Transfer(levelsMatchTo, composite.get(), colourSpace, levelsMatchToRange, output,
                           &compositeRange);
  }
  if (leave) {
    // The aligned view is laid only where it and the match beneath lie within the bounds: every
    // value beyond them is the match's, placed by its rank among the MatchTo view's, so that the
    // composite holds as many as the MatchTo view does. An aligned view that moves, or leaves
    // out, a part of a plate exposed up or a share of far-out values would else shift the ranks
    // of all the rest by as much, which is far in values of that size.
    const float within[3] = {withinLow, withinLow, withinLow};
    const float upTo[3] = {withinHigh, withinHigh, withinHigh};
    LayAlignedViewWithinRanges(*output, *composite, within, upTo);
  } else if (apart) {
    LayAlignedViewWithinRanges(*output, *composite, low, high);
  }
  if (!laid) {
    compositeRange.known =
        PLCompositeOverAndRange(composite.get(), output, &compositeRange.low, &compositeRange.high);
    if (!compositeRange.known) Check(QVCompositeOver(composite.get(), output, false));
  }
  if (compositeCopy) Check(QVCopy(compositeCopy, composite.get()));
  if (!resultInMatchTo) {
    // The transfer writes every pixel of the output from the Target and the composite alone.
    levels.Transfer(composite.get(), output, colourSpace, compositeRange);
    return;
  }
  levels.Transfer(composite.get(), matchTo, colourSpace, compositeRange);
  Check(QVCopy(output, matchTo));
}

// Whether the local stage will write every pixel of the output, so that the global result of a
// library transfer, which leaves the views as they are, would never be seen: a local stage that
// runs makes the output from the Target and the aligned MatchTo view alone (or fills it red when
// it fails); one whose working level is too small leaves the global result.
bool LocalStageRewritesOutput(const PLImage& target, const StereoMatchOptions& o) {
  if (o.globalKind != kPLTransferCopy && o.globalKind != kPLTransferGainOffset &&
      o.globalKind != kPLTransferMeanShift && o.globalKind != kPLTransferHistogram)
    return false;
  return StereoColorMatchRuns(target.width, target.height, target.channels, o.power, o.localLevel);
}

// The least exclusion-mask value at which each stage leaves a pixel out: the flow takes part only
// where the inverted mask is at least 243 (0.95 of 255), the refinement clears a flag only where
// the matte exceeds 64.
constexpr uint8_t kFlowExcludesFrom = 13;
constexpr uint8_t kRefinementExcludesFrom = 65;

// The least value of an 8-bit one-channel mask, or, once a value below floor is found, that one:
// whether a stage leaves out every pixel depends only on where the least value stands.
uint8_t LeastMaskValue(PLImage& mask, uint8_t floor) {
  plpix::Prepare(mask, true);
  std::atomic<uint8_t> least{255};
  const int64_t w = mask.width;
  plpix::ForRowBands(mask.height, [&](int32_t first, int32_t last) {
    uint8_t band = 255;
    for (int32_t y = first; y <= last && band >= floor; ++y) {
      if (least.load(std::memory_order_relaxed) < floor) return;
      const uint8_t* m = mask.RawPixelAddress(0, y);
      for (int64_t x = 0; x < w; ++x) band = std::min(band, m[x]);
    }
    uint8_t seen = least.load(std::memory_order_relaxed);
    while (band < seen && !least.compare_exchange_weak(seen, band, std::memory_order_relaxed)) {
    }
  });
  return least.load();
}

// The stages a mask leaves with nothing to measure, given the matte code that sends it to them:
// each such stage runs as without a mask. A stage that keeps a pixel keeps the mask.
struct BlindStages {
  bool flow = false;
  bool refinement = false;
};

BlindStages StagesLeftBlind(PLImage& mask, int32_t matteCode) {
  const uint8_t least = LeastMaskValue(mask, kFlowExcludesFrom);
  BlindStages blind;
  if (matteCode == kMatteFlowOnly || matteCode == kMatteBoth)
    blind.flow = least >= kFlowExcludesFrom;
  // A mask that enters no stage counts as left out where the refinement would leave it out.
  if (matteCode != kMatteFlowOnly) blind.refinement = least >= kRefinementExcludesFrom;
  return blind;
}

// A float RGBA copy of a float RGBA view, in its alpha state.
std::unique_ptr<PLImage> CopyOf(PLImage& view) {
  std::unique_ptr<PLImage> copy = NewImage(view.width, view.height, 4, kPLPixelFloat);
  Check(QVCopy(copy.get(), &view));
  copy->alphaState = view.alphaState;
  return copy;
}

// The largest magnitude a float view's value may have to take part in the match: the colour
// statistics' own bound. Beyond it the squares and products of the flow and the over of the
// wider-baseline composite leave float's range, and one such value would turn a whole channel of
// the output into infinities and NaNs.
constexpr float kLargestViewValue = kPLLargestMeasuredValue;

// A value the match can work with: finite and within kLargestViewValue.
bool Usable(float v) { return std::fabs(v) <= kLargestViewValue; }

// The pixels of a float view with a channel the match cannot use (not a finite number, or beyond
// kLargestViewValue), found and made holes of the view: the view's values there are kept (in scan
// order), the pixels set to 0 and then filled from their neighbours. A view without such pixels is
// left exactly as it is. The flow and the filters read the filled view; the colour transfers of
// the global stage read a finite colour value beyond kLargestViewValue as the colour effects' do
// (it takes no part in a histogram match, and so shifts no rank of the rest as the neighbours'
// values filled in for it did), on the view as given (ForTransfers).
class UnusablePixels {
public:
  // scan, when known, is the view's as it is now (PrepareStereoPremultiplication's).
  UnusablePixels(PLImage& view, QVIdleAndProgressClass* progress,
                 const StereoViewScan* scan = nullptr) {
    if (view.pixelType != kPLPixelFloat || view.channels != 4) return;
    plpix::Prepare(view, true);
    const int64_t w = view.width;
    auto usable = [](const float* p) {
      return Usable(p[0]) && Usable(p[1]) && Usable(p[2]) && Usable(p[3]);
    };
    // Views are nearly always usable throughout: the hole mask (fresh pages at every frame) is
    // made only once a pass that only reads has found a hole. The pass takes the view's range
    // too, which the histogram transfers read while the view is as it was.
    if (scan && scan->known) {
      count_ = scan->unusable;
      range_.low = scan->low;
      range_.high = scan->high;
    } else {
      count_ = PLUnusablePixelsAndRange(&view, kLargestViewValue, &range_.low, &range_.high);
    }
    range_.known = count_ == 0;
    if (count_ == 0) return;
    holes_ = NewImage(w, view.height, 1, kPLPixel8);
    plpix::ForRowBands(view.height, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
        const float* p = reinterpret_cast<const float*>(view.RawPixelAddress(0, y));
        uint8_t* h = holes_->RawPixelAddress(0, y);
        for (int64_t x = 0; x < w; ++x, p += 4) h[x] = usable(p) ? 0 : 255;
      }
    });
    values_ = NewImage(count_, 1, 4, kPLPixelFloat);
    values_->alphaState = view.alphaState;
    float* kept = reinterpret_cast<float*>(values_->RawPixelAddress(0, 0));
    for (int64_t y = 0; y < view.height; ++y) {
      float* p = reinterpret_cast<float*>(view.RawPixelAddress(0, y));
      const uint8_t* h = holes_->RawPixelAddress(0, y);
      for (int64_t x = 0; x < w; ++x, p += 4) {
        if (h[x] == 0) continue;
        for (int c = 0; c < 4; ++c, ++kept) {
          *kept = p[c];
          transfersOnly_ = transfersOnly_ || (c < 3 && ForTransfersOnly(p[c]));
          p[c] = 0.0f;
        }
      }
    }
    // With no pixel left to fill from, the holes stay 0.
    if (count_ < w * view.height) PLFillHoles(&view, holes_.get(), progress, 0);
    // A hole's channels the match can use are its own again: only the others take their
    // neighbours' (a channel of 1.64 beside one of 5e24, in a view matched to itself, came back
    // as its neighbour's 0.36).
    const float* own = reinterpret_cast<const float*>(values_->RawPixelAddress(0, 0));
    for (int64_t y = 0; y < view.height; ++y) {
      float* p = reinterpret_cast<float*>(view.RawPixelAddress(0, y));
      const uint8_t* h = holes_->RawPixelAddress(0, y);
      for (int64_t x = 0; x < w; ++x, p += 4) {
        if (h[x] == 0) continue;
        for (int c = 0; c < 4; ++c, ++own)
          if (Usable(*own)) p[c] = *own;
      }
    }
  }

  // A copy of the view as the stages have made it (filled, and straight where it was made
  // straight), with the finite colour values beyond kLargestViewValue it was given: what the
  // colour transfers read. Null where it was given none.
  std::unique_ptr<PLImage> ForTransfers(PLImage& view) const {
    if (!transfersOnly_) return nullptr;
    // The kept values in the view's present alpha state, made straight by the same steps.
    std::unique_ptr<PLImage> own = NewImage(count_, 1, 4, kPLPixelFloat);
    Check(QVCopy(own.get(), values_.get()));
    own->alphaState = values_->alphaState;
    if (view.alphaState == kPLAlphaStraight) Check(PLEnsureStraightAlpha(own.get()));
    std::unique_ptr<PLImage> copy = CopyOf(view);
    const float* kept = reinterpret_cast<const float*>(values_->RawPixelAddress(0, 0));
    const float* made = reinterpret_cast<const float*>(own->RawPixelAddress(0, 0));
    for (int64_t y = 0; y < copy->height; ++y) {
      float* p = reinterpret_cast<float*>(copy->RawPixelAddress(0, y));
      const uint8_t* h = holes_->RawPixelAddress(0, y);
      for (int64_t x = 0; x < copy->width; ++x, p += 4) {
        if (h[x] == 0) continue;
        for (int c = 0; c < 3; ++c)
          if (ForTransfersOnly(kept[c]) && std::isfinite(made[c])) p[c] = made[c];
        kept += 4;
        made += 4;
      }
    }
    return copy;
  }

  // The kept channels the match could not use written into the same pixels of image (the
  // view's size, float, 4 channels); a finite colour value beyond kLargestViewValue takes
  // transferred's value there instead, where given: the global transfer of the views as
  // ForTransfers gives them, which read it as the colour effects' transfers do (image itself
  // where it is that transfer).
  void PutBack(PLImage& image, const PLImage* transferred) const {
    if (count_ == 0) return;
    plpix::Prepare(image, true);
    const float* kept = reinterpret_cast<const float*>(values_->RawPixelAddress(0, 0));
    for (int64_t y = 0; y < image.height; ++y) {
      float* p = reinterpret_cast<float*>(image.RawPixelAddress(0, y));
      const float* t = transferred
                           ? reinterpret_cast<const float*>(transferred->RawPixelAddress(0, y))
                           : nullptr;
      const uint8_t* h = holes_->RawPixelAddress(0, y);
      for (int64_t x = 0; x < image.width; ++x, p += 4) {
        if (h[x] == 0) continue;
        for (int c = 0; c < 4; ++c, ++kept)
          if (!Usable(*kept)) p[c] = t && c < 3 && ForTransfersOnly(*kept) ? t[4 * x + c] : *kept;
      }
    }
  }

  // The view's PLChannelRange as the scan found it; known only where no hole was filled.
  const ViewRange& Range() const { return range_; }

private:
  // A colour value the transfers read though the flow and the filters cannot take it.
  static bool ForTransfersOnly(float v) { return std::isfinite(v) && !Usable(v); }

  int64_t count_ = 0;
  bool transfersOnly_ = false;
  ViewRange range_;
  std::unique_ptr<PLImage> holes_;
  std::unique_ptr<PLImage> values_;
};

// The pixels of a 4-channel view that carry colour (alpha above 0) made opaque, the others left
// fully transparent: the local stage then matches a semi-transparent pixel's straight colour as
// it matches an opaque pixel of that colour, and reads no colour where there is none.
template <class T> void OpaqueWhereColoured(PLImage& view) {
  const T full = static_cast<T>(view.maxValue);
  const int64_t w = view.width;
  plpix::ForRowBands(view.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      T* p = reinterpret_cast<T*>(view.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, p += 4) p[3] = p[3] > T(0) ? full : T(0);
    }
  });
}

void OpaqueWhereColoured(PLImage& view) {
  if (view.channels != 4) return;
  plpix::Prepare(view, true);
  VisitPixelType(view.pixelType, [&](auto t) { OpaqueWhereColoured<decltype(t)>(view); });
}

// A one-channel 8-bit mask of a 4-channel view's size: 255 (a hole) where its alpha is 0.
template <class T> void MarkTransparent(const PLImage& view, PLImage& holes) {
  const int64_t w = view.width;
  plpix::ForRowBands(view.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const T* p = reinterpret_cast<const T*>(view.RawPixelAddress(0, y));
      uint8_t* h = holes.RawPixelAddress(0, y);
      for (int64_t x = 0; x < w; ++x, p += 4) h[x] = p[3] > T(0) ? 0 : 255;
    }
  });
}

// The views as the local stage reads them: premultiplied, or, where they carry alpha (they are
// straight then), opaque, the MatchTo view's pixels without colour (alpha 0) filled from their
// neighbours as the Target's are, so that neither lends the local difference a colour of its own.
void PrepareLocalViews(PLImage* target, PLImage* matchTo, const StereoMatchOptions& o,
                       QVIdleAndProgressClass* progress) {
  if (o.premultiplication == 0) {
    Check(PLEnsurePremultipliedAlpha(target));
    Check(PLEnsurePremultipliedAlpha(matchTo));
    return;
  }
  if (o.fillTransparent && matchTo->channels == 4) {
    std::unique_ptr<PLImage> holes = NewImage(matchTo->width, matchTo->height, 1, kPLPixel8);
    plpix::Prepare(*matchTo, true);
    VisitPixelType(matchTo->pixelType,
                   [&](auto t) { MarkTransparent<decltype(t)>(*matchTo, *holes); });
    PLFillHoles(matchTo, holes.get(), progress, 0);
  }
  OpaqueWhereColoured(*target);
  OpaqueWhereColoured(*matchTo);
}

// A one-channel 8-bit mask of the kept alpha's size: 255 (a hole) where the kept alpha is 0.
std::unique_ptr<PLImage> TransparentPixels(PLImage& kept) {
  std::unique_ptr<PLImage> holes = NewImage(kept.width, kept.height, 1, kPLPixel8);
  plpix::Prepare(kept, true);
  const int64_t w = kept.width;
  plpix::ForRowBands(kept.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const uint16_t* a = reinterpret_cast<const uint16_t*>(kept.RawPixelAddress(0, y));
      uint8_t* h = holes->RawPixelAddress(0, y);
      for (int64_t x = 0; x < w; ++x) h[x] = a[x] == 0 ? 255 : 0;
    }
  });
  return holes;
}

// ---- the steps of MatchStereoViews -------------------------------------------------------------

// What the match keeps of the Target's alpha: a 16-bit copy, where a stage uses it (null
// elsewhere), and the alpha as it is, which the output of a local stage takes.
struct KeptAlpha {
  std::unique_ptr<PLImage> kept;
  std::unique_ptr<PLImage> exact;
};

// The Target's own alpha kept aside from the stages that rewrite it; where the views carry alpha,
// the views made straight for every stage that reads their colour (the output, which takes the
// Target's alpha, then holds straight colour: alpha state 1, or 0 where the Target is opaque);
// with fill transparent, every pixel of the Target without colour (alpha 0) filled as a hole.
KeptAlpha PrepareAlpha(PLImage* output, PLImage* target, PLImage* matchTo,
                       const StereoMatchOptions& o, QVIdleAndProgressClass* progress) {
  KeptAlpha alpha;
  if (o.premultiplication != 0 &&
      (o.localLevel != kLocalLevelOff || o.keepTargetAlpha || o.fillTransparent)) {
    alpha.kept = NewImage(target->width, target->height, 1, kPLPixel16);
    Check(alpha.kept->CopyCHannelIntoCHannel(0, target, 3));
  }
  if (o.premultiplication != 0 && o.localLevel != kLocalLevelOff) {
    alpha.exact = NewImage(target->width, target->height, 1, target->pixelType);
    alpha.exact->maxValue = target->maxValue;
    Check(alpha.exact->CopyCHannelIntoCHannel(0, target, 3));
  }
  if (o.premultiplication != 0) {
    // A copy of the Target alone reads no colour: it stays as it came.
    if (o.globalKind != kPLTransferCopy || o.localLevel != kLocalLevelOff) {
      Check(PLEnsureStraightAlpha(target));
      Check(PLEnsureStraightAlpha(matchTo));
    }
    output->alphaState = target->alphaState;
  }
  if (o.fillTransparent && alpha.kept) {
    // A semi-transparent pixel's straight colour is its own; only where alpha is 0 is there none.
    PLFillHoles(target, TransparentPixels(*alpha.kept).get(), progress, 0);
  }
  return alpha;
}

// The global colour stage into the output, where a later stage does not rewrite all of it. The
// views' ranges from their scans hold where nothing has rewritten the views since. transfers: the
// views its transfers read, where they differ from those the flow reads.
void GlobalStage(PLImage* output, PLImage* target, PLImage* matchTo, const TransferViews& transfers,
                 const StereoMatchOptions& o, QVIdleAndProgressClass* progress,
                 const ViewRange& targetRange, const ViewRange& matchToRange) {
  if (IsWiderBaseline(o.globalKind)) {
    const bool untouched = o.premultiplication == 0;
    // Without a local stage nothing reads the MatchTo view after the global one.
    const bool resultInMatchTo = o.localLevel != kLocalLevelOff;
    WiderBaselineTransfer(output, target, matchTo, transfers, o.globalKind, o.colourSpace,
                          resultInMatchTo, !untouched, progress,
                          untouched ? targetRange : ViewRange(),
                          untouched ? matchToRange : ViewRange(), o.withinLow, o.withinHigh,
                          o.widerBaselineComposite);
    // The local stage's filters read the result as they read a view: a value the transfers left
    // beyond kLargestViewValue is filled from its neighbours there.
    if (resultInMatchTo && (transfers.target || transfers.matchTo))
      const UnusablePixels filled(*matchTo, progress);
  } else if (!LocalStageRewritesOutput(*target, o)) {
    Check(PLColorTransfer(transfers.TargetFor(target), transfers.MatchToFor(matchTo), output,
                          o.globalKind, nullptr, nullptr, 1.0f, o.colourSpace, nullptr,
                          o.withinHigh));
  }
}

// The exclusion mask of the refinement (255 excludes), or null: none asked for, or one that
// leaves every stage it enters blind (then left out, the matte code and the report saying so).
std::unique_ptr<PLImage> ExclusionMask(PLImage* output, PLImage* matte, PLImage* matchTo,
                                       StereoMatchOptions& o, StereoMatchReport* report) {
  std::unique_ptr<PLImage> mask;
  if (!o.useExclusionMask || o.localLevel != kLocalLevelRefine) return mask;
  mask = NewImage(output->width, output->height, 1, kPLPixel8);
  BuildExclusionMask(mask.get(), matte, matchTo, o.channelCode);
  const BlindStages blind = StagesLeftBlind(*mask, o.matteCode);
  if (o.matteCode == kMatteBoth && blind.flow && !blind.refinement) {
    // The flow measures without the mask; the refinement still reads it.
    o.matteCode = kMatteRefinementOnly;
    if (report) report->exclusionMaskUnusedByFlow = 1;
  } else if (o.matteCode == kMatteFlowOnly ? blind.flow : blind.refinement) {
    mask.reset();
    o.matteCode = kMatteNone;
    if (report) report->exclusionMaskUnused = 1;
  }
  return mask;
}

// The local stage on the views PrepareLocalViews makes, with the exclusion mask, else with the
// Target's fully transparent pixels as the refinement's matte (kept: the Target's alpha), else
// plainly. beyondUnit: the views hold values beyond [0, 1] (the fill of the aligned view then
// keeps them).
// Its code.
int32_t LocalStageRun(PLImage* output, PLImage* target, PLImage* matchTo, PLImage* mask,
                      PLImage* kept, const StereoMatchOptions& o, QVIdleAndProgressClass* progress,
                      bool beyondUnit) {
  const int32_t radius = WholeRadius(o.blockRadius);
  PrepareLocalViews(target, matchTo, o, progress);
  if (mask) {
    output->alphaState = target->alphaState;
    return StereoColorMatch(target, mask, matchTo, nullptr, output, kLocalLevelRefine,
                            o.functionCode, o.matteCode, o.power, radius, o.mismatchThreshold,
                            o.reincludeThreshold, kLocalUpsamplingFilter, progress,
                            o.releaseMatchTo != 0, beyondUnit);
  }
  if (kept && o.localLevel == kLocalLevelRefine) {
    // The pixels without colour are left out of the refinement; a semi-transparent pixel is
    // refined as an opaque one of its colour is.
    std::unique_ptr<PLImage> transparent = TransparentPixels(*kept);
    output->alphaState = target->alphaState;
    return StereoColorMatch(target, transparent.get(), matchTo, nullptr, output, kLocalLevelRefine,
                            o.functionCode,
                            o.matteCode == kMatteNone ? kMatteRefinementOnly : o.matteCode, o.power,
                            radius, o.mismatchThreshold, 0.0f, kLocalUpsamplingFilter, progress,
                            o.releaseMatchTo != 0, beyondUnit);
  }
  return StereoColorMatch(target, nullptr, matchTo, nullptr, output, o.localLevel, o.functionCode,
                          o.matteCode, o.power, radius, o.mismatchThreshold, o.reincludeThreshold,
                          kLocalUpsamplingFilter, progress, o.releaseMatchTo != 0, beyondUnit);
}

// The Target as the global stage reads it without a local stage: its own alpha (targetAlpha, one
// float channel), and its transparent pixels without colour, not filled. A float RGBA copy.
std::unique_ptr<PLImage> TargetUnfilled(PLImage& target, const PLImage& targetAlpha) {
  std::unique_ptr<PLImage> copy = CopyOf(target);
  const int64_t w = copy->width;
  plpix::ForRowBands(copy->height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* p = reinterpret_cast<float*>(copy->RawPixelAddress(0, y));
      const float* a = reinterpret_cast<const float*>(targetAlpha.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, p += 4) {
        if (a[x] == 0.0f) p[0] = p[1] = p[2] = 0.0f;
        p[3] = a[x];
      }
    }
  });
  return copy;
}

// Whether the local stage writes its result into a float RGBA output (not the aligned view
// alone), where values beyond the output's span can stay.
bool LocalStageWritesFloat(const PLImage* output, const PLImage* target,
                           const StereoMatchOptions& o) {
  return output->pixelType == kPLPixelFloat && output->channels == 4 &&
         o.functionCode != kFunctionAlignedOnly &&
         StereoColorMatchRuns(target->width, target->height, target->channels, o.power,
                              o.localLevel);
}

// Whether the local stage's result is held to the global stage's beyond the output's span: where
// the local stage writes its result into a float RGBA output and a view holds values beyond the
// span. Views within it keep the local stage's values within the span as they are.
bool HoldsBeyondSpan(const PLImage* output, const PLImage* target, const StereoMatchOptions& o,
                     const ViewRange& targetRange, const ViewRange& matchToRange) {
  if (!LocalStageWritesFloat(output, target, o)) return false;
  // A float view's range is that of its finite colour values (those of a view with values the
  // match cannot use too, which are filled from values within it).
  auto within = [&o](const ViewRange& r) { return r.low >= o.withinLow && r.high <= o.withinHigh; };
  return !(within(targetRange) && within(matchToRange));
}

// Whether a float view's colour values leave [0, 1] (its range as HoldsBeyondSpan reads it): a
// dark plate's negatives, or highlights over 1, within the output's span or beyond it.
bool LeavesUnit(const ViewRange& r) { return r.low < 0.0f || r.high > 1.0f; }

// Whether a one-channel float alpha holds a 0: a pixel without colour.
bool AnyTransparent(const PLImage& alpha) {
  for (int64_t y = 0; y < alpha.height; ++y) {
    const float* a = reinterpret_cast<const float*>(alpha.RawPixelAddress(0, y));
    for (int64_t x = 0; x < alpha.width; ++x)
      if (a[x] == 0.0f) return true;
  }
  return false;
}

// The MatchTo view as the global stage reads it, kept for the hold beyond the output's span where
// that stage is to run again as a render without a local stage runs it: a wider-baseline stage
// (which rewrites the MatchTo view) on a Target whose transparent pixels PrepareAlpha fills
// (targetAlpha, the Target's own alpha, holds a 0). Null elsewhere.
std::unique_ptr<PLImage> MatchToForUnfilledHold(PLImage* output, PLImage* target, PLImage* matchTo,
                                                const StereoMatchOptions& o,
                                                const ViewRange& targetRange,
                                                const ViewRange& matchToRange,
                                                const PLImage* targetAlpha) {
  if (!IsWiderBaseline(o.globalKind) || !o.fillTransparent || !targetAlpha ||
      targetAlpha->pixelType != kPLPixelFloat || matchTo->pixelType != kPLPixelFloat ||
      matchTo->channels != 4 || !HoldsBeyondSpan(output, target, o, targetRange, matchToRange) ||
      !AnyTransparent(*targetAlpha))
    return nullptr;
  return CopyOf(*matchTo);
}

// What the global stage gives, to hold the local stage's result to beyond the output's span
// (hold: HoldsBeyondSpan) and, where the Target holds values only the transfers read, to give the
// output the global stage's values there, which no local stage can refine; null where neither
// is wanted. It is the global stage a render without a local stage runs:
// on the Target whose transparent pixels are not filled (targetAlpha, the Target's own alpha,
// where they were). Where the local stage rewrites the output, that is the library's transfer
// of that Target; a wider-baseline stage on a Target that was filled runs again on it and
// matchToAsGiven (MatchToForUnfilledHold); elsewhere the global stage's output is the one. The
// transfers read transfers' views where given, as the global stage does.
std::unique_ptr<PLImage> GlobalBeyondSpan(PLImage* output, PLImage* target, PLImage* matchTo,
                                          const TransferViews& transfers,
                                          const StereoMatchOptions& o, const PLImage* targetAlpha,
                                          PLImage* matchToAsGiven, bool hold,
                                          QVIdleAndProgressClass* progress) {
  if (!hold && !(transfers.target && LocalStageWritesFloat(output, target, o))) return nullptr;
  std::unique_ptr<PLImage> global = NewImage(output->width, output->height, 4, kPLPixelFloat);
  global->alphaState = output->alphaState;
  PLImage* const transferTarget = transfers.TargetFor(target);
  if (LocalStageRewritesOutput(*target, o)) {
    std::unique_ptr<PLImage> unfilled;
    if (o.fillTransparent && targetAlpha && targetAlpha->pixelType == kPLPixelFloat)
      unfilled = TargetUnfilled(*transferTarget, *targetAlpha);
    Check(PLColorTransfer(unfilled ? unfilled.get() : transferTarget, transfers.MatchToFor(matchTo),
                          global.get(), o.globalKind, nullptr, nullptr, 1.0f, o.colourSpace,
                          nullptr, o.withinHigh));
  } else if (matchToAsGiven) {
    const std::unique_ptr<PLImage> unfilled = TargetUnfilled(*target, *targetAlpha);
    std::unique_ptr<PLImage> unfilledForTransfers;
    if (transfers.target) unfilledForTransfers = TargetUnfilled(*transfers.target, *targetAlpha);
    WiderBaselineTransfer(global.get(), unfilled.get(), matchToAsGiven,
                          {unfilledForTransfers.get(), transfers.matchTo}, o.globalKind,
                          o.colourSpace, false, o.premultiplication != 0, progress, ViewRange(),
                          ViewRange(), o.withinLow, o.withinHigh);
  } else {
    Check(QVCopy(global.get(), output));
  }
  return global;
}

// The local stage on the views PrepareLocalViews makes, with the exclusion mask, else with the
// Target's fully transparent pixels as the refinement's matte (kept: the Target's alpha), else
// plainly. Beyond the output's span its result is held to the global stage's (global, where
// hold): the local difference carries the Target's own detail at the Target's scale, and a
// Target far brighter or darker than the MatchTo view would keep it there, where the global
// stage brings its values to the MatchTo view's. On views within the span (not hold) a
// float result is held within it: the local difference is smooth where the Target has an edge,
// and takes a dark pixel beside a bright area down by the bright area's difference (a Target
// matched to a view at 0.31 of its exposure: -0.52 where the Target is 0.009), where neither view
// nor the global stage holds a value beyond the span. Within it every value stays as it is.
// beyondUnit: a view holds values beyond [0, 1] (the fill of the aligned view keeps them too).
// Its code.
int32_t LocalStage(PLImage* output, PLImage* target, PLImage* matchTo, PLImage* mask, PLImage* kept,
                   const StereoMatchOptions& o, QVIdleAndProgressClass* progress,
                   const PLImage* global, bool hold, bool beyondUnit) {
  const int32_t code =
      LocalStageRun(output, target, matchTo, mask, kept, o, progress, hold || beyondUnit);
  if (code == 0 && hold)
    HoldBeyondToGlobal(*output, *global, o.withinLow, o.withinHigh,
                       output->alphaState == kPLAlphaPremultiplied);
  else if (code == 0 && LocalStageWritesFloat(output, target, o))
    HoldWithinSpan(*output, o.withinLow, o.withinHigh, output->alphaState == kPLAlphaPremultiplied);
  return code;
}

} // namespace

bool StereoMatchOnlyReadsOpaqueViews(const PLImage& target, const StereoMatchOptions& options) {
  // With both views opaque nothing makes them straight, premultiplied or filled, and a view
  // without unusable values has no holes to fill. What remains to write a view is the
  // wider-baseline stage (its result goes into the MatchTo view) and a global transfer the
  // local stage does not replace, which this does not follow.
  return !IsWiderBaseline(options.globalKind) && LocalStageRewritesOutput(target, options);
}

namespace {

// Whether PrepareStereoPremultiplication reads a view's alpha in the pass of its first scan.
bool ScannedWithItsAlpha(const PLImage& view) {
  return view.pixelType == kPLPixelFloat && view.channels == 4 && view.pixels &&
         !view.MissingPixels() && !view.CPUAccessStale() &&
         OCLDispatch(gOpenCLModeAlphaIsNotFullOn) == OCLPath::CPU;
}

// The match's first scan of a float RGBA view, read in one pass with whether its alpha is full:
// the scan holds, and is known, only where it is.
StereoViewScan ScanWithItsAlpha(PLImage& view) {
  StereoViewScan scan;
  bool alphaFull = false;
  scan.unusable =
      PLUnusablePixelsRangeAndAlpha(&view, kLargestViewValue, &scan.low, &scan.high, &alphaFull);
  scan.known = alphaFull;
  return scan;
}

} // namespace

bool StereoViewOpaqueAndUsable(PLImage& view, StereoViewScan* scan) {
  if (!view.pixels || view.MissingPixels() || view.CPUAccessStale()) return false;
  if (ScannedWithItsAlpha(view)) {
    const StereoViewScan read = ScanWithItsAlpha(view);
    if (scan) *scan = read;
    return read.known && read.unusable == 0;
  }
  return !PLAlphaIsNotFullOn(&view);
}

int32_t PrepareStereoPremultiplication(PLImage* target, PLImage* matchTo, PLImage* output,
                                       int32_t hostAlphaMode, int32_t* state,
                                       StereoViewScan* scans) {
  if (!target || !matchTo || !output) return kPLErrIncompatible;
  try {
    const bool unknownIsPremultiplied = hostAlphaMode != kHostAlphaStraight;
    PLImage* views[2] = {target, matchTo};
    for (int i = 0; i < 2; ++i) {
      PLImage& view = *views[i];
      // A scan the caller already made of the view as it is holds: the view is opaque.
      if (scans && scans[i].known && ScannedWithItsAlpha(view)) {
        PLSetDetectedAlphaState(&view, true, unknownIsPremultiplied);
        continue;
      }
      if (scans) scans[i] = StereoViewScan();
      // A float RGBA view is read once for its alpha and for the match's first scan of it, which
      // holds where the view is opaque: nothing here rewrites it then.
      if (scans && ScannedWithItsAlpha(view)) {
        scans[i] = ScanWithItsAlpha(view);
        PLSetDetectedAlphaState(&view, scans[i].known, unknownIsPremultiplied);
      } else {
        PLDetectAlphaState(&view, unknownIsPremultiplied);
      }
    }
    int32_t prepared = 0;
    output->alphaState = kPLAlphaOpaque;
    for (PLImage* view : {target, matchTo}) {
      if (view->alphaState == kPLAlphaOpaque) continue;
      // Fully transparent pixels carry no colour; every other pixel is left exactly as it is.
      ClearTransparentColour(*view);
      prepared = hostAlphaMode;
      output->alphaState = view->alphaState;
    }
    if (state) *state = prepared;
  } catch (PLErr e) {
    return e;
  }
  return 0;
}

int32_t QVVantrelStereo(PLImage* output, PLImage* target, PLImage* matchTo, PLImage* matte,
                        int32_t channelCode, int32_t colourSpace, int32_t globalKind,
                        int32_t localLevel, int32_t functionCode, int32_t power, int32_t matteCode,
                        float blockRadius, float mismatchThreshold, float reincludeThreshold,
                        uint8_t useExclusionMask, int32_t premultiplication,
                        uint8_t keepTargetAlpha, uint8_t fillTransparent,
                        QVIdleAndProgressClass* progress) {
  const StereoMatchOptions options{channelCode,        colourSpace,      globalKind,
                                   localLevel,         functionCode,     power,
                                   matteCode,          blockRadius,      mismatchThreshold,
                                   reincludeThreshold, useExclusionMask, premultiplication,
                                   keepTargetAlpha,    fillTransparent};
  return QVVantrelStereo(output, target, matchTo, matte, options, progress);
}

int32_t QVVantrelStereo(PLImage* output, PLImage* target, PLImage* matchTo, PLImage* matte,
                        const StereoMatchOptions& options, QVIdleAndProgressClass* progress,
                        StereoMatchReport* report) {
  try {
    const int32_t result =
        MatchStereoViews(output, target, matchTo, matte, options, progress, report);
    // Memory runs short when a render is abandoned: the abort is what the user asked for.
    if (result == kPLErrMemory && progress) progress->Idle();
    return result;
  } catch (PLErr e) {
    return e;
  }
}

int32_t MatchStereoViews(PLImage* output, PLImage* target, PLImage* matchTo, PLImage* matte,
                         const StereoMatchOptions& options, QVIdleAndProgressClass* progress,
                         StereoMatchReport* report) {
  if (PLImagesIncompatible(target, matchTo) || PLImagesIncompatible(output, target)) {
    return kPLErrIncompatible;
  }
  if (report) *report = StereoMatchReport();
  StereoMatchOptions o = options;
  if (o.localLevel != kLocalLevelOff &&
      !StereoColorMatchRuns(target->width, target->height, target->channels, o.power,
                            o.localLevel)) {
    // Views too small for the local stage's working level (a few rows high) have no local stage:
    // they match as a render without one matches them. The Target filled for that stage alone
    // once reached the global stage, which no local stage then replaced nor held: a self-match of
    // a sky with a pixel far below it came out near 3e8.
    o.localLevel = kLocalLevelOff;
    o.fillTransparent = 0;
  }
  try {
    // A value that is not a number, or one so large that the filters' sums leave float's range,
    // would spread through every filter of the match.
    const UnusablePixels targetHoles(*target, progress, o.scans);
    const UnusablePixels matchToHoles(*matchTo, progress, o.scans ? o.scans + 1 : nullptr);
    KeptAlpha alpha = PrepareAlpha(output, target, matchTo, o, progress);
    PLImage* kept = alpha.kept.get();
    // A value too large for the flow and the filters is the transfers' to read as it is.
    std::unique_ptr<PLImage> targetForTransfers = targetHoles.ForTransfers(*target);
    std::unique_ptr<PLImage> matchToForTransfers = matchToHoles.ForTransfers(*matchTo);
    const TransferViews transfers{targetForTransfers.get(), matchToForTransfers.get()};
    std::unique_ptr<PLImage> matchToAsGiven = MatchToForUnfilledHold(
        output, target, matchTo, o, targetHoles.Range(), matchToHoles.Range(), alpha.exact.get());
    GlobalStage(output, target, matchTo, transfers, o, progress, targetHoles.Range(),
                matchToHoles.Range());
    std::unique_ptr<PLImage> mask = ExclusionMask(output, matte, matchTo, o, report);
    const bool hold = HoldsBeyondSpan(output, target, o, targetHoles.Range(), matchToHoles.Range());
    const std::unique_ptr<PLImage> global =
        GlobalBeyondSpan(output, target, matchTo, transfers, o, alpha.exact.get(),
                         matchToAsGiven.get(), hold, progress);
    matchToAsGiven.reset();
    targetForTransfers.reset();
    matchToForTransfers.reset();
    const bool beyondUnit = LeavesUnit(targetHoles.Range()) || LeavesUnit(matchToHoles.Range());
    const int32_t local = LocalStage(output, target, matchTo, mask.get(), kept, o, progress,
                                     global.get(), hold, beyondUnit);
    if (local != 0) {
      QVFillColor(output, 1.0f, 0.0f, 0.0f, 1.0f);
      PLThrow(local);
    }
    if (alpha.exact) {
      if (o.functionCode == kFunctionMatchToAlpha) {
        // The alpha shows the match and covers nothing: the colour is not to be multiplied by it.
        output->alphaState = kPLAlphaOpaque;
      } else {
        // The straight colour of the local stage lies over the Target's own pixels.
        Check(output->CopyCHannelIntoCHannel(3, alpha.exact.get(), 0));
      }
    }
    if (o.keepTargetAlpha) {
      Check(kept ? output->CopyCHannelIntoCHannel(3, kept, 0)
                 : QVCopyChannel(output, 3, target, 3));
    }
    // The Target's values only the transfers read take the global stage's, which no local
    // stage refines: without one, the output is that stage's.
    targetHoles.PutBack(*output, global                           ? global.get()
                                 : o.localLevel == kLocalLevelOff ? output
                                                                  : nullptr);
  } catch (PLErr e) {
    return e;
  }
  return 0;
}

bool StereoHeldRanges(PLImage& target, PLImage& matchTo, float (&low)[3], float (&high)[3]) {
  ViewRange targetRange, matchToRange;
  return HeldRanges(target, matchTo, targetRange, matchToRange, low, high);
}

std::unique_ptr<PLImage> HoldStereoView(PLImage& view, const float (&low)[3],
                                        const float (&high)[3]) {
  std::unique_ptr<PLImage> held = NewImage(view.width, view.height, 4, kPLPixelFloat);
  Check(QVCopy(held.get(), &view));
  const int64_t w = held->width;
  plpix::ForRowBands(held->height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* p = reinterpret_cast<float*>(held->RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, p += 4)
        for (int k = 0; k < 3; ++k) p[k] = p[k] < low[k] ? low[k] : p[k] > high[k] ? high[k] : p[k];
    }
  });
  return held;
}

void LayAlignedViewWithinRanges(PLImage& aligned, const PLImage& composite, const float (&low)[3],
                                const float (&high)[3]) {
  if (!FloatRGBAView(aligned) || !FloatRGBAView(composite) || PLSizesDiffer(&aligned, &composite))
    PLThrow(kPLErrInvalid);
  const int64_t w = aligned.width;
  // The aligned view's colour is premultiplied: a pixel the warp covers in part is judged by
  // its own colour, the ranges scaled by its alpha. Judged as it stands, a fringe pixel that
  // blends a far-out value at a small weight passed, and the over put the two together into a
  // value between the bulk and the far-out values that neither view holds.
  auto apart = [&](const float* p, float scale) {
    for (int k = 0; k < 3; ++k)
      if (p[k] < low[k] * scale || p[k] > high[k] * scale) return true;
    return false;
  };
  plpix::ForRowBands(aligned.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* a = reinterpret_cast<float*>(aligned.RawPixelAddress(0, y));
      const float* c = reinterpret_cast<const float*>(composite.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, a += 4, c += 4)
        if (apart(a, a[3] < 1.0f ? a[3] : 1.0f) || apart(c, 1.0f)) std::fill(a, a + 4, 0.0f);
    }
  });
}
