#pragma once
// The two rules by which a drawn pixel of the forward mesh warp enters the working image.
//
// - Average (average mode): the working pixel becomes the running mean of the colours that reach
//   it; the count image holds how many did, saturating at 255, after which each new colour
//   weighs 1/256.
// - Over (every other mode): the premultiplied colour is composited over the working pixel and
//   the count image marks the pixel as reached (1), whatever the colour's alpha.
//
// Colours arrive as four floats in the source's units (0..255, 0..65535 or float) and are never
// rescaled on their way into a working image of the source's own type. The average rule keeps
// the source's units in every working type: the average path draws 8-bit and 16-bit sources into
// a float working image in source units, and the conversion after the splat expects exactly that.
// An over rule whose source and working types differ brings the colour into the working type's
// units first, so that its alpha arithmetic stays meaningful. Integer results add 0.5, truncate
// and are clamped to the working type's range (NaN gives 0), so no value wraps around.
//
// The rules take no lock and test nothing: the rasteriser holds the lock of row y while it calls
// them and keeps (x, y) inside the images. The count byte is found with PLImage::PixelAddress,
// the working pixel is the caller's address of (x, y).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "image/core/PLImage.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"

namespace meshwarp {

using Pixel_U8 = uint8_t;
using Pixel_U16 = uint16_t;
using Pixel_F32 = float;
using Pixel_Any = float; // the average rule reads nothing of its source type

enum class BlendRule { Average, Over };

template <class T> inline constexpr float kMaxValue = kPLMaxOf<T>;

// Working-type units per source-type unit.
template <class Src, class Work>
inline constexpr float kUnitScale = static_cast<float>(static_cast<double>(kMaxValue<Work>) /
                                                       static_cast<double>(kMaxValue<Src>));

// v + the rounding offset, truncated and clamped, for an integer channel; v for a float one.
template <class T> inline T StoreChannel(float v) {
  if constexpr (std::is_same_v<T, float>)
    return v;
  else
    return plpix::ClampTrunc<T>(v + 0.5f);
}

// 1 / (c + 1) computed in double and rounded once to float, for every count c: no division per
// pixel. weight[255] is exactly 1/256.
struct AverageWeights {
  float weight[256];
  constexpr AverageWeights() : weight{} {
    for (int c = 0; c < 256; ++c) weight[c] = static_cast<float>(1.0 / (c + 1));
  }
};
inline constexpr AverageWeights kAverageWeights{};

// The average rule on one pixel of working type Work, with the count byte *cp.
// Inline: the span loops run it once or twice per span of a fine mesh.
template <class Work>
[[gnu::always_inline]] inline void AverageInto(uint8_t* cp, Work* d, const float* colour) {
  const uint8_t c = *cp;
#ifdef PL_HAVE_SSE2
  // A float pixel's four channels at once, each by the same two roundings as one at a time.
  if constexpr (std::is_same_v<Work, float>) {
    const __m128 colours = _mm_loadu_ps(colour);
    if (c == 0) {
      _mm_storeu_ps(d, colours);
      *cp = 1;
      return;
    }
    const __m128 n = _mm_set1_ps(static_cast<float>(c));
    const __m128 w = _mm_set1_ps(kAverageWeights.weight[c]);
    _mm_storeu_ps(d, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(n, _mm_loadu_ps(d)), colours), w));
    if (c != 255) *cp = static_cast<uint8_t>(c + 1);
    return;
  }
#endif
  if (c == 0) {
    for (int ch = 0; ch < 4; ++ch) d[ch] = StoreChannel<Work>(colour[ch]);
    *cp = 1;
    return;
  }
  const float n = static_cast<float>(c);
  const float w = kAverageWeights.weight[c];
  for (int ch = 0; ch < 4; ++ch)
    d[ch] = StoreChannel<Work>((n * static_cast<float>(d[ch]) + colour[ch]) * w);
  if (c != 255) *cp = static_cast<uint8_t>(c + 1);
}

