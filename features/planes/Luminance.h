#pragma once
// Luminance of a PLImage into the feature code's float planes.
//
// Luminance per pixel: 0.299 R + 0.587 G + 0.114 B with 3 or 4 channels (alpha ignored), the
// mean of the two channels with 2, the channel itself with 1; 8-bit values are then scaled by
// 1/255 and 16-bit values by 1/65535, float values kept. Row 0 of the plane is logical row 0 of
// the image. Half-float images, and a missing image, are refused with PLErr 5.
#include <cstdint>

#include "features/planes/FloatImage.h"
#include "image/core/PLImage.h"

class QV_PlaneResizer;

// out becomes the image's size (its storage reused when large enough; PLErr 1 when new storage
// cannot be had) and receives the plain or the thresholded luminance.
// copy, when given (the image's width, height, channels and pixel type), receives each row of the
// image as the conversion reads it.
void convertToLuminance(PLImage& image, QV_FloatImage& out, bool thresholded,
                        PLImage* copy = nullptr);
void convertToLuminancePlain(PLImage& image, QV_FloatImage& out, PLImage* copy = nullptr);
// The plain luminance resampled into dst's size by the resizer (kind, blur) with no full-size
// plane: the samples of convertToLuminancePlain followed by PLResizePlane, while each thread
// converts only the rows its outputs read. copy as for convertToLuminancePlain; an image or copy
// refused there is refused here the same way (PLErr). Returns the resize's code.
int32_t resizeLuminance(PLImage& image, QV_FloatImage& dst, int32_t kind, float blur,
                        QV_PlaneResizer& resizer, PLImage* copy = nullptr);
// The square root of the luminance, then 0 below its balance level and 1 from it on (NaN: 1).
void convertToLuminanceThresholded(PLImage& image, QV_FloatImage& out);

// The luminance of the rectangle [x0, x1] x [y0, y1] (ends included), clipped to the image, into
// out from its first sample, rows out.width apart. out keeps its size; PLErr 5 when the clipped
// rectangle does not fit it. An empty clipped rectangle writes nothing.
void convertRegionToLuminance(PLImage& image, QV_FloatImage& out, int32_t x0, int32_t y0,
                              int32_t x1, int32_t y1);

// The level that splits the plane's 256-bin histogram (bins of trunc(v x 255), clamped) into
// two balanced parts, as bin / 255: two cursors start at the end bins and the one with the
// smaller running sum moves inward; on equal sums they take turns, the upper first.
float histogramBalanceLevel(const QV_FloatImage& image);
