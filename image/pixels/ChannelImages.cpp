// One-channel float images derived from colour (MakeFloatFromChannel and its whole-image steps).
// Shared rules: ChannelImages.h.
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "ChannelImages.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/WholeImage.h"

int32_t gOpenCLModeMakeFloatFromLuminance = 0;
int32_t gOpenCLModeMakeFloatFromMaxRGB = 0;
int32_t gOpenCLModeMakeFloatFromSingleChan = 0;
int32_t gOpenCLModeMaskComputeAverage = 0;
int32_t gOpenCLModeMaskFloatMakeGradientMag = 0;

using namespace plpix;

namespace {

bool IsFloatMask(const PLImage& image) {
  return image.channels == 1 && image.pixelType == kPLPixelFloat;
}

// ---- per-pixel values of the colour modes ---------------------------------------------------------
//
// Each functor is built once per call from the source (and the caller's scale) and maps the R, G
// and B of one pixel, as floats, to the value written.

// Y = 0.29 R + 0.59 G + 0.12 B with the factor folded into the weights: each weight formed in
// double precision from the factor and rounded to single.
struct Luma {
  float wr, wg, wb;
  explicit Luma(float factor)
      : wr(static_cast<float>(0.29 * factor)), wg(static_cast<float>(0.59 * factor)),
        wb(static_cast<float>(0.12 * factor)) {}
  float operator()(float r, float g, float b) const { return wr * r + wg * g + wb * b; }
};

struct MeanRGB {
  float k;
  float operator()(float r, float g, float b) const { return (r + g + b) * k; }
};

struct Saturation {
  float operator()(float r, float g, float b) const {
    float mx = std::fmax(std::fmax(r, g), b), mn = std::fmin(std::fmin(r, g), b);
    return mx == 0.0f ? 0.0f : 1.0f - mn / mx;
  }
};

// (a + b) / 2 x (F - c) / F, where the channel roles rotate between the three colour-difference
// modes; 16-bit
// results are brought to the 8-bit scale.
template <int A, int B, int C> struct ColourDifference {
  float full, post;
  float operator()(float r, float g, float b) const {
    const float v[3] = {r, g, b};
    return (v[A] + v[B]) / 2.0f * (full - v[C]) / full * post;
  }
};

struct MaxComponent {
  float m;
  float operator()(float r, float g, float b) const { return std::fmax(std::fmax(r, g), b) / m; }
};

struct MinComponent {
  float m;
  float operator()(float r, float g, float b) const { return std::fmin(std::fmin(r, g), b) / m; }
};

// The median of R, G and B.
struct MiddleComponent {
  float m;
  float operator()(float r, float g, float b) const {
    float hi = std::fmax(r, g), lo = std::fmin(r, g);
    float mid = std::fmin(hi, b);
    return std::fmax(lo, mid) / m;
  }
};

// (c - Y + half) x D / F, c being R (kChannelRedOffset) or B (kChannelBlueOffset).
template <int C> struct ColourOffset {
  Luma y{1.0f};
  float half, d, full;
  float operator()(float r, float g, float b) const {
    const float c = C == 0 ? r : b;
    return (c - y(r, g, b) + half) * d / full;
  }
};

// Hue in sixths of the circle, scaled to about 1..255.
struct Hue {
  float div, mul;
  float operator()(float r, float g, float b) const {
    r /= div;
    g /= div;
    b /= div;
    float mx = std::fmax(std::fmax(r, g), b), mn = std::fmin(std::fmin(r, g), b);
    if (!(mx > 0.0f) || mx == mn) return 0.0f;
    float range = mx - mn, h;
    if (r == mx) {
      h = (mx - b) / range - (mx - g) / range;
      if (h < 0.0f) h += 6.0f;
    } else if (g == mx) {
      h = 2.0f + (mx - r) / range - (mx - b) / range;
    } else {
      h = 4.0f + (mx - g) / range - (mx - r) / range;
    }
    return h * mul + 1.0f;
  }
};

// Angle of (R, G) about the middle of the range, 0..255.
struct ChromaAngle {
  float c;
  float operator()(float r, float g, float) const {
    float x = (r - c) / c, y = (g - c) / c;
    if (x * x + y * y <= 0.0f) return 0.0f;
    return (std::atan2(y, x) + 3.14159f) / 6.28318f * 255.0f + 0.5f;
  }
};

template <class T, class Op>
void ColourRows(const PLImage& dst, const PLImage& src, const Op& op, int32_t first, int32_t last) {
  const int64_t width = dst.width, step = src.channels;
  for (int32_t y = first; y <= last; ++y) {
    float* d = RowOf<float>(dst, y);
    const T* s = RowOf<T>(src, y);
    for (int64_t x = 0; x < width; ++x, s += step)
      d[x] = op(static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2]));
  }
}

