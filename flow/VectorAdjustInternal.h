#pragma once
// Pieces of the vector adjustment shared by its scalar and vector source files: the block cost of
// the plain forms and the stages of one pixel visit. Everything here has internal linkage, so
// that each source file keeps the copy compiled for its own instruction set.
#include <cstdint>
#include <limits>

#include "FlowImages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using flowimg::FloatView;

constexpr float kMaskOn = 0.95f;
constexpr float kNoLimit = std::numeric_limits<float>::quiet_NaN();

// The 4x4 block of B under a sample position and the bilinear weights of its cell.
struct Cell {
  const float* rows[4]; // columns ix - 1 .. ix + 2 of rows iy - 1 .. iy + 2
  float w00, w10, w01, w11;
};

// The cell of a sample position for the plain forms; false outside the valid positions
// [1, w - 2] x [1, h - 2] (or, with a mask of B, where one of its sixteen values is off). A
// position on the last valid column (row) uses the cell to its left (above) with the whole weight
// on its right (lower) side.
template <bool Masked>
[[gnu::always_inline]] inline bool MakeCell(const FloatView& b, const FloatView* mb, float px,
                                            float py, Cell* cell) {
  const int64_t w = b.width, h = b.height;
  const float lastX = static_cast<float>(w - 2), lastY = static_cast<float>(h - 2);
  if (px > lastX || py > lastY) return false;
  int64_t ix, iy;
  float fx, fy;
  if (px == lastX) {
    ix = w - 3;
    fx = 1.0f;
  } else {
    if (!(px >= 1.0f)) return false; // below 1, or NaN
    ix = static_cast<int64_t>(px);
    fx = px - static_cast<float>(ix);
  }
  if (py == lastY) {
    iy = h - 3;
    fy = 1.0f;
  } else {
    if (!(py >= 1.0f)) return false;
    iy = static_cast<int64_t>(py);
    fy = py - static_cast<float>(iy);
  }
  if (ix < 1 || iy < 1) return false;
  if constexpr (Masked) {
    for (int64_t r = iy - 1; r <= iy + 2; ++r) {
      const float* m = mb->row(r) + (ix - 1);
      if (!(m[0] >= kMaskOn) || !(m[1] >= kMaskOn) || !(m[2] >= kMaskOn) || !(m[3] >= kMaskOn))
        return false;
    }
  }
  const float gx = 1.0f - fx, gy = 1.0f - fy;
  for (int r = 0; r < 4; ++r) cell->rows[r] = b.row(iy - 1 + r) + (ix - 1);
  cell->w00 = gx * gy;
  cell->w10 = fx * gy;
  cell->w01 = gx * fy;
  cell->w11 = fx * fy;
  return true;
}

#if defined(__SSE2__)
// Squared differences of row m of block a (4 floats, the last unused) with row m of the
// interpolated cell, one lane per column, each lane as the scalar form computes it.
[[gnu::always_inline]] inline __m128 SquaredRow(const float* a, const Cell& c, int m) {
  const __m128 t = _mm_loadu_ps(c.rows[m]), u = _mm_loadu_ps(c.rows[m + 1]);
  const __m128 t1 = _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 2, 1));
  const __m128 u1 = _mm_shuffle_ps(u, u, _MM_SHUFFLE(3, 3, 2, 1));
  const __m128 s = _mm_add_ps(
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(c.w00), t), _mm_mul_ps(_mm_set1_ps(c.w10), t1)),
                 _mm_mul_ps(_mm_set1_ps(c.w01), u)),
      _mm_mul_ps(_mm_set1_ps(c.w11), u1));
  const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + 4 * m), s);
  return _mm_mul_ps(d, d);
}
template <int k> [[gnu::always_inline]] inline float Lane(__m128 v) {
  return _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(k, k, k, k)));
}
#else
[[gnu::always_inline]] inline float SquaredTerm(const float* a, const Cell& c, int m, int k) {
  const float* t = c.rows[m];
  const float* u = c.rows[m + 1];
  const float s = ((c.w00 * t[k] + c.w10 * t[k + 1]) + c.w01 * u[k]) + c.w11 * u[k + 1];
  const float d = a[4 * m + k] - s;
  return d * d;
}
#endif

