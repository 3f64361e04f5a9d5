// The pointwise match: the shorter roads of a colour match whose steps after the statistics are
// per channel. Shared rules: PointwiseMatch.h.
#include "PointwiseMatch.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ColourAnalysis.h"
#include "ColourCodes.h"
#include "ColourFinish.h"
#include "ColourRender.h"
#include "image/BlendGamma.h"
#include "image/ColourStatistics.h"
#include "image/ColourStatsRows.h"
#include "image/ImageAPI.h"
#include "image/LevelTable.h"
#include "image/LevelStatistics.h"
#include "image/PixelRows.h"
#include "image/core/ClaimedBands.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"


namespace vantrel {

namespace {

// The least alpha the statistic transfers count (their automatic histogram settings).
constexpr float kCountedAlpha = 9.9999997e-05f;

bool IsFloatRGBA(const PLImage& image) {
  return image.pixelType == kPLPixelFloat && image.channels == 4;
}

bool EntersGamma(int gammaSpace) { return gammaSpace == 1 || gammaSpace == 2; }

bool IsLevelsRGBA(const PLImage& image) {
  return (image.pixelType == kPLPixel8 || image.pixelType == kPLPixel16) && image.channels == 4;
}

// The statistics of an 8-bit or 16-bit RGBA image from its levels (and, with alphaFull, whether
// its alpha is full everywhere, the statistics then meaningful only when it is).
ChannelStatistics MeasureLevelsOf(const PLImage& image, Moments moments, bool* alphaFull) {
  // The scale of the converting copy: the float maximum over the image's.
  const float scale = kPLMaxValue[kPLPixelFloat] / image.maxValue;
  const bool deviations = moments == Moments::kMeansAndDeviations;
  const plstats::LevelStatistics levels = plstats::MeasureLevels(
      const_cast<PLImage*>(&image), scale, kCountedAlpha, deviations, alphaFull);
  ChannelStatistics s;
  for (int k = 0; k < 3; ++k) {
    s.means[k] = deviations ? levels.deviationMeans[k] : levels.means[k];
    s.deviations[k] = levels.deviations[k];
  }
  // Every level is finite: a counted pixel counts in each channel.
  s.measured = levels.count[0] > 0;
  return s;
}

// The exponent PLGamma raises to when ApplyGammaSpace leaves the gamma space.
float LeavingExponent(int gammaSpace) {
  return PLGammaExponent(gammaSpace == 1 ? kPLGammaLinearize : kPLGammaDelinearize);
}

// The gains and offsets (or the shift, with gains unused) the transfer adds.
void TransferCoefficients(const PointwiseTransfer& t, float gains[3], float offsets[3]) {
  if (t.givenCoefficients) {
    for (int k = 0; k < 3; ++k) {
      gains[k] = t.gainOffset ? t.gains[k] : 1.0f;
      offsets[k] = t.offsets[k];
    }
    return;
  }
  if (t.gainOffset) {
    GainOffsetFromStatistics(t.source.means, t.source.deviations, t.reference.means,
                             t.reference.deviations, offsets, gains);
    return;
  }
  for (int k = 0; k < 3; ++k) {
    gains[k] = 1.0f;
    offsets[k] = t.reference.means[k] - t.source.means[k];
  }
}

template <class T>
void LookUpRows(const PLImage& source, PLImage& output, const uint16_t* table, uint16_t alpha,
                int32_t first, int32_t last, int32_t levels) {
  const uint16_t* r = table;
  const uint16_t* g = table + levels;
  const uint16_t* b = table + 2 * levels;
  const T a = static_cast<T>(alpha);
  const int64_t w = source.width;
  for (int32_t y = first; y <= last; ++y) {
    const T* s = plpix::RowOf<T>(source, y);
    T* o = plpix::RowOf<T>(output, y);
    for (int64_t x = 0; x < w; ++x, s += 4, o += 4) {
      const T r0 = static_cast<T>(r[s[0]]), g0 = static_cast<T>(g[s[1]]),
              b0 = static_cast<T>(b[s[2]]);
      o[0] = r0;
      o[1] = g0;
      o[2] = b0;
      o[3] = a;
    }
  }
}

// The 8-bit lookup a whole pixel at a time: one 32-bit load, each channel's level looked up in
// a table holding it already in its byte of the pixel, one 32-bit store.
void LookUpRows8(const PLImage& source, PLImage& output, const uint16_t* table, uint16_t alpha,
                 int32_t first, int32_t last) {
  if constexpr (std::endian::native != std::endian::little) {
    LookUpRows<uint8_t>(source, output, table, alpha, first, last, 256);
    return;
  }
  uint32_t placed[3][256];
  for (int c = 0; c < 3; ++c)
    for (int l = 0; l < 256; ++l) placed[c][l] = static_cast<uint32_t>(table[c * 256 + l]) << (8 * c);
  const uint32_t a = static_cast<uint32_t>(alpha) << 24;
  const int64_t w = source.width;
  for (int32_t y = first; y <= last; ++y) {
    const uint8_t* s = plpix::RowOf<const uint8_t>(source, y);
    uint8_t* o = plpix::RowOf<uint8_t>(output, y);
    for (int64_t x = 0; x < w; ++x, s += 4, o += 4) {
      uint32_t v;
      std::memcpy(&v, s, sizeof v);
      v = placed[0][v & 0xFFu] | placed[1][(v >> 8) & 0xFFu] | placed[2][(v >> 16) & 0xFFu] | a;
      std::memcpy(o, &v, sizeof v);
    }
  }
}

#if defined(__x86_64__)
// The 8-bit lookup 64 bytes (16 pixels) at a time: each channel's 256 levels are four 64-byte
// registers, two byte permutes look up the low and high halves, the top bit of the level picks
// one, and each channel's bytes go to their lanes over the alpha. The row's last bytes go
// through masked loads and stores.
PL_TARGET_AVX512_VBMI inline __m512i LookUp64(const __m512i (&t)[3][4], __m512i alpha, __m512i v) {
  constexpr __mmask64 kLane[3] = {0x1111111111111111ull, 0x2222222222222222ull,
                                  0x4444444444444444ull};
  const __mmask64 high = _mm512_movepi8_mask(v);
  __m512i o = alpha;
  for (int c = 0; c < 3; ++c) {
    const __m512i lo = _mm512_permutex2var_epi8(t[c][0], v, t[c][1]);
    const __m512i hi = _mm512_permutex2var_epi8(t[c][2], v, t[c][3]);
    o = _mm512_mask_mov_epi8(o, kLane[c], _mm512_mask_blend_epi8(high, lo, hi));
  }
  return o;
}

PL_TARGET_AVX512_VBMI void LookUpRows8Wide(const PLImage& source, PLImage& output,
                                           const uint16_t* table, uint16_t alpha, int32_t first,
                                           int32_t last) {
  alignas(64) uint8_t bytes[3][256];
  for (int c = 0; c < 3; ++c)
    for (int l = 0; l < 256; ++l) bytes[c][l] = static_cast<uint8_t>(table[c * 256 + l]);
  __m512i t[3][4];
  for (int c = 0; c < 3; ++c)
    for (int q = 0; q < 4; ++q) t[c][q] = _mm512_load_si512(bytes[c] + 64 * q);
  const __m512i a = _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(alpha) << 24));
  const int64_t bytesPerRow = source.width * 4;
  for (int32_t y = first; y <= last; ++y) {
    const uint8_t* s = plpix::RowOf<const uint8_t>(source, y);
    uint8_t* o = plpix::RowOf<uint8_t>(output, y);
    int64_t x = 0;
    for (; x + 64 <= bytesPerRow; x += 64) {
      _mm512_storeu_si512(o + x, LookUp64(t, a, _mm512_loadu_si512(s + x)));
    }
    if (x < bytesPerRow) {
      const __mmask64 k = (uint64_t{1} << (bytesPerRow - x)) - 1; // fewer than 64 bytes
      _mm512_mask_storeu_epi8(o + x, k, LookUp64(t, a, _mm512_maskz_loadu_epi8(k, s + x)));
    }
  }
}

