#pragma once
// The OpenCV side of the colour effects' mean-shift render benchmarks, where OpenCV is present:
// the means of both images (cv::meanStdDev, as the effect measures deviations too), then per
// channel convertTo with scale 1 and the difference of the means as offset, into an image of the
// output's depth, on the same host images the effect renders. cv::meanStdDev, split, convertTo
// and merge of these sizes run on one thread whatever cv::setNumThreads says, so every step runs
// over stripes of rows on OpenCV's own threads, as many as the case gives ours. It is OpenCV's
// pipeline for the same work (the summary's "vs the OpenCV pipeline"), timed in turn with the
// render (EffectRig::timeRenders). Without OpenCV there is no other side.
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

// Means and deviations of an image over stripes on OpenCV's threads, joined by pixel counts.
inline void StripedMeanStdDev(const cv::Mat& image, int stripes, cv::Scalar& mean,
                              cv::Scalar& deviation) {
  std::vector<cv::Scalar> means(stripes), deviations(stripes);
  std::vector<double> counts(stripes);
  OpenCVStripes(image.rows, stripes, [&](int i, int y0, int y1) {
    cv::meanStdDev(image.rowRange(y0, y1), means[i], deviations[i]);
    counts[i] = static_cast<double>(y1 - y0) * image.cols;
  });
  double n = 0.0, sum[4] = {}, squares[4] = {};
  for (int i = 0; i < stripes; ++i) {
    n += counts[i];
    for (int k = 0; k < 4; ++k) {
      sum[k] += means[i][k] * counts[i];
      squares[k] += (deviations[i][k] * deviations[i][k] + means[i][k] * means[i][k]) * counts[i];
    }
  }
  for (int k = 0; k < 4; ++k) {
    mean[k] = n > 0 ? sum[k] / n : 0.0;
    deviation[k] = n > 0 ? std::sqrt(std::max(0.0, squares[k] / n - mean[k] * mean[k])) : 0.0;
  }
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
    cv::Scalar sourceMean, sourceDeviation, referenceMean, referenceDeviation;
    StripedMeanStdDev(s, stripes, sourceMean, sourceDeviation);
    StripedMeanStdDev(r, stripes, referenceMean, referenceDeviation);
    OpenCVStripes(s.rows, stripes, [&](int, int y0, int y1) {
      std::vector<cv::Mat> channels;
      cv::split(s.rowRange(y0, y1), channels);
      std::vector<cv::Mat> shifted(4);
      for (int c = 0; c < 4; ++c) {
        const double offset = c < 3 ? referenceMean[c] - sourceMean[c] : 0.0;
        channels[c].convertTo(shifted[c], s.depth(), 1.0, offset);
      }
      cv::Mat rows = o.rowRange(y0, y1);
      cv::merge(shifted, rows);
    });
  };
#else
  (void)source, (void)reference, (void)output, (void)oneThread;
  return {};
#endif
}

} // namespace benchutil
