/*
 * Recovers one global motion between two built scale spaces and returns it as a 3 x 3 matrix. The
 * public call wraps the real work so that a pool exception becomes a plain failure. That work
 * validates sizes and settings, brings the buffers to the image size, copies the support into mask
 * level 0 and hands everything to the coarse-to-fine schedule. The buffers outlive a call and are
 * shared: confidence is counted from the mask and weights the schedule has just filled, and the
 * robust scale it ends with is the input of the next estimation.
 */
#include "features/motion/GlobalConstraintEstimator.h"

#include <algorithm>
#include <atomic>

#include "features/motion/GlobalMotionSchedule.h"
#include "features/motion/MotionModel.h"

namespace {

// Only level 0 is compared for size and only maxLevel for presence, which relies on levels being
// filled from 0 upward. maxLevel is used as an index unchecked, so callers must bring it into
// range first.
bool CoversLevels(const FloatLevel* pyramid, int32_t height, int32_t width, int32_t maxLevel) {
  return pyramid[0].data && pyramid[0].height == height && pyramid[0].width == width &&
         pyramid[maxLevel].data;
}

// The bounding box of the pixels holding key: (smallest column, smallest row, largest column + 1,
// largest row + 1); an empty support gives (width, height, 1, 1).
void SupportBox(const uint16_t* mask, int32_t width, int32_t height, uint16_t key, int32_t box[4]) {
  // Minima start at the size and maxima at 1, so without a match the half-open ranges box[0] ..
  // box[2] and box[1] .. box[3] are empty and loops over them do nothing.
  box[0] = width;
  box[1] = height;
  box[2] = box[3] = 1;
  for (int32_t y = 0; y < height; ++y) {
    const uint16_t* row = mask + static_cast<int64_t>(y) * width;
    for (int32_t x = 0; x < width; ++x) {
      if (row[x] != key) continue;
      // The upper bounds are exclusive: matches in columns 3 to 5 give box[0] = 3 and box[2] = 6.
      box[0] = std::min(box[0], x);
      box[1] = std::min(box[1], y);
      box[2] = std::max(box[2], x + 1);
      box[3] = std::max(box[3], y + 1);
    }
  }
}

} // namespace

bool prepareEstimatorPyramids(int32_t height, int32_t width, int32_t* maxLevel, uint8_t* allocated,
                              FloatLevel* gradXw, FloatLevel* gradYw, FloatLevel* residual,
                              ShortLevel* mask) {
  // The range tests must precede CoversLevels, which indexes with *maxLevel. The first and the
  // last pyramid stand for all four, because they are allocated together and a failure frees them
  // together.
  if (*allocated && *maxLevel >= 0 && *maxLevel < kPyramidRecords &&
      CoversLevels(gradXw, height, width, *maxLevel) && mask[*maxLevel].data)
    return true;
  freeEstimatorPyramids(kPyramidRecords, allocated, gradXw, gradYw, residual, mask);
  // One maxLevel runs through the whole chain, so a level lowered by one allocation also limits
  // the following ones.
  if (allocFloatPyramid(gradXw, height, width, maxLevel) &&
      allocFloatPyramid(gradYw, height, width, maxLevel) &&
      allocFloatPyramid(residual, height, width, maxLevel) &&
      allocShortPyramid(mask, height, width, maxLevel)) {
    *allocated = 1;
    return true;
  }
  *allocated = 1;
  // The flag was raised just above because the freeing function returns at once when it is 0;
  // without that, the pyramids allocated before the failure would leak.
  freeEstimatorPyramids(kPyramidRecords, allocated, gradXw, gradYw, residual, mask);
  return false;
}

void freeEstimatorPyramids(int32_t count, uint8_t* allocated, FloatLevel* gradXw,
                           FloatLevel* gradYw, FloatLevel* residual, ShortLevel* mask) {
  if (!*allocated) return;
  freePyramid(gradXw, count);
  freePyramid(gradYw, count);
  freePyramid(residual, count);
  freePyramid(mask, count);
  *allocated = 0;
}

QV_GlobalConstraintEstimator::~QV_GlobalConstraintEstimator() {
  // The weights have a flag of their own, since they are allocated apart from the other four
  // pyramids and can exist without them.
  if (weightsAllocated) freePyramid(weights, kPyramidRecords);
  freeEstimatorPyramids(kPyramidRecords, &buffersAllocated, gradXw, gradYw, residual, mask);
  QVMemFree(changeMapBytes);
}

