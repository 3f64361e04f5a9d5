#include "features/tracking/KLTTracker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "features/numerics/ParallelBands.h"
#include "features/planes/Luminance.h"
#include "features/planes/PlaneResize.h"
#include "features/tracking/FloatPyramid.h"
#include "features/tracking/GoodFeatures.h"
#include "features/tracking/GradientTiles.h"
#include "features/tracking/KLTTracking.h"
#include "image/core/PLErr.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"
#include "image/pixels/PixelRows.h"

namespace {

// The trackers work on images whose chosen side is at most this long.
constexpr float kWorkingSide = 720.0f;
// Fixed blur of the KLT tracker's resampling to the working size.
constexpr float kKLTWorkingBlur = 1.5f;
// Support radius of the Mitchell filter (resampling kind 4) that makes the working planes and
// the pyramid levels.
constexpr int32_t kMitchellSupport = 2;
// Window sides below 3 have no half window; far larger ones only cost time and memory.
constexpr int32_t kMinWindow = 3;
constexpr int32_t kMaxWindow = 1023;

// trunc(v) held within the int range; NaN gives 0.
int32_t TruncatedInt(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The list's records in bands of kOrderBand working-plane rows, top to bottom, left to right
// within a band (by their positions before the tracking), in block (OrderBlockBytes): neighbours
// read the same rows of the planes and the same gradient tiles while those are in cache, and
// each thread's chunk keeps to its own rows.
constexpr int32_t kOrderBand = 16;
struct OrderKey {
  int64_t key;
  int32_t index;
  bool operator<(const OrderKey& o) const { return key != o.key ? key < o.key : index < o.index; }
};
uint64_t OrderBlockBytes(int32_t count) {
  return static_cast<uint64_t>(std::max(count, 1)) * (sizeof(OrderKey) + sizeof(int32_t));
}
const int32_t* SpatialOrder(const QV_FeatureList& list, float scale, const QVMemBlock& block) {
  auto* keys = block.as<OrderKey>();
  constexpr int64_t kLimit = int64_t{1} << 30;
  for (int32_t k = 0; k < list.count; ++k) {
    const QV_TrackedFeature& f = *list.features[k];
    // Bands and columns within 2^30 of 0 keep their order; others fall to the ends.
    const int64_t band =
        std::clamp<int64_t>(TruncatedInt(f.y * scale) / kOrderBand, -kLimit, kLimit);
    const int64_t column = std::clamp<int64_t>(TruncatedInt(f.x * scale), -kLimit, kLimit);
    keys[k] = {band * (int64_t{1} << 32) + column, k};
  }
  std::sort(keys, keys + list.count);
  auto* order = reinterpret_cast<int32_t*>(keys + std::max(list.count, 1));
  for (int32_t k = 0; k < list.count; ++k) order[k] = keys[k].index;
  return order;
}

} // namespace

// What one image's set of pyramids (image, gradient x, gradient y) was built from: a copy of
// the input and the settings that shaped the set besides the planes' size. An image handed
// again with the same settings (the second image of one call is the first of the next along a
// sequence) finds its set built already. Only a call's second image is copied; its set moves to
// the first place when the next call starts from it.
struct QV_PyramidSource {
  ~QV_PyramidSource() { delete image; }
  void forget() { known = false; }
  bool holds(const PLImage& input, float blur, bool threshold) const {
    if (!known || !input.pixels || !(blur == resampleBlur) || threshold != thresholded ||
        !sameLayout(input))
      return false;
    const size_t row = static_cast<size_t>(input.width * input.bytesPerPixel);
    std::atomic<bool> differs{false};
    plpix::ForRowBands(input.height, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last && !differs.load(std::memory_order_relaxed); ++y)
        if (std::memcmp(image->RawPixelAddress(0, y), input.RawPixelAddress(0, y), row) != 0)
          differs.store(true, std::memory_order_relaxed);
    });
    return !differs.load();
  }
  // Storage for a copy of input (the last copy's when the layout allows), which the caller fills
  // and then marks kept; null without memory for it (the set is then just not offered again).
  PLImage* reserve(const PLImage& input) {
    known = false;
    if (!input.pixels) return nullptr;
    if (!sameLayout(input)) {
      delete image;
      image = nullptr;
      try {
        image = new PLImage(0, input.width, input.height, input.channels, input.pixelType, 0);
      } catch (PLErr) {
        return nullptr;
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      if (!image->pixels) {
        delete image;
        image = nullptr;
        return nullptr;
      }
    }
    return image;
  }
  void markKept(float blur, bool threshold) {
    resampleBlur = blur;
    thresholded = threshold;
    known = true;
  }
  bool sameLayout(const PLImage& input) const {
    return image && input.width == image->width && input.height == image->height &&
           input.channels == image->channels && input.pixelType == image->pixelType;
  }

  PLImage* image = nullptr;
  float resampleBlur = 0.0f;
  bool thresholded = false;
  bool known = false;
};

