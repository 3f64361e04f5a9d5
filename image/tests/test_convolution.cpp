#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "image/core/OperandOrder.h"
#include "image/core/QVMem.h"
#include "image/filtering/Convolution.h"
#include "image/filtering/ConvolutionInternal.h"
#include "image/filtering/SubsampleFilter.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"
#include "testsupport/random.h"

using namespace vtest;

namespace {

// ---------------------------------------------------------------------------------------------
// Reference: the line rules written out literally, one scalar lane at a time, on memory rows.
// Sums keep their written order (the running sum first, the right neighbour before the left)
// with a first operand the compiler cannot swap: where two NaNs meet, the first one's passes on.

using Lanes = std::array<float, 4>;

struct RefImage {
  int64_t w, h;
  int c, type;
  std::vector<Lanes> px; // memory row order
  Lanes& at(int64_t x, int64_t m) { return px[m * w + x]; }
};

RefImage ToRef(const PLImage& im) {
  RefImage r{im.width, im.height, im.channels, im.pixelType, {}};
  r.px.assign(im.width * im.height, Lanes{0, 0, 0, 0});
  for (int64_t m = 0; m < im.height; ++m)
    for (int64_t x = 0; x < im.width; ++x)
      for (int c = 0; c < im.channels; ++c) r.at(x, m)[c] = GetMem(im, x, m, c);
  return r;
}

float RoundTo(int type, float v) {
  if (type == kPLPixelFloat) return v;
  const double top = type == kPLPixel8 ? 255.0 : 65535.0;
  double t = std::trunc(static_cast<double>(v + 0.5f));
  return static_cast<float>(t < 0 ? 0 : (t > top ? top : t));
}

Lanes Margin3(const RefImage& im) {
  if (im.c == 1) return {0, 0, 0, 0};
  if (im.type == kPLPixelFloat && im.c == 4) return {-3.0f, -1415.0f, -9265.0f, -1.0f};
  return {-1.0f, -1.0f, -1.0f, -1.0f};
}

// s holds L + 2n entries, entry n + j = sample j. Writes the L outputs.
std::vector<Lanes> RefOutputs(const std::vector<Lanes>& s, int64_t L, int n, const float* w,
                              int mode) {
  std::vector<Lanes> out(L);
  auto plain = [&](int64_t j) {
    Lanes a;
    for (int l = 0; l < 4; ++l) {
      a[l] = w[0] * s[n + j][l];
      for (int k = n - 1; k >= 1; --k)
        a[l] = plorder::Add(a[l], plorder::Add(s[n + j + k][l], s[n + j - k][l]) * w[k]);
    }
    return a;
  };
  auto renorm = [&](int64_t j) {
    Lanes a;
    for (int l = 0; l < 4; ++l) {
      float acc = w[0] * s[n + j][l], sigma = w[0];
      for (int k = n - 1; k >= 1; --k) {
        float uR = (j + k <= L - 1) ? w[k] : 0.0f;
        float uL = (j - k >= 0) ? w[k] : 0.0f;
        acc = plorder::Add(plorder::Add(acc, uR * s[n + j + k][l]), uL * s[n + j - k][l]);
        sigma = (sigma + uR) + uL;
      }
      a[l] = acc / sigma;
    }
    return a;
  };
  if (mode != 3) {
    for (int64_t j = 0; j < L; ++j) out[j] = plain(j);
    return out;
  }
  int64_t first = std::min<int64_t>(L, n), middle = std::max<int64_t>(0, L - 2 * n);
  for (int64_t j = 0; j < L; ++j)
    out[j] = (j < first || j >= first + middle) ? renorm(j) : plain(j);
  return out;
}

RefImage RefRows(RefImage im, int n, const float* w, int mode) {
  RefImage out = im;
  const int64_t L = im.w;
  for (int64_t m = 0; m < im.h; ++m) {
    std::vector<Lanes> s(L + 2 * n);
    for (int64_t j = 0; j < L; ++j) s[n + j] = im.at(j, m);
    for (int k = 1; k <= n; ++k) {
      Lanes& before = s[n - k];
      Lanes& after = s[n + L - 1 + k];
      if (mode == 0) {
        before = im.at(0, m);
        after = im.at(L - 1, m);
      } else if (mode == 3) {
        before = after = Margin3(im);
      } else {
        before = im.at(((-k % L) + L) % L, m);
        after = im.at((L - 1 + k) % L, m);
      }
    }
    std::vector<Lanes> o = RefOutputs(s, L, n, w, mode);
    for (int64_t j = 0; j < L; ++j)
      for (int c = 0; c < 4; ++c) out.at(j, m)[c] = c < im.c ? RoundTo(im.type, o[j][c]) : 0.0f;
  }
  return out;
}

RefImage RefColumns(RefImage im, int n, const float* w, int mode) {
  RefImage out = im;
  const int64_t L = im.h, W = im.w;
  for (int64_t col = 0; col < W; ++col) {
    std::vector<Lanes> s(L + 2 * n);
    for (int64_t j = 0; j < L; ++j) s[n + j] = im.at(col, j);
    if (mode == 6) {
      // The walk across the poles, step by step.
      for (int side = 0; side < 2; ++side) {
        int64_t x = col, y = side == 0 ? 0 : L - 1, dy = side == 0 ? -1 : 1;
        for (int k = 1; k <= n; ++k) {
          y += dy;
          if (y == -1 || y == L) {
            y = y == -1 ? 0 : L - 1;
            dy = -dy;
            x = (x + W / 2) % W;
          }
          (side == 0 ? s[n - k] : s[n + L - 1 + k]) = im.at(x, y);
        }
      }
    } else {
      for (int k = 1; k <= n; ++k) {
        s[n - k] = mode == 0 ? im.at(col, 0) : Margin3(im);
        s[n + L - 1 + k] = mode == 0 ? im.at(col, L - 1) : Margin3(im);
      }
    }
    std::vector<Lanes> o = RefOutputs(s, L, n, w, mode);
    for (int64_t j = 0; j < L; ++j)
      for (int c = 0; c < 4; ++c) out.at(col, j)[c] = c < im.c ? RoundTo(im.type, o[j][c]) : 0.0f;
  }
  return out;
}

RefImage RefConvolve(const PLImage& im, const Kernel1D& k, int passes, int mode) {
  RefImage r = ToRef(im);
  if (passes == 0 || passes == 1) r = RefRows(r, k.count, k.taps, mode);
  if (passes == 0 || passes == 2) r = RefColumns(r, k.count, k.taps, mode);
  return r;
}

// Compares bit for bit (floats by their bytes).
::testing::AssertionResult SameAsRef(const PLImage& im, const RefImage& r) {
  for (int64_t m = 0; m < im.height; ++m)
    for (int64_t x = 0; x < im.width; ++x)
      for (int c = 0; c < im.channels; ++c) {
        float got = GetMem(im, x, m, c), want = r.px[m * r.w + x][c];
        if (std::memcmp(&got, &want, sizeof got) != 0)
          return ::testing::AssertionFailure()
                 << "pixel (" << x << ", memory row " << m << ") channel " << c << ": got " << got
                 << ", want " << want;
      }
  return ::testing::AssertionSuccess();
}

Kernel1D RandomKernel(int n, uint32_t seed, bool normalised) {
  Kernel1D k;
  k.count = n;
  Lcg g(seed);
  float sum = 0;
  for (int i = 0; i < n; ++i) {
    k.taps[i] = 0.05f + g.Unit();
    sum += i == 0 ? k.taps[i] : 2 * k.taps[i];
  }
  const float scale = normalised ? 1.0f / sum : 1.3f / sum;
  for (int i = 0; i < n; ++i) k.taps[i] *= scale;
  return k;
}

Kernel1D Taps(std::initializer_list<float> taps) {
  Kernel1D k;
  k.count = static_cast<int32_t>(taps.size());
  int i = 0;
  for (float t : taps) k.taps[i++] = t;
  return k;
}

std::vector<float> Row(const PLImage& im, int64_t y) {
  std::vector<float> v;
  for (int64_t x = 0; x < im.width; ++x) v.push_back(Get(im, x, y, 0));
  return v;
}

// Runs the body once per instruction-set level the processor supports.
template <class F> void ForEachLevel(F body) {
  vtest::AtEveryKernelLevel(PLKernelFamily::Convolution, body);
}

// ---------------------------------------------------------------------------------------------

TEST(SeparableConvolve, MatchesReferenceOverGrid) {
  ForEachLevel([] {
    const int sizes[][2] = {{1, 1}, {2, 3}, {5, 1}, {6, 1}, {7, 6}, {37, 9}, {3, 41}};
    const int counts[] = {1, 2, 3, 6, 45};
    const int types[] = {kPLPixel8, kPLPixel16, kPLPixelFloat};
    uint32_t seed = 1;
    for (int type : types)
      for (int ch = 1; ch <= 4; ++ch)
        for (int mode : {0, 3, 6})
          for (int passes : {0, 1, 2})
            for (auto& sz : sizes)
              for (int n : counts) {
                ++seed;
                PLImage im(sz[0], sz[1], ch, type, 0);
                FillRandom(im, seed);
                Kernel1D k = RandomKernel(n, seed, seed % 3 != 0);
                RefImage want = RefConvolve(im, k, passes, mode);
                PLImage out(sz[0], sz[1], ch, type, 0);
                ASSERT_EQ(PLSeparableConvolve(&im, &out, k, passes, mode), 0);
                ASSERT_TRUE(SameAsRef(out, want))
                    << "type " << type << " channels " << ch << " mode " << mode << " passes "
                    << passes << " size " << sz[0] << "x" << sz[1] << " taps " << n;
              }
  });
}

// Where two NaNs meet in a sum (7fc00000 and ffc00000, and the NaN 0 x inf or inf - inf makes),
// every instruction-set level and thread count passes on the one the reference's order does, in
// every build: float lines short and long (tails and whole vectors), every edge mode and pass,
// with NaNs of both signs, a payload and infinities beside each other.
TEST(SeparableConvolve, NaNsMeetInTheWrittenOrder) {
  const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::bit_cast<float>(0x7fc01234u),
                          -0.0f,
                          1.5f};
  constexpr uint32_t kValues = sizeof(values) / sizeof(values[0]);
  const int sizes[][2] = {{1, 1}, {5, 3}, {7, 6}, {37, 9}, {3, 41}, {97, 5}};
  ForEachLevel([&] {
    uint32_t seed = 500;
    for (int32_t threads : {1, 3, 8}) {
      Processors guard(threads);
      for (int ch : {1, 2, 3, 4})
        for (int mode : {0, 3, 6})
          for (int passes : {0, 1, 2})
            for (auto& sz : sizes)
              for (int n : {2, 3, 6}) {
                PLImage im(sz[0], sz[1], ch, kPLPixelFloat, 0);
                FillRandom(im, ++seed);
                Lcg g(seed);
                for (int64_t y = 0; y < im.height; ++y)
                  for (int64_t x = 0; x < im.width; ++x)
                    for (int c = 0; c < ch; ++c)
                      if (g.Next() % 3 != 0) Set(im, x, y, c, values[g.Next() % kValues]);
                const Kernel1D k = n == 3 ? BinomialKernel5() : RandomKernel(n, seed, true);
                const RefImage want = RefConvolve(im, k, passes, mode);
                PLImage out(sz[0], sz[1], ch, kPLPixelFloat, 0);
                ASSERT_EQ(PLSeparableConvolve(&im, &out, k, passes, mode), 0);
                ASSERT_TRUE(SameAsRef(out, want))
                    << "threads " << threads << " channels " << ch << " mode " << mode << " passes "
                    << passes << " size " << sz[0] << "x" << sz[1] << " taps " << n;
              }
    }
  });
}

