// Resampling of float planes: against a direct reference built from the lean contributions,
// constant planes, the filter's reach, refusals and thread-count invariance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "features/numerics/FloatSpans.h"
#include "features/planes/PlaneResize.h"
#include "features_test_util.h"
#include "image/filtering/Resize.h"

namespace {

void FillRandom(QV_FloatImage& img, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 2.0f);
  for (int64_t i = 0; i < img.pixelCount(); ++i) img.data[i] = u(rng);
}

// The resize as written: per output row the lean vertical taps accumulate whole source rows
// (zero weights skipped), then each output pixel is the dot product with its column's taps.
std::vector<float> Reference(const QV_FloatImage& src, int32_t dw, int32_t dh, int32_t kind,
                             float blur) {
  const float g = float(dw) / float(src.width), gy = float(dh) / float(src.height);
  const float sxw = std::max(1.0f, 1.0f / g) * blur;
  const float syw = std::max(1.0f, float(src.height) / float(dh)) * blur;
  std::vector<float> out(size_t(dw) * dh), acc(size_t(src.width));
  auto rec = std::make_unique<FilterContribution>();
  auto col = std::make_unique<FilterContribution>();
  for (int32_t r = 0; r < dh; ++r) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    ComputeContributionsLean((float(r) + 0.5f) / gy, src.height, syw, kind, *rec);
    for (int32_t i = rec->first; i < rec->last; ++i) {
      const float w = rec->weights[i - rec->first];
      if (w == 0.0f) continue;
      for (int32_t x = 0; x < src.width; ++x) acc[x] = acc[x] + src.row(i)[x] * w;
    }
    for (int32_t k = 0; k < dw; ++k) {
      ComputeContributionsLean((float(k) + 0.5f) / g, src.width, sxw, kind, *col);
      float s = 0.0f;
      for (int32_t i = col->first; i < col->last; ++i)
        s = s + acc[i] * col->weights[i - col->first];
      out[size_t(r) * dw + k] = s;
    }
  }
  return out;
}

// The resizer's result against the reference at 1, 3 and 8 threads, with the wide vectors and
// the baseline ones: equal values, or with `bits` the same bits (any NaN for a NaN).
void ExpectResizerGives(QV_PlaneResizer& resizer, const QV_FloatImage& src, QV_FloatImage& dst,
                        int32_t kind, float blur, const std::vector<float>& ref, bool bits) {
  for (const int threads : {1, 3, 8})
    for (const bool baseline : {false, true}) {
      std::fill(dst.data, dst.data + dst.pixelCount(), -7.0f);
      const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
      vtest::WithProcessors(threads, [&] { ASSERT_EQ(resizer.resize(src, dst, kind, blur), 0); });
      for (int64_t i = 0; i < dst.pixelCount(); ++i) {
        const float got = dst.data[i], want = ref[size_t(i)];
        const bool same = !bits              ? got == want
                          : std::isnan(want) ? std::isnan(got)
                                             : std::memcmp(&got, &want, sizeof want) == 0;
        ASSERT_TRUE(same) << src.width << "->" << dst.width << " at " << i << " threads " << threads
                          << " baseline " << baseline << ": " << got << " vs " << want;
      }
    }
}

// The row step's column pass: each output the sum, from 0 and in ascending source column, of
// the accumulated row times the column's weights, for reductions and enlargements, every width
// of output up to the table's (the wide groups' tails included).
TEST(PLResizePlane, ColumnPassOfARowIsTheSumOverEachColumnsTaps) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-2.0f, 3.0f);
  for (const auto& [outputs, samples] : {std::pair{7, 19}, std::pair{19, 7}, std::pair{13, 13}}) {
    resize_detail::TapTable columns;
    const float ratio = static_cast<float>(outputs) / static_cast<float>(samples);
    columns.Build(outputs, samples, ratio, std::max(1.0f, 1.0f / ratio), 2);
    std::vector<float> accumulator(static_cast<size_t>(samples));
    for (float& v : accumulator) v = value(rng);
    for (int32_t width = 1; width <= outputs; ++width) {
      std::vector<float> out(static_cast<size_t>(outputs) + 1, -9.0f);
      ApplyContributionsRow(columns, accumulator.data(), out.data(), width);
      for (int32_t k = 0; k < width; ++k) {
        float want = 0.0f;
        for (int32_t t = 0; t < columns.count[k]; ++t)
          want += accumulator[static_cast<size_t>(columns.first[k] + t)] *
                  columns.weights[columns.offset[k] + t];
        ASSERT_EQ(out[static_cast<size_t>(k)], want) << outputs << " from " << samples << ", " << k;
      }
      ASSERT_EQ(out[static_cast<size_t>(width)], -9.0f) << "past the width " << width;
    }
  }
}

