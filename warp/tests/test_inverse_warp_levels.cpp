// The level image of the mip-mapped inverse warp against a brute-force reference that follows
// the flow lookup, the neighbour distances and the rounding literally, and its clamps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "image/core/SimdLevel.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"
#include "testsupport/layouts.h"
#include "warp/inverse/InverseWarp.h"
#include "warp/inverse/InverseWarpSample.h"
#include "warp/tests/inverse_warp_test_util.h"

using namespace vtest;

namespace {

// The flow vector at grid point (px, py), looked up as the level computation does.
std::array<float, 2> Vector(const PLImage& flow, float px, float py, float rx, float ry) {
  // Splits a grid coordinate into a cell index and a fraction. Coordinates here are never
  // negative, so the cast rounds down. At or past the last grid point the last cell is used with
  // fraction 1, which keeps index + 1 readable: with n = 9, p = 8 gives i = 7, t = 1. This needs n
  // of at least 2.
  auto axis = [](float p, int64_t n, int64_t* i, float* t) {
    *i = static_cast<int64_t>(p);
    *t = p - static_cast<float>(*i);
    if (*i >= n - 1) {
      *i = n - 2;
      *t = 1.0f;
    }
  };
  int64_t ix, iy;
  float tx, ty;
  axis(px * rx, flow.width, &ix, &tx);
  axis(py * ry, flow.height, &iy, &ty);
  std::array<float, 2> v;
  for (int c = 0; c < 2; ++c) {
    const float a = static_cast<float>(Value(flow, ix, iy, c));
    const float b = static_cast<float>(Value(flow, ix + 1, iy, c));
    const float d = static_cast<float>(Value(flow, ix, iy + 1, c));
    const float e = static_cast<float>(Value(flow, ix + 1, iy + 1, c));
    // Interpolation runs along x first, then along y. Swapping the two could change the float
    // rounding, and the comparison below is bit for bit.
    const float top = a + (b - a) * tx, bottom = d + (e - d) * tx;
    v[c] = top + (bottom - top) * ty;
  }
  return v;
}

// For each pixel, takes the mean distance between its warped position and those of its neighbours,
// each related to the unwarped distance, and returns log2 of that mean plus the bias, clamped to
// the mip levels. Width and height must exceed 1, because the grid ratios divide by W - 1 and H -
// 1.
std::vector<float> ReferenceLevels(const PLMipMap& mip, const PLImage& flow, float bias) {
  const int64_t W = mip.width, H = mip.height;
  const float rx = static_cast<float>(flow.width - 1) / static_cast<float>(W - 1);
  const float ry = static_cast<float>(flow.height - 1) / static_cast<float>(H - 1);
  // Multiplying a natural logarithm by 1 / ln 2 turns it into a base 2 logarithm, so a doubled
  // spacing raises the level by one.
  const float k = static_cast<float>(1.0 / std::log(2.0));
  const float top = static_cast<float>(mip.levelCount - 1);
  auto position = [&](int64_t x, int64_t y) {
    const std::array<float, 2> v =
        Vector(flow, static_cast<float>(x), static_cast<float>(y), rx, ry);
    return std::array<float, 2>{static_cast<float>(x) + v[0], static_cast<float>(y) + v[1]};
  };
  std::vector<float> levels;
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x) {
      const std::array<float, 2> p = position(x, y);
      const bool border = x == 0 || y == 0 || x == W - 1 || y == H - 1;
      float sum = 0.0f, diagonal = 0.0f, axial = 0.0f;
      int used = 0;
      // The order of the neighbours fixes the order of the float additions, and so the last bits
      // of the sums.
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) {
          if ((dx == 0 && dy == 0) || x + dx < 0 || x + dx >= W || y + dy < 0 || y + dy >= H)
            continue;
          const std::array<float, 2> q = position(x + dx, y + dy);
          const float ddx = q[0] - p[0], ddy = q[1] - p[1];
          const float d = std::sqrt(ddx * ddx + ddy * ddy);
          // Dividing by the unwarped distance, 1 or the square root of 2, makes an unchanged
          // spacing count as 1 for both neighbour kinds.
          sum += d / std::sqrt(static_cast<float>(dx * dx + dy * dy));
          ++used;
          (dx != 0 && dy != 0 ? diagonal : axial) += d;
        }
      float mean;
      // Border pixels average only the neighbours that exist: 3 in a corner, 5 along an edge of an
      // image at least 3 pixels wide and high.
      if (border) {
        mean = sum / static_cast<float>(used);
      } else {
        // Interior pixels weight the diagonal total once, in double, and round it to float before
        // adding the axial total. With no spread the diagonals sum to about 5.657, which becomes
        // 4; adding 4 axial and multiplying by 0.125 gives 1, hence logarithm 0.
        const float weighted = static_cast<float>(0.707106781187 * static_cast<double>(diagonal));
        mean = static_cast<float>(static_cast<double>(weighted + axial) * 0.125);
      }
      float level = std::log(mean) * k + bias;
      // Coinciding positions give a mean of 0 and a logarithm of minus infinity, which ends here
      // as 0, as does NaN. The NaN test is needed because NaN fails both comparisons.
      if (std::isnan(level) || level < 0.01) level = 0.0f;
      if (level > top) level = top;
      levels.push_back(level);
    }
  return levels;
}

