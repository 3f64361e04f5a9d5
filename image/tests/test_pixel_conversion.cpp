// Rectangle copies between pixel types (cast versus converting copy) and the channel copy.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image/pixels/WholeImage.h"
#include "testsupport/layouts.h"

namespace {
using namespace vtest;

// One-channel 1 x n images holding the given values.
template <class T> std::unique_ptr<PLImage> Column(int32_t type, std::initializer_list<T> values) {
  // The values run along x in a single row, so the image is as wide as the list is long. T must be
  // the storage type that goes with the type code, since nothing here checks that the two agree.
  auto img = NewImage(static_cast<int64_t>(values.size()), 1, 1, type);
  int64_t x = 0;
  for (T v : values) At<T>(*img, x++, 0, 0) = v;
  return img;
}

// Reads row 0, channel 0 only, which is all that a Column image holds. T has to match the image's
// pixel type here too.
template <class T> std::vector<T> Values(const PLImage& img) {
  std::vector<T> v;
  for (int64_t x = 0; x < img.width; ++x) v.push_back(At<T>(img, x, 0, 0));
  return v;
}

TEST(RectCopy, CastKeepsNumbersConvertRescales) {
  auto s16 = Column<uint16_t>(kPLPixel16, {300, 65535, 256});
  auto d = NewImage(3, 1, 1, kPLPixel8);
  // The plain copy keeps the low 8 bits: 300 - 256 = 44, 65535 gives 255 and 256 gives 0.
  EXPECT_EQ(d->RectCopy(0, 0, s16.get(), 0, 0, 3, 1), 0);
  EXPECT_EQ(Values<uint8_t>(*d), std::vector<uint8_t>({44, 255, 0}));
  // The same source rescaled by 255/65535 and rounded: 300 becomes 1.17 and 256 becomes 0.996, so
  // both end at 1.
  EXPECT_EQ(d->RectCopyConvert(0, 0, s16.get(), 0, 0, 3, 1), 0);
  EXPECT_EQ(Values<uint8_t>(*d), std::vector<uint8_t>({1, 255, 1}));

  auto sf =
      Column<float>(kPLPixelFloat, {0.3f, 3.7f, -1.5f, std::numeric_limits<float>::quiet_NaN()});
  auto d4 = NewImage(4, 1, 1, kPLPixel8);
  d4->RectCopy(0, 0, sf.get(), 0, 0, 4, 1);
  // The cast drops the fraction first and then keeps the low 8 bits, so -1.5 becomes -1 and then
  // 255. NaN is expected as 0.
  EXPECT_EQ(Values<uint8_t>(*d4), std::vector<uint8_t>({0, 3, 255, 0}));
  d4->RectCopyConvert(0, 0, sf.get(), 0, 0, 4, 1);
  // Converting scales by 255 and adds a half before truncating, so 0.3 gives 76.5 + 0.5 = 77. Here
  // 3.7 and -1.5 are clamped to the ends of the range instead of wrapping.
  EXPECT_EQ(Values<uint8_t>(*d4), std::vector<uint8_t>({77, 255, 0, 0}));

  // The other casts: zero extension, truncation with low 16 bits, plain values as floats.
  auto d16 = NewImage(3, 1, 1, kPLPixel16);
  auto s8 = Column<uint8_t>(kPLPixel8, {0, 200, 255});
  d16->RectCopy(0, 0, s8.get(), 0, 0, 3, 1);
  EXPECT_EQ(Values<uint16_t>(*d16), std::vector<uint16_t>({0, 200, 255}));
  auto big = Column<float>(kPLPixelFloat, {70000.9f, -1.0f, 3e9f});
  d16->RectCopy(0, 0, big.get(), 0, 0, 3, 1);
  // 70000 - 65536 = 4464, and -1 wraps to 65535. 3e9 does not fit a signed 32-bit integer; the
  // expected result is 0, not its own low 16 bits, which would be 24064.
  EXPECT_EQ(Values<uint16_t>(*d16), std::vector<uint16_t>({4464, 65535, 0}));
  auto df = NewImage(3, 1, 1, kPLPixelFloat);
  df->RectCopy(0, 0, s16.get(), 0, 0, 3, 1);
  EXPECT_EQ(Values<float>(*df), std::vector<float>({300.0f, 65535.0f, 256.0f}));
}

// The conversions with default maxima, through both converting operations.
TEST(RectCopyConvert, DefaultMaximaTable) {
  // The inputs sit on both sides of the rounding step: 129 * 255/65535 is 0.502 and rounds to 1,
  // while 128 gives 0.498 and rounds to 0. Likewise 0.00196 * 255 is just under a half and 0.00197
  // * 255 just over it.
  struct Case {
    int32_t dstType, srcType;
    std::vector<double> in, out;
  } cases[] = {
      {kPLPixel8, kPLPixel16, {65535, 32768, 129, 128}, {255, 128, 1, 0}},
      {kPLPixel16, kPLPixel8, {0, 1, 128, 255}, {0, 257, 32896, 65535}},
      {kPLPixelFloat, kPLPixel8, {255, 128}, {1.0, 0.50196081399917603}},
      {kPLPixelFloat, kPLPixel16, {65535, 0}, {1.0, 0.0}},
      {kPLPixel8, kPLPixelFloat, {0.5, 1.0, 1.5, -0.1, 0.00196, 0.00197}, {128, 255, 255, 0, 0, 1}},
      {kPLPixel16, kPLPixelFloat, {0.5, 1.0}, {32768, 65535}},
  };
  // Any type other than 8 or 16 bits is written as float, so a new table row with another pixel
  // type needs its own branch here and in get.
  auto put = [](PLImage& img, int64_t x, int32_t ch, double v) {
    if (img.pixelType == kPLPixel8)
      At<uint8_t>(img, x, 0, ch) = static_cast<uint8_t>(v);
    else if (img.pixelType == kPLPixel16)
      At<uint16_t>(img, x, 0, ch) = static_cast<uint16_t>(v);
    else
      At<float>(img, x, 0, ch) = static_cast<float>(v);
  };
  auto get = [](const PLImage& img, int64_t x, int32_t ch) -> double {
    if (img.pixelType == kPLPixel8) return At<uint8_t>(img, x, 0, ch);
    if (img.pixelType == kPLPixel16) return At<uint16_t>(img, x, 0, ch);
    return At<float>(img, x, 0, ch);
  };
  for (const Case& c : cases) {
    int64_t n = static_cast<int64_t>(c.in.size());
    // Two channels with the values in channel 1 only: the rectangle copy must leave them in
    // channel 1, while the channel copy moves them to channel 0. Mixed-up channel indices would
    // therefore show.
    auto src = NewImage(n, 1, 2, c.srcType);
    for (int64_t x = 0; x < n; ++x) put(*src, x, 1, c.in[static_cast<size_t>(x)]);
    auto viaRect = NewImage(n, 1, 2, c.dstType), viaChannel = NewImage(n, 1, 2, c.dstType);
    EXPECT_EQ(viaRect->RectCopyConvert(0, 0, src.get(), 0, 0, n, 1), 0);
    EXPECT_EQ(viaChannel->CopyCHannelIntoCHannel(0, src.get(), 1), 0);
    for (int64_t x = 0; x < n; ++x) {
      double expected = c.out[static_cast<size_t>(x)];
      EXPECT_EQ(get(*viaRect, x, 1), expected) << c.dstType << " from " << c.srcType << " at " << x;
      EXPECT_EQ(get(*viaChannel, x, 0), expected)
          << c.dstType << " from " << c.srcType << " at " << x;
    }
  }
}

// Every 16-bit value into 8 bits and back, against the scaling rule written out here.
TEST(RectCopyConvert, AllIntegerValuesMatchTheScalingRule) {
  // One pixel for each 16-bit value, so x is both the position and the value stored there.
  const int64_t n = 65536;
  auto s16 = NewImage(n, 1, 1, kPLPixel16);
  for (int64_t x = 0; x < n; ++x) At<uint16_t>(*s16, x, 0, 0) = static_cast<uint16_t>(x);
  auto d8 = NewImage(n, 1, 1, kPLPixel8);
  d8->RectCopyConvert(0, 0, s16.get(), 0, 0, n, 1);
  // The comparison below is exact, so the factor is formed in float and applied before the half is
  // added. Working in double could move a value that lies close to a rounding step.
  const float down = 255.0f / 65535.0f;
  for (int64_t x = 0; x < n; ++x)
    ASSERT_EQ(At<uint8_t>(*d8, x, 0, 0), static_cast<int>(static_cast<float>(x) * down + 0.5f))
        << x;
  auto back = NewImage(n, 1, 1, kPLPixel16);
  // 65535 / 255 is exactly 257, so the way back up is a whole-number multiplication with no
  // rounding.
  back->RectCopyConvert(0, 0, d8.get(), 0, 0, n, 1);
  for (int64_t x = 0; x < n; ++x)
    ASSERT_EQ(At<uint16_t>(*back, x, 0, 0), 257 * At<uint8_t>(*d8, x, 0, 0)) << x;
}

TEST(RectCopyConvert, MaximaDecideBetweenByteCopyAndScaling) {
  auto s = Column<float>(kPLPixelFloat, {255.0f, 100.0f, std::numeric_limits<float>::quiet_NaN()});
  auto d = NewImage(3, 1, 1, kPLPixelFloat);
  s->maxValue = 255.0f;
  d->RectCopyConvert(0, 0, s.get(), 0, 0, 3, 1);
  EXPECT_EQ(At<float>(*d, 0, 0, 0), 1.0f);
  // Written as factor times value, because 100.0f / 255.0f may differ in the last bit and
  // EXPECT_EQ allows no tolerance.
  EXPECT_EQ(At<float>(*d, 1, 0, 0), (1.0f / 255.0f) * 100.0f);
  // Equal maxima: the bytes themselves, NaN payload included.
  uint32_t payload = 0x7fc01234;
  // The bits are put in with memcpy so that no float operation can alter the payload. The check
  // then goes through Read, since NaN never equals itself when compared as a float.
  std::memcpy(&At<float>(*s, 2, 0, 0), &payload, 4);
  d->maxValue = 255.0f;
  d->RectCopyConvert(0, 0, s.get(), 0, 0, 3, 1);
  EXPECT_EQ(Read(*d), Read(*s));

  // 8-bit images of different maxima scale; the channel copy between 8-bit images never does.
  auto a = Column<uint8_t>(kPLPixel8, {200}), b = NewImage(1, 1, 1, kPLPixel8);
  a->maxValue = 100.0f;
  b->RectCopyConvert(0, 0, a.get(), 0, 0, 1, 1);
  EXPECT_EQ(At<uint8_t>(*b, 0, 0, 0), 255); // 510 clamped
  // Only the maxima differ from a plain copy here (100 against 255), and the channel copy ignores
  // them: 200 stays 200.
  b->CopyCHannelIntoCHannel(0, a.get(), 0);
  EXPECT_EQ(At<uint8_t>(*b, 0, 0, 0), 200);
}

TEST(RectCopyConvert, DifferentChannelCountsStayInsideEachPixel) {
  auto rgb = NewImage(2, 1, 3, kPLPixel8);
  Set<uint8_t>(*rgb, 1, 0, {255, 0, 51});
  auto rgba = NewImage(2, 1, 4, kPLPixelFloat);
  rgba->RectCopyConvert(0, 0, rgb.get(), 0, 0, 2, 1);
  // The source has no fourth channel, so the destination's is filled with the full value, 1.0.
  EXPECT_EQ(Get<float>(*rgba, 1, 0),
            std::vector<float>({1.0f, 0.0f, (1.0f / 255.0f) * 51.0f, 1.0f}));

  auto grey = NewImage(2, 1, 1, kPLPixel16);
  Set<uint16_t>(*grey, 0, 0, {65535});
  auto out = NewImage(2, 1, 4, kPLPixel8);
  // Fills both pixels with 9, so a channel that the conversion failed to write would still show 9
  // instead of 0 or 255.
  std::memset(out->pixels, 9, 8);
  out->RectCopyConvert(0, 0, grey.get(), 0, 0, 2, 1);
  // Grey goes into channel 0 only and is not spread over the colours; the middle channels become 0
  // and the last one 255.
  EXPECT_EQ(Get<uint8_t>(*out, 0, 0), std::vector<uint8_t>({255, 0, 0, 255}));

  // Wider source into a narrower destination: only the shared channels (exact-size images, so
  // a write past a pixel would be caught by the address checks).
  auto one = NewImage(2, 1, 1, kPLPixelFloat);
  auto src4 = NewImage(2, 1, 4, kPLPixel8);
  Set<uint8_t>(*src4, 1, 0, {51, 1, 2, 3});
  one->RectCopyConvert(0, 0, src4.get(), 0, 0, 2, 1);
  EXPECT_EQ(Values<float>(*one), std::vector<float>({0.0f, (1.0f / 255.0f) * 51.0f}));
}

TEST(RectCopy, WholeImageEqualsCopyAndRectanglesLandInPlace) {
  Picture pic = MakePicture(6, 5, 3, kPLPixel16, 3);
  PaddedImage src = Wrap(pic, {1, 8});
  auto a = NewImage(6, 5, 3, kPLPixel16), b = NewImage(6, 5, 3, kPLPixel16);
  a->RectCopy(0, 0, src.image.get(), 0, 0, 6, 5);
  b->Copy(src.image.get());
  EXPECT_EQ(Read(*a), pic);
  EXPECT_EQ(Read(*b), pic);

  auto c = NewImage(4, 4, 3, kPLPixel16);
  // The arguments are destination x and y, the source, source x and y, then width and height. The
  // 2 x 2 block from (3, 1) lands at (1, 2), hence the x + 2 and y - 1 in the lookup below.
  EXPECT_EQ(c->RectCopy(1, 2, src.image.get(), 3, 1, 2, 2), 0);
  for (int64_t y = 0; y < 4; ++y)
    for (int64_t x = 0; x < 4; ++x) {
      bool inside = x >= 1 && x < 3 && y >= 2 && y < 4;
      // Pixels outside the rectangle must still hold the zeros the new image started with.
      std::vector<uint16_t> expected =
          inside ? Get<uint16_t>(*src.image, x + 2, y - 1) : std::vector<uint16_t>(3, 0);
      EXPECT_EQ(Get<uint16_t>(*c, x, y), expected) << x << "," << y;
    }

  // A rectangle shifted within one image reads every row before it is overwritten.
  PaddedImage self = Wrap(pic, {0, 0});
  // The rectangle moves one row down and one column right, so source and destination overlap.
  // Copying in place from the top row down would overwrite row 1 before it was read and repeat row
  // 0 down the image.
  self.image->RectCopy(1, 1, self.image.get(), 0, 0, 5, 4);
  for (int64_t y = 1; y < 5; ++y)
    for (int64_t x = 1; x < 6; ++x) {
      // The expected pixels come from pic again, because self.image no longer holds its original
      // content.
      PaddedImage orig = Wrap(pic, {0, 0});
      EXPECT_EQ(Get<uint16_t>(*self.image, x, y), Get<uint16_t>(*orig.image, x - 1, y - 1));
    }
}

TEST(RectCopy, RefusalsAndBoundsLeaveTheDestinationAlone) {
  auto d8 = NewImage(3, 3, 4, kPLPixel8);
  // A non-zero pattern, so that a stray write from the zero-filled sources would show in the
  // comparison at the end.
  std::memset(d8->pixels, 0x5A, static_cast<size_t>(d8->rowBytes * 3));
  Picture before = Read(*d8);
  auto half = NewImage(3, 3, 4, kPLPixelHalf), s8 = NewImage(3, 3, 4, kPLPixel8),
       three = NewImage(3, 3, 3, kPLPixel8);
  // Unsupported pixel types and mismatched channel counts come back as return codes, whereas
  // rectangles outside an image and a null source throw.
  EXPECT_EQ(d8->RectCopy(0, 0, half.get(), 0, 0, 3, 3), kPLErrInvalid);
  EXPECT_EQ(d8->RectCopyConvert(0, 0, half.get(), 0, 0, 3, 3), kPLErrInvalid);
  EXPECT_EQ(d8->CopyCHannelIntoCHannel(0, half.get(), 0), kPLErrInvalid);
  EXPECT_EQ(half->RectCopyConvert(0, 0, d8.get(), 0, 0, 3, 3), kPLErrInvalid);
  // The plain copy insists on equal channel counts, unlike the converting copy, which accepts 3
  // channels into 4.
  EXPECT_EQ(d8->RectCopy(0, 0, three.get(), 0, 0, 3, 3), kPLErrIncompatible);
  // Columns 1 to 3 do not fit a width of 3. The next call breaks the source's bounds instead,
  // asking for rows 2 and 3 of 3.
  EXPECT_THROW(d8->RectCopy(1, 0, s8.get(), 0, 0, 3, 1), PLErr);
  EXPECT_THROW(d8->RectCopy(0, 0, s8.get(), 0, 2, 1, 2), PLErr);
  EXPECT_THROW(d8->RectCopyConvert(-1, 0, s8.get(), 0, 0, 1, 1), PLErr);
  EXPECT_THROW(d8->RectCopyConvert(0, 0, nullptr, 0, 0, 1, 1), PLErr);
  EXPECT_EQ(d8->RectCopy(0, 0, s8.get(), 0, 0, 0, 3), 0); // no columns: nothing
  EXPECT_EQ(d8->RectCopyConvert(0, 0, s8.get(), 0, 0, 3, -1), 0);
  EXPECT_TRUE(Unchanged(*d8, before));
  // Half images of one maximum copy as bytes.
  std::memset(half->pixels, 0x3c, static_cast<size_t>(half->rowBytes * 3));
  auto h2 = NewImage(3, 3, 4, kPLPixelHalf);
  EXPECT_EQ(h2->RectCopyConvert(0, 0, half.get(), 1, 1, 2, 2), 0);
  EXPECT_EQ(At<uint16_t>(*h2, 1, 1, 3), 0x3c3c);
}

TEST(CopyCHannelIntoCHannel, ScalingClampsAndOtherChannelsSurvive) {
  auto rgba = NewImage(2, 1, 4, kPLPixel8);
  Set<uint8_t>(*rgba, 0, 0, {1, 2, 3, 255});
  Set<uint8_t>(*rgba, 1, 0, {1, 2, 3, 51});
  auto mask = NewImage(2, 1, 1, kPLPixelFloat, 1);
  EXPECT_EQ(mask->CopyCHannelIntoCHannel(0, rgba.get(), 3), 0);
  // Only the fourth channel is taken: 255 becomes 1.0 and 51 becomes 0.2, computed with the same
  // factor so that the comparison can be exact.
  EXPECT_EQ(Values<float>(*mask), std::vector<float>({1.0f, 51.0f * (1.0f / 255.0f)}));

  auto f = Column<float>(kPLPixelFloat, {1.2f, -0.3f});
  auto d = NewImage(2, 1, 3, kPLPixel8);
  Set<uint8_t>(*d, 0, 0, {7, 8, 9});
  d->CopyCHannelIntoCHannel(1, f.get(), 0);
  // 1.2 clamps to 255 in channel 1 while 7 and 9 on either side stay. In the next pixel -0.3
  // clamps to 0.
  EXPECT_EQ(Get<uint8_t>(*d, 0, 0), std::vector<uint8_t>({7, 255, 9}));
  EXPECT_EQ(Get<uint8_t>(*d, 1, 0), std::vector<uint8_t>({0, 0, 0}));
  // A float source stops at the destination's own maximum.
  d->maxValue = 100.0f;
  d->CopyCHannelIntoCHannel(2, f.get(), 0);
  EXPECT_EQ(At<uint8_t>(*d, 0, 0, 2), 100);

  // Capturing has to start before the refused call, since the message is checked word for word.
  testing::internal::CaptureStderr();
  auto wide = NewImage(3, 1, 1, kPLPixelFloat);
  Picture before = Read(*d);
  // Images of different size, 3 pixels against 2, give a message and a return code. Channel
  // indices out of range throw instead, as the last three calls show.
  EXPECT_EQ(d->CopyCHannelIntoCHannel(0, wide.get(), 0), kPLErrIncompatible);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "CopyCHannelIntoCHannel: incompatible images!\n");
  EXPECT_TRUE(Unchanged(*d, before));
  EXPECT_THROW(d->CopyCHannelIntoCHannel(3, f.get(), 0), PLErr);
  EXPECT_THROW(d->CopyCHannelIntoCHannel(0, f.get(), 1), PLErr);
  EXPECT_THROW(d->CopyCHannelIntoCHannel(-1, f.get(), 0), PLErr);
}

} // namespace
