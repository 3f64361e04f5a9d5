// Hole filling by the pull-push pyramid, and filling where alpha is not full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "image/ImageAPI.h"
#include "image/filtering/ConvolutionInternal.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/SubsampleFilter.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelSimd.h"
#include "image/pyramids/AlphaFill.h"
#include "image/pyramids/HoleFill.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/random.h"
#include "testsupport/same_bits.h"

namespace {
using namespace vtest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reads one sample as a float so that a check can be written once for all three depths. 8-bit and
// 16-bit integers fit a float exactly, so equality on the result is exact equality of pixels. Any
// type other than the two integer ones is read as float, so a half-float image must not be passed
// here.
float Value(const PLImage& img, int64_t x, int64_t y, int32_t c) {
  if (img.pixelType == kPLPixel8) return At<uint8_t>(img, x, y, c);
  if (img.pixelType == kPLPixel16) return At<uint16_t>(img, x, y, c);
  return At<float>(img, x, y, c);
}

// The sizes follow one rule: halve with the remainder dropped, never below 2, and stop at the
// first 2 x 2 level under level 0. So 1920 x 1080 goes through 120 x 67 to 60 x 33, and 3 x 2
// becomes 2 x 2. A 2 x 2 image still gets a second level, and a 1 x 5 image grows in width to 2 x
// 2 on its first step.
TEST(HoleFill, LevelSizes) {
  // clang-format off
  struct Case {
    int32_t w, h;
    std::vector<std::pair<int64_t, int64_t>> sizes;
  } cases[] = {
      {1920, 1080, {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33}, {30, 16},
                    {15, 8}, {7, 4}, {3, 2}, {2, 2}}},
      {640, 480, {{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}, {10, 7}, {5, 3},
                  {2, 2}}},
      {3, 3, {{3, 3}, {2, 2}}},
      {2, 2, {{2, 2}, {2, 2}}},
      {1, 5, {{1, 5}, {2, 2}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    PLSingleChannelFill fill;
    fill.init(1, c.w, c.h);
    // This has to stop the test on a mismatch, because the loop below indexes the expected sizes
    // by the fill's own level count.
    ASSERT_EQ(fill.levelCount, static_cast<int32_t>(c.sizes.size())) << c.w << "x" << c.h;
    EXPECT_EQ(fill.topLevel, fill.levelCount - 1);
    // The four stacks must agree level by level, since the relaxation combines value, weight and
    // result at the same coordinates.
    for (int32_t k = 0; k < fill.levelCount; ++k)
      for (PLImage** levels :
           {fill.resultLevels, fill.valueLevels, fill.weightLevels, fill.weightScratchLevels}) {
        EXPECT_EQ(levels[k]->width, c.sizes[k].first);
        EXPECT_EQ(levels[k]->height, c.sizes[k].second);
        EXPECT_EQ(levels[k]->pixelType, kPLPixelFloat);
        EXPECT_EQ(levels[k]->channels, 1);
      }
  }
  // A zero width is reported through the status field, not thrown, and no level arrays are left
  // behind.
  PLSingleChannelFill bad;
  bad.init(0, 0, 4);
  EXPECT_EQ(bad.status, kPLErrInvalid);
  EXPECT_EQ(bad.valueLevels, nullptr);
}

// The pull-push written out from its description, channel by channel with every level rebuilt,
// in plain loops where the library has no operation.
void ReferenceFill(PLImage& image, const PLImage& mask, int32_t edge) {
  // The level count is taken from the library, so a wrong count would not show in a comparison
  // with this reference; the LevelSizes test covers it. The sizes themselves are worked out again
  // below.
  const int32_t count = PLSingleChannelFill::LevelCount(image.width, image.height);
  std::vector<std::unique_ptr<PLImage>> value, weight, result;
  int64_t w = image.width, h = image.height;
  for (int32_t k = 0; k < count; ++k) {
    value.push_back(NewImage(w, h, 1, kPLPixelFloat));
    weight.push_back(NewImage(w, h, 1, kPLPixelFloat));
    result.push_back(NewImage(w, h, 1, kPLPixelFloat));
    // For the 23 x 17 image of the first test this gives 23 x 17, 11 x 8, 5 x 4 and 2 x 2.
    w = std::max<int64_t>(w / 2, 2);
    h = std::max<int64_t>(h / 2, 2);
  }
  // The mask decides per pixel and its threshold depends on the mask's own type, not on the
  // image's. The comparison is false for NaN, which therefore counts as a hole. With 8-bit masks
  // the smallest non-zero value, 1, is already far above 0.004.
  auto known = [&](int64_t x, int64_t y) {
    double m = Value(mask, x, y, 0);
    return m < (mask.pixelType == kPLPixel8 ? 0.004 : 0.000031);
  };
  for (int32_t c = 0; c < image.channels; ++c) {
    for (int64_t y = 0; y < image.height; ++y)
      for (int64_t x = 0; x < image.width; ++x) {
        // Hole pixels enter as 0 with weight 0, so whatever they held, NaN included, cannot leak
        // into the coarser levels. The channel is read here before line by line results are
        // written back, and the write touches channel c alone, so later channels still see their
        // original samples.
        At<float>(*value[0], x, y, 0) = known(x, y) ? Value(image, x, y, c) : 0.0f;
        At<float>(*weight[0], x, y, 0) = known(x, y) ? 1.0f : 0.0f;
      }
    for (int32_t k = 0; k + 1 < count; ++k) {
      // Values and weights go through exactly the same filter and halving. That is what makes
      // value divided by weight a proper average of the known pixels near a coarse pixel.
      for (auto* levels : {&value, &weight}) {
        // The filter works in place, so it runs on a copy. Level k itself has to stay unfiltered,
        // because the way back up reads it again in adjust.
        auto temp = NewImage((*levels)[k]->width, (*levels)[k]->height, 1, kPLPixelFloat);
        temp->RectCopy(0, 0, (*levels)[k].get(), 0, 0, temp->width, temp->height);
        PLSubSampleFilter(temp.get(), edge);
        PLReSampleAndScale((*levels)[k + 1].get(), temp.get(), edge);
      }
    }
    // Puts the known data of a level over what came up from the coarser one. A value of 0.1 with
    // weight 0.25 becomes 0.4; a pixel with weight 0 has no known data beneath it and keeps the
    // estimate already in the result. At level 0 the weights are 0 or 1, so known pixels return to
    // their exact value.
    auto adjust = [&](int32_t k) {
      PLImage& r = *result[k];
      for (int64_t y = 0; y < r.height; ++y)
        for (int64_t x = 0; x < r.width; ++x) {
          float wt = At<float>(*weight[k], x, y, 0);
          if (wt != 0.0f) At<float>(r, x, y, 0) = At<float>(*value[k], x, y, 0) / wt;
        }
    };
    // The top level has no coarser level to supply its weight 0 pixels, so they need a defined
    // start. This zero is also what spreads through the whole image when the mask marks every
    // pixel.
    result[count - 1]->ZeroImage();
    // From coarse to fine: restore the known data, blur, then enlarge into the next finer result.
    // The order matters, since the blur carries known data into the holes and the enlarged result
    // must be in place before the finer level is adjusted.
    for (int32_t k = count - 1; k >= 0; --k) {
      adjust(k);
      PLBlurWithEdgeMode(result[k].get(), 5.0f, 0, edge);
      // Level 0 is adjusted a second time because the blur has just smeared the known pixels as
      // well. Without this the fill would soften the parts of the image that were never holes.
      if (k == 0)
        adjust(0);
      else
        PLReSampleAndScale(result[k - 1].get(), result[k].get(), edge);
    }
    for (int64_t y = 0; y < image.height; ++y)
      for (int64_t x = 0; x < image.width; ++x) {
        float v = At<float>(*result[0], x, y, 0);
        if (image.pixelType == kPLPixelFloat) {
          At<float>(image, x, y, c) = v;
        } else {
          float full = image.pixelType == kPLPixel8 ? 255.0f : 65535.0f;
          // Adding a half and truncating rounds halves upwards, so 254.5 gives 255. The
          // comparisons then clamp, and they are written so that NaN fails the first one and ends
          // as 0 before it can reach the integer cast.
          float r = v + 0.5f;
          r = r > 0.0f ? (r < full ? std::trunc(r) : full) : 0.0f;
          if (image.pixelType == kPLPixel8)
            At<uint8_t>(image, x, y, c) = static_cast<uint8_t>(r);
          else
            At<uint16_t>(image, x, y, c) = static_cast<uint16_t>(r);
        }
      }
  }
}

TEST(HoleFill, MatchesThePullPushWrittenOut) {
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    for (uint8_t is360 : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " is360 " << int(is360));
      auto image = RandomImage(23, 17, 3, type, 20 + type, -0.5f, 2.0f, 1);
      // Two kinds of hole in one mask: a scattered pattern marking two residues out of five, and a
      // solid block over columns 11 to 22 of the first six rows. The block is wide enough that its
      // inside depends on the coarser levels.
      auto mask = MaskOf(23, 17, [](int64_t x, int64_t y) {
        return (x * 7 + y * 3) % 5 < 2 || (x > 10 && y < 6);
      });
      auto expected = NewImage(23, 17, 3, type);
      expected->RectCopy(0, 0, image.get(), 0, 0, 23, 17);
      // The flag passed to the library selects between two edge modes, and the reference takes the
      // mode directly: 6 for lat-long images, 3 for bounded ones. The same mode is used for
      // filtering, halving, blurring and enlarging.
      ReferenceFill(*expected, *mask, is360 ? 6 : 3);
      Picture results[2];
      for (int32_t workers : {1, 8}) {
        // Holds the worker count for the rest of this iteration. Results are stored by slot, 0 for
        // one worker and 1 for eight, so a mismatch with the reference can be told apart from a
        // result that depends on how the work is split.
        Processors scope(workers);
        auto copy = NewImage(23, 17, 3, type, 1);
        copy->RectCopy(0, 0, image.get(), 0, 0, 23, 17);
        PLFillHoles(copy.get(), mask.get(), nullptr, is360);
        results[workers == 1 ? 0 : 1] = Read(*copy);
      }
      EXPECT_EQ(results[0], Read(*expected));
      EXPECT_EQ(results[1], results[0]);
    }
  }
  // Images at and below the 2 x 2 top level, and one or two channels.
  const int64_t sizes[][3] = {{1, 1, 4}, {1, 5, 3}, {5, 1, 2}, {2, 2, 4}, {3, 3, 1}, {4, 3, 2}};
  for (const auto& [w, h, channels] : sizes)
    for (uint8_t is360 : {0, 1}) {
      SCOPED_TRACE(testing::Message()
                   << w << "x" << h << " channels " << channels << " is360 " << int(is360));
      auto image = RandomImage(w, h, static_cast<int32_t>(channels), kPLPixelFloat, 7, -0.5f, 2.0f);
      // A checkerboard whose first pixel is known. On the 1 x 1 image this leaves nothing to fill,
      // yet the pyramid still has a second level that is larger than the image.
      auto mask = MaskOf(w, h, [](int64_t x, int64_t y) { return (x + y) % 2 == 1; });
      auto expected = NewImage(w, h, static_cast<int32_t>(channels), kPLPixelFloat);
      // The copy has to be taken before the library call, because here the image itself is filled
      // in place.
      expected->RectCopy(0, 0, image.get(), 0, 0, w, h);
      ReferenceFill(*expected, *mask, is360 ? 6 : 3);
      PLFillHoles(image.get(), mask.get(), nullptr, is360);
      EXPECT_EQ(Read(*image), Read(*expected));
    }
}

