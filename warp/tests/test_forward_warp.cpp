// The forward warp's control: input checks, the near-zero copy, whole warps against the shifted
// source, the thread split, supersampling and coverage, the splat pass's box and scan, the
// dispatch tree, and failures that leave the destination alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/core/Progress.h"
#include "image/core/QVMem.h"
#include "image/core/SimdLevel.h"
#include "image/pyramids/MipMap.h"
#include "mesh_test_util.h"
#include "testsupport/guards.h"
#include "testsupport/random.h"
#include "warp/forward/ForwardWarp.h"
#include "warp/forward/ForwardWarpRows.h"
#include "warp/mesh/MeshCellFilter.h"

using namespace vtest;

namespace forward_warp_tests {

float MaxOf(int32_t type) {
  return type == kPLPixelFloat ? 1.0f : type == kPLPixel16 ? 65535.0f : 255.0f;
}

// An opaque source whose colours change smoothly and differ per channel.
std::unique_ptr<PLImage> Source(int32_t w, int32_t h, int32_t type, int32_t bottomUp = 0) {
  auto s = NewImage(w, h, 4, type, bottomUp);
  const float scale = type == kPLPixelFloat ? 1.0f / 256.0f : type == kPLPixel16 ? 200.0f : 1.0f;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c)
        Set(*s, x, y, c, static_cast<float>(2 * x + 3 * y + 50 * c + 5) * scale);
      Set(*s, x, y, 3, MaxOf(type));
    }
  return s;
}

std::unique_ptr<PLImage> Flow(int32_t w, int32_t h, float fx, float fy) {
  auto f = NewImage(w, h, 2, kPLPixelFloat);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      Set(*f, x, y, 0, fx);
      Set(*f, x, y, 1, fy);
    }
  return f;
}

// A destination whose bytes are all 7, so that untouched pixels show.
std::unique_ptr<PLImage> Marked(int32_t w, int32_t h, int32_t channels, int32_t type,
                                int32_t bottomUp = 0) {
  auto d = NewImage(w, h, channels, type, bottomUp);
  std::memset(d->pixels, 7, static_cast<size_t>(d->rowBytes) * static_cast<size_t>(h));
  return d;
}

// The warp with the common defaults: bilinear, both directions ascending, rows as lines.
struct Options {
  int32_t blend = 1, factor = 1, spacing = 1, xDirection = 1, yDirection = 1, lineAxis = 1;
  int32_t bilinear = 1, warpType = 1;
  float amount = 1.0f;
  bool atFactorSize = true, wrap = false;
  PLImage* coverage = nullptr;
  PLImage* mask = nullptr;
  QVIdleAndProgressClass* progress = nullptr;
};

int32_t Warp(PLImage* dst, PLImage* src, PLImage* flow, const Options& o) {
  return ImageForwardWarp(dst, src, flow, o.blend, o.factor, o.amount, o.spacing, o.xDirection,
                          o.yDirection, o.lineAxis, o.bilinear, o.progress, o.coverage,
                          o.atFactorSize, o.warpType, o.mask, o.wrap);
}

// ---- input checks -------------------------------------------------------------------------------

// Every refused input: the message on standard error, result 0, destination and coverage
// untouched, also with an amount of 0 (which would otherwise copy).
TEST(ForwardWarp, RefusedInputs) {
  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<PLImage>& dst, std::unique_ptr<PLImage>& src,
                       std::unique_ptr<PLImage>& flow, std::unique_ptr<PLImage>& coverage,
                       std::unique_ptr<PLImage>& mask, Options& o)>
        change;
  };
  using P = std::unique_ptr<PLImage>;
  const Case cases[] = {
      {"3-channel images",
       [](P& d, P& s, P&, P&, P&, Options&) {
         d = Marked(8, 6, 3, kPLPixel8);
         s = NewImage(8, 6, 3, kPLPixel8);
       }},
      {"source and destination types differ",
       [](P& d, P&, P&, P&, P&, Options&) { d = Marked(8, 6, 4, kPLPixel16); }},
      {"half-float images",
       [](P& d, P& s, P&, P&, P&, Options&) {
         d = Marked(8, 6, 4, kPLPixelHalf);
         s = NewImage(8, 6, 4, kPLPixelHalf);
       }},
      {"16-bit flow", [](P&, P&, P& f, P&, P&, Options&) { f = NewImage(8, 6, 2, kPLPixel16); }},
      {"3-channel flow",
       [](P&, P&, P& f, P&, P&, Options&) { f = NewImage(8, 6, 3, kPLPixelFloat); }},
      {"sizes differ", [](P& d, P&, P&, P&, P&, Options&) { d = Marked(9, 6, 4, kPLPixel8); }},
      {"source one pixel wide",
       [](P& d, P& s, P&, P&, P&, Options&) {
         d = Marked(1, 6, 4, kPLPixel8);
         s = NewImage(1, 6, 4, kPLPixel8);
       }},
      {"flow one pixel high",
       [](P&, P&, P& f, P&, P&, Options&) { f = NewImage(8, 1, 2, kPLPixelFloat); }},
      {"coverage of another size",
       [](P&, P&, P&, P& c, P&, Options&) { c = Marked(8, 5, 1, kPLPixel8); }},
      {"16-bit coverage", [](P&, P&, P&, P& c, P&, Options&) { c = Marked(8, 6, 1, kPLPixel16); }},
      {"mask of another size",
       [](P&, P&, P&, P&, P& m, Options&) { m = NewImage(7, 6, 1, kPLPixel8); }},
      {"2-channel mask", [](P&, P&, P&, P&, P& m, Options&) { m = NewImage(8, 6, 2, kPLPixel8); }},
      {"factor 0", [](P&, P&, P&, P&, P&, Options& o) { o.factor = 0; }},
      {"factor 5", [](P&, P&, P&, P&, P&, Options& o) { o.factor = 5; }},
      {"spacing 0", [](P&, P&, P&, P&, P&, Options& o) { o.spacing = 0; }},
      {"amount not a number", [](P&, P&, P&, P&, P&, Options& o) { o.amount = NAN; }},
      {"no source", [](P&, P& s, P&, P&, P&, Options&) { s.reset(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<PLImage> dst = Marked(8, 6, 4, kPLPixel8), src = Source(8, 6, kPLPixel8),
                             flow = Flow(8, 6, 1.5f, 0.5f), coverage = Marked(8, 6, 1, kPLPixel8),
                             mask;
    Options o;
    k.change(dst, src, flow, coverage, mask, o);
    o.coverage = coverage.get();
    o.mask = mask.get();
    for (float amount : {o.amount, 0.0f}) {
      o.amount = std::isnan(o.amount) ? o.amount : amount;
      const auto dstBefore = vtest::Bytes(*dst), covBefore = vtest::Bytes(*coverage);
      testing::internal::CaptureStderr();
      EXPECT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), kForwardWarpRefusal);
      EXPECT_EQ(vtest::Bytes(*dst), dstBefore);
      EXPECT_EQ(vtest::Bytes(*coverage), covBefore);
    }
  }
}

