// Memory as a host sees it, each case in a process of its own: the process forks before it loads
// anything, and the child loads the bundle in the stand-in host, renders and reports. A process
// that has rendered other cases before would hide what a fresh one pays: the C library raises
// its mapping thresholds after large blocks are freed and then keeps later ones. The frames are
// the render benchmarks' photographs (bench_photos.h), made on the child's one thread.
//
// instances-in-turn: ten instances of the effect render a 4K 8-bit frame one after the other;
//   "held_one_MB" is what the plug-in holds through the host's memory suite once the first has
//   rendered, "held_ten_MB" once the tenth has, "ratio" the second over the first (the instances
//   share the working memory of their renders: about 1).
// instances-at-once: three instances render the frame at the same time, each on a host thread of
//   its own, after one rendered alone ("held_one_MB"): "held_three_MB", about three times as
//   much, since renders at once each have a memory of their own.
//   Both then wait kPause and render as before (the first instance again, or the three at once
//   again): "pause_pages" are the pages that faulted in, "held_pause_MB" what is held after.
//   "first_pages" are the pages the first render faulted in.
// fresh-process: one instance renders a sequence of six frames for every render case of the
//   render benchmarks, the host making each frame (the photographs moved and graded) before its
//   render, as a host reads the next frame: "first_pages" and "first_ms" are the pages the
//   process faulted in and the time of the first render, "warm_ms" the median of the renders
//   after it, "fresh_pages" the mean pages they faulted in and "fresh_pages_max" the most any of
//   them did (taken with getrusage; none or nearly). At 4K the process then waits kPause, as an
//   artist looks at a frame, and renders the next frame: "pause_pages" and "pause_ms" are that
//   render's, "pause_ratio" its time over warm_ms, and "held_growth_MB" what the plug-in holds
//   through the memory suite after it less what it held before the pause. Then "held_MB" is what
//   the plug-in holds, "fresh_memory_ms" the time this machine takes to bring that much memory in
//   fresh over every processor, and "first_floor_ratio" (warm_ms + fresh_memory_ms) / warm_ms:
//   the least a first render can cost against a warm one here, whatever it computes. The first
//   render comes kSettle after the frame is made, as a host's comes well after anything its
//   machine freed.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_photos.h"
#include "bench_util.h"
#include "host/StandInHost.h"
#include "image/core/WorkingMemory.h"

namespace {

using standin::ImageBuffer;
using Clock = std::chrono::steady_clock;

// A pause longer than the working memory's keeping time, as an artist looks at a frame.
constexpr std::chrono::seconds kPause{6};
static_assert(kPause > kQVWorkingMemoryKeep);
// Longer than such machines wait before they hand freed memory back.
constexpr std::chrono::seconds kSettle{3};

// An effect as the render benchmarks start it: the bundle and its two input clips on every
// processor, and (where it differs) on one.
struct Effect {
  const char* name;
  const char* bundle;
  const char* clips[2];
  // One thread: the bundle and clips (null: the same bundle on a Nuke host reporting one
  // processor, and the same clips).
  const char* oneThreadBundle = nullptr;
  const char* oneThreadClips[2] = {nullptr, nullptr};
  bool vegas = false; // on every processor the host is Vegas
};

const Effect kColorBasic{"ColorBasic", VANTREL_COLORBASIC_BUNDLE, {"Source", "Reference"}};
const Effect kColorPlus{"ColorPlus", VANTREL_COLORPLUS_BUNDLE, {"Source", "Reference"}};
const Effect kColor{"Color",
                    VANTREL_COLOR_BUNDLE,
                    {"Foreground", "Background"},
                    VANTREL_COLOR_EVERY_HOST_BUNDLE,
                    {"Target", "GetColorFrom"},
                    true};
const Effect kStereo{"Stereo", VANTREL_STEREO_BUNDLE, {"Target", "MatchTo"}};

// How a case stores an analysis before it renders (then the second clip is not read).
enum class Store { kNo, kColorBasic, kColor };

struct Case {
  const Effect* effect;
  std::string mode;
  std::vector<std::pair<const char*, double>> values;
  Store store = Store::kNo;
};

// What the child reports.
struct Report {
  bool ok = false;
  double seconds = 0.0; // the benchmark's time
  int64_t firstPages = 0, pagesAfter = 0, pagesAfterMax = 0, rendersAfter = 0, pausePages = -1;
  double firstMs = 0.0, warmMs = 0.0, pauseMs = 0.0, freshMemoryMs = 0.0;
  double heldOne = 0.0, heldMany = 0.0, heldBeforePause = 0.0, heldAfterPause = 0.0; // MB
};

// Runs body in a child process and returns what it reported; not ok when the child failed.
template <class Body> Report InChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(fds[0]);
    Report r = body();
    const ssize_t written = write(fds[1], &r, sizeof r);
    _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  Report r;
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.ok = false;
  return r;
}

