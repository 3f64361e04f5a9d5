// The local colour transfer against the difference, resize and sum written out; its pinned
// cases; its refusals.
#include <gtest/gtest.h>

#include "image/Resize.h"
#include "match_test_util.h"
#include "ofxsrc/Vantrel/Stereo/Match/LocalColorTransfer.h"

namespace {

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

} // namespace
