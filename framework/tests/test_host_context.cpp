#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "framework/HostContext.h"
#include "framework/QVOfxHelper.h"
#include "host/ImageEffect.h"
#include "host/StandInHost.h"

namespace {

using standin::Host;
using standin::HostProfile;

// The host is declared before the context, so it is destroyed after it: the suite pointers and
// strings that the context took from the host stay valid for the context's whole life. The profile
// is moved in, so a test that still needs its fields reads them from its own copy.
struct Acquired {
  Host host;
  HostContext context;
  OfxStatus status;
  explicit Acquired(HostProfile profile) : host(std::move(profile)) {
    // The status is kept, not asserted, because the failure tests below expect some acquisitions
    // to be refused and then look at the context that is left.
    status = context.acquireSuites(host.ofxHost());
  }
};

// Asks every listed predicate about every host and compares the whole set of labels that answered
// true. A predicate that wrongly says yes fails the row just as one that wrongly says no. Some
// answers overlap by design: the Flame Assist identifier counts as both Flame and FlameAssist, and
// the Movie Studio one as both Vegas and MovieStudio.
TEST(HostContext, HostPredicatesByName) {
  using Test = bool (HostContext::*)() const;
  // Pointers to member functions let one loop call all the predicates. A predicate added here
  // takes part in every row below, so each expected set has to be checked again for the new label.
  const std::pair<const char*, Test> predicates[] = {
      {"Assimilator", &HostContext::isAssimilator},
      {"Baselight", &HostContext::isBaselight},
      {"Burn", &HostContext::isBurn},
      {"Resolve", &HostContext::isResolve},
      {"Flame", &HostContext::isFlame},
      {"FlameAssist", &HostContext::isFlameAssist},
      {"Flare", &HostContext::isFlare},
      {"Fusion", &HostContext::isFusion},
      {"HitFilm", &HostContext::isHitFilm},
      {"Nuke", &HostContext::isNuke},
      {"Vegas", &HostContext::isVegas},
      {"MovieStudio", &HostContext::isMovieStudio},
      {"VegasNotMovieStudio", &HostContext::isVegasNotMovieStudio},
      {"Toxik", &HostContext::isToxik},
      {"ChoiceAnimation", &HostContext::supportsChoiceAnimation},
      {"Enabling", &HostContext::supportsParamEnabling},
      {"Groups", &HostContext::supportsParamGroups},
      {"PushButtons", &HostContext::supportsPushButtons},
  };
  // The version matters as well as the name: the same Vegas identifier expects PushButtons at 12.0
  // but not at 11.9. Whether a longer name still matches differs by host too: nuke.Studio is Nuke,
  // while FusionStudio is not Fusion.
  struct Case {
    const char* name;
    std::vector<int> version;
    std::set<std::string> expected;
  };
  const std::set<std::string> allThree = {"Enabling", "Groups", "PushButtons"};
  // The set is taken by value, so the additions go into a copy and allThree stays the same for the
  // rows that follow.
  auto with = [](std::set<std::string> s, std::initializer_list<const char*> more) {
    for (const char* m : more) s.insert(m);
    return s;
  };
  // Every host here reports choice animation, so only the rules that override it show.
  const Case cases[] = {
      {"uk.co.thefoundry.nuke", {13, 0}, with(allThree, {"Nuke"})},
      {"uk.co.thefoundry.nuke.Studio", {13, 0}, with(allThree, {"Nuke"})},
      {"com.eyeonline.Fusion", {6, 4}, {"Fusion", "ChoiceAnimation", "Enabling", "PushButtons"}},
      {"com.blackmagicdesign.Fusion",
       {18, 0},
       {"Fusion", "ChoiceAnimation", "Enabling", "PushButtons"}},
      {"com.blackmagicdesign.FusionStudio", {18, 0}, {"ChoiceAnimation"}},
      {"com.FXHOME.HITFILM", {1, 0}, with(allThree, {"HitFilm", "ChoiceAnimation"})},
      {"com.FXHOME.HITFILMPRO", {1, 0}, with(allThree, {"HitFilm", "ChoiceAnimation"})},
      {"com.autodesk.flame", {1, 0}, with(allThree, {"Flame", "ChoiceAnimation"})},
      {"com.autodesk.flameassist",
       {1, 0},
       with(allThree, {"Flame", "FlameAssist", "ChoiceAnimation"})},
      {"com.autodesk.flare", {1, 0}, with(allThree, {"Flare", "ChoiceAnimation"})},
      {"com.autodesk.burn", {1, 0}, with(allThree, {"Burn", "ChoiceAnimation"})},
      {"DaVinciResolve", {18, 0}, with(allThree, {"Resolve", "ChoiceAnimation"})},
      {"DaVinciResolveLite", {18, 0}, with(allThree, {"Resolve", "ChoiceAnimation"})},
      {"com.sonycreativesoftware.vegas",
       {12, 0},
       with(allThree, {"Vegas", "VegasNotMovieStudio", "ChoiceAnimation"})},
      {"com.sonycreativesoftware.vegas",
       {11, 9},
       {"Vegas", "VegasNotMovieStudio", "ChoiceAnimation", "Enabling", "Groups"}},
      {"com.sonycreativesoftware.vegas.moviestudio.pe",
       {13, 0},
       with(allThree, {"Vegas", "MovieStudio", "ChoiceAnimation"})},
      {"com.sony.Catalyst.Edit", {2019, 0}, with(allThree, {"ChoiceAnimation"})},
      {"com.sony.Catalyst.EditPro", {2019, 0}, {"ChoiceAnimation"}},
      {"fr.inria.Natron", {2, 5}, with(allThree, {"ChoiceAnimation"})},
      {"com.silhouettefx.silhouette", {7, 0}, with(allThree, {"ChoiceAnimation"})},
      {"Baselight", {6, 0}, with(allThree, {"Baselight", "ChoiceAnimation"})},
      {"Assimilator", {9, 0}, {"Assimilator", "ChoiceAnimation", "Enabling", "Groups"}},
      {"Autodesk Toxik", {1, 0}, {"Toxik", "ChoiceAnimation", "PushButtons"}},
      {"Nucoda", {1, 0}, {}},
      {"Mistika", {1, 0}, {"ChoiceAnimation"}},
      {"org.example.UnknownHost", {1, 0}, {"ChoiceAnimation"}},
  };
  // The profile is built anew for each row and changed before Acquired reads it; a change to it
  // after the acquisition would not reach the context.
  for (const Case& c : cases) {
    HostProfile profile = HostProfile::Named(c.name, c.version);
    profile.supportsChoiceAnimation = 1;
    Acquired a(profile);
    // Stops at the first host that cannot be acquired. A context that was not described answers
    // false throughout, and the comparison below would then report a misleading list of missing
    // labels.
    ASSERT_EQ(a.status, kOfxStatOK) << c.name;
    std::set<std::string> got;
    for (const auto& [label, test] : predicates) {
      if ((a.context.*test)()) got.insert(label);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Before the host is described every test answers false.
  HostContext blank;
  for (const auto& [label, test] : predicates) EXPECT_FALSE((blank.*test)()) << label;
}

// The hosts the effects and the helper treat apart from the table above: each is asked through
// its own test, by the identifier's start (Catalyst Edit by the whole identifier), and Nuke also
// by its first 20 characters as the parallel-for compares them.
TEST(HostContext, FurtherHostPredicatesByName) {
  using Test = bool (HostContext::*)() const;
  // Nuke and NukeByPrefix are separate rules and the rows show where they part.
  // "uk.co.thefoundry.nuk" is exactly 20 characters, so it passes the prefix test without being
  // Nuke; "nukx" in that place shares those 20 and passes as well; "uk.co.thefoundry.nu" has 19
  // and fails both.
  const std::pair<const char*, Test> predicates[] = {
      {"CatalystEdit", &HostContext::isCatalystEdit}, {"Natron", &HostContext::isNatron},
      {"Silhouette", &HostContext::isSilhouette},     {"Nucoda", &HostContext::isNucoda},
      {"Mistika", &HostContext::isMistika},           {"Nuke", &HostContext::isNuke},
      {"NukeByPrefix", &HostContext::isNukeByPrefix},
  };
  const std::pair<const char*, std::set<std::string>> cases[] = {
      {"com.sony.Catalyst.Edit", {"CatalystEdit"}},
      {"com.sony.Catalyst.EditPro", {}},
      {"fr.inria.Natron", {"Natron"}},
      {"fr.inria.NatronRenderer", {"Natron"}},
      {"com.silhouettefx.silhouette", {"Silhouette"}},
      {"Nucoda", {"Nucoda"}},
      {"NucodaFilmMaster", {"Nucoda"}},
      {"Mistika", {"Mistika"}},
      {"uk.co.thefoundry.nuke", {"Nuke", "NukeByPrefix"}},
      {"uk.co.thefoundry.nuke.Studio", {"Nuke", "NukeByPrefix"}},
      {"uk.co.thefoundry.nuk", {"NukeByPrefix"}},
      {"uk.co.thefoundry.nukx", {"NukeByPrefix"}},
      {"uk.co.thefoundry.nu", {}},
      {"org.example.UnknownHost", {}},
  };
  for (const auto& [name, expected] : cases) {
    // No version is given, so these rows rest on the identifier alone.
    Acquired a(HostProfile::Named(name));
    ASSERT_EQ(a.status, kOfxStatOK) << name;
    std::set<std::string> got;
    for (const auto& [label, test] : predicates) {
      if ((a.context.*test)()) got.insert(label);
    }
    EXPECT_EQ(got, expected) << name;
  }
  HostContext blank;
  for (const auto& [label, test] : predicates) EXPECT_FALSE((blank.*test)()) << label;
  // Read before a host context exists (the memory handler's load).
  EXPECT_TRUE(NamesResolve("DaVinciResolveLite"));
  // The match is by the start of the identifier and needs the full "DaVinciResolve": a longer name
  // passes, a shorter one does not. A null name is a valid question with the answer false, since
  // this can be asked before any host has supplied one.
  EXPECT_FALSE(NamesResolve("DaVinci"));
  EXPECT_FALSE(NamesResolve(nullptr));
}

// Three kinds of rule meet here. Nuke and Nucoda answer false even when the host reports 1,
// Resolve and Baselight answer true even when it reports 0, and an unknown host is taken at its
// word. The -1 row guards against treating the reported number as a plain truth value, where -1
// would count as yes.
TEST(HostContext, ChoiceAnimationRules) {
  struct Case {
    HostProfile profile;
    int reported;
    bool expected;
  };
  const Case cases[] = {
      {HostProfile::Nuke(), 1, false},    {HostProfile::Named("Nucoda"), 1, false},
      {HostProfile::Resolve(), 0, true},  {HostProfile::Baselight(), 0, true},
      {HostProfile::Unknown(), 0, false}, {HostProfile::Unknown(), -1, false}, // not reported
      {HostProfile::Unknown(), 1, true},
  };
  for (const Case& c : cases) {
    HostProfile p = c.profile;
    p.supportsChoiceAnimation = c.reported;
    Acquired a(p);
    EXPECT_EQ(a.context.supportsChoiceAnimation(), c.expected) << p.name << " " << c.reported;
  }
}

// The interact and openGL columns say which optional suites the context should end up with. Vegas
// and Catalyst Edit have no interact suite here and are still acquired successfully;
// InteractSuiteExceptions covers that rule in detail.
TEST(HostContext, AcquireSuitesAgainstHostProfiles) {
  struct Case {
    HostProfile profile;
    const char* version;
    bool interact;
    bool openGL;
  };
  const Case cases[] = {
      {HostProfile::Nuke(), "14.0.5", true, false},
      {HostProfile::Resolve(standin::ResolvePage::kEdit), "18.6.4", true, true},
      {HostProfile::Vegas(), "19.0", false, false},
      {HostProfile::CatalystEdit(), "2018.0", false, false},
      {HostProfile::Fusion(), "18.6", true, false},
      {HostProfile::Natron(), "2.5.0", true, false},
      {HostProfile::Baselight(), "6.0", true, false},
      {HostProfile::Unknown(), "1.0", true, false},
  };
  for (const Case& c : cases) {
    Acquired a(c.profile);
    const HostContext& h = a.context;
    ASSERT_EQ(a.status, kOfxStatOK) << c.profile.name;
    EXPECT_EQ(h.described, 1);
    EXPECT_STREQ(h.hostName, c.profile.name.c_str());
    EXPECT_STREQ(h.hostLabel, c.profile.label.c_str());
    // The host reports its version as separate numbers and the context joins them with dots, so
    // 14, 0, 5 becomes "14.0.5".
    EXPECT_STREQ(h.hostVersion, c.version);
    EXPECT_EQ(h.interactSuite != nullptr, c.interact) << c.profile.name;
    EXPECT_EQ(h.openGLRenderSuite != nullptr, c.openGL) << c.profile.name;
    EXPECT_NE(h.messageSuiteV2, nullptr);
    EXPECT_EQ(h.maxPages, c.profile.maxPages);
    EXPECT_EQ(h.pageRows, c.profile.pageRows);
    EXPECT_EQ(h.pageColumns, c.profile.pageColumns);
    EXPECT_EQ(h.supportsOverlays, c.profile.supportsOverlays);
    // The process-wide facts follow the last acquisition; the name points at the host's own
    // string.
    EXPECT_EQ(gOfxHost, a.host.ofxHost());
    EXPECT_EQ(gOfxPropertySuite, h.propertySuite);
    EXPECT_EQ(gHostMultiThreadSuite, h.multiThreadSuite);
    EXPECT_STREQ(gHostInfo.hostIdentifier, c.profile.name.c_str());
    // Compares addresses, not text. Both strings read the same, but the process-wide record must
    // not share storage with the context, which is destroyed at the end of this loop pass.
    EXPECT_NE(gHostInfo.hostIdentifier, h.hostName);
    EXPECT_STREQ(gHostInfo.hostVersion, c.version);
    EXPECT_EQ(gHostInfo.maxPages, c.profile.maxPages);
  }
}

// The snapshot outlives the host it was read from: no parallel-for may read freed host strings.
TEST(HostContext, HostSnapshotOutlivesTheHost) {
  {
    // The inner block matters: the host and its context are destroyed at the closing brace, so the
    // checks after it can pass reliably only if the record holds its own copy of the text.
    Acquired a(HostProfile::Nuke());
    ASSERT_EQ(a.status, kOfxStatOK);
  }
  EXPECT_STREQ(gHostInfo.hostIdentifier, "uk.co.thefoundry.nuke");
  EXPECT_STREQ(gHostInfo.hostLabel, "Nuke");
  // Takes no context and still answers for the destroyed host, because it reads the process-wide
  // record.
  EXPECT_TRUE(HostIsNukeForThreads());
  // A name longer than the record's buffer is cut, never overrun.
  {
    // The name is 40 characters longer than the whole buffer. What must remain is one character
    // less than the buffer's length, since the last place is needed for the terminating zero that
    // strlen looks for.
    Acquired a(HostProfile::Named(std::string(kHostInfoTextLength + 40, 'x')));
    ASSERT_EQ(a.status, kOfxStatOK);
  }
  EXPECT_EQ(std::strlen(gHostInfo.hostIdentifier), size_t(kHostInfoTextLength - 1));
  EXPECT_FALSE(HostIsNukeForThreads());
  // The record is process-wide and no destructor in this test restores it, so the test writes both
  // text fields itself before it ends.
  SetHostInfoText(gHostInfo.hostIdentifier, nullptr);
  SetHostInfoText(gHostInfo.hostLabel, nullptr);
}

// Tells two failures apart: without a host there is nothing to ask and the answer is the general
// failure, while a host that lacks a required suite gets the status for a missing host feature.
TEST(HostContext, AcquireSuitesFailures) {
  {
    HostContext context;
    EXPECT_EQ(context.acquireSuites(nullptr), kOfxStatFailed);
  }
  // Each required suite missing in turn.
  for (int missing = 0; missing < 5; ++missing) {
    HostProfile p = HostProfile::Unknown();
    // The pointers refer to this pass's profile, so the array is rebuilt with it each time. Index
    // 0 turns off the image effect suite and index 4 the message suite; a suite added here also
    // needs the loop's bound of 5 raised.
    bool* flags[] = {&p.imageEffectSuite, &p.propertySuite, &p.parameterSuite, &p.multiThreadSuite,
                     &p.messageSuite};
    *flags[missing] = false;
    Acquired a(p);
    EXPECT_EQ(a.status, kOfxStatErrMissingHostFeature) << missing;
    // A failed acquisition must leave the context undescribed, which is the state in which the
    // host predicates answer false.
    EXPECT_EQ(a.context.described, 0);
    EXPECT_FALSE(a.context.isAssimilator());
  }
  // The message suite version 2 is optional.
  HostProfile noV2 = HostProfile::Unknown();
  // Without version 2 the acquisition still succeeds and leaves a null pointer, so code that wants
  // that suite has to test the pointer first.
  noV2.messageSuiteV2 = false;
  Acquired withoutV2(noV2);
  EXPECT_EQ(withoutV2.status, kOfxStatOK);
  EXPECT_EQ(withoutV2.context.messageSuiteV2, nullptr);
}

TEST(HostContext, InteractSuiteExceptions) {
  struct Case {
    const char* name;
    std::vector<int> version;
    bool offered;
    OfxStatus status;
    bool fetched;
  };
  const Case cases[] = {
      {"com.sony.Catalyst.Edit", {2018, 0}, false, kOfxStatOK, false},
      {"com.sony.Catalyst.Edit", {2017, 2}, true, kOfxStatOK, false},
      {"com.sony.Catalyst.Edit", {2018, 1}, true, kOfxStatOK, true},
      {"com.sony.Catalyst.Edit", {2018, 1}, false, kOfxStatErrMissingHostFeature, false},
      {"com.sonycreativesoftware.vegas", {19, 0}, true, kOfxStatOK, false},
      {"com.sonycreativesoftware.vegas.moviestudio.pe", {17, 0}, true, kOfxStatOK, false},
      {"org.example.UnknownHost", {1, 0}, false, kOfxStatErrMissingHostFeature, false},
  };
  for (const Case& c : cases) {
    HostProfile p = HostProfile::Named(c.name, c.version);
    p.interactSuite = c.offered;
    Acquired a(p);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.context.interactSuite != nullptr, c.fetched) << c.name;
    // A missing interact suite counts like any other required suite: the context is described only
    // when the whole acquisition succeeded.
    EXPECT_EQ(a.context.described, c.status == kOfxStatOK ? 1 : 0) << c.name;
  }
}

TEST(HostContext, VersionStrings) {
  HostProfile none = HostProfile::Unknown();
  // An empty version list stands for a host that reports none. Both the context and the record
  // then fall back to "1", and so does the API version below.
  none.version.clear();
  none.apiVersion.clear();
  Acquired a(none);
  EXPECT_STREQ(a.context.hostVersion, "1");
  EXPECT_STREQ(gHostInfo.hostVersion, "1");
  qvofx::QVOfxHelper helper(&a.context);
  char api[kHostVersionLength];
  EXPECT_EQ(getHostApiVersion(&helper, api), 0);
  EXPECT_STREQ(api, "1");

  // Eleven numbers are reported and ten are kept, so the string ends at 10 and the 11 is dropped
  // without an error.
  HostProfile many = HostProfile::Named("org.example.Many", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  many.apiVersion = {1, 4};
  Acquired b(many);
  EXPECT_STREQ(b.context.hostVersion, "1.2.3.4.5.6.7.8.9.10");
  qvofx::QVOfxHelper helperB(&b.context);
  // The buffer still holds "1" from the first host, so "1.4" shows that the call wrote the second
  // host's version into it.
  getHostApiVersion(&helperB, api);
  EXPECT_STREQ(api, "1.4");

  // The old Fusion identifier is compared as version 7.0; the snapshot keeps what it reported.
  Acquired c(HostProfile::Named("com.eyeonline.Fusion", {6, 4}));
  EXPECT_STREQ(c.context.hostVersion, "7.0");
  EXPECT_STREQ(gHostInfo.hostVersion, "6.4");
  EXPECT_TRUE(c.context.isFusion());
  // Read a second time after isFusion(), to show that asking the question does not change the
  // stored version.
  EXPECT_STREQ(c.context.hostVersion, "7.0");
}

// Both conditions must hold: the host is Resolve and the page property names the Fusion page.
// "FusionPage" passes as well as "Fusion", so the match is not on the whole word. Nuke fails even
// with the property set.
TEST(HostContext, ResolveFusionPage) {
  struct Case {
    HostProfile profile;
    const char* page; // null: the property is absent
    bool expected;
  };
  const Case cases[] = {
      {HostProfile::Resolve(), "Fusion", true}, {HostProfile::Resolve(), "FusionPage", true},
      {HostProfile::Resolve(), "Color", false}, {HostProfile::Resolve(), nullptr, false},
      {HostProfile::Nuke(), "Fusion", false},
  };
  for (const Case& c : cases) {
    Acquired a(c.profile);
    // The effect holds a pointer to the acquired host, so it is declared after it and destroyed
    // before it.
    standin::ImageEffect effect(&a.host, true);
    // For a null page the property is not declared at all, which tests an absent property, not an
    // empty one.
    if (c.page) effect.properties().declareString(kOfxImageEffectPropResolvePage, {c.page});
    EXPECT_EQ(a.context.isResolveFusionPage(effect.handle()), c.expected)
        << c.profile.name << " " << (c.page ? c.page : "(none)");
  }
}

// The columns are independent rules, not one classification. Silhouette has a known origin and yet
// counts as an unknown host; Flame is a known host with an unknown origin. Catalyst Edit drops
// overlays at version 17.0 although the host reports them, and has them at 2018.0.
TEST(HostContext, ColourEffectAnswersByHost) {
  struct Case {
    const char* name;
    std::vector<int> version;
    int origin;
    bool unknown;
    bool overlays; // with the host reporting overlay support
    double initialTime;
    int corner2DRows;
    bool syncLater;
  };
  const Case cases[] = {
      {"uk.co.thefoundry.nuke", {14, 0}, kOriginLowerLeft, false, true, 1.0, 1, true},
      {"Autodesk Toxik", {1, 0}, kOriginCentre, false, true, 1.0, 2, false},
      {"Assimilator", {9, 0}, kOriginLowerLeft, false, true, 0.0, 1, false},
      {"com.imageworks.katana", {4, 0}, kOriginLowerLeft, false, true, 0.0, 1, false},
      {"Baselight", {6, 0}, kOriginLowerLeft, false, true, 0.0, 1, true},
      {"fr.inria.Natron", {2, 5}, kOriginLowerLeft, false, true, 0.0, 1, true},
      {"com.silhouettefx.silhouette", {7, 0}, kOriginLowerLeft, true, true, 0.0, 1, false},
      {"com.sony.Catalyst.Edit", {2018, 0}, kOriginLowerLeft, false, true, 0.0, 1, false},
      {"com.sony.Catalyst.Edit", {17, 0}, kOriginLowerLeft, false, false, 0.0, 1, false},
      {"com.sony.Catalyst.EditPro", {2018, 0}, kOriginUnknown, true, true, 0.0, 1, false},
      {"com.sonycreativesoftware.vegas", {19, 0}, kOriginLowerLeft, false, true, 0.0, 1, true},
      {"com.autodesk.flame", {1, 0}, kOriginUnknown, false, true, 0.0, 1, false},
      {"com.autodesk.backgroundreactor", {1, 0}, kOriginUnknown, false, true, 0.0, 1, false},
      {"org.example.UnknownHost", {1, 0}, kOriginUnknown, true, true, 0.0, 1, false},
  };
  for (const Case& c : cases) {
    HostProfile p = HostProfile::Named(c.name, c.version);
    p.supportsOverlays = 1;
    Acquired a(p);
    const HostContext& h = a.context;
    EXPECT_EQ(h.imageOriginType(), c.origin) << c.name;
    EXPECT_EQ(h.isUnknownHost(), c.unknown) << c.name;
    EXPECT_EQ(h.overlaysSupported(), c.overlays) << c.name;
    EXPECT_EQ(h.initialParamTime(), c.initialTime) << c.name;
    // Only a two-dimensional double can take a second row, and in this table only Toxik gives it
    // one; the plain double on the next line stays at one row there too.
    EXPECT_EQ(h.paramDimensionMode(kOfxParamTypeDouble2D), c.corner2DRows) << c.name;
    EXPECT_EQ(h.paramDimensionMode(kOfxParamTypeDouble), 1) << c.name;
    EXPECT_EQ(h.syncsStoredDataLater(), c.syncLater) << c.name;
  }
  // Overlays follow the host's report, except on Toxik.
  HostProfile quiet = HostProfile::Unknown();
  quiet.supportsOverlays = 0;
  // The temporary lives until the end of the full expression, so host and context still exist
  // while the question is answered.
  EXPECT_FALSE(Acquired(quiet).context.overlaysSupported());
  HostProfile toxik = HostProfile::Named("Autodesk Toxik");
  toxik.supportsOverlays = 0;
  EXPECT_TRUE(Acquired(toxik).context.overlaysSupported());
  EXPECT_EQ(Acquired(toxik).context.pageRowCount(), 8);
  EXPECT_FALSE(HostContext().overlaysSupported());
}

// Checks the fit of a reference frame into the source, with the circle placed inside the fitted
// frame. In the second row a 400 by 100 reference in a 200 by 100 source gives a frame of 200 by
// 50; the spare 50 is split, so y is 20 offset plus 25, that is 45. With origin 1 the same centre
// is measured from the other edge, which adds the frame's height of 50 and gives 95.
TEST(HostContext, CircleOnCanvas) {
  struct Case {
    const char* host;
    int origin;
    double source[2], reference[2], centre[2], radius;
    double x, y, widthRatio, heightRatio, frameWidth, frameHeight, side, r;
  };
  // Of these rows only Toxik's depends on the project size: x is 10 plus half of 1000 - 200, so
  // 410, and y is 20 plus half of 800 - 100, so 370. The same circle on the unknown host lands at
  // 10, 20.
  const double project[2] = {1000, 800};
  const double offset[2] = {10, 20};
  // clang-format off
  const Case cases[] = {
      // A zero reference size stands for the source: the centre lands mid-source, plus offset.
      {"org.example.UnknownHost", 0, {200, 100}, {0, 0}, {0.5, 0.5}, 0.25,
       110, 70, 1, 1, 200, 100, 200, 50},
      // A reference twice as wide at the same height: the fitted frame is e wide and f / 2
      // high, centred vertically.
      {"org.example.UnknownHost", 0, {200, 100}, {400, 100}, {0, 0}, 0.5,
       10, 45, 0.5, 1, 200, 50, 200, 100},
      {"org.example.UnknownHost", 1, {200, 100}, {400, 100}, {0, 0}, 0.5,
       10, 95, 0.5, 1, 200, 50, 200, 100},
      {"org.example.UnknownHost", 2, {200, 100}, {0, 0}, {0.5, 0.5}, 0.1,
       10, 20, 1, 1, 200, 100, 200, 20},
      // A reference twice as tall: the frame is f high and e / 2 wide, centred across.
      {"org.example.UnknownHost", 0, {200, 100}, {200, 200}, {1, 1}, 0.1,
       160, 120, 1, 0.5, 100, 100, 100, 10},
      // Toxik centres the source in the project.
      {"Autodesk Toxik", 2, {200, 100}, {0, 0}, {0.5, 0.5}, 0.1,
       410, 370, 1, 1, 200, 100, 200, 20},
  };
  // clang-format on
  for (const Case& c : cases) {
    Acquired a(HostProfile::Named(c.host));
    const CanvasCircle got = a.context.fitCircleToCanvas(project, offset, c.origin, c.source,
                                                         c.reference, c.centre, c.radius);
    EXPECT_DOUBLE_EQ(got.x, c.x) << c.host << " " << c.origin;
    EXPECT_DOUBLE_EQ(got.y, c.y) << c.host << " " << c.origin;
    EXPECT_DOUBLE_EQ(got.widthRatio, c.widthRatio);
    EXPECT_DOUBLE_EQ(got.heightRatio, c.heightRatio);
    EXPECT_DOUBLE_EQ(got.frameWidth, c.frameWidth);
    EXPECT_DOUBLE_EQ(got.frameHeight, c.frameHeight);
    // The side is the longer edge of the fitted frame, and the radius is a fraction of it: a 200
    // by 50 frame with radius 0.5 gives 100, a 100 by 100 frame with 0.1 gives 10.
    EXPECT_DOUBLE_EQ(got.frameSide, c.side);
    EXPECT_DOUBLE_EQ(got.radius, c.r);
    double x = 0, y = 0, rx = 0, ry = 0, r = 0, side = 0;
    EXPECT_EQ(a.context.circleToCanvas(project, offset, c.origin, c.source, c.reference, c.centre,
                                       c.radius, &x, &y, &rx, &ry, &r, &side),
              0);
    // The pointer form must return exactly the numbers of the struct form, so they are compared
    // without tolerance. Mind its output order: the radius comes before the frame side.
    EXPECT_EQ(std::vector<double>({x, y, rx, ry, r, side}),
              std::vector<double>(
                  {got.x, got.y, got.widthRatio, got.heightRatio, got.radius, got.frameSide}));
  }
}

// The usual result is the pixel scale divided by the render scale: 2 / 0.5 is 4 and 4 / 0.25 is
// 16. Natron's pixel scale is used undivided. Assimilator gets 1, 1 up to 8.6.938 and the usual
// division from 8.6.939, so the third version number has to take part in the comparison.
TEST(HostContext, InteractPixelScale) {
  struct Case {
    const char* host;
    std::vector<int> version;
    double x, y;
  };
  // Pixel scale (2, 4), render scale (0.5, 0.25).
  const Case cases[] = {
      {"org.example.UnknownHost", {1, 0}, 4, 16},
      {"Assimilator", {8, 6, 939}, 4, 16},
      {"Assimilator", {8, 6, 938}, 1, 1},
      {"fr.inria.Natron", {2, 5}, 2, 4},
  };
  for (const Case& c : cases) {
    Acquired a(HostProfile::Named(c.host, c.version));
    qvofx::QVOfxHelper helper(&a.context);
    standin::PropertySet args("interact arguments");
    args.declareDouble(kOfxInteractPropPixelScale, {2, 4});
    args.declareDouble(kOfxImageEffectPropRenderScale, {0.5, 0.25});
    double x = 0, y = 0;
    helper.getInteractPixelScale(args.handle(), &x, &y);
    EXPECT_DOUBLE_EQ(x, c.x) << c.host;
    EXPECT_DOUBLE_EQ(y, c.y) << c.host;
    // Arguments that carry neither scale give one canvas unit per pixel.
    standin::PropertySet empty("interact arguments");
    // x and y still hold the results of the first call, so the fallback of 1 has to be written by
    // the helper and is not just left over from the caller.
    helper.getInteractPixelScale(empty.handle(), &x, &y);
    EXPECT_EQ(x, 1.0);
    EXPECT_EQ(y, 1.0);
  }
}

} // namespace
