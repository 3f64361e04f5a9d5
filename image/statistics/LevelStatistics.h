#pragma once
// Channel statistics of an 8-bit or 16-bit 4-channel image taken straight from its levels, equal
// bit for bit to those PLChannelMeans and PLChannelMeanAndDeviation (ColourStatistics.h) give
// for the float image a converting copy makes of it, without making that copy.
//
// A level l of a channel stands for the float value scale * float(l) (single precision), the
// value RectCopyConvert writes into a float image, where scale is the float destination's
// maxValue / the source's maxValue (1.0f / 255.0f for an 8-bit image of nominal maximum into a
// float image of maximum 1). A pixel counts when threshold <= scale * float(alpha level), as in
// the float statistics; every level is finite, so a counted pixel counts in all three channels.
//
// The statistics are the float path's: per channel the exactly rounded sum of the counted
// values, the mean from it, and the exactly rounded sum of the squared distances from that mean
// (each counted value's term d * d with d = double(value) - mean, rounded as the float path
// rounds it). Per-level histograms are counted on the worker pool, so the result never depends
// on the thread count.
//
// What the effects can use it for: frames whose float form is the converted image itself, that
// is straight (unpremultiplied) colour, or premultiplied colour whose alpha is at the maximum
// level everywhere (unpremultiplying by 1 changes no value). A premultiplied frame with any other
// alpha must take the float path: unpremultiply a float copy, then PLChannelMeans /
// PLChannelMeanAndDeviation.
#include <cstdint>

#include "image/core/PLImage.h"

namespace plstats {

struct LevelStatistics {
  int64_t count[3] = {0, 0, 0}; // counted pixels (the same in each channel)
  double sum[3] = {0.0, 0.0, 0.0};
  // What PLChannelMeans returns for the converted image.
  float means[3] = {0.0f, 0.0f, 0.0f};
  // What PLChannelMeanAndDeviation returns for it (its means may differ from `means` in the last
  // bit: the two divide differently). Left at 0 unless deviations were asked for.
  float deviationMeans[3] = {0.0f, 0.0f, 0.0f};
  float deviations[3] = {0.0f, 0.0f, 0.0f};
  double squaredDistances[3] = {0.0, 0.0, 0.0};
};

// Statistics of a 4-channel kPLPixel8 or kPLPixel16 image (channel 3 alpha) as described above.
// withDeviations: also the deviation means, deviations and squared distances (one more pass over
// the histograms, not the pixels). PLErr 5 (thrown) for a null image, another pixel type or
// channel count, missing pixel memory, or a scale that is not finite and above 0. An empty image
// gives the statistics of no counted pixel (means and deviations 0).
// alphaFull: also whether every alpha is at the full level, from the same pass over the pixels;
// the pass stops once one is not, and the statistics are then not taken.
// The means alone (no deviations) come from sums of the levels rather than from histograms:
// 16-bit images always, 8-bit ones where the processor has the wide kernel (the same bits).
LevelStatistics MeasureLevels(PLImage* image, float scale, float threshold, bool withDeviations,
                              bool* alphaFull = nullptr);

} // namespace plstats
