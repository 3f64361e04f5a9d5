// VantrelColor renders through the bundle in the stand-in host: each method against the library's
// transfer, the finishing steps, windows, dissolves between stills, the stored analysis against
// the live match, the failures with their signal colours and messages, the one-time warnings, the
// window outline on Vegas, and vantrel-render on image files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "color_render_support.h"
#include "colour/ColourTransferEntry.h"
#include "image/ImageAPI.h"
#include "ofxsrc/Vantrel/Color/ColorImageOps.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "testsupport/exposure_match.h"
#include "testsupport/finite_plates.h"
#include "testsupport/refused_allocation_renders.h"
#include "testsupport/render_tool.h"
#include "testsupport/working_memory_renders.h"

namespace {

using namespace color_render_test;

constexpr int kW = 24;
constexpr int kH = 16;

float Luminance(const Pixel& p) { return 0.29f * p[0] + 0.59f * p[1] + 0.12f * p[2]; }

// A rig matching every frame of a Target picture to a GetColorFrom picture.
struct MatchRig : RenderRig {
  explicit MatchRig(HostProfile profile = HostProfile::Natron(), const std::string& stored = "",
                    const std::string& depth = kOfxBitDepthFloat)
      : RenderRig(std::move(profile), stored) {
    if (!ok()) return;
    setClip("Target", MakeImage(kW, kH, Picture(1), depth));
    setClip("GetColorFrom", MakeImage(kW, kH, Picture(4, 0.3f, 0.6f), depth));
  }
};

TEST(ColorRender, EachMethodIsTheLibraryTransfer) {
  for (const char* depth : {kOfxBitDepthFloat, kOfxBitDepthByte}) {
    for (int method : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(depth) + " method " + std::to_string(method));
      MatchRig e(HostProfile::Natron(), "", depth);
      ASSERT_TRUE(e.ok());
      e.setValue("transferMethod", method);
      ASSERT_EQ(e.render(), kOfxStatOK);
      auto source = FloatCopy(*e.instance->clip("Target")->imageAt(0));
      auto reference = FloatCopy(*e.instance->clip("GetColorFrom")->imageAt(0));
      PLImage expected(kW, kH, 4, kPLPixelFloat, 0);
      ASSERT_EQ(QVColorTransfer(&expected, source.get(), reference.get(), nullptr, nullptr, 1.0f,
                                method + 1, false, 0, 1, 0.0f),
                0);
      // Float outputs are the transfer itself; 8-bit ones its conversion.
      if (std::string(depth) == kOfxBitDepthByte) {
        PLImage quantised(kW, kH, 4, kPLPixel8, 0);
        ASSERT_EQ(QVCopy(&quantised, &expected), 0);
        ASSERT_EQ(QVCopy(&expected, &quantised), 0);
      }
      EXPECT_LE(MaxDifference(e.output(), expected), 1e-7f);
    }
  }
}

// Histogram 1 of a Target towards its GetColorFrom picture in a colour space (and a gamma space,
// where one is given), into an RGBA output at the Target's depth; null where the render failed.
// The renders of a table's rows share an instance, as a host's frames do: the plug-in stays
// loaded and each render finds the working memory the last one left, where loading it afresh for
// every row would start its workers and fault in new pages again.
std::shared_ptr<ImageBuffer> HistogramOne(RenderRig& e, std::shared_ptr<ImageBuffer> target,
                                          std::shared_ptr<ImageBuffer> colourFrame, int colorSpace,
                                          std::optional<int> gammaSpace = {}) {
  EXPECT_TRUE(e.ok());
  if (!e.ok()) return nullptr;
  e.host.clearMessages();
  auto output =
      ImageBuffer::Create(target->width, target->height, target->depth, kOfxImageComponentRGBA);
  e.setClip("Target", std::move(target));
  e.setClip("GetColorFrom", std::move(colourFrame));
  e.setValue("transferMethod", 3);
  e.setValue("colorSpace", colorSpace);
  if (gammaSpace) e.setValue("gammaSpace", *gammaSpace);
  const OfxStatus status = e.render(0, std::move(output));
  EXPECT_EQ(status, kOfxStatOK);
  EXPECT_TRUE(e.host.messages().empty());
  return status == kOfxStatOK ? e.instance->output() : nullptr;
}

// Histogram 1 at any exposure of its GetColorFrom picture, in RGB and in L*a*b* (also of linear
// values): nothing below the picture's range, and the Target's order kept (the fold, the
// inverse and the ends are ColorBasicRender's test of the same match).
TEST(ColorRender, HistogramOneStaysInRangeAndInOrderAtEveryExposure) {
  RenderRig e;
  vtest::ExpectEveryExposureInRangeAndInOrder(
      [&e](auto target, auto colourFrame, int colorSpace, int gammaSpace) {
        return HistogramOne(e, std::move(target), std::move(colourFrame), colorSpace, gammaSpace);
      });
}

// Histogram 1 of a Target graded away from its GetColorFrom picture, on photographs around one
// stop, where the reflection of the table's move gives way to its inverse (the wider table is
// ColorBasicRender's test of the same match).
TEST(ColorRender, HistogramOneBringsGradedPhotographsCloser) {
  RenderRig e;
  vtest::ExpectGradedPhotographsComeCloser(
      [&e](auto target, auto colourFrame, int colorSpace) {
        return HistogramOne(e, std::move(target), std::move(colourFrame), colorSpace);
      },
      {{"fruits.jpg", kOfxBitDepthFloat, 0, {vtest::Gains(28, 47), vtest::Powers(0, 28, 2)}},
       {"baboon.jpg", kOfxBitDepthFloat, 1, {vtest::Gains(28, 47)}},
       {"starry_night.jpg", kOfxBitDepthByte, 0, {vtest::Gains(28, 47)}}});
}

