#pragma once
// Resample-and-scale: fills a destination from a source of another size and/or pixel type by
// bilinear sampling (no low-pass filtering: callers that shrink filter first) and converts the
// values by the ratio of the two maximum values.
//
// Modes (EdgeModes.h):
//   kPLEdgeBounded  corner-aligned with clamped edges: destination (j, i) samples the source at
//      (j * sx, i * sy), sx = (srcW - 1) / (dstW - 1) (0 for a destination one pixel wide), and
//      likewise sy; the corners map onto the corners.
//   kPLEdgeLatLong  size ratio with lat-long edges, for equirectangular images: sx = srcW / dstW,
//      sy = srcH / dstH.
// Values: with different maxima v * (dstMax / srcMax). Integer destinations store v + 0.5
// truncated and clamped to the type's range; float destinations store v.
//
// Throws PLErr 5 for a missing image, different channel counts, a source with no pixels (when
// the destination has some) or a destination that shares the source's pixel memory. A half-float
// image on either side, a channel count outside 1..4 or another mode leaves the destination
// unchanged.
#include <cstdint>

#include "EdgeModes.h"
#include "image/core/PLImage.h"

// Mode of the OpenCL variant (0 at load).
extern int32_t gOpenCLModeReSampleAndScale;

void PLReSampleAndScale(PLImage* dst, PLImage* src, int32_t mode);
void PLReSampleAndScaleCPU(PLImage* dst, PLImage* src, int32_t mode);
// OpenCL variant (GPU back end).
void PLReSampleAndScaleOCL(PLImage* dst, PLImage* src, int32_t mode);
