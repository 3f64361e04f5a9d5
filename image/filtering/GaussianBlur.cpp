/*
 * Builds a normalised half kernel from a radius and runs it through the separable convolution, in
 * place or from one image into another. Error codes the convolution returns become exceptions
 * here. The dispatchers turn direction codes into passes codes and choose between the CPU path,
 * which first brings the image to the CPU, and the OpenCL one.
 */
#include "GaussianBlur.h"

#include <cmath>

#include "image/core/Dispatch.h"

int32_t gOpenCLModeBlur = 0;

void PLGaussianKernel(float radius, Kernel1D* kernel) {
  const int32_t n = static_cast<int32_t>(radius) + 1;
  kernel->count = n;
  const float t = radius / 3.0f;
  const float s2 = t * t;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    const float q = (fi * fi) / s2;
    const float w = std::pow(2.0f, -q);
    kernel->taps[i] = w;
    sum += w;
  }
  // The full kernel uses each side tap twice and the centre once. Radius 3 gives weights 1, 0.5,
  // 0.0625 and 0.00195, sum 1.56445, so d is 2.12891 and the centre becomes about 0.47.
  const float d = sum * 2.0f - kernel->taps[0];
  for (int32_t i = 0; i < n; ++i) kernel->taps[i] = kernel->taps[i] / d;
}

void PLGaussianBlur(PLImage* image, float radius, int32_t passes, int32_t edgeMode) {
  if (!image || std::isnan(radius)) PLThrow(kPLErrInvalid);
  // Negative radii also end here, before the kernel is sized from them.
  if (static_cast<double>(radius) < 0.001) return;
  if (radius >= static_cast<float>(kKernel1DMaxTaps)) PLThrow(kPLErrInvalid);
  Kernel1D kernel;
  PLGaussianKernel(radius, &kernel);
  if (int32_t e = PLSeparableConvolve(image, image, kernel, passes, edgeMode)) PLThrow(e);
}

void PLGaussianBlurInto(PLImage* source, PLImage* destination, float radius, int32_t passes,
                        int32_t edgeMode) {
  if (!source || !destination || std::isnan(radius)) PLThrow(kPLErrInvalid);
  // Where the convolution would leave its destination as it is, the copy is made first.
  const bool filters =
      (passes == kConvolveBoth || passes == kConvolveHorizontal || passes == kConvolveVertical) &&
      (source->pixelType == kPLPixel8 || source->pixelType == kPLPixel16 ||
       source->pixelType == kPLPixelFloat) &&
      source->channels >= 1 && source->channels <= 4;
  if (static_cast<double>(radius) < 0.001 || !filters) {
    // The blur call after the copy still checks the radius and edge mode, so errors match those of
    // blurring a copy.
    if (int32_t e = destination->CopyCPU(source)) PLThrow(e);
    PLGaussianBlur(destination, radius, passes, edgeMode);
    return;
  }
  if (radius >= static_cast<float>(kKernel1DMaxTaps)) PLThrow(kPLErrInvalid);
  Kernel1D kernel;
  PLGaussianKernel(radius, &kernel);
  if (int32_t e = PLSeparableConvolve(source, destination, kernel, passes, edgeMode)) PLThrow(e);
}

namespace {
int32_t PassesOfDirection(int32_t direction) {
  // The codes are not interchangeable: kBlurHorizontal is 2, which as a passes code would mean
  // vertical.
  switch (direction) {
  case kBlurHorizontal: return kConvolveHorizontal;
  case kBlurVertical: return kConvolveVertical;
  default: return kConvolveBoth;
  }
}
} // namespace

void PLBlurCPU(PLImage* image, float radius, int32_t direction, int32_t edgeMode) {
  if (!image) PLThrow(kPLErrInvalid);
  image->MoveToCPU(true);
  PLGaussianBlur(image, radius, PassesOfDirection(direction), edgeMode);
}

void PLBlurWithEdgeMode(PLImage* image, float radius, int32_t direction, int32_t edgeMode) {
  Dispatch(
      gOpenCLModeBlur, [&] { PLBlurCPU(image, radius, direction, edgeMode); },
      [&] { PLBlurOCL(image, radius, direction, edgeMode); });
}

void PLBlur(PLImage* image, float radius, int32_t direction) {
  PLBlurWithEdgeMode(image, radius, direction, kPLEdgeBounded);
}
