// Source samplers of the textured kind and the per-pixel sample-and-compose operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "mesh_test_util.h"
#include "warp/mesh/MeshSampleCompose.h"

using namespace vtest;

namespace {

// RGBA pixel (x, y) channel c = 10 x + 40 y + c.
std::unique_ptr<PLImage> Ramp(int64_t w, int64_t h, int32_t type, int bottomUp = 0) {
  auto im = NewImage(w, h, 4, type, bottomUp);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) Set(*im, x, y, c, static_cast<float>(10 * x + 40 * y + c));
  return im;
}

template <class T> PLVec4 Bilinear(const PLImage& im, float x, float y) {
  return meshwarp::SampleSourceBilinear<T>(&im, x, y, im.rowStep,
                                           static_cast<int32_t>(im.width - 1),
                                           static_cast<int32_t>(im.height - 1));
}

TEST(MeshSourceBilinear, PixelsEdgesFractionsAndExtrapolation) {
  for (int bottomUp : {0, 1}) {
    auto u8 = Ramp(5, 4, kPLPixel8, bottomUp);
    auto u16 = Ramp(5, 4, kPLPixel16, bottomUp);
    auto f32 = Ramp(5, 4, kPLPixelFloat, bottomUp);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(Bilinear<uint8_t>(*u8, 2, 1).v[c], Get(*u8, 2, 1, c));
      EXPECT_EQ(Bilinear<float>(*f32, 3, 2).v[c], Get(*f32, 3, 2, c));
      // From the last column on, however far: the last column, still interpolated in y.
      EXPECT_EQ(Bilinear<uint16_t>(*u16, 4, 2.5f).v[c], 40 + 100 + c);
      EXPECT_EQ(Bilinear<uint16_t>(*u16, 1e9f, 2.5f).v[c], 40 + 100 + c);
      EXPECT_EQ(Bilinear<uint8_t>(*u8, 4, 3).v[c], Get(*u8, 4, 3, c));
      EXPECT_EQ(Bilinear<uint8_t>(*u8, 3.5f, 3).v[c], 35 + 120 + c);
      // Fractions stay; rows are the image's own, whatever the memory order.
      EXPECT_EQ(Bilinear<uint8_t>(*u8, 1.05f, 0).v[c], (10.0f + c) + 10.0f * (1.05f - 1.0f));
      EXPECT_EQ(Bilinear<uint8_t>(*u8, 0, 1.25f).v[c], 50 + c);
      // (-1, 0) extrapolates from the first two columns.
      const float a = Get(*u8, 0, 2, c), b = Get(*u8, 1, 2, c);
      EXPECT_EQ(Bilinear<uint8_t>(*u8, -0.25f, 2).v[c], a + (b - a) * -0.25f);
    }
  }
  // 8-bit 10 and 11 halfway: 10.5.
  auto two = NewImage(2, 2, 4, kPLPixel8);
  vtest::Set<uint8_t>(*two, 0, 0, {10, 0, 0, 0});
  vtest::Set<uint8_t>(*two, 1, 0, {11, 0, 0, 0});
  EXPECT_EQ(Bilinear<uint8_t>(*two, 0.5f, 0).v[0], 10.5f);
  // Coordinates no caller passes read inside the image (ASan watches).
  auto column = Ramp(1, 3, kPLPixelFloat), f32 = Ramp(3, 3, kPLPixelFloat);
  for (float p : {-1.0f, -1e30f, NAN, INFINITY, -INFINITY, 5e9f})
    for (const PLImage* im : {f32.get(), column.get()}) Bilinear<float>(*im, p, p);
  EXPECT_EQ(Bilinear<float>(*column, 0.6f, 1).v[1], 41.0f);
}

