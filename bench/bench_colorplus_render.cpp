// A whole VantrelColorPlus render through the stand-in host, as a host calls it: the Result
// display matching every frame, per transfer method, on RGBA frames of 8-bit, 16-bit and float at
// 1920x1080 and 4096x2160, on one thread and on all. "MP/s" is output megapixels per second.
//
// One thread: a Nuke host reporting one processor (the effect then runs every row loop on the
// calling thread). All threads: a host the effect does not know, so that the effect's own worker
// pool runs on every processor. The bundle is loaded afresh for each case. Every render takes
// another pair of frames, photographs of one scene in different light (bench_photos.h); the
// summary gives each case's first render in a fresh process beside the others
// (bench_effect_rig.h).
//
// Beside the mean shift, where OpenCV is present, the same work in OpenCV on the same images
// (bench_opencv_mean_shift.h).
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench_effect_rig.h"
#include "bench_opencv_mean_shift.h"
#include "bench_util.h"
#include "host/StandInHost.h"

namespace {

using Size = benchutil::Frame;

const char* const kMethods[] = {"mean-shift", "gain-offset", "histogram-lab", "histogram-rgb",
                                "colour-matrix"};

using Rig = benchutil::EffectRig;

std::string Name(int method, const char* depth, Size size, bool oneThread);

void Render(benchmark::State& state, int method, const char* depth, Size size, bool oneThread) {
  Rig rig;
  if (!rig.startForThreads(state, VANTREL_COLORPLUS_BUNDLE, oneThread)) return;
  const int frames = benchutil::CycledFrameCount(size, depth, 2);
  const benchutil::FramePairs shots =
      benchutil::ColourSequence(size, depth, frames, frames, benchutil::FirstRenderOnly());
  if (!shots.missing.empty()) {
    state.SkipWithError(shots.missing.c_str());
    return;
  }
  const auto& sources = shots.first;
  const auto& references = shots.second;
  auto output = standin::ImageBuffer::Create(
      static_cast<int>(size.width), static_cast<int>(size.height), depth, kOfxImageComponentRGBA);
  rig.cycle("Source", sources);
  rig.cycle("Reference", references);
  rig.instance->setOutput(output);
  rig.set("matchMode", 0);
  rig.set("gammaSpace", 0);
  rig.set("transferMethod", method);
  std::vector<std::function<void()>> opencv;
  for (int i = 0; method == 0 && !benchutil::FirstRenderOnly() && i < frames; ++i)
    opencv.push_back(
        benchutil::OpenCVMeanShiftSide(*sources[i], *references[i], *output, oneThread));
  const double perRender = rig.timeRenders(state, Name(method, depth, size, oneThread),
                                           benchutil::PerFrame(std::move(opencv)));
  benchutil::ReportRenderRate(state, size, perRender, oneThread);
}

std::string Name(int method, const char* depth, Size size, bool oneThread) {
  const std::string d = depth;
  return std::string("ColorPlusRender/") + kMethods[method] + "/" +
         (d == kOfxBitDepthByte    ? "u8"
          : d == kOfxBitDepthShort ? "u16"
                                   : "f32") +
         "/" + size.label + (oneThread ? "/threads:1" : "/threads:all");
}

bool RegisterAll() {
  // The cases on every processor first: a case on one thread pins the count of a bundle that
  // would stay loaded.
  for (bool oneThread : {false, true})
    for (int method = 0; method < 5; ++method)
      for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
        for (const Size& size : benchutil::kFrames)
          benchutil::ConfigureRenderCase(benchmark::RegisterBenchmark(
              Name(method, depth, size, oneThread).c_str(),
              [=](benchmark::State& s) { Render(s, method, depth, size, oneThread); }));
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
