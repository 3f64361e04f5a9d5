// Robust feature points, their sets and the match lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "features/keypoints/FeatureStorage.h"
#include "features/tracking/FeatureTracks.h"
#include "features_test_util.h"

namespace {

using vtest::Code;

// A point that counts its deletions, to see who owns it.
struct CountedPoint : TalvixRobustFeatPoint {
  // The counter is borrowed and must outlive the point, since the destructor writes to it.
  explicit CountedPoint(int* deleted) : TalvixRobustFeatPoint(2), deleted(deleted) {}
  ~CountedPoint() override { ++*deleted; }
  int* deleted;
};

// Kind 1 takes 136 bytes, two floats and 128 descriptor bytes. A kind other than 1 or 2 is
// accepted but gets no block.
TEST(TalvixRobustFeatPoint, DescriptorBlockByKind) {
  struct Case {
    int32_t kind;
    uint64_t bytes;
  };
  for (const Case& c : {Case{1, 136}, Case{2, 264}, Case{0, 0}, Case{3, 0}}) {
    TalvixRobustFeatPoint p(c.kind);
    EXPECT_EQ(p.descriptorSize, c.bytes) << c.kind;
    EXPECT_EQ(p.descriptor != nullptr, c.bytes != 0) << c.kind;
    EXPECT_EQ(p.x, 0.0f);
  }
  vtest::RefusingAllocator refuse(64); // the object fits, its block does not
  // The constructor does not report the failed block: the object exists with a null descriptor and
  // size 0, so a caller has to test for that. Deleting it must still work.
  auto* p = new TalvixRobustFeatPoint(2);
  EXPECT_EQ(p->descriptor, nullptr);
  EXPECT_EQ(p->descriptorSize, 0u);
  delete p;
}

TEST(TalvixRobustFeatPointSet, GrowsByBlocksAndAnswersIndices) {
  int deleted = 0;
  auto* set = new TalvixRobustFeatPointSet(2);
  EXPECT_EQ(set->pointCount(), 0);
  EXPECT_EQ(set->pointAt(0), nullptr);
  ASSERT_TRUE(set->addPoint(new CountedPoint(&deleted)));
  EXPECT_EQ(set->points->capacity, 4096);
  // These 4096 points bring the total to 4097, one more than the first block of slots holds, so
  // the last one forces a second block.
  for (int i = 1; i < 4097; ++i) ASSERT_TRUE(set->addPoint(new CountedPoint(&deleted)));
  EXPECT_EQ(set->points->capacity, 8192);
  EXPECT_EQ(set->pointCount(), 4097);
  EXPECT_NE(set->pointAt(4096), nullptr);
  EXPECT_EQ(set->pointAt(4097), nullptr);
  EXPECT_EQ(set->pointAt(-1), nullptr);

  // Shrinking an owning array deletes the points that leave and returns to one block.
  ASSERT_TRUE(set->points->resize(10));
  // 4097 - 10 points have left; going down to 3 deletes 7 more, and going down to 0 the last 3.
  EXPECT_EQ(deleted, 4087);
  ASSERT_TRUE(set->points->resize(3));
  EXPECT_EQ(deleted, 4094);
  EXPECT_EQ(set->points->capacity, 4096);
  EXPECT_EQ(set->pointAt(3), nullptr);
  ASSERT_TRUE(set->points->resize(0));
  EXPECT_EQ(deleted, 4097);
  // An empty array gives its slots back too, yet the set stays usable: the next addPoint starts
  // afresh.
  EXPECT_EQ(set->points->items, nullptr);
  EXPECT_EQ(set->points->capacity, 0);
  set->addPoint(new CountedPoint(&deleted));
  delete set; // the owned point goes with it
  EXPECT_EQ(deleted, 4098);
}

// Ownership follows the constructor used: a set built with a kind deletes its points, a default
// one only lists them.
TEST(TalvixRobustFeatPointSet, OnlyASetWithAKindOwnsItsPoints) {
  int deleted = 0;
  std::vector<CountedPoint*> points;
  for (int i = 0; i < 3; ++i) points.push_back(new CountedPoint(&deleted));
  {
    TalvixRobustFeatPointSet listing;
    // The kind reads 2 here as well, so this field cannot tell whether a set owns its points.
    EXPECT_EQ(listing.kind, 2);
    for (CountedPoint* p : points) ASSERT_TRUE(listing.addPoint(p));
    listing.clearPoints();
    EXPECT_EQ(listing.pointCount(), 0);
    // Added again so that the destructor, and not just clearPoints, runs with points still listed.
    for (CountedPoint* p : points) ASSERT_TRUE(listing.addPoint(p));
  }
  EXPECT_EQ(deleted, 0);
  {
    TalvixRobustFeatPointSet owning(1);
    for (CountedPoint* p : points) ASSERT_TRUE(owning.addPoint(p));
    // From here the pointers in the vector dangle. The set is now empty, so its destructor does
    // not delete them a second time.
    owning.clearPoints();
    EXPECT_EQ(deleted, 3);
  }
  // When the slots cannot grow the point is not taken: the caller still owns it.
  TalvixRobustFeatPointSet set(2);
  // Allocated before the refusing allocator is in place, so that only the growth of the slots can
  // fail.
  auto* kept = new CountedPoint(&deleted);
  {
    vtest::RefusingAllocator refuse;
    EXPECT_FALSE(set.addPoint(kept));
  }
  EXPECT_EQ(set.pointCount(), 0);
  delete kept;
}

std::vector<float> Scores(const TalvixFeatMatchList& list) {
  std::vector<float> s;
  for (int32_t i = 0; i < list.count; ++i) s.push_back(list.items[i].score);
  return s;
}

TEST(TalvixFeatMatchList, AddInsertSortAndClear) {
  TalvixFeatMatchList list;
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.items, nullptr);
  list.addMatch(1, 2, 3, 4, 3);
  ASSERT_EQ(list.count, 1);
  const TalvixFeatMatch& first = list.items[0];
  EXPECT_EQ(first.x0, 1);
  EXPECT_EQ(first.y0, 2);
  EXPECT_EQ(first.x1, 3);
  EXPECT_EQ(first.y1, 4);
  EXPECT_EQ(first.score, 3);
  EXPECT_EQ(first.id0, 0);
  EXPECT_EQ(first.id1, 0);
  EXPECT_EQ(list.capacity, 4096);
  list.addMatch(0, 0, 0, 0, 1);
  list.addMatch(0, 0, 0, 0, 2);

