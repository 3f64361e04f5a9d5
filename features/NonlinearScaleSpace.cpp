/*
 * Builds a pyramid of progressively smoothed images by nonlinear diffusion, which blurs flat areas
 * and slows down at edges, and then takes derivatives of the levels. allocateLevels sizes the
 * planes and works out a list of diffusion time steps between neighbouring levels; buildScaleSpace
 * carries the image from level to level through those steps; computeDerivatives then turns the
 * smoothed planes into gradients and second derivatives. They must run in that order, because the
 * last two reuse the gradX, gradY and step planes of a level for different contents. Errors travel
 * as thrown codes, which allocateLevels turns into a false result.
 */
#include "features/NonlinearScaleSpace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "features/FeatureKernels.h"
#include "features/FloatFilters.h"
#include "image/PixelRows.h"
#include "image/Resize.h"
#include "image/core/PLImage.h"

using plpix::ForRowBands;

namespace {

// With conductances of at most 1, a pixel loses at most 0.5 x 0.25 x 4 neighbours x 2 = 1 times
// its own value in one step, so up to this size the new value is still a weighted mean of old
// ones.
constexpr float kLargestStableStep = 0.25f;

bool SameSize(const QV_FloatImage& a, const QV_FloatImage& b) {
  return a.width == b.width && a.height == b.height;
}

// The first plane sets the size the others must match, so the list must not be empty. Planes that
// may differ in size need separate calls, as in downsampleLevel.
void NeedPlanes(std::initializer_list<const QV_FloatImage*> planes) {
  const QV_FloatImage& first = **planes.begin();
  for (const QV_FloatImage* p : planes)
    if (!p->data || p->width < 1 || p->height < 1 || !SameSize(*p, first)) PLThrow(kPLErrInvalid);
}

void ThrowIfFailed(int32_t code) {
  if (code != 0) PLThrow(code);
}

// Rows [first, last] of a plane, as a plane of their own (no copy).
struct RowBand : QV_FloatImage {
  // Both ends are inclusive, so rows 4 to 7 give a height of 4. The band points into the plane's
  // own memory, so writes through it land in the plane, which must outlive it.
  RowBand(const QV_FloatImage& plane, int32_t first, int32_t last) {
    wrap(plane.width, last - first + 1, plane.row(first));
  }
};

void CopyPlane(const QV_FloatImage& src, QV_FloatImage& dst) {
  // dst takes the size of src first, so the single memcpy, which relies on rows lying back to back
  // without padding, fits.
  dst.ensureSize(src.width, src.height, true);
  std::memcpy(dst.data, src.data, static_cast<size_t>(src.pixelCount()) * sizeof(float));
}

void ScalePlane(QV_FloatImage& plane, float factor) {
  ForRowBands(plane.height, [&](int32_t first, int32_t last) {
    float* v = plane.row(first);
    const int64_t n = static_cast<int64_t>(last - first + 1) * plane.width;
    for (int64_t i = 0; i < n; ++i) v[i] = v[i] * factor;
  });
}

// A true convolution of in along rows with rowKernel, then along columns with columnKernel,
// through temporary.
void FilterSeparable(const QV_FloatImage& in, QV_FloatImage& out, QV_FloatImage& temporary,
                     const FeatureKernel& rowKernel, const FeatureKernel& columnKernel) {
  // The row pass must finish first, since the column pass reads its result from temporary.
  // Afterwards temporary holds nothing that callers need.
  ThrowIfFailed(convolveRows(in, temporary, rowKernel));
  ThrowIfFailed(convolveColumns(temporary, out, columnKernel));
}

// Scale-1 derivatives with the unnormalised (3, 10, 3) smoothing, as the conductance and the
// contrast factor see the gradient.
void ScaleOneGradients(const QV_FloatImage& in, QV_FloatImage& gradX, QV_FloatImage& gradY,
                       QV_FloatImage& temporary) {
  FeatureKernel derivative, smoothing;
  ComputeDerivativeKernels(1, false, derivative, smoothing);
  // Differentiating along rows and smoothing along columns gives the x gradient; swapping the two
  // kernels gives the y gradient.
  FilterSeparable(in, gradX, temporary, derivative, smoothing);
  FilterSeparable(in, gradY, temporary, smoothing, derivative);
}

void ComputeConductance(int32_t kind, const QV_FloatImage& gradX, const QV_FloatImage& gradY,
                        QV_FloatImage& out, float k) {
  // Zero is a legal contrast and has its own branch below; infinities and NaN are refused before
  // any pixel is written. out must already have the size of the gradients, as it is not resized
  // here.
  if (!std::isfinite(k)) PLThrow(kPLErrInvalid);
  ForRowBands(out.height, [&](int32_t first, int32_t last) {
    const RowBand lx(gradX, first, last), ly(gradY, first, last);
    RowBand g(out, first, last);
    if (k == 0.0f) {
      // Every formula is 0/0 where there is no gradient; this is the limit as k falls to 0:
      // flat pixels conduct fully, any gradient stops the flow.
      for (int64_t i = 0; i < g.pixelCount(); ++i)
        g.data[i] = lx.data[i] * lx.data[i] + ly.data[i] * ly.data[i] == 0.0f ? 1.0f : 0.0f;
      return;
    }
    switch (kind) {
    case kConductanceInverse:
      DiffusivityRational(lx, ly, g, k);
      break;
    case kConductanceWeickert:
      DiffusivitySteep(lx, ly, g, k);
      break;
    case kConductanceCharbonnier:
      DiffusivityInvSqrt(lx, ly, g, k);
      break;
    default:
      // Any kind not listed above also ends up with the exponential formula.
      DiffusivityExp(lx, ly, g, k);
      break;
    }
  });
}

// The flow into interior pixels of rows [first, last] (row 0 and row h - 1 excluded).
void DiffusionStepRows(int32_t, bool, int32_t first, int32_t last, float* S, const float* c,
                       const float* L, int32_t w, int32_t h, float halfTau) {
  // The clamp lets callers pass bands that touch the first or last row: the neighbours above and
  // below are read without a test, so those rows must stay out.
  for (int32_t y = std::max(first, 1); y <= std::min(last, h - 2); ++y) {
    const int64_t o = static_cast<int64_t>(y) * w;
    const float *cp = c + o, *lp = L + o;
    const float *cu = cp - w, *lu = lp - w, *cd = cp + w, *ld = lp + w;
    float* s = S + o;
    for (int32_t x = 1; x < w - 1; ++x) {
      const float cc = cp[x], lc = lp[x];
      // Flow between two pixels is their mean conductance times their difference; the half of that
      // mean is folded into halfTau. With tau 0.25, conductances of 1 and a neighbour 8 higher,
      // the term is 2 x 8 x 0.125 = 2, which is tau x 8. The neighbour computes the same amount
      // with the opposite sign.
      float sum = (cc + cp[x - 1]) * (lp[x - 1] - lc);
      sum = sum + (cc + cp[x + 1]) * (lp[x + 1] - lc);
      sum = sum + (cc + cu[x]) * (lu[x] - lc);
      sum = sum + (cc + cd[x]) * (ld[x] - lc);
      s[x] = halfTau * sum;
    }
  }
}

// The sum of the flow terms into (x, y) from the neighbours inside the plane, left, right, up,
// down.
float BorderFlow(const float* c, const float* L, int32_t w, int32_t h, int32_t x, int32_t y) {
  const int64_t p = static_cast<int64_t>(y) * w + x;
  const float cc = c[p], lc = L[p];
  float sum = 0.0f;
  // A neighbour outside the plane adds no term, so nothing flows across the border.
  if (x > 0) sum = sum + (cc + c[p - 1]) * (L[p - 1] - lc);
  if (x < w - 1) sum = sum + (cc + c[p + 1]) * (L[p + 1] - lc);
  if (y > 0) sum = sum + (cc + c[p - w]) * (L[p - w] - lc);
  if (y < h - 1) sum = sum + (cc + c[p + w]) * (L[p + w] - lc);
  return sum;
}

} // namespace

