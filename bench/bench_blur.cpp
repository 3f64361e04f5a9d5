// Gaussian blur passes and a subsample pyramid, beside OpenCV's GaussianBlur and pyrDown on the
// same images, the two sides called in turn in each case where OpenCV is present, on the same
// number of threads.
//
// Arguments of the blur cases: direction (kBlurHorizontal, kBlurVertical, kBlurBoth), radius,
// pixel type (0 8-bit, 2 float), threads (1, or 0 for all processors).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/SubsampleFilter.h"
#include "testsupport/random.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

void FillImage(PLImage& im) {
  vtest::Lcg random(12345);
  const int64_t values = im.width * im.channels;
  for (int64_t y = 0; y < im.height; ++y) {
    uint8_t* row = im.RawPixelAddress(0, y);
    for (int64_t i = 0; i < values; ++i) {
      const uint32_t v = random.Next(); // 24 bits
      if (im.pixelType == kPLPixel8)
        row[i] = static_cast<uint8_t>(v >> 16);
      else
        reinterpret_cast<float*>(row)[i] = static_cast<float>(v) / 16777216.0f;
    }
  }
}

const char* DirectionName(int64_t d) {
  return d == kBlurHorizontal ? "H" : (d == kBlurVertical ? "V" : "HV");
}

std::string CaseName(const benchmark::State& st, const Frame& frame) {
  char b[96];
  std::snprintf(b, sizeof b, "%s r%lld %s %s %s", DirectionName(st.range(0)),
                static_cast<long long>(st.range(1)), frame.label, st.range(2) == 0 ? "u8" : "f32",
                st.range(3) == 1 ? "1T" : "allT");
  return b;
}

// Ours filters in place; OpenCV writes a destination allocated (and touched) before the timing.
// Both get the same kernel size (2 trunc(r) + 1) and standard deviation (r / (3 sqrt(2 ln 2))).
void BM_Blur(benchmark::State& st, const Frame& frame) {
  const int32_t direction = static_cast<int32_t>(st.range(0));
  const float radius = static_cast<float>(st.range(1));
  PLImage im(frame.width, frame.height, 4, static_cast<int32_t>(st.range(2)), 0);
  FillImage(im);
  UseThreads(st.range(3) == 1 ? 1 : 0);
  auto ours = [&] {
    PLBlur(&im, radius, direction);
    benchmark::ClobberMemory();
  };
#ifdef VANTREL_HAVE_OPENCV
  const int k = 2 * static_cast<int>(radius) + 1;
  const double sigma = radius / (3.0 * std::sqrt(2.0 * std::log(2.0)));
  const int type = st.range(2) == 0 ? CV_8UC4 : CV_32FC4;
  PLImage copy(frame.width, frame.height, 4, static_cast<int32_t>(st.range(2)), 0);
  FillImage(copy);
  cv::Mat src(static_cast<int>(copy.height), static_cast<int>(copy.width), type, copy.pixels,
              copy.rowBytes);
  cv::Mat dst(src.size(), type);
  dst.setTo(cv::Scalar::all(0));
  const cv::Size size = direction == kBlurHorizontal ? cv::Size(k, 1)
                        : direction == kBlurVertical ? cv::Size(1, k)
                                                     : cv::Size(k, k);
  // OpenCV's float GaussianBlur runs on one thread whatever cv::setNumThreads says: its side gets
  // our threads through stripes of rows on its own pool. A stripe is a view into the whole image,
  // so the filter reads the rows beyond the stripe and replicates only at the image's own edges:
  // the same pixels as one call over the image.
  const bool stripe = st.range(2) != 0 && st.range(3) != 1;
  const double sx = direction == kBlurVertical ? 0.0 : sigma;
  const double sy = direction == kBlurHorizontal ? 0.0 : sigma;
  auto other = [&] {
    if (!stripe) {
      cv::GaussianBlur(src, dst, size, sx, sy, cv::BORDER_REPLICATE);
    } else {
      OpenCVStripes(src.rows, OpenCVStripeCount(), [&](int, int y0, int y1) {
        if (y1 <= y0) return;
        cv::Mat out = dst.rowRange(y0, y1);
        cv::GaussianBlur(src.rowRange(y0, y1), out, size, sx, sy, cv::BORDER_REPLICATE);
      });
    }
    benchmark::ClobberMemory();
  };
  if (stripe) {
    cv::Mat whole;
    cv::GaussianBlur(src, whole, size, sx, sy, cv::BORDER_REPLICATE);
    other();
    if (cv::norm(whole, dst, cv::NORM_INF) != 0.0) {
      st.SkipWithError("striped OpenCV blur differs from one call over the image");
      UseThreads(0);
      return;
    }
  }
  CompareInTurn(st, CaseName(st, frame), ours, other);
#else
  TimeOurs(st, ours);
#endif
  UseThreads(0);
  st.SetLabel(CaseName(st, frame));
}

