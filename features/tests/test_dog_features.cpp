// Difference-of-Gaussians keypoints and their descriptors: octave sizes, the upsampling, a
// Gaussian blob found at its centre and scale, flat images, the working size and flipped rows of
// the feature points, descriptor bytes, the nearest-descriptor ratio test and matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "features/keypoints/DoGDetector.h"
#include "features/numerics/FloatSpans.h"
#include "features_test_util.h"
#include "testsupport/same_bits.h"

namespace {

// The gradient of pixel i of a level of width w written out: magnitude and angle in [0, 2 pi).
constexpr float kTwoPi = 6.2831853071795864769f;
void PlainGradient(const float* L, int64_t i, int32_t w, float* magnitude, float* angle) {
  const float gx = (L[i + 1] - L[i - 1]) / 2.0f, gy = (L[i + w] - L[i - w]) / 2.0f;
  float a = std::fmod(std::atan2(gy, gx) + kTwoPi, kTwoPi);
  if (a < 0.0f) a += kTwoPi;
  *magnitude = std::sqrt(gx * gx + gy * gy);
  *angle = a;
}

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

// The keypoints of a plane of three octaves at the detector's usual thresholds.
void DetectThreeOctaves(QV_DoGDetector& d, const std::vector<float>& plane, int32_t w, int32_t h) {
  d.O = 3;
  d.buildScaleSpace(plane.data(), w, h);
  d.detect(0.0066666664f, 10.0f);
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
  const float row0[6] = {1, 2, 3, 4, 5, 5}, row1[6] = {4, 5, 6, 7, 8, 8},
              row3[6] = {7, 8, 9, 10, 11, 11};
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

// The descriptors as the matcher's floats: point i's 128 bytes after the scale and orientation,
// read as unsigned, at floats 128 i on; none for a set with a point that has no descriptor.
TEST(DoGFeatures, DescriptorsAsFloatsAreEachPointsBytes) {
  TalvixRobustFeatPointSet set(1);
  for (int32_t i = 0; i < 3; ++i) {
    auto* p = new TalvixRobustFeatPoint(1);
    ASSERT_NE(p->descriptor, nullptr);
    ASSERT_GE(p->descriptorSize, 2 * sizeof(float) + 128);
    uint8_t* bytes = static_cast<uint8_t*>(p->descriptor);
    const float scaleAndAngle[2] = {2.5f, -1.0f};
    std::memcpy(bytes, scaleAndAngle, sizeof scaleAndAngle);
    for (int32_t k = 0; k < 128; ++k) bytes[8 + k] = static_cast<uint8_t>(97 * i + 3 * k);
    ASSERT_TRUE(set.addPoint(p));
  }
  float* floats = descriptorsAsFloats(set);
  ASSERT_NE(floats, nullptr);
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t k = 0; k < 128; ++k)
      ASSERT_EQ(floats[128 * i + k], static_cast<float>(static_cast<uint8_t>(97 * i + 3 * k)))
          << i << ", " << k;
  QVMemFree(floats);
  ASSERT_TRUE(set.addPoint(new TalvixRobustFeatPoint(0))); // a kind without a descriptor
  EXPECT_EQ(descriptorsAsFloats(set), nullptr);
}

// Candidates differ from the zero query in element 0 only, so each squared distance is chosen.
TEST(DoGFeatures, NearestDescriptorRatioTable) {
  struct Case {
    std::vector<float> distances;
    float ratio;
    int32_t index, best;
  } cases[] = {
      {{}, 0.6f, -1, 100000000},     {{100}, 0.6f, 0, 100},      {{400, 100}, 0.6f, 1, 100},
      {{100, 200}, 0.6f, -1, 100},   {{100, 100}, 2.0f, 0, 100}, {{100, 100}, 0.6f, -1, 100},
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
  std::vector<float> a =
      BlobPlane(W, H, {{60, 50, 5}, {150, 70, 7}, {100, 140, 4}, {190, 150, 9}, {40, 160, 6}});
  std::vector<float> b =
      BlobPlane(W, H, {{65, 53, 5}, {155, 73, 7}, {105, 143, 4}, {195, 153, 9}, {45, 163, 6}});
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

// The candidate scan against its plain formula, wide and baseline, over row lengths that leave
// tails: equal neighbours (coarse steps), both signs, NaNs and values at the limit.
TEST(DoGFeatures, CandidateScanEqualsThePlainTest) {
  for (const int32_t w : {3, 9, 10, 17, 35}) {
    const int32_t h = 3;
    const int64_t so = int64_t(w) * h;
    std::vector<float> stack(size_t(3 * so));
    for (size_t i = 0; i < stack.size(); ++i) stack[i] = float(int64_t((i * 2654435761u) % 9) - 4);
    for (size_t i = 7; i < stack.size(); i += 23) stack[i] = NAN;
    for (size_t i = 5; i < stack.size(); i += 11) stack[i] = 3.0f;
    const float* row = stack.data() + so + w; // the middle row of the middle level
    for (const float limit : {0.0f, 3.0f, 1.5f, 4.0f, 100.0f}) {
      std::vector<uint8_t> want(size_t(w), 0);
      for (int32_t x = 1; x < w - 1; ++x) {
        const float v = row[x];
        bool above = v >= limit, below = v <= -limit;
        for (int ds = -1; ds <= 1; ++ds)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              if (ds == 0 && dy == 0 && dx == 0) continue;
              const float q = row[x + ds * so + dy * w + dx];
              above = above && v > q;
              below = below && v < q;
            }
        want[size_t(x)] = above || below;
      }
      for (const bool baseline : {false, true}) {
        const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
        // Every flag of the row is written: none keeps what the buffer held.
        std::vector<uint8_t> got(size_t(w), 0x5a);
        markDoGCandidates(row, w, so, limit, got.data());
        got.front() = got.back() = 0;
        EXPECT_EQ(got, want) << w << " limit " << limit << " baseline " << baseline;
      }
    }
  }
}

// The wide candidate scan against the baseline on odd sizes (row tails) and a plane of coarse
// steps, whose equal neighbours the strict comparisons must refuse alike.
TEST(DoGFeatures, WideAndBaselineDetectionsAgree) {
  for (const int32_t W : {157, 64}) {
    const int32_t H = 93;
    std::vector<float> v(size_t(W) * H, 0.0f);
    for (int32_t k = 0; k < 40; ++k) {
      const float cx = float(k * 37 % W), cy = float(k * 53 % H), sg = 1.5f + float(k % 4);
      const float a = k % 3 ? 200.0f : -150.0f;
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
          const float dx = float(x) - cx, dy = float(y) - cy;
          v[size_t(y) * W + x] += a * std::exp(-(dx * dx + dy * dy) / (2.0f * sg * sg));
        }
    }
    if (W == 64)
      for (float& x : v) x = std::floor(x / 8.0f) * 8.0f;
    std::vector<DoGKeypoint> found[2];
    for (const bool baseline : {false, true}) {
      const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
      QV_DoGDetector d;
      d.O = 3;
      d.buildScaleSpace(v.data(), W, H);
      d.detect(0.0066666664f, 10.0f);
      for (int32_t i = 0; i < d.keypoints.count; ++i) found[baseline].push_back(d.keypointAt(i));
    }
    ASSERT_GT(found[0].size(), 10u) << W;
    ASSERT_EQ(found[0].size(), found[1].size()) << W;
    EXPECT_EQ(std::memcmp(found[0].data(), found[1].data(), found[0].size() * sizeof(DoGKeypoint)),
              0)
        << W;
  }
}

// The gradients and the descriptor against their formulas written out: the angle by fmod, every
// sample of the descriptor's square window weighted and spread over the cells it reaches, for
// every keypoint and orientation of an image of blobs, with the wide and the baseline vectors.
TEST(DoGFeatures, GradientsAndDescriptorEqualThePlainSums) {
  for (const bool baseline : {false, true}) {
    SCOPED_TRACE(baseline);
    const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
    const int32_t W = 160, H = 120;
    std::vector<float> v = BlobPlane(W, H, {{40, 35, 4}, {110, 50, 6}, {70, 90, 3}, {130, 95, 5}});
    for (float& x : v) x *= 255.0f;
    QV_DoGDetector d;
    DetectThreeOctaves(d, v, W, H);
    ASSERT_GT(d.keypoints.count, 0);
    int32_t checked = 0;
    for (int32_t n = 0; n < d.keypoints.count; ++n) {
      const DoGKeypoint k = d.keypointAt(n);
      if (n == 0 || k.o != d.keypointAt(n - 1).o) {
        d.computeGradients(k.o);
        const int32_t w = d.octaveWidth(k.o), h = d.octaveHeight(k.o);
        for (int32_t s = d.sMin + 1; s <= d.sMax - 2; ++s) {
          const float* L = d.levelData(k.o, s);
          const float* g = d.work + int64_t(s - d.sMin - 1) * 2 * w * h;
          for (int32_t y = 1; y < h - 1; ++y)
            for (int32_t x = 1; x < w - 1; ++x) {
              const int64_t i = int64_t(y) * w + x;
              float magnitude, angle;
              PlainGradient(L, i, w, &magnitude, &angle);
              ASSERT_EQ(g[2 * i + 1], angle) << x << "," << y;
              ASSERT_EQ(g[2 * i], magnitude);
            }
        }
      }
      float angles[4];
      const int32_t count = d.computeOrientations(k, angles);
      for (int32_t a = 0; a < count; ++a) {
        float got[128], want[128] = {};
        d.normalise = false;
        d.computeDescriptor(got, k, angles[a]);
        d.normalise = true;
        const int32_t w = d.octaveWidth(k.o), h = d.octaveHeight(k.o);
        const int64_t plane = int64_t(w) * h;
        const float* g = d.work + int64_t(k.is - d.sMin - 1) * 2 * plane;
        const float xper = std::ldexp(1.0f, k.o);
        const int32_t xi = int32_t(k.x / xper + 0.5f), yi = int32_t(k.y / xper + 0.5f);
        const float sigmaD = d.magnification * k.sigma / xper, theta = angles[a];
        const int32_t R = int32_t(std::floor(std::sqrt(2.0f) * sigmaD * 5.0f * 0.5f + 0.5f));
        const float c = std::cos(theta), sn = std::sin(theta), cx = k.x / xper, cy = k.y / xper;
        for (int32_t dy = std::max(-R, 1 - yi); dy <= std::min(R, h - 2 - yi); ++dy)
          for (int32_t dx = std::max(-R, 1 - xi); dx <= std::min(R, w - 2 - xi); ++dx) {
            const int64_t i = int64_t(yi + dy) * w + xi + dx;
            const float px = float(xi + dx) - cx, py = float(yi + dy) - cy;
            const float nx = (px * c + py * sn) / sigmaD, ny = (py * c - px * sn) / sigmaD;
            const float weight = std::exp(-(nx * nx + ny * ny) / 8.0f) * g[2 * i];
            float rotated = std::fmod(theta - g[2 * i + 1], kTwoPi);
            if (rotated < 0.0f) rotated += kTwoPi;
            const float nt = rotated * 8.0f / kTwoPi;
            const int32_t bx = int32_t(std::floor(nx - 0.5f)), by = int32_t(std::floor(ny - 0.5f));
            const int32_t bt = int32_t(std::floor(nt));
            const float fx = nx - (float(bx) + 0.5f), fy = ny - (float(by) + 0.5f),
                        ft = nt - float(bt);
            for (int32_t ey = 0; ey <= 1; ++ey)
              for (int32_t ex = 0; ex <= 1; ++ex)
                for (int32_t et = 0; et <= 1; ++et) {
                  if (by + ey < -2 || by + ey > 1 || bx + ex < -2 || bx + ex > 1) continue;
                  const int32_t bin =
                      32 * (by + ey + 2) + 8 * (bx + ex + 2) + (((bt + et) % 8) + 8) % 8;
                  want[bin] += weight * std::fabs(1.0f - float(ex) - fx) *
                               std::fabs(1.0f - float(ey) - fy) * std::fabs(1.0f - float(et) - ft);
                }
          }
        for (int32_t b = 0; b < 128; ++b) ASSERT_EQ(got[b], want[b]) << n << " bin " << b;
        ++checked;
      }
    }
    EXPECT_GT(checked, 3);
  }
}

// Float bits alike, or both NaN.
bool SameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

// The gradient rows against their formula written out, wide and baseline, on rows of odd
// lengths (vector tails) whose differences take every road of the angle: zeros of either sign on
// either axis, NaN, infinities, denormals, x = 1 exactly, and quotients near and beyond 2^+-60.
TEST(DoGFeatures, GradientRowsEqualThePlainFormula) {
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  const float edgeValues[] = {0.0f,     -0.0f,    2.0f,       -2.0f,  1.0f,     3.0f,
                              nan,      inf,      -inf,       1e-40f, -1e-40f,  0x1p70f,
                              -0x1p70f, 0x1p-70f, 0.3f,       -7.5f,  0x1p-60f, 0x1p60f,
                              1e30f,    -1e-30f,  2.0000002f, 5.0f};
  constexpr int32_t kEdges = sizeof(edgeValues) / sizeof(edgeValues[0]);
  uint32_t seed = 12345u;
  for (const int32_t w : {3, 9, 10, 17, 41, 64, 203}) {
    const int32_t h = 5;
    std::vector<float> level(size_t(w) * h);
    for (int round = 0; round < 20; ++round) {
      for (float& v : level) {
        seed = seed * 214013u + 2531011u;
        const uint32_t r = (seed >> 16) & 0x7fff;
        // Mostly plain values, so that vectors mix plain lanes with the others.
        v = r % 3 ? float(r % 97) * 0.25f - 12.0f : edgeValues[r % kEdges];
      }
      std::vector<float> want(size_t(2) * w * h, 0.0f);
      for (int32_t y = 1; y < h - 1; ++y)
        for (int32_t x = 1; x < w - 1; ++x) {
          const int64_t i = int64_t(y) * w + x;
          PlainGradient(level.data(), i, w, &want[2 * i], &want[2 * i + 1]);
        }
      for (const bool baseline : {false, true}) {
        const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
        std::vector<float> got(want.size(), 0.0f);
        for (int32_t y = 1; y < h - 1; ++y)
          DoGGradientRow(level.data(), got.data(), int64_t(y) * w, w);
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_TRUE(SameFloat(got[i], want[i]))
              << "w " << w << " value " << i << ": " << got[i] << " against " << want[i]
              << " baseline " << baseline;
      }
    }
  }
}

// Orientations and descriptors, wide against baseline (the plain road), on an image of blobs of
// odd size whose gradients are then spoiled in places with NaN, infinities, zeros and angles out
// of range, at orientations within a turn and beyond it (whose remainders need fmod).
TEST(DoGFeatures, WideOrientationsAndDescriptorsEqualBaseline) {
  const int32_t W = 157, H = 113;
  std::vector<float> v =
      BlobPlane(W, H, {{40, 35, 4}, {110, 50, 6}, {70, 90, 3}, {130, 85, 5}, {20, 80, 2.5f}});
  for (float& x : v) x *= 255.0f;
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  for (const bool spoiled : {false, true}) {
    SCOPED_TRACE(spoiled);
    QV_DoGDetector d;
    DetectThreeOctaves(d, v, W, H);
    ASSERT_GT(d.keypoints.count, 3);
    int32_t checked = 0;
    for (int32_t n = 0; n < d.keypoints.count; ++n) {
      const DoGKeypoint k = d.keypointAt(n);
      if (n == 0 || k.o != d.keypointAt(n - 1).o) {
        d.computeGradients(k.o);
        if (spoiled) {
          const int64_t pairs = int64_t(d.octaveWidth(k.o)) * d.octaveHeight(k.o) * 3;
          const float bad[][2] = {{nan, 1.0f},  {1.0f, nan},   {inf, 2.0f},
                                  {0.0f, 0.0f}, {3.0f, 40.0f}, {2.0f, -30.0f}};
          for (int64_t i = 7, j = 0; i < pairs; i += 29, ++j) {
            d.work[2 * i] = bad[j % 6][0];
            d.work[2 * i + 1] = bad[j % 6][1];
          }
        }
      }
      float angles[2][4] = {};
      int32_t counts[2];
      for (const bool baseline : {false, true}) {
        const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
        counts[baseline] = d.computeOrientations(k, angles[baseline]);
      }
      ASSERT_EQ(counts[0], counts[1]) << n;
      for (int32_t a = 0; a < counts[0]; ++a)
        ASSERT_TRUE(SameFloat(angles[0][a], angles[1][a])) << n;
      std::vector<float> thetas(angles[0], angles[0] + counts[0]);
      for (const float extra : {14.5f, -9.0f, 6.2831855f, -6.2831855f}) thetas.push_back(extra);
      for (const float theta : thetas)
        for (const bool normalise : {false, true}) {
          float got[2][128];
          for (const bool baseline : {false, true}) {
            const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
            d.normalise = normalise;
            d.computeDescriptor(got[baseline], k, theta);
            d.normalise = true;
          }
          for (int32_t b = 0; b < 128; ++b)
            ASSERT_TRUE(SameFloat(got[0][b], got[1][b]))
                << n << " theta " << theta << " bin " << b << ": " << got[0][b] << " " << got[1][b];
          ++checked;
        }
    }
    EXPECT_GT(checked, 20);
  }
}

// The whole detection at every kernel level and on 1, 3 and 8 workers gives the same points, on
// an image of odd size.
TEST(DoGFeatures, EveryLevelAndThreadCountGivesThePoints) {
  auto picture = vtest::TexturedPicture(263, 187, kPLPixel8, 33u);
  std::vector<uint8_t> first;
  for (const bool baseline : {false, true})
    for (const int32_t threads : vtest::kSameBitsThreads) {
      const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
      std::vector<uint8_t> bytes;
      vtest::WithProcessors(threads, [&] {
        TalvixRobustFeatPointSet set(1);
        ASSERT_TRUE(DetectDoGFeatures(picture.get(), &set, 800));
        for (int32_t i = 0; i < set.pointCount(); ++i) {
          const TalvixRobustFeatPoint& p = *set.pointAt(i);
          const uint8_t* x = reinterpret_cast<const uint8_t*>(&p.x);
          bytes.insert(bytes.end(), x, x + 8);
          const uint8_t* d = static_cast<const uint8_t*>(p.descriptor);
          bytes.insert(bytes.end(), d, d + 136);
        }
      });
      if (first.empty()) {
        first = bytes;
        EXPECT_GT(first.size(), 144u * 20);
      }
      EXPECT_EQ(bytes, first) << "baseline " << baseline << " threads " << threads;
    }
}

// A detector kept from call to call gives the points of a new one: at one size again, at
// another, and at a size of as many pixels in another shape (whose octaves differ in size).
TEST(DoGFeatures, AReusedDetectorGivesTheNewOnesPoints) {
  auto bytesOf = [](const TalvixRobustFeatPointSet& set) {
    std::vector<uint8_t> bytes;
    for (int32_t i = 0; i < set.pointCount(); ++i) {
      const TalvixRobustFeatPoint& p = *set.pointAt(i);
      const uint8_t* x = reinterpret_cast<const uint8_t*>(&p.x);
      bytes.insert(bytes.end(), x, x + 8);
      const uint8_t* d = static_cast<const uint8_t*>(p.descriptor);
      bytes.insert(bytes.end(), d, d + 136);
    }
    return bytes;
  };
  auto wide = RGBAOf(BlobPlane(240, 200, {{60, 50, 5}, {150, 70, 7}, {100, 140, 4}}), 240, 200);
  // 300 x 160 has the pixels of 240 x 200, but its octave 3 is 37 x 20 against 30 x 25.
  auto flat = RGBAOf(BlobPlane(300, 160, {{50, 60, 5}, {170, 100, 7}, {240, 50, 4}}), 300, 160);
  auto other = RGBAOf(BlobPlane(150, 121, {{60, 50, 5}, {100, 80, 6}}), 150, 121);
  QV_DoGDetector detector;
  detector.magnification = 5.0f; // settings a caller left behind are not used
  for (PLImage* image : {wide.get(), wide.get(), other.get(), flat.get(), wide.get()}) {
    TalvixRobustFeatPointSet fresh(1), reused(1);
    ASSERT_TRUE(DetectDoGFeatures(image, &fresh, 800));
    ASSERT_TRUE(DetectDoGFeatures(image, &reused, 800, &detector));
    EXPECT_GT(fresh.pointCount(), 0) << image->width;
    EXPECT_EQ(bytesOf(reused), bytesOf(fresh)) << image->width;
  }
}

// Gradients and descriptors run on the pool: one thread and eight give the same points.
TEST(DoGFeatures, OneAndEightThreadsAgree) {
  const int32_t W = 240, H = 200;
  auto img =
      RGBAOf(BlobPlane(W, H, {{60, 50, 5}, {150, 70, 7}, {100, 140, 4}, {190, 150, 9}}), W, H);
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
