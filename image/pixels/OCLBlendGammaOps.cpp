// OpenCL variants of the blend and the gamma. The shared rules are in image/OpenCL/OCLLaunch.h.
#include "image/OpenCL/OCLLaunch.h"
#include "image/pixels/BlendGamma.h"

int32_t PLBlendOCL(PLImage& a, PLImage& b, float factor) {
  // A shortcut answer of 0 or more is final and needs no device; a negative one means the kernel
  // has to run.
  if (const int32_t answer = PLBlendShortcut(a, b, factor); answer >= 0) return answer;
  ComputeDevice& device = OCLRequireDevice();
  // Tested after the device, so an empty image still requires one; it then counts as a finished
  // blend.
  if (OCLNoPixels(a)) return 1;
  OCLRunIntoOutput(a, [&] {
    cl_mem imageB = OCLInputImage(b, false);
    cl_mem imageA = OCLInputImage(a, true);
    cl_mem output = OCLOutputImage(a);
    OCLKernelArgs()
        .Sampler(device, 0)
        .Image(imageB)
        .Image(imageA)
        .Image(output)
        .Float(factor)
        .Int(a.width)
        .Int(a.height)
        .Int(a.bottomUp)
        .Int(b.bottomUp)
        .Run(device, "processBlendCLImage", b.width, a.height);
  });
  return 1;
}

void PLGammaOCL(PLImage& image, float g) {
  OCLRunOverImage(image, "OCLPLGamma", [&](OCLKernelArgs& args) {
    // The flag is 0 for kPLPixelFloat alone; every other pixel type, kPLPixelHalf included, passes
    // 1.
    args.Float(g).Int(image.pixelType != kPLPixelFloat ? 1 : 0);
  });
}
