// Gaussian blur passes and a subsample pyramid, beside OpenCV's GaussianBlur and pyrDown on the
// same images in the same run: each case has our side and, where OpenCV is present, its side
// (the same name with "OpenCV"), with the same label.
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
#include "image/GaussianBlur.h"
#include "image/ResampleScale.h"
#include "image/SubsampleFilter.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "testsupport/random.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

int32_t AllProcessors() { return static_cast<int32_t>(std::thread::hardware_concurrency()); }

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

void BM_Blur(benchmark::State& st, const Frame& frame) {
  const int32_t direction = static_cast<int32_t>(st.range(0));
  const float radius = static_cast<float>(st.range(1));
  PLImage im(frame.width, frame.height, 4, static_cast<int32_t>(st.range(2)), 0);
  FillImage(im);
  SetProcessorCount(st.range(3) == 1 ? 1 : 0);
  for (auto _ : st) {
    PLBlur(&im, radius, direction);
    benchmark::ClobberMemory();
  }
  SetProcessorCount(0);
  st.SetLabel(CaseName(st, frame));
}

#ifdef VANTREL_HAVE_OPENCV
// The same kernel size (2 trunc(r) + 1) and the same standard deviation (r / (3 sqrt(2 ln 2))).
void BM_BlurOpenCV(benchmark::State& st, const Frame& frame) {
  const int64_t direction = st.range(0);
  const double radius = static_cast<double>(st.range(1));
  const int k = 2 * static_cast<int>(radius) + 1;
  const double sigma = radius / (3.0 * std::sqrt(2.0 * std::log(2.0)));
  const int type = st.range(2) == 0 ? CV_8UC4 : CV_32FC4;
  PLImage im(frame.width, frame.height, 4, static_cast<int32_t>(st.range(2)), 0);
  FillImage(im);
  cv::Mat src(static_cast<int>(im.height), static_cast<int>(im.width), type, im.pixels,
              im.rowBytes);
  cv::Mat dst(src.size(), type);
  dst.setTo(cv::Scalar::all(0)); // its pages exist before the timing starts
  const cv::Size size = direction == kBlurHorizontal ? cv::Size(k, 1)
                        : direction == kBlurVertical ? cv::Size(1, k)
                                                     : cv::Size(k, k);
  cv::setNumThreads(st.range(3) == 1 ? 1 : AllProcessors());
  for (auto _ : st) {
    cv::GaussianBlur(src, dst, size, direction == kBlurVertical ? 0.0 : sigma,
                     direction == kBlurHorizontal ? 0.0 : sigma, cv::BORDER_REPLICATE);
    benchmark::ClobberMemory();
  }
  st.SetLabel(CaseName(st, frame));
}
#endif

// A full pyramid: pre-filter, then halve, level after level down to 32 pixels.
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
  SetProcessorCount(st.range(0) == 1 ? 1 : 0);
  for (auto _ : st) {
    // Each level is pre-filtered in place before it is halved (the top image gets smoother from
    // one iteration to the next, which costs the same).
    PLImage* above = &top;
    for (auto& level : levels) {
      PLSubSampleFilter(above, kPLEdgeBounded);
      PLReSampleAndScale(level.get(), above, kPLEdgeBounded);
      above = level.get();
    }
    benchmark::ClobberMemory();
  }
  SetProcessorCount(0);
  st.SetLabel(PyramidName(st, frame));
}

#ifdef VANTREL_HAVE_OPENCV
void BM_SubsamplePyramidOpenCV(benchmark::State& st, const Frame& frame) {
  PLImage top(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillImage(top);
  cv::Mat src(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_32FC4, top.pixels,
              top.rowBytes);
  std::vector<cv::Mat> levels;
  for (int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
       w >= 64 && h >= 64;) {
    w /= 2;
    h /= 2;
    levels.emplace_back(h, w, CV_32FC4);
    levels.back().setTo(cv::Scalar::all(0));
  }
  cv::setNumThreads(st.range(0) == 1 ? 1 : AllProcessors());
  for (auto _ : st) {
    const cv::Mat* above = &src;
    for (cv::Mat& level : levels) {
      cv::pyrDown(*above, level, level.size(), cv::BORDER_REPLICATE);
      above = &level;
    }
    benchmark::ClobberMemory();
  }
  st.SetLabel(PyramidName(st, frame));
}
#endif

void BlurArgs(benchmark::internal::Benchmark* b) {
  for (int64_t direction : {kBlurHorizontal, kBlurVertical, kBlurBoth})
    for (int64_t radius : {2, 7, 25})
      for (int64_t type : {0, 2})
        for (int64_t threads : {1, 0}) b->Args({direction, radius, type, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void PyramidArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  RegisterPerFrame("BM_Blur", &BM_Blur, &BlurArgs);
#ifdef VANTREL_HAVE_OPENCV
  RegisterPerFrame("BM_BlurOpenCV", &BM_BlurOpenCV, &BlurArgs);
#endif
  RegisterPerFrame("BM_SubsamplePyramid", &BM_SubsamplePyramid, &PyramidArgs);
#ifdef VANTREL_HAVE_OPENCV
  RegisterPerFrame("BM_SubsamplePyramidOpenCV", &BM_SubsamplePyramidOpenCV, &PyramidArgs);
#endif
  return true;
}();

} // namespace
