// Global colour transfer end to end (RGB gain and offset, histogram and iterative table, L*a*b*
// histogram, and the histogram kinds' exact rank match of a float plate whose far-out values no
// grid resolves), histogram matching at 255 and 8192 bins, and the statistics under them, on float
// RGBA frames (and the statistics on 8-bit frames' levels) at one thread and at every processor. Where OpenCV has the same statistic (meanStdDev with a mask,
// calcHist) it is called in turn with ours in the same case, over stripes on OpenCV's own threads
// (both run on one thread whatever cv::setNumThreads says).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/LevelStatistics.h"
#include "testsupport/random.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace benchutil;

// Float RGBA content: gradients with noise, shaped differently per variant so that source and
// reference differ in every statistic; alpha full except a few transparent pixels.
void FillFrame(PLImage& image, int variant) {
  vtest::Rand15 random(12345u + static_cast<uint32_t>(variant));
  for (int64_t y = 0; y < image.height; ++y) {
    float* p = reinterpret_cast<float*>(image.PixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      for (int k = 0; k < 3; ++k) {
        const float noise = random.Fraction();
        const float ramp = static_cast<float>((x * (k + 1) + y) % 1024) / 1024.0f;
        const float v = 0.8f * ramp + 0.2f * noise;
        p[k] = variant == 0 ? v : 0.1f + 0.7f * v * v;
      }
      p[3] = (x % 97 == 0) ? 0.0f : 1.0f;
    }
  }
}

// Transfer cases, by index.
struct TransferCase {
  int32_t kind, space;
  const char* name;
  bool plate = false; // the reference is a far-out plate (LightPlate)
  // The reference has a red highlight at 1.6 every 101 pixels: its range passes 1.5 while its
  // L*a*b* stays within the grid's box, so the L*a*b* grid's match is checked at the span's
  // bounds (PLRankTopHold::PassesLab), and keeps them.
  bool highlights = false;
  // Both frames hold a sky in their top third, its blue 4 to 6, matched in linear light (the top
  // of the span 2.44): those colours go back past it, where the grid's colours are judged against
  // the rank match's once back in RGB and out of linear light (the images are ranked), and the
  // grid, which keeps them near it, is kept.
  bool sky = false;
};
constexpr TransferCase kTransferCases[] = {
    {kPLTransferGainOffset, kPLSpaceRGB, "rgb/gain-offset"},
    {kPLTransferHistogram, kPLSpaceRGB, "rgb/histogram"},
    {kPLTransferIterativeHistogram, kPLSpaceRGB, "rgb/iterative"},
    {kPLTransferHistogram, kPLSpaceLab, "lab/histogram"},
    {kPLTransferHistogram, kPLSpaceRGB, "rgb/histogram/plate", true},
    {kPLTransferIterativeHistogram, kPLSpaceRGB, "rgb/iterative/plate", true},
    {kPLTransferHistogram, kPLSpaceLab, "lab/histogram/plate", true},
    {kPLTransferHistogram, kPLSpaceLab, "lab/histogram/highlights", false, true},
    {kPLTransferHistogram, kPLSpaceLab, "lab/histogram/sky", false, false, true}};

