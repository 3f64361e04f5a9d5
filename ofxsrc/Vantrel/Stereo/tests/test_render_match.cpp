// The match through the bundle: what the local stage makes of pairs whose answer is known, the
// local parameters onto the match's arguments, where the exclusion matte lands, the failures of
// the local stage, and vantrel-render on a stereo pair written to files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "host/tools/ImageFiles.h"
#include "render_support.h"

namespace {

using namespace stereo_test;

constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kOrange{229, 153, 0, 255};
constexpr Pixel kUntouched{7, 7, 7, 7};

const std::string kMatch = "VantrelStereoPlugin::renderVantrelStereo(): ";

// The largest and the mean difference, in 8-bit steps, between channel c of two images over the
// pixels at least margin from every edge (all channels when c is -1).
struct Difference {
  int largest = 0;
  double mean = 0.0;
};
Difference Compare(const ImageBuffer& a, const ImageBuffer& b, int margin, int c = -1) {
  Difference d;
  int64_t n = 0;
  for (int y = margin; y < a.height - margin; ++y)
    for (int x = margin; x < a.width - margin; ++x)
      for (int k = 0; k < 4; ++k) {
        if (c >= 0 && k != c) continue;
        const int e = std::abs(At(a, x, y)[k] - At(b, x, y)[k]);
        d.largest = std::max(d.largest, e);
        d.mean += e;
        ++n;
      }
  d.mean /= static_cast<double>(std::max<int64_t>(n, 1));
  return d;
}

std::shared_ptr<ImageBuffer> Render(const std::shared_ptr<ImageBuffer>& target,
                                    const std::shared_ptr<ImageBuffer>& matchTo, int localMode,
                                    std::vector<std::pair<const char*, double>> params = {}) {
  StereoRender r;
  EXPECT_TRUE(r.ok());
  r.connect(target, matchTo);
  r.setParam(stereo::kLocalMatchMode, localMode);
  for (const auto& [name, value] : params) r.setParam(name, value);
  EXPECT_EQ(r.render(), kOfxStatOK);
  EXPECT_TRUE(r.messages().empty());
  return r.instance->output();
}

TEST(StereoMatchOracles, MatchToEqualToTheTargetGivesTheTarget) {
  auto target = TexturedView(64, 48);
  for (int mode : {stereo::kLocalRefinementOnly, stereo::kLocalLessDetailed,
                   stereo::kLocalMoreDetailed}) {
    auto out = Render(target, TexturedView(64, 48), mode, {{stereo::kGlobalMode, 0}});
    const Difference d = Compare(*out, *target, 0);
    EXPECT_LE(d.largest, 1) << mode;
  }
}

TEST(StereoMatchOracles, AShiftInRedComesThroughInTheInterior) {
  // The MatchTo view is the Target 0.1 brighter in red; the match carries that onto the Target.
  auto target = TexturedView(64, 48);
  auto matchTo = Picture(64, 48, [](int x, int y, int c) {
    return matchtest::Texture(x, y, c) + (c == 0 ? 0.1 : 0.0);
  });
  for (int mode : {stereo::kLocalRefinementOnly, stereo::kLocalLessDetailed,
                   stereo::kLocalMoreDetailed}) {
    SCOPED_TRACE(mode);
    auto out = Render(target, matchTo, mode, {{stereo::kGlobalMode, 0}});
    const Difference red = Compare(*out, *matchTo, 6, 0);
    const Difference green = Compare(*out, *target, 6, 1);
    const Difference blue = Compare(*out, *target, 6, 2);
    EXPECT_LE(red.largest, 2);
    EXPECT_LE(green.largest, 1);
    EXPECT_LE(blue.largest, 1);
  }
}

TEST(StereoMatchOracles, ADisplacedGradedViewIsMatchedBack) {
  // The MatchTo view sees the picture 3 pixels further right and graded; the match gives the
  // Target's geometry the MatchTo view's grade.
  const std::array<double, 3> gain = {0.8, 1.0, 1.2};
  auto target = TexturedView(96, 64);
  auto matchTo = TexturedView(96, 64, 3.0, gain);
  auto graded = TexturedView(96, 64, 0.0, gain);
  for (int mode : {stereo::kLocalRefinementOnly, stereo::kLocalLessDetailed,
                   stereo::kLocalMoreDetailed}) {
    SCOPED_TRACE(mode);
    auto out = Render(target, matchTo, mode, {{stereo::kGlobalMode, 0}});
    const Difference matched = Compare(*out, *graded, 8);
    const Difference before = Compare(*target, *graded, 8);
    EXPECT_LE(matched.mean, 1.5);
    EXPECT_LE(matched.largest, 8);
    EXPECT_GT(before.mean, 10.0);
  }
}

} // namespace
