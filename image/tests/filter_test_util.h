#pragma once
// Helpers shared by the filtering tests: deterministic pixel values and raw image access.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/tests/support/image_test_util.h"

namespace filtertest {

using imgtest::Code;
// Bytes of the logical rows, without padding.
inline std::vector<uint8_t> LogicalBytes(const PLImage& im) { return imgtest::Bytes(im); }

// A small deterministic generator (the same sequence everywhere).
struct Lcg {
  uint32_t state;
  explicit Lcg(uint32_t seed) : state(seed) {}
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  float Unit() { return static_cast<float>(Next() & 0xFFFF) / 65536.0f; }
};

// Channel value c of pixel x in memory row m (not logical row).
inline float GetMem(const PLImage& im, int64_t x, int64_t m, int c) {
  const uint8_t* p = im.pixels + m * im.rowBytes + x * im.bytesPerPixel;
  switch (im.pixelType) {
  case kPLPixel8: return p[c];
  case kPLPixel16: return reinterpret_cast<const uint16_t*>(p)[c];
  default: return reinterpret_cast<const float*>(p)[c];
  }
}

// Channel value c of pixel (x, y) in logical orientation.
inline float Get(const PLImage& im, int64_t x, int64_t y, int c) {
  return GetMem(im, x, im.bottomUp ? im.height - 1 - y : y, c);
}

inline void Set(PLImage& im, int64_t x, int64_t y, int c, float v) {
  uint8_t* p = im.RawPixelAddress(x, y);
  switch (im.pixelType) {
  case kPLPixel8: p[c] = static_cast<uint8_t>(v); break;
  case kPLPixel16: reinterpret_cast<uint16_t*>(p)[c] = static_cast<uint16_t>(v); break;
  default: reinterpret_cast<float*>(p)[c] = v; break;
  }
}

// Fills every channel with values of the type's range; float values span -2..3 and include
// exact -1.0 now and then.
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

// Copies the logical content of from into to (same size, channels and type).
inline void CopyLogical(PLImage& to, const PLImage& from) {
  const size_t row = static_cast<size_t>(from.width * from.bytesPerPixel);
  for (int64_t y = 0; y < from.height; ++y)
    std::memcpy(to.RawPixelAddress(0, y), from.RawPixelAddress(0, y), row);
}

// Runs the body with the pool limited to n processors, then restores the system's count.
template <class F> void WithProcessors(int32_t n, F body) {
  SetProcessorCount(n);
  body();
  SetProcessorCount(0);
}

} // namespace filtertest
