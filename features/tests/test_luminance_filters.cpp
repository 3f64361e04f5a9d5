// Luminance conversions, the float-plane convolutions and blur against direct references, the
// gradients of a ramp, and pyramids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "features/numerics/FloatSpans.h"
#include "features/planes/FeatureKernels.h"
#include "features/planes/FloatFilters.h"
#include "features/planes/Luminance.h"
#include "features/planes/PlaneResize.h"
#include "features/tracking/FloatPyramid.h"
#include "features_test_util.h"

namespace {

using vtest::At;
using vtest::Code;

void FillRandom(QV_FloatImage& img, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int64_t i = 0; i < img.pixelCount(); ++i) img.data[i] = u(rng);
}

FeatureKernel RandomKernel(int32_t width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  FeatureKernel k;
  k.width = width;
  for (int32_t i = 0; i < width; ++i) k.taps[i] = u(rng);
  return k;
}

TEST(Luminance, ValuesByDepthAndChannels) {
  auto rgb = vtest::NewImage(2, 2, 3, kPLPixel8);
  vtest::Set<uint8_t>(*rgb, 1, 1, {255, 255, 255});
  QV_FloatImage out;
  convertToLuminancePlain(*rgb, out);
  ASSERT_EQ(out.width, 2);
  EXPECT_EQ(out.data[0], 0.0f);
  EXPECT_EQ(out.data[1], 0.0f);
  EXPECT_EQ(out.data[2], 0.0f);
  EXPECT_NEAR(out.data[3], 1.0f, 1e-6f);

  auto grey16 = vtest::NewImage(1, 1, 1, kPLPixel16);
  At<uint16_t>(*grey16, 0, 0) = 65535;
  convertToLuminance(*grey16, out, false);
  EXPECT_NEAR(out.data[0], 1.0f, 1e-6f);

  auto two = vtest::NewImage(1, 1, 2, kPLPixelFloat);
  vtest::Set<float>(*two, 0, 0, {2.5f, 0.5f});
  convertToLuminance(*two, out, false);
  EXPECT_EQ(out.data[0], 1.5f);

  // Float values stay as they are; row 0 of the plane is logical row 0 of a bottom-up image;
  // a plane with enough storage is reused.
  auto up = vtest::NewImage(3, 2, 4, kPLPixelFloat, 1);
  vtest::Set<float>(*up, 2, 0, {2.5f, 2.5f, 2.5f, 0.0f});
  QV_FloatImage big;
  ASSERT_EQ(big.create(10, 10), 0);
  float* storage = big.data;
  convertToLuminance(*up, big, false);
  EXPECT_EQ(big.data, storage);
  EXPECT_EQ(big.width, 3);
  EXPECT_FLOAT_EQ(big.data[2], 2.5f);
  EXPECT_EQ(big.data[5], 0.0f);

  // Every 8-bit RGBA pixel of a row, whatever its place in the row, with the wide vectors and
  // the baseline ones.
  auto rgba = vtest::NewImage(37, 3, 4, kPLPixel8);
  std::mt19937 rng(3);
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < 37; ++x)
      for (int c = 0; c < 4; ++c) At<uint8_t>(*rgba, x, y, c) = uint8_t(rng());
  for (const bool baseline : {false, true}) {
    const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
    convertToLuminance(*rgba, out, false);
    for (int64_t y = 0; y < 3; ++y)
      for (int64_t x = 0; x < 37; ++x) {
        const float l = 0.299f * float(At<uint8_t>(*rgba, x, y, 0)) +
                        0.587f * float(At<uint8_t>(*rgba, x, y, 1)) +
                        0.114f * float(At<uint8_t>(*rgba, x, y, 2));
        ASSERT_EQ(out.data[y * 37 + x], l * 0.003921569f) << x << "," << y << " " << baseline;
      }
  }

  auto half = vtest::NewImage(2, 2, 4, kPLPixelHalf);
  EXPECT_EQ(Code([&] { convertToLuminance(*half, out, false); }), kPLErrInvalid);
}

