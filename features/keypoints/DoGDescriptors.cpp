// Orientations and descriptors of the difference-of-Gaussians keypoints, the kind-1 robust
// feature points made from them, and their matching.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "features/keypoints/DoGDetector.h"
#include "features/numerics/FloatSpans.h"
#include "features/numerics/ParallelBands.h"
#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"
#include "image/exactmath/ExactAtan2.h"
#include "image/exactmath/ExactExp.h"
#include "image/filtering/Resize.h"
#include "image/pixels/ChannelImages.h"

namespace {

constexpr float kTwoPi = 6.2831853071795864769f;
constexpr int32_t kOrientationBins = 36;
constexpr int32_t kDescriptorValues = 128;
constexpr float kDetectThreshold = 0.0066666664f;
constexpr float kEdgeThreshold = 10.0f;
// Descriptor values are stored as bytes of 512 x value.
constexpr float kDescriptorByteScale = 512.0f;
constexpr float kMatchRatio = 0.6f;
// The descriptor starts after the scale and orientation floats of a kind-1 block.
constexpr uint64_t kDescriptorOffset = 2 * sizeof(float);

// The gradient layer of level s in the work buffer.
inline const float* GradientLayer(const QV_DoGDetector& d, int32_t o, int32_t s) {
  const int64_t n = static_cast<int64_t>(d.octaveWidth(o)) * d.octaveHeight(o);
  return d.work + static_cast<int64_t>(s - d.sMin - 1) * 2 * n;
}

// The keypoint's pixel (xi, yi) in its octave and whether it lies in the scale space.
bool KeypointPixel(const QV_DoGDetector& d, const DoGKeypoint& k, int32_t* xi, int32_t* yi) {
  if (k.o < d.oMin || k.o > d.oMin + d.O - 1 || k.is < d.sMin + 1 || k.is > d.sMax - 2 || !d.work)
    return false;
  const float xper = std::ldexp(1.0f, k.o);
  const float fx = k.x / xper + 0.5f, fy = k.y / xper + 0.5f;
  if (!(fx >= 0.0f && fy >= 0.0f)) return false;
  if (!(fx < static_cast<float>(d.octaveWidth(k.o))) ||
      !(fy < static_cast<float>(d.octaveHeight(k.o))))
    return false;
  *xi = static_cast<int32_t>(fx);
  *yi = static_cast<int32_t>(fy);
  return true;
}

// fmod(v, 2 pi) then lifted into [0, 2 pi) as the descriptor wants it; the common cases without
// the division loop: |v| below 2 pi is its own remainder, and v in [2 pi, 4 pi) loses 2 pi
// exactly (Sterbenz), as fmod's exact result does.
inline float RemainderOfTurn(float v) {
  float r;
  if (std::fabs(v) < kTwoPi)
    r = v;
  else if (v >= kTwoPi && v < 2.0f * kTwoPi)
    r = v - kTwoPi;
  else
    r = std::fmod(v, kTwoPi);
  if (r < 0.0f) r += kTwoPi;
  return r;
}

// The rotated, scaled offsets of up to kCellLanes consecutive samples of one window row and the
// cells below them: nx, ny and floor(n - 1/2) of each, by the descriptor's formulas.
constexpr int32_t kCellLanes = 8;
struct SampleCells {
  float nx[kCellLanes], ny[kCellLanes];
  int32_t bx[kCellLanes], by[kCellLanes];
};

void SampleCellsBase(SampleCells& s, int32_t x0, int32_t lanes, float cx, float py, float c,
                     float sn, float sigmaD) {
  for (int32_t lane = 0; lane < lanes; ++lane) {
    const float px = static_cast<float>(x0 + lane) - cx;
    s.nx[lane] = (px * c + py * sn) / sigmaD;
    s.ny[lane] = (py * c - px * sn) / sigmaD;
    s.bx[lane] = static_cast<int32_t>(std::floor(s.nx[lane] - 0.5f));
    s.by[lane] = static_cast<int32_t>(std::floor(s.ny[lane] - 0.5f));
  }
}

#if defined(__x86_64__) || defined(__i386__)
// All eight lanes computed (the caller reads only the first lanes of a short run); the same
// operations lane by lane.
PL_TARGET_AVX2 void SampleCellsAVX2(SampleCells& s, int32_t x0, int32_t, float cx, float py,
                                    float c, float sn, float sigmaD) {
  const __m256 px =
      _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x0),
                                                        _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))),
                    _mm256_set1_ps(cx));
  const __m256 vc = _mm256_set1_ps(c), vs = _mm256_set1_ps(sn), vd = _mm256_set1_ps(sigmaD);
  const __m256 vpy = _mm256_set1_ps(py), half = _mm256_set1_ps(0.5f);
  const __m256 nx = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(px, vc), _mm256_mul_ps(vpy, vs)), vd);
  const __m256 ny = _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(vpy, vc), _mm256_mul_ps(px, vs)), vd);
  _mm256_storeu_ps(s.nx, nx);
  _mm256_storeu_ps(s.ny, ny);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.bx),
                      _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_sub_ps(nx, half))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.by),
                      _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_sub_ps(ny, half))));
}
#endif

} // namespace

uint8_t DoGDescriptorByte(float v) {
  // Saturating: a large value wrapped to a small byte would read as a weak gradient.
  const float scaled = kDescriptorByteScale * v;
  if (!(scaled > 0.0f)) return 0;
  return scaled >= 255.0f ? uint8_t{255} : static_cast<uint8_t>(static_cast<int32_t>(scaled));
}

void NormalizeL2(float* first, float* last) {
  float norm = 0.0f;
  for (const float* p = first; p != last; ++p) norm += *p * *p;
  norm = std::sqrt(norm) + 1.19209e-7f;
  for (float* p = first; p != last; ++p) *p /= norm;
}

float MaxOfFloats(const float* values, int32_t n) {
  float m = 0.0f;
  for (int32_t i = 0; i < n; ++i) m = std::max(m, values[i]);
  return m;
}

