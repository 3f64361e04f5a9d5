// The Result display of VantrelColorPlus through its bundle: every transfer method and the
// adjustments after it against the same steps run directly on the libraries, the alpha the
// result keeps, the gamma space's round trip, Bypass, the Keyframe mix, how the Reference's
// window reaches the Reference, and the answers, messages and signal colours of failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "colour/ColourCorrection.h"
#include "colour/ColourOps.h"
#include "colour/ColourTransferEntry.h"
#include "image/ImageAPI.h"
#include "image/pixels/PixelOps.h"
#include "render_support.h"
#include "testsupport/exposure_match.h"
#include "testsupport/finite_plates.h"
#include "testsupport/photographs.h"
#include "testsupport/refused_allocation_renders.h"
#include "testsupport/working_memory_renders.h"

namespace {

using namespace colorplus_render_test;

constexpr int kW = 24;
constexpr int kH = 16;

// What the user set beyond the transfer method.
struct Adjustments {
  double amount = 100;
  double hue = 0;
  double saturation = 0;
  double luminance = 0;
  double lift = 0;
  double gain = 0;
};

std::unique_ptr<PLImage> Straight(const ImageBuffer& image) {
  std::unique_ptr<PLImage> copy = LibraryCopy(image);
  auto f = std::make_unique<PLImage>(copy->width, copy->height, 4, kPLPixelFloat, 0);
  EXPECT_EQ(QVCopy(f.get(), copy.get()), 0);
  EXPECT_EQ(QVMultAlpha(f.get(), kQVAlphaToStraight), 0);
  return f;
}

// The match of a premultiplied float Source to a Reference without shapes, gamma or filter,
// premultiplied again: the library calls in the order the effect documents.
std::unique_ptr<PLImage> ExpectedMatch(const ImageBuffer& sourceImage,
                                       const ImageBuffer& referenceImage, int method,
                                       const Adjustments& a) {
  std::unique_ptr<PLImage> source = Straight(sourceImage);
  std::unique_ptr<PLImage> reference = Straight(referenceImage);
  const int64_t w = source->width, h = source->height;
  auto result = std::make_unique<PLImage>(w, h, 4, kPLPixelFloat, 0);
  PLImage alpha(w, h, 1, kPLPixelFloat, 0);
  EXPECT_EQ(QVCopyChannel(&alpha, 0, source.get(), 3), 0);
  const float amount = float(a.amount * 0.01);
  std::unique_ptr<PLImage> copy;
  if (a.amount != 100 || a.hue || a.saturation || a.luminance) {
    copy = std::make_unique<PLImage>(w, h, 4, kPLPixelFloat, 0);
    copy->Copy(source.get());
  }
  EXPECT_EQ(PLCopyCentered(result.get(), source.get()), 0);
  const int32_t kinds[4] = {kQVTransferMeanShift, kQVTransferGainOffset, kQVTransferHistogram,
                            kQVTransferHistogram};
  if (method < 4) {
    EXPECT_EQ(QVColorTransfer(result.get(), source.get(), reference.get(), copy.get(), &alpha,
                              amount, kinds[method], true, method == 2 ? 2 : 0, 1, 0.0f),
              0);
  } else {
    ColorMatrixTransform t;
    QVColorCorrection::estimateColorTransform(1, reference.get(), source.get(), t, nullptr);
    EXPECT_EQ(PLCopyCentered(result.get(), source.get()), 0);
    EXPECT_EQ(QVCopyChannel(result.get(), 3, &alpha, 0), 0);
    QVColorCorrection::applyColorMatrix(result.get(), t, amount);
  }
  const float s = float(a.saturation * 0.01);
  if (s < 0) {
    QVColorCorrection::blendSourceHSL(copy.get(), result.get(), result.get(), float(a.hue * 0.01),
                                      0.0f, float(a.luminance * 0.01));
    ColorAdjustParams p;
    p.saturation = float(1.0 - a.saturation * 0.01);
    QVColorCorrection::applyAdjust(result.get(), p, 1.0f);
  } else if (a.hue || a.saturation || a.luminance) {
    QVColorCorrection::blendSourceHSL(copy.get(), result.get(), result.get(), float(a.hue * 0.01),
                                      s, float(a.luminance * 0.01));
  }
  if (std::fabs(a.lift) > 0.001) {
    ColorAdjustParams p;
    p.master.lift = float(1.0 + a.lift);
    QVColorCorrection::applyAdjust(result.get(), p, 1.0f);
  }
  if (std::fabs(a.gain) > 0.001) {
    ColorAdjustParams p;
    p.master.lift = float(1.0 - a.gain);
    InvertRGB(result.get());
    QVColorCorrection::applyAdjust(result.get(), p, 1.0f);
    InvertRGB(result.get());
  }
  EXPECT_EQ(QVMultAlpha(result.get(), kQVAlphaToPremultiplied), 0);
  return result;
}

void SetAdjustments(RenderRig& r, const Adjustments& a) {
  r.setValue("applyAmount", a.amount);
  r.setValue("blendSourceHue", a.hue);
  r.setValue("blendSourceSaturation", a.saturation);
  r.setValue("blendSourceLuminance", a.luminance);
  r.setValue("shadowsLift", a.lift);
  r.setValue("highlightsGain", a.gain);
}

// An opaque picture and the same picture under a colour cast: a gain and an offset per channel.
const vtest::KnownCast kKnownCast{kW, kH};
Pixel Ungraded(int x, int y) { return kKnownCast.Ungraded(x, y); }
Pixel Cast(int x, int y) { return kKnownCast.Cast(x, y); }
double DistanceToUngraded(const ImageBuffer& image) { return kKnownCast.DistanceToUngraded(image); }

// Beside the call sequence above, the outcome: a cast picture matched to the ungraded one comes
// back close to it with every method.
TEST(ColorPlusRender, EveryMethodUndoesAKnownCast) {
  struct Case {
    const char* label;
    int method;
    double most; // of the cast picture's distance
  };
  const Case cases[] = {{"mean shift", 0, 0.5},
                        {"gain and offset", 1, 0.1},
                        {"histogram lab", 2, 0.3},
                        {"histogram rgb", 3, 0.2},
                        {"colour matrix", 4, 0.3}};
  auto cast = MakeImage(kW, kH, Cast);
  const double before = DistanceToUngraded(*cast);
  ASSERT_GT(before, 0.05);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RenderRig r;
    ASSERT_TRUE(r.ok());
    r.connect("Source", cast);
    r.connect("Reference", MakeImage(kW, kH, Ungraded));
    r.setValue("transferMethod", c.method);
    ASSERT_EQ(r.render(), kOfxStatOK);
    EXPECT_LT(DistanceToUngraded(r.output()), c.most * before);
  }
}

// The darkest and lightest filter chooses the pixels that are measured, not the range of the
// result: a picture matched to itself with either histogram method, in RGB or L*a*b*, comes back
// whole, its darkest and lightest tones too.
TEST(ColorPlusRender, FilteredSelfMatchKeepsTheWholeTonalRange) {
  struct Picture {
    const char* label;
    PixelFormula f;
  };
  const Picture pictures[] = {
      {"grey ramp",
       [](int x, int) {
         const float v = float(x) / 255.0f;
         return Pixel{v, v, v, 1.0f};
       }},
      {"coloured ramp", [](int x, int y) {
         const float v = float(x) / 255.0f;
         return Pixel{v, 0.15f + 0.7f * v * v, 0.9f - 0.8f * v + 0.02f * float(y), 1.0f};
       }}};
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
    for (const Picture& picture : pictures) {
      for (int method : {2, 3}) {
        SCOPED_TRACE(std::string(depth) + " " + picture.label + " method " +
                     std::to_string(method));
        auto image = MakeImage(256, 4, picture.f, depth);
        RenderRig r;
        ASSERT_TRUE(r.ok());
        r.connect("Source", image);
        r.connect("Reference", image);
        r.setValue("transferMethod", method);
        r.setValue("filter", 1);
        r.setValue("ignoreDarkest", 10);
        r.setValue("ignoreLightest", 90);
        auto output = ImageBuffer::Create(256, 4, depth, kOfxImageComponentRGBA);
        ASSERT_EQ(r.render(0.0, output), kOfxStatOK);
        // Within what the method's own match of a picture to itself keeps (L*a*b* histograms of
        // a few hundred pixels are coarser).
        EXPECT_LE(MaxDifference(*output, *image, 3), (method == 2 ? 6.0f : 1.5f) / 255.0f);
      }
    }
  }
}

