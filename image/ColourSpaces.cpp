#include "ColourSpaces.h"
#include "ImageLayout.h"

#include <climits>
#include <cmath>

#include "image/core/Dispatch.h"
#include "image/core/QVMem.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"

namespace {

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

inline double LabFInverse(double f) {
  return f >= 0.20689655172413793 ? f * f * f
                                  : (f - 0.13793103448275862) * 0.12841854934601665;
}

void RefuseUnless(bool ok) {
  if (!ok) PLThrow(kPLErrInvalid);
}

bool FloatRGBA(const PLImage& image) {
  return image.pixelType == kPLPixelFloat && image.channels == 4;
}

void RefusePixelLess(const PLImage& a, const PLImage& b) {
  RefuseUnless(!a.MissingPixels() && !b.MissingPixels());
}

int32_t Rows(const PLImage& image) {
  RefuseUnless(image.height >= 0 && image.height <= INT32_MAX);
  return static_cast<int32_t>(image.height);
}

// One pixel of RGB to L*a*b*, every step as stated (the reference of the fast path below).
template <class T>
inline void RGBToLabPixel(const T* s, float* d, float S, double D, float alphaScale) {
  const double r = static_cast<float>(s[0]) / S;
  const double g = static_cast<float>(s[1]) / S;
  const double b = static_cast<float>(s[2]) / S;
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

// The fast path works on four pixels at once. Its cube roots come from Newton steps instead of
// pow, a few units in the last place of a double away from pow's; a result is kept only when
// every value within a safe bound of it rounds to the same float, so it is the float that pow
// gives. Any other pixel (near a rounding boundary, or with values outside the fast range) is
// computed again by the plain steps.
// The helpers are inlined into their callers, so the 32-byte vectors cross no call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double VD __attribute__((vector_size(32)));
typedef float VF __attribute__((vector_size(16)));
typedef int32_t VI __attribute__((vector_size(16)));
typedef int64_t VL __attribute__((vector_size(32)));

constexpr double kLabThreshold = 0.008856451679035631;
constexpr double kFastCubeRootLimit = 1e30;
// The cube-root exponent's distance from 1/3: pow(t, e) = t^(1/3) * t^(e - 1/3).
constexpr double kExponentGap =
    static_cast<double>(static_cast<long double>(0.333333333333333) - 1.0L / 3.0L);
// Relative distance between the fast cube roots and pow's, with a wide margin (observed: a
// few units in the last place, 2.2e-16 each).
constexpr double kCubeRootError = 4e-15;
// Rounding slack of two evaluations of one formula: eight units in the last place of the sum
// of its terms' magnitudes.
constexpr double kRoundingSlack = 0x1p-50;

// Natural logarithm to about 1% (it only scales a correction of about 1e-15).
__attribute__((always_inline)) inline VF RoughLog(VF x) {
  const VI bits = (VI)x;
  const VF e = __builtin_convertvector((bits >> 23) - 127, VF);
  const VI mantissaBits = (bits & 0x007FFFFF) | 0x3F800000;
  const VF u = (VF)mantissaBits - 1.0f;
  return e * 0.6931472f + u * (1.0f - u * (0.5f - u * 0.2f));
}

// Cube roots close to pow(t, 0.333333333333333) for t in [kLabThreshold, kFastCubeRootLimit];
// other lanes get unspecified finite-or-not values that the caller discards.
__attribute__((always_inline)) inline VD CubeRoots(VD t) {
  const VF tf = __builtin_convertvector(t, VF);
  // t^(-1/3) from the float's bits, then three float Newton steps (error about 1e-7).
  const VI bits = (VI)tf;
  const VI guess = 0x54A2FA8C - __builtin_convertvector(__builtin_convertvector(bits, VF) *
                                                            (1.0f / 3.0f),
                                                        VI);
  VF r = (VF)guess;
  const VF tf3 = tf * (1.0f / 3.0f);
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) r = r * ((4.0f / 3.0f) - tf3 * (r * r * r));
  // One double step on t^(-1/3), then Newton on the cube root itself. Its divisor 3c^2 is
  // 3 / rd^2: rd's error of about 1e-14 only scales a correction of about 1e-14, so a product
  // serves where a division would cost a long latency (the largest error measured against a
  // long-double cube root over 6e7 values stays at 1.8e-16 either way).
  VD rd = __builtin_convertvector(r, VD);
  rd = rd * ((4.0 / 3.0) - (t * (1.0 / 3.0)) * (rd * rd * rd));
  VD c = t * rd * rd;
  c = c - (c * c * c - t) * (rd * rd * (1.0 / 3.0));
  return c + c * (kExponentGap * __builtin_convertvector(RoughLog(tf), VD));
}

// f(t) of the conversion and whether the lane was computed on the fast path.
__attribute__((always_inline)) inline VD LabFFast(VD t, VL& ok) {
  const VL cube = t >= kLabThreshold;
  const VL linear = t < kLabThreshold; // false for NaN
  ok = ok & ((cube & (t <= kFastCubeRootLimit)) | linear);
  const VD safeT = cube ? t : VD{1.0, 1.0, 1.0, 1.0};
  return cube ? CubeRoots(safeT) : t * 7.787037037037037 + 0.13793103448275862;
}

inline VD Abs(VD v) { return v < 0.0 ? -v : v; }

// Lanes whose value v, known to within bound, certainly rounds to the float of v.
__attribute__((always_inline)) inline VI RoundsSafely(VD v, VD bound) {
  return __builtin_convertvector(v - bound, VF) == __builtin_convertvector(v + bound, VF);
}

// Pixel k of four as floats: channel c in lane c.
template <class T> __attribute__((always_inline)) inline VF LoadPixel(const T* p) {
  if constexpr (sizeof(T) == 4) {
    VF v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
  } else {
    typedef T VT __attribute__((vector_size(4 * sizeof(T))));
    VT v;
    __builtin_memcpy(&v, p, sizeof(v));
    return __builtin_convertvector(v, VF);
  }
}

// Four pixels (one per vector) into four channels (one per vector), and back.
__attribute__((always_inline)) inline void Transpose(VF& a, VF& b, VF& c, VF& d) {
  const VF t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const VF t1 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const VF t2 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const VF t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
  c = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

template <class T, bool unitSource>
__attribute__((always_inline)) inline void RGBToLabRow(const T* s, float* d, int64_t width,
                                                       float S, double D, float alphaScale) {
  int64_t x = 0;
  // Bounds of the three results: the cube roots' error carried through each formula, plus the
  // rounding slack of the formula's terms.
  const double absD = D < 0 ? -D : D;
  const double kL = 116.0 * absD * (kCubeRootError + kRoundingSlack);
  const double kL0 = kRoundingSlack * 16.0 * absD;
  const double kA = 500.0 * absD * (2.0 * kCubeRootError + kRoundingSlack);
  const double kB = 200.0 * absD * (2.0 * kCubeRootError + kRoundingSlack);
  for (; x + 4 <= width; x += 4, s += 16, d += 16) {
    VF r4 = LoadPixel(s), g4 = LoadPixel(s + 4), b4 = LoadPixel(s + 8), a4 = LoadPixel(s + 12);
    Transpose(r4, g4, b4, a4);
    if constexpr (!unitSource) { // v / 1 is v: float sources skip the division
      r4 = r4 / S;
      g4 = g4 / S;
      b4 = b4 / S;
    }
    const VD r = __builtin_convertvector(r4, VD);
    const VD g = __builtin_convertvector(g4, VD);
    const VD b = __builtin_convertvector(b4, VD);
    const VD X = (kRGBToX[0] * r + kRGBToX[1] * g + kRGBToX[2] * b) / kXn;
    const VD Y = kRGBToY[0] * r + kRGBToY[1] * g + kRGBToY[2] * b;
    const VD Z = (kRGBToZ[0] * r + kRGBToZ[1] * g + kRGBToZ[2] * b) / kZn;
    VL ok = VL{-1, -1, -1, -1};
    const VD fx = LabFFast(X, ok), fy = LabFFast(Y, ok), fz = LabFFast(Z, ok);
    const VD L = (116.0 * fy - 16.0) * D;
    const VD A = 500.0 * (fx - fy) * D;
    const VD B = 200.0 * (fy - fz) * D;
    const VD ax = Abs(fx), ay = Abs(fy), az = Abs(fz);
    const VD boundL = kL * ay + kL0 + kRoundingSlack * Abs(L);
    const VD boundA = kA * (ax + ay) + kRoundingSlack * Abs(A);
    const VD boundB = kB * (ay + az) + kRoundingSlack * Abs(B);
    const VI safe = RoundsSafely(L, boundL) & RoundsSafely(A, boundA) & RoundsSafely(B, boundB) &
                    __builtin_convertvector(ok, VI);
    VF o0 = __builtin_convertvector(L, VF), o1 = __builtin_convertvector(A, VF),
       o2 = __builtin_convertvector(B, VF), o3 = a4 * alphaScale;
    Transpose(o0, o1, o2, o3);
    if (safe[0] & safe[1] & safe[2] & safe[3]) {
      __builtin_memcpy(d, &o0, sizeof(VF));
      __builtin_memcpy(d + 4, &o1, sizeof(VF));
      __builtin_memcpy(d + 8, &o2, sizeof(VF));
      __builtin_memcpy(d + 12, &o3, sizeof(VF));
      continue;
    }
    const VF out[4] = {o0, o1, o2, o3};
    for (int k = 0; k < 4; ++k) {
      if (safe[k]) __builtin_memcpy(d + k * 4, &out[k], sizeof(VF));
      else RGBToLabPixel(s + k * 4, d + k * 4, S, D, alphaScale);
    }
  }
  for (; x < width; ++x, s += 4, d += 4) RGBToLabPixel(s, d, S, D, alphaScale);
}

template <class T> using LabRowFn = void (*)(const T*, float*, int64_t, float, double, float);

template <class T>
void RGBToLabRowBaseline(const T* s, float* d, int64_t width, float S, double D,
                         float alphaScale) {
  if (S == 1.0f) RGBToLabRow<T, true>(s, d, width, S, D, alphaScale);
  else RGBToLabRow<T, false>(s, d, width, S, D, alphaScale);
}

bool gBaselineColourKernels = false;

#if defined(__x86_64__) || defined(__i386__)
template <class T>
__attribute__((target("avx2"))) void RGBToLabRowAVX2(const T* s, float* d, int64_t width,
                                                     float S, double D, float alphaScale) {
  if (S == 1.0f) RGBToLabRow<T, true>(s, d, width, S, D, alphaScale);
  else RGBToLabRow<T, false>(s, d, width, S, D, alphaScale);
}

template <class T> LabRowFn<T> ChooseLabRow() {
  const bool avx2 = PLSupportedSimdLevel() >= kPLSimdAVX2 && !gBaselineColourKernels;
  return avx2 ? &RGBToLabRowAVX2<T> : &RGBToLabRowBaseline<T>;
}
#else
template <class T> LabRowFn<T> ChooseLabRow() { return &RGBToLabRowBaseline<T>; }
#endif

template <class T>
void RGBToLabRows(int32_t, bool, int32_t first, int32_t last, const PLImage* src, PLImage* dst) {
  const float S = src->maxValue;
  const double D = dst->maxValue;
  const float alphaScale = dst->maxValue / src->maxValue;
  const LabRowFn<T> row = ChooseLabRow<T>();
  for (int32_t y = first; y <= last; ++y)
    row(reinterpret_cast<const T*>(src->PixelAddress(0, y)),
        reinterpret_cast<float*>(dst->PixelAddress(0, y)), src->width, S, D, alphaScale);
}

// L*a*b* to RGB of one pixel of float RGBA images.
struct LabToRGBPixel {
  float S;
  double D;
  float alphaScale;
  LabToRGBPixel(const PLImage& src, const PLImage& dst)
      : S(src.maxValue), D(dst.maxValue), alphaScale(dst.maxValue / src.maxValue) {}
  void operator()(const float* s, float* d) const {
    const double L = s[0] / S, a = s[1] / S, b = s[2] / S;
    const float alpha = s[3];
    const double fy = (L + 16.0) / 116.0;
    const double fx = fy + a / 500.0;
    const double fz = fy - b / 200.0;
    const double X = LabFInverse(fx) * kXn, Y = LabFInverse(fy), Z = LabFInverse(fz) * kZn;
    d[0] = static_cast<float>((kXYZToR[0] * X + kXYZToR[1] * Y + kXYZToR[2] * Z) * D);
    d[1] = static_cast<float>((kXYZToG[0] * X + kXYZToG[1] * Y + kXYZToG[2] * Z) * D);
    d[2] = static_cast<float>((kXYZToB[0] * X + kXYZToB[1] * Y + kXYZToB[2] * Z) * D);
    d[3] = alpha * alphaScale;
  }
};

// HSL to RGB of one pixel (hue 1 as 0; a hue outside [0, 1] gives grey at the lightness).
inline void HSLToRGB(float H, float L, float S, float& R, float& G, float& B) {
  const float q = L <= 0.5f ? (S + 1.0f) * L : (L + S) - L * S;
  if (!(q > 0.0f)) {
    R = G = B = L;
    return;
  }
  if (H == 1.0f) H = 0.0f;
  const float h6 = 6.0f * H;
  if (!(h6 > -1.0f && h6 < 6.0f)) { // trunc(h6) outside the six sectors
    R = G = B = L;
    return;
  }
  const int32_t k = static_cast<int32_t>(h6);
  const float f = h6 - static_cast<float>(k);
  const float p = 2.0f * L - q;
  const float c = ((q - p) / q) * q;
  const float up = p + c * f;
  const float down = q - c * f;
  switch (k) {
  case 0: R = q; G = up; B = p; break;
  case 1: R = down; G = q; B = p; break;
  case 2: R = p; G = q; B = up; break;
  case 3: R = p; G = down; B = q; break;
  case 4: R = up; G = p; B = q; break;
  default: R = q; G = p; B = down; break; // 5
  }
}

// The conversions between float RGBA images below read a pixel's four values before they write
// its result, so source and destination may be one image.

// A conversion of the three colour values by a function of three values to three, alpha kept.
template <auto Convert> struct TripletPixel {
  TripletPixel(const PLImage&, const PLImage&) {}
  void operator()(const float* s, float* d) const {
    float a, b, c;
    const float alpha = s[3];
    Convert(s[0], s[1], s[2], a, b, c);
    d[0] = a;
    d[1] = b;
    d[2] = c;
    d[3] = alpha;
  }
};

// RGB to HSV of one pixel; a pixel without hue gets hue 1.001 and saturation 0.
inline void RGBToHSV(float R, float G, float B, float& H, float& S, float& V) {
  float mx = R > G ? R : G;
  if (B > mx) mx = B;
  float mn = G > R ? R : G;
  if (mn > B) mn = B;
  const float sat = (mx - mn) / mx;
  V = mx;
  if (mx == 0.0f || sat == 0.0f) {
    H = 1.001f;
    S = 0.0f;
    return;
  }
  const float inv = 1.0f / (mx - mn);
  const float rc = (mx - R) * inv, gc = (mx - G) * inv, bc = (mx - B) * inv;
  float h = 0.0f; // stays 0 only when no channel equals the maximum (NaN input)
  if (R == mx) h = bc - gc;
  else if (G == mx) h = 2.0f + rc - bc;
  else if (B == mx) h = 4.0f + gc - rc;
  h = h * 60.0f;
  if (h < 0.0f) h = h + 360.0f;
  H = h / 360.0f;
  S = sat;
}

// HSV to RGB of one pixel; a hue sector outside 0..5 (such as the no-hue marker) gives grey.
inline void HSVToRGB(float H, float S, float V, float& R, float& G, float& B) {
  R = G = B = V;
  if (S == 0.0f) return;
  float h = H * 360.0f;
  if (h == 360.0f) h = 0.0f;
  const float t = static_cast<float>(static_cast<double>(h) / 60.0);
  const float k = std::floor(t);
  if (!(k >= 0.0f && k <= 5.0f)) return;
  const float f = t - k;
  const float p = (1.0f - S) * V;
  const float down = (1.0f - f * S) * V;
  const float up = (1.0f - (1.0f - f) * S) * V;
  switch (static_cast<int32_t>(k)) {
  case 0: R = V; G = up; B = p; break;
  case 1: R = down; G = V; B = p; break;
  case 2: R = p; G = V; B = up; break;
  case 3: R = p; G = down; B = V; break;
  case 4: R = up; G = p; B = V; break;
  default: R = V; G = p; B = down; break; // 5
  }
}

// Rows first..last of a conversion between float RGBA images of one size, pixel by pixel.
template <class Pixel>
void ConvertRows(int32_t, bool, int32_t first, int32_t last, const PLImage* src, PLImage* dst) {
  const Pixel pixel(*src, *dst);
  for (int32_t y = first; y <= last; ++y) {
    const float* s = reinterpret_cast<const float*>(src->PixelAddress(0, y));
    float* d = reinterpret_cast<float*>(dst->PixelAddress(0, y));
    for (int64_t x = 0; x < src->width; ++x, s += 4, d += 4) pixel(s, d);
  }
}

void HueShiftRows(int32_t, bool, int32_t first, int32_t last, PLImage* image, float shift) {
  for (int32_t y = first; y <= last; ++y) {
    float* p = reinterpret_cast<float*>(image->PixelAddress(0, y));
    for (int64_t x = 0; x < image->width; ++x, p += 4) {
      float hue, l, s;
      if (!RGBToHSL(p[0], p[1], p[2], hue, l, s)) continue;
      float h = hue + shift;
      if (h >= 1.0f) h = h - 1.0f;
      HSLToRGB(h, l, s, p[0], p[1], p[2]);
    }
  }
}

// Both images float RGBA of one size: the conditions of every conversion but RGB to L*a*b*.
void RefuseUnlessFloatPair(const PLImage& source, const PLImage& destination) {
  RefuseUnless(PLSameSize(source, destination) && FloatRGBA(source) && FloatRGBA(destination));
  RefusePixelLess(source, destination);
}

template <class Callback>
void RunRows(int32_t rows, Callback callback, const PLImage* source, PLImage* destination) {
  ParallelForRows(ThreadCountForRows(rows), rows, callback, source, destination);
}

} // namespace

void PLColourUseBaselineKernels(bool baselineOnly) { gBaselineColourKernels = baselineOnly; }

bool RGBToHSL(float r, float g, float b, float& hue, float& lightness, float& saturation) {
  hue = lightness = saturation = 0.0f;
  float mx = r > g ? r : g;
  if (!(mx > b)) mx = b;
  float mn = r < g ? r : g;
  if (!(b > mn)) mn = b;
  const float L = (mx + mn) * 0.5f;
  if (L <= 0.0f) return false;
  const float d = mx - mn;
  if (!(d > 0.0f)) {
    lightness = L;
    return false;
  }
  const float denominator = L <= 0.5f ? mx + mn : 2.0f - mx - mn;
  float S = static_cast<float>(static_cast<double>(d) / static_cast<double>(denominator));
  if (S > 1.0f) S = 1.0f;
  const float inv = 1.0f / d;
  const float rc = (mx - r) * inv, gc = (mx - g) * inv, bc = (mx - b) * inv;
  float h;
  if (r == mx) h = g == mn ? 5.0f + bc : 1.0f - gc;
  else if (g == mx) h = b == mn ? 1.0f + rc : 3.0f - bc;
  else h = r == mn ? 3.0f + gc : 5.0f - rc;
  hue = h / 6.0f;
  lightness = L;
  saturation = S;
  return true;
}

void PLConvertRGBToLab(PLImage& source, PLImage& destination) {
  const int32_t type = source.pixelType;
  RefuseUnless(PLSameSize(source, destination) && source.channels == 4 &&
               (type == kPLPixel8 || type == kPLPixel16 || type == kPLPixelFloat) &&
               FloatRGBA(destination));
  const int32_t rows = Rows(source);
  source.MoveToCPU(true);
  destination.MoveToCPU(false);
  RefusePixelLess(source, destination);
  VisitPixelType(type, [&](auto t) {
    RunRows(rows, &RGBToLabRows<decltype(t)>, &source, &destination);
  });
}

void PLConvertLabToRGB(PLImage& source, PLImage& destination) {
  RefuseUnlessFloatPair(source, destination);
  const int32_t rows = Rows(destination);
  source.MoveToCPU(true);
  destination.MoveToCPU(false);
  RunRows(rows, &ConvertRows<LabToRGBPixel>, &source, &destination);
}

void PLConvertRGBToHSL(PLImage& source, PLImage& destination) {
  RefuseUnlessFloatPair(source, destination);
  RunRows(Rows(source), &ConvertRows<TripletPixel<&RGBToHSL>>, &source, &destination);
}

void PLConvertHSLToRGB(PLImage& source, PLImage& destination) {
  RefuseUnlessFloatPair(source, destination);
  RunRows(Rows(destination), &ConvertRows<TripletPixel<&HSLToRGB>>, &source, &destination);
}

void PLConvertRGBToHSV(PLImage& source, PLImage& destination) {
  RefuseUnlessFloatPair(source, destination);
  RunRows(Rows(source), &ConvertRows<TripletPixel<&RGBToHSV>>, &source, &destination);
}

void PLConvertHSVToRGB(PLImage& source, PLImage& destination) {
  RefuseUnlessFloatPair(source, destination);
  RunRows(Rows(destination), &ConvertRows<TripletPixel<&HSVToRGB>>, &source, &destination);
}

float PLHuePeak(PLImage& image, float minAlpha, float low, float high, float& peak) {
  RefuseUnless(FloatRGBA(image));
  RefusePixelLess(image, image);
  const int32_t rows = Rows(image);
  constexpr int32_t kBins = 513;
  QVMemBlock block(kBins * sizeof(float));
  float* histogram = block.as<float>();
  for (int32_t i = 0; i < kBins; ++i) histogram[i] = 0.0f;
  const float scale = 1.0f / (high - low);
  for (int32_t y = 0; y < rows; ++y) {
    const float* p = reinterpret_cast<const float*>(image.PixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      if (!(minAlpha <= p[3])) continue;
      float hue, l, s;
      if (!RGBToHSL((p[0] - low) * scale, (p[1] - low) * scale, (p[2] - low) * scale, hue, l, s))
        continue;
      const float wS = s <= 0.5f ? s * 0.5f : 1.0f - s;
      const float wL = l <= 0.5f ? l * 0.5f : 1.0f - l;
      const float bin = hue * 512.0f;
      // Finite colours give hues in (0, 1]; infinite ones (a zero range) have no bin.
      if (!(bin >= 0.0f && bin < static_cast<float>(kBins))) continue;
      histogram[static_cast<int32_t>(bin)] += wS * wL;
    }
  }
  float best = 0.0f;
  peak = 0.0f;
  for (int32_t i = 0; i < kBins; ++i) {
    if (histogram[i] > best) {
      best = histogram[i];
      peak = static_cast<float>(i) * 0.001953125f;
    }
  }
  return peak;
}

void PLHueShift(PLImage& source, PLImage& reference, PLImage& output, float minAlpha, float low,
                float high) {
  RefuseUnless(FloatRGBA(output));
  RefusePixelLess(output, output);
  float pr = 0.0f, ps = 0.0f;
  PLHuePeak(reference, minAlpha, low, high, pr);
  PLHuePeak(source, minAlpha, low, high, ps);
  float shift = pr - ps;
  if (shift < 0.0f) shift = shift + 1.0f;
  const int32_t rows = Rows(output);
  ParallelForRows(ThreadCountForRows(rows), rows, &HueShiftRows, &output, shift);
}
