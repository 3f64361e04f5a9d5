// Tables of levels: each level's entry against the same steps run on a one-pixel image of that
// level, and the refusals; pixels looked up in them at every kernel level against the plain
// lookup, the forms the wide kernels take (one alpha, 16-bit shifts) among the tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "image/ImageAPI.h"
#include "image/pixels/PixelRows.h"
#include "image/statistics/LevelTable.h"
#include "testsupport/guards.h"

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
    ASSERT_TRUE(PLLevelTableOf(
        sourceType, kPLMaxOf<S>, alphaIsLevel, outputType, kPLMaxOf<O>,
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
  EXPECT_FALSE(PLLevelTableOf(
      kPLPixel8, 255.0f, false, kPLPixel8, 255.0f, [](PLImage&) -> PLImage* { return nullptr; },
      &table));
  EXPECT_EQ(table.levels, 7);
  const auto same = [](PLImage& levels) { return &levels; };
  EXPECT_THROW(PLLevelTableOf(kPLPixelFloat, 1.0f, false, kPLPixel8, 255.0f, same, &table), PLErr);
  EXPECT_THROW(PLLevelTableOf(kPLPixel8, 255.0f, false, kPLPixelFloat, 1.0f, same, &table), PLErr);
  EXPECT_THROW(PLLevelTableOf(kPLPixel8, 255.0f, false, kPLPixel8, 255.0f, same, nullptr), PLErr);
  // A result of another size than the ramp cannot be a table.
  PLImage other(3, 3, 4, kPLPixelFloat, 0);
  EXPECT_THROW(
      PLLevelTableOf(
          kPLPixel8, 255.0f, false, kPLPixel8, 255.0f, [&](PLImage&) { return &other; }, &table),
      PLErr);
}

// Entry c of a level in a table, whether it keeps its values or is kept as shifts.
uint16_t EntryOf(const PLLevelTable& table, int64_t level, int c) {
  if (!table.shifts) return table.values[static_cast<size_t>(4 * level + c)];
  if (c == 3) return table.alpha;
  const int64_t moved = level + table.moves[c];
  return static_cast<uint16_t>(moved < 0 ? 0 : moved > 65535 ? 65535 : moved);
}

// Steps that move each colour level by its own amount a channel, worked out from the level the
// float copy stands for; one level of G (bumped, or -1 for none) sent one further.
struct ShiftSteps {
  int32_t moves[3];
  int32_t bumped;
  void operator()(PLImage& image) const {
    for (int64_t y = 0; y < image.height; ++y) {
      float* p = plpix::RowOf<float>(image, y);
      for (int64_t x = 0; x < image.width; ++x, p += 4)
        for (int c = 0; c < 3; ++c) {
          const int32_t l = static_cast<int32_t>(p[c] * 65535.0f + 0.5f);
          p[c] = static_cast<float>(l + moves[c] + (c == 1 && l == bumped ? 1 : 0)) / 65535.0f;
        }
    }
  }
};

// Built a band of levels at a time, a table holds the whole ramp's entries for the same steps
// at every pair of depths: steps with a gain, and 16-bit shifts (kept as shifts, without values,
// where each band is one with one alpha; one level off a shift, in a band before the middle one,
// in it or after it, and an alpha that follows the level, take the values).
TEST(LevelTable, BuiltBandByBandItHoldsTheWholeRampsEntries) {
  struct Case {
    const char* name;
    std::function<void(PLImage&)> steps;
    bool shifts; // kept as shifts between 16-bit levels with full alpha
  };
  const Case cases[] = {
      {"gain", Halve, false},
      {"shift", ShiftSteps{{809, -1537, 0}, -1}, true},
      // Moved past the ends: the middle level does not tell the moves, and the values are kept.
      {"past the ends", ShiftSteps{{-65535, 65535, 1}, -1}, false},
      {"shift to the ends", ShiftSteps{{-30000, 30000, 1}, -1}, true},
      {"off early", ShiftSteps{{3, -3, 5}, 100}, false},
      {"off in the middle", ShiftSteps{{3, -3, 5}, 32900}, false},
      {"off late", ShiftSteps{{3, -3, 5}, 65000}, false},
  };
  const int32_t types[] = {kPLPixel8, kPLPixel16};
  for (const Case& c : cases)
    for (const int32_t in : types)
      for (const int32_t out : types)
        for (const bool alphaIsLevel : {false, true}) {
          SCOPED_TRACE(testing::Message() << c.name << ", " << in << " to " << out << ", alpha "
                                          << (alphaIsLevel ? "the level" : "full"));
          const float inMax = kPLMaxValue[in], outMax = kPLMaxValue[out];
          const auto steps = [&](PLImage& levels) {
            c.steps(levels);
            return &levels;
          };
          PLLevelTable whole, banded;
          ASSERT_TRUE(PLLevelTableOf(in, inMax, alphaIsLevel, out, outMax, steps, &whole));
          ASSERT_TRUE(
              PLPixelStepsLevelTableOf(in, inMax, alphaIsLevel, out, outMax, steps, &banded));
          ASSERT_EQ(banded.levels, whole.levels);
          ASSERT_EQ(banded.outputType, out);
          const bool shifts = c.shifts && !alphaIsLevel && in == kPLPixel16 && out == kPLPixel16;
          ASSERT_EQ(banded.shifts, shifts);
          ASSERT_EQ(banded.values.size(), shifts ? 0u : whole.values.size());
          for (int64_t l = 0; l < whole.levels; ++l)
            for (int k = 0; k < 4; ++k)
              ASSERT_EQ(EntryOf(banded, l, k), whole.values[static_cast<size_t>(4 * l + k)])
                  << "level " << l << ", channel " << k;
        }
}

TEST(LevelTable, BandByBandNoResultNoTableAndRefusals) {
  const auto same = [](PLImage& levels) { return &levels; };
  PLLevelTable table;
  table.levels = 7;
  // No result for the band holding the last levels: no table.
  EXPECT_FALSE(PLPixelStepsLevelTableOf(
      kPLPixel16, 65535.0f, false, kPLPixel16, 65535.0f,
      [](PLImage& levels) -> PLImage* {
        const float* p = plpix::RowOf<float>(levels, 0);
        return p[0] * 65535.0f > 65000.0f ? nullptr : &levels;
      },
      &table));
  EXPECT_EQ(table.levels, 7);
  EXPECT_THROW(
      PLPixelStepsLevelTableOf(kPLPixelFloat, 1.0f, false, kPLPixel8, 255.0f, same, &table), PLErr);
  EXPECT_THROW(
      PLPixelStepsLevelTableOf(kPLPixel8, 255.0f, false, kPLPixelFloat, 1.0f, same, &table), PLErr);
  EXPECT_THROW(PLPixelStepsLevelTableOf(kPLPixel8, 255.0f, false, kPLPixel8, 255.0f, same, nullptr),
               PLErr);
  PLImage other(3, 3, 4, kPLPixelFloat, 0);
  EXPECT_THROW(PLPixelStepsLevelTableOf(
                   kPLPixel16, 65535.0f, false, kPLPixel16, 65535.0f,
                   [&](PLImage&) { return &other; }, &table),
               PLErr);
}

// ---- Looking pixels up --------------------------------------------------------------------------

uint32_t Next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// The kinds of table: any entries; any colour and one alpha; each channel every level moved by
// one amount held to the range (alpha too, or one alpha); such a table one entry off a shift;
// a shift with one alpha kept as shifts, without values.
enum class Kind { kAny, kOneAlpha, kShifts, kShiftsOneAlpha, kNearlyShifts, kKeptShifts };

PLLevelTable MakeTable(int32_t sourceType, int32_t outputType, Kind kind, uint32_t seed) {
  PLLevelTable table;
  table.levels = sourceType == kPLPixel8 ? 256 : 65536;
  table.outputType = outputType;
  const uint32_t top = outputType == kPLPixel8 ? 255 : 65535;
  const int32_t shift[4] = {809, -1537, 30000, 0};
  const uint16_t alpha = static_cast<uint16_t>(top - 3);
  if (kind == Kind::kKeptShifts) {
    table.shifts = true;
    for (int c = 0; c < 3; ++c) table.moves[c] = shift[c];
    table.alpha = alpha;
    return table;
  }
  table.values.resize(4 * static_cast<size_t>(table.levels));
  for (int32_t l = 0; l < table.levels; ++l)
    for (int c = 0; c < 4; ++c) {
      uint16_t& v = table.values[4 * l + c];
      if (kind == Kind::kAny || kind == Kind::kOneAlpha) {
        v = static_cast<uint16_t>(Next(seed) % (top + 1));
      } else {
        const int32_t moved = l + shift[c];
        v = static_cast<uint16_t>(moved < 0 ? 0 : moved > 65535 ? 65535 : moved);
      }
      if (c == 3 && (kind == Kind::kOneAlpha || kind == Kind::kShiftsOneAlpha)) v = alpha;
    }
  if (kind == Kind::kNearlyShifts) table.values[4 * 40000 + 1] ^= 1;
  return table;
}

template <class S, class O> void CheckLookUp(int32_t sourceType, int32_t outputType, Kind kind) {
  const PLLevelTable table = MakeTable(sourceType, outputType, kind, 7);
  constexpr uint32_t kTop = sizeof(S) == 1 ? 255 : 65535;
  const uint32_t ends[] = {0, 1, kTop - 1, kTop};
  // Widths around the wide kernels' 16 and 8 pixels a step; padding after the odd ones' rows.
  for (const int64_t width : {1, 7, 15, 16, 17, 33, 301}) {
    const int64_t height = 5;
    const int64_t pad = width % 2 ? 6 : 0;
    const int64_t inBytes = width * 4 * static_cast<int64_t>(sizeof(S)) + pad;
    const int64_t outBytes = width * 4 * static_cast<int64_t>(sizeof(O)) + pad;
    std::vector<uint8_t> in(static_cast<size_t>(inBytes * height)),
        out(static_cast<size_t>(outBytes * height), 0xA5);
    PLImage source(in.data(), width, height, static_cast<int32_t>(inBytes), 4, sourceType, 0);
    PLImage output(out.data(), width, height, static_cast<int32_t>(outBytes), 4, outputType, 0);
    uint32_t state = static_cast<uint32_t>(width);
    for (int64_t y = 0; y < height; ++y) {
      S* p = plpix::RowOf<S>(source, y);
      for (int64_t i = 0; i < 4 * width; ++i)
        p[i] = static_cast<S>(i % 7 == 3 ? ends[(i / 7) % 4] : Next(state) % (kTop + 1));
    }
    const std::vector<uint8_t> original = in;
    vtest::AtEveryKernelLevel(PLKernelFamily::LevelLookUp, [&] {
      std::fill(out.begin(), out.end(), 0xA5);
      PLLookUpLevels(table, source, output);
      if constexpr (sizeof(S) == sizeof(O)) {
        // In place: the source's own rows looked up.
        PLLookUpLevels(table, source, source);
      }
      SCOPED_TRACE(testing::Message() << "width " << width);
      for (int64_t y = 0; y < height; ++y) {
        const S* s = reinterpret_cast<const S*>(original.data() + y * inBytes);
        const O* o = plpix::RowOf<const O>(output, y);
        for (int64_t i = 0; i < 4 * width; ++i) {
          const uint16_t want = EntryOf(table, s[i], static_cast<int>(i % 4));
          ASSERT_EQ(o[i], want) << "row " << y << ", value " << i;
          if constexpr (sizeof(S) == sizeof(O)) {
            ASSERT_EQ(plpix::RowOf<const S>(source, y)[i], want) << "in place, row " << y;
          }
        }
        for (int64_t b = width * 4 * static_cast<int64_t>(sizeof(O)); b < outBytes; ++b)
          ASSERT_EQ(out[static_cast<size_t>(y * outBytes + b)], 0xA5) << "padding of row " << y;
      }
      in = original;
    });
  }
}

TEST(LevelLookUp, EveryKernelLevelGivesThePlainLookup) {
  for (const Kind kind : {Kind::kAny, Kind::kOneAlpha}) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
    CheckLookUp<uint8_t, uint8_t>(kPLPixel8, kPLPixel8, kind);
    CheckLookUp<uint8_t, uint16_t>(kPLPixel8, kPLPixel16, kind);
    CheckLookUp<uint16_t, uint8_t>(kPLPixel16, kPLPixel8, kind);
    CheckLookUp<uint16_t, uint16_t>(kPLPixel16, kPLPixel16, kind);
  }
  for (const Kind kind :
       {Kind::kShifts, Kind::kShiftsOneAlpha, Kind::kNearlyShifts, Kind::kKeptShifts}) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
    CheckLookUp<uint16_t, uint16_t>(kPLPixel16, kPLPixel16, kind);
  }
}

