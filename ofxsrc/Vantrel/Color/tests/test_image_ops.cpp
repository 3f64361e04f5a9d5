// The image operations behind the VantrelColor pipeline, called directly: the compression curve
// and its inverse, Compress highlights, Pre-equalize, the grey ramp, Gamma compensate, the float
// clamp, the change limit, the luminance write and line drawing; each against its formula or a
// plain reference computation, with its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image/pixels/BlendGamma.h"
#include "image/pixels/PixelOps.h"
#include "ofxsrc/Vantrel/Color/ColorImageOps.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"
#include "testsupport/photographs.h"

namespace image_ops_tests {

using vtest::At;
using vtest::Code;

using Formula = std::function<std::array<float, 4>(int x, int y)>;

// A float RGBA image of pixels f(x, y).
std::unique_ptr<PLImage> FloatImage(int w, int h, const Formula& f) {
  auto image = vtest::NewImage(w, h, 4, kPLPixelFloat);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto p = f(x, y);
      for (int c = 0; c < 4; ++c) At(*image, x, y, c) = p[c];
    }
  return image;
}

std::unique_ptr<PLImage> Copy(const PLImage& image) {
  auto copy = vtest::NewImage(image.width, image.height, image.channels, image.pixelType);
  EXPECT_EQ(copy->Copy(const_cast<PLImage*>(&image)), 0);
  return copy;
}

// Pseudo-random values of [lo, hi) from a seed and a position.
float Noise(int seed, int x, int y, int c, float lo, float hi) {
  uint32_t s = static_cast<uint32_t>(seed * 7919 + x * 104729 + y * 1299709 + c * 15485863);
  s ^= s >> 13;
  s *= 0x5bd1e995u;
  s ^= s >> 15;
  return lo + (hi - lo) * static_cast<float>(s % 100000u) / 100000.0f;
}

Formula NoisyPicture(int seed, float lo = 0.0f, float hi = 1.0f) {
  return [=](int x, int y) {
    return std::array<float, 4>{Noise(seed, x, y, 0, lo, hi), Noise(seed, x, y, 1, lo, hi),
                                Noise(seed, x, y, 2, lo, hi), (x + y) % 9 == 0 ? 0.0f : 1.0f};
  };
}

// The row of the curve table, evaluated as the formula is written.
float Row(int k, float v) {
  static const float a[7][6] = {{1, 0, 0, 1, 0, 1},
                                {1, 0, 0, 0.937182009f, 0.0117726997f, 1},
                                {1.43506002f, 0.91573298f, 0.5f, 0.842795014f, 0.0455209017f, 0.5f},
                                {1.27550995f, 0.962083995f, 1, 1, 0, 0},
                                {1.20114994f, 0.983179986f, 1, 1, 0, 0},
                                {1.11670995f, 1.00712001f, 1, 1, 0, 0},
                                {0, 0, 0, 0, 0, 0}};
  return std::log(a[k][0] * v + a[k][1]) * a[k][2] + (a[k][3] * v + a[k][4]) * a[k][5];
}

// ---- Compression curve -------------------------------------------------------------------------

TEST(ColorCompressCurve, FollowsItsRowsAndLeavesTheLowerTones) {
  // 100 % adjustment: strength 0.5, row 2 alone.
  EXPECT_FLOAT_EQ(CompressCurve(1.0f, 0.5f), 0.8715343f);
  EXPECT_EQ(CompressCurve(1.0f, 0.5f), Row(2, 1.0f));
  struct Case {
    float s;
    int row;
    float t; // blend towards row + 1
  };
  // Strength x 100 between two breakpoints blends their rows; above 100 it is held to 100.
  for (const Case& c : {Case{0.1f, 0, 0.4f}, Case{0.6f, 2, 0.4f}, Case{0.8f, 3, 5.0f / 12.0f},
                        Case{0.935f, 4, 6.5f / 13.0f}, Case{3.0f, 4, 1.0f}}) {
    SCOPED_TRACE(c.s);
    for (float v : {0.25f, 0.5f, 0.9f, 1.0f}) {
      EXPECT_NEAR(CompressCurve(v, c.s), Row(c.row, v) * (1 - c.t) + Row(c.row + 1, v) * c.t, 1e-6);
    }
  }
  for (float s : {0.0f, -0.4f}) EXPECT_EQ(CompressCurve(0.8f, s), 0.8f) << s;
  for (float s : {0.2f, 0.5f, 1.0f}) {
    for (float v : {0.0f, 0.1f, 0.2499f}) EXPECT_EQ(CompressCurve(v, s), v);
  }
}

TEST(ColorCompressCurve, InverseUndoesTheCurveOnTheUpperTones) {
  // The curve steps a little below 0.25 where it starts (0.2494 at 100 %), so values just above
  // 0.25 have no inverse of their own; from 0.255 on the inverse finds them to its tolerance.
  for (float s : {0.1f, 0.37f, 0.5f, 0.75f, 1.0f}) {
    SCOPED_TRACE(s);
    for (int i = 0; i <= 300; ++i) {
      const float v = 0.255f + 0.745f * static_cast<float>(i) / 300.0f;
      EXPECT_NEAR(InverseCompressCurve(CompressCurve(v, s), s), v, 1e-5);
    }
    EXPECT_NEAR(InverseCompressCurve(CompressCurve(0.25f, s), s), 0.25f, 4e-3);
  }
  EXPECT_EQ(InverseCompressCurve(0.7f, 0.0f), 0.7f);
  EXPECT_EQ(InverseCompressCurve(0.2f, 0.5f), 0.2f);
  // A value that is not a number ends the search.
  EXPECT_LT(InverseCompressCurve(NAN, 0.5f), 1e-5f);
}

