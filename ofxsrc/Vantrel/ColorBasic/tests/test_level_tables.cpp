// The tables of levels the colour effects map 8-bit and 16-bit Sources through: every level of
// every channel lands where the steps sent it, the alpha is the one the steps gave, and the wide
// 8-bit kernel writes the plain loop's bytes at every width (its row tails go through masks) and
// on rows with padding between them; 16-bit tables that are shifts give the plain loop's levels.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "image/core/PLImage.h"
#include "image/core/SimdLevel.h"
#include "ofxsrc/Vantrel/Common/PointwiseMatch.h"
#include "testsupport/guards.h"

namespace {

// Distinct per channel, and far from the identity: R reversed, G halved, B squared.
vantrel::WorkingImage Steps(PLImage& levels) {
  vantrel::WorkingImage result = vantrel::WorkingFloatRGBA(nullptr, levels.width, levels.height);
  for (int64_t y = 0; y < levels.height; ++y) {
    const float* s = reinterpret_cast<const float*>(levels.RawPixelAddress(0, y));
    float* o = reinterpret_cast<float*>(result->RawPixelAddress(0, y));
    for (int64_t x = 0; x < levels.width; ++x, s += 4, o += 4) {
      o[0] = 1.0f - s[0];
      o[1] = 0.5f * s[1];
      o[2] = s[2] * s[2];
      o[3] = 1.0f;
    }
  }
  return result;
}

uint32_t Next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

template <class T> void CheckMapping(int32_t type) {
  constexpr uint32_t kFull = sizeof(T) == 1 ? 255 : 65535;
  vantrel::LevelTables tables;
  ASSERT_TRUE(tables.build(type, &Steps));
  // Widths around the wide kernel's 16 pixels a step; a padded row on the odd ones.
  for (const int64_t width : {1, 15, 16, 17, 33, 64, 301}) {
    const int64_t height = 5;
    const int64_t pad = width % 2 ? 3 * static_cast<int64_t>(sizeof(T)) : 0;
    const int64_t rowBytes = width * 4 * static_cast<int64_t>(sizeof(T)) + pad;
    std::vector<uint8_t> in(static_cast<size_t>(rowBytes * height)), wide(in.size(), 0xA5),
        plain(in.size(), 0xA5);
    const int32_t stride = static_cast<int32_t>(rowBytes);
    PLImage source(in.data(), width, height, stride, 4, type, 0);
    PLImage outWide(wide.data(), width, height, stride, 4, type, 0);
    PLImage outPlain(plain.data(), width, height, stride, 4, type, 0);
    uint32_t state = static_cast<uint32_t>(width);
    for (int64_t y = 0; y < height; ++y) {
      T* p = reinterpret_cast<T*>(source.RawPixelAddress(0, y));
      for (int64_t i = 0; i < 4 * width; ++i) p[i] = static_cast<T>(Next(state) & kFull);
    }
    tables.apply(source, outWide);
    {
      const PLScopedKernelLevel held(PLKernelFamily::LevelLookUp, kPLSimdBaseline);
      tables.apply(source, outPlain);
    }
    SCOPED_TRACE(testing::Message() << "type " << type << " width " << width);
    EXPECT_EQ(wide, plain);
    // Against the steps worked out here (8-bit: within a level of the float result rounded;
    // exact where the steps land on a level) and the padding left alone.
    for (int64_t y = 0; y < height; ++y) {
      const T* s = reinterpret_cast<const T*>(source.RawPixelAddress(0, y));
      const T* o = reinterpret_cast<const T*>(outWide.RawPixelAddress(0, y));
      for (int64_t x = 0; x < width; ++x) {
        ASSERT_EQ(o[4 * x + 0], kFull - s[4 * x + 0]);
        ASSERT_EQ(o[4 * x + 3], kFull);
        const double g = 0.5 * s[4 * x + 1], b = (double(s[4 * x + 2]) * s[4 * x + 2]) / kFull;
        ASSERT_NEAR(o[4 * x + 1], g, 1.0);
        ASSERT_NEAR(o[4 * x + 2], b, 1.0);
      }
      const uint8_t* end = source.RawPixelAddress(0, y) + width * 4 * sizeof(T);
      for (int64_t i = 0; i < pad; ++i) {
        ASSERT_EQ(wide[static_cast<size_t>(end - in.data() + i)], 0xA5);
      }
    }
  }
}

TEST(LevelTables, EveryLevelMapsAsTheStepsSayAndTheWideKernelMatchesThePlainLoop) {
  CheckMapping<uint8_t>(kPLPixel8);
  CheckMapping<uint16_t>(kPLPixel16);
}

// 16-bit tables that move every level by one amount a channel (a mean shift's) are applied as
// saturating adds: every level through them, against the plain loop and the shift worked out
// here, with the ends held to the range; a table one level off a shift takes the lookup. Built
// from the whole ramp or a band of levels at a time (kept as shifts where they are).
TEST(LevelTables, ShiftTablesGiveThePlainLoopsLevels) {
  struct ShiftCase {
    int32_t shift[3];
    int32_t bumped; // a G level sent one further (-1: none)
  } cases[] = {
      {{809, -1537, 0}, -1}, {{-65535, 65535, 1}, -1}, {{3, -3, 40000}, 40000}, {{0, 0, 0}, -1}};
  constexpr int32_t kFull = 65535;
  for (const vantrel::LevelSteps form :
       {vantrel::LevelSteps::kWholeRamp, vantrel::LevelSteps::kEachPixelAlone})
    for (const ShiftCase& c : cases) {
      auto steps = [&](PLImage& levels) {
        vantrel::WorkingImage result =
            vantrel::WorkingFloatRGBA(nullptr, levels.width, levels.height);
        for (int64_t y = 0; y < levels.height; ++y) {
          const float* s = reinterpret_cast<const float*>(levels.RawPixelAddress(0, y));
          float* o = reinterpret_cast<float*>(result->RawPixelAddress(0, y));
          for (int64_t x = 0; x < levels.width; ++x, s += 4, o += 4) {
            for (int k = 0; k < 3; ++k) {
              const int32_t l = static_cast<int32_t>(s[k] * kFull + 0.5f);
              const int32_t moved = l + c.shift[k] + (k == 1 && l == c.bumped ? 1 : 0);
              o[k] = static_cast<float>(moved) / static_cast<float>(kFull);
            }
            o[3] = 1.0f;
          }
        }
        return result;
      };
      vantrel::LevelTables tables;
      ASSERT_TRUE(tables.build(kPLPixel16, steps, form));
      // Every level in each channel, over rows whose width leaves a tail after 8 pixels a step.
      const int64_t width = 257, height = 256;
      PLImage source(width, height, 4, kPLPixel16, 0), wide(width, height, 4, kPLPixel16, 0),
          plain(width, height, 4, kPLPixel16, 0);
      for (int64_t y = 0; y < height; ++y) {
        uint16_t* p = reinterpret_cast<uint16_t*>(source.RawPixelAddress(0, y));
        for (int64_t x = 0; x < width; ++x, p += 4) {
          const int64_t i = (y * width + x) & kFull;
          p[0] = static_cast<uint16_t>(i);
          p[1] = static_cast<uint16_t>(kFull - i);
          p[2] = static_cast<uint16_t>((i * 7) & kFull);
          p[3] = static_cast<uint16_t>(i);
        }
      }
      tables.apply(source, wide);
      {
        const PLScopedKernelLevel held(PLKernelFamily::LevelLookUp, kPLSimdBaseline);
        tables.apply(source, plain);
      }
      SCOPED_TRACE(testing::Message()
                   << "shift " << c.shift[0] << " " << c.shift[1] << " " << c.shift[2] << " bumped "
                   << c.bumped << ", form " << static_cast<int>(form));
      for (int64_t y = 0; y < height; ++y) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(source.RawPixelAddress(0, y));
        const uint16_t* w = reinterpret_cast<const uint16_t*>(wide.RawPixelAddress(0, y));
        const uint16_t* q = reinterpret_cast<const uint16_t*>(plain.RawPixelAddress(0, y));
        for (int64_t x = 0; x < 4 * width; ++x) {
          ASSERT_EQ(w[x], q[x]) << "word " << x << " of row " << y;
          const int k = static_cast<int>(x % 4);
          if (k == 3) {
            ASSERT_EQ(w[x], kFull);
            continue;
          }
          const int32_t moved = s[x] + c.shift[k] + (k == 1 && s[x] == c.bumped ? 1 : 0);
          ASSERT_EQ(w[x], moved < 0 ? 0 : moved > kFull ? kFull : moved);
        }
      }
    }
}

