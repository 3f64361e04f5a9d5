#include "features/tracking/KLTTracking.h"

#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "features/motion/GlobalConstraintEstimator.h"
#include "features/numerics/FloatSpans.h"
#include "features/tracking/GradientTiles.h"
#include "image/core/QVMem.h"
#include "image/core/SimdLevel.h"

namespace {

// The float just above 1 (1 + 2^-20): keeps a window's last sample strictly before the last
// column, where the bilinear sampler has no right neighbour.
constexpr float kEdge = 1.0000009537f;
// Buffers of one worker, each window x window floats.
constexpr int32_t kWorkerBuffers = 7;

// True when every sample of the window at (x, y) passes sampleBilinear's test: the extreme
// positions do, and float addition keeps the others between them.
bool WindowInside(const QV_FloatImage& image, float x, float y, int32_t hw, int32_t hh) {
  if (!image.data || image.width < 2 || image.height < 2) return false;
  const float x0 = x + static_cast<float>(-hw), x1 = x + static_cast<float>(hw);
  const float y0 = y + static_cast<float>(-hh), y1 = y + static_cast<float>(hh);
  return x0 > -1.0f && y0 > -1.0f && static_cast<double>(x1) < image.width - 1.0 &&
         static_cast<double>(y1) < image.height - 1.0;
}

#if defined(__x86_64__) || defined(__i386__)
// What the samples of window columns i .. i + 7 at x share on every row: their source columns,
// their fractions and whether the eight sit side by side (nearly always).
struct EightColumns {
  __m256i ix, ix1;
  __m256 fx, gx;
  int32_t ix0;
  bool sideBySide;
};
PL_TARGET_AVX2 __attribute__((always_inline)) inline EightColumns ColumnsAt(float x, int32_t i) {
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 px = _mm256_add_ps(_mm256_set1_ps(x),
                                  _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(i), iota)));
  EightColumns c;
  c.ix = _mm256_cvttps_epi32(px);
  c.fx = _mm256_sub_ps(px, _mm256_cvtepi32_ps(c.ix));
  c.gx = _mm256_sub_ps(_mm256_set1_ps(1.0f), c.fx);
  c.ix0 = _mm256_cvtsi256_si32(c.ix);
  const __m256i run = _mm256_add_epi32(_mm256_set1_epi32(c.ix0), iota);
  c.sideBySide = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(c.ix, run))) == 0xff;
  c.ix1 = _mm256_add_epi32(c.ix, _mm256_set1_epi32(1));
  return c;
}

// Window columns c of one window row (source row offset rowOffset, its fraction fy in vfy and
// 1 - fy in gy) of every plane, stored from out offset o on.
template <int count>
PL_TARGET_AVX2 __attribute__((always_inline)) inline void
SampleEightColumns(const float* const* data, const EightColumns& c, __m256 gy, __m256 vfy,
                   int64_t rowOffset, int64_t stride, float* const* outs, int64_t o) {
  const __m256 w00 = _mm256_mul_ps(c.gx, gy), w10 = _mm256_mul_ps(c.fx, gy);
  const __m256 w01 = _mm256_mul_ps(c.gx, vfy), w11 = _mm256_mul_ps(c.fx, vfy);
  for (int32_t p = 0; p < count; ++p) {
    const float* r0 = data[p] + rowOffset;
    const float* r1 = r0 + stride;
    __m256 a00, a10, a01, a11;
    if (c.sideBySide) {
      a00 = _mm256_loadu_ps(r0 + c.ix0);
      a10 = _mm256_loadu_ps(r0 + c.ix0 + 1);
      a01 = _mm256_loadu_ps(r1 + c.ix0);
      a11 = _mm256_loadu_ps(r1 + c.ix0 + 1);
    } else {
      a00 = _mm256_i32gather_ps(r0, c.ix, 4);
      a10 = _mm256_i32gather_ps(r0, c.ix1, 4);
      a01 = _mm256_i32gather_ps(r1, c.ix, 4);
      a11 = _mm256_i32gather_ps(r1, c.ix1, 4);
    }
    const __m256 v =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w00, a00), _mm256_mul_ps(w10, a10)),
                                    _mm256_mul_ps(w01, a01)),
                      _mm256_mul_ps(w11, a11));
    _mm256_storeu_ps(outs[p] + o, v);
  }
}