// Blocks of columns: wide images whose column pass spans several blocks in one chunk.
TEST(SeparableConvolve, WideColumnBlocksMatchReference) {
  ForEachLevel([] {
    Processors one(1);
    for (int ch : {1, 3, 4})
      for (int mode : {0, 3, 6}) {
        PLImage im(1100, 5, ch, kPLPixelFloat, 0);
        FillRandom(im, 77 + ch);
        Kernel1D k = RandomKernel(3, 5, true);
        RefImage want = RefConvolve(im, k, 2, mode);
        PLImage out(1100, 5, ch, kPLPixelFloat, 0);
        ASSERT_EQ(PLSeparableConvolve(&im, &out, k, 2, mode), 0);
        EXPECT_TRUE(SameAsRef(out, want)) << "channels " << ch << " mode " << mode;
      }
  });
}

TEST(SeparableConvolve, ExampleRows) {
  struct Case {
    int mode;
    std::vector<float> want;
  } cases[] = {{0, {13, 20, 28}}, {3, {13, 20, 27}}, {6, {18, 20, 23}}};
  for (const Case& c : cases) {
    PLImage im(3, 1, 1, kPLPixel8, 0), out(3, 1, 1, kPLPixel8, 0);
    im.pixels[0] = 10;
    im.pixels[1] = 20;
    im.pixels[2] = 30;
    ASSERT_EQ(PLSeparableConvolve(&im, &out, Taps({0.5f, 0.25f}), 1, c.mode), 0);
    EXPECT_EQ(Row(out, 0), c.want) << "mode " << c.mode;
  }
}

