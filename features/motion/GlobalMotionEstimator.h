#pragma once
// The global motion between two grey images: a translation, a rigid motion (rotation and
// translation) or a similarity (rotation, uniform scale and translation), found directly from
// the grey levels, coarse to fine, with a confidence. Within a sequence the pyramid of each
// second image is kept as the first image of the next call.
//
// Images are one-channel float planes of grey levels in [0, 1]. Every operation but create
// reports failure by its result; a failure releases both pyramids, so that a following call
// that reuses the first pyramid fails until prepareFirstImage succeeds again.
#include <cstdint>

#include "features/motion/GaussianScaleSpace.h"
#include "features/motion/GlobalConstraintEstimator.h"
#include "features/planes/FloatImage.h"
#include "image/core/PLImage.h"
#include "image/filtering/Transform3x3.h"

// Pyramid levels for an image whose longer side is m (at least 1): (int)min(ceil(ln m), 7) +
// (int)floor(m / 800) - 1. 100 gives 4, 640 6, 1920 8, 3200 10 (more than a scale space holds).
int32_t globalMotionLevelCount(int32_t m);

struct QV_GlobalMotionEstimator {
  QV_GlobalMotionEstimator() = default;
  ~QV_GlobalMotionEstimator() { release(); }
  QV_GlobalMotionEstimator(const QV_GlobalMotionEstimator&) = delete;
  QV_GlobalMotionEstimator& operator=(const QV_GlobalMotionEstimator&) = delete;

  // Makes the two scale spaces and the estimator (status 0); when memory runs out, what was made
  // is destroyed and status becomes 1 (the owner turns it into PLErr 1).
  void create();
  // Destroys the three objects.
  void release();
  // Destroys and makes the three objects again with their defaults; status is kept.
  void reset();

  // Builds the first pyramid from the image for a sequence and sets the estimator's levels.
  // False when the pyramid cannot be had, or one of another size is kept from before.
  bool prepareFirstImage(const QV_FloatImage& image);
  // The motion from first to second: kind 0 translation, 1 rigid, 2 similarity (any other kind
  // estimates a similarity and returns the identity). Translations are divided by scale, the
  // factor by which the caller reduced its images. With reuse the kept first pyramid stands for
  // the first image and only second is read; the second pyramid is kept for the next call.
  // confidence (may be null) receives the estimator's confidence. False for missing images,
  // sizes that do not fit the kept pyramid, a scale that is not a positive finite number, too
  // many levels, no memory or a failed estimation.
  bool estimateMotion(const QV_FloatImage& first, const QV_FloatImage& second, float scale,
                      int32_t kind, bool reuse, Transform3x3& out, float* confidence);
  // The three kinds on the same pyramids, one estimation after the other.
  bool estimateMotionAllKinds(const QV_FloatImage& first, const QV_FloatImage& second, float scale,
                              bool reuse, Transform3x3& outTranslation, Transform3x3& outRigid,
                              Transform3x3& outSimilarity, float* confidence);
  // The estimator's change map (QV_GlobalConstraintEstimator::changeMap, with its refusals);
  // null without an estimator.
  uint8_t* changeMap(int32_t* width, int32_t* height, PLImage* firstImage, PLImage* secondImage,
                     const Transform3x3& transform);

  QV_GaussianScaleSpace* first = nullptr;
  QV_GaussianScaleSpace* second = nullptr;
  QV_GlobalConstraintEstimator* estimator = nullptr;
  int32_t status = 0;

private:
  bool estimateKinds(const QV_FloatImage& firstImage, const QV_FloatImage& secondImage, float scale,
                     bool reuse, const int32_t* kinds, Transform3x3* const* outs, int32_t count,
                     float* confidence);
  void releasePyramids();
};
