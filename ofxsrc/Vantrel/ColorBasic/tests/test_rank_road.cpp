// The histogram methods on float plates that no histogram table resolves (far-out values of any
// share, plateaus, exposed plates), which take the exact rank match: Store Analysis keeps the
// match's map and the render from it, straight or through the project's text, gives the live
// render's bits; the text of such an analysis comes back exactly and a damaged one is refused;
// analyses stored as tables keep rendering as they did; and ordinary photographs, frame after
// frame of a drifting shot, keep the histogram grid in L*a*b* at every depth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "colorbasic_support.h"
#include "image/pixels/ColourSpaces.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/RankMatch.h"
#include "testsupport/photographs.h"
#include "testsupport/random.h"
#include "testsupport/stored_text.h"

namespace colorbasic_rank_road {

using namespace colorbasic_test;

constexpr int kW = 96, kH = 64;

// A float plate: a picture with share of its pixels (spread by a seeded hash) at far, or, with
// plateau, every pixel at far but a corner of a twentieth; exposure scales it all.
std::shared_ptr<ImageBuffer> Plate(int seed, double share, float far, bool plateau,
                                   float exposure) {
  const PixelFormula picture = Picture(seed);
  return MakeImage(kW, kH, [=](int x, int y) {
    Pixel p = picture(x, y);
    const uint32_t hash = (uint32_t(y * kW + x) * 2654435761u + uint32_t(seed)) >> 8;
    const bool lit = plateau ? !(x < 24 && y < 13) : double(hash % 10000) < share * 10000.0;
    if (lit) p = Pixel{far, 0.9f * far, 0.8f * far, 1.0f};
    for (int c = 0; c < 3; ++c) p[c] *= exposure;
    return p;
  });
}

struct PlateCase {
  const char* label;
  double sourceShare, referenceShare;
  float far;
  bool plateau;
  float exposure;
};

const std::vector<PlateCase>& PlateCases() {
  static const std::vector<PlateCase> cases = {
      {"a Reference pixel at 1e6", 0.0, 1.0 / (kW * kH), 1e6f, false, 1.0f},
      {"1 % of the Reference at 1e3", 0.0, 0.01, 1e3f, false, 1.0f},
      {"40 % of both at 1e4", 0.4, 0.4, 1e4f, false, 1.0f},
      {"a plateau of 1e4 in the Reference", 0.0, 0.0, 1e4f, true, 1.0f},
      {"a Reference exposed x64", 0.0, 0.0, 0.0f, false, 64.0f},
  };
  return cases;
}

std::shared_ptr<ImageBuffer> Render(Effect& e, const char* depth = kOfxBitDepthFloat) {
  auto output = ImageBuffer::Create(kW, kH, depth, kOfxImageComponentRGBA);
  EXPECT_EQ(e.render(0, output), kOfxStatOK);
  return output;
}

// The live render of a method in a colour space, the two clips connected.
std::shared_ptr<ImageBuffer> RenderLive(Effect& e, const std::shared_ptr<ImageBuffer>& source,
                                        const std::shared_ptr<ImageBuffer>& reference, int method,
                                        int colorSpace, const char* depth = kOfxBitDepthFloat) {
  e.instance->clip("Source")->connect(source);
  e.instance->clip("Reference")->connect(reference);
  e.setValue("transferMethod", method);
  e.setValue("colorSpace", colorSpace);
  return Render(e, depth);
}

// Both histogram methods in RGB and under Luminance (both measured in RGB): Store Analysis, then
// the render from the analysis (the Reference gone), then an instance made from the project's
// text: each the live render's bits. The analysis once kept a capped table with none of the live
// match's end placement: one Reference pixel at 1e6 painted every pixel with it.
TEST(ColorBasicRankRoad, StoredAnalysesRenderWhatTheLiveMatchRenders) {
  for (const PlateCase& c : PlateCases())
    for (int method : {3, 4})
      for (int colorSpace : {0, 2}) {
        SCOPED_TRACE(testing::Message()
                     << c.label << " method " << method << " colour space " << colorSpace);
        const auto reference = c.plateau ? Plate(2, 0.0, c.far, true, c.exposure)
                                         : Plate(2, c.referenceShare, c.far, false, c.exposure);
        const auto source = Plate(1, c.sourceShare, c.far, false, 1.0f);
        std::shared_ptr<ImageBuffer> live;
        std::string text;
        {
          Effect e;
          ASSERT_TRUE(e.ok());
          live = RenderLive(e, source, reference, method, colorSpace);
          ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
          ASSERT_EQ(e.value("transferMethod"), std::vector<double>{5});
          e.instance->clip("Reference")->disconnect();
          EXPECT_EQ(vtest::MaxDifference(*Render(e), *live), 0.0f);
          text = e.storedText();
        }
        EXPECT_EQ(text.substr(0, 2), "3 ") << text.substr(0, 80);
        Effect reopened(HostProfile::Unknown(), Build::kShipped, kGeneral, true, text);
        ASSERT_TRUE(reopened.ok());
        EXPECT_TRUE(reopened.host.messages().empty());
        EXPECT_EQ(reopened.storedText(), text);
        reopened.instance->clip("Source")->connect(source);
        reopened.setValue("transferMethod", 5);
        reopened.setValue("colorSpace", colorSpace);
        EXPECT_EQ(vtest::MaxDifference(*Render(reopened), *live), 0.0f);
        // The match itself: no Source pixel of the picture is sent to the far values.
        if (c.referenceShare < 0.02 && c.sourceShare == 0.0 && !c.plateau && c.exposure == 1.0f) {
          int64_t far = 0;
          for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
              if (!(Value(*live, x, y, 0) <= 1.5f)) ++far;
          EXPECT_LE(far, int64_t(std::ceil(c.referenceShare * kW * kH)) + 1);
        }
      }
}

// Mean of the absolute differences of two renders' colour values.
double MeanDifference(const ImageBuffer& a, const ImageBuffer& b) {
  double sum = 0.0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < 3; ++c) sum += std::fabs(double(Value(a, x, y, c)) - Value(b, x, y, c));
  return sum / (3.0 * a.width * a.height);
}

