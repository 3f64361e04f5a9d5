// Plain passes of the vector adjustment for processors with AVX2, eight pixels of eight different
// lines at a time: eight neighbouring columns of one row in the column passes, the same column of
// eight neighbouring rows in the row passes. Lines do not meet, so each keeps its own order; each
// lane computes exactly what the scalar visit computes, in the same order of operations (no fused
// multiply-add).
#pragma GCC target("avx2")

#include <immintrin.h>

#include <cstring>

#include "VectorAdjustAVX2.h"
#include "VectorAdjustInternal.h"
#include "image/core/SimdLevel.h"

namespace {

// (x0 y0 x1 y1 ... x7 y7) into (x0..x7) and (y0..y7).
inline void Deinterleave(const float* p, __m256* xs, __m256* ys) {
  const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
  const __m256 ex = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 ey = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  *xs = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ex), _MM_SHUFFLE(3, 1, 2, 0)));
  *ys = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ey), _MM_SHUFFLE(3, 1, 2, 0)));
}

inline void Interleave(float* p, __m256 xs, __m256 ys) {
  const __m256 lo = _mm256_unpacklo_ps(xs, ys), hi = _mm256_unpackhi_ps(xs, ys);
  _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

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

// The 4x4 blocks of B at cells (ix - 1 .. ix + 2, iy - 1 .. iy + 2) of the lanes in validBits,
// as g[row][column] with one lane per pixel: four rows of four floats per lane, transposed four
// lanes at a time. Lanes outside validBits read the block of a valid lane.
inline void FetchCells(const BView& b, __m256i ix, __m256i iy, int validBits, __m256 g[4][4]) {
  // Offsets of the blocks' first floats; a lane outside validBits takes the first valid lane's.
  // Valid cells lie inside B, whose rows the caller has checked to be 32-bit float offsets apart.
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i own = _mm256_add_epi32(
      _mm256_mullo_epi32(_mm256_sub_epi32(iy, one), _mm256_set1_epi32(b.stride)),
      _mm256_sub_epi32(ix, one));
  const __m256i first =
      _mm256_permutevar8x32_epi32(own, _mm256_set1_epi32(__builtin_ctz(validBits)));
  const __m256i bits = _mm256_and_si256(_mm256_set1_epi32(validBits),
                                        _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128));
  const __m256i outside = _mm256_cmpeq_epi32(bits, _mm256_setzero_si256());
  alignas(32) int32_t offsets[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(offsets),
                     _mm256_blendv_epi8(own, first, outside));
  const float* p[8];
  for (int i = 0; i < 8; ++i) p[i] = b.rowZero + offsets[i];
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    const int64_t o = static_cast<int64_t>(r) * b.stride;
    __m256 v[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
      v[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[j] + o)),
                                  _mm_loadu_ps(p[j + 4] + o), 1);
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    g[r][0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    g[r][1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    g[r][2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    g[r][3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }
}

// The block cost of eight lanes, a[m][k] being A at column k - 1, row m - 1 around each lane's
// pixel, against B sampled around (qx, qy); lanes outside `lanes` or whose position is not valid
// come back clear in *valid (their cost is meaningless).
inline __m256 VectorCost(const __m256 a[3][3], const BView& b, __m256 qx, __m256 qy, __m256 lanes,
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
  __m256 g[4][4];
  FetchCells(b, ix, iy, _mm256_movemask_ps(*valid), g);
  __m256 c = _mm256_setzero_ps();
  for (int m = 0; m < 3; ++m) {
    for (int k = 0; k < 3; ++k) {
      const __m256 s = _mm256_add_ps(
          _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w00, g[m][k]), _mm256_mul_ps(w10, g[m][k + 1])),
                        _mm256_mul_ps(w01, g[m + 1][k])),
          _mm256_mul_ps(w11, g[m + 1][k + 1]));
      const __m256 d = _mm256_sub_ps(a[m][k], s);
      c = _mm256_add_ps(c, _mm256_mul_ps(d, d));
    }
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
inline __m256 OwnCost(const __m256 a[3][3], const BView& b, __m256 px, __m256 py, __m256 active,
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

bool Available() { return PLSupportedSimdLevel() >= kPLSimdAVX2; }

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
    __m256 a[3][3];
    for (int m = 0; m < 3; ++m)
      for (int k = 0; k < 3; ++k) a[m][k] = _mm256_loadu_ps(row.a[m] + x - 1 + k);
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

// Eight rows of a row pass walked in lockstep: their row offsets, the neighbour's vector carried
// from pixel to pixel, and the three columns of A around the pixel (index 0 the left one).
struct RowLanes {
  int64_t rowD[8], rowC[8], rowA[10]; // float offsets of the lanes' rows (A: rows y - 1 .. y + 8)
  __m256 yf, vx, vy;
  __m256 col[3][3]; // [column][row]
  int64_t y;
};

// Values at eight (or ten) offsets from p read one by one and put side by side: this processor's
// gathers cost more than the loads.
inline __m256 Lanes8(const float* p, const int64_t* offsets) {
  return _mm256_setr_ps(p[offsets[0]], p[offsets[1]], p[offsets[2]], p[offsets[3]],
                        p[offsets[4]], p[offsets[5]], p[offsets[6]], p[offsets[7]]);
}

struct RowPass {
  const flowavx2::RowBlock& block;
  BView b;
  int32_t strideD, strideA, strideC;
  __m256 lastX, lastY;

  // The vectors of column x of the eight rows, as x and y lanes.
  void LoadD(const RowLanes& l, int64_t x, __m256* dx, __m256* dy) const {
    const float* p = block.dRowZero + 2 * x;
    const auto pair = [&](int i) {
      return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + l.rowD[i])));
    };
    const auto four = [&](int i) { return _mm_movelh_ps(pair(i), pair(i + 1)); };
    const __m256 lo = _mm256_insertf128_ps(_mm256_castps128_ps256(four(0)), four(4), 1);
    const __m256 hi = _mm256_insertf128_ps(_mm256_castps128_ps256(four(2)), four(6), 1);
    *dx = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    *dy = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  }
  // Column x of A in the rows above, at and below each lane's row: the ten rows the eight lanes
  // share, read once.
  void LoadA(const RowLanes& l, int64_t x, __m256 out[3]) const {
    const float* p = block.aRowZero + x;
    alignas(32) float v[16];
    for (int r = 0; r < 10; ++r) v[r] = p[l.rowA[r]];
    for (int m = 0; m < 3; ++m) out[m] = _mm256_loadu_ps(v + m);
  }

  void Start(RowLanes& l, int64_t y, int64_t start, int64_t step) const {
    l.y = y;
    for (int i = 0; i < 8; ++i) {
      l.rowD[i] = (y + i) * strideD;
      l.rowC[i] = (y + i) * strideC;
    }
    for (int r = 0; r < 10; ++r) l.rowA[r] = (y - 1 + r) * strideA;
    l.yf = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(y)),
                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    LoadD(l, start - step, &l.vx, &l.vy);
    for (int k = 0; k < 3; ++k) LoadA(l, start - 1 + k, l.col[k]);
  }

  [[gnu::always_inline]] inline void Visit(RowLanes& l, int64_t x, bool slide,
                                           bool leftToRight) const {
    if (slide) {
      if (leftToRight) {
        for (int m = 0; m < 3; ++m) {
          l.col[0][m] = l.col[1][m];
          l.col[1][m] = l.col[2][m];
        }
        LoadA(l, x + 1, l.col[2]);
      } else {
        for (int m = 0; m < 3; ++m) {
          l.col[2][m] = l.col[1][m];
          l.col[1][m] = l.col[0][m];
        }
        LoadA(l, x - 1, l.col[0]);
      }
    }
    __m256 dx, dy;
    LoadD(l, x, &dx, &dy);
    const __m256 xf = _mm256_set1_ps(static_cast<float>(x));
    const __m256 px = _mm256_sub_ps(xf, dx), py = _mm256_sub_ps(l.yf, dy);
    __m256 active = Active(px, py, dx, dy, l.vx, l.vy, lastX, lastY);
    __m256 take = _mm256_setzero_ps(), found = _mm256_setzero_ps();
    __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps();
    if (_mm256_movemask_ps(active)) {
      __m256 a[3][3];
      for (int m = 0; m < 3; ++m)
        for (int k = 0; k < 3; ++k) a[m][k] = l.col[k][m];
      c0 = Lanes8(block.costRowZero + x, l.rowC);
      active = OwnCost(a, b, px, py, active, &c0, &found);
      __m256 valid;
      c1 = VectorCost(a, b, _mm256_sub_ps(xf, l.vx), _mm256_sub_ps(l.yf, l.vy), active, &valid);
      take = _mm256_and_ps(valid, _mm256_cmp_ps(c0, c1, _CMP_GT_OQ));
    }
    const __m256 nx = _mm256_blendv_ps(dx, l.vx, take), ny = _mm256_blendv_ps(dy, l.vy, take);
    if (_mm256_movemask_ps(_mm256_or_ps(take, found))) {
      // Every lane written back without a branch on which changed: a lane that neither took
      // the neighbour's vector nor found its own cost writes the vector and the cost it read
      // (c0 holds the loaded cost in every lane the visit did not find). Each row is this
      // walk's alone, so rewriting a value changes nothing.
      alignas(32) float pairs[16], outCost[8];
      const __m256 lo = _mm256_unpacklo_ps(nx, ny), hi = _mm256_unpackhi_ps(nx, ny);
      _mm256_store_ps(pairs, _mm256_permute2f128_ps(lo, hi, 0x20));
      _mm256_store_ps(pairs + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
      _mm256_store_ps(outCost, _mm256_blendv_ps(c0, c1, take));
      float* const d = block.dRowZero + 2 * x;
      float* const cost = block.costRowZero + x;
      for (int i = 0; i < 8; ++i) {
        std::memcpy(d + l.rowD[i], pairs + 2 * i, 2 * sizeof(float));
        cost[l.rowC[i]] = outCost[i];
      }
    }
    l.vx = nx;
    l.vy = ny;
  }
};

