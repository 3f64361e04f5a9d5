// VantrelColor as a host meets it: which hosts load it, what it describes, its clips, the frames
// it asks for (the still times and dissolves behind them) and when it passes an input through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "color_support.h"

namespace {

using namespace color_test;

// The program's bundles first loaded where the host's memory is the library's allocator.
const auto* const kFirstLoads =
    ::testing::AddGlobalTestEnvironment(new vtest::FirstLoadsOnAHostWithMemory(
        {VANTREL_COLOR_BUNDLE, VANTREL_COLOR_EVERY_HOST_BUNDLE, VANTREL_COLOR_GENERAL_BUNDLE}));

using standin::PropertySet;
using Names = std::vector<std::string>;

TEST(ColorEffect, BundleExportsOnlyTheTwoEntryPoints) {
  vtest::ExpectExportsOnlyTheEntryPoints(VANTREL_COLOR_BUNDLE);
}

TEST(ColorEffect, RenderToolDescribesTheBundle) {
  vtest::ExpectRenderToolDescribes(VANTREL_RENDER_TOOL, VANTREL_COLOR_BUNDLE, "--host vegas",
                                   {"org.vantrel.VantrelColor", "Talvix Effects",
                                    "clip        Source", "param       targetTopLeft",
                                    "storedTransferData"});
}

// What the effect describes of itself and of its instance's input clips, which it returns in
// order, an optional one marked "?".
std::vector<std::string> CheckDescription(const Effect& e) {
  const PropertySet& d = e.plugin->descriptor()->properties();
  EXPECT_EQ(d.stringValue(kOfxPropLabel), "VantrelColor");
  EXPECT_EQ(d.stringValue(kOfxImageEffectPluginPropGrouping), "Talvix Effects");
  EXPECT_EQ(d.intValue(kOfxImageEffectPropTemporalClipAccess), 1);
  EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsMultipleClipDepths), 1);
  EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsMultiResolution), 1);
  EXPECT_EQ(d.intValue(kOfxImageEffectPropSupportsTiles), 0);
  EXPECT_EQ(e.plugin->record().pluginVersionMajor, 2u);
  EXPECT_EQ(e.plugin->record().pluginVersionMinor, 20100u);
  EXPECT_STREQ(e.plugin->record().pluginIdentifier, "org.vantrel.VantrelColor");
  return vtest::InputClips(*e.instance);
}

TEST(ColorEffect, HostsContextsAndClips) {
  struct Case {
    const char* label;
    HostProfile profile;
    Build build;
    OfxStatus load;
    Names contexts; // empty: nothing described
    const char* context;
    Names clips; // inputs in order; "?" marks an optional one
    bool overlay;
  };
  HostProfile fusion7 = HostProfile::Named("com.eyeonline.Fusion", {9, 0});
  HostProfile oldVegas = Vegas({11, 0});
  const Names both = {kFilter, kGeneral};
  const Names general = {kGeneral};
  const Build shipped = Build::kShipped;
  const Build every = Build::kEveryHost;
  const Case cases[] = {
      {"vegas", Vegas(), shipped, kOfxStatOK, both, kGeneral, {"Foreground", "Background?"}, false},
      // The filter context's only input is the base Source.
      {"vegas filter", Vegas(), shipped, kOfxStatOK, both, kFilter, {"Source"}, false},
      {"vegas 11",
       oldVegas,
       shipped,
       kOfxStatOK,
       both,
       kGeneral,
       {"Foreground", "Background?"},
       false},
      {"movie studio",
       MovieStudio(),
       shipped,
       kOfxStatOK,
       both,
       kGeneral,
       {"Foreground", "Background?"},
       false},
      // Fusion loads (from 8.0 with nothing to do at load) and describes nothing.
      {"fusion", HostProfile::Fusion(), shipped, kOfxStatReplyDefault, {}, nullptr, {}, false},
      // The older Fusion identifier always counts as version 7.
      {"fusion 7", fusion7, shipped, kOfxStatOK, {}, nullptr, {}, false},
      {"nuke", HostProfile::Nuke(), shipped, kOfxStatFailed, {}, nullptr, {}, false},
      {"resolve", HostProfile::Resolve(), shipped, kOfxStatFailed, {}, nullptr, {}, false},
      {"catalyst", HostProfile::CatalystEdit(), shipped, kOfxStatFailed, {}, nullptr, {}, false},
      {"unknown", HostProfile::Unknown(), shipped, kOfxStatFailed, {}, nullptr, {}, false},
      // The test build shows the answers on the hosts the effect does not load on.
      {"nuke (every host)",
       HostProfile::Nuke(),
       every,
       kOfxStatOK,
       general,
       kGeneral,
       {"Target", "GetColorFrom?"},
       true},
      {"toxik (every host)",
       Toxik(),
       every,
       kOfxStatOK,
       general,
       kGeneral,
       {"Source", "GetColorFrom?"},
       true},
      // The filter context of other hosts keeps the colour source as a second input.
      {"catalyst (every host)",
       HostProfile::CatalystEdit(),
       every,
       kOfxStatOK,
       {kFilter},
       kFilter,
       {"Source", "GetColorFrom?"},
       false},
      {"resolve (every host)", HostProfile::Resolve(), every, kOfxStatOK, {}, nullptr, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, c.build, c.context ? c.context : kGeneral, c.context != nullptr);
    EXPECT_EQ(e.loadStatus, c.load);
    if (c.load == kOfxStatFailed) {
      EXPECT_FALSE(e.plugin->loaded());
      continue;
    }
    EXPECT_EQ(e.describeStatus, kOfxStatOK);
    const PropertySet& d = e.plugin->descriptor()->properties();
    EXPECT_EQ(d.strings(kOfxImageEffectPropSupportedContexts), c.contexts);
    if (c.contexts.empty()) {
      EXPECT_EQ(d.stringValue(kOfxImageEffectPluginPropGrouping), "");
      continue;
    }
    EXPECT_EQ(d.pointerValue(kOfxImageEffectPluginPropOverlayInteractV1) != nullptr, c.overlay);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(CheckDescription(e), c.clips);
  }
}

