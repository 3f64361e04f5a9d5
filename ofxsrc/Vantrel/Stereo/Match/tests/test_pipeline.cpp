// The match pipeline's pieces called directly: the warp wrapper and its refusals, the working
// level, the matcher's images, the flow masks, the views brought to the level, the alpha
// preparation, and the entry's checks and kinds that need no alignment.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>

#include "image/ImageAPI.h"
#include "image/filtering/Resize.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelSimd.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/GlobalTransfer.h"
#include "match_test_util.h"
#include "ofxsrc/Vantrel/Stereo/Match/StereoMatch.h"
#include "testsupport/same_bits.h"
#include "warp/forward/ForwardWarp.h"
#include "warp/inverse/InverseWarp.h"

namespace {

using matchtest::NoiseView;
using vtest::At;
using vtest::Bytes;
using vtest::NewImage;

// A flow field of a size with every vector (dx, dy).
std::unique_ptr<PLImage> Flow(int64_t w, int64_t h, float dx, float dy) {
  auto f = NewImage(w, h, 2, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) vtest::Set<float>(*f, x, y, {dx, dy});
  return f;
}

TEST(WarpImageByVectors, InverseIsTheInverseWarp) {
  auto source = NoiseView(16, 12, 1);
  auto flow = Flow(8, 6, 1.25f, -0.5f);
  auto ours = NoiseView(16, 12, 2);
  auto direct = NoiseView(16, 12, 2);
  ASSERT_EQ(WarpImageByVectors(ours.get(), source.get(), flow.get(), 0.75f, 1, nullptr), 0);
  ASSERT_EQ(ImageInvWarp(direct.get(), source.get(), flow.get(), 0.75f, false, nullptr, 1, false),
            1);
  EXPECT_EQ(Bytes(*ours), Bytes(*direct));
}

TEST(WarpImageByVectors, ForwardIsTheAveragingMeshWarp) {
  auto source = NoiseView(16, 12, 1);
  auto flow = Flow(8, 6, 1.25f, -0.5f);
  auto ours = NoiseView(16, 12, 2);
  auto direct = NoiseView(16, 12, 2);
  ASSERT_EQ(WarpImageByVectors(ours.get(), source.get(), flow.get(), 0.75f, 0, nullptr), 0);
  ASSERT_EQ(ImageForwardWarp(direct.get(), source.get(), flow.get(), 1, 1, 0.75f, 1, 1, 1, 1, 1,
                             nullptr, nullptr, true, 1, nullptr, false),
            1);
  EXPECT_EQ(Bytes(*ours), Bytes(*direct));
}

TEST(WarpImageByVectors, UnusableArgumentsAndRefusedInputsAre5AndWriteNothing) {
  auto source = NoiseView(16, 12, 1);
  auto destination = NoiseView(16, 12, 2);
  auto narrow = NoiseView(15, 12, 3);
  auto flow = Flow(8, 6, 1.0f, 0.0f);
  auto byteFlow = NewImage(8, 6, 2, kPLPixel8);
  auto empty = std::make_unique<PLImage>();
  auto threeChannels = NewImage(16, 12, 3, kPLPixelFloat);
  auto threeChannelSource = NewImage(16, 12, 3, kPLPixelFloat);
  auto tinySource = NoiseView(1, 1, 4);
  auto tinyDestination = NoiseView(1, 1, 5);
  struct Case {
    const char* label;
    PLImage *destination, *source, *flow;
    bool inverseToo; // the inverse warp refuses it as well as the forward warp
  };
  const Case cases[] = {
      {"no destination", nullptr, source.get(), flow.get(), true},
      {"no source", destination.get(), nullptr, flow.get(), true},
      {"no flow", destination.get(), source.get(), nullptr, true},
      {"empty destination", empty.get(), source.get(), flow.get(), true},
      {"sizes differ", destination.get(), narrow.get(), flow.get(), true},
      {"8-bit flow", destination.get(), source.get(), byteFlow.get(), true},
      // The warps themselves refuse these: their refusal is passed on.
      {"one pixel", tinyDestination.get(), tinySource.get(), flow.get(), true},
      {"three channels", threeChannels.get(), threeChannelSource.get(), flow.get(), false},
  };
  for (const Case& c : cases) {
    for (uint8_t inverse : {0, 1}) {
      if (inverse && !c.inverseToo) continue;
      SCOPED_TRACE(testing::Message() << c.label << " inverse " << int(inverse));
      const auto before = c.destination ? Bytes(*c.destination) : std::vector<uint8_t>();
      EXPECT_EQ(WarpImageByVectors(c.destination, c.source, c.flow, 1.0f, inverse, nullptr),
                kPLErrInvalid);
      if (c.destination) {
        EXPECT_EQ(Bytes(*c.destination), before);
      }
    }
  }
}

TEST(StereoColorMatcher, WorkingLevels) {
  struct Case {
    int32_t w, h, power, levelW, levelH, factor;
  };
  const Case cases[] = {
      {1920, 1080, 1, 960, 540, 2},
      {1920, 1080, 0, 1920, 1080, 1},
      {33, 21, 2, 8, 5, 4},
      // Narrower or lower than 5 pixels at the level: half size whatever the power.
      {36, 18, 2, 18, 9, 2},
      {9, 9, 1, 4, 4, 2},
      {4, 100, 0, 2, 50, 2},
      {5, 5, 0, 5, 5, 1},
  };
  for (const Case& c : cases) {
    int32_t w = 0, h = 0, f = 0;
    StereoColorMatcher::levelFor(c.w, c.h, c.power, &w, &h, &f);
    EXPECT_EQ(w, c.levelW) << c.w << "x" << c.h << " power " << c.power;
    EXPECT_EQ(h, c.levelH) << c.w << "x" << c.h << " power " << c.power;
    EXPECT_EQ(f, c.factor) << c.w << "x" << c.h << " power " << c.power;
  }
}

TEST(StereoColorMatcher, ImagesPerLocalLevelAndRunBeforeAllocate) {
  StereoColorMatcher m;
  auto view = NoiseView(20, 10, 1);
  EXPECT_EQ(m.run(view.get(), nullptr, view.get(), nullptr, view.get(), 1, 0, 12, 1, 0.1f, 0.0f, 6,
                  nullptr),
            kPLErrNotInitialised);
  // Without a local stage nothing is drawn, and nothing is allocated.
  ASSERT_EQ(m.allocate(20, 10, 1, 0), 0);
  EXPECT_FALSE(m.levelTarget || m.levelMatchTo || m.fullResult || m.aligned || m.levelTargetCopy ||
               m.guide || m.mask || m.fullTarget || m.flow);
  EXPECT_EQ(m.allocated, 1);
  EXPECT_EQ(m.levelWidth, 10);
  ASSERT_EQ(m.allocate(20, 10, 1, 2), 0);
  EXPECT_EQ(m.mask->width, 10);
  // The level views, the aligned view and the full-size images come when a step needs them (a
  // float view at full size serves as its own level); the level Target needs no copy.
  EXPECT_FALSE(m.levelTarget || m.levelMatchTo || m.aligned || m.levelTargetCopy || m.guide ||
               m.fullTarget || m.fullResult);
  EXPECT_EQ(m.mask->pixelType, kPLPixel8);
  EXPECT_EQ(m.mask->channels, 1);
  EXPECT_EQ(m.scaleFactor, 2);
  // A run releases what no later step reads and leaves the result; a second run of the same
  // matcher makes again what the first released, and gives the same pixels.
  ASSERT_EQ(m.allocate(64, 48, 1, 2), 0);
  auto target = NoiseView(64, 48, 2), matchTo = NoiseView(64, 48, 3);
  auto first = NoiseView(64, 48, 4), second = NoiseView(64, 48, 5);
  ASSERT_EQ(m.run(target.get(), nullptr, matchTo.get(), nullptr, first.get(), 2, 0, 12, 1, 0.1f,
                  0.0f, 6, nullptr),
            0);
  EXPECT_FALSE(m.levelMatchTo || m.flow || m.guide || m.fullTarget);
  // A float output takes the transfer in place: no full-size float result either.
  EXPECT_FALSE(m.fullResult);
  ASSERT_EQ(m.run(target.get(), nullptr, matchTo.get(), nullptr, second.get(), 2, 0, 12, 1, 0.1f,
                  0.0f, 6, nullptr),
            0);
  EXPECT_EQ(vtest::Bytes(*first), vtest::Bytes(*second));
  m.release();
  EXPECT_EQ(m.allocated, 0);
  EXPECT_EQ(m.fullResult, nullptr);
  EXPECT_EQ(m.run(view.get(), nullptr, view.get(), nullptr, view.get(), 1, 0, 12, 1, 0.1f, 0.0f, 6,
                  nullptr),
            kPLErrNotInitialised);
}

// The entry takes up the last call's matcher with its level images: runs of one size, of
// another size in between and of another local level give a fresh matcher's pixels.
TEST(StereoColorMatch, KeptLevelImagesGiveAFreshMatchersPixels) {
  auto fresh = [](PLImage& target, PLImage& matchTo, int32_t level) {
    StereoColorMatcher m;
    auto out = NoiseView(target.width, target.height, 9);
    EXPECT_EQ(m.allocate(int32_t(target.width), int32_t(target.height), 1, level), 0);
    EXPECT_EQ(m.run(&target, nullptr, &matchTo, nullptr, out.get(), level, 0, 12, 1, 0.1f, 0.0f, 6,
                    nullptr),
              0);
    return Bytes(*out);
  };
  auto entry = [](PLImage& target, PLImage& matchTo, int32_t level) {
    auto out = NoiseView(target.width, target.height, 8);
    EXPECT_EQ(StereoColorMatch(&target, nullptr, &matchTo, nullptr, out.get(), level, 0, 12, 1, 1,
                               0.1f, 0.0f, 6, nullptr),
              0);
    return Bytes(*out);
  };
  auto a = NoiseView(64, 48, 2), b = NoiseView(64, 48, 3);
  auto c = NoiseView(40, 30, 4), d = NoiseView(40, 30, 5);
  const auto ab = fresh(*a, *b, 2), ba = fresh(*b, *a, 2), cd = fresh(*c, *d, 2);
  const auto ab1 = fresh(*a, *b, 1);
  EXPECT_EQ(entry(*a, *b, 2), ab);
  EXPECT_EQ(entry(*b, *a, 2), ba);
  EXPECT_EQ(entry(*c, *d, 2), cd);
  EXPECT_EQ(entry(*a, *b, 1), ab1);
  EXPECT_EQ(entry(*a, *b, 2), ab);
}

TEST(StereoColorMatch, TinyViewsSkipTheLocalStageAndBadArgumentsAreRefused) {
  // A working level under 3 x 3 leaves the output as the global stage made it.
  for (int64_t w : {1, 2, 5}) {
    auto target = NoiseView(w, 4, 1);
    auto matchTo = NoiseView(w, 4, 2);
    auto output = NoiseView(w, 4, 3);
    const auto before = Bytes(*output);
    EXPECT_EQ(StereoColorMatch(target.get(), nullptr, matchTo.get(), nullptr, output.get(), 2, 0,
                               12, 0, 1, 0.07f, 0.0f, 6, nullptr),
              0);
    EXPECT_EQ(Bytes(*output), before) << w;
  }
  auto target = NoiseView(20, 10, 1);
  auto matchTo = NoiseView(20, 10, 2);
  auto narrow = NoiseView(19, 10, 3);
  auto output = NoiseView(20, 10, 4);
  EXPECT_EQ(StereoColorMatch(target.get(), nullptr, narrow.get(), nullptr, output.get(), 2, 0, 12,
                             1, 1, 0.07f, 0.0f, 6, nullptr),
            kPLErrIncompatible);
  EXPECT_EQ(StereoColorMatch(target.get(), nullptr, matchTo.get(), nullptr, narrow.get(), 2, 0, 12,
                             1, 1, 0.07f, 0.0f, 6, nullptr),
            kPLErrIncompatible);
  for (int32_t power : {-1, 31}) {
    EXPECT_EQ(StereoColorMatch(target.get(), nullptr, matchTo.get(), nullptr, output.get(), 2, 0,
                               12, power, 1, 0.07f, 0.0f, 6, nullptr),
              kPLErrInvalid)
        << power;
  }
}

TEST(FlowWarpView, MasksMustBeOneChannelBytesAndComeBackAsTheyWere) {
  auto a = NoiseView(16, 12, 1);
  auto b = NoiseView(16, 12, 2);
  auto flow = NewImage(16, 12, 2, kPLPixelFloat);
  auto out = NewImage(16, 12, 4, kPLPixelFloat);
  auto words = NewImage(16, 12, 1, kPLPixel16);
  auto wide = NewImage(16, 12, 4, kPLPixel8);
  for (PLImage* mask : {words.get(), wide.get()}) {
    EXPECT_EQ(
        FlowWarpView(a.get(), mask, b.get(), nullptr, flow.get(), out.get(), 0, 1, 1.0f, nullptr),
        kPLErrInvalid);
    EXPECT_EQ(
        FlowWarpView(a.get(), nullptr, b.get(), mask, flow.get(), out.get(), 0, 1, 1.0f, nullptr),
        kPLErrInvalid);
  }
  // A usable mask is inverted for the flow and back again, also when the flow fails (here: a
  // flow image of the wrong size).
  auto mask = NewImage(16, 12, 1, kPLPixel8);
  At<uint8_t>(*mask, 3, 4) = 255;
  At<uint8_t>(*mask, 5, 5) = 17;
  const auto before = Bytes(*mask);
  EXPECT_EQ(FlowWarpView(a.get(), mask.get(), b.get(), nullptr, flow.get(), out.get(), 0, 1, 1.0f,
                         nullptr),
            0);
  EXPECT_EQ(Bytes(*mask), before);
  auto badFlow = NewImage(5, 5, 2, kPLPixelFloat);
  EXPECT_NE(FlowWarpView(a.get(), mask.get(), b.get(), nullptr, badFlow.get(), out.get(), 0, 1,
                         1.0f, nullptr),
            0);
  EXPECT_EQ(Bytes(*mask), before);
}

TEST(NormalizeViewToLevel, ValuesFromZeroToOneAtEveryDepth) {
  // 8-bit and 16-bit views come out divided by their maximum, whether copied or resized.
  for (int32_t type : {kPLPixel8, kPLPixel16}) {
    const float maximum = type == kPLPixel8 ? 255.0f : 65535.0f;
    auto view = NewImage(12, 8, 4, type);
    for (int64_t y = 0; y < 8; ++y)
      for (int64_t x = 0; x < 12; ++x)
        for (int c = 0; c < 4; ++c) {
          const uint32_t v = static_cast<uint32_t>((x * 37 + y * 11 + c * 5) % 256);
          if (type == kPLPixel8)
            At<uint8_t>(*view, x, y, c) = static_cast<uint8_t>(v);
          else
            At<uint16_t>(*view, x, y, c) = static_cast<uint16_t>(v * 257);
        }
    auto full = NewImage(12, 8, 4, kPLPixelFloat);
    ASSERT_EQ(NormalizeViewToLevel(view.get(), full.get(), 1, type, 1), 0);
    // Pixel (3, 2) channel 1 holds 138 (x 257 at 16 bits): 138 / 255 either way.
    EXPECT_FLOAT_EQ(At<float>(*full, 3, 2, 1), 138.0f / 255.0f);
    auto half = NewImage(6, 4, 4, kPLPixelFloat);
    auto resized = NewImage(6, 4, 4, kPLPixelFloat);
    ASSERT_EQ(NormalizeViewToLevel(view.get(), half.get(), 2, type, 1), 0);
    ASSERT_EQ(PLResize(*view, *resized, 1, 1.0f), 0);
    for (int64_t y = 0; y < 4; ++y)
      for (int64_t x = 0; x < 6; ++x)
        for (int c = 0; c < 4; ++c)
          ASSERT_EQ(At<float>(*half, x, y, c), At<float>(*resized, x, y, c) * (1.0f / maximum));
  }
}

// A reduced level of an integer view is scaled row by row as the resize makes it: the bits of the
// resize then the level's ScaleValues, on odd sizes tall enough for every band split, into
// either orientation, at 1, 3 and 8 threads, with the resize's baseline and wide kernels.
TEST(NormalizeViewToLevel, RowsScaledAsResizedMatchResizeThenScale) {
  for (int32_t type : {kPLPixel8, kPLPixel16}) {
    const float maximum = type == kPLPixel8 ? 255.0f : 65535.0f;
    auto view = NewImage(75, 263, 4, type, 1);
    for (int64_t y = 0; y < view->height; ++y)
      for (int64_t x = 0; x < view->width; ++x)
        for (int c = 0; c < 4; ++c) {
          const uint32_t v = static_cast<uint32_t>((x * 37 + y * 11 + c * 5 + x * y) % 256);
          if (type == kPLPixel8)
            At<uint8_t>(*view, x, y, c) = static_cast<uint8_t>(v);
          else
            At<uint16_t>(*view, x, y, c) = static_cast<uint16_t>(v * 257 + (x % 3));
        }
    for (bool baseline : {true, false}) {
      const PLScopedKernelLevel held(PLKernelFamily::Resize, vtest::BaselineIf(baseline));
      for (int32_t threads : vtest::kSameBitsThreads) {
        vtest::Processors processors(threads);
        for (int32_t kind : {1, 6}) {
          for (int32_t bottomUp : {0, 1}) {
            SCOPED_TRACE(testing::Message()
                         << "type " << type << " baseline " << baseline << " threads " << threads
                         << " kind " << kind << " bottomUp " << bottomUp);
            auto expected = NewImage(37, 131, 4, kPLPixelFloat);
            ASSERT_EQ(PLResize(*view, *expected, kind, 1.0f), 0);
            ASSERT_EQ(expected->ScaleValues(1.0f / maximum), 0);
            auto level = NewImage(37, 131, 4, kPLPixelFloat, bottomUp);
            ASSERT_EQ(NormalizeViewToLevel(view.get(), level.get(), 2, type, kind), 0);
            EXPECT_EQ(Bytes(*level), Bytes(*expected));
          }
        }
      }
    }
  }
}

// The coverage mask and the view made straight in one pass give the bits of the channel copy then
// QVMultAlpha: alphas below 0, above 1, at the rounding edges, NaN, infinities and signed zeros,
// non-finite colours, odd sizes tall enough for every band split, either orientation, 1, 3 and 8
// threads, every kernel level of the unpremultiplication. Images the two steps would not take on
// the CPU are left alone.
TEST(CoverageAndStraighten, MatchesChannelCopyThenStraightening) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float alphas[] = {nan,  inf,  -inf,  -0.0f,           0.0f,     0.5f / 255.0f, 0.00196f,
                          1.0f, 1.5f, -0.3f, 254.5f / 255.0f, 0.99999f, 1e-30f,        3e38f};
  const float colours[] = {nan, inf, -inf, -0.0f, 2.0f};
  vtest::AtEveryKernelLevel(PLKernelFamily::Pixels, [&] {
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors processors(threads);
      for (int32_t bottomUp : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads << " bottomUp " << bottomUp);
        auto view = NoiseView(53, 131, 5, bottomUp, true);
        for (int64_t i = 0; i < 14 * 5; ++i) {
          float* p = &At<float>(*view, (i * 7) % 53, (i * 13) % 131);
          p[3] = alphas[i % 14];
          p[i % 3] = colours[i % 5];
        }
        auto expected = vtest::CopyOf(*view);
        auto expectedMask = NewImage(53, 131, 1, kPLPixel8);
        ASSERT_EQ(QVCopyChannel(expectedMask.get(), 0, expected.get(), 3), 0);
        ASSERT_EQ(QVMultAlpha(expected.get(), 1), 0);
        auto mask = NewImage(53, 131, 1, kPLPixel8, 1 - bottomUp);
        ASSERT_TRUE(CoverageAndStraighten(*view, *mask));
        EXPECT_EQ(Bytes(*view), Bytes(*expected));
        EXPECT_EQ(Bytes(*mask), Bytes(*expectedMask));
      }
    }
  });
  auto view = NoiseView(9, 7, 6, 0, true);
  const auto before = Bytes(*view);
  auto ranged = NoiseView(9, 7, 6, 0, true);
  ranged->maxValue = 2.0f;
  auto shorts = NewImage(9, 7, 1, kPLPixel16);
  auto smaller = NewImage(8, 7, 1, kPLPixel8);
  auto mask = NewImage(9, 7, 1, kPLPixel8);
  EXPECT_FALSE(CoverageAndStraighten(*view, *shorts));
  EXPECT_FALSE(CoverageAndStraighten(*view, *smaller));
  EXPECT_FALSE(CoverageAndStraighten(*ranged, *mask));
  EXPECT_EQ(Bytes(*view), before);
}

