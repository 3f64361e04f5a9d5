// Gaussian blur passes and a subsample pyramid, beside OpenCV's GaussianBlur and pyrDown on the
// same images in the same run. Each case registers our side ("ours") and, where OpenCV is
// present, its side ("opencv"); the summary at the end prints both times and their ratio.
//
// Arguments of the blur cases: direction (2 horizontal, 3 vertical, 0 both), radius, width,
// height, pixel type (0 8-bit, 2 float), threads (1, or 0 for all processors).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/GaussianBlur.h"
#include "image/core/PLImage.h"
#include "image/ResampleScale.h"
#include "image/SubsampleFilter.h"
#include "image/core/ThreadPool.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

int32_t AllProcessors() { return static_cast<int32_t>(std::thread::hardware_concurrency()); }

void FillImage(PLImage& im) {
  uint32_t s = 12345;
  const int64_t values = im.width * im.channels;
  for (int64_t y = 0; y < im.height; ++y) {
    uint8_t* row = im.RawPixelAddress(0, y);
    for (int64_t i = 0; i < values; ++i) {
      s = s * 1664525u + 1013904223u;
      if (im.pixelType == kPLPixel8)
        row[i] = static_cast<uint8_t>(s >> 24);
      else
        reinterpret_cast<float*>(row)[i] = static_cast<float>(s >> 8) / 16777216.0f;
    }
  }
}

const char* DirectionName(int64_t d) { return d == 2 ? "H" : (d == 3 ? "V" : "HV"); }

std::string CaseName(const benchmark::State& st) {
  char b[96];
  std::snprintf(b, sizeof b, "%s r%lld %lldx%lld %s %s", DirectionName(st.range(0)),
                static_cast<long long>(st.range(1)), static_cast<long long>(st.range(2)),
                static_cast<long long>(st.range(3)), st.range(4) == 0 ? "u8" : "f32",
                st.range(5) == 1 ? "1T" : "allT");
  return b;
}

void BM_Blur(benchmark::State& st) {
  const int32_t direction = static_cast<int32_t>(st.range(0));
  const float radius = static_cast<float>(st.range(1));
  PLImage im(st.range(2), st.range(3), 4, static_cast<int32_t>(st.range(4)), 0);
  FillImage(im);
  SetProcessorCount(st.range(5) == 1 ? 1 : 0);
  for (auto _ : st) {
    PLBlur(&im, radius, direction);
    benchmark::ClobberMemory();
  }
  SetProcessorCount(0);
  st.SetLabel(CaseName(st));
}

#ifdef VANTREL_HAVE_OPENCV
// The same kernel size (2 trunc(r) + 1) and the same standard deviation (r / (3 sqrt(2 ln 2))).
void BM_BlurOpenCV(benchmark::State& st) {
  const int64_t direction = st.range(0);
  const double radius = static_cast<double>(st.range(1));
  const int k = 2 * static_cast<int>(radius) + 1;
  const double sigma = radius / (3.0 * std::sqrt(2.0 * std::log(2.0)));
  const int type = st.range(4) == 0 ? CV_8UC4 : CV_32FC4;
  PLImage im(st.range(2), st.range(3), 4, static_cast<int32_t>(st.range(4)), 0);
  FillImage(im);
  cv::Mat src(static_cast<int>(im.height), static_cast<int>(im.width), type, im.pixels,
              im.rowBytes);
  cv::Mat dst(src.size(), type);
  dst.setTo(cv::Scalar::all(0)); // its pages exist before the timing starts
  const cv::Size size =
      direction == 2 ? cv::Size(k, 1) : (direction == 3 ? cv::Size(1, k) : cv::Size(k, k));
  cv::setNumThreads(st.range(5) == 1 ? 1 : AllProcessors());
  for (auto _ : st) {
    cv::GaussianBlur(src, dst, size, direction == 3 ? 0.0 : sigma, direction == 2 ? 0.0 : sigma,
                     cv::BORDER_REPLICATE);
    benchmark::ClobberMemory();
  }
  st.SetLabel(CaseName(st));
}
#endif

// A full pyramid: pre-filter, then halve, level after level down to 32 pixels.
void BM_SubsamplePyramid(benchmark::State& st) {
  PLImage top(4096, 2160, 4, kPLPixelFloat, 0);
  FillImage(top);
  std::vector<std::unique_ptr<PLImage>> levels;
  for (int64_t w = 4096, h = 2160; w >= 64 && h >= 64;) {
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
      PLSubSampleFilter(above, 3);
      PLReSampleAndScale(level.get(), above, 3);
      above = level.get();
    }
    benchmark::ClobberMemory();
  }
  SetProcessorCount(0);
  st.SetLabel(st.range(0) == 1 ? "pyramid 4096x2160 f32 1T" : "pyramid 4096x2160 f32 allT");
}

#ifdef VANTREL_HAVE_OPENCV
void BM_SubsamplePyramidOpenCV(benchmark::State& st) {
  PLImage top(4096, 2160, 4, kPLPixelFloat, 0);
  FillImage(top);
  cv::Mat src(2160, 4096, CV_32FC4, top.pixels, top.rowBytes);
  std::vector<cv::Mat> levels;
  for (int w = 4096, h = 2160; w >= 64 && h >= 64;) {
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
  st.SetLabel(st.range(0) == 1 ? "pyramid 4096x2160 f32 1T" : "pyramid 4096x2160 f32 allT");
}
#endif

void BlurArgs(benchmark::internal::Benchmark* b) {
  for (int64_t direction : {2, 3, 0})
    for (int64_t radius : {2, 7, 25})
      for (auto size : {std::pair<int64_t, int64_t>{1920, 1080}, {4096, 2160}})
        for (int64_t type : {0, 2})
          for (int64_t threads : {1, 0})
            b->Args({direction, radius, size.first, size.second, type, threads});
}

// Prints each case's time beside OpenCV's, with the ratio (OpenCV time / our time: above 1 means
// we are faster). With --benchmark_repetitions the medians are compared.
class PairReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions the median stands for the case.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
      const std::string name = r.benchmark_name();
      const bool ocv = name.find("OpenCV") != std::string::npos;
      Pair& p = pairs_[r.report_label];
      (ocv ? p.opencv : p.ours) = r.GetAdjustedRealTime();
      if (order_.empty() || order_.back() != r.report_label) {
        bool seen = false;
        for (const std::string& s : order_) seen = seen || s == r.report_label;
        if (!seen) order_.push_back(r.report_label);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-36s %12s %12s %8s\n", "case (time in ms)", "ours", "opencv", "ratio");
    for (const std::string& label : order_) {
      const Pair& p = pairs_[label];
      if (p.opencv > 0 && p.ours > 0)
        std::printf("%-36s %12.3f %12.3f %8.2f\n", label.c_str(), p.ours, p.opencv,
                    p.opencv / p.ours);
      else
        std::printf("%-36s %12.3f %12s %8s\n", label.c_str(), p.ours, "-", "-");
    }
  }

private:
  struct Pair {
    double ours = 0, opencv = 0;
  };
  std::map<std::string, Pair> pairs_;
  std::vector<std::string> order_;
};

} // namespace

BENCHMARK(BM_Blur)->Apply(BlurArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef VANTREL_HAVE_OPENCV
BENCHMARK(BM_BlurOpenCV)->Apply(BlurArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_SubsamplePyramid)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef VANTREL_HAVE_OPENCV
BENCHMARK(BM_SubsamplePyramidOpenCV)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif
