// The shorter roads of the matching render (per-channel tables for 8-bit and 16-bit, one fused
// pass for float) against the general road, byte for byte: the shipped bundle and a build with
// the shorter roads off render the same frames with the same settings. The frames hold every
// level of their depth, so a wrong table entry anywhere shows.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "colorplus_support.h"
#include "testsupport/host_images.h"
#include "testsupport/road_frames.h"

namespace {

using vtest::ExpectSameRender;
using vtest::Levels;
using vtest::Reference;
using namespace colorplus_test;
using standin::ImageBuffer;
using vtest::MakeImage;
using vtest::Pixel;



using Case = vtest::RoadCase;
using Variant = vtest::RoadVariant;

struct Road : vtest::LoadedEffect {
  Road(const char* bundle, HostProfile profile)
      : LoadedEffect(bundle, std::move(profile), kGeneral, true) {}
  struct Result {
    OfxStatus status;
    std::shared_ptr<ImageBuffer> output;
    std::vector<std::string> messages;
  };
  Result run(const Case& c) {
    c.source->premultiplication = c.premultiplication;
    instance->clip("Source")->connect(c.source);
    instance->clip("Reference")->connect(c.reference);
    param("matchMode")->setValue(standin::ParamValue{{0.0}, {}});
    for (const auto& [name, value] : c.settings) {
      param(name)->setValue(standin::ParamValue{{value}, {}});
    }
    Result r;
    r.output = ImageBuffer::Create(c.outputWidth ? c.outputWidth : c.source->width,
                                   c.source->height, c.source->depth, kOfxImageComponentRGBA);
    r.output->premultiplication = c.premultiplication;
    const size_t before = host.messages().size();
    instance->setOutput(r.output);
    r.status = instance->render(0.0);
    EXPECT_EQ(host.liveImages(), 0);
    const auto all = host.messages();
    for (size_t i = before; i < all.size(); ++i) r.messages.push_back(all[i].text);
    // Back to the defaults for the next case.
    for (const auto& [name, value] : c.settings) {
      standin::Param* p = param(name);
      p->setValue(p->defaultValue());
    }
    return r;
  }
};


// Every case rendered by both builds, one instance each (the stand-in host serves one effect at
// a time), and compared. The filter's dither draws from a generator each thread keeps for itself,
// which starts anew on a new thread: each build renders on a thread of its own, so that both draw
// the same numbers whatever rendered before on the test's thread.
void ExpectSameRoads(const std::vector<Case>& cases,
                     HostProfile (*profile)() = &HostProfile::Unknown) {
  auto renderAll = [&](const char* bundle) {
    std::vector<Road::Result> results;
    std::thread([&] {
      Road road(bundle, profile());
      ASSERT_TRUE(road.ok());
      for (const Case& c : cases) results.push_back(road.run(c));
    }).join();
    return results;
  };
  const std::vector<Road::Result> fused = renderAll(VANTREL_COLORPLUS_BUNDLE);
  const std::vector<Road::Result> general = renderAll(VANTREL_COLORPLUS_GENERAL_BUNDLE);
  ASSERT_EQ(fused.size(), cases.size());
  ASSERT_EQ(general.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ExpectSameRender(fused[i], general[i]);
  }
}

const char* const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat};

TEST(ColorPlusRoads, EveryPointwiseMatchGivesTheGeneralRoadsBytes) {
  for (const char* depth : kDepths) {
    const bool sixteen = std::string(depth) == kOfxBitDepthShort;
    std::vector<Case> cases;
    for (const char* premultiplication : {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied})
      for (double method : {0.0, 1.0})
        for (double gamma : {0.0, 1.0, 2.0})
          for (double amount : {100.0, 40.0, 0.0, 150.0}) {
            Case c;
            c.what = std::string(depth) + " " + premultiplication + " method " +
                     std::to_string(method) + " gamma " + std::to_string(gamma) + " amount " +
                     std::to_string(amount);
            c.source = sixteen ? Levels(256, 256, depth) : Levels(37, 23, depth);
            c.reference = Reference(29, 17, depth);
            c.premultiplication = premultiplication;
            c.settings = {{"transferMethod", method}, {"gammaSpace", gamma},
                          {"applyAmount", amount}};
            cases.push_back(c);
          }
    ExpectSameRoads(cases);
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
  for (const char* depth : kDepths) {
    std::vector<Case> cases;
    for (const Variant& v : variants) cases.push_back(vtest::VariantCase(v, depth));
    ExpectSameRoads(cases);
  }
}

TEST(ColorPlusRoads, HistogramMatchesGiveTheGeneralRoadsBytes) {
  // Both histogram methods (RGB on the levels of 8-bit and 16-bit, both read in place from
  // float) in every gamma space with and without a mix, against references of two sizes; and
  // what must stay on the general road: alpha that is not full, shapes, the filter, the blends
  // and grades, a smaller Source, and the amounts about the mix threshold.
  for (const char* depth : kDepths) {
    const bool sixteen = std::string(depth) == kOfxBitDepthShort;
    std::vector<Case> cases;
    for (const auto& reference : {Reference(29, 17, depth), Reference(64, 48, depth)})
      for (const char* premultiplication : {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied})
        for (double method : {2.0, 3.0})
          for (double gamma : {0.0, 1.0, 2.0})
            for (double amount : {100.0, 40.0, 150.0}) {
              Case c;
              c.what = std::string(depth) + " " + premultiplication + " method " +
                       std::to_string(method) + " gamma " + std::to_string(gamma) +
                       " amount " + std::to_string(amount) + " reference width " +
                       std::to_string(reference->width);
              c.source = sixteen ? Levels(256, 256, depth) : Levels(37, 23, depth);
              c.reference = reference;
              c.premultiplication = premultiplication;
              c.settings = {{"transferMethod", method}, {"gammaSpace", gamma},
                            {"applyAmount", amount}};
              cases.push_back(c);
            }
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
    for (const Variant& v : variants) cases.push_back(vtest::VariantCase(v, depth));
    ExpectSameRoads(cases);
  }
}

TEST(ColorPlusRoads, NukeAndUnpremultipliedOutputsAgree) {
  for (HostProfile (*profile)() : {&HostProfile::Nuke, &HostProfile::Unknown}) {
    std::vector<Case> cases;
    for (const char* depth : kDepths) {
      Case c;
      c.what = depth;
      c.source = Levels(31, 19, depth);
      c.reference = Reference(31, 19, depth, 0.5f);
      c.premultiplication = kOfxImageUnPreMultiplied;
      c.settings = {{"transferMethod", 1}, {"gammaSpace", 1}, {"applyAmount", 65}};
      cases.push_back(c);
      // The histogram methods, from opaque frames and from a reference to straighten.
      c.reference = Reference(31, 19, depth);
      c.settings = {{"transferMethod", 3}, {"applyAmount", 65}};
      cases.push_back(c);
      c.settings = {{"transferMethod", 2}};
      cases.push_back(c);
      c.reference = Reference(31, 19, depth, 0.5f);
      c.settings = {{"transferMethod", 3}};
      cases.push_back(c);
    }
    ExpectSameRoads(cases, profile);
  }
}

} // namespace
