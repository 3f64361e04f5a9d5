// Semi-transparent pixels through the render: a view matched to itself, in every global and
// local mode, gamma space and depth, with alpha over blocks, ramps and scattered pixels, moves
// its semi-transparent pixels no more than its opaque ones, and the output holds its colour as
// the host stores it (premultiplied, or straight where the output clip says so).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "render_support.h"
#include "testsupport/random.h"

namespace {

using namespace stereo_test;

// The right half of a view repeats the colours of its left half, which is opaque: every straight
// colour of a semi-transparent pixel is an opaque pixel's too.
constexpr int kW = 64, kH = 32, kHalf = kW / 2;

// The alpha of pixel (x, y) under each ramp, in the right half: 0.5; a ramp from full down to 0
// four columns before the edge (fully transparent beyond); scattered pixels of any alpha
// (seeded), a tenth of them fully transparent.
float RampAlpha(int ramp, int x, int y) {
  if (x < kHalf) return 1.0f;
  switch (ramp) {
  case 0: return 0.5f;
  case 1: return std::max(0.0f, 1.0f - float(x - kHalf + 1) / float(kHalf - 4));
  default: {
    uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ 0x9e3779b9u;
    h = (h ^ (h >> 15)) * 0x2c1b3c6du;
    h ^= h >> 12;
    if (h % 3 != 0) return 1.0f;
    return (h >> 8) % 10 == 0 ? 0.0f : float((h >> 12) % 1000 + 1) / 1001.0f;
  }
  }
}

// A photograph-like view premultiplied by the ramp's alpha, at the depth.
std::shared_ptr<ImageBuffer> View(int ramp, const std::string& depth) {
  return vtest::MakeImage(
      kW, kH,
      [ramp](int x, int y) {
        const auto s = vtest::TexturedScene(x % kHalf, y);
        const float a = RampAlpha(ramp, x, y);
        return vtest::Pixel{s[0] * a, s[1] * a, s[2] * a, a};
      },
      depth);
}

float Level(const std::string& depth) {
  return depth == kOfxBitDepthByte    ? 1.0f / 255.0f
         : depth == kOfxBitDepthShort ? 1.0f / 65535.0f
                                      : 1e-5f;
}

struct Moves {
  float opaque = 0.0f, semi = 0.0f, transparent = 0.0f;
  float ratio = 0.0f; // the largest ratio of output to input colour over semi-transparent pixels
};

// How far the output moved each kind of pixel from the view, in stored values (every channel).
Moves MovesOf(const ImageBuffer& view, const ImageBuffer& out, bool straightOutput) {
  Moves m;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      vtest::Pixel in = vtest::PixelAt(view, x, y);
      const vtest::Pixel got = vtest::PixelAt(out, x, y);
      const float a = in[3];
      if (straightOutput && a > 0.0f)
        for (int c = 0; c < 3; ++c) in[c] /= a;
      float d = 0.0f;
      for (int c = 0; c < 4; ++c) d = std::max(d, std::fabs(got[c] - in[c]));
      float& kind = a == 1.0f ? m.opaque : a == 0.0f ? m.transparent : m.semi;
      kind = std::max(kind, d);
      if (a > 0.0f && a < 1.0f && in[1] > 0.05f) m.ratio = std::max(m.ratio, got[1] / in[1]);
    }
  return m;
}

struct Mode {
  int global, local;
};

