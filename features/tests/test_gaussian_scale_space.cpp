// The Gaussian scale space: building and its refusals, level sizes, the kernel, smoothing,
// reduction and derivatives against literal references, constants and ramps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "features/motion/GaussianScaleSpace.h"
#include "features_test_util.h"

namespace {

// A level over a vector's storage.
struct OwnedShortLevel {
  OwnedShortLevel(int32_t w, int32_t h) : values(size_t(w) * h) {
    level.data = values.data();
    level.width = w;
    level.height = h;
  }
  std::vector<uint16_t> values;
  ShortLevel level;
};

struct OwnedFloatLevel {
  OwnedFloatLevel(int32_t w, int32_t h) : values(size_t(w) * h, -7.0f) {
    level.data = values.data();
    level.width = w;
    level.height = h;
  }
  std::vector<float> values;
  FloatLevel level;
};

OwnedShortLevel RandomGrey(int32_t w, int32_t h, uint32_t seed) {
  OwnedShortLevel l(w, h);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, 255);
  for (uint16_t& v : l.values) v = static_cast<uint16_t>(u(rng));
  return l;
}

// The symmetric filter of the scale space, written literally: each line padded by h zeros,
// convolved, divided near an end by the share of the kernel inside (the border sums; in a line
// too short for the kernel, the taps inside summed), column lines read down the columns.
struct LiteralFilter {
  std::vector<double> kernel; // 2h + 1 taps
  std::vector<double> border; // h sums
  int32_t h;

  std::vector<float> Line(const std::vector<float>& in) const {
    const int32_t n = int32_t(in.size());
    std::vector<float> padded(size_t(n + 2 * h), 0.0f);
    for (int32_t i = 0; i < n; ++i) padded[size_t(i + h)] = in[size_t(i)];
    std::vector<float> out(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      float acc = 0.0f;
      for (int32_t m = 0; m < h; ++m)
        acc += float(kernel[size_t(m)]) * (padded[size_t(i + m)] + padded[size_t(i + 2 * h - m)]);
      acc += float(kernel[size_t(h)]) * padded[size_t(i + h)];
      const int32_t left = i, right = n - 1 - i;
      double share = 0.0;
      if (left < h && right < h) {
        for (int32_t t = -left; t <= right; ++t) share += kernel[size_t(h + t)];
      } else if (left < h) {
        share = border[size_t(left)];
      } else if (right < h) {
        share = border[size_t(right)];
      }
      out[size_t(i)] = share != 0.0 ? float(acc / share) : acc;
    }
    return out;
  }

  // Rows, then columns at every step-th row and column, rounded.
  std::vector<uint16_t> Apply(const ShortLevel& src, int32_t step, int32_t outW,
                              int32_t outH) const {
    const int32_t w = src.width, hgt = src.height;
    std::vector<float> plane(size_t(w) * hgt);
    for (int32_t y = 0; y < hgt; ++y) {
      std::vector<float> line(static_cast<size_t>(w));
      for (int32_t x = 0; x < w; ++x) line[size_t(x)] = src.at(x, y);
      const std::vector<float> out = Line(line);
      std::copy(out.begin(), out.end(), plane.begin() + ptrdiff_t(y) * w);
    }
    std::vector<uint16_t> result(size_t(outW) * outH);
    for (int32_t j = 0; j < outW; ++j) {
      std::vector<float> column(static_cast<size_t>(hgt));
      for (int32_t y = 0; y < hgt; ++y) column[size_t(y)] = plane[size_t(y) * w + size_t(j * step)];
      const std::vector<float> out = Line(column);
      for (int32_t k = 0; k < outH; ++k)
        result[size_t(k) * outW + size_t(j)] = uint16_t(int(out[size_t(k * step)] + 0.5f));
    }
    return result;
  }
};

LiteralFilter GaussianOfOne() {
  const double w[3] = {1.0, std::exp(-0.5), std::exp(-2.0)};
  const double sum = w[0] + 2 * w[1] + 2 * w[2];
  LiteralFilter f{{w[2] / sum, w[1] / sum, w[0] / sum, w[1] / sum, w[2] / sum}, {}, 2};
  f.border = {0.5 + f.kernel[2] / 2, 0.5 + f.kernel[2] / 2 + f.kernel[3]};
  return f;
}

LiteralFilter Reduction() {
  const double a = 0.4;
  return {{0.25 - a / 2, 0.25, a, 0.25, 0.25 - a / 2}, {0.5 + a / 2, 0.5 + a / 2 + 0.25}, 2};
}

