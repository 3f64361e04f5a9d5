// The local colour transfer against the difference, resize and sum written out; its pinned
// cases; its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image/ImageAPI.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/Resize.h"
#include "match_test_util.h"
#include "ofxsrc/Vantrel/Stereo/Match/LocalColorTransfer.h"
#include "testsupport/same_bits.h"

namespace local_transfer_tests {

using matchtest::NoiseView;
using vtest::At;
using vtest::NewImage;

struct Images {
  std::unique_ptr<PLImage> aligned, level, full, result;
};

// A 9 x 7 level and a 20 x 15 full size; the aligned view carries alphas below, at and above
// the 0.0005 limit.
Images MakeImages(int32_t bottomUp) {
  Images im{NoiseView(9, 7, 1, bottomUp, true), NoiseView(9, 7, 2, 1 - bottomUp),
            NoiseView(20, 15, 3, bottomUp), NewImage(20, 15, 4, kPLPixelFloat, 1 - bottomUp)};
  At<float>(*im.aligned, 0, 0, 3) = 0.0f;
  At<float>(*im.aligned, 1, 0, 3) = 0.00049f;
  At<float>(*im.aligned, 2, 0, 3) = 0.0005f;
  At<float>(*im.aligned, 3, 0, 3) = -1.0f;
  return im;
}

// The transfer written out: the difference image, the library's resize, the sum.
std::unique_ptr<PLImage> Reference(const Images& im, int32_t kind) {
  auto difference = NewImage(9, 7, 4, kPLPixelFloat);
  for (int64_t y = 0; y < 7; ++y) {
    for (int64_t x = 0; x < 9; ++x) {
      const float* a = &At<float>(*im.aligned, x, y);
      const float* t = &At<float>(*im.level, x, y);
      float* d = &At<float>(*difference, x, y);
      const bool covered = static_cast<double>(a[3]) >= 0.0005;
      for (int c = 0; c < 3; ++c) d[c] = covered ? a[c] - t[c] : 0.0f;
      d[3] = a[3];
    }
  }
  auto out = NewImage(20, 15, 4, kPLPixelFloat);
  EXPECT_EQ(PLResize(*difference, *out, kind, 1.0f), 0);
  for (int64_t y = 0; y < 15; ++y)
    for (int64_t x = 0; x < 20; ++x)
      for (int c = 0; c < 3; ++c) At<float>(*out, x, y, c) += At<float>(*im.full, x, y, c);
  return out;
}

void ExpectSameValues(const PLImage& a, const PLImage& b) {
  for (int64_t y = 0; y < a.height; ++y)
    for (int64_t x = 0; x < a.width; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(At<float>(a, x, y, c), At<float>(b, x, y, c)) << x << "," << y << " c" << c;
}

TEST(LocalColorTransfer, DifferenceResizedAndAddedToTheFullTarget) {
  for (int32_t bottomUp : {0, 1}) {
    for (int32_t kind : {1, 6}) {
      SCOPED_TRACE(testing::Message() << "bottomUp " << bottomUp << " kind " << kind);
      Images im = MakeImages(bottomUp);
      auto expected = Reference(im, kind);
      ASSERT_EQ(LocalColorTransfer(im.aligned.get(), im.level.get(), im.full.get(), im.result.get(),
                                   kind),
                0);
      ExpectSameValues(*im.result, *expected);
    }
  }
}

TEST(LocalColorTransfer, FilterSevenIsFilterEight) {
  Images seven = MakeImages(0), eight = MakeImages(0);
  ASSERT_EQ(LocalColorTransfer(seven.aligned.get(), seven.level.get(), seven.full.get(),
                               seven.result.get(), 7),
            0);
  ASSERT_EQ(LocalColorTransfer(eight.aligned.get(), eight.level.get(), eight.full.get(),
                               eight.result.get(), 8),
            0);
  ExpectSameValues(*seven.result, *eight.result);
}

TEST(LocalColorTransfer, NothingToCarryGivesTheTargetsColour) {
  // Fully transparent, or equal to the level Target: the difference is 0 everywhere, and the
  // colour of the result is the full Target's to the bit.
  for (bool transparent : {true, false}) {
    Images im = MakeImages(0);
    for (int64_t y = 0; y < 7; ++y) {
      for (int64_t x = 0; x < 9; ++x) {
        float* a = &At<float>(*im.aligned, x, y);
        if (transparent) {
          a[3] = 0.0f;
        } else {
          for (int c = 0; c < 3; ++c) a[c] = At<float>(*im.level, x, y, c);
          a[3] = 1.0f;
        }
      }
    }
    ASSERT_EQ(
        LocalColorTransfer(im.aligned.get(), im.level.get(), im.full.get(), im.result.get(), 6), 0);
    for (int64_t y = 0; y < 15; ++y)
      for (int64_t x = 0; x < 20; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(At<float>(*im.result, x, y, c), At<float>(*im.full, x, y, c)) << transparent;
    // The alpha is the resized alpha of the aligned view.
    EXPECT_NEAR(At<float>(*im.result, 10, 7, 3), transparent ? 0.0f : 1.0f, 1e-6);
  }
}

// Into the output: the same bits as the float copy of the Target, the transfer and the converting
// copy of the result into the output, for each pixel type, from a reduced level and from a level
// of the full size (the resize's copy). Sums run past 0 and 1 (clamped in integers), one colour
// is NaN, and the full-size images are 21 wide.
TEST(LocalColorTransfer, IntoTheOutputMatchesTransferThenConvertingCopy) {
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    for (int32_t bottomUp : {0, 1}) {
      for (int64_t lw : {9, 21}) {
        const int64_t lh = lw == 21 ? 15 : 7;
        SCOPED_TRACE(testing::Message()
                     << "type " << type << " bottomUp " << bottomUp << " level " << lw);
        auto aligned = NoiseView(lw, lh, 1, bottomUp, true);
        auto level = NoiseView(lw, lh, 2, 1 - bottomUp);
        for (int64_t x = 0; x < lw; ++x) {
          At<float>(*aligned, x, 3, 0) = 1.9f;
          At<float>(*aligned, x, 4, 1) = -1.5f;
        }
        At<float>(*aligned, 4, 2, 2) = std::numeric_limits<float>::quiet_NaN();
        auto fullFloat = NoiseView(21, 15, 3, bottomUp);
        auto target = NewImage(21, 15, 4, type, 1 - bottomUp);
        ASSERT_EQ(QVCopy(target.get(), fullFloat.get()), 0);

        // The long way: the Target as floats, the transfer, the converting copy.
        auto alignedOld = vtest::CopyOf(*aligned);
        auto full = NewImage(21, 15, 4, kPLPixelFloat, bottomUp);
        ASSERT_EQ(QVCopy(full.get(), target.get()), 0);
        auto result = NewImage(21, 15, 4, kPLPixelFloat);
        ASSERT_EQ(LocalColorTransfer(alignedOld.get(), level.get(),
                                     type == kPLPixelFloat ? target.get() : full.get(),
                                     result.get(), 6),
                  0);
        auto expected = NewImage(21, 15, 4, type, bottomUp);
        ASSERT_EQ(expected->RectCopyConvert(0, 0, result.get(), 0, 0, 21, 15), 0);

        auto output = NewImage(21, 15, 4, type, bottomUp);
        ASSERT_TRUE(LocalColorTransferWritesOutput(target.get(), output.get()));
        ASSERT_EQ(
            LocalColorTransferToOutput(aligned.get(), level.get(), target.get(), output.get(), 6),
            0);
        EXPECT_EQ(vtest::Bytes(*output), vtest::Bytes(*expected));
      }
    }
  }
}

// Every output takes each resized row with the Target's colour added as the row is made, and a
// level of the output's size its difference there too: the same bits as the transfer into a float
// result and its converting copy, for each pixel type, with NaN, infinities and signed zeros in
// every input, on odd sizes tall enough for every band split, at 1, 3 and 8 threads and with the
// resize's baseline and wide kernels, from a reduced level and from a full-size one.
TEST(LocalColorTransfer, OutputRowsMatchTheTransferOnEveryThreadCount) {
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.0f, 0.0f};
  for (bool baseline : {true, false}) {
    const PLScopedKernelLevel held(PLKernelFamily::Resize, vtest::BaselineIf(baseline));
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors processors(threads);
      for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
        // Rows wider than the spans the full-size difference goes through.
        for (int64_t lw : {265, 531}) {
          const int64_t lh = lw == 531 ? 131 : 65;
          SCOPED_TRACE(testing::Message() << "baseline " << baseline << " threads " << threads
                                          << " type " << type << " level " << lw);
          auto aligned = NoiseView(lw, lh, 1, 0, true);
          auto level = NoiseView(lw, lh, 2, 1);
          auto fullFloat = NoiseView(531, 131, 3, 1);
          for (int64_t i = 0; i < 5; ++i) {
            At<float>(*aligned, 2 + i, 5 + 7 * i, i % 4) = odd[i];
            At<float>(*aligned, lw - 1, 3 + 11 * i, (i + 1) % 4) = odd[(i + 1) % 5];
            At<float>(*level, 3 + i, 11 + 9 * i, (i + 1) % 3) = odd[(i + 2) % 5];
            At<float>(*fullFloat, 5 * i, 17 * i + 1, i % 4) = odd[(i + 3) % 5];
            At<float>(*fullFloat, 530, 26 * i, (i + 2) % 4) = odd[i];
            At<float>(*aligned, 255 + i, 7 * i, i % 4) = odd[(i + 4) % 5];
          }
          auto target = NewImage(531, 131, 4, type, 1);
          ASSERT_EQ(QVCopy(target.get(), fullFloat.get()), 0);
          auto full = NewImage(531, 131, 4, kPLPixelFloat);
          ASSERT_EQ(QVCopy(full.get(), target.get()), 0);
          auto alignedOld = vtest::CopyOf(*aligned);
          auto result = NewImage(531, 131, 4, kPLPixelFloat, 1);
          ASSERT_EQ(LocalColorTransfer(alignedOld.get(), level.get(),
                                       type == kPLPixelFloat ? target.get() : full.get(),
                                       result.get(), 6),
                    0);
          auto expected = NewImage(531, 131, 4, type);
          ASSERT_EQ(expected->RectCopyConvert(0, 0, result.get(), 0, 0, 531, 131), 0);
          auto output = NewImage(531, 131, 4, type);
          ASSERT_EQ(
              LocalColorTransferToOutput(aligned.get(), level.get(), target.get(), output.get(), 6),
              0);
          EXPECT_EQ(vtest::Bytes(*output), vtest::Bytes(*expected));
        }
      }
    }
  }
}