// A full pyramid: pre-filter, then halve, level after level down to 32 pixels. Ours pre-filters
// each level in place before halving it (the top image gets smoother from one call to the next,
// which costs the same); OpenCV's pyrDown filters and halves in one step.
std::string PyramidName(const benchmark::State& st, const Frame& frame) {
  return std::string("pyramid ") + frame.label + " f32 " + (st.range(0) == 1 ? "1T" : "allT");
}

void BM_SubsamplePyramid(benchmark::State& st, const Frame& frame) {
  PLImage top(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillImage(top);
  std::vector<std::unique_ptr<PLImage>> levels;
  for (int64_t w = frame.width, h = frame.height; w >= 64 && h >= 64;) {
    w /= 2;
    h /= 2;
    levels.push_back(std::make_unique<PLImage>(w, h, 4, kPLPixelFloat, 0));
    FillImage(*levels.back()); // its pages exist before the timing starts
  }
  UseThreads(st.range(0) == 1 ? 1 : 0);
  auto ours = [&] {
    PLImage* above = &top;
    for (auto& level : levels) {
      PLSubSampleFilter(above, kPLEdgeBounded);
      PLReSampleAndScale(level.get(), above, kPLEdgeBounded);
      above = level.get();
    }
    benchmark::ClobberMemory();
  };
#ifdef VANTREL_HAVE_OPENCV
  PLImage copy(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillImage(copy);
  cv::Mat src(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_32FC4, copy.pixels,
              copy.rowBytes);
  std::vector<cv::Mat> cvLevels;
  for (int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
       w >= 64 && h >= 64;) {
    w /= 2;
    h /= 2;
    cvLevels.emplace_back(h, w, CV_32FC4);
    cvLevels.back().setTo(cv::Scalar::all(0));
  }
  CompareInTurn(st, PyramidName(st, frame), ours, [&] {
    const cv::Mat* above = &src;
    for (cv::Mat& level : cvLevels) {
      cv::pyrDown(*above, level, level.size(), cv::BORDER_REPLICATE);
      above = &level;
    }
    benchmark::ClobberMemory();
  });
#else
  TimeOurs(st, ours);
#endif
  UseThreads(0);
  st.SetLabel(PyramidName(st, frame));
}

void BlurArgs(benchmark::internal::Benchmark* b) {
  for (int64_t direction : {kBlurHorizontal, kBlurVertical, kBlurBoth})
    for (int64_t radius : {2, 7, 25})
      for (int64_t type : {0, 2})
        for (int64_t threads : {1, 0}) b->Args({direction, radius, type, threads});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

void PyramidArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  RegisterPerFrame("BM_Blur", &BM_Blur, &BlurArgs);
  RegisterPerFrame("BM_SubsamplePyramid", &BM_SubsamplePyramid, &PyramidArgs);
  return true;
}();

} // namespace
