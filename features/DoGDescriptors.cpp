// Orientations and descriptors of the difference-of-Gaussians keypoints, the kind-1 robust
// feature points made from them, and their matching.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "colour/ColourOps.h"
#include "features/DoGDetector.h"
#include "features/FloatSpans.h"
#include "features/ParallelBands.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"
#include "image/Resize.h"
#include "image/core/PLErr.h"
#include "image/core/PLImage.h"

namespace {

constexpr float kTwoPi = 6.2831853071795864769f;
// Ten degrees per bin over a full turn.
constexpr int32_t kOrientationBins = 36;
// 4 x 4 cells of 8 direction bins each; the bin arithmetic in computeDescriptor and the 16- and
// 4-wide steps of the matchers depend on this size.
constexpr int32_t kDescriptorValues = 128;
constexpr float kDetectThreshold = 0.0066666664f;
constexpr float kEdgeThreshold = 10.0f;
// Descriptor values are stored as bytes of 512 x value.
constexpr float kDescriptorByteScale = 512.0f;
// A ratio of plain distances; the searches hold squared distances, so they apply it squared, as
// 0.36.
constexpr float kMatchRatio = 0.6f;
// The descriptor starts after the scale and orientation floats of a kind-1 block.
constexpr uint64_t kDescriptorOffset = 2 * sizeof(float);

// The gradient layer of level s in the work buffer.
inline const float* GradientLayer(const QV_DoGDetector& d, int32_t o, int32_t s) {
  // Each pixel takes two floats, magnitude then angle, so a layer is 2 * n floats. The first layer
  // belongs to level sMin + 1: that level starts at offset 0 and sMin + 2 at 2 * n.
  const int64_t n = static_cast<int64_t>(d.octaveWidth(o)) * d.octaveHeight(o);
  return d.work + static_cast<int64_t>(s - d.sMin - 1) * 2 * n;
}

// The keypoint's pixel (xi, yi) in its octave and whether it lies in the scale space.
bool KeypointPixel(const QV_DoGDetector& d, const DoGKeypoint& k, int32_t* xi, int32_t* yi) {
  // The accepted levels, sMin + 1 to sMax - 2, are exactly those for which computeGradients fills
  // a layer; a wider range here would let callers read outside them.
  if (k.o < d.oMin || k.o > d.oMin + d.O - 1 || k.is < d.sMin + 1 || k.is > d.sMax - 2 || !d.work)
    return false;
  // An octave-o pixel spans 2^o input pixels. With o = 1, x = 11 becomes 5.5, and adding 0.5
  // before the cast rounds it to pixel 6.
  const float xper = std::ldexp(1.0f, k.o);
  const float fx = k.x / xper + 0.5f, fy = k.y / xper + 0.5f;
  // Written as negated comparisons so that a NaN position fails too, and done before the casts so
  // that these only see values inside the octave.
  if (!(fx >= 0.0f && fy >= 0.0f)) return false;
  if (!(fx < static_cast<float>(d.octaveWidth(k.o))) || !(fy < static_cast<float>(d.octaveHeight(k.o))))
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
  if (std::fabs(v) < kTwoPi) r = v;
  else if (v >= kTwoPi && v < 2.0f * kTwoPi) r = v - kTwoPi;
  else r = std::fmod(v, kTwoPi);
  // fmod keeps the sign of v, so -1 becomes about 5.283. A tiny negative value can round up to
  // kTwoPi itself, which is why computeDescriptor wraps its direction bin.
  if (r < 0.0f) r += kTwoPi;
  return r;
}

// The rotated, scaled offsets of up to kCellLanes consecutive samples of one window row and the
// cells below them: nx, ny and floor(n - 1/2) of each, by the descriptor's formulas.
constexpr int32_t kCellLanes = 8;
// One structure per run of samples, with positions measured in cell widths along the keypoint's
// own axes. After a short run from SampleCellsBase the lanes past the run's length are unset.
struct SampleCells {
  float nx[kCellLanes], ny[kCellLanes];
  int32_t bx[kCellLanes], by[kCellLanes];
};
using SampleCellsFn = void (*)(SampleCells& s, int32_t x0, int32_t lanes, float cx, float py,
                               float c, float sn, float sigmaD);

void SampleCellsBase(SampleCells& s, int32_t x0, int32_t lanes, float cx, float py, float c,
                     float sn, float sigmaD) {
  for (int32_t lane = 0; lane < lanes; ++lane) {
    // The offset from the exact keypoint centre is turned by -theta and divided by the cell width,
    // so the grid follows the keypoint's direction and scale.
    const float px = static_cast<float>(x0 + lane) - cx;
    s.nx[lane] = (px * c + py * sn) / sigmaD;
    s.ny[lane] = (py * c - px * sn) / sigmaD;
    // Cell b has its centre at b + 0.5, so this finds the last centre at or before the sample. For
    // nx = 0.3 it gives floor(-0.2) = -1; the centre is -0.5 and the sample lies 0.8 of the way to
    // cell 0.
    s.bx[lane] = static_cast<int32_t>(std::floor(s.nx[lane] - 0.5f));
    s.by[lane] = static_cast<int32_t>(std::floor(s.ny[lane] - 0.5f));
  }
}

#if defined(__x86_64__) || defined(__i386__)
// All eight lanes computed (the caller reads only the first lanes of a short run); the same
// operations lane by lane.
__attribute__((target("avx2"))) void SampleCellsAVX2(SampleCells& s, int32_t x0, int32_t,
                                                     float cx, float py, float c, float sn,
                                                     float sigmaD) {
  const __m256 px = _mm256_sub_ps(
      _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x0),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))),
      _mm256_set1_ps(cx));
  const __m256 vc = _mm256_set1_ps(c), vs = _mm256_set1_ps(sn), vd = _mm256_set1_ps(sigmaD);
  const __m256 vpy = _mm256_set1_ps(py), half = _mm256_set1_ps(0.5f);
  // Multiply and add stay separate steps, in the order SampleCellsBase writes them, so that both
  // round at the same points.
  const __m256 nx = _mm256_div_ps(
      _mm256_add_ps(_mm256_mul_ps(px, vc), _mm256_mul_ps(vpy, vs)), vd);
  const __m256 ny = _mm256_div_ps(
      _mm256_sub_ps(_mm256_mul_ps(vpy, vc), _mm256_mul_ps(px, vs)), vd);
  _mm256_storeu_ps(s.nx, nx);
  _mm256_storeu_ps(s.ny, ny);
  // The floor must come before the truncating conversion: -0.2 truncated directly would give cell
  // 0 instead of -1.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.bx),
                      _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_sub_ps(nx, half))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.by),
                      _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_sub_ps(ny, half))));
}
#endif

