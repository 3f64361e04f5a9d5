/*
 * Minimises an objective inside a box by line searches along a changing set of directions. For
 * each direction, minimize has lineSearch probe both box limits and the current point;
 * searchTriple then picks the part of the line to refine and passes it to bisect or parabolic,
 * which can call each other. These report values to offer, which keeps the best step and value,
 * and minimize moves the point by the step returned. lineValue reads currentPoint_ and
 * currentDirection_, so neither may change during a search.
 */
#include "features/numerics/NLSolver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Serves as the step limit before any bound is applied and as the starting best value of a search.
constexpr double kUnbounded = 2e16;
// The stopping length and parabolic tolerances are single-precision constants widened.
constexpr double kStopLength = static_cast<double>(1e-6f);
constexpr double kRelativeTolerance = static_cast<double>(2e-4f);
constexpr double kAbsoluteTolerance = static_cast<double>(1e-8f);

double* AllocDoubles(uint64_t count) {
  return static_cast<double*>(QVMemAlloc(QVMemCheckedSize(count, sizeof(double))));
}

} // namespace

TalvixNLSolverND::TalvixNLSolverND(int32_t n, TalvixObjective objective, int32_t lineDepth,
                                   int32_t parabolicSteps, int32_t maxPasses, void* userData)
    : objective_(objective), n_(n), maxPasses_(maxPasses), userData_(userData),
      lineDepth_(lineDepth), parabolicSteps_(parabolicSteps) {
  if (n < 1 || !objective || lineDepth < 0 || parabolicSteps < 0 || maxPasses < 0)
    PLThrow(kPLErrInvalid);
  const uint64_t un = static_cast<uint64_t>(n);
  try {
    // One row more than n: the extra one receives the net move of a pass.
    directionStorage_ = AllocDoubles((un + 1) * un);
    directionRows_ = static_cast<double**>(QVMemAlloc(QVMemCheckedSize(un + 1, sizeof(double*))));
    probePoint_ = AllocDoubles(un);
    previousPoint_ = AllocDoubles(un);
    currentPoint_ = AllocDoubles(un);
  } catch (PLErr) {
    // The destructor does not run when a constructor throws, so the arrays obtained so far are
    // released here; pointers not yet reached are still null from their initialisers.
    freeArrays();
    throw;
  }
  for (int32_t i = 0; i <= n; ++i) directionRows_[i] = directionStorage_ + un * i;
}

TalvixNLSolverND::~TalvixNLSolverND() { freeArrays(); }

void TalvixNLSolverND::freeArrays() {
  QVMemFree(directionStorage_);
  QVMemFree(directionRows_);
  QVMemFree(probePoint_);
  QVMemFree(previousPoint_);
  QVMemFree(currentPoint_);
  directionStorage_ = nullptr;
  directionRows_ = nullptr;
  probePoint_ = previousPoint_ = currentPoint_ = nullptr;
}

void TalvixNLSolverND::minimize(const double* lower, const double* upper, const double* start,
                                double* resultPoint, double* resultValue) {
  if (!lower || !upper || !start || !resultPoint || !resultValue) PLThrow(kPLErrInvalid);
  for (int32_t i = 0; i < n_; ++i)
    if (!std::isfinite(lower[i]) || !std::isfinite(upper[i]) || !std::isfinite(start[i]) ||
        lower[i] > upper[i] || start[i] < lower[i] || start[i] > upper[i])
      PLThrow(kPLErrInvalid);
  // Only the pointers are kept, so the caller's bounds must stay in place and unchanged until
  // minimize returns.
  lower_ = lower;
  upper_ = upper;
  const size_t bytes = static_cast<size_t>(n_) * sizeof(double);
  // With maxPasses of 0 the start and this value are the result.
  currentValue_ = objective_(start, userData_);
  std::memcpy(previousPoint_, start, bytes);
  std::memcpy(currentPoint_, start, bytes);

  const size_t storage = static_cast<size_t>(n_ + 1) * static_cast<size_t>(n_);
  std::fill(directionStorage_, directionStorage_ + storage, 0.0);
  // A previous call may have left the row pointers rotated, so they are put back in order before
  // the unit axes are set.
  for (int32_t i = 0; i <= n_; ++i)
    directionRows_[i] = directionStorage_ + static_cast<size_t>(n_) * i;
  for (int32_t i = 0; i < n_; ++i) directionRows_[i][i] = 1.0;

  // Clamped so that the rounding of a step to a box limit cannot leave the box.
  auto moveAlong = [&](const double* d, double step) {
    for (int32_t k = 0; k < n_; ++k)
      currentPoint_[k] = std::clamp(currentPoint_[k] + step * d[k], lower_[k], upper_[k]);
  };
  for (int32_t pass = 0; pass < maxPasses_; ++pass) {
    // The search finishes before moveAlong changes the point, and the next direction starts from
    // the moved point.
    for (int32_t i = 0; i < n_; ++i) moveAlong(directionRows_[i], lineSearch(directionRows_[i]));
    double* spare = directionRows_[n_];
    double length2 = 0.0;
    for (int32_t k = 0; k < n_; ++k) {
      spare[k] = currentPoint_[k] - previousPoint_[k];
      length2 += spare[k] * spare[k];
    }
    const double length = std::sqrt(length2);
    // Leaving here also keeps a zero length out of the division below.
    if (length < kStopLength) break;
    for (int32_t k = 0; k < n_; ++k) spare[k] /= length;
    moveAlong(spare, lineSearch(spare));
    // Only pointers rotate: with n = 2 the rows {a, b, net} become {b, net, a}. The oldest
    // direction leaves the set and its memory takes the next net move.
    double* dropped = directionRows_[0];
    for (int32_t i = 0; i < n_; ++i) directionRows_[i] = directionRows_[i + 1];
    directionRows_[n_] = dropped;
    // Copied after the extra search, so the next pass measures its move from the point that search
    // reached.
    std::memcpy(previousPoint_, currentPoint_, bytes);
  }
  std::memcpy(resultPoint, currentPoint_, bytes);
  *resultValue = currentValue_;
}

