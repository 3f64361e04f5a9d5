// Channel means, deviations and ranges, and the mean-shift and gain-offset transfers.
// Shared rules: ColourStatistics.h.
#include "ColourStatistics.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ColourStatsRows.h"
#include "image/core/Dispatch.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/MeasuredValues.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelSimd.h"
#include "image/pixels/WholeImage.h"

using namespace plstats;

namespace {

// R, G, B of s multiplied by mul[k] (when Scale) plus add[k], written to p (which may be s).
struct RGBTransform {
  float m0, m1, m2, a0, a1, a2;
  RGBTransform(const float mul[3], const float add[3])
      : m0(mul[0]), m1(mul[1]), m2(mul[2]), a0(add[0]), a1(add[1]), a2(add[2]) {}
  template <bool Scale> void Pixel(const float* s, float* p) const {
    const float v0 = s[0], v1 = s[1], v2 = s[2];
    if constexpr (Scale) {
      p[0] = PLHeldPastRange(v0 * m0 + a0, v0);
      p[1] = PLHeldPastRange(v1 * m1 + a1, v1);
      p[2] = PLHeldPastRange(v2 * m2 + a2, v2);
    } else {
      p[0] = PLHeldPastRange(v0 + a0, v0);
      p[1] = PLHeldPastRange(v1 + a1, v1);
      p[2] = PLHeldPastRange(v2 + a2, v2);
    }
  }
};

// Adds add[k] after multiplying by mul[k] (when Scale) to R, G, B of every pixel.
template <bool Scale> void TransformRGB(PLImage& output, const float mul[3], const float add[3]) {
  const RGBTransform t(mul, add);
  ForFloatRows(output, [=](float* p, int64_t w) {
    for (int64_t x = 0; x < w; ++x, p += 4) t.Pixel<Scale>(p, p);
  });
}

// TransformRGB of a copy of source into output (float RGBA images of one size that share no
// memory): the same values in one pass, alpha copied.
template <bool Scale>
void TransformRGBFrom(const PLImage& source, PLImage& output, const float mul[3],
                      const float add[3]) {
  const RGBTransform t(mul, add);
  const int64_t w = output.width;
  plpix::ForRowBands(output.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* s = FloatRow(source, y);
      float* p = FloatRow(output, y);
      for (int64_t x = 0; x < w; ++x, s += 4, p += 4) {
        t.Pixel<Scale>(s, p);
        p[3] = s[3];
      }
    }
  });
}

// The images TransformRGBFrom takes: what a plain copy of source into output then TransformRGB
// would change alike.
bool TransformsFrom(const PLImage& source, const PLImage& output) {
  auto usable = [](const PLImage& i) {
    return i.pixelType == kPLPixelFloat && i.channels == 4 && i.pixels && !i.CPUAccessStale() &&
           !i.clBuffer && !i.clImage;
  };
  return usable(source) && usable(output) && &source != &output && source.width == output.width &&
         source.height == output.height && source.maxValue == output.maxValue &&
         !PLImagesShareMemory(&source, &output);
}

// The extremes one strict scan of rows first..last finds, starting from l and h.
template <class T>
void ScanRange(const PLImage& image, int32_t first, int32_t last, float& l, float& h) {
  const int64_t w = image.width;
  for (int32_t y = first; y <= last; ++y) {
    const T* p = reinterpret_cast<const T*>(image.RawPixelAddress(0, y));
    for (int64_t x = 0; x < w; ++x, p += 4) {
      if (p[3] != T(0)) {
        for (int k = 0; k < 3; ++k) {
          float v = static_cast<float>(p[k]);
          // An infinite or unmeasured value would make the range, and every bin of it, unusable.
          if (!Counted(v)) continue;
          if (v < l) l = v;
          if (v > h) h = v;
        }
      }
    }
  }
}

