#pragma once
// Row workers of the forward mesh warp: the loops that walk the source mesh one line at a time
// (a source row or a source column, as lineAxis says) and hand every mesh cell to a triangle
// rasteriser as two triangles.
//
// Two kinds share one walk:
// - The colour kind (mesh spacing 1, no pyramid): a vertex on every source pixel, carrying that
//   pixel's colour; the colour rasterisers interpolate the colours (MeshRasterColor.h).
// - The textured kind (any other spacing, or a pyramid): a vertex on every spacing-th column and
//   row, carrying its source coordinate (and, with a pyramid, a level of detail); the textured
//   rasterisers sample the source under every covered pixel (MeshRasterTextured.h).
//
// The walk, for row lines (column lines exchange the axes):
// - the current line buffers are filled with the call's first row, over the drawing box xMin..xMax
//   (the colour kind: positions and colours; the textured kind: positions, and levels with a
//   pyramid);
// - for every row y from firstLine by yStep while y is before lastLine: a report of progress when
//   y is a multiple of 10 (the only abort point), then the next buffers filled with row y', then
//   every cell from xStart by xStep while x is before xEnd, then current and next exchanged;
// - a cell with corners P00 = (x, y), P10 = (x', y), P01 = (x, y'), P11 = (x', y') is drawn as
//   (P00, P10, P01), then (P11, P10, P01): the two share the diagonal P10-P01, whatever the axis.
// The textured kind clamps x' and y' into the box, so that the last cells of a coarse mesh end at
// its edge; with spacing 1 the clamp never acts. With column lines every call walks every column
// of the box and draws only the cells of its own rows.
//
// Progress: (line - first) / (last - first) of the walked axis (the call's rows for row lines,
// xStart..xEnd for column lines), through a progress object of the call's own whose parent is the
// caller's; a PLErr (6 on abort) leaves the call at once, with what was drawn left in place.
//
// Workers validate nothing: the forward warp's entry guarantees the images (4-channel source of
// at least 2 x 2, 2-channel float flow, 8-bit one-channel mask of the source's size), the splat
// pass the box, the scan and buffers of max(source width, height) entries. They only read the
// block, the source, mask, flow and pyramid, so any number of calls may run at once, each with
// buffers of its own; the rasterisers lock the working rows they write (rowLocks).
//
// Every choice is a template parameter: source and working pixel types, the blend rule, the mask
// test and the 360-degree wrap (colour kind), the sampling kind (textured kind). The Bilinear and
// Nearest flags of the colour kind are one code: colours travel with the vertices and the source
// is never sampled between pixels. The rasteriser is a parameter too, so that tests can watch
// the triangles a worker emits.
#include <cstdint>
#include <type_traits>

#include "image/core/PLImage.h"
#include "image/core/Progress.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/Samplers.h"
#include "image/pixels/PixelSimd.h"
#include "image/pyramids/MipMap.h"
#include "warp/mesh/MeshCellFilter.h"
#include "warp/mesh/MeshLines.h"
#include "warp/mesh/MeshRasterColor.h"
#include "warp/mesh/MeshRasterTextured.h"
#include "warp/mesh/MeshWarpParams.h"

namespace meshwarp {

// The per-call factors, each formed in single precision from sizes minus one:
// workingScale = working / destination, flowRatio = flow / source, flowFactor = amount / ratio.
struct RunFactors {
  float workingScaleX, workingScaleY, flowRatioX, flowRatioY, flowFactorX, flowFactorY;
  RunFactors(const ForwardWarpParams& p, float amount)
      : workingScaleX(static_cast<float>(p.workingWidth - 1) /
                      static_cast<float>(p.destinationWidth - 1)),
        workingScaleY(static_cast<float>(p.workingHeight - 1) /
                      static_cast<float>(p.destinationHeight - 1)),
        flowRatioX(static_cast<float>(p.flowWidth - 1) / static_cast<float>(p.sourceWidth - 1)),
        flowRatioY(static_cast<float>(p.flowHeight - 1) / static_cast<float>(p.sourceHeight - 1)),
        flowFactorX(amount / flowRatioX), flowFactorY(amount / flowRatioY) {}

