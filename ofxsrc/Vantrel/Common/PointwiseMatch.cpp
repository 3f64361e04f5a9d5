// The pointwise match: the shorter roads of a colour match whose steps after the statistics are
// per channel. Shared rules: PointwiseMatch.h.
#include "PointwiseMatch.h"

#include <algorithm>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ColourAnalysis.h"
#include "ColourChoices.h"
#include "ColourCodes.h"
#include "ColourFinish.h"
#include "ColourRender.h"
#include "StoredAnalysis.h"
#include "image/ImageAPI.h"
#include "image/core/ClaimedBands.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/MeasuredValues.h"
#include "image/pixels/PixelRows.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/ColourStatsRows.h"
#include "image/statistics/LevelStatistics.h"
#include "image/statistics/LevelTable.h"

namespace vantrel {

namespace {

// The least alpha the statistic transfers count (their automatic histogram settings).
constexpr float kCountedAlpha = 9.9999997e-05f;

bool IsFloatRGBA(const PLImage& image) {
  return image.pixelType == kPLPixelFloat && image.channels == 4;
}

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
  return PLGammaExponent(gammaSpace == kGammaDelinearize ? kPLGammaLinearize : kPLGammaDelinearize);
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

#if defined(__SSE2__)
// The lanes of t that a finite lane of v went past float's range to, held to the largest float
// of their sign (PLHeldPastRange); every other lane as it is.
inline __m128 HeldPastRange4(__m128 t, __m128 v) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 most = _mm_set1_ps(3.40282347e+38f);
  const __m128 past = _mm_and_ps(_mm_cmpgt_ps(_mm_and_ps(t, magnitude), most),
                                 _mm_cmple_ps(_mm_and_ps(v, magnitude), most));
  const __m128 held = _mm_or_ps(_mm_andnot_ps(magnitude, t), most);
  return _mm_or_ps(_mm_and_ps(past, held), _mm_andnot_ps(past, t));
}

// n pixels of the common float match (no mix, no gamma space), a pixel at a time: the single
// precision product and sum in each colour lane (the baseline has no fused multiply-add to change
// them), alpha's bits kept. Output rows aligned to their pixels go past the caches.
void PointwiseRow4(const float* s, float* o, int64_t n, bool gainOffset, __m128 g, __m128 add) {
  const __m128 colour = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  const bool aligned = (reinterpret_cast<uintptr_t>(o) & 15) == 0;
  for (int64_t x = 0; x < n; ++x, s += 4, o += 4) {
    const __m128 v = _mm_loadu_ps(s);
    const __m128 t =
        HeldPastRange4(gainOffset ? _mm_add_ps(_mm_mul_ps(v, g), add) : _mm_add_ps(v, add), v);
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
PL_TARGET_AVX512 void PointwiseRow16(const float* s, float* o, int64_t n, bool gainOffset, __m128 g,
                                     __m128 add) {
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
    __m512 t = gainOffset ? _mm512_add_ps(_mm512_mul_ps(v, g16), add16) : _mm512_add_ps(v, add16);
    // Lanes a finite value went past float's range to, held to the largest float of their sign.
    const __m512 most = _mm512_set1_ps(3.40282347e+38f);
    const __mmask16 past = _mm512_cmp_ps_mask(_mm512_abs_ps(t), most, _CMP_GT_OQ) &
                           _mm512_cmp_ps_mask(_mm512_abs_ps(v), most, _CMP_LE_OQ);
    t = _mm512_mask_mov_ps(
        t, past,
        _mm512_castsi512_ps(_mm512_or_si512(
            _mm512_and_si512(_mm512_castps_si512(t), _mm512_set1_epi32(int32_t(0x80000000u))),
            _mm512_castps_si512(most))));
    _mm512_stream_ps(o + 4 * x, _mm512_mask_mov_ps(v, 0x7777, t));
  }
  PointwiseRow4(s + 4 * x, o + 4 * x, n - x, gainOffset, g, add);
}
#pragma GCC diagnostic pop

bool PointwiseWide() { return PLKernelLevel(PLKernelFamily::PointwiseFloat) >= kPLSimdAVX512; }
#endif

} // namespace

bool TakeStoredCoefficients(const StoredTransfer& stored, PointwiseTransfer* transfer) {
  const ColorTransferKind kind = AnalysisKindOf(stored.analysisMethod);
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
  return (IsFloatRGBA(image) || IsLevelsRGBA(image)) && !EntersGammaSpace(gammaSpace) &&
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
  if (IsLevelsRGBA(image) && !EntersGammaSpace(gammaSpace) && !kept) {
    return MeasureLevelsOf(image, moments, nullptr);
  }
  if (IsFloatRGBA(image) && !EntersGammaSpace(gammaSpace)) {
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
                        const std::function<WorkingImage(PLImage& levels)>& steps,
                        LevelSteps form) {
  table_ = PLLevelTable{};
  if (pixelType != kPLPixel8 && pixelType != kPLPixel16) PLThrow(kPLErrInvalid);
  const float max = kPLMaxValue[pixelType];
  WorkingImage result;
  PLLevelTable levelTable;
  // The ramp's passes on the calling thread: a few hundred rows, which the pool's hand-offs
  // cost more than they share (every 16-bit frame builds its table).
  const ScopedThreadProcessorBudget oneThread(1);
  const auto stepsOf = [&](PLImage& levels) -> PLImage* {
    result = steps(levels);
    if (!result) PLThrow(kPLErrInvalid);
    // The general road would premultiply a result whose alpha is not full.
    return AlphaFullEverywhere(*result) ? result.get() : nullptr;
  };
  const bool built =
      form == LevelSteps::kEachPixelAlone
          ? PLPixelStepsLevelTableOf(pixelType, max, false, pixelType, max, stepsOf, &levelTable)
          : PLLevelTableOf(pixelType, max, false, pixelType, max, stepsOf, &levelTable);
  if (!built) return false;
  // The Source is opaque: its alpha looks up the one alpha the steps gave, or there is no table
  // (a table kept as shifts has one alpha).
  const uint16_t* v = levelTable.values.data();
  for (int32_t l = 0; !levelTable.shifts && l < levelTable.levels; ++l) {
    if (v[4 * l + 3] != v[3]) return false;
  }
  table_ = std::move(levelTable);
  return true;
}

void LevelTables::apply(const PLImage& source, PLImage& output) const {
  PLLookUpLevels(table_, source, output);
}

void ApplyPointwiseTransferFloat(const PLImage& sourceInGamma, PLImage& output,
                                 const PointwiseTransfer& transfer) {
  if (!IsFloatRGBA(sourceInGamma) || !IsFloatRGBA(output) || sourceInGamma.width != output.width ||
      sourceInGamma.height != output.height) {
    PLThrow(kPLErrInvalid);
  }
  plpix::NeedPixels(sourceInGamma);
  plpix::NeedPixels(output);
  float gains[3], offsets[3];
  TransferCoefficients(transfer, gains, offsets);
  const bool gainOffset = transfer.gainOffset;
  const bool mixes = AmountMixes(transfer.amount);
  const float f = transfer.amount;
  const bool leaves = EntersGammaSpace(transfer.gammaSpace);
  const float p = leaves ? LeavingExponent(transfer.gammaSpace) : 1.0f;
  const int64_t w = output.width;
#if defined(__SSE2__)
  if (!mixes && !leaves) {
    // The common match (no mix, no gamma space): whole pixels at a time, the same single
    // precision product and sum in each lane (the baseline has no fused multiply-add to change
    // them), alpha's bits kept as they are. The Output is not read back here, so its rows go
    // past the caches.
    const __m128 g =
        gainOffset ? _mm_setr_ps(gains[0], gains[1], gains[2], 1.0f) : _mm_set1_ps(1.0f);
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
        for (int c = 0; c < 3; ++c)
          v[c] =
              PLHeldPastRange(gainOffset ? s[c] * gains[c] + offsets[c] : s[c] + offsets[c], s[c]);
        if (mixes) {
          if (f == 0.0f) {
            // The blend at 0 is a copy of the Source, whatever the result held.
            for (int c = 0; c < 3; ++c) v[c] = s[c];
          } else {
            alpha = (alpha - s[3]) * f + s[3];
            if (!(alpha > 0.0f)) {
              v[0] = v[1] = v[2] = alpha = 0.0f;
            } else {
              for (int c = 0; c < 3; ++c) v[c] = PLHeldPastRange((v[c] - s[c]) * f + s[c], s[c]);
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
  // Every step of the transfer takes each pixel alone: the table is built a band of levels at a
  // time, from blocks the C library's heap keeps, and a mean shift's stays a shift without its
  // values. The whole ramp's images (3.5 MB at 16-bit) made every first render bring two chunks
  // of working memory in.
  LevelTables tables;
  const bool built = tables.build(
      output.pixelType,
      [&](PLImage& levels) {
        ApplyGammaSpace(transfer.gammaSpace, false, &levels);
        return RunPointwiseTransfer(levels, transfer, nullptr);
      },
      LevelSteps::kEachPixelAlone);
  // Never for an opaque Source; the general road then does the whole match again.
  if (!built) return false;
  tables.apply(source, output);
  return true;
}

bool TakeStoredPointwise(const StoredTransferInstance& data, bool floatOutput,
                         PointwiseTransfer* transfer) {
  const auto lock = data.storedLock();
  const int mode = data.transfer.analysisColorMode;
  if (mode == 2 || mode == 4) return false;
  return !floatOutput || TakeStoredCoefficients(data.transfer, transfer);
}

bool WriteStoredPointwise(const PLImage& source, PLImage& output, PointwiseTransfer transfer,
                          int gammaSpace, double amount, WorkingImagePool* pool,
                          bool outputWantsPremultiplied, const std::function<void(int32_t)>& failed,
                          const StoredAnalysisSteps& apply) {
  if (output.pixelType == kPLPixelFloat) {
    transfer.gammaSpace = gammaSpace;
    transfer.amount = static_cast<float>(amount);
    // The Source in the gamma space, as the general road's working copy holds it.
    WorkingImage sourceInGamma;
    if (EntersGammaSpace(gammaSpace)) {
      // Only read: the copy takes a writable image for its CPU memory check alone.
      sourceInGamma =
          FloatRGBACopy(const_cast<PLImage&>(source), source.width, source.height, pool);
      ApplyGammaSpace(gammaSpace, false, sourceInGamma.get());
    }
    return WritePointwiseMatch(source, sourceInGamma ? *sourceInGamma : source, output, transfer,
                               outputWantsPremultiplied, failed);
  }
  LevelTables tables;
  const bool built = tables.build(output.pixelType, [&](PLImage& levels) {
    ApplyGammaSpace(gammaSpace, false, &levels);
    WorkingImage copy;
    if (AmountMixes(static_cast<float>(amount))) {
      copy = WorkingFloatRGBA(nullptr, levels.width, levels.height);
      Check(QVCopy(copy.get(), &levels));
    }
    WorkingImage result = WorkingFloatRGBA(nullptr, levels.width, levels.height);
    apply(*result, levels, copy.get());
    ApplyGammaSpace(gammaSpace, true, result.get());
    return result;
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
      measured
          ? *measured
          : MeasureChannelStatistics(source, gammaSpace, moments, pool,
                                     output.pixelType == kPLPixelFloat ? sourceInGamma : nullptr);
  return transfer;
}

} // namespace vantrel
