#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "image/core/OperandOrder.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/MeasuredValues.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/random.h"

namespace {

using namespace vtest;

PLImage* OnePixel(int type, std::vector<float> v) {
  auto* image = new PLImage(1, 1, 4, type, 0);
  for (int c = 0; c < 4; ++c) Set(*image, 0, 0, c, v[static_cast<size_t>(c)]);
  return image;
}

// Runs one conversion of a single float pixel and returns the four results.
std::vector<float> Convert1(void (*convert)(PLImage&, PLImage&), std::vector<float> in,
                            int sourceType = kPLPixelFloat) {
  std::unique_ptr<PLImage> src(OnePixel(sourceType, in));
  PLImage dst(1, 1, 4, kPLPixelFloat, 0);
  convert(*src, dst);
  return {Get(dst, 0, 0, 0), Get(dst, 0, 0, 1), Get(dst, 0, 0, 2), Get(dst, 0, 0, 3)};
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, double tol,
                const char* what) {
  for (size_t c = 0; c < want.size(); ++c)
    EXPECT_NEAR(got[c], want[c], tol) << what << " channel " << c;
}

TEST(LabConversion, KnownColoursAcrossSourceTypes) {
  ExpectNear(Convert1(PLConvertRGBToLab, {0, 0, 0, 1}), {0, 0, 0, 1}, 0, "float black");
  ExpectNear(Convert1(PLConvertRGBToLab, {1, 1, 1, 0.5f}), {99.998f, 0.0099f, -0.0166f, 0.5f}, 1e-3,
             "float white");
  ExpectNear(Convert1(PLConvertRGBToLab, {1, 0, 0, 1}), {53.23f, 80.12f, 67.22f, 1}, 0.01, "red");
  // Integer sources are read relative to their maximum; alpha scales by the maxima's ratio.
  ExpectNear(Convert1(PLConvertRGBToLab, {0, 0, 0, 255}, kPLPixel8), {0, 0, 0, 1}, 0,
             "8-bit black");
  const std::vector<float> white8 = Convert1(PLConvertRGBToLab, {255, 255, 255, 51}, kPLPixel8);
  const std::vector<float> white16 =
      Convert1(PLConvertRGBToLab, {65535, 65535, 65535, 65535}, kPLPixel16);
  const std::vector<float> whiteF = Convert1(PLConvertRGBToLab, {1, 1, 1, 1});
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(white8[c], whiteF[c]) << c;
    EXPECT_EQ(white16[c], whiteF[c]) << c;
  }
  EXPECT_FLOAT_EQ(white8[3], 0.2f);
  EXPECT_EQ(white16[3], 1.0f);
}

// RGB to L*a*b* of one pixel, every step as stated, with pow for the cube root.
void LiteralLab(const float* in, float S, double D, float* out) {
  // A value beyond 1e18 in magnitude converts as the infinity of its sign.
  auto taken = [](float v) { return std::fabs(v) > 1e18f ? std::copysign(INFINITY, v) : v; };
  const double r = taken(in[0]) / S, g = taken(in[1]) / S, b = taken(in[2]) / S;
  auto f = [](double t) {
    return t >= 0.008856451679035631 ? std::pow(t, 0.333333333333333)
                                     : t * 7.787037037037037 + 0.13793103448275862;
  };
  // The sums in the order written: where two NaNs meet, the first one's passes on.
  using plorder::Add;
  const double X =
      Add(Add(0.41239558896741424 * r, 0.3575834307637148 * g), 0.18049264738170157 * b) / 0.950456;
  const double Y =
      Add(Add(0.21258623078559555 * r, 0.7151703037034108 * g), 0.07220049864333623 * b);
  const double Z =
      Add(Add(0.019297215491746945 * r, 0.11918386458084854 * g), 0.9504971251315798 * b) /
      1.088754;
  out[0] = static_cast<float>((116.0 * f(Y) - 16.0) * D);
  out[1] = static_cast<float>(500.0 * (f(X) - f(Y)) * D);
  out[2] = static_cast<float>(200.0 * (f(Y) - f(Z)) * D);
  out[3] = in[3] * (static_cast<float>(D) / S);
}

