/*
 * Finds the points of an image whose surroundings vary strongly in both directions and writes the
 * best of them, spaced apart, into a feature list. selectFeaturesInImage runs the whole path:
 * luminance, optional resize, gradients, a score per interior pixel computed in parallel rows,
 * then placement from the best score down. Placement goes through FeaturePlacer, whose begin,
 * offer and finish must be called in that order, and which keeps a byte map of the cells too close
 * to a feature already in the list. placeFeatures and placeFeaturesInsideAlpha use the same placer
 * on candidates the caller has already put in order.
 */
#include "features/GoodFeatures.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <type_traits>

#include "features/FloatFilters.h"
#include "features/FloatSpans.h"
#include "features/Luminance.h"
#include "features/PlaneResize.h"
#include "image/OpenCL/qvBuffer.h"
#include "image/core/ThreadPool.h"

namespace {

// The alpha test reaches at most this far, in full-image pixels.
constexpr int32_t kMaxAlphaRadius = 20;
// The score is the smaller eigenvalue on the 8-bit grey scale: 255^2 / 2 (the eigenvalue
// formula's halving folded in).
constexpr float kScoreScale = 32512.5f;

// Returns the memory to the allocator that TryAllocArray took it from. Elements are neither
// constructed nor destroyed, so the arrays suit plain data only and must be written before they
// are read.
struct FreeWithQVMem {
  void operator()(void* p) const { QVMemFree(p); }
};
template <class T> using QVMemArray = std::unique_ptr<T[], FreeWithQVMem>;

template <class T> QVMemArray<T> TryAllocArray(int64_t n) {
  return QVMemArray<T>(static_cast<T*>(QVMemTryAlloc(static_cast<uint64_t>(n) * sizeof(T))));
}

int32_t SaturatedScore(float s) {
  if (!(s == s)) return 0;
  if (s >= 2147483648.0f) return INT32_MAX;
  if (s <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(s);
}

// trunc(v) held within the int range far outside any map; NaN gives false.
bool TruncCell(float v, int32_t& cell) {
  // On false the cell is left unset, so callers must test the result before using it.
  if (!(v == v)) return false;
  cell = static_cast<int32_t>(std::min(std::max(v, -1073741824.0f), 1073741824.0f));
  return true;
}

// Shared by all the workers and only read by them; row r writes its own n candidates from r * n
// on, so the rows need no lock.
struct ScoreJob {
  const QV_FloatImage* gx;
  const QV_FloatImage* gy;
  FeatureCandidate* candidates;
  int32_t border;
  int32_t halfWindow;
};

// Interior rows [first, last] (counted from the border): per pixel the window sums of gx^2,
// gx gy and gy^2, each a sum over the window's columns of the column's sum over the window's
// rows (top row first, then left column first), then the smaller eigenvalue.
void computeMinEigenvalueRows(int32_t, bool, int32_t first, int32_t last, const ScoreJob* job) {
  using namespace float_spans;
  const int32_t b = job->border, hw = job->halfWindow;
  const int32_t W = job->gx->width;
  const int64_t n = W - 2 * b;       // interior pixels of a row
  // With W = 640, b = 10 and hw = 3, n is 620 and span 626: three more columns on either side.
  const int64_t span = n + 2 * hw;   // columns the windows of a row reach
  // Six buffers lie end to end, three of span floats and three of n; the two fills below clear
  // three at a time and rely on this order.
  QVMemBlock scratch(static_cast<uint64_t>(3 * span + 3 * n) * sizeof(float));
  float* cxx = scratch.as<float>();
  float* cxy = cxx + span;
  float* cyy = cxy + span;
  float* sxx = cyy + span;
  float* sxy = sxx + n;
  float* syy = sxy + n;
  for (int32_t r = first; r <= last; ++r) {
    const int32_t y = b + r;
    std::fill(cxx, cxx + 3 * span, 0.0f);
    for (int32_t dy = -hw; dy <= hw; ++dy) {
      // The border is at least hw, so neither this first column nor the rows y - hw to y + hw
      // leave the image.
      const float* gx = job->gx->row(y + dy) + (b - hw);
      const float* gy = job->gy->row(y + dy) + (b - hw);
      ProductAdd(cxx, gx, gx, span);
      ProductAdd(cxy, gx, gy, span);
      ProductAdd(cyy, gy, gy, span);
    }
    std::fill(sxx, sxx + 3 * n, 0.0f);
    // cxx[0] stands for column b - hw, so element i gathers cxx[i] to cxx[i + 2 * hw], the window
    // centred on column b + i.
    for (int32_t dx = 0; dx <= 2 * hw; ++dx) {
      Add(sxx, cxx + dx, n);
      Add(sxy, cxy + dx, n);
      Add(syy, cyy + dx, n);
    }
    FeatureCandidate* out = job->candidates + static_cast<int64_t>(r) * n;
    for (int64_t i = 0; i < n; ++i) {
      const float d = sxx[i] - syy[i];
      // For sums 5, 2 and 2 (gx^2, gx gy, gy^2), d is 3, root is sqrt(9 + 16) = 5 and the score (7
      // - 5) * 32512.5 = 65025, which is 255^2 times the smaller eigenvalue, 1.
      const float root = std::sqrt(d * d + 4.0f * (sxy[i] * sxy[i]));
      out[i].x = b + static_cast<int32_t>(i);
      out[i].y = y;
      out[i].score = SaturatedScore(((sxx[i] + syy[i]) - root) * kScoreScale);
    }
  }
}

// Best first; equal scores top row first, then left column first.
bool Better(const FeatureCandidate& a, const FeatureCandidate& b) {
  // Pixels have distinct positions, so no two of an image's candidates tie; the unstable sorts in
  // PlaceBestFirst therefore give one fixed order.
  const int c = compareScoreDescending(a, b);
  if (c != 0) return c < 0;
  return a.y != b.y ? a.y < b.y : a.x < b.x;
}

// Places candidates one at a time into the list, in the order offered.
class FeaturePlacer {
public:
  FeaturePlacer(QV_FeatureList& list, int32_t W, int32_t H, int32_t distance, int32_t minScore,
                bool overwriteAll)
      : list_(list), W_(W), H_(H), d_(distance), minScore_(minScore),
        overwriteAll_(overwriteAll) {}

  // The alpha test on the full image.
  void useAlpha(const PLImage* image, float inverseScale, int32_t radius) {
    // The image is borrowed and must outlive the placer. Without this call alpha_ stays null and
    // offer skips the alpha test.
    alpha_ = image;
    inverseScale_ = inverseScale;
    radius_ = radius;
  }

  // Clears the map and blocks around the kept records. 0, or 1 when the map cannot be had.
  int32_t begin(float keptScale) {
    map_ = TryAllocArray<uint8_t>(static_cast<int64_t>(W_) * H_);
    if (!map_) return kPLErrMemory;
    std::fill(map_.get(), map_.get() + static_cast<int64_t>(W_) * H_, uint8_t{0});
    // Kept records hold full-image positions, which keptScale brings to map cells: x = 200 at
    // scale 0.5 blocks around cell 100. With overwriteAll the old records are to be replaced, so
    // they block nothing.
    if (!overwriteAll_)
      for (int32_t k = 0; k < list_.count; ++k) {
        const QV_TrackedFeature& f = *list_.features[k];
        int32_t x, y;
        if (f.status >= 0 && TruncCell(f.x * keptScale, x) && TruncCell(f.y * keptScale, y))
          markNeighbourhood(map_.get(), W_, H_, x, y, d_);
      }
    return 0;
  }

  bool done() const { return done_; }
  // A cell outside the map counts as blocked, which also guards the map lookup. Needs the map from
  // begin.
  bool blocked(const FeatureCandidate& c) const {
    return c.x < 0 || c.y < 0 || c.x >= W_ || c.y >= H_ ||
           map_[static_cast<int64_t>(c.y) * W_ + c.x] != 0;
  }

  void offer(const FeatureCandidate& c) {
    // Steps over the records that are kept, so that only empty ones are filled.
    if (!overwriteAll_)
      while (slot_ < list_.count && list_.features[slot_]->status >= 0) ++slot_;
    if (slot_ >= list_.count) {
      done_ = true;
      return;
    }
    // A refused candidate leaves slot_ where it is, and the next one offered tries for the same
    // record.
    if (blocked(c) || c.score < minScore_) return;
    if (alpha_) {
      int32_t ax, ay;
      const bool inside = TruncCell(static_cast<float>(c.x) * inverseScale_, ax) &&
                          TruncCell(static_cast<float>(c.y) * inverseScale_, ay);
      // A single zero alpha in the square refuses the candidate; minAlphaAround's 10000 for
      // nothing to test lets it pass.
      if (!inside || !(minAlphaAround(*alpha_, ax, ay, radius_) != 0.0f)) return;
    }
    QV_TrackedFeature& f = *list_.features[slot_++];
    f.x = static_cast<float>(c.x);
    f.y = static_cast<float>(c.y);
    f.status = c.score;
    markNeighbourhood(map_.get(), W_, H_, c.x, c.y, d_);
  }

  // The records left over are emptied (all of them with overwriteAll, else those not kept).
  void finish() {
    for (int32_t k = slot_; k < list_.count; ++k) {
      QV_TrackedFeature& f = *list_.features[k];
      if (overwriteAll_ || f.status < 0) {
        f.x = f.y = -1.0f;
        f.status = -1;
      }
    }
  }

private:
  QV_FeatureList& list_;
  int32_t W_, H_, d_, minScore_;
  bool overwriteAll_;
  const PLImage* alpha_ = nullptr;
  float inverseScale_ = 1.0f;
  int32_t radius_ = 0;
  // One byte per cell, row by row; nonzero means blocked, and a cell is never freed again.
  QVMemArray<uint8_t> map_;
  // The next record to look at: those before it are filled or kept, so finish can start from here.
  int32_t slot_ = 0;
  bool done_ = false;
};

int32_t PlaceInOrder(FeaturePlacer& placer, float keptScale, const FeatureCandidate* candidates,
                     int64_t count) {
  // Failing here leaves the list untouched, since no record has been written yet.
  if (const int32_t code = placer.begin(keptScale)) return code;
  for (int64_t i = 0; i < count && !placer.done(); ++i) placer.offer(candidates[i]);
  placer.finish();
  return 0;
}

// Offers the pool best first without sorting all of it: the best chunk is sorted and offered,
// then the candidates that placement has blocked since are dropped (they would only be skipped),
// and so on. Offers exactly what a full sort would, in the same order.
void PlaceBestFirst(FeaturePlacer& placer, FeatureCandidate* pool, int64_t remaining,
                    int64_t chunk) {
  while (remaining > 0 && !placer.done()) {
    const int64_t k = std::min(chunk, remaining);
    // Brings the best k to the front in no particular order, for the sort below to arrange. With
    // 10000 candidates and a chunk of 4096, only 4096 are sorted in the first round and at most
    // 5904 go on to the next.
    if (k < remaining) std::nth_element(pool, pool + k, pool + remaining, Better);
    std::sort(pool, pool + k, Better);
    for (int64_t i = 0; i < k && !placer.done(); ++i) placer.offer(pool[i]);
    // Survivors move down over the candidates already offered; kept stays behind j, so nothing
    // unread is overwritten. Each round drops at least k, so the loop ends as long as chunk is
    // positive.
    int64_t kept = 0;
    for (int64_t j = k; j < remaining; ++j)
      if (!placer.blocked(pool[j])) pool[kept++] = pool[j];
    remaining = kept;
  }
}

template <class T> float MinAlpha(const PLImage& image, int64_t x0, int64_t x1, int64_t y0,
                                  int64_t y1) {
  float m = 10000.0f;
  for (int64_t y = y0; y <= y1; ++y) {
    // Alpha is the fourth value of each four-value pixel. The address is taken anew for every row,
    // so nothing is assumed about the distance between rows.
    const T* p = reinterpret_cast<const T*>(image.PixelAddress(x0, y)) + 3;
    for (int64_t x = x0; x <= x1; ++x, p += 4) {
      float a;
      // Half floats and 16-bit integers share this instantiation, and the pixel type tells how to
      // read the bits.
      if constexpr (std::is_same_v<T, uint16_t>)
        a = image.pixelType == kPLPixelHalf ? HalfToFloatValue(*p) : static_cast<float>(*p);
      else a = static_cast<float>(*p);
      m = std::min(m, a);
    }
  }
  return m;
}

} // namespace

// Comparing rather than subtracting stays right for scores of opposite sign, whose difference
// could overflow.
int compareScoreDescending(const FeatureCandidate& a, const FeatureCandidate& b) {
  if (a.score > b.score) return -1;
  if (a.score < b.score) return 1;
  return 0;
}

// Blocks the square of cells within d of (x, y), clipped to the map: x = 1 and d = 2 set columns 0
// to 3. A d of zero blocks the cell alone, a negative one nothing at all.
void markNeighbourhood(uint8_t* map, int32_t W, int32_t H, int32_t x, int32_t y, int32_t d) {
  if (d < 0) return;
  const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(x) - d, 0);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(x) + d, W - 1);
  const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(y) - d, 0);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(y) + d, H - 1);
  // A centre far off to one side leaves no columns, and std::fill must not be given a reversed
  // range; reversed rows simply end the loop.
  if (x0 > x1) return;
  for (int64_t r = y0; r <= y1; ++r) std::fill(map + r * W + x0, map + r * W + x1 + 1, uint8_t{1});
}

