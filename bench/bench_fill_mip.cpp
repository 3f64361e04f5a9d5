// Hole filling, the colour-transfer fill and mip-map construction on float RGBA frames.
//
// Fills run on 5 % and 50 % holes (discs scattered over the frame) at 1 thread and all threads;
// the colour-transfer fill at 10 and 50 iterations per level. Every pass of the fills does the
// same work whatever the pixel values, so the frames are not restored between runs. Mip-map
// construction is timed beside OpenCV's pyrDown chain (the same binomial kernel) where OpenCV is
// available, the two called in turn.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/pyramids/HoleFill.h"
#include "image/pyramids/MipMap.h"
#include "image/pyramids/TransferFill.h"
#include "testsupport/random.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

void FillPattern(PLImage& img, uint32_t seed) {
  for (int64_t y = 0; y < img.height; ++y) {
    float* p = reinterpret_cast<float*>(img.RawPixelAddress(0, y));
    for (int64_t i = 0; i < img.width * img.channels; ++i)
      p[i] = static_cast<float>((static_cast<uint32_t>(i) * 2654435761u + seed + y * 977u) % 1021) /
             1020.0f;
  }
}

// An 8-bit mask of discs covering about `percent` of the frame.
std::unique_ptr<PLImage> HoleMask(const Frame& frame, int32_t percent) {
  auto mask = std::make_unique<PLImage>(frame.width, frame.height, 1, kPLPixel8, 0);
  for (int64_t y = 0; y < frame.height; ++y)
    std::memset(mask->RawPixelAddress(0, y), 0, static_cast<size_t>(frame.width));
  const double target = static_cast<double>(frame.width * frame.height) * percent / 100.0;
  const int64_t radius = frame.width / 64;
  vtest::Rand15 random(12345u);
  auto next = [&random] { return random.Next(); };
  double covered = 0.0;
  while (covered < target) {
    const int64_t cx = next() % frame.width, cy = next() % frame.height;
    const int64_t y0 = std::max<int64_t>(0, cy - radius);
    const int64_t y1 = std::min(frame.height - 1, cy + radius);
    const int64_t x0 = std::max<int64_t>(0, cx - radius);
    const int64_t x1 = std::min(frame.width - 1, cx + radius);
    for (int64_t y = y0; y <= y1; ++y)
      for (int64_t x = x0; x <= x1; ++x) {
        uint8_t* m = mask->RawPixelAddress(x, y);
        if (*m == 0 && (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) {
          *m = 255;
          covered += 1.0;
        }
      }
  }
  return mask;
}

// args: hole percent, threads (0: all).
void BM_FillHoles(benchmark::State& state, const Frame& frame) {
  SetProcessorCount(static_cast<int32_t>(state.range(1)));
  PLImage image(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillPattern(image, 1);
  auto mask = HoleMask(frame, static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    PLFillHoles(&image, mask.get(), nullptr, 0);
    benchmark::ClobberMemory();
  }
  SetProcessorCount(0);
  state.SetItemsProcessed(state.iterations() * frame.width * frame.height);
}

// args: hole percent, iterations per level, threads (0: all).
void BM_ColorTransferFill(benchmark::State& state, const Frame& frame) {
  SetProcessorCount(static_cast<int32_t>(state.range(2)));
  PLImage target(frame.width, frame.height, 4, kPLPixelFloat, 0);
  PLImage guide(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillPattern(target, 2);
  FillPattern(guide, 3);
  auto mask = HoleMask(frame, static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    PLColorTransferFill(&target, &guide, mask.get(), nullptr, 0, 1,
                        static_cast<int32_t>(state.range(1)));
    benchmark::ClobberMemory();
  }
  SetProcessorCount(0);
  state.SetItemsProcessed(state.iterations() * frame.width * frame.height);
}

// args: threads (0: all). The pyramid of the colour-transfer fill (binomial, minimum 3), beside
// OpenCV's pyrDown chain (the same binomial kernel) where OpenCV is present. Our side allocates
// its levels inside the timing, as a caller that builds a pyramid per frame does; its allocator
// keeps large blocks between calls. The OpenCV side keeps its level images between calls (pyrDown
// writes into a level of the right size without allocating): a fresh 4K first level (35 MB) lies
// above the C allocator's mapping threshold and was faulted in page by page on every call, which
// timed the page faults (about 150 ms) rather than the filter.
void BM_MipMapBuild(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(0));
  PLImage image(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillPattern(image, 4);
  auto ours = [&] {
    PLMipMap mip(&image, 1, 1, 0, 3);
    benchmark::DoNotOptimize(mip.levels);
  };
#ifdef VANTREL_HAVE_OPENCV
  cv::Mat level(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_32FC4,
                image.pixels);
  std::vector<cv::Mat> kept;
  kept.reserve(64); // more than any chain: a level pointer stays valid while the next is added
  CompareInTurn(state,
                std::string("mipmap ") + frame.label + " f32 t" + std::to_string(state.range(0)),
                ours, [&] {
                  const cv::Mat* current = &level;
                  size_t i = 0;
                  while (current->cols / 2 >= 3 && current->rows / 2 >= 3) {
                    if (i == kept.size()) kept.emplace_back();
                    cv::pyrDown(*current, kept[i], cv::Size(current->cols / 2, current->rows / 2));
                    current = &kept[i++];
                  }
                  benchmark::DoNotOptimize(current->data);
                });
#else
  TimeOurs(state, ours);
#endif
  UseThreads(0);
}

void FillArgs(benchmark::internal::Benchmark* b) {
  for (int64_t percent : {5, 50})
    for (int64_t threads : {1, 0}) b->Args({percent, threads});
  b->ArgNames({"holes%", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void TransferArgs(benchmark::internal::Benchmark* b) {
  for (int64_t percent : {5, 50})
    for (int64_t iterations : {10, 50})
      for (int64_t threads : {1, 0}) b->Args({percent, iterations, threads});
  b->ArgNames({"holes%", "iters", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseManualTime();
}

const bool kRegistered = [] {
  RegisterPerFrame("BM_FillHoles", &BM_FillHoles, &FillArgs);
  RegisterPerFrame("BM_ColorTransferFill", &BM_ColorTransferFill, &TransferArgs);
  RegisterPerFrame("BM_MipMapBuild", &BM_MipMapBuild, &ThreadArgs);
  return true;
}();

} // namespace
