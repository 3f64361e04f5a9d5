#include "features/tracking/GradientTiles.h"

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "features/numerics/FloatSpans.h"
#include "features/planes/FloatFilters.h"
#include "image/core/SimdLevel.h"

namespace {

constexpr uint8_t kUnwritten = 0, kWriting = 1, kWritten = 2;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Columns x0 .. x0 + n - 1 of the row pass of one source row (RowOf in FloatFilters.cpp): the
// kernel's sum where its window lies inside the row, else 0.
void RowPassColumns(const float* src, int32_t width, int32_t x0, int32_t n, int32_t r,
                    const float* taps, const int32_t* offsets, int32_t count, float* dst) {
  const int32_t first = width <= 2 * r ? x0 + n : std::max(x0, r);
  const int32_t end = width <= 2 * r ? x0 + n : std::min(x0 + n, width - r);
  if (first >= end) {
    std::fill(dst, dst + n, 0.0f);
    return;
  }
  std::fill(dst, dst + (first - x0), 0.0f);
  std::fill(dst + (end - x0), dst + n, 0.0f);
  const float* spans[kFeatureKernelMaxTaps];
  for (int32_t j = 0; j < count; ++j) spans[j] = src + (first - r) + offsets[j];
  float_spans::WeightedSum(spans, taps, count, dst + (first - x0), end - first);
}

// The kernel taps of a tile: each pass's taps, offsets and count.
struct TileTaps {
  const float* taps;
  const int32_t* offsets;
  int32_t count;
  int32_t radius;
};

// One row pass over the kTileWidth columns of rowCount rows (src, src + rowStep, ...) whose
// kernel windows lie inside the rows, into out, out + kTileWidth, ...: the rows' vectors summed
// side by side so that their chains of additions overlap, each output from 0 in tap order
// (WeightedSum's).
template <int lanes, int rowCount>
__attribute__((always_inline)) inline void FullRowPass(const float* src, int64_t rowStep,
                                                       const TileTaps& taps, float* out) {
  typedef typename float_spans::Lanes<lanes>::type V;
  constexpr int32_t tile = QV_GradientTiles::kTileWidth;
  constexpr int32_t vectors = tile / lanes;
  V a[rowCount][vectors] = {};
  const float* at = src - taps.radius;
  for (int32_t j = 0; j < taps.count; ++j) {
    const float t = taps.taps[j];
    const float* p = at + taps.offsets[j];
#pragma GCC unroll 8
    for (int32_t r = 0; r < rowCount; ++r)
#pragma GCC unroll 8
      for (int32_t v = 0; v < vectors; ++v)
        a[r][v] = a[r][v] + *reinterpret_cast<const V*>(p + r * rowStep + v * lanes) * t;
  }
#pragma GCC unroll 8
  for (int32_t r = 0; r < rowCount; ++r)
#pragma GCC unroll 8
    for (int32_t v = 0; v < vectors; ++v)
      *reinterpret_cast<V*>(out + r * tile + v * lanes) = a[r][v];
}

// Both row passes of rows first .. last over the kTileWidth columns from x0, whose kernel
// windows lie inside the rows, several rows at a time.
template <int lanes>
__attribute__((always_inline)) inline void FullRowPasses(const QV_FloatImage& image, int32_t x0,
                                                         int32_t first, int32_t last,
                                                         const TileTaps& alongXTaps,
                                                         const TileTaps& alongYTaps, float* alongX,
                                                         float* alongY) {
  constexpr int32_t tile = QV_GradientTiles::kTileWidth;
  // Rows at a time: eight vectors' chains side by side.
  constexpr int32_t rows = 8 / (tile / lanes) > 0 ? 8 / (tile / lanes) : 1;
  const int64_t step = image.width;
  int32_t y = first;
  for (; y + rows - 1 <= last; y += rows) {
    const float* src = image.row(y) + x0;
    const int64_t o = static_cast<int64_t>(y - first) * tile;
    FullRowPass<lanes, rows>(src, step, alongXTaps, alongX + o);
    FullRowPass<lanes, rows>(src, step, alongYTaps, alongY + o);
  }
  for (; y <= last; ++y) {
    const float* src = image.row(y) + x0;
    const int64_t o = static_cast<int64_t>(y - first) * tile;
    FullRowPass<lanes, 1>(src, step, alongXTaps, alongX + o);
    FullRowPass<lanes, 1>(src, step, alongYTaps, alongY + o);
  }
}

// One output row of a column pass over kTileWidth columns: rows[j] are the row-pass rows the
// taps meet, in order.
template <int lanes>
__attribute__((always_inline)) inline void FullColumnRow(const float* const* rows,
                                                         const float* taps, int32_t count,
                                                         float* out) {
  typedef typename float_spans::Lanes<lanes>::type V;
  for (int32_t v = 0; v < QV_GradientTiles::kTileWidth; v += lanes) {
    V a = {};
    for (int32_t j = 0; j < count; ++j) a = a + *reinterpret_cast<const V*>(rows[j] + v) * taps[j];
    *reinterpret_cast<V*>(out + v) = a;
  }
}

// The column pass of a whole tile whose kTileHeight output rows all lie inside the plane's
// margins: rows[j] is the row-pass row tap j meets for the tile's first output row, the rows of
// the next outputs following kTileWidth floats apart. The tile's rows are summed side by side,
// so that their chains of additions overlap (one row alone waits on the adder's latency); each
// output still takes its taps in order, from 0.
template <int lanes>
__attribute__((always_inline)) inline void FullColumnTile(const float* const* rows,
                                                          const float* taps, int32_t count,
                                                          float* const* out) {
  typedef typename float_spans::Lanes<lanes>::type V;
  constexpr int32_t tileRows = QV_GradientTiles::kTileHeight;
  constexpr int32_t across = QV_GradientTiles::kTileWidth;
  for (int32_t v = 0; v < across; v += lanes) {
    V a[tileRows] = {};
    for (int32_t j = 0; j < count; ++j) {
      const float* at = rows[j] + v;
      const float t = taps[j];
#pragma GCC unroll 8
      for (int32_t r = 0; r < tileRows; ++r)
        a[r] = a[r] + *reinterpret_cast<const V*>(at + r * across) * t;
    }
#pragma GCC unroll 8
    for (int32_t r = 0; r < tileRows; ++r) *reinterpret_cast<V*>(out[r] + v) = a[r];
  }
}

#if defined(__x86_64__) || defined(__i386__)
PL_TARGET_AVX2 void FullColumnTileAVX2(const float* const* rows, const float* taps, int32_t count,
                                       float* const* out) {
  FullColumnTile<8>(rows, taps, count, out);
}
PL_TARGET_AVX2 void FullRowPassesAVX2(const QV_FloatImage& image, int32_t x0, int32_t first,
                                      int32_t last, const TileTaps& alongXTaps,
                                      const TileTaps& alongYTaps, float* alongX, float* alongY) {
  FullRowPasses<8>(image, x0, first, last, alongXTaps, alongYTaps, alongX, alongY);
}
PL_TARGET_AVX2 void FullColumnRowAVX2(const float* const* rows, const float* taps, int32_t count,
                                      float* out) {
  FullColumnRow<8>(rows, taps, count, out);
}
#endif

void FullRowPassesAnyWidth(const QV_FloatImage& image, int32_t x0, int32_t first, int32_t last,
                           const TileTaps& alongXTaps, const TileTaps& alongYTaps, float* alongX,
                           float* alongY) {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors())
    return FullRowPassesAVX2(image, x0, first, last, alongXTaps, alongYTaps, alongX, alongY);
#endif
  FullRowPasses<4>(image, x0, first, last, alongXTaps, alongYTaps, alongX, alongY);
}

