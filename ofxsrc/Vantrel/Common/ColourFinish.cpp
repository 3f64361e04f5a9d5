#include "ColourFinish.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <type_traits>

#include "ColourChoices.h"
#include "colour/ColourRows.h"
#include "image/ImageAPI.h"
#include "image/OpenCL/OCLLaunch.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ChannelImages.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/MeasuredValues.h"
#include "ofxsrc/Vantrel/Common/ColourCodes.h"

int32_t gOpenCLModeMaskWriteToLumOfRGB = 0;

using namespace plpix;
using namespace plcolour;

namespace {

// A 4-channel image of a type with a worker, and its source copy of the same layout.
void CheckImageAndCopy(PLImage* image, PLImage* sourceCopy) {
  if (!image || !sourceCopy || image->channels != 4 || !IntegerOrFloat(*image) ||
      PLImagesIncompatible(image, sourceCopy))
    PLThrow(kPLErrInvalid);
}

// The same, both brought to the CPU.
void NeedImageAndCopy(PLImage* image, PLImage* sourceCopy) {
  CheckImageAndCopy(image, sourceCopy);
  Prepare(*sourceCopy, true);
  Prepare(*image, true);
}

// ---- LimitColorChange ---------------------------------------------------------------------------

template <class T> inline T StoreLimited(double v) {
  if constexpr (std::is_same_v<T, float>)
    return static_cast<float>(v);
  else
    return ClampTruncDouble<T>(v + 0.5);
}

template <class T>
void LimitRows(const PLImage& image, const PLImage& copy, float strength, int32_t first,
               int32_t last) {
  const double d1 = static_cast<double>(image.maxValue * strength);
  const int64_t w = image.width;
  for (int32_t y = first; y <= last; ++y) {
    T* p = RowOf<T>(image, y);
    const T* o = RowOf<T>(copy, y);
    for (int64_t x = 0; x < w; ++x, p += 4, o += 4) {
      if (p[3] == T(0)) continue;
      const float o0 = static_cast<float>(o[0]), o1 = static_cast<float>(o[1]),
                  o2 = static_cast<float>(o[2]);
      const float s = o0 + o1 + o2;
      const float q =
          static_cast<float>(p[0]) + static_cast<float>(p[1]) + static_cast<float>(p[2]);
      const float hi = std::max(o0, std::max(o1, o2));
      const float lo = std::min(o0, std::min(o1, o2));
      // A source pixel without positive colour has no saturation to speak of.
      const float sat = hi > 0.0f ? (hi - lo) / hi : 0.0f;
      const double d2 = static_cast<double>(std::fabs(q - s)) * 0.33333;
      // In the pixel's own units: a third of the channel sum, like d2.
      const float d3 =
          static_cast<float>(static_cast<double>(sat * strength * std::fabs(s)) * 0.33333);
      double d = std::min(static_cast<double>(d3), std::min(d1, d2));
      if (!(d > 0.0)) d = 0.0;
      for (int c = 0; c < 3; ++c) {
        const float oc = static_cast<float>(o[c]);
        const double diff = static_cast<double>(static_cast<float>(p[c]) - oc);
        if (diff > d)
          p[c] = StoreLimited<T>(static_cast<double>(oc) + d);
        else if (-diff > d)
          p[c] = StoreLimited<T>(static_cast<double>(oc) - d);
      }
    }
  }
}

// ---- MaskWriteToLumOfRGB ------------------------------------------------------------------------

// The steps of one colour under its luminance k (j: the colour's own, m: white), in the
// precision R: single precision as the frames are, double where single precision leaves its range.
template <class R> void LumColour(const float oc[3], float k, float j, float m, R v[3]) {
  const R rk = k, rj = j, rm = m;
  if (j >= k) {
    // A float colour of a luminance near 0, or below it, taken further below 0: its scale
    // k / j would magnify it without bound (a near-black colour of channels -0.011, 0.001
    // and 0.022 came out at 39, -2.8 and -80); it moves by the luminance's difference
    // instead, which gives it the luminance as well.
    const bool shift = j != 0.0f && k < -std::fabs(j);
    for (int c = 0; c < 3; ++c) {
      const R o = oc[c];
      v[c] = shift ? o + (rk - rj) : j == 0.0f ? R(0) : o * rk / rj;
    }
  } else {
    // Raised towards white over the distance its luminance has left to it. A float colour
    // with a channel past white is no blend of white and a colour within it: its luminance
    // may lie a hair from white or past it while a channel lies far off, and the blend
    // magnified the luminance's difference without bound (a red of 1.33 and a blue of 0.49
    // of luminance 0.9998, matched to itself, came out at -0.49 and 3.31). It moves by the
    // luminance's difference instead, as a colour below 0 does.
    const R t = rm - rj;
    const bool pastWhite = oc[0] > m || oc[1] > m || oc[2] > m;
    for (int c = 0; c < 3; ++c) {
      const R o = oc[c];
      v[c] = pastWhite ? o + (rk - rj) : t == R(0) ? o : ((rm - rk) * o + rm * (rk - rj)) / t;
    }
  }
}

// ownLuminance: the luminance is that of the image itself (RecombineLuminance).
template <class T, class L>
void LumRows(const PLImage& image, const PLImage& luminance, const PLImage& copy, int32_t first,
             int32_t last, bool ownLuminance) {
  const float m = image.maxValue;
  const float ratio = m / luminance.maxValue;
  const int64_t w = image.width;
  for (int32_t y = first; y <= last; ++y) {
    T* p = RowOf<T>(image, y);
    const L* l = RowOf<L>(luminance, y);
    const T* o = RowOf<T>(copy, y);
    for (int64_t x = 0; x < w; ++x, p += 4, o += 4) {
      if constexpr (std::is_same_v<T, float>) {
        // A float colour that is the source copy's own has its luminance already: the steps
        // below read it back in single precision, and moved a colour whose channels nearly
        // cancel in it (a Source given back by an amount of 0, a red of 1.56e3 beside a green of
        // about -0.77e3, came out at 3.61e3).
        if (ownLuminance && p[0] == o[0] && p[1] == o[1] && p[2] == o[2]) continue;
      }
      float k = ratio * static_cast<float>(l[x]);
      if constexpr (!std::is_same_v<T, float>) k = std::min(k, m);
      const float oc[3] = {static_cast<float>(o[0]), static_cast<float>(o[1]),
                           static_cast<float>(o[2])};
      const float j =
          static_cast<float>(0.29 * static_cast<double>(oc[0]) + 0.59 * static_cast<double>(oc[1]) +
                             0.12 * static_cast<double>(oc[2]));
      float v[3];
      if (std::fabs(oc[0]) > kPLLargestMeasuredValue ||
          std::fabs(oc[1]) > kPLLargestMeasuredValue ||
          std::fabs(oc[2]) > kPLLargestMeasuredValue) {
        // A colour beyond the measured magnitude takes its luminance by the scale: a move by the
        // luminance's difference, which single precision rounds there by up to 1e17, flung its
        // small channels (a Source matched to itself by an amount of 0, a channel of 5e24 beside
        // one of 1.64, gave 2.9e17 for it). One of no luminance stays as it is.
        for (int c = 0; c < 3; ++c)
          v[c] = j == 0.0f ? oc[c] : PLHeldToFloat(static_cast<double>(oc[c]) * k / j);
      } else {
        LumColour(oc, k, j, m, v);
      }
      if constexpr (std::is_same_v<T, float>) {
        // A colour far beyond the measured magnitude overflows single precision on the way (a
        // channel of -9.6e26 raised came out at -inf): the same steps in double, the result
        // held to the largest float.
        if ((!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) &&
            std::isfinite(oc[0]) && std::isfinite(oc[1]) && std::isfinite(oc[2]) &&
            std::isfinite(k) && std::isfinite(j)) {
          double r[3];
          LumColour(oc, k, j, m, r);
          for (int c = 0; c < 3; ++c) v[c] = PLHeldToFloat(r[c]);
        }
      }
      for (int c = 0; c < 3; ++c) {
        if constexpr (std::is_same_v<T, float>)
          p[c] = v[c];
        else
          p[c] = ClampTrunc<T>(v[c]);
      }
    }
  }
}

// A one-channel luminance of the image's size beside an image and its source copy.
void CheckLuminanceWrite(PLImage* image, PLImage* luminance, PLImage* sourceCopy) {
  if (!luminance || luminance->channels != 1 || !IntegerOrFloat(*luminance) ||
      PLSizesDiffer(image, luminance))
    PLThrow(kPLErrInvalid);
  CheckImageAndCopy(image, sourceCopy);
}

} // namespace

