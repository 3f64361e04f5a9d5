// Applying a colour transform, the hue/saturation/luminance blend and the grading adjustment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "colour/ColourCorrection.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/random.h"

using namespace vtest;

namespace {

constexpr int32_t kTypes[] = {kPLPixel8, kPLPixel16, kPLPixelFloat};

// Noise over the whole range of integer types; floats also below 0 and above 1.
void FillNoise(const PLImage& img, uint32_t seed) {
  if (img.pixelType != kPLPixelFloat) {
    SetBytes(img, NoiseBytes(Bytes(img).size(), seed));
    return;
  }
  Rand15 random(seed);
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x)
      for (int32_t c = 0; c < 4; ++c) Set(img, x, y, c, random.Unit() * 1.5f - 0.2f);
}

// Every 16-bit value once in R, G, B of a 256 x 256 image.
void FillAll16(const PLImage& img) {
  for (int64_t y = 0; y < 256; ++y)
    for (int64_t x = 0; x < 256; ++x)
      for (int32_t c = 0; c < 4; ++c)
        Set(img, x, y, c, static_cast<float>((y * 256 + x + c * 4099) & 0xFFFF));
}

// 256 x 256: every 16-bit value, or noise for the other types.
std::unique_ptr<PLImage> ManyValues(int32_t type, uint32_t seed) {
  auto img = NewImage(256, 256, 4, type);
  if (type == kPLPixel16)
    FillAll16(*img);
  else
    FillNoise(*img, seed);
  return img;
}

float Full(int32_t type) {
  return type == kPLPixel8 ? 255.0f : type == kPLPixel16 ? 65535.0f : 1.0f;
}

ColorMatrixTransform SomeTransform(int32_t kind) {
  ColorMatrixTransform t;
  t.kind = kind;
  const float m[16] = {1.3f,   -0.2f, 0.1f, 0.05f, 0.15f, 0.8f,   -0.1f, -0.02f,
                       -0.05f, 0.3f,  1.1f, 0.1f,  0.03f, -0.04f, 0.02f, 1.0f};
  std::copy(m, m + 16, t.matrix);
  t.matrixTone[0] = 0.9f, t.matrixTone[1] = 1.1f, t.matrixTone[2] = -0.03f;
  t.gainsTone[0] = 1.15f, t.gainsTone[1] = 0.85f, t.gainsTone[2] = 0.04f;
  return t;
}

// The matrix step of one pixel, written from the formulas.
void ReferenceMatrixPixel(const ColorMatrixTransform& t, float amount, float full, bool isFloat,
                          const float* in, float* out) {
  const float* tone = t.kind == 0 ? nullptr : t.kind == 1 ? t.gainsTone : t.matrixTone;
  const float power = tone ? tone[0] : 1.0f, gain = tone ? tone[1] : 1.0f,
              offset = tone ? tone[2] : 0.0f;
  const float w = 1.0f - amount, a = 1.0f - w;
  float x[3];
  for (int c = 0; c < 3; ++c) x[c] = isFloat ? in[c] : in[c] * (1.0f / full);
  for (int i = 0; i < 3; ++i) {
    float c[3];
    for (int j = 0; j < 3; ++j)
      c[j] = i == j ? 0.5f * (t.matrix[4 * i + j] + 1.0f) * a + w : 0.5f * t.matrix[4 * i + j] * a;
    const float e = t.kind == 1 ? 0.0f : t.matrix[12 + i];
    const float ti = 0.5f * (t.matrix[4 * i + 3] + e) * a;
    float y = c[0] * x[0] + c[1] * x[1] + c[2] * x[2] + ti;
    if (y >= 0.0f && y <= 1.0f) y = std::pow(y, power * amount + w);
    y = y * (gain * amount + w) + offset * amount;
    if (isFloat) {
      out[i] = y;
    } else {
      float v = y * full;
      v = std::isnan(v) ? full : std::min(std::max(v, 0.0f), full);
      out[i] = std::trunc(v + 0.5f);
    }
  }
  out[3] = in[3];
}

} // namespace

