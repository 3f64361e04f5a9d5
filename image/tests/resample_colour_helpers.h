#pragma once
// Small helpers shared by the image-operation tests: typed pixel access by logical row, seeded
// fills, and a guard that fixes the processor count for thread-count invariance checks.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

namespace testutil {

template <class T> T& At(const PLImage& image, int64_t x, int64_t y, int c) {
  return reinterpret_cast<T*>(image.PixelAddress(x, y))[c];
}

// Reads channel c of pixel (x, y) as a float, whatever the pixel type (half not supported).
inline float Get(const PLImage& image, int64_t x, int64_t y, int c) {
  switch (image.pixelType) {
  case kPLPixel8:
    return At<uint8_t>(image, x, y, c);
  case kPLPixel16:
    return At<uint16_t>(image, x, y, c);
  default:
    return At<float>(image, x, y, c);
  }
}

inline void Set(PLImage& image, int64_t x, int64_t y, int c, float v) {
  switch (image.pixelType) {
  case kPLPixel8:
    At<uint8_t>(image, x, y, c) = static_cast<uint8_t>(v);
    break;
  case kPLPixel16:
    At<uint16_t>(image, x, y, c) = static_cast<uint16_t>(v);
    break;
  default:
    At<float>(image, x, y, c) = v;
    break;
  }
}

// The 15-bit generator of the project (same sequence everywhere).
struct Rand15 {
  uint32_t seed;
  explicit Rand15(uint32_t s) : seed(s) {}
  int32_t Next() {
    seed = seed * 214013u + 2531011u;
    return static_cast<int32_t>((seed >> 16) & 0x7fff);
  }
  float Unit() { return static_cast<float>(Next()) / 32767.0f; }
};

// Fills every channel with seeded values over the type's range (floats in [lo, hi]).
inline void Fill(PLImage& image, uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
  Rand15 r(seed);
  for (int64_t y = 0; y < image.height; ++y)
    for (int64_t x = 0; x < image.width; ++x)
      for (int c = 0; c < image.channels; ++c) {
        float u = r.Unit();
        if (image.pixelType == kPLPixel8) Set(image, x, y, c, static_cast<float>(r.Next() & 255));
        else if (image.pixelType == kPLPixel16) Set(image, x, y, c, static_cast<float>(r.Next() * 2));
        else Set(image, x, y, c, lo + (hi - lo) * u);
      }
}

// True when the logical pixels of a and b are bit for bit equal.
inline bool SamePixels(const PLImage& a, const PLImage& b) {
  if (a.width != b.width || a.height != b.height || a.bytesPerPixel != b.bytesPerPixel) return false;
  for (int64_t y = 0; y < a.height; ++y)
    if (std::memcmp(a.PixelAddress(0, y), b.PixelAddress(0, y),
                    static_cast<size_t>(a.width * a.bytesPerPixel)) != 0)
      return false;
  return true;
}

// An image over caller memory with padded rows, bottom-up or not; owns its block.
struct PaddedImage {
  std::vector<uint8_t> memory;
  std::unique_ptr<PLImage> image;
  PaddedImage(int64_t w, int64_t h, int32_t channels, int32_t type, int32_t bottomUp,
              int32_t padBytes = 12) {
    const int32_t rowBytes = static_cast<int32_t>(w * channels * kPLBytesPerChannel[type]) + padBytes;
    memory.assign(static_cast<size_t>(rowBytes * h), 0xCD);
    image = std::make_unique<PLImage>(memory.data(), w, h, rowBytes, channels, type, bottomUp);
  }
  PLImage& operator*() { return *image; }
};

// Copies the logical pixels of src into dst (same size and layout).
inline void CopyPixels(const PLImage& src, PLImage& dst) {
  for (int64_t y = 0; y < src.height; ++y)
    std::memcpy(dst.PixelAddress(0, y), src.PixelAddress(0, y),
                static_cast<size_t>(src.width * src.bytesPerPixel));
}

// Fixes the processor count for the life of the guard.
struct ProcessorCount {
  explicit ProcessorCount(int32_t n) { SetProcessorCount(n); }
  ~ProcessorCount() { SetProcessorCount(0); }
};

} // namespace testutil
