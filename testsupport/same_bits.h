#pragma once
// Fingerprints of results that must stay the same to the bit while their code is made faster:
// a 64-bit FNV-1a hash over the logical bytes of images and plain values, and smooth textured
// pictures to compute them on. Each hash is pinned in the test that uses it; a changed hash means
// a changed result, never a harmless reordering.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/core/PLImage.h"
#include "images.h"
#include "random.h"

namespace vtest {

struct Fnv64 {
  uint64_t h = 0xcbf29ce484222325ull;
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 0x100000001b3ull;
    }
  }
  template <class T> void Value(const T& v) { Add(&v, sizeof v); }
  // Rows top to bottom, the logical pixels only (no padding), with the size in front.
  void Image(const PLImage& img) {
    Value(img.width);
    Value(img.height);
    Value(img.channels);
    Value(img.pixelType);
    const size_t rowBytes = static_cast<size_t>(img.width) * static_cast<size_t>(img.channels) *
                            static_cast<size_t>(kPLBytesPerChannel[img.pixelType]);
    for (int64_t y = 0; y < img.height; ++y) Add(img.RawPixelAddress(0, y), rowBytes);
  }
};

inline std::string Hex(uint64_t h) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(h));
  return text;
}

// A photograph-like RGBA picture: waves of several sizes plus a little noise from the project's
// generator (noise, peak to peak), alpha 1, in the image's pixel type (8-bit, 16-bit or float in [0, 1]). dx, dy move
// the waves (content at x appears at x + dx).
inline ImagePtr TexturedPicture(int64_t w, int64_t h, int32_t type, uint32_t seed, double dx = 0.0,
                                double dy = 0.0, int32_t channels = 4, double noise = 0.03) {
  ImagePtr img = NewImage(w, h, channels, type);
  Rand15 r(seed);
  const double maximum = type == kPLPixel8 ? 255.0 : (type == kPLPixel16 ? 65535.0 : 1.0);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) - dx, v = static_cast<double>(y) - dy;
      const double base = 0.5 + 0.2 * std::sin(u * 0.09) * std::cos(v * 0.07) +
                          0.12 * std::sin(u * 0.05 + v * 0.06) +
                          0.08 * std::cos(u * 0.31 - v * 0.23);
      for (int32_t c = 0; c < channels; ++c) {
        double value = c == 3 ? 1.0 : base * (1.0 - 0.15 * c) + 0.05 * c;
        if (c != 3) value += noise * (r.Unit() - 0.5);
        value = value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value);
        const double stored = type == kPLPixelFloat ? value : std::floor(value * maximum + 0.5);
        Set(*img, x, y, c, static_cast<float>(stored));
      }
    }
  return img;
}

inline constexpr int32_t kSameBitsThreads[3] = {1, 3, 8};

} // namespace vtest
