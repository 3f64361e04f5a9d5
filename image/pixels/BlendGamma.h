#pragma once
// Per-pixel blend of two images and gamma of one, both in place.
//
// Each image is addressed with its own orientation and row bytes, so the two images of a blend
// may differ in both. 8-bit and 16-bit values are 0..255 and 0..65535; floats have nominal
// maximum 1. Half-float images have no worker and are refused.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/pixels/MeasuredValues.h"

// a = b + (a - b) * factor for every channel of a (this image). In 4-channel images the blended
// alpha governs the colour: a pixel whose alpha is not positive becomes (0, 0, 0, 0); integer
// colour is clipped to [0, alpha]; an alpha above the maximum scales the colour down by it and
// is stored as the maximum. Returns 1 when the images were blended (factor 1: nothing to do), or
// PLErr 5 leaving a unchanged when a and b differ in size, channel count or pixel type, when the
// channel count is not 3 or 4, or when half-float images need arithmetic (factor not 0 or 1).
int32_t PLBlend(PLImage& a, PLImage& b, float factor);
// PLBlend of b into a with its answer as a code, as the colour transfers and the image API take
// it: 0 when the images were blended (or nothing was to do), the refusal code otherwise. A
// missing image: nothing, 0.
int32_t PLBlendImages(PLImage* a, PLImage* b, float factor);
// 1 when the images were accepted, 0 when refused (a unchanged).
int32_t PLBlendCPU(PLImage& a, PLImage& b, float factor);
// One row of the float RGBA blend: a = (a - b) x factor + b, with its alpha rules (a result alpha
// that is not above 0 clears the pixel; one above 1 divides the colour and is held to 1).
void PLBlendFloatRowRGBA(float* a, const float* b, int64_t width, float factor);
int32_t PLBlendOCL(PLImage& a, PLImage& b, float factor);
// What both variants answer before any arithmetic: 0 for images they refuse, 1 where the factor
// leaves nothing to blend (0 copies b into a; a failed copy is 0), -1 to go on and blend.
int32_t PLBlendShortcut(PLImage& a, PLImage& b, float factor);

// Raises channels 0 to 2 of every 4-channel pixel to the power 1/g relative to the image's
// maximum value (integers clamped and rounded; floats unclamped but for PLGammaFloatValue's
// hold of a measured value to the measured magnitude, and 0 and a value beyond
// kPLLargestMeasuredValue in magnitude stay); alpha is
// untouched. Throws PLErr 5 for an image of fewer
// than 4 channels or of half floats. Returns 0.
int32_t PLGamma(PLImage& image, float g);
int32_t PLGammaCPU(PLImage& image, float g);
void PLGammaOCL(PLImage& image, float g);

// The two values the colour effects' "Gamma Space" gives PLGamma: 2.2 takes colour out of linear
// light (to the power 1 / 2.2), 0.4545 brings it back. Saved projects were made with 0.4545, not
// 1 / 2.2, so the pair is not an exact inverse, and each road keeps them as they are.
inline constexpr float kPLGammaDelinearize = 2.2f;
inline constexpr float kPLGammaLinearize = 0.4545f;

// The exponent PLGamma raises to for g: 1 / g in double precision, rounded to float.
inline float PLGammaExponent(float g) { return static_cast<float>(1.0 / static_cast<double>(g)); }

// Where a power above 1 stops being a plain power: beyond this magnitude of the result, the rest
// of the measured values is laid, in order, between it and the measured magnitude.
inline constexpr double kPLGammaKnee = 1e17;

// PLGamma's float value for v at exponent p. A value beyond the measured magnitude stays as it
// is: a power would bring it within the magnitude the colour statistics measure (3e38 to 3.7e17
// at 1 / 2.2). A measured value stays measured and distinct: where a power above 1 would pass
// kPLGammaKnee, the logarithm of the magnitude goes on along the straight line that reaches the
// measured magnitude with it (no later step meets a value it cannot carry: L*a*b* takes one
// beyond it as infinite), and a power below 1 of a magnitude beyond the knee follows the inverse
// of that line, so that a gamma and the one with the inverse exponent give each value back
// (to the rounding of their exponents). 0 stays 0, and a negative value whose power is not a
// number stays as it is.
inline float PLGammaFloatValue(float v, float p) {
  if (v == 0.0f || !(std::fabs(v) <= kPLLargestMeasuredValue)) return v;
  const float r = std::pow(v, p);
  if (r != r) return v;
  if (!(p > 0.0f)) {
    if (r > kPLLargestMeasuredValue) return kPLLargestMeasuredValue;
    if (r < -kPLLargestMeasuredValue) return -kPLLargestMeasuredValue;
    return r;
  }
  const bool up = p > 1.0f;
  if (up ? std::fabs(r) <= kPLGammaKnee : std::fabs(v) <= kPLGammaKnee) return r;
  const double q = up ? static_cast<double>(p) : 1.0 / static_cast<double>(p);
  const double lm = std::log(static_cast<double>(kPLLargestMeasuredValue));
  const double lk = std::log(kPLGammaKnee);
  const double lx = lk / q; // the logarithm of the magnitude whose power is the knee
  const double slope = (lm - lk) / (lm - lx);
  const double a = std::log(std::fabs(static_cast<double>(v)));
  const double l = up ? lk + (a - lx) * slope : lx + (a - lk) / slope;
  const float m = std::min(static_cast<float>(std::exp(l)), kPLLargestMeasuredValue);
  return r < 0.0f ? -m : m;
}

extern int32_t gOpenCLModeBlend;
extern int32_t gOpenCLModeGamma;
