// OpenCL variants of the filtering operations: the Gaussian blur, resample-and-scale and the
// subsample pre-filter. The shared rules are in OCLLaunch.h.
#include <cmath>
#include <memory>

#include "image/OpenCL/OCLLaunch.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/SubsampleFilter.h"

// ---- Gaussian blur ----------------------------------------------------------------------------

namespace {

// The kernel pair of one blur and the sampler index both passes use: 0 with the lat-long kernels,
// 1 with the others.
struct BlurKernels {
  const char* horizontal;
  const char* vertical;
  int32_t sampler;
};

// The fixed-tap kernels of the two radii that have them.
bool FixedBlurKernels(float radius, int32_t edgeMode, BlurKernels* k) {
  const bool wrap = edgeMode == kPLEdgeLatLong;
  // The match is exact: 7.0 takes the seven kernels, while 6.99 returns false and leaves k
  // unwritten, so the caller must fill it.
  if (radius == 7.0f) {
    *k = wrap ? BlurKernels{"gaussianBlurH7CLImage360", "gaussianBlurV7CLImage360", 0}
              : BlurKernels{"gaussianBlurH7CLImage", "gaussianBlurV7CLImage", 1};
    return true;
  }
  if (radius == 5.0f) {
    *k = wrap ? BlurKernels{"gaussianBlurH5CLImage360", "gaussianBlurV5CLImage360", 0}
              : BlurKernels{"gaussianBlurH5CLImage", "gaussianBlurV5CLImage", 1};
    return true;
  }
  return false;
}

// The full kernel of a radius as a 2d + 1 wide, one row, two-channel float image of
// (offset, weight) pairs: w_k = 2^(-(k - d)^2 / (radius / 3)^2), normalised to sum 1.
std::unique_ptr<PLImage> BlurWeightsImage(float radius) {
  // Radius 5.5 gives d = 5 and 11 taps with offsets -5 to 5, the same reach as the CPU's half
  // kernel of 6 taps.
  const int32_t d = static_cast<int32_t>(radius);
  const int32_t taps = 2 * d + 1;
  std::unique_ptr<PLImage> weights(new PLImage(taps, 1, 2, kPLPixelFloat, 0));
  float* p = weights->Row<float>(0);
  const float t = radius / 3.0f;
  const float s2 = t * t;
  float sum = 0.0f;
  for (int32_t k = 0; k < taps; ++k) {
    const float offset = static_cast<float>(k - d);
    const float w = std::pow(2.0f, -((offset * offset) / s2));
    p[2 * k] = offset;
    p[2 * k + 1] = w;
    sum += w;
  }
  // The sum already covers both sides, so it divides directly, without the doubling
  // PLGaussianKernel needs for its half kernel.
  for (int32_t k = 0; k < taps; ++k) p[2 * k + 1] = p[2 * k + 1] / sum;
  return weights;
}

} // namespace