std::vector<float> Levels(const PLImage& level) {
  std::vector<float> out;
  for (int64_t y = 0; y < level.height; ++y)
    for (int64_t x = 0; x < level.width; ++x) out.push_back(vtest::At<float>(level, x, y));
  return out;
}

// Bit for bit on flows of other sizes than the source, with non-finite vectors, over both
// orientations of the level image, one or eight threads and every instruction-set level of the
// kernels (interior runs that end on each lane of the widest); the amount changes nothing.
TEST(CalcDArrayCPU, MatchesTheBruteForceReference) {
  struct Case {
    int64_t w, h, fw, fh;
    float range, bias;
  };
  // The 2 x 2 case has border pixels only, and the 40 x 3 case has a single interior row.
  const Case cases[] = {
      {23, 17, 9, 12, 3.0f, 0.5f}, {23, 17, 9, 12, 0.4f, 0.0f}, {2, 2, 2, 2, 1.0f, 0.5f},
      {40, 3, 41, 3, 6.0f, 0.5f},  {5, 64, 30, 30, 1.0f, 0.0f}, {18, 4, 7, 3, 2.0f, 0.5f},
      {77, 6, 20, 5, 1.5f, 0.0f},
  };
  const int32_t top = PLSupportedSimdLevel();
  uint32_t seed = 0;
  for (const Case& c : cases) {
    auto src = RandomImage(c.w, c.h, 4, kPLPixel8, ++seed);
    auto flow = RandomFlow(c.fw, c.fh, c.range, seed, true);
    PLMipMap mip(src.get(), 1, 1, 0, 2);
    // One reference serves all the runs of a case, since neither kernels, orientation nor threads
    // may alter the result.
    const std::vector<float> want = ReferenceLevels(mip, *flow, c.bias);
    for (int32_t kernels = kPLSimdBaseline; kernels <= top; ++kernels)
      for (int32_t bottomUp : {0, 1})
        for (int32_t threads : {1, 8}) {
          SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bottomUp " << bottomUp
                                          << " threads " << threads << " kernels " << kernels);
          const PLScopedKernelLevel held(PLKernelFamily::InverseWarp, kernels);
          vtest::Processors processors(threads);
          PLImage level(c.w, c.h, 1, kPLPixelFloat, bottomUp);
          // The amount differs between the thread counts while the expected levels stay the same,
          // so any influence of it would show up as a mismatch.
          CalcDArrayCPU(&mip, flow.get(), &level, threads == 1 ? 1.0f : 7.0f, c.bias);
          const std::vector<float> got = Levels(level);
          ASSERT_EQ(got.size(), want.size());
          // Comparing bytes also tells 0 from -0, which a float comparison would treat as equal.
          for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
                << "pixel " << i << ": " << got[i] << " vs " << want[i];
        }
  }
}