void FullColumnTileAnyWidth(const float* const* rows, const float* taps, int32_t count,
                            float* const* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) return FullColumnTileAVX2(rows, taps, count, out);
#endif
  FullColumnTile<4>(rows, taps, count, out);
}

void FullColumnRowAnyWidth(const float* const* rows, const float* taps, int32_t count, float* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) return FullColumnRowAVX2(rows, taps, count, out);
#endif
  FullColumnRow<4>(rows, taps, count, out);
}

} // namespace

QV_GradientTiles::~QV_GradientTiles() { clear(); }

void QV_GradientTiles::clear() {
  QVMemFree(states_); // the atomics of one byte need no destruction
  QVMemFree(first_);
  states_ = nullptr;
  first_ = nullptr;
  tilesAcross_ = nullptr;
  pyramid_ = nullptr;
  gradX_ = gradY_ = nullptr;
  levels_ = 0;
  stateCount_ = 0;
}

void QV_GradientTiles::swap(QV_GradientTiles& other) {
  std::swap(pyramid_, other.pyramid_);
  std::swap(gradX_, other.gradX_);
  std::swap(gradY_, other.gradY_);
  std::swap(states_, other.states_);
  std::swap(first_, other.first_);
  std::swap(tilesAcross_, other.tilesAcross_);
  std::swap(levels_, other.levels_);
  std::swap(stateCount_, other.stateCount_);
  std::swap(gaussTaps_, other.gaussTaps_);
  std::swap(derivTaps_, other.derivTaps_);
  std::swap(gaussOffsets_, other.gaussOffsets_);
  std::swap(derivOffsets_, other.derivOffsets_);
  std::swap(gaussCount_, other.gaussCount_);
  std::swap(derivCount_, other.derivCount_);
  std::swap(gaussRadius_, other.gaussRadius_);
  std::swap(derivRadius_, other.derivRadius_);
}

