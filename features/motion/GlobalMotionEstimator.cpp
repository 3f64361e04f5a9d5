/*
 * Drives the estimator from plain float images and turns its matrix into a transform of the
 * requested kind. A sequence begins by building the first pyramid and setting the estimator's
 * levels; each later call with reuse fills only the second pyramid, estimates, and swaps the two
 * so that the newest image becomes the next first one. Calls without reuse build both pyramids and
 * drop them afterwards. Single-kind and all-kinds requests share one routine, which differs only
 * in the list of kinds it walks through.
 */
#include "features/motion/GlobalMotionEstimator.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// The motion of one kind from the estimator's matrix M = [[1 + a, c, 0], [b, 1 + d, 0], [tx,
// ty, 1]]: the rotation of its first column, its scale for a similarity, the translation divided
// by scale.
void BuildOutput(const Transform3x3& M, int32_t kind, float scale, Transform3x3& out) {
  out.setIdentity();
  if (kind < 0 || kind > 2) return;
  // Points are row vectors, so the first column holds the factors that x and y contribute to the
  // new x. Entries 0 and 1 give an angle of pi / 2, which the negative factor below turns into -90
  // degrees.
  const double angle = std::atan2(M.m[3], M.m[0]);
  // The length of the first column is the scale: 1.2 and 1.6 give 2. Only a similarity uses it; a
  // rigid motion keeps scale 1.
  const float s = static_cast<float>(std::sqrt(M.m[0] * M.m[0] + M.m[3] * M.m[3]));
  // Takes the shift back to the caller's unreduced images: 3 pixels at scale 0.5 become 6.
  const float tx = static_cast<float>(M.m[6] / scale);
  const float ty = static_cast<float>(M.m[7] / scale);
  const float degrees = static_cast<float>(angle * -57.29577951308232);
  out.rotate(kind == 0 ? 0.0 : degrees, out);
  out.scale(kind == 2 ? s : 1.0, kind == 2 ? s : 1.0);
  out.translate(tx, ty);
}

// Kinds outside 0 .. 2 also map to 3, so the estimator never refuses the mode.
int32_t ModeOfKind(int32_t kind) { return kind == 0 ? 1 : kind == 1 ? 2 : 3; }

bool Usable(const QV_FloatImage& image) {
  return image.data && image.width > 0 && image.height > 0;
}

// Fills the space from the image when the space was built for the image's size.
bool FillFrom(QV_GaussianScaleSpace& space, const QV_FloatImage& image) {
  // fill receives only the data pointer and cannot know the image's size, so this comparison is
  // what keeps it from reading past the plane.
  if (!space.built || space.width != image.width || space.height != image.height) return false;
  try {
    return space.fill(image.data) == 0;
  } catch (PLErr) {
    return false;
  }
}

struct MaskFree {
  void operator()(uint16_t* p) const { QVMemFree(p); }
};

} // namespace

int32_t globalMotionLevelCount(int32_t m) {
  // For 1000, ln is 6.9, rounded up to 7, plus 1 for the 800 step, minus 1, giving 7. Tiny sides
  // give no level: 1 yields -1 and 2 yields 0, so callers must check the result.
  return static_cast<int32_t>(std::min(std::ceil(std::log(static_cast<double>(m))), 7.0)) +
         static_cast<int32_t>(std::floor(static_cast<float>(m) / 800.0f)) - 1;
}

void QV_GlobalMotionEstimator::create() {
  // Drops objects from an earlier create, which would otherwise leak when the pointers are
  // overwritten.
  release();
  status = 0;
  try {
    // Each pointer is stored before the next allocation, so a throw midway leaves the rest null
    // and release destroys exactly what was made.
    first = new QV_GaussianScaleSpace();
    second = new QV_GaussianScaleSpace();
    estimator = new QV_GlobalConstraintEstimator();
  } catch (PLErr) {
    release();
    status = 1;
  }
}

void QV_GlobalMotionEstimator::release() {
  delete first;
  delete second;
  delete estimator;
  first = second = nullptr;
  estimator = nullptr;
}

// The new estimator has default settings and the kept pyramid is gone, so a sequence has to be
// prepared again afterwards.
void QV_GlobalMotionEstimator::reset() {
  const int32_t kept = status;
  release();
  create();
  status = kept;
}

void QV_GlobalMotionEstimator::releasePyramids() {
  if (first) first->release();
  if (second) second->release();
}