// |amount| < 1e-5, or a flow within 1e-4 of zero (NaN counting as small): the destination is an
// exact copy of the source and the coverage 255 everywhere.
TEST(ForwardWarp, NearZeroCopiesTheSource) {
  struct Case {
    float amount, fx, fy;
  };
  for (const Case& k : {Case{0.0f, 3.0f, 2.0f}, Case{9e-6f, 3.0f, 2.0f}, Case{-9e-6f, 3.0f, 2.0f},
                        Case{1.0f, 1e-4f, -1e-4f}, Case{40.0f, NAN, 5e-5f}})
    for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
      auto src = Source(9, 7, type);
      auto dst = Marked(9, 7, 4, type, 1);
      auto coverage = Marked(9, 7, 1, kPLPixel8);
      auto flow = Flow(5, 4, k.fx, k.fy);
      Options o;
      o.amount = k.amount;
      o.coverage = coverage.get();
      EXPECT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
      EXPECT_EQ(vtest::Bytes(*dst), vtest::Bytes(*src));
      for (uint8_t c : vtest::Bytes(*coverage)) ASSERT_EQ(c, 255);
    }
}

// The near-zero test reads the flow on the pool, in vector steps, and stops where any band has
// found a vector: it answers as the plain reading of every component in double precision, for a
// single large component anywhere (first pixel, first row the pool reads, the last component of
// an odd row's vector tail), on the float either side of 1e-4, for NaN, -0 and infinities, in
// flows of either orientation, on one thread and on eight.
TEST(ForwardWarp, NearZeroTestAgreesWithThePlainReading) {
  const int32_t w = 37, h = 41; // 74 values a row: a tail after the vector steps
  const float limit = static_cast<float>(1e-4);
  const float above = std::nextafter(limit, 1.0f), below = std::nextafter(limit, 0.0f);
  struct Spot {
    int32_t x, y, c;
    float v;
  };
  const struct {
    const char* what;
    float fill;
    std::vector<Spot> spots;
  } cases[] = {
      {"zero", 0.0f, {}},
      {"minus zero and NaN", -0.0f, {{3, 0, 0, NAN}, {36, 40, 1, NAN}, {20, 17, 0, -NAN}}},
      {"the float nearest 1e-4", limit, {{5, 9, 1, -limit}}},
      {"just below it", below, {}},
      {"just above it, last value", 0.0f, {{36, 40, 1, above}}},
      {"just above it, negative", 5e-5f, {{0, 22, 0, -above}}},
      {"first value", 0.0f, {{0, 0, 0, -2e-4f}}},
      {"second row", 0.0f, {{0, 1, 0, 1.0f}}},
      {"infinity mid-way", -7e-5f, {{18, 20, 1, INFINITY}}},
      {"large among NaN", NAN, {{30, 33, 0, -1e30f}}},
  };
  for (const auto& k : cases)
    for (int32_t bottomUp : {0, 1}) {
      auto flow = NewImage(w, h, 2, kPLPixelFloat, bottomUp);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          for (int32_t c = 0; c < 2; ++c) Set(*flow, x, y, c, k.fill);
      for (const Spot& s : k.spots) Set(*flow, s.x, s.y, s.c, s.v);
      bool expected = true;
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          for (int32_t c = 0; c < 2; ++c)
            if (std::fabs(static_cast<double>(Get(*flow, x, y, c))) > 1e-4) expected = false;
      for (int32_t threads : {1, 8}) {
        Processors guard(threads);
        EXPECT_EQ(IsFlowNearZero(flow.get()), expected)
            << k.what << (bottomUp ? ", bottom-up" : "") << ", threads " << threads;
      }
    }
}

// ---- whole warps --------------------------------------------------------------------------------

// An integer translation by (3, 2) reproduces the source shifted, exactly in integer images, in
// both rules, on both line axes, into a bottom-up destination too; the coverage is 0 in the bands
// the source leaves uncovered (columns 0..2, rows 0..1) and 255 elsewhere.
TEST(ForwardWarp, IntegerTranslationIsExactWithCoverageBands) {
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
    for (int32_t blend : {1, 0})
      for (int32_t axis : {1, 0}) {
        SCOPED_TRACE("type " + std::to_string(type) + " blend " + std::to_string(blend) + " axis " +
                     std::to_string(axis));
        const int32_t w = 23, h = 17;
        auto src = Source(w, h, type);
        auto dst = Marked(w, h, 4, type, 1);
        auto coverage = Marked(w, h, 1, kPLPixel8);
        auto flow = Flow(12, 9, 1.5f, 1.0f); // half size: twice the vector in source pixels
        Options o;
        o.blend = blend;
        o.lineAxis = axis;
        o.coverage = coverage.get();
        ASSERT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
        const float tolerance = type == kPLPixelFloat ? 1e-5f : 0.0f;
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x) {
            const bool covered = x >= 3 && y >= 2;
            ASSERT_EQ(CountAt(*coverage, x, y), covered ? 255 : 0) << x << "," << y;
            for (int c = 0; c < 4; ++c)
              ASSERT_NEAR(Get(*dst, x, y, c), covered ? Get(*src, x - 3, y - 2, c) : 0.0f,
                          tolerance)
                  << x << "," << y << " channel " << c;
          }
      }
}

