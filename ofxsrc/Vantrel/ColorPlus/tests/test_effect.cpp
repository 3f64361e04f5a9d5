// VantrelColorPlus as a host meets it: which hosts load it, what it describes, its clips, the
// frames it asks for and when it passes its input through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colorplus_support.h"

namespace {

using namespace colorplus_test;

// The program's bundles first loaded where the host's memory is the library's allocator.
const auto* const kFirstLoads =
    ::testing::AddGlobalTestEnvironment(new vtest::FirstLoadsOnAHostWithMemory(
        {VANTREL_COLORPLUS_BUNDLE, VANTREL_COLORPLUS_GENERAL_BUNDLE}));

using standin::PropertySet;
using Names = std::vector<std::string>;

// An OFX host looks up OfxGetNumberOfPlugins and OfxGetPlugin by name. Further exported symbols
// could clash with those of other bundles in the same process.
TEST(ColorPlusEffect, BundleExportsOnlyTheTwoEntryPoints) {
  vtest::ExpectExportsOnlyTheEntryPoints(VANTREL_COLORPLUS_BUNDLE);
}

TEST(ColorPlusEffect, RenderToolDescribesTheBundle) {
  vtest::ExpectRenderToolDescribes(VANTREL_RENDER_TOOL, VANTREL_COLORPLUS_BUNDLE, "--host nuke",
                                   {"org.vantrel.VantrelColorPlus", "Talvix Effects",
                                    "Reference (optional)", "param       srcTopLeft",
                                    "gammaSpace"});
}

// There are three outcomes: the load fails, the load succeeds but no context is described, or the
// effect is fully described and created. The loop leaves each case at the point where its outcome
// ends.
TEST(ColorPlusEffect, HostsContextsAndClips) {
  struct Case {
    const char* label;
    HostProfile profile;
    OfxStatus load;
    Names contexts; // empty: nothing described
    const char* context;
    Names clips; // inputs in order; "?" marks an optional one
    bool overlay;
  };
  // The two Resolve versions sit on either side of the limit: 15.1.0 loads but is offered no
  // context, while 15.1.1 gets both.
  HostProfile oldResolve = HostProfile::Resolve();
  oldResolve.version = {15, 1, 0};
  HostProfile newResolve = HostProfile::Resolve();
  newResolve.version = {15, 1, 1};
  HostProfile oldCatalyst = HostProfile::CatalystEdit();
  oldCatalyst.version = {17, 0};
  const Names general = {kGeneral};
  // The contexts are compared in the order they were described, so the filter context must come
  // first.
  const Names both = {kFilter, kGeneral};
  const Names fourClips = {"Source", "Reference?", "SrcMatte?", "RefMatte?"};
  const Case cases[] = {
      {"nuke", HostProfile::Nuke(), kOfxStatOK, general, kGeneral, fourClips, true},
      {"resolve general", HostProfile::Resolve(), kOfxStatOK, both, kGeneral, fourClips, true},
      {"resolve filter", HostProfile::Resolve(), kOfxStatOK, both, kFilter, {"Source"}, true},
      {"resolve 15.1.1", newResolve, kOfxStatOK, both, kGeneral, fourClips, true},
      {"resolve 15.1.0", oldResolve, kOfxStatOK, {}, nullptr, {}, false},
      {"vegas", HostProfile::Vegas(), kOfxStatFailed, {}, nullptr, {}, false},
      {"movie studio",
       HostProfile::Named("com.sonycreativesoftware.vegas.moviestudio.pe"),
       kOfxStatFailed,
       {},
       nullptr,
       {},
       false},
      {"nucoda", HostProfile::Named("Nucoda"), kOfxStatFailed, {}, nullptr, {}, false},
      {"catalyst 17", oldCatalyst, kOfxStatFailed, {}, nullptr, {}, false},
      // The filter context keeps the base Source and adds the optional three.
      {"catalyst 2018",
       HostProfile::CatalystEdit(),
       kOfxStatOK,
       {kFilter},
       kFilter,
       fourClips,
       false},
      {"fusion", HostProfile::Fusion(), kOfxStatOK, general, kGeneral, fourClips, true},
      {"natron", HostProfile::Natron(), kOfxStatOK, general, kGeneral, fourClips, true},
      {"baselight", HostProfile::Baselight(), kOfxStatOK, general, kGeneral, fourClips, true},
      {"toxik", Toxik(), kOfxStatOK, general, kGeneral, fourClips, true},
      {"unknown", HostProfile::Unknown(), kOfxStatOK, general, kGeneral, fourClips, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A std::string must not be built from a null pointer, so cases without a context pass the
    // general one, which is then never described.
    Effect e(c.profile, c.context ? c.context : kGeneral);
    EXPECT_EQ(e.loadStatus, c.load);
    // A refused host must also leave the plugin unloaded, and there is no descriptor to look at.
    if (c.load != kOfxStatOK) {
      EXPECT_FALSE(e.plugin->loaded());
      continue;
    }
    EXPECT_EQ(e.describeStatus, kOfxStatOK);
    const PropertySet& d = e.plugin->descriptor()->properties();
    EXPECT_EQ(d.strings(kOfxImageEffectPropSupportedContexts), c.contexts);
    // The describe action succeeds here but returns early, so the grouping is still empty. No
    // instance can exist without a context, which is why this comes before the check of ok().
    if (c.contexts.empty()) {
      EXPECT_EQ(d.stringValue(kOfxImageEffectPluginPropGrouping), "");
      continue;
    }
    EXPECT_EQ(d.stringValue(kOfxPropLabel), "VantrelColorPlus");
    EXPECT_EQ(d.stringValue(kOfxImageEffectPluginPropGrouping), "Talvix Effects");
    // Needed because the effect asks for Reference frames at times other than the one being
    // rendered, which OFX permits only when this is declared.
    EXPECT_EQ(d.intValue(kOfxImageEffectPropTemporalClipAccess), 1);
    EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsMultipleClipDepths), 1);
    EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsTiles), 0);
    EXPECT_EQ(d.intValue(kOfxImageEffectPluginPropHostFrameThreading), 0);
    EXPECT_EQ(d.intValue(kOfxImageEffectPluginPropFieldRenderTwiceAlways), 0);
    // Of the hosts that get a description, only Catalyst Edit has no overlay.
    EXPECT_EQ(d.pointerValue(kOfxImageEffectPluginPropOverlayInteractV1) != nullptr, c.overlay);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(vtest::InputClips(*e.instance), c.clips);
    EXPECT_EQ(e.plugin->record().pluginVersionMajor, 2u);
    EXPECT_EQ(e.plugin->record().pluginVersionMinor, 20100u);
    EXPECT_STREQ(e.plugin->record().pluginIdentifier, "org.vantrel.VantrelColorPlus");
  }
}