// The stand-in host, the bundle and instances of its effect in a child process.
struct Started {
  std::unique_ptr<standin::Host> host;
  std::unique_ptr<standin::Plugin> plugin;
  std::vector<std::unique_ptr<standin::Instance>> instances;
  const char* clips[2] = {nullptr, nullptr};

  bool start(const Effect& effect, bool oneThread, int count) {
    const char* bundle = effect.bundle;
    standin::HostProfile profile =
        effect.vegas ? standin::HostProfile::Vegas() : standin::HostProfile::Unknown();
    clips[0] = effect.clips[0];
    clips[1] = effect.clips[1];
    if (oneThread) {
      profile = standin::HostProfile::Nuke();
      profile.cpuCount = 1;
      if (effect.oneThreadBundle) {
        bundle = effect.oneThreadBundle;
        clips[0] = effect.oneThreadClips[0];
        clips[1] = effect.oneThreadClips[1];
      }
    }
    if (!bundle || !*bundle) return false;
    host = std::make_unique<standin::Host>(profile);
    plugin = host->loadPlugin(bundle);
    if (!plugin || plugin->load() != kOfxStatOK || plugin->describe() != kOfxStatOK ||
        plugin->describeInContext(kOfxImageEffectContextGeneral) != kOfxStatOK)
      return false;
    for (int i = 0; i < count; ++i) {
      instances.push_back(plugin->createInstance(kOfxImageEffectContextGeneral));
      if (!instances.back()) return false;
    }
    return true;
  }
  double heldMB() const { return static_cast<double>(host->memory().liveBytes) / (1 << 20); }
};

// Sets a case's values on an instance, connects its clips and stores its analysis where it asks
// (then the second clip goes); false on failure.
bool Prepare(standin::Instance& instance, const Case& c, const char* const (&clips)[2],
             const std::shared_ptr<ImageBuffer>& first,
             const std::shared_ptr<ImageBuffer>& second) {
  auto set = [&](const char* name, double value) {
    instance.param(name)->setValue(standin::ParamValue{{value}, {}});
  };
  for (const auto& [name, value] : c.values) set(name, value);
  instance.clip(clips[0])->connect(first);
  instance.clip(clips[1])->connect(second);
  if (c.store == Store::kNo) return true;
  bool stored = false;
  if (instance.param("storeAnalysis")->type().kind == standin::ParamKind::kPushButton) {
    stored = instance.instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, "storeAnalysis",
                                      0.0) == kOfxStatOK;
  } else if (c.store == Store::kColorBasic) {
    set("storeAnalysis", 1);
    stored = instance.instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, "storeAnalysis",
                                      0.0) == kOfxStatOK;
  } else {
    stored = instance.userSetParam("storeAnalysis", standin::ParamValue{{1}, {}}) == kOfxStatOK;
  }
  if (c.store == Store::kColor) set("transferMethod", 5);
  instance.clip(clips[1])->disconnect();
  return stored;
}

// The frame pair k of a case, made on the calling thread: for the stereo match the two views of
// the stereo photographs, for the colour effects a shot and its reference (none where the case
// stored its analysis and k is past the first).
std::pair<std::shared_ptr<ImageBuffer>, std::shared_ptr<ImageBuffer>>
Pair(const Case& c, const benchutil::Frame& size, const char* depth, int k) {
  if (c.effect == &kStereo) return benchutil::StereoFrame(size, depth, k, true);
  return benchutil::ColourFrame(size, depth, k, c.store == Store::kNo || k == 0, true);
}

// The photographs the case's frames are made from, or the text of those missing.
std::string MissingPhotos(const Case& c) {
  return benchutil::MissingPhotos(c.effect == &kStereo ? benchutil::StereoPhotoNames()
                                                       : benchutil::ColourPhotoNames());
}

