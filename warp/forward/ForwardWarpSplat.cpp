// One splat pass of the forward warp: the drawing box, the scan order, the split over threads,
// and the dispatch tree that reaches the row worker of the pass's pixel types and options.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "image/core/ClaimedBands.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "image/pixels/PixelSimd.h"
#include "warp/forward/ForwardWarp.h"
#include "warp/forward/ForwardWarpRows.h"

namespace {

// ---- line buffers -------------------------------------------------------------------------------

// The line buffers of n row workers in one block: per worker the six buffers of
// max(source width, height) entries, colours first (16-byte entries), then positions and levels.
// The colour entries are read as whole 16-byte vectors, so every buffer starts on a 16-byte
// boundary: the entry count is rounded up to a multiple of 4 and the block's start is aligned.
class LineBufferTable {
public:
  LineBufferTable(int32_t n, int64_t entries)
      : entries_((entries + 3) & ~int64_t{3}),
        block_(QVMemCheckedSize(static_cast<uint64_t>(n) * static_cast<uint64_t>(entries_),
                                kBytesPerEntry) +
               kAlignment - 1) {}
  ForwardWarpLineBuffers operator[](int32_t i) const {
    const uintptr_t start = reinterpret_cast<uintptr_t>(block_.get());
    uint8_t* p = reinterpret_cast<uint8_t*>((start + kAlignment - 1) & ~(kAlignment - 1)) +
                 i * entries_ * kBytesPerEntry;
    ForwardWarpLineBuffers b{};
    for (int k = 0; k < 2; ++k, p += 16 * entries_) b.colours[k] = reinterpret_cast<PLVec4*>(p);
    for (int k = 0; k < 2; ++k, p += 8 * entries_) b.positions[k] = reinterpret_cast<float*>(p);
    for (int k = 0; k < 2; ++k, p += 4 * entries_) b.levels[k] = reinterpret_cast<float*>(p);
    return b;
  }

private:
  static constexpr int64_t kBytesPerEntry = 2 * (16 + 8 + 4);
  static constexpr uintptr_t kAlignment = 16;
  int64_t entries_;
  QVMemBlock block_;
};

int64_t LineEntries(const ForwardWarpParams& p) {
  return p.sourceWidth > p.sourceHeight ? p.sourceWidth : p.sourceHeight;
}

// ---- the dispatch tree --------------------------------------------------------------------------

using ColourSelector = void (*)(int32_t, int32_t, const ForwardWarpParams*, float,
                                QVIdleAndProgressClass*, float*, float*, PLVec4*, PLVec4*,
                                SpinLock**);
using TexturedWorker = void (*)(int32_t, int32_t, const ForwardWarpParams*, float,
                                QVIdleAndProgressClass*, float*, float*, PLVec4*, PLVec4*, float*,
                                float*, SpinLock**);

// The leaves under one source type, working type and rule.
struct Leaves {
  int32_t workingType;
  ColourSelector bilinear, nearest;
  TexturedWorker texturedBilinear, texturedNearest, texturedMipMap;
};

#define VANTREL_LEAVES(S, W, B, workType)                                                          \
  Leaves {                                                                                         \
    workType, SelectForwardWarpRows_##S##_##W##_##B##_Bilinear,                                    \
        SelectForwardWarpRows_##S##_##W##_##B##_Nearest,                                           \
        ForwardWarpRowsTextured_##S##_##W##_##B##_Bilinear,                                        \
        ForwardWarpRowsTextured_##S##_##W##_##B##_Nearest,                                         \
        ForwardWarpRowsTextured_##S##_##W##_##B##_MipMap                                           \
  }

// [source type][0 average, 1 over]: the average rule works in float, over in the source's type.
const Leaves kLeaves[3][2] = {
    {VANTREL_LEAVES(U8, F32, Average, kPLPixelFloat), VANTREL_LEAVES(U8, U8, Over, kPLPixel8)},
    {VANTREL_LEAVES(U16, F32, Average, kPLPixelFloat), VANTREL_LEAVES(U16, U16, Over, kPLPixel16)},
    {VANTREL_LEAVES(F32, F32, Average, kPLPixelFloat),
     VANTREL_LEAVES(F32, F32, Over, kPLPixelFloat)},
};
#undef VANTREL_LEAVES

// ---- the threaded pass --------------------------------------------------------------------------

// What every thread of a threaded pass shares: the failure cell (the first code stored wins) and
// the abort cell of the threads' progress objects.
struct SplatShared {
  std::atomic<int32_t> error{0};
  std::atomic<int32_t> abort{0};
};

// The rows the vertices of a mesh line land on: the smallest and largest finite y, or an empty
// range (lo > hi) when none is finite.
struct LineRows {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
};

// The smallest and largest finite value of v[0..n-1] (an empty range when none is finite).
LineRows FiniteRange(const float* v, int64_t n) {
  LineRows r;
  int64_t i = 0;
#ifdef PL_HAVE_SSE2
  // x - x is 0 exactly for finite x; min and max then see only finite values or the infinities
  // that stand for none.
  const __m128 zero = _mm_setzero_ps();
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 minusInf = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  __m128 lo = inf, hi = minusInf;
  for (; i + 4 <= n; i += 4) {
    const __m128 y = _mm_loadu_ps(v + i);
    const __m128 finite = _mm_cmpeq_ps(_mm_sub_ps(y, y), zero);
    lo = _mm_min_ps(lo, _mm_or_ps(_mm_and_ps(finite, y), _mm_andnot_ps(finite, inf)));
    hi = _mm_max_ps(hi, _mm_or_ps(_mm_and_ps(finite, y), _mm_andnot_ps(finite, minusInf)));
  }
  alignas(16) float l[4], h[4];
  _mm_store_ps(l, lo);
  _mm_store_ps(h, hi);
  for (int k = 0; k < 4; ++k) {
    r.lo = std::min(r.lo, l[k]);
    r.hi = std::max(r.hi, h[k]);
  }
#endif
  for (; i < n; ++i) {
    const float y = v[i];
    if (!std::isfinite(y)) continue;
    if (y < r.lo) r.lo = y;
    if (y > r.hi) r.hi = y;
  }
  return r;
}

// The row bands of a threaded average pass. Working rows top..bottom (those any vertex reaches)
// are cut into many bands, claimed one at a time by whichever worker is free, so that where the
// flow folds and a band holds more triangles, or the system keeps a thread waiting, the others
// take up the rest. Band b is drawn by walking, in scan order, the cell rows whose vertices'
// rows, grown by one row either way, meet the band: no span of a band's rows is left out, and a
// band's pixels receive their colours in the one-thread order whichever worker draws it.
class BandPlan {
public:
  BandPlan(int32_t firstLine, int32_t cells, int32_t n, const ForwardWarpParams& p, float amount,
           const LineBufferTable& buffers)
      : cells_(cells), rows_(QVMemCheckedSize(static_cast<uint64_t>(cells) + 1, sizeof(LineRows))) {
    LineRows* rows = reinterpret_cast<LineRows*>(rows_.get());
    const int32_t lines = cells + 1;
    // Line k of the walk: the first line plus k steps, the last one held at the box's edge.
    const auto lineAt = [&](int32_t k) {
      const int64_t l = static_cast<int64_t>(firstLine) + static_cast<int64_t>(k) * p.yStep;
      return static_cast<int32_t>(l > p.yMax ? p.yMax : l);
    };
    ParallelForRows(n, lines, [&](int32_t thread, bool, int32_t first, int32_t last) {
      // x in the first half of the position buffer, y in the second, as the row workers that
      // draw a fine mesh keep them (their flow reader takes a row's vertices four at a time).
      float* xs = buffers[thread].positions[0];
      float* ys = xs + LineEntries(p);
      const meshwarp::RunFactors f(p, amount);
      for (int32_t k = first; k <= last; ++k) {
        f.PositionsSplit(p, xs, ys, true, lineAt(k), p.xMin, p.xMax);
        // The entries are indexed by column, as the row workers read them.
        rows[k] = FiniteRange(ys + p.xMin, static_cast<int64_t>(p.xMax) - p.xMin + 1);
      }
    });
    // Cell row c spans lines c and c + 1; its rows, grown by one and clamped to the image.
    const float lastRow = static_cast<float>(p.workingHeight - 1);
    float all0 = std::numeric_limits<float>::infinity(), all1 = -all0;
    for (int32_t c = 0; c < cells; ++c) {
      const float lo = std::min(rows[c].lo, rows[c + 1].lo) - 1.0f;
      const float hi = std::max(rows[c].hi, rows[c + 1].hi) + 1.0f;
      rows[c] = {std::max(lo, 0.0f), std::min(hi, lastRow)};
      all0 = std::min(all0, rows[c].lo);
      all1 = std::max(all1, rows[c].hi);
    }
    if (!(all0 <= all1)) return;
    top_ = static_cast<int32_t>(std::floor(all0));
    span_ = static_cast<int32_t>(std::ceil(all1)) - top_ + 1;
    // Every band walks the cell rows that reach it: a band as high as a cell row's reach walks
    // twice the rows it draws. Bands at least twice the typical reach (the median, which a few
    // stray vectors do not move) keep that within half again; no fewer bands than threads.
    const QVMemBlock reachBlock(QVMemCheckedSize(static_cast<uint64_t>(cells), sizeof(float)));
    float* const reach = reachBlock.as<float>();
    int32_t reaching = 0;
    for (int32_t c = 0; c < cells; ++c)
      if (rows[c].lo <= rows[c].hi) reach[reaching++] = rows[c].hi - rows[c].lo;
    int64_t bands = ClaimedBandCount(n, span_);
    if (reaching > 0) {
      float* const middle = reach + reaching / 2;
      std::nth_element(reach, middle, reach + reaching);
      const double rowsPerBand = 2.0 * static_cast<double>(*middle);
      if (rowsPerBand * static_cast<double>(bands) > static_cast<double>(span_))
        bands = static_cast<int64_t>(static_cast<double>(span_) / rowsPerBand);
    }
    bands_ = static_cast<int32_t>(std::clamp<int64_t>(bands, std::min(n, span_), span_));
  }

