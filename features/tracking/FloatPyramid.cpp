/*
 * Creates, fills and frees image pyramids, and derives gradient pyramids from them. One block
 * holds the header, level pointers and sizes, while each level image is allocated separately and
 * owned by the pyramid. Level 0 must be filled before the coarser levels, since each is resampled
 * from the one below. Creation fails with null, building throws, and the gradient pass returns an
 * error code.
 */
#include "features/tracking/FloatPyramid.h"

#include <algorithm>

#include "features/planes/FloatFilters.h"
#include "features/planes/PlaneResize.h"

QV_FloatPyramid* createPyramid(int32_t width, int32_t height, int32_t subsampling, int32_t levels) {
  if (width < 1 || height < 1 || subsampling < 1 || levels < 1) return nullptr;
  const uint64_t n = static_cast<uint64_t>(levels);
  // Each level needs 16 bytes: an 8-byte image pointer, a 4-byte width and a 4-byte height.
  auto* block = static_cast<uint8_t*>(QVMemTryAlloc(sizeof(QV_FloatPyramid) + 16u * n));
  if (!block) return nullptr;
  auto* pyramid = reinterpret_cast<QV_FloatPyramid*>(block);
  pyramid->levels = reinterpret_cast<QV_FloatImage**>(block + sizeof(QV_FloatPyramid));
  pyramid->widths = reinterpret_cast<int32_t*>(pyramid->levels + n);
  pyramid->heights = pyramid->widths + n;
  pyramid->levelCount = levels;
  pyramid->subsampling = subsampling;
  // Cleared before any image is made, so that a release after a failure part way deletes only null
  // pointers beyond the last level created.
  std::fill(pyramid->levels, pyramid->levels + n, nullptr);
  for (int32_t i = 0; i < levels; ++i) {
    pyramid->widths[i] = width;
    pyramid->heights[i] = height;
    try {
      pyramid->levels[i] = new QV_FloatImage;
    } catch (PLErr) {
      releasePyramid(pyramid);
      return nullptr;
    }
    if (pyramid->levels[i]->create(width, height) != 0) {
      releasePyramid(pyramid);
      return nullptr;
    }
    // Integer division drops the remainder: 640 x 480 with a subsampling of 8 gives 80 x 60, then
    // 10 x 7.
    width /= subsampling;
    height /= subsampling;
  }
  return pyramid;
}

void releasePyramid(QV_FloatPyramid* pyramid) {
  if (!pyramid) return;
  for (int32_t i = 0; i < pyramid->levelCount; ++i) delete pyramid->levels[i];
  QVMemFree(pyramid);
}

void buildPyramid(const QV_FloatImage& image, QV_FloatPyramid& pyramid, float blur) {
  QV_FloatImage& base = *pyramid.levels[0];
  // Sizes must match exactly because the copy below is one flat run of pixelCount() values.
  if (!image.data || image.width != base.width || image.height != base.height)
    PLThrow(kPLErrInvalid);
  std::copy(image.data, image.data + image.pixelCount(), base.data);
  buildPyramidLevels(pyramid, blur);
}

void buildPyramidLevels(QV_FloatPyramid& pyramid, float blur, QV_PlaneResizer* resizer) {
  // Ascending order matters: each pass reads the level the previous pass wrote, so the blur
  // accumulates towards the coarse end.
  for (int32_t i = 1; i < pyramid.levelCount; ++i) {
    const QV_FloatImage& below = *pyramid.levels[i - 1];
    QV_FloatImage& level = *pyramid.levels[i];
    if (const int32_t code =
            resizer ? resizer->resize(below, level, 4, blur) : PLResizePlane(below, level, 4, blur))
      PLThrow(code);
  }
}

int32_t computePyramidGradients(const QV_FloatPyramid& pyramid, QV_FloatPyramid& gradX,
                                QV_FloatPyramid& gradY, float sigma, QV_FloatImage* lent) {
  if (gradX.levelCount != pyramid.levelCount || gradY.levelCount != pyramid.levelCount)
    return kPLErrInvalid;
  // Stops at the first error, leaving the gradients of the finer levels already written.
  for (int32_t i = 0; i < pyramid.levelCount; ++i)
    if (const int32_t code =
            computeGradients(*pyramid.levels[i], *gradX.levels[i], *gradY.levels[i], sigma, lent))
      return code;
  return 0;
}