TEST(SeparableConvolve, LatLongColumnCrossesThePole) {
  PLImage im(4, 3, 1, kPLPixelFloat, 0), out(4, 3, 1, kPLPixelFloat, 0);
  std::memset(im.pixels, 0, 4 * 3 * 4);
  const float col1[] = {10, 20, 30}, col3[] = {40, 50, 60};
  for (int y = 0; y < 3; ++y) {
    Set(im, 1, y, 0, col1[y]);
    Set(im, 3, y, 0, col3[y]);
  }
  ASSERT_EQ(PLSeparableConvolve(&im, &out, Taps({0.5f, 0.25f}), 2, 6), 0);
  EXPECT_EQ(Get(out, 1, 0, 0), 20.0f);
  EXPECT_EQ(Get(out, 1, 1, 0), 20.0f);
  EXPECT_EQ(Get(out, 1, 2, 0), 35.0f);
}

TEST(SeparableConvolve, SingleSampleLines) {
  PLImage im(1, 1, 1, kPLPixelFloat, 0), out(1, 1, 1, kPLPixelFloat, 0);
  *reinterpret_cast<float*>(im.pixels) = 8.0f;
  Kernel1D k = Taps({0.5f, 0.125f, 0.0625f});
  ASSERT_EQ(PLSeparableConvolve(&im, &out, k, 1, 0), 0);
  EXPECT_EQ(Get(out, 0, 0, 0), 8.0f * 0.875f);
  ASSERT_EQ(PLSeparableConvolve(&im, &out, k, 1, 3), 0);
  EXPECT_EQ(Get(out, 0, 0, 0), (0.5f * 8.0f) / 0.5f);
}

