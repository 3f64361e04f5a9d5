// Estimating the colour transform: statistics, the two-phase matrix, the tone fit and the entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "colour/ColourCorrection.h"
#include "features/keypoints/FeatureStorage.h"
#include "features/tests/robust_test_images.h"
#include "image/ImageAPI.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"
#include "testsupport/random.h"

using namespace vtest;

namespace colour_estimate_tests {

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// RGB to decorrelated, from the constant matrices in double precision.
void Decorrelated(const double* x, double* d) {
  const double A[3][3] = {
      {0.3811, 0.5784, 0.0402}, {0.1967, 0.7244, 0.0782}, {0.0241, 0.1288, 0.8444}};
  const double B[3][3] = {
      {0.57735, 0.57735, 0.57735}, {0.408248, 0.408248, -0.816497}, {0.707107, -0.707107, 0}};
  double lms[3];
  for (int i = 0; i < 3; ++i) lms[i] = A[i][0] * x[0] + A[i][1] * x[1] + A[i][2] * x[2];
  for (int i = 0; i < 3; ++i) d[i] = B[i][0] * lms[0] + B[i][1] * lms[1] + B[i][2] * lms[2];
}

// Mean and population deviation of the decorrelated colours of a list of normalised colours.
struct Moments {
  double mean[3] = {0, 0, 0}, sd[3] = {0, 0, 0};
};
Moments MomentsOf(const std::vector<std::array<double, 3>>& colours) {
  Moments m;
  std::vector<std::array<double, 3>> d(colours.size());
  for (size_t i = 0; i < colours.size(); ++i) Decorrelated(colours[i].data(), d[i].data());
  for (const auto& v : d)
    for (int k = 0; k < 3; ++k) m.mean[k] += v[k] / static_cast<double>(d.size());
  for (const auto& v : d)
    for (int k = 0; k < 3; ++k)
      m.sd[k] += (v[k] - m.mean[k]) * (v[k] - m.mean[k]) / static_cast<double>(d.size());
  for (double& s : m.sd) s = std::sqrt(s);
  return m;
}

std::vector<std::array<double, 3>> Colours8(const PLImage& img) {
  std::vector<std::array<double, 3>> out;
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x)
      out.push_back({At<uint8_t>(img, x, y, 0) / 255.0, At<uint8_t>(img, x, y, 1) / 255.0,
                     At<uint8_t>(img, x, y, 2) / 255.0});
  return out;
}

// rows 0 to 2 of M on (x, 1) plus the offsets.
std::array<double, 3> Apply(const float* M, const float* d, const std::array<double, 3>& x) {
  std::array<double, 3> y;
  for (int i = 0; i < 3; ++i)
    y[i] = M[4 * i] * x[0] + M[4 * i + 1] * x[1] + M[4 * i + 2] * x[2] + M[4 * i + 3] +
           (d ? d[i] : 0.0);
  return y;
}

// A textured 8-bit picture with opaque alpha.
std::unique_ptr<PLImage> Picture(int64_t w, int64_t h, uint32_t seed, int32_t bottomUp = 0) {
  auto img = NewImage(w, h, 4, kPLPixel8, bottomUp);
  const auto noise = NoiseBytes(static_cast<size_t>(w * h * 4), seed);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t* n = &noise[static_cast<size_t>((y * w + x) * 4)];
      Set<uint8_t>(*img, x, y,
                   {static_cast<uint8_t>((x * 255 / w + n[0] / 4) & 0xFF),
                    static_cast<uint8_t>((y * 200 / h + n[1] / 5) & 0xFF),
                    static_cast<uint8_t>(n[2] / 2 + 40), 255});
    }
  return img;
}

// The picture with a per-channel affine change: v' = g v + o.
std::unique_ptr<PLImage> Changed(const PLImage& src, const float* g, const float* o) {
  auto img = NewImage(src.width, src.height, 4, kPLPixel8);
  for (int64_t y = 0; y < src.height; ++y)
    for (int64_t x = 0; x < src.width; ++x) {
      for (int32_t c = 0; c < 3; ++c)
        At<uint8_t>(*img, x, y, c) =
            static_cast<uint8_t>(std::lround(g[c] * At<uint8_t>(src, x, y, c) + o[c]));
      At<uint8_t>(*img, x, y, 3) = 255;
    }
  return img;
}

bool SameBits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

bool SameTransform(const ColorMatrixTransform& a, const ColorMatrixTransform& b) {
  return a.kind == b.kind && SameBits(a.matrix, b.matrix, sizeof a.matrix) &&
         SameBits(a.matrixTone, b.matrixTone, sizeof a.matrixTone) &&
         SameBits(a.gainsTone, b.gainsTone, sizeof a.gainsTone);
}

bool SameStatistics(const ColorStatistics& a, const ColorStatistics& b) {
  return SameBits(&a, &b, sizeof a);
}

// While alive, allocations of exactly `size` bytes fail.
class RefuseSize {
public:
  explicit RefuseSize(uint32_t size) {
    size_ = size;
    QVMemInstallHooks(nullptr, &Alloc, &Free);
  }
  ~RefuseSize() { QVMemInstallHooks(nullptr, nullptr, nullptr); }

private:
  static void* Alloc(void*, uint32_t size) { return size == size_ ? nullptr : std::malloc(size); }
  static void Free(void*, void* p) { std::free(p); }
  static inline uint32_t size_ = 0;
};

