// Grey conversion, band-pass step, coverage threshold and the optional gamma and edge
// enhancement of the flow's grey levels.
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "FlowDispatch.h"
#include "FlowImages.h"
#include "FlowOps.h"
#include "GreyLevelsAVX2.h"
#include "VectorAdjustAVX2.h"
#include "image/Convolution.h"
#include "image/GaussianBlur.h"
#include "image/PixelRows.h"
#include "image/SubsampleFilter.h"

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
  if constexpr (std::is_same_v<T, float>) return std::isfinite(v) ? v : 0.0f;
  else return static_cast<float>(v);
}
// The grey value itself, finite also where finite samples overflow on the way.
inline float FiniteGrey(float g) { return std::isfinite(g) ? g : 0.0f; }

template <class T, int C, bool Luma, bool AddAlpha>
void GreyRows(const PLImage* dst, const PLImage* src, int64_t first, int64_t last) {
  const int64_t w = src->width;
  constexpr bool kVectorRule = C == 4 && !Luma && !AddAlpha &&
                               (std::is_same_v<T, uint8_t> || std::is_same_v<T, float>);
  const bool vector = kVectorRule && gGreyLevelsAVX2 && flowavx2::Available();
  for (int64_t y = first; y <= last; ++y) {
    const T* s = reinterpret_cast<const T*>(src->RawPixelAddress(0, y));
    float* d = reinterpret_cast<float*>(dst->RawPixelAddress(0, y));
    int64_t x = 0;
    if constexpr (kVectorRule) {
      if (vector) {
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
}

template <class T, int C, bool Luma, bool AddAlpha> void GreyImage(PLImage* dst, PLImage* src) {
  ForRowBands(src->height, [&](int32_t first, int32_t last) {
    GreyRows<T, C, Luma, AddAlpha>(dst, src, first, last);
  });
}

template <class T> void GreyByChannels(PLImage* dst, PLImage* src, bool luma, bool addAlpha) {
  VisitFlag(luma, [&](auto lumaFlag) {
    VisitFlag(addAlpha, [&](auto alphaFlag) {
      constexpr bool kLuma = decltype(lumaFlag)::value, kAddAlpha = decltype(alphaFlag)::value;
      // Flags that cannot change a layout's rule (one channel is grey already, three have no
      // alpha) are left out of its instance, so each rule is compiled once.
      switch (src->channels) {
      case 1: GreyImage<T, 1, false, false>(dst, src); break;
      case 3: GreyImage<T, 3, kLuma, false>(dst, src); break;
      case 4: GreyImage<T, 4, kLuma, kAddAlpha>(dst, src); break;
      default: PLThrow(kPLErrInvalid);
      }
    });
  });
}

} // namespace

void PLImageCopy1FloatFromChansCPU(PLImage* dst, PLImage* src, bool lumaInput, bool addAlpha) {
  if (!src || !src->pixels) PLThrow(kPLErrInvalid);
  NeedFloat(dst, 1);
  RequireSameSize(dst, src);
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
  dst->MoveToCPU(false);
  src->MoveToCPU(true);
  if (dst->width == 0 || dst->height == 0) return;
  VisitPixelType(src->pixelType, [&](auto t) {
    GreyByChannels<decltype(t)>(dst, src, lumaInput, addAlpha);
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
