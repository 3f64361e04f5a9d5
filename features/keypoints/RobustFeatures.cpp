#include "features/keypoints/RobustFeatures.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "features/numerics/FloatSpans.h"
#include "features/numerics/ParallelBands.h"
#include "features/numerics/TalvixMatrix.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/core/PLImage.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/Resize.h"
#include "image/pixels/ChannelImages.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kLog2e = 1.4426950216293335f;
constexpr int32_t kDescriptorLength = 64;

void ThrowIfFailed(int32_t code) {
  if (code != 0) PLThrow(code);
}

float OctaveRatio(int64_t octave) {
  return static_cast<float>(std::pow(2.0, static_cast<double>(octave)));
}

// The index (int)v when it names one of n samples, else -1 (also for a v that is not a number).
int32_t TruncIndex(double v, int32_t n) {
  return v > -1.0 && v < static_cast<double>(n) ? static_cast<int32_t>(v) : -1;
}

// A sample of a plane, 0 outside it: the gradients are 0 near the border anyway, and rotated
// description patterns may reach past it.
float SampleOrZero(const QV_FloatImage& plane, int32_t x, int32_t y) {
  return x >= 0 && y >= 0 && x < plane.width && y < plane.height ? plane.row(y)[x] : 0.0f;
}

// Point indices bucketed on a square grid over the working image, so that the points within a
// reach of a position are found among the 3 x 3 cells around it instead of among all points.
class PointGrid {
public:
  PointGrid(float width, float height, float reach, int32_t capacity) {
    // A little more than the reach, so that rounding never puts two points within reach of each
    // other two cells apart; no more than 1024 cells along the longer side.
    const float longer = std::max(std::max(width, height), 1.0f);
    cell_ = std::max(reach * 1.01f, longer / 1024.0f);
    if (!(cell_ > 0.0f) || !std::isfinite(cell_)) cell_ = longer;
    cols_ = static_cast<int32_t>(std::max(width, 1.0f) / cell_) + 1;
    rows_ = static_cast<int32_t>(std::max(height, 1.0f) / cell_) + 1;
    heads_ = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(cols_) * rows_, sizeof(int32_t)));
    next_ =
        QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(std::max(capacity, 1)), sizeof(int32_t)));
    std::fill(heads_.as<int32_t>(), heads_.as<int32_t>() + static_cast<int64_t>(cols_) * rows_, -1);
  }

  void insert(int32_t index, float x, float y) {
    int32_t& head = heads_.as<int32_t>()[cellOf(x, y)];
    next_.as<int32_t>()[index] = head;
    head = index;
  }

  void remove(int32_t index, float x, float y) {
    int32_t* link = &heads_.as<int32_t>()[cellOf(x, y)];
    int32_t* next = next_.as<int32_t>();
    while (*link >= 0 && *link != index) link = &next[*link];
    if (*link == index) *link = next[index];
  }

  // visit(index) for every point in the cells around (x, y), in no set order.
  template <class Visit> void visitNear(float x, float y, Visit&& visit) const {
    const int32_t cx = coord(x, cols_), cy = coord(y, rows_);
    const int32_t* heads = heads_.as<int32_t>();
    const int32_t* next = next_.as<int32_t>();
    for (int32_t gy = std::max(cy - 1, 0); gy <= std::min(cy + 1, rows_ - 1); ++gy)
      for (int32_t gx = std::max(cx - 1, 0); gx <= std::min(cx + 1, cols_ - 1); ++gx)
        for (int32_t i = heads[static_cast<int64_t>(gy) * cols_ + gx]; i >= 0; i = next[i])
          visit(i);
  }

private:
  int32_t coord(float v, int32_t n) const {
    const float t = v / cell_;
    if (!(t > 0.0f)) return 0;
    return t < static_cast<float>(n - 1) ? static_cast<int32_t>(t) : n - 1;
  }
  int64_t cellOf(float x, float y) const {
    return static_cast<int64_t>(coord(y, rows_)) * cols_ + coord(x, cols_);
  }

  float cell_ = 1.0f;
  int32_t cols_ = 1;
  int32_t rows_ = 1;
  QVMemBlock heads_;
  QVMemBlock next_;
};

float SquaredDistance(float ax, float ay, float bx, float by) {
  const float dx = ax - bx, dy = ay - by;
  return dx * dx + dy * dy;
}

// Flags, one per candidate, all set.
QVMemBlock KeepFlags(int32_t count) {
  QVMemBlock flags(static_cast<uint64_t>(std::max(count, 1)));
  std::memset(flags.get(), 1, static_cast<size_t>(std::max(count, 1)));
  return flags;
}

// Orientation weights G(a, b) = exp(-(a^2 + b^2) / 12.5) / (12.5 pi), a, b = 0..6.
struct OrientationWeights {
  float g[7][7];
  OrientationWeights() {
    for (int a = 0; a < 7; ++a)
      for (int b = 0; b < 7; ++b)
        g[a][b] = static_cast<float>(std::exp(-static_cast<double>(a * a + b * b) / 12.5) /
                                     (12.5 * std::numbers::pi));
  }
};
const OrientationWeights kOrientationWeights;

// The sampling step of a candidate's level ((int)(size / 2 / 2^octave + 0.5), formed in double)
// and its position in the level's pixels.
struct LevelFrame {
  int32_t s;
  float xf, yf;
  explicit LevelFrame(const RobustKeypoint& p) {
    const float ratio = OctaveRatio(p.octave);
    s = static_cast<int32_t>(
        static_cast<float>(static_cast<double>(p.size) * 0.5 / static_cast<double>(ratio) + 0.5));
    xf = p.x / ratio;
    yf = p.y / ratio;
  }
};

// ---- orientation windows and descriptor weights, several lanes at a time --------------------
//
// Both keep the scalar operations and their order per lane, so that every lane width gives the
// same bits.

constexpr int32_t kOrientationSlots = 112; // the 109 samples, padded to whole vectors
constexpr int32_t kWindowSlots = 48;       // the 42 windows, padded to whole vectors
constexpr int32_t kGridSide = 24;
constexpr int32_t kBlockSamples = 81;
constexpr int32_t kBlocks = 16;

// The smallest float not below v: for a float a, (double)a < v exactly when a < FloatAbove(v).
float FloatAbove(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, INFINITY);
  return f;
}