// Histogram 2 on 8-bit and 16-bit plates clipped to the integer range, in RGB and Luminance: a
// very dark picture whose shadows clip to 0 (its values in a few bins of the grid) matched to one
// exposed up until most of it clips to 1. The render from the stored analysis gives the live
// render to a bin and two levels on average. The stored table was once the iterative table from
// pixel pairs, whose bins averaged the moves of their pixels in order: off the live render by
// 0.02 here at 16 bits.
TEST(ColorBasicRankRoad, StoredHistogram2OnClippedIntegerPlatesRendersTheLiveMatch) {
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort})
    for (int colorSpace : {0, 2}) {
      SCOPED_TRACE(testing::Message() << depth << " colour space " << colorSpace);
      const PixelFormula dark = Picture(1), bright = Picture(2);
      const auto source = MakeImage(
          kW, kH,
          [&](int x, int y) {
            Pixel p = dark(x, y);
            for (int c = 0; c < 3; ++c) p[c] = 0.05f * p[c] - 0.005f;
            return p;
          },
          depth);
      const auto reference = MakeImage(
          kW, kH,
          [&](int x, int y) {
            Pixel p = bright(x, y);
            for (int c = 0; c < 3; ++c) p[c] *= 6.0f;
            return p;
          },
          depth);
      Effect e;
      ASSERT_TRUE(e.ok());
      const auto live = RenderLive(e, source, reference, 4, colorSpace, depth);
      ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
      e.instance->clip("Reference")->disconnect();
      const auto stored = Render(e, depth);
      const double level = depth == std::string(kOfxBitDepthByte) ? 1.0 / 255 : 1.0 / 65535;
      EXPECT_LE(MeanDifference(*stored, *live), 1.0 / 512 + 2 * level);
    }
}