TEST(ApplyColorMatrix, NeutralSettingsKeepEveryValue) {
  // Amount 0 with any transform, and amount 1 with the neutral transform.
  for (int32_t type : kTypes) {
    auto img = ManyValues(type, 11);
    const auto before = Bytes(*img);
    QVColorCorrection::applyColorMatrix(img.get(), SomeTransform(2), 0.0f);
    EXPECT_EQ(Bytes(*img), before) << "amount 0, type " << type;
    QVColorCorrection::applyColorMatrix(img.get(), ColorMatrixTransform(), 1.0f);
    EXPECT_EQ(Bytes(*img), before) << "neutral transform, type " << type;
  }
}

TEST(ApplyColorMatrix, MatchesTheFormulasForEveryKindTypeAndLayout) {
  struct Case {
    int32_t kind;
    float amount;
  } cases[] = {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {7, 1.0f}, {2, 0.35f}, {1, 0.8f}};
  // Float colour also meets values that are not finite or are -0; the wider rows run past the
  // float rows' runs of pixels.
  const float odd[] = {std::nanf(""), INFINITY, -INFINITY, -0.0f, 1.0f, 0.0f};
  for (int64_t width : {int64_t{29}, int64_t{131}})
    for (int32_t type : kTypes)
      for (const Case& k : cases) {
        ColorMatrixTransform t = SomeTransform(k.kind);
        auto src = NewImage(width, 17, 4, type);
        FillNoise(*src, 5u + static_cast<uint32_t>(k.kind));
        if (type == kPLPixelFloat)
          for (int64_t i = 0; i < width * 17; i += 7)
            Set(*src, i % width, i / width, static_cast<int32_t>(i % 4), odd[(i / 7) % 6]);
        // The same picture bottom-up with padded rows, on one worker, three and eight.
        for (int32_t workers : {1, 3, 8}) {
          Processors pool(workers);
          PaddedImage wr(width, 17, 4, type, 1, 12);
          SetBytes(*wr.image, Bytes(*src));
          QVColorCorrection::applyColorMatrix(wr.image.get(), t, k.amount);
          EXPECT_TRUE(wr.PaddingIntact());
          for (int64_t y = 0; y < 17; ++y)
            for (int64_t x = 0; x < width; ++x) {
              float in[4], want[4];
              for (int32_t c = 0; c < 4; ++c) in[c] = Get(*src, x, y, c);
              ReferenceMatrixPixel(t, k.amount, Full(type), type == kPLPixelFloat, in, want);
              for (int32_t c = 0; c < 4; ++c) {
                const float got = Get(*wr.image, x, y, c);
                ASSERT_TRUE(std::memcmp(&got, &want[c], sizeof got) == 0 ||
                            (std::isnan(got) && std::isnan(want[c])))
                    << "type " << type << " kind " << k.kind << " amount " << k.amount << " at "
                    << x << "," << y << " channel " << c << ": " << got << " vs " << want[c];
              }
            }
        }
      }
}

TEST(ApplyColorMatrix, OutOfRangeValuesSkipThePowerAndClampOnlyWhenStored) {
  ColorMatrixTransform t;
  t.matrix[0] = 3.0f;     // red doubled by the half-way mix: 2 x
  t.matrix[5] = -3.0f;    // green negated: -x
  t.matrixTone[0] = 0.5f; // a power that would change values inside [0, 1]
  auto f = NewImage(1, 1, 4, kPLPixelFloat);
  Set<float>(*f, 0, 0, {0.75f, 0.5f, 0.25f, 0.5f});
  QVColorCorrection::applyColorMatrix(f.get(), t, 1.0f);
  EXPECT_EQ(At<float>(*f, 0, 0, 0), 1.5f);
  EXPECT_EQ(At<float>(*f, 0, 0, 1), -0.5f);
  EXPECT_EQ(At<float>(*f, 0, 0, 2), 0.5f); // 0.25 ^ 0.5
  EXPECT_EQ(At<float>(*f, 0, 0, 3), 0.5f);
  auto b = NewImage(1, 1, 4, kPLPixel8);
  Set<uint8_t>(*b, 0, 0, {191, 128, 64, 7});
  QVColorCorrection::applyColorMatrix(b.get(), t, 1.0f);
  EXPECT_EQ(At<uint8_t>(*b, 0, 0, 0), 255);
  EXPECT_EQ(At<uint8_t>(*b, 0, 0, 1), 0);
  EXPECT_EQ(At<uint8_t>(*b, 0, 0, 3), 7);
}