template <class T>
void ChannelRows(const PLImage& dst, const PLImage& src, int32_t channel, float factor, bool plain,
                 int32_t first, int32_t last) {
  const int64_t width = dst.width, step = src.channels;
  for (int32_t y = first; y <= last; ++y) {
    float* d = RowOf<float>(dst, y);
    const T* s = RowOf<T>(src, y) + channel;
    if (plain)
      for (int64_t x = 0; x < width; ++x, s += step) d[x] = static_cast<float>(*s);
    else
      for (int64_t x = 0; x < width; ++x, s += step) d[x] = static_cast<float>(*s) * factor;
  }
}

// Runs the functor that make(pixel type tag) builds over the rows, for the source's pixel type.
template <class Make> void RunColour(PLImage& dst, PLImage& src, Make&& make) {
  VisitPixelType(src.pixelType, [&](auto tag) {
    using T = decltype(tag);
    auto op = make(tag);
    ForRowBands(dst.height,
                [&](int32_t first, int32_t last) { ColourRows<T>(dst, src, op, first, last); });
  });
}

template <class Op> auto Always(Op op) {
  return [op](auto) { return op; };
}

// The per-pixel pass of one mode; false for a mode without one.
bool PixelPass(PLImage& dst, PLImage& src, int32_t mode, float s) {
  const float m = src.maxValue;
  const int32_t type = src.pixelType;
  const bool is16 = type == kPLPixel16;
  // The scale some modes read the source on: an integer type's nominal maximum, or the float
  // image's own maximum.
  const float typeScale = type == kPLPixelFloat ? m : kPLMaxValue[type];
  switch (mode) {
  case kChannelLuminance: RunColour(dst, src, Always(Luma(s / m))); return true;
  case kChannelMeanRGB: RunColour(dst, src, Always(MeanRGB{s / m * 0.333333f})); return true;
  case kChannel0:
  case kChannel1:
  case kChannel2:
  case kChannel3: {
    // 8-bit: as is for a scale of 255, 1/255 for 1, else scale / 255; 16-bit scale / 65535;
    // float as is for 1, else the scale.
    float factor = s;
    bool plain = false;
    if (type == kPLPixel8) {
      plain = s == 255.0f;
      factor = s == 1.0f ? 0.003921568f : s / 255.0f;
    } else if (is16) {
      factor = s / 65535.0f;
    } else {
      plain = s == 1.0f;
    }
    const auto rows = VisitPixelType(type, [](auto t) { return &ChannelRows<decltype(t)>; });
    ForRowBands(dst.height, [&](int32_t first, int32_t last) {
      rows(dst, src, mode - kChannel0, factor, plain, first, last);
    });
    return true;
  }
  case kChannelSaturation: RunColour(dst, src, Always(Saturation{})); return true;
  case kChannelLumaDistance:
  case kChannelLumaStretch:
  case kChannelLuma255:
  case kChannelLuma255Too: RunColour(dst, src, Always(Luma(255.0f / m))); return true;
  case kChannelYellowBlue:
  case kChannelCyanRed:
  case kChannelMagentaGreen: {
    // Float sources are read on the 8-bit scale.
    const float full = kPLMaxValue[is16 ? kPLPixel16 : kPLPixel8];
    const float post = kPLMaxValue[kPLPixel8] / full;
    if (mode == kChannelYellowBlue)
      RunColour(dst, src, Always(ColourDifference<0, 1, 2>{full, post}));
    else if (mode == kChannelCyanRed)
      RunColour(dst, src, Always(ColourDifference<1, 2, 0>{full, post}));
    else
      RunColour(dst, src, Always(ColourDifference<0, 2, 1>{full, post}));
    return true;
  }
  case kChannelMax: RunColour(dst, src, Always(MaxComponent{m})); return true;
  case kChannelMiddle: RunColour(dst, src, Always(MiddleComponent{m})); return true;
  case kChannelMin: RunColour(dst, src, Always(MinComponent{m})); return true;
  case kChannelRedOffset:
  case kChannelBlueOffset: {
    const float half = typeScale / 2.0f;
    if (mode == kChannelRedOffset)
      RunColour(dst, src, Always(ColourOffset<0>{Luma(1.0f), half, dst.maxValue, typeScale}));
    else
      RunColour(dst, src, Always(ColourOffset<2>{Luma(1.0f), half, dst.maxValue, typeScale}));
    return true;
  }
  case kChannelHue: {
    // Float sources are read on the 8-bit scale of their maximum.
    RunColour(dst, src, Always(Hue{typeScale, is16 ? 42.3334f : 42.333f}));
    return true;
  }
  case kChannelLumaGradient: RunColour(dst, src, Always(Luma(1.0f / m))); return true;
  case kChannelChromaAngle:
    RunColour(dst, src, Always(ChromaAngle{is16 ? 32768.0f : 128.0f}));
    return true;
  default: return false;
  }
}

