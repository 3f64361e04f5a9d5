// The inverse warp (ImageInvWarp) of RGBA frames of 8-bit and float on the benchmark frames
// through a smooth random flow of the frame's size, bilinear and mip-mapped, on one thread and
// on all. Where OpenCV is installed its remap (INTER_LINEAR, constant zero border) warps the same
// frame by the same displacements, converted to absolute maps outside the timing, in the same
// run, one call of each side in turn on the same number of threads after one untimed call of
// each. The mip-mapped rows do more work than a bilinear remap (a pyramid of the source and a
// level per pixel), so their other side is labelled as a pipeline of different work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "bench_util.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "testsupport/random.h"
#include "warp/inverse/InverseWarp.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using benchutil::Frame;

constexpr float kAmount = 1.0f;

// A picture with texture: smooth gradients and noise, alpha varying.
void FillPicture(PLImage& img) {
  vtest::Rand15 random(7);
  for (int64_t y = 0; y < img.height; ++y) {
    uint8_t* row = img.RawPixelAddress(0, y);
    for (int64_t x = 0; x < img.width; ++x)
      for (int c = 0; c < 4; ++c) {
        const double v = 0.5 + 0.3 * std::sin(x * 0.011 * (c + 1) + y * 0.007) +
                         0.2 * static_cast<double>(random.Next()) / 32768.0 - 0.1;
        if (img.pixelType == kPLPixel8)
          row[4 * x + c] = static_cast<uint8_t>(v * 255.0 + 0.5);
        else
          reinterpret_cast<float*>(row)[4 * x + c] = static_cast<float>(v);
      }
  }
}

// A smooth random flow: a few sinusoids of random phase and direction, up to about 8 pixels.
void FillFlow(PLImage& flow) {
  vtest::Rand15 random(12345);
  double phase[8], freq[8];
  for (int i = 0; i < 8; ++i) {
    phase[i] = random.Next() * (6.283 / 32768.0);
    freq[i] = (1.0 + random.Next() % 5) * 6.283 / static_cast<double>(flow.width);
  }
  for (int64_t y = 0; y < flow.height; ++y) {
    float* row = reinterpret_cast<float*>(flow.RawPixelAddress(0, y));
    for (int64_t x = 0; x < flow.width; ++x) {
      row[2 * x] = static_cast<float>(4.0 * std::sin(x * freq[0] + y * freq[1] + phase[0]) +
                                      3.0 * std::cos(x * freq[2] - y * freq[3] + phase[1]));
      row[2 * x + 1] = static_cast<float>(4.0 * std::cos(x * freq[4] + y * freq[5] + phase[2]) +
                                          3.0 * std::sin(y * freq[6] - x * freq[7] + phase[3]));
    }
  }
}

#ifdef VANTREL_HAVE_OPENCV
// OpenCV's remap of the same frame by the same displacements, the absolute maps made outside
// the timing.
struct OpenCVRemap {
  OpenCVRemap(const PLImage& src, const PLImage& flow)
      : type(src.pixelType == kPLPixel8 ? CV_8UC4 : CV_32FC4),
        s(static_cast<int>(src.height), static_cast<int>(src.width), type, src.pixels,
          static_cast<size_t>(src.rowBytes)),
        mapX(s.size(), CV_32FC1), mapY(s.size(), CV_32FC1), out(s.size(), type) {
    // The flow has the frame's size, so a vector moves its pixel by amount flow pixels.
    for (int y = 0; y < s.rows; ++y) {
      const float* f = reinterpret_cast<const float*>(flow.RawPixelAddress(0, y));
      for (int x = 0; x < s.cols; ++x) {
        mapX.at<float>(y, x) = static_cast<float>(x) + kAmount * f[2 * x];
        mapY.at<float>(y, x) = static_cast<float>(y) + kAmount * f[2 * x + 1];
      }
    }
  }
  void operator()() {
    cv::remap(s, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  }
  int type;
  cv::Mat s, mapX, mapY, out;
};
#endif

void Run(benchmark::State& state, int32_t type, const Frame& frame, int32_t kind, int32_t threads,
         [[maybe_unused]] const std::string& name) {
  benchutil::UseThreads(threads);
  const int64_t w = frame.width, h = frame.height;
  PLImage src(w, h, 4, type, 0), dst(w, h, 4, type, 0), flow(w, h, 2, kPLPixelFloat, 0);
  FillPicture(src);
  FillFlow(flow);
  int32_t result = 1;
  auto warp = [&] {
    result &= ImageInvWarp(&dst, &src, &flow, kAmount, false, nullptr, kind, false);
    benchmark::ClobberMemory();
  };
#ifdef VANTREL_HAVE_OPENCV
  OpenCVRemap remap(src, flow);
  benchutil::CompareInTurn(
      state, name, warp, [&] { remap(); }, kind == 1 ? "OpenCV" : "OpenCV_pipeline");
#else
  benchutil::TimeOurs(state, warp);
#endif
  if (result != 1) state.SkipWithError("warp failed");
  state.counters["threads"] = ProcessorCount();
  benchutil::UseThreads(0);
}

// One benchmark per pixel type, frame size, sampling and thread count, named after all four.
bool RegisterAll() {
  const struct {
    int32_t type;
    const char* name;
  } types[] = {{kPLPixel8, "u8"}, {kPLPixelFloat, "f32"}};
  const struct {
    int32_t kind;
    const char* name;
  } kinds[] = {{1, "bilinear"}, {3, "mipmap"}};
  for (const auto& kind : kinds)
    for (const auto& t : types)
      for (const Frame& frame : benchutil::kFrames)
        for (int32_t threads : {1, 0}) {
          const std::string name = std::string("ImageInvWarp/") + kind.name + "/" + t.name + "/" +
                                   frame.label + (threads == 1 ? "/threads:1" : "/threads:all");
          const int32_t type = t.type, k = kind.kind;
          const Frame* f = &frame;
          benchmark::RegisterBenchmark(name.c_str(),
                                       [type, f, k, threads, name](benchmark::State& s) {
                                         Run(s, type, *f, k, threads, name);
                                       })
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
