// Pixel and alpha operations on whole images, and the coverage blends of single pixels.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "image/pixels/PixelOps.h"
#include "image/pixels/WholeImage.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"

namespace {
using namespace vtest;

// NaN compares unequal even to itself, so the tests look for it with std::isnan and not with
// EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Integer pixels get the colour scaled to their range, and float pixels get it multiplied by
// maxValue. An image with fewer than four channels takes the leading values and ignores the rest.
TEST(ClearColor, ValuesPerPixelTypeAndChannelCount) {
  auto u16 = NewImage(2, 2, 4, kPLPixel16);
  EXPECT_EQ(PLImageClearColor(u16.get(), 0.5f, 1.0f, 0.0f, 0.25f), 0);
  EXPECT_EQ(Get<uint16_t>(*u16, 1, 1), std::vector<uint16_t>({32767, 65535, 0, 16384})); // + 0.499
  // Unlike 16-bit, 8-bit rounds a half up: 0.5 x 255 = 127.5 gives 128.
  auto u8 = NewImage(2, 2, 3, kPLPixel8);
  PLImageClearColor(u8.get(), 0.5f, 1.5f, -0.2f, 0.0f); // out-of-range colour clamped
  EXPECT_EQ(Get<uint8_t>(*u8, 0, 1), std::vector<uint8_t>({128, 255, 0}));
  auto f = NewImage(2, 1, 2, kPLPixelFloat);
  // Floats follow the image's own maximum without rounding: 0.5 x 255 = 127.5 and 0.25 x 255 =
  // 63.75. The two 9.0 values have no channel to go to.
  f->maxValue = 255.0f;
  PLImageClearColor(f.get(), 0.5f, 0.25f, 9.0f, 9.0f);
  EXPECT_EQ(Get<float>(*f, 1, 0), std::vector<float>({127.5f, 63.75f}));
  auto one = NewImage(3, 1, 1, kPLPixel16, 1);
  PLImageClearColor(one.get(), 0.1f, 0.9f, 0.9f, 0.9f);
  EXPECT_EQ(At<uint16_t>(*one, 2, 0, 0), 6553); // 6553.5 + 0.499 truncated
  // An unsupported pixel type is reported by return code and leaves the pixel at zero, whereas a
  // null image throws.
  auto half = NewImage(2, 1, 4, kPLPixelHalf);
  EXPECT_EQ(PLImageClearColor(half.get(), 1, 1, 1, 1), kPLErrInvalid);
  EXPECT_EQ(At<uint16_t>(*half, 0, 0, 0), 0);
  EXPECT_THROW(PLImageClearColor(nullptr, 1, 1, 1, 1), PLErr);
}

// Clearing one channel rounds differently from clearing a colour: 0.5 in 16 bits gives 32768 here
// and 32767 in the ClearColor test. Float channels take the value as it is, even a negative one.
TEST(ClearAndScaleChannel, TableAndChannelRefusals) {
  auto u8 = NewImage(1, 1, 4, kPLPixel8);
  auto u16 = NewImage(1, 1, 4, kPLPixel16);
  auto f = NewImage(1, 1, 4, kPLPixelFloat);
  PLImageClearChannel(u8.get(), 1, 0.5f);
  PLImageClearChannel(u16.get(), 1, 0.5f);
  PLImageClearChannel(f.get(), 1, -0.25f);
  EXPECT_EQ(At<uint8_t>(*u8, 0, 0, 1), 128);
  EXPECT_EQ(At<uint16_t>(*u16, 0, 0, 1), 32768); // single precision: 32767.5 + 0.5
  EXPECT_EQ(At<float>(*f, 0, 0, 1), -0.25f);
  EXPECT_EQ(Get<uint8_t>(*u8, 0, 0), std::vector<uint8_t>({0, 128, 0, 0}));

  // Integer results are held to the type's range: 200 x 1.5 = 300 becomes 255, 100 x 1.2 gives
  // 120, and 3 x -1 becomes 0.
  Set<uint8_t>(*u8, 0, 0, {200, 100, 3, 255});
  PLScaleChannel(u8.get(), 0, 1.5f);
  PLScaleChannel(u8.get(), 1, 1.2f);
  PLScaleChannel(u8.get(), 2, -1.0f);
  EXPECT_EQ(Get<uint8_t>(*u8, 0, 0), std::vector<uint8_t>({255, 120, 0, 255}));
  // 50000 x 2 is held at 65535, and 1001 x 0.5 = 500.5 rounds up to 501.
  Set<uint16_t>(*u16, 0, 0, {50000, 1001, 0, 0});
  PLScaleChannel(u16.get(), 0, 2.0f);
  PLScaleChannel(u16.get(), 1, 0.5f);
  EXPECT_EQ(Get<uint16_t>(*u16, 0, 0), std::vector<uint16_t>({65535, 501, 0, 0}));
  // Float results of zero or less become FLT_MIN, even when the factor is 1, as with -3. Infinity
  // is brought back to FLT_MAX, and in channel 3 the product 0.7 x 2 = 1.4 is held at 1.
  Set<float>(*f, 0, 0, {0.0f, -3.0f, 2.0f, 0.7f});
  PLScaleChannel(f.get(), 0, 5.0f);
  PLScaleChannel(f.get(), 1, 1.0f);
  PLScaleChannel(f.get(), 2, 3e38f); // overflows to infinity
  PLScaleChannel(f.get(), 3, 2.0f);
  EXPECT_EQ(Get<float>(*f, 0, 0), std::vector<float>({FLT_MIN, FLT_MIN, FLT_MAX, 1.0f}));
  // Pins down that FLT_MIN is the smallest positive normal float and not the most negative one,
  // since the expectation above depends on it.
  EXPECT_EQ(FLT_MIN, 1.17549435e-38f);

  // Channels run from 0 to 3 here, so 4 is the first index past the end and -1 the first before
  // the start. Both must be refused without a write.
  for (PLImage* img : {u8.get(), u16.get(), f.get()}) {
    Picture before = Read(*img);
    EXPECT_EQ(PLImageClearChannel(img, 4, 0.5f), kPLErrInvalid);
    EXPECT_EQ(PLScaleChannel(img, 4, 0.5f), kPLErrInvalid);
    EXPECT_EQ(PLImageClearChannel(img, -1, 0.5f), kPLErrInvalid);
    EXPECT_EQ(PLScaleChannel(img, -1, 0.5f), kPLErrInvalid);
    EXPECT_TRUE(Unchanged(*img, before));
  }
  // Channel steps follow the channel count.
  auto two = NewImage(3, 1, 2, kPLPixel16);
  // Every pixel must read 0, 65535. A step of four values instead of two would miss some pixels
  // and run past the end of the row.
  PLImageClearChannel(two.get(), 1, 1.0f);
  for (int64_t x = 0; x < 3; ++x)
    EXPECT_EQ(Get<uint16_t>(*two, x, 0), std::vector<uint16_t>({0, 65535}));
}

// Clamping covers alpha as well as colour. A NaN passes through, so callers cannot count on every
// value lying between 0 and 1 afterwards.
TEST(Clamp01, FloatOnlyNaNStays) {
  auto f = NewImage(2, 1, 4, kPLPixelFloat);
  Set<float>(*f, 0, 0, {-0.2f, 0.5f, 1.7f, 2.0f});
  Set<float>(*f, 1, 0, {kNaN, 1.0f, 0.0f, -0.0f});
  EXPECT_EQ(PLImageClamp01(f.get()), 0);
  EXPECT_EQ(Get<float>(*f, 0, 0), std::vector<float>({0.0f, 0.5f, 1.0f, 1.0f}));
  EXPECT_TRUE(std::isnan(At<float>(*f, 1, 0, 0)));
  auto u8 = NewImage(1, 1, 4, kPLPixel8);
  Set<uint8_t>(*u8, 0, 0, {255, 3, 0, 7});
  EXPECT_EQ(PLImageClamp01(u8.get()), kPLErrInvalid);
  EXPECT_EQ(Get<uint8_t>(*u8, 0, 0), std::vector<uint8_t>({255, 3, 0, 7}));
  // Images with fewer channels clamp every value they hold.
  auto g = NewImage(3, 1, 1, kPLPixelFloat);
  // The value to clamp sits in the last of three single-channel pixels, where a loop that handled
  // only whole groups of four values would not reach it.
  Set<float>(*g, 2, 0, {-5.0f});
  PLImageClamp01(g.get());
  EXPECT_EQ(At<float>(*g, 2, 0, 0), 0.0f);
}

TEST(PremultiplyRGBA, InPlaceAndFromASource) {
  auto u8 = NewImage(2, 1, 4, kPLPixel8);
  // Colour is multiplied by alpha / 255 and rounded: 200 x 128 / 255 = 100.4 gives 100. With alpha
  // 0 the colour is lost, as the second pixel shows.
  Set<uint8_t>(*u8, 0, 0, {200, 100, 50, 128});
  Set<uint8_t>(*u8, 1, 0, {200, 100, 50, 0});
  EXPECT_EQ(PLPremultiplyRGBA(u8.get()), 0);
  EXPECT_EQ(Get<uint8_t>(*u8, 0, 0), std::vector<uint8_t>({100, 50, 25, 128}));
  EXPECT_EQ(Get<uint8_t>(*u8, 1, 0), std::vector<uint8_t>({0, 0, 0, 0}));

  auto f = NewImage(1, 1, 4, kPLPixelFloat);
  // Float colour is not clamped, so -1 x 0.5 stays at -0.5.
  Set<float>(*f, 0, 0, {0.5f, 2.0f, -1.0f, 0.5f});
  PLPremultiplyRGBA(f.get());
  EXPECT_EQ(Get<float>(*f, 0, 0), std::vector<float>({0.25f, 1.0f, -0.5f, 0.5f}));

  // From a source, with a scale: the source stays, alpha is copied, integers clamp.
  auto src = NewImage(1, 1, 4, kPLPixel16), dst = NewImage(1, 1, 4, kPLPixel16);
  // Alpha is full, so only the scale acts, and it divides: 60000 / 0.5 = 120000 is held at 65535,
  // and 20000 / 0.5 = 40000. The later call with scale 2 halves the colours instead.
  Set<uint16_t>(*src, 0, 0, {60000, 20000, 1000, 65535});
  EXPECT_EQ(PLConvertNonPreMultToPreMultScale(dst.get(), src.get(), 0.5f), 0);
  EXPECT_EQ(Get<uint16_t>(*dst, 0, 0), std::vector<uint16_t>({65535, 40000, 2000, 65535}));
  EXPECT_EQ(Get<uint16_t>(*src, 0, 0), std::vector<uint16_t>({60000, 20000, 1000, 65535}));
  PLConvertNonPreMultToPreMultScale(dst.get(), src.get(), 2.0f);
  EXPECT_EQ(Get<uint16_t>(*dst, 0, 0), std::vector<uint16_t>({30000, 10000, 500, 65535}));

  auto three = NewImage(1, 1, 3, kPLPixel8), half = NewImage(1, 1, 4, kPLPixelHalf);
  Set<uint8_t>(*three, 0, 0, {200, 100, 50});
  EXPECT_EQ(PLPremultiplyRGBA(three.get()), kPLErrInvalid);
  EXPECT_EQ(PLPremultiplyRGBA(half.get()), kPLErrInvalid);
  EXPECT_EQ(Get<uint8_t>(*three, 0, 0), std::vector<uint8_t>({200, 100, 50}));
  // Two pixels against one: differing sizes throw, while an unsupported type or channel count in
  // PLPremultiplyRGBA returns a code.
  auto other = NewImage(2, 1, 4, kPLPixel16);
  EXPECT_THROW(PLConvertNonPreMultToPreMultScale(dst.get(), other.get(), 1.0f), PLErr);
}

// The two answers are not opposites. Full off needs every alpha to be zero, and not full on needs
// just one that differs from the maximum, so an image of zeros satisfies both. Float 1.5 counts as
// not full, -0.0 counts as zero, and a NaN rules out full off.
TEST(AlphaTests, FullOffAndNotFullOn) {
  struct Case {
    int32_t type;
    double alphas[3];
    bool fullOff, notFullOn;
  } cases[] = {
      {kPLPixel8, {255, 255, 255}, false, false},
      {kPLPixel8, {0, 1, 0}, false, true},
      {kPLPixel8, {0, 0, 0}, true, true},
      {kPLPixel16, {65535, 65534, 65535}, false, true},
      {kPLPixelFloat, {1.0, 1.5, 1.0}, false, true},
      {kPLPixelFloat, {0.0, -0.0, 0.0}, true, true},
      {kPLPixelFloat, {0.0, kNaN, 0.0}, false, true},
      {kPLPixelFloat, {1.0, 1.0, 1.0}, false, false},
  };
  for (const Case& c : cases) {
    // Wide enough for several workers; the odd alpha sits in the last row.
    auto img = NewImage(2, 70, 4, c.type, 1);
    for (int64_t y = 0; y < 70; ++y)
      for (int64_t x = 0; x < 2; ++x) {
        // alphas[0] fills rows 0 to 68, alphas[1] goes to pixel (1, 69) and alphas[2] to pixel (0,
        // 69). A scan that stopped early or dropped one worker's answer would miss the middle
        // value.
        double a = c.alphas[y == 69 ? (x == 1 ? 1 : 2) : 0];
        if (c.type == kPLPixel8)
          At<uint8_t>(*img, x, y, 3) = static_cast<uint8_t>(a);
        else if (c.type == kPLPixel16)
          At<uint16_t>(*img, x, y, 3) = static_cast<uint16_t>(a);
        else
          At<float>(*img, x, y, 3) = static_cast<float>(a);
      }
    Processors eight(8);
    EXPECT_EQ(PLAlphaIsFullOff(img.get()), c.fullOff) << c.type << " " << c.alphas[1];
    EXPECT_EQ(PLAlphaIsNotFullOn(img.get()), c.notFullOn) << c.type << " " << c.alphas[1];
  }
  // Half alpha: +-0 is off, 1.0 is full.
  auto h = NewImage(2, 1, 4, kPLPixelHalf);
  // Only the sign bit is set, which is -0 in half precision. The other pixel still holds the +0 it
  // was created with, so one call covers both zeros.
  At<uint16_t>(*h, 0, 0, 3) = 0x8000;
  EXPECT_TRUE(PLAlphaIsFullOff(h.get()));
  At<uint16_t>(*h, 0, 0, 3) = 0x3C00;
  At<uint16_t>(*h, 1, 0, 3) = 0x3C00;
  EXPECT_FALSE(PLAlphaIsNotFullOn(h.get()));
  // No alpha channel: opaque.
  auto rgb = NewImage(2, 1, 3, kPLPixel8);
  // The pixels are all zero, yet without an alpha channel neither question is answered with yes.
  EXPECT_FALSE(PLAlphaIsFullOff(rgb.get()));
  EXPECT_FALSE(PLAlphaIsNotFullOn(rgb.get()));
}

// Detection stores its answer in the image, and the ensure functions act on that stored state. The
// order of the steps matters, because each call starts from the state the last one left.
TEST(AlphaState, DetectAndEnsure) {
  auto img = NewImage(2, 1, 4, kPLPixel8);
  Set<uint8_t>(*img, 0, 0, {10, 20, 30, 255});
  Set<uint8_t>(*img, 1, 0, {10, 20, 30, 255});
  img->alphaState = kPLAlphaPremultiplied;
  EXPECT_EQ(PLDetectAlphaState(img.get(), true), kPLAlphaOpaque); // full alpha wins
  At<uint8_t>(*img, 1, 0, 3) = 100;
  img->alphaState = kPLAlphaUndetermined;
  EXPECT_EQ(PLDetectAlphaState(img.get(), false), kPLAlphaStraight);
  // Has to be reset, since the call above recorded straight. The second argument decides only
  // while the state is undetermined: true means premultiplied, false means straight.
  img->alphaState = kPLAlphaUndetermined;
  EXPECT_EQ(PLDetectAlphaState(img.get(), true), kPLAlphaPremultiplied);
  EXPECT_EQ(PLDetectAlphaState(img.get(), false), kPLAlphaPremultiplied); // a known state stays

  // Premultiplied to straight and back.
  EXPECT_EQ(PLEnsureStraightAlpha(img.get()), 0);
  EXPECT_EQ(img->alphaState, kPLAlphaStraight);
  // Each colour is divided by alpha / 255 and rounded: 10 x 255 / 100 = 25.5 gives 26, and 30
  // gives 76.5, so 77. The repeated call must not divide again.
  EXPECT_EQ(Get<uint8_t>(*img, 1, 0), std::vector<uint8_t>({26, 51, 77, 100}));
  EXPECT_EQ(PLEnsureStraightAlpha(img.get()), 0); // already straight: nothing
  EXPECT_EQ(Get<uint8_t>(*img, 1, 0), std::vector<uint8_t>({26, 51, 77, 100}));
  EXPECT_EQ(PLEnsurePremultipliedAlpha(img.get()), 0);
  EXPECT_EQ(img->alphaState, kPLAlphaPremultiplied);
  // The way back restores the start values despite the rounding: 26 x 100 / 255 = 10.2 gives 10,
  // and 77 gives 30.2, so 30.
  EXPECT_EQ(Get<uint8_t>(*img, 1, 0), std::vector<uint8_t>({10, 20, 30, 100}));

  // Without alpha the pixels stay, the state still moves and that is a success.
  auto rgb = NewImage(1, 1, 3, kPLPixel8);
  Set<uint8_t>(*rgb, 0, 0, {200, 100, 50});
  rgb->alphaState = kPLAlphaStraight;
  EXPECT_EQ(PLEnsurePremultipliedAlpha(rgb.get()), 0);
  EXPECT_EQ(rgb->alphaState, kPLAlphaPremultiplied);
  EXPECT_EQ(PLEnsureStraightAlpha(rgb.get()), 0);
  EXPECT_EQ(rgb->alphaState, kPLAlphaStraight);
  EXPECT_EQ(Get<uint8_t>(*rgb, 0, 0), std::vector<uint8_t>({200, 100, 50}));
  // A conversion that was refused leaves the state as it was.
  auto f255 = NewImage(1, 1, 4, kPLPixelFloat);
  // A float image with a maximum of 255 is refused. Had the state moved anyway, later calls would
  // treat premultiplied pixels as straight.
  f255->maxValue = 255.0f;
  f255->alphaState = kPLAlphaPremultiplied;
  EXPECT_EQ(PLEnsureStraightAlpha(f255.get()), kPLErrInvalid);
  EXPECT_EQ(f255->alphaState, kPLAlphaPremultiplied);
  EXPECT_THROW(PLDetectAlphaState(nullptr, true), PLErr);
}

// Each axis is centred on its own: the larger image is cropped and the smaller one gets a border.
// Source values are 10 * y + x, so a wrong offset shows in the number itself.
TEST(CentredCopies, PlacementAndConversion) {
  auto src = NewImage(10, 6, 1, kPLPixel8);
  for (int64_t y = 0; y < 6; ++y)
    for (int64_t x = 0; x < 10; ++x) At<uint8_t>(*src, x, y, 0) = static_cast<uint8_t>(10 * y + x);
  auto dst = NewImage(4, 8, 1, kPLPixel8, 1);
  // Fills all 4 x 8 one-byte pixels with 238, a value the source cannot supply because its largest
  // is 59.
  std::memset(dst->pixels, 0xEE, 32);
  EXPECT_EQ(PLCopyCentered(dst.get(), src.get()), 0);
  for (int64_t y = 0; y < 8; ++y)
    for (int64_t x = 0; x < 4; ++x) {
      // Across, the source is wider and loses (10 - 4) / 2 = 3 columns on the left. Down, it is
      // shorter and starts at row (8 - 6) / 2 = 1, so rows 0 and 7 keep their fill. Pixel (0, 1)
      // is therefore 3.
      int expected = (y == 0 || y == 7) ? 0xEE : 10 * (y - 1) + (x + 3);
      EXPECT_EQ(At<uint8_t>(*dst, x, y, 0), expected) << x << "," << y;
    }
  EXPECT_EQ(PLCopyCentered(nullptr, src.get()), kPLErrIncompatible);
  EXPECT_EQ(PLCopyCentered(dst.get(), nullptr), kPLErrIncompatible);

  // A different type and size: converted, centred.
  auto f = NewImage(12, 4, 1, kPLPixelFloat);
  EXPECT_EQ(PLCopyConvertCentered(f.get(), src.get()), 0);
  EXPECT_EQ(At<float>(*f, 0, 0, 0), 0.0f);
  EXPECT_EQ(At<float>(*f, 11, 3, 0), 0.0f);
  // Now the source starts at column (12 - 10) / 2 = 1 and loses (6 - 4) / 2 = 1 row at the top, so
  // (4, 0) holds source value 13. The factor is written as 1 / 255 times 13 because 13 / 255 may
  // round differently, and the comparison is exact.
  EXPECT_EQ(At<float>(*f, 1 + 3, 0, 0), (1.0f / 255.0f) * 13.0f); // source (3, 1)
  // Same layout, different maxima: the whole image converted.
  auto g = NewImage(10, 6, 1, kPLPixel8);
  // Halving the source's maximum doubles every value on its way to an image with maximum 255.
  src->maxValue = 127.5f;
  PLCopyConvertCentered(g.get(), src.get());
  EXPECT_EQ(At<uint8_t>(*g, 9, 5, 0), 118); // 59 x 2
  // Same layout and maxima: a plain copy.
  src->maxValue = 255.0f;
  PLCopyConvertCentered(g.get(), src.get());
  EXPECT_EQ(Read(*g), Read(*src));
  EXPECT_THROW(PLCopyConvertCentered(g.get(), nullptr), PLErr);
}

// Colour moves from the old value towards the new one by the coverage, and alpha moves towards
// full by the same fraction. Coverage 0 leaves the pixel alone and full coverage replaces it.
TEST(PixelBlend, CoverageRulesPerPixelType) {
  auto u8 = NewImage(2, 2, 4, kPLPixel8, 1);
  Set<uint8_t>(*u8, 1, 0, {50, 50, 50, 128});
  // Colour: 50 + 150 x 100 / 255 = 108.8 gives 109. Alpha: 128 + 127 x 100 / 255 = 177.8 gives
  // 178.
  EXPECT_EQ(u8->blendPixelRGBA8(1, 0, 200, 200, 200, 100), 0);
  EXPECT_EQ(Get<uint8_t>(*u8, 1, 0), std::vector<uint8_t>({109, 109, 109, 178}));
  u8->blendPixelRGBA8(1, 0, 1, 2, 3, 0);
  EXPECT_EQ(Get<uint8_t>(*u8, 1, 0), std::vector<uint8_t>({109, 109, 109, 178}));
  u8->blendPixelRGBA8(1, 0, 1, 2, 3, 255);
  EXPECT_EQ(Get<uint8_t>(*u8, 1, 0), std::vector<uint8_t>({1, 2, 3, 255}));

  auto u16 = NewImage(1, 1, 4, kPLPixel16);
  u16->blendPixelRGBA16(0, 0, 65535, 65535, 65535, 32768);
  EXPECT_EQ(Get<uint16_t>(*u16, 0, 0), std::vector<uint16_t>({32768, 32768, 32768, 32768}));
  Set<uint16_t>(*u16, 0, 0, {100, 100, 100, 100});
  u16->blendPixelRGBA16(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(Get<uint16_t>(*u16, 0, 0), std::vector<uint16_t>({100, 100, 100, 100}));
  // Coverage is slightly above one half, so 100 towards 0 gives 49.999 and is cut to 49, while 100
  // towards 101 gives 100.5 and stays 100.
  u16->blendPixelRGBA16(0, 0, 0, 200, 101, 32768);
  EXPECT_EQ(Get<uint16_t>(*u16, 0, 0), std::vector<uint16_t>({49, 150, 100, 32818})); // truncated
  u16->blendPixelRGBA16(0, 0, 7, 8, 9, 65535);
  EXPECT_EQ(Get<uint16_t>(*u16, 0, 0), std::vector<uint16_t>({7, 8, 9, 65535}));

  auto f = NewImage(1, 1, 4, kPLPixelFloat);
  f->blendPixelRGBAF(0, 0, 1.0f, 0.5f, 0.0f, 0.25f);
  EXPECT_EQ(Get<float>(*f, 0, 0), std::vector<float>({0.25f, 0.125f, 0.0f, 0.25f}));
  // Zero coverage must skip the arithmetic altogether: adding a zero product to -0.0 would turn it
  // into +0.0, which the signbit check would catch.
  Set<float>(*f, 0, 0, {-0.0f, kNaN, 3.0f, 0.5f});
  f->blendPixelRGBAF(0, 0, 1.0f, 1.0f, 1.0f, 0.0f);
  EXPECT_TRUE(std::signbit(At<float>(*f, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(At<float>(*f, 0, 0, 1)));
  f->blendPixelRGBAF(0, 0, 0.2f, 0.4f, 0.6f, 1.0f);
  EXPECT_EQ(Get<float>(*f, 0, 0), std::vector<float>({0.2f, 0.4f, 0.6f, 1.0f}));
  // Coverage is not limited to 1: the first channel goes from 0.2 to about 2.2. Channels whose old
  // and new values agree do not move, and alpha stays at 1 because it is already full.
  f->blendPixelRGBAF(0, 0, 1.2f, 0.4f, 0.6f, 2.0f); // extrapolates
  EXPECT_EQ(Get<float>(*f, 0, 0),
            std::vector<float>({(1.2f - 0.2f) * 2.0f + 0.2f, 0.4f, 0.6f, 1.0f}));

  // Outside the image or the wrong layout: nothing written.
  Picture before = Read(*u8);
  // The image is two pixels wide, so x = 2 is the first column outside. The calls after it use a
  // negative row and then the blends meant for other pixel types.
  EXPECT_EQ(u8->blendPixelRGBA8(2, 0, 1, 1, 1, 255), kPLErrInvalid);
  EXPECT_EQ(u8->blendPixelRGBA8(0, -1, 1, 1, 1, 255), kPLErrInvalid);
  EXPECT_EQ(u8->blendPixelRGBA16(0, 0, 1, 1, 1, 65535), kPLErrInvalid);
  EXPECT_EQ(u8->blendPixelRGBAF(0, 0, 1, 1, 1, 1), kPLErrInvalid);
  EXPECT_TRUE(Unchanged(*u8, before));
  auto rgb = NewImage(1, 1, 3, kPLPixel8);
  EXPECT_EQ(rgb->blendPixelRGBA8(0, 0, 1, 1, 1, 255), kPLErrInvalid);
}

} // namespace
