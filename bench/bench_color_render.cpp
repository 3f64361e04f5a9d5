// A whole VantrelColor render through the stand-in host, as a host calls it: the default method
// (mean shift, matching every frame) live against the colour clip, and from a stored analysis
// ("Use stored analysis", no colour clip read); the two histogram methods live, in RGB and in
// L*a*b*; on RGBA frames of 8-bit, 16-bit and float at 1920x1080 and 4096x2160, on one thread and
// on all. "MP/s" is output megapixels per second.
//
// All threads: the shipped bundle on Vegas, where the effect's own worker pool runs on every
// processor. One thread: the test build of the same sources (it loads on every host) on a Nuke
// host reporting one processor, so that every row loop runs on the calling thread. The two are
// separate libraries, so neither's thread count leaks into the other's cases. Every render takes
// another frame of each clip it reads, photographs of one scene in different light
// (bench_photos.h); the summary gives each case's first render in a fresh process beside the
// others (bench_effect_rig.h).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "bench_effect_rig.h"
#include "bench_util.h"

namespace {

using benchutil::Frame;

struct ColorRig : benchutil::EffectRig {
  const char* clip1 = "Foreground";
  const char* clip2 = "Background";

  bool start(bool oneThread) {
    if (!oneThread) return EffectRig::start(standin::HostProfile::Vegas(), VANTREL_COLOR_BUNDLE);
    standin::HostProfile nuke = standin::HostProfile::Nuke();
    nuke.cpuCount = 1;
    clip1 = "Target";
    clip2 = "GetColorFrom";
    // A build without the test bundles has no one-thread cases.
    return *VANTREL_COLOR_EVERY_HOST_BUNDLE &&
           EffectRig::start(nuke, VANTREL_COLOR_EVERY_HOST_BUNDLE);
  }
  // Store Analysis as the user presses it.
  bool storeAnalysis() {
    if (instance->param("storeAnalysis")->type().kind == standin::ParamKind::kPushButton) {
      return instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, "storeAnalysis",
                                       0.0) == kOfxStatOK;
    }
    return instance->userSetParam("storeAnalysis", standin::ParamValue{{1}, {}}) == kOfxStatOK;
  }
};

void Render(benchmark::State& state, const std::string& key, const Frame& size, const char* depth,
            bool oneThread, int method, bool stored, int colorSpace) {
  ColorRig rig;
  if (!rig.start(oneThread)) {
    state.SkipWithError("the bundle did not start");
    return;
  }
  const int frames = benchutil::CycledFrameCount(size, depth, stored ? 1 : 2);
  benchutil::FramePairs shots = benchutil::ColourSequence(size, depth, frames, stored ? 1 : frames,
                                                          benchutil::FirstRenderOnly());
  if (!shots.missing.empty()) {
    state.SkipWithError(shots.missing.c_str());
    return;
  }
  rig.cycle(rig.clip1, std::move(shots.first));
  const auto& colours = shots.second;
  rig.instance->clip(rig.clip2)->connect(colours.front());
  rig.instance->setOutput(standin::ImageBuffer::Create(
      static_cast<int>(size.width), static_cast<int>(size.height), depth, kOfxImageComponentRGBA));
  rig.set("gammaSpace", 0);
  rig.set("frameToMatch", 0);
  rig.set("transferMethod", method);
  rig.set("colorSpace", colorSpace);
  if (stored) {
    if (!rig.storeAnalysis()) {
      state.SkipWithError("Store Analysis failed");
      return;
    }
    rig.set("transferMethod", 5);
    rig.instance->clip(rig.clip2)->disconnect();
  } else {
    rig.cycle(rig.clip2, colours);
  }
  benchutil::ReportRenderRate(state, size, rig.timeRenders(state, key), oneThread);
}

bool RegisterAll() {
  struct Kind {
    const char* name;
    int method;
    bool stored;
    int colorSpace = 0;
  };
  const Kind kinds[] = {
      {"mean-shift/live", 1, false},         {"mean-shift/stored", 1, true},
      {"histogram-1/live", 3, false},        {"histogram-2/live", 4, false},
      {"histogram-1-lab/live", 3, false, 1}, {"histogram-2-lab/live", 4, false, 1}};
  for (const Kind& kind : kinds)
    for (bool oneThread : {false, true})
      for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
        const std::string name = std::string("ColorRender/") + kind.name + "/" +
                                 benchutil::DepthAndThreads(depth, oneThread);
        benchutil::RegisterPerFrame(
            name,
            [=](benchmark::State& s, const Frame& frame) {
              Render(s, name + "/" + frame.label, frame, depth, oneThread, kind.method, kind.stored,
                     kind.colorSpace);
            },
            benchutil::ConfigureRenderCase);
      }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