// The instruction-set levels this processor runs (PLSimdLevel: baseline, AVX2, AVX-512).
std::vector<int32_t> KernelLevels() {
  std::vector<int32_t> levels;
  for (int32_t level = kPLSimdBaseline; level <= PLSupportedSimdLevel(); ++level)
    levels.push_back(level);
  return levels;
}

// Converts a float source on every level, out of place and in place, and checks every sample
// against the plain steps bit for bit, on each processor count given (0: all); the rows go to
// bands that free threads claim, so the split differs from run to run.
void ExpectPlainBitsOnEveryLevel(const PLImage& src,
                                 std::initializer_list<int32_t> processors = {0}) {
  const int64_t w = src.width, h = src.height;
  std::vector<float> want(static_cast<size_t>(w * h * 4));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      float in[4];
      for (int c = 0; c < 4; ++c) in[c] = Get(src, x, y, c);
      LiteralLab(in, 1.0f, 1.0, &want[static_cast<size_t>((y * w + x) * 4)]);
    }
  for (int32_t n : processors) {
    for (int32_t level : KernelLevels()) {
      Processors threads(n);
      const PLScopedKernelLevel held(PLKernelFamily::ColourSpaces, level);
      PLImage source(w, h, 4, kPLPixelFloat, 0), dst(w, h, 4, kPLPixelFloat, 1),
          inPlace(w, h, 4, kPLPixelFloat, 0);
      CopyLogical(source, src);
      CopyLogical(inPlace, src);
      PLConvertRGBToLab(source, dst);
      PLConvertRGBToLab(inPlace, inPlace);
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
          for (int c = 0; c < 4; ++c) {
            const float got = Get(dst, x, y, c), got2 = Get(inPlace, x, y, c);
            const float expected = want[static_cast<size_t>((y * w + x) * 4 + c)];
            ASSERT_EQ(std::memcmp(&got, &expected, 4), 0)
                << x << "," << y << "," << c << " level " << level << " processors " << n << ": "
                << got << " vs " << expected << " from " << Get(src, x, y, 0) << " "
                << Get(src, x, y, 1) << " " << Get(src, x, y, 2);
            ASSERT_EQ(std::memcmp(&got2, &expected, 4), 0) << "in place, level " << level;
          }
    }
  }
}

// A float image holding the given RGB triples (alpha from the index), odd width so that every
// level also meets a row's tail.
std::unique_ptr<PLImage> TriplesImage(const std::vector<float>& rgb) {
  const int64_t n = static_cast<int64_t>(rgb.size() / 3), w = 1021;
  auto owner = std::make_unique<PLImage>(w, (n + w - 1) / w, 4, kPLPixelFloat, 0);
  PLImage& image = *owner;
  for (int64_t i = 0; i < image.width * image.height; ++i) {
    const int64_t k = i < n ? i : 0;
    for (int c = 0; c < 3; ++c) Set(image, i % w, i / w, c, rgb[static_cast<size_t>(k * 3 + c)]);
    Set(image, i % w, i / w, 3, static_cast<float>(i % 7) * 0.25f);
  }
  return owner;
}

float FloatSteps(float v, int32_t steps) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  bits += static_cast<uint32_t>(steps);
  std::memcpy(&v, &bits, 4);
  return v;
}