// Pictures of one level alone (black, a dark grey, or exposed up until every value clips to 1)
// matched to themselves by both histogram methods in every colour space, at every depth: where the
// automatic grid has no width the live match widens it to take in [0, 1]. Store Analysis measures
// on the same grid, and the render from it gives the live render's bits (the picture itself in
// RGB and Luminance). It once refused such pictures as leaving nothing to measure.
TEST(ColorBasicRankRoad, StoredAnalysesOfOneLevelPicturesRenderWhatTheLiveMatchRenders) {
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
    for (float level : {0.0f, 0.25f, 1.0f})
      for (int method : {3, 4})
        for (int colorSpace : {0, 1, 2, 3}) {
          SCOPED_TRACE(testing::Message() << depth << " level " << level << " method " << method
                                          << " colour space " << colorSpace);
          const PixelFormula flat = [=](int, int) { return Pixel{level, level, level, 1.0f}; };
          const auto plate = MakeImage(kW, kH, flat, depth);
          Effect e;
          ASSERT_TRUE(e.ok());
          const auto live = RenderLive(e, plate, plate, method, colorSpace, depth);
          ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
          EXPECT_TRUE(e.host.messages().empty());
          e.instance->clip("Reference")->disconnect();
          const auto stored = Render(e, depth);
          EXPECT_EQ(vtest::MaxDifference(*stored, *live), 0.0f);
          // (The way through L*a*b* and back rounds a level other than black.)
          if (colorSpace == 0 || colorSpace == 2 || level == 0.0f) {
            EXPECT_EQ(vtest::MaxDifference(*live, *plate), 0.0f);
          }
        }
}

// A dark float plate a little below 0, which spans a few of the widened grid's bins and so takes
// the exact rank match live, matched in RGB and under Luminance by both histogram methods to a
// photograph: the stored analysis is the same map, and its render the live render to rounding. It once kept
// the grid's table (off by a bin, which Linearize's way back would spread far).
TEST(ColorBasicRankRoad, StoredAnalysesOfDarkFloatPlatesKeepTheLiveRankMatch) {
  const PixelFormula dark = Picture(1), photo = Picture(2);
  const auto source = MakeImage(kW, kH, [&](int x, int y) {
    Pixel p = dark(x, y);
    for (int c = 0; c < 3; ++c) p[c] = 0.05f * p[c] - 0.02f;
    return p;
  });
  const auto reference = MakeImage(kW, kH, photo);
  for (int method : {3, 4})
    for (int colorSpace : {0, 2}) {
      SCOPED_TRACE(testing::Message() << "method " << method << " colour space " << colorSpace);
      Effect e;
      ASSERT_TRUE(e.ok());
      const auto live = RenderLive(e, source, reference, method, colorSpace);
      ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
      e.instance->clip("Reference")->disconnect();
      EXPECT_LE(vtest::MaxDifference(*Render(e), *live), 1e-6f);
    }
}

// Every method in the L*a*b* colour spaces (L*a*b* and Chroma), the Reference of the Source's
// size and of another: Store Analysis measures in L*a*b*, its text says so (colour mode 2), and
// the render from it gives the live render (the statistics kinds to rounding, the histogram
// kinds to a bin). The analysis was once measured in RGB whatever the colour space, and on the
// Reference at its own size where the live match resizes it to the Source's.
TEST(ColorBasicRankRoad, StoredAnalysesInLabRenderWhatTheLiveMatchRenders) {
  const auto source = MakeImage(kW, kH, [](int x, int y) {
    const Pixel p = Picture(5)(x, y);
    return Pixel{0.9f * p[0], 0.5f * p[1] + 0.1f, 0.3f * p[2], 1.0f};
  });
  // 0: the Source's size; 1: another; 2: another, a third of it at 1e3 in blocks (the histogram
  // kinds then rank the Reference's own values at its own size, live and stored alike).
  for (int variant : {0, 1, 2})
    for (int method : {1, 2, 3, 4})
      for (int colorSpace : {1, 3}) {
        if (variant == 2 && method <= 2) continue;
        SCOPED_TRACE(testing::Message() << "reference " << variant << " method " << method
                                        << " colour space " << colorSpace);
        const bool otherSize = variant != 0;
        const int rw = otherSize ? kW * 3 / 2 + 1 : kW, rh = otherSize ? kH * 2 / 3 : kH;
        const auto reference = MakeImage(rw, rh, [&](int x, int y) {
          const Pixel p = Picture(8)(x, y);
          if (variant == 2 && (x / 4 + y / 4) % 3 == 0) return Pixel{1e3f, 1e3f, 1e3f, 1.0f};
          return Pixel{0.3f * p[0] + 0.05f, 0.8f * p[1], p[2], 1.0f};
        });
        Effect e;
        ASSERT_TRUE(e.ok());
        const auto live = RenderLive(e, source, reference, method, colorSpace);
        ASSERT_EQ(e.press("storeAnalysis"), kOfxStatOK);
        const std::string text = e.storedText();
        // The colour mode follows the eight numbers after the method.
        size_t at = 0;
        for (int field = 0; field < 11; ++field) at = text.find(' ', at) + 1;
        EXPECT_EQ(text.substr(at, 2), "2 ") << text.substr(0, 120);
        e.instance->clip("Reference")->disconnect();
        const auto stored = Render(e);
        if (method <= 2) {
          EXPECT_LE(vtest::MaxDifference(*stored, *live), 2e-5f);
        } else {
          EXPECT_LE(MeanDifference(*stored, *live), 1.0 / 512);
        }
      }
}

