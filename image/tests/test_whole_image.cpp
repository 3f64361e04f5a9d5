// Whole-image operations: exact values, refusals, and the dispatch between CPU and OpenCL
// variants with a device bound to the calling thread.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "image/OpenCL/ComputeDevice.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/WholeImage.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"

namespace {
using namespace vtest;

// ---- CompositePreMult ----------------------------------------------------------------------

TEST(CompositePreMult, EightBitTable) {
  // Each list is one RGBA pixel with alpha last. Colours follow dst * (1 - a) + src and alpha
  // follows (255 - da) * a + da, with 0.5 added before truncation. In the fourth row a is 128/255,
  // so 10 * 0.498 + 100 gives 105, and 215 * 0.502 + 40 gives 148. The first row shows that alpha
  // 0 skips the pixel, since the bare formula would add the source's 100 to the 10.
  struct Case {
    std::initializer_list<uint8_t> src, dst, expected;
  } cases[] = {
      {{100, 50, 0, 0}, {10, 20, 30, 40}, {10, 20, 30, 40}},    // alpha 0: unchanged
      {{100, 50, 7, 255}, {10, 20, 30, 40}, {100, 50, 7, 255}}, // alpha full: the source
      {{100, 50, 0, 128}, {200, 200, 200, 255}, {200, 150, 100, 255}},
      {{100, 50, 0, 128}, {10, 20, 30, 40}, {105, 60, 15, 148}},
      // A straight (not premultiplied) source overflows: clamped to 255, not wrapped.
      {{250, 0, 0, 128}, {255, 255, 255, 255}, {255, 127, 127, 255}},
  };
  for (const Case& c : cases) {
    // The two images differ in width, and the source and target pixels sit at different positions,
    // so mixed-up coordinates or row strides would miss the expected pixel.
    auto dst = NewImage(3, 2, 4, kPLPixel8), src = NewImage(2, 2, 4, kPLPixel8);
    Set<uint8_t>(*src, 1, 0, c.src);
    Set<uint8_t>(*dst, 2, 1, c.dst);
    // The arguments are the target x and y, the source, then the left, top, right and bottom of
    // the source rectangle. Both corners are inclusive, so 1, 0, 1, 0 is exactly one pixel.
    EXPECT_EQ(dst->CompositePreMult(2, 1, src.get(), 1, 0, 1, 0), 0);
    EXPECT_EQ(Get<uint8_t>(*dst, 2, 1), std::vector<uint8_t>(c.expected));
    // A pixel outside the one-pixel target must keep its initial zeros.
    EXPECT_EQ(Get<uint8_t>(*dst, 0, 0), std::vector<uint8_t>({0, 0, 0, 0}));
  }
}

// Checks the same blend at the two greater depths. The 16-bit result is rounded and the float
// result is stored as computed.
TEST(CompositePreMult, SixteenBitAndFloat) {
  auto d16 = NewImage(1, 1, 4, kPLPixel16), s16 = NewImage(1, 1, 4, kPLPixel16);
  Set<uint16_t>(*s16, 0, 0, {25700, 12850, 0, 32896});
  Set<uint16_t>(*d16, 0, 0, {2570, 5140, 7710, 10280});
  d16->CompositePreMult(0, 0, s16.get(), 0, 0, 0, 0);
  // The 8-bit case (100, 50, 0, 128) over (10, 20, 30, 40) scaled by 257, by the formula.
  float k = 1.0f - 32896.0f * (1.0f / 65535.0f);
  // The expected values repeat the arithmetic in single precision, because a double calculation
  // could round differently. For the first channel, 2570 * 0.498 + 25700 is about 26979.96, and
  // adding 0.5 before truncation gives 26980.
  std::vector<uint16_t> expected = {
      static_cast<uint16_t>(2570.0f * k + 25700.0f + 0.5f),
      static_cast<uint16_t>(5140.0f * k + 12850.0f + 0.5f),
      static_cast<uint16_t>(7710.0f * k + 0.0f + 0.5f),
      static_cast<uint16_t>(static_cast<float>(65535 - 10280) * (32896.0f * (1.0f / 65535.0f)) +
                            10280.0f + 0.5f)};
  EXPECT_EQ(Get<uint16_t>(*d16, 0, 0), expected);
  // Pins the computed expectation to literals, so a slip in the formula above can't quietly agree
  // with the same slip in the implementation.
  EXPECT_EQ(expected, std::vector<uint16_t>({26980, 15410, 3840, 38016}));

  auto df = NewImage(2, 1, 4, kPLPixelFloat), sf = NewImage(2, 1, 4, kPLPixelFloat);
  Set<float>(*sf, 0, 0, {0.4f, 0.2f, 0.0f, 0.5f});
  // Alpha 1 makes the destination factor 0, so the source replaces all the nines, including the
  // alpha: (1 - 9) * 1 + 9 = 1.
  Set<float>(*sf, 1, 0, {3.0f, -1.0f, 0.5f, 1.0f});
  Set<float>(*df, 0, 0, {1.0f, 1.0f, 1.0f, 0.5f});
  Set<float>(*df, 1, 0, {9.0f, 9.0f, 9.0f, 9.0f});
  df->CompositePreMult(0, 0, sf.get(), 0, 0, 1, 0);
  // With alpha 0.5 the first channel is 1.0 * 0.5 + 0.4 = 0.9, and the alpha is (1 - 0.5) * 0.5 +
  // 0.5 = 0.75.
  EXPECT_EQ(Get<float>(*df, 0, 0), std::vector<float>({0.9f, 0.7f, 0.5f, 0.75f}));
  EXPECT_EQ(Get<float>(*df, 1, 0), std::vector<float>({3.0f, -1.0f, 0.5f, 1.0f})); // not clamped
}

TEST(CompositePreMult, RefusalsAndBounds) {
  auto d8 = NewImage(2, 2, 4, kPLPixel8), s16 = NewImage(2, 2, 4, kPLPixel16);
  // The source gets non-zero bytes, so a composite that went ahead despite the refusal would alter
  // the zeroed destination and be caught by the comparison below.
  std::memset(s16->pixels, 0x7f, static_cast<size_t>(s16->rowBytes * 2));
  Picture before = Read(*d8);
  // There are two ways to refuse. Pixel types that differ, an unsupported type and a wrong channel
  // count come back as a return code, while bad geometry, a null source or the image itself as
  // source raises PLErr.
  EXPECT_EQ(d8->CompositePreMult(0, 0, s16.get(), 0, 0, 1, 1), kPLErrIncompatible);
  EXPECT_TRUE(Unchanged(*d8, before));

  auto h1 = NewImage(2, 2, 4, kPLPixelHalf), h2 = NewImage(2, 2, 4, kPLPixelHalf);
  std::memset(h2->pixels, 0x3c, static_cast<size_t>(h2->rowBytes * 2));
  before = Read(*h1);
  EXPECT_EQ(h1->CompositePreMult(0, 0, h2.get(), 0, 0, 1, 1), kPLErrInvalid);
  EXPECT_TRUE(Unchanged(*h1, before));

  auto s8 = NewImage(2, 2, 4, kPLPixel8), three = NewImage(2, 2, 3, kPLPixel8);
  EXPECT_EQ(three->CompositePreMult(0, 0, s8.get(), 0, 0, 1, 1), kPLErrInvalid);
  // A rectangle or placement outside either image is an error, not a stray write.
  EXPECT_THROW(d8->CompositePreMult(1, 0, s8.get(), 0, 0, 1, 1), PLErr);
  // Here the source rectangle is at fault, starting at row -1, whereas the call above places a
  // valid 2 by 2 rectangle one column too far right in the destination.
  EXPECT_THROW(d8->CompositePreMult(0, 0, s8.get(), 0, -1, 1, 1), PLErr);
  // An image can't be composited onto itself, even with matching rectangles.
  EXPECT_THROW(d8->CompositePreMult(0, 0, d8.get(), 0, 0, 1, 1), PLErr);
  EXPECT_THROW(d8->CompositePreMult(0, 0, nullptr, 0, 0, 1, 1), PLErr);
  // The right edge 0 lies left of the left edge 1, so the rectangle is empty. That counts as
  // success, not as an error.
  EXPECT_EQ(d8->CompositePreMult(0, 0, s8.get(), 1, 0, 0, 1), 0); // no columns: nothing
  // Corners so far apart that their distance overflows are refused, never computed.
  const int64_t lo = INT64_MIN, hi = INT64_MAX;
  before = Read(*d8);
  // Each row holds target x, target y, left, top, right, bottom. The first two rows overflow in
  // the width and the height of the rectangle: hi - (-1) doesn't fit in 64 bits. The last two use
  // an ordinary rectangle with an extreme target position.
  const int64_t corners[4][6] = {
      {0, 0, -1, 0, hi, 1}, {0, 0, 0, lo, 1, hi}, {lo, 0, 0, 0, 1, 1}, {0, hi, 0, 0, 1, 1}};
  for (const auto& c : corners) {
    // The lambda drops the return value, so the code compared below has to come from a thrown
    // PLErr.
    const int32_t code =
        vtest::Code([&] { d8->CompositePreMult(c[0], c[1], s8.get(), c[2], c[3], c[4], c[5]); });
    EXPECT_EQ(code, kPLErrInvalid);
  }
  EXPECT_TRUE(Unchanged(*d8, before));
}

// ---- Copy, ZeroImage, Fill, Subtract, Invert1Channel -------------------------------------------

TEST(WholeImageCopy, LayoutMismatchIsAnError) {
  auto d = NewImage(3, 2, 4, kPLPixel8);
  Picture before = Read(*d);
  // The sources differ in height, width, channel count and pixel type in turn. The last has one
  // float channel, which takes four bytes per pixel just like four 8-bit channels, so matching
  // byte sizes are not enough to pass.
  for (auto& s : {NewImage(3, 3, 4, kPLPixel8), NewImage(2, 2, 4, kPLPixel8),
                  NewImage(3, 2, 3, kPLPixel8), NewImage(3, 2, 1, kPLPixelFloat)}) {
    EXPECT_THROW(d->Copy(s.get()), PLErr);
    // The CPU version is also called directly, since it has to make the layout check itself and
    // not rely on the dispatcher.
    EXPECT_THROW(PLImage::CopyCPU(d.get(), s.get()), PLErr);
  }
  EXPECT_THROW(d->Copy(nullptr), PLErr);
  EXPECT_TRUE(Unchanged(*d, before));
  // Copying an image onto itself is accepted, unlike compositing onto itself.
  EXPECT_EQ(d->Copy(d.get()), 0);
}

TEST(WholeImageZero, WidthZeroAndRowTailsKeepTheirBytes) {
  PLImage empty(0, 3, 4, kPLPixel8, 0);
  EXPECT_EQ(empty.ZeroImage(), 0);
  // Rows longer than width x bytes per pixel: the bytes beyond stay.
  std::vector<uint8_t> mem(3 * 16, 0xEE);
  // The image is laid over the caller's buffer: 3 pixels of one 16-bit channel use 6 bytes of each
  // 16-byte row. The remaining 10 bytes must keep 0xEE, which rules out clearing the whole buffer
  // in one go.
  PLImage img(mem.data(), 3, 3, 16, 1, kPLPixel16, 1);
  EXPECT_EQ(img.ZeroImage(), 0);
  for (int m = 0; m < 3; ++m)
    for (int k = 0; k < 16; ++k) EXPECT_EQ(mem[m * 16 + k], k < 6 ? 0 : 0xEE) << m << "," << k;
}

TEST(WholeImageFill, EveryPixelGetsTheValueBytes) {
  auto img = NewImage(5, 3, 3, kPLPixel16, 1);
  // Three different values expose swapped channels, and 40000 and 65535 would show up any signed
  // 16-bit handling.
  const uint16_t value[3] = {1, 40000, 65535};
  EXPECT_EQ(img->Fill(value), 0);
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < 5; ++x)
      EXPECT_EQ(Get<uint16_t>(*img, x, y), std::vector<uint16_t>({1, 40000, 65535}));
  EXPECT_THROW(img->Fill(nullptr), PLErr);
  // The value may be a pixel of the image itself, in a row that another worker overwrites.
  Processors eight(8);
  PaddedImage tall = Wrap(MakePicture(3, 200, 4, kPLPixelFloat, 5), {0, 0});
  // The value is read out before the fill, because the fill overwrites the very pixel it is given
  // as its source.
  std::vector<float> last = Get<float>(*tall.image, 2, 199);
  tall.image->Fill(tall.image->RawPixelAddress(2, 199));
  // The assertion stops at the first wrong row, so a torn or late read of the value doesn't print
  // up to 200 failures.
  for (int64_t y = 0; y < 200; ++y) ASSERT_EQ(Get<float>(*tall.image, 0, y), last) << y;
}