// The 16-bit tables that are shifts, 8 pixels a step: each colour level moved up by one
// saturating add and down by one saturating subtract (the amounts 0 in the other direction and
// in alpha), alpha put in. The memory's speed, where the lookup waited on its tables.
PL_TARGET_AVX512 void ShiftRows16Wide(const PLImage& source, PLImage& output, const uint16_t* up,
                                      const uint16_t* down, uint16_t alpha, int32_t first,
                                      int32_t last) {
  // up and down: four words each (R, G, B, alpha's 0), repeated over the register.
  uint64_t u = 0, d = 0;
  for (int c = 0; c < 4; ++c) {
    u |= static_cast<uint64_t>(up[c]) << (16 * c);
    d |= static_cast<uint64_t>(down[c]) << (16 * c);
  }
  const __m512i add = _mm512_set1_epi64(static_cast<int64_t>(u));
  const __m512i sub = _mm512_set1_epi64(static_cast<int64_t>(d));
  const __m512i a = _mm512_set1_epi64(static_cast<int64_t>(uint64_t{alpha} << 48));
  constexpr __mmask32 kAlpha = 0x88888888u;
  const int64_t words = 4 * source.width;
  for (int32_t y = first; y <= last; ++y) {
    const uint16_t* s = plpix::RowOf<const uint16_t>(source, y);
    uint16_t* o = plpix::RowOf<uint16_t>(output, y);
    int64_t x = 0;
    for (; x + 32 <= words; x += 32) {
      const __m512i v = _mm512_subs_epu16(_mm512_adds_epu16(_mm512_loadu_si512(s + x), add), sub);
      _mm512_storeu_si512(o + x, _mm512_mask_mov_epi16(v, kAlpha, a));
    }
    if (x < words) {
      const __mmask32 k = (uint32_t{1} << (words - x)) - 1; // fewer than 32 words
      const __m512i v =
          _mm512_subs_epu16(_mm512_adds_epu16(_mm512_maskz_loadu_epi16(k, s + x), add), sub);
      _mm512_mask_storeu_epi16(o + x, k, _mm512_mask_mov_epi16(v, kAlpha, a));
    }
  }
}
bool LookUpWide() {
  return PLKernelLevel(PLKernelFamily::LevelLookUp) >= kPLSimdAVX512 &&
         PLCpuHas(PLCpuFeature::AVX512VBMI);
}

