#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "image/filtering/Resize.h"
#include "image/pixels/PixelOps.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/random.h"

namespace {

using namespace vtest;

constexpr double kPi = 3.14159265358979323846;

// The filter curves in closed form, in double precision.
double ClosedForm(int kind, double x) {
  const double a = std::fabs(x);
  auto sinc = [](double t) { return t == 0 ? 1.0 : std::sin(kPi * t) / (kPi * t); };
  switch (kind) {
  case 1: return a < 1 ? 1 - a : 0;
  case 2:
  case 3:
    if (a <= 1) return 1.5 * a * a * a - 2.5 * a * a + 1;
    if (a < 2) return -0.5 * a * a * a + 2.5 * a * a - 4 * a + 2;
    return 0;
  case 4:
    if (a < 1) return (7.0 / 6) * a * a * a - 2 * a * a + 8.0 / 9;
    if (a < 2) return -(7.0 / 18) * a * a * a + 2 * a * a - (10.0 / 3) * a + 16.0 / 9;
    return 0;
  case 5: return a < 3 ? sinc(a) * sinc(a / 3) : 0;
  case 6:
  case 8: return std::exp(-x * x) / std::sqrt(kPi);
  default: return (x >= -0.5 && x < 0.5) ? 1 : 0;
  }
}

TEST(ResampleFilters, SupportsAndWeightsFollowTheClosedForms) {
  const struct {
    int kind;
    float support;
  } supports[] = {{0, 0}, {1, 1}, {2, 2},    {3, 2}, {4, 2},  {5, 3},
                  {6, 2}, {7, 0}, {8, 1.5f}, {9, 0}, {-1, 0}, {42, 0}};
  for (const auto& s : supports) {
    EXPECT_EQ(FilterSupport(s.kind), s.support) << s.kind;
    for (int i = -160; i <= 160; ++i) {
      const float x = static_cast<float>(i) * 0.025f + 0.0037f * static_cast<float>(i % 3);
      EXPECT_NEAR(FilterWeight(s.kind, x), ClosedForm(s.kind, x), 2e-6)
          << "kind " << s.kind << " x " << x;
    }
  }
  // Exact points: box edges, the interpolating kinds at the sample centres, the Gaussian peak.
  EXPECT_EQ(FilterWeight(0, -0.5f), 1.0f);
  EXPECT_EQ(FilterWeight(0, 0.5f), 0.0f);
  EXPECT_EQ(FilterWeight(1, 0.25f), 0.75f);
  EXPECT_EQ(FilterWeight(1, -0.25f), 0.75f);
  for (int kind : {2, 3, 5}) {
    EXPECT_EQ(FilterWeight(kind, 0.0f), 1.0f) << kind;
    EXPECT_NEAR(FilterWeight(kind, 1.0f), 0.0f, 1e-7) << kind;
    EXPECT_NEAR(FilterWeight(kind, -2.0f), 0.0f, 1e-7) << kind;
  }
  EXPECT_EQ(FilterWeight(6, 0.0f), static_cast<float>(std::sqrt(1.0 / kPi)));
  EXPECT_EQ(Sinc(0.0f), 1.0f);
  EXPECT_NEAR(Sinc(0.5f), 2.0 / kPi, 1e-7);
  // Not-a-number distances weigh nothing instead of reaching undefined conversions.
  for (int kind = 0; kind <= 5; ++kind)
    EXPECT_EQ(FilterWeight(kind, std::numeric_limits<float>::quiet_NaN()), 0.0f) << kind;
}

// The contribution rule followed literally, to check the record against.
struct ExpectedTaps {
  int first = 0, last = 0;
  std::vector<float> weights; // over [first, last)
};

ExpectedTaps ReferenceContributions(float centre, int n, float s, int kind) {
  float e = FilterSupport(kind) * s;
  if (e < 0.5f) e = 0.5f;
  auto clampN = [n](float v) {
    int t = v <= 0 ? 0 : (v >= static_cast<float>(n) ? n : static_cast<int>(v));
    return t;
  };
  const int wf = clampN(centre - e + 0.5f), we = clampN(centre + e + 0.5f);
  auto weight = [&](int i) {
    return FilterWeight(kind, ((static_cast<float>(i) - centre) + 0.5f) / s);
  };
  float sum = 0;
  for (int i = wf; i < we; ++i) sum += weight(i);
  const float g = sum != 0 ? 32768.0f / sum : 32768.0f;
  const float h = sum != 0 ? static_cast<float>(1.0 / sum) : 1.0f;
  ExpectedTaps out;
  std::vector<float> kept;
  int firstKept = -1, lastSig = -1;
  float total = 0;
  for (int i = wf; i < we; ++i) {
    const float w = weight(i);
    const double r = std::trunc(static_cast<double>(w * g + 0.5f));
    if (firstKept < 0 && r == 0) continue;
    if (firstKept < 0) firstKept = i;
    kept.push_back(w * h);
    total += w * h;
    if (r != 0) lastSig = i;
  }
  if (wf == we || total == 0) {
    out.first = (wf + we) / 2;
    out.last = out.first + 1;
    out.weights = {1.0f};
    return out;
  }
  out.first = firstKept;
  out.last = lastSig + 1;
  out.weights.assign(kept.begin(), kept.begin() + (out.last - out.first));
  if (total != 1.0f) {
    int c = static_cast<int>(centre + 0.5f);
    if (c < out.first) c = out.first;
    if (c >= out.last) c = out.last - 1;
    out.weights[c - out.first] += 1.0f - total;
  }
  return out;
}

TEST(ResampleContributions, MatchTheRuleAndItsInvariantsOverRandomCentresAndScales) {
  Rand15 r(7);
  auto record = std::make_unique<FilterContribution4>();
  for (int trial = 0; trial < 600; ++trial) {
    const int kind = trial % 9;
    const int n = 1 + r.Next() % 300;
    const float centre = r.Unit() * static_cast<float>(n);
    const float scale = trial % 5 == 0 ? 1.0f : 0.3f + r.Unit() * 12.0f;
    ComputeContributions4(centre, n, scale, kind, *record);
    const ExpectedTaps want = ReferenceContributions(centre, n, scale, kind);
    SCOPED_TRACE(::testing::Message()
                 << "kind " << kind << " n " << n << " centre " << centre << " scale " << scale);
    ASSERT_EQ(record->first, want.first);
    ASSERT_EQ(record->last, want.last);
    EXPECT_GE(record->first, 0);
    EXPECT_LE(record->last, n);
    EXPECT_LT(record->first, record->last);
    double sum = 0;
    for (int k = 0; k < record->last - record->first; ++k) {
      for (int lane = 0; lane < 4; ++lane) ASSERT_EQ(record->weights[k][lane], want.weights[k]);
      sum += record->weights[k][0];
    }
    // Taps past the last significant one stay in the total but out of the range; each is
    // below 1.5/32768 of the sum.
    EXPECT_NEAR(sum, 1.0, 6 * 1.5 / 32768);
  }
}

TEST(ResampleContributions, LightLeadingTapsMoveToTheCentreTap) {
  // A Gaussian stretched 1000 times: its far taps weigh under 0.5/32768 of the sum.
  auto record = std::make_unique<FilterContribution4>();
  const float centre = 2000.5f, scale = 1000.0f;
  ComputeContributions4(centre, 4001, scale, 6, *record);
  EXPECT_GT(record->first, 1); // the window itself starts at 1
  EXPECT_LT(record->last, 4001);
  const ExpectedTaps want = ReferenceContributions(centre, 4001, scale, 6);
  // The dropped taps' weight lands on the tap at trunc(centre + 0.5), and the range sums to 1.
  const int c = 2001 - record->first;
  double sum = 0;
  for (int k = 0; k < record->last - record->first; ++k) {
    ASSERT_EQ(record->weights[k][0], want.weights[k]) << k;
    sum += record->weights[k][0];
  }
  const float h = record->weights[c + 1][0] / FilterWeight(6, ((2002.0f - centre) + 0.5f) / scale);
  EXPECT_GT(record->weights[c][0], FilterWeight(6, ((2001.0f - centre) + 0.5f) / scale) * h);
  // The light trailing taps stay in the total but out of the range, so the range sums to a
  // little under 1.
  EXPECT_GT(sum, 0.998);
  EXPECT_LT(sum, 1.0);
  // A Lanczos tap at integer distances weighs next to nothing: only the centre tap remains.
  ComputeContributions4(5.5f, 20, 1.0f, 5, *record);
  EXPECT_EQ(record->first, 5);
  EXPECT_EQ(record->last, 6);
  EXPECT_NEAR(record->weights[0][0], 1.0f, 1e-6);
  // A window wider than the record is refused instead of written past its end.
  EXPECT_THROW(ComputeContributions4(2500.0f, 5000, 2000.0f, 6, *record), PLErr);
}

TEST(ResampleContributions, ScalarRecordKeepsTheWindowAndCount) {
  auto record = std::make_unique<FilterContribution>();
  ComputeContributions(0.75f, 2, 1.0f, 1, *record); // triangle over a 2-sample row
  EXPECT_EQ(record->first, 0);
  EXPECT_EQ(record->last, 2);
  EXPECT_EQ(record->window, 2);
  EXPECT_EQ(record->count, 2);
  EXPECT_EQ(record->weights[0], 0.75f);
  EXPECT_EQ(record->weights[1], 0.25f);
  EXPECT_EQ(record->weights[2], 0.0f);
  ComputeContributions(0.25f, 2, 1.0f, 1, *record); // trunc(1.75) - trunc(-0.25)
  EXPECT_EQ(record->window, 1);
  EXPECT_EQ(record->count, 1);
  EXPECT_EQ(record->first, 0);
  EXPECT_EQ(record->last, 1);
  EXPECT_EQ(record->weights[0], 1.0f);
}

// A resize through double-precision sums over the taps of the contribution records.
std::vector<double> ReferenceResize(const PLImage& src, int dw, int dh, int kind, float blur) {
  const float rx = static_cast<float>(dw) / static_cast<float>(src.width);
  const float ry = static_cast<float>(dh) / static_cast<float>(src.height);
  const float sx = std::max(1.0f, 1.0f / rx) * blur, sy = std::max(1.0f, 1.0f / ry) * blur;
  auto cx = std::make_unique<FilterContribution4>();
  auto cy = std::make_unique<FilterContribution4>();
  std::vector<double> out(static_cast<size_t>(dw * dh * 4), 0.0);
  for (int y = 0; y < dh; ++y) {
    ComputeContributions4((static_cast<float>(y) + 0.5f) / ry, static_cast<int>(src.height), sy,
                          kind, *cy);
    for (int x = 0; x < dw; ++x) {
      ComputeContributions4((static_cast<float>(x) + 0.5f) / rx, static_cast<int>(src.width), sx,
                            kind, *cx);
      for (int c = 0; c < src.channels; ++c) {
        double sum = 0;
        for (int i = cy->first; i < cy->last; ++i)
          for (int j = cx->first; j < cx->last; ++j)
            sum += static_cast<double>(cy->weights[i - cy->first][0]) *
                   cx->weights[j - cx->first][0] * Get(src, j, i, c);
        out[static_cast<size_t>((y * dw + x) * 4 + c)] = sum;
      }
    }
  }
  return out;
}

TEST(Resize, MatchesADoublePrecisionSeparableReferenceForEveryKind) {
  const struct {
    int sw, sh, dw, dh;
    float blur;
  } sizes[] = {
      {13, 11, 7, 17, 1.0f}, {29, 5, 40, 9, 1.0f}, {17, 23, 6, 8, 1.6f}, {9, 9, 20, 4, 0.7f}};
  for (int kind = 0; kind <= 8; ++kind) {
    for (const auto& s : sizes) {
      for (int type : {kPLPixelFloat, kPLPixel8, kPLPixel16}) {
        const int channels = type == kPLPixel8 ? 3 : 4;
        PLImage src(s.sw, s.sh, channels, type, 0), dst(s.dw, s.dh, channels, type, 0);
        Fill(src, 100 + kind, -0.25f, 1.25f);
        ASSERT_EQ(PLResize(src, dst, kind, s.blur), 0);
        const float blur = kind == 7 ? 1.0f : s.blur;
        const std::vector<double> want =
            ReferenceResize(src, s.dw, s.dh, kind == 7 ? 8 : kind, blur);
        const double maxValue = type == kPLPixel8 ? 255 : 65535;
        for (int y = 0; y < s.dh; ++y)
          for (int x = 0; x < s.dw; ++x)
            for (int c = 0; c < channels; ++c) {
              const double w = want[static_cast<size_t>((y * s.dw + x) * 4 + c)];
              const float got = Get(dst, x, y, c);
              if (type == kPLPixelFloat) {
                ASSERT_NEAR(got, w, 1e-6) << "kind " << kind << " at " << x << "," << y;
              } else {
                const double clamped = std::min(std::max(w, 0.0), maxValue);
                ASSERT_NEAR(got, std::floor(clamped + 0.5), 1.0)
                    << "kind " << kind << " type " << type;
              }
            }
      }
    }
  }
}

// The resize in plain float steps, one tap at a time: vertical into an accumulation line (zero
// weights skipped), then horizontal from 0, then the write rule. The engine must give its bits.
std::vector<float> PlainFloatResize(const PLImage& src, int dw, int dh, int kind, float blur) {
  const int sw = static_cast<int>(src.width), sh = static_cast<int>(src.height);
  const float rx = static_cast<float>(dw) / static_cast<float>(sw);
  const float ry = static_cast<float>(dh) / static_cast<float>(sh);
  const float sx = std::max(1.0f, 1.0f / rx) * blur, sy = std::max(1.0f, 1.0f / ry) * blur;
  auto cx = std::make_unique<FilterContribution4>();
  auto cy = std::make_unique<FilterContribution4>();
  std::vector<float> out(static_cast<size_t>(dw * dh * 4)), acc(static_cast<size_t>(sw * 4));
  for (int y = 0; y < dh; ++y) {
    ComputeContributions4((static_cast<float>(y) + 0.5f) / ry, sh, sy, kind, *cy);
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int i = cy->first; i < cy->last; ++i) {
      const float w = cy->weights[i - cy->first][0];
      if (w == 0.0f) continue;
      for (int k = 0; k < sw; ++k)
        for (int c = 0; c < 4; ++c) {
          const float v = c < src.channels ? Get(src, k, i, c) : 0.0f;
          acc[static_cast<size_t>(k * 4 + c)] = v * w + acc[static_cast<size_t>(k * 4 + c)];
        }
    }
    for (int j = 0; j < dw; ++j) {
      ComputeContributions4((static_cast<float>(j) + 0.5f) / rx, sw, sx, kind, *cx);
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (int k = cx->first; k < cx->last; ++k)
          sum = sum + cx->weights[k - cx->first][0] * acc[static_cast<size_t>(k * 4 + c)];
        out[static_cast<size_t>((y * dw + j) * 4 + c)] = sum;
      }
    }
  }
  return out;
}