// The planes of one tracking call: the six pyramids (image, gradient x, gradient y of each
// image; level 0 of an image pyramid is its working plane), the full-size luminance of a
// thresholded input and the gradients' temporary, with what each image's set was built from.
// Every sample of a set is written anew when it is built, so reuse changes no result.
struct QV_TrackingPlanes : QVMem {
  ~QV_TrackingPlanes() {
    for (QV_FloatPyramid* p : pyramids) releasePyramid(p);
  }
  bool fits(int32_t w, int32_t h, int32_t s, int32_t l) const {
    return w == width && h == height && s == subsampling && l == levels;
  }
  // The two images' sets trade places (pyramids 0-2 with 3-5).
  void swapSets() {
    for (int k = 0; k < 3; ++k) std::swap(pyramids[k], pyramids[k + 3]);
    tiles[0].swap(tiles[1]);
    std::swap(sources[0].image, sources[1].image);
    std::swap(sources[0].resampleBlur, sources[1].resampleBlur);
    std::swap(sources[0].thresholded, sources[1].thresholded);
    std::swap(sources[0].known, sources[1].known);
  }

  QV_FloatPyramid* pyramids[6] = {};
  QV_PyramidSource sources[2];
  // Each set's gradients as far as its tiles are written; a set whose tiles are not ready has
  // its gradient planes whole.
  QV_GradientTiles tiles[2];
  // The full-size luminance (thresholded inputs only) and the gradients' temporary.
  QV_FloatImage full, temporary;
  // The tap tables and working memory of the working-size and level resizes.
  QV_PlaneResizer resizer;
  int32_t width = 0, height = 0, subsampling = 0, levels = 0;
  // The pyramid blur and gradient sigma the sets were built with.
  float pyramidBlur = 0.0f, gradientSigma = 0.0f;
  // The pixels of the last call's second image (only compared, never read), and whether that
  // call's first image was found built.
  const uint8_t* lastSecond = nullptr;
  bool lastFirstHeld = true;
};

void updatePyramidSettings(QV_TrackerParams& p, bool globalTracker) {
  if (p.windowSize % 2 == 0) ++p.windowSize;
  const int32_t hw = p.windowSize / 2;
  const float c = static_cast<float>(kTrackerSearchRange) / static_cast<float>(hw);
  if (c < 1.0f) {
    p.pyramidLevels = 1;
  } else if (c <= 3.0f) {
    p.pyramidLevels = 2, p.subsampling = 2;
  } else if (c <= 5.0f) {
    p.pyramidLevels = 2, p.subsampling = 4;
  } else if (c <= 9.0f) {
    p.pyramidLevels = 2, p.subsampling = 8;
  } else {
    p.pyramidLevels = static_cast<int32_t>(std::log(3.0 * c + 1.0) / std::log(4.0) + 0.99);
    p.subsampling = globalTracker ? 8 : 4;
  }
  int32_t m = TruncatedInt(static_cast<float>(kMitchellSupport) * p.smoothing);
  const int32_t o = TruncatedInt(static_cast<float>(kMitchellSupport) * p.pyramidBlur);
  for (int32_t l = 1; l < p.pyramidLevels; ++l)
    m = static_cast<int32_t>(static_cast<double>(m + o) / p.subsampling + 0.99);
  const int32_t factor =
      static_cast<int32_t>(std::pow(static_cast<double>(p.subsampling), p.pyramidLevels - 1));
  p.border = factor * (p.windowSize / 2 + m);
}

