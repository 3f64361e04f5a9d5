// The inverse warp on the CPU: exact pixels of the edge rules, the refusals, the near-zero
// shortcut, the wrap, the edge clip, a plain reference over every pixel type, channel count,
// coverage, sampling kind and edge mode, and the invariants (thread count, row layout, in place).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/core/SimdLevel.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "warp/inverse/InverseWarp.h"
#include "warp/inverse/InverseWarpRows.h"
#include "warp/inverse/InverseWarpSample.h"
#include "warp/tests/inverse_warp_test_util.h"

using namespace vtest;

namespace inverse_warp_tests {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::unique_ptr<PLImage> Coverage(const PLImage& dst, uint8_t value = 7) {
  auto c = std::make_unique<PLImage>(dst.width, dst.height, 1, kPLPixel8, 0);
  c->Fill(&value);
  return c;
}

int32_t Warp(PLImage& dst, PLImage& src, PLImage& flow, const Options& o,
             PLImage* coverage = nullptr) {
  return ImageInvWarp(&dst, &src, &flow, o.amount, o.hold, coverage, o.kind, o.wrap);
}

// A one-row 8-bit picture: source row 10, 11, 12, ... with the given last value.
std::unique_ptr<PLImage> RampRow(int64_t w, int64_t h, int lastValue) {
  auto im = std::make_unique<PLImage>(w, h, 1, kPLPixel8, 0);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) SetValue(*im, x, y, 0, x == w - 1 ? lastValue : 10 + x);
  return im;
}

// ---- exact pixels of the edge rules -----------------------------------------------------------

// Every pixel comes back exactly, those of the last column and row of float sources too.
TEST(InverseWarpPixels, ZeroFlowCopiesEveryTypeAndChannelCount) {
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
    for (int32_t channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(testing::Message() << "type " << type << " channels " << channels);
      auto src = RandomImage(9, 7, channels, type, 3);
      auto dst = RandomImage(9, 7, channels, type, 4);
      auto flow = UniformFlow(5, 4, 0.0f, 0.0f);
      auto cov = Coverage(*dst);
      ASSERT_EQ(Warp(*dst, *src, *flow, {}, cov.get()), 1);
      for (int64_t y = 0; y < 7; ++y)
        for (int64_t x = 0; x < 9; ++x)
          for (int32_t c = 0; c < channels; ++c) {
            ASSERT_EQ(Value(*dst, x, y, c), Value(*src, x, y, c)) << x << "," << y;
          }
      EXPECT_EQ(vtest::Bytes(*cov), std::vector<uint8_t>(63, 255));
    }
}

TEST(InverseWarpPixels, HalfPixelShiftRoundsAndFadesTheLastColumn) {
  for (int lastValue : {201, 200}) {
    auto src = RampRow(6, 2, lastValue);
    auto dst = RampRow(6, 2, 0);
    auto flow = UniformFlow(6, 2, 0.5f, 0.0f);
    auto cov = Coverage(*dst);
    ASSERT_EQ(Warp(*dst, *src, *flow, {}, cov.get()), 1);
    EXPECT_EQ(Value(*dst, 0, 0, 0), 11); // 10.5 + 0.5, truncated
    EXPECT_EQ(Value(*dst, 5, 1, 0), lastValue == 201 ? 101 : 100);
    EXPECT_EQ(*cov->RawPixelAddress(5, 0), 128); // weight 0.5: 127.5 + 0.5
    EXPECT_EQ(*cov->RawPixelAddress(4, 1), 255);
  }
}

TEST(InverseWarpPixels, FringeAndOutsideOnTheLeft) {
  auto src = RampRow(6, 2, 60);
  auto dst = RampRow(6, 2, 0);
  auto flow = UniformFlow(6, 2, -1.5f, 0.0f);
  auto cov = Coverage(*dst);
  ASSERT_EQ(Warp(*dst, *src, *flow, {}, cov.get()), 1);
  EXPECT_EQ(Value(*dst, 0, 0, 0), 0); // at -1.5: outside
  EXPECT_EQ(*cov->RawPixelAddress(0, 0), 0);
  EXPECT_EQ(Value(*dst, 1, 0, 0), 5); // at -0.5: held to column 0 (10), faded by 0.5
  EXPECT_EQ(*cov->RawPixelAddress(1, 0), 128);
}