namespace {

// Magnitude and angle of the gradient at interior pixel i of level L (rows of w), into g[2 i] and
// g[2 i + 1].
inline void GradientAt(const float* L, float* g, int64_t i, int32_t w) {
  const float gx = (L[i + 1] - L[i - 1]) / 2.0f;
  const float gy = (L[i + w] - L[i - w]) / 2.0f;
  g[2 * i] = std::sqrt(gx * gx + gy * gy);
  g[2 * i + 1] = RemainderOfTurn(std::atan2(gy, gx) + kTwoPi);
}

// The interior pixels x = 1 .. w - 2 of the row starting at index row.
void GradientRowBase(const float* L, float* g, int64_t row, int32_t w) {
  for (int32_t x = 1; x < w - 1; ++x) GradientAt(L, g, row + x, w);
}

#if defined(__x86_64__) || defined(__i386__)
// Eight pixels a time: halving is exact either way, the square root is correctly rounded, and
// the angle is the library's atan2 lane by lane (its slow lanes taken from it directly). The
// angle plus 2 pi lies in [pi, 3 pi], where the reduction is one subtraction of 2 pi at most.
PL_TARGET_AVX2 void GradientRowAVX2(const float* L, float* g, int64_t row, int32_t w) {
  const __m256 half = _mm256_set1_ps(0.5f), turn = _mm256_set1_ps(kTwoPi);
  int32_t x = 1;
  for (; x + 8 <= w - 1; x += 8) {
    const float* c = L + row + x;
    const __m256 gx =
        _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(c + 1), _mm256_loadu_ps(c - 1)), half);
    const __m256 gy =
        _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(c + w), _mm256_loadu_ps(c - w)), half);
    const __m256 magnitude =
        _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy)));
    int32_t slowLanes;
    const __m256 v = _mm256_add_ps(exact_atan2::Atan2_8(gy, gx, &slowLanes), turn);
    const __m256 angle =
        _mm256_blendv_ps(_mm256_sub_ps(v, turn), v, _mm256_cmp_ps(v, turn, _CMP_LT_OQ));
    const __m256 lo = _mm256_unpacklo_ps(magnitude, angle),
                 hi = _mm256_unpackhi_ps(magnitude, angle);
    float* out = g + 2 * (row + x);
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    for (; slowLanes; slowLanes &= slowLanes - 1)
      GradientAt(L, g, row + x + __builtin_ctz(slowLanes), w);
  }
  for (; x < w - 1; ++x) GradientAt(L, g, row + x, w);
}
#endif

} // namespace

void DoGGradientRow(const float* level, float* gradients, int64_t row, int32_t w) {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) return GradientRowAVX2(level, gradients, row, w);
#endif
  GradientRowBase(level, gradients, row, w);
}

void QV_DoGDetector::computeGradients(int32_t o) {
  if (gradientsCached && gradientOctave == o) return;
  const int32_t w = octaveWidth(o), h = octaveHeight(o);
  const int64_t n = static_cast<int64_t>(w) * h;
  // Rows are independent: they run on the pool (interior rows 1 .. h - 2).
  const int32_t levels = sMax - sMin - 2, rows = std::max(h - 2, 0);
  ForChunksRaising(ThreadCountForRows(rows), rows, [&](int32_t, int32_t first, int32_t last) {
    for (int32_t s = sMin + 1; s < sMin + 1 + levels; ++s) {
      const float* L = levelData(o, s);
      float* g = work + static_cast<int64_t>(s - sMin - 1) * 2 * n;
      for (int32_t y = first + 1; y <= last + 1; ++y)
        DoGGradientRow(L, g, static_cast<int64_t>(y) * w, w);
    }
  });
  gradientsCached = true;
  gradientOctave = o;
}

