/*
 * Samples the second image where a motion model moves each pixel of the first, and solves a small
 * correction of that motion by reweighted least squares. warpAndResidual fills the derivative and
 * residual levels; solveIncrement then reads them without sampling again, seeding the weights once
 * and alternating between a solve and a reweighting. The centre in the increment model must be the
 * one its parameters refer to, since the solve and the weight prediction both measure offsets from
 * it. Rescaling, recentring and copying carry a model between levels and centres, while the
 * residual statistics offer measures of spread and range.
 */
#include "features/motion/MotionModel.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "features/numerics/LinpackRoutines.h"

namespace {

// The box clipped to the level, so that a box from elsewhere never reaches outside it.
struct Box {
  // Half-open on both axes: x1 and y1 are the first column and row outside. A box that misses the
  // level ends up with an end at or before its start, so loops over it do not run.
  int32_t x0, y0, x1, y1;
  int32_t rows() const { return std::max(y1 - y0, 0); }
};

// Clips against the one level passed in; callers pass the mask and index the other levels with the
// same coordinates, so those must cover the same area. On a 640 x 30 level, {-3, 2, 900, 40}
// becomes {0, 2, 640, 30}.
template <class T> Box ClipBox(const int32_t box[4], const PyramidLevel<T>& level) {
  return {std::max(box[0], 0), std::max(box[1], 0), std::min(box[2], level.width),
          std::min(box[3], level.height)};
}

// Runs body(y) for the rows of the box on the pool.
template <class F> void ForBoxRows(const Box& b, F&& body) {
  // Bands count from 0 and their last row is inclusive, hence the <=. Bodies may run at the same
  // time, so each should write only to its own row or to atomics.
  forRowBands(b.rows(), [&](int32_t first, int32_t last) {
    for (int32_t y = b.y0 + first; y <= b.y0 + last; ++y) body(y);
  });
}

template <class T>
inline double Bilinear(const PyramidLevel<T>& level, int32_t i, int32_t j, double fx, double fy) {
  const T* r0 = level.row(j) + i;
  // Steps one row down by the width, which relies on rows lying back to back without padding. The
  // caller must keep i + 1 and j + 1 inside the level.
  const T* r1 = r0 + level.width;
  const double v00 = r0[0], v10 = r0[1], v01 = r1[0], v11 = r1[1];
  const double top = v00 + (v10 - v00) * fx;
  const double bottom = v01 + (v11 - v01) * fx;
  return top + (bottom - top) * fy;
}

inline float Biweight(double e) {
  const double e2 = e * e;
  // Written as a negated <= so that NaN also gets weight 0. An e of 0.5 gives (1 - 0.25)^2 =
  // 0.5625.
  if (!(e2 <= 1.0)) return 0.0f;
  const double q = 1.0 - e2;
  return static_cast<float>(q * q);
}

// The normal equations of one kind, with or without the brightness unknown, accumulated pixel
// by pixel in row order.
template <int32_t Kind, bool Brightness>
bool SolveKind(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
               const ShortLevel& mask, uint16_t key, const int32_t box[4],
               const FloatLevel& weights, GlobalMotionModel& increment) {
  // The number of unknowns is fixed at compile time: 2, 3 or 4 for the motion and one more for
  // brightness, always placed last.
  constexpr int32_t kMotion = Kind == 1 ? 2 : Kind == 2 ? 3 : 4;
  constexpr int32_t n = kMotion + (Brightness ? 1 : 0);
  double A[n][n] = {};
  double g[n] = {};
  // The data only add a positive semidefinite part, so this diagonal keeps the system solvable
  // where the image has no texture, at the price of pulling the solution slightly towards zero.
  for (int32_t i = 0; i < n; ++i) A[i][i] = 5.0;
  const Box b = ClipBox(box, mask);
  const double cx = increment.cx, cy = increment.cy;
  int64_t considered = 0, used = 0;
  for (int32_t y = b.y0; y < b.y1; ++y) {
    const uint16_t* m = mask.row(y);
    const float* gxRow = gradX.row(y);
    const float* gyRow = gradY.row(y);
    const float* rRow = residual.row(y);
    const float* wRow = weights.row(y);
    const double dy = y - cy;
    for (int32_t x = b.x0; x < b.x1; ++x) {
      if (m[x] != key) continue;
      const double gx = gxRow[x], gy = gyRow[x], r = rRow[x];
      // warpAndResidual writes this triple of zeros for pixels it could not sample. Skipping them
      // here keeps them out of both counts; a sampled pixel with no gradient and no residual is
      // skipped as well.
      if (gx == 0.0 && gy == 0.0 && r == 0.0) continue;
      ++considered;
      const double w = wRow[x];
      // Comes after the considered count, so usedFraction is the share of informative pixels that
      // kept a usable weight. A NaN weight is dropped too.
      if (!(w > 0.01)) continue;
      ++used;
      const double dx = x - cx;
      double p[n];
      // p holds the derivative of the residual with respect to each unknown. For a rigid motion du
      // = tx + b dy and dv = ty - b dx, so b collects dy gx - dx gy; a similarity adds a, which
      // collects dx gx + dy gy.
      p[0] = gx;
      p[1] = gy;
      if constexpr (Kind == 2) p[2] = dy * gx - dx * gy;
      if constexpr (Kind == 3) {
        p[2] = dx * gx + dy * gy;
        p[3] = dy * gx - dx * gy;
      }
      if constexpr (Brightness) p[n - 1] = 1.0;
      for (int32_t i = 0; i < n; ++i) {
        const double wp = w * p[i];
        // Only the upper triangle is summed; the lower one is mirrored after the loop, before the
        // solver needs the full matrix.
        for (int32_t j = i; j < n; ++j) A[i][j] += wp * p[j];
        // Minimising the weighted sum of (r + p . q)^2 puts -w p r on the right-hand side. The
        // sign belongs to a residual taken as second image minus first.
        g[i] -= wp * r;
      }
    }
  }
  // Both figures are stored before the checks below, so they are updated even when the solve
  // returns false.
  increment.usedCount = static_cast<int32_t>(used);
  increment.usedFraction =
      considered ? static_cast<double>(used) / static_cast<double>(considered) : 0.0;
  // With a similarity and brightness n is 5, so 10 used pixels are refused and 11 are accepted.
  if (used <= 2 * n) return false;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < i; ++j) A[i][j] = A[j][i];
  double delta[n];
  if (!TalvixSolveByInverse(&A[0][0], g, delta, n)) return false;
  // Only the parameters of this kind are written; the others keep what the caller left there,
  // which is why solveIncrement clears them first.
  double* q = increment.params;
  q[kMotionTx] = delta[0];
  q[kMotionTy] = delta[1];
  if constexpr (Kind == 2) {
    q[kMotionB] = delta[2];
    q[kMotionC] = -delta[2];
  }
  if constexpr (Kind == 3) {
    q[kMotionA] = q[kMotionD] = delta[2];
    q[kMotionB] = delta[3];
    q[kMotionC] = -delta[3];
  }
  if constexpr (Brightness) q[kMotionBeta] = delta[n - 1];
  return true;
}

