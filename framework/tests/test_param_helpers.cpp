#include <gtest/gtest.h>

#include <string>

#include "framework/HostContext.h"
#include "framework/QVOfxHelper.h"
#include "host/ImageEffect.h"
#include "host/StandInHost.h"

namespace {

using standin::Host;
using standin::HostProfile;
using standin::ImageEffect;
using standin::Param;

// A host, its acquired context, the helper and an effect descriptor to define on.
struct Describing {
  Host host;
  HostContext context;
  qvofx::QVOfxHelper helper{&context};
  ImageEffect effect{&host, false};
  explicit Describing(HostProfile profile) : host(std::move(profile)) {
    EXPECT_EQ(context.acquireSuites(host.ofxHost()), kOfxStatOK);
  }
  OfxParamSetHandle params() { return effect.params().handle(); }
  Param* param(const char* name) { return effect.params().find(name); }
};

TEST(ParamHelpers, BooleanBecomesAStillIntegerWhereBooleansCannotAnimate) {
  struct Case {
    HostProfile profile;
    bool animates;
    const char* type;
  };
  const Case cases[] = {
      {HostProfile::Named("Nucoda"), true, kOfxParamTypeInteger},
      {HostProfile::Named("NucodaFilmMaster"), true, kOfxParamTypeInteger},
      {HostProfile::Named("Nucoda"), false, kOfxParamTypeBoolean},
      {HostProfile::Unknown(), true, kOfxParamTypeBoolean},
  };
  for (const Case& c : cases) {
    Describing d(c.profile);
    ASSERT_EQ(d.helper.defineBooleanParam(d.params(), "invert", "", "Invert", "Inv", "invertIt",
                                          "Inverts", true, false, true, c.animates),
              kOfxStatOK);
    Param* p = d.param("invert");
    ASSERT_NE(p, nullptr);
    const standin::PropertySet& props = p->properties();
    EXPECT_STREQ(p->type().name, c.type) << c.profile.name;
    EXPECT_EQ(props.intValue(kOfxParamPropDefault), 1);
    EXPECT_EQ(props.stringValue(kOfxParamPropScriptName), "invertIt");
    EXPECT_EQ(props.stringValue(kOfxParamPropHint), "Inverts");
    EXPECT_EQ(props.intValue(kOfxParamPropEnabled), 1);
    EXPECT_EQ(props.intValue(kOfxParamPropSecret), 0);
    if (std::string(c.type) == kOfxParamTypeInteger) {
      EXPECT_EQ(props.intValue(kOfxParamPropAnimates), 0);
      EXPECT_EQ(props.intValue(kOfxParamPropMin), 0);
      EXPECT_EQ(props.intValue(kOfxParamPropMax), 1);
      EXPECT_EQ(props.intValue(kOfxParamPropDisplayMin), 0);
      EXPECT_EQ(props.intValue(kOfxParamPropDisplayMax), 1);
    } else {
      EXPECT_EQ(props.intValue(kOfxParamPropAnimates), c.animates ? 1 : 0);
    }
  }
}

TEST(ParamHelpers, ChoiceOptions) {
  const std::string longText =
      "Red, Green, Blue, Cyan, Magenta, Yellow, Black, White, Grey, Orange, Purple, Brown";
  struct Case {
    HostProfile profile;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {HostProfile::Unknown(), {"Red, Green", "Blue", longText}},
      {HostProfile::Named("Assimilator"),
       {"Red Green", "Blue",
        std::string("Red Green Blue Cyan Magenta Yellow Black White Grey Orange Purp")}},
  };
  for (const Case& c : cases) {
    Describing d(c.profile);
    // Count 5, with the fourth option null: the list ends there.
    d.helper.defineChoiceParam(d.params(), "channel", "grp", "Channel", "Ch", "channel", "Which",
                               false, true, true, 5, 2, "Red, Green", "Blue", longText.c_str(),
                               static_cast<const char*>(nullptr), "Never");
    Param* p = d.param("channel");
    ASSERT_NE(p, nullptr);
    const standin::PropertySet& props = p->properties();
    EXPECT_EQ(props.strings(kOfxParamPropChoiceOption), c.expected) << c.profile.name;
    EXPECT_EQ(props.stringValue(kOfxParamPropParent), "grp");
    EXPECT_EQ(props.intValue(kOfxParamPropDefault), 2);
    EXPECT_EQ(props.intValue(kOfxParamPropEnabled), 0);
    EXPECT_EQ(props.intValue(kOfxParamPropAnimates), 1);
    EXPECT_EQ(props.intValue(kOfxParamPropSecret), 1);
  }
  // The list form stops at count.
  Describing d(HostProfile::Unknown());
  const char* options[] = {"A", "B", "C"};
  d.helper.defineChoiceParamList(d.params(), "pick", nullptr, "Pick", nullptr, "pick", nullptr,
                                 true, false, false, 2, 0, options);
  EXPECT_EQ(d.param("pick")->properties().strings(kOfxParamPropChoiceOption),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(d.param("pick")->properties().stringValue(kOfxParamPropParent), "");
}

TEST(ParamHelpers, IntegerRangesOnlyWhenAsked) {
  Describing d(HostProfile::Unknown());
  d.helper.defineIntegerParam(d.params(), "a", "", "A", "A", "a", "", true, true, false, -5, 5,
                              true, -10, false, 99, 3);
  const standin::PropertySet& props = d.param("a")->properties();
  EXPECT_EQ(props.intValue(kOfxParamPropDisplayMin), -5);
  EXPECT_EQ(props.intValue(kOfxParamPropDisplayMax), 5);
  EXPECT_EQ(props.intValue(kOfxParamPropMin), -10);
  EXPECT_EQ(props.intValue(kOfxParamPropMax), 2147483647); // left at the host's default
  EXPECT_EQ(props.intValue(kOfxParamPropDefault), 3);
}

TEST(ParamHelpers, LabelsPerHost) {
  struct Case {
    HostProfile profile;
    int kind;
    const char* label;
    const char* shortLabel;
  };
  using namespace qvofx;
  const Case cases[] = {
      {HostProfile::Unknown(), kParamKindDouble, "Long name", "Short"},
      {HostProfile::Resolve(), kParamKindChoice, "Short", "Short"},
      {HostProfile::Named("Nucoda"), kParamKindBoolean, "Short", "Short"},
      {HostProfile::Named("Mistika"), kParamKindInteger, "Short", "Short"},
      {HostProfile::Named("Autodesk Toxik"), kParamKindInteger, "Short", "Short"},
      {HostProfile::Named("Autodesk Toxik"), kParamKindDouble, "Short", "Short"},
      {HostProfile::Named("Autodesk Toxik"), kParamKindChoice, "Long name", "Short"},
      {HostProfile::Named("Autodesk Toxik"), kParamKindBoolean, "Long name", "Short"},
      {HostProfile::Natron(), kParamKindDouble, "Long name", "Long name"},
  };
  for (const Case& c : cases) {
    Describing d(c.profile);
    standin::PropertySet props("labels");
    for (const char* name : {kOfxPropLabel, kOfxPropLongLabel, kOfxPropShortLabel}) {
      props.declareString(name, {""});
    }
    d.helper.setParamLabels(props.handle(), "Long name", "Short", c.kind);
    EXPECT_EQ(props.stringValue(kOfxPropLabel), c.label) << c.profile.name << " " << c.kind;
    EXPECT_EQ(props.stringValue(kOfxPropLongLabel), "Long name");
    EXPECT_EQ(props.stringValue(kOfxPropShortLabel), c.shortLabel) << c.profile.name;
  }
}

TEST(ParamHelpers, PagesUpToTheHostLimit) {
  struct Case {
    HostProfile profile;
    std::vector<OfxStatus> statuses;
  };
  HostProfile two = HostProfile::Unknown();
  two.maxPages = 2;
  HostProfile none = HostProfile::Unknown();
  none.maxPages = 0;
  const Case cases[] = {
      {two, {kOfxStatOK, kOfxStatOK, kOfxStatErrUnknown}},
      {none, {kOfxStatErrUnknown}},
      {HostProfile::Fusion(), {kOfxStatErrUnknown}}, // Fusion reports 5 pages but lays out none
  };
  for (const Case& c : cases) {
    Describing d(c.profile);
    int child = 7, column = 3, row = 4, pages = 0, number = 0;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      OfxPropertySetHandle page = nullptr;
      const OfxStatus status = d.helper.createParamPage(d.params(), &page, "Main", &child,
                                                        &column, &row, &pages, &number);
      EXPECT_EQ(status, c.statuses[i]) << c.profile.name << " call " << i;
      if (status == kOfxStatOK) {
        EXPECT_NE(page, nullptr);
        EXPECT_EQ(child + column + row, 0);
        child = column = row = 5;
      }
    }
  }
  Describing d(two);
  int child = 0, column = 0, row = 0, pages = 0, number = 0;
  OfxPropertySetHandle page = nullptr;
  d.helper.createParamPage(d.params(), &page, "Main", &child, &column, &row, &pages, &number);
  d.helper.createParamPage(d.params(), &page, "Main", &child, &column, &row, &pages, &number);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(number, 2);
  ASSERT_NE(d.param("Main"), nullptr);
  ASSERT_NE(d.param("Main 2"), nullptr);
  EXPECT_STREQ(d.param("Main 2")->type().name, kOfxParamTypePage);
  // Page numbers past two digits still fit the name.
  pages = 0;
  number = 150;
  d.helper.createParamPage(d.params(), &page, "Extra", &child, &column, &row, &pages, &number);
  EXPECT_NE(d.param("Extra 151"), nullptr);
}

TEST(ParamHelpers, VersionProperties) {
  struct Case {
    int version;
    std::map<std::string, OfxStatus> refused;
    OfxStatus status;
    const char* label;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {20100, {}, kOfxStatOK, "2.1", {2, 1, 0}},
      {20105, {}, kOfxStatOK, "2.1.5", {2, 1, 5}},
      {30000, {}, kOfxStatOK, "3.0", {3, 0, 0}},
      // A host that does not know the version numbers ends quietly; other refusals fail. A
      // refused write leaves the host's default.
      {20100, {{kOfxPropVersion, kOfxStatErrUnknown}}, kOfxStatOK, "2.1", {0}},
      {20100, {{kOfxPropVersion, kOfxStatErrValue}}, kOfxStatFailed, "2.1", {0}},
      {20100, {{kOfxPropVersionLabel, kOfxStatErrUnknown}}, kOfxStatFailed, "", {0}},
  };
  for (const Case& c : cases) {
    Describing d(HostProfile::Unknown());
    for (const auto& [name, status] : c.refused) d.effect.properties().refuseWrites(name, status);
    EXPECT_EQ(d.helper.setVersionProperties(d.effect.handle(), c.version), c.status) << c.version;
    EXPECT_EQ(d.effect.properties().stringValue(kOfxPropVersionLabel), c.label);
    EXPECT_EQ(d.effect.properties().ints(kOfxPropVersion), c.numbers);
  }
  Describing d(HostProfile::Unknown());
  EXPECT_EQ(d.helper.setVersionProperties(nullptr, 20100), kOfxStatFailed);
}

TEST(ParamHelpers, FindAndHideParametersOfAnInstance) {
  Describing d(HostProfile::Unknown());
  d.helper.defineIntegerParam(d.params(), "steps", "", "Steps", "Steps", "steps", "", true, true,
                              false, 0, 9, false, 0, false, 0, 1);
  ImageEffect instance(&d.host, true);
  instance.copyDescriptor(d.effect);
  OfxParamHandle h = d.helper.getParamHandle(instance.handle(), "steps");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h, instance.params().find("steps")->handle());
  EXPECT_EQ(d.helper.getParamHandle(instance.handle(), "missing"), nullptr);
  EXPECT_EQ(d.helper.getParamHandle(nullptr, "steps"), nullptr);
  EXPECT_EQ(d.helper.setParamSecret(instance.handle(), "steps", true), kOfxStatOK);
  EXPECT_EQ(instance.params().find("steps")->properties().intValue(kOfxParamPropSecret), 1);
  EXPECT_EQ(d.helper.setParamSecret(instance.handle(), "missing", true), kOfxStatOK);
}

} // namespace
