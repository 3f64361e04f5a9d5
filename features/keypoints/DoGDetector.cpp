// The difference-of-Gaussians scale space and its keypoint detection.
#include "features/keypoints/DoGDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "features/numerics/FloatSpans.h"
#include "features/numerics/ParallelBands.h"
#include "features/planes/FloatFilters.h"
#include "features/planes/FloatImage.h"
#include "image/core/PLErr.h"
#include "image/core/SimdLevel.h"

namespace {

// Candidates must stand out of the differences by this fraction of the threshold.
constexpr float kCandidateFraction = 0.8f;
constexpr int32_t kRefineIterations = 5;
// An offset beyond this moves the sample point to the neighbouring pixel.
constexpr float kMoveOffset = 0.6f;
// Offsets beyond this mean the fit did not settle near the sample point.
constexpr float kMaxOffset = 1.5f;
constexpr float kSingularPivot = 1e-10f;

// Solves the 3 x 3 system A b = r by Gaussian elimination with partial pivoting; b = 0 when a
// column has no pivot of magnitude 1e-10 or more.
void Solve3(float A[3][4], float b[3]) {
  for (int j = 0; j < 3; ++j) {
    int pivot = j;
    float best = std::fabs(A[j][j]);
    for (int i = j + 1; i < 3; ++i)
      if (std::fabs(A[i][j]) > best) best = std::fabs(A[i][j]), pivot = i;
    if (!(best >= kSingularPivot)) {
      b[0] = b[1] = b[2] = 0.0f;
      return;
    }
    if (pivot != j)
      for (int k = 0; k < 4; ++k) std::swap(A[j][k], A[pivot][k]);
    const float p = A[j][j];
    for (int k = j; k < 4; ++k) A[j][k] /= p;
    for (int i = j + 1; i < 3; ++i) {
      const float f = A[i][j];
      for (int k = j; k < 4; ++k) A[i][k] -= f * A[j][k];
    }
  }
  for (int i = 2; i >= 0; --i) {
    float v = A[i][3];
    for (int k = i + 1; k < 3; ++k) v -= A[i][k] * b[k];
    b[i] = v;
  }
}

// v strictly above (sign 1) or below (sign -1) its 26 neighbours in the differences.
inline bool StrictExtremum(const float* p, int64_t yo, int64_t so, float v, float sign) {
  for (int ds = -1; ds <= 1; ++ds)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if (ds == 0 && dy == 0 && dx == 0) continue;
        if (!(sign * v > sign * p[ds * so + dy * yo + dx])) return false;
      }
  return true;
}

// *p at least limit and strictly above its 26 neighbours, or at most -limit and strictly below
// them (yo steps one row, so one level).
inline bool IsCandidate(const float* p, int64_t yo, int64_t so, float limit) {
  const float v = *p;
  return (v >= limit && StrictExtremum(p, yo, so, v, 1.0f)) ||
         (v <= -limit && StrictExtremum(p, yo, so, v, -1.0f));
}

// flags[x] = IsCandidate for x in 1 .. w - 2 of a row of w samples.
void MarkCandidatesBase(const float* row, int32_t w, int64_t so, float limit, uint8_t* flags) {
  for (int32_t x = 1; x < w - 1; ++x) flags[x] = IsCandidate(row + x, w, so, limit);
}

