#include "features/planes/PlaneResize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "features/numerics/FloatSpans.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"
#include "image/core/Transpose8.h"
#include "image/filtering/Resize.h"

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
PL_TARGET_AVX2 void ApplyColumnsAVX2(const TapTable& columns, const ColumnBlocks& blocks,
                                     const float* acc, float* out, int32_t width) {
  ApplyColumnsBlocked<8>(columns, blocks, acc, out, width);
  // Leaves no dirty upper halves for the baseline code after it (see SimdLevel.h).
  __builtin_ia32_vzeroupper();
}
#endif

// Where a chunk's vertical passes read their source rows: the plane itself, or a ring of the
// last rows of a row source that the chunk filled (row y in slot y % ringRows).
struct RowReader {
  const QV_FloatImage* plane = nullptr;
  const QV_PlaneRowSource* source = nullptr;
  float* ring = nullptr;
  int32_t ringRows = 0;
  int32_t next = 0; // the first source row not yet handed
  // The rows whose once-per-row work falls to this chunk.
  int32_t ownFirst = 0, ownLast = -1;

  float* slot(int32_t y) const { return ring + static_cast<int64_t>(y % ringRows) * source->width; }
  const float* row(int32_t y) const { return plane ? plane->row(y) : slot(y); }
  // Fills the rows up to last; those below from, which no output from here on reads, are only
  // handed for their once-per-row work.
  void reach(int32_t from, int32_t last) {
    if (plane) return;
    for (; next <= last; ++next) {
      const bool once = next >= ownFirst && next <= ownLast;
      if (next >= from)
        source->fill(source->context, next, slot(next), once);
      else if (once)
        source->fill(source->context, next, nullptr, true);
    }
  }
  // The chunk's own rows that no output read.
  void finish() {
    if (plane) return;
    for (next = std::max(next, ownFirst); next <= ownLast; ++next)
      source->fill(source->context, next, nullptr, true);
  }
};

struct PlaneJob {
  const QV_FloatImage* src; // null for a row source
  const QV_PlaneRowSource* rowSource;
  QV_FloatImage* dst;
  const TapTable* columns;
  const ColumnBlocks* blocks;
  const TapTable* rows;
  int32_t srcWidth, srcHeight, ringRows;
  // Per thread, kTapSets x rows->maxCount source row pointers and as many weights.
  const float** tapRows;
  float* tapWeights;
  // Per thread: 2 x kGroupRows lines of the source width for the row groups, an accumulation
  // line, and ringRows lines for a row source.
  float* lines;
  int64_t linesPerThread;
};

// Output rows filtered side by side in the horizontal pass, one row per lane.
constexpr int32_t kGroupRows = 8;
// Tap lists a thread holds at once: one per row of a group, and one more for the group's
// source row pointers moved to the column strip in hand.
constexpr int32_t kTapSets = kGroupRows + 1;

// Output row y's source rows with a non-zero weight, and their weights; returns their count.
int32_t RowTaps(const PlaneJob& job, const RowReader& reader, int32_t y, const float** spans,
                float* weights) {
  const TapTable& rows = *job.rows;
  const float* w = rows.weights + rows.offset[y];
  int32_t taps = 0;
  for (int32_t k = 0; k < rows.count[y]; ++k) {
    if (w[k] == 0.0f) continue;
    spans[taps] = reader.row(rows.first[y] + k);
    weights[taps++] = w[k];
  }
  return taps;
}

// The vertical pass of output row y into line: its source rows with a non-zero weight, weighted.
void FilterRowVertically(const PlaneJob& job, const RowReader& reader, int32_t y,
                         const float** spans, float* weights, float* line) {
  const int32_t taps = RowTaps(job, reader, y, spans, weights);
  float_spans::WeightedSum(spans, weights, taps, line, job.srcWidth);
}

// The row groups: output rows y .. y + lanes - 1 have their vertical lines interleaved sample by
// sample, so that one vector carries a source column of every row and the horizontal taps,
// whatever their spacing, apply to all rows at once. Each output still sums its own taps in
// ascending order. A group of fewer rows (the last of a chunk) fills its other lanes with its
// last row: they compute that row's values again, from its line, into that row.

// Lane r's row of a group of rows rows.
inline int32_t GroupLane(int32_t r, int32_t rows) { return std::min(r, rows - 1); }

