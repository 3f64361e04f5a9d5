// One splat pass of the forward warp: the drawing box, the scan order, the split over threads,
// and the dispatch tree that reaches the row worker of the pass's pixel types and options.
#include <atomic>
#include <cstdint>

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

// The row locks of a threaded pass, stored in the block while the threads run.
class RowLockArray {
public:
  RowLockArray(ForwardWarpParams* params, int32_t rows) : params_(params) {
    params_->rowLocks = CreateSpinLockArray(rows);
  }
  ~RowLockArray() {
    FreeSpinLockArray(params_->rowLocks);
    params_->rowLocks = nullptr;
  }
  RowLockArray(const RowLockArray&) = delete;
  RowLockArray& operator=(const RowLockArray&) = delete;

private:
  ForwardWarpParams* params_;
};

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

void ForwardWarpSplatThreadCallback(int32_t thread, bool isMain, int32_t first, int32_t last,
                                    SplatShared* shared, QVIdleAndProgressClass* parent,
                                    const PLImage* destination, const ForwardWarpParams* params,
                                    float amount, const LineBufferTable* buffers) {
  const int32_t firstLine = first * params->yStep + params->yStart;
  const int32_t lastLine = (last + 1) * params->yStep + params->yStart;
  QVIldeAndProgressMPInterruptible progress(parent, isMain, &shared->abort);
  try {
    ForwardWarpDispatch(firstLine, lastLine, destination, params, amount, &progress,
                        (*buffers)[thread], params->rowLocks);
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
  if (n == 1) {
    ForwardWarpDispatch(firstLine, lastLine, destination, params, amount, progress, buffers[0],
                        nullptr);
    return;
  }
  params->yStart = firstLine;
  const RowLockArray locks(params, params->workingHeight);
  SplatShared shared;
  int32_t escaped = 0;
  try {
    ParallelForRows(n, cells, ForwardWarpSplatThreadCallback, &shared, progress,
                    static_cast<const PLImage*>(destination),
                    static_cast<const ForwardWarpParams*>(params), amount, &buffers);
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
