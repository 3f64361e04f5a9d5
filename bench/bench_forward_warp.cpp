// The whole forward warp (ImageForwardWarp) beside OpenCV's remap of the same frame by the
// inverted flow (OpenCV has no forward mesh warp; remap is the nearest operation it has) in the
// same run.
//
// Configurations: the stereo effect's (float RGBA, average rule, factor 1, spacing 1, rows as
// lines, no mask, coverage or wrap) and the same on 8-bit RGBA, on the benchmark frames, on one
// thread and on all; and the float one again with a flow that is still but for its last row. The
// flow is smooth and a few pixels long; remap's maps are x - flow and y - flow (the first-order
// inverse), made outside the timing. Both sides are warmed by one untimed call and timed over the
// same number of calls on the same number of threads, and both make their destination memory
// inside the timing: the warp its working and count images, OpenCV its output. The ratio is our time over OpenCV's (below 1: faster).
// Last, the 360-degree wrap with vectors far beyond a small frame, beside the same warp unwrapped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "bench_util.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "warp/forward/ForwardWarp.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using benchutil::Frame;
using Clock = std::chrono::steady_clock;

float FlowX(int64_t y) { return 3.0f * std::sin(static_cast<float>(y) * 0.013f); }
float FlowY(int64_t x) { return 2.0f * std::cos(static_cast<float>(x) * 0.011f) + 0.5f; }

// still: the vectors are within 1e-4 of zero on every row but the last, as where the views agree
// over most of the frame, so that the warp's near-zero test reads the whole flow before drawing.
void FillFlow(PLImage& flow, bool still) {
  for (int64_t y = 0; y < flow.height; ++y) {
    float* f = reinterpret_cast<float*>(flow.RawPixelAddress(0, y));
    const bool quiet = still && y < flow.height - 1;
    for (int64_t x = 0; x < flow.width; ++x) {
      f[2 * x] = quiet ? 0.0f : FlowX(y);
      f[2 * x + 1] = quiet ? 5e-5f : FlowY(x);
    }
  }
}

#ifdef VANTREL_HAVE_OPENCV
// OpenCV's remap of the same frame by the inverted displacements: seconds per call over n calls,
// each into a new output.
double OpenCVSeconds(const PLImage& src, const PLImage& flow, int64_t n) {
  const int type = src.pixelType == kPLPixel8 ? CV_8UC4 : CV_32FC4;
  cv::Mat s(static_cast<int>(src.height), static_cast<int>(src.width), type, src.pixels,
            static_cast<size_t>(src.rowBytes));
  cv::Mat mapX(s.size(), CV_32FC1), mapY(s.size(), CV_32FC1);
  for (int y = 0; y < s.rows; ++y) {
    const float* f = reinterpret_cast<const float*>(flow.RawPixelAddress(0, y));
    for (int x = 0; x < s.cols; ++x) {
      mapX.at<float>(y, x) = static_cast<float>(x) - f[2 * x];
      mapY.at<float>(y, x) = static_cast<float>(y) - f[2 * x + 1];
    }
  }
  auto once = [&] {
    cv::Mat out;
    cv::remap(s, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    benchmark::DoNotOptimize(out.data);
  };
  once();
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) once();
  return std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(n);
}
#endif

void Run(benchmark::State& state, int32_t type, const Frame& frame, int32_t threads, bool still,
         const std::string& name) {
  SetProcessorCount(threads);
  const int64_t w = frame.width, h = frame.height;
  PLImage src(w, h, 4, type, 0), dst(w, h, 4, type, 0), flow(w, h, 2, kPLPixelFloat, 0);
  benchutil::FillTexture(src, 3);
  FillFlow(flow, still);
  auto warp = [&] {
    return ImageForwardWarp(&dst, &src, &flow, 1, 1, 1.0f, 1, 1, 1, 1, 1, nullptr, nullptr, true, 1,
                            nullptr, false);
  };
  int32_t result = warp(); // untimed: the destination's pages exist before timing
  const double total = benchutil::TimeEachCall(state, [&] { result &= warp(); });
  if (result != 1) state.SkipWithError("warp failed");
  state.counters["threads"] = ProcessorCount();
#ifdef VANTREL_HAVE_OPENCV
  cv::setNumThreads(ProcessorCount()); // OpenCV on as many threads as we had
  const int64_t n = state.iterations() > 0 ? state.iterations() : 1;
  const double theirs = OpenCVSeconds(src, flow, n);
  // remap is the nearest OpenCV has, not the same work: a pipeline row, not a like-for-like one.
  benchutil::RecordOther(state, name, theirs, benchutil::kOpenCVPipeline);
  benchutil::ReportRatio(state, name, total / static_cast<double>(n));
#else
  (void)total;
  (void)name;
#endif
  SetProcessorCount(0);
}

