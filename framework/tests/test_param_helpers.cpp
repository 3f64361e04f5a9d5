#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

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
  // The order of these members matters: they are constructed from top to bottom, and effect is
  // handed the address of host, so host has to come first. The helper takes the address of
  // context, so both stay at fixed places within this object for as long as the helper is in use.
  Host host;
  HostContext context;
  qvofx::QVOfxHelper helper{&context};
  ImageEffect effect{&host, false};
  explicit Describing(HostProfile profile) : host(std::move(profile)) {
    // The suites are acquired in the constructor body, after the helper has been built, so the
    // helper is given a context that is filled in later. EXPECT is used because the ASSERT macros
    // return from the function, which a constructor does not allow.
    EXPECT_EQ(context.acquireSuites(host.ofxHost()), kOfxStatOK);
  }
  OfxParamSetHandle params() { return effect.params().handle(); }
  // The pointer belongs to the effect's parameter set. Tests that look up a name which might be
  // absent check it against null before reading properties.
  Param* param(const char* name) { return effect.params().find(name); }
};

// The substitution needs both conditions: the host is one of the two Nucoda names and the caller
// asks for animation. Nucoda with animates false keeps a real boolean, and an unknown host keeps
// it even when animated.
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
    // A fresh host and effect for each case keeps the "invert" of one row from meeting that of the
    // next.
    Describing d(c.profile);
    // The trailing flags are enabled, secret, default value and animates, in that order. The
    // choice, integer and double helpers take animates before secret instead, so flags cannot be
    // copied from one call to another unchecked.
    ASSERT_EQ(d.helper.defineBooleanParam(d.params(), "invert", "", "Invert", "Inv", "invertIt",
                                          "Inverts", true, false, true, c.animates),
              kOfxStatOK);
    Param* p = d.param("invert");
    ASSERT_NE(p, nullptr);
    const standin::PropertySet& props = p->properties();
    EXPECT_STREQ(p->type().name, c.type) << c.profile.name;
    // The default reads as 1 through the integer property for both types, so this check and the
    // next four hold whichever type was chosen.
    EXPECT_EQ(props.intValue(kOfxParamPropDefault), 1);
    EXPECT_EQ(props.stringValue(kOfxParamPropScriptName), "invertIt");
    EXPECT_EQ(props.stringValue(kOfxParamPropHint), "Inverts");
    EXPECT_EQ(props.intValue(kOfxParamPropEnabled), 1);
    EXPECT_EQ(props.intValue(kOfxParamPropSecret), 0);
    // The comparison goes through std::string because both sides are C strings, and comparing the
    // pointers would not compare the text.
    if (std::string(c.type) == kOfxParamTypeInteger) {
      // The integer replacement does not animate even though animation was asked for, and it is
      // held to 0..1 in both the hard and the display range, so it can still carry just the two
      // boolean values.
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
  // The text has 82 characters with its commas and 71 without, so it is long enough to show the
  // cut made for Assimilator. There the commas go first and the result is then cut to 63
  // characters, ending in "Purp"; cutting before removing them would leave a shorter string.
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
    // Index 2 is the long option, the last one kept before the null, so the default still points
    // at an existing entry.
    EXPECT_EQ(props.intValue(kOfxParamPropDefault), 2);
    EXPECT_EQ(props.intValue(kOfxParamPropEnabled), 0);
    EXPECT_EQ(props.intValue(kOfxParamPropAnimates), 1);
    EXPECT_EQ(props.intValue(kOfxParamPropSecret), 1);
  }
  // The list form stops at count.
  Describing d(HostProfile::Unknown());
  const char* options[] = {"A", "B", "C"};
  // Three options are supplied with a count of 2, so "C" has to be left out. Parent, short label
  // and hint are null here, and the null parent reads back as an empty string.
  d.helper.defineChoiceParamList(d.params(), "pick", nullptr, "Pick", nullptr, "pick", nullptr,
                                 true, false, false, 2, 0, options);
  EXPECT_EQ(d.param("pick")->properties().strings(kOfxParamPropChoiceOption),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(d.param("pick")->properties().stringValue(kOfxParamPropParent), "");
}

