// Per-level steps as a table of levels, and pixels looked up in it. Shared rules: LevelTable.h.
#include "LevelTable.h"

#include <bit>
#include <cstring>
#include <type_traits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/core/SimdLevel.h"
#include "image/core/WorkingMemory.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/PixelRows.h"

namespace {

bool IsLevels(int32_t type) { return type == kPLPixel8 || type == kPLPixel16; }

// 256 levels a row: a 16-bit ramp's steps then run over rows the worker pool can share.
constexpr int64_t kRampWidth = 256;

// Rows a band of PLPixelStepsLevelTableOf takes: its float working copy below the least block
// the working memory serves.
constexpr int64_t kBandRows =
    static_cast<int64_t>((kQVWorkingMemoryMinBytes - 1) / (kRampWidth * 4 * sizeof(float)));
static_assert(kBandRows >= 1);

// The ramp's rows from firstRow on: each level once in R, G and B.
template <class T> void FillRamp(PLImage& ramp, int64_t firstRow, bool alphaIsLevel) {
  const T full = static_cast<T>(kPLMaxOf<T>);
  for (int64_t y = 0; y < ramp.height; ++y) {
    T* p = plpix::RowOf<T>(ramp, y);
    for (int64_t x = 0; x < kRampWidth; ++x, p += 4) {
      const T v = static_cast<T>((firstRow + y) * kRampWidth + x);
      p[0] = p[1] = p[2] = v;
      p[3] = alphaIsLevel ? v : full;
    }
  }
}

template <class T> void TakeTable(const PLImage& mapped, uint16_t* values) {
  for (int64_t y = 0; y < mapped.height; ++y) {
    const T* p = plpix::RowOf<const T>(mapped, y);
    uint16_t* v = values + 4 * kRampWidth * y;
    for (int64_t i = 0; i < 4 * kRampWidth; ++i) v[i] = p[i];
  }
}

void Check(int32_t code) {
  if (code != 0) PLThrow(code);
}

// The ramp's rows [firstRow, firstRow + rows) through steps, as the whole image's float road
// takes them: the converting copy, the steps, the conversion into the levels of outputType. Their
// entries go where out() says (4 a level), asked once they are made; false where steps gave no
// image.
bool RowsThroughSteps(int32_t sourceType, float sourceMax, bool alphaIsLevel, int32_t outputType,
                      float outputMax, int64_t firstRow, int64_t rows,
                      const std::function<PLImage*(PLImage& levels)>& steps,
                      const std::function<uint16_t*()>& out) {
  PLImage ramp(kRampWidth, rows, 4, sourceType, 0);
  ramp.maxValue = sourceMax;
  plpix::Prepare(ramp, false);
  if (sourceType == kPLPixel8) {
    FillRamp<uint8_t>(ramp, firstRow, alphaIsLevel);
  } else {
    FillRamp<uint16_t>(ramp, firstRow, alphaIsLevel);
  }
  PLImage working(kRampWidth, rows, 4, kPLPixelFloat, 0);
  Check(PLCopyImage(&working, &ramp));
  PLImage* result = steps(working);
  if (!result) return false;
  if (result->pixelType != kPLPixelFloat || result->channels != 4 || result->width != kRampWidth ||
      result->height != rows) {
    PLThrow(kPLErrInvalid);
  }
  PLImage mapped(kRampWidth, rows, 4, outputType, 0);
  mapped.maxValue = outputMax;
  Check(PLCopyImage(&mapped, result));
  plpix::Prepare(mapped, true);
  if (outputType == kPLPixel8) {
    TakeTable<uint8_t>(mapped, out());
  } else {
    TakeTable<uint16_t>(mapped, out());
  }
  return true;
}

// Level l of a shift's channel: moved by move and held to the 16-bit range.
inline uint16_t Shifted(int64_t l, int32_t move) {
  const int64_t moved = l + move;
  return static_cast<uint16_t>(moved < 0 ? 0 : moved > 65535 ? 65535 : moved);
}

// ---- The lookup ---------------------------------------------------------------------------------

// What the wide kernels take from a table: whether its alpha is one value at every level, and for
// 16-bit levels into 16-bit levels whether each channel's entries are every level moved by one
// amount and held to the range (a mean shift's are), which a saturating add and subtract give.
struct LookUpForm {
  bool oneAlpha = false;
  uint16_t alpha = 0;
  bool shifts = false;
  uint16_t up[4] = {0, 0, 0, 0};
  uint16_t down[4] = {0, 0, 0, 0};
};

// Channel c moved by d as a saturating add and subtract give it (a move beyond the range held to
// it, which moves every level to one end all the same).
void SetMove(LookUpForm& form, int c, int32_t d) {
  form.up[c] = static_cast<uint16_t>(d > 0 ? (d < 65535 ? d : 65535) : 0);
  form.down[c] = static_cast<uint16_t>(d < 0 ? (d > -65535 ? -d : 65535) : 0);
}

// The one alpha: any level saturated up to the top, then brought down to it.
void SetOneAlpha(LookUpForm& form, uint16_t alpha) {
  form.up[3] = 65535;
  form.down[3] = static_cast<uint16_t>(65535 - alpha);
}

LookUpForm FormOf(const PLLevelTable& table) {
  LookUpForm form;
  if (table.shifts) {
    form.oneAlpha = form.shifts = true;
    form.alpha = table.alpha;
    for (int c = 0; c < 3; ++c) SetMove(form, c, table.moves[c]);
    SetOneAlpha(form, table.alpha);
    return form;
  }
  const int32_t levels = table.levels;
  const uint16_t* v = table.values.data();
  form.alpha = v[3];
  // Every level compared, the differences gathered: a loop without a branch a level.
  uint32_t differs = 0;
  for (int32_t l = 0; l < levels; ++l) differs |= v[4 * l + 3] ^ form.alpha;
  form.oneAlpha = differs == 0;
  if (levels != 65536 || table.outputType != kPLPixel16) return form;
  for (int c = 0; c < 4; ++c) {
    if (c == 3 && form.oneAlpha) {
      SetOneAlpha(form, form.alpha);
      continue;
    }
    const int32_t d = static_cast<int32_t>(v[4 * (levels / 2) + c]) - levels / 2;
    int32_t moves = 0;
    for (int32_t l = 0; l < levels; ++l) {
      moves |= v[4 * l + c] ^ Shifted(l, d);
    }
    if (moves != 0) return form;
    SetMove(form, c, d);
  }
  form.shifts = true;
  return form;
}

template <class S, class O, bool kOneAlpha>
void LookUpRows(const PLImage& source, PLImage& output, const uint16_t* v, uint16_t alpha,
                int32_t first, int32_t last) {
  const int64_t w = source.width;
  for (int32_t y = first; y <= last; ++y) {
    const S* s = plpix::RowOf<const S>(source, y);
    O* o = plpix::RowOf<O>(output, y);
    for (int64_t x = 0; x < w; ++x, s += 4, o += 4) {
      // All four read before any is written: the output may be the source.
      const O r = static_cast<O>(v[4 * s[0]]);
      const O g = static_cast<O>(v[4 * s[1] + 1]);
      const O b = static_cast<O>(v[4 * s[2] + 2]);
      const O a = static_cast<O>(kOneAlpha ? alpha : v[4 * s[3] + 3]);
      o[0] = r, o[1] = g, o[2] = b, o[3] = a;
    }
  }
}

// A table kept as shifts, a pixel at a time: each colour level moved and held to the range, the
// one alpha written.
void ShiftRows16(const PLImage& source, PLImage& output, const PLLevelTable& table, int32_t first,
                 int32_t last) {
  const int64_t w = source.width;
  for (int32_t y = first; y <= last; ++y) {
    const uint16_t* s = plpix::RowOf<const uint16_t>(source, y);
    uint16_t* o = plpix::RowOf<uint16_t>(output, y);
    for (int64_t x = 0; x < w; ++x, s += 4, o += 4) {
      // All three read before any is written: the output may be the source.
      const uint16_t r = Shifted(s[0], table.moves[0]);
      const uint16_t g = Shifted(s[1], table.moves[1]);
      const uint16_t b = Shifted(s[2], table.moves[2]);
      o[0] = r, o[1] = g, o[2] = b, o[3] = table.alpha;
    }
  }
}

// The 8-bit lookup a whole pixel at a time: one 32-bit load, each channel's level looked up in
// a table holding it already in its byte of the pixel, one 32-bit store.
template <bool kOneAlpha>
void LookUpRows8(const PLImage& source, PLImage& output, const uint16_t* v, uint16_t alpha,
                 int32_t first, int32_t last) {
  if constexpr (std::endian::native != std::endian::little) {
    LookUpRows<uint8_t, uint8_t, kOneAlpha>(source, output, v, alpha, first, last);
    return;
  }
  uint32_t placed[4][256];
  for (int c = 0; c < 4; ++c)
    for (int l = 0; l < 256; ++l) placed[c][l] = static_cast<uint32_t>(v[4 * l + c]) << (8 * c);
  const uint32_t a = static_cast<uint32_t>(alpha) << 24;
  const int64_t w = source.width;
  for (int32_t y = first; y <= last; ++y) {
    const uint8_t* s = plpix::RowOf<const uint8_t>(source, y);
    uint8_t* o = plpix::RowOf<uint8_t>(output, y);
    for (int64_t x = 0; x < w; ++x, s += 4, o += 4) {
      uint32_t p;
      std::memcpy(&p, s, sizeof p);
      p = placed[0][p & 0xFFu] | placed[1][(p >> 8) & 0xFFu] | placed[2][(p >> 16) & 0xFFu] |
          (kOneAlpha ? a : placed[3][p >> 24]);
      std::memcpy(o, &p, sizeof p);
    }
  }
}

#if defined(__x86_64__)
// The 8-bit lookup 64 bytes (16 pixels) at a time: each channel's 256 levels are four 64-byte
// registers, two byte permutes look up the low and high halves, the top bit of the level picks
// one, and each channel's bytes go to their lanes (over the one alpha where kLanes is 3). The
// row's last bytes go through masked loads and stores.
template <int kLanes>
PL_TARGET_AVX512_VBMI inline __m512i LookUp64(const __m512i (&t)[4][4], __m512i alpha, __m512i v) {
  constexpr __mmask64 kLane[4] = {0x1111111111111111ull, 0x2222222222222222ull,
                                  0x4444444444444444ull, 0x8888888888888888ull};
  const __mmask64 high = _mm512_movepi8_mask(v);
  __m512i o = alpha;
  for (int c = 0; c < kLanes; ++c) {
    const __m512i lo = _mm512_permutex2var_epi8(t[c][0], v, t[c][1]);
    const __m512i hi = _mm512_permutex2var_epi8(t[c][2], v, t[c][3]);
    o = _mm512_mask_mov_epi8(o, kLane[c], _mm512_mask_blend_epi8(high, lo, hi));
  }
  return o;
}

template <int kLanes>
PL_TARGET_AVX512_VBMI void LookUpRows8Wide(const PLImage& source, PLImage& output,
                                           const uint16_t* v, uint16_t alpha, int32_t first,
                                           int32_t last) {
  alignas(64) uint8_t bytes[4][256];
  for (int c = 0; c < 4; ++c)
    for (int l = 0; l < 256; ++l) bytes[c][l] = static_cast<uint8_t>(v[4 * l + c]);
  __m512i t[4][4];
  for (int c = 0; c < 4; ++c)
    for (int q = 0; q < 4; ++q) t[c][q] = _mm512_load_si512(bytes[c] + 64 * q);
  const __m512i a = _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(alpha) << 24));
  const int64_t bytesPerRow = source.width * 4;
  for (int32_t y = first; y <= last; ++y) {
    const uint8_t* s = plpix::RowOf<const uint8_t>(source, y);
    uint8_t* o = plpix::RowOf<uint8_t>(output, y);
    int64_t x = 0;
    for (; x + 64 <= bytesPerRow; x += 64) {
      _mm512_storeu_si512(o + x, LookUp64<kLanes>(t, a, _mm512_loadu_si512(s + x)));
    }
    if (x < bytesPerRow) {
      const __mmask64 k = (uint64_t{1} << (bytesPerRow - x)) - 1; // fewer than 64 bytes
      _mm512_mask_storeu_epi8(o + x, k, LookUp64<kLanes>(t, a, _mm512_maskz_loadu_epi8(k, s + x)));
    }
  }
}

