// The matching render of VantrelColorBasic: the Source matched to the Reference (or to the stored
// analysis) through the colour process, written into Outputs of every depth, the thresholds of
// the amount and the limit, the colour spaces, the gamma round trip, and the signal colours and
// messages of a failed render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "colorbasic_support.h"
#include "colour/ColourTransferEntry.h"
#include "image/ImageAPI.h"
#include "image/core/PLImage.h"
#include "image/pixels/ColourSpaces.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "testsupport/exposure_match.h"
#include "testsupport/finite_plates.h"
#include "testsupport/refused_allocation_renders.h"
#include "testsupport/render_tool.h"

namespace {

using namespace colorbasic_test;

constexpr int kW = 12;
constexpr int kH = 8;

// The transfer of an opaque Source to an opaque Reference as the library does it, in RGB or
// L*a*b*, with the amount mixed in, converted to the Output's depth.
std::unique_ptr<PLImage> ExpectedTransfer(const ImageBuffer& sourceImage,
                                          const ImageBuffer& referenceImage, int method,
                                          int32_t colourMode, float amount,
                                          const std::string& depth) {
  std::unique_ptr<PLImage> source = vtest::FloatCopy(sourceImage);
  std::unique_ptr<PLImage> reference = vtest::FloatCopy(referenceImage);
  auto result = std::make_unique<PLImage>(source->width, source->height, 4, kPLPixelFloat, 0);
  std::unique_ptr<PLImage> copy;
  if (amount < 0.999f || amount > 1.0001f) {
    copy = std::make_unique<PLImage>(source->width, source->height, 4, kPLPixelFloat, 0);
    copy->Copy(source.get());
  }
  EXPECT_EQ(QVColorTransfer(result.get(), source.get(), reference.get(), copy.get(), nullptr,
                            amount, method + 1, false, colourMode, 1, 0.0f),
            0);
  auto out = std::make_unique<PLImage>(source->width, source->height, 4,
                                       vtest::LibraryPixelType(depth), 0);
  EXPECT_EQ(QVCopy(out.get(), result.get()), 0);
  return out;
}

// The output's bytes equal the library image's, row by row.
void ExpectSameBytes(const ImageBuffer& output, const PLImage& expected) {
  ASSERT_EQ(output.width, expected.width);
  for (int y = 0; y < output.height; ++y) {
    EXPECT_EQ(std::memcmp(output.pixel(0, y), expected.PixelAddress(0, y),
                          size_t(output.width * output.bytesPerPixel())),
              0)
        << "row " << y;
  }
}

using vtest::MaxDifference;

// The effect with an opaque Source and Reference, method and settings given as values.
struct Rig : Effect {
  explicit Rig(HostProfile profile = HostProfile::Unknown()) : Effect(std::move(profile)) {
    if (!ok()) return;
    instance->clip("Source")->connect(MakeImage(kW, kH, Picture(1)));
    instance->clip("Reference")->connect(MakeImage(kW, kH, Picture(2)));
  }
  ImageBuffer& source() const { return *instance->clip("Source")->imageAt(0); }
  ImageBuffer& reference() const { return *instance->clip("Reference")->imageAt(0); }
  std::shared_ptr<ImageBuffer> renderInto(const std::string& depth = kOfxBitDepthFloat) {
    auto output = ImageBuffer::Create(kW, kH, depth, kOfxImageComponentRGBA);
    EXPECT_EQ(render(0, output), kOfxStatOK);
    return output;
  }
};

TEST(ColorBasicRender, TransfersMatchTheLibraryInEveryDepth) {
  struct Case {
    int method;
    int colorSpace;
    double amount;
  };
  const Case cases[] = {{1, 0, 100}, {2, 0, 100}, {3, 0, 100}, {4, 0, 100},
                        {1, 1, 100}, {2, 1, 60},  {4, 0, 150}};
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(depth) + " method " + std::to_string(c.method) + " space " +
                   std::to_string(c.colorSpace) + " amount " + std::to_string(c.amount));
      Rig r;
      ASSERT_TRUE(r.ok());
      r.setValue("transferMethod", c.method);
      r.setValue("colorSpace", c.colorSpace);
      r.setValue("applyAmount", c.amount);
      auto output = r.renderInto(depth);
      EXPECT_TRUE(r.host.messages().empty());
      ExpectSameBytes(*output,
                      *ExpectedTransfer(r.source(), r.reference(), c.method,
                                        c.colorSpace == 1 ? 2 : 0, float(c.amount * 0.01), depth));
    }
  }
}

// An opaque picture and the same picture under a colour cast: a gain and an offset per channel.
const vtest::KnownCast kKnownCast{kW, kH};
Pixel Ungraded(int x, int y) { return kKnownCast.Ungraded(x, y); }
Pixel Cast(int x, int y) { return kKnownCast.Cast(x, y); }
double DistanceToUngraded(const ImageBuffer& image) { return kKnownCast.DistanceToUngraded(image); }

