// The colour correction of the colour-matrix transfer: the statistics estimation (type 1) and the
// application of its transform, on RGBA frames of 8-bit and float on the benchmark frames, on
// one thread and on all. The application is timed twice: with the estimated transform (matrix
// and tone curve) and with the same matrix and a neutral tone, which is exactly the 3x4 colour
// transform OpenCV's cv::transform computes. Where OpenCV is present, the two sides run in turn on
// the same image, in place like ours, restored outside the timing: cv::transform with the same
// coefficients beside the neutral tone ("x_OpenCV"), and OpenCV's pipeline for the same work (to
// float, transform, pow, gain and offset, back) beside the tone curve ("x_OpenCV_pipeline"), both
// over stripes on OpenCV's own threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "colour/ColourCorrection.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

using Clock = std::chrono::steady_clock;

using benchutil::FillTexture;
using benchutil::Frame;

size_t ImageBytes(const PLImage& img) {
  return static_cast<size_t>(img.rowBytes) * static_cast<size_t>(img.height);
}

std::string Name(const char* what, int32_t type, const Frame& frame, int64_t threads) {
  return std::string(what) + "/" + (type == kPLPixel8 ? "u8" : "f32") + "/" + frame.label +
         (threads == 1 ? "/threads:1" : "/threads:all");
}

void Estimate(benchmark::State& state, int32_t type, const Frame& frame, int64_t threads) {
  benchutil::UseThreads(threads);
  PLImage src(frame.width, frame.height, 4, type, 0), ref(frame.width, frame.height, 4, type, 0);
  FillTexture(src, 1);
  FillTexture(ref, 2);
  ColorMatrixTransform t;
  QVColorCorrection::estimateColorTransform(kColorEstimateCountedPixels, &ref, &src, t, nullptr);
  for (auto _ : state) {
    QVColorCorrection::estimateColorTransform(kColorEstimateCountedPixels, &ref, &src, t, nullptr);
    benchmark::DoNotOptimize(t);
  }
  state.counters["threads"] = ProcessorCount();
  state.counters["tone_power"] = t.matrixTone[0];
  benchutil::UseThreads(0);
}

// The tone fit alone, the estimation's part that evaluates the luminance profile of the small
// source a few hundred times.
void RefineTone(benchmark::State& state, int32_t type, const Frame& frame, int64_t threads) {
  benchutil::UseThreads(threads);
  PLImage src(frame.width, frame.height, 4, type, 0), ref(frame.width, frame.height, 4, type, 0);
  FillTexture(src, 1);
  FillTexture(ref, 2);
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float none[3] = {0.0f, 0.0f, 0.0f};
  float tone[3] = {1.0f, 1.0f, 0.0f};
  for (auto _ : state) {
    refineToneCurve(ref, src, true, identity, none, &tone[0], &tone[1], &tone[2]);
    benchmark::DoNotOptimize(tone);
  }
  state.counters["threads"] = ProcessorCount();
  state.counters["tone_power"] = tone[0];
  benchutil::UseThreads(0);
}

#ifdef VANTREL_HAVE_OPENCV
// The coefficients our application uses at amount 1 (the average of the matrix result and the
// unchanged colour, with the extra offsets), on stored values, with alpha passed through.
cv::Mat OpenCVMatrix(const ColorMatrixTransform& t, float full) {
  cv::Mat m = cv::Mat::zeros(4, 5, CV_32F);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      m.at<float>(i, j) = i == j ? 0.5f * (t.matrix[4 * i + j] + 1.0f) : 0.5f * t.matrix[4 * i + j];
    m.at<float>(i, 4) = 0.5f * (t.matrix[4 * i + 3] + t.matrix[12 + i]) * full;
  }
  m.at<float>(3, 3) = 1.0f;
  return m;
}
#endif

