// The vectorised per-pixel loops against plain scalar references written from the formulas:
// every 8-bit (value, alpha) pair, sampled 16-bit pairs, and every pair of pixel types of the
// converting copy with awkward float values and row lengths that leave a tail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image/core/OperandOrder.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelSimd.h"
#include "image/pixels/WholeImage.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"

namespace {
using namespace vtest;

template <class T> constexpr int32_t Full() { return sizeof(T) == 1 ? 255 : 65535; }

// trunc(double(x) + 0.5) of the alpha conversions.
int32_t RoundDouble(float x) { return static_cast<int32_t>(static_cast<double>(x) + 0.5); }

template <class T> int32_t ClampTruncRef(float m) {
  if (!(m > 0.0f)) return 0;
  if (m >= static_cast<float>(Full<T>())) return Full<T>();
  return static_cast<int32_t>(m);
}

// Pixel (x, y) = (v, full - v, v / 3, a) with v and a spread over the type's range.
template <class T> std::unique_ptr<PLImage> AllPairs(int64_t n, int32_t bottomUp) {
  auto img = NewImage(n, n, 4, sizeof(T) == 1 ? kPLPixel8 : kPLPixel16, bottomUp);
  const int64_t step = (Full<T>() + 1) / n;
  for (int64_t y = 0; y < n; ++y)
    for (int64_t x = 0; x < n; ++x) {
      T v = static_cast<T>(x * step + (x * 7) % step),
        a = static_cast<T>(y * step + (y * 13) % step);
      if (x == n - 1) v = static_cast<T>(Full<T>());
      if (y == n - 1) a = static_cast<T>(Full<T>());
      Set<T>(*img, x, y, {v, static_cast<T>(Full<T>() - v), static_cast<T>(v / 3), a});
    }
  return img;
}

template <class T> void CheckAlphaConversions(int64_t n) {
  const float c = 1.0f / static_cast<float>(Full<T>());
  const float full = static_cast<float>(Full<T>());
  auto in = AllPairs<T>(n, 0);
  auto pre = AllPairs<T>(n, 1), straight = AllPairs<T>(n, 0), scaled = AllPairs<T>(n, 0);
  auto fromSource = NewImage(n, n, 4, in->pixelType, 1);
  ASSERT_EQ(pre->NonPreMultToPreMult(), 0);
  ASSERT_EQ(straight->PreMultToNonPreMult(), 0);
  ASSERT_EQ(PLPremultiplyRGBA(scaled.get()), 0);
  ASSERT_EQ(PLConvertNonPreMultToPreMultScale(fromSource.get(), in.get(), 0.7f), 0);
  const float fScaled = static_cast<float>(1.0 / static_cast<double>(full * 1.0f));
  const float fSource = static_cast<float>(1.0 / static_cast<double>(full * 0.7f));
  for (int64_t y = 0; y < n; ++y)
    for (int64_t x = 0; x < n; ++x) {
      std::vector<T> p = Get<T>(*in, x, y);
      const float a = static_cast<float>(p[3]);
      for (int ch = 0; ch < 3; ++ch) {
        const float v = static_cast<float>(p[ch]);
        ASSERT_EQ(At<T>(*pre, x, y, ch), RoundDouble(v * (a * c))) << x << "," << y;
        int32_t s = p[ch];
        if (p[3] != 0) {
          float u = v * (full / a);
          s = RoundDouble(u < full ? u : full);
        }
        ASSERT_EQ(At<T>(*straight, x, y, ch), s) << x << "," << y;
        ASSERT_EQ(At<T>(*scaled, x, y, ch), ClampTruncRef<T>(v * (a * fScaled) + 0.5f))
            << x << "," << y;
        ASSERT_EQ(At<T>(*fromSource, x, y, ch), ClampTruncRef<T>(v * (a * fSource) + 0.5f))
            << x << "," << y;
      }
      ASSERT_EQ(At<T>(*pre, x, y, 3), p[3]);
      ASSERT_EQ(At<T>(*straight, x, y, 3), p[3]);
      ASSERT_EQ(At<T>(*scaled, x, y, 3), p[3]);
      ASSERT_EQ(At<T>(*fromSource, x, y, 3), p[3]);
    }
}

// Runs check at every kernel level the alpha conversions have (each the processor runs).
template <class Check> void AtEveryKernelLevel(Check check) {
  vtest::AtEveryKernelLevel(PLKernelFamily::Pixels, check);
}

// 255 pixels a row leave a tail after the loops of sixteen, eight and four pixels.
TEST(PixelReference, AlphaConversionsEveryEightBitPair) {
  AtEveryKernelLevel([] {
    CheckAlphaConversions<uint8_t>(256);
    CheckAlphaConversions<uint8_t>(255);
  });
}
// 127 pixels a row leave a tail after the loops of eight and of four 16-bit pixels.
TEST(PixelReference, AlphaConversionsSixteenBitSamples) {
  AtEveryKernelLevel([] {
    CheckAlphaConversions<uint16_t>(128);
    CheckAlphaConversions<uint16_t>(127);
  });
}

// The 16-bit unpremultiplication against its formula over whole lines of the (value, alpha)
// plane: every value under sampled alphas, and every alpha over sampled values. A row holds
// 65541 pixels (a tail after the loops of sixteen, eight and four), the line's coordinate
// running 0..65535 and then again from 0; channels v, 65535 - v and v / 3.
uint16_t UnpremultipliedRef(uint16_t v, uint16_t a) {
  if (a == 0) return v;
  const float full = 65535.0f;
  const float u = static_cast<float>(v) * (full / static_cast<float>(a));
  return static_cast<uint16_t>(RoundDouble(u < full ? u : full));
}

void CheckUnpremultiply16Lines(bool alongValues) {
  // Ends of the range, powers of two and their neighbours, and a spread of others.
  std::vector<uint16_t> samples = {0,    1,     2,     3,     5,     7,     255,   256,  257,
                                   4095, 32767, 32768, 32769, 43690, 65533, 65534, 65535};
  for (uint32_t i = 1; i <= 15; ++i)
    samples.push_back(static_cast<uint16_t>((i * 40503u) % 65536u));
  constexpr int64_t W = 65541;
  const int64_t H = static_cast<int64_t>(samples.size());
  auto in = NewImage(W, H, 4, kPLPixel16, 0), img = NewImage(W, H, 4, kPLPixel16, 0);
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x) {
      const uint16_t line = static_cast<uint16_t>(x & 0xFFFF), s = samples[static_cast<size_t>(y)];
      const uint16_t v = alongValues ? line : s, a = alongValues ? s : line;
      Set<uint16_t>(*in, x, y,
                    {v, static_cast<uint16_t>(65535 - v), static_cast<uint16_t>(v / 3), a});
    }
  ASSERT_EQ(img->Copy(in.get()), 0);
  ASSERT_EQ(img->PreMultToNonPreMult(), 0);
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x) {
      const uint16_t a = At<uint16_t>(*in, x, y, 3);
      for (int ch = 0; ch < 3; ++ch)
        ASSERT_EQ(At<uint16_t>(*img, x, y, ch), UnpremultipliedRef(At<uint16_t>(*in, x, y, ch), a))
            << "pixel " << x << "," << y << " channel " << ch;
      ASSERT_EQ(At<uint16_t>(*img, x, y, 3), a);
    }
}