// The float pass of an opaque Source (mean shift, gain and offset) four pixels a step where the
// processor has the wide kernel gives the pixel-at-a-time loop's bytes: rows of Output starting
// at every 16-byte place of a 64-byte line and at none (4 bytes off), widths that leave every
// count of pixels before the first line and after the last step, values not finite, -0 and
// alphas of every kind (kept as they are); 1, 3 and 8 workers.
TEST(PointwiseFloat, WideRowsGiveThePixelAtATimeBytes) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 3.4e38f, 1e-42f};
  for (const bool gainOffset : {false, true})
    for (const int64_t width : {1, 3, 4, 5, 7, 38, 301})
      for (const size_t offset : {size_t{0}, size_t{16}, size_t{32}, size_t{48}, size_t{4}}) {
        const int64_t height = 3, rowBytes = width * 16 + 64;
        std::vector<uint8_t> in(static_cast<size_t>(rowBytes * height) + 128);
        std::vector<uint8_t> wide(in.size(), 0xA5), plain(in.size(), 0xA5);
        auto at = [&](std::vector<uint8_t>& bytes) {
          return bytes.data() + (64 - reinterpret_cast<uintptr_t>(bytes.data()) % 64) % 64 + offset;
        };
        PLImage source(at(in), width, height, rowBytes, 4, kPLPixelFloat, 0);
        PLImage outWide(at(wide), width, height, rowBytes, 4, kPLPixelFloat, 0);
        PLImage outPlain(at(plain), width, height, rowBytes, 4, kPLPixelFloat, 0);
        uint32_t state = static_cast<uint32_t>(width * 7 + offset);
        for (int64_t y = 0; y < height; ++y) {
          float* p = reinterpret_cast<float*>(source.RawPixelAddress(0, y));
          for (int64_t i = 0; i < 4 * width; ++i)
            p[i] = i % 11 == 5 ? specials[(i / 11) % 5]
                               : static_cast<float>(Next(state) % 2000) / 1000.0f - 0.5f;
        }
        vantrel::PointwiseTransfer transfer;
        transfer.gainOffset = gainOffset;
        transfer.givenCoefficients = true;
        const float gains[3] = {1.25f, 0.75f, -2.0f}, offsets[3] = {0.1f, -0.3f, 1e-7f};
        for (int k = 0; k < 3; ++k) {
          transfer.gains[k] = gains[k];
          transfer.offsets[k] = offsets[k];
        }
        for (const int32_t workers : {1, 3, 8}) {
          vtest::Processors guard(workers);
          {
            const PLScopedKernelLevel held(PLKernelFamily::PointwiseFloat, kPLSimdBaseline);
            vantrel::ApplyPointwiseTransferFloat(source, outPlain, transfer);
          }
          vantrel::ApplyPointwiseTransferFloat(source, outWide, transfer);
          SCOPED_TRACE(testing::Message() << "gain and offset " << gainOffset << ", width " << width
                                          << ", offset " << offset << ", workers " << workers);
          // The two buffers are aligned apart, so the images sit at different places in them:
          // their rows (with the padding between them, which neither pass may touch) compare.
          const std::vector<uint8_t> wideRows(at(wide), at(wide) + rowBytes * height),
              plainRows(at(plain), at(plain) + rowBytes * height);
          ASSERT_EQ(wideRows, plainRows);
        }
      }
}