bool QV_GradientTiles::reset(const QV_FloatPyramid& pyramid, QV_FloatPyramid& gradX,
                             QV_FloatPyramid& gradY, float sigma) {
  FeatureKernel gauss, derivative;
  ComputeGaussianKernels(sigma, gauss, derivative);
  const int32_t levels = pyramid.levelCount;
  bool usable = usableGradientKernel(gauss) && usableGradientKernel(derivative) &&
                gradX.levelCount == levels && gradY.levelCount == levels;
  // computeGradients' own road for planes apart: samples it writes no differently.
  for (int32_t l = 0; usable && l < levels; ++l) {
    const QV_FloatImage &image = *pyramid.levels[l], &gx = *gradX.levels[l], &gy = *gradY.levels[l];
    usable = image.data && gx.data && gy.data && image.width > 0 && image.height > 0 &&
             gx.width == image.width && gx.height == image.height && gy.width == image.width &&
             gy.height == image.height && !gx.overlaps(image) && !gy.overlaps(image) &&
             !gx.overlaps(gy);
  }
  if (!usable) {
    clear();
    return false;
  }
  int64_t count = 0;
  for (int32_t l = 0; l < levels; ++l)
    count += static_cast<int64_t>((pyramid.levels[l]->width + kTileWidth - 1) / kTileWidth) *
             ((pyramid.levels[l]->height + kTileHeight - 1) / kTileHeight);
  if (!states_ || levels != levels_ || count != stateCount_) {
    clear();
    states_ = static_cast<std::atomic<uint8_t>*>(QVMemTryAlloc(static_cast<uint64_t>(count)));
    first_ = static_cast<int64_t*>(
        QVMemTryAlloc(static_cast<uint64_t>(levels) * (sizeof(int64_t) + sizeof(int32_t))));
    if (!states_ || !first_) {
      clear();
      return false;
    }
    tilesAcross_ = reinterpret_cast<int32_t*>(first_ + levels);
    for (int64_t i = 0; i < count; ++i) new (states_ + i) std::atomic<uint8_t>(kUnwritten);
    levels_ = levels;
    stateCount_ = count;
  } else {
    for (int64_t i = 0; i < count; ++i) states_[i].store(kUnwritten, std::memory_order_relaxed);
  }
  int64_t next = 0;
  for (int32_t l = 0; l < levels; ++l) {
    first_[l] = next;
    tilesAcross_[l] = (pyramid.levels[l]->width + kTileWidth - 1) / kTileWidth;
    next += static_cast<int64_t>(tilesAcross_[l]) *
            ((pyramid.levels[l]->height + kTileHeight - 1) / kTileHeight);
  }
  pyramid_ = &pyramid;
  gradX_ = &gradX;
  gradY_ = &gradY;
  gaussCount_ = reversedKernelTaps(gauss, gaussTaps_, gaussOffsets_);
  derivCount_ = reversedKernelTaps(derivative, derivTaps_, derivOffsets_);
  gaussRadius_ = gauss.width / 2;
  derivRadius_ = derivative.width / 2;
  return true;
}

int64_t QV_GradientTiles::scratchFloats() const {
  const int64_t reach = std::max(gaussRadius_, derivRadius_);
  return 2 * (kTileHeight + 2 * reach) * kTileWidth;
}

