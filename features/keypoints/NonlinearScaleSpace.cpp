#include "features/keypoints/NonlinearScaleSpace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "features/numerics/FloatSpans.h"
#include "features/numerics/ParallelBands.h"
#include "features/planes/FeatureKernels.h"
#include "features/planes/FloatFilters.h"
#include "image/core/PLImage.h"
#include "image/core/SimdLevel.h"
#include "image/filtering/Resize.h"
#include "image/pixels/PixelRows.h"

using plpix::ForRowBands;

namespace {

// ---- plane kernels, several lanes at a time (each lane keeps the scalar operations and their
// order, so every vector width gives the same bits) -------------------------------------------

template <int lanes> struct Span {
  typedef typename float_spans::Lanes<lanes>::type V;

  static __attribute__((always_inline)) inline const V& At(const float* p) {
    return *reinterpret_cast<const V*>(p);
  }
  static __attribute__((always_inline)) inline void Splat(V& v, float f) {
    for (int32_t i = 0; i < lanes; ++i) v[i] = f;
  }

  // v[i] = v[i] x f.
  static __attribute__((always_inline)) inline void Scale(float* v, int64_t n, float f) {
    V vf;
    Splat(vf, f);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) *reinterpret_cast<V*>(v + i) = At(v + i) * vf;
    for (; i < n; ++i) v[i] = v[i] * f;
  }

  // out[i] = xx[i] x yy[i] - xy[i] x xy[i].
  static __attribute__((always_inline)) inline void Determinant(const float* xx, const float* yy,
                                                                const float* xy, float* out,
                                                                int64_t n) {
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
      *reinterpret_cast<V*>(out + i) = At(xx + i) * At(yy + i) - At(xy + i) * At(xy + i);
    for (; i < n; ++i) out[i] = xx[i] * yy[i] - xy[i] * xy[i];
  }

  // One interior row of an explicit step, columns 1 .. n: out = L + 0.5 tau x the flow from the
  // left, right, upper and lower neighbours, in that order.
  static __attribute__((always_inline)) inline void DiffusionRow(const float* cu, const float* cp,
                                                                 const float* cd, const float* lu,
                                                                 const float* lp, const float* ld,
                                                                 float* out, int32_t n,
                                                                 float halfTau) {
    V vh;
    Splat(vh, halfTau);
    int32_t x = 1;
    for (; x + lanes <= n + 1; x += lanes) {
      const V cc = At(cp + x), lc = At(lp + x);
      V sum = (cc + At(cp + x - 1)) * (At(lp + x - 1) - lc);
      sum = sum + (cc + At(cp + x + 1)) * (At(lp + x + 1) - lc);
      sum = sum + (cc + At(cu + x)) * (At(lu + x) - lc);
      sum = sum + (cc + At(cd + x)) * (At(ld + x) - lc);
      *reinterpret_cast<V*>(out + x) = lc + vh * sum;
    }
    for (; x <= n; ++x) {
      const float cc = cp[x], lc = lp[x];
      float sum = (cc + cp[x - 1]) * (lp[x - 1] - lc);
      sum = sum + (cc + cp[x + 1]) * (lp[x + 1] - lc);
      sum = sum + (cc + cu[x]) * (lu[x] - lc);
      sum = sum + (cc + cd[x]) * (ld[x] - lc);
      out[x] = lc + halfTau * sum;
    }
  }
};

#if defined(__x86_64__) || defined(__i386__)
PL_TARGET_AVX2 void ScaleAVX2(float* v, int64_t n, float f) { Span<8>::Scale(v, n, f); }
PL_TARGET_AVX2 void DeterminantAVX2(const float* xx, const float* yy, const float* xy, float* out,
                                    int64_t n) {
  Span<8>::Determinant(xx, yy, xy, out, n);
}
PL_TARGET_AVX2 void DiffusionRowAVX2(const float* cu, const float* cp, const float* cd,
                                     const float* lu, const float* lp, const float* ld, float* out,
                                     int32_t n, float halfTau) {
  Span<8>::DiffusionRow(cu, cp, cd, lu, lp, ld, out, n, halfTau);
}
#endif

