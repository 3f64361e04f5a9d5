// A stereo match through the stand-in host: the VantrelStereo bundle renders the Target view
// matched to a MatchTo view (a real stereo pair, the Target graded warmer and darker:
// bench_photos.h) at 1920x1080 and 4096x2160, in 8-bit and float, for each local match mode (the
// local stage aligns the views with the forward mesh warp), for the wider-baseline global mode
// without a local stage (the inverse warp) and for the effect's default (the gain and offset
// global stage alone), on one processor and on all; and, on all, the L*a*b* histogram modes on
// float views exposed 64 times (a scene-linear plate, which takes the exact rank match). On one processor the host is Nuke
// with a processor count of 1, which the plug-in takes at load; on all the host is an unknown one,
// and the plug-in splits its rows over its own worker pool on every processor (the stand-in's
// Nuke would start new threads for every parallel loop).
//
// Where OpenCV is installed a pipeline of comparable work runs on the same frames in the same
// run, on as many threads: both views to float and to half size, grey, DIS optical flow (medium
// preset), remap of the MatchTo view by the flow, the per-channel difference blurred with
// GaussianBlur, brought to full size and added to the Target. That is less work than ours, so the
// summary labels it a pipeline ("OpenCV_pipeline") and holds our time over its time (below 1:
// faster). Both sides are warmed by one untimed call and then called in turn, at least five times
// (bench_effect_rig.h, which also times the first render in fresh processes). The default mode
// does none of that work and runs alone. Beside the pipeline-only row, an "/equal-work" row adds
// to the pipeline the work it leaves out, timed in the same calls: for the local modes the
// colour-transfer fill (OpenCVFill, bench_stereo_fill.h: the same levels, iterations and masked
// pixels as the fill of ours on the pair, taken from the local stage run in this process with the
// effect's options), for the wider-baseline mode the histogram transfers (OpenCV's histogram
// counts and table applies, one round of each for every round of ours: OpenCVHistogramRounds).
//
// The "StereoFill/..." cases time that fill alone, ours and OpenCV's in turn on each pair's
// captured images, with its floor beside it: the fill's pixel-steps at the cost of a step whose
// rows stay in the first-level ("floor_L1_ms") or the second-level cache ("floor_L2_ms"), over
// the threads; "x_floor" is the fill's time over the second.
//
// Every render takes another pair of views (the next frame of the sequence: the window pans and
// the grade drifts), so many that they never fit in the last-level cache together
// (bench_effect_rig.h); OpenCV's side takes the same pair.
//
// Each line's note gives the peak memory of a render: the high-water mark of the memory the
// plug-in holds through the host's memory suite (every image, level and scratch of the library)
// over a fresh host's first render, and beside it the growth of the process's resident
// high-water mark over that render (the kernel's mark is reset just before it), which also counts
// what the plug-in takes from the heap directly but misses memory the C library reuses. The
// heap keeps its default setting; the stand-in host keeps large blocks freed for reuse (as a
// host's pool would), so only a process's first case shows its resident growth in full: run one
// case alone for that figure. "held" is what the plug-in still holds through the memory suite
// once the render has returned: it stays resident under whatever the host does next with the
// frame (writing it, caching it), on top of the host's own images.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_effect_rig.h"
#include "bench_stereo_fill.h"
#include "bench_util.h"
#include "host/StandInHost.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using standin::ImageBuffer;

struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{1920, 1080}, {4096, 2160}};

// What the render runs: a local match mode with the default global mode, or the wider-baseline
// global mode alone.
struct Mode {
  const char* name;
  int localMatchMode;
  int globalMode;
  bool pipeline; // the OpenCV pipeline stands beside it
  // Float views exposed so far up (a scene-linear plate) that the histogram stage takes the exact
  // rank match: ours alone, on all processors.
  float exposure = 1.0f;
};
constexpr Mode kModes[] = {
    {"forward/refinement", 1, 2, true},
    {"forward/less-detailed", 2, 2, true},
    {"forward/more-detailed", 3, 2, true},
    {"inverse/wider-baseline", 0, 3, true},
    {"global/gain-offset-default", 0, 2, false},
    {"inverse/wider-baseline-lab-x64", 0, 5, false, 64.0f},
    {"global/lab-histogram-x64", 0, 6, false, 64.0f},
};