// Window columns i .. i + 7 of every row of count planes, their shared values taken once.
template <int count>
PL_TARGET_AVX2 __attribute__((always_inline)) inline void
SampleColumnGroup(const float* const* data, int64_t stride, float x, float y, int32_t i, int32_t hw,
                  int32_t hh, float* const* outs) {
  const EightColumns c = ColumnsAt(x, i);
  const int32_t side = 2 * hw + 1;
  for (int32_t j = -hh; j <= hh; ++j) {
    const float py = y + static_cast<float>(j);
    const int32_t jy = static_cast<int32_t>(py);
    const float fy = py - static_cast<float>(jy);
    SampleEightColumns<count>(data, c, _mm256_set1_ps(1.0f - fy), _mm256_set1_ps(fy),
                              static_cast<int64_t>(jy) * stride, stride, outs,
                              static_cast<int64_t>(j + hh) * side + hw + i);
  }
}

// SampleColumnGroup with the plane count fixed, so that the loop over the planes unrolls.
PL_TARGET_AVX2 __attribute__((always_inline)) inline void
SampleColumnGroupOf(int32_t count, const float* const* data, int64_t stride, float x, float y,
                    int32_t i, int32_t hw, int32_t hh, float* const* outs) {
  if (count == 3)
    SampleColumnGroup<3>(data, stride, x, y, i, hw, hh, outs);
  else if (count == 1)
    SampleColumnGroup<1>(data, stride, x, y, i, hw, hh, outs);
  else
    SampleColumnGroup<2>(data, stride, x, y, i, hw, hh, outs);
}

// The window at (x, y) of count planes of one size that it lies inside (WindowInside), eight
// window columns a time: each sample is sampleBilinearInside's, its weights and sum in the same
// order. Columns whose eight pixels sit side by side (nearly all) load them; others gather them.
PL_TARGET_AVX2 void SampleWindowsInsideAVX2(const QV_FloatImage* const* planes, int32_t count,
                                            float x, float y, int32_t hw, int32_t hh,
                                            float* const* outs) {
  const int32_t side = 2 * hw + 1;
  const int64_t stride = planes[0]->width;
  const float* data[3];
  for (int32_t p = 0; p < count; ++p) data[p] = planes[p]->data;
  int32_t i = -hw;
  for (; i + 8 <= hw + 1; i += 8) SampleColumnGroupOf(count, data, stride, x, y, i, hw, hh, outs);
  // A short rest goes with the last eight columns again: the columns met twice get the same
  // values twice.
  if (i <= hw && side >= 8) {
    SampleColumnGroupOf(count, data, stride, x, y, hw + 1 - 8, hw, hh, outs);
    return;
  }
  // Windows narrower than eight columns, sample by sample.
  for (int32_t j = -hh; j <= hh; ++j) {
    const float py = y + static_cast<float>(j);
    const int64_t outRow = static_cast<int64_t>(j + hh) * side + hw;
    for (int32_t k = i; k <= hw; ++k) {
      const float px = x + static_cast<float>(k);
      for (int32_t p = 0; p < count; ++p)
        outs[p][outRow + k] = sampleBilinearInside(*planes[p], px, py);
    }
  }
}
#endif

// Up to three planes of one size sampled over the window at (x, y) (null planes skipped).
void SampleWindows(const QV_FloatImage& a, const QV_FloatImage* b, const QV_FloatImage* c, float x,
                   float y, int32_t width, int32_t height, float* outA, float* outB, float* outC) {
  const int32_t hw = width / 2, hh = height / 2;
  auto sameSize = [&](const QV_FloatImage* p) {
    return !p || (p->data && p->width == a.width && p->height == a.height);
  };
  const bool inside = sameSize(b) && sameSize(c) && WindowInside(a, x, y, hw, hh);
#if defined(__x86_64__) || defined(__i386__)
  if (inside && float_spans::UseWideVectors()) {
    const QV_FloatImage* planes[3] = {&a};
    float* outs[3] = {outA};
    int32_t count = 1;
    if (b) planes[count] = b, outs[count++] = outB;
    if (c) planes[count] = c, outs[count++] = outC;
    SampleWindowsInsideAVX2(planes, count, x, y, hw, hh, outs);
    return;
  }
#endif
  for (int32_t j = -hh; j <= hh; ++j) {
    const float py = y + static_cast<float>(j);
    for (int32_t i = -hw; i <= hw; ++i) {
      const float px = x + static_cast<float>(i);
      if (inside) {
        *outA++ = sampleBilinearInside(a, px, py);
        if (b) *outB++ = sampleBilinearInside(*b, px, py);
        if (c) *outC++ = sampleBilinearInside(*c, px, py);
      } else {
        *outA++ = sampleBilinear(a, px, py);
        if (b) *outB++ = sampleBilinear(*b, px, py);
        if (c) *outC++ = sampleBilinear(*c, px, py);
      }
    }
  }
}