bool ShiftWide() { return PLKernelLevel(PLKernelFamily::LevelLookUp) >= kPLSimdAVX512; }
#endif

#if defined(__SSE2__)
// n pixels of the common float match (no mix, no gamma space), a pixel at a time: the single
// precision product and sum in each colour lane (the baseline has no fused multiply-add to change
// them), alpha's bits kept. Output rows aligned to their pixels go past the caches.
void PointwiseRow4(const float* s, float* o, int64_t n, bool gainOffset, __m128 g, __m128 add) {
  const __m128 colour = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  const bool aligned = (reinterpret_cast<uintptr_t>(o) & 15) == 0;
  for (int64_t x = 0; x < n; ++x, s += 4, o += 4) {
    const __m128 v = _mm_loadu_ps(s);
    const __m128 t = gainOffset ? _mm_add_ps(_mm_mul_ps(v, g), add) : _mm_add_ps(v, add);
    const __m128 r = _mm_or_ps(_mm_and_ps(colour, t), _mm_andnot_ps(colour, v));
    if (aligned) {
      _mm_stream_ps(o, r);
    } else {
      _mm_storeu_ps(o, r);
    }
  }
}
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
PL_SIMD_UNDEFINED_VECTORS_OK
// The same four pixels a step, each lane through the same operations; the Output written in
// whole 64-byte lines from its row's first 64-byte boundary (16-byte stores past the caches were
// the pass's wait), the pixels before it and the row's last ones a pixel at a time.
PL_TARGET_AVX512 void PointwiseRow16(const float* s, float* o, int64_t n, bool gainOffset,
                                      __m128 g, __m128 add) {
  const uintptr_t offset = reinterpret_cast<uintptr_t>(o) & 63;
  if (offset % 16 != 0) {
    PointwiseRow4(s, o, n, gainOffset, g, add);
    return;
  }
  const int64_t head = std::min<int64_t>(offset ? (64 - offset) / 16 : 0, n);
  PointwiseRow4(s, o, head, gainOffset, g, add);
  const __m512 g16 = _mm512_broadcast_f32x4(g), add16 = _mm512_broadcast_f32x4(add);
  int64_t x = head;
  for (; x + 4 <= n; x += 4) {
    const __m512 v = _mm512_loadu_ps(s + 4 * x);
    const __m512 t = gainOffset ? _mm512_add_ps(_mm512_mul_ps(v, g16), add16)
                                : _mm512_add_ps(v, add16);
    _mm512_stream_ps(o + 4 * x, _mm512_mask_mov_ps(v, 0x7777, t));
  }
  PointwiseRow4(s + 4 * x, o + 4 * x, n - x, gainOffset, g, add);
}
#pragma GCC diagnostic pop