TEST(LabConversion, GivesTheBitsOfThePlainStepsOnEveryKernel) {
  // Greys, near-greys (small a* and b*), dark values on the linear segment, HDR values, and
  // values that only the plain steps take (huge, infinite, not a number).
  const int w = 203, h = 150;
  PLImage src(w, h, 4, kPLPixelFloat, 0);
  Rand15 r(99);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float base = r.Unit();
      for (int c = 0; c < 3; ++c) {
        float v;
        switch (y % 5) {
        case 0: v = r.Unit(); break;
        case 1: v = base + (r.Unit() - 0.5f) * 1e-3f; break;
        case 2: v = r.Unit() * 0.02f - 0.005f; break;
        case 3: v = r.Unit() * 40.0f; break;
        default: v = base; break;
        }
        Set(src, x, y, c, v);
      }
      Set(src, x, y, 3, r.Unit());
    }
  Set(src, 3, 0, 0, 1e32f);
  Set(src, 4, 0, 1, std::numeric_limits<float>::infinity());
  Set(src, 5, 0, 2, std::numeric_limits<float>::quiet_NaN());
  ExpectPlainBitsOnEveryLevel(src, {1, 3, 8});
  // Integer sources, read relative to their maximum.
  for (int32_t level : KernelLevels())
    for (int type : {0 + kPLPixel8, 0 + kPLPixel16}) {
      const PLScopedKernelLevel held(PLKernelFamily::ColourSpaces, level);
      PLImage ints(37, 5, 4, type, 0), dst(37, 5, 4, kPLPixelFloat, 0);
      Fill(ints, 7);
      PLConvertRGBToLab(ints, dst);
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 37; ++x) {
          float in[4], want[4];
          for (int c = 0; c < 4; ++c) in[c] = Get(ints, x, y, c);
          LiteralLab(in, ints.maxValue, 1.0, want);
          for (int c = 0; c < 4; ++c)
            ASSERT_EQ(Get(dst, x, y, c), want[c]) << type << " level " << level;
        }
    }
}

TEST(LabConversion, CubeRootPathGivesThePlainBitsOverDenseInputs) {
  // Colours of several hues (grey first), each swept so that X, Y and Z in turn cross the
  // threshold where f(t) turns linear, and run through every float exponent.
  const float hues[][3] = {{1, 1, 1}, {1, 0.25f, 0.5f}, {0.1f, 1, 0.3f}, {0.2f, 0.4f, 1}};
  const double rows[3][3] = {{0.41239558896741424 / 0.950456, 0.3575834307637148 / 0.950456,
                              0.18049264738170157 / 0.950456},
                             {0.21258623078559555, 0.7151703037034108, 0.07220049864333623},
                             {0.019297215491746945 / 1.088754, 0.11918386458084854 / 1.088754,
                              0.9504971251315798 / 1.088754}};
  std::vector<float> rgb;
  auto add = [&](const float* hue, float v) {
    for (int c = 0; c < 3; ++c) rgb.push_back(hue[c] * v);
  };
  for (const auto& hue : hues) {
    for (const auto& row : rows) {
      const double t = row[0] * hue[0] + row[1] * hue[1] + row[2] * hue[2];
      const float atThreshold = static_cast<float>(0.008856451679035631 / t);
      for (int32_t k = -6000; k <= 6000; ++k) add(hue, FloatSteps(atThreshold, k));
    }
    // Every 8209th float from the smallest denormal to the largest finite, both signs.
    for (uint32_t bits = 1; bits < 0x7F800000u; bits += 8209u) {
      float v;
      std::memcpy(&v, &bits, 4);
      add(hue, v);
      add(hue, -v);
    }
    // The fast range's upper end (t = 1e30), and around 1 where L* meets 100.
    for (float centre : {1e30f, 1.0f})
      for (int32_t k = -3000; k <= 3000; ++k) add(hue, FloatSteps(centre, k));
  }
  // Near-greys, whose a* and b* are small differences of nearly equal cube roots: the hardest
  // for the rounding check.
  Rand15 r(5);
  for (int i = 0; i < 60000; ++i) {
    const float v = r.Unit() * (i % 3 == 0 ? 0.05f : 1.5f);
    const float e = (i % 2 ? 1e-6f : 1e-3f) * v;
    rgb.insert(rgb.end(), {v, v + e * (r.Unit() - 0.5f), v + e * (r.Unit() - 0.5f)});
  }
  // Zeros of both signs, 1, the smallest and largest floats, infinities and NaNs in each channel
  // beside ordinary values.
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  const float edgeValues[] = {0.0f,
                              -0.0f,
                              1.0f,
                              -1.0f,
                              0x1p-149f,
                              0x1p-126f,
                              0x1.fffffcp-127f,
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              inf,
                              -inf,
                              nan,
                              -nan,
                              0.5f};
  for (float a : edgeValues)
    for (float b : edgeValues)
      for (float c : edgeValues) rgb.insert(rgb.end(), {a, b, c});
  ExpectPlainBitsOnEveryLevel(*TriplesImage(rgb));
}

