// The image API wrappers and the clamping conversion of float images into integer images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image/ImageAPI.h"
#include "image/filtering/Resize.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/WholeImage.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"

namespace image_api_tests {
using namespace vtest;

// Every ordered comparison with NaN is false, so a clamp written as two plain comparisons can let
// it through. The tables below pin it to 0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- clamping conversion ---------------------------------------------------------------------

TEST(MultiChanClamp, ValueTable) {
  // Each expected value is the input times full scale, plus 0.5, truncated. 0.998 gives 254.49 +
  // 0.5 = 254.99, so 254 in 8 bits, and 65403.93 + 0.5, so 65404 in 16. 0.0001 vanishes in 8 bits
  // but gives 6.55 + 0.5, so 7, in 16. Inputs outside the window stop at its ends.
  const float in[] = {-0.1f, 0.0f, 0.5f, 0.998f, 1.0f, 7.0f, kNaN, 0.25f, 0.0001f};
  const uint8_t out8[] = {0, 0, 128, 254, 255, 255, 0, 64, 0};
  const uint16_t out16[] = {0, 0, 32768, 65404, 65535, 65535, 0, 16384, 7};
  auto src = NewImage(9, 1, 1, kPLPixelFloat);
  for (int x = 0; x < 9; ++x) At<float>(*src, x, 0, 0) = in[x];
  // The window given either way round gives the same result.
  for (auto [low, high] : {std::pair{0.0f, 1.0f}, std::pair{1.0f, 0.0f}}) {
    // Fresh destinations for each window order, so results left by the first pass cannot satisfy
    // the second.
    auto d8 = NewImage(9, 1, 1, kPLPixel8);
    auto d16 = NewImage(9, 1, 1, kPLPixel16);
    EXPECT_EQ(PLMultiChanClamp(d8.get(), src.get(), low, high), 0);
    EXPECT_EQ(PLMultiChanClamp(d16.get(), src.get(), low, high), 0);
    for (int x = 0; x < 9; ++x) {
      EXPECT_EQ(At<uint8_t>(*d8, x, 0, 0), out8[x]) << x;
      EXPECT_EQ(At<uint16_t>(*d16, x, 0, 0), out16[x]) << x;
    }
  }
}

// The vector loop and the scalar tail against the rule written out, over every layout, odd
// widths and one and several workers.
TEST(MultiChanClamp, MatchesScalarRuleOverLayoutsAndThreads) {
  for (int32_t type : {kPLPixel8, kPLPixel16}) {
    for (int32_t c : {1, 3, 4}) {
      // The width of 13 gives 13, 39 or 52 samples a row; 13 and 39 are odd, so they cannot fill
      // whole vectors of an even sample count and some must go through the tail.
      Picture p = MakePicture(13, 37, c, kPLPixelFloat, 7u + c);
      PaddedImage src = Wrap(p, kLayouts[3]);
      // One NaN is planted by hand at a known place, so the comparison below covers it for each
      // channel count and both integer types.
      At<float>(*src.image, 5, 5, 0) = kNaN;
      const float full = type == kPLPixel8 ? 255.0f : 65535.0f;
      Picture results[2];
      for (int32_t workers : {1, 8}) {
        // Holds the worker count for this scope only; the next pass starts from the restored
        // setting.
        Processors scope(workers);
        for (const Layout& layout : kLayouts) {
          // The destination starts as a picture from another seed, so a sample the conversion
          // skips would most likely show up as a mismatch instead of passing by chance.
          PaddedImage dst = Wrap(MakePicture(13, 37, c, type, 3u), layout);
          ASSERT_EQ(PLMultiChanClamp(dst.image.get(), src.image.get(), 0.0f, 1.0f), 0);
          EXPECT_TRUE(dst.PaddingIntact());
          for (int64_t y = 0; y < 37; ++y)
            for (int64_t x = 0; x < 13; ++x)
              for (int32_t k = 0; k < c; ++k) {
                float v = At<float>(*src.image, x, y, k);
                // The test is written !(v > 0) and not v <= 0 because NaN fails both comparisons;
                // only the negated form sends it to 0. The v >= 1 case comes before the scaling,
                // so large values never reach the multiplication.
                float e = !(v > 0.0f) ? 0.0f : v >= 1.0f ? full : std::trunc(v * full + 0.5f);
                // Both integer types convert to float exactly, as 65535 lies well below 2^24, so
                // the equality check needs no tolerance.
                float got = type == kPLPixel8 ? At<uint8_t>(*dst.image, x, y, k)
                                              : At<uint16_t>(*dst.image, x, y, k);
                ASSERT_EQ(got, e) << x << "," << y << "," << k;
              }
          // Each layout overwrites the slot, so what remains is the picture from the last layout:
          // index 0 for one worker, 1 for eight. The earlier layouts have already been checked
          // sample by sample.
          results[workers == 1 ? 0 : 1] = Read(*dst.image);
        }
      }
      EXPECT_EQ(results[0], results[1]);
    }
  }
}

// A result of 0 does not prove that anything was converted: several unsuitable pairings also
// return 0 and leave the destination alone. Only the unchanged picture tells the two apart.
TEST(MultiChanClamp, CasesLeftAloneAndRefused) {
  auto f = NewImage(4, 2, 4, kPLPixelFloat);
  // Nonzero source samples make a wrongly performed conversion visible: 0.5 would become 128 in an
  // 8-bit destination that starts at zero.
  for (int64_t x = 0; x < 4; ++x) Set<float>(*f, x, 1, {0.5f, 0.5f, 0.5f, 0.5f});
  struct Case {
    std::unique_ptr<PLImage> dst;
    PLImage* src;
    int32_t result;
  };
  auto u8 = NewImage(4, 2, 4, kPLPixel8);
  // Each case owns its destination but only borrows its source, so f and u8 must outlive the
  // array.
  Case cases[] = {
      {NewImage(4, 2, 4, kPLPixel8), u8.get(), 0},            // source not float
      {NewImage(4, 3, 4, kPLPixel8), f.get(), 0},             // sizes differ
      {NewImage(4, 2, 4, kPLPixelFloat), f.get(), 0},         // float destination
      {NewImage(4, 2, 3, kPLPixelFloat), f.get(), 0},         // float destination, other channels
      {NewImage(4, 2, 3, kPLPixel8), f.get(), kPLErrInvalid}, // would walk past the source rows
      {NewImage(4, 2, 4, kPLPixelHalf), f.get(), 0},          // no integer destination type
  };
  // Taken by reference because the unique_ptr member makes a Case impossible to copy.
  for (Case& c : cases) {
    Picture before = Read(*c.dst);
    EXPECT_EQ(PLMultiChanClamp(c.dst.get(), c.src, 0.0f, 1.0f), c.result);
    EXPECT_TRUE(Unchanged(*c.dst, before));
  }
  // A null image is the one refusal here that throws; the pairings above report through the return
  // value.
  EXPECT_THROW(PLMultiChanClamp(nullptr, f.get(), 0.0f, 1.0f), PLErr);
  EXPECT_THROW(PLMultiChanClamp(u8.get(), nullptr, 0.0f, 1.0f), PLErr);
}

// ---- copies ------------------------------------------------------------------------------------

TEST(QVCopy, ClampsFloatIntoIntegerOfTheSameShape) {
  // Same size and channel count with a float source and an integer destination: the combination
  // that takes the clamping path. Alpha is clamped like the colours, so 2.0 ends as 255.
  auto src = NewImage(3, 1, 4, kPLPixelFloat);
  Set<float>(*src, 0, 0, {-0.5f, 0.5f, 1.0f, 2.0f});
  Set<float>(*src, 2, 0, {kNaN, 0.998f, 0.0f, 1.0f});
  auto d8 = NewImage(3, 1, 4, kPLPixel8);
  EXPECT_EQ(QVCopy(d8.get(), src.get()), 0);
  EXPECT_EQ(Get<uint8_t>(*d8, 0, 0), std::vector<uint8_t>({0, 128, 255, 255}));
  EXPECT_EQ(Get<uint8_t>(*d8, 2, 0), std::vector<uint8_t>({0, 254, 0, 255}));
}

// Any other pairing is the centred converting copy: another size, another channel count (the
// clamping path would walk the source with the wrong pixel size), integer sources.
TEST(QVCopy, OtherPairingsAreTheCentredConvertingCopy) {
  struct Case {
    int64_t dw, dh;
    int32_t dc, dtype;
    int64_t sw, sh;
    int32_t sc, stype;
  } cases[] = {
      {5, 3, 4, kPLPixel8, 3, 3, 4, kPLPixelFloat}, // float into 8-bit of another size
      {3, 3, 3, kPLPixel8, 3, 3, 4, kPLPixelFloat}, // same size, other channel count
      {3, 2, 1, kPLPixel16, 3, 2, 4, kPLPixelFloat}, {4, 4, 4, kPLPixelFloat, 2, 2, 4, kPLPixel16},
      {4, 4, 4, kPLPixel8, 4, 4, 4, kPLPixel16},
  };
  for (const Case& c : cases) {
    Picture p = MakePicture(c.sw, c.sh, c.sc, c.stype, 11u);
    PaddedImage src = Wrap(p, kLayouts[0]);
    // Both destinations start from the same seed, so pixels outside the centred overlap compare
    // equal even if the copy leaves them alone. Their layouts differ, so Read compares pixels by
    // logical position, not raw memory.
    PaddedImage a = Wrap(MakePicture(c.dw, c.dh, c.dc, c.dtype, 5u), kLayouts[0]);
    PaddedImage b = Wrap(MakePicture(c.dw, c.dh, c.dc, c.dtype, 5u), kLayouts[1]);
    EXPECT_EQ(QVCopy(a.image.get(), src.image.get()), 0);
    EXPECT_EQ(PLCopyConvertCentered(b.image.get(), src.image.get()), 0);
    EXPECT_EQ(Read(*a.image), Read(*b.image));
  }
}

TEST(QVCopy, ChannelCopyAndMissingImages) {
  auto a = NewImage(2, 2, 4, kPLPixel8), f = NewImage(2, 2, 1, kPLPixelFloat);
  // Only pixel (1, 1) is nonzero. It lands in channel 3 as 128, and the zeros beside it show that
  // the other three channels are not written.
  At<float>(*f, 1, 1, 0) = 0.5f;
  EXPECT_EQ(QVCopyChannel(a.get(), 3, f.get(), 0), 0);
  EXPECT_EQ(Get<uint8_t>(*a, 1, 1), std::vector<uint8_t>({0, 0, 0, 128}));
  // Taken after the successful copy, so the single comparison at the end covers the missing-image
  // calls and the size refusal together.
  Picture before = Read(*a);
  EXPECT_EQ(QVCopy(a.get(), nullptr), 0);
  EXPECT_EQ(QVCopy(nullptr, a.get()), 0);
  EXPECT_EQ(QVCopyChannel(a.get(), 0, nullptr, 0), 0);
  EXPECT_EQ(QVCopyChannel(nullptr, 0, a.get(), 0), 0);
  // Images of different sizes: the channel copy's refusal comes back, nothing is copied.
  auto small = NewImage(1, 2, 1, kPLPixelFloat);
  EXPECT_NE(QVCopyChannel(a.get(), 0, small.get(), 0), 0);
  EXPECT_TRUE(Unchanged(*a, before));
}

// ---- fills, composites and alpha --------------------------------------------------------------

TEST(QVFillColor, ValuesRefusalsAndMissingImage) {
  auto u16 = NewImage(2, 1, 4, kPLPixel16);
  EXPECT_EQ(QVFillColor(u16.get(), 0.5f, 1.0f, 0.0f, 0.25f), 0);
  // The fill rounds differently from the clamping conversion: 0.5 * 65535 = 32767.5 gives 32767
  // here but 32768 there, while 0.25 gives 16383.75 and goes up to 16384. Expected values cannot
  // be carried from one test to the other.
  EXPECT_EQ(Get<uint16_t>(*u16, 1, 0), std::vector<uint16_t>({32767, 65535, 0, 16384}));
  EXPECT_EQ(QVFillColor(nullptr, 1, 1, 1, 1), 0);
  auto half = NewImage(1, 1, 4, kPLPixelHalf);
  EXPECT_EQ(QVFillColor(half.get(), 1, 1, 1, 1), kPLErrInvalid);
  PLImage empty; // no memory: the thrown code comes back
  // Setting the size by hand leaves pixels null, a state in which the image claims an area but has
  // no memory to fill.
  empty.width = empty.height = 2;
  empty.channels = 4;
  EXPECT_EQ(QVFillColor(&empty, 1, 1, 1, 1), kPLErrInvalid);
}

TEST(QVCompositeOver, ClearsThenCompositesClippedToTheDestination) {
  auto dst = NewImage(2, 2, 4, kPLPixel8);
  // This pixel lies in the row the source does not cover, so only the clear can remove the 9s.
  Set<uint8_t>(*dst, 1, 1, {9, 9, 9, 9});
  auto src = NewImage(3, 1, 4, kPLPixel8); // wider than the destination
  Set<uint8_t>(*src, 0, 0, {100, 50, 0, 128});
  Set<uint8_t>(*src, 1, 0, {10, 20, 30, 255});
  Set<uint8_t>(*src, 2, 0, {1, 2, 3, 255});
  EXPECT_EQ(QVCompositeOver(dst.get(), src.get(), true), 0);
  // Colours are premultiplied: over opaque black the source adds unscaled, so 100 stays 100
  // despite its alpha of 128, and alpha becomes 128 + 255 * (127 / 255) = 255.
  EXPECT_EQ(Get<uint8_t>(*dst, 0, 0), std::vector<uint8_t>({100, 50, 0, 255}));
  EXPECT_EQ(Get<uint8_t>(*dst, 1, 0), std::vector<uint8_t>({10, 20, 30, 255}));
  EXPECT_EQ(Get<uint8_t>(*dst, 1, 1), std::vector<uint8_t>({0, 0, 0, 255}));

  // Without clearing the destination shows through the transparent source.
  auto d2 = NewImage(1, 1, 4, kPLPixelFloat), s2 = NewImage(1, 1, 4, kPLPixelFloat);
  Set<float>(*d2, 0, 0, {1.0f, 1.0f, 1.0f, 0.5f});
  Set<float>(*s2, 0, 0, {0.4f, 0.2f, 0.0f, 0.5f});
  EXPECT_EQ(QVCompositeOver(d2.get(), s2.get(), false), 0);
  // Each channel is source + destination * (1 - source alpha): 0.4 + 1.0 * 0.5 = 0.9 for the first
  // and 0.5 + 0.5 * 0.5 = 0.75 for alpha.
  EXPECT_EQ(Get<float>(*d2, 0, 0), std::vector<float>({0.9f, 0.7f, 0.5f, 0.75f}));

  Picture before = Read(*dst);
  EXPECT_EQ(QVCompositeOver(dst.get(), nullptr, true), 0);
  EXPECT_EQ(QVCompositeOver(nullptr, src.get(), true), 0);
  EXPECT_TRUE(Unchanged(*dst, before));
  EXPECT_EQ(QVCompositeOver(dst.get(), s2.get(), false), kPLErrIncompatible); // pixel types differ
  EXPECT_TRUE(Unchanged(*dst, before));
}

TEST(QVMultAlpha, ModesAndMissingImage) {
  Picture p = MakePicture(5, 3, 4, kPLPixel16, 21u);
  // Mode 1 divides alpha out and mode 2 multiplies it in; 0 and 3 must return success and leave
  // the pixels as they were.
  for (int32_t mode : {0, 1, 2, 3}) {
    PaddedImage a = Wrap(p, kLayouts[0]), b = Wrap(p, kLayouts[0]);
    EXPECT_EQ(QVMultAlpha(a.image.get(), mode), 0);
    if (mode == 1) b.image->PreMultToNonPreMult();
    if (mode == 2) b.image->NonPreMultToPreMult();
    EXPECT_EQ(Read(*a.image), Read(*b.image)) << mode;
    if (mode == 0 || mode == 3) {
      EXPECT_EQ(Read(*a.image), p);
    }
  }
  EXPECT_EQ(QVMultAlpha(nullptr, 1), kPLErrInvalid);
  // Mode 0 would change nothing, yet a null image is still refused, so success for that mode also
  // means there was an image.
  EXPECT_EQ(QVMultAlpha(nullptr, 0), kPLErrInvalid);
  EXPECT_TRUE(QVAlphaIsNotFullOn(nullptr));
  auto opaque = NewImage(2, 2, 4, kPLPixel8);
  PLImageClearColor(opaque.get(), 0.0f, 0.0f, 0.0f, 1.0f);
  EXPECT_FALSE(QVAlphaIsNotFullOn(opaque.get()));
  // One alpha a single step below 255 in the last pixel is enough, so the scan may neither
  // tolerate near-opaque values nor stop early.
  At<uint8_t>(*opaque, 1, 1, 3) = 254;
  EXPECT_TRUE(QVAlphaIsNotFullOn(opaque.get()));
}

TEST(QVInvert1Channel, OneChannelOnly) {
  auto one = NewImage(3, 1, 1, kPLPixel8);
  // Inversion is 255 - value: 55 becomes 200, and the untouched zero in pixel 0 becomes 255.
  Set<uint8_t>(*one, 1, 0, {55});
  EXPECT_EQ(QVInvert1Channel(one.get()), 0);
  EXPECT_EQ(At<uint8_t>(*one, 0, 0, 0), 255);
  EXPECT_EQ(At<uint8_t>(*one, 1, 0, 0), 200);
  auto four = NewImage(3, 1, 4, kPLPixel8);
  Picture before = Read(*four);
  EXPECT_EQ(QVInvert1Channel(four.get()), kPLErrInvalid);
  EXPECT_TRUE(Unchanged(*four, before));
  EXPECT_EQ(QVInvert1Channel(nullptr), kPLErrInvalid);
}

// ---- re-wrapping and the throwing companion -----------------------------------------------------

TEST(QVSetImageData, DepthCodesAndRefusals) {
  // Room for two rows of three four-channel float pixels, 48 bytes each, plus slack for the 4
  // bytes of row padding used below.
  alignas(16) uint8_t memory[2 * 3 * 16 + 64] = {};
  PLImage image;
  for (int32_t depth : {0, 1, 2}) {
    int32_t row = 3 * 4 * kPLBytesPerChannel[depth] + 4;
    EXPECT_EQ(QVSetImageData(&image, memory, 3, 2, row, 1, depth), 0);
    EXPECT_EQ(image.pixelType, depth);
    EXPECT_EQ(image.channels, 4);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.rowBytes, row);
    EXPECT_EQ(image.bottomUp, 1);
    EXPECT_EQ(image.ownsPixels, 0);
    EXPECT_EQ(image.RawPixelAddress(0, 0), memory + row); // bottom-up: logical row 0 is last
  }
  // Half floats, unknown depth codes, a missing image or memory, short rows: refused, the image
  // keeps what it wrapped.
  const int32_t refused[][5] = {
      {3, 2, 48, 0, 3}, {3, 2, 48, 0, -1}, {3, 2, 47, 2, 2}, {3, 2, 11, 0, 0}, {-1, 2, 48, 0, 0}};
  // Columns are width, height, row bytes, bottom-up flag and depth. The short rows miss by one
  // byte: three float pixels need 3 * 16 = 48 and get 47, three 8-bit pixels need 12 and get 11.
  for (const auto& r : refused)
    EXPECT_EQ(QVSetImageData(&image, memory, r[0], r[1], r[2], r[3], r[4]), kPLErrInvalid);
  EXPECT_EQ(QVSetImageData(&image, nullptr, 3, 2, 48, 0, 2), kPLErrInvalid);
  EXPECT_EQ(QVSetImageData(nullptr, memory, 3, 2, 48, 0, 2), kPLErrInvalid);
  // These values come from the last pass of the depth loop, so depth 2 must stay last there for
  // the check to hold.
  EXPECT_EQ(image.pixelType, kPLPixelFloat);
  EXPECT_EQ(image.pixels, memory);
}