// computeDescriptor asks once per keypoint direction, so its sample loop pays one indirect call
// per run and no repeated test.
SampleCellsFn SampleCellsFor() {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) return &SampleCellsAVX2;
#endif
  return &SampleCellsBase;
}

} // namespace

// Truncates rather than rounds: 0.2 gives 102.4 and is stored as 102, while anything from 255/512,
// about 0.498, is stored as 255.
uint8_t DoGDescriptorByte(float v) {
  // Saturating: a large value wrapped to a small byte would read as a weak gradient.
  const float scaled = kDescriptorByteScale * v;
  // The negated test sends NaN to 0 along with zero and negative values, before the integer cast.
  if (!(scaled > 0.0f)) return 0;
  return scaled >= 255.0f ? uint8_t{255} : static_cast<uint8_t>(static_cast<int32_t>(scaled));
}

void NormalizeL2(float* first, float* last) {
  float norm = 0.0f;
  for (const float* p = first; p != last; ++p) norm += *p * *p;
  // The small addend keeps the divisor above zero, so an all-zero range stays zero instead of
  // becoming NaN.
  norm = std::sqrt(norm) + 1.19209e-7f;
  for (float* p = first; p != last; ++p) *p /= norm;
}

float MaxOfFloats(const float* values, int32_t n) {
  // Starting from 0 means an empty or wholly negative array yields 0; the smoothed histogram it is
  // used on holds no negative values.
  float m = 0.0f;
  for (int32_t i = 0; i < n; ++i) m = std::max(m, values[i]);
  return m;
}