// The orientation windows: arcs of pi / 3 starting every 0.15 radians (the start summed in
// float), window w holding the samples with lo1 < angle < hi1 or lo2 < angle < hi2. An arc that
// passes 2 pi holds (0, its end) and (its start, 2 pi); padding windows hold nothing.
struct OrientationWindows {
  alignas(32) float lo1[kWindowSlots];
  alignas(32) float hi1[kWindowSlots];
  alignas(32) float lo2[kWindowSlots];
  alignas(32) float hi2[kWindowSlots];
  int32_t count = 0;
  OrientationWindows() {
    for (int32_t w = 0; w < kWindowSlots; ++w) {
      lo1[w] = lo2[w] = INFINITY;
      hi1[w] = hi2[w] = -INFINITY;
    }
    for (float o = 0.0f; o < kTwoPi; o += 0.15f, ++count) {
      double e = static_cast<double>(o) + std::numbers::pi / 3.0;
      if (e > kTwoPi) e = static_cast<double>(o) - 5.0 * std::numbers::pi / 3.0;
      hi1[count] = FloatAbove(e);
      if (static_cast<double>(o) < e) {
        lo1[count] = o;
      } else {
        lo1[count] = 0.0f;
        lo2[count] = o;
        hi2[count] = FloatAbove(kTwoPi);
      }
    }
  }
};
const OrientationWindows kWindows;

// Vectors are passed by reference only, so that no function takes or returns a wide vector in
// registers.
template <int lanes>
__attribute__((always_inline)) inline const typename float_spans::Lanes<lanes>::type&
Load(const float* p) {
  return *reinterpret_cast<const typename float_spans::Lanes<lanes>::type*>(p);
}

// The vectors DirectionOf works on: float_spans' of 4 and 8 lanes, which may sit at any float
// address, and one-lane "vectors" for the scalar form. (Named through a trait: a template
// argument would drop the alignment.)
template <int lanes> struct DirectionLanes { typedef typename float_spans::Lanes<lanes>::type V; };
template <> struct DirectionLanes<1> { typedef float V __attribute__((vector_size(4))); };
template <int lanes> using DirectionVector = typename DirectionLanes<lanes>::V;

// The direction of (x, y), lane by lane, as gradientAngle states (the scalar form is this with
// one-lane "vectors").
template <int lanes>
__attribute__((always_inline)) inline void
DirectionOf(const DirectionVector<lanes>& x, const DirectionVector<lanes>& y,
            const DirectionVector<lanes>& zero, const DirectionVector<lanes>& one,
            const DirectionVector<lanes>& magnitudeBits, DirectionVector<lanes>& out) {
  typedef DirectionVector<lanes> V;
  typedef decltype(x > x) Mask;
  V c[8];
  const float constants[8] = {0.41421356f,       0.78539816f,       8.05374449538e-2f,
                              1.38776856032e-1f, 1.99777106478e-1f, 3.33329491539e-1f,
                              1.5707964f,        3.1415927f};
  for (int32_t k = 0; k < 8; ++k) c[k] = zero + constants[k];
  const V ax =
      reinterpret_cast<V>(reinterpret_cast<Mask>(x) & reinterpret_cast<Mask>(magnitudeBits));
  const V ay =
      reinterpret_cast<V>(reinterpret_cast<Mask>(y) & reinterpret_cast<Mask>(magnitudeBits));
  const V larger = ax > ay ? ax : ay, smaller = ax > ay ? ay : ax;
  const V t = larger > zero ? smaller / larger : zero;
  // atan on [0, 1]: above tan(pi / 8) about pi / 4 through (t - 1) / (t + 1).
  const Mask far = t > c[0];
  const V u = far ? (t - one) / (t + one) : t;
  const V z = u * u;
  V a = (((c[2] * z - c[3]) * z + c[4]) * z - c[5]) * z * u + u;
  a = (far ? c[1] : zero) + a;
  a = ay > ax ? c[6] - a : a;
  a = x < zero ? c[7] - a : a;
  out = y < zero ? (c[7] + c[7]) - a : a;
}

// angle[k] := the direction of sample k; sumX[w], sumY[w] := the sums of rx and ry over the
// samples in window w, in sample order (a sample outside adds +0, which changes no sum that
// started at +0). n is a whole number of vectors; padding samples are (0, 0) and join no window.
template <int lanes>
__attribute__((always_inline)) inline void WindowSumsSpan(const float* rx, const float* ry,
                                                          float* angle, int32_t n, float* sumX,
                                                          float* sumY) {
  typedef typename float_spans::Lanes<lanes>::type V;
  constexpr int32_t kVectors = kWindowSlots / lanes;
  {
    V zero, one, magnitude;
    for (int32_t i = 0; i < lanes; ++i) {
      zero[i] = 0.0f;
      one[i] = 1.0f;
      magnitude[i] = std::bit_cast<float>(0x7fffffff);
    }
    for (int32_t k = 0; k < n; k += lanes)
      DirectionOf<lanes>(Load<lanes>(rx + k), Load<lanes>(ry + k), zero, one, magnitude,
                         *reinterpret_cast<V*>(angle + k));
  }
  V sx[kVectors], sy[kVectors];
  for (int32_t w = 0; w < kVectors; ++w)
    for (int32_t i = 0; i < lanes; ++i) sx[w][i] = sy[w][i] = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    V a, xs, ys;
    for (int32_t i = 0; i < lanes; ++i) {
      a[i] = angle[k];
      xs[i] = rx[k];
      ys[i] = ry[k];
    }
    typedef decltype(a > a) Mask;
    const Mask x = reinterpret_cast<Mask>(xs);
    const Mask y = reinterpret_cast<Mask>(ys);
    for (int32_t w = 0; w < kVectors; ++w) {
      const int32_t at = w * lanes;
      const Mask in =
          ((a > Load<lanes>(kWindows.lo1 + at)) & (a < Load<lanes>(kWindows.hi1 + at))) |
          ((a > Load<lanes>(kWindows.lo2 + at)) & (a < Load<lanes>(kWindows.hi2 + at)));
      sx[w] = sx[w] + reinterpret_cast<V>(x & in);
      sy[w] = sy[w] + reinterpret_cast<V>(y & in);
    }
  }
  for (int32_t w = 0; w < kVectors; ++w) {
    *reinterpret_cast<V*>(sumX + w * lanes) = sx[w];
    *reinterpret_cast<V*>(sumY + w * lanes) = sy[w];
  }
}

// What the descriptor of one point reads: its level's gradients, its sampling step s, its
// position in the level and its axes.
struct DescriptorFrame {
  const QV_FloatImage* gradX;
  const QV_FloatImage* gradY;
  int32_t s;
  float xf, yf, co, si;
};

