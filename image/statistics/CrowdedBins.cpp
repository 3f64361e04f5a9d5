// Where a histogram grid's match misses the rank match inside a single bin. Shared rules:
// ColourStatistics.h.
#include "CrowdedBins.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ColourStatistics.h"
#include "ColourStatsRows.h"
#include "HistogramInternal.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/LabRowsInternal.h"

using namespace plstats;

namespace {

// A bin holding this share of a channel's counted values is read in finer steps.
constexpr float kCrowdedShare = 1.0f / 64.0f;
// The steps a crowded bin is read in.
constexpr int32_t kSteps = 32;
// A bin of a smaller share is read in steps where its share times the spread of the reference's
// values over its ranks reaches this part of the bound.
constexpr double kSteepParts = 16.0;

// A measure's table (PLChannelCDFs' layout) as a list; PLErr 1 where it could not be had.
std::vector<float> Kept(float* cdfs, int32_t bins) {
  const plhist::Table owned = plhist::Need(cdfs);
  return std::vector<float>(owned.get(), owned.get() + HistogramTableLength(bins));
}

} // namespace

bool PLNarrowChannel(const float* cdfs, int32_t bins, int32_t channels) {
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  for (int32_t k = 0; k < std::min(channels, 3); ++k) {
    const float* c = cdfs + k * n1;
    if (!(c[bins] > 0.0f)) continue;
    const int64_t first = std::upper_bound(c, c + n1, 0.0f) - c;
    const int64_t last = std::lower_bound(c, c + n1, c[bins]) - c;
    if (last - first < kPLNarrowBins) return true;
  }
  return false;
}

bool PLCrowdedBins::Narrow() const {
  // In RGB every channel; in L*a*b* (kPLCrowdedLabUnit) its L* alone.
  const int32_t channels = unit_ == 1.0f ? 3 : 1;
  return !sourceCDFs_.empty() && !referenceCDFs_.empty() &&
         (PLNarrowChannel(sourceCDFs_.data(), bins_, channels) ||
          PLNarrowChannel(referenceCDFs_.data(), bins_, channels));
}

bool PLCrowdedBins::Start(float threshold, float low, float high, int32_t bins, float unit,
                          float spanTop) {
  sourceCDFs_.clear();
  referenceCDFs_.clear();
  source_ = Steps();
  reference_ = Steps();
  narrow_ = false;
  whole_ = false;
  rankMap_ = PLRankMap();
  if (!std::isfinite(low) || !std::isfinite(high) || !std::isfinite(high - low) ||
      !(high - low > 0.0f) || bins < 1 || bins > kHistogramMaxBins)
    return false;
  threshold_ = threshold;
  low_ = low;
  high_ = high;
  bins_ = bins;
  unit_ = unit;
  const float top = spanTop > 0.0f && std::isfinite(spanTop) ? spanTop : 0.0f;
  // In L*a*b* the judge in L*a*b* units counts every value; the top is the RGB judge's.
  spanTop_ = unit_ == 1.0f ? top : 0.0f;
  labTop_ = unit_ == 1.0f ? 0.0f : top;
  // Below 1.5 the images are in the Delinearize space, above it in the Linearize space (linear
  // light), which takes the rank match before any grid in RGB; in L*a*b* a grid serves there,
  // and the way out magnifies a miss near 0 many times.
  auto wayOutOf = [](float t) {
    return t > 0.0f && t < 1.5f ? PLGammaExponent(kPLGammaLinearize) : 1.0f;
  };
  wayOut_ = wayOutOf(spanTop_);
  labWayOut_ = labTop_ > 1.5f ? PLGammaExponent(kPLGammaDelinearize) : wayOutOf(labTop_);
  return true;
}

double PLCrowdedBins::Out(double v) const {
  return wayOut_ == 1.0f ? v : PLGammaFloatValue(static_cast<float>(v), wayOut_);
}

double PLCrowdedBins::Miss(double least, double most, double wanted) const {
  const double miss = std::fabs(0.5 * (least + most) - wanted);
  if (wayOut_ == 1.0f) return miss;
  return std::max(miss, std::fabs(0.5 * (Out(least) + Out(most)) - Out(wanted)));
}

