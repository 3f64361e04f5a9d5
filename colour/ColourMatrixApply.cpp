// Applying an estimated colour transform, and blending the hue, saturation and luminance of a
// source back into a result. Shared rules: ColourCorrection.h.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "ColourCorrection.h"
#include "ColourRows.h"
#include "image/core/SimdLevel.h"
#include "image/pixels/MeasuredValues.h"
#include "image/pixels/PixelSimd.h"

using namespace plpix;
using namespace plcolour;

namespace {

// The per-call constants of the matrix step: the amount folded into the coefficients, so that
// amount 0 gives the identity and a neutral tone.
struct MatrixStep {
  float c[3][3];
  float t[3];
  float power, gain, offset;
};

MatrixStep MakeMatrixStep(const float* m, const float* e, float power, float gain, float offset,
                          float amount) {
  MatrixStep s{};
  const float w = 1.0f - amount;
  const float a = 1.0f - w;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      s.c[i][j] = i == j ? 0.5f * (m[4 * i + j] + 1.0f) * a + w : 0.5f * m[4 * i + j] * a;
    s.t[i] = 0.5f * (m[4 * i + 3] + e[i]) * a;
  }
  s.power = power * amount + w;
  s.gain = gain * amount + w;
  s.offset = offset * amount;
  return s;
}

// Only values inside [0, 1] take the power; powf(y, 1) is y itself, so that call is skipped.
inline float TonePower(float y, float p) {
  return (y >= 0.0f && y <= 1.0f && p != 1.0f) ? std::pow(y, p) : y;
}

template <class T> void MatrixPixelScalar(const T* in, T* out, const MatrixStep& s, float full) {
  float x[3];
  for (int c = 0; c < 3; ++c)
    x[c] = std::is_same_v<T, float> ? static_cast<float>(in[c])
                                    : static_cast<float>(in[c]) * (1.0f / full);
  for (int i = 0; i < 3; ++i) {
    float y = s.c[i][0] * x[0] + s.c[i][1] * x[1] + s.c[i][2] * x[2] + s.t[i];
    y = TonePower(y, s.power) * s.gain + s.offset;
    if constexpr (std::is_same_v<T, float>)
      out[i] = y;
    else
      out[i] = ClampRound<T>(y * full, full);
  }
}

// A float pixel whose finite colour the matrix step took past float's range (a colour beyond the
// measured magnitude: 3.4e38 summed with its neighbours came out not finite): the same steps in
// double, each result held within float's range. Any other pixel is left as it is.
void MatrixPixelHeld(const float* in, float* out, const MatrixStep& s) {
  if (!std::isfinite(in[0]) || !std::isfinite(in[1]) || !std::isfinite(in[2])) return;
  if (std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2])) return;
  for (int i = 0; i < 3; ++i) {
    double y = static_cast<double>(s.c[i][0]) * in[0] + static_cast<double>(s.c[i][1]) * in[1] +
               static_cast<double>(s.c[i][2]) * in[2] + s.t[i];
    if (y >= 0.0 && y <= 1.0 && s.power != 1.0f) y = std::pow(y, static_cast<double>(s.power));
    y = y * s.gain + s.offset;
    out[i] = PLHeldToFloat(y);
  }
}

#ifdef PL_HAVE_SSE2
// Whether a lane of R, G and B of y is not finite.
inline bool ColourNotFinite(__m128 y) {
  const __m128 d = _mm_sub_ps(y, y);
  return (_mm_movemask_ps(_mm_cmpunord_ps(d, d)) & 7) != 0;
}

// The matrix step on one pixel held as four lanes (R, G, B, alpha); lane i of the result is row
// i, summed in the same order as the scalar step. The alpha lane comes out undefined.
struct MatrixLanes {
  __m128 col0, col1, col2, t, gain, offset;
  float power;
  MatrixStep step;
  explicit MatrixLanes(const MatrixStep& s)
      : col0(_mm_setr_ps(s.c[0][0], s.c[1][0], s.c[2][0], 0.0f)),
        col1(_mm_setr_ps(s.c[0][1], s.c[1][1], s.c[2][1], 0.0f)),
        col2(_mm_setr_ps(s.c[0][2], s.c[1][2], s.c[2][2], 0.0f)),
        t(_mm_setr_ps(s.t[0], s.t[1], s.t[2], 0.0f)), gain(_mm_set1_ps(s.gain)),
        offset(_mm_set1_ps(s.offset)), power(s.power), step(s) {}