TEST(GaussianScaleSpace, BuildLevelsAndRefusals) {
  QV_GaussianScaleSpace space;
  EXPECT_EQ(space.build(480, 640, 10), -3);
  EXPECT_EQ(space.built, 0);
  EXPECT_EQ(space.fill(nullptr), -1);

  ASSERT_EQ(space.build(480, 640, 6), 0);
  EXPECT_EQ(space.levels, 6);
  const int32_t sizes[6][2] = {{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}};
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(space.grey[i].width, sizes[i][0]);
    EXPECT_EQ(space.grey[i].height, sizes[i][1]);
    EXPECT_EQ(space.gradY[i].width, sizes[i][0]);
    EXPECT_EQ(space.gradX[i].height, sizes[i][1]);
  }
  EXPECT_EQ(space.grey[6].data, nullptr);
  // A built space is kept as it is.
  EXPECT_EQ(space.build(100, 100, 3), 0);
  EXPECT_EQ(space.width, 640);
  EXPECT_EQ(space.levels, 6);

  QV_GaussianScaleSpace small; // 3 / 2 = 1 is below 2: one level
  ASSERT_EQ(small.build(3, 5, 3), 0);
  EXPECT_EQ(small.levels, 1);

  QV_GaussianScaleSpace line;
  EXPECT_EQ(line.build(1, 50, 2), -5);
  EXPECT_EQ(line.build(50, 50, 0), -5);
  {
    vtest::RefusingAllocator refuse(1000);
    EXPECT_EQ(line.build(480, 640, 4), -5);
  }
  EXPECT_EQ(line.built, 0);

  space.swap(small);
  EXPECT_EQ(space.width, 5);
  EXPECT_EQ(small.width, 640);
  EXPECT_EQ(small.levels, 6);
  small.release();
  EXPECT_EQ(small.built, 0);
  EXPECT_EQ(small.grey[0].data, nullptr);
}

TEST(GaussianScaleSpace, KernelOfOne) {
  GaussianKernelRecord k;
  ASSERT_TRUE(prepareGaussianKernel(k, 1.0));
  EXPECT_EQ(k.h, 2);
  EXPECT_EQ(k.n, 5);
  const LiteralFilter f = GaussianOfOne();
  for (int32_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(k.kernel[i], f.kernel[size_t(i)]);
  EXPECT_DOUBLE_EQ(k.border[0], f.border[0]);
  EXPECT_DOUBLE_EQ(k.border[1], f.border[1]);
  for (double bad : {0.0, -1.0, double(NAN), double(INFINITY), 1e6})
    EXPECT_FALSE(prepareGaussianKernel(k, bad));
}

// Smoothing, reduction and the size-3 derivatives against their literal forms, on odd sizes and
// with 1 and 8 threads.
TEST(GaussianScaleSpace, FiltersMatchLiteralForms) {
  for (int32_t threads : {1, 8}) {
    vtest::WithProcessors(threads, [&] {
      for (auto [w, h] : {std::pair{23, 17}, std::pair{6, 5}, std::pair{3, 3}, std::pair{2, 9},
                          std::pair{130, 41}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " threads " << threads);
        OwnedShortLevel src = RandomGrey(w, h, uint32_t(w * 131 + h));
        OwnedShortLevel smoothed(w, h);
        GaussianKernelRecord k;
        ASSERT_TRUE(smoothLevel(src.level, smoothed.level, 1.0, k));
        EXPECT_EQ(smoothed.values, GaussianOfOne().Apply(src.level, 1, w, h));

        OwnedShortLevel half(w / 2, h / 2);
        if (w / 2 > 0 && h / 2 > 0) {
          ASSERT_TRUE(reduceLevel(src.level, half.level, 0.4));
          EXPECT_EQ(half.values, Reduction().Apply(src.level, 2, w / 2, h / 2));
        }

        OwnedFloatLevel gx(w, h), gy(w, h);
        ASSERT_TRUE(computeGradients(src.level, gx.level, gy.level, 3));
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x) {
            float ex = 0.0f, ey = 0.0f;
            if (x >= 1 && y >= 1 && x < w - 1 && y < h - 1) {
              auto I = [&](int32_t i, int32_t j) { return float(src.level.at(i, j)); };
              ex = (I(x + 1, y - 1) + 2 * I(x + 1, y) + I(x + 1, y + 1) - I(x - 1, y - 1) -
                    2 * I(x - 1, y) - I(x - 1, y + 1)) /
                   8;
              ey = (I(x - 1, y + 1) + 2 * I(x, y + 1) + I(x + 1, y + 1) - I(x - 1, y - 1) -
                    2 * I(x, y - 1) - I(x + 1, y - 1)) /
                   8;
            }
            ASSERT_EQ(gx.level.at(x, y), ex) << x << "," << y;
            ASSERT_EQ(gy.level.at(x, y), ey) << x << "," << y;
          }
      }
    });
  }
}

