// Robust feature matching: the nearest-descriptor ratio test, one-way and mutual matching on
// hand-made sets, matching a shifted pair of images, and the pair detection in both its forms,
// also from two threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "features/keypoints/RobustFeatures.h"
#include "features/keypoints/RobustMatching.h"
#include "features_test_util.h"
#include "robust_test_images.h"

namespace {

using robusttest::BlobScene;
using robusttest::Window;
using vtest::Code;

using Descriptor = std::vector<float>; // 64 values

Descriptor Axis(float first) {
  Descriptor d(64, 0.0f);
  d[0] = first;
  return d;
}

// A set whose points sit at (x, 2x) with the given descriptors.
std::unique_ptr<TalvixRobustFeatPointSet> MakeSet(const std::vector<Descriptor>& descriptors,
                                                  float x0 = 0.0f) {
  auto set = std::make_unique<TalvixRobustFeatPointSet>(2);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    auto* p = new TalvixRobustFeatPoint(2);
    p->x = x0 + float(i);
    p->y = 2.0f * (x0 + float(i));
    float* data = static_cast<float*>(p->descriptor);
    std::copy(descriptors[i].begin(), descriptors[i].end(), data + 2);
    EXPECT_TRUE(set->addPoint(p));
  }
  return set;
}

TEST(NearestDescriptor, RatioTable) {
  const float ratio2 = 0.8f * 0.8f;
  struct Case {
    std::vector<float> distances; // of the candidates, along one axis from the origin
    int32_t index;
    int32_t result;
  };
  const Case cases[] = {
      {{0.5f, 0.7f}, -1, 0}, // 0.5 >= 0.64 x 0.7
      {{0.4f, 0.7f}, 0, 0},
      {{0.7f, 0.4f}, 1, 0},
      {{2.0f, 3.5f, 1.2f, 9.0f}, 2, 1}, // 1.2 < 0.64 x 2
      {{3.5f}, 0, 3},                   // the second nearest stays 1e8
      {{}, -1, 100000000},
      {{ratio2, 1.0f}, -1, 0}, // the ratio test is strict
      {{std::nextafter(ratio2, 0.0f), 1.0f}, 0, 0},
      {{1.0f, 1.0f}, -1, 1}, // a tie is no match
  };
  const Descriptor origin(64, 0.0f);
  for (const Case& c : cases) {
    std::vector<float> packed;
    for (float d : c.distances) {
      const Descriptor v = Axis(d);
      packed.insert(packed.end(), v.begin(), v.end());
    }
    int32_t index = 7;
    EXPECT_EQ(
        nearestDescriptor(origin.data(), packed.data(), int32_t(c.distances.size()), 0.8f, &index),
        c.result);
    EXPECT_EQ(index, c.index) << c.distances.size();
  }

  // Spread over every component, the distance sums four interleaved partial sums.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  Descriptor a(64);
  for (float& v : a) v = u(rng);
  std::vector<float> packed(64 * 50);
  for (float& v : packed) v = u(rng);
  int32_t index = -1;
  const int32_t result = nearestDescriptor(a.data(), packed.data(), 50, 1.0f, &index);
  float best = 1e8f;
  int32_t want = -1;
  for (int32_t i = 0; i < 50; ++i) {
    float s[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < 64; ++k)
      s[k % 4] += (a[k] - packed[64 * i + k]) * (a[k] - packed[64 * i + k]);
    const float d = std::sqrt((s[2] + s[3]) + (s[0] + s[1]));
    if (best > d) best = d, want = i;
  }
  EXPECT_EQ(index, want);
  EXPECT_EQ(result, int32_t(best));
}