// A pyramid whose level i holds the value step * i + 10 x + y (levels written by hand over a
// real pyramid's shape, so each level's own size is what the sampler must use).
struct Pyramid {
  std::unique_ptr<PLImage> base;
  std::unique_ptr<PLMipMap> mip;
  explicit Pyramid(int64_t w, int64_t h, int32_t type = kPLPixelFloat, int64_t step = 1000) {
    base = NewImage(w, h, 4, type);
    mip = std::make_unique<PLMipMap>(base.get(), 1, 0, 0, 2);
    for (int32_t i = 0; i < mip->levelCount; ++i) {
      PLImage& l = *mip->levels[i];
      for (int64_t y = 0; y < l.height; ++y)
        for (int64_t x = 0; x < l.width; ++x)
          for (int c = 0; c < 4; ++c) Set(l, x, y, c, static_cast<float>(step * i + 10 * x + y));
    }
  }
  float Level(int32_t i, float u, float v) const {
    const PLImage& l = *mip->levels[i];
    return Bilinear<float>(l, u * static_cast<float>(l.width - 1),
                           v * static_cast<float>(l.height - 1))
        .v[0];
  }
};

TEST(MeshTrilinear, LevelSelectionAndBlend) {
  Pyramid p(33, 20); // levels 33x20, 16x10, 8x5, 4x2
  ASSERT_EQ(p.mip->levelCount, 4);
  const PLMipMap* m = p.mip.get();
  const float u = 0.3f, v = 0.7f;
  EXPECT_EQ(SampleMipMapTrilinear_F32(m, -3.0f, u, v).v[0], p.Level(0, u, v));
  EXPECT_EQ(SampleMipMapTrilinear_F32(m, 0.0f, u, v).v[0], p.Level(0, u, v));
  EXPECT_EQ(SampleMipMapTrilinear_F32(m, 3.0f, u, v).v[0], p.Level(3, u, v));
  EXPECT_EQ(SampleMipMapTrilinear_F32(m, 7.5f, u, v).v[0], p.Level(3, u, v));
  const float p1 = p.Level(1, u, v), p2 = p.Level(2, u, v);
  EXPECT_EQ(SampleMipMapTrilinear_F32(m, 1.25f, u, v).v[0], p1 + (p2 - p1) * 0.25f);
  // A collapsed vertex's +infinity samples the coarsest level, NaN the finest.
  EXPECT_EQ(SampleMipMapTrilinear_F32(m, INFINITY, u, v).v[0], p.Level(3, u, v));
  EXPECT_EQ(SampleMipMapTrilinear_F32(m, NAN, u, v).v[0], p.Level(0, u, v));
  // Corner-aligned on every level: (1, 1) is each level's last pixel; u = 0.5 on a level of
  // width 5 is column 2.0, on width 2 column 0.5.
  EXPECT_EQ(SampleMipMapTrilinear_F32(m, 2.0f, 1.0f, 1.0f).v[0], 2000 + 70 + 4);
  Pyramid q(5, 4); // levels 5x4, 2x2
  EXPECT_EQ(SampleMipMapTrilinear_F32(q.mip.get(), 0.0f, 0.5f, 0.0f).v[0], 20.0f);
  EXPECT_EQ(SampleMipMapTrilinear_F32(q.mip.get(), 1.0f, 0.5f, 0.0f).v[0], 1005.0f);
  // One level: always level 0.
  Pyramid one(3, 3);
  ASSERT_EQ(one.mip->levelCount, 1);
  EXPECT_EQ(SampleMipMapTrilinear_F32(one.mip.get(), 0.6f, 1.0f, 0.5f).v[0], 20.0f + 1.0f);
  // Integer pyramids return unrounded floats in their own units.
  Pyramid bytes(4, 4, kPLPixel8, 100);
  EXPECT_EQ(SampleMipMapTrilinear_U8(bytes.mip.get(), 0.0f, 0.5f, 0.0f).v[0], 15.0f);
}

// Each named sampler reads its own pixel type, in both memory orders: the 5 x 4 ramp at
// (3.5, 1.25) and a two-level pyramid halfway between its levels.
TEST(MeshSamplers, NamedInstancesTable) {
  using Bilinear = PLVec4 (*)(const PLImage*, float, float, int32_t, int32_t, int32_t);
  using Trilinear = PLVec4 (*)(const PLMipMap*, float, float, float);
  struct Case {
    int32_t type;
    Bilinear bilinear;
    Trilinear trilinear;
  };
  const Case cases[] = {
      {kPLPixel8, &SampleSourceBilinear_U8, &SampleMipMapTrilinear_U8},
      {kPLPixel16, &SampleSourceBilinear_U16, &SampleMipMapTrilinear_U16},
      {kPLPixelFloat, &SampleSourceBilinear_F32, &SampleMipMapTrilinear_F32},
  };
  for (const Case& c : cases) {
    for (int bottomUp : {0, 1}) {
      auto ramp = Ramp(5, 4, c.type, bottomUp);
      const PLVec4 s = c.bilinear(ramp.get(), 3.5f, 1.25f, ramp->rowStep, 4, 3);
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(s.v[ch], 85.0f + ch) << c.type << " " << ch;
    }
    Pyramid p(4, 4, c.type, 100); // levels 4x4 and 2x2
    ASSERT_EQ(p.mip->levelCount, 2);
    // Level 0 at column 1.5 gives 15, level 1 at column 0.5 gives 105.
    EXPECT_EQ(c.trilinear(p.mip.get(), 0.5f, 0.5f, 0.0f).v[0], 60.0f) << c.type;
  }
}

// ---- Sample and compose -----------------------------------------------------------------------

using Compose = void (*)(const PLMipMap*, const PLImage*, int32_t, int32_t, int32_t, const PLImage*,
                         int32_t, int32_t, float, float, float, uint8_t*);

// Runs one operation on working pixel (1, 1) of a 3 x 3 working image whose pixel holds old and
// count byte holds count, sampling a 2 x 2 source whose pixels (0, *) are a and (1, *) are b.
struct ComposeRun {
  std::unique_ptr<PLImage> source, work, count;
  std::unique_ptr<PLMipMap> mip;
  ComposeRun(int32_t srcType, int32_t workType, const float (&a)[4], const float (&b)[4],
             const float (&old)[4], uint8_t countBefore) {
    source = NewImage(2, 2, 4, srcType);
    for (int64_t y = 0; y < 2; ++y)
      for (int c = 0; c < 4; ++c) {
        Set(*source, 0, y, c, a[c]);
        Set(*source, 1, y, c, b[c]);
      }
    mip = std::make_unique<PLMipMap>(source.get(), 1, 1, 0, 2);
    work = NewImage(3, 3, 4, workType);
    count = NewImage(3, 3, 1, kPLPixel8);
    for (int c = 0; c < 4; ++c) Set(*work, 1, 1, c, old[c]);
    *count->RawPixelAddress(1, 1) = countBefore;
  }
  void Run(Compose op, float u, float level = 0.0f) {
    op(mip.get(), source.get(), 1, 1, source->rowStep, count.get(), 1, 1, u, 0.0f, level,
       work->RawPixelAddress(1, 1));
  }
  float Out(int c) const { return Get(*work, 1, 1, c); }
  uint8_t Count() const { return CountAt(*count, 1, 1); }
};

struct ComposeCase {
  const char* what;
  Compose op;
  int32_t srcType, workType;
  float a[4], b[4]; // source columns 0 and 1
  float u;          // sampled at (u, 0); mip-map kinds normalised, so the same point
  float old[4];
  uint8_t count;
  float expected[4];
  uint8_t countAfter;
};

const float kMean = (1.0f * 0.2f + 0.6f) * 0.5f;

constexpr int32_t U8 = kPLPixel8, U16 = kPLPixel16, F32 = kPLPixelFloat;