TEST(ParamHelpers, IntegerRangesOnlyWhenAsked) {
  Describing d(HostProfile::Unknown());
  // The display range -5..5 is passed plainly, while each hard limit is preceded by a flag. The
  // minimum is flagged true with -10; the maximum is flagged false, so the 99 behind it has to be
  // ignored. The last argument, 3, is the default.
  d.helper.defineIntegerParam(d.params(), "a", "", "A", "A", "a", "", true, true, false, -5, 5,
                              true, -10, false, 99, 3);
  const standin::PropertySet& props = d.param("a")->properties();
  EXPECT_EQ(props.intValue(kOfxParamPropDisplayMin), -5);
  EXPECT_EQ(props.intValue(kOfxParamPropDisplayMax), 5);
  EXPECT_EQ(props.intValue(kOfxParamPropMin), -10);
  EXPECT_EQ(props.intValue(kOfxParamPropMax), 2147483647); // left at the host's default
  EXPECT_EQ(props.intValue(kOfxParamPropDefault), 3);
}

// Checks which text lands in each of the three label properties. Some hosts get the short text as
// their main label, and for Toxik that depends on the kind of parameter.
TEST(ParamHelpers, LabelsPerHost) {
  struct Case {
    HostProfile profile;
    int kind;
    const char* label;
    const char* shortLabel;
  };
  using namespace qvofx;
  // Toxik gets the short label for integers and doubles but keeps the long one for choices and
  // booleans, hence its four rows. Natron goes the other way: its short label is replaced by the
  // long text.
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
    // The labels are written to a bare property set instead of a parameter's, since setParamLabels
    // needs just a handle and the kind. The three names are declared beforehand so that there is a
    // property for each write to land in.
    standin::PropertySet props("labels");
    for (const char* name : {kOfxPropLabel, kOfxPropLongLabel, kOfxPropShortLabel}) {
      props.declareString(name, {""});
    }
    d.helper.setParamLabels(props.handle(), "Long name", "Short", c.kind);
    EXPECT_EQ(props.stringValue(kOfxPropLabel), c.label) << c.profile.name << " " << c.kind;
    // The long label property gets the long text on every host in the table, so it has no column
    // of its own.
    EXPECT_EQ(props.stringValue(kOfxPropLongLabel), "Long name");
    EXPECT_EQ(props.stringValue(kOfxPropShortLabel), c.shortLabel) << c.profile.name;
  }
}

// Covers the status of each page request against the host's page limit, the reset of the caller's
// position counters, and the naming of further pages.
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
    // Child, column and row start at nonzero values so that a reset to zero shows. Pages and
    // number start at zero and are carried from call to call, because the helper counts in them
    // how far the caller has got.
    int child = 7, column = 3, row = 4, pages = 0, number = 0;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      OfxPropertySetHandle page = nullptr;
      const OfxStatus status = d.helper.createParamPage(d.params(), &page, "Main", &child, &column,
                                                        &row, &pages, &number);
      EXPECT_EQ(status, c.statuses[i]) << c.profile.name << " call " << i;
      if (status == kOfxStatOK) {
        EXPECT_NE(page, nullptr);
        EXPECT_EQ(child + column + row, 0);
        // The counters are dirtied again after a success, so the next successful call has to clear
        // them itself.
        child = column = row = 5;
      }
    }
  }
  Describing d(two);
  int child = 0, column = 0, row = 0, pages = 0, number = 0;
  OfxPropertySetHandle page = nullptr;
  // With number at 0 the first call uses the bare name "Main"; the second appends its number and
  // makes "Main 2". Both counters then stand at 2.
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