// The process's resident set and its high-water mark in kB (Linux), 0 where unknown.
int64_t StatusKB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0) return std::atoll(line.c_str() + key.size());
  return 0;
}

// Resets the kernel's high-water mark of the resident set to the present size.
bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

#ifdef VANTREL_HAVE_OPENCV
// The OpenCV pipeline on the same frames, one call per operator(). The steps OpenCV runs on one
// thread whatever cv::setNumThreads says (convertTo, split, add, subtract, the float GaussianBlur)
// run over stripes of rows on OpenCV's own threads, as many as ours has. A stripe is a view into
// the whole image, so the blur reads the rows beyond its stripe and extrapolates only at the
// image's own edges: every step gives the pixels one call over the image gives (checked by Same).
struct OpenCVPipeline {
  OpenCVPipeline(const ImageBuffer& target, const ImageBuffer& matchTo)
      : bytes(target.depth == kOfxBitDepthByte), type(bytes ? CV_8UC4 : CV_32FC4),
        t(target.height, target.width, type, target.data, static_cast<size_t>(target.rowBytes)),
        m(matchTo.height, matchTo.width, type, matchTo.data, static_cast<size_t>(matchTo.rowBytes)),
        half(t.cols / 2, t.rows / 2), gridX(half, CV_32FC1), gridY(half, CV_32FC1),
        dis(cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)) {
    // The pixel grid of the half-size level, to which the flow is added.
    for (int y = 0; y < half.height; ++y)
      for (int x = 0; x < half.width; ++x) {
        gridX.at<float>(y, x) = static_cast<float>(x);
        gridY.at<float>(y, x) = static_cast<float>(y);
      }
    // Every image a striped step writes exists before it: a stripe writes into its rows of it.
    tf.create(t.size(), CV_32FC4);
    mf.create(t.size(), CV_32FC4);
    tg8.create(half, CV_8UC1);
    mg8.create(half, CV_8UC1);
    for (cv::Mat& p : parts) p.create(half, CV_32FC1);
    mapX.create(half, CV_32FC1);
    mapY.create(half, CV_32FC1);
    diff.create(half, CV_32FC4);
    blurred.create(half, CV_32FC4);
    out.create(t.size(), CV_32FC4);
    if (bytes) out8.create(t.size(), CV_8UC4);
  }
  // f(first row, end row) over the rows of an image of the given height.
  template <class F> void Stripes(int rows, F f) const {
    benchutil::OpenCVStripes(rows, stripes, [&](int, int y0, int y1) {
      if (y1 > y0) f(y0, y1);
    });
  }
  static void ConvertRows(const cv::Mat& from, cv::Mat& to, int type, double scale, int y0,
                          int y1) {
    cv::Mat rows = to.rowRange(y0, y1);
    from.rowRange(y0, y1).convertTo(rows, type, scale);
  }
  void operator()() {
    Prepare();
    dis->calc(tg8, mg8, flow);
    Finish();
  }
  // Both views to float, to half size and to 8-bit grey.
  void Prepare() {
    const double scale = bytes ? 1.0 / 255.0 : 1.0;
    Stripes(t.rows, [&](int y0, int y1) {
      ConvertRows(t, tf, CV_32FC4, scale, y0, y1);
      ConvertRows(m, mf, CV_32FC4, scale, y0, y1);
    });
    cv::resize(tf, th, half, 0, 0, cv::INTER_AREA);
    cv::resize(mf, mh, half, 0, 0, cv::INTER_AREA);
    cv::cvtColor(th, tg, cv::COLOR_RGBA2GRAY);
    cv::cvtColor(mh, mg, cv::COLOR_RGBA2GRAY);
    Stripes(half.height, [&](int y0, int y1) {
      ConvertRows(tg, tg8, CV_8UC1, 255.0, y0, y1);
      ConvertRows(mg, mg8, CV_8UC1, 255.0, y0, y1);
    });
  }
  // From the flow to the result.
  void Finish() {
    Stripes(half.height, [&](int y0, int y1) {
      cv::Mat p[2] = {parts[0].rowRange(y0, y1), parts[1].rowRange(y0, y1)};
      cv::split(flow.rowRange(y0, y1), p);
      cv::Mat x = mapX.rowRange(y0, y1), y = mapY.rowRange(y0, y1);
      cv::add(gridX.rowRange(y0, y1), p[0], x);
      cv::add(gridY.rowRange(y0, y1), p[1], y);
    });
    cv::remap(mh, aligned, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    Stripes(half.height, [&](int y0, int y1) {
      cv::Mat d = diff.rowRange(y0, y1);
      cv::subtract(aligned.rowRange(y0, y1), th.rowRange(y0, y1), d);
    });
    // Not in place: a stripe reads the rows of its neighbours' stripes.
    Stripes(half.height, [&](int y0, int y1) {
      cv::Mat b = blurred.rowRange(y0, y1);
      cv::GaussianBlur(diff.rowRange(y0, y1), b, cv::Size(0, 0), 2.0);
    });
    cv::resize(blurred, up, t.size(), 0, 0, cv::INTER_LINEAR);
    Stripes(t.rows, [&](int y0, int y1) {
      cv::Mat o = out.rowRange(y0, y1);
      cv::add(tf.rowRange(y0, y1), up.rowRange(y0, y1), o);
      // Into its own image: converting in place would swap out's type every call, so the float
      // sum would land in fresh pages each time.
      if (bytes) ConvertRows(out, out8, CV_8UC4, 255.0, y0, y1);
    });
  }
  // The result of the last call.
  const cv::Mat& result() const { return bytes ? out8 : out; }
  // Whether the steps over stripes give the pixels of each step over the whole image. The flow
  // is left out: DIS itself gives slightly different flows from call to call.
  bool Same() {
    const int striped = stripes;
    stripes = 1;
    Prepare();
    const cv::Mat prepared[4] = {tf.clone(), mf.clone(), tg8.clone(), mg8.clone()};
    stripes = striped;
    Prepare();
    bool same = true;
    for (const auto& [whole, image] :
         {std::pair{&prepared[0], &tf}, std::pair{&prepared[1], &mf}, std::pair{&prepared[2], &tg8},
          std::pair{&prepared[3], &mg8}})
      same = same && cv::norm(*whole, *image, cv::NORM_INF) == 0.0;
    dis->calc(tg8, mg8, flow);
    Finish();
    const cv::Mat finished = result().clone();
    stripes = 1;
    Finish();
    same = same && cv::norm(finished, result(), cv::NORM_INF) == 0.0;
    stripes = striped;
    return same;
  }
  bool bytes;
  int type;
  int stripes = benchutil::OpenCVStripeCount();
  cv::Mat t, m;
  cv::Size half;
  cv::Mat gridX, gridY;
  cv::Ptr<cv::DISOpticalFlow> dis;
  cv::Mat tf, mf, th, mh, tg, mg, tg8, mg8, flow, parts[2], mapX, mapY, aligned, diff, blurred, up,
      out, out8;
};