// The 16-bit tables that are shifts, 8 pixels a step: each level moved up by one saturating add
// and down by one saturating subtract. The memory's speed, where the lookup waited on its tables.
PL_TARGET_AVX512 void ShiftRows16Wide(const PLImage& source, PLImage& output,
                                      const uint16_t (&up)[4], const uint16_t (&down)[4],
                                      int32_t first, int32_t last) {
  // up and down: four words each (R, G, B, alpha), repeated over the register.
  uint64_t u = 0, d = 0;
  for (int c = 0; c < 4; ++c) {
    u |= static_cast<uint64_t>(up[c]) << (16 * c);
    d |= static_cast<uint64_t>(down[c]) << (16 * c);
  }
  const __m512i add = _mm512_set1_epi64(static_cast<int64_t>(u));
  const __m512i sub = _mm512_set1_epi64(static_cast<int64_t>(d));
  const int64_t words = 4 * source.width;
  for (int32_t y = first; y <= last; ++y) {
    const uint16_t* s = plpix::RowOf<const uint16_t>(source, y);
    uint16_t* o = plpix::RowOf<uint16_t>(output, y);
    int64_t x = 0;
    for (; x + 32 <= words; x += 32) {
      _mm512_storeu_si512(
          o + x, _mm512_subs_epu16(_mm512_adds_epu16(_mm512_loadu_si512(s + x), add), sub));
    }
    if (x < words) {
      const __mmask32 k = (uint32_t{1} << (words - x)) - 1; // fewer than 32 words
      _mm512_mask_storeu_epi16(
          o + x, k,
          _mm512_subs_epu16(_mm512_adds_epu16(_mm512_maskz_loadu_epi16(k, s + x), add), sub));
    }
  }
}
#endif

