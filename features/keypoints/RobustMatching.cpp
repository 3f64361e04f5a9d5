/*
 * Pairs the points of two sets by comparing their descriptors exhaustively, after detecting the
 * sets from images where asked. The detection runs in sequence or through RunDetectJob on two
 * worker slots, and matching starts only once both sets are filled. A matching pass packs both
 * sets, splits the rows of the first among threads that write separate lists, then joins the lists
 * in thread order; mutual matching runs the pass in both directions and intersects the results.
 * Failures inside a worker come back as stored codes or flags, which the calling thread acts on.
 */
#include "features/keypoints/RobustMatching.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "features/keypoints/RobustFeatures.h"
#include "features/numerics/FloatSpans.h"
#include "image/core/ThreadPool.h"

namespace {

constexpr int32_t kDescriptorLength = 64;
constexpr uint64_t kDescriptorFloats = 2 + kDescriptorLength; // size and angle first
// nearestDescriptor squares this, so the nearest distance must be below 0.64 of the second
// nearest: with a second of 10, a nearest of 6 passes and 7 does not.
constexpr float kMatchRatio = 0.8f;

// Posting two detections to slots 0 and 1 and waiting for them must not interleave with another
// pair: a slot holds one job, and a second post would replace the first before it ran.
std::mutex gPairMutex;

// Exceptions end here and are left in the record, for the calling thread to throw again after its
// waits. The budget object lives for the whole detection.
void RunDetectJob(void* data) {
  RobustDetectJob& job = *static_cast<RobustDetectJob*>(data);
  const ScopedThreadProcessorBudget budget(job.processorBudget);
  try {
    job.result = detectRobustFeatures(job.image, job.set, job.spacing, job.maxSide,
                                      job.maskFromAlpha, false);
  } catch (PLErr e) {
    job.result = false;
    // An error of 0 means none, so a thrown 0 is replaced; the caller would otherwise see only a
    // false result.
    job.error = e != 0 ? e : kPLErrInvalid;
  } catch (...) {
    job.result = false;
    job.error = kPLErrMemory;
  }
}

// The match lists of the threads of one matching pass, built in one block.
class ThreadLists {
public:
  explicit ThreadLists(int32_t n)
      : block_(QVMemCheckedSize(static_cast<uint64_t>(n), sizeof(TalvixFeatMatchList))), n_(n) {
    for (int32_t t = 0; t < n; ++t) new (&lists()[t]) TalvixFeatMatchList();
  }
  ~ThreadLists() {
    // This body runs before block_ is destroyed, so the lists still lie in live memory.
    for (int32_t t = 0; t < n_; ++t) lists()[t].~TalvixFeatMatchList();
  }
  TalvixFeatMatchList* lists() const { return block_.as<TalvixFeatMatchList>(); }

private:
  QVMemBlock block_;
  int32_t n_;
};

// Shared by the threads of one pass. Row i of a packed array belongs to point i of its set, so an
// index found in packed2 also addresses set2. Thread t writes only lists[t] and done[t], which
// makes a lock unnecessary.
struct OneWayJob {
  const TalvixRobustFeatPointSet* set1;
  const TalvixRobustFeatPointSet* set2;
  const float* packed1;
  const float* packed2;
  int32_t count2;
  TalvixFeatMatchList* lists;
  uint8_t* done;
};

void MatchRows(int32_t t, bool, int32_t first, int32_t last, const OneWayJob* job) {
  TalvixFeatMatchList& list = job->lists[t];
  for (int32_t a = first; a <= last; ++a) {
    int32_t j = -1;
    const int32_t d = nearestDescriptor(job->packed1 + static_cast<int64_t>(a) * kDescriptorLength,
                                        job->packed2, job->count2, kMatchRatio, &j);
    if (j == -1) continue;
    const TalvixRobustFeatPoint& p = *job->set1->pointAt(a);
    const TalvixRobustFeatPoint& q = *job->set2->pointAt(j);
    TalvixFeatMatch record;
    record.set(a, p.x, p.y, j, q.x, q.y, static_cast<float>(d));
    try {
      list.insert(list.items + list.count, record);
    } catch (PLErr) {
      // A partial list would look like a complete one, so it is dropped and the flag reports the
      // failure.
      list.clear();
      job->done[t] = 0;
      return;
    }
  }
  job->done[t] = 1;
}

// Appends every record of from to list; false, with list emptied, when it cannot grow.
bool AppendAll(TalvixFeatMatchList& list, const TalvixFeatMatch* records, int32_t count) {
  try {
    for (int32_t i = 0; i < count; ++i) list.insert(list.items + list.count, records[i]);
  } catch (PLErr) {
    // This also removes the records that list held before the call.
    list.clear();
    return false;
  }
  return true;
}

} // namespace

