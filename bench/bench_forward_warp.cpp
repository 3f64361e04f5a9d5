// The whole forward warp beside OpenCV's remap of the same image by the inverted flow (OpenCV has
// no forward mesh warp; remap is the nearest operation it has) in the same run.
//
// Configurations: the stereo effect's (float RGBA, average rule, factor 1, spacing 1, rows as
// lines, no mask, coverage or wrap) and the same on 8-bit RGBA, at 1920x1080 and 4096x2160, on
// one thread and on all. The flow is smooth, a few pixels long; remap's maps are x - flow and
// y - flow (the first-order inverse), made before the timing. Both sides make their destination
// memory inside the timing: the warp its working and count images, OpenCV its output.
//
// Arguments: width, height, pixel type (0 8-bit, 2 float), threads (1, or 0 for all). Each case
// reports OpenCV's time ("opencv_ms") and ours / OpenCV ("x_opencv", below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "warp/ForwardWarp.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

int32_t AllProcessors() { return static_cast<int32_t>(std::thread::hardware_concurrency()); }

float FlowX(int32_t y) { return 3.0f * std::sin(static_cast<float>(y) * 0.013f); }
float FlowY(int32_t x) { return 2.0f * std::cos(static_cast<float>(x) * 0.011f) + 0.5f; }

struct Images {
  std::unique_ptr<PLImage> source, flow;
  Images(int32_t w, int32_t h, int32_t type) {
    source = std::make_unique<PLImage>(w, h, 4, type, 0);
    uint32_t s = 12345;
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = source->RawPixelAddress(0, y);
      for (int32_t i = 0; i < 4 * w; ++i) {
        s = s * 1664525u + 1013904223u;
        const bool alpha = i % 4 == 3;
        if (type == kPLPixel8)
          row[i] = alpha ? 255 : static_cast<uint8_t>(s >> 24);
        else
          reinterpret_cast<float*>(row)[i] =
              alpha ? 1.0f : static_cast<float>(s >> 8) / 16777216.0f;
      }
    }
    flow = std::make_unique<PLImage>(w, h, 2, kPLPixelFloat, 0);
    for (int32_t y = 0; y < h; ++y) {
      float* f = reinterpret_cast<float*>(flow->RawPixelAddress(0, y));
      for (int32_t x = 0; x < w; ++x) {
        f[2 * x] = FlowX(y);
        f[2 * x + 1] = FlowY(x);
      }
    }
  }
};

std::string CaseName(const benchmark::State& st) {
  char b[64];
  std::snprintf(b, sizeof b, "%lldx%lld %s %s", static_cast<long long>(st.range(0)),
                static_cast<long long>(st.range(1)), st.range(2) == 0 ? "u8" : "f32",
                st.range(3) == 1 ? "1T" : "allT");
  return b;
}

template <class F> double MeanSeconds(int64_t n, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(n);
}

// Ours is timed by the benchmark's loop, then OpenCV for as many iterations, both warmed by one
// call first; "opencv_ms" is OpenCV's mean and "x_opencv" ours / OpenCV.
void BM_ForwardWarp(benchmark::State& st) {
  const int32_t w = static_cast<int32_t>(st.range(0)), h = static_cast<int32_t>(st.range(1));
  const int32_t type = static_cast<int32_t>(st.range(2));
  const bool oneThread = st.range(3) == 1;
  Images in(w, h, type);
  PLImage dst(w, h, 4, type, 0);
  auto ours = [&] {
    ImageForwardWarp(&dst, in.source.get(), in.flow.get(), 1, 1, 1.0f, 1, 1, 1, 1, 1, nullptr,
                     nullptr, true, 1, nullptr, false);
    benchmark::ClobberMemory();
  };
  SetProcessorCount(oneThread ? 1 : 0);
  ours();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) ours();
  const double oursSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(st.iterations());
  SetProcessorCount(0);
#ifdef VANTREL_HAVE_OPENCV
  cv::Mat src(h, w, type == 0 ? CV_8UC4 : CV_32FC4, in.source->pixels, in.source->rowBytes);
  cv::Mat mapX(h, w, CV_32FC1), mapY(h, w, CV_32FC1);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      mapX.at<float>(y, x) = static_cast<float>(x) - FlowX(y);
      mapY.at<float>(y, x) = static_cast<float>(y) - FlowY(x);
    }
  cv::setNumThreads(oneThread ? 1 : AllProcessors());
  auto theirs = [&] {
    cv::Mat out;
    cv::remap(src, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  };
  theirs();
  const double opencv = MeanSeconds(st.iterations(), theirs);
  st.counters["opencv_ms"] = opencv * 1e3;
  st.counters["x_opencv"] = oursSeconds / opencv;
#else
  (void)oursSeconds;
#endif
  st.SetLabel(CaseName(st));
}

void Args(benchmark::internal::Benchmark* b) {
  for (auto size : {std::pair<int64_t, int64_t>{1920, 1080}, {4096, 2160}})
    for (int64_t type : {2, 0})
      for (int64_t threads : {1, 0}) b->Args({size.first, size.second, type, threads});
}

} // namespace

BENCHMARK(BM_ForwardWarp)->Apply(Args)->UseRealTime()->Unit(benchmark::kMillisecond);