bool WideLookUp() { return PLKernelLevel(PLKernelFamily::LevelLookUp) >= kPLSimdAVX512; }

template <class S, class O>
void LookUpBand(const PLLevelTable& table, const LookUpForm& form, const PLImage& source,
                PLImage& output, int32_t first, int32_t last) {
  const uint16_t* v = table.values.data();
  if constexpr (std::is_same_v<S, uint8_t> && std::is_same_v<O, uint8_t>) {
#if defined(__x86_64__)
    if (WideLookUp() && PLCpuHas(PLCpuFeature::AVX512VBMI)) {
      if (form.oneAlpha) {
        LookUpRows8Wide<3>(source, output, v, form.alpha, first, last);
      } else {
        LookUpRows8Wide<4>(source, output, v, form.alpha, first, last);
      }
      return;
    }
#endif
    if (form.oneAlpha) {
      LookUpRows8<true>(source, output, v, form.alpha, first, last);
    } else {
      LookUpRows8<false>(source, output, v, form.alpha, first, last);
    }
    return;
  }
#if defined(__x86_64__)
  if constexpr (std::is_same_v<S, uint16_t> && std::is_same_v<O, uint16_t>) {
    if (form.shifts && WideLookUp()) {
      ShiftRows16Wide(source, output, form.up, form.down, first, last);
      return;
    }
  }
#endif
  if constexpr (std::is_same_v<S, uint16_t> && std::is_same_v<O, uint16_t>) {
    if (table.shifts) {
      ShiftRows16(source, output, table, first, last);
      return;
    }
  }
  if (form.oneAlpha) {
    LookUpRows<S, O, true>(source, output, v, form.alpha, first, last);
  } else {
    LookUpRows<S, O, false>(source, output, v, form.alpha, first, last);
  }
}

