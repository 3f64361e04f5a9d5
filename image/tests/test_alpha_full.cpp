// The test for alpha full everywhere (which lets a render skip its alpha steps) on every pixel
// type it reads whole pixels of: one pixel that is not full, at every place of images of odd and
// even widths, with padded rows and either orientation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "image/ImageAPI.h"
#include "image/core/PLImage.h"

namespace {

void SetAlpha(PLImage& image, int64_t x, int64_t y, double value) {
  uint8_t* p = image.PixelAddress(x, y);
  switch (image.pixelType) {
  case kPLPixel8: p[3] = static_cast<uint8_t>(value); break;
  case kPLPixel16: reinterpret_cast<uint16_t*>(p)[3] = static_cast<uint16_t>(value); break;
  default: reinterpret_cast<float*>(p)[3] = static_cast<float>(value); break;
  }
}

TEST(AlphaIsNotFullOn, OnePixelNotFullAtEveryPlace) {
  struct Type {
    int32_t pixelType;
    double full;
    std::vector<double> others; // alphas that are not full
  };
  const Type types[] = {
      {kPLPixel8, 255.0, {254.0, 0.0, 127.0}},
      {kPLPixel16, 65535.0, {65534.0, 0.0, 255.0}},
      {kPLPixelFloat,
       1.0,
       {0.99999994, 1.0000001, 0.0, -1.0, 2.0, std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}},
  };
  const int sizes[][2] = {{1, 1}, {2, 1}, {3, 2}, {8, 2}, {9, 3}, {17, 2}};
  for (const Type& t : types)
    for (const auto& size : sizes)
      for (int bottomUp : {0, 1})
        for (int32_t padding : {0, 12}) {
          SCOPED_TRACE(testing::Message()
                       << "type " << t.pixelType << " " << size[0] << "x" << size[1] << " bottomUp "
                       << bottomUp << " padding " << padding);
          const int64_t w = size[0], h = size[1];
          const int32_t rowBytes =
              static_cast<int32_t>(w * 4 * kPLBytesPerChannel[t.pixelType]) + padding;
          std::vector<uint8_t> memory(static_cast<size_t>(rowBytes) * h, 0x5A);
          PLImage image(memory.data(), w, h, rowBytes, 4, t.pixelType, bottomUp);
          for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) SetAlpha(image, x, y, t.full);
          EXPECT_FALSE(QVAlphaIsNotFullOn(&image));
          for (double other : t.others)
            for (int64_t y = 0; y < h; ++y)
              for (int64_t x = 0; x < w; ++x) {
                SetAlpha(image, x, y, other);
                EXPECT_TRUE(QVAlphaIsNotFullOn(&image))
                    << "alpha " << other << " at " << x << "," << y;
                SetAlpha(image, x, y, t.full);
              }
        }
}

TEST(AlphaIsNotFullOn, ColourValuesPlayNoPart) {
  // Full alpha under colour of every byte pattern, in the 8-bit pixels the test ANDs whole.
  std::vector<uint8_t> memory(4 * 256);
  for (int x = 0; x < 256; ++x) {
    memory[4 * x] = static_cast<uint8_t>(x);
    memory[4 * x + 1] = static_cast<uint8_t>(255 - x);
    memory[4 * x + 2] = 0;
    memory[4 * x + 3] = 255;
  }
  PLImage image(memory.data(), 256, 1, 4 * 256, 4, kPLPixel8, 0);
  EXPECT_FALSE(QVAlphaIsNotFullOn(&image));
}

} // namespace
