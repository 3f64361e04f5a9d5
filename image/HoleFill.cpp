// Hole filling by a pull-push pyramid, channel by channel.
#include "HoleFill.h"
#include "ImageLayout.h"

#include <type_traits>

#include "GaussianBlur.h"
#include "OpenCL/ComputeDevice.h"
#include "PixelRows.h"
#include "ResampleScale.h"
#include "SubsampleFilter.h"

int32_t gOpenCLModeSingleChanCopyChannelWithRound = 0;
int32_t gOpenCLModeSingleChanAdjust = 0;
int32_t gOpenCLModeSingleChanZeroWhereHoles = 0;

using namespace plpix;

namespace {

constexpr float kRelaxBlurRadius = 5.0f;

void NeedFloatChannel(const PLImage& image) {
  if (image.pixelType != kPLPixelFloat || image.channels != 1) PLThrow(kPLErrInvalid);
}

// ---- channel copy with rounding ----------------------------------------------------------------

struct ChannelArgs {
  const PLImage* dst;
  const PLImage* src;
  int32_t dc, sc;
};

// Changes the number type without rescaling to the new range: 8-bit 255 becomes 255.0f, not 1.0f.
// Going to a narrower type or out of float adds 0.5 before ClampTrunc, so 12.6f becomes 13.1 and
// is stored as 13, while 16-bit 300 becomes 300.5 and is stored in 8 bits as 255.
template <class D, class S> inline D RoundValue(S v) {
  if constexpr (std::is_same_v<D, S>)
    return v;
  else if constexpr (std::is_same_v<D, float>)
    return static_cast<float>(v);
  else if constexpr (sizeof(D) == 2 && sizeof(S) == 1)
    return static_cast<D>(v);
  else
    return ClampTrunc<D>(static_cast<float>(v) + 0.5f);
}

// Handles rows first to last, both included. The row pointers are moved on to the wanted channel
// once, and stepping by the channel count then stays on it.
template <class D, class S> void CopyChannelRows(const ChannelArgs& a, int32_t first, int32_t last) {
  const int64_t w = a.dst->width, ds = a.dst->channels, ss = a.src->channels;
  for (int32_t y = first; y <= last; ++y) {
    D* d = reinterpret_cast<D*>(a.dst->RawPixelAddress(0, y)) + a.dc;
    const S* s = reinterpret_cast<const S*>(a.src->RawPixelAddress(0, y)) + a.sc;
    if (ds == 1 && ss == 1) {
      for (int64_t x = 0; x < w; ++x) d[x] = RoundValue<D, S>(s[x]);
    } else {
      for (int64_t x = 0; x < w; ++x) d[x * ds] = RoundValue<D, S>(s[x * ss]);
    }
  }
}

template <class D> using ChannelRows = void (*)(const ChannelArgs&, int32_t, int32_t);

void CopyChannelWithRoundCPU(PLImage& dst, int32_t dc, PLImage& src, int32_t sc) {
  Prepare(src, true);
  // The destination's other channels survive; a one-channel destination is overwritten whole.
  Prepare(dst, dst.channels != 1);
  if (Empty(dst)) return;
  ChannelArgs a{&dst, &src, dc, sc};
  const auto rows = VisitPixelType(dst.pixelType, [&](auto d) {
    using D = decltype(d);
    return VisitPixelType(src.pixelType, [](auto s) { return &CopyChannelRows<D, decltype(s)>; });
  });
  ForRowBands(dst.height, [&](int32_t first, int32_t last) { rows(a, first, last); });
}

// ---- weights from the mask -------------------------------------------------------------------

template <class M> inline bool IsKnown(M v) {
  // Mask values below the threshold for their type mean a known pixel; values at or above it mark
  // a hole.
  if constexpr (sizeof(M) == 1)
    return static_cast<double>(v) < kHoleThreshold8;
  else if constexpr (sizeof(M) == 2)
    return static_cast<double>(v) < kHoleThreshold16;
  else
    return static_cast<double>(v) < kHoleThresholdFloat; // false for NaN
}

template <class M>
void ZeroWhereHolesRows(const PLImage& values, const PLImage& weights, const PLImage& mask,
                        int32_t first, int32_t last) {
  const int64_t w = values.width, step = mask.channels;
  for (int32_t y = first; y <= last; ++y) {
    float* v = reinterpret_cast<float*>(values.RawPixelAddress(0, y));
    float* wt = reinterpret_cast<float*>(weights.RawPixelAddress(0, y));
    const M* m = reinterpret_cast<const M*>(mask.RawPixelAddress(0, y));
    for (int64_t x = 0; x < w; ++x) {
      bool known = IsKnown<M>(m[x * step]);
      wt[x] = known ? 1.0f : 0.0f;
      // A choice rather than a multiplication by the weight, so a NaN or infinity stored inside a
      // hole becomes 0 instead of spreading through the later filters.
      v[x] = known ? v[x] : 0.0f;
    }
  }
}

void ZeroWhereHolesCPU(PLImage& values, PLImage& weights, PLImage& mask) {
  Prepare(mask, true);
  Prepare(values, true);
  Prepare(weights, false);
  if (Empty(values)) return;
  const auto rows =
      VisitPixelType(mask.pixelType, [](auto t) { return &ZeroWhereHolesRows<decltype(t)>; });
  ForRowBands(values.height,
              [&](int32_t first, int32_t last) { rows(values, weights, mask, first, last); });
}

// ---- normalisation -----------------------------------------------------------------------------

void AdjustCPU(PLImage& result, PLImage& values, PLImage& weights) {
  Prepare(values, true);
  Prepare(weights, true);
  // The old content has to be kept: pixels of weight 0 are not written below and go on holding the
  // estimate that relax put there.
  Prepare(result, true);
  if (Empty(result)) return;
  const int64_t w = result.width;
  ForRowBands(result.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* r = reinterpret_cast<float*>(result.RawPixelAddress(0, y));
      const float* v = reinterpret_cast<const float*>(values.RawPixelAddress(0, y));
      const float* wt = reinterpret_cast<const float*>(weights.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x) {
        float k = wt[x];
        // Dividing by the filtered weight undoes the pull of the zeros in the holes: if half of
        // the filter's weight fell on known pixels of value 80, v is 40, k is 0.5 and the result
        // is 80.
        if (k != 0.0f) r[x] = v[x] / k;
      }
    }
  });
}