// A fractional translation of a float gradient gives the gradient at the shifted positions,
// within 1e-4, wherever the shifted source covers the destination.
TEST(ForwardWarp, FractionalTranslationOfAGradient) {
  const int32_t w = 40, h = 30;
  auto gradient = [](float x, float y, int c) {
    return c == 3 ? 1.0f : 0.01f * x + 0.02f * y + 0.1f * static_cast<float>(c);
  };
  auto src = NewImage(w, h, 4, kPLPixelFloat);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        Set(*src, x, y, c, gradient(static_cast<float>(x), static_cast<float>(y), c));
  for (int32_t axis : {1, 0}) {
    auto dst = Marked(w, h, 4, kPLPixelFloat);
    auto flow = Flow(w, h, 1.3f, -0.6f);
    Options o;
    o.lineAxis = axis;
    ASSERT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
    for (int32_t y = 1; y < h - 2; ++y)
      for (int32_t x = 2; x < w; ++x)
        for (int c = 0; c < 4; ++c)
          ASSERT_NEAR(Get(*dst, x, y, c), gradient(x - 1.3f, y + 0.6f, c), 1e-4f)
              << x << "," << y << " channel " << c;
  }
}

// A smooth flow that folds nothing: 1 and 8 threads give the same bytes. A flow that folds the
// mesh over itself: the same counts, and the same means up to the order the threads merged them.
// An odd line length puts every thread's line buffers after an odd number of entries of the
// threads before it.
// The average rule's running mean depends on the order in which colours reach a pixel: eight
// threads give the one-thread bytes, repeat after repeat, also where the flow folds the mesh so
// that triangles of cell rows far apart land on one pixel (rows, columns, a coarse textured
// mesh, a supersampled pass, every source type).
TEST(ForwardWarp, OneAndEightThreadsAgree) {
  const int32_t w = 257, h = 193;
  struct Case {
    const char* what;
    int32_t type, lineAxis, spacing, factor;
    float amplitude;
  };
  const Case cases[] = {
      {"gentle", kPLPixelFloat, 1, 1, 1, 2.0f},
      {"folding", kPLPixelFloat, 1, 1, 1, 12.0f},
      {"columns", kPLPixelFloat, 0, 1, 1, 12.0f},
      {"8-bit", kPLPixel8, 1, 1, 1, 12.0f},
      {"16-bit", kPLPixel16, 1, 1, 1, 12.0f},
      {"textured", kPLPixelFloat, 1, 3, 1, 12.0f},
      {"sub-pixel", kPLPixelFloat, 1, 1, 2, 12.0f},
      {"transparent border", kPLPixelFloat, 1, 1, 1, 12.0f},
      {"vectors gone astray", kPLPixelFloat, 1, 1, 1, 12.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Noise, so that the rounding of every running mean shows the order of its colours.
    auto src = Source(w, h, k.type);
    vtest::Rand15 noise(7);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) Set(*src, x, y, c, noise.Unit() * MaxOf(k.type));
    // A source whose drawing box (its non-zero alpha, grown by a pixel) starts inside it.
    if (std::string(k.what) == "transparent border")
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          if (x < 9 || y < 13) Set(*src, x, y, 3, 0.0f);
    auto flow = NewImage(w, h, 2, kPLPixelFloat);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        Set(*flow, x, y, 0, k.amplitude * std::sin(fy * 0.09f));
        Set(*flow, x, y, 1, k.amplitude * std::sin(fy * 0.11f + fx * 0.05f) + 0.5f);
      }
    // Vertices that land nowhere, far off, or across many bands at once.
    if (std::string(k.what) == "vectors gone astray")
      for (int32_t i = 0; i < 40; ++i) {
        const float astray[] = {NAN, INFINITY, -INFINITY, 1e30f, -90.0f, 150.0f};
        Set(*flow, (i * 37) % w, (i * 53) % h, i % 2, astray[i % 6]);
      }
    Options o;
    o.lineAxis = k.lineAxis;
    o.spacing = k.spacing;
    o.factor = k.factor;
    std::vector<uint8_t> reference, referenceCoverage;
    for (int run = 0; run < 11; ++run) {
      Processors count(run == 0 ? 1 : 8);
      auto dst = Marked(w, h, 4, k.type);
      auto coverage = Marked(w, h, 1, kPLPixel8);
      o.coverage = coverage.get();
      ASSERT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
      if (run == 0) {
        reference = vtest::Bytes(*dst);
        referenceCoverage = vtest::Bytes(*coverage);
        continue;
      }
      ASSERT_EQ(vtest::Bytes(*dst), reference) << "run " << run;
      ASSERT_EQ(vtest::Bytes(*coverage), referenceCoverage) << "run " << run;
    }
  }
}

// A flow vector near float's limit stretches its triangles so far that their edges step out of
// float's range: those spans are left out, and finite input gives finite output under either
// rule, with and without the cell filter's shortcut. Every pixel the warp marks drawn carries
// colours from the source's own range: an 8-bit pixel drawn from a span of infinite width would
// be marked with its colour lost to 0.
TEST(ForwardWarp, HugeVectorsGiveNoNaN) {
  const int32_t w = 24, h = 16;
  auto flow = Flow(w, h, 0.0f, 0.0f);
  Set(*flow, 11, 7, 0, -3e38f);
  Set(*flow, 11, 7, 1, -0.25f);
  for (int32_t type : {kPLPixelFloat, kPLPixel8}) {
    auto src = Source(w, h, type);
    float low[4], high[4];
    for (int c = 0; c < 4; ++c) {
      low[c] = high[c] = Get(*src, 0, 0, c);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          low[c] = std::min(low[c], Get(*src, x, y, c));
          high[c] = std::max(high[c], Get(*src, x, y, c));
        }
    }
    for (int32_t blend : {1, 0}) {
      for (int32_t lineAxis : {1, 0}) {
        auto dst = Marked(w, h, 4, type);
        auto coverage = Marked(w, h, 1, kPLPixel8);
        Options o;
        o.blend = blend;
        o.lineAxis = lineAxis;
        o.coverage = coverage.get();
        ASSERT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
              const float v = Get(*dst, x, y, c);
              ASSERT_TRUE(std::isfinite(v));
              if (*coverage->RawPixelAddress(x, y) == 0) continue;
              ASSERT_TRUE(v >= low[c] && v <= high[c])
                  << "type " << type << " rule " << blend << " axis " << lineAxis << " at " << x
                  << "," << y << " channel " << c << ": " << v;
            }
      }
    }
  }
}

