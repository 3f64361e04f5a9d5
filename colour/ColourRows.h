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

// A 4-channel image of pixel type 8-bit, 16-bit or float with its CPU memory current; PLErr 5
// for a null image or another layout.
inline PLImage& NeedRGBA(PLImage* image) {
  if (!image || image->channels != 4 || !IntegerOrFloat(*image)) PLThrow(kPLErrInvalid);
  plpix::Prepare(*image, true);
  return *image;
}

// The member of an 8-bit / 16-bit / float triple for a pixel type (the callers have tested it).
template <class F> inline F ByType(int32_t pixelType, F u8, F u16, F f32) {
  return pixelType == kPLPixel8 ? u8 : pixelType == kPLPixel16 ? u16 : f32;
}

// m, already rounded by the caller, truncated into an integer pixel type and clamped to its
// range; NaN gives 0.
template <class T> inline T ClampTruncD(double m) {
  constexpr double full = plpix::kFullValue<T>;
  return m > 0.0 ? (m < full ? static_cast<T>(static_cast<int32_t>(m)) : static_cast<T>(plpix::kFullValue<T>))
                 : T(0);
}

// v clamped to [0, full] (a NaN gives full), then rounded into an integer pixel type.
template <class T> inline T ClampRound(float v, float full) {
  const float c = v < full ? (v > 0.0f ? v : 0.0f) : full;
  return static_cast<T>(static_cast<int32_t>(c + 0.5f));
}

// v clamped to [0, 1]; a NaN gives 0.
inline float Clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// The full value of a pixel type's channel: 255, 65535 or 1.
inline float FullValue(int32_t pixelType) {
  return pixelType == kPLPixel8 ? 255.0f : pixelType == kPLPixel16 ? 65535.0f : 1.0f;
}

} // namespace plcolour
