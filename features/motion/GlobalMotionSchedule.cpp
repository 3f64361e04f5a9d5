#include "features/motion/GlobalMotionSchedule.h"

#include <algorithm>
#include <cmath>

namespace {

// Level l of the mask: level l - 1 at every second row and column.
void BuildMaskPyramid(ShortLevel* mask, int32_t top) {
  for (int32_t l = 1; l <= top; ++l) {
    const ShortLevel& below = mask[l - 1];
    ShortLevel& level = mask[l];
    forRowBands(level.height, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
        const uint16_t* in = below.row(2 * y);
        uint16_t* out = level.row(y);
        for (int32_t x = 0; x < level.width; ++x) out[x] = in[2 * x];
      }
    });
  }
}

bool RunUsable(const CoarseToFineRun& r) {
  if (!r.model || !r.grey1 || !r.grey2 || !r.gradX1 || !r.gradY1 || !r.gradX2 || !r.gradY2 ||
      !r.mask || !r.gradXw || !r.gradYw || !r.residual || !r.weights)
    return false;
  if (r.maxLevel < 0 || r.maxLevel >= kPyramidRecords || r.endLevel < 0 || r.endLevel > r.maxLevel)
    return false;
  for (int32_t l = 0; l <= r.maxLevel; ++l)
    if (!r.grey1[l].data || !r.grey2[l].data || !r.gradX1[l].data || !r.gradY1[l].data ||
        !r.gradX2[l].data || !r.gradY2[l].data || !r.mask[l].data || !r.gradXw[l].data ||
        !r.gradYw[l].data || !r.residual[l].data || !r.weights[l].data)
      return false;
  return modelClass(r.model->kind) >= 0;
}

// The change of an increment as the schedule measures it.
double Change(const GlobalMotionModel& increment, const double weigh[kMotionParams]) {
  double change = 0.0;
  for (int32_t i = 0; i < kMotionParams; ++i) change += weigh[i] * std::fabs(increment.params[i]);
  return change;
}

} // namespace

void CoarseToFineRun::usePyramids(const QV_GaussianScaleSpace& first,
                                  const QV_GaussianScaleSpace& second, ShortLevel* maskLevels,
                                  FloatLevel* gradXLevels, FloatLevel* gradYLevels,
                                  FloatLevel* residualLevels, FloatLevel* weightLevels) {
  grey1 = first.grey;
  grey2 = second.grey;
  gradX1 = first.gradX;
  gradY1 = first.gradY;
  gradX2 = second.gradX;
  gradY2 = second.gradY;
  mask = maskLevels;
  gradXw = gradXLevels;
  gradYw = gradYLevels;
  residual = residualLevels;
  weights = weightLevels;
}

void levelBox(const int32_t box[4], int32_t n, int32_t out[4]) {
  const int32_t f = 1 << n;
  out[0] = box[0] / f + 1;
  out[1] = box[1] / f + 1;
  out[2] = box[2] / f;
  out[3] = box[3] / f;
}

int32_t findStartLevel(const ShortLevel* mask, uint16_t key, int32_t levelCount, int32_t minimum,
                       const int32_t box[4], int32_t* count) {
  for (int32_t level = levelCount - 1; level >= 0; --level) {
    int32_t b[4];
    levelBox(box, level, b);
    const ShortLevel& m = mask[level];
    int32_t n = 0;
    for (int32_t y = std::max(b[1], 0); y < std::min(b[3], m.height); ++y) {
      const uint16_t* row = m.row(y);
      for (int32_t x = std::max(b[0], 0); x < std::min(b[2], m.width); ++x) n += row[x] == key;
    }
    *count = n;
    if (n >= minimum) return level;
  }
  return -1;
}

namespace {

// The current motion M of a run, the increment D of its last solve, and the warp and the solve
// on one level of the run's pyramids that move it.
struct Descent {
  CoarseToFineRun& run;
  GlobalMotionModel M;
  GlobalMotionModel D;