bool Wide() {
#if defined(__x86_64__) || defined(__i386__)
  return float_spans::UseWideVectors();
#else
  return false;
#endif
}

void ScaleValues(float* v, int64_t n, float f) {
#if defined(__x86_64__) || defined(__i386__)
  if (Wide()) return ScaleAVX2(v, n, f);
#endif
  Span<4>::Scale(v, n, f);
}

void DeterminantValues(const float* xx, const float* yy, const float* xy, float* out, int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (Wide()) return DeterminantAVX2(xx, yy, xy, out, n);
#endif
  Span<4>::Determinant(xx, yy, xy, out, n);
}

void DiffusionRow(const float* cu, const float* cp, const float* cd, const float* lu,
                  const float* lp, const float* ld, float* out, int32_t n, float halfTau) {
#if defined(__x86_64__) || defined(__i386__)
  if (Wide()) return DiffusionRowAVX2(cu, cp, cd, lu, lp, ld, out, n, halfTau);
#endif
  Span<4>::DiffusionRow(cu, cp, cd, lu, lp, ld, out, n, halfTau);
}

constexpr float kLargestStableStep = 0.25f;

bool SameSize(const QV_FloatImage& a, const QV_FloatImage& b) {
  return a.width == b.width && a.height == b.height;
}

void NeedPlanes(std::initializer_list<const QV_FloatImage*> planes) {
  const QV_FloatImage& first = **planes.begin();
  for (const QV_FloatImage* p : planes)
    if (!p->data || p->width < 1 || p->height < 1 || !SameSize(*p, first)) PLThrow(kPLErrInvalid);
}

void ThrowIfFailed(int32_t code) {
  if (code != 0) PLThrow(code);
}

// Rows [first, last] of a plane, as a plane of their own (no copy).
struct RowBand : QV_FloatImage {
  RowBand(const QV_FloatImage& plane, int32_t first, int32_t last) {
    wrap(plane.width, last - first + 1, plane.row(first));
  }
};

void CopyPlane(const QV_FloatImage& src, QV_FloatImage& dst) {
  dst.ensureSize(src.width, src.height, true);
  std::memcpy(dst.data, src.data, static_cast<size_t>(src.pixelCount()) * sizeof(float));
}

void ScalePlane(QV_FloatImage& plane, float factor) {
  ScaleValues(plane.data, plane.pixelCount(), factor);
}

// A true convolution of in along rows with rowKernel, then along columns with columnKernel,
// through temporary.
void FilterSeparable(const QV_FloatImage& in, QV_FloatImage& out, QV_FloatImage& temporary,
                     const FeatureKernel& rowKernel, const FeatureKernel& columnKernel) {
  ThrowIfFailed(convolveRows(in, temporary, rowKernel));
  ThrowIfFailed(convolveColumns(temporary, out, columnKernel));
}

// Scale-1 derivatives with the unnormalised (3, 10, 3) smoothing, as the conductance and the
// contrast factor see the gradient.
void ScaleOneGradients(const QV_FloatImage& in, QV_FloatImage& gradX, QV_FloatImage& gradY,
                       QV_FloatImage& temporary) {
  FeatureKernel derivative, smoothing;
  ComputeDerivativeKernels(1, false, derivative, smoothing);
  FilterSeparable(in, gradX, temporary, derivative, smoothing);
  FilterSeparable(in, gradY, temporary, smoothing, derivative);
}

// The conductance of kind from the derivatives lx, ly into g (planes of one size).
void Conductance(int32_t kind, const QV_FloatImage& lx, const QV_FloatImage& ly, QV_FloatImage& g,
                 float k) {
  if (k == 0.0f) {
    // Every formula is 0/0 where there is no gradient; this is the limit as k falls to 0: flat
    // pixels conduct fully, any gradient stops the flow.
    for (int64_t i = 0; i < g.pixelCount(); ++i)
      g.data[i] = lx.data[i] * lx.data[i] + ly.data[i] * ly.data[i] == 0.0f ? 1.0f : 0.0f;
    return;
  }
  switch (kind) {
  case kConductanceInverse: DiffusivityRational(lx, ly, g, k); break;
  case kConductanceWeickert: DiffusivitySteep(lx, ly, g, k); break;
  case kConductanceCharbonnier: DiffusivityInvSqrt(lx, ly, g, k); break;
  default: DiffusivityExp(lx, ly, g, k); break;
  }
}