// The group's vertical lines, one after another; returns the storage that follows them, where
// their samples are interleaved (InterleaveFrom: samples [from, n)).
template <int lanes>
__attribute__((always_inline)) inline float*
FilterGroupVertically(const PlaneJob& job, const RowReader& reader, int32_t y, int32_t rows,
                      const float** spans, float* weights, float* lines) {
  const int64_t n = job.srcWidth;
  for (int32_t r = 0; r < rows; ++r)
    FilterRowVertically(job, reader, y + r, spans, weights, lines + r * n);
  return lines + lanes * n;
}
template <int lanes>
__attribute__((always_inline)) inline void InterleaveFrom(const float* lines, int64_t n,
                                                          int32_t rows, float* mixed,
                                                          int64_t from) {
  for (int64_t x = from; x < n; ++x)
    for (int32_t r = 0; r < lanes; ++r) mixed[x * lanes + r] = lines[GroupLane(r, rows) * n + x];
}

// Output column j of every row of the group. (sum's type is named, not deduced: a deduced template
// argument would drop its alignment.)
template <int lanes>
__attribute__((always_inline)) inline void
GroupColumn(const TapTable& columns, const float* mixed, int32_t j,
            typename float_spans::Lanes<lanes>::type& sum) {
  typedef typename float_spans::Lanes<lanes>::type V;
  const float* a = mixed + static_cast<int64_t>(columns.first[j]) * lanes;
  const float* w = columns.weights + columns.offset[j];
  sum = V{};
  for (int32_t t = 0; t < columns.count[j]; ++t)
    sum = sum + *reinterpret_cast<const V*>(a + static_cast<int64_t>(t) * lanes) * w[t];
}
template <int lanes>
__attribute__((always_inline)) inline void GroupColumnsFrom(const TapTable& columns,
                                                            const float* mixed, float* const* out,
                                                            int32_t from, int32_t width) {
  for (int32_t j = from; j < width; ++j) {
    typename float_spans::Lanes<lanes>::type sum;
    GroupColumn<lanes>(columns, mixed, j, sum);
    for (int32_t r = 0; r < lanes; ++r) out[r][j] = sum[r];
  }
}

void ResizeRowGroupBase(const PlaneJob& job, const RowReader& reader, int32_t y, int32_t rows,
                        const float** spans, float* weights, float* lines) {
  float* mixed = FilterGroupVertically<4>(job, reader, y, rows, spans, weights, lines);
  InterleaveFrom<4>(lines, job.srcWidth, rows, mixed, 0);
  float* out[4];
  for (int32_t r = 0; r < 4; ++r) out[r] = job.dst->row(y + GroupLane(r, rows));
  GroupColumnsFrom<4>(*job.columns, mixed, out, 0, job.dst->width);
}

#if defined(__x86_64__) || defined(__i386__)
using plsimd::Transpose8;

// sum + column tap t (samples a, weights w) of a row group.
PL_TARGET_AVX2 __attribute__((always_inline)) inline __m256 GroupTap(__m256 sum, const float* a,
                                                                     const float* w, int32_t t) {
  return _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(a + static_cast<int64_t>(t) * 8),
                                          _mm256_broadcast_ss(w + t)));
}