// Single positions of pixel (0, 0) on a 4 x 3 source, through the flow at that pixel.
TEST(InverseWarpPixels, PositionsAroundTheSourceRectangle) {
  struct Case {
    float vx, vy;
    int coverage;
    int value; // of every channel, from source value 200
  };
  const Case cases[] = {
      {-1.0f, 0.0f, 0, 0},    // exactly -1: outside
      {4.0f, 0.0f, 0, 0},     // exactly W: outside
      {0.0f, -1.0f, 0, 0},    // exactly -1 in y
      {0.0f, 3.0f, 0, 0},     // exactly H
      {-0.999f, 0.0f, 0, 0},  // fringe of weight 0.001: 0.255 + 0.5 truncates to 0
      {-0.5f, -0.5f, 64, 50}, // weight 0.25 at (0, 0): 63.75 + 0.5; 200 × 0.25 + 0.5
      {kNaN, 0.0f, 0, 0},     // not a position
      {0.0f, kInf, 0, 0},     {3e38f, 0.0f, 0, 0}, // far outside, finite
      {0.0f, -3e38f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vx << ", " << c.vy);
    auto src = std::make_unique<PLImage>(4, 3, 4, kPLPixel8, 0);
    const uint8_t grey[4] = {200, 200, 200, 200};
    src->Fill(grey);
    auto dst = RandomImage(4, 3, 4, kPLPixel8, 1);
    auto flow = UniformFlow(4, 3, 0.0f, 0.0f);
    auto* v = reinterpret_cast<float*>(flow->RawPixelAddress(0, 0));
    v[0] = c.vx;
    v[1] = c.vy;
    auto cov = Coverage(*dst);
    // The vector at (0, 0) alone: with flow and source of one size it is read unblended.
    ASSERT_EQ(Warp(*dst, *src, *flow, {}, cov.get()), 1);
    EXPECT_EQ(*cov->RawPixelAddress(0, 0), c.coverage);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(Value(*dst, 0, 0, ch), c.value);
    // Without a coverage image the fringe is faded all the same.
    auto plain = RandomImage(4, 3, 4, kPLPixel8, 1);
    ASSERT_EQ(Warp(*plain, *src, *flow, {}), 1);
    EXPECT_EQ(vtest::Bytes(*plain), vtest::Bytes(*dst));
  }
}

TEST(InverseWarpPixels, FloatValuesPassUnclampedAndFadeLinearly) {
  auto src = std::make_unique<PLImage>(3, 2, 2, kPLPixelFloat, 0);
  for (int64_t y = 0; y < 2; ++y)
    for (int64_t x = 0; x < 3; ++x) vtest::Set<float>(*src, x, y, {2.5f, -0.75f});
  auto dst = RandomImage(3, 2, 2, kPLPixelFloat, 1);
  auto flow = UniformFlow(3, 2, 0.25f, 0.0f);
  ASSERT_EQ(Warp(*dst, *src, *flow, {}), 1);
  EXPECT_EQ(Value(*dst, 0, 0, 0), 2.5);
  EXPECT_EQ(Value(*dst, 0, 0, 1), -0.75);
  EXPECT_EQ(Value(*dst, 2, 1, 0), 2.5 * 0.75); // at 2.25: weight 0.75
  EXPECT_EQ(Value(*dst, 2, 1, 1), -0.75 * 0.75);
}

TEST(InverseWarpPixels, HoldEdgesSamplesTheClippedPointInFull) {
  auto src = RandomImage(101, 101, 3, kPLPixel16, 5);
  auto dst = RandomImage(101, 101, 3, kPLPixel16, 6);
  auto flow = UniformFlow(101, 101, 0.0f, 0.0f);
  auto* v = reinterpret_cast<float*>(flow->RawPixelAddress(10, 10));
  v[0] = -20.0f; // (10, 10) to (-10, 30): held at (0, 20)
  v[1] = 20.0f;
  auto cov = Coverage(*dst, 0);
  for (bool wrapToo : {false, true}) {
    Options o;
    o.hold = true;
    o.wrap = wrapToo;
    ASSERT_EQ(Warp(*dst, *src, *flow, o, cov.get()), 1);
    EXPECT_EQ(vtest::Bytes(*cov), std::vector<uint8_t>(101 * 101, 255));
    if (!wrapToo) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(Value(*dst, 10, 10, c), Value(*src, 0, 20, c));
    }
  }
  // Wrap overrides hold edges: (-10, 30) lies at column 91 of row 30.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(Value(*dst, 10, 10, c), Value(*src, 91, 30, c));
}

