// Plain passes of the vector adjustment for processors with AVX2, eight pixels of eight different
// lines at a time: eight neighbouring columns of one row in the column passes, the same column of
// eight neighbouring rows in the row passes. Lines do not meet, so each keeps its own order; each
// lane computes exactly what the scalar visit computes, in the same order of operations (no fused
// multiply-add).
#include <immintrin.h>

#include "VectorAdjustAVX2.h"
#include "VectorAdjustInternal.h"
#include "VectorPairsAVX2.h"
#include "image/core/SimdLevel.h"
#include "image/core/Transpose8.h"

PL_SIMD_FILE_AVX2

namespace {

// The cell index and weight of eight sample positions along one axis of n samples, as MakeCell
// finds them; valid marks the lanes inside [1, n - 2].
inline void Axis(__m256 p, int64_t n, __m256i* index, __m256* fraction, __m256* valid) {
  const __m256 last = _mm256_set1_ps(static_cast<float>(n - 2));
  const __m256 onLast = _mm256_cmp_ps(p, last, _CMP_EQ_OQ);
  const __m256i truncated = _mm256_cvttps_epi32(p);
  *index = _mm256_castps_si256(_mm256_blendv_ps(
      _mm256_castsi256_ps(truncated),
      _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(n - 3))), onLast));
  *fraction = _mm256_blendv_ps(_mm256_sub_ps(p, _mm256_cvtepi32_ps(truncated)),
                               _mm256_set1_ps(1.0f), onLast);
  // Not beyond the last valid position and at least 1 (NaN fails both), or exactly on it.
  const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(p, last, _CMP_LE_OQ),
                                      _mm256_cmp_ps(p, _mm256_set1_ps(1.0f), _CMP_GE_OQ));
  const __m256 atLeastOne = _mm256_castsi256_ps(_mm256_cmpgt_epi32(*index, _mm256_setzero_si256()));
  *valid = _mm256_and_ps(_mm256_or_ps(inside, onLast), atLeastOne);
}

// Grey B for the cell fetches: logical row 0 and the distance between rows, in floats.
struct BView {
  const float* rowZero;
  int32_t stride;
  int64_t width, height;
};

// The first floats of the 4x4 blocks of B at cells (ix - 1 .. ix + 2, iy - 1 .. iy + 2), one per
// lane. A cell is clamped into [1, w - 3] x [1, h - 3], where every valid cell lies, so that a
// lane whose position is not valid (its cost is dropped) still reads inside B; the rows of B
// are 32-bit float offsets apart (checked by the caller). B has a valid cell.
inline void CellStarts(const BView& b, __m256i ix, __m256i iy, const float* p[8]) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i cx = _mm256_min_epi32(_mm256_max_epi32(ix, one),
                                      _mm256_set1_epi32(static_cast<int32_t>(b.width - 3)));
  const __m256i cy = _mm256_min_epi32(_mm256_max_epi32(iy, one),
                                      _mm256_set1_epi32(static_cast<int32_t>(b.height - 3)));
  const __m256i offsets =
      _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(cy, one), _mm256_set1_epi32(b.stride)),
                       _mm256_sub_epi32(cx, one));
  // Taken from the register lane by lane: through memory, a vector store read back in pieces
  // stalls the loads that wait for the addresses.
  const __m128i low = _mm256_castsi256_si128(offsets), high = _mm256_extracti128_si256(offsets, 1);
  p[0] = b.rowZero + _mm_cvtsi128_si32(low);
  p[1] = b.rowZero + _mm_extract_epi32(low, 1);
  p[2] = b.rowZero + _mm_extract_epi32(low, 2);
  p[3] = b.rowZero + _mm_extract_epi32(low, 3);
  p[4] = b.rowZero + _mm_cvtsi128_si32(high);
  p[5] = b.rowZero + _mm_extract_epi32(high, 1);
  p[6] = b.rowZero + _mm_extract_epi32(high, 2);
  p[7] = b.rowZero + _mm_extract_epi32(high, 3);
}