TEST(PLMultiplyChannel, ScalesOneChannelAndThrowsRefusals) {
  auto img = NewImage(1, 1, 4, kPLPixel8);
  Set<uint8_t>(*img, 0, 0, {200, 100, 3, 255});
  PLMultiplyChannel(img.get(), 0.5f, 1);
  EXPECT_EQ(Get<uint8_t>(*img, 0, 0), std::vector<uint8_t>({200, 50, 3, 255}));
  // Channels count from 0, so 4 is the first index past the end of a four-channel image.
  try {
    PLMultiplyChannel(img.get(), 2.0f, 4);
    // ADD_FAILURE records the failure and carries on, whereas FAIL would return and skip the null
    // check below.
    ADD_FAILURE() << "no exception";
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrInvalid);
  }
  EXPECT_THROW(PLMultiplyChannel(nullptr, 2.0f, 0), PLErr);
}

TEST(QVBlend, BlendsRefusesAndSkipsMissingImages) {
  Picture pa = MakePicture(5, 4, 4, kPLPixel8, 31u), pb = MakePicture(5, 4, 4, kPLPixel8, 32u);
  PaddedImage a = Wrap(pa, kLayouts[0]), b = Wrap(pb, kLayouts[1]);
  // Second copies of the same pictures, blended directly by PLBlend as the reference for the
  // wrapper's result.
  PaddedImage ra = Wrap(pa, kLayouts[0]), rb = Wrap(pb, kLayouts[1]);
  EXPECT_EQ(QVBlend(a.image.get(), b.image.get(), 0.3f), 0);
  // The return conventions are opposite: PLBlend reports success as 1, the wrapper as 0.
  EXPECT_EQ(PLBlend(*ra.image, *rb.image, 0.3f), 1);
  EXPECT_EQ(Read(*a.image), Read(*ra.image));
  // Guards against both calls doing nothing, which would also make the two results equal.
  EXPECT_NE(Read(*a.image), pa);
  // Images the blend cannot pair: its refusal, nothing written.
  auto other = NewImage(5, 3, 4, kPLPixel8);
  Picture before = Read(*a.image);
  EXPECT_EQ(QVBlend(a.image.get(), other.get(), 0.5f), kPLErrInvalid);
  EXPECT_EQ(QVBlend(a.image.get(), nullptr, 0.5f), 0);
  EXPECT_EQ(QVBlend(nullptr, a.image.get(), 0.5f), 0);
  EXPECT_TRUE(Unchanged(*a.image, before));
}