// A float view whose last column and row lie beside far-out values (4e8): a position on the last
// column or row, one just past it (the fringe, held to it and faded) and one held to it by hold
// edges read that pixel's own values. The blend of the last two pixels with weight 1 on the last
// gave 4e8 + (1 - 4e8) = 0 there: opaque black for white. Every channel count (the first
// channels of the view) at every kernel level (the float pair sampler takes the last column in a
// pair on a view four wide).
TEST(InverseWarpPixels, TheLastColumnAndRowBesideFarOutValuesReadThemselves) {
  using Px = std::array<float, 4>;
  constexpr float F = 4e8f;
  const Px view[3][4] = {
      {{0.2f, 0.3f, 0.4f, 1}, {0.1f, 0.1f, 0.1f, 1}, {F, 3e8f, 2e8f, 1}, {1, 1, 1, 1}},
      {{F, F, F, 1}, {F, F, F, 1}, {F, F, F, 1}, {F, F, F, 1}},
      {{0.5f, 0.6f, 0.7f, 1}, {0.25f, 0.5f, 0.75f, 1}, {F, 3e8f, 2e8f, 1}, {0.9f, 0.8f, 1, 1}}};
  struct Vector {
    int x, y;
    float vx, vy;
  };
  struct Case {
    const char* what;
    bool hold;
    std::vector<Vector> vectors; // the flow's vectors that are not zero
    Px want[3][4];
    uint8_t coverage[3][4];
  };
  constexpr float q = 0.75f, c = 0.75f * 0.75f; // fringe weights a quarter out, on both axes
  const Case cases[] = {
      {"on the last column and row",
       false,
       {{0, 0, 3.0f, 0.0f}, {1, 0, 0.0f, 2.0f}}, // to (3, 0) and (1, 2)
       {{{1, 1, 1, 1}, {0.25f, 0.5f, 0.75f, 1}, {F, 3e8f, 2e8f, 1}, {1, 1, 1, 1}},
        {{F, F, F, 1}, {F, F, F, 1}, {F, F, F, 1}, {F, F, F, 1}},
        {{0.5f, 0.6f, 0.7f, 1}, {0.25f, 0.5f, 0.75f, 1}, {F, 3e8f, 2e8f, 1}, {0.9f, 0.8f, 1, 1}}},
       {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}}},
      {"a quarter past the last column and row",
       false,
       {{3, 0, 0.25f, 0.0f},
        {3, 1, 0.25f, 0.0f},
        {0, 2, 0.0f, 0.25f},
        {1, 2, 0.0f, 0.25f},
        {2, 2, 0.0f, 0.25f},
        {3, 2, 0.25f, 0.25f}},
       {{{0.2f, 0.3f, 0.4f, 1}, {0.1f, 0.1f, 0.1f, 1}, {F, 3e8f, 2e8f, 1}, {q, q, q, q}},
        {{F, F, F, 1}, {F, F, F, 1}, {F, F, F, 1}, {F * q, F * q, F * q, q}},
        {{0.5f * q, 0.6f * q, 0.7f * q, q},
         {0.25f * q, 0.5f * q, 0.75f * q, q},
         {F * q, 3e8f * q, 2e8f * q, q},
         {0.9f * c, 0.8f * c, c, c}}},
       {{255, 255, 255, 191}, {255, 255, 255, 191}, {191, 191, 191, 143}}},
      {"held to the last column and row",
       true,
       {{3, 0, 5.0f, 0.0f}, {3, 1, 5.0f, 0.0f}, {1, 2, 0.0f, 7.0f}, {3, 2, 5.0f, 7.0f}},
       {{{0.2f, 0.3f, 0.4f, 1}, {0.1f, 0.1f, 0.1f, 1}, {F, 3e8f, 2e8f, 1}, {1, 1, 1, 1}},
        {{F, F, F, 1}, {F, F, F, 1}, {F, F, F, 1}, {F, F, F, 1}},
        {{0.5f, 0.6f, 0.7f, 1}, {0.25f, 0.5f, 0.75f, 1}, {F, 3e8f, 2e8f, 1}, {0.9f, 0.8f, 1, 1}}},
       {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}}},
  };
  AtEveryKernelLevel(PLKernelFamily::InverseWarp, [&] {
    for (const Case& k : cases)
      for (int32_t channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(testing::Message() << k.what << ", " << channels << " channels");
        PLImage src(4, 3, channels, kPLPixelFloat, 0);
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x)
            for (int ch = 0; ch < channels; ++ch) SetValue(src, x, y, ch, view[y][x][ch]);
        auto flow = UniformFlow(4, 3, 0.0f, 0.0f);
        for (const Vector& v : k.vectors) {
          auto* f = reinterpret_cast<float*>(flow->RawPixelAddress(v.x, v.y));
          f[0] = v.vx;
          f[1] = v.vy;
        }
        auto dst = RandomImage(4, 3, channels, kPLPixelFloat, 9);
        auto cov = Coverage(*dst);
        Options o;
        o.hold = k.hold;
        ASSERT_EQ(Warp(*dst, src, *flow, o, cov.get()), 1);
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x) {
            for (int ch = 0; ch < channels; ++ch)
              EXPECT_EQ(Value(*dst, x, y, ch), k.want[y][x][ch]) << x << "," << y << " " << ch;
            EXPECT_EQ(*cov->RawPixelAddress(x, y), k.coverage[y][x]) << x << "," << y;
          }
      }
  });
}

// ---- the edge clip and the wrap ---------------------------------------------------------------

TEST(HoldEdgesClip, ExactPointsAndEdges) {
  float x = -10.0f, y = 30.0f;
  HoldEdgesClip(10.0f, 10.0f, x, y, 100.0f, 100.0f);
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 20.0f);
  x = 100.0f;
  y = 0.0f; // on a corner: stays
  HoldEdgesClip(50.0f, 50.0f, x, y, 100.0f, 100.0f);
  EXPECT_EQ(x, 100.0f);
  EXPECT_EQ(y, 0.0f);
  x = kNaN;
  y = kNaN;
  HoldEdgesClip(5.0f, 5.0f, x, y, 10.0f, 10.0f);
  EXPECT_TRUE(std::isnan(x));
  EXPECT_TRUE(std::isnan(y));
}