void SampleWindow(const QV_FloatImage& image, float x, float y, int32_t width, int32_t height,
                  float* out) {
  SampleWindows(image, nullptr, nullptr, x, y, width, height, out, nullptr, nullptr);
}

// The sum and the sum of squares of a window's samples, each accumulated in window order.
struct WindowMoments {
  float sum = 0.0f;
  float squares = 0.0f;
};
WindowMoments MomentsOf(const float* g, int32_t n) {
  WindowMoments m;
  for (int32_t k = 0; k < n; ++k) {
    m.sum += g[k];
    m.squares += g[k] * g[k];
  }
  return m;
}

// g1 - alpha g2 - beta from the two windows' samples and moments (see windowDifference).
void DifferenceOfSamples(const float* g1, const float* g2, int32_t n, const WindowMoments& w1,
                         const WindowMoments& w2, float* out) {
  const float count = static_cast<float>(n);
  const float m11 = w1.squares / count, m22 = w2.squares / count;
  if (m11 != 0.0f && m22 != 0.0f) {
    const float alpha = std::sqrt(m11 / m22);
    const float beta = w1.sum / count - alpha * (w2.sum / count);
    float_spans::ScaledSubtract(out, g1, alpha, g2, beta, n);
  } else {
    for (int32_t k = 0; k < n; ++k) out[k] = g1[k] - g2[k];
  }
}

void DifferenceOfSamples(const float* g1, const float* g2, int32_t n, float* out) {
  DifferenceOfSamples(g1, g2, n, MomentsOf(g1, n), MomentsOf(g2, n), out);
}

// The gain that weights the second window's gradients: sqrt(mean1 / mean2), 1 when a mean is 0.
float GradientGain(const WindowMoments& w1, const WindowMoments& w2, int32_t n) {
  const float count = static_cast<float>(n);
  const float m1 = w1.sum / count, m2 = w2.sum / count;
  return (m1 != 0.0f && m2 != 0.0f) ? std::sqrt(m1 / m2) : 1.0f;
}

// outX = firstX + gain x secondX over the window; likewise for y.
void GradientSumOfSamples(const float* firstX, const float* firstY, const float* secondX,
                          const float* secondY, int32_t n, float gain, float* outX, float* outY) {
  float_spans::ScaledAdd(outX, firstX, gain, secondX, n);
  float_spans::ScaledAdd(outY, firstY, gain, secondY, n);
}

bool OutsideLevel(float x, float y, int32_t hw, int32_t hh, float limitX, float limitY) {
  return x - static_cast<float>(hw) < 0.0f || y - static_cast<float>(hh) < 0.0f ||
         x + static_cast<float>(hw) > limitX || y + static_cast<float>(hh) > limitY;
}

// Writes the gradient tiles under the window at (x, y) of the worker's level, which lies inside
// the level (OutsideLevel is false): its samples read columns trunc(x - hw) .. trunc(x + hw) + 1
// and the like rows, float addition keeping every sample's position between the extreme ones.
void EnsureWindowGradients(QV_GradientTiles* tiles, const QV_TrackWorker& worker, int32_t level,
                           float x, float y, int32_t hw, int32_t hh) {
  if (!tiles) return;
  tiles->ensure(level, static_cast<int32_t>(x - static_cast<float>(hw)),
                static_cast<int32_t>(y - static_cast<float>(hh)),
                static_cast<int32_t>(x + static_cast<float>(hw)) + 1,
                static_cast<int32_t>(y + static_cast<float>(hh)) + 1, worker.tileScratch);
}

} // namespace

void windowDifference(const QV_FloatImage& image1, const QV_FloatImage& image2, float x1, float y1,
                      float x2, float y2, int32_t width, int32_t height, float* out) {
  const int32_t n = width * height;
  QVMemBlock block(static_cast<uint64_t>(n) * 2 * sizeof(float));
  float* g1 = block.as<float>();
  float* g2 = g1 + n;
  SampleWindow(image1, x1, y1, width, height, g1);
  SampleWindow(image2, x2, y2, width, height, g2);
  DifferenceOfSamples(g1, g2, n, out);
}