bool QV_GlobalMotionEstimator::prepareFirstImage(const QV_FloatImage& image) {
  if (!first || !second || !estimator) return false;
  if (Usable(image)) {
    const int32_t m = std::max(image.width, image.height);
    // n - 1 is the level count and e its coarsest index: a longer side of 640 gives a count of 6,
    // n = 7 and e = 5.
    const int32_t n = globalMotionLevelCount(m) + 1;
    const int32_t e = n - 2;
    if (first->build(image.height, image.width, n - 1) == 0 && FillFrom(*first, image) && e >= 0 &&
        e < kPyramidRecords) {
      // Set here because calls with reuse do not touch the levels and depend on these values.
      estimator->startLevel = e;
      estimator->endLevel = 0;
      return true;
    }
  }
  releasePyramids();
  return false;
}

bool QV_GlobalMotionEstimator::estimateMotion(const QV_FloatImage& firstImage,
                                              const QV_FloatImage& secondImage, float scale,
                                              int32_t kind, bool reuse, Transform3x3& out,
                                              float* confidence) {
  Transform3x3* outs[1] = {&out};
  return estimateKinds(firstImage, secondImage, scale, reuse, &kind, outs, 1, confidence);
}

bool QV_GlobalMotionEstimator::estimateMotionAllKinds(const QV_FloatImage& firstImage,
                                                      const QV_FloatImage& secondImage, float scale,
                                                      bool reuse, Transform3x3& outTranslation,
                                                      Transform3x3& outRigid,
                                                      Transform3x3& outSimilarity,
                                                      float* confidence) {
  static constexpr int32_t kKinds[3] = {0, 1, 2};
  // Similarity comes last, so the confidence returned is its own; each estimation overwrites the
  // one before.
  Transform3x3* outs[3] = {&outTranslation, &outRigid, &outSimilarity};
  return estimateKinds(firstImage, secondImage, scale, reuse, kKinds, outs, 3, confidence);
}

bool QV_GlobalMotionEstimator::estimateKinds(const QV_FloatImage& firstImage,
                                             const QV_FloatImage& secondImage, float scale,
                                             bool reuse, const int32_t* kinds,
                                             Transform3x3* const* outs, int32_t count,
                                             float* confidence) {
  if (!first || !second || !estimator) return false;
  auto fail = [&] {
    releasePyramids();
    return false;
  };
  // The negated comparison also refuses NaN; infinity would pass it and needs the second test.
  if (!Usable(firstImage) || !Usable(secondImage) || !(scale > 0.0f) || !std::isfinite(scale))
    return fail();
  // Even with reuse, firstImage must be usable and its size determines the level count, although
  // its pixels are not read.
  const int32_t L = globalMotionLevelCount(std::max(firstImage.width, firstImage.height));

  if (!reuse) {
    // A call of its own builds both pyramids afresh, whatever an earlier sequence kept.
    releasePyramids();
    if (first->build(firstImage.height, firstImage.width, L) != 0 ||
        second->build(secondImage.height, secondImage.width, L) != 0 ||
        !FillFrom(*first, firstImage))
      return fail();
  } else if (!first->built || second->build(secondImage.height, secondImage.width, L) != 0) {
    return fail();
  }

  // The whole first image is the support.
  const int64_t pixels = static_cast<int64_t>(first->width) * first->height;
  std::unique_ptr<uint16_t, MaskFree> mask(
      static_cast<uint16_t*>(QVMemTryAlloc(static_cast<uint64_t>(pixels) * sizeof(uint16_t))));
  if (!mask) return fail();
  std::fill(mask.get(), mask.get() + pixels, uint16_t(255));

  if (!reuse) {
    if (L - 1 < 0 || L - 1 >= kPyramidRecords) return fail();
    estimator->startLevel = L - 1;
    estimator->endLevel = 0;
  }
  // The second space is filled in both cases, after the cheaper refusals. If its size differs from
  // a kept first pyramid, the estimator refuses the pair.
  if (!FillFrom(*second, secondImage)) return fail();

  // Each kind is a full estimation on the same two pyramids. A failure ends the call, but outputs
  // of earlier kinds are already written by then.
  for (int32_t i = 0; i < count; ++i) {
    Transform3x3 M;
    if (!estimator->estimate(*first, *second, mask.get(), 255, M, ModeOfKind(kinds[i])))
      return fail();
    BuildOutput(M, kinds[i], scale, *outs[i]);
  }
  if (confidence)
    *confidence =
        estimator->computeConfidence == 1 ? static_cast<float>(estimator->confidence) : 0.0f;

  // After the swap, first holds the image just read, and the older pyramid's object is rebuilt for
  // the next image.
  if (!reuse)
    releasePyramids();
  else
    first->swap(*second);
  return true;
}

uint8_t* QV_GlobalMotionEstimator::changeMap(int32_t* width, int32_t* height, PLImage* firstImage,
                                             PLImage* secondImage, const Transform3x3& transform) {
  if (!estimator) return nullptr;
  // The bytes belong to the estimator, so release and reset end their life too.
  return estimator->changeMap(width, height, firstImage, secondImage, transform);
}
