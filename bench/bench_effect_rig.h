#pragma once
// What the benchmarks of whole effect renders share: an effect bundle started in the stand-in
// host as a host starts it, the frames a case cycles through (photographs, bench_photos.h), and
// the timing of the renders (in turn with OpenCV's pipeline for the same work where a case has
// one).
//
// The C library's heap keeps its default, as in vantrel-render and in a host: every large block
// is mapped anew, so a render that asked the allocator for its working images again at every
// frame would pay for their pages here as it would there. The effects keep their working memory
// between renders, and the stand-in host keeps the large blocks they free, as hosts do.
//
// A case renders a different pair of frames at every render, so many that they never fit in
// the last-level cache together: a frame rendered again would still be in the cache from its
// last render, which flatters the roads that read little else (by up to 28 %).
//
// Timing (TimeRenderCase): after one untimed render, a case renders at least five times and for
// at least a few tenths of a second, each render timed on its own; then it times its first render
// in fresh processes (this program started again for that case alone, which renders once and
// exits: the bundle loaded and its worker pool, working memory and pages all new, as a host's
// first frame meets them). Google Benchmark runs each case once (one iteration: its time column
// is the median render, its CPU column means nothing here); the summary prints the first render,
// the median, the fastest and the slowest.
//
// Threads: a library keeps the processor count it was told while it stays loaded, so a case on
// every processor checks that its bundle is not still resident from an earlier case.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_photos.h"
#include "bench_util.h"
#include "host/StandInHost.h"

extern char** environ;

