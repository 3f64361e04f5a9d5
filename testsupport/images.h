#pragma once
// Images in tests: zeroed owned images, images without pixels, pixel access by logical row, the
// logical content of an image (its rows, top first, without padding) and the PLErr code a call
// raises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"

namespace vtest {

using ImagePtr = std::unique_ptr<PLImage>;

// An owned image with every byte 0.
inline ImagePtr NewImage(int64_t w, int64_t h, int32_t c, int32_t type, int32_t bottomUp = 0) {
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

// Every pixel of the image set to the same values.
template <class T> void SetAll(const PLImage& img, std::initializer_list<T> v) {
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x) Set<T>(img, x, y, v);
}

// The channels of pixel (x, y).
template <class T> std::vector<T> Get(const PLImage& img, int64_t x, int64_t y) {
  std::vector<T> v(static_cast<size_t>(img.channels));
  for (int32_t k = 0; k < img.channels; ++k) v[static_cast<size_t>(k)] = At<T>(img, x, y, k);
  return v;
}

// Channel c of pixel x in memory row m (not the logical row) as a float, for 8-bit, 16-bit and
// float images.
inline float GetMem(const PLImage& im, int64_t x, int64_t m, int c) {
  const uint8_t* p = im.pixels + m * im.rowBytes + x * im.bytesPerPixel;
  switch (im.pixelType) {
  case kPLPixel8: return p[c];
  case kPLPixel16: return reinterpret_cast<const uint16_t*>(p)[c];
  default: return reinterpret_cast<const float*>(p)[c];
  }
}

// Channel c of pixel (x, y) as a float, whatever the pixel type (half not supported).
inline float Get(const PLImage& im, int64_t x, int64_t y, int c = 0) {
  return GetMem(im, x, im.bottomUp ? im.height - 1 - y : y, c);
}

// Channel c of pixel (x, y) from a float, cast to the pixel type (half not supported).
inline void Set(const PLImage& im, int64_t x, int64_t y, int c, float v) {
  uint8_t* p = im.RawPixelAddress(x, y);
  switch (im.pixelType) {
  case kPLPixel8: p[c] = static_cast<uint8_t>(v); break;
  case kPLPixel16: reinterpret_cast<uint16_t*>(p)[c] = static_cast<uint16_t>(v); break;
  default: reinterpret_cast<float*>(p)[c] = v; break;
  }
}

// The logical content of an image.
inline std::vector<uint8_t> Bytes(const PLImage& img) {
  const size_t row = static_cast<size_t>(img.width * img.bytesPerPixel);
  std::vector<uint8_t> out(row * static_cast<size_t>(img.height));
  for (int64_t y = 0; y < img.height; ++y)
    std::memcpy(out.data() + row * static_cast<size_t>(y), img.RawPixelAddress(0, y), row);
  return out;
}

// Writes logical content (as Bytes gives it) into an image of the same layout.
inline void SetBytes(const PLImage& img, const std::vector<uint8_t>& bytes) {
  const size_t row = static_cast<size_t>(img.width * img.bytesPerPixel);
  for (int64_t y = 0; y < img.height; ++y)
    std::memcpy(img.RawPixelAddress(0, y), bytes.data() + row * static_cast<size_t>(y), row);
}

// Copies the logical content of from into to (same size, channel count and pixel type; row
// distances and orientations may differ).
inline void CopyLogical(const PLImage& to, const PLImage& from) {
  const size_t row = static_cast<size_t>(from.width * from.bytesPerPixel);
  for (int64_t y = 0; y < from.height; ++y)
    std::memcpy(to.RawPixelAddress(0, y), from.RawPixelAddress(0, y), row);
}

// An owned packed copy of an image, in the given orientation or in its own.
inline ImagePtr CopyOf(const PLImage& src, int32_t bottomUp) {
  ImagePtr img = NewImage(src.width, src.height, src.channels, src.pixelType, bottomUp);
  CopyLogical(*img, src);
  return img;
}
inline ImagePtr CopyOf(const PLImage& src) { return CopyOf(src, src.bottomUp); }

// True when a and b have the same size and pixel size and equal logical content.
inline bool SamePixels(const PLImage& a, const PLImage& b) {
  return a.width == b.width && a.height == b.height && a.bytesPerPixel == b.bytesPerPixel &&
         Bytes(a) == Bytes(b);
}

// A one-channel 8-bit mask holding `on` where pick(x, y) is true, else 0.
template <class Pick> ImagePtr MaskOf(int64_t w, int64_t h, Pick pick, uint8_t on = 255) {
  ImagePtr m = NewImage(w, h, 1, kPLPixel8);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) At<uint8_t>(*m, x, y, 0) = pick(x, y) ? on : 0;
  return m;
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
inline ImagePtr PixelLessImage(int64_t w, int64_t h, int32_t c, int32_t type) {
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

} // namespace vtest
