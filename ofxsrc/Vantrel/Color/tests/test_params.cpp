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
#include "ofxsrc/Vantrel/Common/tests/support/param_dump.h"

namespace {

using namespace color_test;

// A host with pages of rows x columns that animates choices, has no groups and whose image
// origin the effect does not know.
HostProfile Grid(int rows, int columns, int pages, int choiceAnimation = 1) {
  HostProfile p = HostProfile::Named("org.example.GridHost");
  p.pageRows = rows;
  p.pageColumns = columns;
  p.maxPages = pages;
  p.supportsChoiceAnimation = choiceAnimation;
  return p;
}

TEST(ColorParams, DefinitionsPerHostMatchTheFixture) {
  struct Case {
    const char* label;
    HostProfile profile;
    Build build;
    const char* context;
  };
  const Build shipped = Build::kShipped;
  const Build every = Build::kEveryHost;
  const Case cases[] = {
      {"vegas", Vegas(), shipped, kGeneral},
      {"vegas filter", Vegas(), shipped, kFilter},
      {"vegas 11, no push buttons", Vegas({11, 0}), shipped, kGeneral},
      {"movie studio", MovieStudio(), shipped, kGeneral},
      {"background vegas", Background(Vegas()), shipped, kGeneral},
      // Fusion describes no context; described in one all the same, it shows its variant.
      {"fusion", HostProfile::Fusion(), shipped, kGeneral},
      {"nuke", HostProfile::Nuke(), every, kGeneral},
      {"natron", HostProfile::Natron(), every, kGeneral},
      {"baselight", HostProfile::Baselight(), every, kGeneral},
      {"catalyst edit", HostProfile::CatalystEdit(), every, kFilter},
      {"toxik", Toxik(), every, kGeneral},
      {"assimilator", Assimilator(), every, kGeneral},
      {"unknown host", HostProfile::Unknown(), every, kGeneral},
      {"background host", Background(), every, kGeneral},
  };
  std::string text;
  for (const Case& c : cases) {
    Effect e(c.profile, c.build, c.context, false);
    ASSERT_EQ(e.contextStatus, kOfxStatOK) << c.label;
    text += std::string("== ") + c.label + " (" + c.profile.name + ", " + c.context + ")\n";
    text += effect_test::DescribeParams(*e.plugin, c.context);
  }
  effect_test::ExpectMatchesFixture(text, std::string(VANTREL_COLOR_FIXTURES) + "/parameters.txt");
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
    EXPECT_EQ(effect_test::PageChildren(*e.plugin, kGeneral), c.pages);
  }
}

TEST(ColorParams, OverflowPagesAreNumberedInOneSequence) {
  // Three rows and one column: each page holds two columns of three.
  Effect e(Grid(3, 1, 8), Build::kEveryHost, kGeneral, false);
  ASSERT_EQ(e.contextStatus, kOfxStatOK);
  const std::vector<std::string> pages = effect_test::PageChildren(*e.plugin, kGeneral);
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
