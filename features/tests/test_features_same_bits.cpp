// Feature results pinned to the bit at one, three and eight workers: difference-of-Gaussians
// points with their descriptors, their matches, and KLT tracking with both tracker kinds. The
// descriptor matching is also checked against the plain nearest-descriptor search on many
// random descriptors. A changed hash is a changed result.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "features/keypoints/DoGDetector.h"
#include "features/tracking/KLTTracker.h"
#include "testsupport/guards.h"
#include "testsupport/same_bits.h"

namespace {

constexpr uint64_t kDescriptorBytes = 8 + 128; // two floats in front of the 128 values

void HashPoints(vtest::Fnv64& h, const TalvixRobustFeatPointSet& set) {
  h.Value(set.pointCount());
  for (int32_t i = 0; i < set.pointCount(); ++i) {
    const TalvixRobustFeatPoint& p = *set.pointAt(i);
    h.Value(p.x);
    h.Value(p.y);
    h.Add(p.descriptor, kDescriptorBytes);
  }
}

void HashMatches(vtest::Fnv64& h, const TalvixFeatMatchList& list) {
  h.Value(list.count);
  for (int32_t i = 0; i < list.count; ++i) {
    const TalvixFeatMatch& m = list.items[i];
    for (float v : {m.x0, m.y0, m.x1, m.y1, m.score}) h.Value(v);
    h.Value(m.id0);
    h.Value(m.id1);
  }
}

TEST(DoGSameBits, PointsDescriptorsAndMatches) {
  auto a = vtest::TexturedPicture(420, 300, kPLPixel8, 71u);
  auto b = vtest::TexturedPicture(420, 300, kPLPixel8, 72u, 4.5, -2.5);
  for (int32_t threads : vtest::kSameBitsThreads) {
    vtest::Processors guard(threads);
    TalvixRobustFeatPointSet sa(1), sb(1);
    ASSERT_TRUE(DetectDoGFeatures(a.get(), &sa, 800));
    ASSERT_TRUE(DetectDoGFeatures(b.get(), &sb, 800));
    EXPECT_GT(sa.pointCount(), 50);
    TalvixFeatMatchList list;
    ASSERT_TRUE(MatchDoGFeatures(sa, sb, list));
    vtest::Fnv64 points, matches;
    HashPoints(points, sa);
    HashPoints(points, sb);
    HashMatches(matches, list);
    EXPECT_EQ(vtest::Hex(points.h), vtest::Hex(0xaf96a1395bba32d2ull)) << "threads " << threads;
    EXPECT_EQ(vtest::Hex(matches.h), vtest::Hex(0x227beae4385128e2ull)) << "threads " << threads;
  }
}

// Random descriptors, a share of them near copies of the other set's (so that the ratio test
// passes for some and not for others), and exact duplicates (ties keep the first candidate).
void RandomSet(TalvixRobustFeatPointSet& set, int32_t n, uint32_t seed,
               const TalvixRobustFeatPointSet* near) {
  vtest::Rand15 r(seed);
  for (int32_t i = 0; i < n; ++i) {
    auto* p = new TalvixRobustFeatPoint(1);
    p->x = static_cast<float>(i);
    p->y = static_cast<float>(r.Next());
    auto* bytes = static_cast<uint8_t*>(p->descriptor);
    std::memset(bytes, 0, 8);
    const bool copy = near && near->pointCount() > 0 && r.Next() % 3 != 0;
    const uint8_t* from =
        copy ? static_cast<const uint8_t*>(near->pointAt(r.Next() % near->pointCount())->descriptor)
             : nullptr;
    for (int32_t k = 0; k < 128; ++k) {
      if (from) {
        const int32_t v = from[8 + k] + (r.Next() % 9) - 4;
        bytes[8 + k] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      } else {
        bytes[8 + k] = static_cast<uint8_t>(r.Next() % 7 == 0 ? 255 : r.Next() & 0xff);
      }
    }
    if (near && i % 17 == 0 && i > 0)
      std::memcpy(bytes, set.pointAt(i - 1)->descriptor, kDescriptorBytes);
    set.addPoint(p);
  }
}

TEST(DoGSameBits, MatchingEqualsThePlainNearestSearch) {
  TalvixRobustFeatPointSet sb(1), sa(1);
  RandomSet(sb, 611, 81u, nullptr);
  // Duplicates in the candidates: the first of equal distances wins.
  for (int32_t i = 5; i < 600; i += 37)
    std::memcpy(sb.pointAt(i + 1)->descriptor, sb.pointAt(i)->descriptor, kDescriptorBytes);
  RandomSet(sa, 733, 82u, &sb);
  std::vector<float> fa(size_t(733) * 128), fb(size_t(611) * 128);
  for (int32_t i = 0; i < 733; ++i)
    for (int32_t k = 0; k < 128; ++k)
      fa[size_t(i) * 128 + k] = static_cast<const uint8_t*>(sa.pointAt(i)->descriptor)[8 + k];
  for (int32_t i = 0; i < 611; ++i)
    for (int32_t k = 0; k < 128; ++k)
      fb[size_t(i) * 128 + k] = static_cast<const uint8_t*>(sb.pointAt(i)->descriptor)[8 + k];
  std::vector<TalvixFeatMatch> expected;
  for (int32_t i = 0; i < 733; ++i) {
    int32_t j = -1;
    const int32_t d = FindNearestDescriptor(fa.data() + size_t(i) * 128, fb.data(), 611, 0.6f, &j);
    if (j < 0) continue;
    TalvixFeatMatch m;
    m.setPositions(sa.pointAt(i)->x, sa.pointAt(i)->y, sb.pointAt(j)->x, sb.pointAt(j)->y,
                   float(d));
    expected.push_back(m);
  }
  ASSERT_GT(expected.size(), 100u);
  ASSERT_LT(expected.size(), 700u);
  // Both searches (AVX2 where the processor has it, and the baseline) on every thread count.
  for (const bool wide : {true, false})
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors guard(threads);
      const PLScopedKernelLevel search(PLKernelFamily::DoGMatch, vtest::BaselineIf(!wide));
      TalvixFeatMatchList list;
      const bool matched = MatchDoGFeatures(sa, sb, list);
      ASSERT_TRUE(matched);
      ASSERT_EQ(list.count, int32_t(expected.size())) << "threads " << threads;
      for (int32_t i = 0; i < list.count; ++i) {
        EXPECT_EQ(std::memcmp(&list.items[i], &expected[size_t(i)], sizeof(TalvixFeatMatch)), 0)
            << "match " << i << " threads " << threads << " wide " << wide;
      }
    }
}