void determinantOfHessian(const QV_FloatImage& hessXX, const QV_FloatImage& hessYY,
                          const QV_FloatImage& hessXY, QV_FloatImage& out) {
  NeedPlanes({&hessXX, &hessYY, &hessXY});
  out.ensureSize(hessXX.width, hessXX.height, true);
  ForRowBands(out.height, [&](int32_t first, int32_t last) {
    const int64_t begin = static_cast<int64_t>(first) * out.width;
    const int64_t end = static_cast<int64_t>(last + 1) * out.width;
    const float *xx = hessXX.data, *yy = hessYY.data, *xy = hessXY.data;
    // Positive where both principal curvatures have the same sign, as on a blob, and negative on a
    // saddle: 2, 3 and 1 for xx, yy and xy give 5.
    for (int64_t i = begin; i < end; ++i) out.data[i] = xx[i] * yy[i] - xy[i] * xy[i];
  });
}

// Finds the gradient magnitude below which about the given fraction of the non-zero interior
// gradients lie, by filling a histogram scaled to the largest magnitude and adding up bins from
// the bottom. A result of 0 means no usable gradient or no histogram.
float computeContrastFactor(const QV_FloatImage& image, float percentile, float sigma, int64_t bins) {
  if (bins < 1 || static_cast<uint64_t>(bins) > kQVMemMaxAlloc / sizeof(int32_t)) return 0.0f;
  int32_t* histogram =
      static_cast<int32_t*>(QVMemTryAlloc(static_cast<uint64_t>(bins) * sizeof(int32_t)));
  if (!histogram) return 0.0f;
  // Frees the histogram on every way out, including a throw from the blur or the filters below.
  struct FreeOnExit {
    void* p;
    ~FreeOnExit() { QVMemFree(p); }
  } freeHistogram{histogram};
  std::fill(histogram, histogram + bins, 0);

  QV_FloatImage smoothed, gradX, gradY, temporary;
  gaussianBlurFloatImage(image, smoothed, sigma);
  ScaleOneGradients(smoothed, gradX, gradY, temporary);
  const int32_t w = image.width, h = image.height;

  float largest = 0.0f;
  for (int32_t y = 1; y < h - 1; ++y) {
    const float *gx = gradX.row(y), *gy = gradY.row(y);
    // Squares are compared so that one root after the loop is enough. std::max keeps its first
    // argument when the second is NaN, so a NaN gradient does not become the maximum.
    for (int32_t x = 1; x < w - 1; ++x) largest = std::max(largest, gx[x] * gx[x] + gy[x] * gy[x]);
  }
  const float hmax = std::sqrt(largest);

  float counted = 0.0f;
  for (int32_t y = 1; y < h - 1; ++y) {
    const float *gx = gradX.row(y), *gy = gradY.row(y);
    for (int32_t x = 1; x < w - 1; ++x) {
      const float m = std::sqrt(gx[x] * gx[x] + gy[x] * gy[x]);
      // Flat pixels are left out of the count too; otherwise a large plain background would pull
      // the percentile towards 0.
      if (m == 0.0f) continue;
      const float bin = std::floor(m / hmax * static_cast<float>(bins));
      // The largest magnitude falls on bins itself; a magnitude that is not a number has no bin
      // and joins the last one with it.
      ++histogram[bin < static_cast<float>(bins) ? static_cast<int64_t>(bin) : bins - 1];
      counted = counted + 1.0f;
    }
  }

  const float wanted = counted * percentile;
  // The fraction is cut off: 1001 gradients at 0.5 give 500. A NaN or negative product fails the
  // comparison and gives 0.
  const uint64_t threshold = wanted > 0.0f ? static_cast<uint64_t>(wanted) : 0;
  if (threshold == 0) return 0.0f;
  uint64_t sum = 0;
  int64_t added = 0;
  while (sum < threshold && added < bins) sum += static_cast<uint64_t>(histogram[added++]);
  // Reached when the threshold exceeds the number of counted gradients, as with a percentile above
  // 1; a fixed contrast is used instead.
  if (sum < threshold) return 0.03f;
  // added is one past the last bin taken, so this is that bin's upper edge: 150 of 300 bins with a
  // largest magnitude of 2 give 1.0.
  return static_cast<float>(added) / static_cast<float>(bins) * hmax;
}