// Groups groups of eight rows from block.y walked side by side, so that their chains of
// dependent work (each pixel waits for its neighbour's outcome) overlap.
template <int Groups> void WalkRows(const flowavx2::RowBlock& block, bool leftToRight) {
  const int64_t w = block.width, h = block.height;
  const RowPass pass{block,
                     BView{reinterpret_cast<const float*>(block.bRowZero),
                           static_cast<int32_t>(block.bStep / 4), w, h},
                     static_cast<int32_t>(block.dStep / 4),
                     static_cast<int32_t>(block.aStep / 4),
                     static_cast<int32_t>(block.costStep / 4),
                     _mm256_set1_ps(static_cast<float>(w - 1)),
                     _mm256_set1_ps(static_cast<float>(h - 1))};
  const int64_t step = leftToRight ? 1 : -1;
  const int64_t start = leftToRight ? 1 : w - 2, end = leftToRight ? w - 1 : 0;
  RowLanes lanes[Groups];
  for (int g = 0; g < Groups; ++g) pass.Start(lanes[g], block.y + 8 * g, start, step);
  for (int64_t x = start; x != end; x += step)
    for (int g = 0; g < Groups; ++g) pass.Visit(lanes[g], x, x != start, leftToRight);
}

} // namespace

namespace flowavx2 {

void RowsBlock(const RowBlock& block, bool leftToRight, int32_t rows) {
  if (rows == 32) WalkRows<4>(block, leftToRight);
  else if (rows == 16) WalkRows<2>(block, leftToRight);
  else WalkRows<1>(block, leftToRight);
}

} // namespace flowavx2