template <class S>
void LookUpBandInto(const PLLevelTable& table, const LookUpForm& form, const PLImage& source,
                    PLImage& output, int32_t first, int32_t last) {
  if (output.pixelType == kPLPixel8) {
    LookUpBand<S, uint8_t>(table, form, source, output, first, last);
  } else {
    LookUpBand<S, uint16_t>(table, form, source, output, first, last);
  }
}

} // namespace

bool PLLevelTableOf(int32_t sourceType, float sourceMax, bool alphaIsLevel, int32_t outputType,
                    float outputMax, const std::function<PLImage*(PLImage& levels)>& steps,
                    PLLevelTable* table) {
  if (!IsLevels(sourceType) || !IsLevels(outputType) || !table) PLThrow(kPLErrInvalid);
  const int32_t levels = sourceType == kPLPixel8 ? 256 : 65536;
  QVMemVector<uint16_t> values;
  if (!RowsThroughSteps(sourceType, sourceMax, alphaIsLevel, outputType, outputMax, 0,
                        levels / kRampWidth, steps, [&] {
                          values.resize(static_cast<size_t>(4) * levels);
                          return values.data();
                        })) {
    return false;
  }
  *table = PLLevelTable{};
  table->levels = levels;
  table->outputType = outputType;
  table->values = std::move(values);
  return true;
}