TEST(ColorCompressCurve, TableHoldsTheCurveInThreePlanes) {
  const int n = 64;
  for (float s : {0.5f, -0.5f}) {
    float* table = BuildCompressLUT(s, n);
    ASSERT_NE(table, nullptr);
    for (int i = 0; i <= n; ++i) {
      const float v = static_cast<float>(i) * (1.0f / n);
      const float c = s >= 0 ? CompressCurve(v, s) : InverseCompressCurve(v, -s);
      for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(table[plane * (n + 1) + i], n * c);
    }
    QVMemFree(table);
  }
  EXPECT_EQ(BuildCompressLUT(0.5f, 0), nullptr);
}

// ---- Compress highlights -----------------------------------------------------------------------

TEST(ColorCompressHighlights, MapsTheUnitRangeAndItsInverseBringsItBack) {
  // Values on the table's grid, away from the step of the curve at 0.25.
  auto image = FloatImage(37, 11, [](int x, int y) {
    std::array<float, 4> p{};
    for (int c = 0; c < 3; ++c) {
      const int k = (x * 71 + y * 13 + c * 5) % 995;
      p[c] = static_cast<float>(k < 240 ? k : k + 30) / 1024.0f;
    }
    p[3] = (x + y) % 5 == 0 ? 0.0f : 0.75f;
    return p;
  });
  auto original = Copy(*image);
  ASSERT_EQ(CompressHighlights(image.get(), 1.0f, 1024), 0);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 37; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float v = At(*original, x, y, c);
        EXPECT_NEAR(At(*image, x, y, c), CompressCurve(v, 0.5f), 1e-6) << x << "," << y;
      }
      EXPECT_EQ(At(*image, x, y, 3), At(*original, x, y, 3));
    }
  ASSERT_EQ(CompressHighlights(image.get(), -1.0f, 1024), 0);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 37; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(At(*image, x, y, c), At(*original, x, y, c), 2e-5);
}

TEST(ColorCompressHighlights, FloatValuesAboveOneAreMappedOnTheirRangeUnclamped) {
  // Colours over [0, 2], alpha 0.5 and 1.5: nothing is clamped; the curve runs over [0, 2].
  auto image = FloatImage(5, 3, [](int x, int y) {
    const float v = static_cast<float>(x) * 0.5f;
    return std::array<float, 4>{v, v * 0.5f, 0.0f, y == 1 ? 1.5f : 0.5f};
  });
  auto original = Copy(*image);
  ASSERT_EQ(CompressHighlights(image.get(), 1.0f, 1024), 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float v = At(*original, x, y, c);
        EXPECT_NEAR(At(*image, x, y, c), 2.0f * CompressCurve(v / 2.0f, 0.5f), 5e-5);
      }
      EXPECT_EQ(At(*image, x, y, 3), At(*original, x, y, 3));
    }
  // The brightest value stays above 1.
  EXPECT_NEAR(At(*image, 4, 0, 0), 2.0f * 0.8715343f, 5e-5);
  // One value outside [0, 1] has no range to be mapped on: it stays.
  auto flat = FloatImage(3, 3, [](int, int) { return std::array<float, 4>{1.5f, 1.5f, 1.5f, 1}; });
  ASSERT_EQ(CompressHighlights(flat.get(), 1.0f, 1024), 0);
  EXPECT_EQ(At(*flat, 1, 1, 0), 1.5f);
  // A value that is not finite takes no part in the range: the finite ones are mapped on their
  // own, and the result is not finite only where the image was not.
  auto infinite = FloatImage(2, 2, [](int x, int) {
    return std::array<float, 4>{x == 0 ? INFINITY : 0.5f, 0.25f, 0, 1};
  });
  ASSERT_EQ(CompressHighlights(infinite.get(), 1.0f, 1024), 0);
  for (int y = 0; y < 2; ++y) {
    EXPECT_NEAR(At(*infinite, 1, y, 0), CompressCurve(0.5f, 0.5f), 5e-5);
    EXPECT_NEAR(At(*infinite, 0, y, 1), CompressCurve(0.25f, 0.5f), 5e-5);
    for (int x = 0; x < 2; ++x)
      for (int c = 1; c < 3; ++c) EXPECT_TRUE(std::isfinite(At(*infinite, x, y, c)));
  }
  EXPECT_EQ(CompressHighlights(nullptr, 1.0f, 1024), kPLErrInvalid);
}