// Deletes the images of one level array and frees it.
void FreeLevels(PLImage**& levels, int32_t count) {
  if (!levels) return;
  for (int32_t i = 0; i < count; ++i) delete levels[i];
  QVMemFree(levels);
  levels = nullptr;
}

// Entries start null so that FreeLevels can run on an array whose images were only partly made;
// deleting a null pointer does nothing.
PLImage** NewLevelArray(int32_t count) {
  PLImage** levels = static_cast<PLImage**>(QVMemAlloc(QVMemCheckedSize(count, sizeof(PLImage*))));
  for (int32_t i = 0; i < count; ++i) levels[i] = nullptr;
  return levels;
}

} // namespace

// ---- the single-channel passes -------------------------------------------------------------------

void PLSingleChanCopyChannelWithRound(PLImage* destination, int32_t destinationChannel,
                                      PLImage* source, int32_t sourceChannel) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(source);
  if (!PLSameSize(dst, src) || destinationChannel < 0 || destinationChannel >= dst.channels ||
      sourceChannel < 0 || sourceChannel >= src.channels || dst.pixelType == kPLPixelHalf ||
      src.pixelType == kPLPixelHalf)
    PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeSingleChanCopyChannelWithRound,
      [&] { CopyChannelWithRoundCPU(dst, destinationChannel, src, sourceChannel); },
      [&] { PLSingleChanCopyChannelWithRoundOCL(&dst, destinationChannel, &src, sourceChannel); });
}

void PLSingleChanZeroWhereHoles(PLImage* values, PLImage* weights, PLImage* mask) {
  PLImage& v = Need(values);
  PLImage& w = Need(weights);
  PLImage& m = Need(mask);
  NeedFloatChannel(v);
  NeedFloatChannel(w);
  if (!PLSameSize(v, w) || !PLSameSize(v, m) || m.pixelType == kPLPixelHalf) PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeSingleChanZeroWhereHoles, [&] { ZeroWhereHolesCPU(v, w, m); },
      [&] { PLSingleChanZeroWhereHolesOCL(&v, &w, &m); });
}

