// A whole graded sequence at 4K rendered frame by frame, as a host renders a shot, through the
// histogram roads in L*a*b* (ColorPlus Histogram LAB, Color and ColorBasic Histogram 2 in
// L*a*b*), on 8-bit and float frames on every processor. The render benchmarks cycle frames and
// report the median render, which hides a frame that takes another, slower road than its
// neighbours; these cases time every frame of the sequence (bench_photos.h's colour sequence: its
// shots in turn, each frame drifting in window, exposure and white balance) and report each
// frame's time and the slowest frame against the median frame.
//
// Timing: one instance renders the sequence in order, frame 0 first (its time is "first_ms", the
// instance's first render: its working memory new), then the whole sequence again kPasses times;
// each frame's time is its median over those passes. Each frame pair is made just before its
// render and flushed out of the caches, as a frame read from disk long before. Counters: "fNN_ms"
// per frame, "median_ms", "slowest_ms", "slowest_frame" and "slowest_x_median" (the slowest
// frame's time over the median frame's). The case's time column is the median frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_effect_rig.h"
#include "bench_photos.h"
#include "bench_util.h"

namespace {

using benchutil::Frame;

// Frames of the sequence (four turns of its three shots, so frames 5 and 11, the third shot,
// come twice each among neighbours of the other two) and the warm passes over it.
constexpr int kSequenceFrames = 12;
constexpr int kPasses = 3;

struct Road {
  const char* name;
  const char* bundle;
  standin::HostProfile (*profile)();
  const char* source;
  const char* reference;
  // Parameters set before the first render, in order.
  std::vector<std::pair<const char*, double>> settings;
};

const std::vector<Road>& Roads() {
  static const std::vector<Road> roads = {
      {"colorplus-histogram-lab",
       VANTREL_COLORPLUS_BUNDLE,
       &standin::HostProfile::Unknown,
       "Source",
       "Reference",
       {{"matchMode", 0}, {"gammaSpace", 0}, {"transferMethod", 2}}},
      {"color-histogram-2-lab",
       VANTREL_COLOR_BUNDLE,
       &standin::HostProfile::Vegas,
       "Foreground",
       "Background",
       {{"gammaSpace", 0}, {"frameToMatch", 0}, {"transferMethod", 4}, {"colorSpace", 1}}},
      {"colorbasic-histogram-2-lab",
       VANTREL_COLORBASIC_BUNDLE,
       &standin::HostProfile::Unknown,
       "Source",
       "Reference",
       {{"gammaSpace", 0}, {"transferMethod", 4}, {"colorSpace", 1}}},
  };
  return roads;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

void Render(benchmark::State& state, const Road& road, const char* depth) {
  using Clock = std::chrono::steady_clock;
  const Frame& size = benchutil::k4K;
  const std::string missing = benchutil::MissingPhotos(benchutil::ColourPhotoNames());
  if (!missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  benchutil::EffectRig rig;
  if (!rig.start(road.profile(), road.bundle)) {
    state.SkipWithError("the bundle did not start");
    return;
  }
  rig.instance->setOutput(standin::ImageBuffer::Create(
      static_cast<int>(size.width), static_cast<int>(size.height), depth, kOfxImageComponentRGBA));
  for (const auto& [name, value] : road.settings) rig.set(name, value);
  // Frame k of the sequence rendered: its seconds, or a negative value when the render failed.
  auto render = [&](int k) {
    auto [source, reference] = benchutil::ColourFrame(size, depth, k, true, false);
    rig.instance->clip(road.source)->connect(source);
    rig.instance->clip(road.reference)->connect(reference);
    benchutil::EvictFromCaches(*source);
    benchutil::EvictFromCaches(*reference);
    const auto t0 = Clock::now();
    const bool ok = rig.instance->render(0.0) == kOfxStatOK && rig.host->messages().empty();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return ok ? seconds : -1.0;
  };
  std::vector<std::vector<double>> times(kSequenceFrames);
  double first = 0.0;
  for (int pass = 0; pass <= kPasses; ++pass)
    for (int k = 0; k < kSequenceFrames; ++k) {
      const double seconds = render(k);
      if (seconds < 0.0) {
        state.SkipWithError(("the render of frame " + std::to_string(k) + " failed").c_str());
        return;
      }
      if (pass == 0 && k == 0)
        first = seconds;
      else if (pass > 0)
        times[static_cast<size_t>(k)].push_back(seconds);
    }
  std::vector<double> perFrame;
  for (const auto& t : times) perFrame.push_back(Median(t));
  const double median = Median(perFrame);
  const auto slowest = std::max_element(perFrame.begin(), perFrame.end());
  for (auto _ : state) state.SetIterationTime(median);
  char label[16];
  for (int k = 0; k < kSequenceFrames; ++k) {
    std::snprintf(label, sizeof label, "f%02d_ms", k);
    state.counters[label] = perFrame[static_cast<size_t>(k)] * 1e3;
  }
  state.counters["first_ms"] = first * 1e3;
  state.counters["median_ms"] = median * 1e3;
  state.counters["slowest_ms"] = *slowest * 1e3;
  state.counters["slowest_frame"] = static_cast<double>(slowest - perFrame.begin());
  state.counters["slowest_x_median"] = *slowest / median;
  state.counters["peak_MB"] = static_cast<double>(rig.host->memory().peakBytes) / (1 << 20);
}

bool RegisterAll() {
  for (const Road& road : Roads())
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
      const std::string name = std::string("GradedSequence/") + road.name + "/" +
                               benchutil::DepthAndThreads(depth, false) + "/" +
                               benchutil::k4K.label;
      benchutil::ConfigureRenderCase(benchmark::RegisterBenchmark(
          name.c_str(), [&road, depth](benchmark::State& s) { Render(s, road, depth); }));
    }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