// Histogram 1 or 2 of a Target to a GetColorFrom picture in a colour space, at the Target's
// depth, by the instance a table's rows share.
std::shared_ptr<ImageBuffer> HistogramMethod(RenderRig& e, std::shared_ptr<ImageBuffer> target,
                                             std::shared_ptr<ImageBuffer> colourFrame, int method,
                                             int colorSpace) {
  EXPECT_TRUE(e.ok());
  if (!e.ok()) return nullptr;
  e.host.clearMessages();
  e.setClip("Target", target);
  e.setClip("GetColorFrom", colourFrame);
  e.setValue("transferMethod", method);
  e.setValue("colorSpace", colorSpace);
  const OfxStatus status = e.render(
      0, ImageBuffer::Create(target->width, target->height, target->depth, kOfxImageComponentRGBA));
  EXPECT_TRUE(e.host.messages().empty());
  return status == kOfxStatOK ? e.instance->output() : nullptr;
}

// Both histogram methods in L*a*b* on photographs of over a hundred thousand pixels: matched to
// itself a photograph comes back as it was, at every depth and with alpha, where a channel's few
// outermost values went to the end of the grid the three channels share or down to the values
// below them; Histogram 2 of a graded Target comes closer without leaving the range it is
// matched to.
TEST(ColorRender, LabHistogramsOfAPhotographToItselfAreTheIdentity) {
  RenderRig e;
  vtest::ExpectPhotographsMatchedToThemselvesComeBack(
      [&e](auto picture, int method, int colorSpace) {
        return HistogramMethod(e, picture, picture, method, colorSpace);
      },
      {{"baboon.jpg", kOfxBitDepthShort, 4, 1, true},
       {"starry_night.jpg", kOfxBitDepthByte, 4, 1, false},
       {"fruits.jpg", kOfxBitDepthFloat, 3, 1, false},
       {"baboon.jpg", kOfxBitDepthByte, 3, 1, true}});
}

TEST(ColorRender, HistogramTwoInLabBringsGradedPhotographsCloser) {
  RenderRig e;
  vtest::ExpectGradedPhotographsComeCloser(
      [&e](auto target, auto colourFrame, int colorSpace) {
        return HistogramMethod(e, target, colourFrame, 4, colorSpace);
      },
      {{"starry_night.jpg", kOfxBitDepthFloat, 1, {vtest::Gains(14, 57, 7)}}});
}

// Both histogram methods in RGB on photographs of over a hundred thousand pixels: matched to
// itself (power 1) or to itself graded by a power, at every depth and with alpha, a Target comes
// back to its GetColorFrom picture pixel by pixel, a channel's outermost values too (the same
// match's wider table is ColorBasicRender's).
TEST(ColorRender, RgbHistogramsBringPhotographsBackPixelByPixel) {
  std::vector<vtest::OrderKeepingGradeRow> rows;
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
    for (int method : {3, 4})
      for (float power : {1.0f, 1.1f})
        rows.push_back({"aloeL.jpg", depth, method, power, power == 1.0f});
  RenderRig e;
  vtest::ExpectOrderKeepingGradesComeBackPixelByPixel(
      [&e](auto target, auto colourFrame, int method) {
        return HistogramMethod(e, target, colourFrame, method, 0);
      },
      rows);
}

// Both histogram methods in RGB, L*a*b* and Luminance on a float photograph matched to another
// (the Target to the GetColorFrom picture), with highlights or values far below in either or
// both: the match of the other pixels moves no more than a rank match of the values does (the
// same match's grid is ColorBasicRender's).
void ExpectHighlightsLeaveTheRest(int method) {
  RenderRig e;
  vtest::ExpectHighlightsLeaveTheOtherPixelsAlone(
      [&e](auto target, auto colourFrame, int rowMethod, int colorSpace) {
        return HistogramMethod(e, target, colourFrame, rowMethod, colorSpace);
      },
      vtest::ColourSpaceHighlightRows(method), "fruits.jpg", "home.jpg",
      [](PLImage& matched, PLImage& source) {
        EXPECT_EQ(RecombineLuminance(&matched, &source), 0);
      });
}

TEST(ColorRender, HighlightsOfAFloatPhotographLeaveTheRestOfHistogramOne) {
  ExpectHighlightsLeaveTheRest(3);
}

TEST(ColorRender, HighlightsOfAFloatPhotographLeaveTheRestOfHistogramTwo) {
  ExpectHighlightsLeaveTheRest(4);
}

// A blend just outside the band that counts as 100 % in single precision (1.0001 is above it
// as a float, inside it as a double) mixes as the transfer compares it, for every method.
TEST(ColorRender, BlendJustOutsideTheFullBandMixes) {
  for (int method : {1, 2, 3, 4}) {
    SCOPED_TRACE("method " + std::to_string(method));
    MatchRig e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", method);
    e.setValue("blendWithOriginal", 100.01);
    ASSERT_EQ(e.render(), kOfxStatOK);
    EXPECT_TRUE(e.host.messages().empty());
    auto source = FloatCopy(*e.instance->clip("Target")->imageAt(0));
    auto reference = FloatCopy(*e.instance->clip("GetColorFrom")->imageAt(0));
    auto copy = FloatCopy(*e.instance->clip("Target")->imageAt(0));
    PLImage expected(kW, kH, 4, kPLPixelFloat, 0);
    ASSERT_EQ(QVColorTransfer(&expected, source.get(), reference.get(), copy.get(), nullptr,
                              static_cast<float>(100.01 * 0.01), method + 1, false, 0, 1, 0.0f),
              0);
    EXPECT_LE(MaxDifference(e.output(), expected), 1e-7f);
  }
}