// While alive, the request after the given count is refused, and only it, from whichever
// thread it comes.
class RefuseRequest {
public:
  explicit RefuseRequest(int64_t count) {
    left_ = count;
    QVMemInstallHooks(nullptr, &Alloc, &Free);
  }
  ~RefuseRequest() { QVMemInstallHooks(nullptr, nullptr, nullptr); }
  // Whether the request was made.
  static bool Refused() { return left_.load() < 0; }

private:
  static void* Alloc(void*, uint32_t size) {
    int64_t before = left_.load();
    while (before >= 0 && !left_.compare_exchange_weak(before, before - 1)) {
    }
    return before == 0 ? nullptr : std::malloc(size);
  }
  static void Free(void*, void* p) { std::free(p); }
  static inline std::atomic<int64_t> left_{-1};
};

TEST(MultiplyMatrix4x4, ProductAndInPlace) {
  float X[16], Y[16], P[16];
  for (int i = 0; i < 16; ++i)
    X[i] = static_cast<float>(i % 5) - 1.5f, Y[i] = static_cast<float>((i * 7) % 11) * 0.25f;
  multiplyMatrix4x4(P, X, Y);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += X[4 * i + k] * Y[4 * k + j];
      EXPECT_EQ(P[4 * i + j], s);
    }
  float X2[16], Y2[16];
  std::memcpy(X2, X, sizeof X);
  std::memcpy(Y2, Y, sizeof Y);
  multiplyMatrix4x4(X2, X2, Y);
  multiplyMatrix4x4(Y2, X, Y2);
  EXPECT_TRUE(SameBits(X2, P, sizeof P));
  EXPECT_TRUE(SameBits(Y2, P, sizeof P));
}

TEST(ColourStatistics, MatchesPlainMomentsAndHistogramMean) {
  auto img = Picture(37, 23, 9);
  ColorStatistics st;
  accumulateColorStatistics(*img, st, 255.0f, false);
  const Moments m = MomentsOf(Colours8(*img));
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(st.meanDecorrelated[k], m.mean[k], 1e-5) << k;
    EXPECT_NEAR(st.stdDecorrelated[k], m.sd[k], 1e-5) << k;
    double bins = 0;
    for (int64_t y = 0; y < img->height; ++y)
      for (int64_t x = 0; x < img->width; ++x)
        bins +=
            std::trunc(static_cast<float>(At<uint8_t>(*img, x, y, k)) * (1.0f / 255.0f) * 255.0f);
    EXPECT_NEAR(st.meanRGB[k], bins / (37 * 23) / 255.0, 1e-6) << k;
  }
  // The second phase through the neutral half-way correction measures the same.
  ColorStatistics second;
  const float none[3] = {0, 0, 0};
  accumulateColorStatistics(*img, second, 255.0f, false, kIdentity, none);
  EXPECT_TRUE(SameStatistics(st, second));
}

TEST(ColourStatistics, MaskingRangeAndUnmeasuredTypes) {
  // Pixels with alpha 0 are left out of everything: the same sums as a strip of the rest.
  auto img = Picture(9, 7, 4);
  auto strip = NewImage(9 * 7, 1, 4, kPLPixel8);
  int64_t n = 0;
  for (int64_t y = 0; y < 7; ++y)
    for (int64_t x = 0; x < 9; ++x) {
      if ((x * 3 + y) % 4 == 0) {
        At<uint8_t>(*img, x, y, 3) = 0;
        continue;
      }
      for (int32_t c = 0; c < 4; ++c) At<uint8_t>(*strip, n, 0, c) = At<uint8_t>(*img, x, y, c);
      ++n;
    }
  strip->width = n;
  ColorStatistics masked, plain;
  accumulateColorStatistics(*img, masked, 255.0f, true);
  accumulateColorStatistics(*strip, plain, 255.0f, false);
  EXPECT_TRUE(SameStatistics(masked, plain));
  // Float values outside [0, 1]: the histogram puts them in the end bins, the decorrelated
  // colour uses the clamped value, so they measure as the clamped picture.
  auto wild = NewImage(3, 2, 4, kPLPixelFloat), tame = NewImage(3, 2, 4, kPLPixelFloat);
  const float values[6][3] = {{1.5f, -0.5f, 0.5f}, {0.2f, 0.3f, 7.0f},  {-2, 0.9f, 0.1f},
                              {0.4f, 0.4f, 0.4f},  {0.1f, 1.01f, 0.6f}, {0.7f, 0.2f, -0.01f}};
  for (int i = 0; i < 6; ++i) {
    Set<float>(*wild, i % 3, i / 3, {values[i][0], values[i][1], values[i][2], 1});
    Set<float>(*tame, i % 3, i / 3,
               {std::clamp(values[i][0], 0.0f, 1.0f), std::clamp(values[i][1], 0.0f, 1.0f),
                std::clamp(values[i][2], 0.0f, 1.0f), 1});
  }
  ColorStatistics a, b;
  accumulateColorStatistics(*wild, a, 1.0f, false);
  accumulateColorStatistics(*tame, b, 1.0f, false);
  EXPECT_TRUE(SameStatistics(a, b));
  // A NaN goes to bin 0 of the histogram and counts as 1 in the decorrelated colour.
  auto nan = NewImage(2, 1, 4, kPLPixelFloat), one = NewImage(2, 1, 4, kPLPixelFloat);
  Set<float>(*nan, 0, 0, {std::nanf(""), 0.5f, 0.5f, 1});
  Set<float>(*one, 0, 0, {1.0f, 0.5f, 0.5f, 1});
  Set<float>(*nan, 1, 0, {0.5f, 0.5f, 0.5f, 1});
  Set<float>(*one, 1, 0, {0.5f, 0.5f, 0.5f, 1});
  accumulateColorStatistics(*nan, a, 1.0f, false);
  accumulateColorStatistics(*one, b, 1.0f, false);
  EXPECT_TRUE(SameBits(a.meanDecorrelated, b.meanDecorrelated, sizeof a.meanDecorrelated));
  EXPECT_TRUE(SameBits(a.stdDecorrelated, b.stdDecorrelated, sizeof a.stdDecorrelated));
  EXPECT_EQ(a.meanRGB[0], 63.5f * 0.003921569f); // bins 0 and 127
  // A half-float image is not measured; another channel count is refused.
  auto half = NewImage(4, 4, 4, kPLPixelHalf);
  ColorStatistics h;
  accumulateColorStatistics(*half, h, 1.0f, false);
  EXPECT_TRUE(SameStatistics(h, ColorStatistics()));
  auto three = NewImage(4, 4, 3, kPLPixel8);
  EXPECT_EQ(vtest::Code([&] { accumulateColorStatistics(*three, h, 255.0f, false); }),
            kPLErrInvalid);
}