TEST(LabConversion, EveryRowTailAndLaneGivesThePlainBits) {
  // Widths 1..67 meet every remainder of the sixteen-, eight- and four-pixel steps. Rows 0-1
  // hold ordinary colours only (whole steps stored at once); in rows 2-4 one channel of every
  // third pixel takes a value the plain steps must handle, so that each lane of a step in turn
  // falls back while its neighbours are kept.
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  const float odd[] = {
      nan,   -nan,  inf,   -inf,   -0.0f,     0.0f,         -0.25f,
      1.5f,  37.0f, 1e31f, 1e-30f, 0x1p-149f, 0.008856452f, std::numeric_limits<float>::max(),
      1e18f, -3e38f};
  const int32_t oddCount = static_cast<int32_t>(sizeof odd / sizeof odd[0]);
  for (int32_t w = 1; w <= 67; ++w) {
    PLImage src(w, 5, 4, kPLPixelFloat, 0);
    Fill(src, static_cast<uint32_t>(w), 0.0f, 1.0f);
    int32_t k = w;
    for (int32_t y = 2; y < 5; ++y)
      for (int32_t x = y % 3; x < w; x += 3, ++k) Set(src, x, y, k % 3, odd[k % oddCount]);
    SCOPED_TRACE(w);
    ExpectPlainBitsOnEveryLevel(src, {1, 3, 8});
  }
  // 8-bit and 16-bit sources (samples divided by their maximum before the steps) on the same
  // widths, every level and processor count.
  for (int type : {0 + kPLPixel8, 0 + kPLPixel16})
    for (int32_t w = 1; w <= 67; ++w) {
      PLImage ints(w, 3, 4, type, 0), dst(w, 3, 4, kPLPixelFloat, 0);
      Fill(ints, static_cast<uint32_t>(w + 100));
      std::vector<float> want(static_cast<size_t>(w * 3 * 4));
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < w; ++x) {
          float in[4];
          for (int c = 0; c < 4; ++c) in[c] = Get(ints, x, y, c);
          LiteralLab(in, ints.maxValue, 1.0, &want[static_cast<size_t>((y * w + x) * 4)]);
        }
      for (int32_t n : {1, 3, 8})
        for (int32_t level : KernelLevels()) {
          Processors threads(n);
          const PLScopedKernelLevel held(PLKernelFamily::ColourSpaces, level);
          PLConvertRGBToLab(ints, dst);
          for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < w; ++x)
              for (int c = 0; c < 4; ++c)
                ASSERT_EQ(Get(dst, x, y, c), want[static_cast<size_t>((y * w + x) * 4 + c)])
                    << "type " << type << " width " << w << " at " << x << "," << y << " level "
                    << level << " processors " << n;
        }
    }
}