TEST(PLResizePlane, EqualsTheDirectReference) {
  struct Case {
    int32_t sw, sh, dw, dh, kind;
    float blur;
  };
  for (const Case& c :
       {Case{100, 80, 50, 40, 4, 1.5f}, Case{37, 23, 61, 11, 5, 1.0f},
        Case{40, 16, 40, 16, 4, 2.0f}, Case{9, 5, 3, 17, 1, 1.0f}, Case{1, 1, 4, 3, 2, 1.0f},
        Case{64, 48, 8, 6, 6, 1.0f}, Case{191, 109, 127, 73, 4, 1.5f}}) {
    QV_FloatImage src, dst;
    ASSERT_EQ(src.create(c.sw, c.sh), 0);
    ASSERT_EQ(dst.create(c.dw, c.dh), 0);
    FillRandom(src, uint32_t(c.sw * 7 + c.dh));
    const std::vector<float> ref = Reference(src, c.dw, c.dh, c.kind, c.blur);
    for (bool baseline : {false, true}) {
      const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
      ASSERT_EQ(PLResizePlane(src, dst, c.kind, c.blur), 0);
      for (int64_t i = 0; i < dst.pixelCount(); ++i)
        ASSERT_EQ(dst.data[i], ref[size_t(i)]) << c.sw << "->" << c.dw << " at " << i;
    }
  }
}

// One resizer kept over more shapes than it holds, the shapes coming round again in another
// order, gives the direct reference every time, at 1, 3 and 8 threads and both vector widths;
// its refusals are PLResizePlane's.
TEST(PLResizePlane, AKeptResizerEqualsTheDirectReference) {
  struct Case {
    int32_t sw, sh, dw, dh, kind;
    float blur;
  };
  const Case cases[] = {{100, 80, 50, 40, 4, 1.5f}, {37, 23, 61, 11, 5, 1.0f},
                        {40, 16, 40, 16, 4, 2.0f},  {9, 5, 3, 17, 1, 1.0f},
                        {64, 48, 8, 6, 6, 1.0f},    {191, 109, 127, 73, 4, 1.5f},
                        {100, 80, 50, 40, 4, 2.0f}};
  QV_PlaneResizer resizer;
  for (const int order : {0, 1, 2})
    for (size_t n = 0; n < std::size(cases); ++n) {
      const Case& c = cases[order == 1 ? std::size(cases) - 1 - n : (order == 2 ? n % 2 : n)];
      QV_FloatImage src, dst;
      ASSERT_EQ(src.create(c.sw, c.sh), 0);
      ASSERT_EQ(dst.create(c.dw, c.dh), 0);
      FillRandom(src, uint32_t(c.sw * 7 + c.dh + order));
      ExpectResizerGives(resizer, src, dst, c.kind, c.blur,
                         Reference(src, c.dw, c.dh, c.kind, c.blur), false);
    }
  QV_FloatImage src, dst, none;
  ASSERT_EQ(src.create(8, 8), 0);
  ASSERT_EQ(dst.create(4, 4), 0);
  EXPECT_EQ(resizer.resize(src, none, 4, 1.5f), kPLErrIncompatible);
  EXPECT_EQ(resizer.resize(src, dst, 4, -1.0f), kPLErrInvalid);
  EXPECT_EQ(resizer.resize(src, src, 4, 1.5f), kPLErrInvalid);
}

