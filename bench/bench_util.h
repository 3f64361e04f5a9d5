#pragma once
// Helpers shared by the benchmark programs: the frame sizes they run on and the registration of
// a case per frame, a textured picture, the thread count of both libraries, the timing of an
// operation beside OpenCV in the same run and the summary of the ratios every program prints.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace benchutil {

// The frame sizes of the benchmarks, and the label that names each: every case of a frame has
// the segment "/<label>" in its name (scripts/demo.sh runs the HD cases).
struct Frame {
  int64_t width, height;
  const char* label;
};
inline constexpr Frame kFrames[] = {{1920, 1080, "HD"}, {4096, 2160, "4K"}};
inline constexpr const Frame& kHD = kFrames[0];
inline constexpr const Frame& k4K = kFrames[1];

// Registers body(state, frame) as the case "<name>/<label>" for each of the frames (all by
// default) and hands each registration to configure for its arguments and units.
template <class Body, class Configure>
void RegisterPerFrame(const std::string& name, Body body, Configure configure,
                      std::initializer_list<const Frame*> frames = {&kFrames[0], &kFrames[1]}) {
  for (const Frame* frame : frames) {
    const std::string full = name + "/" + frame->label;
    configure(benchmark::RegisterBenchmark(
        full.c_str(), [body, frame](benchmark::State& state) { body(state, *frame); }));
  }
}

// A smooth RGBA picture with texture (8-bit, 16-bit or float), different for each seed, alpha
// full except an 8-pixel border.
// A scene-linear plate made of a frame: a sky rising to 1e4 over its top quarter, and a third of
// its pixels, spread by a hash of their place and seed, lit at 1e3 (its values take the exact
// rank match).
inline void LightPlate(PLImage& image, uint32_t seed = 0) {
  for (int64_t y = 0; y < image.height; ++y) {
    float* p = reinterpret_cast<float*>(image.PixelAddress(0, y));
    const float sky = y < image.height / 4
                          ? std::exp(9.2f * (1.0f - 4.0f * float(y) / float(image.height)))
                          : 1.0f;
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      const uint32_t h = static_cast<uint32_t>(y * image.width + x + seed) * 2654435761u;
      const bool lit = (h >> 16) % 3 == 0;
      for (int k = 0; k < 3; ++k) p[k] = lit ? 1e3f * (1.0f - 0.1f * float(k)) : p[k] * sky;
    }
  }
}

inline void FillTexture(PLImage& img, uint32_t seed) {
  const double f = 0.37 + 0.11 * seed;
  for (int64_t y = 0; y < img.height; ++y) {
    uint8_t* row = img.RawPixelAddress(0, y);
    for (int64_t x = 0; x < img.width; ++x) {
      double v[4];
      v[0] = 0.5 + 0.45 * std::sin(x * 0.003 * f + y * 0.002);
      v[1] = 0.5 + 0.4 * std::cos(y * 0.004 * f - x * 0.001);
      v[2] = std::fmod((x * 7 + y * 13) * 0.00037 * f, 1.0);
      v[3] = (x < 8 || y < 8) ? 0.0 : 1.0;
      for (int c = 0; c < 4; ++c) {
        if (img.pixelType == kPLPixel8) row[4 * x + c] = static_cast<uint8_t>(v[c] * 255 + 0.5);
        if (img.pixelType == kPLPixel16)
          reinterpret_cast<uint16_t*>(row)[4 * x + c] = static_cast<uint16_t>(v[c] * 65535 + 0.5);
        if (img.pixelType == kPLPixelFloat)
          reinterpret_cast<float*>(row)[4 * x + c] = static_cast<float>(v[c]);
      }
    }
  }
}

// The summary every program prints at its end (bench_main.cpp): for each case, our time beside
// the time of the same work on the other side, as ours / other (below 1: ours is faster). The
// other side is OpenCV, or a reference named in the line (memcpy on as many threads, the same
// work on fewer threads). Google Benchmark calls a case several times while it settles the
// iteration count; only the calls with the most iterations (the reported ones, one per
// repetition) count, and the summary shows their median.
struct SummarySide {
  int64_t iterations = 0;
  std::vector<double> seconds;
  // samples: seconds per call, from a run of n iterations.
  void Add(const std::vector<double>& samples, int64_t n) {
    if (n < iterations) return;
    if (n > iterations) seconds.clear();
    iterations = n;
    seconds.insert(seconds.end(), samples.begin(), samples.end());
  }
  void Add(double s, int64_t n) { Add(std::vector<double>{s}, n); }
  double Median() const {
    if (seconds.empty()) return 0.0;
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
  }
  // The spread of the samples: the fastest and the slowest.
  double Min() const {
    return seconds.empty() ? 0.0 : *std::min_element(seconds.begin(), seconds.end());
  }
  double Max() const {
    return seconds.empty() ? 0.0 : *std::max_element(seconds.begin(), seconds.end());
  }
};

