// The global motion estimation (similarity kind) on a 1920x1080 luminance pair whose second image
// is the first moved by a known rotation, zoom and shift, beside OpenCV's findTransformECC
// (affine motion, its default criteria and smoothing) on the same pair where OpenCV is
// installed. Each side reports "error_px", the largest distance between where its motion and the
// known one put the image's corners and centre; each case of ours reports its time over OpenCV's
// (below 1: ours is faster), also in the summary. The OpenCV cases run first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "bench_util.h"
#include "features/motion/GlobalMotionEstimator.h"
#include "features/tests/global_motion_test_util.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using namespace benchutil;

constexpr int32_t kWidth = static_cast<int32_t>(kHD.width),
                  kHeight = static_cast<int32_t>(kHD.height);

// Rotation by 0.5 degrees and zoom by 1.01 about the centre, then a shift by (3, -2).
Transform3x3 KnownMotion() {
  Transform3x3 t = gmtest::RotationScale(0.5, 1.01, kWidth / 2.0, kHeight / 2.0);
  t.translate(3.0, -2.0);
  return t;
}

struct Pair {
  Pair() {
    gmtest::MakeImage(first, kWidth, kHeight);
    gmtest::MakeImage(second, kWidth, kHeight, KnownMotion());
  }
  QV_FloatImage first, second;
};

const Pair& ThePair() {
  static const Pair pair;
  return pair;
}

// The largest distance between where the two motions put the corners and the centre.
double MotionError(const Transform3x3& estimated) {
  const Transform3x3 truth = KnownMotion();
  double worst = 0.0;
  for (double x : {0.0, kWidth / 2.0, double(kWidth - 1)})
    for (double y : {0.0, kHeight / 2.0, double(kHeight - 1)}) {
      const double p[3] = {x, y, 1.0};
      double a[3], b[3];
      estimated.applyToVector(p, a);
      truth.applyToVector(p, b);
      worst = std::max(worst, std::hypot(a[0] / a[2] - b[0] / b[2], a[1] / a[2] - b[1] / b[2]));
    }
  return worst;
}

std::string Key(const benchmark::State& s) { return "HD/t" + std::to_string(s.range(0)); }

void BM_EstimateMotion(benchmark::State& state, const Frame&) {
  UseThreads(state.range(0));
  const Pair& pair = ThePair();
  QV_GlobalMotionEstimator estimator;
  estimator.create();
  Transform3x3 out;
  float confidence = 0.0f;
  bool ok = true;
  const double seconds = SecondsPerIteration(state, [&] {
    ok = ok && estimator.estimateMotion(pair.first, pair.second, 1.0f, 2, false, out, &confidence);
    benchmark::ClobberMemory();
  });
  if (!ok) state.SkipWithError("estimation failed");
  state.counters["error_px"] = MotionError(out);
  state.counters["confidence"] = confidence;
  ReportRatio(state, "global motion " + Key(state), seconds);
  state.SetLabel(Key(state));
  UseThreads(0);
}

#ifdef VANTREL_HAVE_OPENCV
void BM_OpenCVFindTransformECC(benchmark::State& state, const Frame&) {
  UseThreads(state.range(0));
  const Pair& pair = ThePair();
  const cv::Mat first(kHeight, kWidth, CV_32F, pair.first.data);
  const cv::Mat second(kHeight, kWidth, CV_32F, pair.second.data);
  cv::Mat warp;
  bool ok = true;
  const double seconds = SecondsPerIteration(state, [&] {
    warp = cv::Mat::eye(2, 3, CV_32F);
    try {
      cv::findTransformECC(
          first, second, warp, cv::MOTION_AFFINE,
          cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 0.001),
          cv::noArray(), 5);
    } catch (const cv::Exception&) {
      ok = false;
    }
    benchmark::ClobberMemory();
  });
  if (!ok) state.SkipWithError("findTransformECC failed");
  // The warp maps first-image positions to second-image positions as column vectors: the
  // transpose of our row-vector form.
  Transform3x3 estimated;
  estimated.m[0] = warp.at<float>(0, 0);
  estimated.m[3] = warp.at<float>(0, 1);
  estimated.m[6] = warp.at<float>(0, 2);
  estimated.m[1] = warp.at<float>(1, 0);
  estimated.m[4] = warp.at<float>(1, 1);
  estimated.m[7] = warp.at<float>(1, 2);
  state.counters["error_px"] = MotionError(estimated);
  RecordOther(state, "global motion " + Key(state), seconds);
  state.SetLabel(Key(state));
  UseThreads(0);
}
#endif

// One thread and every thread; a few iterations each, as one estimation takes a while.
void Args(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The OpenCV case is registered (and so run) before ours; the HD frame only.
const bool kRegistered = [] {
#ifdef VANTREL_HAVE_OPENCV
  RegisterPerFrame("BM_OpenCVFindTransformECC", &BM_OpenCVFindTransformECC, &Args, {&kHD});
#endif
  RegisterPerFrame("BM_EstimateMotion", &BM_EstimateMotion, &Args, {&kHD});
  return true;
}();

} // namespace