// Seconds of one call of op on the working copy, restored from the source outside the timing.
template <class Op> double TimeInPlace(PLImage& work, const PLImage& src, Op op) {
  std::memcpy(work.pixels, src.pixels, ImageBytes(src));
  auto t0 = Clock::now();
  op();
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Apply(benchmark::State& state, int32_t type, const Frame& frame, int64_t threads,
           bool neutralTone, [[maybe_unused]] const std::string& name) {
  benchutil::UseThreads(threads);
  const int64_t w = frame.width, h = frame.height;
  PLImage src(w, h, 4, type, 0), ref(w, h, 4, type, 0), work(w, h, 4, type, 0);
  FillTexture(src, 1);
  FillTexture(ref, 2);
  ColorMatrixTransform t;
  QVColorCorrection::estimateColorTransform(kColorEstimateCountedPixels, &ref, &src, t, nullptr);
  if (neutralTone) t.matrixTone[0] = t.matrixTone[1] = 1.0f, t.matrixTone[2] = 0.0f;
  auto ours = [&] { QVColorCorrection::applyColorMatrix(&work, t, 1.0f); };
#ifdef VANTREL_HAVE_OPENCV
  const bool u8 = type == kPLPixel8;
  cv::Mat image(static_cast<int>(h), static_cast<int>(w), u8 ? CV_8UC4 : CV_32FC4, work.pixels,
                static_cast<size_t>(work.rowBytes));
  const int stripes = benchutil::OpenCVStripeCount();
  const float full = u8 ? 255.0f : 1.0f;
  // The affine rows are cv::transform itself; the tone rows are OpenCV's pipeline for the same
  // work (to float, transform, pow, gain and offset, back), each over stripes on OpenCV's threads
  // (cv::transform and cv::pow of these depths run on one thread otherwise).
  const cv::Mat affine = OpenCVMatrix(t, full);
  const cv::Mat unit = OpenCVMatrix(t, 1.0f);
  std::vector<cv::Mat> scratch(stripes);
  auto theirs = [&] {
    benchutil::OpenCVStripes(image.rows, stripes, [&](int i, int y0, int y1) {
      cv::Mat rows = image.rowRange(y0, y1);
      if (neutralTone) {
        cv::transform(rows, rows, affine);
        return;
      }
      cv::Mat& f = scratch[i];
      rows.convertTo(f, CV_32F, 1.0 / full);
      cv::transform(f, f, unit);
      cv::pow(f, t.matrixTone[0], f);
      f.convertTo(rows, rows.type(), t.matrixTone[1] * full, t.matrixTone[2] * full);
    });
  };
  const char* against = neutralTone ? "OpenCV" : benchutil::kOpenCVPipeline;
  TimeInPlace(work, src, theirs); // warm: pages and pool threads exist before the timing
  TimeInPlace(work, src, ours);
  std::vector<double> mine, other;
  for (auto _ : state) {
    other.push_back(TimeInPlace(work, src, theirs));
    mine.push_back(TimeInPlace(work, src, ours));
    state.SetIterationTime(mine.back());
  }
  benchutil::SummaryLine& line = benchutil::Summary()[name];
  line.against = against;
  line.other.Add(other, state.iterations());
  line.ours.Add(mine, state.iterations());
  if (const double ratio = line.Ratio(); ratio > 0)
    state.counters[std::string("x_") + against] = ratio;
#else
  TimeInPlace(work, src, ours);
  for (auto _ : state) state.SetIterationTime(TimeInPlace(work, src, ours));
#endif
  state.counters["threads"] = ProcessorCount();
  state.counters["tone_power"] = t.matrixTone[0];
  benchutil::UseThreads(0);
}

bool RegisterAll() {
  for (int32_t type : {kPLPixel8, kPLPixelFloat})
    for (const Frame& frame : benchutil::kFrames)
      for (int64_t threads : {1, 0}) {
        const Frame* f = &frame;
        benchmark::RegisterBenchmark(Name("EstimateColorTransform", type, frame, threads).c_str(),
                                     [=](benchmark::State& s) { Estimate(s, type, *f, threads); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(Name("RefineToneCurve", type, frame, threads).c_str(),
                                     [=](benchmark::State& s) { RefineTone(s, type, *f, threads); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        for (bool affine : {false, true}) {
          const std::string name = Name(
              affine ? "ApplyColorMatrix/affine" : "ApplyColorMatrix/tone", type, frame, threads);
          benchmark::RegisterBenchmark(
              name.c_str(), [=](benchmark::State& s) { Apply(s, type, *f, threads, affine, name); })
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