TEST(ColorRender, FinishingStepsThroughTheBundle) {
  auto renderWith = [](std::vector<std::pair<const char*, double>> values) {
    MatchRig e;
    for (const auto& [name, v] : values) e.setValue(name, v);
    return e.rendered();
  };
  const auto source = FloatCopy(*MakeImage(kW, kH, Picture(1)));
  const auto plain = renderWith({});
  // Limit 200 % gives back the source's colours; 50 % is half way between 0 % and 100 %.
  EXPECT_EQ(MaxDifference(*renderWith({{"limitAmount", 200}}), *source), 0.0f);
  const auto full = renderWith({{"limitAmount", 100}});
  const auto half = renderWith({{"limitAmount", 50}});
  // Blend 50 % mixes the transfer with the source.
  const auto blended = renderWith({{"blendWithOriginal", 50}});
  // Luminance: the transfer's luminance with the source's colours.
  const auto luminance = renderWith({{"colorSpace", 2}});
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const Pixel p = PixelAt(*plain, x, y), l = PixelAt(*full, x, y), h = PixelAt(*half, x, y);
      const Pixel b = PixelAt(*blended, x, y), m = PixelAt(*luminance, x, y);
      const float* s = reinterpret_cast<const float*>(source->PixelAddress(x, y));
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(h[c], 0.5f * (p[c] + l[c]), 1e-6);
        EXPECT_NEAR(b[c], 0.5f * (p[c] + s[c]), 1e-6);
      }
      EXPECT_NEAR(Luminance(m), Luminance(p), 2e-6);
      if (Luminance(p) > Luminance({s[0], s[1], s[2], 1})) continue;
      for (int c = 1; c < 3; ++c) EXPECT_NEAR(m[c] * s[0], m[0] * s[c], 2e-6);
    }
}

// Matched to itself, the Target comes back in every gamma space, also through the limit and the
// Luminance space, which compare the result with the source copy.
TEST(ColorRender, SelfMatchIsTheIdentityInEveryGammaSpace) {
  struct Step {
    const char* label;
    int colorSpace;
    double limit;
  };
  const Step steps[] = {
      {"limit 50", 0, 50}, {"limit 100", 0, 100}, {"limit 200", 0, 200}, {"luminance", 2, 0}};
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    const float tolerance = std::string(depth) == kOfxBitDepthByte ? 2.5f / 255.0f : 1e-3f;
    for (int gammaSpace : {0, 1, 2}) {
      for (const Step& step : steps) {
        SCOPED_TRACE(std::string(depth) + " gamma " + std::to_string(gammaSpace) + " " +
                     step.label);
        RenderRig e;
        ASSERT_TRUE(e.ok());
        e.setClip("Target", MakeImage(kW, kH, Picture(1), depth));
        e.setClip("GetColorFrom", MakeImage(kW, kH, Picture(1), depth));
        e.setValue("transferMethod", 1);
        e.setValue("gammaSpace", gammaSpace);
        e.setValue("colorSpace", step.colorSpace);
        e.setValue("limitAmount", step.limit);
        ASSERT_EQ(e.render(), kOfxStatOK);
        EXPECT_LE(MaxDifference(e.output(), *e.instance->clip("Target")->imageAt(0)), tolerance);
      }
    }
  }
}

TEST(ColorRender, CompressHighlightsIsUndoneAfterTheTransfer) {
  // Matched to its own compressed image, the compressed source comes back through the inverse
  // curve (up to the curve's small step at 0.25).
  MatchRig e;
  ASSERT_TRUE(e.ok());
  const auto source = FloatCopy(*MakeImage(kW, kH, Picture(1)));
  auto compressed = FloatCopy(*MakeImage(kW, kH, Picture(1)));
  ASSERT_EQ(CompressHighlights(compressed.get(), 1.0f, 1024), 0);
  auto reference = MakeImage(kW, kH, [&](int x, int y) {
    const float* p = reinterpret_cast<const float*>(compressed->PixelAddress(x, y));
    return Pixel{p[0], p[1], p[2], p[3]};
  });
  e.setClip("GetColorFrom", reference);
  e.setValue("preAdjustmentMode", 1);
  ASSERT_EQ(e.render(), kOfxStatOK);
  EXPECT_LT(MaxDifference(e.output(), *source), 1e-3f);
  EXPECT_GT(MaxDifference(*reference, *source), 0.05f);
  // The other pre-adjustments render too (their own operations are checked on their own).
  for (int mode : {2, 3}) {
    e.setValue("preAdjustmentMode", mode);
    ASSERT_EQ(e.render(), kOfxStatOK);
    EXPECT_EQ(e.host.messages().size(), 0u);
  }
}

TEST(ColorRender, CompressHighlightsUndoesOnTheSourceRangeAboveOne) {
  // A float source with colours up to 2, matched to its own compressed image by a mean shift: the
  // transfer changes nothing, so the undo alone must bring the source back.
  const auto picture = Picture(1, 0.0f, 2.0f);
  MatchRig e;
  ASSERT_TRUE(e.ok());
  e.setClip("Target", MakeImage(kW, kH, picture));
  const auto source = FloatCopy(*MakeImage(kW, kH, picture));
  auto compressed = FloatCopy(*MakeImage(kW, kH, picture));
  ASSERT_EQ(CompressHighlights(compressed.get(), 1.0f, 1024), 0);
  e.setClip("GetColorFrom", MakeImage(kW, kH, [&](int x, int y) {
              const float* p = reinterpret_cast<const float*>(compressed->PixelAddress(x, y));
              return Pixel{p[0], p[1], p[2], p[3]};
            }));
  e.setValue("transferMethod", 1);
  e.setValue("preAdjustmentMode", 1);
  ASSERT_EQ(e.render(), kOfxStatOK);
  EXPECT_LT(MaxDifference(e.output(), *source), 1e-3f);
  ASSERT_EQ(picture(0, 8)[0], 2.0f);
  EXPECT_NEAR(PixelAt(e.output(), 0, 8)[0], 2.0f, 1e-4f);

  // The stored analysis: the source is not compressed, its stored transfer shifts it, and the
  // undo maps the result on the source's range, not on the shifted result's.
  e.setClip("GetColorFrom", MakeImage(kW, kH, Picture(4, 0.3f, 0.6f)));
  ASSERT_EQ(e.storeAnalysis(), kOfxStatOK);
  e.instance->clip("GetColorFrom")->disconnect();
  e.setValue("preAdjustmentMode", 0);
  auto expected = FloatCopy(*e.rendered());
  CompressionRange range;
  ASSERT_EQ(MeasureCompressionRange(const_cast<PLImage*>(source.get()), &range), 0);
  ASSERT_EQ(range.hi, 2.0f);
  ASSERT_EQ(CompressHighlights(expected.get(), -1.0f, 1024, range), 0);
  e.setValue("preAdjustmentMode", 1);
  ASSERT_EQ(e.render(), kOfxStatOK);
  EXPECT_LE(MaxDifference(e.output(), *expected), 1e-6f);
}

