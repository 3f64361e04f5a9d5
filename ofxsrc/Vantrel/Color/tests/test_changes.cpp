// VantrelColor answering parameter and clip changes: controls enabled and shown by the transfer
// method and window match, still times recorded, the frame to match keyed from its selector,
// window corners put on the image per image origin, inputs that reset the stills, and Store
// Analysis failing cleanly.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "color_support.h"
#include "testsupport/host_images.h"
#include "testsupport/refused_store_analysis.h"

namespace {

using namespace color_test;

const std::vector<std::string> kWindowControls = {"drawOverlay",       "targetTopLeft",
                                                  "targetBottomRight", "sourceBottomLeft",
                                                  "sourceTopRight",    "invertWindows"};
const std::vector<std::string> kCorners = {"targetTopLeft", "targetBottomRight", "sourceBottomLeft",
                                           "sourceTopRight"};

// The enabled states of the named parameters, "1" or "0" each (a missing one as "-").
std::string Enabled(const Effect& e, const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    const int v = e.prop(n, kOfxParamPropEnabled);
    s += v < 0 ? "-" : std::to_string(v);
  }
  return s;
}

std::string Secret(const Effect& e, const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += std::to_string(e.prop(n, kOfxParamPropSecret));
  return s;
}

const std::vector<std::string> kAnalysisFeeds = {"colorSpace", "frameToMatch",  "setStillTime",
                                                 "still1Time", "still2Time",    "still3Time",
                                                 "still4Time", "storeAnalysis", "windowMatch"};

