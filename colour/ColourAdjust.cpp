// The grading adjustment: log film code to linear, white balance by temperature and tint, lift,
// gain, offset and gamma per channel, then saturation, mixed by an amount. Shared rules:
// ColourCorrection.h.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "ColourCorrection.h"
#include "ColourRows.h"

using namespace plpix;
using namespace plcolour;

namespace {

// The record turned into per-channel constants once per row band.
struct AdjustConstants {
  // Scales the distance from white, 1 - b, so lift shifts the dark end while b = 1 still lands on
  // gain + offset. With gain 1 and offset 0, a lift of 0.8 gives lambda 1.1 and takes black to
  // -0.1.
  float liftGain[3]; // lambda x gain, lambda = (1 - lift) x 0.5 + 1
  float gain[3];
  float offset[3];
  float exponent[3];
  float balance[3];
  // Log film code: W = white code, k = 0.002 / film gamma, B0 = linear black, n = 1 / (1 - B0).
  float white, k, black, norm;
  bool logInput;
  float saturation;
};

AdjustConstants MakeAdjustConstants(const ColorAdjustParams& p) {
  AdjustConstants a{};
  const LiftGammaGainOffset* own[3] = {&p.red, &p.green, &p.blue};
  for (int c = 0; c < 3; ++c) {
    const float lambda = (1.0f - p.master.lift * own[c]->lift) * 0.5f + 1.0f;
    a.gain[c] = p.master.gain * own[c]->gain;
    a.liftGain[c] = lambda * a.gain[c];
    a.offset[c] = p.master.offset + own[c]->offset;
    // A gamma of 0.001 or less (or a NaN) takes the exponent 1000.
    const double gamma = p.master.gamma * own[c]->gamma;
    a.exponent[c] = static_cast<float>(1.0 / (gamma > 0.001 ? gamma : 0.001));
  }
  whiteBalanceGains(p.temperature, p.tint, a.balance);
  a.white = p.refWhite * 1023.0f;
  a.k = 0.002f / p.filmGamma;
  // With the default references and film gamma the exponent is (94.93 - 684.90) x 0.002 / 0.6 =
  // -1.967, so black is about 0.0108 and norm about 1.011.
  a.black = std::pow(10.0f, ((p.refBlack * 1023.0f - a.white) * 0.002f) / p.filmGamma);
  a.norm = static_cast<float>(1.0 / (1.0 - static_cast<double>(a.black)));
  a.logInput = p.logInput;
  a.saturation = p.saturation;
  return a;
}

} // namespace

// Takes two passes over the channels of a pixel, because saturation needs the finished R, G and B
// together. Between them b holds the linearised, balanced colour and z the graded one.
template <class T>
void applyAdjustRows(int32_t first, int32_t last, const PLImage& image,
                     const ColorAdjustParams& params, float amount, float full) {
  if constexpr (std::is_same_v<T, float>) full = 1.0f;
  const AdjustConstants a = MakeAdjustConstants(params);
  const float inv = 1.0f / full;
  const int64_t width = image.width;
  for (int32_t y = first; y <= last; ++y) {
    T* p = RowOf<T>(image, y);
    for (int64_t x = 0; x < width; ++x, p += 4) {
      float b[3], z[3];
      for (int c = 0; c < 3; ++c) {
        float v =
            std::is_same_v<T, float> ? static_cast<float>(p[c]) : static_cast<float>(p[c]) * inv;
        // With the default record, code refWhite makes the power 1 and the result 1, and code
        // refBlack gives 0; codes beyond them clamp. This comes before the balance, whose gains
        // multiply linear values.
        if (a.logInput)
          v = Clamp01((std::pow(10.0f, (1023.0f * v - a.white) * a.k) - a.black) * a.norm);
        b[c] = a.balance[c] * v;
        z[c] = a.gain[c] - (1.0f - b[c]) * a.liftGain[c] + a.offset[c];
        // Values pushed outside [0, 1] keep their linear value; powf(z, 1) is z itself.
        if (!(z[c] < 0.0f) && !(z[c] > 1.0f) && a.exponent[c] != 1.0f)
          z[c] = std::pow(z[c], a.exponent[c]);
      }
      // The weights sum to 1, so a grey pixel stays grey at the same level whatever the
      // saturation.
      const float lum = 0.299f * z[0] + 0.587f * z[1] + 0.114f * z[2];
      for (int c = 0; c < 3; ++c) {
        const float t = lum * (1.0f - a.saturation) + z[c] * a.saturation;
        // Amount 0 leaves b, not the stored pixel: log decoding and white balance apply in full at
        // every amount.
        const float out = b[c] + (t - b[c]) * amount;
        if constexpr (std::is_same_v<T, float>)
          p[c] = out;
        else
          p[c] = ClampRound<T>(out * full, full);
      }
    }
  }
}

