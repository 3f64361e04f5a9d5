#pragma once
// Pyramids of float planes for the feature trackers: level 0 at the size asked for, each further
// level width / subsampling by height / subsampling (integer division) of the one below.
#include <cstdint>

#include "features/planes/FloatImage.h"

class QV_PlaneResizer;

// One block: this header, then the level pointers, the widths and the heights.
struct QV_FloatPyramid {
  QV_FloatImage** levels;
  int32_t* widths;
  int32_t* heights;
  int32_t levelCount;
  int32_t subsampling;
};
static_assert(sizeof(QV_FloatPyramid) == 32);

// Null when a size, the subsampling or the level count is below 1, when a level would have no
// pixels, or when memory runs out (nothing is left allocated).
QV_FloatPyramid* createPyramid(int32_t width, int32_t height, int32_t subsampling, int32_t levels);
// Frees every level and the block; null is ignored.
void releasePyramid(QV_FloatPyramid* pyramid);

// Copies the plane into level 0 (PLErr 5 unless it has level 0's size) and resamples each level
// from the one below with the Mitchell filter widened by blur; no other smoothing. A failure of
// the resampling is raised as PLErr.
void buildPyramid(const QV_FloatImage& image, QV_FloatPyramid& pyramid, float blur);
// The same for a pyramid whose level 0 already holds the plane; resizer, when given, does the
// resampling (the same samples).
void buildPyramidLevels(QV_FloatPyramid& pyramid, float blur, QV_PlaneResizer* resizer = nullptr);

// computeGradients on every level into the matching levels of the two gradient pyramids (which
// must have as many levels). 0, 5 for pyramids that do not match, or the first failure. lent,
// when given, serves as the convolutions' temporary plane.
int32_t computePyramidGradients(const QV_FloatPyramid& pyramid, QV_FloatPyramid& gradX,
                                QV_FloatPyramid& gradY, float sigma, QV_FloatImage* lent = nullptr);
