// Grey conversion, band-pass step, coverage threshold and the optional gamma and edge
// enhancement of the flow's grey levels.
#include <cmath>
#include <cstdio>
#include <memory>
#include <type_traits>

#include "FlowDispatch.h"
#include "FlowImages.h"
#include "FlowOps.h"
#include "GreyLevelsAVX2.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/BinomialRows.h"
#include "image/filtering/Convolution.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/Samplers.h"
#include "image/filtering/SubsampleFilter.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelRows.h"

int32_t gOpenCLModeImageCopy1FloatFromChans = 0;
int32_t gOpenCLModeSubSampleFilterAndDecrement = 0;
int32_t gOpenCLModeImageClampCoverage = 0;
int32_t gOpenCLModeImageEnhanceGamma = 0;
int32_t gOpenCLModeImageEnhanceEdges = 0;

using flowimg::FloatView;
using flowimg::RequireSameSize;
using plpix::ForRowBands;
using plpix::NeedFloat;

namespace {

// Sample value of pixel type T on the 0..255 grey scale.
template <class T> inline float GreyScale(float v);
template <> inline float GreyScale<uint8_t>(float v) { return v; }
template <> inline float GreyScale<uint16_t>(float v) { return v / 257.0f; }
template <> inline float GreyScale<float>(float v) { return v * 255.0f; }

// A channel value as the grey rule reads it. A NaN or infinite float value counts as 0: the
// solver's updates and blurs would carry it from its pixel to every vector of the field.
template <class T> inline float Sample(T v) {
  if constexpr (std::is_same_v<T, float>)
    return std::isfinite(v) ? v : 0.0f;
  else
    return static_cast<float>(v);
}
// The grey value itself, finite also where finite samples overflow on the way.
inline float FiniteGrey(float g) { return std::isfinite(g) ? g : 0.0f; }

// One row of w pixels of src (of pixel type T, C channels) into w grey values.
template <class T, int C, bool Luma, bool AddAlpha>
void GreyRow(const uint8_t* src, float* d, int64_t w) {
  constexpr bool kVectorRule =
      C == 4 && !Luma && !AddAlpha && (std::is_same_v<T, uint8_t> || std::is_same_v<T, float>);
  const T* s = reinterpret_cast<const T*>(src);
  int64_t x = 0;
  if constexpr (kVectorRule) {
    if (flowavx2::GreyColumnsRun()) {
      x = flowavx2::GreyColumns(d, s, w);
      s += C * x;
    }
  }
  for (; x < w; ++x, s += C) {
    float g;
    if constexpr (C == 1) {
      g = GreyScale<T>(Sample(s[0]));
    } else if constexpr (Luma) {
      // Video-range luma: channel 1 of four (channel 0 is alpha there), channel 0 of three.
      constexpr int kLuma = C == 4 ? 1 : 0;
      g = (GreyScale<T>(Sample(s[kLuma])) - 16.0f) * (255.0f / 219.0f);
    } else {
      g = GreyScale<T>(0.3f * Sample(s[0]) + 0.59f * Sample(s[1]) + 0.11f * Sample(s[2]));
    }
    if constexpr (AddAlpha && C == 4) {
      constexpr int kAlpha = Luma ? 0 : 3;
      g = g + 0.3f * GreyScale<T>(Sample(s[kAlpha]));
    }
    if constexpr (std::is_same_v<T, float>) g = FiniteGrey(g);
    d[x] = g;
  }
}

using GreyRowFn = void (*)(const uint8_t* src, float* d, int64_t w);

template <class T> GreyRowFn GreyRowByChannels(int32_t channels, bool luma, bool addAlpha) {
  GreyRowFn fn = nullptr;
  VisitFlag(luma, [&](auto lumaFlag) {
    VisitFlag(addAlpha, [&](auto alphaFlag) {
      constexpr bool kLuma = decltype(lumaFlag)::value, kAddAlpha = decltype(alphaFlag)::value;
      // Flags that cannot change a layout's rule (one channel is grey already, three have no
      // alpha) are left out of its instance, so each rule is compiled once.
      switch (channels) {
      case 1: fn = &GreyRow<T, 1, false, false>; break;
      case 3: fn = &GreyRow<T, 3, kLuma, false>; break;
      case 4: fn = &GreyRow<T, 4, kLuma, kAddAlpha>; break;
      default: PLThrow(kPLErrInvalid);
      }
    });
  });
  return fn;
}

// The grey rule of a source PLImageCopy1FloatFromChansCPU accepts; its refusals, with their
// messages, for any other.
GreyRowFn GreyRowOf(const PLImage* src, bool luma, bool addAlpha) {
  if (!src || !src->pixels) PLThrow(kPLErrInvalid);
  if (src->pixelType == kPLPixelFloat && src->maxValue != 1.0f) {
    std::fputs(kFlowFloatRangeMessage, stderr);
    PLThrow(kPLErrInvalid);
  }
  // Two channels and half floats have no grey rule: refusing them keeps the grey level from
  // being used unwritten.
  if (src->channels == 2 || src->channels < 1 || src->channels > 4 ||
      src->pixelType == kPLPixelHalf || src->pixelType < 0 || src->pixelType > kPLPixelHalf) {
    std::fputs(kFlowIncompatibleMessage, stderr);
    PLThrow(kPLErrInvalid);
  }
  return VisitPixelType(src->pixelType, [&](auto t) {
    return GreyRowByChannels<decltype(t)>(src->channels, luma, addAlpha);
  });
}

// ---- the first halving in one pass -------------------------------------------------------------

using plconv::ResampleColumn;

// One destination row of the corner-aligned bilinear resample (PLReSampleAndScale, one float
// channel) from the filtered source rows top and bottom.
void ResampleRow(float* out, int64_t w, int64_t srcW, const float* top, const float* bottom,
                 const ResampleColumn* columns, float fy, float k, bool scaled) {
  const int64_t right = srcW > 1 ? 1 : 0;
  for (int64_t j = 0; j < w; ++j) {
    const int64_t at = columns[j].base;
    const float fx = columns[j].f;
    const float a = top[at], b = top[at + right], d = bottom[at], e = bottom[at + right];
    const float upper = a + (b - a) * fx;
    const float lower = d + (e - d) * fx;
    float v = upper + (lower - upper) * fy;
    if (scaled) v = v * k;
    out[j] = v;
  }
}

// The binomial filter (bounded edges) of a one-channel float picture of W x H streamed by rows,
// with the line workers of the separable convolution, so that each filtered row has the bits the
// filter of the whole picture gives it. Items first .. last of the pool's split go to
// work(first, last, filtered) on a worker, filtered(y) giving the filtered row y (the last two
// stay valid); source(r, buffer) gives the unfiltered row r, in buffer (W floats) or elsewhere.
// The row filter fills a ring of the five rows the column filter reads.
template <class Source, class Work>
void StreamBinomial(int64_t W, int64_t H, int32_t items, const Source& source, const Work& work) {
  if (W > INT32_MAX / 4) PLThrow(kPLErrMemory);
  const plconv::BinomialStream stream(W, H, 1, kPLPixelFloat, sizeof(float));
  const uint64_t workerBytes = stream.WorkerBytes();
  const int32_t threads = ThreadCountForRows(items);
  QVMemBlock block(QVMemCheckedSize(static_cast<uint64_t>(threads), workerBytes));
  uint8_t* const blockBase = block.as<uint8_t>();

  ParallelForRows(threads, items, [&](int32_t t, bool, int32_t first, int32_t last) {
    plconv::BinomialRing ring(stream, blockBase + static_cast<int64_t>(t) *
                                                      static_cast<int64_t>(workerBytes));
    auto filtered = [&](int64_t y) {
      return reinterpret_cast<const float*>(ring.Filtered(y, source));
    };
    work(first, last, filtered);
  });
}

// The corner-aligned resample (PLReSampleAndScale, kPLEdgeBounded) of a one-channel float
// picture of W x H and the nominal float maximum into next: where each column and row reads.
struct HalvingPlan : plconv::HalvingReads {
  HalvingPlan(int64_t W, int64_t H, const PLImage& next)
      : HalvingReads(W, H, next.width, next.height) {
    const float sourceMax = PLNominalMax(kPLPixelFloat);
    scaled = next.maxValue != sourceMax;
    k = scaled ? next.maxValue / sourceMax : 0.0f;
  }
  template <class Filtered> void Row(PLImage& next, int64_t i, const Filtered& filtered) const {
    float fy;
    const int64_t by = RowOf(i, &fy);
    const float* top = filtered(by);
    const float* bottom = H > 1 ? filtered(by + 1) : top;
    ResampleRow(reinterpret_cast<float*>(next.PixelAddress(0, i)), w, W, top, bottom, columns, fy,
                k, scaled);
  }
  float k = 0.0f;
  bool scaled = false;
};

} // namespace