PackedDescriptors packDescriptors(const TalvixRobustFeatPointSet& set) {
  PackedDescriptors packed;
  const int32_t count = set.pointCount();
  for (int32_t i = 0; i < count; ++i) {
    const TalvixRobustFeatPoint* p = set.pointAt(i);
    // The whole set is checked before allocating, so the copy loop below can dereference without
    // tests. One missing or short descriptor leaves values null for the entire set.
    if (!p || !p->descriptor || p->descriptorSize < kDescriptorFloats * sizeof(float))
      return packed;
  }
  // 64 floats take 256 bytes, and rounding up to 16 uses at most 15 of the 23 spare ones. The
  // spare bytes also keep the request above zero for an empty set, so null values mean failure and
  // never mere emptiness.
  packed.block_ = QVMemTryAlloc(256 * static_cast<uint64_t>(count) + 23);
  if (!packed.block_) return packed;
  // A block at 0x1008 gives 0x1017, then 0x1010. block_ keeps the original address, the one that
  // must be freed.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(packed.block_) + 15) & ~uintptr_t(15);
  packed.values = reinterpret_cast<float*>(at);
  packed.count = count;
  for (int32_t i = 0; i < count; ++i)
    std::memcpy(packed.values + static_cast<int64_t>(i) * kDescriptorLength,
                static_cast<const float*>(set.pointAt(i)->descriptor) + 2,
                kDescriptorLength * sizeof(float));
  return packed;
}

int32_t nearestDescriptor(const float* descriptor, const float* packed, int32_t count, float ratio,
                          int32_t* index) {
  using float_spans::V4;
  *index = -1;
  // With a single candidate, second stays at 1e8 and the ratio test passes easily; with none, best
  // is 1e8 too and the test fails.
  float best = 1e8f, second = 1e8f;
  V4 a[kDescriptorLength / 4];
  std::memcpy(a, descriptor, sizeof(a));
  for (int32_t i = 0; i < count; ++i) {
    const float* b = packed + static_cast<int64_t>(i) * kDescriptorLength;
    // Lane c sums the components 4m + c, m ascending.
    V4 sum = {};
    for (int32_t m = 0; m < kDescriptorLength / 4; ++m) {
      V4 bm;
      std::memcpy(&bm, b + 4 * m, sizeof(bm));
      const V4 d = a[m] - bm;
      sum = sum + d * d;
    }
    const float d = std::sqrt((sum[2] + sum[3]) + (sum[0] + sum[1]));
    // Distances 9, 4, 6 leave best 4 and second 6; at ratio 0.8 the limit is 3.84, so the point
    // gets no match. A tie with best lands in second and is rejected likewise. A NaN distance
    // fails both comparisons and is skipped.
    if (best > d) {
      second = best;
      best = d;
      *index = i;
    } else if (second > d) {
      second = d;
    }
  }
  if (!(ratio * ratio * second > best)) *index = -1;
  return static_cast<int32_t>(best);
}

bool matchRobustFeaturesOneWay(const TalvixRobustFeatPointSet& set1,
                               const TalvixRobustFeatPointSet& set2, TalvixFeatMatchList& list) {
  const PackedDescriptors packed1 = packDescriptors(set1);
  const PackedDescriptors packed2 = packDescriptors(set2);
  if (!packed1.values || !packed2.values) return false;
  const int32_t m = packed1.count;
  // An empty first set succeeds without starting threads; an empty second set goes through the
  // pass and yields no records.
  if (m == 0) return true;
  const int32_t threads = ThreadCountForRows(m);
  try {
    ThreadLists lists(threads);
    QVMemBlock doneBlock(static_cast<uint64_t>(threads));
    uint8_t* done = doneBlock.as<uint8_t>();
    std::memset(done, 0, static_cast<size_t>(threads));
    const OneWayJob job{.set1 = &set1,
                        .set2 = &set2,
                        .packed1 = packed1.values,
                        .packed2 = packed2.values,
                        .count2 = packed2.count,
                        .lists = lists.lists(),
                        .done = done};
    ParallelForRows(threads, m, &MatchRows, &job);
    // All flags are checked before anything is appended, so a failed thread leaves list as it was.
    for (int32_t t = 0; t < threads; ++t)
      if (!done[t]) return false;
    for (int32_t t = 0; t < threads; ++t)
      if (!AppendAll(list, lists.lists()[t].items, lists.lists()[t].count)) return false;
  } catch (PLErr) {
    return false;
  }
  return true;
}