// Radii 5 and 7 run fixed-tap kernels; any other radius runs the general pair with a weights
// image, which serves bounded edges only, so other edge modes go to the CPU blur.
void PLBlurOCL(PLImage* image, float radius, int32_t direction, int32_t edgeMode) {
  if (!image || std::isnan(radius)) PLThrow(kPLErrInvalid);
  // Tested before the device is requested, so a radius this small, or a negative one, needs none.
  if (radius < 0.001f) return;
  ComputeDevice& device = OCLRequireDevice();
  BlurKernels kernels;
  std::unique_ptr<PLImage> weights;
  if (!FixedBlurKernels(radius, edgeMode, &kernels)) {
    if (edgeMode != kPLEdgeBounded) {
      PLBlurCPU(image, radius, direction, edgeMode);
      return;
    }
    // The same bound as the CPU kernel: beyond it the weights would not fit one kernel record.
    if (radius >= static_cast<float>(kKernel1DMaxTaps)) PLThrow(kPLErrInvalid);
    kernels = BlurKernels{"gaussianBlurHCLImage2", "gaussianBlurVCLImage2", 1};
    weights = BlurWeightsImage(radius);
  }
  if (OCLNoPixels(*image)) return;
  PLImage& im = *image;
  // The weights image is owned by this function's scope and so outlives both passes. It stays null
  // for the fixed-tap kernels.
  cl_mem weightsImage = weights ? OCLInputImage(*weights, false) : nullptr;
  const int32_t taps = weights ? static_cast<int32_t>(weights->width) : 0;
  // Runs one kernel over the whole image. lineLength is the extent along the filtered direction:
  // the width for a horizontal pass, the height for a vertical one.
  auto pass = [&](const char* kernel, cl_mem from, cl_mem to, int64_t lineLength) {
    OCLKernelArgs args;
    args.Sampler(device, kernels.sampler).Image(from).Image(to);
    // Only the general kernels take the weights and tap count, between the images and the line
    // length. Arguments are positional, so this order must match the kernels' parameters.
    if (weightsImage) args.Image(weightsImage).Int(taps);
    args.Int(lineLength).Run(device, kernel, im.width, im.height);
  };
  OCLReleasingOutputs({&im}, [&] {
    cl_mem current = OCLInputImage(im, true);
    cl_mem second = OCLOutputImage(im);
    if (direction == kBlurBoth) {
      // There and back: the current image holds the result.
      pass(kernels.horizontal, current, second, im.width);
      pass(kernels.vertical, second, current, im.height);
      return;
    }
    if (direction == kBlurHorizontal)
      pass(kernels.horizontal, current, second, im.width);
    else
      pass(kernels.vertical, current, second, im.height);
    // A single pass leaves its result in the second image, so the two are exchanged to make it the
    // current one. The two-pass branch returns earlier because its result is already there.
    im.SwapCLImages();
  });
}

// ---- resample and scale -----------------------------------------------------------------------

void PLReSampleAndScaleOCL(PLImage* dst, PLImage* src, int32_t mode) {
  // Source and destination must be distinct, since the kernel reads one while writing the other.
  if (!dst || !src || dst == src) PLThrow(kPLErrInvalid);
  if (dst->channels != src->channels) PLThrow(kPLErrInvalid);
  // Images stored in opposite row orders go to the CPU variant, before any device is requested.
  if ((dst->bottomUp != 0) != (src->bottomUp != 0)) {
    PLReSampleAndScaleCPU(dst, src, mode);
    return;
  }
  ComputeDevice& device = OCLRequireDevice();
  if (mode != kPLEdgeBounded && mode != kPLEdgeLatLong) return;
  // An empty destination is finished work even if the source is empty too; an empty source with
  // pixels to fill is an error, as there is nothing to read.
  if (OCLNoPixels(*dst)) return;
  if (OCLNoPixels(*src)) PLThrow(kPLErrInvalid);
  // OpenCL delivers 8-bit and 16-bit values normalised to 0..1.
  const float scale = (dst->maxValue * PLNominalMax(src->pixelType)) /
                      (src->maxValue * PLNominalMax(dst->pixelType));
  float sx, sy;
  if (mode == kPLEdgeBounded) {
    // Corner-aligned steps: source width 5 and destination width 9 give 4 / 8 = 0.5, so
    // destination column 8 lands on source column 4. A destination one pixel wide or high takes
    // step 0, which avoids dividing by zero.
    sx = dst->width > 1 ? (static_cast<float>(src->width) - 1) / static_cast<float>(dst->width - 1)
                        : 0.0f;
    sy = dst->height > 1
             ? (static_cast<float>(src->height) - 1) / static_cast<float>(dst->height - 1)
             : 0.0f;
  } else {
    // A full turn has no end column to align, so the step is the plain size ratio: 8 source
    // columns over 4 give 2.
    sx = static_cast<float>(src->width) / static_cast<float>(dst->width);
    sy = static_cast<float>(src->height) / static_cast<float>(dst->height);
  }
  cl_mem source = OCLInputImage(*src, false);
  cl_mem destination = OCLTargetImage(*dst);
  OCLKernelArgs args;
  if (mode == kPLEdgeBounded) {
    // With equal pixel types the nominal maxima in scale cancel, leaving dst->maxValue /
    // src->maxValue, which is 1 when those agree too.
    args.Sampler(device, 1).Image(source).Image(destination).Float(scale).Float(sx).Float(sy);
    args.Run(device, "reSampleAndScaleCLImage", dst->width, dst->height);
  } else {
    // Unlike the bounded kernel, this one is also given the image sizes and row orders. The
    // arguments must stay in the order the kernel declares them.
    args.Sampler(device, 0)
        .Image(source)
        .Int(src->width)
        .Int(src->height)
        .Int(src->bottomUp)
        .Image(destination)
        .Int(dst->height)
        .Int(dst->bottomUp)
        .Float(scale)
        .Float(sx)
        .Float(sy);
    args.Run(device, "reSampleAndScale360Image", dst->width, dst->height);
  }
}

