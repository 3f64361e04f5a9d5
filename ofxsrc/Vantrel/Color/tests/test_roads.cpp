// The shorter roads of the matching render (per-channel tables for 8-bit and 16-bit, one fused
// pass for float) against the general road, byte for byte: the shipped bundle and a build with
// the shorter roads off render the same frames with the same settings. The frames hold every
// level of their depth, so a wrong table entry anywhere shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/road_frames.h"

namespace {

using vtest::ExpectSameRender;
using vtest::Levels;
using vtest::Reference;
using Case = vtest::RoadCase;
using Variant = vtest::RoadVariant;
using vtest::RoadSettings;
using standin::HostProfile;

// The test build that loads on every host; the shipped one loads only on Vegas and Fusion.
const vtest::RoadEffect kColor = {VANTREL_COLOR_EVERY_HOST_BUNDLE,
                                  VANTREL_COLOR_GENERAL_BUNDLE,
                                  "Target",
                                  "GetColorFrom",
                                  &HostProfile::Fusion,
                                  {},
                                  vtest::EmptyStoredText};

void ExpectSameRoads(const std::vector<Case>& cases, HostProfile (*profile)() = nullptr) {
  vtest::ExpectSameRoads(kColor, cases, profile);
}

const char* const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat};

RoadSettings Grid(double method, double gamma, double amount) {
  return {{"transferMethod", method}, {"gammaSpace", gamma}, {"blendWithOriginal", amount}};
}

TEST(ColorRoads, EveryPointwiseMatchGivesTheGeneralRoadsBytes) {
  for (const char* depth : kDepths) {
    ExpectSameRoads(
        vtest::GridCases(depth, {1.0, 2.0}, {100.0, 40.0, 0.0, 150.0}, {{29, 17}}, &Grid));
  }
}

TEST(ColorRoads, EdgesAndMatchesLeftToTheGeneralRoadAgree) {
  const std::vector<Variant> variants = {
      {"histogram", {{"transferMethod", 3}, {"gammaSpace", 1}}},
      {"Lab", {{"transferMethod", 1}, {"colorSpace", 1}}},
      {"Luminance", {{"transferMethod", 2}, {"colorSpace", 2}}},
      {"compress highlights", {{"transferMethod", 1}, {"preAdjustmentMode", 1}}},
      {"pre-equalize", {{"transferMethod", 2}, {"preAdjustmentMode", 2}}},
      {"window match", {{"transferMethod", 1}, {"windowMatch", 1}}},
      {"limit at its threshold", {{"transferMethod", 1}, {"limitAmount", 0.1}}},
      {"limit above it", {{"transferMethod", 2}, {"limitAmount", 30}}},
      {"unset still", {{"transferMethod", 1}, {"frameToMatch", 1}}},
      {"blend at the mix threshold", {{"transferMethod", 1}, {"blendWithOriginal", 99.91}}},
      {"half alpha Source", {{"transferMethod", 1}, {"gammaSpace", 2}}, 0.5f},
      {"transparent Source", {{"transferMethod", 2}}, 0.0f},
      {"half alpha reference", {{"transferMethod", 2}, {"blendWithOriginal", 60}}, 1.0f, 0.5f},
      {"smaller Source", {{"transferMethod", 1}}, 1.0f, 1.0f, 21},
      {"nothing to measure in the reference", {{"transferMethod", 1}}, 1.0f, 0.0f},
  };

  for (const char* depth : kDepths) ExpectSameRoads(vtest::VariantCases(variants, depth));
}