// Sum of the nine squared differences between block a (rows of 4 floats) and B interpolated over
// the cell, row by row and left to right. The sum never decreases as terms are added, so once a
// row leaves it at limit or above the rest cannot bring it below: the partial sum is returned
// then (a NaN limit never stops).
[[gnu::always_inline]] inline float BlockSum(const float* a, const Cell& cell, float limit) {
  float c = 0.0f;
  for (int m = 0; m < 3; ++m) {
#if defined(__SSE2__)
    const __m128 q = SquaredRow(a, cell, m);
    c = c + Lane<0>(q);
    c = c + Lane<1>(q);
    c = c + Lane<2>(q);
#else
    for (int k = 0; k < 3; ++k) c = c + SquaredTerm(a, cell, m, k);
#endif
    if (c >= limit) return c;
  }
  return c;
}

// Two block sums at once, each in the order of BlockSum: two independent chains of additions.
[[gnu::always_inline]] inline void BlockSum2(const float* a0, const Cell& cell0, const float* a1,
                                             const Cell& cell1, float* sum0, float* sum1) {
  float c0 = 0.0f, c1 = 0.0f;
  for (int m = 0; m < 3; ++m) {
#if defined(__SSE2__)
    const __m128 q0 = SquaredRow(a0, cell0, m), q1 = SquaredRow(a1, cell1, m);
    c0 = c0 + Lane<0>(q0);
    c1 = c1 + Lane<0>(q1);
    c0 = c0 + Lane<1>(q0);
    c1 = c1 + Lane<1>(q1);
    c0 = c0 + Lane<2>(q0);
    c1 = c1 + Lane<2>(q1);
#else
    for (int k = 0; k < 3; ++k) {
      c0 = c0 + SquaredTerm(a0, cell0, m, k);
      c1 = c1 + SquaredTerm(a1, cell1, m, k);
    }
#endif
  }
  *sum0 = c0;
  *sum1 = c1;
}

template <bool Masked>
inline bool Cost(const float* a, const FloatView& b, const FloatView* mb, float px, float py,
                 float* cost) {
  Cell cell{};
  if (!MakeCell<Masked>(b, mb, px, py, &cell)) return false;
  *cost = BlockSum(a, cell, kNoLimit);
  return true;
}

// Costs are sums of squares: negative values are free to mark what the cache knows.
constexpr float kCostUnknown = -2.0f;
constexpr float kCostInvalid = -1.0f;

// The images of a plain pass, for the pixel visits.
struct PlainContext {
  FloatView ga, gb, d, ma, mb, costs;
  bool cached;
};

// One pixel (x, y) offered its neighbour's vector v, between the stages of the visit.
struct Visit {
  alignas(16) float a[12]; // the 3x3 block of A around the pixel, rows of 4
  float* d;                // the pixel's vector
  float* cost;             // its cached cost, or null
  float vx, vy;            // the neighbour's vector
  float px, py;            // the pixel's own sample position x - d
  float qx, qy;            // the neighbour vector's sample position x - v
  float c0;                // the cost of d, or kCostUnknown / kCostInvalid
};

// First stage: false when the pixel keeps its vector whatever the costs: its own position x - d
// lies outside the image, v equals d (the same vector has the same cost), or, with masks, a mask
// value of A around it is off.
template <bool Masked>
[[gnu::always_inline]] inline bool Begin(const PlainContext& c, int64_t x, int64_t y,
                                         const float* v, Visit* s) {
  float* d = c.d.row(y) + 2 * x;
  const float xf = static_cast<float>(x), yf = static_cast<float>(y);
  const float dx = d[0], dy = d[1];
  const float px = xf - dx, py = yf - dy;
  if (px < 0.0f || px > static_cast<float>(c.ga.width - 1) || py < 0.0f ||
      py > static_cast<float>(c.ga.height - 1))
    return false;
  const float vx = v[0], vy = v[1];
  if (vx == dx && vy == dy) return false;
  if constexpr (Masked) {
    for (int64_t r = y - 1; r <= y + 1; ++r) {
      const float* m = c.ma.row(r) + (x - 1);
      if (!(m[0] >= kMaskOn) || !(m[1] >= kMaskOn) || !(m[2] >= kMaskOn)) return false;
    }
  }
  for (int m = 0; m < 3; ++m) {
    const float* r = c.ga.row(y - 1 + m) + (x - 1);
    s->a[4 * m] = r[0];
    s->a[4 * m + 1] = r[1];
    s->a[4 * m + 2] = r[2];
    s->a[4 * m + 3] = 0.0f;
  }
  s->d = d;
  s->cost = c.cached ? c.costs.row(y) + x : nullptr;
  s->vx = vx;
  s->vy = vy;
  s->px = px;
  s->py = py;
  s->qx = xf - vx;
  s->qy = yf - vy;
  s->c0 = s->cost ? *s->cost : kCostUnknown;
  return true;
}