TEST(HoleFill, Invariants) {
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    auto image = RandomImage(31, 19, 4, type, 30 + type, -1.0f, 3.0f);
    // The snapshot holds for most of this loop body, as the image has to stay unchanged until the
    // last block fills it with a mask of nothing but holes.
    const Picture before = Read(*image);
    // A mask of zeros, of any mask type: bit-identical.
    for (int32_t maskType : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
      // Relies on NewImage handing out zeroed pixels, as several tests here do.
      auto zero = NewImage(31, 19, 1, maskType);
      PLFillHoles(image.get(), zero.get(), nullptr, 0);
      EXPECT_EQ(Read(*image), before);
    }
    // A mask one pixel off in either direction: no work.
    for (auto [w, h] : {std::pair{30, 19}, std::pair{31, 20}}) {
      // Every pixel is marked, so if the size check let the mask through, the image would visibly
      // change.
      auto off = MaskOf(w, h, [](int64_t, int64_t) { return true; });
      PLFillHoles(image.get(), off.get(), nullptr, 0);
      EXPECT_EQ(Read(*image), before);
    }
    // Known pixels keep their values exactly.
    auto holes = MaskOf(31, 19, [](int64_t x, int64_t y) { return (x * 7 + y * 3) % 5 < 2; });
    // The same pixels are placed in a different memory layout, and the padding check then proves
    // that the fill wrote no bytes outside them.
    auto filled = Wrap(before, kLayouts[2]);
    PLFillHoles(filled.image.get(), holes.get(), nullptr, 0);
    EXPECT_TRUE(filled.PaddingIntact());
    for (int64_t y = 0; y < 19; ++y)
      for (int64_t x = 0; x < 31; ++x)
        for (int32_t c = 0; c < 4; ++c)
          if (At<uint8_t>(*holes, x, y, 0) == 0) {
            // The original image serves as the reference, since only the wrapped copy was filled.
            // Hole pixels are skipped because their new values are free to differ.
            ASSERT_EQ(Value(*filled.image, x, y, c), Value(*image, x, y, c));
          }
    // A small hole inside a large flat area takes the area's value (integers exactly).
    auto flat = RandomImage(44, 40, 4, type, 40 + type, -1.0f, 3.0f);
    // One constant per channel, chosen to touch the ends of the ranges: 70, 0, 255, 1 for 8-bit,
    // 70, 40007, 255, 1 for 16-bit, and 0.3, 0, -0.7, 1 for float, where negative values are
    // legal.
    const float v[4] = {type == kPLPixelFloat ? 0.3f : 70.0f, type == kPLPixel16 ? 40007.0f : 0.0f,
                        type == kPLPixelFloat ? -0.7f : 255.0f, 1.0f};
    for (int64_t y = 4; y < 36; ++y)
      for (int64_t x = 4; x < 40; ++x)
        for (int32_t c = 0; c < 4; ++c) {
          if (type == kPLPixel8) At<uint8_t>(*flat, x, y, c) = static_cast<uint8_t>(v[c]);
          if (type == kPLPixel16) At<uint16_t>(*flat, x, y, c) = static_cast<uint16_t>(v[c]);
          if (type == kPLPixelFloat) At<float>(*flat, x, y, c) = v[c];
        }
    auto hole = MaskOf(
        44, 40, [](int64_t x, int64_t y) { return x >= 21 && x <= 22 && y >= 19 && y <= 21; });
    PLFillHoles(flat.get(), hole.get(), nullptr, 0);
    for (int64_t y = 19; y <= 21; ++y)
      for (int64_t x = 21; x <= 22; ++x)
        for (int32_t c = 0; c < 4; ++c) {
          // Filtering and dividing by the weight leave a small rounding error in floats. For
          // integers the final rounding absorbs it, so those can be compared exactly.
          if (type == kPLPixelFloat)
            EXPECT_NEAR(Value(*flat, x, y, c), v[c], 1e-6);
          else
            EXPECT_EQ(Value(*flat, x, y, c), v[c]);
        }
    // A mask that marks every pixel: every channel becomes 0.
    auto all = MaskOf(
        31, 19, [](int64_t, int64_t) { return true; }, 1); // 1 marks a hole
    // This overwrites the image that the blocks above compare against, so it has to come last.
    // With no known pixel every weight is 0, no level is ever normalised, and the zero from the
    // top level is all that remains.
    PLFillHoles(image.get(), all.get(), nullptr, 0);
    for (int64_t y = 0; y < 19; ++y)
      for (int64_t x = 0; x < 31; ++x)
        for (int32_t c = 0; c < 4; ++c) ASSERT_EQ(Value(*image, x, y, c), 0.0f);
  }
}