// GroupColumn of output columns j .. j + 3 into out: their sums side by side over the taps they
// all have, so that the four chains of additions overlap, then each over the taps it has left.
// Every sum keeps its taps' order.
PL_TARGET_AVX2 __attribute__((always_inline)) inline void GroupFourColumns(const TapTable& columns,
                                                                           const float* mixed,
                                                                           int32_t j, __m256* out) {
  const float* a0 = mixed + static_cast<int64_t>(columns.first[j]) * 8;
  const float* a1 = mixed + static_cast<int64_t>(columns.first[j + 1]) * 8;
  const float* a2 = mixed + static_cast<int64_t>(columns.first[j + 2]) * 8;
  const float* a3 = mixed + static_cast<int64_t>(columns.first[j + 3]) * 8;
  const float* w0 = columns.weights + columns.offset[j];
  const float* w1 = columns.weights + columns.offset[j + 1];
  const float* w2 = columns.weights + columns.offset[j + 2];
  const float* w3 = columns.weights + columns.offset[j + 3];
  const int32_t c0 = columns.count[j], c1 = columns.count[j + 1], c2 = columns.count[j + 2],
                c3 = columns.count[j + 3];
  const int32_t common = std::min(std::min(c0, c1), std::min(c2, c3));
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  int32_t t = 0;
  for (; t < common; ++t) {
    s0 = GroupTap(s0, a0, w0, t);
    s1 = GroupTap(s1, a1, w1, t);
    s2 = GroupTap(s2, a2, w2, t);
    s3 = GroupTap(s3, a3, w3, t);
  }
  for (int32_t u = t; u < c0; ++u) s0 = GroupTap(s0, a0, w0, u);
  for (int32_t u = t; u < c1; ++u) s1 = GroupTap(s1, a1, w1, u);
  for (int32_t u = t; u < c2; ++u) s2 = GroupTap(s2, a2, w2, u);
  for (int32_t u = t; u < c3; ++u) s3 = GroupTap(s3, a3, w3, u);
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// Source columns the vertical pass of a group takes at a time: the strip of every source row the
// group reads, and of its eight lines, stays in the first-level cache while the eight rows are
// summed over it and interleaved, instead of each line streaming all its rows from further out.
constexpr int64_t kStripColumns = 128;

// The same as the base form eight rows at a time, the vertical pass strip by strip, the
// interleaving and the stores of whole blocks of eight columns done by transposes.
PL_TARGET_AVX2 void ResizeRowGroupAVX2(const PlaneJob& job, const RowReader& reader, int32_t y,
                                       int32_t rows, const float** spans, float* weights,
                                       float* lines) {
  const int64_t n = job.srcWidth;
  const int32_t width = job.dst->width;
  const int32_t maxCount = job.rows->maxCount;
  int32_t taps[8];
  for (int32_t r = 0; r < rows; ++r)
    taps[r] = RowTaps(job, reader, y + r, spans + r * maxCount, weights + r * maxCount);
  const float** moved = spans + 8 * maxCount;
  float* mixed = lines + 8 * n;
  int64_t x = 0;
  for (int64_t x0 = 0; x0 < n; x0 += kStripColumns) {
    const int64_t x1 = std::min(n, x0 + kStripColumns);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t k = 0; k < taps[r]; ++k) moved[k] = spans[r * maxCount + k] + x0;
      float_spans::WeightedSum(moved, weights + r * maxCount, taps[r], lines + r * n + x0, x1 - x0);
    }
    for (; x + 8 <= x1; x += 8) {
      __m256 v[8];
      for (int32_t r = 0; r < 8; ++r) v[r] = _mm256_loadu_ps(lines + GroupLane(r, rows) * n + x);
      Transpose8(v);
      for (int32_t k = 0; k < 8; ++k) _mm256_storeu_ps(mixed + (x + k) * 8, v[k]);
    }
  }
  InterleaveFrom<8>(lines, n, rows, mixed, x);
  float* out[8];
  for (int32_t r = 0; r < 8; ++r) out[r] = job.dst->row(y + GroupLane(r, rows));
  int32_t j = 0;
  for (; j + 8 <= width; j += 8) {
    __m256 v[8];
    GroupFourColumns(*job.columns, mixed, j, v);
    GroupFourColumns(*job.columns, mixed, j + 4, v + 4);
    Transpose8(v);
    for (int32_t r = 0; r < 8; ++r) _mm256_storeu_ps(out[r] + j, v[r]);
  }
  GroupColumnsFrom<8>(*job.columns, mixed, out, j, width);
}
#endif