namespace {

// One sample of the orientation histogram, r2 its squared distance from the keypoint's centre,
// as the plain road adds it.
inline void AddOrientationSample(float* hist, float r2, float magnitude, float angle,
                                 float spread) {
  int32_t bin = static_cast<int32_t>(std::floor(kOrientationBins * angle / kTwoPi));
  bin = std::min(std::max(bin, 0), kOrientationBins - 1);
  hist[bin] += std::exp(-r2 / spread) * magnitude;
}

// The samples x = x0 .. x1 of one row of the orientation window (rows of w, gradients g).
void OrientationRowBase(float* hist, const float* g, int64_t row, int32_t x0, int32_t x1, float cx,
                        float oy, float limit, float spread) {
  for (int32_t x = x0; x <= x1; ++x) {
    const float ox = static_cast<float>(x) - cx;
    const float r2 = oy * oy + ox * ox;
    if (r2 >= limit) continue;
    const int64_t i = row + x;
    AddOrientationSample(hist, r2, g[2 * i], g[2 * i + 1], spread);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The magnitudes and angles of eight consecutive pixels from their interleaved pairs.
PL_TARGET_AVX2 __attribute__((always_inline)) inline void LoadGradients8(const float* pairs,
                                                                         __m256* magnitude,
                                                                         __m256* angle) {
  const __m256 a = _mm256_loadu_ps(pairs), b = _mm256_loadu_ps(pairs + 8);
  *magnitude = _mm256_castpd_ps(_mm256_permute4x64_pd(
      _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
  *angle = _mm256_castpd_ps(_mm256_permute4x64_pd(
      _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Eight samples a time, every value computed as the plain road computes it (the weight by the
// library's expf lane by lane); the histogram then takes them one sample after another, as the
// plain road adds them. Lanes whose exponential the library answers on its slow road take
// the plain road whole.
PL_TARGET_AVX2_FMA void OrientationRowAVX2(float* hist, const float* g, int64_t row, int32_t x0,
                                           int32_t x1, float cx, float oy, float limit,
                                           float spread) {
  const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 vcx = _mm256_set1_ps(cx), oy2 = _mm256_set1_ps(oy * oy);
  const __m256 vlimit = _mm256_set1_ps(limit), vspread = _mm256_set1_ps(spread);
  const __m256 signBit = _mm256_set1_ps(-0.0f),
               bins = _mm256_set1_ps(static_cast<float>(kOrientationBins));
  const __m256 turn = _mm256_set1_ps(kTwoPi);
  alignas(32) float r2s[8], mags[8], angs[8], adds[8];
  alignas(32) int32_t binOf[8];
  for (int32_t x = x0; x <= x1; x += 8) {
    const int32_t lanes = std::min(8, x1 - x + 1);
    const __m256 ox =
        _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), step)), vcx);
    const __m256 r2 = _mm256_add_ps(oy2, _mm256_mul_ps(ox, ox));
    int32_t inside =
        _mm256_movemask_ps(_mm256_cmp_ps(r2, vlimit, _CMP_NGE_UQ)) & ((1 << lanes) - 1);
    if (!inside) continue;
    __m256 magnitude, angle;
    LoadGradients8(g + 2 * (row + x), &magnitude, &angle);
    int32_t slowLanes;
    const __m256 e =
        exact_exp::Exp8(_mm256_div_ps(_mm256_xor_ps(r2, signBit), vspread), &slowLanes);
    const __m256i bin = _mm256_min_epi32(
        _mm256_max_epi32(
            _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_div_ps(_mm256_mul_ps(bins, angle), turn))),
            _mm256_setzero_si256()),
        _mm256_set1_epi32(kOrientationBins - 1));
    _mm256_store_ps(adds, _mm256_mul_ps(e, magnitude));
    _mm256_store_si256(reinterpret_cast<__m256i*>(binOf), bin);
    slowLanes &= inside;
    if (slowLanes) {
      _mm256_store_ps(r2s, r2);
      _mm256_store_ps(mags, magnitude);
      _mm256_store_ps(angs, angle);
    }
    for (; inside; inside &= inside - 1) {
      const int32_t lane = __builtin_ctz(inside);
      if (slowLanes >> lane & 1)
        AddOrientationSample(hist, r2s[lane], mags[lane], angs[lane], spread);
      else
        hist[binOf[lane]] += adds[lane];
    }
  }
}
#endif

// Rows of the orientation window through one of the two roads.
using OrientationRowFn = void (*)(float*, const float*, int64_t, int32_t, int32_t, float, float,
                                  float, float);
OrientationRowFn OrientationRowFor() {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors() && exact_exp::HasExactExp8()) return &OrientationRowAVX2;
#endif
  return &OrientationRowBase;
}

// The descriptor's 4 x 4 cells of 8 orientations inside a ring of cells: a sample's corners
// reach cells -3 .. 2 along either axis, and those off the grid add into the ring, which nothing
// reads.
constexpr int32_t kRingCells = 6;
constexpr int32_t kRingValues = kRingCells * kRingCells * 8;
inline int32_t RingCell(int32_t cy, int32_t cx) { return ((cy + 3) * kRingCells + cx + 3) * 8; }

// The pixels of a keypoint's descriptor window and what places them in its grid.
struct DescriptorWindow {
  const float* g; // gradient pairs of the keypoint's level
  int32_t w;      // row length
  int32_t y0, y1, x0, x1;
  float cx, cy; // keypoint centre
  float c, sn, sigmaD, theta;
};

// One sample of the descriptor (nx, ny its rotated, scaled offsets, (bx, by) the cell below),
// as the plain road adds it: into the 128 values, or into the ring layout.
template <bool ring>
inline void AddDescriptorSample(float* histogram, float nx, float ny, int32_t bx, int32_t by,
                                float magnitude, float angle, float theta) {
  // The square window holds the rotated grid's corners and so about twice its area: samples
  // that reach no cell add nothing, and their weight is never needed.
  if (bx < -3 || bx > 1 || by < -3 || by > 1) return;
  const float weight = std::exp(-(nx * nx + ny * ny) / 8.0f) * magnitude;
  const float rotated = RemainderOfTurn(theta - angle);
  const float nt = rotated * 8.0f / kTwoPi;
  const int32_t bt = static_cast<int32_t>(std::floor(nt));
  const float fx = nx - (static_cast<float>(bx) + 0.5f);
  const float fy = ny - (static_cast<float>(by) + 0.5f);
  const float ft = nt - static_cast<float>(bt);
  for (int32_t ey = 0; ey <= 1; ++ey) {
    if (by + ey < -2 || by + ey > 1) continue;
    for (int32_t ex = 0; ex <= 1; ++ex) {
      if (bx + ex < -2 || bx + ex > 1) continue;
      for (int32_t et = 0; et <= 1; ++et) {
        const int32_t o = (((bt + et) % 8) + 8) % 8;
        const int32_t bin =
            ring ? RingCell(by + ey, bx + ex) + o : 32 * (by + ey + 2) + 8 * (bx + ex + 2) + o;
        histogram[bin] += weight * std::fabs(1.0f - static_cast<float>(ex) - fx) *
                          std::fabs(1.0f - static_cast<float>(ey) - fy) *
                          std::fabs(1.0f - static_cast<float>(et) - ft);
      }
    }
  }
}

// The window's samples row by row into the 128 values.
void DescriptorWindowBase(float* histogram, const DescriptorWindow& d) {
  for (int32_t y = d.y0; y <= d.y1; ++y) {
    const float py = static_cast<float>(y) - d.cy;
    const int64_t row = static_cast<int64_t>(y) * d.w;
    for (int32_t x = d.x0; x <= d.x1; x += kCellLanes) {
      SampleCells s;
      const int32_t lanes = std::min(kCellLanes, d.x1 - x + 1);
      SampleCellsBase(s, x, lanes, d.cx, py, d.c, d.sn, d.sigmaD);
      for (int32_t lane = 0; lane < lanes; ++lane) {
        const int64_t i = row + x + lane;
        AddDescriptorSample<false>(histogram, s.nx[lane], s.ny[lane], s.bx[lane], s.by[lane],
                                   d.g[2 * i], d.g[2 * i + 1], d.theta);
      }
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Lanes o, and o and o + 1 (mod 8), of eight.
alignas(32) constexpr int32_t kOrientationLane[8][8] = {
    {-1, 0, 0, 0, 0, 0, 0, 0}, {0, -1, 0, 0, 0, 0, 0, 0}, {0, 0, -1, 0, 0, 0, 0, 0},
    {0, 0, 0, -1, 0, 0, 0, 0}, {0, 0, 0, 0, -1, 0, 0, 0}, {0, 0, 0, 0, 0, -1, 0, 0},
    {0, 0, 0, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 0, 0, 0, -1}};
alignas(32) constexpr int32_t kOrientationPair[8][8] = {
    {-1, -1, 0, 0, 0, 0, 0, 0}, {0, -1, -1, 0, 0, 0, 0, 0}, {0, 0, -1, -1, 0, 0, 0, 0},
    {0, 0, 0, -1, -1, 0, 0, 0}, {0, 0, 0, 0, -1, -1, 0, 0}, {0, 0, 0, 0, 0, -1, -1, 0},
    {0, 0, 0, 0, 0, 0, -1, -1}, {-1, 0, 0, 0, 0, 0, 0, -1}};

// The products of up to eight samples of a window row, every value computed as the plain road
// computes it (the weight by the library's expf lane by lane): add[4 ey + 2 ex + et][lane] the
// product for the cell (by + ey, bx + ex) at orientation bt + et, orientation[lane] = bt mod 8.
// reach holds the lanes whose sample reaches a cell; slowLanes those of them whose angle needs
// fmod or whose exponential the library answers on its slow road, with their magnitudes and
// angles kept for the plain road.
struct EightProducts {
  alignas(32) float add[8][8];
  alignas(32) int32_t orientation[8];
  alignas(32) float mags[8], angs[8];
  int32_t reach, slowLanes;
};

PL_TARGET_AVX2_FMA __attribute__((always_inline)) inline void SampleProductsAVX2(
    EightProducts& e, const SampleCells& s, int32_t lanes, const float* gradients, float theta) {
  const __m256 signBit = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f), eight = _mm256_set1_ps(8.0f);
  const __m256 turn = _mm256_set1_ps(kTwoPi), twoTurns = _mm256_set1_ps(2.0f * kTwoPi);
  const __m256i three = _mm256_set1_epi32(3), four = _mm256_set1_epi32(4);
  const __m256i bx = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.bx));
  const __m256i by = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.by));
  // bx + 3 and by + 3 in 0 .. 4: the sample reaches a cell.
  const __m256i ux = _mm256_add_epi32(bx, three), uy = _mm256_add_epi32(by, three);
  const __m256i inGrid = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(ux, four), ux),
                                          _mm256_cmpeq_epi32(_mm256_min_epu32(uy, four), uy));
  e.reach = _mm256_movemask_ps(_mm256_castsi256_ps(inGrid)) & ((1 << lanes) - 1);
  if (!e.reach) return;
  const __m256 nx = _mm256_load_ps(s.nx), ny = _mm256_load_ps(s.ny);
  __m256 magnitude, angle;
  LoadGradients8(gradients, &magnitude, &angle);
  int32_t slowLanes;
  const __m256 expo = exact_exp::Exp8(
      _mm256_div_ps(
          _mm256_xor_ps(_mm256_add_ps(_mm256_mul_ps(nx, nx), _mm256_mul_ps(ny, ny)), signBit),
          eight),
      &slowLanes);
  const __m256 weight = _mm256_mul_ps(expo, magnitude);
  // theta - angle within (-2 pi, 2 pi) is its own remainder, in [2 pi, 4 pi) it loses 2 pi;
  // anything else (NaN included) needs fmod.
  const __m256 v = _mm256_sub_ps(_mm256_set1_ps(theta), angle);
  const __m256 within = _mm256_cmp_ps(_mm256_andnot_ps(signBit, v), turn, _CMP_LT_OQ);
  const __m256 above =
      _mm256_and_ps(_mm256_cmp_ps(v, turn, _CMP_GE_OQ), _mm256_cmp_ps(v, twoTurns, _CMP_LT_OQ));
  slowLanes |= ~_mm256_movemask_ps(_mm256_or_ps(within, above));
  __m256 rotated = _mm256_blendv_ps(_mm256_sub_ps(v, turn), v, within);
  rotated = _mm256_blendv_ps(rotated, _mm256_add_ps(rotated, turn),
                             _mm256_cmp_ps(rotated, _mm256_setzero_ps(), _CMP_LT_OQ));
  const __m256 nt = _mm256_div_ps(_mm256_mul_ps(rotated, eight), turn);
  const __m256i bt = _mm256_cvttps_epi32(_mm256_floor_ps(nt));
  const __m256 fx = _mm256_sub_ps(nx, _mm256_add_ps(_mm256_cvtepi32_ps(bx), half));
  const __m256 fy = _mm256_sub_ps(ny, _mm256_add_ps(_mm256_cvtepi32_ps(by), half));
  const __m256 ft = _mm256_sub_ps(nt, _mm256_cvtepi32_ps(bt));
  // |1 - f| and |0 - f|, the factors of the nearer and the farther cell.
  const __m256 ax[2] = {_mm256_andnot_ps(signBit, _mm256_sub_ps(one, fx)),
                        _mm256_andnot_ps(signBit, fx)};
  const __m256 ay[2] = {_mm256_andnot_ps(signBit, _mm256_sub_ps(one, fy)),
                        _mm256_andnot_ps(signBit, fy)};
  const __m256 at[2] = {_mm256_andnot_ps(signBit, _mm256_sub_ps(one, ft)),
                        _mm256_andnot_ps(signBit, ft)};
  for (int32_t ey = 0; ey <= 1; ++ey)
    for (int32_t ex = 0; ex <= 1; ++ex) {
      const __m256 wxy = _mm256_mul_ps(_mm256_mul_ps(weight, ax[ex]), ay[ey]);
      for (int32_t et = 0; et <= 1; ++et)
        _mm256_store_ps(e.add[4 * ey + 2 * ex + et], _mm256_mul_ps(wxy, at[et]));
    }
  _mm256_store_si256(reinterpret_cast<__m256i*>(e.orientation),
                     _mm256_and_si256(bt, _mm256_set1_epi32(7)));
  e.slowLanes = slowLanes & e.reach;
  if (e.slowLanes) {
    _mm256_store_ps(e.mags, magnitude);
    _mm256_store_ps(e.angs, angle);
  }
}