float trackerWorkingScale(int32_t width, int32_t height, bool globalTracker, int32_t* workingWidth,
                          int32_t* workingHeight) {
  const int32_t side = globalTracker ? std::max(width, height) : std::min(width, height);
  const float s =
      static_cast<float>(side) > kWorkingSide ? kWorkingSide / static_cast<float>(side) : 1.0f;
  *workingWidth = static_cast<int32_t>(std::round(static_cast<float>(width) * s));
  *workingHeight = static_cast<int32_t>(std::round(static_cast<float>(height) * s));
  return s;
}

// ---- TalvixFeatureTracker ----------------------------------------------------------------------

TalvixFeatureTracker::TalvixFeatureTracker() {
  void* block = QVMemTryAlloc(sizeof(QV_TrackerParams));
  if (block) params_ = new (block) QV_TrackerParams;
}

TalvixFeatureTracker::~TalvixFeatureTracker() {
  freeLists();
  QVMemFree(params_);
}

void TalvixFeatureTracker::restoreDefaults() {
  // The pyramid settings computed for the last window stay: a release restores what the user
  // sets, and the next setting of the window or search value computes them again.
  const int32_t border = params_->border, levels = params_->pyramidLevels,
                subsampling = params_->subsampling;
  *params_ = QV_TrackerParams();
  params_->border = border;
  params_->pyramidLevels = levels;
  params_->subsampling = subsampling;
}

void TalvixFeatureTracker::releasePlanes() {
  if (planes_) planes_->~QV_TrackingPlanes();
  QVMemFree(planes_);
  planes_ = nullptr;
}

QV_TrackingPlanes* TalvixFeatureTracker::trackingPlanes(int32_t W, int32_t H) {
  const QV_TrackerParams& p = *params_;
  if (planes_ && planes_->fits(W, H, p.subsampling, p.pyramidLevels)) return planes_;
  releasePlanes();
  void* block = QVMemTryAlloc(sizeof(QV_TrackingPlanes));
  if (!block) return nullptr;
  planes_ = new (block) QV_TrackingPlanes;
  for (QV_FloatPyramid*& pyramid : planes_->pyramids) {
    pyramid = createPyramid(W, H, p.subsampling, p.pyramidLevels);
    if (!pyramid) {
      releasePlanes();
      return nullptr;
    }
  }
  planes_->width = W;
  planes_->height = H;
  planes_->subsampling = p.subsampling;
  planes_->levels = p.pyramidLevels;
  return planes_;
}

void TalvixFeatureTracker::freeLists() {
  releasePlanes();
  releaseFeatureList(list_);
  releaseFeatureTable(table_);
  releaseFeatureList(history_);
  list_ = nullptr;
  table_ = nullptr;
  history_ = nullptr;
}

void TalvixFeatureTracker::release() {
  freeLists();
  restoreDefaults();
}

int32_t TalvixFeatureTracker::allocate(int32_t frames, int32_t features) {
  if (list_) release();
  list_ = createFeatureList(features);
  table_ = createFeatureTable(frames, features);
  history_ = createFeatureList(frames);
  if (!list_ || !table_ || !history_) {
    freeLists();
    return kPLErrMemory;
  }
  return 0;
}

bool TalvixFeatureTracker::listFitsFrame(int32_t frame) const {
  return list_ && table_ && frame >= 0 && frame < table_->frameCount && list_->count > 0 &&
         list_->count == table_->featureCount;
}

void TalvixFeatureTracker::storeFeatureList(int32_t frame) {
  if (!listFitsFrame(frame)) return;
  for (int32_t k = 0; k < list_->count; ++k) table_->cell(k, frame) = *list_->features[k];
}

void TalvixFeatureTracker::extractFeatureList(int32_t frame) {
  if (!listFitsFrame(frame)) return;
  for (int32_t k = 0; k < list_->count; ++k) *list_->features[k] = table_->cell(k, frame);
}

void TalvixFeatureTracker::extractFeatureHistory(int32_t feature) {
  if (!table_ || !history_ || feature < 0 || feature >= table_->featureCount ||
      history_->count != table_->frameCount)
    return;
  for (int32_t t = 0; t < history_->count; ++t) *history_->features[t] = table_->cell(feature, t);
}

int32_t TalvixFeatureTracker::countRemaining() const {
  if (!list_) return 0;
  int32_t n = 0;
  for (int32_t k = 0; k < list_->count; ++k) n += list_->features[k]->status >= 0;
  return n;
}