TEST(StereoColorMatch, FunctionCodesTheEffectDoesNotOffer) {
  // 5 and 6 take the Target as the aligned view: no local colour, the Target comes back. 7 gives
  // the aligned view itself at full size: the MatchTo view, here the Target 0.1 brighter in red.
  const int64_t w = 32, h = 24;
  auto target = NewImage(w, h, 4, kPLPixelFloat);
  auto matchTo = NewImage(w, h, 4, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        const float v =
            c == 3 ? 1.0f : matchtest::Texture(static_cast<double>(x), static_cast<double>(y), c);
        At<float>(*target, x, y, c) = v;
        At<float>(*matchTo, x, y, c) = c == 0 ? v + 0.1f : v;
      }
  for (int32_t code : {5, 6, 7}) {
    auto output = NewImage(w, h, 4, kPLPixelFloat);
    ASSERT_EQ(StereoColorMatch(target.get(), nullptr, matchTo.get(), nullptr, output.get(), 2, code,
                               12, 1, 2, 0.07f, 0.0f, 6, nullptr),
              0)
        << code;
    // The aligned view comes from the half-size level: the mean, not every pixel, is exact.
    double mean[3] = {0, 0, 0};
    int64_t n = 0;
    for (int64_t y = 4; y < h - 4; ++y)
      for (int64_t x = 4; x < w - 4; ++x, ++n)
        for (int c = 0; c < 3; ++c) {
          const float d = At<float>(*output, x, y, c) - At<float>(*target, x, y, c);
          if (code != 7) {
            ASSERT_NEAR(d, 0.0f, 1e-6) << code << " at " << x << "," << y;
          }
          mean[c] += d;
        }
    if (code == 7) {
      EXPECT_NEAR(mean[0] / n, 0.1, 0.005);
      EXPECT_NEAR(mean[1] / n, 0.0, 0.005);
      EXPECT_NEAR(mean[2] / n, 0.0, 0.005);
    }
  }
}