// A copy taken during the conversion holds the input's logical rows (a bottom-up input into a
// top-down copy too) and leaves the plane as a plain conversion makes it, at any thread count;
// a copy of another layout is refused.
TEST(Luminance, CopyTakenWhileConverting) {
  for (const int32_t bottomUp : {0, 1})
    for (const bool thresholded : {false, true})
      for (const int threads : {1, 8}) {
        auto rgba = vtest::NewImage(37, 29, 4, kPLPixel8, bottomUp);
        std::mt19937 rng(7);
        for (int64_t y = 0; y < 29; ++y)
          for (int64_t x = 0; x < 37; ++x)
            for (int c = 0; c < 4; ++c) At<uint8_t>(*rgba, x, y, c) = uint8_t(rng());
        auto copy = vtest::NewImage(37, 29, 4, kPLPixel8);
        QV_FloatImage plain, copying;
        vtest::WithProcessors(threads, [&] {
          convertToLuminance(*rgba, plain, thresholded);
          convertToLuminance(*rgba, copying, thresholded, copy.get());
        });
        ASSERT_EQ(copying.pixelCount(), plain.pixelCount());
        EXPECT_EQ(std::memcmp(copying.data, plain.data, size_t(plain.pixelCount()) * sizeof(float)),
                  0);
        for (int64_t y = 0; y < 29; ++y)
          ASSERT_EQ(std::memcmp(copy->RawPixelAddress(0, y), rgba->PixelAddress(0, y), 37 * 4), 0)
              << y << " bottom-up " << bottomUp;
      }
  auto rgba = vtest::NewImage(5, 4, 4, kPLPixel8);
  QV_FloatImage out;
  const vtest::ImagePtr others[] = {vtest::NewImage(5, 3, 4, kPLPixel8),
                                    vtest::NewImage(5, 4, 3, kPLPixel8),
                                    vtest::NewImage(5, 4, 4, kPLPixel16)};
  for (const auto& other : others)
    EXPECT_EQ(Code([&] { convertToLuminance(*rgba, out, false, other.get()); }), kPLErrInvalid);
}

// The luminance resized with no full-size plane gives the bits of the conversion followed by the
// plane resize, and its copy holds every logical row once: reductions (one so strong that rows
// fall between the windows), a same-size filter and enlargements, odd sizes, depths, bottom-up
// inputs, 1, 3 and 8 threads and both vector widths, one resizer kept over more shapes than it
// keeps. Bad images, copies and settings are refused as the plain path refuses them.
TEST(Luminance, ResizedEqualsConvertedThenResized) {
  struct Case {
    int32_t sw, sh, dw, dh, channels, type, bottomUp, kind;
    float blur;
  };
  const Case cases[] = {
      {97, 61, 64, 41, 4, kPLPixel8, 0, 4, 1.5f},     {37, 29, 37, 29, 3, kPLPixel16, 1, 4, 1.0f},
      {53, 17, 20, 70, 1, kPLPixelFloat, 1, 4, 2.0f}, {200, 150, 13, 9, 4, kPLPixel8, 0, 1, 1.0f},
      {5, 3, 9, 7, 2, kPLPixel8, 0, 5, 1.0f},         {1, 1, 3, 2, 4, kPLPixel8, 1, 4, 1.5f},
      {131, 75, 87, 50, 4, kPLPixel8, 1, 4, 1.5f}};
  QV_PlaneResizer resizer;
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases)
      for (const int threads : {1, 3, 8})
        for (const bool baseline : {false, true}) {
          SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh
                                          << " threads " << threads << " baseline " << baseline);
          auto image = vtest::NewImage(c.sw, c.sh, c.channels, c.type, c.bottomUp);
          std::mt19937 rng(uint32_t(c.sw * 31 + c.dh + round));
          for (int64_t y = 0; y < c.sh; ++y) {
            uint8_t* row = image->RawPixelAddress(0, y);
            if (c.type == kPLPixelFloat)
              for (int64_t i = 0; i < c.sw * c.channels; ++i)
                reinterpret_cast<float*>(row)[i] = float(rng() % 1000) / 997.0f - 0.25f;
            else
              for (int64_t i = 0; i < c.sw * image->bytesPerPixel; ++i) row[i] = uint8_t(rng());
          }
          auto copy = vtest::NewImage(c.sw, c.sh, c.channels, c.type);
          for (int64_t y = 0; y < c.sh; ++y)
            std::memset(copy->RawPixelAddress(0, y), 0xa5, size_t(c.sw * image->bytesPerPixel));
          QV_FloatImage full, plain, fused;
          ASSERT_EQ(plain.create(c.dw, c.dh), 0);
          ASSERT_EQ(fused.create(c.dw, c.dh), 0);
          const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
          vtest::WithProcessors(threads, [&] {
            convertToLuminancePlain(*image, full);
            ASSERT_EQ(PLResizePlane(full, plain, c.kind, c.blur), 0);
            ASSERT_EQ(resizeLuminance(*image, fused, c.kind, c.blur, resizer, copy.get()), 0);
          });
          ASSERT_EQ(std::memcmp(fused.data, plain.data, size_t(plain.pixelCount()) * sizeof(float)),
                    0);
          for (int64_t y = 0; y < c.sh; ++y)
            ASSERT_EQ(std::memcmp(copy->RawPixelAddress(0, y), image->PixelAddress(0, y),
                                  size_t(c.sw * image->bytesPerPixel)),
                      0)
                << "copy row " << y;
        }

  auto rgba = vtest::NewImage(9, 7, 4, kPLPixel8);
  QV_FloatImage out, none;
  ASSERT_EQ(out.create(5, 4), 0);
  auto half = vtest::NewImage(9, 7, 4, kPLPixelHalf), shorter = vtest::NewImage(9, 6, 4, kPLPixel8);
  EXPECT_EQ(Code([&] { resizeLuminance(*half, out, 4, 1.5f, resizer); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { resizeLuminance(*rgba, out, 4, 1.5f, resizer, shorter.get()); }),
            kPLErrInvalid);
  EXPECT_EQ(resizeLuminance(*rgba, out, 4, 0.0f, resizer), kPLErrInvalid);
  EXPECT_EQ(resizeLuminance(*rgba, out, 4, NAN, resizer), kPLErrInvalid);
  EXPECT_EQ(resizeLuminance(*rgba, none, 4, 1.5f, resizer), kPLErrIncompatible);
}

