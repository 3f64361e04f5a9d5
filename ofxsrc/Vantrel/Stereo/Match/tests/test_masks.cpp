// The consistency flag image against a literal per-pixel reference, its pinned cases and
// refusals, and the exact rules and operand checks of the matte operations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "match_test_util.h"
#include "ofxsrc/Vantrel/Stereo/Match/StereoMasks.h"

namespace masks_tests {

using matchtest::NoiseView;
using vtest::At;
using vtest::NewImage;
using vtest::Rand15;

const float kInvSqrt3 = static_cast<float>(1.0 / std::sqrt(3.0));

// The flag rule of one pixel, written out: the window clipped to the image, the distances summed
// in single precision row by row, the mean normalised by 1/sqrt(3).
uint8_t ReferenceFlag(const PLImage& a, const PLImage& b, uint8_t flag, int64_t x, int64_t y,
                      float threshold) {
  if (flag == 0) return 255;
  const int64_t x0 = std::max<int64_t>(0, x - 5), x1 = std::min(a.width - 1, x + 5);
  const int64_t y0 = std::max<int64_t>(0, y - 5), y1 = std::min(a.height - 1, y + 5);
  float sum = 0.0f;
  for (int64_t yy = y0; yy <= y1; ++yy) {
    for (int64_t xx = x0; xx <= x1; ++xx) {
      const float* p = &At<float>(a, xx, yy);
      const float* q = &At<float>(b, xx, yy);
      const float dr = p[0] - q[0], dg = p[1] - q[1], db = p[2] - q[2];
      sum += std::sqrt(dr * dr + dg * dg + db * db);
    }
  }
  const float mean = sum / static_cast<float>((y1 - y0 + 1) * (x1 - x0 + 1));
  return mean * kInvSqrt3 > threshold ? 255 : 0;
}

// A flag image with holes (0) at about one pixel in four, other pixels 1..255.
std::unique_ptr<PLImage> Flags(int64_t w, int64_t h, uint32_t seed, int32_t bottomUp = 0) {
  auto f = NewImage(w, h, 1, kPLPixel8, bottomUp);
  Rand15 r(seed);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      At<uint8_t>(*f, x, y) = r.Next() % 4 == 0 ? 0 : static_cast<uint8_t>(1 + r.Next() % 255);
    }
  }
  return f;
}

TEST(FlagImage, MatchesThePerPixelRuleOnEverySizeOrientationAndThreadCount) {
  struct Size {
    int64_t w, h;
  };
  // Narrower than a window, one window, wide enough for the sixteen-pixel interior runs with a
  // tail on either side, and for the sixty-four-pixel runs followed by sixteen-pixel ones.
  const Size sizes[] = {{1, 1}, {3, 2}, {11, 11}, {26, 7}, {43, 23}, {70, 12}, {165, 13}};
  const float thresholds[] = {0.0f, 0.17f, 0.19f, 0.21f, 2.0f};
  uint32_t seed = 1;
  for (const Size& s : sizes) {
    for (int32_t bottomUp : {0, 1}) {
      auto a = NoiseView(s.w, s.h, seed++, bottomUp);
      // The reference differs from the view by a varying amount, so that means spread around
      // the thresholds.
      auto b = NoiseView(s.w, s.h, seed++, 1 - bottomUp);
      for (int64_t y = 0; y < s.h; ++y) {
        for (int64_t x = 0; x < s.w; ++x) {
          float* p = &At<float>(*b, x, y);
          const float* q = &At<float>(*a, x, y);
          for (int c = 0; c < 3; ++c) p[c] = q[c] + (p[c] - q[c]) * (x % 5) * 0.25f;
        }
      }
      auto original = Flags(s.w, s.h, seed++, bottomUp);
      for (float t : thresholds) {
        for (int32_t threads : {1, 8}) {
          SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " bottomUp " << bottomUp
                                          << " threshold " << t << " threads " << threads);
          vtest::Processors p(threads);
          vtest::AtEveryKernelLevel(PLKernelFamily::StereoFlagRows, [&] {
            auto flag = Flags(s.w, s.h, seed - 1, bottomUp);
            QVCalFlagImage(a.get(), b.get(), flag.get(), t);
            for (int64_t y = 0; y < s.h; ++y) {
              for (int64_t x = 0; x < s.w; ++x) {
                ASSERT_EQ(At<uint8_t>(*flag, x, y),
                          ReferenceFlag(*a, *b, At<uint8_t>(*original, x, y), x, y, t))
                    << x << "," << y;
              }
            }
          });
        }
      }
    }
  }
}