// Fills the work buffer with magnitude and angle for the usable levels of one octave. The buffer
// holds a single octave, so asking for another overwrites it; pointers from GradientLayer are only
// meaningful until then.
void QV_DoGDetector::computeGradients(int32_t o) {
  // This early return is what lets pool workers call computeOrientations and computeDescriptor
  // together: once the octave has been prepared, they only read the buffer.
  if (gradientsCached && gradientOctave == o) return;
  const int32_t w = octaveWidth(o), h = octaveHeight(o);
  const int64_t n = static_cast<int64_t>(w) * h;
  // Rows are independent: they run on the pool (interior rows 1 .. h - 2).
  const int32_t levels = sMax - sMin - 2, rows = std::max(h - 2, 0);
  // The chunk bounds are inclusive and count from 0, so chunk row 0 is image row 1. An image under
  // three rows high has no interior and gives rows = 0.
  ForChunksRaising(ThreadCountForRows(rows), rows, [&](int32_t, int32_t first, int32_t last) {
  for (int32_t s = sMin + 1; s < sMin + 1 + levels; ++s) {
    const float* L = levelData(o, s);
    float* g = work + static_cast<int64_t>(s - sMin - 1) * 2 * n;
    for (int32_t y = first + 1; y <= last + 1; ++y)
      for (int32_t x = 1; x < w - 1; ++x) {
        const int64_t i = static_cast<int64_t>(y) * w + x;
        // Central differences read all four neighbours, so the one-pixel border is not written.
        // The window loops of both readers are clipped to 1 .. w - 2 and 1 .. h - 2 to match.
        const float gx = (L[i + 1] - L[i - 1]) / 2.0f;
        const float gy = (L[i + w] - L[i - w]) / 2.0f;
        // atan2 lies in [-pi, pi]; adding a turn first makes the value positive, so -pi/2 is
        // stored as 3 pi/2.
        const float angle = RemainderOfTurn(std::atan2(gy, gx) + kTwoPi);
        g[2 * i] = std::sqrt(gx * gx + gy * gy);
        g[2 * i + 1] = angle;
      }
  }
  });
  gradientsCached = true;
  gradientOctave = o;
}