// From any start inside the rectangle the end lands on the rectangle, on the segment, no nearer
// to the start than it has to be; points already inside stay.
TEST(HoldEdgesClip, LandsOnTheSegmentInsideTheRectangle) {
  Rand15 r(Spread(11));
  const float xMax = 37.0f, yMax = 21.0f;
  for (int i = 0; i < 20000; ++i) {
    const float x0 = In(r, 0, xMax), y0 = In(r, 0, yMax);
    const float scale = i % 3 == 0 ? 1000.0f : 30.0f;
    const float ex = x0 + In(r, -scale, scale), ey = y0 + In(r, -scale, scale);
    float x = ex, y = ey;
    HoldEdgesClip(x0, y0, x, y, xMax, yMax);
    ASSERT_TRUE(x >= 0 && x <= xMax && y >= 0 && y <= yMax) << x << ", " << y;
    if (ex >= 0 && ex <= xMax && ey >= 0 && ey <= yMax) {
      ASSERT_EQ(x, ex);
      ASSERT_EQ(y, ey);
      continue;
    }
    // On an edge, and on the segment: the cross product vanishes and the point lies between.
    ASSERT_TRUE(x == 0 || x == xMax || y == 0 || y == yMax);
    const double dx = ex - x0, dy = ey - y0, px = x - x0, py = y - y0;
    const double length = std::hypot(dx, dy);
    EXPECT_NEAR((dx * py - dy * px) / length, 0.0, 1e-3);
    EXPECT_GE(px * dx + py * dy, -1e-3);
    EXPECT_LE(std::hypot(px, py), length + 1e-3);
  }
}

// Pixel (1, 1) of an 8 x 4 lat-long source displaced to (1, 1) + vector: where it is read.
TEST(InverseWarpWrap, PositionsWrapAcrossTheSeamAndFoldOverThePoles) {
  struct Case {
    float sx, sy; // displaced position
    float rx, ry; // where the lat-long sampler must read
  };
  const Case cases[] = {
      {-0.25f, -0.5f, 3.75f, 0.5f},               // one crossing of the top pole
      {1.0f, 4.0f, 5.0f, 0.0f},                   // onto the bottom pole row's fold
      {1.0f, 9.0f, 1.0f, 1.0f},                   // two crossings, no fold
      {9.5f, 2.0f, 1.5f, 2.0f},                   // across the seam
      {-15.0f, 1.5f, 1.0f, 1.5f},                 // twice round
      {1073741824.0f, 1073741824.0f, 0.0f, 0.0f}, // far beyond: whole turns and pole pairs
  };
  auto src = RandomImage(8, 4, 3, kPLPixelFloat, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sx << ", " << c.sy);
    auto flow = UniformFlow(8, 4, 0.0f, 0.0f);
    auto* v = reinterpret_cast<float*>(flow->RawPixelAddress(1, 1));
    v[0] = c.sx - 1.0f;
    v[1] = c.sy - 1.0f;
    auto dst = RandomImage(8, 4, 3, kPLPixelFloat, 10);
    Options o;
    o.wrap = true;
    ASSERT_EQ(Warp(*dst, *src, *flow, o), 1);
    const PLVec4 expect = SampleBilinearLatLong_F32_3ch(src.get(), c.rx, c.ry);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(Value(*dst, 1, 1, ch), expect.v[ch]);
  }
}

// In the wrap and hold-edges modes a position that is not finite reads nothing.
TEST(InverseWarpWrap, NonFinitePositionsAreOutsideInEveryMode) {
  for (int mode = 0; mode < 3; ++mode)
    for (float bad : {kNaN, kInf, -kInf}) {
      auto src = RandomImage(6, 5, 4, kPLPixel8, 2);
      auto dst = RandomImage(6, 5, 4, kPLPixel8, 3);
      auto flow = UniformFlow(6, 5, 0.25f, 0.0f);
      reinterpret_cast<float*>(flow->RawPixelAddress(2, 3))[1] = bad;
      auto cov = Coverage(*dst);
      Options o;
      o.hold = mode == 1;
      o.wrap = mode == 2;
      ASSERT_EQ(Warp(*dst, *src, *flow, o, cov.get()), 1);
      EXPECT_EQ(*cov->RawPixelAddress(2, 3), 0);
      for (int c = 0; c < 4; ++c) EXPECT_EQ(Value(*dst, 2, 3, c), 0);
      EXPECT_EQ(*cov->RawPixelAddress(3, 3), 255);
    }
}

// ---- refusals and the near-zero shortcut --------------------------------------------------------

// A destination, source, flow and coverage that fit, each then spoilt one way.
struct Inputs {
  std::unique_ptr<PLImage> dst = RandomImage(8, 7, 4, kPLPixel8, 1);
  std::unique_ptr<PLImage> src = RandomImage(8, 7, 4, kPLPixel8, 2);
  std::unique_ptr<PLImage> flow = UniformFlow(5, 5, 1.0f, 1.0f);
  std::unique_ptr<PLImage> cov = Coverage(*dst);
};