  // Displaced positions of line `line` (a row when rows, else a column), entries first..last.
  void Positions(const ForwardWarpParams& p, float* out, bool rows, int32_t line, int32_t first,
                 int32_t last) const {
    (rows ? CalcLineVertexPositions_Row : CalcLineVertexPositions_Column)(
        &p, out, line, first, last, p.flow, p.source, workingScaleX, workingScaleY, flowRatioX,
        flowRatioY, flowFactorX, flowFactorY, p.subPixelOffsetX, p.subPixelOffsetY);
  }
  // The same positions split into x and y arrays.
  void PositionsSplit(const ForwardWarpParams& p, float* xs, float* ys, bool rows, int32_t line,
                      int32_t first, int32_t last) const {
    CalcLineVertexPositionsSplit(&p, rows, xs, ys, line, first, last, p.flow, p.source,
                                 workingScaleX, workingScaleY, flowRatioX, flowRatioY, flowFactorX,
                                 flowFactorY, p.subPixelOffsetX, p.subPixelOffsetY);
  }
};

// One vertex of a cell: the buffer pair slot (0 or 1) that holds its line, and its index there.
struct Corner {
  int slot;
  int32_t index;
};

// The walk shared by every kind, along the lines of one axis (rows when kRows). Kind provides:
//   static constexpr bool kClampToBox, kWholeLines;
//   void Fill(int slot, bool rows, int32_t line);       // the line's buffers, over the box
//   void Cell(int32_t x, int32_t y, int32_t x2, int32_t y2,
//             Corner p00, Corner p10, Corner p01, Corner p11);
// or, with kWholeLines, the cells between two lines in one call, in the order Cell would see them:
//   void Line(int32_t line, int32_t line2, int cur, int nxt, int32_t first, int32_t end,
//             int32_t step, bool rows);
// Row lines run from firstLine to lastLine by yStep, their cells from xStart to xEnd by xStep;
// column lines from xStart to xEnd, their cells from firstLine to lastLine.
template <bool kRows, class Kind>
void WalkMeshLines(int32_t firstLine, int32_t lastLine, const ForwardWarpParams& p,
                   QVIdleAndProgressClass* progress, Kind& kind) {
  QVIdleAndProgressClass local(progress);
  const auto before = [](int32_t v, int32_t end, int32_t step) {
    return step > 0 ? v < end : v > end;
  };
  const auto following = [](int32_t v, int32_t step, int32_t lo, int32_t hi) {
    int32_t n = v + step;
    if constexpr (Kind::kClampToBox) {
      if (n < lo) n = lo;
      if (n > hi) n = hi;
    }
    return n;
  };
  const int32_t first = kRows ? firstLine : p.xStart, end = kRows ? lastLine : p.xEnd;
  const int32_t step = kRows ? p.yStep : p.xStep;
  const int32_t lo = kRows ? p.yMin : p.xMin, hi = kRows ? p.yMax : p.xMax;
  const int32_t alongFirst = kRows ? p.xStart : firstLine, alongEnd = kRows ? p.xEnd : lastLine;
  const int32_t alongStep = kRows ? p.xStep : p.yStep;
  const int32_t alongLo = kRows ? p.xMin : p.yMin, alongHi = kRows ? p.xMax : p.yMax;
  int cur = 0;
  kind.Fill(cur, kRows, first);
  for (int32_t l = first; before(l, end, step); l += step) {
    if (l % 10 == 0)
      local.SetProgress(static_cast<float>(l - first) / static_cast<float>(end - first));
    const int32_t l2 = following(l, step, lo, hi);
    const int nxt = cur ^ 1;
    kind.Fill(nxt, kRows, l2);
    if constexpr (Kind::kWholeLines) {
      kind.Line(l, l2, cur, nxt, alongFirst, alongEnd, alongStep, kRows);
    } else {
      for (int32_t a = alongFirst; before(a, alongEnd, alongStep); a += alongStep) {
        const int32_t a2 = following(a, alongStep, alongLo, alongHi);
        if constexpr (kRows)
          kind.Cell(a, l, a2, l2, {cur, a}, {cur, a2}, {nxt, a}, {nxt, a2});
        else
          kind.Cell(l, a, l2, a2, {cur, a}, {nxt, a}, {cur, a2}, {nxt, a2});
      }
    }
    cur = nxt;
  }
}

// The walk of params' line axis (1: rows, any other value: columns).
template <class Kind>
void WalkMeshLines(int32_t firstLine, int32_t lastLine, const ForwardWarpParams& p,
                   QVIdleAndProgressClass* progress, Kind& kind) {
  if (p.lineAxis == 1)
    WalkMeshLines<true>(firstLine, lastLine, p, progress, kind);
  else
    WalkMeshLines<false>(firstLine, lastLine, p, progress, kind);
}

// ---- colour kind --------------------------------------------------------------------------------

// The colour fetchers of a source type.
template <class Src> struct LineColours;
template <> struct LineColours<uint8_t> {
  static constexpr auto Row = FetchLineColors_Row_U8;
  static constexpr auto Column = FetchLineColors_Column_U8;
};
template <> struct LineColours<uint16_t> {
  static constexpr auto Row = FetchLineColors_Row_U16;
  static constexpr auto Column = FetchLineColors_Column_U16;
};
template <> struct LineColours<float> {
  static constexpr auto Row = FetchLineColors_Row_F32;
  static constexpr auto Column = FetchLineColors_Column_F32;
};

// The colour rasteriser of a member: the instance of its source type, working type, rule and
// wrap (the average members into float share one instance whatever the source type), reached
// with the vertices in the traversal's form. The colour rasterisers read nothing of the source.
template <class Src, class Work, BlendRule B, bool kWrap> struct ColourRaster {
  static void Draw(const ScanVertex<4> (&v)[3], PLImage* working, PLImage* count, int32_t xLimit,
                   int32_t yLimit, SpinLock** rowLocks) {
    RasterizeColorScanTriangle<ColourRule<Src, Work, B>, kWrap>(v, working, count, xLimit, yLimit,
                                                                rowLocks);
  }
};

// A triangle passes the mask when the mask is non-zero at the source pixels of its three
// vertices, read in vertex order up to the first zero.
inline bool MaskPasses(const PLImage* mask, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                       int32_t x2, int32_t y2) {
  return *mask->PixelAddress(x0, y0) != 0 && *mask->PixelAddress(x1, y1) != 0 &&
         *mask->PixelAddress(x2, y2) != 0;
}

template <class Src, bool kMask, class Raster> struct ColourKind {
  static constexpr bool kClampToBox = false;
  static constexpr bool kWholeLines = false;
  const ForwardWarpParams& p;
  const RunFactors f;
  float* positions[2];
  PLVec4* colours[2];
  SpinLock** rowLocks;
  const PLImage* mask;
  const int32_t xLimit, yLimit;

  ColourKind(const ForwardWarpParams& params, float amount, float* pa, float* pb, PLVec4* ca,
             PLVec4* cb, SpinLock** locks)
      : p(params), f(params, amount), positions{pa, pb}, colours{ca, cb}, rowLocks(locks),
        mask(params.sourceMask), xLimit(params.workingWidth - 1), yLimit(params.workingHeight - 1) {
  }

  void Fill(int slot, bool rows, int32_t line) {
    const int32_t first = rows ? p.xMin : p.yMin, last = rows ? p.xMax : p.yMax;
    f.Positions(p, positions[slot], rows, line, first, last);
    (rows ? LineColours<Src>::Row : LineColours<Src>::Column)(colours[slot], line, first, last,
                                                              p.source);
  }

  // The ColorVertex of a corner: its position, and its colour as the four attributes.
  void Set(ScanVertex<4>& v, Corner c) const {
    const float* q = positions[c.slot] + 2 * static_cast<int64_t>(c.index);
    v.x = q[0];
    v.y = q[1];
    const PLVec4& colour = colours[c.slot][c.index];
    for (int ch = 0; ch < 4; ++ch) v.a.v[ch] = colour.v[ch];
  }

  void Draw(const ScanVertex<4> (&t)[3]) const {
    Raster::Draw(t, p.working, p.countImage, xLimit, yLimit, rowLocks);
  }

  void Cell(int32_t x, int32_t y, int32_t x2, int32_t y2, Corner p00, Corner p10, Corner p01,
            Corner p11) {
    ScanVertex<4> t[3];
    Set(t[0], p00);
    Set(t[1], p10);
    Set(t[2], p01);
    if (!kMask || MaskPasses(mask, x, y, x2, y, x, y2)) Draw(t);
    Set(t[0], p11);
    if (!kMask || MaskPasses(mask, x2, y2, x2, y, x, y2)) Draw(t);
  }
};

// The colour kind of the default rasteriser without wrap, a line of cells at a time: the cell
// filter (MeshCellFilter.h) sorts the triangles of up to kCellRun cells at once into those that
// draw nothing, those that draw one span, drawn here from the filter's edge values exactly as the
// traversal draws it, and those handed to the rasteriser whole. Cells and their triangles are
// drawn in ColourKind's order, so every pixel receives the same colours in the same order.
// Positions are kept split: x in the first half of a position buffer, y in the second.
template <class Src, class Work, BlendRule B, bool kMask> struct ColourRunKind {
  static constexpr bool kClampToBox = false;
  static constexpr bool kWholeLines = true;
  using Raster = ColourRaster<Src, Work, B, false>;
  using Draw = ColourDraw<ColourRule<Src, Work, B>, false, SpinLock>;
  static constexpr int kTriangle[2][3] = {{0, 1, 2}, {3, 1, 2}};
  static constexpr int kEdge[3][2] = {{0, 1}, {0, 2}, {1, 2}};

  const ForwardWarpParams& p;
  const RunFactors f;
  const CellFilterFn filter;
  float* xs[2];
  float* ys[2];
  PLVec4* colours[2];
  SpinLock** rowLocks;
  const PLImage* mask;
  const Draw draw;
  // The rows this walk may draw on (those whose lock is not SkippedRow) widened by one either
  // way; a run of cells whose vertices all lie beyond them is not looked at. Off without locks.
  bool windowed = false;
  float windowLo = 0.0f, windowHi = 0.0f;

  ColourRunKind(const ForwardWarpParams& params, float amount, CellFilterFn cellFilter, float* pa,
                float* pb, PLVec4* ca, PLVec4* cb, SpinLock** locks)
      : p(params), f(params, amount),
        filter(cellFilter), xs{pa, pb}, ys{pa + Entries(params), pb + Entries(params)}, colours{ca,
                                                                                                cb},
        rowLocks(locks),
        mask(params.sourceMask), draw{params.workingWidth - 1, params.workingHeight - 1,
                                      params.working, params.countImage, locks} {
    if (!locks) return;
    int32_t first = 0, last = draw.maxY;
    while (first <= last && locks[first] == SkippedRow<SpinLock>()) ++first;
    while (last >= first && locks[last] == SkippedRow<SpinLock>()) --last;
    windowed = true;
    windowLo = static_cast<float>(first) - 1.0f;
    windowHi = static_cast<float>(last) + 1.0f;
  }

  // True when entries 0..n-1 of both lines' y lie all above the window or all below it: the
  // cells between them span no row of it (a traversal draws only rows between its vertices'
  // y; NaN is never beyond, so such cells are always looked at).
  bool Outside(const float* a, const float* b, int32_t n) const {
    bool above = true, below = true;
    int32_t k = 0;
#ifdef PL_HAVE_SSE2
    const __m128 lo = _mm_set1_ps(windowLo), hi = _mm_set1_ps(windowHi);
    __m128 up = _mm_castsi128_ps(_mm_set1_epi32(-1)), down = up;
    for (; k + 4 <= n; k += 4) {
      const __m128 va = _mm_loadu_ps(a + k), vb = _mm_loadu_ps(b + k);
      up = _mm_and_ps(up, _mm_and_ps(_mm_cmplt_ps(va, lo), _mm_cmplt_ps(vb, lo)));
      down = _mm_and_ps(down, _mm_and_ps(_mm_cmpgt_ps(va, hi), _mm_cmpgt_ps(vb, hi)));
      // Most runs a band walks reach it: known from the first vertex that does.
      if (_mm_movemask_ps(up) != 15 && _mm_movemask_ps(down) != 15) return false;
    }
    above = _mm_movemask_ps(up) == 15;
    below = _mm_movemask_ps(down) == 15;
#endif
    for (; k < n; ++k) {
      above &= (a[k] < windowLo) & (b[k] < windowLo);
      below &= (a[k] > windowHi) & (b[k] > windowHi);
    }
    return above | below;
  }

  static int64_t Entries(const ForwardWarpParams& params) {
    return params.sourceWidth > params.sourceHeight ? params.sourceWidth : params.sourceHeight;
  }

  void Fill(int slot, bool rows, int32_t line) {
    const int32_t first = rows ? p.xMin : p.yMin, last = rows ? p.xMax : p.yMax;
    f.PositionsSplit(p, xs[slot], ys[slot], rows, line, first, last);
    (rows ? LineColours<Src>::Row : LineColours<Src>::Column)(colours[slot], line, first, last,
                                                              p.source);
  }

  // The colours and y of each corner of a run's cells: entry i is lane i's.
  struct RunCorners {
    const PLVec4* colour[4];
    const float* y[4];
  };

  // The attributes of edge e of triangle t of lane i on the span's row, as the traversal forms
  // them: from the upper end, at the parameter of the row above, then one step down.
  // Inline, so that the attributes stay in registers rather than pass through memory.
  [[gnu::always_inline]] Lanes<4> EdgeAttributes(const CellVerdicts& v, int t, int e, int32_t i,
                                                 const RunCorners& rc) const {
    const int a = kTriangle[t][kEdge[e][0]], b = kTriangle[t][kEdge[e][1]];
    const PLVec4& ca = rc.colour[a][i];
    const PLVec4& cb = rc.colour[b][i];
    // The upper end is the vertex of smaller y; which one it is follows no pattern, so no branch.
    const bool swap = rc.y[b][i] < rc.y[a][i];
    const PLVec4& top = *(swap ? &cb : &ca);
    const PLVec4& bottom = *(swap ? &ca : &cb);
    const float along = v.along[t][e][i], inv = v.inv[t][e][i];
    Lanes<4> r;
    for (int ch = 0; ch < 4; ++ch) {
      const float d = bottom.v[ch] - top.v[ch];
      r.v[ch] = (d * along + top.v[ch]) + d * inv;
    }
    return r;
  }

  // The span of triangle t of lane i: between its two active edges, the left one of smaller x.
  [[gnu::always_inline]] void SpanOf(const CellVerdicts& v, int t, int32_t i,
                                     const RunCorners& rc) const {
    const uint64_t bit = uint64_t(1) << i;
    int l = 1, r = 2;
    if ((v.active[t][0] & bit) != 0) {
      l = 0;
      r = (v.active[t][1] & bit) != 0 ? 1 : 2;
    }
    if (v.x[t][r][i] < v.x[t][l][i]) {
      const int e = l;
      l = r;
      r = e;
    }
    const float lx = v.x[t][l][i], rx = v.x[t][r][i];
    // The traversal would take the row's lock and then drop the span: nothing to draw. Nor does
    // it draw a span whose ends or width left float's range.
    if (!(static_cast<double>(rx - lx) > 1e-8) || !DrawableSpan(lx, rx)) return;
    const int32_t row = v.row[t][i];
    SpinLock* const lock = draw.LockOf(row);
    if (lock == SkippedRow<SpinLock>()) return;
    const Lanes<4> la = EdgeAttributes(v, t, l, i, rc);
    const Lanes<4> ra = EdgeAttributes(v, t, r, i, rc);
    RowLockGuard guard(lock);
    draw.Emit(v.xs[t][i], v.xe[t][i], row, lx, rx, la, ra);
  }

  void Traverse(int t, const Corner (&corner)[4]) const {
    ScanVertex<4> tri[3];
    for (int k = 0; k < 3; ++k) {
      const Corner& c = corner[kTriangle[t][k]];
      tri[k].x = xs[c.slot][c.index];
      tri[k].y = ys[c.slot][c.index];
      for (int ch = 0; ch < 4; ++ch) tri[k].a.v[ch] = colours[c.slot][c.index].v[ch];
    }
    Raster::Draw(tri, p.working, p.countImage, draw.maxX, draw.maxY, rowLocks);
  }

  // The cells a = first, first + step, ... before end (step +-1) between lines l and l2.
  void Line(int32_t l, int32_t l2, int cur, int nxt, int32_t first, int32_t end, int32_t step,
            bool rows) {
    const int32_t cells = step > 0 ? end - first : first - end;
    // Cell a spans entries a and a + step; lane i holds the cell whose lower entry is base + i.
    const int32_t offA = step > 0 ? 0 : 1, offA2 = 1 - offA;
    const int slot[4] = {cur, rows ? cur : nxt, rows ? nxt : cur, nxt};
    const int32_t offset[4] = {offA, rows ? offA2 : offA, rows ? offA : offA2, offA2};
    CellVerdicts v;
    for (int32_t done = 0; done < cells; done += kCellRun) {
      const int32_t n = cells - done < kCellRun ? cells - done : kCellRun;
      const int32_t base = step > 0 ? first + done : first - done - n;
      if (windowed && Outside(ys[cur] + base, ys[nxt] + base, n + 1)) continue;
      CellCorners cc;
      for (int c = 0; c < 4; ++c) {
        cc.x[c] = xs[slot[c]] + base + offset[c];
        cc.y[c] = ys[slot[c]] + base + offset[c];
      }
      filter(cc, n, draw.maxX, draw.maxY, &v);
      RunCorners rc;
      for (int c = 0; c < 4; ++c) {
        rc.colour[c] = colours[slot[c]] + base + offset[c];
        rc.y[c] = cc.y[c];
      }
      uint64_t pending = v.span[0] | v.span[1] | v.traverse[0] | v.traverse[1];
      while (pending != 0) {
        // The scan's order: lanes upwards for a forward step, downwards for a backward one.
        const int32_t i = step > 0 ? __builtin_ctzll(pending) : 63 - __builtin_clzll(pending);
        pending &= ~(uint64_t(1) << i);
        const int32_t a = base + i + offA, a2 = base + i + offA2;
        const int32_t x = rows ? a : l, y = rows ? l : a, x2 = rows ? a2 : l2, y2 = rows ? l2 : a2;
        for (int t = 0; t < 2; ++t) {
          const uint64_t bit = uint64_t(1) << i;
          const bool traverse = (v.traverse[t] & bit) != 0;
          if (!traverse && (v.span[t] & bit) == 0) continue;
          if constexpr (kMask) {
            const bool passes = t == 0 ? MaskPasses(mask, x, y, x2, y, x, y2)
                                       : MaskPasses(mask, x2, y2, x2, y, x, y2);
            if (!passes) continue;
          }
          if (traverse) {
            Corner corner[4];
            for (int c = 0; c < 4; ++c) corner[c] = {slot[c], base + i + offset[c]};
            Traverse(t, corner);
          } else {
            SpanOf(v, t, i, rc);
          }
        }
      }
    }
  }
};

// The colour row worker: cell rows firstRow..lastRow (bound not included) of the block's scan.
// colorsA/B: four floats per entry, the source's values unscaled.
template <class Src, class Work, BlendRule B, bool kMask, bool kWrap,
          class Raster = ColourRaster<Src, Work, B, kWrap>>
void ForwardWarpRowsColor(int32_t firstRow, int32_t lastRow, const ForwardWarpParams* params,
                          float amount, QVIdleAndProgressClass* progress, float* positionsA,
                          float* positionsB, PLVec4* colorsA, PLVec4* colorsB,
                          SpinLock** rowLocks) {
  if constexpr (!kWrap && std::is_same_v<Raster, ColourRaster<Src, Work, B, kWrap>>) {
    const CellFilterFn filter = CurrentCellFilter();
    const auto unit = [](int32_t step) { return step == 1 || step == -1; };
    if (filter && unit(params->xStep) && unit(params->yStep)) {
      ColourRunKind<Src, Work, B, kMask> kind(*params, amount, filter, positionsA, positionsB,
                                              colorsA, colorsB, rowLocks);
      WalkMeshLines(firstRow, lastRow, *params, progress, kind);
      return;
    }
  }
  ColourKind<Src, kMask, Raster> kind(*params, amount, positionsA, positionsB, colorsA, colorsB,
                                      rowLocks);
  WalkMeshLines(firstRow, lastRow, *params, progress, kind);
}

// The selector: one worker by the mask (present or not) and then the wrap.
template <class Src, class Work, BlendRule B>
void SelectForwardWarpRows(int32_t firstRow, int32_t lastRow, const ForwardWarpParams* params,
                           float amount, QVIdleAndProgressClass* progress, float* positionsA,
                           float* positionsB, PLVec4* colorsA, PLVec4* colorsB,
                           SpinLock** rowLocks) {
  auto run = [&](auto worker) {
    worker(firstRow, lastRow, params, amount, progress, positionsA, positionsB, colorsA, colorsB,
           rowLocks);
  };
  if (params->sourceMask) {
    if (params->wrap360 != 0)
      run(ForwardWarpRowsColor<Src, Work, B, true, true>);
    else
      run(ForwardWarpRowsColor<Src, Work, B, true, false>);
  } else if (params->wrap360 != 0) {
    run(ForwardWarpRowsColor<Src, Work, B, false, true>);
  } else {
    run(ForwardWarpRowsColor<Src, Work, B, false, false>);
  }
}

// ---- textured kind ------------------------------------------------------------------------------

template <class Src, class Work, BlendRule B, Sampling K> struct TexturedRaster {
  static void Draw(const TexturedVertex* t, const PLMipMap* mip, const PLImage* source,
                   int32_t lastColumn, int32_t lastRow, int32_t rowStep, PLImage* working,
                   PLImage* count, int32_t maxX, int32_t maxY, SpinLock** rowLocks) {
    RasterizeTexturedTriangle<SampleCompose<Src, Work, B, K>>(
        t, mip, source, lastColumn, lastRow, rowStep, working, count, maxX, maxY, rowLocks);
  }
};

template <Sampling K, class Raster> struct TexturedKind {
  static constexpr bool kClampToBox = true;
  static constexpr bool kWholeLines = false;
  static constexpr bool kMip = K == Sampling::MipMap;
  const ForwardWarpParams& p;
  const RunFactors f;
  float* positions[2];
  float* levels[2];
  SpinLock** rowLocks;
  const int32_t lastColumn, lastRow, rowStep, xLimit, yLimit;
  // Source coordinate per source pixel: 1, or 1 / (size - 1) (as a division) with a pyramid.
  const float uDivisor, vDivisor;

  TexturedKind(const ForwardWarpParams& params, float amount, float* pa, float* pb, float* la,
               float* lb, SpinLock** locks)
      : p(params), f(params, amount), positions{pa, pb}, levels{la, lb}, rowLocks(locks),
        lastColumn(static_cast<int32_t>(params.source->lastColumn)),
        lastRow(static_cast<int32_t>(params.source->lastRow)), rowStep(params.source->rowStep),
        xLimit(params.workingWidth - 1), yLimit(params.workingHeight - 1),
        uDivisor(static_cast<float>(params.source->width - 1)),
        vDivisor(static_cast<float>(params.source->height - 1)) {}

  void Fill(int slot, bool rows, int32_t line) {
    const int32_t first = rows ? p.xMin : p.yMin, last = rows ? p.xMax : p.yMax;
    f.Positions(p, positions[slot], rows, line, first, last);
    if constexpr (kMip)
      (rows ? CalcLineVertexLevels_Row : CalcLineVertexLevels_Column)(&p, levels[slot], line, first,
                                                                      last);
  }

  void Set(TexturedVertex& v, Corner c, int32_t column, int32_t row) const {
    const float* q = positions[c.slot] + 2 * static_cast<int64_t>(c.index);
    v.x = q[0];
    v.y = q[1];
    if constexpr (kMip) {
      v.u = static_cast<float>(column) / uDivisor;
      v.v = static_cast<float>(row) / vDivisor;
      v.level = levels[c.slot][c.index];
    } else {
      v.u = static_cast<float>(column);
      v.v = static_cast<float>(row);
      v.level = 0.0f;
    }
  }

  void Draw(const TexturedVertex* t) const {
    Raster::Draw(t, p.mipMap, p.source, lastColumn, lastRow, rowStep, p.working, p.countImage,
                 xLimit, yLimit, rowLocks);
  }

  void Cell(int32_t x, int32_t y, int32_t x2, int32_t y2, Corner p00, Corner p10, Corner p01,
            Corner p11) {
    TexturedVertex t[3];
    Set(t[0], p00, x, y);
    Set(t[1], p10, x2, y);
    Set(t[2], p01, x, y2);
    Draw(t);
    Set(t[0], p11, x2, y2);
    Draw(t);
  }
};

// The textured row worker: the same arguments as the colour worker and the level buffers (read
// by the mip-map members only); the colour buffers are not touched.
template <class Src, class Work, BlendRule B, Sampling K,
          class Raster = TexturedRaster<Src, Work, B, K>>
void ForwardWarpRowsTextured(int32_t firstLine, int32_t lastLine, const ForwardWarpParams* params,
                             float amount, QVIdleAndProgressClass* progress, float* positionsA,
                             float* positionsB, PLVec4* /*colorsA*/, PLVec4* /*colorsB*/,
                             float* levelsA, float* levelsB, SpinLock** rowLocks) {
  TexturedKind<K, Raster> kind(*params, amount, positionsA, positionsB, levelsA, levelsB, rowLocks);
  WalkMeshLines(firstLine, lastLine, *params, progress, kind);
}

} // namespace meshwarp