TEST(ColorRender, WindowsChooseThePixelsTheStatisticsComeFrom) {
  // Target: 0.2 on the left half, 0.6 on the right; GetColorFrom 0.5: the mean shift moves by
  // 0.5 minus the mean of the target window. Both windows are the left halves (inverted, the
  // right halves).
  struct Case {
    const char* label;
    bool windows, invert;
    float left, right;
  };
  const Case cases[] = {{"no windows", false, false, 0.3f, 0.7f},
                        {"left half", true, false, 0.5f, 0.9f},
                        {"outside the left half", true, true, 0.1f, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RenderRig e;
    ASSERT_TRUE(e.ok());
    e.setClip("Target", MakeImage(8, 4, [](int x, int) {
                const float v = x < 4 ? 0.2f : 0.6f;
                return Pixel{v, v, v, 1};
              }));
    e.setClip("GetColorFrom", MakeImage(8, 4, Flat({0.5f, 0.5f, 0.5f, 1})));
    e.setValue("windowMatch", c.windows);
    e.setValue("invertWindows", c.invert);
    e.param("targetTopLeft")->setValue({{0, 4}, {}});
    e.param("targetBottomRight")->setValue({{3.5, 0}, {}});
    e.param("sourceBottomLeft")->setValue({{0, 0}, {}});
    e.param("sourceTopRight")->setValue({{3.5, 4}, {}});
    ASSERT_EQ(e.render(), kOfxStatOK);
    for (int y = 0; y < 4; ++y) {
      EXPECT_NEAR(Value(e.output(), 1, y, 0), c.left, 1e-6);
      EXPECT_NEAR(Value(e.output(), 6, y, 2), c.right, 1e-6);
      // The source's own alpha comes back through the mask.
      EXPECT_EQ(Value(e.output(), 6, y, 3), 1.0f);
    }
  }
}

TEST(ColorRender, DissolveBlendsTheMatchesOfTwoStills) {
  MatchRig e;
  ASSERT_TRUE(e.ok());
  e.instance->clip("GetColorFrom")
      ->connectFrames({{3.0, MakeImage(kW, kH, Picture(4, 0.3f, 0.6f))},
                       // Each colour frame is matched at its own size.
                       {7.0, MakeImage(kW / 2, kH + 3, Picture(7, 0.1f, 0.5f))}});
  for (int still : {1, 2}) {
    ASSERT_EQ(e.set("setStillTime", {double(still)}, still == 1 ? 3.0 : 7.0), kOfxStatOK);
  }
  e.setValue("frameToMatch", 1);
  const auto first = e.rendered(10);
  e.setValue("frameToMatch", 2);
  const auto second = e.rendered(10);
  // Still 1 up to 10, a dissolve from 10 to 20, still 2 from 20.
  standin::Param* mode = e.param("frameToMatch");
  mode->setKey(0, {{1}, {}});
  mode->setKey(10, {{5}, {}});
  mode->setKey(20, {{2}, {}});
  for (double t : {10.0, 15.0}) {
    SCOPED_TRACE(t);
    const float w = 1.0f - static_cast<float>(t) / 20.0f;
    ASSERT_EQ(e.render(t), kOfxStatOK);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 4; ++c) {
          const float a = Value(*first, x, y, c), b = Value(*second, x, y, c);
          EXPECT_NEAR(Value(e.output(), x, y, c), (a - b) * w + b, 1e-6);
        }
  }
  // At the last key and after it, still 2 alone.
  for (double t : {20.0, 26.0}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(e.render(t), kOfxStatOK);
    EXPECT_EQ(MaxDifference(e.output(), *second), 0.0f);
  }
}

// A dissolve whose second colour frame has nothing to measure is refused like a single match,
// not blended with a match measured on nothing.
TEST(ColorRender, DissolveToAnEmptyFrameIsRefused) {
  MatchRig e;
  ASSERT_TRUE(e.ok());
  e.instance->clip("GetColorFrom")
      ->connectFrames({{3.0, MakeImage(kW, kH, Picture(4, 0.3f, 0.6f))},
                       {7.0, MakeImage(kW, kH, Flat({0, 0, 0, 0}))}});
  for (int still : {1, 2}) {
    ASSERT_EQ(e.set("setStillTime", {double(still)}, still == 1 ? 3.0 : 7.0), kOfxStatOK);
  }
  standin::Param* mode = e.param("frameToMatch");
  mode->setKey(0, {{1}, {}});
  mode->setKey(10, {{5}, {}});
  mode->setKey(20, {{2}, {}});
  e.host.clearMessages();
  auto output = MakeImage(kW, kH, Flat({0.25f, 0.25f, 0.25f, 0.25f}));
  ASSERT_EQ(e.render(15, output), kOfxStatOK);
  EXPECT_EQ(MaxDifference(*output, *MakeImage(kW, kH, Flat({1, 0, 0, 1}))), 0.0f);
  ASSERT_EQ(e.host.messages().size(), 1u);
  EXPECT_EQ(e.host.messages()[0].text,
            "VantrelColorOFX::process(): GetColorFrom has no pixel to measure colours from (its "
            "mask, window, filter or alpha leaves none, or its values are not finite or lie "
            "beyond 1e18): nothing was matched.");
}

// A stored text with a mean-shift analysis in the given colour mode, nothing else set.
std::string StoredTextWithColourMode(int mode) {
  return "2 1 1 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 1.000000 " +
         std::to_string(mode) +
         " 0 -276447232.000000 -276447232.000000 -276447232.000000 -276447232.000000 0 0 0 32";
}