// Advances the image by one explicit time step in two phases: all flows go into step while image
// is unchanged, and only then are they added. Adding them at once would let later pixels see
// already updated neighbours.
void nonlinearDiffusionStep(QV_FloatImage& image, const QV_FloatImage& conductance,
                            QV_FloatImage& step, float tau) {
  NeedPlanes({&image, &conductance, &step});
  const int32_t w = image.width, h = image.height;
  float* S = step.data;
  const float* c = conductance.data;
  float* L = image.data;
  const float halfTau = 0.5f * tau;
  if (h > 2) {
    // Leaves out the last row; DiffusionStepRows itself skips row 0.
    const int32_t rows = h - 1;
    ParallelForRows(ThreadCountForRows(rows), rows, &DiffusionStepRows, S, c,
                    static_cast<const float*>(L), w, h, halfTau);
  }
  for (int32_t x = 1; x < w - 1; ++x) {
    S[x] = halfTau * BorderFlow(c, L, w, h, x, 0);
    // In a plane of one row the top is also the bottom, and the row is already done.
    if (h > 1) {
      const int64_t p = static_cast<int64_t>(h - 1) * w + x;
      S[p] = halfTau * BorderFlow(c, L, w, h, x, h - 1);
    }
  }
  for (int32_t y = 1; y < h - 1; ++y) {
    const int64_t p = static_cast<int64_t>(y) * w;
    // The side columns are multiplied in double and rounded once, unlike the rest, so merging them
    // with the float paths could change the last bits of results.
    S[p] = static_cast<float>(0.5 * static_cast<double>(tau) *
                              static_cast<double>(BorderFlow(c, L, w, h, 0, y)));
    if (w > 1)
      S[p + w - 1] = static_cast<float>(0.5 * static_cast<double>(tau) *
                                        static_cast<double>(BorderFlow(c, L, w, h, w - 1, y)));
  }
  // The corners keep their values.
  ForRowBands(h, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      // The corner entries of step were not written in this call, so they must not be added. In a
      // plane of one row the two end pixels count as corners.
      const bool edgeRow = y == 0 || y == h - 1;
      const int32_t x0 = edgeRow ? 1 : 0, x1 = edgeRow ? w - 1 : w;
      float* l = image.row(y);
      const float* s = step.row(y);
      for (int32_t x = x0; x < x1; ++x) l[x] = l[x] + s[x];
    }
  });
}