// Vectors of a million pixels on a 360-degree image stretch triangles over the sphere a million
// times and more: drawn turn by turn they would take hours, bounded by the image they finish at
// once, and every pixel they write is a colour of the source (between its channels' least and
// greatest) or a mix of them. A pair of opposed vectors in a still frame and vectors alternating
// by column over the whole frame, under either rule, in 8-bit and float.
TEST(ForwardWarp, WrappedHugeVectorsFinishWithSourceColours) {
  const int32_t w = 24, h = 12;
  const float big = 1e6f;
  for (int32_t type : {kPLPixel8, kPLPixelFloat})
    for (int32_t blend : {1, 0})
      for (bool everywhere : {false, true}) {
        SCOPED_TRACE(std::to_string(type) + (blend ? " average" : " over") +
                     (everywhere ? " everywhere" : " one pair"));
        auto src = Source(w, h, type);
        auto flow = Flow(w, h, 0.0f, 0.0f);
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x)
            if (everywhere || (y == 5 && (x == 10 || x == 11))) {
              Set(*flow, x, y, 0, x % 2 == 0 ? big : -big);
              Set(*flow, x, y, 1, x % 2 == 0 ? 0.0f : big);
            }
        auto dst = Marked(w, h, 4, type);
        Options o;
        o.blend = blend;
        o.wrap = true;
        ASSERT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
        const float slack = type == kPLPixelFloat ? 1e-4f : 1.0f;
        for (int c = 0; c < 4; ++c) {
          float lo = INFINITY, hi = -INFINITY;
          for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
              lo = std::min(lo, Get(*src, x, y, c));
              hi = std::max(hi, Get(*src, x, y, c));
            }
          for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
              const float v = Get(*dst, x, y, c);
              ASSERT_TRUE(v >= lo - slack && v <= hi + slack)
                  << v << " at " << x << "," << y << " channel " << c;
            }
        }
      }
}

// The cell filter only decides which triangles need the whole traversal and draws single spans
// itself: every level of it, and no filter at all, give the same bytes and coverage. Odd sizes,
// both scan directions on both line axes, each source type and rule, a mask, a supersampled
// pass, a flow that folds the mesh and throws part of it off the image, and vectors that are not
// finite or near float's limit.
TEST(ForwardWarp, CellFilterLevelsDrawTheSameBytes) {
  const int32_t w = 45, h = 31;
  auto flow = NewImage(w, h, 2, kPLPixelFloat);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      float vx = 7.0f * std::sin(static_cast<float>(y) * 0.31f) + 0.37f * static_cast<float>(x % 3);
      float vy = 5.0f * std::cos(static_cast<float>(x) * 0.23f) - 0.21f * static_cast<float>(y % 4);
      if (x > 38) vx += 60.0f; // off the right edge
      if (x == 11 && y == 7) vx = NAN;
      if (x == 20 && y == 19) vy = INFINITY;
      if (x == 30 && y == 9) vy = -3e38f;
      Set(*flow, x, y, 0, vx);
      Set(*flow, x, y, 1, vy);
    }
  auto mask = MaskOf(w, h, [](int64_t x, int64_t y) { return (x * 7 + y * 3) % 11 != 0; });
  struct Case {
    int32_t type, blend, factor, xDirection, yDirection, lineAxis;
    bool masked, atFactorSize;
  };
  const Case cases[] = {
      {kPLPixel8, 1, 1, 1, 1, 1, false, true},    {kPLPixel8, 0, 1, 0, 1, 1, false, true},
      {kPLPixel16, 1, 1, 1, 0, 0, false, true},   {kPLPixel16, 0, 1, 0, 0, 0, true, true},
      {kPLPixelFloat, 1, 1, 0, 0, 1, true, true}, {kPLPixelFloat, 0, 1, 1, 1, 0, false, true},
      {kPLPixel8, 1, 2, 1, 1, 1, false, false},   {kPLPixelFloat, 0, 3, 0, 1, 1, false, true},
  };
  // Above AVX2 the AVX2 filter serves.
  const int32_t top = std::min<int32_t>(PLSupportedSimdLevel(), kPLSimdAVX2);
  Processors one(1);
  for (const Case& k : cases) {
    auto src = Source(w, h, k.type);
    std::vector<uint8_t> reference[2];
    for (int32_t level = -1; level <= top; ++level) {
      const PLScopedKernelLevel held(PLKernelFamily::MeshCellFilter, level);
      auto dst = Marked(w, h, 4, k.type);
      auto coverage = Marked(w, h, 1, kPLPixel8);
      Options o;
      o.blend = k.blend;
      o.factor = k.factor;
      o.xDirection = k.xDirection;
      o.yDirection = k.yDirection;
      o.lineAxis = k.lineAxis;
      o.atFactorSize = k.atFactorSize;
      o.coverage = coverage.get();
      o.mask = k.masked ? mask.get() : nullptr;
      ASSERT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
      if (level == -1) {
        reference[0] = Bytes(*dst);
        reference[1] = Bytes(*coverage);
        continue;
      }
      EXPECT_EQ(Bytes(*dst), reference[0]) << "type " << k.type << " blend " << k.blend
                                           << " factor " << k.factor << " level " << level;
      EXPECT_EQ(Bytes(*coverage), reference[1]) << "type " << k.type << " level " << level;
    }
  }
}

