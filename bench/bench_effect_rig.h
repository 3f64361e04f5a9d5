#pragma once
// What the benchmarks of whole effect renders share: an effect bundle started in the stand-in
// host as a host starts it, opaque textured frames for its clips, the heap setting that keeps
// large blocks from being mapped anew for every render, and the timing of the renders (in turn
// with OpenCV's pipeline for the same work where a case has one).
//
// Threads: a library keeps the processor count it was told while it stays loaded, so a case on
// every processor checks that its bundle is not still resident from an earlier case.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <functional>

#include "bench_util.h"
#include "host/StandInHost.h"

namespace benchutil {

// An opaque smooth textured RGBA frame of 8-bit or float (premultiplied and straight agree).
inline std::shared_ptr<standin::ImageBuffer> OpaqueFrame(const Frame& size, const char* depth,
                                                         uint32_t seed) {
  auto image =
      standin::ImageBuffer::Create(static_cast<int>(size.width), static_cast<int>(size.height),
                                   depth, kOfxImageComponentRGBA);
  const bool bytes = std::string(depth) == kOfxBitDepthByte;
  const bool shorts = std::string(depth) == kOfxBitDepthShort;
  PLImage wrap(image->data, size.width, size.height, image->rowBytes, 4,
               bytes ? kPLPixel8 : shorts ? kPLPixel16 : kPLPixelFloat, 0);
  FillTexture(wrap, seed);
  for (int64_t y = 0; y < size.height; ++y) {
    uint8_t* row = wrap.RawPixelAddress(0, y);
    for (int64_t x = 0; x < size.width; ++x) {
      if (bytes) row[4 * x + 3] = 255;
      else if (shorts) reinterpret_cast<uint16_t*>(row)[4 * x + 3] = 65535;
      else reinterpret_cast<float*>(row)[4 * x + 3] = 1.0f;
    }
  }
  return image;
}

// Hosts keep their image memory in pools of their own; the stand-in host takes it from the C
// library, which would map and unmap every large block anew. Large blocks come from the heap and
// stay there (for OpenCV's side alike).
inline void KeepLargeBlocksOnHeap() {
  static const bool done = mallopt(M_MMAP_MAX, 0) == 1 && mallopt(M_TRIM_THRESHOLD, -1) == 1;
  (void)done;
}

// True while a bundle's library is still in the process from an earlier case.
inline bool BundleResident(const std::string& bundle) {
  const std::filesystem::path path(bundle);
  const std::string binary =
      (path / "Contents" / "Linux-x86-64" / (path.stem().stem().string() + ".ofx")).string();
  void* handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

// An effect bundle loaded, described and instantiated in one context; unloaded with the rig.
struct EffectRig {
  std::unique_ptr<standin::Host> host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;

  EffectRig() = default;
  EffectRig(const EffectRig&) = delete;
  EffectRig& operator=(const EffectRig&) = delete;
  ~EffectRig() {
    instance.reset();
    if (plugin && plugin->loaded()) plugin->unload();
    plugin.reset();
    host.reset();
  }
  // False when any step fails.
  bool start(standin::HostProfile profile, const std::string& bundle,
             const char* context = kOfxImageEffectContextGeneral) {
    host = std::make_unique<standin::Host>(std::move(profile));
    plugin = host->loadPlugin(bundle);
    if (!plugin || plugin->load() != kOfxStatOK || plugin->describe() != kOfxStatOK ||
        plugin->describeInContext(context) != kOfxStatOK) {
      return false;
    }
    instance = plugin->createInstance(context);
    return instance != nullptr;
  }
  // Started for a case's thread mode; false, with the case skipped, when it cannot be. One
  // thread: a Nuke host reporting one processor (the effect then runs every row loop on the
  // calling thread). All threads: a host the effect does not treat apart, so that its own worker
  // pool runs on every processor, and only while the bundle is not still loaded from an earlier
  // case with another count.
  bool startForThreads(benchmark::State& state, const std::string& bundle, bool oneThread) {
    KeepLargeBlocksOnHeap();
    standin::HostProfile profile = standin::HostProfile::Unknown();
    if (oneThread) {
      profile = standin::HostProfile::Nuke();
      profile.cpuCount = 1;
    } else if (BundleResident(bundle) && !FirstLoadedForAllThreads()[bundle]) {
      state.SkipWithError("the bundle stayed loaded: its thread count may be an earlier case's");
      return false;
    }
    const bool firstLoad = !BundleResident(bundle);
    if (!start(profile, bundle)) {
      state.SkipWithError("the bundle did not start");
      return false;
    }
    if (firstLoad) FirstLoadedForAllThreads()[bundle] = !oneThread;
    return true;
  }
  // Bundles stay mapped once loaded (their runtime's state lives in them), so a worker pool sized
  // at the first load serves every later case: whether that load was for all threads, per bundle.
  static std::map<std::string, bool>& FirstLoadedForAllThreads() {
    static std::map<std::string, bool> loads;
    return loads;
  }
  // A value as a project holds it (no parameter-changed action).
  void set(const char* name, double value) {
    instance->param(name)->setValue(standin::ParamValue{{value}, {}});
  }
  // Renders once to warm (the pool's threads and the pages of the host's memory exist before the
  // timing), then renders for the case's iterations, each timed on its own: seconds per render,
  // 0 when the warming render failed or said anything (the case is then skipped). The case uses
  // manual time. Every render is recorded under key for the summary; with other (OpenCV's
  // pipeline doing the same work, warmed alike), the two run in turn, other first, so that both
  // meet the same moment of a shared machine.
  double timeRenders(benchmark::State& state, const std::string& key,
                     const std::function<void()>& other = {}) {
    if (instance->render(0.0) != kOfxStatOK || !host->messages().empty()) {
      state.SkipWithError("the render failed");
      return 0.0;
    }
    if (other) other();
    std::vector<double> ours, theirs;
    for (auto _ : state) {
      if (other) {
        const auto t0 = std::chrono::steady_clock::now();
        other();
        theirs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      const auto t0 = std::chrono::steady_clock::now();
      if (instance->render(0.0) != kOfxStatOK) state.SkipWithError("the render failed");
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      state.SetIterationTime(ours.back());
    }
    if (ours.empty()) return 0.0;
    Renders()[key].Add(ours, state.iterations());
    if (other) {
      SummaryLine& line = Summary()[key];
      line.against = kOpenCVPipeline;
      line.other.Add(theirs, state.iterations());
      line.ours.Add(ours, state.iterations());
      if (const double ratio = line.Ratio(); ratio > 0)
        state.counters[std::string("x_") + kOpenCVPipeline] = ratio;
    }
    double total = 0.0;
    for (double t : ours) total += t;
    return total / static_cast<double>(ours.size());
  }
};

// The depth and thread parts of a render case's name: "u8" or "f32", then "threads:1" or
// "threads:all".
inline std::string DepthAndThreads(const char* depth, bool oneThread) {
  const std::string d = depth;
  return std::string(d == kOfxBitDepthByte ? "u8" : d == kOfxBitDepthShort ? "u16" : "f32") +
         (oneThread ? "/threads:1" : "/threads:all");
}

// Output megapixels per second ("MP/s") and the thread count of a render case.
inline void ReportRenderRate(benchmark::State& state, const Frame& size, double perRender,
                             bool oneThread) {
  if (perRender > 0.0) {
    state.counters["MP/s"] = static_cast<double>(size.width * size.height) / 1e6 / perRender;
  }
  state.counters["threads"] = oneThread ? 1 : std::thread::hardware_concurrency();
}

} // namespace benchutil