// Mask thresholds: 8-bit and 16-bit only 0 is known; float below 0.000031 (NaN marks a hole).
TEST(HoleFill, MaskThresholds) {
  struct Case {
    int32_t type;
    float value;
    bool hole;
  } cases[] = {{kPLPixel8, 1, true},
               {kPLPixel8, 0, false},
               {kPLPixel16, 1, true},
               {kPLPixel16, 0, false},
               {kPLPixelFloat, 0.00003f, false},
               {kPLPixelFloat, 0.0001f, true},
               {kPLPixelFloat, -5.0f, false},
               {kPLPixelFloat, kNaN, true}};
  for (const Case& c : cases) {
    // Values between 1 and 2 keep a known pixel from being mistaken for a hole, since a hole is
    // recognised by a value of exactly 0.
    auto values = RandomImage(4, 3, 1, kPLPixelFloat, 3, 1.0f, 2.0f);
    // The weights start at 0, so a 1 found afterwards must have been written by the call.
    auto weights = NewImage(4, 3, 1, kPLPixelFloat);
    auto mask = NewImage(4, 3, 1, c.type);
    if (c.type == kPLPixel8) At<uint8_t>(*mask, 2, 1, 0) = static_cast<uint8_t>(c.value);
    if (c.type == kPLPixel16) At<uint16_t>(*mask, 2, 1, 0) = static_cast<uint16_t>(c.value);
    if (c.type == kPLPixelFloat) At<float>(*mask, 2, 1, 0) = c.value;
    const float before = At<float>(*values, 2, 1, 0);
    PLSingleChanZeroWhereHoles(values.get(), weights.get(), mask.get());
    EXPECT_EQ(At<float>(*weights, 2, 1, 0), c.hole ? 0.0f : 1.0f) << c.type << " " << c.value;
    EXPECT_EQ(At<float>(*values, 2, 1, 0), c.hole ? 0.0f : before);
    // The mask is 0 here in every case, so this pixel shows that neighbours of the tested one are
    // still taken as known.
    EXPECT_EQ(At<float>(*weights, 0, 0, 0), 1.0f);
  }
}

// The channel copy keeps numbers: rounded and clamped into integers, plain into floats.
TEST(HoleFill, ChannelCopyWithRound) {
  auto f = NewImage(4, 1, 2, kPLPixelFloat);
  // One input per rule: below the range, a tie, above the range, and NaN. They become 0, 255, 255
  // and 0 in 8 bits, and 0, 255, 65535 and 0 in 16 bits.
  const float in[] = {-3.0f, 254.5f, 70000.0f, kNaN};
  for (int x = 0; x < 4; ++x) At<float>(*f, x, 0, 1) = in[x];
  auto u8 = NewImage(4, 1, 3, kPLPixel8), u16 = NewImage(4, 1, 1, kPLPixel16);
  PLSingleChanCopyChannelWithRound(u8.get(), 2, f.get(), 1);
  PLSingleChanCopyChannelWithRound(u16.get(), 0, f.get(), 1);
  const uint8_t e8[] = {0, 255, 255, 0};
  const uint16_t e16[] = {0, 255, 65535, 0};
  for (int x = 0; x < 4; ++x) {
    // The first two channels were never written and must still be 0, which shows that the copy
    // touches the destination channel alone.
    EXPECT_EQ(Get<uint8_t>(*u8, x, 0), std::vector<uint8_t>({0, 0, e8[x]}));
    EXPECT_EQ(At<uint16_t>(*u16, x, 0, 0), e16[x]);
  }
  // A plain narrowing cast would turn 300 into 44, so the expected 255 proves the clamp.
  At<uint16_t>(*u16, 1, 0, 0) = 300;
  PLSingleChanCopyChannelWithRound(u8.get(), 0, u16.get(), 0); // 16 into 8: clamped
  EXPECT_EQ(At<uint8_t>(*u8, 1, 0, 0), 255);
  // The 255 produced above stays 255 and is not stretched to 65535; it replaces the 300 stored in
  // this pixel.
  PLSingleChanCopyChannelWithRound(u16.get(), 0, u8.get(), 2); // 8 into 16: the number
  EXPECT_EQ(At<uint16_t>(*u16, 1, 0, 0), 255);
  PLSingleChanCopyChannelWithRound(f.get(), 0, u16.get(), 0);
  EXPECT_EQ(At<float>(*f, 1, 0, 0), 255.0f);
  // Refused inputs: images of different width, then a destination channel and a source channel one
  // past the last. Channels count from 0, so 3 is out of range for the 3-channel image and 2 for
  // the 2-channel one.
  auto other = NewImage(3, 1, 1, kPLPixelFloat);
  EXPECT_EQ(Code([&] { PLSingleChanCopyChannelWithRound(other.get(), 0, f.get(), 0); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLSingleChanCopyChannelWithRound(u8.get(), 3, f.get(), 0); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLSingleChanCopyChannelWithRound(u8.get(), 0, f.get(), 2); }),
            kPLErrInvalid);
}

