// Difference-of-Gaussians keypoints and their descriptors: octave sizes, the upsampling, a
// Gaussian blob found at its centre and scale, flat images, the working size and flipped rows of
// the feature points, descriptor bytes, the nearest-descriptor ratio test and matching.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "features/DoGDetector.h"
#include "features_test_util.h"

namespace {

// A dark plane with bright Gaussian blobs (centre x, y and sigma), values 0..1.
struct Blob {
  float x, y, sigma;
};
std::vector<float> BlobPlane(int32_t w, int32_t h, std::initializer_list<Blob> blobs) {
  std::vector<float> v(size_t(w) * h, 0.1f);
  for (const Blob& b : blobs)
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const float dx = float(x) - b.x, dy = float(y) - b.y;
        v[size_t(y) * w + x] += 0.8f * std::exp(-(dx * dx + dy * dy) / (2.0f * b.sigma * b.sigma));
      }
  return v;
}

vtest::ImagePtr RGBAOf(const std::vector<float>& v, int32_t w, int32_t h) {
  auto img = vtest::NewImage(w, h, 4, kPLPixelFloat);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const float g = v[size_t(y) * w + x];
      vtest::Set<float>(*img, x, y, {g, g, g, 1.0f});
    }
  return img;
}

TEST(DoGScaleSpace, OctaveSizesAndUpsampling) {
  QV_DoGDetector d;
  std::vector<float> flat(100 * 60, 40.0f);
  d.buildScaleSpace(flat.data(), 100, 60);
  const int32_t sizes[3][2] = {{200, 120}, {100, 60}, {50, 30}};
  for (int32_t o = -1; o <= 1; ++o) {
    EXPECT_EQ(d.octaveWidth(o), sizes[o + 1][0]);
    EXPECT_EQ(d.octaveHeight(o), sizes[o + 1][1]);
  }
  // A flat image stays flat at every level and has no strict extremum.
  for (int32_t s = -1; s <= 4; ++s) EXPECT_NEAR(d.levelData(0, s)[1234], 40.0f, 1e-3f);
  d.detect(0.0066666664f, 10.0f);
  EXPECT_EQ(d.keypoints.count, 0);

  // Two passes double both sides and restore the orientation.
  const float src[6] = {1, 3, 5, 7, 9, 11}; // 3 x 2
  float mid[12], out[24];
  UpsampleRowsTransposed(mid, src, 3, 2);
  UpsampleRowsTransposed(out, mid, 2, 6);
  const float row0[6] = {1, 2, 3, 4, 5, 5}, row1[6] = {4, 5, 6, 7, 8, 8}, row3[6] = {7, 8, 9, 10, 11, 11};
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(out[x], row0[x]);
    EXPECT_EQ(out[6 + x], row1[x]);
    EXPECT_EQ(out[18 + x], row3[x]);
  }
  float sub[2];
  SubsampleByStep(sub, src, 3, 2, 2);
  EXPECT_EQ(sub[0], 1.0f);
  EXPECT_THROW(d.buildScaleSpace(flat.data(), 0, 60), PLErr);
}

TEST(DoGScaleSpace, ABlobIsFoundAtItsCentreAndScale) {
  for (const Blob& b : {Blob{60.3f, 52.6f, 4.0f}, Blob{70.0f, 61.5f, 8.0f}}) {
    std::vector<float> plane = BlobPlane(128, 128, {b});
    for (float& v : plane) v *= 255.0f;
    QV_DoGDetector d;
    d.O = 3;
    d.buildScaleSpace(plane.data(), 128, 128);
    d.detect(0.0066666664f, 10.0f);
    ASSERT_GT(d.keypoints.count, 0);
    const DoGKeypoint* best = nullptr;
    float bestD = 1e9f;
    for (int32_t i = 0; i < d.keypoints.count; ++i) {
      const DoGKeypoint& k = *d.keypoints.items[i];
      const float dist = std::hypot(k.x - b.x, k.y - b.y);
      if (dist < bestD) bestD = dist, best = &k;
    }
    EXPECT_LT(bestD, 0.3f) << b.sigma;
    EXPECT_NEAR(best->sigma, b.sigma, 0.2f * b.sigma);
  }
}

// A reduced detection reports positions of the full image, y counting up from the last row. The
// positions are scaled back by 1 / d without the half-pixel shift between the grids, so at d =
// 1/4 they lie up to 1.5 pixels before the true centre along each axis.
TEST(DoGFeatures, WorkingSizeAndFlippedRows) {
  const int32_t W = 400, H = 300;
  auto img = RGBAOf(BlobPlane(W, H, {{150.0f, 100.0f, 12.0f}, {300.0f, 220.0f, 16.0f}}), W, H);
  TalvixRobustFeatPointSet set(1);
  ASSERT_TRUE(DetectDoGFeatures(img.get(), &set, 100)); // works at 100 x 75
  ASSERT_GT(set.pointCount(), 0);
  for (Blob b : {Blob{150.0f, 100.0f, 12.0f}, Blob{300.0f, 220.0f, 16.0f}}) {
    float bestD = 1e9f;
    for (int32_t i = 0; i < set.pointCount(); ++i) {
      const TalvixRobustFeatPoint& p = *set.pointAt(i);
      bestD = std::min(bestD, std::hypot(p.x - b.x, p.y - (float(H - 1) - b.y)));
    }
    EXPECT_LT(bestD, 2.6f) << b.x;
  }
  for (int32_t i = 0; i < set.pointCount(); ++i) EXPECT_EQ(set.pointAt(i)->kind, 1);
  EXPECT_THROW(DetectDoGFeatures(nullptr, &set, 100), PLErr);
  EXPECT_THROW(DetectDoGFeatures(img.get(), nullptr, 100), PLErr);
  EXPECT_THROW(DetectDoGFeatures(img.get(), &set, 0), PLErr);
}