#if defined(__x86_64__) || defined(__i386__)
// Eight pixels a time with every comparison made: v > p and v < p are the scalar test's
// sign x v > sign x p for either sign, NaNs included.
PL_TARGET_AVX2 void MarkCandidatesAVX2(const float* row, int32_t w, int64_t so, float limit,
                                       uint8_t* flags) {
  const __m256 high0 = _mm256_set1_ps(limit), low0 = _mm256_set1_ps(-limit);
  int32_t x = 1;
  for (; x + 8 <= w - 1; x += 8) {
    const float* p = row + x;
    const __m256 v = _mm256_loadu_ps(p);
    __m256 high = _mm256_cmp_ps(v, high0, _CMP_GE_OQ);
    __m256 low = _mm256_cmp_ps(v, low0, _CMP_LE_OQ);
    // The tests only narrow the lanes that may still be candidates: once none is left (most
    // differences stay within the limit, most others fail against their own level's neighbours)
    // the eight flags are 0 whatever the remaining neighbours hold.
    if (_mm256_testz_ps(_mm256_or_ps(high, low), _mm256_or_ps(high, low))) {
      std::memset(flags + x, 0, 8);
      continue;
    }
    for (const int ds : {0, -1, 1}) {
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (ds == 0 && dy == 0 && dx == 0) continue;
          const __m256 q = _mm256_loadu_ps(p + ds * so + dy * w + dx);
          high = _mm256_and_ps(high, _mm256_cmp_ps(v, q, _CMP_GT_OQ));
          low = _mm256_and_ps(low, _mm256_cmp_ps(v, q, _CMP_LT_OQ));
        }
      if (ds == 0 && _mm256_testz_ps(_mm256_or_ps(high, low), _mm256_or_ps(high, low))) break;
    }
    const int32_t mask = _mm256_movemask_ps(_mm256_or_ps(high, low));
    for (int32_t lane = 0; lane < 8; ++lane)
      flags[x + lane] = static_cast<uint8_t>((mask >> lane) & 1);
  }
  for (; x < w - 1; ++x) flags[x] = IsCandidate(row + x, w, so, limit);
}
#endif

} // namespace

void markDoGCandidates(const float* row, int32_t w, int64_t so, float limit, uint8_t* flags) {
#if defined(__x86_64__) || defined(__i386__)
  if (float_spans::UseWideVectors()) return MarkCandidatesAVX2(row, w, so, limit, flags);
#endif
  MarkCandidatesBase(row, w, so, limit, flags);
}

// ---- keypoint list -----------------------------------------------------------------------------

bool DoGKeypointList::resize(int32_t n) {
  if (n <= 0) {
    if (owns)
      for (int32_t i = 0; i < count; ++i) QVMemFree(items[i]);
    QVMemFree(items);
    items = nullptr;
    count = capacity = 0;
    return true;
  }
  const int64_t wanted = (static_cast<int64_t>(n) + step - 1) / step * step;
  if (n < count && owns)
    for (int32_t i = n; i < count; ++i) QVMemFree(items[i]), items[i] = nullptr;
  if (wanted != capacity) {
    auto* grown =
        static_cast<DoGKeypoint**>(QVMemTryAlloc(static_cast<uint64_t>(wanted) * sizeof(void*)));
    if (!grown) {
      if (n > capacity) return false;
    } else {
      std::memset(grown, 0, static_cast<size_t>(wanted) * sizeof(void*));
      if (items) std::memcpy(grown, items, static_cast<size_t>(std::min(count, n)) * sizeof(void*));
      QVMemFree(items);
      items = grown;
      capacity = static_cast<int32_t>(wanted);
    }
  }
  for (int32_t i = count; i < n; ++i) items[i] = nullptr;
  count = n;
  return true;
}

bool DoGKeypointList::append(const DoGKeypoint& keypoint) {
  void* block = QVMemTryAlloc(sizeof(DoGKeypoint));
  if (!block) return false;
  auto* copy = new (block) DoGKeypoint(keypoint);
  if (!resize(count + 1)) {
    QVMemFree(copy);
    return false;
  }
  items[count - 1] = copy;
  return true;
}

// ---- image utilities ---------------------------------------------------------------------------

// Each source row writes its own column: the rows are split over the pool.
void UpsampleRowsTransposed(float* dst, const float* src, int32_t w, int32_t h) {
  ForChunksRaising(ThreadCountForRows(h), h, [&](int32_t, int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* row = src + static_cast<int64_t>(y) * w;
      float* column = dst + y;
      for (int32_t x = 0; x < w; ++x) {
        const float a = row[x], b = x + 1 < w ? row[x + 1] : row[x];
        column[(2 * static_cast<int64_t>(x)) * h] = a;
        column[(2 * static_cast<int64_t>(x) + 1) * h] = (a + b) / 2.0f;
      }
    }
  });
}

