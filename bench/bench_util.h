#pragma once
// Helpers shared by the benchmarks that time an operation beside OpenCV in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "image/core/ThreadPool.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace benchutil {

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

// Reports OpenCV's time over ours for the case key, when OpenCV's side has run.
inline void ReportRatio(benchmark::State& state, const std::string& key, double ours) {
  auto it = OpenCVTimes().find(key);
  if (it != OpenCVTimes().end() && ours > 0) state.counters["vs_opencv"] = it->second / ours;
}

} // namespace benchutil