  int32_t Count() const { return bands_; }
  // The working rows of band b.
  void Rows(int32_t b, int32_t* first, int32_t* last) const {
    ClaimedBandRows(bands_, b, span_, first, last);
    *first += top_;
    *last += top_;
  }
  // The cell rows from `from` on that reach rows r0..r1: the first run of consecutive ones,
  // [*c0, *c1], or false when none is left. A walk restarted after a gap costs one line, a cell
  // row walked in vain a line and its cells, so runs are never bridged.
  bool NextRun(int32_t from, int32_t r0, int32_t r1, int32_t* c0, int32_t* c1) const {
    const LineRows* rows = reinterpret_cast<const LineRows*>(rows_.get());
    const float f0 = static_cast<float>(r0), f1 = static_cast<float>(r1);
    const auto reaches = [&](int32_t c) { return !(rows[c].lo > f1 || rows[c].hi < f0); };
    int32_t c = from;
    while (c < cells_ && !reaches(c)) ++c;
    if (c >= cells_) return false;
    *c0 = c;
    while (c + 1 < cells_ && reaches(c + 1)) ++c;
    *c1 = c;
    return true;
  }

private:
  int32_t cells_;
  int32_t top_ = 0, span_ = 0, bands_ = 0;
  QVMemBlock rows_;
};

// One row-lock array of the working image's rows per worker: SkippedRow on every row but those
// of the band the worker is drawing (null: the band's worker is their only writer).
class WorkerRowLocks {
public:
  WorkerRowLocks(int32_t workers, int32_t rows)
      : rows_(rows),
        block_(QVMemCheckedSize(static_cast<uint64_t>(workers) * static_cast<uint64_t>(rows),
                                sizeof(SpinLock*))) {
    SpinLock** all = reinterpret_cast<SpinLock**>(block_.get());
    std::fill(all, all + static_cast<int64_t>(workers) * rows, meshwarp::SkippedRow<SpinLock>());
  }
  SpinLock** operator[](int32_t t) const {
    return reinterpret_cast<SpinLock**>(block_.get()) + static_cast<int64_t>(t) * rows_;
  }
  static void Mark(SpinLock** locks, int32_t first, int32_t last, SpinLock* value) {
    std::fill(locks + first, locks + last + 1, value);
  }

private:
  int32_t rows_;
  QVMemBlock block_;
};

struct BandClaim {
  std::atomic<int32_t> next{1}; // band 0 is the calling thread's
};

void ForwardWarpBandCallback(int32_t thread, bool isMain, int32_t, int32_t, SplatShared* shared,
                             QVIdleAndProgressClass* parent, const PLImage* destination,
                             const ForwardWarpParams* params, float amount,
                             const LineBufferTable* buffers, const BandPlan* plan,
                             const WorkerRowLocks* workerLocks, BandClaim* claim) {
  QVIldeAndProgressMPInterruptible progress(parent, isMain, &shared->abort);
  SpinLock** const locks = (*workerLocks)[thread];
  const int32_t bands = plan->Count();
  try {
    // The calling thread draws band 0 whatever the others do, so that it reports at least on
    // that band's start and at the end of its claims; the rest go to whoever is free.
    for (bool first = isMain; shared->error.load(std::memory_order_relaxed) == 0; first = false) {
      const int32_t b = first ? 0 : claim->next.fetch_add(1, std::memory_order_relaxed);
      if (b >= bands) break;
      // Bands are claimed in order, so the calling thread's reports only move forward. A band's
      // start is an abort point of its own: a short walk may pass no line the walk reports on.
      progress.SetProgressRange(static_cast<float>(b) / static_cast<float>(bands),
                                static_cast<float>(b + 1) / static_cast<float>(bands));
      progress.SetProgress(0.0f);
      int32_t r0, r1;
      plan->Rows(b, &r0, &r1);
      WorkerRowLocks::Mark(locks, r0, r1, nullptr);
      struct Restore {
        SpinLock** locks;
        int32_t r0, r1;
        ~Restore() { WorkerRowLocks::Mark(locks, r0, r1, meshwarp::SkippedRow<SpinLock>()); }
      } restore{locks, r0, r1};
      int32_t c0, c1 = -1;
      while (plan->NextRun(c1 + 1, r0, r1, &c0, &c1)) {
        const int32_t firstLine = params->yStart + c0 * params->yStep;
        const int32_t lastLine = params->yStart + (c1 + 1) * params->yStep;
        ForwardWarpDispatch(firstLine, lastLine, destination, params, amount, &progress,
                            (*buffers)[thread], locks);
      }
    }
    // The calling thread's last word on the pass, so that an abort asked for while the other
    // threads drew the last bands is still heard.
    if (isMain) progress.SetProgress(1.0f);
  } catch (PLErr e) {
    int32_t none = 0;
    shared->error.compare_exchange_strong(none, static_cast<int32_t>(e));
  }
}

} // namespace