TEST(ColorRender, StoredAnalysisRendersAsTheLiveMatch) {
  struct Case {
    int method;
    int colourSpace; // 0 RGB, 1 L*a*b*
    float tolerance;
  };
  // The stored histogram is the analysis's table (composed over the refinements and rebuilt
  // from pixel pairs); the live match refines the image itself: they agree to a few bins.
  const Case cases[] = {{1, 0, 1e-6f}, {2, 0, 1e-6f}, {4, 0, 4.0f / 512},
                        {1, 1, 1e-5f}, {2, 1, 1e-5f}, {4, 1, 1.0f / 128}};
  for (bool otherSize : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE("method " + std::to_string(c.method) + " space " +
                   std::to_string(c.colourSpace) +
                   (otherSize ? " colour image of another size" : ""));
      // The analysis takes the colour space's mode, whatever mode the analysis it replaces held
      // (it once kept that one, and an L*a*b* match was stored as an RGB one); the L*a*b* match
      // measures a colour image of another size at the Target's, and so does its analysis.
      MatchRig e(HostProfile::Natron(), StoredTextWithColourMode(c.colourSpace == 1 ? 0 : 2));
      ASSERT_TRUE(e.ok());
      if (otherSize)
        e.setClip("GetColorFrom", MakeImage(kW * 3 / 2 + 1, kH * 2 / 3, Picture(4, 0.3f, 0.6f)));
      e.setValue("transferMethod", c.method);
      e.setValue("colorSpace", c.colourSpace);
      const auto live = e.rendered();
      ASSERT_EQ(e.storeAnalysis(), kOfxStatOK);
      EXPECT_EQ(e.value("transferMethod"), std::vector<double>{5});
      EXPECT_EQ(e.value("storedAnalysis"), std::vector<double>{1});
      // Applied without the colour clip.
      e.instance->clip("GetColorFrom")->disconnect();
      ASSERT_EQ(e.render(), kOfxStatOK);
      // On the colour image of another size the tables part by a few bins (measured at its own
      // size, the L*a*b* table was off by 0.085).
      EXPECT_LE(MaxDifference(e.output(), *live),
                otherSize && c.method == 4 ? 6.0f / 512 : c.tolerance);
    }
}

TEST(ColorRender, StoreAnalysisKeepsTheStoredAnalysisWhenItCannotReplaceIt) {
  MatchRig e;
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e.storeAnalysis(), kOfxStatOK);
  const std::string stored = e.storedText();
  EXPECT_EQ(stored.rfind("2 1 1 ", 0), 0u) << stored;
  // "Use stored analysis" has nothing to measure: the analysis stays, the user is told.
  EXPECT_EQ(e.storeAnalysis(), kOfxStatFailed);
  ASSERT_EQ(e.host.messages().size(), 1u);
  EXPECT_EQ(e.host.messages()[0].text,
            "VantrelColorOFX::computeStats(): Store Analysis needs one of the transfer methods "
            "Mean shift, GainOffset, Histogram 1 or Histogram 2.");
  // A colour frame the host refuses fails the analysis with its message; nothing changes.
  e.setValue("transferMethod", 4);
  e.instance->clip("GetColorFrom")->fetchStatus = kOfxStatErrBadHandle;
  EXPECT_EQ(e.storeAnalysis(), kOfxStatFailed);
  EXPECT_EQ(e.host.messages().back().text,
            "VantrelColorOFX::computeStats(): Failed to get getColorFrom image.");
  EXPECT_EQ(e.storedText(), stored);
  EXPECT_EQ(e.value("storedAnalysis"), std::vector<double>{1});
  EXPECT_EQ(e.host.liveImages(), 0);
}

TEST(ColorRender, StoreAnalysisMeasuredOnNothingIsRefused) {
  const std::string nothing = " has no pixel to measure colours from (its image is empty, or its "
                              "window, alpha or values leave none): no analysis was stored.";
  struct Case {
    const char* label;
    std::function<void(MatchRig&)> setUp;
    std::string clip;
  };
  const Case cases[] = {
      {"transparent colour frame",
       [](MatchRig& e) {
         e.setClip("GetColorFrom", MakeImage(kW, kH, Flat({0, 0, 0, 0})));
       },
       "GetColorFrom"},
      {"empty target", [](MatchRig& e) { e.setClip("Target", MakeImage(0, 0, Flat({}))); },
       "Target"},
      // Windows inverted over the whole frame leave nothing inside.
      {"inverted full windows",
       [](MatchRig& e) {
         e.setValue("windowMatch", 1);
         e.setValue("invertWindows", 1);
         e.param("targetTopLeft")->setValue({{0, double(kH)}, {}});
         e.param("targetBottomRight")->setValue({{double(kW), 0}, {}});
         e.param("sourceBottomLeft")->setValue({{0, 0}, {}});
         e.param("sourceTopRight")->setValue({{double(kW), double(kH)}, {}});
       },
       "Target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MatchRig e;
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.storeAnalysis(), kOfxStatOK);
    const std::string stored = e.storedText();
    e.setValue("transferMethod", 2);
    c.setUp(e);
    const size_t before = e.host.messages().size();
    EXPECT_EQ(e.storeAnalysis(), kOfxStatFailed);
    EXPECT_EQ(e.storedText(), stored);
    ASSERT_EQ(e.host.messages().size(), before + 1);
    EXPECT_EQ(e.host.messages().back().text,
              "VantrelColorOFX::computeStats(): " + c.clip + nothing);
    EXPECT_EQ(e.host.liveImages(), 0);
  }
}