// The difference is taken in place, a = a - b, and negative results are kept.
TEST(WholeImageSubtract, FloatDifferenceAndRefusals) {
  auto a = NewImage(2, 2, 1, kPLPixelFloat), b = NewImage(2, 2, 1, kPLPixelFloat, 1);
  Set<float>(*a, 1, 0, {0.75f});
  Set<float>(*b, 1, 0, {1.0f});
  Set<float>(*a, 0, 1, {0.1f});
  Set<float>(*b, 0, 1, {0.3f});
  EXPECT_EQ(a->Subtract(b.get()), 0);
  EXPECT_EQ(At<float>(*a, 1, 0, 0), -0.25f);
  // The expectation is a float subtraction of the same two rounded inputs, so exact equality is
  // valid where a literal -0.2f might not match.
  EXPECT_EQ(At<float>(*a, 0, 1, 0), 0.1f - 0.3f);
  auto c8 = NewImage(2, 2, 1, kPLPixel8), wrong = NewImage(2, 3, 1, kPLPixelFloat);
  // An unsupported pixel type is reported by return code, while a size mismatch throws.
  EXPECT_EQ(c8->Subtract(c8.get()), kPLErrInvalid);
  EXPECT_THROW(a->Subtract(wrong.get()), PLErr);
}

// Inversion subtracts from the full value of the type: 255 - 200 = 55, 65535 - 1 = 65534 and 1 -
// 0.25 = 0.75. Float results aren't clamped, so 1.5 becomes -0.5. Half pixels are refused and keep
// their bits.
TEST(WholeImageInvert, ValuesByPixelType) {
  auto u8 = NewImage(2, 1, 1, kPLPixel8), u16 = NewImage(2, 1, 1, kPLPixel16),
       f = NewImage(2, 1, 1, kPLPixelFloat), h = NewImage(2, 1, 1, kPLPixelHalf);
  Set<uint8_t>(*u8, 1, 0, {200});
  Set<uint16_t>(*u16, 0, 0, {1});
  Set<float>(*f, 0, 0, {0.25f});
  Set<float>(*f, 1, 0, {1.5f});
  Set<uint16_t>(*h, 0, 0, {0x3400});
  for (auto* img : {u8.get(), u16.get(), f.get()}) EXPECT_EQ(img->Invert1Channel(), 0);
  EXPECT_EQ(At<uint8_t>(*u8, 0, 0, 0), 255);
  EXPECT_EQ(At<uint8_t>(*u8, 1, 0, 0), 55);
  EXPECT_EQ(At<uint16_t>(*u16, 0, 0, 0), 65534);
  EXPECT_EQ(At<uint16_t>(*u16, 1, 0, 0), 65535);
  EXPECT_EQ(At<float>(*f, 0, 0, 0), 0.75f);
  EXPECT_EQ(At<float>(*f, 1, 0, 0), -0.5f);
  EXPECT_EQ(h->Invert1Channel(), kPLErrInvalid);
  EXPECT_EQ(At<uint16_t>(*h, 0, 0, 0), 0x3400);
}