TEST(FlagImage, HolesAlwaysAndCoveredPixelsOnlyBeyondTheThreshold) {
  auto a = NoiseView(20, 14, 7);
  auto same = NoiseView(20, 14, 7);
  // Nothing covered: every pixel is flagged, whatever the threshold.
  auto holes = NewImage(20, 14, 1, kPLPixel8);
  QVCalFlagImage(a.get(), same.get(), holes.get(), 1000.0f);
  for (uint8_t v : vtest::Bytes(*holes)) ASSERT_EQ(v, 255);
  // Identical views: every covered pixel is kept, also at threshold 0.
  auto covered = Flags(20, 14, 3);
  auto before = vtest::Bytes(*covered);
  QVCalFlagImage(a.get(), same.get(), covered.get(), 0.0f);
  const auto after = vtest::Bytes(*covered);
  for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i], before[i] == 0 ? 255 : 0) << i;

  // Black against white in all three channels is a distance of 1 after normalisation.
  auto black = NewImage(12, 12, 4, kPLPixelFloat);
  auto white = NewImage(12, 12, 4, kPLPixelFloat);
  for (int64_t y = 0; y < 12; ++y)
    for (int64_t x = 0; x < 12; ++x) vtest::Set<float>(*white, x, y, {1, 1, 1, 1});
  for (float t : {0.999f, 1.001f}) {
    auto flag = NewImage(12, 12, 1, kPLPixel8);
    QVCalFlagImage(black.get(), white.get(), flag.get(), 0.0f);
    ASSERT_EQ(At<uint8_t>(*flag, 6, 6), 255);
    std::fill(flag->pixels, flag->pixels + 144, uint8_t{9});
    QVCalFlagImage(black.get(), white.get(), flag.get(), t);
    EXPECT_EQ(At<uint8_t>(*flag, 6, 6), t < 1.0f ? 255 : 0) << t;
  }
}

TEST(FlagImage, CornerWindowIsSixBySix) {
  auto a = NewImage(20, 20, 4, kPLPixelFloat);
  auto b = NewImage(20, 20, 4, kPLPixelFloat);
  vtest::Set<float>(*b, 5, 5, {1, 1, 1, 1}); // inside the corner's window
  vtest::Set<float>(*b, 6, 0, {1, 1, 1, 1}); // just outside it
  EXPECT_EQ(MeanColorDistance(20, 20, a.get(), b.get(), 0, 0, 5), std::sqrt(3.0f) / 36.0f);
  EXPECT_EQ(MeanColorDistance(20, 20, a.get(), b.get(), 19, 19, 5), 0.0f);
  // Interior: 121 pixels, both differing ones inside.
  EXPECT_EQ(MeanColorDistance(20, 20, a.get(), b.get(), 5, 5, 5),
            (std::sqrt(3.0f) + std::sqrt(3.0f)) / 121.0f);
}

TEST(FlagImage, RefusesImagesThatDoNotFit) {
  auto a = NoiseView(8, 6, 1);
  auto b = NoiseView(8, 6, 2);
  auto flag = NewImage(8, 6, 1, kPLPixel8);
  auto narrow = NoiseView(7, 6, 3);
  auto bytes = NewImage(8, 6, 4, kPLPixel8);
  auto wideFlag = NewImage(8, 6, 4, kPLPixel8);
  struct Case {
    const char* label;
    PLImage *a, *b, *flag;
  };
  const Case cases[] = {
      {"no view", nullptr, b.get(), flag.get()},
      {"no reference", a.get(), nullptr, flag.get()},
      {"no flags", a.get(), b.get(), nullptr},
      {"narrower reference", a.get(), narrow.get(), flag.get()},
      {"8-bit view", bytes.get(), b.get(), flag.get()},
      {"4-channel flags", a.get(), b.get(), wideFlag.get()},
  };
  const auto untouched = vtest::Bytes(*flag);
  for (const Case& c : cases) {
    EXPECT_EQ(vtest::Code([&] { QVCalFlagImage(c.a, c.b, c.flag, 0.1f); }), kPLErrInvalid)
        << c.label;
  }
  EXPECT_EQ(vtest::Bytes(*flag), untouched);
}

// ---- matte operations ---------------------------------------------------------------------------

std::unique_ptr<PLImage> Row(std::vector<uint8_t> values, int32_t pixelType = kPLPixel8) {
  auto im = NewImage(static_cast<int64_t>(values.size()), 1, 1, pixelType);
  for (size_t i = 0; i < values.size(); ++i) {
    if (pixelType == kPLPixel8)
      At<uint8_t>(*im, static_cast<int64_t>(i), 0) = values[i];
    else
      At<uint16_t>(*im, static_cast<int64_t>(i), 0) = values[i];
  }
  return im;
}