void BM_PLColorTransfer(benchmark::State& state, const Frame& frame) {
  const TransferCase& c = kTransferCases[state.range(0)];
  UseThreads(state.range(1));
  const int64_t w = frame.width, h = frame.height;
  PLImage src(w, h, 4, kPLPixelFloat, 0), ref(w, h, 4, kPLPixelFloat, 0),
      out(w, h, 4, kPLPixelFloat, 0);
  FillFrame(src, 0);
  FillFrame(ref, 1);
  if (c.plate) LightPlate(ref);
  if (c.highlights)
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = y % 101; x < w; x += 101)
        reinterpret_cast<float*>(ref.PixelAddress(x, y))[0] = 1.6f;
  if (c.sky)
    for (PLImage* image : {&src, &ref})
      for (int64_t y = 0; y < h / 3; ++y)
        for (int64_t x = 0; x < w; ++x) {
          float* p = reinterpret_cast<float*>(image->PixelAddress(x, y));
          p[2] = 4.0f + 2.0f * p[2];
        }
  const float spanTop = c.sky ? 2.44f : 1.5f;
  // One untimed call, so that the output's pages and the worker pool exist before timing.
  PLColorTransfer(&src, &ref, &out, c.kind, nullptr, nullptr, 1.0f, c.space, nullptr, spanTop);
  for (auto _ : state) {
    if (PLColorTransfer(&src, &ref, &out, c.kind, nullptr, nullptr, 1.0f, c.space, nullptr,
                        spanTop) != 0)
      state.SkipWithError("transfer failed");
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(c.name) + "/" + frame.label + "/t" + std::to_string(state.range(1)));
  UseThreads(0);
}

void BM_PLHistogramMatch(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(1));
  const int32_t bins = static_cast<int32_t>(state.range(0));
  const int64_t w = frame.width, h = frame.height;
  PLImage src(w, h, 4, kPLPixelFloat, 0), ref(w, h, 4, kPLPixelFloat, 0),
      out(w, h, 4, kPLPixelFloat, 0);
  FillFrame(src, 0);
  FillFrame(ref, 1);
  for (auto _ : state) {
    state.PauseTiming();
    out.Copy(&src);
    state.ResumeTiming();
    if (PLHistogramMatch(&src, &ref, &out, 1e-4f, 0.0f, 1.0f, bins) != 0)
      state.SkipWithError("match failed");
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(bins) + " bins/" + frame.label + "/t" +
                 std::to_string(state.range(1)));
  UseThreads(0);
}

void BM_PLHistogramMatchIterative(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(1));
  const int32_t bins = static_cast<int32_t>(state.range(0));
  const int64_t w = frame.width, h = frame.height;
  PLImage src(w, h, 4, kPLPixelFloat, 0), ref(w, h, 4, kPLPixelFloat, 0);
  FillFrame(src, 0);
  FillFrame(ref, 1);
  for (auto _ : state) {
    float* table = PLHistogramMatchIterative(&src, &ref, 1e-4f, 0.0f, 1.0f, bins);
    if (!table) state.SkipWithError("no table");
    QVMemFree(table);
  }
  state.SetLabel(std::to_string(bins) + " bins/" + frame.label + "/t" +
                 std::to_string(state.range(1)));
  UseThreads(0);
}

std::string StatKey(const char* what, const benchmark::State& s, const Frame& frame) {
  return std::string(what) + "/" + frame.label + "/t" + std::to_string(s.range(0));
}

#ifdef VANTREL_HAVE_OPENCV
// OpenCV's form of the alpha test: a mask built outside the timing from the alpha plane.
cv::Mat AlphaMask(const cv::Mat& rgba) {
  std::vector<cv::Mat> planes;
  cv::split(rgba, planes);
  return planes[3] >= 0.5f;
}
#endif