// The label of rows whose two sides do different work to reach one result (our pipeline beside
// the nearest OpenCV pipeline): their counter is "x_OpenCV_pipeline" and the summary says "vs the
// OpenCV pipeline", so that they are never read as like-for-like "x_OpenCV" rows.
inline constexpr const char* kOpenCVPipeline = "OpenCV_pipeline";

struct SummaryLine {
  SummarySide ours, other;
  std::string against = "OpenCV";
  std::string note; // what differs between the sides, such as the filter work per pixel
  double Ratio() const {
    const double o = other.Median();
    return ours.seconds.empty() || o <= 0 ? 0.0 : ours.Median() / o;
  }
};

inline std::map<std::string, SummaryLine>& Summary() {
  static std::map<std::string, SummaryLine> lines;
  return lines;
}

// Records the other side of the key: seconds per call over the case's iterations.
inline void RecordOther(benchmark::State& state, const std::string& key, double seconds,
                        const char* against = "OpenCV") {
  SummaryLine& line = Summary()[key];
  line.other.Add(seconds, state.iterations());
  line.against = against;
}

inline void NoteSummary(const std::string& key, const std::string& note) {
  Summary()[key].note = note;
}

// Records our side of the key and, once the other side is known, shows the ratio so far as the
// case's counter "x_<other>" (ours / other, below 1: ours is faster).
inline void ReportRatio(benchmark::State& state, const std::string& key, double ours) {
  SummaryLine& line = Summary()[key];
  line.ours.Add(ours, state.iterations());
  if (const double ratio = line.Ratio(); ratio > 0) state.counters["x_" + line.against] = ratio;
}

// Times our side and the other side in turn, one call of each per iteration after one untimed
// call of each (pages, pools and caches exist before the timing on both sides), so that both
// meet the same moment of a shared machine whose load changes from second to second. Records
// every call of the case's last run for the summary (medians) and reports our time as the
// iteration time: the case must use manual time.
template <class Ours, class Other>
void CompareInTurn(benchmark::State& state, const std::string& key, Ours ours, Other other,
                   const char* against = "OpenCV") {
  using Clock = std::chrono::steady_clock;
  other();
  ours();
  std::vector<double> oursSeconds, otherSeconds;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    other();
    const auto t1 = Clock::now();
    ours();
    const auto t2 = Clock::now();
    otherSeconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    oursSeconds.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(oursSeconds.back());
  }
  SummaryLine& line = Summary()[key];
  line.against = against;
  line.other.Add(otherSeconds, state.iterations());
  line.ours.Add(oursSeconds, state.iterations());
  if (const double ratio = line.Ratio(); ratio > 0) state.counters["x_" + line.against] = ratio;
}

