#pragma once
// Image helpers of the colour transfer library: per-pixel operations, shapes drawn into alpha and
// the darkest/lightest histogram filter. The one-channel float images derived from colour, which
// feature matching uses too, are the image library's (image/pixels/ChannelImages.h).
//
// Shared rules
// - Images are PLImages of pixel type 8-bit, 16-bit or float; full value 255, 65535 or 1.0. Rows
//   are logical rows (PLImage.h), so bottom-up and padded images give the same logical result.
// - Results. An operation returns 0 when it did its work or had none to do. A refusal leaves every
//   pixel as it was and returns a code: 5 for an image the operation does not handle (a missing
//   image, a channel count or pixel type without a worker, half floats, images whose sizes differ,
//   coordinates that are not finite); the window and quad masks answer 7 for a missing image.
// - Errors. Failures of the services (read-back to CPU memory, allocation, the parallel-for) are
//   thrown as PLErr and pass to the caller, except where an operation says it returns them.
// - Threads. Row loops split their rows with ThreadCountForRows and ParallelForRows; each chunk
//   writes only its own rows, so results do not depend on the thread count.
// - GPU. Operations with an OpenCL variant read their own mode value (Dispatch.h); the variants
//   live in OCLColourOps.cpp.
#include <cstdint>

#include "image/core/PLImage.h"

// ---- per-pixel operations ---------------------------------------------------------------------

// R, G and B of a 4-channel image become maximum - value (integers truncated, clamped to the
// type's range); alpha is kept.
int32_t InvertRGB(PLImage* image);
// The same from source into destination (same size, 4 channels, same pixel type; may be one
// image), alpha copied.
int32_t InvertRGBInto(PLImage* destination, PLImage* source);
// Each value of a one-channel image becomes v x m / M (+0.5 truncated for 8-bit and 16-bit; plain
// product for float), m the one-channel mask's value at the same place and M the image's
// maximum. Image and mask share width, height and pixel type.
int32_t MultiplyByMask(PLImage* image, PLImage* mask);
// found = some pixel of a 4-channel image has alpha 0 (float: |alpha| < 1e-7) and a colour
// channel that is not 0 (float: not below 1e-7 in magnitude). Returns 0, a refusal code, or the
// code of a PLErr raised inside (found then holds what the scan had found).
int32_t QVNotZeroRGBWhereAlphaIsZero(PLImage* image, bool& found);

// ---- window and shape masks -------------------------------------------------------------------

extern int32_t gOpenCLModeDrawCircularRingsAlpha;

// The alpha mode of QVWindowMask that first divides colour by alpha; other modes leave colour.
inline constexpr int32_t kWindowUnpremultiplyFirst = 2;

// Alpha 0 outside the window [x0, x1] x [y0, y1] of a 4-channel image (inside with invert), edges
// included; the corners may come in either order. A window of no width or no height changes no
// alpha.
int32_t QVWindowMask(PLImage* image, double x0, double x1, double y0, double y1, bool invert,
                     int32_t alphaMode);
// Fills the quadrilateral (x0, y0) (x1, y1) (x2, y2) (x3, y3) with the full value by scan lines:
// into alpha of a 4-channel image, into the channel of a one-channel image; pixels outside keep
// their values. invert then inverts that channel.
int32_t QVQuadMask(PLImage* image, double x0, double x1, double x2, double x3, double y0, double y1,
                   double y2, double y3, bool invert);
// The scan-line fills behind QVQuadMask, over a polygon of count vertices (xs[i], ys[i]).
int32_t FillPolygonIntoAlpha(PLImage* image, const float* xs, const float* ys, int32_t count);
int32_t FillPolygonIntoChannel(PLImage* image, const float* xs, const float* ys, int32_t count);
// Fades alpha of a 4-channel image outside a circle: centre (cx (W - 1), cy (H - 1)), inner
// radius R = radiusFraction x sqrt(W^2 + H^2) / 2, outer radius R + ringWidth. Outside the outer
// radius alpha is 0; in the ring it is scaled by 1 - (d - R) / ringWidth when the ring is wider
// than 1e-5.
int32_t DrawCircularRingsAlpha(PLImage* image, float radiusFraction, float ringWidth, float cx,
                               float cy);
int32_t DrawCircularRingsAlphaCPU(PLImage* image, float radiusFraction, float ringWidth, float cx,
                                  float cy);
void DrawCircularRingsAlphaOCL(PLImage* image, float radiusFraction, float ringWidth, float cx,
                               float cy);
// alpha = full - alpha on a 4-channel image.
int32_t InvertAlpha(PLImage* image);
// channel = full - value; a channel index outside the image is refused.
int32_t InvertChannel(PLImage* image, int32_t channel);

// ---- darkest and lightest clipping ------------------------------------------------------------

// Sets alpha 0 on the darkest pixels below the lowFraction quantile and the lightest above the
// highFraction quantile of an 8192-bin luminance histogram of a 4-channel image; the pixels of
// the boundary bins are cut at random, by a table drawn anew from the same first state in every
// call (PLRandomSequence). With paintRed the cut pixels become red.
// Counted pixels have alpha above 1 (8-bit), 128 (16-bit) or 0.01 (float). Returns 0, a refusal
// code, or 1 when the working memory cannot be had (the image is then unchanged). cutPixels, when
// given, receives the number of pixels cut (0 unless 0 is returned).
int32_t ClipDarkestLightest(PLImage* image, float lowFraction, float highFraction, bool paintRed,
                            int64_t* cutPixels = nullptr);
// The same; also reports the cut levels as fractions of full scale (bin / 8191): 0 and 1 when
// the working memory cannot be had, 0 and 0 when no pixel is counted; unwritten on a refusal.
// A float picture whose counted luminances (measured values) reach beyond [0, 1] is binned over
// their span, from the lower of 0 and the least to the greater of 1 and the greatest, and its
// levels are luminances on that span.
int32_t ClipDarkestLightestLevels(PLImage* image, float lowFraction, float highFraction,
                                  float& outLow, float& outHigh, bool paintRed,
                                  int64_t* cutPixels = nullptr);