TEST(PixelReference, Unpremultiply16EveryValueAndEveryAlphaOfSampledLines) {
  AtEveryKernelLevel([] {
    CheckUnpremultiply16Lines(true);
    CheckUnpremultiply16Lines(false);
  });
}

// Values of the converting copy: integers over their range, floats with every awkward case.
template <class S> S SampleValue(int64_t i) {
  if constexpr (std::is_same_v<S, float>) {
    static const float edgeValues[] = {0.0f,
                                       -0.0f,
                                       1.0f,
                                       0.5f,
                                       -0.25f,
                                       1.5f,
                                       0.00196f,
                                       0.00197f,
                                       std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       3e9f,
                                       0.99999994f,
                                       127.5f / 255.0f,
                                       65534.5f / 65535.0f,
                                       1e-30f};
    constexpr int64_t count = static_cast<int64_t>(std::size(edgeValues));
    return i < count ? edgeValues[i]
                     : static_cast<float>((i * 2654435761u) % 100003) / 90000.0f - 0.05f;
  } else {
    return static_cast<S>((i * 40503u + i / 3) & (sizeof(S) == 1 ? 0xFF : 0xFFFF));
  }
}

template <class D, class S>
void CheckConvert(int32_t dstType, int32_t srcType, float dstMax, float srcMax) {
  constexpr int64_t W = 13, H = 5; // 13 x 3 values a row: a tail after every group of four
  auto src = NewImage(W, H, 3, srcType, 1), dst = NewImage(W, H, 3, dstType);
  src->maxValue = srcMax;
  dst->maxValue = dstMax;
  int64_t i = 0;
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x)
      for (int32_t ch = 0; ch < 3; ++ch) At<S>(*src, x, y, ch) = SampleValue<S>(i++);
  ASSERT_EQ(dst->RectCopyConvert(0, 0, src.get(), 0, 0, W, H), 0);
  const float s = dstMax / srcMax;
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x)
      for (int32_t ch = 0; ch < 3; ++ch) {
        const float v = static_cast<float>(At<S>(*src, x, y, ch));
        if constexpr (std::is_same_v<D, float>) {
          const float expected = s * v, got = At<float>(*dst, x, y, ch);
          ASSERT_TRUE(std::memcmp(&expected, &got, 4) == 0 ||
                      (std::isnan(expected) && std::isnan(got)))
              << x << "," << y << "," << ch << ": " << got << " vs " << expected;
        } else {
          ASSERT_EQ(At<D>(*dst, x, y, ch), ClampTruncRef<D>(s * v + 0.5f))
              << x << "," << y << "," << ch << " v " << v;
        }
      }
}

