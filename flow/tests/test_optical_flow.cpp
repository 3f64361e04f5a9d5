// The flow entry end to end: known displacements, refusals, abort, progress and invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "flow/FlowOps.h"
#include "flow/OpticalFlow.h"
#include "flow_images.h"
#include "image/core/Progress.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "testsupport/guards.h"

using namespace vtest;

namespace {

constexpr int64_t kW = 128, kH = 96;

struct FlowResult {
  int32_t code;
  ImagePtr flow;
};

FlowResult RunFlow(PLImage* a, PLImage* b, int32_t proxy = 0, PLImage* maskA = nullptr,
                   PLImage* maskB = nullptr, float scale = 1.0f,
                   QVIdleAndProgressClass* progress = nullptr) {
  int32_t w0, h0;
  FlowLevelZeroSize(static_cast<int32_t>(a->width), static_cast<int32_t>(a->height), proxy, &w0,
                    &h0);
  FlowResult r{0, FloatFill(w0, h0, 2, 1234.0f)};
  r.code = QVOpticalFlow(r.flow.get(), a, b, proxy, progress, maskA, maskB, scale);
  return r;
}

// Median error of each component over the interior, against expected(x, y) -> (fx, fy).
template <class E> std::pair<double, double> InteriorError(const PLImage& flow, E expected) {
  const int64_t margin = flow.width / 10;
  std::vector<double> ex, ey;
  for (int64_t y = margin; y < flow.height - margin; ++y)
    for (int64_t x = margin; x < flow.width - margin; ++x) {
      double fx, fy;
      expected(static_cast<double>(x), static_cast<double>(y), &fx, &fy);
      ex.push_back(std::fabs(At(flow, x, y, 0) - fx));
      ey.push_back(std::fabs(At(flow, x, y, 1) - fy));
    }
  return {Median(ex), Median(ey)};
}

TEST(OpticalFlow, IdenticalInputsGiveZeroFlow) {
  ImagePtr a = TexturedImage(kW, kH, kPLPixel8);
  FlowResult r = RunFlow(a.get(), a.get());
  ASSERT_EQ(r.code, 0);
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x)
      for (int32_t c = 0; c < 2; ++c) {
        const float v = At(*r.flow, x, y, c);
        ASSERT_EQ(v, 0.0f) << x << "," << y;
        ASSERT_TRUE(std::signbit(v)); // the solver's field negated
      }
}

TEST(OpticalFlow, RecoversKnownDisplacements) {
  const double tau = 2.0 * std::numbers::pi;
  // A smooth field with sub-pixel values: content at x moves to x + u(x).
  auto smooth = [tau](double x, double y, double* u, double* v) {
    *u = 1.25 + 0.75 * std::sin(tau * x / kW);
    *v = -0.5 + 0.5 * std::cos(tau * y / kH);
  };
  // The flow at x is f with x + f - u(x + f) = x: a few fixed-point steps.
  auto smoothFlow = [&](double x, double y, double* fx, double* fy) {
    *fx = *fy = 0;
    for (int i = 0; i < 20; ++i) {
      double u, v;
      smooth(x + *fx, y + *fy, &u, &v);
      *fx = u;
      *fy = v;
    }
  };
  struct Case {
    const char* name;
    int32_t type, proxy;
    double u, v; // a constant shift, or NaN for the smooth field
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"+3,0 8-bit", kPLPixel8, 0, 3.0, 0.0},
      {"0,-2 float", kPLPixelFloat, 0, 0.0, -2.0},
      {"smooth 16-bit", kPLPixel16, 0, nan, nan},
      {"+3,0 at proxy 1", kPLPixel8, 1, 3.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool constant = !std::isnan(c.u);
    ImagePtr a = TexturedImage(kW, kH, c.type);
    ImagePtr b = constant ? TexturedImage(kW, kH, c.type,
                                          [&](double, double, double* u, double* v) {
                                            *u = c.u;
                                            *v = c.v;
                                          })
                          : TexturedImage(kW, kH, c.type, smooth);
    FlowResult r = RunFlow(a.get(), b.get(), c.proxy);
    ASSERT_EQ(r.code, 0);
    const double k = c.proxy == 1 ? 0.5 : 1.0; // vectors in pixels of the proxy resolution
    auto [ex, ey] = InteriorError(*r.flow, [&](double x, double y, double* fx, double* fy) {
      if (constant) {
        *fx = c.u * k;
        *fy = c.v * k;
      } else {
        smoothFlow(x, y, fx, fy);
      }
    });
    EXPECT_LT(ex, 0.25);
    EXPECT_LT(ey, 0.25);
  }
}

