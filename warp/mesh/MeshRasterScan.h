#pragma once
// The scan-line traversal shared by every triangle rasteriser of the forward mesh warp.
//
// A triangle arrives as three vertices in working-image pixels (pixel centres on integers), each
// carrying N attributes (a colour, or a source coordinate with or without a level of detail)
// that are interpolated linearly over the triangle. The traversal is one rule for all of them:
//
// - Rows are visited from ceil(top y) to floor(bottom y); a row is drawn between the two edges
//   active on it. Edges are half-open at the bottom: an edge is active on rows top y <= r <
//   bottom y, so a horizontal bottom edge lying exactly on a row is not drawn by the row loop
//   (the cell below draws it), except on the image's last row, which has no cell below and gets
//   its bottom edge drawn after the loop.
// - A span runs from ceil(left x) to floor(right x), both ends included, clipped to the image
//   (or folded into it under 360-degree wrap). Spans narrower than 1e-8 (1e-5 for the last-row
//   edge) draw nothing.
// - Attributes are stepped incrementally, per row along the edges and per pixel along a span, in
//   single precision and in a fixed order, so every member gives the same bits.
// - The lock of a row (from an array of one SpinLock per working row, null entries and a null
//   array meaning no locking) is held while one span of that row is drawn: one lock at a time,
//   released before the traversal moves on, also if drawing throws. An entry equal to
//   SkippedRow() marks a row that another thread draws: its spans are left out, and nothing
//   else of the traversal changes, so every span drawn carries the same bits as without it.
//
// Vertices that are not finite make the triangle draw nothing; so do spans whose ends or width
// are not finite (an edge stepped out of float's range). Every coordinate is clamped in float
// before it is converted to an integer, so no loop runs without end and no pixel or lock index
// is taken outside the image. Under wrap rows and spans are not clipped: a triangle is drawn
// over every period of rows and every turn it reaches, and one with a vertex beyond
// kCoordinateLimit (where no displaced mesh of an image reaches) draws nothing.
//
// Under wrap the work is bounded by the image, not by the triangle. Up to kWrapPeriods periods
// of rows, every row is drawn as above. A taller triangle is drawn in two parts, above its middle
// vertex and from it down, in each of which a span's ends and attributes change linearly with
// the row: a part of more than kWrapPeriods periods draws one period of rows from its middle,
// each row standing for every row of its class in the part (the rows a whole number of periods
// away), so that the row is drawn with their count (Emit's times). Spans likewise: up to
// kWrapTurns turns every turn is drawn pixel by pixel, and a longer span, or one drawn with a
// count, draws each pixel it reaches once with the count of its draws (MeshRasterColor.h).
// Every draw of the triangle is so counted once; only the drawn colours are merged, which no
// bounded work can avoid, since the rules round after every colour that reaches a pixel.
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace meshwarp {

template <int N> struct alignas(16) Lanes { float v[N]; };

// d * t + base, per lane.
template <int N> inline Lanes<N> Affine(const Lanes<N>& d, float t, const Lanes<N>& base) {
  Lanes<N> r;
  for (int i = 0; i < N; ++i) r.v[i] = d.v[i] * t + base.v[i];
  return r;
}
template <int N> inline Lanes<N> Scaled(const Lanes<N>& d, float t) {
  Lanes<N> r;
  for (int i = 0; i < N; ++i) r.v[i] = d.v[i] * t;
  return r;
}
template <int N> inline Lanes<N> Difference(const Lanes<N>& b, const Lanes<N>& a) {
  Lanes<N> r;
  for (int i = 0; i < N; ++i) r.v[i] = b.v[i] - a.v[i];
  return r;
}
template <int N> inline void Advance(Lanes<N>& a, const Lanes<N>& d) {
  for (int i = 0; i < N; ++i) a.v[i] = a.v[i] + d.v[i];
}

template <int N> struct ScanVertex {
  float x, y;
  Lanes<N> a;
};

} // namespace meshwarp