// ---- straight and premultiplied colour ------------------------------------------------------------

TEST(AlphaConversion, EightBitTables) {
  struct Case {
    std::initializer_list<uint8_t> in, out;
  };
  // Premultiplying scales by alpha / 255 and rounds: 100 * 128 / 255 = 50.2 gives 50. Alpha 0
  // clears the colours.
  const Case toPre[] = {{{255, 100, 0, 128}, {128, 50, 0, 128}},
                        {{255, 255, 255, 255}, {255, 255, 255, 255}},
                        {{90, 180, 255, 0}, {0, 0, 0, 0}}};
  // The way back scales by 255 / alpha and rounds: 50 * 255 / 128 = 99.6 gives 100, and 64 * 2.55
  // = 163.2 gives 163. Alpha 0 has no usable factor, so such a pixel is left as it is.
  const Case toStraight[] = {{{128, 50, 0, 128}, {255, 100, 0, 128}},
                             {{200, 64, 0, 100}, {255, 163, 0, 100}}, // 510 clamped to 255
                             {{9, 8, 7, 0}, {9, 8, 7, 0}}};
  auto img = NewImage(1, 1, 4, kPLPixel8);
  for (const Case& c : toPre) {
    Set<uint8_t>(*img, 0, 0, c.in);
    EXPECT_EQ(img->NonPreMultToPreMult(), 0);
    EXPECT_EQ(Get<uint8_t>(*img, 0, 0), std::vector<uint8_t>(c.out));
  }
  for (const Case& c : toStraight) {
    Set<uint8_t>(*img, 0, 0, c.in);
    EXPECT_EQ(img->PreMultToNonPreMult(), 0);
    EXPECT_EQ(Get<uint8_t>(*img, 0, 0), std::vector<uint8_t>(c.out));
  }
  // Full alpha gives a factor of exactly 1 at both depths: every value survives.
  EXPECT_EQ(255.0f * (1.0f / 255.0f), 1.0f);
  EXPECT_EQ(65535.0f * (1.0f / 65535.0f), 1.0f);
}

