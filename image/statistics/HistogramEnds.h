#pragma once
// The ends of a histogram match, placed by their order: the values of each channel beyond the
// outermost thousandth of the counted ones, which the match's tables cannot place. Shared rules:
// ColourStatistics.h.
//
// The match places a value by its share of the counted pixels to within 1e-5 of it (the
// tolerance of BuildHistogramMatchLUT), and a channel's ends are sparse: there that tolerance
// spans a wide run of values. A share within it of none lands on the first bin of the grid, and
// one within it of all on the bin below the last few values. Where one grid serves channels of
// different ranges (the three of L*a*b*), the first bin is the lowest value of any of them: from
// a few hundred thousand pixels on, the lowest a* of a photograph matched to itself came out as
// its lowest b*, up to 60 units away.
#include <cstdint>

#include "image/core/PLImage.h"

// After a histogram match of source towards reference written into output (float RGBA images,
// the output of the source's size and memory of its own, channels 0 to 2 in the space the match
// ran in), per channel, counting the values of pixels with threshold <= alpha whose magnitude is
// at most kPLLargestMeasuredValue (the match's own count):
// - the ends of each image are its values a thousandth of its count in from either extreme of
//   their order (the extremes themselves below a thousand values);
// - a counted source value beyond the source's end takes the reference's value of the same share,
//   from the order of the values (the count of source values beyond it, scaled to the
//   reference's count); a value between two counted ones there (a pixel that does not count)
//   goes in proportion between where they go; one beyond the source's extreme keeps its distance
//   from the reference's extreme;
// - every value within the source's ends, and every value of a channel that either image counts
//   none of, keeps the match's bits.
// So a picture matched to itself comes back as it was, and the values placed stay within the
// reference's counted range but for those beyond the source's. reflected: the output is a table
// applied in reflection (kPLTransferIterativeHistogram), whose blend cleared the pixels of alpha
// not above 0 and divided the colour of those above 1 by their alpha: the first are left as they
// are, the second take the placed values so divided. PLErr 5 for images of another layout or an
// output of another size or on the source's memory; 1 when memory runs out.
// How the ends are measured: from a sample's estimate of them, falling back on bands of rows
// where it misjudged an image; or by the bands alone (the tests compare the two).
enum class PLHistogramEndsRoad { kSampled, kBands };

void PLPlaceHistogramEnds(PLImage& source, PLImage& reference, PLImage& output, float threshold,
                          bool reflected,
                          PLHistogramEndsRoad road = PLHistogramEndsRoad::kSampled);