TEST(Luminance, ThresholdedSplitsTwoPopulationsAtTheirBalance) {
  auto img = vtest::NewImage(8, 4, 1, kPLPixel8);
  for (int64_t y = 0; y < 4; ++y)
    for (int64_t x = 4; x < 8; ++x) At<uint8_t>(*img, x, y) = 255;
  QV_FloatImage plain, out;
  convertToLuminancePlain(*img, plain);
  const float level = histogramBalanceLevel(plain);
  EXPECT_GT(level, 0.0f);
  EXPECT_LT(level, 1.0f);
  convertToLuminance(*img, out, true);
  for (int64_t y = 0; y < 4; ++y)
    for (int64_t x = 0; x < 8; ++x) ASSERT_EQ(out.data[y * 8 + x], x < 4 ? 0.0f : 1.0f);
  QV_FloatImage thresholded;
  convertToLuminanceThresholded(*img, thresholded);
  ASSERT_EQ(thresholded.width, 8);
  ASSERT_EQ(thresholded.height, 4);
  EXPECT_TRUE(std::equal(out.data, out.data + 32, thresholded.data));

  // Unequal populations: the cursors meet inside the heavier one.
  QV_FloatImage values;
  ASSERT_EQ(values.create(10, 1), 0);
  const float v[10] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f, NAN};
  std::copy(v, v + 10, values.data);
  EXPECT_EQ(histogramBalanceLevel(values), 25.0f / 255.0f);
}

TEST(Luminance, RegionIsClippedAndMustFitItsPlane) {
  auto img = vtest::NewImage(6, 5, 4, kPLPixel16);
  for (int64_t y = 0; y < 5; ++y)
    for (int64_t x = 0; x < 6; ++x)
      vtest::Set<uint16_t>(*img, x, y, {uint16_t(1000 * x + 100 * y), 0, 0, 0});
  QV_FloatImage window;
  ASSERT_EQ(window.create(5, 5), 0);
  window.zero();
  convertRegionToLuminance(*img, window, -3, 2, 1, 9);
  // Clipped to columns 0..1 and rows 2..4, written from the plane's first sample.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 2; ++x)
      EXPECT_FLOAT_EQ(window.row(y)[x], 0.299f * float(1000 * x + 100 * (y + 2)) * 1.5259022e-05f);
  EXPECT_EQ(window.row(0)[2], 0.0f);
  EXPECT_EQ(Code([&] { convertRegionToLuminance(*img, window, 0, 0, 5, 0); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { convertRegionToLuminance(*img, window, 7, 0, 9, 3); }), 0); // empty
}

// The weighted sum of spans, several vectors at a time, gives each element the plain sum's bits
// (any NaN for a NaN): every length up to past twice the widest block of vectors, spans at
// unaligned places, one to many terms, with NaN, infinities and -0 among the samples, with the
// wide vectors and the baseline ones.
TEST(FloatSpans, WeightedSumEqualsThePlainSum) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> data(4096), weights(16);
  for (float& v : data) v = u(rng);
  for (float& v : weights) v = u(rng);
  const float odd[] = {NAN, INFINITY, -INFINITY, -0.0f};
  for (int32_t k = 0; k < 24; ++k) data[rng() % 1200] = odd[k % 4];
  weights[5] = -0.0f;
  for (const bool baseline : {false, true})
    for (const int32_t count : {1, 2, 7, 16})
      for (int64_t n = 0; n <= 140; ++n) {
        const float* spans[16];
        for (int32_t k = 0; k < count; ++k) spans[k] = data.data() + 1 + 37 * k + n % 5;
        std::vector<float> out(size_t(n) + 1, 9.0f);
        const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
        float_spans::WeightedSum(spans, weights.data(), count, out.data(), n);
        for (int64_t i = 0; i < n; ++i) {
          float a = 0.0f;
          for (int32_t k = 0; k < count; ++k) a = a + spans[k][i] * weights[size_t(k)];
          const float got = out[size_t(i)];
          ASSERT_TRUE(std::isnan(a) ? std::isnan(got) : std::memcmp(&got, &a, sizeof a) == 0)
              << n << " " << i << " " << count << " " << baseline << ": " << got << " vs " << a;
        }
        EXPECT_EQ(out[size_t(n)], 9.0f); // nothing past the end
      }
}