// One active edge: its end points (top = smaller y), and x and the attributes where it crosses
// the current row, with their changes from one row to the next.
template <int N> struct MeshScanEdge {
  float topX, bottomX, topY, bottomY;
  float x;
  meshwarp::Lanes<N> a;
  float dx;
  meshwarp::Lanes<N> da;
};
using ColorScanEdge = MeshScanEdge<4>; // colour R, G, B, A
using ScanEdge = MeshScanEdge<3>;      // source coordinate u, v and level of detail

// Places the edge from top to bottom on the row above y (the traversal steps it onto y).
template <int N>
inline void PlaceScanEdge(const meshwarp::ScanVertex<N>& top, const meshwarp::ScanVertex<N>& bottom,
                          float y, MeshScanEdge<N>& e) {
  e.topX = top.x;
  e.bottomX = bottom.x;
  e.topY = top.y;
  e.bottomY = bottom.y;
  const float inv = 1.0f / (bottom.y - top.y);
  const float t = ((y - 1.0f) - top.y) * inv;
  e.x = (bottom.x - top.x) * t + top.x;
  e.dx = (bottom.x - top.x) * inv;
  const meshwarp::Lanes<N> d = meshwarp::Difference(bottom.a, top.a);
  e.a = meshwarp::Affine(d, t, top.a);
  e.da = meshwarp::Scaled(d, inv);
}

// Sets up the edge from top to bottom on row y in the next free slot of edges (count of them in
// use), unless top.y <= y < bottom.y fails: an edge is taken only downwards from the vertex being
// passed, a horizontal edge never.
template <int N>
inline void SetupScanEdge(const meshwarp::ScanVertex<N>& top, const meshwarp::ScanVertex<N>& bottom,
                          float y, MeshScanEdge<N> edges[2], int32_t& count) {
  if (!(top.y <= y && y < bottom.y) || count >= 2) return;
  MeshScanEdge<N>& e = count != 0 ? edges[1] : edges[0];
  ++count;
  PlaceScanEdge<N>(top, bottom, y, e);
}
inline void SetupScanEdge_UV(const meshwarp::ScanVertex<2>& top,
                             const meshwarp::ScanVertex<2>& bottom, float y,
                             MeshScanEdge<2> edges[2], int32_t& count) {
  SetupScanEdge<2>(top, bottom, y, edges, count);
}
inline void SetupScanEdge_UVLevel(const meshwarp::ScanVertex<3>& top,
                                  const meshwarp::ScanVertex<3>& bottom, float y, ScanEdge edges[2],
                                  int32_t& count) {
  SetupScanEdge<3>(top, bottom, y, edges, count);
}