// The header only declares the template, so callers in other source files link to these instances;
// a further pixel type needs its own.
template void applyAdjustRows<uint8_t>(int32_t, int32_t, const PLImage&, const ColorAdjustParams&,
                                       float, float);
template void applyAdjustRows<uint16_t>(int32_t, int32_t, const PLImage&, const ColorAdjustParams&,
                                        float, float);
template void applyAdjustRows<float>(int32_t, int32_t, const PLImage&, const ColorAdjustParams&,
                                     float, float);

void QVColorCorrection::applyAdjust(PLImage* image, const ColorAdjustParams& params, float amount) {
  PLImage& img = NeedRGBA(image);
  if (Empty(img)) return;
  // The lambda's argument matters only for its type. The row function is picked once per image,
  // which keeps the type test out of the pixel loops.
  const auto rows =
      VisitPixelType(img.pixelType, [](auto t) { return &applyAdjustRows<decltype(t)>; });
  const float full = PLNominalMax(img.pixelType);
  ForRowBands(img.height,
              [&](int32_t first, int32_t last) { rows(first, last, img, params, amount, full); });
}

// ---- white balance ------------------------------------------------------------------------------

namespace {
double ClampKelvin(double kelvin) { return std::clamp(kelvin, 2000.0, 50000.0); }
} // namespace

// Evaluates a polynomial in 1000 / kelvin for x, with coefficients chosen by temperature range,
// then a polynomial in x for y. 5000 K gives about (0.3457, 0.3585).
void daylightXY(double kelvin, double* x, double* y) {
  const double t = ClampKelvin(kelvin);
  const double a = 1000.0 / (t * 1.4388 / 1.438);
  const double a2 = a * a, a3 = a * a * a;
  double xd;
  if (t < 4500.0)
    xd = 1.0874 * a - 0.6734 * a2 + 0.15259;
  else if (t < 7000.0)
    xd = 2.9678 * a2 - 4.607 * a3 + 0.09911 * a + 0.244063;
  else
    xd = 1.9018 * a2 - 2.0064 * a3 + 0.24748 * a + 0.23704;
  const double yd = xd > 0.35 ? -1.3295 * (xd * xd * xd) - 1.05 * (xd * xd) + 2.0 * xd - 0.15247
                              : -3.0 * (xd * xd) + 2.87 * xd - 0.2751;
  *x = xd;
  *y = yd;
}

// The angle is in radians, a quartic in 1000 / kelvin. At 5000 K it is about -0.794, so a positive
// tint, which is subtracted along it, lowers u and raises v.
double isothermAngle(double kelvin) {
  const double a = 1000.0 / ClampKelvin(kelvin);
  return 49.864 * (a * a * a) - 36.855 * (a * a * a * a) - 19.656 * (a * a) - 0.5063 * a - 0.2464;
}