// Builds a weighted histogram of gradient directions around the keypoint and returns its strong
// peaks as angles in radians. Returns 0, with angles untouched, when the keypoint lies outside the
// scale space.
int32_t QV_DoGDetector::computeOrientations(const DoGKeypoint& k, float angles[4]) {
  int32_t xi, yi;
  if (!KeypointPixel(*this, k, &xi, &yi)) return 0;
  const int32_t w = octaveWidth(k.o), h = octaveHeight(k.o);
  const float xper = std::ldexp(1.0f, k.o);
  // Sizes are in octave pixels and the window reaches three sigmas. For k.sigma = 3.2 in octave 1,
  // sigmaW is 2.4 and R is floor(7.2) = 7.
  const float sigmaW = 1.5f * k.sigma / xper;
  const int32_t R = static_cast<int32_t>(std::floor(3.0f * sigmaW));
  computeGradients(k.o);
  const float* g = GradientLayer(*this, k.o, k.is);
  float hist[kOrientationBins] = {};
  const float cx = k.x / xper, cy = k.y / xper;
  for (int32_t dy = std::max(-R, 1 - yi); dy <= std::min(R, h - 2 - yi); ++dy)
    for (int32_t dx = std::max(-R, 1 - xi); dx <= std::min(R, w - 2 - xi); ++dx) {
      const float ox = static_cast<float>(xi + dx) - cx, oy = static_cast<float>(yi + dy) - cy;
      const float r2 = oy * oy + ox * ox;
      // Cuts the square window down to a disc of radius R, so its corners do not favour diagonal
      // directions.
      if (r2 >= static_cast<float>(R * R) + 0.5f) continue;
      const int64_t i = static_cast<int64_t>(yi + dy) * w + xi + dx;
      // An angle of 1.0 gives 36 / 6.283 = 5.73 and falls in bin 5. The clamp below keeps the
      // index in the array should rounding just under a full turn produce 36.
      int32_t bin = static_cast<int32_t>(std::floor(kOrientationBins * g[2 * i + 1] / kTwoPi));
      bin = std::min(std::max(bin, 0), kOrientationBins - 1);
      hist[bin] += std::exp(-r2 / (2.0f * sigmaW * sigmaW)) * g[2 * i];
    }
  // Six circular three-bin averages, done in place. previous keeps the left neighbour's value from
  // before this pass and first keeps the old bin 0 for the last bin; reading hist for either would
  // mix smoothed and unsmoothed values.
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
  // Peaks are taken in bin order, not by strength, and stop at four because angles holds four. A
  // flat or empty histogram has no strict peak, so the keypoint then gives no points.
  for (int32_t b = 0; b < kOrientationBins && count < 4; ++b) {
    const float h0 = hist[b];
    const float hm = hist[(b + kOrientationBins - 1) % kOrientationBins];
    const float hp = hist[(b + 1) % kOrientationBins];
    if (h0 > 0.8f * m && h0 > hm && h0 > hp) {
      // Fits a parabola through the peak and its neighbours. For bin 9 with hm = 6, h0 = 10, hp =
      // 8, delta is 1/6, and with 0.5 for the bin centre the angle is 96.7 degrees. The strict
      // peak test above makes the divisor negative, never zero.
      const float delta = -0.5f * (hp - hm) / (hp + hm - 2.0f * h0);
      angles[count++] = (static_cast<float>(b) + delta + 0.5f) * kTwoPi / kOrientationBins;
    }
  }
  return count;
}