bool Rendered(standin::Host& host, standin::Instance& instance) {
  return instance.render(0.0) == kOfxStatOK && host.messages().empty();
}

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The milliseconds this machine takes to bring in mb megabytes of memory the process never had,
// in huge pages spread over every processor as the working memory brings its chunks in: what a
// first render pays for the memory it holds, whatever it computes. Mapped here rather than taken
// from the C library, which may hand back memory the process already had.
double FreshMemoryMs(double mb) {
  const auto bytes = static_cast<uint64_t>(mb * (1 << 20));
  const uint64_t size = (bytes + kQVMemHugePage - 1) / kQVMemHugePage * kQVMemHugePage;
  if (size == 0) return 0.0;
  void* mapped = mmap(nullptr, size + kQVMemHugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 0.0;
  auto* base = reinterpret_cast<uint8_t*>(
      (reinterpret_cast<uintptr_t>(mapped) + kQVMemHugePage - 1) & ~(kQVMemHugePage - 1));
  madvise(base, size, MADV_HUGEPAGE);
  const uint64_t pages = size / kQVMemHugePage;
  const uint64_t threads =
      std::min<uint64_t>(pages, std::max(1u, std::thread::hardware_concurrency()));
  const auto t0 = Clock::now();
  std::vector<std::thread> touching;
  for (uint64_t t = 0; t < threads; ++t)
    touching.emplace_back([=] {
      volatile uint8_t* p = base;
      for (uint64_t page = t; page < pages; page += threads)
        for (uint64_t at = 0; at < kQVMemHugePage; at += 4096) p[page * kQVMemHugePage + at] = 1;
    });
  for (auto& thread : touching) thread.join();
  const double ms = Milliseconds(t0);
  munmap(mapped, size + kQVMemHugePage);
  return ms;
}

// Runs the row's child and sets the counters every row has; returns what the child reported, not
// ok (the row skipped) when it failed.
template <class Body> Report RunInChild(benchmark::State& state, const Case& c, Body body) {
  if (const std::string missing = MissingPhotos(c); !missing.empty()) {
    state.SkipWithError(missing.c_str());
    return {};
  }
  Report r;
  for (auto _ : state) {
    r = InChild(body);
    if (!r.ok) {
      state.SkipWithError("the renders failed in the child process (or it has no such build)");
      return {};
    }
    state.SetIterationTime(r.seconds);
  }
  state.counters["first_pages"] = static_cast<double>(r.firstPages);
  if (r.pausePages >= 0) {
    state.counters["pause_pages"] = static_cast<double>(r.pausePages);
    if (r.pauseMs > 0.0) {
      state.counters["pause_ms"] = r.pauseMs;
      state.counters["pause_ratio"] = r.warmMs > 0.0 ? r.pauseMs / r.warmMs : 0.0;
    }
  }
  if (r.rendersAfter > 0) {
    state.counters["first_ms"] = r.firstMs;
    state.counters["warm_ms"] = r.warmMs;
    state.counters["fresh_pages"] =
        static_cast<double>(r.pagesAfter) / static_cast<double>(r.rendersAfter);
    state.counters["fresh_pages_max"] = static_cast<double>(r.pagesAfterMax);
  }
  if (r.heldOne > 0.0) state.counters["held_one_MB"] = r.heldOne;
  return r;
}

void FreshProcess(benchmark::State& state, const Case& c, const char* depth,
                  const benchutil::Frame& size, bool oneThread) {
  constexpr int kRenders = 6;
  const bool pause = &size == &benchutil::k4K;
  const Report r = RunInChild(state, c, [&] {
    Report out;
    Started s;
    if (!s.start(*c.effect, oneThread, 1)) return out;
    standin::Instance& instance = *s.instances.front();
    auto pair = Pair(c, size, depth, 0);
    if (!Prepare(instance, c, s.clips, pair.first, pair.second)) return out;
    instance.setOutput(ImageBuffer::Create(static_cast<int>(size.width),
                                           static_cast<int>(size.height), depth,
                                           kOfxImageComponentRGBA));
    // Renders frame k, made first; its pages and milliseconds, or pages -1 when it failed.
    auto render = [&](int k) -> std::pair<int64_t, double> {
      if (k > 0) pair = Pair(c, size, depth, k);
      instance.clip(s.clips[0])->connect(pair.first);
      if (pair.second) instance.clip(s.clips[1])->connect(pair.second);
      const int64_t pages = benchutil::PagesFaulted();
      const auto t0 = Clock::now();
      if (!Rendered(*s.host, instance)) return {-1, 0.0};
      const double ms = Milliseconds(t0);
      return {benchutil::PagesFaulted() - pages, ms};
    };
    // Some virtual machines hand memory a process freed back to their host a moment later, and
    // then back it again only when it is written: a first render right after the last row's
    // process ended would find that process's memory still backed. A host's first render comes
    // well after anything its machine freed.
    std::this_thread::sleep_for(kSettle);
    std::vector<double> warm;
    for (int k = 0; k < kRenders; ++k) {
      const auto [pages, ms] = render(k);
      if (pages < 0) return out;
      if (k == 0) {
        out.firstPages = pages;
        out.firstMs = ms;
        continue;
      }
      warm.push_back(ms);
      out.pagesAfter += pages;
      out.pagesAfterMax = std::max(out.pagesAfterMax, pages);
      ++out.rendersAfter;
    }
    out.warmMs = Median(warm);
    out.seconds = out.warmMs / 1e3;
    if (pause) {
      out.heldBeforePause = s.heldMB();
      // The next frame is made before the pause: the render after it meets what the pause left.
      pair = Pair(c, size, depth, kRenders);
      instance.clip(s.clips[0])->connect(pair.first);
      if (pair.second) instance.clip(s.clips[1])->connect(pair.second);
      std::this_thread::sleep_for(kPause);
      const int64_t pages = benchutil::PagesFaulted();
      const auto t0 = Clock::now();
      if (!Rendered(*s.host, instance)) return out;
      out.pauseMs = Milliseconds(t0);
      out.pausePages = benchutil::PagesFaulted() - pages;
      out.heldAfterPause = s.heldMB();
      // Measured last, a pause after anything the process freed: memory freed a moment before
      // comes back cheaper on some machines.
      out.freshMemoryMs = FreshMemoryMs(out.heldAfterPause);
    }
    out.ok = true;
    return out;
  });
  if (pause && r.ok) {
    state.counters["held_growth_MB"] = r.heldAfterPause - r.heldBeforePause;
    // The floor of a first render on this machine: a warm render plus bringing in, fresh, the
    // memory the plug-in holds.
    state.counters["held_MB"] = r.heldAfterPause;
    state.counters["fresh_memory_ms"] = r.freshMemoryMs;
    if (r.warmMs > 0.0)
      state.counters["first_floor_ratio"] = (r.warmMs + r.freshMemoryMs) / r.warmMs;
  }
}

// Instances of the case in one host: in turn (count of them, one after the other) or at once
// (one alone first, then count of them together); then, after a pause, the first again or the
// count of them together again.
void Instances(benchmark::State& state, const Case& c, int count, bool atOnce) {
  const benchutil::Frame& size = benchutil::k4K;
  const char* depth = kOfxBitDepthByte;
  const Report r = RunInChild(state, c, [&] {
    Report out;
    Started s;
    if (!s.start(*c.effect, false, count)) return out;
    const auto [first, second] = Pair(c, size, depth, 0);
    for (auto& instance : s.instances) {
      if (!Prepare(*instance, c, s.clips, first, second)) return out;
      instance->setOutput(ImageBuffer::Create(static_cast<int>(size.width),
                                              static_cast<int>(size.height), depth,
                                              kOfxImageComponentRGBA));
    }
    auto atOnceRendered = [&] {
      std::vector<std::thread> threads;
      std::vector<char> done(static_cast<size_t>(count), 0);
      for (int i = 0; i < count; ++i)
        threads.emplace_back(
            [&, i] { done[static_cast<size_t>(i)] = s.instances[i]->render(0.0) == kOfxStatOK; });
      for (std::thread& t : threads) t.join();
      return std::all_of(done.begin(), done.end(), [](char d) { return d != 0; }) &&
             s.host->messages().empty();
    };
    const int64_t pages = benchutil::PagesFaulted();
    const auto t0 = Clock::now();
    if (!Rendered(*s.host, *s.instances.front())) return out;
    out.firstPages = benchutil::PagesFaulted() - pages;
    out.heldOne = s.heldMB();
    if (atOnce) {
      if (!atOnceRendered()) return out;
    } else {
      for (size_t i = 1; i < s.instances.size(); ++i)
        if (!Rendered(*s.host, *s.instances[i])) return out;
    }
    out.heldMany = s.heldMB();
    out.seconds = Milliseconds(t0) / 1e3;
    std::this_thread::sleep_for(kPause);
    const int64_t before = benchutil::PagesFaulted();
    if (!(atOnce ? atOnceRendered() : Rendered(*s.host, *s.instances.front()))) return out;
    out.pausePages = benchutil::PagesFaulted() - before;
    out.heldAfterPause = s.heldMB();
    out.ok = true;
    return out;
  });
  if (!r.ok) return;
  if (atOnce) {
    state.counters["held_three_MB"] = r.heldMany;
  } else {
    state.counters["held_ten_MB"] = r.heldMany;
    state.counters["ratio"] = r.heldOne > 0.0 ? r.heldMany / r.heldOne : 0.0;
  }
  state.counters["held_pause_MB"] = r.heldAfterPause;
}

// Every render case of the render benchmarks.
std::vector<std::pair<Case, std::vector<const char*>>> RenderCases() {
  const std::vector<const char*> colourDepths = {kOfxBitDepthByte, kOfxBitDepthShort,
                                                 kOfxBitDepthFloat};
  std::vector<std::pair<Case, std::vector<const char*>>> cases;
  const char* const basic[] = {"mean-shift", "gain-offset", "histogram-1", "histogram-2"};
  for (int m = 0; m < 4; ++m)
    cases.push_back(
        {{&kColorBasic, basic[m], {{"gammaSpace", 0}, {"transferMethod", m + 1}}}, colourDepths});
  cases.push_back({{&kColorBasic,
                    "stored-analysis",
                    {{"gammaSpace", 0}, {"transferMethod", 1}},
                    Store::kColorBasic},
                   colourDepths});
  const char* const plus[] = {"mean-shift", "gain-offset", "histogram-lab", "histogram-rgb",
                              "colour-matrix"};
  for (int m = 0; m < 5; ++m)
    cases.push_back(
        {{&kColorPlus, plus[m], {{"matchMode", 0}, {"gammaSpace", 0}, {"transferMethod", m}}},
         colourDepths});
  for (const auto& [name, method, store] : {std::tuple{"mean-shift/live", 1, Store::kNo},
                                            {"mean-shift/stored", 1, Store::kColor},
                                            {"histogram-1/live", 3, Store::kNo},
                                            {"histogram-2/live", 4, Store::kNo}})
    cases.push_back({{&kColor,
                      name,
                      {{"gammaSpace", 0}, {"frameToMatch", 0}, {"transferMethod", method}},
                      store},
                     colourDepths});
  for (const auto& [name, local, global] : {std::tuple{"forward/refinement", 1, 2},
                                            {"forward/less-detailed", 2, 2},
                                            {"forward/more-detailed", 3, 2},
                                            {"inverse/wider-baseline", 0, 3},
                                            {"global/gain-offset-default", 0, 2}})
    cases.push_back(
        {{&kStereo, name, {{"gammaSpace", 0}, {"globalMode", global}, {"localMatchMode", local}}},
         {kOfxBitDepthByte, kOfxBitDepthFloat}});
  return cases;
}

std::string DepthName(const char* depth) {
  const std::string d = depth;
  return d == kOfxBitDepthByte ? "u8" : d == kOfxBitDepthShort ? "u16" : "f32";
}

bool RegisterAll() {
  auto configure = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  };
  const Case shared[] = {
      {&kColorBasic,
       "histogram-2-lab",
       {{"gammaSpace", 0}, {"transferMethod", 4}, {"colorSpace", 1}}},
      {&kColorPlus, "histogram-lab", {{"matchMode", 0}, {"gammaSpace", 0}, {"transferMethod", 2}}},
      {&kStereo,
       "forward/less-detailed",
       {{"gammaSpace", 0}, {"globalMode", 2}, {"localMatchMode", 2}}},
  };
  for (const bool atOnce : {false, true})
    for (const Case& c : shared) {
      const std::string name = std::string("RenderMemory/") +
                               (atOnce ? "instances-at-once/" : "instances-in-turn/") +
                               c.effect->name + "/" + c.mode + "/u8/4K";
      configure(benchmark::RegisterBenchmark(name.c_str(), [c, atOnce](benchmark::State& s) {
        Instances(s, c, atOnce ? 3 : 10, atOnce);
      }));
    }
  for (const bool oneThread : {false, true})
    for (const auto& [c, depths] : RenderCases())
      for (const char* depth : depths)
        for (const benchutil::Frame& size : benchutil::kFrames) {
          const std::string name = std::string("RenderMemory/fresh-process/") + c.effect->name +
                                   "/" + c.mode + "/" + DepthName(depth) + "/" + size.label +
                                   (oneThread ? "/threads:1" : "/threads:all");
          configure(benchmark::RegisterBenchmark(
              name.c_str(), [c = c, depth, &size, oneThread](benchmark::State& s) {
                FreshProcess(s, c, depth, size, oneThread);
              }));
        }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