// Beside the call sequence above, the outcome: a cast Source matched to the ungraded Reference
// comes back close to it with every method, in every depth and colour space.
TEST(ColorBasicRender, EveryMethodUndoesAKnownCast) {
  struct Case {
    int method;
    double most; // of the cast picture's distance
  };
  // Histogram 1 reflects its table's move, which undoes a cast this large only in part.
  const Case cases[] = {{1, 0.5}, {2, 0.25}, {3, 0.7}, {4, 0.3}};
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
    for (int colorSpace : {0, 1}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(depth) + " space " + std::to_string(colorSpace) + " method " +
                     std::to_string(c.method));
        Effect e;
        ASSERT_TRUE(e.ok());
        auto cast = MakeImage(kW, kH, Cast, depth);
        const double before = DistanceToUngraded(*cast);
        ASSERT_GT(before, 0.05);
        e.instance->clip("Source")->connect(cast);
        e.instance->clip("Reference")->connect(MakeImage(kW, kH, Ungraded, depth));
        e.setValue("transferMethod", c.method);
        e.setValue("colorSpace", colorSpace);
        auto output = ImageBuffer::Create(kW, kH, depth, kOfxImageComponentRGBA);
        ASSERT_EQ(e.render(0, output), kOfxStatOK);
        EXPECT_LT(DistanceToUngraded(*output), c.most * before);
      }
    }
  }
}

TEST(ColorBasicRender, AmountAndLimitThresholds) {
  struct Case {
    const char* label;
    double amount;
    double limit;
    bool plain; // the output is the plain transfer, bit for bit
  };
  const Case cases[] = {
      {"100 %", 100, 0, true},
      // Within [0.999, 1.0001] the amount counts as 100 %.
      {"99.95 %", 99.95, 0, true},
      {"100.005 %", 100.005, 0, true},
      // 1.0001 in single precision lies just above the band.
      {"100.01 %", 100.01, 0, false},
      {"99.8 %", 99.8, 0, false},
      // A limit up to 0.001 does nothing; 0.1 % is 0.001 in single precision, just above.
      {"limit 0.09 %", 100, 0.09, true},
      {"limit 0.1 %", 100, 0.1, false},
  };
  std::shared_ptr<ImageBuffer> expected;
  {
    Rig plain;
    ASSERT_TRUE(plain.ok());
    expected = plain.renderInto();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    ASSERT_TRUE(r.ok());
    r.setValue("applyAmount", c.amount);
    r.setValue("limitChange", c.limit);
    const auto output = r.renderInto();
    if (c.plain) {
      EXPECT_EQ(MaxDifference(*output, *expected), 0.0f);
    } else {
      EXPECT_GT(MaxDifference(*output, *expected), 0.0f);
    }
  }
}

TEST(ColorBasicRender, FullLimitAndZeroAmountGiveTheSourceBack) {
  for (const auto& [name, value] : {std::pair<const char*, double>{"limitChange", 200},
                                    std::pair<const char*, double>{"applyAmount", 0}}) {
    SCOPED_TRACE(name);
    Rig r;
    ASSERT_TRUE(r.ok());
    r.setValue(name, value);
    const auto output = r.renderInto();
    EXPECT_LT(MaxDifference(*output, r.source()), 1e-6f);
  }
}

// A float RGBA library image in L*a*b*.
std::unique_ptr<PLImage> Lab(PLImage& rgb) {
  auto lab = std::make_unique<PLImage>(rgb.width, rgb.height, 4, kPLPixelFloat, 0);
  PLConvertRGBToLab(rgb, *lab);
  return lab;
}

float Channel(const PLImage& image, int x, int y, int c) {
  return reinterpret_cast<const float*>(image.PixelAddress(x, y))[c];
}

TEST(ColorBasicRender, ChromaAndLuminanceSteps) {
  {
    // Chroma: the transfer in L*a*b*, then the source's a* put back; L* and b* stay the
    // transfer's.
    Rig r;
    ASSERT_TRUE(r.ok());
    r.setValue("colorSpace", 3);
    const auto output = r.renderInto();
    auto got = Lab(*vtest::FloatCopy(*output));
    auto source = Lab(*vtest::FloatCopy(r.source()));
    auto transfer =
        Lab(*ExpectedTransfer(r.source(), r.reference(), 1, 6, 1.0f, kOfxBitDepthFloat));
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        EXPECT_NEAR(Channel(*got, x, y, 1), Channel(*source, x, y, 1), 2e-3) << x << "," << y;
        EXPECT_NEAR(Channel(*got, x, y, 0), Channel(*transfer, x, y, 0), 2e-3) << x << "," << y;
        EXPECT_NEAR(Channel(*got, x, y, 2), Channel(*transfer, x, y, 2), 2e-3) << x << "," << y;
      }
  }
  {
    // Luminance: the transfer in RGB keeps its luminance and takes the source's colours.
    Rig r;
    ASSERT_TRUE(r.ok());
    r.setValue("colorSpace", 2);
    const auto output = r.renderInto();
    auto transfer = ExpectedTransfer(r.source(), r.reference(), 1, 0, 1.0f, kOfxBitDepthFloat);
    auto luminance = [](float red, float green, float blue) {
      return 0.29f * red + 0.59f * green + 0.12f * blue;
    };
    float moved = 0.0f;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const Pixel o = PixelAt(*output, x, y);
        EXPECT_NEAR(luminance(o[0], o[1], o[2]),
                    luminance(Channel(*transfer, x, y, 0), Channel(*transfer, x, y, 1),
                              Channel(*transfer, x, y, 2)),
                    1e-5);
        for (int c = 0; c < 3; ++c) {
          moved = std::max(moved, std::fabs(o[c] - Channel(*transfer, x, y, c)));
        }
      }
    // The colours are no longer the transfer's.
    EXPECT_GT(moved, 1e-3f);
  }
}

