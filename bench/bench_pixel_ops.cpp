// Whole-image copy, converting rectangle copies and premultiplication on RGBA frames, each
// beside a memcpy of the output's bytes on as many threads through the same row pool, the two
// called in turn: the summary's ratio is the operation's time over that copy's (1: the
// operation runs at the speed of memory).
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/WholeImage.h"

namespace {

using namespace benchutil;

void FillPattern(PLImage& img) {
  size_t bytes = static_cast<size_t>(img.rowBytes) * static_cast<size_t>(img.height);
  if (img.pixelType == kPLPixelFloat) {
    float* p = reinterpret_cast<float*>(img.pixels);
    for (size_t i = 0; i < bytes / 4; ++i) p[i] = static_cast<float>(i % 1021) / 1020.0f;
  } else {
    for (size_t i = 0; i < bytes; ++i) img.pixels[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  }
}

// Copies the rows of one block into another on the row pool, as the operations split theirs.
void CopyBlockRows(int32_t, bool, int32_t first, int32_t last, const uint8_t* from, uint8_t* to,
                   size_t rowBytes) {
  std::memcpy(to + first * rowBytes, from + first * rowBytes, (last - first + 1) * rowBytes);
}

// Times op on a destination and source of the given types, beside a memcpy of the output's
// bytes on as many threads, called in turn; argument: threads (0: all).
void Run(benchmark::State& state, const char* what, const Frame& frame, int32_t dstType,
         int32_t srcType, const std::function<void(PLImage&, PLImage&)>& op) {
  SetProcessorCount(static_cast<int32_t>(state.range(0)));
  PLImage dst(frame.width, frame.height, 4, dstType, 0);
  PLImage src(frame.width, frame.height, 4, srcType, 0);
  FillPattern(dst);
  FillPattern(src);
  const int32_t rows = static_cast<int32_t>(frame.height);
  const size_t rowBytes = static_cast<size_t>(dst.rowBytes);
  std::vector<uint8_t> a(rowBytes * rows, 1), b(rowBytes * rows, 0);
  const std::string key =
      std::string(what) + " " + frame.label + " t" + std::to_string(state.range(0));
  CompareInTurn(
      state, key,
      [&] {
        op(dst, src);
        benchmark::ClobberMemory();
      },
      [&] {
        ParallelForRows(ThreadCountForRows(rows), rows, &CopyBlockRows,
                        static_cast<const uint8_t*>(a.data()), b.data(), rowBytes);
        benchmark::ClobberMemory();
      },
      "memcpy");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rowBytes * rows));
  state.counters["threads"] = ProcessorCount();
  SetProcessorCount(0);
}

void BM_Copy8(benchmark::State& s, const Frame& f) {
  Run(s, "Copy8", f, kPLPixel8, kPLPixel8, [](PLImage& d, PLImage& a) { d.Copy(&a); });
}
void BM_CopyFloat(benchmark::State& s, const Frame& f) {
  Run(s, "CopyFloat", f, kPLPixelFloat, kPLPixelFloat, [](PLImage& d, PLImage& a) { d.Copy(&a); });
}
void BM_RectCopyConvert8ToFloat(benchmark::State& s, const Frame& f) {
  Run(s, "RectCopyConvert8ToFloat", f, kPLPixelFloat, kPLPixel8,
      [](PLImage& d, PLImage& a) { d.RectCopyConvert(0, 0, &a, 0, 0, d.width, d.height); });
}
void BM_RectCopyConvertFloatTo16(benchmark::State& s, const Frame& f) {
  Run(s, "RectCopyConvertFloatTo16", f, kPLPixel16, kPLPixelFloat,
      [](PLImage& d, PLImage& a) { d.RectCopyConvert(0, 0, &a, 0, 0, d.width, d.height); });
}
// The in-place conversions run on the same image every iteration: their cost per pixel does not
// depend on the values they meet.
void BM_NonPreMultToPreMult8(benchmark::State& s, const Frame& f) {
  Run(s, "NonPreMultToPreMult8", f, kPLPixel8, kPLPixel8,
      [](PLImage& d, PLImage&) { d.NonPreMultToPreMult(); });
}
void BM_NonPreMultToPreMultFloat(benchmark::State& s, const Frame& f) {
  Run(s, "NonPreMultToPreMultFloat", f, kPLPixelFloat, kPLPixelFloat,
      [](PLImage& d, PLImage&) { d.NonPreMultToPreMult(); });
}
void BM_PremultiplyRGBA8(benchmark::State& s, const Frame& f) {
  Run(s, "PremultiplyRGBA8", f, kPLPixel8, kPLPixel8,
      [](PLImage& d, PLImage&) { PLPremultiplyRGBA(&d); });
}
void BM_PreMultToNonPreMult8(benchmark::State& s, const Frame& f) {
  Run(s, "PreMultToNonPreMult8", f, kPLPixel8, kPLPixel8,
      [](PLImage& d, PLImage&) { d.PreMultToNonPreMult(); });
}

void BM_PreMultToNonPreMult16(benchmark::State& s, const Frame& f) {
  Run(s, "PreMultToNonPreMult16", f, kPLPixel16, kPLPixel16,
      [](PLImage& d, PLImage&) { d.PreMultToNonPreMult(); });
}
void BM_PreMultToNonPreMultFloat(benchmark::State& s, const Frame& f) {
  Run(s, "PreMultToNonPreMultFloat", f, kPLPixelFloat, kPLPixelFloat,
      [](PLImage& d, PLImage&) { d.PreMultToNonPreMult(); });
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
  RegisterPerFrame("BM_PreMultToNonPreMult16", &BM_PreMultToNonPreMult16, &Configure);
  RegisterPerFrame("BM_PreMultToNonPreMultFloat", &BM_PreMultToNonPreMultFloat, &Configure);
  return true;
}();

} // namespace
