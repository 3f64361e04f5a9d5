// The forward warp pinned to the bit at one, three and eight workers: the average rule in every
// pixel type (the stereo effect's form), with coverage, a bottom-up destination, a supersampled
// pass, the over rule, a textured coarse mesh and mip-mapped sampling, by a flow that folds the
// mesh in places and tears holes in it in others. The source has -0 colour values and a
// transparent border. A changed hash is a changed result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/same_bits.h"
#include "warp/forward/ForwardWarp.h"

namespace {

struct Case {
  const char* what;
  int32_t type, blend, factor, spacing, warpType, bottomUp;
  bool coverage, atFactorSize;
  uint64_t hash; // destination then coverage
};

vtest::ImagePtr SwirlFlow(int64_t w, int64_t h) {
  auto flow = vtest::NewImage(w, h, 2, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const double u = static_cast<double>(x), v = static_cast<double>(y);
      vtest::Set(*flow, x, y, 0, static_cast<float>(9.0 * std::sin(v * 0.08) + 0.03 * u));
      vtest::Set(*flow, x, y, 1, static_cast<float>(7.0 * std::sin(u * 0.06 + v * 0.02) - 1.5));
    }
  return flow;
}

TEST(ForwardWarpSameBits, RulesTypesAndMeshes) {
  const Case cases[] = {
      {"average float", kPLPixelFloat, 1, 1, 1, 1, 0, false, true, 0x90fc06ad0b6dcc91ull},
      {"average 8-bit", kPLPixel8, 1, 1, 1, 1, 0, false, true, 0x08b997bff9fccd5eull},
      {"average 16-bit", kPLPixel16, 1, 1, 1, 1, 0, false, true, 0xf3eb6061f4812016ull},
      {"average float, coverage", kPLPixelFloat, 1, 1, 1, 1, 0, true, true, 0x61c6ed42edf0009eull},
      {"average float, bottom-up", kPLPixelFloat, 1, 1, 1, 1, 1, false, true,
       0x90fc06ad0b6dcc91ull},
      {"average 8-bit, factor 2", kPLPixel8, 1, 2, 1, 1, 0, true, true, 0xccb5c3c46998fa3eull},
      {"average float, sub-pixel passes", kPLPixelFloat, 1, 2, 1, 1, 0, true, false,
       0x791bcd8e5920fcf7ull},
      {"over 8-bit", kPLPixel8, 0, 1, 1, 1, 0, true, true, 0x0aa5e014ff823f2bull},
      {"average float, textured", kPLPixelFloat, 1, 1, 3, 1, 0, false, true, 0x1850fbf9aad27ba7ull},
      {"average 16-bit, mip-mapped", kPLPixel16, 1, 1, 1, 2, 0, true, true, 0xa4fe850c8383d2eeull},
  };
  const int64_t w = 301, h = 187;
  auto flow = SwirlFlow(w, h);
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
                                 c.coverage ? coverage.get() : nullptr, c.atFactorSize, c.warpType,
                                 nullptr, false),
                1);
      vtest::Fnv64 hash;
      hash.Image(*destination);
      if (c.coverage) hash.Image(*coverage);
      EXPECT_EQ(vtest::Hex(hash.h), vtest::Hex(c.hash)) << "threads " << threads;
    }
  }
}

// A float destination of the average rule at its own size is drawn on where it lies: whatever it
// held before, in whatever layout, must not show, and a destination that is the source itself
// must still be drawn from the untouched source. Each warp is held against one drawn through a
// working image of the warp's own (the destination being a copy of the source forces that road),
// with and without a source mask and coverage, and the plain case against its pinned hash.
TEST(ForwardWarpSameBits, FloatAverageDrawnWhereTheDestinationLies) {
  const int64_t w = 211, h = 97;
  auto flow = SwirlFlow(w, h);
  auto source = vtest::TexturedPicture(w, h, kPLPixelFloat, 83u);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      if (x < 7 || y > h - 11) vtest::Set(*source, x, y, 3, 0.0f);
      if ((x + y) % 5 == 0) vtest::Set(*source, x, y, 1, -0.0f);
    }
  auto mask = vtest::NewImage(w, h, 1, kPLPixel8);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      vtest::At<uint8_t>(*mask, x, y) = (x / 13 + y / 9) % 4 ? 255 : 0;
  for (bool masked : {false, true})
    for (bool covered : {false, true})
      for (int32_t threads : vtest::kSameBitsThreads) {
        SCOPED_TRACE(testing::Message()
                     << "mask " << masked << " coverage " << covered << " threads " << threads);
        vtest::Processors guard(threads);
        auto warp = [&](PLImage* destination, PLImage* from, PLImage* coverage) {
          return ImageForwardWarp(destination, from, flow.get(), 1, 1, 1.0f, 1, 1, 1, 1, 1, nullptr,
                                  coverage, true, 1, masked ? mask.get() : nullptr, false);
        };
        // The reference: the destination is the source, so the warp draws on a working image.
        auto reference = vtest::NewImage(w, h, 4, kPLPixelFloat);
        ASSERT_EQ(reference->RectCopy(0, 0, source.get(), 0, 0, w, h), 0);
        auto referenceCoverage = vtest::NewImage(w, h, 1, kPLPixel8);
        ASSERT_EQ(
            warp(reference.get(), reference.get(), covered ? referenceCoverage.get() : nullptr), 1);
        if (!masked && !covered) {
          vtest::Fnv64 hash;
          hash.Image(*reference);
          EXPECT_EQ(vtest::Hex(hash.h), vtest::Hex(0x07ff6601b7aee751ull));
        }
        // Used destinations: NaN everywhere (bytes 0xFF), or -0 and the sentinel bytes around
        // padded rows, top-down and bottom-up.
        for (int32_t bottomUp : {0, 1})
          for (int32_t padding : {0, 12}) {
            vtest::PaddedImage destination(w, h, 4, kPLPixelFloat, bottomUp, padding);
            for (int64_t y = 0; y < h; ++y)
              std::memset(destination->RawPixelAddress(0, y), padding ? 0xFF : 0x00,
                          static_cast<size_t>(w * destination->bytesPerPixel));
            if (!padding) vtest::SetAll<float>(*destination, {-0.0f, -0.0f, -0.0f, -0.0f});
            auto coverage = vtest::NewImage(w, h, 1, kPLPixel8);
            ASSERT_EQ(warp(destination.get(), source.get(), covered ? coverage.get() : nullptr), 1);
            EXPECT_EQ(vtest::Bytes(*destination), vtest::Bytes(*reference))
                << "bottom-up " << bottomUp << " padding " << padding;
            EXPECT_TRUE(destination.PaddingIntact());
            if (covered) {
              EXPECT_EQ(vtest::Bytes(*coverage), vtest::Bytes(*referenceCoverage));
            }
          }
      }
}

} // namespace
