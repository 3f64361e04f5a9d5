// The consistency flag image and the matte operations of the stereo match.
#include "StereoMasks.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "image/OpenCL/OCLLaunch.h"
#include "image/core/Dispatch.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"

int32_t gOpenCLModeCalFlagImage = 0;

namespace {

// The mean distance times this is 1 for black against white in all three channels.
constexpr float kInvSqrt3 = 0.577350269f;

inline float PixelDistance(const float* a, const float* b) {
  const float dr = a[0] - b[0];
  const float dg = a[1] - b[1];
  const float db = a[2] - b[2];
  return std::sqrt(dr * dr + dg * dg + db * db);
}

bool IsFloatRGBA(const PLImage& image) {
  return image.pixelType == kPLPixelFloat && image.channels == 4;
}

bool IsByteMask(const PLImage& image) {
  return image.pixelType == kPLPixel8 && image.channels == 1;
}

void CheckFlagImages(PLImage* aligned, PLImage* reference, PLImage* flag) {
  if (!aligned || !reference || !flag) PLThrow(kPLErrInvalid);
  if (!IsFloatRGBA(*aligned) || !IsFloatRGBA(*reference) || !IsByteMask(*flag)) {
    PLThrow(kPLErrInvalid);
  }
  if (aligned->width != flag->width || aligned->height != flag->height ||
      reference->width != flag->width || reference->height != flag->height) {
    PLThrow(kPLErrInvalid);
  }
  if (aligned->width > INT32_MAX || aligned->height > INT32_MAX) PLThrow(kPLErrInvalid);
}

// The flag rule of one pixel from its mean distance (normalised on the way).
inline uint8_t FlagValue(uint8_t flag, float meanDistance, float threshold) {
  if (flag == 0) return 255;
  return meanDistance * kInvSqrt3 > threshold ? 255 : 0;
}

// Window sums of a distance image, each the running single-precision sum over the window's rows
// top to bottom and its columns left to right: exactly the order MeanColorDistance adds in.
// Interior columns go sixteen at a time, one lane per output pixel, so every lane adds the same
// values in the same order as the scalar loop.
class WindowMeans {
public:
  WindowMeans(const PLImage& distance, int32_t radius)
      : d_(distance), w_(static_cast<int32_t>(distance.width)),
        h_(static_cast<int32_t>(distance.height)), r_(radius) {}

  // The mean around (x, y), scalar.
  float At(int32_t x, int32_t y) const {
    const int32_t x0 = std::max(0, x - r_), x1 = std::min(w_ - 1, x + r_);
    const int32_t y0 = std::max(0, y - r_), y1 = std::min(h_ - 1, y + r_);
    float sum = 0.0f;
    for (int32_t yy = y0; yy <= y1; ++yy) {
      const float* row = d_.Row<float>(yy);
      for (int32_t xx = x0; xx <= x1; ++xx) sum += row[xx];
    }
    return sum / static_cast<float>((y1 - y0 + 1) * (x1 - x0 + 1));
  }

  // The means of pixels x .. x + 15 of row y, all of whose windows lie inside the row.
  void Interior16(int32_t x, int32_t y, float* means) const {
    const int32_t y0 = std::max(0, y - r_), y1 = std::min(h_ - 1, y + r_);
    const int32_t taps = 2 * r_ + 1;
#ifdef PL_HAVE_SSE2
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(),
           s3 = _mm_setzero_ps();
    for (int32_t yy = y0; yy <= y1; ++yy) {
      const float* p = d_.Row<float>(yy) + (x - r_);
      for (int32_t j = 0; j < taps; ++j, ++p) {
        s0 = _mm_add_ps(s0, _mm_loadu_ps(p));
        s1 = _mm_add_ps(s1, _mm_loadu_ps(p + 4));
        s2 = _mm_add_ps(s2, _mm_loadu_ps(p + 8));
        s3 = _mm_add_ps(s3, _mm_loadu_ps(p + 12));
      }
    }
    const __m128 count = _mm_set1_ps(static_cast<float>((y1 - y0 + 1) * taps));
    _mm_storeu_ps(means, _mm_div_ps(s0, count));
    _mm_storeu_ps(means + 4, _mm_div_ps(s1, count));
    _mm_storeu_ps(means + 8, _mm_div_ps(s2, count));
    _mm_storeu_ps(means + 12, _mm_div_ps(s3, count));
#else
    for (int32_t k = 0; k < 16; ++k) means[k] = At(x + k, y);
#endif
  }

private:
  const PLImage& d_;
  int32_t w_, h_, r_;
};

// The distances of a row's pixels 0..w-1.
void DistanceRowBase(const float* a, const float* b, float* d, int32_t w) {
  for (int32_t x = 0; x < w; ++x, a += 4, b += 4) d[x] = PixelDistance(a, b);
}

// Flags of a row's pixels x.. whose windows lie inside the row, sixteen at a time; returns the
// first pixel left.
int32_t FlagRunBase(const WindowMeans& means, int32_t x, int32_t y, int32_t w, uint8_t* f,
                    float threshold) {
  float block[16];
  for (; x + 16 + kFlagWindowRadius <= w; x += 16) {
    means.Interior16(x, y, block);
    for (int32_t k = 0; k < 16; ++k) f[x + k] = FlagValue(f[x + k], block[k], threshold);
  }
  return x;
}

#if PL_HAVE_SSE2 && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define PL_FLAG_WIDE_ROWS 1
#pragma GCC diagnostic push
PL_SIMD_UNDEFINED_VECTORS_OK

// Sixteen pixels a step, PixelDistance lane for lane: the differences squared where they lie,
// each pixel's (r + g) + b formed in its red lane, those lanes gathered, their roots taken.
PL_TARGET_AVX512 void DistanceRowAVX512(const float* a, const float* b, float* d, int32_t w) {
  const __m512i red = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0);
  int32_t x = 0;
  for (; x + 16 <= w; x += 16, a += 64, b += 64) {
    __m512 sum[4];
    for (int k = 0; k < 4; ++k) {
      const __m512 diff = _mm512_sub_ps(_mm512_loadu_ps(a + 16 * k), _mm512_loadu_ps(b + 16 * k));
      const __m512 sq = _mm512_mul_ps(diff, diff);
      const __m512 rg = _mm512_add_ps(sq, _mm512_permute_ps(sq, _MM_SHUFFLE(2, 3, 0, 1)));
      sum[k] = _mm512_add_ps(rg, _mm512_permute_ps(sq, _MM_SHUFFLE(1, 0, 3, 2)));
    }
    const __m512 low = _mm512_permutex2var_ps(sum[0], red, sum[1]);
    const __m512 high = _mm512_permutex2var_ps(sum[2], red, sum[3]);
    const __m512 all = _mm512_insertf32x8(low, _mm512_castps512_ps256(high), 1);
    _mm512_storeu_ps(d + x, _mm512_sqrt_ps(all));
  }
  DistanceRowBase(a, b, d + x, w - x);
}

