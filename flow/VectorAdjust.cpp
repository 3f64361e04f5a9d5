// Vector adjustment: the four propagation passes and their block-matching cost.
#include "VectorAdjust.h"

#include <limits>

#include "FlowDispatch.h"
#include "FlowImages.h"
#include "FlowOps.h"
#include "image/Progress.h"
#include "image/Samplers.h"
#include "image/ThreadPool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int32_t gOpenCLModeAdjustVectors = 0;

using flowimg::FloatView;

namespace {

constexpr float kMaskOn = 0.95f;
constexpr float kNoLimit = std::numeric_limits<float>::quiet_NaN();

// Sum of the nine squared differences between the block a (rows of 4 floats, the fourth unused)
// and B interpolated with the weights from the 4x4 cell block rows[0..3] (4 floats each), row by
// row and left to right. The vector form computes each lane exactly as the scalar form does.
// The sum never decreases as terms are added, so once a row leaves it at limit or above, the
// rest cannot bring it back below: the partial sum is returned (a NaN limit never stops).
inline float BlockSum(const float* a, const float* const rows[4], float w00, float w10, float w01,
                      float w11, float limit) {
  float c = 0.0f;
#if defined(__SSE2__)
  const __m128 v00 = _mm_set1_ps(w00), v10 = _mm_set1_ps(w10), v01 = _mm_set1_ps(w01),
               v11 = _mm_set1_ps(w11);
  __m128 t = _mm_loadu_ps(rows[0]);
  __m128 t1 = _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 2, 1));
  for (int m = 0; m < 3; ++m) {
    const __m128 u = _mm_loadu_ps(rows[m + 1]);
    const __m128 u1 = _mm_shuffle_ps(u, u, _MM_SHUFFLE(3, 3, 2, 1));
    const __m128 s = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(v00, t), _mm_mul_ps(v10, t1)), _mm_mul_ps(v01, u)),
        _mm_mul_ps(v11, u1));
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + 4 * m), s);
    const __m128 q = _mm_mul_ps(d, d);
    c = c + _mm_cvtss_f32(q);
    c = c + _mm_cvtss_f32(_mm_shuffle_ps(q, q, _MM_SHUFFLE(1, 1, 1, 1)));
    c = c + _mm_cvtss_f32(_mm_shuffle_ps(q, q, _MM_SHUFFLE(2, 2, 2, 2)));
    if (c >= limit) return c;
    t = u;
    t1 = u1;
  }
#else
  for (int m = 0; m < 3; ++m) {
    const float* t = rows[m];
    const float* u = rows[m + 1];
    for (int k = 0; k < 3; ++k) {
      const float s = ((w00 * t[k] + w10 * t[k + 1]) + w01 * u[k]) + w11 * u[k + 1];
      const float d = a[4 * m + k] - s;
      c = c + d * d;
    }
    if (c >= limit) return c;
  }
#endif
  return c;
}

// Cost of block a (rows of 4 floats) against B sampled around (px, py), for the plain forms.
// The cell and weights follow the clamped bilinear rule: a position on the last valid column
// (row) uses the cell to its left (above) with the whole weight on its right (lower) side.
template <bool Masked>
inline bool Cost(const float* a, const FloatView& b, const FloatView* mb, float px, float py,
                 float* cost, float limit = kNoLimit) {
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
  const float* const rows[4] = {b.row(iy - 1) + (ix - 1), b.row(iy) + (ix - 1),
                                b.row(iy + 1) + (ix - 1), b.row(iy + 2) + (ix - 1)};
  *cost = BlockSum(a, rows, gx * gy, fx * gy, gx * fy, fx * fy, limit);
  return true;
}

// Pixel (cx, cy) of an equirectangular image: columns wrap; a row beyond a pole is the mirrored
// row on the other side of the pole, half a turn around.
inline float LatLongAt(const FloatView& v, int64_t cx, int64_t cy) {
  const int64_t w = v.width, h = v.height;
  if (cy < 0) {
    cy = -cy - 1;
    cx += w / 2;
  } else if (cy >= h) {
    cy = 2 * h - 1 - cy;
    cx += w / 2;
  }
  if (cy < 0) cy = 0;
  if (cy > h - 1) cy = h - 1;
  cx %= w;
  if (cx < 0) cx += w;
  return v.row(cy)[cx];
}