void PLGreyFilterAndHalveCPU(PLImage* level, PLImage* image, bool lumaInput, bool addAlpha) {
  const GreyRowFn grey = GreyRowOf(image, lumaInput, addAlpha);
  NeedFloat(level, 1);
  const int64_t W = image->width, H = image->height;
  if (level->width != W / 2 || level->height != H / 2) PLThrow(kPLErrInvalid);
  level->MoveToCPU(false);
  image->MoveToCPU(true);
  if (level->width < 1 || level->height < 1) return;
  const HalvingPlan plan(W, H, *level);
  StreamBinomial(
      W, H, plpix::RowCount(level->height),
      [&](int64_t r, float* buffer) {
        grey(image->RawPixelAddress(0, r), buffer, W);
        return static_cast<const float*>(buffer);
      },
      [&](int32_t first, int32_t last, const auto& filtered) {
        for (int64_t i = first; i <= last; ++i) plan.Row(*level, i, filtered);
      });
}

void PLBandPassAndHalveCPU(PLImage* detail, PLImage* level, PLImage* next) {
  NeedFloat(detail, 1);
  NeedFloat(level, 1);
  RequireSameSize(detail, level);
  if (detail == level || PLImagesShareMemory(detail, level) || level->bottomUp != 0)
    PLThrow(kPLErrInvalid);
  const int64_t W = level->width, H = level->height;
  if (next) {
    NeedFloat(next, 1);
    if (next->width < 1 || next->height < 1 || PLImagesShareMemory(next, level) ||
        PLImagesShareMemory(next, detail))
      PLThrow(kPLErrInvalid);
    next->MoveToCPU(false);
  }
  detail->MoveToCPU(false);
  level->MoveToCPU(true);
  if (W < 1 || H < 1) return;
  std::unique_ptr<HalvingPlan> plan(next ? new HalvingPlan(W, H, *next) : nullptr);
  StreamBinomial(
      W, H, plpix::RowCount(H),
      [&](int64_t r, float*) {
        return static_cast<const float*>(reinterpret_cast<float*>(level->RawPixelAddress(0, r)));
      },
      [&](int32_t first, int32_t last, const auto& filtered) {
        // The rows of next whose upper source row lies in first .. last (the rows of a picture
        // one row high all read row 0).
        int64_t i = 0;
        if (plan) {
          int64_t lo = 0, hi = plan->h;
          while (lo < hi) { // the first row whose upper source row is at least first
            const int64_t mid = lo + (hi - lo) / 2;
            float fy;
            if (plan->RowOf(mid, &fy) < first)
              lo = mid + 1;
            else
              hi = mid;
          }
          i = lo;
        }
        for (int64_t y = first; y <= last; ++y) {
          const float* low = filtered(y);
          const float* in = reinterpret_cast<const float*>(level->RawPixelAddress(0, y));
          float* out = reinterpret_cast<float*>(detail->RawPixelAddress(0, y));
          for (int64_t x = 0; x < W; ++x) out[x] = in[x] - low[x];
          if (!plan) continue;
          for (float fy; i < plan->h && plan->RowOf(i, &fy) == y; ++i)
            plan->Row(*next, i, filtered);
        }
      });
}

