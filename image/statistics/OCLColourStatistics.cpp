// OpenCL variant of the lookup-table application. The shared rules are in OCLLaunch.h.
#include <memory>

#include "image/OpenCL/OCLLaunch.h"
#include "image/statistics/ColourStatistics.h"

void QVApplyBRTOCL(PLImage* image, const float* table, float offset, float scale, float range,
                   int32_t bins) {
  if (!image || !table || bins < 1) PLThrow(kPLErrInvalid);
  OCLRequireDevice();
  PLImage& im = *image;
  if (OCLNoPixels(im)) return;
  // The three channels' tables one after another, 1024 entries a row.
  constexpr int64_t kWidth = 1024;
  const int64_t entries = 3 * (static_cast<int64_t>(bins) + 1);
  std::unique_ptr<PLImage> tableImage(
      new PLImage(kWidth, entries / kWidth + 1, 1, kPLPixelFloat, 0));
  tableImage->ZeroImageCPU();
  for (int64_t i = 0; i < entries; ++i)
    *reinterpret_cast<float*>(tableImage->PixelAddress(i % kWidth, i / kWidth)) = table[i];
  cl_mem tableMem = OCLInputImage(*tableImage, false);
  OCLRunOverImage(im, "OCLQVApplyBRT", [&](OCLKernelArgs& args) {
    args.Image(tableMem).Float(offset).Float(scale).Float(range).Int(bins);
  });
}