// The gradients at (sx, sy), bilinear from the taps at (int)((sx - 0.5) + 0.5) and
// (int)((sx + 0.5) + 0.5) (likewise in y); taps outside the level read 0, positions far outside
// (or not numbers) read nothing.
void SampleGradients(const DescriptorFrame& f, float sx, float sy, float* rx, float* ry) {
  *rx = *ry = 0.0f;
  const float tx = (sx - 0.5f) + 0.5f, ty = (sy - 0.5f) + 0.5f;
  if (!(std::fabs(tx) < 1e9f && std::fabs(ty) < 1e9f)) return;
  const int32_t x1 = static_cast<int32_t>(tx), y1 = static_cast<int32_t>(ty);
  const int32_t x2 = static_cast<int32_t>((sx + 0.5f) + 0.5f);
  const int32_t y2 = static_cast<int32_t>((sy + 0.5f) + 0.5f);
  const float fx = sx - static_cast<float>(x1), fy = sy - static_cast<float>(y1);
  const float w11 = (1.0f - fx) * (1.0f - fy), w21 = fx * (1.0f - fy);
  const float w12 = (1.0f - fx) * fy, w22 = fx * fy;
  const QV_FloatImage &gx = *f.gradX, &gy = *f.gradY;
  *rx = w11 * SampleOrZero(gx, x1, y1) + w21 * SampleOrZero(gx, x2, y1) +
        w12 * SampleOrZero(gx, x1, y2) + w22 * SampleOrZero(gx, x2, y2);
  *ry = w11 * SampleOrZero(gy, x1, y1) + w21 * SampleOrZero(gy, x2, y1) +
        w12 * SampleOrZero(gy, x1, y2) + w22 * SampleOrZero(gy, x2, y2);
}

// When every lane's flag (offsets[4]) is set: taps[0..3] := gradX and taps[4..7] := gradY at
// the four tap offsets (offsets[0..3], in samples), lane by lane; true. Otherwise false and
// nothing read.
bool GatherTaps8(const float* gradX, const float* gradY, const int32_t (*offsets)[8],
                 float (*taps)[8]);

template <int lanes>
bool GatherTaps(const float* gradX, const float* gradY, const int32_t (*offsets)[lanes],
                float (*taps)[lanes]) {
#if defined(__x86_64__) || defined(__i386__)
  if constexpr (lanes == 8) return GatherTaps8(gradX, gradY, offsets, taps);
#endif
  for (int32_t i = 0; i < lanes; ++i)
    if (!offsets[4][i]) return false;
  for (int32_t t = 0; t < 4; ++t)
    for (int32_t i = 0; i < lanes; ++i) {
      taps[t][i] = gradX[offsets[t][i]];
      taps[4 + t][i] = gradY[offsets[t][i]];
    }
  return true;
}

// The 24 x 24 sample grid of a point (k, l = -12..11, row k at (k + 12) x 24): positions and the
// gradients turned into the point's axes (along: ry co - rx si, across: rx co + ry si).
template <int lanes>
__attribute__((always_inline)) inline void SampleGridSpan(const DescriptorFrame& f, float* sampleX,
                                                          float* sampleY, float* along,
                                                          float* across) {
  typedef typename float_spans::Lanes<lanes>::type V;
  const int32_t w = f.gradX->width, h = f.gradX->height;
  V xf, yf, co, si, half, one;
  for (int32_t i = 0; i < lanes; ++i) {
    xf[i] = f.xf;
    yf[i] = f.yf;
    co[i] = f.co;
    si[i] = f.si;
    half[i] = 0.5f;
    one[i] = 1.0f;
  }
  alignas(32) float taps[8][lanes];
  typedef decltype(one > one) Ints;
  Ints width, height;
  V zero, lowest, highest;
  for (int32_t i = 0; i < lanes; ++i) {
    width[i] = w;
    height[i] = h;
    zero[i] = 0.0f;
    lowest[i] = -1.0f;
    highest[i] = 1e9f;
  }
  for (int32_t k = -12; k < 12; ++k) {
    V ks;
    for (int32_t i = 0; i < lanes; ++i) ks[i] = static_cast<float>(k * f.s);
    for (int32_t l0 = -12; l0 < 12; l0 += lanes) {
      V ls;
      for (int32_t i = 0; i < lanes; ++i) ls[i] = static_cast<float>((l0 + i) * f.s);
      const V sx = xf - ls * si + ks * co;
      const V sy = yf + ls * co + ks * si;
      const V tx = (sx - half) + half, ty = (sy - half) + half;
      const V tx2 = (sx + half) + half, ty2 = (sy + half) + half;
      // A lane whose four taps lie inside the level takes the vector form; when one does not
      // (or its position is not a number) each sample is taken on its own. Positions are held
      // to [-1, 1e9] first, so that every lane converts.
      const V hx = tx < highest ? tx : highest, hy = ty < highest ? ty : highest;
      const V hx2 = tx2 < highest ? tx2 : highest, hy2 = ty2 < highest ? ty2 : highest;
      const Ints x1 = __builtin_convertvector(tx > lowest ? hx : lowest, Ints);
      const Ints y1 = __builtin_convertvector(ty > lowest ? hy : lowest, Ints);
      const Ints x2 = __builtin_convertvector(tx2 > lowest ? hx2 : lowest, Ints);
      const Ints y2 = __builtin_convertvector(ty2 > lowest ? hy2 : lowest, Ints);
      alignas(32) int32_t offsets[5][lanes];
      *reinterpret_cast<Ints*>(offsets[0]) = y1 * width + x1;
      *reinterpret_cast<Ints*>(offsets[1]) = y1 * width + x2;
      *reinterpret_cast<Ints*>(offsets[2]) = y2 * width + x1;
      *reinterpret_cast<Ints*>(offsets[3]) = y2 * width + x2;
      *reinterpret_cast<Ints*>(offsets[4]) = (tx >= zero) & (ty >= zero) & (tx2 < highest) &
                                             (ty2 < highest) & (x2 < width) & (y2 < height);
      const int32_t at = (k + 12) * kGridSide + (l0 + 12);
      V rx, ry;
      if (GatherTaps<lanes>(f.gradX->data, f.gradY->data, offsets, taps)) {
        const V fx = sx - __builtin_convertvector(x1, V), fy = sy - __builtin_convertvector(y1, V);
        const V w11 = (one - fx) * (one - fy), w21 = fx * (one - fy);
        const V w12 = (one - fx) * fy, w22 = fx * fy;
        rx = w11 * Load<lanes>(taps[0]) + w21 * Load<lanes>(taps[1]) + w12 * Load<lanes>(taps[2]) +
             w22 * Load<lanes>(taps[3]);
        ry = w11 * Load<lanes>(taps[4]) + w21 * Load<lanes>(taps[5]) + w12 * Load<lanes>(taps[6]) +
             w22 * Load<lanes>(taps[7]);
      } else {
        for (int32_t i = 0; i < lanes; ++i) {
          float gx, gy; // a vector's lanes have no address of their own
          SampleGradients(f, sx[i], sy[i], &gx, &gy);
          rx[i] = gx;
          ry[i] = gy;
        }
      }
      *reinterpret_cast<V*>(sampleX + at) = sx;
      *reinterpret_cast<V*>(sampleY + at) = sy;
      *reinterpret_cast<V*>(along + at) = ry * co - rx * si;
      *reinterpret_cast<V*>(across + at) = rx * co + ry * si;
    }
  }
}