// The rows y - 1, y and y + 1 of an image and of its conductance (the outer ones null beyond
// the plane).
struct StepRows {
  const float *lu, *lp, *ld;
  const float *cu, *cp, *cd;
};

// The sum of the flow terms into column x from its neighbours inside the plane, left, right,
// up, down.
float BorderFlow(const StepRows& r, int32_t x, int32_t w) {
  const float cc = r.cp[x], lc = r.lp[x];
  float sum = 0.0f;
  if (x > 0) sum = sum + (cc + r.cp[x - 1]) * (r.lp[x - 1] - lc);
  if (x < w - 1) sum = sum + (cc + r.cp[x + 1]) * (r.lp[x + 1] - lc);
  if (r.lu) sum = sum + (cc + r.cu[x]) * (r.lu[x] - lc);
  if (r.ld) sum = sum + (cc + r.cd[x]) * (r.ld[x] - lc);
  return sum;
}

// One row of an explicit step into out: every pixel but the corners moves by 0.5 tau x its
// flow (gathered in double on the side columns of inner rows).
void StepRow(const StepRows& r, int32_t w, float tau, float* out) {
  const float halfTau = 0.5f * tau;
  const float* lp = r.lp;
  if (!r.lu || !r.ld) {
    out[0] = lp[0];
    out[w - 1] = lp[w - 1];
    for (int32_t x = 1; x < w - 1; ++x) out[x] = lp[x] + halfTau * BorderFlow(r, x, w);
    return;
  }
  out[0] = lp[0] + static_cast<float>(0.5 * static_cast<double>(tau) *
                                      static_cast<double>(BorderFlow(r, 0, w)));
  if (w > 1)
    out[w - 1] = lp[w - 1] + static_cast<float>(0.5 * static_cast<double>(tau) *
                                                static_cast<double>(BorderFlow(r, w - 1, w)));
  if (w > 2) DiffusionRow(r.cu, r.cp, r.cd, r.lu, lp, r.ld, out, w - 2, halfTau);
}

// Row y (0 .. rows - 1 of the image) of planes L and c that hold the image's rows
// [origin, origin + L.height - 1].
StepRows RowsAround(const QV_FloatImage& L, const QV_FloatImage& c, int32_t y, int32_t origin,
                    int32_t rows) {
  const int32_t at = y - origin;
  StepRows r{nullptr, L.row(at), nullptr, nullptr, c.row(at), nullptr};
  if (y > 0) {
    r.lu = L.row(at - 1);
    r.cu = c.row(at - 1);
  }
  if (y < rows - 1) {
    r.ld = L.row(at + 1);
    r.cd = c.row(at + 1);
  }
  return r;
}

// A level's blur (sigma 1): the image operation renormalises the first and last radius + 1
// outputs of a line (radius ceil(4 sigma)), so a band blurred with that many rows more on each
// side gets its own rows exactly as the whole plane would.
constexpr float kLevelBlurSigma = 1.0f;
constexpr int32_t kLevelBlurReach = 4 + 1;

// The build of one level from its starting image, band by band: every band blurs its rows and
// the rows its later stages reach, publishes its own blurred rows, derives the scale-1 gradients
// and the conductance of its rows and of `steps` rows beyond each side, then runs the whole step
// cycle there, each step trusting one row less on each cut side, so that its own rows come out
// as passes over the whole plane would give them.
struct LevelDiffusion {
  const QV_FloatImage* image;
  QV_FloatImage* smoothed;
  QV_FloatImage* out;
  int32_t kind;
  float k;
  const float* taus;
  int32_t steps;
};

