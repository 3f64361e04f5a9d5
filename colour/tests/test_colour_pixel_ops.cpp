// Colour inversion, mask multiplication and the transparent-with-colour test.
#include <gtest/gtest.h>

#include <cmath>

#include "colour/ColourOps.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/random.h"

using namespace vtest;

TEST(InvertRGB, ValuesAlphaAndTwiceIsIdentity) {
  for (int32_t type : {kPLPixel8, kPLPixel16}) {
    // The fifth argument sets the row orientation, so the 8-bit and 16-bit passes between them
    // start from both row orders.
    auto img = NewImage(37, 21, 4, type, type == kPLPixel16);
    SetBytes(*img, NoiseBytes(Bytes(*img).size(), 7u + static_cast<uint32_t>(type)));
    const auto before = Bytes(*img);
    ASSERT_EQ(InvertRGB(img.get()), 0);
    if (type == kPLPixel8) {
      // Four bytes per pixel, so offset 4 * 5 = 20 is the red byte of pixel 5 in row 0.
      const uint8_t* b = before.data() + 4 * 5;
      EXPECT_EQ(At<uint8_t>(*img, 5, 0, 0), 255 - b[0]);
      EXPECT_EQ(At<uint8_t>(*img, 5, 0, 2), 255 - b[2]);
      EXPECT_EQ(At<uint8_t>(*img, 5, 0, 3), b[3]);
    }
    // Into another image (of the other orientation): the same values, the source untouched.
    auto into = NewImage(37, 21, 4, type, type != kPLPixel16);
    // img is already inverted here, so inverting it into the other image must give back the
    // original bytes. The in-place call that follows gives them too only if this one left its
    // source alone.
    ASSERT_EQ(InvertRGBInto(into.get(), img.get()), 0);
    ASSERT_EQ(InvertRGB(img.get()), 0);
    EXPECT_EQ(Bytes(*into), before) << "type " << type;
    EXPECT_EQ(Bytes(*img), before) << "type " << type;
  }
  auto f = NewImage(2, 1, 4, kPLPixelFloat);
  // Float inversion is 1 - v with no clamp: 1.5 becomes -0.5 and -0.5 becomes 1.5. These values
  // are exact in binary, so plain equality holds, and alpha stays 0.3.
  Set<float>(*f, 0, 0, {0.25f, 1.5f, -0.5f, 0.3f});
  ASSERT_EQ(InvertRGB(f.get()), 0);
  EXPECT_EQ(At<float>(*f, 0, 0, 0), 0.75f);
  EXPECT_EQ(At<float>(*f, 0, 0, 1), -0.5f);
  EXPECT_EQ(At<float>(*f, 0, 0, 2), 1.5f);
  EXPECT_EQ(At<float>(*f, 0, 0, 3), 0.3f);
}

TEST(InvertRGB, RefusesWhatItCannotInvert) {
  auto three = NewImage(2, 2, 3, kPLPixel8);
  auto half = NewImage(2, 2, 4, kPLPixelHalf);
  EXPECT_EQ(InvertRGB(nullptr), kPLErrInvalid);
  EXPECT_EQ(InvertRGB(three.get()), kPLErrInvalid);
  EXPECT_EQ(InvertRGB(half.get()), kPLErrInvalid);
  // 2 x 2 pixels x 4 channels x 2 bytes is 32 bytes, all still zero: a refused image must not be
  // written.
  EXPECT_EQ(Bytes(*half), std::vector<uint8_t>(32, 0));
}

// Integer products are v x m / maximum, plus 0.5, then truncated. For 8 bits, 1 x 128 / 255 =
// 0.502 gives 1.002 and so 1; for 16 bits, 3 x 32768 / 65535 = 1.50002 gives 2. Float is the bare
// product, neither rounded nor clamped, so 2 x -1 stays -2.
TEST(MultiplyByMask, RoundsAgainstTheImageMaximum) {
  struct Case {
    int32_t type;
    float v, m, expected;
  } cases[] = {
      {kPLPixel8, 200, 255, 200},
      {kPLPixel8, 200, 128, 100}, // 100.9 truncated
      {kPLPixel8, 1, 128, 1},
      {kPLPixel8, 255, 0, 0},
      {kPLPixel16, 65535, 65535, 65535},
      {kPLPixel16, 40000, 32768, 20000}, // 20000.305 + 0.5
      {kPLPixel16, 3, 32768, 2},
      {kPLPixelFloat, 0.5f, 0.25f, 0.125f},
      {kPLPixelFloat, 2.0f, -1.0f, -2.0f},
  };
  for (const Case& c : cases) {
    auto img = NewImage(3, 2, 1, c.type), mask = NewImage(3, 2, 1, c.type, 1);
    auto put = [&](PLImage& i, float v) {
      for (int64_t y = 0; y < 2; ++y)
        for (int64_t x = 0; x < 3; ++x) {
          if (c.type == kPLPixel8) At<uint8_t>(i, x, y, 0) = static_cast<uint8_t>(v);
          if (c.type == kPLPixel16) At<uint16_t>(i, x, y, 0) = static_cast<uint16_t>(v);
          if (c.type == kPLPixelFloat) At<float>(i, x, y, 0) = v;
        }
    };
    put(*img, c.v);
    put(*mask, c.m);
    ASSERT_EQ(MultiplyByMask(img.get(), mask.get()), 0);
    // Reads the last pixel of the last row. Every 8-bit and 16-bit value fits a float exactly, so
    // one exact comparison serves all three types.
    float got = c.type == kPLPixel8    ? At<uint8_t>(*img, 2, 1, 0)
                : c.type == kPLPixel16 ? At<uint16_t>(*img, 2, 1, 0)
                                       : At<float>(*img, 2, 1, 0);
    EXPECT_EQ(got, c.expected) << "type " << c.type << " v " << c.v << " m " << c.m;
  }
  // b differs from a only in pixel type and c only in height; either mismatch is refused.
  auto a = NewImage(3, 2, 1, kPLPixel8), b = NewImage(3, 2, 1, kPLPixel16),
       c = NewImage(3, 3, 1, kPLPixel8);
  EXPECT_EQ(MultiplyByMask(a.get(), b.get()), kPLErrInvalid);
  EXPECT_EQ(MultiplyByMask(a.get(), c.get()), kPLErrInvalid);
  EXPECT_EQ(MultiplyByMask(a.get(), nullptr), kPLErrInvalid);
}