// The sums of the 16 blocks (index 4a + b), each over its 81 samples in order, from the samples
// laid out sample-major (X[i * 16 + block]): dx, dy, |dx|, |dy| of
// u = g1 x along and v = g1 x across, g1 = fastExp2(max(-126, ((xs - x)^2 + (ys - y)^2) q
// (-log2 e))), into sums[0..15], [16..31], [32..47], [48..63].
template <int lanes>
__attribute__((always_inline)) inline void BlockSumsSpan(const float* X, const float* Y,
                                                         const float* along, const float* across,
                                                         const float* xs, const float* ys, float q,
                                                         float* sums) {
  typedef typename float_spans::Lanes<lanes>::type V;
  constexpr int32_t kVectors = kBlocks / lanes;
  V vq, scale, low, high, bias, mantissa;
  for (int32_t i = 0; i < lanes; ++i) {
    vq[i] = q;
    scale[i] = -kLog2e;
    low[i] = -126.0f;
    high[i] = 128.0f;
    bias[i] = 126.94269561767578f;
    mantissa[i] = 8388608.0f;
  }
  V dx[kVectors], dy[kVectors], mdx[kVectors], mdy[kVectors], cx[kVectors], cy[kVectors];
  for (int32_t j = 0; j < kVectors; ++j) {
    cx[j] = Load<lanes>(xs + j * lanes);
    cy[j] = Load<lanes>(ys + j * lanes);
    for (int32_t i = 0; i < lanes; ++i) dx[j][i] = dy[j][i] = mdx[j][i] = mdy[j][i] = 0.0f;
  }
  typedef decltype(vq > vq) Ints;
  Ints magnitude;
  for (int32_t i = 0; i < lanes; ++i) magnitude[i] = 0x7fffffff;
  for (int32_t n = 0; n < kBlockSamples; ++n)
    for (int32_t j = 0; j < kVectors; ++j) {
      const int32_t at = n * kBlocks + j * lanes;
      const V ex = cx[j] - Load<lanes>(X + at), ey = cy[j] - Load<lanes>(Y + at);
      V t = (ex * ex + ey * ey) * vq * scale;
      t = t > low ? t : low;
      t = t < high ? t : high;
      const V g = reinterpret_cast<V>(__builtin_convertvector((t + bias) * mantissa, Ints));
      const V u = g * Load<lanes>(along + at), v = g * Load<lanes>(across + at);
      dx[j] = dx[j] + u;
      dy[j] = dy[j] + v;
      mdx[j] = mdx[j] + reinterpret_cast<V>(reinterpret_cast<Ints>(u) & magnitude);
      mdy[j] = mdy[j] + reinterpret_cast<V>(reinterpret_cast<Ints>(v) & magnitude);
    }
  for (int32_t j = 0; j < kVectors; ++j) {
    *reinterpret_cast<V*>(sums + j * lanes) = dx[j];
    *reinterpret_cast<V*>(sums + kBlocks + j * lanes) = dy[j];
    *reinterpret_cast<V*>(sums + 2 * kBlocks + j * lanes) = mdx[j];
    *reinterpret_cast<V*>(sums + 3 * kBlocks + j * lanes) = mdy[j];
  }
}

// Marks in flags[x] (x = 1 .. w - 2 of the row) whether v = row[x] is above threshold, at least
// minimum and above its eight neighbours; returns whether any is.
template <int lanes>
__attribute__((always_inline)) inline bool MaximaRowSpan(const float* up, const float* row,
                                                         const float* down, int32_t w,
                                                         float threshold, float minimum,
                                                         uint8_t* flags) {
  typedef typename float_spans::Lanes<lanes>::type V;
  V vt, vm;
  for (int32_t i = 0; i < lanes; ++i) {
    vt[i] = threshold;
    vm[i] = minimum;
  }
  bool any = false;
  int32_t x = 1;
  for (; x + lanes <= w - 1; x += lanes) {
    const V v = Load<lanes>(row + x);
    const auto m = (v > vt) & (v >= vm) & (v > Load<lanes>(row + x - 1)) &
                   (v > Load<lanes>(row + x + 1)) & (v > Load<lanes>(up + x - 1)) &
                   (v > Load<lanes>(up + x)) & (v > Load<lanes>(up + x + 1)) &
                   (v > Load<lanes>(down + x - 1)) & (v > Load<lanes>(down + x)) &
                   (v > Load<lanes>(down + x + 1));
    for (int32_t i = 0; i < lanes; ++i) {
      flags[x + i] = m[i] != 0;
      any = any || m[i] != 0;
    }
  }
  for (; x < w - 1; ++x) {
    const float v = row[x];
    flags[x] = v > threshold && v >= minimum && v > row[x - 1] && v > row[x + 1] && v > up[x - 1] &&
               v > up[x] && v > up[x + 1] && v > down[x - 1] && v > down[x] && v > down[x + 1];
    any = any || flags[x];
  }
  return any;
}

#if defined(__x86_64__) || defined(__i386__)
PL_TARGET_AVX2 void WindowSumsAVX2(const float* rx, const float* ry, float* angle, int32_t n,
                                   float* sumX, float* sumY) {
  WindowSumsSpan<8>(rx, ry, angle, n, sumX, sumY);
}
PL_TARGET_AVX2 bool GatherTaps8(const float* gradX, const float* gradY, const int32_t (*offsets)[8],
                                float (*taps)[8]) {
  const __m256i all = _mm256_load_si256(reinterpret_cast<const __m256i*>(offsets[4]));
  if (_mm256_movemask_ps(_mm256_castsi256_ps(all)) != 0xff) return false;
  for (int32_t t = 0; t < 4; ++t) {
    const __m256i at = _mm256_load_si256(reinterpret_cast<const __m256i*>(offsets[t]));
    _mm256_store_ps(taps[t], _mm256_i32gather_ps(gradX, at, 4));
    _mm256_store_ps(taps[4 + t], _mm256_i32gather_ps(gradY, at, 4));
  }
  return true;
}
PL_TARGET_AVX2 bool MaximaRowAVX2(const float* up, const float* row, const float* down, int32_t w,
                                  float threshold, float minimum, uint8_t* flags) {
  return MaximaRowSpan<8>(up, row, down, w, threshold, minimum, flags);
}
PL_TARGET_AVX2 void SampleGridAVX2(const DescriptorFrame& f, float* sampleX, float* sampleY,
                                   float* along, float* across) {
  SampleGridSpan<8>(f, sampleX, sampleY, along, across);
}
PL_TARGET_AVX2 void BlockSumsAVX2(const float* X, const float* Y, const float* along,
                                  const float* across, const float* xs, const float* ys, float q,
                                  float* sums) {
  BlockSumsSpan<8>(X, Y, along, across, xs, ys, q, sums);
}
#endif

// The directions of the n samples (rx, ry, angle padded to whole vectors of 8) into angle, then
// the window sums.
void WindowSums(const float* rx, const float* ry, float* angle, int32_t n, float* sumX,
                float* sumY) {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) return WindowSumsAVX2(rx, ry, angle, n, sumX, sumY);