namespace meshwarp {

// Far outside any image, and small enough that float rows and columns still step by exactly 1.
inline constexpr float kCoordinateLimit = 8388608.0f;

// Under wrap: the periods of rows (2H each) a triangle and the turns (W each) a span may cover
// and still be drawn row by row and turn by turn (the draw's wrapPeriods and wrapTurns); far
// more than any displaced mesh cell needs.
inline constexpr int64_t kWrapPeriods = 16;
inline constexpr int64_t kWrapTurns = 8;

// The entry of a row-lock array that marks a row drawn by another thread: compared, never
// locked.
template <class Lock> inline Lock* SkippedRow() {
  alignas(Lock) static unsigned char tag[sizeof(Lock)];
  return reinterpret_cast<Lock*>(tag);
}

// A span between lx and rx that float can draw: both ends and the width finite.
inline bool DrawableSpan(float lx, float rx) {
  // The width is finite only when both ends are: an infinite or NaN end makes it infinite or NaN.
  return std::isfinite(rx - lx);
}

// v clamped into [lo, hi] (NaN gives lo), then converted; lo and hi are whole numbers.
inline int32_t ClampToInt(float v, float lo, float hi) {
  if (!(v >= lo)) return static_cast<int32_t>(lo);
  if (v > hi) return static_cast<int32_t>(hi);
  return static_cast<int32_t>(v);
}

// ClampToInt(ceil(v), lo, hi) and ClampToInt(floor(v), lo, hi), without forming the rounded
// float: for whole lo and hi, ceil(v) is at most lo exactly when v is and above hi exactly when v
// is; floor(v) is below lo exactly when v is and above hi exactly when v >= hi + 1; in between
// the truncation is moved by one where it went the wrong way. hi + 1 stays exact in float (the
// limits are within 2^23).
[[gnu::always_inline]] inline int32_t CeilToInt(float v, float lo, float hi) {
  if (!(v > lo)) return static_cast<int32_t>(lo);
  if (v > hi) return static_cast<int32_t>(hi);
  const int32_t i = static_cast<int32_t>(v);
  return static_cast<float>(i) < v ? i + 1 : i;
}
[[gnu::always_inline]] inline int32_t FloorToInt(float v, float lo, float hi) {
  if (!(v >= lo)) return static_cast<int32_t>(lo);
  if (v >= hi + 1.0f) return static_cast<int32_t>(hi);
  const int32_t i = static_cast<int32_t>(v);
  return static_cast<float>(i) > v ? i - 1 : i;
}

// Holds a row lock (or nothing, for a null one) for its lifetime.
template <class Lock> class RowLockGuard {
public:
  explicit RowLockGuard(Lock* lock) : lock_(lock) {
    if (lock_) lock_->Lock();
  }
  ~RowLockGuard() {
    if (lock_) lock_->Unlock();
  }
  RowLockGuard(const RowLockGuard&) = delete;
  RowLockGuard& operator=(const RowLockGuard&) = delete;

private:
  Lock* lock_;
};

// How the bottom edge on the image's last row is drawn: the colour rasterisers take the row's
// lock first and draw the edge only when it spans two pixel centres or more; the textured ones
// treat it as one more span (a single pixel centre is drawn, an empty column range takes no lock).
enum class LastRowRule { Colour, Textured };

// What a rasteriser plugs into the traversal (Draw):
//   static constexpr bool kWrap;            // fold into a 360-degree image instead of clipping
//   static constexpr LastRowRule kLastRow;
//   int32_t maxX, maxY;                     // last column and row of the working image
//   int64_t wrapPeriods, wrapTurns;         // under wrap: the bounds, kWrapPeriods and kWrapTurns
//   auto* LockOf(int32_t row) const;        // the lock guarding scan row `row`, or null
//   void Emit(int32_t xs, int32_t xe, int32_t row, float lx, float rx, const Lanes<N>& la,
//             const Lanes<N>& ra) const;    // draws columns xs..xe, attributes from (lx, la) to
//                                           // (rx, ra), with the row's lock held
// and under wrap Emit(..., int64_t times = 1): the same span standing for `times` rows.
template <int N, class Draw>
inline void DrawSpan(const Draw& d, int32_t row, float lx, float rx, const Lanes<N>& la,
                     const Lanes<N>& ra, double threshold, int64_t times = 1) {
  if (!DrawableSpan(lx, rx)) return;
  int32_t xs, xe;
  if constexpr (Draw::kWrap) {
    xs = CeilToInt(lx, -kCoordinateLimit, kCoordinateLimit);
    xe = FloorToInt(rx, -kCoordinateLimit, kCoordinateLimit);
  } else {
    const float maxX = static_cast<float>(d.maxX);
    xs = CeilToInt(lx, 0.0f, maxX + 1.0f);
    xe = FloorToInt(rx, -1.0f, maxX);
  }
  if (xs > xe) return;
  auto* const lock = d.LockOf(row);
  if (lock == SkippedRow<std::remove_pointer_t<decltype(lock)>>()) return;
  RowLockGuard guard(lock);
  if (!(static_cast<double>(rx - lx) > threshold)) return;
  if constexpr (Draw::kWrap)
    d.Emit(xs, xe, row, lx, rx, la, ra, times);
  else
    d.Emit(xs, xe, row, lx, rx, la, ra);
}

// Places the edges active on row r, for r on or below the top vertex, in the slots the row loop
// gives them there: from the top vertex to the other two while the middle one lies below the
// row, else from the top and the middle vertex to the bottom one while that lies below it (the
// conditions SetupScanEdge tests hold there). Returns how many are active, 2 or 0.
template <int N>
[[gnu::always_inline]] inline int32_t PlaceRowEdges(const ScanVertex<N>* const (&s)[3], float r,
                                                    MeshScanEdge<N> edges[2]) {
  if (r < s[1]->y) {
    PlaceScanEdge<N>(*s[0], *s[1], r, edges[0]);
    PlaceScanEdge<N>(*s[0], *s[2], r, edges[1]);
    return 2;
  }
  if (r < s[2]->y) {
    PlaceScanEdge<N>(*s[0], *s[2], r, edges[0]);
    PlaceScanEdge<N>(*s[1], *s[2], r, edges[1]);
    return 2;
  }
  return 0;
}

// Steps the count active edges onto the next row. (The row loop of DrawRows steps them in
// place: through this call it runs measurably slower.)
template <int N>
[[gnu::always_inline]] inline void StepEdges(MeshScanEdge<N> edges[2], int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    edges[i].x = edges[i].x + edges[i].dx;
    Advance(edges[i].a, edges[i].da);
  }
}