void SubsampleByStep(float* dst, const float* src, int32_t w, int32_t h, int32_t step) {
  const int32_t ow = w / step, oh = h / step;
  for (int32_t y = 0; y < oh; ++y) {
    const float* row = src + static_cast<int64_t>(y) * step * w;
    float* out = dst + static_cast<int64_t>(y) * ow;
    for (int32_t x = 0; x < ow; ++x) out[x] = row[static_cast<int64_t>(x) * step];
  }
}

void SubtractImages(const float* a, const float* b, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = a[i] - b[i];
}

// ---- detector ----------------------------------------------------------------------------------

float* QV_DoGDetector::levelData(int32_t o, int32_t s) const {
  return octaves[o - oMin] + static_cast<int64_t>(s - sMin) * levelPixels(o);
}

void QV_DoGDetector::releaseBuffers() {
  QVMemFree(work);
  work = nullptr;
  workSize = 0;
  gradientsCached = false;
  for (int32_t i = 0; i < octaveCount; ++i) QVMemFree(octaves[i]);
  QVMemFree(octaves);
  octaves = nullptr;
  octaveCount = 0;
  keypoints.clear();
}

void QV_DoGDetector::destroy() { releaseBuffers(); }

bool QV_DoGDetector::allocateLevels() {
  const int64_t size = levelPixels(oMin) * (2 * (sMax - sMin) + 8);
  // The octaves' sizes follow W and H, not only their product: an image of another shape and
  // as many pixels needs other octave sizes.
  if (work && workSize == size && octaveCount == O && allocatedW == W && allocatedH == H)
    return true;
  releaseBuffers();
  const int32_t levels = sMax - sMin + 1;
  work = static_cast<float*>(QVMemTryAlloc(static_cast<uint64_t>(size) * sizeof(float)));
  octaves = static_cast<float**>(QVMemTryAlloc(static_cast<uint64_t>(O) * sizeof(float*)));
  if (!work || !octaves) {
    releaseBuffers();
    return false;
  }
  workSize = size;
  allocatedW = W;
  allocatedH = H;
  for (octaveCount = 0; octaveCount < O; ++octaveCount) {
    const uint64_t bytes =
        static_cast<uint64_t>(levelPixels(oMin + octaveCount)) * levels * sizeof(float);
    octaves[octaveCount] = static_cast<float*>(QVMemTryAlloc(bytes));
    if (!octaves[octaveCount]) {
      releaseBuffers();
      return false;
    }
  }
  return true;
}

void QV_DoGDetector::smoothLevel(float* dst, const float* src, int32_t w, int32_t h, float sigma) {
  QV_FloatImage in;
  in.wrap(w, h, const_cast<float*>(src));
  if (dst == src) {
    gaussianBlurFloatImage(in, in, sigma);
    return;
  }
  QV_FloatImage out;
  out.wrap(w, h, dst);
  gaussianBlurFloatImage(in, out, sigma);
}

