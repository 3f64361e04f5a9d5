#pragma once
// Internal helpers of the colour statistics: argument checks and row access of 4-channel float
// images.
#include "core/PLImage.h"
#include "PixelRows.h"

namespace plstats {

// The image as a readable 4-channel float image, CPU memory brought up to date; PLErr 5 for a
// null image, another layout or missing pixels.
inline PLImage& ReadableRGBA(PLImage* image) {
  PLImage& im = plpix::Need(image);
  if (im.pixelType != kPLPixelFloat || im.channels != 4) PLThrow(kPLErrInvalid);
  im.SyncToCPU();
  if (!plpix::Empty(im) && !im.pixels) PLThrow(kPLErrInvalid);
  return im;
}

// The same for an image about to be changed in place: moved to CPU memory with read-back.
inline PLImage& WritableRGBA(PLImage* image) {
  PLImage& im = plpix::Need(image);
  if (im.pixelType != kPLPixelFloat || im.channels != 4) PLThrow(kPLErrInvalid);
  plpix::Prepare(im, true);
  return im;
}

inline float* FloatRow(const PLImage& image, int64_t y) {
  return reinterpret_cast<float*>(image.RawPixelAddress(0, y));
}

// Runs body(row pointer, width) on every logical row of a float image, rows split over the pool.
template <class Body> void ForFloatRows(PLImage& image, Body&& body) {
  if (plpix::Empty(image)) return;
  const int64_t w = image.width;
  plpix::ForRowBands(image.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) body(FloatRow(image, y), w);
  });
}

} // namespace plstats