TEST(Resize, GivesTheBitsOfPlainFloatStepsForEveryKind) {
  for (int kind = 0; kind <= 8; ++kind) {
    for (int type : {0 + kPLPixelFloat, 0 + kPLPixel8, 0 + kPLPixel16, -1, -2}) {
      // -1 and -2: float and 16-bit again, on the baseline kernels.
      const PLScopedKernelLevel held(PLKernelFamily::Resize, vtest::BaselineIf(type < 0));
      if (type < 0) type = type == -1 ? kPLPixelFloat : kPLPixel16;
      PLImage src(31, 27, 4, type, 1), dst(12, 41, 4, type, 0);
      Fill(src, 200 + kind, -0.5f, 1.5f);
      ASSERT_EQ(PLResize(src, dst, kind, 1.3f), 0);
      const std::vector<float> want =
          PlainFloatResize(src, 12, 41, kind == 7 ? 8 : kind, kind == 7 ? 1.0f : 1.3f);
      for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 12; ++x)
          for (int c = 0; c < 4; ++c) {
            float w = want[static_cast<size_t>((y * 12 + x) * 4 + c)];
            if (type != kPLPixelFloat) {
              const float maximum = type == kPLPixel8 ? 255.0f : 65535.0f;
              w = w > 0.0f ? w : 0.0f;
              w = static_cast<float>(static_cast<int>((w < maximum ? w : maximum) + 0.5f));
            }
            const float got = Get(dst, x, y, c);
            ASSERT_EQ(std::memcmp(&got, &w, sizeof(float)), 0)
                << "kind " << kind << " type " << type << " at " << x << "," << y << "," << c
                << ": " << got << " vs " << w;
          }
    }
  }
}