// The channels, filled together, report one sweep 0..1 into the caller's progress; an abort
// stops with PLErr 6 and leaves the image unchanged; any other failure keeps its own code.
TEST(HoleFill, ProgressAbortAndErrors) {
  auto image = RandomImage(40, 30, 2, kPLPixelFloat, 50);
  auto mask = MaskOf(40, 30, [](int64_t x, int64_t) { return x % 3 == 0; });
  ProgressRecorder progress;
  PLFillHoles(image.get(), mask.get(), &progress, 0);
  // Levels 40x30, 20x15, 10x7, 5x3, 2x2: five reports, the last 1.
  ASSERT_EQ(progress.values.size(), 10u); // the blur's abort checks re-report too
  EXPECT_EQ(progress.values[9], 1.0f);
  EXPECT_EQ(progress.values[0], 0.0f);
  // Progress is measured in pixels of finished levels. The five levels hold 1200 + 300 + 70 + 15 +
  // 4 = 1589 pixels, and the relaxation starts at the 4 pixels of the top level.
  EXPECT_EQ(progress.values[1], 4.0f / 1589.0f); // after the 2 x 2 top level

  // Made with the same size, type and seed as the first image, which has already been filled by
  // now.
  auto copy = RandomImage(40, 30, 2, kPLPixelFloat, 50);
  const Picture before = Read(*copy);
  QVIdleAndProgressClass aborted;
  aborted.SetAbort(true);
  EXPECT_EQ(Code([&] { PLFillHoles(copy.get(), mask.get(), &aborted, 0); }), kPLErrAborted);
  EXPECT_EQ(Read(*copy), before);
  // An abort at any report, the last included, leaves every channel as it was.
  for (int after : {1, 6, 10}) {
    ProgressRecorder stopping(after);
    EXPECT_EQ(Code([&] { PLFillHoles(copy.get(), mask.get(), &stopping, 0); }), kPLErrAborted);
    EXPECT_EQ(Read(*copy), before) << "abort at report " << after;
  }

  // A failure inside the relaxation (a level that no longer fits) keeps its code.
  PLSingleChannelFill fill;
  fill.init(1, 40, 30);
  fill.buildChannel(copy.get(), 0, mask.get(), 0);
  // Level 1 of a 40 x 30 image is 20 x 15, so a 3 x 3 image in its slot cannot match its
  // neighbours. The old level is freed first because its pointer is about to be overwritten.
  delete fill.valueLevels[1];
  fill.valueLevels[1] = new PLImage(3, 3, 1, kPLPixelFloat, 0);
  EXPECT_EQ(Code([&] { fill.relax(nullptr, 0); }), kPLErrInvalid);

  // Each call below has just one unacceptable argument, so a refusal can be traced to it: a
  // half-float image, a half-float mask, no image, no mask.
  auto half = NewImage(4, 4, 4, kPLPixelHalf), halfMask = NewImage(4, 4, 1, kPLPixelHalf);
  auto small = NewImage(4, 4, 4, kPLPixelFloat), byteMask = NewImage(4, 4, 1, kPLPixel8);
  EXPECT_EQ(Code([&] { PLFillHoles(half.get(), byteMask.get(), nullptr, 0); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLFillHoles(small.get(), halfMask.get(), nullptr, 0); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLFillHoles(nullptr, byteMask.get(), nullptr, 0); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLFillHoles(small.get(), nullptr, nullptr, 0); }), kPLErrInvalid);
}

// Fills pinned to the bit at one, three and eight workers while the fill is made faster: every
// pixel type, 1/3/4 channels, plain and lat-long edges, hole masks of several shapes (discs,
// stripes and a border, everything, nothing, all but one pixel) in each mask type, and the fill
// where alpha is not full. A changed hash is a changed result.
TEST(HoleFillSameBits, Pinned) {
  struct Shape {
    const char* name;
    bool (*hole)(int64_t x, int64_t y);
  };
  // Together these cover separate round holes, long narrow gaps with holes on the image border,
  // the two extremes, and a single known pixel from which the rest of the image has to be derived.
  const Shape shapes[] = {
      {"discs",
       [](int64_t x, int64_t y) {
         // Centres and radii of four discs that lie wholly inside the 263 x 147 image and do not
         // touch. The rim counts as hole, so the second disc spans columns 119 to 181 on its
         // middle row.
         const int64_t cx[] = {40, 150, 230, 90}, cy[] = {30, 60, 120, 100}, r[] = {17, 31, 9, 24};
         for (int i = 0; i < 4; ++i)
           if ((x - cx[i]) * (x - cx[i]) + (y - cy[i]) * (y - cy[i]) <= r[i] * r[i]) return true;
         return false;
       }},
      {"stripes", [](int64_t x, int64_t y) { return x % 23 < 5 || y < 3 || x > 250; }},
      {"all", [](int64_t, int64_t) { return true; }},
      {"none", [](int64_t, int64_t) { return false; }},
      {"one known", [](int64_t x, int64_t y) { return !(x == 100 && y == 70); }},
  };
  struct Case {
    int32_t type, channels, maskType;
    uint8_t is360;
    // All five shapes feed one hash, so adding, removing or reordering a shape changes the value
    // for every case.
    uint64_t hash; // every shape, in order
  };
  const Case cases[] = {
      {kPLPixel8, 4, kPLPixel8, 0, 0xce9f3a0d0dd7271eull},
      {kPLPixel16, 4, kPLPixel16, 0, 0xaf6febabb4644dd7ull},
      {kPLPixelFloat, 4, kPLPixelFloat, 0, 0x6af596d3de980830ull},
      {kPLPixel8, 3, kPLPixel16, 1, 0x9b9814af9f113329ull},
      {kPLPixelFloat, 1, kPLPixel8, 0, 0xde20aa02a70c1727ull},
      {kPLPixelFloat, 3, kPLPixel8, 1, 0x48a468f4daa57e41ull},
  };
  for (const Case& c : cases) {
    auto source = TexturedPicture(263, 147, c.type, 61u, 0.0, 0.0, c.channels, 0.2);
    for (int32_t threads : kSameBitsThreads) {
      Processors guard(threads);
      // A fresh hash for each worker count, compared with the same constant, so a result that
      // varies with the threads fails even if one count still matches.
      Fnv64 h;
      for (const Shape& shape : shapes) {
        // The shape is drawn once as an 8-bit mask and then translated to the type under test. The
        // hole values 9, 1 and 0.5 are deliberately not full scale, as anything above the
        // threshold has to count.
        auto mask8 = MaskOf(263, 147, shape.hole);
        auto mask = NewImage(263, 147, 1, c.maskType);
        for (int64_t y = 0; y < 147; ++y)
          for (int64_t x = 0; x < 263; ++x) {
            const bool hole = At<uint8_t>(*mask8, x, y, 0) != 0;
            if (c.maskType == kPLPixel8) At<uint8_t>(*mask, x, y, 0) = hole ? 9 : 0;
            if (c.maskType == kPLPixel16) At<uint16_t>(*mask, x, y, 0) = hole ? 1 : 0;
            if (c.maskType == kPLPixelFloat) At<float>(*mask, x, y, 0) = hole ? 0.5f : 0.0f;
          }
        // The fill works in place, so each shape needs its own copy of the source.
        auto image = NewImage(263, 147, c.channels, c.type);
        image->RectCopy(0, 0, source.get(), 0, 0, 263, 147);
        PLFillHoles(image.get(), mask.get(), nullptr, c.is360);
        h.Image(*image);
      }
      EXPECT_EQ(Hex(h.h), Hex(c.hash))
          << "type " << c.type << " channels " << c.channels << " threads " << threads;
    }
  }
  const std::pair<int32_t, uint64_t> alpha[] = {{kPLPixel8, 0x31ae9276637092eeull},
                                                {kPLPixel16, 0x3c9d4d15b795a2a0ull},
                                                {kPLPixelFloat, 0xd4697d522e2b5837ull}};
  for (const auto& [type, hash] : alpha) {
    auto source = TexturedPicture(263, 147, type, 62u, 0.0, 0.0, 4, 0.2);
    const float full = type == kPLPixel8 ? 255.0f : type == kPLPixel16 ? 65535.0f : 1.0f;
    for (int64_t y = 0; y < 147; ++y)
      for (int64_t x = 0; x < 263; ++x) {
        // Squared distance from (130, 70): alpha is 0 inside radius 30, half from there to just
        // under 40, and full beyond. At (160, 70) the distance squared is exactly 900, which
        // already falls in the half ring. The integer casts truncate, so half becomes 127 or
        // 32767.
        const int64_t d = (x - 130) * (x - 130) + (y - 70) * (y - 70);
        const float a = d < 900 ? 0.0f : d < 1600 ? 0.5f : 1.0f;
        if (type == kPLPixel8) At<uint8_t>(*source, x, y, 3) = static_cast<uint8_t>(a * full);
        if (type == kPLPixel16) At<uint16_t>(*source, x, y, 3) = static_cast<uint16_t>(a * full);
        if (type == kPLPixelFloat) At<float>(*source, x, y, 3) = a;
      }
    for (int32_t threads : kSameBitsThreads) {
      Processors guard(threads);
      auto image = NewImage(263, 147, 4, type);
      image->RectCopy(0, 0, source.get(), 0, 0, 263, 147);
      ASSERT_EQ(PLFillNonFullAlpha(image.get(), nullptr), 0);
      Fnv64 h;
      h.Image(*image);
      EXPECT_EQ(Hex(h.h), Hex(hash)) << "alpha fill, type " << type << " threads " << threads;
    }
  }
}

