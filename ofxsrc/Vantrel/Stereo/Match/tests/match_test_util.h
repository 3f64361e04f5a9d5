#pragma once
// Pictures for the stereo match tests: seeded noise views, and a textured picture that can be
// sampled between pixels, so that a copy moved by a known disparity is exact.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "image/core/PLImage.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"
#include "testsupport/random.h"

namespace matchtest {

// A 4-channel float view with values 0..1 (alpha 1 unless alphaToo).
inline std::unique_ptr<PLImage> NoiseView(int64_t w, int64_t h, uint32_t seed, int32_t bottomUp = 0,
                                          bool alphaToo = false) {
  auto im = vtest::NewImage(w, h, 4, kPLPixelFloat, bottomUp);
  vtest::Rand15 r(seed);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      float* p = &vtest::At<float>(*im, x, y);
      for (int c = 0; c < 3; ++c) p[c] = r.Unit();
      p[3] = alphaToo ? r.Unit() : 1.0f;
    }
  }
  return im;
}

// A smooth picture with detail at several scales, defined between pixels: value c of the
// picture at (x, y), 0.1 .. 0.8.
inline float Texture(double x, double y, int c) {
  const double v = 0.45 + 0.15 * std::sin(0.21 * x + 0.7 * c) * std::cos(0.17 * y - 0.3 * c) +
                   0.1 * std::sin(0.05 * x + 0.09 * y + c) +
                   0.08 * std::sin(0.6 * x + 0.1 * c) * std::sin(0.45 * y + 0.2 * c);
  return static_cast<float>(std::clamp(v, 0.1, 0.8));
}

} // namespace matchtest