bool PLPixelStepsLevelTableOf(int32_t sourceType, float sourceMax, bool alphaIsLevel,
                              int32_t outputType, float outputMax,
                              const std::function<PLImage*(PLImage& levels)>& steps,
                              PLLevelTable* table) {
  if (!IsLevels(sourceType) || !IsLevels(outputType) || !table) PLThrow(kPLErrInvalid);
  const int32_t levels = sourceType == kPLPixel8 ? 256 : 65536;
  const int64_t rows = levels / kRampWidth;
  // A 16-bit table into 16-bit levels stays a shift while every band is one (the moves read at
  // the middle level, as the lookup's form reads them): a frame's mean shift then needs no
  // values at all. Where a band is not, the values are made, the bands before it written as the
  // shift they were.
  bool shifts = levels == 65536 && outputType == kPLPixel16;
  int32_t moves[3] = {0, 0, 0};
  uint16_t alpha = 0;
  QVMemVector<uint16_t> values;
  if (!shifts) values.resize(static_cast<size_t>(4) * levels);
  const int64_t middleBand = (levels / 2 / kRampWidth) / kBandRows * kBandRows;
  uint16_t band[4 * kRampWidth * kBandRows];
  auto take = [&](int64_t firstRow) {
    const int64_t n = rows - firstRow < kBandRows ? rows - firstRow : kBandRows;
    if (!RowsThroughSteps(sourceType, sourceMax, alphaIsLevel, outputType, outputMax, firstRow, n,
                          steps, [&] { return band; })) {
      return false;
    }
    const int64_t firstLevel = firstRow * kRampWidth, count = n * kRampWidth;
    if (shifts) {
      if (firstRow == middleBand) {
        const uint16_t* middle = band + 4 * (levels / 2 - firstLevel);
        for (int c = 0; c < 3; ++c) moves[c] = static_cast<int32_t>(middle[c]) - levels / 2;
        alpha = middle[3];
      }
      uint32_t differs = 0;
      for (int64_t l = 0; l < count; ++l) {
        for (int c = 0; c < 3; ++c) differs |= band[4 * l + c] ^ Shifted(firstLevel + l, moves[c]);
        differs |= band[4 * l + 3] ^ alpha;
      }
      if (differs == 0) return true;
      shifts = false;
      values.resize(static_cast<size_t>(4) * levels);
      for (int64_t l = 0; l < levels; ++l) {
        for (int c = 0; c < 3; ++c) values[4 * l + c] = Shifted(l, moves[c]);
        values[4 * l + 3] = alpha;
      }
    }
    std::memcpy(values.data() + 4 * firstLevel, band,
                static_cast<size_t>(4 * count) * sizeof(uint16_t));
    return true;
  };
  // The middle band first, for the moves; then every other.
  if (!take(middleBand)) return false;
  for (int64_t firstRow = 0; firstRow < rows; firstRow += kBandRows)
    if (firstRow != middleBand && !take(firstRow)) return false;
  *table = PLLevelTable{};
  table->levels = levels;
  table->outputType = outputType;
  table->values = std::move(values);
  table->shifts = shifts;
  if (shifts) {
    for (int c = 0; c < 3; ++c) table->moves[c] = moves[c];
    table->alpha = alpha;
  }
  return true;
}

void PLLookUpLevels(const PLLevelTable& table, const PLImage& source, PLImage& output) {
  const int32_t sourceType = table.levels == 256     ? kPLPixel8
                             : table.levels == 65536 ? kPLPixel16
                                                     : -1;
  const bool complete =
      table.shifts ? table.levels == 65536 && table.outputType == kPLPixel16 && table.values.empty()
                   : table.values.size() == static_cast<size_t>(4) * table.levels;
  if (sourceType < 0 || !IsLevels(table.outputType) || !complete ||
      source.pixelType != sourceType || output.pixelType != table.outputType ||
      source.channels != 4 || output.channels != 4 || source.width != output.width ||
      source.height != output.height) {
    PLThrow(kPLErrInvalid);
  }
  plpix::NeedPixels(source);
  plpix::NeedPixels(output);
  const LookUpForm form = FormOf(table);
  plpix::ForRowBands(source.height, [&](int32_t first, int32_t last) {
    if (sourceType == kPLPixel8) {
      LookUpBandInto<uint8_t>(table, form, source, output, first, last);
    } else {
      LookUpBandInto<uint16_t>(table, form, source, output, first, last);
    }
  });
}