bool isPrime(int32_t x) {
  if (x <= 1) return false;
  if (x == 2 || x == 3 || x == 5 || x == 7) return true;
  if (x % 2 == 0 || x % 3 == 0 || x % 5 == 0 || x % 7 == 0) return false;
  // Multiples of 2, 3, 5 and 7 are gone, so trial division starts at 11 and matters from 121 on:
  // there the limit is 11, which divides it.
  const int32_t limit = static_cast<int32_t>(std::sqrt(static_cast<double>(x) + 1.0));
  for (int32_t d = 11; d <= limit; d += 2)
    if (x % d == 0) return false;
  return true;
}

// A cycle of n steps covers a time of tauMax x n x (n + 1) / 3; this solves for the smallest n
// that reaches T. T = 1 with tauMax 0.25 gives sqrt(12.25) - 0.5 = 3. Subtracting 1e-8 keeps an
// exact solution from being rounded up, and the final 0.5 guards the truncation. A tiny T can give
// 0; -1 marks unusable input.
int32_t fedStepCount(float T, float tauMax) {
  if (!(T > 0.0f) || !(tauMax > 0.0f) || !std::isfinite(T) || !std::isfinite(tauMax)) return -1;
  const double n = std::ceil(std::sqrt(3.0 * static_cast<double>(T) / tauMax + 0.25) - 0.5 -
                             static_cast<double>(1e-8f)) +
                   0.5;
  // Far beyond any schedule a detector asks for; keeps n x (n + 1) and 4n + 2 in range.
  if (!(n < 1e7)) return -1;
  return static_cast<int32_t>(n);
}