// Draws the span of row `row` between the two active edges, for `times` rows.
template <int N, class Draw>
[[gnu::always_inline]] inline void DrawBetweenEdges(const Draw& d, int32_t row,
                                                    const MeshScanEdge<N> edges[2], int64_t times) {
  const bool firstIsLeft = edges[1].x >= edges[0].x;
  const MeshScanEdge<N>& l = firstIsLeft ? edges[0] : edges[1];
  const MeshScanEdge<N>& rt = firstIsLeft ? edges[1] : edges[0];
  DrawSpan<N>(d, row, l.x, rt.x, l.a, rt.a, 1e-8, times);
}

// Under wrap, the rows first .. last of a triangle (vertices s, sorted by y) when they cover more
// periods (2H each) than the draw's bound: above the middle vertex and from it down, where a
// span's ends and attributes change linearly with the row, each part's middle period stands for
// its rows. Returns whether it drew them.
template <int N, class Draw>
bool DrawFoldedRows(const ScanVertex<N>* const (&s)[3], int32_t first, int32_t last,
                    const Draw& d) {
  if constexpr (Draw::kWrap) {
    const int64_t period = 2 * (static_cast<int64_t>(d.maxY) + 1);
    if (!(static_cast<int64_t>(last) - first + 1 > d.wrapPeriods * period)) return false;
    const int32_t upper = CeilToInt(s[1]->y, -kCoordinateLimit, kCoordinateLimit) - 1;
    const int32_t split = upper < first ? first - 1 : upper > last ? last : upper;
    auto drawPart = [&](int64_t a, int64_t b) {
      if (a > b) return;
      const bool fold = b - a + 1 > d.wrapPeriods * period;
      const int64_t start = fold ? a + (b - a + 1 - period) / 2 : a;
      const int64_t end = fold ? start + period : b + 1;
      MeshScanEdge<N> edges[2];
      int32_t count = 0;
      int placed = -1; // the edges placed for rows above, between or below the lower vertices
      for (int64_t row = start; row < end; ++row) {
        const float r = static_cast<float>(row);
        const int part = r < s[1]->y ? 0 : r < s[2]->y ? 1 : 2;
        if (part != placed) count = PlaceRowEdges<N>(s, r, edges);
        placed = part;
        StepEdges<N>(edges, count);
        if (count == 2)
          DrawBetweenEdges<N>(d, static_cast<int32_t>(row), edges,
                              fold ? (b - row) / period + (row - a) / period + 1 : 1);
      }
    };
    drawPart(first, split);
    drawPart(static_cast<int64_t>(split) + 1, last);
    return true;
  } else {
    return false;
  }
}