#endif
  WindowSumsSpan<4>(rx, ry, angle, n, sumX, sumY);
}

bool MaximaRow(const float* up, const float* row, const float* down, int32_t w, float threshold,
               float minimum, uint8_t* flags) {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors())
    return MaximaRowAVX2(up, row, down, w, threshold, minimum, flags);
#endif
  return MaximaRowSpan<4>(up, row, down, w, threshold, minimum, flags);
}

void SampleGrid(const DescriptorFrame& f, float* sampleX, float* sampleY, float* along,
                float* across) {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) return SampleGridAVX2(f, sampleX, sampleY, along, across);
#endif
  SampleGridSpan<4>(f, sampleX, sampleY, along, across);
}

void BlockSums(const float* X, const float* Y, const float* along, const float* across,
               const float* xs, const float* ys, float q, float* sums) {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) return BlockSumsAVX2(X, Y, along, across, xs, ys, q, sums);
#endif
  BlockSumsSpan<4>(X, Y, along, across, xs, ys, q, sums);
}

// ---- the working image -----------------------------------------------------------------------

// Fills the one-channel float image dst (of image's size) with the luminance of image (channel 0
// of images with fewer than three channels), or with its alpha as numbers.
void FillFromImage(PLImage& dst, PLImage& image, bool alpha) {
  if (alpha) {
    ThrowIfFailed(dst.CopyCHannelIntoCHannelUnscaled(0, &image, 3));
    return;
  }
  ThrowIfFailed(MakeFloatFromChannel(&dst, &image, image.channels >= 3 ? 1 : 3, 1.0f));
}

// Fills the working image from image, through a full-size plane resampled with the triangle
// filter when the working image is smaller. full: that plane, kept for a second fill.
void FillWorkingImage(PLImage& working, PLImage& image, bool alpha, PLImage*& full) {
  if (working.width == image.width && working.height == image.height) {
    FillFromImage(working, image, alpha);
  } else if (!alpha && image.channels == 1 && image.pixelType == kPLPixelFloat) {
    // The grey values of a one-channel float image are its own: reduced without a copy.
    ThrowIfFailed(PLResize(image, working, 1, 1.0f));
  } else {
    if (!full) full = new PLImage(image.width, image.height, 1, kPLPixelFloat, 1);
    FillFromImage(*full, image, alpha);
    ThrowIfFailed(PLResize(*full, working, 1, 1.0f));
  }
  working.SyncToCPU();
}

// Largest magnitude of a working value the scale space can take: its squared gradients and the
// differences of its diffusion stay finite.
constexpr float kLargestWorkingValue = 1e18f;

// Values that are not finite, or too large for the scale space (whose squares overflow), would
// spread through the diffusion into every level: they become the mean of the usable values, a
// flat spot the detector passes over. PLErr 5 when no usable value is left.
void ReplaceUnusableValues(PLImage& working) {
  double sum = 0.0;
  int64_t usable = 0, unusable = 0;
  for (int64_t y = 0; y < working.height; ++y) {
    const float* row = reinterpret_cast<const float*>(working.PixelAddress(0, y));
    for (int64_t x = 0; x < working.width; ++x) {
      if (std::fabs(row[x]) <= kLargestWorkingValue) {
        sum += static_cast<double>(row[x]);
        ++usable;
      } else {
        ++unusable;
      }
    }
  }
  if (unusable == 0) return;
  if (usable == 0) PLThrow(kPLErrInvalid);
  const float mean = static_cast<float>(sum / static_cast<double>(usable));
  for (int64_t y = 0; y < working.height; ++y) {
    float* row = reinterpret_cast<float*>(working.PixelAddress(0, y));
    for (int64_t x = 0; x < working.width; ++x)
      if (!(std::fabs(row[x]) <= kLargestWorkingValue)) row[x] = mean;
  }
}

// Binds the compute device of the calling thread again when the detection leaves, if anything
// bound another one meanwhile.
class DeviceBindingGuard {
public:
  DeviceBindingGuard() : device_(gDeviceManager ? DeviceManager::CurrentDevice() : nullptr) {}
  ~DeviceBindingGuard() {
    if (gDeviceManager && DeviceManager::CurrentDevice() != device_)
      SetThreadDevice(gDeviceManager, device_);
  }

private:
  ComputeDevice* device_;
};

// ---- description -------------------------------------------------------------------------------

struct DescribeJob {
  TalvixRobustFeatPointSet** sets; // one per thread, not owning their points
  RobustKeypointArray* candidates;
  const RobustFeatDetector* detector;
  float r;       // 1 / s: working to input pixels
  float lastRow; // the input's height - 1
};

void describeKeypointRows(int32_t t, int32_t first, int32_t last, const DescribeJob* job) {
  TalvixRobustFeatPointSet& set = *job->sets[t];
  set.clearPoints();
  float descriptor[kDescriptorLength];
  for (int32_t i = first; i <= last; ++i) {
    RobustKeypoint& p = job->candidates->items[i];
    job->detector->computeOrientation(p);
    job->detector->computeDescriptor(p, descriptor);
    TalvixRobustFeatPoint* point = new TalvixRobustFeatPoint(2);
    if (!point->descriptor || !set.addPoint(point)) {
      delete point;
      PLThrow(kPLErrMemory);
    }
    point->x = job->r * p.x;
    point->y = job->lastRow - job->r * p.y;
    float* data = static_cast<float*>(point->descriptor);
    data[0] = p.size;
    data[1] = p.angle;
    std::memcpy(data + 2, descriptor, sizeof(descriptor));
  }
}

// determinantOfHessian of every level, the levels side by side (each a short pass).
void DeterminantsOfLevels(RobustFeatDetector& detector) {
  ForChunksRaising(ThreadCountForItems(detector.levelCount), detector.levelCount,
                   [&](int32_t, int32_t first, int32_t last) {
                     for (int32_t i = first; i <= last; ++i) {
                       DetectorLevel& level = detector.levels[i];
                       determinantOfHessian(level.hessXX, level.hessYY, level.hessXY,
                                            level.determinant);
                     }
                   });
}

// Deletes the points a non-owning set still lists, then empties it.
void DeleteListedPoints(TalvixRobustFeatPointSet& set) {
  for (int32_t k = 0; k < set.pointCount(); ++k) delete set.points->items[k];
  set.clearPoints();
}