// A host that rejects the overlay property makes the whole describe fail, with a message. This
// differs from Catalyst Edit above, where describing succeeds without an overlay.
TEST(ColorPlusEffect, RefusedOverlayEntryFailsTheDescribe) {
  HostProfile p = HostProfile::Nuke();
  p.refusedEffectProperties[kOfxImageEffectPluginPropOverlayInteractV1] = kOfxStatErrValue;
  Effect e(p);
  EXPECT_EQ(e.describeStatus, kOfxStatFailed);
  const auto messages = e.host.messages();
  // The list must not be empty before back() is used. Only the last message is compared, so
  // earlier ones are allowed.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().text, "VantrelColorPlusPlugin::actionDescribe(): Failed to set "
                                  "plugin overlay interact.\n");
}

// Frames asked of the Reference and the Source for a time, with keys of the reference frame.
struct FramesCase {
  const char* label;
  std::vector<double> keys; // keys of "referenceKeyframe" (value = time); empty: plain value
  // Takes effect only while there are no keys, for example 10 in the "no key" case, which asks for
  // the Reference at 10.
  double value;             // its plain value
  int matchMode;
  bool referenceConnected;
  double time;
  // Ranges laid end to end as first and last frame: {7, 7, 10, 10} means frame 7 and frame 10, not
  // the span from 7 to 10.
  std::vector<double> source;
  std::vector<double> reference;
};