// The version is one integer with two decimal digits each for the second and third parts: 20105
// splits into 2, 1 and 5. The label drops a third part of zero, so 20100 reads "2.1", but the
// numbers still list it as 0.
TEST(ParamHelpers, VersionProperties) {
  struct Case {
    int version;
    std::map<std::string, OfxStatus> refused;
    OfxStatus status;
    const char* label;
    std::vector<int> numbers;
  };
  // The last rows also fix the order of the writes. When the numbers are refused the label is
  // already "2.1"; when the label is refused the numbers stay at the host's single 0, so the label
  // goes first and its failure ends the call.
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
    // The refusals have to be in place before the helper runs, since they act on writes made after
    // this point.
    for (const auto& [name, status] : c.refused) d.effect.properties().refuseWrites(name, status);
    EXPECT_EQ(d.helper.setVersionProperties(d.effect.handle(), c.version), c.status) << c.version;
    EXPECT_EQ(d.effect.properties().stringValue(kOfxPropVersionLabel), c.label);
    EXPECT_EQ(d.effect.properties().ints(kOfxPropVersion), c.numbers);
  }
  Describing d(HostProfile::Unknown());
  EXPECT_EQ(d.helper.setVersionProperties(nullptr, 20100), kOfxStatFailed);
}

// Works on an instance instead of a descriptor: the parameter is defined on the descriptor, copied
// over, and then found and hidden through the instance's handle.
TEST(ParamHelpers, FindAndHideParametersOfAnInstance) {
  Describing d(HostProfile::Unknown());
  d.helper.defineIntegerParam(d.params(), "steps", "", "Steps", "Steps", "steps", "", true, true,
                              false, 0, 9, false, 0, false, 0, 1);
  ImageEffect instance(&d.host, true);
  // The copy has to follow the definition, or the instance would have no "steps" to find.
  instance.copyDescriptor(d.effect);
  OfxParamHandle h = d.helper.getParamHandle(instance.handle(), "steps");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h, instance.params().find("steps")->handle());
  EXPECT_EQ(d.helper.getParamHandle(instance.handle(), "missing"), nullptr);
  EXPECT_EQ(d.helper.getParamHandle(nullptr, "steps"), nullptr);
  EXPECT_EQ(d.helper.setParamSecret(instance.handle(), "steps", true), kOfxStatOK);
  EXPECT_EQ(instance.params().find("steps")->properties().intValue(kOfxParamPropSecret), 1);
  // Hiding a parameter that does not exist still answers OK, unlike the handle lookup above, which
  // reports the absence as null. Callers can therefore hide optional parameters without checking
  // for them first, but cannot learn from the status whether one was there.
  EXPECT_EQ(d.helper.setParamSecret(instance.handle(), "missing", true), kOfxStatOK);
}

// The call is the same for every row apart from the limit flags: display range -1..1, hard limits
// 0 and 2, three digits, default 0.5. With the flags off, the 0 and 2 are still passed but must
// have no effect.
TEST(ParamHelpers, DoubleLimitsAndDisplayRangePerHost) {
  struct Case {
    HostProfile profile;
    bool hasLimits;
    double displayMin, displayMax, minimum, maximum;
  };
  // Nuke keeps the display range apart from the hard one. Toxik with limits shows 0..2 in place of
  // -1..1, and without them the whole double range, while Assimilator without limits still shows
  // -1..1.
  const Case cases[] = {
      {HostProfile::Nuke(), true, -1, 1, 0, 2},
      // Toxik shows the hard range, and the widest one where a limit is missing.
      {HostProfile::Named("Autodesk Toxik"), true, 0, 2, 0, 2},
      {HostProfile::Named("Autodesk Toxik"), false, -DBL_MAX, DBL_MAX, -DBL_MAX, DBL_MAX},
      {HostProfile::Named("Assimilator"), false, -1, 1, -DBL_MAX, DBL_MAX},
  };
  for (const Case& c : cases) {
    Describing d(c.profile);
    d.helper.defineDoubleParam(d.params(), "gain", "grp", "Gain", "G", "gain", "Gain hint", false,
                               false, true, kOfxParamDoubleTypePlain, -1, 1, 3, c.hasLimits, 0,
                               c.hasLimits, 2, 0.5);
    const standin::PropertySet& props = d.param("gain")->properties();
    EXPECT_EQ(props.doubleValue(kOfxParamPropDisplayMin), c.displayMin) << c.profile.name;
    EXPECT_EQ(props.doubleValue(kOfxParamPropDisplayMax), c.displayMax) << c.profile.name;
    EXPECT_EQ(props.doubleValue(kOfxParamPropMin), c.minimum) << c.profile.name;
    EXPECT_EQ(props.doubleValue(kOfxParamPropMax), c.maximum) << c.profile.name;
    EXPECT_EQ(props.doubleValue(kOfxParamPropDefault), 0.5);
    EXPECT_EQ(props.intValue(kOfxParamPropDigits), 3);
    EXPECT_EQ(props.stringValue(kOfxParamPropParent), "grp");
    EXPECT_EQ(props.intValue(kOfxParamPropEnabled), 0);
    EXPECT_EQ(props.intValue(kOfxParamPropAnimates), 0);
    EXPECT_EQ(props.intValue(kOfxParamPropSecret), 1);
  }
}

