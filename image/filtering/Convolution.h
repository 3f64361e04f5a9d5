#pragma once
// Separable convolution with a symmetric one-dimensional kernel.
//
// PLSeparableConvolve filters along rows, along columns or both, spreading the lines of each pass
// over the worker pool. All arithmetic is single precision. Per output sample j of a line s:
//   plain sum:        a = w0 * s[j]; for k = n-1 .. 1: a = a + (s[j+k] + s[j-k]) * wk
//   renormalised sum: a = w0 * s[j], sigma = w0; for k = n-1 .. 1, with u = wk for a sample
//                     inside the line and 0 outside: a = (a + uR * s[j+k]) + uL * s[j-k],
//                     sigma = (sigma + uR) + uL; result a / sigma
// 8-bit and 16-bit results are rounded (add 0.5, truncate) and clamped to the type's range; float
// results are stored as computed. Channels are filtered alike, alpha included.
//
// Edge modes (EdgeModes.h):
//   kPLEdgeReplicate  samples beyond an end repeat the end sample; plain sum everywhere.
//   kPLEdgeBounded    renormalise: samples beyond an end do not exist. The first min(L, n) and
//                     the last outputs whose window leaves the line take the renormalised sum,
//                     the middle ones the plain sum (undivided: the kernel must be normalised
//                     and w0 > 0). Whether a sample lies outside is decided by its position only.
//   kPLEdgeLatLong    for equirectangular images: a row wraps around (position p reads column
//                     p mod W); a column continues across the pole on the column half a turn
//                     around, (c + W / 2) mod W, and every further pole crossing moves half a
//                     turn again.
//
// Lines are taken in memory order of the source: row passes memory row by memory row, column
// passes from the lowest address down. A separate destination with the other orientation
// receives each logical row in its own place, so pictures never flip; images over the same
// memory are filtered memory row onto memory row, as in place. Between two passes the
// intermediate is stored in the image's pixel type (8-bit and 16-bit intermediates are rounded).
#include <cstdint>

#include "EdgeModes.h"
#include "image/core/PLImage.h"

inline constexpr int32_t kKernel1DMaxTaps = 4096;

// Symmetric kernel, centre first: taps[0] weighs the centre sample, taps[i] the samples at
// distance i on both sides, so the kernel spans 2 * count - 1 samples. Lives on the caller's stack.
struct Kernel1D {
  Kernel1D();
  int32_t count = 0;
  alignas(16) float taps[kKernel1DMaxTaps];
};

// The same kernel with every tap broadcast to four lanes; built by the driver for each call.
struct Kernel1D4 {
  Kernel1D4();
  void Fill(const Kernel1D& kernel);
  int32_t count = 0;
  alignas(16) float taps[kKernel1DMaxTaps][4];
};

// Passes codes.
inline constexpr int32_t kConvolveBoth = 0;
inline constexpr int32_t kConvolveHorizontal = 1;
inline constexpr int32_t kConvolveVertical = 2;

// Filters src into dst; dst may be src (filtering in place). Both must have the same width,
// height, channel count and pixel type, with CPU memory current; row distances may differ.
// Returns 0 or a PLErr code, never throws:
//   5  a null image, images that differ in size, channels or pixel type, an empty image, or a
//      kernel count outside 1..4096;
//   7  an edge mode that is not a PLEdgeMode;
//   1  scratch memory or the lat-long temporary could not be allocated (a pass whose scratch
//      failed leaves its lines unfiltered; the other lines of that pass are filtered).
// A passes code other than 0, 1 and 2, a half-float image or a channel count outside 1..4 returns
// 0 with dst unchanged. Must not be called from inside a parallel-for chunk.
int32_t PLSeparableConvolve(PLImage* src, PLImage* dst, const Kernel1D& kernel, int32_t passes,
                            int32_t edgeMode);

// Both passes over float images of one size and channel count, with replicated or bounded
// edges, handed over a row at a time instead of written: sink(context, y, rows) receives row y of
// each source as PLSeparableConvolve (both passes) would leave it, rows[i] for sources[i], width x
// channels floats that hold during the call. Each row is handed over once, from the pool's
// threads, in no given order. At most kPLMostFilteredSources sources. False, with nothing handed
// over, where the images, kernel or memory do not allow it: the caller filters whole images then.
inline constexpr int32_t kPLMostFilteredSources = 2;
using PLFilteredRowsSink = void (*)(void* context, int32_t y, const float* const* rows);
bool PLSeparableConvolveRows(const PLImage* const* sources, int32_t count, const Kernel1D& kernel,
                             int32_t edgeMode, PLFilteredRowsSink sink, void* context);