// L*a*b* to RGB of one pixel, every step as stated.
void LiteralRGB(const float* in, float S, double D, float* out) {
  const double L = in[0] / S, a = in[1] / S, b = in[2] / S;
  auto inverse = [](double f) {
    return f >= 0.20689655172413793 ? f * f * f : (f - 0.13793103448275862) * 0.12841854934601665;
  };
  const double fy = (L + 16.0) / 116.0;
  const double X = inverse(fy + a / 500.0) * 0.950456, Y = inverse(fy),
               Z = inverse(fy - b / 200.0) * 1.088754;
  // The colour of a finite pixel is held to the measured magnitude: far-out L*a*b* values gave
  // infinities, which the matrix turned into values that are not numbers.
  const bool finite = std::isfinite(in[0]) && std::isfinite(in[1]) && std::isfinite(in[2]);
  auto held = [finite](double v) {
    const double largest = static_cast<double>(kPLLargestMeasuredValue);
    return static_cast<float>(finite ? std::clamp(v, -largest, largest) : v);
  };
  out[0] = held((3.2406 * X + -1.5372 * Y + -0.4986 * Z) * D);
  out[1] = held((-0.9689 * X + 1.8758 * Y + 0.0415 * Z) * D);
  out[2] = held((0.0557 * X + -0.2040 * Y + 1.0570 * Z) * D);
  out[3] = in[3] * (static_cast<float>(D) / S);
}

TEST(LabConversion, BackToRGBGivesThePlainBitsOnEveryKernel) {
  // Widths 1..67 (every remainder of the row steps); L*, a* and b* over and beyond their ranges,
  // around the point where the inverse turns linear (L* near 8), and in every third pixel of the
  // last rows one value that is not ordinary; a source scale of 1 and of 100 (which divides).
  const float inf = std::numeric_limits<float>::infinity(),
              nan = std::numeric_limits<float>::quiet_NaN();
  const float odd[] = {nan, -nan, inf, -inf, -0.0f, 0.0f, 1e30f, -1e30f, 3e38f, 0x1p-149f};
  const int32_t oddCount = static_cast<int32_t>(sizeof odd / sizeof odd[0]);
  for (float scale : {1.0f, 100.0f})
    for (int32_t w = 1; w <= 67; ++w) {
      const int32_t h = 4;
      PLImage src(w, h, 4, kPLPixelFloat, 0);
      src.maxValue = scale;
      Rand15 r(static_cast<uint32_t>(w));
      int32_t k = w;
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          const float L = y == 1 ? 8.0f + (r.Unit() - 0.5f) * 1e-3f : r.Unit() * 120.0f - 10.0f;
          const float v[4] = {L, r.Unit() * 300.0f - 150.0f, r.Unit() * 300.0f - 150.0f, r.Unit()};
          for (int c = 0; c < 4; ++c) Set(src, x, y, c, v[c] * (c < 3 ? scale : 1.0f));
          if (y >= 2 && x % 3 == y % 3) {
            Set(src, x, y, k % 3, odd[k % oddCount]);
            ++k;
          }
        }
      // In place the destination's maximum is the source's.
      std::vector<float> want(static_cast<size_t>(w * h * 4)), wantInPlace(want.size());
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          float in[4];
          for (int c = 0; c < 4; ++c) in[c] = Get(src, x, y, c);
          LiteralRGB(in, scale, 1.0, &want[static_cast<size_t>((y * w + x) * 4)]);
          LiteralRGB(in, scale, scale, &wantInPlace[static_cast<size_t>((y * w + x) * 4)]);
        }
      for (int32_t n : {1, 3, 8})
        for (int32_t level : KernelLevels()) {
          Processors threads(n);
          const PLScopedKernelLevel held(PLKernelFamily::ColourSpaces, level);
          PLImage dst(w, h, 4, kPLPixelFloat, 1), inPlace(w, h, 4, kPLPixelFloat, 0);
          CopyLogical(inPlace, src);
          inPlace.maxValue = scale;
          PLConvertLabToRGB(src, dst);
          PLConvertLabToRGB(inPlace, inPlace);
          for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
              for (int c = 0; c < 4; ++c) {
                const size_t i = static_cast<size_t>((y * w + x) * 4 + c);
                const float got = Get(dst, x, y, c), got2 = Get(inPlace, x, y, c);
                ASSERT_EQ(std::memcmp(&got, &want[i], 4), 0)
                    << "scale " << scale << " width " << w << " at " << x << "," << y << "," << c
                    << " level " << level << " processors " << n << ": " << got << " vs "
                    << want[i];
                ASSERT_EQ(std::memcmp(&got2, &wantInPlace[i], 4), 0)
                    << "in place, scale " << scale << " width " << w << " level " << level;
              }
        }
    }
}

