/*
 * Holds feature points through pointers and match records by value, both in storage that grows in
 * whole blocks. A point set passes its calls on to its array, where adding, clearing and
 * destruction come down to resize, the one place that deletes owned points. Appending to a match
 * list likewise goes through insert. Failures surface in two ways: the point containers return
 * false or leave a pointer null, while the match list raises PLErr.
 */
#include "features/keypoints/FeatureStorage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/core/PLErr.h"

namespace {

// n rounded up to whole blocks, or -1 when that does not fit an int.
int64_t RoundToBlocks(int64_t n, int64_t block) {
  // With a block of 4096, 1 and 4096 both give 4096 and 4097 gives 8192. The sum is taken in 64
  // bits, so an n close to INT32_MAX reaches the range test instead of wrapping.
  const int64_t r = (n + block - 1) / block * block;
  return r > INT32_MAX ? -1 : r;
}

} // namespace

TalvixRobustFeatPoint::TalvixRobustFeatPoint(int32_t k) : kind(k) {
  const uint64_t bytes = k == 1   ? kFeatDescriptorBytesKind1
                         : k == 2 ? kFeatDescriptorBytesKind2
                                  : 0;
  if (bytes == 0) return;
  descriptor = QVMemTryAlloc(bytes);
  if (descriptor) {
    std::memset(descriptor, 0, bytes);
    // The size is set only once the block exists, so a nonzero descriptorSize implies a non-null,
    // zeroed descriptor.
    descriptorSize = bytes;
  }
}

TalvixRobustFeatPoint::~TalvixRobustFeatPoint() { QVMemFree(descriptor); }

TalvixRobustFeatPointArray::~TalvixRobustFeatPointArray() { clear(); }

void TalvixRobustFeatPointArray::clear() { resize(0); }

bool TalvixRobustFeatPointArray::resize(int32_t n) {
  if (n <= 0) {
    if (owns)
      for (int32_t i = 0; i < count; ++i) delete items[i];
    QVMemFree(items);
    items = nullptr;
    count = capacity = 0;
    return true;
  }
  if (n == count) return true;
  const int64_t newCapacity = RoundToBlocks(n, blockSize);
  if (n > count) {
    if (newCapacity < 0) return false;
    if (newCapacity != capacity) {
      auto* grown = static_cast<TalvixRobustFeatPoint**>(
          QVTryRealloc(items, static_cast<uint64_t>(newCapacity) * sizeof(*items),
                       static_cast<uint64_t>(capacity) * sizeof(*items)));
      if (!grown) return false;
      std::fill(grown + capacity, grown + newCapacity, nullptr);
      items = grown;
      capacity = static_cast<int32_t>(newCapacity);
    }
    count = n;
    return true;
  }
  // Shrinking: the points leave first, so that no slot ever lists a deleted point.
  for (int32_t i = n; i < count; ++i) {
    if (owns) delete items[i];
    // Clearing the slot keeps the entries from count up to capacity null, so a later growth within
    // the same capacity can expose them without filling them first.
    items[i] = nullptr;
  }
  count = n;
  if (newCapacity != capacity) {
    auto* shrunk = static_cast<TalvixRobustFeatPoint**>(
        QVTryRealloc(items, static_cast<uint64_t>(newCapacity) * sizeof(*items),
                     static_cast<uint64_t>(capacity) * sizeof(*items)));
    if (shrunk) {
      items = shrunk;
      capacity = static_cast<int32_t>(newCapacity);
    }
  }
  return true;
}

TalvixRobustFeatPointSet::TalvixRobustFeatPointSet() : TalvixRobustFeatPointSet(2) {
  // The delegated constructor makes an owning array, or none if allocation failed, hence the test.
  // Ownership is dropped while the array is still empty.
  if (points) points->owns = false;
}

TalvixRobustFeatPointSet::TalvixRobustFeatPointSet(int32_t k) : kind(k) {
  try {
    points = new TalvixRobustFeatPointArray(true);
  } catch (PLErr) {
    points = nullptr; // a set without an array holds nothing and adds nothing
  }
}