TEST(ColorChanges, TransferMethodEnablesWhatFeedsAnAnalysis) {
  struct Case {
    const char* label;
    HostProfile profile;
    Build build;
    std::string storedFeeds, storedWindows; // with "Use stored analysis"
    std::string liveFeeds, liveWindows;     // back to "Mean shift"
  };
  const Case cases[] = {
      // Still times stay disabled until they are set, outside Vegas and Fusion; window
      // controls switched off with the method are not switched on again while window match is
      // off.
      {"nuke", HostProfile::Nuke(), Build::kEveryHost, "000000000", "000000", "111000011",
       "000000"},
      {"vegas", Vegas(), Build::kShipped, "000000000", "000000", "111111111", "000000"},
      // Without enabling nothing changes.
      {"unknown host", HostProfile::Unknown(), Build::kEveryHost, "111000011", "000000",
       "111000011", "000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, c.build);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.set("transferMethod", {5}), kOfxStatOK);
    EXPECT_EQ(Enabled(e, kAnalysisFeeds), c.storedFeeds);
    EXPECT_EQ(Enabled(e, kWindowControls), c.storedWindows);
    ASSERT_EQ(e.set("transferMethod", {1}), kOfxStatOK);
    EXPECT_EQ(Enabled(e, kAnalysisFeeds), c.liveFeeds);
    EXPECT_EQ(Enabled(e, kWindowControls), c.liveWindows);
  }
}

TEST(ColorChanges, WindowMatchEnablesTheWindowOnScreen) {
  struct Case {
    const char* label;
    HostProfile profile;
    const char* clip1;
    int method;
    std::string windows; // drawOverlay, four corners, invertWindows
  };
  const Case cases[] = {
      {"target window", HostProfile::Nuke(), "Target", 1, "111001"},
      // While the colour source is shown, its window is the one edited.
      {"source window", HostProfile::Nuke(), "Target", 6, "100111"},
      {"fusion", HostProfile::Fusion(), "Target", 1, "111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.connect(c.clip1, Image(64, 32)), kOfxStatOK);
    ASSERT_EQ(e.set("transferMethod", {double(c.method)}), kOfxStatOK);
    ASSERT_EQ(e.set("windowMatch", {1}), kOfxStatOK);
    EXPECT_EQ(Enabled(e, kWindowControls), c.windows);
    // Switched off on a host with groups, the controls stay as they were.
    ASSERT_EQ(e.set("windowMatch", {0}), kOfxStatOK);
    EXPECT_EQ(Enabled(e, kWindowControls), c.windows);
  }
}

TEST(ColorChanges, WithoutGroupsWindowControlsShowOnlyWithWindowMatch) {
  for (const HostProfile& profile : {HostProfile::Unknown(), Background()}) {
    SCOPED_TRACE(profile.isBackground ? "background" : "foreground");
    Effect e(profile);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(Secret(e, kWindowControls), "111111");
    ASSERT_EQ(e.connect("Target", Image(64, 32)), kOfxStatOK);
    ASSERT_EQ(e.set("windowMatch", {1}), kOfxStatOK);
    EXPECT_EQ(Secret(e, kWindowControls), "000000");
    ASSERT_EQ(e.set("windowMatch", {0}), kOfxStatOK);
    EXPECT_EQ(Secret(e, kWindowControls), "111111");
  }
}

// Where the host's image origin is unknown the origin choice is offered, defined disabled.
TEST(ColorChanges, ImageOriginIsDefinedDisabled) {
  Effect e(HostProfile::Unknown());
  ASSERT_TRUE(e.ok());
  ASSERT_NE(e.param("imageOrigin"), nullptr);
  EXPECT_EQ(e.prop("imageOrigin", kOfxParamPropEnabled), 0);
}

TEST(ColorChanges, PreAdjustmentEnablesItsAmount) {
  Effect e(HostProfile::Nuke());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.prop("adjustmentAmount", kOfxParamPropEnabled), 0);
  ASSERT_EQ(e.set("preAdjustmentMode", {2}), kOfxStatOK);
  EXPECT_EQ(e.prop("adjustmentAmount", kOfxParamPropEnabled), 1);
}

TEST(ColorChanges, SetStillTimeRecordsTheTime) {
  struct Case {
    const char* label;
    HostProfile profile;
    const char* context;
    double time;
    double stored;
    bool writtenAtOnce; // else at the next private-data sync
  };
  const Case cases[] = {
      {"nuke", HostProfile::Nuke(), kGeneral, 12.5, 12.5, false},
      // Catalyst Edit keeps whole frames.
      {"catalyst", HostProfile::CatalystEdit(), kFilter, 12.6, 12.0, true},
      {"unknown", HostProfile::Unknown(), kGeneral, 7.0, 7.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, Build::kEveryHost, c.context);
    ASSERT_TRUE(e.ok());
    const std::string before = e.param("storedTransferData")->valueAt(0).text;
    ASSERT_EQ(e.set("setStillTime", {3}, c.time), kOfxStatOK);
    EXPECT_EQ(e.value("still3Time"), std::vector<double>{c.stored});
    EXPECT_EQ(e.value("setStillTime"), std::vector<double>{0});
    EXPECT_EQ(e.prop("still3Time", kOfxParamPropEnabled),
              c.profile.name == "org.example.UnknownHost" ? 0 // no enabling there
                                                          : 1);
    const std::string unset = Fixed(-276447232.0) + " ";
    const std::string expected = "2 0 " + unset + unset + Fixed(c.stored) + " " + unset + "0 0 0 8";
    const std::string now = e.param("storedTransferData")->valueAt(0).text;
    EXPECT_EQ(now, c.writtenAtOnce ? expected : before);
    EXPECT_EQ(e.storedText(), expected);
  }
}

TEST(ColorChanges, FrameToMatchSelectorKeysTheFrameToMatch) {
  // Nuke does not animate choices: the frame to match is an integer keyed through its selector.
  Effect e(HostProfile::Nuke());
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e.set("frameToMatchSelector", {2}), kOfxStatOK);
  EXPECT_EQ(e.value("frameToMatch"), std::vector<double>{2});
  EXPECT_EQ(e.value("frameToMatchSelector"), std::vector<double>{6});
  // A value that names no option only goes back to rest.
  ASSERT_EQ(e.set("frameToMatchSelector", {9}), kOfxStatOK);
  EXPECT_EQ(e.value("frameToMatch"), std::vector<double>{2});
  EXPECT_EQ(e.value("frameToMatchSelector"), std::vector<double>{6});
}