bool PointwiseWide() { return PLKernelLevel(PLKernelFamily::PointwiseFloat) >= kPLSimdAVX512; }
#endif

} // namespace

bool TakeStoredCoefficients(const StoredTransfer& stored, PointwiseTransfer* transfer) {
  const int kind = stored.analysisMethod + 1;
  if (kind != kStatsMeanShift && kind != kStatsGainOffset) return false;
  transfer->givenCoefficients = true;
  transfer->gainOffset = kind == kStatsGainOffset;
  for (int k = 0; k < 3; ++k) {
    transfer->gains[k] = stored.stats[k];
    transfer->offsets[k] = stored.stats[3 + k];
  }
  return true;
}

bool AmountMixes(float amount) {
  const double a = amount;
  return a < 0.999 || a > 1.0001;
}

ChannelStatistics MeasureWorkingStatistics(PLImage& working, int gammaSpace, Moments moments) {
  if (!IsFloatRGBA(working)) PLThrow(kPLErrInvalid);
  ApplyGammaSpace(gammaSpace, false, &working);
  ChannelStatistics s;
  if (moments == Moments::kMeans) {
    Check(PLChannelMeans(&working, &s.means[0], &s.means[1], &s.means[2], kCountedAlpha));
  } else {
    PLChannelMeanAndDeviation(&working, kCountedAlpha, s.means, s.deviations);
  }
  s.measured = HasMeasuredPixels(working);
  return s;
}

bool MeasurableIfOpaque(const PLImage& image, int gammaSpace) {
  return (IsFloatRGBA(image) || IsLevelsRGBA(image)) && !EntersGamma(gammaSpace) &&
         image.pixels && image.width > 0 && image.height > 0 && !image.CPUAccessStale();
}

bool MeasureIfOpaque(const PLImage& image, Moments moments, ChannelStatistics* out) {
  if (!MeasurableIfOpaque(image, 0)) PLThrow(kPLErrInvalid);
  bool alphaFull = false;
  if (IsLevelsRGBA(image)) {
    const ChannelStatistics s = MeasureLevelsOf(image, moments, &alphaFull);
    if (!alphaFull) return false;
    *out = s;
    return true;
  }
  // The arithmetic of PLChannelMeans and PLChannelMeanAndDeviation, in the pass that also tests
  // alpha.
  ChannelStatistics s;
  if (moments == Moments::kMeans) {
    const plstats::ChannelMeans m = plstats::MeansCounted(image, kCountedAlpha, &alphaFull);
    if (!alphaFull) return false;
    for (int k = 0; k < 3; ++k) s.means[k] = m.mean[k];
    s.measured = m.count[0] > 0 && m.count[1] > 0 && m.count[2] > 0;
    *out = s;
    return true;
  }
  const plstats::ChannelSums sums = plstats::SumCounted(image, kCountedAlpha, &alphaFull);
  if (!alphaFull) return false;
  double m[3];
  for (int k = 0; k < 3; ++k) {
    m[k] = plstats::DeviationMean(sums.sum[k], sums.count[k]);
    s.means[k] = static_cast<float>(m[k]);
  }
  plstats::DeviationsCounted(image, kCountedAlpha, m, sums.count, s.deviations);
  // A channel counts a value only where one is measured under a counted alpha.
  s.measured = sums.count[0] > 0 && sums.count[1] > 0 && sums.count[2] > 0;
  *out = s;
  return true;
}