void ForwardWarpDispatch(int32_t firstLine, int32_t lastLine, const PLImage* destination,
                         const ForwardWarpParams* params, float amount,
                         QVIdleAndProgressClass* progress, const ForwardWarpLineBuffers& b,
                         SpinLock** rowLocks) {
  const int32_t type = destination->pixelType;
  if (type != kPLPixel8 && type != kPLPixel16 && type != kPLPixelFloat) return;
  const Leaves& leaves = kLeaves[type][params->blendMode == 1 ? 0 : 1];
  if (params->working->pixelType != leaves.workingType) return;
  if (params->mipMap || params->meshSpacing != 1) {
    const TexturedWorker worker = params->mipMap          ? leaves.texturedMipMap
                                  : params->bilinear == 1 ? leaves.texturedBilinear
                                                          : leaves.texturedNearest;
    worker(firstLine, lastLine, params, amount, progress, b.positions[0], b.positions[1],
           b.colours[0], b.colours[1], b.levels[0], b.levels[1], rowLocks);
    return;
  }
  const ColourSelector selector = params->bilinear == 1 ? leaves.bilinear : leaves.nearest;
  selector(firstLine, lastLine, params, amount, progress, b.positions[0], b.positions[1],
           b.colours[0], b.colours[1], rowLocks);
}

