/*
 * Computes per-pixel diffusion conductances from two derivative planes and fills the taps of
 * derivative and Gaussian kernels. The four diffusivity functions differ only in the formula they
 * hand to Diffuse, which checks the planes and forms q. The kernel builders check their parameter
 * before they write to the caller's kernels, so a refused value leaves those as they were.
 */
#include "features/planes/FeatureKernels.h"

#include <algorithm>
#include <cmath>

#include "features/planes/FloatImage.h"
#include "image/core/PLErr.h"

FeatureKernel::FeatureKernel() : width(0), taps{} {}

namespace {

// One loop for the four diffusivities: conductance(q) per pixel, q formed in single precision
// with 1 / k^2 taken in double.
template <class Conductance>
void Diffuse(const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& out, float k,
             Conductance conductance) {
  if (!lx.data || !ly.data || !out.data || lx.width != out.width || lx.height != out.height ||
      ly.width != out.width || ly.height != out.height || !std::isfinite(k) || k == 0.0f)
    PLThrow(kPLErrInvalid);
  // Squaring makes the sign of k irrelevant. With k = 0.5 the factor is 4, and a gradient of (0.3,
  // 0.4) gives q = 0.25 x 4 = 1.
  const float inverseK2 = static_cast<float>(1.0 / (static_cast<double>(k) * k));
  const int64_t n = out.pixelCount();
  for (int64_t i = 0; i < n; ++i) {
    // Both inputs are read before the pixel is written, so out may be the same plane as lx or ly.
    const float q = (lx.data[i] * lx.data[i] + ly.data[i] * ly.data[i]) * inverseK2;
    out.data[i] = conductance(q);
  }
}

} // namespace

void DiffusivityExp(const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& out, float k) {
  Diffuse(lx, ly, out, k, [](float q) { return std::exp(-q); });
}

void DiffusivityRational(const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& out,
                         float k) {
  Diffuse(lx, ly, out, k,
          [](float q) { return static_cast<float>(1.0 / (1.0 + static_cast<double>(q))); });
}

void DiffusivityInvSqrt(const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& out,
                        float k) {
  Diffuse(lx, ly, out, k, [](float q) {
    return static_cast<float>(1.0 / std::sqrt(1.0 + static_cast<double>(q)));
  });
}

void DiffusivitySteep(const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& out,
                      float k) {
  Diffuse(lx, ly, out, k, [](float q) {
    if (q == 0.0f) return 1.0f; // the limit of the formula, without dividing by zero
    // In double even the smallest non-zero float q has a fourth power above 0. The result is about
    // 0.96 at q = 1 and 0.19 at q = 2.
    const double q2 = static_cast<double>(q) * q;
    return static_cast<float>(1.0 - std::exp(-3.315 / (q2 * q2)));
  });
}

void ComputeDerivativeKernels(int32_t a, bool normalise, FeatureKernel& kx, FeatureKernel& ky) {
  if (a < 1 || 2 * a + 1 > kFeatureKernelMaxTaps) PLThrow(kPLErrInvalid);
  // Clearing both kernels leaves zeros between the taps set below: a = 2 gives (-1, 0, 0, 0, 1)
  // and (3, 0, 10, 0, 3).
  kx = FeatureKernel();
  ky = FeatureKernel();
  kx.width = ky.width = 2 * a + 1;
  kx.taps[0] = -1.0f;
  kx.taps[2 * a] = 1.0f;
  if (normalise) {
    // The ky taps then sum to 1 / (2a), while kx spans 2a samples, so together they answer a unit
    // ramp with about 1. For a = 1, c is 0.09375 and the centre tap 0.3125.
    const float c = static_cast<float>(1.0 / (2.0 * a * static_cast<double>(5.333333f)));
    ky.taps[0] = c;
    ky.taps[a] = c * 3.3333333f;
    ky.taps[2 * a] = c;
  } else {
    ky.taps[0] = 3.0f;
    ky.taps[a] = 10.0f;
    ky.taps[2 * a] = 3.0f;
  }
}

void ComputeGaussianKernels(float sigma, FeatureKernel& gauss, FeatureKernel& gaussDeriv) {
  if (!(sigma > 0.0f)) return;
  constexpr int32_t half = kFeatureKernelMaxTaps / 2;
  float g[kFeatureKernelMaxTaps], d[kFeatureKernelMaxTaps];
  const float twoSigma2 = 2.0f * sigma * sigma;
  for (int32_t i = -half; i <= half; ++i) {
    g[i + half] = std::exp(-static_cast<float>(i * i) / twoSigma2);
    d[i + half] = -static_cast<float>(i) * g[i + half];
  }
  // Leading taps below 1% of the peak of each: the Gaussian's peak is 1, the derivative's is
  // e^-1/2 sigma (at i = sigma).
  const float derivPeak = std::exp(-0.5f) * sigma;
  int32_t gWidth = kFeatureKernelMaxTaps, dWidth = kFeatureKernelMaxTaps;
  // Each leading tap dropped takes its mirror at the far end along, hence the steps of 2, and the
  // centre tap always stays. The two widths may differ: sigma 2 keeps 13 Gaussian taps but 15
  // derivative taps.
  for (int32_t t = 0; t < half && std::fabs(g[t]) < 0.01f; ++t) gWidth -= 2;
  for (int32_t t = 0; t < half && std::fabs(d[t] / derivPeak) < 0.01f; ++t) dWidth -= 2;
  FeatureKernel gk, dk;
  if (gWidth == kFeatureKernelMaxTaps || dWidth == kFeatureKernelMaxTaps) {
    gk.width = dk.width = kFeatureKernelMaxTaps;
    std::copy(g, g + kFeatureKernelMaxTaps, gk.taps);
    std::copy(d, d + kFeatureKernelMaxTaps, dk.taps);
  } else {
    gk.width = gWidth;
    dk.width = dWidth;
    // Cuts the middle out of the full table; a width of 13 copies entries 250 to 262, around the
    // centre at 256.
    std::copy(g + (kFeatureKernelMaxTaps - gWidth) / 2, g + (kFeatureKernelMaxTaps + gWidth) / 2,
              gk.taps);
    std::copy(d + (kFeatureKernelMaxTaps - dWidth) / 2, d + (kFeatureKernelMaxTaps + dWidth) / 2,
              dk.taps);
    float sum = 0.0f;
    for (int32_t t = 0; t < gWidth; ++t) sum += gk.taps[t];
    float ramp = 0.0f;
    for (int32_t t = 0; t < dWidth; ++t) ramp += static_cast<float>(t - dWidth / 2) * dk.taps[t];
    // So narrow a Gaussian that its derivative keeps no tap beside the centre has no slope to
    // normalise: such a sigma is refused like a negative one.
    if (!(ramp < 0.0f) || !(sum > 0.0f)) return;
    for (int32_t t = 0; t < gWidth; ++t) gk.taps[t] /= sum;
    // The ramp sum is negative because the taps fall from positive to negative, so its sign is
    // flipped to keep theirs. Three taps (g, 0, -g) have a ramp sum of -2g and become (0.5, 0,
    // -0.5).
    for (int32_t t = 0; t < dWidth; ++t) dk.taps[t] /= -ramp;
  }
  gauss = gk;
  gaussDeriv = dk;
}
