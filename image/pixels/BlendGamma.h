#pragma once
// Per-pixel blend of two images and gamma of one, both in place.
//
// Each image is addressed with its own orientation and row bytes, so the two images of a blend
// may differ in both. 8-bit and 16-bit values are 0..255 and 0..65535; floats have nominal
// maximum 1. Half-float images have no worker and are refused.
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

// PLGamma's float value for v at exponent p. A value beyond the measured magnitude stays as it
// is: a power would bring it within the magnitude the colour statistics measure (3e38 to 3.7e17
// at 1 / 2.2). A measured value stays measured: a power beyond that magnitude, or one that
// overflows, is held to it, so that the order of the values is kept and no later step meets a
// value it cannot carry (L*a*b* takes one beyond it as infinite). 0 stays 0, and a negative value
// whose power is not a number stays as it is.
inline float PLGammaFloatValue(float v, float p) {
  if (v == 0.0f || !(std::fabs(v) <= kPLLargestMeasuredValue)) return v;
  const float r = std::pow(v, p);
  if (r > kPLLargestMeasuredValue) return kPLLargestMeasuredValue;
  if (r < -kPLLargestMeasuredValue) return -kPLLargestMeasuredValue;
  return r == r ? r : v;
}

extern int32_t gOpenCLModeBlend;
extern int32_t gOpenCLModeGamma;
