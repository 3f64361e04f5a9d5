#pragma once
// Helpers shared by the test programs of every area: zeroed images, images without pixels,
// pixel access by logical row, the logical bytes of an image and the PLErr code a call raises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"

namespace imgtest {

// An owned image with every byte 0.
inline std::unique_ptr<PLImage> NewImage(int64_t w, int64_t h, int32_t c, int32_t type,
                                         int32_t bottomUp = 0) {
  auto img = std::make_unique<PLImage>(w, h, c, type, bottomUp);
  if (img->pixels)
    std::memset(img->pixels, 0, static_cast<size_t>(img->rowBytes) * static_cast<size_t>(h));
  return img;
}

template <class T = float> T& At(const PLImage& img, int64_t x, int64_t y, int32_t ch = 0) {
  return reinterpret_cast<T*>(img.RawPixelAddress(x, y))[ch];
}

template <class T> void Set(const PLImage& img, int64_t x, int64_t y, std::initializer_list<T> v) {
  int32_t k = 0;
  for (T value : v) At<T>(img, x, y, k++) = value;
}

// The logical content of an image: its rows, top first, without padding.
inline std::vector<uint8_t> Bytes(const PLImage& img) {
  const size_t row = static_cast<size_t>(img.width * img.bytesPerPixel);
  std::vector<uint8_t> out(row * static_cast<size_t>(img.height));
  for (int64_t y = 0; y < img.height; ++y)
    std::memcpy(out.data() + row * static_cast<size_t>(y), img.RawPixelAddress(0, y), row);
  return out;
}

namespace detail {
// An allocator with no room for pixel blocks of 1 KiB or more that still gives out small records
// (the image objects themselves).
inline void* RefusePixelBlocks(void*, uint32_t size) {
  return size >= 1024 ? nullptr : std::malloc(size);
}
inline void FreeBlock(void*, void* pointer) { std::free(pointer); }
} // namespace detail

// An image whose pixel allocation failed with the throw flag off: its size is set, its pixels
// are null. The layout must need at least 1 KiB of pixels.
inline std::unique_ptr<PLImage> PixelLessImage(int64_t w, int64_t h, int32_t c, int32_t type) {
  QVMemSetHooks(nullptr, &detail::RefusePixelBlocks, &detail::FreeBlock);
  auto image = std::make_unique<PLImage>(0, w, h, c, type, 0);
  QVMemSetHooks(nullptr, nullptr, nullptr);
  return image;
}

// The PLErr code that body throws, 0 when it returns.
template <class F> int32_t Code(F&& body) {
  try {
    body();
  } catch (PLErr e) {
    return e;
  }
  return 0;
}

} // namespace imgtest
