#include "features/tracking/GoodFeatures.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "features/numerics/FloatSpans.h"
#include "features/planes/FloatFilters.h"
#include "features/planes/Luminance.h"
#include "features/planes/PlaneResize.h"
#include "image/OpenCL/qvBuffer.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"

namespace {

// The alpha test reaches at most this far, in full-image pixels.
constexpr int32_t kMaxAlphaRadius = 20;
// The score is the smaller eigenvalue on the 8-bit grey scale: 255^2 / 2 (the eigenvalue
// formula's halving folded in).
constexpr float kScoreScale = 32512.5f;

struct FreeWithQVMem {
  void operator()(void* p) const { QVMemFree(p); }
};
template <class T> using QVMemArray = std::unique_ptr<T[], FreeWithQVMem>;

// Null when the memory cannot be had or the count does not fit one allocation.
template <class T> QVMemArray<T> TryAllocArray(int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > kQVMemMaxAlloc / sizeof(T)) return nullptr;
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
  if (!(v == v)) return false;
  cell = static_cast<int32_t>(std::min(std::max(v, -1073741824.0f), 1073741824.0f));
  return true;
}

struct ScoreJob {
  const QV_FloatImage* gx;
  const QV_FloatImage* gy;
  // Row r's candidates from r x n on, only those that reach the minimum score (the others would
  // never be placed); their number in rowCounts[r].
  FeatureCandidate* candidates;
  int32_t* rowCounts;
  int32_t border;
  int32_t halfWindow;
  int32_t minScore;
};

using float_spans::Lanes;
using float_spans::V4;

// score[i] = the smaller eigenvalue of [[a, m], [m, c]] on the 8-bit grey scale, for i < n.
inline void SmallerEigenvalues(const float* sxx, const float* sxy, const float* syy, float* score,
                               int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V4 a = *reinterpret_cast<const V4*>(sxx + i), m = *reinterpret_cast<const V4*>(sxy + i);
    const V4 c = *reinterpret_cast<const V4*>(syy + i);
    const V4 d = a - c;
    *reinterpret_cast<V4*>(score + i) =
        ((a + c) - float_spans::Sqrt4(d * d + 4.0f * (m * m))) * kScoreScale;
  }
  for (; i < n; ++i) {
    const float d = sxx[i] - syy[i];
    score[i] = ((sxx[i] + syy[i]) - std::sqrt(d * d + 4.0f * (sxy[i] * sxy[i]))) * kScoreScale;
  }
}

// The window sums of one row from the window's product rows (slots: taps rows of three
// products, top first): column sums over the rows into c, then sums over the columns, from 0.
// The sums of the columns are stored in c's place for the eigenvalues (span >= n + taps - 1).
template <int lanes>
__attribute__((always_inline)) inline void WindowSums(const float* const* slots, int32_t taps,
                                                      float* c, int64_t span, int64_t n, float* s) {
  typedef typename Lanes<lanes>::type V;
  int64_t i = 0;
  for (; i + lanes <= span; i += lanes)
    for (int k = 0; k < 3; ++k) {
      V sum = {};
      for (int32_t t = 0; t < taps; ++t)
        sum = sum + *reinterpret_cast<const V*>(slots[3 * t + k] + i);
      *reinterpret_cast<V*>(c + k * span + i) = sum;
    }
  for (; i < span; ++i)
    for (int k = 0; k < 3; ++k) {
      float sum = 0.0f;
      for (int32_t t = 0; t < taps; ++t) sum = sum + slots[3 * t + k][i];
      c[k * span + i] = sum;
    }
  for (i = 0; i + lanes <= n; i += lanes)
    for (int k = 0; k < 3; ++k) {
      V sum = {};
      for (int32_t t = 0; t < taps; ++t)
        sum = sum + *reinterpret_cast<const V*>(c + k * span + i + t);
      *reinterpret_cast<V*>(s + k * n + i) = sum;
    }
  for (; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      float sum = 0.0f;
      for (int32_t t = 0; t < taps; ++t) sum = sum + c[k * span + i + t];
      s[k * n + i] = sum;
    }
}

void WindowSumsBase(const float* const* slots, int32_t taps, float* c, int64_t span, int64_t n,
                    float* s) {
  WindowSums<4>(slots, taps, c, span, n, s);
}

#if defined(__x86_64__) || defined(__i386__)
PL_TARGET_AVX2 void WindowSumsAVX2(const float* const* slots, int32_t taps, float* c, int64_t span,
                                   int64_t n, float* s) {
  WindowSums<8>(slots, taps, c, span, n, s);
}
#endif