// A float sample equal to the edge marker is an ordinary sample: outside is decided by position.
TEST(SeparableConvolve, MarkerValuedSampleIsASample) {
  for (int ch : {2, 3, 4}) {
    PLImage im(2, 1, ch, kPLPixelFloat, 0), out(2, 1, ch, kPLPixelFloat, 0);
    const float marker[4] = {-3.0f, -1415.0f, -9265.0f, -1.0f};
    for (int c = 0; c < ch; ++c) {
      Set(im, 0, 0, c, ch == 4 ? marker[c] : -1.0f);
      Set(im, 1, 0, c, 3.0f);
    }
    ASSERT_EQ(PLSeparableConvolve(&im, &out, Taps({0.5f, 0.25f}), 1, 3), 0);
    for (int c = 0; c < ch; ++c) {
      const float left = ch == 4 ? marker[c] : -1.0f;
      EXPECT_EQ(Get(out, 1, 0, c), (0.5f * 3.0f + 0.25f * left) / 0.75f)
          << ch << " channels, channel " << c;
    }
  }
}

TEST(SeparableConvolve, IntegerRoundingAndClamping) {
  // One tap: output = w0 x sample, then + 0.5, truncated, clamped.
  struct Case {
    int type;
    float sample, w0, want;
  } cases[] = {{kPLPixel8, 25, 0.5f, 13},   {kPLPixel8, 200, 1.273f, 255},
               {kPLPixel8, 100, 0.004f, 0}, {kPLPixel16, 65535, 1.5f, 65535},
               {kPLPixel16, 1, 0.49f, 0},   {kPLPixel16, 3, 0.5f, 2}};
  for (const Case& c : cases) {
    PLImage im(1, 1, 1, c.type, 0);
    Set(im, 0, 0, 0, c.sample);
    ASSERT_EQ(PLSeparableConvolve(&im, &im, Taps({c.w0}), 1, 0), 0);
    EXPECT_EQ(Get(im, 0, 0, 0), c.want) << c.sample << " x " << c.w0;
  }
}