// The colour channels' mean and deviation over the pixels with alpha >= 0.5, beside OpenCV's
// meanStdDev with the mask. Both start from the RGBA image: OpenCV's side builds its mask from
// the alpha plane inside the timing, as ours tests alpha inside its pass.
void BM_PLChannelMeanAndDeviation(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(0));
  PLImage img(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillFrame(img, 0);
  float m[3], d[3];
  auto ours = [&] {
    PLChannelMeanAndDeviation(&img, 0.5f, m, d);
    benchmark::DoNotOptimize(m);
  };
#ifdef VANTREL_HAVE_OPENCV
  cv::Mat src(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_32FC4, img.pixels,
              static_cast<size_t>(img.rowBytes));
  // meanStdDev runs on one thread: stripes on OpenCV's threads, their sums joined after. Each
  // stripe's alpha plane and mask keep their memory from call to call.
  const int stripes = OpenCVStripeCount();
  std::vector<cv::Scalar> means(stripes), devs(stripes);
  std::vector<int> counts(stripes);
  std::vector<cv::Mat> alphas(stripes), masks(stripes);
  cv::Scalar mean, dev;
  CompareInTurn(state, StatKey("meanstd", state, frame), ours, [&] {
    OpenCVStripes(src.rows, stripes, [&](int i, int y0, int y1) {
      cv::extractChannel(src.rowRange(y0, y1), alphas[i], 3);
      cv::compare(alphas[i], 0.5, masks[i], cv::CMP_GE);
      cv::meanStdDev(src.rowRange(y0, y1), means[i], devs[i], masks[i]);
      counts[i] = cv::countNonZero(masks[i]);
    });
    double n = 0.0, sum[4] = {}, squares[4] = {};
    for (int i = 0; i < stripes; ++i) {
      n += counts[i];
      for (int k = 0; k < 4; ++k) {
        sum[k] += means[i][k] * counts[i];
        squares[k] += (devs[i][k] * devs[i][k] + means[i][k] * means[i][k]) * counts[i];
      }
    }
    for (int k = 0; k < 4; ++k) {
      mean[k] = n > 0 ? sum[k] / n : 0.0;
      dev[k] = n > 0 ? std::sqrt(std::max(0.0, squares[k] / n - mean[k] * mean[k])) : 0.0;
    }
    benchmark::DoNotOptimize(mean);
    benchmark::DoNotOptimize(dev);
  });
#else
  TimeOurs(state, ours);
#endif
  state.SetLabel(StatKey("meanstd", state, frame));
  UseThreads(0);
}

