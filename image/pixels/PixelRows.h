#pragma once
// Internal helpers of the per-pixel operations: argument checks, the row loop over the worker
// pool and value conversions (the choice of variant and instance: core/Dispatch.h).
#include <climits>
#include <cstdint>

#include "ImageLayout.h"
#include "image/core/Dispatch.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

namespace plpix {

// The image, or PLErr 5 for a null pointer.
inline PLImage& Need(PLImage* image) {
  if (!image) PLThrow(kPLErrInvalid);
  return *image;
}

inline bool Empty(const PLImage& image) { return image.width < 1 || image.height < 1; }

// True for the pixel types with per-pixel workers: 8-bit, 16-bit and float.
inline bool IntegerOrFloat(const PLImage& image) {
  return image.pixelType == kPLPixel8 || image.pixelType == kPLPixel16 ||
         image.pixelType == kPLPixelFloat;
}

// PLErr 5 for an image with rows but no pixel memory to address.
inline void NeedPixels(const PLImage& image) {
  if (!Empty(image) && !image.pixels) PLThrow(kPLErrInvalid);
}

// Typed start of logical row y (operations test the CPU memory once, before their rows).
template <class T> inline T* RowOf(const PLImage& image, int64_t y) {
  return reinterpret_cast<T*>(image.RawPixelAddress(0, y));
}

// PLErr 5 unless the image is a float image of the channel count whose pixels can be addressed.
inline void NeedFloat(const PLImage* image, int32_t channels) {
  if (!image || !PLHasLayout(*image, kPLPixelFloat, channels) || image->width < 0 ||
      image->height < 0 || (!Empty(*image) && !image->pixels))
    PLThrow(kPLErrInvalid);
}

// A row count as the parallel-for's 32-bit count.
inline int32_t RowCount(int64_t rows) {
  if (rows > INT32_MAX) PLThrow(kPLErrInvalid);
  return rows < 0 ? 0 : static_cast<int32_t>(rows);
}

// Makes the CPU memory current (reading newer OpenCL content back when asked) and checks that
// the image has pixel memory to address.
inline void Prepare(PLImage& image, bool readBack) {
  image.MoveToCPU(readBack);
  NeedPixels(image);
}

// PLErr 5 unless the w x h rectangle at (x, y) lies inside the image; w and h are above 0.
inline void CheckRect(const PLImage& image, int64_t x, int64_t y, int64_t w, int64_t h) {
  if (x < 0 || y < 0 || x > image.width - w || y > image.height - h) PLThrow(kPLErrInvalid);
}

// Runs body(first, last) over bands of rows 0..rows-1 on the worker pool.
template <class Body> void ForRowBands(int64_t rows, Body&& body) {
  int32_t r = RowCount(rows);
  if (r < 1) return;
  ParallelForRows(ThreadCountForRows(r), r,
                  [&body](int32_t, bool, int32_t first, int32_t last) { body(first, last); });
}

template <class T> inline constexpr int32_t kFullValue = static_cast<int32_t>(kPLMaxOf<T>);

// m, already rounded by the caller's + 0.5, truncated into an integer pixel type: values below
// 0 and NaN give 0, values at or above the full value give the full value.
template <class T> inline T ClampTrunc(float m) {
  constexpr float full = static_cast<float>(kFullValue<T>);
  return m > 0.0f
             ? (m < full ? static_cast<T>(static_cast<int32_t>(m)) : static_cast<T>(kFullValue<T>))
             : T(0);
}

// The converting copies' rule for an integer destination: a source value times scale (the
// destination's maximum over the source's), rounded half up and clamped (NaN to 0).
template <class D, class S> inline D ConvertedInteger(S v, float scale) {
  return ClampTrunc<D>(scale * static_cast<float>(v) + 0.5f);
}

// The same in double precision.
template <class T> inline T ClampTruncDouble(double m) {
  constexpr double full = kFullValue<T>;
  if (!(m > 0.0)) return T(0);
  return m < full ? static_cast<T>(static_cast<int32_t>(m)) : static_cast<T>(kFullValue<T>);
}

// Conversion toward zero to a 32-bit integer. NaN and values outside the 32-bit range give
// INT32_MIN, the x86 "indefinite" integer, whose low 8 and 16 bits are 0.
inline int32_t TruncOrIndefinite(float v) {
  return (v >= -2147483648.0f && v < 2147483648.0f) ? static_cast<int32_t>(v) : INT32_MIN;
}

} // namespace plpix