// Rows wide enough that the vertical pass of a row group runs over several column strips, the last
// one ragged, with NaN, infinities and -0 among the samples: the reference's bits (any NaN for a
// NaN) at 1, 3 and 8 threads, with the wide vectors and the baseline ones.
TEST(PLResizePlane, WideRowsWithNonFiniteSamplesEqualTheDirectReference) {
  struct Case {
    int32_t sw, sh, dw, dh, kind;
    float blur;
  };
  const float odd[] = {NAN, INFINITY, -INFINITY, -0.0f};
  QV_PlaneResizer resizer;
  for (const Case& c : {Case{300, 41, 200, 27, 4, 1.5f}, Case{259, 23, 131, 19, 5, 1.0f},
                        Case{130, 9, 203, 21, 4, 1.0f}, Case{1920, 30, 1280, 20, 4, 1.5f}}) {
    QV_FloatImage src, dst;
    ASSERT_EQ(src.create(c.sw, c.sh), 0);
    ASSERT_EQ(dst.create(c.dw, c.dh), 0);
    FillRandom(src, uint32_t(c.sw + c.dh));
    std::mt19937 rng(uint32_t(c.sw));
    for (int32_t k = 0; k < 6; ++k) src.data[rng() % uint32_t(src.pixelCount())] = odd[k % 4];
    // Whole rows of -0 and a row of one infinity, which the vertical taps carry down a column.
    std::fill(src.row(2), src.row(2) + c.sw, -0.0f);
    src.row(c.sh / 2)[c.sw - 1] = INFINITY;
    ExpectResizerGives(resizer, src, dst, c.kind, c.blur,
                       Reference(src, c.dw, c.dh, c.kind, c.blur), true);
  }
}

TEST(PLResizePlane, ConstantPlaneStaysConstantAndTheFilterReachesItsHalfWidth) {
  QV_FloatImage src, dst;
  ASSERT_EQ(src.create(100, 80), 0);
  ASSERT_EQ(dst.create(50, 40), 0);
  std::fill(src.data, src.data + src.pixelCount(), 0.625f);
  ASSERT_EQ(PLResizePlane(src, dst, 4, 1.5f), 0);
  for (int64_t i = 0; i < dst.pixelCount(); ++i) ASSERT_NEAR(dst.data[i], 0.625f, 1e-6f);
  // Halving with Mitchell widened by 1.5: taps of half-width 2 x 1.5 x 2 = 6 source pixels.
  auto rec = std::make_unique<FilterContribution>();
  ComputeContributionsLean(50.0f, 100, 2.0f * 1.5f, 4, *rec);
  EXPECT_EQ(rec->first, 44);
  EXPECT_EQ(rec->last, 56);
  // The lean record holds the weights of the four-lane one.
  auto four = std::make_unique<FilterContribution4>();
  for (float centre : {0.2f, 13.7f, 50.0f, 99.9f}) {
    ComputeContributionsLean(centre, 100, 3.0f, 5, *rec);
    ComputeContributions4(centre, 100, 3.0f, 5, *four);
    ASSERT_EQ(rec->first, four->first);
    ASSERT_EQ(rec->last, four->last);
    for (int32_t i = 0; i < rec->last - rec->first; ++i)
      ASSERT_EQ(rec->weights[i], four->weights[i][0]);
  }
}

TEST(PLResizePlane, RefusalsAndThreadCountInvariance) {
  QV_FloatImage src, dst, empty;
  ASSERT_EQ(src.create(40, 30), 0);
  ASSERT_EQ(dst.create(23, 17), 0);
  FillRandom(src, 3);
  EXPECT_EQ(PLResizePlane(empty, dst, 4, 1.0f), kPLErrIncompatible);
  EXPECT_EQ(PLResizePlane(src, empty, 4, 1.0f), kPLErrIncompatible);
  EXPECT_EQ(PLResizePlane(src, dst, 4, 0.0f), kPLErrInvalid);
  EXPECT_EQ(PLResizePlane(src, dst, 4, NAN), kPLErrInvalid);
  QV_FloatImage view;
  view.wrap(10, 10, src.data + 5);
  EXPECT_EQ(PLResizePlane(src, view, 4, 1.0f), kPLErrInvalid);
  {
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(PLResizePlane(src, dst, 4, 1.0f), kPLErrMemory);
  }
  std::vector<float> results[2];
  for (int k = 0; k < 2; ++k)
    vtest::WithProcessors(k == 0 ? 1 : 8, [&] {
      ASSERT_EQ(PLResizePlane(src, dst, 5, 1.3f), 0);
      results[k].assign(dst.data, dst.data + dst.pixelCount());
    });
  EXPECT_EQ(results[0], results[1]);
}

} // namespace