TEST(PLResizeOrThrow, ResizesOrThrowsTheResizeCode) {
  Picture p = MakePicture(16, 12, 4, kPLPixelFloat, 33u);
  PaddedImage src = Wrap(p, kLayouts[0]);
  auto a = NewImage(7, 5, 4, kPLPixelFloat), b = NewImage(7, 5, 4, kPLPixelFloat);
  PLResizeOrThrow(a.get(), src.image.get(), 1);
  // PLResize takes the source first and the destination second, the reverse of the throwing
  // companion above.
  EXPECT_EQ(PLResize(*src.image, *b, 1, 1.0f), 0);
  EXPECT_EQ(Read(*a), Read(*b));
  auto half = NewImage(7, 5, 4, kPLPixelHalf);
  auto empty = NewImage(0, 5, 4, kPLPixelFloat);
  // Turns a thrown PLErr into a plain number, with 0 for no exception, so it can be compared with
  // the code PLResize returns.
  auto code = [](auto body) {
    try {
      body();
    } catch (PLErr e) {
      return static_cast<int32_t>(e);
    }
    return 0;
  };
  EXPECT_EQ(code([&] { PLResizeOrThrow(half.get(), src.image.get(), 1); }),
            PLResize(*src.image, *half, 1, 1.0f));
  // The comparison above would also hold if both sides were 0, so this makes sure the half-float
  // destination really is refused.
  EXPECT_NE(code([&] { PLResizeOrThrow(half.get(), src.image.get(), 1); }), 0);
  EXPECT_EQ(code([&] { PLResizeOrThrow(a.get(), empty.get(), 1); }), kPLErrIncompatible);
  EXPECT_EQ(code([&] { PLResizeOrThrow(nullptr, src.image.get(), 1); }), kPLErrInvalid);
  EXPECT_EQ(code([&] { PLResizeOrThrow(a.get(), nullptr, 1); }), kPLErrInvalid);
}

} // namespace image_api_tests