void DiffuseLevelRows(int32_t first, int32_t last, const LevelDiffusion* job) {
  const int32_t h = job->image->height, w = job->image->width, n = job->steps;
  const int32_t a = std::max(0, first - n), b = std::min(h - 1, last + n);
  const int32_t sa = std::max(0, a - 1), sb = std::min(h - 1, b + 1);
  const int32_t ba = std::max(0, sa - kLevelBlurReach), bb = std::min(h - 1, sb + kLevelBlurReach);
  QV_FloatImage blurred, temporary, gradX, gradY, conductance, L, S;
  gaussianBlurFloatImage(RowBand(*job->image, ba, bb), blurred, kLevelBlurSigma);
  std::memcpy(job->smoothed->row(first), blurred.row(first - ba),
              static_cast<size_t>(last - first + 1) * w * sizeof(float));
  ScaleOneGradients(RowBand(blurred, sa - ba, sb - ba), gradX, gradY, temporary);
  const RowBand lx(gradX, a - sa, b - sa), ly(gradY, a - sa, b - sa);
  conductance.ensureSize(w, b - a + 1, true);
  Conductance(job->kind, lx, ly, conductance, job->k);
  L.ensureSize(w, b - a + 1, true);
  S.ensureSize(w, b - a + 1, true);
  std::memcpy(L.data, job->image->row(a), static_cast<size_t>(L.pixelCount()) * sizeof(float));
  for (int32_t j = 1; j <= n; ++j) {
    const int32_t from = a == 0 ? 0 : a + j, to = b == h - 1 ? h - 1 : b - j;
    for (int32_t y = from; y <= to; ++y)
      StepRow(RowsAround(L, conductance, y, a, h), w, job->taus[j - 1], S.row(y - a));
    std::swap(L.data, S.data);
  }
  std::memcpy(job->out->row(first), L.row(first - a),
              static_cast<size_t>(last - first + 1) * w * sizeof(float));
}

} // namespace

void determinantOfHessian(const QV_FloatImage& hessXX, const QV_FloatImage& hessYY,
                          const QV_FloatImage& hessXY, QV_FloatImage& out) {
  NeedPlanes({&hessXX, &hessYY, &hessXY});
  out.ensureSize(hessXX.width, hessXX.height, true);
  ForRowBands(out.height, [&](int32_t first, int32_t last) {
    const int64_t begin = static_cast<int64_t>(first) * out.width;
    const int64_t n = static_cast<int64_t>(last - first + 1) * out.width;
    DeterminantValues(hessXX.data + begin, hessYY.data + begin, hessXY.data + begin,
                      out.data + begin, n);
  });
}

