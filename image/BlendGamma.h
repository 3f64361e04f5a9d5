#pragma once
// Per-pixel blend of two images and gamma of one, both in place.
//
// Each image is addressed with its own orientation and row bytes, so the two images of a blend
// may differ in both. 8-bit and 16-bit values are 0..255 and 0..65535; floats have nominal
// maximum 1. Half-float images have no worker and are refused.
#include <cstdint>

#include "image/core/PLImage.h"

// a = b + (a - b) * factor for every channel of a (this image). In 4-channel images the blended
// alpha governs the colour: a pixel whose alpha is not positive becomes (0, 0, 0, 0); integer
// colour is clipped to [0, alpha]; an alpha above the maximum scales the colour down by it and
// is stored as the maximum. Returns 1 when the images were blended (factor 1: nothing to do), or
// PLErr 5 leaving a unchanged when a and b differ in size, channel count or pixel type, when the
// channel count is not 3 or 4, or when half-float images need arithmetic (factor not 0 or 1).
int32_t PLBlend(PLImage& a, PLImage& b, float factor);
// 1 when the images were accepted, 0 when refused (a unchanged).
int32_t PLBlendCPU(PLImage& a, PLImage& b, float factor);
// One row of the float RGBA blend: a = (a - b) x factor + b, with its alpha rules (a result alpha
// that is not above 0 clears the pixel; one above 1 divides the colour and is held to 1).
void PLBlendFloatRowRGBA(float* a, const float* b, int64_t width, float factor);
int32_t PLBlendOCL(PLImage& a, PLImage& b, float factor);

// Raises channels 0 to 2 of every 4-channel pixel to the power 1/g relative to the image's
// maximum value (integers clamped and rounded; floats unclamped, a result that is not finite
// leaves the value, and 0 and a value beyond kPLLargestMeasuredValue in magnitude stay); alpha is
// untouched. Throws PLErr 5 for an image of fewer
// than 4 channels or of half floats. Returns 0.
int32_t PLGamma(PLImage& image, float g);
int32_t PLGammaCPU(PLImage& image, float g);
void PLGammaOCL(PLImage& image, float g);

extern int32_t gOpenCLModeBlend;
extern int32_t gOpenCLModeGamma;
