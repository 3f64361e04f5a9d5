#pragma once
// The table runner behind the tests that give every public operation of an area an image with a
// size but no pixels (an allocation that failed with the throw flag off): each operation must
// refuse it in any of its image arguments with PLErr 5, thrown or returned, and never address
// memory through the null pointer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "images.h"

namespace vtest {

struct ImageShape {
  int64_t width, height;
  int32_t channels, type;
};

// Image shapes of the tables, each of at least 1 KiB of pixels.
namespace shapes {
constexpr ImageShape kRGBA{32, 32, 4, kPLPixelFloat};
constexpr ImageShape kRGBA8{32, 32, 4, kPLPixel8};
constexpr ImageShape kHalfRGBA{16, 16, 4, kPLPixelFloat}; // half the size of kRGBA
constexpr ImageShape kGrey{32, 32, 1, kPLPixelFloat};
constexpr ImageShape kTwo{32, 32, 2, kPLPixelFloat};
constexpr ImageShape kThree{32, 32, 3, kPLPixelFloat};
constexpr ImageShape kHalfTwo{16, 16, 2, kPLPixelFloat};
constexpr ImageShape kMask8{32, 32, 1, kPLPixel8};
} // namespace shapes

using ImageArgs = std::vector<PLImage*>;

struct PixelLessCase {
  const char* name;
  std::vector<ImageShape> shapes; // one per image argument, each of at least 1 KiB of pixels
  std::function<int32_t(const ImageArgs&)> call; // the code returned, 0 for none
};

// A call whose operation returns nothing (or a value that is not a code).
template <class F> std::function<int32_t(const ImageArgs&)> NoCode(F f) {
  return [f](const ImageArgs& i) {
    f(i);
    return 0;
  };
}

// Runs every case once with zeroed images of its shapes, which must not be refused, then once
// per image argument, that argument pixel-less and the others zeroed images.
inline void ExpectPixelLessRefused(const std::vector<PixelLessCase>& cases) {
  for (const PixelLessCase& c : cases) {
    {
      std::vector<std::unique_ptr<PLImage>> owned;
      ImageArgs images;
      for (const ImageShape& l : c.shapes) {
        owned.push_back(NewImage(l.width, l.height, l.channels, l.type));
        images.push_back(owned.back().get());
      }
      int32_t returned = -1;
      const int32_t thrown = Code([&] { returned = c.call(images); });
      EXPECT_NE(thrown != 0 ? thrown : returned, kPLErrInvalid) << c.name << " with pixels";
    }
    for (size_t slot = 0; slot < c.shapes.size(); ++slot) {
      std::vector<std::unique_ptr<PLImage>> owned;
      ImageArgs images;
      for (size_t k = 0; k < c.shapes.size(); ++k) {
        const ImageShape& l = c.shapes[k];
        owned.push_back(k == slot ? PixelLessImage(l.width, l.height, l.channels, l.type)
                                  : NewImage(l.width, l.height, l.channels, l.type));
        images.push_back(owned.back().get());
      }
      ASSERT_EQ(images[slot]->pixels, nullptr) << c.name;
      ASSERT_TRUE(images[slot]->MissingPixels()) << c.name;
      int32_t returned = -1;
      const int32_t thrown = Code([&] { returned = c.call(images); });
      EXPECT_EQ(thrown != 0 ? thrown : returned, kPLErrInvalid) << c.name << ", image " << slot;
    }
  }
}

} // namespace vtest