// warpType 7 draws as 1 (no pyramid); 2 and 3 sample the pyramid, with level biases -0.5 and 0,
// which differ where the warp squeezes the source. Factor 1 draws the same whether or not the
// caller asked for one pass at factor size.
TEST(ForwardWarp, WarpTypesAndFactorOneStrategies) {
  const int32_t w = 32, h = 24;
  auto src = Source(w, h, kPLPixel8);
  auto flow = NewImage(w, h, 2, kPLPixelFloat);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) { // squeezed to half size towards the origin
      Set(*flow, x, y, 0, -0.5f * static_cast<float>(x));
      Set(*flow, x, y, 1, -0.5f * static_cast<float>(y));
    }
  auto warp = [&](int32_t warpType, bool atFactorSize) {
    auto dst = Marked(w, h, 4, kPLPixel8);
    Options o;
    o.warpType = warpType;
    o.atFactorSize = atFactorSize;
    EXPECT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
    return vtest::Bytes(*dst);
  };
  const auto plain = warp(1, true);
  EXPECT_EQ(warp(7, true), plain);
  EXPECT_EQ(warp(1, false), plain);
  const auto biased = warp(2, true), unbiased = warp(3, true);
  EXPECT_NE(biased, plain);
  EXPECT_NE(biased, unbiased);
}

// ---- supersampling and coverage -----------------------------------------------------------------

// Factor 2 without factor size: four passes at offsets (0, 0), (-0.5, 0), (0, -0.5), (-0.5,
// -0.5), each mapping source column c to (c + 3) (W - 1 + 1/2) / (W - 1) + offset (rows alike):
// the edge column and row of the translated source are covered in two of the four passes (128),
// their corner in one (64), the inside in all (255). The passes report into their quarters of
// the progress.
TEST(ForwardWarp, SubPixelPassesOffsetsAndCoverage) {
  struct Recorder : QVIdleAndProgressClass {
    std::vector<float> seen;
    void SetProgress(float p) override { seen.push_back(p); }
  };
  const int32_t w = 40, h = 30;
  auto src = Source(w, h, kPLPixel8);
  auto dst = Marked(w, h, 4, kPLPixel8);
  auto coverage = Marked(w, h, 1, kPLPixel8);
  auto flow = Flow(w, h, 3.0f, 2.0f);
  Recorder progress;
  Options o;
  o.factor = 2;
  o.atFactorSize = false;
  o.coverage = coverage.get();
  o.progress = &progress;
  {
    Processors one(1);
    ASSERT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
  }
  const float kx = (39.0f + 0.5f) / 39.0f, ky = (29.0f + 0.5f) / 29.0f;
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 30; ++x) {
      int covered = 0;
      for (float oy : {0.0f, -0.5f})
        for (float ox : {0.0f, -0.5f})
          covered += x >= std::ceil(3.0f * kx + ox) && y >= std::ceil(2.0f * ky + oy);
      const int expected[] = {0, 64, 128, 191, 255};
      ASSERT_EQ(CountAt(*coverage, x, y), expected[covered]) << x << "," << y;
    }
  // Rows 0, 10 and 20 report in every pass: 0, 10/29 and 20/29 of each quarter.
  ASSERT_EQ(progress.seen.size(), 12u);
  for (int pass = 0; pass < 4; ++pass) {
    EXPECT_FLOAT_EQ(progress.seen[3 * pass], 0.25f * pass);
    EXPECT_FLOAT_EQ(progress.seen[3 * pass + 2], 0.25f * pass + 0.25f * (20.0f / 29.0f));
  }
}

// One pass at factor size: the coverage is the covered share of each factor x factor block, and
// an undisplaced-like warp reproduces the source inside.
TEST(ForwardWarp, FactorSizePassReducesColourAndCoverage) {
  for (int32_t factor : {2, 3, 4}) {
    const int32_t w = 21, h = 15;
    auto src = Source(w, h, kPLPixel16);
    auto dst = Marked(w, h, 4, kPLPixel16);
    auto coverage = Marked(w, h, 1, kPLPixel8);
    auto flow = Flow(w, h, 2.0f, 1.0f);
    Options o;
    o.blend = 0;
    o.factor = factor;
    o.coverage = coverage.get();
    ASSERT_EQ(Warp(dst.get(), src.get(), flow.get(), o), 1);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t c = CountAt(*coverage, x, y);
        if (x >= 3 && y >= 2) {
          ASSERT_EQ(c, 255) << factor << ": " << x << "," << y;
          // The reduced mesh lies within a pixel of the translated source.
          ASSERT_NEAR(Get(*dst, x, y, 0), Get(*src, x - 2, y - 1, 0), 1000.0f);
        } else if (x < 2 || y < 1) {
          ASSERT_EQ(c, 0) << factor << ": " << x << "," << y;
          ASSERT_EQ(Get(*dst, x, y, 3), 0.0f);
        }
      }
  }
}

// The reductions of the coverage: every share of a block, rounded to 8 bits.
TEST(ForwardWarpImages, CoverageReductionTables) {
  const std::vector<int> expected[3] = {
      {0, 64, 128, 191, 255},
      {0, 28, 57, 85, 113, 142, 170, 198, 227, 255},
      {0, 16, 32, 48, 64, 80, 96, 112, 128, 143, 159, 175, 191, 207, 223, 239, 255}};
  void (*reduce[3])(PLImage*, const PLImage*) = {BoxDownsampleCoverage2, BoxDownsampleCoverage3,
                                                 BoxDownsampleCoverage4};
  for (int32_t f = 2; f <= 4; ++f) {
    const int32_t blocks = f * f + 1;
    auto count = NewImage(f * blocks, f, 1, kPLPixel8);
    for (int32_t b = 0; b < blocks; ++b) // block b has b covered samples
      for (int32_t k = 0; k < b; ++k) Set(*count, f * b + k % f, k / f, 0, 1.0f);
    BinarizeCountImage(count.get());
    auto coverage = Marked(blocks, 1, 1, kPLPixel8);
    reduce[f - 2](coverage.get(), count.get());
    for (int32_t b = 0; b < blocks; ++b)
      EXPECT_EQ(CountAt(*coverage, b, 0), expected[f - 2][static_cast<size_t>(b)]) << f << " " << b;
  }
  // Sub-pixel passes: a pixel covered in 0..4 of 4 passes.
  auto acc = NewImage(5, 1, 1, kPLPixelFloat);
  auto count = NewImage(5, 1, 1, kPLPixel8);
  for (int pass = 0; pass < 4; ++pass) {
    for (int32_t x = 0; x < 5; ++x) Set(*count, x, 0, 0, x > pass ? 255.0f : 0.0f);
    AccumulateCoverage(acc.get(), count.get());
  }
  acc->ScaleFloat(0.25f);
  auto coverage = Marked(5, 1, 1, kPLPixel8);
  ConvertCoverageAccumulator(coverage.get(), acc.get());
  for (int32_t x = 0; x < 5; ++x)
    EXPECT_EQ(CountAt(*coverage, x, 0), expected[0][static_cast<size_t>(x)]);
}