// FlagRunBase sixty-four pixels at a time: each lane sums its window in the order of the scalar
// loop, and the flag rule runs on all lanes.
PL_TARGET_AVX512 int32_t FlagRunAVX512(const PLImage& distance, int32_t x, int32_t y, int32_t w,
                                       int32_t h, uint8_t* f, float threshold) {
  const int32_t r = kFlagWindowRadius, taps = 2 * r + 1;
  const int32_t y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r);
  const __m512 count = _mm512_set1_ps(static_cast<float>((y1 - y0 + 1) * taps));
  const __m512 scale = _mm512_set1_ps(kInvSqrt3), limit = _mm512_set1_ps(threshold);
  for (; x + 64 + r <= w; x += 64) {
    __m512 s[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                   _mm512_setzero_ps()};
    for (int32_t yy = y0; yy <= y1; ++yy) {
      const float* p = distance.Row<float>(yy) + (x - r);
      for (int32_t j = 0; j < taps; ++j, ++p)
        for (int k = 0; k < 4; ++k) s[k] = _mm512_add_ps(s[k], _mm512_loadu_ps(p + 16 * k));
    }
    uint64_t set = 0;
    for (int k = 0; k < 4; ++k) {
      const __m512 normalised = _mm512_mul_ps(_mm512_div_ps(s[k], count), scale);
      set |= uint64_t{_mm512_cmp_ps_mask(normalised, limit, _CMP_GT_OQ)} << (16 * k);
    }
    const __m512i flags = _mm512_loadu_si512(f + x);
    set |= _mm512_cmpeq_epi8_mask(flags, _mm512_setzero_si512());
    _mm512_storeu_si512(f + x, _mm512_movm_epi8(set));
  }
  return x;
}
#pragma GCC diagnostic pop
#endif

} // namespace

float MeanColorDistance(int32_t w, int32_t h, PLImage* a, PLImage* b, int32_t x, int32_t y,
                        int32_t r) {
  const int32_t x0 = std::max(0, x - r), x1 = std::min(w - 1, x + r);
  const int32_t y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r);
  float sum = 0.0f;
  for (int32_t yy = y0; yy <= y1; ++yy) {
    const float* pa = reinterpret_cast<const float*>(a->PixelAddress(x0, yy));
    const float* pb = reinterpret_cast<const float*>(b->PixelAddress(x0, yy));
    for (int32_t xx = x0; xx <= x1; ++xx, pa += 4, pb += 4) sum += PixelDistance(pa, pb);
  }
  return sum / static_cast<float>((y1 - y0 + 1) * (x1 - x0 + 1));
}

void QVCalFlagImage(PLImage* aligned, PLImage* reference, PLImage* flag, float threshold) {
  if (!aligned || !reference || !flag) PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeCalFlagImage, [&] { QVCalFlagImageCPU(aligned, reference, flag, threshold); },
      [&] { QVCalFlagImageOCL(aligned, reference, flag, threshold); });
}