void windowGradientSum(const QV_FloatImage& gradX1, const QV_FloatImage& gradY1,
                       const QV_FloatImage& gradX2, const QV_FloatImage& gradY2,
                       const QV_FloatImage& image1, const QV_FloatImage& image2, float x1, float y1,
                       float x2, float y2, int32_t width, int32_t height, float* outX,
                       float* outY) {
  const int32_t n = width * height;
  QVMemBlock block(static_cast<uint64_t>(n) * 6 * sizeof(float));
  float* g1 = block.as<float>();
  float *g2 = g1 + n, *fx = g2 + n, *fy = fx + n, *sx = fy + n, *sy = sx + n;
  SampleWindows(image1, &gradX1, &gradY1, x1, y1, width, height, g1, fx, fy);
  SampleWindows(image2, &gradX2, &gradY2, x2, y2, width, height, g2, sx, sy);
  GradientSumOfSamples(fx, fy, sx, sy, n, GradientGain(MomentsOf(g1, n), MomentsOf(g2, n), n), outX,
                       outY);
}

void gradientMatrix(const float* outX, const float* outY, float* gxx, float* gxy, float* gyy,
                    int32_t n) {
  float xx = 0.0f, xy = 0.0f, yy = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    xx += outX[k] * outX[k];
    xy += outX[k] * outY[k];
    yy += outY[k] * outY[k];
  }
  *gxx = xx;
  *gxy = xy;
  *gyy = yy;
}

void errorVector(const float* difference, const float* outX, const float* outY, float* ex,
                 float* ey, int32_t n) {
  float x = 0.0f, y = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    x += difference[k] * outX[k];
    y += difference[k] * outY[k];
  }
  *ex = x;
  *ey = y;
}

namespace {

// gradientMatrix and errorVector in one pass: five sums side by side, each in window order.
void NormalEquations(const float* difference, const float* outX, const float* outY, float* gxx,
                     float* gxy, float* gyy, float* ex, float* ey, int32_t n) {
  float xx = 0.0f, xy = 0.0f, yy = 0.0f, x = 0.0f, y = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    xx += outX[k] * outX[k];
    xy += outX[k] * outY[k];
    yy += outY[k] * outY[k];
    x += difference[k] * outX[k];
    y += difference[k] * outY[k];
  }
  *gxx = xx;
  *gxy = xy;
  *gyy = yy;
  *ex = x;
  *ey = y;
}

// MomentsOf of two windows in one pass: their four chains of additions overlap, each still in
// window order.
void MomentsOfTwo(const float* a, const float* b, int32_t n, WindowMoments& ma, WindowMoments& mb) {
  float sa = 0.0f, qa = 0.0f, sb = 0.0f, qb = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    sa += a[k];
    qa += a[k] * a[k];
    sb += b[k];
    qb += b[k] * b[k];
  }
  ma.sum = sa;
  ma.squares = qa;
  mb.sum = sb;
  mb.squares = qb;
}

// The normal equations of one step of a window (NormalEquations' five sums).
struct StepSums {
  float gxx, gxy, gyy, ex, ey;
};

// NormalEquations of two windows in one pass: ten chains side by side, each in window order.
void NormalEquationsTwo(const float* da, const float* xa, const float* ya, const float* db,
                        const float* xb, const float* yb, int32_t n, StepSums& a, StepSums& b) {
  float axx = 0.0f, axy = 0.0f, ayy = 0.0f, ax = 0.0f, ay = 0.0f;
  float bxx = 0.0f, bxy = 0.0f, byy = 0.0f, bx = 0.0f, by = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    axx += xa[k] * xa[k];
    axy += xa[k] * ya[k];
    ayy += ya[k] * ya[k];
    ax += da[k] * xa[k];
    ay += da[k] * ya[k];
    bxx += xb[k] * xb[k];
    bxy += xb[k] * yb[k];
    byy += yb[k] * yb[k];
    bx += db[k] * xb[k];
    by += db[k] * yb[k];
  }
  a = {axx, axy, ayy, ax, ay};
  b = {bxx, bxy, byy, bx, by};
}