// Output rows [first, last]: groups of rows side by side; the rows left as one group of fewer
// rows, or a single row on its own (the vertical line in the thread's buffer, the column taps
// straight into the destination row).
void ResizePlaneRows(int32_t threadIndex, bool, int32_t first, int32_t last, const PlaneJob* job) {
  const TapTable& rows = *job->rows;
  const int32_t maxCount = rows.maxCount;
  const float** spans = job->tapRows + static_cast<int64_t>(threadIndex) * kTapSets * maxCount;
  float* weights = job->tapWeights + static_cast<int64_t>(threadIndex) * kTapSets * maxCount;
  // The group lines first: the interleaved samples after them are read as whole vectors.
  float* lines = job->lines + static_cast<int64_t>(threadIndex) * job->linesPerThread;
  float* acc = lines + 2 * kGroupRows * static_cast<int64_t>(job->srcWidth);
  RowReader reader;
  if (job->src) {
    reader.plane = job->src;
  } else {
    reader.source = job->rowSource;
    reader.ring = acc + job->srcWidth;
    reader.ringRows = job->ringRows;
    // The source rows split where the chunks' windows start, so that every row has one owner.
    const int32_t lastOutput = job->dst->height - 1;
    reader.ownFirst = first == 0 ? 0 : rows.first[first];
    reader.ownLast = last == lastOutput ? job->srcHeight - 1 : rows.first[last + 1] - 1;
    reader.next = reader.ownFirst;
  }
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
  // The source rows the outputs up to y read, the first of them being row first[from]'s.
  int32_t reached = -1;
  auto reach = [&](int32_t from, int32_t y) {
    for (int32_t r = from; r <= y; ++r)
      reached = std::max(reached, rows.first[r] + rows.count[r] - 1);
    reader.reach(rows.first[from], reached);
  };
  int32_t y = first;
  for (; y + group - 1 <= last; y += group) {
    reach(y, y + group - 1);
    rowGroup(*job, reader, y, group, spans, weights, lines);
  }
  if (y < last) {
    reach(y, last);
    rowGroup(*job, reader, y, last - y + 1, spans, weights, lines);
    y = last + 1;
  }
  for (; y <= last; ++y) {
    reach(y, y);
    FilterRowVertically(*job, reader, y, spans, weights, acc);
    applyColumns(*job->columns, *job->blocks, acc, job->dst->row(y), job->dst->width);
  }
  reader.finish();
}

// The ring that holds every source row a group of kGroupRows outputs reads, given that rows are
// filled up to the furthest one any earlier output read.
int32_t RingRowsFor(const TapTable& rows, int32_t outputs) {
  int32_t ring = 1, furthest = -1, counted = -1;
  for (int32_t y = 0; y < outputs; ++y) {
    for (const int32_t end = std::min(outputs - 1, y + kGroupRows - 1); counted < end;) {
      ++counted;
      furthest = std::max(furthest, rows.first[counted] + rows.count[counted] - 1);
    }
    ring = std::max(ring, furthest - rows.first[y] + 1);
  }
  return ring;
}

} // namespace

// One resized shape: its sizes, filter and blur, with the tap tables built for it.
struct QV_PlaneResizer::Shape {
  int32_t srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0, kind = 0;
  float blur = 0.0f;
  TapTable columns, rows;
  ColumnBlocks blocks;
  int32_t ringRows = 0;

  bool is(int32_t sw, int32_t sh, int32_t dw, int32_t dh, int32_t k, float b) const {
    return sw == srcWidth && sh == srcHeight && dw == dstWidth && dh == dstHeight && k == kind &&
           b == blur;
  }
  void build(int32_t sw, int32_t sh, int32_t dw, int32_t dh, int32_t k, float b) {
    srcWidth = sw, srcHeight = sh, dstWidth = dw, dstHeight = dh, kind = k, blur = b;
    const float g = static_cast<float>(dw) / static_cast<float>(sw);
    const float gy = static_cast<float>(dh) / static_cast<float>(sh);
    const float inverseG = 1.0f / g;
    const float heightRatio = static_cast<float>(sh) / static_cast<float>(dh);
    columns.Build(dw, sw, g, (inverseG > 1.0f ? inverseG : 1.0f) * b, k);
    rows.Build(dh, sh, gy, (heightRatio > 1.0f ? heightRatio : 1.0f) * b, k);
    blocks.Build(columns, dw);
    ringRows = RingRowsFor(rows, dh);
  }
};

// Working memory, grown to the largest need seen and kept.
struct QV_PlaneResizer::Scratch {
  QVMemBlock tapBlock, lineBlock;
  uint64_t tapBytes = 0, lineFloats = 0;

  void ensure(QVMemBlock& block, uint64_t& have, uint64_t need, uint64_t size) {
    if (need <= have) return;
    block = QVMemBlock();
    have = 0;
    block = QVMemBlock(QVMemCheckedSize(need, size));
    have = need;
  }
};

QV_PlaneResizer::QV_PlaneResizer() = default;

