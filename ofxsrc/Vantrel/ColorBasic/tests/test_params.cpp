// The parameters VantrelColorBasic defines on each host and the page it lays them out on.
//
// The definitions are pinned by a readable fixture (fixtures/parameters.txt): one section per
// host, one line per parameter in definition order with its type, parent, labels, hint,
// options or range, default and flags, then the page order. Run with VANTREL_UPDATE_FIXTURES=1
// to rewrite it after a deliberate change, and read the difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colorbasic_support.h"
#include "testsupport/text.h"

namespace {

using namespace colorbasic_test;

TEST(ColorBasicParams, DefinitionsPerHostMatchTheFixture) {
  using vtest::DumpCase;
  const std::vector<DumpCase> shipped = {
      {"unknown host", HostProfile::Unknown(), kGeneral},
      // Nuke starts in Delinearize.
      {"nuke", HostProfile::Nuke(), kGeneral},
      {"baselight", HostProfile::Baselight(), kGeneral},
      // Toxik's slider of the reference frame spans its whole range.
      {"toxik", Toxik(), kGeneral},
      {"no push buttons", NoPushButtons(), kGeneral},
      {"background host", vtest::Background(), kGeneral},
      {"catalyst edit", HostProfile::CatalystEdit(), kFilter},
      {"resolve fusion page", HostProfile::Resolve(standin::ResolvePage::kFusion), kGeneral},
      // Resolve's Edit page: no parameters, but the page still lists the nine children.
      {"resolve edit page", HostProfile::Resolve(standin::ResolvePage::kEdit), kFilter},
      {"fusion", HostProfile::Fusion(), kGeneral},
  };
  const std::vector<DumpCase> everyHost = {
      {"vegas", HostProfile::Vegas(), kGeneral},
  };
  vtest::ExpectMatchesFixture(
      vtest::DescribeParamsPerHost(BundlePath(Build::kShipped), shipped) +
          vtest::DescribeParamsPerHost(BundlePath(Build::kEveryHost), everyHost),
      vtest::Joined({VANTREL_COLORBASIC_FIXTURES, "/parameters.txt"}));
}

TEST(ColorBasicParams, PageLayouts) {
  struct Case {
    const char* label;
    HostProfile profile;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {"10x2",
       vtest::Grid(10, 2, 3),
       {"VantrelColorBasic Main: transferMethod colorSpace gammaSpace matchMode referenceFrame "
        "storeAnalysis storedAnalysis applyAmount limitChange"}},
      // Four rows, one column: a page takes two columns, then the next page opens.
      {"4x1",
       vtest::Grid(4, 1, 3),
       {"VantrelColorBasic Main: transferMethod colorSpace gammaSpace matchMode | referenceFrame "
        "storeAnalysis storedAnalysis applyAmount",
        "VantrelColorBasic Main 2: limitChange"}},
      // Toxik: eight rows whatever it reports.
      {"toxik",
       Toxik(),
       {"VantrelColorBasic Main: transferMethod colorSpace gammaSpace matchMode referenceFrame "
        "storeAnalysis storedAnalysis applyAmount | limitChange"}},
      // Assimilator: one column, no breaks.
      {"assimilator",
       [] {
         HostProfile p = Assimilator();
         p.pageRows = 4;
         p.pageColumns = 1;
         return p;
       }(),
       {"VantrelColorBasic Main: transferMethod colorSpace gammaSpace matchMode referenceFrame "
        "storeAnalysis storedAnalysis applyAmount limitChange"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, Build::kShipped, kGeneral, false);
    ASSERT_EQ(e.contextStatus, kOfxStatOK);
    EXPECT_EQ(vtest::Pages(*e.plugin, kGeneral), c.pages);
  }
}

TEST(ColorBasicParams, AFailedFirstPageFailsTheDescriptionWithAMessage) {
  // A host reporting a page limit below 0 can make no page at all.
  Effect e(vtest::Grid(10, 2, -1), Build::kShipped, kGeneral, false);
  EXPECT_EQ(e.contextStatus, kOfxStatFailed);
  const auto messages = e.host.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "VantrelColorBasicPlugin::setParameterPageLayout(): Failed creating "
                              "new param page layout.");
  EXPECT_EQ(messages[0].type, kOfxMessageError);
  EXPECT_EQ(messages[0].suiteVersion, 2);
}

} // namespace
