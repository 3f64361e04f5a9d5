/*
 * Pairs up positions in two images, fits a planar transform to the pairs and grades the result.
 * matchImageFeatures picks one of two paths and turns thrown codes into returned ones. The
 * tracking path keeps its state in a two-frame tracker table: frame 0 holds the selected
 * positions, frame 1 the positions left after the transform check, so the store calls must stay in
 * that order. The point path collects its pairs in a local list before filtering them. Both paths
 * fit from image1 to image2, measure pairs in image2 pixels, and invert the caller's copy of the
 * transform last.
 */
#include "features/matching/FeatureMatchDriver.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "features/keypoints/DoGDetector.h"
#include "features/keypoints/RobustMatching.h"
#include "features/matching/TransformFit.h"
#include "features/tracking/KLTTracker.h"
#include "flow/OpticalFlow.h"
#include "image/core/PLErr.h"

namespace {

// Pairs closer than this to the fitted transform are inliers.
constexpr float kInlierDistance = 2.5f;
// Below this many inliers the quality is scaled down in proportion.
constexpr int32_t kFullQualityInliers = 200;
// The flow's proxy level: half size.
constexpr int32_t kFlowProxyLevel = 1;

// MatchByTracking returns from many places, and the tracker goes back through destroyTracker on
// each of them.
struct TrackerDeleter {
  void operator()(TalvixFeatureTracker* t) const { destroyTracker(t); }
};
using TrackerPtr = std::unique_ptr<TalvixFeatureTracker, TrackerDeleter>;

struct PLImageDeleter {
  void operator()(PLImage* image) const { delete image; }
};
using ImagePtr = std::unique_ptr<PLImage, PLImageDeleter>;

// Maps (x0, y0) into image2 and measures how far it lands from (x1, y1). A distance that is NaN
// fails the later "less than" test, so such a pair does not count as an inlier.
float PairDistance(const Transform3x3& t, float x0, float y0, float x1, float y1) {
  const float p[3] = {x0, y0, 1.0f};
  float q[2];
  t.applyToPoint(p, q, 1.0f);
  return std::hypot(q[0] - x1, q[1] - y1);
}

// The flow from image1 to image2 at the half size the flow computes, held in the top-left
// quarter of a plane of image1's size, which is where the flow check of the fit reads it.
int32_t ComputeFlow(PLImage* image1, PLImage* image2, ImagePtr& flow) {
  int32_t w0, h0;
  FlowLevelZeroSize(static_cast<int32_t>(image1->width), static_cast<int32_t>(image1->height),
                    kFlowProxyLevel, &w0, &h0);
  flow.reset(new PLImage(image1->width, image1->height, 2, kPLPixelFloat, 0));
  // Cleared row by row because rowBytes may be larger than the pixels of a row; what the flow does
  // not write stays zero.
  for (int64_t y = 0; y < flow->height; ++y)
    std::memset(flow->PixelAddress(0, y), 0, static_cast<size_t>(flow->width) * 2 * sizeof(float));
  // A w0 x h0 window on the plane's own memory. It must use the full plane's rowBytes, or its rows
  // would not land under each other in the top-left quarter.
  PLImage quarter(flow->PixelAddress(0, 0), w0, h0, flow->rowBytes, 2, kPLPixelFloat, 0);
  return QVOpticalFlow(&quarter, image1, image2, kFlowProxyLevel, nullptr, nullptr, nullptr, 1.0f);
}

int32_t MatchByTracking(PLImage* image1, PLImage* image2, const QV_FeatMatchParams& params,
                        TalvixFeatMatchList& matches, Transform3x3* transform, float* quality,
                        FeatMatchAbortCallback abortCallback, void* userData) {
  // Without a callback this is never true.
  auto aborted = [&] { return abortCallback && abortCallback(userData) != 0; };
  TrackerPtr tracker(createTracker(params.globalTracker ? kKLTGlobalTrackerId : kKLTTrackerId));
  if (!tracker) return kPLErrMemory;
  // Two frames: 0 for the selection in image1, 1 for the checked positions in image2.
  if (tracker->allocate(2, params.featureCount) != 0) return kPLErrMemory;
  // The position in this array is the tracker's parameter number, so the order must not change.
  const float values[6] = {params.minimumDistance,
                           params.maximumResidual,
                           params.smoothing,
                           static_cast<float>(params.searchValue),
                           static_cast<float>(params.windowSize),
                           static_cast<float>(params.alphaMargin)};
  for (int32_t i = 0; i < 6; ++i) tracker->setParam(i, values[i]);
  tracker->setCallback(abortCallback, userData);
  if (aborted()) return kPLErrAborted;

  const int32_t selected = tracker->selectFeatures(image1, false);
  // Asked before the result code is looked at, so a stop is reported as kPLErrAborted whatever the
  // selection returned.
  if (aborted()) return kPLErrAborted;
  if (selected != 0) return selected;
  // The fits and checks below read the starting positions from frame 0 of the table, while the
  // list's own entries are overwritten with new positions.
  tracker->storeFeatureList(0);

  ImagePtr flow;
  int32_t tracked = 0;
  if (params.useFlow) {
    // A flow the service refused or could not finish is never sampled.
    if (const int32_t code = ComputeFlow(image1, image2, flow)) return code;
  } else {
    tracked = tracker->trackFeatures(image1, image2, params.model, false);
  }
  if (aborted()) return kPLErrAborted;
  if (tracked != 0) return tracked;

  QV_FeatureList* list = tracker->featureList();
  QV_FeatureTable* table = tracker->featureTable();
  Transform3x3 T0, T1;
  float value = tracker->globalTransform(T0);
  if (params.globalTracker && params.useFlow) {
    // Both checks return T0 unchanged as T1. Their real work is on the list, where they move
    // agreeing features onto the prediction and mark the others lost, and on value.
    T1 = checkTracksAgainstTransformWithFlow(1, table, list, T0, tracker->countRemaining(), &value,
                                             *flow, static_cast<int32_t>(image1->width),
                                             static_cast<int32_t>(image1->height));
    flow.reset();
  } else if (params.globalTracker) {
    T1 = checkTracksAgainstTransform(1, table, list, T0, tracker->countRemaining(), &value);
  } else {
    // This fit sets value to 1, so on this branch the rejection below depends on the number of
    // remaining features alone.
    T1 = fitTransformFromTracks(1, table, list, tracker->countRemaining(), params.model, &value);
  }
  if (transform) transform->copyFrom(T1);
  if (quality) *quality = value;
  if (aborted()) return kPLErrAborted;
  // Stored after the check so that frame 1 carries the corrected positions and the lost marks,
  // which the loop below reads.
  tracker->storeFeatureList(1);
  // With minimumTracked at 3, two remaining features are refused, and the transform already copied
  // out is replaced by the identity.
  if (value == 0.0f || tracker->countRemaining() < params.minimumTracked) {
    if (transform) transform->setIdentity();
    if (quality) *quality = 0.0f;
    return kPLErrIncompatible;
  }

  matches.clear();
  int32_t inliers = 0;
  float distanceSum = 0.0f;
  for (int32_t k = 0; k < table->featureCount; ++k) {
    const QV_TrackedFeature& f0 = table->cell(k, 0);
    const QV_TrackedFeature& f1 = table->cell(k, 1);
    if (f1.status != 0 || f0.status < 0) continue;
    // Measured against the fitted transform whether or not the caller asked for it.
    const float d = PairDistance(T1, f0.x, f0.y, f1.x, f1.y);
    // A pair 3 pixels off adds nothing to the count or the sum, yet is still handed out unless
    // inliersOnly is set.
    const bool inlier = d < kInlierDistance;
    if (inlier) ++inliers, distanceSum += d;
    if (inlier || !params.inliersOnly) matches.addMatch(f0.x, f0.y, f1.x, f1.y, f1.residual);
  }
  const float q = featureMatchQuality(inliers, distanceSum);
  // Replaces the value from the fit or check, which served only to accept or refuse the transform.
  if (quality) *quality = q;
  if (aborted()) return kPLErrAborted;
  matches.sortByScore();
  if (transform) transform->invert();
  return 0;
}

int32_t MatchByPoints(PLImage* image1, PLImage* image2, const QV_FeatMatchParams& params,
                      TalvixFeatMatchList& matches, Transform3x3* transform, float* quality) {
  // Both sets must be built with the kind that the chosen detector and matcher work on.
  const int32_t kind = params.method == 1 ? 2 : 1;
  TalvixRobustFeatPointSet set1(kind), set2(kind);
  // Holds every pair found: the fit needs them all before any can be judged an inlier.
  TalvixFeatMatchList local;
  matches.clear();
  if (params.method == 1) {
    if (!detectAndMatchRobustFeatures(image1, image2, params.minimumDistance,
                                      params.robustSizeLimit, params.robustOption,
                                      params.alphaMargin != 0, &set1, &set2, &local))
      return kPLErrMemory;
  } else {
    // The two images share one size, and so the detector's buffers.
    QV_DoGDetector detector;
    DetectDoGFeatures(image1, &set1, params.robustSizeLimit, &detector);
    DetectDoGFeatures(image2, &set2, params.robustSizeLimit, &detector);
    if (!MatchDoGFeatures(set1, set2, local)) return kPLErrMemory;
  }
  // Outliers take part with the same weight as the rest. A failed fit gives the identity, and the
  // pairs are then measured against that, still with result 0.
  const Transform3x3 T = fitTransformFromMatches(local, params.model);
  if (transform) transform->copyFrom(T);
  int32_t inliers = 0;
  float distanceSum = 0.0f;
  for (int32_t i = 0; i < local.count; ++i) {
    const TalvixFeatMatch& m = local.items[i];
    const float d = PairDistance(T, m.x0, m.y0, m.x1, m.y1);
    const bool inlier = d < kInlierDistance;
    if (inlier) ++inliers, distanceSum += d;
    // Inserting at the end appends, so the matcher's order is kept.
    if (inlier || !params.inliersOnly) matches.insert(matches.items + matches.count, m);
  }
  const float q = featureMatchQuality(inliers, distanceSum);
  if (quality) *quality = q;
  if (transform) transform->invert();
  return 0;
}

} // namespace