// The text of an analysis that carries a map: the knots as the shortest decimals of their
// floats, read back exactly; a damaged one dropped with the message every damaged analysis
// gets.
TEST(ColorBasicRankRoad, MapTextsComeBackExactlyAndDamagedOnesAreRefused) {
  const std::string head = "3 1 4 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 "
                           "0.000000 1000.000000 0 0 -1 ";
  const std::string knots = "2 1 3 0.1 0.25 0.5 0.75 1000 0.2 -1 -0.5 0 0 1 1e+06 ";
  const std::string tail = "96 64 32";
  const std::string good = head + knots + tail;
  {
    Effect e(HostProfile::Unknown(), Build::kShipped, kGeneral, true, good);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e.host.messages().empty());
    EXPECT_EQ(e.storedText(), good);
  }
  const std::string kept = "2 0 0 0 0 8";
  const std::vector<vtest::StoredTextCase> cases = {
      {"x not rising", head + "2 1 3 0.5 0.25 0.1 0.75 1000 0.2 -1 -0.5 0 0 1 1e+06 " + tail, kept},
      {"y falling", head + "2 1 3 0.1 0.75 0.5 0.25 1000 0.2 -1 -0.5 0 0 1 1e+06 " + tail, kept},
      {"not a number", head + "2 1 3 0.1 nan 0.5 0.75 1000 0.2 -1 -0.5 0 0 1 1e+06 " + tail, kept},
      {"beyond a float", head + "2 1 3 0.1 0.25 0.5 0.75 1e39 0.2 -1 -0.5 0 0 1 1e+06 " + tail,
       kept},
      {"too many knots", head + "2 1 99999999 0.1 0.25 0.5 0.75 1000 0.2 " + tail, kept},
      {"negative count", head + "2 -1 3 0.1 0.25 0.5 0.75 " + tail, kept},
      {"truncated", head + "2 1 3 0.1 0.25 0.5", kept},
      {"a map in a text of the table version", "2" + head.substr(1) + knots + tail, kept},
      {"a map for Mean shift", "3 1 1" + head.substr(5) + knots + tail, kept},
      {"a map with table entries", head.substr(0, head.size() - 5) + "255 -1 " + knots + tail,
       kept},
  };
  vtest::ExpectEachAnalysisDropped<Effect>(
      cases,
      "VantrelColorBasicPlugin::readStoredTransferData(): The stored analysis is damaged and "
      "was discarded. Store the analysis again.",
      HostProfile::Unknown(), Build::kShipped, kGeneral, true);
}

// FNV-1a of an image's float values, to pin a render.
uint64_t Hash(const ImageBuffer& image) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      for (int c = 0; c < 4; ++c) {
        const float v = Value(image, x, y, c);
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int i = 0; i < 4; ++i) h = (h ^ ((bits >> (8 * i)) & 0xffu)) * 1099511628211ull;
      }
  return h;
}