// ---- the match entry ------------------------------------------------------------------------

// An 8-bit RGBA view whose alpha is full except where given.
std::unique_ptr<PLImage> ByteView(int64_t w, int64_t h, uint32_t seed) {
  auto im = NewImage(w, h, 4, kPLPixel8);
  vtest::Rand15 r(seed);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) At<uint8_t>(*im, x, y, c) = static_cast<uint8_t>(r.Next());
      At<uint8_t>(*im, x, y, 3) = 255;
    }
  return im;
}

TEST(PrepareStereoPremultiplication, ClearsOnlyTheColourOfFullyTransparentPixels) {
  auto target = ByteView(6, 4, 1);
  auto matchTo = ByteView(6, 4, 2);
  auto output = NewImage(6, 4, 4, kPLPixel8);
  // Opaque views: state 0 and nothing changes.
  {
    const auto t = Bytes(*target), m = Bytes(*matchTo);
    int32_t state = 9;
    ASSERT_EQ(PrepareStereoPremultiplication(target.get(), matchTo.get(), output.get(), 2, &state),
              0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(Bytes(*target), t);
    EXPECT_EQ(Bytes(*matchTo), m);
    EXPECT_EQ(output->alphaState, kPLAlphaOpaque);
  }
  // Alpha in the MatchTo view only: its transparent pixels lose their colour, every other pixel
  // keeps its exact values (a premultiply and unpremultiply pair would round 200 at alpha 3).
  for (int32_t mode : {1, 2}) {
    auto t2 = ByteView(6, 4, 1);
    auto m2 = ByteView(6, 4, 2);
    vtest::Set<uint8_t>(*m2, 1, 1, {200, 100, 50, 0});
    vtest::Set<uint8_t>(*m2, 2, 1, {200, 100, 50, 3});
    const auto t = Bytes(*t2);
    auto expected = Bytes(*m2);
    int32_t state = 9;
    ASSERT_EQ(PrepareStereoPremultiplication(t2.get(), m2.get(), output.get(), mode, &state), 0);
    EXPECT_EQ(state, mode);
    EXPECT_EQ(output->alphaState, mode == 1 ? kPLAlphaStraight : kPLAlphaPremultiplied);
    EXPECT_EQ(Bytes(*t2), t);
    const size_t at = (1 * 6 + 1) * 4;
    expected[at] = expected[at + 1] = expected[at + 2] = 0;
    EXPECT_EQ(Bytes(*m2), expected);
  }
  EXPECT_EQ(PrepareStereoPremultiplication(nullptr, matchTo.get(), output.get(), 2, nullptr),
            kPLErrIncompatible);
}

// One value of a float view changed: an opaque view, one with an unusable value, an alpha a hair
// below 1, a transparent pixel.
struct ViewChange {
  const char* label;
  int64_t x, y;
  int channel;
  float value;
};
const ViewChange kViewChanges[] = {{"opaque", 0, 0, 0, 0.25f},
                                   {"unusable", 5, 3, 1, std::numeric_limits<float>::quiet_NaN()},
                                   {"alpha below 1", 18, 12, 3, std::nextafter(1.0f, 0.0f)},
                                   {"transparent", 7, 2, 3, 0.0f}};

// Float views read once for their alpha and the match's first scan: the same alpha states and
// views as the detection alone; a scan known exactly for an opaque view, with
// PLUnusablePixelsAndRange's count and range to the bit; and the wider-baseline match given the
// scans writes what it writes without them. Views: opaque, opaque with unusable values, an
// alpha a hair below 1, transparent pixels; both host alpha modes.
TEST(PrepareStereoPremultiplication, ScansOfFloatViewsAreWhatTheMatchReads) {
  for (const ViewChange& change : kViewChanges)
    for (int32_t mode : {1, 2})
      for (int target = 0; target < 2; ++target) {
        SCOPED_TRACE(testing::Message() << change.label << " mode " << mode << " in "
                                        << (target ? "Target" : "MatchTo"));
        std::unique_ptr<PLImage> views[2][2];
        for (int copy = 0; copy < 2; ++copy) {
          views[copy][0] = NoiseView(19, 13, 5);
          views[copy][1] = NoiseView(19, 13, 6);
          At<float>(*views[copy][target ? 0 : 1], change.x, change.y, change.channel) =
              change.value;
        }
        auto output = NewImage(19, 13, 4, kPLPixelFloat);
        auto plainOutput = NewImage(19, 13, 4, kPLPixelFloat);
        StereoViewScan scans[2];
        int32_t state = 9, plainState = 9;
        ASSERT_EQ(PrepareStereoPremultiplication(views[0][0].get(), views[0][1].get(), output.get(),
                                                 mode, &state, scans),
                  0);
        ASSERT_EQ(PrepareStereoPremultiplication(views[1][0].get(), views[1][1].get(),
                                                 plainOutput.get(), mode, &plainState),
                  0);
        EXPECT_EQ(state, plainState);
        EXPECT_EQ(output->alphaState, plainOutput->alphaState);
        for (int i = 0; i < 2; ++i) {
          PLImage& view = *views[0][i];
          EXPECT_EQ(view.alphaState, views[1][i]->alphaState);
          EXPECT_EQ(Bytes(view), Bytes(*views[1][i]));
          EXPECT_EQ(scans[i].known, view.alphaState == kPLAlphaOpaque);
          if (!scans[i].known) continue;
          float low = 0.0f, high = 0.0f;
          EXPECT_EQ(scans[i].unusable,
                    PLUnusablePixelsAndRange(&view, kPLLargestMeasuredValue, &low, &high));
          EXPECT_EQ(std::memcmp(&scans[i].low, &low, sizeof low), 0);
          EXPECT_EQ(std::memcmp(&scans[i].high, &high, sizeof high), 0);
        }
        StereoMatchOptions o;
        o.globalKind = stereo::kGlobalWiderBaseline;
        o.premultiplication = state;
        StereoMatchOptions plain = o;
        o.scans = scans;
        ASSERT_EQ(MatchStereoViews(output.get(), views[0][0].get(), views[0][1].get(), nullptr, o,
                                   nullptr),
                  0);
        ASSERT_EQ(MatchStereoViews(plainOutput.get(), views[1][0].get(), views[1][1].get(), nullptr,
                                   plain, nullptr),
                  0);
        EXPECT_EQ(Bytes(*output), Bytes(*plainOutput));
      }
}

// Whether a view may be read in place: only an opaque float view without unusable values, and its
// scan then what the alpha preparation reads of it to the bit; the preparation given the scans
// that check made leaves the views, their alpha states and the state as reading the views
// itself does. The views of the preparation's own test, and an 8-bit view opaque or not.
TEST(StereoViewOpaqueAndUsable, AnswersAndScansAsTheAlphaPreparationReads) {
  for (const ViewChange& change : kViewChanges)
    for (int changed = 0; changed < 2; ++changed) {
      SCOPED_TRACE(testing::Message() << change.label << " in view " << changed);
      std::unique_ptr<PLImage> views[2][2];
      for (int copy = 0; copy < 2; ++copy) {
        views[copy][0] = NoiseView(19, 13, 5);
        views[copy][1] = NoiseView(19, 13, 6);
        At<float>(*views[copy][changed], change.x, change.y, change.channel) = change.value;
      }
      StereoViewScan known[2], read[2];
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(StereoViewOpaqueAndUsable(*views[0][i], &known[i]),
                  i != changed || &change == &kViewChanges[0]);
      auto output = NewImage(19, 13, 4, kPLPixelFloat);
      auto plainOutput = NewImage(19, 13, 4, kPLPixelFloat);
      int32_t state = 9, plainState = 9;
      ASSERT_EQ(PrepareStereoPremultiplication(views[0][0].get(), views[0][1].get(), output.get(),
                                               2, &state, known),
                0);
      ASSERT_EQ(PrepareStereoPremultiplication(views[1][0].get(), views[1][1].get(),
                                               plainOutput.get(), 2, &plainState, read),
                0);
      EXPECT_EQ(state, plainState);
      EXPECT_EQ(output->alphaState, plainOutput->alphaState);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(views[0][i]->alphaState, views[1][i]->alphaState);
        EXPECT_EQ(Bytes(*views[0][i]), Bytes(*views[1][i]));
        EXPECT_EQ(known[i].known, read[i].known);
        EXPECT_EQ(known[i].unusable, read[i].unusable);
        EXPECT_EQ(std::memcmp(&known[i].low, &read[i].low, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&known[i].high, &read[i].high, sizeof(float)), 0);
      }
    }
  auto bytes = NewImage(9, 7, 4, kPLPixel8);
  for (int64_t y = 0; y < 7; ++y)
    for (int64_t x = 0; x < 9; ++x)
      for (int c = 0; c < 4; ++c)
        At<uint8_t>(*bytes, x, y, c) = static_cast<uint8_t>(c == 3 ? 255 : 40 * c + x);
  EXPECT_TRUE(StereoViewOpaqueAndUsable(*bytes));
  At<uint8_t>(*bytes, 4, 5, 3) = 254;
  EXPECT_FALSE(StereoViewOpaqueAndUsable(*bytes));
}