TEST(ColorCompressHighlights, UndoOnThePassRangeBringsBackValuesAboveOne) {
  // Colours over [0, 2] on the table's grid of that range, away from the curve's step at 0.5.
  auto image = FloatImage(29, 13, [](int x, int y) {
    std::array<float, 4> p{};
    for (int c = 0; c < 3; ++c) {
      const int k = (x * 67 + y * 17 + c * 7) % 1000;
      p[c] = static_cast<float>(k < 240 ? k : k + 24) / 512.0f;
    }
    if (x == 0 && y == 0) p = {0.0f, 0.0f, 2.0f, 1.0f};
    p[3] = 1.0f;
    return p;
  });
  auto original = Copy(*image);
  CompressionRange range;
  ASSERT_EQ(MeasureCompressionRange(image.get(), &range), 0);
  EXPECT_EQ(range.lo, 0.0f);
  EXPECT_EQ(range.hi, 2.0f);
  for (float amount : {0.5f, 1.0f}) {
    SCOPED_TRACE(amount);
    ASSERT_EQ(CompressHighlights(image.get(), amount, 1024, range), 0);
    EXPECT_LT(At(*image, 0, 0, 2), 1.9f);
    ASSERT_EQ(CompressHighlights(image.get(), -amount, 1024, range), 0);
    for (int y = 0; y < 13; ++y)
      for (int x = 0; x < 29; ++x)
        for (int c = 0; c < 3; ++c) {
          const float v = At(*original, x, y, c);
          EXPECT_NEAR(At(*image, x, y, c), v, 2e-5 * std::max(1.0f, v)) << x << "," << y;
        }
  }
  // Within [0, 1] the range is the unit range whatever the colours measure.
  auto unit = FloatImage(3, 2, [](int x, int) {
    return std::array<float, 4>{0.2f + 0.1f * x, 0.5f, 0.6f, 1.0f};
  });
  ASSERT_EQ(MeasureCompressionRange(unit.get(), &range), 0);
  EXPECT_EQ(range.lo, 0.0f);
  EXPECT_EQ(range.hi, 1.0f);
  // A range of no width outside [0, 1] leaves the image to the pass and to its undo alike, even
  // when the undo meets an image that has spread since.
  auto flat = FloatImage(3, 3, [](int, int) { return std::array<float, 4>{1.5f, 1.5f, 1.5f, 1}; });
  ASSERT_EQ(MeasureCompressionRange(flat.get(), &range), 0);
  EXPECT_EQ(range.lo, 1.5f);
  EXPECT_EQ(range.hi, 1.5f);
  At(*flat, 1, 1, 0) = 3.0f;
  for (float s : {1.0f, -1.0f}) ASSERT_EQ(CompressHighlights(flat.get(), s, 1024, range), 0);
  EXPECT_EQ(At(*flat, 1, 1, 0), 3.0f);
  EXPECT_EQ(At(*flat, 2, 2, 1), 1.5f);
  EXPECT_EQ(CompressHighlights(flat.get(), 1.0f, 1024, CompressionRange{0.0f, INFINITY}),
            kPLErrInvalid);
  EXPECT_EQ(CompressHighlights(nullptr, 1.0f, 1024, CompressionRange{}), kPLErrInvalid);
}

// ---- Pre-equalize and the grey ramp ------------------------------------------------------------

TEST(ColorPreEqualize, GreyRampRowsByPixelType) {
  struct Case {
    int32_t type;
    double full;
  };
  for (const Case& c : {Case{kPLPixel8, 255}, Case{kPLPixel16, 65535}, Case{kPLPixelFloat, 1}}) {
    auto ramp = vtest::NewImage(3, 256, 4, c.type, 1);
    FillGreyRamp(ramp.get());
    for (int y : {0, 1, 100, 255}) {
      const double v = y / 255.0 * c.full;
      const double got = c.type == kPLPixel8    ? At<uint8_t>(*ramp, 2, y, 1)
                         : c.type == kPLPixel16 ? At<uint16_t>(*ramp, 2, y, 1)
                                                : At<float>(*ramp, 2, y, 1);
      EXPECT_NEAR(got, c.type == kPLPixelFloat ? v : std::floor(v + 0.5), 1e-6) << y;
    }
  }
  // Only RGBA images are filled.
  auto grey = vtest::NewImage(3, 4, 1, kPLPixelFloat);
  FillGreyRamp(grey.get());
  EXPECT_EQ(At(*grey, 1, 3), 0.0f);
}

TEST(ColorPreEqualize, AmountZeroKeepsTheImageAndOneFlattensItsHistogram) {
  // Values crowded into the dark end.
  const Formula crowded = [](int x, int y) {
    const float v = std::pow(static_cast<float>(x + 64 * y) / 4095.0f, 4.0f);
    return std::array<float, 4>{v, v, v, 1};
  };
  auto image = FloatImage(64, 64, crowded);
  auto original = Copy(*image);
  ASSERT_EQ(PreEqualize(image.get(), 0.0f), 0);
  EXPECT_EQ(vtest::Bytes(*image), vtest::Bytes(*original));

  ASSERT_EQ(PreEqualize(image.get(), 1.0f), 0);
  // Equalised: the pixels spread evenly over [0, 1], so the quantiles follow the ramp.
  std::vector<float> values;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) values.push_back(At(*image, x, y, 0));
  std::sort(values.begin(), values.end());
  for (double q : {0.1, 0.25, 0.5, 0.75, 0.9}) {
    EXPECT_NEAR(values[static_cast<size_t>(q * (values.size() - 1))], q, 0.02) << q;
  }
  auto rgb = vtest::NewImage(4, 4, 3, kPLPixelFloat);
  EXPECT_EQ(PreEqualize(rgb.get(), 1.0f), kPLErrInvalid);
}

// ---- Gamma compensate --------------------------------------------------------------------------

