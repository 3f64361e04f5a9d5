// Robust feature detection and description of a one-channel float luminance frame, beside
// OpenCV's AKAZE (default settings, detect and compute) on the same frame where OpenCV is
// installed.
//
// Ours runs as its callers use it (maximum side 800: the frame is reduced first) and at full
// resolution (maximum side = the frame's longer side). AKAZE runs on the full frame, and on the
// frame reduced to ours' working size with cv::resize (the reduction is timed). Each case of ours
// reports its time over the AKAZE case that does the same work: full against full, reduced
// against reduced (below 1: ours is faster); "points" counts the points found.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "features/keypoints/RobustFeatures.h"
#include "image/core/PLImage.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

constexpr int32_t kCallersMaxSide = 800;

// A grey frame with blobs of many sizes, flat rectangles and a little noise over a gradient, so
// that both detectors find points at every scale. Written into a one-channel float image.
void FillLuminance(PLImage& image) {
  const int64_t w = image.width, h = image.height;
  std::vector<float> v(size_t(w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      v[size_t(y * w + x)] = 0.3f + 0.3f * float(x + y) / float(w + h);
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> px(0.0f, float(w)), py(0.0f, float(h)), amp(-0.3f, 0.3f);
  const float scale = float(w) / 1920.0f;
  std::uniform_real_distribution<float> sigma(1.5f * scale, 14.0f * scale);
  for (int i = 0; i < 1500; ++i) {
    const float cx = px(rng), cy = py(rng), sg = sigma(rng), a = amp(rng);
    const int64_t r = int64_t(3.0f * sg) + 1;
    for (int64_t y = std::max<int64_t>(0, int64_t(cy) - r); y < std::min(h, int64_t(cy) + r); ++y)
      for (int64_t x = std::max<int64_t>(0, int64_t(cx) - r); x < std::min(w, int64_t(cx) + r);
           ++x) {
        const float dx = float(x) - cx, dy = float(y) - cy;
        v[size_t(y * w + x)] += a * std::exp(-(dx * dx + dy * dy) / (2.0f * sg * sg));
      }
  }
  std::uniform_int_distribution<int64_t> rx(0, w - 1), ry(0, h - 1), side(8, w / 16);
  for (int i = 0; i < 300; ++i) {
    const int64_t x0 = rx(rng), y0 = ry(rng), x1 = std::min(w, x0 + side(rng)),
                  y1 = std::min(h, y0 + side(rng));
    const float a = amp(rng);
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = x0; x < x1; ++x) v[size_t(y * w + x)] += a;
  }
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  for (int64_t y = 0; y < h; ++y) {
    float* row = reinterpret_cast<float*>(image.PixelAddress(0, y));
    for (int64_t x = 0; x < w; ++x)
      row[x] = std::min(std::max(v[size_t(y * w + x)] + noise(rng), 0.0f), 1.0f);
  }
}

// Arguments: full resolution (1) or the callers' reduction (0), threads (0 = all).
std::string Key(const benchmark::State& s, const Frame& frame) {
  return std::string(frame.label) + (s.range(0) ? "/full" : "/reduced") + "/t" +
         std::to_string(s.range(1));
}

void BM_DetectRobustFeatures(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(1));
  PLImage image(frame.width, frame.height, 1, kPLPixelFloat, 0);
  FillLuminance(image);
  const int32_t maxSide =
      state.range(0) ? int32_t(std::max(frame.width, frame.height)) : kCallersMaxSide;
  TalvixRobustFeatPointSet set(2);
  const double seconds = SecondsPerIteration(state, [&] {
    if (!detectRobustFeatures(&image, &set, 5.0f, maxSide, false, false))
      state.SkipWithError("detection failed");
    benchmark::ClobberMemory();
  });
  state.counters["points"] = set.pointCount();
  ReportRatio(state, Key(state, frame), seconds);
  state.SetLabel(Key(state, frame));
  UseThreads(0);
}

#ifdef VANTREL_HAVE_OPENCV
void BM_OpenCVAKAZE(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(1));
  cv::Mat image(int(frame.height), int(frame.width), CV_32FC1);
  PLImage wrap(image.data, frame.width, frame.height, static_cast<int32_t>(image.step), 1,
               kPLPixelFloat, 0);
  FillLuminance(wrap);
  int32_t workingW = 0, workingH = 0;
  robustWorkingSize(frame.width, frame.height, kCallersMaxSide, &workingW, &workingH);
  cv::Ptr<cv::AKAZE> akaze = cv::AKAZE::create();
  std::vector<cv::KeyPoint> points;
  cv::Mat descriptors, reduced;
  const double seconds = SecondsPerIteration(state, [&] {
    if (state.range(0)) {
      akaze->detectAndCompute(image, cv::noArray(), points, descriptors);
    } else {
      cv::resize(image, reduced, cv::Size(workingW, workingH), 0, 0, cv::INTER_AREA);
      akaze->detectAndCompute(reduced, cv::noArray(), points, descriptors);
    }
    benchmark::ClobberMemory();
  });
  state.counters["points"] = double(points.size());
  RecordOther(state, Key(state, frame), seconds);
  state.SetLabel(Key(state, frame));
  UseThreads(0);
}
#endif

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t full : {0, 1})
    for (int64_t threads : {1, 0}) b->Args({full, threads});
  b->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
}

// The OpenCV cases are registered (and so run) before ours.
const bool kRegistered = [] {
#ifdef VANTREL_HAVE_OPENCV
  RegisterPerFrame("BM_OpenCVAKAZE", &BM_OpenCVAKAZE, &Args);
#endif
  RegisterPerFrame("BM_DetectRobustFeatures", &BM_DetectRobustFeatures, &Args);
  return true;
}();

} // namespace
