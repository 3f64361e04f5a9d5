// The colour matrix's renders pinned to the bit over the steps around its estimate: with and
// without masking, with shapes on either side, the filter, an amount that mixes, a gamma space,
// two keyframed matches, a Source of another size than the output, an opaque Reference (read
// as the host gives it) beside a semi-transparent one, clips of different depths, and float
// values that are not numbers. The working images the render keeps, where it builds its result
// and the form it estimates from may change; not one output bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "render_support.h"
#include "testsupport/same_bits.h"

namespace colorplus_render_test {
namespace {

// Renders a table of cases through the effect and compares a hash of each render with a recorded
// one. Pixel formulas describe the pictures, each case names the formulas, depths and parameter
// values to use, and the test turns them into host images, connects the clips, renders once and
// looks the hash up under the case's label and depth. Each case gets its own rig, so no parameter
// or clip carries over to the next. The hash is taken from the output image, so a change in how
// the picture is made up shows only if the output changes.
constexpr int kW = 40;
constexpr int kH = 28;

// An opaque textured scene graded by gain, shifted by shift pixels.
PixelFormula Opaque(int shift, std::array<float, 3> gain) {
  // Captures shift and gain by value, because the formula is called long after Opaque has
  // returned.
  return [=](int x, int y) {
    const std::array<float, 3> scene = vtest::TexturedScene(x + shift, y);
    Pixel p{0, 0, 0, 1};
    // Capped at 1 because a gain may exceed it: a scene value of 0.95 with gain 1.1 would give
    // 1.045 and is stored as 1.0.
    for (int c = 0; c < 3; ++c) p[c] = std::fmin(1.0f, scene[c] * gain[c]);
    return p;
  };
}

// Float values that are not numbers and infinities in a few pixels, alpha among them.
PixelFormula WithOddValues(PixelFormula scene) {
  return [scene](int x, int y) {
    Pixel p = scene(x, y);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float snan = std::numeric_limits<float>::signaling_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The three tests are independent and write different channels, so one pixel can take several:
    // (0, 0) meets all of them, while (2, 3) gives 14 + 9 = 23 and changes only alpha. Blue is
    // never touched.
    if ((x * 7 + y * 3) % 23 == 0) p[3] = snan;
    if ((x * 5 + y) % 29 == 0) p[1] = nan;
    if ((x + y * 11) % 31 == 0) p[0] = inf;
    return p;
  };
}

// Filled by position in the table below, so the order of the fields matters. A new field belongs
// at the end with a default, or the existing rows would fill the wrong members.
struct Case {
  const char* label;
  const char* depth;
  PixelFormula source;
  PixelFormula reference;
  std::vector<std::pair<const char*, std::vector<double>>> settings;
  int sourceWidth = kW;                 // the output is kW x kH
  const char* referenceDepth = nullptr; // the source's when null
  bool keyframes = false;               // two reference keys, the render between them
  // Float only: signalling not-a-numbers written into some of the Source's alpha (the host
  // image's colour straight, so that nothing before the match touches them).
  bool signallingAlpha = false;
};

// Signalling not-a-numbers in some alpha values of a float host image, written as bits: a value
// set through arithmetic would arrive quieted.
void PutSignallingAlpha(ImageBuffer& image) {
  const float snan = std::numeric_limits<float>::signaling_NaN();
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if ((x * 7 + y * 3) % 13 == 0) {
        // Counted from the image's own x1 and y1, as its bounds need not start at zero. The cast
        // holds only for a float image with four channels, which is why the cases that ask for
        // this are float ones.
        auto* p = reinterpret_cast<float*>(image.pixel(image.x1 + x, image.y1 + y));
        // Copies the four bytes as they are, with no float assignment between the constant and the
        // image.
        std::memcpy(&p[3], &snan, sizeof snan);
      }
  image.premultiplication = kOfxImageUnPreMultiplied;
}

TEST(ColorPlusMatrixBits, RendersAroundTheEstimateStayTheSame) {
  const PixelFormula source = Picture(1), reference = Picture(4);
  const PixelFormula opaqueSource = Opaque(0, {1.0f, 1.0f, 1.0f});
  const PixelFormula opaqueReference = Opaque(3, {0.8f, 1.1f, 0.9f});
  // clang-format off
  const std::vector<std::pair<const char*, std::vector<double>>> window = {
      {"srcShape", {2}}, {"srcTopLeft", {3, 20}}, {"srcBottomRight", {30, 4}}};
  const std::vector<std::pair<const char*, std::vector<double>>> filter = {
      {"filter", {1}}, {"ignoreDarkest", {20}}, {"ignoreLightest", {70}}};
  std::vector<Case> cases;
  // Eleven cases for each of the three depths. The cases after the loop depend on one particular
  // depth or pair of depths and are added once.
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    cases.push_back({"semi-transparent", depth, source, reference, {}});
    cases.push_back({"opaque", depth, opaqueSource, opaqueReference, {}});
    // Expected to hash the same as the plain opaque case at each depth: with alpha 1 everywhere,
    // masking has nothing to leave out. The signalling alpha cases further down do differ with
    // masking off.
    cases.push_back({"opaque unmasked", depth, opaqueSource, opaqueReference,
                     {{"applyMasking", {0}}}});
    cases.push_back({"opaque source window", depth, opaqueSource, opaqueReference, window});
    cases.push_back({"opaque reference circle", depth, opaqueSource, opaqueReference,
                     {{"refShape", {1}}}});
    cases.push_back({"opaque filtered", depth, opaqueSource, opaqueReference, filter});
    cases.push_back({"opaque at 60 % with a hue blend", depth, opaqueSource, opaqueReference,
                     {{"applyAmount", {60}}, {"blendSourceHue", {30}}}});
    cases.push_back({"opaque linearized", depth, opaqueSource, opaqueReference,
                     {{"gammaSpace", {1}}}});
    cases.push_back({"opaque keyframed", depth, opaqueSource, opaqueReference, {}, kW, nullptr,
                     true});
    cases.push_back({"opaque keyframed in a window", depth, opaqueSource, opaqueReference, window,
                     kW, nullptr, true});
    // A Source 31 pixels wide under an output of 40, both 28 high.
    cases.push_back({"opaque narrower source", depth, opaqueSource, opaqueReference, {}, kW - 9});
  }
  cases.push_back({"8-bit source, 16-bit reference", kOfxBitDepthByte, opaqueSource,
                   opaqueReference, {}, kW, kOfxBitDepthShort});
  cases.push_back({"16-bit source, float reference", kOfxBitDepthShort, opaqueSource,
                   opaqueReference, {}, kW, kOfxBitDepthFloat});
  cases.push_back({"float source, 8-bit reference", kOfxBitDepthFloat, opaqueSource,
                   opaqueReference, {}, kW, kOfxBitDepthByte});
  cases.push_back({"odd float values", kOfxBitDepthFloat, WithOddValues(opaqueSource),
                   WithOddValues(opaqueReference), {}});
  cases.push_back({"odd float values unmasked", kOfxBitDepthFloat, WithOddValues(opaqueSource),
                   WithOddValues(opaqueReference), {{"applyMasking", {0}}}});
  // The trailing false and true are spelled out because the fields are positional: no keyframes,
  // but signalling alpha.
  for (const auto& [label, settings] :
       std::vector<std::pair<const char*, std::vector<std::pair<const char*, std::vector<double>>>>>{
           {"signalling alpha", {}},
           {"signalling alpha unmasked", {{"applyMasking", {0}}}},
           {"signalling alpha in a window", window}})
    cases.push_back({label, kOfxBitDepthFloat, opaqueSource, opaqueReference, settings, kW,
                     nullptr, false, true});

