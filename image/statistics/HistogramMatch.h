#pragma once
// Histogram matching's shorter forms: the iterative table applied in reflection in one pass, and
// the matching of images given as their levels with a count for each (an 8-bit or 16-bit frame
// as the histogram of its levels), which give the bits of the passes over every pixel they stand
// for. Shared rules: ColourStatistics.h.
#include <cstdint>

#include "image/core/PLImage.h"

// output = the source's copy through the table (QVApplyBRT) blended with the source by -1
// (PLBlendImages), so that R, G, B become 2 x source - mapped under the blend's alpha rules (a
// pixel whose alpha comes out 0 or below becomes 0, 0, 0, 0). The same as
// PLCopyImage(output <- source), QVApplyBRT(output, ...) and PLBlendImages(output, source, -1)
// one after the other, with their codes; float RGBA images of one layout take one pass on the
// pool.
int32_t PLApplyHistogramTableReflected(PLImage* source, PLImage* output, const float* table,
                                       int64_t tableLength, float offset, float scale, float range,
                                       int32_t bins);

// PLCopyImage(output <- source) followed by PLHistogramMatch(source, reference, output, ...), with
// their codes and bits; an output of the float RGBA source's layout takes the first table straight
// from the source instead of its copy. On a failure the output holds the source's copy.
// sourceCDFs, when given, must be PLChannelCDFs(source, bins, threshold, min, max): a source
// matched to several references is then measured once; referenceCDFs likewise of the reference.
int32_t PLHistogramMatchInto(PLImage* source, PLImage* reference, PLImage* output, float threshold,
                             float min, float max, int32_t bins, const float* sourceCDFs = nullptr,
                             const float* referenceCDFs = nullptr);

// PLHistogramMatchInto, then, where *laid comes back true, QVCompositeOver(output, over, false)
// with *low and *high as PLChannelRange(output, float) then gives them: float RGBA images with the
// one-pass form's output and an over of the output's size, all in CPU memory, lay the over in
// the pass of the match's second round when that round is its last, and take the range there.
// Otherwise (*laid false) the output is PLHistogramMatchInto's alone, and the over is the
// caller's. Same codes as PLHistogramMatchInto, whose sourceCDFs and referenceCDFs it takes.
int32_t PLHistogramMatchIntoOver(PLImage* source, PLImage* reference, PLImage* output,
                                 float threshold, float min, float max, int32_t bins,
                                 const float* sourceCDFs, PLImage* over, bool* laid, float* low,
                                 float* high, const float* referenceCDFs = nullptr);

// A frame given by its levels: a ramp (a float RGBA image holding, pixel after pixel along its
// rows, what the frame's float copy holds for each level) and, per channel k and ramp pixel i,
// how many of the frame's pixels have that level: counts[k * pixels + i]. The statistics weigh a
// ramp pixel's counts by its alpha as they weigh a frame's pixel by its own: an opaque frame's
// ramp has full alpha; a frame with any alpha is given by a ramp holding each level once under
// each alpha class the statistics tell apart (PLCountLevelsByAlpha).
struct PLLevelImage {
  PLImage* ramp = nullptr;
  const uint64_t* counts = nullptr;
};

// Per-channel counts of the levels of an 8-bit or 16-bit RGBA image (3 x 256 or 3 x 65536
// entries, R first), counted on the pool. False, with counts undefined, as soon as a pixel's
// alpha is not the type's maximum. PLErr 5 for any other image.
bool PLCountOpaqueLevels(const PLImage& image, uint64_t* counts);

// The alpha classes the histogram statistics tell apart, as a frame's float copy holds its
// alpha: 0 (neither ranged nor counted), above 0 and below the counting threshold (ranged only),
// and at or above it (ranged and counted).
constexpr int32_t kPLAlphaClasses = 3;

// Per-channel counts of the levels of an 8-bit or 16-bit RGBA image with the type's full
// maxValue, by the class of each pixel's alpha against the threshold: counts[k * n + c * levels
// + v] (n = 3 x levels) for channel k, class c and level v; 9 x 256 or 9 x 65536 entries.
// alphaOfClass[c] receives an alpha level of class c (0 for a class no level falls in), so that
// a ramp of levels rows, row c holding each level under that alpha, gives the frame's
// statistics. PLErr 5 for any other image.
void PLCountLevelsByAlpha(const PLImage& image, float threshold, uint64_t* counts,
                          uint32_t alphaOfClass[kPLAlphaClasses]);

// PLChannelRange of the frame a level image stands for. False when the frame's scan order would
// decide between a positive and a negative zero at an end of the range.
bool PLChannelRangeLevels(const PLLevelImage& image, float* low, float* high);
// PLHistogramMatch of frames given by their levels, output being a ramp of the source's size
// (a copy of the source ramp, matched in place): the same code and, for each level, the value the
// frame's pixels of that level take.
int32_t PLHistogramMatchLevels(const PLLevelImage& source, const PLLevelImage& reference,
                               PLImage* output, float threshold, float min, float max,
                               int32_t bins);
// PLHistogramMatchIterative of frames given by their levels: the same table, or null with
// *decided true where the frame's would be null. Where the table depends on the order of the
// source's pixels (levels of one source bin whose matched bins differ), sourceFrame, the 8-bit or
// 16-bit RGBA frame the source's levels were counted from, is walked in order; without it
// *decided is false and the result null. cdfs: as for PLHistogramMatchIterative.
float* PLHistogramMatchIterativeLevels(const PLLevelImage& source, const PLLevelImage& reference,
                                       float threshold, float min, float max, int32_t bins,
                                       bool* decided, const PLImage* sourceFrame = nullptr,
                                       float* cdfs = nullptr);