// Cost for the equirectangular forms: every (wrapped) position is valid, unless a mask of B
// under it is off.
template <bool Masked>
inline bool CostLatLong(const float* a, const PLImage* greyB, const FloatView* mb, float px,
                        float py, float* cost) {
  const float wf = static_cast<float>(greyB->width), hf = static_cast<float>(greyB->height);
  WrapLatLong(px, py, wf, hf);
  if constexpr (Masked) {
    if (px == px && py == py) { // NaN positions fall through to a NaN cost
      const int64_t ix = static_cast<int64_t>(px), iy = static_cast<int64_t>(py);
      for (int64_t r = iy - 1; r <= iy + 2; ++r)
        for (int64_t c = ix - 1; c <= ix + 2; ++c)
          if (!(LatLongAt(*mb, c, r) >= kMaskOn)) return false;
    }
  }
  float c = 0.0f;
  for (int m = 0; m < 3; ++m) {
    for (int k = 0; k < 3; ++k) {
      float sx = px - 1.0f + static_cast<float>(k), sy = py - 1.0f + static_cast<float>(m);
      WrapLatLong(sx, sy, wf, hf);
      const float d = a[3 * m + k] - SampleBilinearLatLong_F32_1ch(greyB, sx, sy).v[0];
      c = c + d * d;
    }
  }
  *cost = c;
  return true;
}

struct PassImages {
  PLImage* greyA;
  PLImage* greyB;
  PLImage* disp;
  PLImage* maskA; // null unless both masks are used
  PLImage* maskB;
  PLImage* costs; // null, or the cost of each pixel's current vector (kCostUnknown: not known)
};

// Costs are sums of squares: negative values are free to mark what the cache knows.
constexpr float kCostUnknown = -2.0f;
constexpr float kCostInvalid = -1.0f;

// Offers the neighbour's vector v to the pixel (x, y) whose vector is d (plain forms). cost, when
// given, caches the cost of the pixel's own vector: it changes only here, so a cost found in one
// pass serves the later passes of the same adjustment.
template <bool Masked>
inline void Offer(const FloatView& ga, const FloatView& gb, const FloatView* ma,
                  const FloatView* mb, float* d, const float* v, float* cost, int64_t x,
                  int64_t y) {
  const float xf = static_cast<float>(x), yf = static_cast<float>(y);
  const float dx = d[0], dy = d[1];
  const float px = xf - dx, py = yf - dy;
  if (px < 0.0f || px > static_cast<float>(ga.width - 1) || py < 0.0f ||
      py > static_cast<float>(ga.height - 1))
    return;
  const float vx = v[0], vy = v[1];
  // The same vector has the same cost: the pixel keeps its own.
  if (vx == dx && vy == dy) return;
  if constexpr (Masked) {
    for (int64_t r = y - 1; r <= y + 1; ++r) {
      const float* m = ma->row(r) + (x - 1);
      if (!(m[0] >= kMaskOn) || !(m[1] >= kMaskOn) || !(m[2] >= kMaskOn)) return;
    }
  }
  const float* r0 = ga.row(y - 1) + (x - 1);
  const float* r1 = ga.row(y) + (x - 1);
  const float* r2 = ga.row(y + 1) + (x - 1);
  alignas(16) const float a[12] = {r0[0], r0[1], r0[2], 0.0f, r1[0], r1[1],
                                   r1[2], 0.0f,  r2[0], r2[1], r2[2], 0.0f};
  float c0 = cost ? *cost : kCostUnknown;
  if (c0 == kCostUnknown) {
    if (!Cost<Masked>(a, gb, mb, px, py, &c0)) c0 = kCostInvalid;
    if (cost) *cost = c0;
  }
  if (c0 == kCostInvalid) return;
  // Only a cost below c0 matters: its sum may stop as soon as it reaches c0.
  float c1;
  if (!Cost<Masked>(a, gb, mb, xf - vx, yf - vy, &c1, c0)) return;
  if (c0 > c1) {
    d[0] = vx;
    d[1] = vy;
    if (cost) *cost = c1;
  }
}

