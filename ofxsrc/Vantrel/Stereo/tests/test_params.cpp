// The parameters VantrelStereo defines on each host and the page it lays them out on.
//
// The definitions are pinned by a readable fixture (fixtures/parameters.txt): one section per
// host, one line per parameter in definition order with its type, parent, labels, hint,
// options or range, default and flags, then the pages. Run with VANTREL_UPDATE_FIXTURES=1 to
// rewrite it after a deliberate change, and read the difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stereo_support.h"
#include "testsupport/text.h"

namespace {

using namespace stereo_test;
using Pages = std::vector<std::string>;

TEST(StereoParams, DefinitionsPerHostMatchTheFixture) {
  const std::string text = vtest::DescribeParamsPerHost(
      VANTREL_STEREO_BUNDLE,
      {
          {"nuke", HostProfile::Nuke(), kGeneral},
          {"resolve color page", HostProfile::Resolve(ResolvePage::kColor), kGeneral},
          {"resolve edit page", HostProfile::Resolve(ResolvePage::kEdit), kFilter},
          {"fusion", HostProfile::Fusion(), kGeneral},
          {"natron", HostProfile::Natron(), kGeneral},
          {"baselight", HostProfile::Baselight(), kGeneral},
          {"vegas", HostProfile::Vegas(), kGeneral},
          {"catalyst edit", HostProfile::CatalystEdit(), kFilter},
          {"toxik", Toxik(), kGeneral},
          {"assimilator", Assimilator(), kGeneral},
          {"unknown host", HostProfile::Unknown(), kGeneral},
          {"background host", Background(), kGeneral},
      });
  vtest::ExpectMatchesFixture(text, vtest::Joined({VANTREL_STEREO_FIXTURES, "/parameters.txt"}));
}

TEST(StereoParams, PageLayouts) {
  struct Case {
    const char* label;
    HostProfile profile;
    const char* context;
    Pages pages;
  };
  const char* kGlobalAndLocal = "displayMode globalMode localMatchMode localModeFunction "
                                "localBlockRadius mismatchThreshold";
  const char* kExclusion = "useExclusionMatte exclusionChannel reincludeThreshold "
                           "exclusionMatteMode";
  auto page = [](const char* name, std::vector<std::string> children) {
    return std::string(name) + ": " + vtest::Join(children, " ");
  };
  const Case cases[] = {
      // The local controls fill column 0; the exclusion controls start column 1.
      {"10x2",
       Grid(10, 2, 3),
       kGeneral,
       {page("VantrelStereo Main", {kGlobalAndLocal, "|", kExclusion})}},
      // Four rows in one column: the fifth parameter opens column 1 (a page takes the column
      // count plus one columns); the forced break finds the columns used up and opens page 2.
      {"4x1",
       Grid(4, 1, 3),
       kGeneral,
       {page("VantrelStereo Main", {"displayMode globalMode localMatchMode localModeFunction |",
                                    "localBlockRadius mismatchThreshold"}),
        page("VantrelStereo Main 2", {kExclusion})}},
      // At the page limit the last page takes the rest.
      {"4x1 one page",
       Grid(4, 1, 1),
       kGeneral,
       {page("VantrelStereo Main", {"displayMode globalMode localMatchMode localModeFunction |",
                                    "localBlockRadius mismatchThreshold", kExclusion})}},
      // Toxik: eight rows whatever it reports.
      {"toxik",
       Toxik(),
       kGeneral,
       {page("VantrelStereo Main", {kGlobalAndLocal, "|", kExclusion})}},
      {"assimilator",
       Assimilator(),
       kGeneral,
       {page("VantrelStereo Main", {kGlobalAndLocal, kExclusion})}},
      {"resolve color page",
       HostProfile::Resolve(ResolvePage::kColor),
       kGeneral,
       {page("VantrelStereo Main", {kGlobalAndLocal, "|", kExclusion})}},
      // Nothing to lay out where no parameter is defined, nor on hosts without pages.
      {"resolve edit page", HostProfile::Resolve(ResolvePage::kEdit), kFilter, {}},
      {"nuke", HostProfile::Nuke(), kGeneral, {}},
      {"fusion", HostProfile::Fusion(), kGeneral, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, c.context, false);
    ASSERT_EQ(e.contextStatus, kOfxStatOK);
    EXPECT_EQ(vtest::Pages(*e.plugin, c.context), c.pages);
    // The page order names every page made, on the parameter set where hosts read it.
    Pages order;
    for (const std::string& p : c.pages) order.push_back(p.substr(0, p.find(':')));
    EXPECT_EQ(e.plugin->contextDescriptor(c.context)->params().properties().strings(
                  kOfxPluginPropParamPageOrder),
              order);
  }
}

} // namespace