bool ScaledAfter(int32_t mode) {
  switch (mode) {
  case kChannel0:
  case kChannelSaturation:
  case kChannelMax:
  case kChannelMiddle:
  case kChannelMin:
  case kChannelRedOffset:
  case kChannelBlueOffset:
  case kChannelChromaAngle: return true;
  default: return false;
  }
}

// ---- whole-image steps ------------------------------------------------------------------------

template <class Op> void MapValues(PLImage& image, const Op& op) {
  const int64_t width = image.width;
  ForRowBands(image.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* p = RowOf<float>(image, y);
      for (int64_t x = 0; x < width; ++x) p[x] = op(p[x]);
    }
  });
}

void DistanceFromMean(PLImage& image) {
  const double d = PLMaskComputeAverage(&image, nullptr);
  MapValues(image,
            [d](float v) { return static_cast<float>(std::fabs(static_cast<double>(v) - d)); });
}

void StretchFromMean(PLImage& image) {
  float d = PLMaskComputeAverage(&image, nullptr);
  if (!(d >= 0.0f)) d = 0.0f;
  const float full = image.maxValue;
  const float x = full < d ? full : d;
  MapValues(image, [x, full](float v) {
    if (v == x) return 0.0f;
    if (v > x) return x >= full ? 0.0f : (v - x) * full / (full - x);
    if (v < x) return x <= 0.0f ? 0.0f : (x - v) * full / x;
    return v; // not a number
  });
}