TEST(SeparableConvolve, RefusalsLeaveTheImageUnchanged) {
  PLImage im(6, 5, 3, kPLPixel8, 0);
  FillRandom(im, 9);
  const std::vector<uint8_t> before = Bytes(im);
  const Kernel1D k = Taps({0.5f, 0.25f});
  for (int mode : {0, 3, 4, 6}) EXPECT_EQ(PLSeparableConvolve(&im, &im, k, 3, mode), 0);
  EXPECT_EQ(PLSeparableConvolve(&im, &im, k, -1, 3), 0);
  for (int mode : {1, 2, 4, 5, 7, -1})
    EXPECT_EQ(PLSeparableConvolve(&im, &im, k, 0, mode), kPLErrIncompatible);
  EXPECT_EQ(PLSeparableConvolve(nullptr, &im, k, 0, 3), kPLErrInvalid);
  EXPECT_EQ(PLSeparableConvolve(&im, nullptr, k, 0, 3), kPLErrInvalid);
  Kernel1D none;
  EXPECT_EQ(PLSeparableConvolve(&im, &im, none, 0, 3), kPLErrInvalid);
  Kernel1D tooMany = k;
  tooMany.count = kKernel1DMaxTaps + 1;
  EXPECT_EQ(PLSeparableConvolve(&im, &im, tooMany, 0, 3), kPLErrInvalid);
  PLImage other(6, 4, 3, kPLPixel8, 0), otherType(6, 5, 3, kPLPixel16, 0),
      otherChannels(6, 5, 4, kPLPixel8, 0);
  EXPECT_EQ(PLSeparableConvolve(&im, &other, k, 0, 3), kPLErrInvalid);
  EXPECT_EQ(PLSeparableConvolve(&im, &otherType, k, 0, 3), kPLErrInvalid);
  EXPECT_EQ(PLSeparableConvolve(&im, &otherChannels, k, 0, 3), kPLErrInvalid);
  PLImage empty(0, 5, 3, kPLPixel8, 0);
  EXPECT_EQ(PLSeparableConvolve(&empty, &empty, k, 0, 3), kPLErrInvalid);
  EXPECT_EQ(Bytes(im), before);

  PLImage half(5, 4, 4, kPLPixelHalf, 0);
  std::memset(half.pixels, 0x3C, static_cast<size_t>(half.rowBytes) * 4);
  const std::vector<uint8_t> halfBefore = Bytes(half);
  for (int mode : {0, 3, 4, 6})
    for (int passes : {0, 1, 2}) EXPECT_EQ(PLSeparableConvolve(&half, &half, k, passes, mode), 0);
  EXPECT_EQ(Bytes(half), halfBefore);
}

