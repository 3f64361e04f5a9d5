#pragma once
// The colour-transfer fill of the stereo match's local stage, as a render runs it: its inputs
// taken from the local stage itself run in this process on a pair of views (the library the
// bundle is built from, with the effect's options), OpenCV doing the fill's work on the same
// levels, iterations and masked pixels, and the floor of the fill's steps.
//
// The fill's work follows its mask alone (every step of a level visits the same pixels whatever
// their values), so a fill is timed again and again on the same images without restoring them.
//
// OpenCV has no such fill; its side does what the fill does with OpenCV's own operations, each
// over stripes of rows on as many threads as ours: the three pyramids (pyrDown, the same binomial
// kernel), a copy of the target's levels as built, and from the coarsest level down the guide's
// Laplacian (filter2D), then per iteration the target's Laplacian minus the guide's added to the
// target at the masked pixels (filter2D, subtract, add and a masked copy into a second image,
// the two taking turns), then the level's change resized to the next level (resize) and added
// there at the masked pixels, and at last the masked pixels clamped to [0, 1].
//
// The floor: a relaxation step of one pixel on one thread, timed on levels all of whose pixels
// are filled and whose rows of a pass stay in the first-level (40 x 64) or the second-level cache
// (256 x 64), times the steps of the fill (the fill pixels of every level times the iterations),
// over the threads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "host/StandInHost.h"
#include "image/ImageAPI.h"
#include "image/core/ThreadPool.h"
#include "image/pixels/PixelOps.h"
#include "image/pyramids/MipMap.h"
#include "image/pyramids/TransferFill.h"
#include "ofxsrc/Vantrel/Stereo/Match/MatchImages.h"
#include "ofxsrc/Vantrel/Stereo/Match/StereoColorMatch.h"
#include "ofxsrc/Vantrel/Stereo/Match/StereoMatch.h"
#include "testsupport/same_bits.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace benchutil {

// One fill of a render: the images it fills and reads at the working level and its mask, with
// its iterations per level and its pixel-steps (the fill pixels of every level times the
// iterations).
struct StereoFillInputs {
  std::unique_ptr<PLImage> target, guide, mask;
  int32_t iterations = 0;
  int64_t steps = 0;
};

// A host frame as the render copies it: an image of the frame's pixel type, top-down.
inline std::unique_ptr<PLImage> ViewCopy(const standin::ImageBuffer& frame) {
  const int32_t type = frame.bytesPerChannel() == 1   ? kPLPixel8
                       : frame.bytesPerChannel() == 2 ? kPLPixel16
                                                      : kPLPixelFloat;
  PLImage host(frame.data, frame.width, frame.height, frame.rowBytes, 4, type, 1);
  auto copy = stereo::NewImage(frame.width, frame.height, 4, type);
  stereo::Check(QVCopy(copy.get(), &host));
  return copy;
}

// The pixel-steps of a fill: its mask's pyramid as the fill builds it, the fill pixels of every
// level times the iterations.
inline int64_t FillSteps(PLImage& mask, int32_t iterations) {
  PLMipMap levels(&mask, 1, 1, 0, 3);
  int64_t pixels = 0;
  for (int32_t i = 0; i < levels.levelCount; ++i) {
    const PLImage& level = *levels.levels[i];
    for (int64_t y = 0; y < level.height; ++y) {
      const uint8_t* m = level.RawPixelAddress(0, y);
      for (int64_t x = 0; x < level.width; ++x) pixels += m[x] > kFillMaskThreshold;
    }
  }
  return pixels * iterations;
}