// Histogram LAB (or RGB, colour space 0) of a Source to a Reference, no filter, at the Source's
// depth.
std::shared_ptr<ImageBuffer> HistogramMatch(std::shared_ptr<ImageBuffer> source,
                                            std::shared_ptr<ImageBuffer> reference,
                                            int colorSpace) {
  RenderRig r;
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return nullptr;
  r.connect("Source", source);
  r.connect("Reference", reference);
  r.setValue("transferMethod", colorSpace == 0 ? 3 : 2);
  auto output =
      ImageBuffer::Create(source->width, source->height, source->depth, kOfxImageComponentRGBA);
  return r.render(0.0, output) == kOfxStatOK ? output : nullptr;
}

// Histogram LAB on a photograph of over a hundred thousand pixels, where one pixel is a share
// below the match's tolerance: matched to itself it comes back as it was at every depth and with
// alpha (a channel's few outermost values went to the end of the grid the three channels share,
// or down to the values below them, by up to 30 units), and graded away from its Reference it
// comes closer without leaving the Reference's range.
TEST(ColorPlusRender, LabMatchOfAPhotographToItselfIsTheIdentity) {
  vtest::ExpectPhotographsMatchedToThemselvesComeBack(
      [](auto picture, int, int colorSpace) {
        return HistogramMatch(picture, picture, colorSpace);
      },
      {{"fruits.jpg", kOfxBitDepthFloat, 2, 1, false},
       {"fruits.jpg", kOfxBitDepthByte, 2, 1, true},
       {"starry_night.jpg", kOfxBitDepthShort, 2, 1, false},
       {"baboon.jpg", kOfxBitDepthFloat, 2, 1, true},
       {"baboon.jpg", kOfxBitDepthByte, 2, 1, false}});
}

TEST(ColorPlusRender, LabMatchBringsGradedPhotographsCloser) {
  vtest::ExpectGradedPhotographsComeCloser(
      HistogramMatch, {{"fruits.jpg", kOfxBitDepthFloat, 1, {vtest::Gains(0, 71, 10)}},
                       {"starry_night.jpg", kOfxBitDepthShort, 1, {vtest::Powers(0, 28, 7)}}});
}

// Histogram RGB on photographs of over a hundred thousand pixels: matched to itself (power 1)
// or to itself graded by a power, at every depth and with alpha, a Source comes back to its
// Reference pixel by pixel, a channel's outermost values too, which went to black or down onto
// the values below them.
TEST(ColorPlusRender, RgbMatchBringsPhotographsBackPixelByPixel) {
  std::vector<vtest::OrderKeepingGradeRow> rows;
  for (const char* photograph : {"aloeL.jpg", "fruits.jpg"})
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
      for (float power : {1.0f, 1.1f}) rows.push_back({photograph, depth, 3, power, power == 1.0f});
  vtest::ExpectOrderKeepingGradesComeBackPixelByPixel(
      [](auto source, auto reference, int) { return HistogramMatch(source, reference, 0); }, rows);
}

// Histogram RGB and LAB on a float photograph matched to another, with highlights or values far
// below in the Reference, the Source or both, from one pixel to 30 % of a picture: the match of
// the other pixels moves no more than a rank match of the values does.
TEST(ColorPlusRender, HighlightsOfAFloatPhotographLeaveTheRestOfTheMatch) {
  std::vector<vtest::HighlightRow> rows;
  for (int colorSpace : {0, 1}) {
    const auto space = colorSpace == 1 ? vtest::MatchSpace::kLab : vtest::MatchSpace::kRGB;
    for (const vtest::HighlightRow& row : vtest::HighlightRows(0, colorSpace, space))
      rows.push_back(row);
  }
  vtest::ExpectHighlightsLeaveTheOtherPixelsAlone(
      [](auto source, auto reference, int, int colorSpace) {
        return HistogramMatch(source, reference, colorSpace);
      },
      rows);
}

// Histogram LAB with the darkest/lightest filter on a photograph (512 pixels across, where the
// few values at each end of a channel are too few for the match to place): matched to itself it
// comes back as it was, cut pixels too, at every filter setting, depth and alpha; graded away
// from its Reference it comes out much closer to it.
struct FilteredLabRow {
  const char* photograph;
  const char* depth;
  double darkest, lightest;
  bool holes;
};

// The filtered match of a row, Histogram LAB (2) or RGB (3).
std::shared_ptr<ImageBuffer> FilteredLabMatch(const FilteredLabRow& row,
                                              std::shared_ptr<ImageBuffer> source,
                                              std::shared_ptr<ImageBuffer> reference,
                                              int method = 2) {
  RenderRig r;
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return nullptr;
  r.connect("Source", source);
  r.connect("Reference", reference);
  r.setValue("transferMethod", method);
  r.setValue("filter", 1);
  r.setValue("ignoreDarkest", row.darkest);
  r.setValue("ignoreLightest", row.lightest);
  auto output =
      ImageBuffer::Create(source->width, source->height, row.depth, kOfxImageComponentRGBA);
  EXPECT_EQ(r.render(0.0, output), kOfxStatOK);
  return output;
}

// A row's photograph at its depth, opaque or with holes, and its filtered match to itself by a
// method; the trace names the row.
struct FilteredSelfMatch {
  std::shared_ptr<ImageBuffer> image, output;
};
std::string Label(const FilteredLabRow& row) {
  return std::string(row.photograph) + " " + row.depth + " " + std::to_string(row.darkest) + "-" +
         std::to_string(row.lightest) + (row.holes ? " with holes" : "");
}
FilteredSelfMatch MatchedToItself(const FilteredLabRow& row, int method) {
  const auto photo = vtest::Photograph(row.photograph, 512, row.depth);
  if (!photo) return {};
  const auto image = row.holes ? vtest::WithHoles(*photo) : photo;
  return {image, FilteredLabMatch(row, image, image, method)};
}

TEST(ColorPlusRender, FilteredLabMatchOfAPhotographToItselfIsTheIdentity) {
  const FilteredLabRow rows[] = {
      {"fruits.jpg", kOfxBitDepthFloat, 10, 90, false},
      {"fruits.jpg", kOfxBitDepthByte, 25, 75, true},
      {"fruits.jpg", kOfxBitDepthShort, 0, 95, false},
      {"baboon.jpg", kOfxBitDepthFloat, 25, 75, true},
      {"baboon.jpg", kOfxBitDepthShort, 10, 90, true},
      {"baboon.jpg", kOfxBitDepthByte, 5, 100, false},
  };
  for (const FilteredLabRow& row : rows) {
    SCOPED_TRACE(Label(row));
    const auto [image, output] = MatchedToItself(row, 2);
    ASSERT_TRUE(output);
    const vtest::ColourDistance d = vtest::StraightDistance(*output, *image);
    EXPECT_LE(d.largest, 2.0);
    EXPECT_LE(d.mean, 0.01);
    // Nothing below black, in float too.
    float lowest = INFINITY;
    for (int y = 0; y < output->height; ++y)
      for (int x = 0; x < output->width; ++x)
        for (int c = 0; c < 3; ++c) lowest = std::min(lowest, Value(*output, x, y, c));
    EXPECT_GE(lowest, -1e-3f);
  }
}

// Histogram RGB with the filter, on photographs of over a hundred thousand pixels at every depth:
// matched to itself a photograph comes back as it was at every filter setting, cut pixels too, as
// it does without the filter (the range table's few outermost values of a channel moved by up to
// 9 levels, 253 to 246), and with a filter that cuts nothing it gives what no filter gives.
TEST(ColorPlusRender, FilteredRgbMatchOfAPhotographToItselfIsTheIdentity) {
  const FilteredLabRow rows[] = {
      {"home.jpg", kOfxBitDepthByte, 0, 100, false},
      {"home.jpg", kOfxBitDepthFloat, 5, 95, false},
      {"fruits.jpg", kOfxBitDepthShort, 0, 100, false},
      {"fruits.jpg", kOfxBitDepthByte, 25, 75, true},
      {"aloeL.jpg", kOfxBitDepthFloat, 0, 100, false},
      {"aloeL.jpg", kOfxBitDepthShort, 10, 90, false},
  };
  for (const FilteredLabRow& row : rows) {
    SCOPED_TRACE(Label(row));
    const auto [image, output] = MatchedToItself(row, 3);
    ASSERT_TRUE(output);
    auto o = vtest::FloatCopy(*output), in = vtest::FloatCopy(*image);
    ASSERT_EQ(PLUnpremultiply(o.get()), 0);
    ASSERT_EQ(PLUnpremultiply(in.get()), 0);
    float largest = 0.0f;
    for (int y = 0; y < image->height; ++y)
      for (int x = 0; x < image->width; ++x) {
        const Pixel a = vtest::LibraryPixel(*o, x, y), b = vtest::LibraryPixel(*in, x, y);
        if (!(b[3] > 0.0f)) continue;
        for (int c = 0; c < 3; ++c) largest = std::max(largest, std::fabs(a[c] - b[c]));
      }
    // A level of an 8-bit depth, and float rounding.
    const float level = 1.0f / 255 + 1e-6f;
    EXPECT_LE(largest, level);
    if (row.darkest == 0 && row.lightest == 100) {
      const auto unfiltered = HistogramMatch(image, image, 0);
      ASSERT_TRUE(unfiltered);
      EXPECT_LE(MaxDifference(*output, *unfiltered, 3), level);
    }
  }
}