void PLImageCopy1FloatFromChansCPU(PLImage* dst, PLImage* src, bool lumaInput, bool addAlpha) {
  if (!src || !src->pixels) PLThrow(kPLErrInvalid);
  NeedFloat(dst, 1);
  RequireSameSize(dst, src);
  const GreyRowFn grey = GreyRowOf(src, lumaInput, addAlpha);
  dst->MoveToCPU(false);
  src->MoveToCPU(true);
  if (dst->width == 0 || dst->height == 0) return;
  ForRowBands(src->height, [&](int32_t first, int32_t last) {
    for (int64_t y = first; y <= last; ++y)
      grey(src->RawPixelAddress(0, y), reinterpret_cast<float*>(dst->RawPixelAddress(0, y)),
           src->width);
  });
}

void PLImageCopy1FloatFromChans(PLImage* dst, PLImage* src, bool lumaInput, bool addAlpha) {
  const bool openCLForm = dst && src && dst->pixelType == kPLPixelFloat && dst->channels == 1 &&
                          (src->channels == 4 || src->channels == 3 || src->channels == 1) &&
                          dst->width == src->width && dst->height == src->height &&
                          dst->bottomUp == src->bottomUp && !lumaInput;
  DispatchShort(
      FlowModeG(gOpenCLModeImageCopy1FloatFromChans, openCLForm),
      [&] { PLImageCopy1FloatFromChansCPU(dst, src, lumaInput, addAlpha); },
      [&] { PLImageCopy1FloatFromChansOCL(dst, src, lumaInput, addAlpha); });
}

