#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "image/pixels/BlendGamma.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/random.h"

namespace {

using namespace vtest;

void SetPixel(PLImage& image, int64_t x, const std::vector<float>& v) {
  for (size_t c = 0; c < v.size(); ++c) Set(image, x, 0, static_cast<int>(c), v[c]);
}

std::vector<float> Pixel(const PLImage& image, int64_t x) {
  std::vector<float> v;
  for (int c = 0; c < image.channels; ++c) v.push_back(Get(image, x, 0, c));
  return v;
}

TEST(Blend, PixelRulesOnWorkedExamples) {
  // clang-format off
  const struct {
    int type, channels;
    float f;
    std::vector<float> a, b, want;
  } cases[] = {
      {kPLPixel8, 4, 0.5f, {200, 100, 0, 255}, {0, 100, 200, 255}, {100, 100, 100, 255}},
      // Blended alpha -255: the pixel is cleared.
      {kPLPixel8, 4, -1.0f, {10, 20, 30, 255}, {40, 50, 60, 0}, {0, 0, 0, 0}},
      // Alpha 382: colour (300, 100, 0) divided by 382/255, alpha the maximum.
      {kPLPixel8, 4, 2.0f, {200, 100, 50, 255}, {100, 100, 100, 128}, {200, 67, 0, 255}},
      // Colour above the blended alpha is clipped to it.
      {kPLPixel8, 4, 0.5f, {250, 0, 0, 100}, {250, 0, 0, 60}, {80, 0, 0, 80}},
      {kPLPixel16, 4, 0.5f, {60000, 0, 1000, 65535}, {0, 2000, 3000, 65535}, {30000, 1000, 2000, 65535}},
      {kPLPixel8, 3, 2.0f, {200, 10, 100}, {100, 20, 100}, {255, 0, 100}},
      {kPLPixel16, 3, 0.25f, {1000, 65535, 3}, {0, 1, 4}, {250, 16385, 4}},
      // Float: alpha 2 halves the colour; colour outside [0, 1] passes unclipped.
      {kPLPixelFloat, 4, 2.0f, {1.5f, -0.5f, 0.5f, 1.5f}, {0.5f, 0.5f, 0.5f, 1.0f}, {1.25f, -0.75f, 0.25f, 1.0f}},
      {kPLPixelFloat, 4, 0.5f, {3.0f, -1.0f, 0.5f, 0.5f}, {1.0f, -1.0f, 0.5f, 0.5f}, {2.0f, -1.0f, 0.5f, 0.5f}},
      {kPLPixelFloat, 4, -1.0f, {0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {kPLPixelFloat, 4, 3.0f, {0.5f, 0.5f, 0.5f, 0.2f}, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 0, 0}},
      {kPLPixelFloat, 3, 2.0f, {2.0f, 0.0f, 0.5f}, {1.0f, 0.5f, 0.5f}, {3.0f, -0.5f, 0.5f}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // a bottom-up and padded, b top-down: each image keeps its own addressing.
    PaddedImage a(1, 1, c.channels, c.type, 1);
    PLImage b(1, 1, c.channels, c.type, 0);
    SetPixel(*a, 0, c.a);
    SetPixel(b, 0, c.b);
    EXPECT_EQ(PLBlend(*a, b, c.f), 1);
    EXPECT_EQ(Pixel(*a, 0), c.want)
        << "type " << c.type << " channels " << c.channels << " f " << c.f;
  }
}

TEST(Blend, ExactFactorsAndRowsOverThreads) {
  const int w = 13, h = 140;
  for (int type : {kPLPixel8, kPLPixel16, kPLPixelFloat, kPLPixelHalf}) {
    PLImage a(w, h, 4, type, 0), b(w, h, 4, type, 1), keep(w, h, 4, type, 0);
    if (type == kPLPixelHalf) {
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w * 4; ++x) {
          reinterpret_cast<uint16_t*>(a.PixelAddress(0, y))[x] = static_cast<uint16_t>(x * 7 + y);
          reinterpret_cast<uint16_t*>(b.PixelAddress(0, y))[x] = static_cast<uint16_t>(x * 3 + y);
        }
    } else {
      Fill(a, 1);
      Fill(b, 2);
    }
    CopyLogical(keep, a);
    EXPECT_EQ(PLBlend(a, b, 1.0f), 1);
    EXPECT_TRUE(SamePixels(a, keep)) << type;
    EXPECT_EQ(PLBlend(a, b, 0.0f), 1);
    EXPECT_TRUE(SamePixels(a, b)) << type;
  }
  // One thread or eight give the same rows.
  PLImage src(w, h, 4, kPLPixel16, 0), b(w, h, 4, kPLPixel16, 0), one(w, h, 4, kPLPixel16, 0),
      eight(w, h, 4, kPLPixel16, 0);
  Fill(src, 5);
  Fill(b, 6);
  CopyLogical(one, src);
  CopyLogical(eight, src);
  {
    Processors p(1);
    PLBlend(one, b, 0.3f);
  }
  {
    Processors p(8);
    PLBlend(eight, b, 0.3f);
  }
  EXPECT_TRUE(SamePixels(one, eight));
  EXPECT_FALSE(SamePixels(one, src));
}

TEST(Blend, RefusesIncompatibleImagesLeavingThemUnchanged) {
  PLImage a(4, 4, 4, kPLPixel8, 0), keep(4, 4, 4, kPLPixel8, 0);
  Fill(a, 3);
  CopyLogical(keep, a);
  PLImage wider(5, 4, 4, kPLPixel8, 0), rgb(4, 4, 3, kPLPixel8, 0),
      floats(4, 4, 4, kPLPixelFloat, 0);
  for (PLImage* b : {&wider, &rgb, &floats}) {
    for (float f : {0.0f, 0.5f}) {
      EXPECT_EQ(PLBlend(a, *b, f), kPLErrInvalid);
      EXPECT_TRUE(SamePixels(a, keep));
    }
  }
  // One or two channels, and half floats that would need arithmetic.
  for (int channels : {1, 2}) {
    PLImage x(4, 4, channels, kPLPixel8, 0), y(4, 4, channels, kPLPixel8, 0);
    Fill(x, 4);
    PLImage xKeep(4, 4, channels, kPLPixel8, 0);
    CopyLogical(xKeep, x);
    EXPECT_EQ(PLBlend(x, y, 0.0f), kPLErrInvalid);
    EXPECT_TRUE(SamePixels(x, xKeep));
  }
  PLImage h1(2, 2, 4, kPLPixelHalf, 0), h2(2, 2, 4, kPLPixelHalf, 0);
  EXPECT_EQ(PLBlend(h1, h2, 0.5f), kPLErrInvalid);
}

TEST(Gamma, IntegerValuesFollowThePowerRule) {
  PLImage image(5, 1, 4, kPLPixel8, 1);
  const float in[5] = {0, 1, 64, 128, 255}, want[5] = {0, 21, 136, 186, 255};
  for (int x = 0; x < 5; ++x) SetPixel(image, x, {in[x], in[x], in[x], in[x]});
  PLGamma(image, 2.2f);
  for (int x = 0; x < 5; ++x) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Get(image, x, 0, c), want[x]) << in[x];
    EXPECT_EQ(Get(image, x, 0, 3), in[x]); // alpha untouched
  }
  // 16-bit: a large image goes through a table of every code, a small one value by value;
  // both follow the rule exactly.
  const int w = 160, h = 160;
  PLImage big(w, h, 4, kPLPixel16, 0), small(4, 1, 4, kPLPixel16, 0);
  Fill(big, 11);
  std::vector<float> before;
  for (int x = 0; x < 4; ++x) SetPixel(small, x, Pixel(big, x));
  for (int x = 0; x < w; ++x) before.push_back(Get(big, x, 0, 1));
  PLGamma(big, 0.4545f);
  PLGamma(small, 0.4545f);
  const float p = static_cast<float>(1.0 / 0.4545f);
  for (int x = 0; x < w; ++x) {
    const float n = before[x] / 65535.0f;
    double r =
        n == 0 ? before[x]
               : std::trunc(std::min(static_cast<double>(std::pow(n, p)) * 65535.0, 65535.0) + 0.5);
    EXPECT_EQ(Get(big, x, 0, 1), r) << before[x];
    if (x < 4) {
      EXPECT_EQ(Get(small, x, 0, 1), Get(big, x, 0, 1));
    }
  }
}