TEST(InverseWarpInputs, UnfitInputsAreRefusedWithoutWriting) {
  using Image = std::unique_ptr<PLImage>;
  struct Case {
    const char* name;
    void (*spoil)(Inputs&);
  };
  const Case cases[] = {
      {"source size", [](Inputs& in) { in.src = RandomImage(9, 7, 4, kPLPixel8, 2); }},
      {"source type", [](Inputs& in) { in.src = RandomImage(8, 7, 4, kPLPixel16, 2); }},
      {"source channels", [](Inputs& in) { in.src = RandomImage(8, 7, 3, kPLPixel8, 2); }},
      {"flow channels",
       [](Inputs& in) { in.flow = Image(new PLImage(5, 5, 1, kPLPixelFloat, 0)); }},
      {"flow type", [](Inputs& in) { in.flow = RandomImage(5, 5, 2, kPLPixel8, 3); }},
      {"flow one wide", [](Inputs& in) { in.flow = UniformFlow(1, 5, 0.0f, 1.0f); }},
      {"flow one high", [](Inputs& in) { in.flow = UniformFlow(5, 1, 1.0f, 0.0f); }},
      {"coverage size", [](Inputs& in) { in.cov = Image(new PLImage(8, 6, 1, kPLPixel8, 0)); }},
      {"coverage channels", [](Inputs& in) { in.cov = Image(new PLImage(8, 7, 2, kPLPixel8, 0)); }},
      {"coverage type", [](Inputs& in) { in.cov = Image(new PLImage(8, 7, 1, kPLPixel16, 0)); }},
      {"half float",
       [](Inputs& in) {
         in.dst = Image(new PLImage(8, 7, 4, kPLPixelHalf, 0));
         in.src = Image(new PLImage(8, 7, 4, kPLPixelHalf, 0));
       }},
      {"one column",
       [](Inputs& in) {
         in.dst = RandomImage(1, 7, 4, kPLPixel8, 1);
         in.src = RandomImage(1, 7, 4, kPLPixel8, 2);
         in.cov = Coverage(*in.dst);
       }},
      {"one row",
       [](Inputs& in) {
         in.dst = RandomImage(8, 1, 4, kPLPixel8, 1);
         in.src = RandomImage(8, 1, 4, kPLPixel8, 2);
         in.cov = Coverage(*in.dst);
       }},
      {"no source", [](Inputs& in) { in.src.reset(); }},
      {"no flow", [](Inputs& in) { in.flow.reset(); }},
      {"coverage is the destination",
       [](Inputs& in) {
         in.dst = RandomImage(8, 7, 1, kPLPixel8, 1);
         in.src = RandomImage(8, 7, 1, kPLPixel8, 2);
         in.cov.reset(new PLImage(in.dst->pixels, 8, 7, 1, kPLPixel8, 0));
       }},
  };
  for (const Case& c : cases)
    for (int32_t kind : {1, 2}) {
      SCOPED_TRACE(testing::Message() << c.name << " kind " << kind);
      Inputs in;
      c.spoil(in);
      std::memset(in.dst->pixels, 0x5A, static_cast<size_t>(in.dst->rowBytes * in.dst->height));
      const auto before = vtest::Bytes(*in.dst);
      const auto coverageBefore = vtest::Bytes(*in.cov);
      testing::internal::CaptureStderr();
      const int32_t result = ImageInvWarp(in.dst.get(), in.src.get(), in.flow.get(), 1.0f, false,
                                          in.cov.get(), kind, false);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), kInvWarpRefusal);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(vtest::Bytes(*in.dst), before);
      EXPECT_EQ(vtest::Bytes(*in.cov), coverageBefore);
    }
  testing::internal::CaptureStderr();
  EXPECT_EQ(ImageInvWarp(nullptr, nullptr, nullptr, 1.0f, false, nullptr, 1, false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kInvWarpRefusal);
}

// Amounts that cannot move a pixel visibly copy the source; the others warp. The flow moves
// every pixel by 100 flow pixels, so a warp never equals the copy.
TEST(InverseWarpInputs, NearZeroAmountsCopyTheSource) {
  struct Case {
    float amount;
    int64_t sourceWidth, flowWidth; // rx = (flowWidth - 1) / (sourceWidth - 1)
    bool copies;
  };
  const Case cases[] = {
      {0.0f, 8, 8, true},       {0.004f, 8, 8, true},
      {-0.004f, 8, 8, true},    {0.005f, 8, 8, true}, // its float value lies just below 0.005
      {0.0051f, 8, 8, false},   {-0.0051f, 8, 8, false},
      {0.005f, 3, 102, true}, // 0.005 / 50.5 < 0.0001
      {0.0051f, 3, 102, false}, {0.0101f, 3, 102, false},
  };
  for (const Case& c : cases)
    for (int32_t kind : {1, 3}) {
      SCOPED_TRACE(testing::Message() << c.amount << " " << c.sourceWidth << " kind " << kind);
      auto src = RandomImage(c.sourceWidth, 5, 4, kPLPixel16, 1);
      auto dst = RandomImage(c.sourceWidth, 5, 4, kPLPixel16, 2);
      auto flow = UniformFlow(c.flowWidth, 5, 100.0f, 0.0f);
      auto cov = Coverage(*dst, 0);
      Options o;
      o.amount = c.amount;
      o.kind = kind;
      ASSERT_EQ(Warp(*dst, *src, *flow, o, cov.get()), 1);
      EXPECT_EQ(vtest::Bytes(*dst) == vtest::Bytes(*src), c.copies);
      if (c.copies) {
        EXPECT_EQ(vtest::Bytes(*cov), std::vector<uint8_t>(c.sourceWidth * 5, 255));
      }
    }
}

// ---- against the reference ----------------------------------------------------------------------

