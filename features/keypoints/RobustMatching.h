#pragma once
// Matching of the robust feature points of two images: both images are detected (side by side
// on two worker slots when the machine has four or more processors), then each point of the
// first is paired with its nearest point of the second by descriptor distance, when that nearest
// is clearly nearer than the second nearest, and optionally only where the second image's point
// picks the same pair back.
//
// Match records: x0, y0 in the first image, x1, y1 in the second, score = the descriptor distance
// truncated toward zero, id0 and id1 the indices of the two points in their sets.
#include <cstdint>

#include "features/keypoints/FeatureStorage.h"

class PLImage;

// The work of one detection on a worker slot.
struct RobustDetectJob {
  PLImage* image;
  TalvixRobustFeatPointSet* set;
  float spacing;
  int32_t maxSide;
  bool maskFromAlpha;
  bool result;             // written by the job
  int32_t processorBudget; // the most threads each of the job's parallel loops may use
  int32_t error;           // the PLErr that stopped the job, else 0
};

// Detects both images into their sets; when both succeed, appends the matches of set 1 against
// set 2 to list. Returns the result of the detection (a matching failure only shows in the list:
// nothing appended, or the list emptied).
bool detectAndMatchRobustFeatures(PLImage* image1, PLImage* image2, float spacing, int32_t maxSide,
                                  bool mutual, bool maskFromAlpha, TalvixRobustFeatPointSet* set1,
                                  TalvixRobustFeatPointSet* set2, TalvixFeatMatchList* list);

// Both detections (detectRobustFeatures with gamma encoding off). With four or more processors
// they run at once on worker slots 0 and 1, each with half the processors for its own loops,
// and the calling thread waits for both; calls from several threads take turns. Otherwise image
// 2 is detected only when image 1 succeeded. A PLErr that stops a detection reaches the caller
// in both forms (in the parallel one after both have ended). PLErr 5 for a missing image or set
// or one set given twice.
bool detectRobustFeaturePair(PLImage* image1, TalvixRobustFeatPointSet* set1, PLImage* image2,
                             TalvixRobustFeatPointSet* set2, float spacing, int32_t maxSide,
                             bool maskFromAlpha);

// Matches set 1 against set 2 into list (appended); with mutual only the pairs that matching set
// 2 against set 1 finds as well. False when memory runs out or a set holds a point without a
// 64-value descriptor.
bool matchRobustFeatures(const TalvixRobustFeatPointSet& set1, const TalvixRobustFeatPointSet& set2,
                         bool mutual, TalvixFeatMatchList& list);
bool matchRobustFeaturesOneWay(const TalvixRobustFeatPointSet& set1,
                               const TalvixRobustFeatPointSet& set2, TalvixFeatMatchList& list);

// The descriptors of a set, point after point (64 floats each), in 16-byte-aligned memory.
class PackedDescriptors {
public:
  PackedDescriptors() = default;
  ~PackedDescriptors() { QVMemFree(block_); }
  PackedDescriptors(PackedDescriptors&& other) noexcept
      : values(other.values), count(other.count), block_(other.block_) {
    other.block_ = nullptr;
    other.values = nullptr;
  }
  PackedDescriptors(const PackedDescriptors&) = delete;
  PackedDescriptors& operator=(const PackedDescriptors&) = delete;
  PackedDescriptors& operator=(PackedDescriptors&&) = delete;

  float* values = nullptr; // null when the memory could not be had or a point has no descriptor
  int32_t count = 0;

private:
  friend PackedDescriptors packDescriptors(const TalvixRobustFeatPointSet& set);
  void* block_ = nullptr;
};
PackedDescriptors packDescriptors(const TalvixRobustFeatPointSet& set);

// The nearest of count packed descriptors to descriptor: index := its position when its distance
// is below ratio^2 x the second nearest distance, else -1. Returns the nearest distance truncated
// toward zero (100000000 when count is 0).
int32_t nearestDescriptor(const float* descriptor, const float* packed, int32_t count, float ratio,
                          int32_t* index);