namespace benchutil {

// The least renders a case times, the least time they take together, the most renders, and the
// fresh processes that time its first render: three, one where a render takes a second or more
// (which a few milliseconds of noise do not move).
inline constexpr int kMinRenders = 5;
inline constexpr double kMinRenderSeconds = 0.3;
inline constexpr int kMaxRenders = 1000;
inline constexpr int kFirstRenderProcesses = 3;
inline constexpr double kSlowRenderSeconds = 1.0;

// The last-level cache in bytes as the system reports it (32 MiB where it reports none).
inline int64_t LastLevelCacheBytes() {
  for (int name : {_SC_LEVEL4_CACHE_SIZE, _SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
    const long bytes = sysconf(name);
    if (bytes > 0) return bytes;
  }
  return int64_t(32) << 20;
}

// How many different frames of each of so many clips a case cycles through: together they hold
// twice the last-level cache, so that none is left in it when its turn comes again. A process
// that times only a first render needs one.
inline int CycledFrameCount(int64_t frameBytes, int clips) {
  if (FirstRenderOnly()) return 1;
  const int64_t all = frameBytes * clips;
  if (all <= 0) return 2;
  return static_cast<int>(std::clamp<int64_t>((2 * LastLevelCacheBytes() + all - 1) / all, 2, 64));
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

// The case name as a Google Benchmark filter that selects that case alone (the name, then the
// end or the run's own suffixes such as "/iterations:1").
inline std::string FilterFor(const std::string& name) {
  std::string pattern = "^";
  for (char c : name) {
    if (std::strchr(".[]{}()*+?^$|\\", c)) pattern += '\\';
    pattern += c;
  }
  return pattern + "(/|$)";
}

// A first render in a fresh process: its seconds and the pages the process faulted in during it.
struct FirstRender {
  double seconds = 0.0, pages = 0.0;
};

// The case's first render in a fresh process: this program run again for the case alone, which
// times its first render, writes the seconds and the pages to a file and exits; the medians of so
// many such processes, 0 when none succeeds.
inline FirstRender FirstRenderInFreshProcesses(const std::string& name, int processes) {
  SummarySide seconds, pages;
  std::vector<double> samples, pageSamples;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int i = 0; i < processes; ++i) {
    std::string path = (std::filesystem::temp_directory_path() / "vantrel-first-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) break;
    close(fd);
    std::string filter = "--benchmark_filter=" + FilterFor(name);
    std::string option = kFirstRenderOption + path;
    std::string program = self;
    char* argv[] = {program.data(), filter.data(), option.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) == 0 &&
        waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::ifstream in(path);
      double s = 0.0, p = 0.0;
      if (in >> s >> p && s > 0.0) {
        samples.push_back(s);
        pageSamples.push_back(p);
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    std::remove(path.c_str());
  }
  seconds.Add(samples, 1);
  pages.Add(pageSamples, 1);
  return {seconds.Median(), pages.Median()};
}

// Times a render case (see the top of this file): render(i) renders with the i-th frames of the
// case's cycles and says whether it succeeded; other(i), where given, is OpenCV's pipeline doing
// the same work on the same frames, warmed alike and called before each timed render so that both
// meet the same moment of a shared machine. cool(i), where given, flushes the i-th frames out of
// the caches before each side's timing, so that the render does not read frames the other side
// has just brought in (both read them as a frame read long before). Records the renders under key for the summary (and
// the other side's calls in the summary line of the same name) and sets the counters
// "first_ms" and "first_pages" (the first render in a fresh process: its time and the pages it
// faulted in), "renders", "fresh_pages" (pages faulted in per timed render, which should be none
// or nearly) and the ratio. Returns the median seconds per
// render, 0 when the case failed and was skipped. The case runs one iteration with manual time.
inline double TimeRenderCase(benchmark::State& state, const std::string& key,
                             const std::function<bool(size_t)>& render,
                             const std::function<void(size_t)>& other = {},
                             const std::function<void(size_t)>& cool = {}) {
  using Clock = std::chrono::steady_clock;
  if (FirstRenderOnly()) {
    const int64_t pages = PagesFaulted();
    const auto t0 = Clock::now();
    const bool ok = render(0);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ok) std::ofstream(FirstRenderFile()) << seconds << " " << PagesFaulted() - pages << "\n";
    for (auto _ : state) state.SetIterationTime(seconds);
    return ok ? seconds : 0.0;
  }
  if (!render(0)) {
    state.SkipWithError("the render failed");
    return 0.0;
  }
  if (other) other(0);
  std::vector<double> ours, theirs;
  int64_t faulted = 0;
  double total = 0.0;
  for (size_t i = 1; static_cast<int>(ours.size()) < kMinRenders ||
                     (total < kMinRenderSeconds && static_cast<int>(ours.size()) < kMaxRenders);
       ++i) {
    if (other) {
      if (cool) cool(i);
      const auto t0 = Clock::now();
      other(i);
      theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    if (cool) cool(i);
    const int64_t pages = PagesFaulted();
    const auto t0 = Clock::now();
    const bool ok = render(i);
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    faulted += PagesFaulted() - pages;
    total += ours.back();
    if (!ok) {
      state.SkipWithError("the render failed");
      return 0.0;
    }
  }
  SummarySide& side = Renders()[key];
  side.Add(ours, 1);
  // While this process waits, its pool asleep.
  const FirstRender first = FirstRenderInFreshProcesses(
      key, side.Median() < kSlowRenderSeconds ? kFirstRenderProcesses : 1);
  if (first.seconds > 0) FirstRenders()[key].Add(first.seconds, 1);
  for (auto _ : state) state.SetIterationTime(side.Median());
  state.counters["renders"] = static_cast<double>(ours.size());
  if (first.seconds > 0) {
    state.counters["first_ms"] = first.seconds * 1e3;
    state.counters["first_pages"] = first.pages;
  }
  state.counters["fresh_pages"] = static_cast<double>(faulted) / static_cast<double>(ours.size());
  if (other) {
    SummaryLine& line = Summary()[key];
    line.against = kOpenCVPipeline;
    line.other.Add(theirs, 1);
    line.ours.Add(ours, 1);
    if (const double ratio = line.Ratio(); ratio > 0)
      state.counters[std::string("x_") + kOpenCVPipeline] = ratio;
  }
  return side.Median();
}

// How a render case registers: one iteration (TimeRenderCase renders as often as it needs), its
// time the median render in milliseconds.
inline void ConfigureRenderCase(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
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
  // Times the case's renders (TimeRenderCase), each render taking the next of the cycled frames;
  // a render fails when the effect says anything. Returns the median seconds per render, 0 when
  // the case was skipped. Sets "peak_MB" too: the most the plug-in held at once through the
  // host's memory suite over the case's renders (its working memory at the peak of a render).
  double timeRenders(benchmark::State& state, const std::string& key,
                     const std::function<void(size_t)>& other = {}) {
    const double perRender = TimeRenderCase(
        state, key,
        [this](size_t frame) {
          for (const auto& [clip, frames] : cycled_)
            instance->clip(clip)->connect(frames[frame % frames.size()]);
          return instance->render(0.0) == kOfxStatOK && host->messages().empty();
        },
        other,
        [this](size_t frame) {
          for (const auto& [clip, frames] : cycled_)
            EvictFromCaches(*frames[frame % frames.size()]);
        });
    if (perRender > 0.0) {
      state.counters["peak_MB"] = static_cast<double>(host->memory().peakBytes) / (1 << 20);
    }
    return perRender;
  }

private:
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<standin::ImageBuffer>>>> cycled_;
};

// The depth and thread parts of a render case's name: "u8" or "f32", then "threads:1" or
// "threads:all".
inline std::string DepthAndThreads(const char* depth, bool oneThread) {
  const std::string d = depth;
  return std::string(d == kOfxBitDepthByte    ? "u8"
                     : d == kOfxBitDepthShort ? "u16"
                                              : "f32") +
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
