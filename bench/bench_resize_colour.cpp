// Resize between the frame sizes, RGB to L*a*b* and gamma, beside OpenCV's resize and cvtColor
// where OpenCV is installed, the two sides called in turn in each case. The resize also reports
// the peak bytes it allocated through the image allocator ("peak_MiB", the destination
// excluded), and its summary line the multiply-adds per output pixel of each side, since the
// filters differ (our triangle widens when shrinking; our Gaussian stands against INTER_AREA):
// rows whose two sides do different work print under the OpenCV pipeline label.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "bench_util.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/Resize.h"
#include "image/filtering/ResizeKernels.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ColourSpaces.h"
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
      if (image.pixelType == kPLPixelFloat)
        reinterpret_cast<float*>(row)[x] = f;
      else
        row[x] = static_cast<uint8_t>(f * 255.0f);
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

// Multiply-adds per output pixel and channel of our resize between the frames: the vertical
// pass runs over whole source rows, then the horizontal pass over the output row (the engine's
// own tap tables, so a triangle that widens when shrinking counts its real taps).
// (The OpenCV side reports it; without OpenCV it is unused.)
[[maybe_unused]] double OurMultiplyAdds(int32_t kind, const Frame& from, const Frame& to) {
  const auto sw = static_cast<int32_t>(from.width), sh = static_cast<int32_t>(from.height);
  const auto dw = static_cast<int32_t>(to.width), dh = static_cast<int32_t>(to.height);
  const float rx = static_cast<float>(dw) / static_cast<float>(sw);
  const float ry = static_cast<float>(dh) / static_cast<float>(sh);
  resize_detail::TapTable columns, rows;
  columns.Build(dw, sw, rx, std::max(1.0f / rx, 1.0f), kind);
  rows.Build(dh, sh, ry, std::max(1.0f / ry, 1.0f), kind);
  auto mean = [](const resize_detail::TapTable& t, int32_t n) {
    double sum = 0;
    for (int32_t j = 0; j < n; ++j) sum += t.count[j];
    return sum / n;
  };
  return mean(rows, dh) * sw / dw + mean(columns, dw);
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

// The same count for OpenCV: fixed taps per axis (2, 4, 8), each source row filtered across once
// and kept for the output rows that share it; INTER_AREA enlarges bilinearly and shrinks by
// averaging the covered area (about the scale plus one samples per axis).
double OpenCVMultiplyAdds(int64_t kind, const Frame& from, const Frame& to) {
  const double sx = static_cast<double>(from.width) / to.width;
  const double sy = static_cast<double>(from.height) / to.height;
  double tx, ty;
  switch (OpenCVInterpolation(kind)) {
  case cv::INTER_LINEAR: tx = ty = 2; break;
  case cv::INTER_CUBIC: tx = ty = 4; break;
  case cv::INTER_LANCZOS4: tx = ty = 8; break;
  default: tx = sx > 1 ? std::ceil(sx) + 1 : 2; ty = sy > 1 ? std::ceil(sy) + 1 : 2;
  }
  // Horizontal work per source row used, spread over the output rows, plus the vertical taps.
  const double rowsFiltered = std::min<double>(static_cast<double>(from.height), to.height * ty);
  return tx * rowsFiltered / static_cast<double>(to.height) + ty;
}
#endif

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
  auto ours = [&] {
    PLResize(src, dst, kind, 1.0f);
    benchmark::ClobberMemory();
  };
  const std::string key = ResizeKey(state, frame);
#ifdef VANTREL_HAVE_OPENCV
  const int depth = type == kPLPixel8 ? CV_8UC4 : CV_32FC4;
  cv::Mat s(static_cast<int>(src.height), static_cast<int>(src.width), depth, src.pixels,
            static_cast<size_t>(src.rowBytes));
  cv::Mat d(static_cast<int>(frame.height), static_cast<int>(frame.width), depth);
  d.setTo(cv::Scalar::all(0));
  const int interpolation = OpenCVInterpolation(state.range(0));
  // Only filters of the same reach are like for like (the triangle and the cubic enlarging, two
  // and four taps on both sides); a triangle that widens when shrinking, a Lanczos of another
  // order or our Gaussian beside INTER_AREA do other work, and their rows say so.
  const double ourWork = OurMultiplyAdds(kind, from, frame);
  const double otherWork = OpenCVMultiplyAdds(state.range(0), from, frame);
  const bool sameWork = std::fabs(ourWork - otherWork) <= 0.05 * otherWork;
  CompareInTurn(
      state, key, ours,
      [&] {
        cv::resize(s, d, d.size(), 0, 0, interpolation);
        benchmark::ClobberMemory();
      },
      sameWork ? "OpenCV" : kOpenCVPipeline);
  char note[96];
  std::snprintf(note, sizeof note, "multiply-adds per pixel: ours %.1f, OpenCV %.1f", ourWork,
                otherWork);
  NoteSummary(key, note);
#else
  TimeOurs(state, ours);
#endif
  state.SetLabel(key);
  UseThreads(0);
}

std::string LabKey(const benchmark::State& s, const Frame& frame) {
  return std::string("lab/") + frame.label + "/t" + std::to_string(s.range(0));
}

// Ours writes four channels (alpha kept), OpenCV three; both write a destination allocated and
// touched before the timing.
void BM_PLConvertRGBToLab(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(0));
  PLImage src(frame.width, frame.height, 4, kPLPixelFloat, 0);
  PLImage dst(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillImage(src);
  auto ours = [&] {
    PLConvertRGBToLab(src, dst);
    benchmark::ClobberMemory();
  };
#ifdef VANTREL_HAVE_OPENCV
  const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
  cv::Mat s(h, w, CV_32FC4, src.pixels, static_cast<size_t>(src.rowBytes)), d(h, w, CV_32FC3);
  d.setTo(cv::Scalar::all(0));
  // OpenCV's conversion has no four-channel L*a*b* output: its side writes 12 bytes a pixel to
  // our 16, so the row is read against the OpenCV pipeline, not as like for like.
  CompareInTurn(
      state, LabKey(state, frame), ours,
      [&] {
        cv::cvtColor(s, d, cv::COLOR_LRGB2Lab); // linear RGB: no transfer curve, as ours
        benchmark::ClobberMemory();
      },
      kOpenCVPipeline);
  NoteSummary(LabKey(state, frame), "ours writes 4 channels (alpha kept), OpenCV 3");
#else
  TimeOurs(state, ours);
#endif
  state.SetLabel(LabKey(state, frame));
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

void ResizeArgs(benchmark::internal::Benchmark* b) {
  for (int64_t kind :
       {kPLFilterTriangle, kPLFilterCatmullRom, kPLFilterLanczos3, kPLFilterGaussian})
    for (int64_t type : {0, 2})
      for (int64_t threads : {1, 0}) b->Args({kind, type, threads});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  RegisterPerFrame("BM_PLResize", &BM_PLResize, &ResizeArgs);
  RegisterPerFrame("BM_PLConvertRGBToLab", &BM_PLConvertRGBToLab, &ThreadArgs);
  RegisterPerFrame("BM_PLGamma", &BM_PLGamma, [](benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
  });
  return true;
}();

} // namespace
