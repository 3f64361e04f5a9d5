// Float image records, the float4 line scaling and the gamma encoding of a float plane.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "features/planes/FloatImage.h"
#include "features_test_util.h"
#include "image/core/PLImage.h"
#include "image/filtering/Resize.h"

namespace {

using vtest::Code;

TEST(QV_FloatImage, StorageIsReusedWhenItSuffices) {
  QV_FloatImage img;
  ASSERT_EQ(img.create(30, 10), 0);
  EXPECT_EQ(img.owns, 1);
  float* storage = img.data;
  // 200 samples fit into the 300 held, so the pointer stays and only the size changes.
  EXPECT_EQ(img.ensureSize(20, 10, true), 0);
  EXPECT_EQ(img.data, storage);
  EXPECT_EQ(img.width, 20);
  EXPECT_EQ(img.ensureSize(10, 20, true), 0); // reuse compares with the current 20 x 10 only
  EXPECT_EQ(img.data, storage);
  // 400 samples exceed the current 200, so new storage is needed, which the record owns again.
  EXPECT_EQ(img.ensureSize(40, 10, true), 0);
  EXPECT_EQ(img.width, 40);
  EXPECT_EQ(img.owns, 1);

  // A refused create still drops the old storage, so the record is empty afterwards.
  EXPECT_EQ(img.create(0, 5), kPLErrInvalid);
  EXPECT_EQ(img.data, nullptr);
  // The last argument chooses how a failure is reported: false returns the code, true throws it.
  EXPECT_EQ(img.ensureSize(-2, 5, false), kPLErrInvalid);
  EXPECT_EQ(Code([&] { img.ensureSize(3, 0, true); }), kPLErrInvalid);
  {
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(img.ensureSize(4, 4, false), kPLErrMemory);
    EXPECT_EQ(Code([&] { img.ensureSize(4, 4, true); }), kPLErrMemory);
    EXPECT_EQ(img.create(4, 4), kPLErrMemory);
  }
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.width, 0);
}

TEST(QV_FloatImage, WrappedStorageIsNeverFreed) {
  // An array on the stack: a record that tried to free it would corrupt the heap.
  float outside[6] = {1, 2, 3, 4, 5, 6};
  QV_FloatImage img;
  EXPECT_EQ(img.wrap(3, 2, outside), 0);
  EXPECT_EQ(img.owns, 0);
  EXPECT_EQ(img.row(1)[2], 6.0f);
  // Zeroing writes through to the outside array, since wrapping makes no copy.
  img.zero();
  EXPECT_EQ(outside[5], 0.0f);
  img.release();
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.width, 0);
  EXPECT_EQ(img.height, 0);
  // Growing a wrapped record allocates its own storage and leaves the outside one alone.
  img.wrap(3, 2, outside);
  ASSERT_EQ(img.ensureSize(4, 4, true), 0);
  EXPECT_NE(img.data, outside);
  EXPECT_EQ(img.owns, 1);
}

TEST(QV_FloatImage, RowCopiesRoundTrip) {
  QV_FloatImage img, line;
  ASSERT_EQ(img.create(5, 3), 0);
  for (int i = 0; i < 15; ++i) img.data[i] = static_cast<float>(i);
  ASSERT_EQ(line.create(3, 1), 0);
  // The width of the destination decides how much is copied: the first three samples of row 2,
  // which are 10, 11 and 12.
  img.copyRowTo(line, 2);
  EXPECT_EQ(line.data[0], 10.0f);
  EXPECT_EQ(line.data[2], 12.0f);
  // The record it is called on is the source, despite the name: line goes into img at column 2 of
  // row 0, which becomes 0, 1, 10, 11, 12.
  line.copyRowFrom(img, 2, 0);
  EXPECT_EQ(img.row(0)[1], 1.0f);
  EXPECT_EQ(img.row(0)[2], 10.0f);
  EXPECT_EQ(img.row(0)[4], 12.0f);
  EXPECT_EQ(Code([&] { img.copyRowTo(line, 3); }), kPLErrInvalid);
  // Three samples from column 3 would end at column 6 of a row of five.
  EXPECT_EQ(Code([&] { line.copyRowFrom(img, 3, 0); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { line.copyRowFrom(img, 0, -1); }), kPLErrInvalid);
}

TEST(Float4Buffer, ScaleMultipliesLaneByLane) {
  Float4Buffer buffer;
  ASSERT_EQ(buffer.allocate(3, 2), 0);
  for (int i = 0; i < 24; ++i) buffer.data[i] = 1.0f + static_cast<float>(i);
  // Each factor only halves, doubles, clears or negates, so the products are exact and can be
  // compared for equality.
  const float factor[4] = {2.0f, 0.5f, 0.0f, -1.0f};
  buffer.scale(factor);
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(buffer.data[i], (1.0f + static_cast<float>(i)) * factor[i % 4]);
}

TEST(ApplyGammaScale, EncodesEverySampleOfEveryRowLayout) {
  const float samples[] = {1.0f, 0.25f, -0.5f, 0.0f, 0.7f, 2.0f};
  for (int32_t bottomUp : {0, 1}) {
    // Rows padded beyond their six samples: the padding is never touched.
    std::vector<float> memory(2 * 8, 9.0f);
    // The stride is eight floats for six samples, which leaves elements 6, 7, 14 and 15 as
    // padding.
    PLImage img(memory.data(), 6, 2, 8 * 4, 1, kPLPixelFloat, bottomUp);
    for (int64_t y = 0; y < 2; ++y)
      for (int64_t x = 0; x < 6; ++x)
        *reinterpret_cast<float*>(img.RawPixelAddress(x, y)) =
            samples[x] * static_cast<float>(y + 1);
    applyGammaScale(img, 2.2f);
    const float inverse = 1.0f / 2.2f;
    for (int64_t y = 0; y < 2; ++y)
      for (int64_t x = 0; x < 6; ++x) {
        // Negative samples are clamped first, as a negative base with a fractional exponent would
        // give NaN. There is no upper clamp: 2.0 in the second row becomes 4 and encodes above
        // 255.
        const float v = std::fmax(samples[x] * static_cast<float>(y + 1), 0.0f);
        EXPECT_EQ(*reinterpret_cast<float*>(img.RawPixelAddress(x, y)),
                  std::pow(v, inverse) * 255.0f);
      }
    EXPECT_EQ(memory[6], 9.0f);
    EXPECT_EQ(memory[15], 9.0f);
  }
  PLImage one(3, 1, 1, kPLPixelFloat, 0);
  float* v = reinterpret_cast<float*>(one.pixels);
  v[0] = 1.0f, v[1] = 0.25f, v[2] = -0.5f;
  applyGammaScale(one, 2.2f);
  EXPECT_EQ(v[0], 255.0f);
  // 0.25 to the power 1/2.2 is about 0.5325, and times 255 that is 135.8.
  EXPECT_NEAR(v[1], 135.8f, 0.05f);
  EXPECT_EQ(v[2], 0.0f);

  PLImage rgb(2, 2, 3, kPLPixelFloat, 0), bytes(2, 2, 1, kPLPixel8, 0);
  EXPECT_EQ(Code([&] { applyGammaScale(rgb, 2.2f); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { applyGammaScale(bytes, 2.2f); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { applyGammaScale(one, 0.0f); }), kPLErrInvalid);
  // NaN needs a check of its own kind, since a plain test for gamma <= 0 is false for it.
  EXPECT_EQ(Code([&] { applyGammaScale(one, NAN); }), kPLErrInvalid);
}

} // namespace
