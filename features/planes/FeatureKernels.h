#pragma once
// Kernels and diffusivities of the feature-based estimation.
//
// A FeatureKernel is a full kernel, taps first to last with the centre at width / 2; the image
// operations' Kernel1D holds the centre-first half of a symmetric kernel instead.
#include <cstdint>

struct QV_FloatImage;

inline constexpr int32_t kFeatureKernelMaxTaps = 513;

struct FeatureKernel {
  FeatureKernel(); // width 0, every tap 0
  int32_t width;
  float taps[kFeatureKernelMaxTaps];
};

// Conductance of a nonlinear diffusion per pixel from the derivative images lx and ly, with
// q = (lx^2 + ly^2) / k^2: exp(-q); 1 / (1 + q); 1 / sqrt(1 + q); 1 - exp(-3.315 / q^4) (1 at
// q = 0). The three images must share one size and hold storage, and k must be a finite
// number other than 0 (PLErr 5 otherwise).
void DiffusivityExp(const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& out, float k);
void DiffusivityRational(const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& out,
                         float k);
void DiffusivityInvSqrt(const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& out,
                        float k);
void DiffusivitySteep(const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& out,
                      float k);

// Scaled derivative kernels of half-width a (1..256; PLErr 5 otherwise), both 2a + 1 wide:
// kx = (-1, 0 ..., +1); ky = (3, 10, 3) at taps 0, a, 2a, or with normalise (c, 3.3333333 c, c)
// with c = 1 / (2a x 5.333333).
void ComputeDerivativeKernels(int32_t scale, bool normalise, FeatureKernel& kx, FeatureKernel& ky);

// A Gaussian of sigma and its derivative, each cut where its leading taps fall below 1% of its
// peak scale and normalised (the Gaussian to sum 1, the derivative so that a true convolution of
// a unit ramp gives 1).
// When either does not fall off within 513 taps both stay 513 wide and unnormalised. Nothing is
// written for a sigma that is not a positive number, nor for one so small (about 0.2 and below)
// that the derivative keeps no tap beside its centre.
void ComputeGaussianKernels(float sigma, FeatureKernel& gauss, FeatureKernel& gaussDeriv);