// The block rows o floats past p as g[column] with one lane per block: four floats per lane,
// transposed four lanes at a time.
[[gnu::always_inline]] inline void FetchRow(const float* const p[8], int64_t o, __m256 g[4]) {
  __m256 v[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j)
    v[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[j] + o)),
                                _mm_loadu_ps(p[j + 4] + o), 1);
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  g[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  g[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  g[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  g[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// The 3x3 blocks of A around eight pixels, one lane per pixel: the eight values of A at column
// k - 1, row m - 1 around them lie side by side at at + m * rowStep + k * columnStep.
struct ABlock {
  const float* at;
  int64_t rowStep, columnStep;
  __m256 operator()(int m, int k) const {
    return _mm256_loadu_ps(at + m * rowStep + k * columnStep);
  }
};

// The block cost of eight lanes, a(m, k) being A at column k - 1, row m - 1 around each lane's
// pixel, against B sampled around (qx, qy); lanes outside `lanes` or whose position is not valid
// come back clear in *valid (their cost is meaningless).
inline __m256 VectorCost(const ABlock& a, const BView& b, __m256 qx, __m256 qy, __m256 lanes,
                         __m256* valid) {
  __m256i ix, iy;
  __m256 fx, fy, validX, validY;
  Axis(qx, b.width, &ix, &fx, &validX);
  Axis(qy, b.height, &iy, &fy, &validY);
  *valid = _mm256_and_ps(lanes, _mm256_and_ps(validX, validY));
  if (!_mm256_movemask_ps(*valid)) return _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
  const __m256 w00 = _mm256_mul_ps(gx, gy), w10 = _mm256_mul_ps(fx, gy);
  const __m256 w01 = _mm256_mul_ps(gx, fy), w11 = _mm256_mul_ps(fx, fy);
  const float* p[8];
  CellStarts(b, ix, iy, p);
  // Row m of the sums reads rows m and m + 1 of the blocks: each block row is fetched once.
  __m256 up[4], down[4];
  FetchRow(p, 0, up);
  __m256 c = _mm256_setzero_ps();
#pragma GCC unroll 3
  for (int m = 0; m < 3; ++m) {
    FetchRow(p, static_cast<int64_t>(m + 1) * b.stride, down);
    for (int k = 0; k < 3; ++k) {
      const __m256 s = _mm256_add_ps(
          _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w00, up[k]), _mm256_mul_ps(w10, up[k + 1])),
                        _mm256_mul_ps(w01, down[k])),
          _mm256_mul_ps(w11, down[k + 1]));
      const __m256 d = _mm256_sub_ps(a(m, k), s);
      c = _mm256_add_ps(c, _mm256_mul_ps(d, d));
    }
    for (int k = 0; k < 4; ++k) up[k] = down[k];
  }
  return c;
}

// Lanes whose own position x - d leaves the image, or whose neighbour offers the same vector,
// keep their vector; the others are returned.
inline __m256 Active(__m256 px, __m256 py, __m256 dx, __m256 dy, __m256 vx, __m256 vy, __m256 lastX,
                     __m256 lastY) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 outside = _mm256_or_ps(
      _mm256_or_ps(_mm256_cmp_ps(px, zero, _CMP_LT_OQ), _mm256_cmp_ps(px, lastX, _CMP_GT_OQ)),
      _mm256_or_ps(_mm256_cmp_ps(py, zero, _CMP_LT_OQ), _mm256_cmp_ps(py, lastY, _CMP_GT_OQ)));
  const __m256 same =
      _mm256_and_ps(_mm256_cmp_ps(vx, dx, _CMP_EQ_OQ), _mm256_cmp_ps(vy, dy, _CMP_EQ_OQ));
  return _mm256_andnot_ps(_mm256_or_ps(outside, same), _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
}

// The own cost c0 of the active lanes: cached, or found now (kCostInvalid where the position is
// not valid). Returns the lanes with a valid own cost; *found marks those computed now.
inline __m256 OwnCost(const ABlock& a, const BView& b, __m256 px, __m256 py, __m256 active,
                      __m256* c0, __m256* found) {
  const __m256 unknown =
      _mm256_and_ps(active, _mm256_cmp_ps(*c0, _mm256_set1_ps(kCostUnknown), _CMP_EQ_OQ));
  *found = unknown;
  if (_mm256_movemask_ps(unknown)) {
    __m256 valid;
    const __m256 cost = VectorCost(a, b, px, py, unknown, &valid);
    *c0 =
        _mm256_blendv_ps(*c0, _mm256_blendv_ps(_mm256_set1_ps(kCostInvalid), cost, valid), unknown);
  }
  return _mm256_and_ps(active, _mm256_cmp_ps(*c0, _mm256_set1_ps(kCostInvalid), _CMP_NEQ_UQ));
}

} // namespace