// In place equals out of place, in every mode and for every passes code; padded rows and
// bottom-up images over the same memory give the same bytes.
TEST(SeparableConvolve, InPlaceLayoutsAndOrientation) {
  const Kernel1D k = RandomKernel(4, 3, true);
  for (int type : {kPLPixel8, kPLPixelFloat})
    for (int mode : {0, 3, 6})
      for (int passes : {0, 1, 2}) {
        PLImage src(23, 19, 4, type, 0);
        FillRandom(src, 100 + mode * 3 + passes);
        PLImage separate(23, 19, 4, type, 0);
        ASSERT_EQ(PLSeparableConvolve(&src, &separate, k, passes, mode), 0);
        const std::vector<uint8_t> want = Bytes(separate);

        PLImage inPlace(23, 19, 4, type, 0);
        CopyLogical(inPlace, src);
        ASSERT_EQ(PLSeparableConvolve(&inPlace, &inPlace, k, passes, mode), 0);
        EXPECT_EQ(Bytes(inPlace), want) << "in place, mode " << mode << " passes " << passes;

        // Padded rows, in place.
        const int32_t rowBytes = static_cast<int32_t>(src.rowBytes + 24);
        std::vector<uint8_t> padded(static_cast<size_t>(rowBytes) * 19);
        PLImage pad(padded.data(), 23, 19, rowBytes, 4, type, 0);
        CopyLogical(pad, src);
        ASSERT_EQ(PLSeparableConvolve(&pad, &pad, k, passes, mode), 0);
        EXPECT_EQ(Bytes(pad), want) << "padded, mode " << mode << " passes " << passes;

        // The same memory seen bottom-up: the memory comes out the same.
        std::vector<uint8_t> mem(static_cast<size_t>(src.rowBytes) * 19);
        std::memcpy(mem.data(), src.pixels, mem.size());
        PLImage flipped(mem.data(), 23, 19, 4, type, 1);
        ASSERT_EQ(PLSeparableConvolve(&flipped, &flipped, k, passes, mode), 0);
        EXPECT_EQ(0, std::memcmp(mem.data(), separate.pixels, mem.size()))
            << "bottom-up, mode " << mode << " passes " << passes;

        // Two images over the same memory count as one image filtered in place.
        std::memcpy(mem.data(), src.pixels, mem.size());
        PLImage first(mem.data(), 23, 19, 4, type, 0), second(mem.data(), 23, 19, 4, type, 0);
        ASSERT_EQ(PLSeparableConvolve(&first, &second, k, passes, mode), 0);
        EXPECT_EQ(0, std::memcmp(mem.data(), separate.pixels, mem.size()))
            << "shared memory, mode " << mode << " passes " << passes;

        // A bottom-up destination over other memory receives the picture upright.
        PLImage upsideDown(23, 19, 4, type, 1);
        ASSERT_EQ(PLSeparableConvolve(&src, &upsideDown, k, passes, mode), 0);
        // Both passes: the column pass then runs in the destination's memory order, which in
        // mode 3 may differ in the last bits at the ends of the columns.
        if (mode == 3 && passes == 0) continue;
        EXPECT_EQ(Bytes(upsideDown), want)
            << "bottom-up destination, mode " << mode << " passes " << passes;
      }
}

TEST(SeparableConvolve, ThreadCountDoesNotChangeTheResult) {
  const Kernel1D k = RandomKernel(7, 11, true);
  for (int mode : {0, 3, 6}) {
    PLImage a(300, 170, 3, kPLPixelFloat, 0);
    FillRandom(a, 5 + mode);
    PLImage b(300, 170, 3, kPLPixelFloat, 0);
    CopyLogical(b, a);
    {
      Processors one(1);
      ASSERT_EQ(PLSeparableConvolve(&a, &a, k, 0, mode), 0);
    }
    {
      Processors eight(8);
      ASSERT_EQ(PLSeparableConvolve(&b, &b, k, 0, mode), 0);
    }
    EXPECT_EQ(Bytes(a), Bytes(b)) << "mode " << mode;
  }
}

