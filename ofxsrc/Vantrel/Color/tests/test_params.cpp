// The parameters VantrelColor defines on each host and the pages it lays them out on.
//
// The definitions are pinned by a readable fixture (fixtures/parameters.txt): one section per
// host, one line per parameter in definition order with its type, parent, labels, hint,
// options or range, default and flags, then the page order. Run with VANTREL_UPDATE_FIXTURES=1
// to rewrite it after a deliberate change, and read the difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "color_support.h"
#include "testsupport/text.h"

namespace {

using namespace color_test;

TEST(ColorParams, DefinitionsPerHostMatchTheFixture) {
  using vtest::DumpCase;
  const std::vector<DumpCase> shipped = {
      {"vegas", Vegas(), kGeneral},
      {"vegas filter", Vegas(), kFilter},
      {"vegas 11, no push buttons", Vegas({11, 0}), kGeneral},
      {"movie studio", MovieStudio(), kGeneral},
      {"background vegas", Background(Vegas()), kGeneral},
      // Fusion describes no context; described in one all the same, it shows its variant.
      {"fusion", HostProfile::Fusion(), kGeneral},
  };
  const std::vector<DumpCase> everyHost = {
      {"nuke", HostProfile::Nuke(), kGeneral},
      {"natron", HostProfile::Natron(), kGeneral},
      {"baselight", HostProfile::Baselight(), kGeneral},
      {"catalyst edit", HostProfile::CatalystEdit(), kFilter},
      {"toxik", Toxik(), kGeneral},
      {"assimilator", Assimilator(), kGeneral},
      {"unknown host", HostProfile::Unknown(), kGeneral},
      {"background host", Background(), kGeneral},
  };
  vtest::ExpectMatchesFixture(
      vtest::DescribeParamsPerHost(BundlePath(Build::kShipped), shipped) +
          vtest::DescribeParamsPerHost(BundlePath(Build::kEveryHost), everyHost),
      vtest::Joined({VANTREL_COLOR_FIXTURES, "/parameters.txt"}));
}

TEST(ColorParams, PageLayouts) {
  struct Case {
    const char* label;
    HostProfile profile;
    Build build;
    std::vector<std::string> pages;
  };
  const std::string windowPage =
      "windowMatch | drawOverlay | targetTopLeft targetBottomRight sourceBottomLeft "
      "sourceTopRight invertWindows";
  const Case cases[] = {
      // Enough rows, two columns: the main controls, then the origin with the analysis and
      // adjustments; the window page, numbered after the main page, in three columns.
      {"10x2",
       Grid(10, 2, 3),
       Build::kEveryHost,
       {"VantrelColor Main: transferMethod colorSpace frameToMatch setStillTime still1Time "
        "still2Time still3Time still4Time | imageOrigin storeAnalysis storedAnalysis "
        "preAdjustmentMode adjustmentAmount blendWithOriginal limitAmount",
        "Window Match 2: " + windowPage}},
      {"10x2 without choice animation",
       Grid(10, 2, 3, 0),
       Build::kEveryHost,
       {"VantrelColor Main: transferMethod colorSpace frameToMatch frameToMatchSelector "
        "setStillTime still1Time still2Time still3Time still4Time | imageOrigin storeAnalysis "
        "storedAnalysis preAdjustmentMode adjustmentAmount blendWithOriginal limitAmount",
        "Window Match 2: " + windowPage}},
      // Toxik: eight rows whatever it reports and two for each corner; the window page
      // overflows onto a page named after the main page.
      {"toxik",
       Toxik(),
       Build::kEveryHost,
       {"VantrelColor Main: transferMethod colorSpace frameToMatch setStillTime still1Time "
        "still2Time still3Time still4Time | storeAnalysis storedAnalysis preAdjustmentMode "
        "adjustmentAmount blendWithOriginal limitAmount",
        "Window Match 2: windowMatch | drawOverlay | targetTopLeft targetBottomRight "
        "sourceBottomLeft sourceTopRight",
        "VantrelColor Main 3: invertWindows"}},
      // Assimilator: one column per page, no breaks.
      {"assimilator",
       Assimilator(),
       Build::kEveryHost,
       {"VantrelColor Main: transferMethod colorSpace frameToMatch setStillTime still1Time "
        "still2Time still3Time still4Time storeAnalysis storedAnalysis preAdjustmentMode "
        "adjustmentAmount blendWithOriginal limitAmount",
        "Window Match 2: windowMatch drawOverlay targetTopLeft targetBottomRight "
        "sourceBottomLeft sourceTopRight invertWindows"}},
      // A host of one page keeps the window controls on it.
      {"vegas",
       Vegas(),
       Build::kShipped,
       {"VantrelColor Main: transferMethod colorSpace frameToMatch setStillTime still1Time "
        "still2Time still3Time still4Time | storeAnalysis storedAnalysis preAdjustmentMode "
        "adjustmentAmount blendWithOriginal limitAmount windowMatch drawOverlay targetTopLeft "
        "targetBottomRight sourceBottomLeft sourceTopRight invertWindows"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, c.build, kGeneral, false);
    ASSERT_EQ(e.contextStatus, kOfxStatOK);
    EXPECT_EQ(vtest::Pages(*e.plugin, kGeneral), c.pages);
  }
}

TEST(ColorParams, OverflowPagesAreNumberedInOneSequence) {
  // Three rows and one column: each page holds two columns of three.
  Effect e(Grid(3, 1, 8), Build::kEveryHost, kGeneral, false);
  ASSERT_EQ(e.contextStatus, kOfxStatOK);
  const std::vector<std::string> pages = vtest::Pages(*e.plugin, kGeneral);
  std::vector<std::string> names;
  for (const std::string& p : pages) names.push_back(p.substr(0, p.find(':')));
  EXPECT_EQ(names, (std::vector<std::string>{"VantrelColor Main", "VantrelColor Main 2",
                                             "VantrelColor Main 3", "Window Match 4",
                                             "VantrelColor Main 5"}));
  EXPECT_EQ(e.plugin->contextDescriptor(kGeneral)->params().properties().strings(
                kOfxPluginPropParamPageOrder),
            names);
}

} // namespace
