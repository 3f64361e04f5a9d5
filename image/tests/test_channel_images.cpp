// One-channel float images from colour, their whole-image steps and the unscaled channel copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "image/pixels/ChannelImages.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"

using namespace vtest;

namespace {

// A 2 x 2 source of one pixel value, converted by mode and scale; the value at (1, 1).
template <class T>
float OnePixel(int32_t type, std::initializer_list<T> px, int32_t mode, float scale,
               int32_t channels = 4) {
  // Returning from (1, 1), the last pixel of the second row, means the value is right only if the
  // conversion moved correctly from one row to the next in both images.
  auto src = NewImage(2, 2, channels, type, 1);
  SetAll<T>(*src, px);
  auto dst = NewImage(2, 2, 1, kPLPixelFloat);
  // No case below expects -77, so a mode that reports success without writing the pixel still
  // fails, including the cases that expect 0.
  SetAll<float>(*dst, {-77.0f});
  EXPECT_EQ(MakeFloatFromChannel(dst.get(), src.get(), mode, scale), 0) << "mode " << mode;
  return At<float>(*dst, 1, 1, 0);
}

} // namespace

TEST(MakeFloatFromChannel, ValuesOfEachMode) {
  // Samples count as fractions of their type's maximum. Mode 1 on (100, 200, 50) gives 0.299 * 100
  // + 0.587 * 200 + 0.114 * 50 = 153. Mode 7 is (max - min) / max times the scale: (1 - 0.25) / 1
  // * 2 = 1.5, with black giving 0 instead of a division by zero. Modes 10 to 12 average two
  // channels and weaken the result by the third: (100 + 50) / 2 * (255 - 51) / 255 = 60. Mode 14
  // takes the middle value of the three. Mode 18 starts at 1 for red and adds about 84.67 for each
  // third of the circle, so that 0 is left for grey.
  struct Case {
    int32_t mode;
    // Not a plain final factor in every mode: mode 3 applies it twice (51 / 255 * 2 * 2 = 0.8),
    // mode 4 once (0.4), and mode 19 ignores it.
    float scale;
    int32_t type;
    // Given in the units of the source type, so 51 means 0.2 in an 8-bit case, while a float case
    // states 0.2 itself.
    float r, g, b, a;
    // A tolerance of 0 asks for the exact float, used where the result is a plain 0 or 1.
    double expected, tolerance;
  } cases[] = {
      {1, 1, kPLPixel8, 100, 200, 50, 255, 0.6, 1e-6}, // 153 / 255
      {1, 2, kPLPixel16, 65535, 65535, 65535, 0, 2.0, 1e-6},
      {2, 1, kPLPixel8, 30, 60, 90, 0, 180.0 / 255 * 0.333333, 1e-6},
      {3, 2, kPLPixel8, 51, 0, 0, 0, 0.8, 1e-6}, // the scale acts twice
      {4, 2, kPLPixel8, 0, 51, 0, 0, 0.4, 1e-6},
      {3, 255, kPLPixel8, 51, 0, 0, 0, 51 * 255.0, 1e-2},
      {5, 1, kPLPixel8, 0, 0, 51, 0, 0.2, 1e-6},
      {6, 255, kPLPixel16, 0, 0, 0, 65535, 255.0, 1e-3},
      {4, 1, kPLPixelFloat, 0, 0.3f, 0, 0, 0.3, 1e-7},
      {7, 1, kPLPixel8, 90, 90, 90, 0, 0.0, 0},
      {7, 1, kPLPixel8, 255, 0, 0, 0, 1.0, 0},
      {7, 2, kPLPixelFloat, 0.5f, 0.25f, 1, 0, 1.5, 1e-6},
      {7, 1, kPLPixel8, 0, 0, 0, 0, 0.0, 0},
      {10, 1, kPLPixel8, 100, 50, 51, 0, 75.0 * 204 / 255, 1e-4},
      {11, 1, kPLPixel8, 51, 100, 50, 0, 75.0 * 204 / 255, 1e-4},
      {12, 1, kPLPixel8, 100, 51, 50, 0, 75.0 * 204 / 255, 1e-4},
      {10, 1, kPLPixel16, 65535, 65535, 0, 0, 255.0, 1e-3},
      {13, 1, kPLPixel8, 10, 204, 30, 0, 0.8, 1e-6},
      {13, 3, kPLPixel8, 10, 204, 30, 0, 2.4, 1e-6},
      {14, 1, kPLPixel8, 10, 204, 51, 0, 0.2, 1e-6},
      {14, 1, kPLPixel8, 51, 10, 204, 0, 0.2, 1e-6}, // blue largest
      {14, 1, kPLPixel8, 204, 51, 10, 0, 0.2, 1e-6},
      {14, 1, kPLPixelFloat, 0.3f, 0.9f, 0.6f, 0, 0.6, 1e-7},
      {15, 1, kPLPixel8, 10, 204, 51, 0, 10.0 / 255, 1e-6},
      {16, 1, kPLPixel8, 100, 100, 100, 0, 0.5, 1e-5}, // grey: R - Y = 0
      {17, 1, kPLPixel16, 0, 0, 0, 0, 0.5, 1e-6},
      {16, 1, kPLPixelFloat, 1, 0, 0, 0, 0.71 + 0.5, 1e-6}, // R - Y + M/2
      {18, 1, kPLPixel8, 255, 0, 0, 0, 1.0, 1e-6},
      {18, 1, kPLPixel8, 0, 255, 0, 0, 85.666, 1e-4},
      {18, 1, kPLPixel8, 0, 0, 255, 0, 170.332, 1e-4},
      {18, 1, kPLPixel16, 0, 65535, 0, 0, 85.6668, 1e-4},
      {18, 1, kPLPixelFloat, 0, 0, 1, 0, 170.332, 1e-4}, // float sources are written too
      {18, 1, kPLPixel8, 77, 77, 77, 0, 0.0, 0},
      {19, 7, kPLPixel8, 9, 9, 9, 0, 0.0, 0}, // flat: no gradient
      {20, 1, kPLPixel8, 100, 100, 100, 0, 100.0, 1e-4},
      {22, 1, kPLPixel16, 65535, 65535, 65535, 0, 255.0, 1e-3},
      {21, 1, kPLPixel8, 128, 128, 0, 0, 0.0, 0},
      {21, 1, kPLPixel8, 255, 128, 0, 0, (3.14159 / 6.28318) * 255 + 0.5, 1e-3},
      {21, 2, kPLPixel16, 32768, 65535, 0, 0, 2 * ((1.5707963 + 3.14159) / 6.28318 * 255 + 0.5),
       1e-3},
  };
  for (const Case& c : cases) {
    float got = 0;
    // The pixel has to be stored in the source's own sample type, so the float fields are narrowed
    // here; the integer cases hold whole numbers within range and lose nothing.
    if (c.type == kPLPixel8)
      got = OnePixel<uint8_t>(c.type,
                              {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
                               static_cast<uint8_t>(c.b), static_cast<uint8_t>(c.a)},
                              c.mode, c.scale);
    else if (c.type == kPLPixel16)
      got = OnePixel<uint16_t>(c.type,
                               {static_cast<uint16_t>(c.r), static_cast<uint16_t>(c.g),
                                static_cast<uint16_t>(c.b), static_cast<uint16_t>(c.a)},
                               c.mode, c.scale);
    else
      got = OnePixel<float>(c.type, {c.r, c.g, c.b, c.a}, c.mode, c.scale);
    EXPECT_NEAR(got, c.expected, c.tolerance) << "mode " << c.mode << " type " << c.type;
  }
  // Channel modes on a source with fewer channels take the channel through the generic worker.
  EXPECT_NEAR(OnePixel<uint8_t>(kPLPixel8, {102}, 3, 1, 1), 0.4, 1e-6);
  // Mode 4 needs only channel 1 to exist, so two channels are enough: 13107 / 65535 = 0.2.
  EXPECT_NEAR(OnePixel<uint16_t>(kPLPixel16, {0, 13107}, 4, 1, 2), 0.2, 1e-6);
}