template <int32_t Kind>
bool SolveOf(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
             const ShortLevel& mask, uint16_t key, const int32_t box[4], const FloatLevel& weights,
             GlobalMotionModel& increment) {
  return increment.brightness
             ? SolveKind<Kind, true>(gradX, gradY, residual, mask, key, box, weights, increment)
             : SolveKind<Kind, false>(gradX, gradY, residual, mask, key, box, weights, increment);
}

// Over the support of the box (or every pixel of it), value(r) of each residual.
template <class F>
void ForResiduals(const FloatLevel& residual, const Box& b, const ShortLevel& mask, uint16_t key,
                  bool wholeBox, F&& f) {
  // Runs serially in row order, so the callbacks can update plain counters, sums and output
  // positions without locking.
  for (int32_t y = b.y0; y < b.y1; ++y) {
    const uint16_t* m = mask.row(y);
    const float* r = residual.row(y);
    for (int32_t x = b.x0; x < b.x1; ++x)
      if (wholeBox || m[x] == key) f(r[x]);
  }
}

} // namespace

int32_t modelClass(int32_t kind) {
  if (kind == 1) return 0;
  if (kind == 2 || kind == 3) return 1;
  return -1;
}

bool motionParamsValid(const double params[kMotionParams]) {
  if (!(std::fabs(params[kMotionTx]) <= 10000.0) || !(std::fabs(params[kMotionTy]) <= 10000.0))
    return false;
  // Stops at 11, so beta is not limited here.
  for (int32_t i = 2; i <= 11; ++i)
    if (!(std::fabs(params[i]) <= 50.0)) return false;
  return true;
}

