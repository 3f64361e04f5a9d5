/*
 * Holds a plane of floats that is either owned or borrowed, and gamma-encodes a one-channel float
 * image in place. The owns flag alone decides whether release frees data, so create and wrap both
 * release first and then set the fields. Copy, clear and overlap code works from the current width
 * and height, which also fix the distance between rows.
 */
#include "features/planes/FloatImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

int32_t QV_FloatImage::create(int32_t w, int32_t h) {
  release();
  if (w <= 0 || h <= 0) return kPLErrInvalid;
  // Widening before multiplying keeps the byte count exact: two positive int32 sizes times 4 stay
  // below 2^64.
  data = static_cast<float*>(
      QVMemTryAlloc(static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * sizeof(float)));
  if (!data) return kPLErrMemory;
  width = w;
  height = h;
  owns = 1;
  return 0;
}

void QV_FloatImage::clear() {
  width = height = 0;
  data = nullptr;
  owns = 0;
}

void QV_FloatImage::release() {
  if (owns) QVMemFree(data);
  clear();
}

int32_t QV_FloatImage::wrap(int32_t w, int32_t h, float* external) {
  release();
  width = w;
  height = h;
  data = external;
  return 0;
}

int32_t QV_FloatImage::ensureSize(int32_t w, int32_t h, bool throwOnFailure) {
  if (w <= 0 || h <= 0) {
    if (throwOnFailure) PLThrow(kPLErrInvalid);
    return kPLErrInvalid;
  }
  // After 100 x 100 shrinks to 10 x 10, a request for 20 x 20 allocates again, since 400 exceeds
  // the current 100. A failed create has already released the old samples.
  if (data && pixelCount() >= static_cast<int64_t>(w) * h) {
    width = w;
    height = h;
    return 0;
  }
  const int32_t code = create(w, h);
  if (code != 0 && throwOnFailure) PLThrow(code);
  return code;
}

void QV_FloatImage::copyRowTo(QV_FloatImage& rowImage, int32_t y) const {
  if (!data || !rowImage.data || y < 0 || y >= height || rowImage.width > width)
    PLThrow(kPLErrInvalid);
  std::memcpy(rowImage.data, row(y), static_cast<size_t>(rowImage.width) * sizeof(float));
}

void QV_FloatImage::copyRowFrom(QV_FloatImage& image, int32_t x, int32_t y) const {
  // Here the argument is the destination; the 64-bit sum keeps x + width from wrapping.
  if (!data || !image.data || x < 0 || y < 0 || y >= image.height ||
      static_cast<int64_t>(x) + width > image.width)
    PLThrow(kPLErrInvalid);
  std::memcpy(image.row(y) + x, data, static_cast<size_t>(width) * sizeof(float));
}

bool QV_FloatImage::overlaps(const QV_FloatImage& other) const {
  if (!data || !other.data) return false;
  const auto a0 = reinterpret_cast<uintptr_t>(data), b0 = reinterpret_cast<uintptr_t>(other.data);
  const auto a1 = a0 + static_cast<uintptr_t>(pixelCount()) * sizeof(float);
  const auto b1 = b0 + static_cast<uintptr_t>(other.pixelCount()) * sizeof(float);
  // The ranges are half-open, so planes that merely touch do not overlap.
  return a0 < b1 && b0 < a1;
}

void QV_FloatImage::zero() {
  if (data) std::fill(data, data + pixelCount(), 0.0f);
}

namespace {

void GammaScaleRows(int32_t, bool, int32_t first, int32_t last, PLImage* image, float inverse) {
  for (int32_t y = first; y <= last; ++y) {
    float* v = reinterpret_cast<float*>(image->PixelAddress(0, y));
    for (int64_t x = 0; x < image->width; ++x)
      v[x] = std::pow(std::max(v[x], 0.0f), inverse) * 255.0f;
  }
}

} // namespace

void applyGammaScale(PLImage& image, float gamma) {
  // The negated comparison also rejects a NaN gamma.
  if (image.channels != 1 || image.pixelType != kPLPixelFloat || !(gamma > 0.0f) ||
      !std::isfinite(gamma) || image.height > INT32_MAX)
    PLThrow(kPLErrInvalid);
  image.MoveToCPU(true);
  if (!image.pixels || image.width <= 0 || image.height <= 0) return;
  const int32_t rows = static_cast<int32_t>(image.height);
  const float inverse = 1.0f / gamma;
  ParallelForRows(ThreadCountForRows(rows), rows, &GammaScaleRows, &image, inverse);
}