// Pages the process has faulted in so far without reading a file. Taken around a render, it
// tells whether the render still takes fresh pages from the system (a host pays for every one),
// whatever allocator they came through.
inline int64_t PagesFaulted() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Our side alone, timed as CompareInTurn times it (where the other side is not built).
template <class Ours> void TimeOurs(benchmark::State& state, Ours ours) {
  using Clock = std::chrono::steady_clock;
  ours();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// Whole renders by case name (effect, method, depth, frame, threads): seconds per render of the
// reported runs, printed in the summary as milliseconds per frame (the median, the fastest and
// the slowest) and frames per second, with the ratio to the OpenCV pipeline doing the same work
// where the case has one (the summary line of the same name).
inline std::map<std::string, SummarySide>& Renders() {
  static std::map<std::string, SummarySide> renders;
  return renders;
}

// The first render of each case in a process that has rendered nothing before (the bundle just
// loaded, as a host or vantrel-render meets it), by the same names: printed beside the others.
inline std::map<std::string, SummarySide>& FirstRenders() {
  static std::map<std::string, SummarySide> renders;
  return renders;
}

// The command-line option that makes a benchmark program a process timing one case's first
// render (bench_main.cpp takes it off before Google Benchmark reads the rest), and the file that
// process writes the seconds and the pages of that render to: empty in every other run.
inline constexpr const char* kFirstRenderOption = "--vantrel_first_render_to=";
inline std::string& FirstRenderFile() {
  static std::string file;
  return file;
}
inline bool FirstRenderOnly() { return !FirstRenderFile().empty(); }

// Prints the summary; a program without another side says so, so that every program ends with
// one.
inline void PrintSummary() {
  if (!Renders().empty()) {
    size_t width = 6;
    for (const auto& [key, side] : Renders()) width = std::max(width, key.size());
    std::printf("\nRenders: ms per frame, the median of n renders, with the fastest and the "
                "slowest; \"first\" is the first render in a fresh process (the median of a few "
                "processes); the ratio is ours / the OpenCV pipeline doing the same work (below 1: "
                "ours is faster)\n");
    std::printf("%-*s %10s %10s %21s %5s %8s  %s\n", static_cast<int>(width), "render", "first ms",
                "ms/frame", "fastest-slowest ms", "n", "fps", "vs the OpenCV pipeline");
    for (const auto& [key, side] : Renders()) {
      const double seconds = side.Median();
      if (seconds <= 0) continue;
      const auto line = Summary().find(key);
      const double ratio = line == Summary().end() ? 0.0 : line->second.Ratio();
      char ratioText[32] = "-", firstText[32] = "-", spreadText[48];
      if (ratio > 0) std::snprintf(ratioText, sizeof ratioText, "%.3f", ratio);
      const auto first = FirstRenders().find(key);
      if (first != FirstRenders().end() && first->second.Median() > 0)
        std::snprintf(firstText, sizeof firstText, "%.3f", first->second.Median() * 1e3);
      std::snprintf(spreadText, sizeof spreadText, "%.3f-%.3f", side.Min() * 1e3, side.Max() * 1e3);
      std::printf("%-*s %10s %10.3f %21s %5zu %8.2f  %s\n", static_cast<int>(width), key.c_str(),
                  firstText, seconds * 1e3, spreadText, side.seconds.size(), 1.0 / seconds,
                  ratioText);
    }
  }
  std::printf("\nSummary: our time / the other side's (below 1: ours is faster), medians\n");
  size_t width = 4;
  for (const auto& [key, line] : Summary()) width = std::max(width, key.size());
  bool any = false;
  for (const auto& [key, line] : Summary()) {
    if (line.Ratio() <= 0) continue;
    if (!any)
      std::printf("%-*s %10s %10s  %-10s %7s  %s\n", static_cast<int>(width), "case", "ours ms",
                  "other ms", "other", "ratio", "note");
    any = true;
    const bool pipeline = line.against == kOpenCVPipeline;
    std::printf("%-*s %10.3f %10.3f  %-10s %7.3f  %s%s%s\n", static_cast<int>(width), key.c_str(),
                line.ours.Median() * 1e3, line.other.Median() * 1e3,
                pipeline ? "OpenCV" : line.against.c_str(), line.Ratio(),
                pipeline ? "vs the OpenCV pipeline" : "",
                pipeline && !line.note.empty() ? "; " : "", line.note.c_str());
  }
  if (!any) std::printf("(no case of this program has another side in this run)\n");
}

// Sets the thread count of both libraries: 0 means every processor.
inline void UseThreads(int64_t threads) {
  SetProcessorCount(static_cast<int32_t>(threads));
#ifdef VANTREL_HAVE_OPENCV
  cv::setNumThreads(threads > 0 ? static_cast<int>(threads) : -1);
#endif
}

#ifdef VANTREL_HAVE_OPENCV
// Runs f(stripe, firstRow, endRow) over stripes of rows on OpenCV's own threads (cv::parallel_for_, one
// stripe per thread of cv::getNumThreads()), for OpenCV functions that run on one thread whatever
// cv::setNumThreads says: OpenCV's side then has the threads ours has.
template <class F> void OpenCVStripes(int rows, int stripes, F f) {
  if (stripes <= 1) {
    f(0, 0, rows);
    return;
  }
  cv::parallel_for_(
      cv::Range(0, stripes),
      [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i)
          f(i, static_cast<int>(static_cast<int64_t>(rows) * i / stripes),
            static_cast<int>(static_cast<int64_t>(rows) * (i + 1) / stripes));
      },
      stripes);
}
inline int OpenCVStripeCount() { return std::max(1, cv::getNumThreads()); }
#endif

// Seconds per call of f over the benchmark's iterations, after one untimed call that brings the
// destination's pages, the worker pool and any cache into being: every side is timed so.
template <class F> double SecondsPerIteration(benchmark::State& state, F f) {
  f();
  auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    f();
    ++n;
  }
  const double total =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return n ? total / static_cast<double>(n) : 0.0;
}

// Runs the benchmark's loop over f with manual timing, each call timed on its own (and the
// memory clobbered after it); returns the total seconds. Warming is the caller's.
template <class F> double TimeEachCall(benchmark::State& state, F f) {
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    benchmark::ClobberMemory();
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(t);
    total += t;
  }
  return total;
}

} // namespace benchutil