TEST(ColorChanges, CatalystWarnsThatEveryFrameMatchingIsOff) {
  Effect e(HostProfile::CatalystEdit(), Build::kEveryHost, kFilter);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value("frameToMatch"), std::vector<double>{1});
  e.host.clearMessages();
  ASSERT_EQ(e.set("frameToMatch", {0}), kOfxStatOK);
  const auto messages = e.host.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text,
            "VantrelColorPlugin::instanceChanged(): Match Every Frame not available.");
}

TEST(ColorChanges, StoreAnalysisFailsCleanly) {
  struct Case {
    const char* label;
    HostProfile profile;
    Build build;
  };
  // The push button on Nuke; a boolean on Vegas before 12.
  for (const Case& c : {Case{"push button", HostProfile::Nuke(), Build::kEveryHost},
                        Case{"boolean", Vegas({11, 0}), Build::kShipped}}) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile, c.build);
    ASSERT_TRUE(e.ok());
    const std::string before = e.storedText();
    const bool button = e.param("storeAnalysis")->type().kind == standin::ParamKind::kPushButton;
    const OfxStatus status =
        button ? e.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter,
                                             "storeAnalysis", 0)
               : e.set("storeAnalysis", {1});
    // Neither clip is connected: the failed change is all there is to tell.
    EXPECT_EQ(status, kOfxStatFailed);
    EXPECT_EQ(e.host.messages().size(), 0u);
    EXPECT_EQ(e.value("transferMethod"), std::vector<double>{1});
    EXPECT_EQ(e.value("storedAnalysis"), std::vector<double>{0});
    if (!button) {
      EXPECT_EQ(e.value("storeAnalysis"), std::vector<double>{0});
    }
    EXPECT_EQ(e.storedText(), before);
  }
}

// Whichever request of its memory the host refuses, Store Analysis tells the user and keeps the
// analysis stored before: a mean shift's, then a histogram's with its table.
TEST(ColorChanges, StoreAnalysisWithRefusedMemoryIsToldAndKeepsTheStoredOne) {
  for (int method : {1, 3}) {
    SCOPED_TRACE("method " + std::to_string(method));
    Effect e(HostProfile::Natron());
    ASSERT_TRUE(e.ok());
    auto picture = [](float gain) {
      return [gain](int x, int y) {
        const float r = 0.2f + 0.5f * float((x * 3 + y) % 17) / 16.0f;
        const float g = 0.1f + 0.6f * float((x + y * 7) % 13) / 12.0f;
        return vtest::Pixel{gain * r, g, (1.5f - gain) * 0.5f, 1.0f};
      };
    };
    e.instance->clip("Target")->connect(vtest::MakeImage(64, 32, picture(1.0f)));
    e.instance->clip("GetColorFrom")->connect(vtest::MakeImage(64, 32, picture(0.7f)));
    auto press = [&] {
      return e.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, "storeAnalysis",
                                         0);
    };
    vtest::ExpectRefusedStoreAnalysisTellsOutOfMemory(
        e.host, *e.instance, press, [&] { return e.storedText(); }, "transferMethod", 2, method);
  }
}

// Corner values after a reset, in the order of kCorners.
using Corners = std::vector<std::vector<double>>;

Corners Values(const Effect& e) {
  Corners v;
  for (const std::string& c : kCorners) v.push_back(e.value(c));
  return v;
}

