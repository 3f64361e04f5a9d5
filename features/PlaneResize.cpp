#include "features/PlaneResize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "features/FloatSpans.h"
#include "image/Resize.h"
#include "image/core/ThreadPool.h"

using resize_detail::TapTable;

namespace {

// Output columns [k, width) of one row, each the sum over its taps of accumulator x weight.
void ApplyColumnRange(const TapTable& columns, const float* accumulator, float* out, int32_t k,
                      int32_t width) {
  resize_detail::ApplyColumnTaps(accumulator, columns, out, k, width);
}

constexpr int32_t kBlock = 8;

// Blocks of kBlock output columns whose windows start at consecutive source columns and have one
// tap count (every block of an enlargement or of a same-size filter, away from the edges): their
// weights are stored tap by tap with the block's columns side by side, so that one vector
// computes the block. Other blocks take the per-column form.
struct ColumnBlocks {
  void Build(const TapTable& columns, int32_t width) {
    count = width / kBlock;
    offsetBlock = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(count) + 1, sizeof(int64_t)));
    offset = offsetBlock.as<int64_t>();
    int64_t total = 0;
    for (int32_t b = 0; b < count; ++b) {
      const int32_t k = b * kBlock;
      bool regular = true;
      for (int32_t i = 1; i < kBlock; ++i)
        regular = regular && columns.first[k + i] == columns.first[k] + i &&
                  columns.count[k + i] == columns.count[k];
      offset[b] = regular ? total : -1;
      if (regular) total += static_cast<int64_t>(columns.count[k]) * kBlock;
    }
    weightBlock = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(total) + 1, sizeof(float)));
    weights = weightBlock.as<float>();
    for (int32_t b = 0; b < count; ++b) {
      if (offset[b] < 0) continue;
      const int32_t k = b * kBlock;
      for (int32_t t = 0; t < columns.count[k]; ++t)
        for (int32_t i = 0; i < kBlock; ++i)
          weights[offset[b] + t * kBlock + i] = columns.weights[columns.offset[k + i] + t];
    }
  }

  QVMemBlock offsetBlock, weightBlock;
  int64_t* offset = nullptr; // start of a block's weights, -1 for a block of the per-column form
  float* weights = nullptr;
  int32_t count = 0;
};

// The horizontal pass of one row: regular blocks lanes at a time, the rest per column.
template <int lanes>
__attribute__((always_inline)) inline void ApplyColumnsBlocked(const TapTable& columns,
                                                               const ColumnBlocks& blocks,
                                                               const float* acc, float* out,
                                                               int32_t width) {
  typedef typename float_spans::Lanes<lanes>::type V;
  for (int32_t b = 0; b < blocks.count; ++b) {
    const int32_t k = b * kBlock;
    if (blocks.offset[b] < 0) {
      ApplyColumnRange(columns, acc, out, k, k + kBlock);
      continue;
    }
    const float* a = acc + columns.first[k];
    const float* w = blocks.weights + blocks.offset[b];
    for (int32_t half = 0; half < kBlock; half += lanes) {
      V sum = {};
      for (int32_t t = 0; t < columns.count[k]; ++t)
        sum = sum + *reinterpret_cast<const V*>(a + half + t) *
                        *reinterpret_cast<const V*>(w + t * kBlock + half);
      *reinterpret_cast<V*>(out + k + half) = sum;
    }
  }
  ApplyColumnRange(columns, acc, out, blocks.count * kBlock, width);
}

void ApplyColumnsBase(const TapTable& columns, const ColumnBlocks& blocks, const float* acc,
                      float* out, int32_t width) {
  ApplyColumnsBlocked<4>(columns, blocks, acc, out, width);
}

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi" // wide vectors never cross a call here
__attribute__((target("avx2"))) void ApplyColumnsAVX2(const TapTable& columns,
                                                      const ColumnBlocks& blocks,
                                                      const float* acc, float* out,
                                                      int32_t width) {
  ApplyColumnsBlocked<8>(columns, blocks, acc, out, width);
}
#pragma GCC diagnostic pop
#endif

struct PlaneJob {
  const QV_FloatImage* src;
  QV_FloatImage* dst;
  Resampler* resamplers;
  const TapTable* columns;
  const ColumnBlocks* blocks;
  const TapTable* rows;
  // Per thread, rows->maxCount source row pointers and as many weights.
  const float** tapRows;
  float* tapWeights;
  // Per thread, 2 x kGroupRows lines of the source width for the row groups.
  float* groupLines;
};

// Output rows filtered side by side in the horizontal pass, one row per lane.
constexpr int32_t kGroupRows = 8;

// The vertical pass of output row y into line: its source rows with a non-zero weight, weighted.
void FilterRowVertically(const PlaneJob& job, int32_t y, const float** spans, float* weights,
                         float* line) {
  const TapTable& rows = *job.rows;
  const float* w = rows.weights + rows.offset[y];
  int32_t taps = 0;
  for (int32_t k = 0; k < rows.count[y]; ++k) {
    if (w[k] == 0.0f) continue;
    spans[taps] = job.src->row(rows.first[y] + k);
    weights[taps++] = w[k];
  }
  float_spans::WeightedSum(spans, weights, taps, line, job.src->width);
}