TEST(MatchStereoViews, IncompatibleViewsOrOutputAre7AndWriteNothing) {
  auto target = ByteView(8, 6, 1);
  auto matchTo = ByteView(8, 6, 2);
  auto output = ByteView(8, 6, 3);
  auto narrow = ByteView(7, 6, 4);
  auto words = NewImage(8, 6, 4, kPLPixel16);
  auto threeChannels = NewImage(8, 6, 3, kPLPixel8);
  StereoMatchOptions o;
  struct Case {
    const char* label;
    PLImage *output, *target, *matchTo;
  };
  const Case cases[] = {
      {"narrower MatchTo", output.get(), target.get(), narrow.get()},
      {"16-bit MatchTo", output.get(), target.get(), words.get()},
      {"three-channel MatchTo", output.get(), target.get(), threeChannels.get()},
      {"narrower output", narrow.get(), target.get(), matchTo.get()},
      {"16-bit output", words.get(), target.get(), matchTo.get()},
      {"no Target", output.get(), nullptr, matchTo.get()},
  };
  for (const Case& c : cases) {
    const auto before = Bytes(*c.output);
    EXPECT_EQ(QVVantrelStereo(c.output, c.target, c.matchTo, nullptr, o, nullptr),
              kPLErrIncompatible)
        << c.label;
    EXPECT_EQ(Bytes(*c.output), before) << c.label;
  }
}