namespace {
// The daylight point of a temperature in the CIE 1960 (u, v) plane, and the unit direction of
// the tint move there scaled by 150.
struct LocusPoint {
  double u, v, cu, cv;
};
LocusPoint Locus(double kelvin) {
  double xd, yd;
  daylightXY(kelvin, &xd, &yd);
  const double d = 12.0 * yd - 2.0 * xd + 3.0;
  const double theta = isothermAngle(kelvin);
  return {4.0 * xd / d, 6.0 * yd / d, std::cos(theta) * 150.0, std::sin(theta) * 150.0};
}
} // namespace

// Halving search for the largest tint, up to 150, whose white point stays inside the limits below.
// If the full tint fits, the first probe ends it; otherwise 17 probes narrow it to about 0.005.
double maxPositiveTint(double kelvin) {
  const LocusPoint p = Locus(kelvin);
  double f = 1.0, step = 1.0, result = 150.0;
  for (int i = 0;; ++i) {
    const double u = p.u - p.cu * f / 3000.0;
    const double v = p.v - p.cv * f / 3000.0;
    // Tested first because it also keeps the divisor g positive: under this line g is at least 0.8
    // + 2.8 u.
    bool inside = v <= 0.4 - 0.1 * u;
    if (inside) {
      const double g = 2.0 * u + 4.0 - 8.0 * v;
      const double x = 3.0 * u / g, y = 2.0 * v / g;
      inside = x + y <= 1.0 && y <= (1.039 - x) * 0.86;
    }
    if (inside) {
      // After an inside probe every later one lies further out, so the last value stored is the
      // largest found.
      result = f * 150.0;
      if (i == 0) break;
    }
    if (i > 15) break;
    f = inside ? f + step : f - step;
    step *= 0.5;
  }
  return result;
}

void temperatureTintToXY(double kelvin, double tint, double* x, double* y) {
  const double t = ClampKelvin(kelvin);
  double tn = tint;
  // Positive tints are compressed to the room available: where the limit is 100, a tint of 75
  // becomes 50. Negative tints are not scaled.
  if (tn > 0.0) tn = tn * maxPositiveTint(t) / 150.0;
  tn = std::clamp(tn, -150.0, 150.0);
  double xd, yd;
  daylightXY(t, &xd, &yd);
  const double theta = isothermAngle(t);
  const double d = 12.0 * yd - 2.0 * xd + 3.0;
  const double u = 4.0 * xd / d - std::cos(theta) * tn / 3000.0;
  const double v = 6.0 * yd / d - std::sin(theta) * tn / 3000.0;
  const double g = 2.0 * u + 4.0 - 8.0 * v;
  *x = 3.0 * u / g;
  *y = 2.0 * v / g;
}

// Turns the settings into a white point, then into three responses L, M and S; each gain is a
// fixed reference response divided by the one found.
void whiteBalanceGains(float temperature, float tint, float* gains) {
  // The neutral setting is exactly neutral (the constants below give 1 only to about 1e-4).
  if (temperature == 0.0f && tint == 0.0f) {
    gains[0] = gains[1] = gains[2] = 1.0f;
    return;
  }
  // Settings of about -120 and 1800 reach the 2000 K and 50000 K clamps; going further changes
  // nothing.
  const double kelvin = static_cast<double>(temperature) * 24.999999441206455 + 5000.0;
  const double t = static_cast<double>(tint * 1.5f);
  double x, y;
  temperatureTintToXY(kelvin, t, &x, &y);
  // X and Z are for Y = 1, so the bare constants in L, M and S are the weights of Y.
  const double X = x / y, Z = (1.0 - x) / y - 1.0;
  const double L = 0.4296 + 0.7328 * X - 0.1624 * Z;
  const double M = 1.6974 - 0.7036 * X + 0.0061 * Z;
  const double S = 0.003 * X + 0.0136 + 0.9834 * Z;
  // The numerators are close to L, M and S at 5000 K without tint. A lower temperature raises L
  // and lowers S, so red is reduced and blue increased.
  gains[0] = static_cast<float>(1.0022388781547547 / L);
  gains[1] = static_cast<float>(1.0239544928908348 / M);
  gains[2] = static_cast<float>(0.8279021526813507 / S);
}