// Sobel magnitude of copy c into dst, coordinates clamped to the image.
void GradientRows(const PLImage& dst, const PLImage& c, int32_t first, int32_t last) {
  const int64_t w = c.width, h = c.height;
  for (int32_t y = first; y <= last; ++y) {
    const float* up = RowOf<float>(c, y > 0 ? y - 1 : 0);
    const float* mid = RowOf<float>(c, y);
    const float* down = RowOf<float>(c, y + 1 < h ? y + 1 : h - 1);
    float* d = RowOf<float>(dst, y);
    auto at = [&](int64_t x) {
      const int64_t l = x > 0 ? x - 1 : 0, r = x + 1 < w ? x + 1 : w - 1;
      const float gx = (up[r] + 2.0f * mid[r] + down[r]) - (up[l] + 2.0f * mid[l] + down[l]);
      const float gy = (up[l] + 2.0f * up[x] + up[r]) - (down[l] + 2.0f * down[x] + down[r]);
      return std::sqrt(gx * gx + gy * gy) * 0.17677669529664f;
    };
    d[0] = at(0);
    for (int64_t x = 1; x < w - 1; ++x) {
      const float gx = (up[x + 1] + 2.0f * mid[x + 1] + down[x + 1]) -
                       (up[x - 1] + 2.0f * mid[x - 1] + down[x - 1]);
      const float gy =
          (up[x - 1] + 2.0f * up[x] + up[x + 1]) - (down[x - 1] + 2.0f * down[x] + down[x + 1]);
      d[x] = std::sqrt(gx * gx + gy * gy) * 0.17677669529664f;
    }
    if (w > 1) d[w - 1] = at(w - 1);
  }
}

// The CPU form of MakeFloatFromChannel, once the arguments are checked.
int32_t MakeFloatFromChannelCPU(PLImage& dst, PLImage& src, int32_t mode, float scale) {
  Prepare(src, true);
  Prepare(dst, false);
  if (Empty(dst)) return 0;
  try {
    PixelPass(dst, src, mode, scale);
  } catch (PLErr e) {
    // The rows stopped part way: no whole-image step on a half-written image.
    return e;
  }
  if (mode == kChannelLumaDistance) return PLMaskProcess(&dst, kMaskDistance, 0.5f);
  if (mode == kChannelLumaStretch) return PLMaskProcess(&dst, kMaskStretch, 0.5f);
  if (mode == kChannelLumaGradient) return PLMaskProcess(&dst, kMaskGradient, 0.5f);
  if (scale != 1.0f && ScaledAfter(mode)) return dst.ScaleValues(scale);
  return 0;
}

// The mean of a one-channel float image on the CPU: each row's mean, then the mean of the rows;
// with weights the weighted sums over the whole image.
float MaskAverageCPU(PLImage& img, PLImage* weights) {
  img.SyncToCPU();
  NeedPixels(img);
  const int64_t w = img.width, h = img.height;
  QVMemBlock sums(QVMemCheckedSize(static_cast<uint64_t>(h) * (weights ? 2 : 1), sizeof(float)));
  float* rowValue = sums.as<float>();
  float* rowWeight = weights ? rowValue + h : nullptr;
  if (weights) {
    weights->SyncToCPU();
    NeedPixels(*weights);
    ForRowBands(h, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
        const float* p = RowOf<float>(img, y);
        const uint8_t* q = RowOf<uint8_t>(*weights, y);
        float sv = 0.0f, sw = 0.0f;
        for (int64_t x = 0; x < w; ++x) {
          const float wt = static_cast<float>(q[x]) / 255.0f;
          sv += p[x] * wt;
          sw += wt;
        }
        rowValue[y] = sv;
        rowWeight[y] = sw;
      }
    });
    float sv = 0.0f, sw = 0.0f;
    for (int64_t y = 0; y < h; ++y) {
      sv += rowValue[y];
      sw += rowWeight[y];
    }
    return sw > 0.0f ? sv / sw : 0.0f;
  }
  ForRowBands(h, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* p = RowOf<float>(img, y);
      float s = 0.0f;
      for (int64_t x = 0; x < w; ++x) s += p[x];
      rowValue[y] = s / static_cast<float>(w);
    }
  });
  float total = 0.0f;
  for (int64_t y = 0; y < h; ++y) total += rowValue[y];
  return total / static_cast<float>(h);
}

} // namespace