TEST(MatchStereoViews, GlobalKindsWithoutTheLocalStage) {
  auto target = ByteView(16, 12, 1);
  auto matchTo = ByteView(16, 12, 2);
  for (int32_t y = 0; y < 12; ++y)
    for (int32_t x = 0; x < 16; ++x) At<uint8_t>(*matchTo, x, y, 0) /= 2;
  std::vector<std::vector<uint8_t>> results;
  for (int32_t kind : {0, 1, 2, 4}) {
    auto t = ByteView(16, 12, 1);
    auto output = NewImage(16, 12, 4, kPLPixel8);
    auto direct = NewImage(16, 12, 4, kPLPixel8);
    StereoMatchOptions o;
    o.globalKind = kind;
    ASSERT_EQ(QVVantrelStereo(output.get(), t.get(), matchTo.get(), nullptr, o, nullptr), 0);
    ASSERT_EQ(PLColorTransfer(target.get(), matchTo.get(), direct.get(), kind, nullptr, nullptr,
                              1.0f, 0, nullptr),
              0);
    EXPECT_EQ(Bytes(*output), Bytes(*direct)) << kind;
    if (kind == 0) {
      EXPECT_EQ(Bytes(*output), Bytes(*target));
    }
    results.push_back(Bytes(*output));
  }
  for (size_t i = 1; i < results.size(); ++i) EXPECT_NE(results[i], results[0]) << i;
}

