#pragma once
// Weighted least-squares fits of planar transforms to point correspondences, and the checks of
// tracked features against a transform.
//
// Model kinds, each mapping a source point (x, y) to a target (x', y'):
//   0 translation (2 parameters), 1 rotation and translation (4, a^2 + b^2 = 1),
//   2 similarity (4), 3 affine (6), 4 and any other kind projective (8, linearised).
// A fit that cannot be made (too few or degenerate points, a singular system) gives the identity.
#include <cstdint>

#include "features/keypoints/FeatureStorage.h"
#include "features/numerics/TalvixMatrix.h"
#include "features/tracking/FeatureTracks.h"
#include "image/filtering/Transform3x3.h"

class PLImage;

// Normal equations of one fit: the upper triangle of A = sum w r r^T, b = sum w r t and
// S = sum w |t|^2 over the regressor rows r and targets t of every match.
struct TransformFitAccumulator {
  // Stores the kind and its parameter count and zeroes the sums.
  void init(int32_t kind);
  void addMatch(double x, double y, double xTarget, double yTarget, double weight);
  // Weighted squared residual of the linear model for the parameters p (n values).
  float energy(const double* p) const;
  // On success writes the fitted transform into out as a 3 x 3 matrix in column-vector form
  // [[m00, m01, tx], [m10, m11, ty], [g, h, 1]] and returns true; otherwise leaves out as it was.
  bool solve(TalvixMatrix& out) const;

  int32_t kind;
  int32_t n;
  double A[8][8];
  double b[8];
  double S;
};
static_assert(sizeof(TransformFitAccumulator) == 592);

// Fits every match (x0, y0) -> (x1, y1) with weight 1; kind -1 gives the identity at once.
Transform3x3 fitTransformFromMatches(const TalvixFeatMatchList& matches, int32_t kind);

// Fits the moves of the features from frame - 1 of the table to the list's current positions,
// for the features tracked in the list (status 0) and present in frame - 1 (status >= 0); value
// becomes 1 once the fit has run. count (the tracker's remaining features) is not needed by the
// fit. PLErr 5 for a missing table or list or a frame outside 1..frameCount.
Transform3x3 fitTransformFromTracks(int32_t frame, const QV_FeatureTable* table,
                                    const QV_FeatureList* list, int32_t count, int32_t kind,
                                    float* value);

// Unless *value is exactly 0: every tracked feature whose frame - 1 position, mapped by t
// without division, lands within a squared distance of 2.5 of its tracked position is moved onto
// the prediction and kept; the others are marked lost. *value becomes kept / count (0 for no
// count). Returns t.
Transform3x3 checkTracksAgainstTransform(int32_t frame, const QV_FeatureTable* table,
                                         QV_FeatureList* list, const Transform3x3& t, int32_t count,
                                         float* value);

// First revives the lost features along a two-channel float flow image (of the half-size
// proxy of a width x height image), then checks every feature as above with the squared
// distance 1, whatever *value held.
Transform3x3 checkTracksAgainstTransformWithFlow(int32_t frame, const QV_FeatureTable* table,
                                                 QV_FeatureList* list, const Transform3x3& t,
                                                 int32_t count, float* value, const PLImage& flow,
                                                 int32_t width, int32_t height);

// Bilinear sample (u, v) of a two-channel float image, positions clamped to the image.
void SampleFlowBilinear(const PLImage& flow, float x, float y, float* u, float* v);
