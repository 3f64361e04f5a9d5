#pragma once
// Scenes for the robust feature tests: Gaussian blobs of several sizes and contrasts over a
// gentle gradient, so that the determinant of the Hessian has isolated maxima at many scales.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "image/core/PLImage.h"
#include "testsupport/images.h"

namespace robusttest {

struct Scene {
  int32_t w = 0, h = 0;
  std::vector<float> v; // row-major, logical rows
  float at(int32_t x, int32_t y) const { return v[size_t(y) * w + x]; }
};

inline Scene BlobScene(int32_t w, int32_t h, uint32_t seed, int32_t blobs) {
  Scene s{w, h, std::vector<float>(size_t(w) * h)};
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      s.v[size_t(y) * w + x] = 0.3f + 0.2f * float(x + y) / float(w + h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> px(0.0f, float(w)), py(0.0f, float(h)), sigma(1.2f, 6.0f),
      amp(-0.35f, 0.35f);
  for (int32_t b = 0; b < blobs; ++b) {
    const float cx = px(rng), cy = py(rng), sg = sigma(rng), a = amp(rng);
    const int32_t r = int32_t(3.0f * sg) + 1;
    for (int32_t y = std::max(0, int32_t(cy) - r); y < std::min(h, int32_t(cy) + r); ++y)
      for (int32_t x = std::max(0, int32_t(cx) - r); x < std::min(w, int32_t(cx) + r); ++x) {
        const float dx = float(x) - cx, dy = float(y) - cy;
        s.v[size_t(y) * w + x] += a * std::exp(-(dx * dx + dy * dy) / (2.0f * sg * sg));
      }
  }
  return s;
}

// The w x h window of the scene at (x0, y0) as an image: grey in R, G and B (or the one channel),
// alpha full; float values as they are, integer types scaled to their range.
inline std::unique_ptr<PLImage> Window(const Scene& s, int32_t x0, int32_t y0, int32_t w, int32_t h,
                                       int32_t channels, int32_t type, int32_t bottomUp = 0) {
  auto img = vtest::NewImage(w, h, channels, type, bottomUp);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const float g = std::min(std::max(s.at(x + x0, y + y0), 0.0f), 1.0f);
      for (int32_t c = 0; c < channels; ++c) {
        const float v = c == 3 ? 1.0f : g;
        if (type == kPLPixelFloat) vtest::At<float>(*img, x, y, c) = v;
        if (type == kPLPixel8) vtest::At<uint8_t>(*img, x, y, c) = uint8_t(v * 255.0f + 0.5f);
        if (type == kPLPixel16) vtest::At<uint16_t>(*img, x, y, c) = uint16_t(v * 65535.0f + 0.5f);
      }
    }
  return img;
}

} // namespace robusttest
