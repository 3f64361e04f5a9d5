#pragma once
// The OpenCV side of the colour effects' mean-shift render benchmarks, where OpenCV is present:
// cv::meanStdDev of both images, then per channel convertTo with scale 1 and the difference of
// the means as offset, into an image of the output's depth, on the same host images the effect
// rendered. It allocates its working images inside the timing as the effect does and runs on the
// case's thread count; "x_opencv" is our time over OpenCV's (below 1: faster) and "opencv_MPs"
// OpenCV's rate. Without OpenCV it reports nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench_util.h"
#include "host/StandInHost.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace benchutil {

#ifdef VANTREL_HAVE_OPENCV
inline cv::Mat WrapHostImage(const standin::ImageBuffer& image) {
  const int type = image.depth == kOfxBitDepthByte ? CV_8UC4 : CV_32FC4;
  return cv::Mat(image.height, image.width, type, image.data, static_cast<size_t>(image.rowBytes));
}

inline void OpenCVMeanShift(const cv::Mat& source, const cv::Mat& reference, cv::Mat& output) {
  cv::Scalar sourceMean, sourceDeviation, referenceMean, referenceDeviation;
  cv::meanStdDev(source, sourceMean, sourceDeviation);
  cv::meanStdDev(reference, referenceMean, referenceDeviation);
  std::vector<cv::Mat> channels;
  cv::split(source, channels);
  std::vector<cv::Mat> shifted(4);
  for (int c = 0; c < 4; ++c) {
    const double offset = c < 3 ? referenceMean[c] - sourceMean[c] : 0.0;
    channels[c].convertTo(shifted[c], source.depth(), 1.0, offset);
  }
  cv::merge(shifted, output);
}
#endif

// Times the OpenCV mean shift over the case's iterations (warmed once) and reports it beside
// ours (seconds per render; nothing when ours failed).
inline void CompareMeanShiftWithOpenCV(benchmark::State& state, const standin::ImageBuffer& source,
                                       const standin::ImageBuffer& reference,
                                       standin::ImageBuffer& output, double perRender,
                                       bool oneThread) {
#ifdef VANTREL_HAVE_OPENCV
  if (perRender <= 0.0) return;
  cv::setNumThreads(oneThread ? 1 : -1);
  const cv::Mat s = WrapHostImage(source), r = WrapHostImage(reference);
  cv::Mat o = WrapHostImage(output);
  OpenCVMeanShift(s, r, o);
  double theirs = 0.0;
  for (int64_t i = 0; i < state.iterations(); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    OpenCVMeanShift(s, r, o);
    theirs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double opencv = theirs / static_cast<double>(state.iterations());
  const double megapixels = static_cast<double>(output.width) * output.height / 1e6;
  state.counters["opencv_MPs"] = megapixels / opencv;
  state.counters["x_opencv"] = perRender / opencv;
  cv::setNumThreads(-1);
#else
  (void)state, (void)source, (void)reference, (void)output, (void)perRender, (void)oneThread;
#endif
}

} // namespace benchutil
