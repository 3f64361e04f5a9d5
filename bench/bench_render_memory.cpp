// Memory as a host sees it, each case in a process of its own: the process forks before it loads
// anything, and the child loads the bundle in the stand-in host, renders and reports. A process
// that has rendered other cases before would hide what a fresh one pays: the C library raises
// its mapping thresholds after large blocks are freed and then keeps later ones.
//
// instances-in-turn: ten instances of the effect render a 4K 8-bit frame one after the other;
//   "held_one_MB" is what the plug-in holds through the host's memory suite once the first has
//   rendered, "held_ten_MB" once the tenth has, "ratio" the second over the first (the instances
//   share the working memory of their renders: about 1).
// instances-at-once: three instances render the frame at the same time, each on a host thread of
//   its own, after one rendered alone ("held_one_MB"): "held_three_MB", about three times as
//   much, since renders at once each have a memory of their own.
// fresh-process: one instance renders a sequence of six frames (three different pairs in turn)
//   for every render case of the render benchmarks: "first_pages" are the pages the process
//   faulted in during the first render, "fresh_pages" the mean over the renders after it and
//   "fresh_pages_max" the most any of them faulted in (taken with getrusage; none or nearly).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "host/StandInHost.h"

namespace {

using standin::ImageBuffer;

// The frames of a case: a smooth textured picture for each seed (sums of products of waves along
// x and along y, made from a table a row and a column), moved right by shift pixels and graded by
// gain per channel, opaque.
std::shared_ptr<ImageBuffer> Frame(const benchutil::Frame& size, const char* depth, int seed,
                                   double shift, const double (&gain)[3]) {
  const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
  const double f = 1.0 + 0.17 * seed;
  std::vector<double> across[3][3], down[3][3];
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 3; ++k) {
      across[c][k].resize(static_cast<size_t>(w));
      down[c][k].resize(static_cast<size_t>(h));
    }
    for (int x = 0; x < w; ++x) {
      const double u = x - shift;
      across[c][0][x] = 0.15 * std::sin(0.021 * f * u + 0.7 * c);
      across[c][1][x] = 0.1 * std::sin(0.005 * u + c + seed);
      across[c][2][x] = 0.08 * std::sin(0.3 * u + 0.1 * c);
    }
    for (int y = 0; y < h; ++y) {
      down[c][0][y] = std::cos(0.017 * y - 0.3 * c);
      down[c][1][y] = std::cos(0.009 * f * y);
      down[c][2][y] = std::sin(0.25 * y + 0.2 * c);
    }
  }
  auto image = ImageBuffer::Create(w, h, depth, kOfxImageComponentRGBA);
  const std::string d = depth;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        double v = 1.0;
        if (c < 3) {
          double t = 0.45;
          for (int k = 0; k < 3; ++k) t += across[c][k][x] * down[c][k][y];
          v = std::min(1.0, gain[c] * std::min(0.95, std::max(0.05, t)));
        }
        if (d == kOfxBitDepthByte)
          *image->at<uint8_t>(x, y, c) = static_cast<uint8_t>(v * 255.0 + 0.5);
        else if (d == kOfxBitDepthShort)
          *image->at<uint16_t>(x, y, c) = static_cast<uint16_t>(v * 65535.0 + 0.5);
        else
          *image->at<float>(x, y, c) = static_cast<float>(v);
      }
  return image;
}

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
  double seconds = 0.0; // per render
  int64_t firstPages = 0, pagesAfter = 0, pagesAfterMax = 0, rendersAfter = 0;
  double heldOne = 0.0, heldMany = 0.0; // MB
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

constexpr double kPlain[3] = {1.0, 1.0, 1.0};
constexpr double kGraded[3] = {0.85, 1.0, 1.15};

// The frame pair of a seed: for the stereo match the second view is the first seen 6 pixels
// further and graded; for the colour effects the reference is another picture, graded.
std::pair<std::shared_ptr<ImageBuffer>, std::shared_ptr<ImageBuffer>>
Pair(const Case& c, const benchutil::Frame& size, const char* depth, int seed) {
  const bool stereo = c.effect == &kStereo;
  return {Frame(size, depth, seed, 0.0, kPlain),
          Frame(size, depth, stereo ? seed : seed + 7, stereo ? 6.0 : 0.0, kGraded)};
}

bool Rendered(standin::Host& host, standin::Instance& instance) {
  return instance.render(0.0) == kOfxStatOK && host.messages().empty();
}

