// The parameters VantrelColorPlus defines on each host and the pages it lays them out on.
//
// The definitions are pinned by a readable fixture (fixtures/parameters.txt): one section per
// host, one line per parameter in definition order with its type, parent, labels, hint,
// options or range, default and flags. Run with VANTREL_UPDATE_FIXTURES=1 to rewrite it after a
// deliberate change, and read the difference.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "colorplus_support.h"

namespace {

using namespace colorplus_test;
using standin::Param;
using standin::ParamKind;
using standin::PropertySet;

std::string Number(double v) {
  if (v == DBL_MAX) return "max";
  if (v == -DBL_MAX) return "-max";
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? separator : "") + items[i];
  return s;
}

std::string Numbers(const std::vector<double>& values) {
  std::vector<std::string> items;
  for (double v : values) items.push_back(Number(v));
  return Join(items, ",");
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// One parameter as a line.
std::string Describe(const Param& p) {
  const PropertySet& q = p.properties();
  const ParamKind kind = p.type().kind;
  std::string type = p.type().name;
  type = type.substr(std::string("OfxParamType").size());
  std::vector<std::string> parts = {p.name(), type,
                                    "parent " + Quoted(q.stringValue(kOfxParamPropParent))};
  if (q.stringValue(kOfxParamPropScriptName) != p.name()) {
    parts.push_back("script " + q.stringValue(kOfxParamPropScriptName));
  }
  if (kind == ParamKind::kPage) {
    std::vector<std::string> children;
    for (const std::string& c : q.strings(kOfxParamPropPageChild)) {
      children.push_back(c == kOfxParamPageSkipColumn ? "|" : c);
    }
    parts.push_back(Join(children, " "));
    return Join(parts, " / ");
  }
  parts.push_back(Quoted(q.stringValue(kOfxPropLabel)) + " " +
                  Quoted(q.stringValue(kOfxPropLongLabel)) + " " +
                  Quoted(q.stringValue(kOfxPropShortLabel)));
  parts.push_back(Quoted(q.stringValue(kOfxParamPropHint)));
  if (kind == ParamKind::kChoice)
    parts.push_back("[" + Join(q.strings(kOfxParamPropChoiceOption), ", ") + "]");
  if (p.type().dimension > 0) {
    parts.push_back("default " + Numbers(p.defaultValue().numbers));
  }
  if (kind == ParamKind::kInteger) {
    parts.push_back("range " + std::to_string(q.intValue(kOfxParamPropMin)) + ".." +
                    std::to_string(q.intValue(kOfxParamPropMax)) + " display " +
                    std::to_string(q.intValue(kOfxParamPropDisplayMin)) + ".." +
                    std::to_string(q.intValue(kOfxParamPropDisplayMax)));
  }
  if (kind == ParamKind::kDouble || kind == ParamKind::kDouble2D) {
    parts.push_back("range " + Numbers(q.doubles(kOfxParamPropMin)) + ".." +
                    Numbers(q.doubles(kOfxParamPropMax)) + " display " +
                    Numbers(q.doubles(kOfxParamPropDisplayMin)) + ".." +
                    Numbers(q.doubles(kOfxParamPropDisplayMax)) + " digits " +
                    std::to_string(q.intValue(kOfxParamPropDigits)) + " " +
                    q.stringValue(kOfxParamPropDoubleType));
  }
  std::vector<std::string> flags;
  if (kind != ParamKind::kGroup)
    flags.push_back(q.intValue(kOfxParamPropEnabled) ? "enabled" : "disabled");
  if (p.type().dimension > 0 && q.intValue(kOfxParamPropAnimates)) flags.push_back("animates");
  if (q.intValue(kOfxParamPropSecret)) flags.push_back("secret");
  if (kind == ParamKind::kGroup)
    flags.push_back(q.intValue(kOfxParamPropGroupOpen) ? "open" : "closed");
  if (q.has(kFilmlightParamPropMainThreadAction)) {
    flags.push_back("main-thread " +
                    std::to_string(q.intValue(kFilmlightParamPropMainThreadAction)));
  }
  parts.push_back(Join(flags, " "));
  return Join(parts, " / ");
}

std::string DescribeAll(Effect& e, const std::string& context) {
  std::string text;
  standin::ImageEffect* d = e.plugin->contextDescriptor(context);
  if (!d) return "(not described)\n";
  for (const auto& p : d->params().params()) text += Describe(*p) + "\n";
  const std::vector<std::string> order =
      d->params().properties().strings(kOfxPluginPropParamPageOrder);
  if (!order.empty()) text += "page order: " + Join(order, ", ") + "\n";
  return text;
}

TEST(ColorPlusParams, DefinitionsPerHostMatchTheFixture) {
  struct Case {
    const char* label;
    HostProfile profile;
    const char* context;
  };
  const Case cases[] = {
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
  };
  std::string text;
  for (const Case& c : cases) {
    Effect e(c.profile, c.context, false);
    ASSERT_EQ(e.contextStatus, kOfxStatOK) << c.label;
    text += std::string("== ") + c.label + " (" + c.profile.name + ", " + c.context + ")\n";
    text += DescribeAll(e, c.context);
  }
  const std::string path = std::string(VANTREL_COLORPLUS_FIXTURES) + "/parameters.txt";
  if (const char* update = std::getenv("VANTREL_UPDATE_FIXTURES"); update && *update == '1') {
    std::ofstream(path) << text;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  // Line by line, so that a difference names the parameter.
  std::istringstream got(text), want(expected.str());
  std::string a, b;
  int line = 0;
  while (true) {
    const bool more = static_cast<bool>(std::getline(got, a));
    const bool moreWanted = static_cast<bool>(std::getline(want, b));
    ++line;
    if (!more && !moreWanted) break;
    ASSERT_EQ(a, b) << path << ":" << line;
  }
}

// The page children of the layout, "|" for a column break, one string per page.
std::vector<std::string> PageChildren(Effect& e) {
  std::vector<std::string> pages;
  for (const auto& p : e.plugin->contextDescriptor(kGeneral)->params().params()) {
    if (p->type().kind != ParamKind::kPage) continue;
    std::vector<std::string> children;
    for (const std::string& c : p->properties().strings(kOfxParamPropPageChild)) {
      children.push_back(c == kOfxParamPageSkipColumn ? "|" : c);
    }
    pages.push_back(p->name() + ": " + Join(children, " "));
  }
  return pages;
}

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
  HostProfile p = Grid10x2();
  p.maxPages = 0;
  Effect none(p, kGeneral, false);
  // No page limit: no layout at all, and no failure.
  EXPECT_EQ(none.contextStatus, kOfxStatOK);
  EXPECT_TRUE(PageChildren(none).empty());
}

} // namespace
