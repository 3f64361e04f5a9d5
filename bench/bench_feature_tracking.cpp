// KLT tracking and difference-of-Gaussians keypoints, beside OpenCV where it is installed.
//
// Tracking: 500 features selected once in an HD frame (8-bit RGBA), then tracked from those
// positions between frames moved by multiples of (3.4, 2.2) pixels: ours builds its pyramids at
// its working size (the smaller side at 720) and tracks with an 11 x 11 window over two levels;
// OpenCV's calcOpticalFlowPyrLK tracks the same 500 positions on the full grey frames with an
// 11 x 11 window and two levels (maxLevel 1), the grey conversion of both frames timed with it as
// ours times its luminance conversion. A tracker keeps the pyramids of the two images it was last
// handed, so the pairs come from three frames in two orders: "new-pair" calls (a, b), (c, a),
// (b, c), ... and builds both images' pyramids on every call; "sequence" calls (a, b), (b, c),
// (c, a), ... as along a clip and builds the second image's only. OpenCV builds both on every
// call.
//
// Keypoints: ours detects and describes (DetectDoGFeatures) as the matching driver calls it
// (longest side 800, one detector kept from call to call) and at full resolution; OpenCV's SIFT
// (detect and compute) on the full grey frame and on the frame reduced to our working size (the
// reduction timed), its thresholds moved until it finds as many points as ours where it can and
// its count capped at ours (SIFTForCount). "points" counts the points found; the summary's note
// gives both counts and the thresholds.
//
// Matching: 13.7k descriptors against 13.5k (two thirds of the first set near copies of the
// second's), nearest and second nearest by squared distance with the ratio test; OpenCV's
// brute-force matcher (knnMatch, k = 2, L2) on the same descriptors as floats, its queries split
// in stripes over cv::parallel_for_ so that it uses as many threads as ours.
//
// Each case times both sides in turn; the summary holds our time over OpenCV's (below 1: ours is
// faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "features/keypoints/DoGDetector.h"
#include "features/tracking/KLTTracker.h"
#include "image/core/PLImage.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using namespace benchutil;

constexpr int32_t kFeatures = 500;
constexpr int32_t kWindow = 11;
constexpr int32_t kCallersMaxSide = 800;
constexpr float kShiftX = 3.4f, kShiftY = 2.2f;

