// A whole VantrelColorPlus render through the stand-in host, as a host calls it: the Result
// display matching every frame, per transfer method, on RGBA frames of 8-bit and float at
// 1920x1080 and 4096x2160, on one thread and on all. "MP/s" is output megapixels per second.
//
// One thread: a Nuke host reporting one processor (the effect then runs every row loop on the
// calling thread). All threads: a host the effect does not know, so that the effect's own worker
// pool runs on every processor. The bundle is loaded afresh for each case.
//
// Beside the mean shift, where OpenCV is present, the same work in OpenCV on the same images:
// cv::meanStdDev of both images, then per channel convertTo with scale 1 and the difference of
// the means as offset, into an image of the output's depth. Both sides allocate their working
// images inside the timing and run on the same thread count; "x_opencv" is our time over
// OpenCV's (below 1: faster) and "opencv_MPs" OpenCV's rate.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_effect_rig.h"
#include "bench_util.h"
#include "host/StandInHost.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Size = benchutil::Frame;

const char* const kMethods[] = {"mean-shift", "gain-offset", "histogram-lab", "histogram-rgb",
                                "colour-matrix"};

std::string BundleBinary() {
  return std::string(VANTREL_COLORPLUS_BUNDLE) + "/Contents/Linux-x86-64/VantrelColorPlus.ofx";
}

// True while the bundle's library is still in the process from an earlier case (its processor
// count could then be the one an earlier host set).
bool BundleResident() {
  void* handle = dlopen(BundleBinary().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

using Rig = benchutil::EffectRig;
using benchutil::OpaqueFrame;

#ifdef VANTREL_HAVE_OPENCV
cv::Mat Wrap(const standin::ImageBuffer& image) {
  const int type = image.depth == kOfxBitDepthByte ? CV_8UC4 : CV_32FC4;
  return cv::Mat(image.height, image.width, type, image.data, static_cast<size_t>(image.rowBytes));
}

// The mean shift in OpenCV: both images measured, the Source moved by the difference of the
// means, channel by channel into an output of the same depth.
void OpenCVMeanShift(const cv::Mat& source, const cv::Mat& reference, cv::Mat& output) {
  cv::Scalar sourceMean, sourceDeviation, referenceMean, referenceDeviation;
  cv::meanStdDev(source, sourceMean, sourceDeviation);
  cv::meanStdDev(reference, referenceMean, referenceDeviation);
  std::vector<cv::Mat> channels;
  cv::split(source, channels);
  std::vector<cv::Mat> shifted(4);
  for (int c = 0; c < 4; ++c) {
    const double offset = c < 3 ? referenceMean[c] - sourceMean[c] : 0.0;
    channels[c].convertTo(shifted[c], source.depth(), 1.0, offset);
  }
  cv::merge(shifted, output);
}
#endif

void Render(benchmark::State& state, int method, const char* depth, Size size, bool oneThread) {
  benchutil::KeepLargeBlocksOnHeap();
  standin::HostProfile profile = standin::HostProfile::Unknown();
  if (oneThread) {
    profile = standin::HostProfile::Nuke();
    profile.cpuCount = 1;
  } else if (BundleResident()) {
    state.SkipWithError("the bundle stayed loaded: its thread count may be an earlier case's");
    return;
  }
  Rig rig;
  if (!rig.start(profile, VANTREL_COLORPLUS_BUNDLE)) {
    state.SkipWithError("the bundle did not start");
    return;
  }
  auto source = OpaqueFrame(size, depth, 1);
  auto reference = OpaqueFrame(size, depth, 2);
  auto output = standin::ImageBuffer::Create(static_cast<int>(size.width), static_cast<int>(size.height),
                                             depth, kOfxImageComponentRGBA);
  rig.instance->clip("Source")->connect(source);
  rig.instance->clip("Reference")->connect(reference);
  rig.instance->setOutput(output);
  rig.set("matchMode", 0);
  rig.set("gammaSpace", 0);
  rig.set("transferMethod", method);
  // Warm: the pool's threads and the pages of the host's memory exist before the timing.
  if (rig.instance->render(0.0) != kOfxStatOK || !rig.host->messages().empty()) {
    state.SkipWithError("the render failed");
    return;
  }
  double ours = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (rig.instance->render(0.0) != kOfxStatOK) state.SkipWithError("the render failed");
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double megapixels = static_cast<double>(size.width * size.height) / 1e6;
  const double perRender = ours / static_cast<double>(state.iterations());
  state.counters["MP/s"] = megapixels / perRender;
  state.counters["threads"] = oneThread ? 1 : std::thread::hardware_concurrency();
#ifdef VANTREL_HAVE_OPENCV
  if (method == 0) {
    cv::setNumThreads(oneThread ? 1 : -1);
    const cv::Mat s = Wrap(*source), r = Wrap(*reference);
    cv::Mat o = Wrap(*output);
    OpenCVMeanShift(s, r, o);
    double theirs = 0.0;
    for (int64_t i = 0; i < state.iterations(); ++i) {
      const auto t0 = Clock::now();
      OpenCVMeanShift(s, r, o);
      theirs += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double opencv = theirs / static_cast<double>(state.iterations());
    state.counters["opencv_MPs"] = megapixels / opencv;
    state.counters["x_opencv"] = perRender / opencv;
    cv::setNumThreads(-1);
  }
#endif
}

std::string Name(int method, const char* depth, Size size, bool oneThread) {
  return std::string("ColorPlusRender/") + kMethods[method] + "/" +
         (std::string(depth) == kOfxBitDepthByte ? "u8" : "f32") + "/" + size.label +
         (oneThread ? "/threads:1" : "/threads:all");
}

bool RegisterAll() {
  // The cases on every processor first: a case on one thread pins the count of a bundle that
  // would stay loaded.
  for (bool oneThread : {false, true})
    for (int method = 0; method < 5; ++method)
      for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat})
        for (const Size& size : benchutil::kFrames)
          benchmark::RegisterBenchmark(Name(method, depth, size, oneThread).c_str(),
                                       [=](benchmark::State& s) {
                                         Render(s, method, depth, size, oneThread);
                                       })
              ->Unit(benchmark::kMillisecond)
              ->MinTime(0.2);
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