// Enlarging by about 2 gives every output four taps on neighbouring pixels, which the widest
// kernels take four outputs at a time: against the plain float steps on finite values, and
// against the baseline kernels where non-finite values and -0 meet (every NaN rule is then the
// same code's), on widths that leave every count of outputs after the last group of four.
TEST(Resize, FourTapRowsGiveTheBitsOfThePlainSteps) {
  for (int32_t width : {37, 38, 39, 40}) {
    PLImage src(width, 5, 4, kPLPixelFloat, 0);
    Fill(src, 300 + width, -0.5f, 1.5f);
    const int32_t dw = 2 * width + 1, dh = 9;
    PLImage wide(dw, dh, 4, kPLPixelFloat, 0), plain(dw, dh, 4, kPLPixelFloat, 0);
    const std::vector<float> want = PlainFloatResize(src, dw, dh, 6, 1.0f);
    vtest::AtEveryKernelLevel(PLKernelFamily::Resize, [&] {
      ASSERT_EQ(PLResize(src, wide, 6, 1.0f), 0);
      for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x)
          for (int c = 0; c < 4; ++c) {
            const float got = Get(wide, x, y, c),
                        w = want[static_cast<size_t>((y * dw + x) * 4 + c)];
            ASSERT_EQ(std::memcmp(&got, &w, sizeof(float)), 0) << width << ": " << x << "," << y;
          }
    });
    const float special[] = {
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), -0.0f};
    for (int i = 0; i < 12; ++i) Set(src, (i * 7) % width, i % 5, i % 4, special[i % 5]);
    // A row of -0 (sums of -0 products stay -0 only where they start from -0), and NaNs of both
    // signs side by side (the operand order decides which passes on).
    for (int x = 0; x < width; ++x) Set(src, x, 2, 1, -0.0f);
    for (int x = 0; x + 1 < width; x += 6) {
      Set(src, x, 3, 2, special[0]);
      Set(src, x + 1, 3, 2, special[1]);
    }
    {
      const PLScopedKernelLevel held(PLKernelFamily::Resize, kPLSimdBaseline);
      ASSERT_EQ(PLResize(src, plain, 6, 1.0f), 0);
    }
    for (const int32_t workers : {1, 3, 8}) {
      vtest::Processors guard(workers);
      vtest::AtEveryKernelLevel(PLKernelFamily::Resize, [&] {
        ASSERT_EQ(PLResize(src, wide, 6, 1.0f), 0);
        EXPECT_TRUE(SamePixels(wide, plain)) << width << ", workers " << workers;
      });
    }
  }
}