TEST(AlphaConversion, SixteenBitAndFloat) {
  auto u16 = NewImage(2, 1, 4, kPLPixel16);
  Set<uint16_t>(*u16, 0, 0, {65535, 12345, 1, 65535});
  // Alpha 32768 is just over half: 1000 becomes 500.008 and is stored as 500. On the way back 500
  // * 65535 / 32768 = 999.98, which only rounding brings back to 1000.
  Set<uint16_t>(*u16, 1, 0, {65535, 1000, 0, 32768});
  u16->NonPreMultToPreMult();
  EXPECT_EQ(Get<uint16_t>(*u16, 0, 0), std::vector<uint16_t>({65535, 12345, 1, 65535}));
  EXPECT_EQ(Get<uint16_t>(*u16, 1, 0), std::vector<uint16_t>({32768, 500, 0, 32768}));
  u16->PreMultToNonPreMult();
  EXPECT_EQ(Get<uint16_t>(*u16, 1, 0), std::vector<uint16_t>({65535, 1000, 0, 32768}));

  auto f = NewImage(5, 1, 4, kPLPixelFloat);
  Set<float>(*f, 0, 0, {0.6f, 0.7f, -0.2f, 0.5f});
  // This alpha is below the 1e-7 floor, as are the 0 and -1 of the next two pixels, so their
  // colours stay as they are and no division by zero or sign flip takes place.
  Set<float>(*f, 1, 0, {0.6f, 0.7f, 0.2f, 5e-8f});
  Set<float>(*f, 2, 0, {0.6f, 0.7f, 0.2f, 0.0f});
  Set<float>(*f, 3, 0, {0.6f, 0.7f, 0.2f, -1.0f});
  // The float nearest to 1e-7 is slightly above the double 1e-7, so this pixel counts as being at
  // the floor and is converted.
  Set<float>(*f, 4, 0, {0.6f, 0.7f, 0.2f, 1e-7f});
  EXPECT_EQ(f->PreMultToNonPreMult(), 0);
  EXPECT_EQ(Get<float>(*f, 0, 0), std::vector<float>({1.2f, 1.4f, -0.4f, 0.5f})); // above 1 kept
  for (int x = 1; x <= 3; ++x)
    EXPECT_EQ(Get<float>(*f, x, 0), std::vector<float>({0.6f, 0.7f, 0.2f, At<float>(*f, x, 0, 3)}));
  // The reciprocal is computed first and then multiplied, which can differ from a direct division
  // in the last bit.
  EXPECT_EQ(At<float>(*f, 4, 0, 0), 0.6f * (1.0f / 1e-7f));
  Set<float>(*f, 0, 0, {0.6f, 0.7f, -0.2f, 0.5f});
  f->NonPreMultToPreMult();
  EXPECT_EQ(Get<float>(*f, 0, 0), std::vector<float>({0.3f, 0.35f, -0.1f, 0.5f}));
}