// Histogram RGB with the filter from a photograph graded darker or by a power to the photograph,
// 8-bit: each channel's output keeps the order of the Source's levels. The ends placed by their
// order among every pixel that counts, where the table had matched only the values within the
// cut levels, came out up to 80 levels below the values under them.
TEST(ColorPlusRender, FilteredRgbMatchKeepsTheOrderOfAGradedPhotograph) {
  struct Row {
    FilteredLabRow match;
    float gain, power;
  };
  const Row rows[] = {
      {{"aloeL.jpg", kOfxBitDepthByte, 0, 100, false}, 0.6f, 1.4f},
      {{"aloeL.jpg", kOfxBitDepthByte, 5, 95, false}, 0.6f, 1.4f},
      {{"home.jpg", kOfxBitDepthByte, 25, 75, false}, 0.6f, 1.4f},
      {{"fruits.jpg", kOfxBitDepthByte, 0, 90, false}, 1.0f, 0.7f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Label(row.match));
    const auto photo = vtest::Photograph(row.match.photograph, 512, row.match.depth);
    ASSERT_TRUE(photo);
    const auto source = vtest::GradedCopy(*photo, row.gain, row.power, row.match.depth);
    const auto output = FilteredLabMatch(row.match, source, photo, 3);
    ASSERT_TRUE(output);
    for (int c = 0; c < 3; ++c) {
      // The least and greatest output of each Source level, and the most any level falls below
      // what a lower level reached.
      std::array<float, 256> least, greatest;
      least.fill(INFINITY);
      greatest.fill(-INFINITY);
      for (int y = 0; y < output->height; ++y)
        for (int x = 0; x < output->width; ++x) {
          const auto level = static_cast<size_t>(std::lround(Value(*source, x, y, c) * 255));
          least[level] = std::min(least[level], Value(*output, x, y, c));
          greatest[level] = std::max(greatest[level], Value(*output, x, y, c));
        }
      float reached = -INFINITY, fall = 0.0f;
      for (size_t level = 0; level < 256; ++level) {
        if (!(least[level] <= greatest[level])) continue;
        fall = std::max(fall, reached - least[level]);
        reached = std::max(reached, greatest[level]);
      }
      EXPECT_LE(fall, 1.0f / 255 + 1e-6f) << "channel " << c;
    }
  }
}

TEST(ColorPlusRender, FilteredLabMatchBringsAGradedPhotographCloser) {
  struct Row {
    FilteredLabRow match;
    std::array<float, 3> gain, power;
  };
  const Row rows[] = {
      {{"fruits.jpg", kOfxBitDepthFloat, 25, 75, false}, {0.8f, 0.9f, 1.1f}, {1, 1, 1}},
      {{"baboon.jpg", kOfxBitDepthByte, 10, 90, false}, {1, 1, 1}, {1.3f, 1.3f, 1.3f}},
      {{"fruits.jpg", kOfxBitDepthShort, 25, 75, true}, {0.6f, 0.6f, 0.6f}, {1, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.match.photograph) + " " + row.match.depth);
    const auto photo = vtest::Photograph(row.match.photograph, 512, row.match.depth);
    ASSERT_TRUE(photo);
    auto reference = row.match.holes ? vtest::WithHoles(*photo) : photo;
    auto source = MakeImage(
        photo->width, photo->height,
        [&](int x, int y) {
          Pixel p = PixelAt(*reference, x, y);
          for (int c = 0; c < 3; ++c)
            p[c] = std::min(p[3], std::pow(p[c], row.power[c]) * row.gain[c]);
          return p;
        },
        row.match.depth);
    const auto output = FilteredLabMatch(row.match, source, reference);
    ASSERT_TRUE(output);
    EXPECT_LT(vtest::StraightDistance(*output, *reference).mean,
              0.5 * vtest::StraightDistance(*source, *reference).mean);
  }
}

// The dither of the darkest/lightest filter is drawn anew in every render: a frame renders to the
// same bits first, after other frames, on another thread and in another instance.
TEST(ColorPlusRender, FilteredFrameIsTheSameWhateverWasRenderedBefore) {
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
    SCOPED_TRACE(depth);
    std::map<double, std::shared_ptr<ImageBuffer>> frames;
    const char* photographs[] = {"fruits.jpg", "baboon.jpg", "starry_night.jpg"};
    for (int i = 0; i < 3; ++i) {
      frames[double(i)] = vtest::Photograph(photographs[i], 256, depth);
      ASSERT_TRUE(frames[double(i)]);
    }
    RenderRig r;
    ASSERT_TRUE(r.ok());
    auto second = std::make_unique<standin::Instance>(
        *r.plugin, *r.plugin->contextDescriptor(kOfxImageEffectContextGeneral),
        kOfxImageEffectContextGeneral);
    ASSERT_EQ(second->create(), kOfxStatOK);
    for (standin::Instance* instance : {r.instance.get(), second.get()}) {
      instance->clip("Source")->connectFrames(frames);
      instance->clip("Reference")->connect(frames[1.0]);
      const std::pair<const char*, double> values[] = {{"matchMode", 0},
                                                       {"transferMethod", 3},
                                                       {"filter", 1},
                                                       {"ignoreDarkest", 10},
                                                       {"ignoreLightest", 90}};
      for (const auto& [name, v] : values)
        instance->param(name)->setValue(standin::ParamValue{{v}, {}});
    }
    auto frame = [&](standin::Instance& instance, double time) {
      const ImageBuffer& source = *frames[time];
      auto output = ImageBuffer::Create(source.width, source.height, depth, kOfxImageComponentRGBA);
      instance.setOutput(output);
      EXPECT_EQ(instance.render(time), kOfxStatOK);
      return std::vector<uint8_t>(output->data,
                                  output->data + size_t(output->rowBytes) * size_t(output->height));
    };
    const std::vector<uint8_t> alone = frame(*r.instance, 2.0);
    frame(*r.instance, 0.0);
    frame(*r.instance, 1.0);
    EXPECT_EQ(frame(*r.instance, 2.0), alone) << "after other frames";
    std::vector<uint8_t> elsewhere;
    std::thread other([&] { elsewhere = frame(*r.instance, 2.0); });
    other.join();
    EXPECT_EQ(elsewhere, alone) << "on another thread";
    EXPECT_EQ(frame(*second, 2.0), alone) << "in another instance";
    second.reset();
    EXPECT_EQ(r.host.liveImages(), 0);
  }
}

// One infinite value, or one finite value too large to measure, in a float Source or Reference
// is no part of any statistic, range or histogram: every method matches the frame, and the result
// is not finite only where the Source held such a value.
TEST(ColorPlusRender, InfiniteValuesTakeNoPartInTheMatch) {
  for (float value : {INFINITY, 3e38f, -3e38f}) {
    for (const char* clip : {"Source", "Reference"}) {
      const bool inSource = std::string(clip) == "Source";
      for (int method : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(std::string(clip) + " " + std::to_string(value) + " method " +
                     std::to_string(method));
        auto source = MakeImage(kW, kH, Cast);
        auto reference = MakeImage(kW, kH, Ungraded);
        reinterpret_cast<float*>((inSource ? source : reference)->pixel(5, 7))[0] = value;
        RenderRig r;
        ASSERT_TRUE(r.ok());
        r.connect("Source", source);
        r.connect("Reference", reference);
        r.setValue("transferMethod", method);
        ASSERT_EQ(r.render(), kOfxStatOK);
        EXPECT_TRUE(r.host.messages().empty());
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 4; ++c) {
              if (inSource && x == 5 && y == 7) continue;
              ASSERT_TRUE(std::isfinite(Value(r.output(), x, y, c))) << x << "," << y << " " << c;
            }
        // Still a match: the rest of the frame is far nearer the ungraded picture than the cast.
        double sum = 0.0;
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) {
            if (x == 5 && y == 7) continue;
            const Pixel p = PixelAt(r.output(), x, y), u = Ungraded(x, y);
            for (int c = 0; c < 3; ++c) sum += std::fabs(p[c] - u[c]);
          }
        EXPECT_LT(sum / (3.0 * (kW * kH - 1)), 0.05);
      }
    }
  }
}