void PLSingleChanAdjust(PLImage* result, PLImage* values, PLImage* weights) {
  PLImage& r = Need(result);
  PLImage& v = Need(values);
  PLImage& w = Need(weights);
  NeedFloatChannel(r);
  NeedFloatChannel(v);
  NeedFloatChannel(w);
  if (!PLSameSize(r, v) || !PLSameSize(r, w)) PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeSingleChanAdjust, [&] { AdjustCPU(r, v, w); },
      [&] { PLSingleChanAdjustOCL(&r, &v, &w); });
}

// ---- the working pyramid -------------------------------------------------------------------------

int32_t PLSingleChannelFill::LevelCount(int64_t w, int64_t h) {
  // Counts the halvings down to 2 x 2, with 2 as the floor for either side: 8 x 5 goes to 4 x 2
  // and then 2 x 2, giving 3. The floor also raises a side of 1 to 2, without which the loop would
  // not end. A 2 x 2 image skips the loop and still gets 2 levels.
  int32_t count = 1;
  while (!(w == 2 && h == 2)) {
    w = w / 2 > 2 ? w / 2 : 2;
    h = h / 2 > 2 ? h / 2 : 2;
    ++count;
  }
  return count < 2 ? 2 : count;
}

PLSingleChannelFill::~PLSingleChannelFill() { Release(); }

// Frees with the current levelCount, so it has to run before that count is replaced. Clearing
// weightsReady makes the next buildChannel rebuild the coarser weights.
void PLSingleChannelFill::Release() {
  FreeLevels(resultLevels, levelCount);
  FreeLevels(valueLevels, levelCount);
  FreeLevels(weightLevels, levelCount);
  FreeLevels(weightScratchLevels, levelCount);
  weightsReady = 0;
}

void PLSingleChannelFill::init(int32_t throwOnFail, int32_t w, int32_t h) {
  Release();
  status = 0;
  blurPasses = 1;
  width = w;
  height = h;
  lastColumn = static_cast<float>(w - 1);
  lastRow = static_cast<float>(h - 1);
  try {
    if (w < 1 || h < 1) PLThrow(kPLErrInvalid);
    levelCount = LevelCount(w, h);
    topLevel = levelCount - 1;
    resultLevels = NewLevelArray(levelCount);
    valueLevels = NewLevelArray(levelCount);
    weightLevels = NewLevelArray(levelCount);
    weightScratchLevels = NewLevelArray(levelCount);
    int64_t lw = w, lh = h;
    for (int32_t k = 0; k < levelCount; ++k) {
      PLImage** arrays[4] = {resultLevels, valueLevels, weightLevels, weightScratchLevels};
      for (PLImage** levels : arrays) {
        // Stored in the array before its check, so that Release in the handler also deletes an
        // image that failed.
        levels[k] = new PLImage(0, lw, lh, 1, kPLPixelFloat, 0);
        levels[k]->ThrowIfFailed();
      }
      // Has to stay the same halving as in LevelCount, or the last level would not be the 2 x 2
      // one.
      lw = lw / 2 > 2 ? lw / 2 : 2;
      lh = lh / 2 > 2 ? lh / 2 : 2;
    }
  } catch (PLErr e) {
    Release();
    status = e;
    if (throwOnFail == 1) throw;
  }
}