  // The second image moved by M on level n, its gradients (the first image's or its own) and the
  // residual, over M's box.
  bool warp(int32_t n, bool firstGradients) {
    return warpAndResidual(run.mask[n], run.key, run.grey1[n], run.grey2[n],
                           firstGradients ? run.gradX1[n] : run.gradX2[n],
                           firstGradients ? run.gradY1[n] : run.gradY2[n], M.box, M, run.gradXw[n],
                           run.gradYw[n], run.residual[n]) >= 0;
  }
  // One increment solved on level n and added to M.
  bool step(int32_t n, bool robust, double C) {
    copyModel(M, D, 2);
    if (!solveIncrement(run.mask[n], run.key, M.box, D, robust, run.weights[n], run.irlsIterations,
                        C, run.gradXw[n], run.gradYw[n], run.residual[n]))
      return false;
    for (int32_t i = 0; i < kMotionParams; ++i) M.params[i] += D.params[i];
    return true;
  }
};

// The caps on the start level and on the level where the target model takes over: 6 and 2, or
// the settings (the upgrade never above the start).
void SetCaps(CoarseToFineRun& run) {
  if (!run.capsSet) {
    run.startCap = 6;
    run.upgradeCap = 2;
  } else {
    run.startCap = run.startCapSetting;
    run.upgradeCap = std::min(run.startCapSetting, run.upgradeCapSetting);
  }
}

// Nothing to estimate on: the zero motion, and no pixel trusted on the end level.
bool ZeroMotion(CoarseToFineRun& run) {
  GlobalMotionModel& target = *run.model;
  std::fill(target.params, target.params + kMotionParams, 0.0);
  run.storedScale = 1.0;
  FloatLevel& w = run.weights[run.endLevel];
  fillFloats(w.data, 0.0f, static_cast<int64_t>(w.width) * w.height);
  return motionParamsValid(target.params);
}

// The motion a run starts from: the zero translation (with the target's brightness when the
// target is a translation) about the target's centre, at level s.
GlobalMotionModel StartingMotion(const GlobalMotionModel& target, int32_t s) {
  GlobalMotionModel M;
  M.kind = 1;
  M.paramCount = 2;
  M.brightness = target.kind == 1 ? target.brightness : 0;
  M.cx = target.cx;
  M.cy = target.cy;
  rescaleModel(M, M, s);
  return M;
}

// Warm-up on level s: one plain solve at a scale from the largest residual, then six robust
// ones with the scale shrinking; *C0 receives the scale it ends with.
bool WarmUp(Descent& d, const int32_t box[4], int32_t s, bool robust, double* C0) {
  CoarseToFineRun& run = d.run;
  levelBox(box, s, d.M.box);
  if (!d.warp(s, true)) return false;
  double lowest = 0.0, C = 0.0;
  residualRange(run.residual[s], d.M.box, run.mask[s], run.key, 1, &lowest, &C);
  if (C > 100.0)
    C = 100.0;
  else if (C <= 25.0)
    C = 25.0;
  if (!d.step(s, false, C)) return false;
  for (int32_t j = 0; j < 6; ++j) {
    if (!d.warp(s, false)) return false;
    C = C * std::min(0.7 + 0.025 * j, 1.0);
    if (C <= 10.0) C = 10.0;
    if (!d.step(s, robust, C)) return false;
  }
  *C0 = C;
  return true;
}

// The robust scale the schedule moves towards on level 0: the stored one (scale mode 0), or
// from the residuals on level s after the warm-up, 2.5 standard deviations (mode 1) or 4.7
// median absolute deviations (mode 2).
bool FinalScale(Descent& d, int32_t s, double* Mc) {
  CoarseToFineRun& run = d.run;
  *Mc = run.storedScale;
  if (run.scaleMode != 1 && run.scaleMode != 2) return true;
  if (!d.warp(s, false)) return false;
  if (run.scaleMode == 1) {
    *Mc = 2.5 * residualSpread(run.mask[s], run.key, d.M.box, run.residual[s], 0);
    return true;
  }
  const int32_t* box = d.M.box;
  const int64_t room =
      static_cast<int64_t>(std::max(box[2] - box[0], 0)) * std::max(box[3] - box[1], 0);
  float* values = static_cast<float*>(QVMemTryAlloc(static_cast<uint64_t>(room) * sizeof(float)));
  if (!values) return false;
  const int32_t n = collectResiduals(values, run.mask[s], run.key, box, run.residual[s]);
  *Mc = 4.7 * medianAbsDeviation(values, n);
  QVMemFree(values);
  return true;
}

// The iterations on level n (of Lp levels from the start level up): the robust scale moves from
// C0 on the coarsest level towards Mc on level 0, and within the level from above that towards
// it; they end when the change falls below the level's tolerance. A translation that settles on
// a level no coarser than the upgrade cap turns into the target model, with two more iterations
// to settle.
bool IterateOnLevel(Descent& d, const GlobalMotionModel& target, int32_t n, int32_t Lp, double C0,
                    double Mc, bool robust) {
  CoarseToFineRun& run = d.run;
  GlobalMotionModel& M = d.M;
  const bool linearTarget = modelClass(target.kind) == 1;
  levelBox(target.box, n, M.box);
  double N = Mc;
  if (n != 0) {
    const double A = (Lp * Mc - C0) / (Lp - 1);
    N = A + (C0 - A) / (Lp - n);
  }
  double weigh[kMotionParams];
  convergenceWeights(M, M.box, weigh);
  int32_t k = run.levelIterations - 1, i = 1;
  const double t = 0.1 / static_cast<double>(1 << n);
  double change = 1.0;
  while (run.levelIterations >= 1 && change > t && i <= run.levelIterations) {
    if (!d.warp(n, false)) return false;
    const double C = N + (static_cast<double>(k) / run.levelIterations) * std::min(N - Mc, C0 - N);
    if (!d.step(n, robust, C)) return false;
    change = Change(d.D, weigh);
    --k;
    ++i;
    if ((i == run.levelIterations || change <= t) && M.kind == 1 && linearTarget &&
        n <= run.upgradeCap) {
      M.kind = target.kind;
      M.paramCount = target.paramCount;
      M.brightness = target.brightness;
      convergenceWeights(M, M.box, weigh);
      change = 1.0;
      k += 2;
      i -= 2;
    }
  }
  return true;
}

} // namespace