struct TrackerDeleter {
  void operator()(TalvixFeatureTracker* t) const { destroyTracker(t); }
};

TEST(KLTSameBits, SelectedAndTrackedFeatures) {
  // Without noise: the global estimation needs the same picture in each frame.
  auto a = vtest::TexturedPicture(480, 320, kPLPixelFloat, 91u, 0.0, 0.0, 4, 0.0);
  auto b = vtest::TexturedPicture(480, 320, kPLPixelFloat, 91u, 2.3, -1.4, 4, 0.0);
  auto c = vtest::TexturedPicture(480, 320, kPLPixelFloat, 91u, 3.9, -0.6, 4, 0.0);
  const std::pair<int32_t, uint64_t> cases[] = {{kKLTTrackerId, 0x706315784d704b08ull},
                                                {kKLTGlobalTrackerId, 0xa3bcc7ea7b85ecc3ull}};
  for (const auto& [id, hash] : cases)
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors guard(threads);
      std::unique_ptr<TalvixFeatureTracker, TrackerDeleter> t(createTracker(id));
      ASSERT_TRUE(t);
      ASSERT_EQ(t->allocate(3, 80), 0);
      t->setParam(1, 0.05f);
      vtest::Fnv64 h;
      auto record = [&] {
        for (int32_t k = 0; k < t->featureList()->count; ++k)
          h.Value(*t->featureList()->features[k]);
      };
      ASSERT_EQ(t->selectFeatures(a.get()), 0);
      record();
      ASSERT_EQ(t->trackFeatures(a.get(), b.get(), 3), 0);
      record();
      // The plain tracker goes on to the next frame of the clip from where the first step left
      // its features.
      if (id == kKLTTrackerId) {
        ASSERT_EQ(t->trackFeatures(b.get(), c.get(), 3), 0);
        record();
      }
      Transform3x3 m;
      h.Value(t->globalTransform(m));
      for (int i = 0; i < 3; ++i) h.Value(m.at(2, i));
      EXPECT_EQ(vtest::Hex(h.h), vtest::Hex(hash)) << "tracker " << id << " threads " << threads;
    }
}

} // namespace