// Analyses stored as tables by earlier versions render as they did: a few texts of each table
// method and colour mode, rendered on a picture, pinned.
TEST(ColorBasicRankRoad, TableTextsOfEarlierVersionsRenderAsTheyDid) {
  struct Case {
    int method, colorMode, entries;
    float low, high;
    uint64_t hash;
  } cases[] = {
      {3, 0, 255, 0.0f, 1.0f, 0x07088c63898b143bull},
      {4, 0, 512, -0.25f, 1.25f, 0x565c64e2b192d060ull},
      {4, 2, 8192, -80.0f, 100.0f, 0xafda2ee2d598fd78ull},
      {3, 4, 128, 0.0f, 1.0f, 0x0bab0a86e00ec921ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << " mode " << c.colorMode);
    // A smooth monotone table, in bins, of the method's length.
    std::string text = "2 1 " + std::to_string(c.method) +
                       " 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 ";
    char number[64];
    std::snprintf(number, sizeof number, "%.6f %.6f ", double(c.low), double(c.high));
    text += number + std::to_string(c.colorMode) + " " + std::to_string(c.entries) + " " +
            std::to_string(12 * c.entries + 12) + " ";
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j <= c.entries; ++j) {
        const double u = double(j) / c.entries;
        // On steps of 1/64, which the text's six decimals hold exactly.
        const double v = c.entries * std::pow(u, 0.8 + 0.15 * k + 0.05 * c.method);
        std::snprintf(number, sizeof number, "%.6f ", std::round(v * 64.0) / 64.0);
        text += number;
      }
    text += std::to_string(kW) + " " + std::to_string(kH) + " 32";
    Effect e(HostProfile::Unknown(), Build::kShipped, kGeneral, true, text);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e.host.messages().empty());
    EXPECT_EQ(e.storedText(), text);
    e.instance->clip("Source")->connect(MakeImage(kW, kH, Picture(3)));
    e.setValue("transferMethod", 5);
    e.setValue("colorSpace", c.colorMode == 2 ? 1 : c.colorMode == 4 ? 2 : 0);
    const auto output = Render(e);
    EXPECT_EQ(Hash(*output), c.hash) << std::hex << "0x" << Hash(*output);
  }
}

// Ordinary photographs, frame after frame of a drifting shot (a window panning over the
// photograph, its exposure and white balance drifting by a few percent), at every depth: their
// L*a*b* values stay where the histogram grid resolves them, so no frame takes a road its
// neighbours do not. (A sample's core of a* once judged a photograph's own saturated colours far
// out on some frames and not on others.)
TEST(ColorBasicRankRoad, PhotographsKeepOneRoadFrameAfterFrame) {
  for (const char* name : {"graf1.png", "graf3.png", "aero1.jpg", "fruits.jpg", "baboon.jpg",
                           "starry_night.jpg", "home.jpg", "HappyFish.jpg"})
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
      SCOPED_TRACE(std::string(name) + " " + depth);
      const auto photo = vtest::Photograph(name, 256, depth);
      ASSERT_TRUE(photo);
      for (int k = 0; k < 12; ++k) {
        const int w = photo->width * 3 / 4, h = photo->height * 3 / 4;
        const int x0 = int((photo->width - w) * (0.5 + 0.45 * std::sin(0.7 * k)));
        const int y0 = int((photo->height - h) * (0.5 + 0.45 * std::cos(0.5 * k)));
        const auto frame = MakeImage(w, h, [&](int x, int y) {
          Pixel p = vtest::PixelAt(*photo, x0 + x, y0 + y);
          for (int c = 0; c < 3; ++c) p[c] *= float(1.0 + 0.04 * std::sin(0.9 * k + 1.7 * c));
          return p;
        });
        const auto lab = vtest::LabCopy(*frame);
        float low = 0.0f, high = 0.0f;
        ASSERT_EQ(PLChannelRange(lab.get(), kPLPixelFloat, &low, &high), 0);
        EXPECT_FALSE(PLTakesRankMatchLab(*lab, *lab, low, high))
            << "frame " << k << ": " << low << " to " << high;
        const auto rgb = vtest::FloatCopy(*frame);
        ASSERT_EQ(PLChannelRange(rgb.get(), kPLPixelFloat, &low, &high), 0);
        EXPECT_FALSE(PLTakesRankMatch(low, high)) << "frame " << k;
      }
    }
}

} // namespace colorbasic_rank_road