void TalvixFeatureTracker::setCallback(TrackerAbortCallback callback, void* userData) {
  callback_ = callback;
  userData_ = userData;
}

void TalvixFeatureTracker::setCommonParam(int32_t index, float value) {
  QV_TrackerParams& p = *params_;
  switch (index) {
  case 0: p.minimumDistance = TruncatedInt(value); break;
  case 1: p.maximumResidual = value; break;
  case 2: p.smoothing = value * 0.25f + 1.0f; break;
  case 3:
    p.searchValue = TruncatedInt(value);
    updatePyramidSettings(p, globalKind());
    break;
  case 4:
    p.windowSize = std::clamp(TruncatedInt(value), kMinWindow, kMaxWindow);
    updatePyramidSettings(p, globalKind());
    break;
  case 5: p.alphaMargin = TruncatedInt(value); break;
  default: break;
  }
}

float TalvixFeatureTracker::getCommonParam(int32_t index) const {
  const QV_TrackerParams& p = *params_;
  switch (index) {
  case 0: return static_cast<float>(p.minimumDistance);
  case 1: return p.maximumResidual;
  case 2: return (p.smoothing - 1.0f) * 4.0f;
  case 3: return static_cast<float>(p.searchValue);
  case 4: return static_cast<float>(p.windowSize);
  case 5: return static_cast<float>(p.alphaMargin);
  default: return 0.0f;
  }
}

int32_t TalvixFeatureTracker::checkTrackingPair(const PLImage* image1, const PLImage* image2) {
  if (!image1 || !image2 || image1->width <= 0 || image1->height <= 0) return kPLErrIncompatible;
  // Both images are tracked on one grid: a second image of another size would be stretched onto
  // it and every feature found at a wrong place.
  if (image2->width != image1->width || image2->height != image1->height) return kPLErrInvalid;
  return 0;
}

namespace {

// Builds the set of image k / 3 (its image pyramid at k, the gradient pyramids at k + 1 and
// k + 2) from image at the working size, unless held says the set is built from it already. With
// keepCopy the image is copied as its rows are converted, and the set is known again (offered to
// the next call) once every plane of it is written.
int32_t BuildImageSet(QV_TrackingPlanes& planes, const QV_TrackerParams& p, PLImage* image,
                      int32_t k, bool held, bool keepCopy, float resampleBlur, bool thresholded) {
  QV_FloatPyramid* const* y = planes.pyramids;
  QV_PyramidSource& source = planes.sources[k / 3];
  if (held) return 0;
  source.forget();
  PLImage* const copy = keepCopy ? source.reserve(*image) : nullptr;
  QV_FloatImage& working = *y[k]->levels[0];
  if (thresholded) {
    convertToLuminance(*image, planes.full, true, copy);
    if (const int32_t code = planes.resizer.resize(planes.full, working, 4, resampleBlur))
      return code;
  } else if (const int32_t code =
                 resizeLuminance(*image, working, 4, resampleBlur, planes.resizer, copy)) {
    return code;
  }
  buildPyramidLevels(*y[k], p.pyramidBlur, &planes.resizer);
  // The windows read a small part of the gradient planes: they are written as the tracking
  // reaches them, unless the kernels or memory leave only whole planes (or a test holds the
  // tiles to their plain road: the same samples either way).
  QV_GradientTiles& tiles = planes.tiles[k / 3];
  const bool whole = PLKernelLevel(PLKernelFamily::TrackerGradientTiles) < kPLSimdBaseline;
  if (whole) tiles.clear();
  if (whole || !tiles.reset(*y[k], *y[k + 1], *y[k + 2], p.gradientSigma))
    if (const int32_t code = computePyramidGradients(*y[k], *y[k + 1], *y[k + 2], p.gradientSigma,
                                                     &planes.temporary))
      return code;
  if (copy) source.markKept(resampleBlur, thresholded);
  return 0;
}

// Tracks the list through the two built sets over the pool, a worker a thread, the features in
// their spatial order (scale: working-plane pixels per list unit).
int32_t TrackOverPool(QV_TrackingPlanes& planes, const QV_TrackerParams& p, QV_FeatureList* list,
                      float scale) {
  QV_FloatPyramid* const* y = planes.pyramids;
  const int32_t count = list->count;
  const int32_t threads = ThreadCountForRows(count);
  QV_GradientTiles* const tiles1 = planes.tiles[0].ready() ? &planes.tiles[0] : nullptr;
  QV_GradientTiles* const tiles2 = planes.tiles[1].ready() ? &planes.tiles[1] : nullptr;
  const int64_t scratchFloats =
      std::max(tiles1 ? tiles1->scratchFloats() : 0, tiles2 ? tiles2->scratchFloats() : 0);
  QVMemBlock scratch(static_cast<uint64_t>(std::max(threads, 1)) *
                     static_cast<uint64_t>(std::max<int64_t>(scratchFloats, 1)) * sizeof(float));
  QVMemBlock orderBlock(OrderBlockBytes(count));
  QV_TrackWorker** workers =
      createTrackWorkers(p, y[0], y[1], y[2], y[3], y[4], y[5], scale, threads);
  if (!workers) return kPLErrMemory;
  for (int32_t t = 0; t < threads; ++t) {
    workers[t]->tiles1 = tiles1;
    workers[t]->tiles2 = tiles2;
    workers[t]->tileScratch = scratch.as<float>() + t * scratchFloats;
  }
  const int32_t* const order = SpatialOrder(*list, scale, orderBlock);
  try {
    ForChunksRaising(threads, count, [&](int32_t t, int32_t firstFeature, int32_t lastFeature) {
      trackFeatureRange(t, firstFeature, lastFeature, list, workers, order);
    });
  } catch (PLErr e) {
    releaseTrackWorkers(workers, threads);
    return e;
  }
  releaseTrackWorkers(workers, threads);
  return 0;
}

} // namespace