#if PL_HAVE_SSE2
// The same scan of float rows, whole pixels at a time. A pixel whose alpha is 0 is made all NaN
// (every bit set), which the minimum and maximum steps pass over as the scan's comparisons do,
// as they pass over a value that is not a number. Lanes keep their own extremes, in two sets for
// even and odd pixels; the least and greatest of them are the scan's values, whose bits are
// unique but for a zero. A zero extreme takes the sign of the zeros seen when they all have one;
// the scalar scan decides when both signs were seen, or when a value beyond the measured
// magnitude (an infinite one too) reached an extreme (the scan leaves those out). With
// CountHoles, the pixels with a channel (alpha too) whose magnitude bits exceed limitBits (a value
// beyond the limit, an infinity or not a number) are added to *holes in the same read. With
// alphaFull, *alphaFull is cleared where an alpha's bits are not those of 1.0f.
template <bool CountHoles = false>
void ScanRangeFloat(const PLImage& image, int32_t first, int32_t last, float& l, float& h,
                    int64_t* holes = nullptr, int32_t limitBits = 0, bool* alphaFull = nullptr) {
  const int64_t w = image.width;
  // Every pixel's bits XORed with 1.0f's and ORed together: the alpha lane ends 0 exactly
  // where every alpha is 1.0f.
  const __m128i ones = _mm_castps_si128(_mm_set1_ps(1.0f));
  __m128i alphaBits = _mm_setzero_si128();
  const __m128 zero = _mm_setzero_ps();
  __m128 l0 = _mm_set1_ps(l), l1 = l0, h0 = _mm_set1_ps(h), h1 = h0;
  __m128 negativeZero = zero, positiveZero = zero;
  auto counted = [zero](__m128 v) {
    const __m128 alpha = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
    return _mm_or_ps(v, _mm_cmpeq_ps(alpha, zero));
  };
  auto zeros = [&](__m128 v) {
    const __m128 z = _mm_cmpeq_ps(v, zero);
    negativeZero = _mm_or_ps(negativeZero, _mm_and_ps(z, v));
    positiveZero = _mm_or_ps(positiveZero, _mm_andnot_ps(v, z));
  };
  const __m128i magnitude = _mm_set1_epi32(0x7fffffff), limit = _mm_set1_epi32(limitBits);
  auto nonFinite = [magnitude, limit](__m128 v) {
    const __m128i m = _mm_and_si128(_mm_castps_si128(v), magnitude);
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(m, limit)));
  };
  int64_t found = 0;
  for (int32_t y = first; y <= last; ++y) {
    const float* p = reinterpret_cast<const float*>(image.RawPixelAddress(0, y));
    int64_t x = 0;
    for (; x + 1 < w; x += 2, p += 8) {
      const __m128 va = _mm_loadu_ps(p), vb = _mm_loadu_ps(p + 4);
      if constexpr (CountHoles) {
        found += (nonFinite(va) != 0) + (nonFinite(vb) != 0);
        alphaBits =
            _mm_or_si128(alphaBits, _mm_or_si128(_mm_xor_si128(_mm_castps_si128(va), ones),
                                                 _mm_xor_si128(_mm_castps_si128(vb), ones)));
      }
      const __m128 a = counted(va);
      const __m128 b = counted(vb);
      // The running extreme is the second operand: it is kept on a tie or a NaN.
      l0 = _mm_min_ps(a, l0);
      h0 = _mm_max_ps(a, h0);
      l1 = _mm_min_ps(b, l1);
      h1 = _mm_max_ps(b, h1);
      zeros(a);
      zeros(b);
    }
    if (x < w) {
      const __m128 va = _mm_loadu_ps(p);
      if constexpr (CountHoles) {
        found += nonFinite(va) != 0;
        alphaBits = _mm_or_si128(alphaBits, _mm_xor_si128(_mm_castps_si128(va), ones));
      }
      const __m128 a = counted(va);
      l0 = _mm_min_ps(a, l0);
      h0 = _mm_max_ps(a, h0);
      zeros(a);
    }
  }
  if constexpr (CountHoles) {
    *holes += found;
    if (alphaFull && (_mm_extract_epi16(alphaBits, 6) | _mm_extract_epi16(alphaBits, 7)) != 0)
      *alphaFull = false;
  }
  alignas(16) float ls[8], hs[8];
  _mm_store_ps(ls, l0);
  _mm_store_ps(ls + 4, l1);
  _mm_store_ps(hs, h0);
  _mm_store_ps(hs + 4, h1);
  const int signs =
      (_mm_movemask_ps(negativeZero) & 7 ? 1 : 0) | (_mm_movemask_ps(positiveZero) & 7 ? 2 : 0);
  float nl = l, nh = h;
  for (int k : {0, 1, 2, 4, 5, 6}) {
    if (ls[k] < nl) nl = ls[k];
    if (hs[k] > nh) nh = hs[k];
  }
  const bool zeroLow = nl == 0.0f && !(l == 0.0f), zeroHigh = nh == 0.0f && !(h == 0.0f);
  if (!Counted(nl) || !Counted(nh) || ((zeroLow || zeroHigh) && signs == 3)) {
    ScanRange<float>(image, first, last, l, h);
    return;
  }
  if (zeroLow) nl = signs == 1 ? -0.0f : 0.0f;
  if (zeroHigh) nh = signs == 1 ? -0.0f : 0.0f;
  l = nl;
  h = nh;
}
#endif