// The float step against the plain one-pixel formula, bit for bit, over alphas around the floor,
// special values and widths that leave every tail length of a four-pixel step.
TEST(AlphaConversion, FloatUnpremultiplyMatchesThePlainStepBitForBit) {
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  // The neighbours of this value, one step down and one step up, are among the alphas too, so a
  // floor that is off by a single float step shows.
  const float f7 = static_cast<float>(1e-7);
  const float alphas[] = {0.0f,
                          -0.0f,
                          -1.0f,
                          5e-8f,
                          std::nextafter(f7, 0.0f),
                          f7,
                          std::nextafter(f7, 1.0f),
                          1e-30f,
                          0.3f,
                          0.5f,
                          1.0f,
                          2.0f,
                          inf,
                          nan,
                          1.5e-38f,
                          3e-39f /* subnormal */,
                          0.999f};
  // Seven colours cycle against seventeen alphas. The lengths share no factor, so each pass
  // through the alphas pairs them with different colours.
  const float colours[] = {0.6f, -0.2f, 7.0f, 0.0f, nan, inf, 1e-38f};
  for (int64_t width : {1, 2, 3, 4, 5, 7, 8, 13}) {
    auto img = NewImage(width, 3, 4, kPLPixelFloat);
    std::vector<std::vector<float>> expected;
    // The counter runs on across rows and restarts for each width, so a given alpha lands in
    // different places of a four-pixel step: the sixth is at column 1 of the second row when the
    // width is 4, but at column 5 of the first when it is 13.
    int k = 0;
    for (int64_t y = 0; y < 3; ++y)
      for (int64_t x = 0; x < width; ++x, ++k) {
        const float a = alphas[k % std::size(alphas)];
        std::vector<float> px = {colours[k % std::size(colours)],
                                 colours[(k + 2) % std::size(colours)],
                                 static_cast<float>(k) * 0.01f, a};
        Set<float>(*img, x, y, {px[0], px[1], px[2], px[3]});
        // The comparison is made in double and negated on purpose: a NaN alpha is not less than
        // the floor, so it goes through the conversion. Writing a >= 1e-7 instead would skip it.
        if (!(static_cast<double>(a) < 1e-7)) {
          const float r = 1.0f / a;
          for (int c = 0; c < 3; ++c) px[c] *= r;
        }
        expected.push_back(px);
      }
    ASSERT_EQ(img->PreMultToNonPreMult(), 0);
    k = 0;
    for (int64_t y = 0; y < 3; ++y)
      for (int64_t x = 0; x < width; ++x, ++k) {
        const std::vector<float> got = Get<float>(*img, x, y);
        // Bytes are compared because NaN never equals itself and 0.0 equals -0.0, so a float
        // comparison would reject right results and hide a wrong sign. Sixteen bytes are the four
        // floats of a pixel.
        EXPECT_EQ(std::memcmp(got.data(), expected[k].data(), 16), 0)
            << width << " wide, pixel " << x << "," << y;
      }
  }
}