void convergenceWeights(const GlobalMotionModel& model, const int32_t box[4],
                        double out[kMotionParams]) {
  std::fill(out, out + kMotionParams, 0.0);
  out[kMotionTx] = out[kMotionTy] = 1.0;
  if (modelClass(model.kind) == 1) {
    // For a centre in the middle of the box, the mean distance from it is a quarter of the box's
    // size, so this turns a coefficient change into a typical shift in pixels. With a width of
    // 200, a change of 0.002 in a counts as 0.1.
    out[kMotionA] = out[kMotionC] = (box[2] - box[0]) / 4.0;
    out[kMotionB] = out[kMotionD] = (box[3] - box[1]) / 4.0;
  }
  if (model.brightness) out[kMotionBeta] = 0.05;
}

void rescaleModel(const GlobalMotionModel& src, GlobalMotionModel& dst, int32_t n) {
  dst.kind = src.kind;
  dst.paramCount = src.paramCount;
  dst.brightness = src.brightness;
  std::copy(src.params, src.params + kMotionParams, dst.params);
  dst.cx = src.cx;
  dst.cy = src.cy;
  // Only lengths in pixels scale; a to d are ratios and beta is a grey level, so they stay. With n
  // = 2, tx = 8 and cx = 100 become 2 and 25, and n = -2 restores them. With n = 0 nothing is
  // scaled.
  const double f = n > 0 ? 0.5 : 2.0;
  for (int32_t i = 0; i < std::abs(n); ++i) {
    dst.cx *= f;
    dst.cy *= f;
    dst.params[kMotionTx] *= f;
    dst.params[kMotionTy] *= f;
  }
}

bool recentreModel(const GlobalMotionModel& model, double out[kMotionParams], double row,
                   double column) {
  // Cleared before the model is read, so out must not be the model's own parameter array.
  std::fill(out, out + kMotionParams, 0.0);
  const double* p = model.params;
  switch (modelClass(model.kind)) {
  case 0:
    out[kMotionTx] = p[kMotionTx];
    out[kMotionTy] = p[kMotionTy];
    break;
  case 1:
    std::copy(p + kMotionA, p + kMotionD + 1, out + kMotionA);
    // Splitting x - cx into (x - column) + (column - cx) leaves a constant that moves into the
    // translation. With tx = 1, a = 0.02, cx = 100 and column = 0, tx becomes -1, and the pixel at
    // x = 100 still moves by 1.
    out[kMotionTx] =
        p[kMotionTx] + p[kMotionA] * (column - model.cx) + p[kMotionB] * (row - model.cy);
    out[kMotionTy] =
        p[kMotionTy] + p[kMotionC] * (column - model.cx) + p[kMotionD] * (row - model.cy);
    break;
  default: break;
  }
  out[kMotionBeta] = p[kMotionBeta];
  return motionParamsValid(out);
}

void copyModel(const GlobalMotionModel& src, GlobalMotionModel& dst, int32_t mode) {
  const int32_t cls = modelClass(src.kind);
  const int32_t k = cls == 0 ? 2 : cls == 1 ? 6 : 0;
  auto copyParams = [&] {
    std::copy(src.params, src.params + k, dst.params);
    // Stops short of beta, which each mode treats in its own way.
    std::fill(dst.params + k, dst.params + kMotionBeta, 0.0);
  };
  auto copyHeader = [&] {
    dst.cx = src.cx;
    dst.cy = src.cy;
    dst.paramCount = src.paramCount;
    dst.brightness = src.brightness;
    dst.kind = src.kind;
  };
  switch (mode) {
  case 0:
    copyHeader();
    copyParams();
    dst.params[kMotionBeta] = src.brightness ? src.params[kMotionBeta] : 0.0;
    break;
  case 1:
    copyParams();
    // When src does not estimate brightness, dst keeps its earlier beta, whereas mode 0 resets it
    // to 0.
    if (src.brightness) dst.params[kMotionBeta] = src.params[kMotionBeta];
    break;
  case 2:
    copyHeader();
    dst.usedCount = src.usedCount;
    std::copy(src.box, src.box + 4, dst.box);
    std::fill(dst.params, dst.params + kMotionParams, 0.0);
    break;
  default: break;
  }
}

