// A whole VantrelColorBasic render through the stand-in host, as a host calls it: every transfer
// method matching every frame (the histogram methods in RGB and in L*a*b*), and the mean shift's
// stored analysis applied without the Reference ("Use stored analysis"), on RGBA frames of 8-bit,
// 16-bit and float at 1920x1080 and 4096x2160, on one thread and on all. "MP/s" is output
// megapixels per second.
//
// One thread: a Nuke host reporting one processor (the effect then runs every row loop on the
// calling thread). All threads: a host the effect does not know, so that the effect's own worker
// pool runs on every processor. The bundle is loaded afresh for each case, the cases on every
// processor first.
//
// Beside the mean shift, where OpenCV is present, OpenCV's pipeline for the same work on the same
// images, timed in turn with the render (bench_opencv_mean_shift.h). Every render takes another
// Source (and Reference) frame, photographs of one scene in different light (bench_photos.h). The
// summary lists every render's milliseconds per frame and frames per second, beside its first
// render in a fresh process (bench_effect_rig.h).
#include <benchmark/benchmark.h>

#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench_effect_rig.h"
#include "bench_opencv_mean_shift.h"
#include "bench_util.h"

namespace {

using benchutil::Frame;

// The cases: a name, the transfer method and the colour space.
struct Mode {
  const char* name;
  int method;
  int colorSpace = 0;
};
const Mode kModes[] = {{"mean-shift", 1},        {"gain-offset", 2},     {"histogram-1", 3},
                       {"histogram-2", 4},       {"stored-analysis", 5}, {"histogram-1-lab", 3, 1},
                       {"histogram-2-lab", 4, 1}};
constexpr int kStoredAnalysis = 4;

void Render(benchmark::State& state, const std::string& key, const Frame& size, int mode,
            const char* depth, bool oneThread) {
  benchutil::EffectRig rig;
  if (!rig.startForThreads(state, VANTREL_COLORBASIC_BUNDLE, oneThread)) return;
  const int frames = benchutil::CycledFrameCount(size, depth, mode == kStoredAnalysis ? 1 : 2);
  const benchutil::FramePairs shots = benchutil::ColourSequence(
      size, depth, frames, mode == kStoredAnalysis ? 1 : frames, benchutil::FirstRenderOnly());
  if (!shots.missing.empty()) {
    state.SkipWithError(shots.missing.c_str());
    return;
  }
  const auto& sources = shots.first;
  const auto& references = shots.second;
  const auto output = standin::ImageBuffer::Create(
      static_cast<int>(size.width), static_cast<int>(size.height), depth, kOfxImageComponentRGBA);
  rig.cycle("Source", sources);
  rig.instance->clip("Reference")->connect(references.front());
  rig.instance->setOutput(output);
  rig.set("gammaSpace", 0);
  if (mode == kStoredAnalysis) {
    // Store Analysis of the mean shift as the user presses it (a check box where the host has no
    // push buttons); the Reference is not read from then on.
    rig.set("transferMethod", 1);
    if (rig.instance->param("storeAnalysis")->type().kind == standin::ParamKind::kBoolean) {
      rig.set("storeAnalysis", 1);
    }
    if (rig.instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, "storeAnalysis",
                                      0.0) != kOfxStatOK) {
      state.SkipWithError("Store Analysis failed");
      return;
    }
    rig.instance->clip("Reference")->disconnect();
  } else {
    rig.cycle("Reference", references);
    rig.set("transferMethod", kModes[mode].method);
    rig.set("colorSpace", kModes[mode].colorSpace);
  }
  std::vector<std::function<void()>> opencv;
  for (int i = 0; mode == 0 && !benchutil::FirstRenderOnly() && i < frames; ++i)
    opencv.push_back(
        benchutil::OpenCVMeanShiftSide(*sources[i], *references[i], *output, oneThread));
  const double perRender = rig.timeRenders(state, key, benchutil::PerFrame(std::move(opencv)));
  benchutil::ReportRenderRate(state, size, perRender, oneThread);
}

bool RegisterAll() {
  for (bool oneThread : {false, true})
    for (int mode = 0; mode < static_cast<int>(std::size(kModes)); ++mode)
      for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
        const std::string name = std::string("ColorBasicRender/") + kModes[mode].name + "/" +
                                 benchutil::DepthAndThreads(depth, oneThread);
        benchutil::RegisterPerFrame(
            name,
            [=](benchmark::State& s, const Frame& frame) {
              Render(s, name + "/" + frame.label, frame, mode, depth, oneThread);
            },
            benchutil::ConfigureRenderCase);
      }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