TEST(ColorBasicRender, GammaSpaceIsUndoneAfterTheTransfer) {
  for (int gammaSpace : {1, 2}) {
    SCOPED_TRACE(gammaSpace);
    Effect e;
    ASSERT_TRUE(e.ok());
    // A transfer that changes nothing: the Source is its own reference.
    e.instance->clip("Source")->connect(MakeImage(kW, kH, Picture(1)));
    e.setValue("gammaSpace", gammaSpace);
    auto output = ImageBuffer::Create(kW, kH, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    ASSERT_EQ(e.render(0, output), kOfxStatOK);
    // v^(1/2.2), then ^(1/0.4545) (or the other way round): v^(1 / (2.2 x 0.4545)), not v.
    const double exponent = 1.0 / (double(2.2f) * double(0.4545f));
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const Pixel v = PixelAt(*e.instance->clip("Source")->imageAt(0), x, y);
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR(Value(*output, x, y, c), std::pow(double(v[c]), exponent), 2e-6);
        }
      }
  }
}

// Matched to itself, the Source comes back in every gamma space, also through the limit and the
// Luminance and Chroma steps, which compare the result with the source copy.
TEST(ColorBasicRender, SelfMatchIsTheIdentityInEveryGammaSpace) {
  struct Step {
    const char* label;
    int colorSpace;
    double limit;
  };
  const Step steps[] = {
      {"limit 50", 0, 50}, {"limit 100", 0, 100}, {"limit 200", 0, 200},
      {"luminance", 2, 0}, {"chroma", 3, 0},
  };
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    const float tolerance = std::string(depth) == kOfxBitDepthByte ? 2.5f / 255.0f : 1e-3f;
    for (int gammaSpace : {0, 1, 2}) {
      for (const Step& step : steps) {
        SCOPED_TRACE(std::string(depth) + " gamma " + std::to_string(gammaSpace) + " " +
                     step.label);
        Effect e;
        ASSERT_TRUE(e.ok());
        e.instance->clip("Source")->connect(MakeImage(kW, kH, Picture(1), depth));
        e.setValue("transferMethod", 1);
        e.setValue("gammaSpace", gammaSpace);
        e.setValue("colorSpace", step.colorSpace);
        e.setValue("limitChange", step.limit);
        auto output = ImageBuffer::Create(kW, kH, depth, kOfxImageComponentRGBA);
        ASSERT_EQ(e.render(0, output), kOfxStatOK);
        EXPECT_LE(MaxDifference(*output, *e.instance->clip("Source")->imageAt(0)), tolerance);
      }
    }
  }
}

// One infinite value, or one finite value too large to measure, in a float frame is no part of
// any statistic, range or histogram: every method matches the rest of the frame much as it would
// without it, in RGB and L*a*b*, and the result is not finite only where the Source was such a
// value.
TEST(ColorBasicRender, InfiniteValuesTakeNoPartInTheMatch) {
  struct Case {
    float value;
    int colorSpace, gammaSpace;
  };
  // L*a*b* and the gamma of 1 / 2.2 would bring 3e38 within the measured magnitude.
  const Case cases[] = {{INFINITY, 0, 0}, {3e38f, 0, 0}, {-3e38f, 0, 0},
                        {INFINITY, 1, 0}, {3e38f, 1, 0}, {3e38f, 0, 1}};
  for (const Case& k : cases) {
    for (int method : {1, 2, 3, 4}) {
      for (const char* clip : {"Source", "Reference"}) {
        SCOPED_TRACE(std::string(clip) + " method " + std::to_string(method) + " space " +
                     std::to_string(k.colorSpace) + " gamma " + std::to_string(k.gammaSpace) +
                     " value " + std::to_string(k.value));
        Rig r;
        ASSERT_TRUE(r.ok());
        r.setValue("transferMethod", method);
        r.setValue("colorSpace", k.colorSpace);
        r.setValue("gammaSpace", k.gammaSpace);
        const auto plain = r.renderInto();
        ImageBuffer& image = *r.instance->clip(clip)->imageAt(0);
        reinterpret_cast<float*>(image.pixel(3, 2))[1] = k.value;
        const auto withValue = r.renderInto();
        EXPECT_TRUE(r.host.messages().empty());
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 4; ++c) {
              const float v = Value(*withValue, x, y, c);
              if (std::string(clip) == "Source" && x == 3 && y == 2) continue;
              ASSERT_TRUE(std::isfinite(v)) << x << "," << y << " " << c;
              // Only one sample of the statistics is missing (one step of the small picture's
              // histograms).
              EXPECT_NEAR(v, Value(*plain, x, y, c), method >= 3 ? 0.1 : 0.02)
                  << x << "," << y << " " << c;
            }
      }
    }
  }
}

