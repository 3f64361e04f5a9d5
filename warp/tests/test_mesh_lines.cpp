// Line fetchers, the flow vector sampler and the vertex positions of a mesh line.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mesh_test_util.h"
#include "warp/mesh/MeshLines.h"

using namespace vtest;

namespace {

using Fetcher = void (*)(PLVec4*, int32_t, int32_t, int32_t, const PLImage*);

struct FetcherCase {
  const char* name;
  Fetcher fetch;
  int32_t pixelType;
  bool column;
};

const FetcherCase kFetchers[] = {
    {"Column_U8", FetchLineColors_Column_U8, kPLPixel8, true},
    {"Column_U16", FetchLineColors_Column_U16, kPLPixel16, true},
    {"Column_F32", FetchLineColors_Column_F32, kPLPixelFloat, true},
    {"Row_U8", FetchLineColors_Row_U8, kPLPixel8, false},
    {"Row_U16", FetchLineColors_Row_U16, kPLPixel16, false},
    {"Row_F32", FetchLineColors_Row_F32, kPLPixelFloat, false},
};

// Channel c of pixel (x, y): distinct per pixel and channel, within 8 bits.
float Pattern(int64_t x, int64_t y, int c) { return static_cast<float>(20 * y + 4 * x + c); }

// Every fetcher, top-down and bottom-up: entries first..last hold the line's pixels in logical
// order, unscaled; the entries around them are untouched; an empty range writes nothing.
TEST(MeshLineFetch, EveryFetcherCopiesItsSegmentOnly) {
  for (const FetcherCase& f : kFetchers) {
    for (int bottomUp : {0, 1}) {
      SCOPED_TRACE(std::string(f.name) + (bottomUp ? " bottom-up" : " top-down"));
      auto src = NewImage(10, 10, 4, f.pixelType, bottomUp);
      for (int64_t y = 0; y < 10; ++y)
        for (int64_t x = 0; x < 10; ++x)
          for (int c = 0; c < 4; ++c) Set(*src, x, y, c, Pattern(x, y, c));
      std::vector<PLVec4> buffer(10, PLVec4{{-7.0f, -7.0f, -7.0f, -7.0f}});
      f.fetch(buffer.data(), 3, 5, 7, src.get());
      for (int i = 0; i < 10; ++i)
        for (int c = 0; c < 4; ++c) {
          const float expected = (i < 5 || i > 7) ? -7.0f
                                 : f.column       ? Pattern(3, i, c)
                                                  : Pattern(i, 3, c);
          EXPECT_EQ(buffer[static_cast<size_t>(i)].v[c], expected) << "entry " << i;
        }
      f.fetch(buffer.data(), 3, 9, 9, src.get()); // one entry
      EXPECT_EQ(buffer[9].v[2], f.column ? Pattern(3, 9, 2) : Pattern(9, 3, 2));
      EXPECT_EQ(buffer[8].v[2], -7.0f);
      f.fetch(buffer.data(), 3, 2, 1, src.get()); // empty
      EXPECT_EQ(buffer[1].v[0], -7.0f);
      EXPECT_EQ(buffer[2].v[0], -7.0f);
    }
  }
}

TEST(MeshLineFetch, ValuesAreNotScaled) {
  auto u8 = NewImage(2, 2, 4, kPLPixel8);
  vtest::Set<uint8_t>(*u8, 1, 0, {10, 20, 30, 255});
  auto u16 = NewImage(2, 2, 4, kPLPixel16);
  vtest::Set<uint16_t>(*u16, 1, 0, {0, 1, 65534, 65535});
  auto f32 = NewImage(2, 2, 4, kPLPixelFloat);
  vtest::Set<float>(*f32, 1, 0, {-0.0f, 1e-40f, NAN, 7.5f});
  PLVec4 b[2];
  FetchLineColors_Row_U8(b, 0, 1, 1, u8.get());
  EXPECT_EQ(b[1].v[0], 10.0f);
  EXPECT_EQ(b[1].v[3], 255.0f);
  FetchLineColors_Row_U16(b, 0, 1, 1, u16.get());
  EXPECT_EQ(b[1].v[2], 65534.0f);
  EXPECT_EQ(b[1].v[3], 65535.0f);
  FetchLineColors_Column_F32(b, 1, 0, 0, f32.get());
  const float* src = &vtest::At<float>(*f32, 1, 0);
  EXPECT_EQ(0, std::memcmp(b[0].v, src, 16)); // bit for bit, NaN and negative zero included
}

// Flow (x, y) = (x + 10 y, 100 + x * y) at pixel (x, y).
std::unique_ptr<PLImage> RampFlow(int64_t w, int64_t h, int bottomUp = 0) {
  auto flow = NewImage(w, h, 2, kPLPixelFloat, bottomUp);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      vtest::Set<float>(*flow, x, y,
                        {static_cast<float>(x + 10 * y), static_cast<float>(100 + x * y)});
  return flow;
}

float* Sample(const PLImage& flow, float x, float y, float* out) {
  return SampleVectorBilinear(&flow, static_cast<int32_t>(flow.width - 1),
                              static_cast<int32_t>(flow.height - 1), flow.rowStep, x, y, out);
}

TEST(SampleVectorBilinear, InteriorEdgesAndOrientation) {
  for (int bottomUp : {0, 1}) {
    auto flow = RampFlow(5, 4, bottomUp);
    float v[2];
    EXPECT_EQ(Sample(*flow, 2.0f, 1.0f, v), v);
    EXPECT_EQ(v[0], 12.0f);
    EXPECT_EQ(v[1], 102.0f);
    Sample(*flow, 2.5f, 0.0f, v); // mean of pixels (2, 0) and (3, 0)
    EXPECT_EQ(v[0], 2.5f);
    EXPECT_EQ(v[1], 100.0f);
    Sample(*flow, 4.0f, 3.0f, v); // the last pixel, with weight 1
    EXPECT_EQ(v[0], 34.0f);
    EXPECT_EQ(v[1], 112.0f);
    Sample(*flow, 1e20f, 1.5f, v); // far beyond the last column reads the last column
    EXPECT_EQ(v[0], 4.0f + 15.0f);
    EXPECT_EQ(v[1], 100.0f + 6.0f);
    Sample(*flow, 1.25f, 2.75f, v); // against the blend written out
    const float top = 21.0f + (22.0f - 21.0f) * 0.25f;
    const float bottom = 31.0f + (32.0f - 31.0f) * 0.25f;
    EXPECT_EQ(v[0], top + (bottom - top) * 0.75f);
  }
}

// Nothing is read outside the flow for coordinates no caller passes (ASan watches the reads).
TEST(SampleVectorBilinear, OutOfDomainCoordinatesStayInside) {
  auto flow = RampFlow(2, 2);
  float v[2];
  for (float c : {-1.0f, -1e30f, NAN, INFINITY, -INFINITY, 3e9f}) {
    Sample(*flow, c, c, v);
    Sample(*flow, 0.5f, c, v);
  }
  Sample(*flow, -0.5f, 0.0f, v); // (-1, 0) extrapolates from columns 0 and 1
  EXPECT_EQ(v[0], -0.5f);
  auto column = RampFlow(1, 3); // one pixel wide: its only column
  Sample(*column, 0.7f, 1.5f, v);
  EXPECT_EQ(v[0], 15.0f);
}

struct Positions {
  ForwardWarpParams params;
  std::unique_ptr<PLImage> flow, source;
  std::vector<float> buffer = std::vector<float>(2 * 128, -9.0f);
  float workingScale = 1.0f, ratioX = 1.0f, ratioY = 1.0f, amount = 1.0f;

