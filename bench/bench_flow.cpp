// Dense optical flow on the benchmark frames beside OpenCV's DIS (medium preset), called in
// turn in each case, each side preparing its own input inside its timing (ours converts the RGBA
// pictures to grey and halves them; DIS's side converts the same RGBA pictures to 8-bit grey and
// halves them with an area resize), and Farneback's flow on the same grey pictures. The second picture is the
// first moved by a known smooth field, so every method also reports its mean end-point error
// ("EPE", pixels of the resolution it ran at) against that field.
//
// Arguments: pixel type (ours: 0 8-bit, 2 float RGBA), proxy level (0 full resolution, 1 half),
// threads (0 = all processors).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "flow/OpticalFlow.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "testsupport/random.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using namespace benchutil;

int32_t Threads(int64_t arg) {
  return arg > 0 ? static_cast<int32_t>(arg)
                 : static_cast<int32_t>(std::thread::hardware_concurrency());
}

// Value noise: bilinear interpolation of random lattices at several spacings, roughly the mix of
// detail sizes of a photograph. Continuous, so it can be sampled between pixels.
class Noise {
public:
  Noise() {
    vtest::Rand15 random(12345u);
    for (float& v : lattice_) v = random.Unit();
  }
  double operator()(double x, double y) const {
    static constexpr double kSpacing[5] = {96, 40, 17, 7, 3};
    static constexpr double kWeight[5] = {0.35, 0.25, 0.2, 0.12, 0.08};
    double v = 0;
    for (int o = 0; o < 5; ++o) v += kWeight[o] * Layer(x / kSpacing[o], y / kSpacing[o], o);
    return v;
  }

private:
  static constexpr int kSize = 256;
  double At(int64_t i, int64_t j, int o) const {
    return lattice_[static_cast<size_t>(((j & (kSize - 1)) * kSize + (i & (kSize - 1)) + o * 7919) %
                                        (kSize * kSize))];
  }
  double Layer(double x, double y, int o) const {
    const double fx = std::floor(x), fy = std::floor(y);
    const int64_t i = static_cast<int64_t>(fx), j = static_cast<int64_t>(fy);
    const double tx = x - fx, ty = y - fy;
    const double top = At(i, j, o) + (At(i + 1, j, o) - At(i, j, o)) * tx;
    const double bottom = At(i, j + 1, o) + (At(i + 1, j + 1, o) - At(i, j + 1, o)) * tx;
    return top + (bottom - top) * ty;
  }
  float lattice_[kSize * kSize];
};

// The known field: content at x moves to x + u(x).
void Field(double x, double y, int64_t w, int64_t h, double* u, double* v) {
  const double tau = 2.0 * std::numbers::pi;
  *u = 2.5 + 1.5 * std::sin(tau * 2.0 * y / static_cast<double>(h));
  *v = -1.0 + 1.0 * std::cos(tau * 1.5 * x / static_cast<double>(w));
}

struct Pair {
  std::unique_ptr<PLImage> a8, b8, aFloat, bFloat; // RGBA
  std::vector<float> expected;                     // flow of each full-resolution pixel
  int64_t w = 0, h = 0;
#ifdef VANTREL_HAVE_OPENCV
  cv::Mat greyA, greyB, halfA, halfB; // 8-bit grey, full and half resolution
#endif
};

const Pair& Pictures(const Frame& frame) {
  static std::map<const Frame*, std::unique_ptr<Pair>> cache;
  auto& slot = cache[&frame];
  if (slot) return *slot;
  const int64_t w = frame.width, h = frame.height;
  auto p = std::make_unique<Pair>();
  p->w = w;
  p->h = h;
  p->a8 = std::make_unique<PLImage>(w, h, 4, kPLPixel8, 0);
  p->b8 = std::make_unique<PLImage>(w, h, 4, kPLPixel8, 0);
  p->aFloat = std::make_unique<PLImage>(w, h, 4, kPLPixelFloat, 0);
  p->bFloat = std::make_unique<PLImage>(w, h, 4, kPLPixelFloat, 0);
  p->expected.resize(static_cast<size_t>(w * h * 2));
  static const Noise noise;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      double u, v;
      Field(static_cast<double>(x), static_cast<double>(y), w, h, &u, &v);
      const double ta = noise(static_cast<double>(x), static_cast<double>(y));
      const double tb = noise(static_cast<double>(x) - u, static_cast<double>(y) - v);
      for (int c = 0; c < 4; ++c) {
        const double ca = c == 3 ? 1.0 : (c == 1 ? 0.9 * ta + 0.05 : (c == 2 ? 1.0 - ta : ta));
        const double cb = c == 3 ? 1.0 : (c == 1 ? 0.9 * tb + 0.05 : (c == 2 ? 1.0 - tb : tb));
        p->a8->RawPixelAddress(x, y)[c] = static_cast<uint8_t>(ca * 255.0 + 0.5);
        p->b8->RawPixelAddress(x, y)[c] = static_cast<uint8_t>(cb * 255.0 + 0.5);
        reinterpret_cast<float*>(p->aFloat->RawPixelAddress(x, y))[c] = static_cast<float>(ca);
        reinterpret_cast<float*>(p->bFloat->RawPixelAddress(x, y))[c] = static_cast<float>(cb);
      }
      // The flow at x is f with f = u(x + f): a few fixed-point steps.
      double fx = u, fy = v;
      for (int i = 0; i < 6; ++i) Field(x + fx, y + fy, w, h, &fx, &fy);
      p->expected[static_cast<size_t>(2 * (y * w + x))] = static_cast<float>(fx);
      p->expected[static_cast<size_t>(2 * (y * w + x) + 1)] = static_cast<float>(fy);
    }
  }