// The fill of the local stage of localMatchMode (1 to 3, the effect's choice) on a Target and a
// MatchTo frame, with the match's default block radius and mismatch threshold: the stage is run
// here as the render runs it, and what its fill read is kept. Null images where the stage fails.
inline StereoFillInputs CaptureStereoFill(const standin::ImageBuffer& targetFrame,
                                          const standin::ImageBuffer& matchToFrame,
                                          int localMatchMode) {
  const StereoMatchOptions defaults;
  StereoFillInputs fill;
  auto target = ViewCopy(targetFrame), matchTo = ViewCopy(matchToFrame);
  auto output = stereo::NewImage(target->width, target->height, 4, target->pixelType);
  // The effect's options for the mode (StereoRender.cpp).
  const bool moreDetailed = localMatchMode == 3;
  const int32_t level =
      localMatchMode == 1 ? stereo::kLocalLevelTransfer : stereo::kLocalLevelRefine;
  const int32_t power = moreDetailed ? 0 : 1;
  const float radius = moreDetailed ? defaults.blockRadius : defaults.blockRadius * 0.5f;
  int32_t premultiplication = 0;
  if (PrepareStereoPremultiplication(target.get(), matchTo.get(), output.get(),
                                     stereo::kHostAlphaPremultiplied, &premultiplication) != 0 ||
      PLEnsurePremultipliedAlpha(target.get()) != 0 ||
      PLEnsurePremultipliedAlpha(matchTo.get()) != 0)
    return fill;
  StereoColorMatcher matcher;
  const int32_t w = static_cast<int32_t>(target->width), h = static_cast<int32_t>(target->height);
  if (matcher.allocate(w, h, power, level) != 0 ||
      matcher.run(target.get(), nullptr, matchTo.get(), nullptr, output.get(), level,
                  stereo::kFunctionNormal, stereo::kMatteNone,
                  radius > 0.0f ? static_cast<int32_t>(radius) : 0, defaults.mismatchThreshold,
                  0.0f, stereo::kLocalUpsamplingFilter, nullptr) != 0)
    return fill;
  const int64_t lw = matcher.levelWidth, lh = matcher.levelHeight;
  fill.mask = stereo::NewImage(lw, lh, 1, kPLPixel8);
  fill.guide = stereo::NewImage(lw, lh, 4, kPLPixelFloat);
  fill.target = stereo::NewImage(lw, lh, 4, kPLPixelFloat);
  stereo::Check(QVCopy(fill.mask.get(), matcher.mask));
  stereo::Check(NormalizeViewToLevel(target.get(), fill.guide.get(), matcher.scaleFactor,
                                     target->pixelType, 1));
  stereo::Check(NormalizeViewToLevel(matchTo.get(), fill.target.get(), matcher.scaleFactor,
                                     matchTo->pixelType, 1));
  fill.iterations = matcher.fillIterations != 0 ? matcher.fillIterations : power > 0 ? 75 : 100;
  fill.steps = FillSteps(*fill.mask, fill.iterations);
  return fill;
}

// Nanoseconds of one relaxation step of one pixel on one thread: the least over a few timings of
// so many steps of an all-fill level of w x h (its rows in the cache the size picks).
inline double StepNanoseconds(int64_t w, int64_t h, int32_t iterations) {
  const int32_t processors = ProcessorCount();
  SetProcessorCount(1);
  auto mask = stereo::NewImage(w, h, 1, kPLPixel8);
  for (int64_t y = 0; y < h; ++y) std::memset(mask->RawPixelAddress(0, y), 255, size_t(w));
  auto guide = vtest::TexturedPicture(w, h, kPLPixelFloat, 3u);
  auto target = vtest::TexturedPicture(w, h, kPLPixelFloat, 4u, 2.0, 1.0);
  auto guideLap = stereo::NewImage(w, h, 4, kPLPixelFloat);
  auto targetLap = stereo::NewImage(w, h, 4, kPLPixelFloat);
  auto run = [&] {
    PLPoissonIterate(mask.get(), guide.get(), target.get(), guideLap.get(), targetLap.get(),
                     iterations, 0);
  };
  run();
  double best = 1e30;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  SetProcessorCount(processors);
  return best * 1e9 / (static_cast<double>(w * h) * iterations);
}

// The step's cost where a pass's rows stay in the first-level and in the second-level cache.
struct StepCosts {
  double l1 = 0.0, l2 = 0.0;
};
inline const StepCosts& FillStepCosts() {
  static const StepCosts costs{StepNanoseconds(40, 64, 1024), StepNanoseconds(256, 64, 256)};
  return costs;
}

#ifdef VANTREL_HAVE_OPENCV
// A fill's mask (top-down) as OpenCV's side reads it beside host frames, whose rows go bottom-up.
inline cv::Mat MaskMat(const PLImage& mask) {
  const cv::Mat topDown(static_cast<int>(mask.height), static_cast<int>(mask.width), CV_8UC1,
                        const_cast<uint8_t*>(mask.RawPixelAddress(0, 0)),
                        static_cast<size_t>(mask.rowBytes));
  cv::Mat flipped;
  cv::flip(topDown, flipped, 0);
  return flipped;
}
#endif

#ifdef VANTREL_HAVE_OPENCV
// OpenCV doing a fill's work (see the top of this file) on a target and a guide of one size and a
// mask of it, the target filled in place.
class OpenCVFill {
public:
  OpenCVFill(const cv::Mat& mask, int32_t iterations, int stripes)
      : iterations_(iterations), stripes_(stripes) {
    const int levels = PLMipMap::CountLevels(mask.cols, mask.rows, 3);
    sizes_.push_back(mask.size());
    for (int i = 1; i < levels; ++i) {
      const cv::Size s = sizes_.back();
      sizes_.emplace_back(std::max(s.width / 2, 3), std::max(s.height / 2, 3));
    }
    masks_.resize(levels);
    mask.copyTo(masks_[0]);
    for (int i = 1; i < levels; ++i) cv::pyrDown(masks_[i - 1], masks_[i], sizes_[i]);
    // OpenCV's masks take any non-zero byte: the fill's take bytes above 128.
    for (cv::Mat& m : masks_) cv::threshold(m, m, kFillMaskThreshold, 255, cv::THRESH_BINARY);
    guides_.resize(levels);
    targets_.resize(levels);
    initial_.resize(levels);
    for (int i = 0; i < levels; ++i) {
      if (i > 0) {
        guides_[i].create(sizes_[i], CV_32FC4);
        targets_[i].create(sizes_[i], CV_32FC4);
        initial_[i].create(sizes_[i], CV_32FC4);
      }
      laplacian_.emplace_back(sizes_[i], CV_32FC4);
      other_.emplace_back(sizes_[i], CV_32FC4);
      up_.emplace_back(sizes_[i], CV_32FC4);
    }
    scratch_.resize(static_cast<size_t>(stripes_));
    for (cv::Mat& s : scratch_)
      s.create(mask.rows / std::max(stripes_, 1) + 1, mask.cols, CV_32FC4);
    kernel_ = (cv::Mat_<float>(3, 3) << 0.0f, 0.25f, 0.0f, 0.25f, 0.0f, 0.25f, 0.0f, 0.25f, 0.0f);
  }