TEST(NotZeroRGBWhereAlphaIsZero, FindsColourUnderZeroAlphaAnywhere) {
  for (int32_t workers : {1, 8}) {
    Processors w(workers);
    for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
      auto img = NewImage(9, 70, 4, type, 1);
      // Starts true so that the call has to write false itself when nothing is found.
      bool found = true;
      // Transparent pixels are all black; opaque ones carry colour.
      for (int64_t y = 0; y < 70; y += 2)
        for (int64_t x = 0; x < 9; ++x) {
          if (type == kPLPixel8) Set<uint8_t>(*img, x, y, {9, 9, 9, 1});
          if (type == kPLPixel16) Set<uint16_t>(*img, x, y, {9, 9, 9, 1});
          // Alpha 1e-6 must still count as non-zero, while the 5e-8 used further down must count
          // as zero, so the float test has a small tolerance between the two.
          if (type == kPLPixelFloat) Set<float>(*img, x, y, {0.5f, 0.5f, 0.5f, 1e-6f});
        }
      ASSERT_EQ(QVNotZeroRGBWhereAlphaIsZero(img.get(), found), 0);
      EXPECT_FALSE(found);
      // All three spots lie in odd rows, which the loop above left transparent black: the first
      // such row, the very last pixel and one near the middle.
      for (auto [x, y] : {std::pair<int64_t, int64_t>{0, 1}, {8, 69}, {4, 33}}) {
        auto copy = NewImage(9, 70, 4, type);
        SetBytes(*copy, Bytes(*img));
        // A single blue step of 1 under zero alpha is enough to be reported.
        if (type == kPLPixel8) At<uint8_t>(*copy, x, y, 2) = 1;
        if (type == kPLPixel16) At<uint16_t>(*copy, x, y, 2) = 1;
        if (type == kPLPixelFloat) Set<float>(*copy, x, y, {0.5f, 0.0f, 0.0f, 5e-8f});
        ASSERT_EQ(QVNotZeroRGBWhereAlphaIsZero(copy.get(), found), 0);
        EXPECT_TRUE(found) << "type " << type << " at " << x << "," << y;
      }
    }
  }
  auto three = NewImage(2, 2, 3, kPLPixel8);
  // A refused image must also reset the flag to false, not leave the caller's old value.
  bool found = true;
  EXPECT_EQ(QVNotZeroRGBWhereAlphaIsZero(three.get(), found), kPLErrInvalid);
  EXPECT_FALSE(found);
}

TEST(ColourPixelOps, LayoutsGiveTheSameLogicalResult) {
  // The same 8-bit picture top-down, bottom-up and padded: inversion and mask products agree
  // and no padding byte changes.
  const int64_t w = 13, h = 40;
  const auto rgba = NoiseBytes(static_cast<size_t>(w * h * 4), 3u);
  const auto grey = NoiseBytes(static_cast<size_t>(w * h), 5u);
  const auto mask = NoiseBytes(static_cast<size_t>(w * h), 9u);
  std::vector<uint8_t> invRef, mulRef;
  for (auto [bottomUp, pad] : {std::pair<int32_t, int32_t>{0, 0}, {1, 0}, {0, 12}, {1, 7}}) {
    PaddedImage a(w, h, 4, kPLPixel8, bottomUp, pad);
    PaddedImage g(w, h, 1, kPLPixel8, bottomUp, pad);
    // The mask runs in the opposite row order to the grey image, so the product must match rows by
    // their logical position, not by their place in memory.
    PaddedImage m(w, h, 1, kPLPixel8, 1 - bottomUp, pad);
    SetBytes(*a.image, rgba);
    SetBytes(*g.image, grey);
    SetBytes(*m.image, mask);
    ASSERT_EQ(InvertRGB(a.image.get()), 0);
    ASSERT_EQ(MultiplyByMask(g.image.get(), m.image.get()), 0);
    // The first layout, top-down without padding, supplies the reference bytes that the other
    // three must reproduce.
    if (invRef.empty()) {
      invRef = Bytes(*a.image);
      mulRef = Bytes(*g.image);
    }
    EXPECT_EQ(Bytes(*a.image), invRef);
    EXPECT_EQ(Bytes(*g.image), mulRef);
    EXPECT_TRUE(a.PaddingIntact() && g.PaddingIntact());
  }
}