// Colours beyond the measured magnitude that the matrix takes past float's range: the same steps
// in double, held within it. Twice 3e38 less twice 3e38 came out not a number, twice 3e38 plus
// 3e38 infinite; with the power step too (which such values skip).
TEST(ApplyColorMatrix, ColoursPastFloatsRangeStayFinite) {
  for (const float power : {1.0f, 0.5f}) {
    ColorMatrixTransform t;
    t.matrix[0] = 3.0f;  // red: 2 x red
    t.matrix[1] = 2.0f;  //      + green
    t.matrix[2] = -4.0f; //      - 2 x blue
    t.matrixTone[0] = power;
    auto f = NewImage(2, 1, 4, kPLPixelFloat);
    Set<float>(*f, 0, 0, {3e38f, 0.0f, 3e38f, 1.0f});
    Set<float>(*f, 1, 0, {3e38f, 3e38f, 0.25f, 0.5f});
    QVColorCorrection::applyColorMatrix(f.get(), t, 1.0f);
    EXPECT_EQ(At<float>(*f, 0, 0, 0), 0.0f) << power;
    EXPECT_EQ(At<float>(*f, 0, 0, 1), 0.0f) << power;
    EXPECT_EQ(At<float>(*f, 0, 0, 2), 3e38f) << power;
    EXPECT_EQ(At<float>(*f, 1, 0, 0), std::numeric_limits<float>::max()) << power;
    EXPECT_EQ(At<float>(*f, 1, 0, 1), 3e38f) << power;
    EXPECT_EQ(At<float>(*f, 1, 0, 2), power == 1.0f ? 0.25f : 0.5f) << power;
    EXPECT_EQ(At<float>(*f, 1, 0, 3), 0.5f) << power;
  }
}

TEST(ApplyColorMatrix, RefusesWhatItCannotApply) {
  auto three = NewImage(2, 2, 3, kPLPixel8), half = NewImage(2, 2, 4, kPLPixelHalf);
  const ColorMatrixTransform t = SomeTransform(2);
  EXPECT_EQ(vtest::Code([&] { QVColorCorrection::applyColorMatrix(nullptr, t, 1.0f); }),
            kPLErrInvalid);
  EXPECT_EQ(vtest::Code([&] { QVColorCorrection::applyColorMatrix(three.get(), t, 1.0f); }),
            kPLErrInvalid);
  EXPECT_EQ(vtest::Code([&] { QVColorCorrection::applyColorMatrix(half.get(), t, 1.0f); }),
            kPLErrInvalid);
  auto empty = NewImage(0, 0, 4, kPLPixel8);
  EXPECT_EQ(vtest::Code([&] { QVColorCorrection::applyColorMatrix(empty.get(), t, 1.0f); }), 0);
}

// ---- HSL ----------------------------------------------------------------------------------------

TEST(HSL, KnownColoursAndRoundTrip) {
  struct Case {
    float r, g, b, h, l, s;
  } cases[] = {
      {1, 0, 0, 0.0f, 0.5f, 1},          {0, 1, 0, 1.0f / 3, 0.5f, 1},
      {0, 0, 1, 2.0f / 3, 0.5f, 1},      {1, 1, 0, 1.0f / 6, 0.5f, 1},
      {0.5f, 0.5f, 0.5f, 0, 0.5f, 0},    {0.75f, 0.25f, 0.25f, 0, 0.5f, 0.5f},
      {1, 0, 0.5f, 11.0f / 12, 0.5f, 1},
  };
  for (const Case& c : cases) {
    float h, l, s;
    rgbToHslPixel(c.r, c.g, c.b, &h, &l, &s);
    EXPECT_NEAR(h, c.h, 1e-6f) << c.r << " " << c.g << " " << c.b;
    EXPECT_NEAR(l, c.l, 1e-6f);
    EXPECT_NEAR(s, c.s, 1e-6f);
  }
  for (float r = 0; r <= 1.0f; r += 0.125f)
    for (float g = 0; g <= 1.0f; g += 0.0625f)
      for (float b = 0; b <= 1.0f; b += 0.25f) {
        float h, l, s, out[3];
        rgbToHslPixel(r, g, b, &h, &l, &s);
        EXPECT_GE(h, 0.0f);
        EXPECT_LT(h, 1.0f);
        hslToRgbPixel(h, l, s, &out[0], &out[1], &out[2]);
        EXPECT_NEAR(out[0], r, 2e-6f) << r << " " << g << " " << b;
        EXPECT_NEAR(out[1], g, 2e-6f) << r << " " << g << " " << b;
        EXPECT_NEAR(out[2], b, 2e-6f) << r << " " << g << " " << b;
      }
}

