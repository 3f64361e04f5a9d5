#pragma once
// Helpers shared by the benchmark programs: the frame sizes they run on and the registration of
// a case per frame, a textured picture, the thread count of both libraries, and the timing of an
// operation beside OpenCV in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace benchutil {

// The frame sizes of the benchmarks, and the label that names each: every case of a frame has
// the segment "/<label>" in its name (scripts/demo.sh runs the HD cases).
struct Frame {
  int64_t width, height;
  const char* label;
};
inline constexpr Frame kFrames[] = {{1920, 1080, "HD"}, {4096, 2160, "4K"}};
inline constexpr const Frame& kHD = kFrames[0];
inline constexpr const Frame& k4K = kFrames[1];

// Registers body(state, frame) as the case "<name>/<label>" for each of the frames (all by
// default) and hands each registration to configure for its arguments and units.
template <class Body, class Configure>
void RegisterPerFrame(const std::string& name, Body body, Configure configure,
                      std::initializer_list<const Frame*> frames = {&kFrames[0], &kFrames[1]}) {
  for (const Frame* frame : frames) {
    const std::string full = name + "/" + frame->label;
    configure(benchmark::RegisterBenchmark(
        full.c_str(), [body, frame](benchmark::State& state) { body(state, *frame); }));
  }
}

// A smooth RGBA picture with texture (8-bit, 16-bit or float), different for each seed, alpha
// full except an 8-pixel border.
inline void FillTexture(PLImage& img, uint32_t seed) {
  const double f = 0.37 + 0.11 * seed;
  for (int64_t y = 0; y < img.height; ++y) {
    uint8_t* row = img.RawPixelAddress(0, y);
    for (int64_t x = 0; x < img.width; ++x) {
      double v[4];
      v[0] = 0.5 + 0.45 * std::sin(x * 0.003 * f + y * 0.002);
      v[1] = 0.5 + 0.4 * std::cos(y * 0.004 * f - x * 0.001);
      v[2] = std::fmod((x * 7 + y * 13) * 0.00037 * f, 1.0);
      v[3] = (x < 8 || y < 8) ? 0.0 : 1.0;
      for (int c = 0; c < 4; ++c) {
        if (img.pixelType == kPLPixel8) row[4 * x + c] = static_cast<uint8_t>(v[c] * 255 + 0.5);
        if (img.pixelType == kPLPixel16)
          reinterpret_cast<uint16_t*>(row)[4 * x + c] = static_cast<uint16_t>(v[c] * 65535 + 0.5);
        if (img.pixelType == kPLPixelFloat)
          reinterpret_cast<float*>(row)[4 * x + c] = static_cast<float>(v[c]);
      }
    }
  }
}

// Seconds per iteration of the OpenCV side of each case, keyed by the case's name.
inline std::map<std::string, double>& OpenCVTimes() {
  static std::map<std::string, double> times;
  return times;
}

// Sets the thread count of both libraries: 0 means every processor.
inline void UseThreads(int64_t threads) {
  SetProcessorCount(static_cast<int32_t>(threads));
#ifdef VANTREL_HAVE_OPENCV
  cv::setNumThreads(threads > 0 ? static_cast<int>(threads) : -1);
#endif
}

template <class F> double SecondsPerIteration(benchmark::State& state, F f) {
  auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    f();
    ++n;
  }
  const double total =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return n ? total / static_cast<double>(n) : 0.0;
}

// Runs the benchmark's loop over f with manual timing, each call timed on its own (and the
// memory clobbered after it); returns the total seconds. Warming is the caller's.
template <class F> double TimeEachCall(benchmark::State& state, F f) {
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    benchmark::ClobberMemory();
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(t);
    total += t;
  }
  return total;
}

// Reports OpenCV's time over ours for the case key, when OpenCV's side has run.
inline void ReportRatio(benchmark::State& state, const std::string& key, double ours) {
  auto it = OpenCVTimes().find(key);
  if (it != OpenCVTimes().end() && ours > 0) state.counters["vs_opencv"] = it->second / ours;
}

// Reports our time over OpenCV's ("ours_over_opencv", below 1: ours is faster) for the case key,
// when OpenCV's side has run, and labels the case with the key.
inline void ReportOursOverOpenCV(benchmark::State& state, const std::string& key, double ours) {
  auto it = OpenCVTimes().find(key);
  if (it != OpenCVTimes().end() && it->second > 0)
    state.counters["ours_over_opencv"] = ours / it->second;
  state.SetLabel(key);
}

} // namespace benchutil