TEST(ColorPlusRender, MethodsAndAdjustmentsMatchTheLibraryCalls) {
  struct Case {
    const char* label;
    int method;
    Adjustments a;
  };
  const Case cases[] = {
      {"mean shift", 0, {}},
      {"gain and offset", 1, {}},
      {"histogram lab", 2, {}},
      {"histogram rgb", 3, {}},
      {"colour matrix", 4, {}},
      {"mean shift at half amount", 0, {.amount = 50}},
      {"colour matrix at 150 %", 4, {.amount = 150}},
      // 1.0001 lies above the band that counts as 100 % as a float, inside it as a double: the
      // transfer mixes, so the Source's copy must be there.
      {"mean shift at 100.01 %", 0, {.amount = 100.01}},
      {"histogram rgb at 100.01 %", 3, {.amount = 100.01}},
      {"histogram lab at 100.01 %", 2, {.amount = 100.01}},
      {"hue blend", 1, {.hue = 40}},
      {"saturation blend", 1, {.saturation = 60}},
      {"negative saturation: more saturation instead", 1, {.saturation = -50}},
      {"luminance blend", 3, {.luminance = 30}},
      {"shadows lift", 0, {.lift = 0.3}},
      {"shadows lift below its threshold", 0, {.lift = 0.0005}},
      {"highlights gain", 0, {.gain = 0.5}},
  };
  auto source = MakeImage(kW, kH, Picture(1));
  auto reference = MakeImage(kW, kH, Picture(4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RenderRig r;
    ASSERT_TRUE(r.ok());
    r.connect("Source", source);
    r.connect("Reference", reference);
    r.setValue("transferMethod", c.method);
    SetAdjustments(r, c.a);
    ASSERT_EQ(r.render(), kOfxStatOK);
    EXPECT_EQ(MaxDifference(r.output(), *ExpectedMatch(*source, *reference, c.method, c.a)), 0.0f);
    EXPECT_TRUE(r.host.messages().empty());
  }
}

TEST(ColorPlusRender, ResultKeepsTheSourceAlphaForEveryMethodAndDepth) {
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
    for (int method = 0; method < 5; ++method) {
      for (bool filter : {false, true}) {
        SCOPED_TRACE(std::string(depth) + " method " + std::to_string(method) +
                     (filter ? " filtered" : ""));
        RenderRig r;
        ASSERT_TRUE(r.ok());
        auto source = MakeImage(kW, kH, Picture(2), depth);
        r.connect("Source", source);
        r.connect("Reference", MakeImage(kW, kH, Picture(5), depth));
        r.setValue("transferMethod", method);
        r.setValue("filter", filter ? 1 : 0);
        r.setValue("ignoreDarkest", 20);
        r.setValue("ignoreLightest", 70);
        r.setValue("srcShape", 2); // window over part of the Source
        r.setValue("srcTopLeft", {3, 12});
        r.setValue("srcBottomRight", {15, 2});
        r.setValue("refShape", 1); // circle on the Reference
        ASSERT_EQ(r.render(), kOfxStatOK);
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x)
            ASSERT_EQ(Value(r.output(), x, y, 3), Value(*source, x, y, 3)) << x << "," << y;
      }
    }
  }
}

TEST(ColorPlusRender, GammaSpaceIsUndoneOnStraightColour) {
  // Without a Reference the Source is matched to itself: the mean shift moves nothing, so the
  // output is the Source again, semi-transparent pixels included; an 8-bit output gets the
  // inverse gamma before its conversion.
  struct Case {
    const char* depth;
    float tolerance;
  };
  for (const Case& c : {Case{kOfxBitDepthFloat, 2e-4f}, Case{kOfxBitDepthByte, 1.0f / 255}}) {
    for (int gamma : {1, 2}) {
      SCOPED_TRACE(std::string(c.depth) + " gamma " + std::to_string(gamma));
      RenderRig r;
      ASSERT_TRUE(r.ok());
      auto source = MakeImage(kW, kH, Picture(3), c.depth);
      r.connect("Source", source);
      r.setValue("gammaSpace", gamma);
      ASSERT_EQ(r.render(), kOfxStatOK);
      float worst = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          for (int k = 0; k < 4; ++k)
            worst =
                std::max(worst, std::fabs(Value(r.output(), x, y, k) - Value(*source, x, y, k)));
      EXPECT_LE(worst, c.tolerance);
    }
  }
}

TEST(ColorPlusRender, ColourUnderZeroAlphaIsToldAboutOncePerInstance) {
  // The first premultiplied Source is checked, and only it: an opaque one has nothing to find,
  // and colour under zero alpha in a later Source is then not told about. The histogram's float
  // road and the colour matrix's general road.
  const PixelFormula hidden = [](int x, int y) {
    return x == 2 && y == 3 ? Pixel{0.4f, 0, 0, 0} : Ungraded(x, y);
  };
  for (int method : {2, 4})
    for (bool opaqueFirst : {false, true}) {
      SCOPED_TRACE("method " + std::to_string(method) + (opaqueFirst ? ", opaque first" : ""));
      RenderRig r;
      ASSERT_TRUE(r.ok());
      r.setValue("transferMethod", method);
      r.connect("Reference", MakeImage(kW, kH, Cast));
      r.connect("Source", MakeImage(kW, kH, opaqueFirst ? PixelFormula(Ungraded) : hidden));
      ASSERT_EQ(r.render(), kOfxStatOK);
      r.connect("Source", MakeImage(kW, kH, hidden));
      ASSERT_EQ(r.render(), kOfxStatOK);
      const auto messages = r.host.messages();
      EXPECT_EQ(messages.size(), opaqueFirst ? 0u : 1u);
      if (!opaqueFirst && messages.size() == 1) {
        EXPECT_EQ(messages[0].text,
                  "VantrelColorBasicOFX::renderVantrelColorBasic(): Warning: The source image has "
                  "non-zero RGB values in a pixel with zero in Alpha channel.");
      }
    }
}

TEST(ColorPlusRender, BypassIsAnExactCopyOfTheSource) {
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    SCOPED_TRACE(depth);
    RenderRig r;
    ASSERT_TRUE(r.ok());
    auto source = MakeImage(kW, kH, Picture(6), depth);
    r.connect("Source", source);
    r.connect("Reference", MakeImage(kW, kH, Picture(7), depth));
    r.setValue("matchMode", 1);
    r.setValue("transferMethod", 4);
    r.setValue("gammaSpace", 1);
    r.setValue("srcShape", 1);
    r.setValue("shadowsLift", 0.5);
    ASSERT_EQ(r.render(), kOfxStatOK);
    EXPECT_EQ(r.output().storage, source->storage);
  }
}

// An output of another size than the Source: the Source is matched at its own size, where its
// shapes are placed, and put centred on transparent black, as the family's other effects do.
TEST(ColorPlusRender, OutputOfAnotherSizeHoldsTheMatchCentred) {
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
    for (int method : {0, 2}) {
      SCOPED_TRACE(std::string(depth) + " method " + std::to_string(method));
      RenderRig r;
      ASSERT_TRUE(r.ok());
      r.connect("Source", MakeImage(kW, kH, Picture(1), depth));
      r.connect("Reference", MakeImage(kW, kH, Picture(2), depth));
      r.setValue("transferMethod", method);
      r.setValue("srcShape", 1);
      auto same = ImageBuffer::Create(kW, kH, depth, kOfxImageComponentRGBA);
      ASSERT_EQ(r.render(0.0, same), kOfxStatOK);
      const Pixel marker{0.1f, 0.2f, 0.3f, 0.4f};
      auto larger = MakeImage(kW + 4, kH + 2, Flat(marker), depth);
      ASSERT_EQ(r.render(0.0, larger), kOfxStatOK);
      EXPECT_TRUE(r.host.messages().empty());
      for (int y = 0; y < kH + 2; ++y)
        for (int x = 0; x < kW + 4; ++x) {
          const bool inside = x >= 2 && x < kW + 2 && y >= 1 && y < kH + 1;
          const Pixel got = PixelAt(*larger, x, y);
          const Pixel want = inside ? PixelAt(*same, x - 2, y - 1) : Pixel{0, 0, 0, 0};
          for (int c = 0; c < 4; ++c) ASSERT_EQ(got[c], want[c]) << x << "," << y << " " << c;
        }
    }
  }
}

