// How VantrelStereo answers parameter changes: the local controls follow the local match mode,
// the exclusion-matte controls follow the mode and the exclusion switch, and the Resolve pages
// get their own treatment.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <utility>
#include <vector>

#include "stereo_support.h"

namespace {

using namespace stereo_test;

using State = vtest::ParamState;
using vtest::kHidden;
using vtest::kShown;
constexpr State kDisabled = vtest::kDisabledShown;
constexpr State kEnabledHidden{1, 1};

// The dependent parameters in the order of a state list.
const char* const kDependents[] = {"localBlockRadius", "mismatchThreshold",  "useExclusionMatte",
                                   "exclusionChannel", "reincludeThreshold", "exclusionMatteMode"};

std::vector<State> States(const Effect& e) {
  std::vector<State> states;
  for (const char* name : kDependents) states.push_back(vtest::StateOf(e, name));
  return states;
}

// The states of the local controls (2), the switch and the exclusion controls (3).
std::vector<State> Expect(State local, State exclusionSwitch, State exclusion) {
  return {local, local, exclusionSwitch, exclusion, exclusion, exclusion};
}

TEST(StereoChanges, ControlsFollowTheLocalModeAndTheExclusionSwitch) {
  struct Case {
    const char* label;
    HostProfile profile;
    std::vector<std::pair<const char*, double>> changes; // user edits in order
    std::vector<State> expected;
  };
  const HostProfile nuke = HostProfile::Nuke();
  const HostProfile fusion = HostProfile::Fusion();
  const Case cases[] = {
      // "Off" by default: everything that refines is withdrawn.
      {"new instance", nuke, {}, Expect(kDisabled, kDisabled, kDisabled)},
      {"refinement only", nuke, {{"localMatchMode", 1}}, Expect(kShown, kDisabled, kDisabled)},
      // The switch comes with the refining modes; its controls wait for it.
      {"less detailed", nuke, {{"localMatchMode", 2}}, Expect(kShown, kShown, kDisabled)},
      {"switch on",
       nuke,
       {{"localMatchMode", 2}, {"useExclusionMatte", 1}},
       Expect(kShown, kShown, kShown)},
      {"switch off again",
       nuke,
       {{"localMatchMode", 2}, {"useExclusionMatte", 1}, {"useExclusionMatte", 0}},
       Expect(kShown, kShown, kDisabled)},
      // Back to refinement only: the switch and its controls go, even with the switch on.
      {"back to refinement only",
       nuke,
       {{"localMatchMode", 3}, {"useExclusionMatte", 1}, {"localMatchMode", 1}},
       Expect(kShown, kDisabled, kDisabled)},
      {"back to off",
       nuke,
       {{"localMatchMode", 3}, {"useExclusionMatte", 1}, {"localMatchMode", 0}},
       Expect(kDisabled, kDisabled, kDisabled)},
      // A switch turned on while withdrawn takes effect with a refining mode.
      {"switch first", nuke, {{"useExclusionMatte", 1}}, Expect(kDisabled, kDisabled, kDisabled)},
      {"switch first, then mode",
       nuke,
       {{"useExclusionMatte", 1}, {"localMatchMode", 3}},
       Expect(kShown, kShown, kShown)},
      // Other parameters change nothing.
      {"other parameters",
       nuke,
       {{"displayMode", 2}, {"globalMode", 0}, {"mismatchThreshold", 9}},
       Expect(kDisabled, kDisabled, kDisabled)},
      // Fusion also hides what it withdraws.
      {"fusion new instance", fusion, {}, Expect(kHidden, kHidden, kHidden)},
      {"fusion less detailed", fusion, {{"localMatchMode", 2}}, Expect(kShown, kShown, kHidden)},
      {"fusion switch on",
       fusion,
       {{"localMatchMode", 2}, {"useExclusionMatte", 1}},
       Expect(kShown, kShown, kShown)},
      // A host that lets effects neither enable nor hide keeps its panel as it is.
      {"unknown host", HostProfile::Unknown(), {}, Expect(kShown, kShown, kShown)},
      {"unknown host, mode",
       HostProfile::Unknown(),
       {{"localMatchMode", 1}},
       Expect(kShown, kShown, kShown)},
      // Resolve's Color page: the exclusion matte stays hidden; the rules still enable it.
      {"resolve color page",
       HostProfile::Resolve(ResolvePage::kColor),
       {},
       Expect(kDisabled, kHidden, kHidden)},
      {"resolve color page, switch on",
       HostProfile::Resolve(ResolvePage::kColor),
       {{"localMatchMode", 2}, {"useExclusionMatte", 1}},
       Expect(kShown, kEnabledHidden, kEnabledHidden)},
      {"resolve fusion page, switch on",
       HostProfile::Resolve(ResolvePage::kFusion),
       {{"localMatchMode", 2}, {"useExclusionMatte", 1}},
       Expect(kShown, kShown, kShown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e(c.profile);
    ASSERT_TRUE(e.ok());
    for (const auto& [name, value] : c.changes) {
      EXPECT_EQ(e.set(name, {value}), kOfxStatOK) << name;
    }
    EXPECT_EQ(States(e), c.expected);
  }
}

TEST(StereoChanges, OnlyTheChangedParameterRunsItsRule) {
  Effect e(HostProfile::Nuke());
  ASSERT_TRUE(e.ok());
  // A value written without a change action leaves the panel until that parameter changes.
  e.param("localMatchMode")->setValue({{2}, {}});
  EXPECT_EQ(e.set("displayMode", {1}), kOfxStatOK);
  EXPECT_EQ(States(e), Expect(kDisabled, kDisabled, kDisabled));
  EXPECT_EQ(
      e.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, "localMatchMode", 0),
      kOfxStatOK);
  EXPECT_EQ(States(e), Expect(kShown, kShown, kDisabled));
}

TEST(StereoChanges, ResolveEditPageWarnsOnceAtCreation) {
  testing::internal::CaptureStderr();
  {
    Effect e(HostProfile::Resolve(ResolvePage::kEdit), kFilter);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.createStatus, kOfxStatOK);
    EXPECT_EQ(e.param("localMatchMode"), nullptr);
    EXPECT_EQ(e.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeClip, "Target", 0),
              kOfxStatOK);
  }
  const std::string box = testing::internal::GetCapturedStderr();
  const std::string expected =
      std::string(program_invocation_short_name) +
      ": warning: Talvix Effects Warning: Vantrel Stereo plugin cannot be applied in DaVinci "
      "Resolve Edit page. Please use it in the Fusion and Color pages.\n";
  EXPECT_EQ(box, expected);
  // The same host's other pages get no box.
  testing::internal::CaptureStderr();
  { Effect e(HostProfile::Resolve(ResolvePage::kColor)); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
