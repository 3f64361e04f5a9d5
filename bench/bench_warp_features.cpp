// The projective warp of float RGBA frames and good-feature selection, beside OpenCV's
// warpPerspective (bilinear, the same matrix) and goodFeaturesToTrack (the same count and
// minimum distance) where OpenCV is installed, the two sides called in turn in each case.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "bench_util.h"
#include "features/projection/ProjectiveWarp.h"
#include "features/tracking/FeatureTracks.h"
#include "features/tracking/GoodFeatures.h"
#include "image/core/PLImage.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

constexpr int kFeatureCount = 1000;
constexpr int kFeatureDistance = 25;

// A frame of overlapping flat rectangles over a gentle gradient, with a little noise: corners to
// find and texture to resample, as in a photograph.
void FillScene(PLImage& image) {
  std::mt19937 rng(1234);
  const int64_t w = image.width, h = image.height;
  std::vector<float> grey(static_cast<size_t>(w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      grey[size_t(y * w + x)] = 0.3f + 0.3f * float(x) / float(w) + 0.1f * float(y) / float(h);
  std::uniform_int_distribution<int64_t> px(0, w - 1), py(0, h - 1), size(8, w / 12);
  std::uniform_real_distribution<float> level(0.05f, 0.95f), noise(-0.02f, 0.02f);
  for (int i = 0; i < 600; ++i) {
    const int64_t x0 = px(rng), y0 = py(rng), x1 = std::min(w, x0 + size(rng)),
                  y1 = std::min(h, y0 + size(rng));
    const float v = level(rng);
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = x0; x < x1; ++x) grey[size_t(y * w + x)] = v;
  }
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const float g = grey[size_t(y * w + x)] + noise(rng);
      const float c[4] = {g, g * 0.9f + 0.05f, g * 0.8f + 0.1f, 1.0f};
      uint8_t* p = image.PixelAddress(x, y);
      for (int k = 0; k < 4; ++k) {
        if (image.pixelType == kPLPixelFloat)
          reinterpret_cast<float*>(p)[k] = c[k];
        else
          p[k] = static_cast<uint8_t>(std::min(std::max(c[k], 0.0f), 1.0f) * 255.0f + 0.5f);
      }
    }
}

// A global motion between two frames: rotation about the centre, a zoom and a slight tilt of the
// image plane. zoom > 1 enlarges (the warp pre-scales its source), < 1 shrinks (it blurs it).
Transform3x3 FrameMotion(int64_t w, int64_t h, double zoom) {
  Transform3x3 t;
  t.rotateAbout(3.0, double(w) / 2, double(h) / 2);
  t.translate(-double(w) / 2, -double(h) / 2);
  t.scale(zoom, zoom);
  t.translate(double(w) / 2, double(h) / 2);
  t.m[2] = 2e-6; // perspective terms, scaled to the frame
  t.m[5] = -1e-6;
  t.m[8] = 1.0 - 2e-6 * double(w) / 2 + 1e-6 * double(h) / 2;
  return t;
}

// Arguments: zoom in (1) or out (0), threads (0 = all).
std::string WarpKey(const benchmark::State& s, const Frame& frame) {
  return std::string(frame.label) + (s.range(0) ? "/zoom-in" : "/zoom-out") + "/t" +
         std::to_string(s.range(1));
}

double Zoom(int64_t in) { return in ? 1.04 : 0.96; }

// OpenCV's matrices act on column vectors: the transpose of ours.
void BM_PLWarpPerspective(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(1));
  const int64_t w = frame.width, h = frame.height;
  PLImage src(w, h, 4, kPLPixelFloat, 0), dst(w, h, 4, kPLPixelFloat, 0);
  FillScene(src);
  const Transform3x3 t = FrameMotion(w, h, Zoom(state.range(0)));
  if (PLWarpPerspective(&src, &dst, t, 1, 1.0f, true) != 0) state.SkipWithError("warp failed");
  auto ours = [&] {
    PLWarpPerspective(&src, &dst, t, 1, 1.0f, true);
    benchmark::ClobberMemory();
  };
#ifdef VANTREL_HAVE_OPENCV
  cv::Mat s(int(h), int(w), CV_32FC4, src.pixels, static_cast<size_t>(src.rowBytes));
  cv::Mat d(int(h), int(w), CV_32FC4);
  d.setTo(cv::Scalar::all(0));
  const cv::Matx33d m(t.m[0], t.m[3], t.m[6], t.m[1], t.m[4], t.m[7], t.m[2], t.m[5], t.m[8]);
  CompareInTurn(state, WarpKey(state, frame), ours, [&] {
    cv::warpPerspective(s, d, m, d.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    benchmark::ClobberMemory();
  });
#else
  TimeOurs(state, ours);
#endif
  state.SetLabel(WarpKey(state, frame));
  UseThreads(0);
}

std::string FeatureKey(const benchmark::State& s, const Frame& frame) {
  return std::string("features/") + frame.label + "/t" + std::to_string(s.range(0));
}

// Ours converts to luminance inside the selection; OpenCV's conversion is timed on its side too.
void BM_SelectFeatures(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(0));
  PLImage image(frame.width, frame.height, 4, kPLPixel8, 0);
  FillScene(image);
  QV_TrackerParams params;
  params.minimumDistance = kFeatureDistance;
  QV_FeatureList* list = createFeatureList(kFeatureCount);
  auto ours = [&] {
    selectFeaturesInImage(&image, params, list, 0, 1.0f);
    benchmark::ClobberMemory();
  };
#ifdef VANTREL_HAVE_OPENCV
  cv::Mat rgba(int(frame.height), int(frame.width), CV_8UC4, image.pixels,
               static_cast<size_t>(image.rowBytes));
  cv::Mat grey;
  std::vector<cv::Point2f> corners;
  CompareInTurn(state, FeatureKey(state, frame), ours, [&] {
    cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
    cv::goodFeaturesToTrack(grey, corners, kFeatureCount, 0.01, kFeatureDistance, cv::noArray(), 11,
                            false);
    benchmark::ClobberMemory();
  });
  state.counters["opencv_features"] = double(corners.size());
#else
  TimeOurs(state, ours);
#endif
  int32_t placed = 0;
  for (int32_t i = 0; i < list->count; ++i) placed += list->features[i]->status >= 0;
  state.counters["features"] = placed;
  releaseFeatureList(list);
  state.SetLabel(FeatureKey(state, frame));
  UseThreads(0);
}

void WarpArgs(benchmark::internal::Benchmark* b) {
  for (int64_t zoomIn : {1, 0})
    for (int64_t threads : {1, 0}) b->Args({zoomIn, threads});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

void FeatureArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Feature selection runs on the HD frame only.
const bool kRegistered = [] {
  RegisterPerFrame("BM_PLWarpPerspective", &BM_PLWarpPerspective, &WarpArgs);
  RegisterPerFrame("BM_SelectFeatures", &BM_SelectFeatures, &FeatureArgs, {&kHD});
  return true;
}();

} // namespace