TEST(ColorPlusRender, KeyframeBetweenTwoKeysMixesTheTwoMatches) {
  auto source = MakeImage(kW, kH, Picture(1));
  const std::map<double, std::shared_ptr<ImageBuffer>> frames = {
      {10.0, MakeImage(kW, kH, Picture(8))}, {20.0, MakeImage(kW, kH, [](int x, int y) {
                                                const Pixel p = Picture(9)(x, y);
                                                return Pixel{p[0] * 0.4f, p[1], p[2] * 0.6f, p[3]};
                                              })}};
  // keys: the reference keyframe's keys (time = value); the render is at frame 15.
  // One host at a time: each render keeps only its output.
  auto render = [&](const std::vector<double>& keys) {
    RenderRig r;
    EXPECT_TRUE(r.ok());
    r.connect("Source", source);
    r.instance->clip("Reference")->connectFrames(frames);
    r.setValue("matchMode", 2);
    r.setValue("gammaSpace", 1);
    // A window on the Source: the second match must see the Source as it was, unmasked.
    r.setValue("srcShape", 2);
    r.setValue("srcTopLeft", {2, 13});
    r.setValue("srcBottomRight", {17, 3});
    for (double k : keys) r.param("referenceKeyframe")->setKey(k, standin::ParamValue{{k}, {}});
    EXPECT_EQ(r.render(15.0), kOfxStatOK);
    return r.instance->output();
  };
  auto both = render({10, 20});
  auto at10 = render({10});
  auto at20 = render({20});
  // The gamma is undone after the mix: compare in the match's gamma space.
  auto gammaSpace = [](float v) { return std::pow(v, 1.0f / 2.2f); };
  float worst = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float a = Value(*both, x, y, 3);
      ASSERT_EQ(a, Value(*source, x, y, 3));
      for (int c = 0; c < 3; ++c) {
        const float mixed = gammaSpace(Value(*both, x, y, c) / a);
        const float mean =
            0.5f * (gammaSpace(Value(*at10, x, y, c) / a) + gammaSpace(Value(*at20, x, y, c) / a));
        worst = std::max(worst, std::fabs(mixed - mean));
      }
    }
  EXPECT_LT(worst, 1e-5f);
  // The two matches differ, so the mix is not either of them.
  EXPECT_GT(MaxDifference(*at10, *LibraryCopy(*at20)), 0.01f);
}

TEST(ColorPlusRender, FramesNeededCoverEveryFrameTheRenderFetches) {
  struct Case {
    const char* label;
    int matchMode;
    std::vector<double> keys; // keys of "referenceKeyframe" (value = time)
    bool referenceConnected;
    bool mattes;
  };
  const Case cases[] = {
      {"two keys, no reference", 2, {10, 20}, false, false},
      {"two keys, no reference, mattes", 2, {10, 20}, false, true},
      {"two keys", 2, {10, 20}, true, true},
      {"one key, no reference", 2, {10}, false, true},
      {"one key", 2, {10}, true, true},
      {"every frame, no reference", 0, {10, 20}, false, true},
  };
  constexpr double kTime = 15;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RenderRig r;
    ASSERT_TRUE(r.ok());
    r.setValue("matchMode", c.matchMode);
    for (double k : c.keys) r.param("referenceKeyframe")->setKey(k, standin::ParamValue{{k}, {}});
    std::vector<std::string> clips = {"Source"};
    if (c.referenceConnected) clips.push_back("Reference");
    if (c.mattes) {
      r.setValue("srcShape", 4);
      r.setValue("refShape", 4);
      clips.insert(clips.end(), {"SrcMatte", "RefMatte"});
    }
    // Connected at every frame to be asked for, then served only at the frames asked for.
    for (const std::string& clip : clips) r.connect(clip, MakeImage(kW, kH, Picture(1)));
    standin::PropertySet needed("frames needed");
    ASSERT_EQ(r.instance->framesNeeded(kTime, &needed), kOfxStatOK);
    std::map<std::string, std::vector<double>> declared;
    for (const std::string& clip : clips) {
      const std::vector<double> ranges = needed.doubles("OfxImageClipPropFrameRange_" + clip);
      std::map<double, std::shared_ptr<ImageBuffer>> frames;
      for (size_t i = 0; i + 1 < ranges.size(); i += 2) {
        ASSERT_EQ(ranges[i], ranges[i + 1]) << clip;
        declared[clip].push_back(ranges[i]);
        frames[ranges[i]] = MakeImage(kW, kH, Picture(int(ranges[i])));
      }
      r.instance->clip(clip)->connectFrames(frames);
      r.instance->clip(clip)->clearFetchedTimes();
    }
    ASSERT_EQ(r.render(kTime), kOfxStatOK);
    EXPECT_TRUE(r.host.messages().empty());
    for (const std::string& clip : clips) {
      const std::vector<double> fetched = r.instance->clip(clip)->fetchedTimes();
      EXPECT_FALSE(fetched.empty()) << clip;
      for (double time : fetched) {
        EXPECT_NE(std::find(declared[clip].begin(), declared[clip].end(), time),
                  declared[clip].end())
            << clip << " fetched at " << time;
      }
    }
  }
}

TEST(ColorPlusRender, KeyframeWithOneKeyIsTheEveryFrameMatchAtTheKey) {
  auto source = MakeImage(kW, kH, Picture(1));
  auto reference = MakeImage(kW, kH, Picture(8));
  auto render = [&](int mode, double time) {
    RenderRig r;
    EXPECT_TRUE(r.ok());
    r.connect("Source", source);
    r.instance->clip("Reference")->connectFrames({{10.0, reference}});
    r.setValue("matchMode", mode);
    r.setValue("referenceKeyframe", 10);
    EXPECT_EQ(r.render(time), kOfxStatOK);
    return r.instance->output();
  };
  auto keyframe = render(2, 3.0);
  auto everyFrame = render(0, 10.0);
  EXPECT_EQ(keyframe->storage, everyFrame->storage);
}

