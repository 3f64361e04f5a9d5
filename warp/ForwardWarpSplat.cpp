// One splat pass of the forward warp: the drawing box, the scan order, the split over threads,
// and the dispatch tree that reaches the row worker of the pass's pixel types and options.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "warp/ForwardWarp.h"
#include "warp/ForwardWarpRows.h"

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

// The row bands of a threaded average pass: band t covers working rows rowFirst[t]..rowLast[t]
// and is drawn by walking cell rows cellFirst[t]..cellLast[t] (indices from the pass's first
// cell row; an empty band has cellFirst > cellLast). Bands split the rows that any vertex
// reaches evenly; a cell row belongs to the walk of every band its vertices' rows, grown by
// one row either way, meet, so no span of a band's rows is left out.
class BandPlan {
public:
  BandPlan(int32_t firstLine, int32_t cells, int32_t n, const ForwardWarpParams& p, float amount,
           const LineBufferTable& buffers)
      : n_(n), rows_(QVMemCheckedSize(static_cast<uint64_t>(cells) + 1, sizeof(LineRows))),
        bands_(QVMemCheckedSize(static_cast<uint64_t>(n), sizeof(Band))) {
    LineRows* rows = reinterpret_cast<LineRows*>(rows_.get());
    Band* bands = reinterpret_cast<Band*>(bands_.get());
    const int32_t lines = cells + 1;
    // Line k of the walk: the first line plus k steps, the last one held at the box's edge.
    const auto lineAt = [&](int32_t k) {
      const int64_t l = static_cast<int64_t>(firstLine) + static_cast<int64_t>(k) * p.yStep;
      return static_cast<int32_t>(l > p.yMax ? p.yMax : l);
    };
    ParallelForRows(n, lines, [&](int32_t thread, bool, int32_t first, int32_t last) {
      float* positions = buffers[thread].positions[0];
      const meshwarp::RunFactors f(p, amount);
      for (int32_t k = first; k <= last; ++k) {
        f.Positions(p, positions, true, lineAt(k), p.xMin, p.xMax);
        LineRows r;
        // The entries are indexed by column, as the row workers read them.
        for (int32_t x = p.xMin; x <= p.xMax; ++x) {
          const float y = positions[2 * static_cast<int64_t>(x) + 1];
          if (!std::isfinite(y)) continue;
          if (y < r.lo) r.lo = y;
          if (y > r.hi) r.hi = y;
        }
        rows[k] = r;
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
    empty_ = !(all0 <= all1);
    if (empty_) return;
    const int32_t top = static_cast<int32_t>(std::floor(all0));
    const int32_t bottom = static_cast<int32_t>(std::ceil(all1));
    const int64_t span = static_cast<int64_t>(bottom) - top + 1;
    for (int32_t t = 0; t < n; ++t) {
      Band& b = bands[t];
      b.rowFirst = static_cast<int32_t>(top + span * t / n);
      b.rowLast = static_cast<int32_t>(top + span * (t + 1) / n - 1);
      b.cellFirst = cells;
      b.cellLast = -1;
      if (b.rowFirst > b.rowLast) continue;
      const float r0 = static_cast<float>(b.rowFirst), r1 = static_cast<float>(b.rowLast);
      for (int32_t c = 0; c < cells; ++c) {
        if (rows[c].lo > r1 || rows[c].hi < r0) continue;
        if (b.cellFirst > c) b.cellFirst = c;
        b.cellLast = c;
      }
    }
  }

  struct Band {
    int32_t rowFirst, rowLast, cellFirst, cellLast;
  };
  bool Empty() const { return empty_; }
  int32_t Count() const { return n_; }
  const Band& operator[](int32_t t) const { return reinterpret_cast<const Band*>(bands_.get())[t]; }

private:
  int32_t n_;
  bool empty_ = true;
  QVMemBlock rows_;
  QVMemBlock bands_;
};

// Per band a row-lock array of the working image's rows: null (no lock: the band is the only
// writer) on the band's rows, SkippedRow on every other.
class RowBandLocks {
public:
  RowBandLocks(const BandPlan& plan, int32_t rows)
      : rows_(rows),
        block_(QVMemCheckedSize(static_cast<uint64_t>(plan.Count()) * static_cast<uint64_t>(rows),
                                sizeof(SpinLock*))) {
    SpinLock* const skipped = meshwarp::SkippedRow<SpinLock>();
    for (int32_t t = 0; t < plan.Count(); ++t) {
      SpinLock** locks = (*this)[t];
      for (int32_t r = 0; r < rows; ++r)
        locks[r] = r >= plan[t].rowFirst && r <= plan[t].rowLast ? nullptr : skipped;
    }
  }
  SpinLock** operator[](int32_t t) const {
    return reinterpret_cast<SpinLock**>(block_.get()) + static_cast<int64_t>(t) * rows_;
  }

private:
  int32_t rows_;
  QVMemBlock block_;
};

void ForwardWarpBandCallback(int32_t thread, bool isMain, int32_t first, int32_t last,
                             SplatShared* shared, QVIdleAndProgressClass* parent,
                             const PLImage* destination, const ForwardWarpParams* params,
                             float amount, const LineBufferTable* buffers, const BandPlan* plan,
                             const RowBandLocks* locks) {
  QVIldeAndProgressMPInterruptible progress(parent, isMain, &shared->abort);
  try {
    for (int32_t t = first; t <= last; ++t) {
      const BandPlan::Band& b = (*plan)[t];
      if (b.cellFirst > b.cellLast) continue;
      const int32_t firstLine = params->yStart + b.cellFirst * params->yStep;
      const int32_t lastLine = params->yStart + (b.cellLast + 1) * params->yStep;
      ForwardWarpDispatch(firstLine, lastLine, destination, params, amount, &progress,
                          (*buffers)[thread], (*locks)[t]);
    }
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
    const TexturedWorker worker = params->mipMap            ? leaves.texturedMipMap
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
  // that every pixel receives them in the one-thread order whatever the threads do, each thread
  // owns a band of working rows and walks, in scan order, every cell row whose triangles may
  // reach its band, drawing only on its own rows. Which cell rows those are follows from the
  // rows each mesh line's vertices land on.
  const BandPlan plan(firstLine, cells, n, *params, amount, buffers);
  if (plan.Empty()) return;
  const RowBandLocks locks(plan, params->workingHeight);
  SplatShared shared;
  int32_t escaped = 0;
  try {
    ParallelForRows(n, n, ForwardWarpBandCallback, &shared, progress,
                    static_cast<const PLImage*>(destination),
                    static_cast<const ForwardWarpParams*>(params), amount, &buffers, &plan,
                    &locks);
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