// The 2 x 2 cells of the ring the current samples reach, (cellY, cellX) .. (cellY + 1,
// cellX + 1) in h0 .. h3, one vector of 8 orientations each (named, so that they stay in
// registers); none while held is false.
struct HeldCells {
  float* ring;
  bool held = false;
  int32_t cellX = 0, cellY = 0;
  __m256 h0, h1, h2, h3;

  // Stores the held cells back into the ring.
  PL_TARGET_AVX2 __attribute__((always_inline)) void put() {
    if (!held) return;
    _mm256_storeu_ps(ring + RingCell(cellY, cellX), h0);
    _mm256_storeu_ps(ring + RingCell(cellY, cellX + 1), h1);
    _mm256_storeu_ps(ring + RingCell(cellY + 1, cellX), h2);
    _mm256_storeu_ps(ring + RingCell(cellY + 1, cellX + 1), h3);
    held = false;
  }
  // Holds the cells from (y, x) on, unless they are held already.
  PL_TARGET_AVX2 __attribute__((always_inline)) void hold(int32_t y, int32_t x) {
    if (held && x == cellX && y == cellY) return;
    put();
    cellX = x;
    cellY = y;
    h0 = _mm256_loadu_ps(ring + RingCell(cellY, cellX));
    h1 = _mm256_loadu_ps(ring + RingCell(cellY, cellX + 1));
    h2 = _mm256_loadu_ps(ring + RingCell(cellY + 1, cellX));
    h3 = _mm256_loadu_ps(ring + RingCell(cellY + 1, cellX + 1));
    held = true;
  }
};