// Level 0 made, filtered and halved in row bands gives the bits of the whole level filtered in
// place, at every convolution level: odd and one-pixel sizes, masks from no hole to all holes
// (scattered, at the edges, along a row, short runs inside the rows), every image and mask depth, float values at the edges
// of the range (NaNs of both signs), and several thread counts; the whole-level form gives the
// baseline level's bits at every level.
TEST(HoleFill, LevelZeroInBandsGivesTheWholeLevelsBits) {
  struct Size {
    int64_t w, h;
  };
  // NaNs of both signs are included because the comparison is on bytes, where the sign of a NaN
  // counts. 3.0e38 lies close to the largest float, so adding two of them overflows to infinity.
  const float edgeValues[] = {kNaN,  std::numeric_limits<float>::infinity(),
                              -kNaN, -std::numeric_limits<float>::infinity(),
                              -0.0f, 3.0e38f};
  // Islands: short runs of holes inside the rows, far enough apart to be blurred apart.
  enum Holes { kNone, kAll, kScattered, kEdges, kRow, kIslands };
  // Small sizes change what a pattern means. With kEdges an image up to 6 wide is all holes and a
  // 7 wide one keeps just column 3; kRow marks nothing in images of one or two rows; kIslands
  // marks holes in the 133 x 71 image alone.
  auto isHole = [](int32_t holes, int64_t x, int64_t y, int64_t w) {
    switch (holes) {
    case kNone: return false;
    case kAll: return true;
    case kScattered: return (x * 7 + y * 5) % 6 == 0;
    case kEdges: return x < 3 || x >= w - 3;
    // Runs start at position 30 of a period of 37 and are 1 to 4 pixels long depending on the row;
    // every four rows the pattern moves 3 columns left. Row 3 has holes at columns 30 to 33, row 4
    // at column 27, row 5 at columns 27 and 28.
    case kIslands: return (x + 3 * (y / 4)) % 37 >= 30 && (x + 3 * (y / 4)) % 37 < 30 + (y % 4) + 1;
    default: return y == 2;
    }
  };
  uint32_t seed = 300;
  for (Size size : {Size{1, 9}, Size{9, 1}, Size{1, 1}, Size{2, 2}, Size{7, 5}, Size{133, 71}})
    for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
      for (int32_t channels : {1, 3, 4})
        for (int32_t holes : {kNone, kAll, kScattered, kEdges, kRow, kIslands}) {
          // Uses the pixel type constants as the numbers 0 to 2. For any fixed image type the six
          // hole patterns alone already run through all three mask types.
          const int32_t maskType = (type + channels + holes) % 3; // every pairing over the table
          auto source = RandomImage(size.w, size.h, channels, type, ++seed, -0.5f, 1.5f);
          // Every third pixel gets an edge value in one of its channels. As i moves in steps of 3,
          // one image sees at most two of the six values, for example infinity together with -0.0;
          // the seed, raised for each combination, moves on to the other pairs.
          if (type == kPLPixelFloat)
            for (int64_t i = 0; i < size.w * size.h; i += 3)
              At<float>(*source, i % size.w, i / size.w, static_cast<int32_t>(i % channels)) =
                  edgeValues[(i + seed) % 6];
          auto mask = NewImage(size.w, size.h, 1, maskType);
          for (int64_t y = 0; y < size.h; ++y)
            for (int64_t x = 0; x < size.w; ++x) {
              const bool hole = isHole(holes, x, y, size.w);
              if (maskType == kPLPixel8) At<uint8_t>(*mask, x, y, 0) = hole ? 255 : 0;
              if (maskType == kPLPixel16) At<uint16_t>(*mask, x, y, 0) = hole ? 1 : 0;
              if (maskType == kPLPixelFloat) At<float>(*mask, x, y, 0) = hole ? kNaN : 0.0f;
            }
          // Filled on the first pass of the level loop, which starts at the baseline, and compared
          // with on each later pass.
          std::vector<uint8_t> baseline;
          for (int32_t level = kPLSimdBaseline; level <= PLSupportedSimdLevel(); ++level) {
            const PLScopedKernelLevel held(PLKernelFamily::Convolution, level);
            auto want = CopyOf(*source);
            {
              // The inner block matters: the plain road is held for the reference fill alone and
              // released at the brace, so the fills in the thread loop below take the banded road.
              // The convolution level stays held for both.
              const PLScopedKernelLevel whole(PLKernelFamily::HoleFillZeroInBands,
                                              kPLSimdPlainRoad);
              PLFillHoles(want.get(), mask.get(), nullptr, 0);
            }
            if (level == kPLSimdBaseline) baseline = Bytes(*want);
            EXPECT_TRUE(Bytes(*want) == baseline)
                << size.w << "x" << size.h << " type " << type << " channels " << channels
                << " holes " << holes << " level " << level;
            for (int32_t threads : kSameBitsThreads) {
              SCOPED_TRACE(testing::Message()
                           << size.w << "x" << size.h << " type " << type << " channels "
                           << channels << " mask " << maskType << " holes " << holes << " level "
                           << level << " threads " << threads);
              Processors processors(threads);
              auto image = CopyOf(*source);
              PLFillHoles(image.get(), mask.get(), nullptr, 0);
              // Compared as bytes, not as numbers, because NaN is not equal to itself and -0.0
              // equals 0.0.
              ASSERT_TRUE(Bytes(*image) == Bytes(*want));
            }
          }
        }
}