bool matchRobustFeatures(const TalvixRobustFeatPointSet& set1, const TalvixRobustFeatPointSet& set2,
                         bool mutual, TalvixFeatMatchList& list) {
  if (!mutual) return matchRobustFeaturesOneWay(set1, set2, list);
  TalvixFeatMatchList forward, backward;
  // A failed pass leaves its local list empty, so nothing is appended below and the failure shows
  // in the final return.
  const bool forwardOk = matchRobustFeaturesOneWay(set1, set2, forward);
  const bool backwardOk = matchRobustFeaturesOneWay(set2, set1, backward);
  // Each point of set 2 starts at most one backward record: its partner by index.
  const int32_t n = set2.pointCount();
  int32_t* partner =
      static_cast<int32_t*>(QVMemTryAlloc(static_cast<uint64_t>(std::max(n, 1)) * sizeof(int32_t)));
  if (!partner) return false;
  std::fill(partner, partner + std::max(n, 1), -1);
  for (int32_t i = 0; i < backward.count; ++i) {
    const TalvixFeatMatch& t = backward.items[i];
    // In a backward record id0 indexes set 2 and id1 set 1. A forward pair 3 to 7 survives only if
    // partner[7] is 3; the initial -1 equals no point index.
    if (t.id0 >= 0 && t.id0 < n) partner[t.id0] = t.id1;
  }
  bool appended = true;
  try {
    for (int32_t i = 0; i < forward.count; ++i) {
      const TalvixFeatMatch& r = forward.items[i];
      if (r.id1 >= 0 && r.id1 < n && partner[r.id1] == r.id0)
        list.insert(list.items + list.count, r);
    }
  } catch (PLErr) {
    list.clear();
    appended = false;
  }
  QVMemFree(partner);
  return appended && forwardOk && backwardOk;
}

bool detectRobustFeaturePair(PLImage* image1, TalvixRobustFeatPointSet* set1, PLImage* image2,
                             TalvixRobustFeatPointSet* set2, float spacing, int32_t maxSide,
                             bool maskFromAlpha) {
  if (!image1 || !image2 || !set1 || !set2 || set1 == set2) PLThrow(kPLErrInvalid);
  const int32_t processors = ProcessorCount();
  if (processors < 4) {
    return detectRobustFeatures(image1, set1, spacing, maxSide, maskFromAlpha, false) &&
           detectRobustFeatures(image2, set2, spacing, maxSide, maskFromAlpha, false);
  }
  // The halves round down: 7 processors give each job 3.
  RobustDetectJob first{image1, set1, spacing, maxSide, maskFromAlpha, false, processors / 2, 0};
  RobustDetectJob second{image2, set2, spacing, maxSide, maskFromAlpha, false, processors / 2, 0};
  {
    const std::lock_guard<std::mutex> lock(gPairMutex);
    RunOnWorker(0, &RunDetectJob, &first);
    try {
      RunOnWorker(1, &RunDetectJob, &second);
    } catch (...) {
      WaitForWorker(0); // the job reads this frame's records until it ends
      throw;
    }
    WaitForWorker(0);
    WaitForWorker(1);
  }
  // Thrown only after both waits, since the jobs use records on this stack. If both failed, the
  // error of the first image is the one reported.
  if (first.error) PLThrow(first.error);
  if (second.error) PLThrow(second.error);
  return first.result && second.result;
}

bool detectAndMatchRobustFeatures(PLImage* image1, PLImage* image2, float spacing, int32_t maxSide,
                                  bool mutual, bool maskFromAlpha, TalvixRobustFeatPointSet* set1,
                                  TalvixRobustFeatPointSet* set2, TalvixFeatMatchList* list) {
  // Tested before detection starts, so a null list leaves both sets unchanged.
  if (!list) PLThrow(kPLErrInvalid);
  const bool detected =
      detectRobustFeaturePair(image1, set1, image2, set2, spacing, maxSide, maskFromAlpha);
  if (detected) matchRobustFeatures(*set1, *set2, mutual, *list);
  return detected;
}
