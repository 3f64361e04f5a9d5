// The inverse warp pinned to the bit at one, three and eight workers: bilinear and mip-mapped
// sampling of 8-bit and float pictures, with a coverage image, by a smooth flow field of another
// size. A changed hash is a changed result.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "testsupport/guards.h"
#include "testsupport/same_bits.h"
#include "warp/inverse/InverseWarp.h"

namespace {

struct WarpCase {
  int32_t type, interpolation;
  bool holdEdges;
  uint64_t hash; // destination then coverage
};

TEST(InverseWarpSameBits, BilinearAndMipMapped) {
  const WarpCase cases[] = {
      {kPLPixel8, 1, false, 0xbceae3690393aed9ull},
      {kPLPixelFloat, 1, false, 0x3e88ad995238fd19ull},
      {kPLPixel8, 2, false, 0x3365b33916437450ull},
      {kPLPixelFloat, 3, false, 0xbe4096c8a7f2b79eull},
      {kPLPixel8, 3, true, 0x2398ba4543d62ca0ull},
      {kPLPixel16, 1, true, 0x97739d5cfba83870ull},
  };
  const int64_t w = 431, h = 263;
  // A field that zooms out towards the right (mip levels above 0) and turns a little.
  auto flow = vtest::NewImage(216, 132, 2, kPLPixelFloat);
  for (int64_t y = 0; y < flow->height; ++y)
    for (int64_t x = 0; x < flow->width; ++x) {
      const double u = static_cast<double>(x) / 215.0, v = static_cast<double>(y) / 131.0;
      vtest::Set(*flow, x, y, 0, static_cast<float>(-6.0 + 60.0 * u * u + 4.0 * std::sin(7.0 * v)));
      vtest::Set(*flow, x, y, 1, static_cast<float>(3.0 - 25.0 * u * v + 2.0 * std::cos(5.0 * u)));
    }
  for (const WarpCase& c : cases) {
    auto source = vtest::TexturedPicture(w, h, c.type, 61u);
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors guard(threads);
      auto destination = vtest::NewImage(w, h, 4, c.type);
      auto coverage = vtest::NewImage(w, h, 1, kPLPixel8);
      ASSERT_EQ(ImageInvWarp(destination.get(), source.get(), flow.get(), 0.8f, c.holdEdges,
                             coverage.get(), c.interpolation, false),
                1);
      vtest::Fnv64 hash;
      hash.Image(*destination);
      hash.Image(*coverage);
      EXPECT_EQ(vtest::Hex(hash.h), vtest::Hex(c.hash))
          << "type " << c.type << " interpolation " << c.interpolation << " threads " << threads;
    }
  }
}

} // namespace
