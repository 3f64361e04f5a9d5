// Tables of levels: each level's entry against the same steps run on a one-pixel image of that
// level, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image/ImageAPI.h"
#include "image/LevelTable.h"
#include "image/PixelRows.h"

namespace {

// The steps the tables are built from: a gain and offset on the colour, alpha kept.
void Halve(PLImage& image) {
  for (int64_t y = 0; y < image.height; ++y) {
    float* p = plpix::RowOf<float>(image, y);
    for (int64_t x = 0; x < image.width; ++x, p += 4)
      for (int c = 0; c < 3; ++c) p[c] = p[c] * 0.5f + 0.125f;
  }
}

// What one pixel of the level (alpha the level too or full) becomes through the steps.
template <class S, class O>
void OnePixel(int32_t sourceType, int32_t outputType, uint32_t level, bool alphaIsLevel,
              uint16_t out[4]) {
  PLImage in(1, 1, 4, sourceType, 0), work(1, 1, 4, kPLPixelFloat, 0), back(1, 1, 4, outputType, 0);
  S* p = plpix::RowOf<S>(in, 0);
  p[0] = p[1] = p[2] = static_cast<S>(level);
  p[3] = alphaIsLevel ? static_cast<S>(level) : static_cast<S>(kPLMaxOf<S>);
  ASSERT_EQ(QVCopy(&work, &in), 0);
  Halve(work);
  ASSERT_EQ(QVCopy(&back, &work), 0);
  for (int c = 0; c < 4; ++c) out[c] = plpix::RowOf<O>(back, 0)[c];
}

template <class S, class O> void CheckTable(int32_t sourceType, int32_t outputType) {
  for (const bool alphaIsLevel : {true, false}) {
    SCOPED_TRACE(testing::Message() << sourceType << " to " << outputType << ", alpha "
                                    << (alphaIsLevel ? "the level" : "full"));
    PLLevelTable table;
    ASSERT_TRUE(PLLevelTableOf(sourceType, kPLMaxOf<S>, alphaIsLevel, outputType, kPLMaxOf<O>,
                               [](PLImage& levels) {
                                 Halve(levels);
                                 return &levels;
                               },
                               &table));
    const uint32_t levels = sizeof(S) == 1 ? 256 : 65536;
    ASSERT_EQ(table.levels, static_cast<int32_t>(levels));
    ASSERT_EQ(table.values.size(), 4u * levels);
    // Every 8-bit level; 16-bit levels at a prime's steps, and the last.
    const uint32_t step = sizeof(S) == 1 ? 1 : 251;
    std::vector<uint32_t> checked;
    for (uint32_t level = 0; level < levels; level += step) checked.push_back(level);
    checked.push_back(levels - 1);
    for (const uint32_t level : checked) {
      uint16_t want[4];
      OnePixel<S, O>(sourceType, outputType, level, alphaIsLevel, want);
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(table.values[4 * level + c], want[c]) << "level " << level << ", channel " << c;
    }
  }
}

TEST(LevelTable, EachLevelIsWhatTheStepsMakeOfItsPixel) {
  CheckTable<uint8_t, uint8_t>(kPLPixel8, kPLPixel8);
  CheckTable<uint8_t, uint16_t>(kPLPixel8, kPLPixel16);
  CheckTable<uint16_t, uint8_t>(kPLPixel16, kPLPixel8);
  CheckTable<uint16_t, uint16_t>(kPLPixel16, kPLPixel16);
}

TEST(LevelTable, NoResultNoTableAndRefusals) {
  PLLevelTable table;
  table.levels = 7;
  EXPECT_FALSE(PLLevelTableOf(kPLPixel8, 255.0f, false, kPLPixel8, 255.0f,
                              [](PLImage&) -> PLImage* { return nullptr; }, &table));
  EXPECT_EQ(table.levels, 7);
  const auto same = [](PLImage& levels) { return &levels; };
  EXPECT_THROW(PLLevelTableOf(kPLPixelFloat, 1.0f, false, kPLPixel8, 255.0f, same, &table), PLErr);
  EXPECT_THROW(PLLevelTableOf(kPLPixel8, 255.0f, false, kPLPixelFloat, 1.0f, same, &table), PLErr);
  EXPECT_THROW(PLLevelTableOf(kPLPixel8, 255.0f, false, kPLPixel8, 255.0f, same, nullptr), PLErr);
  // A result of another size than the ramp cannot be a table.
  PLImage other(3, 3, 4, kPLPixelFloat, 0);
  EXPECT_THROW(PLLevelTableOf(kPLPixel8, 255.0f, false, kPLPixel8, 255.0f,
                              [&](PLImage&) { return &other; }, &table),
               PLErr);
}

} // namespace
