// VantrelStereo's render through the bundle: the time it renders, showing one input, the
// failures of the match render (signal colours, statuses, messages, host images released), the
// render without parameters, and the parameters' mapping onto the match, compared with the
// library's own match of the same views.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "host/tools/ImageFiles.h"
#include "render_support.h"
#include "testsupport/exposure_match.h"
#include "testsupport/refused_allocation_renders.h"
#include "testsupport/working_memory_renders.h"

namespace {

using namespace stereo_test;

constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kBlue{0, 0, 255, 0};
// (0.9, 0.6, 0, 1): 0.9 in single precision is just below, and 8 bits take 229.
constexpr Pixel kOrange{229, 153, 0, 255};
constexpr Pixel kDarkRed{128, 0, 0, 128};
constexpr Pixel kUntouched{7, 7, 7, 7};

const std::string kMatch = "VantrelStereoPlugin::renderVantrelStereo(): ";
const std::string kCopy = "VantrelStereoPlugin::renderCopy(): ";

TEST(StereoRender, TimeSnapsDownToHalfFrames) {
  StereoRender r;
  ASSERT_TRUE(r.ok());
  const std::pair<double, Pixel> frames[] = {
      {10.0, {10, 0, 0, 255}}, {10.5, {105, 0, 0, 255}}, {11.0, {110, 0, 0, 255}},
      {5.5, {55, 0, 0, 255}},  {-0.5, {5, 0, 0, 255}},
  };
  std::map<double, std::shared_ptr<ImageBuffer>> served;
  for (const auto& [time, colour] : frames) served[time] = Solid(4, 4, colour);
  r.instance->clip("Target")->connectFrames(served);
  r.instance->setOutput(Image(4, 4));
  r.setParam("displayMode", stereo::kDisplayTarget);
  const std::pair<double, double> cases[] = {
      {10.9996, 11.0}, {10.4996, 10.5}, {10.4994, 10.0}, {10.4, 10.0},
      {10.5, 10.5},    {5.75, 5.5},     {-0.25, -0.5},   {-0.3, -0.5},
  };
  for (const auto& [time, shown] : cases) {
    ASSERT_EQ(r.render(time), kOfxStatOK) << time;
    EXPECT_EQ(At(r.output(), 2, 2), At(*served[shown], 0, 0)) << time;
  }
  EXPECT_TRUE(r.messages().empty());
}

TEST(StereoRender, ShowingOneInput) {
  struct Case {
    const char* label;
    int display;
    std::function<void(StereoRender&)> setup;
    OfxStatus status;
    std::vector<std::string> messages;
    Pixel output; // at (1, 1)
  };
  auto views = [](StereoRender& r) {
    r.connect(Solid(6, 4, {10, 20, 30, 255}), Solid(6, 4, {40, 50, 60, 128}),
              Solid(6, 4, kUntouched));
  };
  const Case cases[] = {
      {"target", stereo::kDisplayTarget, views, kOfxStatOK, {}, {10, 20, 30, 255}},
      {"match-to", stereo::kDisplayMatchTo, views, kOfxStatOK, {}, {40, 50, 60, 128}},
      {"match-to of another size",
       stereo::kDisplayMatchTo,
       [](StereoRender& r) {
         r.connect(Solid(6, 4, {1, 2, 3, 4}), Solid(5, 4, {9, 9, 9, 9}), Solid(6, 4, kUntouched));
       },
       kOfxStatOK,
       {kCopy + "MatchTo dimensions (5,4) do not match output image dimensions (6, 4)."},
       kDarkRed},
      {"match-to not connected",
       stereo::kDisplayMatchTo,
       [](StereoRender& r) {
         r.connect(Solid(6, 4, {1, 2, 3, 4}), nullptr, Solid(6, 4, kUntouched));
       },
       kOfxStatOK,
       {},
       kDarkRed},
      {"target refused by the host",
       stereo::kDisplayTarget,
       [&](StereoRender& r) {
         views(r);
         r.instance->clip("Target")->fetchStatus = kOfxStatErrFormat;
       },
       kOfxStatOK,
       {kCopy + "getQVImage failed for Target."},
       kDarkRed},
      {"out of memory fetching the target",
       stereo::kDisplayTarget,
       [&](StereoRender& r) {
         views(r);
         r.instance->clip("Target")->fetchStatus = kOfxStatErrMemory;
       },
       kOfxStatErrMemory,
       {kCopy + "Out of memory.", kCopy + "Out of memory."},
       kUntouched},
      {"no output image",
       stereo::kDisplayTarget,
       [&](StereoRender& r) {
         views(r);
         r.instance->clip("Output")->fetchStatus = kOfxStatErrFormat;
       },
       kOfxStatFailed,
       {kCopy + "Empty Output image"},
       kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StereoRender r;
    ASSERT_TRUE(r.ok());
    c.setup(r);
    r.setParam("displayMode", c.display);
    EXPECT_EQ(r.render(), c.status);
    EXPECT_EQ(r.messages(), c.messages);
    EXPECT_EQ(At(r.output(), 1, 1), c.output);
    EXPECT_EQ(r.host.liveImages(), 0);
  }

  // Into a float output the input is converted to float.
  StereoRender r;
  ASSERT_TRUE(r.ok());
  auto output = standin::ImageBuffer::Create(6, 4, kOfxBitDepthFloat, kOfxImageComponentRGBA);
  r.connect(Solid(6, 4, {51, 102, 255, 0}), Solid(6, 4, {0, 0, 0, 0}), output);
  r.setParam("displayMode", stereo::kDisplayTarget);
  ASSERT_EQ(r.render(), kOfxStatOK);
  EXPECT_FLOAT_EQ(*output->at<float>(3, 2, 0), 0.2f);
  EXPECT_FLOAT_EQ(*output->at<float>(3, 2, 2), 1.0f);
  EXPECT_FLOAT_EQ(*output->at<float>(3, 2, 3), 0.0f);
}

TEST(StereoRender, WithoutParametersTheTargetIsShown) {
  // DaVinci Resolve's Edit page: the Filter context defines no parameters.
  StereoRender r(HostProfile::Resolve(standin::ResolvePage::kEdit), kFilter);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.param("displayMode"), nullptr);
  r.connect(Solid(6, 4, {10, 20, 30, 255}), Solid(6, 4, {90, 90, 90, 255}),
            Solid(6, 4, kUntouched));
  ASSERT_EQ(r.render(), kOfxStatOK);
  EXPECT_TRUE(AllOf(r.output(), {10, 20, 30, 255}));
}

// One row of the match render's failures: what goes wrong, and what the host sees.
struct Failure {
  const char* label;
  std::function<void(StereoRender&)> setup;
  OfxStatus status;
  std::vector<std::string> messages;
  Pixel output; // everywhere
};

void CheckFailure(const Failure& f) {
  SCOPED_TRACE(f.label);
  StereoRender r;
  ASSERT_TRUE(r.ok());
  f.setup(r);
  EXPECT_EQ(r.render(), f.status);
  EXPECT_EQ(r.messages(), f.messages);
  EXPECT_TRUE(AllOf(r.output(), f.output))
      << "pixel (1, 1): " << At(r.output(), 1, 1)[0] << "," << At(r.output(), 1, 1)[1] << ","
      << At(r.output(), 1, 1)[2] << "," << At(r.output(), 1, 1)[3];
  EXPECT_EQ(r.host.liveImages(), 0);
}

void Views(StereoRender& r) {
  r.connect(TexturedView(24, 16), TexturedView(24, 16, 0.0, {0.9, 1.0, 1.1}),
            Solid(24, 16, kUntouched));
}

TEST(StereoRender, FailuresBeforeTheMatch) {
  const Failure rows[] = {
      {"output refused with out of memory",
       [](StereoRender& r) {
         Views(r);
         r.instance->clip("Output")->fetchStatus = kOfxStatErrMemory;
       },
       kOfxStatErrMemory,
       {kMatch + "Out of memory.", kMatch + "Out of memory."},
       kUntouched},
      // No output image: nothing to colour, and the host hears of the failure.
      {"output refused",
       [](StereoRender& r) {
         Views(r);
         r.instance->clip("Output")->fetchStatus = kOfxStatErrFormat;
       },
       kOfxStatFailed,
       {kMatch + "Failed to get Output image."},
       kUntouched},
      {"target not connected",
       [](StereoRender& r) {
         r.instance->setOutput(Solid(24, 16, kUntouched));
         r.instance->clip("MatchTo")->connect(TexturedView(24, 16));
       },
       kOfxStatOK,
       {},
       kRed},
      {"target refused",
       [](StereoRender& r) {
         Views(r);
         r.instance->clip("Target")->fetchStatus = kOfxStatErrFormat;
       },
       kOfxStatOK,
       {kMatch + "Failed to get Source image."},
       kRed},
      {"target out of memory",
       [](StereoRender& r) {
         Views(r);
         r.instance->clip("Target")->fetchStatus = kOfxStatErrMemory;
       },
       kOfxStatErrMemory,
       {kMatch + "Out of memory.", kMatch + "Out of memory."},
       kUntouched},
      {"match-to refused",
       [](StereoRender& r) {
         Views(r);
         r.instance->clip("MatchTo")->fetchStatus = kOfxStatErrFormat;
       },
       kOfxStatOK,
       {kMatch + "Failed to get MatchTo image."},
       kRed},
      // The host has no MatchTo image at this time: a failure it already knows of.
      {"match-to without an image",
       [](StereoRender& r) {
         Views(r);
         r.instance->clip("MatchTo")->connectFrames({{3.0, TexturedView(24, 16)}});
       },
       kOfxStatOK,
       {},
       kRed},
      // Red as every input that cannot be matched, and the reason in words.
      {"views of different sizes",
       [](StereoRender& r) {
         r.connect(TexturedView(24, 16), TexturedView(24, 15), Solid(24, 16, kUntouched));
       },
       kOfxStatOK,
       {kMatch + "The Target view (24 x 16) and the MatchTo view (24 x 15) differ in size; views "
                 "of one size are needed."},
       kRed},
      {"exclusion matte refused",
       [](StereoRender& r) {
         Views(r);
         r.setParam("localMatchMode", stereo::kLocalLessDetailed);
         r.setParam("useExclusionMatte", 1);
         r.instance->clip("ExclusionMatte")->connect(Solid(24, 16, {0, 0, 0, 255}));
         r.instance->clip("ExclusionMatte")->fetchStatus = kOfxStatErrFormat;
       },
       kOfxStatOK,
       {kMatch + "Failed to get ExclusionMatte image."},
       kRed},
      // The effect takes several clip depths, but the match needs one.
      {"views of another depth than the output",
       [](StereoRender& r) {
         r.connect(vantrel_render::ConvertDepth(*TexturedView(24, 16), kOfxBitDepthShort),
                   vantrel_render::ConvertDepth(*TexturedView(24, 16), kOfxBitDepthShort),
                   Solid(24, 16, kUntouched));
       },
       kOfxStatOK,
       {kMatch + "QVVantrelStereo() failed."},
       kBlue},
      {"aborted in the wider-baseline flow",
       [](StereoRender& r) {
         Views(r);
         r.setParam("globalMode", stereo::kGlobalRGBHistogramWide);
         r.host.setAbort(true);
       },
       kOfxStatOK,
       {},
       kOrange},
  };
  for (const Failure& f : rows) CheckFailure(f);
}

// A global mode without a local match of a Target to a MatchTo view, at their depth: null when the
// render failed.
std::shared_ptr<ImageBuffer> GlobalModeMatch(std::shared_ptr<ImageBuffer> target,
                                             std::shared_ptr<ImageBuffer> matchTo, int global) {
  StereoRender r;
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return nullptr;
  r.connect(
      target, matchTo,
      ImageBuffer::Create(target->width, target->height, target->depth, kOfxImageComponentRGBA));
  r.setParam("globalMode", global);
  r.setParam("localMatchMode", stereo::kLocalOff);
  if (r.render() != kOfxStatOK) return nullptr;
  EXPECT_TRUE(r.messages().empty());
  return r.instance->output();
}

// The RGB histogram global modes without a local match on photographs of over a hundred
// thousand pixels: matched to itself (power 1) or to itself graded by a power, at every depth
// (8-bit and 16-bit views through the table of their levels, float views through the match read
// where they lie), a Target comes back to its MatchTo view pixel by pixel, a channel's outermost
// values too, which went to black or down onto the values below them.
TEST(StereoRender, RgbHistogramModesBringPhotographsBackPixelByPixel) {
  for (int global : {stereo::kGlobalRGBHistogram, stereo::kGlobalRGBHistogramWide}) {
    SCOPED_TRACE("global mode " + std::to_string(global));
    std::vector<vtest::OrderKeepingGradeRow> rows;
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
      for (float power : {1.0f, 1.1f}) rows.push_back({"aloeL.jpg", depth, 0, power, false});
    vtest::ExpectOrderKeepingGradesComeBackPixelByPixel(
        [global](auto target, auto matchTo, int) {
          return GlobalModeMatch(target, matchTo, global);
        },
        rows);
  }
}

// The histogram global modes, RGB and L*a*b*, wide and not, without a local match, on the two
// views of a float stereo pair with highlights or values far below in the MatchTo view, the
// Target or both, from one pixel to 30 % of a view: the match of the other pixels moves no more
// than a rank match of the values does. The wider-baseline modes match to the MatchTo view
// aligned over the matched Target, where the warp spreads each highlight over its neighbours.
TEST(StereoRender, HighlightsOfAFloatPhotographLeaveTheRestOfTheMatch) {
  std::vector<vtest::HighlightRow> rows;
  for (int global : {stereo::kGlobalRGBHistogramWide, stereo::kGlobalRGBHistogram,
                     stereo::kGlobalLABHistogramWide, stereo::kGlobalLABHistogram}) {
    const bool lab =
        global == stereo::kGlobalLABHistogramWide || global == stereo::kGlobalLABHistogram;
    for (const vtest::HighlightRow& row :
         vtest::HighlightRows(global, 0, lab ? vtest::MatchSpace::kLab : vtest::MatchSpace::kRGB))
      rows.push_back(row);
  }
  vtest::ExpectHighlightsLeaveTheOtherPixelsAlone(
      [](auto target, auto matchTo, int global, int) {
        return GlobalModeMatch(target, matchTo, global);
      },
      rows, "aloeL.jpg", "aloeR.jpg");
}

// Views a row or a column wide, or a few pixels each way, render in every global mode as a host
// renders them (the render action alone, whatever the host's identity answer), with or without a
// local match, whose working level is too small to run. The wider-baseline modes' half-size flow
// needs 4 pixels each way: below that nothing aligns the MatchTo view and they give the histogram
// mode of their colour space, bit for bit.
TEST(StereoRender, NarrowAndTinyViewsRenderInEveryGlobalMode) {
  const std::pair<int, int> sizes[] = {{37, 1}, {1, 37}, {1, 1},  {2, 2},  {3, 1}, {1, 3}, {3, 3},
                                       {3, 4},  {4, 3},  {37, 3}, {3, 37}, {4, 4}, {37, 5}};
  const int widerBaseline[][2] = {{stereo::kGlobalRGBHistogramWide, stereo::kGlobalRGBHistogram},
                                  {stereo::kGlobalLABHistogramWide, stereo::kGlobalLABHistogram}};
  for (const auto& [w, h] : sizes) {
    auto target = TexturedView(w, h);
    StereoRender r;
    ASSERT_TRUE(r.ok());
    r.connect(target, TexturedView(w, h, 1.0, {0.8, 1.0, 1.2}));
    std::vector<std::vector<uint8_t>> outputs;
    for (int global = stereo::kGlobalNone; global <= stereo::kGlobalLABHistogram; ++global) {
      for (int local : {stereo::kLocalOff, stereo::kLocalLessDetailed}) {
        SCOPED_TRACE(testing::Message()
                     << w << "x" << h << " global mode " << global << " local mode " << local);
        r.setParam(stereo::kGlobalMode, global);
        r.setParam(stereo::kLocalMatchMode, local);
        EXPECT_EQ(r.render(), kOfxStatOK);
        EXPECT_EQ(r.messages(), std::vector<std::string>());
        EXPECT_FALSE(AllOf(r.output(), kRed));
        if (local == stereo::kLocalOff) {
          outputs.push_back(Pixels(r.output()));
        } else {
          EXPECT_EQ(Pixels(r.output()), outputs.back());
        }
      }
    }
    EXPECT_EQ(outputs[stereo::kGlobalNone], Pixels(*target));
    if (w >= 4 && h >= 4) continue;
    for (const auto& [wide, plain] : widerBaseline) {
      EXPECT_EQ(outputs[wide], outputs[plain]) << w << "x" << h << " global mode " << wide;
    }
  }
}

TEST(StereoRender, MatchToNotConnectedShowsTheTarget) {
  StereoRender r;
  ASSERT_TRUE(r.ok());
  auto target = TexturedView(24, 16);
  r.connect(target, nullptr, Solid(24, 16, kUntouched));
  ASSERT_EQ(r.render(), kOfxStatOK);
  EXPECT_EQ(Pixels(r.output()), Pixels(*target));
  EXPECT_TRUE(r.messages().empty());
}

// The host's images of the views are only read: where the match reads them in place (opaque
// views, no gamma space entered, a local stage that writes the whole output) and where it copies
// them first because a step would write them (a transparent pixel with colour, a value the match
// cannot use, a gamma space, the wider-baseline stage's result in the MatchTo view).
TEST(StereoRender, TheHostsViewsAreOnlyRead) {
  enum Mark { kNone, kTransparentTarget, kTransparentMatchTo, kNaNInMatchTo };
  struct Case {
    const char* label;
    int local, global, gamma;
    Mark mark;
  };
  const Case cases[] = {
      {"refinement", 1, 2, 0, kNone},
      {"less detailed", 2, 2, 0, kNone},
      {"more detailed", 3, 2, 0, kNone},
      {"transparent Target pixel", 3, 2, 0, kTransparentTarget},
      {"transparent MatchTo pixel", 2, 2, 0, kTransparentMatchTo},
      {"NaN in the MatchTo view", 3, 2, 0, kNaNInMatchTo},
      {"gamma", 3, 2, 2, kNone},
      {"wider baseline", 3, 3, 0, kNone},
  };
  constexpr int kW = 96, kH = 64;
  for (const Case& c : cases)
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
      const bool isFloat = std::string(depth) == kOfxBitDepthFloat;
      if (c.mark == kNaNInMatchTo && !isFloat) continue;
      SCOPED_TRACE(std::string(c.label) + " " + depth);
      StereoRender r;
      ASSERT_TRUE(r.ok());
      auto target = vtest::ReuseFrame(kW, kH, depth, 0, 1.0f);
      auto matchTo = vtest::ReuseFrame(kW, kH, depth, 3, 1.1f);
      // Alpha 0 under a colour, which the alpha preparation would clear.
      auto transparent = [&](const ImageBuffer& image) {
        if (isFloat)
          *image.at<float>(10, 20, 3) = 0.0f;
        else
          *image.at<uint8_t>(10, 20, 3) = 0;
      };
      if (c.mark == kTransparentTarget) transparent(*target);
      if (c.mark == kTransparentMatchTo) transparent(*matchTo);
      if (c.mark == kNaNInMatchTo) *matchTo->at<float>(30, 40, 1) = std::nanf("");
      const std::vector<uint8_t> targetBefore = Pixels(*target), matchToBefore = Pixels(*matchTo);
      r.setParam(stereo::kGammaSpace, c.gamma);
      r.setParam(stereo::kGlobalMode, c.global);
      r.setParam(stereo::kLocalMatchMode, c.local);
      r.connect(target, matchTo, ImageBuffer::Create(kW, kH, depth, kOfxImageComponentRGBA));
      ASSERT_EQ(r.render(), kOfxStatOK);
      EXPECT_TRUE(r.messages().empty());
      EXPECT_TRUE(Pixels(*target) == targetBefore);
      EXPECT_TRUE(Pixels(*matchTo) == matchToBefore);
    }
}