  // Keyed by label, a space and the Source's depth, so renaming a label means renaming its entries
  // here. A mixed-depth case is listed under its Source's depth, not its Reference's.
  const std::map<std::string, uint64_t> pinned = {
      {"semi-transparent OfxBitDepthByte", 0x4daec22c8b1fb03eull},
      {"opaque OfxBitDepthByte", 0x7d9c2e0d0e625e1eull},
      {"opaque unmasked OfxBitDepthByte", 0x7d9c2e0d0e625e1eull},
      {"opaque source window OfxBitDepthByte", 0xe50dfbd9ddec58a5ull},
      {"opaque reference circle OfxBitDepthByte", 0xcc06502554071f5bull},
      {"opaque filtered OfxBitDepthByte", 0xdf6a874ef51b97d4ull},
      {"opaque at 60 % with a hue blend OfxBitDepthByte", 0x943a5d56164a479bull},
      {"opaque linearized OfxBitDepthByte", 0xa0635d446c24695eull},
      {"opaque keyframed OfxBitDepthByte", 0x00f3703706a5203aull},
      {"opaque keyframed in a window OfxBitDepthByte", 0x33759ed6d470d6f4ull},
      {"opaque narrower source OfxBitDepthByte", 0x593a98c13e8fefa7ull},
      {"semi-transparent OfxBitDepthShort", 0x2c67f38393e69bd4ull},
      {"opaque OfxBitDepthShort", 0xd30a814b7d7d43c7ull},
      {"opaque unmasked OfxBitDepthShort", 0xd30a814b7d7d43c7ull},
      {"opaque source window OfxBitDepthShort", 0x25d680f2cfaea8e1ull},
      {"opaque reference circle OfxBitDepthShort", 0x0e4519a5e683ac4cull},
      {"opaque filtered OfxBitDepthShort", 0x2d53dc7585aa8693ull},
      {"opaque at 60 % with a hue blend OfxBitDepthShort", 0x167fd60f300ff36bull},
      {"opaque linearized OfxBitDepthShort", 0xad3dedf07a797c2bull},
      {"opaque keyframed OfxBitDepthShort", 0xcd28f1cc9cb45538ull},
      {"opaque keyframed in a window OfxBitDepthShort", 0x7e3dce0b69d641caull},
      {"opaque narrower source OfxBitDepthShort", 0xbec48f902752f2e0ull},
      {"semi-transparent OfxBitDepthFloat", 0x34fce380218958f2ull},
      {"opaque OfxBitDepthFloat", 0x1839e682f477291dull},
      {"opaque unmasked OfxBitDepthFloat", 0x1839e682f477291dull},
      {"opaque source window OfxBitDepthFloat", 0x0ae06a376c10d307ull},
      {"opaque reference circle OfxBitDepthFloat", 0x9010b2aec39fc962ull},
      {"opaque filtered OfxBitDepthFloat", 0xde9ceb8640114abaull},
      {"opaque at 60 % with a hue blend OfxBitDepthFloat", 0x5ea047c393bbe822ull},
      {"opaque linearized OfxBitDepthFloat", 0xab249c144f203168ull},
      {"opaque keyframed OfxBitDepthFloat", 0x4bddd2dcc507fb5aull},
      {"opaque keyframed in a window OfxBitDepthFloat", 0xd473a29dd9e3c0c4ull},
      {"opaque narrower source OfxBitDepthFloat", 0x8414f75b958138f5ull},
      {"8-bit source, 16-bit reference OfxBitDepthByte", 0x1c5afff81e6023e7ull},
      {"16-bit source, float reference OfxBitDepthShort", 0xe4d727fffc8b82ecull},
      {"float source, 8-bit reference OfxBitDepthFloat", 0xf999827fa32e6805ull},
      {"odd float values OfxBitDepthFloat", 0x8adf6ed16d3c9588ull},
      {"odd float values unmasked OfxBitDepthFloat", 0x8adf6ed16d3c9588ull},
      {"signalling alpha OfxBitDepthFloat", 0xe4e039f23d640572ull},
      {"signalling alpha unmasked OfxBitDepthFloat", 0xe52269d6b64b2332ull},
      {"signalling alpha in a window OfxBitDepthFloat", 0xb3169e87ce6c0614ull},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string key = std::string(c.label) + " " + c.depth;
    SCOPED_TRACE(key);
    RenderRig r;
    // An ASSERT leaves the whole test, so a rig that fails to start ends the run for the remaining
    // cases too. The EXPECTs below let the loop go on and report every case that differs.
    ASSERT_TRUE(r.ok());
    // Set ahead of the case's own settings, so a case that named this parameter would override it.
    r.setValue("transferMethod", 4);
    for (const auto& [name, value] : c.settings) r.setValue(name, value);
    std::shared_ptr<ImageBuffer> sourceImage = MakeImage(c.sourceWidth, kH, c.source, c.depth);
    if (c.signallingAlpha) PutSignallingAlpha(*sourceImage);
    r.connect("Source", sourceImage);
    const char* referenceDepth = c.referenceDepth ? c.referenceDepth : c.depth;
    double time = 0.0;
    if (c.keyframes) {
      r.setValue("matchMode", 2);
      // The second key's frame comes from the semi-transparent picture and not from the case's
      // Reference, so the two matches differ in content and in alpha.
      r.instance->clip("Reference")
          ->connectFrames({{10.0, MakeImage(kW, kH, c.reference, referenceDepth)},
                           {20.0, MakeImage(kW, kH, reference, referenceDepth)}});
      // One key for each connected frame, each holding its own time as its value.
      for (double k : {10.0, 20.0})
        r.param("referenceKeyframe")->setKey(k, standin::ParamValue{{k}, {}});
      // Four tenths of the way from the key at 10 to the key at 20, so it falls on neither key nor
      // on their midpoint.
      time = 14.0;
    } else {
      r.connect("Reference", MakeImage(kW, kH, c.reference, referenceDepth));
    }
    // The output takes the Source's depth even when the Reference has another.
    const OfxStatus status =
        r.render(time, standin::ImageBuffer::Create(kW, kH, c.depth, kOfxImageComponentRGBA));
    EXPECT_EQ(status, kOfxStatOK);
    const uint64_t hash = vtest::RenderHash(status, r.instance->output().get());
    const auto found = pinned.find(key);
    char line[160];
    // Builds the entry in the form the table above uses, ready to paste when a change of output is
    // intended. The padding to 16 digits keeps leading zeros, as in 0x00f3703706a5203a, and the
    // cast matches the format wherever uint64_t is a plain unsigned long.
    std::snprintf(line, sizeof line, "      {\"%s\", 0x%016llxull},", key.c_str(),
                  static_cast<unsigned long long>(hash));
    // A case without an entry fails just like one with another hash, and the end test comes first
    // so that a missing entry is never read.
    EXPECT_TRUE(found != pinned.end() && found->second == hash) << line;
  }
}

} // namespace
} // namespace colorplus_render_test