// Interior rows [first, last] (counted from the border): per pixel the window sums of gx^2,
// gx gy and gy^2, each a sum over the window's columns of the column's sum over the window's
// rows (top row first, then left column first), then the smaller eigenvalue. The products of
// the rows a window covers are kept in a ring, so each is formed once per thread.
void computeMinEigenvalueRows(int32_t, bool, int32_t first, int32_t last, const ScoreJob* job) {
  const int32_t b = job->border, hw = job->halfWindow, taps = 2 * hw + 1;
  const int32_t W = job->gx->width;
  const int64_t n = W - 2 * b;     // interior pixels of a row
  const int64_t span = n + 2 * hw; // columns the windows of a row reach
  QVMemBlock scratch(static_cast<uint64_t>(3 * span * (taps + 1) + 4 * n) * sizeof(float));
  float* ring = scratch.as<float>(); // taps slots of three product rows
  float* columnSums = ring + 3 * span * taps;
  float* sums = columnSums + 3 * span; // xx, xy, yy, n each
  float* score = sums + 3 * n;
  QVMemBlock slotBlock(static_cast<uint64_t>(3 * taps) * sizeof(const float*));
  const float** slots = slotBlock.as<const float*>(); // the window's product rows, top first
  auto products = [&](int32_t y) {
    float* slot = ring + 3 * span * (y % taps);
    const float* gx = job->gx->row(y) + (b - hw);
    const float* gy = job->gy->row(y) + (b - hw);
    float_spans::Multiply(slot, gx, gx, span);
    float_spans::Multiply(slot + span, gx, gy, span);
    float_spans::Multiply(slot + 2 * span, gy, gy, span);
  };
  auto windowSums = &WindowSumsBase;
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) windowSums = &WindowSumsAVX2;
#endif
  for (int32_t y = b + first - hw; y < b + first + hw; ++y) products(y);
  for (int32_t r = first; r <= last; ++r) {
    const int32_t y = b + r;
    products(y + hw);
    for (int32_t dy = -hw; dy <= hw; ++dy)
      for (int k = 0; k < 3; ++k)
        slots[3 * (dy + hw) + k] = ring + span * (3 * ((y + dy) % taps) + k);
    windowSums(slots, taps, columnSums, span, n, sums);
    SmallerEigenvalues(sums, sums + n, sums + 2 * n, score, n);
    FeatureCandidate* out = job->candidates + static_cast<int64_t>(r) * n;
    int32_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
      const int32_t value = SaturatedScore(score[i]);
      if (value < job->minScore) continue;
      out[count++] = FeatureCandidate{b + static_cast<int32_t>(i), y, value};
    }
    job->rowCounts[r] = count;
  }
}

// Best first; equal scores top row first, then left column first.
bool Better(const FeatureCandidate& a, const FeatureCandidate& b) {
  const int c = compareScoreDescending(a, b);
  if (c != 0) return c < 0;
  return a.y != b.y ? a.y < b.y : a.x < b.x;
}

// Places candidates one at a time into the list, in the order offered.
class FeaturePlacer {
public:
  FeaturePlacer(QV_FeatureList& list, int32_t W, int32_t H, int32_t distance, int32_t minScore,
                bool overwriteAll)
      : list_(list), W_(W), H_(H), d_(distance), minScore_(minScore), overwriteAll_(overwriteAll) {}

  // The alpha test on the full image.
  void useAlpha(const PLImage* image, float inverseScale, int32_t radius) {
    alpha_ = image;
    inverseScale_ = inverseScale;
    radius_ = radius;
  }