// ---- the named members --------------------------------------------------------------------------

// Colour-kind selectors: X(source, working, rule), every pairing the colour rasterisers serve.
#define VANTREL_COLOUR_SELECTORS(X)                                                                \
  X(U8, U8, Average)                                                                               \
  X(U8, U8, Over)                                                                                  \
  X(U8, U16, Average)                                                                              \
  X(U8, U16, Over)                                                                                 \
  X(U8, F32, Average)                                                                              \
  X(U8, F32, Over)                                                                                 \
  X(U16, U8, Average)                                                                              \
  X(U16, U8, Over)                                                                                 \
  X(U16, U16, Average)                                                                             \
  X(U16, U16, Over)                                                                                \
  X(U16, F32, Average)                                                                             \
  X(U16, F32, Over)                                                                                \
  X(F32, F32, Average)                                                                             \
  X(F32, F32, Over)

// SelectForwardWarpRows_<S>_<W>_<B>_Bilinear and its Nearest twin (one code): (firstRow, lastRow,
// block, amount, progress parent, positions A and B, colours A and B, row locks or null).
#define VANTREL_DECLARE_COLOUR_SELECTOR_FLAG(S, W, B, Flag)                                        \
  void SelectForwardWarpRows_##S##_##W##_##B##_##Flag(                                             \
      int32_t firstRow, int32_t lastRow, const ForwardWarpParams* params, float amount,            \
      QVIdleAndProgressClass* progress, float* positionsA, float* positionsB, PLVec4* colorsA,     \
      PLVec4* colorsB, SpinLock** rowLocks);