// Conversions and box reductions of single values: rounding halves up, clamping, -0 and NaN.
TEST(ForwardWarpImages, ConversionAndReductionValues) {
  // op from a one-pixel float image holding v in every channel into one of type `to`.
  auto through = [](void (*op)(PLImage*, const PLImage*), int32_t to, float v) {
    auto from = NewImage(1, 1, 4, kPLPixelFloat);
    for (int c = 0; c < 4; ++c) Set(*from, 0, 0, c, v);
    auto dst = Marked(1, 1, 4, to);
    op(dst.get(), from.get());
    return Get(*dst, 0, 0, 1);
  };
  auto convert = [&](int32_t to, float v) { return through(ConvertImageType, to, v); };
  EXPECT_EQ(convert(kPLPixel8, 254.4f), 254.0f);
  EXPECT_EQ(convert(kPLPixel8, 254.5f), 255.0f);
  EXPECT_EQ(convert(kPLPixel8, 0.49f), 0.0f);
  EXPECT_EQ(convert(kPLPixel8, -0.3f), 0.0f);
  EXPECT_EQ(convert(kPLPixel16, 200.0f), 200.0f);
  EXPECT_EQ(convert(kPLPixel8, 200.0f), 200.0f);
  EXPECT_FALSE(std::signbit(convert(kPLPixelFloat, -0.0f)));
  EXPECT_TRUE(std::isnan(convert(kPLPixelFloat, NAN)));
  EXPECT_EQ(convert(kPLPixelFloat, -12.25f), -12.25f);
  EXPECT_EQ(through(ConvertAccumulator, kPLPixel8, 127.5f), 128.0f);
  EXPECT_EQ(through(ConvertAccumulator, kPLPixel8, 127.49f), 127.0f);
  EXPECT_EQ(through(ConvertAccumulator, kPLPixelFloat, 0.123f), 0.123f);

  // A 2 x 2 block of 10, 11, 12, 13 (alpha included): 12 in 8 bits, 11.5 in float; means of
  // 255.7 and -3 clamp to 255 and 0.
  auto block = [](int32_t to, float a, float b, float c, float d) {
    auto work = NewImage(2, 2, 4, kPLPixelFloat);
    const float v[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
      for (int ch = 0; ch < 4; ++ch) Set(*work, i % 2, i / 2, ch, v[i]);
    auto dst = Marked(1, 1, 4, to);
    BoxDownsample2(dst.get(), work.get());
    return Get(*dst, 0, 0, 0);
  };
  EXPECT_EQ(block(kPLPixel8, 10, 11, 12, 13), 12.0f);
  EXPECT_EQ(block(kPLPixelFloat, 10, 11, 12, 13), 11.5f);
  EXPECT_EQ(block(kPLPixel8, 255.7f, 255.7f, 255.7f, 255.7f), 255.0f);
  EXPECT_EQ(block(kPLPixel16, -3, -3, -3, -3), 0.0f);
}

// The conversion of reached pixels against the whole-image conversion, value by value, on rows
// whose runs of four reached pixels take the vector path and whose other pixels do not: the
// rounding, clamps, -0, NaN and infinities of every destination type; unreached pixels get what a
// zero gives.
TEST(ForwardWarpImages, ReachedPixelsConvertAsTheWholeImage) {
  const float values[] = {0.0f,     -0.0f,    0.49f,    0.5f,     254.4f,    254.5f,
                          255.49f,  255.5f,   -0.3f,    -1e9f,    1e9f,      65534.5f,
                          65535.4f, 65535.5f, NAN,      INFINITY, -INFINITY, 3.999f,
                          1e-40f,   127.5f,   4096.25f, -12.25f};
  const int32_t w = 11, h = 5, n = sizeof(values) / sizeof(values[0]);
  auto work = NewImage(w, h, 4, kPLPixelFloat);
  auto zero = NewImage(w, h, 4, kPLPixelFloat);
  auto count = NewImage(w, h, 1, kPLPixel8);
  int k = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) Set(*work, x, y, c, values[k++ % n]);
      // Row 0 all reached, row 1 none, the others a gap now and then.
      const bool reached = y == 0 || (y > 1 && (x * 7 + y) % 5 != 0);
      Set(*count, x, y, 0, reached ? static_cast<float>(1 + (x + y) % 255) : 0.0f);
    }
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    auto all = Marked(w, h, 4, type), blank = Marked(w, h, 4, type);
    ConvertImageType(all.get(), work.get());
    ConvertImageType(blank.get(), zero.get());
    auto dst = Marked(w, h, 4, type);
    ConvertReachedPixels(dst.get(), work.get(), count.get());
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const PLImage& want = CountAt(*count, x, y) != 0 ? *all : *blank;
        EXPECT_EQ(std::memcmp(dst->PixelAddress(x, y), want.PixelAddress(x, y),
                              static_cast<size_t>(dst->bytesPerPixel)),
                  0)
            << type << " " << x << " " << y;
      }
  }
}