// clang-format off
const ComposeCase kCompose[] = {
    {"average u8 first sample", SampleAndComposePixel_F32_U8_Average_Bilinear, F32, U8,
     {10.4f, 10.5f, 200, 255}, {0, 0, 0, 0}, 0, {9, 9, 9, 9}, 0, {10, 11, 200, 255}, 1},
    {"average u8 second sample", SampleAndComposePixel_U8_U8_Average_Nearest, U8, U8,
     {200, 0, 96, 255}, {0, 0, 0, 0}, 0.4f, {100, 100, 100, 255}, 1, {150, 50, 98, 255}, 2},
    {"average f32 mean", SampleAndComposePixel_F32_F32_Average_MipMap, F32, F32,
     {0.6f, 0.6f, 0.6f, 0.6f}, {0.6f, 0.6f, 0.6f, 0.6f}, 0.4f, {0.2f, 0.2f, 0.2f, 0.2f}, 1,
     {kMean, kMean, kMean, kMean}, 2},
    {"average count 254", SampleAndComposePixel_U8_U8_Average_Bilinear, U8, U8,
     {200, 200, 200, 200}, {200, 200, 200, 200}, 0.5f, {100, 100, 100, 100}, 254,
     {100, 100, 100, 100}, 255},
    {"average count 255 saturates", SampleAndComposePixel_U8_U8_Average_Bilinear, U8, U8,
     {200, 200, 200, 200}, {200, 200, 200, 200}, 0.5f, {100, 100, 100, 100}, 255,
     {100, 100, 100, 100}, 255},
    {"average keeps source units", SampleAndComposePixel_U16_F32_Average_Nearest, U16, F32,
     {65535, 7, 0, 65535}, {0, 0, 0, 0}, 0, {0, 0, 0, 0}, 0, {65535, 7, 0, 65535}, 1},
    {"over nearest blend", SampleAndComposePixel_U8_U8_Over_Nearest, U8, U8,
     {64, 32, 0, 128}, {0, 0, 0, 0}, 0.49f, {100, 50, 0, 128}, 0, {114, 57, 0, 192}, 1},
    {"over nearest transparent", SampleAndComposePixel_U8_U8_Over_Nearest, U8, U8,
     {64, 32, 0, 0}, {0, 0, 0, 0}, 0, {100, 50, 3, 128}, 0, {100, 50, 3, 128}, 1},
    {"over f32 blend", SampleAndComposePixel_F32_F32_Over_MipMap, F32, F32,
     {0.25f, 0.25f, 0.25f, 0.5f}, {0.25f, 0.25f, 0.25f, 0.5f}, 0.3f, {0.5f, 0.5f, 0.5f, 0.5f}, 0,
     {0.5f, 0.5f, 0.5f, 0.75f}, 1},
    // An 8-bit bilinear alpha of 254.6 rounds to 255 and the converted pixel is copied ...
    {"over bilinear alpha rounds to opaque", SampleAndComposePixel_U8_U8_Over_Bilinear, U8, U8,
     {100, 50, 0, 255}, {102, 57, 4, 251}, 0.1f, {200, 200, 200, 200}, 0, {100, 51, 0, 255}, 1},
    // ... the same sample from the mip-map kind is blended with s = 254.6 * (1/255).
    {"over mip-map alpha 254.6 blends", SampleAndComposePixel_U8_U8_Over_MipMap, U8, U8,
     {100, 50, 0, 255}, {102, 57, 4, 251}, 0.1f, {200, 200, 200, 200}, 0, {101, 51, 1, 255}, 1},
    // Differing types: the sample in the working type's units, clamped.
    {"over u16 into u8 bilinear copy", SampleAndComposePixel_U16_U8_Over_Bilinear, U16, U8,
     {65535, 32768, 0, 65535}, {0, 0, 0, 0}, 0, {1, 1, 1, 1}, 0, {255, 128, 0, 255}, 1},
    {"over u8 into u16 nearest blend", SampleAndComposePixel_U8_U16_Over_Nearest, U8, U16,
     {64, 0, 0, 128}, {0, 0, 0, 0}, 0, {0, 0, 0, 0}, 0,
     {16448, 0, 0, std::floor(65535.0f * (128.0f / 255.0f) + 0.5f)}, 1},
    {"over f32 into u8 mip-map copy clamps", SampleAndComposePixel_F32_U8_Over_MipMap, F32, U8,
     {2.0f, 0.5f, -1.0f, 1.0f}, {2.0f, 0.5f, -1.0f, 1.0f}, 0.5f, {9, 9, 9, 9}, 0,
     {255, 128, 0, 255}, 1},
};
// clang-format on

