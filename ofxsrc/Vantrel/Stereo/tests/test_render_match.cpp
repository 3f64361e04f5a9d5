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

namespace render_match_tests {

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
  for (int mode :
       {stereo::kLocalRefinementOnly, stereo::kLocalLessDetailed, stereo::kLocalMoreDetailed}) {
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
  for (int mode :
       {stereo::kLocalRefinementOnly, stereo::kLocalLessDetailed, stereo::kLocalMoreDetailed}) {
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
  // The MatchTo view sees the picture 3 pixels further right and graded (within the mismatch
  // threshold); the match gives the Target's geometry the MatchTo view's grade. Odd sizes give
  // working levels of odd sizes, whose mesh lines are split over several threads.
  const std::array<double, 3> gain = {0.9, 1.0, 1.1};
  const std::pair<int, int> sizes[] = {{96, 64}, {131, 99}};
  for (const auto& [w, h] : sizes) {
    auto target = TexturedView(w, h);
    auto matchTo = TexturedView(w, h, 3.0, gain);
    auto graded = TexturedView(w, h, 0.0, gain);
    for (int mode :
         {stereo::kLocalRefinementOnly, stereo::kLocalLessDetailed, stereo::kLocalMoreDetailed}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " mode " << mode);
      auto out = Render(target, matchTo, mode, {{stereo::kGlobalMode, 0}});
      const Difference matched = Compare(*out, *graded, 8);
      const Difference before = Compare(*target, *graded, 8);
      // Within 6 steps of 255 everywhere inside, 1 on average; the views differed by about 6 on
      // average and up to 19.
      EXPECT_LE(matched.mean, 1.0);
      EXPECT_LE(matched.largest, 6);
      EXPECT_GT(before.mean, 5.0);
    }
  }
}

TEST(StereoMatchOracles, ViewsTooSmallForTheLocalStageKeepTheGlobalMatch) {
  // A working level under 3 x 3 pixels: the local stage is left out, and the output is the
  // global stage's (here none: the Target itself).
  auto target = TexturedView(5, 4);
  for (int mode : {stereo::kLocalRefinementOnly, stereo::kLocalMoreDetailed}) {
    auto out =
        Render(target, TexturedView(5, 4, 1.0, {0.5, 1.0, 1.0}), mode, {{stereo::kGlobalMode, 0}});
    EXPECT_EQ(Pixels(*out), Pixels(*target)) << mode;
  }
}

// ---- the exclusion matte --------------------------------------------------------------------

// A black Target against a white MatchTo: every pixel is a mismatch, and "Display Mismatch" shows
// the mismatch mask in red (255), except where the matte clears it (0). At full resolution the
// mask is the output's own size, so the matte's edges come out exact. The matte lies where its
// bounds place it in the Target's pixel frame, wherever the Target's own bounds start.
TEST(StereoExclusionMatte, LiesWhereItsBoundsPlaceIt) {
  struct Case {
    const char* label;
    OfxRectI bounds;  // of the matte, against a 60 x 40 Target at the origin
    OfxRectI cleared; // the Target pixels it covers; empty for none
  };
  const Case cases[] = {
      {"inside the frame", {10, 10, 30, 25}, {10, 10, 30, 25}},
      {"over the left and bottom edges", {-10, -5, 20, 15}, {0, 0, 20, 15}},
      {"over the right and top edges", {50, 30, 80, 55}, {50, 30, 60, 40}},
      // A matte that excludes every pixel leaves nothing to match: it is not used (the user is
      // told), and neither is one that covers none of the Target, after which the exclusion
      // would come from the MatchTo view's opaque alpha, which excludes everything too.
      {"the Target's own size", {0, 0, 60, 40}, {0, 0, 0, 0}},
      {"larger than the frame", {-3, -3, 70, 50}, {0, 0, 0, 0}},
      {"beside it on the right", {60, 0, 100, 40}, {0, 0, 0, 0}},
      {"beside it below", {0, -40, 60, 0}, {0, 0, 0, 0}},
  };
  const std::pair<int, int> origins[] = {{0, 0}, {20, 10}, {-7, 13}};
  for (const auto& [ox, oy] : origins) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.label << ", Target at " << ox << "," << oy);
      StereoRender r;
      ASSERT_TRUE(r.ok());
      r.connect(Solid(60, 40, {0, 0, 0, 255}, ox, oy), Solid(60, 40, {255, 255, 255, 255}, ox, oy));
      r.instance->clip("ExclusionMatte")
          ->connect(Solid(c.bounds.x2 - c.bounds.x1, c.bounds.y2 - c.bounds.y1, {0, 0, 0, 255},
                          c.bounds.x1 + ox, c.bounds.y1 + oy));
      r.setParam(stereo::kLocalMatchMode, stereo::kLocalMoreDetailed);
      r.setParam(stereo::kLocalModeFunction, stereo::kLocalShowMismatch);
      r.setParam(stereo::kUseExclusionMatte, 1);
      ASSERT_EQ(r.render(), kOfxStatOK);
      const bool unused = c.cleared.x2 == 0;
      EXPECT_EQ(r.messages().size(), unused ? 1u : 0u);
      EXPECT_EQ(r.host.liveImages(), 0);
      for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 60; ++x) {
          const bool cleared =
              x >= c.cleared.x1 && x < c.cleared.x2 && y >= c.cleared.y1 && y < c.cleared.y2;
          ASSERT_EQ(At(r.output(), x, y)[0], cleared ? 0 : 255) << x << "," << y;
        }
      }
    }
  }
}