// The histogram work of the wider-baseline global stage, which the pipeline leaves out: our two
// histogram transfers take two rounds each on these frames (a round counts the three colour
// channels and applies their tables), so OpenCV's side runs kHistogramRounds rounds of the same
// work over a full-size view, each a striped calcHist of the three channels (256 bins) and a
// striped cv::LUT. cv::LUT reads 8-bit values only: a float view is brought to 8 bits for it and
// back to float, as the result ours writes is float.
constexpr int kHistogramRounds = 4;

struct OpenCVHistogramRounds {
  explicit OpenCVHistogramRounds(const OpenCVPipeline& pipeline)
      : bytes(pipeline.bytes), lut(1, 256, CV_8UC4), parts(pipeline.stripes) {
    for (int i = 0; i < 256; ++i) lut.at<cv::Vec4b>(0, i) = cv::Vec4b(255 - i, i, i / 2, i);
    applied.create(pipeline.t.size(), pipeline.type);
    if (!bytes) {
      levels.create(pipeline.t.size(), CV_8UC4);
      mapped.create(pipeline.t.size(), CV_8UC4);
    }
  }
  void operator()(const OpenCVPipeline& pipeline) {
    const cv::Mat& view = pipeline.t;
    const int histSize[] = {256};
    const float byteRange[] = {0.0f, 256.0f};
    const float floatRange[] = {0.0f, 1.0f + 1.0f / 255.0f};
    const float* ranges[] = {bytes ? byteRange : floatRange};
    for (int round = 0; round < kHistogramRounds; ++round) {
      benchutil::OpenCVStripes(view.rows, pipeline.stripes, [&](int i, int y0, int y1) {
        const cv::Mat rows = view.rowRange(y0, y1);
        for (int k = 0; k < 3; ++k)
          cv::calcHist(&rows, 1, &k, cv::noArray(), parts[i][k], 1, histSize, ranges);
      });
      for (int k = 0; k < 3; ++k) {
        parts[0][k].copyTo(hist[k]);
        for (size_t i = 1; i < parts.size(); ++i) hist[k] += parts[i][k];
      }
      benchutil::OpenCVStripes(view.rows, pipeline.stripes, [&](int, int y0, int y1) {
        cv::Mat out = applied.rowRange(y0, y1);
        if (bytes) {
          cv::LUT(view.rowRange(y0, y1), lut, out);
          return;
        }
        cv::Mat l = levels.rowRange(y0, y1), m = mapped.rowRange(y0, y1);
        view.rowRange(y0, y1).convertTo(l, CV_8UC4, 255.0);
        cv::LUT(l, lut, m);
        m.convertTo(out, CV_32FC4, 1.0 / 255.0);
      });
    }
  }
  bool bytes;
  cv::Mat lut, applied, levels, mapped, hist[3];
  std::vector<std::array<cv::Mat, 3>> parts;
};
#endif

