#pragma once
// Internal helpers of the colour library's row workers, beside the image library's
// (image/pixels/PixelRows.h).
#include <cstdint>

#include "image/pixels/PixelRows.h"

namespace plcolour {

// A 4-channel image of pixel type 8-bit, 16-bit or float with its CPU memory current; PLErr 5
// for a null image or another layout.
inline PLImage& NeedRGBA(PLImage* image) {
  if (!image || image->channels != 4 || !plpix::IntegerOrFloat(*image)) PLThrow(kPLErrInvalid);
  plpix::Prepare(*image, true);
  return *image;
}

// v clamped to [0, full] (a NaN gives full), then rounded into an integer pixel type.
template <class T> inline T ClampRound(float v, float full) {
  const float c = v < full ? (v > 0.0f ? v : 0.0f) : full;
  return static_cast<T>(static_cast<int32_t>(c + 0.5f));
}

// v clamped to [0, 1]; a NaN gives 0.
inline float Clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

} // namespace plcolour