// Fills the value and weight pyramids for one channel, from fine to coarse. The weights depend on
// the mask and edge mode but not on the channel, so the coarser ones are made once and reused;
// calls after one init must therefore share the mask and is360.
void PLSingleChannelFill::buildChannel(PLImage* image, int32_t channel, PLImage* mask,
                                       uint8_t is360) {
  const int32_t edge = is360 ? kPLEdgeLatLong : kPLEdgeBounded;
  PLSingleChanCopyChannelWithRound(valueLevels[0], 0, image, channel);
  PLSingleChanZeroWhereHoles(valueLevels[0], weightLevels[0], mask);
  for (int32_t k = 0; k < topLevel; ++k) {
    PLImage* value = valueLevels[k];
    // The result level serves as scratch, since the filter changes its image in place. The value
    // level has to stay unfiltered because relax divides it by the weight level of the same size.
    resultLevels[k]->RectCopy(0, 0, value, 0, 0, value->width, value->height);
    PLSubSampleFilter(resultLevels[k], edge);
    PLReSampleAndScale(valueLevels[k + 1], resultLevels[k], edge);
    if (weightsReady) continue;
    PLImage* weight = weightLevels[k];
    weightScratchLevels[k]->RectCopy(0, 0, weight, 0, 0, weight->width, weight->height);
    PLSubSampleFilter(weightScratchLevels[k], edge);
    PLReSampleAndScale(weightLevels[k + 1], weightScratchLevels[k], edge);
  }
  weightsReady = 1;
}

// Goes from coarse to fine: known averages are laid over the estimate from the coarser level, the
// mix is blurred, and the outcome is resampled into the next finer level as its estimate. It needs
// buildChannel for the same channel first, and overwrites the scratch that call left in the result
// levels.
void PLSingleChannelFill::relax(QVIdleAndProgressClass* parent, uint8_t is360) {
  const int32_t edge = is360 ? kPLEdgeLatLong : kPLEdgeBounded;
  QVIdleAndProgressClass progress(parent);
  double total = 0.0;
  for (int32_t k = topLevel; k >= 0; --k)
    total += static_cast<double>(blurPasses) * static_cast<double>(valueLevels[k]->width) *
             static_cast<double>(valueLevels[k]->height);
  // The top level receives no estimate from a coarser one, and the adjust pass skips pixels of
  // weight 0. Zeroing gives those a defined value, so a fully masked image is filled with 0.
  resultLevels[topLevel]->ZeroImage();
  blurPasses = 1;
  double done = 0.0;
  for (int32_t k = topLevel; k >= 0; --k) {
    PLSingleChanAdjust(resultLevels[k], valueLevels[k], weightLevels[k]);
    for (int32_t pass = 0; pass < blurPasses; ++pass) {
      PLBlurWithEdgeMode(resultLevels[k], kRelaxBlurRadius, kBlurBoth, edge);
      progress.Idle();
    }
    // At full size the weights are 1 or 0, so this second adjust puts the known pixels back as
    // they were before the blur and leaves the blurred fill in the holes.
    if (k == 0)
      PLSingleChanAdjust(resultLevels[0], valueLevels[0], weightLevels[0]);
    else
      PLReSampleAndScale(resultLevels[k - 1], resultLevels[k], edge);
    // Progress counts pixels: levels of 8 x 8, 4 x 4 and 2 x 2 total 84, so the fractions reported
    // are 4/84, 20/84 and 84/84.
    done += static_cast<double>(valueLevels[k]->width) * static_cast<double>(valueLevels[k]->height);
    progress.SetProgress(static_cast<float>(done / total));
  }
}

// ---- entry -------------------------------------------------------------------------------------

void PLFillHoles(PLImage* image, PLImage* mask, QVIdleAndProgressClass* progress, uint8_t is360) {
  PLImage& img = Need(image);
  PLImage& m = Need(mask);
  if (!PLSameSize(img, m)) return;
  if (img.pixelType == kPLPixelHalf || m.pixelType == kPLPixelHalf) PLThrow(kPLErrInvalid);
  if (Empty(img)) return;
  if (img.width > INT32_MAX || img.height > INT32_MAX) PLThrow(kPLErrInvalid);
  // One object serves all channels, which keeps the weights, and its destructor frees the pyramids
  // if a pass throws.
  PLSingleChannelFill fill;
  fill.init(1, static_cast<int32_t>(img.width), static_cast<int32_t>(img.height));
  for (int32_t c = 0; c < img.channels; ++c) {
    fill.buildChannel(&img, c, &m, is360);
    fill.relax(progress, is360);
    // Channels are written back one at a time; an exception midway leaves the earlier ones already
    // filled.
    PLSingleChanCopyChannelWithRound(&img, c, fill.resultLevels[0], 0);
    OCLFinishCurrentQueue();
  }
}