TEST(EstimateFromStatistics, AffineChangeReachesTheReferenceMoments) {
  auto src = Picture(64, 48, 17);
  const float g[3] = {0.6f, 0.9f, 0.7f}, o[3] = {60, 10, 40};
  auto ref = Changed(*src, g, o);
  float M1[16], d1[3], M2[16], d2[3], tone[3] = {-1, -1, -1};
  ASSERT_TRUE(
      estimateFromStatistics(*ref, *src, M1, d1, M2, d2, &tone[0], &tone[1], &tone[2], false));
  ColorStatistics S, R, H;
  accumulateColorStatistics(*src, S, 255.0f, false);
  accumulateColorStatistics(*ref, R, 255.0f, false);
  accumulateColorStatistics(*src, H, 255.0f, false, M1, d1);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d1[k], R.meanRGB[k] - S.meanRGB[k]);
    EXPECT_EQ(d2[k], H.meanRGB[k] - S.meanRGB[k]);
  }
  // The full transfer takes the source's decorrelated moments to the reference's, and the damped
  // matrix takes them to those of the half-way look (to the precision of the stored inverses).
  std::vector<std::array<double, 3>> full, damped;
  for (const auto& x : Colours8(*src)) {
    full.push_back(Apply(M1, nullptr, x));
    damped.push_back(Apply(M2, nullptr, x));
  }
  const Moments mf = MomentsOf(full), md = MomentsOf(damped);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(mf.mean[k], R.meanDecorrelated[k], 4e-3) << k;
    EXPECT_NEAR(mf.sd[k], R.stdDecorrelated[k], 4e-3) << k;
    EXPECT_NEAR(md.mean[k], H.meanDecorrelated[k], 4e-3) << k;
    EXPECT_NEAR(md.sd[k], H.stdDecorrelated[k], 4e-3) << k;
  }
  // ... which is a real change: the source started far from both.
  EXPECT_GT(std::fabs(S.meanDecorrelated[0] - R.meanDecorrelated[0]), 0.02);
  EXPECT_GT(std::fabs(S.stdDecorrelated[0] - R.stdDecorrelated[0]), 0.02);
  for (float t : tone) EXPECT_NE(t, -1.0f);
}

TEST(EstimateFromStatistics, FlatSourceFailsToIdentityAndEqualImagesNearIdentity) {
  auto flat = NewImage(16, 16, 4, kPLPixel16);
  SetAll<uint16_t>(*flat, {9000, 30000, 12000, 65535});
  auto ref = Picture(16, 16, 5);
  float M1[16], d1[3], M2[16], d2[3], tone[3] = {-1, -1, -1};
  EXPECT_FALSE(
      estimateFromStatistics(*ref, *flat, M1, d1, M2, d2, &tone[0], &tone[1], &tone[2], false));
  EXPECT_TRUE(SameBits(M1, kIdentity, sizeof M1));
  EXPECT_TRUE(SameBits(M2, kIdentity, sizeof M2));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d1[k], 0.0f);
    EXPECT_EQ(d2[k], 0.0f);
    EXPECT_EQ(tone[k], -1.0f);
  }
  // Reference equal to the source: k = 1 and o = 0, so both matrices are the identity itself
  // (the product of the stored constant matrices is off it by up to 0.0075) and the offsets 0.
  auto src = Picture(40, 30, 6);
  ASSERT_TRUE(estimateFromStatistics(*src, *src, M1, d1, M2, d2, nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(SameBits(M1, kIdentity, sizeof M1));
  EXPECT_TRUE(SameBits(M2, kIdentity, sizeof M2));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d1[k], 0.0f);
    EXPECT_EQ(d2[k], 0.0f);
  }
}