// The scaled sums give each element the plain expression's bits, at every length up to past five
// wide vectors, with the output apart from the inputs or over either of them, at both widths.
TEST(FloatSpans, ScaledAddAndSubtractEqualThePlainExpressions) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> a(64), b(64);
  for (float& v : a) v = u(rng);
  for (float& v : b) v = u(rng);
  const float s = u(rng), t = u(rng);
  for (const bool baseline : {false, true})
    for (int64_t n = 0; n <= 45; ++n)
      for (const int into : {0, 1, 2}) { // apart, over a, over b
        std::vector<float> x(a), y(b), sum(size_t(n) + 1, 9.0f), difference(size_t(n) + 1, 9.0f);
        std::vector<float> x2(a), y2(b);
        float* outSum = into == 0 ? sum.data() : (into == 1 ? x.data() : y.data());
        float* outDifference = into == 0 ? difference.data() : (into == 1 ? x2.data() : y2.data());
        const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
        float_spans::ScaledAdd(outSum, x.data(), s, y.data(), n);
        float_spans::ScaledSubtract(outDifference, x2.data(), s, y2.data(), t, n);
        for (int64_t i = 0; i < n; ++i) {
          const float plainSum = a[size_t(i)] + s * b[size_t(i)];
          const float plainDifference = a[size_t(i)] - s * b[size_t(i)] - t;
          ASSERT_EQ(std::memcmp(&outSum[i], &plainSum, sizeof(float)), 0)
              << n << " " << i << " " << into;
          ASSERT_EQ(std::memcmp(&outDifference[i], &plainDifference, sizeof(float)), 0)
              << n << " " << i << " " << into;
        }
        if (into == 0) {
          EXPECT_EQ(sum[size_t(n)], 9.0f); // nothing past the end
          EXPECT_EQ(difference[size_t(n)], 9.0f);
        }
      }
}

TEST(FloatConvolution, PassesMatchTheDirectSumAndZeroTheirEnds) {
  for (auto [w, h, kw, kh] :
       {std::tuple{31, 17, 7, 5}, {9, 12, 3, 11}, {5, 4, 7, 1}, {40, 3, 1, 3}}) {
    QV_FloatImage in, out;
    ASSERT_EQ(in.create(w, h), 0);
    FillRandom(in, uint32_t(w * h));
    const FeatureKernel kx = RandomKernel(kw, 1), ky = RandomKernel(kh, 2);
    ASSERT_EQ(convolveSeparable(in, out, kx, ky), 0);
    // The reference: rows, then columns, each a reversed-kernel sum from 0.
    std::vector<float> tmp(size_t(w) * h, 0.0f), ref(size_t(w) * h, 0.0f);
    const int rx = kw / 2, ry = kh / 2;
    for (int y = 0; y < h; ++y)
      for (int x = rx; x < w - rx; ++x) {
        float s = 0.0f;
        for (int j = 0; j < kw; ++j) s = s + in.row(y)[x - rx + j] * kx.taps[kw - 1 - j];
        tmp[size_t(y) * w + x] = s;
      }
    for (int y = ry; y < h - ry; ++y)
      for (int x = 0; x < w; ++x) {
        float s = 0.0f;
        for (int j = 0; j < kh; ++j) s = s + tmp[size_t(y - ry + j) * w + x] * ky.taps[kh - 1 - j];
        ref[size_t(y) * w + x] = s;
      }
    for (int64_t i = 0; i < out.pixelCount(); ++i)
      ASSERT_EQ(out.data[i], ref[size_t(i)]) << w << "x" << h;
  }
}

