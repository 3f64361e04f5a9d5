#pragma once
// Single-channel float images of the feature-based estimation, and the gamma encoding of the
// robust detector's working image.
#include <cstdint>

#include "image/core/QVMem.h"

class PLImage;

// width x height floats, rows packed one after another, row 0 first. The record may hold more
// storage than its current size (after ensureSize or a conversion reused it); reuse tests
// compare with the current width x height only. Owned storage is freed by release and by the
// destructor.
struct QV_FloatImage : QVMem {
  QV_FloatImage() = default;
  ~QV_FloatImage() { release(); }
  QV_FloatImage(const QV_FloatImage&) = delete;
  QV_FloatImage& operator=(const QV_FloatImage&) = delete;

  // Releases the record and allocates width x height floats (not cleared). 0, 1 when the memory
  // cannot be had (the record is then empty), 5 for a size that is not positive.
  int32_t create(int32_t width, int32_t height);
  // Forgets every field without freeing: for a record whose storage went to another owner.
  void clear();
  // Frees owned storage; every field becomes 0.
  void release();
  // Refers to external storage without owning it (after releasing the record). 0.
  int32_t wrap(int32_t width, int32_t height, float* data);
  // Keeps the storage when it holds at least width x height floats (only the size changes),
  // else allocates anew. 0; on failure PLErr 1 when throwOnFailure, else 1; 5 for a size that
  // is not positive (thrown when throwOnFailure).
  int32_t ensureSize(int32_t width, int32_t height, bool throwOnFailure);
  // Copies rowImage.width floats from the start of row y into rowImage. PLErr 5 when the row
  // lies outside the image or is wider than it.
  void copyRowTo(QV_FloatImage& rowImage, int32_t y) const;
  // Copies this one-row image into image at (x, y). PLErr 5 when it does not fit there.
  void copyRowFrom(QV_FloatImage& image, int32_t x, int32_t y) const;
  // Sets width x height values to 0 when storage is present.
  void zero();

  // True when the current samples of the two records share memory.
  bool overlaps(const QV_FloatImage& other) const;

  float* row(int32_t y) const { return data + static_cast<int64_t>(y) * width; }
  int64_t pixelCount() const { return static_cast<int64_t>(width) * height; }

  int32_t width = 0;
  int32_t height = 0;
  float* data = nullptr;
  uint8_t owns = 0;
};

// Every sample v of a one-channel float image becomes powf(max(v, 0), 1 / gamma) x 255; rows
// in parallel. PLErr 5 for another layout or a gamma that is not a positive finite number.
void applyGammaScale(PLImage& image, float gamma);