// The reaching samples of e added one after another, as the plain road adds them: a sample adds
// to each of its held cells its two products at their orientations and +0 at the other six. Bins
// start at +0 and take products of non-negative factors, so they are never -0 and adding +0
// leaves them as they are: each bin adds its terms in the plain road's order. A slow lane takes
// the plain road whole.
PL_TARGET_AVX2 __attribute__((always_inline)) inline void
AddSamplesAVX2(HeldCells& cells, const EightProducts& e, const SampleCells& s, float theta) {
  for (int32_t reach = e.reach; reach; reach &= reach - 1) {
    const int32_t lane = __builtin_ctz(reach);
    if (e.slowLanes >> lane & 1) {
      cells.put();
      AddDescriptorSample<true>(cells.ring, s.nx[lane], s.ny[lane], s.bx[lane], s.by[lane],
                                e.mags[lane], e.angs[lane], theta);
      continue;
    }
    cells.hold(s.by[lane], s.bx[lane]);
    const __m256 first =
        _mm256_load_ps(reinterpret_cast<const float*>(kOrientationLane[e.orientation[lane]]));
    const __m256 pair =
        _mm256_load_ps(reinterpret_cast<const float*>(kOrientationPair[e.orientation[lane]]));
    // Cell k takes products 2 k (orientation o) and 2 k + 1 (o + 1).
#define DOG_CELL_TERMS(k)                                                                          \
  _mm256_and_ps(_mm256_blendv_ps(_mm256_broadcast_ss(&e.add[2 * (k) + 1][lane]),                   \
                                 _mm256_broadcast_ss(&e.add[2 * (k)][lane]), first),               \
                pair)
    cells.h0 = _mm256_add_ps(cells.h0, DOG_CELL_TERMS(0));
    cells.h1 = _mm256_add_ps(cells.h1, DOG_CELL_TERMS(1));
    cells.h2 = _mm256_add_ps(cells.h2, DOG_CELL_TERMS(2));
    cells.h3 = _mm256_add_ps(cells.h3, DOG_CELL_TERMS(3));
#undef DOG_CELL_TERMS
  }
}

// Eight samples a time: their products (SampleProductsAVX2), then added into the histogram (ring
// layout) one sample after another (AddSamplesAVX2), the cells the samples reach held in
// registers until the samples move on to others.
PL_TARGET_AVX2_FMA void DescriptorWindowAVX2(float* ring, const DescriptorWindow& d) {
  const __m256 zero = _mm256_setzero_ps();
  HeldCells cells{ring, false, 0, 0, zero, zero, zero, zero};
  SampleCells s;
  EightProducts e;
  for (int32_t y = d.y0; y <= d.y1; ++y) {
    const float py = static_cast<float>(y) - d.cy;
    const int64_t row = static_cast<int64_t>(y) * d.w;
    for (int32_t x = d.x0; x <= d.x1; x += kCellLanes) {
      const int32_t lanes = std::min(kCellLanes, d.x1 - x + 1);
      SampleCellsAVX2(s, x, lanes, d.cx, py, d.c, d.sn, d.sigmaD);
      SampleProductsAVX2(e, s, lanes, d.g + 2 * (row + x), d.theta);
      AddSamplesAVX2(cells, e, s, d.theta);
    }
  }
  cells.put();
}
#endif

} // namespace