// "Use Exclusion Matte" without a matte takes the exclusion from the MatchTo view's channel
// (alpha by default): on opaque views that excludes every pixel, which would leave the flow blind.
// The mask is not used: the output is the match without it, and the user is told once.
TEST(StereoExclusionMatte, AMaskThatExcludesEverythingIsNotUsed) {
  auto target = TexturedView(64, 48);
  auto matchTo = TexturedView(64, 48, 3.0, {0.9, 1.0, 1.1});
  for (int mode : {stereo::kLocalLessDetailed, stereo::kLocalMoreDetailed}) {
    SCOPED_TRACE(mode);
    auto without = Render(target, matchTo, mode);
    StereoRender r;
    ASSERT_TRUE(r.ok());
    r.connect(target, matchTo);
    r.setParam(stereo::kLocalMatchMode, mode);
    r.setParam(stereo::kUseExclusionMatte, 1);
    for (int frame = 0; frame < 2; ++frame) {
      ASSERT_EQ(r.render(), kOfxStatOK);
      EXPECT_EQ(Pixels(r.output()), Pixels(*without));
    }
    ASSERT_EQ(r.messages().size(), 1u);
    EXPECT_NE(r.messages()[0].find("\"Use Exclusion Matte\""), std::string::npos);
  }
}

// A "Both" matte at a value between the two stages' thresholds (the disparity estimation leaves
// out 13 and above, the refinement 65 and above) leaves the disparity estimation alone with
// nothing to measure: it runs without the matte and the refinement with it, as "For Color Match
// Refinement Only" does, and the user is told once.
TEST(StereoExclusionMatte, AMatteThatBlindsTheDisparityEstimationAloneIsLeftOutOfIt) {
  auto target = TexturedView(64, 48);
  auto matchTo = TexturedView(64, 48, 3.0, {0.9, 1.0, 1.1});
  auto matte = Solid(64, 48, {40, 40, 40, 40});
  auto render = [&](int matteMode, int frames, size_t messages, std::vector<uint8_t>* pixels) {
    StereoRender r;
    ASSERT_TRUE(r.ok());
    r.connect(target, matchTo);
    r.instance->clip("ExclusionMatte")->connect(matte);
    r.setParam(stereo::kLocalMatchMode, stereo::kLocalMoreDetailed);
    r.setParam(stereo::kUseExclusionMatte, 1);
    r.setParam(stereo::kExclusionMatteMode, matteMode);
    for (int frame = 0; frame < frames; ++frame) EXPECT_EQ(r.render(), kOfxStatOK);
    ASSERT_EQ(r.messages().size(), messages);
    if (messages) {
      EXPECT_NE(r.messages()[0].find("disparity estimation"), std::string::npos);
    }
    *pixels = Pixels(r.output());
  };
  std::vector<uint8_t> both, refinementOnly;
  ASSERT_NO_FATAL_FAILURE(render(stereo::kMatteForBoth, 2, 1, &both));
  ASSERT_NO_FATAL_FAILURE(render(stereo::kMatteForColourRefinement, 1, 0, &refinementOnly));
  EXPECT_EQ(both, refinementOnly);
}

