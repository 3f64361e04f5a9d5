// A whole VantrelColor render through the stand-in host, as a host calls it: the default method
// (mean shift, matching every frame) live against the colour clip, and from a stored analysis
// ("Use stored analysis", no colour clip read), on RGBA frames of 8-bit and float at 1920x1080
// and 4096x2160, on one thread and on all. "MP/s" is output megapixels per second.
//
// All threads: the shipped bundle on Vegas, where the effect's own worker pool runs on every
// processor. One thread: the test build of the same sources (it loads on every host) on a Nuke
// host reporting one processor, so that every row loop runs on the calling thread. The two are
// separate libraries, so neither's thread count leaks into the other's cases.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "bench_util.h"
#include "host/StandInHost.h"

namespace {

using Clock = std::chrono::steady_clock;
using Size = benchutil::FrameSize;

// An opaque smooth textured RGBA frame (premultiplied and straight agree).
std::shared_ptr<standin::ImageBuffer> Frame(Size size, const char* depth, uint32_t seed) {
  auto image = standin::ImageBuffer::Create(static_cast<int>(size.w), static_cast<int>(size.h),
                                            depth, kOfxImageComponentRGBA);
  const bool bytes = std::string(depth) == kOfxBitDepthByte;
  PLImage wrap(image->data, size.w, size.h, image->rowBytes, 4, bytes ? kPLPixel8 : kPLPixelFloat,
               0);
  benchutil::FillTexture(wrap, seed);
  for (int64_t y = 0; y < size.h; ++y) {
    uint8_t* row = wrap.RawPixelAddress(0, y);
    for (int64_t x = 0; x < size.w; ++x) {
      if (bytes)
        row[4 * x + 3] = 255;
      else
        reinterpret_cast<float*>(row)[4 * x + 3] = 1.0f;
    }
  }
  return image;
}

struct Rig {
  std::unique_ptr<standin::Host> host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;
  std::string clip1, clip2;

  ~Rig() {
    instance.reset();
    if (plugin && plugin->loaded()) plugin->unload();
    plugin.reset();
    host.reset();
  }
  bool start(bool oneThread) {
    standin::HostProfile profile = standin::HostProfile::Vegas();
    const char* bundle = VANTREL_COLOR_BUNDLE;
    clip1 = "Foreground";
    clip2 = "Background";
    if (oneThread) {
      profile = standin::HostProfile::Nuke();
      profile.cpuCount = 1;
      bundle = VANTREL_COLOR_EVERY_HOST_BUNDLE;
      if (!*bundle) return false; // a build without the test bundles
      clip1 = "Target";
      clip2 = "GetColorFrom";
    }
    host = std::make_unique<standin::Host>(std::move(profile));
    plugin = host->loadPlugin(bundle);
    if (!plugin || plugin->load() != kOfxStatOK || plugin->describe() != kOfxStatOK ||
        plugin->describeInContext(kOfxImageEffectContextGeneral) != kOfxStatOK) {
      return false;
    }
    instance = plugin->createInstance(kOfxImageEffectContextGeneral);
    return instance != nullptr;
  }
  void set(const char* name, double value) {
    instance->param(name)->setValue(standin::ParamValue{{value}, {}});
  }
  // Store Analysis as the user presses it.
  bool storeAnalysis() {
    standin::Param* button = instance->param("storeAnalysis");
    if (button->type().kind == standin::ParamKind::kPushButton) {
      return instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, "storeAnalysis",
                                       0.0) == kOfxStatOK;
    }
    return instance->userSetParam("storeAnalysis", standin::ParamValue{{1}, {}}) == kOfxStatOK;
  }
};

void Render(benchmark::State& state, const char* depth, Size size, bool oneThread, bool stored) {
  // Hosts keep their image memory in pools of their own; the stand-in host takes it from the C
  // library, which would map and unmap every large block anew. Large blocks stay on the heap.
  static const bool heapOnly = mallopt(M_MMAP_MAX, 0) == 1 && mallopt(M_TRIM_THRESHOLD, -1) == 1;
  (void)heapOnly;
  Rig rig;
  if (!rig.start(oneThread)) {
    state.SkipWithError("the bundle did not start");
    return;
  }
  auto output = standin::ImageBuffer::Create(static_cast<int>(size.w), static_cast<int>(size.h),
                                             depth, kOfxImageComponentRGBA);
  rig.instance->clip(rig.clip1)->connect(Frame(size, depth, 1));
  rig.instance->clip(rig.clip2)->connect(Frame(size, depth, 2));
  rig.instance->setOutput(output);
  rig.set("gammaSpace", 0);
  rig.set("frameToMatch", 0);
  rig.set("transferMethod", 1);
  if (stored) {
    if (!rig.storeAnalysis()) {
      state.SkipWithError("Store Analysis failed");
      return;
    }
    rig.set("transferMethod", 5);
    rig.instance->clip(rig.clip2)->disconnect();
  }
  // Warm: the pool's threads and the pages of the host's memory exist before the timing.
  if (rig.instance->render(0.0) != kOfxStatOK || !rig.host->messages().empty()) {
    state.SkipWithError("the render failed");
    return;
  }
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (rig.instance->render(0.0) != kOfxStatOK) state.SkipWithError("the render failed");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double perRender = seconds / static_cast<double>(state.iterations());
  state.counters["MP/s"] = static_cast<double>(size.w * size.h) / 1e6 / perRender;
  state.counters["threads"] = oneThread ? 1 : std::thread::hardware_concurrency();
}

bool RegisterAll() {
  for (bool stored : {false, true})
    for (bool oneThread : {false, true})
      for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat})
        for (const Size& size : benchutil::kFrameSizes) {
          const std::string name = std::string("ColorRender/mean-shift/") +
                                   (stored ? "stored" : "live") + "/" +
                                   (std::string(depth) == kOfxBitDepthByte ? "u8" : "f32") + "/" +
                                   std::to_string(size.w) + "x" + std::to_string(size.h) +
                                   (oneThread ? "/threads:1" : "/threads:all");
          benchmark::RegisterBenchmark(
              name.c_str(), [=](benchmark::State& s) { Render(s, depth, size, oneThread, stored); })
              ->Unit(benchmark::kMillisecond)
              ->MinTime(0.2);
        }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