int32_t warpAndResidual(const ShortLevel& mask, uint16_t key, const ShortLevel& grey1,
                        const ShortLevel& grey2, const FloatLevel& srcGradX,
                        const FloatLevel& srcGradY, const int32_t box[4],
                        const GlobalMotionModel& model, FloatLevel& outGradX, FloatLevel& outGradY,
                        FloatLevel& outResidual) {
  double p[kMotionParams];
  // Moving the centre to the origin folds it into tx0 and ty0, so the pixel loop needs no centre.
  // The limits apply to the folded values: a = 3 with cx = 4000 and tx = 0 gives -12000 and is
  // refused, with the outputs left untouched.
  if (!recentreModel(model, p, 0.0, 0.0)) return -1;
  const double tx0 = p[kMotionTx], ty0 = p[kMotionTy], a = p[kMotionA], b = p[kMotionB],
               c = p[kMotionC], d = p[kMotionD];
  const double beta = model.brightness ? p[kMotionBeta] : 0.0;
  const bool linear = modelClass(model.kind) == 1;
  // With a width of 640, x' = 638.9 reads columns 638 and 639, while 639.0 is refused because its
  // right neighbour would be column 640.
  const double right = grey2.width - 1, bottom = grey2.height - 1;
  const Box bx = ClipBox(box, mask);
  std::atomic<int32_t> count{0};
  ForBoxRows(bx, [&](int32_t y) {
    const uint16_t* m = mask.row(y);
    const uint16_t* g1 = grey1.row(y);
    float* ogx = outGradX.row(y);
    float* ogy = outGradY.row(y);
    float* ores = outResidual.row(y);
    int32_t n = 0;
    for (int32_t x = bx.x0; x < bx.x1; ++x) {
      double xt, yt;
      if (linear) {
        xt = (1.0 + a) * x + b * y + tx0;
        yt = c * x + (1.0 + d) * y + ty0;
      } else {
        xt = (1.0 + a) * x + tx0;
        yt = (1.0 + d) * y + ty0;
      }
      // The integer parts must leave room for the right and lower neighbours.
      if (m[x] != key || !(xt >= 0.0 && yt >= 0.0 && xt < right && yt < bottom)) {
        // The box is always fully written, so no values from an earlier warp survive inside it.
        // The negated range test sends NaN positions here before they could reach the integer
        // conversion.
        ogx[x] = ogy[x] = ores[x] = 0.0f;
        continue;
      }
      const int32_t i = static_cast<int32_t>(xt), j = static_cast<int32_t>(yt);
      const double fx = xt - i, fy = yt - j;
      ogx[x] = static_cast<float>(Bilinear(srcGradX, i, j, fx, fy));
      ogy[x] = static_cast<float>(Bilinear(srcGradY, i, j, fx, fy));
      ores[x] = static_cast<float>(Bilinear(grey2, i, j, fx, fy) + beta - g1[x]);
      ++n;
    }
    // Each row counts locally and adds once, which keeps the shared counter out of the pixel loop.
    count.fetch_add(n, std::memory_order_relaxed);
  });
  return count.load();
}

void initialWeights(const ShortLevel& mask, uint16_t key, bool robust, double C,
                    const int32_t box[4], const FloatLevel& residual, FloatLevel& weights) {
  // The weight reaches 0 at 1.1 C: for C = 8 the cut-off is 8.8, and a residual of 4.4 gets
  // 0.5625.
  const float inverse = static_cast<float>(1.0 / (1.1 * C));
  const Box b = ClipBox(box, mask);
  // Zero outside the support: the rows above and below the box, then its side columns.
  const int64_t rowLength = weights.width;
  // Rows above the box are cleared in one run, limited to the level's height in case the box
  // starts below it. The 64-bit row length keeps the product from overflowing.
  fillFloats(weights.data, 0.0f, rowLength * std::min(b.y0, weights.height));
  if (b.y1 < weights.height)
    fillFloats(weights.row(std::max(b.y1, 0)), 0.0f,
               rowLength * (weights.height - std::max(b.y1, 0)));
  ForBoxRows(b, [&](int32_t y) {
    const uint16_t* m = mask.row(y);
    const float* r = residual.row(y);
    float* w = weights.row(y);
    fillFloats(w, 0.0f, std::max(b.x0, 0));
    if (b.x1 < weights.width) fillFloats(w + b.x1, 0.0f, weights.width - b.x1);
    for (int32_t x = b.x0; x < b.x1; ++x) {
      if (m[x] != key) {
        w[x] = 0.0f;
        continue;
      }
      // The plain weights shape only the first solve of solveIncrement, because updateWeights
      // applies the biweight whatever this flag says.
      if (!robust) {
        w[x] = 1.0f;
        continue;
      }
      const float e = inverse * r[x];
      const float e2 = e * e;
      w[x] = e2 <= 1.0f ? (1.0f - e2) * (1.0f - e2) : 0.0f;
    }
  });
}