int32_t TalvixFeatureTracker::trackPyramids(PLImage* image1, PLImage* image2, float scale,
                                            int32_t W, int32_t H, float resampleBlur,
                                            bool thresholded) {
  const QV_TrackerParams& p = *params_;
  // Levels of no pixel would leave the coarse tracking nothing to stand on.
  int32_t w = W, h = H;
  for (int32_t l = 1; l < p.pyramidLevels; ++l) w /= p.subsampling, h /= p.subsampling;
  if (p.pyramidLevels < 1 || p.subsampling < 1 || w < 1 || h < 1) return kPLErrInvalid;
  try {
    QV_TrackingPlanes* planes = trackingPlanes(W, H);
    if (!planes) return kPLErrMemory;
    if (!(planes->pyramidBlur == p.pyramidBlur) || !(planes->gradientSigma == p.gradientSigma)) {
      for (QV_PyramidSource& source : planes->sources) source.forget();
      planes->pyramidBlur = p.pyramidBlur;
      planes->gradientSigma = p.gradientSigma;
    }
    // The first image built as the last call's second: the sets trade places.
    // Each test compares the whole input, so none is repeated.
    bool firstHeld = planes->sources[0].holds(*image1, resampleBlur, thresholded);
    if (!firstHeld && planes->sources[1].holds(*image1, resampleBlur, thresholded)) {
      planes->swapSets();
      firstHeld = true;
    }
    // Only the second image is copied (as its rows are converted): along a clip it is the one
    // handed again. The copy is worth its memory traffic while calls find their first image
    // built, or when this call's first image sits where the last call's second did (a clip
    // starting, or a host reusing one buffer); calls over pairs of unrelated images skip it.
    const bool keepSecond =
        firstHeld || planes->lastFirstHeld || image1->pixels == planes->lastSecond;
    planes->lastFirstHeld = firstHeld;
    planes->lastSecond = image2->pixels;
    if (const int32_t code =
            BuildImageSet(*planes, p, image1, 0, firstHeld, false, resampleBlur, thresholded))
      return code;
    if (aborted()) {
      release();
      return kPLErrAborted;
    }
    if (const int32_t code = BuildImageSet(
            *planes, p, image2, 3, planes->sources[1].holds(*image2, resampleBlur, thresholded),
            keepSecond, resampleBlur, thresholded))
      return code;
    return TrackOverPool(*planes, p, list_, scale);
  } catch (PLErr e) {
    return e;
  }
}

// ---- Talvix_KLT_Tracker ------------------------------------------------------------------------

