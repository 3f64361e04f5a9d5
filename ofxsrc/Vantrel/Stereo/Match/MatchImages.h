#pragma once
// What the parts of the stereo match share for their working images.
#include <cstdint>
#include <memory>

#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "image/pixels/PixelRows.h"

namespace stereo {

// Raises a non-zero code of an operation that returns one.
inline void Check(int32_t code) {
  if (code != 0) PLThrow(code);
}

// A new image of the library's non-throwing form; a failed construction is raised.
inline std::unique_ptr<PLImage> NewImage(int64_t width, int64_t height, int32_t channels,
                                         int32_t pixelType) {
  std::unique_ptr<PLImage> image(new PLImage(0, width, height, channels, pixelType, 0));
  image->ThrowIfFailed();
  return image;
}

// Runs op(pa, pb) over the pixels of two 4-channel float images of one size, pa and pb each
// pointing at a pixel's four floats; rows in parallel, a written, b only read.
template <class Op> void ForFloatPixelPairs(PLImage& a, const PLImage& b, Op op) {
  const int64_t w = a.width;
  plpix::ForRowBands(a.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* pa = reinterpret_cast<float*>(a.RawPixelAddress(0, y));
      const float* pb = reinterpret_cast<const float*>(b.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, pa += 4, pb += 4) op(pa, pb);
    }
  });
}

} // namespace stereo
