#pragma once
// Histogram matching's shorter forms: the iterative table applied in reflection in one pass, and
// the matching of images given as their levels with a count for each (an 8-bit or 16-bit frame
// as the histogram of its levels), which give the bits of the passes over every pixel they stand
// for. Shared rules: ColourStatistics.h.
#include <cstdint>

#include "core/PLImage.h"

// output = the source's copy through the table (QVApplyBRT) blended with the source by -1
// (QVBlend), so that R, G, B become 2 x source - mapped under the blend's alpha rules (a pixel
// whose alpha comes out 0 or below becomes 0, 0, 0, 0). The same as QVCopy(output <- source),
// QVApplyBRT(output, ...) and QVBlend(output, source, -1) one after the other, with their codes;
// float RGBA images of one layout take one pass on the pool.
int32_t PLApplyHistogramTableReflected(PLImage* source, PLImage* output, const float* table,
                                       int64_t tableLength, float offset, float scale,
                                       float range, int32_t bins);