bool estimateCoarseToFine(CoarseToFineRun& run) {
  if (!RunUsable(run)) return false;
  GlobalMotionModel& target = *run.model;
  BuildMaskPyramid(run.mask, run.maxLevel);

  int32_t count = 0;
  const int32_t found = findStartLevel(run.mask, run.key, run.maxLevel + 1, 5 * target.paramCount,
                                       target.box, &count);
  if (found < 0) return false;
  const int32_t Lp = found + 1;
  SetCaps(run);
  const int32_t s = std::min(found, run.startCap);
  if (s < run.endLevel) return ZeroMotion(run);

  Descent d{run, StartingMotion(target, s), GlobalMotionModel()};
  const bool robust = !run.plainWeights;
  double C0 = 0.0, Mc = 0.0;
  if (!WarmUp(d, target.box, s, robust, &C0) || !FinalScale(d, s, &Mc)) return false;
  for (int32_t n = s; n >= run.endLevel; --n) {
    if (!IterateOnLevel(d, target, n, Lp, C0, Mc, robust)) return false;
    if (n > run.endLevel) rescaleModel(d.M, d.M, -1);
  }
  if (run.endLevel > 0) rescaleModel(d.M, d.M, -run.endLevel);

  std::copy(d.M.params, d.M.params + kMotionParams, target.params);
  target.cx = d.M.cx;
  target.cy = d.M.cy;
  run.storedScale = Mc;
  return motionParamsValid(target.params);
}