bool PLCrowdedBins::Within(double v) const {
  return spanTop_ <= 0.0f || (v >= -0.5 && v <= static_cast<double>(spanTop_));
}

double PLCrowdedBins::ReferenceShareAt(int32_t k, double v) const {
  const int64_t n1 = static_cast<int64_t>(bins_) + 1;
  const float* r = referenceCDFs_.data() + k * n1;
  const double width = (static_cast<double>(high_) - low_) / bins_;
  const double f = (v - low_) / width;
  if (!(f >= 0.0)) return 0.0;
  if (!(f < static_cast<double>(n1))) return r[bins_];
  const int64_t bin = static_cast<int64_t>(f);
  const double before = bin > 0 ? r[bin - 1] : 0.0;
  return before + (r[bin] - before) * (f - static_cast<double>(bin));
}

double PLCrowdedBins::ShareWithin() const {
  if (spanTop_ <= 0.0f) return 3.0;
  const int64_t n1 = static_cast<int64_t>(bins_) + 1;
  double within = 0.0;
  for (int32_t k = 0; k < 3; ++k) {
    const double total = referenceCDFs_[k * n1 + bins_];
    // A channel of no counted value maps onto itself: the source's shares count.
    if (!(total > 0.0)) {
      within += sourceCDFs_[k * n1 + bins_] > 0.0f ? 1.0 : 0.0;
      continue;
    }
    within +=
        std::clamp((ReferenceShareAt(k, spanTop_) - ReferenceShareAt(k, -0.5)) / total, 0.0, 1.0);
  }
  return within;
}

double PLCrowdedBins::SteepRoom(int32_t k, int64_t bin) const {
  const int64_t n1 = static_cast<int64_t>(bins_) + 1;
  if (!(referenceCDFs_[k * n1 + bins_] > 0.0f)) return 0.0;
  const float* s = sourceCDFs_.data() + k * n1;
  const double before = bin > 0 ? s[bin - 1] : 0.0;
  const double share = s[bin] - before;
  if (!(share > 0.0)) return 0.0;
  double first = ReferenceAt(k, before, false), last = ReferenceAt(k, s[bin], false);
  if (spanTop_ > 0.0f) {
    // Only values whose rank match lies within the span are judged.
    first = std::clamp(first, -0.5, static_cast<double>(spanTop_));
    last = std::clamp(last, -0.5, static_cast<double>(spanTop_));
  }
  double spread = last - first;
  if (wayOut_ != 1.0f) spread = std::max(spread, Out(last) - Out(first));
  return share * spread;
}

bool PLCrowdedBins::RanksInReferenceCrowd(int32_t k, int64_t bin) const {
  const int64_t n1 = static_cast<int64_t>(bins_) + 1;
  const float* r = referenceCDFs_.data() + k * n1;
  if (!(r[bins_] > 0.0f)) return false;
  const float* s = sourceCDFs_.data() + k * n1;
  const float before = bin > 0 ? s[bin - 1] : 0.0f;
  if (!(s[bin] > before)) return false;
  const int64_t first = std::lower_bound(r, r + n1, before) - r;
  const int64_t last = std::min<int64_t>(std::lower_bound(r, r + n1, s[bin]) - r, n1 - 1);
  for (int64_t i = first; i <= last; ++i)
    if (r[i] - (i > 0 ? r[i - 1] : 0.0f) >= kCrowdedShare * r[bins_]) return true;
  return false;
}