float minAlphaAround(const PLImage& image, int32_t x, int32_t y, int32_t radius) {
  if (radius < 0 || image.channels != 4 || !image.pixels) return 10000.0f;
  const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(x) - radius, 0);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(x) + radius, image.width - 1);
  const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(y) - radius, 0);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(y) + radius, image.height - 1);
  if (x0 > x1 || y0 > y1) return 10000.0f;
  switch (image.pixelType) {
  case kPLPixel8: return MinAlpha<uint8_t>(image, x0, x1, y0, y1);
  case kPLPixel16:
  case kPLPixelHalf: return MinAlpha<uint16_t>(image, x0, x1, y0, y1);
  default: return MinAlpha<float>(image, x0, x1, y0, y1);
  }
}

// Candidates must come best first, as they are offered in the order given. Positions are written
// in map cells and not scaled back.
int32_t placeFeatures(const FeatureCandidate* candidates, int64_t count, QV_FeatureList& list,
                      int32_t W, int32_t H, int32_t distance, int32_t minScore, bool overwriteAll,
                      float keptScale) {
  FeaturePlacer placer(list, W, H, distance, minScore, overwriteAll);
  return PlaceInOrder(placer, keptScale, candidates, count);
}

int32_t placeFeaturesInsideAlpha(const PLImage& image, float inverseScale, int32_t radius,
                                 const FeatureCandidate* candidates, int64_t count,
                                 QV_FeatureList& list, int32_t W, int32_t H, int32_t distance,
                                 int32_t minScore, bool overwriteAll, float keptScale) {
  FeaturePlacer placer(list, W, H, distance, minScore, overwriteAll);
  placer.useAlpha(&image, inverseScale, radius);
  return PlaceInOrder(placer, keptScale, candidates, count);
}

