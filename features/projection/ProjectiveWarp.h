#pragma once
// The projective warp: every destination pixel takes the colour of the source at the position
// that the inverse of a planar transform gives it.
//
// Positions are pixel indices (pixel (x, y) lies at (x, y)); the transform maps source positions
// to destination positions in row-vector form (Transform3x3.h). Two roads:
// - a positive scale and an offset along the axes (smallest scale above 0.01): a separable
//   resampling with the resize's filter kinds, pixel centres mapped onto pixel centres; the
//   destination pixels that the scaled source covers only in part are weighted by the part;
// - any other transform: the source is resampled once into a float RGBA copy (sharpened up to
//   twice when the warp enlarges, blurred when it shrinks), each destination pixel is mapped back
//   and sampled by the sampler of the mode (WarpSamplers.h), and pixels within 3 of the warped
//   image's edge lines average 16 bilinear sub-samples against 0 (mode 0 keeps a hard edge).
// Pixels outside the warped source are 0 when the destination is cleared first, else kept.
// Rows run on the pool; all work is on the CPU.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/filtering/Resize.h"
#include "image/filtering/Transform3x3.h"

// Warps src into dst through the transform. mode: the filter kind (0 to 8) of the resampling,
// which also picks the sampler of the general road (0 nearest, 1 bilinear, 2, 4 and 6 cubic with
// a = -0.375, 3 and 5 Catmull-Rom, 7 and 8 none: nothing is drawn); blur widens the filter (1 for
// none); clear zeroes the destination first. Any pixel type and channel count the resize handles
// (half-float destinations are computed in float). Returns 0, also when nothing is to be drawn;
// 1 when memory runs out; 5 for a degenerate transform (smallest scale below 1e-6, a corner of
// the source mapped to or beyond infinity, non-finite entries), a mode outside 0..8, a blur that
// is not a positive finite number, a half-float source or images that share pixel memory; 7 for
// a missing or empty image; or the
// code of a PLErr raised on the way. The destination may be partly written (or cleared) on error.
int32_t PLWarpPerspective(PLImage* src, PLImage* dst, const Transform3x3& transform, int32_t mode,
                          float blur, bool clear);

// The general road into dst (already prepared): inverse maps destination to source positions, m
// is the pre-scale factor, type the sampler, blur and forceFilter those of the pre-scale. Images
// whose pixels the rows cannot read or write (half floats), or that share memory: 5.
int32_t PLWarpPerspectiveCPU(PLImage& src, PLImage& dst, const Transform3x3& transform,
                             const Transform3x3& inverse, float m, int32_t mode, int32_t type,
                             float blur, bool forceFilter);

// The separable road: dst(x, y) = the source resampled at ((x + 0.5 - tx) / sx, (y + 0.5 - ty) /
// sy) in pixel-centre coordinates, over the rectangle the scaled source covers (ScaledSourceRect),
// its partly covered border rows and columns weighted by their cover. With a scale of 1, no
// offset, blur 1 and no forceFilter the rows are copied. A rectangle too small for the filter
// (width or height + 1 at most 2 x support x blur + 1) is left untouched. Codes as
// PLWarpPerspective (5 for a scale that is 0 or not finite).
int32_t PLResampleScaleOffset(PLImage& src, PLImage& dst, float sx, float sy, float tx, float ty,
                              int32_t kind, float blur, bool forceFilter, bool clear);

// The pre-scale of the general road: dst pixel j takes the source at pixel-index position j / sx
// (likewise for rows), filtered by the kind, without border weights, never cleared first; every
// pixel of the covered rectangle is written whatever its size. tx and ty must be 0.
int32_t PLPreScaleForWarp(PLImage& src, PLImage& dst, float sx, float sy, float tx, float ty,
                          int32_t kind, float blur, bool forceFilter);
