// Row workers of the forward mesh warp: the selectors and the colour and textured workers,
// driven with a parameter block filled as the warp's control fills it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "image/core/Progress.h"
#include "image/pyramids/MipMap.h"
#include "mesh_test_util.h"
#include "warp/forward/ForwardWarpRows.h"

using namespace vtest;

namespace {

using Selector = void (*)(int32_t, int32_t, const ForwardWarpParams*, float,
                          QVIdleAndProgressClass*, float*, float*, PLVec4*, PLVec4*, SpinLock**);
using Textured = void (*)(int32_t, int32_t, const ForwardWarpParams*, float,
                          QVIdleAndProgressClass*, float*, float*, PLVec4*, PLVec4*, float*, float*,
                          SpinLock**);

// A source, flow, working and count image and the block over them: the whole source as the box,
// a forward scan by the spacing, rows as lines, the working image `scale` times the destination
// (one pass at factor size).
struct Rig {
  int32_t w, h;
  std::unique_ptr<PLImage> source, flow, working, count, mask;
  std::unique_ptr<PLMipMap> mip;
  ForwardWarpParams p;
  std::vector<float> positions[2], levels[2];
  std::vector<PLVec4> colours[2];

  Rig(int32_t width, int32_t height, int32_t sourceType, int32_t workType, int32_t blend,
      int32_t spacing = 1, int32_t flowW = 0, int32_t flowH = 0, int32_t scale = 1)
      : w(width), h(height) {
    source = NewImage(w, h, 4, sourceType);
    flow = NewImage(flowW ? flowW : w, flowH ? flowH : h, 2, kPLPixelFloat);
    working = NewImage(w * scale, h * scale, 4, workType);
    count = NewImage(w * scale, h * scale, 1, kPLPixel8);
    p.source = source.get();
    p.working = working.get();
    p.flow = flow.get();
    p.countImage = count.get();
    p.flowWidth = static_cast<int32_t>(flow->width);
    p.flowHeight = static_cast<int32_t>(flow->height);
    p.workingWidth = w * scale;
    p.workingHeight = h * scale;
    p.sourceWidth = w;
    p.sourceHeight = h;
    p.destinationWidth = w;
    p.destinationHeight = h;
    p.blendMode = blend;
    p.bilinear = 1;
    p.meshSpacing = spacing;
    p.lineAxis = 1;
    p.factor = scale;
    p.atFactorSize = 1;
    p.amount = 1.0f;
    p.xMin = 0;
    p.yMin = 0;
    p.xMax = w - 1;
    p.yMax = h - 1;
    p.xStart = 0;
    p.xEnd = w - 1;
    p.xStep = spacing;
    p.yStep = spacing;
    const size_t n = static_cast<size_t>(std::max(w, h));
    for (int i = 0; i < 2; ++i) {
      positions[i].assign(2 * n, -1.0f);
      levels[i].assign(n, -1.0f);
      colours[i].assign(n, PLVec4{{-1.0f, -1.0f, -1.0f, -1.0f}});
    }
  }

  void ConstantFlow(float fx, float fy) {
    for (int64_t y = 0; y < flow->height; ++y)
      for (int64_t x = 0; x < flow->width; ++x) {
        Set(*flow, x, y, 0, fx);
        Set(*flow, x, y, 1, fy);
      }
  }
  void Pyramid() {
    mip = std::make_unique<PLMipMap>(source.get(), 1, 1, 0, 2);
    p.mipMap = mip.get();
  }
  void Reverse() { // over mode, both directions reversed
    p.xStart = w - 1;
    p.xEnd = 0;
    p.xStep = -p.meshSpacing;
    p.yStep = -p.meshSpacing;
  }