QV_PlaneResizer::~QV_PlaneResizer() {
  for (Shape* shape : shapes_) delete shape;
  delete scratch_;
}

int32_t QV_PlaneResizer::resize(const QV_FloatImage& src, QV_FloatImage& dst, int32_t kind,
                                float blur) {
  if (!src.data || !dst.data || src.width <= 0 || src.height <= 0 || dst.width <= 0 ||
      dst.height <= 0)
    return kPLErrIncompatible;
  if (!(blur > 0.0f) || !std::isfinite(blur) || src.overlaps(dst)) return kPLErrInvalid;
  return run(&src, nullptr, dst, kind, blur);
}

int32_t QV_PlaneResizer::resize(const QV_PlaneRowSource& src, QV_FloatImage& dst, int32_t kind,
                                float blur) {
  if (!src.fill || src.width <= 0 || src.height <= 0 || !dst.data || dst.width <= 0 ||
      dst.height <= 0)
    return kPLErrIncompatible;
  if (!(blur > 0.0f) || !std::isfinite(blur)) return kPLErrInvalid;
  return run(nullptr, &src, dst, kind, blur);
}

int32_t QV_PlaneResizer::run(const QV_FloatImage* plane, const QV_PlaneRowSource* rowSource,
                             QV_FloatImage& dst, int32_t kind, float blur) {
  const int32_t sw = plane ? plane->width : rowSource->width;
  const int32_t sh = plane ? plane->height : rowSource->height;
  try {
    // The shape found moves to the front; a new one takes the place of the least recent.
    int32_t found = 0;
    while (found < kShapes &&
           !(shapes_[found] && shapes_[found]->is(sw, sh, dst.width, dst.height, kind, blur)))
      ++found;
    if (found == kShapes) {
      std::unique_ptr<Shape> shape(new Shape);
      shape->build(sw, sh, dst.width, dst.height, kind, blur);
      delete shapes_[kShapes - 1];
      shapes_[kShapes - 1] = shape.release();
      found = kShapes - 1;
    }
    for (; found > 0; --found) std::swap(shapes_[found], shapes_[found - 1]);
    const Shape& shape = *shapes_[0];
    if (!scratch_) scratch_ = new Scratch;
    const int32_t threads = ThreadCountForRows(dst.height);
    const uint64_t taps =
        static_cast<uint64_t>(threads) * kTapSets * static_cast<uint64_t>(shape.rows.maxCount);
    scratch_->ensure(scratch_->tapBlock, scratch_->tapBytes,
                     QVMemCheckedSize(taps, sizeof(const float*) + sizeof(float)), 1);
    // Rounded to whole 32-byte vectors, so that every thread's lines start aligned as the
    // block does.
    const uint64_t perThread =
        (static_cast<uint64_t>(2 * kGroupRows + 1 + (plane ? 0 : shape.ringRows)) *
             static_cast<uint64_t>(sw) +
         7) /
        8 * 8;
    scratch_->ensure(scratch_->lineBlock, scratch_->lineFloats,
                     QVMemCheckedSize(static_cast<uint64_t>(threads), perThread), sizeof(float));
    const float** tapRows = scratch_->tapBlock.as<const float*>();
    PlaneJob job{plane,
                 rowSource,
                 &dst,
                 &shape.columns,
                 &shape.blocks,
                 &shape.rows,
                 sw,
                 sh,
                 shape.ringRows,
                 tapRows,
                 reinterpret_cast<float*>(tapRows + taps),
                 scratch_->lineBlock.as<float>(),
                 static_cast<int64_t>(perThread)};
    ParallelForRows(threads, dst.height, &ResizePlaneRows, static_cast<const PlaneJob*>(&job));
  } catch (PLErr e) {
    return e;
  } catch (const std::bad_alloc&) {
    return kPLErrMemory;
  }
  return 0;
}

namespace {} // namespace

void ApplyContributionsRow(const TapTable& columns, const float* accumulator, float* out,
                           int32_t width) {
  ApplyColumnRange(columns, accumulator, out, 0, width);
}

int32_t PLResizePlane(const QV_FloatImage& src, QV_FloatImage& dst, int32_t kind, float blur) {
  QV_PlaneResizer resizer;
  return resizer.resize(src, dst, kind, blur);
}