// The entry's argument form is its record form: every option away from its default, on opaque
// views without a matte and on views with alpha and a matte (between them, the local level, the
// function, the power, the block radius and the three alpha options each change the result).
TEST(MatchStereoViews, TheArgumentFormIsTheRecordForm) {
  StereoMatchOptions o;
  o.channelCode = stereo::kMatteGreen;
  o.colourSpace = kPLSpaceLab;
  o.globalKind = kPLTransferMeanShift;
  o.localLevel = stereo::kLocalLevelTransfer;
  o.functionCode = stereo::kFunctionMismatchToRed;
  o.power = 2;
  o.matteCode = stereo::kMatteBoth;
  o.blockRadius = 2.0f;
  o.mismatchThreshold = 0.12f;
  o.reincludeThreshold = 0.03f;
  o.useExclusionMask = 1;
  o.premultiplication = stereo::kHostAlphaStraight;
  o.keepTargetAlpha = 1;
  o.fillTransparent = 1;
  for (const bool withAlpha : {false, true}) {
    SCOPED_TRACE(withAlpha ? "alpha and a matte" : "opaque");
    auto views = [&] {
      std::array<std::unique_ptr<PLImage>, 3> v = {ByteView(32, 24, 1), ByteView(32, 24, 2),
                                                   ByteView(32, 24, 3)};
      for (int64_t y = 0; withAlpha && y < 24; ++y)
        for (int64_t x = 0; x < 32; ++x) {
          At<uint8_t>(*v[0], x, y, 3) = x < 4 ? 0 : (y < 3 ? 128 : 255);
          At<uint8_t>(*v[1], x, y, 3) = x > 28 ? 60 : 255;
          for (int c = 0; c < 4; ++c)
            At<uint8_t>(*v[2], x, y, c) = (x / 5 + y / 4 + c) % 3 == 0 ? 255 : 0;
        }
      return v;
    };
    auto first = views(), second = views();
    PLImage* matte1 = withAlpha ? first[2].get() : nullptr;
    PLImage* matte2 = withAlpha ? second[2].get() : nullptr;
    auto record = NewImage(32, 24, 4, kPLPixel8), arguments = NewImage(32, 24, 4, kPLPixel8);
    ASSERT_EQ(QVVantrelStereo(record.get(), first[0].get(), first[1].get(), matte1, o, nullptr), 0);
    ASSERT_EQ(QVVantrelStereo(arguments.get(), second[0].get(), second[1].get(), matte2,
                              o.channelCode, o.colourSpace, o.globalKind, o.localLevel,
                              o.functionCode, o.power, o.matteCode, o.blockRadius,
                              o.mismatchThreshold, o.reincludeThreshold, o.useExclusionMask,
                              o.premultiplication, o.keepTargetAlpha, o.fillTransparent, nullptr),
              0);
    EXPECT_EQ(Bytes(*arguments), Bytes(*record));
  }
}