// NormalEquations of one window beside the sum of the absolute values of another's final
// difference: six chains in one pass, each in window order.
void NormalEquationsAndAbs(const float* d, const float* x, const float* y, const float* final,
                           int32_t n, StepSums& e, float& absSum) {
  float xx = 0.0f, xy = 0.0f, yy = 0.0f, ex = 0.0f, ey = 0.0f, a = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    xx += x[k] * x[k];
    xy += x[k] * y[k];
    yy += y[k] * y[k];
    ex += d[k] * x[k];
    ey += d[k] * y[k];
    a += std::fabs(final[k]);
  }
  e = {xx, xy, yy, ex, ey};
  absSum = a;
}

// sumAbsWindow of two windows in one pass.
void SumAbsTwo(const float* a, const float* b, int32_t n, float& sa, float& sb) {
  float x = 0.0f, y = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    x += std::fabs(a[k]);
    y += std::fabs(b[k]);
  }
  sa = x;
  sb = y;
}

// One pyramid level of one feature as trackFeatureWindow runs it, cut at the points where two
// windows can share a pass: begin (the checks and the samples of a step), the moments, middle
// (the difference and the gradient sums), the normal equations, end (the step itself), and
// finish (what follows the iterations). trackFeatureWindow takes one window through it; the
// feature range takes two at once, whose sums then run side by side, every window's values
// computed as alone.
struct WindowTrack {
  void start(float tx1, float ty1, float tx2, float ty2, int32_t lvl,
             const QV_FloatImage* const* levelPlanes, float* const* buffers,
             const QV_TrackWorker& w) {
    x1 = tx1, y1 = ty1, px = tx2, py = ty2, level = lvl;
    for (int32_t k = 0; k < 6; ++k) planes[k] = levelPlanes[k];
    difference = buffers[0], windowX = buffers[1], windowY = buffers[2];
    first = buffers[3], firstX = buffers[4], firstY = buffers[5], second = buffers[6];
    width = w.windowWidth, height = w.windowHeight;
    hw = width / 2, hh = height / 2, n = width * height;
    // Both images are measured against the first one's size.
    limitX = static_cast<float>(planes[0]->width) - kEdge;
    limitY = static_cast<float>(planes[0]->height) - kEdge;
    iterations = 0;
    lost = false, sampledFirst = false;
  }
  // The top of a step; false when the window is lost before it.
  bool begin(const QV_TrackWorker& w) {
    if (OutsideLevel(x1, y1, hw, hh, limitX, limitY) ||
        OutsideLevel(px, py, hw, hh, limitX, limitY) || std::isnan(px) || std::isnan(py)) {
      lost = true;
      return false;
    }
    if (!sampledFirst) {
      EnsureWindowGradients(w.tiles1, w, level, x1, y1, hw, hh);
      SampleWindows(*planes[0], planes[1], planes[2], x1, y1, width, height, first, firstX, firstY);
      firstMoments = MomentsOf(first, n);
      sampledFirst = true;
    }
    // The second window's gradients go through the output buffers, summed in place. The first
    // window's moments hold for every step of the level.
    EnsureWindowGradients(w.tiles2, w, level, px, py, hw, hh);
    SampleWindows(*planes[3], planes[4], planes[5], px, py, width, height, second, windowX,
                  windowY);
    return true;
  }
  void middle() {
    DifferenceOfSamples(first, second, n, firstMoments, secondMoments, difference);
    GradientSumOfSamples(firstX, firstY, windowX, windowY, n,
                         GradientGain(firstMoments, secondMoments, n), windowX, windowY);
  }
  // The bottom of a step; false when the iterations stop (lost or not).
  bool end(const StepSums& e, const QV_TrackWorker& w) {
    const float det = e.gxx * e.gyy - e.gxy * e.gxy;
    if (det < w.minimumDeterminant) {
      lost = true;
      return false;
    }
    ++iterations;
    const float dx = (e.gyy * e.ex - e.gxy * e.ey) / det;
    const float dy = (e.gxx * e.ey - e.gxy * e.ex) / det;
    px += dx;
    py += dy;
    if (std::fabs(dx) < w.minimumDisplacement && std::fabs(dy) < w.minimumDisplacement)
      return false;
    return iterations < w.maximumIterations;
  }
  // What follows the iterations, in the parts two windows can share: settle (the last
  // position's test, then that position handed out; false when lost, the result -1), the final
  // window's samples (second), its moments (secondMoments, set by the caller), finalDifference,
  // and result from the sum of the difference's absolute values.
  bool settle(float* x2, float* y2) {
    if (!lost && (OutsideLevel(px, py, hw, hh, limitX, limitY) || std::isnan(px) || std::isnan(py)))
      lost = true;
    *x2 = px;
    *y2 = py;
    return !lost;
  }
  void sampleFinal() { SampleWindow(*planes[3], px, py, width, height, second); }
  void finalDifference() {
    DifferenceOfSamples(first, second, n, firstMoments, secondMoments, difference);
  }
  int32_t result(float absSum, float* residual, const QV_TrackWorker& w) const {
    const float r = absSum / static_cast<float>(n);
    *residual = r;
    if (r > w.maximumResidual) return -1;
    return iterations >= w.maximumIterations ? -1 : 0;
  }
  int32_t finish(float* x2, float* y2, float* residual, const QV_TrackWorker& w) {
    if (!settle(x2, y2)) return -1;
    sampleFinal();
    secondMoments = MomentsOf(second, n);
    finalDifference();
    return result(sumAbsWindow(difference, n), residual, w);
  }

