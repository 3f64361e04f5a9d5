#pragma once
// A whole effect render through the stand-in host, as a host calls it: the bundle loaded, an
// instance created in the general context, opaque textured frames in its clips, and the render
// timed alike on every case.
//
// Threads: one thread is a Nuke host reporting one processor (the effects then run every row
// loop on the calling thread); all threads is a host the effect does not treat apart, so that
// the effect's own worker pool runs on every processor. A library keeps the processor count it
// was told while it stays loaded, so the cases on every processor run first and each case checks
// that the bundle is not still resident from an earlier one.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "bench_util.h"
#include "host/StandInHost.h"

namespace benchrig {

// The binary inside a bundle directory <dir>/<Effect>.ofx.bundle.
inline std::string BundleBinary(const std::string& bundle) {
  const std::filesystem::path path(bundle);
  return (path / "Contents" / "Linux-x86-64" / (path.stem().stem().string() + ".ofx")).string();
}

// True while the bundle's library is still in the process from an earlier case.
inline bool BundleResident(const std::string& bundle) {
  void* handle = dlopen(BundleBinary(bundle).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

// A smooth textured RGBA frame of 8-bit or float pixels, opaque (so premultiplied and straight
// agree); seed makes different pictures.
inline std::shared_ptr<standin::ImageBuffer> OpaqueFrame(benchutil::Frame size, const char* depth,
                                                         uint32_t seed) {
  auto image = standin::ImageBuffer::Create(static_cast<int>(size.width),
                                            static_cast<int>(size.height), depth,
                                            kOfxImageComponentRGBA);
  const bool bytes = std::string(depth) == kOfxBitDepthByte;
  PLImage wrap(image->data, size.width, size.height, image->rowBytes, 4,
               bytes ? kPLPixel8 : kPLPixelFloat, 0);
  benchutil::FillTexture(wrap, seed);
  for (int64_t y = 0; y < size.height; ++y) {
    uint8_t* row = wrap.RawPixelAddress(0, y);
    for (int64_t x = 0; x < size.width; ++x) {
      if (bytes) row[4 * x + 3] = 255;
      else reinterpret_cast<float*>(row)[4 * x + 3] = 1.0f;
    }
  }
  return image;
}

// The host profile of a thread mode.
inline standin::HostProfile ThreadProfile(bool oneThread) {
  if (!oneThread) return standin::HostProfile::Unknown();
  standin::HostProfile profile = standin::HostProfile::Nuke();
  profile.cpuCount = 1;
  return profile;
}

struct Rig {
  std::unique_ptr<standin::Host> host;
  std::unique_ptr<standin::Plugin> plugin;
  std::unique_ptr<standin::Instance> instance;

  ~Rig() {
    instance.reset();
    if (plugin && plugin->loaded()) plugin->unload();
    plugin.reset();
    host.reset();
  }
  // Loads the bundle on a host of the thread mode and creates an instance; false (the case then
  // skipped with the reason) when the bundle is resident or does not start.
  bool start(benchmark::State& state, const std::string& bundle, bool oneThread) {
    // Hosts keep their image memory in pools of their own; the stand-in host takes it from the C
    // library, which would map and unmap every large block anew. Large blocks come from the
    // heap and stay there, for every side alike.
    static const bool heapOnly = mallopt(M_MMAP_MAX, 0) == 1 && mallopt(M_TRIM_THRESHOLD, -1) == 1;
    (void)heapOnly;
    if (!oneThread && BundleResident(bundle)) {
      state.SkipWithError("the bundle stayed loaded: its thread count may be an earlier case's");
      return false;
    }
    host = std::make_unique<standin::Host>(ThreadProfile(oneThread));
    plugin = host->loadPlugin(bundle);
    if (!plugin || plugin->load() != kOfxStatOK || plugin->describe() != kOfxStatOK ||
        plugin->describeInContext(kOfxImageEffectContextGeneral) != kOfxStatOK ||
        !(instance = plugin->createInstance(kOfxImageEffectContextGeneral))) {
      state.SkipWithError("the bundle did not start");
      return false;
    }
    return true;
  }
  void set(const char* name, double value) {
    instance->param(name)->setValue(standin::ParamValue{{value}, {}});
  }
  // Renders once to warm (the pool's threads and the pages of the host's memory exist before
  // the timing), then times the renders of the case; seconds per render, 0 after a failure.
  double timeRenders(benchmark::State& state) {
    if (instance->render(0.0) != kOfxStatOK || !host->messages().empty()) {
      state.SkipWithError("the render failed");
      return 0.0;
    }
    double seconds = 0.0;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      if (instance->render(0.0) != kOfxStatOK) state.SkipWithError("the render failed");
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return seconds / static_cast<double>(state.iterations());
  }
};

// Output megapixels per second and the thread count of a case.
inline void ReportRate(benchmark::State& state, benchutil::Frame size, double perRender,
                       bool oneThread) {
  const double megapixels = static_cast<double>(size.width * size.height) / 1e6;
  if (perRender > 0.0) state.counters["MP/s"] = megapixels / perRender;
  state.counters["threads"] = oneThread ? 1 : std::thread::hardware_concurrency();
}

inline std::string CaseName(const std::string& effect, const std::string& mode, const char* depth,
                            benchutil::Frame size, bool oneThread) {
  return effect + "/" + mode + "/" + (std::string(depth) == kOfxBitDepthByte ? "u8" : "f32") +
         "/" + size.label + (oneThread ? "/threads:1" : "/threads:all");
}

} // namespace benchrig