// The pixels of a float RGBA row with a channel beyond largest in magnitude, infinite or not a
// number (largest at most float's greatest value).
[[maybe_unused]] int64_t BeyondInRow(const float* p, int64_t w, float largest) {
  int64_t n = 0;
  auto usable = [largest](float v) { return std::fabs(v) <= largest; };
  for (int64_t x = 0; x < w; ++x, p += 4)
    n += usable(p[0]) && usable(p[1]) && usable(p[2]) && usable(p[3]) ? 0 : 1;
  return n;
}

template <class T>
int64_t RangeOfCounted(const PLImage& image, float* lo, float* hi, bool countHoles = false,
                       float largest = FLT_MAX, bool* alphaFull = nullptr) {
  // Chunk results are merged in chunk order with the same strict comparisons as one scan, so
  // the extremes (down to the sign of a zero) are those a single pass finds. With countHoles (float
  // only), each chunk also counts the pixels with a channel beyond largest (or not finite) in the
  // same read, and with alphaFull whether every alpha is 1.0f exactly.
  const int32_t rows = plpix::RowCount(image.height);
  const int32_t n = rows > 0 ? ThreadCountForRows(rows) : 1;
  float los[64], his[64];
  int64_t found[64] = {};
  bool notFull[64] = {};
  const int32_t chunks = n < 64 ? n : 64;
  for (int32_t i = 0; i < chunks; ++i) {
    los[i] = 1e6f;
    his[i] = -1e6f;
  }
  if (rows > 0) {
    ParallelForRows(chunks, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
      float l = 1e6f, h = -1e6f;
      if constexpr (std::is_same_v<T, float>) {
#if PL_HAVE_SSE2
        if (countHoles) {
          int32_t limitBits;
          std::memcpy(&limitBits, &largest, sizeof limitBits);
          bool full = true;
          ScanRangeFloat<true>(image, first, last, l, h, &found[t], limitBits,
                               alphaFull ? &full : nullptr);
          notFull[t] = !full;
        } else
          ScanRangeFloat(image, first, last, l, h);
#else
        ScanRange<T>(image, first, last, l, h);
        if (countHoles)
          for (int32_t y = first; y <= last; ++y) {
            const uint8_t* row = image.RawPixelAddress(0, y);
            found[t] += BeyondInRow(reinterpret_cast<const float*>(row), image.width, largest);
            if (alphaFull && !notFull[t])
              notFull[t] = !PLRowAlphaFull(row, image.width, image.pixelType);
          }
#endif
      } else {
        ScanRange<T>(image, first, last, l, h);
      }
      los[t] = l;
      his[t] = h;
    });
  }
  float l = 1e6f, h = -1e6f;
  int64_t total = 0;
  for (int32_t i = 0; i < chunks; ++i) {
    if (los[i] < l) l = los[i];
    if (his[i] > h) h = his[i];
    total += found[i];
    if (alphaFull && notFull[i]) *alphaFull = false;
  }
  *lo = l;
  *hi = h;
  return total;
}

} // namespace

int32_t PLChannelMeans(PLImage* image, float* meanR, float* meanG, float* meanB, float threshold) {
  const PLImage& im = ReadableRGBA(image);
  const ChannelMeans m = MeansCounted(im, threshold);
  float* means[3] = {meanR, meanG, meanB};
  for (int k = 0; k < 3; ++k) *means[k] = m.mean[k];
  return 0;
}

void PLChannelMeanAndDeviation(PLImage* image, float threshold, float means[3],
                               float deviations[3]) {
  const PLImage& im = ReadableRGBA(image);
  const ChannelSums s = SumCounted(im, threshold);
  double m[3];
  for (int k = 0; k < 3; ++k) {
    m[k] = DeviationMean(s.sum[k], s.count[k]);
    means[k] = static_cast<float>(m[k]);
  }
  DeviationsCounted(im, threshold, m, s.count, deviations);
}