namespace {

// The squared scale-1 gradient magnitudes of the interior rows [first + 1, last + 1] (of a
// split over the h - 2 interior rows), each band deriving them from its rows and one more on
// each side; largest[t] := the largest of them.
struct ContrastBands {
  const QV_FloatImage* smoothed;
  QV_FloatImage* squared;
  float* largest;
  int64_t* histograms; // bins per thread
  int64_t* counted;    // per thread
  int64_t bins;
  float hmax;
};

void SquaredGradientRows(int32_t t, int32_t first, int32_t last, const ContrastBands* job) {
  const int32_t w = job->smoothed->width;
  const int32_t y0 = first + 1, y1 = last + 1;
  QV_FloatImage gradX, gradY, temporary;
  ScaleOneGradients(RowBand(*job->smoothed, y0 - 1, y1 + 1), gradX, gradY, temporary);
  float largest = 0.0f;
  for (int32_t y = y0; y <= y1; ++y) {
    const float *gx = gradX.row(y - y0 + 1), *gy = gradY.row(y - y0 + 1);
    float* out = job->squared->row(y);
    for (int32_t x = 1; x < w - 1; ++x) {
      out[x] = gx[x] * gx[x] + gy[x] * gy[x];
      // Only finite magnitudes count: one infinite gradient would make every bin empty.
      if (std::isfinite(out[x])) largest = std::max(largest, out[x]);
    }
  }
  job->largest[t] = largest;
}

void HistogramRows(int32_t t, bool, int32_t first, int32_t last, const ContrastBands* job) {
  const int32_t w = job->smoothed->width;
  const int64_t bins = job->bins;
  int64_t* histogram = job->histograms + t * bins;
  int64_t counted = 0;
  for (int32_t y = first + 1; y <= last + 1; ++y) {
    const float* sq = job->squared->row(y);
    for (int32_t x = 1; x < w - 1; ++x) {
      const float m = std::sqrt(sq[x]);
      if (m == 0.0f || !std::isfinite(m)) continue;
      const float bin = std::floor(m / job->hmax * static_cast<float>(bins));
      // The largest magnitude falls on bins itself and joins the last bin.
      ++histogram[bin < static_cast<float>(bins) ? static_cast<int64_t>(bin) : bins - 1];
      ++counted;
    }
  }
  job->counted[t] = counted;
}

// The contrast factor of an image already blurred.
float ContrastFactorOfSmoothed(const QV_FloatImage& smoothed, float percentile, int64_t bins) {
  const int32_t w = smoothed.width, h = smoothed.height;
  const int32_t rows = h - 2;
  if (rows < 1 || w < 3) return 0.0f; // no interior pixel has a gradient to count
  const int32_t threads = ThreadCountForRows(rows);
  if (bins < 1 || static_cast<uint64_t>(bins) > kQVMemMaxAlloc / sizeof(int64_t) / threads)
    return 0.0f;
  int64_t* histograms =
      static_cast<int64_t*>(QVMemTryAlloc(static_cast<uint64_t>(bins) * threads * sizeof(int64_t)));
  if (!histograms) return 0.0f;
  struct FreeOnExit {
    void* p;
    ~FreeOnExit() { QVMemFree(p); }
  } freeHistograms{histograms};
  std::fill(histograms, histograms + bins * threads, 0);
  QVMemBlock largestBlock(static_cast<uint64_t>(threads) * sizeof(float));
  QVMemBlock countedBlock(static_cast<uint64_t>(threads) * sizeof(int64_t));
  float* largest = largestBlock.as<float>();
  int64_t* counted = countedBlock.as<int64_t>();
  std::fill(largest, largest + threads, 0.0f);
  std::fill(counted, counted + threads, 0);
  QV_FloatImage squared;
  squared.ensureSize(w, h, true);

  ContrastBands job{&smoothed, &squared, largest, histograms, counted, bins, 0.0f};
  ForChunksRaising(threads, rows, [&](int32_t t, int32_t first, int32_t last) {
    SquaredGradientRows(t, first, last, &job);
  });
  float top = 0.0f;
  for (int32_t t = 0; t < threads; ++t) top = std::max(top, largest[t]);
  job.hmax = std::sqrt(top);
  ParallelForRows(threads, rows, &HistogramRows, &job);

  // Counted one by one in single precision, the total would stop growing at 2^24.
  int64_t total = 0;
  for (int32_t t = 0; t < threads; ++t) total += counted[t];
  const float count = static_cast<float>(std::min<int64_t>(total, int64_t(1) << 24));
  const float wanted = count * percentile;
  const uint64_t threshold = wanted > 0.0f ? static_cast<uint64_t>(wanted) : 0;
  if (threshold == 0) return 0.0f;
  uint64_t sum = 0;
  int64_t added = 0;
  while (sum < threshold && added < bins) {
    int64_t inBin = 0;
    for (int32_t t = 0; t < threads; ++t) inBin += histograms[t * bins + added];
    sum += static_cast<uint64_t>(inBin);
    ++added;
  }
  if (sum < threshold) return 0.03f;
  return static_cast<float>(added) / static_cast<float>(bins) * job.hmax;
}

} // namespace

float computeContrastFactor(const QV_FloatImage& image, float percentile, float sigma,
                            int64_t bins) {
  QV_FloatImage smoothed;
  gaussianBlurFloatImage(image, smoothed, sigma);
  return ContrastFactorOfSmoothed(smoothed, percentile, bins);
}