// ---- subsample pre-filter ---------------------------------------------------------------------

namespace {

const char* SubSampleKernel(bool horizontal, int32_t code) {
  // A null result is the signal to use the CPU variant; kPLEdgeReplicate, for one, has no case
  // here.
  switch (code) {
  case kPLEdgeRuleFlip:
    return horizontal ? "subSampleFilterHCLImageEdgeFlip" : "subSampleFilterVCLImageEdgeFlip";
  case kPLEdgeBounded: return horizontal ? "subSampleFilterHCLImage" : "subSampleFilterVCLImage";
  case kPLEdgeRuleWrap:
    return horizontal ? "subSampleFilterHCLImageEdgeWrap" : "subSampleFilterVCLImageEdgeWrap";
  case kPLEdgeLatLong:
    return horizontal ? "subSampleFilterHCLImage360" : "subSampleFilterVCLImage360";
  default: return nullptr;
  }
}

// The last sample a kernel of the code may read along a line of n samples.
int64_t SubSampleLimit(int32_t code, int64_t n) {
  // For a line of 100 samples the kernel receives 100 with the bounded and wrap codes, and 99 with
  // the flip and lat-long codes.
  return code == kPLEdgeBounded || code == kPLEdgeRuleWrap ? n : n - 1;
}

} // namespace

void PLSubSampleFilterOCL(PLImage* image, int32_t horizontalCode, int32_t verticalCode) {
  if (!image) PLThrow(kPLErrInvalid);
  ComputeDevice& device = OCLRequireDevice();
  const char* horizontal = SubSampleKernel(true, horizontalCode);
  const char* vertical = SubSampleKernel(false, verticalCode);
  // Codes without a kernel take the CPU variant, which serves or refuses them.
  if (!horizontal || !vertical) {
    // One missing kernel sends both directions to the CPU, so the two passes are never split
    // between the variants.
    PLSubSampleFilterCPU(image, horizontalCode, verticalCode);
    return;
  }
  PLImage& im = *image;
  if (OCLNoPixels(im)) return;
  // Each pass fetches its input and output anew, because the swap at its end makes its result the
  // current image. The vertical pass thus reads what the horizontal one wrote, and after the
  // second swap the current image holds the final result.
  auto pass = [&](const char* kernel, int32_t code, int64_t limit) {
    cl_mem input = OCLInputImage(im, true);
    cl_mem output = OCLOutputImage(im);
    OCLKernelArgs()
        .Sampler(device, code == kPLEdgeBounded ? 1 : 0)
        .Image(input)
        .Image(output)
        .Int(limit)
        .Run(device, kernel, im.width, im.height);
    im.SwapCLImages();
  };
  OCLReleasingOutputs({&im}, [&] {
    // Each direction uses its own edge code and line extent, so rows and columns may follow
    // different edge rules.
    pass(horizontal, horizontalCode, SubSampleLimit(horizontalCode, im.width));
    pass(vertical, verticalCode, SubSampleLimit(verticalCode, im.height));
  });
}