TEST(HSL, BlendEndsShorterArcAndGrey) {
  const float s[3] = {0.2f, 0.7f, 0.4f};
  float r[3] = {0.9f, 0.3f, 0.1f};
  blendHSLPixel(s, r, 0, 0, 0);
  EXPECT_EQ(r[0], 0.9f);
  EXPECT_EQ(r[1], 0.3f);
  EXPECT_EQ(r[2], 0.1f);
  blendHSLPixel(s, r, 1, 1, 1);
  EXPECT_EQ(r[0], s[0]);
  EXPECT_EQ(r[1], s[1]);
  EXPECT_EQ(r[2], s[2]);

  // Result hue 0.9 and source hue 0.1 meet across red: half-way is hue 0, not 0.5.
  float src[3], res[3];
  hslToRgbPixel(0.1f, 0.5f, 1.0f, &src[0], &src[1], &src[2]);
  hslToRgbPixel(0.9f, 0.5f, 1.0f, &res[0], &res[1], &res[2]);
  blendHSLPixel(src, res, 0.5f, 0, 0);
  float h, l, sat;
  rgbToHslPixel(res[0], res[1], res[2], &h, &l, &sat);
  EXPECT_NEAR(std::min(h, 1.0f - h), 0.0f, 1e-5f);
  EXPECT_NEAR(l, 0.5f, 1e-6f);

  // A grey result has hue 0: the hue blend starts from red (half-way to green is yellow).
  const float green[3] = {0, 1, 0};
  float grey[3] = {0.5f, 0.5f, 0.5f};
  blendHSLPixel(green, grey, 0.5f, 1.0f, 0.0f);
  EXPECT_NEAR(grey[0], 1.0f, 1e-6f);
  EXPECT_NEAR(grey[1], 1.0f, 1e-6f);
  EXPECT_NEAR(grey[2], 0.0f, 1e-6f);
}

TEST(BlendSourceHSL, EndsCopyResultOrSourceInPlaceOrInto) {
  for (int32_t type : kTypes) {
    auto src = NewImage(23, 9, 4, type), res = NewImage(23, 9, 4, type, 1);
    FillNoise(*src, 3);
    FillNoise(*res, 4);
    auto clamped = [&](const PLImage& img, int64_t x, int64_t y, int32_t c) {
      const float v = Get(img, x, y, c);
      return type == kPLPixelFloat ? std::min(std::max(v, 0.0f), 1.0f) : v;
    };
    for (float amount : {0.0f, 1.0f}) {
      // Into another image of the same size: alpha of the output stays its own.
      auto out = NewImage(23, 9, 4, type);
      QVColorCorrection::blendSourceHSL(src.get(), res.get(), out.get(), amount, amount, amount);
      const PLImage& from = amount == 0.0f ? *res : *src;
      for (int64_t y = 0; y < 9; ++y)
        for (int64_t x = 0; x < 23; ++x) {
          for (int32_t c = 0; c < 3; ++c)
            ASSERT_EQ(Get(*out, x, y, c), clamped(from, x, y, c))
                << "type " << type << " amount " << amount;
          ASSERT_EQ(Get(*out, x, y, 3), 0.0f);
        }
    }
    // In place, with a larger source: the result's own rows and columns are used.
    auto big = NewImage(30, 12, 4, type);
    for (int64_t y = 0; y < 9; ++y)
      for (int64_t x = 0; x < 23; ++x)
        for (int32_t c = 0; c < 4; ++c) Set(*big, x, y, c, Get(*src, x, y, c));
    QVColorCorrection::blendSourceHSL(big.get(), res.get(), res.get(), 1, 1, 1);
    for (int64_t x = 0; x < 23; ++x) ASSERT_EQ(Get(*res, x, 8, 1), clamped(*src, x, 8, 1));
  }
}