void nonlinearDiffusionStep(QV_FloatImage& image, const QV_FloatImage& conductance,
                            QV_FloatImage& step, float tau) {
  NeedPlanes({&image, &conductance, &step});
  if (image.overlaps(step) || conductance.overlaps(step)) PLThrow(kPLErrInvalid);
  // The stepped image goes to the step plane in one pass (every row reads only the image as it
  // was), then the two planes trade places.
  ForRowBands(image.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y)
      StepRow(RowsAround(image, conductance, y, 0, image.height), image.width, tau, step.row(y));
  });
  if (image.owns && step.owns) {
    std::swap(image.data, step.data);
  } else {
    std::memcpy(image.data, step.data, static_cast<size_t>(image.pixelCount()) * sizeof(float));
  }
}

bool isPrime(int32_t x) {
  if (x <= 1) return false;
  if (x == 2 || x == 3 || x == 5 || x == 7) return true;
  if (x % 2 == 0 || x % 3 == 0 || x % 5 == 0 || x % 7 == 0) return false;
  const int32_t limit = static_cast<int32_t>(std::sqrt(static_cast<double>(x) + 1.0));
  for (int32_t d = 11; d <= limit; d += 2)
    if (x % d == 0) return false;
  return true;
}

int32_t fedStepCount(float T, float tauMax) {
  if (!(T > 0.0f) || !(tauMax > 0.0f) || !std::isfinite(T) || !std::isfinite(tauMax)) return -1;
  const double n = std::ceil(std::sqrt(3.0 * static_cast<double>(T) / tauMax + 0.25) - 0.5 -
                             static_cast<double>(1e-8f)) +
                   0.5;
  // Far beyond any schedule a detector asks for; keeps n x (n + 1) and 4n + 2 in range.
  if (!(n < 1e7)) return -1;
  return static_cast<int32_t>(n);
}

int32_t fedStepSizesForTime(float T, float tauMax, bool reorder, float* out) {
  const int32_t n = fedStepCount(T, tauMax);
  if (n <= 0) return 0;
  const float cycles = static_cast<float>(static_cast<int64_t>(n) * (n + 1)) * tauMax;
  const float scale = static_cast<float>(3.0 * static_cast<double>(T) / cycles);
  return fedStepSizes(n, scale, tauMax, reorder, out);
}

int32_t fedStepSizes(int32_t n, float scale, float tauMax, bool reorder, float* out) {
  if (n <= 0) return 0;
  const float c = static_cast<float>(1.0 / (4.0 * n + 2.0));
  const float h = scale * tauMax * 0.5f;
  // A cycle of one step has nothing to reorder (and the permutation below needs two).
  const bool permute = reorder && n >= 2;
  QVMemBlock scratch;
  if (permute) scratch = QVMemBlock(static_cast<uint64_t>(n) * sizeof(float));
  float* sizes = permute ? scratch.as<float>() : out;
  for (int32_t i = 0; i < n; ++i) {
    const float cosine =
        static_cast<float>(std::cos(static_cast<double>(static_cast<float>(2 * i + 1)) *
                                    std::numbers::pi * static_cast<double>(c)));
    sizes[i] = h / (cosine * cosine);
  }
  if (!permute) return n;
  const int64_t kappa = n / 2;
  int64_t p = static_cast<int64_t>(n) + 1;
  while (!isPrime(static_cast<int32_t>(p))) ++p;
  int64_t k = 0;
  for (int32_t l = 0; l < n; ++l) {
    int64_t index = ((k + 1) * kappa) % p - 1;
    while (index >= n || index < 0) {
      ++k;
      index = ((k + 1) * kappa) % p - 1;
    }
    out[l] = sizes[index];
    ++k;
  }
  return n;
}

