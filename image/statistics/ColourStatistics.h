#pragma once
// Global colour statistics of R, G and B and the transfers built on them: channel means and
// deviations, mean shift, gain and offset, cumulative histograms and histogram matching through
// lookup tables.
//
// Shared rules
// - Images are 4-channel float (channel 3 alpha) unless an operation says otherwise; any other
//   image, or a null one, is refused with PLErr 5 before a pixel is read.
// - A pixel counts in a statistic when threshold <= alpha (an alpha that is not a number never
//   counts). Transfers change R, G and B of every output pixel, whatever its alpha, and never
//   alpha.
// - A colour value is measured only when it is a number of magnitude at most
//   kPLLargestMeasuredValue: one beyond it takes no part in any sum, deviation, range or
//   histogram, as a value that is not finite takes none, so that one stray sample of a float
//   frame can neither carry a statistic away nor overflow it.
// - Binning over [min, max] with `bins` bins: a value v falls into bin
//   trunc(((v - min) * bins) * (1 / (max - min))) in single precision; only indices 0..bins are
//   counted, so a value a little below min still lands in bin 0.
// - Tables (cumulative distributions and lookup tables) are 3 x (bins + 1) floats in one block,
//   R entries 0..bins, then G, then B. A lookup table entry [k][j] is the bin position, 0 to bins
//   and possibly fractional, onto which bin j of channel k maps. Tables are allocated with
//   QVMemAlloc; the caller of an operation that returns one frees it with QVMemFree. Stored
//   projects hold these tables, so their layout and the mapping of QVApplyBRT never change.
// - The sums under means and deviations are exactly rounded: the exact sum of the per-value
//   double terms, rounded once to the nearest double, so their order does not matter. They, the
//   histogram counts and the per-pixel loops are split over the worker pool, which does not
//   change a bit. LevelStatistics.h gives the same means and deviations from 8-bit and 16-bit
//   images without a float copy.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/pixels/MeasuredValues.h"

// Floats in a table of the given bin count.
inline constexpr int64_t HistogramTableLength(int32_t bins) {
  return 3 * (static_cast<int64_t>(bins) + 1);
}
// Largest bin count: indices stay exact in single precision.
inline constexpr int32_t kHistogramMaxBins = (1 << 24) - 1;

// Per channel, the fraction of counted pixels whose bin index is at most j. A channel without a
// counted pixel is all 0 (its last entry is 1 otherwise). Null when memory cannot be had.
float* PLChannelCDFs(PLImage* image, int32_t bins, float threshold, float min, float max);
// Lookup table moving the source distribution onto the reference's: per channel, entry i is the
// first reference bin j (searching on from the previous entry's) whose fraction is within 1e-5
// of source fraction i or above it. A channel that either distribution has no pixel for maps by
// the identity. Null when memory cannot be had.
float* BuildHistogramMatchLUT(const float* source, const float* reference, int32_t bins);
// Mean of |entry[k][j] - j| over the whole table, in bins.
float HistogramLUTDeviation(const float* table, int32_t bins);
// New table with entry [k][j] = j (PLErr 1 when memory cannot be had).
float* IdentityHistogramLUT(int32_t bins);
// accumulated[k][j] = added[k][trunc(accumulated[k][j])]: the accumulated table followed by the
// added one. Entries outside 0..bins are held to the ends.
void ComposeHistogramLUT(float* accumulated, const float* added, int32_t bins);
// Maps the three positions r, g, b in [0, 1] through their channels of the table in place: the
// position bins x (clamped to 0..bins) is interpolated linearly between neighbouring entries
// and divided by bins. A position that is not a number stays not a number.
void InterpolateHistogramLUT(const float* table, int32_t bins, float* r, float* g, float* b);
// For a table applied in reflection (2 x position - entry), per channel: the reflection stands
// for the table's inverse only near the identity (for a move by a factor k it is off by
// (k - 1)^2 of the move). A channel whose reflected result, at every level the table reaches over
// the part of the grid it measured (between the levels it holds at its ends, where one side had
// nothing), lies within two bins of where the inverse puts that level (anywhere on a run the table
// holds at it) keeps its entries there, and beyond that part the move the table measured at each
// end goes on (entry = end entry + distance), so that inputs outside it map in order too. A
// channel whose reflection strays four bins or more is replaced so that its reflection is the
// table's inverse instead: monotone, what the reflection approximates, and held beyond the table's
// ends at the positions they invert to, within the Reference's range. Between two and four bins
// the two tables mix in proportion, so that the result moves on without a jump as a move grows.
// A level the table holds up to an end of the grid inverts to where the table leaves it; one held
// inside, to the middle of its run.
void UnfoldReflectedHistogramLUT(float* table, int32_t bins);
// Table from pairs of pixels at the same place (all pixels, no alpha test): source bin
// trunc((v + offset) * scale * bins) maps to the running pairwise average of the matched bins;
// entries no pixel reached take the fallback's.
float* HistogramLUTFromPixelPairs(PLImage* unmatched, PLImage* matched, float scale, float offset,
                                  const float* fallback, int32_t bins);

// Matches the histograms of output (R, G, B) to the reference's in place, in up to six
// refinements that stop once the table's deviation moves by at most one bin. An output of the
// source's size is expected to hold the source's pixels; for any other size a working copy of
// the source is matched alongside and measured. 0 with nothing done when max - min <= 0; 5 for a
// source that is not float or other unusable input; 1 when memory runs out. sourceCDFs and
// referenceCDFs, when given, must be PLChannelCDFs of the source and of the reference (bins,
// threshold, min, max), which they stand for.
int32_t PLHistogramMatch(PLImage* source, PLImage* reference, PLImage* output, float threshold,
                         float min, float max, int32_t bins, const float* sourceCDFs = nullptr,
                         const float* referenceCDFs = nullptr);