// The fills of a mode's local stage on each pair of views, the stage run in this process with the
// match's defaults: ok false where a run failed.
struct StereoFillCapture {
  bool ok = false;
  std::vector<benchutil::StereoFillInputs> fills;
};
StereoFillCapture CaptureFills(const Mode& mode, const benchutil::FramePairs& views) {
  StereoFillCapture capture;
  for (size_t i = 0; i < views.first.size(); ++i) {
    capture.fills.push_back(
        benchutil::CaptureStereoFill(*views.first[i], *views.second[i], mode.localMatchMode));
    if (!capture.fills.back().mask) return capture;
  }
  // What the stage keeps for its next run, which this process never makes.
  QVMemReleaseKept();
  capture.ok = true;
  return capture;
}

void Run(benchmark::State& state, const Mode& mode, const char* depth, Size size, int threads,
         const std::string& name) {
  const unsigned processors = threads > 0 ? static_cast<unsigned>(threads)
                                          : std::max(1u, std::thread::hardware_concurrency());
  standin::HostProfile profile =
      threads == 1 ? standin::HostProfile::Nuke() : standin::HostProfile::Unknown();
  profile.cpuCount = processors;
  // The bundle stays loaded once loaded, with the worker pool its first load sized: an
  // all-thread case after a one-thread first load would measure one thread.
  auto& firstForAll = benchutil::EffectRig::FirstLoadedForAllThreads();
  const bool firstLoad = !benchutil::BundleResident(VANTREL_STEREO_BUNDLE);
  if (threads != 1 && !firstLoad && !firstForAll[VANTREL_STEREO_BUNDLE]) {
    state.SkipWithError("the bundle stayed loaded: its thread count may be an earlier case's");
    return;
  }
  standin::Host host(profile);
  std::string error;
  auto plugin = host.loadPlugin(VANTREL_STEREO_BUNDLE, &error);
  if (!plugin || plugin->load() != kOfxStatOK || plugin->describe() != kOfxStatOK ||
      plugin->describeInContext(kOfxImageEffectContextGeneral) != kOfxStatOK) {
    state.SkipWithError(("cannot load the bundle: " + error).c_str());
    return;
  }
  if (firstLoad) firstForAll[VANTREL_STEREO_BUNDLE] = threads != 1;
  auto instance = plugin->createInstance(kOfxImageEffectContextGeneral);
  if (!instance) {
    state.SkipWithError("cannot create an instance");
    return;
  }
  const int64_t viewBytes = int64_t(size.w) * size.h * 4 * standin::BytesPerChannel(depth);
  const int pairs = benchutil::CycledFrameCount(viewBytes, 2);
  const benchutil::FramePairs views = benchutil::StereoSequence(
      benchutil::Frame{size.w, size.h, ""}, depth, pairs, benchutil::FirstRenderOnly());
  if (!views.missing.empty()) {
    state.SkipWithError(views.missing.c_str());
    return;
  }
  const auto& targets = views.first;
  const auto& matchTos = views.second;
  if (mode.exposure != 1.0f)
    for (const auto* list : {&targets, &matchTos})
      for (const auto& v : *list)
        for (int y = 0; y < v->height; ++y) {
          float* p = reinterpret_cast<float*>(v->pixel(v->x1, v->y1 + y));
          for (int x = 0; x < v->width * 4; ++x)
            if (x % 4 != 3) p[x] *= mode.exposure;
        }
  auto target = targets.front();
  auto matchTo = matchTos.front();
  instance->clip("Target")->connect(target);
  instance->clip("MatchTo")->connect(matchTo);
  instance->setOutput(ImageBuffer::Create(size.w, size.h, depth, kOfxImageComponentRGBA));
  instance->param("gammaSpace")->setValue({{0.0}, {}});
  instance->param("globalMode")->setValue({{double(mode.globalMode)}, {}});
  instance->param("localMatchMode")->setValue({{double(mode.localMatchMode)}, {}});

  // The render with the i-th pair of views, ours and OpenCV's alike (OpenCV's side runs first).
  // This process's first render (untimed: it starts the pool) measures the peak memory.
  double peakMB = 0.0, heldMB = 0.0, residentMB = 0.0;
  auto ours = [&](size_t pair) {
    instance->clip("Target")->connect(targets[pair % targets.size()]);
    instance->clip("MatchTo")->connect(matchTos[pair % matchTos.size()]);
    const bool measure = pair == 0 && !benchutil::FirstRenderOnly();
    const bool peakKnown = measure && ResetPeakResident();
    const int64_t before = measure ? StatusKB("VmRSS") : 0;
    const OfxStatus status = instance->render(0.0);
    if (measure) {
      residentMB = peakKnown ? static_cast<double>(StatusKB("VmHWM") - before) / 1024.0 : 0.0;
      peakMB = static_cast<double>(host.memory().peakBytes) / (1024.0 * 1024.0);
      heldMB = static_cast<double>(host.memory().liveBytes) / (1024.0 * 1024.0);
    }
    return status == kOfxStatOK && host.messages().empty();
  };
  std::function<void(size_t)> other;
#ifdef VANTREL_HAVE_OPENCV
  std::unique_ptr<OpenCVPipeline> pipeline;
  // The work of ours the pipeline leaves out, on the pair's views after the pipeline, and what it
  // is; the pipeline's part of each timed call where there is such work.
  std::function<void(size_t)> extra;
  const char* extraNote = "";
  std::unique_ptr<OpenCVHistogramRounds> rounds;
  std::vector<std::unique_ptr<benchutil::OpenCVFill>> fills;
  std::vector<double> pipelineSeconds;
  if (mode.pipeline && !benchutil::FirstRenderOnly()) {
    cv::setNumThreads(static_cast<int>(processors));
    pipeline = std::make_unique<OpenCVPipeline>(*target, *matchTo);
    if (!pipeline->Same()) {
      state.SkipWithError("the striped OpenCV pipeline differs from one call a step");
      return;
    }
    other = [&](size_t pair) {
      auto wrap = [&](const ImageBuffer& view) {
        return cv::Mat(view.height, view.width, pipeline->type, view.data,
                       static_cast<size_t>(view.rowBytes));
      };
      pipeline->t = wrap(*targets[pair % targets.size()]);
      pipeline->m = wrap(*matchTos[pair % matchTos.size()]);
      const auto t0 = std::chrono::steady_clock::now();
      (*pipeline)();
      if (extra) {
        if (pair > 0)
          pipelineSeconds.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        extra(pair);
      }
    };
    if (mode.globalMode == 3) {
      rounds = std::make_unique<OpenCVHistogramRounds>(*pipeline);
      extra = [&](size_t) { (*rounds)(*pipeline); };
      extraNote = "the OpenCV pipeline and its histogram rounds";
    } else if (mode.localMatchMode > 0) {
      // The fill of each pair as the local stage of ours makes it, on OpenCV's own views: at full
      // size its float views, at half size its aligned MatchTo view and its Target.
      const StereoFillCapture capture = CaptureFills(mode, views);
      if (!capture.ok) {
        state.SkipWithError("the local stage run in this process failed");
        return;
      }
      for (const auto& fill : capture.fills)
        fills.push_back(std::make_unique<benchutil::OpenCVFill>(
            benchutil::MaskMat(*fill.mask), fill.iterations, pipeline->stripes));
      extra = [&](size_t pair) {
        const bool full = mode.localMatchMode == 3;
        (*fills[pair % fills.size()])(full ? pipeline->mf : pipeline->aligned,
                                      full ? pipeline->tf : pipeline->th);
      };
      extraNote = "the OpenCV pipeline and the fill's work";
    }
  }
#endif
  const auto cool = [&](size_t pair) {
    benchutil::EvictFromCaches(*targets[pair % targets.size()]);
    benchutil::EvictFromCaches(*matchTos[pair % matchTos.size()]);
  };
  if (benchutil::TimeRenderCase(state, name, ours, other, cool) <= 0.0) return;
#ifdef VANTREL_HAVE_OPENCV
  if (extra) {
    // TimeRenderCase recorded the pipeline with the work it leaves out: that is the equal-work
    // row, and the case's own row holds the pipeline alone, as a pipeline's.
    const std::string equal = name + "/equal-work";
    benchutil::SummaryLine& line = benchutil::Summary()[name];
    benchutil::SummaryLine& same = benchutil::Summary()[equal];
    same.ours = line.ours;
    same.other = line.other;
    same.against = "OpenCV";
    line.other = benchutil::SummarySide{};
    line.other.Add(pipelineSeconds, 1);
    state.counters[std::string("x_") + benchutil::kOpenCVPipeline] = line.Ratio();
    state.counters["x_OpenCV"] = same.Ratio();
    benchutil::NoteSummary(equal, extraNote);
  }
#endif
  state.counters["threads"] = processors;
  state.counters["peak_MB"] = peakMB;
  state.counters["held_MB"] = heldMB;
  state.counters["resident_MB"] = residentMB;
  char note[96];
  std::snprintf(note, sizeof note, "peak %.0f MB, held %.0f MB after (resident +%.0f MB)", peakMB,
                heldMB, residentMB);
  benchutil::NoteSummary(name, note);
  instance.reset();
}