void downsampleLevel(const QV_FloatImage& src, QV_FloatImage& dst) {
  NeedPlanes({&src});
  NeedPlanes({&dst});
  PLImage in(src.data, src.width, src.height, 1, kPLPixelFloat, 0);
  PLImage out(dst.data, dst.width, dst.height, 1, kPLPixelFloat, 0);
  ThrowIfFailed(PLResize(in, out, 1, 1.0f));
}

bool RobustFeatDetector::allocateLevels() {
  releaseLevels();
  const int64_t count = static_cast<int64_t>(octaveCount) * sublevelCount;
  if (octaveCount < 1 || sublevelCount < 1 || width < 1 || height < 1 || count > 4096 ||
      !(baseSigma > 0.0f) || !std::isfinite(baseSigma))
    return false;
  levelCount = static_cast<int32_t>(count);
  const uint64_t schedules = static_cast<uint64_t>(std::max<int64_t>(count - 1, 1));
  stepCounts = static_cast<int32_t*>(QVMemTryAlloc(schedules * sizeof(int32_t)));
  stepSizes = static_cast<float**>(QVMemTryAlloc(schedules * sizeof(float*)));
  try {
    if (!stepCounts || !stepSizes) PLThrow(kPLErrMemory);
    std::fill(stepSizes, stepSizes + schedules, nullptr);
    std::fill(stepCounts, stepCounts + schedules, 0);
    levels = new DetectorLevel[static_cast<size_t>(count)];
    int32_t i = 0;
    for (int32_t o = 0; o < octaveCount; ++o) {
      const float f = static_cast<float>(1.0 / std::pow(2.0, o));
      const int32_t w = static_cast<int32_t>(static_cast<float>(width) * f);
      const int32_t h = static_cast<int32_t>(static_cast<float>(height) * f);
      if (w < 1 || h < 1) PLThrow(kPLErrInvalid);
      for (int32_t j = 0; j < sublevelCount; ++j, ++i) {
        DetectorLevel& level = levels[i];
        for (QV_FloatImage* plane :
             {&level.gradX, &level.gradY, &level.hessXX, &level.hessXY, &level.hessYY,
              &level.conductance, &level.image, &level.smoothed, &level.step, &level.determinant})
          plane->ensureSize(w, h, true);
        level.sigma = static_cast<float>(std::pow(2.0, static_cast<double>(j) / sublevelCount + o) *
                                         baseSigma);
        level.sigmaSize = static_cast<int64_t>(level.sigma + 0.5f);
        level.evolutionTime =
            static_cast<float>(0.5 * static_cast<double>(level.sigma * level.sigma));
        level.octave = o;
        level.sublevel = j;
      }
    }
    for (int32_t l = 1; l < levelCount; ++l) {
      const float T = levels[l].evolutionTime - levels[l - 1].evolutionTime;
      const int32_t n = fedStepCount(T, kLargestStableStep);
      if (n < 0) PLThrow(kPLErrInvalid);
      stepSizes[l - 1] =
          static_cast<float*>(QVMemTryAlloc(static_cast<uint64_t>(std::max(n, 1)) * sizeof(float)));
      if (!stepSizes[l - 1]) PLThrow(kPLErrMemory);
      stepCounts[l - 1] = fedStepSizesForTime(T, kLargestStableStep, true, stepSizes[l - 1]);
    }
  } catch (PLErr) {
    releaseLevels();
    return false;
  }
  return true;
}

void RobustFeatDetector::releaseLevels() {
  if (stepSizes)
    for (int32_t i = 0; i + 1 < levelCount; ++i) QVMemFree(stepSizes[i]);
  QVMemFree(stepSizes);
  QVMemFree(stepCounts);
  delete[] levels;
  stepSizes = nullptr;
  stepCounts = nullptr;
  levels = nullptr;
  levelCount = 0;
}