// Every pixel type, channel count, coverage, sampling kind and edge mode, on a flow of another
// size than the source (so vectors are blended and scaled), with a few non-finite vectors.
TEST(InverseWarpReference, EveryInstanceMatchesThePlainReference) {
  uint32_t seed = 1;
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
    for (int32_t channels = 1; channels <= 4; ++channels)
      for (int32_t kind : {1, 2, 0})
        for (int mode = 0; mode < 3; ++mode)
          for (bool withCoverage : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "type " << type << " channels " << channels << " kind " << kind
                         << " mode " << mode << " coverage " << withCoverage);
            ++seed;
            auto src = RandomImage(13, 9, channels, type, seed, -0.25f, 1.25f);
            auto dst = RandomImage(13, 9, channels, type, seed + 1000);
            auto flow = RandomFlow(7, 6, 1.5f, seed, true);
            auto cov = Coverage(*dst, 3);
            Options o;
            o.amount = 1.75f;
            o.kind = kind;
            o.hold = mode == 1;
            o.wrap = mode == 2;
            ASSERT_EQ(Warp(*dst, *src, *flow, o, withCoverage ? cov.get() : nullptr), 1);
            const Expected want = Reference(*src, *flow, o, withCoverage);
            const Expected got = ReadBack(*dst, withCoverage ? cov.get() : nullptr);
            ASSERT_EQ(got.pixels.size(), want.pixels.size());
            for (size_t i = 0; i < want.pixels.size(); ++i)
              ASSERT_EQ(got.pixels[i], want.pixels[i]) << "value " << i;
            EXPECT_EQ(got.coverage, want.coverage);
            if (!withCoverage) {
              EXPECT_EQ(vtest::Bytes(*cov), std::vector<uint8_t>(13 * 9, 3));
            }
          }
}

// The 8-bit RGBA sample that stands for one inside pixel of the 8-bit four-channel bilinear rows:
// the clamped bilinear sample of the source, stored as the reference stores it, at points inside,
// on the last column and row and past every edge, of a source one pixel wide too.
TEST(InverseWarpReference, RGBA8SampleIsTheStoredClampedSample) {
  const float points[][2] = {{0.0f, 0.0f},  {1.25f, 2.5f},  {3.999f, 2.001f}, {4.0f, 3.0f},
                             {-3.5f, 1.5f}, {7.25f, -2.0f}, {2.5f, 9.0f}};
  for (const auto& [w, h] : {std::pair{5, 4}, std::pair{1, 3}}) {
    auto src = RandomImage(w, h, 4, kPLPixel8, 77, -0.25f, 1.25f);
    for (const auto& p : points) {
      uint8_t got[4] = {1, 2, 3, 4};
      SampleBilinearToRGBA8(got, src.get(), p[0], p[1]);
      const detail::Px want = detail::Bilinear(*src, p[0], p[1], false);
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(got[c], want[c]) << w << "x" << h << " at " << p[0] << "," << p[1] << " " << c;
    }
  }
}

// The 4-channel block samplers (8-bit and float) and the flow rows at every instruction-set
// level: the reference's values on odd widths (a pair of lanes left over at each block's end and the row's,
// flow points left over after the eights and fours), sources two pixels wide and high (every
// blend on the last column and row), bottom-up layouts, and flows that put runs of positions on
// and off the source, or whole blocks of them on it.
TEST(InverseWarpReference, BlockSamplerLevelsMatchTheReference) {
  const int32_t top = PLSupportedSimdLevel();
  const struct {
    int64_t w, h;
    int32_t bottomUp;
    float range;
    bool holes;
  } sizes[] = {{67, 5, 0, 2.0f, true},
               {2, 2, 0, 0.7f, true},
               {131, 3, 1, 6.0f, true},
               {5, 9, 1, 1.5f, true},
               {150, 6, 0, 0.4f, false}};
  uint32_t seed = 300;
  for (int32_t level = kPLSimdBaseline; level <= top; ++level)
    for (int32_t type : {kPLPixel8, kPLPixelFloat})
      for (const auto& size : sizes)
        for (int mode = 0; mode < 2; ++mode) {
          SCOPED_TRACE(testing::Message() << "level " << level << " type " << type << " width "
                                          << size.w << " mode " << mode);
          const PLScopedKernelLevel held(PLKernelFamily::InverseWarp, level);
          ++seed;
          auto src = RandomImage(size.w, size.h, 4, type, seed, 0.0f, 1.0f, size.bottomUp);
          auto dst = RandomImage(size.w, size.h, 4, type, seed + 1, 0.0f, 1.0f, size.bottomUp);
          auto flow = RandomFlow(size.w, size.h, size.range, seed, size.holes);
          auto cov = Coverage(*dst, 3);
          Options o;
          o.hold = mode == 1;
          ASSERT_EQ(Warp(*dst, *src, *flow, o, cov.get()), 1);
          const Expected want = Reference(*src, *flow, o, true);
          const Expected got = ReadBack(*dst, cov.get());
          EXPECT_EQ(got.pixels, want.pixels);
          EXPECT_EQ(got.coverage, want.coverage);
        }
}