void ApplyGammaSpace(int gammaSpace, bool undo, PLImage* image, PLImage* other) {
  if (!vantrel::EntersGammaSpace(gammaSpace)) return;
  const bool delinearize = (gammaSpace == vantrel::kGammaDelinearize) != undo;
  const float g = delinearize ? kPLGammaDelinearize : kPLGammaLinearize;
  for (PLImage* im : {image, other}) {
    if (im) vantrel::Check(PLGamma(*im, g));
  }
}

float vantrel::SpanTopInGammaSpace(int gammaSpace) {
  if (!vantrel::EntersGammaSpace(gammaSpace)) return 1.5f;
  const bool delinearize = gammaSpace == vantrel::kGammaDelinearize;
  const float in = PLGammaExponent(delinearize ? kPLGammaDelinearize : kPLGammaLinearize);
  const float back = PLGammaExponent(delinearize ? kPLGammaLinearize : kPLGammaDelinearize);
  float top = PLGammaFloatValue(1.5f, in);
  while (PLGammaFloatValue(top, back) > 1.5f) top = std::nextafter(top, 0.0f);
  return top;
}

float vantrel::WayOutOfGammaSpace(int gammaSpace) {
  if (!vantrel::EntersGammaSpace(gammaSpace)) return 1.0f;
  return PLGammaExponent(gammaSpace == vantrel::kGammaDelinearize ? kPLGammaLinearize
                                                                  : kPLGammaDelinearize);
}

