#pragma once
// Small helpers of the pixel operation tests: typed pixel access, pictures held as logical rows
// and the same picture wrapped top-down, bottom-up and with padded rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/tests/support/image_test_util.h"

namespace pixtest {

using imgtest::At;
using imgtest::NewImage;
using imgtest::Set;

template <class T> std::vector<T> Get(const PLImage& img, int64_t x, int64_t y) {
  std::vector<T> v(static_cast<size_t>(img.channels));
  for (int32_t k = 0; k < img.channels; ++k) v[static_cast<size_t>(k)] = At<T>(img, x, y, k);
  return v;
}

// The logical content of an image: its rows, top first, without padding.
struct Picture {
  int64_t w = 0, h = 0;
  int32_t c = 0, type = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const Picture&) const = default;
};

inline Picture Read(const PLImage& img) {
  Picture p{img.width, img.height, img.channels, img.pixelType, {}};
  size_t row = static_cast<size_t>(img.width * img.bytesPerPixel);
  p.bytes.resize(row * static_cast<size_t>(img.height));
  for (int64_t y = 0; y < img.height; ++y)
    std::memcpy(p.bytes.data() + row * static_cast<size_t>(y), img.RawPixelAddress(0, y), row);
  return p;
}

// A deterministic picture whose values cover each type's interesting cases: integer extremes,
// float values outside [0, 1], and alphas of exactly 0 and full.
inline Picture MakePicture(int64_t w, int64_t h, int32_t c, int32_t type, uint32_t seed) {
  Picture p{w, h, c, type, {}};
  int64_t n = w * h * c;
  p.bytes.resize(static_cast<size_t>(n * kPLBytesPerChannel[type]));
  uint32_t s = seed * 2654435761u + 12345u;
  auto next = [&s] {
    s = s * 214013u + 2531011u;
    return (s >> 16) & 0x7fff;
  };
  for (int64_t i = 0; i < n; ++i) {
    uint32_t r = next();
    bool alpha = c == 4 && i % 4 == 3;
    int special = alpha ? static_cast<int>(r % 5) : 9; // 0: none, 1: full, else any
    if (type == kPLPixel8) {
      p.bytes[static_cast<size_t>(i)] = special == 0 ? 0 : special == 1 ? 255 : static_cast<uint8_t>(r);
    } else if (type == kPLPixel16) {
      uint16_t v = special == 0 ? 0 : special == 1 ? 65535 : static_cast<uint16_t>(r * 2 + (r & 1));
      std::memcpy(p.bytes.data() + 2 * i, &v, 2);
    } else if (type == kPLPixelFloat) {
      float v = special == 0 ? 0.0f : special == 1 ? 1.0f : static_cast<float>(r) / 26000.0f - 0.1f;
      std::memcpy(p.bytes.data() + 4 * i, &v, 4);
    } else {
      uint16_t v = static_cast<uint16_t>(r & 0x3BFF);
      std::memcpy(p.bytes.data() + 2 * i, &v, 2);
    }
  }
  return p;
}

// One way of holding a picture: owned packed rows, or foreign memory with padding between rows
// (filled with a sentinel) and either orientation.
struct Layout {
  int32_t bottomUp;
  int32_t padding; // bytes after each row; 0: owned packed image
};
inline constexpr Layout kLayouts[] = {{0, 0}, {1, 0}, {0, 20}, {1, 12}};
inline constexpr uint8_t kSentinel = 0xA5;

struct Wrapped {
  std::vector<uint8_t> memory;
  std::unique_ptr<PLImage> img;
  int32_t padding = 0;
  // True when no byte between rows changed.
  bool PaddingIntact() const {
    if (padding == 0) return true;
    size_t row = static_cast<size_t>(img->width * img->bytesPerPixel);
    for (int64_t m = 0; m < img->height; ++m)
      for (int32_t k = 0; k < padding; ++k)
        if (memory[static_cast<size_t>(m) * (row + padding) + row + k] != kSentinel) return false;
    return true;
  }
};

inline Wrapped Wrap(const Picture& p, Layout layout) {
  Wrapped w;
  w.padding = layout.padding;
  size_t row = static_cast<size_t>(p.w * p.c * kPLBytesPerChannel[p.type]);
  if (layout.padding == 0) {
    w.img = NewImage(p.w, p.h, p.c, p.type, layout.bottomUp);
  } else {
    w.memory.assign((row + layout.padding) * static_cast<size_t>(p.h), kSentinel);
    w.img = std::make_unique<PLImage>(w.memory.data(), p.w, p.h,
                                      static_cast<int32_t>(row + layout.padding), p.c, p.type,
                                      layout.bottomUp);
  }
  for (int64_t y = 0; y < p.h; ++y)
    std::memcpy(w.img->RawPixelAddress(0, y), p.bytes.data() + row * static_cast<size_t>(y), row);
  return w;
}

// Sets the processor count for a scope (0 restores the system's).
struct Processors {
  explicit Processors(int32_t n) { SetProcessorCount(n); }
  ~Processors() { SetProcessorCount(0); }
};

inline bool Unchanged(const PLImage& img, const Picture& before) { return Read(img) == before; }

} // namespace pixtest