TEST(MakeFloatFromChannel, RefusalsLeaveTheDestination) {
  auto src = NewImage(3, 3, 4, kPLPixel8), two = NewImage(3, 3, 2, kPLPixel8);
  auto dst = NewImage(3, 3, 1, kPLPixelFloat), wide = NewImage(4, 3, 1, kPLPixelFloat);
  auto dst8 = NewImage(3, 3, 1, kPLPixel8), half = NewImage(3, 3, 4, kPLPixelHalf);
  SetAll<float>(*dst, {5.0f});
  // Taken before the refused calls, so that a conversion which starts writing before it has
  // checked its arguments shows up in the comparison at the end.
  const auto before = Bytes(*dst);
  // Modes run from 1 to 22; 23 and 0 are the nearest values outside on either side.
  EXPECT_EQ(MakeFloatFromChannel(dst.get(), src.get(), 23, 1), kPLErrInvalid);
  EXPECT_EQ(MakeFloatFromChannel(dst.get(), src.get(), 0, 1), kPLErrInvalid);
  EXPECT_EQ(MakeFloatFromChannel(dst.get(), two.get(), 7, 1), kPLErrInvalid); // needs R, G, B
  EXPECT_EQ(MakeFloatFromChannel(dst.get(), two.get(), 21, 1), kPLErrInvalid);
  EXPECT_EQ(MakeFloatFromChannel(dst.get(), two.get(), 5, 1), kPLErrInvalid); // no channel 2
  EXPECT_EQ(MakeFloatFromChannel(dst.get(), half.get(), 1, 1), kPLErrInvalid);
  EXPECT_EQ(MakeFloatFromChannel(dst.get(), nullptr, 1, 1), kPLErrInvalid);
  // The sizes must agree exactly: a destination one column wider is refused, not partly filled.
  EXPECT_EQ(MakeFloatFromChannel(wide.get(), src.get(), 1, 1), kPLErrInvalid);
  EXPECT_EQ(MakeFloatFromChannel(dst8.get(), src.get(), 1, 1), kPLErrInvalid);
  EXPECT_EQ(Bytes(*dst), before);
}

