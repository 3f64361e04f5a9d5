// VantrelColorBasic as a host meets it: which hosts load it, what it describes, its clips, the
// frames it asks for and when it passes an input through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colorbasic_support.h"

namespace {

using namespace colorbasic_test;

// The program's bundles first loaded where the host's memory is the library's allocator.
const auto* const kFirstLoads =
    ::testing::AddGlobalTestEnvironment(new vtest::FirstLoadsOnAHostWithMemory(
        {VANTREL_COLORBASIC_BUNDLE, VANTREL_COLORBASIC_EVERY_HOST_BUNDLE,
         VANTREL_COLORBASIC_GENERAL_BUNDLE}));

using standin::PropertySet;
using Names = std::vector<std::string>;

TEST(ColorBasicEffect, BundleExportsOnlyTheTwoEntryPoints) {
  vtest::ExpectExportsOnlyTheEntryPoints(VANTREL_COLORBASIC_BUNDLE);
}

// The identifier and grouping listed here are also checked in CheckDescription, so a change to
// either must be made in both places.
TEST(ColorBasicEffect, RenderToolDescribesTheBundle) {
  vtest::ExpectRenderToolDescribes(VANTREL_RENDER_TOOL, VANTREL_COLORBASIC_BUNDLE, "",
                                   {"org.vantrel.VantrelColorBasic", "Talvix Effects",
                                    "clip        Source", "clip        Reference",
                                    "param       limitChange", "storedTransferData"});
}

// Each row builds its own Effect, so no host's state carries into the next. The last constructor
// argument is false because only the load is judged and no instance is needed.
TEST(ColorBasicEffect, LoadRefusesTheHostsItCannotServe) {
  struct Case {
    const char* label;
    HostProfile profile;
    OfxStatus load;
  };
  // The two Baselight rows differ by one in the last version number, which pins the boundary:
  // 11674 must fail and 11675 must load. A comparison off by one would break one of them.
  HostProfile baselightOld = HostProfile::Baselight();
  baselightOld.version = {5, 2, 11674};
  HostProfile baselight = HostProfile::Baselight();
  baselight.version = {5, 2, 11675};
  HostProfile catalystOld = HostProfile::CatalystEdit();
  catalystOld.version = {2017, 9};
  const Case cases[] = {
      {"nucoda", HostProfile::Named("Nucoda Film Master", {2017, 1}), kOfxStatFailed},
      {"vegas", HostProfile::Vegas(), kOfxStatFailed},
      {"movie studio", HostProfile::Named("com.sonycreativesoftware.vegas.moviestudio.pe"),
       kOfxStatFailed},
      {"baselight 5.2.11674", baselightOld, kOfxStatFailed},
      {"baselight 5.2.11675", baselight, kOfxStatOK},
      {"catalyst 2017.9", catalystOld, kOfxStatFailed},
      {"catalyst 2018.0", HostProfile::CatalystEdit(), kOfxStatOK},
      {"nuke", HostProfile::Nuke(), kOfxStatOK},
      {"resolve", HostProfile::Resolve(), kOfxStatOK},
      {"fusion", HostProfile::Fusion(), kOfxStatOK},
      {"unknown", HostProfile::Unknown(), kOfxStatOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, Build::kShipped, kGeneral, false);
    EXPECT_EQ(e.loadStatus, c.load);
    // The plugin's own loaded state has to agree with the status, so a refused load may not leave
    // it marked as loaded.
    EXPECT_EQ(e.plugin->loaded(), c.load == kOfxStatOK);
  }
}

// The effect's description and its instance's input clips in order, an optional one marked "?".
Names CheckDescription(const Effect& e) {
  // What is checked here is the same for every host that gets a context. The clips differ by host,
  // so they are returned for the caller to compare. The checks are EXPECTs, so a wrong property is
  // reported and the clips are still compared.
  const PropertySet& d = e.plugin->descriptor()->properties();
  EXPECT_EQ(d.stringValue(kOfxImageEffectPluginPropGrouping), "Talvix Effects");
  EXPECT_EQ(d.intValue(kOfxImageEffectPropTemporalClipAccess), 1);
  EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsMultipleClipDepths), 1);
  EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsMultiResolution), 1);
  EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsTiles), 0);
  // The lists are compared as vectors, so the order of the depths counts as well as their
  // presence.
  EXPECT_EQ(d.strings(kOfxImageEffectPropSupportedPixelDepths),
            (Names{kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}));
  EXPECT_EQ(e.plugin->record().pluginVersionMajor, 2u);
  EXPECT_EQ(e.plugin->record().pluginVersionMinor, 20100u);
  EXPECT_STREQ(e.plugin->record().pluginIdentifier, "org.vantrel.VantrelColorBasic");
  return vtest::InputClips(*e.instance);
}