TEST(AlphaConversion, RefusedImagesStayUnchanged) {
  auto three = NewImage(2, 2, 3, kPLPixel8), half = NewImage(2, 2, 4, kPLPixelHalf),
       f255 = NewImage(2, 2, 4, kPLPixelFloat);
  // Float images convert only with a suitable maximum value, and 255 is refused. NaN is refused as
  // well, which matters because ordered comparisons with NaN are false and a check such as
  // "greater than" would let it through.
  f255->maxValue = 255.0f;
  auto fnan = NewImage(2, 2, 4, kPLPixelFloat);
  fnan->maxValue = std::numeric_limits<float>::quiet_NaN();
  for (auto* img : {three.get(), half.get(), f255.get(), fnan.get()}) {
    // Filled this way each float is about 3.0, alpha included, so either conversion would visibly
    // change the pixels if it ran.
    std::memset(img->pixels, 0x40, static_cast<size_t>(img->rowBytes * 2));
    Picture before = Read(*img);
    EXPECT_EQ(img->NonPreMultToPreMult(), kPLErrInvalid);
    EXPECT_EQ(img->PreMultToNonPreMult(), kPLErrInvalid);
    EXPECT_TRUE(Unchanged(*img, before));
  }
  // 8-bit images convert whatever their maximum; the alpha state is never touched.
  auto u8 = NewImage(1, 1, 4, kPLPixel8);
  u8->maxValue = 100.0f;
  Set<uint8_t>(*u8, 0, 0, {255, 100, 0, 128});
  EXPECT_EQ(u8->NonPreMultToPreMult(), 0);
  EXPECT_EQ(At<uint8_t>(*u8, 0, 0, 0), 128);
  EXPECT_EQ(u8->alphaState, 3);
}

// ---- ScaleFloat and ScaleValues --------------------------------------------------------------------

TEST(ScaleValues, ThresholdsAndIntegerRules) {
  auto f = NewImage(1, 1, 1, kPLPixelFloat);
  Set<float>(*f, 0, 0, {3.0f});
  // ScaleValues treats a factor this close to 1 as no change and leaves the pixel alone, while
  // ScaleFloat below multiplies by the very same factor. At 1.000002 ScaleValues does multiply, so
  // its tolerance lies between the two.
  EXPECT_EQ(f->ScaleValues(1.0000001f), 0);
  EXPECT_EQ(At<float>(*f, 0, 0, 0), 3.0f);
  EXPECT_EQ(f->ScaleFloat(1.0000001f), 0);
  EXPECT_EQ(At<float>(*f, 0, 0, 0), 3.0f * 1.0000001f);
  EXPECT_NE(At<float>(*f, 0, 0, 0), 3.0f);
  Set<float>(*f, 0, 0, {3.0f});
  EXPECT_EQ(f->ScaleValues(1.000002f), 0);
  EXPECT_EQ(At<float>(*f, 0, 0, 0), 3.0f * 1.000002f);
  EXPECT_EQ(f->ScaleFloat(1.0f), 0);

  // Inputs and outputs are held as 16-bit numbers for both depths and narrowed when an 8-bit image
  // is filled. Results are clamped and then truncated: 200 * 1.5 = 300 gives 255, 200 * -2 gives
  // 0, and 1001 * 0.999 = 999.999 gives 999.
  struct Case {
    int32_t type;
    float factor;
    std::initializer_list<uint16_t> in, out;
  } cases[] = {
      {kPLPixel8, 0.5f, {255, 1, 3}, {127, 0, 1}},     // truncated, not rounded
      {kPLPixel8, 1.5f, {200, 100, 0}, {255, 150, 0}}, // clamped, not wrapped to 44
      {kPLPixel8, -2.0f, {200, 0, 1}, {0, 0, 0}},
      {kPLPixel16, 2.0f, {40000, 3, 65535}, {65535, 6, 65535}},
      {kPLPixel16, 0.999f, {65535, 1001, 1}, {65469, 999, 0}},
  };
  for (const Case& c : cases) {
    auto img = NewImage(1, 1, 3, c.type);
    int32_t k = 0;
    for (uint16_t v : c.in) {
      if (c.type == kPLPixel8)
        At<uint8_t>(*img, 0, 0, k++) = static_cast<uint8_t>(v);
      else
        At<uint16_t>(*img, 0, 0, k++) = v;
    }
    EXPECT_EQ(img->ScaleValues(c.factor), 0);
    k = 0;
    for (uint16_t v : c.out) {
      uint16_t got = c.type == kPLPixel8 ? At<uint8_t>(*img, 0, 0, k) : At<uint16_t>(*img, 0, 0, k);
      EXPECT_EQ(got, v) << "factor " << c.factor << " channel " << k;
      ++k;
    }
  }
  auto u8 = NewImage(1, 1, 1, kPLPixel8), h = NewImage(1, 1, 1, kPLPixelHalf);
  EXPECT_EQ(h->ScaleValues(2.0f), kPLErrInvalid);
  // ScaleFloat takes float images only, whereas ScaleValues also handles the two integer depths.
  // Infinite and NaN factors are refused before any pixel is scaled.
  EXPECT_EQ(u8->ScaleFloat(2.0f), kPLErrInvalid);
  EXPECT_EQ(f->ScaleFloat(std::numeric_limits<float>::infinity()), kPLErrInvalid);
  EXPECT_EQ(u8->ScaleValues(std::numeric_limits<float>::quiet_NaN()), kPLErrInvalid);
}

