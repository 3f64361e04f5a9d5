// Resize, RGB to L*a*b* and gamma on 4K frames, beside OpenCV's resize and cvtColor where OpenCV
// is installed. The OpenCV cases run first; each case of ours then reports
// "vs_opencv" = OpenCV time / our time (above 1: ours is faster) and, for the resize, the peak
// bytes it allocated through the image allocator ("peak_MiB", the destination excluded).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "image/BlendGamma.h"
#include "image/ColourSpaces.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "image/Resize.h"
#include "image/core/ThreadPool.h"
#include "bench_util.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

constexpr int kLargeW = 4096, kLargeH = 2160, kSmallW = 1920, kSmallH = 1080;

void FillImage(PLImage& image) {
  uint32_t seed = 12345;
  for (int64_t y = 0; y < image.height; ++y) {
    uint8_t* row = image.PixelAddress(0, y);
    for (int64_t x = 0; x < image.width * image.channels; ++x) {
      seed = seed * 214013u + 2531011u;
      const uint32_t v = (seed >> 16) & 0x7fff;
      // Smooth-ish content with noise, so that no filter meets only constants.
      const float f = 0.5f + 0.4f * static_cast<float>((x + y) % 512) / 512.0f +
                      0.1f * static_cast<float>(v) / 32768.0f;
      if (image.pixelType == kPLPixelFloat) reinterpret_cast<float*>(row)[x] = f;
      else row[x] = static_cast<uint8_t>(f * 255.0f);
    }
  }
}

// Peak bytes outstanding through the image allocator while counting is on.
struct PeakCounter {
  static inline std::atomic<int64_t> current{0}, peak{0};
  static void* Alloc(void*, uint32_t size) {
    auto* block = static_cast<int64_t*>(std::malloc(size + 16u));
    if (!block) return nullptr;
    block[0] = size;
    const int64_t now = current += size;
    int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return block + 2;
  }
  static void Free(void*, void* p) {
    auto* block = static_cast<int64_t*>(p) - 2;
    current -= block[0];
    std::free(block);
  }
};

// Runs f once with the image allocator counting, and returns the peak in MiB. Call it after a
// warm-up run, so that the worker pool (which outlives the call) already exists.
template <class F> double PeakMiB(F f) {
  PeakCounter::current = 0;
  PeakCounter::peak = 0;
  QVMemInstallHooks(nullptr, &PeakCounter::Alloc, &PeakCounter::Free);
  f();
  QVMemInstallHooks(nullptr, nullptr, nullptr);
  return static_cast<double>(PeakCounter::peak.load()) / (1024.0 * 1024.0);
}

const char* KindName(int64_t kind) {
  switch (kind) {
  case 1: return "triangle";
  case 2: return "catmullrom";
  case 5: return "lanczos3";
  default: return "gaussian";
  }
}

// Arguments of a resize case: kind, pixel type (0 8-bit, 2 float), shrink (1) or enlarge (0),
// threads (0 = all).
std::string ResizeKey(const benchmark::State& s) {
  return std::string(KindName(s.range(0))) + (s.range(1) == 0 ? "/u8" : "/f32") +
         (s.range(2) ? "/4K->HD" : "/HD->4K") + "/t" + std::to_string(s.range(3));
}

void BM_PLResize(benchmark::State& state) {
  UseThreads(state.range(3));
  const int32_t type = static_cast<int32_t>(state.range(1));
  const bool shrink = state.range(2) != 0;
  PLImage src(shrink ? kLargeW : kSmallW, shrink ? kLargeH : kSmallH, 4, type, 0);
  PLImage dst(shrink ? kSmallW : kLargeW, shrink ? kSmallH : kLargeH, 4, type, 0);
  FillImage(src);
  const int32_t kind = static_cast<int32_t>(state.range(0));
  if (PLResize(src, dst, kind, 1.0f) != 0) state.SkipWithError("resize failed");
  state.counters["peak_MiB"] = PeakMiB([&] { PLResize(src, dst, kind, 1.0f); });
  const double t = SecondsPerIteration(state, [&] {
    PLResize(src, dst, kind, 1.0f);
    benchmark::ClobberMemory();
  });
  ReportRatio(state, ResizeKey(state), t);
  state.SetLabel(ResizeKey(state));
  UseThreads(0);
}

