#include "features/KLTTracking.h"

#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "features/FloatSpans.h"
#include "features/GlobalConstraintEstimator.h"
#include "features/GradientTiles.h"
#include "image/core/QVMem.h"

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
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi" // wide vectors never cross a call here (always inlined)
// What the samples of window columns i .. i + 7 at x share on every row: their source columns,
// their fractions and whether the eight sit side by side (nearly always).
struct EightColumns {
  __m256i ix, ix1;
  __m256 fx, gx;
  int32_t ix0;
  bool sideBySide;
};
__attribute__((target("avx2"), always_inline)) inline EightColumns ColumnsAt(float x, int32_t i) {
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 px = _mm256_add_ps(
      _mm256_set1_ps(x), _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(i), iota)));
  EightColumns c;
  c.ix = _mm256_cvttps_epi32(px);
  c.fx = _mm256_sub_ps(px, _mm256_cvtepi32_ps(c.ix));
  c.gx = _mm256_sub_ps(_mm256_set1_ps(1.0f), c.fx);
  c.ix0 = _mm256_cvtsi256_si32(c.ix);
  const __m256i run = _mm256_add_epi32(_mm256_set1_epi32(c.ix0), iota);
  c.sideBySide =
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(c.ix, run))) == 0xff;
  c.ix1 = _mm256_add_epi32(c.ix, _mm256_set1_epi32(1));
  return c;
}

// Window columns c of one window row (source row offset rowOffset, its fraction fy in vfy and
// 1 - fy in gy) of every plane, stored from out offset o on.
template <int count>
__attribute__((target("avx2"), always_inline)) inline void SampleEightColumns(
    const float* const* data, const EightColumns& c, __m256 gy, __m256 vfy, int64_t rowOffset,
    int64_t stride, float* const* outs, int64_t o) {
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
    const __m256 v = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w00, a00), _mm256_mul_ps(w10, a10)),
                      _mm256_mul_ps(w01, a01)),
        _mm256_mul_ps(w11, a11));
    _mm256_storeu_ps(outs[p] + o, v);
  }
}

