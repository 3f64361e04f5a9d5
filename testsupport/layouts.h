#pragma once
// One picture held in every layout an operation must treat alike: owned packed rows, or foreign
// memory with padding between rows, top-down or bottom-up. The padding holds a sentinel, so
// that a write outside the logical rows shows.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/core/PLImage.h"
#include "images.h"
#include "random.h"

namespace vtest {

inline constexpr uint8_t kSentinel = 0xA5;

// An image over memory of its own with `padding` bytes after each row, filled with the
// sentinel; padding 0 gives an owned packed image instead.
struct PaddedImage {
  std::vector<uint8_t> memory;
  ImagePtr image;
  int32_t padding = 0;

  PaddedImage() = default;
  PaddedImage(int64_t w, int64_t h, int32_t channels, int32_t type, int32_t bottomUp,
              int32_t padBytes = 12)
      : padding(padBytes) {
    if (padding == 0) {
      image = NewImage(w, h, channels, type, bottomUp);
      return;
    }
    const int32_t rowBytes =
        static_cast<int32_t>(w * channels * kPLBytesPerChannel[type]) + padding;
    memory.assign(static_cast<size_t>(rowBytes) * static_cast<size_t>(h), kSentinel);
    image = std::make_unique<PLImage>(memory.data(), w, h, rowBytes, channels, type, bottomUp);
  }
  PLImage& operator*() const { return *image; }
  PLImage* operator->() const { return image.get(); }
  PLImage* get() const { return image.get(); }

  // True when no byte between rows changed.
  bool PaddingIntact() const {
    if (padding == 0) return true;
    const size_t row = static_cast<size_t>(image->width * image->bytesPerPixel);
    const size_t step = static_cast<size_t>(image->rowBytes);
    for (int64_t m = 0; m < image->height; ++m)
      for (size_t i = row; i < step; ++i)
        if (memory[static_cast<size_t>(m) * step + i] != kSentinel) return false;
    return true;
  }
};

// The logical content of an image with its layout-free description.
struct Picture {
  int64_t w = 0, h = 0;
  int32_t c = 0, type = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const Picture&) const = default;
};

inline Picture Read(const PLImage& img) {
  return Picture{img.width, img.height, img.channels, img.pixelType, Bytes(img)};
}

inline bool Unchanged(const PLImage& img, const Picture& before) { return Read(img) == before; }

// A deterministic picture whose values cover each type's interesting cases: integer extremes,
// float values outside [0, 1], and alphas of exactly 0 and full.
inline Picture MakePicture(int64_t w, int64_t h, int32_t c, int32_t type, uint32_t seed) {
  Picture p{w, h, c, type, {}};
  int64_t n = w * h * c;
  p.bytes.resize(static_cast<size_t>(n * kPLBytesPerChannel[type]));
  Rand15 random(Spread(seed, 12345u));
  for (int64_t i = 0; i < n; ++i) {
    uint32_t r = static_cast<uint32_t>(random.Next());
    bool alpha = c == 4 && i % 4 == 3;
    int special = alpha ? static_cast<int>(r % 5) : 9; // 0: none, 1: full, else any
    if (type == kPLPixel8) {
      p.bytes[static_cast<size_t>(i)] = special == 0   ? 0
                                        : special == 1 ? 255
                                                       : static_cast<uint8_t>(r);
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

// One way of holding a picture.
struct Layout {
  int32_t bottomUp;
  int32_t padding; // bytes after each row; 0: owned packed image
};
inline constexpr Layout kLayouts[] = {{0, 0}, {1, 0}, {0, 20}, {1, 12}};

// The picture held in the layout.
inline PaddedImage Wrap(const Picture& p, Layout layout) {
  PaddedImage w(p.w, p.h, p.c, p.type, layout.bottomUp, layout.padding);
  SetBytes(*w, p.bytes);
  return w;
}

} // namespace vtest