// The same statistics taken straight from an 8-bit RGBA frame's levels (what a colour effect
// measures before converting to float), beside OpenCV's meanStdDev with the mask on the 8-bit
// image. The frame is the float frame rounded to levels; opaque, every alpha full and the alpha
// test asked for, as the effects measure an opaque Source (the mask then passes every pixel).
void LevelStatisticsCase(benchmark::State& state, const Frame& frame, bool opaque) {
  UseThreads(state.range(0));
  PLImage source(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillFrame(source, 0);
  PLImage img(frame.width, frame.height, 4, kPLPixel8, 0);
  img.RectCopyConvert(0, 0, &source, 0, 0, frame.width, frame.height);
  if (opaque) {
    for (int64_t y = 0; y < frame.height; ++y)
      for (int64_t x = 0; x < frame.width; ++x) img.RawPixelAddress(x, y)[3] = 255;
  }
  const std::string key = StatKey(opaque ? "levelstats-opaque" : "levelstats", state, frame);
  plstats::LevelStatistics stats;
  bool alphaFull = false;
  auto ours = [&] {
    stats = plstats::MeasureLevels(&img, 1.0f / 255.0f, 0.5f, true, opaque ? &alphaFull : nullptr);
    benchmark::DoNotOptimize(stats);
  };
#ifdef VANTREL_HAVE_OPENCV
  cv::Mat src(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_8UC4, img.pixels,
              static_cast<size_t>(img.rowBytes));
  std::vector<cv::Mat> planes;
  cv::split(src, planes);
  const cv::Mat mask = planes[3] >= 128;
  const int stripes = OpenCVStripeCount();
  std::vector<cv::Scalar> means(stripes), devs(stripes);
  CompareInTurn(state, key, ours, [&] {
    OpenCVStripes(src.rows, stripes, [&](int i, int y0, int y1) {
      cv::meanStdDev(src.rowRange(y0, y1), means[i], devs[i], mask.rowRange(y0, y1));
    });
    benchmark::DoNotOptimize(means);
    benchmark::DoNotOptimize(devs);
  });
#else
  TimeOurs(state, ours);
#endif
  // An alpha test that stopped early would have timed less than the whole measure.
  if (opaque && !alphaFull) state.SkipWithError("the opaque frame's alpha test failed");
  state.SetLabel(key);
  UseThreads(0);
}

void BM_LevelStatistics(benchmark::State& state, const Frame& frame) {
  LevelStatisticsCase(state, frame, false);
}
void BM_LevelStatisticsOpaque(benchmark::State& state, const Frame& frame) {
  LevelStatisticsCase(state, frame, true);
}

// The three colour histograms (255 bins over 0..1, alpha >= 0.5) and their cumulative sums,
// beside OpenCV's calcHist per channel with the mask.
void BM_PLChannelCDFs(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(0));
  PLImage img(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillFrame(img, 0);
  auto ours = [&] {
    float* cdf = PLChannelCDFs(&img, 255, 0.5f, 0.0f, 1.0f);
    benchmark::DoNotOptimize(cdf);
    QVMemFree(cdf);
  };
#ifdef VANTREL_HAVE_OPENCV
  cv::Mat src(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_32FC4, img.pixels,
              static_cast<size_t>(img.rowBytes));
  const cv::Mat mask = AlphaMask(src);
  const int histSize[] = {256};
  const float range[] = {0.0f, 1.0f + 1.0f / 255.0f};
  const float* ranges[] = {range};
  // calcHist of float images runs on one thread: stripes on OpenCV's threads, histograms added.
  const int stripes = OpenCVStripeCount();
  std::vector<std::array<cv::Mat, 3>> parts(stripes);
  cv::Mat hist[3];
  CompareInTurn(state, StatKey("hist", state, frame), ours, [&] {
    OpenCVStripes(src.rows, stripes, [&](int i, int y0, int y1) {
      const cv::Mat rows = src.rowRange(y0, y1), m = mask.rowRange(y0, y1);
      for (int k = 0; k < 3; ++k) cv::calcHist(&rows, 1, &k, m, parts[i][k], 1, histSize, ranges);
    });
    for (int k = 0; k < 3; ++k) {
      parts[0][k].copyTo(hist[k]);
      for (int i = 1; i < stripes; ++i) hist[k] += parts[i][k];
    }
    benchmark::DoNotOptimize(hist);
  });
#else
  TimeOurs(state, ours);
#endif
  state.SetLabel(StatKey("hist", state, frame));
  UseThreads(0);
}

void BM_QVApplyBRT(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(0));
  PLImage img(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillFrame(img, 0);
  const int32_t bins = 512;
  float* table = IdentityHistogramLUT(bins);
  for (auto _ : state) {
    QVApplyBRT(&img, table, HistogramTableLength(bins), 0.0f, 1.0f, 1.0f, bins);
    benchmark::ClobberMemory();
  }
  QVMemFree(table);
  state.SetLabel(StatKey("apply", state, frame));
  UseThreads(0);
}

void TransferArgs(benchmark::internal::Benchmark* b) {
  for (int64_t c = 0; c < static_cast<int64_t>(std::size(kTransferCases)); ++c)
    for (int64_t threads : {1, 0}) b->Args({c, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void MatchArgs(benchmark::internal::Benchmark* b) {
  for (int64_t bins : {255, 8192})
    for (int64_t threads : {1, 0}) b->Args({bins, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void StatArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  RegisterPerFrame("BM_PLChannelMeanAndDeviation", &BM_PLChannelMeanAndDeviation, &StatArgs);
  RegisterPerFrame("BM_LevelStatistics", &BM_LevelStatistics, &StatArgs);
  RegisterPerFrame("BM_LevelStatisticsOpaque", &BM_LevelStatisticsOpaque, &StatArgs);
  RegisterPerFrame("BM_PLChannelCDFs", &BM_PLChannelCDFs, &StatArgs);
  RegisterPerFrame("BM_QVApplyBRT", &BM_QVApplyBRT, [](benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
  });
  RegisterPerFrame("BM_PLHistogramMatch", &BM_PLHistogramMatch, &MatchArgs);
  RegisterPerFrame("BM_PLHistogramMatchIterative", &BM_PLHistogramMatchIterative, &MatchArgs);
  RegisterPerFrame("BM_PLColorTransfer", &BM_PLColorTransfer, &TransferArgs);
  return true;
}();

} // namespace