// Each row loads and describes the effect for one host, compares the list of contexts, then makes
// an instance in the named context and compares its clips. One host can appear twice where its
// clips depend on the context or the page.
TEST(ColorBasicEffect, ContextsAndClipsPerHost) {
  struct Case {
    const char* label;
    HostProfile profile;
    Build build;
    Names contexts; // empty: nothing described
    // Null goes with an empty context list: no instance is made for that row.
    const char* context;
    Names clips;
  };
  // One step below the 15.1.1 of the row's label. This host still gets OK from load and describe;
  // what it is denied shows only in the empty context list.
  HostProfile oldResolve = HostProfile::Resolve();
  oldResolve.version = {15, 1, 0};
  const Names both = {kFilter, kGeneral};
  // clang-format off
  const Case cases[] = {
      {"unknown", HostProfile::Unknown(), Build::kShipped, {kGeneral}, kGeneral,
       {"Source", "Reference?"}},
      {"nuke", HostProfile::Nuke(), Build::kShipped, {kGeneral}, kGeneral,
       {"Source", "Reference?"}},
      // Catalyst Edit's only context is the filter context; its Source is the base one.
      {"catalyst", HostProfile::CatalystEdit(), Build::kShipped, {kFilter}, kFilter,
       {"Source", "Reference?"}},
      {"resolve fusion page", HostProfile::Resolve(standin::ResolvePage::kFusion), Build::kShipped,
       both, kGeneral, {"Source", "Reference?"}},
      // Resolve's Edit page: the Source alone.
      {"resolve edit page", HostProfile::Resolve(standin::ResolvePage::kEdit), Build::kShipped,
       both, kFilter, {"Source"}},
      {"resolve before 15.1.1", oldResolve, Build::kShipped, {}, nullptr, {}},
      // Vegas names its clips Foreground and Background (the shipped effect refuses it).
      {"vegas", HostProfile::Vegas(), Build::kEveryHost, both, kGeneral,
       {"Foreground", "Background?"}},
      {"vegas filter", HostProfile::Vegas(), Build::kEveryHost, both, kFilter, {"Source"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A row without a context still has to pass one, so kGeneral fills the place while the last
    // argument keeps an instance from being made.
    Effect e(c.profile, c.build, c.context ? c.context : kGeneral, c.context != nullptr);
    EXPECT_EQ(e.loadStatus, kOfxStatOK);
    EXPECT_EQ(e.describeStatus, kOfxStatOK);
    const PropertySet& d = e.plugin->descriptor()->properties();
    EXPECT_EQ(d.strings(kOfxImageEffectPropSupportedContexts), c.contexts);
    // Must come before the checks below, since CheckDescription dereferences the instance, which
    // this row does not have.
    if (c.contexts.empty()) continue;
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(CheckDescription(e), c.clips);
  }
}

TEST(ColorBasicEffect, FramesNeededFollowTheReferenceFrame) {
  struct Case {
    const char* label;
    int method;
    int matchMode;
    double referenceFrame;
    bool reference; // the Reference is connected
    // The last two rows show the rounding: -0.3 becomes -0.5 and not 0, and 7.4995, a hair under a
    // half frame, becomes 7.5 and not 7.
    double time;
    // Ranges are laid flat as first and last frame pairs, so {30, 30, 12, 12} is two ranges of one
    // frame each. When the reference frame equals the time, the Source lists it once.
    std::vector<double> source;
    // Expected even where no Reference is connected: the range is still reported for that clip.
    std::vector<double> referenceRange;
  };
  const Case cases[] = {
      {"every frame", 1, 0, 12, true, 30, {30, 30}, {30, 30}},
      {"single frame with a reference", 1, 1, 12, true, 30, {30, 30}, {12, 12}},
      // Without a Reference the Source also serves its frame 12.
      {"single frame, no reference", 1, 1, 12, false, 30, {30, 30, 12, 12}, {12, 12}},
      {"single frame at its own frame", 1, 1, 30, false, 30, {30, 30}, {30, 30}},
      // The reference frame is taken as it is, not rounded.
      {"fractional reference frame", 1, 1, 7.25, false, 3, {3, 3, 7.25, 7.25}, {7.25, 7.25}},
      {"stored analysis", 5, 1, 12, false, 30, {30, 30}, {30, 30}},
      // Times are snapped down to half frames.
      {"negative time", 1, 0, 0, false, -0.3, {-0.5, -0.5}, {-0.5, -0.5}},
      {"time 7.4995", 1, 0, 0, false, 7.4995, {7.5, 7.5}, {7.5, 7.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e;
    ASSERT_TRUE(e.ok());
    e.instance->clip("Source")->connect(Image(4, 4));
    if (c.reference) e.instance->clip("Reference")->connect(Image(4, 4));
    e.setValue("transferMethod", c.method);
    e.setValue("matchMode", c.matchMode);
    e.setValue("referenceFrame", c.referenceFrame);
    PropertySet out("frames needed");
    ASSERT_EQ(e.instance->framesNeeded(c.time, &out), kOfxStatOK);
    // The property's name is a fixed prefix followed by the clip's name, so renaming a clip
    // changes the key to read.
    EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_Source"), c.source);
    EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_Reference"), c.referenceRange);
  }
}

TEST(ColorBasicEffect, FramesNeededReadTheModeAtTheirTime) {
  // Match mode keyed Every Frame at 0 and Single Frame at 20: frame 30 needs frame 12 whatever
  // the host's current time.
  Effect e;
  ASSERT_TRUE(e.ok());
  e.instance->clip("Source")->connect(Image(4, 4));
  e.param("matchMode")->setKey(0, standin::ParamValue{{0}, {}});
  e.param("matchMode")->setKey(20, standin::ParamValue{{1}, {}});
  e.setValue("referenceFrame", 12);
  // The current time sits on the Every Frame key while frame 30, past the last key, holds Single
  // Frame. Reading the mode at the current time would give {30, 30} instead of {12, 12}.
  e.instance->setTime(0);
  PropertySet out("frames needed");
  ASSERT_EQ(e.instance->framesNeeded(30, &out), kOfxStatOK);
  EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_Reference"), (std::vector<double>{12, 12}));
}

TEST(ColorBasicEffect, IdentityPassesOnlyTheReferenceThrough) {
  struct Case {
    const char* label;
    HostProfile profile;
    int method;
    int matchMode;
    bool reference;
    OfxRectI window;
    OfxStatus status;
    const char* clip; // named when the status is 0
  };
  // This host's row combines a connected Reference, method 6 and the narrow window. On the unknown
  // host the method or the narrow window is enough for a pass-through, so the default reply here
  // shows that the host decides before either.
  HostProfile oldNuke = HostProfile::Nuke();
  oldNuke.version = {6, 1, 2};
  const OfxRectI full = {0, 0, 1920, 1080};
  const OfxRectI narrow = {0, 0, 16, 16};
  const HostProfile unknown = HostProfile::Unknown();
  const Case cases[] = {
      {"show reference", unknown, 6, 0, true, full, kOfxStatOK, "Reference"},
      {"show reference, single frame", unknown, 6, 1, true, full, kOfxStatReplyDefault, nullptr},
      // Without a Reference the render shows the Source at the reference frame.
      {"show reference, none connected", unknown, 6, 0, false, full, kOfxStatReplyDefault, nullptr},
      // "None" is copied by the render.
      {"none", unknown, 0, 0, true, full, kOfxStatReplyDefault, nullptr},
      {"mean shift", unknown, 1, 0, true, full, kOfxStatReplyDefault, nullptr},
      // The framework passes very narrow windows through on the first input.
      {"narrow window", unknown, 1, 0, true, narrow, kOfxStatOK, "Source"},
      {"old nuke", oldNuke, 6, 0, true, narrow, kOfxStatReplyDefault, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile);
    ASSERT_TRUE(e.ok());
    e.instance->clip("Source")->connect(Image(4, 4));
    if (c.reference) e.instance->clip("Reference")->connect(Image(4, 4));
    e.setValue("transferMethod", c.method);
    e.setValue("matchMode", c.matchMode);
    std::string clip;
    // Starts at a value no row expects, so the 3 checked below has to come from the call.
    double time = -1;
    EXPECT_EQ(e.instance->isIdentity(3, c.window, &clip, &time), c.status);
    // The clip and time are compared only for a pass-through; with the default reply they carry no
    // expectation.
    if (c.clip) {
      EXPECT_EQ(clip, c.clip);
      EXPECT_EQ(time, 3);
    }
  }
}

TEST(ColorBasicEffect, NewInstanceStoresNoAnalysis) {
  Effect e;
  ASSERT_TRUE(e.ok());
  // The whole text is compared, so any change to what a new instance stores shows up here.
  EXPECT_EQ(e.storedText(), "2 0 0 0 0 8");
}

TEST(ColorBasicEffect, CreateInstanceAnswersOutOfMemory) {
  // Made without an instance, so the one below can be created by hand under the host's refusal.
  Effect e(HostProfile::Unknown(), Build::kShipped, kGeneral, false);
  ASSERT_EQ(e.contextStatus, kOfxStatOK);
  standin::Instance instance(*e.plugin, *e.plugin->contextDescriptor(kGeneral), kGeneral);
  // Set only after the effect is described and the instance object is built, so the refusal falls
  // on create() alone.
  e.host.refuseAllocationsAfter(0);
  EXPECT_EQ(instance.create(), kOfxStatErrMemory);
  // Put back before the locals are destroyed. The instance was declared last, so it goes first,
  // while the plugin and host it uses still exist.
  e.host.refuseAllocationsAfter(-1);
}

} // namespace