  template <bool kPower> __m128 Apply(__m128 x) const {
    __m128 y = Affine(x);
    if constexpr (kPower) {
      // Lanes out and back through registers: a vector load of three scalar stores would wait
      // for them to leave the store buffer.
      const float r = TonePower(_mm_cvtss_f32(y), power);
      const float g = TonePower(_mm_cvtss_f32(_mm_shuffle_ps(y, y, 0x55)), power);
      const float b = TonePower(_mm_cvtss_f32(_mm_shuffle_ps(y, y, 0xAA)), power);
      y = _mm_setr_ps(r, g, b, 0.0f);
    }
    return GainOffset(y);
  }
  // The two halves of Apply around the power.
  __m128 Affine(__m128 x) const {
    __m128 y = _mm_mul_ps(col0, _mm_shuffle_ps(x, x, 0x00));
    y = _mm_add_ps(y, _mm_mul_ps(col1, _mm_shuffle_ps(x, x, 0x55)));
    y = _mm_add_ps(y, _mm_mul_ps(col2, _mm_shuffle_ps(x, x, 0xAA)));
    return _mm_add_ps(y, t);
  }
  __m128 GainOffset(__m128 y) const { return _mm_add_ps(_mm_mul_ps(y, gain), offset); }
};

const __m128 kAlphaLane = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));

// Float rows with the power: the matrix of a run of pixels into a buffer, the power of its
// colour values in one plain loop, then the gain and offset. Per pixel the steps of Apply<true>,
// without a call inside the vector steps (each would spill every vector register it crosses).
void MatrixPowerRowFloat(float* p, int64_t width, const MatrixLanes& m) {
  constexpr int64_t kRun = 64;
  alignas(16) float y[4 * kRun];
  for (int64_t x = 0; x < width; x += kRun) {
    const int64_t n = std::min(kRun, width - x);
    float* q = p + 4 * x;
    for (int64_t i = 0; i < n; ++i) _mm_store_ps(y + 4 * i, m.Affine(_mm_loadu_ps(q + 4 * i)));
    for (int64_t i = 0; i < n; ++i) {
      y[4 * i] = TonePower(y[4 * i], m.power);
      y[4 * i + 1] = TonePower(y[4 * i + 1], m.power);
      y[4 * i + 2] = TonePower(y[4 * i + 2], m.power);
    }
    for (int64_t i = 0; i < n; ++i) {
      const __m128 in = _mm_loadu_ps(q + 4 * i);
      const __m128 out = m.GainOffset(_mm_load_ps(y + 4 * i));
      if (ColourNotFinite(out)) {
        alignas(16) float held[4], from[4];
        _mm_store_ps(held, _mm_or_ps(_mm_andnot_ps(kAlphaLane, out), _mm_and_ps(kAlphaLane, in)));
        _mm_store_ps(from, in);
        MatrixPixelHeld(from, held, m.step);
        _mm_storeu_ps(q + 4 * i, _mm_load_ps(held));
        continue;
      }
      _mm_storeu_ps(q + 4 * i,
                    _mm_or_ps(_mm_andnot_ps(kAlphaLane, out), _mm_and_ps(kAlphaLane, in)));
    }
  }
}

template <class T, bool kPower>
void MatrixRowSimd(T* p, int64_t width, const MatrixLanes& m, float full) {
  if constexpr (std::is_same_v<T, float> && kPower) {
    MatrixPowerRowFloat(p, width, m);
  } else if constexpr (std::is_same_v<T, float>) {
    for (int64_t x = 0; x < width; ++x, p += 4) {
      const __m128 in = _mm_loadu_ps(p);
      const __m128 y = m.Apply<kPower>(in);
      if (ColourNotFinite(y)) {
        alignas(16) float from[4];
        _mm_store_ps(from, in);
        _mm_storeu_ps(p, _mm_or_ps(_mm_andnot_ps(kAlphaLane, y), _mm_and_ps(kAlphaLane, in)));
        MatrixPixelHeld(from, p, m.step);
        continue;
      }
      _mm_storeu_ps(p, _mm_or_ps(_mm_andnot_ps(kAlphaLane, y), _mm_and_ps(kAlphaLane, in)));
    }
  } else {
    const __m128 fullv = _mm_set1_ps(full), inv = _mm_set1_ps(1.0f / full);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i alphaLane = _mm_castps_si128(kAlphaLane);
    plsimd::ForPixels(p, p, width, [&](__m128 in) {
      const __m128 y = _mm_mul_ps(m.Apply<kPower>(_mm_mul_ps(in, inv)), fullv);
      // min(y, full) gives full for NaN; the max then keeps it.
      const __m128 c = _mm_max_ps(_mm_min_ps(y, fullv), _mm_setzero_ps());
      const __m128i v = _mm_cvttps_epi32(_mm_add_ps(c, half));
      const __m128i a = _mm_cvttps_epi32(in);
      return _mm_or_si128(_mm_andnot_si128(alphaLane, v), _mm_and_si128(alphaLane, a));
    });
  }
}
#endif

} // namespace