  TalvixFeatMatch front;
  // The ids stand in front of their positions: 7 belongs to the first point and 8 to the second,
  // with the score last.
  front.set(7, 9, 9, 8, 9, 9, 0.5f);
  // The place is a pointer into the list's own storage, and the new record goes in front of it.
  // Growth can move that storage, so such a pointer must be read afresh for each call.
  list.insert(list.items, front);
  EXPECT_EQ(Scores(list), (std::vector<float>{0.5f, 3, 1, 2}));
  EXPECT_EQ(list.items[0].id0, 7);
  EXPECT_EQ(list.items[0].id1, 8);
  front.setPositions(1, 1, 1, 1, 2.5f); // the ids stay
  EXPECT_EQ(front.id1, 8);
  list.insert(list.items + 2, front);
  EXPECT_EQ(Scores(list), (std::vector<float>{0.5f, 3, 2.5f, 1, 2}));
  // With five records the end is items + 5, so this place lies outside the list.
  EXPECT_EQ(Code([&] { list.insert(list.items + 6, front); }), kPLErrInvalid);

  list.addMatch(0, 0, 0, 0, std::numeric_limits<float>::quiet_NaN());
  list.sortByScore();
  const std::vector<float> sorted = Scores(list);
  // The last score is left out because a NaN is unequal even to itself and would fail the
  // comparison of the vectors.
  EXPECT_EQ(std::vector<float>(sorted.begin(), sorted.end() - 1),
            (std::vector<float>{0.5f, 1, 2, 2.5f, 3}));
  EXPECT_TRUE(std::isnan(sorted.back()));
  EXPECT_EQ(matchScoreCompare(list.items[1], list.items[0]), 1);
  EXPECT_EQ(matchScoreCompare(list.items[0], list.items[1]), -1);
  // A 0 does not prove equal scores: 0.5 against the NaN gives it too.
  EXPECT_EQ(matchScoreCompare(list.items[0], list.items[5]), 0);

  // Clearing frees the storage as well as resetting the count, so references into the list, such
  // as first above, end here.
  list.clear();
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.capacity, 0);
  list.addMatch(5, 5, 5, 5, 5);
  EXPECT_EQ(list.count, 1);
}

TEST(TalvixFeatMatchList, GrowthCopiesEvenTheInsertedRecordFromItsOwnStorage) {
  TalvixFeatMatchList list;
  for (int i = 0; i < 4096; ++i)
    list.addMatch(static_cast<float>(i), 0, 0, 0, static_cast<float>(i));
  EXPECT_EQ(list.capacity, 4096);
  // The list is full, so this call both reallocates and shifts the records while its argument
  // refers to one of them. The value 4095 must arrive at the front and also remain at the end.
  list.insert(list.items, list.items[4095]); // the source moves with the growth
  EXPECT_EQ(list.capacity, 8192);
  EXPECT_EQ(list.count, 4097);
  EXPECT_EQ(list.items[0].x0, 4095.0f);
  EXPECT_EQ(list.items[1].x0, 0.0f);
  EXPECT_EQ(list.items[4096].x0, 4095.0f);

  // Growth without memory: PLErr 1 and the list as it was.
  TalvixFeatMatchList full;
  // Exactly one full block, so the next match cannot be added without allocating.
  for (int i = 0; i < 4096; ++i) full.addMatch(0, 0, 0, 0, static_cast<float>(i));
  {
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(Code([&] { full.addMatch(1, 1, 1, 1, 1); }), kPLErrMemory);
  }
  EXPECT_EQ(full.count, 4096);
  EXPECT_EQ(full.items[4095].score, 4095.0f);
}

TEST(FeatureTracks, ListsAndTablesOfRecords) {
  QV_FeatureList* list = createFeatureList(5);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 5);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(list->features[i]->status, 0);
  list->features[4]->x = 3.5f;
  EXPECT_EQ(list->features[4]->x, 3.5f);
  releaseFeatureList(list);

  QV_FeatureTable* table = createFeatureTable(2, 3);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->frameCount, 2);
  EXPECT_EQ(table->featureCount, 3);
  table->cell(2, 1).residual = 0.25f;
  // The feature comes first and the frame second. With three features and two frames, (2, 1) is
  // the last of six cells, at index 5.
  EXPECT_EQ(&table->cell(2, 1), table->records + 5);
  EXPECT_EQ(table->cell(2, 1).residual, 0.25f);
  releaseFeatureTable(table);

  EXPECT_EQ(createFeatureList(-1), nullptr);
  EXPECT_EQ(createFeatureTable(2, -3), nullptr);
  vtest::RefusingAllocator refuse(64); // the table header fits, its grid of 1000 rows does not
  // A failed grid makes the whole call return null, so the caller never sees a table without
  // records.
  EXPECT_EQ(createFeatureTable(2, 1000), nullptr);
  EXPECT_EQ(createFeatureList(1000), nullptr);
  releaseFeatureList(nullptr);
  releaseFeatureTable(nullptr);
}

} // namespace
