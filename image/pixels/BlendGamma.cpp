/*
 * Blends one image into another and applies a power to colour channels, in place. PLBlend and
 * PLGamma choose between a CPU and an OpenCL form through a mode variable. The CPU forms settle
 * refusals first, bring the pixels to the CPU, check that they are there, and then hand ranges of
 * rows to a worker picked by pixel type. Blending reports refusals through its return value, with
 * 1 for success in PLBlend and 0 in PLBlendImages, while gamma throws them.
 */
#include "BlendGamma.h"

#include <climits>
#include <cmath>
#include <type_traits>

#include "image/core/Dispatch.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"

int32_t gOpenCLModeBlend = 0;
int32_t gOpenCLModeGamma = 0;

void PLBlendFloatRowRGBA(float* pa, const float* pb, int64_t width, float f) {
  for (int64_t x = 0; x < width; ++x, pa += 4, pb += 4) {
    float alpha = (pa[3] - pb[3]) * f + pb[3];
    // Written as a negated test so that a NaN alpha clears the pixel as well.
    if (!(alpha > 0.0f)) {
      pa[0] = pa[1] = pa[2] = pa[3] = 0.0f;
      continue;
    }
    float v[3];
    for (int c = 0; c < 3; ++c) {
      v[c] = (pa[c] - pb[c]) * f + pb[c];
      // Finite values far apart (past the measured magnitude, of either sign) overflow on the
      // way: the same blend in double, held to float's range.
      if (!std::isfinite(v[c]) && std::isfinite(pa[c]) && std::isfinite(pb[c]))
        v[c] = PLHeldToFloat((static_cast<double>(pa[c]) - pb[c]) * f + pb[c]);
    }
    // Alpha 2 with colour 1 is stored as alpha 1 with colour 0.5. The division uses the unclipped
    // alpha, so alpha is set to 1 only afterwards.
    if (alpha > 1.0f) {
      for (int c = 0; c < 3; ++c) v[c] = v[c] / alpha;
      alpha = 1.0f;
    }
    for (int c = 0; c < 3; ++c) pa[c] = v[c];
    pa[3] = alpha;
  }
}