// Window columns i .. i + 7 of every row of count planes, their shared values taken once.
template <int count>
__attribute__((target("avx2"), always_inline)) inline void SampleColumnGroup(
    const float* const* data, int64_t stride, float x, float y, int32_t i, int32_t hw,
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
__attribute__((target("avx2"), always_inline)) inline void SampleColumnGroupOf(
    int32_t count, const float* const* data, int64_t stride, float x, float y, int32_t i,
    int32_t hw, int32_t hh, float* const* outs) {
  if (count == 3) SampleColumnGroup<3>(data, stride, x, y, i, hw, hh, outs);
  else if (count == 1) SampleColumnGroup<1>(data, stride, x, y, i, hw, hh, outs);
  else SampleColumnGroup<2>(data, stride, x, y, i, hw, hh, outs);
}

// The window at (x, y) of count planes of one size that it lies inside (WindowInside), eight
// window columns a time: each sample is sampleBilinearInside's, its weights and sum in the same
// order. Columns whose eight pixels sit side by side (nearly all) load them; others gather them.
__attribute__((target("avx2"))) void SampleWindowsInsideAVX2(const QV_FloatImage* const* planes,
                                                             int32_t count, float x, float y,
                                                             int32_t hw, int32_t hh,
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
#pragma GCC diagnostic pop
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
void EnsureWindowGradients(QV_GradientTiles* tiles, const QV_TrackWorker& worker, float x, float y,
                           int32_t hw, int32_t hh) {
  if (!tiles) return;
  tiles->ensure(worker.level, static_cast<int32_t>(x - static_cast<float>(hw)),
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
                       const QV_FloatImage& image1, const QV_FloatImage& image2, float x1,
                       float y1, float x2, float y2, int32_t width, int32_t height, float* outX,
                       float* outY) {
  const int32_t n = width * height;
  QVMemBlock block(static_cast<uint64_t>(n) * 6 * sizeof(float));
  float* g1 = block.as<float>();
  float *g2 = g1 + n, *fx = g2 + n, *fy = fx + n, *sx = fy + n, *sy = sx + n;
  SampleWindows(image1, &gradX1, &gradY1, x1, y1, width, height, g1, fx, fy);
  SampleWindows(image2, &gradX2, &gradY2, x2, y2, width, height, g2, sx, sy);
  GradientSumOfSamples(fx, fy, sx, sy, n, GradientGain(MomentsOf(g1, n), MomentsOf(g2, n), n),
                       outX, outY);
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
  const int32_t width = worker.windowWidth, height = worker.windowHeight;
  const int32_t hw = width / 2, hh = height / 2, n = width * height;
  // Both images are measured against the first one's size.
  const float limitX = static_cast<float>(image1.width) - kEdge;
  const float limitY = static_cast<float>(image1.height) - kEdge;
  float px = *x2, py = *y2;
  int32_t iterations = 0;
  bool lost = false, sampledFirst = false;
  WindowMoments firstMoments;
  for (;;) {
    if (OutsideLevel(x1, y1, hw, hh, limitX, limitY) ||
        OutsideLevel(px, py, hw, hh, limitX, limitY) || std::isnan(px) || std::isnan(py)) {
      lost = true;
      break;
    }
    if (!sampledFirst) {
      EnsureWindowGradients(worker.tiles1, worker, x1, y1, hw, hh);
      SampleWindows(image1, &gradX1, &gradY1, x1, y1, width, height, worker.first, worker.firstX,
                    worker.firstY);
      firstMoments = MomentsOf(worker.first, n);
      sampledFirst = true;
    }
    // The second window's gradients go through the output buffers, summed in place. The first
    // window's moments hold for every step of the level.
    EnsureWindowGradients(worker.tiles2, worker, px, py, hw, hh);
    SampleWindows(image2, &gradX2, &gradY2, px, py, width, height, worker.second, worker.windowX,
                  worker.windowY);
    const WindowMoments secondMoments = MomentsOf(worker.second, n);
    DifferenceOfSamples(worker.first, worker.second, n, firstMoments, secondMoments,
                        worker.difference);
    GradientSumOfSamples(worker.firstX, worker.firstY, worker.windowX, worker.windowY, n,
                         GradientGain(firstMoments, secondMoments, n), worker.windowX,
                         worker.windowY);
    float gxx, gxy, gyy, ex, ey;
    NormalEquations(worker.difference, worker.windowX, worker.windowY, &gxx, &gxy, &gyy, &ex, &ey,
                    n);
    const float det = gxx * gyy - gxy * gxy;
    if (det < worker.minimumDeterminant) {
      lost = true;
      break;
    }
    ++iterations;
    const float dx = (gyy * ex - gxy * ey) / det;
    const float dy = (gxx * ey - gxy * ex) / det;
    px += dx;
    py += dy;
    if (std::fabs(dx) < worker.minimumDisplacement && std::fabs(dy) < worker.minimumDisplacement)
      break;
    if (iterations >= worker.maximumIterations) break;
  }
  if (!lost && (OutsideLevel(px, py, hw, hh, limitX, limitY) || std::isnan(px) || std::isnan(py)))
    lost = true;
  *x2 = px;
  *y2 = py;
  if (lost) return -1;
  SampleWindow(image2, px, py, width, height, worker.second);
  DifferenceOfSamples(worker.first, worker.second, n, firstMoments, MomentsOf(worker.second, n),
                      worker.difference);
  const float r = sumAbsWindow(worker.difference, n) / static_cast<float>(n);
  *residual = r;
  if (r > worker.maximumResidual) return -1;
  return iterations >= worker.maximumIterations ? -1 : 0;
}

void trackFeatureRange(int32_t thread, int32_t first, int32_t last, QV_FeatureList* list,
                       QV_TrackWorker** workers, const int32_t* order) {
  QV_TrackWorker& w = *workers[thread];
  const float sub = static_cast<float>(w.subsampling);
  const int32_t W0 = w.pyramid1->widths[0], H0 = w.pyramid1->heights[0];
  for (int32_t k = first; k <= last; ++k) {
    QV_TrackedFeature& f = *list->features[order ? order[k] : k];
    if (f.status < 0) continue;
    float t = f.x * w.scale, u = f.y * w.scale;
    for (int32_t l = 0; l < w.pyramidLevels; ++l) {
      t /= sub;
      u /= sub;
    }
    float x2 = t, y2 = u, residual = f.residual;
    bool lost = false;
    for (int32_t level = w.pyramidLevels - 1; level >= 0; --level) {
      t *= sub;
      u *= sub;
      x2 *= sub;
      y2 *= sub;
      w.level = level;
      if (trackFeatureWindow(t, u, &x2, &y2, &residual, *w.pyramid1->levels[level],
                             *w.gradX1->levels[level], *w.gradY1->levels[level],
                             *w.pyramid2->levels[level], *w.gradX2->levels[level],
                             *w.gradY2->levels[level], w) == -1) {
        lost = true;
        break;
      }
    }
    if (!lost && (x2 < static_cast<float>(w.border) ||
                  x2 > static_cast<float>(W0 - w.border - 1) ||
                  y2 < static_cast<float>(w.border) || y2 > static_cast<float>(H0 - w.border - 1)))
      lost = true;
    if (lost) {
      f.x = -1.0f;
      f.y = -1.0f;
      f.status = -1;
    } else {
      const float inverse = 1.0f / w.scale;
      f.x = x2 * inverse;
      f.y = y2 * inverse;
      f.status = 0;
      f.residual = residual;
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
    void* block = window > 0 ? QVMemTryAlloc(sizeof(QV_TrackWorker) + kWorkerBuffers * n * sizeof(float))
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