TEST(GaussianScaleSpace, FilterRefusals) {
  OwnedShortLevel src = RandomGrey(8, 8, 1), other(7, 8), half(4, 4), big(5, 4);
  OwnedFloatLevel gx(8, 8), gy(8, 8), wrong(8, 7);
  GaussianKernelRecord k;
  EXPECT_FALSE(smoothLevel(src.level, src.level, 3.0, k)); // 7 taps would be fine; 3.0 gives 9
  EXPECT_FALSE(smoothLevel(src.level, other.level, 1.0, k));
  EXPECT_TRUE(smoothLevel(src.level, src.level, 1.0, k)); // in place
  EXPECT_FALSE(reduceLevel(src.level, big.level, 0.4));
  EXPECT_FALSE(reduceLevel(ShortLevel(), half.level, 0.4));
  for (int32_t size : {1, 4, 9})
    EXPECT_FALSE(computeGradients(src.level, gx.level, gy.level, size));
  EXPECT_FALSE(computeGradients(src.level, gx.level, wrong.level, 3));
}

// The array routines against the loops they stand for, written out here: each writes the n
// elements its destination stride reaches and leaves every other element as it was.
TEST(GaussianScaleSpace, ArrayRoutinesMatchTheirLoops) {
  constexpr int64_t n = 7, kLength = 3 * n;
  std::vector<uint16_t> shorts(kLength);
  std::vector<float> floats(kLength);
  std::vector<double> doubles(kLength);
  for (int64_t i = 0; i < kLength; ++i) {
    shorts[i] = static_cast<uint16_t>(3001 * i + 7);
    floats[i] = 0.375f * static_cast<float>(i) - 2.0f;
    doubles[i] = 0.1 * static_cast<double>(i) + 1e-9;
  }
  const uint16_t* s = shorts.data();
  const float* f = floats.data();
  struct Case {
    const char* name;
    int64_t stride; // of the destination
    std::function<void(float*)> run;
    std::function<float(int64_t i, float before)> want; // element i of the run
  };
  const Case cases[] = {
      {"copyShortsToFloats", 1, [&](float* d) { copyShortsToFloats(s, d, n); },
       [&](int64_t i, float) { return static_cast<float>(s[i]); }},
      {"gatherShortsStrided", 2, [&](float* d) { gatherShortsStrided(s, 3, d, 2, n); },
       [&](int64_t i, float) { return static_cast<float>(s[3 * i]); }},
      {"gatherFloatsStrided", 2, [&](float* d) { gatherFloatsStrided(f, 3, d, 2, n); },
       [&](int64_t i, float) { return f[3 * i]; }},
      {"copyDoublesToFloats", 1, [&](float* d) { copyDoublesToFloats(doubles.data(), d, n); },
       [&](int64_t i, float) { return static_cast<float>(doubles[i]); }},
      {"addFloats", 1, [&](float* d) { addFloats(d, f, n); },
       [&](int64_t i, float before) { return before + f[i]; }},
      {"subtractFloats", 1, [&](float* d) { subtractFloats(d, f, n); },
       [&](int64_t i, float before) { return before - f[i]; }},
      {"addFloatsStrided", 3, [&](float* d) { addFloatsStrided(d, 3, f, 2, n); },
       [&](int64_t i, float before) { return before + f[2 * i]; }},
      {"subtractFloatsStrided", 3, [&](float* d) { subtractFloatsStrided(d, 3, f, 2, n); },
       [&](int64_t i, float before) { return before - f[2 * i]; }},
      {"fillFloats", 1, [&](float* d) { fillFloats(d, 4.5f, n); },
       [](int64_t, float) { return 4.5f; }},
      {"scaleFloats", 1, [&](float* d) { scaleFloats(d, -1.5f, n); },
       [](int64_t, float before) { return before * -1.5f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> dst(kLength);
    for (int64_t j = 0; j < kLength; ++j) dst[j] = 10.0f + 0.5f * static_cast<float>(j);
    const std::vector<float> before = dst;
    c.run(dst.data());
    for (int64_t j = 0; j < kLength; ++j) {
      const bool written = j % c.stride == 0 && j / c.stride < n;
      ASSERT_EQ(dst[j], written ? c.want(j / c.stride, before[j]) : before[j]) << "element " << j;
    }
  }
  std::vector<double> filled(kLength, -1.0);
  fillDoubles(filled.data(), 0.1, n);
  for (int64_t j = 0; j < kLength; ++j) ASSERT_EQ(filled[j], j < n ? 0.1 : -1.0) << j;
}

// A ramp rising by one per column (and, transposed, per row) has a derivative of 1 along it and
// 0 across it inside, and 0 on the outer size / 2 rows and columns, for every kernel size.
TEST(GaussianScaleSpace, RampDerivatives) {
  for (int32_t size : {3, 5, 7}) {
    SCOPED_TRACE(size);
    const int32_t w = 19, h = 13, r = size / 2;
    OwnedShortLevel across(w, h), down(h, w);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        across.level.at(x, y) = uint16_t(100 + x);
        down.level.at(y, x) = uint16_t(100 + x);
      }
    OwnedFloatLevel gx(w, h), gy(w, h), tx(h, w), ty(h, w);
    ASSERT_TRUE(computeGradients(across.level, gx.level, gy.level, size));
    ASSERT_TRUE(computeGradients(down.level, tx.level, ty.level, size));
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const bool inside = x >= r && y >= r && x < w - r && y < h - r;
        EXPECT_NEAR(gx.level.at(x, y), inside ? 1.0f : 0.0f, 1e-5f) << x << "," << y;
        EXPECT_NEAR(gy.level.at(x, y), 0.0f, 1e-5f);
        EXPECT_NEAR(ty.level.at(y, x), inside ? 1.0f : 0.0f, 1e-5f);
        EXPECT_NEAR(tx.level.at(y, x), 0.0f, 1e-5f);
      }
  }
}