// Lines first..last of a plain pass. Rows for passes 1 and 2 (line l is row l + 1); columns for
// passes 3 and 4 (line l is column l + 1), walked a row at a time across the band of columns:
// each column still sees its pixels in its own order, and rows stay in cache.
template <int Pass, bool Masked>
void PlainLines(const PassImages& im, int64_t first, int64_t last) {
  FloatView ga(im.greyA), gb(im.greyB), d(im.disp);
  FloatView ma(Masked ? im.maskA : im.greyA), mb(Masked ? im.maskB : im.greyB);
  FloatView cache(im.costs ? im.costs : im.greyA);
  const bool cached = im.costs != nullptr;
  const int64_t w = ga.width, h = ga.height;
  auto costAt = [&](int64_t x, int64_t y) { return cached ? cache.row(y) + x : nullptr; };
  if constexpr (Pass == 1 || Pass == 2) {
    for (int64_t y = first + 1; y <= last + 1; ++y) {
      float* r = d.row(y);
      if constexpr (Pass == 1) {
        for (int64_t x = 1; x <= w - 2; ++x)
          Offer<Masked>(ga, gb, &ma, &mb, r + 2 * x, r + 2 * (x - 1), costAt(x, y), x, y);
      } else {
        for (int64_t x = w - 2; x >= 1; --x)
          Offer<Masked>(ga, gb, &ma, &mb, r + 2 * x, r + 2 * (x + 1), costAt(x, y), x, y);
      }
    }
  } else {
    const int64_t x0 = first + 1, x1 = last + 1;
    if constexpr (Pass == 3) {
      for (int64_t y = 1; y <= h - 2; ++y) {
        float* r = d.row(y);
        const float* n = d.row(y - 1);
        for (int64_t x = x0; x <= x1; ++x)
          Offer<Masked>(ga, gb, &ma, &mb, r + 2 * x, n + 2 * x, costAt(x, y), x, y);
      }
    } else {
      for (int64_t y = h - 2; y >= 1; --y) {
        float* r = d.row(y);
        const float* n = d.row(y + 1);
        for (int64_t x = x0; x <= x1; ++x)
          Offer<Masked>(ga, gb, &ma, &mb, r + 2 * x, n + 2 * x, costAt(x, y), x, y);
      }
    }
  }
}

// Rows first..last of an equirectangular pass 1 or 2: every pixel, the neighbour's column wraps.
template <int Pass, bool Masked>
void LatLongLines(const PassImages& im, int64_t first, int64_t last) {
  FloatView ga(im.greyA), d(im.disp);
  FloatView ma(Masked ? im.maskA : im.greyA), mb(Masked ? im.maskB : im.greyB);
  const int64_t w = ga.width;
  for (int64_t y = first; y <= last; ++y) {
    float* r = d.row(y);
    const float yf = static_cast<float>(y);
    for (int64_t i = 0; i < w; ++i) {
      const int64_t x = Pass == 1 ? i : w - 1 - i;
      const int64_t n = Pass == 1 ? (x >= 1 ? x - 1 : w - 1) : (x <= w - 2 ? x + 1 : 0);
      float* dv = r + 2 * x;
      const float* v = r + 2 * n;
      const float xf = static_cast<float>(x);
      const float dx = dv[0], dy = dv[1], vx = v[0], vy = v[1];
      if (vx == dx && vy == dy) continue;
      if constexpr (Masked) {
        bool on = true;
        for (int64_t yy = y - 1; yy <= y + 1 && on; ++yy)
          for (int64_t xx = x - 1; xx <= x + 1 && on; ++xx) on = LatLongAt(ma, xx, yy) >= kMaskOn;
        if (!on) continue;
      }
      float a[9];
      for (int m = 0; m < 3; ++m)
        for (int k = 0; k < 3; ++k) a[3 * m + k] = LatLongAt(ga, x - 1 + k, y - 1 + m);
      float c0, c1;
      if (!CostLatLong<Masked>(a, im.greyB, &mb, xf - dx, yf - dy, &c0)) continue;
      if (!CostLatLong<Masked>(a, im.greyB, &mb, xf - vx, yf - vy, &c1)) continue;
      if (c0 > c1) {
        dv[0] = vx;
        dv[1] = vy;
      }
    }
  }
}

template <class Worker> void RunLines(int64_t lines, const PassImages& im, Worker worker) {
  if (lines <= 0) return;
  const int32_t n = static_cast<int32_t>(lines);
  ParallelForRows(ThreadCountForRows(n), n,
                  [worker](int32_t, bool, int32_t first, int32_t last, PassImages images) {
                    worker(images, first, last);
                  },
                  im);
}

template <int Pass, bool Masked> void PlainPass(const PassImages& im) {
  const int64_t w = im.greyA->width, h = im.greyA->height;
  if (w < 3 || h < 3) return;
  RunLines(Pass <= 2 ? h - 2 : w - 2, im, [](const PassImages& i, int64_t f, int64_t l) {
    PlainLines<Pass, Masked>(i, f, l);
  });
}

template <int Pass, bool Masked> void LatLongPass(const PassImages& im) {
  if (im.greyA->width < 1) return;
  RunLines(im.greyA->height, im, [](const PassImages& i, int64_t f, int64_t l) {
    LatLongLines<Pass, Masked>(i, f, l);
  });
}

