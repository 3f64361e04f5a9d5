// Global colour transfer end to end (RGB kinds 1, 4 and 7 and L*a*b* kind 4), histogram matching
// at 255 and 8192 bins, and the statistics under them, on HD and 4K float RGBA frames at one
// thread and at every processor. Where OpenCV has the same statistic (meanStdDev with a mask,
// calcHist) it runs first and our case reports "vs_opencv" = OpenCV time / our time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "image/ColourStatistics.h"
#include "image/GlobalTransfer.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "bench_util.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

int64_t Width(int64_t size) { return size ? 4096 : 1920; }
int64_t Height(int64_t size) { return size ? 2160 : 1080; }
const char* SizeName(int64_t size) { return size ? "4K" : "HD"; }

// Float RGBA content: gradients with noise, shaped differently per variant so that source and
// reference differ in every statistic; alpha full except a few transparent pixels.
void FillFrame(PLImage& image, int variant) {
  uint32_t seed = 12345u + static_cast<uint32_t>(variant);
  for (int64_t y = 0; y < image.height; ++y) {
    float* p = reinterpret_cast<float*>(image.PixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      for (int k = 0; k < 3; ++k) {
        seed = seed * 214013u + 2531011u;
        const float noise = static_cast<float>((seed >> 16) & 0x7fff) / 32768.0f;
        const float ramp = static_cast<float>((x * (k + 1) + y) % 1024) / 1024.0f;
        const float v = 0.8f * ramp + 0.2f * noise;
        p[k] = variant == 0 ? v : 0.1f + 0.7f * v * v;
      }
      p[3] = (x % 97 == 0) ? 0.0f : 1.0f;
    }
  }
}

// Transfer cases: 0 RGB gain/offset, 1 RGB histogram, 2 RGB iterative table, 3 L*a*b* histogram.
struct TransferCase {
  int32_t kind, space;
  const char* name;
};
constexpr TransferCase kTransferCases[] = {
    {1, 0, "rgb/gain-offset"}, {4, 0, "rgb/histogram"}, {7, 0, "rgb/iterative"}, {4, 2, "lab/histogram"}};

void BM_PLColorTransfer(benchmark::State& state) {
  const TransferCase& c = kTransferCases[state.range(0)];
  UseThreads(state.range(2));
  const int64_t w = Width(state.range(1)), h = Height(state.range(1));
  PLImage src(w, h, 4, kPLPixelFloat, 0), ref(w, h, 4, kPLPixelFloat, 0), out(w, h, 4, kPLPixelFloat, 0);
  FillFrame(src, 0);
  FillFrame(ref, 1);
  // One untimed call, so that the output's pages and the worker pool exist before timing.
  PLColorTransfer(&src, &ref, &out, c.kind, nullptr, nullptr, 1.0f, c.space, nullptr);
  for (auto _ : state) {
    if (PLColorTransfer(&src, &ref, &out, c.kind, nullptr, nullptr, 1.0f, c.space, nullptr) != 0)
      state.SkipWithError("transfer failed");
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(c.name) + "/" + SizeName(state.range(1)) + "/t" + std::to_string(state.range(2)));
  UseThreads(0);
}

void BM_PLHistogramMatch(benchmark::State& state) {
  UseThreads(state.range(2));
  const int32_t bins = static_cast<int32_t>(state.range(0));
  const int64_t w = Width(state.range(1)), h = Height(state.range(1));
  PLImage src(w, h, 4, kPLPixelFloat, 0), ref(w, h, 4, kPLPixelFloat, 0), out(w, h, 4, kPLPixelFloat, 0);
  FillFrame(src, 0);
  FillFrame(ref, 1);
  for (auto _ : state) {
    state.PauseTiming();
    out.Copy(&src);
    state.ResumeTiming();
    if (PLHistogramMatch(&src, &ref, &out, 1e-4f, 0.0f, 1.0f, bins) != 0) state.SkipWithError("match failed");
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(bins) + " bins/" + SizeName(state.range(1)) + "/t" + std::to_string(state.range(2)));
  UseThreads(0);
}

void BM_PLHistogramMatchIterative(benchmark::State& state) {
  UseThreads(state.range(2));
  const int32_t bins = static_cast<int32_t>(state.range(0));
  const int64_t w = Width(state.range(1)), h = Height(state.range(1));
  PLImage src(w, h, 4, kPLPixelFloat, 0), ref(w, h, 4, kPLPixelFloat, 0);
  FillFrame(src, 0);
  FillFrame(ref, 1);
  for (auto _ : state) {
    float* table = PLHistogramMatchIterative(&src, &ref, 1e-4f, 0.0f, 1.0f, bins);
    if (!table) state.SkipWithError("no table");
    QVMemFree(table);
  }
  state.SetLabel(std::to_string(bins) + " bins/" + SizeName(state.range(1)) + "/t" + std::to_string(state.range(2)));
  UseThreads(0);
}

std::string StatKey(const char* what, const benchmark::State& s) {
  return std::string(what) + "/" + SizeName(s.range(0)) + "/t" + std::to_string(s.range(1));
}