void QV_GradientTiles::ensure(int32_t level, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                              float* scratch) {
  if (!states_ || level < 0 || level >= levels_) return;
  const QV_FloatImage& image = *pyramid_->levels[level];
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, image.width - 1);
  y1 = std::min(y1, image.height - 1);
  if (x0 > x1 || y0 > y1) return;
  std::atomic<uint8_t>* const states = states_ + first_[level];
  const int32_t across = tilesAcross_[level];
  const int32_t tx0 = x0 / kTileWidth, tx1 = x1 / kTileWidth;
  const int32_t ty0 = y0 / kTileHeight, ty1 = y1 / kTileHeight;
  // Claimed tiles go in batches: the memory of a whole batch is asked for before any is
  // computed. A thread holds its claims only while it computes them, so none waits for another
  // that waits for it.
  constexpr int32_t kBatch = 16;
  int32_t batch[kBatch][2];
  int32_t claimed = 0;
  auto computeBatch = [&] {
    for (int32_t b = 0; b < claimed; ++b) prefetchTile(level, batch[b][0], batch[b][1]);
    for (int32_t b = 0; b < claimed; ++b) {
      computeTile(level, batch[b][0], batch[b][1], scratch);
      states[static_cast<int64_t>(batch[b][1]) * across + batch[b][0]].store(
          kWritten, std::memory_order_release);
    }
    claimed = 0;
  };
  bool others = false;
  for (int32_t ty = ty0; ty <= ty1; ++ty)
    for (int32_t tx = tx0; tx <= tx1; ++tx) {
      std::atomic<uint8_t>& state = states[static_cast<int64_t>(ty) * across + tx];
      if (state.load(std::memory_order_acquire) == kWritten) continue;
      uint8_t expected = kUnwritten;
      if (!state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
        others = others || expected != kWritten;
        continue;
      }
      batch[claimed][0] = tx;
      batch[claimed][1] = ty;
      if (++claimed == kBatch) computeBatch();
    }
  computeBatch();
  if (!others) return;
  for (int32_t ty = ty0; ty <= ty1; ++ty)
    for (int32_t tx = tx0; tx <= tx1; ++tx) {
      const std::atomic<uint8_t>& state = states[static_cast<int64_t>(ty) * across + tx];
      // A tile takes microseconds; a thread that waits longer gives way, as the one writing it
      // may have lost its processor.
      for (int32_t spins = 0; state.load(std::memory_order_acquire) != kWritten; ++spins)
        if (spins < 256)
          Pause();
        else
          std::this_thread::yield();
    }
}

// The tile's source rows and its output rows, which lie a plane row apart, in as many pages:
// asking for all of them at once lets their misses overlap rather than meet the loops one
// after another.
void QV_GradientTiles::prefetchTile(int32_t level, int32_t tx, int32_t ty) const {
  const QV_FloatImage& image = *pyramid_->levels[level];
  const QV_FloatImage& gx = *gradX_->levels[level];
  const QV_FloatImage& gy = *gradY_->levels[level];
  const int32_t w = image.width, h = image.height;
  const int32_t x0 = tx * kTileWidth, n = std::min(w - x0, kTileWidth);
  const int32_t y0 = ty * kTileHeight, y1 = std::min(h, y0 + kTileHeight);
  const int32_t reach = std::max(gaussRadius_, derivRadius_);
  const int32_t first = std::max(0, y0 - reach), last = std::min(h - 1, y1 - 1 + reach);
  for (int32_t y = first; y <= last; ++y) {
    const float* row = image.row(y);
    const float* to = row + std::min(w - 1, x0 + n - 1 + reach);
    for (const float* a = row + std::max(0, x0 - reach); a < to; a += 16)
      __builtin_prefetch(a, 0, 3);
    __builtin_prefetch(to, 0, 3);
  }
  for (int32_t y = y0; y < y1; ++y)
    for (const QV_FloatImage* out : {&gx, &gy}) {
      __builtin_prefetch(out->row(y) + x0, 1, 3);
      __builtin_prefetch(out->row(y) + x0 + n - 1, 1, 3);
    }
}