TEST(Gamma, FloatValuesAndRefusals) {
  PLImage image(4, 1, 4, kPLPixelFloat, 0);
  SetPixel(image, 0, {0.0f, -0.5f, 4.0f, 0.25f});
  SetPixel(image, 1, {1.0f, 0.5f, 2.0f, -3.0f});
  // Beyond the magnitude the colour statistics measure, a value is kept: a power would bring it
  // back within it.
  SetPixel(image, 2, {3e38f, -2e18f, 1e18f, 1.0f});
  PLImage copy(4, 1, 4, kPLPixelFloat, 0);
  CopyLogical(copy, image);
  PLGamma(image, 2.2f);
  EXPECT_EQ(Get(image, 0, 0, 0), 0.0f);
  EXPECT_EQ(Get(image, 0, 0, 1), -0.5f); // no real power
  EXPECT_EQ(Get(image, 0, 0, 2), std::pow(4.0f, static_cast<float>(1.0 / 2.2f)));
  EXPECT_EQ(Get(image, 0, 0, 3), 0.25f);
  EXPECT_EQ(Get(image, 1, 0, 3), -3.0f);
  EXPECT_EQ(Get(image, 2, 0, 0), 3e38f);
  EXPECT_EQ(Get(image, 2, 0, 1), -2e18f);
  // The measured magnitude comes back from where a power of 2.2 lays the largest measured values.
  EXPECT_EQ(Get(image, 2, 0, 2), 1e18f);
  PLGamma(copy, 0.5f); // exponent 2
  EXPECT_EQ(Get(copy, 0, 0, 2), 16.0f);
  EXPECT_EQ(Get(copy, 0, 0, 1), 0.25f);
  EXPECT_EQ(Get(copy, 1, 0, 1), 0.25f);
  EXPECT_EQ(Get(copy, 2, 0, 0), 3e38f);
  EXPECT_EQ(Get(copy, 2, 0, 2), kPLLargestMeasuredValue);
  // A measured value stays measured, in order and distinct: a power beyond 1e17 goes on along the
  // line in logarithms from (1e17^(1/10), 1e17) to (1e18, 1e18) (L*a*b* would take a value beyond
  // 1e18 as infinite, and one kept as it was fell below smaller values).
  PLImage steep(2, 1, 4, kPLPixelFloat, 0);
  SetPixel(steep, 0, {1e10f, 100.0f, 6.0f, 1.0f});
  SetPixel(steep, 1, {1e17f, 0.5f, -2.0f, 1.0f});
  PLGamma(steep, 0.1f); // exponent 10
  const double lk = std::log(1e17), lm = std::log(1e18), lx = lk / 10.0;
  const auto line = [&](double x) {
    return static_cast<float>(std::exp(lk + (std::log(x) - lx) * (lm - lk) / (lm - lx)));
  };
  EXPECT_EQ(Get(steep, 0, 0, 0), line(1e10));
  EXPECT_EQ(Get(steep, 0, 0, 1), line(100.0));
  EXPECT_LT(Get(steep, 0, 0, 1), Get(steep, 0, 0, 0));
  EXPECT_GT(Get(steep, 0, 0, 1), 1e17f);
  EXPECT_EQ(Get(steep, 0, 0, 2), std::pow(6.0f, 10.0f));
  EXPECT_EQ(Get(steep, 1, 0, 0), line(1e17));
  EXPECT_LT(Get(steep, 0, 0, 0), Get(steep, 1, 0, 0));
  EXPECT_LE(Get(steep, 1, 0, 0), 1e18f);
  EXPECT_EQ(Get(steep, 1, 0, 1), std::pow(0.5f, 10.0f));
  EXPECT_EQ(Get(steep, 1, 0, 2), 1024.0f);

  for (int channels : {1, 3}) {
    PLImage few(2, 2, channels, kPLPixelFloat, 0);
    EXPECT_THROW(PLGamma(few, 2.2f), PLErr) << channels;
  }
  PLImage half(2, 2, 4, kPLPixelHalf, 0);
  EXPECT_THROW(PLGamma(half, 2.2f), PLErr);
}

} // namespace