// Histogram 1 reflects the table's move about the Source; a float Source several times its
// Reference (an exposure change in an EXR) is a move too large for that, which used to fold most
// of the frame below zero. The match stays in order per channel, never goes below zero where the
// Source did not, and brings the Source back to the Reference's level.
TEST(ColorBasicRender, HistogramOneOnAFloatSourceFourTimesItsReference) {
  constexpr int w = 64, h = 48;
  const auto photo = [](int x, int y) {
    const float shade = 0.45f + 0.3f * std::sin(0.09f * float(x)) * std::cos(0.07f * float(y));
    const float ramp = float((x * 7 + y * 3) % 23) / 22.0f;
    return Pixel{std::clamp(shade + 0.2f * ramp - 0.1f, 0.02f, 1.0f),
                 std::clamp(0.9f * shade + 0.1f * ramp, 0.02f, 1.0f),
                 std::clamp(0.3f + 0.5f * ramp * shade, 0.02f, 1.0f), 1.0f};
  };
  for (int gammaSpace : {0, 1, 2}) {
    SCOPED_TRACE("gamma " + std::to_string(gammaSpace));
    Effect e;
    ASSERT_TRUE(e.ok());
    e.instance->clip("Source")->connect(MakeImage(w, h, [&](int x, int y) {
      const Pixel p = photo(x, y);
      return Pixel{4 * p[0], 4 * p[1], 4 * p[2], 1.0f};
    }));
    e.instance->clip("Reference")->connect(MakeImage(w, h, photo));
    e.setValue("transferMethod", 3);
    e.setValue("gammaSpace", gammaSpace);
    auto output = ImageBuffer::Create(w, h, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    ASSERT_EQ(e.render(0, output), kOfxStatOK);
    EXPECT_TRUE(e.host.messages().empty());
    const ImageBuffer& source = *e.instance->clip("Source")->imageAt(0);
    for (int c = 0; c < 3; ++c) {
      std::vector<std::pair<float, float>> pairs;
      double mean = 0.0, wanted = 0.0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const float v = Value(*output, x, y, c);
          ASSERT_GE(v, -0.01f) << x << "," << y << " " << c;
          pairs.emplace_back(Value(source, x, y, c), v);
          mean += v;
          wanted += photo(x, y)[c];
        }
      // In order up to the small local unevenness a histogram table has always had. The
      // outermost thousandth at each end takes the Reference's own values by rank, which the
      // reflection's values beside them meet only as closely as it stands for the inverse: the
      // two seams are left out.
      std::sort(pairs.begin(), pairs.end());
      const size_t ends = pairs.size() / 1000;
      for (size_t i = 1; i < pairs.size(); ++i)
        if (i != ends && i != pairs.size() - ends) {
          ASSERT_GE(pairs[i].second, pairs[i - 1].second - 1e-3f) << "channel " << c;
        }
      // Without a gamma step the move is a plain x 4, which the inverse undoes (in a gamma space
      // it is smaller, and the reflection that stays is only in order).
      if (gammaSpace == 0) {
        EXPECT_NEAR(mean / (w * h), wanted / (w * h), 0.05) << "channel " << c;
      }
    }
  }
  // Matched to itself, the frame still comes back (to a bin of its histogram: 4 / 2048).
  Effect e;
  ASSERT_TRUE(e.ok());
  auto bright = MakeImage(w, h, [&](int x, int y) {
    const Pixel p = photo(x, y);
    return Pixel{4 * p[0], 4 * p[1], 4 * p[2], 1.0f};
  });
  e.instance->clip("Source")->connect(bright);
  e.instance->clip("Reference")->connect(bright);
  e.setValue("transferMethod", 3);
  auto output = ImageBuffer::Create(w, h, kOfxBitDepthFloat, kOfxImageComponentRGBA);
  ASSERT_EQ(e.render(0, output), kOfxStatOK);
  EXPECT_LE(MaxDifference(*output, *bright), 2.5e-3f);
}

// Histogram 1 at any exposure of its Reference, in RGB and in L*a*b* (also of linear values):
// the reflection of the table's move where it stands for its inverse, the inverse elsewhere,
// and the table's end moves carried on for values beyond what the Reference measured, so that
// nothing comes out below the Reference's range and the Source's order is kept.
TEST(ColorBasicRender, HistogramOneStaysInRangeAndInOrderAtEveryExposure) {
  vtest::ExpectEveryExposureInRangeAndInOrder(
      [](auto source, auto reference, int colorSpace, int gammaSpace) {
        Effect e;
        EXPECT_TRUE(e.ok());
        e.instance->clip("Source")->connect(source);
        e.instance->clip("Reference")->connect(reference);
        e.setValue("transferMethod", 3);
        e.setValue("colorSpace", colorSpace);
        e.setValue("gammaSpace", gammaSpace);
        auto output = ImageBuffer::Create(source->width, source->height, kOfxBitDepthFloat,
                                          kOfxImageComponentRGBA);
        const bool rendered = e.ok() && e.render(0, output) == kOfxStatOK;
        EXPECT_TRUE(e.host.messages().empty());
        return rendered ? output : nullptr;
      });
}

// Histogram 1 or 2 in a colour space, at the Source's depth, by an instance that renders a
// table's rows in turn, as a host renders frame after frame: the plug-in stays loaded and each
// render finds the working memory the last one left, where loading it afresh for every row would
// start its workers and fault in new pages again (much of a sanitized render of a photograph).
std::shared_ptr<ImageBuffer> HistogramMethod(Effect& e, std::shared_ptr<ImageBuffer> source,
                                             std::shared_ptr<ImageBuffer> reference, int method,
                                             int colorSpace) {
  EXPECT_TRUE(e.ok());
  if (!e.ok()) return nullptr;
  e.host.clearMessages();
  e.instance->clip("Source")->connect(source);
  e.instance->clip("Reference")->connect(reference);
  e.setValue("transferMethod", method);
  e.setValue("colorSpace", colorSpace);
  auto output =
      ImageBuffer::Create(source->width, source->height, source->depth, kOfxImageComponentRGBA);
  const OfxStatus status = e.render(0, output);
  EXPECT_TRUE(e.host.messages().empty());
  return status == kOfxStatOK ? output : nullptr;
}

// Histogram 1 of a Source graded away from its Reference, on photographs: at one stop (a Source
// about twice its Reference) the reflection of the table's move is nearly flat, and wherever it
// strays from the move's inverse the inverse stands instead, without a jump where one gives way
// to the other.
vtest::GradeRender HistogramOne(Effect& e) {
  return [&e](auto source, auto reference, int colorSpace) {
    return HistogramMethod(e, std::move(source), std::move(reference), 3, colorSpace);
  };
}