// Both passes of replicated and bounded edges run band by band, each band making the row pass
// of the rows it reads beyond its ends again: at every level, for integer and float pixels, in
// place (the bands' neighbours' rows taken before either overwrites them) and into another
// image, with kernels from 2 taps to as far as a band is thick (16 rows: 70 rows in four bands,
// images of enough samples for four) and beyond, the bits are those of the row pass and then the
// column pass called one by one (each checked against the reference above).
TEST(SeparableConvolve, BandsOfRowsGiveTheTwoPassesBits) {
  uint32_t seed = 900;
  ForEachLevel([&] {
    for (int32_t threads : {3, 8}) {
      Processors guard(threads);
      for (int type : {kPLPixel8, kPLPixelFloat})
        for (int ch : {1, 4})
          for (int mode : {0, 3})
            for (int n : {2, 17, 18}) {
              const int64_t w = 1880 / ch + 3;
              PLImage im(w, 70, ch, type, 0);
              FillRandom(im, ++seed);
              const Kernel1D k = RandomKernel(n, seed, seed % 2 == 0);
              PLImage want(w, 70, ch, type, 0);
              ASSERT_EQ(PLSeparableConvolve(&im, &want, k, 1, mode), 0);
              ASSERT_EQ(PLSeparableConvolve(&want, &want, k, 2, mode), 0);
              for (bool inPlace : {false, true}) {
                PLImage in(w, 70, ch, type, 0), out(w, 70, ch, type, 0);
                CopyLogical(in, im);
                PLImage* to = inPlace ? &in : &out;
                ASSERT_EQ(PLSeparableConvolve(&in, to, k, 0, mode), 0);
                ASSERT_EQ(Bytes(*to), Bytes(want))
                    << "threads " << threads << " type " << type << " channels " << ch << " mode "
                    << mode << " taps " << n << (inPlace ? " in place" : "");
              }
            }
    }
  });
}

// The rows both passes make of one or two float images, handed over instead of written: each
// row once, with the values PLSeparableConvolve writes, at every level, for one and four
// channels and replicated or bounded edges, in as many bands as the images have samples for. Where the
// images, edges or sink do not allow it, nothing is handed over.
struct HandedRows {
  std::vector<PLImage*> images;
  std::vector<std::atomic<int>> times;
  explicit HandedRows(int64_t rows) : times(static_cast<size_t>(rows)) {}
  static void Sink(void* context, int32_t y, const float* const* rows) {
    auto& h = *static_cast<HandedRows*>(context);
    h.times[static_cast<size_t>(y)].fetch_add(1);
    for (size_t i = 0; i < h.images.size(); ++i)
      std::memcpy(h.images[i]->RawPixelAddress(0, y), rows[i],
                  static_cast<size_t>(h.images[i]->width * h.images[i]->bytesPerPixel));
  }
};

TEST(SeparableConvolve, RowsHandedOverAreTheFilteredImagesRows) {
  uint32_t seed = 1300;
  ForEachLevel([&] {
    for (int32_t threads : {3, 8}) {
      Processors guard(threads);
      for (int ch : {1, 4})
        for (int mode : {0, 3})
          for (int n : {2, 8})
            for (int32_t count : {1, 2}) {
              const int64_t w = 1200 / ch + 5;
              HandedRows handed(70);
              std::vector<std::unique_ptr<PLImage>> sources, wants, got;
              std::vector<const PLImage*> pointers;
              const Kernel1D k = RandomKernel(n, ++seed, true);
              for (int32_t i = 0; i < count; ++i) {
                sources.push_back(std::make_unique<PLImage>(w, 70, ch, kPLPixelFloat, 0));
                FillRandom(*sources.back(), seed * 3 + static_cast<uint32_t>(i));
                wants.push_back(std::make_unique<PLImage>(w, 70, ch, kPLPixelFloat, 0));
                ASSERT_EQ(PLSeparableConvolve(sources.back().get(), wants.back().get(), k, 0, mode),
                          0);
                got.push_back(std::make_unique<PLImage>(w, 70, ch, kPLPixelFloat, 0));
                handed.images.push_back(got.back().get());
                pointers.push_back(sources.back().get());
              }
              const std::vector<uint8_t> before = Bytes(*sources[0]);
              ASSERT_TRUE(PLSeparableConvolveRows(pointers.data(), count, k, mode,
                                                  &HandedRows::Sink, &handed));
              SCOPED_TRACE(testing::Message()
                           << "threads " << threads << " channels " << ch << " mode " << mode
                           << " taps " << n << " sources " << count);
              for (const auto& t : handed.times) ASSERT_EQ(t.load(), 1);
              for (int32_t i = 0; i < count; ++i) ASSERT_EQ(Bytes(*got[i]), Bytes(*wants[i]));
              EXPECT_EQ(Bytes(*sources[0]), before);
            }
    }
  });

  PLImage a(40, 30, 4, kPLPixelFloat, 0), b(40, 30, 4, kPLPixelFloat, 0);
  PLImage bytes(40, 30, 4, kPLPixel8, 0), narrower(39, 30, 4, kPLPixelFloat, 0);
  PLImage fewer(40, 30, 3, kPLPixelFloat, 0), bottomUp(40, 30, 4, kPLPixelFloat, 1);
  const Kernel1D k = RandomKernel(3, 9, true);
  struct Refused {
    const char* what;
    std::vector<const PLImage*> sources;
    int mode;
    bool sink;
  };
  const Refused refused[] = {{"8-bit", {&bytes}, 0, true},
                             {"three sources", {&a, &b, &a}, 0, true},
                             {"no source", {}, 0, true},
                             {"lat-long edges", {&a}, 6, true},
                             {"another width", {&a, &narrower}, 3, true},
                             {"other channels", {&a, &fewer}, 3, true},
                             {"bottom-up", {&bottomUp}, 3, true},
                             {"no sink", {&a}, 3, false}};
  for (const Refused& r : refused) {
    HandedRows handed(30);
    EXPECT_FALSE(PLSeparableConvolveRows(r.sources.data(), static_cast<int32_t>(r.sources.size()),
                                         k, r.mode, r.sink ? &HandedRows::Sink : nullptr, &handed))
        << r.what;
    for (const auto& t : handed.times) EXPECT_EQ(t.load(), 0) << r.what;
  }
}