TEST(LabConversion, RoundTripInPlaceAndOrientation) {
  const int w = 19, h = 40;
  PLImage rgb(w, h, 4, kPLPixelFloat, 0), lab(w, h, 4, kPLPixelFloat, 0),
      back(w, h, 4, kPLPixelFloat, 0);
  Fill(rgb, 21, 0.0f, 1.0f);
  PLConvertRGBToLab(rgb, lab);
  PLConvertLabToRGB(lab, back);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_NEAR(Get(back, x, y, c), Get(rgb, x, y, c), 1e-5);

  // In place, and into a padded bottom-up image, gives the same values as a separate image.
  PLImage inPlace(w, h, 4, kPLPixelFloat, 0);
  CopyLogical(inPlace, rgb);
  PLConvertRGBToLab(inPlace, inPlace);
  EXPECT_TRUE(SamePixels(inPlace, lab));
  PaddedImage up(w, h, 4, kPLPixelFloat, 1);
  PLConvertRGBToLab(rgb, *up);
  EXPECT_TRUE(SamePixels(*up, lab));
  PLConvertLabToRGB(inPlace, inPlace);
  EXPECT_TRUE(SamePixels(inPlace, back));
}

TEST(ColourConversions, RefuseMismatchedImagesLeavingTheDestinationUnchanged) {
  PLImage src(3, 3, 4, kPLPixelFloat, 0), dst(3, 3, 4, kPLPixelFloat, 0);
  Fill(src, 1);
  Fill(dst, 2);
  PLImage keep(3, 3, 4, kPLPixelFloat, 0);
  CopyLogical(keep, dst);
  PLImage taller(3, 4, 4, kPLPixelFloat, 0), bytes(3, 3, 4, kPLPixel8, 0),
      rgb(3, 3, 3, kPLPixelFloat, 0), half(3, 3, 4, kPLPixelHalf, 0);
  void (*all[])(PLImage&, PLImage&) = {PLConvertRGBToLab, PLConvertLabToRGB, PLConvertRGBToHSL,
                                       PLConvertHSLToRGB, PLConvertRGBToHSV, PLConvertHSVToRGB};
  for (auto convert : all) {
    EXPECT_THROW(convert(taller, dst), PLErr);
    EXPECT_THROW(convert(src, bytes), PLErr);
    EXPECT_THROW(convert(rgb, dst), PLErr);
    EXPECT_THROW(convert(half, dst), PLErr);
    EXPECT_TRUE(SamePixels(dst, keep));
  }
  EXPECT_THROW(PLConvertLabToRGB(bytes, dst), PLErr); // only RGB to L*a*b* reads integers
}

TEST(HSL, PixelFunctionExamples) {
  const struct {
    float r, g, b;
    float hue, lightness, saturation;
    bool hasHue;
  } cases[] = {
      {1, 0, 0, 1, 0.5f, 1, true},           {0.25f, 0.5f, 0.75f, 0.5833333f, 0.5f, 0.5f, true},
      {0.5f, 0.5f, 0.5f, 0, 0.5f, 0, false}, {0, 0, 0, 0, 0, 0, false},
      {-0.5f, -0.2f, 0.1f, 0, 0, 0, false}, // negative lightness
      {0, 1, 0, 1.0f / 3, 0.5f, 1, true},    {0.2f, 0.2f, 0.9f, 4.0f / 6, 0.55f, 0.7f / 0.9f, true},
  };
  for (const auto& c : cases) {
    float h = -1, l = -1, s = -1;
    EXPECT_EQ(RGBToHSL(c.r, c.g, c.b, h, l, s), c.hasHue);
    EXPECT_NEAR(h, c.hue, 1e-6) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(l, c.lightness, 1e-6);
    EXPECT_NEAR(s, c.saturation, 1e-6);
  }
}