TEST(DoGFeatures, DescriptorBytesSaturate) {
  struct Case {
    float value;
    uint8_t byte;
  } cases[] = {{0.0f, 0}, {0.1f, 51}, {0.49f, 250}, {0.5f, 255}, {0.6f, 255}, {-0.2f, 0}, {NAN, 0}};
  for (const Case& c : cases) EXPECT_EQ(DoGDescriptorByte(c.value), c.byte) << c.value;
  std::vector<float> v = {3.0f, 4.0f};
  NormalizeL2(v.data(), v.data() + 2);
  EXPECT_NEAR(v[0], 0.6f, 1e-6f);
  EXPECT_EQ(MaxOfFloats(std::vector<float>{1, 5, 2}.data(), 3), 5.0f);
}

// Candidates differ from the zero query in element 0 only, so each squared distance is chosen.
TEST(DoGFeatures, NearestDescriptorRatioTable) {
  struct Case {
    std::vector<float> distances;
    float ratio;
    int32_t index, best;
  } cases[] = {
      {{}, 0.6f, -1, 100000000},     {{100}, 0.6f, 0, 100},        {{400, 100}, 0.6f, 1, 100},
      {{100, 200}, 0.6f, -1, 100},   {{100, 100}, 2.0f, 0, 100},   {{100, 100}, 0.6f, -1, 100},
      {{300, 900, 50}, 0.6f, 2, 50},
  };
  for (const Case& c : cases) {
    std::vector<float> candidates(c.distances.size() * 128, 0.0f), query(128, 0.0f);
    for (size_t i = 0; i < c.distances.size(); ++i) candidates[i * 128] = std::sqrt(c.distances[i]);
    int32_t index = 7;
    EXPECT_EQ(FindNearestDescriptor(query.data(), candidates.data(), int32_t(c.distances.size()),
                                    c.ratio, &index),
              c.best);
    EXPECT_EQ(index, c.index) << c.distances.size();
  }
}

TEST(DoGFeatures, AnImageMatchesItsShiftedCopy) {
  const int32_t W = 240, H = 200;
  std::vector<float> a = BlobPlane(W, H, {{60, 50, 5}, {150, 70, 7}, {100, 140, 4}, {190, 150, 9}, {40, 160, 6}});
  std::vector<float> b = BlobPlane(W, H, {{65, 53, 5}, {155, 73, 7}, {105, 143, 4}, {195, 153, 9}, {45, 163, 6}});
  auto ia = RGBAOf(a, W, H), ib = RGBAOf(b, W, H);
  TalvixRobustFeatPointSet sa(1), sb(1);
  ASSERT_TRUE(DetectDoGFeatures(ia.get(), &sa, 800));
  ASSERT_TRUE(DetectDoGFeatures(ib.get(), &sb, 800));
  TalvixFeatMatchList list;
  ASSERT_TRUE(MatchDoGFeatures(sa, sb, list));
  ASSERT_GE(list.count, 3);
  int32_t good = 0;
  for (int32_t i = 0; i < list.count; ++i) {
    const TalvixFeatMatch& m = list.items[i];
    good += std::fabs(m.x1 - m.x0 - 5.0f) < 0.5f && std::fabs(m.y1 - m.y0 + 3.0f) < 0.5f;
    EXPECT_EQ(m.id0, 0);
  }
  EXPECT_GE(good, list.count * 3 / 4);
  // Against an empty set nothing matches.
  TalvixRobustFeatPointSet empty(1);
  TalvixFeatMatchList none;
  ASSERT_TRUE(MatchDoGFeatures(sa, empty, none));
  EXPECT_EQ(none.count, 0);
}

// Gradients and descriptors run on the pool: one thread and eight give the same points.
TEST(DoGFeatures, OneAndEightThreadsAgree) {
  const int32_t W = 240, H = 200;
  auto img = RGBAOf(BlobPlane(W, H, {{60, 50, 5}, {150, 70, 7}, {100, 140, 4}, {190, 150, 9}}), W, H);
  std::vector<uint8_t> bytes[2];
  for (int k = 0; k < 2; ++k)
    vtest::WithProcessors(k == 0 ? 1 : 8, [&] {
      TalvixRobustFeatPointSet set(1);
      ASSERT_TRUE(DetectDoGFeatures(img.get(), &set, 800));
      for (int32_t i = 0; i < set.pointCount(); ++i) {
        const TalvixRobustFeatPoint& p = *set.pointAt(i);
        const uint8_t* x = reinterpret_cast<const uint8_t*>(&p.x);
        bytes[k].insert(bytes[k].end(), x, x + 8);
        const uint8_t* d = static_cast<const uint8_t*>(p.descriptor);
        bytes[k].insert(bytes[k].end(), d, d + 136);
      }
    });
  EXPECT_GT(bytes[0].size(), 0u);
  EXPECT_EQ(bytes[0], bytes[1]);
}

} // namespace