TEST(MakeFloatFromChannel, DistanceAndStretchFromTheMean) {
  // Mode 8 on a constant image: every value equals the mean (2 x 2, so that the single-precision
  // sums of the mean are exact).
  auto src = NewImage(2, 2, 4, kPLPixel16);
  // The channels differ from each other but no pixel differs from its neighbours, so the distance
  // from the mean is exactly 0 everywhere and can be compared without a tolerance.
  SetAll<uint16_t>(*src, {1000, 2000, 3000, 65535});
  auto dst = NewImage(2, 2, 1, kPLPixelFloat);
  ASSERT_EQ(MakeFloatFromChannel(dst.get(), src.get(), 8, 1), 0);
  for (int64_t y = 0; y < 2; ++y)
    for (int64_t x = 0; x < 2; ++x) EXPECT_EQ(At<float>(*dst, x, y, 0), 0.0f);

  // Distance and stretch on a mask of two values, mean 0.4.
  auto mask = NewImage(2, 2, 1, kPLPixelFloat);
  Set<float>(*mask, 0, 0, {0.2f});
  Set<float>(*mask, 1, 0, {0.6f});
  Set<float>(*mask, 0, 1, {0.2f});
  Set<float>(*mask, 1, 1, {0.6f});
  EXPECT_NEAR(PLMaskComputeAverage(mask.get(), nullptr), 0.4f, 1e-7);
  auto stretched = NewImage(2, 2, 1, kPLPixelFloat);
  // PLMaskProcess overwrites the mask it is given, so the stretch works on a copy and leaves the
  // original values for the plain distance below.
  SetBytes(*stretched, Bytes(*mask));
  // These mode numbers are PLMaskProcess's own: its 7 is the distance from the mean and its 8 the
  // stretched distance, whereas 7 in MakeFloatFromChannel depends on the spread of the colours.
  ASSERT_EQ(PLMaskProcess(stretched.get(), 8, 0.5f), 0);
  EXPECT_NEAR(At<float>(*stretched, 0, 0, 0), 0.5f, 1e-6);        // (0.4 - 0.2) / 0.4
  EXPECT_NEAR(At<float>(*stretched, 1, 1, 0), 0.2f / 0.6f, 1e-6); // (0.6 - 0.4) / 0.6
  ASSERT_EQ(PLMaskProcess(mask.get(), 7, 0.5f), 0);
  // The distance has no sign: 0.2 lies below the mean of 0.4 and 0.6 above it, and both become
  // 0.2.
  EXPECT_NEAR(At<float>(*mask, 0, 1, 0), 0.2f, 1e-7);
  EXPECT_NEAR(At<float>(*mask, 1, 0, 0), 0.2f, 1e-7);
}