// Describes every candidate into set, in candidate order. PLErr 1 when memory runs out; the
// points made so far are deleted and set then holds nothing.
void DescribeAll(RobustKeypointArray& candidates, const RobustFeatDetector& detector, float r,
                 float lastRow, TalvixRobustFeatPointSet& set) {
  const int32_t count = candidates.count;
  if (count == 0) return;
  const int32_t threads = ThreadCountForRows(count);
  QVMemBlock setBlock(QVMemCheckedSize(static_cast<uint64_t>(threads), sizeof(void*)));
  auto** sets = setBlock.as<TalvixRobustFeatPointSet*>();
  std::fill(sets, sets + threads, nullptr);
  auto cleanUp = [&] {
    for (int32_t t = 0; t < threads; ++t)
      if (sets[t]) {
        DeleteListedPoints(*sets[t]);
        delete sets[t];
        sets[t] = nullptr;
      }
  };
  try {
    for (int32_t t = 0; t < threads; ++t) {
      sets[t] = new TalvixRobustFeatPointSet();
      if (!sets[t]->points) PLThrow(kPLErrMemory);
    }
    const DescribeJob job{sets, &candidates, &detector, r, lastRow};
    ForChunksRaising(threads, count, [&](int32_t t, int32_t first, int32_t last) {
      describeKeypointRows(t, first, last, &job);
    });
    // Each point leaves its thread's list as it joins the set, so that a failure part way
    // deletes every point exactly once.
    for (int32_t t = 0; t < threads; ++t) {
      TalvixRobustFeatPointArray& listed = *sets[t]->points;
      for (int32_t k = 0; k < listed.count; ++k) {
        if (!set.addPoint(listed.items[k])) PLThrow(kPLErrMemory);
        listed.items[k] = nullptr;
      }
    }
  } catch (PLErr) {
    cleanUp();
    set.clearPoints();
    throw;
  }
  cleanUp();
}

} // namespace

// ---- candidates ------------------------------------------------------------------------------

void RobustKeypointArray::append(const RobustKeypoint& point) {
  if (count == capacity) {
    const int64_t grown = std::max<int64_t>(1024, static_cast<int64_t>(capacity) * 2);
    if (grown > INT32_MAX) PLThrow(kPLErrMemory);
    void* block = QVMemRealloc(items, QVMemCheckedSize(static_cast<uint64_t>(grown), sizeof(point)),
                               static_cast<uint64_t>(capacity) * sizeof(point));
    items = static_cast<RobustKeypoint*>(block);
    capacity = static_cast<int32_t>(grown);
  }
  items[count++] = point;
}

void RobustKeypointArray::keep(const uint8_t* flags) {
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i)
    if (flags[i]) items[kept++] = items[i];
  count = kept;
}

void RobustKeypointArray::release() {
  QVMemFree(items);
  items = nullptr;
  count = capacity = 0;
}

float robustWorkingSize(int64_t w, int64_t h, int32_t maxSide, int32_t* workingWidth,
                        int32_t* workingHeight) {
  if (w < 1 || h < 1 || maxSide < 1) PLThrow(kPLErrInvalid);
  const bool wide = w > h;
  const float s = static_cast<float>(maxSide) / static_cast<float>(wide ? w : h);
  if (s >= 1.0f) {
    *workingWidth = static_cast<int32_t>(w);
    *workingHeight = static_cast<int32_t>(h);
    return 1.0f;
  }
  // A side that the scale shrinks below one pixel keeps one.
  const int32_t other = std::max(1, static_cast<int32_t>(static_cast<float>(wide ? h : w) * s));
  *workingWidth = wide ? maxSide : other;
  *workingHeight = wide ? other : maxSide;
  return s;
}

int32_t robustOctaveCount(int32_t w, int32_t h) {
  const int32_t n =
      static_cast<int32_t>(std::floor(std::log2(static_cast<float>(std::min(w, h)))) - 5.0f);
  return n <= 1 ? 1 : n;
}

void RobustFeatDetector::findExtrema(RobustKeypointArray& candidates) const {
  candidates.release();
  RobustKeypointArray maxima;
  for (int32_t i = 0; i < levelCount; ++i) {
    const DetectorLevel& level = levels[i];
    const QV_FloatImage& D = level.determinant;
    const int32_t w = D.width, h = D.height;
    maxima.count = 0;
    QVMemBlock flagBlock(static_cast<uint64_t>(std::max(w, 1)));
    uint8_t* flags = flagBlock.as<uint8_t>();
    for (int32_t y = 1; y < h - 1; ++y) {
      const float *up = D.row(y - 1), *row = D.row(y), *down = D.row(y + 1);
      if (!MaximaRow(up, row, down, w, detectorThreshold, minDetectorThreshold, flags)) continue;
      for (int32_t x = 1; x < w - 1; ++x) {
        if (!flags[x]) continue;
        RobustKeypoint m{};
        m.x = static_cast<float>(x);
        m.y = static_cast<float>(y);
        m.response = row[x];
        maxima.append(m);
      }
    }
    if (maxima.count == 0) continue;

    const float size = level.sigma * derivativeFactor;
    const float ratio = OctaveRatio(level.octave);
    const int32_t ds = static_cast<int32_t>(size / ratio + 0.5f);
    const float margin = static_cast<float>(ds) * 14.142136f;
    // The kept points this level may replace: those of the level before and its own.
    PointGrid grid(static_cast<float>(width), static_cast<float>(height), size,
                   candidates.count + maxima.count);
    for (int32_t k = 0; k < candidates.count; ++k)
      if (candidates.items[k].level == i - 1)
        grid.insert(k, candidates.items[k].x, candidates.items[k].y);

    for (int32_t n = 0; n < maxima.count; ++n) {
      const float x = maxima.items[n].x, y = maxima.items[n].y;
      const float X = x * ratio, Y = y * ratio;
      int32_t found = -1;
      grid.visitNear(X, Y, [&](int32_t k) {
        const RobustKeypoint& e = candidates.items[k];
        if ((e.level == i - 1 || e.level == i) && (found < 0 || k < found) &&
            SquaredDistance(e.x, e.y, X, Y) <= size * size)
          found = k;
      });
      const float response = std::fabs(maxima.items[n].response);
      if (found >= 0 && !(response > candidates.items[found].response)) continue;
      if (static_cast<int32_t>(x - margin + 0.5f) - 1 < 0 ||
          static_cast<int32_t>(x + margin + 0.5f) + 1 >= w ||
          static_cast<int32_t>(y - margin + 0.5f) - 1 < 0 ||
          static_cast<int32_t>(y + margin + 0.5f) + 1 >= h)
        continue;
      RobustKeypoint point{size, 0.0f, static_cast<int32_t>(level.octave), X, Y, response, i};
      if (found >= 0) {
        grid.remove(found, candidates.items[found].x, candidates.items[found].y);
        candidates.items[found] = point;
        grid.insert(found, X, Y);
      } else {
        candidates.append(point);
        grid.insert(candidates.count - 1, X, Y);
      }
    }
  }

  // A point gives way to a stronger one of the next level within its size that comes later.
  const int32_t count = candidates.count;
  QVMemBlock flagBlock = KeepFlags(count);
  uint8_t* keep = flagBlock.as<uint8_t>();
  for (int32_t l = 0; l + 1 < levelCount; ++l) {
    const float size = levels[l].sigma * derivativeFactor;
    PointGrid next(static_cast<float>(width), static_cast<float>(height), size, count);
    bool any = false;
    for (int32_t k = 0; k < count; ++k)
      if (candidates.items[k].level == l + 1) {
        next.insert(k, candidates.items[k].x, candidates.items[k].y);
        any = true;
      }
    if (!any) continue;
    for (int32_t k = 0; k < count; ++k) {
      const RobustKeypoint& a = candidates.items[k];
      if (a.level != l) continue;
      next.visitNear(a.x, a.y, [&](int32_t j) {
        const RobustKeypoint& b = candidates.items[j];
        if (j > k && b.response > a.response &&
            SquaredDistance(a.x, a.y, b.x, b.y) <= a.size * a.size)
          keep[k] = 0;
      });
    }
  }
  candidates.keep(keep);
}