bool PLCrowdedBins::MissesWhole(const PLImage& source, const PLImage& output,
                                const uint64_t* counts) const {
  PLImage ranked(source.width, source.height, 4, kPLPixelFloat, source.bottomUp);
  ranked.ThrowIfFailed();
  // The map only reads the source.
  PLApplyRankMap(rankMap_, const_cast<PLImage&>(source), ranked, false);
  double missed = 0.0;
  uint64_t counted = 0;
  const int64_t pixels = source.width * source.height;
  for (int64_t y = 0; y < source.height; ++y) {
    const float* s = FloatRow(source, y);
    const float* o = FloatRow(output, y);
    const float* r = FloatRow(ranked, y);
    for (int64_t x = 0; x < source.width; ++x, s += 4, o += 4, r += 4) {
      if (!(threshold_ <= s[3])) continue;
      for (int32_t k = 0; k < 3; ++k) {
        if (!std::isfinite(r[k]) || !Within(r[k])) continue;
        const uint64_t n = counts ? counts[k * pixels + y * source.width + x] : 1;
        missed += static_cast<double>(n) * Miss(o[k], o[k], r[k]);
        counted += n;
      }
    }
  }
  return counted > 0 && missed > static_cast<double>(counted) / 256.0;
}

PLCrowdedBins::Steps PLCrowdedBins::CrowdedOf(const std::vector<float>& cdfs, bool steep) const {
  const int64_t n1 = static_cast<int64_t>(bins_) + 1;
  // A bin whose values the reference spreads this far is read in steps whatever its share.
  const double steepRoom = steep ? Bound() * ShareWithin() / (3.0 * kSteepParts) : 0.0;
  Steps steps;
  for (int32_t k = 0; k < 3; ++k) {
    const float* s = cdfs.data() + k * n1;
    if (!(s[bins_] > 0.0f)) continue; // no counted value: the channel maps onto itself
    for (int64_t i = 0; i < n1; ++i) {
      if (s[i] - (i > 0 ? s[i - 1] : 0.0f) < kCrowdedShare &&
          !(steep && (SteepRoom(k, i) >= steepRoom || RanksInReferenceCrowd(k, i))))
        continue;
      if (steps.slot.empty()) steps.slot.assign(static_cast<size_t>(3 * n1), -1);
      steps.slot[k * n1 + i] = static_cast<int32_t>(steps.bins.size());
      steps.bins.emplace_back(k, static_cast<int32_t>(i));
    }
  }
  return steps;
}

int64_t PLCrowdedBins::CellOf(const Steps& steps, int32_t k, float v) const {
  const int64_t n1 = static_cast<int64_t>(bins_) + 1;
  // The bin as the match's count takes it (PLChannelCDFs).
  const float f = ((v - low_) * static_cast<float>(bins_)) * (1.0f / (high_ - low_));
  if (!(f > -1.0f && f < static_cast<float>(n1))) return -1;
  const int32_t bin = static_cast<int32_t>(f);
  const int32_t h = steps.slot[k * n1 + bin];
  if (h < 0) return -1;
  const int32_t step =
      std::clamp(static_cast<int32_t>((f - static_cast<float>(bin)) * kSteps), 0, kSteps - 1);
  return static_cast<int64_t>(h) * kSteps + step;
}

void PLCrowdedBins::ReadSteps(Steps& steps, const PLImage& binned, const PLImage& read,
                              const uint64_t* weights) const {
  const size_t cells = steps.bins.size() * kSteps;
  steps.counts.assign(cells, 0);
  steps.least.assign(cells, std::numeric_limits<float>::infinity());
  steps.most.assign(cells, -std::numeric_limits<float>::infinity());
  const int32_t rows = plpix::RowCount(binned.height);
  if (cells == 0 || rows < 1) return;
  // Per chunk; the least and greatest do not depend on the order the rows are read in.
  const int32_t threads = ThreadCountForRows(rows);
  std::vector<uint64_t> counts(cells * threads, 0);
  std::vector<float> least(cells * threads, std::numeric_limits<float>::infinity());
  std::vector<float> most(cells * threads, -std::numeric_limits<float>::infinity());
  const int64_t w = binned.width;
  const int64_t pixels = w * static_cast<int64_t>(binned.height);
  ParallelForRows(threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
    uint64_t* c = counts.data() + cells * t;
    float* lo = least.data() + cells * t;
    float* hi = most.data() + cells * t;
    for (int32_t y = first; y <= last; ++y) {
      const float* s = FloatRow(binned, y);
      const float* o = FloatRow(read, y);
      for (int64_t x = 0; x < w; ++x, s += 4, o += 4) {
        if (!(threshold_ <= s[3])) continue;
        for (int32_t k = 0; k < 3; ++k) {
          const int64_t cell = CellOf(steps, k, s[k]);
          if (cell < 0) continue;
          const uint64_t weight = weights ? weights[k * pixels + y * w + x] : 1;
          if (weight == 0) continue;
          c[cell] += weight;
          if (o[k] < lo[cell]) lo[cell] = o[k];
          if (o[k] > hi[cell]) hi[cell] = o[k];
        }
      }
    }
  });
  for (int32_t t = 0; t < threads; ++t)
    for (size_t i = 0; i < cells; ++i) {
      steps.counts[i] += counts[cells * t + i];
      steps.least[i] = std::min(steps.least[i], least[cells * t + i]);
      steps.most[i] = std::max(steps.most[i], most[cells * t + i]);
    }
}