ChannelStatistics MeasureChannelStatistics(const PLImage& image, int gammaSpace, Moments moments,
                                           WorkingImagePool* pool, WorkingImage* kept) {
  // Integer frames are measured from their levels: the float copy's statistics, without the copy.
  if (IsLevelsRGBA(image) && !EntersGamma(gammaSpace) && !kept) {
    return MeasureLevelsOf(image, moments, nullptr);
  }
  if (IsFloatRGBA(image) && !EntersGamma(gammaSpace)) {
    // Only read: the statistics take a writable image for their CPU memory check alone.
    return MeasureWorkingStatistics(const_cast<PLImage&>(image), gammaSpace, moments);
  }
  WorkingImage copy = FloatRGBACopy(const_cast<PLImage&>(image), image.width, image.height, pool);
  const ChannelStatistics s = MeasureWorkingStatistics(*copy, gammaSpace, moments);
  if (kept) *kept = std::move(copy);
  return s;
}

WorkingImage RunPointwiseTransfer(PLImage& sourceInGamma, const PointwiseTransfer& transfer,
                                  WorkingImagePool* pool) {
  if (transfer.givenCoefficients) PLThrow(kPLErrInvalid);
  WorkingImage result = WorkingFloatRGBA(pool, sourceInGamma.width, sourceInGamma.height);
  Check(QVCopy(result.get(), &sourceInGamma));
  float gains[3], offsets[3];
  TransferCoefficients(transfer, gains, offsets);
  if (transfer.gainOffset) {
    PLApplyGainOffset(result.get(), gains, offsets);
  } else {
    PLApplyMeanShift(result.get(), transfer.source.means, transfer.reference.means);
  }
  if (AmountMixes(transfer.amount)) Check(QVBlend(result.get(), &sourceInGamma, transfer.amount));
  ApplyGammaSpace(transfer.gammaSpace, true, result.get());
  return result;
}

bool LevelTables::build(int32_t pixelType,
                        const std::function<WorkingImage(PLImage& levels)>& steps) {
  table_.clear();
  pixelType_ = -1;
  shifts_ = false;
  if (pixelType != kPLPixel8 && pixelType != kPLPixel16) PLThrow(kPLErrInvalid);
  const float max = kPLMaxValue[pixelType];
  WorkingImage result;
  PLLevelTable levelTable;
  // The ramp's passes on the calling thread: a few hundred rows, which the pool's hand-offs
  // cost more than they share (every 16-bit frame builds its table).
  const ScopedThreadProcessorBudget oneThread(1);
  const bool built = PLLevelTableOf(
      pixelType, max, false, pixelType, max,
      [&](PLImage& levels) -> PLImage* {
        result = steps(levels);
        if (!result) PLThrow(kPLErrInvalid);
        // The general road would premultiply a result whose alpha is not full.
        return AlphaFullEverywhere(*result) ? result.get() : nullptr;
      },
      &levelTable);
  if (!built) return false;
  const int32_t levels = levelTable.levels;
  const uint16_t* v = levelTable.values.data();
  const uint16_t alpha = v[3];
  QVMemVector<uint16_t> table(static_cast<size_t>(3) * levels);
  for (int32_t l = 0; l < levels; ++l, v += 4) {
    if (v[3] != alpha) return false;
    for (int c = 0; c < 3; ++c) table[static_cast<size_t>(c) * levels + l] = v[c];
  }
  table_ = std::move(table);
  alpha_ = alpha;
  pixelType_ = pixelType;
  if (pixelType == kPLPixel16) {
    bool all = true;
    for (int c = 0; c < 3 && all; ++c) {
      const uint16_t* t = table_.data() + static_cast<size_t>(c) * levels;
      const int32_t d = static_cast<int32_t>(t[levels / 2]) - levels / 2;
      // Every level compared, the differences gathered: a loop without a branch a level.
      int32_t differs = 0;
      for (int32_t l = 0; l < levels; ++l) {
        const int32_t moved = l + d;
        differs |= t[l] ^ (moved < 0 ? 0 : moved > levels - 1 ? levels - 1 : moved);
      }
      all = differs == 0;
      shift_[c] = d;
    }
    shifts_ = all;
  }
  return true;
}