PLImage* RowImage(const std::vector<float>& values, int height = 1) {
  auto* image = new PLImage(static_cast<int64_t>(values.size()), height, 1, kPLPixelFloat, 0);
  for (int y = 0; y < height; ++y)
    for (size_t x = 0; x < values.size(); ++x)
      Set(*image, static_cast<int64_t>(x), y, 0, values[x]);
  return image;
}

TEST(Resize, WorkedExamples) {
  // Box, enlarging by 2: pixel j takes source pixel floor((j + 0.5) / 2).
  std::unique_ptr<PLImage> row(RowImage({10, 20, 30, 40, 50}));
  PLImage wide(10, 1, 1, kPLPixelFloat, 0);
  ASSERT_EQ(PLResize(*row, wide, 0, 1.0f), 0);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(Get(wide, j, 0, 0), 10.0f * (j / 2 + 1)) << j;

  // Triangle, (a, b) to width 4.
  std::unique_ptr<PLImage> pair(RowImage({100, 200}));
  PLImage four(4, 1, 1, kPLPixelFloat, 0);
  ASSERT_EQ(PLResize(*pair, four, 1, 1.0f), 0);
  const float wantFour[4] = {100, 125, 175, 200};
  for (int j = 0; j < 4; ++j) EXPECT_EQ(Get(four, j, 0, 0), wantFour[j]) << j;

  // A source of width 1: every column is the one sample.
  std::unique_ptr<PLImage> narrow(RowImage({7}, 3));
  Set(*narrow, 0, 1, 0, 9);
  Set(*narrow, 0, 2, 0, 11);
  PLImage spread(5, 3, 1, kPLPixelFloat, 0);
  ASSERT_EQ(PLResize(*narrow, spread, 2, 1.0f), 0);
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(Get(spread, x, 0, 0), 7.0f);
    EXPECT_EQ(Get(spread, x, 1, 0), 9.0f);
    EXPECT_EQ(Get(spread, x, 2, 0), 11.0f);
  }

  // Kind 7 is kind 8 with blur 1, whatever blur is passed.
  PLImage src(23, 19, 4, kPLPixelFloat, 0), a(9, 31, 4, kPLPixelFloat, 0),
      b(9, 31, 4, kPLPixelFloat, 0);
  Fill(src, 3);
  ASSERT_EQ(PLResize(src, a, 7, 3.7f), 0);
  ASSERT_EQ(PLResize(src, b, 8, 1.0f), 0);
  EXPECT_TRUE(SamePixels(a, b));
}