TEST(ColorChanges, CornersStartOnTheImageEdgesPerOrigin) {
  struct Case {
    const char* label;
    HostProfile profile;
    int imageOrigin; // -1: the host's own
    const char* clip1;
    Corners corners;
  };
  const Case cases[] = {
      {"lower left",
       HostProfile::Nuke(),
       -1,
       "Target",
       {{0, 1079}, {1919, 0}, {0, 0}, {1919, 1079}}},
      {"upper left",
       HostProfile::Unknown(),
       1,
       "Target",
       {{0, 0}, {1919, 1079}, {0, 1079}, {1919, 0}}},
      {"centre",
       HostProfile::Unknown(),
       2,
       "Target",
       {{-959, 539}, {959, -539}, {-959, -539}, {959, 539}}},
      {"toxik", Toxik(), -1, "Source", {{-959, 539}, {959, -539}, {-959, -539}, {959, 539}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile);
    ASSERT_TRUE(e.ok());
    if (c.imageOrigin >= 0) {
      ASSERT_EQ(e.set("imageOrigin", {double(c.imageOrigin)}), kOfxStatOK);
    }
    // Window match puts corners that never moved on the image's edges.
    e.instance->clip(c.clip1)->connect(Image(1920, 1080));
    ASSERT_EQ(e.set("windowMatch", {1}), kOfxStatOK);
    EXPECT_EQ(Values(e), c.corners);
  }
}

TEST(ColorChanges, Clip1ChangeRecordsItsSizeAndResetsCornersAndStills) {
  Effect e(HostProfile::Nuke());
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e.set("setStillTime", {1}, 4), kOfxStatOK);
  ASSERT_EQ(e.set("setStillTime", {2}, 9), kOfxStatOK);
  standin::Param* corner = e.param("targetTopLeft");
  corner->setKey(5, {{1, 2}, {}});
  corner->setKey(8, {{3, 4}, {}});
  e.param("frameToMatch")->setKey(3, {{2}, {}});
  ASSERT_EQ(e.connect("Target", Image(320, 200)), kOfxStatOK);
  // Corners on the new image (keys gone), disabled as they were while window match is off.
  EXPECT_TRUE(corner->keys().empty());
  EXPECT_EQ(Values(e), (Corners{{0, 199}, {319, 0}, {0, 0}, {319, 199}}));
  EXPECT_EQ(Enabled(e, kCorners), "0000");
  // Still 1 stays; the others and the frame to match start again.
  EXPECT_EQ(e.value("still1Time"), std::vector<double>{4});
  EXPECT_EQ(e.value("still2Time"), std::vector<double>{0});
  EXPECT_EQ(e.prop("still2Time", kOfxParamPropEnabled), 0);
  EXPECT_TRUE(e.param("frameToMatch")->keys().empty());
  EXPECT_EQ(e.value("frameToMatch"), std::vector<double>{0});
  const std::string unset = Fixed(-276447232.0) + " ";
  EXPECT_EQ(e.storedText(), "2 0 4.000000 " + unset + unset + unset + "0 320 200 8");

  // The same size again changes nothing.
  e.param("targetTopLeft")->setValue({{7, 7}, {}});
  ASSERT_EQ(e.connect("Target", Image(320, 200)), kOfxStatOK);
  EXPECT_EQ(e.value("targetTopLeft"), (std::vector<double>{7, 7}));
  // Without an image, Nuke's defaults are made for the project size.
  e.instance->setProjectSize(1000, 500);
  ASSERT_EQ(e.connect("Target", nullptr), kOfxStatOK);
  EXPECT_EQ(e.storedText(), "2 0 4.000000 " + unset + unset + unset + "0 1000 500 8");
}

TEST(ColorChanges, ColourSourceChangeResetsStillsOutsideVegas) {
  for (bool vegas : {false, true}) {
    SCOPED_TRACE(vegas ? "vegas" : "nuke");
    Effect e(vegas ? Vegas() : HostProfile::Nuke(), vegas ? Build::kShipped : Build::kEveryHost);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.set("setStillTime", {3}, 6), kOfxStatOK);
    ASSERT_EQ(e.connect(vegas ? "Background" : "GetColorFrom", Image(8, 8)), kOfxStatOK);
    EXPECT_EQ(e.value("still3Time"), std::vector<double>{vegas ? 6.0 : 0.0});
  }
}

TEST(ColorChanges, FailedImageFetchFailsTheChangeWithAMessage) {
  Effect e(HostProfile::Nuke());
  ASSERT_TRUE(e.ok());
  e.instance->clip("Target")->connect(Image(64, 32));
  e.instance->clip("Target")->fetchStatus = kOfxStatErrMemory;
  e.host.clearMessages();
  EXPECT_EQ(e.set("windowMatch", {1}), kOfxStatFailed);
  // The corners could not be placed: they stay where they were.
  EXPECT_EQ(Values(e), (Corners{{0, 0}, {0, 0}, {0, 0}, {0, 0}}));
  const auto messages = e.host.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "SorvelPlanarPlugin::setDefaultPositions(): Out of memory.\n");
  EXPECT_EQ(e.host.liveImages(), 0);
}

} // namespace