// In Keyframe mode (2) with several keys, the Reference is asked for at the keys around the time.
// At 15 between keys 10 and 20 that is both keys; at 5, before the first, it is the time itself
// and key 10; at 25, after the last, only key 20. The first and last keys bring their neighbour
// along, but a middle key is asked for alone.
TEST(ColorPlusEffect, FramesNeededFollowTheReferenceTimes) {
  // Snapping rounds towards minus infinity in steps of a half: 4.75 becomes 4.5, and -0.25 becomes
  // -0.5, where cutting off the fraction would give 0. Without a Reference the Source is also
  // asked for at the reference frame, even in mode 0, where the Reference's own range stays at the
  // current time.
  const FramesCase cases[] = {
      // Not Keyframe: the Reference at the time itself.
      {"every frame", {}, 10, 0, true, 7, {7, 7}, {7, 7}},
      // One key or none: the reference frame's value, the Source too when it stands in.
      {"no key", {}, 10, 2, true, 7, {7, 7}, {10, 10}},
      {"no reference", {}, 10, 2, false, 7, {7, 7, 10, 10}, {10, 10}},
      {"no reference, any mode", {}, 10, 0, false, 7, {7, 7, 10, 10}, {7, 7}},
      {"one key", {30}, 0, 2, true, 7, {7, 7}, {30, 30}},
      // Two keys bracket the time; a key at the time itself pairs with its neighbour.
      {"between", {10, 20}, 0, 2, true, 15, {15, 15}, {10, 10, 20, 20}},
      // Without a Reference the Source stands in at both keys the render matches at.
      {"between, no reference",
       {10, 20},
       0,
       2,
       false,
       15,
       {15, 15, 10, 10, 20, 20},
       {10, 10, 20, 20}},
      {"at first, no reference", {10, 20}, 0, 2, false, 10, {10, 10, 20, 20}, {10, 10, 20, 20}},
      {"at first", {10, 20}, 0, 2, true, 10, {10, 10}, {10, 10, 20, 20}},
      {"at last", {10, 20}, 0, 2, true, 20, {20, 20}, {10, 10, 20, 20}},
      {"before first", {10, 20}, 0, 2, true, 5, {5, 5}, {5, 5, 10, 10}},
      {"after last", {10, 20}, 0, 2, true, 25, {25, 25}, {20, 20}},
      {"at a middle key", {10, 20, 30}, 0, 2, true, 20, {20, 20}, {20, 20}},
      {"after a middle key", {10, 20, 30}, 0, 2, true, 21, {21, 21}, {20, 20, 30, 30}},
      // Times snap down to half frames.
      {"snap", {}, 0, 0, true, 4.75, {4.5, 4.5}, {4.5, 4.5}},
      {"snap negative", {}, 0, 0, true, -0.25, {-0.5, -0.5}, {-0.5, -0.5}},
  };
  for (const FramesCase& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(HostProfile::Nuke());
    ASSERT_TRUE(e.ok());
    // Stored without a parameter change, as in a loaded project, so the answer must come from the
    // values at the time of the call.
    e.param("matchMode")->setValue({{double(c.matchMode)}, {}});
    standin::Param* keyframe = e.param("referenceKeyframe");
    keyframe->setValue({{c.value}, {}});
    // Each key's value equals its time, just as the addKeyframe button writes it.
    for (double k : c.keys) keyframe->setKey(k, {{k}, {}});
    e.instance->clip("Source")->connect(Image(4, 4));
    if (c.referenceConnected) e.instance->clip("Reference")->connect(Image(4, 4));
    PropertySet out("frames needed");
    ASSERT_EQ(e.instance->framesNeeded(c.time, &out), kOfxStatOK);
    EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_Source"), c.source);
    EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_Reference"), c.reference);
  }
}

// The Source matte follows the current time, while the Reference matte follows the reference
// times. With keys at 5 and 9, time 7 needs the Reference matte at both keys; with no key it needs
// the default reference frame, 0.
TEST(ColorPlusEffect, FramesNeededOfTheMattes) {
  struct Case {
    int matchMode;
    std::vector<double> keys;
    std::vector<double> srcMatte, refMatte; // the host's preset (t, t) when not asked
  };
  const Case cases[] = {
      {0, {}, {7, 7}, {7, 7}},
      {2, {}, {7, 7}, {0, 0}},
      {2, {5, 9}, {7, 7}, {5, 5, 9, 9}},
  };
  for (const Case& c : cases) {
    Effect e(HostProfile::Nuke());
    ASSERT_TRUE(e.ok());
    e.param("matchMode")->setValue({{double(c.matchMode)}, {}});
    for (double k : c.keys) e.param("referenceKeyframe")->setKey(k, {{k}, {}});
    // Shape 4 takes the mask from the matte clip. It is set on both sides so that both mattes are
    // needed.
    e.param("srcShape")->setValue({{4}, {}});
    e.param("refShape")->setValue({{4}, {}});
    PropertySet out("frames needed");
    ASSERT_EQ(e.instance->framesNeeded(7, &out), kOfxStatOK);
    EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_SrcMatte"), c.srcMatte) << c.matchMode;
    EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_RefMatte"), c.refMatte) << c.matchMode;
  }
}

// An identity answer tells the host to use the named clip at the given time instead of rendering.
// It is given for the 16 pixel window but not for the full frame, and Nuke 6.1.2 does not get it
// even for the small one.
TEST(ColorPlusEffect, IdentityOnlyForNarrowWindowsAndOldNuke) {
  struct Case {
    HostProfile profile;
    OfxRectI window;
    OfxStatus status;
  };
  HostProfile oldNuke = HostProfile::Nuke();
  oldNuke.version = {6, 1, 2};
  const Case cases[] = {
      {HostProfile::Nuke(), {0, 0, 1920, 1080}, kOfxStatReplyDefault},
      {HostProfile::Nuke(), {0, 0, 16, 16}, kOfxStatOK},
      {oldNuke, {0, 0, 16, 16}, kOfxStatReplyDefault},
  };
  for (const Case& c : cases) {
    Effect e(c.profile);
    ASSERT_TRUE(e.ok());
    std::string clip;
    // Starts at a value no case expects, so an action that returns OK without filling in the time
    // is noticed.
    double time = -1;
    EXPECT_EQ(e.instance->isIdentity(3, c.window, &clip, &time), c.status);
    // The clip and time mean something only when the effect claims identity. Here they must name
    // the Source at the unchanged time 3.
    if (c.status == kOfxStatOK) {
      EXPECT_EQ(clip, "Source");
      EXPECT_EQ(time, 3);
    }
  }
}

} // namespace
