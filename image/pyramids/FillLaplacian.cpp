// The colour-transfer fill's whole-image Laplacian (FillLaplacian.h), and the mode values of the
// fill's OpenCL variants.
#include "FillLaplacian.h"

#include "TransferFillPixels.h"
#include "image/core/Dispatch.h"
#include "image/pixels/PixelRows.h"

// Computes, for channels 0 to 2, the mean of a pixel's neighbours minus the pixel. PLLaplacian
// checks the images, then dispatches on the mode value to the CPU or OpenCL variant. On the CPU,
// row bands fill the interior and the calling thread the one-pixel border, so no pixel is written
// twice.
int32_t gOpenCLModeColorTransferNextLevel = 0;
int32_t gOpenCLModePoissonIterate = 0;
int32_t gOpenCLModeLaplacian = 0;

using namespace plpix;
using namespace plfill;

namespace {

void LaplacianCPU(PLImage& src, PLImage& dst, PLImage* flags) {
  Prepare(src, true);
  Prepare(dst, true);
  if (flags) Prepare(*flags, true);
  const int64_t w = src.width, h = src.height;
  // Interior rows on the pool; a chunk holding the first or last row leaves it to the border pass.
  ForRowBands(h, [&](int32_t first, int32_t last) {
    // With h = 10, a band of rows 0 to 4 computes 1 to 4; with h = 2 the range is empty.
    const int64_t y0 = first > 1 ? first : 1, y1 = last < h - 2 ? last : h - 2;
    float lap[3];
    for (int64_t y = y0; y <= y1; ++y) {
      if (flags) {
        for (int64_t x = 1; x <= w - 2; ++x) {
          LaplacianAt<3>(src, flags, x, y, lap);
          float* d = PxW(dst, x, y);
          d[0] = lap[0];
          d[1] = lap[1];
          d[2] = lap[2];
        }
        continue;
      }
      const float* c = Px(src, 0, y);
      const float* up = Px(src, 0, y - 1);
      const float* down = Px(src, 0, y + 1);
      float* d = PxW(dst, 0, y);
      // Neighbours 1, 3, 2, 2 around a 1 give 8 * 0.25 - 1 = 1. Regrouping the float additions
      // could change the rounding.
      for (int64_t x = 1; x <= w - 2; ++x) {
        const int64_t i = 4 * x;
        for (int ch = 0; ch < 3; ++ch)
          d[i + ch] =
              (((up[i + ch] + down[i + ch]) + c[i - 4 + ch]) + c[i + 4 + ch]) * 0.25f - c[i + ch];
      }
    }
  });
  // The border, on the calling thread.
  float lap[3];
  auto border = [&](int64_t x, int64_t y) {
    LaplacianAt<3>(src, flags, x, y, lap);
    float* d = PxW(dst, x, y);
    d[0] = lap[0];
    d[1] = lap[1];
    d[2] = lap[2];
  };
  for (int64_t x = 0; x < w; ++x) {
    border(x, 0);
    border(x, h - 1);
  }
  // Starts at row 1 because the loop above has already written the corners.
  for (int64_t y = 1; y < h - 1; ++y) {
    border(0, y);
    border(w - 1, y);
  }
}

} // namespace

void PLLaplacian(PLImage* source, PLImage* destination, PLImage* flags) {
  PLImage& src = Need(source);
  PLImage& dst = Need(destination);
  // Working in place is refused: later pixels would read neighbours already overwritten.
  if (src.pixelType != kPLPixelFloat || dst.pixelType != kPLPixelFloat || src.channels < 3 ||
      dst.channels < 3 || !PLSameSize(src, dst) || src.width < 2 || src.height < 2 || &src == &dst)
    PLThrow(kPLErrInvalid);
  // Flags are read at the source's coordinates, hence the equal size.
  if (flags && (!IsByteMask(*flags) || !PLSameSize(*flags, src))) PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeLaplacian, [&] { LaplacianCPU(src, dst, flags); },
      [&] { PLLaplacianOCL(&src, &dst, flags); });
}
