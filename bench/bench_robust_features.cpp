// Robust feature detection and description of a one-channel float luminance frame, beside
// OpenCV's AKAZE (default settings, detect and compute) on the same frame where OpenCV is
// installed.
//
// Ours runs as its callers use it (maximum side 800: the frame is reduced first) and at full
// resolution (maximum side = the frame's longer side). AKAZE runs on the full frame, and on the
// frame reduced to ours' working size with cv::resize (the reduction is timed). Each case of ours
// reports "ours_over_opencv" against the AKAZE case that does the same work: full against full,
// reduced against reduced (below 1: ours is faster); "points" counts the points found.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "features/RobustFeatures.h"
#include "image/core/PLImage.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

constexpr int32_t kCallersMaxSide = 800;

int64_t FrameWidth(int64_t large) { return large ? 4096 : 1920; }
int64_t FrameHeight(int64_t large) { return large ? 2160 : 1080; }

// A grey frame with blobs of many sizes, flat rectangles and a little noise over a gradient, so
// that both detectors find points at every scale. Written into a one-channel float image.
void FillLuminance(PLImage& image) {
  const int64_t w = image.width, h = image.height;
  std::vector<float> v(size_t(w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) v[size_t(y * w + x)] = 0.3f + 0.3f * float(x + y) / float(w + h);
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> px(0.0f, float(w)), py(0.0f, float(h)), amp(-0.3f, 0.3f);
  const float scale = float(w) / 1920.0f;
  std::uniform_real_distribution<float> sigma(1.5f * scale, 14.0f * scale);
  for (int i = 0; i < 1500; ++i) {
    const float cx = px(rng), cy = py(rng), sg = sigma(rng), a = amp(rng);
    const int64_t r = int64_t(3.0f * sg) + 1;
    for (int64_t y = std::max<int64_t>(0, int64_t(cy) - r); y < std::min(h, int64_t(cy) + r); ++y)
      for (int64_t x = std::max<int64_t>(0, int64_t(cx) - r); x < std::min(w, int64_t(cx) + r); ++x) {
        const float dx = float(x) - cx, dy = float(y) - cy;
        v[size_t(y * w + x)] += a * std::exp(-(dx * dx + dy * dy) / (2.0f * sg * sg));
      }
  }
  std::uniform_int_distribution<int64_t> rx(0, w - 1), ry(0, h - 1), side(8, w / 16);
  for (int i = 0; i < 300; ++i) {
    const int64_t x0 = rx(rng), y0 = ry(rng), x1 = std::min(w, x0 + side(rng)), y1 = std::min(h, y0 + side(rng));
    const float a = amp(rng);
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = x0; x < x1; ++x) v[size_t(y * w + x)] += a;
  }
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  for (int64_t y = 0; y < h; ++y) {
    float* row = reinterpret_cast<float*>(image.PixelAddress(0, y));
    for (int64_t x = 0; x < w; ++x) row[x] = std::min(std::max(v[size_t(y * w + x)] + noise(rng), 0.0f), 1.0f);
  }
}

// Arguments: large frame (1) or HD (0), full resolution (1) or the callers' reduction (0),
// threads (0 = all).
std::string Key(const benchmark::State& s) {
  return std::string(s.range(0) ? "4096x2160" : "1920x1080") + (s.range(1) ? "/full" : "/reduced") +
         "/t" + std::to_string(s.range(2));
}

void ReportOursOverOpenCV(benchmark::State& state, const std::string& key, double ours) {
  auto it = OpenCVTimes().find(key);
  if (it != OpenCVTimes().end() && it->second > 0) state.counters["ours_over_opencv"] = ours / it->second;
  state.SetLabel(key);
}

void BM_DetectRobustFeatures(benchmark::State& state) {
  UseThreads(state.range(2));
  const int64_t w = FrameWidth(state.range(0)), h = FrameHeight(state.range(0));
  PLImage frame(w, h, 1, kPLPixelFloat, 0);
  FillLuminance(frame);
  const int32_t maxSide = state.range(1) ? int32_t(std::max(w, h)) : kCallersMaxSide;
  TalvixRobustFeatPointSet set(2);
  const double seconds = SecondsPerIteration(state, [&] {
    if (!detectRobustFeatures(&frame, &set, 5.0f, maxSide, false, false)) state.SkipWithError("detection failed");
    benchmark::ClobberMemory();
  });
  state.counters["points"] = set.pointCount();
  ReportOursOverOpenCV(state, Key(state), seconds);
  UseThreads(0);
}

#ifdef VANTREL_HAVE_OPENCV
void BM_OpenCVAKAZE(benchmark::State& state) {
  UseThreads(state.range(2));
  const int64_t w = FrameWidth(state.range(0)), h = FrameHeight(state.range(0));
  cv::Mat frame(int(h), int(w), CV_32FC1);
  PLImage wrap(frame.data, w, h, static_cast<int32_t>(frame.step), 1, kPLPixelFloat, 0);
  FillLuminance(wrap);
  int32_t workingW = 0, workingH = 0;
  robustWorkingSize(w, h, kCallersMaxSide, &workingW, &workingH);
  cv::Ptr<cv::AKAZE> akaze = cv::AKAZE::create();
  std::vector<cv::KeyPoint> points;
  cv::Mat descriptors, reduced;
  const double seconds = SecondsPerIteration(state, [&] {
    if (state.range(1)) {
      akaze->detectAndCompute(frame, cv::noArray(), points, descriptors);
    } else {
      cv::resize(frame, reduced, cv::Size(workingW, workingH), 0, 0, cv::INTER_AREA);
      akaze->detectAndCompute(reduced, cv::noArray(), points, descriptors);
    }
    benchmark::ClobberMemory();
  });
  state.counters["points"] = double(points.size());
  OpenCVTimes()[Key(state)] = seconds;
  state.SetLabel(Key(state));
  UseThreads(0);
}
#endif

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t large : {0, 1})
    for (int64_t full : {0, 1})
      for (int64_t threads : {1, 0}) b->Args({large, full, threads});
}

} // namespace

// The OpenCV cases are registered (and so run) before ours.
#ifdef VANTREL_HAVE_OPENCV
BENCHMARK(BM_OpenCVAKAZE)->Apply(Args)->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_DetectRobustFeatures)->Apply(Args)->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