void PLImageClampCoverageCPU(PLImage* image) {
  NeedFloat(image, 1);
  image->MoveToCPU(true);
  FloatView v(image);
  for (int64_t y = 0; y < v.height; ++y) {
    float* r = v.row(y);
    for (int64_t x = 0; x < v.width; ++x) r[x] = r[x] < 0.95f ? 0.0f : 1.0f;
  }
}

void PLImageClampCoverage(PLImage* image) {
  Dispatch(
      FlowModeM(gOpenCLModeImageClampCoverage), [&] { PLImageClampCoverageCPU(image); },
      [&] { PLImageClampCoverageOCL(image); });
}

void PLSubSampleFilterAndDecrementCPU(PLImage* scratch, PLImage* level, int32_t edgeMode) {
  NeedFloat(scratch, 1);
  NeedFloat(level, 1);
  RequireSameSize(scratch, level);
  if (scratch == level) PLThrow(kPLErrInvalid);
  scratch->MoveToCPU(false);
  level->MoveToCPU(true);
  // Filtered straight from the level into the scratch: the same taps over the same values as
  // filtering a copy in place, without the copy's pass over both images.
  flowimg::ThrowIfCode(
      PLSeparableConvolve(level, scratch, BinomialKernel5(), kConvolveBoth, edgeMode));
  flowimg::ThrowIfCode(level->Subtract(scratch));
}

void PLSubSampleFilterAndDecrement(PLImage* scratch, PLImage* level, int32_t edgeMode) {
  DispatchShort(
      FlowModeG(gOpenCLModeSubSampleFilterAndDecrement),
      [&] { PLSubSampleFilterAndDecrementCPU(scratch, level, edgeMode); },
      [&] { PLSubSampleFilterAndDecrementOCL(scratch, level, edgeMode); });
}

void PLImageEnhanceGammaCPU(PLImage* image, float gamma) {
  NeedFloat(image, 1);
  image->MoveToCPU(true);
  const float e = 1.0f / gamma;
  ForRowBands(image->height, [&](int32_t first, int32_t last) {
    FloatView v(image);
    for (int64_t y = first; y <= last; ++y) {
      float* r = v.row(y);
      for (int64_t x = 0; x < v.width; ++x) {
        float s = r[x] > 0.0f ? r[x] : 0.0f;
        r[x] = 255.0f * std::pow(s / 255.0f, e);
      }
    }
  });
}

void PLImageEnhanceGamma(PLImage* image, float gamma) {
  DispatchShort(
      FlowModeG(gOpenCLModeImageEnhanceGamma), [&] { PLImageEnhanceGammaCPU(image, gamma); },
      [&] { PLImageEnhanceGammaOCL(image, gamma); });
}

void PLImageEnhanceEdgesCPU(PLImage* image, PLImage* work, PLImage* edgeMask, int32_t edgeMode) {
  NeedFloat(image, 1);
  NeedFloat(work, 2);
  RequireSameSize(image, work);
  image->MoveToCPU(true);
  work->MoveToCPU(false);
  PLGaussianBlur(image, 2.0f, kConvolveBoth, edgeMode);
  PLImageCalcGradCPU(work, image, edgeMode);
  if (edgeMask) PLImageUserCAdjustCPU(work, edgeMask);
  ForRowBands(image->height, [&](int32_t first, int32_t last) {
    FloatView v(image), g(work);
    for (int64_t y = first; y <= last; ++y) {
      float* r = v.row(y);
      const float* gr = g.row(y);
      for (int64_t x = 0; x < v.width; ++x) {
        const float gx = gr[2 * x], gy = gr[2 * x + 1];
        float m = std::sqrt(gx * gx + gy * gy) / 20.0f;
        if (m > 1.0f) m = 1.0f;
        r[x] = (255.0f * m + r[x]) / 2.0f;
      }
    }
  });
}

void PLImageEnhanceEdges(PLImage* image, PLImage* work, PLImage* edgeMask, int32_t edgeMode) {
  const bool openCLForm = !edgeMask && image && work && image->bottomUp == work->bottomUp;
  DispatchShort(
      FlowModeG(gOpenCLModeImageEnhanceEdges, openCLForm),
      [&] { PLImageEnhanceEdgesCPU(image, work, edgeMask, edgeMode); },
      [&] { PLImageEnhanceEdgesOCL(image, work, edgeMode); });
}