void BM_PLConvertRGBToLab(benchmark::State& state) {
  UseThreads(state.range(0));
  PLImage src(kLargeW, kLargeH, 4, kPLPixelFloat, 0), dst(kLargeW, kLargeH, 4, kPLPixelFloat, 0);
  FillImage(src);
  const double t = SecondsPerIteration(state, [&] {
    PLConvertRGBToLab(src, dst);
    benchmark::ClobberMemory();
  });
  ReportRatio(state, "lab/t" + std::to_string(state.range(0)), t);
  UseThreads(0);
}

void BM_PLGamma(benchmark::State& state) {
  UseThreads(state.range(0));
  PLImage image(kLargeW, kLargeH, 4, kPLPixelFloat, 0);
  FillImage(image);
  bool forward = true;
  for (auto _ : state) {
    PLGamma(image, forward ? 2.2f : 1.0f / 2.2f); // alternate so that values stay in range
    forward = !forward;
    benchmark::ClobberMemory();
  }
  UseThreads(0);
}

#ifdef VANTREL_HAVE_OPENCV
int OpenCVInterpolation(int64_t kind) {
  switch (kind) {
  case 1: return cv::INTER_LINEAR;
  case 2: return cv::INTER_CUBIC;
  case 5: return cv::INTER_LANCZOS4;
  default: return cv::INTER_AREA;
  }
}

void BM_OpenCVResize(benchmark::State& state) {
  UseThreads(state.range(3));
  const int depth = state.range(1) == 0 ? CV_8UC4 : CV_32FC4;
  const bool shrink = state.range(2) != 0;
  cv::Mat src(shrink ? kLargeH : kSmallH, shrink ? kLargeW : kSmallW, depth);
  cv::Mat dst(shrink ? kSmallH : kLargeH, shrink ? kSmallW : kLargeW, depth);
  PLImage wrap(src.data, src.cols, src.rows, static_cast<int32_t>(src.step), 4,
               state.range(1) == 0 ? kPLPixel8 : kPLPixelFloat, 0);
  FillImage(wrap);
  const int interpolation = OpenCVInterpolation(state.range(0));
  const double t = SecondsPerIteration(state, [&] {
    cv::resize(src, dst, dst.size(), 0, 0, interpolation);
    benchmark::ClobberMemory();
  });
  OpenCVTimes()[ResizeKey(state)] = t;
  state.SetLabel(ResizeKey(state));
  UseThreads(0);
}

void BM_OpenCVRGBToLab(benchmark::State& state) {
  UseThreads(state.range(0));
  cv::Mat src(kLargeH, kLargeW, CV_32FC4), dst(kLargeH, kLargeW, CV_32FC3);
  PLImage wrap(src.data, src.cols, src.rows, static_cast<int32_t>(src.step), 4, kPLPixelFloat, 0);
  FillImage(wrap);
  const double t = SecondsPerIteration(state, [&] {
    cv::cvtColor(src, dst, cv::COLOR_LRGB2Lab); // linear RGB: no transfer curve, as ours
    benchmark::ClobberMemory();
  });
  OpenCVTimes()["lab/t" + std::to_string(state.range(0))] = t;
  UseThreads(0);
}
#endif

void ResizeArgs(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {1, 2, 5, 6})
    for (int64_t type : {0, 2})
      for (int64_t shrink : {1, 0})
        for (int64_t threads : {1, 0}) b->Args({kind, type, shrink, threads});
}

} // namespace

// Each OpenCV case is registered (and so run) before the matching case of ours.
#ifdef VANTREL_HAVE_OPENCV
BENCHMARK(BM_OpenCVResize)->Apply(ResizeArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCVRGBToLab)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_PLResize)->Apply(ResizeArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PLConvertRGBToLab)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PLGamma)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
