// The forward warp pinned to the bit at one, three and eight workers: the average rule in every
// pixel type (the stereo effect's form), with coverage, a bottom-up destination, a supersampled
// pass, the over rule, a textured coarse mesh and mip-mapped sampling, by a flow that folds the
// mesh in places and tears holes in it in others. The source has -0 colour values and a
// transparent border. A changed hash is a changed result.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "testsupport/guards.h"
#include "testsupport/same_bits.h"
#include "warp/ForwardWarp.h"

namespace {

struct Case {
  const char* what;
  int32_t type, blend, factor, spacing, warpType, bottomUp;
  bool coverage, atFactorSize;
  uint64_t hash; // destination then coverage
};

TEST(ForwardWarpSameBits, RulesTypesAndMeshes) {
  const Case cases[] = {
      {"average float", kPLPixelFloat, 1, 1, 1, 1, 0, false, true, 0x90fc06ad0b6dcc91ull},
      {"average 8-bit", kPLPixel8, 1, 1, 1, 1, 0, false, true, 0x08b997bff9fccd5eull},
      {"average 16-bit", kPLPixel16, 1, 1, 1, 1, 0, false, true, 0xf3eb6061f4812016ull},
      {"average float, coverage", kPLPixelFloat, 1, 1, 1, 1, 0, true, true, 0x61c6ed42edf0009eull},
      {"average float, bottom-up", kPLPixelFloat, 1, 1, 1, 1, 1, false, true, 0x90fc06ad0b6dcc91ull},
      {"average 8-bit, factor 2", kPLPixel8, 1, 2, 1, 1, 0, true, true, 0xccb5c3c46998fa3eull},
      {"average float, sub-pixel passes", kPLPixelFloat, 1, 2, 1, 1, 0, true, false, 0x791bcd8e5920fcf7ull},
      {"over 8-bit", kPLPixel8, 0, 1, 1, 1, 0, true, true, 0x0aa5e014ff823f2bull},
      {"average float, textured", kPLPixelFloat, 1, 1, 3, 1, 0, false, true, 0x1850fbf9aad27ba7ull},
      {"average 16-bit, mip-mapped", kPLPixel16, 1, 1, 1, 2, 0, true, true, 0xa4fe850c8383d2eeull},
  };
  const int64_t w = 301, h = 187;
  auto flow = vtest::NewImage(w, h, 2, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const double u = static_cast<double>(x), v = static_cast<double>(y);
      vtest::Set(*flow, x, y, 0, static_cast<float>(9.0 * std::sin(v * 0.08) + 0.03 * u));
      vtest::Set(*flow, x, y, 1, static_cast<float>(7.0 * std::sin(u * 0.06 + v * 0.02) - 1.5));
    }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = vtest::TexturedPicture(w, h, c.type, 83u);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        if (x < 7 || y > h - 11) vtest::Set(*source, x, y, 3, 0.0f);
        if (c.type == kPLPixelFloat && (x + y) % 5 == 0) vtest::Set(*source, x, y, 1, -0.0f);
      }
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors guard(threads);
      auto destination = vtest::NewImage(w, h, 4, c.type, c.bottomUp);
      auto coverage = vtest::NewImage(w, h, 1, kPLPixel8);
      ASSERT_EQ(ImageForwardWarp(destination.get(), source.get(), flow.get(), c.blend, c.factor,
                                 1.0f, c.spacing, 1, 1, 1, 1, nullptr,
                                 c.coverage ? coverage.get() : nullptr, c.atFactorSize,
                                 c.warpType, nullptr, false),
                1);
      vtest::Fnv64 hash;
      hash.Image(*destination);
      if (c.coverage) hash.Image(*coverage);
      EXPECT_EQ(vtest::Hex(hash.h), vtest::Hex(c.hash)) << "threads " << threads;
    }
  }
}

} // namespace