namespace flowavx2 {

int64_t ColumnsRow(const ColumnRow& row, int64_t x0, int64_t x1) {
  const int64_t w = row.width, h = row.height, y = row.y;
  const BView b{reinterpret_cast<const float*>(row.bRowZero), static_cast<int32_t>(row.bStep / 4),
                w, h};
  float* dRow = row.d;
  float* costRow = row.cost;
  const __m256 lastX = _mm256_set1_ps(static_cast<float>(w - 1));
  const __m256 lastY = _mm256_set1_ps(static_cast<float>(h - 1));
  const __m256 yf = _mm256_set1_ps(static_cast<float>(y));
  const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  int64_t x = x0;
  for (; x + 7 <= x1; x += 8) {
    const __m256 xf = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)), lanes);
    __m256 dx, dy, vx, vy;
    Deinterleave(dRow + 2 * x, &dx, &dy);
    Deinterleave(row.neighbour + 2 * x, &vx, &vy);
    const __m256 px = _mm256_sub_ps(xf, dx), py = _mm256_sub_ps(yf, dy);
    __m256 active = Active(px, py, dx, dy, vx, vy, lastX, lastY);
    if (!_mm256_movemask_ps(active)) continue;
    const ABlock a{row.a[0] + x - 1, row.a[1] - row.a[0], 1};
    __m256 c0 = _mm256_loadu_ps(costRow + x), found;
    active = OwnCost(a, b, px, py, active, &c0, &found);
    __m256 valid;
    const __m256 c1 =
        VectorCost(a, b, _mm256_sub_ps(xf, vx), _mm256_sub_ps(yf, vy), active, &valid);
    const __m256 take = _mm256_and_ps(valid, _mm256_cmp_ps(c0, c1, _CMP_GT_OQ));
    if (_mm256_movemask_ps(take))
      Interleave(dRow + 2 * x, _mm256_blendv_ps(dx, vx, take), _mm256_blendv_ps(dy, vy, take));
    if (_mm256_movemask_ps(_mm256_or_ps(take, found)))
      _mm256_storeu_ps(costRow + x, _mm256_blendv_ps(c0, c1, take));
  }
  return x;
}

} // namespace flowavx2

