// The shorter roads of the matching render (per-channel tables for 8-bit and 16-bit, one fused
// pass for float) against the general road, byte for byte: the shipped bundle and a build with
// the shorter roads off render the same frames with the same settings. The frames hold every
// level of their depth (every one of 8-bit, every one of 16-bit in the 256 x 256 frame), so a
// wrong table entry anywhere shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/road_frames.h"

namespace {

using vtest::ExpectSameRender;
using vtest::Levels;
using vtest::Reference;
using Case = vtest::RoadCase;
using standin::HostProfile;
using standin::ImageBuffer;

const vtest::RoadEffect kColorBasic = {VANTREL_COLORBASIC_BUNDLE,
                                       VANTREL_COLORBASIC_GENERAL_BUNDLE,
                                       "Source",
                                       "Reference",
                                       &HostProfile::Unknown,
                                       {},
                                       vtest::EmptyStoredText};

// Every render sets all five of the match's settings.
struct Settings {
  int method;
  int colorSpace = 0;
  int gammaSpace = 0;
  double amount = 100.0;
  double limit = 0.0;
};

vtest::RoadSettings Of(const Settings& s) {
  return {{"transferMethod", s.method},
          {"colorSpace", s.colorSpace},
          {"gammaSpace", s.gammaSpace},
          {"applyAmount", s.amount},
          {"limitChange", s.limit}};
}

// A render of source against reference with both premultiplied or both straight.
Case FramesCase(const char* depth, std::shared_ptr<ImageBuffer> source,
                std::shared_ptr<ImageBuffer> reference, const char* premultiplication,
                const Settings& s) {
  Case c;
  c.what = std::string(depth) + " " + premultiplication;
  c.source = std::move(source);
  c.reference = std::move(reference);
  c.premultiplication = premultiplication;
  c.settings = Of(s);
  return c;
}

// A textured scene exposed up and down: its shadows and highlights clipped into long runs of the
// first and the last level.
std::shared_ptr<ImageBuffer> Clipped(int width, int height, const char* depth) {
  return vtest::MakeImage(
      width, height,
      [](int x, int y) {
        const auto s = vtest::TexturedScene(x, y);
        vtest::Pixel p;
        for (int c = 0; c < 3; ++c) p[c] = std::clamp(2.0f * s[c] - 0.5f, 0.0f, 1.0f);
        p[3] = 1.0f;
        return p;
      },
      depth);
}

const char* const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat};

// A case of Levels against a Reference, the Source's width or alphas varied.
struct Variant {
  const char* what;
  Settings settings;
  float sourceAlpha = 1.0f;
  float referenceAlpha = 1.0f;
  int sourceWidth = 37;
};

Case VariantCase(const Variant& v, const char* depth) {
  return vtest::VariantCase(
      {v.what, Of(v.settings), v.sourceAlpha, v.referenceAlpha, v.sourceWidth}, depth);
}

void ExpectSameRoads(const std::vector<Case>& cases, HostProfile (*profile)() = nullptr) {
  vtest::ExpectSameRoads(kColorBasic, cases, profile);
}

vtest::RoadSettings Grid(double method, double gamma, double amount) {
  return Of(Settings{static_cast<int>(method), 0, static_cast<int>(gamma), amount, 0.0});
}

TEST(ColorBasicRoads, EveryPointwiseMatchGivesTheGeneralRoadsBytes) {
  for (const char* depth : kDepths) {
    ExpectSameRoads(
        vtest::GridCases(depth, {1.0, 2.0}, {100.0, 40.0, 0.0, 150.0}, {{29, 17}}, &Grid));
  }
}

TEST(ColorBasicRoads, HistogramMatchesOnTheLevelsGiveTheGeneralRoadsBytes) {
  // Both histogram methods in every gamma space with and without a mix, against references of two
  // sizes; and what the levels must leave to the
  // general road (alpha that is not full on either side, other spaces, the limit, a smaller
  // Source).
  for (const char* depth : kDepths) {
    std::vector<Case> cases =
        vtest::GridCases(depth, {3.0, 4.0}, {100.0, 40.0, 150.0}, {{29, 17}, {64, 48}}, &Grid);
    const Variant variants[] = {
        {"Lab", {3, 1}},
        {"Luminance", {4, 2}},
        {"limit just above its threshold", {3, 0, 0, 100.0, 0.11}},
        {"half alpha Source", {4, 0, 1, 70.0}, 0.5f},
        {"half alpha reference", {3, 0, 2, 100.0}, 1.0f, 0.5f},
        {"transparent reference", {4}, 1.0f, 0.0f},
        {"smaller Source", {3}, 1.0f, 1.0f, 21},
    };
    for (const Variant& v : variants) cases.push_back(VariantCase(v, depth));
    // Straight colour under alpha that is not full needs no straightening: a float Source and
    // reference are read where they lie, and the result is premultiplied for the Output.
    for (int method : {3, 4})
      for (double amount : {100.0, 40.0}) {
        Case c = FramesCase(depth, Levels(37, 23, depth, 0.5f), Reference(29, 17, depth, 0.75f),
                            kOfxImageUnPreMultiplied, Settings{method, 0, 0, amount, 0.0});
        c.what += " half alpha";
        c.reference->premultiplication = kOfxImageUnPreMultiplied;
        c.outputPremultiplication = kOfxImagePreMultiplied;
        cases.push_back(c);
      }
    // A clipped Source in linear light, where the match is the rank match: from the levels'
    // counts on the shorter road.
    for (int method : {3, 4})
      for (double amount : {100.0, 50.0}) {
        Case c = FramesCase(depth, Clipped(41, 27, depth), Reference(64, 48, depth),
                            kOfxImagePreMultiplied, Settings{method, 0, 2, amount, 0.0});
        c.what += " clipped";
        cases.push_back(c);
      }
    ExpectSameRoads(cases);
  }
}