void CheckPassImages(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA,
                     PLImage* maskB, PLImage* costs) {
  flowimg::RequireFloat(greyA, 1);
  flowimg::RequireFloat(greyB, 1);
  flowimg::RequireFloat(disp, 2);
  flowimg::RequireSameSize(greyA, greyB);
  flowimg::RequireSameSize(greyA, disp);
  if (maskA && maskB) {
    flowimg::RequireFloat(maskA, 1);
    flowimg::RequireFloat(maskB, 1);
    flowimg::RequireSameSize(greyA, maskA);
    flowimg::RequireSameSize(greyA, maskB);
  }
  if (costs) {
    flowimg::RequireFloat(costs, 1);
    flowimg::RequireSameSize(greyA, costs);
    for (const PLImage* i : {greyA, greyB, disp, maskA, maskB})
      if (costs == i) PLThrow(kPLErrInvalid);
  }
}

// Block a[9] (row-major) in rows of four.
void PadBlock(const float a[9], float out[12]) {
  for (int m = 0; m < 3; ++m) {
    for (int k = 0; k < 3; ++k) out[4 * m + k] = a[3 * m + k];
    out[4 * m + 3] = 0.0f;
  }
}

void RunPass(int32_t pass, const PassImages& im, bool latLong) {
  const bool masked = im.maskA != nullptr;
  switch (pass) {
  case 1:
    if (latLong)
      masked ? LatLongPass<1, true>(im) : LatLongPass<1, false>(im);
    else
      masked ? PlainPass<1, true>(im) : PlainPass<1, false>(im);
    break;
  case 2:
    if (latLong)
      LatLongPass<2, false>(im); // the equirectangular right-to-left pass has no mask tests
    else
      masked ? PlainPass<2, true>(im) : PlainPass<2, false>(im);
    break;
  case 3:
    masked ? PlainPass<3, true>(im) : PlainPass<3, false>(im);
    break;
  default:
    masked ? PlainPass<4, true>(im) : PlainPass<4, false>(im);
    break;
  }
}

PassImages Prepare(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA, PLImage* maskB,
                   PLImage* costs) {
  CheckPassImages(greyA, greyB, disp, maskA, maskB, costs);
  const bool masked = maskA && maskB;
  for (PLImage* i : {greyA, greyB, disp}) i->MoveToCPU(true);
  if (masked) {
    maskA->MoveToCPU(true);
    maskB->MoveToCPU(true);
  }
  return PassImages{greyA, greyB, disp, masked ? maskA : nullptr, masked ? maskB : nullptr, costs};
}

} // namespace

bool BlockMatchCost3x3(const float a[9], const PLImage* greyB, float px, float py, float* cost) {
  flowimg::RequireFloat(greyB, 1);
  FloatView b(greyB);
  alignas(16) float block[12];
  PadBlock(a, block);
  return Cost<false>(block, b, nullptr, px, py, cost);
}

bool BlockMatchCost3x3Masked(const float a[9], const PLImage* greyB, const PLImage* maskB,
                             float px, float py, float* cost) {
  flowimg::RequireFloat(greyB, 1);
  flowimg::RequireFloat(maskB, 1);
  flowimg::RequireSameSize(greyB, maskB);
  FloatView b(greyB), m(maskB);
  alignas(16) float block[12];
  PadBlock(a, block);
  return Cost<true>(block, b, &m, px, py, cost);
}

void AdjustVectorsPass(int32_t pass, PLImage* greyA, PLImage* greyB, PLImage* disp,
                       PLImage* maskA, PLImage* maskB, bool latLong) {
  if (pass < 1 || pass > 4) PLThrow(kPLErrInvalid);
  RunPass(pass, Prepare(greyA, greyB, disp, maskA, maskB, nullptr), latLong);
}

void AdjustVectorsCPU(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA,
                      PLImage* maskB, bool latLong, QVIdleAndProgressClass* progress,
                      PLImage* work) {
  // The cost cache serves the plain forms; the equirectangular passes do without.
  PLImage* costs = latLong ? nullptr : work;
  PassImages im = Prepare(greyA, greyB, disp, maskA, maskB, costs);
  if (costs) {
    costs->MoveToCPU(false);
    const float unknown = kCostUnknown;
    flowimg::ThrowIfCode(costs->Fill(&unknown));
  }
  for (int32_t pass = 1; pass <= 4; ++pass) {
    RunPass(pass, im, latLong);
    if (progress) progress->Idle();
  }
}

void OCLAdjustVectors(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA,
                      PLImage* maskB, bool latLong, QVIdleAndProgressClass* progress,
                      PLImage* work) {
  if (FlowRuleG(gOpenCLModeAdjustVectors))
    AdjustVectorsOCL(greyA, greyB, disp, maskA, maskB, latLong, progress);
  else
    AdjustVectorsCPU(greyA, greyB, disp, nullptr, nullptr, latLong, progress, work);
}