// A local mode's fill alone on all threads: ours and OpenCV's in turn on each pair's captured
// images, with the floor of its steps.
void RunFill(benchmark::State& state, const Mode& mode, const char* depth, Size size,
             const std::string& name) {
  SetProcessorCount(0);
  const int32_t threads = ProcessorCount();
  const int64_t viewBytes = int64_t(size.w) * size.h * 4 * standin::BytesPerChannel(depth);
  const benchutil::FramePairs views = benchutil::StereoSequence(
      benchutil::Frame{size.w, size.h, ""}, depth, benchutil::CycledFrameCount(viewBytes, 2));
  if (!views.missing.empty()) {
    state.SkipWithError(views.missing.c_str());
    return;
  }
  const StereoFillCapture capture = CaptureFills(mode, views);
  if (!capture.ok) {
    state.SkipWithError("the local stage run in this process failed");
    return;
  }
  const auto& fills = capture.fills;
  size_t turn = 0;
  auto ours = [&] {
    const benchutil::StereoFillInputs& f = fills[turn++ % fills.size()];
    PLColorTransferFill(f.target.get(), f.guide.get(), f.mask.get(), nullptr, 0, 1, f.iterations);
  };
#ifdef VANTREL_HAVE_OPENCV
  cv::setNumThreads(threads);
  // OpenCV's side fills copies of the same images.
  struct Side {
    cv::Mat target, guide;
    std::unique_ptr<benchutil::OpenCVFill> fill;
  };
  std::vector<Side> sides;
  auto mat = [](const PLImage& image) {
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_32FC4,
                   const_cast<uint8_t*>(image.RawPixelAddress(0, 0)),
                   static_cast<size_t>(image.rowBytes));
  };
  for (const auto& f : fills) {
    cv::Mat mask(static_cast<int>(f.mask->height), static_cast<int>(f.mask->width), CV_8UC1,
                 f.mask->RawPixelAddress(0, 0), static_cast<size_t>(f.mask->rowBytes));
    sides.push_back(Side{mat(*f.target).clone(), mat(*f.guide).clone(),
                         std::make_unique<benchutil::OpenCVFill>(mask, f.iterations,
                                                                 benchutil::OpenCVStripeCount())});
  }
  size_t theirTurn = 0;
  benchutil::CompareInTurn(state, name, ours, [&] {
    Side& side = sides[theirTurn++ % sides.size()];
    (*side.fill)(side.target, side.guide);
  });