// A float plate exposed up, with far-out values, estimated against itself and applied gives
// itself back: the identity matrix, a neutral tone, and no value moved (through the stored
// constants 25.3 came back as 25.7 and 2.8e8 as 2.87e8).
TEST(EstimateColorTransform, PictureMatchedToItselfComesBack) {
  auto plate = NewImage(24, 16, 4, kPLPixelFloat);
  const auto noise = NoiseBytes(24 * 16 * 3, 44);
  for (int64_t y = 0; y < 16; ++y)
    for (int64_t x = 0; x < 24; ++x) {
      const uint8_t* n = &noise[static_cast<size_t>((y * 24 + x) * 3)];
      Set<float>(*plate, x, y,
                 {n[0] / 255.0f * 32.0f, n[1] / 255.0f * 8.0f, n[2] / 255.0f - 0.1f, 1.0f});
    }
  Set<float>(*plate, 3, 2, {25.3f, 2.81e8f, 1e9f, 1.0f});
  Set<float>(*plate, 7, 9, {-3.0f, 1.4999f, 1e4f, 1.0f});
  ColorMatrixTransform t;
  ASSERT_TRUE(QVColorCorrection::estimateColorTransform(kColorEstimateCountedPixels, plate.get(),
                                                        plate.get(), t, nullptr));
  EXPECT_TRUE(SameBits(t.matrix, kIdentity, sizeof kIdentity));
  const float neutral[3] = {1.0f, 1.0f, 0.0f};
  EXPECT_TRUE(SameBits(t.matrixTone, neutral, sizeof neutral));
  auto applied = NewImage(24, 16, 4, kPLPixelFloat);
  ASSERT_EQ(QVCopy(applied.get(), plate.get()), 0);
  QVColorCorrection::applyColorMatrix(applied.get(), t, 1.0f);
  for (int64_t y = 0; y < 16; ++y)
    for (int64_t x = 0; x < 24; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(At<float>(*applied, x, y, c), At<float>(*plate, x, y, c)) << x << "," << y;
}

TEST(ToneWorkingSize, LongerSideBroughtTo512) {
  struct Case {
    int64_t w, h, ww, wh;
  } cases[] = {{1024, 300, 512, 150}, {300, 1024, 150, 512}, {512, 512, 512, 512},
               {100, 50, 100, 50},    {513, 513, 512, 512},  {1920, 1080, 512, 288},
               {1, 1000, 1, 512},     {1000, 1, 512, 1}};
  for (const Case& c : cases) {
    int64_t w, h;
    toneWorkingSize(c.w, c.h, &w, &h);
    EXPECT_EQ(w, c.ww) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.wh) << c.w << "x" << c.h;
  }
}

TEST(LuminanceProfile, QuantilesAgainstSortedLuminanceAndFewPixels) {
  auto bin = [](float y) { return std::min(255, std::max(0, static_cast<int>(y * 255.0f))); };
  auto lum = [](const PLImage& img, int64_t x, int64_t y) {
    const float k = 0.003921569f;
    return 0.299f * (At<uint8_t>(img, x, y, 0) * k) + 0.587f * (At<uint8_t>(img, x, y, 1) * k) +
           0.114f * (At<uint8_t>(img, x, y, 2) * k);
  };
  for (int64_t n : {5, 50, 99, 100, 437, 3000}) {
    auto img = Picture(n, 1, static_cast<uint32_t>(n));
    std::vector<int> bins;
    double sum = 0;
    for (int64_t x = 0; x < n; ++x) bins.push_back(bin(lum(*img, x, 0))), sum += lum(*img, x, 0);
    std::sort(bins.begin(), bins.end());
    // The first bin holding more than t values; for high points t = N - trunc(N p), capped at 255.
    auto at = [&](int64_t t, int none) {
      return static_cast<float>(t < n ? bins[t] : none) * 0.003921569f;
    };
    const LuminanceProfilePtr p = computeLuminanceProfile(*img, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->low1, at(n / 100, 256)) << n;
    EXPECT_EQ(p->low3, at(n * 3 / 100, 256)) << n;
    EXPECT_EQ(p->high10, at(n - n / 10, 255)) << n;
    EXPECT_EQ(p->high1, at(n - n / 100, 255)) << n;
    EXPECT_NEAR(p->mean, sum / static_cast<double>(n), 1e-5) << n;
    if (n < 100) {
      EXPECT_EQ(p->high1, 1.0f);
    }
    if (n < 10) {
      EXPECT_EQ(p->high10, 1.0f);
    }
  }
  // At least 100 black pixels: every point is 0. Masked pixels do not count.
  auto black = NewImage(20, 10, 4, kPLPixel8);
  SetAll<uint8_t>(*black, {0, 0, 0, 255});
  At<uint8_t>(*black, 3, 3, 0) = 255, At<uint8_t>(*black, 3, 3, 3) = 0;
  const LuminanceProfilePtr p = computeLuminanceProfile(*black, true);
  EXPECT_EQ(p->low1, 0.0f);
  EXPECT_EQ(p->low3, 0.0f);
  EXPECT_EQ(p->mean, 0.0f);
  EXPECT_EQ(p->high10, 0.0f);
  EXPECT_EQ(p->high1, 0.0f);
}

TEST(RefineToneCurve, StaysInItsBoxAndImprovesTheFit) {
  auto src = Picture(300, 180, 8);
  const float none[3] = {0, 0, 0};
  struct Case {
    float gain, offset;
  } cases[] = {{1.25f, 0}, {0.3f, 0}, {1.0f, 90}, {3.0f, 0}, {0.9f, -40}};
  for (const Case& c : cases) {
    const float g[3] = {c.gain, c.gain, c.gain}, o[3] = {c.offset, c.offset, c.offset};
    auto ref = Changed(*src, g, o);
    float p = -1, gain = -1, off = -1;
    ASSERT_TRUE(refineToneCurve(*ref, *src, false, kIdentity, none, &p, &gain, &off));
    EXPECT_GE(p, 0.8f);
    EXPECT_LE(p, 1.2f);
    EXPECT_GE(gain, 0.5f);
    EXPECT_LE(gain, 2.0f);
    EXPECT_GE(off, -0.2f);
    EXPECT_LE(off, 0.2f);
    // The residual at the fitted tone is no worse than at the start.
    auto small = NewImage(300, 180, 4, kPLPixel8);
    SetBytes(*small, Bytes(*src));
    const LuminanceProfilePtr refProfile = computeLuminanceProfile(*ref, false);
    ToneResidualContext ctx;
    ctx.image = small.get();
    ctx.reference = refProfile.get();
    std::vector<float> luminance(300 * 180);
    prepareToneResidual(ctx, luminance.data());
    const double start[3] = {1, 1, 0}, fitted[3] = {p, gain, off};
    EXPECT_LT(toneResidual(fitted, &ctx), toneResidual(start, &ctx)) << c.gain << " " << c.offset;
  }
}