// ---- 360-degree wrap, vectors far beyond the image
//
// A 64 x 32 float frame, average rule, with vectors of V pixels: the pair (V, 0) and (-V, V) side
// by side in a still frame, or the two alternating by column over the whole frame. Wrapped, the
// triangles they stretch cover the sphere up to V^2 / 4000 times; V = 1 gives the wrapped warp's
// own cost on the frame. Each case times the wrapped warp in turn with the same warp unwrapped
// (the counter x_unwrapped is wrapped over unwrapped), both on one thread, as the wrapped warp
// always draws.
void RunWrapped(benchmark::State& state, bool everywhere, float v, const std::string& name) {
  SetProcessorCount(1);
  const int64_t w = 64, h = 32;
  PLImage src(w, h, 4, kPLPixelFloat, 0), dst(w, h, 4, kPLPixelFloat, 0),
      flow(w, h, 2, kPLPixelFloat, 0);
  benchutil::FillTexture(src, 5);
  for (int64_t y = 0; y < h; ++y) {
    float* f = reinterpret_cast<float*>(flow.RawPixelAddress(0, y));
    for (int64_t x = 0; x < w; ++x) {
      const bool moved = everywhere || (y == h / 2 && (x == w / 2 || x == w / 2 + 1));
      f[2 * x] = !moved ? 0.0f : x % 2 == 0 ? v : -v;
      f[2 * x + 1] = !moved || x % 2 == 0 ? 0.0f : v;
    }
  }
  int32_t result = 1;
  auto warp = [&](bool wrap) {
    result &= ImageForwardWarp(&dst, &src, &flow, 1, 1, 1.0f, 1, 1, 1, 1, 1, nullptr, nullptr, true,
                               1, nullptr, wrap);
  };
  benchutil::CompareInTurn(
      state, name, [&] { warp(true); }, [&] { warp(false); }, "unwrapped");
  if (result != 1) state.SkipWithError("warp failed");
  SetProcessorCount(0);
}

// One benchmark per pixel type, frame size and thread count, named after all three.
bool RegisterAll() {
  const struct {
    int32_t type;
    const char* name;
  } types[] = {{kPLPixelFloat, "f32"}, {kPLPixel8, "u8"}};
  for (bool still : {false, true})
    for (const auto& t : types) {
      // The still flow once, on float frames: its cost is the flow's reading, not the pixels.
      if (still && t.type != kPLPixelFloat) continue;
      for (const Frame& frame : benchutil::kFrames)
        for (int32_t threads : {1, 0}) {
          const std::string name = std::string("ImageForwardWarp/average") +
                                   (still ? "-still-flow/" : "/") + t.name + "/" + frame.label +
                                   (threads == 1 ? "/threads:1" : "/threads:all");
          const int32_t type = t.type;
          const Frame* f = &frame;
          benchmark::RegisterBenchmark(name.c_str(),
                                       [type, f, threads, still, name](benchmark::State& s) {
                                         Run(s, type, *f, threads, still, name);
                                       })
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
    }
  const struct {
    float v;
    const char* name;
  } lengths[] = {{1.0f, "1"}, {1e4f, "1e4"}, {1e6f, "1e6"}};
  for (bool everywhere : {false, true})
    for (const auto& l : lengths) {
      const std::string name = std::string("ImageForwardWarp/wrap-huge-vectors/") +
                               (everywhere ? "alternating" : "pair") + "/V:" + l.name +
                               "/64x32/threads:1";
      const float v = l.v;
      benchmark::RegisterBenchmark(
          name.c_str(),
          [everywhere, v, name](benchmark::State& s) { RunWrapped(s, everywhere, v, name); })
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