void LevelTables::apply(const PLImage& source, PLImage& output) const {
  if (pixelType_ < 0 || source.pixelType != pixelType_ || output.pixelType != pixelType_ ||
      source.channels != 4 || output.channels != 4 || source.width != output.width ||
      source.height != output.height) {
    PLThrow(kPLErrInvalid);
  }
  plpix::NeedPixels(source);
  plpix::NeedPixels(output);
  const int32_t levels = static_cast<int32_t>(table_.size() / 3);
  plpix::ForRowBands(source.height, [&](int32_t first, int32_t last) {
    if (pixelType_ == kPLPixel8) {
#if defined(__x86_64__)
      if (LookUpWide()) {
        LookUpRows8Wide(source, output, table_.data(), alpha_, first, last);
        return;
      }
#endif
      LookUpRows8(source, output, table_.data(), alpha_, first, last);
    } else {
#if defined(__x86_64__)
      if (shifts_ && ShiftWide()) {
        uint16_t up[4] = {0, 0, 0, 0}, down[4] = {0, 0, 0, 0};
        for (int c = 0; c < 3; ++c) {
          up[c] = static_cast<uint16_t>(shift_[c] > 0 ? shift_[c] : 0);
          down[c] = static_cast<uint16_t>(shift_[c] < 0 ? -shift_[c] : 0);
        }
        ShiftRows16Wide(source, output, up, down, alpha_, first, last);
        return;
      }
#endif
      LookUpRows<uint16_t>(source, output, table_.data(), alpha_, first, last, levels);
    }
  });
}

void ApplyPointwiseTransferFloat(const PLImage& sourceInGamma, PLImage& output,
                                 const PointwiseTransfer& transfer) {
  if (!IsFloatRGBA(sourceInGamma) || !IsFloatRGBA(output) ||
      sourceInGamma.width != output.width || sourceInGamma.height != output.height) {
    PLThrow(kPLErrInvalid);
  }
  plpix::NeedPixels(sourceInGamma);
  plpix::NeedPixels(output);
  float gains[3], offsets[3];
  TransferCoefficients(transfer, gains, offsets);
  const bool gainOffset = transfer.gainOffset;
  const bool mixes = AmountMixes(transfer.amount);
  const float f = transfer.amount;
  const bool leaves = EntersGamma(transfer.gammaSpace);
  const float p = leaves ? LeavingExponent(transfer.gammaSpace) : 1.0f;
  const int64_t w = output.width;
#if defined(__SSE2__)
  if (!mixes && !leaves) {
    // The common match (no mix, no gamma space): whole pixels at a time, the same single
    // precision product and sum in each lane (the baseline has no fused multiply-add to change
    // them), alpha's bits kept as they are. The Output is not read back here, so its rows go
    // past the caches.
    const __m128 g = gainOffset ? _mm_setr_ps(gains[0], gains[1], gains[2], 1.0f)
                                : _mm_set1_ps(1.0f);
    const __m128 add = _mm_setr_ps(offsets[0], offsets[1], offsets[2], 0.0f);
#if defined(__x86_64__)
    const bool wide = PointwiseWide();
#endif
    // Small bands claimed by whichever worker is free: the pass waits on memory, and a worker
    // the system keeps waiting then holds up one band, not a whole share of the frame.
    const int32_t rows = plpix::RowCount(output.height);
    ParallelForRowBands(ThreadCountForRows(rows), rows, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
        const float* s = plpix::RowOf<const float>(sourceInGamma, y);
        float* o = plpix::RowOf<float>(output, y);
#if defined(__x86_64__)
        if (wide) {
          PointwiseRow16(s, o, w, gainOffset, g, add);
          continue;
        }
#endif
        PointwiseRow4(s, o, w, gainOffset, g, add);
      }
      // Streamed stores made visible before the band is reported done.
      _mm_sfence();
    });
    return;
  }