void updateWeights(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
                   const double increment[kMotionParams], int32_t kind, double cx, double cy,
                   const ShortLevel& mask, uint16_t key, const int32_t box[4], FloatLevel& weights,
                   double C) {
  if (kind != 1 && kind != 2 && kind != 3) return;
  const bool linear = kind != 1;
  const double* q = increment;
  const double scale = 1.1 * C;
  const Box b = ClipBox(box, mask);
  ForBoxRows(b, [&](int32_t y) {
    const uint16_t* m = mask.row(y);
    const float* gx = gradX.row(y);
    const float* gy = gradY.row(y);
    const float* r = residual.row(y);
    float* w = weights.row(y);
    const double dy = y - cy;
    for (int32_t x = b.x0; x < b.x1; ++x) {
      // Other pixels are left alone and keep the 0 that initialWeights gave them, so that call has
      // to come first.
      if (m[x] != key) continue;
      double du = q[kMotionTx], dv = q[kMotionTy];
      if (linear) {
        const double dx = x - cx;
        du = q[kMotionTx] + q[kMotionA] * dx + q[kMotionB] * dy;
        dv = q[kMotionTy] + q[kMotionC] * dx + q[kMotionD] * dy;
      }
      // First-order estimate of the residual after applying the increment, which spares a new warp
      // in every iteration. It starts from the warped residual each time, so the increment must be
      // the whole correction and not a step on top of the last one.
      const double moved = r[x] + gx[x] * du + gy[x] * dv + q[kMotionBeta];
      w[x] = Biweight(moved / scale);
    }
  });
}

bool solveTranslation(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
                      const ShortLevel& mask, uint16_t key, const int32_t box[4],
                      const FloatLevel& weights, GlobalMotionModel& increment) {
  return SolveOf<1>(gradX, gradY, residual, mask, key, box, weights, increment);
}

bool solveRigid(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
                const ShortLevel& mask, uint16_t key, const int32_t box[4],
                const FloatLevel& weights, GlobalMotionModel& increment) {
  return SolveOf<2>(gradX, gradY, residual, mask, key, box, weights, increment);
}

bool solveSimilarity(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
                     const ShortLevel& mask, uint16_t key, const int32_t box[4],
                     const FloatLevel& weights, GlobalMotionModel& increment) {
  return SolveOf<3>(gradX, gradY, residual, mask, key, box, weights, increment);
}

bool solveIncrement(const ShortLevel& mask, uint16_t key, const int32_t box[4],
                    GlobalMotionModel& increment, bool robust, FloatLevel& weights,
                    int32_t maxIterations, double C, const FloatLevel& gradX,
                    const FloatLevel& gradY, const FloatLevel& residual) {
  double weigh[kMotionParams];
  convergenceWeights(increment, box, weigh);
  initialWeights(mask, key, robust, C, box, residual, weights);
  if (maxIterations <= 0) return false;
  for (int32_t iteration = 0; iteration < maxIterations; ++iteration) {
    GlobalMotionModel work = increment;
    // Each pass solves for the complete correction afresh. The previous solution stays in
    // increment, where the convergence test compares against it.
    std::fill(work.params, work.params + kMotionParams, 0.0);
    bool solved = false;
    switch (work.kind) {
    case 1: solved = solveTranslation(gradX, gradY, residual, mask, key, box, weights, work); break;
    case 2: solved = solveRigid(gradX, gradY, residual, mask, key, box, weights, work); break;
    case 3: solved = solveSimilarity(gradX, gradY, residual, mask, key, box, weights, work); break;
    default: break;
    }
    // A failure in a later pass leaves increment holding the solution and counts of the pass
    // before, so the caller has to look at the return value.
    if (!solved) return false;
    updateWeights(gradX, gradY, residual, work.params, work.kind, work.cx, work.cy, mask, key, box,
                  weights, C);
    double change = 0.0;
    // The first pass compares with the zeroed increment, so a tiny correction such as tx = 0.05
    // and ty = 0.03 sums to 0.08 and ends the loop after one solve.
    for (int32_t i = 0; i < kMotionParams; ++i)
      change += weigh[i] * std::fabs(work.params[i] - increment.params[i]);
    // Mode 1 moves parameters only, so the counts are copied separately below.
    copyModel(work, increment, 1);
    increment.usedCount = work.usedCount;
    increment.usedFraction = work.usedFraction;
    // Running out of iterations is not a failure; the last solution is still returned as true.
    if (change <= 0.1) break;
  }
  return true;
}

