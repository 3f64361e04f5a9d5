#pragma once
// Resampling of single-channel float planes (QV_FloatImage), the two-pass scheme of the image
// resize on plain float rows: each output row is first filtered vertically into a line of the
// source width (the sum of its source rows times their weights, zero weights left out, from 0),
// then horizontally through a table of column taps built once per call. The taps are those of
// the image resize (filter kinds and blur factor alike).
#include <cstdint>

#include "features/FloatImage.h"
#include "image/ResizeKernels.h"

// Resamples src into dst's size (both must hold storage). 0; 7 when either image has no pixels;
// 5 for a blur that is not a positive finite number or images whose storage overlaps; 1 when
// memory runs out; or the code of a PLErr raised on the way. Rows run on the pool.
int32_t PLResizePlane(const QV_FloatImage& src, QV_FloatImage& dst, int32_t kind, float blur);

// out[k] = the sum over column k's taps, in ascending source column, of accumulator x weight,
// from 0, for k < width.
void ApplyContributionsRow(const resize_detail::TapTable& columns, const float* accumulator,
                           float* out, int32_t width);
