// Local colour transfer of the stereo match.
#include "LocalColorTransfer.h"

#include "MatchImages.h"
#include "image/OpenCL/OCLLaunch.h"
#include "image/Resize.h"
#include "image/core/Dispatch.h"

int32_t gOpenCLModeLocalColorTransfer = 0;

namespace {

bool FloatRGBA(const PLImage* image) {
  return image && image->pixelType == kPLPixelFloat && image->channels == 4 && image->pixels;
}

bool SameSize(const PLImage& a, const PLImage& b) {
  return a.width == b.width && a.height == b.height;
}

void CheckImages(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget, PLImage* fullResult) {
  if (!FloatRGBA(aligned) || !FloatRGBA(levelTarget) || !FloatRGBA(fullTarget) ||
      !FloatRGBA(fullResult)) {
    PLThrow(kPLErrInvalid);
  }
  if (!SameSize(*aligned, *levelTarget) || !SameSize(*fullTarget, *fullResult)) {
    PLThrow(kPLErrInvalid);
  }
}

// The resize of the difference, whose filter kind 7 is kind 8.
int32_t ResizeDifference(PLImage* aligned, PLImage* fullResult, int32_t filterKind) {
  return PLResize(*aligned, *fullResult, filterKind == 7 ? 8 : filterKind, 1.0f);
}

} // namespace

int32_t LocalColorTransfer(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget,
                           PLImage* fullResult, int32_t filterKind) {
  return DispatchOr<int32_t>(
      gOpenCLModeLocalColorTransfer, 0,
      [&] {
        return LocalColorTransferCPU(aligned, levelTarget, fullTarget, fullResult, filterKind);
      },
      [&] {
        return LocalColorTransferOCL(aligned, levelTarget, fullTarget, fullResult, filterKind);
      });
}

int32_t LocalColorTransferCPU(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget,
                              PLImage* fullResult, int32_t filterKind) {
  CheckImages(aligned, levelTarget, fullTarget, fullResult);
  aligned->MoveToCPU(true);
  levelTarget->MoveToCPU(true);
  fullTarget->MoveToCPU(true);
  fullResult->MoveToCPU(true);

  stereo::ForFloatPixelPairs(*aligned, *levelTarget, [](float* a, const float* t) {
    if (static_cast<double>(a[3]) < kLocalTransferMinAlpha) {
      a[0] = a[1] = a[2] = 0.0f;
    } else {
      a[0] -= t[0];
      a[1] -= t[1];
      a[2] -= t[2];
    }
  });

  const int32_t resized = ResizeDifference(aligned, fullResult, filterKind);
  if (resized != 0) return resized;

  stereo::ForFloatPixelPairs(*fullResult, *fullTarget, [](float* r, const float* t) {
    r[0] += t[0];
    r[1] += t[1];
    r[2] += t[2];
  });
  return 0;
}

int32_t LocalColorTransferOCL(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget,
                              PLImage* fullResult, int32_t filterKind) {
  ComputeDevice& device = OCLRequireDevice();
  CheckImages(aligned, levelTarget, fullTarget, fullResult);
  // Each image is rewritten from a copy of itself in its second OpenCL image, given up after.
  auto fromCopy = [&](PLImage& image, PLImage& other, const char* kernel) {
    OCLReleasingOutputs({&image}, [&] {
      cl_mem copy = OCLOutputImage(image);
      cl_mem current = OCLInputImage(image, true);
      OCLKernelArgs().Sampler(device, 0).Image(copy).Image(current).Run(
          device, "localColorTransferCopy", image.width, image.height);
      OCLKernelArgs()
          .Sampler(device, 0)
          .Image(current)
          .Image(copy)
          .Image(OCLInputImage(other, false))
          .Run(device, kernel, image.width, image.height);
    });
  };
  fromCopy(*aligned, *levelTarget, "localColorTransferSub");
  const int32_t resized = ResizeDifference(aligned, fullResult, filterKind);
  if (resized != 0) return resized;
  fromCopy(*fullResult, *fullTarget, "localColorTransferAdd");
  return 0;
}