TEST(ColorBasicRender, HistogramOneBringsFloatPhotographsCloserAtEveryGrade) {
  Effect e;
  vtest::ExpectGradedPhotographsComeCloser(
      HistogramOne(e),
      {{"fruits.jpg", kOfxBitDepthFloat, 0, {vtest::Gains(0, 71), vtest::Powers(0, 28)}},
       {"starry_night.jpg",
        kOfxBitDepthFloat,
        1,
        {vtest::Gains(14, 57), vtest::Powers(0, 28, 2)}}});
}

TEST(ColorBasicRender, HistogramOneBringsIntegerPhotographsCloserAroundOneStop) {
  Effect e;
  vtest::ExpectGradedPhotographsComeCloser(
      HistogramOne(e),
      {{"baboon.jpg", kOfxBitDepthShort, 0, {vtest::Gains(28, 47), vtest::Powers(0, 28, 2)}},
       {"fruits.jpg", kOfxBitDepthByte, 0, {vtest::Gains(28, 47)}},
       {"fruits.jpg", kOfxBitDepthByte, 1, {vtest::Gains(28, 47)}},
       {"starry_night.jpg", kOfxBitDepthShort, 1, {vtest::Gains(28, 47)}}});
}

// Both histogram methods through L*a*b* (the L*a*b* and Chroma spaces) on photographs of over a
// hundred thousand pixels: matched to itself a photograph comes back as it was, at every depth
// and with alpha, where a channel's few outermost values went to the end of the grid the three
// channels share or down to the values below them; Histogram 2 of a graded Source comes closer
// to its Reference without leaving the Reference's range.
TEST(ColorBasicRender, LabHistogramsOfAPhotographToItselfAreTheIdentity) {
  Effect e;
  vtest::ExpectPhotographsMatchedToThemselvesComeBack(
      [&e](auto picture, int method, int colorSpace) {
        return HistogramMethod(e, picture, picture, method, colorSpace);
      },
      {{"fruits.jpg", kOfxBitDepthFloat, 4, 1, false},
       {"baboon.jpg", kOfxBitDepthByte, 4, 3, true},
       {"starry_night.jpg", kOfxBitDepthByte, 4, 3, false},
       {"fruits.jpg", kOfxBitDepthShort, 3, 1, true},
       {"baboon.jpg", kOfxBitDepthFloat, 3, 3, false},
       {"starry_night.jpg", kOfxBitDepthShort, 3, 1, false}});
}

TEST(ColorBasicRender, HistogramTwoInLabBringsGradedPhotographsCloser) {
  Effect e;
  vtest::ExpectGradedPhotographsComeCloser(
      [&e](auto source, auto reference, int colorSpace) {
        return HistogramMethod(e, source, reference, 4, colorSpace);
      },
      {{"baboon.jpg", kOfxBitDepthFloat, 1, {vtest::Gains(0, 71, 10), vtest::Powers(0, 28, 7)}},
       {"fruits.jpg", kOfxBitDepthByte, 1, {vtest::Gains(28, 47, 4)}}});
}

// Both histogram methods in RGB on photographs of over a hundred thousand pixels, at every depth
// and with alpha: matched to itself (power 1) or to itself graded by a power, which keeps the
// order of its values, a photograph comes back to its Reference pixel by pixel, where a channel's
// few outermost values went to black or down onto the values below them. The 8-bit and 16-bit
// frames go through their level tables, float frames through the general road.
TEST(ColorBasicRender, RgbHistogramsBringPhotographsBackPixelByPixel) {
  std::vector<vtest::OrderKeepingGradeRow> rows;
  for (const char* photograph : {"fruits.jpg", "aloeL.jpg"})
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
      for (int method : {3, 4})
        for (float power : {1.0f, 1.1f})
          for (bool holes : {false, true})
            rows.push_back({photograph, depth, method, power, holes});
  Effect e;
  vtest::ExpectOrderKeepingGradesComeBackPixelByPixel(
      [&e](auto source, auto reference, int method) {
        return HistogramMethod(e, source, reference, method, 0);
      },
      rows);
}

// Both histogram methods in RGB, L*a*b* and Luminance on a float photograph matched to another,
// with highlights or values far below in the Reference, the Source or both, from one pixel to
// 30 % of a picture: the match of the other pixels moves no more than a rank match of the values
// does. Beyond a thousandth of the pixels the grid once spanned the highlights and put [0, 1]
// into one of its capped bins.
void ExpectHighlightsLeaveTheRest(int method) {
  Effect e;
  vtest::ExpectHighlightsLeaveTheOtherPixelsAlone(
      [&e](auto source, auto reference, int rowMethod, int colorSpace) {
        return HistogramMethod(e, source, reference, rowMethod, colorSpace);
      },
      vtest::ColourSpaceHighlightRows(method), "fruits.jpg", "home.jpg",
      [](PLImage& matched, PLImage& source) {
        EXPECT_EQ(RecombineLuminance(&matched, &source), 0);
      });
}

TEST(ColorBasicRender, HighlightsOfAFloatPhotographLeaveTheRestOfHistogramOne) {
  ExpectHighlightsLeaveTheRest(3);
}

TEST(ColorBasicRender, HighlightsOfAFloatPhotographLeaveTheRestOfHistogramTwo) {
  ExpectHighlightsLeaveTheRest(4);
}

TEST(ColorBasicRender, SettingsAreReadAtTheRenderTimeForEveryDepth) {
  // Single Frame at frame 3; the amount is keyed 0 at the render time 10 and 100 at frame 3.
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
    SCOPED_TRACE(depth);
    Rig r;
    ASSERT_TRUE(r.ok());
    r.setValue("matchMode", 1);
    r.setValue("referenceFrame", 3);
    r.param("applyAmount")->setKey(3, standin::ParamValue{{100}, {}});
    r.param("applyAmount")->setKey(10, standin::ParamValue{{0}, {}});
    auto output = ImageBuffer::Create(kW, kH, depth, kOfxImageComponentRGBA);
    ASSERT_EQ(r.render(10, output), kOfxStatOK);
    // Amount 0: the Source as it was.
    const bool bytes = std::string(depth) == kOfxBitDepthByte;
    EXPECT_LE(MaxDifference(*output, r.source()), bytes ? 0.51f / 255 : 0.0f);
  }
}

