// How VantrelColorPlus answers parameter and clip changes: controls that do not apply are
// disabled and hidden, the buttons act, corners are put on the input's extent, and the Resolve
// pages get their own treatment.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "colorplus_support.h"

namespace {

using namespace colorplus_test;

using State = vtest::ParamState;
using vtest::kDisabledShown;
using vtest::kHidden;
using vtest::kShown;
using vtest::StateOf;

// Each case starts a fresh effect, applies its changes in order and then compares the state of the
// controls it names. Controls a case does not name are not checked.
TEST(ColorPlusChanges, ControlsFollowDisplayShapeModeAndFilter) {
  struct Case {
    const char* label;
    HostProfile profile;
    // A list of pairs rather than a map, because order and repeats matter: "display result" sets
    // display to 2 and then back to 0, which must bring the Source controls back.
    std::vector<std::pair<const char*, double>> changes;
    std::vector<std::pair<const char*, State>> expected;
  };
  // The shape numbers can be read from the expectations: 1 shows the radius and centre, 2 shows
  // two opposite corners, 3 shows all four corners and 4 shows the matte channel. The reset button
  // stays shown for shapes 2 and 4, and also on a new instance, where no geometry control is
  // visible.
  const Case cases[] = {
      {"new instance",
       HostProfile::Nuke(),
       {},
       {{"srcMaskingControls", kShown},
        {"srcShape", kShown},
        {"srcInvertMask", kShown},
        {"srcRadius", kHidden},
        {"srcCenterX", kHidden},
        {"srcTopLeft", kHidden},
        {"srcBottomLeft", kHidden},
        {"srcResetPos", kShown},
        {"srcMatteChannel", kHidden},
        {"refShape", kShown},
        {"referenceKeyframe", kShown},
        {"ignoreDarkest", kDisabledShown},
        {"ignoreLightest", kDisabledShown}}},
      // The Source view hides every Reference control.
      {"display source",
       HostProfile::Nuke(),
       {{"display", 1}},
       {{"srcMaskingControls", kShown},
        {"srcShape", kShown},
        {"refMaskingControls", kHidden},
        {"refShape", kHidden},
        {"refInvertMask", kHidden},
        {"refResetPos", kHidden},
        {"refRadius", kHidden}}},
      {"display reference",
       HostProfile::Nuke(),
       {{"display", 2}},
       {{"srcMaskingControls", kHidden},
        {"srcShape", kHidden},
        {"srcResetPos", kHidden},
        {"refShape", kShown},
        {"refResetPos", kShown}}},
      {"display result",
       HostProfile::Nuke(),
       {{"display", 2}, {"display", 0}},
       {{"srcShape", kShown}, {"refShape", kShown}, {"srcResetPos", kShown}}},
      {"window",
       HostProfile::Nuke(),
       {{"srcShape", 2}},
       {{"srcTopLeft", kShown},
        {"srcBottomRight", kShown},
        {"srcTopRight", kHidden},
        {"srcBottomLeft", kHidden},
        {"srcRadius", kHidden},
        {"srcCenterY", kHidden},
        {"srcResetPos", kShown},
        {"srcMatteChannel", kHidden}}},
      {"region",
       HostProfile::Nuke(),
       {{"srcShape", 3}},
       {{"srcTopLeft", kShown},
        {"srcTopRight", kShown},
        {"srcBottomRight", kShown},
        {"srcBottomLeft", kShown},
        {"srcRadius", kHidden}}},
      {"matte",
       HostProfile::Nuke(),
       {{"refShape", 4}},
       {{"refTopLeft", kHidden},
        {"refRadius", kHidden},
        {"refResetPos", kShown},
        {"refMatteChannel", kShown}}},
      {"circle",
       HostProfile::Nuke(),
       {{"srcShape", 1}},
       {{"srcRadius", kShown},
        {"srcCenterX", kShown},
        {"srcCenterY", kShown},
        {"srcTopLeft", kHidden}}},
      // A geometry change brings the displayed block up to date.
      {"geometry",
       HostProfile::Nuke(),
       {{"srcShape", 1}, {"display", 1}, {"srcCenterX", 0.25}},
       {{"srcRadius", kShown}, {"refShape", kHidden}}},
      {"every frame",
       HostProfile::Nuke(),
       {{"matchMode", 0}},
       {{"referenceKeyframe", kDisabledShown}}},
      {"keyframe again",
       HostProfile::Nuke(),
       {{"matchMode", 0}, {"matchMode", 2}},
       {{"referenceKeyframe", kShown}}},
      {"filter",
       HostProfile::Nuke(),
       {{"filter", 1}},
       {{"ignoreDarkest", kShown}, {"ignoreLightest", kShown}}},
      // Fusion also hides what is disabled.
      {"fusion every frame",
       HostProfile::Fusion(),
       {{"matchMode", 0}},
       {{"referenceKeyframe", kHidden}, {"ignoreDarkest", kHidden}}},
      {"fusion filter",
       HostProfile::Fusion(),
       {{"filter", 1}, {"matchMode", 2}},
       {{"referenceKeyframe", kShown}, {"ignoreDarkest", kShown}}},
      // Hosts that do not let effects enable parameters still get them hidden.
      {"unknown host window",
       HostProfile::Unknown(),
       {{"srcShape", 2}},
       {{"srcTopLeft", kShown}, {"srcTopRight", {1, 1}}, {"ignoreDarkest", kDisabledShown}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile);
    ASSERT_TRUE(e.ok());
    // set() tells the effect about the change and returns its answer. Calling setValue() on the
    // parameter, as other tests do, only stores the value and would leave the controls as they
    // were.
    for (const auto& [name, value] : c.changes) {
      EXPECT_EQ(e.set(name, {value}), kOfxStatOK) << name;
    }
    // States are read once, after the last change, so the steps in between are checked only for
    // their status.
    for (const auto& [name, state] : c.expected) {
      EXPECT_EQ(StateOf(e, name), state) << name;
    }
  }
}

// Reads the corners clockwise from the top left. The expected lists below use the same order, so a
// swapped pair of corners shows up as a difference.
std::vector<std::vector<double>> Corners(const Effect& e, const char* side) {
  std::vector<std::vector<double>> corners;
  for (const char* corner : {"TopLeft", "TopRight", "BottomRight", "BottomLeft"}) {
    corners.push_back(e.value(std::string(side) + corner));
  }
  return corners;
}

using CornerList = std::vector<std::vector<double>>;
// Corners sit on the last pixel, not one past it: a width of 1920 gives 1919 and a height of 1080
// gives 1079. With the origin at the lower left, the top edge has the large y.
const CornerList kLowerLeft = {{0, 1079}, {1919, 1079}, {1919, 0}, {0, 0}};
// The same extent with y growing downwards, so the top corners have y 0 and the bottom ones 1079.
const CornerList kUpperLeft = {{0, 0}, {1919, 0}, {1919, 1079}, {0, 1079}};
// Symmetric about zero: 959 is 1920 / 2 - 1 and 539 is 1080 / 2 - 1, with the top edge positive.
const CornerList kCentre = {{-959, 539}, {959, 539}, {959, -539}, {-959, -539}};

// Presses a push button, or turns on the boolean that stands for it.
OfxStatus Press(Effect& e, const char* name, double time = 0.0) {
  // A button can be of either kind, so the parameter itself is asked. A push button has no value
  // to set; its press is just the user-edited action, sent at the given time.
  if (e.param(name)->type().kind == standin::ParamKind::kPushButton) {
    return e.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, name, time);
  }
  return e.set(name, {1}, time);
}

// Where the host's image origin is unknown the origin choice is offered, defined disabled.
TEST(ColorPlusChanges, ImageOriginIsDefinedDisabled) {
  Effect e(HostProfile::Unknown());
  ASSERT_TRUE(e.ok());
  ASSERT_NE(e.param("imageOrigin"), nullptr);
  EXPECT_EQ(e.prop("imageOrigin", kOfxParamPropEnabled), 0);
}

// A reset measures the input, writes the four corners for the host's image origin and removes
// their keys. The cases differ in where the origin comes from, the host or the imageOrigin choice,
// and in what happens when no input is connected.
TEST(ColorPlusChanges, ResetPutsTheCornersOnTheInputExtent) {
  struct Case {
    const char* label;
    HostProfile profile;
    int imageOrigin; // -1: the host knows its origin
    bool connected;
    const char* button;
    const char* side;
    CornerList expected;
  };
  const Case cases[] = {
      {"lower left", HostProfile::Unknown(), 0, true, "srcResetPos", "src", kLowerLeft},
      {"upper left", HostProfile::Unknown(), 1, true, "srcResetPos", "src", kUpperLeft},
      {"centre", HostProfile::Unknown(), 2, true, "refResetPos", "ref", kCentre},
      {"toxik", Toxik(), -1, true, "srcResetPos", "src", kCentre},
      {"nuke", HostProfile::Nuke(), -1, true, "refResetPos", "ref", kLowerLeft},
      // Without the input Nuke takes the project size (1920 x 1080 here).
      {"nuke project", HostProfile::Nuke(), -1, false, "srcResetPos", "src", kLowerLeft},
      // Fusion without the input keeps the corners, keyed one included.
      {"fusion",
       HostProfile::Fusion(),
       -1,
       false,
       "srcResetPos",
       "src",
       {{3, 4}, {100, 100}, {100, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile);
    ASSERT_TRUE(e.ok());
    // The origin has to be chosen before the press, since the reset converts the extent with it.
    // Cases with -1 leave the choice alone.
    if (c.imageOrigin >= 0) e.set("imageOrigin", {double(c.imageOrigin)});
    if (c.connected) {
      e.instance->clip("Source")->connect(Image(1920, 1080));
      // The additional 40 and 30 given for the Reference leave no trace in the expected corners: a
      // reset on Nuke still runs from 0 to 1919 and from 0 to 1079.
      e.instance->clip("Reference")->connect(Image(1920, 1080, 40, 30));
    }
    // A key on one corner is dropped by the reset.
    const std::string topLeft = std::string(c.side) + "TopLeft";
    // The key is at frame 5, the time of the press below, so a reset that merely rewrote the key
    // there would give the right corners but fail the check for empty keys.
    e.param(topLeft)->setKey(5, {{3, 4}, {}});
    // Read before the press, because the reset may have to enable the corner to write it and must
    // then put the old state back.
    const int enabledBefore = e.prop(topLeft, kOfxParamPropEnabled);
    EXPECT_EQ(Press(e, c.button, 5), kOfxStatOK);
    // In the Fusion case nothing is written: {3, 4} comes from the key set above, and the other
    // three corners are still at their defaults.
    EXPECT_EQ(Corners(e, c.side), c.expected);
    // Fusion appears only without an input, where the corners and the key are kept, so its key
    // list is not expected to be empty.
    if (c.profile.name != HostProfile::Fusion().name) {
      EXPECT_TRUE(e.param(topLeft)->keys().empty());
    }
    // A corner the host showed disabled is disabled again after the write.
    EXPECT_EQ(e.prop(topLeft, kOfxParamPropEnabled), enabledBefore);
    // An image fetched to measure the extent must be released again by the time the action
    // returns.
    EXPECT_EQ(e.host.liveImages(), 0);
    if (e.param(c.button)->type().kind == standin::ParamKind::kBoolean) {
      EXPECT_EQ(e.value(c.button), std::vector<double>{0}); // the switch is off again
    }
  }
}

// The effect turns such a switch off again after acting, so a change to 0 must do nothing, or
// switching off would count as a second press.
TEST(ColorPlusChanges, ButtonsThatAreBooleansActOnlyWhenTurnedOn) {
  Effect e(HostProfile::Unknown());
  ASSERT_TRUE(e.ok());
  // With a Source connected a reset would move the corners to 1919 and 1079, so unchanged corners
  // show that none took place.
  e.instance->clip("Source")->connect(Image(1920, 1080));
  const CornerList defaults = Corners(e, "src");
  EXPECT_EQ(e.set("srcResetPos", {0}), kOfxStatOK);
  EXPECT_EQ(Corners(e, "src"), defaults);
  EXPECT_EQ(e.set("addKeyframe", {0}, 12), kOfxStatOK);
  EXPECT_TRUE(e.param("referenceKeyframe")->keys().empty());
  EXPECT_EQ(e.set("addKeyframe", {1}, 12), kOfxStatOK);
  EXPECT_EQ(e.value("addKeyframe"), std::vector<double>{0});
  // Exactly one key: turning the switch back off has not added another.
  EXPECT_EQ(e.param("referenceKeyframe")->keys().size(), 1u);
}

// The key's value is its own time: a press at frame 12 stores 12 at 12, and one at 30 stores 30 at
// 30 without disturbing the first.
TEST(ColorPlusChanges, AddKeyframeKeysTheCurrentFrame) {
  Effect e(HostProfile::Nuke());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(Press(e, "addKeyframe", 12), kOfxStatOK);
  EXPECT_EQ(Press(e, "addKeyframe", 30), kOfxStatOK);
  const auto& keys = e.param("referenceKeyframe")->keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at(12).numbers, std::vector<double>{12});
  EXPECT_EQ(keys.at(30).numbers, std::vector<double>{30});
}

// Connecting a clip places the corners only if all of them are at zero and none has a key.
// Anything else counts as the user's work and is kept.
TEST(ColorPlusChanges, ClipChangesResetOnlyUntouchedCorners) {
  struct Case {
    const char* label;
    const char* clip;
    const char* side;
    bool keyed;
    // Written to the x of the bottom left corner. 1 counts as moved, while 1e-6 is still taken as
    // zero.
    double nonZero;
    bool reset;
  };
  const Case cases[] = {
      {"source untouched", "Source", "src", false, 0, true},
      {"reference untouched", "Reference", "ref", false, 0, true},
      {"keyed", "Source", "src", true, 0, false},
      {"moved", "Source", "src", false, 1, false},
      {"within tolerance", "Source", "src", false, 1e-6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(HostProfile::Nuke());
    ASSERT_TRUE(e.ok());
    e.instance->clip(c.clip)->connect(Image(1920, 1080));
    // Zeroed by hand, since corners do not all start at zero: the Fusion reset case above shows
    // defaults of 100. Writing to the parameter directly does not notify the effect.
    for (const char* corner : {"TopLeft", "TopRight", "BottomRight", "BottomLeft"}) {
      e.param(std::string(c.side) + corner)->setValue({{0, 0}, {}});
    }
    // Only the last corner is moved, so the effect has to look at all four and not just the first.
    e.param(std::string(c.side) + "BottomLeft")->setValue({{c.nonZero, 0}, {}});
    // The key holds {0, 0}, so the corner still reads as zero and the key alone must stop the
    // reset.
    if (c.keyed) e.param(std::string(c.side) + "TopRight")->setKey(3, {{0, 0}, {}});
    const CornerList before = Corners(e, c.side);
    EXPECT_EQ(e.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeClip, c.clip, 0),
              kOfxStatOK);
    EXPECT_EQ(Corners(e, c.side), c.reset ? kLowerLeft : before);
  }
}

// A selector passes its pick on to the real choice and then returns to a resting entry, 5 for the
// transfer method and 3 for the match mode, so that the same option can be picked again.
TEST(ColorPlusChanges, SelectorsSetTheirChoice) {
  Effect e(HostProfile::Unknown()); // no choice animation
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.set("transferMethodSelector", {3}), kOfxStatOK);
  EXPECT_EQ(e.value("transferMethod"), std::vector<double>{3});
  EXPECT_EQ(e.value("transferMethodSelector"), std::vector<double>{5});
  // A keyed choice gets a key at the time.
  e.param("matchMode")->setKey(1, {{2}, {}});
  // The key at 1 makes the choice animated, so the pick at time 8 has to land in a key at 8
  // instead of replacing the plain value.
  EXPECT_EQ(e.set("matchModeSelector", {0}, 8), kOfxStatOK);
  EXPECT_EQ(e.param("matchMode")->keys().at(8).numbers, std::vector<double>{0});
  EXPECT_EQ(e.value("matchModeSelector"), std::vector<double>{3});
  // A shape picked this way updates the shape's controls.
  EXPECT_EQ(e.set("srcShapeSelector", {1}), kOfxStatOK);
  EXPECT_EQ(e.value("srcShape"), std::vector<double>{1});
  // The radius is shown only for shape 1, so this proves that the shape's controls were updated
  // and not merely that the value was copied.
  EXPECT_EQ(StateOf(e, "srcRadius"), (State{1, 0}));
}

TEST(ColorPlusChanges, ResolvePages) {
  {
    // The Edit page: a warning box at creation and nothing else.
    testing::internal::CaptureStderr();
    Effect e(HostProfile::Resolve(standin::ResolvePage::kEdit), kFilter);
    // The capture ends before the first assertion, so a failure there cannot leave stderr captured
    // for later tests.
    const std::string box = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e.ok());
    EXPECT_NE(box.find("Vantrel Color Plus plugin cannot be applied in DaVinci Resolve Edit "
                       "page. Please use it in the Fusion and Color pages."),
              std::string::npos)
        << box;
    EXPECT_NE(box.find("Talvix Effects Warning"), std::string::npos) << box;
    // The instance is created successfully, but the usual controls are not defined on this page.
    EXPECT_EQ(e.param("display"), nullptr);
  }
  {
    Effect e(HostProfile::Resolve(standin::ResolvePage::kColor));
    ASSERT_TRUE(e.ok());
    // The Color page hides the controls that deal with keyframes and offers
    // matchModeNoKeyframeOption in place of matchMode. The Fusion page below does the reverse.
    for (const char* name : {"matchMode", "addKeyframe", "referenceKeyframe"}) {
      EXPECT_EQ(e.prop(name, kOfxParamPropSecret), 1) << name;
    }
    EXPECT_EQ(e.prop("matchModeNoKeyframeOption", kOfxParamPropSecret), 0);
    // The reference frame follows the no-keyframe mode there: never Keyframe.
    EXPECT_EQ(e.prop("referenceKeyframe", kOfxParamPropEnabled), 0);
  }
  {
    Effect e(HostProfile::Resolve(standin::ResolvePage::kFusion));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.prop("matchMode", kOfxParamPropSecret), 0);
    EXPECT_EQ(e.prop("matchModeNoKeyframeOption", kOfxParamPropSecret), 1);
  }
}

// On this host a parameter change also fetches the Source. The filter goes 1, 0, 1 so that each
// step is a real change, first with no Source, then with a good one, then with one whose fetch
// fails.
TEST(ColorPlusChanges, BaselightReadsTheSourceSizeWhenItCan) {
  Effect e(HostProfile::Baselight());
  ASSERT_TRUE(e.ok());
  // No Source: the change goes through without the read.
  EXPECT_EQ(e.set("filter", {1}), kOfxStatOK);
  e.instance->clip("Source")->connect(Image(64, 32));
  EXPECT_EQ(e.set("filter", {0}), kOfxStatOK);
  EXPECT_EQ(e.host.liveImages(), 0);
  // A Source the host cannot deliver fails the change with a message.
  e.instance->clip("Source")->fetchStatus = kOfxStatErrValue;
  // Cleared so that the count of one below covers only the failing change.
  e.host.clearMessages();
  // The failure comes back as kOfxStatReplyDefault rather than an error status, so the message is
  // what reports it.
  EXPECT_EQ(e.set("filter", {1}), kOfxStatReplyDefault);
  const auto messages = e.host.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "VantrelColorPlusPlugin::instanceChangedVantrelColorPlus(): "
                              "Failed to get source image.");
}

} // namespace