int32_t fedStepSizesForTime(float T, float tauMax, bool reorder, float* out) {
  const int32_t n = fedStepCount(T, tauMax);
  if (n <= 0) return 0;
  const float cycles = static_cast<float>(static_cast<int64_t>(n) * (n + 1)) * tauMax;
  // Rounding n up makes the full cycle too long, so the steps are shrunk to add up to T: T = 0.75
  // with tauMax 0.25 needs 3 steps, which would cover 1, and scale becomes 0.75.
  const float scale = static_cast<float>(3.0 * static_cast<double>(T) / cycles);
  return fedStepSizes(n, scale, tauMax, reorder, out);
}

// Fills out, which needs room for n floats, with one cycle of unequal steps. For n = 3, scale 1
// and tauMax 0.25 they are about 0.13, 0.20 and 0.66, together 1. Single steps may exceed tauMax;
// stability holds for the completed cycle, so a cycle must not be cut short.
int32_t fedStepSizes(int32_t n, float scale, float tauMax, bool reorder, float* out) {
  if (n <= 0) return 0;
  const float c = static_cast<float>(1.0 / (4.0 * n + 2.0));
  const float h = scale * tauMax * 0.5f;
  // A cycle of one step has nothing to reorder (and the permutation below needs two).
  const bool permute = reorder && n >= 2;
  QVMemBlock scratch;
  if (permute) scratch = QVMemBlock(static_cast<uint64_t>(n) * sizeof(float));
  // Permuting reads the sizes in another order than it writes them, so they are first computed
  // apart from out.
  float* sizes = permute ? scratch.as<float>() : out;
  for (int32_t i = 0; i < n; ++i) {
    const float cosine = static_cast<float>(
        std::cos(static_cast<double>(static_cast<float>(2 * i + 1)) * std::numbers::pi * static_cast<double>(c)));
    sizes[i] = h / (cosine * cosine);
  }
  if (!permute) return n;
  // Mixing large and small steps limits the growth of rounding errors within the cycle. Multiples
  // of kappa modulo a prime p above n visit each residue from 1 to p - 1 once, so each step is
  // used exactly once. For n = 5, kappa is 2 and p is 7, and the order is 1, 3, 0, 2, 4.
  const int64_t kappa = n / 2;
  int64_t p = static_cast<int64_t>(n) + 1;
  while (!isPrime(static_cast<int32_t>(p))) ++p;
  int64_t k = 0;
  for (int32_t l = 0; l < n; ++l) {
    int64_t index = ((k + 1) * kappa) % p - 1;
    // p - 1 can exceed n, so some residues point past the sizes and are skipped: index 5 in the
    // example for n = 5.
    while (index >= n || index < 0) {
      ++k;
      index = ((k + 1) * kappa) % p - 1;
    }
    out[l] = sizes[index];
    ++k;
  }
  return n;
}

void downsampleLevel(const QV_FloatImage& src, QV_FloatImage& dst) {
  // Checked separately because the sizes are meant to differ; the size of dst decides the
  // reduction, so it must be allocated beforehand.
  NeedPlanes({&src});
  NeedPlanes({&dst});
  PLImage in(src.data, src.width, src.height, 1, kPLPixelFloat, 0);
  PLImage out(dst.data, dst.width, dst.height, 1, kPLPixelFloat, 0);
  ThrowIfFailed(PLResize(in, out, 1, 1.0f));
}

