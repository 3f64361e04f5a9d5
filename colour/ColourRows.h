#pragma once
// Internal helpers of the colour library's row workers.
#include <cstdint>

#include "image/PixelRows.h"

namespace plcolour {

// Typed start of logical row y (the operations test the CPU memory once, before their rows).
template <class T> inline T* RowOf(const PLImage& image, int64_t y) {
  return reinterpret_cast<T*>(image.RawPixelAddress(0, y));
}

inline bool IntegerOrFloat(const PLImage& image) {
  return image.pixelType == kPLPixel8 || image.pixelType == kPLPixel16 ||
         image.pixelType == kPLPixelFloat;
}

// PLErr 5 for an image with rows but no pixel memory to address.
inline void NeedPixels(const PLImage& image) {
  if (!plpix::Empty(image) && !image.pixels) PLThrow(kPLErrInvalid);
}

} // namespace plcolour
