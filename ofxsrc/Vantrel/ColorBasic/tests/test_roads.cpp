// The shorter roads of the matching render (per-channel tables for 8-bit and 16-bit, one fused
// pass for float) against the general road, byte for byte: the shipped bundle and a build with
// the shorter roads off render the same frames with the same settings. The frames hold every
// level of their depth (every one of 8-bit, every one of 16-bit in the 256 x 256 frame), so a
// wrong table entry anywhere shows.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "colorbasic_support.h"
#include "testsupport/road_frames.h"

namespace {

using vtest::ExpectSameRender;
using vtest::Levels;
using vtest::Reference;
using namespace colorbasic_test;

struct Frames {
  std::shared_ptr<ImageBuffer> source, reference;
  std::string sourcePremultiplication = kOfxImagePreMultiplied;
  std::string outputPremultiplication = kOfxImagePreMultiplied;
  int outputWidth = 0; // 0: the Source's
};

struct Settings {
  int method;
  int colorSpace = 0;
  int gammaSpace = 0;
  double amount = 100.0;
  double limit = 0.0;
};

std::string Describe(const Settings& s) {
  return "method " + std::to_string(s.method) + " space " + std::to_string(s.colorSpace) +
         " gamma " + std::to_string(s.gammaSpace) + " amount " + std::to_string(s.amount) +
         " limit " + std::to_string(s.limit);
}

// One effect of a build, its instance kept across renders as a host keeps it.
struct Road : Effect {
  explicit Road(Build build, HostProfile profile = HostProfile::Unknown())
      : Effect(std::move(profile), build) {}
  // The render's status, output and messages.
  struct Result {
    OfxStatus status;
    std::shared_ptr<ImageBuffer> output;
    std::vector<std::string> messages;
  };
  Result run(const Frames& f, const Settings& s) {
    f.source->premultiplication = f.sourcePremultiplication;
    instance->clip("Source")->connect(f.source);
    instance->clip("Reference")->connect(f.reference);
    setValue("transferMethod", s.method);
    setValue("colorSpace", s.colorSpace);
    setValue("gammaSpace", s.gammaSpace);
    setValue("applyAmount", s.amount);
    setValue("limitChange", s.limit);
    Result r;
    r.output = ImageBuffer::Create(f.outputWidth ? f.outputWidth : f.source->width,
                                   f.source->height, f.source->depth,
                                   kOfxImageComponentRGBA);
    r.output->premultiplication = f.outputPremultiplication;
    const size_t before = host.messages().size();
    r.status = render(0.0, r.output);
    const auto all = host.messages();
    for (size_t i = before; i < all.size(); ++i) r.messages.push_back(all[i].text);
    return r;
  }
};


const char* const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat};

struct Case {
  std::string what;
  Frames frames;
  Settings settings;
};

// A case of Levels against a Reference, the Source's width or alphas varied.
struct Variant {
  const char* what;
  Settings settings;
  float sourceAlpha = 1.0f;
  float referenceAlpha = 1.0f;
  int sourceWidth = 37;
};

Case VariantCase(const Variant& v, const char* depth) {
  Frames f;
  f.source = Levels(v.sourceWidth, 23, depth, v.sourceAlpha);
  f.reference = Reference(29, 17, depth, v.referenceAlpha);
  f.outputWidth = 37;
  return {std::string(depth) + " " + v.what, f, v.settings};
}

// Every case rendered by both builds, one instance each (the stand-in host serves one effect at
// a time), and compared.
void ExpectSameRoads(const std::vector<Case>& cases,
                     HostProfile (*profile)() = &HostProfile::Unknown) {
  std::vector<Road::Result> fused;
  {
    Road road(Build::kShipped, profile());
    ASSERT_TRUE(road.ok());
    for (const Case& c : cases) fused.push_back(road.run(c.frames, c.settings));
  }
  Road road(Build::kGeneralRoad, profile());
  ASSERT_TRUE(road.ok());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what + " " + Describe(cases[i].settings));
    ExpectSameRender(fused[i], road.run(cases[i].frames, cases[i].settings));
  }
}

TEST(ColorBasicRoads, EveryPointwiseMatchGivesTheGeneralRoadsBytes) {
  for (const char* depth : kDepths) {
    // 16-bit: every level once at 256 x 256; 8-bit and float: an odd size.
    const bool sixteen = std::string(depth) == kOfxBitDepthShort;
    Frames f;
    f.source = sixteen ? Levels(256, 256, depth) : Levels(37, 23, depth);
    f.reference = Reference(29, 17, depth);
    std::vector<Case> cases;
    for (const char* premultiplication : {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied}) {
      f.sourcePremultiplication = f.outputPremultiplication = premultiplication;
      for (int method : {1, 2})
        for (int gamma : {0, 1, 2})
          for (double amount : {100.0, 40.0, 0.0, 150.0}) {
            cases.push_back({std::string(depth) + " " + premultiplication, f,
                             Settings{method, 0, gamma, amount, 0.0}});
          }
    }
    ExpectSameRoads(cases);
  }
}