// A NaN or infinite value in a float input stays out of the field: every vector is finite and
// the field still follows the shift around it.
TEST(OpticalFlow, NonFiniteInputValuesDoNotSpread) {
  ImagePtr a = TexturedImage(kW, kH, kPLPixelFloat);
  ImagePtr b = TexturedImage(kW, kH, kPLPixelFloat, [](double, double, double* u, double* v) {
    *u = 3.0;
    *v = 0.0;
  });
  At<float>(*a, 50, 40, 1) = std::numeric_limits<float>::quiet_NaN();
  At<float>(*b, 20, 70, 0) = std::numeric_limits<float>::infinity();
  At<float>(*b, 90, 10, 3) = -std::numeric_limits<float>::infinity();
  FlowResult r = RunFlow(a.get(), b.get());
  ASSERT_EQ(r.code, 0);
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x)
      for (int32_t c = 0; c < 2; ++c) {
        ASSERT_TRUE(std::isfinite(At(*r.flow, x, y, c))) << x << "," << y;
      }
  auto [ex, ey] = InteriorError(*r.flow, [](double, double, double* fx, double* fy) {
    *fx = 3.0;
    *fy = 0.0;
  });
  EXPECT_LT(ex, 0.25);
  EXPECT_LT(ey, 0.25);
}

TEST(OpticalFlow, UnusableArgumentsAreRefused) {
  ImagePtr a = TexturedImage(32, 24, kPLPixel8);
  ImagePtr b = TexturedImage(32, 24, kPLPixel8);
  ImagePtr a16 = TexturedImage(32, 24, kPLPixel16);
  ImagePtr narrow = TexturedImage(31, 24, kPLPixel8);
  ImagePtr rgb = NewImage(32, 24, 3, kPLPixel8);
  ImagePtr floatRange = TexturedImage(32, 24, kPLPixelFloat);
  floatRange->maxValue = 255.0f;
  ImagePtr two = NewImage(32, 24, 2, kPLPixel8);
  ImagePtr half = NewImage(32, 24, 4, kPLPixelHalf);
  ImagePtr tiny = NewImage(1, 1, 4, kPLPixel8);
  ImagePtr mask = NewImage(32, 24, 1, kPLPixel8);
  ImagePtr mask2 = NewImage(32, 24, 2, kPLPixel8);
  ImagePtr mask16 = NewImage(32, 24, 1, kPLPixel16);
  ImagePtr maskSmall = NewImage(16, 12, 1, kPLPixel8);
  ImagePtr flow = FloatFill(32, 24, 2, 1234.0f);
  ImagePtr flowHalf = FloatFill(16, 12, 2, 1234.0f);
  ImagePtr flow3 = FloatFill(32, 24, 3, 1234.0f);
  ImagePtr flow8 = NewImage(32, 24, 2, kPLPixel8);
  ImagePtr flowWide = FloatFill(33, 24, 2, 1234.0f);
  ImagePtr flowTiny = FloatFill(1, 1, 2, 1234.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    PLImage *out, *a, *b;
    int32_t proxy;
    PLImage *maskA, *maskB;
    float scale;
  };
  const Case cases[] = {
      {"no A", flow.get(), nullptr, b.get(), 0, nullptr, nullptr, 1},
      {"no B", flow.get(), a.get(), nullptr, 0, nullptr, nullptr, 1},
      {"no output", nullptr, a.get(), b.get(), 0, nullptr, nullptr, 1},
      {"pixel types", flow.get(), a.get(), a16.get(), 0, nullptr, nullptr, 1},
      {"channels", flow.get(), a.get(), rgb.get(), 0, nullptr, nullptr, 1},
      {"sizes", flow.get(), a.get(), narrow.get(), 0, nullptr, nullptr, 1},
      {"mask of two channels", flow.get(), a.get(), b.get(), 0, mask2.get(), nullptr, 1},
      {"16-bit mask", flow.get(), a.get(), b.get(), 0, nullptr, mask16.get(), 1},
      {"small mask", flow.get(), a.get(), b.get(), 0, maskSmall.get(), mask.get(), 1},
      {"three-channel output", flow3.get(), a.get(), b.get(), 0, nullptr, nullptr, 1},
      {"8-bit output", flow8.get(), a.get(), b.get(), 0, nullptr, nullptr, 1},
      {"output wider than level 0", flowWide.get(), a.get(), b.get(), 0, nullptr, nullptr, 1},
      {"full-size output at proxy 1", flow.get(), a.get(), b.get(), 1, nullptr, nullptr, 1},
      {"half-size output at proxy 0", flowHalf.get(), a.get(), b.get(), 0, nullptr, nullptr, 1},
      {"float maximum not 1", flow.get(), floatRange.get(), floatRange.get(), 0, nullptr, nullptr,
       1},
      {"two channels", flow.get(), two.get(), two.get(), 0, nullptr, nullptr, 1},
      {"half float", flow.get(), half.get(), half.get(), 0, nullptr, nullptr, 1},
      {"proxy level 4", flow.get(), a.get(), b.get(), 4, nullptr, nullptr, 1},
      {"NaN scale", flow.get(), a.get(), b.get(), 0, nullptr, nullptr, nan},
      {"one pixel", flowTiny.get(), tiny.get(), tiny.get(), 0, nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> before = c.out ? Bytes(*c.out) : std::vector<uint8_t>();
    testing::internal::CaptureStderr();
    EXPECT_EQ(QVOpticalFlow(c.out, c.a, c.b, c.proxy, nullptr, c.maskA, c.maskB, c.scale),
              kPLErrInvalid)
        << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.a == floatRange.get()) {
      EXPECT_EQ(err, kFlowFloatRangeMessage);
    }
    if (c.out) {
      EXPECT_EQ(Bytes(*c.out), before) << c.name;
    }
  }
}

