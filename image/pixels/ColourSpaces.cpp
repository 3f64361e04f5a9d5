#include "ColourSpaces.h"
#include "ImageLayout.h"
#include "LabRowsInternal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "image/core/ClaimedBands.h"
#include "image/core/Dispatch.h"
#include "image/core/QVMem.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"

namespace {

using namespace pllab;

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

template <class T> using LabRowFn = void (*)(const T*, float*, int64_t, float, double, float);

int32_t ColourLevel() { return PLKernelLevel(PLKernelFamily::ColourSpaces); }

template <class T> LabRowFn<T> ChooseLabRow() {
  switch (ColourLevel()) {
  case kPLSimdAVX512: return &RGBToLabRowAVX512;
  case kPLSimdAVX2: return &RGBToLabRowAVX2;
  default: return &RGBToLabRowBase;
  }
}

template <class T>
void RGBToLabRows(int32_t first, int32_t last, const PLImage* src, PLImage* dst) {
  const float S = src->maxValue;
  const double D = dst->maxValue;
  const float alphaScale = dst->maxValue / src->maxValue;
  const LabRowFn<T> row = ChooseLabRow<T>();
  for (int32_t y = first; y <= last; ++y)
    row(reinterpret_cast<const T*>(src->PixelAddress(0, y)),
        reinterpret_cast<float*>(dst->PixelAddress(0, y)), src->width, S, D, alphaScale);
}

// L*a*b* to RGB of float RGBA images, a row at a time on the chosen level.
void LabToRGBRows(int32_t, bool, int32_t first, int32_t last, const PLImage* src, PLImage* dst) {
  const float S = src->maxValue;
  const double D = dst->maxValue;
  const float alphaScale = dst->maxValue / src->maxValue;
  LabRowFn<float> row;
  switch (ColourLevel()) {
  case kPLSimdAVX512: row = &LabToRGBRowAVX512; break;
  case kPLSimdAVX2: row = &LabToRGBRowAVX2; break;
  default: row = &LabToRGBRowBase; break;
  }
  // The pixels of a row that reach beyond the measured magnitude, kept before the row is written
  // (it may be written in place) and given again with their colour held to it.
  struct Far {
    int64_t x;
    float lab[4];
  };
  std::vector<Far> far;
  for (int32_t y = first; y <= last; ++y) {
    const float* s = reinterpret_cast<const float*>(src->PixelAddress(0, y));
    float* d = reinterpret_cast<float*>(dst->PixelAddress(0, y));
    far.clear();
    for (int64_t x = 0; x < src->width; ++x) {
      const float* p = s + 4 * x;
      if (pllab::LabReachesBeyondMeasured(p, S)) far.push_back({x, {p[0], p[1], p[2], p[3]}});
    }
    row(s, d, src->width, S, D, alphaScale);
    for (const Far& f : far) pllab::LabToRGBPixelHeld(f.lab, d + 4 * f.x, S, D, alphaScale);
  }
}

// The colour of hue sector k (0 to 5, red to magenta; any other as 5) from its greatest and least
// values and the values rising (up) and falling (down) through the sector, for HSL and HSV alike.
inline void SectorToRGB(int32_t k, float most, float least, float up, float down, float& R,
                        float& G, float& B) {
  // clang-format off
  switch (k) {
  case 0: R = most; G = up; B = least; break;
  case 1: R = down; G = most; B = least; break;
  case 2: R = least; G = most; B = up; break;
  case 3: R = least; G = down; B = most; break;
  case 4: R = up; G = least; B = most; break;
  default: R = most; G = least; B = down; break; // 5
  }
  // clang-format on
}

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
  SectorToRGB(k, q, p, up, down, R, G, B);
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
  if (R == mx)
    h = bc - gc;
  else if (G == mx)
    h = 2.0f + rc - bc;
  else if (B == mx)
    h = 4.0f + gc - rc;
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
  SectorToRGB(static_cast<int32_t>(k), V, p, up, down, R, G, B);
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
  if (r == mx)
    h = g == mn ? 5.0f + bc : 1.0f - gc;
  else if (g == mx)
    h = b == mn ? 1.0f + rc : 3.0f - bc;
  else
    h = r == mn ? 3.0f + gc : 5.0f - rc;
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
  // Each row's values depend on that row alone: bands claimed by free threads, so that a
  // worker kept waiting for a processor holds up a small band rather than a fixed share.
  VisitPixelType(type, [&](auto t) {
    ParallelForRowBands(ThreadCountForRows(rows), rows, [&](int32_t first, int32_t last) {
      RGBToLabRows<decltype(t)>(first, last, &source, &destination);
    });
  });
}

void PLConvertLabToRGB(PLImage& source, PLImage& destination) {
  RefuseUnlessFloatPair(source, destination);
  const int32_t rows = Rows(destination);
  source.MoveToCPU(true);
  destination.MoveToCPU(false);
  RunRows(rows, &LabToRGBRows, &source, &destination);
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