TEST(ColorBasicRoads, HistogramMatchesOnTheLevelsGiveTheGeneralRoadsBytes) {
  // Both histogram methods in every gamma space with and without a mix, against references of two
  // sizes; and what the levels must leave to the
  // general road (alpha that is not full on either side, other spaces, the limit, a smaller
  // Source).
  for (const char* depth : kDepths) {
    const bool sixteen = std::string(depth) == kOfxBitDepthShort;
    std::vector<Case> cases;
    Frames f;
    f.source = sixteen ? Levels(256, 256, depth) : Levels(37, 23, depth);
    for (const auto& reference : {Reference(29, 17, depth), Reference(64, 48, depth)}) {
      f.reference = reference;
      for (const char* premultiplication : {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied}) {
        f.sourcePremultiplication = f.outputPremultiplication = premultiplication;
        for (int method : {3, 4})
          for (int gamma : {0, 1, 2})
            for (double amount : {100.0, 40.0, 150.0}) {
              cases.push_back({std::string(depth) + " " + premultiplication, f,
                               Settings{method, 0, gamma, amount, 0.0}});
            }
      }
    }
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
        Frames e;
        e.source = Levels(37, 23, depth, 0.5f);
        e.reference = Reference(29, 17, depth, 0.75f);
        e.reference->premultiplication = kOfxImageUnPreMultiplied;
        e.sourcePremultiplication = kOfxImageUnPreMultiplied;
        cases.push_back({std::string(depth) + " straight half alpha", e,
                         Settings{method, 0, 0, amount, 0.0}});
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
  for (HostProfile (*profile)() : {&HostProfile::Nuke, &HostProfile::Unknown}) {
    std::vector<Case> cases;
    for (const char* depth : kDepths) {
      Frames f;
      f.source = Levels(31, 19, depth);
      f.reference = Reference(31, 19, depth);
      f.sourcePremultiplication = kOfxImageUnPreMultiplied;
      f.outputPremultiplication = kOfxImageUnPreMultiplied;
      cases.push_back({depth, f, Settings{2, 0, 1, 65.0}});
      cases.push_back({depth, f, Settings{3, 0, 0, 65.0}});
      cases.push_back({depth, f, Settings{4, 0, 0, 100.0}});
    }
    ExpectSameRoads(cases, profile);
  }
}

} // namespace

namespace {

// Each analysable method stored (in RGB and in L*a*b*) from the same frames, then applied with
// the stored analysis in every colour space, two gamma spaces and two amounts, by one build.
std::vector<Road::Result> StoredAnalysisRenders(Build build, const char* depth) {
  std::vector<Road::Result> results;
  Road road(build);
  EXPECT_TRUE(road.ok());
  if (!road.ok()) return results;
  const bool sixteen = std::string(depth) == kOfxBitDepthShort;
  Frames f;
  f.source = sixteen ? Levels(256, 256, depth) : Levels(37, 23, depth);
  f.reference = Reference(29, 17, depth);
  for (int analysed = 1; analysed <= 4; ++analysed)
    for (int storedSpace : {0, 1}) {
      f.source->premultiplication = kOfxImagePreMultiplied;
      road.instance->clip("Source")->connect(f.source);
      road.instance->clip("Reference")->connect(f.reference);
      road.setValue("transferMethod", analysed);
      road.setValue("colorSpace", storedSpace);
      road.setValue("gammaSpace", 0);
      EXPECT_EQ(road.press("storeAnalysis"), kOfxStatOK);
      for (int space = 0; space < 4; ++space)
        for (int gamma : {0, 2})
          for (double amount : {100.0, 40.0, 0.0, 150.0}) {
            results.push_back(road.run(f, Settings{5, space, gamma, amount, 0.0}));
          }
    }
  return results;
}

TEST(ColorBasicRoads, StoredAnalysisGivesTheGeneralRoadsBytes) {
  for (const char* depth : kDepths) {
    SCOPED_TRACE(depth);
    const std::vector<Road::Result> fused = StoredAnalysisRenders(Build::kShipped, depth);
    const std::vector<Road::Result> general = StoredAnalysisRenders(Build::kGeneralRoad, depth);
    ASSERT_EQ(fused.size(), general.size());
    for (size_t i = 0; i < fused.size(); ++i) {
      SCOPED_TRACE("case " + std::to_string(i));
      ExpectSameRender(fused[i], general[i]);
    }
  }
}

} // namespace