// A local stage that runs writes every pixel of the output from the Target and the aligned
// MatchTo view (or fills it red when it fails): the global kinds 0, 1, 2 and 4 leave the same
// bits there, at either local level, 8-bit and float. A level too small for the local stage keeps
// each kind's own global result.
TEST(MatchStereoViews, ALocalStageRewritesTheWholeOutput) {
  for (int32_t type : {kPLPixel8, kPLPixelFloat})
    for (int32_t w : {48, 5})
      for (int32_t level : {stereo::kLocalLevelTransfer, stereo::kLocalLevelRefine}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " width " << w << " level " << level);
        auto target = ByteView(w, 36, 1);
        auto matchTo = ByteView(w, 36, 2);
        for (int32_t y = 0; y < 36; ++y)
          for (int32_t x = 0; x < w; ++x) At<uint8_t>(*matchTo, x, y, 0) /= 2;
        std::vector<std::vector<uint8_t>> results;
        for (int32_t kind : {0, 1, 2, 4}) {
          auto t = NewImage(w, 36, 4, type);
          auto m = NewImage(w, 36, 4, type);
          ASSERT_EQ(QVCopy(t.get(), target.get()), 0);
          ASSERT_EQ(QVCopy(m.get(), matchTo.get()), 0);
          // Each kind's output starts with other bytes: a pixel the local stage left would
          // tell the kinds apart.
          auto output = NewImage(w, 36, 4, type);
          for (int32_t y = 0; y < 36; ++y)
            std::memset(output->PixelAddress(0, y), 0x11 * (kind + 1),
                        static_cast<size_t>(w * output->bytesPerPixel));
          StereoMatchOptions o;
          o.globalKind = kind;
          o.localLevel = level;
          ASSERT_EQ(QVVantrelStereo(output.get(), t.get(), m.get(), nullptr, o, nullptr), 0);
          results.push_back(Bytes(*output));
        }
        for (size_t i = 1; i < results.size(); ++i) {
          if (w == 48) {
            EXPECT_EQ(results[i], results[0]) << "kind index " << i;
          } else {
            EXPECT_NE(results[i], results[0]) << "kind index " << i;
          }
        }
      }
}