// QVOpticalFlowMeasures says what the flow does with a size: around the smallest level 0 it
// computes (2 x 2) at each proxy level, the flow computes exactly the sizes it names.
TEST(OpticalFlow, MeasuresTheSizesItComputes) {
  auto check = [](const int64_t(&c)[3], bool measures) {
    SCOPED_TRACE(testing::Message() << c[0] << "x" << c[1] << " proxy " << c[2]);
    const int32_t proxy = static_cast<int32_t>(c[2]);
    EXPECT_EQ(QVOpticalFlowMeasures(c[0], c[1], proxy), measures);
    if (c[0] < 1 || c[1] < 1 || c[0] > 64 || proxy < 0 || proxy > 3) return;
    int32_t w0 = 0, h0 = 0;
    FlowLevelZeroSize(static_cast<int32_t>(c[0]), static_cast<int32_t>(c[1]), proxy, &w0, &h0);
    // A level 0 without a pixel has no output image to ask for.
    if (w0 < 1 || h0 < 1) return;
    ImagePtr a = TexturedImage(c[0], c[1], kPLPixel8);
    EXPECT_EQ(RunFlow(a.get(), a.get(), proxy).code, measures ? 0 : kPLErrInvalid);
  };
  const int64_t measured[][3] = {{2, 2, 0}, {4, 4, 1}, {37, 5, 1}, {8, 8, 2}, {16, 16, 3}};
  const int64_t refused[][3] = {{1, 2, 0},   {2, 1, 0},    {37, 1, 0},  {3, 4, 1},
                                {4, 3, 1},   {37, 1, 1},   {7, 8, 2},   {16, 15, 3},
                                {64, 64, 4}, {64, 64, -1}, {-4, 64, 0}, {int64_t(1) << 31, 64, 0}};
  for (const auto& c : measured) check(c, true);
  for (const auto& c : refused) check(c, false);
}

