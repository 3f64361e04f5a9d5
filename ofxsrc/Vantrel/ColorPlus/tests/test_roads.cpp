// The shorter roads of the matching render (per-channel tables for 8-bit and 16-bit, one fused
// pass for float) against the general road, byte for byte: the shipped bundle and a build with
// the shorter roads off render the same frames with the same settings. The frames hold every
// level of their depth, so a wrong table entry anywhere shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/road_frames.h"

namespace {

using vtest::Levels;
using vtest::Reference;
using Case = vtest::RoadCase;
using Variant = vtest::RoadVariant;
using vtest::RoadSettings;
using standin::HostProfile;

// Every frame is matched (the default match mode waits for a keyframe).
const vtest::RoadEffect kColorPlus = {VANTREL_COLORPLUS_BUNDLE,
                                      VANTREL_COLORPLUS_GENERAL_BUNDLE,
                                      "Source",
                                      "Reference",
                                      &HostProfile::Unknown,
                                      {{"matchMode", 0}}};

void ExpectSameRoads(const std::vector<Case>& cases, HostProfile (*profile)() = nullptr) {
  vtest::ExpectSameRoads(kColorPlus, cases, profile);
}

const char* const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat};

RoadSettings Grid(double method, double gamma, double amount) {
  return {{"transferMethod", method}, {"gammaSpace", gamma}, {"applyAmount", amount}};
}

TEST(ColorPlusRoads, EveryPointwiseMatchGivesTheGeneralRoadsBytes) {
  for (const char* depth : kDepths) {
    ExpectSameRoads(
        vtest::GridCases(depth, {0.0, 1.0}, {100.0, 40.0, 0.0, 150.0}, {{29, 17}}, &Grid));
  }
}

TEST(ColorPlusRoads, EdgesAndMatchesLeftToTheGeneralRoadAgree) {
  const std::vector<Variant> variants = {
      {"histogram", {{"transferMethod", 3}}},
      {"colour matrix", {{"transferMethod", 4}, {"gammaSpace", 1}}},
      {"filter", {{"transferMethod", 0}, {"filter", 1}}},
      {"source circle", {{"transferMethod", 1}, {"srcShape", 1}}},
      {"reference window", {{"transferMethod", 0}, {"refShape", 2}}},
      {"shapes without masking", {{"transferMethod", 0}, {"srcShape", 1}, {"applyMasking", 0}}},
      {"hue blend", {{"transferMethod", 0}, {"blendSourceHue", 30}}},
      {"small negative saturation", {{"transferMethod", 1}, {"blendSourceSaturation", -0.05}}},
      {"lift", {{"transferMethod", 0}, {"shadowsLift", 0.2}}},
      {"highlights gain", {{"transferMethod", 1}, {"highlightsGain", 0.2}}},
      {"amount at the mix threshold", {{"transferMethod", 0}, {"applyAmount", 99.91}}},
      {"half alpha Source", {{"transferMethod", 0}, {"gammaSpace", 2}}, 0.5f},
      {"transparent Source", {{"transferMethod", 1}}, 0.0f},
      {"half alpha reference", {{"transferMethod", 1}, {"applyAmount", 60}}, 1.0f, 0.5f},
      {"smaller Source", {{"transferMethod", 0}}, 1.0f, 1.0f, 21},
      {"nothing to measure in the reference", {{"transferMethod", 0}}, 1.0f, 0.0f},
  };
  for (const char* depth : kDepths) ExpectSameRoads(vtest::VariantCases(variants, depth));
}

TEST(ColorPlusRoads, HistogramMatchesGiveTheGeneralRoadsBytes) {
  // Both histogram methods (RGB on the levels of 8-bit and 16-bit, both read in place from
  // float) in every gamma space with and without a mix, against references of two sizes; and
  // what must stay on the general road: alpha that is not full, shapes, the filter, the blends
  // and grades, a smaller Source, and the amounts about the mix threshold.
  for (const char* depth : kDepths) {
    std::vector<Case> cases =
        vtest::GridCases(depth, {2.0, 3.0}, {100.0, 40.0, 150.0}, {{29, 17}, {64, 48}}, &Grid);
    // clang-format off
    const std::vector<Variant> variants = {
        {"half alpha Source", {{"transferMethod", 3}, {"applyAmount", 70}}, 0.5f},
        {"half alpha reference", {{"transferMethod", 3}}, 1.0f, 0.5f},
        {"half alpha Lab", {{"transferMethod", 2}}, 0.5f, 0.5f},
        {"transparent reference", {{"transferMethod", 3}}, 1.0f, 0.0f},
        {"transparent Source", {{"transferMethod", 2}}, 0.0f},
        {"straight half alpha", {{"transferMethod", 3}, {"applyAmount", 40}}, 0.5f, 0.75f, 37,
         kOfxImageUnPreMultiplied},
        {"straight half alpha Lab", {{"transferMethod", 2}}, 0.5f, 0.75f, 37,
         kOfxImageUnPreMultiplied},
        {"smaller Source", {{"transferMethod", 3}}, 1.0f, 1.0f, 21},
        {"source circle", {{"transferMethod", 3}, {"srcShape", 1}}},
        {"reference window", {{"transferMethod", 2}, {"refShape", 2}}},
        {"shapes without masking", {{"transferMethod", 3}, {"srcShape", 1}, {"applyMasking", 0}}},
        {"filter", {{"transferMethod", 3}, {"filter", 1}}},
        {"hue blend", {{"transferMethod", 3}, {"blendSourceHue", 30}}},
        {"negative saturation", {{"transferMethod", 2}, {"blendSourceSaturation", -20}}},
        {"lift", {{"transferMethod", 3}, {"shadowsLift", 0.2}}},
        {"highlights gain", {{"transferMethod", 2}, {"highlightsGain", 0.2}}},
        {"amount at the mix threshold", {{"transferMethod", 3}, {"applyAmount", 99.9}}},
        {"amount just inside it", {{"transferMethod", 3}, {"applyAmount", 99.91}}},
        {"amount at the upper threshold", {{"transferMethod", 3}, {"applyAmount", 100.01}}},
        {"amount 0", {{"transferMethod", 3}, {"applyAmount", 0}}},
        {"nothing to measure in the reference", {{"transferMethod", 3}}, 1.0f, 0.0f},
    };
    // clang-format on
    for (const Variant& v : variants) cases.push_back(vtest::VariantCase(v, depth));
    ExpectSameRoads(cases);
  }
}

TEST(ColorPlusRoads, NukeAndUnpremultipliedOutputsAgree) {
  // A statistic match against a reference to straighten; the histogram methods, from opaque
  // frames and from a reference to straighten.
  const std::vector<vtest::StraightRender> renders = {
      {0.5f, {{"transferMethod", 1}, {"gammaSpace", 1}, {"applyAmount", 65}}},
      {1.0f, {{"transferMethod", 3}, {"applyAmount", 65}}},
      {1.0f, {{"transferMethod", 2}}},
      {0.5f, {{"transferMethod", 3}}},
  };
  for (HostProfile (*profile)() : {&HostProfile::Nuke, &HostProfile::Unknown}) {
    ExpectSameRoads(vtest::StraightCases(renders), profile);
  }
}

} // namespace
