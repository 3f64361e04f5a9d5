// The projective warp's point samplers against a literal scalar reference, and the values the
// samplers give at their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "features/projection/WarpSamplers.h"
#include "features_test_util.h"

namespace {

// A float RGBA image whose pixel (x, y) holds (x, y, 10 x + y, 1 + x y).
std::unique_ptr<PLImage> PositionImage(int64_t w, int64_t h, int32_t bottomUp = 0) {
  auto img = vtest::NewImage(w, h, 4, kPLPixelFloat, bottomUp);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      vtest::Set<float>(*img, x, y, {float(x), float(y), float(10 * x + y), float(1 + x * y)});
  return img;
}

float Px(const PLImage& img, int64_t x, int64_t y, int c) { return vtest::At<float>(img, x, y, c); }

int64_t Clamp(int64_t i, int64_t n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

float CubicWeight(float a, int tap, float t) {
  const float t2 = t * t, t3 = t2 * t;
  switch (tap) {
  case -1: return 0.0f + a * t + -2.0f * a * t2 + a * t3;
  case 0: return 1.0f + 0.0f * t + -(a + 3.0f) * t2 + (a + 2.0f) * t3;
  case 1: return 0.0f + -a * t + (2.0f * a + 3.0f) * t2 + -(a + 2.0f) * t3;
  default: return 0.0f + 0.0f * t + a * t2 + -a * t3;
  }
}

// The cubic convolution as written: position kept in [1, W - 3], each tap index clamped.
float RefCubic(const PLImage& img, float a, float u, float v, int c) {
  const int64_t w = img.width, h = img.height;
  if (!(u >= 1.0f)) u = 1.0f;
  if (u >= float(w - 3)) u = float(w - 3);
  if (!(v >= 1.0f)) v = 1.0f;
  if (v >= float(h - 3)) v = float(h - 3);
  const int64_t ix = int64_t(u), iy = int64_t(v);
  const float tx = u - float(ix), ty = v - float(iy);
  float sum = 0.0f;
  for (int r = -1; r <= 2; ++r) {
    float line = 0.0f;
    for (int k = -1; k <= 2; ++k)
      line = (k == -1 ? 0.0f : line) +
             Px(img, Clamp(ix + k, w), Clamp(iy + r, h), c) * CubicWeight(a, k, tx);
    sum = r == -1 ? line * CubicWeight(a, r, ty) : sum + line * CubicWeight(a, r, ty);
  }
  return sum;
}

float RefBilinearZero(const PLImage& img, float u, float v, int c) {
  const float fx0 = std::floor(u), fy0 = std::floor(v);
  const int64_t ix = int64_t(fx0), iy = int64_t(fy0);
  auto p = [&](int64_t x, int64_t y) {
    return x < 0 || y < 0 || x >= img.width || y >= img.height ? 0.0f : Px(img, x, y, c);
  };
  const float fx = u - fx0, fy = v - fy0;
  return p(ix, iy) * ((1 - fx) * (1 - fy)) + p(ix + 1, iy) * (fx * (1 - fy)) +
         p(ix, iy + 1) * ((1 - fx) * fy) + p(ix + 1, iy + 1) * (fx * fy);
}

TEST(WarpSamplers, MatchTheLiteralFormulasAcrossTheImageAndBeyond) {
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair<int, int>{1, 1}, {2, 3}, {3, 2}, {4, 4}, {9, 7}}) {
    auto img = PositionImage(w, h, w % 2);
    std::uniform_real_distribution<float> pu(-2.0f, float(w) + 2.0f), pv(-2.0f, float(h) + 2.0f);
    for (int i = 0; i < 200; ++i) {
      const float u = pu(rng), v = pv(rng);
      const WarpFloat4 cr = SampleCatmullRom_F32_4ch(*img, u, v);
      const WarpFloat4 cu = SampleCubic_F32_4ch(*img, u, v);
      const WarpFloat4 bz = SampleBilinearZero_F32_4ch(*img, u, v);
      for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(cr[c], RefCubic(*img, -0.5f, u, v, c)) << w << "x" << h << " " << u << "," << v;
        ASSERT_EQ(cu[c], RefCubic(*img, -0.375f, u, v, c));
        ASSERT_EQ(bz[c], RefBilinearZero(*img, u, v, c));
      }
      if (u >= 0.0f && v >= 0.0f && u < float(w) && v < float(h)) {
        const int64_t ix = int64_t(u), iy = int64_t(v);
        const int64_t rx = ix + 1 < w ? ix + 1 : ix, ry = iy + 1 < h ? iy + 1 : iy;
        const float fx = u - float(ix), fy = v - float(iy);
        const WarpFloat4 b = SampleBilinear_F32_4ch(*img, u, v);
        for (int c = 0; c < 4; ++c)
          ASSERT_EQ(b[c], Px(*img, ix, iy, c) * ((1 - fx) * (1 - fy)) +
                              Px(*img, rx, iy, c) * (fx * (1 - fy)) +
                              Px(*img, ix, ry, c) * ((1 - fx) * fy) +
                              Px(*img, rx, ry, c) * (fx * fy));
      }
    }
  }
}

TEST(WarpSamplers, EdgeValues) {
  auto img = PositionImage(6, 5);
  const float W = 6.0f;
  // Nearest rounds each coordinate and clamps it into the image.
  WarpFloat4 p = SampleNearest_F32_4ch(*img, W - 0.4f, -0.4f);
  EXPECT_EQ(p[0], 5.0f);
  EXPECT_EQ(p[1], 0.0f);
  p = SampleNearest_F32_4ch(*img, NAN, 100.0f);
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_EQ(p[1], 4.0f);
  // Bilinear in the last column blends that column with itself.
  p = SampleBilinear_F32_4ch(*img, 5.5f, 2.0f);
  EXPECT_EQ(p[0], 5.0f);
  EXPECT_EQ(p[2], 52.0f);
  // The zero-outside variant half a pixel left of the image: half the first pixel.
  p = SampleBilinearZero_F32_4ch(*img, -0.5f, 0.0f);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(p[c], 0.5f * Px(*img, 0, 0, c));
  p = SampleBilinearZero_F32_4ch(*img, NAN, 1.0f);
  EXPECT_EQ(p[3], 0.0f);
  // The cubic samplers keep the position in [1, W - 3] and return the pixel itself at t = 0.
  for (auto sampler : {&SampleCatmullRom_F32_4ch, &SampleCubic_F32_4ch}) {
    p = sampler(*img, 0.0f, 0.0f);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(p[c], Px(*img, 1, 1, c));
    p = sampler(*img, 2.0f, 1.0f);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(p[c], Px(*img, 2, 1, c));
    p = sampler(*img, 5.0f, 4.0f);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(p[c], Px(*img, 3, 2, c));
  }
}

} // namespace