void QVCalFlagImageCPU(PLImage* aligned, PLImage* reference, PLImage* flag, float threshold) {
  CheckFlagImages(aligned, reference, flag);
  aligned->MoveToCPU(true);
  reference->MoveToCPU(true);
  flag->MoveToCPU(true);
  const int32_t w = static_cast<int32_t>(aligned->width);
  const int32_t h = static_cast<int32_t>(aligned->height);
  if (w < 1 || h < 1) return;

  // Each pixel's distance enters up to 121 windows: it is computed once, into a float image,
  // and every window sums the stored values.
  PLImage distance(0, w, h, 1, kPLPixelFloat, 0);
  distance.ThrowIfFailed();
#ifdef PL_FLAG_WIDE_ROWS
  const bool wide = PLKernelLevel(PLKernelFamily::StereoFlagRows) >= kPLSimdAVX512;
  const auto distanceRow = wide ? &DistanceRowAVX512 : &DistanceRowBase;
#else
  const auto distanceRow = &DistanceRowBase;
#endif
  plpix::ForRowBands(h, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      distanceRow(reinterpret_cast<const float*>(aligned->RawPixelAddress(0, y)),
                  reinterpret_cast<const float*>(reference->RawPixelAddress(0, y)),
                  distance.Row<float>(y), w);
    }
  });

  const WindowMeans means(distance, kFlagWindowRadius);
  const int32_t r = kFlagWindowRadius;
  plpix::ForRowBands(h, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      uint8_t* f = flag->RawPixelAddress(0, y);
      int32_t x = 0;
      for (; x < w && x < r; ++x) f[x] = FlagValue(f[x], means.At(x, y), threshold);
#ifdef PL_FLAG_WIDE_ROWS
      if (wide) x = FlagRunAVX512(distance, x, y, w, h, f, threshold);
#endif
      x = FlagRunBase(means, x, y, w, f, threshold);
      for (; x < w; ++x) f[x] = FlagValue(f[x], means.At(x, y), threshold);
    }
  });
}

void QVCalFlagImageOCL(PLImage* aligned, PLImage* reference, PLImage* flag, float threshold) {
  OCLRequireDevice();
  CheckFlagImages(aligned, reference, flag);
  OCLRunOverImage(*flag, "OCLQVCalFlagImage", [&](OCLKernelArgs& args) {
    args.Int(flag->bottomUp)
        .Image(OCLInputImage(*aligned, false))
        .Int(aligned->bottomUp)
        .Image(OCLInputImage(*reference, false))
        .Int(reference->bottomUp)
        .Int(flag->width)
        .Int(flag->height)
        .Float(threshold);
  });
}

// ---- matte operations ---------------------------------------------------------------------------

namespace {

bool MattePairUsable(const PLImage* mask, const PLImage* matte) {
  return mask && matte && IsByteMask(*mask) && IsByteMask(*matte) && mask->width == matte->width &&
         mask->height == matte->height && mask->width > 0 && mask->height > 0;
}

// Runs rule(m, a, r) over every mask pixel, m written back; reference may be null (r then 0).
template <class Rule>
void ForMaskPixels(PLImage* mask, PLImage* matte, PLImage* reference, Rule rule) {
  mask->MoveToCPU(true);
  matte->MoveToCPU(true);
  if (reference) reference->MoveToCPU(true);
  const int64_t w = mask->width;
  plpix::ForRowBands(mask->height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      uint8_t* m = mask->RawPixelAddress(0, y);
      const uint8_t* a = matte->RawPixelAddress(0, y);
      const uint8_t* r = reference ? reference->RawPixelAddress(0, y) : nullptr;
      for (int64_t x = 0; x < w; ++x) m[x] = rule(m[x], a[x], r ? r[x] : uint8_t{0});
    }
  });
}

} // namespace

int32_t ExcludeMatteFromMask(PLImage* mask, PLImage* matte, PLImage* reference) {
  if (!reference || reference->width == 0) return ClearMaskWhereMatte(mask, matte);
  if (!MattePairUsable(mask, matte) || !MattePairUsable(mask, reference)) return 0;
  ForMaskPixels(mask, matte, reference, [](uint8_t m, uint8_t a, uint8_t r) -> uint8_t {
    return m > 64 && a > 64 && r > 64 ? 0 : m;
  });
  return 0;
}

int32_t ClearMaskWhereMatte(PLImage* mask, PLImage* matte) {
  if (!MattePairUsable(mask, matte)) return 0;
  ForMaskPixels(mask, matte, nullptr,
                [](uint8_t m, uint8_t a, uint8_t) -> uint8_t { return a != 0 ? 0 : m; });
  return 0;
}

int32_t MultiplyMaskByInverse(PLImage* mask, PLImage* other) {
  if (!MattePairUsable(mask, other)) return 0;
  ForMaskPixels(mask, other, nullptr, [](uint8_t m, uint8_t a, uint8_t) -> uint8_t {
    const float product = static_cast<float>(255 - a) * static_cast<float>(m);
    return static_cast<uint8_t>(static_cast<double>(product) * 0.003921568);
  });
  return 0;
}