void RobustFeatDetector::refineKeypoints(RobustKeypointArray& candidates) const {
  QVMemBlock flagBlock = KeepFlags(candidates.count);
  uint8_t* keep = flagBlock.as<uint8_t>();
  TalvixMatrix A(2, 2);
  TalvixVector b(2);
  for (int32_t n = 0; n < candidates.count; ++n) {
    RobustKeypoint& p = candidates.items[n];
    const QV_FloatImage& D = levels[p.level].determinant;
    const float ratio = OctaveRatio(p.octave);
    const int32_t xi = static_cast<int32_t>(p.x / ratio + 0.5f);
    const int32_t yi = static_cast<int32_t>(p.y / ratio + 0.5f);
    if (xi < 1 || yi < 1 || xi > D.width - 2 || yi > D.height - 2) {
      keep[n] = 0;
      continue;
    }
    const float *up = D.row(yi - 1), *row = D.row(yi), *down = D.row(yi + 1);
    const float dx = 0.5f * (row[xi + 1] - row[xi - 1]);
    const float dy = 0.5f * (down[xi] - up[xi]);
    const float dxx = row[xi - 1] + row[xi + 1] - 2.0f * row[xi];
    const float dyy = up[xi] + down[xi] - 2.0f * row[xi];
    const float dxy = 0.25f * (up[xi - 1] + down[xi + 1]) - 0.25f * (down[xi - 1] + up[xi + 1]);
    A(0, 0) = dxx;
    A(0, 1) = dxy;
    A(1, 0) = dxy;
    A(1, 1) = dyy;
    b(0) = -dx;
    b(1) = -dy;
    if (!TalvixSolveLU(A, b)) {
      b(0) = -dx;
      b(1) = -dy;
    }
    if (std::fabs(b(0)) <= 1.0 && std::fabs(b(1)) <= 1.0) {
      const double scale = std::pow(2.0f, static_cast<float>(p.octave));
      p.x = static_cast<float>((xi + b(0)) * scale);
      p.y = static_cast<float>((yi + b(1)) * scale);
      p.angle = 0.0f;
      p.size = p.size * 2.0f;
    } else {
      keep[n] = 0;
    }
  }
  candidates.keep(keep);
}

void thinKeypoints(RobustKeypointArray& candidates, float distance) {
  const int32_t count = candidates.count;
  if (count < 2 || !(distance > 0.0f)) return;
  float right = 0.0f, bottom = 0.0f;
  for (int32_t k = 0; k < count; ++k) {
    right = std::max(right, candidates.items[k].x);
    bottom = std::max(bottom, candidates.items[k].y);
  }
  PointGrid grid(right, bottom, distance, count);
  for (int32_t k = 0; k < count; ++k) grid.insert(k, candidates.items[k].x, candidates.items[k].y);
  QVMemBlock flagBlock = KeepFlags(count);
  uint8_t* keep = flagBlock.as<uint8_t>();
  QVMemBlock orderBlock; // the close later points of one point, by index
  int32_t orderCapacity = 0;
  for (int32_t i = 0; i < count; ++i) {
    const RobustKeypoint& a = candidates.items[i];
    int32_t found = 0;
    grid.visitNear(a.x, a.y, [&](int32_t j) {
      if (j <= i) return;
      const RobustKeypoint& b = candidates.items[j];
      const float dx = a.x - b.x, dy = a.y - b.y;
      if (!(std::sqrt(dx * dx + dy * dy) < distance)) return;
      if (found == orderCapacity) {
        const int32_t grown = std::max(64, orderCapacity * 2);
        QVMemBlock bigger(static_cast<uint64_t>(grown) * sizeof(int32_t));
        if (found) std::memcpy(bigger.get(), orderBlock.get(), sizeof(int32_t) * found);
        orderBlock = std::move(bigger);
        orderCapacity = grown;
      }
      orderBlock.as<int32_t>()[found++] = j;
    });
    int32_t* order = orderBlock.as<int32_t>();
    std::sort(order, order + found);
    for (int32_t n = 0; n < found; ++n) {
      const int32_t j = order[n];
      if (std::fabs(a.response) < std::fabs(candidates.items[j].response)) {
        keep[i] = 0;
        break;
      }
      keep[j] = 0;
    }
  }
  candidates.keep(keep);
}

void keepMaskedKeypoints(const QV_FloatImage& mask, RobustKeypointArray& candidates) {
  QVMemBlock flagBlock = KeepFlags(candidates.count);
  uint8_t* keep = flagBlock.as<uint8_t>();
  for (int32_t n = 0; n < candidates.count; ++n) {
    const int32_t x = TruncIndex(candidates.items[n].x, mask.width);
    const int32_t y = TruncIndex(candidates.items[n].y, mask.height);
    keep[n] = x >= 0 && y >= 0 && mask.data && mask.row(y)[x] > 0.99f;
  }
  candidates.keep(keep);
}

void RobustFeatDetector::computeOrientation(RobustKeypoint& p) const {
  p.angle = 0.0f;
  const DetectorLevel& level = levels[p.level];
  const LevelFrame f(p);
  alignas(32) float rx[kOrientationSlots] = {}, ry[kOrientationSlots] = {},
                    angle[kOrientationSlots];
  int32_t n = 0;
  for (int32_t i = -6; i <= 6; ++i)
    for (int32_t j = -6; j <= 6; ++j) {
      if (i * i + j * j >= 36) continue;
      const int32_t column = TruncIndex(
          static_cast<double>(static_cast<float>(i * f.s) + f.xf) + 0.5, level.gradX.width);
      const int32_t row = TruncIndex(static_cast<double>(static_cast<float>(j * f.s) + f.yf) + 0.5,
                                     level.gradX.height);
      const float weight = kOrientationWeights.g[std::abs(i)][std::abs(j)];
      rx[n] = weight * SampleOrZero(level.gradX, column, row);
      ry[n] = weight * SampleOrZero(level.gradY, column, row);
      ++n;
    }
  alignas(32) float sumX[kWindowSlots], sumY[kWindowSlots];
  WindowSums(rx, ry, angle, kOrientationSlots, sumX, sumY);
  float largest = 0.0f;
  int32_t strongest = -1;
  for (int32_t w = 0; w < kWindows.count; ++w) {
    const float strength = sumX[w] * sumX[w] + sumY[w] * sumY[w];
    if (strength > largest) {
      largest = strength;
      strongest = w;
    }
  }
  if (strongest >= 0) p.angle = std::atan2(sumY[strongest], sumX[strongest]);
}