// At a level of the output's size the two blurs stream into the transfer: the bytes of blurring
// the aligned view and the level Target (PLGaussianBlur, bounded edges) and transferring them into
// the output, for each pixel type, with NaN, infinities and signed zeros in every input, at one
// and eight threads, for a one-tap and a three-tap blur; the aligned view and the level are left
// as they were. A radius the blur would not filter with, and a reduced level, are left to the
// caller with nothing written.
TEST(LocalColorTransfer, BlurredIntoTheOutputIsBlurThenTransfer) {
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.0f, 0.0f};
  for (int32_t threads : {1, 8}) {
    vtest::Processors processors(threads);
    for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
      for (float radius : {0.7f, 2.3f}) {
        SCOPED_TRACE(testing::Message()
                     << "threads " << threads << " type " << type << " radius " << radius);
        auto aligned = NoiseView(531, 131, 1, 0, true);
        auto level = NoiseView(531, 131, 2, 0);
        auto fullFloat = NoiseView(531, 131, 3, 0);
        for (int64_t i = 0; i < 5; ++i) {
          At<float>(*aligned, 2 + i, 5 + 7 * i, i % 4) = odd[i];
          At<float>(*level, 3 + i, 11 + 9 * i, (i + 1) % 3) = odd[(i + 2) % 5];
          At<float>(*fullFloat, 5 * i, 17 * i + 1, i % 4) = odd[(i + 3) % 5];
        }
        auto target = NewImage(531, 131, 4, type);
        ASSERT_EQ(QVCopy(target.get(), fullFloat.get()), 0);
        auto alignedBlurred = vtest::CopyOf(*aligned);
        auto levelBlurred = vtest::CopyOf(*level);
        PLGaussianBlur(alignedBlurred.get(), radius, 0, 3);
        PLGaussianBlur(levelBlurred.get(), radius, 0, 3);
        auto expected = NewImage(531, 131, 4, type);
        ASSERT_EQ(LocalColorTransferToOutput(alignedBlurred.get(), levelBlurred.get(), target.get(),
                                             expected.get(), 6),
                  0);
        const auto alignedBefore = vtest::Bytes(*aligned), levelBefore = vtest::Bytes(*level);
        auto output = NewImage(531, 131, 4, type);
        ASSERT_TRUE(LocalColorTransferBlurredToOutput(aligned.get(), level.get(), target.get(),
                                                      output.get(), radius));
        EXPECT_EQ(vtest::Bytes(*output), vtest::Bytes(*expected));
        EXPECT_EQ(vtest::Bytes(*aligned), alignedBefore);
        EXPECT_EQ(vtest::Bytes(*level), levelBefore);
      }
  }
  auto aligned = NoiseView(20, 15, 1), level = NoiseView(20, 15, 2);
  auto smallAligned = NoiseView(10, 8, 1), smallLevel = NoiseView(10, 8, 2);
  auto target = NoiseView(20, 15, 3);
  auto output = NewImage(20, 15, 4, kPLPixelFloat);
  const auto before = vtest::Bytes(*output);
  EXPECT_FALSE(LocalColorTransferBlurredToOutput(aligned.get(), level.get(), target.get(),
                                                 output.get(), 0.0007f));
  EXPECT_FALSE(LocalColorTransferBlurredToOutput(smallAligned.get(), smallLevel.get(), target.get(),
                                                 output.get(), 2.0f));
  EXPECT_EQ(vtest::Bytes(*output), before);
}

