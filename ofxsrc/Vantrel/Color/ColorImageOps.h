#pragma once
// Image operations of VantrelColor: its pre-adjustments, a float clamp and line drawing.
//
// The pre-adjustments change the image to be corrected before its colour statistics are taken:
// Compress highlights bends the upper tones through a logarithmic curve (its inverse brings the
// result back after the transfer), Pre-equalize flattens the histogram, and Gamma compensate
// finds the gamma that brings the image's contrast closest to the reference's. The effect calls
// them on float RGBA images with straight alpha; they change R, G and B only. Codes are PLErr
// values (0 OK).
#include <cstdint>

#include "image/core/PLImage.h"

// The compression curve at strength s (0 identity, 0.5 the curve of a 100 % adjustment), on
// values of [0, 1]; values below 0.25 are never changed. A strength outside [0, 1] is held to it.
float CompressCurve(float v, float s);
// Its inverse, by bisection on [0, 1.5] to 1e-6.
float InverseCompressCurve(float y, float s);
// Three planes R, G, B of n + 1 entries, entry i = n x curve(i / n): the curve for s >= 0, the
// inverse curve at -s for s < 0. For QVApplyBRT with n bins; freed with QVMemFree. Null when n
// is below 1 or the memory cannot be had.
float* BuildCompressLUT(float s, int32_t n);
// The range Compress highlights maps an image on: [0, 1] when the colours of its pixels with
// alpha lie within it, else their measured range; a single value outside [0, 1] gives a range of
// no width. 0; 5 for a range that is not finite; else the code of the measure.
struct CompressionRange {
  float lo = 0.0f;
  float hi = 1.0f;
};
int32_t MeasureCompressionRange(PLImage* image, CompressionRange* range);
// Maps R, G, B through the curve at strength s x 0.5 (s < 0: the inverse at -s x 0.5) with an
// n-bin table on the given range, nothing clamped; a range of no width leaves the image as it is.
// An undo must be given the range of the pass it undoes: the compressed image's own range has
// shrunk, and the inverse on it would not bring the values above 1 back. 0; 7 for a bin count
// that gives no table; 1 when the table's memory cannot be had; 5 for no image or a range that
// is not finite; else the code of the table's apply.
int32_t CompressHighlights(PLImage* image, float s, int32_t n, const CompressionRange& range);
// The same on the image's own measured range (MeasureCompressionRange's codes too).
int32_t CompressHighlights(PLImage* image, float s, int32_t n);

// Matches the image's histogram to a flat grey ramp and mixes: image = original + (matched -
// original) x amount. A 4-channel image of any pixel type; else 5. The histogram transfer's code
// (the mix is made in any case).
int32_t PreEqualize(PLImage* image, float amount);
// Row i of a 4-channel image becomes grey i / (height - 1) of full scale, alpha full (integers
// rounded); other images are left alone.
void FillGreyRamp(PLImage* image);

// The gamma c among g0, 2 g0, g0 / 2 and their square-root refinements for which the image after
// PLGamma(c) has the summed R, G, B standard deviation (pixels with alpha >= 0.01) closest to the
// reference's. Written to gamma; a failure inside leaves gamma as it was. 0; 1 when memory for
// the working images cannot be had (a gamma left as it was would pass for the estimate).
int32_t EstimateGamma(PLImage* image, PLImage* reference, float* gamma, float g0);

// ---- Steps the colour pipeline and the analysis share ------------------------------------------

// (The gamma space is ApplyGammaSpace, ofxsrc/Vantrel/Common/ColourFinish.h.)
// The "preAdjustmentMode" choice (color::PreAdjustmentMode): Compress highlights (when compress
// is set, on range when given, else on the image's own), Pre-equalize or Gamma compensate
// (towards reference when given) on image at amount. Throws PLErr.
void ApplyPreAdjustment(int mode, float amount, bool compress, PLImage* image, PLImage* reference,
                        const CompressionRange* range = nullptr);

// ---- Float clamp and line drawing (ColorDrawLine.cpp for the line) ----------------------------

// Every channel value of a float image (alpha included) held to [min(a, b), max(a, b)]; other
// images are left alone. Throws PLErr.
void PLClampFloatChannels(PLImage* image, float a, float b);
void PLClampFloatChannelsCPU(PLImage* image, float a, float b);
void PLClampFloatChannelsOCL(PLImage* image, float a, float b);
extern int32_t gOpenCLModeClampFloatChannels;

// Draws an anti-aliased line of width w from (x0, y0) to (x1, y1) (pixel coordinates, logical
// rows) into a 4-channel image of 8-bit, 16-bit or float pixels, in colour (r, g, b) with coverage
// weight a: pixels within (w - 1) / 2 of the segment take the colour at coverage a, those up to
// one pixel further at a falling coverage; others and pixels outside the image are not touched.
// Integer colours and coverages are held to their range. Throws PLErr 5 for another image or
// coordinates or a width that are not finite.
void PLDrawLine(PLImage* image, float x0, float y0, float x1, float y1, float w, float r, float g,
                float b, float a);
void PLDrawLineCPU(PLImage* image, float x0, float y0, float x1, float y1, float w, float r,
                   float g, float b, float a);
void PLDrawLineOCL(PLImage* image, float x0, float y0, float x1, float y1, float w, float r,
                   float g, float b, float a);
extern int32_t gOpenCLModeDrawLine;
