#pragma once
// The nonlinear scale space of the robust feature detector: a stack of levels, each the working
// image after further diffusion whose conductance falls where the gradient is strong (so that
// smoothing stops at edges), advanced by cycles of explicit steps whose sizes vary within a cycle
// (large steps in the middle) so that the cycle as a whole stays stable; then multi-scale
// derivatives and the determinant of the Hessian of every level.
//
// Every plane is a QV_FloatImage: column x, row y in buffer order. The detector is built for one
// detection: settings written, allocateLevels, buildScaleSpace, computeDerivatives,
// determinantOfHessian per level, detection, releaseLevels (also run by the destructor).
#include <cstdint>

#include "features/planes/FloatImage.h"

struct RobustKeypoint;
struct RobustKeypointArray;

// One level of the stack. The ten planes have the level's size.
struct DetectorLevel : QVMem {
  // First derivatives of the level's derivative scale (for detection and description). The
  // scale-1 derivatives and the conductance of the diffusion are kept by each band of the build
  // for its own rows, so the conductance plane stays unused.
  QV_FloatImage gradX;
  QV_FloatImage gradY;
  QV_FloatImage hessXX;
  QV_FloatImage hessXY;
  QV_FloatImage hessYY;
  QV_FloatImage conductance;
  QV_FloatImage image;    // the evolving image; seeds the next level
  QV_FloatImage smoothed; // image blurred before its diffusion; source of every derivative
  QV_FloatImage step;     // where the build writes the stepped image
  QV_FloatImage determinant;
  float evolutionTime = 0.0f; // 0.5 sigma^2
  float sigma = 0.0f;         // baseSigma x 2^(octave + sublevel / sublevelCount)
  int64_t octave = 0;
  int64_t sublevel = 0;
  int64_t sigmaSize = 0; // (int)(sigma + 0.5)
};

// Conductance kinds; any other value diffuses with the exponential one.
enum : int32_t {
  kConductanceExp = 0,
  kConductanceInverse = 1,
  kConductanceWeickert = 2,
  kConductanceCharbonnier = 3,
};

class RobustFeatDetector {
public:
  RobustFeatDetector() = default;
  ~RobustFeatDetector() { releaseLevels(); }
  RobustFeatDetector(const RobustFeatDetector&) = delete;
  RobustFeatDetector& operator=(const RobustFeatDetector&) = delete;

  // Allocates the stack (octaveCount x sublevelCount levels, octave o at (int)(size / 2^o)) and
  // the step schedule between consecutive levels. False, with everything released, when memory
  // runs out or the settings give no level (a count or size below 1, a scale that is not a
  // positive finite number, an octave too small to hold a pixel).
  bool allocateLevels();
  // Fills image and smoothed of every level from the working image (of the detector's width and
  // height; PLErr 5 otherwise) and sets contrastFactor. False only without levels.
  bool buildScaleSpace(const QV_FloatImage& input);
  // gradX, gradY, hessXX, hessXY, hessYY of every level at its derivative scale
  // (int)(sigma x derivativeFactor / 2^octave + 0.5), scaled by that scale and its square.
  // hessXX and hessYY take over the memory of image and step, which the built stack no longer
  // needs (fresh memory costs a page fault per page).
  void computeDerivatives();
  // Frees the levels and the schedule; levelCount becomes 0.
  void releaseLevels();

  // Detection and description on the built stack (RobustFeatures.cpp).
  // Replaces candidates with the maxima of every level's determinant, one per blob across
  // neighbouring levels, far enough from the border to be described.
  void findExtrema(RobustKeypointArray& candidates) const;
  // Sub-pixel positions from a quadratic fit of the determinant; removes the candidates whose
  // fit moves them by more than a pixel of their level.
  void refineKeypoints(RobustKeypointArray& candidates) const;
  // The dominant gradient direction around the candidate, into its angle.
  void computeOrientation(RobustKeypoint& candidate) const;
  // 64 values of unit length: 4 x 4 blocks along the candidate's axes of Gaussian-weighted
  // gradient sums and absolute sums.
  void computeDescriptor(const RobustKeypoint& candidate, float* out) const;

  int32_t octaveCount = 0;
  int32_t sublevelCount = 0;
  int32_t width = 0;
  int32_t height = 0;
  float baseSigma = 1.0f;
  float derivativeFactor = 2.0f;
  int32_t conductanceKind = kConductanceExp;
  float detectorThreshold = 1e-5f;
  float minDetectorThreshold = 1e-5f;
  float contrastFactor = 0.001f; // replaced when the scale space is built, then scaled per octave
  float contrastPercentile = 0.7f;
  int32_t contrastBins = 300;
  int32_t levelCount = 0;
  DetectorLevel* levels = nullptr;
  float** stepSizes = nullptr; // levelCount - 1 schedules; [i - 1] leads from level i - 1 to i
  int32_t* stepCounts = nullptr;
};

// out = hessXX x hessYY - hessXY^2 per pixel (out takes their size). PLErr 5 for planes of
// different sizes or without storage.
void determinantOfHessian(const QV_FloatImage& hessXX, const QV_FloatImage& hessYY,
                          const QV_FloatImage& hessXY, QV_FloatImage& out);

// The contrast factor k of the conductance: the gradient magnitude (of the image blurred by
// sigma, scale-1 derivatives) below which the given fraction of the interior pixels with a
// finite, non-zero gradient lie, in steps of the largest finite magnitude / bins. 0 when no
// pixel has such a gradient (or the histogram cannot be had), 0.03 when the fraction is never
// reached.
float computeContrastFactor(const QV_FloatImage& image, float percentile, float sigma,
                            int64_t bins);

// One explicit step: every pixel but the four corners moves by
// 0.5 tau x the sum over its neighbours q inside the plane (left, right, up, down) of
// (c(p) + c(q)) (L(q) - L(p)). PLErr 5 for planes of different sizes or without storage.
void nonlinearDiffusionStep(QV_FloatImage& image, const QV_FloatImage& conductance,
                            QV_FloatImage& step, float tau);

// The step count n of a cycle that covers time T with steps no larger than tauMax, and its n
// step sizes (summing to T) in out, which must hold n floats; with reorder the sizes are
// permuted so that large steps do not follow one another. 0 (nothing written) for a T or tauMax
// that is not a positive finite number, or a T so long that n would not fit.
int32_t fedStepSizesForTime(float T, float tauMax, bool reorder, float* out);
// The n step sizes of a cycle scaled by scale; 0 when n <= 0.
int32_t fedStepSizes(int32_t n, float scale, float tauMax, bool reorder, float* out);
// The n fedStepSizesForTime gives for (T, tauMax), or -1 for the arguments it refuses.
int32_t fedStepCount(float T, float tauMax);
bool isPrime(int32_t x);

// Resamples src into dst's size with the triangle filter.
void downsampleLevel(const QV_FloatImage& src, QV_FloatImage& dst);