// The tile's rows of the two row passes go to scratch; the column passes read them there, each
// output row from the same rows and taps as GradientRows (FloatFilters.cpp) reads.
void QV_GradientTiles::computeTile(int32_t level, int32_t tx, int32_t ty, float* scratch) const {
  const QV_FloatImage& image = *pyramid_->levels[level];
  QV_FloatImage& gx = *gradX_->levels[level];
  QV_FloatImage& gy = *gradY_->levels[level];
  const int32_t w = image.width, h = image.height;
  const int32_t x0 = tx * kTileWidth, n = std::min(w - x0, kTileWidth);
  const int32_t y0 = ty * kTileHeight, y1 = std::min(h, y0 + kTileHeight);
  const int32_t rg = gaussRadius_, rd = derivRadius_, reach = std::max(rg, rd);
  // Rows along x (derivative) feed gradX's columns, rows along y (Gaussian) gradY's.
  const int32_t first = std::max(0, y0 - reach), last = std::min(h - 1, y1 - 1 + reach);
  float* alongX = scratch;
  float* alongY = scratch + static_cast<int64_t>(kTileHeight + 2 * reach) * kTileWidth;
  auto slot = [&](float* rows, int32_t y) {
    return rows + static_cast<int64_t>(y - first) * kTileWidth;
  };
  // A whole tile whose row windows stay inside the rows (nearly every one) takes the fixed-width
  // loops; tiles at the plane's sides take the span loops with their zeros.
  const bool full = n == kTileWidth && x0 >= reach && x0 + kTileWidth <= w - reach;
  if (full) {
    const TileTaps alongXTaps{derivTaps_, derivOffsets_, derivCount_, rd};
    const TileTaps alongYTaps{gaussTaps_, gaussOffsets_, gaussCount_, rg};
    FullRowPassesAnyWidth(image, x0, first, last, alongXTaps, alongYTaps, alongX, alongY);
  } else {
    for (int32_t y = first; y <= last; ++y) {
      RowPassColumns(image.row(y), w, x0, n, rd, derivTaps_, derivOffsets_, derivCount_,
                     slot(alongX, y));
      RowPassColumns(image.row(y), w, x0, n, rg, gaussTaps_, gaussOffsets_, gaussCount_,
                     slot(alongY, y));
    }
  }
  const float* spans[kFeatureKernelMaxTaps];
  // A whole tile whose outputs all lie inside a pass's margins takes that pass a tile at a time.
  const bool whole = n == kTileWidth && y1 - y0 == kTileHeight;
  const bool tileX = whole && y0 >= rg && y1 <= h - rg;
  const bool tileY = whole && y0 >= rd && y1 <= h - rd;
  // gradX's columns take the Gaussian over the rows along x, gradY's the derivative over those
  // along y.
  const TileTaps columnX{gaussTaps_, gaussOffsets_, gaussCount_, rg};
  const TileTaps columnY{derivTaps_, derivOffsets_, derivCount_, rd};
  auto gather = [&](float* rows, const TileTaps& t, int32_t y) {
    for (int32_t j = 0; j < t.count; ++j) spans[j] = slot(rows, y - t.radius + t.offsets[j]);
  };
  auto columnTile = [&](float* rows, const TileTaps& t, QV_FloatImage& out) {
    gather(rows, t, y0);
    float* outs[kTileHeight];
    for (int32_t r = 0; r < kTileHeight; ++r) outs[r] = out.row(y0 + r) + x0;
    FullColumnTileAnyWidth(spans, t.taps, t.count, outs);
  };
  auto columnRow = [&](float* rows, const TileTaps& t, float* out, int32_t y) {
    if (y < t.radius || y >= h - t.radius) {
      std::fill(out, out + n, 0.0f);
      return;
    }
    gather(rows, t, y);
    if (n == kTileWidth)
      FullColumnRowAnyWidth(spans, t.taps, t.count, out);
    else
      float_spans::WeightedSum(spans, t.taps, t.count, out, n);
  };
  if (tileX) columnTile(alongX, columnX, gx);
  if (tileY) columnTile(alongY, columnY, gy);
  if (tileX && tileY) return;
  for (int32_t y = y0; y < y1; ++y) {
    if (!tileX) columnRow(alongX, columnX, gx.row(y) + x0, y);
    if (!tileY) columnRow(alongY, columnY, gy.row(y) + x0, y);
  }
}