TEST(ColorPlusRender, ReferenceWindowReachesTheReferenceThroughTheFittedFrame) {
  // A 40 x 20 output; the Reference's window covers output rows 0..top over the whole width.
  // The Reference's lower half is 0.2, its upper half 0.8; the mean shift then gives a flat
  // Source of 0.5 the mean of the Reference rows the window reaches.
  struct Case {
    const char* label;
    int width, height, top;
    float expected;
  };
  const Case cases[] = {
      // Twice the output: rows 0..24, 20 low and 5 high.
      {"twice the size", 80, 40, 12, (20 * 0.2f + 5 * 0.8f) / 25},
      // Half as tall, fitted at half size with a margin of 5 output rows: rows 0..14.
      {"wider", 80, 20, 12, (10 * 0.2f + 5 * 0.8f) / 15},
      // The output's width at half its height: scale 1, and still the margin: rows 0..2.
      {"same width, half height", 40, 10, 7, 0.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RenderRig r;
    ASSERT_TRUE(r.ok());
    r.connect("Source", MakeImage(40, 20, Flat({0.5f, 0.5f, 0.5f, 1})));
    const int half = c.height / 2;
    r.connect("Reference", MakeImage(c.width, c.height, [half](int, int y) {
                const float v = y < half ? 0.2f : 0.8f;
                return Pixel{v, v, v, 1};
              }));
    r.setValue("refShape", 2);
    r.setValue("refTopLeft", {0, double(c.top)});
    r.setValue("refBottomRight", {39, 0});
    ASSERT_EQ(r.render(), kOfxStatOK);
    EXPECT_NEAR(Value(r.output(), 5, 5, 0), c.expected, 1e-5f);
  }
}

TEST(ColorPlusRender, FailuresAnswerAndPaintAsTheHostExpects) {
  const Pixel marker{0.1f, 0.2f, 0.3f, 0.4f};
  const Pixel signal{0.5f, 0.0f, 0.0f, 0.5f};
  const Pixel abortColour{0.9f, 0.6f, 0.0f, 1.0f};
  enum Paint { kKept, kSignal, kAbort, kAny };
  // What one display answers: the status, the output's corner, the one message ("" for none).
  struct Expect {
    bool applies;
    OfxStatus status;
    Paint paint;
    const char* message;
  };
  constexpr Expect kSkip{false, kOfxStatOK, kAny, ""};
  struct Case {
    const char* label;
    std::function<void(RenderRig&)> setUp;
    Expect result, sourceView, referenceView;
    int outputWidth = kW;
  };
  auto refuse = [](const char* clip, OfxStatus status) {
    return [=](RenderRig& r) { r.instance->clip(clip)->fetchStatus = status; };
  };
  auto emptyReference = [](RenderRig& r) {
    auto empty = MakeImage(kW, kH, Flat({0, 0, 0, 1}));
    empty->width = 0;
    r.connect("Reference", empty);
  };
  const char* emptyOutput = "VantrelColorPlusPlugin::renderCopy(): Empty Output image";
  const char* sourceFailed = "VantrelColorPlusPlugin::render(): getQVImage failed for Source.";
  const char* outOfMemory = "VantrelColorPlusPlugin::render(): Out of memory.";
  const char* emptySource = "VantrelColorPlusPlugin::render(): Source has no pixels to measure "
                            "colours from (its image is empty): nothing was matched.";
  const Case cases[] = {
      {"no Source",
       [](RenderRig& r) { r.instance->clip("Source")->disconnect(); },
       {true, kOfxStatFailed, kKept, ""},
       {true, kOfxStatFailed, kKept, ""},
       {true, kOfxStatFailed, kKept, ""}},
      {"Output refused",
       refuse("Output", kOfxStatErrBadHandle),
       {true, kOfxStatFailed, kKept, emptyOutput},
       {true, kOfxStatFailed, kKept, "VantrelColorPlusPlugin::render(): Empty Output image"},
       {true, kOfxStatFailed, kKept, emptyOutput}},
      {"Source refused",
       refuse("Source", kOfxStatErrBadHandle),
       {true, kOfxStatOK, kSignal, sourceFailed},
       {true, kOfxStatOK, kSignal, sourceFailed},
       {true, kOfxStatOK, kSignal, sourceFailed}},
      // The Reference view shows the Source instead.
      {"Reference refused",
       refuse("Reference", kOfxStatErrBadHandle),
       {true, kOfxStatOK, kSignal,
        "VantrelColorBasicPlugin::renderVantrelColorPlus(): Failed to get getColorFrom image."},
       kSkip,
       {true, kOfxStatOK, kAny, ""}},
      // An input error like any other, not a lack of memory.
      {"Reference without pixels",
       emptyReference,
       {true, kOfxStatOK, kSignal,
        "VantrelColorPlusPlugin::render(): Reference has no pixels to measure colours from (its "
        "image "
        "is empty): nothing was matched."},
       kSkip,
       {true, kOfxStatOK, kAny, ""}},
      // A frame cannot be filled from a Source without pixels, neither the match nor a view:
      // each is told and shown as failed, never left as it was behind a success.
      {"Source without pixels",
       [](RenderRig& r) {
         auto empty = MakeImage(kW, kH, Flat({0, 0, 0, 1}));
         empty->height = 0;
         r.connect("Source", empty);
       },
       {true, kOfxStatOK, kSignal, emptySource},
       {true, kOfxStatOK, kSignal, emptySource},
       {true, kOfxStatOK, kSignal, emptySource}},
      {"Source of 0 x 0",
       [](RenderRig& r) {
         auto empty = MakeImage(kW, kH, Flat({0, 0, 0, 1}));
         empty->width = 0;
         empty->height = 0;
         r.connect("Source", empty);
       },
       {true, kOfxStatOK, kSignal, emptySource},
       {true, kOfxStatOK, kSignal, emptySource},
       {true, kOfxStatOK, kSignal, emptySource}},
      // An empty render window: nothing to write, nothing to say.
      {"Output without pixels",
       [](RenderRig&) {},
       {true, kOfxStatOK, kAny, ""},
       {true, kOfxStatOK, kAny, ""},
       {true, kOfxStatOK, kAny, ""},
       0},
      {"Reference without pixels, Keyframe mode",
       [&](RenderRig& r) {
         emptyReference(r);
         r.setValue("matchMode", 2);
       },
       {true, kOfxStatOK, kSignal,
        "VantrelColorPlusPlugin::render(): Reference has no pixels to measure colours from (its "
        "image "
        "is empty): nothing was matched."},
       kSkip,
       kSkip},
      {"host memory refused",
       [](RenderRig& r) { r.host.refuseAllocationsAfter(0); },
       {true, kOfxStatErrMemory, kKept, outOfMemory},
       {true, kOfxStatErrMemory, kKept, outOfMemory},
       {true, kOfxStatErrMemory, kKept, outOfMemory}},
      // An abort before the output is fetched leaves nothing to paint; the Source view has
      // nothing to wait for and finishes. A stopped match is painted, never left unwritten
      // behind a success.
      {"abort",
       [](RenderRig& r) { r.host.setAbort(true); },
       {true, kOfxStatOK, kKept, ""},
       {true, kOfxStatOK, kAny, ""},
       {true, kOfxStatOK, kKept, ""}},
      {"abort during the match",
       [](RenderRig& r) { r.host.abortAfterPolls(3); },
       {true, kOfxStatOK, kAbort, ""},
       kSkip,
       kSkip},
      // A stored value no option stands for is refused, never rendered as nothing.
      {"stored transfer method outside its options",
       [](RenderRig& r) { r.setValue("transferMethod", 12); },
       {true, kOfxStatOK, kSignal,
        "VantrelColorPlusPlugin::render(): \"Transfer Method\" holds 12, which is none of its "
        "options: choose one again."},
       kSkip,
       kSkip},
      // A match measured on nothing is refused with one message naming the side.
      {"Reference fully transparent",
       [](RenderRig& r) {
         r.connect("Reference", MakeImage(kW, kH, Flat({0, 0, 0, 0})));
       },
       {true, kOfxStatOK, kSignal,
        "VantrelColorPlusPlugin::render(): Reference has no pixel to measure colours from (its "
        "mask, window, filter or alpha leaves none, or its values are not finite or lie beyond "
        "1e18): nothing was matched."},
       kSkip,
       kSkip},
      {"Source circle of radius 0",
       [](RenderRig& r) {
         r.setValue("srcShape", 1);
         r.setValue("srcRadius", 0.0);
       },
       {true, kOfxStatOK, kSignal,
        "VantrelColorPlusPlugin::render(): Source has no pixel to measure colours from (its "
        "mask, window, filter or alpha leaves none, or its values are not finite or lie beyond "
        "1e18): nothing was matched."},
       kSkip,
       kSkip},
      {"stored shape outside its options",
       [](RenderRig& r) { r.setValue("srcShape", 9); },
       {true, kOfxStatOK, kSignal, "*"},
       {true, kOfxStatOK, kSignal, "*"},
       {true, kOfxStatOK, kSignal, "*"}},
  };
  for (const Case& c : cases) {
    const Expect* expects[3] = {&c.result, &c.sourceView, &c.referenceView};
    for (int display = 0; display < 3; ++display) {
      const Expect& e = *expects[display];
      if (!e.applies) continue;
      SCOPED_TRACE(std::string(c.label) + ", display " + std::to_string(display));
      RenderRig r;
      ASSERT_TRUE(r.ok());
      r.connect("Source", MakeImage(kW, kH, Picture(1)));
      r.connect("Reference", MakeImage(kW, kH, Picture(2)));
      r.setValue("display", display);
      auto output = MakeImage(std::max(c.outputWidth, 1), kH, Flat(marker));
      output->width = c.outputWidth;
      c.setUp(r);
      EXPECT_EQ(r.render(0.0, output), e.status);
      r.host.refuseAllocationsAfter(-1);
      if (e.paint != kAny) {
        const Pixel corner = PixelAt(*output, 0, 0);
        const Pixel& want = e.paint == kSignal ? signal : e.paint == kAbort ? abortColour : marker;
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(corner[k], want[k]) << k;
      }
      std::vector<std::string> texts;
      for (const auto& m : r.host.messages()) texts.push_back(m.text);
      if (*e.message == 0) {
        EXPECT_TRUE(texts.empty()) << vtest::Join(texts, "; ");
      } else {
        ASSERT_EQ(texts.size(), 1u) << vtest::Join(texts, "; ");
        if (std::string(e.message) != "*") {
          EXPECT_EQ(texts[0], e.message);
        }
      }
    }
  }
}

// Every method of the Result display, frame after frame of one size through one instance: the
// working memory of the first frame serves the next ones, and each frame's bits are a fresh
// instance's.
TEST(ColorPlusRender, FramesOfOneSizeReuseTheWorkingMemory) {
  std::vector<vtest::ReuseCase> cases;
  const char* const methods[] = {"mean shift", "gain and offset", "histogram L*a*b*",
                                 "histogram RGB", "colour matrix"};
  for (int method = 0; method < 5; ++method)
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
      cases.push_back({methods[method],
                       {{"matchMode", 0}, {"gammaSpace", 0}, {"transferMethod", method}},
                       depth});
  vtest::ExpectRendersReuseWorkingMemory(
      {VANTREL_COLORPLUS_BUNDLE, standin::HostProfile::Unknown(), "Source", "Reference"}, cases,
      512, 384);
}

// Ten instances matching by Histogram LAB in turn hold what one holds, and instances rendering at
// once keep to their own memory; every output is a fresh instance's.
TEST(ColorPlusRender, InstancesShareTheWorkingMemoryOfTheirRenders) {
  std::vector<vtest::ReuseCase> cases;
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
    cases.push_back(
        {"histogram L*a*b*", {{"matchMode", 0}, {"gammaSpace", 0}, {"transferMethod", 2}}, depth});
  vtest::ExpectInstancesShareWorkingMemory(
      {VANTREL_COLORPLUS_BUNDLE, standin::HostProfile::Unknown(), "Source", "Reference"}, cases,
      512, 384);
}

// A host short of memory for any one request of a render, after its purge: each render answers
// out of memory with its message or gives the bits of a render in which nothing failed, and the
// next render a fresh instance's, at 8 bits and in float. Every method on opaque frames (the
// shorter roads) and on frames with soft edges (the general road), the histograms and the
// colour matrix with the steps around the transfer (the filter's cut, a shape, the amount's mix,
// the blends, lift and gain), the Source and Reference displays and the bypass.
std::vector<vtest::RefusalCase> RefusalCases() {
  std::vector<vtest::RefusalCase> cases;
  for (int method = 0; method < 5; ++method) {
    const std::string label = "method " + std::to_string(method);
    cases.push_back({label, {{"matchMode", 0}, {"transferMethod", method}}});
    // Gain and offset takes the general road as the mean shift does.
    if (method != 1) cases.push_back({label, {{"matchMode", 0}, {"transferMethod", method}}, true});
    if (method < 2) continue;
    cases.push_back({label + " with the steps around it",
                     {{"matchMode", 0},
                      {"transferMethod", method},
                      {"filter", 1},
                      {"ignoreDarkest", 10},
                      {"srcShape", 1},
                      {"applyAmount", 60},
                      {"blendSourceHue", 30},
                      {"blendSourceSaturation", -20},
                      {"shadowsLift", 0.1},
                      {"highlightsGain", 0.1}},
                     method == 3});
  }
  for (const int display : {1, 2})
    cases.push_back({"display " + std::to_string(display),
                     {{"matchMode", 0}, {"display", display}, {"srcShape", 1}, {"filter", 1}}});
  cases.push_back({"bypass", {{"matchMode", 1}}});
  return cases;
}

TEST(ColorPlusRender, ARefusedAllocationAnswersOutOfMemoryAt8Bits) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_COLORPLUS_BUNDLE, HostProfile::Unknown(), "Source", "Reference"}, RefusalCases(), 48,
      32, kOfxBitDepthByte);
}