TEST(OpticalFlow, AbortAndProgress) {
  ImagePtr a = TexturedImage(64, 48, kPLPixel8);
  ImagePtr b = TexturedImage(64, 48, kPLPixel8, [](double, double, double* u, double* v) {
    *u = 1.0;
    *v = 0.5;
  });
  // A full run: increasing reports, ending at one third (each level counted once of three).
  ProgressRecorder all;
  FlowResult full = RunFlow(a.get(), b.get(), 0, nullptr, nullptr, 1.0f, &all);
  ASSERT_EQ(full.code, 0);
  ASSERT_GT(all.values.size(), 10u);
  for (size_t i = 1; i < all.values.size(); ++i) ASSERT_GE(all.values[i], all.values[i - 1]);
  EXPECT_NEAR(all.values.back(), 1.0f / 3.0f, 1e-6);

  // Aborted before the start, and at several points inside the solve: 6, output untouched.
  for (int n :
       {1, 5, static_cast<int>(all.values.size()) / 2, static_cast<int>(all.values.size())}) {
    ProgressRecorder abort(n);
    if (n == 1) abort.SetAbort(true);
    FlowResult r = RunFlow(a.get(), b.get(), 0, nullptr, nullptr, 1.0f, &abort);
    EXPECT_EQ(r.code, kPLErrAborted) << n;
    for (int64_t y = 0; y < r.flow->height; ++y)
      for (int64_t x = 0; x < r.flow->width; ++x) ASSERT_EQ(At(*r.flow, x, y, 0), 1234.0f);
  }
}

TEST(OpticalFlow, Invariants) {
  ImagePtr a = TexturedImage(kW, kH, kPLPixel8);
  ImagePtr b = TexturedImage(kW, kH, kPLPixel8, [](double x, double, double* u, double* v) {
    *u = 2.0 + x / 64.0;
    *v = -1.0;
  });
  auto runOn = [&](int32_t processors) {
    Processors count(processors);
    return RunFlow(a.get(), b.get());
  };
  FlowResult one = runOn(1);
  FlowResult eight = runOn(8);
  ASSERT_EQ(one.code, 0);
  ASSERT_EQ(eight.code, 0);
  EXPECT_EQ(Bytes(*one.flow), Bytes(*eight.flow));

  // Masks that exclude nothing leave the flow as it is, bit for bit; a bottom-up copy of the
  // inputs gives the same flow.
  ImagePtr full = NewImage(kW, kH, 1, kPLPixel8, 1);
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x) At<uint8_t>(*full, x, y) = x % 2 ? 243 : 255;
  FlowResult masked = RunFlow(a.get(), b.get(), 0, full.get(), full.get());
  ASSERT_EQ(masked.code, 0);
  EXPECT_EQ(Bytes(*masked.flow), Bytes(*one.flow));
  FlowResult maskAOnly = RunFlow(a.get(), b.get(), 0, full.get(), nullptr);
  EXPECT_EQ(Bytes(*maskAOnly.flow), Bytes(*one.flow));

  ImagePtr aUp = NewImage(kW, kH, 4, kPLPixel8, 1), bUp = NewImage(kW, kH, 4, kPLPixel8, 1);
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x)
      for (int32_t c = 0; c < 4; ++c) {
        At<uint8_t>(*aUp, x, y, c) = At<uint8_t>(*a, x, y, c);
        At<uint8_t>(*bUp, x, y, c) = At<uint8_t>(*b, x, y, c);
      }
  FlowResult upward = RunFlow(aUp.get(), bUp.get());
  EXPECT_EQ(Bytes(*upward.flow), Bytes(*one.flow));

  // A scale small enough to start below level 0 keeps no estimate at all.
  FlowResult none = RunFlow(a.get(), b.get(), 0, nullptr, nullptr, 0.01f);
  ASSERT_EQ(none.code, 0);
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x) ASSERT_EQ(At(*none.flow, x, y, 0), 0.0f);
}