TEST(ColorEstimateGamma, FindsTheGammaThatMatchesTheContrast) {
  auto reference = FloatImage(32, 16, [](int x, int y) {
    const float v = static_cast<float>(x + 32 * y) / 511.0f;
    return std::array<float, 4>{v, v * 0.8f, v * 0.6f, 1};
  });
  struct Case {
    float applied; // PLGamma of the reference that makes the image
    float expected;
  };
  // The same contrast keeps g0; an image made with gamma 0.5 is brought back by 2; one made with
  // gamma 2 by 0.5.
  for (const Case& c : {Case{1.0f, 1.0f}, Case{0.5f, 2.0f}, Case{2.0f, 0.5f}}) {
    SCOPED_TRACE(c.applied);
    auto image = Copy(*reference);
    if (c.applied != 1.0f) {
      ASSERT_EQ(PLGamma(*image, c.applied), 0);
    }
    float g = 1.0f;
    EXPECT_EQ(EstimateGamma(image.get(), reference.get(), &g, 1.0f), 0);
    EXPECT_FLOAT_EQ(g, c.expected);
  }
  // A failure inside keeps the preset gamma.
  auto half = vtest::NewImage(4, 4, 4, kPLPixelHalf);
  float g = 0.7f;
  EXPECT_EQ(EstimateGamma(half.get(), reference.get(), &g, 1.0f), 0);
  EXPECT_EQ(g, 0.7f);
}

// ---- Float clamp -------------------------------------------------------------------------------

TEST(ColorClampFloatChannels, HoldsEveryChannelToTheBounds) {
  auto image = FloatImage(4, 1, [](int x, int) {
    const float v[4] = {-0.5f, 0.0f, 0.4f, 1.7f};
    return std::array<float, 4>{v[x], v[(x + 1) % 4], v[(x + 2) % 4], v[(x + 3) % 4]};
  });
  PLClampFloatChannels(image.get(), 1.0f, 0.0f);
  const float expected[4] = {0.0f, 0.0f, 0.4f, 1.0f};
  for (int x = 0; x < 4; ++x)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(At(*image, x, 0, c), expected[(x + c) % 4]);
  // Other pixel types are left alone.
  auto bytes = vtest::NewImage(2, 2, 4, kPLPixel8);
  At<uint8_t>(*bytes, 1, 1, 2) = 200;
  PLClampFloatChannels(bytes.get(), 0.0f, 0.5f);
  EXPECT_EQ(At<uint8_t>(*bytes, 1, 1, 2), 200);
}

// ---- Change limit ------------------------------------------------------------------------------

// The limit written out for one float pixel.
void ReferenceLimit(float* p, const float* o, float strength) {
  if (p[3] == 0.0f) return;
  const float s = o[0] + o[1] + o[2], q = p[0] + p[1] + p[2];
  const float hi = std::max({o[0], o[1], o[2]}), lo = std::min({o[0], o[1], o[2]});
  const float sat = hi > 0.0f ? (hi - lo) / hi : 0.0f;
  const double d1 = strength, d2 = std::fabs(q - s) * 0.33333;
  const double d3 =
      static_cast<float>(static_cast<double>(sat * strength * std::fabs(s)) * 0.33333);
  double d = std::min(d3, std::min(d1, d2));
  if (!(d > 0)) d = 0;
  for (int c = 0; c < 3; ++c) {
    const double diff = p[c] - o[c];
    if (diff > d)
      p[c] = static_cast<float>(o[c] + d);
    else if (-diff > d)
      p[c] = static_cast<float>(o[c] - d);
  }
}

TEST(ColorLimitColorChange, MatchesTheFormulaOnEveryThreadCount) {
  for (float strength : {0.0f, 0.3f, 1.0f, 1.6f}) {
    SCOPED_TRACE(strength);
    auto copy = FloatImage(29, 23, NoisyPicture(1, -0.2f, 1.2f));
    auto image = FloatImage(29, 23, NoisyPicture(2, -0.2f, 1.2f));
    auto expected = Copy(*image);
    for (int y = 0; y < 23; ++y) {
      for (int x = 0; x < 29; ++x) ReferenceLimit(&At(*expected, x, y), &At(*copy, x, y), strength);
    }
    for (int threads : {1, 8}) {
      auto limited = Copy(*image);
      vtest::WithProcessors(threads,
                            [&] { LimitColorChange(limited.get(), copy.get(), strength); });
      EXPECT_EQ(vtest::Bytes(*limited), vtest::Bytes(*expected)) << threads;
    }
  }
}