TEST(ColorPlusRender, ARefusedAllocationAnswersOutOfMemoryInFloat) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_COLORPLUS_BUNDLE, HostProfile::Unknown(), "Source", "Reference"}, RefusalCases(), 48,
      32, kOfxBitDepthFloat);
}

// A render of the Source towards the Reference by a method, with the darkest/lightest filter off
// (darkest < 0) or at darkest/lightest percent; its output and status.
struct FilterRender {
  OfxStatus status = kOfxStatFailed;
  std::shared_ptr<ImageBuffer> output;
  std::vector<standin::MessageRecord> messages;
};
FilterRender RenderWithFilter(std::shared_ptr<ImageBuffer> source,
                              std::shared_ptr<ImageBuffer> reference, int method, double darkest,
                              double lightest) {
  FilterRender f;
  RenderRig r;
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return f;
  r.connect("Source", source);
  r.connect("Reference", reference);
  r.setValue("transferMethod", method);
  r.setValue("filter", darkest >= 0.0 ? 1 : 0);
  if (darkest >= 0.0) {
    r.setValue("ignoreDarkest", darkest);
    r.setValue("ignoreLightest", lightest);
  }
  f.output =
      ImageBuffer::Create(source->width, source->height, source->depth, kOfxImageComponentRGBA);
  f.status = r.render(0.0, f.output);
  f.messages = r.host.messages();
  return f;
}

// The photograph's float copy scaled by gain (an exposure of linear light) at a depth.
std::shared_ptr<ImageBuffer> Exposure(const char* photograph, float gain,
                                      const char* depth = kOfxBitDepthFloat) {
  const auto photo = vtest::Photograph(photograph, 160, kOfxBitDepthFloat);
  return photo ? vtest::GradedCopy(*photo, gain, 1.0f, depth) : nullptr;
}

// The darkest/lightest filter that cuts nothing (0 % and 100 %) gives what the filter off gives,
// bit for bit, with every method, at every depth, float plates too: a plate exposed x8 matched
// to a photograph reached 6.36 with it (the cut's levels are at most 1, and the values beyond
// passed shifted), a photograph matched to a plate exposed x64 stayed at or below 0.90.
TEST(ColorPlusRender, FilterThatCutsNothingGivesTheUnfilteredBits) {
  struct Row {
    const char* label;
    std::shared_ptr<ImageBuffer> source, reference;
  };
  const auto photo = vtest::Photograph("home.jpg", 160, kOfxBitDepthFloat);
  ASSERT_TRUE(photo);
  const Row rows[] = {
      {"x8 plate to a photograph", Exposure("home.jpg", 8.0f),
       vtest::GradedCopy(*photo, 0.8f, 1.3f, kOfxBitDepthFloat)},
      {"photograph to a x64 plate", vtest::GradedCopy(*photo, 0.8f, 1.3f, kOfxBitDepthFloat),
       Exposure("home.jpg", 64.0f)},
      {"8-bit photographs", vtest::GradedCopy(*photo, 0.7f, 1.2f, kOfxBitDepthByte),
       Exposure("home.jpg", 1.0f, kOfxBitDepthByte)},
      {"16-bit photographs", vtest::GradedCopy(*photo, 0.7f, 1.2f, kOfxBitDepthShort),
       Exposure("home.jpg", 1.0f, kOfxBitDepthShort)},
  };
  for (const Row& row : rows) {
    for (int method : {3, 2, 0}) {
      SCOPED_TRACE(std::string(row.label) + " method " + std::to_string(method));
      const FilterRender off = RenderWithFilter(row.source, row.reference, method, -1.0, 0.0);
      const FilterRender none = RenderWithFilter(row.source, row.reference, method, 0.0, 100.0);
      ASSERT_EQ(off.status, kOfxStatOK);
      EXPECT_EQ(vtest::RenderHash(none.status, none.output.get()),
                vtest::RenderHash(off.status, off.output.get()));
      EXPECT_LE(MaxDifference(*none.output, *off.output, 3), 0.0f);
    }
  }
}

// Per channel, the exact rank match of the Source's colour values to the Reference's (sorted
// values; a run of ties at its middle rank, between the Reference's values by proportion).
std::vector<std::array<float, 3>> RankMatch(const ImageBuffer& source,
                                            const ImageBuffer& reference) {
  const size_t n = size_t(source.width) * size_t(source.height);
  std::vector<std::array<float, 3>> out(n);
  for (int c = 0; c < 3; ++c) {
    std::vector<std::pair<float, size_t>> s;
    std::vector<float> r;
    for (int y = 0; y < source.height; ++y)
      for (int x = 0; x < source.width; ++x)
        s.push_back({Value(source, x, y, c), size_t(y) * size_t(source.width) + size_t(x)});
    for (int y = 0; y < reference.height; ++y)
      for (int x = 0; x < reference.width; ++x) r.push_back(Value(reference, x, y, c));
    std::sort(s.begin(), s.end());
    std::sort(r.begin(), r.end());
    for (size_t i = 0; i < s.size();) {
      size_t j = i;
      while (j < s.size() && s[j].first == s[i].first) ++j;
      const double at = (double(i + j - 1) * 0.5) * double(r.size() - 1) / double(s.size() - 1);
      const size_t k = size_t(at);
      const double t = at - double(k);
      const float v = k + 1 < r.size() ? float(r[k] * (1.0 - t) + r[k + 1] * t) : r.back();
      for (size_t m = i; m < j; ++m) out[s[m].second][size_t(c)] = v;
      i = j;
    }
  }
  return out;
}

// Histogram RGB with a filter that cuts (5 % and 95 %) on float plates: the values beyond
// [0, 1] that the filter keeps are matched, not shifted past a cut level of 1. The filter's match
// is not the rank match of every pixel (it measures the middle of both sides, and the values
// beyond the cut keep their distance from its ends), but a plate exposed x8 matched to a
// photograph, and a photograph matched to a plate exposed x64, come out no further from that rank
// match, in the Reference's span, than a photograph matched to a photograph does (about 0.15).
// The first reached 6.36, the second stayed at or below 0.90.
TEST(ColorPlusRender, CuttingFilterMatchesFloatPlatesBeyondOne) {
  const auto photo = vtest::Photograph("home.jpg", 160, kOfxBitDepthFloat);
  ASSERT_TRUE(photo);
  const auto graded = vtest::GradedCopy(*photo, 0.8f, 1.3f, kOfxBitDepthFloat);
  // The mean distance of the filtered match from the rank match, over the Reference's span.
  auto distance = [](std::shared_ptr<ImageBuffer> source, std::shared_ptr<ImageBuffer> reference,
                     float span) {
    const FilterRender cut = RenderWithFilter(source, reference, 3, 5.0, 95.0);
    EXPECT_EQ(cut.status, kOfxStatOK);
    const auto rank = RankMatch(*source, *reference);
    double sum = 0.0;
    for (int y = 0; y < cut.output->height; ++y)
      for (int x = 0; x < cut.output->width; ++x)
        for (int c = 0; c < 3; ++c)
          sum += std::fabs(Value(*cut.output, x, y, c) -
                           rank[size_t(y) * size_t(cut.output->width) + size_t(x)][size_t(c)]);
    return sum / (3.0 * cut.output->width * cut.output->height) / span;
  };
  const double photographs = distance(graded, Exposure("home.jpg", 1.0f), 1.0f);
  EXPECT_LE(photographs, 0.2);
  EXPECT_LE(distance(Exposure("home.jpg", 8.0f), graded, 1.0f), 1.5 * photographs)
      << "x8 plate to a photograph";
  EXPECT_LE(distance(graded, Exposure("home.jpg", 64.0f), 64.0f), 1.5 * photographs)
      << "photograph to a x64 plate";
}