bool RobustFeatDetector::allocateLevels() {
  releaseLevels();
  const int64_t count = static_cast<int64_t>(octaveCount) * sublevelCount;
  if (octaveCount < 1 || sublevelCount < 1 || width < 1 || height < 1 || count > 4096 ||
      !(baseSigma > 0.0f) || !std::isfinite(baseSigma))
    return false;
  levelCount = static_cast<int32_t>(count);
  // One schedule lies between two neighbouring levels; a single level still asks for one entry, so
  // the allocation is not empty.
  const uint64_t schedules = static_cast<uint64_t>(std::max<int64_t>(count - 1, 1));
  stepCounts = static_cast<int32_t*>(QVMemTryAlloc(schedules * sizeof(int32_t)));
  stepSizes = static_cast<float**>(QVMemTryAlloc(schedules * sizeof(float*)));
  try {
    if (!stepCounts || !stepSizes) PLThrow(kPLErrMemory);
    std::fill(stepSizes, stepSizes + schedules, nullptr);
    std::fill(stepCounts, stepCounts + schedules, 0);
    levels = new DetectorLevel[static_cast<size_t>(count)];
    int32_t i = 0;
    for (int32_t o = 0; o < octaveCount; ++o) {
      const float f = static_cast<float>(1.0 / std::pow(2.0, o));
      // Sizes are cut from the full size, not from the previous octave: a width of 101 gives 101,
      // 50, 25. An octave that shrinks to nothing makes the whole allocation fail.
      const int32_t w = static_cast<int32_t>(static_cast<float>(width) * f);
      const int32_t h = static_cast<int32_t>(static_cast<float>(height) * f);
      if (w < 1 || h < 1) PLThrow(kPLErrInvalid);
      for (int32_t j = 0; j < sublevelCount; ++j, ++i) {
        DetectorLevel& level = levels[i];
        for (QV_FloatImage* plane :
             {&level.gradX, &level.gradY, &level.hessXX, &level.hessXY, &level.hessYY,
              &level.conductance, &level.image, &level.smoothed, &level.step, &level.determinant})
          plane->ensureSize(w, h, true);
        // Sigma doubles per octave in geometric sublevel steps and is measured in input pixels:
        // base 1.6, octave 1, sublevel 2 of 4 gives 1.6 x 2^1.5, about 4.53.
        level.sigma = static_cast<float>(
            std::pow(2.0, static_cast<double>(j) / sublevelCount + o) * baseSigma);
        level.sigmaSize = static_cast<int64_t>(level.sigma + 0.5f);
        // Linear diffusion for a time of sigma squared / 2 equals a Gaussian blur of that sigma,
        // which turns the scales into times.
        level.evolutionTime = static_cast<float>(0.5 * static_cast<double>(level.sigma * level.sigma));
        level.octave = o;
        level.sublevel = j;
      }
    }
    for (int32_t l = 1; l < levelCount; ++l) {
      // Schedule l - 1 leads from level l - 1 to level l. With baseSigma 2 and two sublevels the
      // first two times are 2 and 4, so T is 2 and takes 5 steps.
      const float T = levels[l].evolutionTime - levels[l - 1].evolutionTime;
      const int32_t n = fedStepCount(T, kLargestStableStep);
      if (n < 0) PLThrow(kPLErrInvalid);
      stepSizes[l - 1] = static_cast<float*>(
          QVMemTryAlloc(static_cast<uint64_t>(std::max(n, 1)) * sizeof(float)));
      if (!stepSizes[l - 1]) PLThrow(kPLErrMemory);
      stepCounts[l - 1] = fedStepSizesForTime(T, kLargestStableStep, true, stepSizes[l - 1]);
    }
  } catch (PLErr) {
    releaseLevels();
    return false;
  }
  return true;
}

void RobustFeatDetector::releaseLevels() {
  // The schedules go first, while the array that holds them and levelCount are still valid.
  if (stepSizes)
    for (int32_t i = 0; i + 1 < levelCount; ++i) QVMemFree(stepSizes[i]);
  QVMemFree(stepSizes);
  QVMemFree(stepCounts);
  delete[] levels;
  stepSizes = nullptr;
  stepCounts = nullptr;
  levels = nullptr;
  levelCount = 0;
}