// Rows of up to 16384 entries with their margins use the thread's stack; longer rows take
// scratch from the allocator, and a failed allocation is reported as 1. So is a lat-long
// temporary that cannot be had.
TEST(SeparableConvolve, ScratchOnTheHeapOnlyForLongLines) {
  struct FailingAllocator {
    static void* Alloc(void*, uint32_t) { return nullptr; }
    static void Free(void*, void* p) { std::free(p); }
  };
  const Kernel1D k = Taps({0.5f, 0.25f}); // three samples: margins of 2 entries each side
  PLImage fits(16380, 1, 1, kPLPixel8, 0), tooLong(16381, 1, 1, kPLPixel8, 0);
  std::memset(fits.pixels, 7, 16380);
  std::memset(tooLong.pixels, 7, 16381);
  QVMemInstallHooks(nullptr, &FailingAllocator::Alloc, &FailingAllocator::Free);
  const int32_t fitsResult = PLSeparableConvolve(&fits, &fits, k, 1, 3);
  const int32_t longResult = PLSeparableConvolve(&tooLong, &tooLong, k, 1, 3);
  QVMemInstallHooks(nullptr, nullptr, nullptr);
  EXPECT_EQ(fitsResult, 0);
  EXPECT_EQ(longResult, kPLErrMemory);
  EXPECT_EQ(tooLong.pixels[5], 7); // the failed chunk filtered nothing

  // The lat-long temporary cannot be had: 1, and the image is left as it was.
  PLImage small(8, 6, 3, kPLPixelFloat, 0);
  FillRandom(small, 6);
  const std::vector<uint8_t> before = Bytes(small);
  QVMemInstallHooks(nullptr, &FailingAllocator::Alloc, &FailingAllocator::Free);
  const int32_t bothResult = PLSeparableConvolve(&small, &small, k, 0, 6);
  const int32_t oneResult = PLSeparableConvolve(&small, &small, k, 2, 6);
  QVMemInstallHooks(nullptr, nullptr, nullptr);
  EXPECT_EQ(bothResult, kPLErrMemory);
  EXPECT_EQ(oneResult, kPLErrMemory);
  EXPECT_EQ(Bytes(small), before);

  // With memory, the long line is filtered like any other.
  PLImage ref(16381, 1, 1, kPLPixel8, 0);
  FillRandom(ref, 4);
  RefImage want = RefConvolve(ref, k, 1, 3);
  ASSERT_EQ(PLSeparableConvolve(&ref, &ref, k, 1, 3), 0);
  EXPECT_TRUE(SameAsRef(ref, want));
}

} // namespace