TEST(StereoSemiTransparent, AViewMatchedToItselfMovesItsSemiTransparentPixelsNoMoreThanOpaqueOnes) {
  std::vector<Mode> modes;
  for (int g = stereo::kGlobalNone; g <= stereo::kGlobalLABHistogram; ++g)
    modes.push_back({g, stereo::kLocalOff});
  for (int l = stereo::kLocalRefinementOnly; l <= stereo::kLocalMoreDetailed; ++l)
    for (int g : {stereo::kGlobalNone, stereo::kGlobalGainOffset, stereo::kGlobalRGBHistogramWide,
                  stereo::kGlobalLABHistogram})
      modes.push_back({g, l});
  int index = 0;
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
    for (const Mode& mode : modes)
      for (int gamma = stereo::kGammaIgnore; gamma <= stereo::kGammaLinearize; ++gamma) {
        // Each case takes one ramp in turn, so that every ramp meets every depth, mode and gamma
        // space over the table.
        const int ramp = (index++ / 3 + gamma) % 3;
        SCOPED_TRACE(testing::Message() << depth << " global " << mode.global << " local "
                                        << mode.local << " gamma " << gamma << " ramp " << ramp);
        auto view = View(ramp, depth);
        StereoRender r;
        ASSERT_TRUE(r.ok());
        r.connect(view, view, ImageBuffer::Create(kW, kH, depth, kOfxImageComponentRGBA));
        r.setParam(stereo::kGlobalMode, mode.global);
        r.setParam(stereo::kLocalMatchMode, mode.local);
        r.setParam(stereo::kGammaSpace, gamma);
        ASSERT_EQ(r.render(), kOfxStatOK);
        EXPECT_TRUE(r.messages().empty());
        const Moves m = MovesOf(*view, r.output(), false);
        const float level = Level(depth);
        // Where the match itself moves opaque pixels (the wider-baseline flow of a view on itself),
        // its moves differ by up to two hundredths between pixels of one colour (float, Linearize,
        // refinement only: 0.01365 against 0.01350, where the grid gave 0.01322 against 0.01413).
        EXPECT_LE(m.semi, m.opaque * 1.02f + level);
        // Before: 2.00x at alpha 0.5 with local matching off, 19.6x with a gamma space.
        EXPECT_LE(m.ratio, 1.5f) << m.ratio;
        EXPECT_LE(m.transparent, level);
      }
}

// Where the output clip holds straight colour (its premultiplication says so, or on Toxik,
// which hands over straight views and reads the output as it hands them over), the output is the
// view's straight colour; the same view to a host that takes premultiplied colour comes back as
// it went.
TEST(StereoSemiTransparent, TheOutputHoldsItsColourAsTheHostStoresIt) {
  struct Case {
    const char* label;
    HostProfile profile;
    const char* outputPremultiplication;
    bool straightViews; // the host hands over straight colour
    bool straightOutput;
  };
  const Case cases[] = {
      {"premultiplied output", HostProfile::Unknown(), kOfxImagePreMultiplied, false, false},
      {"straight output", HostProfile::Unknown(), kOfxImageUnPreMultiplied, false, true},
      {"toxik", Toxik(), kOfxImagePreMultiplied, true, true},
  };
  for (const Case& c : cases)
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat})
      for (int gamma : {stereo::kGammaIgnore, stereo::kGammaDelinearize}) {
        SCOPED_TRACE(testing::Message() << c.label << " " << depth << " gamma " << gamma);
        auto view = View(0, depth);
        auto handed = view;
        if (c.straightViews) {
          handed = vtest::MakeImage(
              kW, kH,
              [](int x, int y) {
                const auto s = vtest::TexturedScene(x % kHalf, y);
                return vtest::Pixel{s[0], s[1], s[2], RampAlpha(0, x, y)};
              },
              depth);
        }
        auto output = ImageBuffer::Create(kW, kH, depth, kOfxImageComponentRGBA);
        output->premultiplication = c.outputPremultiplication;
        StereoRender r(c.profile);
        ASSERT_TRUE(r.ok());
        r.connect(handed, handed, output);
        r.setParam(stereo::kGammaSpace, gamma);
        ASSERT_EQ(r.render(), kOfxStatOK);
        EXPECT_TRUE(r.messages().empty());
        const Moves m = MovesOf(*view, r.output(), c.straightOutput);
        const float level = Level(depth);
        // Straight colour comes back within a level of its premultiplied value over alpha 0.5.
        EXPECT_LE(m.semi, m.opaque + (c.straightOutput ? 2.0f : 1.0f) * level);
      }
}

} // namespace