  float x1, y1, px, py;
  int32_t level;
  const QV_FloatImage* planes[6]; // image, gradient x, gradient y of image 1, then of image 2
  float *difference, *windowX, *windowY, *first, *firstX, *firstY, *second;
  int32_t width, height, hw, hh, n;
  float limitX, limitY;
  int32_t iterations;
  bool lost, sampledFirst;
  WindowMoments firstMoments, secondMoments;
};

} // namespace

float sumAbsWindow(const float* window, int32_t n) {
  float s = 0.0f;
  for (int32_t k = 0; k < n; ++k) s += std::fabs(window[k]);
  return s;
}

int32_t trackFeatureWindow(float x1, float y1, float* x2, float* y2, float* residual,
                           const QV_FloatImage& image1, const QV_FloatImage& gradX1,
                           const QV_FloatImage& gradY1, const QV_FloatImage& image2,
                           const QV_FloatImage& gradX2, const QV_FloatImage& gradY2,
                           QV_TrackWorker& worker) {
  const QV_FloatImage* const planes[6] = {&image1, &gradX1, &gradY1, &image2, &gradX2, &gradY2};
  float* const buffers[7] = {worker.difference, worker.windowX, worker.windowY, worker.first,
                             worker.firstX,     worker.firstY,  worker.second};
  WindowTrack run;
  run.start(x1, y1, *x2, *y2, worker.level, planes, buffers, worker);
  while (run.begin(worker)) {
    run.secondMoments = MomentsOf(run.second, run.n);
    run.middle();
    StepSums e;
    NormalEquations(run.difference, run.windowX, run.windowY, &e.gxx, &e.gxy, &e.gyy, &e.ex, &e.ey,
                    run.n);
    if (!run.end(e, worker)) break;
  }
  return run.finish(x2, y2, residual, worker);
}

namespace {

// A feature on its way down the levels, in one of a thread's two window slots.
struct FeatureSlot {
  QV_TrackedFeature* feature = nullptr; // null: the slot is empty
  float t, u, x2, y2, residual;
  int32_t level;
  float* buffers[7];
  WindowTrack run;
  bool finishing = false; // the window's steps are over and its final window is due
};

// Feeds the records order[k] (or k) for k in [next, last] through the levels, as the one-window
// loop does, and writes each one's result when it leaves the slot.
class FeatureFeeder {
public:
  FeatureFeeder(int32_t first, int32_t last, QV_FeatureList* list, const int32_t* order,
                QV_TrackWorker& w)
      : next_(first), last_(last), list_(list), order_(order), w_(w),
        sub_(static_cast<float>(w.subsampling)) {}