// The hand-over after the fill sees every row once, with the pixels the fill leaves (bounded and
// lat-long edges), or the image as it is when the mask has another size.
TEST(HoleFill, ThenHandsOverEveryRowOnceWithItsFinalPixels) {
  auto source = RandomImage(37, 23, 3, kPLPixelFloat, 500, -0.5f, 1.5f);
  auto mask = NewImage(37, 23, 1, kPLPixel8);
  for (int64_t y = 0; y < 23; ++y)
    for (int64_t x = 0; x < 37; ++x) At<uint8_t>(*mask, x, y, 0) = (x + 3 * y) % 5 == 0 ? 255 : 0;
  // One column narrower than the image, so nothing is filled, but the rows still have to be handed
  // over. A caller that does its follow-up work in the callback would otherwise lose it.
  auto other = NewImage(36, 23, 1, kPLPixel8);
  for (int32_t threads : kSameBitsThreads)
    for (uint8_t is360 : {0, 1})
      for (PLImage* m : {mask.get(), other.get()}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads << " lat-long " << int(is360)
                                        << " mask width " << m->width);
        Processors processors(threads);
        auto want = CopyOf(*source);
        PLFillHoles(want.get(), m, nullptr, is360);
        auto image = CopyOf(*source);
        std::vector<int32_t> calls(23, 0);
        std::vector<std::vector<uint8_t>> rows(23);
        // Both row numbers are inclusive. Each row has its own counter and its own buffer, so even
        // calls made at the same time stay apart as long as no row is handed over twice.
        const PLFillRowsDone seen = [&](int32_t first, int32_t last) {
          for (int32_t y = first; y <= last; ++y) {
            ++calls[y];
            // The bytes are copied at the moment of the call. Comparing them later with the
            // finished image shows whether a row was handed over too early, before its last
            // change.
            const uint8_t* p = image->RawPixelAddress(0, y);
            rows[y].assign(p, p + image->width * image->bytesPerPixel);
          }
        };
        PLFillHolesThen(image.get(), m, nullptr, is360, nullptr, &seen);
        EXPECT_TRUE(Bytes(*image) == Bytes(*want));
        for (int64_t y = 0; y < 23; ++y) {
          // Catches both mistakes: 0 for a row that was skipped, 2 for a row that two ranges
          // share.
          EXPECT_EQ(calls[y], 1) << "row " << y;
          const uint8_t* p = want->RawPixelAddress(0, y);
          EXPECT_TRUE(rows[y] == std::vector<uint8_t>(p, p + want->width * want->bytesPerPixel))
              << "row " << y;
        }
      }
}

// ---- filling where alpha is not full -----------------------------------------------------------

TEST(MaskFromAlpha, Tables) {
  auto u8 = NewImage(3, 1, 1, kPLPixel8);
  Set<uint8_t>(*u8, 0, 0, {255});
  Set<uint8_t>(*u8, 2, 0, {128});
  // Turns alpha into a hole mask in place: full alpha becomes 0, anything else the full value,
  // with no partial weights. Pixel 1 was left at its initial 0, so the three pixels test full,
  // empty and half.
  PLMaskFromAlpha(u8.get());
  EXPECT_EQ(At<uint8_t>(*u8, 0, 0, 0), 0);
  EXPECT_EQ(At<uint8_t>(*u8, 1, 0, 0), 255);
  EXPECT_EQ(At<uint8_t>(*u8, 2, 0, 0), 255);
  auto u16 = NewImage(2, 1, 1, kPLPixel16);
  Set<uint16_t>(*u16, 0, 0, {65535});
  // One step below full is already a hole, so no tolerance is applied to integer alpha.
  Set<uint16_t>(*u16, 1, 0, {65534});
  PLMaskFromAlpha(u16.get());
  EXPECT_EQ(At<uint16_t>(*u16, 0, 0, 0), 0);
  EXPECT_EQ(At<uint16_t>(*u16, 1, 0, 0), 65535);
  auto f = NewImage(3, 1, 1, kPLPixelFloat);
  Set<float>(*f, 0, 0, {1.0f});
  Set<float>(*f, 1, 0, {0.5f});
  Set<float>(*f, 2, 0, {kNaN});
  PLMaskFromAlpha(f.get());
  EXPECT_EQ(Get<float>(*f, 0, 0)[0], 0.0f);
  EXPECT_EQ(Get<float>(*f, 1, 0)[0], 1.0f);
  EXPECT_EQ(Get<float>(*f, 2, 0)[0], 1.0f);
  auto four = NewImage(2, 1, 4, kPLPixel8);
  EXPECT_EQ(Code([&] { PLMaskFromAlpha(four.get()); }), kPLErrInvalid);

  auto zeros = NewImage(5, 3, 1, kPLPixel8);
  EXPECT_TRUE(MaskIsFullOff(zeros.get()));
  At<uint8_t>(*zeros, 4, 0, 0) = 1;
  EXPECT_FALSE(MaskIsFullOff(zeros.get()));
  auto wide = NewImage(5, 3, 1, kPLPixel16); // every byte of the pixels counts
  // The low byte of this value is 0, so a test that looked at one byte per pixel would call the
  // mask empty. It sits in the last pixel of the last row, which also shows that the scan reaches
  // the end.
  At<uint16_t>(*wide, 4, 2, 0) = 0x0100;
  EXPECT_FALSE(MaskIsFullOff(wide.get()));
}