void Talvix_KLT_Tracker::setParam(int32_t index, float value) { setCommonParam(index, value); }

float Talvix_KLT_Tracker::getParam(int32_t index) const { return getCommonParam(index); }

int32_t Talvix_KLT_Tracker::selectFeatures(PLImage* image, bool) {
  if (!image || image->width <= 0 || image->height <= 0) return kPLErrIncompatible;
  if (!list_) return kPLErrInvalid;
  int32_t W, H;
  const float s = trackerWorkingScale(image->width, image->height, false, &W, &H);
  if (params_->border >= std::min(W, H) / 2) return kPLErrInvalid;
  return selectFeaturesInImage(image, *params_, list_, 0, s);
}

int32_t Talvix_KLT_Tracker::replaceLostFeatures(PLImage* image) {
  if (!image || image->width <= 0 || image->height <= 0) return kPLErrIncompatible;
  if (!list_) return kPLErrInvalid;
  int32_t W, H;
  const float s = trackerWorkingScale(image->width, image->height, false, &W, &H);
  if (params_->border >= std::min(W, H) / 2) return kPLErrInvalid;
  if (countRemaining() == list_->count) return 0;
  if (aborted()) {
    release();
    return kPLErrAborted;
  }
  return selectFeaturesInImage(image, *params_, list_, 1, s);
}

int32_t Talvix_KLT_Tracker::trackFeatures(PLImage* image1, PLImage* image2, int32_t, bool) {
  if (const int32_t code = checkTrackingPair(image1, image2)) return code;
  if (!list_) return kPLErrInvalid;
  int32_t W, H;
  const float s = trackerWorkingScale(image1->width, image1->height, false, &W, &H);
  if (params_->border >= std::min(W, H) / 2) return kPLErrInvalid;
  return trackPyramids(image1, image2, s, W, H, kKLTWorkingBlur, false);
}

float Talvix_KLT_Tracker::globalTransform(Transform3x3& out) const {
  out.setIdentity();
  return 0.0f;
}
float Talvix_KLT_Tracker::globalTransformB(Transform3x3& out) const { return globalTransform(out); }
float Talvix_KLT_Tracker::globalTransformC(Transform3x3& out) const { return globalTransform(out); }

// ---- Talvix_KLT_Global_Tracker -----------------------------------------------------------------

Talvix_KLT_Global_Tracker::~Talvix_KLT_Global_Tracker() {
  if (estimator_) {
    estimator_->~QV_GlobalMotionEstimator();
    QVMemFree(estimator_);
  }
}

void Talvix_KLT_Global_Tracker::release() {
  TalvixFeatureTracker::release();
  if (estimator_) estimator_->reset();
}

void Talvix_KLT_Global_Tracker::setParam(int32_t index, float value) {
  if (index == 6)
    params_->luminanceMode = TruncatedInt(value);
  else
    setCommonParam(index, value);
}

float Talvix_KLT_Global_Tracker::getParam(int32_t index) const {
  return index == 6 ? static_cast<float>(params_->luminanceMode) : getCommonParam(index);
}

int32_t Talvix_KLT_Global_Tracker::selectFeatures(PLImage* image, bool prepareEstimator) {
  if (!image || image->width <= 0 || image->height <= 0) return kPLErrIncompatible;
  if (!list_) return kPLErrInvalid;
  if (params_->border >= std::min(image->width, image->height) / 2) return kPLErrInvalid;
  const int32_t code = selectFeaturesInImage(image, *params_, list_, 0, 1.0f);
  if (aborted()) {
    release();
    return kPLErrAborted;
  }
  if (!prepareEstimator) return code;
  if (aborted()) {
    release();
    return kPLErrAborted;
  }
  try {
    int32_t W, H;
    const float s = trackerWorkingScale(image->width, image->height, true, &W, &H);
    QV_FloatImage full, working;
    convertToLuminance(*image, full, params_->luminanceMode != 0);
    if (working.create(W, H) != 0) return kPLErrMemory;
    if (const int32_t resized = PLResizePlane(full, working, 4, params_->smoothing / s))
      return resized;
    if (!estimator_->prepareFirstImage(working)) return kPLErrIncompatible;
  } catch (PLErr e) {
    return e;
  }
  return code;
}