  // Puts the next record still tracked into the slot at its coarsest level; false (the slot
  // empty) when none is left.
  bool take(FeatureSlot& s) {
    s.feature = nullptr;
    while (next_ <= last_) {
      QV_TrackedFeature& f = *list_->features[order_ ? order_[next_] : next_];
      ++next_;
      if (f.status < 0) continue;
      s.feature = &f;
      s.t = f.x * w_.scale, s.u = f.y * w_.scale;
      for (int32_t l = 0; l < w_.pyramidLevels; ++l) {
        s.t /= sub_;
        s.u /= sub_;
      }
      s.x2 = s.t, s.y2 = s.u, s.residual = f.residual;
      s.level = w_.pyramidLevels - 1;
      startLevel(s);
      return true;
    }
    return false;
  }
  // The slot's window has stopped: its feature goes down a level, or is written and the slot
  // takes the next record.
  void advance(FeatureSlot& s) { done(s, s.run.finish(&s.x2, &s.y2, &s.residual, w_)); }
  // The same once the slot's window has given its result.
  void done(FeatureSlot& s, int32_t code) {
    s.finishing = false;
    if (code == 0 && s.level > 0) {
      --s.level;
      startLevel(s);
      return;
    }
    write(*s.feature, code == -1, s.x2, s.y2, s.residual);
    take(s);
  }

private:
  void startLevel(FeatureSlot& s) {
    s.t *= sub_;
    s.u *= sub_;
    s.x2 *= sub_;
    s.y2 *= sub_;
    const int32_t l = s.level;
    const QV_FloatImage* const planes[6] = {w_.pyramid1->levels[l], w_.gradX1->levels[l],
                                            w_.gradY1->levels[l],   w_.pyramid2->levels[l],
                                            w_.gradX2->levels[l],   w_.gradY2->levels[l]};
    s.run.start(s.t, s.u, s.x2, s.y2, l, planes, s.buffers, w_);
  }
  void write(QV_TrackedFeature& f, bool lost, float x2, float y2, float residual) const {
    const int32_t W0 = w_.pyramid1->widths[0], H0 = w_.pyramid1->heights[0];
    if (!lost &&
        (x2 < static_cast<float>(w_.border) || x2 > static_cast<float>(W0 - w_.border - 1) ||
         y2 < static_cast<float>(w_.border) || y2 > static_cast<float>(H0 - w_.border - 1)))
      lost = true;
    if (lost) {
      f.x = -1.0f;
      f.y = -1.0f;
      f.status = -1;
    } else {
      const float inverse = 1.0f / w_.scale;
      f.x = x2 * inverse;
      f.y = y2 * inverse;
      f.status = 0;
      f.residual = residual;
    }
  }

  int32_t next_;
  const int32_t last_;
  QV_FeatureList* const list_;
  const int32_t* const order_;
  QV_TrackWorker& w_;
  const float sub_;
};

// Begins the slot's next step, moving on past windows lost before it; false once the slot is
// empty.
bool BeginStep(FeatureSlot& s, FeatureFeeder& feeder, const QV_TrackWorker& w) {
  while (s.feature && !s.run.begin(w)) feeder.advance(s);
  return s.feature != nullptr;
}

} // namespace

void trackFeatureRange(int32_t thread, int32_t first, int32_t last, QV_FeatureList* list,
                       QV_TrackWorker** workers, const int32_t* order) {
  QV_TrackWorker& w = *workers[thread];
  FeatureFeeder feeder(first, last, list, order, w);
  // Two features at a time, a step of each in turn with their window sums in shared passes:
  // the sums are chains of additions in window order, which one window leaves mostly waiting
  // on the adder's latency. (One at a time: the second slot stays empty.)
  FeatureSlot slots[2];
  float* const own[7] = {w.difference, w.windowX, w.windowY, w.first, w.firstX, w.firstY, w.second};
  for (int32_t k = 0; k < 7; ++k) {
    slots[0].buffers[k] = own[k];
    slots[1].buffers[k] = w.pairBuffers + static_cast<int64_t>(k) * w.windowWidth * w.windowHeight;
  }
  feeder.take(slots[0]);
  if (PLKernelLevel(PLKernelFamily::TrackerWindowPairs) >= kPLSimdBaseline) feeder.take(slots[1]);
  // A round takes each slot one step further, or through its final window once its steps are
  // over, the two slots' sums in shared passes whatever each is doing.
  for (;;) {
    bool active[2];
    for (int32_t k = 0; k < 2; ++k) {
      FeatureSlot& slot = slots[k];
      if (slot.finishing) slot.run.sampleFinal();
      active[k] = slot.finishing || BeginStep(slot, feeder, w);
    }
    if (!active[0] && !active[1]) break;
    WindowTrack &ra = slots[0].run, &rb = slots[1].run;
    if (active[0] && active[1])
      MomentsOfTwo(ra.second, rb.second, ra.n, ra.secondMoments, rb.secondMoments);
    for (int32_t k = 0; k < 2; ++k) {
      if (!active[k]) continue;
      WindowTrack& r = slots[k].run;
      if (!active[1 - k]) r.secondMoments = MomentsOf(r.second, r.n);
      if (slots[k].finishing)
        r.finalDifference();
      else
        r.middle();
    }
    StepSums sums[2];
    float absSums[2];
    const bool fa = slots[0].finishing, fb = slots[1].finishing;
    if (active[0] && active[1]) {
      if (!fa && !fb)
        NormalEquationsTwo(ra.difference, ra.windowX, ra.windowY, rb.difference, rb.windowX,
                           rb.windowY, ra.n, sums[0], sums[1]);
      else if (fa && fb)
        SumAbsTwo(ra.difference, rb.difference, ra.n, absSums[0], absSums[1]);
      else if (fb)
        NormalEquationsAndAbs(ra.difference, ra.windowX, ra.windowY, rb.difference, ra.n, sums[0],
                              absSums[1]);
      else
        NormalEquationsAndAbs(rb.difference, rb.windowX, rb.windowY, ra.difference, ra.n, sums[1],
                              absSums[0]);
    } else {
      const int32_t k = active[0] ? 0 : 1;
      WindowTrack& r = slots[k].run;
      if (slots[k].finishing) {
        absSums[k] = sumAbsWindow(r.difference, r.n);
      } else {
        StepSums& e = sums[k];
        NormalEquations(r.difference, r.windowX, r.windowY, &e.gxx, &e.gxy, &e.gyy, &e.ex, &e.ey,
                        r.n);
      }
    }
    for (int32_t k = 0; k < 2; ++k) {
      if (!active[k]) continue;
      FeatureSlot& slot = slots[k];
      if (slot.finishing) {
        feeder.done(slot, slot.run.result(absSums[k], &slot.residual, w));
      } else if (!slot.run.end(sums[k], w)) {
        // The steps are over: a window lost on the way gives its result at once.
        if (slot.run.settle(&slot.x2, &slot.y2))
          slot.finishing = true;
        else
          feeder.done(slot, -1);
      }
    }
  }
}