#ifdef VANTREL_HAVE_OPENCV
  // The grey rule of our flow (0.3 R + 0.59 G + 0.11 B) on the 8-bit pictures.
  auto grey = [&](const PLImage& rgba) {
    cv::Mat m(static_cast<int>(h), static_cast<int>(w), CV_8UC1);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t* s = rgba.RawPixelAddress(x, y);
        m.at<uint8_t>(static_cast<int>(y), static_cast<int>(x)) =
            static_cast<uint8_t>(0.3 * s[0] + 0.59 * s[1] + 0.11 * s[2] + 0.5);
      }
    return m;
  };
  p->greyA = grey(*p->a8);
  p->greyB = grey(*p->b8);
  cv::resize(p->greyA, p->halfA, cv::Size(static_cast<int>(w / 2), static_cast<int>(h / 2)), 0, 0,
             cv::INTER_AREA);
  cv::resize(p->greyB, p->halfB, cv::Size(static_cast<int>(w / 2), static_cast<int>(h / 2)), 0, 0,
             cv::INTER_AREA);
#endif
  slot = std::move(p);
  return *slot;
}

// Mean end-point error of a flow of fw x fh (read through at(x, y, c)) against the known field,
// in pixels of the flow's resolution; full-resolution positions scale by the size ratio.
template <class At> double EndPointError(const Pair& p, int64_t fw, int64_t fh, At at) {
  const double sx = static_cast<double>(p.w) / static_cast<double>(fw);
  const double sy = static_cast<double>(p.h) / static_cast<double>(fh);
  double sum = 0;
  for (int64_t y = 0; y < fh; ++y)
    for (int64_t x = 0; x < fw; ++x) {
      const int64_t X =
          std::min<int64_t>(static_cast<int64_t>(static_cast<double>(x) * sx), p.w - 1);
      const int64_t Y =
          std::min<int64_t>(static_cast<int64_t>(static_cast<double>(y) * sy), p.h - 1);
      const double ex = p.expected[static_cast<size_t>(2 * (Y * p.w + X))] / sx;
      const double ey = p.expected[static_cast<size_t>(2 * (Y * p.w + X) + 1)] / sy;
      const double dx = at(x, y, 0) - ex, dy = at(x, y, 1) - ey;
      sum += std::sqrt(dx * dx + dy * dy);
    }
  return sum / static_cast<double>(fw * fh);
}

[[maybe_unused]] std::string FlowKey(const Frame& frame, int32_t type, int32_t proxy,
                                     int32_t threads) {
  return std::string("flow ") + (type == kPLPixelFloat ? "f32" : "u8") + " " + frame.label +
         (proxy ? " half" : " full") + " t" + std::to_string(threads);
}