// A uniform flow spreads nothing: every level is the bias (0 with a single level). Compressing
// flows give negative logarithms, stored as 0; strongly expanding ones the top level.
TEST(CalcDArrayCPU, UniformCompressingAndExpandingFlows) {
  struct Case {
    int64_t size;
    // Neighbours end up 1 + scale apart. Scale -0.75 gives 0.25, so -2 + 0.5 is stored as 0; scale
    // 40 gives 41, about 5.36 + 0.5, cut to top level 3.
    float scale; // vector = scale × position + 0.75
    float bias;
    float expect;
  };
  const Case cases[] = {
      {16, 0.0f, 0.0f, 0.0f},   {16, 0.0f, 0.5f, 0.5f},  {3, 0.0f, 0.5f, 0.0f}, // 3 x 3: one level
      {16, -0.75f, 0.5f, 0.0f}, {16, 40.0f, 0.5f, 3.0f},                        // 16 x 16: 4 levels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " scale " << c.scale << " bias " << c.bias);
    auto src = RandomImage(c.size, c.size, 1, kPLPixelFloat, 1);
    // The flow has the size of the source, so pixels fall on grid points and the vectors need no
    // blending.
    auto flow = MakeFlow(c.size, c.size, [&](int64_t x, int64_t y) {
      return std::array<float, 2>{c.scale * static_cast<float>(x) + 0.75f,
                                  c.scale * static_cast<float>(y) + 0.75f};
    });
    PLMipMap mip(src.get(), 1, 1, 0, 2);
    PLImage level(c.size, c.size, 1, kPLPixelFloat, 0);
    CalcDArrayCPU(&mip, flow.get(), &level, 1.0f, c.bias);
    for (float v : Levels(level)) ASSERT_NEAR(v, c.expect, 1e-6);
  }
}

TEST(CalcDArrayCPU, UnfitImagesAreRefused) {
  auto src = RandomImage(8, 6, 3, kPLPixel8, 1);
  auto flow = UniformFlow(5, 5, 1.0f, 0.0f);
  PLMipMap mip(src.get(), 1, 1, 0, 2);
  PLImage level(8, 6, 1, kPLPixelFloat, 0), small(7, 6, 1, kPLPixelFloat, 0);
  // Each unfit image departs from the accepted one in a single respect: width, channel count or
  // pixel type.
  PLImage twoChannels(8, 6, 2, kPLPixelFloat, 0), bytes(8, 6, 1, kPLPixel8, 0);
  PLImage flatFlow(5, 5, 1, kPLPixelFloat, 0);
  // A flow one column wide has no second column to interpolate towards.
  auto narrowFlow = UniformFlow(1, 5, 1.0f, 0.0f);
  auto code = [](auto&& f) { return vtest::Code(f); };
  EXPECT_EQ(code([&] { CalcDArrayCPU(nullptr, flow.get(), &level, 1, 0); }), kPLErrInvalid);
  EXPECT_EQ(code([&] { CalcDArrayCPU(&mip, nullptr, &level, 1, 0); }), kPLErrInvalid);
  EXPECT_EQ(code([&] { CalcDArrayCPU(&mip, flow.get(), nullptr, 1, 0); }), kPLErrInvalid);
  for (PLImage* bad : {&small, &twoChannels, &bytes})
    EXPECT_EQ(code([&] { CalcDArrayCPU(&mip, flow.get(), bad, 1, 0); }), kPLErrInvalid);
  for (PLImage* bad : {&flatFlow, narrowFlow.get()})
    EXPECT_EQ(code([&] { CalcDArrayCPU(&mip, bad, &level, 1, 0); }), kPLErrInvalid);
  // The same images pass together, so the refusals above come from the one argument replaced in
  // each call.
  EXPECT_EQ(code([&] { CalcDArrayCPU(&mip, flow.get(), &level, 1, 0); }), 0);
}

// Every mip-mapped kind but 2 samples with the same bias (the reference test pins kinds 2 and 0).
TEST(InverseWarpLevels, EveryKindButOneAndTwoSharesTheBias) {
  auto src = RandomImage(20, 14, 3, kPLPixel16, 2);
  auto flow = RandomFlow(11, 9, 2.5f, 3);
  std::vector<uint8_t> results[4];
  // Kind 2 stands last because its result is the one expected to differ.
  const int32_t kinds[4] = {0, 3, -7, 2};
  for (int i = 0; i < 4; ++i) {
    // The destination is refilled from the same seed for every kind, so pixels the warp might
    // leave alone cannot cause a difference.
    auto dst = RandomImage(20, 14, 3, kPLPixel16, 4);
    ASSERT_EQ(ImageInvWarp(dst.get(), src.get(), flow.get(), 3.0f, true, nullptr, kinds[i], false),
              1);
    results[i] = vtest::Bytes(*dst);
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
  // Without this check the equalities above would also hold if the kind had no effect at all.
  EXPECT_NE(results[3], results[0]);
}

} // namespace