TEST(HSLAndHSV, ConversionExamplesAndRoundTrips) {
  ExpectNear(Convert1(PLConvertHSLToRGB, {1, 0.5f, 1, 0.3f}), {1, 0, 0, 0.3f}, 0, "HSL red");
  ExpectNear(Convert1(PLConvertHSLToRGB, {0, 0.5f, 1, 1}), {1, 0, 0, 1}, 0, "HSL hue 0");
  ExpectNear(Convert1(PLConvertHSLToRGB, {0.5833333f, 0.5f, 0.5f, 1}), {0.25f, 0.5f, 0.75f, 1},
             1e-6, "HSL blue-ish");
  ExpectNear(Convert1(PLConvertRGBToHSL, {0.5f, 0.5f, 0.5f, 1}), {0, 0.5f, 0, 1}, 0, "grey HSL");
  ExpectNear(Convert1(PLConvertHSLToRGB, {0, 0.5f, 0, 1}), {0.5f, 0.5f, 0.5f, 1}, 0, "grey back");
  ExpectNear(Convert1(PLConvertRGBToHSL, {-0.5f, -0.2f, 0.1f, 1}), {0, 0, 0, 1}, 0, "dark HSL");
  ExpectNear(Convert1(PLConvertHSLToRGB, {0, 0, 0, 1}), {0, 0, 0, 1}, 0, "black back");

  ExpectNear(Convert1(PLConvertRGBToHSV, {0.5f, 0.5f, 0.5f, 1}), {1.001f, 0, 0.5f, 1}, 0,
             "grey HSV");
  ExpectNear(Convert1(PLConvertRGBToHSV, {0, 0, 0, 0.5f}), {1.001f, 0, 0, 0.5f}, 0, "black HSV");
  ExpectNear(Convert1(PLConvertHSVToRGB, {1.001f, 0, 0.5f, 1}), {0.5f, 0.5f, 0.5f, 1}, 0,
             "grey back");
  ExpectNear(Convert1(PLConvertRGBToHSV, {1, 0, 0, 1}), {0, 1, 1, 1}, 0, "red HSV");
  ExpectNear(Convert1(PLConvertHSVToRGB, {1, 1, 1, 1}), {1, 0, 0, 1}, 0, "hue 1 as 0");
  // The no-hue marker with a saturation: grey at the value, never an unset pixel.
  ExpectNear(Convert1(PLConvertHSVToRGB, {1.001f, 0.4f, 0.7f, 1}), {0.7f, 0.7f, 0.7f, 1}, 0,
             "marker");
  ExpectNear(Convert1(PLConvertHSVToRGB, {-0.2f, 0.4f, 0.7f, 1}), {0.7f, 0.7f, 0.7f, 1}, 0,
             "negative");
  ExpectNear(Convert1(PLConvertHSLToRGB, {1.5f, 0.4f, 0.5f, 1}), {0.4f, 0.4f, 0.4f, 1}, 0,
             "HSL far hue");

  const int w = 17, h = 35;
  PLImage rgb(w, h, 4, kPLPixelFloat, 1), tmp(w, h, 4, kPLPixelFloat, 0),
      back(w, h, 4, kPLPixelFloat, 0);
  Fill(rgb, 31, 0.0f, 1.0f);
  PLConvertRGBToHSL(rgb, tmp);
  PLConvertHSLToRGB(tmp, back);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_NEAR(Get(back, x, y, c), Get(rgb, x, y, c), 2e-6) << "HSL";
  PLConvertRGBToHSV(rgb, tmp);
  PLConvertHSVToRGB(tmp, tmp); // in place
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_NEAR(Get(tmp, x, y, c), Get(rgb, x, y, c), 2e-6) << "HSV";
}