TEST(StereoExclusionMatte, NotFetchedWithoutARefinement) {
  for (int mode : {stereo::kLocalOff, stereo::kLocalRefinementOnly}) {
    StereoRender r;
    ASSERT_TRUE(r.ok());
    r.connect(TexturedView(24, 16), TexturedView(24, 16, 1.0));
    r.instance->clip("ExclusionMatte")->connect(Solid(24, 16, {255, 255, 255, 255}));
    r.setParam(stereo::kLocalMatchMode, mode);
    r.setParam(stereo::kUseExclusionMatte, 1);
    ASSERT_EQ(r.render(), kOfxStatOK);
    EXPECT_EQ(r.host.imagesFetched(), 3) << mode; // the output and the two views
  }
}

// ---- the local parameters onto the match ----------------------------------------------------

// A matte whose channels differ: red the left half, green the top half, blue a diagonal band,
// alpha a disc.
std::shared_ptr<ImageBuffer> Matte(int w, int h) {
  auto m = Image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int dx = x - w / 2, dy = y - h / 2;
      const int v[4] = {x < w / 2 ? 255 : 0, y >= h / 2 ? 255 : 0, std::abs(x - y) < 6 ? 255 : 0,
                        dx * dx + dy * dy < 64 ? 255 : 0};
      for (int c = 0; c < 4; ++c) *m->at<uint8_t>(x, y, c) = static_cast<uint8_t>(v[c]);
    }
  return m;
}