// The bound a miss is judged against: a 256th of the space's span on average over the three
// channels' counted values.
double PLCrowdedBins::Bound() const { return 3.0 * static_cast<double>(unit_) / 256.0; }

double PLCrowdedBins::LabRoomScale() const {
  if (!(labTop_ > 0.0f)) return 1.0;
  // The RGB a unit of L* moves a grey at the top of the span by, summed over the three channels
  // and out of the gamma space (the most a unit of any of L*, a* and b* moves a colour of the
  // span): 3 x dY/dL* x the way out's slope there, where dY/dL* = 3 f^2 / 116 and f = cbrt(top).
  const double top = labTop_, p = labWayOut_;
  const double most = 9.0 / 116.0 * std::cbrt(top) * std::cbrt(top) * p * std::pow(top, p - 1.0);
  return std::min(1.0, 1.0 / (static_cast<double>(unit_) * most));
}

bool PLCrowdedBins::RoomForAMiss() {
  const int64_t n1 = static_cast<int64_t>(bins_) + 1;
  const double width = (static_cast<double>(high_) - low_) / bins_;
  double room = 0.0;
  for (const auto& [k, bin] : source_.bins) {
    if (!(referenceCDFs_[k * n1 + bins_] > 0.0f)) continue;
    const float* s = sourceCDFs_.data() + k * n1;
    const double before = bin > 0 ? s[bin - 1] : 0.0;
    const double first = ReferenceAt(k, before, false), last = ReferenceAt(k, s[bin], false);
    double spread = last - first + 2.0 * width;
    if (wayOut_ != 1.0f) spread = std::max(spread, Out(last + width) - Out(first - width));
    room += (s[bin] - before) * spread;
  }
  if (room > Bound() * ShareWithin() / 3.0 * LabRoomScale()) return true;
  source_ = Steps();
  return false;
}

void PLCrowdedBins::Measure(PLImage& source, PLImage& reference, float threshold, float low,
                            float high, int32_t bins, float unit, const float* sourceCDFs,
                            float spanTop, const float* referenceCDFs) {
  if (!Start(threshold, low, high, bins, unit, spanTop)) return;
  auto cdfsOf = [&](PLImage& image, const float* given) {
    return given ? std::vector<float>(given, given + HistogramTableLength(bins))
                 : Kept(PLChannelCDFs(&image, bins, threshold, low, high), bins);
  };
  sourceCDFs_ = cdfsOf(source, sourceCDFs);
  referenceCDFs_ = cdfsOf(reference, referenceCDFs);
  narrow_ = Narrow();
  // Kept before the match writes its output, which may lie on the reference.
  auto small = [](const PLImage& image) {
    return image.width * image.height <= kPLJudgedWholePixels;
  };
  if (unit_ == 1.0f && !narrow_ && small(source) && small(reference)) {
    PLBuildRankMap(source, reference, threshold, &rankMap_);
    whole_ = true;
  }
  source_ = CrowdedOf(sourceCDFs_, true);
  if (!Judged()) return;
  if (!RoomForAMiss()) return;
  reference_ = CrowdedOf(referenceCDFs_);
  ReadSteps(reference_, ReadableRGBA(&reference), reference, nullptr);
}