// The same refinement on a working copy of the source (the source is not changed), returned as
// one table for QVApplyBRT. Null when max <= min, for unusable input or when memory runs out;
// then the code that stopped it (1 when memory ran out) into *code where one is given.
// cdfs, where given, receives PLChannelCDFs of the reference and then of the source (2 x
// HistogramTableLength(bins) floats), as the match measured them before its first round.
float* PLHistogramMatchIterative(PLImage* source, PLImage* reference, float threshold, float min,
                                 float max, int32_t bins, int32_t* code = nullptr,
                                 float* cdfs = nullptr);
// Applies a table to R, G and B of an image with 3 or 4 channels of any pixel type but half:
// x = (offset + v) * scale, mapped by InterpolateHistogramLUT, v = x * range - offset. Integer
// images go through a float copy (rounded back by the converting copy). tableLength is the
// table's length in floats. 0; 7 for a null table; 5 for a table shorter than
// HistogramTableLength(bins), a bin count below 1 or above the maximum, or an unusable image.
int32_t QVApplyBRT(PLImage* image, const float* table, int64_t tableLength, float offset,
                   float scale, float range, int32_t bins);

// Means of R, G and B over the counted pixels (0 when none counts). Returns 0.
int32_t PLChannelMeans(PLImage* image, float* meanR, float* meanG, float* meanB, float threshold);
// Means and population standard deviations of R, G and B over the counted pixels (0 and 0 when
// none counts).
void PLChannelMeanAndDeviation(PLImage* image, float threshold, float means[3],
                               float deviations[3]);
// Adds reference mean - source mean to each of R, G, B of every output pixel.
void PLMeanShiftTransfer(PLImage* source, PLImage* reference, PLImage* output, float threshold);
// gain = reference deviation / source deviation (1 when the source's is 0), offset = reference
// mean - source mean x gain, per channel; a gain or an offset of finite statistics that passes
// float's range is held to the largest float. Returns 0.
int32_t ComputeGainOffset(PLImage* source, PLImage* reference, float threshold, float offsets[3],
                          float gains[3]);
// v x gain + offset on R, G, B of every output pixel.
void PLGainOffsetTransfer(PLImage* source, PLImage* reference, PLImage* output, float threshold);
// The two transfers above from statistics taken beforehand (PLChannelMeans,
// PLChannelMeanAndDeviation), so that each image need only be readable while its own are taken.
void GainOffsetFromStatistics(const float sourceMeans[3], const float sourceDeviations[3],
                              const float referenceMeans[3], const float referenceDeviations[3],
                              float offsets[3], float gains[3]);
void PLApplyGainOffset(PLImage* output, const float gains[3], const float offsets[3]);
void PLApplyMeanShift(PLImage* output, const float sourceMeans[3], const float referenceMeans[3]);
// The same of a plain copy of source written into output, in one pass over both: false (nothing
// written) unless both are float RGBA images in CPU memory of one size and maximum that share no
// memory.
bool PLApplyGainOffsetFrom(PLImage* source, PLImage* output, const float gains[3],
                           const float offsets[3]);
bool PLApplyMeanShiftFrom(PLImage* source, PLImage* output, const float sourceMeans[3],
                          const float referenceMeans[3]);

// Range of the finite values of R, G and B over the pixels whose alpha is not 0 (not a number
// counts) of a 4-channel image of pixel type `pixelType`, which must be the image's own: integer
// values are divided by 255 or 65535. No counted value gives low 1e6 and high -1e6 (scaled
// likewise). A half-float image gives 0 and 1 without reading pixels. Returns 0.
int32_t PLChannelRange(PLImage* image, int32_t pixelType, float* low, float* high);

// The number of pixels of a float RGBA image with a channel (alpha too) that is beyond largest in
// magnitude, infinite or not a number, and PLChannelRange(image, float)'s low and high, in one
// read of the pixels. PLErr 5 for a largest below 0 or not a number.
int64_t PLUnusablePixelsAndRange(PLImage* image, float largest, float* low, float* high);
// PLUnusablePixelsAndRange, and in the same read whether every alpha is 1.0f exactly
// (*alphaFull: PLAlphaIsNotFullOn's answer on the CPU, negated).
int64_t PLUnusablePixelsRangeAndAlpha(PLImage* image, float largest, float* low, float* high,
                                      bool* alphaFull);

// Rows first..last of a float RGBA image folded into *low and *high as PLChannelRange(image,
// float) scans them, on the calling thread: from 1e6 and -1e6, consecutive stretches of rows
// folded in row order (or their results merged in row order with strict comparisons) give
// PLChannelRange's low and high. For callers that run their own row bands on current pixels.
void PLChannelRangeRowsHere(const PLImage& image, int32_t first, int32_t last, float* low,
                            float* high);

// QVCompositeOver(destination, source, false) of two float RGBA images of one size, and then
// PLChannelRange(destination, float)'s low and high, in one pass: each stretch of rows of the
// result is scanned while it is still in cache. False, with nothing done, unless both images have
// pixels in CPU memory (none shared), at least one row and column, and the over runs on the CPU.
bool PLCompositeOverAndRange(PLImage* destination, PLImage* source, float* low, float* high);

// Mode value of QVApplyBRT's OpenCL variant (Dispatch.h).
extern int32_t gOpenCLModeQVApplyBRT;
// OpenCL variant of QVApplyBRT on a float image; PLErr 11 without a device.
void QVApplyBRTOCL(PLImage* image, const float* table, float offset, float scale, float range,
                   int32_t bins);