TEST(StereoRenderMapping, LocalModesFunctionsThresholdsAndTheMatte) {
  using namespace stereo;
  struct Row {
    const char* label;
    std::vector<std::pair<const char*, double>> params;
    std::function<void(StereoMatchOptions&)> expected;
    double scale = 1.0;
    bool matte = false; // the exclusion matte connected and passed
  };
  auto level = [](int32_t localLevel, int32_t power, float radius) {
    return [=](StereoMatchOptions& o) {
      o.localLevel = localLevel;
      o.power = power;
      o.blockRadius = radius;
    };
  };
  auto with = [](std::function<void(StereoMatchOptions&)> a,
                 std::function<void(StereoMatchOptions&)> b) {
    return [=](StereoMatchOptions& o) {
      a(o);
      b(o);
    };
  };
  const auto less = level(kLocalLevelRefine, 1, 4.0f);
  const auto matteUsed = [](int32_t code, int32_t channel) {
    return [=](StereoMatchOptions& o) {
      o.useExclusionMask = 1;
      o.matteCode = code;
      o.channelCode = channel;
    };
  };
  const std::vector<std::pair<const char*, double>> base = {{kLocalBlockRadius, 8.0},
                                                            {kGlobalMode, kGlobalNone}};
  auto params = [&](std::vector<std::pair<const char*, double>> more) {
    std::vector<std::pair<const char*, double>> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  auto none = [](StereoMatchOptions& o) { o.globalKind = 0; };
  const std::vector<Row> rows = {
      {"refinement only", params({{kLocalMatchMode, kLocalRefinementOnly}}),
       with(none, level(kLocalLevelTransfer, 1, 4.0f))},
      {"less detailed", params({{kLocalMatchMode, kLocalLessDetailed}}), with(none, less)},
      {"more detailed", params({{kLocalMatchMode, kLocalMoreDetailed}}),
       with(none, level(kLocalLevelRefine, 0, 8.0f))},
      {"half render scale", params({{kLocalMatchMode, kLocalLessDetailed}}),
       with(none, level(kLocalLevelRefine, 1, 2.0f)), 0.5},
      {"mismatch threshold",
       params({{kLocalMatchMode, kLocalLessDetailed}, {kMismatchThreshold, 2.0}}),
       with(none, with(less, [](StereoMatchOptions& o) { o.mismatchThreshold = 0.02f; }))},
      {"no edge fill",
       params({{kLocalMatchMode, kLocalLessDetailed}, {kLocalModeFunction, kLocalNoEdgeFill}}),
       with(none, with(less, [](StereoMatchOptions& o) { o.functionCode = 4; }))},
      {"mismatch shown",
       params({{kLocalMatchMode, kLocalLessDetailed}, {kLocalModeFunction, kLocalShowMismatch}}),
       with(none, with(less, [](StereoMatchOptions& o) { o.functionCode = 9; }))},
      {"match shown",
       params({{kLocalMatchMode, kLocalLessDetailed}, {kLocalModeFunction, kLocalShowMatch}}),
       with(none, with(less, [](StereoMatchOptions& o) { o.functionCode = 8; }))},
      {"matte for both, alpha",
       params({{kLocalMatchMode, kLocalLessDetailed}, {kUseExclusionMatte, 1}}),
       with(none, with(less, matteUsed(15, 4))), 1.0, true},
      {"matte for the flow, red",
       params({{kLocalMatchMode, kLocalLessDetailed},
               {kUseExclusionMatte, 1},
               {kExclusionMatteMode, kMatteForDisparity},
               {kExclusionChannel, kExcludeRed}}),
       with(none, with(less, matteUsed(13, 1))), 1.0, true},
      {"matte for the refinement, green, reinclude",
       params({{kLocalMatchMode, kLocalLessDetailed},
               {kUseExclusionMatte, 1},
               {kExclusionMatteMode, kMatteForColourRefinement},
               {kExclusionChannel, kExcludeGreen},
               {kReincludeThreshold, 3.0}}),
       with(none, with(less,
                       [&](StereoMatchOptions& o) {
                         matteUsed(14, 2)(o);
                         o.reincludeThreshold = 0.03f;
                       })),
       1.0, true},
      {"matte for both, blue",
       params({{kLocalMatchMode, kLocalLessDetailed},
               {kUseExclusionMatte, 1},
               {kExclusionChannel, kExcludeBlue}}),
       with(none, with(less, matteUsed(15, 3))), 1.0, true},
      {"matte for both, inverted alpha",
       params({{kLocalMatchMode, kLocalLessDetailed},
               {kUseExclusionMatte, 1},
               {kExclusionChannel, kExcludeInvertAlpha}}),
       with(none, with(less, matteUsed(15, 5))), 1.0, true},
  };
  std::vector<std::vector<uint8_t>> outputs;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto target = TexturedView(48, 32);
    // Graded within the mismatch threshold, so that the threshold decides what is refined,
    // with a patch that the Target does not show (refined unless a matte keeps it).
    auto matchTo = TexturedView(48, 32, 2.0, {0.9, 1.0, 1.1});
    for (int y = 14; y < 26; ++y)
      for (int x = 18; x < 30; ++x) *matchTo->at<uint8_t>(x, y, 1) = 20;
    auto matte = Matte(48, 32);
    StereoRender r;
    ASSERT_TRUE(r.ok());
    r.connect(target, matchTo);
    if (row.matte) r.instance->clip("ExclusionMatte")->connect(matte);
    for (const auto& [name, value] : row.params) r.setParam(name, value);
    ASSERT_EQ(r.render(0.0, row.scale), kOfxStatOK);
    EXPECT_TRUE(r.messages().empty());
    StereoMatchOptions o;
    row.expected(o);
    auto wrapped = Wrap(*matte);
    EXPECT_EQ(Pixels(r.output()),
              DirectMatch(*target, *matchTo, o, 0, row.matte ? wrapped.get() : nullptr));
    for (size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_NE(Pixels(r.output()), outputs[i]) << "the same as " << rows[i].label;
    }
    outputs.push_back(Pixels(r.output()));
  }
}

// ---- failures of the local stage --------------------------------------------------------------

struct Outcome {
  OfxStatus status;
  std::vector<std::string> messages;
  std::shared_ptr<ImageBuffer> output;
};

// A private copy of the bundle: the host's memory suite serves the library only where its first
// load in the process was in a host that hands memory out (not DaVinci Resolve), and the counts
// below are the suite's.
const std::string& MemorySuiteBundle() {
  static const vtest::FreshBundle fresh(VANTREL_STEREO_BUNDLE);
  return fresh.path();
}

// A local match of small views whose host refuses memory after the first n allocations of the
// render.
Outcome RenderRefusingAfter(int64_t n) {
  StereoRender r(HostProfile::Unknown(), kGeneral, MemorySuiteBundle());
  EXPECT_TRUE(r.ok());
  r.connect(TexturedView(24, 16), TexturedView(24, 16, 1.0, {0.9, 1.0, 1.1}),
            Solid(24, 16, kUntouched));
  r.setParam(stereo::kLocalMatchMode, stereo::kLocalLessDetailed);
  r.host.refuseAllocationsAfter(n);
  Outcome o{r.render(), r.messages(), r.instance->output()};
  EXPECT_EQ(r.host.liveImages(), 0);
  return o;
}