// A caller that lets the MatchTo view go gets the same output, at each local level and with a
// wider-baseline global stage that writes its result into the view first, 8-bit and float; the
// view is left without pixels where a local stage ran, and with them where none did. A MatchTo
// view that is the Target itself keeps its pixels.
TEST(MatchStereoViews, ReleasingTheMatchToViewLeavesTheOutput) {
  const struct {
    int32_t level, kind;
  } cases[] = {{stereo::kLocalLevelTransfer, kPLTransferGainOffset},
               {stereo::kLocalLevelRefine, stereo::kGlobalWiderBaseline},
               {stereo::kLocalLevelOff, kPLTransferGainOffset}};
  for (int32_t type : {kPLPixel8, kPLPixelFloat})
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "type " << type << " level " << c.level);
      std::vector<uint8_t> outputs[2];
      for (uint8_t release : {0, 1}) {
        auto t = NewImage(40, 30, 4, type), m = NewImage(40, 30, 4, type);
        ASSERT_EQ(QVCopy(t.get(), ByteView(40, 30, 1).get()), 0);
        ASSERT_EQ(QVCopy(m.get(), ByteView(40, 30, 2).get()), 0);
        auto output = NewImage(40, 30, 4, type);
        StereoMatchOptions o;
        o.localLevel = c.level;
        o.globalKind = c.kind;
        o.power = 0;
        o.releaseMatchTo = release;
        ASSERT_EQ(QVVantrelStereo(output.get(), t.get(), m.get(), nullptr, o, nullptr), 0);
        outputs[release] = Bytes(*output);
        EXPECT_EQ(m->pixels == nullptr, release && c.level != stereo::kLocalLevelOff);
      }
      EXPECT_EQ(outputs[1], outputs[0]);
    }
  auto view = NoiseView(40, 30, 3);
  auto output = NewImage(40, 30, 4, kPLPixelFloat);
  StereoMatchOptions o;
  o.localLevel = stereo::kLocalLevelRefine;
  o.releaseMatchTo = 1;
  ASSERT_EQ(QVVantrelStereo(output.get(), view.get(), view.get(), nullptr, o, nullptr), 0);
  EXPECT_NE(view->pixels, nullptr);
}

TEST(MatchStereoViews, KeepsTheTargetsAlpha) {
  auto target = ByteView(16, 12, 1);
  auto matchTo = ByteView(16, 12, 2);
  for (int32_t y = 0; y < 12; ++y) {
    for (int32_t x = 0; x < 16; ++x) {
      At<uint8_t>(*target, x, y, 3) = static_cast<uint8_t>(x * 16);
      At<uint8_t>(*matchTo, x, y, 3) = static_cast<uint8_t>(255 - y * 20);
    }
  }
  const auto original = Bytes(*target);
  for (int32_t state : {0, 2}) {
    auto t = NewImage(16, 12, 4, kPLPixel8);
    std::memcpy(t->pixels, original.data(), original.size());
    auto output = NewImage(16, 12, 4, kPLPixel8);
    StereoMatchOptions o;
    o.globalKind = kPLTransferMeanShift;
    o.premultiplication = state;
    o.keepTargetAlpha = 1;
    ASSERT_EQ(QVVantrelStereo(output.get(), t.get(), matchTo.get(), nullptr, o, nullptr), 0);
    for (int32_t y = 0; y < 12; ++y)
      for (int32_t x = 0; x < 16; ++x)
        ASSERT_EQ(At<uint8_t>(*output, x, y, 3), x * 16) << state << " " << x << "," << y;
  }
}

} // namespace