TEST(RefineToneCurve, NothingToImproveLayoutsAndTypesAgree) {
  // Reference equal to the source with the neutral matrix: the start cannot be improved on.
  auto src = Picture(200, 120, 12);
  const float none[3] = {0, 0, 0};
  float t[3];
  ASSERT_TRUE(refineToneCurve(*src, *src, false, kIdentity, none, &t[0], &t[1], &t[2]));
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_EQ(t[1], 1.0f);
  EXPECT_EQ(t[2], 0.0f);
  // Black on both sides (the small 8-bit copies of a dark linear plate): every tone in the box
  // that keeps black black fits as well as none, and none is taken (the minimiser walked to the
  // corner 0.8, 0.5, -0.2).
  auto black = NewImage(64, 48, 4, kPLPixel8);
  SetAll<uint8_t>(*black, {0, 0, 0, 255});
  ASSERT_TRUE(refineToneCurve(*black, *black, false, kIdentity, none, &t[0], &t[1], &t[2]));
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_EQ(t[1], 1.0f);
  EXPECT_EQ(t[2], 0.0f);
  // Masked, with no counted pixel in the source: nothing to fit, the neutral tone.
  auto clear = Picture(200, 120, 14);
  for (int64_t y = 0; y < 120; ++y)
    for (int64_t x = 0; x < 200; ++x) At<uint8_t>(*clear, x, y, 3) = 0;
  ASSERT_TRUE(refineToneCurve(*src, *clear, true, kIdentity, none, &t[0], &t[1], &t[2]));
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_EQ(t[1], 1.0f);
  EXPECT_EQ(t[2], 0.0f);
  // Larger than the working size: a bottom-up copy and a 16-bit copy fit the same tone.
  auto big = Picture(700, 260, 13);
  const float g[3] = {1.2f, 1.1f, 1.3f}, o[3] = {5, 0, -10};
  auto ref = Changed(*big, g, o);
  auto flipped = Picture(700, 260, 13, 1);
  auto deep = NewImage(700, 260, 4, kPLPixel16);
  for (int64_t y = 0; y < 260; ++y)
    for (int64_t x = 0; x < 700; ++x)
      for (int32_t c = 0; c < 4; ++c)
        At<uint16_t>(*deep, x, y, c) = static_cast<uint16_t>(At<uint8_t>(*big, x, y, c) * 257);
  float a[3], b[3], d[3];
  ASSERT_TRUE(refineToneCurve(*ref, *big, false, kIdentity, none, &a[0], &a[1], &a[2]));
  ASSERT_TRUE(refineToneCurve(*ref, *flipped, false, kIdentity, none, &b[0], &b[1], &b[2]));
  ASSERT_TRUE(refineToneCurve(*ref, *deep, false, kIdentity, none, &d[0], &d[1], &d[2]));
  EXPECT_TRUE(SameBits(a, b, sizeof a));
  EXPECT_TRUE(SameBits(a, d, sizeof a));
  EXPECT_NE(a[1], 1.0f);
}

TEST(RefineToneCurve, FailuresLeaveNothingBehind) {
  auto src = Picture(40, 30, 2);
  const float none[3] = {0, 0, 0};
  float t[3] = {-1, -1, -1};
  auto empty = NewImage(0, 0, 4, kPLPixel8);
  EXPECT_FALSE(refineToneCurve(*src, *empty, false, kIdentity, none, &t[0], &t[1], &t[2]));
  EXPECT_EQ(t[0], -1.0f);
  // The minimiser's direction set (4 x 3 doubles) cannot be allocated: the code passes on and
  // the working images and profile are released (the leak checker watches).
  {
    RefuseSize refuse(4 * 3 * sizeof(double));
    EXPECT_EQ(vtest::Code([&] {
                refineToneCurve(*src, *src, false, kIdentity, none, &t[0], &t[1], &t[2]);
              }),
              kPLErrMemory);
  }
  // A working image or the profile that cannot be allocated: out of memory as well (a neutral
  // tone would pass for the fitted one), the tone untouched.
  for (const uint32_t size : {uint32_t(40 * 30 * 4), uint32_t(sizeof(LuminanceProfile))}) {
    RefuseSize refuse(size);
    t[0] = -1;
    EXPECT_EQ(vtest::Code([&] {
                refineToneCurve(*src, *src, false, kIdentity, none, &t[0], &t[1], &t[2]);
              }),
              kPLErrMemory)
        << size;
    EXPECT_EQ(t[0], -1.0f);
  }
}

// The tone evaluated on the pool (with scratch) against the plain evaluation in one pass: the
// residual to six references (one that reads every point's sum, five that set one point apart)
// must agree to the bit for counts that end inside a block and that spread over every worker,
// with values off the [0, 1] range and non-finite ones among the luminance.
TEST(ToneResidual, PoolEvaluationMatchesThePlainOne) {
  const float odd[] = {std::nanf(""), INFINITY, -INFINITY, -0.0f, 0.0f, 1.0f, 1.5f, -0.25f, 1e-30f};
  const LuminanceProfile references[] = {{0, 0, 0, 0, 0},    {1000, 0, 0, 0, 0},
                                         {0, 1000, 0, 0, 0}, {0, 0, 1000, 0, 0},
                                         {0, 0, 0, 1000, 0}, {0, 0, 0, 0, 1000}};
  const double tones[][3] = {{1, 1, 0}, {0.8, 2.0, -0.2}, {1.2, 0.5, 0.2}, {1.0370001, 1.3, 0.05}};
  for (int64_t count : {int64_t{0}, int64_t{5}, int64_t{1025}, int64_t{40000}, int64_t{140001}}) {
    std::vector<float> y(static_cast<size_t>(count)), scratch(static_cast<size_t>(count));
    Rand15 r(Spread(static_cast<uint32_t>(count)));
    for (int64_t i = 0; i < count; ++i)
      y[i] =
          i % 97 == 3 ? odd[(i / 97) % 9] : static_cast<float>(r.Next() & 0xff) * (1.0f / 255.0f);
    for (const auto& tone : tones)
      for (const LuminanceProfile& reference : references) {
        ToneResidualContext plain;
        plain.reference = &reference;
        plain.luminance = y.data();
        plain.luminanceCount = count;
        const double expected = toneResidual(tone, &plain);
        for (int32_t workers : {1, 3, 8}) {
          Processors processors(workers);
          ToneResidualContext pooled = plain;
          pooled.scratch = scratch.data();
          const double got = toneResidual(tone, &pooled);
          EXPECT_TRUE(SameBits(&got, &expected, sizeof got))
              << count << " values, " << workers << " workers: " << got << " != " << expected;
        }
      }
  }
}