TEST(LocalColorTransfer, IntoTheOutputOnlyWhereTheLayoutsAllowIt) {
  auto bytes = NewImage(6, 5, 4, kPLPixel8);
  auto otherBytes = NewImage(6, 5, 4, kPLPixel8);
  auto shorts = NewImage(6, 5, 4, kPLPixel16);
  auto floats = NewImage(6, 5, 4, kPLPixelFloat);
  auto otherFloats = NewImage(6, 5, 4, kPLPixelFloat);
  auto wider = NewImage(7, 5, 4, kPLPixel8);
  auto grey = NewImage(6, 5, 1, kPLPixel8);
  auto greyToo = NewImage(6, 5, 1, kPLPixel8);
  EXPECT_TRUE(LocalColorTransferWritesOutput(bytes.get(), otherBytes.get()));
  EXPECT_TRUE(LocalColorTransferWritesOutput(floats.get(), otherFloats.get()));
  EXPECT_FALSE(LocalColorTransferWritesOutput(bytes.get(), bytes.get()));
  EXPECT_FALSE(LocalColorTransferWritesOutput(bytes.get(), shorts.get()));
  EXPECT_FALSE(LocalColorTransferWritesOutput(bytes.get(), wider.get()));
  EXPECT_FALSE(LocalColorTransferWritesOutput(grey.get(), greyToo.get()));
  EXPECT_FALSE(LocalColorTransferWritesOutput(nullptr, bytes.get()));
  // An output over the Target's own pixels (a host rendering in place).
  PLImage sameBytes(bytes->pixels, bytes->width, bytes->height, bytes->rowBytes, 4, kPLPixel8, 0);
  EXPECT_FALSE(LocalColorTransferWritesOutput(bytes.get(), &sameBytes));
  otherFloats->maxValue = 2.0f; // a float output of another range is converted after
  EXPECT_FALSE(LocalColorTransferWritesOutput(floats.get(), otherFloats.get()));
  auto aligned = NoiseView(3, 3, 1), level = NoiseView(3, 3, 2), other = NoiseView(4, 3, 2);
  EXPECT_EQ(vtest::Code([&] {
              LocalColorTransferToOutput(aligned.get(), level.get(), bytes.get(), shorts.get(), 6);
            }),
            kPLErrInvalid);
  // Level images of different sizes, or one not float RGBA, are refused before a pixel is written.
  const auto before = vtest::Bytes(*otherBytes);
  for (PLImage* second : {other.get(), grey.get()})
    EXPECT_EQ(vtest::Code([&] {
                LocalColorTransferToOutput(aligned.get(), second, bytes.get(), otherBytes.get(), 6);
              }),
              kPLErrInvalid);
  EXPECT_EQ(vtest::Bytes(*otherBytes), before);
}

TEST(LocalColorTransfer, RefusesImagesThatDoNotFit) {
  Images im = MakeImages(0);
  auto small = NoiseView(8, 7, 4);
  auto bytes = NewImage(9, 7, 4, kPLPixel8);
  const auto before = vtest::Bytes(*im.aligned);
  EXPECT_EQ(vtest::Code([&] {
              LocalColorTransfer(im.aligned.get(), small.get(), im.full.get(), im.result.get(), 6);
            }),
            kPLErrInvalid);
  EXPECT_EQ(vtest::Code([&] {
              LocalColorTransfer(bytes.get(), im.level.get(), im.full.get(), im.result.get(), 6);
            }),
            kPLErrInvalid);
  EXPECT_EQ(vtest::Code([&] {
              LocalColorTransfer(im.aligned.get(), im.level.get(), nullptr, im.result.get(), 6);
            }),
            kPLErrInvalid);
  EXPECT_EQ(vtest::Bytes(*im.aligned), before);
}

} // namespace local_transfer_tests