bool QV_GlobalConstraintEstimator::estimate(QV_GaussianScaleSpace& first,
                                            QV_GaussianScaleSpace& second,
                                            const uint16_t* maskValues, uint16_t key,
                                            Transform3x3& out, int32_t mode) {
  try {
    return estimateOnLevels(first, second, maskValues, key, out, mode);
  } catch (PLErr) {
    // Only the pool itself throws on the way; the estimation reports it as a failure.
    confidence = 0.0;
    // The throw may have come while the weights were being rewritten, so the change map must not
    // read them.
    mapLevel_ = -1;
    return false;
  }
}

bool QV_GlobalConstraintEstimator::estimateOnLevels(QV_GaussianScaleSpace& first,
                                                    QV_GaussianScaleSpace& second,
                                                    const uint16_t* maskValues, uint16_t key,
                                                    Transform3x3& out, int32_t mode) {
  // Cleared before any check, so that every early return leaves no level for the change map; it is
  // set again only after the schedule succeeds.
  mapLevel_ = -1;
  if (!first.built || !second.built || first.levels < 1 || second.levels < 1 ||
      first.height != second.height || first.width != second.width || !maskValues)
    return false;
  const int32_t height = first.height, width = first.width;
  // Old buffers go as soon as the size differs, ahead of the settings checks, so a call refused
  // there does not keep buffers of the previous size.
  if (height != lastHeight || width != lastWidth) {
    if (weightsAllocated) freePyramid(weights, kPyramidRecords);
    weightsAllocated = 0;
    freeEstimatorPyramids(kPyramidRecords, &buffersAllocated, gradXw, gradYw, residual, mask);
  }
  lastHeight = height;
  lastWidth = width;
  confidence = 0.0;

  // Both settings at -1 mean no caps. Otherwise the upgrade cap must be at least 0 and strictly
  // below the start cap: 4 with 2 passes, while 2 with 2 or 3 with -1 is refused.
  const bool capsSet = !(startCapSetting == -1 && upgradeCapSetting == -1);
  if (capsSet && (upgradeCapSetting < 0 || upgradeCapSetting >= startCapSetting)) return false;
  // An end level below 0 or above the levels in use has no buffers to work on.
  if (startLevel < endLevel || endLevel < 0) return false;
  // The coarsest level both spaces have, then limited by startLevel: 5 and 4 levels give 3, and a
  // startLevel of 2 lowers that to 2. A startLevel that is too high is thus lowered silently.
  maxLevelIndex = std::min(first.levels, second.levels) - 1;
  if (maxLevelIndex < 0) return false;
  maxLevelIndex = std::min(startLevel, maxLevelIndex);

  // Even at an unchanged size a later call can ask for a coarser level than the kept weights
  // reach.
  if (weightsAllocated && !CoversLevels(weights, height, width, maxLevelIndex)) {
    freePyramid(weights, kPyramidRecords);
    weightsAllocated = 0;
  }
  if (!weightsAllocated) {
    if (!allocFloatPyramid(weights, height, width, &maxLevelIndex)) return false;
    weightsAllocated = 1;
  }
  if (!prepareEstimatorPyramids(height, width, &maxLevelIndex, &buffersAllocated, gradXw, gradYw,
                                residual, mask))
    return false;
  // Tested only now because both allocations above may have lowered maxLevelIndex.
  if (endLevel > maxLevelIndex) return false;

  // Only level 0 is filled here; the schedule derives the coarser mask levels from it by taking
  // every second row and column.
  std::copy(maskValues, maskValues + static_cast<int64_t>(height) * width, mask[0].data);

  GlobalMotionModel model;
  model.kind = mode;
  if (mode < 1 || mode > 3) return false;
  // Gives 2, 3 or 4 parameters. The schedule demands five support pixels per parameter on its
  // starting level, so 10, 15 or 20.
  model.paramCount = static_cast<uint8_t>(mode + 1);
  model.brightness = 1;
  model.cx = width * 0.5;
  model.cy = height * 0.5;
  SupportBox(maskValues, width, height, key, model.box);

  CoarseToFineRun run;
  run.key = key;
  run.model = &model;
  run.maxLevel = maxLevelIndex;
  run.usePyramids(first, second, mask, gradXw, gradYw, residual, weights);
  run.levelIterations = levelIterations;
  run.irlsIterations = irlsIterations;
  run.plainWeights = plainWeights;
  run.scaleMode = scaleMode;
  run.storedScale = storedScale;
  run.capsSet = capsSet;
  run.startCapSetting = startCapSetting;
  run.upgradeCapSetting = upgradeCapSetting;
  run.endLevel = endLevel;
  const bool estimated = estimateCoarseToFine(run);
  // Copied back before the result is tested. With a scaleMode other than 1 or 2, the next call
  // takes this stored value as its final robust scale.
  storedScale = run.storedScale;
  startCap = run.startCap;
  upgradeCap = run.upgradeCap;
  if (!estimated) return false;
  mapLevel_ = endLevel;

  // With any other setting, confidence stays at the 0 assigned above.
  if (computeConfidence == 1) measureConfidence(model.params, model.cx, model.cy, model.kind, key);

  double p[kMotionParams];
  // The parameters so far act about the image centre, whereas the matrix acts on plain pixel
  // coordinates. With cx = 320, a = 0.01 and no shift, x + 0.01 (x - 320) = 1.01 x - 3.2, so the
  // translation entry becomes -3.2.
  recentreModel(model, p, 0.0, 0.0);
  // The entries come out in single precision. They are rounded into floats first: GCC 12's
  // straight-line vectorizer at -O2 drops a double-float-double round trip written inline, so
  // the release build would hand out unrounded entries.
  const float entries[9] = {
      static_cast<float>(1.0 + p[kMotionA]), static_cast<float>(p[kMotionC]),       0.0f,
      static_cast<float>(p[kMotionB]),       static_cast<float>(1.0 + p[kMotionD]), 0.0f,
      static_cast<float>(p[kMotionTx]),      static_cast<float>(p[kMotionTy]),      1.0f};
  out.fromFloats(entries);
  return true;
}