TEST(EstimateColorTransform, StatisticsKindsWriteTheRecord) {
  auto src = Picture(90, 60, 21);
  const float g[3] = {0.8f, 1.1f, 0.7f}, o[3] = {30, -5, 50};
  auto ref = Changed(*src, g, o);
  ColorMatrixTransform t;
  ASSERT_TRUE(QVColorCorrection::estimateColorTransform(0, ref.get(), src.get(), t, nullptr));
  float M1[16], d1[3], W[16], e[3], tone[3];
  ASSERT_TRUE(
      estimateFromStatistics(*ref, *src, M1, d1, W, e, &tone[0], &tone[1], &tone[2], false));
  EXPECT_EQ(t.kind, 2);
  EXPECT_TRUE(SameBits(t.matrix, W, 12 * sizeof(float)));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(t.matrix[12 + k], e[k]);
  EXPECT_EQ(t.matrix[15], 1.0f);
  EXPECT_TRUE(SameBits(t.matrixTone, tone, sizeof tone));
  EXPECT_TRUE(SameBits(t.gainsTone, tone, sizeof tone));

  // The same transform on one worker and on eight, from a bottom-up copy of the source.
  auto flipped = NewImage(90, 60, 4, kPLPixel8, 1);
  SetBytes(*flipped, Bytes(*src));
  for (int32_t workers : {1, 8}) {
    Processors pool(workers);
    ColorMatrixTransform again;
    QVColorCorrection::estimateColorTransform(0, ref.get(), flipped.get(), again, nullptr);
    EXPECT_TRUE(SameTransform(t, again)) << workers;
  }
  // Kind 1 is accepted as the record defines it.
  ColorMatrixTransform gains;
  gains.kind = 1;
  QVColorCorrection::estimateColorTransform(0, ref.get(), src.get(), gains, nullptr);
  gains.kind = 2;
  EXPECT_TRUE(SameTransform(t, gains));

  // Applied, the transform moves the source's mean colour towards the reference's.
  ColorStatistics before, after, target;
  accumulateColorStatistics(*src, before, 255.0f, false);
  accumulateColorStatistics(*ref, target, 255.0f, false);
  QVColorCorrection::applyColorMatrix(src.get(), t, 1.0f);
  accumulateColorStatistics(*src, after, 255.0f, false);
  for (int k = 0; k < 3; ++k)
    EXPECT_LT(std::fabs(after.meanRGB[k] - target.meanRGB[k]),
              std::fabs(before.meanRGB[k] - target.meanRGB[k]))
        << k;
}

// A render may estimate from an integer image where it has one instead of the float RGBA copy it
// would make of it (QVCopy, values over the maximum): the estimate must not move a bit. Every
// value of the type sits in each channel, with some alpha 0 for the masked kind.
TEST(EstimateColorTransform, IntegerImageEstimatesAsItsFloatCopy) {
  auto source = NewImage(90, 60, 4, kPLPixelFloat);
  ASSERT_EQ(QVCopy(source.get(), Picture(90, 60, 31).get()), 0);
  for (int32_t type : {kPLPixel8, kPLPixel16}) {
    SCOPED_TRACE(type);
    const int64_t side = type == kPLPixel8 ? 16 : 256;
    const uint32_t top = type == kPLPixel8 ? 255u : 65535u;
    auto given = NewImage(side, side, 4, type);
    for (int64_t y = 0; y < side; ++y)
      for (int64_t x = 0; x < side; ++x) {
        const uint32_t v = static_cast<uint32_t>(y * side + x);
        const uint32_t values[4] = {v, (v * 97u + 13u) % (top + 1u), top - v,
                                    v % 11u == 0 ? 0u : (v * 7u) % (top + 1u)};
        for (int32_t c = 0; c < 4; ++c) {
          if (type == kPLPixel8)
            At<uint8_t>(*given, x, y, c) = static_cast<uint8_t>(values[c]);
          else
            At<uint16_t>(*given, x, y, c) = static_cast<uint16_t>(values[c]);
        }
      }
    auto copy = NewImage(side, side, 4, kPLPixelFloat);
    ASSERT_EQ(QVCopy(copy.get(), given.get()), 0);
    for (int32_t kind : {0, 1}) {
      ColorMatrixTransform fromGiven, fromCopy;
      QVColorCorrection::estimateColorTransform(kind, given.get(), source.get(), fromGiven,
                                                nullptr);
      QVColorCorrection::estimateColorTransform(kind, copy.get(), source.get(), fromCopy, nullptr);
      EXPECT_TRUE(SameTransform(fromGiven, fromCopy)) << kind;
      // The tone fit ran: the comparison covers the reference's 8-bit working copy too.
      EXPECT_FALSE(SameBits(fromCopy.matrixTone, ColorMatrixTransform().matrixTone,
                            sizeof fromCopy.matrixTone))
          << kind;
    }
  }
}