TEST(FloatConvolution, RefusalsAndThreadCountInvariance) {
  QV_FloatImage in, out;
  ASSERT_EQ(in.create(20, 9), 0);
  FillRandom(in, 4);
  const FeatureKernel seven = RandomKernel(7, 3);
  EXPECT_EQ(convolveRows(in, in, seven), kPLErrInvalid);
  EXPECT_EQ(convolveRows(in, out, RandomKernel(6, 3)), kPLErrInvalid);
  EXPECT_EQ(convolveColumns(in, out, FeatureKernel()), kPLErrInvalid);
  QV_FloatImage view;
  view.wrap(4, 4, in.data + 3);
  EXPECT_EQ(convolveColumns(in, view, seven), kPLErrInvalid);
  ASSERT_EQ(convolveRows(in, out, seven), 0);
  for (int y = 0; y < 9; ++y)
    for (int x : {0, 1, 2, 17, 18, 19}) ASSERT_EQ(out.row(y)[x], 0.0f);
  {
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(convolveSeparable(in, out, seven, seven), kPLErrMemory);
  }
  std::vector<float> results[2];
  for (int k = 0; k < 2; ++k)
    vtest::WithProcessors(k == 0 ? 1 : 8, [&] {
      ASSERT_EQ(convolveSeparable(in, out, seven, RandomKernel(5, 9)), 0);
      results[k].assign(out.data, out.data + out.pixelCount());
    });
  EXPECT_EQ(results[0], results[1]);
}