  Positions(int64_t w, int64_t h, int64_t fw, int64_t fh) {
    flow = NewImage(fw, fh, 2, kPLPixelFloat);
    source = NewImage(w, h, 4, kPLPixelFloat);
    params.atFactorSize = 1;
    params.factor = 1;
    ratioX = static_cast<float>(fw - 1) / static_cast<float>(w - 1);
    ratioY = static_cast<float>(fh - 1) / static_cast<float>(h - 1);
  }
  void Row(int32_t y, int32_t first, int32_t last, float ox = 0.0f, float oy = 0.0f) {
    CalcLineVertexPositions_Row(&params, buffer.data(), y, first, last, flow.get(), source.get(),
                                workingScale, workingScale, ratioX, ratioY, amount / ratioX,
                                amount / ratioY, ox, oy);
  }
  void Column(int32_t x, int32_t first, int32_t last) {
    CalcLineVertexPositions_Column(&params, buffer.data(), x, first, last, flow.get(), source.get(),
                                   workingScale, workingScale, ratioX, ratioY, amount / ratioX,
                                   amount / ratioY, 0.0f, 0.0f);
  }
  float X(int i) const { return buffer[static_cast<size_t>(2 * i)]; }
  float Y(int i) const { return buffer[static_cast<size_t>(2 * i + 1)]; }
};

float Nudged(float v) { return static_cast<float>(static_cast<double>(v) + 0.0001); }

TEST(MeshLinePositions, ZeroFlowAndTheNudge) {
  Positions p(6, 5, 6, 5);
  p.Row(0, 0, 5); // line 0: nothing nudged
  for (int i = 0; i <= 5; ++i) {
    EXPECT_EQ(p.X(i), static_cast<float>(i));
    EXPECT_EQ(p.Y(i), 0.0f);
  }
  p.Row(3, 0, 4); // vertex 0 keeps its position, the others move by 0.0001
  EXPECT_EQ(p.X(0), 0.0f);
  EXPECT_EQ(p.Y(0), 3.0f);
  EXPECT_EQ(p.X(3), Nudged(3.0f));
  EXPECT_EQ(p.X(3), 3.0001f);
  EXPECT_EQ(p.Y(3), Nudged(3.0f));
  EXPECT_EQ(p.X(5), 5.0f); // outside the range: left from the row-0 call
  p.Column(2, 1, 3);
  EXPECT_EQ(p.X(1), Nudged(2.0f));
  EXPECT_EQ(p.Y(1), Nudged(1.0f));
  EXPECT_EQ(p.Y(0), 3.0f); // entry 0 untouched by a range starting at 1
  const std::vector<float> before = p.buffer;
  p.Row(2, 4, 3); // empty range: nothing written, nothing nudged
  EXPECT_EQ(p.buffer, before);
}

// A flow of half the source's width but full height: both line kinds look the flow up at the
// same point and place the vertex alike; the displacement is in flow pixels, scaled back.
TEST(MeshLinePositions, RowAndColumnAgreeUnderUnequalRatios) {
  Positions p(9, 5, 5, 5);
  for (int64_t y = 0; y < 5; ++y)
    for (int64_t x = 0; x < 5; ++x)
      vtest::Set<float>(*p.flow, x, y,
                        {0.25f * static_cast<float>(x), -0.5f * static_cast<float>(y)});
  p.amount = 2.0f;
  std::vector<float> rowX(9), rowY(9);
  for (int y = 0; y < 5; ++y) {
    p.Row(y, 0, 8);
    for (int x = 0; x < 9; ++x) {
      // Source (x, y) samples the flow at (x * 0.5, y); that flow vector is 0.25 * x * 0.5 flow
      // pixels, i.e. twice as many source pixels, times the amount 2.
      const float expectX = static_cast<float>(x) + (0.25f * (x * 0.5f)) * (2.0f / 0.5f);
      const float expectY = static_cast<float>(y) + (-0.5f * y) * (2.0f / 1.0f);
      const bool nudge = y != 0 && x != 0;
      EXPECT_EQ(p.X(x), nudge ? Nudged(expectX) : expectX) << x << "," << y;
      EXPECT_EQ(p.Y(x), nudge ? Nudged(expectY) : expectY) << x << "," << y;
    }
  }
  for (int x = 1; x < 9; ++x) {
    p.Row(3, 0, 8);
    const float rx = p.X(x), ry = p.Y(x);
    p.Column(x, 0, 4);
    EXPECT_EQ(p.X(3), rx);
    EXPECT_EQ(p.Y(3), ry);
  }
}

// The split positions are the interleaved ones, on rows and columns, for a flow blended between
// its pixels, a flow of the source's size and a flow one pixel wide (read at its only column,
// nothing beside it: ASan watches the reads), with vectors that are not finite among them.
TEST(MeshLinePositions, SplitEqualsInterleaved) {
  const struct { int64_t w, h, fw, fh; } cases[] = {{23, 6, 9, 4}, {13, 7, 13, 7}, {11, 5, 1, 3}};
  for (const auto& k : cases) {
    Positions p(k.w, k.h, k.fw, k.fh);
    for (int64_t y = 0; y < k.fh; ++y)
      for (int64_t x = 0; x < k.fw; ++x)
        vtest::Set<float>(*p.flow, x, y,
                          {std::sin(static_cast<float>(3 * x + y)) * 2.5f,
                           (x == 2 && y == 1) ? NAN : std::cos(static_cast<float>(x - 2 * y))});
    const int32_t along[2] = {static_cast<int32_t>(k.w), static_cast<int32_t>(k.h)};
    for (int rows = 0; rows < 2; ++rows)
      for (int32_t line = 0; line < along[1 - rows]; ++line) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " flow " << k.fw << "x" << k.fh
                                        << (rows ? " row " : " column ") << line);
        std::vector<float> xs(64, -9.0f), ys(64, -9.0f);
        const int32_t last = along[rows] - 1;
        if (rows)
          p.Row(line, 1, last);
        else
          p.Column(line, 1, last);
        CalcLineVertexPositionsSplit(&p.params, rows == 1, xs.data(), ys.data(), line, 1, last,
                                     p.flow.get(), p.source.get(), p.workingScale, p.workingScale,
                                     p.ratioX, p.ratioY, p.amount / p.ratioX, p.amount / p.ratioY,
                                     0.0f, 0.0f);
        EXPECT_EQ(xs[0], -9.0f);
        for (int32_t i = 1; i <= last; ++i) {
          const float x = p.X(i), y = p.Y(i);
          EXPECT_TRUE(x == xs[i] || (std::isnan(x) && std::isnan(xs[i]))) << i;
          EXPECT_TRUE(y == ys[i] || (std::isnan(y) && std::isnan(ys[i]))) << i;
        }
      }
  }
}