TEST(Resize, SameSizeCopiesThroughTheWriteRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::unique_ptr<PLImage> src(RowImage({2.6f, 300.0f, -1.0f, nan, 70000.0f, 254.5f}));
  PLImage to8(6, 1, 1, kPLPixel8, 0), to16(6, 1, 1, kPLPixel16, 0);
  ASSERT_EQ(PLResize(*src, to8, 5, 9.0f), 0); // no filtering, whatever the kind and blur
  ASSERT_EQ(PLResize(*src, to16, 1, 1.0f), 0);
  const float want8[6] = {3, 255, 0, 0, 255, 255}, want16[6] = {3, 300, 0, 0, 65535, 255};
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(Get(to8, x, 0, 0), want8[x]) << x;
    EXPECT_EQ(Get(to16, x, 0, 0), want16[x]) << x;
  }
  // Four channels, wide enough for the vector writers, on both kernel sets.
  const float pattern[6] = {2.6f, 300.0f, -1.0f, nan, 70000.0f, 254.5f};
  PLImage wide(9, 2, 4, kPLPixelFloat, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 9; ++x)
      for (int c = 0; c < 4; ++c) Set(wide, x, y, c, pattern[(x * 4 + c + y) % 6]);
  for (bool baseline : {false, true}) {
    const PLScopedKernelLevel held(PLKernelFamily::Resize, vtest::BaselineIf(baseline));
    PLImage wide8(9, 2, 4, kPLPixel8, 1), wide16(9, 2, 4, kPLPixel16, 0);
    ASSERT_EQ(PLResize(wide, wide8, 1, 1.0f), 0);
    ASSERT_EQ(PLResize(wide, wide16, 1, 1.0f), 0);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 9; ++x)
        for (int c = 0; c < 4; ++c) {
          const int i = (x * 4 + c + y) % 6;
          EXPECT_EQ(Get(wide8, x, y, c), want8[i]) << x << "," << c << " baseline " << baseline;
          EXPECT_EQ(Get(wide16, x, y, c), want16[i]) << x << "," << c << " baseline " << baseline;
        }
  }
  // 8-bit into float keeps 0..255; one channel into four gives (v, 0, 0, 0).
  PLImage bytes(2, 1, 1, kPLPixel8, 0), floats(2, 1, 4, kPLPixelFloat, 0);
  Set(bytes, 0, 0, 0, 200);
  Set(bytes, 1, 0, 0, 17);
  Fill(floats, 5);
  ASSERT_EQ(PLResize(bytes, floats, 1, 1.0f), 0);
  EXPECT_EQ(Get(floats, 0, 0, 0), 200.0f);
  EXPECT_EQ(Get(floats, 1, 0, 0), 17.0f);
  for (int c = 1; c < 4; ++c) EXPECT_EQ(Get(floats, 1, 0, c), 0.0f);
}