TEST(FloatBlur, AnImpulseSpreadsAsTheNormalisedGaussian) {
  QV_FloatImage img, out;
  ASSERT_EQ(img.create(41, 41), 0);
  img.zero();
  img.row(20)[20] = 1.0f;
  const float sigma = 2.0f;
  ASSERT_EQ(gaussianBlurFloatImage(img, out, sigma), 0);
  double sum = 0.0;
  for (int i = -8; i <= 8; ++i) sum += std::exp(-0.5 * i * i / (sigma * sigma));
  for (int dy : {0, 1, 5, 8})
    for (int dx : {0, 3, 8}) {
      const double g =
          std::exp(-0.5 * dx * dx / 4.0) * std::exp(-0.5 * dy * dy / 4.0) / (sum * sum);
      EXPECT_NEAR(out.row(20 + dy)[20 + dx], g, 1e-6) << dx << "," << dy;
    }
  EXPECT_EQ(out.row(20)[29], 0.0f); // beyond ceil(4 sigma)
  // A constant plane stays constant up to the edges (the weights are renormalised there), in
  // place too.
  std::fill(img.data, img.data + img.pixelCount(), 0.75f);
  ASSERT_EQ(gaussianBlurFloatImage(img, img, 3.3f), 0);
  for (int64_t i = 0; i < img.pixelCount(); ++i) ASSERT_NEAR(img.data[i], 0.75f, 2e-6f);
  EXPECT_EQ(Code([&] { gaussianBlurFloatImage(img, out, 0.0f); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { gaussianBlurFloatImage(img, out, 1023.8f); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { gaussianBlurFloatImage(img, out, 1023.75f); }), 0);
}

TEST(FloatGradients, ARampHasUnitSlopeAcrossAndNoneAlong) {
  QV_FloatImage ramp, gx, gy;
  ASSERT_EQ(ramp.create(30, 24), 0);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 30; ++x) ramp.row(y)[x] = 0.5f * float(x);
  ASSERT_EQ(computeGradients(ramp, gx, gy, 1.0f), 0);
  for (int y = 6; y < 18; ++y)
    for (int x = 6; x < 24; ++x) {
      ASSERT_NEAR(gx.row(y)[x], 0.5f, 1e-5f);
      ASSERT_NEAR(gy.row(y)[x], 0.0f, 1e-5f);
    }
  EXPECT_NE(computeGradients(ramp, gx, gy, -1.0f), 0);
}

// The gradients, filtered a band of rows at a time, give the bits of the four whole-plane passes
// (rows, then columns through a full temporary): sizes with fewer rows than the kernels reach,
// odd widths, several sigmas (unequal kernel widths), both vector widths, one to many threads,
// with a lent plane or none.
TEST(FloatGradients, BandsEqualTheWholePlanePasses) {
  const std::tuple<int, int> sizes[] = {{1, 1}, {3, 2}, {5, 9}, {17, 7}, {61, 47}, {203, 131}};
  for (const std::tuple<int, int>& size : sizes) {
    // Named copies: the lambda below reads them (a structured binding is not captured everywhere).
    const int w = std::get<0>(size), h = std::get<1>(size);
    for (const float sigma : {0.6f, 1.0f, 1.7f, 3.1f})
      for (const bool baseline : {false, true}) {
        QV_FloatImage in;
        ASSERT_EQ(in.create(w, h), 0);
        FillRandom(in, uint32_t(w * 131 + h));
        FeatureKernel gauss, derivative;
        ComputeGaussianKernels(sigma, gauss, derivative);
        const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
        QV_FloatImage tmp, refX, refY;
        ASSERT_EQ(convolveRows(in, tmp, derivative), 0);
        ASSERT_EQ(convolveColumns(tmp, refX, gauss), 0);
        ASSERT_EQ(convolveRows(in, tmp, gauss), 0);
        ASSERT_EQ(convolveColumns(tmp, refY, derivative), 0);
        for (const int threads : {1, 3, 8})
          for (const bool lend : {false, true})
            vtest::WithProcessors(threads, [&] {
              QV_FloatImage gx, gy, lent;
              // Stale values show any sample left unwritten.
              ASSERT_EQ(gx.create(w, h), 0);
              ASSERT_EQ(gy.create(w, h), 0);
              std::fill(gx.data, gx.data + gx.pixelCount(), 7.0f);
              std::fill(gy.data, gy.data + gy.pixelCount(), 7.0f);
              ASSERT_EQ(computeGradients(in, gx, gy, sigma, lend ? &lent : nullptr), 0);
              ASSERT_EQ(gx.width, w);
              ASSERT_EQ(gy.height, h);
              EXPECT_EQ(std::memcmp(gx.data, refX.data, size_t(w) * h * sizeof(float)), 0)
                  << w << "x" << h << " sigma " << sigma << " threads " << threads;
              EXPECT_EQ(std::memcmp(gy.data, refY.data, size_t(w) * h * sizeof(float)), 0)
                  << w << "x" << h << " sigma " << sigma << " threads " << threads;
            });
      }
  }
}

TEST(FloatPyramid, LevelSizesBuildAndRefusals) {
  QV_FloatPyramid* p = createPyramid(100, 60, 8, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->widths[0], 100);
  EXPECT_EQ(p->heights[0], 60);
  EXPECT_EQ(p->widths[1], 12);
  EXPECT_EQ(p->heights[1], 7);
  EXPECT_EQ(p->levels[1]->width, 12);
  QV_FloatImage base;
  ASSERT_EQ(base.create(100, 60), 0);
  std::fill(base.data, base.data + base.pixelCount(), 0.25f);
  buildPyramid(base, *p, 2.0f);
  for (int64_t i = 0; i < p->levels[1]->pixelCount(); ++i)
    ASSERT_NEAR(p->levels[1]->data[i], 0.25f, 1e-4f);
  QV_FloatImage wrong;
  ASSERT_EQ(wrong.create(99, 60), 0);
  EXPECT_EQ(Code([&] { buildPyramid(wrong, *p, 2.0f); }), kPLErrInvalid);
  QV_FloatPyramid* gx = createPyramid(100, 60, 8, 2);
  QV_FloatPyramid* gy = createPyramid(100, 60, 8, 1);
  EXPECT_EQ(computePyramidGradients(*p, *gx, *gy, 1.0f), kPLErrInvalid);
  releasePyramid(gy);
  gy = createPyramid(100, 60, 8, 2);
  EXPECT_EQ(computePyramidGradients(*p, *gx, *gy, 1.0f), 0);
  EXPECT_NEAR(gx->levels[1]->row(3)[6], 0.0f, 1e-5f);
  releasePyramid(p);
  releasePyramid(gx);
  releasePyramid(gy);
  releasePyramid(nullptr);

  EXPECT_EQ(createPyramid(100, 60, 8, 4), nullptr); // the fourth level would have no pixels
  EXPECT_EQ(createPyramid(100, 60, 0, 2), nullptr);
  EXPECT_EQ(createPyramid(0, 60, 2, 2), nullptr);
  vtest::RefusingAllocator refuse(64);
  EXPECT_EQ(createPyramid(100, 60, 2, 3), nullptr);
}

} // namespace