QV_TrackWorker** createTrackWorkers(const QV_TrackerParams& params, const QV_FloatPyramid* pyramid1,
                                    const QV_FloatPyramid* gradX1, const QV_FloatPyramid* gradY1,
                                    const QV_FloatPyramid* pyramid2, const QV_FloatPyramid* gradX2,
                                    const QV_FloatPyramid* gradY2, float scale, int32_t count) {
  if (count < 0) count = 0;
  auto** workers = static_cast<QV_TrackWorker**>(
      QVMemTryAlloc(static_cast<uint64_t>(count > 0 ? count : 1) * sizeof(QV_TrackWorker*)));
  if (!workers) return nullptr;
  int32_t window = params.windowSize;
  if (window % 2 == 0) ++window;
  const uint64_t n = static_cast<uint64_t>(window) * static_cast<uint64_t>(window);
  for (int32_t i = 0; i < count; ++i) {
    // Two sets of buffers: one per window slot of trackFeatureRange.
    void* block =
        window > 0 ? QVMemTryAlloc(sizeof(QV_TrackWorker) + 2 * kWorkerBuffers * n * sizeof(float))
                   : nullptr;
    if (!block) {
      releaseTrackWorkers(workers, i);
      return nullptr;
    }
    auto* w = new (block) QV_TrackWorker;
    float* buffers = reinterpret_cast<float*>(w + 1);
    w->pyramid1 = pyramid1;
    w->gradX1 = gradX1;
    w->gradY1 = gradY1;
    w->pyramid2 = pyramid2;
    w->gradX2 = gradX2;
    w->gradY2 = gradY2;
    w->difference = buffers;
    w->windowX = buffers + n;
    w->windowY = buffers + 2 * n;
    w->first = buffers + 3 * n;
    w->firstX = buffers + 4 * n;
    w->firstY = buffers + 5 * n;
    w->second = buffers + 6 * n;
    w->pairBuffers = buffers + kWorkerBuffers * n;
    w->pyramidLevels = params.pyramidLevels;
    w->subsampling = params.subsampling;
    w->border = params.border;
    w->windowWidth = window;
    w->windowHeight = window;
    w->maximumIterations = params.maximumIterations;
    w->minimumDeterminant = params.minimumDeterminant;
    w->minimumDisplacement = params.minimumDisplacement;
    w->maximumResidual = params.maximumResidual;
    w->scale = scale;
    w->tiles1 = w->tiles2 = nullptr;
    w->tileScratch = nullptr;
    w->level = 0;
    workers[i] = w;
  }
  return workers;
}

void releaseTrackWorkers(QV_TrackWorker** workers, int32_t count) {
  if (!workers) return;
  for (int32_t i = 0; i < count; ++i) QVMemFree(workers[i]);
  QVMemFree(workers);
}