namespace {

// Eight rows of a row pass walked in lockstep: the neighbour's vector carried from pixel to
// pixel and where their rows begin in a strip column.
struct RowLanes {
  __m256 yf, vx, vy;
  int32_t stripRow; // of the vectors and costs at row y; of A at row y - 1
};

// A row walk works on strips: a stretch of columns of its rows of A, of the vectors and of the
// cost cache, each column's rows side by side, so that a lane group reads and writes its eight
// rows of a column with whole vector loads and stores, and the image rows, whose distance may be
// a power of two that maps them all to one cache set, are read and written whole.
constexpr int64_t kStripColumns = 32;

using plsimd::Transpose8;

// Float columns x0 .. x0 + n - 1 of rows first .. first + rows - 1 of an image (row y at
// rowZero + y * stride) into strip, column c at strip + c * stripStride. Eight by eight
// transposed in registers; where rows or columns do not come in whole eights, the last eight
// overlap the ones before (writing the same values again), and only fewer than eight go one by
// one.
void FillStrip(const float* rowZero, int64_t stride, int64_t first, int rows, int64_t x0, int64_t n,
               float* strip, int stripStride) {
  const float* base = rowZero + x0;
  if (rows < 8 || n < 8) {
    for (int r = 0; r < rows; ++r)
      for (int64_t c = 0; c < n; ++c) strip[c * stripStride + r] = base[(first + r) * stride + c];
    return;
  }
  for (int r0 = 0; r0 < rows; r0 += 8) {
    const int r = r0 + 8 <= rows ? r0 : rows - 8;
    const float* src[8];
    for (int i = 0; i < 8; ++i) src[i] = base + (first + r + i) * stride;
    for (int64_t c0 = 0; c0 < n; c0 += 8) {
      const int64_t c = c0 + 8 <= n ? c0 : n - 8;
      __m256 v[8];
      for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(src[i] + c);
      Transpose8(v);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(strip + (c + i) * stripStride + r, v[i]);
    }
  }
}

// The inverse of FillStrip, for rows a multiple of eight.
void SpillStrip(const float* strip, int stripStride, float* rowZero, int64_t stride, int64_t first,
                int rows, int64_t x0, int64_t n) {
  float* base = rowZero + x0;
  for (int r = 0; r < rows; r += 8) {
    float* dst[8];
    for (int i = 0; i < 8; ++i) dst[i] = base + (first + r + i) * stride;
    if (n < 8) {
      for (int64_t c = 0; c < n; ++c)
        for (int i = 0; i < 8; ++i) dst[i][c] = strip[c * stripStride + r + i];
      continue;
    }
    for (int64_t c0 = 0; c0 < n; c0 += 8) {
      const int64_t c = c0 + 8 <= n ? c0 : n - 8;
      __m256 v[8];
      for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(strip + (c + i) * stripStride + r);
      Transpose8(v);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst[i] + c, v[i]);
    }
  }
}

struct RowPass {
  BView b;
  __m256 lastX, lastY;

  // The vectors of column x of the rows from y (x and y lanes), read from the image.
  static void LoadD(const flowavx2::RowBlock& block, int64_t y, int64_t x, __m256* dx, __m256* dy) {
    const float* p = block.dRowZero + 2 * x;
    const int64_t step = block.dStep / 4;
    const auto pair = [&](int i) {
      return _mm_castsi128_ps(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + (y + i) * step)));
    };
    const auto four = [&](int i) { return _mm_movelh_ps(pair(i), pair(i + 1)); };
    const __m256 lo = _mm256_insertf128_ps(_mm256_castps128_ps256(four(0)), four(4), 1);
    const __m256 hi = _mm256_insertf128_ps(_mm256_castps128_ps256(four(2)), four(6), 1);
    *dx = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    *dy = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static void Start(const flowavx2::RowBlock& block, RowLanes& l, int64_t y, int32_t stripRow,
                    int64_t neighbour) {
    l.stripRow = stripRow;
    l.yf = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(y)),
                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    LoadD(block, y, neighbour, &l.vx, &l.vy);
  }

  // Pixel x of the lanes' rows. Strip columns: left, A at x - 1 (followed by x and x + 1,
  // aStep apart); vx and vy, the vectors' x and y at x; cost, the costs at x.
  [[gnu::always_inline]] inline void Visit(RowLanes& l, int64_t x, const float* left, int64_t aStep,
                                           float* vx, float* vy, float* cost) const {
    const __m256 dx = _mm256_loadu_ps(vx + l.stripRow), dy = _mm256_loadu_ps(vy + l.stripRow);
    const __m256 xf = _mm256_set1_ps(static_cast<float>(x));
    const __m256 px = _mm256_sub_ps(xf, dx), py = _mm256_sub_ps(l.yf, dy);
    __m256 active = Active(px, py, dx, dy, l.vx, l.vy, lastX, lastY);
    __m256 take = _mm256_setzero_ps();
    if (_mm256_movemask_ps(active)) {
      const ABlock a{left + l.stripRow, 1, aStep};
      __m256 c0 = _mm256_loadu_ps(cost + l.stripRow), found;
      active = OwnCost(a, b, px, py, active, &c0, &found);
      __m256 valid;
      const __m256 c1 =
          VectorCost(a, b, _mm256_sub_ps(xf, l.vx), _mm256_sub_ps(l.yf, l.vy), active, &valid);
      take = _mm256_and_ps(valid, _mm256_cmp_ps(c0, c1, _CMP_GT_OQ));
      // The strip goes back to the image whole: every lane keeps what it holds unless it took
      // the neighbour's vector or found its own cost.
      if (_mm256_movemask_ps(_mm256_or_ps(take, found)))
        _mm256_storeu_ps(cost + l.stripRow, _mm256_blendv_ps(c0, c1, take));
    }
    const __m256 nx = _mm256_blendv_ps(dx, l.vx, take), ny = _mm256_blendv_ps(dy, l.vy, take);
    if (_mm256_movemask_ps(take)) {
      _mm256_storeu_ps(vx + l.stripRow, nx);
      _mm256_storeu_ps(vy + l.stripRow, ny);
    }
    l.vx = nx;
    l.vy = ny;
  }
};