// The alpha box and the reduced box: a single pixel of non-zero alpha at (10, 7) of a 64 x 64
// working image reduced by 2 writes destination columns 4..5 and rows 3..4, and 0 around them.
TEST(ForwardWarpImages, AlphaBoxAndReducedBox) {
  auto work = NewImage(64, 64, 4, kPLPixelFloat);
  for (int c = 0; c < 4; ++c) Set(*work, 10, 7, c, 0.5f);
  AlphaBox box = AlphaBoundingBox(work.get());
  EXPECT_EQ(std::vector<int32_t>({box.xMin, box.xMax, box.yMin, box.yMax}),
            std::vector<int32_t>({9, 11, 6, 8}));
  auto dst = Marked(32, 32, 4, kPLPixelFloat);
  BoxDownsample2(dst.get(), work.get());
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 32; ++x)
      EXPECT_EQ(Get(*dst, x, y, 3), x == 5 && y == 3 ? 0.125f : 0.0f) << x << "," << y;

  struct Case {
    std::vector<std::pair<int32_t, int32_t>> pixels;
    float alpha;
    AlphaBox expected;
  };
  const Case cases[] = {
      {{}, 1.0f, {4, 1, 3, 1}},               // nothing: reversed, empty
      {{{0, 0}, {5, 4}}, 1.0f, {0, 5, 0, 4}}, // touching the edges: clamped
      {{{2, 3}}, NAN, {1, 3, 2, 4}},          // NaN counts
      {{{2, 3}}, -0.0f, {4, 1, 3, 1}},        // -0 does not
  };
  for (const Case& k : cases) {
    for (int32_t type : {kPLPixel8, kPLPixelFloat}) {
      if (type == kPLPixel8 && std::isnan(k.alpha)) continue;
      auto im = NewImage(6, 5, 4, type);
      for (auto [x, y] : k.pixels) Set(*im, x, y, 3, k.alpha);
      const AlphaBox b = AlphaBoundingBox(im.get());
      EXPECT_EQ(std::vector<int32_t>({b.xMin, b.xMax, b.yMin, b.yMax}),
                std::vector<int32_t>(
                    {k.expected.xMin, k.expected.xMax, k.expected.yMin, k.expected.yMax}));
    }
  }
}

// ---- the splat pass and the dispatch tree -------------------------------------------------------

// A block over a w x h 8-bit source and a working image, as the entry fills it.
struct Pass {
  std::unique_ptr<PLImage> source, flow, working, count;
  ForwardWarpParams p;
  Pass(int32_t w, int32_t h, int32_t type, int32_t blend, int32_t workType) {
    source = NewImage(w, h, 4, type);
    flow = Flow(w, h, 0.5f, 0.25f);
    working = NewImage(w, h, 4, workType);
    count = NewImage(w, h, 1, kPLPixel8);
    p.source = source.get();
    p.flow = flow.get();
    p.working = working.get();
    p.countImage = count.get();
    p.flowWidth = p.workingWidth = p.sourceWidth = p.destinationWidth = w;
    p.flowHeight = p.workingHeight = p.sourceHeight = p.destinationHeight = h;
    p.blendMode = blend;
    p.bilinear = 1;
    p.meshSpacing = 1;
    p.xDirection = p.yDirection = p.lineAxis = 1;
    p.factor = 1;
    p.atFactorSize = 1;
    p.amount = 1.0f;
  }
};