// n colours reaching one pixel at once under the average rule, evenly spaced from first to
// last: their mean taken n times, in double and rounded once. The running mean takes them with
// weight 1 / (c + 1) while the count c is below 255 and 1/256 after, so the pixel moves toward
// the mean by the rule's own weights. A non-finite value stays where one draw puts it (the rule
// keeps infinities and NaNs once they are in), so one draw stands for them all.
template <class Work>
inline void AverageTimes(uint8_t* cp, Work* d, const float* first, const float* last, int64_t n) {
  if (n == 1) {
    AverageInto(cp, d, first);
    return;
  }
  const int64_t c = *cp;
  const int64_t plain = std::min<int64_t>(n, 255 - c); // draws below the saturated count
  // The old value's weight once every draw is in (the new colours take the rest); (255/256)^e
  // is 0 in double from e = 190,231 on.
  double keep = static_cast<double>(c) / static_cast<double>(c + plain);
  if (n - plain >= 200000)
    keep = 0.0;
  else if (n > plain)
    keep *= std::pow(255.0 / 256.0, static_cast<double>(n - plain));
  for (int ch = 0; ch < 4; ++ch) {
    const double x = static_cast<double>(first[ch] * 0.5f + last[ch] * 0.5f);
    const double old = static_cast<double>(d[ch]);
    double v;
    if (c == 0)
      v = x;
    else if (!std::isfinite(old) || !std::isfinite(x))
      v = (static_cast<double>(c) * old + x) / static_cast<double>(c + 1);
    else
      v = x + (old - x) * keep;
    d[ch] = StoreChannel<Work>(static_cast<float>(v));
  }
  *cp = static_cast<uint8_t>(std::min<int64_t>(255, c + n));
}

// The over operator in working units: p the new premultiplied pixel, s its coverage (alpha over
// the maximum). Colour channels old (1 - s) + new, alpha (M - old alpha) s + old alpha.
template <class Work> inline void OverBlend(Work* d, const float* p, float s) {
  const float w = 1.0f - s;
  const float m = kMaxValue<Work>;
  for (int ch = 0; ch < 3; ++ch) d[ch] = StoreChannel<Work>(static_cast<float>(d[ch]) * w + p[ch]);
  const float oldAlpha = static_cast<float>(d[3]);
  d[3] = StoreChannel<Work>((m - oldAlpha) * s + oldAlpha);
}

template <class Work> inline void CopyPixel(Work* d, const float* p) {
  for (int ch = 0; ch < 4; ++ch) d[ch] = StoreChannel<Work>(p[ch]);
}

// The over rule for a colour in source units whose alpha a is compared with the source maximum:
// a = M copies, a = 0 (either sign) keeps the pixel, any other value (NaN included) blends with
// s = a / M.
template <class Src, class Work> inline void OverColour(Work* d, const float* colour) {
  constexpr float m = kMaxValue<Src>;
  const float a = colour[3];
  if (a == 0.0f) return;
  float scaled[4];
  const float* p = colour;
  if constexpr (!std::is_same_v<Src, Work>) {
    for (int ch = 0; ch < 4; ++ch) scaled[ch] = colour[ch] * kUnitScale<Src, Work>;
    p = scaled;
  }
  if (a == m) {
    CopyPixel(d, p);
    return;
  }
  if constexpr (std::is_same_v<Src, float>)
    OverBlend(d, p, a);
  else
    OverBlend(d, p, a / m);
}

// n colours reaching one pixel at once under the over rule, the last one for them all (the
// pixel keeps what the latest colours leave): copied or left as one draw would; a blend taken n
// times, in double and rounded once. Non-finite values are taken by one draw, as by the average.
template <class Src, class Work>
inline void OverColourTimes(Work* d, const float* colour, int64_t n) {
  constexpr float m = kMaxValue<Src>;
  const float a = colour[3];
  if (n == 1 || a == 0.0f || a == m) {
    OverColour<Src>(d, colour);
    return;
  }
  float p[4];
  for (int ch = 0; ch < 4; ++ch)
    p[ch] = std::is_same_v<Src, Work> ? colour[ch] : colour[ch] * kUnitScale<Src, Work>;
  const float s = std::is_same_v<Src, float> ? a : a / m;
  bool finite = std::isfinite(s);
  for (int ch = 0; ch < 4; ++ch)
    finite = finite && std::isfinite(p[ch]) && std::isfinite(static_cast<float>(d[ch]));
  if (!finite) {
    OverBlend(d, p, s);
    return;
  }
  // Each draw keeps w of the old pixel: after n, w^n of it and the new colour summed over the
  // powers of w below n.
  const double w = static_cast<double>(1.0f - s);
  const double kept = std::pow(w, static_cast<double>(n));
  const double added = w == 1.0 ? static_cast<double>(n) : (1.0 - kept) / (1.0 - w);
  for (int ch = 0; ch < 3; ++ch)
    d[ch] = StoreChannel<Work>(
        static_cast<float>(static_cast<double>(d[ch]) * kept + static_cast<double>(p[ch]) * added));
  const double top = kMaxValue<Work>;
  d[3] = StoreChannel<Work>(static_cast<float>(top - (top - static_cast<double>(d[3])) * kept));
}