TEST(RobustMatching, OneWayRecordsAndEmptySets) {
  // Points 0 and 2 of set 1 find clear nearest points in set 2; point 1 is ambiguous.
  auto set1 = MakeSet({Axis(0.0f), Axis(5.0f), Axis(10.0f)});
  auto set2 = MakeSet({Axis(0.3f), Axis(4.0f), Axis(6.0f), Axis(12.5f)}, 100.0f);
  TalvixFeatMatchList list;
  list.addMatch(1, 2, 3, 4, 5); // records already there stay
  ASSERT_TRUE(matchRobustFeatures(*set1, *set2, false, list));
  ASSERT_EQ(list.count, 3);
  const TalvixFeatMatch& m0 = list.items[1];
  EXPECT_EQ(m0.x0, 0.0f);
  EXPECT_EQ(m0.x1, 100.0f);
  EXPECT_EQ(m0.y1, 200.0f);
  EXPECT_EQ(m0.score, 0.0f);
  EXPECT_EQ(m0.id0, 0);
  EXPECT_EQ(m0.id1, 0);
  const TalvixFeatMatch& m2 = list.items[2];
  EXPECT_EQ(m2.id0, 2);
  EXPECT_EQ(m2.id1, 3);
  EXPECT_EQ(m2.x0, 2.0f);
  EXPECT_EQ(m2.x1, 103.0f);
  EXPECT_EQ(m2.score, 2.0f); // 2.5 truncated

  // One point in set 2 matches everything; an empty set 2 matches nothing, successfully.
  auto single = MakeSet({Axis(42.0f)});
  TalvixFeatMatchList all;
  ASSERT_TRUE(matchRobustFeatures(*set1, *single, false, all));
  EXPECT_EQ(all.count, 3);
  TalvixRobustFeatPointSet empty(2);
  TalvixFeatMatchList none;
  EXPECT_TRUE(matchRobustFeatures(*set1, empty, true, none));
  EXPECT_TRUE(matchRobustFeatures(empty, *set1, false, none));
  EXPECT_EQ(none.count, 0);

  // A point without a 64-value descriptor makes the matching fail.
  auto odd = MakeSet({Axis(1.0f)});
  ASSERT_TRUE(odd->addPoint(new TalvixRobustFeatPoint(1)));
  EXPECT_FALSE(matchRobustFeatures(*set1, *odd, false, none));
  EXPECT_EQ(none.count, 0);
}

TEST(RobustMatching, MutualKeepsOnlyPairsChosenBothWays) {
  // Both points of set 1 find b0 alone in set 2; b0 picks a1 back, so only (a1, b0) is mutual.
  auto set1 = MakeSet({Axis(2.0f), Axis(9.0f)});
  auto set2 = MakeSet({Axis(10.0f)}, 50.0f);
  TalvixFeatMatchList oneWay, mutual;
  ASSERT_TRUE(matchRobustFeatures(*set1, *set2, false, oneWay));
  EXPECT_EQ(oneWay.count, 2);
  ASSERT_TRUE(matchRobustFeatures(*set1, *set2, true, mutual));
  ASSERT_EQ(mutual.count, 1);
  EXPECT_EQ(mutual.items[0].x0, 1.0f);
  EXPECT_EQ(mutual.items[0].x1, 50.0f);
  EXPECT_EQ(mutual.items[0].score, 1.0f);

  // Many points, paired by construction: the mutual list keeps set 1's order and does not
  // depend on the thread count.
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-1, 1), noise(-0.02f, 0.02f);
  std::vector<Descriptor> d1, d2;
  for (int i = 0; i < 400; ++i) {
    Descriptor d(64);
    for (float& v : d) v = u(rng);
    d1.push_back(d);
    for (float& v : d) v += noise(rng);
    d2.insert(d2.begin(), d); // reversed order in set 2
  }
  auto big1 = MakeSet(d1), big2 = MakeSet(d2);
  TalvixFeatMatchList one, eight;
  vtest::WithProcessors(1, [&] { ASSERT_TRUE(matchRobustFeatures(*big1, *big2, true, one)); });
  vtest::WithProcessors(8, [&] { ASSERT_TRUE(matchRobustFeatures(*big1, *big2, true, eight)); });
  ASSERT_EQ(one.count, 400);
  ASSERT_EQ(eight.count, 400);
  for (int32_t i = 0; i < 400; ++i) {
    EXPECT_EQ(one.items[i].x0, float(i));
    EXPECT_EQ(one.items[i].x1, float(399 - i));
    EXPECT_EQ(std::memcmp(&one.items[i], &eight.items[i], sizeof(TalvixFeatMatch)), 0);
  }
}

// A scene seen twice, the second view moved by (7, 5).
struct ShiftedPair {
  std::unique_ptr<PLImage> a, b;
  ShiftedPair(uint32_t seed, int32_t type) {
    const auto scene = BlobScene(247, 185, seed, 150);
    a = Window(scene, 7, 5, 240, 180, 4, type);
    b = Window(scene, 0, 0, 240, 180, 4, type);
  }
};