void PLMeanShiftTransfer(PLImage* source, PLImage* reference, PLImage* output, float threshold) {
  float rm[3], sm[3];
  PLChannelMeans(reference, &rm[0], &rm[1], &rm[2], threshold);
  PLChannelMeans(source, &sm[0], &sm[1], &sm[2], threshold);
  PLApplyMeanShift(output, sm, rm);
}

bool PLApplyGainOffsetFrom(PLImage* source, PLImage* output, const float gains[3],
                           const float offsets[3]) {
  if (!source || !output || !TransformsFrom(*source, *output)) return false;
  TransformRGBFrom<true>(*source, *output, gains, offsets);
  return true;
}

bool PLApplyMeanShiftFrom(PLImage* source, PLImage* output, const float sourceMeans[3],
                          const float referenceMeans[3]) {
  if (!source || !output || !TransformsFrom(*source, *output)) return false;
  const float shift[3] = {referenceMeans[0] - sourceMeans[0], referenceMeans[1] - sourceMeans[1],
                          referenceMeans[2] - sourceMeans[2]};
  TransformRGBFrom<false>(*source, *output, shift, shift);
  return true;
}

void PLApplyMeanShift(PLImage* output, const float sourceMeans[3], const float referenceMeans[3]) {
  PLImage& out = WritableRGBA(output);
  const float shift[3] = {referenceMeans[0] - sourceMeans[0], referenceMeans[1] - sourceMeans[1],
                          referenceMeans[2] - sourceMeans[2]};
  TransformRGB<false>(out, shift, shift);
}

int32_t ComputeGainOffset(PLImage* source, PLImage* reference, float threshold, float offsets[3],
                          float gains[3]) {
  float sm[3], sd[3], rm[3], rd[3];
  PLChannelMeanAndDeviation(source, threshold, sm, sd);
  PLChannelMeanAndDeviation(reference, threshold, rm, rd);
  GainOffsetFromStatistics(sm, sd, rm, rd, offsets, gains);
  return 0;
}

void GainOffsetFromStatistics(const float sourceMeans[3], const float sourceDeviations[3],
                              const float referenceMeans[3], const float referenceDeviations[3],
                              float offsets[3], float gains[3]) {
  for (int k = 0; k < 3; ++k) {
    gains[k] = sourceDeviations[k] == 0.0f ? 1.0f : referenceDeviations[k] / sourceDeviations[k];
    // A Source all but flat beside a Reference that spans much (a dark plate in linear light
    // raised to the tenth power by Color's gamma compensate, 1e-23 across, beside a Reference
    // with a value at 2e27) has a gain past float's range: held to the largest float, with an
    // offset held the same way, so that the gain and offset stay numbers and finite values stay
    // finite where the product does (infinity less infinity gave values that are not numbers).
    if (std::isinf(gains[k]) && std::isfinite(referenceDeviations[k]))
      gains[k] = std::copysign(FLT_MAX, gains[k]);
    offsets[k] = referenceMeans[k] - sourceMeans[k] * gains[k];
    if (std::isinf(offsets[k]) && std::isfinite(referenceMeans[k]) && std::isfinite(sourceMeans[k]))
      offsets[k] = std::copysign(FLT_MAX, offsets[k]);
  }
}

void PLGainOffsetTransfer(PLImage* source, PLImage* reference, PLImage* output, float threshold) {
  float offsets[3], gains[3];
  ComputeGainOffset(source, reference, threshold, offsets, gains);
  PLApplyGainOffset(output, gains, offsets);
}

void PLApplyGainOffset(PLImage* output, const float gains[3], const float offsets[3]) {
  PLImage& out = WritableRGBA(output);
  TransformRGB<true>(out, gains, offsets);
}

int64_t PLUnusablePixelsAndRange(PLImage* image, float largest, float* low, float* high) {
  PLImage& im = plpix::Need(image);
  if (im.pixelType != kPLPixelFloat || im.channels != 4 || !(largest >= 0.0f))
    PLThrow(kPLErrInvalid);
  im.SyncToCPU();
  if (!plpix::Empty(im) && !im.pixels) PLThrow(kPLErrInvalid);
  return RangeOfCounted<float>(im, low, high, true, largest < FLT_MAX ? largest : FLT_MAX);
}