// Grey blobs of many sizes over a gradient, moved by (dx, dy), into an 8-bit RGBA image.
void FillScene(PLImage& image, float dx, float dy) {
  const int64_t w = image.width, h = image.height;
  std::vector<float> v(size_t(w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      v[size_t(y * w + x)] = 0.3f + 0.3f * float(x + y) / float(w + h);
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> px(0.0f, float(w)), py(0.0f, float(h)), amp(-0.3f, 0.3f),
      sigma(2.0f, 14.0f);
  for (int i = 0; i < 2500; ++i) {
    const float cx = px(rng) + dx, cy = py(rng) + dy, sg = sigma(rng), a = amp(rng);
    const int64_t r = int64_t(3.0f * sg) + 1;
    for (int64_t y = std::max<int64_t>(0, int64_t(cy) - r); y < std::min(h, int64_t(cy) + r); ++y)
      for (int64_t x = std::max<int64_t>(0, int64_t(cx) - r); x < std::min(w, int64_t(cx) + r);
           ++x) {
        const float ex = float(x) - cx, ey = float(y) - cy;
        v[size_t(y * w + x)] += a * std::exp(-(ex * ex + ey * ey) / (2.0f * sg * sg));
      }
  }
  for (int64_t y = 0; y < h; ++y) {
    uint8_t* row = image.RawPixelAddress(0, y);
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t g =
          uint8_t(std::min(std::max(v[size_t(y * w + x)], 0.0f), 1.0f) * 255.0f + 0.5f);
      row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = g;
      row[4 * x + 3] = 255;
    }
  }
}

struct TrackingFrames {
  TrackingFrames()
      : a(kHD.width, kHD.height, 4, kPLPixel8, 0), b(kHD.width, kHD.height, 4, kPLPixel8, 0),
        c(kHD.width, kHD.height, 4, kPLPixel8, 0) {
    FillScene(a, 0.0f, 0.0f);
    FillScene(b, kShiftX, kShiftY);
    FillScene(c, 2.0f * kShiftX, 2.0f * kShiftY);
  }
  PLImage a, b, c;
};

TrackingFrames& Frames() {
  static TrackingFrames frames;
  return frames;
}

// The tracker with its features selected in the first frame; the positions it selected.
struct TrackerDeleter {
  void operator()(TalvixFeatureTracker* t) const { destroyTracker(t); }
};
std::unique_ptr<TalvixFeatureTracker, TrackerDeleter> SelectedTracker() {
  std::unique_ptr<TalvixFeatureTracker, TrackerDeleter> t(createTracker(kKLTTrackerId));
  t->allocate(2, kFeatures);
  t->setParam(0, 5.0f);
  t->setParam(1, 0.05f);
  t->setParam(4, float(kWindow));
  t->selectFeatures(&Frames().a);
  t->storeFeatureList(0);
  return t;
}

std::string TrackKey(const benchmark::State& s) {
  return std::string("HD/") + (s.range(1) ? "sequence" : "new-pair") + "/t" +
         std::to_string(s.range(0));
}

void BM_KLTTrack(benchmark::State& state) {
  UseThreads(state.range(0));
  auto tracker = SelectedTracker();
  PLImage* const frames[3] = {&Frames().a, &Frames().b, &Frames().c};
  // Call k tracks frames[from[k % 3]] into frames[to[k % 3]].
  const bool sequence = state.range(1) != 0;
  const int from[3] = {0, sequence ? 1 : 2, sequence ? 2 : 1};
  const int to[3] = {1, sequence ? 2 : 0, sequence ? 0 : 2};
  int32_t tracked = 0;
  int ourCall = 0;
  auto ours = [&] {
    const int k = ourCall++ % 3;
    tracker->extractFeatureList(0);
    if (tracker->trackFeatures(frames[from[k]], frames[to[k]]) != 0)
      state.SkipWithError("tracking failed");
    if (k == 0) tracked = tracker->countRemaining();
  };
#ifdef VANTREL_HAVE_OPENCV
  std::vector<cv::Point2f> from0, moved;
  for (int32_t k = 0; k < tracker->featureList()->count; ++k) {
    const QV_TrackedFeature& f = *tracker->featureList()->features[k];
    if (f.status >= 0) from0.emplace_back(f.x, f.y);
  }
  cv::Mat rgba[3];
  for (int i = 0; i < 3; ++i)
    rgba[i] = cv::Mat(int(kHD.height), int(kHD.width), CV_8UC4, frames[i]->RawPixelAddress(0, 0),
                      size_t(frames[i]->rowBytes));
  cv::Mat greyA, greyB, err;
  std::vector<uchar> status;
  int theirCall = 0;
  // Both sides track the same points between the same RGBA frames, but ours reduces the frames
  // to 1280x720 first and tracks there, while this side tracks on the full grey frames: not
  // the same work, so the row is read against the pipeline.
  CompareInTurn(
      state, TrackKey(state), ours,
      [&] {
        const int k = theirCall++ % 3;
        cv::cvtColor(rgba[from[k]], greyA, cv::COLOR_RGBA2GRAY);
        cv::cvtColor(rgba[to[k]], greyB, cv::COLOR_RGBA2GRAY);
        cv::calcOpticalFlowPyrLK(greyA, greyB, from0, moved, status, err,
                                 cv::Size(kWindow, kWindow), 1);
        benchmark::ClobberMemory();
      },
      kOpenCVPipeline);
  state.counters["tracked_OpenCV"] = double(std::count(status.begin(), status.end(), uchar(1)));
#else
  TimeOurs(state, ours);
#endif
  state.counters["tracked"] = tracked;
  state.SetLabel(TrackKey(state));
  UseThreads(0);
}

#ifdef VANTREL_HAVE_OPENCV
// SIFT's nfeatures only caps its count: at its default thresholds it finds about a third to a
// half of our points on these frames. Its thresholds are moved (untimed) until it finds count
// points in grey where it can: the edge threshold raised from its default 10 until a contrast
// threshold of 0 finds them, then the highest contrast threshold that still does (bisection from
// its default 0.04); nfeatures keeps the count strongest. *contrast and *edge: the thresholds
// taken (contrast 0 and edge 100 where even they find fewer).
cv::Ptr<cv::SIFT> SIFTForCount(const cv::Mat& grey, int count, double* contrast, double* edge) {
  auto found = [&](double c, double e) {
    std::vector<cv::KeyPoint> points;
    cv::SIFT::create(count, 3, c, e)->detect(grey, points);
    return static_cast<int>(points.size()) >= count;
  };
  for (double e : {10.0, 20.0, 40.0, 100.0}) {
    *edge = e;
    if (found(0.0, e)) break;
  }
  double reaches = 0.0, misses = 0.04;
  if (found(misses, *edge)) {
    reaches = misses;
  } else {
    for (int step = 0; step < 8; ++step) {
      const double c = 0.5 * (reaches + misses);
      (found(c, *edge) ? reaches : misses) = c;
    }
  }
  *contrast = reaches;
  return cv::SIFT::create(count, 3, *contrast, *edge);
}
#endif

std::string DetectKey(const benchmark::State& s, const Frame& frame) {
  return std::string(frame.label) + (s.range(0) ? "/full" : "/reduced") + "/t" +
         std::to_string(s.range(1));
}

void BM_DoGDetectDescribe(benchmark::State& state, const Frame& frame) {
  UseThreads(state.range(1));
  PLImage image(frame.width, frame.height, 4, kPLPixel8, 0);
  FillScene(image, 0.0f, 0.0f);
  const int32_t maxSide =
      state.range(0) ? int32_t(std::max(frame.width, frame.height)) : kCallersMaxSide;
  TalvixRobustFeatPointSet set(1);
  QV_DoGDetector detector; // kept from call to call, as OpenCV's SIFT object is
  auto ours = [&] {
    DetectDoGFeatures(&image, &set, maxSide, &detector);
    benchmark::ClobberMemory();
  };
#ifdef VANTREL_HAVE_OPENCV
  ours(); // the point count OpenCV is asked for
  cv::Mat rgba(int(frame.height), int(frame.width), CV_8UC4, image.RawPixelAddress(0, 0),
               size_t(image.rowBytes));
  cv::Mat grey, reduced;
  const double d = double(kCallersMaxSide) / double(std::max(frame.width, frame.height));
  const cv::Size small(int(double(frame.width) * d), int(double(frame.height) * d));
  cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
  if (!state.range(0)) cv::resize(grey, reduced, small, 0, 0, cv::INTER_AREA);
  double contrast = 0.0, edge = 0.0;
  cv::Ptr<cv::SIFT> sift = SIFTForCount(state.range(0) ? grey : reduced,
                                        std::max(set.pointCount(), 1), &contrast, &edge);
  std::vector<cv::KeyPoint> points;
  cv::Mat descriptors;
  // The grey conversion is timed, as ours converts its RGBA input inside the detection.
  CompareInTurn(state, DetectKey(state, frame), ours, [&] {
    cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
    if (state.range(0)) {
      sift->detectAndCompute(grey, cv::noArray(), points, descriptors);
    } else {
      cv::resize(grey, reduced, small, 0, 0, cv::INTER_AREA);
      sift->detectAndCompute(reduced, cv::noArray(), points, descriptors);
    }
    benchmark::ClobberMemory();
  });
  char note[128];
  std::snprintf(note, sizeof note,
                "points ours %d, OpenCV %zu (its thresholds: contrast %.2g, edge %.0f)",
                set.pointCount(), points.size(), contrast, edge);
  NoteSummary(DetectKey(state, frame), note);
  state.counters["points_OpenCV"] = double(points.size());
#else
  TimeOurs(state, ours);
#endif
  state.counters["points"] = set.pointCount();
  state.SetLabel(DetectKey(state, frame));
  UseThreads(0);
}

// Descriptor sets for the matching: the second set random bytes (a seventh of them saturated,
// as strong gradients saturate), two thirds of the first set noisy copies of the second's.
void FillDescriptors(TalvixRobustFeatPointSet& set, int32_t n, uint32_t seed,
                     const TalvixRobustFeatPointSet* near) {
  std::mt19937 rng(seed);
  for (int32_t i = 0; i < n; ++i) {
    auto* p = new TalvixRobustFeatPoint(1);
    p->x = float(rng() % 4096);
    p->y = float(rng() % 2160);
    auto* bytes = static_cast<uint8_t*>(p->descriptor);
    const uint8_t* from =
        near && rng() % 3 != 0
            ? static_cast<const uint8_t*>(
                  near->pointAt(int32_t(rng() % uint32_t(near->pointCount())))->descriptor)
            : nullptr;
    for (int32_t k = 0; k < 128; ++k) {
      const int32_t v = from ? int32_t(from[8 + k]) + int32_t(rng() % 21) - 10
                             : (rng() % 7 == 0 ? 255 : int32_t(rng() % 160));
      bytes[8 + k] = uint8_t(std::clamp(v, 0, 255));
    }
    set.addPoint(p);
  }
}

struct DescriptorSets {
  DescriptorSets() : a(1), b(1) {
    FillDescriptors(b, 13500, 5, nullptr);
    FillDescriptors(a, 13700, 6, &b);
  }
  TalvixRobustFeatPointSet a, b;
};

void BM_DoGMatch(benchmark::State& state) {
  UseThreads(state.range(0));
  static DescriptorSets sets;
  int32_t matched = 0;
  auto ours = [&] {
    TalvixFeatMatchList list;
    MatchDoGFeatures(sets.a, sets.b, list);
    matched = list.count;
  };
  const std::string key = "match 13.7k x 13.5k/t" + std::to_string(state.range(0));
#ifdef VANTREL_HAVE_OPENCV
  auto floats = [](const TalvixRobustFeatPointSet& set) {
    cv::Mat m(set.pointCount(), 128, CV_32F);
    for (int32_t i = 0; i < set.pointCount(); ++i)
      for (int32_t k = 0; k < 128; ++k)
        m.at<float>(i, k) = static_cast<const uint8_t*>(set.pointAt(i)->descriptor)[8 + k];
    return m;
  };
  const cv::Mat fa = floats(sets.a), fb = floats(sets.b);
  const int stripes = cv::getNumThreads();
  int theirs = 0;
  CompareInTurn(state, key, ours, [&] {
    std::vector<int> kept(size_t(stripes), 0);
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& r) {
      cv::BFMatcher matcher(cv::NORM_L2);
      for (int t = r.start; t < r.end; ++t) {
        const int first = fa.rows * t / stripes, last = fa.rows * (t + 1) / stripes;
        std::vector<std::vector<cv::DMatch>> knn;
        matcher.knnMatch(fa.rowRange(first, last), fb, knn, 2);
        for (const auto& m : knn)
          kept[size_t(t)] += m.size() == 2 && m[0].distance < 0.6f * m[1].distance;
      }
    });
    theirs = 0;
    for (int k : kept) theirs += k;
  });
  state.counters["matched_OpenCV"] = theirs;
#else
  TimeOurs(state, ours);
#endif
  state.counters["matched"] = matched;
  state.SetLabel(key);
  UseThreads(0);
}

void TrackArgs(benchmark::internal::Benchmark* b) {
  for (int64_t threads : {1, 0}) b->Args({threads});
  b->UseManualTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
}

void KLTTrackArgs(benchmark::internal::Benchmark* b) {
  for (int64_t order : {0, 1})
    for (int64_t threads : {1, 0}) b->Args({threads, order});
  b->UseManualTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
}

void DetectArgs(benchmark::internal::Benchmark* b) {
  for (int64_t full : {0, 1})
    for (int64_t threads : {1, 0}) b->Args({full, threads});
  b->UseManualTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  KLTTrackArgs(benchmark::RegisterBenchmark("BM_KLTTrack/HD", &BM_KLTTrack));
  RegisterPerFrame("BM_DoGDetectDescribe", &BM_DoGDetectDescribe, &DetectArgs, {&kHD});
  TrackArgs(benchmark::RegisterBenchmark("BM_DoGMatch", &BM_DoGMatch));
  return true;
}();

} // namespace