// The share of the support on the end level that the motion keeps inside the level and whose
// weight exceeds inlierWeight; 0 when the motion moves more than seven eighths of it outside.
void QV_GlobalConstraintEstimator::measureConfidence(const double* params, double cx, double cy,
                                                     int32_t kind, uint16_t key) {
  GlobalMotionModel m;
  m.kind = kind;
  std::copy(params, params + kMotionParams, m.params);
  m.cx = cx;
  m.cy = cy;
  const int32_t u = endLevel;
  // Brings the full-resolution motion to the units of the end level, whose mask and weights are
  // counted; m is a copy, so the caller's model is unchanged.
  rescaleModel(m, m, u);
  const double* q = m.params;
  const ShortLevel& level = mask[u];
  const FloatLevel& w = weights[u];
  // Bands may run concurrently, so each counts in local variables and adds to these totals once at
  // its end.
  std::atomic<int64_t> total{0}, inside{0}, good{0};
  forRowBands(level.height, [&](int32_t first, int32_t last) {
    int64_t t = 0, in = 0, g = 0;
    for (int32_t y = first; y <= last; ++y) {
      const uint16_t* row = level.row(y);
      const double dy = y - m.cy;
      for (int32_t x = 0; x < level.width; ++x) {
        if (row[x] != key) continue;
        ++t;
        const double dx = x - m.cx;
        // A NaN position fails the comparisons below and so counts as outside.
        const double xt = x + q[kMotionTx] + q[kMotionA] * dx + q[kMotionB] * dy;
        const double yt = y + q[kMotionTy] + q[kMotionC] * dx + q[kMotionD] * dy;
        // Truncated toward zero, the position is inside from -1 (exclusive) on.
        if (!(xt > -1.0 && yt > -1.0 && xt < level.width && yt < level.height)) continue;
        ++in;
        if (w.at(x, y) > inlierWeight) ++g;
      }
    }
    total += t;
    inside += in;
    good += g;
  });
  // The division is an integer one: of 1000 support pixels, 124 inside give 0, while 125 are
  // enough. Below 8 pixels the quotient is 0, and the separate zero test prevents a division by
  // zero. With 500 inside and 400 good the result is 0.8.
  if (inside.load() == 0 || inside.load() < total.load() / 8)
    confidence = 0.0;
  else
    confidence = static_cast<float>(good.load()) / static_cast<float>(inside.load());
}
