// Vector adjustment: the four propagation passes and their block-matching cost.
#include "VectorAdjust.h"

#include <climits>

#include "FlowDispatch.h"
#include "FlowImages.h"
#include "FlowOps.h"
#include "VectorAdjustAVX2.h"
#include "VectorAdjustInternal.h"
#include "image/core/Progress.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/Samplers.h"
#include "image/pixels/PixelRows.h"

int32_t gOpenCLModeAdjustVectors = 0;

namespace {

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
  bool vector;    // plain passes through the AVX2 visits (with costs, no masks)
};

// Lines first..last of a plain pass. Rows for passes 1 and 2 (line l is row l + 1), two rows
// side by side; columns for passes 3 and 4 (line l is column l + 1), walked a row at a time
// across the band of columns, two columns side by side. Every line still sees its own pixels in
// its own order, and the lines do not meet.
template <int Pass, bool Masked>
void PlainLines(const PassImages& im, int64_t first, int64_t last) {
  const PLImage* noMask = im.greyA;
  const PlainContext c{FloatView(im.greyA),
                       FloatView(im.greyB),
                       FloatView(im.disp),
                       FloatView(Masked ? im.maskA : noMask),
                       FloatView(Masked ? im.maskB : noMask),
                       FloatView(im.costs ? im.costs : noMask),
                       im.costs != nullptr};
  const int64_t w = c.ga.width, h = c.ga.height;
  const bool vector = !Masked && im.vector;
  if constexpr (Pass == 1 || Pass == 2) {
    int64_t y = first + 1;
    if (vector) {
      while (y + 7 <= last + 1) {
        const flowavx2::RowBlock block{c.d.row(0),
                                       c.d.step,
                                       c.costs.row(0),
                                       c.costs.step,
                                       c.ga.row(0),
                                       c.ga.step,
                                       c.gb.base,
                                       c.gb.step,
                                       w,
                                       h,
                                       y};
        const int32_t rows = y + 31 <= last + 1 ? 32 : (y + 15 <= last + 1 ? 16 : 8);
        flowavx2::RowsBlock(block, Pass == 1, rows);
        y += rows;
      }
    }
    for (; y <= last + 1; y += 2) {
      const bool two = y + 1 <= last + 1;
      if constexpr (Pass == 1) {
        for (int64_t x = 1; x <= w - 2; ++x)
          Step<Masked>(c, two, x, y, x - 1, y, x, y + 1, x - 1, y + 1);
      } else {
        for (int64_t x = w - 2; x >= 1; --x)
          Step<Masked>(c, two, x, y, x + 1, y, x, y + 1, x + 1, y + 1);
      }
    }
  } else {
    const int64_t x0 = first + 1, x1 = last + 1;
    constexpr int64_t kDown = Pass == 3 ? -1 : 1; // where the neighbour row lies
    auto row = [&](int64_t y) {
      int64_t x = x0;
      if (vector) {
        const flowavx2::ColumnRow r{c.d.row(y),
                                    c.d.row(y + kDown),
                                    c.costs.row(y),
                                    {c.ga.row(y - 1), c.ga.row(y), c.ga.row(y + 1)},
                                    c.gb.base,
                                    c.gb.step,
                                    w,
                                    h,
                                    y};
        x = flowavx2::ColumnsRow(r, x0, x1);
      }
      for (; x <= x1; x += 2)
        Step<Masked>(c, x + 1 <= x1, x, y, x, y + kDown, x + 1, y, x + 1, y + kDown);
    };
    if constexpr (Pass == 3) {
      for (int64_t y = 1; y <= h - 2; ++y) row(y);
    } else {
      for (int64_t y = h - 2; y >= 1; --y) row(y);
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
  plpix::ForRowBands(lines, [&](int32_t first, int32_t last) { worker(im, first, last); });
}

// The same for the plain passes: with the vector visits, which take lines eight at a time, the
// bands hold whole groups of eight lines (all but the last), so that no band ends in lines
// left to the scalar visits. Lines do not meet, so the split changes no result.
template <class Worker> void RunPlainLines(int64_t lines, const PassImages& im, Worker worker) {
  if (!im.vector) {
    RunLines(lines, im, worker);
    return;
  }
  // As many bands as the lines would get, their groups shared out evenly: at the coarse levels
  // a band of one more group is a large share more, and every other band would wait for it.
  const int32_t groups = plpix::RowCount((lines + 7) / 8);
  if (groups < 1) return;
  int32_t bands = ThreadCountForRows(plpix::RowCount(lines));
  if (bands > groups) bands = groups;
  ParallelForRows(bands, bands, [&](int32_t b, bool, int32_t, int32_t) {
    const int64_t first = int64_t{groups} * b / bands, next = int64_t{groups} * (b + 1) / bands;
    const int64_t end = 8 * next - 1;
    worker(im, 8 * first, end < lines ? end : lines - 1);
  });
}

template <int Pass, bool Masked> void PlainPass(const PassImages& im) {
  const int64_t w = im.greyA->width, h = im.greyA->height;
  if (w < 3 || h < 3) return;
  RunPlainLines(Pass <= 2 ? h - 2 : w - 2, im, [](const PassImages& i, int64_t f, int64_t l) {
    PlainLines<Pass, Masked>(i, f, l);
  });
}

template <int Pass, bool Masked> void LatLongPass(const PassImages& im) {
  if (im.greyA->width < 1) return;
  RunLines(im.greyA->height, im,
           [](const PassImages& i, int64_t f, int64_t l) { LatLongLines<Pass, Masked>(i, f, l); });
}

void CheckPassImages(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA, PLImage* maskB,
                     PLImage* costs) {
  plpix::NeedFloat(greyA, 1);
  plpix::NeedFloat(greyB, 1);
  plpix::NeedFloat(disp, 2);
  flowimg::RequireSameSize(greyA, greyB);
  flowimg::RequireSameSize(greyA, disp);
  if (maskA && maskB) {
    plpix::NeedFloat(maskA, 1);
    plpix::NeedFloat(maskB, 1);
    flowimg::RequireSameSize(greyA, maskA);
    flowimg::RequireSameSize(greyA, maskB);
  }
  if (costs) {
    plpix::NeedFloat(costs, 1);
    flowimg::RequireSameSize(greyA, costs);
    for (const PLImage* i : {greyA, greyB, disp, maskA, maskB})
      if (costs == i) PLThrow(kPLErrInvalid);
  }
}

// Both passes along one axis in one pool run: passes 1 and 2 (or 3 and 4) meet no other line
// than their own, and a line's second pass reads only what its own first pass left, so a band
// runs the second pass over its lines as soon as the first is done with them, while they are
// still in cache. Row bands go in stretches of kPairRows rows (the row visits' largest block);
// columns are walked a row at a time across the band, so a band's columns go whole. With
// fillCosts the stretch's rows of the cost cache become kCostUnknown first (the first and last
// rows, which no plain pass reads, by the bands holding the lines next to them).
constexpr int64_t kPairRows = 32;

void FillCostRows(const PassImages& im, int64_t first, int64_t last) {
  FloatView c(im.costs);
  for (int64_t y = first; y <= last; ++y) {
    float* r = c.row(y);
    for (int64_t x = 0; x < c.width; ++x) r[x] = kCostUnknown;
  }
}

template <bool Masked> void PlainRowPair(const PassImages& im, bool fillCosts) {
  const int64_t w = im.greyA->width, h = im.greyA->height;
  if (w < 3 || h < 3) {
    if (fillCosts) FillCostRows(im, 0, h - 1);
    return;
  }
  RunPlainLines(h - 2, im, [fillCosts, h](const PassImages& i, int64_t f, int64_t l) {
    for (int64_t s = f; s <= l; s += kPairRows) {
      const int64_t e = s + kPairRows - 1 < l ? s + kPairRows - 1 : l;
      // Line k is row k + 1.
      if (fillCosts) FillCostRows(i, s == 0 ? 0 : s + 1, e == h - 3 ? h - 1 : e + 1);
      PlainLines<1, Masked>(i, s, e);
      PlainLines<2, Masked>(i, s, e);
    }
  });
}

template <bool Masked> void PlainColumnPair(const PassImages& im) {
  const int64_t w = im.greyA->width, h = im.greyA->height;
  if (w < 3 || h < 3) return;
  RunPlainLines(w - 2, im, [](const PassImages& i, int64_t f, int64_t l) {
    PlainLines<3, Masked>(i, f, l);
    PlainLines<4, Masked>(i, f, l);
  });
}

template <bool Masked> void LatLongRowPair(const PassImages& im) {
  if (im.greyA->width < 1) return;
  RunLines(im.greyA->height, im, [](const PassImages& i, int64_t f, int64_t l) {
    for (int64_t s = f; s <= l; s += kPairRows) {
      const int64_t e = s + kPairRows - 1 < l ? s + kPairRows - 1 : l;
      LatLongLines<1, Masked>(i, s, e);
      LatLongLines<2, false>(i, s, e); // the equirectangular right-to-left pass has no mask tests
    }
  });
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
  case 3: masked ? PlainPass<3, true>(im) : PlainPass<3, false>(im); break;
  default: masked ? PlainPass<4, true>(im) : PlainPass<4, false>(im); break;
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
  // The vector visits address the images by 32-bit float offsets from their row 0.
  bool vector = costs && !masked && flowavx2::AdjustVisitsRun();
  for (const PLImage* i : {greyA, greyB, disp, costs}) {
    if (!vector) break;
    const int64_t stride = (i->rowStep < 0 ? -i->rowStep : i->rowStep) / 4;
    vector = i->rowStep % 4 == 0 && stride * (i->height + 2) < INT32_MAX;
  }
  return PassImages{greyA, greyB, disp, masked ? maskA : nullptr, masked ? maskB : nullptr,
                    costs, vector};
}

} // namespace

bool BlockMatchCost3x3(const float a[9], const PLImage* greyB, float px, float py, float* cost) {
  plpix::NeedFloat(greyB, 1);
  FloatView b(greyB);
  alignas(16) float block[12];
  PadBlock(a, block);
  return Cost<false>(block, b, nullptr, px, py, cost);
}

bool BlockMatchCost3x3Masked(const float a[9], const PLImage* greyB, const PLImage* maskB, float px,
                             float py, float* cost) {
  plpix::NeedFloat(greyB, 1);
  plpix::NeedFloat(maskB, 1);
  flowimg::RequireSameSize(greyB, maskB);
  FloatView b(greyB), m(maskB);
  alignas(16) float block[12];
  PadBlock(a, block);
  return Cost<true>(block, b, &m, px, py, cost);
}

void AdjustVectorsPass(int32_t pass, PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA,
                       PLImage* maskB, bool latLong) {
  if (pass < 1 || pass > 4) PLThrow(kPLErrInvalid);
  RunPass(pass, Prepare(greyA, greyB, disp, maskA, maskB, nullptr), latLong);
}

void AdjustVectorsCPU(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA, PLImage* maskB,
                      bool latLong, QVIdleAndProgressClass* progress, PLImage* work) {
  // The cost cache serves the plain forms; the equirectangular passes do without.
  PLImage* costs = latLong ? nullptr : work;
  PassImages im = Prepare(greyA, greyB, disp, maskA, maskB, costs);
  if (costs) costs->MoveToCPU(false);
  const bool masked = im.maskA != nullptr;
  // The abort points of passes 1 and 2, then of 3 and 4, after each pair.
  auto idleTwice = [progress] {
    if (!progress) return;
    progress->Idle();
    progress->Idle();
  };
  if (latLong)
    masked ? LatLongRowPair<true>(im) : LatLongRowPair<false>(im);
  else
    masked ? PlainRowPair<true>(im, costs != nullptr) : PlainRowPair<false>(im, costs != nullptr);
  idleTwice();
  masked ? PlainColumnPair<true>(im) : PlainColumnPair<false>(im);
  idleTwice();
}

void OCLAdjustVectors(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA, PLImage* maskB,
                      bool latLong, QVIdleAndProgressClass* progress, PLImage* work) {
  DispatchShort(
      FlowModeG(gOpenCLModeAdjustVectors),
      [&] { AdjustVectorsCPU(greyA, greyB, disp, nullptr, nullptr, latLong, progress, work); },
      [&] { AdjustVectorsOCL(greyA, greyB, disp, maskA, maskB, latLong, progress); });
}
