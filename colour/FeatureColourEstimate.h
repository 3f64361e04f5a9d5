#pragma once
// The feature-based colour estimation: feature points are matched between the source and the
// reference, the blurred colours at each pair are read, a 3 x 4 affine colour matrix is fitted by
// least squares and refined on random subsets of the pairs, and two luminance tone curves are
// fitted with the bounded minimiser.
//
// In every match list here (x0, y0) is a position in the source and (x1, y1) in the reference.
// The colour model has 12 values p: R' = p0 R + p1 G + p2 B + p3, and so on for G' and B'.
#include <cstdint>

#include "colour/ColourCorrection.h"
#include "features/keypoints/FeatureStorage.h"
#include "image/core/PLImage.h"

// The score that marks a caller-supplied (forced) match.
inline constexpr float kForcedMatchScore = -100000.0f;

// Matches the source against the reference (robust points, inliers of an affine fit; when that
// leaves 5 matches or fewer, a direct matching), adds the caller's matches as forced ones (those
// outside either image are skipped) and fits the colour transform. Outputs: the 4 x 4 matrix
// (row-major, row 3 the translation and 1), the offsets (the translation), and the two tones
// (power, gain, offset). False, with nothing written, when the direct matching fails; false with
// the identity and neutral tones when no match is left. The masked form keeps to points over
// alpha above 0.99. PLErr passes through (5 for missing images, an image without alpha for the
// masked form).
bool estimateFeatureColorTransform(PLImage* reference, PLImage* source,
                                   const TalvixFeatMatchList* forced, float matrix[16],
                                   float offsets[3], float gainsTone[3], float matrixTone[3]);
bool estimateFeatureColorTransformMasked(PLImage* reference, PLImage* source,
                                         const TalvixFeatMatchList* forced, float matrix[16],
                                         float offsets[3], float gainsTone[3], float matrixTone[3]);

// The matches the colour fit uses: the driver's list (driverCode its result) when the driver
// succeeded with more than 5 matches; otherwise the list is cleared and filled by a direct
// matching (spacing 10, largest side 720, mutual), whose result is returned. The sets receive
// the direct matching's points.
bool settleFeatureColourMatches(int32_t driverCode, PLImage* source, PLImage* reference,
                                bool masked, TalvixFeatMatchList& list,
                                TalvixRobustFeatPointSet& set1, TalvixRobustFeatPointSet& set2);

// Fits t (kind 2) to the list: colours from copies of both images blurred by 3 (pairs with a
// colour not finite or beyond 1e18 left out), a least-squares fit, then 1000 fits on random
// two-thirds of the inliers (the forced matches always among them), the best by mean residual
// kept when it beats the plain fit's; then the tones. False only for an empty list (t is then the
// identity with neutral tones).
bool fitColorMatrixToMatches(const TalvixFeatMatchList& list, PLImage* reference, PLImage* source,
                             ColorMatrixTransform& t);

// sqrtf of the summed squares of reference - model(source), each difference formed in double and
// stored as float.
float matchColourResidual(float sR, float sG, float sB, float rR, float rG, float rB,
                          const double model[12]);

// What the tone fits minimise: for every pair, |Y(reference) - (powf(Y(m), power) x gain +
// offset)| with m the matrix applied to the source colour and held to [0, 1] (NaN gives 1).
struct FeatureToneContext {
  const float* source = nullptr;    // 3 floats per pair
  const float* reference = nullptr; // 3 floats per pair
  int32_t count = 0;
  float matrix[12] = {}; // 3 x 4, row-major
};
double featureToneResidual(const double* parameters, void* context);