// Covers the kinds that carry no numeric range or more than one value. Baselight is run beside an
// unknown host because its push buttons get an extra property.
TEST(ParamHelpers, GroupButtonColourAndPairDefinitions) {
  for (const HostProfile& profile : {HostProfile::Unknown(), HostProfile::Baselight()}) {
    Describing d(profile);
    const bool baselight = profile.name == "Baselight";
    // The two flags are open and secret: the group starts closed and hidden.
    d.helper.defineGroupParam(d.params(), "box", "", "Box Controls", "Box", "box", "A box", false,
                              true);
    d.helper.definePushButtonParam(d.params(), "go", "box", "Go Now", "Go", "go", "Goes", false,
                                   false);
    d.helper.defineRGBParam(d.params(), "tint", "box", "Tint", "T", "tint", "", true, false, false,
                            1.0, 0.5, 0.25);
    // A pair is passed as an array of two, and the flags before lo and hi apply to both components
    // at once.
    const double lo[2] = {0, -1}, hi[2] = {1, 2}, def[2] = {0.25, 0.75};
    d.helper.defineDouble2DParam(d.params(), "corner", "box", "Corner", "C", "corner", "", true,
                                 true, false, kOfxParamDoubleTypePlain, 3, true, lo, true, hi, def);
    const standin::PropertySet& group = d.param("box")->properties();
    // Groups keep their labels whatever the host's habit.
    EXPECT_EQ(group.stringValue(kOfxPropLabel), "Box Controls");
    EXPECT_EQ(group.stringValue(kOfxPropShortLabel), "Box");
    EXPECT_EQ(group.intValue(kOfxParamPropGroupOpen), 0);
    EXPECT_EQ(group.intValue(kOfxParamPropSecret), 1);
    const standin::PropertySet& button = d.param("go")->properties();
    EXPECT_STREQ(d.param("go")->type().name, kOfxParamTypePushButton);
    EXPECT_EQ(button.intValue(kOfxParamPropEnabled), 0);
    // The property has to be absent on other hosts, not merely zero, so its presence is checked
    // before its value is read.
    EXPECT_EQ(button.has(kFilmlightParamPropMainThreadAction), baselight) << profile.name;
    if (baselight) {
      EXPECT_EQ(button.intValue(kFilmlightParamPropMainThreadAction), 1);
    }
    EXPECT_EQ(d.param("tint")->properties().doubles(kOfxParamPropDefault),
              (std::vector<double>{1.0, 0.5, 0.25}));
    EXPECT_EQ(d.param("tint")->properties().intValue(kOfxParamPropAnimates), 0);
    const standin::PropertySet& corner = d.param("corner")->properties();
    EXPECT_EQ(corner.doubles(kOfxParamPropMin), (std::vector<double>{0, -1}));
    EXPECT_EQ(corner.doubles(kOfxParamPropMax), (std::vector<double>{1, 2}));
    EXPECT_EQ(corner.doubles(kOfxParamPropDefault), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(corner.intValue(kOfxParamPropDigits), 3);
  }
}

// A named-field definition sets exactly what the positional helper sets.
TEST(ParamHelpers, NamedFieldsPassThroughToThePositionalHelpers) {
  // Toxik and Nucoda are included because they change display ranges, labels or the type of
  // booleans, so the two forms also have to agree where a host is treated specially.
  for (const HostProfile& profile : {HostProfile::Unknown(), HostProfile::Named("Autodesk Toxik"),
                                     HostProfile::Named("Nucoda")}) {
    // Each form defines on its own host and effect, so the same parameter names can be used on
    // both sides and the results compared pair by pair.
    Describing named(profile);
    Describing positional(profile);
    OfxParamSetHandle n = named.params();
    OfxParamSetHandle p = positional.params();
    const qvofx::QVOfxHelper& a = named.helper;
    const qvofx::QVOfxHelper& b = positional.helper;
    // No script name is given, so the parameter's own name "mode" is expected in its place. The
    // option count of 2 in the positional call comes from the length of the options list.
    a.define(n, qvofx::ChoiceParamDef{.name = "mode",
                                      .parent = "g",
                                      .label = "Mode",
                                      .shortLabel = "M",
                                      .hint = "h",
                                      .options = {"One", "Two"},
                                      .defaultIndex = 1,
                                      .animates = false,
                                      .secret = true});
    b.defineChoiceParam(p, "mode", "g", "Mode", "M", "mode", "h", true, false, true, 2, 1, "One",
                        "Two");
    // Fields left out correspond to an empty parent and hint, a null short label, secret false and
    // animates true in the positional call.
    a.define(n, qvofx::BooleanParamDef{
                    .name = "on", .label = "On", .defaultValue = true, .enabled = false});
    b.defineBooleanParam(p, "on", "", "On", nullptr, "on", "", false, false, true, true);
    // A hard minimum of 1 without a display minimum makes the display range start at 1 as well. No
    // maximum is given, so its flag is false, while the display maximum of 8 stands by itself.
    a.define(n, qvofx::IntegerParamDef{.name = "count",
                                       .label = "Count",
                                       .defaultValue = 4,
                                       .min = 1,
                                       .displayMax = 8,
                                       .scriptName = "countScript"});
    b.defineIntegerParam(p, "count", "", "Count", nullptr, "countScript", "", true, true, false, 1,
                         8, true, 1, false, 0, 4);
    // Without display fields the display range follows the hard limits, here 0 to 2.
    a.define(n, qvofx::DoubleParamDef{.name = "gain",
                                      .label = "Gain",
                                      .defaultValue = 0.5,
                                      .min = 0.0,
                                      .max = 2.0,
                                      .digits = 3});
    b.defineDoubleParam(p, "gain", "", "Gain", nullptr, "gain", "", true, true, false,
                        kOfxParamDoubleTypePlain, 0.0, 2.0, 3, true, 0.0, true, 2.0, 0.5);
    // With neither limits nor display fields the display range is the full double range, both
    // limit flags are false, and digits and default fall back to 2 and 0.
    a.define(n, qvofx::DoubleParamDef{.name = "free", .label = "Free"});
    b.defineDoubleParam(p, "free", "", "Free", nullptr, "free", "", true, true, false,
                        kOfxParamDoubleTypePlain, -DBL_MAX, DBL_MAX, 2, false, 0.0, false, 0.0,
                        0.0);
    // An absent pair of minimums becomes a false flag with a null array, so the positional helper
    // has to cope with null when the flag is off.
    a.define(n, qvofx::Double2DParamDef{.name = "at",
                                        .label = "At",
                                        .defaultValue = {1, 2},
                                        .max = qvofx::Double2{5, 6},
                                        .digits = 0});
    const double at[2] = {1, 2}, atMax[2] = {5, 6};
    b.defineDouble2DParam(p, "at", "", "At", nullptr, "at", "", true, true, false,
                          kOfxParamDoubleTypePlain, 0, false, nullptr, true, atMax, at);
    a.define(n, qvofx::RGBParamDef{.name = "tint", .label = "Tint", .defaultValue = {1, 0, 1}});
    b.defineRGBParam(p, "tint", "", "Tint", nullptr, "tint", "", true, true, false, 1, 0, 1);
    // The group is defined after "mode", which already named it as parent, so a parent does not
    // have to exist when its child is defined.
    a.define(n, qvofx::GroupParamDef{.name = "g", .label = "G", .open = true});
    b.defineGroupParam(p, "g", "", "G", nullptr, "g", "", true, false);
    a.define(n, qvofx::PushButtonParamDef{.name = "go", .label = "Go", .secret = true});
    b.definePushButtonParam(p, "go", "", "Go", nullptr, "go", "", true, true);

    const auto& left = named.effect.params().params();
    const auto& right = positional.effect.params().params();
    // Unequal sizes end the test here, because the loop below indexes both lists with the length
    // of the left one.
    ASSERT_EQ(left.size(), right.size()) << profile.name;
    for (size_t i = 0; i < left.size(); ++i) {
      SCOPED_TRACE(profile.name + " " + left[i]->name());
      EXPECT_EQ(left[i]->name(), right[i]->name());
      EXPECT_STREQ(left[i]->type().name, right[i]->type().name);
      const standin::PropertySet& l = left[i]->properties();
      const standin::PropertySet& r = right[i]->properties();
      // The sets of property names have to match first; otherwise the loop over the left names
      // could miss a property that exists only on the right.
      ASSERT_EQ(l.names(), r.names());
      // Each property is read as integers, doubles and strings in turn, so the comparison needs no
      // knowledge of which type a property has.
      for (const std::string& prop : l.names()) {
        EXPECT_EQ(l.ints(prop), r.ints(prop)) << prop;
        EXPECT_EQ(l.doubles(prop), r.doubles(prop)) << prop;
        EXPECT_EQ(l.strings(prop), r.strings(prop)) << prop;
      }
    }
  }
}

// On both hosts the call answers OK, so the status does not tell whether anything changed. On Nuke
// the property drops to 0; on the unknown host it keeps the 1 it was defined with.
TEST(ParamHelpers, EnablingOnlyWhereTheHostLetsEffectsEnable) {
  for (const HostProfile& profile : {HostProfile::Nuke(), HostProfile::Unknown()}) {
    Describing d(profile);
    d.helper.defineBooleanParam(d.params(), "flag", "", "Flag", "Flag", "flag", "", true, false,
                                false, true);
    ImageEffect instance(&d.host, true);
    instance.copyDescriptor(d.effect);
    EXPECT_EQ(d.helper.setParamEnabled(instance.handle(), "flag", false), kOfxStatOK);
    EXPECT_EQ(d.helper.setParamEnabled(instance.handle(), "missing", false), kOfxStatOK);
    EXPECT_EQ(instance.params().find("flag")->properties().intValue(kOfxParamPropEnabled),
              profile.name == "uk.co.thefoundry.nuke" ? 0 : 1)
        << profile.name;
  }
}

// The children of every page of a layout, "|" standing for a column break.
std::vector<std::pair<std::string, std::string>> Pages(Describing& d) {
  std::vector<std::pair<std::string, std::string>> pages;
  for (const auto& p : d.effect.params().params()) {
    if (p->type().kind != standin::ParamKind::kPage) continue;
    std::string children;
    for (const std::string& c : p->properties().strings(kOfxParamPropPageChild)) {
      children += (children.empty() ? "" : " ") + (c == kOfxParamPageSkipColumn ? "|" : c);
    }
    pages.emplace_back(p->name(), children);
  }
  return pages;
}

// Places n one-row parameters named 1..n, with forced breaks after the listed ones.
void PlaceNumbered(Describing& d, int n, std::vector<int> breaksAfter = {},
                   const char* type = kOfxParamTypeDouble) {
  // The layout object carries the position from call to call, so one object has to serve the whole
  // run.
  qvofx::QVOfxPageLayout layout;
  // A failed ASSERT returns from this function alone; the calling test goes on and then compares
  // whatever pages were made.
  ASSERT_EQ(d.helper.startParamPage(d.params(), layout, "P"), kOfxStatOK);
  for (int i = 1; i <= n; ++i) {
    d.helper.addParamToPage(d.params(), layout, "P", std::to_string(i).c_str(), type);
    for (int b : breaksAfter) {
      // The break comes after the parameter was placed, so a break listed after 6 first affects
      // parameter 7.
      if (b == i) d.helper.nextPageColumn(d.params(), layout, "P");
    }
  }
}

// Each row gives a host's grid, a number of parameters and the page text expected from it. With 4
// rows and a column count of 1, a page holds two columns or 8 parameters, so the 9th opens "P 2".
TEST(PageLayout, ColumnsThenPagesByThePlacementRule) {
  // Builds a profile with a given name and page grid, so a row can pair a host's name with a grid
  // of its own and show whether the reported numbers are followed.
  auto grid = [](const char* name, int rows, int columns, int pages) {
    HostProfile p = HostProfile::Named(name);
    p.pageRows = rows;
    p.pageColumns = columns;
    p.maxPages = pages;
    return p;
  };
  using Layout = std::vector<std::pair<std::string, std::string>>;
  // The type decides how many rows a parameter takes: on Toxik five 2-D parameters at two rows
  // each fill the 8 rows with four and send the fifth to the next column.
  struct Case {
    HostProfile profile;
    int count;
    std::vector<int> breaks;
    const char* type;
    Layout expected;
  };
  // clang-format off
  const Case cases[] = {
      // A page takes the column count plus one columns: the 11th and 21st parameters open
      // columns 1 and 2; the 31st opens the second page.
      {grid("org.example.Grid", 10, 2, 3), 32, {}, kOfxParamTypeDouble,
       {{"P", "1 2 3 4 5 6 7 8 9 10 | 11 12 13 14 15 16 17 18 19 20 | 21 22 23 24 25 26 27 28 "
              "29 30"},
        {"P 2", "31 32"}}},
      {grid("org.example.Grid", 4, 1, 2), 9, {}, kOfxParamTypeDouble,
       {{"P", "1 2 3 4 | 5 6 7 8"}, {"P 2", "9"}}},
      // A forced break with the columns used up opens a page; a break with room skips a column.
      {grid("org.example.Grid", 4, 1, 2), 10, {6}, kOfxParamTypeDouble,
       {{"P", "1 2 3 4 | 5 6"}, {"P 2", "7 8 9 10"}}},
      {grid("org.example.Grid", 10, 2, 2), 4, {2}, kOfxParamTypeDouble, {{"P", "1 2 | 3 4"}}},
      // At the page limit the last page takes the rest.
      {grid("org.example.Grid", 2, 0, 1), 5, {}, kOfxParamTypeDouble, {{"P", "1 2 3 4 5"}}},
      // Toxik: 8 rows whatever it reports, 2-D parameters take two.
      {grid("Autodesk Toxik", 20, 2, 2), 5, {}, kOfxParamTypeDouble2D,
       {{"P", "1 2 3 4 | 5"}}},
      {grid("Autodesk Toxik", 20, 2, 2), 9, {}, kOfxParamTypeDouble, {{"P", "1 2 3 4 5 6 7 8 | 9"}}},
      // Assimilator: one column, no breaks, one page.
      {grid("Assimilator", 2, 1, 3), 7, {3}, kOfxParamTypeDouble, {{"P", "1 2 3 4 5 6 7"}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    Describing d(c.profile);
    PlaceNumbered(d, c.count, c.breaks, c.type);
    EXPECT_EQ(Pages(d), c.expected) << c.profile.name << " " << c.count;
    // The page order names the pages made, on the parameter set where hosts read it.
    std::vector<std::string> order;
    // The page names are taken from the expected layout, so the order list has to hold the same
    // pages in the order they were opened, including the single page of hosts with no second one.
    for (const auto& [name, children] : c.expected) order.push_back(name);
    EXPECT_EQ(d.effect.params().properties().strings(kOfxPluginPropParamPageOrder), order)
        << c.profile.name;
  }
}

} // namespace