TEST(LevelLookUp, RefusesImagesAndTablesThatDoNotFit) {
  const PLLevelTable table = MakeTable(kPLPixel8, kPLPixel16, Kind::kAny, 3);
  PLImage in8(4, 3, 4, kPLPixel8, 0), out16(4, 3, 4, kPLPixel16, 0);
  PLImage wider(5, 3, 4, kPLPixel16, 0), taller(4, 4, 4, kPLPixel16, 0),
      out8(4, 3, 4, kPLPixel8, 0), in16(4, 3, 4, kPLPixel16, 0), grey(4, 3, 1, kPLPixel16, 0);
  EXPECT_NO_THROW(PLLookUpLevels(table, in8, out16));
  for (PLImage* out : {&wider, &taller, &out8, &grey})
    EXPECT_THROW(PLLookUpLevels(table, in8, *out), PLErr);
  EXPECT_THROW(PLLookUpLevels(table, in16, out16), PLErr);
  PLLevelTable cut = table;
  cut.values.pop_back();
  EXPECT_THROW(PLLookUpLevels(cut, in8, out16), PLErr);
  EXPECT_THROW(PLLookUpLevels(PLLevelTable{}, in8, out16), PLErr);
  // Shifts are kept for 16-bit levels into 16-bit levels only, and then without values.
  PLLevelTable kept = MakeTable(kPLPixel16, kPLPixel16, Kind::kKeptShifts, 3);
  EXPECT_NO_THROW(PLLookUpLevels(kept, in16, in16));
  PLLevelTable into8 = kept;
  into8.outputType = kPLPixel8;
  EXPECT_THROW(PLLookUpLevels(into8, in16, out8), PLErr);
  kept.values.resize(4 * 65536);
  EXPECT_THROW(PLLookUpLevels(kept, in16, in16), PLErr);
}

} // namespace