TEST(ColorBasicRender, SmallerSourceIsPlacedCentredOnTransparentBlack) {
  Effect e;
  ASSERT_TRUE(e.ok());
  e.instance->clip("Source")->connect(MakeImage(4, 2, Flat({0.5f, 0.25f, 0.75f, 1.0f})));
  e.instance->clip("Reference")->connect(MakeImage(4, 2, Flat({0.5f, 0.25f, 0.75f, 1.0f})));
  auto output = MakeImage(8, 6, Flat({0.9f, 0.9f, 0.9f, 0.9f}));
  ASSERT_EQ(e.render(0, output), kOfxStatOK);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 2 && y < 4;
      const Pixel want = inside ? Pixel{0.5f, 0.25f, 0.75f, 1.0f} : Pixel{0, 0, 0, 0};
      const Pixel got = PixelAt(*output, x, y);
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], 1e-6) << x << "," << y;
    }
}

TEST(ColorBasicRender, PremultipliedInputsAndOutput) {
  // A half-transparent Source: unpremultiplied for the match, premultiplied again for the
  // Output; the same picture marked straight stays straight.
  for (const char* premultiplication : {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied}) {
    SCOPED_TRACE(premultiplication);
    Effect e;
    ASSERT_TRUE(e.ok());
    auto source = MakeImage(kW, kH, Flat({0.2f, 0.1f, 0.3f, 0.5f}));
    source->premultiplication = premultiplication;
    e.instance->clip("Source")->connect(source);
    auto output = ImageBuffer::Create(kW, kH, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    output->premultiplication = premultiplication;
    ASSERT_EQ(e.render(0, output), kOfxStatOK);
    // Its own reference: nothing moves.
    const Pixel got = PixelAt(*output, 3, 3);
    EXPECT_NEAR(got[0], 0.2f, 1e-6);
    EXPECT_NEAR(got[1], 0.1f, 1e-6);
    EXPECT_NEAR(got[2], 0.3f, 1e-6);
    EXPECT_EQ(got[3], 0.5f);
  }
}

TEST(ColorBasicRender, StoredAnalysisAppliesWithoutTheReference) {
  // The analysis is measured on the images the live match sees (straight colour, in the gamma
  // space), so the stored analysis renders what the live match rendered.
  struct Case {
    int method;
    int gammaSpace;
    bool premultiplied;
  };
  const Case cases[] = {{1, 0, false}, {2, 0, false}, {1, 1, true}, {2, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << " gamma " << c.gammaSpace
                                    << (c.premultiplied ? " premultiplied" : " opaque"));
    Effect r;
    ASSERT_TRUE(r.ok());
    for (const char* clip : {"Source", "Reference"}) {
      const PixelFormula picture = Picture(clip[0] == 'S' ? 1 : 2);
      auto image = MakeImage(kW, kH, [&](int x, int y) {
        Pixel p = picture(x, y);
        if (!c.premultiplied) return p;
        const float a = 0.4f + 0.05f * float((x + 2 * y) % 9);
        return Pixel{p[0] * a, p[1] * a, p[2] * a, a};
      });
      if (c.premultiplied) image->premultiplication = kOfxImagePreMultiplied;
      r.instance->clip(clip)->connect(image);
    }
    r.setValue("transferMethod", c.method);
    r.setValue("gammaSpace", c.gammaSpace);
    auto render = [&] {
      auto output = ImageBuffer::Create(kW, kH, kOfxBitDepthFloat, kOfxImageComponentRGBA);
      EXPECT_EQ(r.render(0, output), kOfxStatOK);
      return output;
    };
    const auto live = render();
    ASSERT_EQ(r.press("storeAnalysis"), kOfxStatOK);
    EXPECT_EQ(r.value("transferMethod"), std::vector<double>{5});
    EXPECT_EQ(r.value("storedAnalysis"), std::vector<double>{1});
    // The Reference is no longer read.
    r.instance->clip("Reference")->disconnect();
    const int64_t fetched = r.host.imagesFetched();
    const auto stored = render();
    EXPECT_EQ(r.host.imagesFetched() - fetched, 2);
    EXPECT_LT(MaxDifference(*stored, *live), 1e-5f);
    EXPECT_TRUE(r.host.messages().empty());
  }
}

// An analysis measured in RGB takes the Luminance step where it is rendered in Luminance, and
// renders in Chroma as it always has, without the Chroma step (which belongs to an L*a*b* match).
TEST(ColorBasicRender, StoredAnalysisRecombinesLuminanceButNotChroma) {
  Rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.press("storeAnalysis"), kOfxStatOK);
  r.setValue("colorSpace", 0);
  const auto rgb = r.renderInto();
  r.setValue("colorSpace", 3);
  EXPECT_EQ(MaxDifference(*r.renderInto(), *rgb), 0.0f);
  r.setValue("colorSpace", 2);
  EXPECT_GT(MaxDifference(*r.renderInto(), *rgb), 1e-3f);
}