float gradientAngle(float x, float y) {
  typedef DirectionVector<1> V1;
  const V1 zero = {0.0f}, one = {1.0f}, magnitude = {std::bit_cast<float>(0x7fffffff)};
  V1 angle;
  DirectionOf<1>(V1{x}, V1{y}, zero, one, magnitude, angle);
  return angle[0];
}

void RobustFeatDetector::computeDescriptor(const RobustKeypoint& p, float* out) const {
  const DetectorLevel& level = levels[p.level];
  const LevelFrame lf(p);
  const float co = std::cos(p.angle), si = std::sin(p.angle);
  const DescriptorFrame f{&level.gradX, &level.gradY, lf.s, lf.xf, lf.yf, co, si};
  const float fs = static_cast<float>(f.s);
  const float q = 1.0f / (fs * 12.5f * fs);

  // The blocks' 9 x 9 sample windows overlap: the 24 x 24 distinct positions are sampled once.
  alignas(32) float sampleX[kGridSide * kGridSide], sampleY[kGridSide * kGridSide];
  alignas(32) float along[kGridSide * kGridSide], across[kGridSide * kGridSide];
  SampleGrid(f, sampleX, sampleY, along, across);

  // Block (a, b) sums rows k = -12 + 5a .. -4 + 5a and columns l = -12 + 5b .. -4 + 5b of the
  // grid; laid out sample by sample, the 16 blocks are summed side by side.
  alignas(32) float X[kBlockSamples * kBlocks], Y[kBlockSamples * kBlocks];
  alignas(32) float A[kBlockSamples * kBlocks], C[kBlockSamples * kBlocks];
  alignas(32) float xs[kBlocks], ys[kBlocks], sums[4 * kBlocks];
  for (int32_t a = 0; a < 4; ++a)
    for (int32_t b = 0; b < 4; ++b) {
      const int32_t block = 4 * a + b;
      const int32_t ky = -7 + 5 * a, kx = -7 + 5 * b;
      xs[block] = f.xf - static_cast<float>(kx * f.s) * f.si + static_cast<float>(ky * f.s) * f.co;
      ys[block] = f.yf + static_cast<float>(kx * f.s) * f.co + static_cast<float>(ky * f.s) * f.si;
      for (int32_t r = 0; r < 9; ++r)
        for (int32_t c = 0; c < 9; ++c) {
          const int32_t from = (5 * a + r) * kGridSide + 5 * b + c,
                        to = (9 * r + c) * kBlocks + block;
          X[to] = sampleX[from];
          Y[to] = sampleY[from];
          A[to] = along[from];
          C[to] = across[from];
        }
    }
  BlockSums(X, Y, A, C, xs, ys, q, sums);

  float total = 0.0f;
  for (int32_t a = 0; a < 4; ++a)
    for (int32_t b = 0; b < 4; ++b) {
      const int32_t block = 4 * a + b;
      const float cx = 0.5f + static_cast<float>(a), cy = 0.5f + static_cast<float>(b);
      const float dx = sums[block], dy = sums[kBlocks + block];
      const float mdx = sums[2 * kBlocks + block], mdy = sums[3 * kBlocks + block];
      const float g2 =
          fastExp2(std::fmax(-126.0f, ((cy - 2.0f) * (cy - 2.0f) + (cx - 2.0f) * (cx - 2.0f)) *
                                          -0.22222222f * kLog2e));
      float* o = out + 16 * a + 4 * b;
      o[0] = g2 * dx;
      o[1] = g2 * dy;
      o[2] = g2 * mdx;
      o[3] = g2 * mdy;
      total = total + (dx * dx + dy * dy + mdx * mdx + mdy * mdy) * (g2 * g2);
    }
  // A point without any gradient around it keeps a zero descriptor rather than dividing by 0.
  if (!(total > 0.0f)) return;
  const float norm = std::sqrt(total);
  for (int32_t i = 0; i < kDescriptorLength; ++i) out[i] = out[i] / norm;
}

bool detectRobustFeatures(PLImage* image, TalvixRobustFeatPointSet* set, float spacing,
                          int32_t maxSide, bool maskFromAlpha, bool gammaEncode) {
  if (!image || !set || image->width < 1 || image->height < 1 || image->MissingPixels() ||
      image->pixelType == kPLPixelHalf || (maskFromAlpha && image->channels != 4))
    PLThrow(kPLErrInvalid);
  const DeviceBindingGuard binding;
  int32_t W = 0, H = 0;
  const float s = robustWorkingSize(image->width, image->height, maxSide, &W, &H);

  PLImage working(W, H, 1, kPLPixelFloat, 1);
  PLImage* full = nullptr;
  struct DeleteOnExit {
    PLImage*& p;
    ~DeleteOnExit() { delete p; }
  } deleteFull{full};
  FillWorkingImage(working, *image, false, full);
  if (!maskFromAlpha) {
    delete full;
    full = nullptr;
  }
  if (gammaEncode) applyGammaScale(working, 2.2f);
  ReplaceUnusableValues(working);
  QV_FloatImage buffer;
  buffer.wrap(W, H, reinterpret_cast<float*>(working.pixels));

  RobustFeatDetector detector;
  detector.octaveCount = robustOctaveCount(W, H);
  detector.sublevelCount = 3;
  detector.width = W;
  detector.height = H;
  detector.baseSigma = 1.0f;
  detector.derivativeFactor = 2.0f;
  detector.conductanceKind = kConductanceExp;
  detector.detectorThreshold = 1e-5f;
  detector.minDetectorThreshold = 1e-5f;
  detector.contrastFactor = 0.001f;
  detector.contrastPercentile = 0.7f;
  detector.contrastBins = 300;
  if (!detector.allocateLevels()) return false;
  detector.buildScaleSpace(buffer);
  detector.computeDerivatives();
  DeterminantsOfLevels(detector);

  RobustKeypointArray candidates;
  detector.findExtrema(candidates);
  detector.refineKeypoints(candidates);
  if (spacing != 0.0f) thinKeypoints(candidates, s * spacing);
  if (maskFromAlpha) {
    FillWorkingImage(working, *image, true, full);
    buffer.wrap(W, H, reinterpret_cast<float*>(working.pixels));
    keepMaskedKeypoints(buffer, candidates);
  }

  set->clearPoints();
  try {
    DescribeAll(candidates, detector, 1.0f / s, static_cast<float>(image->height - 1), *set);
  } catch (PLErr) {
    return false;
  }
  return true;
}