std::vector<uint8_t> Values(const PLImage& im) { return vtest::Bytes(im); }

TEST(MatteOperations, ExactRules) {
  // Mask values around the 64 boundary against matte and reference values around it.
  const std::vector<uint8_t> m = {65, 65, 65, 64, 255, 255, 0, 200};
  const std::vector<uint8_t> a = {65, 64, 65, 255, 255, 255, 255, 0};
  const std::vector<uint8_t> r = {65, 65, 64, 255, 255, 65, 255, 255};
  {
    auto mask = Row(m);
    auto matte = Row(a), reference = Row(r);
    EXPECT_EQ(ExcludeMatteFromMask(mask.get(), matte.get(), reference.get()), 0);
    EXPECT_EQ(Values(*mask), (std::vector<uint8_t>{0, 65, 65, 64, 0, 0, 0, 200}));
  }
  // Without a reference (none, or one without width), any non-zero matte value clears.
  auto empty = std::make_unique<PLImage>();
  for (PLImage* reference : {static_cast<PLImage*>(nullptr), empty.get()}) {
    auto mask = Row(m);
    auto matte = Row(a);
    EXPECT_EQ(ExcludeMatteFromMask(mask.get(), matte.get(), reference), 0);
    EXPECT_EQ(Values(*mask), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 200}));
  }
  {
    auto mask = Row({255, 255, 1, 0, 200, 255});
    auto other = Row({255, 0, 0, 0, 128, 1});
    EXPECT_EQ(MultiplyMaskByInverse(mask.get(), other.get()), 0);
    // 255 x 255 x 0.003921568 = 254.99996 truncates to 254; 127 x 200 x ... = 99.6 to 99.
    EXPECT_EQ(Values(*mask), (std::vector<uint8_t>{0, 254, 0, 0, 99, 253}));
  }
}

TEST(MatteOperations, OperandsThatDoNotPairLeaveTheMask) {
  const std::vector<uint8_t> m = {255, 10, 0, 255};
  auto wide = NewImage(4, 1, 4, kPLPixel8);
  std::fill(wide->pixels, wide->pixels + 16, uint8_t{255});
  struct Case {
    const char* label;
    std::unique_ptr<PLImage> matte;
  };
  Case cases[] = {
      {"16-bit matte", Row({255, 255, 255, 255}, kPLPixel16)},
      {"narrower matte", Row({255, 255, 255})},
      {"wider matte", Row({255, 255, 255, 255, 255})},
      {"4-channel matte", std::move(wide)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (int op = 0; op < 3; ++op) {
      auto mask = Row(m);
      auto reference = Row({255, 255, 255, 255});
      if (op == 0) ExcludeMatteFromMask(mask.get(), c.matte.get(), reference.get());
      if (op == 1) ClearMaskWhereMatte(mask.get(), c.matte.get());
      if (op == 2) MultiplyMaskByInverse(mask.get(), c.matte.get());
      EXPECT_EQ(Values(*mask), m) << op;
    }
  }
  // A reference that does not pair with the mask is not read past its end.
  auto mask = Row(m);
  auto matte = Row({255, 255, 255, 255});
  auto shortReference = Row({255, 255});
  ExcludeMatteFromMask(mask.get(), matte.get(), shortReference.get());
  EXPECT_EQ(Values(*mask), m);
  EXPECT_EQ(ClearMaskWhereMatte(nullptr, matte.get()), 0);
  EXPECT_EQ(ClearMaskWhereMatte(mask.get(), nullptr), 0);
}

TEST(MatteOperations, RowsOfEveryOrientationAndThreadCount) {
  // Tall enough to be split over threads; the rule is per pixel, so a split cannot change it.
  const int64_t w = 9, h = 70;
  for (int32_t threads : {1, 8}) {
    vtest::Processors p(threads);
    auto mask = NewImage(w, h, 1, kPLPixel8, 1);
    auto matte = NewImage(w, h, 1, kPLPixel8, 0);
    Rand15 r(5);
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        At<uint8_t>(*mask, x, y) = static_cast<uint8_t>(r.Next());
        At<uint8_t>(*matte, x, y) = r.Next() % 2 ? 0 : static_cast<uint8_t>(r.Next() | 1);
      }
    }
    auto expected = NewImage(w, h, 1, kPLPixel8, 0);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x)
        At<uint8_t>(*expected, x, y) = At<uint8_t>(*matte, x, y) ? 0 : At<uint8_t>(*mask, x, y);
    ClearMaskWhereMatte(mask.get(), matte.get());
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x)
        ASSERT_EQ(At<uint8_t>(*mask, x, y), At<uint8_t>(*expected, x, y)) << threads;
  }
}

} // namespace masks_tests