#else
  benchutil::TimeOurs(state, ours);
#endif
  const benchutil::StepCosts& costs = benchutil::FillStepCosts();
  double steps = 0.0;
  for (const auto& f : fills) steps += static_cast<double>(f.steps);
  steps /= static_cast<double>(fills.size());
  const double floorL1 = steps * costs.l1 / threads * 1e-6,
               floorL2 = steps * costs.l2 / threads * 1e-6;
  const double fillMs = benchutil::Summary()[name].ours.Median() * 1e3;
  state.counters["threads"] = threads;
  state.counters["steps_M"] = steps * 1e-6;
  state.counters["step_ns_L1"] = costs.l1;
  state.counters["step_ns_L2"] = costs.l2;
  state.counters["floor_L1_ms"] = floorL1;
  state.counters["floor_L2_ms"] = floorL2;
  if (fillMs > 0) state.counters["x_floor"] = fillMs / floorL2;
  char note[128];
  std::snprintf(note, sizeof note,
                "%.0f M steps; floor %.1f ms (L2), %.1f ms (L1); fill/floor %.2f", steps * 1e-6,
                floorL2, floorL1, fillMs / floorL2);
  benchutil::NoteSummary(name, note);
}

// One benchmark per mode, depth, frame size and thread count, named after all four; every
// all-thread case first: the bundle's first load sizes its pool for them, and a one-thread case
// (a one-processor host) leaves settings in the loaded bundle that a later case would inherit.
bool RegisterAll() {
  const struct {
    const char* depth;
    const char* name;
  } depths[] = {{kOfxBitDepthByte, "u8"}, {kOfxBitDepthFloat, "f32"}};
  for (int threads : {0, 1})
    for (const Mode& mode : kModes)
      for (const auto& d : depths)
        for (const Size& size : kSizes) {
          if (mode.exposure != 1.0f && (threads == 1 || std::string(d.name) != "f32")) continue;
          const std::string name = std::string("StereoMatch/") + mode.name + "/" + d.name + "/" +
                                   std::to_string(size.w) + "x" + std::to_string(size.h) +
                                   (threads == 1 ? "/threads:1" : "/threads:all");
          const Mode* m = &mode;
          const char* depth = d.depth;
          benchutil::ConfigureRenderCase(benchmark::RegisterBenchmark(
              name.c_str(), [m, depth, size, threads, name](benchmark::State& s) {
                Run(s, *m, depth, size, threads, name);
              }));
        }
  // The local modes' fills alone (they never load the bundle).
  for (const Mode& mode : kModes)
    for (const auto& d : depths)
      for (const Size& size : kSizes) {
        if (mode.localMatchMode == 0) continue;
        const std::string name = std::string("StereoFill/") + (mode.name + 8) + "/" + d.name + "/" +
                                 std::to_string(size.w) + "x" + std::to_string(size.h) +
                                 "/threads:all";
        const Mode* m = &mode;
        const char* depth = d.depth;
        benchmark::RegisterBenchmark(
            name.c_str(),
            [m, depth, size, name](benchmark::State& s) { RunFill(s, *m, depth, size, name); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(6);
      }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