// Intersects the step ranges that the coordinates allow. For x = 1 in [0, 4], d = 0.5 gives steps
// from -2 to 6, and d = -0.5 gives -6 to 2, as a negative component swaps the roles of the bounds.
// A zero component sets no limit. The final clamps keep step 0 in the range, which gives
// lineSearch its ordered triple.
void TalvixNLSolverND::stepBounds(const double* d, double* tmin, double* tmax) const {
  double lo = -kUnbounded, hi = kUnbounded;
  for (int32_t k = 0; k < n_; ++k) {
    const double x = currentPoint_[k];
    if (d[k] > 0.0) {
      lo = std::max(lo, (lower_[k] - x) / d[k]);
      hi = std::min(hi, (upper_[k] - x) / d[k]);
    } else if (d[k] < 0.0) {
      hi = std::min(hi, (lower_[k] - x) / d[k]);
      lo = std::max(lo, (upper_[k] - x) / d[k]);
    }
  }
  *tmin = lo > 0.0 ? 0.0 : lo;
  *tmax = hi < 0.0 ? 0.0 : hi;
}

double TalvixNLSolverND::lineValue(double t) {
  for (int32_t k = 0; k < n_; ++k) probePoint_[k] = currentPoint_[k] + t * currentDirection_[k];
  return objective_(probePoint_, userData_);
}

double TalvixNLSolverND::lineSearch(double* direction) {
  // Must be set before the first lineValue call, which builds its probe from this direction.
  currentDirection_ = direction;
  double tmin, tmax;
  stepBounds(direction, &tmin, &tmax);
  bestStep_ = kUnbounded;
  bestValue_ = kUnbounded;
  found_ = false;
  const double fmin = lineValue(tmin);
  // Step 0 is one of the candidates, so a search can settle on staying where it is.
  const double f0 = lineValue(0.0);
  const double fmax = lineValue(tmax);
  searchTriple(tmin, fmin, 0.0, f0, tmax, fmax, lineDepth_);
  // A line on which no value was a number leaves the point where it is.
  if (!found_) return 0.0;
  currentValue_ = bestValue_;
  return bestStep_;
}

// Strictly lower values win, so NaN never does and ties keep the earlier point. The first
// number offered is taken whatever its size, so values above the starting sentinel still count.
void TalvixNLSolverND::offer(double t, double value) {
  if ((!found_ && !std::isnan(value)) || value < bestValue_) {
    bestStep_ = t;
    bestValue_ = value;
    found_ = true;
  }
}