TEST(StereoRender, FailuresOfTheLocalStage) {
  // Memory running out before the local stage leaves the output as it was; from the local
  // stage's first allocation on, the match has already coloured it red.
  int64_t all = 0;
  {
    StereoRender r(HostProfile::Unknown(), kGeneral, MemorySuiteBundle());
    ASSERT_TRUE(r.ok());
    r.connect(TexturedView(24, 16), TexturedView(24, 16, 1.0, {0.9, 1.0, 1.1}));
    r.setParam(stereo::kLocalMatchMode, stereo::kLocalLessDetailed);
    const int64_t before = r.host.memory().allocations;
    ASSERT_EQ(r.render(), kOfxStatOK);
    all = r.host.memory().allocations - before;
  }
  int64_t low = 0, high = all; // untouched at low, not at high
  ASSERT_TRUE(AllOf(*RenderRefusingAfter(low).output, kUntouched));
  while (high - low > 1) {
    const int64_t middle = (low + high) / 2;
    (AllOf(*RenderRefusingAfter(middle).output, kUntouched) ? low : high) = middle;
  }
  const std::vector<std::string> outOfMemory = {kMatch + "Out of memory.",
                                                kMatch + "Out of memory."};
  const Outcome before = RenderRefusingAfter(low);
  EXPECT_EQ(before.status, kOfxStatErrMemory);
  EXPECT_EQ(before.messages, outOfMemory);
  const Outcome inside = RenderRefusingAfter(high);
  EXPECT_EQ(inside.status, kOfxStatErrMemory);
  EXPECT_EQ(inside.messages, outOfMemory);
  EXPECT_TRUE(AllOf(*inside.output, kRed));

  // An abort in the local stage: orange over the match's red.
  StereoRender r;
  ASSERT_TRUE(r.ok());
  r.connect(TexturedView(24, 16), TexturedView(24, 16, 1.0), Solid(24, 16, kUntouched));
  r.setParam(stereo::kLocalMatchMode, stereo::kLocalLessDetailed);
  r.host.setAbort(true);
  EXPECT_EQ(r.render(), kOfxStatOK);
  EXPECT_TRUE(r.messages().empty());
  EXPECT_TRUE(AllOf(r.output(), kOrange));
}

// ---- vantrel-render ---------------------------------------------------------------------------

TEST(StereoRenderTool, MatchesAStereoPairFromFiles) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("vantrel-stereo-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       std::to_string(reinterpret_cast<uintptr_t>(&dir) & 0xffffff));
  std::filesystem::create_directories(dir);
  auto target = TexturedView(64, 48);
  auto matchTo = TexturedView(64, 48, 3.0, {0.9, 1.0, 1.1});
  std::string error;
  ASSERT_TRUE(vantrel_render::WriteImageFile((dir / "left.png").string(), *target, 8, &error))
      << error;
  ASSERT_TRUE(vantrel_render::WriteImageFile((dir / "right.png").string(), *matchTo, 8, &error))
      << error;
  const std::string command = std::string("\"") + VANTREL_RENDER_TOOL + "\" \"" +
                              VANTREL_STEREO_BUNDLE + "\" --context General --clip Target=\"" +
                              (dir / "left.png").string() + "\" --clip MatchTo=\"" +
                              (dir / "right.png").string() +
                              "\" --param localMatchMode=2 --param globalMode=None -o \"" +
                              (dir / "matched.png").string() + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << out;
  auto matched = vantrel_render::ReadImageFile((dir / "matched.png").string(), &error);
  ASSERT_NE(matched, nullptr) << error;
  // The same render in this process.
  StereoRender r;
  ASSERT_TRUE(r.ok());
  r.connect(vantrel_render::ReadImageFile((dir / "left.png").string(), &error),
            vantrel_render::ReadImageFile((dir / "right.png").string(), &error));
  r.setParam(stereo::kLocalMatchMode, stereo::kLocalLessDetailed);
  r.setParam(stereo::kGlobalMode, stereo::kGlobalNone);
  ASSERT_EQ(r.render(), kOfxStatOK);
  EXPECT_EQ(Pixels(*matched), Pixels(r.output()));
  EXPECT_NE(Pixels(*matched), Pixels(*target));
  std::filesystem::remove_all(dir);
}

} // namespace render_match_tests