// The steps written out: mask from alpha, fill, premultiplied copy over the filled image.
TEST(FillNonFullAlpha, MatchesItsStepsAndKeepsOpaquePixels) {
  for (int32_t type : {kPLPixel8, kPLPixelFloat}) {
    SCOPED_TRACE(type);
    auto image = RandomImage(21, 13, 4, type, 60 + type);
    for (int64_t y = 0; y < 13; ++y)
      for (int64_t x = 0; x < 21; ++x) {
        // The half-transparent pixel at (5, 5) is not caught by the first condition, since 5 + 10
        // = 15 leaves 3 when divided by 4.
        float a = (x + 2 * y) % 4 == 0 ? 0.0f : (x == 5 && y == 5) ? 0.5f : 1.0f;
        if (type == kPLPixel8)
          At<uint8_t>(*image, x, y, 3) = static_cast<uint8_t>(a * 255.0f);
        else
          At<float>(*image, x, y, 3) = a;
      }
    // The reference.
    auto expected = NewImage(21, 13, 4, type);
    expected->RectCopy(0, 0, image.get(), 0, 0, 21, 13);
    auto copy = NewImage(21, 13, 4, type);
    copy->RectCopy(0, 0, image.get(), 0, 0, 21, 13);
    // The mask is 16-bit for both image types. Copying alpha into it has to carry full to full,
    // 255 or 1.0 to 65535, or opaque pixels would be marked as holes.
    auto mask = NewImage(21, 13, 1, kPLPixel16);
    mask->CopyCHannelIntoCHannel(0, copy.get(), 3);
    PLMaskFromAlpha(mask.get());
    // All four channels are filled, alpha included, so a transparent pixel ends up with both a
    // colour and an opacity taken from its surroundings.
    PLFillHoles(expected.get(), mask.get(), nullptr, 0);
    // The composite expects premultiplied colour. With it an opaque pixel covers the fill
    // completely, and a pixel of alpha 0.5 gives half of itself while the fill shows through for
    // the other half.
    PLPremultiplyRGBA(copy.get());
    // The last two arguments are the last column and row, inclusive, hence 20 and 12 for a 21 x 13
    // image.
    expected->CompositePreMult(0, 0, copy.get(), 0, 0, 20, 12);

    auto viaApi = NewImage(21, 13, 4, type);
    viaApi->RectCopy(0, 0, image.get(), 0, 0, 21, 13);
    EXPECT_EQ(PLFillNonFullAlpha(image.get(), nullptr), 0);
    EXPECT_EQ(Read(*image), Read(*expected));
    EXPECT_EQ(QVFillNonFullAlpha(viaApi.get()), 0);
    EXPECT_EQ(Read(*viaApi), Read(*expected));
    // Opaque pixels are unchanged; transparent ones took the diffused colour and alpha.
    EXPECT_EQ(Value(*image, 1, 0, 3), type == kPLPixel8 ? 255.0f : 1.0f);
    // Pixel (0, 0) started with alpha 0, so a positive alpha can only have come from the fill.
    EXPECT_GT(Value(*image, 0, 0, 3), 0.0f);
  }
  // Full alpha everywhere: nothing to fill, the image keeps its pixels.
  auto opaque = RandomImage(9, 7, 4, kPLPixel16, 70);
  PLImageClearChannel(opaque.get(), 3, 1.0f);
  const Picture before = Read(*opaque);
  EXPECT_EQ(QVFillNonFullAlpha(opaque.get()), 0);
  EXPECT_EQ(Read(*opaque), before);
}

// The fill keeps aside only the pixels it fills and rebuilds the premultiplied image row by row:
// the same pixels as the whole copy, for each depth and orientation, odd and one-pixel sizes and a
// wide image, with alpha 0, partial, just below full, full and NaN (or all full, or all 0),
// negative zeros, infinities and NaN colours, at every pixel kernel level and several thread
// counts.
TEST(FillNonFullAlpha, KeepingOnlyTheFilledPixelsGivesTheWholeCopysPixels) {
  // The plain version of the work: two full copies of the image, one filled and one premultiplied
  // and laid over it. The input is left alone, so the same image can be used again at the next
  // kernel level.
  auto reference = [](const PLImage& image) {
    auto expected = vtest::CopyOf(image);
    auto copy = vtest::CopyOf(image);
    auto mask = NewImage(image.width, image.height, 1, kPLPixel16);
    mask->CopyCHannelIntoCHannel(0, copy.get(), 3);
    PLMaskFromAlpha(mask.get());
    PLFillHoles(expected.get(), mask.get(), nullptr, 0);
    PLPremultiplyRGBA(copy.get());
    expected->CompositePreMult(0, 0, copy.get(), 0, 0, image.width - 1, image.height - 1);
    return expected;
  };
  enum Alpha { kMixed, kAllFull, kAllZero };
  struct Case {
    int64_t w, h;
    int32_t type, bottomUp, alpha;
  };
  std::vector<Case> cases = {Case{20000, 110, kPLPixelFloat, 1, kMixed}};
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    for (const Case& c :
         {Case{23, 17, type, type == kPLPixel16, kMixed}, Case{1, 9, type, 0, kMixed},
          Case{9, 1, type, 1, kMixed}, Case{7, 5, type, 0, kMixed}, Case{133, 71, type, 0, kMixed},
          Case{7, 5, type, 0, kAllFull}, Case{7, 5, type, 1, kAllZero}})
      cases.push_back(c);
  }
  cases.push_back(Case{23, 17, kPLPixelFloat, 1, kMixed});
  for (const Case& c : cases) {
    auto image = RandomImage(c.w, c.h, 4, c.type, 80 + c.type, -0.25f, 1.25f, c.bottomUp);
    const float full = PLNominalMax(c.type);
    for (int64_t y = 0; y < c.h; ++y)
      for (int64_t x = 0; x < c.w; ++x) {
        const int64_t k = (x * 7 + y * 3) % 11;
        // Of the eleven residues three are empty, one is half and one just below full. For 16-bit,
        // 0.99999 * 65535 + 0.5 is about 65534.8 and truncates to 65534, a hole; for 8-bit it
        // gives about 255.497, which truncates to 255 and counts as opaque.
        float a = k < 3 ? 0.0f : k == 3 ? 0.5f : k == 4 ? 0.99999f : 1.0f;
        if (c.alpha != kMixed) a = c.alpha == kAllFull ? 1.0f : 0.0f;
        if (c.type == kPLPixelFloat) {
          // NaN alpha marks a hole too, but it also passes through the premultiply and the
          // composite, so the outcome there has to match the reference bit for bit.
          if (c.alpha == kMixed && k == 5 && x % 2 == 0) a = kNaN;
          if (k == 6) At<float>(*image, x, y, 0) = -0.0f;
          if (k == 7 && y % 3 == 0) At<float>(*image, x, y, 1) = kNaN;
          // Infinity is placed both in opaque pixels (residue 8) and in half-transparent ones
          // (residue 3), so it meets the copying as well as the blending path.
          if (k == 8 || k == 3) At<float>(*image, x, y, 2) = std::numeric_limits<float>::infinity();
          At<float>(*image, x, y, 3) = a;
        } else if (c.type == kPLPixel8) {
          At<uint8_t>(*image, x, y, 3) = static_cast<uint8_t>(a * full + 0.5f);
        } else {
          At<uint16_t>(*image, x, y, 3) = static_cast<uint16_t>(a * full + 0.5f);
        }
      }
    vtest::AtEveryKernelLevel(PLKernelFamily::Pixels, [&] {
      // The reference is made inside the callback so that it runs at the same kernel level as the
      // fill it is compared with.
      auto expected = reference(*image);
      for (int32_t threads : kSameBitsThreads) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " type " << c.type << " bottomUp " << c.bottomUp
                     << " alpha " << c.alpha << " threads " << threads);
        if (c.w > 1000 && threads != 8) continue; // the wide case once: it is about the rows
        Processors processors(threads);
        auto filled = vtest::CopyOf(*image);
        ASSERT_EQ(PLFillNonFullAlpha(filled.get(), nullptr), 0);
        EXPECT_TRUE(vtest::Bytes(*filled) == vtest::Bytes(*expected));
      }
    });
  }
}