void QV_DoGDetector::buildScaleSpace(const float* pixels, int32_t width, int32_t height) {
  // Sizes are shifted by the octave: every octave needs pixels, and the first must stay far
  // below the int range.
  if (!pixels || width <= 0 || height <= 0 || O < 1 || S < 1 || sMax - sMin < 2 || oMin < -4 ||
      oMin > 30 || oMin + O - 1 > 30)
    PLThrow(kPLErrInvalid);
  W = width;
  H = height;
  const int64_t first = static_cast<int64_t>(width) << std::max(0, -oMin);
  const int64_t firstH = static_cast<int64_t>(height) << std::max(0, -oMin);
  if (first > (1 << 24) || firstH > (1 << 24) || octaveWidth(oMin + O - 1) < 1 ||
      octaveHeight(oMin + O - 1) < 1)
    PLThrow(kPLErrInvalid);
  if (!allocateLevels()) PLThrow(kPLErrMemory);
  gradientsCached = false;
  const float k = std::pow(2.0f, 1.0f / static_cast<float>(S));

  float* base = levelData(oMin, sMin);
  if (oMin < 0) {
    const float* src = pixels;
    int32_t w = W, h = H;
    for (int32_t d = 0; d < -oMin; ++d) {
      UpsampleRowsTransposed(work, src, w, h);
      UpsampleRowsTransposed(base, work, h, 2 * w);
      src = base;
      w *= 2;
      h *= 2;
    }
  } else if (oMin == 0) {
    std::memcpy(base, pixels, static_cast<size_t>(levelPixels(0)) * sizeof(float));
  } else {
    SubsampleByStep(base, pixels, W, H, 1 << oMin);
  }
  const float sa = sigma0 * std::pow(k, static_cast<float>(sMin));
  const float sb = nominalSigma / std::ldexp(1.0f, oMin);
  if (sa > sb)
    smoothLevel(base, base, octaveWidth(oMin), octaveHeight(oMin), std::sqrt(sa * sa - sb * sb));

  const float step = std::sqrt(1.0f - 1.0f / (k * k));
  for (int32_t o = oMin; o < oMin + O; ++o) {
    const int32_t w = octaveWidth(o), h = octaveHeight(o);
    if (o > oMin) {
      const int32_t u = std::min(sMin + S, sMax);
      SubsampleByStep(levelData(o, sMin), levelData(o - 1, u), octaveWidth(o - 1),
                      octaveHeight(o - 1), 2);
      const float target = sigma0 * std::pow(k, static_cast<float>(sMin));
      const float have = sigma0 * std::pow(k, static_cast<float>(u - S));
      if (target > have)
        smoothLevel(levelData(o, sMin), levelData(o, sMin), w, h,
                    std::sqrt(target * target - have * have));
    }
    for (int32_t s = sMin + 1; s <= sMax; ++s)
      smoothLevel(levelData(o, s), levelData(o, s - 1), w, h,
                  sigma0 * std::pow(k, static_cast<float>(s)) * step);
  }
}

