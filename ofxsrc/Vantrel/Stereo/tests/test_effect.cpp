// VantrelStereo as a host meets it: which hosts load it, what it describes, its clips per host
// and context, the frames it asks for, its region of definition and when it passes an input
// through.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stereo_support.h"

namespace {

using namespace stereo_test;

// The program's bundles first loaded where the host's memory is the library's allocator.
const auto* const kFirstLoads = ::testing::AddGlobalTestEnvironment(
    new vtest::FirstLoadsOnAHostWithMemory({VANTREL_STEREO_BUNDLE}));

using standin::PropertySet;
using Names = std::vector<std::string>;

// Suite name and version as the test host records a request. It has to follow the name and the
// version 1 that VantrelStereoPlugin::initialize() passes to fetchSuite.
constexpr const char* kVegasSuiteRequest = "OfxVegasStereoscopicImageEffectSuite/1";

// A second host name of the Vegas family, there to show that it gets the same clips and suite
// request as Vegas itself.
HostProfile MovieStudio() {
  return HostProfile::Named("com.sonycreativesoftware.vegas.moviestudio.pe", {17, 0});
}

// Guards the symbol table of the built bundle: a helper that becomes visible outside the library
// fails here.
TEST(StereoEffect, BundleExportsOnlyTheTwoEntryPoints) {
  vtest::ExpectExportsOnlyTheEntryPoints(VANTREL_STEREO_BUNDLE);
}

// Runs the built render tool on the bundle and looks for each listed text in its description.
// Resolve is the host used because it gets both contexts and the optional matte clip.
TEST(StereoEffect, RenderToolDescribesTheBundle) {
  vtest::ExpectRenderToolDescribes(
      VANTREL_RENDER_TOOL, VANTREL_STEREO_BUNDLE, "--host resolve-color --context General",
      {"org.vantrel.VantrelStereo", "VantrelStereo 2.1", "Talvix Effects",
       "OfxImageEffectContextFilter, OfxImageEffectContextGeneral", "ExclusionMatte (optional)",
       "param       localMatchMode", "VantrelStereo Main"});
}

// Each host goes through load, description, context and instance creation, and the loop leaves a
// case early where the host stops: after a refused load, or after a description that offers no
// contexts.
TEST(StereoEffect, HostsContextsAndClips) {
  struct Case {
    const char* label;
    HostProfile profile;
    OfxStatus load;
    Names contexts; // empty: nothing described
    const char* context;
    Names clips; // inputs in order; "?" marks an optional one
  };
  // The two versions sit on either side of the limit: 15.1.0 gets an empty description, 15.1.1 the
  // full one.
  HostProfile oldResolve = HostProfile::Resolve();
  oldResolve.version = {15, 1, 0};
  HostProfile newResolve = HostProfile::Resolve();
  newResolve.version = {15, 1, 1};
  const Names general = {kGeneral};
  const Names both = {kFilter, kGeneral};
  const Names views = {"Target", "MatchTo", "ExclusionMatte?"};
  const Names vegasViews = {"SourceTarget", "SourceMatchTo"};
  const Case cases[] = {
      {"nuke", HostProfile::Nuke(), kOfxStatOK, general, kGeneral, views},
      {"resolve general", HostProfile::Resolve(), kOfxStatOK, both, kGeneral, views},
      // The filter context keeps the base Source ahead of the views.
      {"resolve filter",
       HostProfile::Resolve(ResolvePage::kEdit),
       kOfxStatOK,
       both,
       kFilter,
       {"Source", "Target", "MatchTo", "ExclusionMatte?"}},
      {"resolve 15.1.1", newResolve, kOfxStatOK, both, kGeneral, views},
      {"resolve 15.1.0", oldResolve, kOfxStatOK, {}, nullptr, {}},
      {"catalyst edit", HostProfile::CatalystEdit(), kOfxStatOK, both, kGeneral, views},
      // Vegas: its own names for the views and no exclusion matte.
      {"vegas", HostProfile::Vegas(), kOfxStatOK, general, kGeneral, vegasViews},
      {"movie studio", MovieStudio(), kOfxStatOK, general, kGeneral, vegasViews},
      {"nucoda", HostProfile::Named("Nucoda"), kOfxStatFailed, {}, nullptr, {}},
      {"fusion", HostProfile::Fusion(), kOfxStatOK, general, kGeneral, views},
      {"natron", HostProfile::Natron(), kOfxStatOK, general, kGeneral, views},
      {"baselight", HostProfile::Baselight(), kOfxStatOK, general, kGeneral, views},
      {"toxik", Toxik(), kOfxStatOK, general, kGeneral, views},
      {"unknown", HostProfile::Unknown(), kOfxStatOK, general, kGeneral, views},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases without a context describe nothing, but the constructor still needs a name, so General
    // fills in.
    Effect e(c.profile, c.context ? c.context : kGeneral);
    EXPECT_EQ(e.loadStatus, c.load);
    if (c.load != kOfxStatOK) {
      EXPECT_FALSE(e.plugin->loaded());
      continue;
    }
    // Vegas cases are recognised by their expected clips, so a new Vegas-like row needs no flag of
    // its own.
    const bool vegas = c.clips == vegasViews;
    const Names requests = e.host.suiteRequests();
    // Exactly one request on Vegas, since initialize() fetches the suite once per load, and none
    // on other hosts, where it returns before the fetch.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), kVegasSuiteRequest), vegas ? 1 : 0);
    EXPECT_EQ(e.describeStatus, kOfxStatOK);
    const PropertySet& d = e.plugin->descriptor()->properties();
    EXPECT_EQ(d.strings(kOfxImageEffectPropSupportedContexts), c.contexts);
    // Old Resolve loads the effect and gets kOfxStatOK from describe, yet the label stays empty;
    // the checks below would have nothing to read.
    if (c.contexts.empty()) {
      EXPECT_EQ(d.stringValue(kOfxPropLabel), "");
      continue;
    }
    EXPECT_EQ(d.stringValue(kOfxPropLabel), "VantrelStereo 2.1");
    EXPECT_EQ(d.stringValue(kOfxImageEffectPluginPropGrouping), "Talvix Effects");
    EXPECT_EQ(d.strings(kOfxImageEffectPropSupportedPixelDepths),
              (Names{kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}));
    EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsMultipleClipDepths), 1);
    // These are the switches the plug-in's constructor sets to 0. Multiple clip depths, checked
    // above, is the one it turns on.
    for (const char* flag :
         {kOfxImageEffectPropTemporalClipAccess, kOfxImageEffectPropSupportsMultiResolution,
          kOfxImageEffectPropSupportsTiles, kOfxImageEffectPluginPropHostFrameThreading,
          kOfxImageEffectPluginPropFieldRenderTwiceAlways,
          kOfxImageEffectInstancePropSequentialRender}) {
      EXPECT_EQ(d.intValue(flag), 0) << flag;
    }
    // Compares two truths, so it fails both when Vegas is not marked unsafe and when another host
    // is.
    EXPECT_EQ(d.stringValue(kOfxImageEffectPluginRenderThreadSafety) == kOfxImageEffectRenderUnsafe,
              vegas);
    ASSERT_TRUE(e.ok());
    Names clips;
    for (const auto& clip : e.instance->effect().clips()) {
      const PropertySet& p = clip->properties();
      // Checked before the output is skipped, because the output clip must offer the same
      // components as the inputs.
      EXPECT_EQ(p.strings(kOfxImageEffectPropSupportedComponents),
                (Names{kOfxImageComponentRGBA, kOfxImageComponentAlpha}))
          << clip->name();
      if (clip->isOutput()) {
        EXPECT_EQ(clip->name(), kOfxImageEffectOutputClipName);
        continue;
      }
      EXPECT_EQ(p.intValue(kOfxImageEffectPropTemporalClipAccess), 0) << clip->name();
      EXPECT_EQ(p.stringValue(kOfxImageClipPropFieldExtraction), kOfxImageFieldBoth);
      // The mark folds the optional flag into the name, so one comparison covers the names, their
      // order and which of them are optional.
      clips.push_back(clip->name() + (p.intValue(kOfxImageClipPropOptional) ? "?" : ""));
    }
    EXPECT_EQ(clips, c.clips);
    // The pointer is the record that actionCreateInstance made; the once-per-instance messages
    // depend on it.
    EXPECT_NE(e.instance->properties().pointerValue(kOfxPropInstanceData), nullptr);
    // The version 20100 set in the constructor appears whole as the minor number, with 2 as the
    // major.
    EXPECT_EQ(e.plugin->record().pluginVersionMajor, 2u);
    EXPECT_EQ(e.plugin->record().pluginVersionMinor, 20100u);
    EXPECT_STREQ(e.plugin->record().pluginIdentifier, "org.vantrel.VantrelStereo");
  }
}