bool RobustFeatDetector::buildScaleSpace(const QV_FloatImage& input) {
  // Without levels this reports false, while an input that does not match the allocated size
  // throws.
  if (levelCount == 0) return false;
  if (!input.data || input.width != width || input.height != height) PLThrow(kPLErrInvalid);
  DetectorLevel& first = levels[0];
  // Level 0 is only a Gaussian blur of the input; it has no schedule, and its conductance is not
  // computed.
  gaussianBlurFloatImage(input, first.image, baseSigma);
  CopyPlane(first.image, first.smoothed);
  // Measured on the input itself with its own blur of 1, not on the blurred level 0.
  contrastFactor = computeContrastFactor(input, contrastPercentile, 1.0f, contrastBins);

  for (int32_t i = 1; i < levelCount; ++i) {
    DetectorLevel& level = levels[i];
    const DetectorLevel& previous = levels[i - 1];
    if (level.octave > previous.octave) {
      downsampleLevel(previous.image, level.image);
      // Each new octave lowers the contrast by a quarter, for example 0.04, 0.03, 0.0225. The
      // member keeps the reduced value, and the next build computes it afresh.
      contrastFactor = static_cast<float>(static_cast<double>(contrastFactor) * 0.75);
    } else {
      CopyPlane(previous.image, level.image);
    }
    // The blurred copy only steers the conductance and later feeds computeDerivatives; the
    // diffusion itself works on image. It is taken before this level's steps run.
    gaussianBlurFloatImage(level.image, level.smoothed, 1.0f);
    ScaleOneGradients(level.smoothed, level.gradX, level.gradY, level.step);
    ComputeConductance(conductanceKind, level.gradX, level.gradY, level.conductance,
                       contrastFactor);
    // The conductance stays fixed for the whole cycle. step has just served as filter scratch and
    // is now overwritten with flows.
    for (int32_t k = 0; k < stepCounts[i - 1]; ++k)
      nonlinearDiffusionStep(level.image, level.conductance, level.step, stepSizes[i - 1][k]);
  }
  return true;
}

void RobustFeatDetector::computeDerivatives() {
  for (int32_t i = 0; i < levelCount; ++i) {
    DetectorLevel& level = levels[i];
    const float ratio = static_cast<float>(std::pow(2.0, static_cast<double>(level.octave)));
    // Converts sigma to the pixels of the reduced octave and rounds it: sigma 4.53, a factor of
    // 1.5 and ratio 2 give 3.
    const int32_t s = static_cast<int32_t>(level.sigma * derivativeFactor / ratio + 0.5f);
    FeatureKernel derivative, smoothing;
    ComputeDerivativeKernels(s, true, derivative, smoothing);
    // step is free once the level is built.
    QV_FloatImage& temporary = level.step;
    FilterSeparable(level.smoothed, level.gradX, temporary, derivative, smoothing);
    FilterSeparable(level.smoothed, level.gradY, temporary, smoothing, derivative);
    // Second derivatives come from filtering the first ones again, so this must precede the
    // scaling below; otherwise they would carry an extra factor s.
    FilterSeparable(level.gradX, level.hessXX, temporary, derivative, smoothing);
    FilterSeparable(level.gradY, level.hessYY, temporary, smoothing, derivative);
    FilterSeparable(level.gradX, level.hessXY, temporary, smoothing, derivative);
    // Plain products: the channel scaling of the image operations floors values at the smallest
    // normal float and would wipe out every negative derivative.
    ScalePlane(level.gradX, static_cast<float>(s));
    ScalePlane(level.gradY, static_cast<float>(s));
    // Multiplying by s once per order of differentiation makes responses comparable between
    // scales, hence s x s here.
    ScalePlane(level.hessXX, static_cast<float>(s * s));
    ScalePlane(level.hessXY, static_cast<float>(s * s));
    ScalePlane(level.hessYY, static_cast<float>(s * s));
  }
}