void PLCrowdedBins::MeasureLevels(const PLLevelImage& source, const PLLevelImage& reference,
                                  float threshold, float low, float high, int32_t bins, float unit,
                                  float spanTop, const float* sourceCDFs,
                                  const float* referenceCDFs) {
  if (!source.ramp || !source.counts || !reference.ramp || !reference.counts)
    PLThrow(kPLErrInvalid);
  if (!Start(threshold, low, high, bins, unit, spanTop)) return;
  auto cdfsOf = [&](const PLLevelImage& image, const float* given) {
    return given ? std::vector<float>(given, given + HistogramTableLength(bins))
                 : Kept(plhist::LevelChannelCDFs(ReadableRGBA(image.ramp), image.counts, bins,
                                                 threshold, low, high),
                        bins);
  };
  sourceCDFs_ = cdfsOf(source, sourceCDFs);
  referenceCDFs_ = cdfsOf(reference, referenceCDFs);
  narrow_ = Narrow();
  // The frames' pixels: each holds one level of R.
  auto small = [](const PLLevelImage& image) {
    const int64_t levels = image.ramp->width * image.ramp->height;
    uint64_t pixels = 0;
    for (int64_t i = 0; i < levels; ++i) pixels += image.counts[i];
    return pixels <= static_cast<uint64_t>(kPLJudgedWholePixels);
  };
  if (unit_ == 1.0f && !narrow_ && small(source) && small(reference)) {
    PLBuildRankMapFromLevels(*source.ramp, source.counts, *reference.ramp, reference.counts,
                             threshold, &rankMap_);
    whole_ = true;
  }
  source_ = CrowdedOf(sourceCDFs_, true);
  if (!Judged()) return;
  if (!RoomForAMiss()) return;
  reference_ = CrowdedOf(referenceCDFs_);
  ReadSteps(reference_, *reference.ramp, *reference.ramp, reference.counts);
}

double PLCrowdedBins::ReferenceAt(int32_t k, double share, bool steps) const {
  const int64_t n1 = static_cast<int64_t>(bins_) + 1;
  const float* r = referenceCDFs_.data() + k * n1;
  const int64_t bin =
      std::min<int64_t>(std::lower_bound(r, r + n1, static_cast<float>(share)) - r, n1 - 1);
  const double before = bin > 0 ? r[bin - 1] : 0.0;
  const double in = r[bin] - before;
  const double part = in > 0.0 ? std::clamp((share - before) / in, 0.0, 1.0) : 0.5;
  const int32_t h = !steps || reference_.slot.empty() ? -1 : reference_.slot[k * n1 + bin];
  if (h >= 0) {
    // Within a crowded bin of the reference: the step holding the share, its values spread
    // evenly between the least and the greatest read there.
    const size_t first = static_cast<size_t>(h) * kSteps;
    uint64_t total = 0;
    for (int32_t step = 0; step < kSteps; ++step) total += reference_.counts[first + step];
    if (total > 0) {
      const double at = part * static_cast<double>(total);
      uint64_t below = 0;
      for (int32_t step = 0; step < kSteps; ++step) {
        const uint64_t n = reference_.counts[first + step];
        if (n == 0) continue;
        if (at <= static_cast<double>(below + n) || step == kSteps - 1) {
          const double lo = reference_.least[first + step], hi = reference_.most[first + step];
          const double within = std::clamp((at - static_cast<double>(below)) / double(n), 0.0, 1.0);
          return lo + (hi - lo) * within;
        }
        below += n;
      }
    }
  }
  const double width = (static_cast<double>(high_) - low_) / bins_;
  return static_cast<double>(low_) + (static_cast<double>(bin) + part) * width;
}