void LimitColorChange(PLImage* image, PLImage* sourceCopy, float strength) {
  NeedImageAndCopy(image, sourceCopy);
  PLImage& img = *image;
  if (Empty(img)) return;
  VisitPixelType(img.pixelType, [&](auto type) {
    using T = decltype(type);
    ForRowBands(img.height, [&](int32_t first, int32_t last) {
      LimitRows<T>(img, *sourceCopy, strength, first, last);
    });
  });
}

void ApplyChangeLimit(PLImage* image, PLImage* sourceCopy, double limit,
                      vantrel::WorkingImagePool* pool) {
  if (!ChangeLimitApplies(limit)) return;
  if (!image) PLThrow(kPLErrInvalid);
  if (limit >= 1.0) {
    LimitColorChange(image, sourceCopy, static_cast<float>(2.0 - limit));
    return;
  }
  // Every pixel of the limited copy is written before it is read.
  vantrel::WorkingImage limited =
      pool ? vantrel::TakeWorkingImage(*pool, image->width, image->height, image->channels,
                                       image->pixelType)
           : vantrel::WorkingImage(std::make_unique<PLImage>(image->width, image->height,
                                                             image->channels, image->pixelType, 0));
  if (const int32_t code = limited->status) PLThrow(code);
  if (const int32_t code = QVCopy(limited.get(), image)) PLThrow(code);
  LimitColorChange(limited.get(), sourceCopy, 1.0f);
  if (const int32_t code = QVBlend(image, limited.get(), static_cast<float>(1.0 - limit)))
    PLThrow(code);
}

namespace {

void LumOfRGBCPU(PLImage* image, PLImage* luminance, PLImage* sourceCopy, bool ownLuminance) {
  CheckLuminanceWrite(image, luminance, sourceCopy);
  Prepare(*luminance, true);
  NeedImageAndCopy(image, sourceCopy);
  PLImage& img = *image;
  if (Empty(img)) return;
  VisitPixelType(img.pixelType, [&](auto imageType) {
    VisitPixelType(luminance->pixelType, [&](auto luminanceType) {
      ForRowBands(img.height, [&](int32_t first, int32_t last) {
        LumRows<decltype(imageType), decltype(luminanceType)>(img, *luminance, *sourceCopy, first,
                                                              last, ownLuminance);
      });
    });
  });
}

} // namespace

void MaskWriteToLumOfRGBCPU(PLImage* image, PLImage* luminance, PLImage* sourceCopy) {
  LumOfRGBCPU(image, luminance, sourceCopy, false);
}

void MaskWriteToLumOfRGBOCL(PLImage* image, PLImage* luminance, PLImage* sourceCopy) {
  PLImage& img = Need(image);
  PLImage& lum = Need(luminance);
  PLImage& copy = Need(sourceCopy);
  const float m = PLNominalMax(img.pixelType);
  const float lumFull = PLNominalMax(lum.pixelType);
  OCLRunOverImage(img, "OCL_MaskWriteToLumOfRGB", [&](OCLKernelArgs& args) {
    args.Image(OCLInputImage(lum, false))
        .Image(OCLInputImage(copy, false))
        .Int(img.width)
        .Int(img.height)
        .Float(m)
        .Float(lumFull)
        .Float(m / lumFull)
        .Int(img.channels)
        .Int(img.pixelType != kPLPixelFloat ? 1 : 0);
  });
}

void MaskWriteToLumOfRGB(PLImage* image, PLImage* luminance, PLImage* sourceCopy) {
  CheckLuminanceWrite(image, luminance, sourceCopy);
  Dispatch(
      gOpenCLModeMaskWriteToLumOfRGB, [&] { MaskWriteToLumOfRGBCPU(image, luminance, sourceCopy); },
      [&] { MaskWriteToLumOfRGBOCL(image, luminance, sourceCopy); });
}

int32_t RecombineLuminance(PLImage* image, PLImage* sourceCopy, vantrel::WorkingImagePool* pool) {
  try {
    if (!image) return kPLErrInvalid;
    // Every value of the luminance is written before it is read.
    vantrel::WorkingImage luminance =
        pool ? vantrel::TakeWorkingImage(*pool, image->width, image->height, 1, kPLPixelFloat)
             : vantrel::WorkingImage(
                   std::make_unique<PLImage>(image->width, image->height, 1, kPLPixelFloat, 0));
    if (luminance->status) return luminance->status;
    if (const int32_t code = MakeFloatFromChannel(luminance.get(), image, 1, luminance->maxValue))
      return code;
    CheckLuminanceWrite(image, luminance.get(), sourceCopy);
    Dispatch(
        gOpenCLModeMaskWriteToLumOfRGB,
        [&] { LumOfRGBCPU(image, luminance.get(), sourceCopy, true); },
        [&] { MaskWriteToLumOfRGBOCL(image, luminance.get(), sourceCopy); });
  } catch (PLErr code) {
    return code;
  } catch (const std::bad_alloc&) {
    return kPLErrMemory;
  }
  return 0;
}
