// Typed staging buffers and the half-float conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "image/OpenCL/qvBuffer.h"
#include "image/core/PLImage.h"

namespace {

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The value of a half by its definition.
double HalfValue(uint16_t h) {
  int sign = h >> 15, e = (h >> 10) & 31, m = h & 1023;
  double v = e == 0 ? std::ldexp(m, -24) : e == 31 ? INFINITY : std::ldexp(1024 + m, e - 25);
  return sign ? -v : v;
}

TEST(HalfFloat, EveryHalfRoundTripsAndWidensExactly) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    uint16_t half = static_cast<uint16_t>(h);
    bool nan = (half & 0x7C00) == 0x7C00 && (half & 0x3FF);
    if (nan) {
      EXPECT_TRUE(std::isnan(HalfToFloatValue(half)));
      EXPECT_EQ(HalfToFloat(half) & 0x1FFFu, 0u); // the payload moves up by 13 bits
      continue;
    }
    ASSERT_EQ(static_cast<double>(HalfToFloatValue(half)), HalfValue(half)) << h;
    if (half == 0x8000) continue; // -0 narrows to +0
    ASSERT_EQ(FloatToHalf(HalfToFloat(half)), half) << h;
  }
}

TEST(HalfFloat, BoundaryCases) {
  struct Case {
    float value;
    uint16_t half;
  } cases[] = {
      {65504.0f, 0x7BFF}, // the largest finite half
      {65519.0f, 0x7BFF}, // below the halfway point to 65536
      {65520.0f, 0x7C00}, // halfway rounds away: overflow
      {1e9f, 0x7C00},
      {-65520.0f, 0xFC00},
      {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
      {1.0f, 0x3C00},
      {1.0f + 0x1p-11f, 0x3C01}, // halfway between 1 and the next half: away from zero
      {1.0f + 0x1p-12f, 0x3C00},
      {0x1p-14f, 0x0400},   // smallest normal
      {0x1p-24f, 0x0001},   // smallest subnormal
      {0x1p-25f, 0x0001},   // rounds up to it
      {0x1.8p-24f, 0x0002}, // halfway between subnormals 1 and 2: away
      {0x1p-26f, 0x0000},
      {-0x1p-25f, 0x8001},
      {-0x1p-26f, 0x0000}, // below 2^-25 the sign is dropped
      {-0.0f, 0x0000},
      {0.1f, 0x2E66},
      {-2.5f, 0xC100},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToHalf(c.value), c.half) << c.value;
  // NaN keeps its top payload bits, and never becomes an infinity.
  EXPECT_EQ(FloatToHalf(0x7FC00000u), 0x7E00);
  EXPECT_EQ(FloatToHalf(0xFF800001u), 0xFC01);
  EXPECT_EQ(HalfToFloat(0x7E00), 0x7FC00000u);
  EXPECT_EQ(Bits(HalfToFloatValue(0x8000)), 0x80000000u);
}

TEST(StagingBuffer, CreateByTypeAndChannels) {
  const int32_t codes[4][4] = {{16, 15, 14, 13}, {12, 11, 10, 9}, {4, 3, 2, 1}, {8, 7, 6, 5}};
  const int32_t bytes[4] = {1, 2, 4, 2};
  for (int32_t type = 0; type < 4; ++type) {
    for (int32_t ch = 1; ch <= 4; ++ch) {
      std::unique_ptr<qvBuffer> b(qvBuffer::Create(type, ch));
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->FormatCode(), codes[type][ch - 1]);
      EXPECT_EQ(b->Channels(), ch);
      EXPECT_EQ(b->ComponentType(), type);
      EXPECT_EQ(b->BytesPerPixel(), ch * bytes[type]);
      EXPECT_EQ(b->Data(), nullptr);
    }
  }
  for (auto [type, ch] : {std::pair{0, 0}, {0, 5}, {4, 1}, {-1, 4}})
    EXPECT_EQ(qvBuffer::Create(type, ch), nullptr) << type << " " << ch;
}