// A constant image keeps its value on every level (the renormalisation holds the edges) and has
// no derivatives; inputs outside [0, 1] are clamped and NaN reads as 0.
TEST(GaussianScaleSpace, FillConstantAndClamped) {
  for (auto [w, h] : {std::pair{97, 61}, std::pair{2, 2}, std::pair{3, 5}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    QV_GaussianScaleSpace space;
    ASSERT_EQ(space.build(h, w, 5), 0);
    std::vector<float> samples(size_t(w) * h, 0.5f);
    ASSERT_EQ(space.fill(samples.data()), 0);
    for (int32_t l = 0; l < space.levels; ++l) {
      const int64_t n = int64_t(space.grey[l].width) * space.grey[l].height;
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(space.grey[l].data[i], 127) << "level " << l;
        ASSERT_EQ(space.gradX[l].data[i], 0.0f);
        ASSERT_EQ(space.gradY[l].data[i], 0.0f);
      }
    }
  }
  QV_GaussianScaleSpace space;
  ASSERT_EQ(space.build(4, 4, 1), 0);
  std::vector<float> wild(16, 7.0f);
  ASSERT_EQ(space.fill(wild.data()), 0);
  EXPECT_EQ(space.grey[0].data[5], 255);
  std::fill(wild.begin(), wild.end(), NAN);
  ASSERT_EQ(space.fill(wild.data()), 0);
  EXPECT_EQ(space.grey[0].data[5], 0);
}

// While alive, allocation number `refused` (counted from 1) fails.
class RefuseOneAllocation {
public:
  explicit RefuseOneAllocation(int32_t refused) {
    count_ = 0;
    refused_ = refused;
    QVMemInstallHooks(nullptr, &Alloc, &Free);
  }
  ~RefuseOneAllocation() { QVMemInstallHooks(nullptr, nullptr, nullptr); }

private:
  static void* Alloc(void*, uint32_t size) {
    return ++count_ == refused_ ? nullptr : std::malloc(size);
  }
  static void Free(void*, void* p) { std::free(p); }
  static inline int32_t count_ = 0, refused_ = 0;
};

// A level that cannot be reduced ends the pyramid below it; every level built is still freed
// (LeakSanitizer watches), and a later fill uses them all again.
TEST(GaussianScaleSpace, FillEndsAtAFailedLevel) {
  vtest::WithProcessors(1, [] {
    QV_GaussianScaleSpace space;
    ASSERT_EQ(space.build(64, 64, 4), 0);
    std::vector<float> samples(64 * 64, 0.25f);
    {
      // Smoothing level 0 and reducing it to level 1 take four work blocks each; the ninth is
      // the first of reducing level 1.
      RefuseOneAllocation refuse(9);
      ASSERT_EQ(space.fill(samples.data()), 0);
    }
    EXPECT_EQ(space.levels, 2);
    ASSERT_EQ(space.fill(samples.data()), 0);
    EXPECT_EQ(space.levels, 4);
    {
      RefuseOneAllocation refuse(1);
      EXPECT_EQ(space.fill(samples.data()), -6);
    }
  });
}

TEST(GaussianScaleSpace, PyramidAllocation) {
  FloatLevel p[kPyramidRecords];
  int32_t maxLevel = 20;
  ASSERT_TRUE(allocFloatPyramid(p, 100, 60, &maxLevel));
  EXPECT_EQ(maxLevel, 4); // 60, 30, 15, 7, 3
  EXPECT_EQ(p[4].width, 3);
  EXPECT_EQ(p[4].height, 6);
  freePyramid(p, maxLevel + 1);
  EXPECT_EQ(p[0].data, nullptr);
  maxLevel = 3;
  EXPECT_FALSE(allocFloatPyramid(p, 1, 60, &maxLevel));
  EXPECT_EQ(maxLevel, -1);
  EXPECT_FALSE(allocFloatPyramid(p, 10, 60, &maxLevel));
}

} // namespace