TEST(ColorBasicRender, FailuresAnswerAndPaintAsTheHostExpects) {
  const Pixel marker = {0.3f, 0.3f, 0.3f, 0.3f};
  const Pixel red = {1, 0, 0, 1};
  const Pixel orange = {0.9f, 0.6f, 0, 1};
  struct Case {
    const char* label;
    std::function<void(Rig&)> setUp;
    OfxStatus status;
    Pixel paint;
    std::string message;
  };
  const std::string outOfMemory = "VantrelColorBasicPlugin::renderVantrelColorBasic(): Out of "
                                  "memory.";
  const Case cases[] = {
      {"no Source", [](Rig& r) { r.instance->clip("Source")->disconnect(); }, kOfxStatOK, red, ""},
      {"Source refused",
       [](Rig& r) { r.instance->clip("Source")->fetchStatus = kOfxStatErrBadHandle; }, kOfxStatOK,
       red, "VantrelColorBasicPlugin::renderVantrelColorBasic(): Failed to get Source image."},
      {"Reference refused",
       [](Rig& r) { r.instance->clip("Reference")->fetchStatus = kOfxStatErrBadHandle; },
       kOfxStatOK, red,
       "VantrelColorBasicPlugin::renderVantrelColorBasic(): Failed to get getColorFrom image."},
      // An Output with pixels and nothing to fill them from: told, and painted as failed.
      {"Reference without pixels",
       [](Rig& r) { r.instance->clip("Reference")->connect(Image(0, 0)); }, kOfxStatOK, red,
       "VantrelColorBasicOFX::process(): Reference has no pixels to measure colours from (its "
       "image is empty): nothing was matched."},
      {"Source without pixels", [](Rig& r) { r.instance->clip("Source")->connect(Image(0, 0)); },
       kOfxStatOK, red,
       "VantrelColorBasicOFX::process(): Source has no pixels to measure colours from (its "
       "image is empty): nothing was matched."},
      // An abort before the Output is fetched leaves nothing to paint.
      {"abort", [](Rig& r) { r.host.setAbort(true); }, kOfxStatOK, marker, ""},
      {"abort during the process", [](Rig& r) { r.host.abortAfterPolls(2); }, kOfxStatOK, orange,
       ""},
      {"host memory refused", [](Rig& r) { r.host.refuseAllocationsAfter(0); }, kOfxStatErrMemory,
       marker, outOfMemory},
      // A match measured on nothing is refused with one message naming the side.
      {"Reference fully transparent",
       [](Rig& r) {
         r.instance->clip("Reference")->connect(MakeImage(kW, kH, Flat({0, 0, 0, 0})));
       },
       kOfxStatOK, red,
       "VantrelColorBasicOFX::process(): Reference has no pixel to measure colours from (its "
       "mask, window, filter or alpha leaves none, or its values are not finite or lie beyond "
       "1e18): nothing was matched."},
      {"Source fully transparent",
       [](Rig& r) {
         r.instance->clip("Source")->connect(MakeImage(kW, kH, Flat({0, 0, 0, 0})));
       },
       kOfxStatOK, red,
       "VantrelColorBasicOFX::process(): Source has no pixel to measure colours from (its mask, "
       "window, filter or alpha leaves none, or its values are not finite or lie beyond "
       "1e18): nothing was matched."},
      // A stored value no option stands for is refused, never rendered as nothing.
      {"stored transfer method outside its options",
       [](Rig& r) { r.setValue("transferMethod", 7); }, kOfxStatOK, red,
       "VantrelColorBasicPlugin::renderVantrelColorBasic(): \"Transfer Method\" holds 7, which "
       "is none of its options: choose one again."},
      {"stored colour space outside its options", [](Rig& r) { r.setValue("colorSpace", 4); },
       kOfxStatOK, red,
       "VantrelColorBasicPlugin::renderVantrelColorBasic(): \"Color Space\" holds 4, which is "
       "none of its options: choose one again."},
      {"stored match mode outside its options", [](Rig& r) { r.setValue("matchMode", -2); },
       kOfxStatOK, red,
       "VantrelColorBasicPlugin::renderVantrelColorBasic(): \"Match Mode\" holds -2, which is "
       "none of its options: choose one again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    ASSERT_TRUE(r.ok());
    c.setUp(r);
    auto output = MakeImage(kW, kH, Flat(marker));
    EXPECT_EQ(r.render(0, output), c.status);
    r.host.setAbort(false);
    r.host.abortAfterPolls(0);
    r.host.refuseAllocationsAfter(-1);
    const Pixel corner = PixelAt(*output, 0, 0);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(corner[k], c.paint[k]) << k;
    std::vector<std::string> texts;
    for (const auto& m : r.host.messages()) texts.push_back(m.text);
    if (c.message.empty()) {
      EXPECT_TRUE(texts.empty()) << vtest::Join(texts, "; ");
    } else {
      ASSERT_EQ(texts.size(), 1u) << vtest::Join(texts, "; ");
      EXPECT_EQ(texts[0], c.message);
    }
  }
}

// A host short of memory for any one request of a render, after its purge: each render answers
// out of memory with its message or gives the bits of a render in which nothing failed, and the
// next render a fresh instance's, at 8 bits and in float. Every method on opaque frames (the
// shorter roads), the matches on frames with soft edges (the general road), the other colour
// spaces, and the stored analysis of a statistic and of a table.
std::vector<vtest::RefusalCase> RefusalCases() {
  const auto stored = [](standin::Instance& instance) {
    vtest::PressButton(instance, "storeAnalysis");
    EXPECT_EQ(instance.param("transferMethod")->valueAt(0).numbers, std::vector<double>{5});
  };
  std::vector<vtest::RefusalCase> cases;
  for (int method = 0; method <= 6; ++method) {
    if (method == 5) continue;
    const std::string label = "method " + std::to_string(method);
    cases.push_back({label, {{"transferMethod", method}}});
    if (method >= 1 && method <= 4) cases.push_back({label, {{"transferMethod", method}}, true});
  }
  for (const auto& [method, space] :
       {std::pair{1, 1}, std::pair{4, 1}, std::pair{3, 1}, std::pair{2, 2}, std::pair{4, 3}})
    cases.push_back({"method " + std::to_string(method) + " colour space " + std::to_string(space),
                     {{"transferMethod", method}, {"colorSpace", space}}});
  for (const auto& [method, softEdge] :
       {std::pair{1, false}, std::pair{4, false}, std::pair{4, true}})
    cases.push_back({"stored analysis of method " + std::to_string(method),
                     {{"transferMethod", method}},
                     softEdge,
                     stored});
  return cases;
}

TEST(ColorBasicRender, ARefusedAllocationAnswersOutOfMemoryAt8Bits) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_COLORBASIC_BUNDLE, HostProfile::Unknown(), "Source", "Reference"}, RefusalCases(),
      48, 32, kOfxBitDepthByte);
}

