// Each effect reads every setting once a render, at its start, and hands the values to every
// road and step it runs: a setting read again halfway could differ from the one the render
// started with (a host changing values while it renders) and costs a host round trip each time.
// The stand-in host counts the value reads of each parameter at each time during one render, on
// the roads a render can take: every method, the shorter roads of 8-bit and float frames, the
// general road with its colour spaces, pre-adjustments, windows, shapes and filter, stills and
// dissolves between reference frames, the views and copies, and the hosts whose first render
// loads the stored analysis. A dissolve reads "frameToMatch" once at each key it walks, each a
// time of its own. The check of the choices against their options judges the values the render
// read, so that no choice is read twice either, also before the render knows its road.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"
#include "testsupport/host_images.h"
#include "testsupport/working_memory_renders.h"

namespace read_counts_tests {

using standin::HostProfile;
using standin::ImageBuffer;
using standin::ParamValue;

constexpr int kWidth = 24;
constexpr int kHeight = 16;

// A setting of a case: a static value, and keys at times where given.
struct Setting {
  const char* name;
  std::vector<double> value;
  std::vector<std::pair<double, std::vector<double>>> keys = {};
};

// A change the user makes before the render (a still time set, say): the value at a time.
struct UserChange {
  const char* name;
  double value;
  double time;
};

struct ReadCase {
  const char* road; // what the case takes, for the failure's trace
  const char* effect;
  HostProfile (*host)();
  const char* target;
  const char* reference;
  const char* depth;
  std::vector<Setting> settings;
  double time = 0.0;
  std::vector<UserChange> userChanges = {};
};

const char* const kByte = kOfxBitDepthByte;
const char* const kShort = kOfxBitDepthShort;
const char* const kFloat = kOfxBitDepthFloat;

// The corners of a window well inside the frame, as pixels from the lower left.
const std::vector<Setting> kColorWindows = {
    {"windowMatch", {1}},         {"targetTopLeft", {4, 12}},   {"targetBottomRight", {18, 3}},
    {"sourceBottomLeft", {2, 2}}, {"sourceTopRight", {20, 13}}, {"drawOverlay", {1}},
    {"invertWindows", {0}},
};

std::vector<Setting> With(std::vector<Setting> a, const std::vector<Setting>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<Setting> kColorPlusShapes = {
    {"srcShape", {2}},
    {"srcTopLeft", {3, 13}},
    {"srcTopRight", {20, 13}},
    {"srcBottomRight", {20, 2}},
    {"srcBottomLeft", {3, 2}},
    {"refShape", {1}},
    {"refRadius", {0.4}},
    {"refCenterX", {0.45}},
    {"refCenterY", {0.55}},
    {"filter", {1}},
    {"ignoreDarkest", {5}},
    {"ignoreLightest", {90}},
    {"blendSourceHue", {20}},
    {"blendSourceLuminance", {30}},
    {"blendSourceSaturation", {-10}},
    {"shadowsLift", {0.05}},
    {"highlightsGain", {0.1}},
    {"applyAmount", {80}},
};

// Two reference keyframes around the render time: two matches, blended.
const Setting kTwoReferenceKeys = {"referenceKeyframe", {0}, {{0.0, {0}}, {10.0, {10}}}};

const ReadCase kCases[] = {
    // VantrelStereo, the model the colour effects follow.
    {"defaults", "VantrelStereo", HostProfile::Unknown, "Target", "MatchTo", kByte, {}},
    {"L*a*b* histogram, detailed local match, float",
     "VantrelStereo",
     HostProfile::Unknown,
     "Target",
     "MatchTo",
     kFloat,
     {{"globalMode", {6}}, {"localMatchMode", {3}}, {"gammaSpace", {1}}}},

    // VantrelColorPlus: the shorter roads, the general road with shapes, filter, blends and
    // grades, two matches blended, and the two views.
    {"mean shift, pointwise road",
     "VantrelColorPlus",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kByte,
     {{"matchMode", {0}}, {"transferMethod", {0}}}},
    {"histogram RGB, level road",
     "VantrelColorPlus",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kShort,
     {{"matchMode", {0}}, {"transferMethod", {3}}}},
    {"histogram RGB, float road",
     "VantrelColorPlus",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kFloat,
     {{"matchMode", {0}}, {"transferMethod", {3}}}},
    {"colour matrix with shapes, filter, blends and grades", "VantrelColorPlus",
     HostProfile::Unknown, "Source", "Reference", kShort,
     With({{"matchMode", {0}}, {"transferMethod", {4}}, {"gammaSpace", {2}}}, kColorPlusShapes)},
    {"histogram L*a*b* between two keyframes, with shapes", "VantrelColorPlus",
     HostProfile::Unknown, "Source", "Reference", kByte,
     With({{"matchMode", {2}}, {"transferMethod", {2}}, kTwoReferenceKeys}, kColorPlusShapes), 5.0},
    {"Source view with its shape", "VantrelColorPlus", HostProfile::Unknown, "Source", "Reference",
     kByte, With({{"display", {1}}}, kColorPlusShapes)},
    {"Reference view between two keyframes", "VantrelColorPlus", HostProfile::Unknown, "Source",
     "Reference", kFloat, With({{"display", {2}}, kTwoReferenceKeys}, kColorPlusShapes), 5.0},

    // VantrelColor: each method on its road, the general road in each colour space with a
    // pre-adjustment, the limit and windows, a still, a dissolve between stills, the stored
    // analysis, the colour source shown, and Vegas.
    {"mean shift, pointwise road",
     "VantrelColor",
     HostProfile::Fusion,
     "Target",
     "GetColorFrom",
     kByte,
     {{"transferMethod", {1}}}},
    {"gain and offset, pointwise road",
     "VantrelColor",
     HostProfile::Fusion,
     "Target",
     "GetColorFrom",
     kShort,
     {{"transferMethod", {2}}, {"gammaSpace", {1}}}},
    {"histogram 1, level road",
     "VantrelColor",
     HostProfile::Fusion,
     "Target",
     "GetColorFrom",
     kByte,
     {{"transferMethod", {3}}}},
    {"histogram 2, float road",
     "VantrelColor",
     HostProfile::Fusion,
     "Target",
     "GetColorFrom",
     kFloat,
     {{"transferMethod", {4}}}},
    {"histogram 2 in L*a*b*, compressed highlights, limit and blend",
     "VantrelColor",
     HostProfile::Fusion,
     "Target",
     "GetColorFrom",
     kShort,
     {{"transferMethod", {4}},
      {"colorSpace", {1}},
      {"preAdjustmentMode", {1}},
      {"adjustmentAmount", {60}},
      {"limitAmount", {30}},
      {"blendWithOriginal", {70}}}},
    {"mean shift in Luminance, pre-equalized, in windows", "VantrelColor", HostProfile::Fusion,
     "Target", "GetColorFrom", kFloat,
     With({{"transferMethod", {1}}, {"colorSpace", {2}}, {"preAdjustmentMode", {2}}},
          kColorWindows)},
    {"gain and offset to still 1, gamma compensated",
     "VantrelColor",
     HostProfile::Fusion,
     "Target",
     "GetColorFrom",
     kByte,
     {{"transferMethod", {2}}, {"frameToMatch", {1}}, {"preAdjustmentMode", {3}}},
     0.0,
     {{"setStillTime", 1, 2.0}}},
    {"histogram 2, a dissolve between stills 1 and 2, in windows",
     "VantrelColor",
     HostProfile::Fusion,
     "Target",
     "GetColorFrom",
     kShort,
     With({{"transferMethod", {4}}, {"frameToMatch", {1}, {{0.0, {1}}, {4.0, {5}}, {10.0, {2}}}}},
          kColorWindows),
     5.0,
     {{"setStillTime", 1, 1.0}, {"setStillTime", 2, 8.0}}},
    {"stored analysis",
     "VantrelColor",
     HostProfile::Fusion,
     "Target",
     "GetColorFrom",
     kByte,
     {{"transferMethod", {5}}}},
    {"colour source shown, still 1",
     "VantrelColor",
     HostProfile::Fusion,
     "Target",
     "GetColorFrom",
     kByte,
     With({{"transferMethod", {6}}, {"frameToMatch", {1}}}, kColorWindows),
     0.0,
     {{"setStillTime", 1, 2.0}}},
    {"Vegas's first render, histogram 2 in windows drawn", "VantrelColor", HostProfile::Vegas,
     "Foreground", "Background", kByte, With({{"transferMethod", {4}}}, kColorWindows)},
    {"Vegas's first render, gain and offset",
     "VantrelColor",
     HostProfile::Vegas,
     "Foreground",
     "Background",
     kByte,
     {{"transferMethod", {2}}}},

    // VantrelColorBasic: each method on its road, the general road with the amount, limit and
    // each colour space, a single reference frame, the reference shown, and Catalyst Edit.
    {"mean shift, pointwise road",
     "VantrelColorBasic",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kByte,
     {{"transferMethod", {1}}}},
    {"histogram 1, level road",
     "VantrelColorBasic",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kShort,
     {{"transferMethod", {3}}}},
    {"histogram 2, float road",
     "VantrelColorBasic",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kFloat,
     {{"transferMethod", {4}}}},
    {"histogram 2 in Chroma, amount and limit, single frame",
     "VantrelColorBasic",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kShort,
     {{"transferMethod", {4}},
      {"colorSpace", {3}},
      {"gammaSpace", {2}},
      {"applyAmount", {70}},
      {"limitChange", {40}},
      {"matchMode", {1}},
      {"referenceFrame", {3}}}},
    {"gain and offset in Luminance",
     "VantrelColorBasic",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kFloat,
     {{"transferMethod", {2}}, {"colorSpace", {2}}, {"limitChange", {120}}}},
    {"stored analysis",
     "VantrelColorBasic",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kByte,
     {{"transferMethod", {5}}}},
    {"reference shown, single frame",
     "VantrelColorBasic",
     HostProfile::Unknown,
     "Source",
     "Reference",
     kByte,
     {{"transferMethod", {6}}, {"matchMode", {1}}, {"referenceFrame", {2}}}},
    {"Catalyst Edit's first render, histogram 2 in L*a*b*",
     "VantrelColorBasic",
     HostProfile::CatalystEdit,
     "Source",
     "Reference",
     kByte,
     {{"transferMethod", {4}}, {"colorSpace", {1}}}},
};

std::string Bundle(const char* effect) {
  return std::string(VANTREL_BUNDLES_DIR) + "/" + effect + ".ofx.bundle";
}

TEST(ReadCounts, EveryRenderReadsEachSettingOnce) {
  for (const ReadCase& c : kCases) {
    SCOPED_TRACE(std::string(c.effect) + ": " + c.road + " (" + c.depth + ")");
    vtest::LoadedEffect l(Bundle(c.effect), c.host(), kOfxImageEffectContextGeneral, true);
    ASSERT_TRUE(l.ok());
    for (const Setting& s : c.settings) {
      standin::Param* p = l.param(s.name);
      ASSERT_NE(p, nullptr) << s.name;
      p->setValue(ParamValue{s.value, {}});
      for (const auto& [time, value] : s.keys) p->setKey(time, ParamValue{value, {}});
    }
    for (const UserChange& u : c.userChanges) {
      ASSERT_EQ(l.set(u.name, {u.value}, u.time), kOfxStatOK);
    }
    standin::Clip* target = l.instance->clip(c.target);
    standin::Clip* reference = l.instance->clip(c.reference);
    ASSERT_TRUE(target && reference);
    target->connect(vtest::ReuseFrame(kWidth, kHeight, c.depth, 0, 1.0f));
    reference->connect(vtest::ReuseFrame(kWidth, kHeight, c.depth, 3, 0.8f));
    l.instance->setOutput(ImageBuffer::Create(kWidth, kHeight, c.depth, kOfxImageComponentRGBA));

    const auto& params = l.instance->effect().params().params();
    for (const auto& p : params) p->clearReads();
    ASSERT_EQ(l.instance->render(c.time), kOfxStatOK);
    int read = 0;
    for (const auto& p : params) {
      for (const auto& [time, reads] : p->reads()) {
        ++read;
        EXPECT_EQ(reads, 1) << p->name() << " at " << time;
      }
    }
    // The render read its settings at all.
    EXPECT_GT(read, 0);
    EXPECT_EQ(l.host.liveImages(), 0);
  }
}

} // namespace read_counts_tests