int32_t QV_DoGDetector::computeOrientations(const DoGKeypoint& k, float angles[4]) {
  int32_t xi, yi;
  if (!KeypointPixel(*this, k, &xi, &yi)) return 0;
  const int32_t w = octaveWidth(k.o), h = octaveHeight(k.o);
  const float xper = std::ldexp(1.0f, k.o);
  const float sigmaW = 1.5f * k.sigma / xper;
  const int32_t R = static_cast<int32_t>(std::floor(3.0f * sigmaW));
  computeGradients(k.o);
  const float* g = GradientLayer(*this, k.o, k.is);
  float hist[kOrientationBins] = {};
  const float cx = k.x / xper, cy = k.y / xper;
  const float limit = static_cast<float>(R * R) + 0.5f, spread = 2.0f * sigmaW * sigmaW;
  const OrientationRowFn addRow = OrientationRowFor();
  for (int32_t dy = std::max(-R, 1 - yi); dy <= std::min(R, h - 2 - yi); ++dy)
    addRow(hist, g, static_cast<int64_t>(yi + dy) * w, xi + std::max(-R, 1 - xi),
           xi + std::min(R, w - 2 - xi), cx, static_cast<float>(yi + dy) - cy, limit, spread);
  for (int pass = 0; pass < 6; ++pass) {
    float previous = hist[kOrientationBins - 1], first = hist[0];
    for (int32_t b = 0; b < kOrientationBins; ++b) {
      const float next = b + 1 < kOrientationBins ? hist[b + 1] : first;
      const float current = hist[b];
      hist[b] = (previous + current + next) / 3.0f;
      previous = current;
    }
  }
  const float m = MaxOfFloats(hist, kOrientationBins);
  int32_t count = 0;
  for (int32_t b = 0; b < kOrientationBins && count < 4; ++b) {
    const float h0 = hist[b];
    const float hm = hist[(b + kOrientationBins - 1) % kOrientationBins];
    const float hp = hist[(b + 1) % kOrientationBins];
    if (h0 > 0.8f * m && h0 > hm && h0 > hp) {
      const float delta = -0.5f * (hp - hm) / (hp + hm - 2.0f * h0);
      angles[count++] = (static_cast<float>(b) + delta + 0.5f) * kTwoPi / kOrientationBins;
    }
  }
  return count;
}

void QV_DoGDetector::computeDescriptor(float histogram[128], const DoGKeypoint& k, float theta) {
  int32_t xi, yi;
  if (!KeypointPixel(*this, k, &xi, &yi)) return;
  const int32_t w = octaveWidth(k.o), h = octaveHeight(k.o);
  const float xper = std::ldexp(1.0f, k.o);
  computeGradients(k.o);
  const float sigmaD = magnification * k.sigma / xper;
  const int32_t R = static_cast<int32_t>(std::floor(std::sqrt(2.0f) * sigmaD * 5.0f * 0.5f + 0.5f));
  const DescriptorWindow window{GradientLayer(*this, k.o, k.is),
                                w,
                                yi + std::max(-R, 1 - yi),
                                yi + std::min(R, h - 2 - yi),
                                xi + std::max(-R, 1 - xi),
                                xi + std::min(R, w - 2 - xi),
                                k.x / xper,
                                k.y / xper,
                                std::cos(theta),
                                std::sin(theta),
                                sigmaD,
                                theta};
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors() && exact_exp::HasExactExp8()) {
    alignas(32) float ring[kRingValues] = {};
    DescriptorWindowAVX2(ring, window);
    for (int32_t cy = -2; cy <= 1; ++cy)
      for (int32_t cx = -2; cx <= 1; ++cx)
        std::copy(ring + RingCell(cy, cx), ring + RingCell(cy, cx) + 8,
                  histogram + 32 * (cy + 2) + 8 * (cx + 2));
  } else
#endif
  {
    std::fill(histogram, histogram + kDescriptorValues, 0.0f);
    DescriptorWindowBase(histogram, window);
  }
  if (normalise) {
    NormalizeL2(histogram, histogram + kDescriptorValues);
    for (int32_t b = 0; b < kDescriptorValues; ++b) histogram[b] = std::min(histogram[b], 0.2f);
    NormalizeL2(histogram, histogram + kDescriptorValues);
  }
}

namespace {

// The grey picture the scale space reads: the image's luminance as float, scaled by d so that its
// longer side is at most maxSize (d is 1 where it already is), its rows packed one after another.
struct PackedGrey {
  QVMemBlock packed;
  int32_t ww = 0, wh = 0;
  float d = 1.0f;
};

PackedGrey MakePackedGrey(PLImage* image, int32_t maxSize) {
  const int32_t W = static_cast<int32_t>(image->width), H = static_cast<int32_t>(image->height);
  int32_t ww = W, wh = H;
  float d = 1.0f;
  if (W > H && static_cast<float>(maxSize) / static_cast<float>(W) < 1.0f) {
    d = static_cast<float>(maxSize) / static_cast<float>(W);
    ww = maxSize;
    wh = std::max(1, static_cast<int32_t>(static_cast<float>(H) * d));
  } else if (W <= H && static_cast<float>(maxSize) / static_cast<float>(H) < 1.0f) {
    d = static_cast<float>(maxSize) / static_cast<float>(H);
    ww = std::max(1, static_cast<int32_t>(static_cast<float>(W) * d));
    wh = maxSize;
  }
  PLImage grey(ww, wh, 1, kPLPixelFloat, 0);
  if (d != 1.0f) {
    PLImage full(W, H, 1, kPLPixelFloat, 0);
    if (const int32_t code = MakeFloatFromChannel(&full, image, kChannelLuminance, 255.0f))
      PLThrow(code);
    if (const int32_t code = PLResize(full, grey, 1, 1.0f)) PLThrow(code);
  } else if (const int32_t code = MakeFloatFromChannel(&grey, image, kChannelLuminance, 255.0f)) {
    PLThrow(code);
  }
  // The grey rows packed one after another, as the scale space reads them.
  QVMemBlock packed(static_cast<uint64_t>(ww) * wh * sizeof(float));
  float* pixels = packed.as<float>();
  for (int32_t y = 0; y < wh; ++y)
    std::memcpy(pixels + static_cast<int64_t>(y) * ww, grey.PixelAddress(0, y),
                static_cast<size_t>(ww) * sizeof(float));
  return {std::move(packed), ww, wh, d};
}

} // namespace