TEST(LevelTables, RefusesMismatchedImages) {
  vantrel::LevelTables tables;
  ASSERT_TRUE(tables.build(kPLPixel8, &Steps));
  PLImage a(4, 4, 4, kPLPixel8, 0), b(5, 4, 4, kPLPixel8, 0), c(4, 4, 4, kPLPixel16, 0);
  EXPECT_THROW(tables.apply(a, b), PLErr);
  EXPECT_THROW(tables.apply(a, c), PLErr);
  EXPECT_THROW(tables.build(kPLPixelFloat, &Steps), PLErr);
  // Steps whose alpha is full everywhere but at one level (the general road would premultiply):
  // no table, at either depth.
  for (int32_t type : {kPLPixel8, kPLPixel16}) {
    auto uneven = [&](PLImage& levels) {
      vantrel::WorkingImage result = Steps(levels);
      const int64_t last = levels.width * levels.height - 1;
      reinterpret_cast<float*>(
          result->RawPixelAddress(last % levels.width, last / levels.width))[3] =
          type == kPLPixel8 ? 254.0f / 255.0f : 65534.0f / 65535.0f;
      return result;
    };
    SCOPED_TRACE(testing::Message() << "type " << type);
    EXPECT_FALSE(tables.build(type, uneven));
  }
}

} // namespace