// Spreads the gradients around the keypoint over a 4 x 4 grid turned by theta, each cell holding 8
// directions relative to theta. A keypoint outside the scale space leaves histogram unwritten.
void QV_DoGDetector::computeDescriptor(float histogram[128], const DoGKeypoint& k, float theta) {
  int32_t xi, yi;
  if (!KeypointPixel(*this, k, &xi, &yi)) return;
  const int32_t w = octaveWidth(k.o), h = octaveHeight(k.o);
  const float xper = std::ldexp(1.0f, k.o);
  computeGradients(k.o);
  const float* g = GradientLayer(*this, k.o, k.is);
  std::fill(histogram, histogram + kDescriptorValues, 0.0f);
  // The width of one grid cell in octave pixels.
  const float sigmaD = magnification * k.sigma / xper;
  // Half the diagonal of a square five cells wide: the four grid cells plus the half cell on each
  // side that interpolation still reaches. For sigmaD = 3 this is floor(10.61 + 0.5) = 11.
  const int32_t R =
      static_cast<int32_t>(std::floor(std::sqrt(2.0f) * sigmaD * 5.0f * 0.5f + 0.5f));
  const float c = std::cos(theta), sn = std::sin(theta);
  const float cx = k.x / xper, cy = k.y / xper;
  const SampleCellsFn cells = SampleCellsFor();
  for (int32_t dy = std::max(-R, 1 - yi); dy <= std::min(R, h - 2 - yi); ++dy) {
    const float py = static_cast<float>(yi + dy) - cy;
    const int32_t last = std::min(R, w - 2 - xi);
    // Samples go in runs of up to kCellLanes; lanes shortens the last run so that clipped columns
    // are not accumulated.
    for (int32_t dx0 = std::max(-R, 1 - xi); dx0 <= last; dx0 += kCellLanes) {
      SampleCells s;
      const int32_t lanes = std::min(kCellLanes, last - dx0 + 1);
      cells(s, xi + dx0, lanes, cx, py, c, sn, sigmaD);
      for (int32_t lane = 0; lane < lanes; ++lane) {
        // The grid's cells are numbered -2 to 1 and a sample feeds its cell and the next one. A
        // sample at -3 therefore still reaches cell -2, and one at 1 feeds only cell 1.
        const int32_t bx = s.bx[lane], by = s.by[lane];
        // The square window holds the rotated grid's corners and so about twice its area:
        // samples that reach no cell add nothing, and their weight is never needed.
        if (bx < -3 || bx > 1 || by < -3 || by > 1) continue;
        const float nx = s.nx[lane], ny = s.ny[lane];
        const int64_t i = static_cast<int64_t>(yi + dy) * w + xi + dx0 + lane;
        // A Gaussian with a sigma of two cells, since 2 * 2^2 = 8, so gradients far from the
        // keypoint count less.
        const float weight = std::exp(-(nx * nx + ny * ny) / 8.0f) * g[2 * i];
        // Measuring the gradient's angle against theta makes the histogram follow the keypoint's
        // direction.
        const float rotated = RemainderOfTurn(theta - g[2 * i + 1]);
        const float nt = rotated * 8.0f / kTwoPi;
        const int32_t bt = static_cast<int32_t>(std::floor(nt));
        const float fx = nx - (static_cast<float>(bx) + 0.5f);
        const float fy = ny - (static_cast<float>(by) + 0.5f);
        const float ft = nt - static_cast<float>(bt);
        // Shares the sample between two cells in x, two in y and two directions. Each factor is 1
        // - f for the near neighbour and f for the far one, so with fx = 0.8 the shares are 0.2
        // and 0.8. Shares that fall off the grid are dropped.
        for (int32_t ey = 0; ey <= 1; ++ey) {
          if (by + ey < -2 || by + ey > 1) continue;
          for (int32_t ex = 0; ex <= 1; ++ex) {
            if (bx + ex < -2 || bx + ex > 1) continue;
            for (int32_t et = 0; et <= 1; ++et) {
              // 32 values per grid row, 8 per cell. Row 0, column -1 and direction 8 give 64 + 8 +
              // 0 = 72: directions wrap round the turn while the cells do not.
              const int32_t bin =
                  32 * (by + ey + 2) + 8 * (bx + ex + 2) + (((bt + et) % 8) + 8) % 8;
              histogram[bin] += weight * std::fabs(1.0f - static_cast<float>(ex) - fx) *
                                std::fabs(1.0f - static_cast<float>(ey) - fy) *
                                std::fabs(1.0f - static_cast<float>(et) - ft);
            }
          }
        }
      }
    }
  }
  // Unit length removes overall contrast; capping at 0.2 keeps a few strong gradients from
  // dominating, and the second pass restores unit length, which can lift values above 0.2 again.
  if (normalise) {
    NormalizeL2(histogram, histogram + kDescriptorValues);
    for (int32_t b = 0; b < kDescriptorValues; ++b) histogram[b] = std::min(histogram[b], 0.2f);
    NormalizeL2(histogram, histogram + kDescriptorValues);
  }
}