  void Run(Selector s, int32_t first, int32_t last, QVIdleAndProgressClass* progress = nullptr) {
    s(first, last, &p, p.amount, progress, positions[0].data(), positions[1].data(),
      colours[0].data(), colours[1].data(), nullptr);
  }
  void Run(Selector s) { Run(s, p.yStep > 0 ? 0 : h - 1, p.yStep > 0 ? h - 1 : 0); }
  void Run(Textured t, int32_t first, int32_t last, QVIdleAndProgressClass* progress = nullptr) {
    t(first, last, &p, p.amount, progress, positions[0].data(), positions[1].data(),
      colours[0].data(), colours[1].data(), levels[0].data(), levels[1].data(), nullptr);
  }
  void Run(Textured t) { Run(t, 0, h - 1); }
};

// Channel c of source pixel (x, y): smooth, distinct per channel, within the type's range.
float Pattern(int32_t type, int64_t x, int64_t y, int c) {
  const float v = static_cast<float>(3 * x + 5 * y + 40 * c + 10);
  if (type == kPLPixelFloat) return v / 256.0f;
  return type == kPLPixel16 ? v * 200.0f : v;
}
// Alpha: opaque, except a partly transparent band.
float Alpha(int32_t type, int64_t x) {
  const float max = type == kPLPixelFloat ? 1.0f : (type == kPLPixel16 ? 65535.0f : 255.0f);
  return x % 5 == 2 ? std::floor(max * 0.5f) : max;
}
void PaintSource(Rig& r) {
  const int32_t t = r.source->pixelType;
  for (int64_t y = 0; y < r.h; ++y)
    for (int64_t x = 0; x < r.w; ++x) {
      for (int c = 0; c < 3; ++c) Set(*r.source, x, y, c, Pattern(t, x, y, c));
      Set(*r.source, x, y, 3, Alpha(t, x));
    }
}

struct Kind {
  const char* name;
  int32_t src, work, blend, spacing;
  Selector colour;   // or null
  Textured textured; // or null
  bool pyramid;
};

const Kind kKinds[] = {
    {"Colour_U8_F32_Average", kPLPixel8, kPLPixelFloat, 1, 1,
     SelectForwardWarpRows_U8_F32_Average_Bilinear, nullptr, false},
    {"Colour_U8_U8_Over", kPLPixel8, kPLPixel8, 0, 1, SelectForwardWarpRows_U8_U8_Over_Nearest,
     nullptr, false},
    {"Colour_U16_F32_Average", kPLPixel16, kPLPixelFloat, 1, 1,
     SelectForwardWarpRows_U16_F32_Average_Nearest, nullptr, false},
    {"Colour_U16_U16_Over", kPLPixel16, kPLPixel16, 0, 1,
     SelectForwardWarpRows_U16_U16_Over_Bilinear, nullptr, false},
    {"Colour_F32_F32_Average", kPLPixelFloat, kPLPixelFloat, 1, 1,
     SelectForwardWarpRows_F32_F32_Average_Bilinear, nullptr, false},
    {"Colour_F32_F32_Over", kPLPixelFloat, kPLPixelFloat, 0, 1,
     SelectForwardWarpRows_F32_F32_Over_Bilinear, nullptr, false},
    {"Textured_U8_F32_Average_Bilinear", kPLPixel8, kPLPixelFloat, 1, 4, nullptr,
     ForwardWarpRowsTextured_U8_F32_Average_Bilinear, false},
    {"Textured_U8_U8_Over_Nearest", kPLPixel8, kPLPixel8, 0, 4, nullptr,
     ForwardWarpRowsTextured_U8_U8_Over_Nearest, false},
    {"Textured_U8_U8_Over_MipMap", kPLPixel8, kPLPixel8, 0, 4, nullptr,
     ForwardWarpRowsTextured_U8_U8_Over_MipMap, true},
    {"Textured_U16_F32_Average_Nearest", kPLPixel16, kPLPixelFloat, 1, 4, nullptr,
     ForwardWarpRowsTextured_U16_F32_Average_Nearest, false},
    {"Textured_U16_U16_Over_Bilinear", kPLPixel16, kPLPixel16, 0, 4, nullptr,
     ForwardWarpRowsTextured_U16_U16_Over_Bilinear, false},
    {"Textured_U16_F32_Average_MipMap", kPLPixel16, kPLPixelFloat, 1, 1, nullptr,
     ForwardWarpRowsTextured_U16_F32_Average_MipMap, true},
    {"Textured_F32_F32_Average_Nearest", kPLPixelFloat, kPLPixelFloat, 1, 4, nullptr,
     ForwardWarpRowsTextured_F32_F32_Average_Nearest, false},
    {"Textured_F32_F32_Over_Bilinear", kPLPixelFloat, kPLPixelFloat, 0, 1, nullptr,
     ForwardWarpRowsTextured_F32_F32_Over_Bilinear, false},
    {"Textured_F32_F32_Average_MipMap", kPLPixelFloat, kPLPixelFloat, 1, 4, nullptr,
     ForwardWarpRowsTextured_F32_F32_Average_MipMap, true},
};

void RunKind(const Kind& k, Rig& r) {
  if (k.pyramid) r.Pyramid();
  if (k.colour)
    r.Run(k.colour);
  else
    r.Run(k.textured);
}

// A zero flow puts every vertex on its own pixel, up to the nudge that moves the vertices off
// row 0 and column 0 by 0.0001: every kind, on both line axes, draws every working pixel with the
// source's value (within the nudge's interpolation error, 2e-4 of a pixel's change to its
// neighbours), each once below the first row of cells. That row's upper vertices are not nudged,
// so the pixels on edges its cells share (the vertex columns of row 0 and, in a coarse mesh, the
// cells' diagonals) are drawn by two triangles: averaged twice, or composited over themselves.
TEST(ForwardWarpRows, ZeroFlowReproducesTheSource) {
  for (const Kind& k : kKinds)
    for (int32_t axis : {1, 0}) {
      SCOPED_TRACE(std::string(k.name) + (axis == 1 ? " rows" : " columns"));
      Rig r(15, 11, k.src, k.work, k.blend, k.spacing);
      r.p.lineAxis = axis;
      PaintSource(r);
      RunKind(k, r);
      const float tolerance = 2.5e-4f * (k.src == kPLPixelFloat ? 1.0f
                                         : k.src == kPLPixel16  ? 65535.0f
                                                                : 255.0f);
      for (int32_t y = 0; y < r.h; ++y)
        for (int32_t x = 0; x < r.w; ++x) {
          const uint8_t n = CountAt(*r.count, x, y);
          if (y >= k.spacing) {
            ASSERT_EQ(n, 1) << x << "," << y;
          }
          ASSERT_GE(n, 1) << x << "," << y;
          ASSERT_LE(n, k.blend == 1 ? 2 : 1) << x << "," << y;
          if (y < k.spacing && k.blend != 1) continue; // perhaps composited over itself
          for (int c = 0; c < 4; ++c)
            ASSERT_NEAR(Get(*r.working, x, y, c), Get(*r.source, x, y, c), tolerance)
                << x << "," << y << " channel " << c;
        }
    }
}

// Every pairing of source type, working type and rule has two named selectors, the Bilinear one
// and its Nearest twin, which are one code: both draw the same working and count pixels, and at
// zero flow each pixel below the first row of cells holds the source's value as the rule puts it
// into the working type.
TEST(ForwardWarpRows, EveryNamedSelectorPairDrawsItsPairing) {
  struct Pairing {
    const char* name;
    int32_t src, work, blend;
    Selector bilinear, nearest;
  };
  constexpr int32_t kU8 = kPLPixel8, kU16 = kPLPixel16, kF32 = kPLPixelFloat;
  constexpr int32_t kAverage = 1, kOver = 0;
#define VANTREL_PAIRING(S, W, B)                                                                   \
  {#S "_" #W "_" #B,                                                                               \
   k##S,                                                                                           \
   k##W,                                                                                           \
   k##B,                                                                                           \
   SelectForwardWarpRows_##S##_##W##_##B##_Bilinear,                                               \
   SelectForwardWarpRows_##S##_##W##_##B##_Nearest},
  const Pairing pairings[] = {VANTREL_COLOUR_SELECTORS(VANTREL_PAIRING)};
#undef VANTREL_PAIRING
  auto range = [](int32_t type) { return type == kF32 ? 1.0f : type == kU16 ? 65535.0f : 255.0f; };
  auto pixels = [](const PLImage& image) {
    std::vector<float> v;
    for (int64_t y = 0; y < image.height; ++y)
      for (int64_t x = 0; x < image.width; ++x)
        for (int c = 0; c < image.channels; ++c) v.push_back(Get(image, x, y, c));
    return v;
  };
  for (const Pairing& k : pairings) {
    SCOPED_TRACE(k.name);
    Rig bilinear(15, 11, k.src, k.work, k.blend), nearest(15, 11, k.src, k.work, k.blend);
    PaintSource(bilinear);
    PaintSource(nearest);
    bilinear.Run(k.bilinear);
    nearest.Run(k.nearest);
    EXPECT_EQ(pixels(*nearest.working), pixels(*bilinear.working));
    EXPECT_EQ(pixels(*nearest.count), pixels(*bilinear.count));
    // The average rule sums the source's numbers, held to an integer working type's range; the
    // rule over composes the source's value rescaled to the working type's range.
    const float scale = k.blend == kAverage ? 1.0f : range(k.work) / range(k.src);
    const float ceiling = k.blend == kAverage && k.work != kF32 ? range(k.work) : INFINITY;
    const float tolerance = 2.5e-4f * range(k.src) * scale + (k.work == kF32 ? 0.0f : 0.5f);
    for (int32_t y = 1; y < bilinear.h; ++y)
      for (int32_t x = 0; x < bilinear.w; ++x)
        for (int c = 0; c < 4; ++c)
          ASSERT_NEAR(Get(*bilinear.working, x, y, c),
                      std::min(Get(*bilinear.source, x, y, c) * scale, ceiling), tolerance)
              << x << "," << y << " channel " << c;
  }
}

// A linear colour field moved by a constant flow is the same field shifted: exact up to float
// rounding wherever the warped mesh covers a pixel, for a flow of the source's size and one of
// half its size (whose vectors count twice in source pixels), on both line axes, for the colour
// kind and the bilinear textured kind of a coarse mesh.
TEST(ForwardWarpRows, LinearFieldIsShiftedExactly) {
  auto field = [](float x, float y, int c) {
    return c == 3 ? 1.0f : 0.25f * x - 0.5f * y + 30.0f * static_cast<float>(c + 1);
  };
  struct Case {
    int32_t flowW, flowH;
    float fx, fy; // flow value, in flow pixels
    float dx, dy; // the shift it makes, in source pixels
    int32_t spacing;
  };
  const Case cases[] = {{33, 25, 1.25f, -0.75f, 1.25f, -0.75f, 1},
                        {17, 13, 0.75f, 0.5f, 1.5f, 1.0f, 1},
                        {33, 25, -2.5f, 1.75f, -2.5f, 1.75f, 4},
                        {17, 13, 0.75f, -0.25f, 1.5f, -0.5f, 4}};
  for (const Case& cs : cases)
    for (int32_t axis : {1, 0}) {
      SCOPED_TRACE("flow " + std::to_string(cs.flowW) + " spacing " + std::to_string(cs.spacing) +
                   (axis == 1 ? " rows" : " columns"));
      Rig r(33, 25, kPLPixelFloat, kPLPixelFloat, 1, cs.spacing, cs.flowW, cs.flowH);
      r.p.lineAxis = axis;
      for (int32_t y = 0; y < r.h; ++y)
        for (int32_t x = 0; x < r.w; ++x)
          for (int c = 0; c < 4; ++c)
            Set(*r.source, x, y, c, field(static_cast<float>(x), static_cast<float>(y), c));
      r.ConstantFlow(cs.fx, cs.fy);
      if (cs.spacing == 1)
        r.Run(SelectForwardWarpRows_F32_F32_Average_Bilinear);
      else
        r.Run(ForwardWarpRowsTextured_F32_F32_Average_Bilinear);
      int32_t covered = 0;
      // Pixels whose source position lies two pixels inside the source are covered.
      for (int32_t y = 0; y < r.h; ++y)
        for (int32_t x = 0; x < r.w; ++x) {
          const float sx = static_cast<float>(x) - cs.dx, sy = static_cast<float>(y) - cs.dy;
          const bool inside = sx >= 2.0f && sy >= 2.0f && sx <= r.w - 3.0f && sy <= r.h - 3.0f;
          if (!inside) continue;
          ASSERT_EQ(CountAt(*r.count, x, y), 1) << x << "," << y;
          ++covered;
          for (int c = 0; c < 4; ++c)
            ASSERT_NEAR(Get(*r.working, x, y, c), field(sx, sy, c), 2e-3f)
                << x << "," << y << " channel " << c;
        }
      EXPECT_GT(covered, 200);
    }
}

// One mesh cell drawn 4 times enlarged: triangle 1 (P00, P10, P01) fills the upper left of the
// working image, triangle 2 (P11, P10, P01) the lower right. A zero mask value at a corner
// removes the triangles that have that corner as a vertex, on both line axes; a bottom-up mask
// is read in the source's logical rows.
TEST(ForwardWarpRows, MaskTableOnOneCell) {
  struct Row {
    int32_t zeroX, zeroY; // the corner whose mask value is 0; -1: none
    bool first, second;
  };
  const Row table[] = {{-1, -1, true, true},
                       {0, 0, false, true},
                       {1, 0, false, false},
                       {0, 1, false, false},
                       {1, 1, true, false}};
  for (const Row& row : table)
    for (int32_t axis : {1, 0})
      for (int32_t bottomUp : {0, 1}) {
        SCOPED_TRACE("zero at " + std::to_string(row.zeroX) + "," + std::to_string(row.zeroY) +
                     (axis == 1 ? " rows" : " columns") + (bottomUp ? " bottom-up mask" : ""));
        Rig r(2, 2, kPLPixelFloat, kPLPixelFloat, 1, 1, 0, 0, 4);
        r.p.lineAxis = axis;
        r.mask = NewImage(2, 2, 1, kPLPixel8, bottomUp);
        for (int32_t y = 0; y < 2; ++y)
          for (int32_t x = 0; x < 2; ++x)
            Set(*r.mask, x, y, 0, x == row.zeroX && y == row.zeroY ? 0.0f : 1.0f + 100 * x + y);
        r.p.sourceMask = r.mask.get();
        r.Run(SelectForwardWarpRows_F32_F32_Average_Bilinear, 0, 1);
        EXPECT_EQ(CountAt(*r.count, 1, 1), row.first ? 1 : 0);
        EXPECT_EQ(CountAt(*r.count, 6, 6), row.second ? 1 : 0);
      }
}

// A mask that is non-zero everywhere (any value) draws what no mask draws, wrap or not; a mask
// that is zero everywhere draws nothing.
TEST(ForwardWarpRows, FullAndEmptyMasks) {
  for (uint8_t wrap : {0, 2}) {
    auto run = [wrap](int mask) {
      Rig r(12, 9, kPLPixel8, kPLPixelFloat, 1);
      PaintSource(r);
      r.ConstantFlow(2.5f, -1.25f);
      r.p.wrap360 = wrap;
      if (mask >= 0) {
        r.mask = NewImage(12, 9, 1, kPLPixel8);
        for (int32_t y = 0; y < 9; ++y)
          for (int32_t x = 0; x < 12; ++x)
            Set(*r.mask, x, y, 0, mask == 0 ? 0.0f : static_cast<float>(1 + (7 * x + y) % 255));
        r.p.sourceMask = r.mask.get();
      }
      r.Run(SelectForwardWarpRows_U8_F32_Average_Bilinear);
      return std::make_pair(vtest::Bytes(*r.working), vtest::Bytes(*r.count));
    };
    const auto plain = run(-1);
    EXPECT_EQ(run(1), plain);
    const auto empty = run(0);
    EXPECT_TRUE(
        std::all_of(empty.second.begin(), empty.second.end(), [](uint8_t c) { return !c; }));
  }
}

// The Bilinear and Nearest selectors draw the same; any non-zero wrap360 folds the mesh like 1.
TEST(ForwardWarpRows, FlagAndWrapSelection) {
  auto run = [](Selector s, uint8_t wrap) {
    Rig r(12, 9, kPLPixel16, kPLPixel16, 0);
    PaintSource(r);
    r.ConstantFlow(4.5f, 3.25f); // off the right and bottom edges
    r.p.wrap360 = wrap;
    r.Run(s);
    return std::make_pair(vtest::Bytes(*r.working), vtest::Bytes(*r.count));
  };
  const auto bilinear = run(SelectForwardWarpRows_U16_U16_Over_Bilinear, 0);
  EXPECT_EQ(run(SelectForwardWarpRows_U16_U16_Over_Nearest, 0), bilinear);
  const auto wrapped = run(SelectForwardWarpRows_U16_U16_Over_Bilinear, 1);
  EXPECT_NE(wrapped, bilinear);
  EXPECT_EQ(run(SelectForwardWarpRows_U16_U16_Over_Nearest, 2), wrapped);
}

// A parent that records the fractions it is handed, or refuses them (an abort up the chain).
struct RecordingProgress : QVIdleAndProgressClass {
  std::vector<float> reports;
  bool abort = false;
  void SetProgress(float p) override {
    reports.push_back(p);
    if (abort) PLThrow(kPLErrAborted);
  }
};

// Reports come at lines whose own coordinate is a multiple of 10, as the share of the walked
// axis; an abort stops the call at its next report with the cells before it drawn.
TEST(ForwardWarpRows, ProgressAndAbort) {
  struct Case {
    int32_t axis, first, last, xStart, xEnd;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {1, 20, 40, 0, 44, {0.0f, 0.5f}},
      {1, 25, 40, 0, 44, {5.0f / 15.0f}},
      {1, 3, 40, 0, 44, {7.0f / 37.0f, 17.0f / 37.0f, 27.0f / 37.0f}},
      {1, 40, 40, 0, 44, {}},
      {0, 0, 44, 3, 40, {7.0f / 37.0f, 17.0f / 37.0f, 27.0f / 37.0f}},
      {0, 0, 44, 20, 20, {}},
  };
  for (const Case& cs : cases) {
    Rig r(45, 45, kPLPixelFloat, kPLPixelFloat, 1);
    r.p.lineAxis = cs.axis;
    r.p.xStart = cs.xStart;
    r.p.xEnd = cs.xEnd;
    RecordingProgress progress;
    r.Run(SelectForwardWarpRows_F32_F32_Average_Bilinear, cs.first, cs.last, &progress);
    EXPECT_EQ(progress.reports, cs.expected) << cs.axis << " " << cs.first << ".." << cs.last;
  }

  // Rows 25..40: cells 25..29 draw working rows 26..30 (the nudge puts vertex row r just below
  // pixel row r), then the report at row 30 aborts.
  for (bool textured : {false, true}) {
    Rig r(45, 45, kPLPixelFloat, kPLPixelFloat, 1);
    RecordingProgress progress;
    progress.abort = true;
    const int32_t code = vtest::Code([&] {
      if (textured)
        r.Run(ForwardWarpRowsTextured_F32_F32_Average_Bilinear, 25, 40, &progress);
      else
        r.Run(SelectForwardWarpRows_F32_F32_Average_Bilinear, 25, 40, &progress);
    });
    EXPECT_EQ(code, kPLErrAborted);
    for (int32_t y = 0; y < 45; ++y)
      EXPECT_EQ(CountAt(*r.count, 20, y), y >= 26 && y <= 30 ? 1 : 0) << "row " << y;
  }
}

// A rasteriser that records the triangles it is handed (source coordinates of the vertices,
// recovered from the colour or from u, v).
using Triangle = std::array<std::pair<int32_t, int32_t>, 3>;
std::vector<Triangle> gTriangles;

struct RecordColour {
  static void Draw(const meshwarp::ScanVertex<4> (&v)[3], PLImage*, PLImage*, int32_t, int32_t,
                   SpinLock**) {
    Triangle t;
    for (int i = 0; i < 3; ++i)
      t[i] = {static_cast<int32_t>(v[i].a.v[0]), static_cast<int32_t>(v[i].a.v[1])};
    gTriangles.push_back(t);
  }
};
struct RecordTextured {
  static void Draw(const TexturedVertex* v, const PLMipMap*, const PLImage*, int32_t, int32_t,
                   int32_t, PLImage*, PLImage*, int32_t, int32_t, SpinLock**) {
    Triangle t;
    for (int i = 0; i < 3; ++i) t[i] = {static_cast<int32_t>(v[i].u), static_cast<int32_t>(v[i].v)};
    gTriangles.push_back(t);
  }
};

// Source whose red and green hold the pixel's column and row.
void PaintCoordinates(Rig& r) {
  for (int32_t y = 0; y < r.h; ++y)
    for (int32_t x = 0; x < r.w; ++x) {
      Set(*r.source, x, y, 0, static_cast<float>(x));
      Set(*r.source, x, y, 1, static_cast<float>(y));
    }
}

template <bool kMask> std::vector<Triangle> ColourTriangles(Rig& r, int32_t first, int32_t last) {
  gTriangles.clear();
  meshwarp::ForwardWarpRowsColor<float, float, meshwarp::BlendRule::Over, kMask, false,
                                 RecordColour>(first, last, &r.p, 1.0f, nullptr,
                                               r.positions[0].data(), r.positions[1].data(),
                                               r.colours[0].data(), r.colours[1].data(), nullptr);
  return gTriangles;
}

// Rows and columns as lines emit the same triangles with the same vertex order; only the order
// of the cells differs (row by row, or column by column). In a reversed scan the cells run from
// the largest x and y, and the diagonal of a cell joins (x - 1, y) and (x, y - 1).
TEST(ForwardWarpRows, RowsAndColumnsEmitTheSameTriangles) {
  for (bool reversed : {false, true}) {
    Rig r(5, 4, kPLPixelFloat, kPLPixelFloat, 0);
    PaintCoordinates(r);
    if (reversed) r.Reverse();
    const int32_t first = reversed ? 3 : 0, last = reversed ? 0 : 3;
    const int32_t s = reversed ? -1 : 1;
    std::vector<Triangle> byRows = ColourTriangles<false>(r, first, last);
    r.p.lineAxis = 0;
    std::vector<Triangle> byColumns = ColourTriangles<false>(r, first, last);
    ASSERT_EQ(byRows.size(), 2u * 4 * 3);
    // The first cell of both walks, at the scan's start.
    const int32_t x0 = reversed ? 4 : 0, y0 = reversed ? 3 : 0;
    EXPECT_EQ(byRows[0], (Triangle{{{x0, y0}, {x0 + s, y0}, {x0, y0 + s}}}));
    EXPECT_EQ(byRows[1], (Triangle{{{x0 + s, y0 + s}, {x0 + s, y0}, {x0, y0 + s}}}));
    // The second cell: the next column along a row, or the next row along a column.
    EXPECT_EQ(byRows[2][0], std::make_pair(x0 + s, y0));
    EXPECT_EQ(byColumns[2][0], std::make_pair(x0, y0 + s));
    std::sort(byRows.begin(), byRows.end());
    std::sort(byColumns.begin(), byColumns.end());
    EXPECT_EQ(byRows, byColumns);
  }
}

// Vertex columns of a coarse mesh: a forward scan of the box 0..10 at spacing 4 has columns 0,
// 4, 8, 10; a reversed one 10, 6, 2, 0; rows 2, 10, 18 with the bound 23 and the box's last row
// 25 give cells 2-10, 10-18, 18-25. The mip-map kind puts u, v on 0..1.
TEST(ForwardWarpRows, TexturedMeshShape) {
  using meshwarp::BlendRule;
  using meshwarp::Sampling;
  auto cellsOf = [](const std::vector<Triangle>& ts, bool columns) {
    std::vector<std::pair<int32_t, int32_t>> spans; // (first, second) along the axis
    for (size_t i = 0; i < ts.size(); i += 2) {
      const auto span = columns ? std::make_pair(ts[i][0].first, ts[i][1].first)
                                : std::make_pair(ts[i][0].second, ts[i][2].second);
      if (std::find(spans.begin(), spans.end(), span) == spans.end()) spans.push_back(span);
    }
    return spans;
  };
  for (int32_t axis : {1, 0}) {
    Rig r(11, 26, kPLPixelFloat, kPLPixelFloat, 0, 4);
    r.p.lineAxis = axis;
    r.p.xMax = 10;
    r.p.xEnd = 10;
    r.p.yMax = 25;
    r.p.yStep = 8;
    gTriangles.clear();
    meshwarp::ForwardWarpRowsTextured<float, float, BlendRule::Over, Sampling::Bilinear,
                                      RecordTextured>(
        2, 23, &r.p, 1.0f, nullptr, r.positions[0].data(), r.positions[1].data(), nullptr, nullptr,
        r.levels[0].data(), r.levels[1].data(), nullptr);
    using Spans = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(cellsOf(gTriangles, true), (Spans{{0, 4}, {4, 8}, {8, 10}}));
    EXPECT_EQ(cellsOf(gTriangles, false), (Spans{{2, 10}, {10, 18}, {18, 25}}));
    ASSERT_EQ(gTriangles.size(), 2u * 3 * 3);
    EXPECT_EQ(gTriangles[1], (Triangle{{{4, 10}, {4, 2}, {0, 10}}}));

    r.Reverse();
    gTriangles.clear();
    meshwarp::ForwardWarpRowsTextured<float, float, BlendRule::Over, Sampling::Nearest,
                                      RecordTextured>(
        25, 0, &r.p, 1.0f, nullptr, r.positions[0].data(), r.positions[1].data(), nullptr, nullptr,
        r.levels[0].data(), r.levels[1].data(), nullptr);
    EXPECT_EQ(cellsOf(gTriangles, true), (Spans{{10, 6}, {6, 2}, {2, 0}}));
    EXPECT_EQ(cellsOf(gTriangles, false),
              (Spans{{25, 21}, {21, 17}, {17, 13}, {13, 9}, {9, 5}, {5, 1}, {1, 0}}));
  }
}

// The mip-map kind's vertices: u = column / (width - 1), v = row / (height - 1), the level from
// the level routine (levelBias for an undisplaced mesh).
TEST(ForwardWarpRows, MipMapVerticesAreNormalisedWithLevels) {
  static std::vector<TexturedVertex> seen;
  struct Keep {
    static void Draw(const TexturedVertex* v, const PLMipMap*, const PLImage*, int32_t, int32_t,
                     int32_t, PLImage*, PLImage*, int32_t, int32_t, SpinLock**) {
      seen.insert(seen.end(), v, v + 3);
    }
  };
  Rig r(9, 5, kPLPixel8, kPLPixelFloat, 1, 4);
  r.Pyramid();
  r.p.levelBias = -0.5f;
  seen.clear();
  meshwarp::ForwardWarpRowsTextured<uint8_t, float, meshwarp::BlendRule::Average,
                                    meshwarp::Sampling::MipMap, Keep>(
      0, 4, &r.p, 1.0f, nullptr, r.positions[0].data(), r.positions[1].data(), nullptr, nullptr,
      r.levels[0].data(), r.levels[1].data(), nullptr);
  ASSERT_EQ(seen.size(), 2u * 2 * 3);
  EXPECT_EQ(seen[0].u, 0.0f);
  EXPECT_EQ(seen[0].v, 0.0f);
  EXPECT_EQ(seen[1].u, 0.5f);
  EXPECT_EQ(seen[2].v, 1.0f);
  EXPECT_EQ(seen[seen.size() - 3].u, 1.0f); // P11 of the last cell: column 8
  for (const TexturedVertex& v : seen) EXPECT_EQ(v.level, -0.5f);
}

} // namespace