TEST(EstimateColorTransform, NeutralResultsAndRefusals) {
  auto src = Picture(20, 20, 3), ref = Picture(20, 20, 4);
  ColorMatrixTransform t;
  t.matrix[3] = 9.0f, t.matrixTone[0] = 5.0f, t.gainsTone[2] = 5.0f;
  // An estimation type without an estimation: the neutral transform.
  ASSERT_TRUE(QVColorCorrection::estimateColorTransform(4, nullptr, nullptr, t, nullptr));
  EXPECT_TRUE(SameTransform(t, ColorMatrixTransform()));
  // Every alpha 0 with type 1: the statistics fail, the transform stays neutral, nothing thrown.
  auto clear = Picture(20, 20, 5);
  for (int64_t y = 0; y < 20; ++y)
    for (int64_t x = 0; x < 20; ++x) At<uint8_t>(*clear, x, y, 3) = 0;
  t.matrix[3] = 9.0f;
  ASSERT_TRUE(QVColorCorrection::estimateColorTransform(1, ref.get(), clear.get(), t, nullptr));
  EXPECT_TRUE(SameTransform(t, ColorMatrixTransform()));

  // Refusals leave the record as it was.
  auto three = NewImage(20, 20, 3, kPLPixel8), half = NewImage(20, 20, 4, kPLPixelHalf);
  struct Case {
    int32_t type, kind;
    PLImage *reference, *source;
  } cases[] = {
      {0, 3, ref.get(), src.get()},  {1, -1, ref.get(), src.get()}, {4, 9, nullptr, nullptr},
      {0, 2, nullptr, src.get()},    {1, 2, ref.get(), nullptr},    {0, 2, three.get(), src.get()},
      {1, 2, ref.get(), half.get()},
  };
  for (const Case& c : cases) {
    ColorMatrixTransform r;
    r.kind = c.kind;
    r.matrix[7] = 3.0f;
    const ColorMatrixTransform before = r;
    EXPECT_EQ(vtest::Code([&] {
                QVColorCorrection::estimateColorTransform(c.type, c.reference, c.source, r,
                                                          nullptr);
              }),
              kPLErrInvalid)
        << "type " << c.type << " kind " << c.kind;
    EXPECT_TRUE(SameTransform(r, before));
  }
}

// An allocation refused anywhere in the estimate from statistics, whichever request it is:
// PLErr 1, or the very transform an estimate in which nothing failed gives. Never the neutral
// tone or matrix a fallback would pass off as the estimate.
TEST(EstimateColorTransform, MemoryThatCannotBeHadIsOutOfMemory) {
  for (const int32_t type : {kPLPixel8, kPLPixelFloat}) {
    SCOPED_TRACE("type " + std::to_string(type));
    auto src = Picture(48, 36, 3), ref = Picture(48, 36, 4);
    auto asType = [&](const PLImage& image) {
      auto copy = NewImage(image.width, image.height, 4, type);
      EXPECT_EQ(QVCopy(copy.get(), const_cast<PLImage*>(&image)), 0);
      return copy;
    };
    auto s = asType(*src), r = asType(*ref);
    ColorMatrixTransform expected;
    expected.kind = 2;
    ASSERT_TRUE(QVColorCorrection::estimateColorTransform(1, r.get(), s.get(), expected, nullptr));
    for (int64_t k = 0;; ++k) {
      ASSERT_LT(k, 1000);
      ColorMatrixTransform t;
      t.kind = 2;
      int32_t code = 0;
      bool refused = false;
      {
        RefuseRequest refuse(k);
        code = vtest::Code(
            [&] { QVColorCorrection::estimateColorTransform(1, r.get(), s.get(), t, nullptr); });
        refused = RefuseRequest::Refused();
      }
      if (code == 0) {
        EXPECT_TRUE(SameTransform(t, expected)) << "request " << k << " refused";
      } else {
        EXPECT_EQ(code, kPLErrMemory) << "request " << k << " refused";
      }
      if (!refused || (code != 0 && code != kPLErrMemory)) break;
    }
  }
}

// A textured colour image and its copy moved by (7, 4) under an affine colour change: the
// feature-based kinds find the change from the colours at matched points.
vtest::ImagePtr ColourScene(int32_t x0, int32_t y0, int32_t w, int32_t h, bool changed) {
  const robusttest::Scene scenes[3] = {robusttest::BlobScene(360, 280, 11, 500),
                                       robusttest::BlobScene(360, 280, 12, 300),
                                       robusttest::BlobScene(360, 280, 13, 300)};
  const float M[3][4] = {
      {0.9f, 0.05f, 0.02f, 0.03f}, {0.03f, 1.1f, -0.04f, -0.02f}, {0.01f, 0.02f, 0.8f, 0.05f}};
  auto img = NewImage(w, h, 4, kPLPixelFloat);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      float c[3], r[3];
      for (int k = 0; k < 3; ++k) c[k] = scenes[k].at(x + x0, y + y0);
      for (int k = 0; k < 3; ++k)
        r[k] = changed ? M[k][0] * c[0] + M[k][1] * c[1] + M[k][2] * c[2] + M[k][3] : c[k];
      Set<float>(*img, x, y, {r[0], r[1], r[2], 1.0f});
    }
  return img;
}