// Replaces the contents of set with the features of the image's luminance, working on a copy whose
// longer side is at most maxSize. Bad arguments and failed conversions go through PLThrow;
// otherwise the result is true.
bool DetectDoGFeatures(PLImage* image, TalvixRobustFeatPointSet* set, int32_t maxSize,
                       QV_DoGDetector* reused) {
  if (!image || !image->pixels || image->width <= 0 || image->height <= 0 || !set || maxSize < 1)
    PLThrow(kPLErrInvalid);
  const int32_t W = static_cast<int32_t>(image->width), H = static_cast<int32_t>(image->height);
  int32_t ww = W, wh = H;
  float d = 1.0f;
  // Only shrinks. A 1600 x 1200 image with maxSize 800 gets d = 0.5 and a working size of 800 x
  // 600; the short side is held to at least 1 for very thin images.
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

  QV_DoGDetector own;
  QV_DoGDetector& detector = reused ? *reused : own;
  // A reused detector may carry settings from an earlier caller, so these are put back to the
  // defaults of a newly constructed one.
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
  // Two octaves fewer than the shorter side has halvings, but at least one: for 800 x 600,
  // floor(log2(600)) = 9 gives 7.
  detector.O = std::max(1, static_cast<int32_t>(std::floor(std::log2(static_cast<float>(std::min(ww, wh))))) - 2);
  detector.buildScaleSpace(pixels, ww, wh);
  detector.detect(kDetectThreshold, kEdgeThreshold);

  // Done only after detection, so a failure raised earlier leaves the caller's points in place.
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
    // Must run before the chunks start. Otherwise several workers would find the cache stale and
    // fill the shared work buffer at once.
    if (o >= detector.oMin && o < detector.oMin + detector.O) detector.computeGradients(o);
    const int32_t count = end - first;
    // Each keypoint owns 517 floats: four descriptors at 0 .. 511, four angles at 512 .. 515 and
    // the angle count at 516. Workers write separate slots and need no lock.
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
    // Points are created on the calling thread, one per angle, so a keypoint with two directions
    // gives two points at the same position.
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
        // Dividing by d returns to the full image's pixels, and y is flipped to count from the
        // bottom row. With H = 1200, d = 0.5 and kp.y = 100, y is 1199 - 200 = 999.
        point->x = kp.x / d;
        point->y = static_cast<float>(H - 1) - kp.y / d;
        float* header = static_cast<float*>(point->descriptor);
        header[0] = kp.sigma;
        // Flipping y reverses the sense of rotation, hence the negated angle.
        header[1] = -angles[a];
        uint8_t* bytes = static_cast<uint8_t*>(point->descriptor) + kDescriptorOffset;
        for (int32_t b = 0; b < kDescriptorValues; ++b)
          bytes[b] = DoGDescriptorByte(out[a * kDescriptorValues + b]);
        // A point the set does not accept still belongs to this function and is deleted here.
        if (!set->addPoint(point)) delete point;
      }
    }
    first = end;
  }
  return true;
}

// Returns count x 128 floats holding the stored byte values, 0 to 255, without undoing the 512
// scale. Null means a point with a missing or short descriptor, or a failed allocation; an empty
// set still gets a block. The caller owns the result.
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
    const uint8_t* bytes = static_cast<const uint8_t*>(set.pointAt(i)->descriptor) + kDescriptorOffset;
    for (int32_t b = 0; b < kDescriptorValues; ++b)
      out[static_cast<int64_t>(i) * kDescriptorValues + b] = static_cast<float>(bytes[b]);
  }
  return out;
}

// Finds the candidate with the smallest squared distance and sets index to it, or to -1 if the
// runner-up is too close. The return value is that squared distance truncated to an integer, even
// when index is -1.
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
    // Strict comparison keeps the earliest of equal candidates; the later one then becomes second,
    // so with a ratio below 1 an exact tie is rejected.
    if (dist < best) {
      second = best;
      best = dist;
      *index = c;
    } else if (dist < second) {
      second = dist;
    }
  }
  // At ratio 0.6 with second = 10000, best must be under 3600. With no candidates both stay at 1e8
  // and a ratio below 1 gives -1.
  if (!(ratio * ratio * second > best)) *index = -1;
  return static_cast<int32_t>(best);
}

namespace {

// Descriptor bytes, count x 128 in one block, or null (as descriptorsAsFloats).
uint8_t* DescriptorBytes(const TalvixRobustFeatPointSet& set) {
  // Checks every point before allocating, so an early return has nothing to free.
  const int32_t count = set.pointCount();
  for (int32_t i = 0; i < count; ++i) {
    const TalvixRobustFeatPoint* p = set.pointAt(i);
    if (!p || !p->descriptor || p->descriptorSize < kDescriptorOffset + kDescriptorValues)
      return nullptr;
  }
  // At least one descriptor's worth is requested, so an empty set yields a block and is not
  // mistaken for a failure by MatchDoGFeatures.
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
  // best and second are squared distances; index is -1 until a candidate has been accepted.
  int32_t best, second, index;
};

// The old best moves down to second before it is replaced; the ratio test needs both.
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
  // The start value is the float search's 1e8, well above the largest possible distance, 128 *
  // 255^2 = 8323200.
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
      // Unsigned saturating subtraction gives 0 in one direction and the difference in the other,
      // so the OR is the absolute difference and still fits a byte.
      const __m128i d = _mm_or_si128(_mm_subs_epu8(q[k], b), _mm_subs_epu8(b, q[k]));
      const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
      // madd squares the 16-bit values and adds neighbouring pairs into 32-bit lanes; a pair is at
      // most 2 * 255^2 = 130050.
      sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    // The two shuffles fold four lanes into two and then one, leaving the total in the lowest
    // lane.
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    Offer(r, _mm_cvtsi128_si32(sum), c);
  }
  return r;
}