int32_t selectFeaturesInImage(PLImage* image, const QV_TrackerParams& params, QV_FeatureList* list,
                              int32_t mode, float scale) {
  if (!image || !image->pixels || image->width <= 0 || image->height <= 0) return kPLErrIncompatible;
  int32_t window = params.windowSize;
  // Written as !(scale > 0) so that NaN is refused too.
  if (!list || !(scale > 0.0f) || !std::isfinite(scale) || window < 0) return kPLErrInvalid;
  // An odd window has a centre pixel: 6 becomes 7, with hw = 3, and 0 becomes 1.
  if (window % 2 == 0) ++window;
  const int32_t hw = window / 2;
  const int32_t b = std::max(hw, params.border);
  const float fw = std::round(static_cast<float>(image->width) * scale);
  const float fh = std::round(static_cast<float>(image->height) * scale);
  // At least one interior pixel must be left each way, for instance width 7 with border 3. The
  // test is done in floats, so a huge border cannot overflow before it is refused.
  if (!(fw - 2.0f * b >= 1.0f) || !(fh - 2.0f * b >= 1.0f) || fw > 1073741824.0f ||
      fh > 1073741824.0f)
    return kPLErrInvalid;
  const int32_t W = static_cast<int32_t>(fw), H = static_cast<int32_t>(fh);
  const bool overwriteAll = mode == 0;
  const float inverse = 1.0f / scale;
  try {
    const int64_t n = static_cast<int64_t>(W - 2 * b) * (H - 2 * b);
    QVMemArray<FeatureCandidate> candidates = TryAllocArray<FeatureCandidate>(n);
    QVMemArray<uint8_t> kept = TryAllocArray<uint8_t>(std::max(list->count, 1));
    QV_FloatImage working, gx, gy;
    if (!candidates || !kept || working.create(W, H) != 0 || gx.create(W, H) != 0 ||
        gy.create(W, H) != 0)
      return kPLErrMemory;
    const bool thresholded = params.luminanceMode != 0;
    // Without smoothing or resizing the luminance goes straight into the working plane, which
    // saves a full-size copy.
    if (params.smoothing > 1.0f || scale != 1.0f) {
      QV_FloatImage full;
      convertToLuminance(*image, full, thresholded);
      if (const int32_t code = PLResizePlane(full, working, 4, params.smoothing)) return code;
    } else {
      convertToLuminance(*image, working, thresholded);
    }
    if (const int32_t code = computeGradients(working, gx, gy, params.gradientSigma)) return code;
    working.release();

    const int32_t rows = H - 2 * b;
    ScoreJob job{&gx, &gy, candidates.get(), b, hw};
    // The job lives on this stack and the gradients are released right after, so every row must be
    // finished when this call returns.
    ParallelForRows(ThreadCountForRows(rows), rows, &computeMinEigenvalueRows,
                    static_cast<const ScoreJob*>(&job));
    gx.release();
    gy.release();

    // Candidates below the minimum score are never placed.
    FeatureCandidate* pool = candidates.get();
    int64_t remaining = 0;
    for (int64_t i = 0; i < n; ++i)
      if (pool[i].score >= params.minimumEigenvalue) pool[remaining++] = pool[i];

    // Noted before placement, which gives new records a status of their own and so hides which
    // ones were kept.
    for (int32_t k = 0; k < list->count; ++k)
      kept[k] = !overwriteAll && list->features[k]->status >= 0;
    // A minimum distance of 10 blocks 9 cells either way, so the next feature may lie exactly 10
    // away.
    FeaturePlacer placer(*list, W, H, params.minimumDistance - 1, params.minimumEigenvalue,
                         overwriteAll);
    if (image->channels == 4 && params.alphaMargin != 0)
      placer.useAlpha(image, inverse, std::min(params.alphaMargin, kMaxAlphaRadius));
    if (const int32_t code = placer.begin(scale)) return code;
    // The chunk grows with the list: 4096 up to 1024 records, 8000 for 2000.
    PlaceBestFirst(placer, pool, remaining, std::max<int64_t>(4096, 4 * int64_t{list->count}));
    placer.finish();
    // Positions in full-image pixels; kept records hold them already.
    for (int32_t k = 0; k < list->count; ++k) {
      if (kept[k]) continue;
      list->features[k]->x *= inverse;
      list->features[k]->y *= inverse;
    }
  } catch (PLErr e) {
    return e;
  }
  return 0;
}