TEST(BlendSourceHSL, RefusesMismatchedImages) {
  auto res = NewImage(8, 8, 4, kPLPixel8);
  auto small = NewImage(8, 7, 4, kPLPixel8), other = NewImage(8, 8, 4, kPLPixel16);
  auto three = NewImage(8, 8, 3, kPLPixel8);
  for (PLImage* bad : {small.get(), other.get(), three.get(), static_cast<PLImage*>(nullptr)}) {
    EXPECT_EQ(vtest::Code([&] {
                QVColorCorrection::blendSourceHSL(bad, res.get(), res.get(), 0.5f, 0.5f, 0.5f);
              }),
              kPLErrInvalid);
    EXPECT_EQ(vtest::Code([&] {
                QVColorCorrection::blendSourceHSL(res.get(), res.get(), bad, 0.5f, 0.5f, 0.5f);
              }),
              kPLErrInvalid);
  }
}

// ---- adjustment ---------------------------------------------------------------------------------

TEST(ApplyAdjust, DefaultRecordKeepsEveryIntegerValue) {
  for (int32_t type : {kPLPixel8, kPLPixel16}) {
    auto img = ManyValues(type, 21);
    const auto before = Bytes(*img);
    for (float amount : {1.0f, 0.0f, 0.4f}) {
      QVColorCorrection::applyAdjust(img.get(), ColorAdjustParams(), amount);
      ASSERT_EQ(Bytes(*img), before) << "type " << type << " amount " << amount;
    }
    // Amount 0 without white balance or log input: the grade itself does not matter.
    ColorAdjustParams graded;
    graded.master = {1.4f, 0.7f, 1.3f, 0.05f};
    graded.blue.gain = 0.6f;
    graded.saturation = 0.2f;
    QVColorCorrection::applyAdjust(img.get(), graded, 0.0f);
    ASSERT_EQ(Bytes(*img), before) << "type " << type << " graded, amount 0";
  }
}

