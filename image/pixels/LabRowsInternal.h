#pragma once
// The row kernels of the RGB to L*a*b* conversion, one copy per instruction-set level (LabRows.inc
// compiled under each level's target in LabRows*.cpp), and what they share with the other
// conversions: the matrices, the white point and the plain steps that define the results.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "image/pixels/MeasuredValues.h"

namespace pllab {

// RGB to XYZ (sRGB primaries, D65) and back, and the white point.
constexpr double kRGBToX[3] = {0.41239558896741424, 0.3575834307637148, 0.18049264738170157};
constexpr double kRGBToY[3] = {0.21258623078559555, 0.7151703037034108, 0.07220049864333623};
constexpr double kRGBToZ[3] = {0.019297215491746945, 0.11918386458084854, 0.9504971251315798};
constexpr double kXn = 0.950456;
constexpr double kZn = 1.088754;
constexpr double kXYZToR[3] = {3.2406, -1.5372, -0.4986};
constexpr double kXYZToG[3] = {-0.9689, 1.8758, 0.0415};
constexpr double kXYZToB[3] = {0.0557, -0.2040, 1.0570};

inline double LabF(double t) {
  return t >= 0.008856451679035631 ? std::pow(t, 0.333333333333333)
                                   : t * 7.787037037037037 + 0.13793103448275862;
}

// A float sample beyond the magnitude the colour statistics measure converts as the infinity of
// its sign: the cube root would bring it within that magnitude (3e38 to an L* near 8e14), where
// one stray sample would carry a whole L*a*b* match with it; so it takes no part there, as in
// RGB.
inline float MeasuredOrInfinite(float v) {
  return std::fabs(v) > kPLLargestMeasuredValue ? std::copysign(INFINITY, v) : v;
}

// One pixel of RGB to L*a*b*, every step as stated (the reference of the fast paths).
template <class T>
inline void RGBToLabPixel(const T* s, float* d, float S, double D, float alphaScale) {
  float in[3] = {static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2])};
  if constexpr (std::is_same_v<T, float>)
    for (float& v : in) v = MeasuredOrInfinite(v);
  const double r = in[0] / S;
  const double g = in[1] / S;
  const double b = in[2] / S;
  const float alpha = static_cast<float>(s[3]);
  const double X = (kRGBToX[0] * r + kRGBToX[1] * g + kRGBToX[2] * b) / kXn;
  const double Y = kRGBToY[0] * r + kRGBToY[1] * g + kRGBToY[2] * b;
  const double Z = (kRGBToZ[0] * r + kRGBToZ[1] * g + kRGBToZ[2] * b) / kZn;
  const double fx = LabF(X), fy = LabF(Y), fz = LabF(Z);
  d[0] = static_cast<float>((116.0 * fy - 16.0) * D);
  d[1] = static_cast<float>(500.0 * (fx - fy) * D);
  d[2] = static_cast<float>(200.0 * (fy - fz) * D);
  d[3] = alpha * alphaScale;
}

inline double LabFInverse(double f) {
  return f >= 0.20689655172413793 ? f * f * f : (f - 0.13793103448275862) * 0.12841854934601665;
}

// A result of LabToRGBPixel's steps as a float, held to the measured magnitude: finite L*a*b*
// values far out (an L* beyond 8e14 cubes past the float's range) give RGB within it, as the
// gamma holds a measured value, instead of infinities that the RGB matrix turns into values that
// are not numbers.
inline float HeldToMeasured(double v) {
  const double largest = static_cast<double>(kPLLargestMeasuredValue);
  return static_cast<float>(v > largest ? largest : v < -largest ? -largest : v);
}

// One pixel of L*a*b* to RGB, every step as stated (the reference of the row kernels), each colour
// result held to the measured magnitude where Held (HeldToMeasured: the same bits for results
// within it). Reads the pixel's four values before it writes, so s may be d.
template <bool Held>
inline void LabToRGBPixelAs(const float* s, float* d, float S, double D, float alphaScale) {
  const auto out = [](double v) { return Held ? HeldToMeasured(v) : static_cast<float>(v); };
  const double L = s[0] / S, a = s[1] / S, b = s[2] / S;
  const float alpha = s[3];
  const double fy = (L + 16.0) / 116.0;
  const double fx = fy + a / 500.0;
  const double fz = fy - b / 200.0;
  const double X = LabFInverse(fx) * kXn, Y = LabFInverse(fy), Z = LabFInverse(fz) * kZn;
  d[0] = out((kXYZToR[0] * X + kXYZToR[1] * Y + kXYZToR[2] * Z) * D);
  d[1] = out((kXYZToG[0] * X + kXYZToG[1] * Y + kXYZToG[2] * Z) * D);
  d[2] = out((kXYZToB[0] * X + kXYZToB[1] * Y + kXYZToB[2] * Z) * D);
  d[3] = alpha * alphaScale;
}
inline void LabToRGBPixel(const float* s, float* d, float S, double D, float alphaScale) {
  LabToRGBPixelAs<false>(s, d, S, D, alphaScale);
}
inline void LabToRGBPixelHeld(const float* s, float* d, float S, double D, float alphaScale) {
  LabToRGBPixelAs<true>(s, d, S, D, alphaScale);
}

// Whether a pixel of L*a*b* (values divided by S) is finite and reaches far enough that its RGB
// may lie beyond the measured magnitude: LabToRGBPixelHeld must then give it. Every other pixel's
// RGB lies well within it (below 1e15 for a result scale up to 65535).
inline bool LabReachesBeyondMeasured(const float* s, float S) {
  constexpr float kReach = 1e5f;
  const float l = std::fabs(s[0] / S), a = std::fabs(s[1] / S), b = std::fabs(s[2] / S);
  return std::isfinite(l) && std::isfinite(a) && std::isfinite(b) &&
         (l > kReach || a > kReach || b > kReach);
}

// One row: width RGBA pixels of s (samples divided by S) into L*a*b* and alpha, the results
// times D and alpha times alphaScale. Every level writes the bits of RGBToLabPixel. back: L*a*b*
// to RGB, width float RGBA pixels (values divided by S), the results times D and alpha times
// alphaScale, s possibly d; every level writes the bits of LabToRGBPixel.
#define PL_LAB_ROW_ENTRIES(name, back)                                                             \
  void name(const uint8_t* s, float* d, int64_t width, float S, double D, float alphaScale);       \
  void name(const uint16_t* s, float* d, int64_t width, float S, double D, float alphaScale);      \
  void name(const float* s, float* d, int64_t width, float S, double D, float alphaScale);         \
  void back(const float* s, float* d, int64_t width, float S, double D, float alphaScale);
PL_LAB_ROW_ENTRIES(RGBToLabRowBase, LabToRGBRowBase)
PL_LAB_ROW_ENTRIES(RGBToLabRowAVX2, LabToRGBRowAVX2)
PL_LAB_ROW_ENTRIES(RGBToLabRowAVX512, LabToRGBRowAVX512)
#undef PL_LAB_ROW_ENTRIES

} // namespace pllab