// Times go down to the half frame at or below them: 4.75 gives 4.5, and -0.25 gives -0.5, where
// cutting toward zero would give 0. The case at 2.4995 would fall to 2.0 without the tolerance.
TEST(StereoEffect, FramesNeededAreEveryInputAtTheHalfFrame) {
  struct Case {
    HostProfile profile;
    double time;
    Names clips; // the inputs asked for
    double frame;
  };
  const Names views = {"Target", "MatchTo", "ExclusionMatte"};
  const Case cases[] = {
      {HostProfile::Nuke(), 7.3, views, 7.0},
      {HostProfile::Nuke(), 4.75, views, 4.5},
      {HostProfile::Nuke(), 3.0, views, 3.0},
      {HostProfile::Nuke(), -0.25, views, -0.5},
      // Just under the next half frame, within the tolerance.
      {HostProfile::Nuke(), 2.4995, views, 2.5},
      {HostProfile::Vegas(), 7.3, {"SourceTarget", "SourceMatchTo"}, 7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.name + " " + std::to_string(c.time));
    Effect e(c.profile);
    ASSERT_TRUE(e.ok());
    PropertySet out("frames needed");
    ASSERT_EQ(e.instance->framesNeeded(c.time, &out), kOfxStatOK);
    for (const std::string& clip : c.clips) {
      // Both ends of the range must be the snapped frame; a wider range would make the host fetch
      // frames the match does not use.
      EXPECT_EQ(out.doubles(kOfxImageClipPropFrameRange_ + clip),
                (std::vector<double>{c.frame, c.frame}))
          << clip;
    }
    // Two clips means Vegas, which has no matte clip, so no range may be written for one.
    if (c.clips.size() == 2) {
      EXPECT_FALSE(out.has(std::string(kOfxImageClipPropFrameRange_) + "ExclusionMatte"));
    }
  }
}