// The pixel takes the neighbour's vector when it costs strictly less than its own.
[[gnu::always_inline]] inline void Finish(Visit* s, float c1) {
  if (s->c0 > c1) {
    s->d[0] = s->vx;
    s->d[1] = s->vy;
    if (s->cost) *s->cost = c1;
  }
}

[[gnu::always_inline]] inline void KeepOwnCost(Visit* s) {
  if (s->cost) *s->cost = s->c0;
}

// A visit whose first stage passed, alone.
template <bool Masked> inline void OfferOne(const PlainContext& c, Visit* s) {
  Cell cell{};
  if (s->c0 == kCostUnknown) {
    s->c0 = MakeCell<Masked>(c.gb, &c.mb, s->px, s->py, &cell) ? BlockSum(s->a, cell, kNoLimit)
                                                               : kCostInvalid;
    KeepOwnCost(s);
  }
  if (s->c0 == kCostInvalid) return;
  if (!MakeCell<Masked>(c.gb, &c.mb, s->qx, s->qy, &cell)) return;
  // Only a cost below c0 matters: its sum may stop as soon as it reaches c0.
  Finish(s, BlockSum(s->a, cell, s->c0));
}

// Two independent visits (on different lines) at once, so that their sums overlap.
template <bool Masked> inline void OfferTwo(const PlainContext& c, Visit* s, Visit* t) {
  Cell cs{}, ct{};
  bool ns = s->c0 == kCostUnknown, nt = t->c0 == kCostUnknown;
  if (ns && !MakeCell<Masked>(c.gb, &c.mb, s->px, s->py, &cs)) {
    s->c0 = kCostInvalid;
    KeepOwnCost(s);
    ns = false;
  }
  if (nt && !MakeCell<Masked>(c.gb, &c.mb, t->px, t->py, &ct)) {
    t->c0 = kCostInvalid;
    KeepOwnCost(t);
    nt = false;
  }
  if (ns && nt) {
    BlockSum2(s->a, cs, t->a, ct, &s->c0, &t->c0);
  } else if (ns) {
    s->c0 = BlockSum(s->a, cs, kNoLimit);
  } else if (nt) {
    t->c0 = BlockSum(t->a, ct, kNoLimit);
  }
  if (ns) KeepOwnCost(s);
  if (nt) KeepOwnCost(t);
  const bool ms = s->c0 != kCostInvalid && MakeCell<Masked>(c.gb, &c.mb, s->qx, s->qy, &cs);
  const bool mt = t->c0 != kCostInvalid && MakeCell<Masked>(c.gb, &c.mb, t->qx, t->qy, &ct);
  if (ms && mt) {
    float c1s, c1t;
    BlockSum2(s->a, cs, t->a, ct, &c1s, &c1t);
    Finish(s, c1s);
    Finish(t, c1t);
  } else if (ms) {
    Finish(s, BlockSum(s->a, cs, s->c0));
  } else if (mt) {
    Finish(t, BlockSum(t->a, ct, t->c0));
  }
}

// Visits pixel (x0, y0) offered the vector of (n0x, n0y) and, when two, pixel (x1, y1) offered
// that of (n1x, n1y): the two lie on different lines of the pass.
template <bool Masked>
[[gnu::always_inline]] inline void Step(const PlainContext& c, bool two, int64_t x0, int64_t y0,
                                        int64_t n0x, int64_t n0y, int64_t x1, int64_t y1,
                                        int64_t n1x, int64_t n1y) {
  Visit s, t;
  const bool oks = Begin<Masked>(c, x0, y0, c.d.row(n0y) + 2 * n0x, &s);
  const bool okt = two && Begin<Masked>(c, x1, y1, c.d.row(n1y) + 2 * n1x, &t);
  if (oks && okt)
    OfferTwo<Masked>(c, &s, &t);
  else if (oks)
    OfferOne<Masked>(c, &s);
  else if (okt)
    OfferOne<Masked>(c, &t);
}

} // namespace