int32_t Talvix_KLT_Global_Tracker::replaceLostFeatures(PLImage* image) {
  if (!image || image->width <= 0 || image->height <= 0) return kPLErrIncompatible;
  if (!list_) return kPLErrInvalid;
  if (params_->border >= std::min(image->width, image->height) / 2) return kPLErrInvalid;
  if (countRemaining() == list_->count) return 0;
  return selectFeaturesInImage(image, *params_, list_, 1, 1.0f);
}

int32_t Talvix_KLT_Global_Tracker::trackFeatures(PLImage* image1, PLImage* image2, int32_t model,
                                                 bool reuseReference) {
  if (const int32_t code = checkTrackingPair(image1, image2)) return code;
  if (!list_) return kPLErrInvalid;
  int32_t W, H;
  const float s = trackerWorkingScale(image1->width, image1->height, true, &W, &H);
  if (params_->border >= std::min(W, H) / 2) return kPLErrInvalid;
  if (const int32_t code = trackPyramids(image1, image2, s, W, H, params_->smoothing / s,
                                         params_->luminanceMode != 0))
    return code;
  if (aborted()) {
    release();
    return kPLErrAborted;
  }
  if (const int32_t code =
          runGlobalEstimation(*planes_->pyramids[0]->levels[0], *planes_->pyramids[3]->levels[0], s,
                              model, reuseReference))
    return code;
  if (aborted()) {
    release();
    return kPLErrAborted;
  }
  return 0;
}

int32_t Talvix_KLT_Global_Tracker::runGlobalEstimation(const QV_FloatImage& first,
                                                       const QV_FloatImage& second, float scale,
                                                       int32_t model, bool reuseReference) {
  bool ok;
  if (model == 3) {
    ok = estimator_->estimateMotionAllKinds(first, second, scale, reuseReference, transformB_,
                                            transformC_, transformA_, &score_);
  } else {
    const int32_t kind = model == 0 ? 0 : (model == 1 ? 1 : 2);
    ok = estimator_->estimateMotion(first, second, scale, kind, reuseReference, transformA_,
                                    &score_);
    transformB_.copyFrom(transformA_);
    transformC_.copyFrom(transformA_);
  }
  return ok ? 0 : kPLErrIncompatible;
}

float Talvix_KLT_Global_Tracker::globalTransform(Transform3x3& out) const {
  out.copyFrom(transformA_);
  return score_;
}
float Talvix_KLT_Global_Tracker::globalTransformB(Transform3x3& out) const {
  out.copyFrom(transformC_);
  return score_;
}
float Talvix_KLT_Global_Tracker::globalTransformC(Transform3x3& out) const {
  out.copyFrom(transformB_);
  return score_;
}

uint8_t* Talvix_KLT_Global_Tracker::globalQuery(int32_t* width, int32_t* height, PLImage* first,
                                                PLImage* second, const Transform3x3& transform) {
  return estimator_->changeMap(width, height, first, second, transform);
}

// ---- creation ----------------------------------------------------------------------------------

TalvixFeatureTracker* createTracker(int32_t typeId) {
  TalvixFeatureTracker* tracker = nullptr;
  try {
    if (typeId == kKLTTrackerId) {
      tracker = new Talvix_KLT_Tracker;
    } else if (typeId == kKLTGlobalTrackerId) {
      auto* global = new Talvix_KLT_Global_Tracker;
      tracker = global;
      if (void* block = QVMemTryAlloc(sizeof(QV_GlobalMotionEstimator))) {
        global->estimator_ = new (block) QV_GlobalMotionEstimator;
        global->estimator_->create();
        if (global->estimator_->status != 0) {
          delete tracker;
          return nullptr;
        }
      }
      if (!global->estimator_) {
        delete tracker;
        return nullptr;
      }
    } else {
      return nullptr;
    }
  } catch (PLErr) {
    delete tracker;
    return nullptr;
  }
  if (!tracker->params_) {
    delete tracker;
    return nullptr;
  }
  updatePyramidSettings(*tracker->params_, tracker->globalKind());
  return tracker;
}

void destroyTracker(TalvixFeatureTracker* tracker) {
  if (!tracker) return;
  const int32_t id = tracker->typeId();
  if (id == kKLTTrackerId || id == kKLTGlobalTrackerId) delete tracker;
}