// Lent working memory holds whatever it held before (NaN and infinities included) and must not
// show in the result. The hole fill with bounded edges needs no full-size working image and
// leaves any lent memory alone; the lat-long one works in memory of the fitting layout, and
// leaves memory of another layout untouched and makes its own.
TEST(HoleFill, LentScratchGivesTheSameBits) {
  struct Scratch {
    const char* name;
    int64_t w, h;
    int32_t channels, type;
    int64_t padding; // bytes past each row
    bool used;
  };
  // Each entry after the first differs from the fitting layout in one property only, so a wrong
  // acceptance points at the check that let it through.
  const Scratch scratches[] = {
      {"fits", 61, 37, 4, kPLPixelFloat, 0, true},
      {"padded rows", 61, 37, 4, kPLPixelFloat, 16, false},
      {"three channels", 61, 37, 3, kPLPixelFloat, 0, false},
      {"16-bit", 61, 37, 4, kPLPixel16, 0, false},
      {"narrower", 60, 37, 4, kPLPixelFloat, 0, false},
      {"shorter", 61, 36, 4, kPLPixelFloat, 0, false},
  };
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    auto source = RandomImage(61, 37, 4, type, 90 + type, -0.25f, 1.25f);
    const float full = PLNominalMax(type);
    for (int64_t y = 0; y < 37; ++y)
      for (int64_t x = 0; x < 61; ++x) {
        const int64_t k = (x * 5 + y * 3) % 9;
        const float a = k < 3 ? 0.0f : k == 3 ? 0.5f : 1.0f;
        if (type == kPLPixelFloat) At<float>(*source, x, y, 3) = a;
        if (type == kPLPixel8) At<uint8_t>(*source, x, y, 3) = static_cast<uint8_t>(a * full);
        if (type == kPLPixel16) At<uint16_t>(*source, x, y, 3) = static_cast<uint16_t>(a * full);
      }
    auto mask = NewImage(61, 37, 1, kPLPixel16);
    mask->CopyCHannelIntoCHannel(0, source.get(), 3);
    PLMaskFromAlpha(mask.get());
    for (int32_t threads : kSameBitsThreads) {
      Processors guard(threads);
      auto expected = vtest::CopyOf(*source);
      PLFillHoles(expected.get(), mask.get(), nullptr, 0);
      auto expectedLatLong = vtest::CopyOf(*source);
      PLFillHoles(expectedLatLong.get(), mask.get(), nullptr, 1);
      for (const Scratch& s : scratches) {
        SCOPED_TRACE(testing::Message() << s.name << ", type " << type << ", threads " << threads);
        // Two bytes per channel is enough for the other branch because 16-bit is the only other
        // type in the table. A fitting row is 61 * 16 = 976 bytes, the padded one 992.
        const int32_t bpp = s.channels * (s.type == kPLPixelFloat ? 4 : 2);
        const int64_t rowBytes = s.w * bpp + s.padding;
        // The scratch image only wraps this buffer, so the buffer is declared first and outlives
        // it.
        std::vector<uint8_t> memory(static_cast<size_t>(rowBytes * s.h));
        auto scratch = std::make_unique<PLImage>(
            memory.data(), s.w, s.h, static_cast<int32_t>(rowBytes), s.channels, s.type, 0);
        const std::vector<uint8_t> noise = NoiseBytes(memory.size(), 7u);
        std::copy(noise.begin(), noise.end(), memory.begin());
        // Random bytes seldom form special floats, so a NaN and two infinities are planted by
        // hand. Any sum that read the old contents would carry them into the result.
        if (s.type == kPLPixelFloat) {
          float* f = reinterpret_cast<float*>(memory.data());
          f[0] = kNaN;
          f[5] = std::numeric_limits<float>::infinity();
          f[memory.size() / 4 - 1] = -std::numeric_limits<float>::infinity();
        }
        // Taken after the special values are planted, since the checks below compare the memory
        // with exactly this state.
        const std::vector<uint8_t> before = memory;
        auto image = vtest::CopyOf(*source);
        PLFillHoles(image.get(), mask.get(), nullptr, 0, scratch.get());
        EXPECT_TRUE(vtest::Bytes(*image) == vtest::Bytes(*expected));
        // Also a precondition for the last check: as the bounded fill left the memory alone, any
        // difference found later was made by the lat-long fill.
        EXPECT_TRUE(memory == before);
        auto latLong = vtest::CopyOf(*source);
        PLFillHoles(latLong.get(), mask.get(), nullptr, 1, scratch.get());
        EXPECT_TRUE(vtest::Bytes(*latLong) == vtest::Bytes(*expectedLatLong));
        // For the fitting layout a change is required, which proves that the lent memory was
        // really used and not quietly replaced by an allocation.
        EXPECT_EQ(memory != before, s.used);
      }
    }
  }
}

// Bad input comes back as an error code from both entry points, so these calls need no wrapper to
// catch a throw.
TEST(FillNonFullAlpha, Refusals) {
  EXPECT_EQ(QVFillNonFullAlpha(nullptr), kPLErrInvalid);
  auto empty = NewImage(0, 3, 4, kPLPixel8);
  EXPECT_EQ(QVFillNonFullAlpha(empty.get()), kPLErrInvalid);
  auto three = NewImage(3, 3, 3, kPLPixel8);
  EXPECT_EQ(QVFillNonFullAlpha(three.get()), kPLErrInvalid);
  EXPECT_EQ(PLFillNonFullAlpha(three.get(), nullptr), kPLErrInvalid);
  auto image = NewImage(3, 3, 4, kPLPixel8), other = NewImage(3, 3, 4, kPLPixel16);
  // A separate copy must have the image's pixel type. Its size, in contrast, may differ, as the
  // next case shows.
  EXPECT_EQ(PLFillNonFullAlpha(image.get(), other.get()), kPLErrInvalid);
  // A copy of another size fills nothing and is laid over the overlap.
  auto bigger = NewImage(5, 4, 4, kPLPixel8);
  PLImageClearColor(bigger.get(), 1.0f, 0.0f, 0.0f, 1.0f);
  EXPECT_EQ(PLFillNonFullAlpha(image.get(), bigger.get()), 0);
  // The 3 x 3 image began as zeros, so the opaque red in its last pixel can only come from the
  // larger copy laid over it.
  EXPECT_EQ(Get<uint8_t>(*image, 2, 2), std::vector<uint8_t>({255, 0, 0, 255}));
}

} // namespace
