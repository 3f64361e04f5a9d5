#pragma once
// Good-feature selection for the trackers: every interior pixel of a working copy of the image
// scores the smaller eigenvalue of its windowed gradient structure tensor, and features are
// placed from the best score down, never closer than a minimum distance to each other (a square
// neighbourhood) and never below a minimum score.
#include <cstdint>

#include "features/tracking/FeatureTracks.h"
#include "image/core/PLImage.h"

// One scored pixel of the working image.
struct FeatureCandidate {
  int32_t x;
  int32_t y;
  int32_t score;
};
static_assert(sizeof(FeatureCandidate) == 12);

// Fills the list with features of the image (any layout the luminance conversion reads).
// mode 0 fills every record; mode 1 keeps the records whose status is >= 0 and fills the others.
// scale is the working scale a: the image is scored at round(width x a) x round(height x a) and
// positions are stored in full-image pixels (x / a). Kept records keep their positions and block
// their neighbourhood at their working-image position. A placed record gets its position and
// status = its score; records that stay empty get (-1 / a, -1 / a) and status -1.
// Parameters read: window size (made odd), border, smoothing, gradient sigma, minimum distance,
// minimum eigenvalue, alpha margin (with a 4-channel image: no feature within min(margin, 20)
// full-image pixels of a pixel whose alpha is 0) and luminance mode.
// Returns 0; 1 when memory runs out (before placement the list is unchanged, after it its content
// is not to be used); 5 for a scale that is not a positive finite number, a negative window or
// border, or an interior without pixels; 7 for a missing or empty image; or the code of a PLErr
// raised on the way. Equal scores are taken top row first, then left column first.
int32_t selectFeaturesInImage(PLImage* image, const QV_TrackerParams& params, QV_FeatureList* list,
                              int32_t mode, float scale);

// -1 when a scores higher, 1 when lower, else 0.
inline int compareScoreDescending(const FeatureCandidate& a, const FeatureCandidate& b) {
  return a.score > b.score ? -1 : (a.score < b.score ? 1 : 0);
}

// Places the candidates, taken in the order given, into the list in a map of W x H cells:
// distance is the half-size of the square each placed feature blocks. Unless overwriteAll,
// records with status >= 0 are kept and block their cells at trunc(x x keptScale),
// trunc(y x keptScale). 0, or 1 when the map cannot be allocated (the list untouched).
int32_t placeFeatures(const FeatureCandidate* candidates, int64_t count, QV_FeatureList& list,
                      int32_t W, int32_t H, int32_t distance, int32_t minScore, bool overwriteAll,
                      float keptScale = 1.0f);
// The same, placing a candidate only where minAlphaAround the full-image pixel
// (trunc(x x inverseScale), trunc(y x inverseScale)) within radius is not 0; a candidate that
// fails blocks nothing.
int32_t placeFeaturesInsideAlpha(const PLImage& image, float inverseScale, int32_t radius,
                                 const FeatureCandidate* candidates, int64_t count,
                                 QV_FeatureList& list, int32_t W, int32_t H, int32_t distance,
                                 int32_t minScore, bool overwriteAll, float keptScale = 1.0f);

// Sets to 1 the cells (x + i, y + j), |i|, |j| <= d, that lie inside the W x H map.
void markNeighbourhood(uint8_t* map, int32_t W, int32_t H, int32_t x, int32_t y, int32_t d);

// The smallest alpha (the last channel of a 4-channel image: 0..255, 0..65535 or float) of the
// pixels (x + i, y + j), |i|, |j| <= radius, inside the image, starting from 10000; 10000 for a
// negative radius or an image without 4 channels.
float minAlphaAround(const PLImage& image, int32_t x, int32_t y, int32_t radius);