TEST(ColorBasicRoads, EdgesAndMatchesLeftToTheGeneralRoadAgree) {
  // What the shorter roads must leave to the general one (other spaces, the limit, alpha that is
  // not full, a smaller Source, a reference to straighten), and the amount and limit edges.
  const Variant variants[] = {
      {"Lab", {1, 1}},
      {"Luminance", {2, 2}},
      {"Chroma", {1, 3, 1}},
      {"limit at its threshold", {1, 0, 0, 100.0, 0.1}},
      {"limit just above it", {2, 0, 0, 100.0, 0.11}},
      {"limit 150", {1, 0, 2, 60.0, 150.0}},
      {"amount at the mix threshold", {1, 0, 0, 99.91}},
      {"amount just inside it", {2, 0, 1, 100.005}},
      {"half alpha Source", {1, 0, 1, 70.0}, 0.5f},
      {"transparent Source", {2}, 0.0f},
      {"half alpha reference", {2, 0, 2, 100.0}, 1.0f, 0.5f},
      {"smaller Source", {1}, 1.0f, 1.0f, 21},
      {"histogram", {3, 0, 1}},
      {"nothing to measure in the reference", {1}, 1.0f, 0.0f},
  };
  for (const char* depth : kDepths) {
    std::vector<Case> cases;
    for (const Variant& v : variants) cases.push_back(VariantCase(v, depth));
    ExpectSameRoads(cases);
  }
}

TEST(ColorBasicRoads, NukeAndUnpremultipliedOutputsAgree) {
  // Nuke straightens whatever it is handed and wants premultiplied colour back; another host may
  // mark the Output straight.
  const std::vector<vtest::StraightRender> renders = {
      {1.0f, Of({2, 0, 1, 65.0})},
      {1.0f, Of({3, 0, 0, 65.0})},
      {1.0f, Of({4, 0, 0, 100.0})},
  };
  for (HostProfile (*profile)() : {&HostProfile::Nuke, &HostProfile::Unknown}) {
    ExpectSameRoads(vtest::StraightCases(renders), profile);
  }
}

} // namespace

namespace {

// Each analysable method stored (in RGB and in L*a*b*) from the same frames, then applied with
// the stored analysis in every colour space, two gamma spaces and two amounts, by one build.
std::vector<vtest::RoadResult> StoredAnalysisRenders(const char* bundle, const char* depth) {
  std::vector<vtest::RoadResult> results;
  vtest::Road road(kColorBasic, bundle, HostProfile::Unknown());
  EXPECT_TRUE(road.ok());
  if (!road.ok()) return results;
  const auto source = vtest::EveryLevel(depth);
  const auto reference = Reference(29, 17, depth);
  for (int analysed = 1; analysed <= 4; ++analysed)
    for (int storedSpace : {0, 1}) {
      source->premultiplication = kOfxImagePreMultiplied;
      road.instance->clip("Source")->connect(source);
      road.instance->clip("Reference")->connect(reference);
      road.param("transferMethod")->setValue(standin::ParamValue{{double(analysed)}, {}});
      road.param("colorSpace")->setValue(standin::ParamValue{{double(storedSpace)}, {}});
      road.param("gammaSpace")->setValue(standin::ParamValue{{0.0}, {}});
      // A check box on this host: ticked, the analysis is stored.
      EXPECT_EQ(road.set("storeAnalysis", {1}), kOfxStatOK);
      for (int space = 0; space < 4; ++space)
        for (int gamma : {0, 2})
          for (double amount : {100.0, 40.0, 0.0, 150.0}) {
            results.push_back(road.run(FramesCase(depth, source, reference, kOfxImagePreMultiplied,
                                                  Settings{5, space, gamma, amount, 0.0})));
          }
    }
  return results;
}

TEST(ColorBasicRoads, StoredAnalysisGivesTheGeneralRoadsBytes) {
  for (const char* depth : kDepths) {
    SCOPED_TRACE(depth);
    const std::vector<vtest::RoadResult> fused = StoredAnalysisRenders(kColorBasic.shipped, depth);
    const std::vector<vtest::RoadResult> general =
        StoredAnalysisRenders(kColorBasic.general, depth);
    ASSERT_EQ(fused.size(), general.size());
    for (size_t i = 0; i < fused.size(); ++i) {
      SCOPED_TRACE("case " + std::to_string(i));
      ExpectSameRender(fused[i], general[i]);
    }
  }
}

} // namespace