// Frames asked of the colour source (or of clip 1 standing in for it) at a time.
TEST(ColorEffect, FramesNeededFollowStillsAndDissolves) {
  struct Key {
    double time;
    int value;
  };
  struct Case {
    const char* label;
    int method;
    int frameToMatch; // plain value, unless keys are given
    std::vector<Key> keys;
    bool colourSource;
    double time;
    std::vector<double> target, colour; // colour: empty when the colour source is absent
  };
  // Still 1 at 3, still 2 at 50, still 3 at 42, still 4 at 8.
  const Case cases[] = {
      {"every frame", 1, 0, {}, true, 7, {7, 7}, {7, 7}},
      {"still 3", 1, 3, {}, true, 7, {7, 7}, {42, 42}},
      {"still 4", 1, 4, {}, true, 7, {7, 7}, {8, 8}},
      // Without a colour source, clip 1 gives the still too.
      {"still 3 from clip 1", 1, 3, {}, false, 7, {7, 7, 42, 42}, {}},
      {"still 4 from clip 1", 1, 4, {}, false, 20, {8, 8, 20, 20}, {}},
      // A stored analysis needs no colour frames.
      {"stored analysis", 5, 3, {}, true, 7, {7, 7}, {7, 7}},
      // Still 1 at 0, dissolve at 10, still 2 at 30: at 20 the dissolve runs from still 1 to
      // still 2.
      {"dissolve", 1, 0, {{0, 1}, {10, 5}, {30, 2}}, true, 20, {20, 20}, {3, 3, 50, 50}},
      // A key at the time itself is passed over.
      {"dissolve at a key", 1, 0, {{0, 1}, {20, 5}, {30, 2}}, true, 20, {20, 20}, {3, 3, 50, 50}},
      // So is a key just after it (within the keys' tolerance): the later walk starts beyond it.
      {"dissolve with a key just after the time",
       1,
       0,
       {{0, 1}, {10, 5}, {20.000004, 3}, {30, 2}},
       true,
       20,
       {20, 20},
       {3, 3, 50, 50}},
      // Before the first key the time itself is the earlier side.
      {"dissolve before the keys", 1, 0, {{10, 5}, {30, 2}}, true, 5, {5, 5}, {5, 5, 50, 50}},
      // After the last key the time itself is the later side.
      {"dissolve after the keys", 1, 0, {{0, 1}, {10, 5}}, true, 20, {20, 20}, {3, 3, 20, 20}},
      // Dissolves up to the ends: the last keys walked give their own times.
      {"dissolve everywhere", 1, 0, {{10, 5}, {30, 5}}, true, 20, {20, 20}, {10, 10, 30, 30}},
      {"dissolve without keys", 1, 5, {}, true, 20, {20, 20}, {20, 20}},
      // Times snap down to half frames.
      {"snap", 1, 0, {}, true, 4.75, {4.5, 4.5}, {4.5, 4.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A host that animates choices: the frame to match steps from key to key.
    Effect e(HostProfile::Natron());
    ASSERT_TRUE(e.ok());
    const double stills[4] = {3, 50, 42, 8};
    for (int i = 0; i < 4; ++i) {
      e.param("still" + std::to_string(i + 1) + "Time")->setValue({{stills[i]}, {}});
    }
    e.param("transferMethod")->setValue({{double(c.method)}, {}});
    standin::Param* mode = e.param("frameToMatch");
    mode->setValue({{double(c.frameToMatch)}, {}});
    for (const Key& k : c.keys) mode->setKey(k.time, {{double(k.value)}, {}});
    e.instance->clip("Target")->connect(Image(4, 4));
    if (c.colourSource) e.instance->clip("GetColorFrom")->connect(Image(4, 4));
    PropertySet out("frames needed");
    ASSERT_EQ(e.instance->framesNeeded(c.time, &out), kOfxStatOK);
    EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_Target"), c.target);
    if (c.colourSource) {
      EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_GetColorFrom"), c.colour);
    }
  }
}

TEST(ColorEffect, FilterContextOnVegasWorksOnItsSource) {
  Effect e(Vegas(), Build::kShipped, kFilter);
  ASSERT_TRUE(e.ok());
  // Vegas's filter context matches to still 1 by default, taken from the Source itself.
  EXPECT_EQ(e.value("frameToMatch"), std::vector<double>{1});
  e.instance->clip("Source")->connect(Image(4, 4));
  PropertySet out("frames needed");
  ASSERT_EQ(e.instance->framesNeeded(12, &out), kOfxStatOK);
  EXPECT_EQ(out.doubles("OfxImageClipPropFrameRange_Source"), (std::vector<double>{0, 0, 12, 12}));
}

TEST(ColorEffect, IdentityPassesTheColourSourceThroughOnly) {
  struct Case {
    const char* label;
    HostProfile profile;
    Build build;
    int method;
    int frameToMatch;
    bool window; // window match and its overlay on
    OfxRectI renderWindow;
    OfxStatus status;
    const char* clip; // named when the status is 0
  };
  HostProfile oldNuke = HostProfile::Nuke();
  oldNuke.version = {6, 1, 2};
  const OfxRectI full = {0, 0, 1920, 1080};
  const Case cases[] = {
      // "Show image used to get color from" at every frame shows the colour source as it is.
      {"show source", HostProfile::Nuke(), Build::kEveryHost, 6, 0, false, full, kOfxStatOK,
       "GetColorFrom"},
      {"show source at a still", HostProfile::Nuke(), Build::kEveryHost, 6, 2, false, full,
       kOfxStatReplyDefault, nullptr},
      // "None" renders (the render copies).
      {"none", HostProfile::Nuke(), Build::kEveryHost, 0, 0, false, full, kOfxStatReplyDefault,
       nullptr},
      {"mean shift", HostProfile::Nuke(), Build::kEveryHost, 1, 0, false, full,
       kOfxStatReplyDefault, nullptr},
      {"narrow window",
       HostProfile::Nuke(),
       Build::kEveryHost,
       1,
       0,
       false,
       {0, 0, 16, 16},
       kOfxStatOK,
       "Target"},
      {"old nuke",
       oldNuke,
       Build::kEveryHost,
       6,
       0,
       false,
       {0, 0, 16, 16},
       kOfxStatReplyDefault,
       nullptr},
      {"vegas show source", Vegas(), Build::kShipped, 6, 0, false, full, kOfxStatOK, "Background"},
      // Vegas draws the window into the image, so it always renders then.
      {"vegas window", Vegas(), Build::kShipped, 6, 0, true, full, kOfxStatReplyDefault, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, c.build);
    ASSERT_TRUE(e.ok());
    const bool vegas = c.profile.name.rfind("com.sonycreativesoftware.vegas", 0) == 0;
    e.instance->clip(vegas ? "Foreground" : "Target")->connect(Image(4, 4));
    e.instance->clip(vegas ? "Background" : "GetColorFrom")->connect(Image(4, 4));
    e.param("transferMethod")->setValue({{double(c.method)}, {}});
    e.param("frameToMatch")->setValue({{double(c.frameToMatch)}, {}});
    e.param("windowMatch")->setValue({{c.window ? 1.0 : 0.0}, {}});
    std::string clip;
    double time = -1;
    EXPECT_EQ(e.instance->isIdentity(3, c.renderWindow, &clip, &time), c.status);
    if (c.clip) {
      EXPECT_EQ(clip, c.clip);
    }
  }
}

} // namespace

namespace {

TEST(ColorEffect, BothContextsOfOneLoadKeepTheirOwnClips) {
  using namespace color_test;
  standin::Host host(Vegas());
  auto plugin = host.loadPlugin(VANTREL_COLOR_BUNDLE);
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(plugin->load(), kOfxStatOK);
  ASSERT_EQ(plugin->describe(), kOfxStatOK);
  ASSERT_EQ(plugin->describeInContext(kFilter), kOfxStatOK);
  ASSERT_EQ(plugin->describeInContext(kGeneral), kOfxStatOK);
  std::vector<std::string> clips;
  for (const auto& clip : plugin->contextDescriptor(kGeneral)->clips()) {
    if (!clip->isOutput()) clips.push_back(clip->name());
  }
  EXPECT_EQ(clips, (std::vector<std::string>{"Foreground", "Background"}));
  {
    // Each instance works on the clip 1 of its own context.
    auto general = plugin->createInstance(kGeneral);
    auto filter = plugin->createInstance(kFilter);
    ASSERT_TRUE(general && filter);
    general->param("frameToMatch")->setValue({{1}, {}});
    standin::PropertySet a("frames needed"), b("frames needed");
    ASSERT_EQ(general->framesNeeded(9, &a), kOfxStatOK);
    ASSERT_EQ(filter->framesNeeded(9, &b), kOfxStatOK);
    EXPECT_EQ(a.doubles("OfxImageClipPropFrameRange_Foreground"),
              (std::vector<double>{0, 0, 9, 9}));
    EXPECT_EQ(b.doubles("OfxImageClipPropFrameRange_Source"), (std::vector<double>{0, 0, 9, 9}));
  }
  EXPECT_EQ(plugin->unload(), kOfxStatOK);
}

} // namespace
