#pragma once
// Helpers of the colour library tests: typed pixel access, logical pictures, the same picture
// held top-down, bottom-up and with padded rows, and a fixed worker count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/tests/support/image_test_util.h"

namespace coltest {

using imgtest::At;
using imgtest::Bytes;
using imgtest::NewImage;
using imgtest::Set;

// Every pixel of the image set to the same values.
template <class T> void SetAll(const PLImage& img, std::initializer_list<T> v) {
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x) Set<T>(img, x, y, v);
}

inline void SetBytes(const PLImage& img, const std::vector<uint8_t>& bytes) {
  const size_t row = static_cast<size_t>(img.width * img.bytesPerPixel);
  for (int64_t y = 0; y < img.height; ++y)
    std::memcpy(img.RawPixelAddress(0, y), bytes.data() + row * static_cast<size_t>(y), row);
}

// An image over foreign memory with padRows bytes of padding after each row (filled with 0xA5 so
// that writes into the padding show).
struct Wrapped {
  std::vector<uint8_t> memory;
  std::unique_ptr<PLImage> image;
};

inline Wrapped Wrap(int64_t w, int64_t h, int32_t c, int32_t type, int32_t bottomUp, int32_t pad) {
  Wrapped out;
  const int32_t rowBytes = static_cast<int32_t>(w * c * kPLBytesPerChannel[type]) + pad;
  out.memory.assign(static_cast<size_t>(rowBytes) * static_cast<size_t>(h), 0xA5);
  out.image = std::make_unique<PLImage>(out.memory.data(), w, h, rowBytes, c, type, bottomUp);
  return out;
}

// True when no padding byte of a wrapped image changed.
inline bool PaddingIntact(const Wrapped& wr) {
  const PLImage& img = *wr.image;
  const size_t row = static_cast<size_t>(img.width * img.bytesPerPixel);
  for (int64_t m = 0; m < img.height; ++m)
    for (size_t i = row; i < static_cast<size_t>(img.rowBytes); ++i)
      if (wr.memory[static_cast<size_t>(m) * static_cast<size_t>(img.rowBytes) + i] != 0xA5) return false;
  return true;
}

// Deterministic bytes for a picture (the private generator's sequence).
inline std::vector<uint8_t> NoiseBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 214013u + 2531011u;
    out[i] = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

// Sets the processor count for the life of the object (1 or several workers).
class Workers {
public:
  explicit Workers(int32_t n) : previous_(ProcessorCount()) { SetProcessorCount(n); }
  ~Workers() { SetProcessorCount(previous_); }

private:
  int32_t previous_;
};

} // namespace coltest
