#pragma once
// One global motion estimation between two built scale spaces, with its settings and the
// per-level work buffers it keeps between estimations of one size, and the change map that shows
// where two images still disagree once the motion is known.
#include <cstdint>

#include "features/motion/GaussianScaleSpace.h"
#include "features/planes/FloatImage.h"
#include "image/core/PLImage.h"
#include "image/filtering/Transform3x3.h"

// Allocates the three float work pyramids and the 16-bit mask pyramid for height x width up to
// *maxLevel (which may be lowered), unless *allocated says they exist for this size and cover
// *maxLevel already. Anything allocated before is freed first. False when memory runs out
// (nothing is then left allocated).
bool prepareEstimatorPyramids(int32_t height, int32_t width, int32_t* maxLevel, uint8_t* allocated,
                              FloatLevel* gradXw, FloatLevel* gradYw, FloatLevel* residual,
                              ShortLevel* mask);
// Frees levels 0 .. count - 1 of the four pyramids when *allocated, and clears it.
void freeEstimatorPyramids(int32_t count, uint8_t* allocated, FloatLevel* gradXw,
                           FloatLevel* gradYw, FloatLevel* residual, ShortLevel* mask);

class QV_GlobalConstraintEstimator : public QVMem {
public:
  QV_GlobalConstraintEstimator() = default;
  virtual ~QV_GlobalConstraintEstimator();
  QV_GlobalConstraintEstimator(const QV_GlobalConstraintEstimator&) = delete;
  QV_GlobalConstraintEstimator& operator=(const QV_GlobalConstraintEstimator&) = delete;

  // The motion from the first space's image to the second's on levels startLevel .. endLevel,
  // the support given by mask (the first image's size) == key. mode 1 translation, 2 rigid, 3
  // similarity. out ([x y 1] x out) is written only on success. False for spaces that are not
  // built or differ in size, caps or levels that do not fit, another mode, no memory, a failed
  // estimation, or a PLErr of the pool.
  bool estimate(QV_GaussianScaleSpace& first, QV_GaussianScaleSpace& second, const uint16_t* mask,
                uint16_t key, Transform3x3& out, int32_t mode);

  // An 8-bit map of first's size, stored bottom row first: high where a 21 x 21 window looks
  // different in the two images and the last estimation did not trust the pixel, 0 where the
  // images moved by the transform do not overlap. The map stays owned here until the next map
  // or destruction. Null, with width and height unwritten, when no estimation has succeeded yet
  // or memory runs out. PLErr 5 for missing images, images of different sizes or a layout the
  // luminance conversion refuses, a singular transform, or the code other than 1 of a failed
  // resize or warp; a PLErr of the pool passes through.
  uint8_t* changeMap(int32_t* width, int32_t* height, PLImage* first, PLImage* second,
                     const Transform3x3& transform);

  int32_t lastHeight = 0;
  int32_t lastWidth = 0;
  int32_t scaleMode = 0;
  int32_t levelIterations = 7;
  int32_t irlsIterations = 8;
  double storedScale = 8.0;
  int32_t startCapSetting = -1; // -1 with upgradeCapSetting -1: no caps
  int32_t upgradeCapSetting = -1;
  int32_t startLevel = 0;
  int32_t endLevel = 0;
  int32_t maxLevelIndex = 0;
  double inlierWeight = static_cast<double>(0.2f);
  uint8_t plainWeights = 0;
  uint8_t buffersAllocated = 0;
  uint8_t weightsAllocated = 0;
  FloatLevel gradXw[kPyramidRecords];
  FloatLevel gradYw[kPyramidRecords];
  FloatLevel residual[kPyramidRecords];
  FloatLevel weights[kPyramidRecords];
  ShortLevel mask[kPyramidRecords];
  int32_t startCap = 0;
  int32_t upgradeCap = 0;
  int32_t computeConfidence = 1;
  double confidence = 0.0;
  uint8_t* changeMapBytes = nullptr;

private:
  bool estimateOnLevels(QV_GaussianScaleSpace& first, QV_GaussianScaleSpace& second,
                        const uint16_t* maskValues, uint16_t key, Transform3x3& out, int32_t mode);
  void measureConfidence(const double* params, double cx, double cy, int32_t kind, uint16_t key);

  // The level whose weights the change map reads: the end level of the last estimation that
  // succeeded, -1 when the weights hold nothing to trust.
  int32_t mapLevel_ = -1;
};

// The dissimilarity of two windows of one size: with their variances vA, vB and correlation rho
// (1 when a variance is 0), (1 - |rho| rho) x max(vA, vB), the factor at most 1; all in single
// precision. PLErr 5 for windows of different sizes or without samples.
float windowDissimilarity(const QV_FloatImage& A, const QV_FloatImage& B);

// Bilinear sample of a float image at (x, y) from pixel (trunc(x), trunc(y)) and its right and
// lower neighbours; 0 unless that pixel lies in columns 0 .. width - 2 and rows 0 .. height - 2
// (so that positions between -1 and 0 extrapolate from the first pixels).
float sampleBilinear(const QV_FloatImage& image, float x, float y);
// The same for a position known to pass that test (trunc(x), trunc(y) inside the image but for
// the last column and row).
inline float sampleBilinearInside(const QV_FloatImage& image, float x, float y) {
  const int32_t i = static_cast<int32_t>(x), j = static_cast<int32_t>(y);
  const float fx = x - static_cast<float>(i), fy = y - static_cast<float>(j);
  const float* r0 = image.data + static_cast<int64_t>(j) * image.width + i;
  const float* r1 = r0 + image.width;
  return (1.0f - fx) * (1.0f - fy) * r0[0] + fx * (1.0f - fy) * r0[1] + (1.0f - fx) * fy * r1[0] +
         fx * fy * r1[1];
}