// The Target is 64 by 32 with its corner at (5, -3), so the region ends at 5 + 64 = 69 and -3 + 32
// = 29. The larger MatchTo is connected to show that it does not widen the region.
TEST(StereoEffect, RegionOfDefinitionIsTheTargetsAndSamplesAreDiscrete) {
  Effect e(HostProfile::Nuke());
  ASSERT_TRUE(e.ok());
  e.instance->clip("Target")->connect(Image(64, 32, 5, -3));
  e.instance->clip("MatchTo")->connect(Image(100, 100));
  OfxRectD rod{};
  ASSERT_EQ(e.instance->regionOfDefinition(2.7, &rod), kOfxStatOK);
  EXPECT_EQ(rod.x1, 5);
  EXPECT_EQ(rod.y1, -3);
  EXPECT_EQ(rod.x2, 69);
  EXPECT_EQ(rod.y2, 29);
  PropertySet preferences("clip preferences");
  ASSERT_EQ(e.instance->clipPreferences(&preferences), kOfxStatOK);
  EXPECT_EQ(preferences.intValue(kOfxImageClipPropContinuousSamples, 0, -1), 0);
}

// The cases follow the order of decisions in actionIsIdentity(): the Nuke version first, then the
// base's narrow window, then the display mode with its connected clip.
TEST(StereoEffect, IdentityForNarrowWindowsAndSingleViewDisplays) {
  struct Case {
    const char* label;
    HostProfile profile;
    const char* context;
    OfxRectI window;
    int displayMode;
    Names connected;
    OfxStatus status;
    const char* clip; // the input passed through
  };
  // 6.1.2 is the last version without identity and 6.1.3 the first with it, so the pair catches a
  // limit that is off by one.
  HostProfile nuke612 = HostProfile::Nuke();
  nuke612.version = {6, 1, 2};
  HostProfile nuke613 = HostProfile::Nuke();
  nuke613.version = {6, 1, 3};
  const OfxRectI wide{0, 0, 1920, 1080};
  const OfxRectI narrow{0, 0, 20, 20};
  const Names both = {"Target", "MatchTo"};
  // In quarters, -3 to 29 runs from 0 to 7, a width of 7, and passes through; -4 to 29 runs from
  // -1 to 7, a width of 8, and renders. Both windows are 8 high, so a low height alone does not
  // make an identity.
  const Case cases[] = {
      // Windows under about 32 pixels pass the first input; the quarters truncate toward zero.
      {"narrow", HostProfile::Nuke(), kGeneral, narrow, 0, both, kOfxStatOK, "Target"},
      {"narrow across zero",
       HostProfile::Nuke(),
       kGeneral,
       {-3, 0, 29, 8},
       0,
       both,
       kOfxStatOK,
       "Target"},
      {"just too wide",
       HostProfile::Nuke(),
       kGeneral,
       {-4, 0, 29, 8},
       0,
       both,
       kOfxStatReplyDefault,
       ""},
      {"narrow filter", HostProfile::Resolve(ResolvePage::kEdit), kFilter, narrow, 0, both,
       kOfxStatOK, "Source"},
      {"result", HostProfile::Nuke(), kGeneral, wide, 0, both, kOfxStatReplyDefault, ""},
      {"target shown", HostProfile::Nuke(), kGeneral, wide, 1, both, kOfxStatOK, "Target"},
      {"match-to shown", HostProfile::Nuke(), kGeneral, wide, 2, both, kOfxStatOK, "MatchTo"},
      {"match-to shown, not connected",
       HostProfile::Nuke(),
       kGeneral,
       wide,
       2,
       {"Target"},
       kOfxStatReplyDefault,
       ""},
      {"target shown, not connected",
       HostProfile::Nuke(),
       kGeneral,
       wide,
       1,
       {"MatchTo"},
       kOfxStatReplyDefault,
       ""},
      {"vegas target shown",
       HostProfile::Vegas(),
       kGeneral,
       wide,
       1,
       {"SourceTarget", "SourceMatchTo"},
       kOfxStatOK,
       "SourceTarget"},
      // Nuke up to 6.1.2 never gets an identity.
      {"nuke 6.1.2 narrow", nuke612, kGeneral, narrow, 0, both, kOfxStatReplyDefault, ""},
      {"nuke 6.1.2 target shown", nuke612, kGeneral, wide, 1, both, kOfxStatReplyDefault, ""},
      {"nuke 6.1.3 target shown", nuke613, kGeneral, wide, 1, both, kOfxStatOK, "Target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, c.context);
    ASSERT_TRUE(e.ok());
    // On Resolve's Edit page no parameters are defined, hence the null check. That case still gets
    // its answer, because the base settles a narrow window before the display mode is read.
    if (e.param("displayMode")) e.param("displayMode")->setValue({{double(c.displayMode)}, {}});
    // The image size plays no part here: the window is passed to isIdentity() separately, and the
    // display modes only need the clip to be connected.
    for (const std::string& clip : c.connected) e.instance->clip(clip)->connect(Image(8, 8));
    std::string clip;
    // Starts at a value that no case expects, so the check for 3 proves the time was filled in,
    // also where the answer is the default.
    double time = -1;
    EXPECT_EQ(e.instance->isIdentity(3, c.window, &clip, &time), c.status);
    // The default reply has to leave the clip name empty, so a name written before the effect
    // declined would fail here.
    EXPECT_EQ(clip, c.clip);
    EXPECT_EQ(time, 3);
  }
}

} // namespace