// The mip-mapped four-channel runs (four positions on the source that blend the same two levels,
// sampled together) against the reference: a flow whose spread grows along the rows, so that the
// levels climb through every pair and past the last, runs meet the pixels left to the single
// sampler, and positions leave the source at both sides; every type, both edge modes that read
// the pyramid, a bottom-up source, the two biases; at every kernel level (the wide runs sample
// two positions per vector).
TEST(InverseWarpReference, MipMappedRunsMatchTheReference) {
  const int32_t top = PLSupportedSimdLevel();
  for (int32_t level = kPLSimdBaseline; level <= top; ++level)
    for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
      for (int32_t bottomUp : {0, 1})
        for (int32_t kind : {0, 2})
          for (bool hold : {false, true}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " type " << type << " bottomUp "
                                            << bottomUp << " kind " << kind << " hold " << hold);
            const PLScopedKernelLevel held(PLKernelFamily::InverseWarp, level);
            const uint32_t seed =
                700 + static_cast<uint32_t>(type * 8 + bottomUp * 4 + kind + hold);
            auto src = RandomImage(71, 37, 4, type, seed, -0.25f, 1.25f, bottomUp);
            auto dst = RandomImage(71, 37, 4, type, seed + 1);
            auto flow = MakeFlow(36, 19, [](int64_t x, int64_t y) {
              const float t = static_cast<float>(x) / 35.0f;
              return std::array<float, 2>{12.0f * t * t * static_cast<float>(x) - 4.0f,
                                          1.5f * t * static_cast<float>(y) - 1.0f};
            });
            auto cov = Coverage(*dst, 3);
            Options o;
            o.kind = kind;
            o.hold = hold;
            ASSERT_EQ(Warp(*dst, *src, *flow, o, cov.get()), 1);
            const Expected want = Reference(*src, *flow, o, true);
            const Expected got = ReadBack(*dst, cov.get());
            EXPECT_EQ(got.pixels, want.pixels);
            EXPECT_EQ(got.coverage, want.coverage);
          }
}

// A flow of the source's own size (vectors read whole, eight points of a row at a time where the
// processor allows): signed zeros, NaN, infinities and huge vectors in the columns around the last
// eight and the last one (and in some float source pixels), on odd widths, 8-bit and float, both edge modes that sample, bilinear
// and mip-mapped (with an amount of 1 the warp's positions are the level rows' own), with one,
// three and eight workers at every kernel level, against the reference.
TEST(InverseWarpReference, FlowOfTheSourceSizeMatchesTheReference) {
  const int32_t top = PLSupportedSimdLevel();
  const struct { int64_t w, h; } sizes[] = {{9, 5}, {23, 4}, {70, 3}, {37, 131}};
  const float oddValues[] = {-0.0f, 0.0f, kNaN, kInf, -kInf, 1e30f, -3.5f};
  uint32_t seed = 900;
  for (int32_t level = kPLSimdBaseline; level <= top; ++level)
    for (const auto& size : sizes)
      for (int32_t type : {kPLPixel8, kPLPixelFloat})
        for (int32_t kind : {1, 0})
          for (bool hold : {false, true}) {
            const PLScopedKernelLevel held(PLKernelFamily::InverseWarp, level);
            ++seed;
            auto src = RandomImage(size.w, size.h, 4, type, seed, -0.25f, 1.25f);
            // Float sources carry odd values too, which the samplers and the pyramid pass on.
            if (type == kPLPixelFloat)
              for (int64_t i = 0; i < size.w * size.h / 7; ++i)
                SetValue(*src, (i * 11) % size.w, (i * 3) % size.h, static_cast<int32_t>(i % 4),
                         oddValues[i % 7]);
            Rand15 r(seed);
            auto flow = MakeFlow(size.w, size.h, [&](int64_t x, int64_t y) {
              std::array<float, 2> v{In(r, -2.0f, 2.0f), In(r, -2.0f, 2.0f)};
              // Odd values at columns the whole-vector reads and the blend of the last column meet.
              const int64_t w = size.w;
              if (x == w - 1 || x == w - 2 || x == w - 9 || x == (y * 5) % w)
                v[(x + y) % 2] = oddValues[(x + 3 * y) % 7];
              return v;
            });
            Options o;
            o.amount = (seed / 2) % 2 ? 1.0f : -1.5f;
            o.hold = hold;
            o.kind = kind;
            const Expected want = Reference(*src, *flow, o, true);
            for (int32_t threads : {1, 3, 8}) {
              SCOPED_TRACE(testing::Message()
                           << "level " << level << " width " << size.w << " type " << type
                           << " kind " << kind << " hold " << hold << " amount " << o.amount
                           << " threads " << threads);
              vtest::Processors processors(threads);
              auto dst = RandomImage(size.w, size.h, 4, type, seed + 1);
              auto cov = Coverage(*dst, 3);
              ASSERT_EQ(Warp(*dst, *src, *flow, o, cov.get()), 1);
              const Expected got = ReadBack(*dst, cov.get());
              ASSERT_EQ(got.pixels.size(), want.pixels.size());
              for (size_t i = 0; i < want.pixels.size(); ++i) {
                // NaN samples (float) compare as equal when both are NaN.
                if (std::isnan(want.pixels[i])) {
                  ASSERT_TRUE(std::isnan(got.pixels[i])) << "value " << i;
                } else {
                  ASSERT_EQ(std::signbit(got.pixels[i]), std::signbit(want.pixels[i]))
                      << "value " << i;
                  ASSERT_EQ(got.pixels[i], want.pixels[i]) << "value " << i;
                }
              }
              EXPECT_EQ(got.coverage, want.coverage);
            }
          }
}