void BM_PLChannelMeanAndDeviation(benchmark::State& state) {
  UseThreads(state.range(1));
  PLImage img(Width(state.range(0)), Height(state.range(0)), 4, kPLPixelFloat, 0);
  FillFrame(img, 0);
  float m[3], d[3];
  const double t = SecondsPerIteration(state, [&] {
    PLChannelMeanAndDeviation(&img, 0.5f, m, d);
    benchmark::DoNotOptimize(m);
  });
  ReportRatio(state, StatKey("meanstd", state), t);
  state.SetLabel(StatKey("meanstd", state));
  UseThreads(0);
}

void BM_PLChannelCDFs(benchmark::State& state) {
  UseThreads(state.range(1));
  PLImage img(Width(state.range(0)), Height(state.range(0)), 4, kPLPixelFloat, 0);
  FillFrame(img, 0);
  const double t = SecondsPerIteration(state, [&] {
    float* cdf = PLChannelCDFs(&img, 255, 0.5f, 0.0f, 1.0f);
    benchmark::DoNotOptimize(cdf);
    QVMemFree(cdf);
  });
  ReportRatio(state, StatKey("hist", state), t);
  state.SetLabel(StatKey("hist", state));
  UseThreads(0);
}

void BM_QVApplyBRT(benchmark::State& state) {
  UseThreads(state.range(1));
  PLImage img(Width(state.range(0)), Height(state.range(0)), 4, kPLPixelFloat, 0);
  FillFrame(img, 0);
  const int32_t bins = 512;
  float* table = IdentityHistogramLUT(bins);
  for (auto _ : state) {
    QVApplyBRT(&img, table, HistogramTableLength(bins), 0.0f, 1.0f, 1.0f, bins);
    benchmark::ClobberMemory();
  }
  QVMemFree(table);
  state.SetLabel(StatKey("apply", state));
  UseThreads(0);
}

#ifdef VANTREL_HAVE_OPENCV
// The alpha test as OpenCV's mask (built outside the timing) and the colour channels' mean and
// deviation over it.
void BM_OpenCVMeanStdDev(benchmark::State& state) {
  UseThreads(state.range(1));
  cv::Mat src(static_cast<int>(Height(state.range(0))), static_cast<int>(Width(state.range(0))), CV_32FC4);
  PLImage wrap(src.data, src.cols, src.rows, static_cast<int32_t>(src.step), 4, kPLPixelFloat, 0);
  FillFrame(wrap, 0);
  std::vector<cv::Mat> planes;
  cv::split(src, planes);
  cv::Mat mask = planes[3] >= 0.5f;
  cv::Scalar mean, dev;
  const double t = SecondsPerIteration(state, [&] {
    cv::meanStdDev(src, mean, dev, mask);
    benchmark::DoNotOptimize(mean);
  });
  OpenCVTimes()[StatKey("meanstd", state)] = t;
  state.SetLabel(StatKey("meanstd", state));
  UseThreads(0);
}

void BM_OpenCVCalcHist(benchmark::State& state) {
  UseThreads(state.range(1));
  cv::Mat src(static_cast<int>(Height(state.range(0))), static_cast<int>(Width(state.range(0))), CV_32FC4);
  PLImage wrap(src.data, src.cols, src.rows, static_cast<int32_t>(src.step), 4, kPLPixelFloat, 0);
  FillFrame(wrap, 0);
  std::vector<cv::Mat> planes;
  cv::split(src, planes);
  cv::Mat mask = planes[3] >= 0.5f;
  const int histSize[] = {256};
  const float range[] = {0.0f, 1.0f + 1.0f / 255.0f};
  const float* ranges[] = {range};
  cv::Mat hist[3];
  const double t = SecondsPerIteration(state, [&] {
    for (int k = 0; k < 3; ++k) cv::calcHist(&src, 1, &k, mask, hist[k], 1, histSize, ranges);
    benchmark::DoNotOptimize(hist);
  });
  OpenCVTimes()[StatKey("hist", state)] = t;
  state.SetLabel(StatKey("hist", state));
  UseThreads(0);
}
#endif

void TransferArgs(benchmark::internal::Benchmark* b) {
  for (int64_t c = 0; c < 4; ++c)
    for (int64_t size : {0, 1})
      for (int64_t threads : {1, 0}) b->Args({c, size, threads});
}

void MatchArgs(benchmark::internal::Benchmark* b) {
  for (int64_t bins : {255, 8192})
    for (int64_t size : {0, 1})
      for (int64_t threads : {1, 0}) b->Args({bins, size, threads});
}

void StatArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {0, 1})
    for (int64_t threads : {1, 0}) b->Args({size, threads});
}

} // namespace

#ifdef VANTREL_HAVE_OPENCV
BENCHMARK(BM_OpenCVMeanStdDev)->Apply(StatArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCVCalcHist)->Apply(StatArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_PLChannelMeanAndDeviation)->Apply(StatArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PLChannelCDFs)->Apply(StatArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QVApplyBRT)->Apply(StatArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PLHistogramMatch)->Apply(MatchArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PLHistogramMatchIterative)->Apply(MatchArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PLColorTransfer)->Apply(TransferArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
