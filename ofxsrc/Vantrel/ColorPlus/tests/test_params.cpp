// The parameters VantrelColorPlus defines on each host and the pages it lays them out on.
//
// The definitions are pinned by a readable fixture (fixtures/parameters.txt): one section per
// host, one line per parameter in definition order with its type, parent, labels, hint,
// options or range, default and flags. Run with VANTREL_UPDATE_FIXTURES=1 to rewrite it after a
// deliberate change, and read the difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colorplus_support.h"
#include "testsupport/text.h"

namespace {

using namespace colorplus_test;

TEST(ColorPlusParams, DefinitionsPerHostMatchTheFixture) {
  const std::string text = vtest::DescribeParamsPerHost(
      VANTREL_COLORPLUS_BUNDLE,
      {
          {"nuke", HostProfile::Nuke(), kGeneral},
          {"resolve color page", HostProfile::Resolve(), kGeneral},
          {"resolve edit page", HostProfile::Resolve(standin::ResolvePage::kEdit), kFilter},
          {"fusion", HostProfile::Fusion(), kGeneral},
          {"natron", HostProfile::Natron(), kGeneral},
          {"baselight", HostProfile::Baselight(), kGeneral},
          {"catalyst edit", HostProfile::CatalystEdit(), kFilter},
          {"toxik", Toxik(), kGeneral},
          {"assimilator", Assimilator(), kGeneral},
          {"unknown host", HostProfile::Unknown(), kGeneral},
          {"background host", Background(), kGeneral},
      });
  vtest::ExpectMatchesFixture(text, vtest::Joined({VANTREL_COLORPLUS_FIXTURES, "/parameters.txt"}));
}

std::vector<std::string> PageChildren(Effect& e) { return vtest::Pages(*e.plugin, kGeneral); }

TEST(ColorPlusParams, PageLayouts) {
  struct Case {
    const char* label;
    HostProfile profile;
    std::vector<std::string> pages;
  };
  HostProfile noChoiceAnimation = Grid10x2();
  noChoiceAnimation.supportsChoiceAnimation = 0;
  const Case cases[] = {
      // Ten rows, two columns: column 0 takes "display" to "srcInvertMask"; "srcRadius" starts
      // column 1 and the 21st parameter column 2; the second page opens when column 2 is full.
      {"10x2",
       Grid10x2(),
       {"VantrelColorPlus Main: display transferMethod gammaSpace matchMode "
        "matchModeNoKeyframeOption referenceKeyframe addKeyframe applyMasking srcShape "
        "srcInvertMask | srcRadius srcCenterX srcCenterY srcTopLeft srcTopRight srcBottomRight "
        "srcBottomLeft srcResetPos srcMatteChannel imageOrigin | refShape refInvertMask "
        "refRadius refCenterX refCenterY refTopLeft refTopRight refBottomRight refBottomLeft "
        "refResetPos",
        "VantrelColorPlus Main 2: refMatteChannel filter ignoreDarkest ignoreLightest "
        "applyAmount shadowsLift highlightsGain blendSourceLuminance blendSourceHue "
        "blendSourceSaturation | displayOverlays sourceOverlayColor referenceOverlayColor"}},
      // Without choice animation the selectors follow their choices.
      {"10x2 without choice animation",
       noChoiceAnimation,
       {"VantrelColorPlus Main: display transferMethod transferMethodSelector gammaSpace "
        "matchMode matchModeSelector referenceKeyframe addKeyframe applyMasking srcShape | "
        "srcShapeSelector srcInvertMask srcRadius srcCenterX srcCenterY srcTopLeft srcTopRight "
        "srcBottomRight srcBottomLeft srcResetPos | srcMatteChannel imageOrigin refShape "
        "refShapeSelector refInvertMask refRadius refCenterX refCenterY refTopLeft refTopRight",
        "VantrelColorPlus Main 2: refBottomRight refBottomLeft refResetPos refMatteChannel "
        "filter ignoreDarkest ignoreLightest applyAmount shadowsLift highlightsGain | "
        "blendSourceLuminance blendSourceHue blendSourceSaturation displayOverlays "
        "sourceOverlayColor referenceOverlayColor"}},
      // Toxik: eight rows whatever it reports, a corner takes two; no origin choice there.
      {"toxik",
       Toxik(),
       {"VantrelColorPlus Main: display transferMethod gammaSpace matchMode "
        "matchModeNoKeyframeOption referenceKeyframe addKeyframe applyMasking | srcShape "
        "srcInvertMask srcRadius srcCenterX srcCenterY srcTopLeft | srcTopRight srcBottomRight "
        "srcBottomLeft srcResetPos srcMatteChannel",
        "VantrelColorPlus Main 2: refShape refInvertMask refRadius refCenterX refCenterY "
        "refTopLeft | refTopRight refBottomRight refBottomLeft refResetPos refMatteChannel | "
        "filter ignoreDarkest ignoreLightest applyAmount shadowsLift highlightsGain "
        "blendSourceLuminance blendSourceHue",
        "VantrelColorPlus Main 3: blendSourceSaturation displayOverlays sourceOverlayColor "
        "referenceOverlayColor"}},
      // Assimilator: one page, one column, in list order.
      {"assimilator",
       Assimilator(),
       {"VantrelColorPlus Main: display transferMethod gammaSpace matchMode "
        "matchModeNoKeyframeOption referenceKeyframe addKeyframe applyMasking srcShape "
        "srcInvertMask srcRadius srcCenterX srcCenterY srcTopLeft srcTopRight srcBottomRight "
        "srcBottomLeft srcResetPos srcMatteChannel refShape refInvertMask refRadius refCenterX "
        "refCenterY refTopLeft refTopRight refBottomRight refBottomLeft refResetPos "
        "refMatteChannel filter ignoreDarkest ignoreLightest applyAmount shadowsLift "
        "highlightsGain blendSourceLuminance blendSourceHue blendSourceSaturation "
        "displayOverlays sourceOverlayColor referenceOverlayColor"}},
  };
  for (const Case& c : cases) {
    Effect e(c.profile, kGeneral, false);
    ASSERT_EQ(e.contextStatus, kOfxStatOK) << c.label;
    EXPECT_EQ(PageChildren(e), c.pages) << c.label;
  }
}

TEST(ColorPlusParams, FirstPageRefusedFailsTheDescribe) {
  // A host whose page count leaves no room for a page: the first page is refused.
  HostProfile p = Grid10x2();
  p.maxPages = -1;
  Effect refused(p, kGeneral, false);
  EXPECT_EQ(refused.contextStatus, kOfxStatFailed);
  EXPECT_TRUE(PageChildren(refused).empty());
  const auto messages = refused.host.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.back().text, "VantrelColorPlusPlugin::setParameterPageLayout(): Failed "
                                  "creating new param page layout.");
}

TEST(ColorPlusParams, HostWithoutPagesGetsNoLayoutAndNoFailure) {
  HostProfile p = Grid10x2();
  p.maxPages = 0;
  Effect none(p, kGeneral, false);
  EXPECT_EQ(none.contextStatus, kOfxStatOK);
  EXPECT_TRUE(PageChildren(none).empty());
  EXPECT_TRUE(none.host.messages().empty());
}

} // namespace