  void operator()(cv::Mat& target, const cv::Mat& guide) {
    const int levels = static_cast<int>(sizes_.size());
    targets_[0] = target;
    guides_[0] = guide;
    for (int i = 1; i < levels; ++i) {
      cv::pyrDown(guides_[i - 1], guides_[i], sizes_[i]);
      cv::pyrDown(targets_[i - 1], targets_[i], sizes_[i]);
      Stripes(sizes_[i].height, [&](int, int y0, int y1) {
        targets_[i].rowRange(y0, y1).copyTo(initial_[i].rowRange(y0, y1));
      });
    }
    for (int i = levels - 1; i >= 0; --i) {
      Relax(i);
      if (i > 0) NextLevel(i);
    }
    Stripes(target.rows, [&](int s, int y0, int y1) {
      cv::Mat t = target.rowRange(y0, y1), c = scratch_[s].rowRange(0, y1 - y0);
      cv::max(t, cv::Scalar::all(0.0), c);
      cv::min(c, cv::Scalar::all(1.0), c);
      c.copyTo(t, masks_[0].rowRange(y0, y1));
    });
  }

private:
  // f(stripe, first row, end row) over the stripes that hold rows (a coarse level has fewer rows
  // than there are stripes).
  template <class F> void Stripes(int rows, F f) const {
    OpenCVStripes(rows, stripes_, [&](int s, int y0, int y1) {
      if (y1 > y0) f(s, y0, y1);
    });
  }

  // The level's iterations, the two images taking turns; the result in the level's own image.
  void Relax(int i) {
    cv::Mat& t = targets_[i];
    Stripes(t.rows, [&](int, int y0, int y1) {
      cv::Mat l = laplacian_[i].rowRange(y0, y1);
      cv::filter2D(guides_[i].rowRange(y0, y1), l, CV_32F, kernel_, cv::Point(-1, -1), 0.0,
                   cv::BORDER_REPLICATE);
      cv::subtract(l, guides_[i].rowRange(y0, y1), l);
      t.rowRange(y0, y1).copyTo(other_[i].rowRange(y0, y1));
    });
    cv::Mat from = t, to = other_[i];
    for (int32_t k = 0; k < iterations_; ++k) {
      Stripes(t.rows, [&](int s, int y0, int y1) {
        const cv::Mat a = from.rowRange(y0, y1);
        cv::Mat c = scratch_[s](cv::Rect(0, 0, t.cols, y1 - y0));
        cv::filter2D(a, c, CV_32F, kernel_, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
        cv::subtract(c, a, c);
        cv::subtract(c, laplacian_[i].rowRange(y0, y1), c);
        cv::add(a, c, c);
        c.copyTo(to.rowRange(y0, y1), masks_[i].rowRange(y0, y1));
      });
      std::swap(from, to);
    }
    if (from.data != t.data)
      Stripes(t.rows,
              [&](int, int y0, int y1) { from.rowRange(y0, y1).copyTo(t.rowRange(y0, y1)); });
  }

  // The level's change since it was built, resized to the next finer level and added there at
  // its masked pixels.
  void NextLevel(int i) {
    cv::Mat& change = laplacian_[i];
    Stripes(sizes_[i].height, [&](int, int y0, int y1) {
      cv::Mat d = change.rowRange(y0, y1);
      cv::subtract(targets_[i].rowRange(y0, y1), initial_[i].rowRange(y0, y1), d);
    });
    cv::resize(change, up_[i - 1], sizes_[i - 1], 0, 0, cv::INTER_LINEAR);
    Stripes(sizes_[i - 1].height, [&](int, int y0, int y1) {
      cv::Mat f = targets_[i - 1].rowRange(y0, y1);
      cv::add(f, up_[i - 1].rowRange(y0, y1), f, masks_[i - 1].rowRange(y0, y1));
    });
  }

  int32_t iterations_;
  int stripes_;
  std::vector<cv::Size> sizes_;
  std::vector<cv::Mat> masks_, guides_, targets_, initial_, laplacian_, other_, up_, scratch_;
  cv::Mat kernel_;
};
#endif

} // namespace benchutil
