#pragma once
// Gaussian blur of a PLImage in place, and the blur dispatchers.
//
// The half kernel of a radius r (pixels) has trunc(r) + 1 taps, w_i = 2^(-(i^2) / (r/3)^2),
// normalised so that the full symmetric kernel sums to 1: the weights halve at r/3 from the
// centre and fall to 2^-9 of the centre at r. Radii below 0.001 do nothing; a radius below 1
// is a single tap of weight 1.
//
// Passes codes (PLGaussianBlur): kConvolveBoth, kConvolveHorizontal, kConvolveVertical.
// Direction codes (dispatchers): kBlurHorizontal, kBlurVertical, anything else both.
// Edge modes: EdgeModes.h.
//
// Failures are thrown as PLErr: 5 for a missing image, a NaN radius or one of 4096 or more (more
// taps than a Kernel1D holds); 7 for an unsupported edge mode; 1 when memory runs out.
#include <cstdint>

#include "Convolution.h"
#include "image/core/PLImage.h"

inline constexpr int32_t kBlurBoth = 0;
inline constexpr int32_t kBlurHorizontal = 2;
inline constexpr int32_t kBlurVertical = 3;

// Mode of the blur's OpenCL variant, shared by PLBlur and PLBlurWithEdgeMode (0 at load).
extern int32_t gOpenCLModeBlur;

// Fills kernel with the half kernel of radius (count trunc(radius) + 1). The radius must be
// finite, at least 0.001 and below 4096.
void PLGaussianKernel(float radius, Kernel1D* kernel);

// Blurs image in place; its CPU memory must be current.
void PLGaussianBlur(PLImage* image, float radius, int32_t passes, int32_t edgeMode);

// PLGaussianBlur of a copy of source made in destination (of source's size, channels and pixel
// type), with the bits of copying and then blurring the copy, in one pass where the blur runs.
void PLGaussianBlurInto(PLImage* source, PLImage* destination, float radius, int32_t passes,
                        int32_t edgeMode);

// Moves image to the CPU, maps the direction code and blurs.
void PLBlurCPU(PLImage* image, float radius, int32_t direction, int32_t edgeMode);

// Dispatchers (kPLEdgeBounded, and the caller's edge mode): the CPU variant unless a compute
// device is bound, in which case the blur's mode picks the CPU (0) or OpenCL (2) variant, or no
// work.
void PLBlur(PLImage* image, float radius, int32_t direction);
void PLBlurWithEdgeMode(PLImage* image, float radius, int32_t direction, int32_t edgeMode);

// OpenCL variant (GPU back end).
void PLBlurOCL(PLImage* image, float radius, int32_t direction, int32_t edgeMode);
