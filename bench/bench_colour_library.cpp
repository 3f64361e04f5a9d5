// The colour transfer entry (QVColorTransferRange) for each transfer kind on RGBA frames of
// 8-bit, 16-bit and float, on the benchmark frames, on one thread and on all. Where OpenCV
// has the same statistics transfer (mean shift, gain and offset), the same work through OpenCV
// is called in turn with ours on the same thread count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_util.h"
#include "colour/ColourTransferEntry.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

using namespace benchutil;
constexpr int32_t kTypes[] = {kPLPixel8, kPLPixel16, kPLPixelFloat};
const char* const kTypeNames[] = {"u8", "u16", "f32"};

// Kinds as the effects call them: kind, cut flag.
struct Kind {
  int32_t kind;
  bool cut;
  const char* name;
};
constexpr Kind kKinds[] = {
    {kQVTransferCopy, false, "copy"},
    {kQVTransferMeanShift, false, "meanshift"},
    {kQVTransferGainOffset, false, "gainoffset"},
    {kQVTransferIterativeHistogram, false, "iterhistogram"},
    {kQVTransferHistogram, false, "histogram"},
    {kQVTransferHistogram, true, "histogramcut"},
    {kQVTransferInvertedHistogram, false, "invhistogram"},
};

#ifdef VANTREL_HAVE_OPENCV
// The same statistics transfer through OpenCV: float conversion, masked mean (and deviation) of
// both images, a per-channel affine map, conversion back. Its working images live as long as the
// case, as ours do, so neither side allocates inside the timing after the first call.
struct OpenCVTransfer {
  OpenCVTransfer(const PLImage& src, const PLImage& ref, int32_t kind) : kind(kind) {
    depth = src.pixelType == kPLPixel8    ? CV_8UC4
            : src.pixelType == kPLPixel16 ? CV_16UC4
                                          : CV_32FC4;
    scale = src.pixelType == kPLPixel8    ? 1.0 / 255
            : src.pixelType == kPLPixel16 ? 1.0 / 65535
                                          : 1.0;
    s = cv::Mat(static_cast<int>(src.height), static_cast<int>(src.width), depth, src.pixels,
                static_cast<size_t>(src.rowBytes));
    r = cv::Mat(static_cast<int>(ref.height), static_cast<int>(ref.width), depth, ref.pixels,
                static_cast<size_t>(ref.rowBytes));
    out = cv::Mat(s.size(), depth);
  }
  void operator()() {
    s.convertTo(sf, CV_32FC4, scale);
    r.convertTo(rf, CV_32FC4, scale);
    cv::extractChannel(sf, sa, 3);
    cv::extractChannel(rf, ra, 3);
    cv::compare(sa, 1e-4, sm, cv::CMP_GE);
    cv::compare(ra, 1e-4, rm, cv::CMP_GE);
    cv::Scalar smean, sdev, rmean, rdev;
    cv::meanStdDev(sf, smean, sdev, sm);
    cv::meanStdDev(rf, rmean, rdev, rm);
    cv::Mat m = cv::Mat::zeros(4, 5, CV_32F);
    for (int c = 0; c < 3; ++c) {
      const double gain = kind == kQVTransferGainOffset && sdev[c] != 0 ? rdev[c] / sdev[c] : 1.0;
      m.at<float>(c, c) = static_cast<float>(gain);
      m.at<float>(c, 4) = static_cast<float>(rmean[c] - smean[c] * gain);
    }
    m.at<float>(3, 3) = 1.0f;
    cv::transform(sf, sf, m);
    sf.convertTo(out, depth, 1.0 / scale);
  }
  int32_t kind;
  int depth;
  double scale;
  cv::Mat s, r, out, sf, rf, sa, ra, sm, rm;
};
#endif

void Run(benchmark::State& state, const Kind& kind, int32_t type, const Frame& frame,
         int32_t threads, [[maybe_unused]] const std::string& name) {
  UseThreads(threads);
  const int64_t w = frame.width, h = frame.height;
  PLImage src(w, h, 4, type, 0), ref(w, h, 4, type, 0);
  PLImage copy(w, h, 4, type, 0), dst(w, h, 4, type, 0);
  FillTexture(src, 1);
  FillTexture(ref, 2);
  FillTexture(copy, 1);
  int32_t status = 0;
  auto ours = [&] {
    status |= QVColorTransferRange(&dst, &src, &ref, &copy, nullptr, 1.0f, kind.kind, false, 0, 1,
                                   0.0f, kind.cut, 0.05f, 0.95f);
    benchmark::ClobberMemory();
  };
#ifdef VANTREL_HAVE_OPENCV
  if (kind.kind == kQVTransferMeanShift || kind.kind == kQVTransferGainOffset) {
    OpenCVTransfer theirs(src, ref, kind.kind);
    CompareInTurn(state, name, ours, [&] {
      theirs();
      benchmark::ClobberMemory();
    });
  } else {
    TimeOurs(state, ours);
  }
#else
  TimeOurs(state, ours);
#endif
  if (status != 0) state.SkipWithError("transfer failed");
  state.counters["threads"] = ProcessorCount();
  UseThreads(0);
}

// One benchmark per kind, pixel type, frame size and thread count, named after all four.
bool RegisterAll() {
  for (const Kind& kind : kKinds)
    for (int32_t t = 0; t < 3; ++t)
      for (const Frame& frame : kFrames)
        for (int32_t threads : {1, 0}) {
          const std::string name = std::string("QVColorTransferRange/") + kind.name + "/" +
                                   kTypeNames[t] + "/" + frame.label +
                                   (threads == 1 ? "/threads:1" : "/threads:all");
          const int32_t type = kTypes[t];
          benchmark::RegisterBenchmark(name.c_str(),
                                       [kind, type, &frame, threads, name](benchmark::State& s) {
                                         Run(s, kind, type, frame, threads, name);
                                       })
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
  return true;
}
const bool kRegistered = RegisterAll();

} // namespace