TEST(ColorLimitColorChange, EdgeCases) {
  // A grey source copy has no saturation: wherever alpha is not 0 the copy's colours come back.
  auto grey = FloatImage(4, 4, [](int x, int) {
    return std::array<float, 4>{0.4f, 0.4f, 0.4f, x == 0 ? 0.0f : 1.0f};
  });
  auto image = FloatImage(4, 4, NoisyPicture(5));
  for (int y = 0; y < 4; ++y) At(*image, 0, y, 3) = 0.0f;
  auto before = Copy(*image);
  LimitColorChange(image.get(), grey.get(), 1.0f);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(At(*image, x, y, c), x == 0 ? At(*before, x, y, c) : 0.4f);
  // A saturated copy whose mean moved by 0.3 per channel lets a channel move by 0.3 at most.
  auto saturated = FloatImage(1, 1, [](int, int) {
    return std::array<float, 4>{0.9f, 0.0f, 0.0f, 1};
  });
  auto moved = FloatImage(1, 1, [](int, int) { return std::array<float, 4>{1.8f, 0.0f, 0.0f, 1}; });
  LimitColorChange(moved.get(), saturated.get(), 1.0f);
  EXPECT_NEAR(At(*moved, 0, 0, 0), 1.2f, 1e-5);
  // A copy without positive colour, negative limits: an unchanged pixel stays unchanged.
  auto dark = FloatImage(1, 1, [](int, int) {
    return std::array<float, 4>{-0.1f, -0.2f, -0.3f, 1};
  });
  auto same = Copy(*dark);
  LimitColorChange(same.get(), dark.get(), -1.0f);
  EXPECT_EQ(vtest::Bytes(*same), vtest::Bytes(*dark));
  // Images that do not fit together are refused.
  auto small = vtest::NewImage(3, 4, 4, kPLPixelFloat);
  EXPECT_EQ(Code([&] { LimitColorChange(image.get(), small.get(), 1.0f); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { LimitColorChange(nullptr, small.get(), 1.0f); }), kPLErrInvalid);
}

TEST(ColorLimitColorChange, IntegerImagesLimitInTheirOwnUnits) {
  // An 8-bit limit is the float limit in steps of 1 / 255, rounded.
  auto copyF = FloatImage(16, 16, NoisyPicture(7));
  auto imageF = FloatImage(16, 16, NoisyPicture(8));
  for (auto* im : {copyF.get(), imageF.get()})
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        for (int c = 0; c < 4; ++c) At(*im, x, y, c) = std::round(At(*im, x, y, c) * 255) / 255;
  auto copy8 = vtest::NewImage(16, 16, 4, kPLPixel8),
       image8 = vtest::NewImage(16, 16, 4, kPLPixel8);
  ASSERT_EQ(PLCopyConvertCentered(copy8.get(), copyF.get()), 0);
  ASSERT_EQ(PLCopyConvertCentered(image8.get(), imageF.get()), 0);
  LimitColorChange(imageF.get(), copyF.get(), 0.5f);
  LimitColorChange(image8.get(), copy8.get(), 0.5f);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(At<uint8_t>(*image8, x, y, c), At(*imageF, x, y, c) * 255.0f, 1.01f);
}

TEST(ColorLimitColorChange, LimitStepMixesAndHoldsByPercent) {
  auto copy = FloatImage(9, 7, NoisyPicture(11));
  auto result = FloatImage(9, 7, NoisyPicture(12));
  auto limited = Copy(*result);
  LimitColorChange(limited.get(), copy.get(), 1.0f);
  struct Case {
    double limit;
    std::function<float(float result, float limited, float copy)> expected;
  };
  const Case cases[] = {
      {0.0, [](float r, float, float) { return r; }},
      {0.5, [](float r, float l, float) { return (r - l) * 0.5f + l; }},
      {1.0, [](float, float l, float) { return l; }},
      {2.0, [](float, float, float o) { return o; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto image = Copy(*result);
    ApplyChangeLimit(image.get(), copy.get(), c.limit);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x) {
        if (At(*result, x, y, 3) == 0.0f) continue;
        for (int ch = 0; ch < 3; ++ch) {
          EXPECT_FLOAT_EQ(
              At(*image, x, y, ch),
              c.expected(At(*result, x, y, ch), At(*limited, x, y, ch), At(*copy, x, y, ch)));
        }
      }
  }
}

// The one rule every road decides the limit step by: on above 0.001, off at it, below it and for
// a limit that is not a number. A limit held in single precision asks as it is held: 0.1% held
// as a float lies just above 0.001.
TEST(ColorLimitColorChange, LimitAppliesAboveOneThousandth) {
  const struct {
    double limit;
    bool applies;
  } cases[] = {
      {0.0, false},  {0.001, false},        {std::nextafter(0.001, 1.0), true},
      {-1.0, false}, {std::nan(""), false}, {static_cast<double>(static_cast<float>(0.001)), true},
      {1.0, true},   {2.0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeLimitApplies(c.limit), c.applies) << c.limit;
  // Off, the step leaves every value as it was, whatever the copy.
  auto copy = FloatImage(5, 4, NoisyPicture(3));
  auto image = FloatImage(5, 4, NoisyPicture(4));
  const auto before = vtest::Bytes(*image);
  ApplyChangeLimit(image.get(), copy.get(), 0.001);
  EXPECT_EQ(vtest::Bytes(*image), before);
}

// ---- Luminance write ---------------------------------------------------------------------------

float Luminance(const float* p) {
  return static_cast<float>(0.29 * p[0] + 0.59 * p[1] + 0.12 * p[2]);
}

TEST(ColorRecombineLuminance, KeepsTheLuminanceAndTakesTheSourceColours) {
  auto copy = FloatImage(31, 17, NoisyPicture(21, 0.05f, 0.95f));
  auto before = FloatImage(31, 17, NoisyPicture(22, 0.0f, 1.0f));
  auto image = Copy(*before);
  auto eightThreads = Copy(*before);
  vtest::WithProcessors(1, [&] { EXPECT_EQ(RecombineLuminance(image.get(), copy.get()), 0); });
  vtest::WithProcessors(8,
                        [&] { EXPECT_EQ(RecombineLuminance(eightThreads.get(), copy.get()), 0); });
  EXPECT_EQ(vtest::Bytes(*image), vtest::Bytes(*eightThreads));
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 31; ++x) {
      const float* p = &At(*image, x, y);
      const float* o = &At(*copy, x, y);
      const float* b = &At(*before, x, y);
      // The luminance is the image's, the alpha untouched.
      EXPECT_NEAR(Luminance(p), Luminance(b), 2e-6) << x << "," << y;
      EXPECT_EQ(p[3], b[3]);
      // Darker than the source: the source's colour, scaled; brighter: moved toward white, so
      // each channel's distance to full scale shrinks by one factor.
      if (Luminance(o) >= Luminance(b)) {
        for (int c = 1; c < 3; ++c) EXPECT_NEAR(p[c] * o[0], p[0] * o[c], 2e-6);
      } else {
        for (int c = 1; c < 3; ++c)
          EXPECT_NEAR((1 - p[c]) * (1 - o[0]), (1 - p[0]) * (1 - o[c]), 2e-6);
      }
    }
  // An image with itself as source copy comes back.
  auto self = Copy(*copy);
  ASSERT_EQ(RecombineLuminance(self.get(), copy.get()), 0);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 31; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(At(*self, x, y, c), At(*copy, x, y, c), 2e-6);
}

// Each row's source colour under its luminance (given as a grey, whose green the finish reads),
// within tolerance of the expected colour.
struct LuminanceRow {
  std::array<float, 3> source;
  float luminance;
  std::array<float, 3> expected;
};

template <size_t N> void ExpectRecombinedRows(const LuminanceRow (&rows)[N], float tolerance) {
  const int n = static_cast<int>(N);
  auto copy = FloatImage(n, 1, [&](int x, int) {
    const auto& s = rows[x].source;
    return std::array<float, 4>{s[0], s[1], s[2], 1.0f};
  });
  auto image = FloatImage(n, 1, [&](int x, int) {
    const float l = rows[x].luminance;
    return std::array<float, 4>{l, l, l, 1.0f};
  });
  ASSERT_EQ(RecombineLuminance(image.get(), copy.get()), 0);
  for (int x = 0; x < n; ++x)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(At(*image, x, 0, c), rows[x].expected[c], tolerance) << x;
}

// Float colours of a luminance near or below 0 taken further below it move by the luminance's
// difference: scaled by it, a near-black colour (luminance 1.6e-5) under -0.001 came out at
// (0.675, -0.05, -1.39), and on a dark plate with negatives matched in Luminance the render
// reached 39 and -80 from a Source within 0.03 of 0. A colour the scale does not magnify keeps
// it, even under a luminance below 0, and black stays black.
TEST(ColorRecombineLuminance, ColoursNearBlackTakenBelowZeroMoveByTheLuminance) {
  const LuminanceRow rows[] = {
      {{-0.0108f, 0.0008f, 0.0223f}, -0.001f, {-0.011816f, -0.000216f, 0.021284f}},
      {{-0.02f, -0.01f, 0.0f}, -0.05f, {-0.0583f, -0.0483f, -0.0383f}},
      {{0.5f, 0.4f, 0.3f}, -0.2f, {-0.2398082f, -0.1918465f, -0.1438849f}},
      {{0.0f, 0.0f, 0.0f}, -0.1f, {0.0f, 0.0f, 0.0f}},
      // Around the boundary -j: a grey gives the luminance either way; a colour keeps the scale
      // down to -j (here -0.146) and moves past it.
      {{0.1f, 0.1f, 0.1f}, -0.1f, {-0.1f, -0.1f, -0.1f}},
      {{0.1f, 0.1f, 0.1f}, -0.11f, {-0.11f, -0.11f, -0.11f}},
      {{0.3f, 0.1f, 0.0f}, -0.14f, {-0.2876712f, -0.0958904f, 0.0f}},
      {{0.3f, 0.1f, 0.0f}, -0.15f, {0.004f, -0.196f, -0.296f}},
  };
  ExpectRecombinedRows(rows, 2e-6f);
}

// Float colours with a channel past white raised move by the luminance's difference: the blend
// towards white divides by the distance the luminance has left to it, which such a colour may
// have a hair of (the first row: 0.000135, where the blend gave (0.03, -0.41, 2.51)) or none
// (the second). A colour within white keeps the blend, past white too (the third), and one
// lowered keeps the scale (the fourth).
TEST(ColorRecombineLuminance, FloatColoursPastWhiteRaisedMoveByTheLuminance) {
  const LuminanceRow rows[] = {
      {{1.3289f, 0.942f, 0.4892f}, 1.0004f, {1.3294349f, 0.9425349f, 0.4897349f}},
      {{1.33f, 1.2f, 0.9f}, 1.25f, {1.3783f, 1.2483f, 0.9482999f}},
      {{0.9f, 0.95f, 0.8f}, 1.02f, {1.0242424f, 1.0121212f, 1.0484847f}},
      {{1.4f, 0.5f, 0.2f}, 0.5f, {0.9655173f, 0.3448276f, 0.137931f}},
  };
  ExpectRecombinedRows(rows, 4e-6f);
}

// Colours far beyond the measured magnitude whose steps overflow single precision take the same
// steps in double: a grey of -9.55e26 raised to -5e26 came out at -inf, a colour of 3e38 and 1e38
// lowered to 1e38 at +inf.
TEST(ColorRecombineLuminance, ColoursBeyondTheMeasuredMagnitudeStayFinite) {
  // Within a float's rounding of the values.
  const LuminanceRow raised[] = {{{-9.55e26f, -9.55e26f, -9.55e26f},
                                  -5e26f,
                                  {-4.99999994e26f, -4.99999994e26f, -4.99999994e26f}}};
  ExpectRecombinedRows(raised, 1e20f);
  const LuminanceRow lowered[] = {
      {{3e38f, 1e38f, 0.0f}, 1e38f, {2.05479449e38f, 6.84931496e37f, 0.0f}}};
  ExpectRecombinedRows(lowered, 1e32f);
}

// A colour whose luminance lies beyond the measured magnitude takes a luminance a few roundings
// away (as a match by an amount of 0 gives it) by the scale, each channel within a millionth of
// its own: moved by the difference (1.5e18 here), its channels of 1.64 and 0.3 came out at
// 1.5e18.
TEST(ColorRecombineLuminance, ColoursOfALuminanceBeyondTheMeasuredMagnitudeKeepTheirShape) {
  const float colour[3] = {5.05e24f, 1.64f, 0.3f};
  for (const float luminance :
       {1.46450013e24f * (1.0f - 1e-6f), 1.46450013e24f, 1.46450013e24f * (1.0f + 1e-6f)}) {
    auto copy = FloatImage(1, 1, [&](int, int) {
      return std::array<float, 4>{colour[0], colour[1], colour[2], 1.0f};
    });
    auto image = FloatImage(1, 1, [&](int, int) {
      return std::array<float, 4>{luminance, luminance, luminance, 1.0f};
    });
    ASSERT_EQ(RecombineLuminance(image.get(), copy.get()), 0);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(At(*image, 0, 0, c), colour[c], 2e-6 * colour[c]) << luminance << " " << c;
  }
}

// A float colour that is the source copy's own comes back as it is, bit for bit, however near its
// channels cancel in its luminance: read back in single precision, the luminance lay off its own
// there, and the scale to it moved the colour.
TEST(ColorRecombineLuminance, AColourThatIsTheSourcesOwnComesBackAsItIs) {
  const std::array<float, 4> colours[] = {{1560.25f, -767.5f, 3.1f, 1.0f},
                                          {7.68e4f, -3.7725e4f, -1.2e-3f, 1.0f},
                                          {-2.65e5f, 1.302e5f, 7.0f, 1.0f},
                                          {-0.0113f, 0.0012f, 0.0219f, 1.0f},
                                          {0.25f, 0.5f, 0.75f, 1.0f}};
  constexpr int n = static_cast<int>(std::size(colours));
  auto copy = FloatImage(n, 1, [&](int x, int) { return colours[x]; });
  auto image = FloatImage(n, 1, [&](int x, int) { return colours[x]; });
  ASSERT_EQ(RecombineLuminance(image.get(), copy.get()), 0);
  for (int x = 0; x < n; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(At(*image, x, 0, c), colours[x][c]) << x << " " << c;
}

// Photographs in linear light exposed past white (x1.25 to x4), each colour's luminance moved a
// little either way, as a match of the picture to itself moves it: every colour comes out under
// its luminance; raised, a colour with a channel past white moves each channel by the
// luminance's difference, and one within white keeps the blend towards white.
TEST(ColorRecombineLuminance, PhotographsExposedPastWhiteMoveByTheirLuminance) {
  for (const char* name : {"fruits.jpg", "baboon.jpg", "smarties.png"})
    for (const float exposure : {1.25f, 2.0f, 4.0f})
      for (const float delta : {-0.02f, -0.001f, 0.001f, 0.02f}) {
        const auto photo = vtest::Photograph(name, 64);
        ASSERT_TRUE(photo);
        const int w = photo->width, h = photo->height;
        auto copy = FloatImage(w, h, [&](int x, int y) {
          std::array<float, 4> v{0.0f, 0.0f, 0.0f, 1.0f};
          for (int c = 0; c < 3; ++c) v[c] = exposure * std::pow(*photo->at<float>(x, y, c), 2.2f);
          return v;
        });
        auto image = FloatImage(w, h, [&](int x, int y) {
          const float l = Luminance(&At(*copy, x, y)) + delta;
          return std::array<float, 4>{l, l, l, 1.0f};
        });
        auto luminance = Copy(*image);
        ASSERT_EQ(RecombineLuminance(image.get(), copy.get()), 0);
        int64_t pastWhite = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const float* p = &At(*image, x, y);
            const float* o = &At(*copy, x, y);
            const float k = At(*luminance, x, y, 1), j = Luminance(o);
            const std::string at = std::string(name) + " x" + std::to_string(exposure) + " " +
                                   std::to_string(delta) + " at " + std::to_string(x) + "," +
                                   std::to_string(y);
            ASSERT_NEAR(Luminance(p), k, 1e-4f * std::max(1.0f, k)) << at;
            if (!(k > j)) continue;
            if (o[0] > 1.0f || o[1] > 1.0f || o[2] > 1.0f) {
              ++pastWhite;
              for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(p[c], o[c] + (k - j), 2e-6f * std::max(1.0f, o[c])) << at;
            } else {
              for (int c = 1; c < 3; ++c)
                ASSERT_NEAR((1 - p[c]) * (1 - o[0]), (1 - p[0]) * (1 - o[c]), 1e-5f) << at;
            }
          }
        if (exposure >= 2.0f && delta > 0.0f) {
          EXPECT_GT(pastWhite, 0) << name;
        }
      }
}

TEST(ColorRecombineLuminance, LuminanceOfAnyTypeAndRefusals) {
  // Black under a bright luminance becomes grey of that luminance.
  auto image = FloatImage(2, 1, [](int, int) { return std::array<float, 4>{0, 0, 0, 1}; });
  auto black = Copy(*image);
  auto luminance8 = vtest::NewImage(2, 1, 1, kPLPixel8);
  At<uint8_t>(*luminance8, 0, 0) = 51;
  At<uint8_t>(*luminance8, 1, 0) = 255;
  MaskWriteToLumOfRGB(image.get(), luminance8.get(), black.get());
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(At(*image, 0, 0, c), 0.2f);
    EXPECT_FLOAT_EQ(At(*image, 1, 0, c), 1.0f);
  }
  auto wrongSize = vtest::NewImage(3, 1, 1, kPLPixelFloat);
  auto wrongChannels = vtest::NewImage(2, 1, 4, kPLPixelFloat);
  auto wrongType = vtest::NewImage(2, 1, 4, kPLPixel8);
  EXPECT_EQ(Code([&] { MaskWriteToLumOfRGB(image.get(), wrongSize.get(), black.get()); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { MaskWriteToLumOfRGB(image.get(), wrongChannels.get(), black.get()); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { MaskWriteToLumOfRGB(image.get(), luminance8.get(), wrongType.get()); }),
            kPLErrInvalid);
  EXPECT_EQ(RecombineLuminance(image.get(), wrongType.get()), kPLErrInvalid);
  EXPECT_EQ(RecombineLuminance(nullptr, black.get()), kPLErrInvalid);
}

// ---- Line drawing ------------------------------------------------------------------------------

TEST(ColorDrawLine, OnePixelLineBetweenItsEnds) {
  auto image = vtest::NewImage(30, 10, 4, kPLPixel8);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 30; ++x) At<uint8_t>(*image, x, y, 3) = 255;
  auto before = vtest::Bytes(*image);
  PLDrawLine(image.get(), 10, 5, 20, 5, 1, 1, 1, 0, 1);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 30; ++x) {
      const bool on = y == 5 && x >= 10 && x <= 20;
      const uint8_t expected[4] = {uint8_t(on ? 255 : 0), uint8_t(on ? 255 : 0), 0, 255};
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(At<uint8_t>(*image, x, y, c), expected[c]) << x << "," << y;
    }
}

TEST(ColorDrawLine, CoverageFallsOffAndStaysInsideTheImage) {
  // Float: a line between rows gives each neighbouring row half coverage.
  auto image = vtest::NewImage(8, 8, 4, kPLPixelFloat);
  PLDrawLine(image.get(), 2, 3.5f, 5, 3.5f, 1, 1, 0.5f, 0.25f, 1);
  for (int y : {3, 4}) {
    EXPECT_FLOAT_EQ(At(*image, 3, y, 0), 0.5f);
    EXPECT_FLOAT_EQ(At(*image, 3, y, 1), 0.25f);
    EXPECT_FLOAT_EQ(At(*image, 3, y, 3), 0.5f);
  }
  EXPECT_EQ(At(*image, 3, 2, 0), 0.0f);
  // A dot of width 3 has full coverage within 1 of its centre and a ring beyond.
  auto dot = vtest::NewImage(9, 9, 4, kPLPixel16);
  PLDrawLine(dot.get(), 4, 4, 4, 4, 3, 1, 1, 1, 1);
  EXPECT_EQ(At<uint16_t>(*dot, 5, 4, 0), 65535);
  EXPECT_EQ(At<uint16_t>(*dot, 4, 6, 3), 0);
  EXPECT_GT(At<uint16_t>(*dot, 5, 5, 3), 0);
  EXPECT_LT(At<uint16_t>(*dot, 5, 5, 3), 65535);
  // Partly or wholly outside: only pixels inside change; a weight above 1 is full coverage.
  auto edge = vtest::NewImage(6, 6, 4, kPLPixel8);
  PLDrawLine(edge.get(), -20, 0, 3, 0, 1, 1, 1, 1, 7.0f);
  PLDrawLine(edge.get(), 1e30f, 1e30f, 2e30f, 2e30f, 1, 1, 1, 1, 1);
  for (int x = 0; x < 6; ++x) EXPECT_EQ(At<uint8_t>(*edge, x, 0, 0), x <= 3 ? 255 : 0);
  for (int y = 1; y < 6; ++y) EXPECT_EQ(At<uint8_t>(*edge, 2, y, 0), 0);
  // Refusals.
  auto rgb = vtest::NewImage(4, 4, 3, kPLPixel8);
  EXPECT_EQ(Code([&] { PLDrawLine(rgb.get(), 0, 0, 1, 1, 1, 1, 1, 1, 1); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLDrawLine(image.get(), NAN, 0, 1, 1, 1, 1, 1, 1, 1); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLDrawLine(image.get(), 0, 0, 1, 1, INFINITY, 1, 1, 1, 1); }),
            kPLErrInvalid);
}

} // namespace image_ops_tests