std::vector<float> Positions(const TalvixRobustFeatPointSet& set) {
  std::vector<float> out;
  for (int32_t i = 0; i < set.pointCount(); ++i) {
    out.push_back(set.pointAt(i)->x);
    out.push_back(set.pointAt(i)->y);
  }
  return out;
}

TEST(RobustMatching, ShiftedPairMatchesAlongTheShift) {
  ShiftedPair pair(31, kPLPixel8);
  TalvixRobustFeatPointSet set1(2), set2(2);
  TalvixFeatMatchList list;
  ASSERT_TRUE(detectAndMatchRobustFeatures(pair.a.get(), pair.b.get(), 5.0f, 800, true, false,
                                           &set1, &set2, &list));
  ASSERT_GT(list.count, 40);
  int32_t along = 0;
  for (int32_t i = 0; i < list.count; ++i)
    along += std::hypot(list.items[i].x1 - list.items[i].x0 - 7.0f,
                        list.items[i].y1 - list.items[i].y0 - 5.0f) < 1.0f;
  EXPECT_GE(along, int32_t(0.95 * list.count));
}

TEST(RobustPairDetection, BothFormsAgreeAndReportFailures) {
  ShiftedPair pair(12, kPLPixelFloat);
  TalvixRobustFeatPointSet alone1(2), alone2(2);
  ASSERT_TRUE(detectRobustFeatures(pair.a.get(), &alone1, 5.0f, 800, false, false));
  ASSERT_TRUE(detectRobustFeatures(pair.b.get(), &alone2, 5.0f, 800, false, false));
  for (int32_t processors : {2, 8}) {
    vtest::WithProcessors(processors, [&] {
      TalvixRobustFeatPointSet set1(2), set2(2);
      ASSERT_TRUE(
          detectRobustFeaturePair(pair.a.get(), &set1, pair.b.get(), &set2, 5.0f, 800, false));
      EXPECT_EQ(Positions(set1), Positions(alone1)) << processors;
      EXPECT_EQ(Positions(set2), Positions(alone2)) << processors;
      EXPECT_EQ(ProcessorCount(), processors);

      // A first image that cannot be detected: its error reaches the caller; one after the
      // other the second is not run, side by side it is.
      auto half = vtest::NewImage(64, 64, 4, kPLPixelHalf);
      TalvixRobustFeatPointSet first(2), second(2);
      EXPECT_EQ(Code([&] {
                  detectRobustFeaturePair(half.get(), &first, pair.b.get(), &second, 5.0f, 800,
                                          false);
                }),
                kPLErrInvalid);
      EXPECT_EQ(second.pointCount(), processors >= 4 ? alone2.pointCount() : 0);
    });
  }
  TalvixRobustFeatPointSet set(2);
  EXPECT_EQ(
      Code([&] { detectRobustFeaturePair(pair.a.get(), &set, pair.b.get(), &set, 5, 800, false); }),
      kPLErrInvalid);
  EXPECT_EQ(
      Code([&] { detectRobustFeaturePair(pair.a.get(), &set, nullptr, &set, 5, 800, false); }),
      kPLErrInvalid);
}

TEST(RobustPairDetection, TwoPairsFromTwoThreadsBothComplete) {
  ShiftedPair p(5, kPLPixel8), q(6, kPLPixel8);
  TalvixRobustFeatPointSet want[4] = {TalvixRobustFeatPointSet(2), TalvixRobustFeatPointSet(2),
                                      TalvixRobustFeatPointSet(2), TalvixRobustFeatPointSet(2)};
  PLImage* images[4] = {p.a.get(), p.b.get(), q.a.get(), q.b.get()};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(detectRobustFeatures(images[i], &want[i], 5.0f, 800, false, false));
  vtest::WithProcessors(8, [&] {
    TalvixRobustFeatPointSet got[4] = {TalvixRobustFeatPointSet(2), TalvixRobustFeatPointSet(2),
                                       TalvixRobustFeatPointSet(2), TalvixRobustFeatPointSet(2)};
    bool ok[2] = {false, false};
    std::thread t0([&] {
      ok[0] = detectRobustFeaturePair(images[0], &got[0], images[1], &got[1], 5.0f, 800, false);
    });
    std::thread t1([&] {
      ok[1] = detectRobustFeaturePair(images[2], &got[2], images[3], &got[3], 5.0f, 800, false);
    });
    t0.join();
    t1.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Positions(got[i]), Positions(want[i])) << i;
    EXPECT_EQ(ProcessorCount(), 8);
  });
}

} // namespace