// Whether the triangle can draw nothing: a vertex not finite, or (under wrap) beyond the
// coordinate limit, or (clipped) every vertex on the far side of one of the image's edges.
// maxX and maxY are the image's last column and row.
template <int N, class Draw>
[[gnu::always_inline]] inline bool DrawsNothing(const ScanVertex<N> (&v)[3], float maxX,
                                                float maxY) {
  for (const ScanVertex<N>& p : v)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return true;
  if constexpr (Draw::kWrap) {
    for (const ScanVertex<N>& p : v)
      if (std::fabs(p.x) > kCoordinateLimit || std::fabs(p.y) > kCoordinateLimit) return true;
    return false;
  } else {
    return (v[0].x < 0.0f && v[1].x < 0.0f && v[2].x < 0.0f) ||
           (v[0].y < 0.0f && v[1].y < 0.0f && v[2].y < 0.0f) ||
           (v[0].x > maxX && v[1].x > maxX && v[2].x > maxX) ||
           (v[0].y > maxY && v[1].y > maxY && v[2].y > maxY);
  }
}

// The vertices' indices from the smallest y to the largest; equal values keep their argument
// order.
struct YOrder {
  int top, middle, bottom;
};
template <int N> [[gnu::always_inline]] inline YOrder OrderByY(const ScanVertex<N> (&v)[3]) {
  if (!(v[1].y < v[0].y)) {
    if (!(v[2].y < v[1].y)) return {0, 1, 2};
    if (v[0].y < v[2].y) return {0, 2, 1};
    return {2, 0, 1};
  }
  if (!(v[2].y < v[0].y)) return {1, 0, 2};
  if (v[2].y < v[1].y) return {2, 1, 0};
  return {1, 2, 0};
}

// The rows first .. last whose row lines the triangle (vertices s, sorted by y) crosses, clipped
// to the image (last row maxY) unless under wrap.
template <int N, class Draw>
[[gnu::always_inline]] inline void CrossedRows(const ScanVertex<N>* const (&s)[3], float maxY,
                                               int32_t* first, int32_t* last) {
  if constexpr (Draw::kWrap) {
    *first = CeilToInt(s[0]->y, -kCoordinateLimit, kCoordinateLimit);
    *last = FloorToInt(s[2]->y, -kCoordinateLimit, kCoordinateLimit);
  } else {
    *first = CeilToInt(s[0]->y, 0.0f, maxY + 1.0f);
    *last = FloorToInt(s[2]->y, -1.0f, maxY);
  }
}

// The spans of rows first .. last: one row straight from the top vertex's edges, many folded
// under wrap (DrawFoldedRows), else row by row, each vertex passed bringing in its downward
// edges and retiring those that ended.
template <int N, class Draw>
[[gnu::always_inline]] inline void DrawRows(const ScanVertex<N>* const (&s)[3], int32_t first,
                                            int32_t last, const Draw& d) {
  MeshScanEdge<N> edges[2];
  int32_t count = 0;
  // Steps the active edges onto row `row` and draws the span between them.
  auto stepAndDraw = [&](int32_t row) {
    for (int32_t i = 0; i < count; ++i) {
      edges[i].x = edges[i].x + edges[i].dx;
      Advance(edges[i].a, edges[i].da);
    }
    if (count == 2) DrawBetweenEdges<N>(d, row, edges, 1);
  };
  if (first == last) {
    // A single row, the usual case in a fine mesh: the top vertex lies on or above it.
    count = PlaceRowEdges<N>(s, static_cast<float>(first), edges);
    stepAndDraw(first);
    return;
  }
  if (DrawFoldedRows<N>(s, first, last, d)) return;
  int next = 0;
  for (int32_t row = first; row <= last; ++row) {
    const float r = static_cast<float>(row);
    while (next < 3 && s[next]->y <= r) {
      auto ended = [r](const MeshScanEdge<N>& e) { return r >= e.topY && r >= e.bottomY; };
      if (count == 1) {
        if (ended(edges[0])) count = 0;
      } else if (count == 2) {
        if (ended(edges[1])) {
          count = ended(edges[0]) ? 0 : 1;
        } else if (ended(edges[0])) {
          edges[0] = edges[1];
          count = 1;
        }
      }
      SetupScanEdge<N>(*s[next], *s[(next + 1) % 3], r, edges, count);
      SetupScanEdge<N>(*s[next], *s[(next + 2) % 3], r, edges, count);
      ++next;
    }
    stepAndDraw(row);
  }
}