// The mip-mapped members read the mip-map only in the default and hold modes: wrapped, they give
// the bilinear member's pixels.
TEST(InverseWarpReference, WrappedMipMapKindsSampleTheSourceBilinearly) {
  auto src = RandomImage(12, 8, 4, kPLPixel8, 4);
  auto flow = RandomFlow(12, 8, 3.0f, 5);
  auto bilinear = RandomImage(12, 8, 4, kPLPixel8, 6);
  auto mipmapped = RandomImage(12, 8, 4, kPLPixel8, 7);
  Options o;
  o.wrap = true;
  ASSERT_EQ(Warp(*bilinear, *src, *flow, o), 1);
  o.kind = 2;
  ASSERT_EQ(Warp(*mipmapped, *src, *flow, o), 1);
  EXPECT_EQ(vtest::Bytes(*bilinear), vtest::Bytes(*mipmapped));
}

// ---- invariants ---------------------------------------------------------------------------------

TEST(InverseWarpInvariants, OneThreadAndEightGiveTheSameBits) {
  auto src = RandomImage(96, 211, 4, kPLPixel8, 8);
  auto flow = RandomFlow(50, 70, 4.0f, 9, true);
  for (int32_t kind : {1, 3})
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " mode " << mode);
      Options o;
      o.amount = -2.5f;
      o.kind = kind;
      o.hold = mode == 1;
      o.wrap = mode == 2;
      std::vector<uint8_t> pixels[2], coverage[2];
      for (int run = 0; run < 2; ++run) {
        vtest::Processors processors(run == 0 ? 1 : 8);
        auto dst = RandomImage(96, 211, 4, kPLPixel8, 10);
        auto cov = Coverage(*dst);
        ASSERT_EQ(Warp(*dst, *src, *flow, o, cov.get()), 1);
        pixels[run] = vtest::Bytes(*dst);
        coverage[run] = vtest::Bytes(*cov);
      }
      EXPECT_EQ(pixels[0], pixels[1]);
      EXPECT_EQ(coverage[0], coverage[1]);
    }
}

// Bottom-up and padded images of the same logical content give the same logical result.
TEST(InverseWarpInvariants, RowLayoutDoesNotChangeTheResult) {
  const auto srcPicture = vtest::MakePicture(17, 11, 3, kPLPixel16, 1);
  const auto dstPicture = vtest::MakePicture(17, 11, 3, kPLPixel16, 2);
  auto flowImage = RandomFlow(9, 9, 2.0f, 3);
  const auto flowPicture = vtest::Read(*flowImage);
  const auto covPicture = vtest::MakePicture(17, 11, 1, kPLPixel8, 4);
  for (int32_t kind : {1, 2}) {
    std::vector<uint8_t> first, firstCov;
    for (const vtest::Layout& layout : vtest::kLayouts) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " bottomUp " << layout.bottomUp
                                      << " padding " << layout.padding);
      auto src = vtest::Wrap(srcPicture, layout);
      auto dst = vtest::Wrap(dstPicture, layout);
      auto flow = vtest::Wrap(flowPicture, layout);
      auto cov = vtest::Wrap(covPicture, layout);
      Options o;
      o.kind = kind;
      ASSERT_EQ(Warp(*dst.image, *src.image, *flow.image, o, cov.image.get()), 1);
      EXPECT_TRUE(dst.PaddingIntact());
      EXPECT_TRUE(cov.PaddingIntact());
      if (first.empty()) {
        first = vtest::Bytes(*dst.image);
        firstCov = vtest::Bytes(*cov.image);
      }
      EXPECT_EQ(vtest::Bytes(*dst.image), first);
      EXPECT_EQ(vtest::Bytes(*cov.image), firstCov);
    }
  }
}

// A destination that is also the source (or the flow) reads the input as it was.
TEST(InverseWarpInvariants, InPlaceEqualsOutOfPlace) {
  for (int32_t kind : {1, 2}) {
    auto src = RandomImage(15, 10, 4, kPLPixelFloat, 1);
    auto flow = RandomFlow(15, 10, 2.0f, 2);
    auto out = RandomImage(15, 10, 4, kPLPixelFloat, 3);
    Options o;
    o.kind = kind;
    ASSERT_EQ(Warp(*out, *src, *flow, o), 1);
    ASSERT_EQ(Warp(*src, *src, *flow, o), 1);
    EXPECT_EQ(vtest::Bytes(*src), vtest::Bytes(*out));
  }
  // The flow as destination: a two-channel float image warped through itself.
  auto flow = RandomFlow(12, 9, 2.0f, 4);
  auto copy = RandomFlow(12, 9, 2.0f, 4);
  auto out = RandomImage(12, 9, 2, kPLPixelFloat, 5);
  ASSERT_EQ(Warp(*out, *copy, *copy, {}), 1);
  ASSERT_EQ(Warp(*flow, *flow, *flow, {}), 1);
  EXPECT_EQ(vtest::Bytes(*flow), vtest::Bytes(*out));
}

} // namespace inverse_warp_tests
