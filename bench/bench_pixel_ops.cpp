// Whole-image copy, converting rectangle copies and premultiplication on RGBA frames, each
// beside a single-threaded memcpy of the output's bytes timed in the same run: the counter
// "x_memcpy" is the operation's time over memcpy's (below 1: faster than one memcpy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "image/PixelOps.h"
#include "image/WholeImage.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

namespace {

using namespace benchutil;
using Clock = std::chrono::steady_clock;

void FillPattern(PLImage& img) {
  size_t bytes = static_cast<size_t>(img.rowBytes) * static_cast<size_t>(img.height);
  if (img.pixelType == kPLPixelFloat) {
    float* p = reinterpret_cast<float*>(img.pixels);
    for (size_t i = 0; i < bytes / 4; ++i) p[i] = static_cast<float>(i % 1021) / 1020.0f;
  } else {
    for (size_t i = 0; i < bytes; ++i) img.pixels[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  }
}

double MemcpySeconds(size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes, 0);
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Times op on a destination and source of the given types; argument: threads (0: all).
void Run(benchmark::State& state, const Frame& frame, int32_t dstType, int32_t srcType,
         const std::function<void(PLImage&, PLImage&)>& op) {
  SetProcessorCount(static_cast<int32_t>(state.range(0)));
  PLImage dst(frame.width, frame.height, 4, dstType, 0);
  PLImage src(frame.width, frame.height, 4, srcType, 0);
  FillPattern(dst);
  FillPattern(src);
  const size_t outBytes = static_cast<size_t>(dst.rowBytes) * static_cast<size_t>(frame.height);
  const double memcpySeconds = MemcpySeconds(outBytes);
  double total = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    op(dst, src);
    benchmark::ClobberMemory();
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(t);
    total += t;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(outBytes));
  state.counters["threads"] = ProcessorCount();
  state.counters["memcpy_ms"] = memcpySeconds * 1e3;
  state.counters["x_memcpy"] = total / static_cast<double>(state.iterations()) / memcpySeconds;
  SetProcessorCount(0);
}

void BM_Copy8(benchmark::State& s, const Frame& f) {
  Run(s, f, kPLPixel8, kPLPixel8, [](PLImage& d, PLImage& a) { d.Copy(&a); });
}
void BM_CopyFloat(benchmark::State& s, const Frame& f) {
  Run(s, f, kPLPixelFloat, kPLPixelFloat, [](PLImage& d, PLImage& a) { d.Copy(&a); });
}
void BM_RectCopyConvert8ToFloat(benchmark::State& s, const Frame& f) {
  Run(s, f, kPLPixelFloat, kPLPixel8,
      [](PLImage& d, PLImage& a) { d.RectCopyConvert(0, 0, &a, 0, 0, d.width, d.height); });
}
void BM_RectCopyConvertFloatTo16(benchmark::State& s, const Frame& f) {
  Run(s, f, kPLPixel16, kPLPixelFloat,
      [](PLImage& d, PLImage& a) { d.RectCopyConvert(0, 0, &a, 0, 0, d.width, d.height); });
}
// The in-place conversions run on the same image every iteration: their cost per pixel does not
// depend on the values they meet.
void BM_NonPreMultToPreMult8(benchmark::State& s, const Frame& f) {
  Run(s, f, kPLPixel8, kPLPixel8, [](PLImage& d, PLImage&) { d.NonPreMultToPreMult(); });
}
void BM_NonPreMultToPreMultFloat(benchmark::State& s, const Frame& f) {
  Run(s, f, kPLPixelFloat, kPLPixelFloat, [](PLImage& d, PLImage&) { d.NonPreMultToPreMult(); });
}
void BM_PremultiplyRGBA8(benchmark::State& s, const Frame& f) {
  Run(s, f, kPLPixel8, kPLPixel8, [](PLImage& d, PLImage&) { PLPremultiplyRGBA(&d); });
}
void BM_PreMultToNonPreMult8(benchmark::State& s, const Frame& f) {
  Run(s, f, kPLPixel8, kPLPixel8, [](PLImage& d, PLImage&) { d.PreMultToNonPreMult(); });
}

void Configure(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->ArgName("threads")->UseManualTime()->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  RegisterPerFrame("BM_Copy8", &BM_Copy8, &Configure);
  RegisterPerFrame("BM_CopyFloat", &BM_CopyFloat, &Configure);
  RegisterPerFrame("BM_RectCopyConvert8ToFloat", &BM_RectCopyConvert8ToFloat, &Configure);
  RegisterPerFrame("BM_RectCopyConvertFloatTo16", &BM_RectCopyConvertFloatTo16, &Configure);
  RegisterPerFrame("BM_NonPreMultToPreMult8", &BM_NonPreMultToPreMult8, &Configure);
  RegisterPerFrame("BM_NonPreMultToPreMultFloat", &BM_NonPreMultToPreMultFloat, &Configure);
  RegisterPerFrame("BM_PremultiplyRGBA8", &BM_PremultiplyRGBA8, &Configure);
  RegisterPerFrame("BM_PreMultToNonPreMult8", &BM_PreMultToNonPreMult8, &Configure);
  return true;
}();

} // namespace