namespace {

// The "Gamma Space" pair and a steeper gamma with its inverse: the way back gives every measured
// value the way in took (to the rounding of the exponents: 0.4545 is not 1 / 2.2), however
// large, and keeps the order the way in gave. Magnitudes drawn log-uniformly over the measured
// range, both signs.
TEST(Gamma, TheWayBackGivesEveryValueTheWayInTook) {
  struct Pair {
    float in, back;
  };
  for (const Pair pair : {Pair{kPLGammaLinearize, kPLGammaDelinearize},
                          Pair{kPLGammaDelinearize, kPLGammaLinearize}, Pair{0.3f, 1.0f / 0.3f}}) {
    constexpr int64_t n = 4096;
    PLImage image(n, 1, 4, kPLPixelFloat, 0);
    std::vector<float> before(n);
    uint32_t state = 0x5eedu + static_cast<uint32_t>(pair.in * 1000.0f);
    for (int64_t x = 0; x < n; ++x) {
      state = state * 1664525u + 1013904223u;
      const double u = static_cast<double>(state >> 8) / 16777216.0; // [0, 1)
      const float v = static_cast<float>(std::exp(-20.0 + u * (std::log(1e18) + 20.0)));
      before[x] = (x % 5 == 4) ? -v : std::min(v, 1e18f);
      SetPixel(image, x, {before[x], before[x], before[x], 1.0f});
    }
    PLGamma(image, pair.in);
    std::vector<float> there(n);
    for (int64_t x = 0; x < n; ++x) there[x] = Get(image, x, 0, 0);
    for (int64_t x = 0; x + 1 < n; ++x) {
      if (before[x] > 0.0f && before[x + 1] > 0.0f && before[x] < before[x + 1]) {
        EXPECT_LT(there[x], there[x + 1]) << before[x] << " " << before[x + 1];
      }
    }
    PLGamma(image, pair.back);
    const double rounding = std::fabs(static_cast<double>(PLGammaExponent(pair.in)) *
                                          static_cast<double>(PLGammaExponent(pair.back)) -
                                      1.0);
    for (int64_t x = 0; x < n; ++x) {
      const double v = before[x], got = Get(image, x, 0, 0);
      if (v < 0.0f) {
        EXPECT_EQ(got, v); // no real power: kept both ways
        continue;
      }
      const double allowed = 1e-5 + rounding * std::fabs(std::log(v)) * 1.01;
      EXPECT_NEAR(std::log(got), std::log(v), allowed)
          << pair.in << " then " << pair.back << ": " << before[x] << " gave " << there[x]
          << " and came back as " << got;
    }
  }
}

} // namespace