float featureMatchQuality(int32_t inlierCount, float distanceSum) {
  // Also keeps the mean below from dividing by zero.
  if (inlierCount <= 0) return 0.0f;
  const float m = distanceSum / static_cast<float>(inlierCount);
  const float t = 0.4f * m;
  // Equal to 1 - t / 2. For 50 pairs with a distance sum of 50, m = 1, t = 0.4 and q = 0.8; the
  // scaling by 50 / 200 then gives 0.2. As inliers lie closer than 2.5 pixels, q stays above 0.5
  // before scaling.
  float q = (1.0f - t) + 0.5f * t;
  if (inlierCount < kFullQualityInliers)
    q *= static_cast<float>(inlierCount) / static_cast<float>(kFullQualityInliers);
  return q;
}

int32_t matchImageFeatures(PLImage* image1, PLImage* image2, const QV_FeatMatchParams& params,
                           TalvixFeatMatchList& matches, Transform3x3* transform, float* quality,
                           FeatMatchAbortCallback abortCallback, void* userData) {
  if (!image1 || !image2) return kPLErrIncompatible;
  if (quality) *quality = 0.0f;
  int32_t code;
  try {
    // Only the tracking path is given the abort callback; the point path runs to its end.
    code = params.method == 0 ? MatchByTracking(image1, image2, params, matches, transform, quality,
                                                abortCallback, userData)
                              : MatchByPoints(image1, image2, params, matches, transform, quality);
  } catch (PLErr e) {
    // A thrown 0 would read as success, so it becomes kPLErrInvalid.
    code = e != 0 ? e : kPLErrInvalid;
  }
  // A stopped run keeps whatever quality it had reached.
  if (code != 0 && code != kPLErrAborted && quality) *quality = 0.0f;
  return code;
}