int32_t MakeFloatFromChannel(PLImage* destination, PLImage* source, int32_t mode, float scale) {
  if (!destination || !source || !IsFloatMask(*destination) || !IntegerOrFloat(*source) ||
      destination->width != source->width || destination->height != source->height)
    return kPLErrInvalid;
  PLImage& dst = *destination;
  PLImage& src = *source;
  const bool channelMode = mode >= kChannel0 && mode <= kChannel3;
  if (mode < kChannelLuminance || mode > kChannelLuma255Too) return kPLErrInvalid;
  if (channelMode ? mode - kChannel0 >= src.channels : src.channels < 3) return kPLErrInvalid;

  auto cpu = [&] { return MakeFloatFromChannelCPU(dst, src, mode, scale); };
  const bool hasOpenCLForm =
      (mode == kChannelLuminance || mode == kChannelMax || channelMode) && src.channels >= 3;
  if (!hasOpenCLForm) return cpu();
  const int32_t cell = mode == kChannelLuminance ? gOpenCLModeMakeFloatFromLuminance
                       : mode == kChannelMax     ? gOpenCLModeMakeFloatFromMaxRGB
                                                 : gOpenCLModeMakeFloatFromSingleChan;
  return DispatchShort(cell, cpu, [&] {
    const float factor = scale / (src.maxValue / PLNominalMax(src.pixelType));
    if (mode == kChannelLuminance)
      MakeFloatFromLuminanceOCL(&dst, &src, factor);
    else if (mode == kChannelMax)
      MakeFloatFromMaxRGBOCL(&dst, &src, factor);
    else
      MakeFloatFromSingleChanOCL(&dst, &src, scale, mode - kChannel0);
  });
}

int32_t PLMaskProcess(PLImage* image, int32_t kind, float) {
  if (!image || !IsFloatMask(*image)) return kPLErrInvalid;
  PLImage& img = *image;
  if (kind != kMaskGradient && kind != kMaskDistance && kind != kMaskStretch) return 0;
  if (kind == kMaskGradient) return PLMaskFloatMakeGradientMag(&img, &img);
  Prepare(img, true);
  if (Empty(img)) return 0;
  if (kind == kMaskDistance)
    DistanceFromMean(img);
  else
    StretchFromMean(img);
  return 0;
}

float PLMaskComputeAverage(PLImage* image, PLImage* weights) {
  if (!image || !IsFloatMask(*image)) return -1.0f;
  if (weights && (weights->channels != 1 || weights->pixelType != kPLPixel8 ||
                  weights->width != image->width || weights->height != image->height))
    return -1.0f;
  PLImage& img = *image;
  if (Empty(img)) return -3.0f;
  // The OpenCL form has no weights.
  if (weights) return MaskAverageCPU(img, weights);
  return DispatchShort(
      gOpenCLModeMaskComputeAverage, [&] { return MaskAverageCPU(img, nullptr); },
      [&] { return PLMaskComputeAverageOCL(&img); });
}

int32_t PLMaskFloatMakeGradientMag(PLImage* destination, PLImage* source) {
  if (!destination || !source || !IsFloatMask(*destination) || !IsFloatMask(*source) ||
      destination->width != source->width || destination->height != source->height)
    return kPLErrInvalid;
  PLImage& dst = *destination;
  PLImage& src = *source;
  if (Empty(dst)) return 0;
  // Every output reads its neighbours, so the rows are read from a copy.
  auto fromCopy = [&](auto use) -> int32_t {
    PLImage copy(src.width, src.height, 1, kPLPixelFloat, 0);
    copy.ThrowIfFailed();
    if (int32_t r = PLCopyCentered(&copy, &src)) return r;
    use(copy);
    return 0;
  };
  return Dispatch(
      gOpenCLModeMaskFloatMakeGradientMag,
      [&] {
        return fromCopy([&](PLImage& copy) {
          Prepare(dst, false);
          ForRowBands(dst.height,
                      [&](int32_t first, int32_t last) { GradientRows(dst, copy, first, last); });
        });
      },
      [&] { return fromCopy([&](PLImage& copy) { PLMaskFloatMakeGradientMagOCL(&dst, &copy); }); });
}
