#pragma once
// Filters of the feature code's float planes: the Gaussian blur, true convolutions with full
// kernels along rows, columns or both, and Gaussian-derivative gradients.
//
// The convolutions apply the kernel reversed: out[x] = the sum over j = 0 .. w - 1, ascending,
// of in[x - r + j] x tap[w - 1 - j], from 0 (w taps, r = w / 2), leaving out the zero taps (the
// same sum wherever the samples are finite). Outputs whose window would leave
// the plane (the first and last r along the filtered direction) are 0. out takes in's size (its
// storage reused when large enough) and must be another plane, whose storage does not overlap
// in's. Work is split over the pool: rows for the row pass, columns for the column pass.
#include <cstdint>

#include "features/planes/FeatureKernels.h"
#include "features/planes/FloatImage.h"

// Blurs src into dst (dst takes src's size; dst may be src) with a Gaussian of sigma: radius
// r = ceil(4 sigma), renormalised at the plane's edges. 0; PLErr 5 for a sigma that is not a
// positive finite number or needs more than 4095 taps on each side, or for a plane without
// storage; PLErr 1 when memory runs out.
int32_t gaussianBlurFloatImage(const QV_FloatImage& src, QV_FloatImage& dst, float sigma);

// The kernel's non-zero taps in the order they meet the samples (the kernel reversed), with
// their offsets from the window's first sample; returns their count. A zero tap adds nothing to
// a finite sample, and derivative kernels are mostly zeros.
int32_t reversedKernelTaps(const FeatureKernel& kernel, float* taps, int32_t* offsets);
// An odd width of at most kFeatureKernelMaxTaps taps: one the passes below take.
bool usableGradientKernel(const FeatureKernel& kernel);

// Divides the 2r + 1 taps by their sum.
void normalizeKernel(float* taps, int32_t r);

// 0; 5 when out is in (or shares its storage), in has no storage or the kernel's tap count is
// even or above 513; 1 when out's storage cannot be had; or the code of a PLErr of the pool.
int32_t convolveRows(const QV_FloatImage& in, QV_FloatImage& out, const FeatureKernel& kernel);
int32_t convolveColumns(const QV_FloatImage& in, QV_FloatImage& out, const FeatureKernel& kernel);
// Rows with the horizontal kernel into a temporary, then columns with the vertical one; out may
// be in. 0; 5 when either pass fails; 1 when the temporary cannot be had.
int32_t convolveSeparable(const QV_FloatImage& in, QV_FloatImage& out,
                          const FeatureKernel& horizontal, const FeatureKernel& vertical);

// gradX: the derivative of the Gaussian of sigma along rows and the Gaussian along columns;
// gradY the other way round (gradY is skipped when gradX fails). Non-zero when a convolution
// failed (an unusable sigma gives no kernels and so 5).
// temporary, when given, is a plane whose storage the passes may reuse.
int32_t computeGradients(const QV_FloatImage& image, QV_FloatImage& gradX, QV_FloatImage& gradY,
                         float sigma, QV_FloatImage* temporary = nullptr);