// Each local match mode and the wider-baseline global mode, frame after frame of one size through
// one instance: the working memory of the first frame serves the next ones, and each frame's bits
// are a fresh instance's.
TEST(StereoRender, FramesOfOneSizeReuseTheWorkingMemory) {
  std::vector<vtest::ReuseCase> cases;
  for (const auto& [label, local, global] :
       {std::tuple{"refinement", 1, 2}, std::tuple{"less detailed", 2, 2},
        std::tuple{"more detailed", 3, 2}, std::tuple{"wider baseline", 0, 3}})
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat})
      cases.push_back(
          {label, {{"gammaSpace", 0}, {"globalMode", global}, {"localMatchMode", local}}, depth});
  vtest::ExpectRendersReuseWorkingMemory(
      {VANTREL_STEREO_BUNDLE, standin::HostProfile::Unknown(), "Target", "MatchTo"}, cases, 640,
      480);
}

// Ten instances of the less detailed local match in turn hold what one holds, and instances
// rendering at once keep to their own memory; every output is a fresh instance's.
TEST(StereoRender, InstancesShareTheWorkingMemoryOfTheirRenders) {
  std::vector<vtest::ReuseCase> cases;
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat})
    cases.push_back(
        {"less detailed", {{"gammaSpace", 0}, {"globalMode", 2}, {"localMatchMode", 2}}, depth});
  vtest::ExpectInstancesShareWorkingMemory(
      {VANTREL_STEREO_BUNDLE, standin::HostProfile::Unknown(), "Target", "MatchTo"}, cases, 640,
      480);
}

