#pragma once
// What the benchmarks of whole effect renders share: an effect bundle started in the stand-in
// host as a host starts it, opaque textured frames for its clips, the frames a case cycles
// through, and the timing of the renders (in turn with OpenCV's pipeline for the same work where
// a case has one).
//
// The C library's heap keeps its default, as in vantrel-render and in a host: every large block
// is mapped anew, so a render that asked the allocator for its working images again at every
// frame would pay for their pages here as it would there. The effects keep their working memory
// between renders, and the stand-in host keeps the large blocks they free, as hosts do.
//
// A case renders a different pair of frames at every iteration, so many that they never fit in
// the last-level cache together: a frame rendered again would still be in the cache from its
// last render, which flatters the roads that read little else (by up to 28 %).
//
// Threads: a library keeps the processor count it was told while it stays loaded, so a case on
// every processor checks that its bundle is not still resident from an earlier case.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// The last-level cache in bytes as the system reports it (32 MiB where it reports none).
inline int64_t LastLevelCacheBytes() {
  for (int name : {_SC_LEVEL4_CACHE_SIZE, _SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
    const long bytes = sysconf(name);
    if (bytes > 0) return bytes;
  }
  return int64_t(32) << 20;
}

// How many different frames of each of so many clips a case cycles through: together they hold
// twice the last-level cache, so that none is left in it when its turn comes again.
inline int CycledFrameCount(int64_t frameBytes, int clips) {
  const int64_t all = frameBytes * clips;
  if (all <= 0) return 2;
  return static_cast<int>(std::clamp<int64_t>((2 * LastLevelCacheBytes() + all - 1) / all, 2, 64));
}

// count frames: first, then first moved round by different numbers of columns and rows, a
// different picture of the same kind each (made at copying speed).
inline std::vector<std::shared_ptr<standin::ImageBuffer>> CycledFrames(
    const std::shared_ptr<standin::ImageBuffer>& first, int count) {
  std::vector<std::shared_ptr<standin::ImageBuffer>> frames{first};
  const int w = first->width, h = first->height;
  const size_t pixel = static_cast<size_t>(first->bytesPerPixel());
  for (int k = 1; k < count && w > 0 && h > 0; ++k) {
    auto frame = standin::ImageBuffer::Create(w, h, first->depth, first->components);
    const int dx = (k * 131) % w, dy = (k * 71) % h;
    for (int y = 0; y < h; ++y) {
      const uint8_t* from = first->data + static_cast<int64_t>(first->rowBytes) * ((y + dy) % h);
      uint8_t* to = frame->data + static_cast<int64_t>(frame->rowBytes) * y;
      std::memcpy(to, from + dx * pixel, (w - dx) * pixel);
      std::memcpy(to + (w - dx) * pixel, from, dx * pixel);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

inline int CycledFrameCount(const Frame& size, const char* depth, int clips) {
  return CycledFrameCount(size.width * size.height * 4 * standin::BytesPerChannel(depth), clips);
}

// OpenCV's side of a case for each pair of cycled frames, called with the pair's index; empty
// where there is no other side.
inline std::function<void(size_t)> PerFrame(std::vector<std::function<void()>> sides) {
  if (sides.empty() || !sides.front()) return {};
  return [sides = std::move(sides)](size_t frame) { sides[frame % sides.size()](); };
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
  // Frames the clip takes in turn, one at every render (connected to the first now).
  void cycle(const char* clip, std::vector<std::shared_ptr<standin::ImageBuffer>> frames) {
    instance->clip(clip)->connect(frames.front());
    cycled_.emplace_back(clip, std::move(frames));
  }
  // Renders once to warm (the pool's threads and the instance's working memory exist before the
  // timing), then renders for the case's iterations, each timed on its own (with the pages it
  // faulted in, "fresh_pages" per render, which should be none or nearly): seconds per render,
  // 0 when the warming render failed or said anything (the case is then skipped). Each render
  // takes the next of the cycled frames. The case uses manual time. Every render is recorded
  // under key for the summary; with other (OpenCV's pipeline doing the same work on the frames
  // of the render, by their index, warmed alike), the two run in turn, other first, so that both
  // meet the same moment of a shared machine.
  double timeRenders(benchmark::State& state, const std::string& key,
                     const std::function<void(size_t)>& other = {}) {
    size_t frame = 0;
    auto next = [&] {
      for (const auto& [clip, frames] : cycled_)
        instance->clip(clip)->connect(frames[frame % frames.size()]);
      return frame++;
    };
    const size_t first = next();
    if (instance->render(0.0) != kOfxStatOK || !host->messages().empty()) {
      state.SkipWithError("the render failed");
      return 0.0;
    }
    if (other) other(first);
    std::vector<double> ours, theirs;
    int64_t faulted = 0;
    for (auto _ : state) {
      const size_t index = next();
      if (other) {
        const auto t0 = std::chrono::steady_clock::now();
        other(index);
        theirs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      const int64_t pages = PagesFaulted();
      const auto t0 = std::chrono::steady_clock::now();
      if (instance->render(0.0) != kOfxStatOK) state.SkipWithError("the render failed");
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      faulted += PagesFaulted() - pages;
      state.SetIterationTime(ours.back());
    }
    if (ours.empty()) return 0.0;
    state.counters["fresh_pages"] = static_cast<double>(faulted) / static_cast<double>(ours.size());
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

private:
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<standin::ImageBuffer>>>> cycled_;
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