#endif
  plpix::ForRowBands(output.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* s = plpix::RowOf<const float>(sourceInGamma, y);
      float* o = plpix::RowOf<float>(output, y);
      for (int64_t x = 0; x < w; ++x, s += 4, o += 4) {
        float v[3];
        float alpha = s[3];
        for (int c = 0; c < 3; ++c) v[c] = gainOffset ? s[c] * gains[c] + offsets[c] : s[c] + offsets[c];
        if (mixes) {
          if (f == 0.0f) {
            // The blend at 0 is a copy of the Source, whatever the result held.
            for (int c = 0; c < 3; ++c) v[c] = s[c];
          } else {
            alpha = (alpha - s[3]) * f + s[3];
            if (!(alpha > 0.0f)) {
              v[0] = v[1] = v[2] = alpha = 0.0f;
            } else {
              for (int c = 0; c < 3; ++c) v[c] = (v[c] - s[c]) * f + s[c];
              if (alpha > 1.0f) {
                for (int c = 0; c < 3; ++c) v[c] = v[c] / alpha;
                alpha = 1.0f;
              }
            }
          }
        }
        if (leaves) {
          for (int c = 0; c < 3; ++c) v[c] = PLGammaFloatValue(v[c], p);
        }
        o[0] = v[0];
        o[1] = v[1];
        o[2] = v[2];
        o[3] = alpha;
      }
    }
  });
}

void PremultiplyUnlessOpaque(PLImage& output, bool outputWantsPremultiplied, bool knownOpaque,
                             const std::function<void(int32_t)>& failed) {
  if (!outputWantsPremultiplied || knownOpaque || AlphaFullEverywhere(output)) return;
  if (const int32_t code = QVMultAlpha(&output, kQVAlphaToPremultiplied)) {
    failed(code);
    PLThrow(code);
  }
}

bool WritePointwiseMatch(const PLImage& source, const PLImage& sourceInGamma, PLImage& output,
                         const PointwiseTransfer& transfer, bool outputWantsPremultiplied,
                         const std::function<void(int32_t)>& failed) {
  if (output.pixelType == kPLPixelFloat) {
    ApplyPointwiseTransferFloat(sourceInGamma, output, transfer);
    // Only a mix can move alpha off full.
    PremultiplyUnlessOpaque(output, outputWantsPremultiplied, !AmountMixes(transfer.amount),
                            failed);
    return true;
  }
  LevelTables tables;
  const bool built = tables.build(
      output.pixelType,
      [&](PLImage& levels) {
        ApplyGammaSpace(transfer.gammaSpace, false, &levels);
        return RunPointwiseTransfer(levels, transfer, nullptr);
      });
  // Never for an opaque Source; the general road then does the whole match again.
  if (!built) return false;
  tables.apply(source, output);
  return true;
}

bool PointwiseImagesFit(const PLImage& source, const PLImage& output) {
  return source.channels == 4 && output.channels == 4 && source.pixelType == output.pixelType &&
         source.width == output.width && source.height == output.height &&
         (output.pixelType == kPLPixel8 || output.pixelType == kPLPixel16 ||
          output.pixelType == kPLPixelFloat);
}

OpaqueSource TestOpaqueSource(const PLImage& source, int gammaSpace, Moments moments,
                              bool measure) {
  OpaqueSource s;
  s.measured = measure && MeasurableIfOpaque(source, gammaSpace);
  s.opaque = s.measured ? MeasureIfOpaque(source, moments, &s.statistics)
                        : AlphaFullEverywhere(const_cast<PLImage&>(source));
  s.measured = s.measured && s.opaque;
  return s;
}

PointwiseTransfer StartPointwiseTransfer(const PLImage& source, const PLImage& output,
                                         int gammaSpace, bool gainOffset, double amount,
                                         const ChannelStatistics* measured, Moments moments,
                                         WorkingImagePool* pool, WorkingImage* sourceInGamma) {
  PointwiseTransfer transfer;
  transfer.gammaSpace = gammaSpace;
  transfer.gainOffset = gainOffset;
  transfer.amount = static_cast<float>(amount);
  transfer.source =
      measured ? *measured
               : MeasureChannelStatistics(source, gammaSpace, moments, pool,
                                          output.pixelType == kPLPixelFloat ? sourceInGamma
                                                                            : nullptr);
  return transfer;
}

} // namespace vantrel