void TalvixNLSolverND::searchTriple(double x1, double f1, double x2, double f2, double x3,
                                    double f3, int32_t depth) {
  offer(x1, f1);
  offer(x2, f2);
  offer(x3, f3);
  if (depth == 0 || x1 == x3) return; // a line blocked both ways has nothing to search
  --depth;
  // On a bound the triple has a side of zero length, and halving it would search nothing: the
  // point could never leave the bound for a lower value inside. The other side is searched.
  if (x1 == x2) {
    bisect(x2, f2, x3, f3, depth);
    return;
  }
  if (x2 == x3) {
    bisect(x1, f1, x2, f2, depth);
    return;
  }
  // Tests whether the middle value lies below the chord between the ends, cross-multiplied by the
  // positive widths to avoid dividing. Steps 0, 1, 3 with values 4, 1, 3 give 6 > -2, so the
  // triple is convex.
  const bool convex = (f1 - f2) * (x3 - x2) > (x2 - x1) * (f2 - f3);
  if (convex && f3 > f1) {
    // A parabola is fitted only when the middle is below both ends; otherwise the half next to the
    // lower end is halved.
    if (f2 < f1)
      parabolic(x1, f1, x2, f2, x3, f3, depth);
    else
      bisect(x1, f1, x2, f2, depth);
  } else if (convex && f1 > f3) {
    if (f2 < f3)
      parabolic(x1, f1, x2, f2, x3, f3, depth);
    else
      bisect(x2, f2, x3, f3, depth);
  } else if (f3 > f1) {
    bisect(x1, f1, x2, f2, depth);
  } else if (f1 > f3) {
    bisect(x2, f2, x3, f3, depth);
  } else {
    // Equal ends favour neither side, and a NaN end also lands here since its comparisons are
    // false. Both halves get the full remaining depth.
    bisect(x1, f1, x2, f2, depth);
    bisect(x2, f2, x3, f3, depth);
  }
}

// Halves [a, c] towards its lower end until the depth is used up, and hands over to parabolic once
// the midpoint is convex and below both ends. Values 4, 1, 6 do so at once: 4 - 2 + 6 > 0 and 1 <
// 4.
void TalvixNLSolverND::bisect(double a, double fa, double c, double fc, int32_t depth) {
  for (;;) {
    offer(a, fa);
    offer(c, fc);
    if (depth == 0) return;
    --depth;
    const double m = (a + c) / 2.0;
    const double fm = lineValue(m);
    const bool convex = fa - 2.0 * fm + fc > 0.0;
    if (fc > fa) {
      if (convex && fm < fa) {
        parabolic(a, fa, m, fm, c, fc, depth);
        return;
      }
      c = m;
      fc = fm;
    } else if (fa > fc) {
      if (convex && fm < fc) {
        parabolic(a, fa, m, fm, c, fc, depth);
        return;
      }
      a = m;
      fa = fm;
    } else {
      // On a tie the left half is searched by recursion and the right one by this loop, each with
      // the remaining depth. A flat line therefore costs 2^depth - 1 evaluations, 1023 for a depth
      // of 10.
      bisect(a, fa, m, fm, depth);
      a = m;
      fa = fm;
    }
  }
}

// Expects x1 <= x2 <= x3 with f2 the lowest value, and keeps it so while narrowing the bracket.
// Its steps have their own budget; depth is only passed on to bisect.
void TalvixNLSolverND::parabolic(double x1, double f1, double x2, double f2, double x3, double f3,
                                 int32_t depth) {
  for (int32_t step = 0; step < parabolicSteps_; ++step) {
    offer(x2, f2);
    // The absolute part still allows a stop when x2 is 0. Near x2 = 10 the search ends once the
    // bracket is about 0.002 wide.
    if (kRelativeTolerance * std::fabs(x2) + kAbsoluteTolerance >= std::fabs(x3 - x1)) return;
    const double p = (f1 - f2) * (x3 - x2);
    const double q = (f3 - f2) * (x1 - x2);
    // Almost equal p and q mean the three points lie nearly on a line, whose parabola has no
    // usable vertex.
    if (std::fabs(p - q) < kAbsoluteTolerance) return;
    // Points -2, 1, 3 on the square function have values 4, 1, 9: p = 6, q = -24 and r = 1 + 0.5 *
    // (12 - 72) / 30 = 0, the true minimum.
    double r = x2 + 0.5 * (p * (x3 - x2) - q * (x1 - x2)) / (p - q);
    if (std::isnan(r)) r = x2; // never hand the objective a point that is not a number
    r = std::clamp(r, x1, x3); // rounding must not carry the vertex off the bracket
    const double fr = r == x2 ? f2 : lineValue(r);
    if (r < x2) {
      // A lower vertex becomes the new middle and the old middle an end; a higher one replaces the
      // end on its own side.
      if (fr < f2) {
        x3 = x2;
        f3 = f2;
        x2 = r;
        f2 = fr;
      } else {
        x1 = r;
        f1 = fr;
      }
    } else if (r > x2) {
      if (fr < f2) {
        x1 = x2;
        f1 = f2;
        x2 = r;
        f2 = fr;
      } else {
        x3 = r;
        f3 = fr;
      }
    } else {
      bisect(x1, f1, x2, f2, depth);
      bisect(x2, f2, x3, f3, depth);
    }
  }
}
