// The copy the library's callers share and the clamping conversion of float images into integer
// images (ImageCopy.h).
#include "ImageCopy.h"

#include <type_traits>
#include <utility>

#include "ImageLayout.h"
#include "PixelOps.h"
#include "PixelRows.h"
#include "PixelSimd.h"
#include "image/core/Dispatch.h"

int32_t gOpenCLModeMultiChanClamp = 0;

using namespace plpix;

int32_t PLCopyImage(PLImage* destination, PLImage* source) {
  if (!destination || !source) return 0;
  const bool integerDestination =
      destination->pixelType == kPLPixel8 || destination->pixelType == kPLPixel16;
  if (integerDestination && source->pixelType == kPLPixelFloat &&
      destination->width == source->width && destination->height == source->height &&
      destination->channels == source->channels)
    return PLMultiChanClamp(destination, source, 0.0f, 1.0f);
  return PLCopyConvertCentered(destination, source);
}

// ---- clamping conversion ---------------------------------------------------------------------

namespace {

struct ClampArgs {
  const PLImage* dst;
  const PLImage* src;
  float low, high, scale;
};

// One value: 0 at or below low (NaN too), the top value at or above high, else v × scale + 0.5
// truncated, kept inside the type's range.
template <class T> inline T ClampValue(float v, const ClampArgs& a, T top) {
  if (v <= a.low) return T(0);
  if (v >= a.high) return top;
  return ClampTrunc<T>(v * a.scale + 0.5f);
}

template <class T> void ClampRows(const ClampArgs& a, int32_t first, int32_t last) {
  const int64_t n = a.dst->width * a.dst->channels;
  // The truncated scale, kept inside the type's range.
  const T top = ClampTrunc<T>(a.scale);
  for (int32_t y = first; y <= last; ++y) {
    T* d = reinterpret_cast<T*>(a.dst->RawPixelAddress(0, y));
    const float* s = reinterpret_cast<const float*>(a.src->RawPixelAddress(0, y));
    int64_t i = 0;
#if PL_HAVE_SSE2
    const __m128 low = _mm_set1_ps(a.low), high = _mm_set1_ps(a.high);
    const __m128 scale = _mm_set1_ps(a.scale), half = _mm_set1_ps(0.5f);
    const __m128 full = _mm_set1_ps(static_cast<float>(kFullValue<T>));
    const __m128i topv = _mm_set1_epi32(top);
    for (; i + 4 <= n; i += 4) {
      __m128 v = _mm_loadu_ps(s + i);
      __m128i r = plsimd::ClampTrunc4(_mm_add_ps(_mm_mul_ps(v, scale), half), full);
      __m128i ge = _mm_castps_si128(_mm_cmpge_ps(v, high));
      __m128i le = _mm_castps_si128(_mm_cmple_ps(v, low));
      r = _mm_or_si128(_mm_andnot_si128(ge, r), _mm_and_si128(ge, topv));
      r = _mm_andnot_si128(le, r);
      plsimd::Store4(d + i, r);
    }
#endif
    for (; i < n; ++i) d[i] = ClampValue<T>(s[i], a, top);
  }
}

} // namespace

int32_t PLMultiChanClamp(PLImage* destination, PLImage* source, float low, float high) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(source);
  if (dst.pixelType == kPLPixelFloat && dst.channels != src.channels) return 0;
  if (src.pixelType != kPLPixelFloat) return 0;
  if (PLSizesDiffer(&dst, &src)) return 0;
  return Dispatch(
      gOpenCLModeMultiChanClamp, [&] { return PLMultiChanClampCPU(&dst, &src, low, high); },
      [&] { PLMultiChanClampOCL(&dst, &src, low, high); });
}

int32_t PLMultiChanClampCPU(PLImage* destination, PLImage* source, float low, float high) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(source);
  if (src.pixelType != kPLPixelFloat || dst.width != src.width || dst.height != src.height)
    return 0;
  if (dst.pixelType != kPLPixel8 && dst.pixelType != kPLPixel16) return 0;
  // Walking the source with the destination's channel count would read past its rows.
  if (dst.channels != src.channels) return kPLErrInvalid;
  Prepare(src, true);
  Prepare(dst, false);
  if (Empty(dst)) return 0;
  ClampArgs a{&dst, &src, src.maxValue * low, src.maxValue * high, 0.0f};
  if (a.low > a.high) std::swap(a.low, a.high);
  VisitPixelType(dst.pixelType, [&](auto t) {
    using T = decltype(t);
    if constexpr (!std::is_same_v<T, float>) {
      // An 8-bit destination takes its type's nominal maximum, whatever its own maxValue says.
      a.scale = (std::is_same_v<T, uint8_t> ? kPLMaxOf<T> : dst.maxValue) / src.maxValue;
      ForRowBands(dst.height, [&](int32_t first, int32_t last) { ClampRows<T>(a, first, last); });
    }
  });
  return 0;
}