TalvixRobustFeatPointSet::~TalvixRobustFeatPointSet() { delete points; }

bool TalvixRobustFeatPointSet::addPoint(TalvixRobustFeatPoint* point) {
  // Growing by one usually just raises the count, since storage is reallocated only when the
  // rounded capacity changes. An owning array later deletes what it lists, so the same point must
  // not be added twice.
  if (!points || !points->resize(points->count + 1)) return false;
  points->items[points->count - 1] = point;
  return true;
}

void TalvixRobustFeatPointSet::clearPoints() {
  if (points) points->clear();
}

int32_t TalvixRobustFeatPointSet::pointCount() const { return points ? points->count : 0; }

TalvixRobustFeatPoint* TalvixRobustFeatPointSet::pointAt(int32_t index) const {
  // As unsigned, a negative index becomes at least 2^31, above any count, so one comparison
  // rejects both ends: -1 turns into 4294967295.
  if (!points || static_cast<uint32_t>(index) >= static_cast<uint32_t>(points->count))
    return nullptr;
  return points->items[index];
}

void TalvixFeatMatch::set(int32_t i0, float ax, float ay, int32_t i1, float bx, float by, float s) {
  id0 = i0;
  id1 = i1;
  setPositions(ax, ay, bx, by, s);
}

void TalvixFeatMatch::setPositions(float ax, float ay, float bx, float by, float s) {
  x0 = ax;
  y0 = ay;
  x1 = bx;
  y1 = by;
  score = s;
}

int matchScoreCompare(const TalvixFeatMatch& a, const TalvixFeatMatch& b) {
  if (a.score > b.score) return 1;
  if (a.score < b.score) return -1;
  return 0;
}

TalvixFeatMatchList::~TalvixFeatMatchList() { clear(); }

void TalvixFeatMatchList::insert(TalvixFeatMatch* position, const TalvixFeatMatch& match) {
  if (position < items || position > items + count) PLThrow(kPLErrInvalid);
  // The place is kept as an index because growing may move the records and leave position pointing
  // into the old storage.
  const int64_t index = position - items;
  const TalvixFeatMatch record = match; // match may lie in the storage that moves
  if (count + 1 > capacity) {
    const int64_t newCapacity = RoundToBlocks(static_cast<int64_t>(count) + 1, kFeatStorageBlock);
    if (newCapacity < 0) PLThrow(kPLErrMemory);
    auto* grown = static_cast<TalvixFeatMatch*>(
        QVTryRealloc(items, static_cast<uint64_t>(newCapacity) * sizeof(TalvixFeatMatch),
                     static_cast<uint64_t>(capacity) * sizeof(TalvixFeatMatch)));
    if (!grown) PLThrow(kPLErrMemory);
    items = grown;
    capacity = static_cast<int32_t>(newCapacity);
  }
  // The ranges overlap, which memmove allows. With count 5 and index 2, records 2 to 4 move to 3
  // to 5 and slot 2 is free; an append moves nothing.
  if (index < count)
    std::memmove(items + index + 1, items + index,
                 static_cast<size_t>(count - index) * sizeof(TalvixFeatMatch));
  items[index] = record;
  ++count;
}

void TalvixFeatMatchList::addMatch(float x0, float y0, float x1, float y1, float score) {
  TalvixFeatMatch record;
  record.setPositions(x0, y0, x1, y1, score);
  insert(items + count, record);
}

void TalvixFeatMatchList::clear() {
  if (capacity != 0) QVMemFree(items);
  items = nullptr;
  capacity = 0;
  count = 0;
}

void TalvixFeatMatchList::sortByScore() {
  if (count < 2) return;
  // The order of matchScoreCompare, with NaN placed last so that the sort sees a strict weak
  // order whatever the scores hold.
  std::sort(items, items + count, [](const TalvixFeatMatch& a, const TalvixFeatMatch& b) {
    // This test has to come first: two NaN scores then compare false both ways and count as equal,
    // whereas testing b first would place each before the other.
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return matchScoreCompare(a, b) < 0;
  });
}