TEST(MaskComputeAverage, RowMeansWeightsAndRefusals) {
  auto img = NewImage(4, 3, 1, kPLPixelFloat, 1);
  // The values run from 0 to 11, so the row means are 1.5, 5.5 and 9.5 and their mean is 5.5, all
  // exact in single precision.
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < 4; ++x) At<float>(*img, x, y, 0) = static_cast<float>(x + 4 * y);
  EXPECT_EQ(PLMaskComputeAverage(img.get(), nullptr), 5.5f);
  auto weights = NewImage(4, 3, 1, kPLPixel8);
  // The sum is divided by the total weight, not by the number of pixels: 11 * 255 / 255 = 11. This
  // needs all other weights to be 0, so it relies on NewImage handing out zeroed pixels.
  At<uint8_t>(*weights, 3, 2, 0) = 255; // only the last value, 11
  At<uint8_t>(*weights, 0, 0, 0) = 0;
  EXPECT_EQ(PLMaskComputeAverage(img.get(), weights.get()), 11.0f);
  auto eight = NewImage(4, 3, 1, kPLPixel8);
  auto empty = NewImage(0, 0, 1, kPLPixelFloat);
  // Failures come back as negative values in place of the mean, with different numbers for a wrong
  // pixel type and for an image without pixels.
  EXPECT_EQ(PLMaskComputeAverage(eight.get(), nullptr), -1.0f);
  EXPECT_EQ(PLMaskComputeAverage(empty.get(), nullptr), -3.0f);
  EXPECT_EQ(PLMaskComputeAverage(img.get(), img.get()), -1.0f); // weights must be 8-bit
}

TEST(MakeFloatFromChannel, GradientOfMode19MatchesAPlainSobel) {
  // A curved ramp, so that both derivatives change across the image and along its borders.
  const int64_t w = 23, h = 37;
  auto src = NewImage(w, h, 3, kPLPixel16, 1);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      // The largest sum, at (22, 36), is 17908 + 36756 + 10296 = 64960, so the remainder never
      // acts and the ramp has no jumps. A larger w or h could make it wrap and put a sharp edge
      // into the image.
      const uint16_t v = static_cast<uint16_t>((x * x * 37 + y * 1021 + x * y * 13) % 65536);
      Set<uint16_t>(*src, x, y, {v, v, v});
    }
  // Grey pixels: the luminance is the value over the maximum.
  auto c = [&](int64_t x, int64_t y) {
    // Coordinates outside the image take the nearest border pixel, which is how the conversion is
    // expected to treat its edges.
    x = std::clamp<int64_t>(x, 0, w - 1);
    y = std::clamp<int64_t>(y, 0, h - 1);
    return At<uint16_t>(*src, x, y, 0) / 65535.0;
  };
  std::vector<uint8_t> reference;
  // The second run must reproduce the first one's bytes, so the way rows are shared between
  // workers may not influence any value.
  for (int32_t workers : {1, 8}) {
    Processors pool(workers);
    auto dst = NewImage(w, h, 1, kPLPixelFloat, workers == 8);
    // The scale of 3 is absent from the expected value below, which shows that this mode leaves it
    // out.
    ASSERT_EQ(MakeFloatFromChannel(dst.get(), src.get(), 19, 3.0f), 0);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        const double gx = (c(x + 1, y - 1) + 2 * c(x + 1, y) + c(x + 1, y + 1)) -
                          (c(x - 1, y - 1) + 2 * c(x - 1, y) + c(x - 1, y + 1));
        const double gy = (c(x - 1, y - 1) + 2 * c(x, y - 1) + c(x + 1, y - 1)) -
                          (c(x - 1, y + 1) + 2 * c(x, y + 1) + c(x + 1, y + 1));
        // The factor equals 1 / sqrt(32). Each derivative is at most 4 in magnitude, so the root
        // is at most sqrt(16 + 16) and the result stays within 0 to 1. Squaring also makes the
        // direction of each difference irrelevant.
        const double expected = std::sqrt(gx * gx + gy * gy) * 0.17677669529664;
        EXPECT_NEAR(At<float>(*dst, x, y, 0), expected, 1e-5 + 1e-5 * expected) << x << "," << y;
      }
    if (reference.empty()) reference = Bytes(*dst);
    EXPECT_EQ(Bytes(*dst), reference) << "workers " << workers;
  }
}

