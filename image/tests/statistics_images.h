#pragma once
// Images of the colour statistics and global transfer tests: float RGBA images whose channels
// follow smooth distributions that differ between the two families, and a table owner.
#include <cmath>
#include <memory>

#include "image/core/QVMem.h"
#include "testsupport/images.h"
#include "testsupport/random.h"

namespace vtest {

struct TableFree {
  void operator()(float* p) const { QVMemFree(p); }
};
using Table = std::unique_ptr<float, TableFree>;

// Float RGBA image with channel k = lo[k] + span[k] x u^power[k] for uniform u, and alpha 1
// except for a quarter of the pixels, which get an alpha below 0.25.
inline ImagePtr DistributionImage(int64_t w, int64_t h, uint32_t seed, const float lo[3],
                                  const float span[3], const float power[3], int32_t bottomUp = 0) {
  ImagePtr img = NewImage(w, h, 4, kPLPixelFloat, bottomUp);
  Rand15 rng{seed};
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      for (int k = 0; k < 3; ++k)
        At<float>(*img, x, y, k) = lo[k] + span[k] * std::pow(rng.Fraction(), power[k]);
      float a = rng.Fraction();
      At<float>(*img, x, y, 3) = a < 0.25f ? a : 1.0f;
    }
  return img;
}

// Two families of smooth distributions that differ in every channel.
inline constexpr float kLo[3] = {0.0f, 0.1f, -0.2f}, kSpan[3] = {1.0f, 0.5f, 1.4f},
                       kPow[3] = {1.0f, 1.3f, 0.8f};
inline constexpr float kLo2[3] = {0.2f, 0.0f, 0.1f}, kSpan2[3] = {0.6f, 1.0f, 0.7f},
                       kPow2[3] = {1.4f, 0.9f, 1.2f};

} // namespace vtest