TEST(StagingBuffer, AllocateAttachAndRelease) {
  qvBufferRGBA16 b;
  EXPECT_FALSE(b.Allocate(0, 3));
  ASSERT_TRUE(b.Allocate(3, 2));
  EXPECT_EQ(b.owns, 1);
  uint8_t* first = b.pixels;
  std::memset(first, 7, 48);
  EXPECT_TRUE(b.Allocate(3, 2)); // same size: memory and contents kept
  EXPECT_EQ(b.pixels, first);
  EXPECT_EQ(first[47], 7);
  EXPECT_EQ(b.PixelAddress(2, 1), first + (1 * 3 + 2) * 8);
  b.Clear();
  EXPECT_EQ(first[47], 0);
  ASSERT_TRUE(b.Allocate(2, 2));
  EXPECT_EQ(b.width, 2);
  // An attached buffer of the same size allocates its own memory and leaves the foreign one.
  std::vector<uint8_t> foreign(32, 9);
  b.Attach(foreign.data(), 2, 2);
  EXPECT_EQ(b.owns, 0);
  ASSERT_TRUE(b.Allocate(2, 2));
  EXPECT_NE(b.pixels, foreign.data());
  EXPECT_EQ(b.owns, 1);
  b.Clear();
  EXPECT_EQ(foreign, std::vector<uint8_t>(32, 9));
  b.Attach(foreign.data(), 2, 2);
  EXPECT_EQ(b.Release(), 0);
  EXPECT_EQ(b.pixels, nullptr);
  EXPECT_EQ(b.width, 0);
  EXPECT_EQ(foreign[0], 9);
}

TEST(StagingBuffer, LoadConvertsAcceptedPairsAndFillsTheRest) {
  // One 2 x 2 image per case, with padded rows; the first pixel's components are checked.
  {
    uint8_t grey[2 * 2 + 2 * 3] = {10, 20, 0, 0, 0, 30, 40};
    qvBufferRGBA8 b;
    ASSERT_TRUE(b.LoadFromPixels(grey, 2, 5, 2, 1, kPLPixel8, false));
    const uint8_t expected[16] = {10, 255, 255, 255, 20, 255, 255, 255,
                                  30, 255, 255, 255, 40, 255, 255, 255};
    EXPECT_EQ(std::memcmp(b.pixels, expected, 16), 0);
  }
  {
    float pairs[2 * 2 * 2] = {0.5f, -2.0f, 1.0f, 0.0f, 3.0f, 4.0f, 65504.0f, 1e-8f};
    qvBufferRGBA16F b;
    ASSERT_TRUE(b.LoadFromPixels(pairs, 2, 16, 2, 2, kPLPixelFloat, false));
    const uint16_t* p = reinterpret_cast<const uint16_t*>(b.pixels);
    const uint16_t expected[4] = {FloatToHalf(0.5f), FloatToHalf(-2.0f), 0x3C00, 0x3C00};
    EXPECT_EQ(std::memcmp(p, expected, 8), 0);
    EXPECT_EQ(p[12], 0x7BFF);
    EXPECT_EQ(p[13], 0x0000);
  }
  {
    uint16_t rgb[2 * 2 * 3];
    for (int i = 0; i < 12; ++i) rgb[i] = static_cast<uint16_t>(1000 * i);
    qvBufferRGBA16 b;
    ASSERT_TRUE(b.LoadFromPixels(rgb, 2, 12, 2, 3, kPLPixel16, false));
    const uint16_t* p = reinterpret_cast<const uint16_t*>(b.pixels);
    EXPECT_EQ(p[4], 3000);
    EXPECT_EQ(p[7], 65535);
  }
  {
    // Half images keep their bit patterns.
    uint16_t halves[4] = {0x3800, 0xC000, 0x0001, 0x7BFF};
    qvBufferRG16F b;
    ASSERT_TRUE(b.LoadFromPixels(halves, 2, 4, 2, 1, kPLPixelHalf, false));
    const uint16_t* p = reinterpret_cast<const uint16_t*>(b.pixels);
    EXPECT_EQ(p[0], 0x3800);
    EXPECT_EQ(p[1], 0x3C00);
    EXPECT_EQ(p[6], 0x7BFF);
  }
  // Pairs no conversion serves are refused, and the buffer stays as it was.
  std::vector<uint8_t> bytes(64, 1);
  qvBufferRGBA32F wide;
  EXPECT_FALSE(wide.LoadFromPixels(bytes.data(), 2, 8, 2, 4, kPLPixel8, false));
  EXPECT_EQ(wide.pixels, nullptr);
  qvBufferRGB8 rgb8;
  EXPECT_FALSE(
      rgb8.LoadFromPixels(bytes.data(), 2, 8, 2, 4, kPLPixel8, false)); // too many channels
  qvBufferRGBA8 rgba8;
  EXPECT_FALSE(rgba8.LoadFromPixels(bytes.data(), 2, 16, 2, 4, kPLPixel16, false));
  EXPECT_FALSE(rgba8.LoadFromPixels(bytes.data(), 2, 7, 2, 4, kPLPixel8, false)); // short rows
  EXPECT_FALSE(rgba8.LoadFromPixels(nullptr, 2, 8, 2, 4, kPLPixel8, false));
  // Direct use needs exactly the staging layout.
  ASSERT_TRUE(rgba8.LoadFromPixels(bytes.data(), 2, 8, 2, 4, kPLPixel8, true));
  EXPECT_EQ(rgba8.Data(), bytes.data());
  EXPECT_EQ(rgba8.owns, 0);
  EXPECT_TRUE(qvBuffer::StoreToPixels(&rgba8, bytes.data(), 2, 8, 2, 4, kPLPixel8));
  EXPECT_FALSE(rgba8.LoadFromPixels(bytes.data(), 2, 12, 2, 4, kPLPixel8, true)); // padded
  EXPECT_FALSE(rgba8.LoadFromPixels(bytes.data(), 2, 6, 2, 3, kPLPixel8, true));  // 3 channels
}