// A host short of memory for any one request of a render, after its purge: each render answers
// out of memory with its message or gives the bits of a render in which nothing failed, and the
// next render a fresh instance's, at 8 bits and in float. Every global mode without the local
// match, the less detailed local match, and the Target view, on small views, where every request
// can be refused in turn: the less detailed local match asks for more the larger the views (189
// requests at 16x12, 328 at 96x64, some 440 at 640x360), and larger views are swept below.
std::vector<vtest::RefusalCase> RefusalCases() {
  std::vector<vtest::RefusalCase> cases;
  for (int global = 1; global <= 6; ++global)
    cases.push_back({"global " + std::to_string(global),
                     {{"globalMode", global}, {"localMatchMode", 0}},
                     global == 2});
  cases.push_back({"local 2", {{"localMatchMode", 2}}});
  cases.push_back({"display 1", {{"displayMode", 1}}});
  return cases;
}

TEST(StereoRender, ARefusedAllocationAnswersOutOfMemoryAt8Bits) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_STEREO_BUNDLE, HostProfile::Unknown(), "Target", "MatchTo"}, RefusalCases(), 16, 12,
      kOfxBitDepthByte);
}

TEST(StereoRender, ARefusedAllocationAnswersOutOfMemoryInFloat) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_STEREO_BUNDLE, HostProfile::Unknown(), "Target", "MatchTo"}, RefusalCases(), 16, 12,
      kOfxBitDepthFloat);
}

// The same on views of 96x64, whose renders ask for more than small views do (the local match's
// levels and the working memory's chunks), at each depth: a
// sample of the requests of each case (SweepPlan), refused one at a time after a purge, and
// one more way at each depth (vtest::kRealSizeSweeps).
class StereoRefusedAllocations : public ::testing::TestWithParam<vtest::RealSizeSweep> {};

TEST_P(StereoRefusedAllocations, OnFramesOfARealSize) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_STEREO_BUNDLE, HostProfile::Unknown(), "Target", "MatchTo"},
      vtest::CasesLabelled(RefusalCases(), {"global 1", "global 2", "global 3", "global 4",
                                            "global 5", "global 6", "local 2"}),
      96, 64, GetParam().depth,
      vtest::RealSizePlan(GetParam(), {"QVMemAllocHuge", "PLImage::Init"}));
}

INSTANTIATE_TEST_SUITE_P(Depths, StereoRefusedAllocations,
                         ::testing::ValuesIn(vtest::kRealSizeSweeps));

} // namespace
