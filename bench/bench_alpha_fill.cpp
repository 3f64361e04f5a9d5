// The edge fill of a float RGBA frame (PLFillNonFullAlpha): holes where alpha is below full,
// every other pixel laid back over the fill. Two hole layouts: a band of 8 columns at the left
// and right edges, as a warped view leaves them, and discs over about 5 % of the frame. The
// frame is restored from its source before each timed call (the fill rewrites alpha).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/pyramids/AlphaFill.h"

namespace {

using namespace benchutil;

// layout 0: edge columns; 1: scattered discs. Alpha 0 in the holes, 0.5 on a one-pixel rim.
void MakeSource(PLImage& img, int64_t layout) {
  const int64_t radius = img.width / 64;
  for (int64_t y = 0; y < img.height; ++y) {
    float* p = reinterpret_cast<float*>(img.RawPixelAddress(0, y));
    for (int64_t x = 0; x < img.width; ++x, p += 4) {
      p[0] = static_cast<float>((x * 7 + y * 3) % 1021) / 1020.0f;
      p[1] = static_cast<float>((x * 5 + y * 11) % 509) / 508.0f;
      p[2] = static_cast<float>((x + y) % 251) / 250.0f;
      float a = 1.0f;
      if (layout == 0) {
        const int64_t d = x < img.width - 1 - x ? x : img.width - 1 - x;
        a = d < 8 ? 0.0f : d == 8 ? 0.5f : 1.0f;
      } else {
        const int64_t cx = (x / (8 * radius)) * 8 * radius + 4 * radius;
        const int64_t cy = (y / (8 * radius)) * 8 * radius + 4 * radius;
        const int64_t d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        a = d < radius * radius ? 0.0f : d < (radius + 1) * (radius + 1) ? 0.5f : 1.0f;
      }
      p[3] = a;
    }
  }
}

// args: layout, threads (0: all).
void BM_FillNonFullAlpha(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(1));
  PLImage source(frame.width, frame.height, 4, kPLPixelFloat, 0);
  PLImage image(frame.width, frame.height, 4, kPLPixelFloat, 0);
  MakeSource(source, state.range(0));
  const size_t bytes = static_cast<size_t>(source.rowBytes * source.height);
  using Clock = std::chrono::steady_clock;
  std::memcpy(image.pixels, source.pixels, bytes);
  PLFillNonFullAlpha(&image, nullptr);
  for (auto _ : state) {
    std::memcpy(image.pixels, source.pixels, bytes);
    const auto t0 = Clock::now();
    PLFillNonFullAlpha(&image, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  UseThreads(0);
}

const bool kRegistered = [] {
  RegisterPerFrame(
      "BM_FillNonFullAlpha", &BM_FillNonFullAlpha, [](benchmark::internal::Benchmark* b) {
        for (int64_t layout : {0, 1})
          for (int64_t threads : {1, 0}) b->Args({layout, threads});
        b->ArgNames({"scattered", "threads"})->Unit(benchmark::kMillisecond)->UseManualTime();
      });
  return true;
}();

} // namespace