bool RobustFeatDetector::buildScaleSpace(const QV_FloatImage& input) {
  if (levelCount == 0) return false;
  if (!input.data || input.width != width || input.height != height) PLThrow(kPLErrInvalid);
  DetectorLevel& first = levels[0];
  gaussianBlurFloatImage(input, first.image, baseSigma);
  CopyPlane(first.image, first.smoothed);
  // The factor's own blur (sigma 1) is level 0's when baseSigma is 1.
  contrastFactor = baseSigma == 1.0f
                       ? ContrastFactorOfSmoothed(first.image, contrastPercentile, contrastBins)
                       : computeContrastFactor(input, contrastPercentile, 1.0f, contrastBins);

  for (int32_t i = 1; i < levelCount; ++i) {
    DetectorLevel& level = levels[i];
    const DetectorLevel& previous = levels[i - 1];
    // The level starts from the previous one's image, reduced when the octave changes.
    const QV_FloatImage* start = &previous.image;
    if (level.octave > previous.octave) {
      downsampleLevel(previous.image, level.image);
      contrastFactor = static_cast<float>(static_cast<double>(contrastFactor) * 0.75);
      start = &level.image;
    }
    if (!std::isfinite(contrastFactor)) PLThrow(kPLErrInvalid);
    // Bands at least three times as tall as the rows they reach beyond themselves.
    const int32_t steps = stepCounts[i - 1];
    const int32_t h = level.smoothed.height;
    const int32_t reach = steps + 1 + kLevelBlurReach;
    const int32_t threads = std::max(1, std::min(ThreadCountForRows(h), h / (3 * reach)));
    const LevelDiffusion job{.image = start,
                             .smoothed = &level.smoothed,
                             .out = &level.step,
                             .kind = conductanceKind,
                             .k = contrastFactor,
                             .taus = stepSizes[i - 1],
                             .steps = steps};
    ForChunksRaising(threads, h, [&](int32_t, int32_t first, int32_t last) {
      DiffuseLevelRows(first, last, &job);
    });
    // The diffused image went to the step plane.
    std::swap(level.image.data, level.step.data);
  }
  return true;
}

namespace {

void LevelDerivatives(const RobustFeatDetector& detector, DetectorLevel& level) {
  const float ratio = static_cast<float>(std::pow(2.0, static_cast<double>(level.octave)));
  const int32_t s = static_cast<int32_t>(level.sigma * detector.derivativeFactor / ratio + 0.5f);
  FeatureKernel derivative, smoothing;
  ComputeDerivativeKernels(s, true, derivative, smoothing);
  // Once the level is built its image and step are spent: the Hessians along the axes take
  // their memory, and the determinant's plane serves as the filters' temporary until the
  // determinant is computed.
  std::swap(level.hessXX.data, level.image.data);
  std::swap(level.hessXX.owns, level.image.owns);
  std::swap(level.hessYY.data, level.step.data);
  std::swap(level.hessYY.owns, level.step.owns);
  QV_FloatImage& temporary = level.determinant;
  FilterSeparable(level.smoothed, level.gradX, temporary, derivative, smoothing);
  FilterSeparable(level.smoothed, level.gradY, temporary, smoothing, derivative);
  FilterSeparable(level.gradX, level.hessXX, temporary, derivative, smoothing);
  FilterSeparable(level.gradY, level.hessYY, temporary, smoothing, derivative);
  FilterSeparable(level.gradX, level.hessXY, temporary, smoothing, derivative);
  // Plain products: the channel scaling of the image operations floors values at the smallest
  // normal float and would wipe out every negative derivative.
  ScalePlane(level.gradX, static_cast<float>(s));
  ScalePlane(level.gradY, static_cast<float>(s));
  ScalePlane(level.hessXX, static_cast<float>(s * s));
  ScalePlane(level.hessXY, static_cast<float>(s * s));
  ScalePlane(level.hessYY, static_cast<float>(s * s));
}

} // namespace

void RobustFeatDetector::computeDerivatives() {
  // A level's filters are short passes over one plane: the levels go side by side, each on one
  // thread, rather than every pass splitting its rows.
  ForChunksRaising(ThreadCountForItems(levelCount), levelCount,
                   [&](int32_t, int32_t first, int32_t last) {
                     for (int32_t i = first; i <= last; ++i) LevelDerivatives(*this, levels[i]);
                   });
}