TEST(MeshSampleCompose, Table) {
  for (const ComposeCase& k : kCompose) {
    SCOPED_TRACE(k.what);
    ComposeRun r(k.srcType, k.workType, k.a, k.b, k.old, k.count);
    r.Run(k.op, k.u);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(r.Out(c), k.expected[c]) << "channel " << c;
    EXPECT_EQ(r.Count(), k.countAfter);
  }
}

TEST(MeshSampleCompose, OverCountsOnceAndNaNAlphaBlends) {
  const float a[4] = {0.25f, 0, 0, 0.5f}, none[4] = {1, 1, 1, 0}, old[4] = {0, 0, 0, 0};
  ComposeRun r(kPLPixelFloat, kPLPixelFloat, a, none, old, 0);
  r.Run(SampleAndComposePixel_F32_F32_Over_Nearest, 0); // blends
  r.Run(SampleAndComposePixel_F32_F32_Over_Nearest, 1); // alpha 0: kept
  r.Run(SampleAndComposePixel_F32_F32_Over_Bilinear, 0);
  EXPECT_EQ(r.Count(), 1);
  EXPECT_EQ(r.Out(3), 0.75f);
  const float nan[4] = {0, 0, 0, NAN};
  ComposeRun n(kPLPixelFloat, kPLPixelFloat, nan, nan, old, 0);
  n.Run(SampleAndComposePixel_F32_F32_Over_Bilinear, 0);
  EXPECT_TRUE(std::isnan(n.Out(3)));
}

// The nearest kind reads the pixel whose centre is nearest (3.49 reads column 3, 3.5 and 3.99
// column 4, -0.5 column 0, past the last column the last); only the mip-map kind reads the level.
TEST(MeshSampleCompose, NearestRoundsAndLevelIsMipMapOnly) {
  auto source = Ramp(6, 9, kPLPixelFloat);
  auto work = NewImage(1, 1, 4, kPLPixelFloat);
  auto count = NewImage(1, 1, 1, kPLPixel8);
  auto read = [&](Compose op, float u, float v, float level) {
    *count->RawPixelAddress(0, 0) = 0;
    op(nullptr, source.get(), 5, 8, source->rowStep, count.get(), 0, 0, u, v, level,
       work->RawPixelAddress(0, 0));
    return vtest::At<float>(*work, 0, 0, 1);
  };
  EXPECT_EQ(read(SampleAndComposePixel_F32_F32_Average_Nearest, 3.49f, 7.2f, 0), 311.0f);
  EXPECT_EQ(read(SampleAndComposePixel_F32_F32_Average_Nearest, 3.5f, 6.5f, 0), 321.0f);
  EXPECT_EQ(read(SampleAndComposePixel_F32_F32_Average_Nearest, 3.99f, 7.2f, 0), 321.0f);
  EXPECT_EQ(read(SampleAndComposePixel_F32_F32_Average_Nearest, -0.5f, 0, 0), 1.0f);
  EXPECT_EQ(read(SampleAndComposePixel_F32_F32_Average_Nearest, 5.7f, 9.5f, 0), 371.0f);
  for (float level : {-3.0f, 2.5f, 1e9f, NAN}) {
    EXPECT_EQ(read(SampleAndComposePixel_F32_F32_Average_Nearest, 2.0f, 3.0f, level), 141.0f);
    EXPECT_EQ(read(SampleAndComposePixel_F32_F32_Average_Bilinear, 2.5f, 3.0f, level), 146.0f);
  }
}

} // namespace