// Output rows y .. y + lanes - 1: their vertical lines are interleaved sample by sample, so
// that one vector carries a source column of every row and the horizontal taps, whatever their
// spacing, apply to all rows at once. Each output still sums its own taps in ascending order.
template <int lanes>
__attribute__((always_inline)) inline void ResizeRowGroup(const PlaneJob& job, int32_t y,
                                                          const float** spans, float* weights,
                                                          float* lines) {
  typedef typename float_spans::Lanes<lanes>::type V;
  const int32_t sw = job.src->width, dw = job.dst->width;
  float* mixed = lines + static_cast<int64_t>(lanes) * sw;
  for (int32_t r = 0; r < lanes; ++r)
    FilterRowVertically(job, y + r, spans, weights, lines + static_cast<int64_t>(r) * sw);
  for (int32_t x = 0; x < sw; ++x)
    for (int32_t r = 0; r < lanes; ++r)
      mixed[static_cast<int64_t>(x) * lanes + r] = lines[static_cast<int64_t>(r) * sw + x];
  float* out[lanes];
  for (int32_t r = 0; r < lanes; ++r) out[r] = job.dst->row(y + r);
  const TapTable& columns = *job.columns;
  for (int32_t j = 0; j < dw; ++j) {
    const float* a = mixed + static_cast<int64_t>(columns.first[j]) * lanes;
    const float* w = columns.weights + columns.offset[j];
    V sum = {};
    for (int32_t t = 0; t < columns.count[j]; ++t)
      sum = sum + *reinterpret_cast<const V*>(a + static_cast<int64_t>(t) * lanes) * w[t];
    for (int32_t r = 0; r < lanes; ++r) out[r][j] = sum[r];
  }
}

void ResizeRowGroupBase(const PlaneJob& job, int32_t y, const float** spans, float* weights,
                        float* lines) {
  ResizeRowGroup<4>(job, y, spans, weights, lines);
}

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi" // wide vectors never cross a call here
__attribute__((target("avx2"))) void ResizeRowGroupAVX2(const PlaneJob& job, int32_t y,
                                                        const float** spans, float* weights,
                                                        float* lines) {
  ResizeRowGroup<8>(job, y, spans, weights, lines);
}
#pragma GCC diagnostic pop
#endif

// Output rows [first, last]: groups of rows side by side, then the rows left one at a time (the
// vertical line in the thread's buffer, the column taps straight into the destination row).
void ResizePlaneRows(int32_t threadIndex, bool, int32_t first, int32_t last, const PlaneJob* job) {
  float* acc = job->resamplers[threadIndex].spareBuffer0;
  const int32_t maxCount = job->rows->maxCount;
  const float** spans = job->tapRows + static_cast<int64_t>(threadIndex) * maxCount;
  float* weights = job->tapWeights + static_cast<int64_t>(threadIndex) * maxCount;
  float* lines =
      job->groupLines + static_cast<int64_t>(threadIndex) * 2 * kGroupRows * job->src->width;
  auto applyColumns = &ApplyColumnsBase;
  auto rowGroup = &ResizeRowGroupBase;
  int32_t group = 4;
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) {
    applyColumns = &ApplyColumnsAVX2;
    rowGroup = &ResizeRowGroupAVX2;
    group = 8;
  }
#endif
  int32_t y = first;
  for (; y + group - 1 <= last; y += group) rowGroup(*job, y, spans, weights, lines);
  for (; y <= last; ++y) {
    FilterRowVertically(*job, y, spans, weights, acc);
    applyColumns(*job->columns, *job->blocks, acc, job->dst->row(y), job->dst->width);
  }
}

} // namespace

void ApplyContributionsRow(const TapTable& columns, const float* accumulator, float* out,
                           int32_t width) {
  ApplyColumnRange(columns, accumulator, out, 0, width);
}

int32_t PLResizePlane(const QV_FloatImage& src, QV_FloatImage& dst, int32_t kind, float blur) {
  if (!src.data || !dst.data || src.width <= 0 || src.height <= 0 || dst.width <= 0 ||
      dst.height <= 0)
    return kPLErrIncompatible;
  if (!(blur > 0.0f) || !std::isfinite(blur) || src.overlaps(dst)) return kPLErrInvalid;
  try {
    const int32_t threads = ThreadCountForRows(dst.height);
    std::unique_ptr<Resampler[]> resamplers(new Resampler[static_cast<size_t>(threads)]);
    for (int32_t t = 0; t < threads; ++t)
      if (resamplers[t].setupPlane(src.width, src.height, dst.width, dst.height, kind, blur) != 0)
        return kPLErrMemory;
    const float g = resamplers[0].horizontalScale;
    const float gy = resamplers[0].verticalScale;
    const float inverseG = 1.0f / g;
    const float heightRatio = static_cast<float>(src.height) / static_cast<float>(dst.height);
    TapTable columns, rows;
    columns.Build(dst.width, src.width, g, (inverseG > 1.0f ? inverseG : 1.0f) * blur, kind);
    rows.Build(dst.height, src.height, gy, (heightRatio > 1.0f ? heightRatio : 1.0f) * blur,
               kind);
    const uint64_t taps = static_cast<uint64_t>(threads) * static_cast<uint64_t>(rows.maxCount);
    QVMemBlock tapScratch(QVMemCheckedSize(taps, sizeof(const float*) + sizeof(float)));
    const float** tapRows = tapScratch.as<const float*>();
    ColumnBlocks blocks;
    blocks.Build(columns, dst.width);
    QVMemBlock groupScratch(QVMemCheckedSize(
        static_cast<uint64_t>(threads) * 2 * kGroupRows * static_cast<uint64_t>(src.width),
        sizeof(float)));
    PlaneJob job{&src,    &dst,  resamplers.get(), &columns,
                 &blocks, &rows, tapRows,          reinterpret_cast<float*>(tapRows + taps),
                 groupScratch.as<float>()};
    ParallelForRows(threads, dst.height, &ResizePlaneRows, static_cast<const PlaneJob*>(&job));
  } catch (PLErr e) {
    return e;
  }
  return 0;
}