TEST(HuePeak, DominantHueAndShift) {
  PLImage image(6, 5, 4, kPLPixelFloat, 0);
  auto fill = [](PLImage& im, std::vector<float> v) {
    for (int64_t y = 0; y < im.height; ++y)
      for (int64_t x = 0; x < im.width; ++x)
        for (int c = 0; c < 4; ++c) Set(im, x, y, c, v[static_cast<size_t>(c)]);
  };
  float peak = -1;
  fill(image, {1, 0, 0, 1}); // fully saturated: every weight is 0
  EXPECT_EQ(PLHuePeak(image, 0.5f, 0, 1, peak), 0.0f);
  EXPECT_EQ(peak, 0.0f);
  fill(image, {0.25f, 0.5f, 0.75f, 1});
  EXPECT_EQ(PLHuePeak(image, 0.5f, 0, 1, peak), 298.0f / 512);
  // Pixels below minAlpha (and NaN alpha) are not counted; low and high normalise the colours.
  Set(image, 0, 0, 3, 0.1f);
  Set(image, 1, 0, 3, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(PLHuePeak(image, 0.5f, 0, 1, peak), 298.0f / 512);
  PLImage scaled(6, 5, 4, kPLPixelFloat, 0);
  fill(scaled, {25, 50, 75, 1});
  EXPECT_EQ(PLHuePeak(scaled, 0.5f, 0, 100, peak), 298.0f / 512);
  // A zero range makes every colour infinite: no bin, peak 0.
  EXPECT_EQ(PLHuePeak(scaled, 0.5f, 3, 3, peak), 0.0f);

  // Shift by the difference of the peaks: a source of hue 298/512 towards a reference of hue
  // 42/512 turns by half a turn; grey pixels are left alone.
  PLImage reference(4, 4, 4, kPLPixelFloat, 0), output(6, 5, 4, kPLPixelFloat, 1);
  fill(reference, {0.75f, 0.5f, 0.25f, 1});
  fill(image, {0.25f, 0.5f, 0.75f, 1});
  fill(output, {0.25f, 0.5f, 0.75f, 0.6f});
  Set(output, 2, 2, 0, 0.3f);
  Set(output, 2, 2, 1, 0.3f);
  Set(output, 2, 2, 2, 0.3f);
  PLHueShift(image, reference, output, 0.5f, 0, 1);
  for (int64_t y = 0; y < 5; ++y)
    for (int64_t x = 0; x < 6; ++x) {
      const bool grey = x == 2 && y == 2;
      EXPECT_NEAR(Get(output, x, y, 0), grey ? 0.3f : 0.75f, 1e-6);
      EXPECT_NEAR(Get(output, x, y, 1), grey ? 0.3f : 0.5f, 1e-6);
      EXPECT_NEAR(Get(output, x, y, 2), grey ? 0.3f : 0.25f, 1e-6);
      EXPECT_EQ(Get(output, x, y, 3), 0.6f);
    }
  // Equal peaks: colours stay, up to rounding.
  PLImage same(6, 5, 4, kPLPixelFloat, 0);
  Fill(same, 41, 0.0f, 1.0f);
  PLImage keep(6, 5, 4, kPLPixelFloat, 0);
  CopyLogical(keep, same);
  PLHueShift(image, image, same, 0.5f, 0, 1);
  for (int64_t y = 0; y < 5; ++y)
    for (int64_t x = 0; x < 6; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(Get(same, x, y, c), Get(keep, x, y, c), 2e-6);

  PLImage rgb(2, 2, 3, kPLPixelFloat, 0);
  EXPECT_THROW(PLHuePeak(rgb, 0, 0, 1, peak), PLErr);
  EXPECT_THROW(PLHueShift(image, image, rgb, 0, 0, 1), PLErr);
}

} // namespace