namespace {

// The differences of adjacent levels of one octave, held in the detector's work buffer: level s
// (sMin .. sMax - 1) at (s - sMin) x n.
struct OctaveDifferences {
  float* data;
  int32_t w, h;
  int64_t n;
  int32_t sMin;
  float* level(int32_t s) const { return data + (s - sMin) * n; }
};

// The differences of octave o. The rows are split over the pool.
OctaveDifferences DifferencesOfOctave(const QV_DoGDetector& d, int32_t o) {
  const OctaveDifferences D{d.work, d.octaveWidth(o), d.octaveHeight(o),
                            static_cast<int64_t>(d.octaveWidth(o)) * d.octaveHeight(o), d.sMin};
  ForChunksRaising(ThreadCountForRows(D.h), D.h, [&](int32_t, int32_t first, int32_t last) {
    const int64_t a = static_cast<int64_t>(first) * D.w;
    const int64_t count = static_cast<int64_t>(last - first + 1) * D.w;
    for (int32_t s = d.sMin; s < d.sMax; ++s)
      SubtractImages(d.levelData(o, s + 1) + a, d.levelData(o, s) + a, D.level(s) + a, count);
  });
  return D;
}

// The candidates of octave o in the order of a scan level by level, row by row. Each chunk of
// rows scans its rows at every level in turn, so that the rows of the five differences a row
// reads stay in cache; its candidates go into one list per level, and the lists are joined level
// by level, then chunk by chunk.
std::vector<DoGKeypoint> ScanCandidates(const OctaveDifferences& D, int32_t o, int32_t sMax,
                                        float threshold) {
  const int32_t w = D.w;
  const int32_t scanned = sMax - D.sMin - 2, rows = std::max(D.h - 2, 0);
  const int32_t threads = std::max(ThreadCountForRows(rows), 1);
  QVMemBlock flagBlock(static_cast<uint64_t>(w) * threads);
  std::vector<std::vector<DoGKeypoint>> found;
  try {
    found.resize(static_cast<size_t>(threads) * scanned);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
  ForChunksRaising(threads, rows, [&](int32_t chunk, int32_t first, int32_t last) {
    uint8_t* flags = flagBlock.as<uint8_t>() + static_cast<int64_t>(chunk) * w;
    try {
      for (int32_t y = first + 1; y <= last + 1; ++y)
        for (int32_t s = D.sMin + 1; s <= sMax - 2; ++s) {
          markDoGCandidates(D.level(s) + static_cast<int64_t>(y) * w, w, D.n,
                            kCandidateFraction * threshold, flags);
          std::vector<DoGKeypoint>& mine =
              found[static_cast<size_t>(s - D.sMin - 1) * threads + chunk];
          for (int32_t x = 1; x < w - 1; ++x) {
            if (!flags[x]) continue;
            DoGKeypoint c{};
            c.o = o, c.ix = x, c.iy = y, c.is = s;
            mine.push_back(c);
          }
        }
    } catch (const std::bad_alloc&) {
      PLThrow(kPLErrMemory);
    }
  });
  std::vector<DoGKeypoint> candidates;
  try {
    size_t total = 0;
    for (const std::vector<DoGKeypoint>& list : found) total += list.size();
    candidates.reserve(total);
    for (const std::vector<DoGKeypoint>& list : found)
      candidates.insert(candidates.end(), list.begin(), list.end());
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
  return candidates;
}

// The keypoint of candidate c: its sample moved to the neighbouring pixel while the fitted
// offset says so, then kept when its contrast passes the threshold, it lies on no edge
// (curvature ratio below edgeLimit) and its offsets settled inside the octave; false when dropped.
bool RefineCandidate(const QV_DoGDetector& d, const OctaveDifferences& D, const DoGKeypoint& c,
                     float threshold, float edgeLimit, DoGKeypoint* kp) {
  const int32_t w = D.w, h = D.h;
  const int64_t n = D.n;
  int32_t x = c.ix, y = c.iy;
  const int32_t s = c.is;
  float b[3] = {0.0f, 0.0f, 0.0f};
  float value = 0.0f, Dx = 0.0f, Dy = 0.0f, Ds = 0.0f;
  float Dxx = 0.0f, Dyy = 0.0f, Dxy = 0.0f;
  for (int32_t iter = 0; iter < kRefineIterations; ++iter) {
    const float* p = D.level(s) + static_cast<int64_t>(y) * w + x;
    auto at = [&](int dx, int dy, int ds) { return p[ds * n + static_cast<int64_t>(dy) * w + dx]; };
    value = at(0, 0, 0);
    Dx = (at(1, 0, 0) - at(-1, 0, 0)) / 2.0f;
    Dy = (at(0, 1, 0) - at(0, -1, 0)) / 2.0f;
    Ds = (at(0, 0, 1) - at(0, 0, -1)) / 2.0f;
    Dxx = at(1, 0, 0) + at(-1, 0, 0) - 2.0f * value;
    Dyy = at(0, 1, 0) + at(0, -1, 0) - 2.0f * value;
    const float Dss = at(0, 0, 1) + at(0, 0, -1) - 2.0f * value;
    Dxy = (at(1, 1, 0) + at(-1, -1, 0) - at(-1, 1, 0) - at(1, -1, 0)) / 4.0f;
    const float Dxs = (at(1, 0, 1) + at(-1, 0, -1) - at(-1, 0, 1) - at(1, 0, -1)) / 4.0f;
    const float Dys = (at(0, 1, 1) + at(0, -1, -1) - at(0, -1, 1) - at(0, 1, -1)) / 4.0f;
    float A[3][4] = {{Dxx, Dxy, Dxs, -Dx}, {Dxy, Dyy, Dys, -Dy}, {Dxs, Dys, Dss, -Ds}};
    Solve3(A, b);
    const int32_t dx =
        (b[0] > kMoveOffset && x < w - 2) ? 1 : ((b[0] < -kMoveOffset && x > 1) ? -1 : 0);
    const int32_t dy =
        (b[1] > kMoveOffset && y < h - 2) ? 1 : ((b[1] < -kMoveOffset && y > 1) ? -1 : 0);
    if (dx == 0 && dy == 0) break;
    x += dx;
    y += dy;
  }
  const float contrast = value + 0.5f * (Dx * b[0] + Dy * b[1] + Ds * b[2]);
  const float edge = (Dxx + Dyy) * (Dxx + Dyy) / (Dxx * Dyy - Dxy * Dxy);
  const float xn = static_cast<float>(x) + b[0], yn = static_cast<float>(y) + b[1];
  const float sn = static_cast<float>(s) + b[2];
  if (!(std::fabs(contrast) > threshold) || !(edge >= 0.0f && edge < edgeLimit) ||
      !(std::fabs(b[0]) < kMaxOffset) || !(std::fabs(b[1]) < kMaxOffset) ||
      !(std::fabs(b[2]) < kMaxOffset) || !(xn >= 0.0f && xn <= static_cast<float>(w - 1)) ||
      !(yn >= 0.0f && yn <= static_cast<float>(h - 1)) ||
      !(sn >= static_cast<float>(d.sMin) && sn <= static_cast<float>(d.sMax)))
    return false;
  const float xper = std::ldexp(1.0f, c.o);
  kp->o = c.o;
  kp->ix = x;
  kp->iy = y;
  kp->is = s;
  kp->s = sn;
  kp->x = xn * xper;
  kp->y = yn * xper;
  kp->sigma = d.sigma0 * std::pow(2.0f, sn / static_cast<float>(d.S) + static_cast<float>(c.o));
  return true;
}

// Each candidate is refined on its own: chunks of them on the pool, each chunk's keypoints in
// a list of its own, the lists in chunk order.
std::vector<std::vector<DoGKeypoint>> RefineCandidates(const QV_DoGDetector& d,
                                                       const OctaveDifferences& D,
                                                       const std::vector<DoGKeypoint>& candidates,
                                                       float threshold, float edgeLimit) {
  const int32_t count = static_cast<int32_t>(candidates.size());
  const int32_t refiners = std::max(ThreadCountForItems(count / 64 + 1), 1);
  std::vector<std::vector<DoGKeypoint>> kept;
  try {
    kept.resize(static_cast<size_t>(refiners));
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
  ForChunksRaising(refiners, count,
                   [&](int32_t chunk, int32_t firstCandidate, int32_t lastCandidate) {
                     try {
                       for (int32_t i = firstCandidate; i <= lastCandidate; ++i) {
                         DoGKeypoint kp;
                         if (RefineCandidate(d, D, candidates[static_cast<size_t>(i)], threshold,
                                             edgeLimit, &kp))
                           kept[static_cast<size_t>(chunk)].push_back(kp);
                       }
                     } catch (const std::bad_alloc&) {
                       PLThrow(kPLErrMemory);
                     }
                   });
  return kept;
}

} // namespace

// The candidates come level by level, row by row, as one thread finds them, and the keypoints
// in candidate order, however the pool splits the work.
void QV_DoGDetector::detect(float threshold, float edgeThreshold) {
  keypoints.clear();
  if (!work || !octaves) return;
  const float edgeLimit = (edgeThreshold + 1.0f) * (edgeThreshold + 1.0f) / edgeThreshold;
  for (int32_t o = oMin; o < oMin + O; ++o) {
    const OctaveDifferences D = DifferencesOfOctave(*this, o);
    gradientsCached = false;
    const std::vector<std::vector<DoGKeypoint>> kept =
        RefineCandidates(*this, D, ScanCandidates(D, o, sMax, threshold), threshold, edgeLimit);
    // A keypoint the list cannot take is dropped.
    for (const std::vector<DoGKeypoint>& list : kept)
      for (const DoGKeypoint& kp : list) keypoints.append(kp);
  }
}
