#pragma once
// Deterministic test content: the project's 15-bit generator, a wider generator for values that
// need more than 15 bits, and images filled from them.
#include <cstdint>
#include <memory>
#include <vector>

#include "image/core/PLImage.h"
#include "images.h"

namespace vtest {

// The project's 15-bit generator: the same sequence on every platform.
struct Rand15 {
  uint32_t seed;
  explicit Rand15(uint32_t s) : seed(s) {}
  int32_t Next() {
    seed = seed * 214013u + 2531011u;
    return static_cast<int32_t>((seed >> 16) & 0x7fff);
  }
  // Next value over [0, 1], both ends included.
  float Unit() { return static_cast<float>(Next()) / 32767.0f; }
  // Next value over [0, 1).
  float Fraction() { return static_cast<float>(Next()) / 32768.0f; }
};

// A seed spread over the generator's state, so that neighbouring seeds give unrelated sequences.
inline uint32_t Spread(uint32_t seed, uint32_t offset = 1u) { return seed * 2654435761u + offset; }

// A generator with 24-bit values, for content that spans the whole 16-bit range.
struct Lcg {
  uint32_t state;
  explicit Lcg(uint32_t seed) : state(seed) {}
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  float Unit() { return static_cast<float>(Next() & 0xFFFF) / 65536.0f; }
};

// Every channel from the 15-bit generator over the type's range (floats in [lo, hi]).
inline void Fill(PLImage& image, uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
  Rand15 r(seed);
  for (int64_t y = 0; y < image.height; ++y)
    for (int64_t x = 0; x < image.width; ++x)
      for (int c = 0; c < image.channels; ++c) {
        float u = r.Unit();
        if (image.pixelType == kPLPixel8)
          Set(image, x, y, c, static_cast<float>(r.Next() & 255));
        else if (image.pixelType == kPLPixel16)
          Set(image, x, y, c, static_cast<float>(r.Next() * 2));
        else
          Set(image, x, y, c, lo + (hi - lo) * u);
      }
}

// Every channel over the type's whole range; float values span -2..3 and include an exact -1
// now and then.
inline void FillRandom(PLImage& im, uint32_t seed) {
  Lcg g(seed);
  for (int64_t y = 0; y < im.height; ++y)
    for (int64_t x = 0; x < im.width; ++x)
      for (int c = 0; c < im.channels; ++c) {
        float v;
        switch (im.pixelType) {
        case kPLPixel8: v = static_cast<float>(g.Next() % 256); break;
        case kPLPixel16: v = static_cast<float>(g.Next() % 65536); break;
        default: v = (g.Next() % 11 == 0) ? -1.0f : g.Unit() * 5.0f - 2.0f; break;
        }
        Set(im, x, y, c, v);
      }
}

// A new image with values over the type's range (floats in [lo, hi]).
inline ImagePtr RandomImage(int64_t w, int64_t h, int32_t c, int32_t type, uint32_t seed,
                            float lo = 0.0f, float hi = 1.0f, int32_t bottomUp = 0) {
  ImagePtr img = NewImage(w, h, c, type, bottomUp);
  Rand15 r(Spread(seed));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int32_t k = 0; k < c; ++k) {
        if (type == kPLPixel8)
          At<uint8_t>(*img, x, y, k) = static_cast<uint8_t>(r.Next());
        else if (type == kPLPixel16)
          At<uint16_t>(*img, x, y, k) = static_cast<uint16_t>(r.Next() * 2 + (r.Next() & 1));
        else
          At<float>(*img, x, y, k) = lo + (hi - lo) * r.Unit();
      }
  return img;
}

// n bytes: the low byte of each 16-bit step of the generator's state.
inline std::vector<uint8_t> NoiseBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  Rand15 r(seed);
  for (size_t i = 0; i < n; ++i) {
    r.Next();
    out[i] = static_cast<uint8_t>(r.seed >> 16);
  }
  return out;
}

} // namespace vtest
