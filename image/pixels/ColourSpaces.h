#pragma once
// Whole-image conversions between RGB and L*a*b*, HSL and HSV, and the dominant-hue operations.
//
// Every image here has 4 interleaved channels, channel 3 alpha. Converted images are float:
//   L*a*b*: L* (0 black, about 100 white), a*, b*, alpha; not normalised, no transfer curve (the
//           RGB values are taken as they are), sRGB primaries and the D65 white.
//   HSL:    hue 0..1 (1 is red, as 0), lightness, saturation, alpha.
//   HSV:    hue 0..1 (1.001 marks a pixel without hue), saturation, value, alpha.
// The L*a*b* conversions scale by the images' maximum values (a source channel is read as
// v / source maximum, results are multiplied by the destination maximum, alpha by their ratio).
// A float colour value beyond kPLLargestMeasuredValue in magnitude converts to L*a*b* as the
// infinity of its sign, so that no statistic measures it there either.
// The destination may be the source itself. Images of different size, of a pixel type the
// conversion does not take, or of fewer than 4 channels are refused with PLErr 5, unchanged.
#include <cstdint>

#include "image/core/PLImage.h"

// Source 8-bit, 16-bit or float; destination float.
void PLConvertRGBToLab(PLImage& source, PLImage& destination);
// Both float. Out-of-gamut colours give values below 0 or above 1 (no clamping).
void PLConvertLabToRGB(PLImage& source, PLImage& destination);
// Both float.
void PLConvertRGBToHSL(PLImage& source, PLImage& destination);
void PLConvertHSLToRGB(PLImage& source, PLImage& destination);
void PLConvertRGBToHSV(PLImage& source, PLImage& destination);
void PLConvertHSVToRGB(PLImage& source, PLImage& destination);

// Hue in (0, 1], lightness and saturation of one pixel (all 0 first). False for a pixel without
// hue: lightness not above 0 (all stay 0), or grey (lightness set, hue and saturation 0).
bool RGBToHSL(float r, float g, float b, float& hue, float& lightness, float& saturation);

// The dominant hue in [0, 1] of a float RGBA image: a histogram of 513 hue bins over the pixels
// with alpha >= minAlpha, colours normalised by (v - low) / (high - low), each weighted by how
// far its saturation and lightness are from the extremes. The first highest bin wins; 0 when
// nothing weighs. Stored in peak and returned.
float PLHuePeak(PLImage& image, float minAlpha, float low, float high, float& peak);
// Rotates the hue of every pixel of output (float RGBA, in place) by the reference's dominant
// hue minus the source's. Pixels without hue and alpha are untouched.
void PLHueShift(PLImage& source, PLImage& reference, PLImage& output, float minAlpha, float low,
                float high);
