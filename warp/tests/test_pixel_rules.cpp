// The average and over rules, and the 360-degree fold of a plotted pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "mesh_test_util.h"
#include "warp/mesh/MeshWrap.h"
#include "warp/mesh/PixelRules.h"

using namespace vtest;

namespace {

using Writer = void (*)(const PLImage*, int32_t, int32_t, const float*, uint8_t*);

struct RuleCase {
  const char* what;
  Writer write;
  int32_t workType;
  uint8_t count;     // count byte before
  float old[4];      // working pixel before
  float colour[4];   // colour handed to the rule
  float expected[4]; // working pixel after
  uint8_t countAfter;
};

// Values are exact in the working type; the float expectations are the rules' own expressions.
const float kAvgF = (1.0f * 0.2f + 0.6f) * 0.5f;
const float kS128 = 128.0f / 255.0f;

// clang-format off
const RuleCase kRules[] = {
    // Average rule, clamped stores, source units kept.
    {"avg u8 first colour rounds and clamps", AverageIntoPixel_U8, kPLPixel8, 0,
     {7, 7, 7, 7}, {10.4f, 10.5f, 254.6f, 300.0f}, {10, 11, 255, 255}, 1},
    {"avg u8 second colour", AverageIntoPixel_U8, kPLPixel8, 1,
     {100, 100, 100, 255}, {200.0f, 0.0f, -3.0f, 255.0f}, {150, 50, 49, 255}, 2},
    {"avg u8 count 254", AverageIntoPixel_U8, kPLPixel8, 254,
     {100, 100, 100, 100}, {200, 200, 200, 200}, {100, 100, 100, 100}, 255},
    {"avg u8 count 255 saturates", AverageIntoPixel_U8, kPLPixel8, 255,
     {100, 100, 100, 100}, {200, 200, 200, 200}, {100, 100, 100, 100}, 255},
    {"avg u8 negative stores 0", AverageIntoPixel_U8, kPLPixel8, 3,
     {0, 1, 0, 0}, {-300.0f, -9.0f, NAN, 0.0f}, {0, 0, 0, 0}, 4},
    {"avg u16 above range", AverageIntoPixel_U16, kPLPixel16, 0,
     {0, 0, 0, 0}, {70000.0f, 65534.6f, 0.49f, 1.0f}, {65535, 65535, 0, 1}, 1},
    {"avg f32 mean", AverageIntoPixel_F32, kPLPixelFloat, 1,
     {0.2f, 0.2f, 0.2f, 0.2f}, {0.6f, 0.6f, 0.6f, 0.6f}, {kAvgF, kAvgF, kAvgF, kAvgF}, 2},
    {"avg f32 keeps 8-bit units", AverageIntoPixel_F32, kPLPixelFloat, 0,
     {0, 0, 0, 0}, {200.0f, 0.0f, 255.0f, 255.0f}, {200.0f, 0.0f, 255.0f, 255.0f}, 1},
    {"avg f32 ignores the old value at count 0", AverageIntoPixel_F32, kPLPixelFloat, 0,
     {NAN, NAN, NAN, NAN}, {1, 2, 3, 4}, {1, 2, 3, 4}, 1},
    // Over rule, same types: the premultiplied over operator.
    {"over u8 blend", ComposeOverPixel_U8_U8, kPLPixel8, 0,
     {100, 50, 0, 128}, {64, 32, 0, 128}, {114, 57, 0, 192}, 1},
    {"over u8 opaque copies", ComposeOverPixel_U8_U8, kPLPixel8, 9,
     {100, 50, 0, 128}, {10.4f, 20.5f, 0, 255}, {10, 21, 0, 255}, 1},
    {"over u8 transparent keeps", ComposeOverPixel_U8_U8, kPLPixel8, 0,
     {100, 50, 3, 128}, {64, 32, 1, 0}, {100, 50, 3, 128}, 1},
    {"over u8 negative zero keeps", ComposeOverPixel_U8_U8, kPLPixel8, 1,
     {100, 50, 3, 128}, {64, 32, 1, -0.0f}, {100, 50, 3, 128}, 1},
    {"over u8 not premultiplied clamps", ComposeOverPixel_U8_U8, kPLPixel8, 0,
     {250, 0, 0, 250}, {250, 0, 0, 128}, {255, 0, 0, 253}, 1},
    {"over f32 blend", ComposeOverPixel_F32_F32, kPLPixelFloat, 0,
     {0.5f, 0.5f, 0.5f, 0.5f}, {0.25f, 0.25f, 0.25f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.75f}, 1},
    {"over u16 blend", ComposeOverPixel_U16_U16, kPLPixel16, 0,
     {65535, 0, 0, 65535}, {0, 0, 0, 65535.0f / 4}, {49151, 0, 0, 65535}, 1},
    // Over rule, differing types: the colour in the working type's units.
    {"over u8 into u16 blend", ComposeOverPixel_U8_U16, kPLPixel16, 0,
     {0, 0, 0, 0}, {128, 64, 0, 128}, {32896, 16448, 0, std::floor(65535.0f * kS128 + 0.5f)}, 1},
    {"over u16 into u8 copy", ComposeOverPixel_U16_U8, kPLPixel8, 0,
     {1, 1, 1, 1}, {65535, 32768, 0, 65535}, {255, 128, 0, 255}, 1},
    {"over f32 into u8 clamps", ComposeOverPixel_F32_U8, kPLPixel8, 0,
     {9, 9, 9, 9}, {2.0f, 0.5f, -1.0f, 1.0f}, {255, 128, 0, 255}, 1},
    {"over u8 into f32 copy", ComposeOverPixel_U8_F32, kPLPixelFloat, 0,
     {0, 0, 0, 0}, {255, 0, 51, 255}, {1.0f, 0.0f, 51.0f * (1.0f / 255.0f), 1.0f}, 1},
    {"over f32 into u16 blend", ComposeOverPixel_F32_U16, kPLPixel16, 0,
     {0, 0, 0, 0}, {0.25f, 0, 0, 0.5f}, {16384, 0, 0, 32768}, 1},
};
// clang-format on

TEST(MeshPixelRules, Table) {
  for (const RuleCase& k : kRules) {
    SCOPED_TRACE(k.what);
    auto work = NewImage(3, 2, 4, k.workType);
    auto count = NewImage(3, 2, 1, kPLPixel8);
    *count->RawPixelAddress(2, 1) = k.count;
    for (int c = 0; c < 4; ++c) Set(*work, 2, 1, c, k.old[c]);
    k.write(count.get(), 2, 1, k.colour, work->RawPixelAddress(2, 1));
    for (int c = 0; c < 4; ++c) {
      if (std::isnan(k.expected[c]))
        EXPECT_TRUE(std::isnan(Get(*work, 2, 1, c))) << "channel " << c;
      else
        EXPECT_EQ(Get(*work, 2, 1, c), k.expected[c]) << "channel " << c;
    }
    EXPECT_EQ(CountAt(*count, 2, 1), k.countAfter);
    for (int64_t y = 0; y < 2; ++y) // no other pixel or count is touched
      for (int64_t x = 0; x < 3; ++x)
        if (x != 2 || y != 1) {
          EXPECT_EQ(CountAt(*count, x, y), 0);
          EXPECT_EQ(Get(*work, x, y, 0), 0.0f);
        }
  }
}

// The running mean over many colours: exact while the count rises, 1/256 weight from the 256th.
TEST(MeshPixelRules, AverageIsARunningMeanThatSaturates) {
  auto work = NewImage(1, 1, 4, kPLPixelFloat);
  auto count = NewImage(1, 1, 1, kPLPixel8);
  float* px = &vtest::At<float>(*work, 0, 0);
  for (int i = 1; i <= 300; ++i) {
    const float colour[4] = {static_cast<float>(i % 2), 4.0f, 0.0f, 1.0f};
    AverageIntoPixel_F32(count.get(), 0, 0, colour, work->RawPixelAddress(0, 0));
    EXPECT_EQ(CountAt(*count, 0, 0), i < 255 ? i : 255);
  }
  EXPECT_NEAR(px[1], 4.0f, 1e-5f);
  EXPECT_NEAR(px[0], 0.5f, 0.05f);
}

// Over: later colours land in front; the count marks the pixel once, however often it is drawn.
TEST(MeshPixelRules, OverCountsOnceAndAlphaTellsCopyFromBlend) {
  auto work = NewImage(1, 1, 4, kPLPixelFloat);
  auto count = NewImage(1, 1, 1, kPLPixel8);
  const float half[4] = {0.25f, 0.0f, 0.0f, 0.5f}, none[4] = {1, 1, 1, 0};
  for (int i = 0; i < 3; ++i)
    ComposeOverPixel_F32_F32(count.get(), 0, 0, i == 1 ? none : half, work->RawPixelAddress(0, 0));
  EXPECT_EQ(CountAt(*count, 0, 0), 1);
  EXPECT_EQ(vtest::At<float>(*work, 0, 0, 3), 0.75f);
  // An 8-bit alpha a hair above 255 (as interpolation can give) is blended, not copied.
  vtest::Set<float>(*work, 0, 0, {0.5f, 0.5f, 0.5f, 0.5f});
  const float above = std::nextafter(255.0f, 1000.0f);
  const float opaque[4] = {255.0f, 255.0f, 255.0f, above};
  ComposeOverPixel_U8_F32(count.get(), 0, 0, opaque, work->RawPixelAddress(0, 0));
  EXPECT_LT(vtest::At<float>(*work, 0, 0, 0), 1.0f);
  // A NaN alpha blends too.
  const float nanAlpha[4] = {0.0f, 0.0f, 0.0f, NAN};
  ComposeOverPixel_F32_F32(count.get(), 0, 0, nanAlpha, work->RawPixelAddress(0, 0));
  EXPECT_TRUE(std::isnan(vtest::At<float>(*work, 0, 0, 3)));
}

// n colours at once, as the folded spans of the 360-degree rasterisers hand them over, against
// the rules applied n times one by one in double: the average from every count (the saturation
// reached before, during and long after the n colours, whose mean it takes), the over rule from
// clear, partly clear and opaque colours, the last of them standing for all.
TEST(MeshPixelRules, ManyColoursAtOnceFollowTheRules) {
  const float old[4] = {0.7f, 0.1f, 0.4f, 0.3f};
  const float first[4] = {0.2f, 0.3f, 0.9f, 1.0f}, last[4] = {0.4f, 0.5f, 0.1f, 1.0f};
  for (uint8_t c : {0, 1, 200, 255})
    for (int64_t n : {2, 54, 55, 56, 1000, 300000}) {
      SCOPED_TRACE(std::to_string(c) + " then " + std::to_string(n));
      float d[4] = {old[0], old[1], old[2], old[3]};
      uint8_t count = c;
      meshwarp::AverageTimes<float>(&count, d, first, last, n);
      EXPECT_EQ(count, std::min<int64_t>(255, c + n));
      for (int ch = 0; ch < 4; ++ch) {
        const double mean = 0.5 * (static_cast<double>(first[ch]) + last[ch]);
        double v = old[ch];
        for (int64_t i = 0, k = c; i < n; ++i, k = std::min<int64_t>(k + 1, 255))
          v = k == 0 ? mean : (static_cast<double>(k) * v + mean) / static_cast<double>(k + 1);
        EXPECT_NEAR(d[ch], v, 1e-6) << "channel " << ch;
      }
    }
  for (float alpha : {0.0f, 0.25f, 0.9f, 1.0f})
    for (int64_t n : {2, 10, 1000}) {
      SCOPED_TRACE(std::to_string(alpha) + " times " + std::to_string(n));
      const float colour[4] = {0.1f * alpha, 0.5f * alpha, 0.9f * alpha, alpha};
      float d[4] = {old[0], old[1], old[2], old[3]};
      meshwarp::OverColourTimes<float, float>(d, colour, n);
      double v[4] = {old[0], old[1], old[2], old[3]};
      for (int64_t i = 0; i < n && alpha != 0.0f; ++i) {
        for (int ch = 0; ch < 3; ++ch) v[ch] = v[ch] * (1.0 - alpha) + colour[ch];
        v[3] = (1.0 - v[3]) * alpha + v[3];
      }
      for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(d[ch], v[ch], 1e-6) << "channel " << ch;
    }
}

struct Fold {
  int32_t w, h, x, y, wx, wy;
};

const Fold kFolds[] = {
    {8, 4, 3, 2, 3, 2},  {8, 4, -1, 0, 7, 0}, {8, 4, 9, 2, 1, 2},     {8, 4, 8, 1, 0, 1},
    {8, 4, -8, 1, 0, 1}, {8, 4, 26, 1, 2, 1}, {8, 4, -1000, 1, 0, 1}, {8, 4, 3, -1, 7, 0},
    {8, 4, 1, -1, 5, 0}, {8, 4, 5, 4, 1, 3},  {8, 4, 6, 4, 2, 3},     {8, 4, 0, 8, 0, 0},
    {8, 4, 2, -5, 2, 3}, {8, 4, 0, -4, 4, 3}, {8, 4, 0, 7, 4, 0},     {8, 4, 0, -9, 4, 0},
    {7, 4, 0, 4, 3, 3},  {5, 4, 4, -1, 1, 0}, {1, 4, -5, 5, 0, 2},    {1, 1, 12, -3, 0, 0},
    {6, 1, 1, 2, 1, 0},  {6, 1, 1, 3, 4, 0},  {6, 1, 1, -1, 4, 0},
};

TEST(MeshWrap, FoldTable) {
  for (const Fold& f : kFolds) {
    int32_t wx, wy;
    meshwarp::WrapPosition(f.x, f.y, f.w, f.h, &wx, &wy);
    EXPECT_EQ(wx, f.wx) << f.w << "x" << f.h << " (" << f.x << ", " << f.y << ")";
    EXPECT_EQ(wy, f.wy) << f.w << "x" << f.h << " (" << f.x << ", " << f.y << ")";
    EXPECT_EQ(meshwarp::WrapRow(f.y, f.h), f.wy);
  }
}

// Shifting by whole turns (W) and by 2H rows never changes the folded pixel, and rows y and
// 2H - 1 - y fold to one image row (so they share a lock).
TEST(MeshWrap, InvariantUnderWholePeriods) {
  Rng rng(7);
  for (int i = 0; i < 2000; ++i) {
    const int32_t w = 1 + static_cast<int32_t>(rng.Next() % 13);
    const int32_t h = 1 + static_cast<int32_t>(rng.Next() % 9);
    const int32_t x = static_cast<int32_t>(rng.Next() % 200) - 100;
    const int32_t y = static_cast<int32_t>(rng.Next() % 200) - 100;
    const int32_t k = static_cast<int32_t>(rng.Next() % 7) - 3;
    int32_t ax, ay, bx, by, cx, cy;
    meshwarp::WrapPosition(x, y, w, h, &ax, &ay);
    meshwarp::WrapPosition(x + k * w, y + 2 * k * h, w, h, &bx, &by);
    ASSERT_TRUE(ax >= 0 && ax < w && ay >= 0 && ay < h);
    EXPECT_EQ(ax, bx);
    EXPECT_EQ(ay, by);
    meshwarp::WrapPosition(x, 2 * h - 1 - y, w, h, &cx, &cy);
    EXPECT_EQ(cy, ay);
  }
}

// The plot folds and applies the member's rule at the folded pixel, nowhere else.
TEST(MeshWrap, PlotWritesTheFoldedPixelByItsRule) {
  auto work = NewImage(8, 4, 4, kPLPixel16, 1);
  auto count = NewImage(8, 4, 1, kPLPixel8);
  const float colour[4] = {1000, 2000, 3000, 65535};
  WrapPlotPixel_U16_U16_Over(8, 4, work.get(), count.get(), 6, 4, colour);
  WrapPlotPixel_U16_U16_Average(8, 4, work.get(), count.get(), -1, 0, colour);
  WrapPlotPixel_U16_U16_Average(8, 4, work.get(), count.get(), 7, 8, colour);
  for (int64_t y = 0; y < 4; ++y)
    for (int64_t x = 0; x < 8; ++x) {
      const uint8_t expected = (x == 2 && y == 3) ? 1 : (x == 7 && y == 0) ? 2 : 0;
      EXPECT_EQ(CountAt(*count, x, y), expected) << x << "," << y;
    }
  EXPECT_EQ(Get(*work, 2, 3, 1), 2000.0f);
  EXPECT_EQ(Get(*work, 7, 0, 2), 3000.0f);
}

} // namespace