TEST(Resize, EmptyAndInvalidInputs) {
  PLImage src(4, 4, 4, kPLPixelFloat, 0);
  Fill(src, 9);
  float cell[4] = {1, 2, 3, 4};
  PLImage noRows(cell, 1, 0, 4, kPLPixelFloat, 0);
  EXPECT_EQ(PLResize(src, noRows, 1, 1.0f), 0);
  PLImage noColumns(cell, 0, 1, 4, kPLPixelFloat, 0);
  EXPECT_EQ(PLResize(src, noColumns, 1, 1.0f), 7);

  // A source without pixels: the destination is cleared and the result is 7.
  PLImage emptySource(cell, 0, 3, 4, kPLPixelFloat, 0);
  PLImage dst(3, 3, 4, kPLPixelFloat, 0);
  Fill(dst, 4);
  EXPECT_EQ(PLResize(emptySource, dst, 1, 1.0f), 7);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Get(dst, x, y, 2), 0.0f);

  // Half floats and blur factors that are not positive finite numbers are refused, the
  // destination cleared.
  PLImage half(3, 3, 4, kPLPixelHalf, 0);
  EXPECT_EQ(PLResize(src, half, 1, 1.0f), 5);
  EXPECT_EQ(PLResize(half, dst, 1, 1.0f), 5);
  for (float blur : {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::quiet_NaN()}) {
    Fill(dst, 4);
    EXPECT_EQ(PLResize(src, dst, 6, blur), 5) << blur;
    EXPECT_EQ(Get(dst, 1, 1, 1), 0.0f);
  }
  // Kind 7 replaces the blur, so a bad one does not matter there.
  EXPECT_EQ(PLResize(src, dst, 7, std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(Resize, OrientationPaddingAndThreadCountDoNotChangeTheResult) {
  // Tall enough for several threads once the processor count allows them.
  const int sw = 37, sh = 300, dw = 21, dh = 160;
  for (int type : {kPLPixelFloat, kPLPixel8}) {
    PLImage src(sw, sh, 4, type, 0);
    Fill(src, 77);
    PLImage want(dw, dh, 4, type, 0);
    {
      Processors one(1);
      ASSERT_EQ(PLResize(src, want, 5, 1.0f), 0);
    }
    Processors eight(8);
    PaddedImage upSrc(sw, sh, 4, type, 1), upDst(dw, dh, 4, type, 1);
    PaddedImage downDst(dw, dh, 4, type, 0);
    CopyLogical(*upSrc, src);
    ASSERT_EQ(PLResize(*upSrc, *upDst, 5, 1.0f), 0);
    ASSERT_EQ(PLResize(src, *downDst, 5, 1.0f), 0);
    EXPECT_TRUE(SamePixels(want, *upDst)) << type;
    EXPECT_TRUE(SamePixels(want, *downDst)) << type;
    // Row padding is not pixel data and stays as it was.
    EXPECT_TRUE(upDst.PaddingIntact());
  }
  // Same size, bottom-up source into a top-down destination: the same picture the right way up.
  PaddedImage up(5, 4, 3, kPLPixel8, 1);
  Fill(*up, 8);
  PLImage down(5, 4, 3, kPLPixel8, 0);
  ASSERT_EQ(PLResize(*up, down, 0, 1.0f), 0);
  EXPECT_TRUE(SamePixels(*up, down));
}

// The resize of an image's 8-bit copy, its rows converted as they are read, gives the bits of
// the resize of the whole copy: float values around the rounding steps, below 0, above 1, not
// numbers and infinite; every 16-bit value; an 8-bit image at another maximum; shrunk, grown
// and at the same size.
TEST(Resize, EightBitCopyRowsGiveTheBitsOfTheWholeCopy) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> odd = {nan, inf, -inf, -0.0f, -0.3f, 1.7f};
  // A few steps either side of where the copy's rounding turns.
  for (float step : {0.5f, 1.5f, 127.5f, 254.5f}) {
    float v = step / 255.0f;
    for (int i = 0; i < 4; ++i) v = std::nextafter(v, 0.0f);
    for (int i = 0; i < 9; ++i, v = std::nextafter(v, 1.0f)) odd.push_back(v);
  }
  auto floats = NewImage(96, 64, 4, kPLPixelFloat);
  auto shorts = NewImage(256, 256, 4, kPLPixel16);
  auto bytes = NewImage(40, 30, 4, kPLPixel8);
  bytes->maxValue = 200.0f;
  Rand15 r(7);
  for (int64_t y = 0; y < 256; ++y)
    for (int64_t x = 0; x < 256; ++x)
      for (int32_t c = 0; c < 4; ++c) {
        const uint32_t v = static_cast<uint32_t>(y * 256 + x);
        At<uint16_t>(*shorts, x, y, c) =
            static_cast<uint16_t>(c == 0 ? v : (v * (c + 2) * 37u) & 0xFFFFu);
        if (x < 96 && y < 64) {
          const size_t k = static_cast<size_t>(r.Next()) % (2 * odd.size());
          At<float>(*floats, x, y, c) = k < odd.size() ? odd[k] : r.Unit();
        }
        if (x < 40 && y < 30) At<uint8_t>(*bytes, x, y, c) = static_cast<uint8_t>(r.Next() & 0xFF);
      }
  for (PLImage* source : {floats.get(), shorts.get(), bytes.get()}) {
    auto copy = NewImage(source->width, source->height, 4, kPLPixel8);
    ASSERT_EQ(PLCopyConvertCentered(copy.get(), source), 0);
    for (const auto& [w, h] : {std::pair<int64_t, int64_t>{23, 17},
                               {source->width + 9, source->height + 5},
                               {source->width, source->height}}) {
      SCOPED_TRACE(std::to_string(source->pixelType) + " to " + std::to_string(w) + "x" +
                   std::to_string(h));
      auto want = NewImage(w, h, 4, kPLPixel8);
      auto got = NewImage(w, h, 4, kPLPixel8);
      ASSERT_EQ(PLResizeCPU(*copy, *want, 2, 1.0f, true), 0);
      ASSERT_EQ(PLResizeEightBitCopyCPU(*source, *got, 2, 1.0f), 0);
      EXPECT_TRUE(SamePixels(*want, *got));
    }
  }
  auto half = NewImage(8, 8, 4, kPLPixelHalf);
  auto three = NewImage(8, 8, 3, kPLPixelFloat);
  auto small = NewImage(4, 4, 4, kPLPixel8);
  EXPECT_EQ(PLResizeEightBitCopyCPU(*half, *small, 2, 1.0f), kPLErrInvalid);
  EXPECT_EQ(PLResizeEightBitCopyCPU(*three, *small, 2, 1.0f), kPLErrInvalid);
}

TEST(ResampleLines, BuffersAndResamplerSetUp) {
  Float4Buffer line;
  ASSERT_EQ(line.allocate(5, 2), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(line.data) % 16, 0u);
  float* first = line.data;
  EXPECT_EQ(line.allocate(5, 2), 0);
  EXPECT_EQ(line.data, first); // same size: unchanged
  line.clear();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(line.data[i], 0.0f);
  line.release();
  EXPECT_EQ(line.data, nullptr);

  Resampler r;
  ASSERT_EQ(r.setup(100, 80, 50, 20, 5, 1.0f), 0);
  EXPECT_EQ(r.ringLength, 24); // ceil(2 * 3 * 4)
  EXPECT_EQ(r.outputLine.width, 50);
  EXPECT_EQ(r.accumulationLine.width, 100);
  EXPECT_FLOAT_EQ(r.horizontalScale, 0.5f);
  EXPECT_FLOAT_EQ(r.verticalScale, 0.25f);
  EXPECT_EQ(r.verticalOffset, 0.5f);
  EXPECT_EQ(r.ring[3].tag, -1);
  ASSERT_EQ(r.setup(10, 10, 40, 40, 0, 1.0f), 0);
  EXPECT_EQ(r.ringLength, 1); // box: half 0.5
  const Transform3x3 t;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(t.m[i], i % 4 == 0 ? 1.0 : 0.0);

  // Row converters: lanes beyond the channel count are 0 on reading.
  PLImage rgb(2, 1, 3, kPLPixel16, 0);
  Set(rgb, 1, 0, 0, 65535);
  Set(rgb, 1, 0, 2, 12);
  Float4Buffer two;
  ASSERT_EQ(two.allocate(2, 1), 0);
  for (int i = 0; i < 8; ++i) two.data[i] = 5.0f;
  ReadRowToFloat4(rgb, two, 0);
  EXPECT_EQ(two.data[4], 65535.0f);
  EXPECT_EQ(two.data[6], 12.0f);
  EXPECT_EQ(two.data[7], 0.0f);
  // Clearing zeroes the pixels of every row, either way, and ignores a null image.
  for (bool zeroOperation : {false, true}) {
    PaddedImage padded(3, 4, 2, kPLPixel16, 1);
    Fill(*padded, 12);
    PLClearImage(&*padded, zeroOperation);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(Get(*padded, x, y, 1), 0.0f);
    EXPECT_TRUE(padded.PaddingIntact());
  }
  PLClearImage(nullptr, false);
  PLImage half(2, 1, 3, kPLPixelHalf, 0);
  for (int i = 0; i < 8; ++i) two.data[i] = 5.0f;
  ReadRowToFloat4(half, two, 0); // no converter: untouched
  EXPECT_EQ(two.data[0], 5.0f);
}

} // namespace