namespace {

// Integer channels round half up after clipping; NaN, which no clip catches, gives 0.
template <class T> inline T StoreRounded(float v) {
  // The cast truncates toward zero, which rounds half up only because the callers have clipped
  // negatives away: 127.5 becomes 128, and 255 + 0.5 still gives 255.
  return static_cast<T>(static_cast<int32_t>(v + 0.5f));
}

// One row of a 4-channel integer blend (M = the type's maximum).
template <class T> void BlendRowRGBA(T* pa, const T* pb, int64_t width, float f) {
  constexpr float M = kPLMaxOf<T>;
  for (int64_t x = 0; x < width; ++x, pa += 4, pb += 4) {
    // The difference is signed because a may lie below b: 10 against 20 gives -10, and a factor of
    // 0.5 then gives 15.
    float alpha =
        static_cast<float>(static_cast<int32_t>(pa[3]) - static_cast<int32_t>(pb[3])) * f +
        static_cast<float>(pb[3]);
    // h is alpha as a share of the maximum and serves the tests and the division; alpha itself
    // stays on the integer scale as the ceiling for the colour.
    const float h = alpha / M;
    if (!(h > 0.0f)) {
      pa[0] = pa[1] = pa[2] = pa[3] = 0;
      continue;
    }
    float v[3];
    for (int c = 0; c < 3; ++c)
      v[c] = static_cast<float>(static_cast<int32_t>(pa[c]) - static_cast<int32_t>(pb[c])) * f +
             static_cast<float>(pb[c]);
    // In 8 bits, alphas 255 and 0 at factor 2 give alpha 510 and h = 2, so a colour of 300 becomes
    // 150 and alpha 255.
    if (h > 1.0f) {
      for (int c = 0; c < 3; ++c) v[c] = v[c] / h;
      alpha = M;
    }
    for (int c = 0; c < 3; ++c) {
      const float clipped = v[c] > alpha ? alpha : (v[c] >= 0.0f ? v[c] : 0.0f);
      pa[c] = StoreRounded<T>(clipped);
    }
    // The colour was clipped to the unrounded alpha. Rounding both the same way keeps the stored
    // colour from exceeding the stored alpha.
    pa[3] = StoreRounded<T>(alpha);
  }
}

// For float rows, overload resolution prefers this plain function to the integer template, so
// BlendRows can use one name for every type.
void BlendRowRGBA(float* pa, const float* pb, int64_t width, float f) {
  PLBlendFloatRowRGBA(pa, pb, width, f);
}

template <class T> void BlendRowRGB(T* pa, const T* pb, int64_t width, float f) {
  // Without alpha the channels are independent, so a row is one flat run of values. Integers are
  // clipped to 0..M; floats keep values outside their nominal range.
  const int64_t n = width * 3;
  for (int64_t k = 0; k < n; ++k) {
    if constexpr (std::is_same_v<T, float>) {
      float v = (pa[k] - pb[k]) * f + pb[k];
      if (!std::isfinite(v) && std::isfinite(pa[k]) && std::isfinite(pb[k]))
        v = PLHeldToFloat((static_cast<double>(pa[k]) - pb[k]) * f + pb[k]);
      pa[k] = v;
    } else {
      constexpr float M = kPLMaxOf<T>;
      const float v =
          static_cast<float>(static_cast<int32_t>(pa[k]) - static_cast<int32_t>(pb[k])) * f +
          static_cast<float>(pb[k]);
      pa[k] = StoreRounded<T>(v > M ? M : (v >= 0.0f ? v : 0.0f));
    }
  }
}

// Rows first to last are both included. The width comes from a alone, which relies on
// PLBlendShortcut having matched the sizes.
template <class T, int C>
void BlendRows(int32_t, bool, int32_t first, int32_t last, PLImage* a, const PLImage* b, float f) {
  for (int32_t y = first; y <= last; ++y) {
    T* pa = reinterpret_cast<T*>(a->PixelAddress(0, y));
    const T* pb = reinterpret_cast<const T*>(b->PixelAddress(0, y));
    if constexpr (C == 4)
      BlendRowRGBA(pa, pb, a->width, f);
    else
      BlendRowRGB(pa, pb, a->width, f);
  }
}

template <int C> void BlendImage(PLImage& a, const PLImage& b, float f) {
  const int32_t rows = static_cast<int32_t>(a.height);
  const int32_t n = ThreadCountForRows(rows);
  const PLImage* pb = &b;
  VisitPixelType(a.pixelType,
                 [&](auto t) { ParallelForRows(n, rows, &BlendRows<decltype(t), C>, &a, pb, f); });
}

// Gamma of one integer value u of an image whose maximum is M.
template <class T> T GammaValue(T u, float M, float p) {
  const float n = static_cast<float>(u) / M;
  // Zero returns early because a negative exponent would otherwise turn it into infinity.
  if (n == 0.0f) return u;
  double r = static_cast<double>(std::pow(n, p)) * static_cast<double>(M);
  if (!(r == r)) return u; // an exponent that is not a number
  if (r <= 0.0)
    r = 0.0;
  else if (r > static_cast<double>(M))
    r = static_cast<double>(M);
  // In 8 bits with maximum 255, 64 at exponent 1 / 2.2 gives about 0.5335 x 255 = 136.03, stored
  // as 136.
  r = std::trunc(r + 0.5);
  // M is the image's own maximum and may exceed what T holds, so this second limit keeps the cast
  // in range.
  return r > static_cast<double>(kPLMaxOf<T>) ? static_cast<T>(kPLMaxOf<T>) : static_cast<T>(r);
}

// Integer images: every value goes through a table of all codes when the image has more values
// than the table, else directly; both give the same values.
template <class T>
void GammaRowsInt(int32_t, bool, int32_t first, int32_t last, PLImage* image, float p,
                  const T* table) {
  const float M = image->maxValue;
  for (int32_t y = first; y <= last; ++y) {
    T* px = reinterpret_cast<T*>(image->PixelAddress(0, y));
    for (int64_t x = 0; x < image->width; ++x, px += 4) {
      // The table has an entry for every code of T, so no value can index past its end. Stopping
      // at three channels leaves alpha alone.
      for (int c = 0; c < 3; ++c) px[c] = table ? table[px[c]] : GammaValue<T>(px[c], M, p);
    }
  }
}

void GammaRowsFloat(int32_t, bool, int32_t first, int32_t last, PLImage* image, float p) {
  for (int32_t y = first; y <= last; ++y) {
    float* px = reinterpret_cast<float*>(image->PixelAddress(0, y));
    for (int64_t x = 0; x < image->width; ++x, px += 4) {
      px[0] = PLGammaFloatValue(px[0], p);
      px[1] = PLGammaFloatValue(px[1], p);
      px[2] = PLGammaFloatValue(px[2], p);
    }
  }
}

template <class T> void GammaInt(PLImage& image, float p, int32_t threads, int32_t rows) {
  constexpr int64_t codes = int64_t(1) << (8 * sizeof(T));
  // Declared outside the branch because the workers read the table after the branch has ended.
  QVMemBlock tableBlock;
  const T* table = nullptr;
  // Counts the three colour values of each pixel. In 8 bits there are 256 codes, so 10 x 10 pixels
  // (300 values) use a table and 9 x 9 (243) do not.
  if (image.width * image.height * 3 > codes) {
    tableBlock = QVMemBlock(codes * sizeof(T));
    T* t = tableBlock.as<T>();
    for (int64_t u = 0; u < codes; ++u) t[u] = GammaValue<T>(static_cast<T>(u), image.maxValue, p);
    table = t;
  }
  ParallelForRows(threads, rows, &GammaRowsInt<T>, &image, p, table);
}

// Gamma steps through 4-channel pixels of a type with a worker.
void RefuseGammaLayout(const PLImage& image) {
  if (image.channels != 4 ||
      (image.pixelType != kPLPixel8 && image.pixelType != kPLPixel16 &&
       image.pixelType != kPLPixelFloat) ||
      image.height > INT32_MAX)
    PLThrow(kPLErrInvalid);
}

} // namespace