// Ours on the RGBA pictures beside OpenCV's DIS (medium preset) on the grey pictures at the
// resolution ours computes at, called in turn on the same thread count.
void BM_QVOpticalFlow(benchmark::State& state, const Frame& frame) {
  const int32_t type = static_cast<int32_t>(state.range(0));
  const int32_t proxy = static_cast<int32_t>(state.range(1));
  const int32_t threads = Threads(state.range(2));
  const Pair& p = Pictures(frame);
  PLImage* a = type == kPLPixelFloat ? p.aFloat.get() : p.a8.get();
  PLImage* b = type == kPLPixelFloat ? p.bFloat.get() : p.b8.get();
  int32_t w0, h0;
  FlowLevelZeroSize(static_cast<int32_t>(p.w), static_cast<int32_t>(p.h), proxy, &w0, &h0);
  PLImage flow(w0, h0, 2, kPLPixelFloat, 0);
  UseThreads(threads);
  int32_t code = 0;
  auto ours = [&] {
    code |= QVOpticalFlow(&flow, a, b, proxy, nullptr, nullptr, nullptr, 1.0f);
    benchmark::ClobberMemory();
  };
#ifdef VANTREL_HAVE_OPENCV
  // DIS takes 8-bit grey: its side starts from the same RGBA pictures as ours.
  auto wrap = [](PLImage* image) {
    return cv::Mat(static_cast<int>(image->height), static_cast<int>(image->width),
                   image->pixelType == kPLPixelFloat ? CV_32FC4 : CV_8UC4,
                   image->RawPixelAddress(0, 0), static_cast<size_t>(image->rowBytes));
  };
  const cv::Mat rgbaA = wrap(a), rgbaB = wrap(b);
  cv::Mat greyA, greyB, floatGrey, ga, gb;
  auto prepare = [&](const cv::Mat& rgba, cv::Mat& grey, cv::Mat& out) {
    if (rgba.type() == CV_32FC4) {
      cv::cvtColor(rgba, floatGrey, cv::COLOR_RGBA2GRAY);
      floatGrey.convertTo(grey, CV_8U, 255.0);
    } else {
      cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
    }
    if (proxy)
      cv::resize(grey, out, cv::Size(w0, h0), 0, 0, cv::INTER_AREA);
    else
      out = grey;
  };
  cv::Mat theirs;
  cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  const std::string key = FlowKey(frame, type, proxy, threads);
  CompareInTurn(state, key, ours, [&] {
    prepare(rgbaA, greyA, ga);
    prepare(rgbaB, greyB, gb);
    dis->calc(ga, gb, theirs);
    benchmark::ClobberMemory();
  });
  // The ratio is of time alone: the two flows differ, and their errors stand beside it.
  char note[96];
  std::snprintf(note, sizeof note, "time alone, not equal flows: EPE ours %.3f, DIS %.3f (pixels)",
                EndPointError(p, w0, h0,
                              [&](int64_t x, int64_t y, int c) {
                                return reinterpret_cast<const float*>(
                                    flow.RawPixelAddress(x, y))[c];
                              }),
                EndPointError(p, theirs.cols, theirs.rows, [&](int64_t x, int64_t y, int c) {
                  return theirs.at<cv::Vec2f>(static_cast<int>(y), static_cast<int>(x))[c];
                }));
  NoteSummary(key, note);
#else
  TimeOurs(state, ours);
#endif
  UseThreads(0);
  if (code != 0) {
    state.SkipWithError("QVOpticalFlow failed");
    return;
  }
  state.counters["threads"] = threads;
  state.counters["EPE"] = EndPointError(p, w0, h0, [&](int64_t x, int64_t y, int c) {
    return reinterpret_cast<const float*>(flow.RawPixelAddress(x, y))[c];
  });
}

#ifdef VANTREL_HAVE_OPENCV
// Farneback's flow for reference (no side of ours). Arguments: resolution (0 full, 1 half),
// threads.
void BM_OpenCVFarneback(benchmark::State& state, const Frame& frame) {
  const Pair& p = Pictures(frame);
  const bool half = state.range(0) == 1;
  const int32_t threads = Threads(state.range(1));
  const cv::Mat& a = half ? p.halfA : p.greyA;
  const cv::Mat& b = half ? p.halfB : p.greyB;
  UseThreads(threads);
  cv::Mat flow;
  cv::calcOpticalFlowFarneback(a, b, flow, 0.5, 5, 15, 3, 5, 1.2, 0);
  for (auto _ : state) {
    cv::calcOpticalFlowFarneback(a, b, flow, 0.5, 5, 15, 3, 5, 1.2, 0);
    benchmark::ClobberMemory();
  }
  UseThreads(0);
  state.counters["threads"] = threads;
  state.counters["EPE"] = EndPointError(p, flow.cols, flow.rows, [&](int64_t x, int64_t y, int c) {
    return flow.at<cv::Vec2f>(static_cast<int>(y), static_cast<int>(x))[c];
  });
}
#endif

void FlowArgs(benchmark::internal::Benchmark* b) {
  for (int64_t type : {0, 2})
    for (int64_t proxy : {0, 1})
      for (int64_t threads : {1, 0}) b->Args({type, proxy, threads});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

#ifdef VANTREL_HAVE_OPENCV
void FarnebackArgs(benchmark::internal::Benchmark* b) {
  for (int64_t half : {0, 1})
    for (int64_t threads : {1, 0}) b->Args({half, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}
#endif

const bool kRegistered = [] {
  RegisterPerFrame("BM_QVOpticalFlow", &BM_QVOpticalFlow, &FlowArgs);
#ifdef VANTREL_HAVE_OPENCV
  RegisterPerFrame("BM_OpenCV_Farneback", &BM_OpenCVFarneback, &FarnebackArgs);
#endif
  return true;
}();

} // namespace
