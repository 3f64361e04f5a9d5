// A whole VantrelColorBasic render through the stand-in host, as a host calls it: every transfer
// method matching every frame, and the stored analysis of the mean shift applied without the
// Reference, on RGBA frames of 8-bit and float at 1920x1080 and 4096x2160, on one thread and on
// all (bench_effect_rig.h). "MP/s" is output megapixels per second. The bundle is loaded afresh
// for each case.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_effect_rig.h"

namespace {

const char* const kModes[] = {"mean-shift", "gain-offset", "histogram-1", "histogram-2",
                              "stored-analysis"};
constexpr int kStoredAnalysis = 4;

void Render(benchmark::State& state, int mode, const char* depth, benchutil::Frame size,
            bool oneThread) {
  benchrig::Rig rig;
  if (!rig.start(state, VANTREL_COLORBASIC_BUNDLE, oneThread)) return;
  auto output = standin::ImageBuffer::Create(static_cast<int>(size.width),
                                             static_cast<int>(size.height), depth,
                                             kOfxImageComponentRGBA);
  rig.instance->clip("Source")->connect(benchrig::OpaqueFrame(size, depth, 1));
  rig.instance->clip("Reference")->connect(benchrig::OpaqueFrame(size, depth, 2));
  rig.instance->setOutput(output);
  rig.set("gammaSpace", 0);
  if (mode == kStoredAnalysis) {
    // Store Analysis of the mean shift, then the Reference is no longer read.
    rig.set("transferMethod", 1);
    // Where the host has no push buttons the button is a check box, ticked.
    if (rig.instance->param("storeAnalysis")->type().kind == standin::ParamKind::kBoolean) {
      rig.set("storeAnalysis", 1);
    }
    if (rig.instance->instanceChanged(kOfxChangeUserEdited, kOfxParamTypePushButton,
                                      "storeAnalysis", 0.0) != kOfxStatOK) {
      state.SkipWithError("Store Analysis failed");
      return;
    }
    rig.instance->clip("Reference")->disconnect();
    rig.set("transferMethod", 5);
  } else {
    rig.set("transferMethod", mode + 1);
  }
  benchrig::ReportRate(state, size, rig.timeRenders(state), oneThread);
}

bool RegisterAll() {
  // The cases on every processor first: a case on one thread pins the count of a bundle that
  // would stay loaded.
  for (bool oneThread : {false, true})
    for (int mode = 0; mode < 5; ++mode)
      for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat})
        for (const benchutil::Frame& size : benchutil::kFrames)
          benchmark::RegisterBenchmark(
              benchrig::CaseName("ColorBasicRender", kModes[mode], depth, size, oneThread).c_str(),
              [=](benchmark::State& s) { Render(s, mode, depth, size, oneThread); })
              ->Unit(benchmark::kMillisecond)
              ->MinTime(0.2);
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