int64_t PLUnusablePixelsRangeAndAlpha(PLImage* image, float largest, float* low, float* high,
                                      bool* alphaFull) {
  PLImage& im = plpix::Need(image);
  if (im.pixelType != kPLPixelFloat || im.channels != 4 || !(largest >= 0.0f) || !alphaFull)
    PLThrow(kPLErrInvalid);
  im.SyncToCPU();
  if (!plpix::Empty(im) && !im.pixels) PLThrow(kPLErrInvalid);
  *alphaFull = true;
  return RangeOfCounted<float>(im, low, high, true, largest < FLT_MAX ? largest : FLT_MAX,
                               alphaFull);
}

int32_t PLChannelRange(PLImage* image, int32_t pixelType, float* low, float* high) {
  PLImage& im = plpix::Need(image);
  if (pixelType != kPLPixelFloat) {
    *low = 0.0f;
    *high = 1.0f;
    if (pixelType != kPLPixel8 && pixelType != kPLPixel16) return 0;
  }
  if (im.pixelType != pixelType || im.channels != 4) PLThrow(kPLErrInvalid);
  im.SyncToCPU();
  if (!plpix::Empty(im) && !im.pixels) PLThrow(kPLErrInvalid);
  float lo = 1e6f, hi = -1e6f;
  VisitPixelType(pixelType, [&](auto t) { RangeOfCounted<decltype(t)>(im, &lo, &hi); });
  if (pixelType == kPLPixelFloat) {
    *low = lo;
    *high = hi;
  } else {
    const double full = kPLMaxValue[pixelType];
    *low = static_cast<float>(lo / full);
    *high = static_cast<float>(hi / full);
  }
  return 0;
}

void PLChannelRangeRowsHere(const PLImage& image, int32_t first, int32_t last, float* low,
                            float* high) {
#if PL_HAVE_SSE2
  ScanRangeFloat(image, first, last, *low, *high);
#else
  ScanRange<float>(image, first, last, *low, *high);
#endif
}

bool PLCompositeOverAndRange(PLImage* destination, PLImage* source, float* low, float* high) {
#if PL_HAVE_SSE2
  if (!destination || !source || destination == source || !low || !high) return false;
  PLImage& d = *destination;
  PLImage& s = *source;
  auto usable = [](const PLImage& i) {
    return i.pixelType == kPLPixelFloat && i.channels == 4 && i.pixels && !i.MissingPixels() &&
           !i.CPUAccessStale() && !i.clBuffer && !i.clImage;
  };
  if (!usable(d) || !usable(s) || d.width != s.width || d.height != s.height || d.width < 1 ||
      d.height < 1 || d.height > INT32_MAX || PLImagesShareMemory(&d, &s) ||
      OCLDispatch(gOpenCLModeCompositePreMult) != OCLPath::CPU)
    return false;
  plpix::Prepare(s, true);
  plpix::Prepare(d, true);
  // Chunks and their merge as PLChannelRange takes them. Within a chunk, each stretch of rows is
  // scanned right after it is laid over, from the extremes the stretches before it left: the
  // scan is one strict pass in pixel order, so it finds what one scan of the chunk finds.
  constexpr int32_t kStretch = 8;
  const int32_t rows = static_cast<int32_t>(d.height);
  const int32_t n = ThreadCountForRows(rows);
  const int32_t chunks = n < 64 ? n : 64;
  float los[64], his[64];
  ParallelForRows(chunks, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
    float l = 1e6f, h = -1e6f;
    for (int32_t y = first; y <= last; y += kStretch) {
      const int32_t end = last - y < kStretch ? last : y + kStretch - 1;
      PLCompositePreMultRowsHere(d, 0, 0, s, y, end);
      ScanRangeFloat(d, y, end, l, h);
    }
    los[t] = l;
    his[t] = h;
  });
  float l = 1e6f, h = -1e6f;
  for (int32_t i = 0; i < chunks; ++i) {
    if (los[i] < l) l = los[i];
    if (his[i] > h) h = his[i];
  }
  *low = l;
  *high = h;
  return true;
#else
  (void)destination, (void)source, (void)low, (void)high;
  return false;
#endif
}