TEST(CopyCHannelIntoCHannelUnscaled, KeepsNumbersAcrossPixelTypes) {
  // Numbers are carried over without rescaling, so 65535 stays 65535 in a float image. Going to
  // integers, the fraction is dropped and the low bits are kept: 300.7 becomes 300 - 256 = 44,
  // -1.5 becomes -1 and then 255, 70000.9 becomes 70000 - 65536 = 4464. NaN gives 0.
  struct Case {
    int32_t dstType, srcType;
    double value, expected;
  } cases[] = {
      {kPLPixel8, kPLPixelFloat, 0.75, 0},   {kPLPixel8, kPLPixel16, 300, 44},
      {kPLPixel8, kPLPixelFloat, 300.7, 44}, {kPLPixel8, kPLPixelFloat, -1.5, 255},
      {kPLPixel8, kPLPixelFloat, NAN, 0},    {kPLPixel8, kPLPixel8, 200, 200},
      {kPLPixel16, kPLPixel8, 200, 200},     {kPLPixel16, kPLPixelFloat, 70000.9, 4464},
      {kPLPixel16, kPLPixelFloat, 1.0, 1},   {kPLPixelFloat, kPLPixel16, 65535, 65535},
      {kPLPixelFloat, kPLPixel8, 17, 17},    {kPLPixelFloat, kPLPixelFloat, 0.3, 0.3f},
  };
  // Values that do not fit an integer type appear only with float sources, so these casts stay in
  // range and any wrapping seen in the results comes from the copy.
  auto put = [](PLImage& img, int32_t ch, double v) {
    for (int64_t y = 0; y < img.height; ++y)
      for (int64_t x = 0; x < img.width; ++x) {
        if (img.pixelType == kPLPixel8) At<uint8_t>(img, x, y, ch) = static_cast<uint8_t>(v);
        if (img.pixelType == kPLPixel16) At<uint16_t>(img, x, y, ch) = static_cast<uint16_t>(v);
        if (img.pixelType == kPLPixelFloat) At<float>(img, x, y, ch) = static_cast<float>(v);
      }
  };
  // A double holds every value of the three types exactly, so the results can be compared for
  // equality.
  auto get = [](PLImage& img, int64_t x, int64_t y, int32_t ch) -> double {
    if (img.pixelType == kPLPixel8) return At<uint8_t>(img, x, y, ch);
    if (img.pixelType == kPLPixel16) return At<uint16_t>(img, x, y, ch);
    return At<float>(img, x, y, ch);
  };
  for (const Case& c : cases) {
    auto dst = NewImage(5, 3, 4, c.dstType, 1), src = NewImage(5, 3, 1, c.srcType);
    // Channel 0 must still hold 9 after the copy, and channel 3 starts at 9, which no case
    // expects, so a copy that writes nothing is noticed.
    put(*dst, 0, 9);
    put(*dst, 3, 9);
    put(*src, 0, c.value);
    ASSERT_EQ(dst->CopyCHannelIntoCHannelUnscaled(3, src.get(), 0), 0);
    EXPECT_EQ(get(*dst, 4, 2, 3), c.expected) << c.dstType << " <- " << c.srcType << " " << c.value;
    EXPECT_EQ(get(*dst, 4, 2, 0), 9);
  }
  auto dst = NewImage(5, 3, 4, kPLPixel8), other = NewImage(5, 4, 1, kPLPixel8);
  const auto before = Bytes(*dst);
  // Capturing must begin before the call, since the message on stderr is checked as well as the
  // return code.
  testing::internal::CaptureStderr();
  EXPECT_EQ(dst->CopyCHannelIntoCHannelUnscaled(3, other.get(), 0), kPLErrIncompatible);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "CopyCHannelIntoCHannel: incompatible images!\n");
  EXPECT_EQ(Bytes(*dst), before);
  auto same = NewImage(5, 3, 1, kPLPixel8);
  // The size and type match here, leaving the channel index as the only reason to refuse: 4 is one
  // past the destination's last channel, and 1 below is one past the source's. A bad index throws,
  // while a size mismatch returns a code.
  EXPECT_THROW(dst->CopyCHannelIntoCHannelUnscaled(4, same.get(), 0), PLErr);
  EXPECT_THROW(dst->CopyCHannelIntoCHannelUnscaled(0, same.get(), 1), PLErr);
}