// The bottom edge lying exactly on the image's last row (maxY), by the rasteriser's last-row
// rule.
template <int N, class Draw>
[[gnu::always_inline]] inline void DrawLastRowEdge(const ScanVertex<N>* const (&s)[3], float maxY,
                                                   const Draw& d) {
  if (!(s[1]->y == maxY && s[1]->y == s[2]->y)) return;
  const bool middleIsLeft = s[2]->x > s[1]->x;
  const ScanVertex<N>& l = middleIsLeft ? *s[1] : *s[2];
  const ScanVertex<N>& rt = middleIsLeft ? *s[2] : *s[1];
  if constexpr (Draw::kLastRow == LastRowRule::Textured) {
    DrawSpan<N>(d, d.maxY, l.x, rt.x, l.a, rt.a, 1e-5);
  } else {
    if (!DrawableSpan(l.x, rt.x)) return;
    auto* const lock = d.LockOf(d.maxY);
    if (lock == SkippedRow<std::remove_pointer_t<decltype(lock)>>()) return;
    RowLockGuard guard(lock);
    int32_t xs = CeilToInt(l.x, -kCoordinateLimit, kCoordinateLimit);
    int32_t xe = FloorToInt(rt.x, -kCoordinateLimit, kCoordinateLimit);
    if (!(xe > xs)) return;
    if constexpr (!Draw::kWrap) {
      if (xs < 0) xs = 0;
      if (xe > d.maxX) xe = d.maxX;
      if (xs > xe) return;
    }
    if (static_cast<double>(rt.x - l.x) > 1e-5) d.Emit(xs, xe, d.maxY, l.x, rt.x, l.a, rt.a);
  }
}

// One triangle by the traversal above: the rows its edges cross, then its bottom edge when that
// lies on the image's last row.
template <int N, class Draw> void ScanTriangle(const ScanVertex<N> (&v)[3], const Draw& d) {
  const float maxX = static_cast<float>(d.maxX), maxY = static_cast<float>(d.maxY);
  if (DrawsNothing<N, Draw>(v, maxX, maxY)) return;
  const YOrder o = OrderByY<N>(v);
  const ScanVertex<N>* const s[3] = {&v[o.top], &v[o.middle], &v[o.bottom]};
  int32_t first, last;
  CrossedRows<N, Draw>(s, maxY, &first, &last);
  DrawRows<N>(s, first, last, d);
  DrawLastRowEdge<N>(s, maxY, d);
}

// Attributes of the span's first pixel xs and their step per pixel.
template <int N>
[[gnu::always_inline]] inline void SpanStart(int32_t xs, float lx, float rx, const Lanes<N>& la,
                                             const Lanes<N>& ra, Lanes<N>* start, Lanes<N>* step) {
  const float inv = 1.0f / (rx - lx);
  const Lanes<N> d = Difference(ra, la);
  *start = Affine(d, (static_cast<float>(xs) - lx) * inv, la);
  *step = Scaled(d, inv);
}

} // namespace meshwarp