bool PLCrowdedBins::Misses(const PLImage& source, const PLImage& output,
                           const uint64_t* counts) const {
  if (narrow_) return true;
  if (!Judged() && !whole_) return false;
  if (source.pixelType != kPLPixelFloat || source.channels != 4 ||
      output.pixelType != kPLPixelFloat || output.channels != 4 || output.width != source.width ||
      output.height != source.height)
    PLThrow(kPLErrInvalid);
  if (whole_ && MissesWhole(source, output, counts)) return true;
  if (!Judged()) return false;
  Steps steps = source_;
  ReadSteps(steps, source, output, counts);
  const int64_t n1 = static_cast<int64_t>(bins_) + 1;
  // The reference's value at each step's middle rank.
  std::vector<double> wanted(steps.counts.size(), 0.0);
  double missed = 0.0;
  for (size_t h = 0; h < steps.bins.size(); ++h) {
    const auto [k, bin] = steps.bins[h];
    const float* r = referenceCDFs_.data() + k * n1;
    if (!(r[bins_] > 0.0f)) continue; // the channel maps onto itself
    const float* s = sourceCDFs_.data() + k * n1;
    const double before = bin > 0 ? s[bin - 1] : 0.0;
    const double share = s[bin] - before;
    const size_t first = h * kSteps;
    uint64_t total = 0;
    for (int32_t step = 0; step < kSteps; ++step) total += steps.counts[first + step];
    uint64_t below = 0;
    for (int32_t step = 0; step < kSteps && total > 0; ++step) {
      const uint64_t n = steps.counts[first + step];
      if (n == 0) continue;
      const double weight = share * static_cast<double>(n) / static_cast<double>(total);
      const double rank = before + share *
                                       (static_cast<double>(below) + 0.5 * static_cast<double>(n)) /
                                       static_cast<double>(total);
      wanted[first + step] = ReferenceAt(k, rank);
      if (Within(wanted[first + step]))
        missed += weight *
                  Miss(steps.least[first + step], steps.most[first + step], wanted[first + step]);
      below += n;
    }
  }
  if (missed > Bound() * ShareWithin() / 3.0) return true;
  return labTop_ > 0.0f && !counts && MissesInRGB(source, output, steps, wanted);
}

bool PLCrowdedBins::MissesInRGB(const PLImage& source, const PLImage& output, const Steps& steps,
                                const std::vector<double>& wanted) const {
  const float top = labTop_;
  auto out = [&](float v) {
    return labWayOut_ == 1.0f ? static_cast<double>(v) : PLGammaFloatValue(v, labWayOut_);
  };
  // Per row, summed in their order afterwards: the same bits at any thread count.
  std::vector<double> sums(static_cast<size_t>(source.height), 0.0);
  std::vector<uint64_t> within(static_cast<size_t>(source.height), 0);
  plpix::ForRowBands(source.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* s = FloatRow(source, y);
      const float* o = FloatRow(output, y);
      double sum = 0.0;
      uint64_t count = 0;
      for (int64_t x = 0; x < source.width; ++x, s += 4, o += 4) {
        if (!(threshold_ <= s[3])) continue;
        // The colour as the steps' middles give it and as their rank match wants it; a channel
        // of no judged bin misses nothing.
        float given[4] = {o[0], o[1], o[2], 1.0f}, want[4] = {o[0], o[1], o[2], 1.0f};
        bool judged = false;
        for (int32_t k = 0; k < 3; ++k) {
          const int64_t cell = CellOf(steps, k, s[k]);
          if (cell < 0) continue;
          given[k] = 0.5f * (steps.least[cell] + steps.most[cell]);
          want[k] = static_cast<float>(wanted[cell]);
          judged = true;
        }
        float g[4], w[4];
        pllab::LabToRGBPixel(want, w, 1.0f, 1.0, 1.0f);
        // Only colours whose rank match lies within the span are judged, as it is held to.
        if (!(w[0] >= -0.5f && w[0] <= top && w[1] >= -0.5f && w[1] <= top && w[2] >= -0.5f &&
              w[2] <= top))
          continue;
        count += 3;
        if (!judged) continue;
        pllab::LabToRGBPixel(given, g, 1.0f, 1.0, 1.0f);
        for (int32_t k = 0; k < 3; ++k) sum += std::fabs(out(g[k]) - out(w[k]));
      }
      sums[static_cast<size_t>(y)] = sum;
      within[static_cast<size_t>(y)] = count;
    }
  });
  double sum = 0.0;
  uint64_t count = 0;
  for (size_t y = 0; y < sums.size(); ++y) {
    sum += sums[y];
    count += within[y];
  }
  return count > 0 && sum > static_cast<double>(count) / 256.0;
}