int32_t PLBlendShortcut(PLImage& a, PLImage& b, float factor) {
  // Comes before the factor tests, so mismatched images are refused even at factor 1.
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pixelType != b.pixelType || (a.channels != 3 && a.channels != 4) || a.height > INT32_MAX)
    return 0;
  if (factor == 1.0f) return 1;
  if (factor == 0.0f) {
    // An image blended with itself already holds the result, so the copy is skipped. RectCopy
    // answers 0 on success, which is turned into 1 here.
    if (&a != &b) return a.RectCopy(0, 0, &b, 0, 0, a.width, a.height) == 0 ? 1 : 0;
    return 1;
  }
  // Half floats have no arithmetic here; refusing beats reporting an unblended image as done.
  if (a.pixelType != kPLPixel8 && a.pixelType != kPLPixel16 && a.pixelType != kPLPixelFloat)
    return 0;
  return -1;
}

int32_t PLBlendCPU(PLImage& a, PLImage& b, float factor) {
  if (const int32_t answer = PLBlendShortcut(a, b, factor); answer >= 0) return answer;
  b.MoveToCPU(true);
  a.MoveToCPU(true);
  // Checked after both moves and before any row is written, so a refusal here leaves the values of
  // a as they were.
  if (a.MissingPixels() || b.MissingPixels()) return 0;
  if (a.channels == 4)
    BlendImage<4>(a, b, factor);
  else
    BlendImage<3>(a, b, factor);
  return 1;
}

int32_t PLBlend(PLImage& a, PLImage& b, float factor) {
  // No work counts as accepted.
  const int32_t accepted = DispatchOr<int32_t>(
      gOpenCLModeBlend, 1, [&] { return PLBlendCPU(a, b, factor); },
      [&] { return PLBlendOCL(a, b, factor); });
  return accepted ? 1 : kPLErrInvalid;
}

int32_t PLBlendImages(PLImage* a, PLImage* b, float factor) {
  if (!a || !b) return 0;
  const int32_t r = PLBlend(*a, *b, factor);
  return r == 1 ? 0 : r;
}

int32_t PLGammaCPU(PLImage& image, float g) {
  RefuseGammaLayout(image);
  image.MoveToCPU(true);
  if (image.MissingPixels()) PLThrow(kPLErrInvalid);
  // g = 2 gives exponent 0.5. g = 0 gives an infinite exponent, which in integer images sends
  // values below the maximum to 0 and keeps the maximum.
  const float p = PLGammaExponent(g);
  const int32_t rows = static_cast<int32_t>(image.height);
  const int32_t threads = ThreadCountForRows(rows);
  VisitPixelType(image.pixelType, [&](auto t) {
    using T = decltype(t);
    // The compile-time branch keeps GammaInt from being built for float, where the table would
    // need 2^32 entries.
    if constexpr (std::is_same_v<T, float>)
      ParallelForRows(threads, rows, &GammaRowsFloat, &image, p);
    else
      GammaInt<T>(image, p, threads, rows);
  });
  return 0;
}

int32_t PLGamma(PLImage& image, float g) {
  // Checked before dispatch so that both forms refuse the same images; PLGammaCPU repeats the
  // check because it can be called directly.
  RefuseGammaLayout(image);
  return DispatchOr<int32_t>(
      gOpenCLModeGamma, 0, [&] { return PLGammaCPU(image, g); }, [&] { PLGammaOCL(image, g); });
}