TEST(StagingBuffer, StoreWritesTheFirstComponentsOfAcceptedPairs) {
  qvBufferRGBA32F b;
  ASSERT_TRUE(b.Allocate(2, 2));
  float* p = reinterpret_cast<float*>(b.pixels);
  for (int i = 0; i < 16; ++i) p[i] = static_cast<float>(i);
  // Three-channel float rows with 4 bytes of padding: padding untouched.
  std::vector<float> rgb(2 * 7, -1.0f);
  ASSERT_TRUE(qvBuffer::StoreToPixels(&b, rgb.data(), 2, 28, 2, 3, kPLPixelFloat));
  const std::vector<float> expected = {0, 1, 2, 4, 5, 6, -1, 8, 9, 10, 12, 13, 14, -1};
  EXPECT_EQ(rgb, expected);

  qvBufferRG16F h;
  ASSERT_TRUE(h.Allocate(1, 1));
  uint16_t* hp = reinterpret_cast<uint16_t*>(h.pixels);
  hp[0] = 0x3555; // 1/3, as near as a half gets
  hp[1] = 0xFC00;
  float two[2] = {};
  ASSERT_TRUE(qvBuffer::StoreToPixels(&h, two, 1, 8, 1, 2, kPLPixelFloat));
  EXPECT_EQ(two[0], HalfToFloatValue(0x3555));
  EXPECT_EQ(two[1], -INFINITY);

  // Refused: another type, more channels than the buffer, a region beyond the buffer.
  std::vector<uint8_t> bytes(64, 3);
  EXPECT_FALSE(qvBuffer::StoreToPixels(&b, bytes.data(), 2, 8, 2, 4, kPLPixel8));
  EXPECT_FALSE(qvBuffer::StoreToPixels(&h, two, 1, 12, 1, 3, kPLPixelFloat));
  EXPECT_FALSE(qvBuffer::StoreToPixels(&b, rgb.data(), 3, 48, 2, 3, kPLPixelFloat));
  EXPECT_EQ(bytes, std::vector<uint8_t>(64, 3));
}

} // namespace