// Two candidates per step, each 128-byte descriptor as four 16-bit halves of 32 values.
__attribute__((target("avx2"))) Nearest NearestAVX2(const uint8_t* query,
                                                    const uint8_t* candidates, int32_t n) {
  Nearest r{100000000, 100000000, -1};
  __m256i q[8];
  // The query is widened to 16 bits once here, not again for every candidate.
  for (int k = 0; k < 8; ++k)
    q[k] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query + 16 * k)));
  auto distance = [&](const uint8_t* v) __attribute__((target("avx2"), always_inline)) {
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    for (int k = 0; k < 8; k += 2) {
      // Widened differences lie in -255 .. 255 and fit signed 16 bits, so they can be squared
      // without taking absolute values.
      const __m256i d0 = _mm256_sub_epi16(
          q[k], _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * k))));
      const __m256i d1 = _mm256_sub_epi16(
          q[k + 1],
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * k + 16))));
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(d0, d0));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(d1, d1));
    }
    __m256i s = _mm256_add_epi32(s0, s1);
    // Adds the upper 128 bits to the lower, then folds as NearestBaseline does.
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(t);
  };
  for (int32_t c = 0; c < n; ++c) Offer(r, distance(candidates + static_cast<int64_t>(c) * kDescriptorValues), c);
  return r;
}
#else
// The plain loop for other processors; it makes the same sums and offers candidates in the same
// order, so ties resolve alike.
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

// Setting this to false makes MatchDoGFeatures use NearestBaseline even where AVX2 is available;
// the matches are the same either way.
bool gDoGMatchAVX2 = true;

// Appends to matches one record for each point of A whose nearest point in B passes the ratio
// test. Nothing is checked from B back to A, so several points of A may share one of B. Returns
// false when either descriptor block cannot be made.
bool MatchDoGFeatures(const TalvixRobustFeatPointSet& setA, const TalvixRobustFeatPointSet& setB,
                      TalvixFeatMatchList& matches) {
  // Owns one descriptor block, so both are released on every return and if an exception passes
  // through.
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
  // Two integers per point of A: the index in B or -1, then the squared distance. Each task writes
  // only its own pairs.
  int32_t* nearest = found.as<int32_t>();
#if defined(__x86_64__) || defined(__i386__)
  const bool wide = gDoGMatchAVX2 && PLSupportedSimdLevel() >= kPLSimdAVX2;
#else
  const bool wide = false;
#endif
  const uint8_t* pa = a.p;
  const uint8_t* pb = b.p;
  ParallelForRows(ThreadCountForItems(countA), countA, [&](int32_t, bool, int32_t first, int32_t last) {
    for (int32_t i = first; i <= last; ++i) {
      const uint8_t* query = pa + static_cast<int64_t>(i) * kDescriptorValues;
#if defined(__x86_64__) || defined(__i386__)
      const Nearest r = wide ? NearestAVX2(query, pb, countB) : NearestBaseline(query, pb, countB);
#else
      const Nearest r = NearestBaseline(query, pb, countB);
#endif
      // The same test as in FindNearestDescriptor: second = 10000 keeps a best below 3600. A lone
      // candidate in B always passes, since 0.36 * 1e8 exceeds the largest distance.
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
    // Inserting at the end position appends, which keeps the records in the order of A whatever
    // order the tasks finished in.
    matches.insert(matches.items + matches.count, record);
  }
  return true;
}
