#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "image/filtering/Convolution.h"
#include "image/filtering/SubsampleFilter.h"
#include "testsupport/images.h"
#include "testsupport/opencl_fakes.h"
#include "testsupport/random.h"

using namespace vtest;

namespace {

const float kBinomial[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};

std::vector<float> RowValues(const PLImage& im, int64_t y) {
  std::vector<float> v;
  for (int64_t x = 0; x < im.width; ++x) v.push_back(Get(im, x, y, 0));
  return v;
}

// The row pass alone: renormalising a column of one sample gives the sample back.
std::vector<float> FilterRow(std::vector<float> values, int rule, int type = kPLPixel8) {
  PLImage im(static_cast<int64_t>(values.size()), 1, 1, type, 0);
  for (size_t i = 0; i < values.size(); ++i) Set(im, static_cast<int64_t>(i), 0, 0, values[i]);
  EXPECT_EQ(PLSeparableFilterEdges(&im, 2.0f, 5, kBinomial, rule, 3), 0);
  return RowValues(im, 0);
}

TEST(SeparableFilterEdges, RowExamples) {
  using V = std::vector<float>;
  EXPECT_EQ(FilterRow({0, 0, 16, 0, 0}, 3), (V{1, 4, 6, 4, 1}));
  EXPECT_EQ(FilterRow({0, 0, 16, 0, 0}, 1), (V{1, 4, 6, 4, 1}));
  EXPECT_EQ(FilterRow(V(8, 16), 1), (V{11, 15, 16, 16, 16, 16, 15, 11}));
  for (int rule : {2, 3, 4, 5}) EXPECT_EQ(FilterRow(V(8, 16), rule), V(8, 16)) << "rule " << rule;

  // Which samples output 0 uses: flip c, b, a, b, c; mirror b, a, a, b, c; wrap y, z, a, b, c.
  const V row = {1, 2, 4, 8, 16, 32, 64, 128};
  auto out0 = [&](int rule) { return FilterRow(row, rule, kPLPixelFloat)[0]; };
  auto sum = [](float s0, float s1, float s2, float s3, float s4) {
    float v = 0;
    v = v + s0 * kBinomial[0];
    v = v + s1 * kBinomial[1];
    v = v + s2 * kBinomial[2];
    v = v + s3 * kBinomial[3];
    v = v + s4 * kBinomial[4];
    return v;
  };
  const float one = sum(1, 1, 1, 1, 1);
  EXPECT_EQ(out0(2), sum(4, 2, 1, 2, 4) / one);
  EXPECT_EQ(out0(5), sum(2, 1, 1, 2, 4) / one);
  EXPECT_EQ(out0(4), sum(64, 128, 1, 2, 4) / one);
  // The last output takes its taps from the last one down.
  float v = 0, w = 0;
  for (int k = 4; k >= 0; --k) {
    const int s = 7 - 2 + k;
    if (s > 7) continue;
    v = v + row[s] * kBinomial[k];
    w = w + kBinomial[k];
  }
  EXPECT_EQ(FilterRow(row, 3, kPLPixelFloat)[7], v / w);
}

TEST(SeparableFilterEdges, ShortLinesAndRounding) {
  // A single sample under flip or wrap: no tap lands inside, the sample is kept.
  for (int rule : {2, 4}) EXPECT_EQ(FilterRow({200}, rule), (std::vector<float>{200})) << rule;
  // Mirror repeats its reflection until the position is inside: 9, 7, 7, 9, 9.
  EXPECT_EQ(FilterRow({7, 9}, 5, kPLPixelFloat)[0], 7.75f);
  // Integer results are rounded (10.5 -> 11 for rule 1 of a lone 16-bit sample: 28 x 0.375).
  EXPECT_EQ(FilterRow({28}, 1, kPLPixel16), (std::vector<float>{11}));
}

TEST(SeparableFilterEdges, Refusals) {
  PLImage im(5, 5, 1, kPLPixel8, 0);
  FillRandom(im, 1);
  const std::vector<uint8_t> before = Bytes(im);
  EXPECT_EQ(PLSeparableFilterEdges(&im, 0.0005f, 1, kBinomial, 3, 3), 0);
  EXPECT_EQ(Code([&] { PLSeparableFilterEdges(&im, 2.0f, 3, kBinomial, 3, 3); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLSeparableFilterEdges(&im, NAN, 5, kBinomial, 3, 3); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLSeparableFilterEdges(nullptr, 2.0f, 5, kBinomial, 3, 3); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLSeparableFilterEdges(&im, 2.0f, 5, kBinomial, 0, 3); }),
            kPLErrIncompatible);
  EXPECT_EQ(Code([&] { PLSeparableFilterEdges(&im, 2.0f, 5, kBinomial, 3, 6); }),
            kPLErrIncompatible);
  EXPECT_EQ(Bytes(im), before);
  PLImage half(5, 5, 2, kPLPixelHalf, 0);
  std::memset(half.pixels, 0x5A, static_cast<size_t>(half.rowBytes) * 5);
  const std::vector<uint8_t> halfBefore = Bytes(half);
  EXPECT_EQ(PLSeparableFilterEdges(&half, 2.0f, 5, kBinomial, 1, 3), 0);
  EXPECT_EQ(Bytes(half), halfBefore);
}

TEST(SubSampleFilter, EqualCodesRunTheBinomialConvolution) {
  for (int code : {3, 6}) {
    PLImage a(19, 14, 4, kPLPixelFloat, 0), b(19, 14, 4, kPLPixelFloat, 0);
    FillRandom(a, 30 + code);
    CopyLogical(b, a);
    PLSubSampleFilter(&a, code);
    Kernel1D k;
    k.count = 3;
    k.taps[0] = 0.375f;
    k.taps[1] = 0.25f;
    k.taps[2] = 0.0625f;
    ASSERT_EQ(PLSeparableConvolve(&b, &b, k, 0, code), 0);
    EXPECT_EQ(Bytes(a), Bytes(b)) << code;
  }
  // A constant image stays constant.
  for (int code : {3, 6}) {
    PLImage c(11, 9, 3, kPLPixel16, 0);
    for (int64_t i = 0; i < 11 * 9 * 3; ++i) reinterpret_cast<uint16_t*>(c.pixels)[i] = 4321;
    PLSubSampleFilter(&c, code);
    for (int64_t i = 0; i < 11 * 9 * 3; ++i)
      ASSERT_EQ(reinterpret_cast<uint16_t*>(c.pixels)[i], 4321);
  }
  // Equal codes always go to the convolution, which knows 0, 3 and 6 only.
  PLImage im(6, 6, 1, kPLPixel8, 0);
  for (int code : {1, 2, 4, 5})
    EXPECT_EQ(Code([&] { PLSubSampleFilter(&im, code); }), kPLErrIncompatible) << code;
}

TEST(SubSampleFilter, DifferentCodesRunTheEdgeRules) {
  // Horizontal zero, vertical renormalise: only the two outermost columns on each side darken.
  PLImage im(9, 7, 1, kPLPixel8, 0);
  std::memset(im.pixels, 160, 63);
  PLSubSampleFilterCPU(&im, 1, 3);
  for (int64_t y = 0; y < 7; ++y)
    EXPECT_EQ(RowValues(im, y), (std::vector<float>{110, 150, 160, 160, 160, 160, 160, 150, 110}))
        << y;
  // The full binomial kernel with its radius of 2, horizontal rule first.
  PLImage a(6, 5, 2, kPLPixel16, 1);
  FillRandom(a, 12);
  PLImage b(6, 5, 2, kPLPixel16, 1);
  CopyLogical(b, a);
  PLSubSampleFilterCPU(&a, 2, 5);
  ASSERT_EQ(PLSeparableFilterEdges(&b, 2.0f, 5, kBinomial, 2, 5), 0);
  EXPECT_EQ(Bytes(a), Bytes(b));
}

TEST(SubSampleFilter, DispatchFollowsTheModeWithADevice) {
  PLImage im(8, 8, 1, kPLPixelFloat, 0);
  FillRandom(im, 2);
  const std::vector<uint8_t> before = Bytes(im);
  {
    fake::Device device;
    gOpenCLModeSubSampleFilter = 3;
    PLSubSampleFilter(&im, 3);
    EXPECT_EQ(Bytes(im), before);
    gOpenCLModeSubSampleFilter = 2;
    PLSubSampleFilter(&im, 3);
    EXPECT_EQ(fake::LaunchedKernels(),
              (std::vector<std::string>{"subSampleFilterHCLImage", "subSampleFilterVCLImage"}));
  }
  gOpenCLModeSubSampleFilter = 0;
}

} // namespace
