#pragma once
// Containers of the feature-based estimation: robust feature points with their descriptors,
// grouped per image in a set, and lists of matched positions between two images.
#include <cstdint>

#include "image/core/QVMem.h"

// Descriptor block sizes: two floats (scale, orientation) set by the detector, then 128 bytes
// (kind 1) or 64 floats (kind 2).
inline constexpr uint64_t kFeatDescriptorBytesKind1 = 136;
inline constexpr uint64_t kFeatDescriptorBytesKind2 = 264;
// Point arrays and match lists grow by whole blocks of this many entries.
inline constexpr int32_t kFeatStorageBlock = 4096;

class TalvixRobustFeatPoint : public QVMem {
public:
  // Position 0, and a descriptor block for kinds 1 and 2 (none for other kinds). When the block
  // cannot be had, descriptor stays null and descriptorSize 0: detectors test the block and
  // raise PLErr 1.
  explicit TalvixRobustFeatPoint(int32_t kind);
  virtual ~TalvixRobustFeatPoint();
  TalvixRobustFeatPoint(const TalvixRobustFeatPoint&) = delete;
  TalvixRobustFeatPoint& operator=(const TalvixRobustFeatPoint&) = delete;

  float x = 0.0f;
  float y = 0.0f;
  int32_t kind = 0;
  void* descriptor = nullptr;
  uint64_t descriptorSize = 0;
};

// A growable array of point pointers; an owning array deletes the points that leave it.
class TalvixRobustFeatPointArray : public QVMem {
public:
  explicit TalvixRobustFeatPointArray(bool owns) : owns(owns) {}
  virtual ~TalvixRobustFeatPointArray();
  TalvixRobustFeatPointArray(const TalvixRobustFeatPointArray&) = delete;
  TalvixRobustFeatPointArray& operator=(const TalvixRobustFeatPointArray&) = delete;

  // Sets the count to n (n <= 0 empties and frees everything). New slots are null; slots that
  // leave delete their points when owned. The capacity is n rounded up to whole blocks. False
  // when growing cannot get memory (the array is then unchanged); shrinking always succeeds,
  // keeping the larger slot storage when a smaller one cannot be had.
  bool resize(int32_t n);
  void clear();

  TalvixRobustFeatPoint** items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t blockSize = kFeatStorageBlock;
  bool owns = false;
};

class TalvixRobustFeatPointSet : public QVMem {
public:
  // Kind 2 with an array that lists points without owning them.
  TalvixRobustFeatPointSet();
  // The given kind, with an array that owns its points.
  explicit TalvixRobustFeatPointSet(int32_t kind);
  virtual ~TalvixRobustFeatPointSet();
  TalvixRobustFeatPointSet(const TalvixRobustFeatPointSet&) = delete;
  TalvixRobustFeatPointSet& operator=(const TalvixRobustFeatPointSet&) = delete;

  // Appends the point; false when the array cannot grow (or the set has no array), in which
  // case the caller still owns the point.
  bool addPoint(TalvixRobustFeatPoint* point);
  void clearPoints();
  int32_t pointCount() const;
  // Null when the index, taken as unsigned, is not below the count.
  TalvixRobustFeatPoint* pointAt(int32_t index) const;

  int32_t kind = 2;
  TalvixRobustFeatPointArray* points = nullptr; // null when its allocation failed
};

// One match: a position in the first image, one in the second, a score whose sense its producer
// decides, and the indices of the two points in their sets.
struct TalvixFeatMatch {
  void set(int32_t id0, float x0, float y0, int32_t id1, float x1, float y1, float score);
  // The five floats; the ids keep their values.
  void setPositions(float x0, float y0, float x1, float y1, float score);

  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;
  float score = 0.0f;
  int32_t id0 = 0;
  int32_t id1 = 0;
};
static_assert(sizeof(TalvixFeatMatch) == 28);

// 1 when a.score > b.score, -1 when a.score < b.score, else 0 (ties and NaN).
int matchScoreCompare(const TalvixFeatMatch& a, const TalvixFeatMatch& b);

class TalvixFeatMatchList : public QVMem {
public:
  TalvixFeatMatchList() = default;
  virtual ~TalvixFeatMatchList();
  TalvixFeatMatchList(const TalvixFeatMatchList&) = delete;
  TalvixFeatMatchList& operator=(const TalvixFeatMatchList&) = delete;

  // Inserts a copy of match before position (a pointer into items; items + count appends),
  // growing the storage by whole blocks. PLErr 1 when it cannot grow (the list is unchanged),
  // PLErr 5 for a position outside the list.
  void insert(TalvixFeatMatch* position, const TalvixFeatMatch& match);
  // Appends a record of the five values with ids 0.
  void addMatch(float x0, float y0, float x1, float y1, float score);
  // Frees the storage and empties the list.
  void clear();
  // Ascending score; records with a NaN score go last; equal scores in no set order.
  void sortByScore();

  TalvixFeatMatch* items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
};