// The rules as the rasterisers bind them: one type per rule, working type and (over) source type.
// Apply takes the count byte of the pixel and the pixel's working address; x and y name the
// pixel for rules that record rather than draw. ApplyTimes is n colours at once from first to
// last, for the folded spans of the 360-degree rasterisers (MeshRasterColor.h).
template <class Work> struct AverageRule {
  using WorkType = Work;
  static constexpr int64_t kPixelBytes = 4 * static_cast<int64_t>(sizeof(Work));
  static void Apply(uint8_t* countByte, int32_t, int32_t, const float* colour, uint8_t* pixel) {
    AverageInto(countByte, reinterpret_cast<Work*>(pixel), colour);
  }
  static void ApplyTimes(uint8_t* countByte, int32_t, int32_t, const float* first,
                         const float* last, int64_t n, uint8_t* pixel) {
    AverageTimes(countByte, reinterpret_cast<Work*>(pixel), first, last, n);
  }
};

template <class Src, class Work> struct OverRule {
  using WorkType = Work;
  static constexpr int64_t kPixelBytes = 4 * static_cast<int64_t>(sizeof(Work));
  static void Apply(uint8_t* countByte, int32_t, int32_t, const float* colour, uint8_t* pixel) {
    *countByte = 1;
    OverColour<Src>(reinterpret_cast<Work*>(pixel), colour);
  }
  static void ApplyTimes(uint8_t* countByte, int32_t, int32_t, const float*, const float* last,
                         int64_t n, uint8_t* pixel) {
    *countByte = 1;
    OverColourTimes<Src>(reinterpret_cast<Work*>(pixel), last, n);
  }
};

template <class Src, class Work, BlendRule B>
using ColourRule =
    std::conditional_t<B == BlendRule::Average, AverageRule<Work>, OverRule<Src, Work>>;

} // namespace meshwarp

// The named writers: (count image, x, y, colour as four floats, address of working pixel (x, y)).
#define VANTREL_PIXEL_RULE(Name, ...)                                                              \
  inline void Name(const PLImage* count, int32_t x, int32_t y, const float* colour,                \
                   uint8_t* pixel) {                                                               \
    __VA_ARGS__::Apply(count->PixelAddress(x, y), x, y, colour, pixel);                            \
  }
VANTREL_PIXEL_RULE(AverageIntoPixel_U8, meshwarp::AverageRule<uint8_t>)
VANTREL_PIXEL_RULE(AverageIntoPixel_U16, meshwarp::AverageRule<uint16_t>)
VANTREL_PIXEL_RULE(AverageIntoPixel_F32, meshwarp::AverageRule<float>)
#define VANTREL_OVER_RULE(S, W)                                                                    \
  VANTREL_PIXEL_RULE(ComposeOverPixel_##S##_##W,                                                   \
                     meshwarp::OverRule<meshwarp::Pixel_##S, meshwarp::Pixel_##W>)
VANTREL_OVER_RULE(U8, U8)
VANTREL_OVER_RULE(U8, U16)
VANTREL_OVER_RULE(U8, F32)
VANTREL_OVER_RULE(U16, U8)
VANTREL_OVER_RULE(U16, U16)
VANTREL_OVER_RULE(U16, F32)
VANTREL_OVER_RULE(F32, U8)
VANTREL_OVER_RULE(F32, U16)
VANTREL_OVER_RULE(F32, F32)
#undef VANTREL_OVER_RULE
#undef VANTREL_PIXEL_RULE