template <class T>
void applyColorMatrixRows(int32_t first, int32_t last, const PLImage& image, const float* matrix,
                          const float* offsets, float power, float gain, float offset, float amount,
                          float full) {
  if constexpr (std::is_same_v<T, float>) full = 1.0f;
  const MatrixStep step = MakeMatrixStep(matrix, offsets, power, gain, offset, amount);
  const int64_t width = image.width;
#ifdef PL_HAVE_SSE2
  const MatrixLanes lanes(step);
  // The tone rows interleave legacy SSE with powf calls: a dirty upper state left by AVX code
  // earlier on this thread measured up to 12 times their one-thread time.
  PLClearUpperVectorState();
  for (int32_t y = first; y <= last; ++y) {
    if (step.power != 1.0f)
      MatrixRowSimd<T, true>(RowOf<T>(image, y), width, lanes, full);
    else
      MatrixRowSimd<T, false>(RowOf<T>(image, y), width, lanes, full);
  }
#else
  for (int32_t y = first; y <= last; ++y) {
    T* p = RowOf<T>(image, y);
    for (int64_t x = 0; x < width; ++x, p += 4) {
      if constexpr (std::is_same_v<T, float>) {
        const float from[3] = {p[0], p[1], p[2]};
        MatrixPixelScalar<T>(p, p, step, full);
        MatrixPixelHeld(from, p, step);
      } else {
        MatrixPixelScalar<T>(p, p, step, full);
      }
    }
  }
#endif
}

template void applyColorMatrixRows<uint8_t>(int32_t, int32_t, const PLImage&, const float*,
                                            const float*, float, float, float, float, float);
template void applyColorMatrixRows<uint16_t>(int32_t, int32_t, const PLImage&, const float*,
                                             const float*, float, float, float, float, float);
template void applyColorMatrixRows<float>(int32_t, int32_t, const PLImage&, const float*,
                                          const float*, float, float, float, float, float);

void QVColorCorrection::applyColorMatrix(PLImage* image, const ColorMatrixTransform& transform,
                                         float amount) {
  PLImage& img = NeedRGBA(image);
  if (Empty(img)) return;
  const float* tone =
      transform.kind == kColorMatrixGainsTone ? transform.gainsTone : transform.matrixTone;
  static const float kNeutralTone[3] = {1.0f, 1.0f, 0.0f};
  if (transform.kind == kColorMatrixNeutralTone) tone = kNeutralTone;
  const float none[3] = {0.0f, 0.0f, 0.0f};
  const float* extra = transform.kind == kColorMatrixGainsTone ? none : transform.matrix + 12;
  const auto rows =
      VisitPixelType(img.pixelType, [](auto t) { return &applyColorMatrixRows<decltype(t)>; });
  const float full = PLNominalMax(img.pixelType);
  ForRowBands(img.height, [&](int32_t first, int32_t last) {
    rows(first, last, img, transform.matrix, extra, tone[0], tone[1], tone[2], amount, full);
  });
}

void rgbToHslPixel(float r, float g, float b, float* hue, float* lightness, float* saturation) {
  float max = r > g ? r : g;
  if (!(max > b)) max = b;
  float min = r < g ? r : g;
  if (!(b > min)) min = b;
  if (!(min > 0.0f)) min = 0.0f;
  const float l = (min + max) * 0.5f;
  *lightness = l;
  if (!(max - min > 0.0f)) {
    *hue = 0.0f;
    *saturation = 0.0f;
    return;
  }
  const float d = max - min;
  const double denominator = l <= 0.5f ? static_cast<double>(min) + static_cast<double>(max)
                                       : 2.0 - static_cast<double>(max) - static_cast<double>(min);
  *saturation = Clamp01(static_cast<float>(static_cast<double>(d) / denominator));
  const float k = 1.0f / d;
  const float dr = (max - r) * k, dg = (max - g) * k, db = (max - b) * k;
  float h6;
  if (r == max)
    h6 = g == min ? 5.0f + db : 1.0f - dg;
  else if (g == max)
    h6 = b == min ? 1.0f + dr : 3.0f - db;
  else
    h6 = r == min ? 3.0f + dg : 5.0f - dr;
  float h = h6 / 6.0f;
  if (h >= 1.0f) h -= 1.0f;
  *hue = h;
}