void ForwardWarpSplatThreaded(int32_t firstLine, int32_t lastLine, PLImage* destination,
                              ForwardWarpParams* params, float amount,
                              QVIdleAndProgressClass* progress) {
  const int32_t step = params->yStep;
  int32_t cells = 0;
  for (int32_t a = firstLine; step > 0 ? a < lastLine : a > lastLine; a += step) ++cells;
  int32_t n = ThreadCountForRows(cells);
  if (n < 1) n = 1;
  const LineBufferTable buffers(n, LineEntries(*params));
  // A folded panorama gives no row bands to share out: it is drawn on one thread.
  if (n == 1 || params->wrap360 != 0) {
    ForwardWarpDispatch(firstLine, lastLine, destination, params, amount, progress, buffers[0],
                        nullptr);
    return;
  }
  params->yStart = firstLine;

  // The average rule's running mean depends on the order in which colours reach a pixel. So
  // that every pixel receives them in the one-thread order whatever the threads do, the working
  // rows are cut into bands, each drawn by one worker that walks, in scan order, the cell rows
  // whose triangles may reach the band and draws only on the band's rows.
  const BandPlan plan(firstLine, cells, n, *params, amount, buffers);
  if (plan.Count() == 0) return;
  const WorkerRowLocks locks(n, params->workingHeight);
  SplatShared shared;
  BandClaim claim;
  int32_t escaped = 0;
  try {
    ParallelForRows(
        n, n, ForwardWarpBandCallback, &shared, progress, static_cast<const PLImage*>(destination),
        static_cast<const ForwardWarpParams*>(params), amount, &buffers, &plan, &locks, &claim);
  } catch (PLErr e) {
    escaped = e;
  }
  if (const int32_t code = shared.error.load()) PLThrow(code);
  if (escaped) PLThrow(escaped);
}