void residualRange(const FloatLevel& residual, const int32_t box[4], const ShortLevel& mask,
                   uint16_t key, int32_t type, double* min, double* max) {
  // If no pixel is visited or the type is unknown, min comes back larger than max, which tells the
  // caller that there is no range.
  double lo = 100000.0, hi = -100000.0;
  if (type >= 0 && type <= 3) {
    const bool magnitude = type == 1 || type == 3;
    ForResiduals(residual, ClipBox(box, mask), mask, key, type >= 2, [&](float r) {
      const double v = magnitude ? std::fabs(static_cast<double>(r)) : static_cast<double>(r);
      // The running bound goes first: std::min and std::max return their first argument when the
      // comparison with NaN fails, so NaN residuals do not disturb the range.
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    });
  }
  *min = lo;
  *max = hi;
}

double residualSpread(const ShortLevel& mask, uint16_t key, const int32_t box[4],
                      const FloatLevel& residual, int32_t type) {
  const Box b = ClipBox(box, mask);
  if (type == 0) {
    double sum = 0.0, squares = 0.0;
    int64_t n = 0;
    ForResiduals(residual, b, mask, key, false, [&](float r) {
      sum += r;
      squares += static_cast<double>(r) * r;
      ++n;
    });
    if (n == 0) return 0.0;
    const double mean = sum / static_cast<double>(n);
    // Rounding can push the variance of nearly equal residuals just below zero, hence the floor
    // before the root. Residuals 2 and 4 give 10 - 9 = 1.
    return std::sqrt(std::max(squares / static_cast<double>(n) - mean * mean, 0.0));
  }
  if (type == 1) {
    // Sized for the whole clipped box, since the support count is not known until the residuals
    // are collected. A failed allocation returns 0, the same as an empty support.
    const int64_t room = static_cast<int64_t>(std::max(b.x1 - b.x0, 0)) * b.rows();
    float* values = static_cast<float*>(QVMemTryAlloc(static_cast<uint64_t>(room) * sizeof(float)));
    if (!values) return 0.0;
    const double mad =
        medianAbsDeviation(values, collectResiduals(values, mask, key, box, residual));
    QVMemFree(values);
    return mad;
  }
  return 0.0;
}

int32_t collectResiduals(float* out, const ShortLevel& mask, uint16_t key, const int32_t box[4],
                         const FloatLevel& residual) {
  int32_t n = 0;
  ForResiduals(residual, ClipBox(box, mask), mask, key, false, [&](float r) { out[n++] = r; });
  return n;
}

double medianAbsDeviation(float* values, int32_t n) {
  // Below two values k would be -1.
  if (n < 2 || !values) return 0.0;
  // NaN sorts last, so that the order stays strict.
  auto less = [](float a, float b) { return a < b || (b != b && a == a); };
  // For 1, 2, 4, 7, 9 k is 1, so m = 2; the deviations 1, 0, 2, 5, 7 have 1 at that rank, and the
  // result is 1.48.
  const int32_t k = n / 2 - 1;
  std::nth_element(values, values + k, values + n, less);
  // Taken as a copy because the loop below overwrites values[k] as well.
  const float m = values[k];
  for (int32_t i = 0; i < n; ++i) values[i] = std::fabs(values[i] - m);
  std::nth_element(values, values + k, values + n, less);
  // The factor brings the median absolute deviation of normally distributed values close to their
  // standard deviation.
  return 1.48 * values[k];
}