  // Clears the map and blocks around the kept records. 0, or 1 when the map cannot be had.
  int32_t begin(float keptScale) {
    map_ = TryAllocArray<uint8_t>(static_cast<int64_t>(W_) * H_);
    if (!map_) return kPLErrMemory;
    std::fill(map_.get(), map_.get() + static_cast<int64_t>(W_) * H_, uint8_t{0});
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
  bool blocked(const FeatureCandidate& c) const {
    return c.x < 0 || c.y < 0 || c.x >= W_ || c.y >= H_ ||
           map_[static_cast<int64_t>(c.y) * W_ + c.x] != 0;
  }

  void offer(const FeatureCandidate& c) {
    if (!overwriteAll_)
      while (slot_ < list_.count && list_.features[slot_]->status >= 0) ++slot_;
    if (slot_ >= list_.count) {
      done_ = true;
      return;
    }
    if (blocked(c) || c.score < minScore_) return;
    if (alpha_) {
      int32_t ax, ay;
      const bool inside = TruncCell(static_cast<float>(c.x) * inverseScale_, ax) &&
                          TruncCell(static_cast<float>(c.y) * inverseScale_, ay);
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
  QVMemArray<uint8_t> map_;
  int32_t slot_ = 0;
  bool done_ = false;
};

int32_t PlaceInOrder(FeaturePlacer& placer, float keptScale, const FeatureCandidate* candidates,
                     int64_t count) {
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
    if (k < remaining) std::nth_element(pool, pool + k, pool + remaining, Better);
    std::sort(pool, pool + k, Better);
    for (int64_t i = 0; i < k && !placer.done(); ++i) placer.offer(pool[i]);
    int64_t kept = 0;
    for (int64_t j = k; j < remaining; ++j)
      if (!placer.blocked(pool[j])) pool[kept++] = pool[j];
    remaining = kept;
  }
}

template <class T>
float MinAlpha(const PLImage& image, int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
  float m = 10000.0f;
  for (int64_t y = y0; y <= y1; ++y) {
    const T* p = reinterpret_cast<const T*>(image.PixelAddress(x0, y)) + 3;
    for (int64_t x = x0; x <= x1; ++x, p += 4) {
      float a;
      if constexpr (std::is_same_v<T, uint16_t>)
        a = image.pixelType == kPLPixelHalf ? HalfToFloatValue(*p) : static_cast<float>(*p);
      else
        a = static_cast<float>(*p);
      m = std::min(m, a);
    }
  }
  return m;
}

} // namespace

void markNeighbourhood(uint8_t* map, int32_t W, int32_t H, int32_t x, int32_t y, int32_t d) {
  if (d < 0) return;
  const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(x) - d, 0);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(x) + d, W - 1);
  const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(y) - d, 0);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(y) + d, H - 1);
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
  if (!image || !image->pixels || image->width <= 0 || image->height <= 0)
    return kPLErrIncompatible;
  int32_t window = params.windowSize;
  if (!list || !(scale > 0.0f) || !std::isfinite(scale) || window < 0) return kPLErrInvalid;
  if (window % 2 == 0) ++window;
  const int32_t hw = window / 2;
  const int32_t b = std::max(hw, params.border);
  const float fw = std::round(static_cast<float>(image->width) * scale);
  const float fh = std::round(static_cast<float>(image->height) * scale);
  if (!(fw - 2.0f * b >= 1.0f) || !(fh - 2.0f * b >= 1.0f) || fw > 1073741824.0f ||
      fh > 1073741824.0f)
    return kPLErrInvalid;
  const int32_t W = static_cast<int32_t>(fw), H = static_cast<int32_t>(fh);
  const bool overwriteAll = mode == 0;
  const float inverse = 1.0f / scale;
  try {
    const int64_t n = static_cast<int64_t>(W - 2 * b) * (H - 2 * b);
    const int32_t rows = H - 2 * b;
    QVMemArray<FeatureCandidate> candidates = TryAllocArray<FeatureCandidate>(n);
    QVMemArray<int32_t> rowCounts = TryAllocArray<int32_t>(rows);
    QVMemArray<uint8_t> kept = TryAllocArray<uint8_t>(std::max(list->count, 1));
    QV_FloatImage working, gx, gy, full;
    if (!candidates || !rowCounts || !kept || working.create(W, H) != 0 || gx.create(W, H) != 0 ||
        gy.create(W, H) != 0)
      return kPLErrMemory;
    const bool thresholded = params.luminanceMode != 0;
    if (params.smoothing > 1.0f || scale != 1.0f) {
      convertToLuminance(*image, full, thresholded);
      if (const int32_t code = PLResizePlane(full, working, 4, params.smoothing)) return code;
    } else {
      convertToLuminance(*image, working, thresholded);
    }
    // The full-size plane, no longer needed, lends its storage to the gradients' passes.
    if (const int32_t code = computeGradients(working, gx, gy, params.gradientSigma, &full))
      return code;
    working.release();
    full.release();

    ScoreJob job{&gx, &gy, candidates.get(), rowCounts.get(), b, hw, params.minimumEigenvalue};
    ParallelForRows(ThreadCountForRows(rows), rows, &computeMinEigenvalueRows,
                    static_cast<const ScoreJob*>(&job));
    gx.release();
    gy.release();
    FeatureCandidate* pool = candidates.get();
    int64_t remaining = 0;
    for (int32_t r = 0; r < rows; ++r) {
      std::memmove(pool + remaining, pool + static_cast<int64_t>(r) * (W - 2 * b),
                   static_cast<size_t>(rowCounts[r]) * sizeof(FeatureCandidate));
      remaining += rowCounts[r];
    }

    for (int32_t k = 0; k < list->count; ++k)
      kept[k] = !overwriteAll && list->features[k]->status >= 0;
    FeaturePlacer placer(*list, W, H, params.minimumDistance - 1, params.minimumEigenvalue,
                         overwriteAll);
    if (image->channels == 4 && params.alphaMargin != 0)
      placer.useAlpha(image, inverse, std::min(params.alphaMargin, kMaxAlphaRadius));
    if (const int32_t code = placer.begin(scale)) return code;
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