#define VANTREL_DECLARE_COLOUR_SELECTOR(S, W, B)                                                   \
  VANTREL_DECLARE_COLOUR_SELECTOR_FLAG(S, W, B, Bilinear)                                          \
  VANTREL_DECLARE_COLOUR_SELECTOR_FLAG(S, W, B, Nearest)
VANTREL_COLOUR_SELECTORS(VANTREL_DECLARE_COLOUR_SELECTOR)
#undef VANTREL_DECLARE_COLOUR_SELECTOR
#undef VANTREL_DECLARE_COLOUR_SELECTOR_FLAG

// Textured row workers: X(source, working, rule, sampling), the working type following the rule
// (float for the average rule, the source's type for over).
#define VANTREL_TEXTURED_WORKERS_OF(X, S)                                                          \
  X(S, F32, Average, Bilinear)                                                                     \
  X(S, F32, Average, MipMap)                                                                       \
  X(S, F32, Average, Nearest)                                                                      \
  X(S, S, Over, Bilinear)                                                                          \
  X(S, S, Over, MipMap)                                                                            \
  X(S, S, Over, Nearest)
#define VANTREL_TEXTURED_WORKERS(X)                                                                \
  VANTREL_TEXTURED_WORKERS_OF(X, U8)                                                               \
  VANTREL_TEXTURED_WORKERS_OF(X, U16) VANTREL_TEXTURED_WORKERS_OF(X, F32)

#define VANTREL_DECLARE_TEXTURED_WORKER(S, W, B, K)                                                \
  void ForwardWarpRowsTextured_##S##_##W##_##B##_##K(                                              \
      int32_t firstLine, int32_t lastLine, const ForwardWarpParams* params, float amount,          \
      QVIdleAndProgressClass* progress, float* positionsA, float* positionsB, PLVec4* colorsA,     \
      PLVec4* colorsB, float* levelsA, float* levelsB, SpinLock** rowLocks);
VANTREL_TEXTURED_WORKERS(VANTREL_DECLARE_TEXTURED_WORKER)
#undef VANTREL_DECLARE_TEXTURED_WORKER