void ForwardWarpSplat(PLImage* destination, ForwardWarpParams* params, float amount,
                      QVIdleAndProgressClass* progress) {
  ForwardWarpParams& p = *params;
  AlphaBox box{0, p.sourceWidth - 1, 0, p.sourceHeight - 1};
  if (p.coverageWanted == 0 && !p.mipMap) box = AlphaBoundingBox(p.source);

  const int32_t s = p.meshSpacing;
  const bool average = p.blendMode == 1;
  const bool xForward = average || p.xDirection == 1;
  const bool yForward = average || p.yDirection == 1;
  p.xStart = xForward ? box.xMin : box.xMax;
  p.xEnd = xForward ? box.xMax : box.xMin;
  p.xStep = xForward ? s : -s;
  p.yStart = yForward ? box.yMin : box.yMax;
  const int32_t yEnd = yForward ? box.yMax : box.yMin;
  p.yStep = yForward ? s : -s;
  p.xMin = box.xMin;
  p.yMin = box.yMin;
  p.xMax = box.xMax;
  p.yMax = box.yMax;

  if (average) {
    ForwardWarpSplatThreaded(p.yStart, yEnd, destination, params, amount, progress);
    return;
  }
  const LineBufferTable buffers(1, LineEntries(p));
  ForwardWarpDispatch(p.yStart, yEnd, destination, params, amount, progress, buffers[0], nullptr);
}