TEST(ColorRender, FailuresPaintTheirSignalColour) {
  struct Case {
    const char* label;
    std::function<void(RenderRig&)> setUp;
    OfxStatus status;
    Pixel colour;        // the output everywhere; NaN: the output stays as it was
    std::string message; // "" for none
  };
  const Pixel kRed{1, 0, 0, 1}, kOrange{0.9f, 0.6f, 0, 1}, kDarkRed{0.5f, 0, 0, 0.5f};
  const Pixel kUntouched{NAN, NAN, NAN, NAN};
  const Case cases[] = {
      {"still 3 never set", [](RenderRig& e) { e.setValue("frameToMatch", 3); }, kOfxStatOK, kRed,
       ""},
      {"colour frame refused",
       [](RenderRig& e) { e.instance->clip("GetColorFrom")->fetchStatus = kOfxStatErrBadHandle; },
       kOfxStatOK, kRed,
       "VantrelColorPlugin::renderVantrelColor(): Failed to get getColorFrom image."},
      {"no target", [](RenderRig& e) { e.instance->clip("Target")->disconnect(); }, kOfxStatOK,
       kRed, ""},
      {"aborted after the first match", [](RenderRig& e) { e.host.abortAfterPolls(2); }, kOfxStatOK,
       kOrange, ""},
      {"out of memory", [](RenderRig& e) { e.host.refuseAllocationsAfter(0); }, kOfxStatErrMemory,
       kUntouched, "VantrelColorPlugin::renderVantrelColor(): Out of memory."},
      // A window to fill from a Target without pixels is told and painted as failed.
      {"empty target", [](RenderRig& e) { e.setClip("Target", MakeImage(0, 0, Flat({}))); },
       kOfxStatOK, kRed,
       "VantrelColorOFX::process(): Target has no pixels to measure colours from (its image is "
       "empty): nothing was matched."},
      // A match measured on nothing is refused with one message naming the side.
      {"colour frame fully transparent",
       [](RenderRig& e) {
         e.setClip("GetColorFrom", MakeImage(kW, kH, Flat({0, 0, 0, 0})));
       },
       kOfxStatOK, kRed,
       "VantrelColorOFX::process(): GetColorFrom has no pixel to measure colours from (its mask, "
       "window, filter or alpha leaves none, or its values are not finite or lie beyond "
       "1e18): nothing was matched."},
      {"colour frame without pixels",
       [](RenderRig& e) { e.setClip("GetColorFrom", MakeImage(0, 0, Flat({}))); }, kOfxStatOK, kRed,
       "*"},
      {"target without a finite value",
       [](RenderRig& e) {
         e.setClip("Target", MakeImage(kW, kH, Flat({INFINITY, NAN, -INFINITY, 1})));
       },
       kOfxStatOK, kRed,
       "VantrelColorOFX::process(): Target has no pixel to measure colours from (its mask, "
       "window, filter or alpha leaves none, or its values are not finite or lie beyond "
       "1e18): nothing was matched."},
      {"target with values too large to measure",
       [](RenderRig& e) {
         e.setClip("Target", MakeImage(kW, kH, Flat({3e38f, -3e38f, 2e18f, 1})));
       },
       kOfxStatOK, kRed,
       "VantrelColorOFX::process(): Target has no pixel to measure colours from (its mask, "
       "window, filter or alpha leaves none, or its values are not finite or lie beyond "
       "1e18): nothing was matched."},
      // A stored value no option stands for is refused, never rendered as nothing.
      {"stored transfer method outside its options",
       [](RenderRig& e) { e.setValue("transferMethod", 9); }, kOfxStatOK, kRed,
       "VantrelColorPlugin::actionRender(): \"Transfer Method\" holds 9, which is none of its "
       "options: choose one again."},
      {"stored gamma space outside its options", [](RenderRig& e) { e.setValue("gammaSpace", -1); },
       kOfxStatOK, kRed,
       "VantrelColorPlugin::actionRender(): \"Gamma Space\" holds -1, which is none of its "
       "options: choose one again."},
      {"stored pre-adjustment outside its options",
       [](RenderRig& e) { e.setValue("preAdjustmentMode", 4); }, kOfxStatOK, kRed,
       "VantrelColorPlugin::actionRender(): \"Pre-Adjustment Mode\" holds 4, which is none of its "
       "options: choose one again."},
      {"stored colour space outside its options", [](RenderRig& e) { e.setValue("colorSpace", 3); },
       kOfxStatOK, kRed,
       "VantrelColorPlugin::actionRender(): \"Color Space\" holds 3, which is none of its "
       "options: choose one again."},
      {"copy of another size",
       [](RenderRig& e) {
         e.setValue("transferMethod", 0);
         e.setClip("Target", MakeImage(kW + 2, kH, Picture(1)));
       },
       kOfxStatOK, kDarkRed,
       "VantrelColorPlugin::renderCopy(): Target dimensions (26,16) do not match output image "
       "dimensions (24, 16)."},
      // A copy has nothing to fill the window from either: told and painted, never left as it
      // was behind a success.
      {"copy of a Target without pixels",
       [](RenderRig& e) {
         e.setValue("transferMethod", 0);
         e.setClip("Target", MakeImage(0, 0, Flat({})));
       },
       kOfxStatOK, kDarkRed,
       "VantrelColorPlugin::renderCopy(): Target has no pixels to measure colours from (its image "
       "is empty): nothing was matched."},
      {"colour source view of a frame without pixels",
       [](RenderRig& e) {
         e.setValue("transferMethod", 6);
         e.setClip("GetColorFrom", MakeImage(0, 0, Flat({})));
       },
       kOfxStatOK, kDarkRed,
       "VantrelColorPlugin::renderCopy(): GetColorFrom has no pixels to measure colours from (its "
       "image is empty): nothing was matched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MatchRig e;
    ASSERT_TRUE(e.ok());
    c.setUp(e);
    auto output = MakeImage(kW, kH, Flat({0.25f, 0.25f, 0.25f, 0.25f}));
    const auto before = MakeImage(kW, kH, Flat({0.25f, 0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(e.render(0, output), c.status);
    e.host.refuseAllocationsAfter(-1);
    e.host.abortAfterPolls(0);
    if (std::isnan(c.colour[0])) {
      EXPECT_EQ(MaxDifference(*output, *before), 0.0f);
    } else {
      for (int c2 = 0; c2 < 4; ++c2) EXPECT_EQ(Value(*output, 3, 5, c2), c.colour[c2]);
      EXPECT_EQ(MaxDifference(*output, *MakeImage(kW, kH, Flat(c.colour))), 0.0f);
    }
    const auto messages = e.host.messages();
    if (c.message.empty()) {
      EXPECT_EQ(messages.size(), 0u);
    } else {
      // "*": one error message, whatever its text.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].type, kOfxMessageError);
      if (c.message != "*") {
        EXPECT_EQ(messages[0].text, c.message);
      }
    }
  }
}

TEST(ColorRender, OneTimeWarnings) {
  {
    // A premultiplied Target with colour under zero alpha is told about once per instance.
    MatchRig e;
    ASSERT_TRUE(e.ok());
    e.setClip("Target", MakeImage(kW, kH, [](int x, int y) {
                return x == 2 && y == 3 ? Pixel{0.4f, 0, 0, 0} : Picture(1)(x, y);
              }));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(e.render(), kOfxStatOK);
    ASSERT_EQ(e.host.messages().size(), 1u);
    EXPECT_EQ(e.host.messages()[0].text,
              "VantrelColorOFX::renderVantrelColor(): Warning: The source image has non-zero RGB "
              "values in a pixel with zero in Alpha channel.");
  }
  // An opaque first Target is the one check (it had nothing to find): colour under zero alpha in
  // a later one is not told about. Mean shift, the histogram's float road and, with a gamma
  // space, the general road.
  for (const auto& [method, gammaSpace] : {std::pair{1, 0}, std::pair{4, 0}, std::pair{4, 1}}) {
    SCOPED_TRACE(std::to_string(method) + " gamma " + std::to_string(gammaSpace));
    MatchRig e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", method);
    e.setValue("gammaSpace", gammaSpace);
    e.setClip("Target", MakeImage(kW, kH, Picture(1)));
    ASSERT_EQ(e.render(), kOfxStatOK);
    e.setClip("Target", MakeImage(kW, kH, [](int x, int y) {
                return x == 2 && y == 3 ? Pixel{0.4f, 0, 0, 0} : Picture(1)(x, y);
              }));
    ASSERT_EQ(e.render(), kOfxStatOK);
    EXPECT_EQ(e.host.messages().size(), 0u);
  }
  // An analysis stored at 8 bits used in a float render: once, and the render goes on.
  std::string text = StoredTextWithColourMode(0);
  text.replace(text.size() - 2, 2, "8");
  MatchRig e(HostProfile::Natron(), text);
  ASSERT_TRUE(e.ok());
  e.setValue("transferMethod", 5);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(e.render(), kOfxStatOK);
  ASSERT_EQ(e.host.messages().size(), 1u);
  EXPECT_EQ(e.host.messages()[0].text,
            "VantrelColorPlugin::actionRender(): Data Saved at Different Bit Depth");
  EXPECT_EQ(MaxDifference(e.output(), *FloatCopy(*MakeImage(kW, kH, Picture(1)))), 0.0f);
}

TEST(ColorRender, VegasOutlinesTheWindowInTheImage) {
  struct Case {
    int method;
    bool sourceWindow;
  };
  // The matching render and the copy of "None" outline the target window; the colour image
  // shown by method 6 the source window.
  for (const Case& c : {Case{1, false}, Case{0, false}, Case{6, true}}) {
    SCOPED_TRACE(c.method);
    RenderRig e(Vegas());
    ASSERT_TRUE(e.ok());
    e.setClip("Foreground", MakeImage(16, 16, Flat({0.2f, 0.2f, 0.2f, 1})));
    e.setClip("Background", MakeImage(16, 16, Flat({0.2f, 0.2f, 0.2f, 1})));
    e.setValue("transferMethod", c.method);
    e.setValue("windowMatch", 1);
    // Vegas keeps corners as fractions of the image.
    e.param("targetTopLeft")->setValue({{0.25, 0.75}, {}});
    e.param("targetBottomRight")->setValue({{0.75, 0.25}, {}});
    e.param("sourceBottomLeft")->setValue({{0.125, 0.125}, {}});
    e.param("sourceTopRight")->setValue({{0.5, 0.5}, {}});
    ASSERT_EQ(e.render(), kOfxStatOK);
    const int lo = c.sourceWindow ? 2 : 4, hi = c.sourceWindow ? 8 : 12;
    for (int i = lo; i <= hi; ++i) {
      for (const auto& [x, y] :
           {std::pair{lo, i}, std::pair{hi, i}, std::pair{i, lo}, std::pair{i, hi}}) {
        EXPECT_EQ(PixelAt(e.output(), x, y), (Pixel{1, 1, 0, 1})) << x << "," << y;
      }
    }
    EXPECT_NE(Value(e.output(), lo + 2, lo + 2, 2), 0.0f);
    e.setValue("drawOverlay", 0);
    ASSERT_EQ(e.render(), kOfxStatOK);
    EXPECT_NE(Value(e.output(), lo, lo, 2), 0.0f);
  }
}

TEST(ColorRender, RenderToolMatchesAnImagePair) {
  vtest::ExpectRenderToolMatchesThePngPair(
      VANTREL_RENDER_TOOL, VANTREL_COLOR_BUNDLE,
      "--host vegas --context OfxImageEffectContextGeneral --param transferMethod=1", "Foreground",
      "Background");
}

// The methods live, frame after frame of one size through one instance: the working memory of
// the first frame serves the next ones, and each frame's bits are a fresh instance's.
TEST(ColorRender, FramesOfOneSizeReuseTheWorkingMemory) {
  std::vector<vtest::ReuseCase> cases;
  for (const auto& [label, method] :
       {std::pair{"mean shift", 1}, std::pair{"histogram 1", 3}, std::pair{"histogram 2", 4}})
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
      cases.push_back(
          {label, {{"gammaSpace", 0}, {"frameToMatch", 0}, {"transferMethod", method}}, depth});
  vtest::ExpectRendersReuseWorkingMemory(
      {VANTREL_COLOR_BUNDLE, standin::HostProfile::Vegas(), "Foreground", "Background"}, cases, 512,
      384);
}

// Ten instances in turn hold what one holds, and instances rendering at once keep to their own
// memory; every output is a fresh instance's.
TEST(ColorRender, InstancesShareTheWorkingMemoryOfTheirRenders) {
  vtest::ExpectInstancesShareWorkingMemory(
      {VANTREL_COLOR_BUNDLE, standin::HostProfile::Vegas(), "Foreground", "Background"},
      {{"histogram 2",
        {{"gammaSpace", 0}, {"frameToMatch", 0}, {"transferMethod", 4}},
        kOfxBitDepthByte}},
      512, 384);
}

// A host short of memory for any one request of a render, after its purge: each render answers
// out of memory with its message or gives the bits of a render in which nothing failed, and the
// next render a fresh instance's, at 8 bits and in float. Every method on opaque frames (the
// shorter roads), the matches on frames with soft edges (the general road), the other colour
// spaces, the stored analysis of a statistic and of a table, each pre-adjustment, the windows,
// and the blend with the limit.
std::vector<vtest::RefusalCase> RefusalCases() {
  const auto stored = [](standin::Instance& instance) {
    vtest::PressButton(instance, "storeAnalysis");
    EXPECT_EQ(instance.param("transferMethod")->valueAt(0).numbers, std::vector<double>{5});
  };
  using Values = std::vector<std::pair<std::string, double>>;
  const auto match = [](int method, Values more = {}) {
    more.insert(more.begin(), {{"frameToMatch", 0}, {"transferMethod", method}});
    return more;
  };
  std::vector<vtest::RefusalCase> cases;
  for (int method = 0; method <= 6; ++method) {
    if (method == 5) continue;
    const std::string label = "method " + std::to_string(method);
    cases.push_back({label, match(method)});
    if (method == 1 || method == 3 || method == 4) cases.push_back({label, match(method), true});
  }
  for (const auto& [method, space] : {std::pair{1, 1}, std::pair{4, 1}, std::pair{2, 2}})
    cases.push_back({"method " + std::to_string(method) + " colour space " + std::to_string(space),
                     match(method, {{"colorSpace", space}})});
  for (const int method : {1, 4})
    cases.push_back(
        {"stored analysis of method " + std::to_string(method), match(method), false, stored});
  for (int mode = 1; mode <= 3; ++mode)
    cases.push_back(
        {"pre-adjustment " + std::to_string(mode), match(1, {{"preAdjustmentMode", mode}})});
  cases.push_back({"windows", match(2, {{"windowMatch", 1}})});
  cases.push_back({"blend and limit", match(4, {{"blendWithOriginal", 60}, {"limitAmount", 50}})});
  return cases;
}

TEST(ColorRender, ARefusedAllocationAnswersOutOfMemoryAt8Bits) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_COLOR_BUNDLE, HostProfile::Vegas(), "Foreground", "Background"}, RefusalCases(), 48,
      32, kOfxBitDepthByte);
}

TEST(ColorRender, ARefusedAllocationAnswersOutOfMemoryInFloat) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_COLOR_BUNDLE, HostProfile::Vegas(), "Foreground", "Background"}, RefusalCases(), 48,
      32, kOfxBitDepthFloat);
}

