#pragma once
// The feature matching driver: corresponding positions in two images and a planar transform
// between them. It either tracks KLT features from the first image into the second or detects
// robust feature points in both and matches them, then fits a transform to the pairs, measures
// each pair against it, keeps all pairs or only those within 2.5 pixels, and reports a quality.
#include <cstdint>

#include "features/keypoints/FeatureStorage.h"
#include "image/core/PLImage.h"
#include "image/filtering/Transform3x3.h"

struct QV_FeatMatchParams {
  int32_t featureCount = 10000;  // features to select and track (KLT method)
  float minimumDistance = 5.0f;  // tracker parameter 0; the robust methods' spacing
  float maximumResidual = 0.05f; // tracker parameter 1
  float smoothing = 2.0f;        // tracker parameter 2, in its set form
  int32_t searchValue = 200;     // tracker parameter 3
  int32_t windowSize = 11;       // tracker parameter 4
  int32_t alphaMargin = 0;       // tracker parameter 5; robust method 1: mask from alpha when not 0
  int32_t model = 2;             // transform model of the fit and the global estimation
  int32_t reserved1 = 1;
  // 0 KLT tracking; 1 robust points of kind 2; any other value difference-of-Gaussians points.
  int32_t method = 0;
  int32_t robustSizeLimit = 800; // longest working side of the robust detections
  bool inliersOnly = false;      // keep only the pairs within 2.5 pixels of the transform
  bool robustOption = true;      // robust method 1: mutual matches only
  bool useFlow = false;          // optical flow instead of KLT tracking (global tracker's fit)
  bool globalTracker = false;
  int32_t reserved2 = 0;
  int32_t minimumTracked = 3; // fewest features that must still be tracked
};

using FeatMatchAbortCallback = int (*)(void* userData);

// matches receives the pairs (x0, y0 in image1, x1, y1 in image2); transform (may be null) the
// fitted transform's inverse, from image2 to image1; quality (may be null) the quality; the abort
// callback (may be null) is asked between the steps of the KLT method.
// Results: 0; 1 memory or detection failure; 5 image too small for the tracker's border; 6
// stopped; 7 missing image or no usable transform; other PLErr codes of the work. Every result
// but 0 and 6 leaves the quality at 0.
int32_t matchImageFeatures(PLImage* image1, PLImage* image2, const QV_FeatMatchParams& params,
                           TalvixFeatMatchList& matches, Transform3x3* transform, float* quality,
                           FeatMatchAbortCallback abortCallback, void* userData);

// The quality of inlierCount pairs whose distances to the transform sum to distanceSum: 0 for
// none; 1 - 0.2 m for the mean distance m, scaled by count / 200 below 200 pairs.
float featureMatchQuality(int32_t inlierCount, float distanceSum);