// A plateau (a constant colour with a 5 % photograph in it) under Histogram RGB with the filter
// at 25 % and 95 %: every pixel the filter keeps has the plateau's luminance. In 8-bit the cut's
// levels hold no range between them, which is refused as nothing to measure, naming the Source;
// in float (a plateau at 1e4) the cut opens to the values kept and the match renders. Both were
// answered "Out of memory.", as every failure of the transfer was.
TEST(ColorPlusRender, PlateauUnderTheFilterIsAnsweredForWhatItIs) {
  const auto photo = vtest::Photograph("home.jpg", 160, kOfxBitDepthFloat);
  ASSERT_TRUE(photo);
  const int w = photo->width, h = photo->height;
  auto plateau = [&](float level, const char* depth) {
    return MakeImage(
        w, h,
        [&](int x, int y) {
          // The photograph's own pixels in a corner block of about 5 % of the frame.
          if (x < w / 4 && y < h / 5) return PixelAt(*photo, x, y);
          return Pixel{level, level, level, 1.0f};
        },
        depth);
  };
  {
    SCOPED_TRACE("8-bit plateau");
    const FilterRender f =
        RenderWithFilter(plateau(1.0f, kOfxBitDepthByte),
                         Exposure("home.jpg", 1.0f, kOfxBitDepthByte), 3, 25.0, 95.0);
    EXPECT_NE(f.status, kOfxStatErrMemory);
    ASSERT_FALSE(f.messages.empty());
    for (const standin::MessageRecord& m : f.messages)
      EXPECT_EQ(m.text.find("memory"), std::string::npos) << m.text;
    EXPECT_NE(f.messages.front().text.find("Source"), std::string::npos) << f.messages.front().text;
  }
  {
    SCOPED_TRACE("float plateau at 1e4");
    const FilterRender f = RenderWithFilter(plateau(1e4f, kOfxBitDepthFloat),
                                            Exposure("home.jpg", 1.0f), 3, 25.0, 95.0);
    EXPECT_EQ(f.status, kOfxStatOK);
    EXPECT_TRUE(f.messages.empty());
    EXPECT_EQ(vtest::NonFiniteValues(*f.output), 0);
  }
}

// No amount of a match gives the Source back, whatever the filter's cut leaves to measure: an
// 8-bit plateau whose kept pixels hold one level (refused as nothing to measure at any amount but
// 0), and a float photograph exposed x1024 with 3 % of its pixels at 4.4e13, whose cut fell into
// one bin of its span; both were painted (0.5, 0, 0, 0.5) with a message at amount 0. Mean shift
// and the two histograms, with the filter cutting and off.
TEST(ColorPlusRender, NoAmountOfAMatchGivesTheSourceBack) {
  const auto photo = vtest::Photograph("home.jpg", 160, kOfxBitDepthFloat);
  ASSERT_TRUE(photo);
  const int w = photo->width, h = photo->height;
  const auto plateau = MakeImage(
      w, h,
      [&](int x, int y) {
        if (x < w / 4 && y < h / 5) return PixelAt(*photo, x, y);
        return Pixel{1.0f, 1.0f, 1.0f, 1.0f};
      },
      kOfxBitDepthByte);
  const auto farOut = MakeImage(w, h, [&](int x, int y) {
    if ((x * 7 + y * 3) % 33 == 0) return Pixel{4.4e13f, 4.4e13f, 4.4e13f, 1.0f};
    const Pixel p = PixelAt(*photo, x, y);
    return Pixel{p[0] * 1024.0f, p[1] * 1024.0f, p[2] * 1024.0f, 1.0f};
  });
  struct Row {
    const char* label;
    std::shared_ptr<ImageBuffer> source;
    std::shared_ptr<ImageBuffer> reference;
  };
  const Row rows[] = {{"8-bit plateau", plateau, Exposure("home.jpg", 1.0f, kOfxBitDepthByte)},
                      {"far-out float plate", farOut, farOut}};
  for (const Row& row : rows)
    for (int method : {0, 2, 3})
      for (double darkest : {12.0, -1.0}) {
        SCOPED_TRACE(std::string(row.label) + " method " + std::to_string(method) + " darkest " +
                     std::to_string(darkest));
        RenderRig r;
        ASSERT_TRUE(r.ok());
        r.connect("Source", row.source);
        r.connect("Reference", row.reference);
        r.setValue("transferMethod", method);
        r.setValue("applyAmount", 0.0);
        r.setValue("filter", darkest >= 0.0 ? 1 : 0);
        if (darkest >= 0.0) {
          r.setValue("ignoreDarkest", darkest);
          r.setValue("ignoreLightest", 89.0);
        }
        ASSERT_EQ(r.render(), kOfxStatOK);
        EXPECT_TRUE(r.host.messages().empty());
        EXPECT_EQ(r.output().storage, row.source->storage);
      }
}

// Finite plates give a finite output through the gamma spaces, the methods, the filter (off,
// cutting nothing, cutting) and the amounts, or a refusal with a message: plates exposed up to
// x1024, dipping below 0, with far-out values up to 1e17.
TEST(ColorPlusRender, FinitePlatesGiveFiniteOutputsOnEveryRoad) {
  RenderRig r;
  ASSERT_TRUE(r.ok());
  vtest::Rand15 pick(6);
  for (uint32_t seed = 0; seed < 48; ++seed) {
    const vtest::FinitePlate source = vtest::DrawFinitePlate(2 * seed + 1000, kW, kH);
    const vtest::FinitePlate reference = vtest::DrawFinitePlate(2 * seed + 1001, kW, kH);
    const int method = pick.Next() % 5, gamma = pick.Next() % 3, filter = pick.Next() % 3;
    const double amounts[3] = {0.0, 50.0, 100.0};
    const double amount = amounts[pick.Next() % 3];
    SCOPED_TRACE(source.label + " to " + reference.label + "; method " + std::to_string(method) +
                 " gamma " + std::to_string(gamma) + " filter " + std::to_string(filter) +
                 " amount " + std::to_string(amount));
    r.connect("Source", source.image);
    r.connect("Reference", reference.image);
    r.setValue("transferMethod", method);
    r.setValue("gammaSpace", gamma);
    r.setValue("applyAmount", amount);
    r.setValue("filter", filter > 0 ? 1 : 0);
    r.setValue("ignoreDarkest", filter == 2 ? 5.0 : 0.0);
    r.setValue("ignoreLightest", filter == 2 ? 95.0 : 100.0);
    r.host.clearMessages();
    auto output = ImageBuffer::Create(kW, kH, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    if (r.render(0.0, output) != kOfxStatOK || vtest::NonFiniteValues(*output) != 0) {
      EXPECT_FALSE(r.host.messages().empty()) << "a failed render is told";
    }
    EXPECT_EQ(vtest::NonFiniteValues(*output), 0);
  }
}
// The same on frames of a real size, whose renders ask for what small frames never need (the
// histograms' tables at 8 and 16 bits, the colour matrix's resize to its working size, the images
// the general road makes, the working memory's chunks), at each depth, on the cases that reach
// those: a sample of the requests of each case (SweepPlan), refused one at a time after a purge,
// and one more way at each depth (vtest::kRealSizeSweeps).
class ColorPlusRefusedAllocations : public ::testing::TestWithParam<vtest::RealSizeSweep> {};

TEST_P(ColorPlusRefusedAllocations, OnFramesOfARealSize) {
  vtest::ExpectRefusedAllocationsAnswerOutOfMemory(
      {VANTREL_COLORPLUS_BUNDLE, HostProfile::Unknown(), "Source", "Reference"},
      vtest::CasesLabelled(RefusalCases(), {"method 2", "method 3 with the steps around it",
                                            "method 4", "display 1"}),
      640, 360, GetParam().depth,
      vtest::RealSizePlan(GetParam(),
                          {"QVMemAllocHuge", "PLImage::Init", "PLResizeEightBitCopyCPU"}, {},
                          {"PLChannelCDFs"}));
}

INSTANTIATE_TEST_SUITE_P(Depths, ColorPlusRefusedAllocations,
                         ::testing::ValuesIn(vtest::kRealSizeSweeps));

} // namespace