void FreshProcess(benchmark::State& state, const Case& c, const char* depth,
                  const benchutil::Frame& size, bool oneThread) {
  constexpr int kRenders = 6, kPairs = 3;
  Report r;
  for (auto _ : state) {
    r = InChild([&] {
      Report out;
      Started s;
      if (!s.start(*c.effect, oneThread, 1)) return out;
      standin::Instance& instance = *s.instances.front();
      std::vector<std::pair<std::shared_ptr<ImageBuffer>, std::shared_ptr<ImageBuffer>>> pairs;
      for (int p = 0; p < kPairs; ++p) pairs.push_back(Pair(c, size, depth, p));
      if (!Prepare(instance, c, s.clips, pairs[0].first, pairs[0].second)) return out;
      instance.setOutput(ImageBuffer::Create(static_cast<int>(size.width),
                                             static_cast<int>(size.height), depth,
                                             kOfxImageComponentRGBA));
      double seconds = 0.0;
      for (int i = 0; i < kRenders; ++i) {
        const auto& [first, second] = pairs[i % kPairs];
        instance.clip(s.clips[0])->connect(first);
        if (c.store == Store::kNo) instance.clip(s.clips[1])->connect(second);
        const int64_t pages = benchutil::PagesFaulted();
        const auto t0 = std::chrono::steady_clock::now();
        if (!Rendered(*s.host, instance)) return out;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int64_t faulted = benchutil::PagesFaulted() - pages;
        if (i == 0) {
          out.firstPages = faulted;
        } else {
          out.pagesAfter += faulted;
          out.pagesAfterMax = std::max(out.pagesAfterMax, faulted);
          ++out.rendersAfter;
        }
      }
      out.seconds = seconds / kRenders;
      out.ok = true;
      return out;
    });
    if (!r.ok) {
      state.SkipWithError("the renders failed in the child process (or it has no such build)");
      return;
    }
    state.SetIterationTime(r.seconds);
  }
  state.counters["first_pages"] = static_cast<double>(r.firstPages);
  state.counters["fresh_pages"] =
      static_cast<double>(r.pagesAfter) / static_cast<double>(std::max<int64_t>(1, r.rendersAfter));
  state.counters["fresh_pages_max"] = static_cast<double>(r.pagesAfterMax);
}

// Instances of the case in one host: in turn (count of them, one after the other) or at once
// (one alone first, then count of them together).
void Instances(benchmark::State& state, const Case& c, int count, bool atOnce) {
  const benchutil::Frame& size = benchutil::k4K;
  const char* depth = kOfxBitDepthByte;
  Report r;
  for (auto _ : state) {
    r = InChild([&] {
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
      const auto t0 = std::chrono::steady_clock::now();
      if (!Rendered(*s.host, *s.instances.front())) return out;
      out.heldOne = s.heldMB();
      if (atOnce) {
        std::vector<std::thread> threads;
        std::vector<char> done(static_cast<size_t>(count), 0);
        for (int i = 0; i < count; ++i)
          threads.emplace_back([&, i] {
            done[static_cast<size_t>(i)] = s.instances[i]->render(0.0) == kOfxStatOK;
          });
        for (std::thread& t : threads) t.join();
        for (char d : done)
          if (!d) return out;
      } else {
        for (size_t i = 1; i < s.instances.size(); ++i)
          if (!Rendered(*s.host, *s.instances[i])) return out;
      }
      out.heldMany = s.heldMB();
      out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      out.ok = s.host->messages().empty();
      return out;
    });
    if (!r.ok) {
      state.SkipWithError("the renders failed in the child process");
      return;
    }
    state.SetIterationTime(r.seconds);
  }
  state.counters["held_one_MB"] = r.heldOne;
  if (atOnce) {
    state.counters["held_three_MB"] = r.heldMany;
  } else {
    state.counters["held_ten_MB"] = r.heldMany;
    state.counters["ratio"] = r.heldOne > 0.0 ? r.heldMany / r.heldOne : 0.0;
  }
}

// Every render case of the render benchmarks.
std::vector<std::pair<Case, std::vector<const char*>>> RenderCases() {
  const std::vector<const char*> colourDepths = {kOfxBitDepthByte, kOfxBitDepthShort,
                                                 kOfxBitDepthFloat};
  std::vector<std::pair<Case, std::vector<const char*>>> cases;
  const char* const basic[] = {"mean-shift", "gain-offset", "histogram-1", "histogram-2"};
  for (int m = 0; m < 4; ++m)
    cases.push_back({{&kColorBasic, basic[m], {{"gammaSpace", 0}, {"transferMethod", m + 1}}},
                     colourDepths});
  cases.push_back({{&kColorBasic, "stored-analysis", {{"gammaSpace", 0}, {"transferMethod", 1}},
                    Store::kColorBasic},
                   colourDepths});
  const char* const plus[] = {"mean-shift", "gain-offset", "histogram-lab", "histogram-rgb",
                              "colour-matrix"};
  for (int m = 0; m < 5; ++m)
    cases.push_back(
        {{&kColorPlus, plus[m], {{"matchMode", 0}, {"gammaSpace", 0}, {"transferMethod", m}}},
         colourDepths});
  for (const auto& [name, method, store] :
       {std::tuple{"mean-shift/live", 1, Store::kNo}, {"mean-shift/stored", 1, Store::kColor},
        {"histogram-1/live", 3, Store::kNo}, {"histogram-2/live", 4, Store::kNo}})
    cases.push_back(
        {{&kColor, name, {{"gammaSpace", 0}, {"frameToMatch", 0}, {"transferMethod", method}},
          store},
         colourDepths});
  for (const auto& [name, local, global] :
       {std::tuple{"forward/refinement", 1, 2}, {"forward/less-detailed", 2, 2},
        {"forward/more-detailed", 3, 2}, {"inverse/wider-baseline", 0, 3},
        {"global/gain-offset-default", 0, 2}})
    cases.push_back({{&kStereo,
                      name,
                      {{"gammaSpace", 0}, {"globalMode", global}, {"localMatchMode", local}}},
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
      {&kColorBasic, "histogram-2-lab", {{"gammaSpace", 0}, {"transferMethod", 4}, {"colorSpace", 1}}},
      {&kColorPlus, "histogram-lab", {{"matchMode", 0}, {"gammaSpace", 0}, {"transferMethod", 2}}},
      {&kStereo, "forward/less-detailed", {{"gammaSpace", 0}, {"globalMode", 2}, {"localMatchMode", 2}}},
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