bool DetectDoGFeatures(PLImage* image, TalvixRobustFeatPointSet* set, int32_t maxSize,
                       QV_DoGDetector* reused) {
  if (!image || !image->pixels || image->width <= 0 || image->height <= 0 || !set || maxSize < 1)
    PLThrow(kPLErrInvalid);
  const int32_t H = static_cast<int32_t>(image->height);
  PackedGrey grey = MakePackedGrey(image, maxSize);
  const int32_t ww = grey.ww, wh = grey.wh;
  const float d = grey.d;
  float* pixels = grey.packed.as<float>();

  QV_DoGDetector own;
  QV_DoGDetector& detector = reused ? *reused : own;
  if (reused) {
    const QV_DoGDetector fresh;
    detector.nominalSigma = fresh.nominalSigma;
    detector.sigma0 = fresh.sigma0;
    detector.S = fresh.S;
    detector.oMin = fresh.oMin;
    detector.sMin = fresh.sMin;
    detector.sMax = fresh.sMax;
    detector.magnification = fresh.magnification;
    detector.normalise = fresh.normalise;
  }
  detector.O = std::max(
      1, static_cast<int32_t>(std::floor(std::log2(static_cast<float>(std::min(ww, wh))))) - 2);
  detector.buildScaleSpace(pixels, ww, wh);
  detector.detect(kDetectThreshold, kEdgeThreshold);

  set->clearPoints();
  // The keypoints come octave by octave: each octave's gradients are made once, its keypoints'
  // orientations and descriptors are computed side by side on the pool, and the points are then
  // added in keypoint order.
  constexpr int32_t kSlot = 4 * kDescriptorValues + 5; // descriptors, angles, angle count
  const int32_t total = detector.keypoints.count;
  for (int32_t first = 0; first < total;) {
    const int32_t o = detector.keypoints.items[first]->o;
    int32_t end = first;
    while (end < total && detector.keypoints.items[end]->o == o) ++end;
    if (o >= detector.oMin && o < detector.oMin + detector.O) detector.computeGradients(o);
    const int32_t count = end - first;
    QVMemBlock slots(static_cast<uint64_t>(count) * kSlot * sizeof(float));
    float* slot = slots.as<float>();
    ForChunksRaising(ThreadCountForRows(count), count, [&](int32_t, int32_t a, int32_t b) {
      for (int32_t k = a; k <= b; ++k) {
        const DoGKeypoint& kp = *detector.keypoints.items[first + k];
        float* out = slot + static_cast<int64_t>(k) * kSlot;
        float* angles = out + 4 * kDescriptorValues;
        const int32_t n = detector.computeOrientations(kp, angles);
        out[kSlot - 1] = static_cast<float>(n);
        for (int32_t i = 0; i < n; ++i)
          detector.computeDescriptor(out + i * kDescriptorValues, kp, angles[i]);
      }
    });
    for (int32_t k = 0; k < count; ++k) {
      const DoGKeypoint& kp = *detector.keypoints.items[first + k];
      const float* out = slot + static_cast<int64_t>(k) * kSlot;
      const float* angles = out + 4 * kDescriptorValues;
      const int32_t n = static_cast<int32_t>(out[kSlot - 1]);
      for (int32_t a = 0; a < n; ++a) {
        auto* point = new TalvixRobustFeatPoint(1);
        if (!point->descriptor || point->descriptorSize < kDescriptorOffset + kDescriptorValues) {
          delete point;
          PLThrow(kPLErrMemory);
        }
        point->x = kp.x / d;
        point->y = static_cast<float>(H - 1) - kp.y / d;
        float* header = static_cast<float*>(point->descriptor);
        header[0] = kp.sigma;
        header[1] = -angles[a];
        uint8_t* bytes = static_cast<uint8_t*>(point->descriptor) + kDescriptorOffset;
        for (int32_t b = 0; b < kDescriptorValues; ++b)
          bytes[b] = DoGDescriptorByte(out[a * kDescriptorValues + b]);
        if (!set->addPoint(point)) delete point;
      }
    }
    first = end;
  }
  return true;
}

float* descriptorsAsFloats(const TalvixRobustFeatPointSet& set) {
  const int32_t count = set.pointCount();
  for (int32_t i = 0; i < count; ++i) {
    const TalvixRobustFeatPoint* p = set.pointAt(i);
    if (!p || !p->descriptor || p->descriptorSize < kDescriptorOffset + kDescriptorValues)
      return nullptr;
  }
  auto* out = static_cast<float*>(
      QVMemTryAlloc(static_cast<uint64_t>(std::max(count, 1)) * kDescriptorValues * sizeof(float)));
  if (!out) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* bytes =
        static_cast<const uint8_t*>(set.pointAt(i)->descriptor) + kDescriptorOffset;
    for (int32_t b = 0; b < kDescriptorValues; ++b)
      out[static_cast<int64_t>(i) * kDescriptorValues + b] = static_cast<float>(bytes[b]);
  }
  return out;
}

int32_t FindNearestDescriptor(const float* query, const float* candidates, int32_t n, float ratio,
                              int32_t* index) {
  float best = 1e8f, second = 1e8f;
  *index = -1;
  for (int32_t c = 0; c < n; ++c) {
    const float* v = candidates + static_cast<int64_t>(c) * kDescriptorValues;
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int32_t k = 0; k < kDescriptorValues; k += 4)
      for (int32_t lane = 0; lane < 4; ++lane) {
        const float e = query[k + lane] - v[k + lane];
        s[lane] += e * e;
      }
    const float dist = (s[0] + s[1]) + (s[2] + s[3]);
    if (dist < best) {
      second = best;
      best = dist;
      *index = c;
    } else if (dist < second) {
      second = dist;
    }
  }
  if (!(ratio * ratio * second > best)) *index = -1;
  return static_cast<int32_t>(best);
}

