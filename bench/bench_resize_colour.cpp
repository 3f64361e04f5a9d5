// Resize between the frame sizes, RGB to L*a*b* and gamma, beside OpenCV's resize and cvtColor
// where OpenCV is installed. The OpenCV cases run first; each case of ours then reports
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

#include "bench_util.h"
#include "image/BlendGamma.h"
#include "image/ColourSpaces.h"
#include "image/Resize.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "testsupport/random.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

void FillImage(PLImage& image) {
  vtest::Rand15 random(12345);
  for (int64_t y = 0; y < image.height; ++y) {
    uint8_t* row = image.PixelAddress(0, y);
    for (int64_t x = 0; x < image.width * image.channels; ++x) {
      const int32_t v = random.Next();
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
  case kPLFilterTriangle: return "triangle";
  case kPLFilterCatmullRom: return "catmullrom";
  case kPLFilterLanczos3: return "lanczos3";
  default: return "gaussian";
  }
}

// A resize case is named after its destination frame; its source is the other frame.
const Frame& SourceOf(const Frame& destination) { return &destination == &kHD ? k4K : kHD; }

// Arguments of a resize case: kind, pixel type (0 8-bit, 2 float), threads (0 = all).
std::string ResizeKey(const benchmark::State& s, const Frame& destination) {
  return std::string(KindName(s.range(0))) + (s.range(1) == 0 ? "/u8/" : "/f32/") +
         SourceOf(destination).label + "->" + destination.label + "/t" + std::to_string(s.range(2));
}

void BM_PLResize(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(2));
  const int32_t type = static_cast<int32_t>(state.range(1));
  const Frame& from = SourceOf(frame);
  PLImage src(from.width, from.height, 4, type, 0);
  PLImage dst(frame.width, frame.height, 4, type, 0);
  FillImage(src);
  const int32_t kind = static_cast<int32_t>(state.range(0));
  if (PLResize(src, dst, kind, 1.0f) != 0) state.SkipWithError("resize failed");
  state.counters["peak_MiB"] = PeakMiB([&] { PLResize(src, dst, kind, 1.0f); });
  const double t = SecondsPerIteration(state, [&] {
    PLResize(src, dst, kind, 1.0f);
    benchmark::ClobberMemory();
  });
  ReportRatio(state, ResizeKey(state, frame), t);
  state.SetLabel(ResizeKey(state, frame));
  UseThreads(0);
}

std::string LabKey(const benchmark::State& s, const Frame& frame) {
  return std::string("lab/") + frame.label + "/t" + std::to_string(s.range(0));
}

void BM_PLConvertRGBToLab(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(0));
  PLImage src(frame.width, frame.height, 4, kPLPixelFloat, 0);
  PLImage dst(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillImage(src);
  const double t = SecondsPerIteration(state, [&] {
    PLConvertRGBToLab(src, dst);
    benchmark::ClobberMemory();
  });
  ReportRatio(state, LabKey(state, frame), t);
  UseThreads(0);
}

void BM_PLGamma(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(0));
  PLImage image(frame.width, frame.height, 4, kPLPixelFloat, 0);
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
  case kPLFilterTriangle: return cv::INTER_LINEAR;
  case kPLFilterCatmullRom: return cv::INTER_CUBIC;
  case kPLFilterLanczos3: return cv::INTER_LANCZOS4;
  default: return cv::INTER_AREA;
  }
}

void BM_OpenCVResize(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(2));
  const int depth = state.range(1) == 0 ? CV_8UC4 : CV_32FC4;
  const Frame& from = SourceOf(frame);
  cv::Mat src(static_cast<int>(from.height), static_cast<int>(from.width), depth);
  cv::Mat dst(static_cast<int>(frame.height), static_cast<int>(frame.width), depth);
  PLImage wrap(src.data, src.cols, src.rows, static_cast<int32_t>(src.step), 4,
               state.range(1) == 0 ? kPLPixel8 : kPLPixelFloat, 0);
  FillImage(wrap);
  const int interpolation = OpenCVInterpolation(state.range(0));
  const double t = SecondsPerIteration(state, [&] {
    cv::resize(src, dst, dst.size(), 0, 0, interpolation);
    benchmark::ClobberMemory();
  });
  OpenCVTimes()[ResizeKey(state, frame)] = t;
  state.SetLabel(ResizeKey(state, frame));
  UseThreads(0);
}

void BM_OpenCVRGBToLab(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(0));
  const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
  cv::Mat src(h, w, CV_32FC4), dst(h, w, CV_32FC3);
  PLImage wrap(src.data, src.cols, src.rows, static_cast<int32_t>(src.step), 4, kPLPixelFloat, 0);
  FillImage(wrap);
  const double t = SecondsPerIteration(state, [&] {
    cv::cvtColor(src, dst, cv::COLOR_LRGB2Lab); // linear RGB: no transfer curve, as ours
    benchmark::ClobberMemory();
  });
  OpenCVTimes()[LabKey(state, frame)] = t;
  UseThreads(0);
}
#endif

void ResizeArgs(benchmark::internal::Benchmark* b) {
  for (int64_t kind :
       {kPLFilterTriangle, kPLFilterCatmullRom, kPLFilterLanczos3, kPLFilterGaussian})
    for (int64_t type : {0, 2})
      for (int64_t threads : {1, 0}) b->Args({kind, type, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Each OpenCV case is registered (and so run) before the matching case of ours.
const bool kRegistered = [] {
#ifdef VANTREL_HAVE_OPENCV
  RegisterPerFrame("BM_OpenCVResize", &BM_OpenCVResize, &ResizeArgs);
  RegisterPerFrame("BM_OpenCVRGBToLab", &BM_OpenCVRGBToLab, &ThreadArgs);
#endif
  RegisterPerFrame("BM_PLResize", &BM_PLResize, &ResizeArgs);
  RegisterPerFrame("BM_PLConvertRGBToLab", &BM_PLConvertRGBToLab, &ThreadArgs);
  RegisterPerFrame("BM_PLGamma", &BM_PLGamma, &ThreadArgs);
  return true;
}();

} // namespace