// The box and the scan a pass writes into the block.
TEST(ForwardWarpSplat, BoxAndScan) {
  struct Case {
    const char* what;
    int32_t blend, xDirection, yDirection, coverage;
    std::vector<std::pair<int32_t, int32_t>> opaque;
    std::vector<int32_t> expected; // xStart, xEnd, xStep, yStart, yStep, xMin, xMax, yMin, yMax
  };
  const Case cases[] = {
      {"single pixel", 1, 1, 1, 0, {{10, 20}}, {9, 11, 1, 19, 1, 9, 11, 19, 21}},
      {"nothing opaque", 1, 1, 1, 0, {}, {28, 1, 1, 28, 1, 28, 1, 28, 1}},
      {"coverage wanted", 1, 0, 0, 1, {{10, 20}}, {0, 29, 1, 0, 1, 0, 29, 0, 29}},
      {"average ignores directions", 1, 0, 2, 0, {{10, 20}}, {9, 11, 1, 19, 1, 9, 11, 19, 21}},
      {"over, x reversed", 0, 0, 1, 0, {{10, 20}}, {11, 9, -1, 19, 1, 9, 11, 19, 21}},
      {"over, y reversed", 0, 1, 7, 0, {{10, 20}}, {9, 11, 1, 21, -1, 9, 11, 19, 21}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Pass pass(30, 30, kPLPixel8, k.blend, k.blend == 1 ? kPLPixelFloat : kPLPixel8);
    for (auto [x, y] : k.opaque) Set(*pass.source, x, y, 3, 255.0f);
    pass.p.xDirection = k.xDirection;
    pass.p.yDirection = k.yDirection;
    pass.p.coverageWanted = k.coverage;
    ForwardWarpSplat(pass.source.get(), &pass.p, 1.0f, nullptr);
    const ForwardWarpParams& p = pass.p;
    EXPECT_EQ(std::vector<int32_t>(
                  {p.xStart, p.xEnd, p.xStep, p.yStart, p.yStep, p.xMin, p.xMax, p.yMin, p.yMax}),
              k.expected);
    EXPECT_EQ(p.rowLocks, nullptr);
  }
}

// The tree reaches the leaf of the pixel types, rule, pyramid, spacing and flag: the pass draws
// exactly what that leaf draws when called directly.
TEST(ForwardWarpSplat, DispatchTree) {
  using Leaf = std::function<void(Pass&, ForwardWarpLineBuffers&)>;
  auto selector = [](auto s) {
    return Leaf([s](Pass& q, ForwardWarpLineBuffers& b) {
      s(0, 23, &q.p, 1.0f, nullptr, b.positions[0], b.positions[1], b.colours[0], b.colours[1],
        nullptr);
    });
  };
  auto textured = [](auto t) {
    return Leaf([t](Pass& q, ForwardWarpLineBuffers& b) {
      t(0, 23, &q.p, 1.0f, nullptr, b.positions[0], b.positions[1], b.colours[0], b.colours[1],
        b.levels[0], b.levels[1], nullptr);
    });
  };
  struct Case {
    const char* what;
    int32_t type, blend, spacing, bilinear;
    bool pyramid;
    Leaf leaf;
  };
  const Case cases[] = {
      {"float average", kPLPixelFloat, 1, 1, 1, false,
       selector(SelectForwardWarpRows_F32_F32_Average_Bilinear)},
      {"float average, flag 0", kPLPixelFloat, 1, 1, 0, false,
       selector(SelectForwardWarpRows_F32_F32_Average_Nearest)},
      {"8-bit over", kPLPixel8, 0, 1, 1, false,
       selector(SelectForwardWarpRows_U8_U8_Over_Bilinear)},
      {"16-bit average", kPLPixel16, 1, 1, 1, false,
       selector(SelectForwardWarpRows_U16_F32_Average_Bilinear)},
      {"pyramid at spacing 1", kPLPixel8, 1, 1, 1, true,
       textured(ForwardWarpRowsTextured_U8_F32_Average_MipMap)},
      {"spacing 4, flag 2", kPLPixel16, 0, 4, 2, false,
       textured(ForwardWarpRowsTextured_U16_U16_Over_Nearest)},
      {"spacing 4, flag 1", kPLPixelFloat, 2, 4, 1, false,
       textured(ForwardWarpRowsTextured_F32_F32_Over_Bilinear)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto make = [&] {
      auto q =
          std::make_unique<Pass>(24, 24, k.type, k.blend, k.blend == 1 ? kPLPixelFloat : k.type);
      auto src = Source(24, 24, k.type);
      std::memcpy(q->source->pixels, src->pixels,
                  static_cast<size_t>(src->rowBytes) * static_cast<size_t>(src->height));
      q->p.meshSpacing = k.spacing;
      q->p.bilinear = k.bilinear;
      q->p.xEnd = q->p.xMax = q->p.yMax = 23;
      q->p.xStep = q->p.yStep = k.spacing;
      return q;
    };
    auto viaTree = make();
    auto direct = make();
    std::unique_ptr<PLMipMap> mip[2];
    if (k.pyramid) {
      mip[0] = std::make_unique<PLMipMap>(viaTree->source.get(), 1, 1, 0, 2);
      mip[1] = std::make_unique<PLMipMap>(direct->source.get(), 1, 1, 0, 2);
      viaTree->p.mipMap = mip[0].get();
      direct->p.mipMap = mip[1].get();
    }
    std::vector<uint8_t> storage(24 * 2 * (16 + 8 + 4) * 2);
    ForwardWarpLineBuffers b{};
    uint8_t* at = storage.data();
    for (int i = 0; i < 2; ++i, at += 16 * 24) b.colours[i] = reinterpret_cast<PLVec4*>(at);
    for (int i = 0; i < 2; ++i, at += 8 * 24) b.positions[i] = reinterpret_cast<float*>(at);
    for (int i = 0; i < 2; ++i, at += 4 * 24) b.levels[i] = reinterpret_cast<float*>(at);
    ForwardWarpDispatch(0, 23, viaTree->source.get(), &viaTree->p, 1.0f, nullptr, b, nullptr);
    k.leaf(*direct, b);
    EXPECT_EQ(vtest::Bytes(*viaTree->working), vtest::Bytes(*direct->working));
    EXPECT_EQ(vtest::Bytes(*viaTree->count), vtest::Bytes(*direct->count));
    EXPECT_NE(vtest::Bytes(*viaTree->count), std::vector<uint8_t>(24 * 24, 0));
  }
}

// ---- failures -----------------------------------------------------------------------------------

// Counts the allocations and releases of the image allocator.
struct AllocationCounter {
  static inline std::atomic<int64_t> live{0};
  static void* Alloc(void*, uint32_t size) {
    ++live;
    return std::malloc(size ? size : 1);
  }
  static void Free(void*, void* p) {
    --live;
    std::free(p);
  }
  AllocationCounter() {
    live = 0;
    QVMemInstallHooks(nullptr, &Alloc, &Free);
  }
  ~AllocationCounter() { QVMemInstallHooks(nullptr, nullptr, nullptr); }
};

// An abort through the progress chain, on one thread (over rule), on eight (average rule) and in
// a sub-pixel pass: PLErr 6, the destination and coverage as they were, every allocation of the
// warp given back.
TEST(ForwardWarp, AbortLeavesTheDestinationAndLeaksNothing) {
  struct Aborted : QVIdleAndProgressClass {
    int reports = 0, abortAt = 0;
    void SetProgress(float) override {
      if (reports++ >= abortAt) PLThrow(kPLErrAborted);
    }
  };
  const int32_t w = 64, h = 200;
  auto src = Source(w, h, kPLPixel8);
  auto flow = Flow(w, h, 1.5f, -2.5f);
  // The worker pool, once made, stays: made before the allocations are counted.
  Processors eight(8);
  {
    auto dst = Marked(w, h, 4, kPLPixel8);
    Warp(dst.get(), src.get(), flow.get(), Options{});
  }
  struct Case {
    int32_t blend, factor, abortAt;
    bool atFactorSize;
  };
  // The calling thread reports at least twice per threaded pass: per band it claims, and at the
  // end of its claims.
  for (const Case& k :
       {Case{0, 1, 3, true}, Case{1, 1, 0, true}, Case{1, 1, 1, true}, Case{1, 2, 7, false}}) {
    auto dst = Marked(w, h, 4, kPLPixel8);
    auto coverage = Marked(w, h, 1, kPLPixel8);
    const auto dstBefore = vtest::Bytes(*dst), covBefore = vtest::Bytes(*coverage);
    Aborted progress;
    progress.abortAt = k.abortAt;
    Options o;
    o.blend = k.blend;
    o.factor = k.factor;
    o.atFactorSize = k.atFactorSize;
    o.coverage = coverage.get();
    o.progress = &progress;
    int32_t code = 0;
    {
      AllocationCounter counter;
      code = vtest::Code([&] { Warp(dst.get(), src.get(), flow.get(), o); });
      EXPECT_EQ(AllocationCounter::live.load(), 0);
    }
    EXPECT_EQ(code, kPLErrAborted);
    EXPECT_EQ(vtest::Bytes(*dst), dstBefore);
    EXPECT_EQ(vtest::Bytes(*coverage), covBefore);
  }
}

} // namespace forward_warp_tests