TEST(ColorBasicRender, ARefusedAllocationAnswersOutOfMemoryInFloat) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_COLORBASIC_BUNDLE, HostProfile::Unknown(), "Source", "Reference"}, RefusalCases(),
      48, 32, kOfxBitDepthFloat);
}

// The same on frames of a real size, whose renders ask for what small frames never need (the
// histograms' tables, the images of the general road, the working memory's chunks, and in float
// the bounded sums of the means), at each depth, on cases that reach those: a
// sample of the requests of each case (SweepPlan), refused one at a time after a purge, and
// one more way at each depth (vtest::kRealSizeSweeps).
class ColorBasicRefusedAllocations : public ::testing::TestWithParam<vtest::RealSizeSweep> {};

TEST_P(ColorBasicRefusedAllocations, OnFramesOfARealSize) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_COLORBASIC_BUNDLE, HostProfile::Unknown(), "Source", "Reference"},
      vtest::CasesLabelled(RefusalCases(),
                           {"method 1", "method 3 colour space 1", "stored analysis of method 4"}),
      640, 360, GetParam().depth,
      vtest::RealSizePlan(GetParam(),
                          {"QVMemAllocHuge", "PLImage::Init", "matchSteps", "PLChannelCDFs"},
                          {"BoundedSums"}));
}

INSTANTIATE_TEST_SUITE_P(Depths, ColorBasicRefusedAllocations,
                         ::testing::ValuesIn(vtest::kRealSizeSweeps));

TEST(ColorBasicRender, RenderToolMatchesAPngPair) {
  vtest::ExpectRenderToolMatchesThePngPair(VANTREL_RENDER_TOOL, VANTREL_COLORBASIC_BUNDLE,
                                           "--param \"transferMethod=Mean shift\"");
}

// Finite plates give a finite output on every road through the gamma spaces, the colour spaces
// (Chroma and Luminance among them), the methods and the amounts, or a refusal with a message:
// plates exposed up to x1024, dipping below 0, with far-out values up to 1e17. Four Source
// pixels at -1e6 under a mean shift in Chroma with Delinearize made nearly every value not a
// number: the mean shift's result left the magnitude L*a*b* carries, and the Chroma step's
// round trip through it gave no number back.
TEST(ColorBasicRender, FinitePlatesGiveFiniteOutputsOnEveryRoad) {
  constexpr int w = 20, h = 12;
  Effect e;
  ASSERT_TRUE(e.ok());
  auto run = [&](const std::string& label, std::shared_ptr<ImageBuffer> source,
                 std::shared_ptr<ImageBuffer> reference, int method, int space, int gamma,
                 double amount) {
    SCOPED_TRACE(label + "; method " + std::to_string(method) + " space " + std::to_string(space) +
                 " gamma " + std::to_string(gamma) + " amount " + std::to_string(amount));
    e.instance->clip("Source")->connect(std::move(source));
    e.instance->clip("Reference")->connect(std::move(reference));
    e.setValue("transferMethod", method);
    e.setValue("colorSpace", space);
    e.setValue("gammaSpace", gamma);
    e.setValue("applyAmount", amount);
    e.host.clearMessages();
    auto output = ImageBuffer::Create(w, h, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    if (e.render(0, output) != kOfxStatOK || vtest::NonFiniteValues(*output) != 0) {
      EXPECT_FALSE(e.host.messages().empty()) << "a failed render is told";
    }
    EXPECT_EQ(vtest::NonFiniteValues(*output), 0);
  };
  auto farSource = MakeImage(w, h, Picture(1));
  for (const auto& [x, y] : {std::pair{3, 4}, {11, 2}, {17, 9}, {6, 10}})
    vtest::SetPixel(*farSource, x, y, Pixel{-1e6f, -1e6f, -1e6f, 1.0f});
  run("four Source pixels at -1e6", farSource, MakeImage(w, h, Picture(2)), 1, 3, 1, 100);
  vtest::Rand15 r(2026);
  for (uint32_t seed = 0; seed < 48; ++seed) {
    const vtest::FinitePlate source = vtest::DrawFinitePlate(2 * seed, w, h);
    const vtest::FinitePlate reference = vtest::DrawFinitePlate(2 * seed + 1, w, h);
    const double amounts[3] = {0.0, 50.0, 100.0};
    run(source.label + " to " + reference.label, source.image, reference.image, 1 + r.Next() % 4,
        r.Next() % 4, r.Next() % 3, amounts[r.Next() % 3]);
  }
}

} // namespace