TEST(ColorRoads, HistogramMatchesGiveTheGeneralRoadsBytes) {
  // Both histogram methods (on the levels of 8-bit and 16-bit, read in place from float) in every
  // gamma space with and without a blend, against references of two sizes; and what the shorter
  // roads must leave to the general road: alpha that is not full, the other spaces,
  // pre-adjustments, windows, the limit, a smaller Source, an unset still and the blends about
  // the mix threshold.
  for (const char* depth : kDepths) {
    std::vector<Case> cases =
        vtest::GridCases(depth, {3.0, 4.0}, {100.0, 40.0, 150.0}, {{29, 17}, {64, 48}}, &Grid);
    const std::vector<Variant> variants = {
        {"half alpha Source", {{"transferMethod", 3}, {"blendWithOriginal", 70}}, 0.5f},
        // Straight colour under alpha that is not full needs no straightening: a float Source
        // and colour frame are read where they lie, and the result premultiplied for the Output.
        {"straight half alpha",
         {{"transferMethod", 3}, {"blendWithOriginal", 40}},
         0.5f,
         0.75f,
         37,
         kOfxImageUnPreMultiplied},
        {"straight half alpha", {{"transferMethod", 4}}, 0.5f, 0.75f, 37, kOfxImageUnPreMultiplied},
        {"half alpha reference", {{"transferMethod", 4}, {"gammaSpace", 2}}, 1.0f, 0.5f},
        {"transparent reference", {{"transferMethod", 3}}, 1.0f, 0.0f},
        {"Lab", {{"transferMethod", 4}, {"colorSpace", 1}}},
        {"Luminance", {{"transferMethod", 3}, {"colorSpace", 2}}},
        {"compress highlights", {{"transferMethod", 4}, {"preAdjustmentMode", 1}}},
        {"pre-equalize", {{"transferMethod", 3}, {"preAdjustmentMode", 2}}},
        {"window match", {{"transferMethod", 4}, {"windowMatch", 1}}},
        {"limit at its threshold", {{"transferMethod", 3}, {"limitAmount", 0.1}}},
        {"limit above it", {{"transferMethod", 4}, {"limitAmount", 30}}},
        {"unset still", {{"transferMethod", 4}, {"frameToMatch", 1}}},
        {"blend at the mix threshold", {{"transferMethod", 4}, {"blendWithOriginal", 99.9}}},
        {"blend just inside it", {{"transferMethod", 3}, {"blendWithOriginal", 99.91}}},
        {"blend at the upper threshold", {{"transferMethod", 4}, {"blendWithOriginal", 100.01}}},
        {"blend 0", {{"transferMethod", 3}, {"blendWithOriginal", 0}}},
        {"smaller Source", {{"transferMethod", 4}}, 1.0f, 1.0f, 21},
    };
    for (const Variant& v : variants) cases.push_back(vtest::VariantCase(v, depth));
    ExpectSameRoads(cases);
  }
}

TEST(ColorRoads, NukeAndUnpremultipliedOutputsAgree) {
  // A statistic match against a reference to straighten; the histogram methods, from opaque
  // frames and from a reference to straighten.
  const std::vector<vtest::StraightRender> renders = {
      {0.5f, {{"transferMethod", 2}, {"gammaSpace", 1}, {"blendWithOriginal", 65}}},
      {1.0f, {{"transferMethod", 3}, {"blendWithOriginal", 65}}},
      {1.0f, {{"transferMethod", 4}, {"gammaSpace", 2}}},
      {0.5f, {{"transferMethod", 4}}},
  };
  for (HostProfile (*profile)() : {&HostProfile::Nuke, &HostProfile::Fusion}) {
    ExpectSameRoads(vtest::StraightCases(renders), profile);
  }
}

} // namespace

namespace {

// Each analysable method stored (in RGB and in L*a*b*) from the same frames, then applied with
// the stored analysis in every colour space, with and without windows, two gamma spaces and two
// blends, by one build (Fusion: a push button).
std::vector<vtest::RoadResult> StoredAnalysisRenders(const char* bundle, const char* depth) {
  std::vector<vtest::RoadResult> results;
  vtest::Road road(kColor, bundle, HostProfile::Fusion());
  EXPECT_TRUE(road.ok());
  if (!road.ok()) return results;
  Case c;
  c.source = vtest::EveryLevel(depth);
  c.reference = Reference(29, 17, depth);
  for (double analysed = 1; analysed <= 4; ++analysed)
    for (double storedSpace : {0.0, 1.0}) {
      road.instance->clip("Target")->connect(c.source);
      road.instance->clip("GetColorFrom")->connect(c.reference);
      road.param("transferMethod")->setValue(standin::ParamValue{{analysed}, {}});
      road.param("colorSpace")->setValue(standin::ParamValue{{storedSpace}, {}});
      EXPECT_EQ(road.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter,
                                               "storeAnalysis", 0),
                kOfxStatOK);
      for (double space : {0.0, 1.0, 2.0})
        for (double windows : {0.0, 1.0})
          for (double gamma : {0.0, 2.0})
            for (double blend : {100.0, 40.0, 0.0, 150.0}) {
              c.settings = {{"transferMethod", 5},
                            {"colorSpace", space},
                            {"windowMatch", windows},
                            {"gammaSpace", gamma},
                            {"blendWithOriginal", blend}};
              results.push_back(road.run(c));
            }
    }
  return results;
}

TEST(ColorRoads, StoredAnalysisGivesTheGeneralRoadsBytes) {
  for (const char* depth : kDepths) {
    SCOPED_TRACE(depth);
    const std::vector<vtest::RoadResult> fused = StoredAnalysisRenders(kColor.shipped, depth);
    const std::vector<vtest::RoadResult> general = StoredAnalysisRenders(kColor.general, depth);
    ASSERT_EQ(fused.size(), general.size());
    for (size_t i = 0; i < fused.size(); ++i) {
      SCOPED_TRACE("case " + std::to_string(i));
      ExpectSameRender(fused[i], general[i]);
    }
  }
}

} // namespace