// The last column and row look the flow up at (or just beyond) its last pixel and read nothing
// past it; the multi-pass mapping stretches by (last + k) / last and adds the pass offset.
TEST(MeshLinePositions, LastPixelsAndTheMultiPassMapping) {
  Positions p(101, 3, 7, 3);
  for (int64_t x = 0; x < 7; ++x)
    for (int64_t y = 0; y < 3; ++y) vtest::Set<float>(*p.flow, x, y, {0.0f, 0.0f});
  vtest::Set<float>(*p.flow, 6, 0, {1.5f, 0.0f});
  p.Row(0, 100, 100);
  EXPECT_EQ(p.X(100), 100.0f + 1.5f * (1.0f / p.ratioX));
  vtest::Set<float>(*p.flow, 6, 0, {0.0f, 0.0f});
  p.params.atFactorSize = 0;
  p.params.factor = 2;
  p.Row(0, 0, 100, -0.5f, 0.0f);
  EXPECT_EQ(p.X(100), 100.0f); // 100 * (100.5 / 100) - 0.5
  EXPECT_EQ(p.X(0), -0.5f);
  // The single-pass mapping scales by the working scale unless it is exactly 1.
  p.params.atFactorSize = 1;
  p.workingScale = 2.5f;
  p.Row(0, 4, 4);
  EXPECT_EQ(p.X(4), 10.0f);
  EXPECT_EQ(p.Y(4), 0.0f);
}

} // namespace