TEST(EstimateColorTransform, FeatureKindsRecoverAnAffineColourChange) {
  auto source = ColourScene(10, 10, 320, 240, false), reference = ColourScene(3, 6, 320, 240, true);
  const float expected[16] = {0.9f,  0.05f, 0.02f, 0.03f, 0.03f, 1.1f,   -0.04f, -0.02f,
                              0.01f, 0.02f, 0.8f,  0.05f, 0.03f, -0.02f, 0.05f,  1.0f};
  for (int32_t type : {2, 3}) {
    ColorMatrixTransform t;
    t.gainsTone[0] = 7.0f;
    ASSERT_TRUE(
        QVColorCorrection::estimateColorTransform(type, reference.get(), source.get(), t, nullptr));
    for (int k = 0; k < 16; ++k)
      EXPECT_NEAR(t.matrix[k], expected[k], 1e-3f) << "type " << type << " " << k;
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(t.matrixTone[k], k == 2 ? -0.2f : 0.5f);
      EXPECT_LE(t.gainsTone[k], k == 0 ? 1.2f : 2.0f);
    }
  }
}

// Type 3 keeps to opaque points: with alpha 0 everywhere nothing matches, and without forced
// pairs the result is the identity with neutral tones. Forced pairs off either image are skipped;
// those inside are used.
TEST(EstimateColorTransform, MaskedKindAndForcedMatches) {
  auto source = ColourScene(10, 10, 160, 120, false),
       reference = ColourScene(10, 10, 160, 120, true);
  for (int64_t y = 0; y < 120; ++y)
    for (int64_t x = 0; x < 160; ++x)
      At<float>(*source, x, y, 3) = 0.0f, At<float>(*reference, x, y, 3) = 0.0f;
  ColorMatrixTransform t;
  t.matrix[1] = 3.0f;
  ASSERT_TRUE(
      QVColorCorrection::estimateColorTransform(3, reference.get(), source.get(), t, nullptr));
  EXPECT_TRUE(SameTransform(t, ColorMatrixTransform()));

  TalvixFeatMatchList forced;
  forced.addMatch(-5.0f, 10.0f, 10.0f, 10.0f, 0.0f);
  forced.addMatch(10.0f, 10.0f, 160.0f, 10.0f, 0.0f);
  forced.addMatch(NAN, 10.0f, 10.0f, 10.0f, 0.0f);
  ColorMatrixTransform f;
  ASSERT_TRUE(
      QVColorCorrection::estimateColorTransform(3, reference.get(), source.get(), f, &forced));
  EXPECT_TRUE(SameTransform(f, ColorMatrixTransform()));
  // Forced pairs at scattered points of the two aligned images give the change itself.
  TalvixFeatMatchList inside;
  std::mt19937 rng(9);
  for (int i = 0; i < 40; ++i) {
    const float x = float(20 + rng() % 120), y = float(20 + rng() % 80);
    inside.addMatch(x, y, x, y, 0.0f);
  }
  ColorMatrixTransform g;
  ASSERT_TRUE(
      QVColorCorrection::estimateColorTransform(3, reference.get(), source.get(), g, &inside));
  EXPECT_NEAR(g.matrix[0], 0.9f, 1e-3f);
  EXPECT_NEAR(g.matrix[5], 1.1f, 1e-3f);
  EXPECT_NEAR(g.matrix[14], 0.05f, 1e-3f);
}

// Samples that are not finite, or so large that their squares are not (near 3e38), take no part
// in the feature kinds: the scale space, the detector and the fit see the rest of the frame and
// recover the colour change as they would without them.
TEST(EstimateColorTransform, FeatureKindsPassOverNonFiniteSamples) {
  auto clean = ColourScene(10, 10, 320, 240, false), reference = ColourScene(3, 6, 320, 240, true);
  for (int32_t type : {2, 3}) {
    ColorMatrixTransform plain;
    ASSERT_TRUE(QVColorCorrection::estimateColorTransform(type, reference.get(), clean.get(), plain,
                                                          nullptr));
    for (const float bad : {INFINITY, 3e38f, NAN}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " value " << bad);
      for (const bool inReference : {false, true}) {
        auto source = ColourScene(10, 10, 320, 240, false);
        auto other = ColourScene(3, 6, 320, 240, true);
        PLImage& hit = inReference ? *other : *source;
        At<float>(hit, 100, 80, 1) = bad;
        At<float>(hit, 200, 150, 0) = bad;
        ColorMatrixTransform t;
        ASSERT_NO_THROW(ASSERT_TRUE(QVColorCorrection::estimateColorTransform(
            type, other.get(), source.get(), t, nullptr)));
        for (int k = 0; k < 16; ++k) {
          ASSERT_TRUE(std::isfinite(t.matrix[k])) << k;
          EXPECT_NEAR(t.matrix[k], plain.matrix[k], 2e-2f) << k;
        }
        for (int k = 0; k < 3; ++k)
          EXPECT_TRUE(std::isfinite(t.matrixTone[k]) && std::isfinite(t.gainsTone[k]));
        // A caller's pair on the bad sample is left out of the fit rather than spoiling it.
        TalvixFeatMatchList forced;
        forced.addMatch(100.0f, 80.0f, 100.0f, 80.0f, 0.0f);
        ColorMatrixTransform f;
        ASSERT_TRUE(
            QVColorCorrection::estimateColorTransform(type, other.get(), source.get(), f, &forced));
        for (int k = 0; k < 16; ++k) EXPECT_NEAR(f.matrix[k], plain.matrix[k], 2e-2f) << k;
      }
    }
  }
  // A frame without a usable sample is refused.
  auto dead = ColourScene(10, 10, 320, 240, false);
  for (int64_t y = 0; y < 240; ++y)
    for (int64_t x = 0; x < 320; ++x)
      for (int k = 0; k < 3; ++k) At<float>(*dead, x, y, k) = INFINITY;
  ColorMatrixTransform t;
  EXPECT_THROW(
      QVColorCorrection::estimateColorTransform(2, reference.get(), dead.get(), t, nullptr), PLErr);
}

} // namespace colour_estimate_tests