// Finite plates give a finite output on every road through the gamma spaces, the
// pre-adjustments at their amounts, the colour spaces and the methods, or a refusal with a
// message: plates exposed up to x1024, dipping below 0, with far-out values up to 1e17. Gamma
// compensate at adjustment amount 0 on two linear plates exposed x64 (Histogram 2 in L*a*b* with
// Linearize) raised the Target to the power 22 and beyond the magnitude L*a*b* carries: most
// values came back not a number.
TEST(ColorRender, FinitePlatesGiveFiniteOutputsOnEveryRoad) {
  MatchRig e;
  ASSERT_TRUE(e.ok());
  auto run = [&](const std::string& label, std::shared_ptr<ImageBuffer> target,
                 std::shared_ptr<ImageBuffer> colour, int method, int space, int gamma,
                 int preAdjustment, double amount) {
    SCOPED_TRACE(label + "; method " + std::to_string(method) + " space " + std::to_string(space) +
                 " gamma " + std::to_string(gamma) + " pre-adjustment " +
                 std::to_string(preAdjustment) + " amount " + std::to_string(amount));
    e.setClip("Target", std::move(target));
    e.setClip("GetColorFrom", std::move(colour));
    e.setValue("transferMethod", method);
    e.setValue("colorSpace", space);
    e.setValue("gammaSpace", gamma);
    e.setValue("preAdjustmentMode", preAdjustment);
    e.setValue("adjustmentAmount", amount);
    e.host.clearMessages();
    if (e.render() != kOfxStatOK || vtest::NonFiniteValues(e.output()) != 0) {
      EXPECT_FALSE(e.host.messages().empty()) << "a failed render is told";
    }
    EXPECT_EQ(vtest::NonFiniteValues(e.output()), 0);
  };
  run("two plates exposed x64", MakeImage(kW, kH, vtest::Exposed(64.0f)),
      MakeImage(kW, kH, [](int x, int y) { return vtest::Exposed(64.0f)(y % kW, x % kH); }), 4, 1,
      2, 3, 0.0);
  vtest::Rand15 r(87);
  for (uint32_t seed = 0; seed < 48; ++seed) {
    const vtest::FinitePlate target = vtest::DrawFinitePlate(2 * seed, kW, kH);
    const vtest::FinitePlate colour = vtest::DrawFinitePlate(2 * seed + 1, kW, kH);
    const double amounts[3] = {0.0, 50.0, 100.0};
    run(target.label + " to " + colour.label, target.image, colour.image, 1 + r.Next() % 4,
        r.Next() % 3, r.Next() % 3, r.Next() % 4, amounts[r.Next() % 3]);
  }
}

// The same on frames of a real size, whose renders ask for what small frames never need (the
// images of the match's steps at the frame's size), at each depth, on cases that reach those: a
// sample of the requests of each case (SweepPlan), refused one at a time after a purge, and
// one more way at each depth (vtest::kRealSizeSweeps).
class ColorRefusedAllocations : public ::testing::TestWithParam<vtest::RealSizeSweep> {};

TEST_P(ColorRefusedAllocations, OnFramesOfARealSize) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_COLOR_BUNDLE, HostProfile::Vegas(), "Foreground", "Background"},
      vtest::CasesLabelled(RefusalCases(), {"method 3", "method 4", "windows"}), 640, 360,
      GetParam().depth, vtest::RealSizePlan(GetParam(), {"PLImage::Init", "matchSteps"}));
}

INSTANTIATE_TEST_SUITE_P(Depths, ColorRefusedAllocations,
                         ::testing::ValuesIn(vtest::kRealSizeSweeps));

} // namespace