void hslToRgbPixel(float hue, float lightness, float saturation, float* r, float* g, float* b) {
  const float l = lightness, s = saturation;
  const float q = l <= 0.5f ? l * (s + 1.0f) : (l + s) - l * s;
  if (!(q > 0.0f)) {
    *r = *g = *b = l;
    return;
  }
  const float h6 = hue * 6.0f;
  const int32_t i = TruncOrIndefinite(h6);
  const float f = h6 - static_cast<float>(i);
  const float p = (l + l) - q;
  const float v = ((q - p) / q) * q * f;
  const float mid1 = v + p, mid2 = q - v;
  float out[3];
  switch (i) {
  case 0: out[0] = q, out[1] = mid1, out[2] = p; break;
  case 1: out[0] = mid2, out[1] = q, out[2] = p; break;
  case 2: out[0] = p, out[1] = q, out[2] = mid1; break;
  case 3: out[0] = p, out[1] = mid2, out[2] = q; break;
  case 4: out[0] = mid1, out[1] = p, out[2] = q; break;
  case 5: out[0] = q, out[1] = p, out[2] = mid2; break;
  default: out[0] = out[1] = out[2] = l; break;
  }
  *r = out[0];
  *g = out[1];
  *b = out[2];
}

void blendHSLPixel(const float* s, float* r, float hueAmount, float saturationAmount,
                   float luminanceAmount) {
  const float H = hueAmount, S = saturationAmount, L = luminanceAmount;
  if (H == 0.0f && S == 0.0f && L == 0.0f) return;
  if (H == 1.0f && S == 1.0f && L == 1.0f) {
    r[0] = s[0], r[1] = s[1], r[2] = s[2];
    return;
  }
  float hs, ls, ss, hr, lr, sr;
  rgbToHslPixel(s[0], s[1], s[2], &hs, &ls, &ss);
  rgbToHslPixel(r[0], r[1], r[2], &hr, &lr, &sr);
  // The hue moves along the shorter arc of the circle.
  float dh = hs * 360.0f - hr * 360.0f;
  if (std::fabs(dh) > 180.0f) dh = dh < 0.0f ? dh + 360.0f : dh - 360.0f;
  const float turned = dh * H + hr * 360.0f + 360.0f;
  float h =
      static_cast<float>(std::fmod(static_cast<double>(turned), 360.0) * 0.0027777778450399637);
  if (h < 0.0f) h += 1.0f;
  if (h >= 1.0f) h -= 1.0f;
  const float l = (1.0f - L) * lr + L * ls;
  const float sat = (1.0f - S) * sr + S * ss;
  hslToRgbPixel(h, l, sat, &r[0], &r[1], &r[2]);
}

template <class T>
void blendSourceHSLRows(int32_t first, int32_t last, const PLImage& source, const PLImage& result,
                        const PLImage& output, float hueAmount, float saturationAmount,
                        float luminanceAmount, float full) {
  if constexpr (std::is_same_v<T, float>) full = 1.0f;
  const float inv = 1.0f / full;
  const int64_t width = result.width;
  for (int32_t y = first; y <= last; ++y) {
    const T* sp = RowOf<T>(source, y);
    const T* rp = RowOf<T>(result, y);
    T* op = RowOf<T>(output, y);
    for (int64_t x = 0; x < width; ++x, sp += 4, rp += 4, op += 4) {
      float s[3], r[3];
      for (int c = 0; c < 3; ++c) {
        s[c] = Clamp01(static_cast<float>(sp[c]) * inv);
        r[c] = Clamp01(static_cast<float>(rp[c]) * inv);
      }
      blendHSLPixel(s, r, hueAmount, saturationAmount, luminanceAmount);
      for (int c = 0; c < 3; ++c) {
        if constexpr (std::is_same_v<T, float>)
          op[c] = Clamp01(r[c]);
        else
          op[c] = ClampRound<T>(r[c] * full, full);
      }
    }
  }
}

template void blendSourceHSLRows<uint8_t>(int32_t, int32_t, const PLImage&, const PLImage&,
                                          const PLImage&, float, float, float, float);
template void blendSourceHSLRows<uint16_t>(int32_t, int32_t, const PLImage&, const PLImage&,
                                           const PLImage&, float, float, float, float);
template void blendSourceHSLRows<float>(int32_t, int32_t, const PLImage&, const PLImage&,
                                        const PLImage&, float, float, float, float);

void QVColorCorrection::blendSourceHSL(PLImage* source, PLImage* result, PLImage* output,
                                       float hueAmount, float saturationAmount,
                                       float luminanceAmount) {
  PLImage& res = NeedRGBA(result);
  PLImage& src = NeedRGBA(source);
  PLImage& out = NeedRGBA(output);
  // Source and output are addressed with the result's rows and columns.
  for (const PLImage* other : {&src, &out})
    if (other->pixelType != res.pixelType || other->width < res.width || other->height < res.height)
      PLThrow(kPLErrInvalid);
  if (Empty(res)) return;
  const auto rows =
      VisitPixelType(res.pixelType, [](auto t) { return &blendSourceHSLRows<decltype(t)>; });
  const float full = PLNominalMax(res.pixelType);
  ForRowBands(res.height, [&](int32_t first, int32_t last) {
    rows(first, last, src, res, out, hueAmount, saturationAmount, luminanceAmount, full);
  });
}