TEST(ApplyAdjust, LiftGainOffsetGammaSaturation) {
  // Each case: one record change, an input colour and the expected float output.
  // clang-format off
  struct Case {
    const char* what;
    void (*set)(ColorAdjustParams&);
    float in[3];
    float out[3];
  } cases[] = {
      {"lift 2 raises black to half", [](ColorAdjustParams& p) { p.master.lift = 2; }, {0, 1, 0.5f}, {0.5f, 1, 0.75f}},
      {"lift 0", [](ColorAdjustParams& p) { p.master.lift = 0; }, {0, 1, 0.5f}, {-0.5f, 1, 0.25f}},
      {"gain 2 keeps values above 1 linear", [](ColorAdjustParams& p) { p.master.gain = 2; p.master.gamma = 2; },
       {0.75f, 0.125f, 0}, {1.5f, 0.5f, 0}},
      {"gamma 2", [](ColorAdjustParams& p) { p.master.gamma = 2; }, {0.25f, 0.0625f, 1}, {0.5f, 0.25f, 1}},
      {"channel values multiply with the master", [](ColorAdjustParams& p) {
         p.master.gain = 0.5f; p.red.gain = 2; p.master.offset = 0.125f; p.green.offset = 0.125f; },
       {0.5f, 0.5f, 0.5f}, {0.625f, 0.5f, 0.375f}},
      {"saturation 0 gives luminance", [](ColorAdjustParams& p) { p.saturation = 0; },
       {0.25f, 0.5f, 1}, {0.299f * 0.25f + 0.587f * 0.5f + 0.114f * 1, 0.299f * 0.25f + 0.587f * 0.5f + 0.114f * 1,
                          0.299f * 0.25f + 0.587f * 0.5f + 0.114f * 1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    ColorAdjustParams p;
    c.set(p);
    auto img = NewImage(1, 1, 4, kPLPixelFloat);
    Set<float>(*img, 0, 0, {c.in[0], c.in[1], c.in[2], 0.25f});
    QVColorCorrection::applyAdjust(img.get(), p, 1.0f);
    for (int32_t k = 0; k < 3; ++k)
      EXPECT_NEAR(At<float>(*img, 0, 0, k), c.out[k], 1e-6f) << c.what << " channel " << k;
    EXPECT_EQ(At<float>(*img, 0, 0, 3), 0.25f) << c.what;
  }
  // Integer images clamp when they store, and round.
  ColorAdjustParams lift;
  lift.master.lift = 2;
  auto b = NewImage(2, 1, 4, kPLPixel8);
  Set<uint8_t>(*b, 0, 0, {0, 255, 101, 9});
  QVColorCorrection::applyAdjust(b.get(), lift, 1.0f);
  EXPECT_EQ(At<uint8_t>(*b, 0, 0, 0), 128); // 127.5 rounded
  EXPECT_EQ(At<uint8_t>(*b, 0, 0, 1), 255);
  EXPECT_EQ(At<uint8_t>(*b, 0, 0, 2), 178); // (101 / 255 + 1) / 2 x 255
  EXPECT_EQ(At<uint8_t>(*b, 0, 0, 3), 9);
}

TEST(ApplyAdjust, AmountZeroGivesTheLinearisedWhiteBalancedColour) {
  ColorAdjustParams p;
  p.logInput = true;
  p.saturation = 0.0f;
  p.master.gain = 3.0f;
  auto img = NewImage(1, 1, 4, kPLPixelFloat);
  // Reference white is linear 1 and reference black linear 0.
  Set<float>(*img, 0, 0, {p.refWhite, p.refBlack, 0.0f, 1.0f});
  QVColorCorrection::applyAdjust(img.get(), p, 0.0f);
  EXPECT_NEAR(At<float>(*img, 0, 0, 0), 1.0f, 1e-5f);
  EXPECT_NEAR(At<float>(*img, 0, 0, 1), 0.0f, 1e-5f);
  EXPECT_EQ(At<float>(*img, 0, 0, 2), 0.0f); // below black: clamped
  // With a white balance, amount 0 is the balanced colour.
  ColorAdjustParams warm;
  warm.temperature = 40.0f;
  float g[3];
  whiteBalanceGains(40.0f, 0.0f, g);
  Set<float>(*img, 0, 0, {0.5f, 0.5f, 0.5f, 1.0f});
  QVColorCorrection::applyAdjust(img.get(), warm, 0.0f);
  for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(At<float>(*img, 0, 0, k), g[k] * 0.5f);
}

TEST(ApplyAdjust, Refuses) {
  auto half = NewImage(2, 2, 4, kPLPixelHalf);
  EXPECT_EQ(
      vtest::Code([&] { QVColorCorrection::applyAdjust(half.get(), ColorAdjustParams(), 1.0f); }),
      kPLErrInvalid);
  EXPECT_EQ(
      vtest::Code([&] { QVColorCorrection::applyAdjust(nullptr, ColorAdjustParams(), 1.0f); }),
      kPLErrInvalid);
}

TEST(WhiteBalance, NeutralLocusAndClamps) {
  float g[3];
  whiteBalanceGains(0.0f, 0.0f, g);
  EXPECT_EQ(g[0], 1.0f);
  EXPECT_EQ(g[1], 1.0f);
  EXPECT_EQ(g[2], 1.0f);
  // Just off neutral the colour science runs: its constants give 1 only to about 1e-4.
  whiteBalanceGains(1e-30f, 0.0f, g);
  EXPECT_NEAR(g[0], 1.0001f, 3e-5f);
  EXPECT_NEAR(g[1], 0.99992f, 3e-5f);
  EXPECT_NEAR(g[2], 0.99988f, 3e-5f);
  // 6500 K on the daylight locus is the D65 white point.
  double x, y;
  daylightXY(6500.0, &x, &y);
  EXPECT_NEAR(x, 0.3127, 2e-4);
  EXPECT_NEAR(y, 0.3290, 2e-4);
  // Warmer settings raise red against blue (the light is taken as bluer and compensated).
  float warm[3], cool[3];
  whiteBalanceGains(40.0f, 0.0f, warm);
  whiteBalanceGains(-40.0f, 0.0f, cool);
  EXPECT_GT(warm[0] / warm[2], 1.0f);
  EXPECT_LT(cool[0] / cool[2], 1.0f);
  // Temperatures below 2000 K and tints beyond the limits are clamped.
  float a[3], b[3];
  whiteBalanceGains(-121.0f, 0.0f, a); // below 2000 K
  whiteBalanceGains(-400.0f, 0.0f, b);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a[k], b[k]);
  whiteBalanceGains(10.0f, -100.0f, a); // tint -150
  whiteBalanceGains(10.0f, -900.0f, b);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a[k], b[k]);
  // The largest positive tint lies in (0, 150].
  for (double kelvin : {2000.0, 3500.0, 5000.0, 9000.0, 50000.0}) {
    const double m = maxPositiveTint(kelvin);
    EXPECT_GT(m, 0.0) << kelvin;
    EXPECT_LE(m, 150.0) << kelvin;
  }
}