// The flow keeps its level images for the next call of the same size. What an earlier call left
// in them (other pictures, masks, another proxy level) never reaches a result, and the kept
// memory goes back through the allocator that gave it when the allocator changes.
TEST(OpticalFlow, KeptLevelImagesGiveTheBitsOfFreshOnes) {
  ImagePtr a = TexturedImage(kW, kH, kPLPixel8);
  ImagePtr b = TexturedImage(kW, kH, kPLPixel8, [](double x, double, double* u, double* v) {
    *u = 1.5 - x / 80.0;
    *v = 0.5;
  });
  ImagePtr mask = NewImage(kW, kH, 1, kPLPixel8, 0);
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x) At<uint8_t>(*mask, x, y) = (x / 16 + y / 16) % 2 ? 255 : 0;
  for (int32_t proxy : {0, 1}) {
    for (PLImage* m : {static_cast<PLImage*>(nullptr), mask.get()}) {
      QVMemReleaseKept();
      FlowResult fresh = RunFlow(a.get(), b.get(), proxy, m, m);
      ASSERT_EQ(fresh.code, 0);
      RunFlow(b.get(), a.get(), proxy, mask.get(), nullptr); // other content in the kept levels
      FlowResult kept = RunFlow(a.get(), b.get(), proxy, m, m);
      ASSERT_EQ(kept.code, 0);
      EXPECT_EQ(Bytes(*kept.flow), Bytes(*fresh.flow)) << "proxy " << proxy << (m ? ", masks" : "");
    }
  }

  int64_t live = 0; // blocks out through the counting hooks
  QVMemInstallHooks(
      &live,
      [](void* count, uint32_t size) -> void* {
        ++*static_cast<int64_t*>(count);
        return std::malloc(size ? size : 1);
      },
      [](void* count, void* p) {
        --*static_cast<int64_t*>(count);
        std::free(p);
      });
  ASSERT_EQ(RunFlow(a.get(), b.get()).code, 0);
  EXPECT_GT(live, 0); // the levels stay for the next call
  // Given back on request, and made again by the next call, which gives the same bits.
  const int64_t withLevels = live;
  PLReleaseKeptOpticalFlow();
  EXPECT_LT(live, withLevels);
  FlowResult again = RunFlow(a.get(), b.get());
  ASSERT_EQ(again.code, 0);
  QVMemReleaseKept();
  FlowResult fresh = RunFlow(a.get(), b.get());
  EXPECT_EQ(Bytes(*again.flow), Bytes(*fresh.flow));
  again = FlowResult();
  fresh = FlowResult();
  QVMemInstallHooks(nullptr, nullptr, nullptr);
  EXPECT_EQ(live, 0);
}

// A mask that excludes part of A keeps that part's content out of the flow: there the content
// moves by -2 while the rest moves by +3. The unmasked flow follows the excluded content; the
// masked one does not, and still follows the shift outside.
TEST(OpticalFlow, ExcludedAreaOfA) {
  ImagePtr a = TexturedImage(kW, kH, kPLPixel8);
  ImagePtr b = TexturedImage(kW, kH, kPLPixel8, [](double x, double, double* u, double* v) {
    *u = x < 40 ? -2.0 : 3.0;
    *v = 0.0;
  });
  ImagePtr maskA = NewImage(kW, kH, 1, kPLPixel8);
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x) At<uint8_t>(*maskA, x, y) = x < 40 ? 0 : 255;
  auto medianFx = [](const PLImage& flow, int64_t x0, int64_t x1) {
    std::vector<double> fx;
    for (int64_t y = 12; y < kH - 12; ++y)
      for (int64_t x = x0; x < x1; ++x) fx.push_back(At(flow, x, y, 0));
    return Median(fx);
  };
  FlowResult masked = RunFlow(a.get(), b.get(), 0, maskA.get(), nullptr);
  FlowResult open = RunFlow(a.get(), b.get(), 0, nullptr, nullptr);
  ASSERT_EQ(masked.code, 0);
  ASSERT_EQ(open.code, 0);
  EXPECT_NEAR(medianFx(*open.flow, 8, 28), -2.0, 0.25);           // the content is there to follow
  EXPECT_GT(std::fabs(medianFx(*masked.flow, 8, 28) + 2.0), 1.5); // but the mask keeps it out
  EXPECT_NEAR(medianFx(*masked.flow, 56, kW - 12), 3.0, 0.25);
}

} // namespace