// ---- dispatch ------------------------------------------------------------------------------------

TEST(Dispatch, DefaultDeviceWhenTheThreadIsNotInTheTable) {
  ComputeDevice fallback, other;
  // The table is filled in under the manager's lock and released before the lookups, which are
  // made as ordinary callers would make them.
  gDeviceManager->lock.Lock();
  gDeviceManager->defaultDevice = &fallback;
  gDeviceManager->perThreadMode = 1;
  gDeviceManager->threadIds[0] = 0x7fffff00; // some other thread
  gDeviceManager->threadDevice[0] = &other;
  gDeviceManager->threadDeviceIndex[0] = 4;
  gDeviceManager->lock.Unlock();
  EXPECT_EQ(DeviceManager::CurrentDevice(), &fallback);
  // The default device has no place in the thread table, so its index is -1 and not the 4 stored
  // for the other thread.
  EXPECT_EQ(DeviceManager::CurrentDeviceIndex(), -1);
  EXPECT_FALSE(OCLDeviceReady()); // the device is not ready
  // The manager holds pointers to the two local devices, so it has to be reset before they go out
  // of scope.
  gDeviceManager->Reset();
  EXPECT_EQ(DeviceManager::CurrentDevice(), nullptr);
}

TEST(Dispatch, BoundDeviceFollowsEachOperationsModeValue) {
  // Ties an operation to the global that selects its variant. The wrappers share one signature, so
  // a single loop can drive them all; those that need no source ignore the second image.
  struct Case {
    const char* name;
    int32_t* mode;
    std::function<int32_t(PLImage&, PLImage&)> run;
    bool shortRule; // mode values other than 2 run the CPU version
  };
  const Case cases[] = {
      {"CompositePreMult", &gOpenCLModeCompositePreMult,
       [](PLImage& d, PLImage& s) { return d.CompositePreMult(0, 0, &s, 0, 0, 1, 1); }, false},
      {"Copy", &gOpenCLModeCopy, [](PLImage& d, PLImage& s) { return d.Copy(&s); }, false},
      {"ZeroImage", &gOpenCLModeZeroImage, [](PLImage& d, PLImage&) { return d.ZeroImage(); },
       false},
      {"Invert1Channel", &gOpenCLModeInvert1Channel,
       [](PLImage& d, PLImage&) { return d.Invert1Channel(); }, false},
      {"ScaleFloat", &gOpenCLModeScaleFloat,
       [](PLImage& d, PLImage&) { return d.ScaleFloat(0.5f); }, false},
      {"RectCopy", &gOpenCLModeRectCopy,
       [](PLImage& d, PLImage& s) { return d.RectCopy(0, 0, &s, 0, 0, 1, 1); }, false},
      {"RectCopyConvert", &gOpenCLModeRectCopyConvert,
       [](PLImage& d, PLImage& s) { return d.RectCopyConvert(0, 0, &s, 1, 1, 1, 1); }, false},
      {"CopyCHannelIntoCHannel", &gOpenCLModeCopyCHannelIntoCHannel,
       [](PLImage& d, PLImage& s) { return d.CopyCHannelIntoCHannel(0, &s, 1); }, false},
      {"ImageClamp01", &gOpenCLModeImageClamp01,
       [](PLImage& d, PLImage&) { return PLImageClamp01(&d); }, false},
      {"ImageClearColor", &gOpenCLModeImageClearColor,
       [](PLImage& d, PLImage&) { return PLImageClearColor(&d, 1, 1, 1, 1); }, false},
      {"ImageClearChannel", &gOpenCLModeImageClearChannel,
       [](PLImage& d, PLImage&) { return PLImageClearChannel(&d, 1, 0.5f); }, false},
      {"ScaleChannel", &gOpenCLModeScaleChannel,
       [](PLImage& d, PLImage&) { return PLScaleChannel(&d, 0, 3.0f); }, false},
      {"AlphaIsFullOff", &gOpenCLModeAlphaIsFullOff,
       [](PLImage& d, PLImage&) {
         // Alpha is cleared first so that the true answer is the one to look for. This call is
         // dispatched by its own mode value, not by the one under test.
         PLImageClearChannel(&d, 3, 0.0f);
         // 100 stands for true because it can't be confused with false or with one of the mode
         // values 0, 5 and 2.
         return PLAlphaIsFullOff(&d) ? 100 : 0;
       },
       false},
      {"AlphaIsNotFullOn", &gOpenCLModeAlphaIsNotFullOn,
       [](PLImage& d, PLImage&) { return PLAlphaIsNotFullOn(&d) ? 100 : 0; }, false},
      {"NonPreMultToPreMult", &gOpenCLModeNonPreMultToPreMult,
       [](PLImage& d, PLImage&) { return d.NonPreMultToPreMult(); }, true},
      {"PreMultToNonPreMult", &gOpenCLModePreMultToNonPreMult,
       [](PLImage& d, PLImage&) { return d.PreMultToNonPreMult(); }, true},
      {"PremultiplyRGBA", &gOpenCLModePremultiplyRGBA,
       [](PLImage& d, PLImage&) { return PLPremultiplyRGBA(&d); }, true},
  };
  const Picture dstPic = MakePicture(3, 2, 4, kPLPixelFloat, 7);
  const Picture srcPic = MakePicture(3, 2, 4, kPLPixelFloat, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The CPU result with no device at all.
    PaddedImage d0 = Wrap(dstPic, kLayouts[0]), s0 = Wrap(srcPic, kLayouts[0]);
    int32_t cpuResult = c.run(*d0.image, *s0.image);
    Picture cpu = Read(*d0.image);
    const bool test = std::string(c.name).rfind("Alpha", 0) == 0; // answers, changes nothing
    // Guards against an empty check: if the CPU run left the picture as it was, "did nothing" and
    // "did the work" would look the same in the comparisons below.
    ASSERT_TRUE(test ? cpuResult == 100 : !(cpu == dstPic)) << "the case must show its work";

    // The device is bound only after the reference run, and its scope ends with this case, so the
    // next reference run again starts without one.
    BoundDevice bound;
    // 0 selects the CPU version, 2 the OpenCL one, and 5 stands for any value that is neither.
    for (int32_t mode : {0, 5, 2}) {
      bound.Mode(c.mode, mode);
      // Each mode gets fresh images, since most operations change the destination in place.
      PaddedImage d = Wrap(dstPic, kLayouts[0]), s = Wrap(srcPic, kLayouts[0]);
      if (mode == 2) {
        // The OpenCL variant is reached: a device that is not ready gives it no OpenCL image.
        try {
          c.run(*d.image, *s.image);
          // Reached only if the call returns normally, which means that no OpenCL image was asked
          // for.
          ADD_FAILURE() << "OpenCL variant not reached";
        } catch (PLErr e) {
          EXPECT_EQ(e, kPLErrGPUMemory);
        }
      } else if (mode == 0 || c.shortRule) {
        EXPECT_EQ(c.run(*d.image, *s.image), cpuResult);
        EXPECT_TRUE(Read(*d.image) == cpu);
      } else {
        // Any other mode with a device: no work; a value-returning dispatcher returns the mode,
        // a test answers false.
        EXPECT_EQ(c.run(*d.image, *s.image), test ? 0 : mode);
        // The answer-only cases are left out here because the AlphaIsFullOff wrapper clears the
        // alpha channel itself, so its picture differs from the original even when the test does
        // no work.
        if (!test) {
          EXPECT_TRUE(Read(*d.image) == dstPic);
        }
      }
    }
  }
}

TEST(Dispatch, DetectAlphaStateWithAnUnknownModeMakesTheImageOpaque) {
  auto img = NewImage(2, 1, 4, kPLPixel8);
  BoundDevice bound;
  // With mode 5 the alpha test does no work and answers false, meaning "not partly transparent".
  // The detection relies on that answer, so it reports an opaque image although the alpha bytes
  // are 0.
  bound.Mode(&gOpenCLModeAlphaIsNotFullOn, 5);
  EXPECT_EQ(PLDetectAlphaState(img.get(), true), kPLAlphaOpaque);
  // The detected state is stored in the image as well as returned, so both have to agree.
  EXPECT_EQ(img->alphaState, kPLAlphaOpaque);
}

} // namespace
