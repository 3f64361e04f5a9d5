#pragma once
// The OpenCV side of the colour effects' mean-shift render benchmarks, where OpenCV is present,
// doing the work the effect does: the means of both images (cv::mean: the mean shift needs no
// deviations), then one cv::transform that adds the difference of the means to each colour
// channel and keeps alpha, into the output on the same host images the effect renders. Both run
// on one thread whatever cv::setNumThreads says, so each runs over stripes of rows on OpenCV's
// own threads, as many as the case gives ours (the stripes' means joined by their pixel counts).
// It is OpenCV's pipeline for the same work (the summary's "vs the OpenCV pipeline"), timed in
// turn with the render (EffectRig::timeRenders). Without OpenCV there is no other side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "host/StandInHost.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace benchutil {

#ifdef VANTREL_HAVE_OPENCV
inline cv::Mat WrapHostImage(const standin::ImageBuffer& image) {
  const int type = image.depth == kOfxBitDepthByte    ? CV_8UC4
                   : image.depth == kOfxBitDepthShort ? CV_16UC4
                                                      : CV_32FC4;
  return cv::Mat(image.height, image.width, type, image.data, static_cast<size_t>(image.rowBytes));
}

// The channel means of an image over stripes on OpenCV's threads, joined by pixel counts.
inline cv::Scalar StripedMean(const cv::Mat& image, int stripes) {
  std::vector<cv::Scalar> means(stripes);
  std::vector<double> counts(stripes);
  OpenCVStripes(image.rows, stripes, [&](int i, int y0, int y1) {
    means[i] = cv::mean(image.rowRange(y0, y1));
    counts[i] = static_cast<double>(y1 - y0) * image.cols;
  });
  double n = 0.0, sum[4] = {};
  for (int i = 0; i < stripes; ++i) {
    n += counts[i];
    for (int k = 0; k < 4; ++k) sum[k] += means[i][k] * counts[i];
  }
  cv::Scalar mean;
  for (int k = 0; k < 4; ++k) mean[k] = n > 0 ? sum[k] / n : 0.0;
  return mean;
}
#endif

// OpenCV's mean shift of source towards reference into output (host images of one size and
// depth), on one thread or on every processor; empty without OpenCV.
inline std::function<void()> OpenCVMeanShiftSide(const standin::ImageBuffer& source,
                                                 const standin::ImageBuffer& reference,
                                                 standin::ImageBuffer& output, bool oneThread) {
#ifdef VANTREL_HAVE_OPENCV
  cv::setNumThreads(oneThread ? 1 : -1);
  const int stripes = oneThread ? 1 : OpenCVStripeCount();
  const cv::Mat s = WrapHostImage(source), r = WrapHostImage(reference);
  const cv::Mat o = WrapHostImage(output);
  return [s, r, o, stripes] {
    const cv::Scalar sourceMean = StripedMean(s, stripes);
    const cv::Scalar referenceMean = StripedMean(r, stripes);
    // Each colour channel moved by the difference of the means (in the image's levels), alpha
    // kept: one diagonal matrix with an offset column.
    cv::Matx<double, 4, 5> shift = cv::Matx<double, 4, 5>::zeros();
    for (int c = 0; c < 4; ++c) {
      shift(c, c) = 1.0;
      shift(c, 4) = c < 3 ? referenceMean[c] - sourceMean[c] : 0.0;
    }
    OpenCVStripes(s.rows, stripes, [&](int, int y0, int y1) {
      cv::Mat rows = o.rowRange(y0, y1);
      cv::transform(s.rowRange(y0, y1), rows, shift);
    });
  };
#else
  (void)source, (void)reference, (void)output, (void)oneThread;
  return {};
#endif
}

} // namespace benchutil