TEST(PixelReference, ConvertingCopyEveryTypePairAndMaxima) {
  for (float extra : {1.0f, 3.0f}) {
    SCOPED_TRACE(extra);
    // Default maxima, and maxima that differ from them (also between two images of one type).
    CheckConvert<uint8_t, uint16_t>(kPLPixel8, kPLPixel16, 255.0f, 65535.0f / extra);
    CheckConvert<uint8_t, float>(kPLPixel8, kPLPixelFloat, 255.0f, 1.0f * extra);
    CheckConvert<uint8_t, uint8_t>(kPLPixel8, kPLPixel8, 255.0f, 255.0f * extra + 1.0f);
    CheckConvert<uint16_t, uint8_t>(kPLPixel16, kPLPixel8, 65535.0f, 255.0f * extra);
    CheckConvert<uint16_t, float>(kPLPixel16, kPLPixelFloat, 65535.0f, 1.0f * extra);
    CheckConvert<uint16_t, uint16_t>(kPLPixel16, kPLPixel16, 65535.0f / extra - 1.0f, 65535.0f);
    CheckConvert<float, uint8_t>(kPLPixelFloat, kPLPixel8, 1.0f * extra, 255.0f);
    CheckConvert<float, uint16_t>(kPLPixelFloat, kPLPixel16, 1.0f, 65535.0f * extra);
    CheckConvert<float, float>(kPLPixelFloat, kPLPixelFloat, 1.0f, 255.0f * extra);
  }
}

// Float unpremultiplication against its formula, bit for bit: colour times (1 / alpha)f where
// double(alpha) reaches 1e-7, every bit kept elsewhere (a signalling NaN's too), alpha untouched;
// odd and even row lengths, so that pixels go through the pairs and the single-pixel loop.
void CheckFloatUnpremultiply();

TEST(PixelReference, FloatUnpremultiplyBitForBit) {
  AtEveryKernelLevel([] { CheckFloatUnpremultiply(); });
}

void CheckFloatUnpremultiply() {
  const float sNaN = std::numeric_limits<float>::signaling_NaN();
  const float justBelow = std::nextafter(static_cast<float>(1e-7), 0.0f);
  const float alphas[] = {1.0f,      0.5f,   0.0f,  -0.0f, static_cast<float>(1e-7),
                          justBelow, 1e-8f,  -0.5f, NAN,   INFINITY,
                          3.0f,      1e-40f, 0.3f};
  const float colours[][3] = {{0.25f, 0.5f, 0.75f}, {sNaN, -1.0f, 1e30f}, {0.0f, -0.0f, 7.0f}};
  constexpr int64_t kAlphas = sizeof(alphas) / sizeof(alphas[0]);
  for (const int64_t w : {int64_t{7}, int64_t{8}, kAlphas}) {
    auto img = NewImage(w, 3, 4, kPLPixelFloat, 0);
    auto in = NewImage(w, 3, 4, kPLPixelFloat, 0);
    for (int64_t y = 0; y < 3; ++y)
      for (int64_t x = 0; x < w; ++x) {
        const float a = alphas[(x + 5 * y) % kAlphas];
        for (int c = 0; c < 3; ++c) At<float>(*in, x, y, c) = colours[(x + y) % 3][c];
        At<float>(*in, x, y, 3) = a;
      }
    ASSERT_EQ(img->Copy(in.get()), 0);
    ASSERT_EQ(img->PreMultToNonPreMult(), 0);
    for (int64_t y = 0; y < 3; ++y)
      for (int64_t x = 0; x < w; ++x) {
        const float a = At<float>(*in, x, y, 3);
        for (int c = 0; c < 4; ++c) {
          float want = At<float>(*in, x, y, c);
          // The factor first: where colour and alpha are both NaN, the factor's NaN is the result.
          if (c < 3 && !(static_cast<double>(a) < 1e-7)) want = plorder::Mul(1.0f / a, want);
          const float got = At<float>(*img, x, y, c);
          ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
              << "width " << w << " pixel " << x << "," << y << " channel " << c << ": " << got
              << " against " << want;
        }
      }
  }
}

} // namespace
