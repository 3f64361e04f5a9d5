/*
 * Checks PLReSampleAndScale, a bilinear resize that also rescales values between pixel types, in
 * mode 3 (clamped at the edges) and mode 6 (wrapped around horizontally). RefSample computes a
 * pixel from plain formulas, the sweep test multiplies it by the ratio of the maximum values, and
 * RefStore rounds it for the destination type; the result must agree bit for bit. Smaller tests
 * pin worked values, one-pixel sides, refused calls and the choice between device and CPU. That
 * last choice hangs on a global setting, which has to be back at 0 when its test ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image/core/OperandOrder.h"
#include "image/filtering/ResampleScale.h"
#include "testsupport/images.h"
#include "testsupport/opencl_fakes.h"
#include "testsupport/random.h"

using namespace vtest;

namespace {

// Bilinear sample written out from the formulas, for the reference below. Each product is the
// first operand of its sum, pinned: where two NaNs meet, the product's passes on.
float RefSample(const PLImage& s, float x, float y, int c, int mode) {
  // The casts truncate, which equals floor only for coordinates of 0 and up; the callers pass
  // index times a positive step.
  const int64_t w = s.width, h = s.height;
  int64_t x0 = static_cast<int64_t>(x), y0 = static_cast<int64_t>(y);
  float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  int64_t x1, y1, bx0, bx1;
  if (mode == 3) {
    // The last column is reached as the right tap at full weight: with w = 3 and x = 2, x0 becomes
    // 1 and fx 1, so columns 1 and 2 are read.
    if (x0 >= w - 1) x0 = w - 2, fx = 1;
    if (y0 >= h - 1) y0 = h - 2, fy = 1;
    // On a one-pixel side the line above gives w - 2 = -1; raising it to 0 and capping x1 at w - 1
    // makes both taps the same pixel.
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    bx0 = x0, bx1 = x1;
  } else {
    // Past the last column the right tap wraps to column 0, so the seam blends the last and first
    // columns.
    x1 = x0 + 1 > w - 1 ? 0 : x0 + 1;
    y1 = y0 + 1;
    bx0 = x0, bx1 = x1;
    // Below the last row the lower taps stay in that row but move half the width around: with w =
    // 4, column 0 pairs with column 2.
    if (y1 > h - 1) y1 = h - 1, bx0 = (x0 + w / 2) % w, bx1 = (x1 + w / 2) % w;
  }
  float tl = Get(s, x0, y0, c), tr = Get(s, x1, y0, c), bl = Get(s, bx0, y1, c),
        br = Get(s, bx1, y1, c);
  // A weight of 0 does not remove a tap: infinity times 0 is NaN, so special values spread exactly
  // as this arithmetic dictates.
  float top = plorder::Add((tr - tl) * fx, tl), bottom = plorder::Add((br - bl) * fx, bl);
  return plorder::Add((bottom - top) * fy, top);
}

// Integer types round half up by adding 0.5 and truncating, then clamp: 127.502 stores as 128,
// 127.498 as 127. Float values pass through unclamped.
float RefStore(int type, float v) {
  if (type == kPLPixelFloat) return v;
  const float top = type == kPLPixel8 ? 255.0f : 65535.0f;
  float q = std::trunc(v + 0.5f);
  return !(q > 0) ? 0.0f : (q > top ? top : q); // NaN stores as 0
}

TEST(ReSampleAndScale, MatchesReferenceForEveryTypePair) {
  const float kEdges[] = {
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), -0.0f};
  const int types[] = {kPLPixel8, kPLPixel16, kPLPixelFloat};
  // Destination sides must stay above 1 here, because the mode 3 step below divides by the side
  // minus 1.
  const int sizes[][4] = {{7, 5, 11, 9}, {9, 8, 4, 3}, {6, 4, 6, 4}, {3, 2, 8, 7}};
  uint32_t seed = 0;
  for (int dt : types)
    for (int st : types)
      for (int ch = 1; ch <= 4; ++ch)
        for (int mode : {3, 6})
          for (auto& sz : sizes) {
            // The seed grows by one per size, and with four sizes the two flag tests give each
            // size its own pairing of source and destination flags, covering all four. Adding or
            // removing a size changes that coverage.
            PLImage src(sz[0], sz[1], ch, st, (seed & 1) != 0);
            FillRandom(src, ++seed);
            if (st == kPLPixelFloat) // NaNs of both signs and infinities beside each other
              for (int64_t i = seed % 3; i < src.width * src.height; i += 2)
                Set(src, i % src.width, i / src.width, static_cast<int>(i % ch),
                    kEdges[(i + seed) % 5]);
            PLImage dst(sz[2], sz[3], ch, dt, (seed & 2) != 0);
            PLReSampleAndScale(&dst, &src, mode);
            // Mode 3 maps the last destination pixel onto the last source pixel, mode 6 divides
            // the full widths: 7 to 11 steps by 6/10 in mode 3 and by 7/11 in mode 6.
            const float sx = mode == 3
                                 ? (static_cast<float>(sz[0]) - 1) / static_cast<float>(sz[2] - 1)
                                 : static_cast<float>(sz[0]) / static_cast<float>(sz[2]);
            const float sy = mode == 3
                                 ? (static_cast<float>(sz[1]) - 1) / static_cast<float>(sz[3] - 1)
                                 : static_cast<float>(sz[1]) / static_cast<float>(sz[3]);
            const bool scaled = dst.maxValue != src.maxValue;
            const float k = dst.maxValue / src.maxValue;
            for (int64_t i = 0; i < dst.height; ++i)
              for (int64_t j = 0; j < dst.width; ++j)
                for (int c = 0; c < ch; ++c) {
                  float v = RefSample(src, static_cast<float>(j) * sx, static_cast<float>(i) * sy,
                                      c, mode);
                  if (scaled) v = v * k;
                  const float want = RefStore(dt, v), got = Get(dst, j, i, c);
                  // Bytes are compared because == would reject equal NaNs and accept -0 for 0.
                  ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
                      << "dst type " << dt << " src type " << st << " channels " << ch << " mode "
                      << mode << " at (" << j << ", " << i << ") channel " << c << ": " << got
                      << " vs " << want;
                }
          }
}

TEST(ReSampleAndScale, ValueConversions) {
  struct Case {
    int dstType, srcType, channels;
    float in, want;
  } cases[] = {
      {kPLPixel16, kPLPixel8, 4, 255, 65535},
      {kPLPixel16, kPLPixel8, 1, 3, 771},
      {kPLPixel8, kPLPixel16, 4, 65535, 255},
      {kPLPixel8, kPLPixel16, 2, 32768, 128},
      {kPLPixel8, kPLPixel16, 3, 32767, 127},
      {kPLPixel8, kPLPixel16, 1, 257, 1},
      {kPLPixel8, kPLPixel16, 4, 128, 0},
      {kPLPixelFloat, kPLPixel8, 4, 255, 1.0f},
      {kPLPixelFloat, kPLPixel8, 1, 1, 1.0f / 255.0f},
      {kPLPixel8, kPLPixelFloat, 4, 1.2f, 255},
      {kPLPixel8, kPLPixelFloat, 1, 1.2f, 255}, // clamped, not wrapped
      {kPLPixel8, kPLPixelFloat, 2, -0.3f, 0},
      {kPLPixel16, kPLPixelFloat, 3, 2.0f, 65535},
      {kPLPixel8, kPLPixel8, 3, 77, 77},
      {kPLPixel16, kPLPixel16, 1, 40000, 40000},
  };
  // Every pixel holds the same value, so interpolation returns it unchanged and only the
  // conversion is tested. For 16 to 8 bits, 32768 * 255 / 65535 is about 127.502 and stores as
  // 128, while 128 gives about 0.498 and stores as 0.
  for (const Case& c : cases)
    for (int mode : {3, 6}) {
      PLImage src(3, 2, c.channels, c.srcType, 0), dst(3, 2, c.channels, c.dstType, 0);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
          for (int ch = 0; ch < c.channels; ++ch) Set(src, x, y, ch, c.in);
      PLReSampleAndScale(&dst, &src, mode);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
          for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ(Get(dst, x, y, ch), c.want)
                << c.in << " from type " << c.srcType << " to " << c.dstType;
    }
}

TEST(ReSampleAndScale, Geometry) {
  // Mode 3, 3 x 3 to 5 x 5: steps of one half.
  PLImage s3(3, 3, 1, kPLPixelFloat, 0), d5(5, 5, 1, kPLPixelFloat, 0);
  FillRandom(s3, 1);
  PLReSampleAndScale(&d5, &s3, 3);
  EXPECT_EQ(Get(d5, 1, 0, 0), Get(s3, 0, 0, 0) + (Get(s3, 1, 0, 0) - Get(s3, 0, 0, 0)) * 0.5f);
  EXPECT_EQ(Get(d5, 4, 4, 0), Get(s3, 2, 2, 0));
  EXPECT_EQ(Get(d5, 0, 0, 0), Get(s3, 0, 0, 0));

  // Mode 6, 4 x 2 to 8 x 4: the seam and the pole.
  PLImage s4(4, 2, 1, kPLPixelFloat, 0), d8(8, 4, 1, kPLPixelFloat, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) Set(s4, x, y, 0, static_cast<float>(1 + x + 10 * y));
  PLReSampleAndScale(&d8, &s4, 6);
  // Column 7 samples x = 3.5, halfway between column 3 (4) and the wrapped column 0 (1), giving
  // 2.5.
  EXPECT_EQ(Get(d8, 7, 0, 0), (Get(s4, 3, 0, 0) + Get(s4, 0, 0, 0)) / 2);
  // Row 3 samples y = 1.5, halfway between 11 at column 0 and 13 at column 2 of the last row,
  // giving 12.
  EXPECT_EQ(Get(d8, 0, 3, 0), (Get(s4, 0, 1, 0) + Get(s4, 2, 1, 0)) / 2);

  // Mode 3 with a destination one pixel wide or high: step 0 on that axis.
  PLImage column(1, 5, 1, kPLPixelFloat, 0), row(5, 1, 1, kPLPixelFloat, 0),
      dot(1, 1, 1, kPLPixelFloat, 0);
  PLReSampleAndScale(&column, &s3, 3);
  PLReSampleAndScale(&row, &s3, 3);
  PLReSampleAndScale(&dot, &s3, 3);
  EXPECT_EQ(Get(column, 0, 4, 0), Get(s3, 0, 2, 0));
  EXPECT_EQ(Get(row, 4, 0, 0), Get(s3, 2, 0, 0));
  EXPECT_EQ(Get(dot, 0, 0, 0), Get(s3, 0, 0, 0));

  // Mode 3 from a source one pixel wide: every column reads it.
  PLImage thin(1, 3, 1, kPLPixel8, 0), wide(4, 5, 1, kPLPixel8, 0);
  Set(thin, 0, 0, 0, 10);
  Set(thin, 0, 1, 0, 20);
  Set(thin, 0, 2, 0, 40);
  PLReSampleAndScale(&wide, &thin, 3);
  for (int x = 0; x < 4; ++x) {
    // Row 1 samples y = 0.5, halfway between 10 and 20.
    EXPECT_EQ(Get(wide, x, 1, 0), 15);
    EXPECT_EQ(Get(wide, x, 4, 0), 40);
  }
}

TEST(ReSampleAndScale, RefusalsAndNoWork) {
  PLImage src(4, 4, 3, kPLPixel8, 0), dst(6, 6, 4, kPLPixel8, 0);
  FillRandom(src, 3);
  FillRandom(dst, 4);
  const std::vector<uint8_t> before = Bytes(dst);
  EXPECT_EQ(Code([&] { PLReSampleAndScale(&dst, &src, 3); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLReSampleAndScale(nullptr, &src, 3); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLReSampleAndScale(&src, &src, 3); }), kPLErrInvalid);
  PLImage emptySrc(0, 4, 4, kPLPixel8, 0);
  EXPECT_EQ(Code([&] { PLReSampleAndScale(&dst, &emptySrc, 3); }), kPLErrInvalid);
  PLImage src4(4, 4, 4, kPLPixel8, 0);
  FillRandom(src4, 5);
  // An unknown mode is not an error: the call returns normally and writes nothing.
  EXPECT_EQ(Code([&] { PLReSampleAndScale(&dst, &src4, 5); }), 0);
  // One comparison at the end covers the refused calls into dst as well as the mode 5 call.
  EXPECT_EQ(Bytes(dst), before);
  PLImage half(6, 6, 4, kPLPixelHalf, 0);
  // A known byte pattern shows that a half-float destination is left untouched, although the call
  // reports no error.
  std::memset(half.pixels, 0x11, static_cast<size_t>(half.rowBytes) * 6);
  const std::vector<uint8_t> halfBefore = Bytes(half);
  EXPECT_EQ(Code([&] { PLReSampleAndScale(&half, &src4, 3); }), 0);
  EXPECT_EQ(Bytes(half), halfBefore);
  PLImage noRows(6, 0, 4, kPLPixel8, 0);
  EXPECT_EQ(Code([&] { PLReSampleAndScale(&noRows, &src4, 3); }), 0);
}

TEST(ReSampleAndScale, DispatchFollowsTheModeWithADevice) {
  PLImage src(4, 4, 1, kPLPixel8, 0), dst(8, 8, 1, kPLPixel8, 0);
  FillRandom(src, 7);
  std::memset(dst.pixels, 0, 64);
  {
    fake::Device device;
    gOpenCLModeReSampleAndScale = 7;
    PLReSampleAndScale(&dst, &src, 3);
    EXPECT_EQ(dst.pixels[63], 0);
    gOpenCLModeReSampleAndScale = 2;
    PLReSampleAndScale(&dst, &src, 3);
    // The list is read after both calls yet holds one name, so setting 7 launched nothing.
    EXPECT_EQ(fake::LaunchedKernels(), std::vector<std::string>{"reSampleAndScaleCLImage"});
    dst.MoveToCPU(false);
    gOpenCLModeReSampleAndScale = 0;
    PLReSampleAndScale(&dst, &src, 3);
    // With setting 0 the CPU path fills dst, and the last pixel lands on the last source pixel, as
    // mode 3 requires.
    EXPECT_EQ(Get(dst, 7, 7, 0), Get(src, 3, 3, 0));
  }
  // The setting outlives this test, so a value left behind would change how later tests in the
  // same process dispatch.
  gOpenCLModeReSampleAndScale = 0;
}

} // namespace