namespace {

// Descriptor bytes, count x 128 in one block, or null (as descriptorsAsFloats).
uint8_t* DescriptorBytes(const TalvixRobustFeatPointSet& set) {
  const int32_t count = set.pointCount();
  for (int32_t i = 0; i < count; ++i) {
    const TalvixRobustFeatPoint* p = set.pointAt(i);
    if (!p || !p->descriptor || p->descriptorSize < kDescriptorOffset + kDescriptorValues)
      return nullptr;
  }
  auto* out = static_cast<uint8_t*>(
      QVMemTryAlloc(static_cast<uint64_t>(std::max(count, 1)) * kDescriptorValues));
  if (!out) return nullptr;
  for (int32_t i = 0; i < count; ++i)
    std::memcpy(out + static_cast<int64_t>(i) * kDescriptorValues,
                static_cast<const uint8_t*>(set.pointAt(i)->descriptor) + kDescriptorOffset,
                kDescriptorValues);
  return out;
}

// The nearest search of FindNearestDescriptor on descriptor bytes, in integers. Every value is
// a whole number below 256, so each of the float search's four lane sums (32 squares of at most
// 255^2) and their total stay below 2^24: every float sum there is exact and equals the integer
// sum here, and so do the comparisons and the ratio test made on them.
struct Nearest {
  int32_t best, second, index;
};

inline void Offer(Nearest& n, int32_t dist, int32_t c) {
  if (dist < n.best) {
    n.second = n.best;
    n.best = dist;
    n.index = c;
  } else if (dist < n.second) {
    n.second = dist;
  }
}

#if defined(__x86_64__) || defined(__i386__)
Nearest NearestBaseline(const uint8_t* query, const uint8_t* candidates, int32_t n) {
  Nearest r{100000000, 100000000, -1};
  __m128i q[8];
  for (int k = 0; k < 8; ++k)
    q[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(query + 16 * k));
  const __m128i zero = _mm_setzero_si128();
  for (int32_t c = 0; c < n; ++c) {
    const uint8_t* v = candidates + static_cast<int64_t>(c) * kDescriptorValues;
    __m128i sum = zero;
    for (int k = 0; k < 8; ++k) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * k));
      const __m128i d = _mm_or_si128(_mm_subs_epu8(q[k], b), _mm_subs_epu8(b, q[k]));
      const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
      sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    Offer(r, _mm_cvtsi128_si32(sum), c);
  }
  return r;
}

// Two candidates per step, each 128-byte descriptor as four 16-bit halves of 32 values.
PL_TARGET_AVX2 Nearest NearestAVX2(const uint8_t* query, const uint8_t* candidates, int32_t n) {
  Nearest r{100000000, 100000000, -1};
  __m256i q[8];
  for (int k = 0; k < 8; ++k)
    q[k] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query + 16 * k)));
  auto distance = [&](const uint8_t* v) PL_TARGET_AVX2 __attribute__((always_inline)) {
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    for (int k = 0; k < 8; k += 2) {
      const __m256i d0 = _mm256_sub_epi16(q[k], _mm256_cvtepu8_epi16(_mm_loadu_si128(
                                                    reinterpret_cast<const __m128i*>(v + 16 * k))));
      const __m256i d1 = _mm256_sub_epi16(
          q[k + 1],
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * k + 16))));
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(d0, d0));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(d1, d1));
    }
    __m256i s = _mm256_add_epi32(s0, s1);
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(t);
  };
  for (int32_t c = 0; c < n; ++c)
    Offer(r, distance(candidates + static_cast<int64_t>(c) * kDescriptorValues), c);
  return r;
}
#else
Nearest NearestBaseline(const uint8_t* query, const uint8_t* candidates, int32_t n) {
  Nearest r{100000000, 100000000, -1};
  for (int32_t c = 0; c < n; ++c) {
    const uint8_t* v = candidates + static_cast<int64_t>(c) * kDescriptorValues;
    int32_t sum = 0;
    for (int32_t k = 0; k < kDescriptorValues; ++k) {
      const int32_t e = query[k] - v[k];
      sum += e * e;
    }
    Offer(r, sum, c);
  }
  return r;
}
#endif

} // namespace

bool MatchDoGFeatures(const TalvixRobustFeatPointSet& setA, const TalvixRobustFeatPointSet& setB,
                      TalvixFeatMatchList& matches) {
  struct Bytes {
    uint8_t* p;
    ~Bytes() { QVMemFree(p); }
  } a{DescriptorBytes(setA)}, b{DescriptorBytes(setB)};
  if (!a.p || !b.p) return false;
  const int32_t countA = setA.pointCount(), countB = setB.pointCount();
  if (countA < 1) return true;
  // Each point of A searches all of B on its own, so the points split over the pool; the
  // matches are appended afterwards in the order of A.
  QVMemBlock found(QVMemCheckedSize(static_cast<uint64_t>(countA), 2 * sizeof(int32_t)));
  int32_t* nearest = found.as<int32_t>();
#if defined(__x86_64__) || defined(__i386__)
  const bool wide = PLKernelLevel(PLKernelFamily::DoGMatch) >= kPLSimdAVX2;
#else
  const bool wide = false;
#endif
  const uint8_t* pa = a.p;
  const uint8_t* pb = b.p;
  ParallelForRows(ThreadCountForItems(countA), countA,
                  [&](int32_t, bool, int32_t first, int32_t last) {
                    for (int32_t i = first; i <= last; ++i) {
                      const uint8_t* query = pa + static_cast<int64_t>(i) * kDescriptorValues;
#if defined(__x86_64__) || defined(__i386__)
                      const Nearest r = wide ? NearestAVX2(query, pb, countB)
                                             : NearestBaseline(query, pb, countB);
#else
      const Nearest r = NearestBaseline(query, pb, countB);
#endif
                      const bool kept = kMatchRatio * kMatchRatio * static_cast<float>(r.second) >
                                        static_cast<float>(r.best);
                      nearest[2 * i] = kept ? r.index : -1;
                      nearest[2 * i + 1] = r.best;
                    }
                  });
  for (int32_t i = 0; i < countA; ++i) {
    const int32_t j = nearest[2 * i];
    if (j < 0) continue;
    const TalvixRobustFeatPoint& p = *setA.pointAt(i);
    const TalvixRobustFeatPoint& q = *setB.pointAt(j);
    TalvixFeatMatch record;
    record.setPositions(p.x, p.y, q.x, q.y, static_cast<float>(nearest[2 * i + 1]));
    matches.insert(matches.items + matches.count, record);
  }
  return true;
}