// Groups groups of eight rows from block.y walked side by side, so that their chains of
// dependent work (each pixel waits for its neighbour's outcome) overlap.
template <int Groups> void WalkRows(const flowavx2::RowBlock& block, bool leftToRight) {
  const int64_t w = block.width, h = block.height;
  const RowPass pass{BView{reinterpret_cast<const float*>(block.bRowZero),
                           static_cast<int32_t>(block.bStep / 4), w, h},
                     _mm256_set1_ps(static_cast<float>(w - 1)),
                     _mm256_set1_ps(static_cast<float>(h - 1))};
  const int64_t step = leftToRight ? 1 : -1;
  const int64_t start = leftToRight ? 1 : w - 2, end = leftToRight ? w - 1 : 0;
  const int64_t aStep = block.aStep / 4, dStep = block.dStep / 4, costStep = block.costStep / 4;
  // Strips of up to kStripColumns visited columns: A with one more column on each side and the
  // row above and below, the vectors (x and y of a pixel in two strip columns) and the costs.
  constexpr int kRows = 8 * Groups, kAStride = kRows + 8;
  alignas(32) float aStrip[(kStripColumns + 2) * kAStride];
  alignas(32) float dStrip[2 * kStripColumns * kRows];
  alignas(32) float costStrip[kStripColumns * kRows];
  RowLanes lanes[Groups];
  for (int g = 0; g < Groups; ++g)
    pass.Start(block, lanes[g], block.y + 8 * g, 8 * g, start - step);
  for (int64_t x = start; x != end;) {
    // Visits x .. last, between x and end; lo is the lowest of them.
    const int64_t count = leftToRight ? end - x : x - end;
    const int64_t n = count < kStripColumns ? count : kStripColumns;
    const int64_t last = x + step * (n - 1);
    const int64_t lo = leftToRight ? x : last;
    FillStrip(block.aRowZero, aStep, block.y - 1, kRows + 2, lo - 1, n + 2, aStrip, kAStride);
    FillStrip(block.dRowZero, dStep, block.y, kRows, 2 * lo, 2 * n, dStrip, kRows);
    FillStrip(block.costRowZero, costStep, block.y, kRows, lo, n, costStrip, kRows);
    for (const int64_t stop = last + step; x != stop; x += step) {
      const int64_t c = x - lo;
      float* const vx = dStrip + 2 * c * kRows;
      for (int g = 0; g < Groups; ++g)
        pass.Visit(lanes[g], x, aStrip + c * kAStride, kAStride, vx, vx + kRows,
                   costStrip + c * kRows);
    }
    SpillStrip(dStrip, kRows, block.dRowZero, dStep, block.y, kRows, 2 * lo, 2 * n);
    SpillStrip(costStrip, kRows, block.costRowZero, costStep, block.y, kRows, lo, n);
  }
}

} // namespace

namespace flowavx2 {

void RowsBlock(const RowBlock& block, bool leftToRight, int32_t rows) {
  if (rows == 32)
    WalkRows<4>(block, leftToRight);
  else if (rows == 16)
    WalkRows<2>(block, leftToRight);
  else
    WalkRows<1>(block, leftToRight);
}

} // namespace flowavx2
PL_SIMD_FILE_END
